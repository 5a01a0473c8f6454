// IPv4 addresses as text: host byte order, first octet in bits 31-24.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix::platform {

// Dotted-decimal text of an address.
std::string format_ipv4(std::uint32_t addr);
// Four decimal numbers 0..255 separated by points, nothing else; false otherwise.
bool parse_ipv4(std::string_view text, std::uint32_t& addr);

}  // namespace kestrix::platform
