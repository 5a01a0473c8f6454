// The receive path without the network: prepared datagrams through the stream's
// reorder buffer, the packet parse and the capture, timed in CPU time.
#pragma once

#include <cstdlib>
#include <span>
#include <vector>

#include "bench_points.hpp"
#include "kestrix/capture.hpp"
#include "kestrix/stream.hpp"

namespace kestrix::bench {

struct NullSink final : DatagramSink {
    Result<void> send(std::span<const std::uint8_t>) override { return {}; }
};

struct Prepared {
    std::vector<std::uint8_t> bytes;
    std::vector<std::span<const std::uint8_t>> datagrams;  // in arrival order
    std::size_t points = 0;
};

// About `total` bytes of packets; every 16th pair arrives swapped so that the reorder
// buffer takes part.
inline Prepared prepare(std::size_t beats, std::size_t total) {
    const std::size_t ppp = points_per_packet(beats);
    const std::size_t size = datagram_size(ppp);
    const std::size_t count = total / size;
    Prepared out;
    out.bytes.resize(count * size);
    for (std::size_t k = 0; k < count; ++k)
        write_points(&out.bytes[k * size], static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k * ppp), ppp,
                     false, false);
    for (std::size_t k = 0; k < count; ++k) out.datagrams.emplace_back(&out.bytes[k * size], size);
    for (std::size_t k = 0; k + 1 < count; k += 16) std::swap(out.datagrams[k], out.datagrams[k + 1]);
    out.points = count * ppp;
    return out;
}

// Runs the prepared datagrams through a fresh stream state and a capture with room
// made ahead (as acquire makes it before the run starts); returns bytes taken and
// adds the CPU time of taking them to `seconds`.
inline std::size_t intake(const Prepared& p, double& seconds) {
    NullSink sink;
    PointPacketView packet;
    StreamState state(0, Clock::now());
    Capture capture;
    capture.prepare(0, kMask, true, p.points);
    std::size_t bytes = 0;
    const auto t = Clock::now();
    const auto cpu_start = ThreadCpuClock::now();
    for (const auto& d : p.datagrams) {
        state.feed(d, t);
        while (state.ready()) {
            if (!state.deliver(packet, t, sink) || !capture.add(packet)) std::abort();
            bytes += d.size();
        }
    }
    seconds += std::chrono::duration<double>(ThreadCpuClock::now() - cpu_start).count();
    if (capture.points(0) != p.points) std::abort();
    return bytes;
}

// Bytes per CPU-second of intake(), the best of five rounds.
inline double memory_intake_rate(const Prepared& p) {
    return best_measured_rate([&](double& seconds) { return intake(p, seconds); });
}

}  // namespace kestrix::bench
