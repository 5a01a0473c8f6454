// Programming the card's acquisition engine and controlling its runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/acq.hpp"
#include "kestrix/device.hpp"
#include "kestrix/error.hpp"
#include "kestrix/proto.hpp"
#include "kestrix/reg.hpp"
#include "kestrix/run_summary.hpp"
#include "kestrix/stream.hpp"

namespace kestrix {

// Packet flush interval in 8 ns ticks: at least 1, at most 0xFFFFFFFF.
std::uint32_t flush_ticks(std::chrono::nanoseconds flush);

// The ordered register writes that program `config` (already validated).
// `old_kernel_ctrl` is the engine's current 0x104 word, used only without a kernel
// so that the engine keeps the kernel length it holds.
std::vector<RegEntry> engine_writes(const AcqConfig& config, std::uint32_t old_kernel_ctrl);

// The status from the six registers 0x124..0x138 and the dropped counter 0x18C.
AcqStatus decode_status(std::span<const std::uint32_t, 6> control_block, std::uint32_t dropped);

// Busy when a run is active (one read of 0x124).
Result<void> ensure_idle(RegisterAccess& regs);

// Validates `config` (nothing written on failure), checks the engine is idle and
// writes the whole configuration in one register write. Nothing is started.
Result<void> configure(RegisterAccess& regs, const AcqConfig& config);

// The engine's counters and control bits.
Result<AcqStatus> status(RegisterAccess& regs);

// Starts a run of the configuration last written: programs the data destination if
// the open had to leave it (see Device::destination_pending), clears a stale
// start-rejected flag, opens the point stream (draining earlier runs), writes START
// and checks the engine accepted it. Busy when a run is active or START was rejected.
Result<PointStream> start(Device& device);

// Asks the engine to end the current run; its remaining data still arrives.
Result<void> stop(RegisterAccess& regs);

// Acknowledges what was delivered, lets the engine settle for 20 ms, reads the
// status and closes the stream.
Result<RunSummary> finish(Device& device, PointStream stream);

}  // namespace kestrix
