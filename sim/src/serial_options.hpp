// The kestrix-sim options of the card's serial side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kestrix/error.hpp"
#include "serial_pty.hpp"

namespace kestrix::sim {

// When args[i] is a serial option, applies it (taking its value, i moves past it)
// and gives true; false leaves everything as it was. InvalidArgument for a missing value.
Result<bool> take_serial_option(const std::vector<std::string>& args, std::size_t& i, SerialOptions& options);
// The help section of these options.
const char* serial_help_text();

}  // namespace kestrix::sim
