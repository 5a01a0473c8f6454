/*
 * Feeds hand-built point packets to a capture and checks the columns, times, sources, bad points
 * and CSV text that come out. A packet's words are interleaved point by point, with two time-stamp
 * words first when present, and the capture splits them into one column per channel for each of
 * two groups. Packets of a group must arrive in point order with an unchanged channel mask; a
 * rejected one must leave the stored points alone. Many tests add the same data both as decoded
 * words and as a byte view, since both routes must give equal results. Finishing then compares the
 * stored counts with the device's summary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/capture.hpp"
#include "platform/memory.hpp"

namespace kestrix {
namespace {

// points is passed apart from words, and nothing here compares the two, so a test can build a
// packet whose word count is wrong on purpose.
PointPacket packet(std::uint8_t group, std::uint16_t mask, std::uint32_t first, std::size_t points,
                   std::vector<std::int16_t> words, bool timestamps = false, std::uint64_t time0 = 0) {
    PointPacket p;
    p.group = group;
    p.channel_mask = mask;
    p.first_point = first;
    p.points = points;
    p.words = std::move(words);
    p.timestamps = timestamps;
    p.time0 = time0;
    return p;
}

// The packet as the stream hands it over when read in place: its words as
// little-endian bytes in `storage`.
PointPacketView in_place(const PointPacket& p, std::vector<std::uint8_t>& storage) {
    // The view refers to these bytes and does not own them, so storage must outlive it. Resizing
    // the same vector again for another packet could leave an earlier view dangling.
    storage.resize(p.words.size() * 2);
    for (std::size_t i = 0; i < p.words.size(); ++i) store_u16(&storage[2 * i], static_cast<std::uint16_t>(p.words[i]));
    PointPacketView v;
    // Copies just the header part that both packet types share; the words travel separately
    // through payload.
    static_cast<PointHeader&>(v) = p;
    v.payload = storage;
    return v;
}

// Adds p as it stands or read in place.
Result<void> add(Capture& c, const PointPacket& p, bool read_in_place) {
    if (!read_in_place) return c.add(p);
    // The bytes die when this function returns. The tests read columns afterwards, so the capture
    // has to copy what it needs during the call.
    std::vector<std::uint8_t> storage;
    return c.add(in_place(p, storage));
}

// Time-stamp words of a point: delta (28 bits), invalid flag, source.
std::vector<std::int16_t> stamp(std::uint32_t delta, bool invalid, std::uint8_t source) {
    // The low 16 bits of the delta go first, then its upper 12 bits with the flag at bit 12 and
    // the source in bits 13 to 15. For delta 0x01234567, invalid, source 7, the words are 0x4567
    // and 0x0123 | 0x1000 | 0xE000 = 0xF123. A source must stay within 0 to 7, as higher bits are
    // lost in the cast.
    const auto hi = static_cast<std::uint16_t>(((delta >> 16) & 0x0FFF) | (invalid ? 0x1000 : 0) | (source << 13));
    return {static_cast<std::int16_t>(delta & 0xFFFF), static_cast<std::int16_t>(hi)};
}

std::vector<std::int16_t> concat(std::initializer_list<std::vector<std::int16_t>> parts) {
    std::vector<std::int16_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Collects the CSV in memory by appending each piece the writer hands to the callback, so the
// result does not depend on how the text was cut. The default chunk is 1 MiB.
std::string csv_of(const Capture& c, std::size_t chunk = std::size_t{1} << 20) {
    std::string out;
    auto r = c.write_csv(
        [&](std::span<const char> s) -> Result<void> {
            out.append(s.data(), s.size());
            return {};
        },
        chunk);
    // EXPECT is used because ASSERT needs a function returning void. On failure the text gathered
    // so far is still returned.
    EXPECT_TRUE(r.has_value());
    return out;
}

RunSummary summary_for(std::uint32_t g0, std::uint32_t g1) {
    RunSummary s;
    s.status.group_points = {g0, g1};
    return s;
}

TEST(Capture, ColumnsAreSplitPerChannelInAscendingOrder) {
    Capture c;
    // Channels S0A (0) and S1C (6), no time stamps, 3 points then 2 points.
    ASSERT_TRUE(c.add(packet(0, 0x041, 0, 3, {1, -1, 2, -2, 3, -3})).has_value());
    // Starts at point 3 because three points came before; first_point counts within the group over
    // the whole run, not within a packet.
    ASSERT_TRUE(c.add(packet(0, 0x041, 3, 2, {4, -4, 5, -5})).has_value());
    EXPECT_EQ(c.points(0), 5u);
    EXPECT_EQ(c.channels(0), 0x041);
    const auto s0a = c.column(0, 0), s1c = c.column(0, 6);
    ASSERT_TRUE(s0a && s1c);
    EXPECT_EQ(std::vector<std::int16_t>(s0a->begin(), s0a->end()), (std::vector<std::int16_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(std::vector<std::int16_t>(s1c->begin(), s1c->end()), (std::vector<std::int16_t>{-1, -2, -3, -4, -5}));
    // A channel outside the mask has no column, and the next two lines ask the same of numbers
    // that are no channel at all, so callers need no range check of their own.
    EXPECT_FALSE(c.column(0, 1));
    EXPECT_FALSE(c.column(0, -1));
    EXPECT_FALSE(c.column(0, 12));
    EXPECT_TRUE(c.times(0).empty());
    EXPECT_TRUE(c.sources(0).empty());
    // Groups are independent: packets for group 0 leave group 1 empty and without a start time.
    EXPECT_EQ(c.points(1), 0u);
    EXPECT_FALSE(c.t0(1));
}

TEST(Capture, WideGroupsKeepEveryCodeInItsColumn) {
    // Many channels and points exercise the blocked copy, its overlapping last channel
    // block and the points left over after the blocks.
    for (const std::uint16_t mask : {0xFFF, 0x0FF, 0xEFD, 0x7FF, 0x101}) {
        // Time stamps shift the first channel word by two and widen each row, and the byte view is
        // read by its own route, so the four combinations are each run for every mask.
        for (const auto& [timestamps, read_in_place] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
            const int ncols = std::popcount(static_cast<unsigned>(mask));
            const std::size_t w = static_cast<std::size_t>(ncols) + (timestamps ? 2 : 0);
            Capture c;
            std::uint32_t first = 0;
            // With blocks of 8 points, 19 leaves 3 over, 8 fits exactly, 1 is less than a block
            // and 33 leaves 1 over. The 0 in between must not disturb the numbering. The 61 points
            // in all also make columns grow across packets.
            for (const std::size_t n : {19u, 8u, 1u, 0u, 33u}) {
                std::vector<std::int16_t> words(n * w);
                // Each code encodes its place: point * 16 + column - 300. There are at most 12
                // columns, so no two cells share a value, and a code copied to the wrong row or
                // column shows up. Point 2, column 1 gives -267.
                for (std::size_t i = 0; i < n; ++i)
                    for (int k = 0; k < ncols; ++k)
                        words[i * w + (timestamps ? 2 : 0) + static_cast<std::size_t>(k)] =
                            static_cast<std::int16_t>((first + i) * 16 + static_cast<std::size_t>(k) - 300);
                ASSERT_TRUE(add(c, packet(0, mask, first, n, words, timestamps), read_in_place).has_value());
                first += static_cast<std::uint32_t>(n);
            }
            ASSERT_EQ(c.points(0), first);
            // k is the position among selected channels and ch the channel number. They part at
            // the first gap: for mask 0x101, channel 8 is column 1.
            int k = 0;
            for (int ch = 0; ch < 12; ++ch) {
                const auto col = c.column(0, ch);
                ASSERT_EQ(col.has_value(), ((mask >> ch) & 1) != 0);
                if (!col) continue;
                for (std::uint32_t p = 0; p < first; ++p)
                    ASSERT_EQ((*col)[p], static_cast<std::int16_t>(p * 16 + static_cast<std::uint32_t>(k) - 300))
                        << "mask " << mask << " channel " << ch << " point " << p;
                ++k;
            }
        }
    }
}

TEST(Capture, TimeStampsAccumulateFromThePacketTimeBase) {
  for (const bool read_in_place : {false, true}) {
    SCOPED_TRACE(read_in_place);
    Capture c;
    // One channel with time stamps: the first point's time is time0 + its own delta.
    const auto words =
        concat({stamp(100, false, 2), {11}, stamp(0x0123'4567, true, 7), {12}, stamp(5, false, 0), {13}});
    ASSERT_TRUE(add(c, packet(1, 0x001, 0, 3, words, true, 1000), read_in_place).has_value());
    // The second packet carries base 50, far below the times before it. Its point lands at 50 + 1
    // = 51, so a packet's own base counts and the running sum is not carried over.
    ASSERT_TRUE(add(c, packet(1, 0x001, 3, 1, concat({stamp(1, true, 1), {14}}), true, 50), read_in_place).has_value());
    // The start time is the first packet's base itself, not the 1100 of its first point, and the
    // later base of 50 does not replace it.
    EXPECT_EQ(c.t0(1), std::optional<std::uint64_t>{1000});
    const std::vector<std::uint64_t> times(c.times(1).begin(), c.times(1).end());
    // The invalid point's delta still counts: 1000 + 100 = 1100, then + 0x01234567, then + 5.
    EXPECT_EQ(times, (std::vector<std::uint64_t>{1100, 1100 + 0x0123'4567, 1105 + 0x0123'4567, 51}));
    const std::vector<std::uint8_t> sources(c.sources(1).begin(), c.sources(1).end());
    EXPECT_EQ(sources, (std::vector<std::uint8_t>{2, 7, 0, 1}));
    // Bad points are numbered within the run. The second packet's only point is its own number 0
    // but is listed as 3.
    const std::vector<std::uint32_t> bad(c.bad_points(1).begin(), c.bad_points(1).end());
    EXPECT_EQ(bad, (std::vector<std::uint32_t>{1, 3}));
    const auto col = c.column(1, 0);
    EXPECT_EQ(std::vector<std::int16_t>(col->begin(), col->end()), (std::vector<std::int16_t>{11, 12, 13, 14}));
  }
}

TEST(Capture, TimeStampsOfLongPacketsMatchThePointByPointSum) {
    // Packets long enough for the blocked copy, with increments up to the 28-bit maximum,
    // every source, and invalid points only in the second half of a block of 8 or after
    // the blocks.
    for (const std::uint16_t mask : {0xFFF, 0x001, 0x0F0}) {
        for (const bool read_in_place : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mask " << mask << (read_in_place ? " in place" : ""));
            const std::size_t ncols = static_cast<std::size_t>(std::popcount(static_cast<unsigned>(mask)));
            // A base above 32 bits, so sums kept in 32-bit lanes and not widened correctly would
            // differ from the expected times.
            const std::uint64_t time0 = std::uint64_t{3} << 40;
            Capture c;
            std::vector<std::uint64_t> times;
            std::vector<std::uint8_t> sources;
            std::vector<std::uint32_t> bad;
            std::uint64_t t = time0;
            std::uint32_t first = 0;
            for (const std::size_t n : {41u, 16u, 9u}) {
                // A packet's base is the time of the point before its first.
                const std::uint64_t base = t;
                std::vector<std::int16_t> words;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint32_t p = first + static_cast<std::uint32_t>(i);
                    // Every fifth point takes the largest 28-bit increment. The others come from a
                    // multiplication that wraps at 32 bits and is then masked, which gives varied
                    // but repeatable values.
                    const std::uint32_t delta = p % 5 == 2 ? 0x0FFF'FFFF : (p * 2654435761u) & 0x0FFF'FFFF;
                    // Marks points 6, 40 and 47. Points 6 and 47 are both seventh in their packet,
                    // in the upper half of its first block. Point 40 is the one left over after
                    // five blocks in the packet of 41.
                    const bool invalid = p % 41 == 6 || p == 40;
                    const auto source = static_cast<std::uint8_t>(p % 8);
                    const auto s = stamp(delta, invalid, source);
                    words.insert(words.end(), s.begin(), s.end());
                    for (std::size_t k = 0; k < ncols; ++k) words.push_back(static_cast<std::int16_t>(p * 13 + k));
                    t += delta;
                    times.push_back(t);
                    sources.push_back(source);
                    if (invalid) bad.push_back(p);
                }
                ASSERT_TRUE(add(c, packet(0, mask, first, n, words, true, base), read_in_place).has_value());
                first += static_cast<std::uint32_t>(n);
            }
            EXPECT_EQ(std::vector<std::uint64_t>(c.times(0).begin(), c.times(0).end()), times);
            EXPECT_EQ(std::vector<std::uint8_t>(c.sources(0).begin(), c.sources(0).end()), sources);
            EXPECT_EQ(std::vector<std::uint32_t>(c.bad_points(0).begin(), c.bad_points(0).end()), bad);
            for (std::size_t k = 0; k < ncols; ++k) {
                // column_at takes a position among the stored columns, not a channel number: for
                // mask 0x0F0, position 0 is channel S1A.
                const auto col = c.group(0).column_at(k);
                for (std::uint32_t p = 0; p < first; ++p)
                    ASSERT_EQ(col[p], static_cast<std::int16_t>(p * 13 + k)) << "column " << k << " point " << p;
            }
        }
    }
}

TEST(Capture, EmptyPacketOnlyFixesTheChannelMask) {
    Capture c;
    ASSERT_TRUE(c.add(packet(0, 0x003, 0, 0, {}, true, 77)).has_value());
    EXPECT_EQ(c.channels(0), 0x003);
    // The base of 77 is not kept as a start time, because no point came with it.
    EXPECT_FALSE(c.t0(0));
    EXPECT_EQ(c.points(0), 0u);
    // Even without points, a differing mask is an error once the group's mask is fixed.
    auto r = c.add(packet(0, 0x007, 0, 0, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "protocol error: group 0: channel mask changed within a run");
}

TEST(Capture, RoomMadeAheadChangesNothingButWhereThePointsGo) {
    // Each run: 40 points of channels 0x00F with time stamps, in packets of 16/16/8.
    // Room is made ahead with a matching or a different layout, too little room, or none.
    struct Ahead {
        std::uint16_t channels;
        bool timestamps;
        std::uint64_t points;
    };
    // The first entry makes no room and supplies the reference text. The last asks for far more
    // points than memory can hold, and the run must still go through, so making room is a hint and
    // not a promise. The entries with a different mask or stamp setting show that the packets, not
    // the hint, decide the layout.
    const std::vector<std::optional<Ahead>> cases = {
        std::nullopt,      Ahead{0x00F, true, 40},   Ahead{0x00F, true, 10},         Ahead{0x003, true, 40},
        Ahead{0x00F, false, 40}, Ahead{0x00F, true, 0}, Ahead{0xFFF, true, 4'000'000'000'000'000ull},
    };
    std::string reference;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Capture c;
        if (cases[i]) c.prepare(0, cases[i]->channels, cases[i]->timestamps, cases[i]->points);
        std::uint32_t first = 0;
        for (const std::size_t n : {16u, 16u, 8u}) {
            std::vector<std::int16_t> words;
            for (std::size_t p = first; p < first + n; ++p) {
                const auto s = stamp(static_cast<std::uint32_t>(p + 1), p == 17, 3);
                words.insert(words.end(), s.begin(), s.end());
                for (std::int16_t ch = 0; ch < 4; ++ch) words.push_back(static_cast<std::int16_t>(p * 10 + ch));
            }
            ASSERT_TRUE(c.add(packet(0, 0x00F, first, n, words, true, 500)).has_value());
            first += static_cast<std::uint32_t>(n);
        }
        EXPECT_EQ(c.points(0), 40u);
        EXPECT_EQ(c.channels(0), 0x00F);
        // Group 1 was neither prepared nor fed, so it must stay without points and without a mask.
        EXPECT_EQ(c.points(1), 0u);
        EXPECT_EQ(c.channels(1), 0u);
        const std::string text = csv_of(c);
        if (i == 0) {
            reference = text;
            // Traces the last point. Every packet has base 500 and the last one holds points 32 to
            // 39 with deltas 33 to 40, which sum to 292, hence 792. Source 3 and the codes 39 * 10
            // + channel follow.
            EXPECT_NE(text.find("\n0,39,792,3,390,391,392,393\n"), std::string::npos) << text;
        }
        EXPECT_EQ(text, reference);
        const std::vector<std::uint32_t> bad(c.bad_points(0).begin(), c.bad_points(0).end());
        // Point 17 is the second point of the second packet, so this also checks numbering across
        // packets. The CSV could not show it, as it has no column for the invalid flag.
        EXPECT_EQ(bad, std::vector<std::uint32_t>{17});
    }
}

TEST(Capture, LargeColumnsStartInDifferentCacheSets) {
    // Room for a long run of all 12 inputs: the columns are written side by side, and
    // must not all start at one offset within a page.
    Capture c;
    constexpr std::uint64_t kPoints = 200'000;
    c.prepare(0, 0xFFF, false, kPoints);
    std::vector<std::int16_t> words;
    for (std::int16_t ch = 0; ch < 12; ++ch) words.push_back(static_cast<std::int16_t>(-100 * ch));
    // One point is enough: the column addresses come from the room made for 200,000, and a later
    // growth could move them.
    ASSERT_TRUE(c.add(packet(0, 0xFFF, 0, 1, words)).has_value());
    std::vector<std::uintptr_t> offsets;
    for (int ch = 0; ch < 12; ++ch) {
        const auto column = *c.column(0, ch);
        EXPECT_EQ(column[0], -100 * ch);
        const auto at = reinterpret_cast<std::uintptr_t>(column.data());
        // Each column starts on a 64-byte boundary, which leaves 64 possible offsets in a page of
        // 4096 bytes for the 12 columns.
        EXPECT_EQ(at % 64, 0u) << ch;
        offsets.push_back(at % 4096);
    }
    // Sorting puts equal offsets side by side, so finding no equal neighbours means all 12 differ.
    std::ranges::sort(offsets);
    EXPECT_EQ(std::ranges::adjacent_find(offsets), offsets.end());
}

TEST(Prefault, LeavesEveryByteAsItWas) {
    // A range that starts and ends inside pages, over bytes that are not zero.
    std::vector<std::uint8_t> bytes(5 * 4096 + 300);
    // The step of 7 is odd, so the pattern runs through all 256 byte values before it repeats, and
    // a byte overwritten with a constant is bound to show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::vector<std::uint8_t> before = bytes;
    // Covers bytes 123 up to 20703 of 20780. The next two calls try a single byte and an empty
    // range.
    platform::prefault(bytes.data() + 123, bytes.size() - 200);
    platform::prefault(bytes.data() + 1, 1);
    platform::prefault(bytes.data(), 0);
    EXPECT_EQ(bytes, before);
}

TEST(Capture, RejectedPacketsAddNothing) {
    struct Case {
        PointPacket p;
        std::string message;
    };
    // Each packet breaks one rule against a group that already holds points 0 and 1 on channel
    // S0A: a repeated start, a gap, a changed mask, and two points with just one word.
    const Case cases[] = {
        {packet(1, 0x001, 1, 1, {9}), "protocol error: group 1: packet starts at point 1, expected 2"},
        {packet(1, 0x001, 3, 1, {9}), "protocol error: group 1: packet starts at point 3, expected 2"},
        {packet(1, 0x003, 2, 1, {9, 9}), "protocol error: group 1: channel mask changed within a run"},
        {packet(1, 0x001, 2, 2, {9}), "protocol error: group 1: 2 points of 1 words need 2 words, got 1"},
    };
    // Runs the table twice, first as decoded packets and then as byte views, so both routes must
    // give the same message.
    for (std::size_t i = 0; i < 2 * std::size(cases); ++i) {
        const bool read_in_place = i >= std::size(cases);
        const Case& k = cases[i % std::size(cases)];
        Capture c;
        ASSERT_TRUE(c.add(packet(1, 0x001, 0, 2, {5, 6})).has_value());
        auto r = add(c, k.p, read_in_place);
        ASSERT_FALSE(r.has_value()) << i;
        EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
        EXPECT_EQ(r.error().display(), k.message);
        // The count and the column length are checked separately, since a half-applied packet
        // could change one and not the other.
        EXPECT_EQ(c.points(1), 2u);
        EXPECT_EQ(c.column(1, 0)->size(), 2u);
    }
}

TEST(Capture, MaskBeyondTheInputsIsRejectedBeforeTheGroupIsLaidOut) {
    Capture c;
    // The words match the mask, 8 points of 16 each, so the mask itself is the only thing to
    // object to.
    auto r = c.add(packet(0, 0xFFFF, 0, 8, std::vector<std::int16_t>(8 * 16, 1)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "protocol error: group 0: channel mask 0xFFFF names inputs beyond the 12");
    EXPECT_EQ(c.channels(0), 0u);
    EXPECT_EQ(c.group(0).column_count(), 0u);
    // A rejected packet must not fix the group's mask: the group still accepts a first packet with
    // another one.
    EXPECT_TRUE(c.add(packet(0, 0x001, 0, 1, {7})).has_value());
    EXPECT_EQ(c.column(0, 0)->front(), 7);
}

TEST(Capture, FinishChecksTheCardsCounters) {
    struct Case {
        std::uint32_t lost, dropped, g0, g1;
        std::string message;  // empty: success
    };
    // The rows with lost or dropped events report matching point counts, so the counters alone
    // make them fail. The last two rows have clean counters and disagree in one group each, by one
    // point.
    const Case cases[] = {
        {0, 0, 2, 0, ""},
        {3, 0, 2, 0,
         "device error: 3 events lost in the engine (CONV rate too high for the kernel), 0 records dropped before the "
         "network"},
        {0, 4, 2, 0,
         "device error: 0 events lost in the engine (CONV rate too high for the kernel), 4 records dropped before the "
         "network"},
        {0, 0, 3, 0, "protocol error: group 0: 2 points received, device reports 3"},
        {0, 0, 2, 1, "protocol error: group 1: 0 points received, device reports 1"},
    };
    for (const auto& k : cases) {
        Capture c;
        ASSERT_TRUE(c.add(packet(0, 0x001, 0, 2, {5, 6})).has_value());
        RunSummary s = summary_for(k.g0, k.g1);
        s.status.lost = k.lost;
        s.status.dropped = k.dropped;
        // One packet was added but 9 are reported, and the run still succeeds: this number is
        // carried into the summary and not compared.
        s.stream.packets = 9;
        // finish consumes the capture, so each row builds a new one, and afterwards points are
        // read through the result.
        auto r = std::move(c).finish(s);
        if (k.message.empty()) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->summary(), s);
            EXPECT_EQ(r->points(0), 2u);
        } else {
            ASSERT_FALSE(r.has_value()) << k.message;
            EXPECT_EQ(r.error().display(), k.message);
        }
    }
}

TEST(CaptureCsv, GroupsWithDifferentChannelsAndTimeStamps) {
    Capture c;
    // Group 0: S0A, S0B with time stamps; group 1: S1C without.
    ASSERT_TRUE(c.add(packet(0, 0x003, 0, 2,
                             concat({stamp(10, false, 1), {123, -45}, stamp(3, true, 4), {-8192, 8191}}), true, 1000))
                    .has_value());
    ASSERT_TRUE(c.add(packet(1, 0x040, 0, 3, {7, 0, -1})).has_value());
    // The header holds the channels of both groups together, and a row leaves blank what its group
    // lacks. Group 1 has no time, source, S0A or S0B, so its 7 follows five commas after the
    // index. The times are 1000 + 10 and then + 3.
    EXPECT_EQ(csv_of(c),
              "group,index,time,source,S0A,S0B,S1C\n"
              "0,0,1010,1,123,-45,\n"
              "0,1,1013,4,-8192,8191,\n"
              "1,0,,,,,7\n"
              "1,1,,,,,0\n"
              "1,2,,,,,-1\n");
}

TEST(CaptureCsv, OnlyGroupZeroAndNoTimeStamps) {
    Capture c;
    ASSERT_TRUE(c.add(packet(0, 0x801, 0, 1, {123, -45})).has_value());
    // The limits of a 16-bit word, wider than the codes of the converter, must print in full with
    // their sign. The index continues at 1 across packets.
    ASSERT_TRUE(c.add(packet(0, 0x801, 1, 1, {-32768, 32767})).has_value());
    EXPECT_EQ(csv_of(c),
              "group,index,time,source,S0A,S2D\n"
              "0,0,,,123,-45\n"
              "0,1,,,-32768,32767\n");
}

TEST(CaptureCsv, EmptyCaptureIsTheBareHeader) {
    Capture c;
    EXPECT_EQ(csv_of(c), "group,index,time,source\n");
}

TEST(CaptureCsv, SmallChunksGiveTheSameText) {
    Capture c;
    std::vector<std::int16_t> words;
    for (int i = 0; i < 3000; ++i) {
        const auto w = concat({stamp(static_cast<std::uint32_t>(i), i % 7 == 0, static_cast<std::uint8_t>(i % 8)),
                               {static_cast<std::int16_t>(i * 3 - 4000), static_cast<std::int16_t>(-i)}});
        words.insert(words.end(), w.begin(), w.end());
    }
    ASSERT_TRUE(c.add(packet(0, 0x00C, 0, 3000, words, true, 5)).has_value());
    const std::string whole = csv_of(c);
    // A chunk of one byte is smaller than any line, so the writer has to cope with text that
    // exceeds its chunk.
    EXPECT_EQ(csv_of(c, 1), whole);
    // 3000 points and the header line.
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 3001);
}

TEST(CaptureCsv, WriteFailureIsReturned) {
    Capture c;
    ASSERT_TRUE(c.add(packet(0, 0x001, 0, 1, {1})).has_value());
    // The callback refuses its first piece, and its error must come back unchanged rather than as
    // a general write failure.
    auto r = c.write_csv(
        [](std::span<const char>) -> Result<void> { return fail(Error::io(std::errc::no_space_on_device, "full")); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_io(std::errc::no_space_on_device));
}

TEST(CaptureCsv, FileIsCreatedAndReplaced) {
    Capture c;
    ASSERT_TRUE(c.add(packet(0, 0x001, 0, 2, {1, -2})).has_value());
    // The test seed and the address of a local keep the directory name apart from those of other
    // runs.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kestrix_capture_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(&c)));
    std::filesystem::create_directories(dir);
    const auto path = (dir / "data.csv").string();
    {
        // The inner scope closes the stream, so the old text is on disk before the file is
        // replaced. It is longer than the new text, so writing without truncation would leave a
        // tail.
        std::ofstream old(path);
        old << "much longer earlier content that must disappear entirely\n";
    }
    ASSERT_TRUE(c.write_csv_file(path).has_value());
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "group,index,time,source,S0A\n0,0,,,1\n0,1,,,-2\n");

    // The parent directory does not exist, and the writer must report that instead of creating it.
    auto r = c.write_csv_file((dir / "missing" / "data.csv").string());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_io(std::errc::no_such_file_or_directory));
    std::filesystem::remove_all(dir);
}

TEST(CaptureCsv, LargeFileHoldsEveryChunkInOrderAndAFullDeviceFails) {
    // About 3 MB of text: several chunks, each written while the next is formatted.
    Capture c;
    constexpr std::uint32_t kPoints = 40'000;
    std::vector<std::int16_t> words;
    for (std::uint32_t p = 0; p < kPoints; ++p) {
        const auto s = stamp(p % 7 + 1, false, static_cast<std::uint8_t>(p % 5));
        words.insert(words.end(), s.begin(), s.end());
        // Codes run through the 14-bit span from -8192 to 8191 and move on by 12 with each point.
        // Together with the index this makes neighbouring lines differ, so swapped chunks cannot
        // go unnoticed.
        for (std::uint32_t ch = 0; ch < 12; ++ch) words.push_back(static_cast<std::int16_t>((p * 12 + ch) % 16384 - 8192));
    }
    ASSERT_TRUE(c.add(packet(0, 0xFFF, 0, kPoints, words, true, 9)).has_value());
    const std::string expected = csv_of(c);
    // Makes sure the text is over three times the 1 MiB chunk used by csv_of, so a later change to
    // the data cannot quietly turn this into a test of one chunk.
    ASSERT_GT(expected.size(), std::size_t{3} << 20);

    const auto path = std::filesystem::temp_directory_path() /
                      ("kestrix_capture_large_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                       "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&c)) + ".csv");
    ASSERT_TRUE(c.write_csv_file(path.string()).has_value());
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Compared with == inside EXPECT_TRUE, so a mismatch prints sizes and not megabytes of text.
    EXPECT_TRUE(text.str() == expected) << "file of " << text.str().size() << " bytes differs from the text";
    std::filesystem::remove(path);

    // On Linux, writes to this device fail as if the disk were full. Elsewhere the test ends here
    // as skipped, after the file comparison has already run.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    // Opening succeeds and the failure comes with the writing, so the error has to reach the
    // caller from there.
    const auto r = c.write_csv_file("/dev/full");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_io(std::errc::no_space_on_device)) << r.error().display();
}

}  // namespace
}  // namespace kestrix
