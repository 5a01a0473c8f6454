/*
 * Asks the operating system for free disk space and for the UDP receive buffer it grants, and
 * turns byte counts into short text. The functions share no state, and a failing statvfs, socket
 * or socket option call gives an empty optional.
 */
#include "checks.hpp"

#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

namespace kestrix::record {

std::optional<std::uint64_t> free_bytes(const std::string& path) {
    // A bare name such as run.h5 has an empty parent path; made absolute first, it gives the
    // working directory.
    std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

std::optional<std::uint64_t> granted_receive_buffer(std::uint64_t requested) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::nullopt;
    // The option takes an int, so larger requests are held to its maximum.
    int asked = requested > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(requested);
    int granted = 0;
    socklen_t size = sizeof granted;
    const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    // Linux reports twice what it grants for the data, the rest being its bookkeeping.
    return static_cast<std::uint64_t>(granted) / 2;
}

std::string format_bytes(double bytes) {
    if (bytes >= 1e9) return fmt::format("{:.1f} GB", bytes / 1e9);
    if (bytes >= 1e6) return fmt::format("{:.1f} MB", bytes / 1e6);
    return fmt::format("{:.0f} kB", bytes / 1e3);
}

}  // namespace kestrix::record
