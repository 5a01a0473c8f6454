/*
 * Tests the way from raw bytes to a finished command answer, layer by layer. AtLineBuffer cuts the
 * bytes into lines, AtAnswer collects lines until OK, ERROR, a bound or the deadline, and AtPort
 * drives both while writing commands. The first two are fed by hand, with the time passed in as an
 * argument; AtPort runs over an in-memory card with its own clock, so time-outs of seconds pass at
 * once. A port keeps bytes and its state of step between commands, so the order of the execute
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "at_fake.hpp"
#include "kestrix/at.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Gives a view and not a copy. Calls that pass a temporary string work because it lives until the
// end of the full expression, by which time append has returned.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- The line assembler.

struct AssemblyCase {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
    std::size_t left;  // bytes still pending
};

// Each case's chunks appended in turn, lines taken after each; what stays pending is
// never more than one line's bound.
void expect_assembly(std::span<const AssemblyCase> cases) {
    for (const auto& c : cases) {
        // Each case gets a new buffer, since leftovers of one would open the first line of the
        // next.
        AtLineBuffer buffer;
        Lines got;
        for (const auto& chunk : c.chunks) {
            buffer.append(bytes(chunk));
            while (auto line = buffer.take_line()) got.push_back(*line);
            // Checked after the lines are taken: a single chunk may well be larger than the limit
            // when it is appended.
            EXPECT_LE(buffer.size(), kAtIncomingLineLimit) << c.name;
        }
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(buffer.size(), c.left) << c.name;
    }
}

TEST(AtLineBuffer, AssemblesLinesAcrossChunks) {
    // Only LF ends a line, so "A\r" stays pending with 2 bytes. Invalid UTF-8 is replaced once for
    // each sequence that could have continued: E6 B8 is a good start cut short and gives one mark,
    // C0 can start nothing and gives one for each byte, and A0 may not follow ED, so those three
    // bytes give three.
    const AssemblyCase cases[] = {
        {"one line", {"A\r\n"}, {"A"}, 0},
        {"CR LF split across chunks", {"A\r", "\n"}, {"A"}, 0},
        {"split inside a line", {"AB", "C\r\nD"}, {"ABC"}, 1},
        {"CR alone ends nothing", {"A\r"}, {}, 2},
        {"LF without CR", {"A\nB\n"}, {"A", "B"}, 0},
        {"all trailing CRs removed", {"A\r\r\n"}, {"A"}, 0},
        {"inner CR kept", {"A\rB\r\n"}, {"A\rB"}, 0},
        {"blanks kept", {"  A  \r\n"}, {"  A  "}, 0},
        {"blank line delivered as such", {"\r\n"}, {""}, 0},
        {"UTF-8 kept", {"温度 45 °C\r\n"}, {"温度 45 °C"}, 0},
        {"UTF-8 split across chunks", {"\xE6\xB8", "\xA9\r\n"}, {"温"}, 0},
        {"invalid byte replaced", {"x\xFFy\r\n"}, {"x\xEF\xBF\xBDy"}, 0},
        {"truncated sequence is one replacement", {"\xE6\xB8\r\n"}, {"\xEF\xBF\xBD"}, 0},
        {"overlong form replaced byte by byte", {"\xC0\x80\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, 0},
        {"surrogate replaced", {"\xED\xA0\x80\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, 0},
    };
    expect_assembly(cases);
}

// A card that never ends its line: the line comes out in pieces no longer than the
// limit, cut before a character rather than inside it.
TEST(AtLineBuffer, CutsLinesLongerThanTheLimit) {
    // Exactly as long as the limit. x.substr(1) is one byte shorter, which leaves room for just
    // one more byte, such as the CR that is counted in the first case.
    const std::string x(kAtIncomingLineLimit, 'x');
    // In the case with 温度 the cut would fall after the first of three bytes, so it moves back and
    // the first piece is one byte short of the limit. Stray 0x80 bytes have no leading byte to
    // move back to: the cut stays, with one of them in the first piece and three in the second.
    const AssemblyCase cases[] = {
        {"longest whole line, its CR counted", {x.substr(1) + "\r\n"}, {x.substr(1)}, 0},
        {"one byte more", {x + "y\n"}, {x, "y"}, 0},
        {"a CR past the limit is a blank line of its own", {x + "\r\n"}, {x, ""}, 0},
        {"no LF ever", {x, x, "tail"}, {x, x}, 4},
        {"cut kept out of a character", {x.substr(1) + "温度\n"}, {x.substr(1), "温度"}, 0},
        {"cut in invalid bytes stays put", {x.substr(1) + "\x80\x80\x80\x80\n"},
         {x.substr(1) + "\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, 0},
    };
    expect_assembly(cases);
}

// ---- One command's answer on exact instants.

const AtClock::time_point t0{};

TEST(AtAnswer, DeadlineCountsOnlyWhenNoLineIsPending) {
    AtLineBuffer pending;
    AtAnswer answer("AT+X", 8s, t0);
    // One nanosecond before the deadline the answer still asks for bytes; the next test shows that
    // the deadline itself already counts as too late.
    EXPECT_TRUE(std::holds_alternative<AtAnswer::NeedBytes>(answer.step(pending, t0 + 8s - 1ns)));

    pending.append(bytes("late\r\nOK\r\n"));
    // This is 12 s past the deadline, yet the command succeeds: lines that have already arrived
    // are used up before the clock is looked at.
    auto done = answer.step(pending, t0 + 20s);
    // step returns either a request for bytes or the final result, and get_if gives null for the
    // wrong one, hence the check before it is used.
    auto* result = std::get_if<Result<Lines>>(&done);
    ASSERT_NE(result, nullptr);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, Lines{"late"});
}

TEST(AtAnswer, TimesOutAtTheDeadlineAndDropsItsLines) {
    AtLineBuffer pending;
    AtAnswer answer("AT+STATUS?", 8s, t0);
    pending.append(bytes("first\r\npart"));
    // "first" is taken out of the buffer and held by the answer from here on, so it is lost with
    // the time-out, while "part" was never a line and remains in the buffer.
    EXPECT_TRUE(std::holds_alternative<AtAnswer::NeedBytes>(answer.step(pending, t0 + 1s)));
    auto done = answer.step(pending, t0 + 8s);
    auto* result = std::get_if<Result<Lines>>(&done);
    ASSERT_NE(result, nullptr);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(result->error().display(), "timeout: AT+STATUS?: no OK / ERROR within 8s");
    EXPECT_EQ(pending.size(), 4u);  // the incomplete "part" stays
}

// ---- execute over the in-memory card.

struct AnswerCase {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;        // on OK
    // A null pointer marks a case that ends with OK; the loop chooses its checks by it.
    const char* error;  // display text otherwise
};

TEST(AtPortExecute, ReadsAnswersByTheLineRules) {
    // Lines are trimmed only to recognise OK, ERROR and blanks; an answer line is returned with
    // its own blanks. The final words must be upper case. With ERROR, the lines read so far become
    // part of the error, joined by " | ".
    const AnswerCase cases[] = {
        {"blanks around the answer", {"\r\n+UPTIME: 12\r\n\r\nOK\r\n"}, {"+UPTIME: 12"}, nullptr},
        {"blanks of a line kept, blank line skipped", {"  A  \r\n   \r\nOK\r\n"}, {"  A  "}, nullptr},
        {"OK with blanks around it", {" \tOK  \r\n"}, {}, nullptr},
        {"other case is an answer line", {"ok\r\nError\r\nOK\r\n"}, {"ok", "Error"}, nullptr},
        {"ERROR after two lines", {"L1\r\nL2\r\nERROR\r\n"}, {}, "AT+X -> ERROR (L1 | L2)"},
        {"ERROR alone with blanks", {"  ERROR \r\n"}, {}, "AT+X -> ERROR"},
        {"split inside a line and inside CR LF", {"+A: 1", "2\r", "\nO", "K\r", "\n"}, {"+A: 12"}, nullptr},
        {"invalid UTF-8 does not fail", {"v\xFE\r\nOK\r\n"}, {"v\xEF\xBF\xBD"}, nullptr},
        {"LF-only line ends", {"A\nOK\n"}, {"A"}, nullptr},
    };
    for (const auto& c : cases) {
        auto card = std::make_shared<FakeSerialCard>();
        // The queue can hold read failures as well as text, so the strings are converted one by
        // one rather than the vector being assigned as a whole.
        card->answers["AT+X"].assign(c.chunks.begin(), c.chunks.end());
        auto port = fake_port(card);
        auto r = port.execute("AT+X");
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::At) << c.name;
            EXPECT_EQ(r.error().display(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
            EXPECT_EQ(*r, c.lines) << c.name;
        }
        // The command ends in a lone CR, although the answers use CR LF.
        EXPECT_EQ(card->written, "AT+X\r") << c.name;
    }
}

// An answer may hold kAtAnswerLineLimit lines and kAtAnswerByteLimit bytes of them
// before its final line; one more ends the command at once.
TEST(AtAnswer, BoundsWhatOneAnswerHolds) {
    struct Case {
        std::size_t lines;
        std::size_t line_bytes;
        bool fits;
    };
    const std::size_t most_lines = kAtAnswerLineLimit;
    const std::size_t widest = kAtIncomingLineLimit;
    // The first pair tests the number of lines alone: 4096 lines of 8 bytes are only 32768 bytes.
    // The second tests the bytes with the widest lines allowed; the rounded-down quotient still
    // fits, and one line more is over the bound.
    const Case cases[] = {
        {most_lines, 8, true},
        {most_lines + 1, 8, false},
        {kAtAnswerByteLimit / widest, widest, true},
        {kAtAnswerByteLimit / widest + 1, widest, false},
    };
    for (const auto& c : cases) {
        AtLineBuffer pending;
        AtAnswer answer("ATI", 8s, t0);
        std::string text;
        for (std::size_t i = 0; i < c.lines; ++i) text += std::string(c.line_bytes, '+') + "\r\n";
        // The OK is there even in the cases that are too long, so it is the bound and not a
        // missing end that fails them.
        pending.append(bytes(text + "OK\r\n"));
        auto done = answer.step(pending, t0 + 1s);
        auto* result = std::get_if<Result<Lines>>(&done);
        ASSERT_NE(result, nullptr);
        if (c.fits) {
            ASSERT_TRUE(result->has_value()) << c.lines << " lines: " << result->error().display();
            EXPECT_EQ((*result)->size(), c.lines);
            continue;
        }
        ASSERT_FALSE(result->has_value()) << c.lines << " lines";
        EXPECT_EQ(result->error().display(),
                  "protocol error: ATI: answer over 4096 lines or 1048576 bytes without OK / ERROR");
    }
}

// A card that sends lines and never OK: the command ends long before its time-out.
TEST(AtPortExecute, EndlessAnswerEndsTheCommand) {
    auto card = std::make_shared<FakeSerialCard>();
    std::string flood;
    for (int i = 0; i < 100; ++i) flood += "+FOO: 0123456789\r\n";
    // 4096 / 100 + 1 is 41 pieces of 100 lines, so 4100 lines, just over the bound. At 16
    // characters each they stay far below the byte limit.
    card->answers["ATI"].assign(kAtAnswerLineLimit / 100 + 1, flood);
    // Needed twice: the catch-up sends its own "AT" before the "AT" that the test asks for.
    card->answers["AT"] = {"OK\r\n"};
    auto port = fake_port(card);
    const auto start = card->clock;
    auto r = port.execute("ATI");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    // Measured on the card's clock, so it shows how long the command would have waited and not how
    // fast the test ran.
    EXPECT_LT(card->clock - start, 1s);
    // The port stays usable: the next command catches up first, and the rest of the
    // flood goes with that.
    auto next = port.execute("AT");
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ(*next, Lines{});
}

TEST(AtPortExecute, ErrorCarriesCommandAndLines) {
    auto card = std::make_shared<FakeSerialCard>();
    card->answers["AT+FOO"] = {"+CME: unknown\r\nERROR\r\n"};
    auto port = fake_port(card);
    auto r = port.execute("AT+FOO");
    ASSERT_FALSE(r.has_value());
    // Command and lines can be read separately from the error, so a caller need not take the
    // display text apart.
    EXPECT_EQ(r.error().command(), "AT+FOO");
    EXPECT_EQ(r.error().lines(), Lines{"+CME: unknown"});
}

TEST(AtPortExecute, LineRuleIsCheckedBeforeAnythingIsWritten) {
    // 158 bytes is the longest command accepted; the CR that follows is not counted.
    const std::string longest(158, 'A');
    const std::string too_long(159, 'A');
    {
        auto card = std::make_shared<FakeSerialCard>();
        card->answers[longest] = {"OK\r\n"};
        auto port = fake_port(card);
        EXPECT_TRUE(port.execute(longest).has_value());
        EXPECT_EQ(card->written, longest + "\r");
    }
    // 53 three-byte characters are 159 bytes: the limit counts bytes.
    std::string wide;
    for (int i = 0; i < 53; ++i) wide += "温";
    for (const std::string& bad : {too_long, std::string("AT\r"), std::string("AT\n"), std::string("A\nT"),
                                   std::string("\rAT"), wide}) {
        // A new card for each text, so the empty record and the zero flush count speak for this
        // command alone.
        auto card = std::make_shared<FakeSerialCard>();
        auto port = fake_port(card);
        auto r = port.execute(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid argument: AT command: one line of at most 158 characters");
        EXPECT_EQ(card->written, "");
        EXPECT_EQ(card->flushes, 0);
    }
}

TEST(AtPortExecute, WritesLineThenCrThenFlushes) {
    auto card = std::make_shared<FakeSerialCard>();
    card->answers["ATI"] = {"OK\r\n"};
    // Runs when the card has received the command, and no flush may have happened by then. A flush
    // before the CR would leave the end of the line unsent.
    card->on_command = [&](std::string_view) { EXPECT_EQ(card->flushes, 0); };
    auto port = fake_port(card);
    ASSERT_TRUE(port.execute("ATI").has_value());
    EXPECT_EQ(card->written, "ATI\r");
    EXPECT_EQ(card->flushes, 1);
}

TEST(AtPortExecute, LinesAfterOkAreTheNextCommandsFirstLines) {
    auto card = std::make_shared<FakeSerialCard>();
    // The last line comes in together with the OK and stays in the port's buffer. It is not marked
    // as foreign, so callers must expect unrelated lines at the front of an answer.
    card->answers["AT+A"] = {"a\r\nOK\r\nasync 1\r\n"};
    card->answers["AT+B"] = {"b\r\nOK\r\n"};
    auto port = fake_port(card);
    EXPECT_EQ(port.execute("AT+A").value(), Lines{"a"});
    EXPECT_EQ(port.execute("AT+B").value(), (Lines{"async 1", "b"}));
}

TEST(AtPortExecute, StrayOkEndsTheNextCommandEarly) {
    auto card = std::make_shared<FakeSerialCard>();
    // The second OK is taken for the end of AT+B, and from then on each answer arrives one command
    // late. The port has no way to notice, since answers do not name their command; a resync
    // clears such a state.
    card->answers["AT+A"] = {"OK\r\nOK\r\n"};
    card->answers["AT+B"] = {"b\r\nOK\r\n"};
    auto port = fake_port(card);
    EXPECT_EQ(port.execute("AT+A").value(), Lines{});
    EXPECT_EQ(port.execute("AT+B").value(), Lines{});
    // The answer to AT+B is still on its way and opens the third command.
    card->answers["AT+C"] = {"OK\r\n"};
    EXPECT_EQ(port.execute("AT+C").value(), Lines{"b"});
}

TEST(AtPortExecute, SilentCardTimesOutWithinOneReadOfTheDeadline) {
    // Both values are converted to one type because a braced list in a loop needs elements of the
    // same type.
    for (auto timeout : {std::chrono::nanoseconds(8s), std::chrono::nanoseconds(1500ms)}) {
        auto card = std::make_shared<FakeSerialCard>();
        auto port = fake_port(card);
        const auto start = card->clock;
        auto r = port.execute("AT+STATUS?", timeout);
        const auto elapsed = card->clock - start;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
        EXPECT_GE(elapsed, timeout);
        EXPECT_LE(elapsed, timeout + 102ms);
        // Every empty read is followed by the 2 ms pause.
        EXPECT_EQ(card->slept, (elapsed / 102ms) * 2ms);
    }
    auto card = std::make_shared<FakeSerialCard>();
    auto port = fake_port(card);
    EXPECT_EQ(port.execute("AT+STATUS?").error().display(), "timeout: AT+STATUS?: no OK / ERROR within 8s");
}

// After a time-out the next command first brings the port back in step: CR, 300 ms of
// discarding, then "AT" and everything up to its answer and 300 ms of quiet. The late rest
// of the timed-out answer never reaches a later command; a card still silent fails the
// next command with the "AT"'s time-out, and the one after tries again.
TEST(AtPortExecute, CommandAfterATimeOutCatchesUpFirst) {
    auto card = std::make_shared<FakeSerialCard>();
    // The answer has no final line and stops inside a word, so both a complete and an unfinished
    // line are at hand when the time runs out.
    card->answers["AT+A"] = {"dropped\r\npart"};
    card->answers["AT+B"] = {"b\r\nOK\r\n"};
    auto port = fake_port(card);
    EXPECT_EQ(port.execute("AT+A", 1s).error().kind(), ErrorKind::Timeout);
    // The error names "AT" because the catch-up failed first; AT+B itself was not sent, as the
    // list of commands below shows.
    EXPECT_EQ(port.execute("AT+B", 1s).error().display(), "timeout: AT: no OK / ERROR within 1s");
    EXPECT_EQ(card->commands, (Lines{"AT+A", "", "AT"}));
    // The card is back, and the rest of AT+A's answer comes before the answer to AT.
    card->answers["AT"] = {"ial\r\nOK\r\n", "OK\r\n"};
    EXPECT_EQ(port.execute("AT+B").value(), Lines{"b"});
    EXPECT_EQ(card->commands, (Lines{"AT+A", "", "AT", "", "AT", "AT+B"}));
    // In step again: nothing more is sent ahead of a command.
    EXPECT_EQ(port.execute("AT+B").value(), Lines{"b"});
    EXPECT_EQ(card->commands.back(), "AT+B");
    // Six commands from before plus one AT+B: had the port caught up again, there would be nine.
    EXPECT_EQ(card->commands.size(), 7u);
}

TEST(AtPortExecute, IdleReadFailuresAreIgnoredOthersFailTheCommand) {
    auto card = std::make_shared<FakeSerialCard>();
    // Errors in the list are returned by the read at that point. Timed out, would block and
    // interrupted mean only that nothing has come yet, so the line "a" read between them is kept.
    card->answers["AT+A"] = {Error::io(std::errc::timed_out, "timed out"), "a\r\n",
                             Error::io(std::errc::resource_unavailable_try_again, "would block"),
                             Error::io(std::errc::interrupted, "interrupted"), "OK\r\n"};
    card->answers["AT+B"] = {"b\r\npart", Error::io(std::errc::io_error, "gone")};
    card->answers["AT"] = {"OK\r\n"};
    card->answers["AT+C"] = {"c\r\nOK\r\n"};
    auto port = fake_port(card);
    EXPECT_EQ(port.execute("AT+A").value(), Lines{"a"});
    auto r = port.execute("AT+B");
    ASSERT_FALSE(r.has_value());
    // Any other failure ends the command at once with that error, and the port counts as out of
    // step afterwards.
    EXPECT_TRUE(r.error().is_io(std::errc::io_error));
    // The next command catches up first: the unfinished line read before the failure goes.
    EXPECT_EQ(port.execute("AT+C").value(), Lines{"c"});
}

TEST(AtPortResync, WritesCrDiscardsAndStartsClean) {
    auto card = std::make_shared<FakeSerialCard>();
    // Three leftovers are prepared: a complete line and half a line in the port's buffer, and the
    // noise that answers the CR. All of them must be gone before AT+B.
    card->answers["AT+A"] = {"OK\r\nleft over\r\nhalf"};
    card->answers[""] = {"boot noise\r\n", Error::io(std::errc::timed_out, "timed out")};
    card->answers["AT+B"] = {"OK\r\n"};
    auto port = fake_port(card);
    ASSERT_TRUE(port.execute("AT+A").has_value());
    const auto before = card->clock;
    ASSERT_TRUE(port.resync().has_value());
    EXPECT_GE(card->clock - before, 300ms);
    EXPECT_TRUE(card->incoming.empty());
    EXPECT_EQ(port.execute("AT+B").value(), Lines{});
    // The second CR in a row is the resync. Called by itself it sends no "AT", unlike the catch-up
    // after a failed command.
    EXPECT_EQ(card->written, "AT+A\r\rAT+B\r");
}

TEST(AtPortResync, OtherReadFailureIsReturned) {
    auto card = std::make_shared<FakeSerialCard>();
    // The idle time-out in the test before is passed over while discarding, but a real failure is
    // handed to the caller.
    card->answers[""] = {Error::io(std::errc::io_error, "gone")};
    auto port = fake_port(card);
    auto r = port.resync();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_io(std::errc::io_error));
}

TEST(AtPortOpen, MissingPortIsAnIoErrorWithTheDescription) {
    auto r = AtPort::open("/dev/kestrix-no-such-port");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    // The text after the kind is the system's description of the error, and it does not contain
    // the port name.
    EXPECT_EQ(r.error().display(), "I/O error: No such file or directory");
}

TEST(AtDuration, CompactText) {
    // The unit is the largest one that gives at least 1, with seconds as the top, so 90 s does not
    // become minutes. The fraction is exact and loses its trailing zeros: 3 s + 50 ms is 3.05s,
    // and 1 s + 1 ns needs all nine digits.
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {8s, "8s"},         {90s, "90s"},     {2500ms, "2.5s"},         {1s + 1ns, "1.000000001s"},
        {500ms, "500ms"},   {1500us, "1.5ms"}, {250us, "250µs"},        {1250ns, "1.25µs"},
        {7ns, "7ns"},       {0ns, "0ns"},     {3s + 50ms, "3.05s"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text) << d.count();
}

}  // namespace
}  // namespace kestrix::test
