// Table columns of the tool's output: widths count characters, not UTF-8 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrix::cli {

// Number of characters (code points) of a UTF-8 text.
inline std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The text followed by blanks up to `width` characters (left-aligned).
inline std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    for (std::size_t n = char_count(s); n < width; ++n) out += ' ';
    return out;
}

}  // namespace kestrix::cli
