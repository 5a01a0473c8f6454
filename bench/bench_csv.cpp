// CSV output of a 12-channel capture with time stamps. Baseline: the same numbers
// and separators formatted with std::to_chars into memory, with no file behind it.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_points.hpp"
#include "kestrix/capture.hpp"

namespace kestrix::bench {
namespace {

constexpr std::size_t kPoints = 400'000;

Capture make_capture() {
    constexpr std::size_t ppp = points_per_packet(180);
    std::vector<std::uint8_t> d(datagram_size(ppp));
    PointPacket packet;
    Capture c;
    c.reserve(kPoints);
    for (std::size_t first = 0; first < kPoints; first += ppp) {
        const std::size_t n = std::min(ppp, kPoints - first);
        d.resize(datagram_size(n));
        write_points(d.data(), 0, static_cast<std::uint32_t>(first), n, false, false);
        if (!parse_point_packet_into(d, packet) || !c.add(packet)) std::abort();
    }
    return c;
}

// The numbers of every row and their separators, formatted with std::to_chars into a
// reused buffer.
std::size_t to_chars_baseline(const Capture& c, std::vector<char>& buffer) {
    std::size_t total = 0;
    char* const begin = buffer.data();
    char* const flush_at = begin + buffer.size() - 256;
    char* p = begin;
    const auto times = c.times(0);
    const auto sources = c.sources(0);
    std::span<const std::int16_t> cols[12];
    for (int ch = 0; ch < 12; ++ch) cols[ch] = *c.column(0, ch);
    for (std::size_t j = 0; j < c.points(0); ++j) {
        p = std::to_chars(p, p + 24, 0).ptr;
        *p++ = ',';
        p = std::to_chars(p, p + 24, j).ptr;
        *p++ = ',';
        p = std::to_chars(p, p + 24, times[j]).ptr;
        *p++ = ',';
        p = std::to_chars(p, p + 24, sources[j]).ptr;
        for (const auto& col : cols) {
            *p++ = ',';
            p = std::to_chars(p, p + 24, col[j]).ptr;
        }
        *p++ = '\n';
        if (p >= flush_at) {
            total += static_cast<std::size_t>(p - begin);
            p = begin;
        }
    }
    return total + static_cast<std::size_t>(p - begin);
}

// Elapsed time of writing a new file at path with `write` (returning the bytes
// written), added to `seconds`. The file of the write before is removed first, outside
// the time: what it costs to discard an old file is not part of writing the new one.
template <typename F>
std::size_t timed_new_file(const std::filesystem::path& path, F write, double& seconds) {
    std::filesystem::remove(path);
    const auto start = Clock::now();
    const std::size_t bytes = write();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return bytes;
}

}  // namespace
}  // namespace kestrix::bench

int main() {
    using namespace kestrix::bench;
    const kestrix::Capture capture = make_capture();
    std::vector<char> buffer(std::size_t{1} << 20);
    const double bare = best_rate([&] { return to_chars_baseline(capture, buffer); });

    std::size_t text = 0;
    const double memory = best_rate([&] {
        text = 0;
        auto r = capture.write_csv([&](std::span<const char> chunk) -> kestrix::Result<void> {
            text += chunk.size();
            return {};
        });
        if (!r) std::abort();
        return text;
    });

    const auto path = std::filesystem::temp_directory_path() / fmt::format("kestrix_bench_{}.csv", ::getpid());
    // Elapsed time: the file is written on a second thread while the text is formatted.
    const auto write_file = [&] {
        if (!capture.write_csv_file(path.string())) std::abort();
        return text;
    };
    const double file = best_measured_rate([&](double& seconds) { return timed_new_file(path, write_file, seconds); });
    // The file system's own share: the same text, already formatted, written in the same chunks.
    std::string whole;
    (void)capture.write_csv([&](std::span<const char> chunk) -> kestrix::Result<void> {
        whole.append(chunk.data(), chunk.size());
        return {};
    });
    const auto write_text = [&] {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::abort();
        std::setvbuf(f, nullptr, _IONBF, 0);
        for (std::size_t at = 0; at < whole.size(); at += std::size_t{1} << 20)
            if (std::fwrite(whole.data() + at, 1, std::min(whole.size() - at, std::size_t{1} << 20), f) == 0)
                std::abort();
        std::fclose(f);
        return whole.size();
    };
    const double raw = best_measured_rate([&](double& seconds) { return timed_new_file(path, write_text, seconds); });
    std::filesystem::remove(path);

    fmt::print("CSV of {} points, 12 channels with time stamps ({:.1f} MB of text):\n", kPoints, text / 1e6);
    fmt::print("  std::to_chars of the same numbers into memory: {:.0f} MB/s\n", bare / 1e6);
    fmt::print("  write_csv into memory:                         {:.0f} MB/s (ratio {:.2f})\n", memory / 1e6,
               memory / bare);
    fmt::print("  write_csv_file to {}:            {:.0f} MB/s (ratio {:.2f}; target at least 0.8: {})\n",
               path.parent_path().string(), file / 1e6, file / bare, file >= 0.8 * bare ? "met" : "NOT met");
    fmt::print("  the same text, already formatted, written to that file: {:.0f} MB/s\n", raw / 1e6);
}
