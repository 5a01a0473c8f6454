// Card information and settings over the serial port.
#include "commands.hpp"

namespace kestrix::cli {

Outcome<void> cmd_info(const Args&) { return not_built("info"); }

Outcome<void> cmd_selftest(const Args&) { return not_built("selftest"); }

Outcome<void> cmd_sfp(const Args&) { return not_built("sfp"); }

Outcome<void> cmd_range(const Args&) { return not_built("range"); }

Outcome<void> cmd_read(const Args&) { return not_built("read"); }

Outcome<void> cmd_net(const Args&) { return not_built("net"); }

}  // namespace kestrix::cli
