#include "h5file.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kestrix::record {

namespace {

// Filter number of Blosc, as registered with the HDF Group; its LZ4 codec with byte
// shuffle is the fast compression.
constexpr H5Z_filter_t kBloscFilter = 32001;
constexpr unsigned kBloscLz4 = 1;
// Metadata is gathered in blocks this large near the start of the file, so that a full
// disk rarely leaves the chunk index without room.
constexpr hsize_t kMetaBlockBytes = 1 << 20;

struct WalkState {
    int os_errno = 0;
    std::string detail;
};

herr_t walk(unsigned n, const H5E_error2_t* e, void* data) {
    auto* state = static_cast<WalkState*>(data);
    const char* desc = e->desc ? e->desc : "";
    if (const char* at = std::strstr(desc, "errno = "); at && state->os_errno == 0)
        state->os_errno = std::atoi(at + 8);
    if (n == 0) state->detail = desc;
    return 0;
}

Result<Hid> check(hid_t id, const std::string& what) {
    if (id < 0) return fail(h5_error(what));
    return Hid(id);
}

Result<void> check(herr_t status, const std::string& what) {
    if (status < 0) return fail(h5_error(what));
    return {};
}

Hid text_type() {
    Hid t(H5Tcopy(H5T_C_S1));
    H5Tset_size(t.get(), H5T_VARIABLE);
    H5Tset_cset(t.get(), H5T_CSET_UTF8);
    return t;
}

Result<void> write_attribute(hid_t object, const Attr& attr) {
    const std::string what = fmt::format("attribute {}", attr.name);
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using V = std::decay_t<decltype(v)>;
            hsize_t n = 1;
            hid_t type = H5I_INVALID_HID;
            Hid owned;
            const void* data = &v;
            std::vector<const char*> texts;
            if constexpr (std::is_same_v<V, std::int64_t>) {
                type = H5T_NATIVE_INT64;
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                type = H5T_NATIVE_UINT64;
            } else if constexpr (std::is_same_v<V, double>) {
                type = H5T_NATIVE_DOUBLE;
            } else if constexpr (std::is_same_v<V, std::string>) {
                owned = text_type();
                type = owned.get();
                texts.push_back(v.c_str());
                data = texts.data();
            } else {
                n = v.size();
                if constexpr (std::is_same_v<V, std::vector<std::string>>) {
                    owned = text_type();
                    type = owned.get();
                    for (const auto& s : v) texts.push_back(s.c_str());
                    data = texts.data();
                } else {
                    type = std::is_same_v<V, std::vector<double>> ? H5T_NATIVE_DOUBLE : H5T_NATIVE_INT64;
                    data = v.data();
                }
            }
            constexpr bool scalar = std::is_arithmetic_v<V> || std::is_same_v<V, std::string>;
            KESTRIX_TRY_ASSIGN(const Hid space, check(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr), what));
            if (H5Aexists(object, attr.name.c_str()) > 0) H5Adelete(object, attr.name.c_str());
            KESTRIX_TRY_ASSIGN(const Hid a, check(H5Acreate2(object, attr.name.c_str(), type, space.get(), H5P_DEFAULT,
                                                             H5P_DEFAULT),
                                                  what));
            return check(H5Awrite(a.get(), type, data), what);
        },
        attr.value);
}

Result<void> write_attributes(hid_t object, const std::vector<Attr>& attributes) {
    for (const Attr& a : attributes) KESTRIX_TRY(write_attribute(object, a));
    return {};
}

Result<void> add_filters(hid_t dcpl, Compression compression, std::size_t element_size) {
    switch (compression) {
    case Compression::None: return {};
    case Compression::Gzip:
        KESTRIX_TRY(check(H5Pset_shuffle(dcpl), "shuffle filter"));
        return check(H5Pset_deflate(dcpl, 1), "deflate filter");
    case Compression::Lz4: {
        // Slots 0-3 are the filter's own; then level, shuffle (1 = bytes) and codec.
        const unsigned values[7] = {0, 0, 0, static_cast<unsigned>(element_size), 5, 1, kBloscLz4};
        return check(H5Pset_filter(dcpl, kBloscFilter, H5Z_FLAG_OPTIONAL, 7, values), "Blosc filter");
    }
    }
    return {};
}

// An empty dataset of `columns` columns (0: one-dimensional) that grows without bound.
Result<Hid> extendable(hid_t parent, const char* name, hid_t type, std::size_t columns, Compression compression) {
    const int rank = columns == 0 ? 1 : 2;
    const hsize_t dims[2] = {0, columns};
    const hsize_t max[2] = {H5S_UNLIMITED, columns};
    const hsize_t chunk[2] = {kChunkRows, columns};
    KESTRIX_TRY_ASSIGN(const Hid space, check(H5Screate_simple(rank, dims, max), name));
    KESTRIX_TRY_ASSIGN(const Hid dcpl, check(H5Pcreate(H5P_DATASET_CREATE), name));
    KESTRIX_TRY(check(H5Pset_chunk(dcpl.get(), rank, chunk), name));
    KESTRIX_TRY(check(H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER), name));
    KESTRIX_TRY(add_filters(dcpl.get(), compression, H5Tget_size(type)));
    // Chunks are written whole or rewritten from their start, so a cache would only copy.
    KESTRIX_TRY_ASSIGN(const Hid dapl, check(H5Pcreate(H5P_DATASET_ACCESS), name));
    KESTRIX_TRY(check(H5Pset_chunk_cache(dapl.get(), 0, 0, 1.0), name));
    return check(H5Dcreate2(parent, name, type, space.get(), H5P_DEFAULT, dcpl.get(), dapl.get()), name);
}

// Writes `count` rows of `columns` values from `data` at row `at`, growing the dataset
// to hold them.
Result<void> write_at(hid_t dataset, hid_t type, std::size_t columns, std::uint64_t at, std::size_t count,
                      const void* data) {
    const int rank = columns == 0 ? 1 : 2;
    const hsize_t end[2] = {at + count, columns};
    hsize_t extent[2] = {0, 0};
    {
        const Hid current(H5Dget_space(dataset));
        H5Sget_simple_extent_dims(current.get(), extent, nullptr);
    }
    if (extent[0] < end[0]) KESTRIX_TRY(check(H5Dset_extent(dataset, end), "extending a dataset"));
    const Hid file_space(H5Dget_space(dataset));
    const hsize_t start[2] = {at, 0};
    const hsize_t size[2] = {count, columns};
    KESTRIX_TRY(check(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, size, nullptr), "selection"));
    KESTRIX_TRY_ASSIGN(const Hid memory, check(H5Screate_simple(rank, size, nullptr), "selection"));
    return check(H5Dwrite(dataset, type, memory.get(), file_space.get(), H5P_DEFAULT, data), "writing points");
}

// The file's length made to cover everything HDF5 has placed in it (its end of
// allocation). Chunks are placed whole but may be written in part; without this, a file
// left by a crash ends before its last chunk, and HDF5 refuses to open it as truncated.
// The length added is a hole in the file: it takes no disk space.
Result<void> cover_allocation(hid_t file) {
    haddr_t eoa = 0;
    void* handle = nullptr;
    KESTRIX_TRY(check(H5Fget_eoa(file, &eoa), "the file's end"));
    KESTRIX_TRY(check(H5Fget_vfd_handle(file, H5P_DEFAULT, &handle), "the file's end"));
    const int fd = *static_cast<int*>(handle);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::from_os(errno));
    if (static_cast<haddr_t>(st.st_size) < eoa && ::ftruncate(fd, static_cast<off_t>(eoa)) != 0)
        return fail(Error::from_os(errno));
    return {};
}

}  // namespace

void Hid::reset() {
    if (id_ >= 0) H5Idec_ref(id_);
    id_ = H5I_INVALID_HID;
}

Error h5_error(const std::string& what) {
    WalkState state;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, walk, &state);
    H5Eclear2(H5E_DEFAULT);
    if (state.os_errno != 0) return Error::io(std::error_code(state.os_errno, std::generic_category()));
    return Error::io(std::errc::io_error, fmt::format("{}: {}", what, state.detail.empty() ? "HDF5 error" : state.detail));
}

const char* compression_name(Compression c) {
    switch (c) {
    case Compression::None: return "none";
    case Compression::Lz4: return "lz4";
    case Compression::Gzip: return "gzip";
    }
    return "none";
}

bool compression_available(Compression c) {
    switch (c) {
    case Compression::None: return true;
    case Compression::Gzip: return H5Zfilter_avail(H5Z_FILTER_DEFLATE) > 0 && H5Zfilter_avail(H5Z_FILTER_SHUFFLE) > 0;
    case Compression::Lz4: return H5Zfilter_avail(kBloscFilter) > 0;
    }
    return false;
}

struct RecordingFile::Group {
    int index = 0;
    std::size_t channels = 0;
    bool timestamps = false;
    Hid codes, times, sources, invalid;
    // The chunk under way: rows [0, staged) of it, of which [0, written) are in the file.
    std::vector<std::int16_t> staged_codes;
    std::vector<std::uint64_t> staged_times;
    std::vector<std::uint8_t> staged_sources, staged_invalid;
    std::size_t staged = 0;
    std::size_t written = 0;
    std::uint64_t base = 0;     // file row of the chunk's first row
    std::uint64_t flushed = 0;  // rows in the file as of the last flush
};

RecordingFile::RecordingFile(RecordingFile&&) noexcept = default;
RecordingFile& RecordingFile::operator=(RecordingFile&&) noexcept = default;
RecordingFile::~RecordingFile() = default;

void quiet_errors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

Result<RecordingFile> RecordingFile::create(const std::string& path, bool overwrite, const std::vector<Attr>& attributes,
                                            const std::vector<GroupLayout>& groups, Compression compression) {
    // A file the program could not close is left as it is at exit: the library's own
    // clean-up would write to it (and fails on what the failed write left behind).
    H5dont_atexit();
    quiet_errors();
    if (!overwrite && std::filesystem::exists(path))
        return fail(Error::io(std::errc::file_exists, "the file exists"));
    KESTRIX_TRY_ASSIGN(const Hid fapl, check(H5Pcreate(H5P_FILE_ACCESS), path));
    // The newest format: the one readers can follow while it is written.
    KESTRIX_TRY(check(H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), path));
    KESTRIX_TRY(check(H5Pset_meta_block_size(fapl.get(), kMetaBlockBytes), path));
    // No lock on the file: a reader that looks for the recording before it is made would
    // otherwise make the recorder fail. The program made the file itself (one writer), and a
    // reader that does not follow growing files is refused by the file's own "being
    // written" mark.
    KESTRIX_TRY(check(H5Pset_file_locking(fapl.get(), false, true), path));
    RecordingFile f;
    KESTRIX_TRY_ASSIGN(f.file_, check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), path));
    KESTRIX_TRY(write_attributes(f.file_.get(), attributes));
    for (const GroupLayout& layout : groups) {
        KESTRIX_TRY_ASSIGN(const Hid g, check(H5Gcreate2(f.file_.get(), fmt::format("group{}", layout.group).c_str(),
                                                         H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                                              "group"));
        KESTRIX_TRY(write_attributes(g.get(), layout.attributes));
        Group group;
        group.index = layout.group;
        group.channels = layout.channels;
        group.timestamps = layout.timestamps;
        KESTRIX_TRY_ASSIGN(group.codes, extendable(g.get(), "codes", H5T_NATIVE_INT16, layout.channels, compression));
        group.staged_codes.resize(kChunkRows * layout.channels);
        if (layout.timestamps) {
            KESTRIX_TRY_ASSIGN(group.times, extendable(g.get(), "times", H5T_NATIVE_UINT64, 0, compression));
            KESTRIX_TRY_ASSIGN(group.sources, extendable(g.get(), "sources", H5T_NATIVE_UINT8, 0, compression));
            KESTRIX_TRY_ASSIGN(group.invalid, extendable(g.get(), "invalid", H5T_NATIVE_UINT8, 0, compression));
            group.staged_times.resize(kChunkRows);
            group.staged_sources.resize(kChunkRows);
            group.staged_invalid.resize(kChunkRows);
        }
        f.groups_.push_back(std::move(group));
    }
    KESTRIX_TRY_ASSIGN(f.gaps_, extendable(f.file_.get(), "gaps", H5T_NATIVE_UINT64, 5, Compression::None));
    KESTRIX_TRY(write_attribute(f.gaps_.get(), {"columns", std::vector<std::string>{"group", "index", "time_before",
                                                                                     "time_after", "missing"}}));
    KESTRIX_TRY(check(H5Fstart_swmr_write(f.file_.get()), "single-writer/multiple-reader mode"));
    return f;
}

Result<void> RecordingFile::write_pending(Group& group) {
    if (group.staged == group.written) return {};
    // A chunk is rewritten from its start, so that it never holds half of what it shows.
    auto write = [&]() -> Result<void> {
        KESTRIX_TRY(write_at(group.codes.get(), H5T_NATIVE_INT16, group.channels, group.base, group.staged,
                             group.staged_codes.data()));
        if (!group.timestamps) return {};
        KESTRIX_TRY(write_at(group.times.get(), H5T_NATIVE_UINT64, 0, group.base, group.staged, group.staged_times.data()));
        KESTRIX_TRY(write_at(group.sources.get(), H5T_NATIVE_UINT8, 0, group.base, group.staged, group.staged_sources.data()));
        return write_at(group.invalid.get(), H5T_NATIVE_UINT8, 0, group.base, group.staged, group.staged_invalid.data());
    };
    if (auto done = write(); !done) {
        failed_ = true;
        return done;
    }
    group.written = group.staged;
    return {};
}

void copy_rows(const RowsInto& to, std::size_t to_at, const Rows& from, std::size_t from_at, std::size_t n,
               std::size_t channels, bool timestamps) {
    std::memcpy(to.codes.data() + to_at * channels, from.codes.data() + from_at * channels,
                n * channels * sizeof(std::int16_t));
    if (!timestamps) return;
    std::memcpy(to.times.data() + to_at, from.times.data() + from_at, n * sizeof(std::uint64_t));
    std::memcpy(to.sources.data() + to_at, from.sources.data() + from_at, n);
    std::memcpy(to.invalid.data() + to_at, from.invalid.data() + from_at, n);
}

Result<void> RecordingFile::append(int g, const Rows& rows) {
    if (failed_) return fail(Error::io(std::errc::io_error, "an earlier write failed"));
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& x) { return x.index == g; });
    if (it == groups_.end()) return fail(Error::invalid_argument(fmt::format("group {} is not recorded", g)));
    Group& group = *it;
    std::size_t done = 0;
    while (done < rows.rows) {
        const std::size_t n = std::min(rows.rows - done, kChunkRows - group.staged);
        copy_rows({group.staged_codes, group.staged_times, group.staged_sources, group.staged_invalid}, group.staged, rows,
                  done, n, group.channels, group.timestamps);
        group.staged += n;
        done += n;
        if (group.staged == kChunkRows) {
            KESTRIX_TRY(write_pending(group));
            group.base += kChunkRows;
            group.staged = group.written = 0;
        }
    }
    return {};
}

Result<void> RecordingFile::add_gap(const Gap& gap) {
    if (failed_) return fail(Error::io(std::errc::io_error, "an earlier write failed"));
    const std::uint64_t row[5] = {gap.group, gap.index, gap.time_before, gap.time_after, gap.missing};
    KESTRIX_TRY(write_at(gaps_.get(), H5T_NATIVE_UINT64, 5, gap_rows_, 1, row));
    ++gap_rows_;
    return {};
}

Result<void> RecordingFile::flush() {
    if (failed_) return fail(Error::io(std::errc::io_error, "an earlier write failed"));
    for (Group& group : groups_) KESTRIX_TRY(write_pending(group));
    KESTRIX_TRY(check(H5Fflush(file_.get(), H5F_SCOPE_GLOBAL), "flushing the file"));
    KESTRIX_TRY(cover_allocation(file_.get()));
    for (Group& group : groups_) group.flushed = group.base + group.written;
    return {};
}

std::uint64_t RecordingFile::bytes() const {
    std::uint64_t total = 0;
    for (const Group& group : groups_)
        total += group.flushed * (group.channels * 2 + (group.timestamps ? 10 : 0));
    return total;
}

std::uint64_t RecordingFile::rows(int g) const {
    for (const Group& group : groups_)
        if (group.index == g) return group.flushed;
    return 0;
}

Result<void> RecordingFile::close() {
    if (failed_) {
        // Closing would write the library's view of the file, which the failed write made
        // wrong; what the last flush left on the disk is kept instead.
        for (Group& group : groups_) group.codes.forget(), group.times.forget(), group.sources.forget(), group.invalid.forget();
        gaps_.forget();
        file_.forget();
        return fail(Error::io(std::errc::io_error, "an earlier write failed"));
    }
    Result<void> flushed = flush();
    for (Group& group : groups_) group.codes.reset(), group.times.reset(), group.sources.reset(), group.invalid.reset();
    gaps_.reset();
    if (!file_.valid()) return flushed;
    const hid_t id = file_.get();
    H5Iinc_ref(id);
    file_.reset();
    KESTRIX_TRY(check(H5Fclose(id), "closing the file"));
    return flushed;
}

Result<void> RecordingFile::add_attributes(const std::string& path, const std::vector<Attr>& attributes) {
    quiet_errors();
    KESTRIX_TRY_ASSIGN(const Hid fapl, check(H5Pcreate(H5P_FILE_ACCESS), path));
    KESTRIX_TRY(check(H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), path));
    // Readers that follow the file may still have it open; see create().
    KESTRIX_TRY(check(H5Pset_file_locking(fapl.get(), false, true), path));
    KESTRIX_TRY_ASSIGN(Hid file, check(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl.get()), path));
    KESTRIX_TRY(write_attributes(file.get(), attributes));
    const hid_t id = file.get();
    H5Iinc_ref(id);
    file.reset();
    return check(H5Fclose(id), "closing the file");
}

}  // namespace kestrix::record
