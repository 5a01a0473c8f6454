// Engine programming: the write list of a configuration, flush ticks, status
// decoding, and configure / status / stop against an in-memory register file.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <chrono>
#include <vector>

#include "fake_registers.hpp"
#include "kestrix/engine.hpp"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using test::FakeRegisters;
using Log = std::vector<std::string>;

TEST(EngineWrites, DefaultConfigurationKeepsTheEngineKernelLength) {
    FakeRegisters regs;
    // With no kernel in the configuration, the low part of the old word (7) is kept and the upper
    // half becomes the calibration, here 0.
    regs.values[REG_KERNEL_CTRL] = 0xABCD0007;
    ASSERT_TRUE(configure(regs, AcqConfig{}));
    ASSERT_EQ(regs.write_requests.size(), 1u);
    const std::vector<RegEntry> expected = {
        {0x100, 0},     {0x104, 0x7},   {0x140, 0},      {0x150, 0},
        {0x160, 0},     {0x170, 0},     {0x118, 0},      {0x11C, 0},
        {0x188, 16},    {0x120, 0},     {0x224, 1000},   {0x228, 125000},
    };
    EXPECT_EQ(regs.write_requests[0], expected);
    EXPECT_EQ(regs.log[0], "R 0x124");
    EXPECT_EQ(regs.log[1], "R 0x104");
    // Two reads and one write: the whole list goes out as a single request.
    EXPECT_EQ(regs.log.size(), 3u);
}

TEST(EngineWrites, CalibrationReplacesTheUpperHalfOfTheOldKernelWord) {
    AcqConfig config;
    config.time_calibration = -2;
    const auto w = engine_writes(config, 0x1234FFF5);
    // -2 is 0xFFFE in 16 bits and replaces 0x1234. From the old low half, 0xFFF5, only the 5
    // remains; bits 4 to 15 are written as zero.
    EXPECT_EQ(w[1], (RegEntry{0x104, 0xFFFE0005}));
}

// Sets nearly every field at once, with values that fill or cross their bit fields, and compares
// the complete list in order.
TEST(EngineWrites, KernelDetectorsGeneratorAndGroups) {
    AcqConfig config;
    config.kernel = Kernel::cubic().value();
    config.decimation = 3;
    config.time_calibration = -2;
    config.detectors[1] = DetectorConfig{.input = 5, .rising = true, .falling = true, .threshold = -1,
                                         .hysteresis = 200, .param = 0xDEADBEEF};
    config.detectors[3] = DetectorConfig{.input = 11, .rising = false, .falling = true, .threshold = 8191,
                                         .hysteresis = 0, .param = 0};
    config.generator_period = 0x100004000ull;
    config.groups[0] = GroupConfig{.channels = 0xFFF, .sources = 0x12, .timestamps = true};
    config.groups[1] = GroupConfig{.channels = 0x003, .sources = 0x08, .timestamps = false};
    config.merge_delay = 20;
    config.points = 1000;
    config.packet_beats = 180;
    config.flush = 1us;
    ASSERT_TRUE(config.validate());

    std::vector<RegEntry> expected = {{0x100, 3}, {0x104, 0xFFFE0001}};
    // Each of the 64 rows writes its start address, 32 apart, and then its coefficients cut to 18
    // bits.
    for (std::uint32_t m = 0; m < 64; ++m) {
        expected.push_back({0x108, m * 32});
        for (const std::int32_t c : config.kernel->row(m))
            expected.push_back({0x10C, static_cast<std::uint32_t>(c) & 0x3FFFF});
    }
    // Detector blocks start at 0x140, 0x150, 0x160 and 0x170. A detector that is off gets a single
    // zero control word; one that is on gets its parameters first and the control word with the
    // enable bit last. The 64-bit generator period is split into a low and a high word, which the
    // default list does not contain. A group word has the channels in the upper half, the
    // timestamp flag in bit 8 and the sources below: 0xFFF, true and 0x12 give 0x0FFF0112.
    const std::vector<RegEntry> rest = {
        {0x140, 0},
        {0x154, 0x00C83FFF},  // threshold -1 in 14 bits, hysteresis 200 above
        {0x158, 0xDEADBEEF},
        {0x150, 0x507},  // input 5, falling, rising, enable
        {0x160, 0},
        {0x174, 0x1FFF},
        {0x178, 0},
        {0x170, 0xB05},
        {0x110, 0x4000},
        {0x114, 0x1},
        {0x118, 0x0FFF0112},
        {0x11C, 0x00030008},
        {0x188, 20},
        {0x120, 1000},
        {0x224, 180},
        {0x228, 125},
    };
    expected.insert(expected.end(), rest.begin(), rest.end());

    FakeRegisters regs;
    ASSERT_TRUE(configure(regs, config));
    EXPECT_EQ(regs.log.front(), "R 0x124");  // the kernel word is not read when a kernel is written
    ASSERT_EQ(regs.write_requests.size(), 1u);
    const auto& written = regs.write_requests[0];
    // Four coefficients and an address make five entries per row, so the list has 2 + 320 + 16 =
    // 338 entries.
    EXPECT_EQ(written.size(), 2 + 64 * 5 + rest.size());
    EXPECT_EQ(written, expected);
    // Row 32 of the cubic kernel starts with -4096: 18-bit two's complement.
    EXPECT_EQ(written[2 + 32 * 5 + 1], (RegEntry{0x10C, 0x3F000}));
}

TEST(EngineWrites, ThirtyTwoTapKernelListLength) {
    AcqConfig config;
    ASSERT_TRUE(config.set_bandwidth(20e6));
    // Here a row is one address and 32 coefficients. The other 12 entries are those of the default
    // list, giving 2124 in total.
    EXPECT_EQ(engine_writes(config, 0).size(), 64u * 33u + 12u);
}

struct FlushCase {
    std::chrono::nanoseconds flush;
    std::uint32_t ticks;
};

class FlushTicks : public ::testing::TestWithParam<FlushCase> {};

// The time is divided by 8 ns, rounded down, then held between 1 and 0xFFFFFFFF. So 15 ns gives 1
// and 16 ns gives 2, while zero and negative times give 1. At the top, 0xFFFFFFFF * 8 + 7 still
// divides to the maximum, and one nanosecond more would need a 33rd bit.
TEST_P(FlushTicks, EightNanosecondTicks) { EXPECT_EQ(flush_ticks(GetParam().flush), GetParam().ticks); }

INSTANTIATE_TEST_SUITE_P(Cases, FlushTicks,
                         ::testing::Values(FlushCase{1ms, 125000}, FlushCase{1us, 125}, FlushCase{0ns, 1},
                                           FlushCase{7ns, 1}, FlushCase{8ns, 1}, FlushCase{15ns, 1},
                                           FlushCase{16ns, 2}, FlushCase{-5ns, 1},
                                           FlushCase{std::chrono::nanoseconds(0xFFFFFFFFll * 8 + 7), 0xFFFFFFFF},
                                           FlushCase{std::chrono::nanoseconds(0xFFFFFFFFll * 8 + 8), 0xFFFFFFFF},
                                           FlushCase{std::chrono::hours(24 * 365), 0xFFFFFFFF}),
                         [](const auto& info) {
                             // GoogleTest wants unique test names made of letters, digits and
                             // underscores, which "-5ns" is not, so the text passes through ByText
                             // together with the index.
                             return test::ByText<>{}(::testing::TestParamInfo<std::string>(
                                 std::to_string(info.param.flush.count()) + "ns", info.index));
                         });

// Validation comes before the busy check, so a bad configuration gives the same error whatever the
// engine is doing.
TEST(EngineConfigure, InvalidConfigurationTouchesNoRegister) {
    FakeRegisters regs;
    AcqConfig config;
    config.decimation = 5;
    const auto r = configure(regs, config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "decimation r = 5 (0..=4)");
    EXPECT_TRUE(regs.log.empty());
}

TEST(EngineConfigure, RunningEngineIsBusyAndNothingIsWritten) {
    FakeRegisters regs;
    regs.values[REG_ACQ_CONTROL] = kAcqRunning;
    const auto r = configure(regs, AcqConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(r.error().message(), "an acquisition is running; wait until it is done or stop it first");
    // The run state is the first thing read, and a running engine ends the call before the kernel
    // word is fetched.
    EXPECT_EQ(regs.log, (Log{"R 0x124"}));
}

TEST(EngineConfigure, RegisterFailureIsReturnedUnchanged) {
    FakeRegisters regs;
    // This read comes after the busy check and before the write, so its failure leaves the
    // engine's old setup whole.
    regs.fail_read = REG_KERNEL_CTRL;
    const auto r = configure(regs, AcqConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_TRUE(regs.write_requests.empty());
}

TEST(EngineStatus, ReadsTheControlBlockAndTheDroppedCounter) {
    FakeRegisters regs;
    regs.values = {{0x124, kAcqDone | kAcqStartRejected}, {0x128, 100}, {0x12C, 60}, {0x130, 40},
                   {0x134, 3},  {0x138, 4},  {0x18C, 5}};
    const auto s = status(regs);
    ASSERT_TRUE(s);
    // The six words from 0x124 to 0x138 come from one read. The dropped counter lies apart at
    // 0x18C and needs a second one.
    EXPECT_EQ(regs.log, (Log{"R 0x124 x6", "R 0x18c"}));
    EXPECT_EQ(s->points, 100u);
    EXPECT_EQ(s->group_points[0], 60u);
    EXPECT_EQ(s->group_points[1], 40u);
    EXPECT_EQ(s->lost, 3u);
    EXPECT_EQ(s->late, 4u);
    EXPECT_EQ(s->dropped, 5u);
    EXPECT_FALSE(s->running);
    EXPECT_TRUE(s->done);
    EXPECT_TRUE(s->start_rejected);
}

TEST(EngineStatus, ControlBits) {
    // The block is in register order with the control word first. Decoding works on plain values,
    // so no register file is needed.
    const std::uint32_t block[6] = {kAcqRunning, 0, 0, 0, 0, 0};
    const AcqStatus s = decode_status(block, 0);
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.done);
    EXPECT_FALSE(s.start_rejected);
}

// Stop is a single write with no read before it, so it works the same whether or not a run is
// active.
TEST(EngineStop, WritesStopWithoutLooking) {
    FakeRegisters regs;
    ASSERT_TRUE(stop(regs));
    EXPECT_EQ(regs.log, (Log{"W 0x124=0x2"}));
}

}  // namespace
}  // namespace kestrix
