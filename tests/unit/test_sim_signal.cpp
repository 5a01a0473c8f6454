// The simulated inputs.
#include <gtest/gtest.h>

#include <set>

#include "kestrix_sim/signal.hpp"

namespace kestrix::sim {
namespace {

// Feeds chosen waveforms to SignalModel and compares the signed codes it returns with
// hand-computed ones, with a second model or with a plain scan. A code depends on the input, the
// sample number, the range and the power state, so two models built alike must agree. In table
// mode the model repeats one table length and also offers whole rows and a mask of clipped inputs.
// Those must stay in step with sample(), also after a range or power change.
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
    // Samples 1 and 3 fall on the crest and the trough of the sine, where 1 V peak reads the same
    // as 1 V DC.
    EXPECT_EQ(s.sample(3, 1), 637);
    EXPECT_EQ(s.sample(3, 3), -637);
    s.set_range(0, Range::V2);
    EXPECT_EQ(s.sample(0, 0), 3180);
    s.set_powered(false);
    EXPECT_EQ(s.sample(0, 0), 0);
}

TEST(SimSignal, NoiseIsBoundedAndRepeatable) {
    std::array<Waveform, kChannels> in{};
    // The DC part reads -637, and 6.37 codes of noise can round to at most 7 away from it.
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
            // The range is half open and the scan stops at its first hit. Where nothing matches,
            // plain stays empty and find_first must return empty too.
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

TEST(SimSignal, TableRowsHoldEveryCodeAndWhichInputsAreClipped) {
    std::array<Waveform, kChannels> in = default_inputs();
    in[2] = {.dc = 20.0};                                // clipped high throughout
    in[5] = {.dc = 12.5, .sine = 0.8, .sine_hz = 3000.0};  // clipped high part of the time
    in[9] = {.dc = -12.6, .noise = 0.4};                 // clipped low now and then
    in[11] = {.sine = 14.0, .sine_hz = 20000.0};         // clipped at both ends in turn
    SignalModel s(in, true);
    // Returns how many samples of each input the rows mark clipped; fails at the first row
    // that disagrees with the codes.
    const auto check_rows = [&s](const char* when) {
        std::array<std::size_t, kChannels> clipped{};
        for (std::uint64_t n = 0; n < SignalModel::kTableLength; ++n) {
            // Rows are asked for five table lengths later than the codes they are compared with,
            // so the wrap-around is tested as well.
            const std::int16_t* row = s.row(n + 5 * SignalModel::kTableLength);
            const std::uint16_t mask = s.clipped_inputs(n + 5 * SignalModel::kTableLength);
            std::uint16_t want = 0;
            for (unsigned c = 0; c < kChannels; ++c) {
                if (SignalModel::clipped(s.sample(c, n))) want = static_cast<std::uint16_t>(want | (1u << c));
                // Counts what the mask claims, not the codes; the comparison with want below makes
                // the two equivalent.
                clipped[c] += (mask >> c) & 1;
                if (row[c] != s.sample(c, n)) {
                    ADD_FAILURE() << when << ": input " << c << " sample " << n << ": row " << row[c] << ", code "
                                  << s.sample(c, n);
                    return clipped;
                }
            }
            if (mask != want) {
                ADD_FAILURE() << when << ": sample " << n << ": clipped inputs " << mask << ", codes say " << want;
                return clipped;
            }
        }
        return clipped;
    };
    auto clipped = check_rows("as built");
    EXPECT_EQ(clipped[2], SignalModel::kTableLength);
    // Full scale lies near 8191 / 637 = 12.86 V. Input 5 swings from 11.7 to 13.3 V, so it clips
    // in part of each period.
    for (unsigned c : {5u, 9u, 11u}) {
        EXPECT_GT(clipped[c], 0u) << c;
        EXPECT_LT(clipped[c], SignalModel::kTableLength) << c;
    }
    EXPECT_EQ(clipped[0], 0u);
    // A range change and a power cycle rebuild the rows with the codes.
    s.set_range(5, Range::V2);
    // Even the lowest level of input 5, 11.7 V, is far beyond the 2 V range, so each of its
    // samples clips.
    clipped = check_rows("input 5 at 2 V");
    EXPECT_EQ(clipped[5], SignalModel::kTableLength);
    s.set_powered(false);
    clipped = check_rows("powered off");
    // Without power the codes are 0, so even the 20 V input no longer counts as clipped.
    EXPECT_EQ(clipped[2], 0u);
}

TEST(SimSignal, DefaultsAreDistinctAndS0ACrossesTheTriggerThreshold) {
    SignalModel s;
    std::set<int> means;
    for (unsigned c = 0; c < kChannels; ++c) {
        long sum = 0;
        // The stride of 97 takes 10310 samples, so the division by 10000 gives roughly the mean.
        for (std::uint64_t n = 0; n < 1'000'000; n += 97) sum += s.sample(c, n);
        means.insert(static_cast<int>(sum / 10000));
    }
    EXPECT_EQ(means.size(), 12u);
    // 1400 and 1200 are the threshold and the threshold less a hysteresis of 200, so a detector
    // set that way sees both edges.
    EXPECT_TRUE(s.find_first(0, 0, 40000, 1400, true).has_value());
    EXPECT_TRUE(s.find_first(0, 0, 40000, 1200, false).has_value());
}

}  // namespace
}  // namespace kestrix::sim
