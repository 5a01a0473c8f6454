// The register exchange over a control socket: the thin driver around accept_reg_reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/error.hpp"
#include "kestrix/proto.hpp"
#include "platform/udp.hpp"

namespace kestrix {

struct RegLink {
    platform::UdpSocket& socket;        // connected to the card's control port, read time-out = timeout
    std::chrono::microseconds timeout;  // per attempt
    std::uint32_t attempts;             // 0 counts as 1
    platform::Endpoint card;            // for the time-out message
};

// Sends the entries in requests of at most 64, each under the next sequence number
// (seq is advanced once per request), and returns one value per entry. Timeout when
// a request gets no accepted reply in any attempt; Io when the socket fails.
Result<std::vector<std::uint32_t>> reg_exchange(const RegLink& link, std::uint32_t& seq, std::uint8_t op,
                                                std::span<const RegEntry> entries);

}  // namespace kestrix
