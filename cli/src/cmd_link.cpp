// Commands over the optical link.
#include "commands.hpp"

namespace kestrix::cli {

Outcome<void> cmd_reg(const Args&) { return not_built("reg"); }

Outcome<void> cmd_link(const Args&) { return not_built("link"); }

Outcome<void> cmd_monitor(const Args&) { return not_built("monitor"); }

Outcome<void> cmd_raw(const Args&) { return not_built("raw"); }

}  // namespace kestrix::cli
