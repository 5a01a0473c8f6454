#include "metadata.hpp"

#include <unistd.h>

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kestrix::record {

namespace {

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

std::vector<std::uint8_t> channel_list(std::uint16_t mask) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t c = 0; c < kChannels; ++c)
        if (mask & (1u << c)) out.push_back(c);
    return out;
}

}  // namespace

std::vector<GroupLayout> group_layouts(const RunDescription& run) {
    std::vector<GroupLayout> out;
    for (int g = 0; g < 2; ++g) {
        const GroupConfig& group = run.config.groups[static_cast<std::size_t>(g)];
        if (group.sources == 0) continue;
        std::vector<std::string> names, ranges;
        std::vector<std::int64_t> indices;
        std::vector<double> volts_per_code;
        for (const std::uint8_t c : channel_list(group.channels & kAllChannels)) {
            names.push_back(input_name(c));
            indices.push_back(c);
            if (run.ranges) {
                const Range r = (*run.ranges)[c];
                ranges.push_back(range_label(r));
                volts_per_code.push_back(1.0 / codes_per_volt(r));
            } else {
                ranges.push_back("unknown");
                volts_per_code.push_back(std::numeric_limits<double>::quiet_NaN());
            }
        }
        out.push_back({.group = g,
                       .channels = names.size(),
                       .timestamps = group.timestamps,
                       .attributes = {{"channels", names},
                                      {"channel_index", indices},
                                      {"ranges", ranges},
                                      {"volts_per_code", volts_per_code},
                                      {"sources", std::int64_t{group.sources}},
                                      {"timestamps", std::int64_t{group.timestamps}}}});
    }
    return out;
}

std::optional<double> time_step(const AcqConfig& config) {
    const bool detectors = std::any_of(config.detectors.begin(), config.detectors.end(), [](const auto& d) { return d.has_value(); });
    if (!config.generator_period || detectors || *config.generator_period == 0) return std::nullopt;
    // The generator counts 1/16384 of a sample period, time stamps 1/64.
    return static_cast<double>(*config.generator_period) / 256.0;
}

std::vector<Attr> file_attributes(const RunDescription& run) {
    const AcqConfig& c = run.config;
    std::vector<Attr> a = {
        {"format", std::string("kestrix-recording")},
        {"format_version", std::int64_t{1}},
        {"program", fmt::format("kestrix-record {}", KESTRIX_RECORD_VERSION)},
        {"host", host_name()},
        {"start_utc", run.start_utc},
        {"card_ip", run.card_ip},
        {"card_firmware", fmt::format("{}.{}.{}", run.card.major, run.card.minor, run.card.patch)},
        {"card_build", fmt::format("{} {}", run.card.build_date, run.card.build_time)},
        {"card_inputs", std::int64_t{run.card.inputs}},
        {"sample_clock_hz", run.sample_clock_hz},
        {"time_unit", std::string("1/64 sample clock period")},
        {"mode", std::string(run.conv ? "trigger" : "rate")},
        {"packet_beats", std::int64_t{c.packet_beats}},
        {"decimation", std::int64_t{c.decimation}},
        {"points_requested", std::int64_t{run.points.value_or(0)}},
        {"seconds_requested", run.seconds.value_or(0.0)},
        {"compression", std::string(compression_name(run.compression))},
        {"filter", run.band ? fmt::format("bandwidth {} Hz", *run.band)
                            : std::string(run.conv && !run.conv->raw ? "bandwidth 20 MHz (default)" : "none")},
    };
    if (c.kernel) {
        a.push_back({"kernel_taps", std::int64_t{c.kernel->taps()}});
        const auto k = c.kernel->coefficients();
        a.push_back({"kernel", std::vector<std::int64_t>(k.begin(), k.end())});
    }
    if (run.requested_rate && c.generator_period) {
        const double spp = static_cast<double>(*c.generator_period) / static_cast<double>(kGeneratorOneSample);
        a.push_back({"rate_requested_hz", *run.requested_rate});
        a.push_back({"samples_per_point", spp});
        a.push_back({"point_rate_hz", run.sample_clock_hz / spp});
        a.push_back({"generator_period", std::uint64_t{*c.generator_period}});
    }
    if (run.conv) {
        a.push_back({"conv_input", input_name(run.conv->input)});
        a.push_back({"edge", std::string(edge_name(run.conv->edge))});
        a.push_back({"threshold", std::int64_t{run.conv->threshold}});
    }
    return a;
}

std::vector<Attr> summary_attributes(const std::string& end, const std::string& end_utc, double seconds,
                                     const StreamStats& stream, const std::optional<AcqStatus>& status,
                                     const RecorderStats& recorder) {
    std::vector<Attr> a = {
        {"end", end},
        {"end_utc", end_utc},
        {"seconds", seconds},
        {"points_group0", recorder.in_file[0]},
        {"points_group1", recorder.in_file[1]},
        {"packets", stream.packets},
        {"bytes_received", stream.bytes},
        {"retransmitted", stream.retransmitted},
        {"nack_datagrams", stream.nack_datagrams},
        {"duplicates", stream.duplicates},
        {"queue_full", recorder.queue_full},
        {"queue_wait_seconds", recorder.queue_wait_seconds},
        {"gaps", recorder.gaps},
    };
    // The card's own counts, when it could still be asked at the end.
    if (status) {
        a.push_back({"card_points_group0", std::uint64_t{status->group_points[0]}});
        a.push_back({"card_points_group1", std::uint64_t{status->group_points[1]}});
        a.push_back({"card_lost", std::uint64_t{status->lost}});
        a.push_back({"card_late", std::uint64_t{status->late}});
        a.push_back({"card_dropped", std::uint64_t{status->dropped}});
    }
    return a;
}

}  // namespace kestrix::record
