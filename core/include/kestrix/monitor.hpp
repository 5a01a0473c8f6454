// Statistics windows and the raw capture buffer, read through registers without
// starting an acquisition.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "kestrix/board.hpp"
#include "kestrix/error.hpp"
#include "kestrix/reg.hpp"
#include "kestrix/regmap.hpp"

namespace kestrix {

// Statistics window: 0 = 1 ms, 1 = 100 ms, 2 = 1 s of the 100 MHz sample clock.
enum class Window : std::uint8_t { Ms1, Ms100, S1 };

// Statistics of one input over one window, in ADC codes.
struct Stats {
    double mean = 0;
    double rms = 0;  // about the mean
    double min = 0;
    double max = 0;
    bool operator==(const Stats&) const = default;
};

inline constexpr int kRawPoints = kRawRows;
inline constexpr std::uint8_t kMaxCaptureDecimation = 15;

struct RawCapture {
    std::array<std::array<std::int16_t, kRawPoints>, kChannels> samples{};  // [channel][point], oldest first
    std::uint8_t decimation = 0;  // points are 2^decimation samples apart
};

// The window of index n (0..2); InvalidArgument above 2.
Result<Window> window_from_index(std::uint64_t n);
// Samples a window covers: 100000, 10000000 or 100000000.
std::uint64_t window_samples(Window w);

// Statistics from the five registers of a record (sums, min/max) over n samples.
Stats stats_from_record(std::span<const std::uint32_t, 5> record, std::uint64_t n);
// Whether a record read between the counter values `before` and `after` is one the
// card did not rewrite meanwhile.
constexpr bool record_consistent(std::uint32_t before, std::uint32_t after) {
    return before % 2 == 0 && before == after;
}
// Reads the record of the channel (0..11, checked by the caller) consistently; Device
// error when the card rewrote it during every one of 20 tries.
Result<Stats> read_window(RegisterAccess& regs, Window w, std::uint8_t channel);

// How long a capture of decimation r takes, with the margin waited before polling.
std::chrono::microseconds capture_wait(std::uint8_t r);
// Unpacks a block of raw-capture registers (8 per row) into the capture from row first_row.
void unpack_raw_rows(std::span<const std::uint32_t> block, int first_row, RawCapture& out);
// Starts a capture of decimation r (0..15), waits for it and reads the buffer. Timeout
// when the card still reports the capture busy after 400 polls 5 ms apart.
Result<RawCapture> raw_capture(RegisterAccess& regs, std::uint8_t r);

}  // namespace kestrix
