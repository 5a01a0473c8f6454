// The host end of the point-stream protocol for one run: reorders point packets by
// sequence number, drops duplicates, acknowledges, asks for missing packets and
// delivers the packets one at a time in sequence order.
//
// StreamState is the protocol without I/O: it is fed received datagrams and the
// current instant, and hands what it sends to a DatagramSink. PointStream is the
// thin driver on a device's data socket.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/error.hpp"
#include "kestrix/proto.hpp"
#include "kestrix/reg.hpp"

namespace kestrix {

class Device;
namespace platform {
class UdpSocket;
struct RecvSlot;
}  // namespace platform

struct StreamStats {
    std::uint64_t packets = 0;           // point packets delivered
    std::uint64_t bytes = 0;             // their datagram lengths summed
    std::uint64_t duplicates = 0;        // discarded: before `next` or already buffered
    std::uint64_t nack_datagrams = 0;    // retransmission requests sent
    std::uint64_t nacked_sequences = 0;  // sequence numbers requested in them
    std::uint64_t acks = 0;              // acknowledgements sent
    std::uint64_t tail_reports = 0;      // tail reports accepted
    std::uint64_t retransmitted = 0;     // delivered packets flagged as resent copies
    bool operator==(const StreamStats&) const = default;
};

inline constexpr std::size_t kStreamBufferSize = 9216;
inline constexpr std::chrono::milliseconds kStreamDrainTime{30};
inline constexpr std::chrono::microseconds kServiceInterval{250};
inline constexpr std::chrono::milliseconds kAckKeepAlive{5};
inline constexpr std::chrono::microseconds kTailSettleTime{500};
inline constexpr std::uint32_t kNackScanLimit = 8192;
inline constexpr std::uint16_t kNackRunLimit = 1024;
inline constexpr std::chrono::microseconds kRetryDelay{500};
inline constexpr std::chrono::microseconds kRetryStep{30};
inline constexpr std::uint32_t kAckEvery = 64;
// Packets more than this far after `next` are not buffered (memory stays bounded);
// they count towards `highest` and are requested again once `next` comes near.
inline constexpr std::uint32_t kReorderWindow = 65536;
static_assert(kReorderWindow >= kNackScanLimit && (kReorderWindow & (kReorderWindow - 1)) == 0);
// Most memory the reorder buffer takes for datagrams. As much again as the data
// socket's receive buffer, and far above what reordering needs: at 10 Gbit/s it is
// 50 ms of traffic, where a missing packet is asked for again within a millisecond.
// Packets that would need more are not buffered, as if they were far ahead. The
// memory is taken in chunks of kReorderChunk bytes.
inline constexpr std::size_t kReorderBytes = std::size_t{64} << 20;
inline constexpr std::size_t kReorderChunk = std::size_t{256} << 10;
static_assert(kReorderChunk >= kStreamBufferSize && kReorderBytes % kReorderChunk == 0);
// Tail reports waiting to be trusted; a flood beyond it is merged into the latest
// entry, which then settles from the latest arrival (later, never earlier).
inline constexpr std::size_t kTailQueueLimit = 256;

// True when sequence number a is at or after b in wrapping 32-bit order.
inline bool seq_at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

// Where the stream's acknowledgements and retransmission requests go.
class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // Sends one datagram to the card's data port; Io on failure.
    virtual Result<void> send(std::span<const std::uint8_t> datagram) = 0;
};

class StreamState {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // What feed() did with a datagram. Deferred: a point packet too far ahead, or one
    // there is no room for, counted towards `highest` but not kept.
    enum class Intake : std::uint8_t { Ignored, Duplicate, Buffered, Deferred, Tail };

    // A stream whose first expected packet is `start`, opened at `now`, holding at
    // most `reorder_bytes` of memory for packets (whole chunks, at least one).
    StreamState(std::uint32_t start, Instant now, std::size_t reorder_bytes = kReorderBytes);
    StreamState(StreamState&&) noexcept;
    StreamState& operator=(StreamState&&) noexcept;
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    ~StreamState();

    // Examines one datagram received from the card's address at instant t. The next
    // packet due is not copied: its bytes must stay unchanged until deliver() or the
    // next feed(), which saves a copy first, whatever the datagram it is given.
    Intake feed(std::span<const std::uint8_t> datagram, Instant t);
    // The packet `next` is at hand.
    bool ready() const;
    // Delivers packet `next` (ready() must be true) into out and advances `next`.
    // A malformed packet is consumed and its Protocol error returned. Services at t
    // once 64 delivered packets are unacknowledged; a send failure is then returned.
    Result<void> deliver(PointPacket& out, Instant t, DatagramSink& sink);
    // The same without copying the words: out refers to the packet's bytes, which stay
    // unchanged until the next feed() or release().
    Result<void> deliver(PointPacketView& out, Instant t, DatagramSink& sink);
    // At least 250 us have passed since the last service.
    bool service_due(Instant t) const;
    // Acknowledges (when `next` moved or 5 ms passed), trusts settled tail reports and
    // requests missing packets whose retry time has come. Io when a send fails.
    Result<void> service(Instant t, DatagramSink& sink);
    // Sends an acknowledgement of `next` now; Io when the send fails.
    Result<void> acknowledge(Instant t, DatagramSink& sink);
    // Drops the packets held and gives their memory back, for a stream that is done;
    // counters and sequence numbers stay.
    void release();

    std::uint32_t next() const { return next_; }
    std::uint32_t highest() const { return highest_; }
    std::uint32_t device_next() const { return device_next_; }
    std::uint32_t acked() const { return acked_; }
    // Packets held for later delivery.
    std::size_t buffered() const { return held_count_ + (current_.empty() ? 0 : 1); }
    // Bytes of the packets held after `next`, and the memory taken to hold them
    // (within the limit given at construction).
    std::size_t held_bytes() const { return held_bytes_; }
    std::size_t reserved_bytes() const { return store_.reserved(); }
    const StreamStats& stats() const { return stats_; }
    // An end packet of group g (0 or 1) has been delivered.
    bool ended(int group) const { return ended_[group & 1]; }
    bool both_ended() const { return ended_[0] && ended_[1]; }

private:
    // Datagrams back to back in large chunks, in memory that follows the bytes held
    // (up to the stream's limit); a chunk is written again once every datagram in it
    // has been taken out. No allocation once the chunks a run needs exist.
    class Store {
    public:
        // Places are 32-bit: at most 4 GiB, whatever the limit.
        explicit Store(std::size_t limit)
            : max_chunks_(std::clamp<std::size_t>(limit / kChunkBytes, 1, UINT32_MAX / kChunkBytes)) {}
        // Where a copy of `bytes` went; nothing when there is no room for it.
        std::optional<std::uint32_t> put(std::span<const std::uint8_t> bytes);
        const std::uint8_t* at(std::uint32_t place) const;
        // The datagram at `place` is no longer held; its bytes stay until a later put().
        void take(std::uint32_t place);
        std::size_t reserved() const { return chunks_.size() * kChunkBytes; }
        void release();

    private:
        static constexpr auto kChunkBytes = static_cast<std::uint32_t>(kReorderChunk);
        struct Chunk {
            std::unique_ptr<std::uint8_t[]> bytes;
            std::uint32_t used = 0;  // bytes written
            std::uint32_t live = 0;  // datagrams held
        };
        std::vector<Chunk> chunks_;
        std::size_t active_ = 0;  // the chunk written into
        std::size_t max_chunks_;
    };
    struct Slot {
        Instant retry{};
        std::uint32_t seq = 0;
        std::uint32_t length = 0;  // 0: nothing held
        std::uint32_t place = 0;   // in store_
        bool has_retry = false;
    };
    Slot& slot(std::uint32_t seq) { return ring_[seq & (ring_.size() - 1)]; }
    const Slot& slot(std::uint32_t seq) const { return ring_[seq & (ring_.size() - 1)]; }
    // Doubles the ring (up to the reorder window) until `distance` after `next` fits.
    void grow(std::uint32_t distance);
    bool holds(std::uint32_t seq) const;
    // Keeps a copy of a packet after `next`; false when there is no room for it.
    bool store(std::uint32_t seq, std::span<const std::uint8_t> datagram);
    void queue_tail(Instant t, std::uint32_t seq);
    Result<void> send_ack(Instant t, DatagramSink& sink);
    // Parses packet `next` into out with `parse` and advances; see deliver().
    template <typename Packet>
    Result<void> deliver_with(Packet& out, Result<void> (*parse)(std::span<const std::uint8_t>, Packet&), Instant t,
                              DatagramSink& sink);

    std::vector<Slot> ring_;
    Store store_;
    std::deque<std::pair<Instant, std::uint32_t>> tails_;
    // Packet `next` when it is at hand outside the ring: in the caller's buffer until
    // the next feed(), then in saved_.
    std::span<const std::uint8_t> current_;
    std::unique_ptr<std::uint8_t[]> saved_;
    std::vector<NackRun> runs_;
    std::size_t held_count_ = 0;
    std::size_t held_bytes_ = 0;
    Instant last_ack_;
    Instant last_service_;
    StreamStats stats_;
    std::uint32_t next_;
    std::uint32_t highest_;
    std::uint32_t device_next_;
    std::uint32_t acked_;
    std::array<bool, 2> ended_{};
};

// The point stream of one run on a device's data socket. It borrows the socket (and
// the Device) and must not outlive them. Move-only; closing sends a last acknowledgement.
class PointStream {
public:
    // Reads the card's next and acknowledged sequence numbers, acknowledges the
    // former when they differ, drains the data socket for 30 ms and starts there.
    static Result<PointStream> open(Device& device);
    // The same on any register access and data socket; the card's data flow comes from
    // device_ip and acknowledgements go to device_ip:data_port.
    static Result<PointStream> open(RegisterAccess& registers, platform::UdpSocket& socket, std::uint32_t device_ip,
                                    std::uint16_t data_port);

    PointStream(PointStream&& other) noexcept;
    PointStream& operator=(PointStream&& other) noexcept;
    PointStream(const PointStream&) = delete;
    PointStream& operator=(const PointStream&) = delete;
    ~PointStream();

    // The next packet in sequence order, or nullptr when none became deliverable
    // before `timeout` passed. The packet is owned by the stream and stays valid until
    // the next recv, close or move. Io on a receive or send failure; the Protocol error
    // of a malformed packet when it is due.
    Result<const PointPacket*> recv(std::chrono::nanoseconds timeout);
    // The same without copying the words: the view stays valid until the next recv,
    // recv_view, close or move.
    Result<const PointPacketView*> recv_view(std::chrono::nanoseconds timeout);
    // Sends an acknowledgement of everything delivered so far; Io on failure.
    Result<void> acknowledge();
    const StreamStats& stats() const { return state_.stats(); }
    bool ended(int group) const { return state_.ended(group); }
    bool both_ended() const { return state_.both_ended(); }
    // Sends a last acknowledgement (failures ignored) and stops using the socket.
    void close();

private:
    class Link final : public DatagramSink {
    public:
        Link(platform::UdpSocket* socket, std::uint32_t ip, std::uint16_t port)
            : socket_(socket), ip_(ip), port_(port) {}
        Result<void> send(std::span<const std::uint8_t> datagram) override;
        platform::UdpSocket* socket_;
        std::uint32_t ip_;
        std::uint16_t port_;
    };
    PointStream(Link link, StreamState state);
    // One datagram from the card (coalesced receives are split into their datagrams),
    // or an empty span after a time-out or for a buffer from another address. When
    // the socket had to be read, `arrived` becomes the instant the read returned.
    Result<std::span<const std::uint8_t>> next_datagram(StreamState::Instant& arrived);
    // Receives until packet `next` is at hand (true) or `timeout` passed (false);
    // the latest instant known is left in t.
    Result<bool> wait_ready(std::chrono::nanoseconds timeout, StreamState::Instant& t);
    // Waits as above and delivers packet `next` into out.
    template <typename Packet>
    Result<const Packet*> recv_into(Packet& out, std::chrono::nanoseconds timeout);

    Link link_;
    StreamState state_;
    std::vector<std::uint8_t> rx_;
    std::vector<platform::RecvSlot> slots_;
    std::size_t batch_size_ = 0;
    std::size_t batch_pos_ = 0;
    std::size_t segment_at_ = 0;  // offset of the next datagram in a coalesced slot
    PointPacket packet_;
    PointPacketView view_;
};

}  // namespace kestrix
