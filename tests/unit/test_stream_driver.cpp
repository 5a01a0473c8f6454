// The point stream on a real loopback socket, against a scripted card socket.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "kestrix/regmap.hpp"
#include "kestrix/stream.hpp"
#include "platform/udp.hpp"
#include "stream_datagrams.hpp"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The whole block of addresses that begins with 0x7F is loopback, so the tests can use 0x7F000002
// as a second sender.
constexpr std::uint32_t kLoopback = 0x7F000001;

// Answers the read of the card's next and acknowledged sequence numbers.
struct SeqRegisters final : RegisterAccess {
    std::uint32_t next_seq = 0, acked_seq = 0;
    bool failing = false;
    std::vector<std::pair<std::uint16_t, std::size_t>> reads;
    Result<std::vector<std::uint32_t>> read_many(std::uint16_t start, std::size_t count) override {
        reads.emplace_back(start, count);
        if (failing) return fail(Error::timeout("no answer"));
        return std::vector<std::uint32_t>{next_seq, acked_seq};
    }
    Result<std::vector<std::uint32_t>> write_many(std::span<const RegEntry>) override {
        return fail(Error::device("not expected"));
    }
};

platform::UdpSocket bound(std::uint32_t addr, std::chrono::microseconds timeout) {
    auto s = platform::UdpSocket::open().value();
    // Port 0 lets the system choose a free one, so tests running side by side do not collide.
    s.bind({addr, 0}).value();
    s.set_read_timeout(timeout).value();
    return s;
}

// The host's short time-out lets a receive return to its timed work often, while the card waits
// 200 ms before it decides that nothing came.
struct StreamDriver : ::testing::Test {
    platform::UdpSocket host = bound(kLoopback, 1ms);
    platform::UdpSocket card = bound(kLoopback, 200ms);
    SeqRegisters regs;

    // Asked anew each time, since one test replaces the host socket and with it the port.
    platform::Endpoint host_end() const { return host.local_endpoint().value(); }
    std::uint16_t card_port() const { return card.local_endpoint().value().port; }
    void send_from(platform::UdpSocket& from, const Bytes& d) { ASSERT_TRUE(from.send_to(d, host_end()).has_value()); }
    // The next datagram the card gets, if any arrives within the card's read time-out.
    std::optional<Bytes> card_receives() {
        Bytes buffer(2048);
        platform::Endpoint from;
        auto got = card.recv_from(buffer, from);
        if (!got) return std::nullopt;
        // Cut to the received length, so that comparing with expected bytes also checks the size.
        buffer.resize(*got);
        return buffer;
    }
    Result<PointStream> open() { return PointStream::open(regs, host, kLoopback, card_port()); }
};

// The card stands at 10 with 7 acknowledged, so open() acknowledges 10 and the stream starts
// there. Packet 3, already waiting in the socket, is thrown away without counting as a duplicate.
// The foreign packet 10 arrives first: if it were taken, the card's own 10 would be the duplicate.
// Closing acknowledges 12, one past the last packet delivered.
TEST_F(StreamDriver, OpensAcknowledgesDrainsAndDeliversOnlyTheCardsPackets) {
    regs.next_seq = 10;
    regs.acked_seq = 7;
    send_from(card, points_datagram(3));  // left over from an earlier run
    auto stream = open();
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    EXPECT_EQ(regs.reads, (std::vector<std::pair<std::uint16_t, std::size_t>>{{REG_NET_COUNTERS, 2}}));
    EXPECT_EQ(card_receives(), ack_bytes(10));

    auto foreign = bound(0x7F000002, 1ms);
    send_from(foreign, points_datagram(10, 0, false, false, 2));
    send_from(card, points_datagram(11, 0, true));
    send_from(card, points_datagram(10, 1, true));

    auto first = stream->recv(2s);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_NE(*first, nullptr);
    EXPECT_EQ((*first)->seq, 10u);
    EXPECT_EQ((*first)->points, 1u);  // the foreign copy had two points
    auto second = stream->recv(2s);
    ASSERT_TRUE(second.has_value() && *second != nullptr);
    EXPECT_EQ((*second)->seq, 11u);
    EXPECT_TRUE(stream->both_ended());
    EXPECT_EQ(stream->stats().packets, 2u);
    EXPECT_EQ(stream->stats().duplicates, 0u);

    stream->close();
    // Whatever service acknowledgements went out, the last one carries 12.
    std::optional<Bytes> last;
    while (auto d = card_receives()) last = d;
    EXPECT_EQ(last, ack_bytes(12));
}

TEST_F(StreamDriver, NoAcknowledgementAtOpenWhenTheCardIsUpToDate) {
    regs.next_seq = regs.acked_seq = 0x55;
    {
        auto stream = open();
        ASSERT_TRUE(stream.has_value());
        // The block ends both objects before the card listens. The one moved from must send
        // nothing, or the second read would find another acknowledgement.
        PointStream moved = std::move(*stream);
        EXPECT_FALSE(moved.ended(0));
    }
    // Only the destructor's acknowledgement arrives, once, although the stream was moved.
    EXPECT_EQ(card_receives(), ack_bytes(0x55));
    EXPECT_EQ(card_receives(), std::nullopt);
}

TEST_F(StreamDriver, QuietStreamReturnsNothingAndKeepsAcknowledging) {
    regs.next_seq = regs.acked_seq = 4;
    auto stream = open();
    ASSERT_TRUE(stream.has_value());
    // 12 ms is longer than the 5 ms keep-alive, so at least one acknowledgement goes out. A null
    // pointer within a successful result means that no packet came, which is not an error.
    auto got = stream->recv(12ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, nullptr);
    EXPECT_GE(stream->stats().acks, 1u);
    EXPECT_EQ(card_receives(), ack_bytes(4));
}

TEST_F(StreamDriver, LostPacketIsRequestedFromTheCard) {
    regs.next_seq = regs.acked_seq = 0;
    auto stream = open();
    ASSERT_TRUE(stream.has_value());
    send_from(card, points_datagram(1, 0, true));
    auto got = stream->recv(5ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, nullptr);
    std::optional<Bytes> nack;
    // Acknowledgements may arrive in between, so the loop reads on until byte 5 is 0x11, the type
    // of a request. It asks for one run, (0, 1), and packet 1 stays held until 0 comes.
    while (auto d = card_receives())
        if ((*d)[5] == 0x11) {
            nack = d;
            break;
        }
    ASSERT_TRUE(nack.has_value());
    EXPECT_EQ(load_u32(&(*nack)[8]), 1u);
    EXPECT_EQ(load_u32(&(*nack)[16]), 0u);
    EXPECT_EQ(load_u16(&(*nack)[20]), 1u);

    send_from(card, points_datagram(0, 1, true, true));
    auto p0 = stream->recv(2s);
    ASSERT_TRUE(p0.has_value() && *p0 != nullptr);
    EXPECT_TRUE((*p0)->retransmitted);
    auto p1 = stream->recv(2s);
    ASSERT_TRUE(p1.has_value() && *p1 != nullptr);
    EXPECT_EQ((*p1)->seq, 1u);
    EXPECT_EQ(stream->stats().retransmitted, 1u);
    // On a real clock 5 ms leaves time for repeats after 500 us, so the number of requests has
    // only a lower bound.
    EXPECT_GE(stream->stats().nack_datagrams, 1u);
}

TEST_F(StreamDriver, TailReportSettlesFromWhenItArrivedNotFromWhenTheReceiveBegan) {
    // A host socket whose reads wait long, so that a report arriving during one is late
    // against the read's start.
    host = bound(kLoopback, 50ms);
    regs.next_seq = regs.acked_seq = 8;
    auto stream = open();
    ASSERT_TRUE(stream.has_value());
    std::thread receiver([&] { (void)stream->recv(200ms); });
    // The report arrives about 20 ms into a read. Aged from the start of that read it would count
    // as settled at once, and 8 and 9 would be asked for too early.
    std::this_thread::sleep_for(20ms);  // the receiver is waiting in a read by now
    send_from(card, tail_report(10));
    const auto sent = std::chrono::steady_clock::now();
    std::optional<Bytes> nack;
    while (auto d = card_receives())
        if ((*d)[5] == 0x11) {
            nack = d;
            break;
        }
    const auto asked = std::chrono::steady_clock::now();
    // Join before the ASSERT below: returning from the test with the thread still joinable would
    // end the whole program.
    receiver.join();
    ASSERT_TRUE(nack.has_value());
    EXPECT_EQ(load_u32(&(*nack)[16]), 8u);
    EXPECT_EQ(load_u16(&(*nack)[20]), 2u);
    EXPECT_GE(asked - sent, kTailSettleTime) << "8 and 9 may still be on their way";
}

// Without the two numbers the stream has nothing to acknowledge, so the error comes back with its
// kind and the card hears nothing.
TEST_F(StreamDriver, RegisterFailureAtOpenIsReturned) {
    regs.failing = true;
    auto stream = open();
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(card_receives(), std::nullopt);
}

// Datagrams laid end to end, as one segmented send carries them.
Bytes concatenated(std::initializer_list<Bytes> datagrams) {
    Bytes all;
    for (const Bytes& d : datagrams) all.insert(all.end(), d.begin(), d.end());
    return all;
}

TEST_F(StreamDriver, SegmentedSendsArriveCoalescedWithTheirSize) {
    if (!host.enable_coalescing()) GTEST_SKIP() << "the system does not coalesce UDP receives";
    // Three datagrams of 40 bytes and a shorter last one, in one send.
    const Bytes burst = concatenated({points_datagram(1), points_datagram(2), points_datagram(3), tail_report(4)});
    ASSERT_EQ(card.send_segments(burst, 40, host_end()), burst.size());
    std::vector<std::uint8_t> buffer(platform::kMaxCoalesced);
    std::vector<platform::RecvSlot> slots(4);
    slots[0].buffer = buffer;
    std::size_t got = 0;
    for (int i = 0; i < 200 && got == 0; ++i)
        if (auto n = host.recv_batch(std::span(slots).first(1))) got = *n;
    ASSERT_EQ(got, 1u);
    // length is the whole burst, 3 * 40 + 64 = 184 bytes, and segment is the step at which the
    // receiver has to cut it.
    EXPECT_EQ(slots[0].length, 40u * 3 + 64);
    EXPECT_EQ(slots[0].segment, 40u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 184), burst);
}

TEST_F(StreamDriver, CoalescedReceivesAreSplitAndForeignOnesRefusedWhole) {
    if (!host.enable_coalescing()) GTEST_SKIP() << "the system does not coalesce UDP receives";
    regs.next_seq = regs.acked_seq = 0;
    auto stream = open();
    ASSERT_TRUE(stream.has_value());
    // Another address sends well-formed packets of two points each: none may be taken.
    auto foreign = bound(0x7F000002, 1ms);
    const auto two = [](std::uint32_t seq) { return points_datagram(seq, 0, false, false, 2); };
    // The stray burst is sent first and uses numbers 0 to 3, so taking one of its packets would
    // show as a point count of 2.
    const Bytes stray = concatenated({two(0), two(1), two(2), two(3)});
    ASSERT_TRUE(foreign.send_segments(stray, two(0).size(), host_end()).has_value());
    // The card's burst lost packet 2 on the way; it comes again on its own.
    const Bytes burst = concatenated({points_datagram(0), points_datagram(1), points_datagram(3),
                                      points_datagram(4, 0, true), points_datagram(5, 1, true)});
    ASSERT_TRUE(card.send_segments(burst, 40, host_end()).has_value());
    for (std::uint32_t seq = 0; seq < 6; ++seq) {
        // Packet 2 is sent only when 0 and 1 have been delivered. 3, 4 and 5 must be kept from the
        // split burst until then, and they follow without another send.
        if (seq == 2) send_from(card, points_datagram(2, 0, false, true));
        auto got = stream->recv(2s);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        ASSERT_NE(*got, nullptr) << seq;
        EXPECT_EQ((*got)->seq, seq);
        EXPECT_EQ((*got)->points, 1u) << "not the foreign copy";
    }
    EXPECT_TRUE(stream->both_ended());
    EXPECT_EQ(stream->stats().packets, 6u);
    EXPECT_EQ(stream->stats().retransmitted, 1u);
}

}  // namespace
}  // namespace kestrix
