/*
 * Feeds literal answer text to the AT parsers and checks the values or the exact error texts that
 * come back, with no port or card involved. The text rules are tested first, then one answer
 * format after another. Parsers for answers of several lines get the whole list of lines, while
 * those for one-line answers get only the text left after the prefix. Several failure tests spoil
 * one line in a copy of a complete good answer, so the failure can come from nothing else.
 * Expected messages are compared in full, so rewording an error means changing the text here too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "at_fake.hpp"
#include "kestrix/at_commands.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using namespace kestrix::at;

constexpr Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// ---- Text rules.

TEST(AtText, NumbersIn) {
    // A minus belongs to a number only when it stands directly before it: "--5 - 6" gives -5 and
    // then a plain 6. Letters just separate numbers, so there is no exponent (12e3 is 12 and 3)
    // and no hexadecimal (0x1F is 0 and 1). A run with two points is dropped whole rather than
    // split into 1.2 and 3.
    const std::pair<const char*, std::vector<double>> cases[] = {
        {"a12b-3.5c", {12, -3.5}},
        {"1.2.3 7", {7}},  // two points: not a number, skipped
        {"1. and .5", {1, 5}},
        {"--5 - 6", {-5, 6}},
        {"3/4/5", {3, 4, 5}},
        {"12e3", {12, 3}},
        {"0x1F", {0, 1}},
        {"100.0012 MHz", {100.0012}},
        {"no digits", {}},
        {"", {}},
    };
    for (const auto& [text, numbers] : cases) EXPECT_EQ(numbers_in(text), numbers) << text;
}

TEST(AtText, NumberAfterAndTextAfter) {
    // The number is searched for after the key, so the 1 that belongs to IO_OK cannot be returned
    // for CORE_PG.
    EXPECT_EQ(number_after("IO_OK=1 CORE_PG=0", "CORE_PG="), 0.0);
    EXPECT_EQ(number_after("a: x\nb 5", "a:"), 5.0);  // reaches past the end of the line
    // A key without any number after it and a key that is absent give the same nullopt; a caller
    // cannot tell the two apart.
    EXPECT_EQ(number_after("IO_OK=x", "IO_OK="), std::nullopt);
    EXPECT_EQ(number_after("nothing", "IO_OK="), std::nullopt);
    EXPECT_EQ(number_after("k 1 k 2", "k "), 1.0);
    // The cut is made at the first match of the key, so later copies of it stay in the result. A
    // key at the very end gives an empty string, which is a success and differs from nullopt.
    EXPECT_EQ(text_after("a=b=c", "="), "b=c");
    EXPECT_EQ(text_after("abc", "c"), "");
    EXPECT_EQ(text_after("abc", "d"), std::nullopt);
}

// Reading skips leading blanks and a 0x prefix in either case, even a doubled one, and stops at
// the first character that is no hex digit, so "0x1F)" gives 31. At least one digit is required.
TEST(AtText, ParseHex) {
    // The limit is on the value and not on the digit count: "000000001" has nine digits and is 1,
    // while "100000000" is 2^32, one more than 32 bits hold, and gives nullopt instead of a
    // clamped or wrapped value.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"0x1F)", 31},          {"0X00ff", 255},          {"  ab  ", 0xAB},       {"0x0XAB", 0xAB},
        {"FFFFFFFF", 0xFFFFFFFF}, {"000000001", 1},       {"0x00000010", 16},     {"7g", 7},
        {"0x", std::nullopt},   {"123456789", std::nullopt}, {"100000000", std::nullopt},
        {"g", std::nullopt},    {"", std::nullopt},       {"-1", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_hex(text), value) << text;
}

// Fractions are cut towards zero and values outside the target type end at its nearest bound. A
// plain cast of such a double would be undefined behaviour.
TEST(AtText, SaturatingConversions) {
    EXPECT_EQ(saturate_u32(3.9), 3u);
    EXPECT_EQ(saturate_u32(-1), 0u);
    // 4294967296 is 2^32, the first value that no longer fits; a wrapping conversion would give 0
    // here.
    EXPECT_EQ(saturate_u32(4294967296.0), 4294967295u);
    EXPECT_EQ(saturate_u32(4294967295.0), 4294967295u);
    EXPECT_EQ(saturate_i32(-3.9), -3);
    EXPECT_EQ(saturate_i32(1e10), 2147483647);
    // The smallest int is written as a subtraction because 2147483648 by itself does not fit an
    // int, so negating it would give a wider type.
    EXPECT_EQ(saturate_i32(-1e10), -2147483647 - 1);
}

TEST(AtText, QueryLineFindsTheTrimmedPrefix) {
    // The wanted line is indented and a second line has the same prefix: lines are trimmed before
    // the comparison, the first match wins, and the rest is trimmed again.
    const Lines lines = {"junk", "  +UPTIME:  12.5 s  ", "+UPTIME: 99"};
    EXPECT_EQ(find_prefixed("AT+UPTIME?", lines, "+UPTIME:").value(), "12.5 s");
    const Lines other = {"x", "say \"hi\" \\"};
    // display() puts the text of the error kind in front of what message() returns. Quotes and
    // backslashes in the listed lines are escaped, so the borders between lines stay readable
    // whatever a line contains.
    EXPECT_EQ(find_prefixed("AT+UPTIME?", other, "+UPTIME:").error().display(),
              "cannot parse the answer: AT+UPTIME?: no \"+UPTIME:\" line in [\"x\", \"say \\\"hi\\\" \\\\\"]");
    EXPECT_EQ(find_prefixed("AT+HOSTIP?", {}, "+HOSTIP:").error().message(), "AT+HOSTIP?: no \"+HOSTIP:\" line in []");
}

// ---- ATI.

const Lines kVersion = {"Kestrix Q7B240R, 12 channels in 3 slots", "PL firmware 1.4.2, build 2025-06-30 09:30:05",
                        "  management program 0.9.1, built Jun 30 2025 09:31:07"};

TEST(AtParseVersion, ReadsTheThreeLines) {
    // The third line of kVersion is indented, so success here also shows that the prefixes are
    // matched on trimmed lines. The board name contains 7 and 240, yet the counts must come out as
    // 12 and 3, so they have to be read after the comma.
    auto v = parse_version(kVersion);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(v->channels, 12u);
    EXPECT_EQ(v->slots, 3u);
    EXPECT_EQ(v->pl_firmware, "1.4.2");
    // Both build times are kept as text in the form they arrive in; the two lines use different
    // date formats.
    EXPECT_EQ(v->pl_build, "2025-06-30 09:30:05");
    EXPECT_EQ(v->mgmt_version, "0.9.1");
    EXPECT_EQ(v->mgmt_built, "Jun 30 2025 09:31:07");
}

// The error quotes all three lines whichever of them was unreadable, so the message alone does not
// tell which piece was missing.
TEST(AtParseVersion, EachMissingPieceFailsWithTheLines) {
    const std::pair<std::size_t, const char*> breaks[] = {
        {0, "Kestrix Q7B240R 12 channels in 3 slots"},   // no comma
        {0, "Kestrix Q7B240R, 12 channels in slots"},    // one number
        {0, "Kestrix Q7B240R, 12 inputs, 3 slots"},      // no "channels in"
        {1, "PL firmware 1.4.2 build 2025"},             // no ", build "
        {1, "PL firmware1.4.2, build 2025"},             // prefix needs its blank
        {2, "management program 0.9.1, on Jun 30"},      // no ", built "
    };
    for (const auto& [index, line] : breaks) {
        // A fresh copy for each row keeps the breaks from adding up.
        Lines lines = kVersion;
        lines[index] = line;
        auto v = parse_version(lines);
        ASSERT_FALSE(v.has_value()) << line;
        EXPECT_EQ(v.error().kind(), ErrorKind::Parse);
        EXPECT_EQ(v.error().message(), "ATI: " + quote_lines(lines)) << line;
    }
}

// ---- AT+STATUS?.

const Lines kStatus = {
    "IO_OK=1 CORE_PG=1 POSITIVE_PG=1 VIN_FAULT_N=1 SERVICE_IRQ_N=1",
    "uptime 3725.5 s, selftest 0x00000004, die temperature 47.3 C, SYS100 100.0012 MHz",
    "ADC0..2: power on, receivers active, aligned 101, taps 3/4/5, running 1, FIFO errors 0x1A",
    "SFP lasers:on/off, host 192.168.1.100",
};

// Takes the lines by value, so the shared kStatus stays intact for the next case. The index must
// lie inside the list, since operator[] does not check it.
Lines with(Lines lines, std::size_t index, std::string line) {
    lines[index] = std::move(line);
    return lines;
}

TEST(AtParseStatus, ReadsEveryField) {
    auto r = parse_status(kStatus);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // One check for five flags: when it fails, the output does not say which flag was read
    // wrongly.
    EXPECT_TRUE(r->io_ok && r->core_pg && r->positive_pg && r->vin_fault_n && r->service_irq_n);
    // The fraction of a second survives: 3725.5 s is 3725500 ms.
    EXPECT_EQ(r->uptime, 3725500ms);
    EXPECT_EQ(r->selftest_code, 4u);
    EXPECT_DOUBLE_EQ(r->die_temperature, 47.3);
    // The key SYS100 itself ends in digits, so the number has to be taken after the key, or it
    // would read as 100.
    EXPECT_DOUBLE_EQ(r->sys100_mhz, 100.0012);
    EXPECT_TRUE(r->adc_power);
    EXPECT_TRUE(r->receivers_active);
    // The digits of "101" map from left to right onto indexes 0 to 2. They are flags in a row, not
    // a binary number.
    EXPECT_EQ(r->aligned, (std::array<bool, 3>{true, false, true}));
    EXPECT_EQ(r->taps, (std::array<std::int32_t, 3>{3, 4, 5}));
    EXPECT_TRUE(r->running);
    // The counter is read as hexadecimal here, 0x1A being 26, while "running" is read as a decimal
    // flag.
    EXPECT_EQ(r->fifo_errors, 0x1Au);
    EXPECT_EQ(r->lasers, (std::array<bool, 2>{true, false}));
    EXPECT_EQ(r->host, ip(192, 168, 1, 100));
}

TEST(AtParseStatus, AnswerVariants) {
    // A blank before "on" makes it another word.
    auto blank = parse_status(with(kStatus, 3, "SFP lasers: on/on, host 10.0.0.2"));
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->lasers, (std::array<bool, 2>{false, true}));
    EXPECT_EQ(blank->host, ip(10, 0, 0, 2));

    auto bare = parse_status(with(kStatus, 2, "ADC0..2: aligned 111, taps 1/2/3, running 0, FIFO errors 0"));
    ASSERT_TRUE(bare.has_value());
    // The power and receiver words are optional: when they are missing the flags are false and
    // parsing still succeeds. "running" has no such default, and an answer without it fails in the
    // next test.
    EXPECT_FALSE(bare->adc_power);
    EXPECT_FALSE(bare->receivers_active);
    EXPECT_FALSE(bare->running);

    auto off = parse_status(with(kStatus, 2, "ADC0..2: power off, receivers idle, aligned 000, taps -1 -2 -3 9, running 0, FIFO errors 0"));
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->adc_power);
    EXPECT_FALSE(off->receivers_active);
    // Any separator between the taps will do, and the first three numbers are used; the 9 after
    // them is ignored.
    EXPECT_EQ(off->taps, (std::array<std::int32_t, 3>{-1, -2, -3}));

    auto flag0 = parse_status(with(kStatus, 0, "IO_OK=1 CORE_PG=0 POSITIVE_PG=1 VIN_FAULT_N=1 SERVICE_IRQ_N=1"));
    ASSERT_TRUE(flag0.has_value());
    // Each flag is looked up by its own key, so a 0 in the second leaves the first as it was.
    EXPECT_FALSE(flag0->core_pg);
    EXPECT_TRUE(flag0->io_ok);
}

TEST(AtParseStatus, FirstUnreadableFieldNamesItself) {
    // Many rows lack more than one field, and the name expected for them fixes the order of the
    // checks. "ADC0..2: aligned 11" has no taps and no running either, yet reports "aligned";
    // "taps 3/4" reports the count of taps before the missing "running". Moving a check in the
    // parser changes which name appears. The lasers must be exactly two, and a host with text
    // after the address is refused.
    const std::pair<Lines, const char*> cases[] = {
        {with(kStatus, 0, "IO_OK CORE_PG=1 POSITIVE_PG=1 VIN_FAULT_N=1 SERVICE_IRQ_N=1"), "IO_OK="},
        {with(kStatus, 0, "IO_OK=1 CORE_PG=1 POSITIVE_PG=1 VIN_FAULT_N=1"), "SERVICE_IRQ_N="},
        {with(kStatus, 2, "ADC: power on"), "ADC line"},
        {with(kStatus, 2, "ADC0..2: aligned 11"), "aligned"},
        {with(kStatus, 2, "ADC0..2: aligned 111, running 0"), "taps"},
        {with(kStatus, 3, "SFP on/off, host 1.2.3.4"), "SFP line"},
        {with(kStatus, 2, "ADC0..2: aligned 111, taps 3/4"), "taps / lasers"},
        {with(kStatus, 3, "SFP lasers:on, host 1.2.3.4"), "taps / lasers"},
        {with(kStatus, 3, "SFP lasers:on/off/on, host 1.2.3.4"), "taps / lasers"},
        {with(kStatus, 1, "selftest 0x0, die temperature 40, SYS100 100"), "uptime"},
        {with(kStatus, 1, "uptime -5 s, selftest 0x0, die temperature 40, SYS100 100"), "uptime"},
        {with(kStatus, 1, "uptime 5 s, selftest zz, die temperature 40, SYS100 100"), "selftest"},
        {with(kStatus, 1, "uptime 5 s, selftest 0, temperature 40, SYS100 100"), "temperature"},
        {with(kStatus, 1, "uptime 5 s, selftest 0, die temperature 40, SYS 100"), "SYS100"},
        {with(kStatus, 2, "ADC0..2: aligned 111, taps 3/4/5, FIFO errors 0"), "running"},
        {with(kStatus, 2, "ADC0..2: aligned 111, taps 3/4/5, running 0, FIFO errors none"), "FIFO errors"},
        {with(kStatus, 3, "SFP lasers:on/off, host 192.168.1"), "host"},
        {with(kStatus, 3, "SFP lasers:on/off, host 192.168.1.100 (DHCP)"), "host"},
    };
    for (const auto& [lines, name] : cases) {
        auto r = parse_status(lines);
        ASSERT_FALSE(r.has_value()) << name;
        // The message holds the field name and then the complete answer, not just the line at
        // fault.
        EXPECT_EQ(r.error().message(), fmt::format("AT+STATUS?: {} in {}", name, quote_lines(lines)));
    }
}

// ---- AT+UPTIME?, AT+HOSTIP?.

TEST(AtParseSmall, UptimeAndHostIp) {
    // The unit is not needed and the first number counts, but a negative time is refused. The
    // address below is stricter: it must be the whole text, so a trailing "(data)" makes it fail.
    EXPECT_EQ(parse_uptime("12 s").value(), 12s);
    EXPECT_EQ(parse_uptime("0.25").value(), 250ms);
    EXPECT_EQ(parse_uptime("up").error().message(), "+UPTIME: up");
    EXPECT_EQ(parse_uptime("-3 s").error().message(), "+UPTIME: -3 s");
    EXPECT_EQ(parse_host_ip("192.168.1.100").value(), ip(192, 168, 1, 100));
    EXPECT_EQ(parse_host_ip("192.168.1.100 (data)").error().message(), "+HOSTIP: 192.168.1.100 (data)");
    // An empty address is an error too, and the message then ends with the blank after the colon.
    EXPECT_EQ(parse_host_ip("").error().message(), "+HOSTIP: ");
}

// ---- AT+RANGE?.

Lines range_answer() {
    // A complete answer with each of the twelve inputs at 10 V, which the tests then change line
    // by line. Completeness matters because a missing input is an error of its own.
    Lines lines;
    for (int i = 0; i < 12; ++i) lines.push_back(fmt::format("+RANGE: {},10", input_name(static_cast<std::uint8_t>(i))));
    return lines;
}

TEST(AtParseRanges, ReadsAllTwelveLaterLinesWin) {
    // The replaced lines keep their input and change only its spelling: four inputs to a slot make
    // S1D number 1 * 4 + 3 = 7 and s2d number 11. Names work in either case, volts may carry a
    // plus or leading zeros, and a line without the prefix is skipped.
    Lines lines = range_answer();
    lines[4] = "+RANGE: 4, 5 ";      // channel index instead of a name, blanks around the volts
    lines[11] = "+RANGE: s2d,+2";
    lines[7] = "+RANGE: S1D,0010";
    lines.push_back("+RANGE: S0A,5");  // overrides the first line
    lines.push_back("noise");
    auto r = parse_ranges(lines);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ((*r)[0], Range::V5);
    EXPECT_EQ((*r)[1], Range::V10);
    EXPECT_EQ((*r)[4], Range::V5);
    EXPECT_EQ((*r)[11], Range::V2);
    EXPECT_EQ((*r)[7], Range::V10);
}

TEST(AtParseRanges, Failures) {
    // Two kinds of refusal: volts that are not an optional plus followed by digits get the note
    // about the select pins, which includes "-5" and an empty value. A readable number that is no
    // range, or a bad input, returns the bare line. 4294967306 is 2^32 + 10, so cutting it to 32
    // bits would turn it into a valid 10.
    const std::pair<std::string, const char*> bad_lines[] = {
        {"+RANGE: S0A,?", "+RANGE: S0A,? (range select pins in an undefined state)"},
        {"+RANGE: S0A,", "+RANGE: S0A, (range select pins in an undefined state)"},
        {"+RANGE: S0A,+", "+RANGE: S0A,+ (range select pins in an undefined state)"},
        {"+RANGE: S0A,-5", "+RANGE: S0A,-5 (range select pins in an undefined state)"},
        {"+RANGE: S0A,7", "+RANGE: S0A,7"},
        {"+RANGE: S0A,++5", "+RANGE: S0A,++5 (range select pins in an undefined state)"},
        // Numbers of any size are numbers, just not ranges; none wraps round to one.
        {"+RANGE: S0A,99999999999", "+RANGE: S0A,99999999999"},
        {"+RANGE: S0A,4294967306", "+RANGE: S0A,4294967306"},
        {"+RANGE: S0A 10", "+RANGE: S0A 10"},
        {"+RANGE: S3A,10", "+RANGE: S3A,10"},
        {"+RANGE: 12,10", "+RANGE: 12,10"},
    };
    for (const auto& [line, message] : bad_lines) {
        Lines lines = range_answer();
        // This slot held the line for input 3, so that input is now missing as well. The expected
        // message names the bad line, which shows that bad lines are reported before missing
        // inputs.
        lines[3] = line;
        auto r = parse_ranges(lines);
        ASSERT_FALSE(r.has_value()) << line;
        EXPECT_EQ(r.error().kind(), ErrorKind::Parse);
        EXPECT_EQ(r.error().message(), message);
    }
    // The lowest input without a line is the one reported: 7 when only that line is gone, 0 for an
    // empty answer.
    Lines eleven = range_answer();
    eleven.erase(eleven.begin() + 7);
    EXPECT_EQ(parse_ranges(eleven).error().message(), "AT+RANGE?: no line for input 7");
    EXPECT_EQ(parse_ranges({}).error().message(), "AT+RANGE?: no line for input 0");
}

// ---- AT+READ=.

TEST(AtParseReadings, StatisticsNoDataAndOrder) {
    // S1B stands before S0A on purpose of order: results keep the sequence of the answer and are
    // not sorted by input. "no data" outweighs statistics on the same line, so the numbers after
    // S0C are dropped.
    const Lines lines = {"+READ: S1B mean 12.5 rms 3.25 min -20 max 40", "other line",
                         "+READ: S0A no data", "+READ: S0C no data mean 1 rms 2 min 3 max 4"};
    auto r = parse_readings(lines);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(describe(*r), "S1B 12.500000/3.250000/-20.000000/40.000000; S0A no data; S0C no data");
    // No reading lines at all is a success with an empty list, unlike the range answer, which must
    // cover all inputs.
    EXPECT_TRUE(parse_readings({}).value().empty());
}

TEST(AtParseReadings, FirstBadLineFailsAll) {
    const std::pair<std::string, const char*> cases[] = {
        {"+READ: S0A mean 1 rms 2 min 3", "+READ: S0A mean 1 rms 2 min 3"},
        {"+READ: S0A mean 1 rms 2 min 3 max x", "+READ: S0A mean 1 rms 2 min 3 max x"},
        {"+READ: S9A no data", "+READ: S9A no data"},
        {"+READ: S0", "+READ: S0"},
        {"+READ:", "+READ:"},
    };
    for (const auto& [line, message] : cases) {
        // The good line in front shows that readings already parsed are not handed out once a
        // later line fails.
        auto r = parse_readings(Lines{"+READ: S0A no data", line});
        ASSERT_FALSE(r.has_value()) << line;
        EXPECT_EQ(r.error().message(), message);
    }
}

// ---- AT+SELFTEST and AT+SELFTEST?.

TEST(AtParseSelftest, ReportItemsAndSummary) {
    // Tags are matched on the trimmed line and in upper case only, so "[pass]" makes no item,
    // while a bare "[PASS]" makes one with empty text. Two summary lines are present, and the
    // later one replaces the 9 of the earlier.
    const Lines lines = {"self-test start",      " [INFO] board Q7B240R ", "[PASS] power rails", "[pass] lower case",
                         "[FAIL] ADC1 alignment", "[PASS]", "==== self-test early: 9 ====",
                         "==== self-test done: 1 failure(s) ===="};
    auto r = parse_selftest_report(lines);
    // The report keeps the raw lines, including those that produced no item. It is returned
    // directly and not as a Result, so odd input shows up as missing items rather than as an
    // error.
    EXPECT_EQ(r.lines, lines);
    const std::vector<SelftestItem> items = {{SelftestItem::Kind::Info, "board Q7B240R"},
                                             {SelftestItem::Kind::Pass, "power rails"},
                                             {SelftestItem::Kind::Fail, "ADC1 alignment"},
                                             {SelftestItem::Kind::Pass, ""}};
    EXPECT_EQ(r.items, items);
    EXPECT_EQ(r.failures, 1u);  // from the last summary line
    EXPECT_FALSE(r.passed);
}

TEST(AtParseSelftest, SummaryVariants) {
    struct Case {
        Lines lines;
        std::uint32_t failures;
        bool passed;
    };
    // The two results come from different places. The failure count is the number after the colon
    // of the summary, or else the number of FAIL items; passed depends on the summary saying
    // PASSED. They can therefore disagree, as in the third case with one failure and passed true.
    // An empty report has 0 failures and has still not passed, so a zero count alone proves
    // nothing.
    const Case cases[] = {
        {{"[PASS] a", "==== self-test PASSED: 0 failures ===="}, 0, true},
        {{"[FAIL] a", "[FAIL] b"}, 2, false},                        // no summary
        {{"[FAIL] a", "==== self-test PASSED ===="}, 1, true},        // no number after a colon
        {{"[FAIL] a", "==== self-test FAILED: 3 ===="}, 3, false},
        {{}, 0, false},
    };
    for (const auto& c : cases) {
        auto r = parse_selftest_report(c.lines);
        EXPECT_EQ(r.failures, c.failures) << quote_lines(c.lines);
        EXPECT_EQ(r.passed, c.passed) << quote_lines(c.lines);
    }
}

TEST(AtParseSelftest, ResultLine) {
    struct Case {
        const char* rest;
        SelftestResult want;
    };
    // Only the upper-case PASS sets passed; "pass" counts as a run that did not pass. "not run"
    // clears both flags even though its count and code look like those of a pass.
    const Case cases[] = {
        {"not run, 0 failures (0x00000000)", {false, false, 0, 0}},
        {"PASS, 0 failures (0x00000000)", {true, true, 0, 0}},
        {"pass, 0 failures (0x0)", {true, false, 0, 0}},
        {" FAIL , 3 failures (0x00000007)", {true, false, 3, 7}},
    };
    for (const auto& c : cases) {
        auto r = parse_selftest_result(c.rest);
        ASSERT_TRUE(r.has_value()) << c.rest;
        EXPECT_EQ(r->ran, c.want.ran) << c.rest;
        EXPECT_EQ(r->passed, c.want.passed) << c.rest;
        EXPECT_EQ(r->failures, c.want.failures) << c.rest;
        EXPECT_EQ(r->code, c.want.code) << c.rest;
    }
    // Each text lacks one required piece in turn: the comma, readable numbers, the opening
    // bracket, and hex digits inside the bracket.
    for (const char* bad : {"FAIL 3 failures (0x7)", "FAIL, no failures (x)", "FAIL, 3 failures 0x7",
                            "FAIL, 3 failures (zz)"}) {
        auto r = parse_selftest_result(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), std::string("+SELFTEST: ") + bad);
    }
}

// ---- AT+CONV?.

TEST(AtParseConv, SourcesAndNone) {
    // "+CONV: none" is skipped even when sources follow it. In the second field -1 stands for no
    // value, and 257 comes out as 1, which is what its low eight bits hold. The third field is
    // searched for the letters R and F, so "xFx" sets just the second flag and an empty field sets
    // neither.
    const Lines lines = {"+CONV: none", "+CONV: S0A,0,R,1400,20", "x", "+CONV: s1b,-1,RF,-300,+5",
                         "+CONV: 11,257,xFx,+7,0", "+CONV: S0B,1,,0,0"};
    auto r = parse_conv_sources(lines);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The order is that of the answer; s1b is input 1 * 4 + 1 = 5, and a bare 11 is taken as the
    // index itself.
    const std::vector<ConvSource> want = {
        {0, 0, true, false, 1400, 20},
        {5, std::nullopt, true, true, -300, 5},
        {11, 1, false, true, 7, 0},
        {1, 1, false, false, 0, 0},
    };
    EXPECT_EQ(*r, want);
    EXPECT_TRUE(parse_conv_sources(Lines{"+CONV: none"}).value().empty());
}

TEST(AtParseConv, UnreadableFields) {
    // Numbers here follow stricter rules than in the free-text answers: no blanks around them, no
    // exponent, a single sign, and 99999999999 fails instead of being clamped. The fourth field
    // may be negative, the last may not. Exactly five fields are required, and "None" is not the
    // word "none".
    for (const char* text : {"S0A, 0,R,1400,20", "S0A,0,R,1400 ,20", "S0A,0,R,1400", "S0A,0,R,1400,20,1",
                             "S3A,0,R,1,1", "S0A,x,R,1,1", "S0A,0,R,1e3,1", "S0A,0,R,1,-1", "S0A,+-1,R,1,1",
                             "S0A,0,R,99999999999,1", "None"}) {
        auto r = parse_conv_sources(Lines{std::string("+CONV: ") + text});
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), std::string("+CONV: ") + text);
    }
}

// ---- AT+NET?.

constexpr const char* kInUse = "+NET: in use: ip 192.168.1.128 gateway 192.168.1.1 mask 255.255.255.0 host 192.168.1.100";

// The two lines may come in either order. After "stored:" the word "none" may be followed by more
// text, and it gives an empty optional, not an error.
TEST(AtParseNet, InUseAndStored) {
    auto none = parse_net(Lines{kInUse, "+NET: stored: none (defaults at power-up)"});
    ASSERT_TRUE(none.has_value()) << none.error().display();
    EXPECT_EQ(none->in_use, (NetSettings{ip(192, 168, 1, 128), ip(192, 168, 1, 1), ip(255, 255, 255, 0),
                                         ip(192, 168, 1, 100)}));
    EXPECT_FALSE(none->stored.has_value());

    auto saved = parse_net(Lines{"+NET: stored: ip 10.0.0.2 gateway 10.0.0.1 mask 255.0.0.0 host 10.0.0.9", kInUse});
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    ASSERT_TRUE(saved->stored.has_value());
    EXPECT_EQ(*saved->stored, (NetSettings{ip(10, 0, 0, 2), ip(10, 0, 0, 1), ip(255, 0, 0, 0), ip(10, 0, 0, 9)}));
}

TEST(AtParseNet, Failures) {
    // Both lines are required, and each has its own message when absent. A card that reports
    // trouble with its stored settings gives a device error and not a parse error, so callers can
    // tell the two apart. An octet of 300 is refused in the same way as a field that is missing
    // altogether.
    const std::pair<Lines, std::string> cases[] = {
        {{"+NET: stored: none"}, "cannot parse the answer: +NET: no settings in use"},
        {{kInUse}, "cannot parse the answer: +NET: no stored settings"},
        {{kInUse, "+NET: stored: flash CRC error"}, "device error: network settings: flash CRC error"},
        {{"+NET: in use: ip 192.168.1.300 gateway 1.1.1.1 mask 1.1.1.1 host 1.1.1.1", "+NET: stored: none"},
         "cannot parse the answer: +NET: ip  in \" ip 192.168.1.300 gateway 1.1.1.1 mask 1.1.1.1 host 1.1.1.1\""},
        {{kInUse, "+NET: stored: ip 1.1.1.1 gateway 1.1.1.1 host 1.1.1.1"},
         "cannot parse the answer: +NET: mask  in \"ip 1.1.1.1 gateway 1.1.1.1 host 1.1.1.1\""},
    };
    for (const auto& [lines, display] : cases) {
        auto r = parse_net(lines);
        ASSERT_FALSE(r.has_value()) << display;
        EXPECT_EQ(r.error().display(), display);
    }
}

// ---- AT+REG=.

TEST(AtParseReg, AddressMustMatch) {
    // Address and value are both hexadecimal with or without 0x, and the address is compared as a
    // number: "0x0024" and "0024" both match 0x24. An answer for 0x28 is refused, so the value of
    // another register cannot be taken for the one asked for.
    EXPECT_EQ(parse_reg("0x0024=0x00000010", 0x24).value(), 16u);
    EXPECT_EQ(parse_reg("0024 = 51423234", 0x24).value(), 0x51423234u);
    for (const char* bad : {"0x0028=0x00000010", "0x0024", "0x0024=", "=0x1"}) {
        auto r = parse_reg(bad, 0x24);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), std::string("+REG: ") + bad);
    }
}

}  // namespace
}  // namespace kestrix::test
