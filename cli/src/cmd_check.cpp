// The end-to-end check.
#include "commands.hpp"

namespace kestrix::cli {

Outcome<void> cmd_check(const Args&) { return not_built("check"); }

}  // namespace kestrix::cli
