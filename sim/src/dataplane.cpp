// The card's side of the data plane: every point packet is kept until acknowledged and
// resent on request with the retransmitted flag; tail reports tell the host how far the
// first transmissions have gone.
//
// Choices where the card's inner working is ours to pick:
// - A tail report (64 bytes) carries at offset 8 the first packet not yet transmitted
//   once, at offset 12 the acknowledged sequence number and at offset 16 the number of
//   packets kept. One goes out as soon as a run's last packet has been transmitted, and
//   then every 5 ms while packets are unacknowledged and the host was heard from (an
//   acknowledgement, a request or a START) within the last 10 s.
// - Data-plane datagrams go to REG_HOST_IP : REG_HOST_PORT bits 31-16 only when that
//   address lies in 127.0.0.0/8 and the port is not 0; otherwise they are counted in
//   the register at 0x264 and dropped.
// - At most 16384 packets (64 MiB) wait for acknowledgement; beyond that the engine
//   pauses until the host acknowledges.
#include <algorithm>

#include "card_impl.hpp"
#include "kestrix/proto.hpp"

namespace kestrix::sim {

namespace {

constexpr auto kTailPeriod = std::chrono::milliseconds(5);
constexpr auto kHostGone = std::chrono::seconds(10);
constexpr auto kReorderHold = std::chrono::milliseconds(2);
constexpr unsigned kSendsPerStep = 64;
constexpr std::size_t kTailBytes = 64;
constexpr std::uint32_t kForeignEvery = 8;
constexpr std::size_t kMaxResendPerRequest = 8192;
constexpr std::size_t kAckBytes = 16;
constexpr std::uint32_t kMaxRunCount = 1024;
constexpr std::size_t kPoolBuffers = 256;

// A retransmission request the card takes: 1 to 64 runs, exactly the bytes they need,
// 1 to 1024 sequence numbers in each.
bool well_formed_nack(std::span<const std::uint8_t> d) {
    const std::uint32_t runs = load_u32(&d[8]);
    if (runs == 0 || runs > kMaxNackRuns || d.size() != 16 + 8 * std::size_t{runs}) return false;
    for (std::uint32_t k = 0; k < runs; ++k) {
        const std::uint16_t count = load_u16(&d[20 + 8 * k]);
        if (count == 0 || count > kMaxRunCount) return false;
    }
    return true;
}

// a - b as a signed distance in sequence space.
std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

}  // namespace

std::vector<std::uint8_t> CardState::Impl::take_buffer() {
    if (pool.empty()) return {};
    std::vector<std::uint8_t> b = std::move(pool.back());
    pool.pop_back();
    return b;
}

void CardState::Impl::keep(std::vector<std::uint8_t> packet) {
    kept_bytes += packet.size();
    kept.push_back(std::move(packet));
}

void CardState::Impl::send_to_host(DatagramSink& sink, std::span<const std::uint8_t> d, bool foreign) {
    std::uint32_t ip = in_use.host;
    auto port = static_cast<std::uint16_t>(host_port >> 16);
    if ((ip >> 24) != 127 || port == 0) {
        ++withheld;
        return;
    }
    sink.send(d, ip, port, foreign);
}

void CardState::Impl::send_first(DatagramSink& sink, std::uint32_t seq, Instant now) {
    const std::vector<std::uint8_t>& p = kept[seq - base];
    ++packets_sent;
    // Three draws per first transmission, whatever the outcome, keep runs reproducible.
    const Faults& f = opt.faults;
    bool lose = rng.chance(f.drop_first);
    bool twice = rng.chance(f.duplicate);
    bool hold = rng.chance(f.reorder);
    if (f.foreign && seq % kForeignEvery == 0) {
        // A well-formed packet with this sequence number and other data, from another address.
        std::vector<std::uint8_t> stray = p;
        for (std::size_t i = 32; i < stray.size(); ++i) stray[i] ^= 0x5A;
        send_to_host(sink, stray, true);
    }
    if (lose) return;
    if (hold && !held) {
        held = seq;
        held_since = now;
        return;
    }
    send_to_host(sink, p);
    if (twice) send_to_host(sink, p);
    if (held) release_held(sink);
}

void CardState::Impl::release_held(DatagramSink& sink) {
    // A request may have flagged the kept packet meanwhile; this copy left before that.
    std::vector<std::uint8_t> first = kept[*held - base];
    first[6] &= static_cast<std::uint8_t>(~kFlagRetransmitted);
    send_to_host(sink, first);
    held.reset();
}

void CardState::Impl::send_tail(DatagramSink& sink, Instant now) {
    std::array<std::uint8_t, kTailBytes> t{};
    write_prefix(t.data(), TYPE_TAIL_REPORT);
    store_u32(&t[8], unsent);
    store_u32(&t[12], acked);
    store_u32(&t[16], static_cast<std::uint32_t>(kept.size()));
    send_to_host(sink, t);
    if (opt.faults.foreign) {
        // A stray report far ahead: a host that trusted it would ask for packets that never were.
        store_u32(&t[8], unsent + 1000);
        send_to_host(sink, t, true);
    }
    last_tail = now;
}

bool CardState::Impl::transmit(DatagramSink& sink, Instant now) {
    std::uint32_t limit = next_seq();
    if (running && opt.faults.drop_tail != 0) {
        // The newest packets wait, so that the run's last ones can be lost at its end.
        std::uint32_t in_run = next_seq() - run_first_seq;
        limit -= std::min(opt.faults.drop_tail, in_run);
    }
    unsigned sends = 0;
    while (seq_diff(limit, unsent) > 0) {
        if (sends == kSendsPerStep) return true;
        std::uint32_t seq = unsent++;
        if (lose_from && seq_diff(seq, *lose_from) >= 0) {
            ++packets_sent;
            continue;
        }
        send_first(sink, seq, now);
        ++sends;
    }
    if (lose_from && unsent == next_seq()) lose_from.reset();
    if (held && now - held_since >= kReorderHold) release_held(sink);
    if (tail_due && !running && unsent == next_seq()) {
        send_tail(sink, now);
        tail_due = false;
    } else if (!kept.empty() && now - last_tail >= kTailPeriod && now - last_contact < kHostGone) {
        send_tail(sink, now);
    }
    return false;
}

void CardState::Impl::on_ack(std::uint32_t s, Instant now) {
    ++acks;
    last_contact = now;
    std::int32_t ahead = seq_diff(s, base);
    if (ahead < 0 || static_cast<std::uint32_t>(ahead) > kept.size()) return;
    for (std::int32_t i = 0; i < ahead; ++i) {
        kept_bytes -= kept.front().size();
        (pool.size() < kPoolBuffers ? pool : released).push_back(std::move(kept.front()));
        kept.pop_front();
    }
    base = s;
    acked = s;
    if (seq_diff(unsent, base) < 0) unsent = base;
    if (held && seq_diff(*held, base) < 0) held.reset();
}

void CardState::Impl::on_nack(std::span<const std::uint8_t> d, DatagramSink& sink, Instant now) {
    ++nacks;
    last_contact = now;
    const std::uint32_t runs_asked = load_u32(&d[8]);
    std::size_t resent = 0;
    for (std::uint32_t k = 0; k < runs_asked; ++k) {
        std::uint32_t first = load_u32(&d[16 + 8 * k]);
        std::uint16_t count = load_u16(&d[20 + 8 * k]);
        for (std::uint32_t i = 0; i < count && resent < kMaxResendPerRequest; ++i) {
            std::uint32_t seq = first + i;
            std::int32_t idx = seq_diff(seq, base);
            // Only packets kept and already transmitted once can be sent again.
            if (idx < 0 || static_cast<std::size_t>(idx) >= kept.size() || seq_diff(seq, unsent) >= 0) continue;
            std::vector<std::uint8_t>& p = kept[static_cast<std::size_t>(idx)];
            p[6] |= kFlagRetransmitted;
            send_to_host(sink, p);
            ++retransmitted;
            ++resent;
        }
    }
}

void CardState::on_data(std::span<const std::uint8_t> d, DatagramSink& sink, Instant now) {
    std::vector<std::vector<std::uint8_t>> released;
    {
        std::lock_guard lock(impl_->mu);
        if (d.size() < 16 || d.size() % 8 != 0 || !has_magic(d)) return;
        // A request that does not keep to its layout is ignored, uncounted.
        if (d[5] == TYPE_ACK && d.size() == kAckBytes) impl_->on_ack(load_u32(&d[8]), now);
        if (d[5] == TYPE_NACK && well_formed_nack(d)) impl_->on_nack(d, sink, now);
        released.swap(impl_->released);
    }
    // Freeing the thousands of packets one acknowledgement can release took a few hundred
    // milliseconds on a busy machine: done with the card let go, so that a register request
    // (answered within 200 ms, or sent again: a START sent twice is refused) does not wait.
}

std::chrono::microseconds CardState::step(DatagramSink& sink, Instant now) {
    std::lock_guard lock(impl_->mu);
    bool more = impl_->produce(now);
    more = impl_->transmit(sink, now) || more;
    if (more) return std::chrono::microseconds(0);
    if (impl_->running || !impl_->kept.empty()) return std::chrono::microseconds(200);
    return std::chrono::microseconds(5000);
}

}  // namespace kestrix::sim
