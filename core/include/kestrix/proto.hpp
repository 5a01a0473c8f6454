// Datagrams of the optical link: register requests and replies, acknowledgements,
// retransmission requests, tail reports and point packets. All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/error.hpp"

namespace kestrix {

inline constexpr std::uint8_t kMagic[4] = {'Q', 'B', '2', '4'};
inline constexpr std::uint8_t kProtoVersion = 0x01;

inline constexpr std::uint8_t TYPE_TAIL_REPORT = 0x02;
inline constexpr std::uint8_t TYPE_REG_REPLY = 0x03;
inline constexpr std::uint8_t TYPE_POINTS = 0x04;
inline constexpr std::uint8_t TYPE_ACK = 0x10;
inline constexpr std::uint8_t TYPE_NACK = 0x11;
inline constexpr std::uint8_t TYPE_REG_READ = 0x20;
inline constexpr std::uint8_t TYPE_REG_WRITE = 0x21;

inline constexpr std::size_t kMaxRegEntries = 64;
inline constexpr std::size_t kMaxNackRuns = 64;
inline constexpr std::uint8_t kFlagRetransmitted = 0x01;

struct RegEntry {
    std::uint16_t address = 0;
    std::uint32_t value = 0;
    bool operator==(const RegEntry&) const = default;
};

struct NackRun {
    std::uint32_t first = 0;
    std::uint16_t count = 0;
    bool operator==(const NackRun&) const = default;
};

// The header fields of a point packet.
struct PointHeader {
    std::uint64_t time0 = 0;  // 52 bits
    std::size_t points = 0;
    std::uint32_t seq = 0;
    std::uint32_t first_point = 0;
    std::uint16_t channel_mask = 0;
    bool retransmitted = false;
    bool last = false;
    bool timestamps = false;
    std::uint8_t group = 0;
    std::uint8_t aux_byte = 0;
};

// A point's two time-stamp words read as one little-endian 32-bit value: bits 0..27
// the time increment in 1/64 sample, bit 28 invalid, bits 29..31 the source.
inline constexpr std::uint32_t kStampIncrement = 0x0FFFFFFF;
inline constexpr std::uint32_t kStampInvalid = 0x10000000;
inline constexpr int kStampSourceShift = 29;

struct PointPacket : PointHeader {
    std::vector<std::int16_t> words;  // payload words, padding excluded
};

// A point packet read in place: its header, and its payload words (padding
// excluded) still in the datagram as 16-bit little-endian values. Valid as long as
// the datagram's bytes are.
struct PointPacketView : PointHeader {
    std::span<const std::uint8_t> payload;
};

// Little-endian field access on raw datagram bytes.
inline std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
    store_u32(p, static_cast<std::uint32_t>(v));
    store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// True when the datagram starts with the magic (at least 4 bytes).
bool has_magic(std::span<const std::uint8_t> datagram);
// Writes the 8-byte prefix (magic, version 1, type, flags, reserved 0).
void write_prefix(std::uint8_t* p, std::uint8_t type, std::uint8_t flags = 0);

// Register request: op 0 = read (values sent as 0), 1 = write; at most the first 64
// entries are encoded.
std::vector<std::uint8_t> build_reg_request(std::uint8_t op, std::uint32_t seq, std::span<const RegEntry> entries);
// The count entries of a reply whose prefix, type and length the caller has checked
// (never more entries than the datagram holds).
std::vector<RegEntry> parse_reg_reply_entries(std::span<const std::uint8_t> datagram, std::size_t count);
// The 16-byte acknowledgement of seq.
std::vector<std::uint8_t> build_ack(std::uint32_t seq);
// Retransmission request; at most the first 64 runs are encoded.
std::vector<std::uint8_t> build_nack(std::span<const NackRun> runs);
// Words per point: channels present, plus 2 with time stamps.
std::size_t point_words(std::uint16_t channel_mask, bool timestamps);
// Parses a point packet; Protocol error for a malformed one.
Result<PointPacket> parse_point_packet(std::span<const std::uint8_t> datagram);
// Same, reusing `out`'s word storage (no allocation once it is large enough).
Result<void> parse_point_packet_into(std::span<const std::uint8_t> datagram, PointPacket& out);
// Same checks, without copying the words.
Result<void> parse_point_packet_view(std::span<const std::uint8_t> datagram, PointPacketView& out);

}  // namespace kestrix
