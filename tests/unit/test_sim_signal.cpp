// The simulated inputs.
#include <gtest/gtest.h>

#include <set>

#include "kestrix_sim/signal.hpp"

namespace kestrix::sim {
namespace {

TEST(SimSignal, CodesFollowTheDocumentedFormula) {
    std::array<Waveform, kChannels> in{};
    in[0] = {.dc = 1.0};
    in[1] = {.square = 2.0, .square_hz = 1e6};  // 100 samples per period
    in[2] = {.dc = 20.0};                       // overranges at ±10 V
    in[3] = {.sine = 1.0, .sine_hz = 25e6};     // a quarter period per sample
    SignalModel s(in);
    EXPECT_EQ(s.sample(0, 12345), 637);
    EXPECT_EQ(s.sample(1, 0), 1274);
    EXPECT_EQ(s.sample(1, 49), 1274);
    EXPECT_EQ(s.sample(1, 50), -1274);
    EXPECT_EQ(s.sample(1, 100), 1274);
    EXPECT_EQ(s.sample(2, 0), 8191);
    EXPECT_TRUE(SignalModel::clipped(s.sample(2, 0)));
    EXPECT_EQ(s.sample(3, 1), 637);
    EXPECT_EQ(s.sample(3, 3), -637);
    s.set_range(0, Range::V2);
    EXPECT_EQ(s.sample(0, 0), 3180);
    s.set_powered(false);
    EXPECT_EQ(s.sample(0, 0), 0);
}

TEST(SimSignal, NoiseIsBoundedAndRepeatable) {
    std::array<Waveform, kChannels> in{};
    in[5] = {.dc = -1.0, .noise = 0.01};  // ±6.37 codes
    SignalModel a(in), b(in);
    bool varies = false;
    for (std::uint64_t n = 1'000'000; n < 1'001'000; ++n) {
        EXPECT_EQ(a.sample(5, n), b.sample(5, n));
        EXPECT_LE(std::abs(a.sample(5, n) + 637), 7);
        varies = varies || a.sample(5, n) != a.sample(5, n - 1);
    }
    EXPECT_TRUE(varies);
}

TEST(SimSignal, FindFirstMatchesAPlainScan) {
    SignalModel s;  // the defaults: square, sines and noise
    for (unsigned c : {0u, 1u, 6u, 9u, 10u}) {
        for (bool up : {true, false}) {
            int level = up ? 1400 : -500;
            std::optional<std::uint64_t> plain;
            for (std::uint64_t n = 5'000'000; n < 5'200'000 && !plain; ++n)
                if (up ? s.sample(c, n) >= level : s.sample(c, n) <= level) plain = n;
            EXPECT_EQ(s.find_first(c, 5'000'000, 5'200'000, level, up), plain) << c << (up ? " up" : " down");
        }
    }
}

TEST(SimSignal, TableModeRepeatsTheFirstTableLength) {
    SignalModel exact, table(default_inputs(), true);
    for (std::uint64_t n : {0ULL, 1ULL, 40000ULL, 65535ULL})
        for (unsigned c = 0; c < kChannels; ++c) {
            EXPECT_EQ(table.sample(c, n), exact.sample(c, n));
            EXPECT_EQ(table.sample(c, n + 3 * SignalModel::kTableLength), exact.sample(c, n));
        }
}

TEST(SimSignal, DefaultsAreDistinctAndS0ACrossesTheTriggerThreshold) {
    SignalModel s;
    std::set<int> means;
    for (unsigned c = 0; c < kChannels; ++c) {
        long sum = 0;
        for (std::uint64_t n = 0; n < 1'000'000; n += 97) sum += s.sample(c, n);
        means.insert(static_cast<int>(sum / 10000));
    }
    EXPECT_EQ(means.size(), 12u);
    EXPECT_TRUE(s.find_first(0, 0, 40000, 1400, true).has_value());
    EXPECT_TRUE(s.find_first(0, 0, 40000, 1200, false).has_value());
}

}  // namespace
}  // namespace kestrix::sim
