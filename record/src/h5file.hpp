// A recording as an HDF5 file: per group of the run, chunked datasets that grow by
// appended points, attributes that describe the run, and a gap table. Readers follow
// the file while it grows (single-writer/multiple-reader mode); what was flushed stays
// readable after the writer dies.
#pragma once

#include <hdf5.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/error.hpp"

namespace kestrix::record {

// One HDF5 identifier, released when it goes out of scope.
class Hid {
public:
    Hid() = default;
    explicit Hid(hid_t id) : id_(id) {}
    Hid(Hid&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    Hid& operator=(Hid&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    ~Hid() { reset(); }
    hid_t get() const { return id_; }
    // Lets go of the identifier without closing what it names.
    void forget() { id_ = H5I_INVALID_HID; }
    bool valid() const { return id_ >= 0; }
    void reset();

private:
    hid_t id_ = H5I_INVALID_HID;
};

// An attribute value: a number, a text, or a list of either.
using AttrValue = std::variant<std::int64_t, std::uint64_t, double, std::string, std::vector<std::int64_t>,
                               std::vector<double>, std::vector<std::string>>;
struct Attr {
    std::string name;
    AttrValue value;
};

enum class Compression : std::uint8_t { None, Lz4, Gzip };

// The name the command line and the file use: "none", "lz4", "gzip".
const char* compression_name(Compression c);
// Whether the HDF5 library on this machine has the filter.
bool compression_available(Compression c);

// What one group of the run records.
struct GroupLayout {
    int group = 0;                 // 0 or 1
    std::size_t channels = 0;      // columns of codes
    bool timestamps = false;       // times, sources and invalid flags per point
    std::vector<Attr> attributes;  // channel names, ranges and the like
};

// A gap found in a group's time stamps: the point after it, the times either side and
// the points the regular step says are missing.
struct Gap {
    std::uint64_t group = 0;
    std::uint64_t index = 0;
    std::uint64_t time_before = 0;
    std::uint64_t time_after = 0;
    std::uint64_t missing = 0;
};

// Rows of one group handed to append(): `rows` points, codes row-major.
struct Rows {
    std::size_t rows = 0;
    std::span<const std::int16_t> codes;
    std::span<const std::uint64_t> times;  // empty without time stamps
    std::span<const std::uint8_t> sources;
    std::span<const std::uint8_t> invalid;
};

// Columns that rows are gathered into, laid out as in Rows.
struct RowsInto {
    std::span<std::int16_t> codes;
    std::span<std::uint64_t> times;
    std::span<std::uint8_t> sources;
    std::span<std::uint8_t> invalid;
};

// Copies `n` rows from row `from_at` of `from` to row `to_at` of `to`, `channels` codes a row,
// and with `timestamps` their time stamps, sources and invalid marks.
void copy_rows(const RowsInto& to, std::size_t to_at, const Rows& from, std::size_t from_at, std::size_t n,
               std::size_t channels, bool timestamps);

// Points per chunk of every dataset: about 1.5 MB of codes with all twelve inputs.
inline constexpr std::size_t kChunkRows = 65536;

class RecordingFile {
public:
    // Creates the file (refusing an existing one unless `overwrite`), its groups and
    // attributes, and turns on single-writer/multiple-reader mode. Io when the path
    // cannot be written.
    static Result<RecordingFile> create(const std::string& path, bool overwrite, const std::vector<Attr>& attributes,
                                        const std::vector<GroupLayout>& groups, Compression compression);

    RecordingFile(RecordingFile&&) noexcept;
    RecordingFile& operator=(RecordingFile&&) noexcept;
    ~RecordingFile();

    // Adds points to group `g`. Whole chunks go to the file at once; the rest waits for
    // flush(). After a failed write nothing more goes to the file, not even at close():
    // it stays as the last flush left it, as after a crash.
    Result<void> append(int g, const Rows& rows);
    // Adds a row to the gap table.
    Result<void> add_gap(const Gap& gap);
    // Writes the points waiting and makes everything so far visible to readers and
    // durable against a crash of this process.
    Result<void> flush();
    // Points of group g in the file as of the last successful flush.
    std::uint64_t rows(int g) const;
    // Bytes of point data in the file as of the last successful flush.
    std::uint64_t bytes() const;
    // Flushes and closes; the file is complete after it. After a failed write the file is
    // left as it is on the disk (see append) and the failure is returned.
    Result<void> close();
    // Whether a write failed (the file then needs the repair of a crashed one).
    bool failed() const { return failed_; }

    // Opens a closed recording again to add the attributes known only at the end.
    static Result<void> add_attributes(const std::string& path, const std::vector<Attr>& attributes);

private:
    struct Group;
    RecordingFile() = default;
    Result<void> write_pending(Group& group);

    Hid file_;
    std::vector<Group> groups_;
    Hid gaps_;
    std::uint64_t gap_rows_ = 0;
    bool failed_ = false;
};

// Keeps the HDF5 library from printing its error stack on this thread (each thread has
// its own); errors are reported through h5_error().
void quiet_errors();

// The HDF5 error stack as an Io error: the operating system's error where HDF5 names one.
Error h5_error(const std::string& what);

}  // namespace kestrix::record
