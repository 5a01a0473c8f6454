#include <gtest/gtest.h>

#include <cerrno>

#include "kestrix/error.hpp"

namespace kestrix {
namespace {

TEST(Error, DisplayTextOfEveryKindAndItsIndex) {
    struct Case {
        Error e;
        int index;
        std::string display;
    };
    const Case cases[] = {
        {Error::io(std::errc::timed_out, "made here"), 0, "I/O error: made here"},
        {Error::timeout("no answer"), 1, "timeout: no answer"},
        {Error::protocol("bad"), 2, "protocol error: bad"},
        {Error::at("AT+X", {}), 3, "AT+X -> ERROR"},
        {Error::at("AT+X", {"L1", "L2"}), 3, "AT+X -> ERROR (L1 | L2)"},
        {Error::parse("x"), 4, "cannot parse the answer: x"},
        {Error::invalid_argument("y"), 5, "invalid argument: y"},
        {Error::device("z"), 6, "device error: z"},
        {Error::busy("w"), 7, "busy: w"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.display(), c.display);
        EXPECT_EQ(c.e.kind_index(), c.index) << c.display;
        EXPECT_EQ(c.e.cause() != nullptr, c.index == 0) << c.display;
    }
}

TEST(Error, OsErrorKeepsItsKindAndShowsTheCode) {
    const Error e = Error::from_os(ETIMEDOUT);
    EXPECT_EQ(e.kind(), ErrorKind::Io);  // an OS time-out is Io, never Timeout
    EXPECT_TRUE(e.is_io(std::errc::timed_out));
    EXPECT_EQ(e.display(), "I/O error: Connection timed out (os error 110)");
    EXPECT_EQ(Error::from_serial("port busy").display(), "I/O error: port busy");
    EXPECT_FALSE(Error::from_serial("port busy").is_io(std::errc::timed_out));
}

TEST(Error, DebugFormNamesKindAndPayload) {
    EXPECT_EQ(Error::busy("w").debug(), "Busy(\"w\")");
    EXPECT_EQ(Error::at("AT", {"a\"b"}).debug(), "At { command: \"AT\", lines: [\"a\\\"b\"] }");
}

}  // namespace
}  // namespace kestrix
