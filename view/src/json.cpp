/*
 * Escapes text for the hand-built JSON messages, either appended to an existing string or returned
 * as a new one.
 */
#include "json.hpp"

#include <fmt/format.h>

namespace kestrix::view {

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Bytes from 0x80 up, as in UTF-8 Chinese, pass unchanged; the cast keeps them from
            // comparing as negative.
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

}  // namespace kestrix::view
