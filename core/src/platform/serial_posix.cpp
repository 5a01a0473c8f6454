#include "platform/serial.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <utility>

#include "kestrix/clock.hpp"

namespace kestrix::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Waits for `events` on fd until the deadline; the returned events, 0 when the deadline passed first.
SerialResult<short> wait_for(int fd, short events, Instant deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n > 0) return p.revents;
        if (n == 0) {
            if (now() >= deadline) return 0;
            continue;
        }
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

// Claims the port for this descriptor. The lock keeps out every program that locks
// the port (ours do, root included; the kernel drops it however the process ends);
// TIOCEXCL makes the operating system refuse other opens, except to root.
SerialResult<void> claim(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
        return std::unexpected(last_error());
    }
    if (::ioctl(fd, TIOCEXCL) < 0) return std::unexpected(last_error());
    return {};
}

SerialResult<void> configure(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0) return std::unexpected(last_error());
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Reads are paced by poll(); the descriptor itself never blocks.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B115200) < 0 || ::cfsetospeed(&tio, B115200) < 0) return std::unexpected(last_error());
    if (::tcsetattr(fd, TCSANOW, &tio) < 0) return std::unexpected(last_error());
    return {};
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<std::uint16_t> read_hex_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text || text->empty()) return std::nullopt;
    std::uint16_t v = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v, 16);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}

// The tty's port entry, or nothing for virtual terminals and phantom platform UARTs.
std::optional<PortInfo> port_of(const std::filesystem::directory_entry& tty, std::string_view dev_prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path device = fs::canonical(tty.path() / "device", ec);
    if (ec) return std::nullopt;
    const fs::path subsystem_link = fs::canonical(device / "subsystem", ec);
    const std::string subsystem = ec ? std::string() : subsystem_link.filename().string();
    if (subsystem == "platform") return std::nullopt;

    PortInfo info;
    info.name = std::string(dev_prefix) + tty.path().filename().string();
    std::optional<fs::path> interface;
    if (subsystem == "usb-serial") interface = device.parent_path();
    else if (subsystem == "usb") interface = device;
    if (interface) {
        const fs::path usb_device = interface->parent_path();
        const auto vid = read_hex_file(usb_device / "idVendor");
        const auto pid = read_hex_file(usb_device / "idProduct");
        if (vid && pid) {
            info.is_usb = true;
            info.vid = *vid;
            info.pid = *pid;
            info.product = read_text_file(usb_device / "product").value_or("");
        }
    }
    return info;
}

}  // namespace

SerialResult<SerialPort> SerialPort::open(std::string_view name) {
    const std::string path(name);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    SerialPort port(fd);
    // Claimed before the line settings change, so that a port in use keeps its own.
    if (auto r = claim(fd); !r) return std::unexpected(r.error());
    port.claimed_ = true;
    if (auto r = configure(fd); !r) return std::unexpected(r.error());
    return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::move(other.fd_)), claimed_(std::exchange(other.claimed_, false)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        claimed_ = std::exchange(other.claimed_, false);
    }
    return *this;
}

SerialPort::~SerialPort() { release(); }

void SerialPort::release() {
    if (claimed_) (void)::ioctl(fd_.get(), TIOCNXCL);
    claimed_ = false;
}

void release_serial_ports() noexcept {
    // Nothing records which descriptors are ports; on any other descriptor the request
    // fails harmlessly. The standard three belong to whoever started the program, and
    // a program of ours holds a handful of descriptors, the lowest free ones.
    for (int fd = 3; fd < 1024; ++fd) (void)::ioctl(fd, TIOCNXCL);
}

SerialResult<std::size_t> SerialPort::read(std::span<std::uint8_t> buffer) {
    const Instant deadline = now() + kReadTimeout;
    for (;;) {
        auto events = wait_for(fd_.get(), POLLIN, deadline);
        if (!events) return std::unexpected(events.error());
        if (*events == 0) return 0;
        const auto n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        // A hung-up line reads as end of file at once; report it rather than spin until the deadline.
        if (n == 0 && (*events & (POLLHUP | POLLERR | POLLNVAL)))
            return std::unexpected(std::make_error_code(std::errc::io_error));
        if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(last_error());
        // Ready but nothing read: the wait still ends at the deadline.
        if (now() >= deadline) return 0;
    }
}

SerialResult<void> SerialPort::write(std::span<const std::uint8_t> bytes) {
    Instant deadline = now() + kWriteStall;
    while (!bytes.empty()) {
        const auto n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            deadline = now() + kWriteStall;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return std::unexpected(last_error());
        auto events = wait_for(fd_.get(), POLLOUT, deadline);
        if (!events) return std::unexpected(events.error());
        if (*events == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    return {};
}

SerialResult<void> SerialPort::flush() {
    // tcdrain() would wait without end for a device that stopped taking data; the queue
    // is watched instead, with the same stall limit as a write.
    Instant deadline = now() + kWriteStall;
    int last = -1;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_.get(), TIOCOUTQ, &queued) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (queued == 0) return {};
        if (queued != last) {
            last = queued;
            deadline = now() + kWriteStall;
        } else if (now() >= deadline) {
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        }
        sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<PortInfo> list_serial_ports_in(const std::filesystem::path& sys_class_tty, std::string_view dev_prefix) {
    std::vector<PortInfo> ports;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sys_class_tty, ec)) {
        if (auto info = port_of(entry, dev_prefix)) ports.push_back(std::move(*info));
    }
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.name < b.name; });
    return ports;
}

std::vector<PortInfo> list_serial_ports() { return list_serial_ports_in("/sys/class/tty", "/dev/"); }

}  // namespace kestrix::platform
