// The system's serial ports: the list the port search reads, and letting go of the
// ports this process holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::platform {

// One serial port of the system as the port list reports it.
struct PortInfo {
    std::string name;     // "/dev/ttyACM0"
    bool is_usb = false;  // vid, pid and product are meaningful only for USB ports
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string product;  // empty when the device reports none
};

// Lets other programs open the serial ports this process holds, as closing them would;
// for a fatal signal's handler (async-signal-safe). A pseudo-terminal, unlike a USB
// port, keeps a claim made on it until it is released or its other end closes.
void release_serial_ports() noexcept;

// The system's serial ports, sorted by name (byte order).
std::vector<PortInfo> list_serial_ports();
// The same from a given sysfs tty class directory; device names get dev_prefix.
std::vector<PortInfo> list_serial_ports_in(const std::filesystem::path& sys_class_tty, std::string_view dev_prefix);

}  // namespace kestrix::platform
