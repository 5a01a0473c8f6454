// The frame every C function runs in: result codes, the per-thread last error, the catch-all.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "ffi_guard.hpp"
#include "kestrix.h"

namespace kestrix::capi {
namespace {

// Each test body runs on a fresh thread, so "before any failure" really is before any.
template <typename F>
void on_new_thread(F f) {
    // Joining before the return lets the callable refer to the caller's locals and ensures its
    // checks have finished when the test ends.
    std::thread t(f);
    t.join();
}

// Sends an error through guard the way a failing C function would: the result is the negative
// code, and the text is left in kestrix_last_error.
int failing_with(Error e) {
    return guard([&]() -> Result<int> { return fail(std::move(e)); });
}

// The success path of guard: the value comes back unchanged and the stored text is not touched.
int succeeding_with(int code) {
    return guard([=]() -> Result<int> { return code; });
}

// The text must be an empty string and not null, so a C caller can print it without a check, and a
// success must not fill it.
TEST(CapiGuard, LastErrorIsEmptyBeforeAnyFailure) {
    on_new_thread([] {
        ASSERT_NE(kestrix_last_error(), nullptr);
        EXPECT_STREQ(kestrix_last_error(), "");
        EXPECT_EQ(succeeding_with(0), 0);
        EXPECT_STREQ(kestrix_last_error(), "");
    });
}

// Runs each listed error kind through code_of and guard, then compares the stored text including
// the prefix of its kind.
TEST(CapiGuard, CodeAndTextOfEveryKind) {
    struct Case {
        Error error;
        int code;
        std::string text;
    };
    on_new_thread([] {
        // The number 111 and the wording for ECONNREFUSED are those of Linux, so this entry ties
        // the test to that platform.
        const Case cases[] = {
            {Error::from_os(ECONNREFUSED), KESTRIX_ERR_IO, "I/O error: Connection refused (os error 111)"},
            {Error::timeout("no answer"), KESTRIX_ERR_TIMEOUT, "timeout: no answer"},
            {Error::protocol("bad"), KESTRIX_ERR_PROTOCOL, "protocol error: bad"},
            {Error::at("AT+X", {"a", "b"}), KESTRIX_ERR_AT, "AT+X -> ERROR (a | b)"},
            {Error::parse("line"), KESTRIX_ERR_PARSE, "cannot parse the answer: line"},
            {Error::invalid_argument("dev: null pointer"), KESTRIX_ERR_INVALID_ARGUMENT,
             "invalid argument: dev: null pointer"},
            {Error::device("fault"), KESTRIX_ERR_DEVICE, "device error: fault"},
            {Error::busy("an acquisition is running; wait until it is done or stop it first"), KESTRIX_ERR_BUSY,
             "busy: an acquisition is running; wait until it is done or stop it first"},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(code_of(c.error), c.code) << c.text;
            EXPECT_EQ(failing_with(c.error), c.code) << c.text;
            EXPECT_STREQ(kestrix_last_error(), c.text.c_str());
        }
    });
    // The codes themselves are part of the C interface.
    EXPECT_EQ(KESTRIX_ERR_IO, -1);
    EXPECT_EQ(KESTRIX_ERR_TIMEOUT, -2);
    EXPECT_EQ(KESTRIX_ERR_PROTOCOL, -3);
    EXPECT_EQ(KESTRIX_ERR_AT, -4);
    EXPECT_EQ(KESTRIX_ERR_PARSE, -5);
    EXPECT_EQ(KESTRIX_ERR_INVALID_ARGUMENT, -6);
    EXPECT_EQ(KESTRIX_ERR_DEVICE, -7);
    EXPECT_EQ(KESTRIX_ERR_INTERNAL, -8);
    EXPECT_EQ(KESTRIX_ERR_BUSY, -9);
}

// As with errno, success does not clear the previous error, so the text has meaning just after a
// negative result.
TEST(CapiGuard, SuccessKeepsTheLastFailure) {
    on_new_thread([] {
        EXPECT_EQ(failing_with(Error::timeout("first")), -2);
        const char* text = kestrix_last_error();
        EXPECT_EQ(succeeding_with(0), 0);
        EXPECT_EQ(succeeding_with(1), 1);  // the second kind of success
        EXPECT_STREQ(kestrix_last_error(), "timeout: first");
        // Compares addresses, not contents: a pointer obtained earlier has to survive successful
        // calls. After the next failure the text is fetched anew instead of through the old
        // pointer.
        EXPECT_EQ(kestrix_last_error(), text);  // the same text, still valid
        EXPECT_EQ(failing_with(Error::device("second")), -7);
        EXPECT_STREQ(kestrix_last_error(), "device error: second");
    });
}

TEST(CapiGuard, NulBytesBecomeSpaces) {
    on_new_thread([] {
        // The explicit length of 4 keeps both NUL bytes in the string. Without the replacement a C
        // caller would see the text end after "a".
        EXPECT_EQ(failing_with(Error::invalid_argument(std::string("a\0b\0", 4))), -6);
        EXPECT_STREQ(kestrix_last_error(), "invalid argument: a b ");
    });
}

// An exception must not leave a C function, so guard turns it into a code with a fixed text, and
// the exception's own message does not appear there.
TEST(CapiGuard, InternalFailuresStayInside) {
    on_new_thread([] {
        EXPECT_EQ(guard([]() -> Result<int> { throw std::logic_error("broken invariant"); }), KESTRIX_ERR_INTERNAL);
        EXPECT_STREQ(kestrix_last_error(), "internal error (panic) in the kestrix library");
        // An ordinary failure in between replaces the text, so the last check cannot pass on what
        // the first exception left behind.
        EXPECT_EQ(failing_with(Error::busy("x")), -9);
        // An int is not derived from std::exception, so a handler for that class alone would miss
        // it.
        EXPECT_EQ(guard([]() -> Result<int> { throw 42; }), -8);
        EXPECT_STREQ(kestrix_last_error(), "internal error (panic) in the kestrix library");
    });
}

// The inner thread runs while the outer one is still alive and waiting, so both texts exist at the
// same time.
TEST(CapiGuard, EachThreadHasItsOwnText) {
    on_new_thread([] {
        EXPECT_EQ(failing_with(Error::protocol("on A")), -3);
        on_new_thread([] {
            EXPECT_STREQ(kestrix_last_error(), "");
            EXPECT_EQ(failing_with(Error::parse("on B")), -5);
            EXPECT_STREQ(kestrix_last_error(), "cannot parse the answer: on B");
        });
        EXPECT_STREQ(kestrix_last_error(), "protocol error: on A");
    });
}

// The version is spelled out here, so a change of the library version has to change this line too.
TEST(CapiGuard, Version) { EXPECT_STREQ(kestrix_version(), "0.2.0"); }

}  // namespace
}  // namespace kestrix::capi
