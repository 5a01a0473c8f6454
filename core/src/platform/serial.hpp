// Serial ports: the only place that calls termios and reads the port list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrix/serial_ports.hpp"
#include "platform/fd.hpp"

namespace kestrix::platform {

template <typename T>
using SerialResult = std::expected<T, std::error_code>;

class SerialPort {
public:
    static constexpr std::chrono::milliseconds kReadTimeout{100};

    SerialPort() = default;
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();

    // Opens the port for this program alone, then sets 115200 baud, 8N1, raw, no flow
    // control. A port that another program holds fails with device_or_resource_busy.
    static SerialResult<SerialPort> open(std::string_view name);
    // Takes over an open non-blocking descriptor as it is (no line settings), for
    // byte streams that stand in for a port.
    static SerialPort adopt(int fd) { return SerialPort(fd); }

    // Waits at most kReadTimeout for bytes; 0 when none arrived in that time.
    SerialResult<std::size_t> read(std::span<std::uint8_t> buffer);
    // Writes every byte; a port that takes nothing for kWriteStall fails with timed_out.
    SerialResult<void> write(std::span<const std::uint8_t> bytes);
    // Waits until the written bytes have left the host; a queue that does not shrink for
    // kWriteStall fails with timed_out.
    SerialResult<void> flush();

    bool is_open() const { return fd_.get() >= 0; }

private:
    static constexpr std::chrono::milliseconds kWriteStall{2000};
    explicit SerialPort(int fd) : fd_(fd) {}
    // Lets other programs open the port again (before the descriptor closes).
    void release();
    OwnedFd fd_;
    bool claimed_ = false;
};

}  // namespace kestrix::platform
