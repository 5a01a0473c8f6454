// Core records into the output structures that more than one family writes.
#pragma once

#include "kestrix.h"
#include "kestrix/monitor.hpp"
#include "kestrix/run_summary.hpp"

namespace kestrix::capi {

inline kestrix_acq_status to_c(const AcqStatus& s) {
    // Value-initialised, so a field added to the C structure reads as zero until it is filled
    // here.
    kestrix_acq_status out{};
    out.running = s.running;
    out.done = s.done;
    out.points = s.points;
    out.group_points[0] = s.group_points[0];
    out.group_points[1] = s.group_points[1];
    out.lost = s.lost;
    out.late = s.late;
    out.dropped = s.dropped;
    out.start_rejected = s.start_rejected;
    return out;
}

inline kestrix_run_summary to_c(const RunSummary& s) {
    kestrix_run_summary out{};
    // The argument type selects the AcqStatus overload above, so both structures report the status
    // alike.
    out.status = to_c(s.status);
    out.packets = s.stream.packets;
    out.bytes = s.stream.bytes;
    out.duplicates = s.stream.duplicates;
    out.nack_datagrams = s.stream.nack_datagrams;
    out.nacked_sequences = s.stream.nacked_sequences;
    out.acks = s.stream.acks;
    out.tail_reports = s.stream.tail_reports;
    out.retransmitted = s.stream.retransmitted;
    return out;
}

// The initialiser is positional: the order must follow kestrix_stats, and swapping two values of
// the same type would still compile.
inline kestrix_stats to_c(const Stats& s) { return kestrix_stats{s.mean, s.rms, s.min, s.max}; }

}  // namespace kestrix::capi
