// Point packets as the card's address may send them: the three ways of parsing agree,
// and what they accept has exactly the length its header asks for.
#include <bit>

#include "fuzz_input.hpp"
#include "kestrix/proto.hpp"

using namespace kestrix;
using kestrix::fuzz::check;

namespace {

// Parses one datagram three ways: into a new packet, into a packet that already holds data, and as
// a view over the input. The three must accept or refuse together, with the same message on
// refusal. For an accepted packet the headers are compared through same_header, so checking the
// first one against the raw bytes covers the other two.
bool same_header(const PointHeader& a, const PointHeader& b) {
    return a.time0 == b.time0 && a.points == b.points && a.seq == b.seq && a.first_point == b.first_point &&
           a.channel_mask == b.channel_mask && a.retransmitted == b.retransmitted && a.last == b.last &&
           a.timestamps == b.timestamps && a.group == b.group && a.aux_byte == b.aux_byte;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> d(data, size);
    auto owned = parse_point_packet(d);
    // A packet object that held a larger packet before, as the stream reuses it.
    PointPacket reused;
    // These old contents must not survive a successful parse: the words and the sequence number
    // are compared with the fresh packet further down.
    reused.words.assign(4096, 7);
    reused.seq = 99;
    const auto into = parse_point_packet_into(d, reused);
    PointPacketView view;
    const auto viewed = parse_point_packet_view(d, view);

    check(owned.has_value() == into.has_value() && owned.has_value() == viewed.has_value(), "the parses agree");
    if (!owned) {
        check(owned.error().kind() == ErrorKind::Protocol, "a bad packet is a protocol error");
        check(owned.error().message() == into.error().message() && owned.error().message() == viewed.error().message(),
              "the parses give one message");
        return 0;
    }
    // The layout, read here from the bytes themselves.
    check(size >= 32 && size % 8 == 0 && d[5] == TYPE_POINTS, "prefix, type and length");
    // The reads from here on rely on the check above, which ends the run unless there are at least
    // 32 header bytes.
    const std::uint16_t points = load_u16(&d[12]);
    // The 64-bit word at byte 24 is shared: the top 12 bits are the channel mask and the low 52
    // bits are time0.
    const std::uint16_t mask = static_cast<std::uint16_t>(load_u64(&d[24]) >> 52);
    const bool stamps = (d[23] & 0x40) != 0;
    const std::size_t w = static_cast<std::size_t>(std::popcount(mask)) + (stamps ? 2 : 0);
    const std::size_t payload = std::size_t{points} * w * 2;
    // The payload is padded to a multiple of 8. Three points of four channels with timestamps take
    // 3 * 6 * 2 = 36 bytes, padded to 40, so the datagram must be 72 bytes long and say so at byte
    // 14.
    check(size == 32 + ((payload + 7) & ~std::size_t{7}) && load_u16(&d[14]) == size && load_u16(&d[20]) == points,
          "the length is the header's");

    check(same_header(*owned, reused) && same_header(*owned, view), "one header");
    check(owned->seq == load_u32(&d[8]) && owned->points == points && owned->channel_mask == mask &&
              owned->timestamps == stamps && owned->group == ((d[23] >> 5) & 1) &&
              owned->last == ((d[23] & 0x80) != 0) &&
              owned->retransmitted == ((d[6] & 1) != 0) && owned->first_point == load_u32(&d[16]) &&
              owned->aux_byte == d[22] && owned->time0 == (load_u64(&d[24]) & ((std::uint64_t{1} << 52) - 1)),
          "the fields are where the layout puts them");
    // The count comes from the unpadded payload, so padding must not turn up as extra words.
    check(owned->words == reused.words && owned->words.size() == payload / 2, "the words, and no more");
    // The view owns nothing: its payload points into the caller's buffer and is valid only as long
    // as that buffer is.
    check(view.payload.size() == payload && view.payload.data() == data + 32, "the view is the payload in place");
    for (std::size_t i = 0; i < owned->words.size(); ++i)
        check(owned->words[i] == static_cast<std::int16_t>(load_u16(&d[32 + 2 * i])), "words are little-endian");
    return 0;
}
