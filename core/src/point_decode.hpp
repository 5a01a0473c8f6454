// The one reader of point words: a packet's payload into per-channel columns (the
// capture) or into rows of codes (a decoded packet), with time stamps, sources and
// invalid marks decoded the same way for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrix/proto.hpp"

namespace kestrix {

// Where a packet's points go. Columns: one pointer per channel, point i of channel c
// at columns[c][i]. Rows: rows[i * ncols + c]. times, sources and invalid (one per
// point) are written when the packet has time stamps and the pointer is set.
struct PointsOut {
    std::int16_t* const* columns = nullptr;
    std::int16_t* rows = nullptr;
    std::size_t ncols = 0;
    std::uint64_t* times = nullptr;
    std::uint8_t* sources = nullptr;
    std::uint8_t* invalid = nullptr;
};

// Decodes the header's points from `words` (16-bit little-endian, exactly
// header.points * point_words() of them: the caller checks) into `out`, columns or
// rows as set. Returns true when the card marked any point invalid.
bool decode_points(const PointHeader& header, std::span<const std::uint8_t> words, const PointsOut& out);

// Calls f(i) for each point i of the packet that the card marked invalid.
template <typename F>
void for_each_invalid(const PointHeader& header, std::span<const std::uint8_t> words, F&& f) {
    if (!header.timestamps) return;
    const std::size_t w = point_words(header.channel_mask, true);
    for (std::size_t i = 0; i < header.points; ++i)
        if (load_u32(words.data() + 2 * i * w) & kStampInvalid) f(i);
}

}  // namespace kestrix
