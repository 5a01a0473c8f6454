/*
 * Makes the Linux socket calls behind UdpSocket: endpoints become socket addresses, and a failed
 * call comes back as an error code taken from errno. The connect, send and receive calls go
 * through retry_eintr, so an interrupting signal does not surface as a failure. A socket from
 * open() needs connect() before send(), while send_to() and send_segments() carry their own
 * target. enable_coalescing() sets the flag by which recv_batch() decides whether to supply
 * control buffers and look for segment sizes in them.
 */
#include "platform/udp.hpp"

#include "platform/segment_posix.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace kestrix::platform {

namespace {

// Reads errno, so it has to run straight after the failed call, before anything else can overwrite
// it.
std::error_code last_error() { return {errno, std::system_category()}; }

sockaddr_in to_sockaddr(Endpoint e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(e.addr);
    sa.sin_port = htons(e.port);
    return sa;
}

Endpoint from_sockaddr(const sockaddr_in& sa) { return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

template <typename F>
auto retry_eintr(F f) {
    // errno counts only when r is negative, since a successful call may leave an old value there.
    // Other failures return with errno intact for last_error().
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

IoResult<UdpSocket> UdpSocket::open() {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    return UdpSocket(fd);
}

IoResult<void> UdpSocket::bind(Endpoint local) {
    auto sa = to_sockaddr(local);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return std::unexpected(last_error());
    return {};
}

IoResult<void> UdpSocket::connect(Endpoint remote) {
    auto sa = to_sockaddr(remote);
    if (retry_eintr([&] { return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa); }) < 0)
        return std::unexpected(last_error());
    return {};
}

IoResult<void> UdpSocket::set_read_timeout(std::chrono::microseconds timeout) {
    // The current flags are read first so that only O_NONBLOCK changes.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0) return std::unexpected(last_error());
    // Zero needs its own path because a zero SO_RCVTIMEO means wait for ever, not return at once.
    // Negative values are treated the same way.
    if (timeout.count() <= 0) {
        if (::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(last_error());
        return {};
    }
    // An earlier zero time-out may have left O_NONBLOCK set, and with it the receive would never
    // wait.
    if (::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return std::unexpected(last_error());
    timeval tv{};
    // tv_usec has to stay below one million, hence the split: 2500000 microseconds become 2 s and
    // 500000 us.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return std::unexpected(last_error());
    return {};
}

IoResult<void> UdpSocket::set_recv_buffer(std::size_t bytes) {
    // The option takes an int, so larger requests are clamped to its maximum instead of turning
    // negative.
    int v = bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &v, sizeof v) < 0) return std::unexpected(last_error());
    return {};
}

IoResult<void> UdpSocket::set_send_buffer(std::size_t bytes) {
    int v = bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &v, sizeof v) < 0) return std::unexpected(last_error());
    return {};
}

IoResult<Endpoint> UdpSocket::local_endpoint() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) < 0) return std::unexpected(last_error());
    return from_sockaddr(sa);
}

IoResult<std::size_t> UdpSocket::send(std::span<const std::uint8_t> data) {
    // A result of 0 is a success here: it is what sending an empty datagram returns.
    auto n = retry_eintr([&] { return ::send(fd_.get(), data.data(), data.size(), 0); });
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> UdpSocket::send_to(std::span<const std::uint8_t> data, Endpoint to) {
    auto sa = to_sockaddr(to);
    auto n = retry_eintr(
        [&] { return ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa); });
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

bool UdpSocket::enable_coalescing() {
    const int on = 1;
    // Once on, it stays on and the system is not asked again; a refused request leaves the flag
    // false.
    coalescing_ = coalescing_ || ::setsockopt(fd_.get(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    return coalescing_;
}

IoResult<std::size_t> UdpSocket::send_segments(std::span<const std::uint8_t> data, std::size_t segment, Endpoint to) {
    auto sa = to_sockaddr(to);
    // iovec has no const form; sendmsg only reads through this pointer.
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    // The buffer holds a cmsghdr, so it needs that type's alignment, and it must live until
    // sendmsg returns.
    alignas(cmsghdr) char control[kSegmentControlBytes] = {};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    segmented_send(msg, control, static_cast<std::uint16_t>(segment));
    auto n = retry_eintr([&] { return ::sendmsg(fd_.get(), &msg, 0); });
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> UdpSocket::recv(std::span<std::uint8_t> buffer) {
    auto n = retry_eintr([&] { return ::recv(fd_.get(), buffer.data(), buffer.size(), 0); });
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> UdpSocket::recv_from(std::span<std::uint8_t> buffer, Endpoint& from) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    auto n = retry_eintr(
        [&] { return ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len); });
    if (n < 0) return std::unexpected(last_error());
    // Reached only on success, so the caller's endpoint keeps its old value when the receive
    // fails.
    from = from_sockaddr(sa);
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> UdpSocket::recv_batch(std::span<RecvSlot> slots) {
    constexpr std::size_t kMax = 64;
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
    // One call fills at most 64 slots, the size of the stack arrays below; a caller with more
    // slots has to call again for the rest.
    const std::size_t n = std::min(slots.size(), kMax);
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    sockaddr_in addrs[kMax];
    alignas(cmsghdr) char control[kMax][kControl];
    for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
        // The arrays start uninitialised. Zeroing leaves the control pointer and length empty when
        // coalescing is off.
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        if (coalescing_) {
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = kControl;
        }
    }
    // MSG_WAITFORONE: block (up to the read time-out) for the first, then take what is queued.
    int got = retry_eintr([&] { return ::recvmmsg(fd_.get(), msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr); });
    if (got < 0) return std::unexpected(last_error());
    // Only the first `got` slots are written; later ones keep whatever they held.
    for (int i = 0; i < got; ++i) {
        slots[i].length = msgs[i].msg_len;
        slots[i].from = from_sockaddr(addrs[i]);
        // Slots may be reused, so a size from an earlier batch must not survive.
        slots[i].segment = 0;
        if (!coalescing_) continue;
        msghdr& h = msgs[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
            int size = 0;
            // Copied out because CMSG_DATA is not guaranteed to be aligned for an int.
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            // A size equal to the length means a single datagram and leaves 0. With 3000 bytes
            // received and size 1400, segment becomes 1400: two full datagrams and one of 200
            // bytes.
            if (size > 0 && static_cast<std::size_t>(size) < slots[i].length) slots[i].segment = static_cast<std::size_t>(size);
        }
    }
    return static_cast<std::size_t>(got);
}

// A receive that runs into SO_RCVTIMEO fails with EAGAIN, the same code as an empty non-blocking
// socket, so both count as time-outs.
bool is_timeout(const std::error_code& ec) {
    return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block ||
           ec == std::errc::timed_out;
}

}  // namespace kestrix::platform
