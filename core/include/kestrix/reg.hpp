// The register-access interface, offered by the optical link (Device) and by the
// serial AT port (AtPort), and the pure acceptance rule of register replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/error.hpp"
#include "kestrix/proto.hpp"

namespace kestrix {

// Operation codes of a register request.
inline constexpr std::uint8_t kRegRead = 0;
inline constexpr std::uint8_t kRegWrite = 1;

// Longest register reply the exchange accepts.
inline constexpr std::size_t kMaxRegReply = 2048;

// The values of a register reply that answers request `seq` with `count` entries,
// or nothing when the datagram must be dropped (malformed, foreign, stale, or the
// wrong number of entries). The version byte is not examined.
std::optional<std::vector<std::uint32_t>> accept_reg_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq,
                                                           std::size_t count);

class RegisterAccess {
public:
    virtual ~RegisterAccess() = default;
    // Values of registers start, start+4, ... (16-bit addresses, wrapping).
    virtual Result<std::vector<std::uint32_t>> read_many(std::uint16_t start, std::size_t count) = 0;
    // Writes the pairs in order; returns the value the card answers for each.
    virtual Result<std::vector<std::uint32_t>> write_many(std::span<const RegEntry> entries) = 0;
    // One register.
    Result<std::uint32_t> read(std::uint16_t address);
    // One register; returns the value the card answers with.
    Result<std::uint32_t> write(std::uint16_t address, std::uint32_t value);
};

}  // namespace kestrix
