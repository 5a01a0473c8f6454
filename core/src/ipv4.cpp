/*
 * Converts IPv4 addresses between dotted-decimal text and a 32-bit number with the first octet in
 * the top byte; parsing is strict.
 */
#include "kestrix/ipv4.hpp"

#include <fmt/format.h>

namespace kestrix::platform {

std::string format_ipv4(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

bool parse_ipv4(std::string_view text, std::uint32_t& addr) {
    std::uint32_t out = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // Stopping after three digits keeps the value below 1000; a fourth digit then fails the
        // dot or end check.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 255) return false;
        // Leading zeros ("01") are not dotted-decimal.
        if (pos - start > 1 && text[start] == '0') return false;
        // Octets 1, 2, 3, 4 build up 0x01020304.
        out = (out << 8) | value;
    }
    if (pos != text.size()) return false;
    // Assigned only on success, so a failed parse leaves addr unchanged.
    addr = out;
    return true;
}

}  // namespace kestrix::platform
