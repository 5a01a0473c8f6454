// What the command handlers share for reaching the card over the optical link and
// for naming its inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "args.hpp"
#include "kestrix/board.hpp"
#include "kestrix/device.hpp"
#include "kestrix/monitor.hpp"

namespace kestrix::cli {

// One input (S0A..S2D or an index), a slot (S0..S2) or ALL, in any case.
Outcome<Target> parse_target(std::string_view text);
// Comma-separated targets as a 12-bit channel mask; empty items are skipped.
Outcome<std::uint16_t> parse_channel_list(std::string_view text);
// --window (default 1) as a statistics window.
Outcome<Window> window_option(const Args& args);
// --range as an input range; nothing when the option is absent.
Outcome<std::optional<Range>> range_option(const Args& args);
// Opens the card at --ip / KESTRIX_IP with the ports of the environment. When the
// default host data port is taken, says so on standard error and lets the system
// choose one. A card that does not answer fails with the checklist message.
Outcome<Device> connect_device(const Args& args);

}  // namespace kestrix::cli
