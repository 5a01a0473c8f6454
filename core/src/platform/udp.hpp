// UDP over IPv4: the only place that calls the socket API.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include "kestrix/ipv4.hpp"
#include "platform/fd.hpp"

namespace kestrix::platform {

template <typename T>
using IoResult = std::expected<T, std::error_code>;

// IPv4 address (host byte order, first octet in bits 31-24) and port.
struct Endpoint {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// One received datagram slot for recv_batch.
struct RecvSlot {
    std::span<std::uint8_t> buffer;
    std::size_t length = 0;   // filled in
    Endpoint from;            // filled in
    std::size_t segment = 0;  // filled in: 0, or the size of the coalesced datagrams (the last may be shorter)
};

// Longest buffer one coalesced receive can fill: an IPv4 datagram's payload.
inline constexpr std::size_t kMaxCoalesced = 65535;

class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(UdpSocket&& other) noexcept = default;
    UdpSocket& operator=(UdpSocket&& other) noexcept = default;

    // A new unbound IPv4 UDP socket.
    static IoResult<UdpSocket> open();

    IoResult<void> bind(Endpoint local);
    IoResult<void> connect(Endpoint remote);
    // Blocking receive waits at most this long, then fails with would-block.
    // Zero means non-blocking (a receive with nothing queued fails at once).
    IoResult<void> set_read_timeout(std::chrono::microseconds timeout);
    // Requests a receive buffer; the kernel may grant less.
    IoResult<void> set_recv_buffer(std::size_t bytes);
    IoResult<void> set_send_buffer(std::size_t bytes);
    IoResult<Endpoint> local_endpoint() const;
    // Asks the system to coalesce datagrams of one flow into one receive (recv_batch
    // then reports their size in RecvSlot::segment; its buffers need kMaxCoalesced
    // bytes). False, and nothing changed, where the system does not offer it.
    bool enable_coalescing();
    bool coalescing() const { return coalescing_; }

    // On a connected socket.
    IoResult<std::size_t> send(std::span<const std::uint8_t> data);
    IoResult<std::size_t> send_to(std::span<const std::uint8_t> data, Endpoint to);
    // Sends data as consecutive datagrams of `segment` bytes (the last may be shorter)
    // in one call, which the system splits. Fails where it is not offered.
    IoResult<std::size_t> send_segments(std::span<const std::uint8_t> data, std::size_t segment, Endpoint to);
    // On a connected socket: a datagram longer than the buffer is truncated.
    IoResult<std::size_t> recv(std::span<std::uint8_t> buffer);
    IoResult<std::size_t> recv_from(std::span<std::uint8_t> buffer, Endpoint& from);
    // Receives up to slots.size() datagrams in one call (waits like recv for the first).
    IoResult<std::size_t> recv_batch(std::span<RecvSlot> slots);

    bool is_open() const { return fd_.get() >= 0; }
    int native_handle() const { return fd_.get(); }

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    OwnedFd fd_;
    bool coalescing_ = false;
};

// True for the receive failures that only mean "nothing arrived in time".
bool is_timeout(const std::error_code& ec);

}  // namespace kestrix::platform
