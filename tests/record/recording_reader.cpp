/*
 * Loads group 0 of an HDF5 recording into plain vectors and compares its codes with the simulated
 * signal. read_recording opens the file, then fills a Recording through small helpers for
 * datasets, text attributes and numbers; what is absent comes back empty, so a file without a
 * summary can still be read. mismatches then works on that copy alone, with the file already
 * closed.
 */
#include "recording_reader.hpp"

#include <gtest/gtest.h>

#include "kestrix_sim/signal.hpp"

namespace kestrix::test {

namespace {

// Releases an HDF5 identifier at the end of its scope. H5Idec_ref takes identifiers of every kind,
// so one type serves files, datasets, spaces and attributes; a negative one comes from a failed
// call and is left alone.
struct Closer {
    hid_t id;
    ~Closer() {
        if (id >= 0) H5Idec_ref(id);
    }
};

// Reads a dataset of one or two dimensions into one row-major vector: 5000 rows of 12 give 60000
// elements and columns = 12. A missing dataset gives an empty vector and leaves columns as it was.
template <typename T>
std::vector<T> read_all(hid_t file, const char* name, hid_t type, std::size_t& columns) {
    const Closer d{H5Dopen2(file, name, H5P_DEFAULT)};
    if (d.id < 0) return {};
    const Closer space{H5Dget_space(d.id)};
    hsize_t dims[2] = {0, 1};
    const int rank = H5Sget_simple_extent_dims(space.id, dims, nullptr);
    columns = rank == 2 ? dims[1] : 1;
    std::vector<T> out(dims[0] * columns);
    if (!out.empty()) {
        EXPECT_GE(H5Dread(d.id, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()), 0) << name;
    }
    return out;
}

std::vector<std::string> read_texts(hid_t object, const char* name) {
    if (H5Aexists(object, name) <= 0) return {};
    const Closer a{H5Aopen(object, name, H5P_DEFAULT)};
    const Closer space{H5Aget_space(a.id)};
    const auto n = static_cast<std::size_t>(H5Sget_simple_extent_npoints(space.id));
    const Closer type{H5Tcopy(H5T_C_S1)};
    // With variable-length strings HDF5 allocates each text itself and fills raw with pointers,
    // which are copied and then given back through H5free_memory.
    H5Tset_size(type.id, H5T_VARIABLE);
    H5Tset_cset(type.id, H5T_CSET_UTF8);
    std::vector<char*> raw(n, nullptr);
    std::vector<std::string> out;
    if (H5Aread(a.id, type.id, raw.data()) < 0) return out;
    for (char* s : raw) {
        out.emplace_back(s ? s : "");
        H5free_memory(s);
    }
    return out;
}

// An empty result means the attribute is absent or unreadable, which keeps it apart from a stored
// 0.
std::optional<std::uint64_t> read_number(hid_t object, const char* name) {
    if (H5Aexists(object, name) <= 0) return std::nullopt;
    const Closer a{H5Aopen(object, name, H5P_DEFAULT)};
    std::uint64_t v = 0;
    if (H5Aread(a.id, H5T_NATIVE_UINT64, &v) < 0) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Recording> read_recording(const std::string& path, bool swmr) {
    // Stops HDF5 from printing its error stack, since failing to open a file is an ordinary answer
    // here, for example while a test polls one being written.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const Closer file{H5Fopen(path.c_str(), H5F_ACC_RDONLY | (swmr ? H5F_ACC_SWMR_READ : 0u), H5P_DEFAULT)};
    if (file.id < 0) return std::nullopt;
    Recording r;
    r.codes = read_all<std::int16_t>(file.id, "group0/codes", H5T_NATIVE_INT16, r.channels);
    std::size_t one = 0;
    // Kept apart from times being empty: a recording may have the dataset but no points yet.
    r.has_times = H5Lexists(file.id, "group0/times", H5P_DEFAULT) > 0;
    if (r.has_times) {
        r.times = read_all<std::uint64_t>(file.id, "group0/times", H5T_NATIVE_UINT64, one);
        r.invalid = read_all<std::uint8_t>(file.id, "group0/invalid", H5T_NATIVE_UINT8, one);
    }
    const Closer group{H5Gopen2(file.id, "group0", H5P_DEFAULT)};
    r.channel_names = read_texts(group.id, "channels");
    r.ranges = read_texts(group.id, "ranges");
    if (auto end = read_texts(file.id, "end"); !end.empty()) r.end = end.front();
    if (auto mode = read_texts(file.id, "mode"); !mode.empty()) r.mode = mode.front();
    r.points_group0 = read_number(file.id, "points_group0");
    return r;
}

std::size_t mismatches(const Recording& r, const std::vector<unsigned>& channels) {
    static const sim::SignalModel signal;
    std::size_t bad = 0;
    EXPECT_EQ(r.channels, channels.size());
    EXPECT_EQ(r.times.size(), r.points());
    for (std::size_t i = 0; i < r.points() && i < r.times.size(); ++i)
        for (std::size_t c = 0; c < channels.size(); ++c) {
            // Integer division drops the fraction of a sample: times 6400 and 6463 both give
            // sample 100.
            const std::int16_t expected = signal.sample(channels[c], r.times[i] / 64);
            // bad++ runs only after a difference, so every mismatch is counted but just the first
            // five are printed; seven differences give five messages and a result of 7.
            if (r.codes[i * r.channels + c] != expected && bad++ < 5)
                ADD_FAILURE() << "point " << i << " channel " << channels[c] << ": " << r.codes[i * r.channels + c]
                              << ", signal " << expected;
        }
    return bad;
}

}  // namespace kestrix::test
