/*
 * Reads and writes card registers by request and reply over a datagram socket. Single accesses are
 * lists of one entry. reg_exchange cuts a list into requests, sends each one and lets await_reply
 * receive until accept_reg_reply recognises the matching answer or the time runs out. The sequence
 * counter belongs to the caller and ties each reply to its request.
 */
#include "kestrix/reg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kestrix/clock.hpp"
#include "reg_exchange.hpp"

namespace kestrix {

Result<std::uint32_t> RegisterAccess::read(std::uint16_t address) {
    KESTRIX_TRY_ASSIGN(auto values, read_many(address, 1));
    return values.at(0);
}

Result<std::uint32_t> RegisterAccess::write(std::uint16_t address, std::uint32_t value) {
    const RegEntry entry{address, value};
    KESTRIX_TRY_ASSIGN(auto values, write_many(std::span<const RegEntry>(&entry, 1)));
    return values.at(0);
}

std::optional<std::vector<std::uint32_t>> accept_reg_reply(std::span<const std::uint8_t> d, std::uint32_t seq,
                                                           std::size_t count) {
    if (d.size() % 8 != 0 || d.size() < 16 || d.size() > kMaxRegReply) return std::nullopt;
    if (!has_magic(d) || d[5] != TYPE_REG_REPLY) return std::nullopt;
    const std::size_t n = load_u16(&d[12]);
    // A reply has 16 bytes of header and 8 bytes per entry, the value in the entry's last 4: for 2
    // entries it needs at least 32 bytes, with values at 20 and 28. This test must precede the
    // loop, which reads by n alone.
    if (d.size() < 16 + 8 * n || load_u32(&d[8]) != seq || n != count) return std::nullopt;
    std::vector<std::uint32_t> values(n);
    for (std::size_t k = 0; k < n; ++k) values[k] = load_u32(&d[20 + 8 * k]);
    return values;
}

namespace {

enum class Wait { Accepted, Expired };

// One attempt: receive until an accepted reply or the deadline. `out` gets the values.
Result<Wait> await_reply(const RegLink& link, std::uint32_t seq, std::size_t count, std::vector<std::uint32_t>& out) {
    // One byte more than the longest acceptable reply, so that a longer datagram is
    // seen as too long instead of being cut to an acceptable length.
    std::array<std::uint8_t, kMaxRegReply + 1> buffer;
    const auto deadline = platform::now() + link.timeout;
    while (platform::now() < deadline) {
        auto got = link.socket.recv(buffer);
        if (!got) {
            const std::error_code ec = got.error();
            if (platform::is_timeout(ec)) return Wait::Expired;
            // An earlier ICMP port-unreachable, reported late: the card may still answer.
            if (ec == std::errc::connection_reset || ec == std::errc::connection_refused) continue;
            return fail(Error::io(ec));
        }
        // A datagram that is not accepted is dropped and the wait goes on until the same deadline,
        // so an old reply does not end the attempt.
        if (auto values = accept_reg_reply(std::span(buffer.data(), *got), seq, count)) {
            out.insert(out.end(), values->begin(), values->end());
            return Wait::Accepted;
        }
    }
    return Wait::Expired;
}

}  // namespace

Result<std::vector<std::uint32_t>> reg_exchange(const RegLink& link, std::uint32_t& seq, std::uint8_t op,
                                                std::span<const RegEntry> entries) {
    std::vector<std::uint32_t> result;
    result.reserve(entries.size());
    const std::uint32_t attempts = std::max<std::uint32_t>(link.attempts, 1);
    // With 64 entries to a request, 130 entries go as 64, 64 and 2. An empty list sends nothing
    // and gives an empty result.
    for (std::size_t first = 0; first < entries.size(); first += kMaxRegEntries) {
        const auto chunk = entries.subspan(first, std::min(kMaxRegEntries, entries.size() - first));
        // The number changes per request, not per attempt, so a late answer to the first sending
        // still satisfies a repeated one.
        ++seq;
        const auto request = build_reg_request(op, seq, chunk);
        bool accepted = false;
        for (std::uint32_t attempt = 0; attempt < attempts && !accepted; ++attempt) {
            if (auto sent = link.socket.send(request); !sent) return fail(Error::io(sent.error()));
            KESTRIX_TRY_ASSIGN(const Wait wait, await_reply(link, seq, chunk.size(), result));
            accepted = wait == Wait::Accepted;
        }
        if (!accepted)
            return fail(Error::timeout(fmt::format("no answer from {}:{} (register access)",
                                                   platform::format_ipv4(link.card.addr), link.card.port)));
    }
    return result;
}

}  // namespace kestrix
