// The command handlers of the kestrix tool, one family per source file.
#pragma once

#include <string_view>

#include "args.hpp"

namespace kestrix::cli {

extern const char* const kHelpText;

using Handler = Outcome<void> (*)(const Args&);

// The handler of a command word; nullptr for a word that is not a command.
Handler find_handler(std::string_view word);

// Prints the help text and one line feed.
Outcome<void> cmd_help(const Args& args);

// Optical link (cmd_link.cpp).
Outcome<void> cmd_reg(const Args& args);
Outcome<void> cmd_link(const Args& args);
Outcome<void> cmd_monitor(const Args& args);
Outcome<void> cmd_raw(const Args& args);
// Acquisitions (cmd_acquire.cpp).
Outcome<void> cmd_acquire(const Args& args);
Outcome<void> cmd_trigger(const Args& args);
// Serial port discovery, log and raw AT (cmd_serial.cpp).
Outcome<void> cmd_ports(const Args& args);
Outcome<void> cmd_log(const Args& args);
Outcome<void> cmd_at(const Args& args);
// Card information and settings over the serial port (cmd_card.cpp).
Outcome<void> cmd_info(const Args& args);
Outcome<void> cmd_selftest(const Args& args);
Outcome<void> cmd_sfp(const Args& args);
Outcome<void> cmd_range(const Args& args);
Outcome<void> cmd_read(const Args& args);
Outcome<void> cmd_net(const Args& args);
// End-to-end check (cmd_check.cpp).
Outcome<void> cmd_check(const Args& args);

}  // namespace kestrix::cli
