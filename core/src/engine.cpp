/*
 * Translates an acquisition configuration into register writes and drives a run from start to
 * summary. The usual order is configure, start, reading the stream, then finish; configure and
 * start both refuse while the engine reports a running acquisition. Building the write list and
 * decoding the status words need no device access, so the functions that do talk to registers only
 * read, write and pass on errors.
 */
#include "kestrix/engine.hpp"

#include <array>

#include "engine_start.hpp"
#include "kestrix/regmap.hpp"
#include "kestrix/clock.hpp"

namespace kestrix {

namespace {

// Sources take bits 0 to 4, the timestamp flag bit 8 and channels start at bit 16: sources 3,
// timestamps on and 2 channels give 0x00020103.
std::uint32_t group_word(const GroupConfig& g) {
    return (g.sources & 0x1Fu) | (g.timestamps ? 1u << 8 : 0u) | (static_cast<std::uint32_t>(g.channels) << 16);
}

// The calibration is stored as two's complement in the upper half: field 8 with calibration -2
// gives 0xFFFE0008.
std::uint32_t kernel_ctrl(std::uint32_t taps_field, std::int16_t time_calibration) {
    return (taps_field & 0xFu) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(time_calibration)) << 16);
}

}  // namespace

// Ticks of 8 ns, rounded down and clamped to 1..0xFFFFFFFF: 1000 ns gives 125 and 20 ns gives 2.
// Testing for less than 8 first also catches negative durations, which the unsigned cast would
// turn into huge ones.
std::uint32_t flush_ticks(std::chrono::nanoseconds flush) {
    const auto ns = flush.count();
    if (ns < 8) return 1;
    const auto ticks = static_cast<std::uint64_t>(ns) / 8;
    return ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ticks);
}

std::vector<RegEntry> engine_writes(const AcqConfig& config, std::uint32_t old_kernel_ctrl) {
    std::vector<RegEntry> w;
    w.push_back({REG_DECIMATION, config.decimation});
    if (config.kernel) {
        const Kernel& kernel = *config.kernel;
        w.reserve(12 + Kernel::kRows * (kernel.taps() + 1));
        w.push_back({REG_KERNEL_CTRL, kernel_ctrl(kernel.taps() / 4, config.time_calibration)});
        for (std::size_t m = 0; m < Kernel::kRows; ++m) {
            // Rows start 32 entries apart whatever the tap count, so row 2 starts at 64. This
            // write must precede its coefficients, which all go to one register and carry no
            // index.
            w.push_back({REG_KERNEL_ROW, static_cast<std::uint32_t>(m * 32)});
            // The mask keeps 18 bits of two's complement, so -1 is sent as 0x3FFFF.
            for (const std::int32_t c : kernel.row(m))
                w.push_back({REG_KERNEL_COEF, static_cast<std::uint32_t>(c) & 0x3FFFFu});
        }
    } else {
        // The helper masks the old register value down to its taps field, so the loaded kernel
        // keeps its length and only the calibration changes.
        w.push_back({REG_KERNEL_CTRL, kernel_ctrl(old_kernel_ctrl, config.time_calibration)});
    }
    for (unsigned k = 0; k < config.detectors.size(); ++k) {
        const auto& d = config.detectors[k];
        if (!d) {
            // An absent detector is written as 0, so one enabled by an earlier configuration does
            // not stay on.
            w.push_back({reg_det_ctrl(k), 0});
            continue;
        }
        w.push_back({reg_det_level(k), (static_cast<std::uint32_t>(d->threshold) & 0x3FFFu) |
                                           (static_cast<std::uint32_t>(d->hysteresis) << 16)});
        w.push_back({reg_det_param(k), d->param});
        // Comes after level and parameter, so bit 0 is set once both are in place. Input 3 on
        // rising edges only gives 0x303.
        w.push_back({reg_det_ctrl(k), static_cast<std::uint32_t>(d->input) << 8 | (d->falling ? 1u << 2 : 0u) |
                                          (d->rising ? 1u << 1 : 0u) | 1u});
    }
    // Without a period both registers keep their previous values.
    if (config.generator_period) {
        w.push_back({REG_GEN_PERIOD_LO, static_cast<std::uint32_t>(*config.generator_period)});
        w.push_back({REG_GEN_PERIOD_HI, static_cast<std::uint32_t>(*config.generator_period >> 32)});
    }
    w.push_back({REG_GROUP0, group_word(config.groups[0])});
    w.push_back({REG_GROUP1, group_word(config.groups[1])});
    w.push_back({REG_MERGE_DELAY, config.merge_delay});
    w.push_back({REG_POINTS, config.points});
    w.push_back({REG_PACKET_BEATS, config.packet_beats});
    w.push_back({REG_FLUSH, flush_ticks(config.flush)});
    return w;
}

AcqStatus decode_status(std::span<const std::uint32_t, 6> control_block, std::uint32_t dropped) {
    AcqStatus s;
    const std::uint32_t control = control_block[0];
    s.points = control_block[1];
    s.group_points[0] = control_block[2];
    s.group_points[1] = control_block[3];
    s.lost = control_block[4];
    s.late = control_block[5];
    s.dropped = dropped;
    s.running = (control & kAcqRunning) != 0;
    s.done = (control & kAcqDone) != 0;
    s.start_rejected = (control & kAcqStartRejected) != 0;
    return s;
}

// The answer holds only for the moment of the read, which is why the start sequence also checks
// the rejected flag after START.
Result<void> ensure_idle(RegisterAccess& regs) {
    KESTRIX_TRY_ASSIGN(const std::uint32_t control, regs.read(REG_ACQ_CONTROL));
    if (control & kAcqRunning)
        return fail(Error::busy("an acquisition is running; wait until it is done or stop it first"));
    return {};
}

Result<void> configure(RegisterAccess& regs, const AcqConfig& config) {
    // Validation comes first, so an invalid configuration causes no register traffic.
    KESTRIX_TRY(config.validate());
    KESTRIX_TRY(ensure_idle(regs));
    std::uint32_t old_kernel_ctrl = 0;
    if (!config.kernel) {
        KESTRIX_TRY_ASSIGN(old_kernel_ctrl, regs.read(REG_KERNEL_CTRL));
    }
    const std::vector<RegEntry> writes = engine_writes(config, old_kernel_ctrl);
    KESTRIX_TRY(regs.write_many(writes));
    return {};
}

Result<AcqStatus> status(RegisterAccess& regs) {
    KESTRIX_TRY_ASSIGN(const std::vector<std::uint32_t> block, regs.read_many(REG_ACQ_CONTROL, 6));
    // Read in a second exchange, so during a run this count can be slightly newer than the block.
    KESTRIX_TRY_ASSIGN(const std::uint32_t dropped, regs.read(REG_DROPPED));
    return decode_status(std::span<const std::uint32_t, 6>(block.data(), 6), dropped);
}

Result<PointStream> start(Device& device) {
    // The stream is passed as a callable so that the sequence can check the engine before opening
    // it.
    return start_sequence(device, [&] { return PointStream::open(device); });
}

// Returns after the write without waiting for the running flag to clear.
Result<void> stop(RegisterAccess& regs) {
    KESTRIX_TRY(regs.write(REG_ACQ_CONTROL, kAcqStop));
    return {};
}

// Takes the stream by value, so it is also given up when a step fails early.
Result<RunSummary> finish(Device& device, PointStream stream) {
    KESTRIX_TRY(stream.acknowledge());
    // The engine's counters settle shortly after the last packet left it.
    platform::sleep_for(std::chrono::milliseconds(20));
    KESTRIX_TRY_ASSIGN(const AcqStatus engine_status, status(device));
    // Closing sends the last acknowledgement, which the summary counts.
    stream.close();
    return RunSummary{stream.stats(), engine_status};
}

}  // namespace kestrix
