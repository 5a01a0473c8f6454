// How the tool finds the card's USB serial port and opens it for AT commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "kestrix/at.hpp"

namespace kestrix::cli {

// The card's USB serial chip.
inline constexpr std::uint16_t kCardVid = 0x1A86;
inline constexpr std::uint16_t kCardPid = 0x55D3;

struct PortEntry {
    std::string name;
    std::string product;  // empty for ports that are not USB or report none
    bool is_usb = false;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
};

// Whether a card answers on a port; true when ATI answers and parses within 1 s.
using Prober = std::function<bool(const std::string& name)>;

// A USB port with the card chip's identity.
bool is_card_candidate(const PortEntry& port);
// The system's serial ports sorted by name; empty when they cannot be listed.
std::vector<PortEntry> list_ports();
// Opens the port, resynchronises and asks ATI with a 1 s time-out; never fails.
bool probe_port(const std::string& name);
// --port, else KESTRIX_PORT (an empty variable counts as unset).
std::optional<std::string> port_option(const Args& args);
// The card's port among the listed ones: the only candidate, or the only one of
// several that answers the prober.
Outcome<std::string> choose_card_port(const std::vector<PortEntry>& ports, const Prober& probe);
// port_option when given (not probed), else choose_card_port over list_ports.
Outcome<std::string> find_card_port(const Args& args);
// The card's port, opened, on which the card has answered "AT".
Outcome<AtPort> open_card_port(const Args& args);
// Makes the signals that end the program (interrupt, termination, hang-up) let go of
// the serial ports it holds first, then end it as before; ignored signals stay ignored.
void release_ports_on_fatal_signals();
// Time-out of a line typed in the at command: 90 s for AT+SELFTEST and AT+ADC=...
// (any letter case), 8 s otherwise.
std::chrono::seconds typed_command_timeout(std::string_view line);
// The listing of the ports command (USB ports only unless `all`); candidates are probed.
std::string port_table(const std::vector<PortEntry>& ports, bool all, const Prober& probe);

}  // namespace kestrix::cli
