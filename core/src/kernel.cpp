#include "kestrix/kernel.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "decimal.hpp"
#include "kernel_design.hpp"

namespace kestrix {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr std::size_t kMaxTaps = 32;

Error range_error() { return Error::invalid_argument("coefficient exceeds the Q1.16 range"); }

}  // namespace

namespace kernel_design {

namespace {

__extension__ typedef __int128 Wide;

// Ties to even whatever the floating-point environment says; values beyond the 64-bit range
// saturate.
std::int64_t round_half_even(double x) {
    if (x >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (x < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    const double rounded = std::fabs(x - std::trunc(x)) == 0.5 ? 2.0 * std::round(x / 2.0) : std::round(x);
    return static_cast<std::int64_t>(rounded);
}

// The inverse of the engine's decimator (two cascaded moving averages of length 2^r).
double passband_target(double f, std::uint8_t r) {
    if (r == 0 || std::fabs(f) < 1e-12) return 1.0;
    const double m = std::ldexp(1.0, r);
    const double num = m * std::sin(kPi * f / m);
    if (num == 0.0) return 1.0;
    const double ratio = num / std::sin(kPi * f);
    return ratio * ratio;
}

}  // namespace

double tap_position(std::uint32_t taps, std::uint32_t k, std::size_t p) {
    const auto whole = static_cast<std::int64_t>(k) - static_cast<std::int64_t>(taps / 2) + 1;
    return static_cast<double>(whole) - static_cast<double>(p) / static_cast<double>(Kernel::kRows);
}

LsqGrid least_squares_grid(double fp, double fs, std::uint8_t r) {
    LsqGrid grid;
    const double last = static_cast<double>(kBandPoints - 1);
    const double stop_weight = std::sqrt(10.0);
    for (std::size_t j = 0; j < kBandPoints; ++j) {
        const double jd = static_cast<double>(j);
        const double pass = jd * fp / last;
        grid.freq[j] = pass;
        grid.target[j] = passband_target(pass, r);
        grid.weight[j] = 1.0;
        grid.freq[kBandPoints + j] = fs + jd * (0.5 - fs) / last;
        grid.target[kBandPoints + j] = 0.0;
        grid.weight[kBandPoints + j] = stop_weight;
    }
    return grid;
}

// The 64 phase problems differ only by a shift of every tap position by p/64. At grid
// frequency f that turns each (cos, sin) row pair of phase 0 by the angle 2*pi*f*p/64, an
// orthogonal change of rows; the constraint row stays. So one QR factorisation of the
// phase-0 matrix serves every phase once the inverse turn goes to the right-hand side
// instead: (D*w, 0) becomes (D*w*cos, D*w*sin). Only the passband pairs and the
// constraint row have a right-hand side at all, so only those rows of Q are needed.
std::vector<double> least_squares_rows(std::uint32_t taps, double fp, double fs, std::uint8_t r) {
    const LsqGrid grid = least_squares_grid(fp, fs, r);
    const auto n = static_cast<Eigen::Index>(taps);
    const auto m = static_cast<Eigen::Index>(2 * kGridPoints + 1);
    const auto phases = static_cast<Eigen::Index>(Kernel::kRows);
    const auto pass_rows = static_cast<Eigen::Index>(2 * kBandPoints);
    const std::int64_t half = taps / 2;

    // Phase-0 positions are the integers 1 - half..half; cos is even and sin odd, so the
    // non-negative positions give every entry.
    Eigen::MatrixXd a(m, n);
    std::array<double, kMaxTaps / 2 + 1> cos_t;
    std::array<double, kMaxTaps / 2 + 1> sin_t;
    for (std::size_t j = 0; j < kGridPoints; ++j) {
        for (std::int64_t t = 0; t <= half; ++t) {
            const double angle = 2.0 * kPi * grid.freq[j] * static_cast<double>(t);
            cos_t[static_cast<std::size_t>(t)] = std::cos(angle);
            sin_t[static_cast<std::size_t>(t)] = std::sin(angle);
        }
        const double w = grid.weight[j];
        const auto row = static_cast<Eigen::Index>(2 * j);
        for (Eigen::Index k = 0; k < n; ++k) {
            const std::int64_t t = k - half + 1;
            const auto at = static_cast<std::size_t>(t < 0 ? -t : t);
            a(row, k) = cos_t[at] * w;
            a(row + 1, k) = (t < 0 ? -sin_t[at] : sin_t[at]) * w;
        }
    }
    a.row(m - 1).setConstant(kSumRowValue);

    // Turn of phase p = 8a + b as the sum of two angles, so that each grid point needs 16
    // sine-cosine pairs instead of 64.
    constexpr std::size_t kStep = 8;
    Eigen::MatrixXd rhs(pass_rows, phases);
    std::array<double, Kernel::kRows / kStep> cos_a;
    std::array<double, Kernel::kRows / kStep> sin_a;
    std::array<double, kStep> cos_b;
    std::array<double, kStep> sin_b;
    for (std::size_t j = 0; j < kBandPoints; ++j) {
        const double turn = 2.0 * kPi * grid.freq[j] / static_cast<double>(Kernel::kRows);
        for (std::size_t i = 0; i < kStep; ++i) {
            cos_a[i] = std::cos(turn * static_cast<double>(i * kStep));
            sin_a[i] = std::sin(turn * static_cast<double>(i * kStep));
            cos_b[i] = std::cos(turn * static_cast<double>(i));
            sin_b[i] = std::sin(turn * static_cast<double>(i));
        }
        const double dw = grid.target[j] * grid.weight[j];
        const auto row = static_cast<Eigen::Index>(2 * j);
        for (std::size_t p = 0; p < Kernel::kRows; ++p) {
            const std::size_t ia = p / kStep;
            const std::size_t ib = p % kStep;
            const auto col = static_cast<Eigen::Index>(p);
            rhs(row, col) = dw * (cos_a[ia] * cos_b[ib] - sin_a[ia] * sin_b[ib]);
            rhs(row + 1, col) = dw * (sin_a[ia] * cos_b[ib] + cos_a[ia] * sin_b[ib]);
        }
    }

    // Factorised in place: the phase-0 matrix is not needed afterwards.
    const Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(a);
    // The first n columns of Q, accumulated backwards: reflector k leaves columns < k of
    // [I; 0] alone, which halves the work of applying Q to the whole of [I; 0].
    Eigen::MatrixXd q = Eigen::MatrixXd::Identity(m, n);
    Eigen::VectorXd workspace(n);
    for (Eigen::Index k = n - 1; k >= 0; --k) {
        q.bottomRightCorner(m - k, n - k)
            .applyHouseholderOnTheLeft(qr.matrixQR().col(k).tail(m - k - 1), qr.hCoeffs()(k), workspace.data());
    }
    Eigen::MatrixXd qtb = q.topRows(pass_rows).transpose() * rhs;
    qtb.colwise() += q.row(m - 1).transpose() * kSumRowValue;
    const Eigen::MatrixXd h = qr.matrixQR().topLeftCorner(n, n).triangularView<Eigen::Upper>().solve(qtb);

    std::vector<double> out(static_cast<std::size_t>(n * phases));
    Eigen::Map<Eigen::MatrixXd>(out.data(), n, phases) = h;
    return out;
}

Result<void> quantise_row(std::span<const double> h, std::vector<std::int32_t>& out) {
    double sum = 0.0;
    for (double v : h) sum += v;
    std::array<Wide, kMaxTaps> q{};
    Wide total = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < h.size(); ++k) {
        const double scaled = h[k] / sum * static_cast<double>(Kernel::kOne);
        // A NaN (from a NaN or infinite design value) has no coefficient; taking it as 0
        // would pass a meaningless row off as a design.
        if (std::isnan(scaled)) return fail(range_error());
        q[k] = round_half_even(scaled);
        total += q[k];
        const Wide mag = q[k] < 0 ? -q[k] : q[k];
        const Wide best = q[largest] < 0 ? -q[largest] : q[largest];
        if (mag > best) largest = k;
    }
    q[largest] += Kernel::kOne - total;
    for (std::size_t k = 0; k < h.size(); ++k) {
        if (q[k] > Kernel::kMaxCoefficient || q[k] < -Kernel::kMaxCoefficient)
            return fail(range_error());
    }
    for (std::size_t k = 0; k < h.size(); ++k) out.push_back(static_cast<std::int32_t>(q[k]));
    return {};
}

}  // namespace kernel_design

namespace {

constexpr double kMaxBandwidthHz = 20'000'000.0;

bool valid_taps(std::size_t taps) { return taps >= 4 && taps <= 32 && taps % 4 == 0; }

Result<void> check_taps(std::uint32_t taps) {
    if (valid_taps(taps)) return {};
    return fail(Error::invalid_argument(fmt::format("{} taps (4..=32 in steps of 4)", taps)));
}

// Row after row, the coefficients weight(t) at every tap position, each row quantised.
template <typename Weight>
Result<std::vector<std::int32_t>> design_rows(std::uint32_t taps, Weight weight) {
    std::vector<std::int32_t> out;
    out.reserve(Kernel::kRows * taps);
    std::vector<double> h(taps);
    for (std::size_t p = 0; p < Kernel::kRows; ++p) {
        for (std::uint32_t k = 0; k < taps; ++k) h[k] = weight(kernel_design::tap_position(taps, k, p));
        KESTRIX_TRY(kernel_design::quantise_row(h, out));
    }
    return out;
}

// I0 by its power series.
double bessel_i0(double z) {
    const double quarter_z2 = z * z / 4.0;
    double sum = 1.0;
    double term = 1.0;
    for (int m = 1; m <= 199; ++m) {
        term = term * quarter_z2 / static_cast<double>(m * m);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

}  // namespace

Kernel Kernel::identity() {
    std::vector<std::int32_t> coefficients(kRows * 4, 0);
    for (std::size_t p = 0; p < kRows; ++p) coefficients[p * 4 + 1] = kOne;
    return Kernel(4, std::move(coefficients));
}

Result<Kernel> Kernel::cubic() {
    KESTRIX_TRY_ASSIGN(auto coefficients, design_rows(4, [](double t) {
                           const double a = std::fabs(t);
                           if (a < 1.0) return 1.5 * a * a * a - 2.5 * a * a + 1.0;
                           if (a < 2.0) return -0.5 * a * a * a + 2.5 * a * a - 4.0 * a + 2.0;
                           return 0.0;
                       }));
    return Kernel(4, std::move(coefficients));
}

Result<Kernel> Kernel::average(std::uint32_t taps, double width) {
    KESTRIX_TRY(check_taps(taps));
    if (!(width > 0.0 && width <= static_cast<double>(taps) - 1.0))
        return fail(Error::invalid_argument(fmt::format("width {} (0 < width <= taps - 1)", plain_decimal(width))));
    const double half_width = width / 2.0;
    KESTRIX_TRY_ASSIGN(auto coefficients, design_rows(taps, [half_width](double t) {
                           return std::max(std::min(half_width, t + 0.5) - std::max(-half_width, t - 0.5), 0.0);
                       }));
    return Kernel(taps, std::move(coefficients));
}

Result<Kernel> Kernel::sinc(std::uint32_t taps, double fc, double beta) {
    KESTRIX_TRY(check_taps(taps));
    if (!(fc > 0.0 && fc < 0.5))
        return fail(Error::invalid_argument(fmt::format("fc {} (0 < fc < 0.5)", plain_decimal(fc))));
    // Far beyond 700 the window's I0 overflows, and every coefficient would come out as the
    // quantisation's range error, which says nothing about beta.
    if (!(std::fabs(beta) <= 700.0))
        return fail(Error::invalid_argument(fmt::format("beta {} (a finite number, |beta| <= 700)", plain_decimal(beta))));
    const double half = static_cast<double>(taps / 2);
    const double i0_beta = bessel_i0(beta);
    KESTRIX_TRY_ASSIGN(auto coefficients, design_rows(taps, [=](double t) {
                           if (!(std::fabs(t) < half)) return 0.0;
                           const double x = std::max(1.0 - (t / half) * (t / half), 0.0);
                           const double window = bessel_i0(beta * std::sqrt(x)) / i0_beta;
                           const double u = 2.0 * fc * t;
                           const double sinc_u = u == 0.0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
                           return 2.0 * fc * sinc_u * window;
                       }));
    return Kernel(taps, std::move(coefficients));
}

Result<Kernel> Kernel::least_squares(std::uint32_t taps, double fp, double fs, std::uint8_t r) {
    KESTRIX_TRY(check_taps(taps));
    if (!(fp > 0.0 && r <= 10 && fs < 0.5 && fp < fs))
        return fail(Error::invalid_argument(fmt::format("fp {}, fs {}, r {} (0 < fp < fs < 0.5)", plain_decimal(fp),
                                                        plain_decimal(fs), static_cast<unsigned>(r))));
    const std::vector<double> h = kernel_design::least_squares_rows(taps, fp, fs, r);
    std::vector<std::int32_t> coefficients;
    coefficients.reserve(h.size());
    for (std::size_t p = 0; p < kRows; ++p)
        KESTRIX_TRY(kernel_design::quantise_row(std::span<const double>(h).subspan(p * taps, taps), coefficients));
    return Kernel(taps, std::move(coefficients));
}

Result<Kernel> Kernel::rows(std::span<const std::vector<std::int32_t>> rows) {
    const std::size_t taps = rows.empty() ? 0 : rows.front().size();
    const bool same_length =
        std::all_of(rows.begin(), rows.end(), [taps](const auto& row) { return row.size() == taps; });
    if (rows.size() != kRows || !same_length || !valid_taps(taps))
        return fail(Error::invalid_argument(fmt::format(
            "{} rows of {} taps (need 64 rows, taps 4..=32 in steps of 4)", rows.size(), taps)));
    std::vector<std::int32_t> coefficients;
    coefficients.reserve(kRows * taps);
    for (const auto& row : rows) {
        for (std::int32_t c : row) {
            if (c > kMaxCoefficient || c < -kMaxCoefficient)
                return fail(range_error());
            coefficients.push_back(c);
        }
    }
    return Kernel(static_cast<std::uint32_t>(taps), std::move(coefficients));
}

Result<BandwidthPlan> plan_bandwidth(double hz) {
    if (!(hz > 0.0 && hz <= kMaxBandwidthHz))
        return fail(Error::invalid_argument(fmt::format("bandwidth {} Hz (0 < B <= 20 MHz)", plain_decimal(hz))));
    std::uint8_t r = 4;
    if (hz > 10'000'000.0)
        r = 0;
    else if (hz > 5'000'000.0)
        r = 1;
    else if (hz > 2'500'000.0)
        r = 2;
    else if (hz > 1'250'000.0)
        r = 3;
    const double fp = std::max(hz * std::ldexp(1.0, r) / kNominalSampleClockHz, 0.02);
    return BandwidthPlan{r, fp, fp + 0.15};
}

Result<BandwidthKernel> for_bandwidth(double hz) {
    KESTRIX_TRY_ASSIGN(const BandwidthPlan plan, plan_bandwidth(hz));
    KESTRIX_TRY_ASSIGN(Kernel kernel, Kernel::least_squares(32, plan.fp, plan.fs, plan.r));
    return BandwidthKernel{std::move(kernel), plan.r};
}

// The decimator's impulse response is the triangle T of length 2^(r+1) - 1, and kernel taps
// sit 2^r samples apart, so only the triangle's autocorrelation at lags 0 and 2^r enters the
// energy of the combined response: sum q_k^2 * R(0) + 2 * sum q_k q_{k+1} * R(2^r), with
// R(0) = (2M^2 + 1) / (3M^3) and R(M) = (M^2 - 1) / (6M^3) for M = 2^r. This stays exact and
// cheap for any r, where forming the response itself would need 2^r samples per tap.
double noise_gain(const Kernel& kernel, std::uint8_t r) {
    const double m = std::ldexp(1.0, r);
    const double m3 = m * m * m;
    const double lag0 = (2.0 * m * m + 1.0) / (3.0 * m3);
    const double lag1 = (m * m - 1.0) / (6.0 * m3);
    double total = 0.0;
    for (std::size_t p = 0; p < Kernel::kRows; ++p) {
        const auto row = kernel.row(p);
        double squares = 0.0;
        double neighbours = 0.0;
        for (std::size_t k = 0; k < row.size(); ++k) {
            const double a = static_cast<double>(row[k]) / static_cast<double>(Kernel::kOne);
            squares += a * a;
            if (k + 1 < row.size()) neighbours += a * static_cast<double>(row[k + 1]) / static_cast<double>(Kernel::kOne);
        }
        total += squares * lag0 + 2.0 * neighbours * lag1;
    }
    return total / static_cast<double>(Kernel::kRows);
}

}  // namespace kestrix
