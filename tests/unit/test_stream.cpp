/*
 * Drives StreamState by hand, with no socket and no clock. Datagrams built in memory go in through
 * feed(), and deliver() takes packets out in sequence while ready() holds. The time is an
 * argument, so a test can stand just before and just after a deadline. Acknowledgements and
 * retransmission requests go to a recording sink, where the tests read them back. The packet due
 * next may still lie in the test's own buffer, so the order of feeding, delivering and freeing
 * matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kestrix/stream.hpp"
#include "stream_datagrams.hpp"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Instant = StreamState::Instant;

const Instant T0{std::chrono::seconds(1000)};

// (first, count) pairs of a retransmission request, read from its bytes.
std::vector<std::pair<std::uint32_t, std::uint16_t>> runs_of(const Bytes& nack) {
    // The run count is at byte 8, and each run takes 8 bytes from byte 16: the first number, then
    // a 16-bit count at offset 4. A wrong size is only recorded as a failure; the loop still runs.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
    const std::uint32_t n = load_u32(&nack[8]);
    EXPECT_EQ(nack.size(), 16 + 8 * n);
    for (std::uint32_t k = 0; k < n; ++k) out.emplace_back(load_u32(&nack[16 + 8 * k]), load_u16(&nack[20 + 8 * k]));
    return out;
}

struct StreamFixture : ::testing::Test {
    RecordingSink sink;
    PointPacket packet;

    // Delivers everything ready; returns the sequence numbers in delivery order.
    std::vector<std::uint32_t> drain(StreamState& s, Instant t = T0) {
        std::vector<std::uint32_t> out;
        while (s.ready()) {
            EXPECT_TRUE(s.deliver(packet, t, sink).has_value());
            out.push_back(packet.seq);
        }
        return out;
    }
};

// Packet 7 has to wait for 6, which then releases both. highest() is one past the highest number
// seen, so it ends at 8 like next(). The byte count is that of whole datagrams, 40 for each
// one-word packet.
TEST_F(StreamFixture, OutOfOrderPacketsAreDeliveredInSequence) {
    StreamState s(5, T0);
    const Bytes p5 = points_datagram(5), p6 = points_datagram(6), p7 = points_datagram(7);
    EXPECT_EQ(s.feed(p5, T0), StreamState::Intake::Buffered);
    EXPECT_EQ(drain(s), std::vector<std::uint32_t>{5});
    EXPECT_EQ(s.feed(p7, T0), StreamState::Intake::Buffered);
    EXPECT_FALSE(s.ready());
    EXPECT_EQ(s.buffered(), 1u);
    s.feed(p6, T0);
    EXPECT_EQ(drain(s), (std::vector<std::uint32_t>{6, 7}));
    EXPECT_EQ(s.next(), 8u);
    EXPECT_EQ(s.highest(), 8u);
    EXPECT_EQ(s.buffered(), 0u);
    EXPECT_EQ(s.stats().packets, 3u);
    EXPECT_EQ(s.stats().bytes, 3u * 40);
    EXPECT_EQ(packet.words, std::vector<std::int16_t>{7});
}

// A number is a duplicate when it lies before next(), is already held, or is due but not yet
// delivered. Packet 12 stays held because 11 never comes, so packets, which counts deliveries,
// ends at 1.
TEST_F(StreamFixture, DuplicatesAreCountedAndDropped) {
    StreamState s(10, T0);
    const Bytes p9 = points_datagram(9), p10 = points_datagram(10), p12 = points_datagram(12);
    EXPECT_EQ(s.feed(p9, T0), StreamState::Intake::Duplicate);  // before next
    s.feed(p12, T0);
    EXPECT_EQ(s.feed(p12, T0), StreamState::Intake::Duplicate);  // already buffered
    s.feed(p10, T0);
    EXPECT_EQ(s.feed(p10, T0), StreamState::Intake::Duplicate);  // next, not yet delivered
    EXPECT_EQ(drain(s), std::vector<std::uint32_t>{10});
    EXPECT_EQ(s.feed(p10, T0), StreamState::Intake::Duplicate);  // already delivered
    EXPECT_EQ(s.stats().duplicates, 4u);
    EXPECT_EQ(s.stats().packets, 1u);
}

// The packet due next may stay in the caller's buffer only until the next feed(),
// whatever that feed is given: then the caller may overwrite or free the buffer
// (under ASan a read of the freed buffer is reported).
TEST_F(StreamFixture, NextPacketInCallerBufferIsSavedWhateverArrivesNext) {
    const std::pair<const char*, Bytes> next_datagrams[] = {
        {"a later packet", points_datagram(3)},
        {"a tail report", tail_report(9)},
        {"a duplicate", points_datagram(0)},
        {"a datagram that is ignored", ack_bytes(1)},
        {"a packet too far ahead", points_datagram(1 + kReorderWindow)},
    };
    for (const auto& [name, second] : next_datagrams) {
        StreamState s(1, T0);
        auto first = std::make_unique<Bytes>(points_datagram(1));
        s.feed(*first, T0);
        s.feed(second, T0);
        // Assigning the same size reuses the vector's storage, so these are the very bytes that
        // were passed to feed(). If the stream still read them, the word would no longer be 1.
        first->assign(first->size(), 0xEE);
        first.reset();
        ASSERT_TRUE(s.ready()) << name;
        ASSERT_TRUE(s.deliver(packet, T0, sink).has_value()) << name;
        EXPECT_EQ(packet.seq, 1u) << name;
        EXPECT_EQ(packet.words, std::vector<std::int16_t>{1}) << name;
    }
}

// The order of two numbers has to be judged by their distance modulo 2^32: 0 minus 0xFFFFFFFF is
// 1, one step ahead. A plain comparison would take packet 0 for an old one and drop it.
TEST_F(StreamFixture, SequenceNumbersWrapAround) {
    StreamState s(0xFFFFFFFF, T0);
    const Bytes a = points_datagram(0xFFFFFFFF), b = points_datagram(0);
    s.feed(b, T0);
    EXPECT_EQ(s.highest(), 1u);
    EXPECT_FALSE(s.ready());
    s.feed(a, T0);
    EXPECT_EQ(drain(s), (std::vector<std::uint32_t>{0xFFFFFFFF, 0}));
    EXPECT_EQ(s.next(), 1u);
    EXPECT_EQ(s.highest(), 1u);
}

// Packet 5 leaves 3 and 4 missing, first requested as one run. Their retry times differ by 30 us,
// so the repeats go out separately, and nacked_sequences counts repeats too: 2 + 1 + 1 = 4.
TEST_F(StreamFixture, MissingPacketsAreRequestedAgainOnlyAfterTheirRetryDelay) {
    StreamState s(3, T0);
    const Bytes p5 = points_datagram(5);
    s.feed(p5, T0);
    ASSERT_TRUE(s.service(T0 + 250us, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 1u);
    // Golden bytes: prefix, 1 run, (3, 2).
    const Bytes expected = {'Q', 'B', '2', '4', 1, 0x11, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(sink.nacks()[0], expected);
    EXPECT_EQ(s.stats().nack_datagrams, 1u);
    EXPECT_EQ(s.stats().nacked_sequences, 2u);

    // 3 may come again at +500 us, 4 only at +530 us.
    ASSERT_TRUE(s.service(T0 + 250us + 499us, sink).has_value());
    EXPECT_EQ(sink.nacks().size(), 1u);
    ASSERT_TRUE(s.service(T0 + 250us + 500us, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 2u);
    EXPECT_EQ(runs_of(sink.nacks()[1]), (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{3, 1}}));
    ASSERT_TRUE(s.service(T0 + 250us + 530us, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 3u);
    EXPECT_EQ(runs_of(sink.nacks()[2]), (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{4, 1}}));
    EXPECT_EQ(s.stats().nacked_sequences, 4u);

    // Once 3 and 4 arrive they are delivered and nothing is requested any more.
    const Bytes p3 = points_datagram(3), p4 = points_datagram(4);
    s.feed(p4, T0);
    s.feed(p3, T0);
    EXPECT_EQ(drain(s), (std::vector<std::uint32_t>{3, 4, 5}));
    ASSERT_TRUE(s.service(T0 + 10ms, sink).has_value());
    EXPECT_EQ(sink.nacks().size(), 3u);
}

// A report of 10 says that the card has sent 8 and 9, but they may still be on their way. Only
// when it is 500 us old does it move device_next() and lead to a request.
TEST_F(StreamFixture, TailReportIsTrustedOnlyAfterItsSettleTime) {
    StreamState s(8, T0);
    const Bytes tail = tail_report(10);
    EXPECT_EQ(s.feed(tail, T0), StreamState::Intake::Tail);
    EXPECT_EQ(s.stats().tail_reports, 1u);
    ASSERT_TRUE(s.service(T0 + 499us, sink).has_value());
    EXPECT_EQ(s.device_next(), 8u);
    EXPECT_TRUE(sink.nacks().empty());
    ASSERT_TRUE(s.service(T0 + 500us, sink).has_value());
    EXPECT_EQ(s.device_next(), 10u);
    ASSERT_EQ(sink.nacks().size(), 1u);
    EXPECT_EQ(runs_of(sink.nacks()[0]), (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{8, 2}}));
}

TEST_F(StreamFixture, OlderTailReportDoesNotMoveDeviceNextBack) {
    StreamState s(0, T0);
    const Bytes t20 = tail_report(20), t15 = tail_report(15);
    // Cut to 56 bytes, the report is refused. Its 30 would be the highest number here, so
    // device_next() staying at 20 shows that it was not taken.
    Bytes short_tail = tail_report(30);
    short_tail.resize(56);
    s.feed(t20, T0);
    s.feed(t15, T0);
    EXPECT_EQ(s.feed(short_tail, T0), StreamState::Intake::Ignored);
    ASSERT_TRUE(s.service(T0 + 1ms, sink).has_value());
    EXPECT_EQ(s.device_next(), 20u);
    EXPECT_EQ(s.stats().tail_reports, 2u);
}

// A flood of tail reports is merged into the latest entry, which then settles from
// its latest arrival: nothing is trusted earlier than it would have been.
TEST_F(StreamFixture, TailReportFloodIsMergedNeverTrustedEarly) {
    // The values 1 to kTailQueueLimit - 1 keep entries of their own, and each later report
    // overwrites the last entry, which ends as 5000 with an arrival of T0 + 1 us. At 500 us only
    // the separate entries have settled; the merged one follows at 501 us.
    StreamState s(0, T0);
    for (std::uint32_t v = 1; v <= kTailQueueLimit + 50; ++v) {
        const Bytes tail = tail_report(v);
        ASSERT_EQ(s.feed(tail, T0), StreamState::Intake::Tail);
    }
    const Bytes late = tail_report(5000);
    s.feed(late, T0 + 1us);
    EXPECT_EQ(s.stats().tail_reports, kTailQueueLimit + 51);
    ASSERT_TRUE(s.service(T0 + 500us, sink).has_value());
    EXPECT_EQ(s.device_next(), kTailQueueLimit - 1);
    ASSERT_TRUE(s.service(T0 + 501us, sink).has_value());
    EXPECT_EQ(s.device_next(), 5000u);
}

TEST_F(StreamFixture, LongGapIsRequestedInRunsOfAtMost1024) {
    StreamState s(0, T0);
    const Bytes p = points_datagram(3000);
    s.feed(p, T0);
    ASSERT_TRUE(s.service(T0 + 250us, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 1u);
    EXPECT_EQ(runs_of(sink.nacks()[0]),
              (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0, 1024}, {1024, 1024}, {2048, 952}}));
    EXPECT_EQ(s.stats().nacked_sequences, 3000u);
}

// The settled report leaves 20000 numbers missing, but one request takes only 8 runs of 1024,
// which is 8192. The last run starts at 100 + 7168 = 7268.
TEST_F(StreamFixture, RequestCoversAtMost8192SequenceNumbers) {
    StreamState s(100, T0);
    const Bytes tail = tail_report(100 + 20000);
    s.feed(tail, T0);
    ASSERT_TRUE(s.service(T0 + 1ms, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 1u);
    const auto runs = runs_of(sink.nacks()[0]);
    ASSERT_EQ(runs.size(), 8u);
    EXPECT_EQ(runs.front(), (std::pair<std::uint32_t, std::uint16_t>{100, 1024}));
    EXPECT_EQ(runs.back(), (std::pair<std::uint32_t, std::uint16_t>{100 + 7 * 1024, 1024}));
    EXPECT_EQ(s.stats().nacked_sequences, 8192u);
}

// Only odd numbers up to 201 arrive, so each even number from 0 to 200 is a gap of its own, 101
// runs in all. The 64th is 2 * 63 = 126. At 500 us those still wait for their retry time, so the
// second request opens with 128.
TEST_F(StreamFixture, RequestHoldsAtMost64Runs) {
    StreamState s(0, T0);
    std::vector<Bytes> held;
    for (std::uint32_t seq = 1; seq <= 201; seq += 2) held.push_back(points_datagram(seq));
    for (const auto& d : held) s.feed(d, T0);
    ASSERT_TRUE(s.service(T0 + 250us, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 1u);
    const auto runs = runs_of(sink.nacks()[0]);
    ASSERT_EQ(runs.size(), 64u);
    EXPECT_EQ(runs[63], (std::pair<std::uint32_t, std::uint16_t>{126, 1}));
    EXPECT_EQ(s.stats().nacked_sequences, 64u);
    // The numbers left out this time have no retry time and go in the next request.
    ASSERT_TRUE(s.service(T0 + 500us, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 2u);
    EXPECT_EQ(runs_of(sink.nacks()[1])[0], (std::pair<std::uint32_t, std::uint16_t>{128, 1}));
}

TEST_F(StreamFixture, AcknowledgementGoesOutBeforeThe64thPacketIsReturned) {
    StreamState s(0, T0);
    std::vector<Bytes> burst;
    // Counts down from 63 to 0; testing before the decrement lets the unsigned counter stop after
    // 0. Packet 0 comes last, so nothing can be delivered until the whole burst is in.
    for (std::uint32_t seq = 64; seq-- > 0;) burst.push_back(points_datagram(seq));
    for (const auto& d : burst) s.feed(d, T0);
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(s.deliver(packet, T0, sink).has_value());
    EXPECT_TRUE(sink.acks().empty());
    ASSERT_TRUE(s.deliver(packet, T0, sink).has_value());
    EXPECT_EQ(packet.seq, 63u);
    EXPECT_EQ(sink.acks(), std::vector<std::uint32_t>{64});
    EXPECT_EQ(sink.sent[0], ack_bytes(64));
    EXPECT_EQ(s.acked(), 64u);
    EXPECT_EQ(s.stats().acks, 1u);
}

// Service falls due after 250 us, but an idle stream acknowledges only every 5 ms, so 20 ms give
// four. Each repeats 7, as nothing has been delivered.
TEST_F(StreamFixture, KeepAliveAcknowledgementEvery5ms) {
    StreamState s(7, T0);
    EXPECT_FALSE(s.service_due(T0 + 249us));
    for (auto t = T0 + 250us; t <= T0 + 20ms; t += 250us) {
        ASSERT_TRUE(s.service_due(t));
        ASSERT_TRUE(s.service(t, sink).has_value());
    }
    EXPECT_EQ(sink.acks(), (std::vector<std::uint32_t>{7, 7, 7, 7}));
    EXPECT_TRUE(sink.nacks().empty());
}

TEST_F(StreamFixture, DeliveredPacketIsAcknowledgedAtTheNextService) {
    StreamState s(0, T0);
    const Bytes p0 = points_datagram(0);
    s.feed(p0, T0);
    drain(s);
    ASSERT_TRUE(s.service(T0 + 250us, sink).has_value());
    EXPECT_EQ(sink.acks(), std::vector<std::uint32_t>{1});
}

// At 5 ms an acknowledgement and a request for 0 and 1 are due, and the sink refuses to send. The
// failure must not restart the 5 ms period, or the service at 6 ms would send no acknowledgement.
TEST_F(StreamFixture, SendFailuresAreIoAndTheStreamStaysUsable) {
    StreamState s(0, T0);
    const Bytes p2 = points_datagram(2);
    s.feed(p2, T0);
    sink.failing = true;
    auto r = s.service(T0 + 5ms, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(s.stats().acks, 0u);
    EXPECT_FALSE(s.acknowledge(T0 + 5ms, sink).has_value());
    sink.failing = false;
    ASSERT_TRUE(s.service(T0 + 6ms, sink).has_value());
    EXPECT_EQ(sink.acks(), std::vector<std::uint32_t>{0});
    ASSERT_EQ(sink.nacks().size(), 1u);
    EXPECT_EQ(runs_of(sink.nacks()[0]), (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0, 2}}));
}

// The wrong length field comes out only at deliver(), not at feed(). The bad packet still uses up
// number 4; otherwise the stream would stay stuck there and 5 could not follow. Only the good
// packet is counted.
TEST_F(StreamFixture, MalformedPacketFailsWhenDueAndIsConsumed) {
    StreamState s(4, T0);
    Bytes bad = points_datagram(4);
    bad[14] = 48;  // length field disagrees
    const Bytes good = points_datagram(5);
    s.feed(bad, T0);
    s.feed(good, T0);
    auto r = s.deliver(packet, T0, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "protocol error: seq 4: 40 bytes (length field 48), expected 40 for 1 points of 1 words");
    EXPECT_EQ(s.next(), 5u);
    EXPECT_EQ(drain(s), std::vector<std::uint32_t>{5});
    EXPECT_EQ(s.stats().packets, 1u);
}

// Each datagram has a reason of its own: 39 bytes are not whole words, 8 bytes cannot hold the
// 32-byte header, one is longer than a receive buffer, one has a wrong first byte, and an
// acknowledgement goes to the card, not from it. Even the counters stay untouched.
TEST_F(StreamFixture, DatagramsThatAreNotExaminedAreIgnored) {
    StreamState s(0, T0);
    const Bytes p0 = points_datagram(0);
    Bytes not_words(p0.begin(), p0.end() - 1);
    Bytes too_short(p0.begin(), p0.begin() + 8);
    Bytes too_long(kStreamBufferSize + 8, 0);
    std::memcpy(too_long.data(), p0.data(), 32);
    Bytes bad_magic = p0;
    bad_magic[0] = '4';
    Bytes ack = ack_bytes(3);
    for (const Bytes* d : {&not_words, &too_short, &too_long, &bad_magic, &ack})
        EXPECT_EQ(s.feed(*d, T0), StreamState::Intake::Ignored);
    EXPECT_FALSE(s.ready());
    EXPECT_EQ(s.highest(), 0u);
    EXPECT_EQ(s.stats(), StreamStats{});
}

// The arguments after the number are the group, the end flag and the retransmitted flag. Packet 1
// belongs to group 0 but has no end flag, so both_ended() has to wait for packet 2.
TEST_F(StreamFixture, EndFlagsAndRetransmittedCount) {
    StreamState s(0, T0);
    const Bytes a = points_datagram(0, 1, true, true), b = points_datagram(1, 0, false),
                c = points_datagram(2, 0, true);
    s.feed(a, T0);
    drain(s);
    EXPECT_TRUE(s.ended(1));
    EXPECT_FALSE(s.ended(0));
    EXPECT_FALSE(s.both_ended());
    s.feed(b, T0);
    s.feed(c, T0);
    drain(s);
    EXPECT_TRUE(s.both_ended());
    EXPECT_EQ(s.stats().retransmitted, 1u);
}

// With 0 due, this number lies past the window and is not kept. highest() still moves to one past
// it, so the packet becomes part of the gap that later requests ask for.
TEST_F(StreamFixture, PacketFarAheadIsNotBufferedButRequestedLater) {
    StreamState s(0, T0);
    const Bytes far = points_datagram(kReorderWindow + 5);
    EXPECT_EQ(s.feed(far, T0), StreamState::Intake::Deferred);
    EXPECT_EQ(s.highest(), kReorderWindow + 6);
    EXPECT_EQ(s.buffered(), 0u);
}

// Packet 20000 makes the buffer grow while 50 is held and 0 to 49 have retry times. Losing either
// would show at 300 us, as a first run that starts at 50 or at 0.
TEST_F(StreamFixture, GrowingTheReorderBufferKeepsPacketsAndRetryTimes) {
    StreamState s(0, T0);
    const Bytes p50 = points_datagram(50);
    s.feed(p50, T0);
    ASSERT_TRUE(s.service(T0 + 250us, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 1u);
    const Bytes far = points_datagram(20000);
    s.feed(far, T0 + 260us);
    EXPECT_EQ(s.buffered(), 2u);
    // 0..49 still wait for their retry time; the request starts after the held 50.
    ASSERT_TRUE(s.service(T0 + 300us, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 2u);
    EXPECT_EQ(runs_of(sink.nacks()[1]).front(), (std::pair<std::uint32_t, std::uint16_t>{51, 1024}));
    std::vector<std::uint32_t> order;
    // Each datagram is gone at the end of its turn, so the drain has to come within the same turn.
    // The held 50 is delivered along with 49, before 50 is fed again.
    for (std::uint32_t seq = 0; seq < 20000; ++seq) {
        const Bytes d = points_datagram(seq);
        s.feed(d, T0 + 1ms);
        for (auto got : drain(s)) order.push_back(got);
    }
    ASSERT_EQ(order.size(), 20001u);
    for (std::uint32_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
    EXPECT_EQ(s.stats().duplicates, 1u);  // the second 50
}

TEST_F(StreamFixture, PacketsReadInPlaceComeInSequenceFromEitherBuffer) {
    // Packet 1 is read from the caller's buffer, 2 and 3 from the stream's own blocks,
    // which are reused for 5 and 6 once 2 and 3 have gone.
    StreamState s(1, T0);
    PointPacketView view;
    const auto deliver_seqs = [&](std::vector<std::uint32_t> expected) {
        for (const std::uint32_t seq : expected) {
            ASSERT_TRUE(s.ready());
            ASSERT_TRUE(s.deliver(view, T0, sink).has_value());
            EXPECT_EQ(view.seq, seq);
            // Each test packet carries its sequence number as its one word.
            ASSERT_EQ(view.payload.size(), 2u);
            EXPECT_EQ(load_u16(view.payload.data()), static_cast<std::uint16_t>(seq));
        }
        EXPECT_FALSE(s.ready());
    };
    // The caller's buffers stay as they are until the packets in them are delivered.
    std::vector<Bytes> received;
    for (const std::uint32_t seq : {3u, 2u, 1u, 6u}) received.push_back(points_datagram(seq));
    for (std::size_t i = 0; i < 3; ++i) s.feed(received[i], T0);
    deliver_seqs({1, 2, 3});
    s.feed(received[3], T0);
    const Bytes fifth = points_datagram(5);
    s.feed(fifth, T0);
    EXPECT_FALSE(s.ready());
    const Bytes fourth = points_datagram(4, 0, true);
    s.feed(fourth, T0);
    deliver_seqs({4, 5, 6});
    EXPECT_EQ(s.stats().packets, 6u);
    EXPECT_TRUE(s.ended(0));
    EXPECT_EQ(s.buffered(), 0u);
}

TEST_F(StreamFixture, BufferedPacketsAreDeliveredAfterManyRounds) {
    // Buffers are recycled: deliver many out-of-order pairs.
    StreamState s(0, T0);
    for (std::uint32_t seq = 0; seq < 1000; seq += 2) {
        const Bytes second = points_datagram(seq + 1), first = points_datagram(seq);
        s.feed(second, T0);
        s.feed(first, T0);
        ASSERT_EQ(drain(s), (std::vector<std::uint32_t>{seq, seq + 1}));
        ASSERT_EQ(packet.words, std::vector<std::int16_t>{static_cast<std::int16_t>(seq + 1)});
    }
    EXPECT_EQ(s.buffered(), 0u);
}

// A card that sends many small packets past a missing one: they take memory by their
// length, not a receive buffer each, and the memory goes back when the stream is done.
TEST_F(StreamFixture, HeldPacketsTakeMemoryByTheirLength) {
    StreamState s(0, T0);
    // At 40 bytes each, the held packets come to 64536 * 40 = 2581440 bytes. The bound of twice
    // that leaves room for partly filled blocks.
    const std::uint32_t count = 64536;
    for (std::uint32_t seq = 1; seq <= count; ++seq) {
        const Bytes d = points_datagram(seq);
        ASSERT_EQ(s.feed(d, T0), StreamState::Intake::Buffered) << seq;
    }
    EXPECT_EQ(s.held_bytes(), std::size_t{count} * 40);
    EXPECT_GE(s.reserved_bytes(), s.held_bytes());
    EXPECT_LT(s.reserved_bytes(), 2 * s.held_bytes());

    const Bytes first = points_datagram(0);
    s.feed(first, T0);
    std::uint32_t expected = 0;
    while (s.ready()) {
        ASSERT_TRUE(s.deliver(packet, T0, sink).has_value());
        ASSERT_EQ(packet.seq, expected);
        // The word has 16 bits, so above 32767 the cast gives negative values: packet 40000
        // carries -25536.
        ASSERT_EQ(packet.words, std::vector<std::int16_t>{static_cast<std::int16_t>(expected)});
        ++expected;
    }
    EXPECT_EQ(expected, count + 1);
    EXPECT_EQ(s.held_bytes(), 0u);
    s.release();
    EXPECT_EQ(s.reserved_bytes(), 0u);
    EXPECT_EQ(s.stats().packets, count + 1u);
}

// The largest packets fill the reorder buffer up to its byte limit; the ones after
// that are not kept but asked for again, and everything arrives in order in the end.
TEST_F(StreamFixture, HeldBytesStayWithinTheLimit) {
    // With a 32-byte header and 2 bytes per point, this many points fill a receive buffer.
    const std::uint16_t widest = (kStreamBufferSize - 32) / 2;
    StreamState s(0, T0);
    const auto widest_packet = [&](std::uint32_t seq) { return points_datagram(seq, 0, false, false, widest); };
    std::uint32_t refused = 1;
    // Packet 0 is left out so that nothing can be delivered. The loop ends at the first packet
    // that is not buffered, so 1 to refused - 1 are held.
    for (Bytes d = widest_packet(refused); s.feed(d, T0) == StreamState::Intake::Buffered; d = widest_packet(refused))
        ++refused;
    EXPECT_LE(s.reserved_bytes(), kReorderBytes);
    EXPECT_GT(s.held_bytes(), kReorderBytes * 9 / 10);
    const Bytes after = widest_packet(refused + 1);
    EXPECT_EQ(s.feed(after, T0), StreamState::Intake::Deferred);
    EXPECT_EQ(s.highest(), refused + 2);

    ASSERT_TRUE(s.service(T0 + 1ms, sink).has_value());
    ASSERT_EQ(sink.nacks().size(), 1u);
    // Packet 0 was never fed, and refused and refused + 1 were seen but not kept. The held packets
    // between them are not asked for.
    EXPECT_EQ(runs_of(sink.nacks()[0]),
              (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0, 1}, {refused, 2}}));

    for (std::uint32_t next = 0; next <= refused + 1; ++next) {
        const Bytes resent = widest_packet(next);
        // Only 0, refused and refused + 1 are really fed. Once 0 is delivered the held packets
        // follow, and when they have gone there is room for the last two.
        if (!s.ready()) s.feed(resent, T0);
        ASSERT_TRUE(s.ready()) << next;
        ASSERT_TRUE(s.deliver(packet, T0, sink).has_value());
        ASSERT_EQ(packet.seq, next);
    }
    EXPECT_LE(s.reserved_bytes(), kReorderBytes);
}

}  // namespace
}  // namespace kestrix
