// The acquisition configuration: a plain value that builders fill in, `validate` checks
// and engine programming turns into register writes. Nothing here talks to the card.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestrix/error.hpp"
#include "kestrix/kernel.hpp"

namespace kestrix {

// Bit 4 of a group's source mask: the engine's internal point generator.
inline constexpr std::uint8_t SOURCE_GENERATOR = 0x10;
// Generator periods count 1/16384 of a sample-clock period.
inline constexpr std::uint64_t kGeneratorOneSample = 16384;

struct GroupConfig {
    std::uint16_t channels = 0;  // channel mask; bits 0..=11 are meaningful
    std::uint8_t sources = 0;    // bit k = detector k (k = 0..=3), SOURCE_GENERATOR; 0 = group not in use
    bool timestamps = false;     // two time-stamp words per point

    bool operator==(const GroupConfig&) const = default;
};

struct DetectorConfig {
    std::uint8_t input = 0;  // channel index 0..=11 of the watched input
    bool rising = false;
    bool falling = false;
    std::int16_t threshold = 0;    // ADC codes, valid -8192..=8191
    std::uint16_t hysteresis = 0;  // ADC codes, valid 0..=8191
    std::uint32_t param = 0;       // handed to the engine unchanged

    bool operator==(const DetectorConfig&) const = default;
};

// round(samples * 16384), half away from zero; negative or NaN gives 0, beyond 64 bits the maximum.
std::uint64_t generator_period_from_samples(double samples);
// round(1e8 / rate * 16384) with the nominal sample clock, saturating as above.
std::uint64_t generator_period_from_rate(double rate);

struct AcqConfig {
    std::array<GroupConfig, 2> groups{};
    std::array<std::optional<DetectorConfig>, 4> detectors{};
    std::optional<std::uint64_t> generator_period;  // 1/16384 sample-clock periods
    std::optional<Kernel> kernel;                   // absent: the engine keeps the kernel it holds
    std::uint8_t decimation = 0;                    // r: the engine decimates by 2^r; valid 0..=4
    std::uint16_t merge_delay = 16;                 // samples; valid >= 16
    std::uint16_t packet_beats = 1000;              // payload beats of 8 bytes; valid 8..=1020
    std::uint32_t points = 0;                       // per channel; 0 = until stopped
    std::int16_t time_calibration = 0;
    std::chrono::nanoseconds flush = std::chrono::milliseconds(1);

    // Group `index` (0 or 1); any other index changes nothing. Values are stored as given.
    void set_group(std::size_t index, std::uint8_t sources, std::uint16_t channels, bool timestamps);
    // Detector `index` (0..=3); any other index changes nothing. Ranges are checked by validate.
    void set_detector(std::size_t index, const DetectorConfig& detector);
    void set_generator_samples(double samples) { generator_period = generator_period_from_samples(samples); }
    void set_generator_rate(double rate) { generator_period = generator_period_from_rate(rate); }
    // Kernel and decimation of for_bandwidth(hz); on failure nothing changes and its error is returned.
    Result<void> set_bandwidth(double hz);

    // Success, or InvalidArgument naming the first rule the value breaks.
    Result<void> validate() const;

    bool operator==(const AcqConfig&) const = default;
};

}  // namespace kestrix
