// The engine's status at the end of a run and the summary a finished run carries.
#pragma once

#include <array>
#include <cstdint>

#include "kestrix/stream.hpp"

namespace kestrix {

struct AcqStatus {
    std::array<std::uint32_t, 2> group_points{};  // points produced for group 0 / 1
    std::uint32_t points = 0;                     // points acquired in the current or last run
    std::uint32_t lost = 0;                       // events the engine lost
    std::uint32_t late = 0;
    std::uint32_t dropped = 0;  // records dropped before the network
    bool running = false;
    bool done = false;
    bool start_rejected = false;
    bool operator==(const AcqStatus&) const = default;
};

struct RunSummary {
    StreamStats stream;
    AcqStatus status;
    bool operator==(const RunSummary&) const = default;
};

}  // namespace kestrix
