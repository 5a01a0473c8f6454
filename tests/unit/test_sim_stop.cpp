// STOP ends a run of the simulated card whatever state its engine is in: waiting for a host
// that no longer acknowledges, far behind the clock at a point rate it cannot make in real
// time, or at the generator's shortest period. Driven with chosen instants.
#include <gtest/gtest.h>

#include <string>

#include "test_sim_wire.hpp"

namespace kestrix::sim::test {
namespace {

constexpr std::uint32_t kAllTimestampedGenerator = 0x0FFF0110;  // 12 channels, time stamps, generator
constexpr std::uint64_t kSample = 16384;

struct StopCase {
    std::string name;
    std::uint64_t period;              // generator period, 1/16384 sample
    bool fast = false;                 // points as fast as the data plane takes them
    bool host_acknowledges = true;     // false: the host went away at START
    std::chrono::microseconds step{};  // between two steps
    int steps_before_stop = 0;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

struct Sink final : DatagramSink {
    std::uint32_t point_packets = 0;
    std::optional<std::uint32_t> next;  // after the newest point packet
    bool ended[2] = {false, false};
    void send(std::span<const std::uint8_t> d, std::uint32_t, std::uint16_t, bool) override {
        if (d[5] != TYPE_POINTS) return;
        ++point_packets;
        next = load_u32(&d[8]) + 1;
        if (d[23] & 0x80) ended[(d[23] >> 5) & 1] = true;
    }
};

class SimStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(SimStop, EndsTheRunWithItsEndPacketsAndKeepsWhatIsUnacknowledged) {
    const StopCase& c = GetParam();
    CardOptions options;
    options.fast = c.fast;
    Bus bus(options);
    Instant t = bus.boot + std::chrono::seconds(1);
    std::vector<RegEntry> config = generator_run(c.period, kAllTimestampedGenerator, 0, 0);
    config.push_back({REG_HOST_PORT, 4000u << 16});
    config.push_back({REG_HOST_IP, kLoopback});
    for (std::size_t i = 0; i < config.size(); i += 64)
        bus.values(1, {config.begin() + static_cast<std::ptrdiff_t>(i),
                       config.begin() + static_cast<std::ptrdiff_t>(std::min(config.size(), i + 64))}, t);
    const std::uint32_t first = bus.read(REG_NET_COUNTERS, t);
    bus.values(1, {{REG_ACQ_CONTROL, kAcqStart}}, t);
    Sink host;
    auto step = [&] {
        (void)bus.card.step(host, t);
        t += c.step;
        if (c.host_acknowledges && host.next) bus.card.on_data(build_ack(*host.next), host, t);
    };
    for (int i = 0; i < c.steps_before_stop; ++i) step();
    ASSERT_TRUE(bus.card.running());
    ASSERT_GT(host.point_packets, 0u);

    bus.values(1, {{REG_ACQ_CONTROL, kAcqStop}}, t);
    for (int i = 0; i < 3 && bus.card.running(); ++i) step();
    EXPECT_FALSE(bus.card.running()) << "STOP did not end the run";
    EXPECT_EQ(bus.read(REG_ACQ_CONTROL, t) & 3, kAcqDone);
    // The card sends out what it holds, 64 packets a step.
    for (int i = 0; i < 1000 && !(host.ended[0] && host.ended[1]); ++i) step();
    EXPECT_TRUE(host.ended[0] && host.ended[1]) << "end packets not sent";
    const std::uint32_t acked = bus.read(REG_NET_COUNTERS + 4, t);
    const std::uint32_t next = bus.read(REG_NET_COUNTERS, t);
    EXPECT_EQ(next - first, host.point_packets);
    if (c.host_acknowledges) {
        EXPECT_EQ(acked, next);
    } else {
        EXPECT_EQ(acked, first) << "held packets released without an acknowledgement";
    }
}

using std::chrono::microseconds;
INSTANTIATE_TEST_SUITE_P(
    States, SimStop,
    ::testing::Values(
        // 64 MiB unacknowledged: the engine waits for a host that is gone.
        StopCase{.name = "PausedForAGoneHost", .period = 4 * kSample, .fast = true, .host_acknowledges = false,
                 .step = microseconds(100), .steps_before_stop = 3000},
        // 2.5e7 points/s of twelve inputs, made point by point: far slower than the clock.
        StopCase{.name = "BehindTheClock", .period = 4 * kSample, .step = microseconds(100000), .steps_before_stop = 5},
        // 1/16384 sample: 16384 points per sample, never caught up.
        StopCase{.name = "ShortestPeriod", .period = 1, .step = microseconds(1000), .steps_before_stop = 5},
        // As fast as the host acknowledges, ahead of the clock.
        StopCase{.name = "FastAndAcknowledged", .period = 4 * kSample, .fast = true, .step = microseconds(10),
                 .steps_before_stop = 50}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrix::sim::test
