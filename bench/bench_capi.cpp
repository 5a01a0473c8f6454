// The C library's cost over the core, on the same loopback traffic from the simulated
// card in fast mode (12 channels with time stamps, 1000-beat packets):
// - streaming: kestrix_recv in a loop against the core's PointStream into a Capture;
// - whole runs: kestrix_acquire against the core's acquire;
// - capture accessors on a small and a large capture.
// Runs of each kind alternate; the best of each is compared.
#include <fmt/format.h>

#include <cstdlib>

#include "bench_points.hpp"
#include "kestrix.h"
#include "kestrix/engine.hpp"
#include "kestrix/run.hpp"
#include "kestrix_sim/sim_card.hpp"

namespace kestrix::bench {
namespace {

// Both configurations ask for this many points and every timed run is checked against it, so a run
// that lost points aborts instead of giving a rate.
constexpr std::uint32_t kPoints = 4'000'000;
constexpr int kRounds = 5;

// The minima start at 1e300 so that the first run replaces them. Wall and CPU time are kept apart,
// so the two bests may come from different runs.
struct Measure {
    double seconds = 1e300;  // wall time from START to the end of the run
    double cpu = 1e300;      // the calling thread's CPU time over the same span
    void keep_best(double s, double c) {
        seconds = std::min(seconds, s);
        cpu = std::min(cpu, c);
    }
};

// Has to describe the same run as c_config: generator on group 0, twelve channels, time stamps, a
// period of 100 samples, the identity kernel. If one changes alone, the ratios compare different
// work.
AcqConfig core_config(std::uint32_t points) {
    AcqConfig c;
    c.set_group(0, SOURCE_GENERATOR, 0xFFF, true);
    c.set_generator_samples(100);
    c.kernel = Kernel::identity();
    c.points = points;
    return c;
}

// The || chain stops at the first setter that returns nonzero, and the program aborts. The caller
// owns the result and releases it with kestrix_config_free.
kestrix_config* c_config(std::uint32_t points) {
    kestrix_config* c = kestrix_config_new();
    if (kestrix_config_group(c, 0, 0x10, 0xFFF, 1) || kestrix_config_generator_period(c, 100) ||
        kestrix_config_kernel_identity(c) || kestrix_config_points(c, points))
        std::abort();
    return c;
}

template <typename F>
void timed(Measure& m, F&& body) {
    // Whatever the caller does before or after body, such as opening the device, stays out of both
    // figures. The CPU clock counts this thread alone, so work on other threads shows in the wall
    // time only.
    const auto wall = Clock::now();
    const auto cpu = ThreadCpuClock::now();
    body();
    m.keep_best(std::chrono::duration<double>(Clock::now() - wall).count(),
                std::chrono::duration<double>(ThreadCpuClock::now() - cpu).count());
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_capi: %s: %s\n", what, kestrix_last_error());
        std::exit(1);
    }
}

// The simulated card; each run opens its own connection, which aims the card's data at it.
struct Bench {
    sim::SimCard card{options()};

    // Static because it runs while the card member is still being initialized. Port 0 lets the
    // system choose free ports, so open_core and open_c have to ask the started card for the real
    // ones.
    static sim::SimOptions options() {
        sim::SimOptions o;
        o.ctrl_port = o.data_port = 0;
        o.card.fast = true;
        return o;
    }
    Bench() {
        if (!card.start()) std::abort();
    }
    Device open_core() {
        LinkConfig link;
        link.ip = 0x7F000001;
        link.ctrl_port = card.ctrl_port();
        link.data_port = card.data_port();
        link.host_port = 0;
        return Device::open(link).value();
    }
    kestrix_device* open_c() {
        kestrix_device* dev = nullptr;
        check(kestrix_open_ex("127.0.0.1", card.ctrl_port(), card.data_port(), 0, 1, 0, &dev) == 0, "open");
        return dev;
    }
};

void stream_core(Bench& b, Measure& m) {
    Device core = b.open_core();
    configure(core, core_config(kPoints)).value();
    // Made before the clock starts, so that preparing the capture is not charged to the stream.
    Capture capture = prepared_capture(core_config(kPoints));
    timed(m, [&] {
        PointStream stream = start(core).value();
        while (!stream.both_ended()) {
            const PointPacketView* p = stream.recv_view(std::chrono::milliseconds(100)).value();
            if (p) capture.add(*p).value();
        }
        finish(core, std::move(stream)).value();
    });
    if (capture.points(0) != kPoints) std::abort();
}

void stream_c(Bench& b, Measure& m) {
    kestrix_device* dev = b.open_c();
    kestrix_config* cfg = c_config(kPoints);
    check(kestrix_configure(dev, cfg) == 0, "configure");
    std::uint64_t points = 0;
    timed(m, [&] {
        check(kestrix_start(dev) == 0, "start");
        kestrix_packet p;
        while (kestrix_stream_finished(dev) == 0) {
            const int got = kestrix_recv(dev, 100, &p);
            check(got >= 0, "recv");
            // A result of 0 passes the check above without a packet to count, so p is read only
            // after a 1. Group 0 is the only group c_config sets up.
            if (got == 1 && p.group == 0) points += p.points;
        }
        check(kestrix_finish(dev, nullptr) == 0, "finish");
    });
    kestrix_config_free(cfg);
    kestrix_close(dev);
    if (points != kPoints) std::abort();
}

void acquire_core(Bench& b, Measure& m) {
    Device core = b.open_core();
    std::uint64_t points = 0;
    timed(m, [&] { points = acquire(core, core_config(kPoints)).value().points(0); });
    if (points != kPoints) std::abort();
}

void acquire_c(Bench& b, Measure& m) {
    kestrix_device* dev = b.open_c();
    kestrix_config* cfg = c_config(kPoints);
    kestrix_capture* capture = nullptr;
    // This one call takes the place of the configure, start, receive and finish steps in stream_c.
    // It fills in a capture that this function must free.
    timed(m, [&] { check(kestrix_acquire(dev, cfg, &capture) == 0, "acquire"); });
    if (kestrix_capture_points(capture, 0) != kPoints) std::abort();
    kestrix_capture_free(capture);
    kestrix_config_free(cfg);
    kestrix_close(dev);
}

// Nanoseconds per round of the five array accessors and the counts of one group.
double accessor_ns(const kestrix_capture* c) {
    constexpr int kCalls = 1'000'000;
    // Every result goes into sink, and the test after the loop reads it, so the compiler cannot
    // drop the calls as unused.
    std::uintptr_t sink = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        std::size_t len = 0;
        sink += reinterpret_cast<std::uintptr_t>(kestrix_capture_channel(c, 0, i % 12, &len)) + len;
        sink += reinterpret_cast<std::uintptr_t>(kestrix_capture_times(c, 0, &len)) + len;
        sink += reinterpret_cast<std::uintptr_t>(kestrix_capture_sources(c, 0, &len));
        sink += kestrix_capture_points(c, 0) + kestrix_capture_channels(c, 0);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls;
    if (sink == 1) std::puts("");
    return ns;
}

double accessors(Bench& b, std::uint32_t points) {
    kestrix_device* dev = b.open_c();
    kestrix_config* cfg = c_config(points);
    kestrix_capture* capture = nullptr;
    check(kestrix_acquire(dev, cfg, &capture) == 0, "acquire");
    // The capture is read after the device is closed, so it has to stay valid without the device
    // it came from.
    kestrix_close(dev);
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) best = std::min(best, accessor_ns(capture));
    kestrix_capture_free(capture);
    kestrix_config_free(cfg);
    return best;
}

void report(const char* what, const Measure& core, const Measure& c) {
    // A point takes 28 bytes: 2 time-stamp words and 12 channels of 2 bytes each. 4,000,000 points
    // are 112 MB, so a run of 0.1 s prints 40.0 M points/s and 1120 MB/s.
    const double bytes = double{kPoints} * 28;
    fmt::print("{}: core {:.1f} M points/s ({:.0f} MB/s, {:.0f} ms CPU), C library {:.1f} M points/s ({:.0f} MB/s, "
               "{:.0f} ms CPU)\n",
               what, kPoints / core.seconds / 1e6, bytes / core.seconds / 1e6, core.cpu * 1e3, kPoints / c.seconds / 1e6,
               bytes / c.seconds / 1e6, c.cpu * 1e3);
    // Times are divided core by C, so above 1 means the C library was faster: 0.10 s against 0.125
    // s gives 0.80.
    fmt::print("{}: ratio C / core {:.2f} by rate, {:.2f} by CPU time\n", what, core.seconds / c.seconds,
               core.cpu / c.cpu);
}

}  // namespace
}  // namespace kestrix::bench

int main() {
    using namespace kestrix::bench;
    Bench b;
    Measure stream[2], whole[2];
    for (int r = 0; r < kRounds; ++r) {
        stream_core(b, stream[0]);
        stream_c(b, stream[1]);
        acquire_core(b, whole[0]);
        acquire_c(b, whole[1]);
    }
    fmt::print("{} points x 12 channels with time stamps per run, simulated card in fast mode, best of {}\n", kPoints,
               kRounds);
    report("streaming (kestrix_recv vs PointStream into a Capture)", stream[0], stream[1]);
    report("whole runs (kestrix_acquire vs acquire)", whole[0], whole[1]);
    // A ratio near 1 shows that the accessors cost the same whatever the capture's size.
    const double small = accessors(b, 1000), large = accessors(b, kPoints);
    fmt::print("capture accessors: {:.1f} ns per round on 1000 points, {:.1f} ns on {} points (ratio {:.2f})\n", small,
               large, kPoints, large / small);
    return 0;
}
