// Run drivers: whole acquisitions from configuration to finished capture.
#pragma once

#include <chrono>

#include "kestrix/acq.hpp"
#include "kestrix/capture.hpp"
#include "kestrix/device.hpp"
#include "kestrix/error.hpp"
#include "kestrix/stream.hpp"

namespace kestrix {

inline constexpr std::chrono::seconds kAcquireNoDataTimeout{10};
inline constexpr std::chrono::seconds kEndAfterStopTimeout{10};

// An empty capture with room made ahead for config.points points in each group in
// use (nothing ahead for an unlimited run), to be made before the run starts.
Capture prepared_capture(const AcqConfig& config);

// Configures, starts and collects a run of config.points points (InvalidArgument,
// before any register access, when that is 0). Timeout after 10 s without data.
Result<Capture> acquire(Device& device, const AcqConfig& config);

// Runs `config` without a point limit, sends STOP after `duration` and collects
// until both end packets arrived; Timeout when they have not 10 s after STOP.
Result<Capture> acquire_for(Device& device, const AcqConfig& config, std::chrono::nanoseconds duration);

// Receives the started run into a new capture until both groups ended, then
// finishes it. Timeout when no packet came for `no_data_timeout`; the run is
// then left running on the card.
Result<Capture> collect(Device& device, PointStream stream, std::chrono::nanoseconds no_data_timeout);

// Receives into `capture` for at most `timeout`: true once both end packets were
// delivered, false when the time passed first.
Result<bool> pump(PointStream& stream, Capture& capture, std::chrono::nanoseconds timeout);

}  // namespace kestrix
