// Clocks and sleeping: the monotonic clock every deadline reads, the wall clock, and sleeps.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrix::platform {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Monotonic now, for every deadline.
Instant now();
// Milliseconds since 1970-01-01 UTC (0 before 1970).
std::uint64_t wall_ms();
// Sleeps at least d (restarts after signals until the full time has passed).
void sleep_for(std::chrono::nanoseconds d);

}  // namespace kestrix::platform
