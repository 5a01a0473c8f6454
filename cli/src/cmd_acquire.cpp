// Acquisition commands.
#include "commands.hpp"

namespace kestrix::cli {

Outcome<void> cmd_acquire(const Args&) { return not_built("acquire"); }

Outcome<void> cmd_trigger(const Args&) { return not_built("trigger"); }

}  // namespace kestrix::cli
