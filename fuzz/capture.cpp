// Capture assembly and its CSV text against a plain, point-by-point reading of the
// capture rules: packets of any shape (hand-made ones too), taken whole or in place,
// with or without room laid out ahead, give the same columns, times, sources, invalid
// points, errors and CSV text.
#include <fmt/format.h>

#include <bit>
#include <optional>

#include "fuzz_input.hpp"
#include "kestrix/board.hpp"
#include "kestrix/capture.hpp"

using namespace kestrix;
using kestrix::fuzz::check;
using kestrix::fuzz::FuzzInput;

namespace {

// Builds packets from the fuzz input and feeds each one both to the real Capture and to a simple
// model, an array of two RefGroup. After every packet, refused or not, compare checks the whole
// state of both groups, so a refusal must leave behind exactly what the model leaves. When the
// input runs out, the CSV text is compared with ref_csv, and finish is tried last because it
// consumes the capture.
struct RefGroup {
    std::uint16_t channels = 0;
    // One column per set bit of channels, lowest bit first; ref_csv and compare rely on this order
    // when they count columns off.
    std::vector<std::vector<std::int16_t>> columns;
    std::uint64_t points = 0;
    std::optional<std::uint64_t> t0;
    // Filled by packets with timestamps only, so times and sources can be shorter than points.
    std::vector<std::uint64_t> times;
    std::vector<std::uint8_t> sources;
    std::vector<std::uint32_t> bad;
};

// The capture rules one point at a time; the message of a failed check, else nothing.
std::optional<std::string> ref_add(RefGroup (&groups)[2], const PointPacket& p, bool consistent) {
    const int g = p.group & 1;
    RefGroup& grp = groups[g];
    // A hand-made packet that names more than the inputs, or carries the wrong number of
    // words, is refused (with a text of the implementation's): the first before anything
    // is taken from it, the second after the rules' own checks.
    if ((p.channel_mask >> kChannels) != 0) return std::string();
    // The first packet fixes the group's mask, even if it is refused just below for its start
    // point. A packet with mask 0 and no points leaves both conditions true, so the next one may
    // still choose another mask.
    if (grp.points == 0 && grp.columns.empty()) {
        grp.channels = p.channel_mask;
        grp.columns.assign(static_cast<std::size_t>(std::popcount(p.channel_mask)), {});
    }
    // The order of these checks decides which message wins: with both a changed mask and a wrong
    // start, the mask is reported.
    if (p.channel_mask != grp.channels) return fmt::format("group {}: channel mask changed within a run", g);
    if (p.first_point != grp.points)
        return fmt::format("group {}: packet starts at point {}, expected {}", g, p.first_point, grp.points);
    if (!consistent) return std::string();
    const std::size_t n = p.points;
    // An empty packet is accepted but does not set t0, which belongs to the first packet that
    // carries points.
    if (n == 0) return std::nullopt;
    if (!grp.t0) grp.t0 = p.time0;
    const std::size_t skip = p.timestamps ? 2 : 0;
    // Words per point, the stride through the payload. Mask 0x0F0 with timestamps gives 4 + 2 = 6,
    // so the first channel of point 1 is at word 2 + 0 + 6 = 8.
    const std::size_t w = grp.columns.size() + skip;
    for (std::size_t c = 0; c < grp.columns.size(); ++c)
        for (std::size_t i = 0; i < n; ++i) grp.columns[c].push_back(p.words[skip + c + i * w]);
    if (p.timestamps) {
        std::uint64_t t = p.time0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto lo = static_cast<std::uint16_t>(p.words[i * w]);
            const auto hi = static_cast<std::uint16_t>(p.words[i * w + 1]);
            // Each stamp is a step from the previous point, the first one from time0. With lo 5
            // and hi 0x2001 the step is 65536 + 5 = 65541 and the source is 1; bit 12 is clear, so
            // the point is valid.
            t += std::uint64_t{hi & 0x0FFFu} * 65536 + lo;
            grp.times.push_back(t);
            grp.sources.push_back(static_cast<std::uint8_t>(hi >> 13));
            // The index counts from the start of the run, not of the packet, so grp.points must
            // not be advanced until after this loop.
            if (hi & 0x1000) grp.bad.push_back(static_cast<std::uint32_t>(grp.points + i));
        }
    }
    grp.points += n;
    return std::nullopt;
}

std::string ref_csv(const RefGroup (&groups)[2]) {
    std::string out = "group,index,time,source";
    // Both groups share one header, so the columns are the union of their masks. With masks 0x001
    // and 0x002, an unstamped point of group 1 with value 7 is written as "1,0,,,,7".
    const std::uint16_t all = groups[0].channels | groups[1].channels;
    for (std::uint8_t ch = 0; ch < kChannels; ++ch)
        if (all & (1u << ch)) out += "," + input_name(ch);
    out += "\n";
    for (int g = 0; g < 2; ++g) {
        const RefGroup& grp = groups[g];
        for (std::uint64_t j = 0; j < grp.points; ++j) {
            out += fmt::format("{},{},", g, j);
            if (j < grp.times.size() && j < grp.sources.size())
                out += fmt::format("{},{}", grp.times[j], grp.sources[j]);
            else
                out += ",";
            std::size_t c = 0;
            for (std::uint8_t ch = 0; ch < kChannels; ++ch) {
                if (!(all & (1u << ch))) continue;
                out += ",";
                // c moves on only for channels this group has; a channel of the other group leaves
                // an empty cell and must not use up a column.
                if (grp.channels & (1u << ch)) out += fmt::format("{}", grp.columns[c++][j]);
            }
            out += "\n";
        }
    }
    return out;
}

void compare(const Capture& cap, const RefGroup (&groups)[2]) {
    for (int g = 0; g < 2; ++g) {
        const RefGroup& grp = groups[g];
        check(cap.points(g) == grp.points && cap.channels(g) == grp.channels && cap.t0(g) == grp.t0, "group counts");
        std::size_t c = 0;
        for (int ch = 0; ch < static_cast<int>(kChannels); ++ch) {
            const auto col = cap.column(g, ch);
            // An existing but empty column is accepted here, as the capture may have had room laid
            // out before any packet came.
            if (!(grp.channels & (1u << ch)) || grp.columns.empty()) {
                check(!col || col->empty(), "no column for a channel the group lacks");
                continue;
            }
            check(col && std::ranges::equal(*col, grp.columns[c++]), "column of a channel");
        }
        check(std::ranges::equal(cap.times(g), grp.times) && std::ranges::equal(cap.sources(g), grp.sources) &&
                  std::ranges::equal(cap.bad_points(g), grp.bad),
              "times, sources and invalid points");
    }
}

// The packet's payload as the datagram carries it, for the in-place form.
std::vector<std::uint8_t> payload_bytes(const PointPacket& p) {
    std::vector<std::uint8_t> out(p.words.size() * 2);
    for (std::size_t i = 0; i < p.words.size(); ++i) store_u16(&out[2 * i], static_cast<std::uint16_t>(p.words[i]));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first and last bytes are read directly further down, so there must be at least one.
    if (size == 0) return 0;
    FuzzInput in(data, size);
    Capture cap;
    RefGroup groups[2];
    const std::uint8_t setup = in.take<std::uint8_t>();
    if (setup & 1) cap.reserve(in.take<std::uint8_t>());
    // Bits 1 and 2 of setup choose the groups to prepare. The model is not told of it, so
    // preparing with any mask, stamp flag or size must not show in the results.
    for (int g = 0; g < 2; ++g)
        if (setup & (2 << g))
            cap.prepare(g, in.take<std::uint16_t>() & 0xFFF, in.flag(), in.take<std::uint8_t>());

    while (!in.empty()) {
        PointPacket p;
        const std::uint8_t bits = in.take<std::uint8_t>();
        p.group = bits & 1;
        p.timestamps = (bits & 2) != 0;
        // Mostly one of a few masks, so that packets of a run agree; now and then any 16 bits.
        const std::uint16_t masks[4] = {0x001, 0x0F0, 0xFFF, 0x000};
        p.channel_mask = (bits & 0x80) ? in.take<std::uint16_t>() : masks[(bits >> 2) & 3];
        p.points = in.take<std::uint8_t>() % 40;
        const RefGroup& grp = groups[p.group];
        // Normally the packet continues the group where it stands; bit 4 puts in an arbitrary
        // start, which is refused unless it happens to match.
        p.first_point = (bits & 0x10) ? in.take<std::uint32_t>() : static_cast<std::uint32_t>(grp.points);
        p.time0 = in.take<std::uint64_t>() & ((std::uint64_t{1} << 52) - 1);
        const std::size_t w = point_words(p.channel_mask, p.timestamps);
        // A hand-made packet may carry the wrong number of words.
        const bool consistent = (bits & 0x20) == 0;
        // A wrong count is one to three words too many, never too few. Once the input has run out
        // the words read as zero.
        p.words.resize(p.points * w + (consistent ? 0 : 1 + in.take<std::uint8_t>() % 3));
        for (auto& word : p.words) word = in.take<std::int16_t>();

        const auto expected = ref_add(groups, p, consistent);
        Result<void> r;
        if (bits & 0x40) {
            const auto bytes = payload_bytes(p);
            PointPacketView v;
            // Copies the header part only; the payload then points into bytes, which ends with
            // this block, so the capture must have taken its values by the time add returns.
            static_cast<PointHeader&>(v) = p;
            v.payload = bytes;
            r = cap.add(v);
        } else {
            r = cap.add(p);
        }
        check(r.has_value() == !expected.has_value(), "a packet is refused exactly when the rules refuse it");
        if (!r) {
            check(r.error().kind() == ErrorKind::Protocol, "a refused packet is a protocol error");
            // An empty expected text means that the model demands a refusal but leaves the wording
            // open.
            if (!expected->empty()) check(r.error().message() == *expected, "the rules' message");
        }
        compare(cap, groups);
    }

    std::string csv;
    // Chunk sizes run from 1 to 200 bytes, and the joined text must not depend on them.
    const std::size_t chunk = 1 + data[0] % 200;
    const auto written = cap.write_csv(
        [&](std::span<const char> part) -> Result<void> {
            csv.append(part.data(), part.size());
            return {};
        },
        chunk);
    check(written.has_value() && csv == ref_csv(groups), "the CSV text is the rules'");

    RunSummary summary;
    // Bit 0 of the last byte reports losses, and bit 1 makes the device claim one point more than
    // group 1 received. With both set, the loss must win, hence the order of the checks below.
    summary.status.lost = data[size - 1] & 1;
    summary.status.group_points = {static_cast<std::uint32_t>(groups[0].points),
                                   static_cast<std::uint32_t>(groups[1].points + (data[size - 1] & 2 ? 1 : 0))};
    const auto finished = std::move(cap).finish(summary);
    if (summary.status.lost)
        check(!finished && finished.error().kind() == ErrorKind::Device, "losses in the engine fail the run");
    else if (data[size - 1] & 2)
        check(!finished && finished.error().message() ==
                               fmt::format("group 1: {} points received, device reports {}", groups[1].points,
                                           groups[1].points + 1),
              "a short group fails the run");
    else
        check(finished.has_value() && finished->summary() == summary, "a complete run is finished");
    return 0;
}
