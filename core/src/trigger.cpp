/*
 * Builds an acquisition configuration from a trigger setting and reads back how a triggered run
 * stands. The setters check their input and change the setting only if it is accepted.
 * to_acq_config then maps each CONV channel to a detector by its position in the list and lets the
 * configuration validate itself as a whole. trigger_state is independent of the setting: it works
 * from the card's registers alone.
 */
#include "kestrix/trigger.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrix/board.hpp"
#include "kestrix/engine.hpp"
#include "kestrix/kernel.hpp"
#include "kestrix/regmap.hpp"

namespace kestrix {

const char* edge_name(Edge edge) {
    switch (edge) {
        case Edge::Rising: return "Rising";
        case Edge::Falling: return "Falling";
        case Edge::Both: return "Both";
    }
    // Reached only by a value outside the enumerators; to_acq_config treats such a value as both
    // edges too.
    return "Both";
}

Result<void> TriggerConfig::add_conv(const ConvChannel& channel) {
    if (channel.threshold < -8192 || channel.threshold > 8191 || channel.hysteresis > 8191)
        return fail(Error::invalid_argument(
            fmt::format("CONV channel {}: threshold {} (-8192..=8191) / hysteresis {} (0..=8191)",
                        input_name(channel.input), channel.threshold, channel.hysteresis)));
    // An input appears once in the list. Setting it again replaces the entry in place, which keeps
    // its detector number and works even when the list is full.
    const auto same = std::ranges::find(convs_, channel.input, &ConvChannel::input);
    if (same != convs_.end()) {
        *same = channel;
        return {};
    }
    if (convs_.size() >= kMaxConvChannels)
        return fail(Error::invalid_argument(fmt::format("at most {} CONV channels", kMaxConvChannels)));
    convs_.push_back(channel);
    return {};
}

void TriggerConfig::remove_conv(std::uint8_t input) { std::erase_if(convs_, [&](const auto& c) { return c.input == input; }); }

void TriggerConfig::clear_conv() { convs_.clear(); }

Result<void> TriggerConfig::conv(std::uint8_t input, Edge edge, std::int16_t threshold) {
    // Works on a copy, so a threshold out of range leaves the present channels as they were.
    TriggerConfig single = *this;
    single.clear_conv();
    KESTRIX_TRY(single.add_conv(ConvChannel{input, edge, threshold, 200, 0}));
    convs_ = std::move(single.convs_);
    return {};
}

Result<void> TriggerConfig::target(std::uint16_t channels, std::uint32_t points) {
    if (channels == 0) return fail(Error::invalid_argument("trigger target: no channel"));
    if (points == 0) return fail(Error::invalid_argument("trigger target: points per channel must be >= 1"));
    target_ = TriggerTarget{channels, points};
    return {};
}

Result<void> TriggerConfig::bandwidth(double hz) {
    // The planning is done only for its check: an impossible bandwidth fails here and the old
    // value stays. Success also ends raw mode.
    KESTRIX_TRY(plan_bandwidth(hz));
    bandwidth_hz_ = hz;
    raw_ = false;
    return {};
}

void TriggerConfig::raw() { raw_ = true; }

Result<AcqConfig> TriggerConfig::to_acq_config() const {
    if (!target_) return fail(Error::invalid_argument("no trigger target: set the channels and the number of points first"));
    if (convs_.empty()) return fail(Error::invalid_argument("no CONV channel set"));
    AcqConfig config;
    if (raw_) {
        config.kernel = Kernel::identity();
        config.decimation = 0;
    } else {
        KESTRIX_TRY(config.set_bandwidth(bandwidth_hz_));
    }
    std::uint8_t sources = 0;
    for (std::size_t k = 0; k < convs_.size(); ++k) {
        const ConvChannel& c = convs_[k];
        config.detectors[k] = DetectorConfig{
            .input = c.input,
            .rising = c.edge != Edge::Falling,
            .falling = c.edge != Edge::Rising,
            .threshold = c.threshold,
            .hysteresis = c.hysteresis,
            .param = c.param,
        };
        // Bit k stands for detector k, so three channels give sources 0b111. Removing a channel
        // moves the later ones down to lower detectors.
        sources = static_cast<std::uint8_t>(sources | (1u << k));
    }
    config.groups[0] = GroupConfig{.channels = target_->channels, .sources = sources, .timestamps = timestamps_};
    config.points = target_->points;
    config.packet_beats = packet_beats_;
    config.time_calibration = time_calibration_;
    KESTRIX_TRY(config.validate());
    return config;
}

Result<TriggerState> trigger_state(RegisterAccess& regs) {
    TriggerState state;
    KESTRIX_TRY_ASSIGN(state.status, status(regs));
    KESTRIX_TRY_ASSIGN(state.target_points, regs.read(REG_POINTS));
    KESTRIX_TRY_ASSIGN(const std::uint32_t group0, regs.read(REG_GROUP0));
    // The channel mask is in the upper half of the register: 0x00050001 gives channels 0x0005.
    state.target_channels = static_cast<std::uint16_t>((group0 >> 16) & kAllChannels);
    for (unsigned k = 0; k < state.counts.size(); ++k) {
        KESTRIX_TRY_ASSIGN(state.counts[k], regs.read(reg_det_count(k)));
    }
    // Running takes precedence: 1 is running, 2 done, 0 neither. A run that ended at 500 of 1000
    // points has state 2 but is not complete, and without a target count complete stays false.
    state.state = state.status.running ? 1 : state.status.done ? 2 : 0;
    state.complete = !state.status.running && state.status.done && state.target_points != 0 &&
                     state.status.points >= state.target_points;
    return state;
}

}  // namespace kestrix
