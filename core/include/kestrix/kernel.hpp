// Polyphase resampling kernels of the acquisition engine: designs, Q1.16 quantisation,
// the choice of kernel and decimation for a signal bandwidth, and the noise gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/error.hpp"

namespace kestrix {

// Nominal sample clock of the card, where a conversion has no measured value.
inline constexpr double kNominalSampleClockHz = 100'000'000.0;

// 64 rows (phases p/64 of a sample period) of `taps` signed Q1.16 coefficients.
// Tap k of row p sits at k - taps/2 + 1 - p/64 (decimated) sample periods from the point.
// Frequencies of the designs are in cycles per decimated sample (Nyquist = 0.5).
class Kernel {
public:
    static constexpr std::size_t kRows = 64;
    // Q1.16 unity; every designed row sums to it exactly.
    static constexpr std::int32_t kOne = 65536;
    // The engine's 18-bit coefficients hold -kMaxCoefficient..=kMaxCoefficient.
    static constexpr std::int32_t kMaxCoefficient = 131071;

    // 4 taps, every row [0, 65536, 0, 0]: the nearest earlier sample, no filtering.
    static Kernel identity();
    // 4 taps, cubic convolution (parameter -0.5).
    static Result<Kernel> cubic();
    // A box of `width` samples, 0 < width <= taps - 1.
    static Result<Kernel> average(std::uint32_t taps, double width);
    // Kaiser-windowed sinc low-pass with cut-off 0 < fc < 0.5 and window parameter beta.
    static Result<Kernel> sinc(std::uint32_t taps, double fc, double beta);
    // Weighted least-squares low-pass, passband 0..fp, stopband fs..0.5 (0 < fp < fs < 0.5),
    // whose passband undoes the droop of the engine's 2^r decimator (r <= 10).
    static Result<Kernel> least_squares(std::uint32_t taps, double fp, double fs, std::uint8_t r);
    // Explicit rows: exactly 64 of one length in 4..=32 (a multiple of 4), every value
    // within the Q1.16 range; not normalised.
    static Result<Kernel> rows(std::span<const std::vector<std::int32_t>> rows);

    std::uint32_t taps() const { return taps_; }
    // Row p (0..63), `taps` coefficients.
    std::span<const std::int32_t> row(std::size_t p) const {
        return std::span<const std::int32_t>(coefficients_).subspan(p * taps_, taps_);
    }
    // All 64 x taps coefficients, row after row.
    std::span<const std::int32_t> coefficients() const { return coefficients_; }

    bool operator==(const Kernel&) const = default;

private:
    Kernel(std::uint32_t taps, std::vector<std::int32_t> coefficients)
        : taps_(taps), coefficients_(std::move(coefficients)) {}
    std::uint32_t taps_;
    std::vector<std::int32_t> coefficients_;
};

// A kernel together with the decimation exponent r it was designed for.
struct BandwidthKernel {
    Kernel kernel;
    std::uint8_t r;
};

// The design parameters chosen for a signal bandwidth (see for_bandwidth).
struct BandwidthPlan {
    std::uint8_t r;
    double fp;
    double fs;
};

// Decimation and passband for a bandwidth of 0 < hz <= 20 MHz: r from the 100 MHz sample
// clock, fp = max(hz * 2^r / 1e8, 0.02), fs = fp + 0.15.
Result<BandwidthPlan> plan_bandwidth(double hz);
// The 32-tap least-squares kernel and decimation exponent of plan_bandwidth(hz).
Result<BandwidthKernel> for_bandwidth(double hz);
// White-noise power gain of the 2^r decimator followed by the kernel, averaged over the rows.
double noise_gain(const Kernel& kernel, std::uint8_t r);

}  // namespace kestrix
