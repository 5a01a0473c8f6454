// Runs of the simulated card's engine received over raw UDP, with the data plane driven
// by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "test_sim_wire.hpp"

namespace kestrix::sim::test {
namespace {

// Programs a simulated card over loopback, starts a run and checks the received points against the
// card's own signal model and status registers. Most runs go through HostEnd, which acknowledges
// and asks for gaps; the retransmission and tail report tests read datagrams themselves so that
// they decide when anything is acknowledged. A time stamp is a running sum: the packet's time0
// plus a 28-bit step for each point, in 1/64 sample. The expected value is then looked up at that
// sample.
constexpr std::uint32_t kAllTimestampedGenerator = 0x0FFF0110;  // 12 channels, time stamps, generator
// Generator periods count 1/16384 sample, and 100 samples at 100 MS/s last 1 µs.
constexpr std::uint64_t kMicrosecond = 100 * 16384;             // generator period of 1 MHz

TEST(SimStream, GeneratorRunArrivesPointByPointAsTheSignal) {
    Wire w;
    HostEnd host = receive_run(w, generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 5000));
    auto count = check_generator_points(w.card().state(), host.delivered, kMicrosecond);
    EXPECT_EQ(count[0], 5000u);
    EXPECT_EQ(count[1], 0u);
    // 1000 beats of 8 bytes hold 285 points of 14 words.
    EXPECT_EQ(host.delivered.front().points, 285u);
    EXPECT_EQ(host.delivered.front().channel_mask, 0xFFF);
    // The unused group still ends, with an empty packet.
    auto g1 = std::ranges::find_if(host.delivered, [](const PointPacket& p) { return p.group == 1; });
    // receive_run waits for the end packets of both groups, so without this empty one the run
    // would not finish before the deadline.
    ASSERT_NE(g1, host.delivered.end());
    EXPECT_TRUE(g1->last);
    EXPECT_EQ(g1->points, 0u);
    // Reads six registers that lie 4 bytes apart, starting at the control register, in one
    // request.
    auto status = w.read_block(REG_ACQ_CONTROL, 6);
    EXPECT_EQ(status[0] & 7, kAcqDone);
    EXPECT_EQ(status[1], 5000u);  // points acquired
    EXPECT_EQ(status[2], 5000u);  // group 0
    EXPECT_EQ(status[3], 0u);     // group 1
    EXPECT_EQ(status[4], 0u);     // lost
    EXPECT_EQ(w.read(REG_DROPPED), 0u);
}

TEST(SimStream, FastModeRunIsStillExactAndAcknowledged) {
    CardOptions fast;
    fast.fast = true;
    Wire w(fast);
    // 100 kHz points, far beyond real time for 300000 points (3 s at the sample clock).
    HostEnd host = receive_run(w, generator_run(1000 * 16384, kAllTimestampedGenerator, 0, 300000));
    EXPECT_EQ(check_generator_points(w.card().state(), host.delivered, 1000 * 16384)[0], 300000u);
    // HostEnd::run sends a last acknowledgement after both end packets, which brings the card's
    // acknowledged number up to host.next.
    EXPECT_EQ(w.read(REG_NET_COUNTERS + 4), host.next);  // everything acknowledged
}

TEST(SimStream, BothGroupsAndSequenceNumbersContinueAcrossRuns) {
    Wire w;
    // Group 0: S0A and S1B with time stamps; group 1: S2D without.
    std::uint32_t g0 = (0x021u << 16) | 0x110, g1 = (0x800u << 16) | 0x010;
    // Packets of 16 beats are 128 bytes. A group 0 point takes 4 words, or 8 bytes, so a packet
    // holds at most 16 points and 700 points need at least 44 packets.
    HostEnd first = receive_run(w, generator_run(kMicrosecond, g0, g1, 700, 16));
    auto count = check_generator_points(w.card().state(), first.delivered, kMicrosecond);
    EXPECT_EQ(count[0], 700u);
    EXPECT_EQ(count[1], 700u);
    std::uint32_t after_first = w.read(REG_NET_COUNTERS);
    EXPECT_EQ(after_first, first.next);
    HostEnd second = receive_run(w, generator_run(kMicrosecond, g0, g1, 10, 16));
    // Packets are delivered in sequence order, so the front one is the first of the second run. It
    // must take the number the first run left, not start again.
    EXPECT_EQ(second.delivered.front().seq, after_first);
    // Group 1 values, without time stamps, still follow the signal at the generator's instants.
    for (const PointPacket& p : second.delivered) {
        if (p.group == 1) {
            EXPECT_FALSE(p.timestamps);
        }
    }
}

TEST(SimStream, NackBringsARetransmittedCopyAndCountersFollow) {
    Wire w;
    // Uses start_run without a HostEnd, because HostEnd would acknowledge during the run and the
    // card would release packets this test asks for later.
    std::uint32_t first = start_run(w, generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 1000));
    // Nothing acknowledged: the card keeps every packet of the run.
    std::map<std::uint32_t, std::vector<std::uint8_t>> got;
    std::array<bool, 2> ended{};
    for (int i = 0; i < 2000 && !(ended[0] && ended[1]); ++i) {
        auto d = w.receive(std::chrono::milliseconds(50));
        if (!d || (*d)[5] != TYPE_POINTS) continue;
        got[load_u32(&(*d)[8])] = *d;
        // Byte 23 carries the end mark in bit 7 and the group number in bit 5.
        if ((*d)[23] & 0x80) ended[((*d)[23] >> 5) & 1] = true;
    }
    ASSERT_TRUE(got.count(first + 1));
    // Requests off their layout are ignored and not counted: an acknowledgement longer than
    // 16 bytes; retransmission requests with 0 or 65 runs, more runs than they say, or a run
    // of 0 or of more than 1024 numbers.
    std::vector<std::uint8_t> long_ack = build_ack(first + 5);
    // Were this one accepted, it would release the packets before first + 5, and both the copies
    // and net[1] below would come out wrong.
    long_ack.resize(24);
    // Builds a valid request with one run, then rewrites the runs and the stated count so that the
    // two can disagree. Each run takes 8 bytes from offset 16: its first number, then its length.
    const auto nack_of = [](const std::vector<NackRun>& runs, std::uint32_t said) {
        std::vector<std::uint8_t> d = build_nack(std::span(runs).first(1));
        d.resize(16 + 8 * runs.size());
        for (std::size_t k = 0; k < runs.size(); ++k) {
            store_u32(&d[16 + 8 * k], runs[k].first);
            store_u16(&d[20 + 8 * k], runs[k].count);
        }
        store_u32(&d[8], said);
        return d;
    };
    std::vector<std::uint8_t> no_runs = nack_of({{first, 1}}, 0);
    no_runs.resize(16);
    for (const auto& bad : {long_ack, no_runs, nack_of(std::vector<NackRun>(65, {first, 1}), 65),
                            nack_of({{first, 1}, {first + 1, 1}}, 1), nack_of({{first, 0}}, 1),
                            nack_of({{first, 1025}}, 1)})
        w.send_data(bad);
    // An acknowledgement names the next number wanted, so this releases `first` alone.
    w.send_data(build_ack(first + 1));
    w.send_data(build_nack(std::vector<NackRun>{{first, 3}}));  // `first` is released by now
    std::vector<std::vector<std::uint8_t>> copies;
    // Waits for a third copy although two are due, so that an unwanted one would be noticed. 200
    // waits of 10 ms bound this to about 2 s.
    for (int i = 0; i < 200 && copies.size() < 3; ++i)
        if (auto d = w.receive(std::chrono::milliseconds(10)); d && (*d)[5] == TYPE_POINTS) copies.push_back(*d);
    ASSERT_EQ(copies.size(), 2u);
    for (std::uint32_t k = 0; k < 2; ++k) {
        std::vector<std::uint8_t>& c = copies[k];
        EXPECT_EQ(load_u32(&c[8]), first + 1 + k);
        // The flag must be the only bit set in this byte; clearing it allows the whole packet to
        // be compared with the first copy.
        EXPECT_EQ(c[6], kFlagRetransmitted);
        c[6] = 0;
        EXPECT_EQ(c, got[first + 1 + k]);  // otherwise the very same bytes
    }
    auto net = w.read_block(REG_NET_COUNTERS, 10);
    EXPECT_EQ(net[0], first + got.size());  // next sequence number
    EXPECT_EQ(net[1], first + 1);           // acknowledged
    EXPECT_EQ(net[2], got.size());          // sent
    EXPECT_EQ(net[3], 2u);                  // retransmitted
    EXPECT_EQ(net[4], 1u);                  // retransmission requests
    EXPECT_EQ(net[5], 1u);                  // acknowledgements
}

TEST(SimStream, TailReportsFollowTheRunUntilAcknowledged) {
    Wire w;
    std::uint32_t first = start_run(w, generator_run(kMicrosecond, kAllTimestampedGenerator, 0, 300));
    // Without acknowledging: reports keep coming, each naming the sequence after the run.
    int reports = 0;
    std::uint32_t last = 0;
    for (int i = 0; i < 400 && reports < 3; ++i) {
        auto d = w.receive(std::chrono::milliseconds(20));
        // The status is read only when a report arrives, and reports seen before the run is done
        // are not counted, since their number may still grow.
        if (d && (*d)[5] == TYPE_TAIL_REPORT && w.read(REG_ACQ_CONTROL) == kAcqDone) {
            EXPECT_EQ(d->size(), 64u);
            last = load_u32(&(*d)[8]);
            ++reports;
        }
    }
    ASSERT_EQ(reports, 3);
    EXPECT_EQ(last, w.read(REG_NET_COUNTERS));
    EXPECT_NE(last, first);
    // Acknowledged: they stop.
    w.send_data(build_ack(last));
    // Gives the card time to handle the acknowledgement. The loop after it throws away reports
    // sent earlier, so that the 50 ms of silence is measured from an empty socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (w.receive(std::chrono::milliseconds(1))) {
    }
    EXPECT_FALSE(w.receive(std::chrono::milliseconds(50)).has_value());
}

TEST(SimStream, StartWhileRunningIsRejectedAndStopEndsBothGroups) {
    Wire w;
    // A point limit of 0 lets the run go on until STOP. The period is 100 µs, or about 300 points
    // in the 30 ms below.
    HostEnd host(w, start_run(w, generator_run(100 * kMicrosecond, kAllTimestampedGenerator, 0, 0)));
    EXPECT_EQ(w.read(REG_ACQ_CONTROL), kAcqRunning);
    w.write({{REG_ACQ_CONTROL, kAcqStart}});
    // The rejected START leaves its mark beside the running bit without disturbing the run, and
    // the mark stays until it is cleared by the next write.
    EXPECT_EQ(w.read(REG_ACQ_CONTROL), kAcqRunning | kAcqStartRejected);
    w.write({{REG_ACQ_CONTROL, kAcqClearRejected}});
    EXPECT_EQ(w.read(REG_ACQ_CONTROL), kAcqRunning);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    w.write({{REG_ACQ_CONTROL, kAcqStop}});
    // Only now are the packets received; the ones sent during the sleep have waited in the socket
    // or are asked for again.
    ASSERT_TRUE(host.run());
    EXPECT_EQ(w.read(REG_ACQ_CONTROL), kAcqDone);
    auto count = check_generator_points(w.card().state(), host.delivered, 100 * kMicrosecond);
    EXPECT_GT(count[0], 0u);
    EXPECT_EQ(count[0], w.read(REG_GROUP0_POINTS));
}

TEST(SimStream, TriggeredRunTakesOnePointPerEdge) {
    Wire w;
    // Period 0 leaves the generator out, and 0x101 has group 0 take stamped points from detector
    // 0. The mask 0x003 selects inputs 0 and 1.
    auto cfg = generator_run(0, (0x003u << 16) | 0x101, 0, 40);
    // Detector 0 on S0A, both edges, threshold 1400, hysteresis 200.
    cfg.push_back({reg_det_level(0), (200u << 16) | 1400u});
    cfg.push_back({reg_det_param(0), 0});
    cfg.push_back({reg_det_ctrl(0), (0u << 8) | 0x7});
    HostEnd host(w, start_run(w, cfg));
    ASSERT_TRUE(host.run());
    CardState& card = w.card().state();
    std::size_t points = 0;
    std::optional<bool> rising_before;
    for (const PointPacket& p : host.delivered) {
        std::uint64_t t = p.time0;
        for (std::size_t i = 0; i < p.points; ++i) {
            // A point is 4 words here: two of time stamp, then one for each of the two inputs.
            const std::int16_t* pt = &p.words[i * 4];
            auto hi = static_cast<std::uint16_t>(pt[1]);
            // The low word gives bits 0 to 15 of the step and the low 12 bits of the high word
            // give bits 16 to 27. The high word's top three bits name the source.
            t += (std::uint64_t{hi & 0x0FFFu} << 16) | static_cast<std::uint16_t>(pt[0]);
            EXPECT_EQ(hi >> 13, 0u);  // detector 0
            ASSERT_EQ(t % 64, 0u);
            std::uint64_t n = t / 64;
            bool rising = card.sample(0, n) >= 1400;
            // Each point sits on a comparator transition, and the edges alternate.
            if (rising) {
                EXPECT_LT(card.sample(0, n - 1), 1400);
            } else {
                // The bound is 1199, so the sample before a falling edge must still read 1200 or
                // more.
                EXPECT_GT(card.sample(0, n - 1), 1400 - 200 - 1);
            }
            // The first point has no predecessor to alternate with.
            if (rising_before) {
                EXPECT_NE(*rising_before, rising);
            }
            rising_before = rising;
            EXPECT_EQ(pt[2], card.sample(0, n));
            EXPECT_EQ(pt[3], card.sample(1, n));
            ++points;
        }
    }
    EXPECT_EQ(points, 40u);
    EXPECT_EQ(w.read(reg_det_count(0)), 40u);
}

TEST(SimStream, KernelAndDecimationAreAppliedAsDocumented) {
    struct Case {
        std::uint32_t decimation;
        std::array<std::uint32_t, 4> row;
    };
    // 65536 stands for a weight of one. The first case halves two neighbouring samples; the second
    // keeps the plain kernel, so that the effect of decimation shows alone.
    for (const Case& c : {Case{0, {0, 32768, 32768, 0}}, Case{1, {0, 65536, 0, 0}}}) {
        Wire w;
        auto cfg = generator_run(kMicrosecond, (0x002u << 16) | 0x110, 0, 200);
        for (auto& e : cfg) {
            if (e.address == REG_DECIMATION) e.value = c.decimation;
        }
        // Drops the identity kernel that generator_run put in. Row and coefficient writes work as
        // a sequence, so they are replaced as a whole and not patched one by one.
        std::erase_if(cfg, [](const RegEntry& e) { return e.address == REG_KERNEL_ROW || e.address == REG_KERNEL_COEF; });
        // All 64 rows get the same weights, so the result does not depend on which row a point's
        // position selects.
        for (std::uint32_t row = 0; row < 64; ++row) {
            cfg.push_back({REG_KERNEL_ROW, row * 32});
            for (std::uint32_t v : c.row) cfg.push_back({REG_KERNEL_COEF, v});
        }
        HostEnd host = receive_run(w, cfg);
        CardState& card = w.card().state();
        // Rounds halves away from zero: 3 / 2 gives 2 and -3 / 2 gives -2. Plain integer division
        // would give 1 and -1.
        auto rounded = [](std::int64_t num, std::int64_t den) {
            return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
        };
        std::size_t checked = 0;
        for (const PointPacket& p : host.delivered) {
            std::uint64_t t = p.time0;
            for (std::size_t i = 0; i < p.points; ++i) {
                const std::int16_t* pt = &p.words[i * 3];
                t += (std::uint64_t{static_cast<std::uint16_t>(pt[1]) & 0x0FFFu} << 16) | static_cast<std::uint16_t>(pt[0]);
                std::uint64_t n = t / 64;
                std::int64_t want;
                if (c.decimation == 0) {  // two-tap average of samples n and n + 1
                    want = rounded(std::int64_t{card.sample(1, n)} + card.sample(1, n + 1), 2);
                } else {  // the 1-2-1 triangle around the even sample at or below n
                    // For n = 2001, m is 2000, and samples 1999, 2000 and 2001 are weighted 1, 2
                    // and 1 and divided by 4.
                    std::uint64_t m = n & ~1ULL;
                    want = rounded(std::int64_t{card.sample(1, m - 1)} + 2 * card.sample(1, m) + card.sample(1, m + 1), 4);
                }
                ASSERT_EQ(pt[2], want) << "decimation " << c.decimation << " point " << checked;
                ++checked;
            }
        }
        // Guards against the loops above passing because no point arrived.
        EXPECT_EQ(checked, 200u);
    }
}

}  // namespace
}  // namespace kestrix::sim::test
