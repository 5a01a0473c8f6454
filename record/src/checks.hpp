// What the recorder checks on the machine before it starts a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrix::record {

// Bytes free to an unprivileged writer on the file system that holds `path` (a file
// still to be made: its folder); nothing when that cannot be told.
std::optional<std::uint64_t> free_bytes(const std::string& path);

// The receive buffer the system grants a UDP socket that asks for `requested` bytes
// (as the card's data socket does); nothing when that cannot be told.
std::optional<std::uint64_t> granted_receive_buffer(std::uint64_t requested);

// "1.5 GB", "320 MB", "12 kB": decimal units, as disks are sold.
std::string format_bytes(double bytes);

}  // namespace kestrix::record
