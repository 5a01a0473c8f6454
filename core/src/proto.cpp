/*
 * Builds the register, ack and nack datagrams and parses register replies and point packets. Built
 * datagrams start with the 8-byte prefix from write_prefix(), followed by fields at fixed offsets.
 * For points, parse_point_packet_view() does all the checking and yields a view into the datagram;
 * parse_point_packet_into() copies that into an owning packet, and parse_point_packet() wraps it
 * for a fresh one.
 */
#include "kestrix/proto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrix {

bool has_magic(std::span<const std::uint8_t> d) {
    return d.size() >= 4 && std::memcmp(d.data(), kMagic, 4) == 0;
}

// p must have room for 8 bytes.
void write_prefix(std::uint8_t* p, std::uint8_t type, std::uint8_t flags) {
    std::memcpy(p, kMagic, 4);
    p[4] = kProtoVersion;
    p[5] = type;
    p[6] = flags;
    p[7] = 0;
}

// op is added to TYPE_REG_READ to give the type, and 1 makes the entries carry values. Entries
// beyond kMaxRegEntries are dropped, so the count field holds what was really written. Three
// entries give 16 + 3 * 8 = 40 bytes.
std::vector<std::uint8_t> build_reg_request(std::uint8_t op, std::uint32_t seq, std::span<const RegEntry> entries) {
    const std::size_t n = std::min(entries.size(), kMaxRegEntries);
    std::vector<std::uint8_t> out(16 + 8 * n, 0);
    write_prefix(out.data(), static_cast<std::uint8_t>(TYPE_REG_READ + op));
    store_u32(&out[8], seq);
    store_u32(&out[12], static_cast<std::uint32_t>(n));
    // Each entry takes 8 bytes: the address in the first two, two left zero, then the value.
    for (std::size_t k = 0; k < n; ++k) {
        store_u16(&out[16 + 8 * k], entries[k].address);
        // A read request carries 0 in the value field whatever the entry holds.
        if (op == 1) store_u32(&out[20 + 8 * k], entries[k].value);
    }
    return out;
}

std::vector<RegEntry> parse_reg_reply_entries(std::span<const std::uint8_t> d, std::size_t count) {
    // The caller checked the length; the bound keeps a wrong count from reading past the datagram.
    count = std::min(count, d.size() < 16 ? 0 : (d.size() - 16) / 8);
    std::vector<RegEntry> out;
    // With 30 bytes and a count of 5, the bound gives (30 - 16) / 8 = 1 entry.
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k)
        out.push_back({load_u16(&d[16 + 8 * k]), load_u32(&d[20 + 8 * k])});
    return out;
}

std::vector<std::uint8_t> build_ack(std::uint32_t seq) {
    std::vector<std::uint8_t> out(16, 0);
    write_prefix(out.data(), TYPE_ACK);
    store_u32(&out[8], seq);
    return out;
}

std::vector<std::uint8_t> build_nack(std::span<const NackRun> runs) {
    // Runs beyond kMaxNackRuns are left out, and the caller is not told.
    const std::size_t n = std::min(runs.size(), kMaxNackRuns);
    std::vector<std::uint8_t> out(16 + 8 * n, 0);
    write_prefix(out.data(), TYPE_NACK);
    store_u32(&out[8], static_cast<std::uint32_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
        store_u32(&out[16 + 8 * k], runs[k].first);
        store_u16(&out[20 + 8 * k], runs[k].count);
    }
    return out;
}

// Words per point: one for each set mask bit, plus two for the time stamp. Mask 0x000F with time
// stamps gives 6.
std::size_t point_words(std::uint16_t channel_mask, bool timestamps) {
    return static_cast<std::size_t>(std::popcount(static_cast<unsigned>(channel_mask))) + (timestamps ? 2 : 0);
}

// out.payload points into d, so the datagram must outlive the view. On failure out is untouched.
Result<void> parse_point_packet_view(std::span<const std::uint8_t> d, PointPacketView& out) {
    const std::size_t len = d.size();
    if (len < 16 || len % 8 != 0 || !has_magic(d)) return fail(Error::protocol("not an QB24 datagram"));
    const std::uint8_t type = d[5];
    // The fixed header is 32 bytes; this check has to precede the loads below, which read up to
    // its end.
    if (type != TYPE_POINTS || len < 32)
        return fail(Error::protocol(fmt::format("type 0x{:02X}, {} bytes: not a point packet", type, len)));

    const std::uint8_t* p = d.data();
    const std::uint32_t seq = load_u32(p + 8);
    const std::uint16_t points = load_u16(p + 12);
    const std::uint16_t length_field = load_u16(p + 14);
    const std::uint16_t points_repeat = load_u16(p + 20);
    const std::uint8_t bits = p[23];
    const std::uint64_t tword = load_u64(p + 24);
    // The top 12 bits of this word are the channel mask, the lower 52 the start time.
    const auto mask = static_cast<std::uint16_t>(tword >> 52);
    const bool timestamps = (bits & 0x40) != 0;
    const std::size_t w = point_words(mask, timestamps);
    const std::size_t payload = static_cast<std::size_t>(points) * w * 2;
    // The payload is padded to a multiple of 8. It is always even, so adding 6 is enough to round
    // up: 3 points of 5 words are 30 bytes, padded to 32, 64 in all.
    const std::size_t expected = 32 + ((payload + 6) & ~static_cast<std::size_t>(7));
    if (length_field != len || len != expected || points_repeat != points)
        return fail(Error::protocol(fmt::format("seq {}: {} bytes (length field {}), expected {} for {} points of {} words",
                                                seq, len, length_field, expected, points, w)));

    // Leaves out the padding; the length check above guarantees that these bytes exist.
    out.payload = d.subspan(32, payload);
    out.time0 = tword & ((std::uint64_t{1} << 52) - 1);
    out.points = points;
    out.seq = seq;
    out.first_point = load_u32(p + 16);
    out.channel_mask = mask;
    out.retransmitted = (p[6] & kFlagRetransmitted) != 0;
    out.last = (bits & 0x80) != 0;
    out.timestamps = timestamps;
    out.group = (bits >> 5) & 1;
    out.aux_byte = p[22];
    return {};
}

Result<void> parse_point_packet_into(std::span<const std::uint8_t> d, PointPacket& out) {
    PointPacketView view;
    KESTRIX_TRY(parse_point_packet_view(d, view));
    // Copies just the header part; the words follow separately.
    static_cast<PointHeader&>(out) = view;
    out.words.resize(view.payload.size() / 2);
    // The payload is empty for zero points or zero words per point, and memcpy should not be
    // handed null pointers even for zero bytes.
    if (!view.payload.empty()) std::memcpy(out.words.data(), view.payload.data(), view.payload.size());
    if constexpr (std::endian::native == std::endian::big)
        for (auto& word : out.words) word = static_cast<std::int16_t>(std::byteswap(static_cast<std::uint16_t>(word)));
    return {};
}

Result<PointPacket> parse_point_packet(std::span<const std::uint8_t> datagram) {
    PointPacket packet;
    KESTRIX_TRY(parse_point_packet_into(datagram, packet));
    return packet;
}

}  // namespace kestrix
