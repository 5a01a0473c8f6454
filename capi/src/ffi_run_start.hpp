// The checks before a run starts on a device handle, shared by every kind of run.
#pragma once

#include "ffi_handles.hpp"
#include "kestrix/error.hpp"

namespace kestrix::capi {

// Busy while the engine runs, or while the handle holds a triggered run's capture
// that was not handed out (kestrix_trigger_wait takes it, kestrix_finish drops it);
// otherwise the handle's finished run, if any, is released.
Result<void> ready_to_start(kestrix_device& dev);

}  // namespace kestrix::capi
