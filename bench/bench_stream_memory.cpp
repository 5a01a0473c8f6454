// The receive path without the network: prepared datagrams go through the stream's
// reorder buffer, the packet parse and the capture. Baseline: memcpy of the same bytes.
#include <fmt/format.h>

#include <cstdlib>

#include "bench_memory_intake.hpp"
#include "bench_points.hpp"

namespace kestrix::bench {
namespace {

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
    const double rate = memory_intake_rate(p);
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
