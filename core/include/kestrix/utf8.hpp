// UTF-8 validity, byte by byte: shared by the lossy decoding of serial answers and
// the text checks of the C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrix {

// Length of the valid UTF-8 sequence at s[i], or of its longest valid prefix
// (negated) when the sequence is broken; the maximal-subpart rule of lossy decoding.
inline int utf8_sequence(std::span<const std::uint8_t> s, std::size_t i) {
    const std::uint8_t b = s[i];
    if (b < 0x80) return 1;
    int len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        const std::size_t j = i + static_cast<std::size_t>(k);
        if (j >= s.size()) return -k;
        const std::uint8_t c = s[j];
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) return -k;
    }
    return len;
}

// True when every byte of text belongs to a valid UTF-8 sequence.
inline bool is_utf8(std::string_view text) {
    const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (std::size_t i = 0; i < s.size();) {
        const int n = utf8_sequence(s, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kestrix
