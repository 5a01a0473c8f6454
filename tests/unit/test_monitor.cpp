/*
 * Tests the reading of channel statistics and raw captures through a RegisterAccess that lives in
 * memory. Each test scripts what the registers answer, calls read_window or raw_capture, and then
 * checks both the decoded result and the logged register traffic. Statistics are guarded by a
 * counter that is read before and after the record; a capture is started, polled until its buffer
 * is free, and read in blocks. Pure helpers such as stats_from_record and unpack_raw_rows are
 * tested directly.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "kestrix/monitor.hpp"

namespace kestrix {
namespace {

using namespace std::chrono_literals;

// Register access in memory: reads come from `value`, every call is logged, and a
// chosen call can fail.
class FakeRegisters final : public RegisterAccess {
public:
    std::function<std::uint32_t(std::uint16_t)> value = [](std::uint16_t) { return 0u; };
    // A call that is made to fail returns before it is logged, so the size counts the reads that
    // succeeded.
    std::vector<std::pair<std::uint16_t, std::size_t>> reads;  // (start, count)
    std::vector<RegEntry> writes;
    // Zero-based index over reads and writes together; -1 never matches, because the count starts
    // at 0.
    int fail_at_call = -1;

    Result<std::vector<std::uint32_t>> read_many(std::uint16_t start, std::size_t count) override {
        if (next_call_fails()) return fail(Error::timeout("no answer"));
        reads.emplace_back(start, count);
        std::vector<std::uint32_t> out;
        // Register addresses are in bytes, so consecutive 32-bit registers lie 4 apart.
        for (std::size_t k = 0; k < count; ++k) out.push_back(value(static_cast<std::uint16_t>(start + 4 * k)));
        return out;
    }
    Result<std::vector<std::uint32_t>> write_many(std::span<const RegEntry> entries) override {
        if (next_call_fails()) return fail(Error::timeout("no answer"));
        writes.insert(writes.end(), entries.begin(), entries.end());
        return std::vector<std::uint32_t>(entries.size(), 0);
    }

private:
    bool next_call_fails() { return calls_++ == fail_at_call; }
    int calls_ = 0;
};

TEST(Window, IndexAndSampleCounts) {
    EXPECT_EQ(window_samples(window_from_index(0).value()), 100000u);
    EXPECT_EQ(window_samples(window_from_index(1).value()), 10000000u);
    EXPECT_EQ(window_samples(window_from_index(2).value()), 100000000u);
    auto bad = window_from_index(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid argument: window 3 (0..=2)");
}

std::array<std::uint32_t, 5> record(std::int64_t sum, std::uint64_t squares, std::int16_t min, std::int16_t max) {
    const auto s = static_cast<std::uint64_t>(sum);
    // Five words: the sum and the square sum, low word first, then max in the high half and min in
    // the low half. The casts to uint16_t stop sign extension: a min of -400 would otherwise set
    // the whole high half and destroy max.
    return {static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s >> 32), static_cast<std::uint32_t>(squares),
            static_cast<std::uint32_t>(squares >> 32),
            (static_cast<std::uint32_t>(static_cast<std::uint16_t>(max)) << 16) | static_cast<std::uint16_t>(min)};
}

TEST(StatsFromRecord, Arithmetic) {
    constexpr std::uint64_t N = 100000;
    struct Case {
        const char* what;
        std::array<std::uint32_t, 5> regs;
        Stats expected;
    };
    // Registers hold four times the code. For the constant row the sum divided by N is 400, so the
    // mean is 100; the mean square 160000 less 400 squared is 0. In the alternating row sqrt(1600)
    // = 40, or 10 codes.
    const Case cases[] = {
        // Every sample 400 (code 100): no spread; the sums need both words.
        {"constant", record(4 * N * 100, 16 * N * 100 * 100, -400, 800), {100, 0, -100, 200}},
        {"negative sum", record(-4 * static_cast<std::int64_t>(N) * 50, 16 * N * 50 * 50, -32768, -4),
         {-50, 0, -8192, -1}},
        // Samples alternate between +40 and -40: mean 0, spread 40 (10 codes).
        {"spread about the mean", record(0, N * 1600, -40, 40), {0, 10, -10, 10}},
        // A square sum that rounds below mean^2 gives rms 0, not a NaN.
        {"negative variance", record(4 * N * 100, 16 * N * 100 * 100 - 1, 0, 0), {100, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const Stats s = stats_from_record(c.regs, N);
        EXPECT_DOUBLE_EQ(s.mean, c.expected.mean) << c.what;
        EXPECT_DOUBLE_EQ(s.rms, c.expected.rms) << c.what;
        EXPECT_DOUBLE_EQ(s.min, c.expected.min) << c.what;
        EXPECT_DOUBLE_EQ(s.max, c.expected.max) << c.what;
    }
}

TEST(ReadWindow, RetriesUntilTheCounterShowsAnUntouchedRecord) {
    struct Case {
        std::vector<std::uint32_t> counter;  // successive reads of REG_STATS_SEQ
        std::size_t tries;                   // record reads until success; 0 = never
    };
    // Each try reads the counter twice, so 20 tries use up exactly these 40 values. They are all
    // even, so it is the change between the two reads that rejects the record.
    std::vector<std::uint32_t> always_changing;
    for (std::uint32_t k = 0; k < 40; ++k) always_changing.push_back(2 * k);
    const Case cases[] = {
        {{6, 6}, 1},
        {{5, 5, 6, 6}, 2},        // odd: the card was rewriting
        {{6, 8, 8, 8}, 2},        // changed between the two reads
        {{7, 8, 9, 9, 10, 10}, 3},
        {always_changing, 0},
    };
    for (const auto& c : cases) {
        FakeRegisters regs;
        std::deque<std::uint32_t> counter(c.counter.begin(), c.counter.end());
        regs.value = [&](std::uint16_t a) -> std::uint32_t {
            // Just the low word of the sum is set, to 1.2e8; 0xD60 is the record of channel 11 in
            // window S1. Each counter read consumes one value, which ties the script to the order
            // of the calls.
            if (a != REG_STATS_SEQ) return a == 0xD60 ? 4 * 10000000u * 3 : 0;
            const std::uint32_t v = counter.front();
            counter.pop_front();
            return v;
        };
        auto stats = read_window(regs, Window::S1, 11);
        std::size_t record_reads = 0;
        for (const auto& [start, count] : regs.reads) {
            if (start == REG_STATS_SEQ) continue;
            EXPECT_EQ(start, 0xD60);
            EXPECT_EQ(count, 5u);
            ++record_reads;
        }
        if (c.tries == 0) {
            ASSERT_FALSE(stats);
            EXPECT_EQ(stats.error().display(),
                      "device error: statistics record changed during every read (register access slower than 1 "
                      "ms: use AT+READ on the serial port)");
            EXPECT_EQ(record_reads, 20u);
        } else {
            ASSERT_TRUE(stats) << stats.error().display();
            EXPECT_DOUBLE_EQ(stats->mean, 0.3);  // 1.2e8 / 1e8 samples / 4
            EXPECT_EQ(record_reads, c.tries);
        }
    }
}

TEST(ReadWindow, RegisterFailureEndsAtOnce) {
    // The calls are counter, record, counter. Failing each in turn must leave exactly the earlier
    // ones in the log, since a register error is not retried like a changed counter.
    for (int failing = 0; failing < 3; ++failing) {
        FakeRegisters regs;
        regs.fail_at_call = failing;
        auto stats = read_window(regs, Window::Ms1, 0);
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().kind(), ErrorKind::Timeout);
        EXPECT_EQ(regs.reads.size(), static_cast<std::size_t>(failing));
    }
}

TEST(RawCapture, WaitCoversTheCaptureAndAMargin) {
    // The figures fit 1024 rows at 100 samples per microsecond, times 2^decimation, cut to whole
    // microseconds, plus 30 ms. For 15: 1024 * 32768 / 100 = 335544, and 30000 more gives 365544.
    EXPECT_EQ(capture_wait(0), 30010us);
    EXPECT_EQ(capture_wait(2), 30040us);
    EXPECT_EQ(capture_wait(15), 365544us);
}

TEST(RawCapture, UnpacksBothHalvesAsSignedCodes) {
    // Two rows of eight registers: six carry the twelve channels, two to a register with the first
    // in the low half, and two are unused. Starting at 1022 puts the second row at the last index,
    // 1023.
    std::vector<std::uint32_t> block(16, 0);
    block[0] = 0x8000FFFC;  // S0A -4 -> -1, S0B most negative -> -8192
    block[5] = 0x7FFC0004;  // row 0 S2C 4 -> 1, S2D 0x7FFC -> 8191
    block[6] = 0xFFFFFFFF;  // unused registers of a row
    block[7] = 0xFFFFFFFF;
    block[8 + 5] = 0xABCD0000;  // row 1: S2D is the high half of the sixth register
    RawCapture capture;
    unpack_raw_rows(block, 1022, capture);
    EXPECT_EQ(capture.samples[0][1022], -1);
    EXPECT_EQ(capture.samples[1][1022], -8192);
    EXPECT_EQ(capture.samples[10][1022], 1);
    EXPECT_EQ(capture.samples[11][1022], 8191);
    EXPECT_EQ(capture.samples[2][1022], 0);
    EXPECT_EQ(capture.samples[11][1023], static_cast<std::int16_t>(0xABCD) >> 2);
    EXPECT_EQ(capture.samples[10][1023], 0);
}

TEST(RawCapture, StartsWaitsForTheBufferAndReadsAllRows) {
    FakeRegisters regs;
    int busy_polls = 3;
    regs.value = [&](std::uint16_t a) -> std::uint32_t {
        // Busy three times and then free, which gives the four polls counted below. The other
        // status bits stay set, so the wait must test the busy bit alone.
        if (a == REG_BOARD_STATUS) return busy_polls-- > 0 ? kCaptureBusy | 0xF : 0xF;
        if (a < kRawBase) return 0;
        // Channel pair p of row r holds (low = 4 * (r + p), high = -4 * r).
        const unsigned offset = a - kRawBase, row = offset / 32, pair = (offset % 32) / 4;
        const auto low = static_cast<std::uint16_t>(4 * (row + pair));
        const auto high = static_cast<std::uint16_t>(-4 * static_cast<int>(row));
        return (static_cast<std::uint32_t>(high) << 16) | low;
    };
    auto capture = raw_capture(regs, 3);
    ASSERT_TRUE(capture) << capture.error().display();
    EXPECT_EQ(capture->decimation, 3);
    // The order matters: the decimation, 3 shifted left by four bits, has to be in place before
    // the start register is written.
    EXPECT_EQ(regs.writes, (std::vector<RegEntry>{{REG_CAPTURE_DEC, 0x30}, {REG_CAPTURE_START, 1}}));

    std::vector<std::pair<std::uint16_t, std::size_t>> blocks;
    int polls = 0;
    for (const auto& r : regs.reads) {
        if (r.first == REG_BOARD_STATUS) ++polls;
        else blocks.push_back(r);
    }
    EXPECT_EQ(polls, 4);
    // 1024 rows of 8 registers are 8192 registers, read as 16 blocks of 512; each block covers
    // 0x800 bytes, or 64 rows.
    ASSERT_EQ(blocks.size(), 16u);
    for (std::size_t h = 0; h < 16; ++h) {
        EXPECT_EQ(blocks[h].first, 0x8000 + 0x800 * h);
        EXPECT_EQ(blocks[h].second, 512u);
    }
    // Rows 63 and 64 lie on either side of the first block boundary, where a wrong row offset
    // would show.
    for (int row : {0, 63, 64, 1023})
        for (int c = 0; c < 12; ++c)
            EXPECT_EQ(capture->samples[c][row], c % 2 == 0 ? static_cast<std::int16_t>(row + c / 2)
                                                             : static_cast<std::int16_t>(-row))
                << row << " " << c;
}

TEST(RawCapture, DecimationAbove15IsRefusedBeforeAnythingIsSent) {
    FakeRegisters regs;
    auto capture = raw_capture(regs, 16);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().display(), "invalid argument: capture decimation 2^16 (0..=15)");
    EXPECT_TRUE(regs.writes.empty());
    EXPECT_TRUE(regs.reads.empty());
}

TEST(RawCapture, RegisterFailureReturnsNothingPartial) {
    FakeRegisters regs;
    // The two start registers go out in one write_many call, so they count as a single call here.
    regs.fail_at_call = 5;  // start, one poll, three blocks, then the fourth block fails
    auto capture = raw_capture(regs, 0);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(regs.reads.size(), 4u);
}

TEST(RawCapture, BufferThatStaysBusyTimesOutAfter400Polls) {
    FakeRegisters regs;
    regs.value = [](std::uint16_t a) { return a == REG_BOARD_STATUS ? kCaptureBusy : 0u; };
    auto capture = raw_capture(regs, 0);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().display(), "timeout: capture buffer still busy (data plane not running?)");
    // Polls are the only reads logged: no block is fetched from a buffer that never became free.
    EXPECT_EQ(regs.reads.size(), 400u);
}

}  // namespace
}  // namespace kestrix
