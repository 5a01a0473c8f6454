// The recorder without a card: packets handed to it come out in the file in order, and a
// break in the time stamps of a paced run lands in the gap table.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "acquire_support.hpp"
#include "recorder.hpp"
#include "recording_reader.hpp"

namespace kestrix::record {
namespace {

// Points of two channels at the given time stamps; codes count up from `first_code`.
struct Packet {
    std::vector<std::int16_t> codes;
    std::vector<std::uint64_t> times;
    std::vector<std::uint8_t> sources, invalid;
    DecodedPacket decoded;

    Packet(std::vector<std::uint64_t> t, std::int16_t first_code) : times(std::move(t)) {
        codes.resize(times.size() * 2);
        std::iota(codes.begin(), codes.end(), first_code);
        sources.assign(times.size(), 4);
        invalid.assign(times.size(), 0);
        decoded.header.points = times.size();
        decoded.header.channel_mask = 0x3;
        decoded.header.timestamps = true;
        decoded.channels = 2;
        decoded.codes = codes;
        decoded.times = times;
        decoded.sources = sources;
        decoded.invalid = invalid;
    }
};

std::vector<std::uint64_t> stamps(std::uint64_t first, std::size_t n, std::uint64_t step) {
    std::vector<std::uint64_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = first + i * step;
    return t;
}

std::vector<std::uint64_t> gap_rows(const std::string& path) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t gaps = H5Dopen2(file, "gaps", H5P_DEFAULT);
    const hid_t space = H5Dget_space(gaps);
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    std::vector<std::uint64_t> rows(dims[0] * dims[1]);
    if (!rows.empty()) H5Dread(gaps, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data());
    H5Sclose(space);
    H5Dclose(gaps);
    H5Fclose(file);
    return rows;
}

class RecorderGaps : public ::testing::TestWithParam<std::optional<double>> {};

TEST_P(RecorderGaps, ABreakInAPacedRunIsATableRow) {
    const std::string path = test::temp_path("gaps.h5");
    const GroupLayout layout{.group = 0, .channels = 2, .timestamps = true, .attributes = {}};
    auto file = RecordingFile::create(path, true, {}, {layout}, Compression::None);
    ASSERT_TRUE(file) << file.error().display();
    RecorderConfig config;
    config.time_step = GetParam();
    // A pool of its minimum size, so that blocks are handed over and reused many times.
    config.queue_bytes = 0;
    Recorder recorder(std::move(*file), {layout}, config);
    // 100 000 points every 256 (four samples), then 10 missing, then 60 000 more: the
    // blocks and the file's chunks both end in the middle of the run.
    const Packet before(stamps(0, 100'000, 256), -5000);
    const Packet after(stamps(110'000 * 256, 60'000, 256), 7000);
    ASSERT_TRUE(recorder.push(before.decoded));
    ASSERT_TRUE(recorder.push(after.decoded));
    ASSERT_TRUE(recorder.finish());
    EXPECT_EQ(recorder.stats().in_file[0], 160'000u);

    const auto rec = test::read_recording(path);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->points(), 160'000u);
    std::vector<std::int16_t> expected(before.codes);
    expected.insert(expected.end(), after.codes.begin(), after.codes.end());
    EXPECT_EQ(rec->codes, expected);
    EXPECT_EQ(rec->times.front(), 0u);
    EXPECT_EQ(rec->times.back(), (110'000u + 59'999u) * 256u);
    if (GetParam()) {
        EXPECT_EQ(gap_rows(path), (std::vector<std::uint64_t>{0, 100'000, 99'999 * 256, 110'000 * 256, 10'000}));
        EXPECT_EQ(recorder.stats().gaps, 1u);
    } else {
        EXPECT_TRUE(gap_rows(path).empty()) << "a triggered run has no regular step";
    }
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Steps, RecorderGaps, ::testing::Values(std::optional<double>(256.0), std::nullopt),
                         [](const auto& info) { return info.param ? std::string("paced") : std::string("triggered"); });

}  // namespace
}  // namespace kestrix::record
