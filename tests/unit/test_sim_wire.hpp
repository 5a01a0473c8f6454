// Raw UDP conversations with a simulated card on loopback, for the card's own tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/proto.hpp"
#include "kestrix/regmap.hpp"
#include "kestrix_sim/sim_card.hpp"
#include "platform/udp.hpp"

namespace kestrix::sim::test {

// Gives tests two ways to reach a simulated card: Bus calls the card model directly at instants
// the test picks, and Wire talks to a started card through sockets. generator_run builds a
// register list, write_all sends it in pieces, and start_run does both the addressing and the
// START. HostEnd then receives the run, puts packets in sequence order, acknowledges them and asks
// for missing ones. check_generator_points compares the delivered points with the card's signal.
// The destination and the configuration must be written before START, and a HostEnd must begin at
// the sequence number start_run returns.
inline constexpr std::uint32_t kLoopback = 0x7F000001;

// Port 0 lets the system choose free ports, so cards in parallel tests do not collide. The ports
// in use are asked from the card afterwards.
inline SimOptions loopback_options(CardOptions card = {}) {
    SimOptions o;
    o.ctrl_port = 0;
    o.data_port = 0;
    o.card = std::move(card);
    return o;
}

// Register requests handed to a card model directly, at chosen instants.
class Bus {
public:
    explicit Bus(CardOptions options = {}) : card(std::move(options), boot) {}

    // Operation 0 reads and 1 writes; either way the values in the reply are returned in the order
    // of the entries. Without a reply the test is marked failed and the result is empty, which
    // makes read() throw at at(0).
    std::vector<std::uint32_t> values(std::uint8_t op, const std::vector<RegEntry>& entries, Instant t) {
        auto reply = card.on_control(build_reg_request(op, 1, entries), t);
        if (!reply) {
            ADD_FAILURE() << "no register reply";
            return {};
        }
        std::vector<std::uint32_t> out;
        for (const auto& e : parse_reg_reply_entries(*reply, entries.size())) out.push_back(e.value);
        return out;
    }
    std::uint32_t read(std::uint16_t a, Instant t) { return values(0, {{a, 0}}, t).at(0); }

    // Must stay declared before card, because members are initialised in this order and card is
    // built from boot.
    const Instant boot{};
    CardState card;
};

// A started card plus a host's control and data sockets.
class Wire {
public:
    // The checks here do not stop the constructor: after a failed start the sockets are still
    // opened and the requests that follow fail in turn.
    explicit Wire(CardOptions card = {}) : card_(loopback_options(std::move(card))) {
        auto started = card_.start();
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
        ctrl_ = open_socket();
        data_ = open_socket();
    }

    SimCard& card() { return card_; }
    platform::UdpSocket& data() { return data_; }
    std::uint16_t host_data_port() const { return data_.local_endpoint().value().port; }

    // Sends one register request; the raw reply datagram, or nothing within the time-out.
    std::optional<std::vector<std::uint8_t>> exchange(std::uint8_t op, std::uint32_t seq,
                                                      const std::vector<RegEntry>& entries,
                                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        auto req = build_reg_request(op, seq, entries);
        EXPECT_TRUE(ctrl_.send_to(req, {kLoopback, card_.ctrl_port()}).has_value());
        (void)ctrl_.set_read_timeout(timeout);
        // Ample for a register reply, which has a 16-byte header and 8 bytes per entry: 528 bytes
        // for the 64 entries write_all sends at most.
        std::vector<std::uint8_t> buf(2048);
        platform::Endpoint from;
        auto n = ctrl_.recv_from(buf, from);
        // A time-out and any other receive error look alike to the caller.
        if (!n) return std::nullopt;
        buf.resize(*n);
        return buf;
    }

    // Register values of a request that must be answered, with its sequence number echoed.
    std::vector<std::uint32_t> values(std::uint8_t op, const std::vector<RegEntry>& entries) {
        // Each request gets a new number, so a late reply to an earlier request is caught by the
        // comparison below.
        std::uint32_t seq = ++seq_;
        auto reply = exchange(op, seq, entries);
        if (!reply) {
            ADD_FAILURE() << "no register reply";
            return {};
        }
        EXPECT_EQ(reply->size(), 16 + 8 * entries.size());
        EXPECT_EQ((*reply)[5], TYPE_REG_REPLY);
        EXPECT_EQ(load_u32(&(*reply)[8]), seq);
        EXPECT_EQ(load_u16(&(*reply)[12]), entries.size());
        std::vector<std::uint32_t> out;
        for (const auto& e : parse_reg_reply_entries(*reply, entries.size())) out.push_back(e.value);
        return out;
    }
    std::uint32_t read(std::uint16_t a) { return values(0, {{a, 0}}).at(0); }
    std::vector<std::uint32_t> read_block(std::uint16_t a, unsigned n) {
        std::vector<RegEntry> e;
        // Registers are 4 bytes apart. Putting them in one request gives a block from a single
        // reply.
        for (unsigned i = 0; i < n; ++i) e.push_back({static_cast<std::uint16_t>(a + 4 * i), 0});
        return values(0, e);
    }
    std::vector<std::uint32_t> write(const std::vector<RegEntry>& entries) { return values(1, entries); }

    // Points the card's data plane at this host's data socket, as a host's open does.
    void program_destination() {
        // The port goes into the upper half of the register; the lower half is read first and
        // written back unchanged.
        std::uint32_t v = read(REG_HOST_PORT);
        write({{REG_HOST_PORT, (std::uint32_t{host_data_port()} << 16) | (v & 0xFFFF)}, {REG_HOST_IP, kLoopback}});
    }

    // Next datagram on the data socket, or nothing within the time-out.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout, platform::Endpoint* from = nullptr) {
        (void)data_.set_read_timeout(timeout);
        // Has to hold a whole point packet, since a datagram longer than the buffer would lose its
        // end. 1000 beats of 8 bytes are 8000 bytes plus the header.
        std::vector<std::uint8_t> buf(9216);
        platform::Endpoint src;
        auto n = data_.recv_from(buf, src);
        if (!n) return std::nullopt;
        if (from) *from = src;
        buf.resize(*n);
        return buf;
    }
    void send_data(std::span<const std::uint8_t> d) {
        EXPECT_TRUE(data_.send_to(d, {kLoopback, card_.data_port()}).has_value());
    }

private:
    // Binds to a free loopback port and asks for an 8 MiB receive buffer, so that bursts can wait
    // while a test is busy. The result of that request is ignored, as the system may grant less.
    static platform::UdpSocket open_socket() {
        auto s = platform::UdpSocket::open();
        EXPECT_TRUE(s.has_value());
        EXPECT_TRUE(s->bind({kLoopback, 0}).has_value());
        (void)s->set_recv_buffer(8u << 20);
        return std::move(*s);
    }

    // Declared first and so destroyed last, after both sockets are closed.
    SimCard card_;
    platform::UdpSocket ctrl_;
    platform::UdpSocket data_;
    std::uint32_t seq_ = 0x9000;
};

}  // namespace kestrix::sim::test

namespace kestrix::sim::test {

// The engine registers of a plain run: identity kernel, no detectors.
inline std::vector<RegEntry> generator_run(std::uint64_t period, std::uint32_t group0, std::uint32_t group1,
                                           std::uint32_t points, std::uint32_t beats = 1000) {
    std::vector<RegEntry> w = {{REG_DECIMATION, 0}, {REG_KERNEL_CTRL, 1}};
    // Each row gives full weight, 65536, to its second coefficient, so a sample passes through
    // unchanged. A row write selects where the four coefficient writes after it go, which makes
    // the order of these entries binding.
    for (std::uint32_t row = 0; row < 64; ++row) {
        w.push_back({REG_KERNEL_ROW, row * 32});
        for (std::uint32_t c : {0u, 65536u, 0u, 0u}) w.push_back({REG_KERNEL_COEF, c & 0x3FFFF});
    }
    for (unsigned k = 0; k < 4; ++k) w.push_back({reg_det_ctrl(k), 0});
    // The 64-bit period is split over two registers. For 1638400, which is 100 samples, the high
    // half is 0.
    w.push_back({REG_GEN_PERIOD_LO, static_cast<std::uint32_t>(period)});
    w.push_back({REG_GEN_PERIOD_HI, static_cast<std::uint32_t>(period >> 32)});
    w.push_back({REG_GROUP0, group0});
    w.push_back({REG_GROUP1, group1});
    w.push_back({REG_MERGE_DELAY, 16});
    // With 0 points the run has no end of its own and lasts until STOP.
    w.push_back({REG_POINTS, points});
    w.push_back({REG_PACKET_BEATS, beats});
    w.push_back({REG_FLUSH, 125000});
    return w;
}

inline void write_all(Wire& w, const std::vector<RegEntry>& entries) {
    // A request carries at most 64 entries, and the 334 of generator_run take six requests. The
    // pieces must go in order: the row write at index 62 is in the first request, while three of
    // its four coefficients are in the second.
    for (std::size_t i = 0; i < entries.size(); i += 64) {
        std::vector<RegEntry> chunk(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                    entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + 64)));
        w.write(chunk);
    }
}

// Points the card at this host, programs the engine and starts it; the run's first
// sequence number.
inline std::uint32_t start_run(Wire& w, const std::vector<RegEntry>& config) {
    w.program_destination();
    write_all(w, config);
    // Read before START, because the first packet sent takes this number and moves the counter on.
    std::uint32_t first = w.read(REG_NET_COUNTERS);
    w.write({{REG_ACQ_CONTROL, kAcqStart}});
    return first;
}

// A host's end of the data plane, driven by hand: reorders, acknowledges, asks for gaps
// (from later packets and from tail reports) and counts what the card did.
struct HostEnd {
    struct Counts {
        std::size_t first_copies = 0;
        std::size_t retransmitted = 0;
        std::size_t duplicates = 0;
        std::size_t out_of_order = 0;
        std::size_t foreign = 0;
        std::size_t tail_reports = 0;
        std::size_t nacks_sent = 0;
    };

    Wire& wire;
    // The lowest sequence number not yet delivered; everything before it has been, and it is the
    // number acknowledged.
    std::uint32_t next;
    // One past the highest number received in a point packet. Gaps are looked for below it.
    std::uint32_t highest;
    // One past the last packet the card has reported sending. It reveals losses at the very end,
    // where no later packet shows a gap.
    std::uint32_t tail;
    // Packets received but not yet delivered, by sequence number; an entry leaves as it is
    // delivered.
    std::map<std::uint32_t, std::vector<std::uint8_t>> buffered;
    std::vector<PointPacket> delivered;
    std::array<bool, 2> ended{};
    Counts counts;
    std::optional<std::uint32_t> last_seen;

    HostEnd(Wire& w, std::uint32_t first) : wire(w), next(first), highest(first), tail(first) {}

    // Compares numbers that wrap around: 0 comes after 0xFFFFFFFF, as their difference is 1. This
    // holds while the two are less than 2^31 apart.
    static bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

    void ack() { wire.send_data(build_ack(next)); }

    void nack_gaps() {
        // std::max wants a less-than, hence the swapped arguments: a is less than b when b comes
        // after a.
        std::uint32_t end = std::max(tail, highest, [](std::uint32_t a, std::uint32_t b) { return after(b, a); });
        std::vector<NackRun> runs;
        // Collects the missing numbers into runs. With next 10, end 15 and packet 12 buffered, the
        // runs are 10 with length 2 and 13 with length 2. At most 64 runs of at most 1024 numbers
        // are made, the limits the card accepts; what does not fit is asked for in a later round.
        for (std::uint32_t s = next; after(end, s) && runs.size() < 64; ++s) {
            if (buffered.count(s)) continue;
            if (!runs.empty() && runs.back().first + runs.back().count == s && runs.back().count < 1024)
                ++runs.back().count;
            else
                runs.push_back({s, 1});
        }
        if (runs.empty()) return;
        wire.send_data(build_nack(runs));
        ++counts.nacks_sent;
    }

    // Receives until both groups' end packets are delivered; false on the deadline.
    bool run(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto last_nack = std::chrono::steady_clock::now();
        while (!(ended[0] && ended[1])) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            platform::Endpoint from;
            // The short wait keeps the loop turning when nothing arrives, so acknowledgements and
            // requests still go out after a loss.
            if (auto d = wire.receive(std::chrono::milliseconds(5), &from)) take(*d, from);
            while (buffered.count(next)) deliver();
            auto now = std::chrono::steady_clock::now();
            // At least 3 ms pass between rounds, which gives a requested packet time to arrive
            // before it is asked for again.
            if (now - last_nack > std::chrono::milliseconds(3)) {
                ack();
                nack_gaps();
                last_nack = now;
            }
        }
        // Covers what was delivered since the last round, so the card can release its packets and
        // stop its tail reports.
        ack();
        return true;
    }

    // Takes what still arrives until the card has been quiet for 50 ms.
    void drain() {
        platform::Endpoint from;
        while (auto d = wire.receive(std::chrono::milliseconds(50), &from)) take(*d, from);
    }

    void take(const std::vector<std::uint8_t>& d, const platform::Endpoint& from) {
        if (from.addr != kLoopback) {
            ++counts.foreign;
            return;
        }
        // The header must be complete before its type and sequence number are read. A failed
        // ASSERT leaves this method, not the test.
        ASSERT_GE(d.size(), 16u);
        ASSERT_TRUE(has_magic(d));
        if (d[5] == TYPE_TAIL_REPORT) {
            EXPECT_GE(d.size(), 64u);
            ++counts.tail_reports;
            std::uint32_t t = load_u32(&d[8]);
            // Reports can arrive out of order, so the end only ever moves forward.
            if (after(t, tail)) tail = t;
            return;
        }
        ASSERT_EQ(d[5], TYPE_POINTS);
        std::uint32_t s = load_u32(&d[8]);
        (d[6] & kFlagRetransmitted) ? ++counts.retransmitted : ++counts.first_copies;
        // Only first copies count: a retransmitted packet is expected to carry an older number
        // than its neighbours.
        if (last_seen && after(*last_seen, s) && !(d[6] & kFlagRetransmitted)) ++counts.out_of_order;
        if (!(d[6] & kFlagRetransmitted)) last_seen = s;
        // With next at 10, packet 9 is already delivered and packet 10 is still wanted. A packet
        // waiting in the buffer is a duplicate too.
        if (!after(s + 1, next) || buffered.count(s)) {
            ++counts.duplicates;
            return;
        }
        buffered[s] = d;
        if (after(s + 1, highest)) highest = s + 1;
    }

    void deliver() {
        // Needs packet next in the buffer; the caller checks this, as operator[] would otherwise
        // insert an empty one.
        auto p = parse_point_packet(buffered[next]);
        ASSERT_TRUE(p.has_value()) << p.error().display();
        buffered.erase(next);
        ++next;
        // Set at delivery and not at arrival, so an ended group has no earlier packet outstanding.
        if (p->last) ended[p->group] = true;
        delivered.push_back(std::move(*p));
    }
};

// Checks every delivered point of a generator run with the identity kernel against the
// card's signal: point i of a group lies at START + i x period, and a stamped point is
// marked clipped exactly when one of the group's inputs is. Returns the points seen.
inline std::array<std::uint64_t, 2> check_generator_points(CardState& card, const std::vector<PointPacket>& packets,
                                                           std::uint64_t period) {
    std::array<std::uint64_t, 2> count{};
    std::array<std::optional<std::uint64_t>, 2> first_time;
    for (const PointPacket& p : packets) {
        unsigned g = p.group;
        // Points are numbered through the whole run, so this fails if a packet of the group is
        // missing or repeated.
        EXPECT_EQ(p.first_point, count[g]);
        std::size_t w = point_words(p.channel_mask, p.timestamps);
        std::uint64_t t = p.time0;
        for (std::size_t i = 0; i < p.points; ++i) {
            const std::int16_t* pt = &p.words[i * w];
            std::size_t k = 0;
            if (p.timestamps) {
                auto lo = static_cast<std::uint16_t>(pt[0]), hi = static_cast<std::uint16_t>(pt[1]);
                // Stamps hold the step from the point before, and the first one the step from
                // time0, so t must be carried through the packet.
                t += (std::uint64_t{hi & 0x0FFFu} << 16) | lo;
                EXPECT_EQ(hi >> 13, 4u);  // generator
                // Later points are measured from the first stamp, as the sample at which START
                // took effect is not known here.
                if (!first_time[g]) first_time[g] = t;
                // Whole-sample periods: the time is exact in 1/64 sample.
                EXPECT_EQ(t, *first_time[g] + (count[g] + i) * (period / 256));
                k = 2;
            }
            std::uint64_t n = t / 64;
            bool clipped = false;
            for (unsigned c = 0; c < kChannels; ++c) {
                if (!(p.channel_mask & (1u << c))) continue;
                // Without stamps t stays at time0, so values of such a group are not compared with
                // the signal.
                if (p.timestamps && pt[k] != card.sample(c, n)) {
                    ADD_FAILURE() << "group " << g << " point " << count[g] + i << " channel " << c << ": "
                                  << pt[k] << ", signal " << card.sample(c, n);
                    // Stops at the first mismatch instead of reporting thousands. The count
                    // returned is then short.
                    return count;
                }
                clipped = clipped || SignalModel::clipped(card.sample(c, n));
                // Moves on only for inputs in the mask, because a point holds words for those
                // alone, lowest input first.
                ++k;
            }
            // Bit 12 of the high stamp word is one flag for the whole point, so it is compared
            // after all inputs of the group are seen.
            if (p.timestamps && ((static_cast<std::uint16_t>(pt[1]) >> 12) & 1) != clipped) {
                ADD_FAILURE() << "group " << g << " point " << count[g] + i << ": clipped flag "
                              << ((static_cast<std::uint16_t>(pt[1]) >> 12) & 1) << ", signal " << clipped;
                return count;
            }
        }
        count[g] += p.points;
    }
    return count;
}

}  // namespace kestrix::sim::test

namespace kestrix::sim::test {

// Starts a run and receives it whole with a hand-driven host end.
inline HostEnd receive_run(Wire& w, const std::vector<RegEntry>& config) {
    HostEnd host(w, 0);
    // All three marks start at the run's first number; left at 0, they would have the host ask for
    // packets of earlier runs. The returned host refers to w, which must outlive it.
    host.next = host.highest = host.tail = start_run(w, config);
    EXPECT_TRUE(host.run());
    return host;
}

}  // namespace kestrix::sim::test
