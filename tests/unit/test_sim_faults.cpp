// Every fault of the simulated card does what it says, and a run survives them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "test_sim_wire.hpp"

namespace kestrix::sim::test {
namespace {

// Switches on the simulated card's faults through CardOptions and checks what a host still
// receives or reads. The data-plane tests run the generator over a Wire, and the host's delivered
// points are compared with the card's own signal while its counters prove that the fault really
// occurred. Register faults are read back through a Wire or a Bus. Where exact timing matters, a
// CardState is stepped directly with chosen instants and a recording DatagramSink, so no sockets
// or real clock take part.
constexpr std::uint32_t kAllTimestampedGenerator = 0x0FFF0110;
// Generator periods are in 1/16384 of a sample. A hundred samples at 100 MHz make one microsecond,
// so the value is 1638400.
constexpr std::uint64_t kMicrosecond = 100 * 16384;

CardOptions with(Faults f, bool fast = false) {
    CardOptions o;
    o.faults = f;
    o.fast = fast;
    return o;
}

// Only group 0 gets a generator word; group 1 is passed 0, which is why callers expect no points
// from it.
HostEnd receive_generator_run(Wire& w, std::uint32_t points, std::uint32_t beats = 1000) {
    return receive_run(w, generator_run(kMicrosecond, kAllTimestampedGenerator, 0, points, beats));
}

TEST(SimFaults, HundredThousandPointsArriveCompleteThroughEveryDataPlaneFault) {
    Faults f;
    f.seed = 7;
    f.drop_first = 0.2;
    f.duplicate = 0.2;
    f.reorder = 0.2;
    f.drop_tail = 4;
    f.foreign = true;
    Wire w(with(f));
    HostEnd host = receive_generator_run(w, 100000);
    // Comparing with the card's own signal catches wrong or misplaced points, not just missing
    // ones. The counters below then show that the faults struck, since a run without any would
    // pass the point checks too.
    auto count = check_generator_points(w.card().state(), host.delivered, kMicrosecond);
    EXPECT_EQ(count[0], 100000u);
    EXPECT_EQ(count[1], 0u);
    EXPECT_GT(host.counts.retransmitted, 0u);
    EXPECT_GT(host.counts.duplicates, 0u);
    EXPECT_GT(host.counts.out_of_order, 0u);
    EXPECT_GT(host.counts.foreign, 0u);
    EXPECT_EQ(w.read(REG_GROUP0_POINTS), 100000u);
}

// One data-plane fault alone: the run still arrives whole and the fault shows.
struct DataFault {
    const char* name;
    Faults faults;
    // A plain function pointer, so the lambdas in the table cannot capture anything and see only
    // the HostEnd they are given.
    void (*check)(const HostEnd&);
};

// Starts from default Faults and lets the setter change one field, so each table row isolates a
// single fault.
Faults fault(void (*set)(Faults&)) {
    Faults f;
    set(f);
    return f;
}

const DataFault kDataFaults[] = {
    {"drop_first", fault([](Faults& f) { f.drop_first = 1.0; }),
     [](const HostEnd& h) {
         // At 1.0 no original gets through, so whatever the host delivered must be a retransmitted
         // copy.
         EXPECT_EQ(h.counts.first_copies, 0u);
         for (const PointPacket& p : h.delivered) EXPECT_TRUE(p.retransmitted);
         EXPECT_GT(h.counts.tail_reports, 0u);
     }},
    {"duplicate", fault([](Faults& f) { f.duplicate = 1.0; }),
     [](const HostEnd& h) {
         // Each packet arrives twice as a first copy: 50 delivered packets mean exactly 100 first
         // copies. Duplicates are only bounded from below, because a requested copy may add to
         // them.
         EXPECT_EQ(h.counts.first_copies, 2 * h.delivered.size());
         EXPECT_GE(h.counts.duplicates, h.delivered.size());
     }},
    {"reorder", fault([](Faults& f) { f.reorder = 0.5; }),
     [](const HostEnd& h) { EXPECT_GT(h.counts.out_of_order, 0u); }},
    {"drop_tail", fault([](Faults& f) { f.drop_tail = 3; }),
     [](const HostEnd& h) {
         // The run's last three packets (group 1's empty end among them) came as copies only.
         ASSERT_GE(h.delivered.size(), 4u);
         // With 10 packets delivered, 7, 8 and 9 must be retransmitted and 0 to 6 must not. The
         // size check above guarantees at least one packet on the unflagged side.
         for (std::size_t i = 0; i < h.delivered.size(); ++i)
             EXPECT_EQ(h.delivered[i].retransmitted, i + 3 >= h.delivered.size()) << i;
         EXPECT_GT(h.counts.tail_reports, 0u);
     }},
    {"foreign", fault([](Faults& f) { f.foreign = true; }),
     [](const HostEnd& h) { EXPECT_GT(h.counts.foreign, 0u); }},
};

void PrintTo(const DataFault& f, std::ostream* os) { *os << f.name; }

class SimDataFault : public ::testing::TestWithParam<DataFault> {};

TEST_P(SimDataFault, RunArrivesWholeAndTheFaultShows) {
    Wire w(with(GetParam().faults));
    HostEnd host = receive_generator_run(w, 3000, 64);
    // Comes before the checks because the duplicate row compares an exact number of received
    // copies.
    host.drain();
    EXPECT_EQ(check_generator_points(w.card().state(), host.delivered, kMicrosecond)[0], 3000u);
    GetParam().check(host);
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SimDataFault, ::testing::ValuesIn(kDataFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimFaults, SilentCardAnswersNothing) {
    Faults f;
    f.silent = true;
    Wire w(with(f));
    EXPECT_FALSE(w.exchange(0, 1, {{REG_ID, 0}}, std::chrono::milliseconds(200)).has_value());
}

TEST(SimFaults, WrongIdentity) {
    Faults f;
    f.identity = 0x12345678;
    Wire w(with(f));
    EXPECT_EQ(w.read(REG_ID), 0x12345678u);
}

TEST(SimFaults, StatisticsRewrittenOnEveryRead) {
    Faults f;
    f.stats_churn = true;
    Wire w(with(f));
    for (int i = 0; i < 20; ++i) {
        std::uint32_t a = w.read(REG_STATS_SEQ);
        w.read_block(stats_record_address(0, 0), 5);
        // A reader trusts a record only if the counter is equal before and after it. Here it
        // differs in every round, so no read can ever be accepted.
        EXPECT_NE(w.read(REG_STATS_SEQ), a);
    }
}

TEST(SimFaults, CaptureNeverReady) {
    Faults f;
    f.capture_stuck = true;
    Bus bus(with(f));
    bus.values(1, {{REG_CAPTURE_DEC, 0}, {REG_CAPTURE_START, 1}}, bus.boot);
    // The instant is passed in, so an hour goes by without waiting.
    EXPECT_TRUE(bus.read(REG_BOARD_STATUS, bus.boot + std::chrono::hours(1)) & kCaptureBusy);
}

TEST(SimFaults, StartRejected) {
    Faults f;
    f.reject_start = true;
    Wire w(with(f));
    write_all(w, generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 10));
    w.write({{REG_ACQ_CONTROL, kAcqStart}});
    EXPECT_EQ(w.read(REG_ACQ_CONTROL), kAcqStartRejected);
}

TEST(SimFaults, DestinationOffLoopbackIsCountedNeverSent) {
    Wire w;
    w.program_destination();
    write_all(w, generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 1000));
    // Must follow program_destination(), which sets the address to loopback, and precede START, so
    // that the whole run is aimed elsewhere.
    w.write({{REG_HOST_IP, 0xC0A80164}});  // 192.168.1.100
    w.write({{REG_ACQ_CONTROL, kAcqStart}});
    // Polls for at least a second if the run does not report done, then lets the checks below
    // decide.
    for (int i = 0; i < 500 && w.read(REG_ACQ_CONTROL) != kAcqDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(w.receive(std::chrono::milliseconds(50)).has_value());
    EXPECT_GT(w.read(REG_NET_COUNTERS + 32), 0u);
    EXPECT_EQ(w.card().state().withheld(), w.read(REG_NET_COUNTERS + 32));
}

// Records what the card sends, for runs driven with chosen instants and no sockets.
struct Recorder final : DatagramSink {
    std::vector<std::pair<std::uint32_t, bool>> sent;  // (sequence or tail value, foreign)
    void send(std::span<const std::uint8_t> d, std::uint32_t, std::uint16_t, bool foreign) override {
        // Folds the lowest bit of flags byte 6 into the top bit of the number, so that packets
        // differing only there compare as different. Number 5 with that bit set is recorded as
        // 0x80000005.
        sent.emplace_back(load_u32(&d[8]) ^ (d[6] << 31), foreign);
    }
};

// Runs the card in fast mode with fixed instants and no acknowledgements, and returns what it sent
// in order. With nothing taken from the real clock, two calls can differ only through the seed.
std::vector<std::pair<std::uint32_t, bool>> fast_run(std::uint64_t seed) {
    Faults f;
    f.seed = seed;
    f.drop_first = 0.3;
    f.duplicate = 0.3;
    f.reorder = 0.3;
    f.foreign = true;
    Instant t0{};
    CardState card(with(f, true), t0);
    std::vector<RegEntry> cfg = generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 20000, 64);
    cfg.push_back({REG_HOST_PORT, 4000u << 16});
    cfg.push_back({REG_HOST_IP, kLoopback});
    // START goes last, so every other register is already set when the run begins.
    cfg.push_back({REG_ACQ_CONTROL, kAcqStart});
    // Sends at most 64 entries per request; 150 entries would go as 64, 64 and 22.
    for (std::size_t i = 0; i < cfg.size(); i += 64) {
        std::vector<RegEntry> chunk(cfg.begin() + static_cast<std::ptrdiff_t>(i),
                                    cfg.begin() + static_cast<std::ptrdiff_t>(std::min(cfg.size(), i + 64)));
        EXPECT_TRUE(card.on_control(build_reg_request(1, 1, chunk), t0 + std::chrono::seconds(1)).has_value());
    }
    Recorder r;
    // Each step is one microsecond after the last, and the limit of 20000 steps keeps a run that
    // never ends from hanging the test.
    for (int i = 0; i < 20000 && card.running(); ++i) card.step(r, t0 + std::chrono::seconds(1) + std::chrono::microseconds(i));
    EXPECT_FALSE(card.running());
    return r.sent;
}

TEST(SimFaults, HeldBackOriginalLeavesUnflaggedAfterACopyWasAskedFor) {
    struct Points final : DatagramSink {
        std::vector<std::pair<std::uint32_t, bool>> sent;  // (sequence, retransmitted flag)
        void send(std::span<const std::uint8_t> d, std::uint32_t, std::uint16_t, bool) override {
            if (d[5] == TYPE_POINTS) sent.emplace_back(load_u32(&d[8]), (d[6] & kFlagRetransmitted) != 0);
        }
    };
    Faults f;
    // At 1.0 the first packet is certain to be held back, whatever the seed.
    f.reorder = 1.0;
    const Instant t0{};
    CardState card(with(f), t0);
    std::vector<RegEntry> cfg = generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 200, 64);
    cfg.push_back({REG_HOST_PORT, 4000u << 16});
    cfg.push_back({REG_HOST_IP, kLoopback});
    cfg.push_back({REG_ACQ_CONTROL, kAcqStart});
    Instant t = t0 + std::chrono::seconds(1);
    for (std::size_t i = 0; i < cfg.size(); i += 64) {
        std::vector<RegEntry> chunk(cfg.begin() + static_cast<std::ptrdiff_t>(i),
                                    cfg.begin() + static_cast<std::ptrdiff_t>(std::min(cfg.size(), i + 64)));
        ASSERT_TRUE(card.on_control(build_reg_request(1, 1, chunk), t).has_value());
    }
    Points r;
    // Packet 0 goes out first and is kept back.
    while (card.read_register(REG_NET_COUNTERS + 8) == 0 && t < t0 + std::chrono::seconds(2))
        card.step(r, t += std::chrono::microseconds(1));
    // The card has counted a packet while the sink has seen none, which shows that the original is
    // being kept back. Asking for a copy only makes sense in this state.
    ASSERT_EQ(card.read_register(REG_NET_COUNTERS + 8), 1u);
    ASSERT_TRUE(r.sent.empty());
    // A run starting at sequence 0 and one packet long.
    const NackRun first_packet[] = {{0, 1}};
    card.on_data(build_nack(first_packet), r, t);
    while (r.sent.size() < 3 && t < t0 + std::chrono::seconds(2)) card.step(r, t += std::chrono::microseconds(1));
    // The requested copy carries the flag; the original that was kept back does not.
    ASSERT_GE(r.sent.size(), 3u);
    // Exactly one of each kind is required, in either order. A card that set the flag in a buffer
    // shared with the waiting original would send two flagged packets and fail here.
    EXPECT_EQ(std::count(r.sent.begin(), r.sent.end(), std::pair{0u, true}), 1);
    EXPECT_EQ(std::count(r.sent.begin(), r.sent.end(), std::pair{0u, false}), 1);
}

TEST(SimFaults, SameSeedSameFaults) {
    auto a = fast_run(11), b = fast_run(11), c = fast_run(12);
    // Guards the comparisons below, since two empty recordings would also be equal.
    EXPECT_GT(a.size(), 100u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace kestrix::sim::test
