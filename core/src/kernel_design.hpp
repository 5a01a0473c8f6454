// The parts of the kernel designs that a straightforward per-phase solution shares with
// the fast one, so that tests and benchmarks can hold the two side by side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/error.hpp"

namespace kestrix::kernel_design {

// Grid points of each band of the least-squares design.
inline constexpr std::size_t kBandPoints = 400;
inline constexpr std::size_t kGridPoints = 2 * kBandPoints;
// Every entry and the right-hand side of the last row, which holds the row sum at 1.
inline constexpr double kSumRowValue = 1000.0;

// Position of tap k of row p, in (decimated) sample periods from the point.
double tap_position(std::uint32_t taps, std::uint32_t k, std::size_t p);

// The least-squares frequency grid: kBandPoints passband points, then kBandPoints stopband points.
struct LsqGrid {
    std::array<double, kGridPoints> freq;
    std::array<double, kGridPoints> target;
    std::array<double, kGridPoints> weight;
};
LsqGrid least_squares_grid(double fp, double fs, std::uint8_t r);

// The 64 unquantised least-squares rows, row after row (parameters already checked).
std::vector<double> least_squares_rows(std::uint32_t taps, double fp, double fs, std::uint8_t r);

// Appends row h in Q1.16, summing to exactly 65536, or fails when a value leaves the range.
Result<void> quantise_row(std::span<const double> h, std::vector<std::int32_t>& out);

}  // namespace kestrix::kernel_design
