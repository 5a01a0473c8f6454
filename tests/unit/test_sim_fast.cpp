// Fast mode produces a run fed by the generator alone up to a packet at a time. Whatever the
// run, the card must send the very datagrams, in the same order, and end with the same
// registers as when it produces point by point.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "test_sim_wire.hpp"

namespace kestrix::sim::test {
namespace {

constexpr std::uint32_t kAllTimestampedGenerator = 0x0FFF0110;
constexpr std::uint64_t kMicrosecond = 100 * 16384;
constexpr std::uint64_t kSample = 16384;

struct FastCase {
    std::string name;
    std::vector<RegEntry> engine;          // registers written before START
    CardOptions options{};                 // fast and batch are set by the run
    std::chrono::microseconds step{1};     // between two steps
    int ack_every = 1;                     // steps between acknowledgements
    std::optional<int> stop_after{};       // steps before STOP
    std::optional<int> rerange_after{};    // steps before two inputs change range
    std::chrono::hours uptime{0};          // before the registers are written
};

void PrintTo(const FastCase& c, std::ostream* os) { *os << c.name; }

// Everything the card did: each datagram and where it went, each step's answer, and the
// status and counters at the end.
struct Record {
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<std::tuple<std::uint32_t, std::uint16_t, bool>> destinations;  // address, port, foreign
    std::vector<std::chrono::microseconds::rep> waits;
    std::vector<std::uint32_t> registers;
};

// Keeps what the card sends, and where the host would acknowledge up to.
struct Recorder final : DatagramSink {
    Record record;
    std::optional<std::uint32_t> next;  // after the newest point packet or tail report

    void send(std::span<const std::uint8_t> d, std::uint32_t ip, std::uint16_t port, bool foreign) override {
        record.datagrams.emplace_back(d.begin(), d.end());
        record.destinations.emplace_back(ip, port, foreign);
        if (foreign) return;
        std::uint32_t after = d[5] == TYPE_POINTS ? load_u32(&d[8]) + 1 : load_u32(&d[8]);
        if (!next || static_cast<std::int32_t>(after - *next) > 0) next = after;
    }
};

const std::uint16_t kStatus[] = {REG_ACQ_CONTROL, REG_ACQ_POINTS, REG_GROUP0_POINTS, REG_GROUP1_POINTS,
                                 REG_LOST,        REG_LATE,       REG_DROPPED,       reg_det_count(0),
                                 reg_det_count(1), reg_det_count(2), reg_det_count(3)};

std::uint32_t status(const Record& r, std::uint16_t address) {
    return r.registers.at(static_cast<std::size_t>(std::ranges::find(kStatus, address) - std::begin(kStatus)));
}

void write(CardState& card, std::vector<RegEntry> entries, Instant t) {
    for (std::size_t i = 0; i < entries.size(); i += 64) {
        std::vector<RegEntry> chunk(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                    entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + 64)));
        ASSERT_TRUE(card.on_control(build_reg_request(1, 1, chunk), t).has_value());
    }
}

// A fast-mode run driven with chosen instants, acknowledged as the case says, until the card
// has ended it and every packet is acknowledged.
Record fast_run(const FastCase& c, bool batch) {
    CardOptions options = c.options;
    options.fast = true;
    options.batch = batch;
    const Instant t0{};
    CardState card(options, t0);
    Instant t = t0 + c.uptime + std::chrono::seconds(1);
    std::vector<RegEntry> config = c.engine;
    config.push_back({REG_HOST_PORT, 4000u << 16});
    config.push_back({REG_HOST_IP, kLoopback});
    config.push_back({REG_ACQ_CONTROL, kAcqStart});
    write(card, config, t);
    Recorder host;
    for (int i = 0; i < 100000; ++i) {
        host.record.waits.push_back(card.step(host, t).count());
        t += c.step;
        if (c.stop_after == i) write(card, {{REG_ACQ_CONTROL, kAcqStop}}, t);
        if (c.rerange_after == i) {
            card.set_range(3, Range::V2);
            card.set_range(0, Range::V5);
        }
        if (host.next && i % c.ack_every == 0) card.on_data(build_ack(*host.next), host, t);
        if (!card.running() && card.read_register(REG_NET_COUNTERS + 4) == card.read_register(REG_NET_COUNTERS)) break;
    }
    EXPECT_FALSE(card.running()) << "the run did not end";
    for (std::uint16_t a : kStatus) host.record.registers.push_back(card.read_register(a));
    for (std::uint16_t i = 0; i < 10; ++i)
        host.record.registers.push_back(card.read_register(static_cast<std::uint16_t>(REG_NET_COUNTERS + 4 * i)));
    return host.record;
}

std::vector<RegEntry> with_detector(std::vector<RegEntry> engine, std::uint32_t control) {
    // Detector 0 on S0A, threshold 1400, hysteresis 200.
    engine.push_back({reg_det_level(0), (200u << 16) | 1400u});
    engine.push_back({reg_det_ctrl(0), control});
    return engine;
}

std::vector<RegEntry> decimated(std::vector<RegEntry> engine) {
    for (auto& e : engine)
        if (e.address == REG_DECIMATION) e.value = 1;
    return engine;
}

CardOptions clipping_inputs() {
    CardOptions o;
    o.inputs[3] = {.dc = 12.5, .sine = 0.8, .sine_hz = 3000.0, .noise = 0.01};
    o.inputs[7] = {.dc = -12.6, .noise = 0.4};
    o.inputs[11] = {.sine = 14.0, .sine_hz = 20000.0};
    return o;
}

CardOptions data_plane_faults() {
    CardOptions o;
    o.faults.seed = 5;
    o.faults.drop_first = 0.3;
    o.faults.duplicate = 0.3;
    o.faults.reorder = 0.3;
    o.faults.drop_tail = 3;
    o.faults.foreign = true;
    return o;
}

// The longest generator period whose points are never more than a 28-bit delta (1/64
// sample) apart, and one whose points are, every other one.
constexpr std::uint64_t kLongestPacked = std::uint64_t{0x0FFFFFFF} << 8;
constexpr std::uint64_t kBeyondPacked = kLongestPacked + 128;

std::vector<FastCase> cases() {
    using std::chrono::microseconds;
    return {
        {.name = "TwelveInputsStamped", .engine = generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 20000)},
        {.name = "NoTimeStamps", .engine = generator_run(kMicrosecond, 0x0FFF0010, 0, 10000)},
        {.name = "TwoGroupsOtherInputs",
         .engine = generator_run(kMicrosecond, (0x021u << 16) | 0x110, (0x800u << 16) | 0x010, 5000, 16)},
        {.name = "TwoGroupsFractionalPeriod",
         .engine = generator_run(kMicrosecond + 12345, (0x5A5u << 16) | 0x110, kAllTimestampedGenerator, 30000)},
        {.name = "GroupWithoutWords",
         .engine = generator_run(37 * kSample, kAllTimestampedGenerator, 0x00000010, 70000)},
        {.name = "PointPerPacketFillsTheWindow",
         .engine = generator_run(kMicrosecond / 7 + 3, kAllTimestampedGenerator, 0, 40000, 1),
         .ack_every = 50},
        {.name = "FlushedByAge",
         .engine = generator_run(20000 * kSample + 77, kAllTimestampedGenerator, 0x00300110, 3000),
         .step = microseconds(1500)},
        // A point falls on the horizon of every step, and packets are flushed by age: a point
        // taken a step early shows.
        {.name = "PeriodDividingTheHorizon",
         .engine = generator_run(kSample << 19, kAllTimestampedGenerator, 0x00030110, 400),
         .step = microseconds(1500)},
        {.name = "Stopped",
         .engine = generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 0),
         .step = microseconds(7),
         .stop_after = 30},
        {.name = "DetectorOnly", .engine = with_detector(generator_run(0, (0x003u << 16) | 0x101, 0, 40), 0x7)},
        {.name = "GeneratorAndDetector",
         .engine = with_detector(
             generator_run(kMicrosecond, (0x0FFFu << 16) | 0x111, (0x00Fu << 16) | 0x101, 5000), 0x3)},
        // Its transitions are events without points: they count in a step's budget.
        {.name = "DetectorWithoutEdges",
         .engine = with_detector(generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 16384), 0x1)},
        {.name = "Decimated", .engine = decimated(generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 3000))},
        {.name = "DataPlaneFaults",
         .engine = generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 20000, 64),
         .options = data_plane_faults(),
         .step = microseconds(300)},
        {.name = "LongestPackedPeriod",
         .engine = generator_run(kLongestPacked, kAllTimestampedGenerator, 0x00010110, 60)},
        {.name = "PeriodBeyondOnePacket",
         .engine = generator_run(kBeyondPacked, kAllTimestampedGenerator, 0x00010110, 60)},
        {.name = "ClippedInputs",
         .engine = generator_run(37 * kSample + 5, kAllTimestampedGenerator, 0x0F770110, 30000),
         .options = clipping_inputs()},
        {.name = "ClippedInputsOutsideTheGroup",
         .engine = generator_run(37 * kSample + 5, 0x07770110, 0x08800110, 30000),
         .options = clipping_inputs()},
        {.name = "RangeChangedDuringTheRun",
         .engine = generator_run(37 * kSample + 5, kAllTimestampedGenerator, 0x00080110, 60000),
         .options = clipping_inputs(),
         .rerange_after = 2},
        // Generator instants beyond 64 bits.
        {.name = "AfterTwoHundredDays",
         .engine = generator_run(kMicrosecond + 3, kAllTimestampedGenerator, 0x00F00110, 20000),
         .uptime = std::chrono::hours(24 * 200)},
    };
}

class SimFastBatch : public ::testing::TestWithParam<FastCase> {};

TEST_P(SimFastBatch, PacketAtATimeSendsWhatPointByPointSends) {
    const Record batched = fast_run(GetParam(), true);
    const Record single = fast_run(GetParam(), false);
    ASSERT_FALSE(single.datagrams.empty());
    const std::size_t common = std::min(batched.datagrams.size(), single.datagrams.size());
    for (std::size_t i = 0; i < common; ++i)
        ASSERT_EQ(batched.datagrams[i], single.datagrams[i]) << "datagram " << i << " of " << single.datagrams.size();
    EXPECT_EQ(batched.datagrams.size(), single.datagrams.size());
    EXPECT_EQ(batched.destinations, single.destinations);
    EXPECT_EQ(batched.waits, single.waits);
    EXPECT_EQ(batched.registers, single.registers);
    // The run did what it was asked: all its points, or some before STOP.
    std::uint32_t asked = 0;
    for (const RegEntry& e : GetParam().engine)
        if (e.address == REG_POINTS) asked = e.value;
    if (asked != 0) {
        EXPECT_EQ(status(single, REG_ACQ_POINTS), asked);
    } else {
        EXPECT_GT(status(single, REG_ACQ_POINTS), 0u);
    }
}

// Both ways share how a point is read from the signal table; this holds it to the signal.
TEST(SimFastMode, PointsFollowTheSignalAndAreClippedByTheirGroupsOwnInputs) {
    constexpr std::uint64_t period = 37 * kSample;
    // Group 1 leaves out the inputs that clip.
    const Record r = fast_run({.name = "clipped",
                               .engine = generator_run(period, kAllTimestampedGenerator, 0x07770110, 30000),
                               .options = clipping_inputs()},
                              true);
    std::map<std::uint32_t, PointPacket> by_seq;
    for (const auto& d : r.datagrams) {
        if (d[5] != TYPE_POINTS) continue;
        auto p = parse_point_packet(d);
        ASSERT_TRUE(p.has_value()) << p.error().display();
        by_seq.emplace(p->seq, std::move(*p));
    }
    std::vector<PointPacket> packets;
    std::array<std::size_t, 2> flagged{};
    for (auto& [seq, p] : by_seq) {
        const std::size_t w = point_words(p.channel_mask, p.timestamps);
        for (std::size_t i = 0; i < p.points; ++i)
            flagged[p.group] += (static_cast<std::uint16_t>(p.words[i * w + 1]) >> 12) & 1;
        packets.push_back(std::move(p));
    }
    CardOptions same = clipping_inputs();
    same.fast = true;
    CardState signal(same);
    auto count = check_generator_points(signal, packets, period);
    EXPECT_EQ(count[0], 30000u);
    EXPECT_EQ(count[1], 30000u);
    EXPECT_GT(flagged[0], 0u);
    EXPECT_EQ(flagged[1], 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, SimFastBatch, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrix::sim::test
