/*
 * Reads measurements from the board through its registers: signal statistics for one channel over
 * a chosen window, and a raw capture of ADC samples for the channels. A statistics read fetches
 * one record between two reads of a sequence register, then scales its integer sums to ADC codes.
 * A capture is started, slept through, polled until no longer busy, and only then read out in
 * blocks of rows and split by channel.
 */
#include "kestrix/monitor.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kestrix/clock.hpp"

namespace kestrix {

namespace {

constexpr int kRecordTries = 20;
constexpr int kBusyPolls = 400;
constexpr auto kBusyPollInterval = std::chrono::milliseconds(5);
constexpr auto kCaptureMargin = std::chrono::milliseconds(30);
constexpr int kRowsPerBlock = 64;
constexpr int kRegsPerRow = 8;

// Record samples are 16-bit values whose top 14 bits are the ADC code.
constexpr double kSampleToCode = 4.0;

std::int16_t low_half(std::uint32_t v) { return static_cast<std::int16_t>(v & 0xFFFF); }
std::int16_t high_half(std::uint32_t v) { return static_cast<std::int16_t>(v >> 16); }

}  // namespace

Result<Window> window_from_index(std::uint64_t n) {
    if (n > 2) return fail(Error::invalid_argument(fmt::format("window {} (0..=2)", n)));
    return static_cast<Window>(n);
}

std::uint64_t window_samples(Window w) {
    switch (w) {
    case Window::Ms1: return 100000;
    case Window::Ms100: return 10000000;
    case Window::S1: return 100000000;
    }
    return 0;
}

// The sum is signed and the sum of squares unsigned, both stored low word first; the fifth word
// packs two signed halves. A sum of 400000 over 100000 samples gives a mean of 4, which is 1.0 ADC
// code.
Stats stats_from_record(std::span<const std::uint32_t, 5> r, std::uint64_t n) {
    const auto sum = static_cast<std::int64_t>((static_cast<std::uint64_t>(r[1]) << 32) | r[0]);
    const std::uint64_t squares = (static_cast<std::uint64_t>(r[3]) << 32) | r[2];
    const double count = static_cast<double>(n);
    const double mean = static_cast<double>(sum) / count;
    const double variance = static_cast<double>(squares) / count - mean * mean;
    // Rounding can push the variance of a nearly constant signal just below zero, where the square
    // root would give NaN.
    const double rms = variance < 0 ? 0.0 : std::sqrt(variance);
    return {mean / kSampleToCode, rms / kSampleToCode, low_half(r[4]) / kSampleToCode,
            high_half(r[4]) / kSampleToCode};
}

Result<Stats> read_window(RegisterAccess& regs, Window w, std::uint8_t channel) {
    const std::uint16_t address = stats_record_address(static_cast<unsigned>(w), channel);
    for (int attempt = 0; attempt < kRecordTries; ++attempt) {
        // The sequence is read on both sides of the record, so that words from two different
        // updates are not combined; a mismatch starts another attempt.
        KESTRIX_TRY_ASSIGN(const std::uint32_t before, regs.read(REG_STATS_SEQ));
        KESTRIX_TRY_ASSIGN(const auto record, regs.read_many(address, 5));
        KESTRIX_TRY_ASSIGN(const std::uint32_t after, regs.read(REG_STATS_SEQ));
        if (record_consistent(before, after))
            return stats_from_record(std::span<const std::uint32_t, 5>(record.data(), 5), window_samples(w));
    }
    return fail(Error::device(
        "statistics record changed during every read (register access slower than 1 ms: use AT+READ on the serial "
        "port)"));
}

// For r = 0 this is 10 us plus the margin, for r = 15 it is 335544 us plus the margin; the
// division drops any fraction.
std::chrono::microseconds capture_wait(std::uint8_t r) {
    // 1024 points of 2^r samples of 10 ns each.
    return std::chrono::microseconds((std::uint64_t{10240} << r) / 1000) + kCaptureMargin;
}

void unpack_raw_rows(std::span<const std::uint32_t> block, int first_row, RawCapture& out) {
    const int rows = static_cast<int>(block.size()) / kRegsPerRow;
    for (int o = 0; o < rows; ++o) {
        for (int c = 0; c < kChannels; ++c) {
            // Each register holds two channels, the even one in the low half: channel 3 is the
            // high half of register 1.
            const std::uint32_t reg = block[static_cast<std::size_t>(o * kRegsPerRow + c / 2)];
            const std::int16_t half = c % 2 == 0 ? low_half(reg) : high_half(reg);
            out.samples[static_cast<std::size_t>(c)][static_cast<std::size_t>(first_row + o)] =
                static_cast<std::int16_t>(half >> 2);
        }
    }
}

Result<RawCapture> raw_capture(RegisterAccess& regs, std::uint8_t r) {
    if (r > kMaxCaptureDecimation)
        return fail(Error::invalid_argument(fmt::format("capture decimation 2^{} (0..=15)", r)));
    const RegEntry start[] = {
        {REG_CAPTURE_DEC, static_cast<std::uint32_t>((r << 4) & 0xFF)},
        {REG_CAPTURE_START, 1},
    };
    KESTRIX_TRY(regs.write_many(start));
    platform::sleep_for(capture_wait(r));
    for (int poll = 1;; ++poll) {
        KESTRIX_TRY_ASSIGN(const std::uint32_t status, regs.read(REG_BOARD_STATUS));
        if (!(status & kCaptureBusy)) break;
        // With 5 ms between polls, this gives up after about 2 s on top of the initial wait.
        if (poll == kBusyPolls) return fail(Error::timeout("capture buffer still busy (data plane not running?)"));
        platform::sleep_for(kBusyPollInterval);
    }
    RawCapture capture;
    capture.decimation = r;
    for (int first_row = 0; first_row < kRawPoints; first_row += kRowsPerBlock) {
        KESTRIX_TRY_ASSIGN(const auto block,
                           regs.read_many(raw_row_address(static_cast<unsigned>(first_row)), kRowsPerBlock * kRegsPerRow));
        unpack_raw_rows(block, first_row, capture);
    }
    return capture;
}

}  // namespace kestrix
