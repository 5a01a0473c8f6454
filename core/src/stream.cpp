#include "kestrix/stream.hpp"

#include <algorithm>
#include <cstring>

#include "kestrix/device.hpp"
#include "kestrix/regmap.hpp"
#include "platform/clock.hpp"
#include "platform/udp.hpp"

namespace kestrix {

namespace {

constexpr std::uint32_t kBlocksPerChunk = 64;

}  // namespace

StreamState::StreamState(std::uint32_t start, Instant now)
    : ring_(kNackScanLimit),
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

bool StreamState::holds(std::uint32_t seq) const {
    if (seq == next_ && !current_.empty()) return true;
    const Slot& s = slot(seq);
    return s.length != 0 && s.seq == seq;
}

std::uint8_t* StreamState::block_data(std::uint32_t block) {
    return chunks_[block / kBlocksPerChunk].get() + std::size_t{block % kBlocksPerChunk} * kStreamBufferSize;
}

void StreamState::grow(std::uint32_t distance) {
    std::size_t size = ring_.size();
    while (size <= distance) size *= 2;
    std::vector<Slot> bigger(size);
    for (const Slot& s : ring_)
        if (s.length != 0 || s.has_retry) bigger[s.seq & (size - 1)] = s;
    ring_ = std::move(bigger);
}

void StreamState::store(std::uint32_t seq, std::span<const std::uint8_t> datagram) {
    if (free_blocks_.empty()) {
        const auto first = static_cast<std::uint32_t>(chunks_.size() * kBlocksPerChunk);
        const std::size_t bytes = std::size_t{kBlocksPerChunk} * kStreamBufferSize;
        chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(bytes));
        for (std::uint32_t b = kBlocksPerChunk; b-- > 0;) free_blocks_.push_back(first + b);
    }
    const std::uint32_t block = free_blocks_.back();
    free_blocks_.pop_back();
    std::memcpy(block_data(block), datagram.data(), datagram.size());
    Slot& s = slot(seq);
    if (s.seq != seq) s.has_retry = false;
    s.seq = seq;
    s.length = static_cast<std::uint32_t>(datagram.size());
    s.block = block;
    ++held_count_;
}

StreamState::Intake StreamState::feed(std::span<const std::uint8_t> d, Instant t) {
    // The caller may reuse its buffer once this returns: packet `next`, still in the
    // buffer it came in, is saved first, whatever this datagram turns out to be.
    if (!current_.empty()) {
        store(next_, current_);
        current_ = {};
    }
    const std::size_t len = d.size();
    if (len % 8 != 0 || len < 16 || len > kStreamBufferSize || !has_magic(d)) return Intake::Ignored;
    const std::uint8_t type = d[5];
    if (type == TYPE_POINTS) {
        const std::uint32_t s = load_u32(d.data() + 8);
        if (!seq_at_or_after(s, next_) || holds(s)) {
            ++stats_.duplicates;
            return Intake::Duplicate;
        }
        if (s - next_ < kReorderWindow) {
            if (s - next_ >= ring_.size()) grow(s - next_);
            if (s == next_)
                current_ = d;
            else
                store(s, d);
        }
        if (seq_at_or_after(s, highest_)) highest_ = s + 1;
        return Intake::Buffered;
    }
    if (type == TYPE_TAIL_REPORT && len >= 64) {
        ++stats_.tail_reports;
        tails_.emplace_back(t, load_u32(d.data() + 8));
        return Intake::Tail;
    }
    return Intake::Ignored;
}

bool StreamState::ready() const { return holds(next_); }

template <typename Packet>
Result<void> StreamState::deliver_with(Packet& out, Result<void> (*parse)(std::span<const std::uint8_t>, Packet&),
                                       Instant t, DatagramSink& sink) {
    Slot& s = slot(next_);
    if (s.seq == next_) s.has_retry = false;
    std::span<const std::uint8_t> bytes;
    if (!current_.empty()) {
        bytes = current_;
        current_ = {};
    } else {
        // The block goes back to the pool; its bytes stay until a later feed() stores into it.
        bytes = {block_data(s.block), s.length};
        free_blocks_.push_back(s.block);
        --held_count_;
        s.length = 0;
    }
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
    KESTRIX_TRY(sink.send(build_ack(next_)));
    acked_ = next_;
    last_ack_ = t;
    ++stats_.acks;
    return {};
}

Result<void> StreamState::acknowledge(Instant t, DatagramSink& sink) { return send_ack(t, sink); }

Result<void> StreamState::service(Instant t, DatagramSink& sink) {
    last_service_ = t;
    if (next_ != acked_ || t - last_ack_ >= kAckKeepAlive) KESTRIX_TRY(send_ack(t, sink));

    while (!tails_.empty() && t - tails_.front().first >= kTailSettleTime) {
        if (seq_at_or_after(tails_.front().second, device_next_)) device_next_ = tails_.front().second;
        tails_.pop_front();
    }

    const std::uint32_t end = seq_at_or_after(highest_, device_next_) ? highest_ : device_next_;
    const auto span = static_cast<std::int32_t>(end - next_);
    if (span <= 0) return {};

    const std::uint32_t n = std::min(static_cast<std::uint32_t>(span), kNackScanLimit);
    runs_.clear();
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t s = next_ + i;
        if (holds(s)) continue;
        Slot& sl = slot(s);
        const bool has_retry = sl.has_retry && sl.seq == s;
        if (has_retry && t < sl.retry) continue;
        if (!runs_.empty() && runs_.back().first + runs_.back().count == s && runs_.back().count < kNackRunLimit) {
            ++runs_.back().count;
        } else if (runs_.size() == kMaxNackRuns) {
            break;
        } else {
            runs_.push_back({s, 1});
        }
        sl.seq = s;
        sl.has_retry = true;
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

bool no_datagram(const std::error_code& ec) { return platform::is_timeout(ec) || ec == std::errc::connection_reset; }

}  // namespace

Result<void> PointStream::Link::send(std::span<const std::uint8_t> datagram) {
    auto sent = socket_->send_to(datagram, {ip_, port_});
    if (!sent) return fail(Error::io(sent.error()));
    return {};
}

PointStream::PointStream(Link link, StreamState state)
    : link_(link), state_(std::move(state)), rx_(kSlotBytes * kBatch), slots_(kBatch) {
    for (std::size_t i = 0; i < kBatch; ++i) slots_[i].buffer = {rx_.data() + i * kSlotBytes, kSlotBytes};
}

PointStream::PointStream(PointStream&& other) noexcept
    : link_(std::exchange(other.link_, Link{nullptr, 0, 0})),
      state_(std::move(other.state_)),
      rx_(std::move(other.rx_)),
      slots_(std::move(other.slots_)),
      batch_size_(std::exchange(other.batch_size_, 0)),
      batch_pos_(std::exchange(other.batch_pos_, 0)),
      packet_(std::move(other.packet_)),
      view_(std::exchange(other.view_, {})) {}

PointStream& PointStream::operator=(PointStream&& other) noexcept {
    if (this != &other) {
        close();
        link_ = std::exchange(other.link_, Link{nullptr, 0, 0});
        state_ = std::move(other.state_);
        rx_ = std::move(other.rx_);
        slots_ = std::move(other.slots_);
        batch_size_ = std::exchange(other.batch_size_, 0);
        batch_pos_ = std::exchange(other.batch_pos_, 0);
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
    if (s0 != seqs[1]) KESTRIX_TRY(link.send(build_ack(s0)));

    PointStream stream(link, StreamState(s0, platform::now()));
    const auto until = platform::now() + kStreamDrainTime;
    while (platform::now() < until) {
        auto got = socket.recv_batch(stream.slots_);
        if (!got && !no_datagram(got.error())) return fail(Error::io(got.error()));
    }
    stream.state_ = StreamState(s0, platform::now());
    return stream;
}

Result<PointStream> PointStream::open(Device& device) {
    return open(device, device.data_socket(), device.config().ip, device.config().data_port);
}

Result<std::span<const std::uint8_t>> PointStream::next_datagram(StreamState::Instant& arrived) {
    if (batch_pos_ == batch_size_) {
        batch_pos_ = batch_size_ = 0;
        auto got = link_.socket_->recv_batch(slots_);
        // The read may have waited: what it brought arrived by now, not when it began.
        arrived = platform::now();
        if (!got) {
            if (no_datagram(got.error())) return std::span<const std::uint8_t>{};
            return fail(Error::io(got.error()));
        }
        batch_size_ = *got;
    }
    const platform::RecvSlot& slot = slots_[batch_pos_++];
    if (slot.from.addr != link_.ip_) return std::span<const std::uint8_t>{};
    return std::span<const std::uint8_t>(slot.buffer.data(), slot.length);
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
        KESTRIX_TRY_ASSIGN(const auto datagram, next_datagram(arrived));
        if (!datagram.empty()) state_.feed(datagram, arrived);
        if (!state_.ready()) {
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
    KESTRIX_TRY(state_.deliver(out, t, link_));
    return &out;
}

Result<const PointPacket*> PointStream::recv(std::chrono::nanoseconds timeout) { return recv_into(packet_, timeout); }

Result<const PointPacketView*> PointStream::recv_view(std::chrono::nanoseconds timeout) {
    return recv_into(view_, timeout);
}

Result<void> PointStream::acknowledge() { return state_.acknowledge(platform::now(), link_); }

void PointStream::close() {
    if (link_.socket_ == nullptr) return;
    (void)state_.acknowledge(platform::now(), link_);
    link_.socket_ = nullptr;
}

}  // namespace kestrix
