#include "decimal.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace kestrix {

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest digits in fixed form: at most 309 integer digits (the largest double)
    // or 324 fractional digits (the smallest subnormal), plus sign and point.
    std::array<char, 400> buf;
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    return std::string(buf.data(), res.ptr);
}

}  // namespace kestrix
