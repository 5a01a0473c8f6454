// What a recording says about itself: the attributes that let it be read without the
// card (written when the file is made) and the run's summary (added at the end).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "h5file.hpp"
#include "kestrix/acq.hpp"
#include "kestrix/at_commands.hpp"
#include "kestrix/device.hpp"
#include "kestrix/run_summary.hpp"
#include "options.hpp"
#include "recorder.hpp"

namespace kestrix::record {

struct RunDescription {
    AcqConfig config;
    double sample_clock_hz = 0;
    DeviceInfo card;
    std::string card_ip;
    std::optional<Ranges> ranges;     // none: not known
    std::optional<double> requested_rate;  // points per second asked for; none when triggered
    std::optional<double> band;
    std::optional<ConvOptions> conv;
    std::optional<std::uint32_t> points;
    std::optional<double> seconds;
    Compression compression = Compression::None;
    std::string start_utc;
};

// The groups the run uses, with their channel names and ranges.
std::vector<GroupLayout> group_layouts(const RunDescription& run);
// The file's own attributes: program, host, card, sample clock, rate or trigger, kernel.
std::vector<Attr> file_attributes(const RunDescription& run);
// The step between time stamps of a run paced by the generator (1/64 sample periods).
std::optional<double> time_step(const AcqConfig& config);
// The run's end: why it ended, the link's and the card's counts and the recorder's.
std::vector<Attr> summary_attributes(const std::string& end, const std::string& end_utc, double seconds,
                                     const StreamStats& stream, const std::optional<AcqStatus>& status,
                                     const RecorderStats& recorder);

}  // namespace kestrix::record
