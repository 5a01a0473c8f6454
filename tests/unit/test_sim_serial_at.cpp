// The simulated card's serial side and the host's AT client speak the same grammar:
// the card's answers, read by AtPort through the pseudo-terminal, parse into records.
#include <gtest/gtest.h>

#include <chrono>

#include "kestrix/at.hpp"
#include "kestrix/at_commands.hpp"
#include "serial_pty.hpp"
#include "test_sim_serial_fake.hpp"

namespace kestrix::sim {
namespace {

using namespace std::chrono_literals;

// Runs the host's AT client against the simulated card end to end. A test sets up `board`, calls
// `open` to start the card's pseudo-terminal on it, then issues `at::` calls whose text answers
// come back as parsed records. Expected values therefore trace back to registers and fields of
// `FakeBoard`. `open` keeps the card in `pty` so that it lives as long as the fixture, and since
// `pty` is declared after `board` it is destroyed first.
struct SimAt : ::testing::Test {
    test::FakeBoard board;
    std::unique_ptr<SerialPty> pty;

    AtPort open(SerialOptions options = {}) {
        auto started = SerialPty::start(board, std::move(options));
        EXPECT_TRUE(started.has_value());
        pty = std::move(*started);
        auto port = AtPort::open(pty->path());
        EXPECT_TRUE(port.has_value()) << (port ? "" : port.error().display());
        return std::move(*port);
    }
};

TEST_F(SimAt, VersionStatusAndUptimeParse) {
    // The low bits 0x7 leave bit 3, VIN_FAULT_N, at 0. The 6 (binary 110) at bit 16 marks slots 1
    // and 2 as aligned but not slot 0, and the 4 at bit 22 is the FIFO error field.
    board.regs[REG_BOARD_STATUS] = 0x7 | (6u << 16) | (4u << 22);
    // The register counts in units of 100 Hz, so 1000400 is reported as 100.0400 MHz.
    board.regs[REG_SAMPLE_CLOCK] = 1000400;
    board.regs[REG_ACQ_CONTROL] = kAcqRunning;
    board.regs[REG_SELFTEST] = 0x80000002;
    // A boot self-test would store its own result in REG_SELFTEST and overwrite the value set
    // above.
    AtPort port = open({.faults = {}, .boot_selftest = false});
    ASSERT_TRUE(at::ping(port).has_value());

    const auto v = at::get_version(port);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(v->channels, 12u);
    EXPECT_EQ(v->slots, 3u);
    EXPECT_EQ(v->pl_firmware, "1.4.2");
    EXPECT_EQ(v->pl_build, "2026-03-02 10:15:00");
    // The management program reports its own version and build, while the PL values before them
    // come from board registers.
    EXPECT_EQ(v->mgmt_version, "1.3.0");
    EXPECT_EQ(v->mgmt_built, "2026-03-02 10:20:11");

    ASSERT_TRUE(at::set_lasers(port, false, true).has_value());
    const auto s = at::get_status(port);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_TRUE(s->io_ok && s->core_pg && s->positive_pg && s->service_irq_n);
    EXPECT_FALSE(s->vin_fault_n);
    // The text carries seconds with three decimals, so 12.345 s must come back as exactly 12345
    // ms.
    EXPECT_EQ(s->uptime, 12345ms);
    EXPECT_EQ(s->selftest_code, 0x80000002u);
    EXPECT_DOUBLE_EQ(s->die_temperature, 41.5);
    EXPECT_DOUBLE_EQ(s->sys100_mhz, 100.04);
    EXPECT_TRUE(s->adc_power);
    EXPECT_TRUE(s->receivers_active);
    EXPECT_EQ(s->aligned, (std::array<bool, 3>{false, true, true}));
    // A slot that is not aligned reports tap 0, which is why slot 0 differs from the 12 it shows
    // when aligned.
    EXPECT_EQ(s->taps, (std::array<std::int32_t, 3>{0, 14, 13}));
    EXPECT_TRUE(s->running);
    EXPECT_EQ(s->fifo_errors, 4u);
    EXPECT_EQ(s->lasers, (std::array<bool, 2>{false, true}));
    EXPECT_EQ(s->host, 0x7F000001u);

    const auto up = at::uptime(port);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(*up, 12345ms);
}

TEST_F(SimAt, RangesReadingsAndAdcPower) {
    AtPort port = open();
    ASSERT_TRUE(at::set_range(port, Target::slot(1), Range::V2).has_value());
    ASSERT_TRUE(at::set_range(port, Target::input(11), Range::V5).has_value());
    const auto ranges = at::get_ranges(port);
    ASSERT_TRUE(ranges.has_value()) << ranges.error().display();
    // Each slot holds four inputs, so slot 1 covers 4 to 7. Input 11 was set alone, and the rest
    // keep the 10 V range the board starts with.
    for (std::uint8_t ch = 0; ch < kChannels; ++ch)
        EXPECT_EQ((*ranges)[ch], ch == 11 ? Range::V5 : ch >= 4 && ch < 8 ? Range::V2 : Range::V10) << int(ch);

    const auto readings = at::read(port, Target::all(), Window::Ms100);
    ASSERT_TRUE(readings.has_value()) << readings.error().display();
    ASSERT_EQ(readings->size(), 12u);
    const Reading& r7 = (*readings)[7];
    EXPECT_EQ(r7.input, 7);
    ASSERT_TRUE(r7.stats.has_value());
    // The fake's formula with input 7 and window number 1 gives 100 * 7 - 50 + 1 = 651. The
    // fractions are multiples of 0.25, which decimal text and doubles both hold exactly, so
    // comparing with == works.
    EXPECT_EQ(*r7.stats, (Stats{651.0, 8.5, -13.25, 307.0}));

    ASSERT_TRUE(at::set_adc_power(port, false).has_value());
    const auto none = at::read(port, Target::input(3), Window::Ms1);
    ASSERT_TRUE(none.has_value());
    // With the converters off the read still succeeds: the input is listed, but without
    // statistics.
    EXPECT_EQ(*none, (std::vector<Reading>{{3, std::nullopt}}));
    const auto s = at::get_status(port);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->adc_power);
    // Switching the power off also clears the fake's three alignment bits.
    EXPECT_EQ(s->aligned, (std::array<bool, 3>{}));
}

TEST_F(SimAt, SelftestRunAndResult) {
    AtPort port = open({.faults = {}, .boot_selftest = false});
    auto before = at::selftest_result(port);
    ASSERT_TRUE(before.has_value()) << before.error().display();
    EXPECT_FALSE(before->ran);

    const auto report = at::run_selftest(port);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->passed);
    EXPECT_EQ(report->failures, 0u);
    EXPECT_FALSE(report->items.empty());

    // Only bit 16 is set, so ADC1 and ADC2 count as not aligned, which makes two failures.
    board.regs[REG_BOARD_STATUS] = 0xF | (1u << 16);
    const auto failed = at::run_selftest(port);
    // A failed self-test is still a completed command: the call has a value, and the verdict is
    // inside the report.
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->passed);
    EXPECT_EQ(failed->failures, 2u);
    const auto after = at::selftest_result(port);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->ran);
    EXPECT_FALSE(after->passed);
    EXPECT_EQ(after->failures, 2u);
    // Bit 31 says that a test has run, bit 30 would say that it passed, and the low bits hold the
    // failure count, here 2.
    EXPECT_EQ(after->code, 0x80000002u);
}

TEST_F(SimAt, NetworkSettingsHostAndFlash) {
    AtPort port = open();
    ASSERT_TRUE(at::set_ip(port, 0x7F000009).has_value());
    ASSERT_TRUE(at::set_host_ip(port, 0x7F000002).has_value());
    auto net = at::get_net(port);
    ASSERT_TRUE(net.has_value()) << net.error().display();
    // The fields are IP, gateway, mask and host. Only the first and last were set, so the middle
    // two keep the board's defaults.
    EXPECT_EQ(net->in_use, (NetSettings{0x7F000009, 0x7F0000FE, 0xFF000000, 0x7F000002}));
    // Changes apply to the settings in use at once, but nothing is stored until `net_save`.
    EXPECT_FALSE(net->stored.has_value());
    const auto host = at::get_host_ip(port);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(*host, 0x7F000002u);

    ASSERT_TRUE(at::net_save(port).has_value());
    net = at::get_net(port);
    ASSERT_TRUE(net.has_value() && net->stored.has_value());
    EXPECT_EQ(*net->stored, net->in_use);
    ASSERT_TRUE(at::net_default(port).has_value());
    net = at::get_net(port);
    ASSERT_TRUE(net.has_value());
    // `net_default` does two things: it restores the defaults in use and drops the stored copy.
    EXPECT_EQ(net->in_use, (NetSettings{0x7F000001, 0x7F0000FE, 0xFF000000, 0x7F000001}));
    EXPECT_FALSE(net->stored.has_value());
}

TEST_F(SimAt, ConvSourcesAndRegisters) {
    AtPort port = open();
    ConvSource s{2, 1, true, true, -300, 12};
    ASSERT_TRUE(at::add_conv_source(port, s).has_value());
    const std::uint8_t inputs[] = {2, 9};
    ASSERT_TRUE(at::set_conv_sources(port, inputs).has_value());
    auto sources = at::conv_sources(port);
    ASSERT_TRUE(sources.has_value()) << sources.error().display();
    // Setting by input list keeps the settings of a source that already exists, so input 2 is
    // still equal to `s`. Input 9 is new and gets the defaults.
    EXPECT_EQ(*sources, (std::vector<ConvSource>{s, {9, 0, true, false, 0, 200}}));
    ASSERT_TRUE(at::remove_conv_source(port, 2).has_value());
    // An empty list clears the sources, here the remaining input 9.
    ASSERT_TRUE(at::set_conv_sources(port, {}).has_value());
    sources = at::conv_sources(port);
    ASSERT_TRUE(sources.has_value());
    EXPECT_TRUE(sources->empty());

    AtRegisters regs(port);
    const auto id = regs.read(REG_ID);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, kIdValue);
    const auto written = regs.write(REG_POINTS, 100000);
    ASSERT_TRUE(written.has_value());
    // The write returns the value the card read back, not just an acknowledgement.
    EXPECT_EQ(*written, 100000u);
    const auto block = regs.read_many(REG_ID, 5);
    ASSERT_TRUE(block.has_value());
    // Register addresses advance by 4, so five registers from REG_ID end at 0x0010, the geometry
    // word.
    EXPECT_EQ(*block, (std::vector<std::uint32_t>{kIdValue, 0x01040002, 0x20260302, 0x101500, 0x30C}));
}

TEST_F(SimAt, LineFaultsDoNotDisturbTheParsedRecords) {
    AtPort port = open({.faults = {.refused = {}, .split_writes = true, .stray_after_ok = true, .invalid_utf8 = true}});
    // A stray line comes after the OK that ends an answer, so it is the next command that meets
    // it. Repeating the round puts every query behind such a leftover.
    for (int i = 0; i < 2; ++i) {
        const auto s = at::get_status(port);
        ASSERT_TRUE(s.has_value()) << s.error().display();
        EXPECT_DOUBLE_EQ(s->sys100_mhz, 100.0);
        const auto ranges = at::get_ranges(port);
        ASSERT_TRUE(ranges.has_value()) << ranges.error().display();
        const auto v = at::get_version(port);
        ASSERT_TRUE(v.has_value()) << v.error().display();
        EXPECT_EQ(v->pl_firmware, "1.4.2");
    }
}

TEST_F(SimAt, RefusedAndSilentCards) {
    AtPort port = open({.faults = {.refused = {"AT+NET?"}}});
    const auto net = at::get_net(port);
    ASSERT_FALSE(net.has_value());
    EXPECT_EQ(net.error().kind(), ErrorKind::At);
    EXPECT_EQ(net.error().command(), "AT+NET?");
    // The refusal ends only that command; the same port goes on answering others.
    EXPECT_TRUE(at::ping(port).has_value());

    // The first card is still running on `board`, so the silent one gets a board of its own,
    // declared first so that it outlives the card.
    test::FakeBoard quiet_board;
    auto quiet = SerialPty::start(quiet_board, {.faults = {.silent = true, .refused = {}}});
    ASSERT_TRUE(quiet.has_value());
    auto silent = AtPort::open((*quiet)->path());
    // Opening the port needs no answer from the card, so silence only shows once a command waits
    // for its reply.
    ASSERT_TRUE(silent.has_value());
    const auto r = silent->execute("AT", 300ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
}

}  // namespace
}  // namespace kestrix::sim
