// The serial (AT) functions: every operation against the simulated card's serial side
// (results read back from its board), and the argument checks, refusals, silences and
// unreadable answers against a scripted card that logs what it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ffi_handles.hpp"
#include "kestrix.h"
#include "kestrix/regmap.hpp"
#include "pty_card.hpp"
#include "serial_pty.hpp"
#include "test_sim_serial_fake.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

// ---- The simulated card's serial side, over a board whose state the tests read and set.

class CardAt : public ::testing::Test {
protected:
    // A fatal failure here skips the test body but TearDown still runs, so at may still be null
    // when it is closed. The scripted test below also closes a null handle.
    void SetUp() override {
        auto started = sim::SerialPty::start(board, {});
        ASSERT_TRUE(started.has_value()) << started.error().display();
        pty = std::move(*started);
        // The handle opens the path the pty reports, so the pty has to be running first. The tests
        // talk to the card through this handle and look at board directly to see what really
        // changed.
        ASSERT_EQ(kestrix_at_open(pty->path().c_str(), &at), 0) << kestrix_last_error();
        // Whatever of the boot log is still under way arrives before this answer and goes with it.
        ASSERT_EQ(kestrix_at_ping(at), 0) << kestrix_last_error();
    }
    // Runs before the fixture's members are destroyed, so the handle is closed while the pty it
    // talks to still exists.
    void TearDown() override { kestrix_at_close(at); }

    // Builds the complete expected state, not a change: each input is at 10 V unless it is listed.
    // Steps that build on one another must therefore list again what earlier steps left behind.
    std::array<Range, kChannels> ranges_after(std::initializer_list<std::pair<int, Range>> changed) {
        std::array<Range, kChannels> r;
        r.fill(Range::V10);
        for (const auto& [ch, range] : changed) r[static_cast<std::size_t>(ch)] = range;
        return r;
    }

    // Declared before pty, so it is destroyed after it: the serial side runs over this board and
    // must not outlive it.
    FakeBoard board;
    std::unique_ptr<sim::SerialPty> pty;
    kestrix_at* at = nullptr;
};

// Sets raw register words on the board and checks the fields the library makes of the card's text
// answers. What is not set here, such as the build dates and the temperature, comes from the
// FakeBoard defaults.
TEST_F(CardAt, VersionAndStatusDescribeTheBoard) {
    // The bytes 0x02 and 0x0B and the low part 0x0007 give 2, 11 and 7, printed in decimal.
    board.regs[REG_VERSION] = 0x020B0007;  // 2.11.7
    // The low bits 0111 give io_ok, core_pg and positive_pg as 1 and vin_fault_n as 0. At bit 16,
    // 6 is binary 110, so aligned reads {0, 1, 1} with ADC0 in the lowest bit. The 4 at bit 22
    // comes back unchanged as fifo_errors.
    board.regs[REG_BOARD_STATUS] = 0x7 | (6u << 16) | (4u << 22);  // VIN_FAULT_N low, ADC0 not aligned, a FIFO error
    // The register counts in units of 100 Hz: 1000400 * 100 Hz = 100.04 MHz.
    board.regs[REG_SAMPLE_CLOCK] = 1000400;  // 100.04 MHz
    board.regs[REG_ACQ_CONTROL] = kAcqRunning;
    board.regs[REG_SELFTEST] = 0x80000002;
    // Milliseconds in the register, seconds in the status: 3723456 becomes 3723.456.
    board.regs[REG_UPTIME_MS] = 3723456;
    board.set_lasers(false, true);
    // The first octet is in the top byte: 0x7F is 127, the two middle bytes are 0 and 0x2A is 42.
    board.net.host = 0x7F00002A;

    kestrix_at_version v{};
    ASSERT_EQ(kestrix_at_get_version(at, &v), 0) << kestrix_last_error();
    EXPECT_EQ(v.channels, 12u);
    EXPECT_EQ(v.slots, 3u);
    EXPECT_STREQ(v.pl_firmware, "2.11.7");
    EXPECT_STREQ(v.pl_build, "2026-03-02 10:15:00");
    EXPECT_STREQ(v.mgmt_version, "1.3.0");
    EXPECT_STREQ(v.mgmt_built, "2026-03-02 10:20:11");

    kestrix_at_status s{};
    ASSERT_EQ(kestrix_at_get_status(at, &s), 0) << kestrix_last_error();
    EXPECT_DOUBLE_EQ(s.uptime_s, 3723.456);
    EXPECT_DOUBLE_EQ(s.die_temperature, 41.5);
    EXPECT_DOUBLE_EQ(s.sys100_mhz, 100.04);
    // The stored self-test word is passed on raw here; kestrix_at_selftest_result is the call that
    // takes it apart.
    EXPECT_EQ(s.selftest_code, 0x80000002u);
    EXPECT_EQ(s.fifo_errors, 4u);
    EXPECT_EQ((std::array{s.taps[0], s.taps[1], s.taps[2]}), (std::array<std::int32_t, 3>{0, 14, 13}));
    EXPECT_EQ((std::array{s.io_ok, s.core_pg, s.positive_pg, s.vin_fault_n, s.service_irq_n}),
              (std::array<std::uint8_t, 5>{1, 1, 1, 0, 1}));
    EXPECT_EQ((std::array{s.aligned[0], s.aligned[1], s.aligned[2]}), (std::array<std::uint8_t, 3>{0, 1, 1}));
    EXPECT_EQ(s.laser_sfp0, 0);
    EXPECT_EQ(s.laser_sfp1, 1);
    EXPECT_EQ(s.adc_power, 1);
    EXPECT_EQ(s.receivers_active, 1);
    EXPECT_EQ(s.running, 1);
    EXPECT_STREQ(s.host, "127.0.0.42");
}

TEST_F(CardAt, UptimeInWholeMilliseconds) {
    // 1.001 s is not exact in binary: a conversion that truncates a double loses the last millisecond.
    for (const std::uint32_t ms : {1001u, 3723456u, 0xFFFFFFFFu}) {
        // The last value is the largest the 32-bit register can hold, 4294967.295 s when written
        // in seconds, and it too must come back to the exact millisecond.
        board.regs[REG_UPTIME_MS] = ms;
        std::uint64_t got = 0;
        ASSERT_EQ(kestrix_at_uptime_ms(at, &got), 0) << kestrix_last_error();
        EXPECT_EQ(got, ms);
    }
}

// The address goes in as text, is held by the board as a word and comes out as text again. Reading
// it into a short buffer cuts the text and still returns 0, so a caller cannot tell a cut address
// from the result code.
TEST_F(CardAt, HostAddressIntoBuffersOfEveryLength) {
    ASSERT_EQ(kestrix_at_set_host_ip(at, "127.0.0.42"), 0) << kestrix_last_error();
    EXPECT_EQ(board.net.host, 0x7F00002Au);

    struct Case {
        std::size_t len;
        std::string expected;  // what the 16-byte buffer holds afterwards
    };
    // len counts the NUL, so at most len - 1 characters are kept: the address has 10, so 11 is
    // enough, 10 keeps 9 and 5 keeps "127.". With 1 only the NUL fits, and with 0 nothing is
    // written at all.
    const Case cases[] = {
        {16, "127.0.0.42"},
        {11, "127.0.0.42"},  // exactly the text and its NUL
        {10, "127.0.0.4"},
        {5, "127."},
        {1, ""},
        {0, "untouched"},
    };
    for (const auto& c : cases) {
        // Filled anew for each case, so the text found afterwards is from this call, or is
        // "untouched" where nothing may be written.
        char buf[16] = "untouched";
        ASSERT_EQ(kestrix_at_get_host_ip(at, buf, c.len), 0) << kestrix_last_error();
        EXPECT_EQ(std::string(buf), c.expected) << "len " << c.len;
    }
    // A null buffer is accepted even with a length that is not 0; the call still succeeds.
    EXPECT_EQ(kestrix_at_get_host_ip(at, nullptr, 16), 0);
}

TEST_F(CardAt, LasersAndAdcPower) {
    struct Case {
        int sfp0, sfp1;
        std::uint32_t laser_bits;
    };
    // Any value other than 0 switches a laser on, including 7, -1 and 2. SFP0 is bit 4 and SFP1
    // bit 5, so both give 0x30. Each call sets both lasers: the second case also has to clear the
    // 0x10 left by the first.
    for (const Case c : {Case{1, 0, 0x10}, Case{0, 7, 0x20}, Case{-1, 2, 0x30}, Case{0, 0, 0x00}}) {
        ASSERT_EQ(kestrix_at_set_lasers(at, c.sfp0, c.sfp1), 0) << kestrix_last_error();
        EXPECT_EQ(board.regs[REG_LASER], c.laser_bits) << c.sfp0 << ", " << c.sfp1;
    }
    // Off comes first, so that the following call with 2 has a state to change and shows that 2
    // counts as on.
    ASSERT_EQ(kestrix_at_set_adc_power(at, 0), 0) << kestrix_last_error();
    EXPECT_FALSE(board.adc_on);
    ASSERT_EQ(kestrix_at_set_adc_power(at, 2), 0) << kestrix_last_error();
    EXPECT_TRUE(board.adc_on);
}

TEST_F(CardAt, RangesOfInputsSlotsAndAll) {
    constexpr std::array kCycle{Range::V10, Range::V5, Range::V2};
    // The pattern repeats after three inputs while a slot has four, so the slots differ from one
    // another and an answer with slots or inputs swapped would not match.
    for (std::size_t ch = 0; ch < board.ranges.size(); ++ch) board.ranges[ch] = kCycle[ch % 3];
    std::int32_t volts[kChannels] = {};
    ASSERT_EQ(kestrix_at_get_ranges(at, volts), 0) << kestrix_last_error();
    EXPECT_EQ(std::vector<std::int32_t>(volts, volts + kChannels),
              (std::vector<std::int32_t>{10, 5, 2, 10, 5, 2, 10, 5, 2, 10, 5, 2}));

    // The cases below are cumulative and start from this state, all inputs at 10 V.
    board.ranges.fill(Range::V10);
    struct Case {
        int target, volts;
        std::array<Range, kChannels> after;
    };
    // The order matters, since each expected state includes what the cases before it did. Input 5
    // goes to 2 V and is then overwritten with 5 V as part of slot 1, which covers inputs 4 to 7;
    // slot 1 stays at 5 V while slot 2, inputs 8 to 11, is set. The last case brings everything
    // back to 10 V.
    const Case cases[] = {
        {5, 2, ranges_after({{5, Range::V2}})},
        {KESTRIX_SLOT(1), 5, ranges_after({{4, Range::V5}, {5, Range::V5}, {6, Range::V5}, {7, Range::V5}})},
        {KESTRIX_SLOT(2), 2,
         ranges_after({{4, Range::V5}, {5, Range::V5}, {6, Range::V5}, {7, Range::V5}, {8, Range::V2}, {9, Range::V2},
                       {10, Range::V2}, {11, Range::V2}})},
        {KESTRIX_ALL, 10, ranges_after({})},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(kestrix_at_set_range(at, c.target, c.volts), 0) << kestrix_last_error();
        EXPECT_EQ(board.ranges, c.after) << "target " << c.target;
    }
}

TEST_F(CardAt, StatisticsOfOneInputAndOfAll) {
    // The board's statistics: mean 100 ch - 50 + window, rms 1.5 + ch, min -20.25 + ch, max 300 + ch.
    kestrix_stats one{};
    // A result of 1 means that there was data, 0 that there was none. Input 7 in window 2 gives a
    // mean of 700 - 50 + 2 = 652, an rms of 1.5 + 7 = 8.5, a minimum of -20.25 + 7 = -13.25 and a
    // maximum of 307.
    ASSERT_EQ(kestrix_at_read(at, 7, 2, &one), 1) << kestrix_last_error();
    EXPECT_EQ((std::array{one.mean, one.rms, one.min, one.max}), (std::array{652.0, 8.5, -13.25, 307.0}));

    kestrix_stats all[kChannels];
    std::uint8_t valid[kChannels];
    // 7 is neither of the two flag values, so a flag the call leaves out is noticed.
    std::memset(valid, 7, sizeof valid);
    // Unlike kestrix_at_read, this returns 0 on success whether or not there is data; the valid
    // flags carry that per input. In window 1 the mean is 100 ch - 50 + 1 = 100 ch - 49.
    ASSERT_EQ(kestrix_at_read_all(at, 1, all, valid), 0) << kestrix_last_error();
    for (int ch = 0; ch < kChannels; ++ch) {
        EXPECT_EQ(valid[ch], 1) << ch;
        EXPECT_EQ((std::array{all[ch].mean, all[ch].max}), (std::array{100.0 * ch - 49, 300.0 + ch})) << ch;
    }
    kestrix_stats again[kChannels] = {};
    // The valid array is optional. Window 0 of input 11 gives 1100 - 50 + 0 = 1050.
    ASSERT_EQ(kestrix_at_read_all(at, 0, again, nullptr), 0) << kestrix_last_error();
    EXPECT_EQ(again[11].mean, 1050.0);

    // Without ADC power the card has no data: read leaves out alone, read_all writes zeros.
    board.adc_on = false;
    const kestrix_stats sentinel{-1, -2, -3, -4};
    kestrix_stats none = sentinel;
    ASSERT_EQ(kestrix_at_read(at, 3, 0, &none), 0) << kestrix_last_error();
    EXPECT_EQ(std::memcmp(&none, &sentinel, sizeof none), 0);
    // all and valid still hold the readings of window 1 from above, so the zeros below can only
    // come from this call.
    ASSERT_EQ(kestrix_at_read_all(at, 2, all, valid), 0) << kestrix_last_error();
    for (int ch = 0; ch < kChannels; ++ch) {
        EXPECT_EQ(valid[ch], 0) << ch;
        EXPECT_EQ((std::array{all[ch].mean, all[ch].rms, all[ch].min, all[ch].max}), (std::array{0.0, 0.0, 0.0, 0.0}));
    }
}

TEST_F(CardAt, SelfTestReportAndStoredResult) {
    // Any value but the expected identity would do; it makes exactly one item fail, which the
    // counts below rely on.
    board.regs[REG_ID] = 0x12345678;  // the identity item fails
    int passed = -1;
    std::uint32_t failures = 99;
    char report[1024];
    // A self-test that ran and failed still returns 0, because the call itself worked. The verdict
    // is in passed and failures, which start at -1 and 99 so that a missing write shows.
    ASSERT_EQ(kestrix_at_run_selftest(at, &passed, &failures, report, sizeof report), 0) << kestrix_last_error();
    EXPECT_EQ(passed, 0);
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(board.regs[REG_SELFTEST], 0x80000001u);  // the card stored what it reported
    const std::string text = report;
    EXPECT_TRUE(text.starts_with("[PASS] power rails, power-good flags 0xF of 0xF\n[PASS] sample clock")) << text;
    EXPECT_NE(text.find("\n[FAIL] PL identity 0x12345678\n[INFO] die temperature 41.5 C\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n==== self-test result: 1 failed, FAILED ====")) << text;
    // Lines are joined with newlines and the last has none after it, so ten lines contain nine.
    // The carriage returns of the serial answer are gone as well.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;  // ten lines
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Each output may be left out, and the self-test is run all the same.
    EXPECT_EQ(kestrix_at_run_selftest(at, nullptr, nullptr, nullptr, 0), 0) << kestrix_last_error();

    struct Case {
        std::uint32_t word;
        int ran, passed;
        std::uint32_t failures;
    };
    // Bit 31 says that a result is stored, bit 30 that it passed, and the low bits count the
    // failures. 0x80000003 is thus a run with 3 failures, 0xC0000000 a pass, and 0 means never
    // run, which reads as not passed with 0 failures.
    for (const Case c : {Case{0x80000001, 1, 0, 1}, Case{0x00000000, 0, 0, 0}, Case{0xC0000000, 1, 1, 0},
                         Case{0x80000003, 1, 0, 3}}) {
        board.regs[REG_SELFTEST] = c.word;
        // Reset for each word to values no case expects, so results of the previous round cannot
        // pass for new ones.
        int ran = -1;
        passed = -1;
        failures = 99;
        ASSERT_EQ(kestrix_at_selftest_result(at, &ran, &passed, &failures), 0) << kestrix_last_error();
        EXPECT_EQ((std::array{ran, passed, static_cast<int>(failures)}),
                  (std::array{c.ran, c.passed, static_cast<int>(c.failures)}))
            << std::hex << c.word;
    }
    EXPECT_EQ(kestrix_at_selftest_result(at, nullptr, nullptr, nullptr), 0) << kestrix_last_error();
}

TEST_F(CardAt, RegistersOverTheSerialPort) {
    std::uint32_t readback = 0;
    ASSERT_EQ(kestrix_at_reg_write(at, 0x0100, 0xDEADBEEF, &readback), 0) << kestrix_last_error();
    EXPECT_EQ(board.regs[0x0100], 0xDEADBEEFu);
    EXPECT_EQ(readback, 0xDEADBEEFu);
    // The readback may be left out. 0xFFFC is the last 32-bit word of a 16-bit address space.
    ASSERT_EQ(kestrix_at_reg_write(at, 0xFFFC, 5, nullptr), 0) << kestrix_last_error();
    EXPECT_EQ(board.regs[0xFFFC], 5u);

    // The leading zeros of the value have to survive the trip through hexadecimal text.
    board.regs[0x0200] = 0x00C0FFEE;
    std::uint32_t value = 0;
    ASSERT_EQ(kestrix_at_reg_read(at, 0x0200, &value), 0) << kestrix_last_error();
    EXPECT_EQ(value, 0x00C0FFEEu);
}

TEST_F(CardAt, ConvSourcesSetAddListRemove) {
    const int channels[] = {0, 5, 11};
    ASSERT_EQ(kestrix_at_set_conv_sources(at, channels, 3), 0) << kestrix_last_error();
    ASSERT_EQ(board.conv.size(), 3u);
    EXPECT_EQ((std::array{board.conv[0].input, board.conv[1].input, board.conv[2].input}),
              (std::array<std::uint8_t, 3>{0, 5, 11}));

    // The two structs order their fields differently: here the edge flags come last, while the
    // board's struct below has them before -100 and 20.
    const kestrix_conv_source added{2, 1, -100, 20, 1, 1};
    ASSERT_EQ(kestrix_at_add_conv_source(at, &added), 0) << kestrix_last_error();
    ASSERT_EQ(board.conv.size(), 4u);
    EXPECT_EQ(board.conv[3], (sim::MgmtConvSource{2, 1, true, true, -100, 20}));

    board.conv[1].group = -1;  // the card may report a source without a group
    // Three entries, of which the call is told about two. The third stays at 0xAB and shows any
    // write past the given length.
    kestrix_conv_source listed[3];
    std::memset(listed, 0xAB, sizeof listed);
    std::size_t count = 0;
    ASSERT_EQ(kestrix_at_conv_sources(at, listed, 2, &count), 0) << kestrix_last_error();
    // The count is the number of sources on the card, 4, not the number written, 2. A caller
    // compares it with its array length to see whether the list was cut.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ((std::array{listed[0].channel, listed[0].group, listed[1].channel, listed[1].group}),
              (std::array<std::int32_t, 4>{0, 0, 5, -1}));
    // The caller gave input numbers only, so a hysteresis of 200 and the rising edge are the
    // defaults such a source gets.
    EXPECT_EQ((std::array<std::uint32_t, 2>{listed[1].hysteresis, listed[1].rising}),
              (std::array<std::uint32_t, 2>{200, 1}));
    const std::uint8_t* beyond = reinterpret_cast<const std::uint8_t*>(&listed[2]);
    EXPECT_TRUE(std::all_of(beyond, beyond + sizeof listed[2], [](std::uint8_t b) { return b == 0xAB; }));
    count = 0;
    // With a null list only the count is delivered, even if the length is not 0, so a caller can
    // ask for the size first.
    ASSERT_EQ(kestrix_at_conv_sources(at, nullptr, 8, &count), 0) << kestrix_last_error();
    EXPECT_EQ(count, 4u);

    // Removal goes by input number, not by position in the list: input 5 was the second entry.
    ASSERT_EQ(kestrix_at_remove_conv_source(at, 5), 0) << kestrix_last_error();
    EXPECT_EQ(board.conv.size(), 3u);
    EXPECT_TRUE(std::none_of(board.conv.begin(), board.conv.end(), [](const auto& s) { return s.input == 5; }));

    // A null list with a count of 0 is allowed and clears all sources. With any other count the
    // null pointer is refused, as the argument test below checks.
    ASSERT_EQ(kestrix_at_set_conv_sources(at, nullptr, 0), 0) << kestrix_last_error();
    EXPECT_TRUE(board.conv.empty());
}

TEST_F(CardAt, CommandPassesTheAnswerThrough) {
    char buf[256] = "stale";
    // The answer arrives without its final OK, its lines joined by newlines and none after the
    // last one.
    ASSERT_EQ(kestrix_at_command(at, "ATI", 0, buf, sizeof buf), 0) << kestrix_last_error();
    EXPECT_STREQ(buf,
                 "Q7B240R data acquisition card, 12 channels in 3 slots\nPL firmware 1.4.2, build 2026-03-02 10:15:00\n"
                 "management program 1.3.0, built 2026-03-02 10:20:11");
    // A length of 8 leaves 7 characters and the NUL, which is just "Q7B240R". As with the host
    // address, a cut answer is still a success.
    ASSERT_EQ(kestrix_at_command(at, "ATI", 0, buf, 8), 0) << kestrix_last_error();
    EXPECT_STREQ(buf, "Q7B240R");
    ASSERT_EQ(kestrix_at_command(at, "ATI", 0, buf, 1), 0) << kestrix_last_error();
    EXPECT_STREQ(buf, "");

    // Put back so that an answer without lines must actually empty the buffer.
    std::strcpy(buf, "stale");
    // The argument is a bit mask, SFP0 in bit 0 and SFP1 in bit 1, so 3 switches on both lasers
    // and sets 0x30 in the register.
    ASSERT_EQ(kestrix_at_command(at, "AT+SFP=3", 30000, buf, sizeof buf), 0) << kestrix_last_error();
    EXPECT_EQ(board.regs[REG_LASER], 0x30u);
    EXPECT_STREQ(buf, "");  // an answer without lines

    // A refusal still fills the buffer with the lines that came before ERROR, and the same lines
    // are quoted in the last error.
    EXPECT_EQ(kestrix_at_command(at, "AT+FOO", 0, buf, sizeof buf), KESTRIX_ERR_AT);
    EXPECT_STREQ(buf, "+ERROR: unknown command");
    EXPECT_STREQ(kestrix_last_error(), "AT+FOO -> ERROR (+ERROR: unknown command)");
    EXPECT_EQ(kestrix_at_ping(at), 0);
}

// ---- A scripted card: answers the simulated card never gives, and a log of what arrived.

std::map<std::string, std::vector<std::string>> script() {
    // Keyed by the whole command, with the raw bytes of the answer as the value. AT must stay in
    // the table, since SetUp and check ping with it, and AT+SILENT must stay out, since the
    // time-out cases count on getting no answer to it.
    return {
        {"AT", {"OK\r\n"}},
        {"AT+X", {"first\r\nsecond\r\nERROR\r\n"}},
        {"AT+SFP=1", {"+ERROR: lasers locked\r\nERROR\r\n"}},
        {"ATI",
         {"Q7B240R data acquisition card, 12 channels in 3 slots\r\n"
          "PL firmware 10.20.300-rc1+local, build 2026-03-02 10:15:00 on builder-7\r\n"
          "management program 1.3.0-with-a-long-suffix, built 2026-03-02 10:20:11 UTC on build host\r\nOK\r\n"}},
        {"AT+STATUS?", {"+STATUS: IO_OK=1\r\nOK\r\n"}},
        {"AT+UPTIME?", {"+UPTIME: 1.5\r\nOK\r\n"}},
        {"AT+HOSTIP?", {"+HOSTIP: 127.0.0\r\nOK\r\n"}},
        {"AT+RANGE?", {"+RANGE: S0A,?\r\nOK\r\n"}},
        {"AT+READ=S0A,0", {"+READ: S0A mean 1 rms 2 min 3\r\nOK\r\n"}},
        {"AT+READ=S0B,0", {"OK\r\n"}},
        {"AT+READ=S0C,0", {"+READ: S0D mean 1 rms 2 min 3 max 4\r\nOK\r\n"}},
        {"AT+READ=ALL,1", {"+READ: S0C mean 1.5 rms 2 min -3 max 4\r\n+READ: S2D no data\r\nOK\r\n"}},
        {"AT+SELFTEST?", {"+SELFTEST: PASS 0 failed\r\nOK\r\n"}},
        {"AT+REG=0x0010", {"+REG: 0x0010=0x00000001\r\nOK\r\n"}},
        {"AT+REG=0x0024", {"+REG: 0x0028=0x00000010\r\nOK\r\n"}},
        {"AT+CONV?", {"+CONV: none\r\nOK\r\n"}},
    };
}

// Drives failing calls against the scripted card. SetUp fills every output with 0xAB and notes how
// many commands have arrived; check then runs the cases in turn and compares result, error text
// and newly received commands, and looks at the outputs at the end.
class ScriptedAt : public ::testing::Test {
protected:
    // One failing call: its result code and text, the commands the card received
    // (nothing for an argument refused before sending), and a handle still usable.
    struct Case {
        const char* call;
        std::function<int()> run;
        int code;
        std::string text;
        std::vector<std::string> sent;
    };

    void SetUp() override {
        ASSERT_FALSE(card.port_name().empty());
        ASSERT_EQ(kestrix_at_open(card.port_name().c_str(), &at), 0) << kestrix_last_error();
        ASSERT_EQ(kestrix_at_ping(at), 0) << kestrix_last_error();
        // Taken after the first ping, so that whatever opening the port sent is not counted for
        // the first case.
        seen = card.commands().size();
        std::memset(&out, 0xAB, sizeof out);
    }
    void TearDown() override { kestrix_at_close(at); }

    // Runs the cases in order on one handle. The outputs are inspected once, after the last case,
    // so a failure there does not say which call wrote to them.
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.call);
            EXPECT_EQ(c.run(), c.code);
            // Read before the ping, which is a library call itself.
            EXPECT_EQ(std::string(kestrix_last_error()), c.text);
            // Shows that the handle still works, and serves as an end mark: once the AT has been
            // answered, all that the case sent before it has reached the card's log.
            ASSERT_EQ(kestrix_at_ping(at), 0) << kestrix_last_error();
            const auto all = card.commands();
            std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
            seen = all.size();
            auto expected = c.sent;
            // The ping above is part of the log too. A case refused before sending therefore
            // expects {"AT"} alone, while a failing AT+SFP=1 expects {"AT+SFP=1", "AT"}.
            expected.emplace_back("AT");
            EXPECT_EQ(sent, expected);
        }
        // No failing call wrote to the caller's outputs.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&out);
        // Byte by byte, so even a field written with a plausible value is found. This works
        // because Outputs is plain data with no pointers or owners in it.
        EXPECT_TRUE(std::all_of(bytes, bytes + sizeof out, [](std::uint8_t b) { return b == 0xAB; }));
    }

    // Every output a failing call is handed.
    struct Outputs {
        kestrix_at_version version;
        kestrix_at_status status;
        std::uint64_t milliseconds;
        char buf[32];
        std::int32_t ranges[kChannels];
        kestrix_stats stats[kChannels];
        std::uint8_t valid[kChannels];
        int ran, passed;
        std::uint32_t u32;
        std::size_t count;
        kestrix_conv_source sources[4];
    } out;

    PtyCard card{script()};
    kestrix_at* at = nullptr;
    // How many entries of the card's log earlier cases have accounted for; anything from this
    // index on belongs to the current case.
    std::size_t seen = 0;
};

const std::string kNull = "invalid argument: at: null pointer";
// A negative index gets a text without the number, whereas one that is too large is quoted, as
// with 12 below. The window and range messages follow the same pattern.
const std::string kChannelNegative = "invalid argument: channel index 0..=11";
const std::string kChannel12 = "invalid argument: channel index 12 (0..=11)";
const std::string kTarget = "invalid argument: target: 0..=11, KESTRIX_SLOT(0..=2) or KESTRIX_ALL";

// Many cases pass several bad arguments at once, and the error text then shows which is checked
// first. The order differs between functions: some check at first, others the output pointer or
// the values. Changing the order of checks in the library changes the texts expected here.
TEST_F(ScriptedAt, ArgumentsAreCheckedInOrderBeforeAnythingIsSent) {
    kestrix_at* opened = nullptr;
    const kestrix_conv_source valid_source{3, 0, 100, 10, 1, 0};
    const kestrix_conv_source negative{-1, 0, 0, 0, 1, 0};
    const kestrix_conv_source twelve{12, 0, 0, 0, 1, 0};
    // Wrong in two ways, with no edge and no group, so the error shows that the edges are checked
    // first.
    const kestrix_conv_source no_edge{3, -1, 0, 0, 0, 0};
    const kestrix_conv_source no_group{3, -1, 0, 0, 1, 0};
    // 256 cut to 8 bits would be 0, a valid group, so this catches a conversion made before the
    // range check.
    const kestrix_conv_source wide_group{3, 256, 0, 0, 0, 1};
    // The bad entry comes second, so looking at the first element alone would not find it.
    const int with_negative[] = {3, -1};
    const int with_twelve[] = {3, 12};
    const int five[] = {0, 1, 2, 3, 4};
    // One character more than the 158 a command line may have.
    const std::string line159(159, 'A');
    char buf[8];
    auto* o = &out;

    // Three cases have a command in the last column: the null milliseconds, value and count
    // pointers are looked at only after the card has answered. Those commands need readable
    // answers in the script, or a parse error would come first.
    check({
        {"open: at before port", [&] { return kestrix_at_open(nullptr, nullptr); }, -6, kNull, {}},
        {"open: port NULL", [&] { return kestrix_at_open(nullptr, &opened); }, -6,
         "invalid argument: port: null pointer", {}},
        {"open: port not UTF-8", [&] { return kestrix_at_open("/dev/\xFF", &opened); }, -6,
         "invalid argument: port: not UTF-8", {}},
        {"ping", [&] { return kestrix_at_ping(nullptr); }, -6, kNull, {}},
        {"command: at before command", [&] { return kestrix_at_command(nullptr, nullptr, 0, buf, sizeof buf); }, -6,
         kNull, {}},
        {"command: NULL", [&] { return kestrix_at_command(at, nullptr, 0, buf, sizeof buf); }, -6,
         "invalid argument: command: null pointer", {}},
        {"command: not UTF-8", [&] { return kestrix_at_command(at, "AT\xC3\x28", 0, buf, sizeof buf); }, -6,
         "invalid argument: command: not UTF-8", {}},
        {"command: LF", [&] { return kestrix_at_command(at, "AT\nAT", 0, buf, sizeof buf); }, -6,
         "invalid argument: AT command: one line of at most 158 characters", {}},
        {"command: 159 bytes", [&] { return kestrix_at_command(at, line159.c_str(), 0, buf, sizeof buf); }, -6,
         "invalid argument: AT command: one line of at most 158 characters", {}},
        {"version: out before at", [&] { return kestrix_at_get_version(nullptr, nullptr); }, -6,
         "invalid argument: out: null pointer", {}},
        {"version: at", [&] { return kestrix_at_get_version(nullptr, &o->version); }, -6, kNull, {}},
        {"status: out before at", [&] { return kestrix_at_get_status(nullptr, nullptr); }, -6,
         "invalid argument: out: null pointer", {}},
        {"status: at", [&] { return kestrix_at_get_status(nullptr, &o->status); }, -6, kNull, {}},
        {"uptime: at", [&] { return kestrix_at_uptime_ms(nullptr, nullptr); }, -6, kNull, {}},
        {"uptime: milliseconds after the command", [&] { return kestrix_at_uptime_ms(at, nullptr); }, -6,
         "invalid argument: milliseconds: null pointer", {"AT+UPTIME?"}},
        {"host ip: at", [&] { return kestrix_at_get_host_ip(nullptr, o->buf, sizeof o->buf); }, -6, kNull, {}},
        {"set host ip: ip NULL", [&] { return kestrix_at_set_host_ip(nullptr, nullptr); }, -6,
         "invalid argument: ip: null pointer", {}},
        {"set host ip: ip not UTF-8", [&] { return kestrix_at_set_host_ip(nullptr, "127.0.0.\xFF"); }, -6,
         "invalid argument: ip: not UTF-8", {}},
        {"set host ip: three octets before at", [&] { return kestrix_at_set_host_ip(nullptr, "127.0.0"); }, -6,
         "invalid argument: ip: not an IPv4 address", {}},
        {"set host ip: octet 256", [&] { return kestrix_at_set_host_ip(at, "127.0.0.256"); }, -6,
         "invalid argument: ip: not an IPv4 address", {}},
        {"set host ip: at", [&] { return kestrix_at_set_host_ip(nullptr, "127.0.0.1"); }, -6, kNull, {}},
        {"lasers", [&] { return kestrix_at_set_lasers(nullptr, 1, 1); }, -6, kNull, {}},
        {"adc power", [&] { return kestrix_at_set_adc_power(nullptr, 1); }, -6, kNull, {}},
        {"ranges: range_volts before at", [&] { return kestrix_at_get_ranges(nullptr, nullptr); }, -6,
         "invalid argument: range_volts: null pointer", {}},
        {"ranges: at", [&] { return kestrix_at_get_ranges(nullptr, o->ranges); }, -6, kNull, {}},
        {"set range: range 3 before at", [&] { return kestrix_at_set_range(nullptr, 259, 3); }, -6,
         "invalid argument: range 3 V (10, 5 or 2)", {}},
        {"set range: negative range", [&] { return kestrix_at_set_range(nullptr, 0, -2); }, -6,
         "invalid argument: range: 10, 5 or 2", {}},
        {"set range: at before target", [&] { return kestrix_at_set_range(nullptr, 259, 10); }, -6, kNull, {}},
        {"set range: target 259", [&] { return kestrix_at_set_range(at, 259, 10); }, -6, kTarget, {}},
        {"set range: target -1", [&] { return kestrix_at_set_range(at, -1, 5); }, -6, kTarget, {}},
        {"set range: target 12", [&] { return kestrix_at_set_range(at, 12, 5); }, -6, kTarget, {}},
        {"set range: target 255", [&] { return kestrix_at_set_range(at, KESTRIX_SLOT(0) - 1, 2); }, -6, kTarget, {}},
        {"set range: target 513", [&] { return kestrix_at_set_range(at, KESTRIX_ALL + 1, 2); }, -6, kTarget, {}},
        {"read: out before at", [&] { return kestrix_at_read(nullptr, -1, -1, nullptr); }, -6,
         "invalid argument: out: null pointer", {}},
        {"read: at before channel", [&] { return kestrix_at_read(nullptr, -1, -1, o->stats); }, -6, kNull, {}},
        {"read: channel -1 before window", [&] { return kestrix_at_read(at, -1, -1, o->stats); }, -6,
         kChannelNegative, {}},
        {"read: channel 12", [&] { return kestrix_at_read(at, 12, -1, o->stats); }, -6, kChannel12, {}},
        {"read: window -1", [&] { return kestrix_at_read(at, 11, -1, o->stats); }, -6,
         "invalid argument: window 0..=2", {}},
        {"read: window 3", [&] { return kestrix_at_read(at, 11, 3, o->stats); }, -6,
         "invalid argument: window 3 (0..=2)", {}},
        {"read all: out before at", [&] { return kestrix_at_read_all(nullptr, -1, nullptr, o->valid); }, -6,
         "invalid argument: out: null pointer", {}},
        {"read all: at before window", [&] { return kestrix_at_read_all(nullptr, -1, o->stats, nullptr); }, -6,
         kNull, {}},
        {"read all: window -1", [&] { return kestrix_at_read_all(at, -1, o->stats, o->valid); }, -6,
         "invalid argument: window 0..=2", {}},
        {"read all: window 3", [&] { return kestrix_at_read_all(at, 3, o->stats, o->valid); }, -6,
         "invalid argument: window 3 (0..=2)", {}},
        {"self-test", [&] { return kestrix_at_run_selftest(nullptr, &o->passed, &o->u32, o->buf, sizeof o->buf); },
         -6, kNull, {}},
        {"self-test result", [&] { return kestrix_at_selftest_result(nullptr, &o->ran, &o->passed, &o->u32); }, -6,
         kNull, {}},
        {"reg read: at", [&] { return kestrix_at_reg_read(nullptr, 0x10, nullptr); }, -6, kNull, {}},
        {"reg read: value after the command", [&] { return kestrix_at_reg_read(at, 0x10, nullptr); }, -6,
         "invalid argument: value: null pointer", {"AT+REG=0x0010"}},
        {"reg write", [&] { return kestrix_at_reg_write(nullptr, 0x10, 1, &o->u32); }, -6, kNull, {}},
        {"conv sources: at", [&] { return kestrix_at_conv_sources(nullptr, o->sources, 4, nullptr); }, -6, kNull,
         {}},
        {"conv sources: count after the command", [&] { return kestrix_at_conv_sources(at, o->sources, 4, nullptr); },
         -6, "invalid argument: count: null pointer", {"AT+CONV?"}},
        {"set conv: channels NULL with a count", [&] { return kestrix_at_set_conv_sources(nullptr, nullptr, 1); }, -6,
         "invalid argument: channels: null pointer", {}},
        {"set conv: channel -1 before at", [&] { return kestrix_at_set_conv_sources(nullptr, with_negative, 2); }, -6,
         kChannelNegative, {}},
        {"set conv: channel 12 before at", [&] { return kestrix_at_set_conv_sources(nullptr, with_twelve, 2); }, -6,
         kChannel12, {}},
        {"set conv: at", [&] { return kestrix_at_set_conv_sources(nullptr, nullptr, 0); }, -6, kNull, {}},
        {"set conv: five inputs", [&] { return kestrix_at_set_conv_sources(at, five, 5); }, -6,
         "invalid argument: at most 4 CONV sources (4 edge detectors)", {}},
        {"add conv: source before at", [&] { return kestrix_at_add_conv_source(nullptr, nullptr); }, -6,
         "invalid argument: source: null pointer", {}},
        {"add conv: channel -1 before at", [&] { return kestrix_at_add_conv_source(nullptr, &negative); }, -6,
         kChannelNegative, {}},
        {"add conv: channel 12 before at", [&] { return kestrix_at_add_conv_source(nullptr, &twelve); }, -6,
         kChannel12, {}},
        {"add conv: at", [&] { return kestrix_at_add_conv_source(nullptr, &valid_source); }, -6, kNull, {}},
        {"add conv: no edge before no group", [&] { return kestrix_at_add_conv_source(at, &no_edge); }, -6,
         "invalid argument: CONV source: no edge selected", {}},
        {"add conv: group -1", [&] { return kestrix_at_add_conv_source(at, &no_group); }, -6,
         "invalid argument: CONV source: group 0 or 1", {}},
        {"add conv: group 256", [&] { return kestrix_at_add_conv_source(at, &wide_group); }, -6,
         "invalid argument: CONV source: group 0 or 1", {}},
        {"remove conv: at before channel", [&] { return kestrix_at_remove_conv_source(nullptr, -1); }, -6, kNull, {}},
        {"remove conv: channel -1", [&] { return kestrix_at_remove_conv_source(at, -1); }, -6, kChannelNegative, {}},
        {"remove conv: channel 12", [&] { return kestrix_at_remove_conv_source(at, 12); }, -6, kChannel12, {}},
    });
    // None of the failed opens stored a handle.
    EXPECT_EQ(opened, nullptr);
    kestrix_at_close(nullptr);  // like every release function
}

TEST_F(ScriptedAt, RefusedAndUnreadableAnswersLeaveTheOutputsAlone) {
    auto* o = &out;
    // Here each call does send its command, and the failure lies in the answer. An ERROR line
    // gives KESTRIX_ERR_AT with the card's text; an OK after lines that do not fit gives
    // KESTRIX_ERR_PARSE with the offending line. The last case is well formed but names register
    // 0x0028 where 0x0024 was asked for, so the echoed address is compared too.
    check({
        {"refused", [&] { return kestrix_at_set_lasers(at, 1, 0); }, KESTRIX_ERR_AT,
         "AT+SFP=1 -> ERROR (+ERROR: lasers locked)", {"AT+SFP=1"}},
        {"status", [&] { return kestrix_at_get_status(at, &o->status); }, KESTRIX_ERR_PARSE,
         R"(cannot parse the answer: AT+STATUS?: CORE_PG= in ["+STATUS: IO_OK=1"])", {"AT+STATUS?"}},
        {"host ip", [&] { return kestrix_at_get_host_ip(at, o->buf, sizeof o->buf); }, KESTRIX_ERR_PARSE,
         "cannot parse the answer: +HOSTIP: 127.0.0", {"AT+HOSTIP?"}},
        {"ranges", [&] { return kestrix_at_get_ranges(at, o->ranges); }, KESTRIX_ERR_PARSE,
         "cannot parse the answer: +RANGE: S0A,? (range select pins in an undefined state)", {"AT+RANGE?"}},
        {"read", [&] { return kestrix_at_read(at, 0, 0, o->stats); }, KESTRIX_ERR_PARSE,
         "cannot parse the answer: +READ: S0A mean 1 rms 2 min 3", {"AT+READ=S0A,0"}},
        {"self-test result", [&] { return kestrix_at_selftest_result(at, &o->ran, &o->passed, &o->u32); },
         KESTRIX_ERR_PARSE, "cannot parse the answer: +SELFTEST: PASS 0 failed", {"AT+SELFTEST?"}},
        {"register of another address", [&] { return kestrix_at_reg_read(at, 0x24, &o->u32); }, KESTRIX_ERR_PARSE,
         "cannot parse the answer: +REG: 0x0028=0x00000010", {"AT+REG=0x0024"}},
    });
}

TEST_F(ScriptedAt, CommandBufferOnEveryOutcome) {
    struct Case {
        const char* command;
        std::uint32_t timeout_ms;
        int code;
        std::string text;  // the last error after a failure
        std::string buf;
    };
    // The buffer tells the outcomes apart. A refusal leaves the lines received, a time-out or a
    // bad line leaves it empty, and a null command leaves it as it was, because that pointer is
    // checked before the buffer is cleared.
    const Case cases[] = {
        {"AT+X", 0, KESTRIX_ERR_AT, "AT+X -> ERROR (first | second)", "first\nsecond"},
        {"AT+SILENT", 300, KESTRIX_ERR_TIMEOUT, "timeout: AT+SILENT: no OK / ERROR within 300ms", ""},
        {"AT\r", 0, KESTRIX_ERR_INVALID_ARGUMENT, "invalid argument: AT command: one line of at most 158 characters",
         ""},
        {nullptr, 0, KESTRIX_ERR_INVALID_ARGUMENT, "invalid argument: command: null pointer", "stale"},
        {"AT+UPTIME?", 30000, 0, "", "+UPTIME: 1.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command ? c.command : "NULL");
        char buf[64] = "stale";
        EXPECT_EQ(kestrix_at_command(at, c.command, c.timeout_ms, buf, sizeof buf), c.code);
        // Compared after failures only; the successful case has no error text to expect.
        if (c.code != 0) {
            EXPECT_STREQ(kestrix_last_error(), c.text.c_str());
        }
        EXPECT_EQ(std::string(buf), c.buf);
        // Run after each case, the silent one included: a command that timed out must not leave
        // the port unusable for the next.
        EXPECT_EQ(kestrix_at_ping(at), 0) << kestrix_last_error();
    }
    // timeout_ms 0 stands for the port's own time-out.
    at->port.timeout = 250ms;
    EXPECT_EQ(kestrix_at_command(at, "AT+SILENT", 0, nullptr, 0), KESTRIX_ERR_TIMEOUT);
    EXPECT_STREQ(kestrix_last_error(), "timeout: AT+SILENT: no OK / ERROR within 250ms");
    EXPECT_EQ(kestrix_at_ping(at), 0) << kestrix_last_error();
}

TEST_F(ScriptedAt, LongVersionFieldsAreCut) {
    kestrix_at_version v;
    // With no zero bytes in the struct beforehand, the strings end correctly only if the call
    // writes the NUL of each cut field.
    std::memset(&v, 0xAB, sizeof v);
    ASSERT_EQ(kestrix_at_get_version(at, &v), 0) << kestrix_last_error();
    // The fields keep 15, 23, 15 and 31 characters and a NUL. Cutting is purely by length: the
    // build text ends in a blank and others stop within a word, and the call still succeeds.
    EXPECT_STREQ(v.pl_firmware, "10.20.300-rc1+l");
    EXPECT_STREQ(v.pl_build, "2026-03-02 10:15:00 on ");
    EXPECT_STREQ(v.mgmt_version, "1.3.0-with-a-lo");
    EXPECT_STREQ(v.mgmt_built, "2026-03-02 10:20:11 UTC on buil");
}

TEST_F(ScriptedAt, ReadingsTheAnswerDoesNotMention) {
    // An answer about none of the inputs asked for is unreadable, and nothing is written.
    const kestrix_stats sentinel{-1, -2, -3, -4};
    kestrix_stats one = sentinel;
    // A missing line is an error, unlike a line that says "no data", for which kestrix_at_read
    // returns 0. In both cases out is left alone.
    EXPECT_EQ(kestrix_at_read(at, 1, 0, &one), KESTRIX_ERR_PARSE);
    EXPECT_STREQ(kestrix_last_error(), "cannot parse the answer: AT+READ=S0B,0: no \"+READ:\" line for S0B in []");
    // The answer is a valid reading, but of S0D instead of S0C, so readings are matched by name
    // and not by position.
    EXPECT_EQ(kestrix_at_read(at, 2, 0, &one), KESTRIX_ERR_PARSE);
    EXPECT_STREQ(kestrix_last_error(),
                 "cannot parse the answer: AT+READ=S0C,0: no \"+READ:\" line for S0C in "
                 "[\"+READ: S0D mean 1 rms 2 min 3 max 4\"]");
    EXPECT_EQ(std::memcmp(&one, &sentinel, sizeof one), 0);

    // S0C with data, S2D without; every input the answer leaves out reads as having no data.
    kestrix_stats all[kChannels];
    std::uint8_t valid[kChannels];
    std::fill(std::begin(all), std::end(all), sentinel);
    std::memset(valid, 7, sizeof valid);
    // Succeeds although the answer names only two of the twelve inputs, whereas reading a single
    // input that is not mentioned fails.
    ASSERT_EQ(kestrix_at_read_all(at, 1, all, valid), 0) << kestrix_last_error();
    for (int ch = 0; ch < kChannels; ++ch) {
        SCOPED_TRACE(ch);
        // S0C is slot 0, third input, so index 2; S2D is 2 * 4 + 3 = 11. Index 11 and the inputs
        // not mentioned must look the same: all zeros, with the valid flag at 0.
        const kestrix_stats expected = ch == 2 ? kestrix_stats{1.5, 2, -3, 4} : kestrix_stats{};
        EXPECT_EQ(std::memcmp(&all[ch], &expected, sizeof expected), 0);
        EXPECT_EQ(valid[ch], ch == 2 ? 1 : 0);
    }
}

// The card is silent past a command's time-out, then answers it: the next commands get
// their own answers, not the late one.
TEST(AtOutOfStep, AnAnswerAfterItsTimeOutIsNotTakenForTheNextCommands) {
    FakeBoard board;
    sim::SerialOptions options;
    // Only commands with this prefix are answered late, so the commands that follow get their
    // answers without this delay.
    options.faults.late_prefix = "AT+UPTIME?";
    options.faults.late_by = 1500ms;
    auto pty = sim::SerialPty::start(board, options);
    ASSERT_TRUE(pty.has_value()) << pty.error().display();
    kestrix_at* at = nullptr;
    ASSERT_EQ(kestrix_at_open((*pty)->path().c_str(), &at), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_at_ping(at), 0) << kestrix_last_error();
    char buf[1024];
    // The 500 ms must stay below the 1500 ms delay. The late answer then falls due about a second
    // after this call has given up, when later commands are already being sent.
    EXPECT_EQ(kestrix_at_command(at, "AT+UPTIME?", 500, buf, sizeof buf), KESTRIX_ERR_TIMEOUT);
    EXPECT_STREQ(kestrix_last_error(), "timeout: AT+UPTIME?: no OK / ERROR within 500ms");
    ASSERT_EQ(kestrix_at_command(at, "ATI", 0, buf, sizeof buf), 0) << kestrix_last_error();
    EXPECT_NE(std::string(buf).find("channels in"), std::string::npos) << buf;
    // The late +UPTIME line must neither replace the ATI answer nor appear within it.
    EXPECT_EQ(std::string(buf).find("+UPTIME"), std::string::npos) << buf;
    ASSERT_EQ(kestrix_at_command(at, "AT+HOSTIP?", 0, buf, sizeof buf), 0) << kestrix_last_error();
    EXPECT_TRUE(std::string(buf).starts_with("+HOSTIP: ")) << buf;
    // A plain AT has an answer without lines, so anything still left over from an earlier command
    // would show up in the buffer.
    ASSERT_EQ(kestrix_at_command(at, "AT", 0, buf, sizeof buf), 0) << kestrix_last_error();
    EXPECT_STREQ(buf, "");
    kestrix_at_close(at);
}

TEST(AtOpen, MissingPortIsAnIoError) {
    kestrix_at* at = nullptr;
    EXPECT_EQ(kestrix_at_open("/dev/kestrix-no-such-port", &at), KESTRIX_ERR_IO);
    // The text after the colon is the system's own message for a missing file.
    EXPECT_STREQ(kestrix_last_error(), "I/O error: No such file or directory");
    // A failed open leaves the caller's handle null, so there is nothing to close.
    EXPECT_EQ(at, nullptr);
}

}  // namespace
}  // namespace kestrix::test
