// Point packets as the card sends them in a generator run (12 channels with time
// stamps), a deterministic signal to check what arrived, and timing helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "kestrix/proto.hpp"

namespace kestrix::bench {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: on a shared machine it shows the cost per core,
// whatever else runs at the same time.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static time_point now() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
    }
};

constexpr std::uint16_t kMask = 0xFFF;
constexpr std::size_t kWords = 14;                  // 2 time-stamp words + 12 channels
constexpr std::uint32_t kDelta = 100 * 64;          // one point per 100 samples, in 1/64 sample
constexpr std::uint64_t kTime0 = 1'000'000'000ull;  // time base of point 0

// Points that fit in a payload of `beats` 8-byte words.
constexpr std::size_t points_per_packet(std::size_t beats) { return beats * 8 / (kWords * 2); }
constexpr std::size_t datagram_size(std::size_t points) { return 32 + ((points * kWords * 2 + 7) & ~std::size_t{7}); }

// ADC code of channel c at point p: a sawtooth per channel, negative half included.
inline std::int16_t signal(std::uint64_t p, std::size_t c) {
    return static_cast<std::int16_t>(static_cast<std::int64_t>((p * 7 + c * 1021) % 16384) - 8192);
}

// Writes the point packet `seq` of group 0 with points [first, first + points) into out
// (datagram_size(points) bytes).
inline void write_points(std::uint8_t* out, std::uint32_t seq, std::uint32_t first, std::size_t points, bool last,
                         bool resent) {
    const std::size_t size = datagram_size(points);
    std::memset(out, 0, size);
    write_prefix(out, TYPE_POINTS, resent ? kFlagRetransmitted : 0);
    store_u32(out + 8, seq);
    store_u16(out + 12, static_cast<std::uint16_t>(points));
    store_u16(out + 14, static_cast<std::uint16_t>(size));
    store_u32(out + 16, first);
    store_u16(out + 20, static_cast<std::uint16_t>(points));
    out[23] = static_cast<std::uint8_t>(0x40 | (last ? 0x80 : 0));
    // Point p's time is kTime0 + p x kDelta: the packet's base is one delta before its first point.
    const std::uint64_t time0 = kTime0 + std::uint64_t{first} * kDelta - kDelta;
    store_u64(out + 24, (time0 & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{kMask} << 52));
    std::uint8_t* w = out + 32;
    for (std::size_t i = 0; i < points; ++i) {
        store_u16(w, static_cast<std::uint16_t>(kDelta & 0xFFFF));
        store_u16(w + 2, static_cast<std::uint16_t>((kDelta >> 16) | (4u << 13)));
        w += 4;
        for (std::size_t c = 0; c < 12; ++c, w += 2) store_u16(w, static_cast<std::uint16_t>(signal(first + i, c)));
    }
}

// The end packet of group 1: no points, no channels.
inline std::vector<std::uint8_t> group1_end(std::uint32_t seq) {
    std::vector<std::uint8_t> d(32, 0);
    write_prefix(d.data(), TYPE_POINTS);
    store_u32(&d[8], seq);
    store_u16(&d[14], 32);
    d[23] = 0x80 | 0x20;
    return d;
}

// Best rate over `rounds` rounds of at least `min_time` of measured time each: `run`
// returns the units it handled and adds the seconds it measured to its argument, so
// that work it does not time (setting up, cleaning up) stays out of the rate.
template <typename F>
double best_measured_rate(F run, int rounds = 5, std::chrono::milliseconds min_time = std::chrono::milliseconds(200)) {
    const double min_seconds = std::chrono::duration<double>(min_time).count();
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        double units = 0, seconds = 0;
        while (seconds < min_seconds) units += static_cast<double>(run(seconds));
        best = std::max(best, units / seconds);
    }
    return best;
}

// Best rate of `run` (returning the units it handled) per second of the calling
// thread's CPU time, over five rounds of at least 200 ms each.
template <typename F>
double best_rate(F run) {
    return best_measured_rate([&](double& seconds) {
        const auto start = ThreadCpuClock::now();
        const auto units = run();
        seconds += std::chrono::duration<double>(ThreadCpuClock::now() - start).count();
        return units;
    });
}

}  // namespace kestrix::bench
