/*
 * Holds the setters and the final check of the engine configuration for a run. The setters store
 * groups, detectors and the filter without comparing them with each other, so they can be called
 * in any order. validate() then looks at the whole and returns the first rule that is broken.
 * Generator periods are whole numbers in units of 1/kGeneratorOneSample of a sample.
 */
#include "kestrix/acq.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace kestrix {

namespace {

// Round half away from zero into 64 bits: negative or NaN gives 0, too large the maximum.
std::uint64_t saturating_round(double x) {
    // Written as a negation because every comparison with NaN is false; a plain x <= 0.0 would let
    // NaN reach the cast.
    if (!(x > 0.0)) return 0;
    const double rounded = std::round(x);
    // Must come before the cast: converting a double of 2^64 or more to 64 bits is undefined.
    if (rounded >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

Result<void> invalid(std::string msg) { return fail(Error::invalid_argument(std::move(msg))); }

// The four detectors and the generator; bits 5..7 of a source mask mean nothing.
constexpr std::uint8_t kMeaningfulSources = 0x1F;

Result<void> validate_detector(std::size_t k, const DetectorConfig& d) {
    if (!d.rising && !d.falling) return invalid(fmt::format("detector {}: no edge selected", k));
    if (d.threshold < -8192 || d.threshold > 8191 || d.hysteresis > 8191)
        return invalid(
            fmt::format("detector {}: threshold {} / hysteresis {} out of range", k, d.threshold, d.hysteresis));
    return {};
}

}  // namespace

std::uint64_t generator_period_from_samples(double samples) {
    return saturating_round(samples * static_cast<double>(kGeneratorOneSample));
}

// A rate of 0 divides to infinity and saturates to the maximum, which validate() refuses as too
// long once a group uses the generator.
std::uint64_t generator_period_from_rate(double rate) {
    return saturating_round(kNominalSampleClockHz / rate * static_cast<double>(kGeneratorOneSample));
}

// An index past the last group is ignored without an error.
void AcqConfig::set_group(std::size_t index, std::uint8_t sources, std::uint16_t channels, bool timestamps) {
    if (index < groups.size()) groups[index] = GroupConfig{channels, sources, timestamps};
}

void AcqConfig::set_detector(std::size_t index, const DetectorConfig& detector) {
    if (index < detectors.size()) detectors[index] = detector;
}

// If the design fails, neither member has been touched, so kernel and decimation still belong
// together.
Result<void> AcqConfig::set_bandwidth(double hz) {
    KESTRIX_TRY_ASSIGN(BandwidthKernel design, for_bandwidth(hz));
    kernel = std::move(design.kernel);
    decimation = design.r;
    return {};
}

Result<void> AcqConfig::validate() const {
    if (decimation > 4) return invalid(fmt::format("decimation r = {} (0..=4)", static_cast<unsigned>(decimation)));
    if (packet_beats < 8 || packet_beats > 1020)
        return invalid(fmt::format("{} payload beats per packet (8..=1020)", packet_beats));
    if (merge_delay < 16) return invalid(fmt::format("merge delay {} samples (>= 16)", merge_delay));
    for (std::size_t k = 0; k < detectors.size(); ++k) {
        if (detectors[k]) KESTRIX_TRY(validate_detector(k, *detectors[k]));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const GroupConfig& group = groups[g];
        for (std::size_t k = 0; k < detectors.size(); ++k) {
            // Bit k of the mask selects detector k: sources 0x05 needs detectors 0 and 2.
            if ((group.sources >> k & 1) != 0 && !detectors[k])
                return invalid(fmt::format("group {} uses detector {}, which is not configured", g, k));
        }
        if ((group.sources & SOURCE_GENERATOR) != 0) {
            if (!generator_period) return invalid(fmt::format("group {} uses the generator, but no period is set", g));
            // The engine would never produce a point, and the run would only time out.
            if (*generator_period == 0) return invalid("generator period 0 (at least 1/16384 sample)");
            if (kernel) {
                // The division drops the remainder: 64 taps and 66 taps both need 64 / 4 + 3 = 19
                // samples per point.
                const std::uint64_t samples_per_point = kernel->taps() / 4 + 3;
                if (*generator_period < samples_per_point * kGeneratorOneSample)
                    return invalid(fmt::format(
                        "generator period {:.3f} samples is shorter than the engine needs for {} taps ({} samples per point)",
                        static_cast<double>(*generator_period) / static_cast<double>(kGeneratorOneSample),
                        kernel->taps(), samples_per_point));
            }
            if (*generator_period >= std::uint64_t{1} << 48) return invalid("generator period too long");
        }
        // Tests the whole mask, so even a bit without meaning, such as 0x20, demands channels
        // here, while the last check below counts only the meaningful bits.
        if (group.sources != 0 && group.channels == 0)
            return invalid(fmt::format("group {} has sources but no channels", g));
    }
    // A run without a group in use sends nothing, and its start would only time out.
    if ((groups[0].sources & kMeaningfulSources) == 0 && (groups[1].sources & kMeaningfulSources) == 0)
        return invalid("no group in use: group 0 and group 1 have no sources (set a group's sources and channels)");
    return {};
}

}  // namespace kestrix
