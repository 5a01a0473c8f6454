// Serial port discovery, the card's log and raw AT commands.
#include "commands.hpp"

namespace kestrix::cli {

Outcome<void> cmd_ports(const Args&) { return not_built("ports"); }

Outcome<void> cmd_log(const Args&) { return not_built("log"); }

Outcome<void> cmd_at(const Args&) { return not_built("at"); }

}  // namespace kestrix::cli
