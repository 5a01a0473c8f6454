// Small text helpers shared by the parsers (byte positions; letters and digits are ASCII).
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrix {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Non-ASCII white space in UTF-8: U+0085 and U+00A0 as two bytes; U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000 (the ideographic space an input method types)
// as three bytes packed big-endian into one number.
inline bool is_space2(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }
inline bool is_space3(unsigned long c) {
    return c == 0xE19A80 || (c >= 0xE28080 && c <= 0xE2808A) || c == 0xE280A8 || c == 0xE280A9 ||
           c == 0xE280AF || c == 0xE2819F || c == 0xE38080;
}

// Byte length of the white-space character at the start (at_end false) or at the end of s; 0 if none.
inline std::size_t space_length(std::string_view s, bool at_end) {
    auto byte = [&](std::size_t from_edge, std::size_t width) {
        return static_cast<unsigned char>(s[at_end ? s.size() - width + from_edge : from_edge]);
    };
    if (s.empty()) return 0;
    if (is_space(static_cast<char>(byte(0, 1)))) return 1;
    if (s.size() >= 2 && is_space2(byte(0, 2), byte(1, 2))) return 2;
    if (s.size() >= 3 && is_space3(static_cast<unsigned long>(byte(0, 3)) << 16 | byte(1, 3) << 8 | byte(2, 3)))
        return 3;
    return 0;
}

// Trims Unicode white space (ASCII and the UTF-8 encoded kinds above) at both ends.
inline std::string_view trim(std::string_view s) {
    while (const std::size_t n = space_length(s, false)) s.remove_prefix(n);
    while (const std::size_t n = space_length(s, true)) s.remove_suffix(n);
    return s;
}

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

}  // namespace kestrix
