// The command line of kestrix-view. The card is named as for kestrix: --ip / KESTRIX_IP,
// KESTRIX_CTRL_PORT, --port / KESTRIX_PORT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/error.hpp"
#include "kestrix/program.hpp"

namespace kestrix::view {

struct Options {
    std::uint32_t card_ip = 0xC0A80180;  // 192.168.1.128, first octet in bits 31-24
    std::uint16_t ctrl_port = 5001;
    std::optional<std::string> serial_port;  // none: the ranges and the serial side are not shown
    std::uint32_t listen_ip = 0x7F000001;    // 127.0.0.1
    std::uint16_t http_port = 8240;          // 0: the system chooses
    bool allow_control = false;
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program's name; InvalidArgument with a message for
// the user (in Chinese) on anything it does not take.
Result<Options> parse_options(const std::vector<std::string>& args, Getenv getenv);
// Whether the address is one of 127.0.0.0/8.
constexpr bool is_loopback(std::uint32_t ip) { return (ip >> 24) == 127; }
// The text of --help.
const char* help_text();

}  // namespace kestrix::view
