/*
 * Provides the current instant, wall-clock milliseconds since the Unix epoch, and a sleep that
 * signals do not cut short.
 */
#include "kestrix/clock.hpp"

#include <cerrno>
#include <ctime>

namespace kestrix::platform {

Instant now() { return Clock::now(); }

std::uint64_t wall_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

void sleep_for(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return;
    timespec req{};
    req.tv_sec = static_cast<time_t>(d.count() / 1000000000);
    req.tv_nsec = static_cast<long>(d.count() % 1000000000);
    // An interrupted nanosleep stores the remaining time in req, so the next call sleeps only the
    // rest.
    while (::nanosleep(&req, &req) < 0 && errno == EINTR) {
    }
}

}  // namespace kestrix::platform
