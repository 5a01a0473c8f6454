// The straightforward least-squares kernel design: one matrix and one QR factorisation
// per phase. The fast design is checked and measured against it.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kernel_design.hpp"
#include "kestrix/kernel.hpp"

namespace kestrix::reference {

// The 64 unquantised rows, row after row.
inline std::vector<double> plain_least_squares_rows(std::uint32_t taps, double fp, double fs, std::uint8_t r) {
    using namespace kernel_design;
    const LsqGrid grid = least_squares_grid(fp, fs, r);
    const auto n = static_cast<Eigen::Index>(taps);
    const auto m = static_cast<Eigen::Index>(2 * kGridPoints + 1);
    Eigen::MatrixXd a(m, n);
    Eigen::VectorXd b(m);
    std::vector<double> out;
    out.reserve(Kernel::kRows * taps);
    for (std::size_t p = 0; p < Kernel::kRows; ++p) {
        for (std::size_t j = 0; j < kGridPoints; ++j) {
            const double w = grid.weight[j];
            const auto row = static_cast<Eigen::Index>(2 * j);
            for (std::uint32_t k = 0; k < taps; ++k) {
                const double angle = 2.0 * std::numbers::pi * grid.freq[j] * tap_position(taps, k, p);
                a(row, k) = std::cos(angle) * w;
                a(row + 1, k) = std::sin(angle) * w;
            }
            b(row) = grid.target[j] * w;
            b(row + 1) = 0.0;
        }
        a.row(m - 1).setConstant(kSumRowValue);
        b(m - 1) = kSumRowValue;
        const Eigen::VectorXd h = a.householderQr().solve(b);
        out.insert(out.end(), h.data(), h.data() + n);
    }
    return out;
}

// The same rows quantised as the core quantises them.
inline Result<std::vector<std::int32_t>> plain_least_squares(std::uint32_t taps, double fp, double fs,
                                                            std::uint8_t r) {
    const std::vector<double> h = plain_least_squares_rows(taps, fp, fs, r);
    std::vector<std::int32_t> out;
    for (std::size_t p = 0; p < Kernel::kRows; ++p)
        KESTRIX_TRY(kernel_design::quantise_row(std::span<const double>(h).subspan(p * taps, taps), out));
    return out;
}

}  // namespace kestrix::reference
