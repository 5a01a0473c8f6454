// The receive path without the network: prepared datagrams go through the stream's
// reorder buffer, the packet parse and the capture. Baseline: memcpy of the same bytes.
#include <fmt/format.h>

#include <cstdlib>

#include "bench_points.hpp"
#include "kestrix/capture.hpp"
#include "kestrix/stream.hpp"

namespace kestrix::bench {
namespace {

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
Prepared prepare(std::size_t beats, std::size_t total) {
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
std::size_t intake(const Prepared& p, double& seconds) {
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

void run(std::size_t beats) {
    const Prepared p = prepare(beats, std::size_t{8} << 20);
    std::vector<std::uint8_t> copy(p.bytes.size());
    const double memcpy_rate = best_rate([&] {
        std::size_t bytes = 0;
        for (const auto& d : p.datagrams) {
            std::memcpy(copy.data() + (d.data() - p.bytes.data()), d.data(), d.size());
            bytes += d.size();
        }
        return bytes;
    });
    const double rate = best_measured_rate([&](double& seconds) { return intake(p, seconds); });
    const std::size_t size = p.datagrams.front().size();
    const double pps = rate / static_cast<double>(size);
    fmt::print("{}-beat packets ({} bytes, {} points of 12 channels with time stamps):\n", beats, size,
               points_per_packet(beats));
    fmt::print(
        "  parse + reorder + capture: {:.0f} MB/s of datagrams per core, {:.2f} M packets/s, {:.1f} M points/s\n",
        rate / 1e6, pps / 1e6, pps * static_cast<double>(points_per_packet(beats)) / 1e6);
    fmt::print("  memcpy of the same bytes:  {:.0f} MB/s\n", memcpy_rate / 1e6);
    fmt::print("  ratio to memcpy: {:.2f}; target at least 3000 MB/s: {}\n", rate / memcpy_rate,
               rate >= 3e9 ? "met" : "NOT met");
}

}  // namespace
}  // namespace kestrix::bench

int main() {
    kestrix::bench::run(180);
    kestrix::bench::run(1000);
}
