// Reads a recording back with the HDF5 library alone, as any reader of the file would,
// and checks its points against the simulated card's signal.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::test {

struct Recording {
    std::size_t channels = 0;
    std::vector<std::int16_t> codes;  // row-major, `channels` per point
    std::vector<std::uint64_t> times;
    std::vector<std::uint8_t> invalid;
    bool has_times = false;
    std::vector<std::string> channel_names;
    std::vector<std::string> ranges;
    std::optional<std::string> end;  // the run's end as the summary states it
    std::optional<std::uint64_t> points_group0;
    std::string mode;
    std::size_t points() const { return channels ? codes.size() / channels : 0; }
};

// The recording at path, or nothing when HDF5 cannot open it (swmr: as a reader that
// follows a file still being written).
std::optional<Recording> read_recording(const std::string& path, bool swmr = false);

// Points of group 0 whose codes differ from the simulated signal at their sample, with
// the channel indices of the group (identity kernel: the sample at floor(time / 64)).
std::size_t mismatches(const Recording& r, const std::vector<unsigned>& channels);

}  // namespace kestrix::test
