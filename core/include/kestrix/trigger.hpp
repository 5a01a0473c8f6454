// Triggered acquisition: one point per edge of an external convert clock (CONV)
// watched by the engine's edge detectors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/acq.hpp"
#include "kestrix/device.hpp"
#include "kestrix/error.hpp"
#include "kestrix/reg.hpp"
#include "kestrix/run_summary.hpp"

namespace kestrix {

enum class Edge : std::uint8_t { Rising, Falling, Both };

// "Rising", "Falling" or "Both".
const char* edge_name(Edge edge);

// One input carrying a CONV signal and the detector settings that watch it.
struct ConvChannel {
    std::uint8_t input = 0;  // channel index 0..11
    Edge edge = Edge::Rising;
    std::int16_t threshold = 0;    // ADC codes, -8192..=8191
    std::uint16_t hysteresis = 0;  // ADC codes, 0..=8191
    std::uint32_t param = 0;       // detector parameter word, passed on unchanged
    bool operator==(const ConvChannel&) const = default;
};

// Channels recorded on every CONV event and how many points each.
struct TriggerTarget {
    std::uint16_t channels = 0;
    std::uint32_t points = 0;
    bool operator==(const TriggerTarget&) const = default;
};

inline constexpr std::size_t kMaxConvChannels = 4;
inline constexpr double kTriggerDefaultBandwidthHz = 20e6;

// The description of a triggered run. Builders check their arguments and leave
// the value unchanged when they fail (InvalidArgument).
class TriggerConfig {
public:
    // Replaces the entry of the same input in place, else appends (at most 4).
    Result<void> add_conv(const ConvChannel& channel);
    // Removes every entry of that input.
    void remove_conv(std::uint8_t input);
    void clear_conv();
    // The whole list becomes this one channel, hysteresis 200, param 0.
    Result<void> conv(std::uint8_t input, Edge edge, std::int16_t threshold);
    // Target channel mask (non-zero) and points per channel (>= 1).
    Result<void> target(std::uint16_t channels, std::uint32_t points);
    // Kernel and decimation chosen for this signal bandwidth at conversion.
    Result<void> bandwidth(double hz);
    // No filtering: the identity kernel without decimation.
    void raw();
    void packet_beats(std::uint16_t beats) { packet_beats_ = beats; }
    void time_calibration(std::int16_t value) { time_calibration_ = value; }
    void timestamps(bool on) { timestamps_ = on; }

    const std::vector<ConvChannel>& convs() const { return convs_; }
    const std::optional<TriggerTarget>& target() const { return target_; }
    // The bandwidth in hertz, or nothing when raw.
    std::optional<double> bandwidth() const { return raw_ ? std::nullopt : std::optional<double>(bandwidth_hz_); }
    std::uint16_t packet_beats() const { return packet_beats_; }
    std::int16_t time_calibration() const { return time_calibration_; }
    bool timestamps() const { return timestamps_; }

    // The engine configuration of this run: detectors 0..n-1 from the CONV list
    // feeding group 0, no generator; validated.
    Result<AcqConfig> to_acq_config() const;

private:
    std::vector<ConvChannel> convs_;
    std::optional<TriggerTarget> target_;
    double bandwidth_hz_ = kTriggerDefaultBandwidthHz;
    bool raw_ = false;
    std::uint16_t packet_beats_ = 1000;
    std::int16_t time_calibration_ = 0;
    bool timestamps_ = true;
};

// What the engine reports about a triggered run.
struct TriggerState {
    std::array<std::uint32_t, 4> counts{};  // event counters of detectors 0..3
    std::uint32_t target_points = 0;
    std::uint16_t target_channels = 0;
    AcqStatus status;
    std::uint8_t state = 0;  // 0 idle, 1 running, 2 done
    bool complete = false;
};

// The engine status, the target registers and the four detector counters.
Result<TriggerState> trigger_state(RegisterAccess& regs);

}  // namespace kestrix
