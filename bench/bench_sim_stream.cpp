// How fast the simulated card streams in fast mode, against a bare loopback blast of
// datagrams of the same size measured in the same run: the card must outrun the hosts
// that are benchmarked against it. The receiver coalesces what arrives in segmented
// bursts, as the host does; the blast is measured both ways (datagrams one by one,
// and in segmented bursts).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "kestrix/proto.hpp"
#include "kestrix/regmap.hpp"
#include "kestrix_sim/sim_card.hpp"
#include "platform/udp.hpp"

namespace {

using namespace kestrix;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint32_t kPoints = 20'000'000;  // 12 channels with time stamps, enough that start-up does not weigh
constexpr std::size_t kBatch = 32;

// Binding to port 0 lets the system choose a free port. The buffer size and timeout are requests
// whose failure is ignored. The 200 ms timeout lets a read return when nothing more arrives.
platform::UdpSocket socket_on_loopback() {
    auto s = platform::UdpSocket::open();
    if (!s || !s->bind({kLoopback, 0})) std::abort();
    (void)s->set_recv_buffer(64u << 20);
    (void)s->set_read_timeout(std::chrono::milliseconds(200));
    return std::move(*s);
}

// The member order matters: slots is initialized from storage, and its buffers are views into that
// memory. A copied Receiver would have slots pointing into the source's storage.
struct Receiver {
    platform::UdpSocket sock = [] {
        platform::UdpSocket s = socket_on_loopback();
        (void)s.enable_coalescing();
        return s;
    }();
    static constexpr std::size_t kSlot = platform::kMaxCoalesced;
    std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(kBatch * kSlot);
    std::vector<platform::RecvSlot> slots = [this] {
        std::vector<platform::RecvSlot> s(kBatch);
        for (std::size_t i = 0; i < kBatch; ++i) s[i].buffer = {storage.data() + i * kSlot, kSlot};
        return s;
    }();
    std::uint16_t port() const { return sock.local_endpoint().value().port; }
    // Calls take(datagram) for every datagram of the `got` slots received.
    template <typename Take>
    void each(std::size_t got, Take&& take) const {
        for (std::size_t i = 0; i < got; ++i) {
            const platform::RecvSlot& slot = slots[i];
            // A segment of 0 marks a slot holding a single datagram. Otherwise the slot is cut
            // every segment bytes and the last piece may be shorter: 2500 bytes with a segment of
            // 1000 give 1000, 1000 and 500.
            const std::size_t step = slot.segment ? slot.segment : slot.length;
            for (std::size_t at = 0; at < slot.length; at += step)
                take(std::span<const std::uint8_t>(slot.buffer.data() + at, std::min(step, slot.length - at)));
        }
    }
};

// Bytes per second of a bare blast of `count` copies of `datagram` from another thread,
// one by one or in segmented bursts (of at most 64 datagrams in one IPv4 datagram's room).
double bare_rate(const std::vector<std::uint8_t>& datagram, std::size_t count, bool bursts) {
    Receiver rx;
    std::thread sender([&, port = rx.port()] {
        platform::UdpSocket tx = socket_on_loopback();
        // The 28 bytes are the IPv4 and UDP headers, 20 and 8. The datagram must be non-empty and
        // fit the remaining room, so that most is at least 1 and the burst loop moves on.
        const std::size_t most = std::min<std::size_t>(64, (platform::kMaxCoalesced - 28) / datagram.size());
        std::vector<std::uint8_t> burst;
        for (std::size_t i = 0; i < most; ++i) burst.insert(burst.end(), datagram.begin(), datagram.end());
        for (std::size_t i = 0; i < count;) {
            const std::size_t n = bursts ? std::min(most, count - i) : 1;
            if (n > 1)
                (void)tx.send_segments(std::span(burst).first(n * datagram.size()), datagram.size(), {kLoopback, port});
            else
                (void)tx.send_to(datagram, {kLoopback, port});
            i += n;
        }
    });
    std::size_t got = 0;
    Clock::time_point first{}, last{};
    while (got < count) {
        auto n = rx.sock.recv_batch(rx.slots);
        if (!n) break;  // the rest was dropped on the way
        // The clock starts at the first arrival, which leaves out starting the thread, and stops
        // at the last one, which leaves out the read timeout that ends a lossy run.
        if (got == 0) first = Clock::now();
        rx.each(*n, [&](std::span<const std::uint8_t>) { ++got; });
        last = Clock::now();
    }
    sender.join();
    double seconds = std::chrono::duration<double>(last - first).count();
    return seconds > 0 ? static_cast<double>(got * datagram.size()) / seconds : 0.0;
}

void registers(platform::UdpSocket& ctrl, std::uint16_t port, std::uint8_t op, const std::vector<RegEntry>& entries) {
    static std::uint32_t seq = 1;
    // Requests carry at most 64 entries, so 100 entries go as 64 and 36. Each chunk waits for its
    // reply before the next is sent, which keeps the writes in order.
    for (std::size_t i = 0; i < entries.size(); i += 64) {
        std::vector<RegEntry> chunk(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                    entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + 64)));
        auto req = build_reg_request(op, ++seq, chunk);
        std::vector<std::uint8_t> reply(2048);
        if (!ctrl.send_to(req, {kLoopback, port}) || !ctrl.recv(reply)) std::abort();
    }
}

struct CardRun {
    double rate = 0.0;
    std::size_t packets = 0, retransmitted = 0, datagram = 0;
};

// A fast-mode run of kPoints received whole (acknowledged, gaps requested), timed from START.
CardRun card_rate() {
    sim::SimOptions o;
    o.ctrl_port = o.data_port = 0;
    o.card.fast = true;
    sim::SimCard card(o);
    if (!card.start()) std::abort();
    platform::UdpSocket ctrl = socket_on_loopback();
    Receiver rx;
    std::vector<RegEntry> cfg = {{REG_HOST_PORT, std::uint32_t{rx.port()} << 16}, {REG_HOST_IP, kLoopback},
                                 {REG_GEN_PERIOD_LO, 100 * 16384}, {REG_GEN_PERIOD_HI, 0},
                                 {REG_GROUP0, 0x0FFF0110}, {REG_GROUP1, 0}, {REG_POINTS, kPoints},
                                 {REG_PACKET_BEATS, 1000}};
    registers(ctrl, card.ctrl_port(), 1, cfg);
    // Read before START, so that the run's first packet is the one expected. From here on, next is
    // the lowest sequence number not yet received, ahead holds those received beyond it, and
    // highest is one past the newest.
    std::uint32_t next = card.state().read_register(REG_NET_COUNTERS);
    std::set<std::uint32_t> ahead;
    std::uint32_t highest = next;
    std::array<bool, 2> ended{};
    CardRun r;
    auto ack = [&] { (void)rx.sock.send_to(build_ack(next), {kLoopback, card.data_port()}); };
    auto start = Clock::now();
    auto last_nack = start;
    registers(ctrl, card.ctrl_port(), 1, {{REG_ACQ_CONTROL, kAcqStart}});
    std::size_t bytes = 0, since_ack = 0;
    while (!(ended[0] && ended[1])) {
        auto n = rx.sock.recv_batch(rx.slots);
        if (n) rx.each(*n, [&](std::span<const std::uint8_t> dg) {
            const std::uint8_t* d = dg.data();
            if (dg.size() < 32 || d[5] != TYPE_POINTS) return;
            std::uint32_t s = load_u32(d + 8);
            // The signed difference keeps the order right when the 32-bit number wraps: with next
            // at 0xFFFFFFFE, s = 2 gives 4 and is new, while 0xFFFFFFFD gives -1 and is dropped as
            // already counted.
            if (static_cast<std::int32_t>(s - next) < 0 || ahead.count(s)) return;
            bytes += dg.size();
            r.datagram = std::max(r.datagram, dg.size());
            ++r.packets;
            if (d[6] & kFlagRetransmitted) ++r.retransmitted;
            // Bit 7 marks the end packet and bit 5 is the group: 0xA0 ends group 1, 0xC0 ends
            // group 0.
            if (d[23] & 0x80) ended[(d[23] >> 5) & 1] = true;
            if (static_cast<std::int32_t>(s + 1 - highest) > 0) highest = s + 1;
            // Filling a gap can release several packets at once: with next at 5 and both 6 and 7
            // in ahead, packet 5 moves next to 8 and adds 3 to since_ack.
            ahead.insert(s);
            while (ahead.count(next)) ahead.erase(next++), ++since_ack;
        });
        if (since_ack >= 64) ack(), since_ack = 0;
        auto now = Clock::now();
        // A timed-out read also gets here, so gaps are asked for even when nothing arrives. The 2
        // ms pause gives retransmissions time to come before the same gaps are asked for again.
        if (now - last_nack > std::chrono::milliseconds(2) && next != highest) {
            std::vector<NackRun> runs;
            // Collects the missing numbers into at most 64 runs of up to 1024 each. With next at
            // 10, highest at 16 and 12, 13 and 15 in ahead, the runs are {10, 2} and {14, 1}.
            for (std::uint32_t s = next; s != highest && runs.size() < 64; ++s) {
                if (ahead.count(s)) continue;
                if (!runs.empty() && runs.back().first + runs.back().count == s && runs.back().count < 1024)
                    ++runs.back().count;
                else
                    runs.push_back({s, 1});
            }
            if (!runs.empty()) (void)rx.sock.send_to(build_nack(runs), {kLoopback, card.data_port()});
            last_nack = now;
        }
    }
    // Covers the last packets, which may be fewer than the 64 that trigger an acknowledgement in
    // the loop.
    ack();
    r.rate = static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - start).count();
    card.stop();
    return r;
}

}  // namespace

int main() {
    // Runs first because the blast takes over its largest datagram size and its packet count.
    CardRun card = card_rate();
    std::vector<std::uint8_t> datagram(card.datagram, 0);
    write_prefix(datagram.data(), TYPE_POINTS);
    double bare = bare_rate(datagram, card.packets, false);
    double bare_bursts = bare_rate(datagram, card.packets, true);
    std::printf("simulated card, fast mode: %.1f MB/s (%zu packets of %zu bytes, %zu retransmitted)\n",
                card.rate / 1e6, card.packets, card.datagram, card.retransmitted);
    std::printf("bare loopback blast:       %.1f MB/s one by one, %.1f MB/s in segmented bursts\n", bare / 1e6,
                bare_bursts / 1e6);
    std::printf("ratio card / bare:         %.2f one by one, %.2f in bursts (target at least 0.8)\n",
                bare > 0 ? card.rate / bare : 0.0, bare_bursts > 0 ? card.rate / bare_bursts : 0.0);
    return 0;
}
