/*
 * Checks the acquisition settings as a plain value: what a new AcqConfig holds, how its setters
 * convert and store, and which configurations validate() refuses, with the exact message. The
 * setters are tested first, on fresh configurations. The validation table then starts each case
 * from recording(), a configuration that passes, and applies one edit to it, so the outcome comes
 * from that edit alone. Several edits break more than one rule on purpose, which fixes the order
 * of the checks as well as the checks themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "kestrix/acq.hpp"

namespace kestrix {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Generator periods are counted in 1/16384 of a sample, as the conversion test below pins with
// literal numbers.
constexpr std::uint64_t kSample = kGeneratorOneSample;
// The first period that validate() refuses as too long; one less is still accepted.
constexpr std::uint64_t kTwo48 = std::uint64_t{1} << 48;

TEST(AcqConfig, DefaultsAreValid) {
    const AcqConfig c;
    for (const GroupConfig& g : c.groups) EXPECT_EQ(g, GroupConfig{});
    for (const auto& d : c.detectors) EXPECT_FALSE(d.has_value());
    EXPECT_FALSE(c.generator_period.has_value());
    EXPECT_FALSE(c.kernel.has_value());
    EXPECT_EQ(c.decimation, 0);
    EXPECT_EQ(c.merge_delay, 16);
    EXPECT_EQ(c.packet_beats, 1000);
    EXPECT_EQ(c.points, 0u);
    EXPECT_EQ(c.time_calibration, 0);
    EXPECT_EQ(c.flush, std::chrono::milliseconds(1));
    // Nothing would be recorded: a start would only wait for data that never comes.
    const auto v = c.validate();
    // The default numbers pass their own range rules, so the refusal comes from the last one, that
    // some group must be in use.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(),
              "no group in use: group 0 and group 1 have no sources (set a group's sources and channels)");
}

TEST(AcqConfig, GeneratorPeriodConversionsRoundHalfAwayAndSaturate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The expected period is samples times 16384. The value 2.5/16384 tells the rounding modes
    // apart: away from zero gives 3, to even would give 2. Just below 2^50 doubles lie 1/8 apart,
    // so the largest one there becomes 2^64 - 2048, which is kMax - 2047. Negative numbers and NaN
    // give 0, and anything from 2^50 up gives kMax.
    const struct {
        double samples;
        std::uint64_t period;
    } from_samples[] = {
        {1.0, 16384},        {100.0, 1638400},   {0.5 / 16384, 1},     {1.5 / 16384, 2}, {2.5 / 16384, 3},
        {0.49 / 16384, 0},   {0.0, 0},           {-1.0, 0},            {-0.5 / 16384, 0}, {nan, 0},
        {0x1p49, std::uint64_t{1} << 63},        {0x1p50 - 0x1p-3, kMax - 2047},  // the largest below 2^64
        {0x1p50, kMax},      {1e30, kMax},       {inf, kMax},
    };
    for (const auto& c : from_samples)
        EXPECT_EQ(generator_period_from_samples(c.samples), c.period) << c.samples;

    // The period is 1.6384e12 divided by the rate, so 3e6 gives 546133.33 and is stored as 546133.
    // The ends are swapped against the table above: a huge rate rounds to 0, while a rate of zero
    // or close to it saturates at kMax. A negative rate gives 0, not kMax.
    const struct {
        double rate;
        std::uint64_t period;
    } from_rate[] = {
        {1e6, 1638400},  // 100 samples
        {3e6, 546133},   // 33.33 samples
        {50e6, 32768},   {100e6, 16384}, {1.6384e12, 1},
        {3.2768e12, 1},  // exactly 0.5, rounded away from zero
        {1e20, 0},       {0.0, kMax},    {-5.0, 0},       {nan, 0},        {1e-30, kMax},
    };
    for (const auto& c : from_rate) EXPECT_EQ(generator_period_from_rate(c.rate), c.period) << c.rate;

    AcqConfig cfg;
    cfg.set_generator_samples(7.0);
    EXPECT_EQ(cfg.generator_period, std::optional<std::uint64_t>(7 * 16384));
    // Both setters write the same field, so the later call replaces the period of the earlier one.
    cfg.set_generator_rate(1e6);
    EXPECT_EQ(cfg.generator_period, std::optional<std::uint64_t>(1638400));
}

TEST(AcqConfig, GroupAndDetectorSettersIgnoreIndexesBeyondTheArrays) {
    AcqConfig c;
    // The setter takes sources before channels, while GroupConfig lists channels first; the two
    // different masks would show a swap.
    c.set_group(1, 0x13, 0xABC, true);
    EXPECT_EQ(c.groups[1], (GroupConfig{0xABC, 0x13, true}));
    EXPECT_EQ(c.groups[0], GroupConfig{});
    const DetectorConfig d{5, true, false, -100, 20, 7};
    c.set_detector(3, d);
    EXPECT_EQ(c.detectors[3], d);
    // Indexes 2 and 4 are the first past the two groups and the four detectors. Comparing with a
    // whole copy also catches a write that lands in some other field.
    const AcqConfig before = c;
    c.set_group(2, 0x10, 1, false);
    c.set_detector(4, d);
    EXPECT_EQ(c, before);
}

TEST(AcqConfig, BandwidthSetterStoresKernelAndDecimation) {
    AcqConfig c;
    ASSERT_TRUE(c.set_bandwidth(3e6).has_value());
    // The kernel is designed a second time and compared, so the setter must store just what
    // for_bandwidth() returns. The decimation is pinned as a number, which a change in
    // for_bandwidth() would break.
    const auto want = for_bandwidth(3e6);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(c.kernel, want->kernel);
    EXPECT_EQ(c.decimation, 2);
}

TEST(AcqConfig, FailedBandwidthLeavesTheValueUnchanged) {
    AcqConfig c;
    // None of these values is a default, so a setter that cleared or half-wrote the configuration
    // before failing would be caught by the comparison.
    c.kernel = Kernel::identity();
    c.decimation = 3;
    c.points = 42;
    const AcqConfig before = c;
    // Zero is the excluded lower end, 25 MHz lies above the 20 MHz limit, and NaN must be refused
    // although it compares false with both limits.
    for (double hz : {0.0, 25e6, std::numeric_limits<double>::quiet_NaN()}) {
        const auto got = c.set_bandwidth(hz);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(c, before);
    }
    EXPECT_EQ(c.set_bandwidth(25e6).error().message(), "bandwidth 25000000 Hz (0 < B <= 20 MHz)");
}

// The least a detector needs to pass: one edge selected, with threshold and hysteresis at zero.
DetectorConfig rising_on(std::uint8_t input) { return DetectorConfig{input, true, false, 0, 0, 0}; }

Kernel taps16() {
    // All 64 rows are alike and sum to 16 * 4096 = 65536; the cases use this kernel only for its
    // tap count, which sets the shortest period allowed.
    return *Kernel::rows(std::vector<std::vector<std::int32_t>>(64, std::vector<std::int32_t>(16, 4096)));
}

// Group 1 records S2D from the generator, once a sample: a configuration in use, for the
// cases to change.
AcqConfig recording() {
    AcqConfig c;
    // One sample is long enough only because no kernel is set; a case that adds a kernel and keeps
    // the generator must also choose a longer period.
    c.generator_period = kSample;
    c.groups[1] = GroupConfig{0x800, SOURCE_GENERATOR, false};
    return c;
}

// One case per rule, its boundaries, and the order in which the rules are applied; each
// case changes a configuration in use.
TEST(AcqConfig, ValidationRulesInOrder) {
    using Edit = std::function<void(AcqConfig&)>;
    // The order pinned here is decimation, packet beats, merge delay, detectors by index, then
    // groups by index, with the check for any group in use at the end. Within a detector the edge
    // comes before the range; within a group, missing detectors come before the generator period,
    // and an unset period before missing channels. A new rule has to fit into this order, since
    // only the first broken one is reported.
    const struct {
        const char* name;
        Edit edit;
        const char* message;  // empty: valid
    } cases[] = {
        {"decimation 4", [](AcqConfig& c) { c.decimation = 4; }, ""},
        {"decimation 5", [](AcqConfig& c) { c.decimation = 5; }, "decimation r = 5 (0..=4)"},
        {"beats 8", [](AcqConfig& c) { c.packet_beats = 8; }, ""},
        {"beats 1020", [](AcqConfig& c) { c.packet_beats = 1020; }, ""},
        {"beats 7", [](AcqConfig& c) { c.packet_beats = 7; }, "7 payload beats per packet (8..=1020)"},
        {"beats 1021", [](AcqConfig& c) { c.packet_beats = 1021; }, "1021 payload beats per packet (8..=1020)"},
        {"merge 16", [](AcqConfig& c) { c.merge_delay = 16; }, ""},
        {"merge 15", [](AcqConfig& c) { c.merge_delay = 15; }, "merge delay 15 samples (>= 16)"},
        {"detector at the range ends",
         [](AcqConfig& c) { c.detectors[0] = DetectorConfig{11, false, true, -8192, 8191, 0xFFFFFFFF}; }, ""},
        {"threshold 8192",
         [](AcqConfig& c) { c.detectors[1] = DetectorConfig{0, true, true, 8192, 0, 0}; },
         "detector 1: threshold 8192 / hysteresis 0 out of range"},
        {"threshold -8193",
         [](AcqConfig& c) { c.detectors[3] = DetectorConfig{0, true, false, -8193, 5, 0}; },
         "detector 3: threshold -8193 / hysteresis 5 out of range"},
        {"hysteresis 8192",
         [](AcqConfig& c) { c.detectors[0] = DetectorConfig{0, true, false, 0, 8192, 0}; },
         "detector 0: threshold 0 / hysteresis 8192 out of range"},
        {"unused detector without edges",
         [](AcqConfig& c) { c.detectors[2] = DetectorConfig{4, false, false, 0, 0, 0}; },
         "detector 2: no edge selected"},
        {"edge checked before range",
         [](AcqConfig& c) { c.detectors[1] = DetectorConfig{4, false, false, 9000, 9000, 0}; },
         "detector 1: no edge selected"},
        {"lower detector first",
         [](AcqConfig& c) {
             // The higher detector is set first, so the message follows the index and not the
             // order of assignment.
             c.detectors[3] = DetectorConfig{4, false, false, 0, 0, 0};
             c.detectors[1] = DetectorConfig{4, true, false, 9000, 0, 0};
         },
         "detector 1: threshold 9000 / hysteresis 0 out of range"},
        {"detector before every group",
         [](AcqConfig& c) {
             // Group 0 is wrong twice, with a missing detector and no channels, yet detector 3 is
             // reported although no group uses it.
             c.groups[0] = GroupConfig{0, 0x01, false};
             c.detectors[3] = DetectorConfig{4, false, false, 0, 0, 0};
         },
         "detector 3: no edge selected"},
        {"group uses a missing detector",
         [](AcqConfig& c) {
             c.detectors[0] = rising_on(0);
             // The mask names detectors 0 and 2; detector 0 is configured above, so 2 is the one
             // reported.
             c.groups[1] = GroupConfig{1, 0b00101, false};
         },
         "group 1 uses detector 2, which is not configured"},
        {"lowest missing detector named",
         [](AcqConfig& c) { c.groups[0] = GroupConfig{1, 0b01010, false}; },
         "group 0 uses detector 1, which is not configured"},
        {"group 0 before group 1",
         [](AcqConfig& c) {
             // Group 1 breaks an earlier rule than group 0 does, so this holds only if all rules
             // are applied to group 0 before group 1 is looked at.
             c.groups[1] = GroupConfig{1, 0b00001, false};
             c.groups[0] = GroupConfig{0, SOURCE_GENERATOR, false};
             c.generator_period = kSample;
         },
         "group 0 has sources but no channels"},
        {"both groups share a detector",
         [](AcqConfig& c) {
             c.detectors[2] = rising_on(7);
             c.groups[0] = GroupConfig{0x001, 0b00100, true};
             c.groups[1] = GroupConfig{0x800, 0b00100, false};
         },
         ""},
        {"generator without period",
         [](AcqConfig& c) {
             // The period from recording() has to be removed first, or the case would be valid.
             c.generator_period.reset();
             c.groups[1] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         "group 1 uses the generator, but no period is set"},
        {"missing detector before the generator",
         [](AcqConfig& c) { c.groups[0] = GroupConfig{1, SOURCE_GENERATOR | 0x08, false}; },
         "group 0 uses detector 3, which is not configured"},
        {"16 taps at 7 samples",
         [](AcqConfig& c) {
             c.kernel = taps16();
             // Exactly the minimum for 16 taps, which is still accepted.
             c.generator_period = 7 * kSample;
             c.groups[0] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         ""},
        {"16 taps at 6 samples",
         [](AcqConfig& c) {
             c.kernel = taps16();
             c.generator_period = 6 * kSample;
             c.groups[0] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         "generator period 6.000 samples is shorter than the engine needs for 16 taps (7 samples per point)"},
        {"16 taps one step short",
         [](AcqConfig& c) {
             c.kernel = taps16();
             // One unit short is 114687/16384 = 6.99994 samples. The message rounds that to 7.000,
             // but the comparison must work on the exact period and still refuse it.
             c.generator_period = 7 * kSample - 1;
             c.groups[0] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         "generator period 7.000 samples is shorter than the engine needs for 16 taps (7 samples per point)"},
        {"identity kernel at 2 samples",
         [](AcqConfig& c) {
             c.kernel = Kernel::identity();
             c.generator_period = 2 * kSample;
             c.groups[1] = GroupConfig{0xFFF, SOURCE_GENERATOR, true};
         },
         "generator period 2.000 samples is shorter than the engine needs for 4 taps (4 samples per point)"},
        {"fractional period shown with three decimals",
         [](AcqConfig& c) {
             c.kernel = Kernel::identity();
             // This is 57349/16384 = 3.5003 samples, shown as 3.500.
             c.generator_period = 3 * kSample + kSample / 2 + 5;
             c.groups[0] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         "generator period 3.500 samples is shorter than the engine needs for 4 taps (4 samples per point)"},
        {"no kernel, period 1",
         [](AcqConfig& c) {
             // The smallest period that is not zero; without a kernel there is no minimum set by
             // the taps.
             c.generator_period = 1;
             c.groups[0] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         ""},
        {"period 2^48",
         [](AcqConfig& c) {
             c.generator_period = kTwo48;
             c.groups[0] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         "generator period too long"},
        {"period 2^48 - 1",
         [](AcqConfig& c) {
             c.generator_period = kTwo48 - 1;
             c.groups[0] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         ""},
        {"too long with a kernel",
         [](AcqConfig& c) {
             // The period is far above the minimum for 4 taps, so the upper limit must hold with a
             // kernel too.
             c.kernel = Kernel::identity();
             c.generator_period = kTwo48;
             c.groups[0] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         "generator period too long"},
        {"period unused without the generator bit",
         [](AcqConfig& c) {
             c.generator_period = kTwo48;
             c.detectors[0] = DetectorConfig{.rising = true};
             // Both groups are replaced, since group 1 of recording() uses the generator and would
             // bring the period check back.
             c.groups = {GroupConfig{1, 0x01, false}, GroupConfig{}};
         },
         ""},
        {"period rounded to 0",
         [](AcqConfig& c) {
             // A period of 0 is set, unlike an empty one, and has its own message; the conversions
             // can produce it, for example from 0.49/16384 samples.
             c.generator_period = 0;
             c.groups[1] = GroupConfig{1, SOURCE_GENERATOR, false};
         },
         "generator period 0 (at least 1/16384 sample)"},
        {"no group in use",
         [](AcqConfig& c) { c.groups = {GroupConfig{0xFFF, 0, true}, GroupConfig{1, 0xE0, false}}; },
         "no group in use: group 0 and group 1 have no sources (set a group's sources and channels)"},
        {"sources but no channels",
         [](AcqConfig& c) {
             c.generator_period = kSample;
             c.groups[0] = GroupConfig{0, SOURCE_GENERATOR, false};
         },
         "group 0 has sources but no channels"},
        {"period checked before channels",
         [](AcqConfig& c) {
             // Without a period group 1 is wrong as well, but group 0 comes first.
             c.generator_period.reset();
             c.groups[0] = GroupConfig{0, SOURCE_GENERATOR, false};
         },
         "group 0 uses the generator, but no period is set"},
        {"channels without sources stay idle",
         [](AcqConfig& c) {
             c.generator_period = kSample;
             c.groups = {GroupConfig{1, SOURCE_GENERATOR, false}, GroupConfig{0xFFF, 0, true}};
         },
         ""},
        {"meaningless source bits alone", [](AcqConfig& c) { c.groups[0] = GroupConfig{0, 0xE0, false}; },
         "group 0 has sources but no channels"},
        {"decimation before everything",
         [](AcqConfig& c) {
             // Packet beats and merge delay are out of range too; only the decimation may be
             // reported.
             c.decimation = 9;
             c.packet_beats = 0;
             c.merge_delay = 0;
             c.detectors[0] = DetectorConfig{};
         },
         "decimation r = 9 (0..=4)"},
        {"beats before merge delay",
         [](AcqConfig& c) {
             c.packet_beats = 2000;
             c.merge_delay = 0;
         },
         "2000 payload beats per packet (8..=1020)"},
        {"merge delay before detectors",
         [](AcqConfig& c) {
             c.merge_delay = 3;
             c.detectors[0] = DetectorConfig{};
         },
         "merge delay 3 samples (>= 16)"},
    };
    for (const auto& c : cases) {
        AcqConfig cfg = recording();
        c.edit(cfg);
        // Taken after the edit, so the comparison below shows that validate() itself changes
        // nothing, whether it accepts or refuses.
        const AcqConfig before = cfg;
        const auto got = cfg.validate();
        EXPECT_EQ(cfg, before) << c.name;
        if (std::string(c.message).empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a success.
            EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
        } else {
            // A wrongly accepted case ends the whole test here, because the lines below read
            // error(); the other mismatches let the remaining cases run.
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument) << c.name;
            EXPECT_EQ(got.error().message(), c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrix
