/*
 * Pins down the Error value: the text, kind and index its factories yield, the payload its
 * accessors expose, and how the KESTRIX_TRY macros carry it through Result. Several tests walk a
 * table that pairs a built Error with the expected strings. The I/O tests separate
 * operating-system codes, which print their number, from I/O errors the program makes itself,
 * which print just the given text. The small functions near the end expand the macros under
 * different return types.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "kestrix/error.hpp"

namespace kestrix {
namespace {

struct KindCase {
    Error error;
    ErrorKind kind;
    int index;
    std::string display;
};

TEST(Error, DisplayTextKindAndIndexOfEveryKind) {
    // The At rows show that the bracketed part depends on how many lines came back, not on their
    // text: no lines give no brackets, while one empty line gives "()".
    const KindCase cases[] = {
        {Error::io(std::errc::connection_refused, "made here"), ErrorKind::Io, 0, "I/O error: made here"},
        {Error::timeout("no answer from 127.0.0.1:5001"), ErrorKind::Timeout, 1,
         "timeout: no answer from 127.0.0.1:5001"},
        {Error::protocol("not an QB24 datagram"), ErrorKind::Protocol, 2, "protocol error: not an QB24 datagram"},
        {Error::at("AT+RANGE=S0A,7", {}), ErrorKind::At, 3, "AT+RANGE=S0A,7 -> ERROR"},
        {Error::at("AT+RANGE=S0A,7", {"+ERR: range"}), ErrorKind::At, 3, "AT+RANGE=S0A,7 -> ERROR (+ERR: range)"},
        {Error::at("AT+X", {"L1", "L2", "L3"}), ErrorKind::At, 3, "AT+X -> ERROR (L1 | L2 | L3)"},
        {Error::at("AT+X", {""}), ErrorKind::At, 3, "AT+X -> ERROR ()"},
        {Error::parse("version line 'x'"), ErrorKind::Parse, 4, "cannot parse the answer: version line 'x'"},
        {Error::invalid_argument("slot 3 (0..=2)"), ErrorKind::InvalidArgument, 5, "invalid argument: slot 3 (0..=2)"},
        {Error::device("identity register 0x00000000"), ErrorKind::Device, 6,
         "device error: identity register 0x00000000"},
        {Error::busy("an acquisition is running"), ErrorKind::Busy, 7, "busy: an acquisition is running"},
        // Chinese and empty messages pass through unchanged.
        {Error::invalid_argument("通道"), ErrorKind::InvalidArgument, 5, "invalid argument: 通道"},
        {Error::timeout(""), ErrorKind::Timeout, 1, "timeout: "},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; without it a failure in the loop does not say which
        // case broke.
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.kind_index(), c.index);
        // Only Io has an underlying cause.
        EXPECT_EQ(c.error.cause() != nullptr, c.kind == ErrorKind::Io);
        EXPECT_EQ(c.error.io_error() != nullptr, c.kind == ErrorKind::Io);
    }
}

// The index is the enum's numeric value, so inserting or reordering a kind shifts the later
// indices and fails here.
TEST(Error, KindIndexFollowsTheFixedOrder) {
    const ErrorKind order[] = {ErrorKind::Io,    ErrorKind::Timeout,         ErrorKind::Protocol, ErrorKind::At,
                               ErrorKind::Parse, ErrorKind::InvalidArgument, ErrorKind::Device,   ErrorKind::Busy};
    const char* names[] = {"Io", "Timeout", "Protocol", "At", "Parse", "InvalidArgument", "Device", "Busy"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<int>(order[i]), i);
        EXPECT_STREQ(Error::kind_name(order[i]), names[i]);
    }
}

// An accessor for a payload the kind does not have gives an empty value instead of failing: At has
// no message, and Device has no command or lines.
TEST(Error, PayloadAccessors) {
    const Error at = Error::at("AT+SFP=3", {"a", "b"});
    EXPECT_EQ(at.command(), "AT+SFP=3");
    EXPECT_EQ(at.lines(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(at.message(), "");

    const Error text = Error::device("fault");
    EXPECT_EQ(text.message(), "fault");
    EXPECT_EQ(text.command(), "");
    EXPECT_TRUE(text.lines().empty());
}

TEST(Error, OsErrorKeepsItsPlatformKind) {
    struct Case {
        int errnum;
        std::errc kind;
        std::string display;
    };
    // The expected numbers and texts are those of Linux, for example 110 for ETIMEDOUT, so this
    // table is tied to that platform.
    const Case cases[] = {
        // An OS time-out stays Io: Timeout belongs to the program's own deadlines.
        {ETIMEDOUT, std::errc::timed_out, "I/O error: Connection timed out (os error 110)"},
        {EAGAIN, std::errc::resource_unavailable_try_again, "I/O error: Resource temporarily unavailable (os error 11)"},
        {ECONNREFUSED, std::errc::connection_refused, "I/O error: Connection refused (os error 111)"},
        {ECONNRESET, std::errc::connection_reset, "I/O error: Connection reset by peer (os error 104)"},
        {EADDRINUSE, std::errc::address_in_use, "I/O error: Address already in use (os error 98)"},
        {EACCES, std::errc::permission_denied, "I/O error: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        const Error e = Error::from_os(c.errnum);
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_TRUE(e.is_io(c.kind));
        // No row uses interrupted, so this catches an is_io that answers true for any Io error
        // whatever its code.
        EXPECT_FALSE(e.is_io(std::errc::interrupted));
        EXPECT_EQ(e.display(), c.display);
        ASSERT_NE(e.cause(), nullptr);
        // Equality of error codes covers the category as well as the number, so the cause must
        // stay in the system category.
        EXPECT_EQ(*e.cause(), std::error_code(c.errnum, std::system_category()));
        EXPECT_TRUE(e.io_error()->os_error);
    }
}

TEST(Error, ErrorCodesOfEveryCategory) {
    // A generic-category code is still an operating-system number.
    const Error generic = Error::io(std::make_error_code(std::errc::address_in_use));
    EXPECT_TRUE(generic.is_io(std::errc::address_in_use));
    EXPECT_EQ(generic.display(), "I/O error: Address already in use (os error 98)");

    // Any other category keeps its own message and shows no OS number.
    const Error other = Error::io(std::make_error_code(std::io_errc::stream));
    // The standard library chooses the wording for this category, so the expected text is asked
    // from it rather than written out.
    EXPECT_EQ(other.display(), "I/O error: " + std::make_error_code(std::io_errc::stream).message());
    EXPECT_FALSE(other.io_error()->os_error);
}

TEST(Error, ProgramMadeIoErrorHasAKindButNoOsNumber) {
    const Error e = Error::io(std::errc::timed_out, "read of /dev/ttyACM0 timed out");
    EXPECT_TRUE(e.is_io(std::errc::timed_out));
    EXPECT_EQ(e.display(), "I/O error: read of /dev/ttyACM0 timed out");
    EXPECT_FALSE(e.io_error()->os_error);
}

// A serial failure arrives here as text without a code, so its cause is the project's own
// other_io_kind(), which the debug table below prints as kestrix.io:1.
TEST(Error, SerialPortErrorIsIoOfKindOther) {
    const Error e = Error::from_serial("Could not open port /dev/ttyACM9");
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.display(), "I/O error: Could not open port /dev/ttyACM9");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(*e.cause(), other_io_kind());
    // "other" is an error (non-zero) that matches none of the kinds callers branch on.
    EXPECT_TRUE(static_cast<bool>(*e.cause()));
    for (auto kind : {std::errc::timed_out, std::errc::resource_unavailable_try_again, std::errc::address_in_use,
                      std::errc::permission_denied, std::errc::connection_reset, std::errc::connection_refused})
        EXPECT_FALSE(e.is_io(kind));
}

TEST(Error, DebugFormNamesKindAndPayload) {
    struct Case {
        Error error;
        std::string debug;
    };
    // The expected strings are escaped twice, once for C++ and once by debug(): the tab in the
    // third row must come out as a backslash and a t. Single quotes stay bare. The last two rows
    // show both Io forms, Os with a code and Custom with a kind.
    const Case cases[] = {
        {Error::busy("w"), "Busy(\"w\")"},
        {Error::invalid_argument("input name 'S3A'"), "InvalidArgument(\"input name 'S3A'\")"},
        {Error::timeout("a\tb\nc\\d"), "Timeout(\"a\\tb\\nc\\\\d\")"},
        {Error::at("AT", {}), "At(command: \"AT\", lines: [])"},
        {Error::at("AT+X", {"a\"b", "c"}), "At(command: \"AT+X\", lines: [\"a\\\"b\", \"c\"])"},
        {Error::from_os(ECONNREFUSED), "Io(Os { code: 111, message: \"Connection refused\" })"},
        {Error::from_serial("gone"), "Io(Custom { kind: kestrix.io:1 (other), error: \"gone\" })"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

// The propagation helpers on a function of each shape.
Result<int> half(int v) {
    // An odd negative v leaves the remainder -1, so the test is against 0 and not against 1.
    if (v % 2 != 0) return fail(Error::invalid_argument("odd"));
    return v / 2;
}

// Can fail at either step: 8 becomes 4 and then 2, while 6 gets through the first half as 3 and
// fails the second.
Result<int> quarter(int v) {
    KESTRIX_TRY_ASSIGN(const int h, half(v));
    KESTRIX_TRY_ASSIGN(const int q, half(h));
    return q;
}

// Drops the int and hands the error of a Result<int> on as a Result<void>, the case where the
// value types differ.
Result<void> check_even(int v) {
    KESTRIX_TRY(half(v));
    return {};
}

TEST(Error, PropagationHelpersPassValuesAndErrors) {
    EXPECT_EQ(quarter(8).value(), 2);
    ASSERT_FALSE(quarter(6).has_value());
    EXPECT_EQ(quarter(6).error().display(), "invalid argument: odd");
    EXPECT_TRUE(check_even(2).has_value());
    EXPECT_EQ(check_even(3).error().kind(), ErrorKind::InvalidArgument);
}

Result<std::string> pass_on(Result<std::string>& held) {
    KESTRIX_TRY(held);
    // Has to copy out of held. A macro that moved from its argument would still return the right
    // text but leave the caller's string moved-from.
    KESTRIX_TRY_ASSIGN(std::string copy, held);
    return copy;
}

TEST(Error, PropagationLeavesANamedResultIntact) {
    Result<std::string> failed = fail(Error::protocol("kept"));
    EXPECT_EQ(pass_on(failed).error().message(), "kept");
    // This second look at failed is the point of the test: the error was passed on, yet the
    // original keeps its message.
    EXPECT_EQ(failed.error().message(), "kept");

    Result<std::string> value = std::string("kept too");
    EXPECT_EQ(pass_on(value).value(), "kept too");
    EXPECT_EQ(value.value(), "kept too");
}

}  // namespace
}  // namespace kestrix
