// Every expected datagram below is written out byte by byte from the layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrix/proto.hpp"

namespace kestrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Proto, ReadRequest) {
    const RegEntry entries[] = {{0x0000, 0}, {0x1234, 0xFFFFFFFF}};
    const Bytes expected = {
        'Q',  'B',  '2',  '4',  0x01, 0x20, 0x00, 0x00,  // prefix, type REG_READ
        0x78, 0x56, 0x34, 0x12, 0x02, 0x00, 0x00, 0x00,  // seq 0x12345678, 2 entries
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // address 0, value 0
        0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // address 0x1234; a read sends value 0
    };
    EXPECT_EQ(build_reg_request(0, 0x12345678, entries), expected);
}

TEST(Proto, WriteRequest) {
    const RegEntry entries[] = {{0x0010, 0xDEADBEEF}, {0xFFFC, 0x00000001}};
    const Bytes expected = {
        'Q',  'B',  '2',  '4',  0x01, 0x21, 0x00, 0x00,  // prefix, type REG_WRITE
        0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00,  // seq 0xFFFFFFFF, 2 entries
        0x10, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE,  // 0x0010 <- 0xDEADBEEF
        0xFC, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0xFFFC <- 1
    };
    EXPECT_EQ(build_reg_request(1, 0xFFFFFFFF, entries), expected);
}

TEST(Proto, RequestCarriesAtMost64Entries) {
    std::vector<RegEntry> entries;
    for (std::uint16_t k = 0; k < 70; ++k) entries.push_back({static_cast<std::uint16_t>(4 * k), k});
    const Bytes d = build_reg_request(1, 9, entries);
    ASSERT_EQ(d.size(), 16u + 8u * 64u);
    EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 16), (Bytes{64, 0, 0, 0}));
    // The last encoded entry is entry 63: address 252, value 63.
    EXPECT_EQ(Bytes(d.end() - 8, d.end()), (Bytes{252, 0, 0, 0, 63, 0, 0, 0}));

    const Bytes exactly64 = build_reg_request(0, 9, std::span(entries).first(64));
    EXPECT_EQ(exactly64.size(), 16u + 8u * 64u);
}

TEST(Proto, Acknowledgement) {
    const Bytes expected = {
        'Q',  'B',  '2',  '4',  0x01, 0x10, 0x00, 0x00,  // prefix, type ACK
        0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0x00, 0x00, 0x00,  // next expected seq 0xA1B2C3D4
    };
    EXPECT_EQ(build_ack(0xA1B2C3D4), expected);
}

TEST(Proto, RetransmissionRequest) {
    const NackRun runs[] = {{5, 3}, {0xFFFFFFFF, 1024}};
    const Bytes expected = {
        'Q',  'B',  '2',  '4',  0x01, 0x11, 0x00, 0x00,  // prefix, type NACK
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 2 runs (count at offset 8)
        0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  // seq 5, 3 packets
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x00,  // seq 0xFFFFFFFF, 1024 packets
    };
    EXPECT_EQ(build_nack(runs), expected);
}

TEST(Proto, RetransmissionRequestCarriesAtMost64Runs) {
    std::vector<NackRun> runs;
    for (std::uint32_t k = 0; k < 65; ++k) runs.push_back({1000 + k, 1});
    const Bytes d = build_nack(runs);
    ASSERT_EQ(d.size(), 16u + 8u * 64u);
    EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 16), (Bytes{64, 0, 0, 0, 0, 0, 0, 0}));
    // Run 63: seq 1063 = 0x427.
    EXPECT_EQ(Bytes(d.end() - 8, d.end()), (Bytes{0x27, 0x04, 0, 0, 1, 0, 0, 0}));
}

TEST(Proto, RegisterReplyEntries) {
    const Bytes reply = {
        'Q',  'B',  '2',  '4',  0x01, 0x03, 0x00, 0x00,  // prefix, type REG_REPLY
        0x0A, 0x00, 0x00, 0x00, 0x02, 0x00, 0xEE, 0xEE,  // seq 10, 2 entries, ignored
        0x00, 0x00, 0xEE, 0xEE, 0x42, 0x32, 0x37, 0x51,  // address 0: 0x51373242
        0x08, 0x01, 0xEE, 0xEE, 0xFF, 0xFF, 0xFF, 0xFF,  // address 0x0108: 0xFFFFFFFF
    };
    EXPECT_EQ(parse_reg_reply_entries(reply, 2), (std::vector<RegEntry>{{0x0000, 0x51373242}, {0x0108, 0xFFFFFFFF}}));
    EXPECT_EQ(parse_reg_reply_entries(reply, 1), (std::vector<RegEntry>{{0x0000, 0x51373242}}));
    EXPECT_TRUE(parse_reg_reply_entries(reply, 0).empty());
    // A count larger than the datagram holds never reads past it.
    EXPECT_EQ(parse_reg_reply_entries(reply, 40).size(), 2u);
    EXPECT_TRUE(parse_reg_reply_entries(std::span(reply).first(8), 1).empty());
}

TEST(Proto, PrefixAndMagic) {
    std::uint8_t p[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    write_prefix(p, TYPE_POINTS, kFlagRetransmitted);
    EXPECT_EQ(Bytes(p, p + 8), (Bytes{'Q', 'B', '2', '4', 0x01, 0x04, 0x01, 0x00}));
    EXPECT_TRUE(has_magic(Bytes{'Q', 'B', '2', '4'}));
    EXPECT_FALSE(has_magic(Bytes{'Q', 'B', '2'}));
    EXPECT_FALSE(has_magic(Bytes{'4', '2', 'B', 'Q', 1, 4, 0, 0}));
    EXPECT_FALSE(has_magic(Bytes{'q', 'b', '2', '4', 1, 4, 0, 0}));
}

TEST(Proto, LittleEndianHelpers) {
    std::uint8_t b[8] = {};
    store_u16(b, 0xBEEF);
    EXPECT_EQ(Bytes(b, b + 2), (Bytes{0xEF, 0xBE}));
    store_u32(b, 0x01020304);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
    store_u64(b, 0x0102030405060708);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(load_u16(b), 0x0708);
    EXPECT_EQ(load_u32(b), 0x05060708u);
    EXPECT_EQ(load_u64(b), 0x0102030405060708u);
    const std::uint8_t high[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(load_u16(high), 0xFFFF);
    EXPECT_EQ(load_u32(high), 0xFFFFFFFFu);
    EXPECT_EQ(load_u64(high), 0xFFFFFFFFFFFFFFFFu);
}

TEST(Proto, WordsPerPoint) {
    EXPECT_EQ(point_words(0x000, false), 0u);
    EXPECT_EQ(point_words(0x000, true), 2u);
    EXPECT_EQ(point_words(0x001, true), 3u);
    EXPECT_EQ(point_words(0xFFF, false), 12u);
    EXPECT_EQ(point_words(0xFFF, true), 14u);
    EXPECT_EQ(point_words(0x0A5, false), 4u);
}

// Group 1, time stamps, last; channel S0A only; 3 points of 3 words: 18 bytes, padded to 24.
const Bytes kStamped = {
    'Q',  'B',  '2',  '4',  0x01, 0x04, 0x01, 0x00,  // prefix: points, retransmitted
    0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x38, 0x00,  // seq 7, 3 points, length 56
    0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0xAB, 0xFF,  // first_point 0x10000, 3 again, aux 0xAB, bits 7..0 all set
    0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x1F, 0x00,  // time0 0xFEDCBA9876543, mask 0x001
    0x01, 0x00, 0x00, 0x10, 0xFF, 0xFF,              // point 0: T0 1, T1 invalid flag, code -1
    0x02, 0x00, 0x00, 0xE0, 0xFF, 0x1F,              // point 1: T0 2, T1 source 7, code 8191
    0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0xE0,              // point 2: T0 0xFFFF, T1 0x0FFF, code -8192
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // padding to a multiple of 8
};

// Group 0, no time stamps, not last, first copy; channels S0A, S0C, S1B, S1D (mask 0x0A5);
// 2 points of 4 words: 16 bytes, no padding.
const Bytes kPlain = {
    'Q',  'B',  '2',  '4',  0x07, 0x04, 0x00, 0xEE,  // prefix: version and reserved not checked
    0xFE, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x30, 0x00,  // seq 0xFFFFFFFE, 2 points, length 48
    0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x1F,  // first_point 0, 2 again, aux 0, ignored bits 0..4
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5F, 0x0A,  // time0 = 52 bits all set, mask 0x0A5
    0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00,  // point 0
    0xFB, 0xFF, 0xFA, 0xFF, 0x00, 0x80, 0xFF, 0x7F,  // point 1: -5, -6, -32768, 32767
};

// The fields a golden packet must parse into.
struct Parsed {
    std::uint32_t seq;
    std::size_t points;
    std::uint32_t first_point;
    std::uint8_t aux_byte;
    std::uint8_t group;
    bool timestamps;
    bool last;
    bool retransmitted;
    std::uint64_t time0;
    std::uint16_t channel_mask;
    std::vector<std::int16_t> words;
};

void expect_parsed(const PointPacket& p, const Parsed& want) {
    EXPECT_EQ(p.seq, want.seq);
    EXPECT_EQ(p.points, want.points);
    EXPECT_EQ(p.first_point, want.first_point);
    EXPECT_EQ(p.aux_byte, want.aux_byte);
    EXPECT_EQ(p.group, want.group);
    EXPECT_EQ(p.timestamps, want.timestamps);
    EXPECT_EQ(p.last, want.last);
    EXPECT_EQ(p.retransmitted, want.retransmitted);
    EXPECT_EQ(p.time0, want.time0);
    EXPECT_EQ(p.channel_mask, want.channel_mask);
    EXPECT_EQ(p.words, want.words);
}

const Parsed kStampedFields = {.seq = 7,
                               .points = 3,
                               .first_point = 0x10000,
                               .aux_byte = 0xAB,
                               .group = 1,
                               .timestamps = true,
                               .last = true,
                               .retransmitted = true,
                               .time0 = 0xFEDCBA9876543u,
                               .channel_mask = 0x001,
                               .words = {1, 0x1000, -1, 2, -8192, 8191, -1, 0x0FFF, -8192}};
const Parsed kPlainFields = {.seq = 0xFFFFFFFEu,
                             .points = 2,
                             .first_point = 0,
                             .aux_byte = 0,
                             .group = 0,
                             .timestamps = false,
                             .last = false,
                             .retransmitted = false,
                             .time0 = 0xFFFFFFFFFFFFFu,
                             .channel_mask = 0x0A5,
                             .words = {1, 2, 3, 4, -5, -6, -32768, 32767}};

TEST(Proto, PointPacketsWithAndWithoutTimeStamps) {
    const std::pair<const Bytes*, const Parsed*> cases[] = {{&kStamped, &kStampedFields}, {&kPlain, &kPlainFields}};
    for (const auto& [datagram, fields] : cases) {
        const auto r = parse_point_packet(*datagram);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        expect_parsed(*r, *fields);
    }
}

TEST(Proto, PointPacketPaddingIsNotAWord) {
    // Five channels, one point: 10 bytes, padded to 16.
    const Bytes d = {
        'Q',  'B',  '2',  '4',  0x01, 0x04, 0x00, 0x00,  //
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x30, 0x00,  // seq 1, 1 point, length 48
        0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // first_point 9
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x01,  // time0 0, mask 0x01F
        0x0A, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x0D, 0x00,  //
        0x0E, 0x00, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,  // fifth word, then padding
    };
    const auto r = parse_point_packet(d);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->words, (std::vector<std::int16_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(r->first_point, 9u);
}

TEST(Proto, PointPacketWithNoWords) {
    // No channels and no time stamps: W = 0, accepted only at exactly 32 bytes.
    Bytes d = {
        'Q',  'B',  '2',  '4',  0x01, 0x04, 0x00, 0x00,  //
        0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x20, 0x00,  // seq 2, 5 points, length 32
        0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x80,  // last
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // mask 0
    };
    const auto r = parse_point_packet(d);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->words.empty());
    EXPECT_EQ(r->points, 5u);
    EXPECT_TRUE(r->last);

    d.resize(40, 0);
    d[14] = 40;
    EXPECT_EQ(parse_point_packet(d).error().message(),
              "seq 2: 40 bytes (length field 40), expected 32 for 5 points of 0 words");
}

// A 1480-byte packet whose every field is right: 181 points of 4 words (S0A..S0D) = 1448 bytes.
Bytes full_size_packet() {
    Bytes d(1480, 0);
    write_prefix(d.data(), TYPE_POINTS);
    const Bytes header = {0x2A, 0x00, 0x00, 0x00, 0xB5, 0x00, 0xC8, 0x05,  // seq 42, 181 points, length 1480
                          0x00, 0x00, 0x00, 0x00, 0xB5, 0x00, 0x00, 0x00,  // 181 again
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00}; // mask 0x00F
    std::copy(header.begin(), header.end(), d.begin() + 8);
    return d;
}

struct MalformedCase {
    std::string name;
    Bytes datagram;
    std::string message;
};

Bytes patched(Bytes d, std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(offset));
    return d;
}

Bytes resized(Bytes d, std::size_t size) {
    d.resize(size, 0);
    return d;
}

TEST(Proto, MalformedPointPacketsFailInOrder) {
    const Bytes sixteen = {'Q', 'B', '2', '4', 0x01, 0x04, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00};
    const MalformedCase cases[] = {
        // Step 1: size, multiple of 8, magic (raw bytes, in this order only).
        {"empty", {}, "not an QB24 datagram"},
        {"8 bytes", resized(kStamped, 8), "not an QB24 datagram"},
        {"57 bytes", resized(kStamped, 57), "not an QB24 datagram"},
        {"55 bytes", resized(kStamped, 55), "not an QB24 datagram"},
        {"reversed magic", patched(kStamped, 0, {'4', '2', 'B', 'Q'}), "not an QB24 datagram"},
        {"lower-case magic", patched(kStamped, 0, {'q', 'b', '2', '4'}), "not an QB24 datagram"},
        {"wrong type and odd size", resized(patched(kStamped, 5, {0x03}), 50), "not an QB24 datagram"},
        // Step 2: type, then at least a header.
        {"16-byte point packet", sixteen, "type 0x04, 16 bytes: not a point packet"},
        {"24-byte point packet", resized(kStamped, 24), "type 0x04, 24 bytes: not a point packet"},
        {"register reply", patched(kStamped, 5, {0x03}), "type 0x03, 56 bytes: not a point packet"},
        {"tail report", resized(patched(kStamped, 5, {0x02}), 64), "type 0x02, 64 bytes: not a point packet"},
        {"upper-case hex", patched(kStamped, 5, {0xAB}), "type 0xAB, 56 bytes: not a point packet"},
        {"bad type and bad length field", patched(kStamped, 5, {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}),
         "type 0x10, 56 bytes: not a point packet"},
        // Step 3: length field, received length, repeated point count.
        {"length field 1472 of a right 1480", patched(full_size_packet(), 14, {0xC0, 0x05}),
         "seq 42: 1480 bytes (length field 1472), expected 1480 for 181 points of 4 words"},
        {"8 bytes too many", patched(resized(kStamped, 64), 14, {64}),
         "seq 7: 64 bytes (length field 64), expected 56 for 3 points of 3 words"},
        {"8 bytes short", patched(resized(kStamped, 48), 14, {48}),
         "seq 7: 48 bytes (length field 48), expected 56 for 3 points of 3 words"},
        {"repeat differs", patched(kStamped, 20, {0x02}),
         "seq 7: 56 bytes (length field 56), expected 56 for 3 points of 3 words"},
        {"repeat differs in the high byte", patched(kStamped, 21, {0x01}),
         "seq 7: 56 bytes (length field 56), expected 56 for 3 points of 3 words"},
        {"time stamps cleared", patched(kStamped, 23, {0xBF}),
         "seq 7: 56 bytes (length field 56), expected 40 for 3 points of 1 words"},
        {"two channels more", patched(kStamped, 30, {0x7F}),
         "seq 7: 56 bytes (length field 56), expected 64 for 3 points of 5 words"},
        {"points from offset 12", patched(kStamped, 12, {0x04}),
         "seq 7: 56 bytes (length field 56), expected 56 for 4 points of 3 words"},
        {"seq in decimal", patched(kStamped, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}),
         "seq 4294967295: 56 bytes (length field 56), expected 1568 for 256 points of 3 words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse_point_packet(c.datagram);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
        EXPECT_EQ(r.error().message(), c.message);
        // Reading in place makes the same checks.
        PointPacketView view;
        const auto v = parse_point_packet_view(c.datagram, view);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().kind(), ErrorKind::Protocol);
        EXPECT_EQ(v.error().message(), c.message);
    }
    EXPECT_TRUE(parse_point_packet(full_size_packet()).has_value());
}

TEST(Proto, ViewLeavesTheWordsInTheDatagram) {
    for (const Bytes* d : {&kStamped, &kPlain}) {
        PointPacketView view;
        ASSERT_TRUE(parse_point_packet_view(*d, view).has_value());
        const auto packet = parse_point_packet(*d);
        ASSERT_TRUE(packet.has_value());
        // The same header; the payload is the words' bytes in place, padding excluded.
        EXPECT_EQ(view.seq, packet->seq);
        EXPECT_EQ(view.first_point, packet->first_point);
        EXPECT_EQ(view.points, packet->points);
        EXPECT_EQ(view.time0, packet->time0);
        EXPECT_EQ(view.channel_mask, packet->channel_mask);
        EXPECT_EQ(std::tie(view.timestamps, view.last, view.retransmitted, view.group, view.aux_byte),
                  std::tie(packet->timestamps, packet->last, packet->retransmitted, packet->group, packet->aux_byte));
        EXPECT_EQ(view.payload.data(), d->data() + 32);
        ASSERT_EQ(view.payload.size(), packet->words.size() * 2);
        for (std::size_t i = 0; i < packet->words.size(); ++i)
            EXPECT_EQ(static_cast<std::int16_t>(load_u16(&view.payload[2 * i])), packet->words[i]);
    }
}

TEST(Proto, ParseIntoReusesTheWordStorage) {
    PointPacket p;
    ASSERT_TRUE(parse_point_packet_into(full_size_packet(), p).has_value());
    ASSERT_EQ(p.words.size(), 181u * 4u);
    const std::int16_t* storage = p.words.data();

    ASSERT_TRUE(parse_point_packet_into(kStamped, p).has_value());
    EXPECT_EQ(p.words.data(), storage);  // smaller packet: no new allocation
    expect_parsed(p, kStampedFields);

    // A failed parse reports the error; the caller does not use the packet afterwards.
    EXPECT_FALSE(parse_point_packet_into(resized(kStamped, 8), p).has_value());
    ASSERT_TRUE(parse_point_packet_into(kPlain, p).has_value());
    expect_parsed(p, kPlainFields);  // every field of the earlier packet replaced
}

}  // namespace
}  // namespace kestrix
