// Starting a run on a device handle, shared by streamed and triggered runs.
#pragma once

#include "ffi_handles.hpp"
#include "kestrix/error.hpp"

namespace kestrix::capi {

// Busy while the engine runs (the handle keeps what it has); otherwise releases the
// handle's stream and capture under assembly, starts the configured run and keeps
// its stream in the handle.
Result<void> start_run(kestrix_device& dev);

}  // namespace kestrix::capi
