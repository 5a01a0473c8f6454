// The recorder's write path on the disk of the build folder, without the card: decoded
// packets of twelve inputs with time stamps go through the block pool and the writer
// thread into an uncompressed recording, timed until the file is on the disk. Baseline:
// a plain sequential write of as many bytes to the same folder (8 MB blocks, fdatasync),
// in the same run. Target ratio at least 0.85.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "recorder.hpp"

namespace kestrix::bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
    fmt::print(stderr, "{}\n", message);
    std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void sync_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::fdatasync(fd) != 0) die(fmt::format("cannot sync {}", path));
    ::close(fd);
}

double plain_write(const std::string& path, std::uint64_t bytes) {
    std::vector<std::uint8_t> block(std::size_t{8} << 20);
    std::iota(block.begin(), block.end(), std::uint8_t{0});
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::uint64_t left = bytes; left > 0;) {
        const auto n = ::write(fd, block.data(), std::min<std::uint64_t>(left, block.size()));
        if (n <= 0) die(fmt::format("cannot write {}", path));
        left -= static_cast<std::uint64_t>(n);
    }
    ::fdatasync(fd);
    ::close(fd);
    return seconds_since(t0);
}

double record(const std::string& path, std::uint64_t points) {
    constexpr std::size_t kChannels = 12;
    constexpr std::size_t kPacketPoints = 235;  // a jumbo packet of twelve inputs with time stamps
    std::vector<std::int16_t> codes(kPacketPoints * kChannels);
    std::iota(codes.begin(), codes.end(), std::int16_t{-1000});
    std::vector<std::uint64_t> times(kPacketPoints);
    std::vector<std::uint8_t> sources(kPacketPoints, 4), invalid(kPacketPoints, 0);
    DecodedPacket packet;
    packet.header.channel_mask = 0xFFF;
    packet.header.timestamps = true;
    packet.channels = kChannels;
    const record::GroupLayout layout{.group = 0, .channels = kChannels, .timestamps = true, .attributes = {}};

    const auto t0 = Clock::now();
    auto file = record::RecordingFile::create(path, true, {}, {layout}, record::Compression::None);
    if (!file) die(fmt::format("{}", file.error().display()));
    record::Recorder recorder(std::move(*file), {layout}, {});
    for (std::uint64_t done = 0; done < points;) {
        const std::size_t n = std::min<std::uint64_t>(kPacketPoints, points - done);
        for (std::size_t i = 0; i < n; ++i) times[i] = (done + i) * 256;
        packet.header.points = n;
        packet.codes = {codes.data(), n * kChannels};
        packet.times = {times.data(), n};
        packet.sources = {sources.data(), n};
        packet.invalid = {invalid.data(), n};
        if (!recorder.push(packet)) die(fmt::format("the recorder failed"));
        recorder.tick();
        done += n;
    }
    if (auto done = recorder.finish(); !done) die(fmt::format("{}", done.error().display()));
    sync_file(path);
    return seconds_since(t0);
}

}  // namespace
}  // namespace kestrix::bench

// Usage: bench_record_disk [FOLDER] (default: the current folder), on the disk to measure.
int main(int argc, char** argv) {
    using namespace kestrix::bench;
    const char* env = std::getenv("BENCH_RECORD_POINTS");
    const std::uint64_t points = env ? static_cast<std::uint64_t>(std::atof(env)) : 20'000'000;
    const std::string folder = argc > 1 ? argv[1] : ".";
    std::filesystem::create_directories(folder);
    const std::string recorded = folder + "/bench-record-disk.h5", plain = folder + "/bench-record-disk.bin";
    // Turn about, best of two each: the disk is shared, and its cache is not empty at the start.
    double t_record = 1e300, t_plain = 1e300;
    std::uint64_t bytes = 0;
    for (int round = 0; round < 2; ++round) {
        t_record = std::min(t_record, record(recorded, points));
        bytes = std::filesystem::file_size(recorded);
        std::filesystem::remove(recorded);
        t_plain = std::min(t_plain, plain_write(plain, bytes));
        std::filesystem::remove(plain);
    }
    fmt::print("{} points of 12 inputs with time stamps, {:.0f} MB file, in {} (best of two each):\n", points,
               static_cast<double>(bytes) / 1e6, std::filesystem::absolute(folder).string());
    fmt::print("  recorder (pool, writer thread, HDF5, to the disk): {:.0f} MB/s ({:.2f} s)\n",
               static_cast<double>(bytes) / t_record / 1e6, t_record);
    fmt::print("  plain sequential write of as many bytes:           {:.0f} MB/s ({:.2f} s)\n",
               static_cast<double>(bytes) / t_plain / 1e6, t_plain);
    fmt::print("  ratio to the plain write: {:.2f}; target at least 0.85: {}\n", t_plain / t_record,
               t_plain / t_record >= 0.85 ? "met" : "NOT met");
}
