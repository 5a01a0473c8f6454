/*
 * Turns datagrams that may be lost, repeated or out of order into a gapless sequence of point
 * packets. PointStream reads batches from the socket and feeds them to StreamState, which delivers
 * packet `next_` once it is there, holds later ones in a store and asks for the missing ones.
 * Sequence numbers wrap, so they are compared with seq_at_or_after or by difference. Packets
 * received as views lie in buffers that later reads reuse, so they must be used before the next
 * receive. The stream borrows its socket, which must outlive it.
 */
#include "kestrix/stream.hpp"

#include <algorithm>
#include <cstring>

#include "kestrix/device.hpp"
#include "kestrix/regmap.hpp"
#include "kestrix/clock.hpp"
#include "platform/udp.hpp"

namespace kestrix {

// Appends the bytes to the active chunk and returns a place that stays valid until the datagram is
// taken. When the active chunk is full, an idle one is used, then a new one up to the limit; past
// that the result is empty and nothing is stored.
std::optional<std::uint32_t> StreamState::Store::put(std::span<const std::uint8_t> bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    if (!chunks_.empty() && chunks_[active_].live == 0) chunks_[active_].used = 0;
    if (chunks_.empty() || kChunkBytes - chunks_[active_].used < n) {
        // The space a taken datagram leaves inside a chunk is not reused on its own;
        // a whole chunk is, once it holds nothing.
        const auto idle = std::ranges::find(chunks_, 0u, &Chunk::live);
        if (idle != chunks_.end()) {
            idle->used = 0;
            active_ = static_cast<std::size_t>(idle - chunks_.begin());
        } else if (chunks_.size() < max_chunks_) {
            chunks_.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes), 0, 0});
            active_ = chunks_.size() - 1;
        } else {
            return std::nullopt;
        }
    }
    Chunk& c = chunks_[active_];
    // Chunk index and offset in one number: offset 512 in chunk 2 gives 2 * kChunkBytes + 512,
    // which at() splits again by division and remainder.
    const auto place = static_cast<std::uint32_t>(active_) * kChunkBytes + c.used;
    std::memcpy(c.bytes.get() + c.used, bytes.data(), n);
    c.used += n;
    ++c.live;
    return place;
}

const std::uint8_t* StreamState::Store::at(std::uint32_t place) const {
    return chunks_[place / kChunkBytes].bytes.get() + place % kChunkBytes;
}

// Only the count drops; the bytes stay readable until a later put() rewinds the chunk.
// deliver_with relies on this when it parses after taking.
void StreamState::Store::take(std::uint32_t place) { --chunks_[place / kChunkBytes].live; }

void StreamState::Store::release() {
    chunks_ = std::vector<Chunk>();
    active_ = 0;
}

StreamState::StreamState(std::uint32_t start, Instant now, std::size_t reorder_bytes)
    : ring_(kNackScanLimit),
      store_(reorder_bytes),
      saved_(std::make_unique_for_overwrite<std::uint8_t[]>(kStreamBufferSize)),
      last_ack_(now),
      last_service_(now),
      next_(start),
      highest_(start),
      device_next_(start),
      acked_(start) {
    runs_.reserve(kMaxNackRuns);
}

StreamState::StreamState(StreamState&&) noexcept = default;
StreamState& StreamState::operator=(StreamState&&) noexcept = default;
StreamState::~StreamState() = default;

// Packet `next_` may sit in current_ instead of the ring. A slot with length 0 holds no datagram,
// though it may carry a retry time for its sequence number.
bool StreamState::holds(std::uint32_t seq) const {
    if (seq == next_ && !current_.empty()) return true;
    const Slot& s = slot(seq);
    return s.length != 0 && s.seq == seq;
}

// Doubles the ring until the distance fits: 1024 slots and a distance of 3000 give 4096. The size
// must stay a power of two for the mask. Each used slot is placed anew, since its index depends on
// the size.
void StreamState::grow(std::uint32_t distance) {
    std::size_t size = ring_.size();
    while (size <= distance) size *= 2;
    std::vector<Slot> bigger(size);
    for (const Slot& s : ring_)
        if (s.length != 0 || s.has_retry) bigger[s.seq & (size - 1)] = s;
    ring_ = std::move(bigger);
}

bool StreamState::store(std::uint32_t seq, std::span<const std::uint8_t> datagram) {
    const auto place = store_.put(datagram);
    if (!place) return false;
    Slot& s = slot(seq);
    // A retry time left by another sequence number in this slot must not be taken for this one's.
    if (s.seq != seq) s.has_retry = false;
    s.seq = seq;
    s.length = static_cast<std::uint32_t>(datagram.size());
    s.place = *place;
    ++held_count_;
    held_bytes_ += datagram.size();
    return true;
}

void StreamState::queue_tail(Instant t, std::uint32_t seq) {
    if (tails_.size() < kTailQueueLimit) {
        tails_.emplace_back(t, seq);
        return;
    }
    // With the queue full, the newest report absorbs this one: it keeps the later sequence number
    // and takes the new time, so the queue stays in order of time and the merged report settles
    // from its latest arrival.
    auto& [latest_t, latest_seq] = tails_.back();
    latest_t = t;
    if (seq_at_or_after(seq, latest_seq)) latest_seq = seq;
}

StreamState::Intake StreamState::feed(std::span<const std::uint8_t> d, Instant t) {
    // The caller may reuse its buffer once this returns: packet `next`, still in the
    // buffer it came in, is saved first, whatever this datagram turns out to be.
    if (!current_.empty() && current_.data() != saved_.get()) {
        std::memcpy(saved_.get(), current_.data(), current_.size());
        current_ = {saved_.get(), current_.size()};
    }
    const std::size_t len = d.size();
    if (len % 8 != 0 || len < 16 || len > kStreamBufferSize || !has_magic(d)) return Intake::Ignored;
    const std::uint8_t type = d[5];
    if (type == TYPE_POINTS) {
        const std::uint32_t s = load_u32(d.data() + 8);
        // Packets before `next_` were already delivered and held ones are waiting; storing either
        // again would count it twice.
        if (!seq_at_or_after(s, next_) || holds(s)) {
            ++stats_.duplicates;
            return Intake::Duplicate;
        }
        // highest_ is one past the furthest packet seen. It moves even if the packet is then
        // deferred, so that service() finds it missing and asks for it again.
        if (seq_at_or_after(s, highest_)) highest_ = s + 1;
        if (s == next_) {
            // The packet in turn is not copied: current_ points into the caller's buffer until it
            // is delivered or the next feed() saves it.
            current_ = d;
            return Intake::Buffered;
        }
        if (s - next_ >= kReorderWindow) return Intake::Deferred;
        if (s - next_ >= ring_.size()) grow(s - next_);
        return store(s, d) ? Intake::Buffered : Intake::Deferred;
    }
    if (type == TYPE_TAIL_REPORT && len >= 64) {
        ++stats_.tail_reports;
        // A loss at the very end leaves no later packet to reveal the gap; the number reported
        // here does.
        queue_tail(t, load_u32(d.data() + 8));
        return Intake::Tail;
    }
    return Intake::Ignored;
}

bool StreamState::ready() const { return holds(next_); }

template <typename Packet>
Result<void> StreamState::deliver_with(Packet& out, Result<void> (*parse)(std::span<const std::uint8_t>, Packet&),
                                       Instant t, DatagramSink& sink) {
    // Requires ready(). Clearing the retry time here keeps it from outliving the packet in the
    // slot.
    Slot& s = slot(next_);
    if (s.seq == next_) s.has_retry = false;
    std::span<const std::uint8_t> bytes;
    if (!current_.empty()) {
        bytes = current_;
        current_ = {};
    } else {
        bytes = {store_.at(s.place), s.length};
        store_.take(s.place);
        --held_count_;
        held_bytes_ -= s.length;
        s.length = 0;
    }
    // The sequence advances before parsing, so a packet that fails to parse is passed over and the
    // next call goes on with its successor.
    ++next_;
    KESTRIX_TRY(parse(bytes, out));
    ++stats_.packets;
    stats_.bytes += bytes.size();
    if (out.retransmitted) ++stats_.retransmitted;
    if (out.last) ended_[out.group & 1] = true;
    if (next_ - acked_ >= kAckEvery) KESTRIX_TRY(service(t, sink));
    return {};
}

Result<void> StreamState::deliver(PointPacket& out, Instant t, DatagramSink& sink) {
    return deliver_with(out, &parse_point_packet_into, t, sink);
}

Result<void> StreamState::deliver(PointPacketView& out, Instant t, DatagramSink& sink) {
    return deliver_with(out, &parse_point_packet_view, t, sink);
}

bool StreamState::service_due(Instant t) const { return t - last_service_ >= kServiceInterval; }

Result<void> StreamState::send_ack(Instant t, DatagramSink& sink) {
    // Acknowledges everything before `next_`. The state changes only after a successful send, so a
    // failed one leaves the acknowledgement due.
    KESTRIX_TRY(sink.send(build_ack(next_)));
    acked_ = next_;
    last_ack_ = t;
    ++stats_.acks;
    return {};
}

Result<void> StreamState::acknowledge(Instant t, DatagramSink& sink) { return send_ack(t, sink); }

// Frees the held datagrams and shrinks the ring to its first size, but keeps the sequence numbers
// and statistics. Views into the store end here.
void StreamState::release() {
    current_ = {};
    ring_ = std::vector<Slot>(kNackScanLimit);
    store_.release();
    held_count_ = 0;
    held_bytes_ = 0;
}

Result<void> StreamState::service(Instant t, DatagramSink& sink) {
    last_service_ = t;
    // Without progress an acknowledgement still goes out once kAckKeepAlive has passed since the
    // last.
    if (next_ != acked_ || t - last_ack_ >= kAckKeepAlive) KESTRIX_TRY(send_ack(t, sink));

    // A report may overtake packets still on their way, so its number counts only after the
    // settling time. device_next_ never moves back.
    while (!tails_.empty() && t - tails_.front().first >= kTailSettleTime) {
        if (seq_at_or_after(tails_.front().second, device_next_)) device_next_ = tails_.front().second;
        tails_.pop_front();
    }

    const std::uint32_t end = seq_at_or_after(highest_, device_next_) ? highest_ : device_next_;
    // The signed difference works across the wrap: end 2 and next_ 0xFFFFFFFE give 4. Zero or less
    // means that nothing is known to be missing.
    const auto span = static_cast<std::int32_t>(end - next_);
    if (span <= 0) return {};

    // The ring is never smaller than this limit, so the numbers scanned have slots of their own
    // and a retry mark cannot overwrite a held datagram.
    const std::uint32_t n = std::min(static_cast<std::uint32_t>(span), kNackScanLimit);
    runs_.clear();
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t s = next_ + i;
        if (holds(s)) continue;
        Slot& sl = slot(s);
        // A number already asked for is left alone until its retry time, which gives the card time
        // to answer.
        const bool has_retry = sl.has_retry && sl.seq == s;
        if (has_retry && t < sl.retry) continue;
        // Neighbouring numbers share a run: if 100, 101 and 104 are missing, the runs are {100, 2}
        // and {104, 1}.
        if (!runs_.empty() && runs_.back().first + runs_.back().count == s && runs_.back().count < kNackRunLimit) {
            ++runs_.back().count;
        } else if (runs_.size() == kMaxNackRuns) {
            // Leaving before the slot is marked keeps this number due for the next service.
            break;
        } else {
            runs_.push_back({s, 1});
        }
        sl.seq = s;
        sl.has_retry = true;
        // Retry times are staggered by position: the first number gets kRetryDelay, the third
        // kRetryDelay + 2 * kRetryStep.
        sl.retry = t + kRetryDelay + k * kRetryStep;
        ++k;
    }
    if (runs_.empty()) return {};
    KESTRIX_TRY(sink.send(build_nack(runs_)));
    ++stats_.nack_datagrams;
    stats_.nacked_sequences += k;
    return {};
}

// ---------------------------------------------------------------------------

namespace {

// Large enough that a datagram longer than the stream's buffer shows as such.
constexpr std::size_t kSlotBytes = kStreamBufferSize + 8;
constexpr std::size_t kBatch = 64;
// On a socket that coalesces, a slot takes a whole coalesced receive, and fewer slots
// hold as many datagrams.
constexpr std::size_t kCoalescedSlotBytes = platform::kMaxCoalesced;
constexpr std::size_t kCoalescedBatch = 4;

// These errors count as an empty read, so draining and receiving go on; others end the call.
bool no_datagram(const std::error_code& ec) { return platform::is_timeout(ec) || ec == std::errc::connection_reset; }

}  // namespace

Result<void> PointStream::Link::send(std::span<const std::uint8_t> datagram) {
    auto sent = socket_->send_to(datagram, {ip_, port_});
    if (!sent) return fail(Error::io(sent.error()));
    return {};
}

PointStream::PointStream(Link link, StreamState state) : link_(link), state_(std::move(state)) {
    const bool coalesced = link.socket_->coalescing();
    const std::size_t slot_bytes = coalesced ? kCoalescedSlotBytes : kSlotBytes;
    slots_.resize(coalesced ? kCoalescedBatch : kBatch);
    rx_.resize(slot_bytes * slots_.size());
    // The slots point into rx_, so rx_ must not be resized after this.
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].buffer = {rx_.data() + i * slot_bytes, slot_bytes};
}

// Moving a vector hands over its heap block, so the moved slots still point into the moved rx_.
// The source is left with a null socket, which makes its close() do nothing.
PointStream::PointStream(PointStream&& other) noexcept
    : link_(std::exchange(other.link_, Link{nullptr, 0, 0})),
      state_(std::move(other.state_)),
      rx_(std::move(other.rx_)),
      slots_(std::move(other.slots_)),
      batch_size_(std::exchange(other.batch_size_, 0)),
      batch_pos_(std::exchange(other.batch_pos_, 0)),
      segment_at_(std::exchange(other.segment_at_, 0)),
      packet_(std::move(other.packet_)),
      view_(std::exchange(other.view_, {})) {}

PointStream& PointStream::operator=(PointStream&& other) noexcept {
    if (this != &other) {
        // The old stream sends its last acknowledgement before its link is replaced.
        close();
        link_ = std::exchange(other.link_, Link{nullptr, 0, 0});
        state_ = std::move(other.state_);
        rx_ = std::move(other.rx_);
        slots_ = std::move(other.slots_);
        batch_size_ = std::exchange(other.batch_size_, 0);
        batch_pos_ = std::exchange(other.batch_pos_, 0);
        segment_at_ = std::exchange(other.segment_at_, 0);
        packet_ = std::move(other.packet_);
        view_ = std::exchange(other.view_, {});
    }
    return *this;
}

PointStream::~PointStream() { close(); }

Result<PointStream> PointStream::open(RegisterAccess& registers, platform::UdpSocket& socket, std::uint32_t device_ip,
                                      std::uint16_t data_port) {
    KESTRIX_TRY_ASSIGN(const auto seqs, registers.read_many(REG_NET_COUNTERS, 2));
    const std::uint32_t s0 = seqs[0];
    Link link(&socket, device_ip, data_port);
    // The stream begins at the first counter. If the second differs, an acknowledgement of s0 is
    // sent, and what arrives during the drain below is thrown away so that it does not reach the
    // new state.
    if (s0 != seqs[1]) KESTRIX_TRY(link.send(build_ack(s0)));

    PointStream stream(link, StreamState(s0, platform::now()));
    const auto until = platform::now() + kStreamDrainTime;
    while (platform::now() < until) {
        auto got = socket.recv_batch(stream.slots_);
        if (!got && !no_datagram(got.error())) return fail(Error::io(got.error()));
    }
    // A fresh state starts its acknowledgement and service times after the drain, not before it.
    stream.state_ = StreamState(s0, platform::now());
    return stream;
}

Result<PointStream> PointStream::open(Device& device) {
    return open(device, device.data_socket(), device.config().ip, device.config().data_port);
}

Result<std::span<const std::uint8_t>> PointStream::next_datagram(StreamState::Instant& arrived) {
    // A new batch overwrites the buffers, so it is read only when the last one is used up. An
    // empty result means no datagram or one from a foreign address; the caller simply tries again.
    if (batch_pos_ == batch_size_) {
        batch_pos_ = batch_size_ = segment_at_ = 0;
        auto got = link_.socket_->recv_batch(slots_);
        // The read may have waited: what it brought arrived by now, not when it began.
        arrived = platform::now();
        if (!got) {
            if (no_datagram(got.error())) return std::span<const std::uint8_t>{};
            return fail(Error::io(got.error()));
        }
        batch_size_ = *got;
    }
    const platform::RecvSlot& slot = slots_[batch_pos_];
    // The system coalesces only datagrams of one flow: a foreign buffer goes as a whole.
    if (slot.from.addr != link_.ip_) {
        ++batch_pos_;
        return std::span<const std::uint8_t>{};
    }
    const std::size_t at = segment_at_;
    const std::size_t rest = slot.length - at;
    // A coalesced buffer is handed out piece by piece: length 3000 with segment 1400 gives 1400,
    // 1400 and 200 bytes. Only the last piece moves on to the next slot.
    if (slot.segment != 0 && rest > slot.segment) {
        segment_at_ += slot.segment;
        return std::span<const std::uint8_t>(slot.buffer.data() + at, slot.segment);
    }
    ++batch_pos_;
    segment_at_ = 0;
    return std::span<const std::uint8_t>(slot.buffer.data() + at, rest);
}

Result<bool> PointStream::wait_ready(std::chrono::nanoseconds timeout, StreamState::Instant& t) {
    t = platform::now();
    const auto deadline = t + timeout;
    // The deadline and the services go by the instant each round began; a tail report
    // settles from when it arrived, and a packet's delivery happens after its arrival.
    StreamState::Instant arrived = t;
    for (;;) {
        if (state_.ready()) {
            t = std::max(t, arrived);
            return true;
        }
        if (state_.service_due(t)) KESTRIX_TRY(state_.service(t, link_));
        // This is reached only while packet `next_` is missing, so current_ is empty and a new
        // batch cannot overwrite a packet still to be delivered.
        KESTRIX_TRY_ASSIGN(const auto datagram, next_datagram(arrived));
        if (!datagram.empty()) state_.feed(datagram, arrived);
        if (!state_.ready()) {
            // The deadline is tested after the read and against the start of the round, so even a
            // zero timeout reads once.
            if (t >= deadline) return false;
            t = platform::now();
        }
    }
}

template <typename Packet>
Result<const Packet*> PointStream::recv_into(Packet& out, std::chrono::nanoseconds timeout) {
    StreamState::Instant t;
    KESTRIX_TRY_ASSIGN(const bool ready, wait_ready(timeout, t));
    if (!ready) return nullptr;
    // The result points to a member of the stream that the next receive of the same kind fills
    // again. Null above means only that the time ran out.
    KESTRIX_TRY(state_.deliver(out, t, link_));
    return &out;
}

Result<const PointPacket*> PointStream::recv(std::chrono::nanoseconds timeout) { return recv_into(packet_, timeout); }

Result<const PointPacketView*> PointStream::recv_view(std::chrono::nanoseconds timeout) {
    return recv_into(view_, timeout);
}

Result<void> PointStream::acknowledge() { return state_.acknowledge(platform::now(), link_); }

// The null socket marks a closed stream, so the destructor may follow an explicit close. The last
// acknowledgement needs the socket and goes first; its failure is ignored.
void PointStream::close() {
    if (link_.socket_ == nullptr) return;
    (void)state_.acknowledge(platform::now(), link_);
    link_.socket_ = nullptr;
    state_.release();
}

}  // namespace kestrix
