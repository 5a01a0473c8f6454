// Run drivers against a card whose packets or counters are tampered with: each fault
// ends the run with its own error; and the drivers' own paths (timed runs, pump,
// the no-data time-out) against the simulated card.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <thread>

#include "acquire_support.hpp"
#include "kestrix/engine.hpp"
#include "kestrix/regmap.hpp"
#include "kestrix/run.hpp"
#include "kestrix/trigger.hpp"
#include "meddling_card.hpp"
#include "process.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

// One point every 100 generator samples, in group 0 only. A point count of 0 makes a run without
// end, which then needs a stop.
AcqConfig generator_run(std::uint16_t channels, std::uint32_t points) {
    AcqConfig c;
    c.kernel = Kernel::identity();
    c.set_generator_samples(100);
    c.set_group(0, SOURCE_GENERATOR, channels, true);
    c.packet_beats = 180;
    c.points = points;
    return c;
}

// The size is checked first, because the fields read here reach up to byte 23 and the hooks go on
// to change bytes up to 31. A packet with a point count of 0 does not match.
bool is_group0_points(const std::vector<std::uint8_t>& d, std::uint32_t seq) {
    return d.size() >= 32 && d[5] == TYPE_POINTS && load_u32(&d[8]) == seq && (d[23] & 0x20) == 0 &&
           load_u16(&d[12]) > 0;
}

// The packet of sequence number 5 (a group-0 packet in the middle of the run),
// every time it is sent.
constexpr std::uint32_t kTampered = 5;

// Opening the device can fail too; that error is returned as if it were the run's, so the caller
// sees its text in the failed comparison.
Result<Capture> run_on(MeddlingCard& card, const AcqConfig& config) {
    auto device = Device::open(card.link());
    if (!device) return fail(device.error());
    return acquire(*device, config);
}

void expect_error(const Result<Capture>& r, ErrorKind kind, const std::string& message) {
    // ASSERT leaves only this helper, not the calling test, but it keeps error() from being called
    // on a run that succeeded.
    ASSERT_FALSE(r) << "the run succeeded";
    EXPECT_EQ(r.error().kind(), kind) << r.error().display();
    EXPECT_EQ(r.error().message(), message);
}

TEST(RunFaults, MalformedPacket) {
    // The hook writes these on the card's data thread while the test reads them, hence atomics.
    // They are declared before the card, so they outlive its threads.
    std::atomic<std::size_t> length{0}, points{0};
    MeddlingCard card([&](std::vector<std::uint8_t>& d) {
        if (!is_group0_points(d, kTampered)) return;
        length = d.size();
        points = load_u16(&d[12]);
        // The length field now claims 8 bytes more than the datagram has, while the datagram
        // itself keeps its size.
        store_u16(&d[14], static_cast<std::uint16_t>(d.size() + 8));
    });
    const auto r = run_on(card, generator_run(kAllChannels, 2000));
    // Zero would mean that the hook never met its packet, and the error below would then have some
    // other cause.
    ASSERT_NE(length.load(), 0u);
    expect_error(r, ErrorKind::Protocol,
                 fmt::format("seq 5: {} bytes (length field {}), expected {} for {} points of 14 words", length.load(),
                             length.load() + 8, length.load(), points.load()));
}

TEST(RunFaults, ChannelMaskChangedWithinTheRun) {
    MeddlingCard card([&](std::vector<std::uint8_t>& d) {
        if (!is_group0_points(d, kTampered)) return;
        // S0A and S0C instead of S0A and S0B: the same size, another mask.
        const std::uint64_t word = load_u64(&d[24]);
        // Keeps the low 52 bits of the word and replaces the 12 bits above them, so the mask 0x003
        // becomes 0x005.
        store_u64(&d[24], (word & ((1ull << 52) - 1)) | (0x005ull << 52));
    });
    expect_error(run_on(card, generator_run(0x003, 2000)), ErrorKind::Protocol,
                 "group 0: channel mask changed within a run");
}

TEST(RunFaults, GapInPointIndices) {
    std::atomic<std::uint32_t> first{0};
    MeddlingCard card([&](std::vector<std::uint8_t>& d) {
        if (!is_group0_points(d, kTampered)) return;
        first = load_u32(&d[16]);
        // Only the index field moves, by one. When the packet is sent again the hook sees the
        // model's own bytes, so the shift does not add up and the message stays predictable.
        store_u32(&d[16], first + 1);
    });
    const auto r = run_on(card, generator_run(0x0F0, 2000));
    ASSERT_NE(first.load(), 0u);
    expect_error(r, ErrorKind::Protocol,
                 fmt::format("group 0: packet starts at point {}, expected {}", first.load() + 1, first.load()));
}

TEST(RunFaults, EngineLossCounters) {
    // The empty data hook leaves the packets alone; only the counters read from the card are
    // false. The return type is spelled out because the literals are int and value is not, which
    // the compiler could not deduce to one type.
    MeddlingCard card({}, [](std::uint16_t address, std::uint32_t value) -> std::uint32_t {
        if (address == REG_LOST) return 3;
        if (address == REG_DROPPED) return 2;
        return value;
    });
    expect_error(run_on(card, generator_run(0x001, 500)), ErrorKind::Device,
                 "3 events lost in the engine (CONV rate too high for the kernel), 2 records dropped before the network");
}

TEST(RunFaults, PointCountDiffersFromTheCard) {
    // All 500 points arrive intact, but the card's count reads as 501, so the comparison of the
    // two is what must fail.
    MeddlingCard card({}, [](std::uint16_t address, std::uint32_t value) {
        return address == REG_GROUP0_POINTS ? value + 1 : value;
    });
    expect_error(run_on(card, generator_run(0x001, 500)), ErrorKind::Protocol,
                 "group 0: 500 points received, device reports 501");
}

TEST(RunFaults, NoDataTimeOutLeavesTheRunRunning) {
    MeddlingCard card([](std::vector<std::uint8_t>& d) {
        // The size check guards d[5]; other packet types still pass, so only the points go
        // missing.
        if (d.size() > 5 && d[5] == TYPE_POINTS) d.clear();
    });
    auto device = Device::open(card.link());
    ASSERT_TRUE(device);
    ASSERT_TRUE(configure(*device, generator_run(0x001, 0)));
    auto stream = start(*device);
    ASSERT_TRUE(stream);
    // 300 ms without data ends collect(), and the message gives the limit as 0.3 s. The time-out
    // sends no stop to the card, so the test stops the run itself below.
    const auto r = collect(*device, std::move(*stream), 300ms);
    expect_error(r, ErrorKind::Timeout, "no data for 0.3 s; 0 + 0 points received (no CONV events?)");
    EXPECT_TRUE(card.state().running());
    ASSERT_TRUE(stop(*device));
}

TEST(RunFaults, TimedRunWithoutEndPacketsTimesOutAfterStop) {
    // Every copy of each group's last packet is lost: the run never ends on the host.
    MeddlingCard card([](std::vector<std::uint8_t>& d) {
        if (d.size() >= 32 && d[5] == TYPE_POINTS && (d[23] & 0x80) != 0) d.clear();
    });
    auto device = Device::open(card.link());
    ASSERT_TRUE(device);
    // A duration of 0 ms stops the run straight after its start, so the test spends its time only
    // on the wait for the end packets.
    const auto r = acquire_for(*device, generator_run(0x001, 0), 0ms);
    expect_error(r, ErrorKind::Timeout, "end packets not received after STOP");
    EXPECT_FALSE(card.state().running()) << "STOP was sent";
}

TEST(RunFaults, SilentDataPlaneGetsTheFirewallAdvice) {
    MeddlingCard card([](std::vector<std::uint8_t>& d) {
        if (d.size() > 5 && d[5] == TYPE_POINTS) d.clear();
    });
    const LinkConfig link = card.link();
    // No time-out is passed, so the program's own 10 s applies and the test takes at least that
    // long. Register access works throughout, which is the situation the advice describes.
    const auto r = run_kestrix({"acquire", "-n", "1000", "--jumbo"},
                               {{"KESTRIX_IP", "127.0.0.1"},
                                {"KESTRIX_CTRL_PORT", std::to_string(link.ctrl_port)},
                                {"KESTRIX_DATA_PORT", std::to_string(link.data_port)},
                                {"KESTRIX_HOST_PORT", "0"}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "错误：采集超时：no data for 10.0 s; 0 + 0 points received (no CONV events?)。寄存器能通而数据收不到时，"
              "请检查防火墙是否放行发往本机数据端口的 UDP，以及网卡和交换机的 MTU（--jumbo 需要 ≥ 9000）\n");
    EXPECT_EQ(r.status, 1);
}

TEST(RunDrivers, AcquireWithoutPointCountTouchesNoRegister) {
    std::atomic<int> reads{0};
    MeddlingCard card({}, [&](std::uint16_t, std::uint32_t value) {
        ++reads;
        return value;
    });
    auto device = Device::open(card.link());
    ASSERT_TRUE(device);
    // Opening the device may read registers itself, so the count after it is the baseline, not
    // zero.
    const int after_open = reads;
    const auto r = acquire(*device, generator_run(0x001, 0));
    expect_error(r, ErrorKind::InvalidArgument,
                 "acquire() needs a point count; use acquire_for() or start() for an unlimited run");
    EXPECT_EQ(reads.load(), after_open);
}

TEST(RunDrivers, TimedRunStopsAndCollectsEverything) {
    LoopbackCard card;
    auto device = Device::open(card.link());
    ASSERT_TRUE(device);
    // 0 ms stops the run right after its start, when it may hold few points or none; 50 ms gives
    // it time to go well past 7.
    for (const auto duration : {0ms, 50ms}) {
        const auto capture = acquire_for(*device, generator_run(0x003, 7), duration);
        ASSERT_TRUE(capture) << capture.error().display();
        // finish() compared the count with the card's: every point the run produced is here.
        EXPECT_EQ(capture->points(0), capture->summary().status.group_points[0]);
        EXPECT_FALSE(card.state().running());
        // Only the longer run is certain to pass 7 points. A run that obeyed the configured count
        // would end at exactly 7.
        if (duration == 50ms) {
            EXPECT_GT(capture->points(0), 7u) << "the point count of the configuration is ignored";
        }
    }
}

TEST(RunDrivers, PumpReturnsWhenTheTimeIsUpOrTheRunEnded) {
    LoopbackCard card;
    auto device = Device::open(card.link());
    ASSERT_TRUE(device);
    TriggerConfig trigger;
    ASSERT_TRUE(trigger.target(0x001, 20));
    ASSERT_TRUE(trigger.conv(11, Edge::Rising, 1400));  // S2D never reaches the threshold
    trigger.raw();
    auto run = Run::start(*device, trigger);
    ASSERT_TRUE(run) << run.error().display();
    // With no time to wait, pump() returns at once; false means that the time was up and the run
    // had not ended.
    auto pumped = run->pump(0ns);
    ASSERT_TRUE(pumped);
    EXPECT_FALSE(*pumped);
    const auto running = trigger_state(*device);
    ASSERT_TRUE(running);
    // The state is 1 while the trigger waits and 2 after the run, as the check after finish()
    // shows.
    EXPECT_EQ(running->state, 1);
    EXPECT_EQ(running->counts, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(running->target_points, 20u);
    EXPECT_EQ(running->target_channels, 0x001);

    // The stop goes to the device directly, so the run object learns of the end only from what
    // pump() receives.
    ASSERT_TRUE(stop(*device));
    bool ended = false;
    // Waits up to 100 times 100 ms, about 10 s, and leaves the loop as soon as the run has ended.
    for (int i = 0; i < 100 && !ended; ++i) {
        pumped = run->pump(100ms);
        ASSERT_TRUE(pumped);
        ended = *pumped;
    }
    ASSERT_TRUE(ended);
    pumped = run->pump(0ns);
    ASSERT_TRUE(pumped);
    EXPECT_TRUE(*pumped) << "a finished run stays finished";
    // A run stopped without a single point still finishes without an error; only the complete flag
    // tells that the target of 20 was missed.
    const auto finished = run->finish(*device);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_EQ(finished->points(0), 0u);
    const auto after = trigger_state(*device);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, 2);
    EXPECT_FALSE(after->complete);
}

TEST(RunDrivers, TriggeredRunCompletes) {
    LoopbackCard card;
    auto device = Device::open(card.link());
    ASSERT_TRUE(device);
    TriggerConfig trigger;
    ASSERT_TRUE(trigger.target(0x003, 100));
    ASSERT_TRUE(trigger.conv(0, Edge::Rising, 1400));
    auto run = Run::start(*device, trigger);
    ASSERT_TRUE(run) << run.error().display();
    // 10 s is only the upper limit; pump() returns earlier, when the run ends. The first ASSERT
    // checks for an error, the second that the run ended in time.
    auto ended = run->pump(10s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(*ended);
    auto finished = run->finish(*device);
    ASSERT_TRUE(finished) << finished.error().display();
    const RunSummary* summary = &finished->summary();
    // Every acknowledgement the card took is counted, the one sent on closing included
    // (the card was up to date when the stream opened, so none went out then).
    const auto card_acks = [&] { return card.state().read_register(REG_NET_COUNTERS + 20); };
    // Acknowledgements travel as datagrams, so the last one may reach the card after finish() has
    // returned. The loop gives it up to 2 s, and the check below then demands equality.
    for (const auto until = std::chrono::steady_clock::now() + 2s;
         card_acks() < summary->stream.acks && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(card_acks(), summary->stream.acks);
    EXPECT_EQ(finished->points(0), 100u);
    const auto state = trigger_state(*device);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, 2);
    EXPECT_TRUE(state->complete);
    // At least 100, not exactly: the card may count further edges after the one that completed the
    // target.
    EXPECT_GE(state->counts[0], 100u);
}

}  // namespace
}  // namespace kestrix::test
