/*
 * Tests the design of interpolation kernels: tables of 64 rows, one per 1/64 step of phase, whose
 * taps are integers with 65536 standing for 1.0. Small kernels are compared with values worked out
 * by hand, and bad parameters with their exact messages. The designs are then checked as a whole:
 * row sums, noise gain against a direct convolution, frequency response against recorded figures,
 * and the fast least-squares solver against a plain one. A bandwidth goes through plan_bandwidth,
 * which picks the decimation exponent r and the band edges, and then through
 * Kernel::least_squares.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "decimal.hpp"
#include "kernel_design.hpp"
#include "kernel_plain.hpp"
#include "kestrix/kernel.hpp"

namespace kestrix {
namespace {

// Copies the row into a vector of its own, so that a matcher can compare it whole.
std::vector<std::int32_t> row_of(const Kernel& k, std::size_t p) { return {k.row(p).begin(), k.row(p).end()}; }

// The ASSERT leaves just this helper, so a table loop goes on to its next row. It must come first,
// since the lines below read an error that exists only on failure.
void expect_invalid(const Result<Kernel>& got, const std::string& message) {
    ASSERT_FALSE(got.has_value()) << message;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(got.error().message(), message);
}

TEST(PlainDecimal, ShortestDigitsWithoutExponent) {
    // The rows cover the places where a usual shortest format would switch to an exponent, such as
    // 1e-7 and 1e22, and those where digits or signs are easily lost: 0.1 + 0.2 needs 17 digits,
    // and -0.0 keeps its minus.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {25e6, "25000000"},
        {0.6, "0.6"},
        {1e-7, "0.0000001"},
        {-1e-7, "-0.0000001"},
        {0.1 + 0.2, "0.30000000000000004"},
        {10000001.0, "10000001"},
        {1e22, "10000000000000000000000"},
        {0.0, "0"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text);
}

TEST(PlainDecimal, ExtremesAreWrittenOutInFull) {
    const std::string largest = plain_decimal(DBL_MAX);
    // DBL_MAX is about 1.797e308, hence 309 digits before the point.
    EXPECT_EQ(largest.size(), 309u);
    EXPECT_EQ(largest.substr(0, 6), "179769");
    const std::string smallest = plain_decimal(std::numeric_limits<double>::denorm_min());
    // The smallest double is about 4.94e-324, but the single digit 5 already identifies it, so 323
    // zeros and a 5 follow the point.
    EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
}

TEST(Kernel, IdentityTakesTheSampleAtPositionZeroInEveryRow) {
    const Kernel k = Kernel::identity();
    EXPECT_EQ(k.taps(), 4u);
    ASSERT_EQ(k.coefficients().size(), 64u * 4);
    // All rows are equal because identity ignores the phase: the second of the four taps is
    // position 0, and it holds 1.0 throughout.
    for (std::size_t p = 0; p < Kernel::kRows; ++p)
        EXPECT_THAT(row_of(k, p), ::testing::ElementsAre(0, 65536, 0, 0)) << "row " << p;
}

TEST(Kernel, CubicRowsAtPhaseZeroAndHalf) {
    const auto k = Kernel::cubic();
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->taps(), 4u);
    EXPECT_THAT(row_of(*k, 0), ::testing::ElementsAre(0, 65536, 0, 0));
    // At half a period the taps sit at t = -1.5, -0.5, 0.5 and 1.5 with weights -0.0625 and
    // 0.5625, and -0.0625 * 65536 = -4096.
    EXPECT_THAT(row_of(*k, 32), ::testing::ElementsAre(-4096, 36864, 36864, -4096));
    // Row 16 (t = -1.25, -0.25, 0.75, 1.75) in exact arithmetic: -0.0703125, 0.8671875,
    // 0.2265625, -0.0234375 of 65536.
    EXPECT_THAT(row_of(*k, 16), ::testing::ElementsAre(-4608, 56832, 14848, -1536));
}

TEST(Kernel, AverageOfOneSampleAtPhaseZeroIsThePointItself) {
    const auto k = Kernel::average(8, 1.0);
    ASSERT_TRUE(k.has_value());
    // Position 0 is tap taps / 2 - 1, here 3. A box one sample wide reaches from -0.5 to 0.5 and
    // so leaves nothing for the neighbours.
    EXPECT_THAT(row_of(*k, 0), ::testing::ElementsAre(0, 0, 0, 65536, 0, 0, 0, 0));
    // Half a period later the unit box straddles taps 3 and 4 equally.
    EXPECT_THAT(row_of(*k, 32), ::testing::ElementsAre(0, 0, 0, 32768, 32768, 0, 0, 0));
}

TEST(Kernel, SincRowMatchesTheWindowedSincAndEndsAtHalfTheTaps) {
    const auto k = Kernel::sinc(4, 0.25, 5.0);
    ASSERT_TRUE(k.has_value());
    // Row 0 sits at t = -1, 0, 1, 2: the last tap is on the window's edge and is 0; the
    // outer taps weigh 0.5 * sinc(0.5) * I0(5 * sqrt(0.75)) / I0(5) against 0.5 in the middle.
    const double outer = 0.5 * (std::sin(std::numbers::pi / 2) / (std::numbers::pi / 2)) *
                         std::cyl_bessel_i(0.0, 5.0 * std::sqrt(0.75)) / std::cyl_bessel_i(0.0, 5.0);
    // The row is scaled to sum to 1 before rounding, so the expected tap is outer / sum and not
    // outer itself.
    const double sum = 0.5 + 2 * outer;
    const auto row0 = row_of(*k, 0);
    EXPECT_EQ(row0[3], 0);
    EXPECT_EQ(row0[0], row0[2]);
    EXPECT_NEAR(row0[0], outer / sum * 65536, 0.5);
    // The rounding remainder goes to the largest tap, so the middle one is exactly what the two
    // outer taps leave of 65536.
    EXPECT_EQ(row0[1], 65536 - 2 * row0[0]);
}

TEST(Kernel, ExplicitRowsAreKeptAsGiven) {
    // The rows sum to 7 and 10, not 65536: explicit rows are neither scaled nor corrected. Making
    // row 5 different shows that each row stays at its own phase.
    std::vector<std::vector<std::int32_t>> rows(64, std::vector<std::int32_t>{131071, -131071, 7, 0});
    rows[5] = {1, 2, 3, 4};
    const auto k = Kernel::rows(rows);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->taps(), 4u);
    EXPECT_THAT(row_of(*k, 0), ::testing::ElementsAre(131071, -131071, 7, 0));
    EXPECT_THAT(row_of(*k, 5), ::testing::ElementsAre(1, 2, 3, 4));
}

TEST(Kernel, ParameterErrors) {
    const std::vector<std::int32_t> four(4, 0);
    const std::vector<std::vector<std::int32_t>> rows63(63, four);
    const std::vector<std::vector<std::int32_t>> rows_of_6(64, std::vector<std::int32_t>(6, 0));
    const std::vector<std::vector<std::int32_t>> rows_of_36(64, std::vector<std::int32_t>(36, 0));
    std::vector<std::vector<std::int32_t>> ragged(64, four);
    // Just the last row is longer, so a check of the first row alone would miss it. The message
    // still reports the 4 taps of the first row.
    ragged[63] = std::vector<std::int32_t>(8, 0);
    std::vector<std::vector<std::int32_t>> too_low(64, four);
    // The limit is symmetric: -131072 would fit an 18-bit two's complement number but is refused,
    // while -131071 is accepted above.
    too_low[10][2] = -131072;
    std::vector<std::vector<std::int32_t>> too_high(64, four);
    too_high[0][0] = 131072;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each bound is probed on its far side, for example width 7.000001 where 8 taps allow 7. The
    // NaN rows matter because every ordered comparison with NaN is false: a check written as width
    // <= 0 || width > taps - 1 would let it through. An r of 11 is refused with the same message
    // as bad band edges.
    const struct {
        Result<Kernel> got;
        const char* message;
    } cases[] = {
        {Kernel::average(0, 1.0), "0 taps (4..=32 in steps of 4)"},
        {Kernel::average(6, 1.0), "6 taps (4..=32 in steps of 4)"},
        {Kernel::average(36, 1.0), "36 taps (4..=32 in steps of 4)"},
        {Kernel::average(8, 0.0), "width 0 (0 < width <= taps - 1)"},
        {Kernel::average(8, -1.5), "width -1.5 (0 < width <= taps - 1)"},
        {Kernel::average(8, 7.000001), "width 7.000001 (0 < width <= taps - 1)"},
        {Kernel::average(8, nan), "width NaN (0 < width <= taps - 1)"},
        {Kernel::average(3, 0.0), "3 taps (4..=32 in steps of 4)"},  // taps are checked first
        {Kernel::sinc(2, 0.25, 5.0), "2 taps (4..=32 in steps of 4)"},
        {Kernel::sinc(8, 0.0, 5.0), "fc 0 (0 < fc < 0.5)"},
        {Kernel::sinc(8, 0.5, 5.0), "fc 0.5 (0 < fc < 0.5)"},
        {Kernel::sinc(8, 1e-7 - 1, 5.0), "fc -0.9999999 (0 < fc < 0.5)"},
        {Kernel::sinc(8, nan, 5.0), "fc NaN (0 < fc < 0.5)"},
        {Kernel::least_squares(33, 0.2, 0.35, 0), "33 taps (4..=32 in steps of 4)"},
        {Kernel::least_squares(32, 0.2, 0.5, 0), "fp 0.2, fs 0.5, r 0 (0 < fp < fs < 0.5)"},
        {Kernel::least_squares(32, 0.3, 0.2, 0), "fp 0.3, fs 0.2, r 0 (0 < fp < fs < 0.5)"},
        {Kernel::least_squares(32, 0.2, 0.2, 0), "fp 0.2, fs 0.2, r 0 (0 < fp < fs < 0.5)"},
        {Kernel::least_squares(32, 0.0, 0.2, 0), "fp 0, fs 0.2, r 0 (0 < fp < fs < 0.5)"},
        {Kernel::least_squares(32, 0.2, 0.35, 11), "fp 0.2, fs 0.35, r 11 (0 < fp < fs < 0.5)"},
        {Kernel::least_squares(32, 1e-7, nan, 0), "fp 0.0000001, fs NaN, r 0 (0 < fp < fs < 0.5)"},
        {Kernel::rows(rows63), "63 rows of 4 taps (need 64 rows, taps 4..=32 in steps of 4)"},
        {Kernel::rows({}), "0 rows of 0 taps (need 64 rows, taps 4..=32 in steps of 4)"},
        {Kernel::rows(rows_of_6), "64 rows of 6 taps (need 64 rows, taps 4..=32 in steps of 4)"},
        {Kernel::rows(rows_of_36), "64 rows of 36 taps (need 64 rows, taps 4..=32 in steps of 4)"},
        {Kernel::rows(ragged), "64 rows of 4 taps (need 64 rows, taps 4..=32 in steps of 4)"},
        {Kernel::rows(too_low), "coefficient exceeds the Q1.16 range"},
        {Kernel::rows(too_high), "coefficient exceeds the Q1.16 range"},
    };
    for (const auto& c : cases) expect_invalid(c.got, c.message);
}

TEST(Kernel, ForBandwidthRejectsOutsideTwentyMegahertz) {
    // The value 20000000.000000004 is the next double above 20 MHz, so the upper limit is exact,
    // and its message must show enough digits to tell it from the limit.
    const struct {
        double hz;
        const char* message;
    } cases[] = {
        {0.0, "bandwidth 0 Hz (0 < B <= 20 MHz)"},
        {-1e-7, "bandwidth -0.0000001 Hz (0 < B <= 20 MHz)"},
        {25e6, "bandwidth 25000000 Hz (0 < B <= 20 MHz)"},
        {20000000.000000004, "bandwidth 20000000.000000004 Hz (0 < B <= 20 MHz)"},
        {std::numeric_limits<double>::quiet_NaN(), "bandwidth NaN Hz (0 < B <= 20 MHz)"},
        {std::numeric_limits<double>::infinity(), "bandwidth inf Hz (0 < B <= 20 MHz)"},
    };
    for (const auto& c : cases) {
        const auto got = for_bandwidth(c.hz);
        ASSERT_FALSE(got.has_value()) << c.message;
        EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(got.error().message(), c.message);
        // The plan refuses with the same words, so a caller may use either function to validate a
        // bandwidth.
        EXPECT_EQ(plan_bandwidth(c.hz).error().message(), c.message);
    }
}

TEST(Kernel, BandwidthPlanChoosesDecimationAndPassband) {
    // The rows follow fp = hz * 2^r / 1e8, with the largest r up to 4 that keeps fp at or below
    // 0.2. For 5 MHz, r = 2 gives 5e6 * 4 / 1e8 = 0.2; one hertz more would exceed 0.2, so r drops
    // to 1 and fp to 0.10000002. Below 125 kHz r stays at 4 and fp is held at 0.02.
    const struct {
        double hz;
        std::uint8_t r;
        double fp;
    } cases[] = {
        {20e6, 0, 0.2},         {10000001.0, 0, 0.10000001}, {10e6, 1, 0.2},   {5000001.0, 1, 0.10000002},
        {5e6, 2, 0.2},          {2500001.0, 2, 0.10000004},  {2.5e6, 3, 0.2},  {1250001.0, 3, 0.10000008},
        {1.25e6, 4, 0.2},       {125000.0, 4, 0.02},         {1000.0, 4, 0.02}, {1e-7, 4, 0.02},
    };
    for (const auto& c : cases) {
        const auto plan = plan_bandwidth(c.hz);
        ASSERT_TRUE(plan.has_value()) << c.hz;
        EXPECT_EQ(plan->r, c.r) << c.hz;
        EXPECT_DOUBLE_EQ(plan->fp, c.fp) << c.hz;
        EXPECT_DOUBLE_EQ(plan->fs, c.fp + 0.15) << c.hz;
    }
}

TEST(Kernel, ForBandwidthIsTheLeastSquaresKernelOfItsPlan) {
    for (double hz : {20e6, 10e6, 3e6, 1000.0}) {
        const auto got = for_bandwidth(hz);
        ASSERT_TRUE(got.has_value()) << hz;
        const BandwidthPlan plan = *plan_bandwidth(hz);
        EXPECT_EQ(got->r, plan.r);
        EXPECT_EQ(got->kernel.taps(), 32u);
        // Compares whole kernels for equality, so for_bandwidth may add nothing to the plan beyond
        // the fixed choice of 32 taps.
        EXPECT_EQ(got->kernel, *Kernel::least_squares(32, plan.fp, plan.fs, plan.r)) << hz;
    }
}

// Every design and every parameter: each row sums to exactly 65536 within the engine's range.
TEST(Kernel, EveryDesignedRowSumsToUnity) {
    // Holds Results rather than kernels, so that a design that fails is reported by name in the
    // loop below instead of being dereferenced here.
    std::vector<std::pair<std::string, Result<Kernel>>> designs;
    designs.emplace_back("cubic", Kernel::cubic());
    for (std::uint32_t taps = 4; taps <= 32; taps += 4) {
        for (double width : {0.25, 1.0, 1.5, 2.75, static_cast<double>(taps) - 1.0})
            if (width <= taps - 1.0) designs.emplace_back(fmt::format("average {} {}", taps, width), Kernel::average(taps, width));
        for (double fc : {0.05, 0.2, 0.3, 0.45})
            for (double beta : {0.0, 5.0, 12.0})
                designs.emplace_back(fmt::format("sinc {} {} {}", taps, fc, beta), Kernel::sinc(taps, fc, beta));
    }
    // Least squares is tried with 16, 24 and 32 taps; other counts, down to 4, are compared with
    // the plain solver further below.
    for (std::uint32_t taps = 16; taps <= 32; taps += 8)
        for (std::uint8_t r : {0, 2, 4})
            for (auto [fp, fs] : {std::pair{0.02, 0.17}, std::pair{0.1, 0.3}, std::pair{0.2, 0.35}, std::pair{0.3, 0.45}})
                designs.emplace_back(fmt::format("least squares {} {} {} {}", taps, fp, fs, r),
                                     Kernel::least_squares(taps, fp, fs, r));
    for (double hz : {1.0, 1e5, 1.25e6, 2e6, 2.5e6, 4e6, 5e6, 7e6, 10e6, 15e6, 20e6}) {
        auto got = for_bandwidth(hz);
        designs.emplace_back(fmt::format("bandwidth {}", hz),
                             got ? Result<Kernel>(std::move(got->kernel)) : fail(got.error()));
    }
    for (const auto& [name, kernel] : designs) {
        ASSERT_TRUE(kernel.has_value()) << name << ": " << kernel.error().display();
        ASSERT_EQ(kernel->coefficients().size(), Kernel::kRows * kernel->taps()) << name;
        for (std::size_t p = 0; p < Kernel::kRows; ++p) {
            // Summed in 64 bits, so that coefficients far out of range cannot wrap round to a sum
            // that looks right.
            std::int64_t sum = 0;
            for (std::int32_t c : kernel->row(p)) {
                sum += c;
                EXPECT_LE(std::abs(c), Kernel::kMaxCoefficient) << name << " row " << p;
            }
            EXPECT_EQ(sum, 65536) << name << " row " << p;
        }
    }
}

TEST(KernelQuantisation, RoundsTiesToEvenAndCorrectsTheLargestTap) {
    // In the first row the last tap is 65530.5 steps, a tie that rounds to the even 65530, and 2 +
    // 4 + 0 + 65530 is 65536 with nothing left over. In the third, three times 21845.33 rounds to
    // 65535, and the missing unit goes to the first of the equal taps.
    const struct {
        std::vector<double> h;
        std::vector<std::int32_t> q;
    } cases[] = {
        // 0.5 / 65536 steps: 2.5 -> 2, 3.5 -> 4, -0.5 -> 0; the rest goes to the largest tap.
        {{2.5 / 65536, 3.5 / 65536, -0.5 / 65536, 1.0 - 5.5 / 65536}, {2, 4, 0, 65530}},
        // Two taps of equal largest magnitude: the first one takes the correction.
        {{0.5, 0.5, 1e-6, -1e-6}, {32768, 32768, 0, 0}},
        {{1.0 / 3, 1.0 / 3, 1.0 / 3, 0.0}, {21846, 21845, 21845, 0}},
        // Not normalised on input: divided by the row sum first.
        {{2.0, 6.0, 0.0, 0.0}, {16384, 49152, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> out;
        ASSERT_TRUE(kernel_design::quantise_row(c.h, out).has_value());
        EXPECT_EQ(out, c.q);
    }
}

TEST(KernelQuantisation, OutOfRangeAndDegenerateRowsFail) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first row sums to 1, so its 2.0 becomes 131072, one step past the limit. The third also
    // sums to 1, but 1e300 * 65536 has no 64-bit value, so the range must be tested before
    // converting to an integer. Infinity divided by an infinite sum is NaN.
    const std::vector<std::vector<double>> bad = {
        {-1.0, 2.0, 0.0, 0.0},           // 2.0 x 65536 is beyond 131071
        {1.0, -1.0, 0.0, 0.0},           // zero sum
        {1e300, -1e300, 1.0, 0.0},       // values far beyond 64 bits
        {nan, 1.0, 0.0, 0.0},            // a NaN poisons the sum: no row, not a unit impulse
        {std::numeric_limits<double>::infinity(), 1.0, 0.0, 0.0},
    };
    for (const auto& h : bad) {
        std::vector<std::int32_t> out;
        const auto got = kernel_design::quantise_row(h, out);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "coefficient exceeds the Q1.16 range");
        // A refused row must leave the output as it was, with none of its taps appended.
        EXPECT_TRUE(out.empty());
    }
}

// The definition itself: the combined impulse response at the undecimated rate and its energy.
double noise_gain_by_definition(const Kernel& kernel, unsigned r) {
    const std::size_t m = std::size_t{1} << r;
    // Two moving averages of length m in series have a triangular response of 2m - 1 samples that
    // sums to 1. For r = 1, m is 2 and the weights are 1/4, 2/4, 1/4; for r = 0 it is a single 1.
    std::vector<double> tri(2 * m - 1);
    for (std::size_t i = 0; i < tri.size(); ++i)
        tri[i] = (static_cast<double>(m) - std::abs(static_cast<double>(i) - static_cast<double>(m - 1))) /
                 static_cast<double>(m * m);
    double total = 0.0;
    for (std::size_t p = 0; p < Kernel::kRows; ++p) {
        // Neighbouring taps lie m input samples apart, so the response spans (taps - 1) * m
        // samples plus one triangle: 4 taps at m = 2 need 3 * 2 + 3 = 9.
        std::vector<double> s((kernel.taps() - 1) * m + tri.size(), 0.0);
        for (std::size_t k = 0; k < kernel.taps(); ++k)
            for (std::size_t i = 0; i < tri.size(); ++i) s[k * m + i] += kernel.row(p)[k] / 65536.0 * tri[i];
        for (double v : s) total += v * v;
    }
    // The gain is the mean over the phases, which takes each of the 64 as equally likely.
    return total / Kernel::kRows;
}

TEST(Kernel, NoiseGain) {
    EXPECT_EQ(noise_gain(Kernel::identity(), 0), 1.0);
    // Exact equality is fine here: 1/16 + 1/4 + 1/16 = 0.375 has no rounding in binary.
    EXPECT_EQ(noise_gain(Kernel::identity(), 1), 0.375);  // the triangle [0.25, 0.5, 0.25]
    const Kernel kernels[] = {*Kernel::cubic(), *Kernel::average(8, 3.0), *Kernel::sinc(12, 0.2, 6.0),
                              for_bandwidth(20e6)->kernel, for_bandwidth(1e6)->kernel};
    for (const Kernel& k : kernels)
        for (unsigned r = 0; r <= 5; ++r) {
            const double want = noise_gain_by_definition(k, r);
            EXPECT_NEAR(noise_gain(k, static_cast<std::uint8_t>(r)), want, want * 1e-12) << k.taps() << " taps, r " << r;
        }
    // Large exponents stay finite and keep shrinking with the decimator's bandwidth.
    const double g20 = noise_gain(Kernel::identity(), 20);
    const double g200 = noise_gain(Kernel::identity(), 200);
    EXPECT_GT(g20, 0.0);
    EXPECT_GT(g200, 0.0);
    EXPECT_LT(g200, g20);
}

}  // namespace
}  // namespace kestrix

namespace kestrix {
namespace {

TEST(Kernel, SincWithANonFiniteWindowFailsNamingBeta) {
    // The window divides by I0(beta), which grows roughly like e^beta, and a double overflows near
    // e^709. At 10000 the quotient would be meaningless, while the limit of 700 still leaves
    // finite values, as the last check shows.
    const struct {
        double beta;
        const char* message;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "beta NaN (a finite number, |beta| <= 700)"},
        {-std::numeric_limits<double>::infinity(), "beta -inf (a finite number, |beta| <= 700)"},
        {1e4, "beta 10000 (a finite number, |beta| <= 700)"},
        {700.5, "beta 700.5 (a finite number, |beta| <= 700)"},
    };
    for (const auto& c : cases) {
        const auto got = Kernel::sinc(8, 0.2, c.beta);
        ASSERT_FALSE(got.has_value()) << c.beta;
        EXPECT_EQ(got.error().message(), c.message);
    }
    EXPECT_TRUE(Kernel::sinc(8, 0.2, 700.0).has_value());
}

// Both figures are the worst over all 64 phases, not an average, so one bad row is enough to move
// them.
struct Response {
    double passband_error;     // largest |H * decimator - 1| over 0..fp
    double stopband_gain_db;   // largest |H| over fs..0.5, in dB
};

// Measured from the quantised rows: every phase's response against the target, on a grid
// three times finer than the design's and not aligned with it.
Response measure(const Kernel& k, double fp, double fs, unsigned r) {
    const double m = std::ldexp(1.0, static_cast<int>(r));
    const double pi = std::numbers::pi;
    // The starting values lie at the bottom of each scale, so the first grid point replaces them:
    // 0 for an error, -1000 dB for a gain.
    Response out{0.0, -1000.0};
    const int points = 1201;
    // Row p's response at f: e^(-2 pi i f p/64) times the sum of its taps at the phase-0 positions.
    auto responses = [&](double f, auto&& use) {
        // The factors e^(2 pi i f t) depend on the tap but not on the phase, so they are computed
        // once per frequency and shared by 64 rows. With 32 taps the positions run from -15 to 16.
        std::vector<std::complex<double>> at_tap(k.taps());
        for (std::uint32_t tap = 0; tap < k.taps(); ++tap)
            at_tap[tap] = std::polar(1.0, 2 * pi * f * (static_cast<double>(tap) - k.taps() / 2.0 + 1.0));
        for (std::size_t p = 0; p < Kernel::kRows; ++p) {
            std::complex<double> h = 0.0;
            for (std::uint32_t tap = 0; tap < k.taps(); ++tap) h += k.row(p)[tap] / 65536.0 * at_tap[tap];
            use(h * std::polar(1.0, -2 * pi * f * static_cast<double>(p) / 64.0));
        }
    };
    for (int i = 0; i < points; ++i) {
        // Runs from 0 to fp with both ends included. The first point is f = 0, where the decimator
        // formula would be 0 / 0, hence the separate 1.0 there.
        const double f = fp * i / (points - 1);
        // The 2^r decimator: two moving averages of length 2^r.
        const double dec = (r == 0 || f == 0.0) ? 1.0 : std::pow(std::sin(pi * f) / (m * std::sin(pi * f / m)), 2);
        responses(f, [&](std::complex<double> h) { out.passband_error = std::max(out.passband_error, std::abs(h * dec - 1.0)); });
        // The same index sweeps from fs to 0.5. The decimator is left out here, so the stopband
        // figure describes the kernel alone.
        responses(fs + (0.5 - fs) * i / (points - 1), [&](std::complex<double> h) {
            out.stopband_gain_db = std::max(out.stopband_gain_db, 20 * std::log10(std::abs(h)));
        });
    }
    return out;
}

// The figures the design reaches (32 taps, transition 0.15, stopband weighted ten times in
// power). A different grid, weight, target or constraint moves one of them out of its band.
TEST(Kernel, BandwidthKernelsMeetTheirPassbandAndStopband) {
    const struct {
        double hz;
        double passband_error;
        double stopband_db;
    } cases[] = {
        {20e6, 5.49e-4, -74.4}, {10e6, 5.62e-4, -73.6}, {4e6, 6.34e-4, -71.4},
        {2e6, 6.47e-4, -71.2},  {1e6, 6.42e-4, -70.9},  {100e3, 9.14e-5, -73.4},
    };
    for (const auto& c : cases) {
        const auto got = for_bandwidth(c.hz);
        ASSERT_TRUE(got.has_value());
        const BandwidthPlan plan = *plan_bandwidth(c.hz);
        const Response resp = measure(got->kernel, plan.fp, plan.fs, plan.r);
        // Bounded from below as well: an error far smaller than recorded also means that the
        // design has changed, so the table must then be measured again.
        EXPECT_GT(resp.passband_error, c.passband_error * 0.9) << c.hz;
        EXPECT_LT(resp.passband_error, c.passband_error * 1.1) << c.hz;
        EXPECT_NEAR(resp.stopband_gain_db, c.stopband_db, 0.5) << c.hz;
    }
}

// Measures in steps of 1/65536 how close h lies to halfway between two integers. With trunc and
// fabs it treats both signs alike: -2.5 steps gives 0.5 just as 2.5 does.
bool near_rounding_tie(double h) {
    const double frac = std::fabs(h * 65536 - std::trunc(h * 65536));
    return std::fabs(frac - 0.5) < 1e-6;
}

// One factorisation for all phases solves the same problems as one factorisation per phase.
TEST(Kernel, LeastSquaresRowsEqualThePerPhaseSolution) {
    const struct {
        std::uint32_t taps;
        double fp;
        double fs;
        std::uint8_t r;
    } cases[] = {
        {32, 0.2, 0.35, 0}, {32, 0.2, 0.35, 1}, {32, 0.02, 0.17, 4}, {32, 0.1000001, 0.2500001, 0},
        {4, 0.1, 0.4, 0},   {12, 0.15, 0.3, 2}, {20, 0.3, 0.45, 3},   {28, 0.05, 0.1, 10},
    };
    for (const auto& c : cases) {
        const auto fast = kernel_design::least_squares_rows(c.taps, c.fp, c.fs, c.r);
        const auto plain = reference::plain_least_squares_rows(c.taps, c.fp, c.fs, c.r);
        ASSERT_EQ(fast.size(), plain.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < fast.size(); ++i) worst = std::max(worst, std::fabs(fast[i] - plain[i]));
        EXPECT_LT(worst, 1e-9) << c.taps << " taps, fp " << c.fp;

        const auto kernel = Kernel::least_squares(c.taps, c.fp, c.fs, c.r);
        const auto plain_q = reference::plain_least_squares(c.taps, c.fp, c.fs, c.r);
        // The two solvers must also agree on whether the rows fit the coefficient range; if both
        // refuse, there is nothing to compare.
        ASSERT_EQ(kernel.has_value(), plain_q.has_value());
        if (!kernel) continue;
        for (std::size_t p = 0; p < Kernel::kRows; ++p) {
            const auto row = kernel->row(p);
            const std::vector<std::int32_t> want(plain_q->begin() + p * c.taps, plain_q->begin() + (p + 1) * c.taps);
            if (std::equal(row.begin(), row.end(), want.begin())) continue;
            // Only a value on a rounding tie may land one unit apart (and the row's correction with it).
            double sum = 0.0;
            // The quantiser divides by the row sum before rounding, so a tie has to be looked for
            // in the scaled value, not in the raw solution.
            for (std::size_t k = 0; k < c.taps; ++k) sum += plain[p * c.taps + k];
            bool tie = false;
            for (std::size_t k = 0; k < c.taps; ++k) {
                EXPECT_LE(std::abs(row[k] - want[k]), 1) << "row " << p;
                tie = tie || near_rounding_tie(plain[p * c.taps + k] / sum);
            }
            EXPECT_TRUE(tie) << c.taps << " taps, fp " << c.fp << ", row " << p << " differs without a tie";
        }
    }
}

}  // namespace
}  // namespace kestrix
