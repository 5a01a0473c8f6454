// Register names and address helpers of the card.
#pragma once

#include <cstdint>

namespace kestrix {

// Gives the 16-bit addresses that RegisterAccess reads and writes, plus the command values and
// status bits some of them carry. Single registers are constants, while repeated blocks
// (statistics records, raw rows, detectors) are computed as a base plus a stride per index.
// Registers lie 4 bytes apart, the step read_many takes. The address functions check no index, so
// callers must keep within the stated ranges.
inline constexpr std::uint32_t kIdValue = 0x51423234;  // "QB24", first character in bits 31-24

inline constexpr std::uint16_t REG_ID = 0x000;
inline constexpr std::uint16_t REG_VERSION = 0x004;
inline constexpr std::uint16_t REG_BUILD_DATE = 0x008;
inline constexpr std::uint16_t REG_BUILD_TIME = 0x00C;
inline constexpr std::uint16_t REG_GEOMETRY = 0x010;
inline constexpr std::uint16_t REG_UPTIME_MS = 0x014;
inline constexpr std::uint16_t REG_BOARD_STATUS = 0x020;
inline constexpr std::uint16_t REG_LASER = 0x024;
inline constexpr std::uint16_t REG_SAMPLE_CLOCK = 0x034;
inline constexpr std::uint16_t REG_SELFTEST = 0x040;
inline constexpr std::uint16_t REG_STATS_SEQ = 0x074;
inline constexpr std::uint16_t REG_CAPTURE_DEC = 0x090;
inline constexpr std::uint16_t REG_CAPTURE_START = 0x094;
inline constexpr std::uint16_t REG_HOST_IP = 0x218;
inline constexpr std::uint16_t REG_HOST_PORT = 0x21C;
inline constexpr std::uint16_t REG_NET_LINK = 0x240;
inline constexpr std::uint16_t REG_NET_COUNTERS = 0x244;  // ten counters, 0x244..0x268
// As the count of a read_many from REG_NET_COUNTERS this reaches the last counter: 0x244 + 9 * 4 =
// 0x268.
inline constexpr std::uint16_t kNetCounterCount = 10;

inline constexpr std::uint16_t REG_DECIMATION = 0x100;
inline constexpr std::uint16_t REG_KERNEL_CTRL = 0x104;
inline constexpr std::uint16_t REG_KERNEL_ROW = 0x108;
inline constexpr std::uint16_t REG_KERNEL_COEF = 0x10C;
inline constexpr std::uint16_t REG_GEN_PERIOD_LO = 0x110;
inline constexpr std::uint16_t REG_GEN_PERIOD_HI = 0x114;
inline constexpr std::uint16_t REG_GROUP0 = 0x118;
inline constexpr std::uint16_t REG_GROUP1 = 0x11C;
inline constexpr std::uint16_t REG_POINTS = 0x120;
inline constexpr std::uint16_t REG_ACQ_CONTROL = 0x124;
inline constexpr std::uint16_t REG_ACQ_POINTS = 0x128;
inline constexpr std::uint16_t REG_GROUP0_POINTS = 0x12C;
inline constexpr std::uint16_t REG_GROUP1_POINTS = 0x130;
inline constexpr std::uint16_t REG_LOST = 0x134;
inline constexpr std::uint16_t REG_LATE = 0x138;
inline constexpr std::uint16_t REG_MERGE_DELAY = 0x188;
inline constexpr std::uint16_t REG_DROPPED = 0x18C;
inline constexpr std::uint16_t REG_PACKET_BEATS = 0x224;
inline constexpr std::uint16_t REG_FLUSH = 0x228;

// REG_ACQ_CONTROL commands (write) and status bits (read).
inline constexpr std::uint32_t kAcqStart = 1;
inline constexpr std::uint32_t kAcqStop = 2;
inline constexpr std::uint32_t kAcqClearRejected = 4;
// The status bits reuse the numbers of the commands: 2 written stops a run, 2 read back means
// done.
inline constexpr std::uint32_t kAcqRunning = 1u << 0;
inline constexpr std::uint32_t kAcqDone = 1u << 1;
inline constexpr std::uint32_t kAcqStartRejected = 1u << 2;

// REG_BOARD_STATUS bit of a raw capture in progress.
inline constexpr std::uint32_t kCaptureBusy = 1u << 26;

inline constexpr std::uint16_t kStatsBase = 0x800;
inline constexpr std::uint16_t kRawBase = 0x8000;
// Rows of 0x20 bytes fill the address space exactly: row 1023 starts at 0xFFE0, and row 1024 would
// wrap to 0x0000, which is REG_ID.
inline constexpr int kRawRows = 1024;

// First register of the statistics record of window w (0..2), channel c (0..11).
constexpr std::uint16_t stats_record_address(unsigned window, unsigned channel) {
    // Twelve channels use 0x180 of each window's 0x200 bytes. Window 2, channel 11 gives 0x800 +
    // 0x400 + 0x160 = 0xD60; a channel of 16 would land in the next window.
    return static_cast<std::uint16_t>(kStatsBase + 0x200 * window + 0x20 * channel);
}
// First register of raw-capture row r (0..1023).
constexpr std::uint16_t raw_row_address(unsigned row) { return static_cast<std::uint16_t>(kRawBase + 0x20 * row); }
// Detector k (0..3) registers.
constexpr std::uint16_t reg_det_ctrl(unsigned k) { return static_cast<std::uint16_t>(0x140 + 0x10 * k); }
constexpr std::uint16_t reg_det_level(unsigned k) { return static_cast<std::uint16_t>(0x144 + 0x10 * k); }
constexpr std::uint16_t reg_det_param(unsigned k) { return static_cast<std::uint16_t>(0x148 + 0x10 * k); }
// Detector 3 ends the block at 0x17C; k = 4 would give 0x18C, which is REG_DROPPED.
constexpr std::uint16_t reg_det_count(unsigned k) { return static_cast<std::uint16_t>(0x14C + 0x10 * k); }

}  // namespace kestrix
