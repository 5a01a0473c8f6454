// Data-flow datagrams written field by field for the stream tests, and a sink that
// keeps what the stream sends (the fuzz target of the stream uses it too).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kestrix/stream.hpp"

namespace kestrix::test {

using Bytes = std::vector<std::uint8_t>;

// Copies each datagram in sending order; nacks() and acks() filter that list by the type byte at
// offset 5, so both need entries of at least 6 bytes, and an ack of 12.
struct RecordingSink final : DatagramSink {
    std::vector<Bytes> sent;
    bool failing = false;
    Result<void> send(std::span<const std::uint8_t> d) override {
        // A refused datagram is not kept, so `sent` holds only what got through.
        if (failing) return fail(Error::io(std::errc::connection_refused, "refused"));
        sent.emplace_back(d.begin(), d.end());
        return {};
    }
    std::vector<Bytes> nacks() const {
        std::vector<Bytes> out;
        for (const auto& d : sent)
            if (d[5] == 0x11) out.push_back(d);
        return out;
    }
    std::vector<std::uint32_t> acks() const {
        std::vector<std::uint32_t> out;
        for (const auto& d : sent)
            if (d[5] == 0x10) out.push_back(load_u32(&d[8]));
        return out;
    }
};

// A point packet with `points` points of one channel (code = seq), laid out by hand.
inline Bytes points_datagram(std::uint32_t seq, std::uint8_t group = 0, bool last = false, bool resent = false,
                             std::uint16_t points = 1) {
    const std::size_t payload = points * 2u;
    // The payload is padded with zeros to a multiple of 8 after the 32-byte header: 1 point gives
    // 2 bytes, padded to 8, so 40 in all; 5 points give 10, padded to 16, so 48.
    Bytes d(32 + ((payload + 7) & ~std::size_t{7}), 0);
    std::memcpy(d.data(), "QB24", 4);
    d[4] = 1;
    d[5] = 0x04;
    d[6] = resent ? 1 : 0;
    d[8] = static_cast<std::uint8_t>(seq);
    d[9] = static_cast<std::uint8_t>(seq >> 8);
    d[10] = static_cast<std::uint8_t>(seq >> 16);
    d[11] = static_cast<std::uint8_t>(seq >> 24);
    d[12] = d[20] = static_cast<std::uint8_t>(points);
    d[13] = d[21] = static_cast<std::uint8_t>(points >> 8);
    // The length counts header and padding and has 16 bits here, which holds up to 32748 points.
    d[14] = static_cast<std::uint8_t>(d.size());
    d[15] = static_cast<std::uint8_t>(d.size() >> 8);
    // Bit 7 marks the last packet, which leaves bits 5 and 6 for the group, 0 to 3: group 1 with
    // `last` gives 0xA0.
    d[23] = static_cast<std::uint8_t>((group << 5) | (last ? 0x80 : 0));
    d[31] = 0x00;
    d[30] = 0x10;  // channel mask 0x001 in bits 52-63
    for (std::size_t i = 0; i < points; ++i) {
        // The code is the low 16 bits of the sequence number, so 0x12345 is stored as 0x2345.
        d[32 + 2 * i] = static_cast<std::uint8_t>(seq);
        d[33 + 2 * i] = static_cast<std::uint8_t>(seq >> 8);
    }
    return d;
}

inline Bytes tail_report(std::uint32_t next) {
    Bytes d(64, 0);
    std::memcpy(d.data(), "QB24", 4);
    d[4] = 1;
    d[5] = 0x02;
    d[8] = static_cast<std::uint8_t>(next);
    d[9] = static_cast<std::uint8_t>(next >> 8);
    d[10] = static_cast<std::uint8_t>(next >> 16);
    d[11] = static_cast<std::uint8_t>(next >> 24);
    return d;
}

inline Bytes ack_bytes(std::uint32_t seq) {
    // The number goes low byte first at offset 8, where RecordingSink::acks() looks for it.
    return {'Q',
            'B',
            '2',
            '4',
            1,
            0x10,
            0,
            0,
            static_cast<std::uint8_t>(seq),
            static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq >> 16),
            static_cast<std::uint8_t>(seq >> 24),
            0,
            0,
            0,
            0};
}

}  // namespace kestrix::test
