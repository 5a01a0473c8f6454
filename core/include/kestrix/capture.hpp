// Assembly of a run's point packets into per-group columns, the checks against the
// card's counters at the end of the run, and the CSV form of a capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/error.hpp"
#include "kestrix/proto.hpp"
#include "kestrix/run_summary.hpp"

namespace kestrix {

// The points of one output group.
class GroupCapture {
public:
    GroupCapture();
    GroupCapture(GroupCapture&&) noexcept;
    GroupCapture& operator=(GroupCapture&&) noexcept;
    ~GroupCapture();

    // Channel mask, taken from the group's first packet.
    std::uint16_t channels() const { return channels_; }
    std::uint64_t points() const { return points_; }
    // ADC codes of channel index ch, one per point; nullopt when the group lacks it.
    std::optional<std::span<const std::int16_t>> column(int ch) const;
    // Column c in ascending channel order (c below the number of channels).
    std::span<const std::int16_t> column_at(std::size_t c) const;
    std::size_t column_count() const;
    // Time base of the first packet that carried points.
    std::optional<std::uint64_t> t0() const { return t0_; }
    // Per point, in 1/64 sample-clock periods; empty without time stamps.
    std::span<const std::uint64_t> times() const;
    std::span<const std::uint8_t> sources() const;
    // Indices of the points the card marked invalid.
    std::span<const std::uint32_t> bad_points() const { return bad_points_; }

    // The columns' memory, laid out and grown by the capture alone.
    struct Columns;

private:
    friend class Capture;
    const Columns& cols() const;
    std::unique_ptr<Columns> columns_;
    std::vector<std::uint32_t> bad_points_;
    std::optional<std::uint64_t> t0_;
    std::uint64_t points_ = 0;
    std::uint16_t channels_ = 0;
    // Of room laid out ahead: points it holds, points of it backed with memory so far,
    // and points per backing step.
    std::uint64_t room_ = 0;
    std::uint64_t backed_ = 0;
    std::uint64_t step_ = 0;
};

// Receives the CSV text chunk by chunk; a failure stops the writing and is returned.
// A chunk's bytes stay unchanged until the call after it returns.
using CsvWrite = std::function<Result<void>(std::span<const char>)>;

class Capture {
public:
    Capture() = default;

    // Reserves room for this many points per group once a group's channels are known.
    void reserve(std::uint64_t points) { reserve_ = points; }
    // Lays group g out ahead of its run: room for `points` points of these channels,
    // with or without time stamps, reserved now and backed with memory in steps of
    // 32 MiB ahead of the points that fill it (the first step now), so that taking the
    // packets does not wait for memory, and a run that never comes holds little. The
    // group's first packet takes this layout when its channel mask and time-stamp
    // setting match; otherwise it is released. Skipped when it would need more than
    // half of the physical memory.
    void prepare(int g, std::uint16_t channels, bool timestamps, std::uint64_t points);
    // Appends a packet (in delivery order). Protocol error when its channel mask
    // changed or it does not start at the group's next point; nothing is added then.
    Result<void> add(const PointPacket& packet);
    // The same for a packet read in place.
    Result<void> add(const PointPacketView& packet);
    // Stores the summary and checks it: Device error when the engine lost or dropped
    // anything, Protocol error when a group's point count differs from the card's.
    Result<Capture> finish(const RunSummary& summary) &&;

    // Group 0 or 1.
    const GroupCapture& group(int g) const { return groups_[g & 1]; }
    std::uint64_t points(int g) const { return group(g).points(); }
    std::uint16_t channels(int g) const { return group(g).channels(); }
    std::optional<std::span<const std::int16_t>> column(int g, int ch) const { return group(g).column(ch); }
    std::span<const std::uint64_t> times(int g) const { return group(g).times(); }
    std::span<const std::uint8_t> sources(int g) const { return group(g).sources(); }
    std::span<const std::uint32_t> bad_points(int g) const { return group(g).bad_points(); }
    std::optional<std::uint64_t> t0(int g) const { return group(g).t0(); }
    // The run summary stored by finish (all zero before).
    const RunSummary& summary() const { return summary_; }

    // Writes the CSV text through `write` in chunks of about chunk_bytes.
    Result<void> write_csv(const CsvWrite& write, std::size_t chunk_bytes = std::size_t{1} << 20) const;
    // Creates or truncates the file at path and writes the CSV text into it; Io on failure.
    Result<void> write_csv_file(const std::string& path) const;

private:
    struct Ahead {
        GroupCapture group;
        bool timestamps = false;
        bool ready = false;
    };
    // Formats the CSV text into two buffers of cap bytes at `buffers` in turn (room
    // for a chunk and one more row), handing each chunk to write.
    Result<void> format_csv(const CsvWrite& write, char* buffers, std::size_t cap) const;
    // add() on a header and its payload words (16-bit little-endian).
    Result<void> append(const PointHeader& packet, std::span<const std::uint8_t> words);
    // Sets up grp's columns for `channels` with room for `points` each; false when the
    // room could not be had (the columns then grow as needed).
    static bool lay_out(GroupCapture& grp, std::uint16_t channels, bool timestamps, std::uint64_t points);
    // Backs grp's room up to point `end` (at most the room's end) with memory.
    static void back_room(GroupCapture& grp, std::uint64_t end);

    GroupCapture groups_[2];
    Ahead ahead_[2];
    RunSummary summary_;
    std::uint64_t reserve_ = 0;
};

// A CSV file: created first, so that a failure to create it can be told apart from
// a failure to write it, then written from one capture and closed.
class CsvFile {
public:
    // Creates or truncates the file at path; Io on failure.
    static Result<CsvFile> create(const std::string& path);
    CsvFile(CsvFile&& other) noexcept;
    CsvFile& operator=(CsvFile&&) = delete;
    ~CsvFile();
    // Writes the capture's CSV text and closes the file; Io on failure.
    Result<void> write(const Capture& capture) &&;

private:
    explicit CsvFile(std::FILE* file) : file_(file) {}
    std::FILE* file_;
};

}  // namespace kestrix
