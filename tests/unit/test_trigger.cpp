// Triggered runs: the builders, the engine configuration they produce and the
// trigger state read back from the engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_registers.hpp"
#include "kestrix/trigger.hpp"

namespace kestrix {
namespace {

using test::FakeRegisters;

// Defaults lie well inside the accepted ranges, so a case fails only through the value it sets
// itself. The edge comes last here but second in ConvChannel, and the closing 0 is the channel's
// param.
ConvChannel chan(std::uint8_t input, std::int16_t threshold = 100, std::uint16_t hysteresis = 10,
                 Edge edge = Edge::Rising) {
    return ConvChannel{input, edge, threshold, hysteresis, 0};
}

// Adds the inputs in the order given. The check is EXPECT_TRUE because the ASSERT_ macros can only
// be used in a function that returns void.
TriggerConfig with_inputs(std::initializer_list<std::uint8_t> inputs) {
    TriggerConfig c;
    for (const auto i : inputs) EXPECT_TRUE(c.add_conv(chan(i)));
    return c;
}

// Keeps the order of convs(), so comparing the result checks the order of the channels as well as
// their inputs.
std::vector<std::uint8_t> inputs_of(const TriggerConfig& c) {
    std::vector<std::uint8_t> out;
    for (const auto& ch : c.convs()) out.push_back(ch.input);
    return out;
}

// One row of the builder table: op runs on a copy of start, and inputs_after is compared whether
// op succeeds or is refused. A refused row must therefore list the inputs of start again.
struct BuilderCase {
    const char* name;
    TriggerConfig start;
    std::function<Result<void>(TriggerConfig&)> op;
    std::string error;  // empty: success expected
    std::vector<std::uint8_t> inputs_after;
};

class TriggerBuilders : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(TriggerBuilders, ResultAndChannelList) {
    const BuilderCase& c = GetParam();
    TriggerConfig config = c.start;
    // A copy taken before op runs. It holds whole channels, so a refused call that altered only a
    // threshold or an edge would show here, while inputs_after would miss it.
    const auto before = config.convs();
    const auto r = c.op(config);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().display();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(config.convs(), before);
    }
    EXPECT_EQ(inputs_of(config), c.inputs_after);
}

// The messages name an input by its number divided by 4 and a letter for the remainder: 11 = 2 * 4
// + 3 gives S2D, and 4 gives S1A. The limits are inclusive, so -8192 and 8191 pass while -8193 and
// 8192 are refused. With four channels set, a new input is refused, but an input already in the
// list takes its old place and does not count as a fifth.
INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerBuilders,
    ::testing::Values(
        BuilderCase{"ExtremesAccepted", {}, [](auto& c) { return c.add_conv(chan(0, -8192, 8191)); }, "", {0}},
        BuilderCase{"ThresholdTooHigh",
                    with_inputs({2}),
                    [](auto& c) { return c.add_conv(chan(4, 8192, 200)); },
                    "CONV channel S1A: threshold 8192 (-8192..=8191) / hysteresis 200 (0..=8191)",
                    {2}},
        BuilderCase{"ThresholdTooLow",
                    {},
                    [](auto& c) { return c.add_conv(chan(11, -8193, 0)); },
                    "CONV channel S2D: threshold -8193 (-8192..=8191) / hysteresis 0 (0..=8191)",
                    {}},
        BuilderCase{"HysteresisTooHigh",
                    {},
                    [](auto& c) { return c.add_conv(chan(0, 0, 8192)); },
                    "CONV channel S0A: threshold 0 (-8192..=8191) / hysteresis 8192 (0..=8191)",
                    {}},
        BuilderCase{"FifthNewInputRefused",
                    with_inputs({0, 1, 2, 3}),
                    [](auto& c) { return c.add_conv(chan(7)); },
                    "at most 4 CONV channels",
                    {0, 1, 2, 3}},
        BuilderCase{"SameInputReplacedInPlaceWhenFull",
                    with_inputs({0, 1, 2, 3}),
                    [](auto& c) { return c.add_conv(chan(2, -50)); },
                    "",
                    {0, 1, 2, 3}},
        BuilderCase{"RemoveKeepsOrder",
                    with_inputs({5, 1, 9}),
                    [](auto& c) {
                        // Takes out the middle one of 5, 1, 9; the other two must keep their
                        // order.
                        c.remove_conv(1);
                        // Input 4 is not in the list, so this call must change nothing.
                        c.remove_conv(4);
                        // op has to return a Result, so the row supplies a success of its own
                        // after the removals.
                        return Result<void>{};
                    },
                    "",
                    {5, 9}},
        BuilderCase{"ConvReplacesTheList",
                    with_inputs({0, 1, 2}),
                    [](auto& c) { return c.conv(6, Edge::Falling, -300); },
                    "",
                    {6}},
        BuilderCase{"ConvCheckedLikeAdd",
                    with_inputs({0, 1, 2}),
                    [](auto& c) { return c.conv(3, Edge::Both, 9000); },
                    "CONV channel S0D: threshold 9000 (-8192..=8191) / hysteresis 200 (0..=8191)",
                    {0, 1, 2}},
        BuilderCase{"Clear",
                    with_inputs({0, 1}),
                    [](auto& c) {
                        c.clear_conv();
                        return Result<void>{};
                    },
                    "",
                    {}},
        BuilderCase{"TargetWithoutChannels", {}, [](auto& c) { return c.target(0, 5); }, "trigger target: no channel",
                    {}},
        BuilderCase{"TargetWithoutPoints",
                    {},
                    [](auto& c) { return c.target(1, 0); },
                    "trigger target: points per channel must be >= 1",
                    {}},
        BuilderCase{"BandwidthZero", {}, [](auto& c) { return c.bandwidth(0); }, "bandwidth 0 Hz (0 < B <= 20 MHz)",
                    {}},
        BuilderCase{"BandwidthTooHigh",
                    {},
                    [](auto& c) { return c.bandwidth(25e6); },
                    "bandwidth 25000000 Hz (0 < B <= 20 MHz)",
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// conv() is given neither hysteresis nor param, so it fills in 200 and 0. The table compares
// inputs only; the whole channel is checked here. This plain TEST can share the suite name because
// the table runs as Cases/TriggerBuilders.
TEST(TriggerBuilders, ConvSetsHysteresis200AndParam0) {
    TriggerConfig c = with_inputs({0, 1, 2});
    ASSERT_TRUE(c.conv(6, Edge::Falling, -300));
    EXPECT_EQ(c.convs(), (std::vector<ConvChannel>{{6, Edge::Falling, -300, 200, 0}}));
}

// A refused setter must leave the earlier value alone: 0 selects no channel and -1 is not above 0
// Hz, yet the target and bandwidth set before them are still there afterwards.
TEST(TriggerBuilders, FailedTargetOrBandwidthKeepsThePreviousChoice) {
    TriggerConfig c;
    ASSERT_TRUE(c.target(0x3, 50));
    ASSERT_TRUE(c.bandwidth(1e6));
    EXPECT_FALSE(c.target(0, 10));
    EXPECT_FALSE(c.bandwidth(-1));
    EXPECT_EQ(c.target(), (TriggerTarget{0x3, 50}));
    EXPECT_EQ(c.bandwidth(), 1e6);
}

// With both the target and the channels missing, the target is the one named. Once it is set, the
// same call goes on to report the missing channel, so a user is led through the two steps in turn.
TEST(TriggerToAcq, MissingTargetIsReportedFirst) {
    TriggerConfig c;
    auto r = c.to_acq_config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no trigger target: set the channels and the number of points first");
    ASSERT_TRUE(c.target(1, 10));
    r = c.to_acq_config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "no CONV channel set");
}

// Only the target and one channel are set, so the other expected values are the defaults of the
// builder. A change of a default has to be made here too.
TEST(TriggerToAcq, DefaultsGiveTheTwentyMegahertzKernel) {
    TriggerConfig c;
    ASSERT_TRUE(c.target(0x0F0, 1000));
    ASSERT_TRUE(c.add_conv({3, Edge::Both, 1400, 200, 7}));
    const auto acq = c.to_acq_config();
    ASSERT_TRUE(acq) << acq.error().display();
    const auto expected_kernel = for_bandwidth(20e6);
    ASSERT_TRUE(expected_kernel);
    EXPECT_EQ(acq->kernel, expected_kernel->kernel);
    EXPECT_EQ(acq->kernel->taps(), 32u);
    EXPECT_EQ(acq->decimation, 0);
    EXPECT_EQ(acq->packet_beats, 1000);
    EXPECT_EQ(acq->points, 1000u);
    EXPECT_EQ(acq->merge_delay, 16);
    EXPECT_EQ(acq->flush, std::chrono::milliseconds(1));
    EXPECT_FALSE(acq->generator_period);
    // Edge::Both turns into the two flags for rising and falling, both true. The threshold,
    // hysteresis and param follow unchanged.
    EXPECT_EQ(acq->detectors[0], (DetectorConfig{3, true, true, 1400, 200, 7}));
    EXPECT_FALSE(acq->detectors[1]);
    // 0x0F0 is the target mask, channels 4 to 7. 0x01 has the bit of detector 0, the only one in
    // use, and true stands for timestamps, which are on unless switched off.
    EXPECT_EQ(acq->groups[0], (GroupConfig{0x0F0, 0x01, true}));
    EXPECT_EQ(acq->groups[1], GroupConfig{});
}

// Detectors are filled in the order the channels were added, not by input number: input 4 goes to
// detector 0 and input 8 to detector 1. Group 0 then takes both as sources, 1 | 2 = 0x03.
TEST(TriggerToAcq, EachConvChannelFeedsGroupZero) {
    TriggerConfig c;
    ASSERT_TRUE(c.target(0x001, 10));
    ASSERT_TRUE(c.add_conv(chan(4, 10, 0, Edge::Rising)));
    ASSERT_TRUE(c.add_conv(chan(8, -10, 0, Edge::Falling)));
    c.raw();
    c.packet_beats(180);
    c.time_calibration(-7);
    c.timestamps(false);
    auto acq = c.to_acq_config();
    ASSERT_TRUE(acq);
    EXPECT_EQ(acq->groups[0], (GroupConfig{0x001, 0x03, false}));
    EXPECT_EQ(acq->detectors[0], (DetectorConfig{4, true, false, 10, 0, 0}));
    EXPECT_EQ(acq->detectors[1], (DetectorConfig{8, false, true, -10, 0, 0}));
    EXPECT_FALSE(acq->detectors[2]);
    EXPECT_EQ(acq->packet_beats, 180);
    EXPECT_EQ(acq->time_calibration, -7);

    // The same builder is extended and converted again, so to_acq_config must leave it usable.
    // Inputs 0 and 1 take detectors 2 and 3, and the sources become 1 | 2 | 4 | 8 = 0x0F.
    ASSERT_TRUE(c.add_conv(chan(0)));
    ASSERT_TRUE(c.add_conv(chan(1)));
    acq = c.to_acq_config();
    ASSERT_TRUE(acq);
    EXPECT_EQ(acq->groups[0].sources, 0x0F);
}

// raw() and bandwidth() set the same choice, and each must replace both the kernel and the
// decimation left by the other.
TEST(TriggerToAcq, LastKernelChoiceWins) {
    TriggerConfig c;
    ASSERT_TRUE(c.target(0x001, 10));
    ASSERT_TRUE(c.add_conv(chan(0)));
    c.raw();
    ASSERT_TRUE(c.bandwidth(1e6));
    auto acq = c.to_acq_config();
    ASSERT_TRUE(acq);
    EXPECT_EQ(acq->decimation, 4);
    EXPECT_EQ(acq->kernel, for_bandwidth(1e6)->kernel);

    // Going back from 1 MHz has to reset the decimation from 4 to 0 as well; the identity kernel
    // alone would not give raw samples.
    c.raw();
    acq = c.to_acq_config();
    ASSERT_TRUE(acq);
    EXPECT_EQ(acq->decimation, 0);
    EXPECT_EQ(acq->kernel, Kernel::identity());
}

// The value 7, one below the lowest allowed, is set without a check on the setter. The refusal
// comes out of to_acq_config, with the text of the validation unchanged.
TEST(TriggerToAcq, ValidationErrorIsPassedOn) {
    TriggerConfig c;
    ASSERT_TRUE(c.target(0x001, 10));
    ASSERT_TRUE(c.add_conv(chan(0)));
    c.packet_beats(7);
    const auto acq = c.to_acq_config();
    ASSERT_FALSE(acq);
    EXPECT_EQ(acq.error().message(), "7 payload beats per packet (8..=1020)");
}

TEST(EdgeNames, AsShown) {
    EXPECT_STREQ(edge_name(Edge::Rising), "Rising");
    EXPECT_STREQ(edge_name(Edge::Falling), "Falling");
    EXPECT_STREQ(edge_name(Edge::Both), "Both");
}

// control, acquired and target are register contents fed to the fake; state and complete are what
// trigger_state must make of them.
struct StateCase {
    const char* name;
    std::uint32_t control;
    std::uint32_t acquired;
    std::uint32_t target;
    std::uint8_t state;
    bool complete;
};

class TriggerStateRead : public ::testing::TestWithParam<StateCase> {};

TEST_P(TriggerStateRead, StateAndCompletion) {
    const StateCase& c = GetParam();
    FakeRegisters regs;
    // The acquired count is placed in two registers, both inside the block of six that starts at
    // 0x124. The detector counts lie 0x10 apart from 0x14C on.
    regs.values = {{0x124, c.control}, {0x128, c.acquired}, {0x12C, c.acquired}, {0x120, c.target},
                   {0x118, 0xAFFF0001},  // bits above the twelve channels are not part of the mask
                   {0x14C, 11}, {0x15C, 22}, {0x16C, 33}, {0x17C, 44}, {0x18C, 0}};
    const auto s = trigger_state(regs);
    ASSERT_TRUE(s);
    // The log fixes the number and the order of the reads: six status registers in one transfer,
    // then single reads. Reordering or splitting the reads in trigger_state fails here even if the
    // values stay right.
    EXPECT_EQ(regs.log, (std::vector<std::string>{"R 0x124 x6", "R 0x18c", "R 0x120", "R 0x118", "R 0x14c",
                                                  "R 0x15c", "R 0x16c", "R 0x17c"}));
    // The four counts differ, so two detectors swapped by mistake would be noticed.
    EXPECT_EQ(s->counts, (std::array<std::uint32_t, 4>{11, 22, 33, 44}));
    EXPECT_EQ(s->target_points, c.target);
    // The mask sits in the upper half of the register: 0xAFFF0001 shifted right by 16 is 0xAFFF,
    // and its low twelve bits are 0xFFF.
    EXPECT_EQ(s->target_channels, 0xFFF);
    EXPECT_EQ(s->status.points, c.acquired);
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(s->complete, c.complete);
}

// State 1 is running, even when the done bit is set too; 2 is done and 0 is neither. Complete
// needs state 2 and the points reached: 100 of 100 is complete, 99 of 100 is not. A target of 0 is
// never complete, though 5 points are more than 0.
INSTANTIATE_TEST_SUITE_P(Cases, TriggerStateRead,
                         ::testing::Values(StateCase{"FinishedRun", kAcqDone, 100, 100, 2, true},
                                           StateCase{"ShortRun", kAcqDone, 99, 100, 2, false},
                                           StateCase{"Running", kAcqRunning | kAcqDone, 100, 100, 1, false},
                                           StateCase{"Idle", 0, 0, 100, 0, false},
                                           StateCase{"NoTarget", kAcqDone, 5, 0, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The detector counts are read last, after status and target have been read well. A late failure
// must still fail the whole call rather than return a half-filled state.
TEST(TriggerStateRead, ReadErrorIsReturned) {
    FakeRegisters regs;
    regs.fail_read = reg_det_count(2);
    const auto s = trigger_state(regs);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::Timeout);
}

}  // namespace
}  // namespace kestrix
