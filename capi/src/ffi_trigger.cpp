// Triggered runs: the settings handle and the runs collected on a device handle.
#include <fmt/format.h>

#include "ffi_guard.hpp"
#include "ffi_handles.hpp"
#include "ffi_run_start.hpp"
#include "kestrix.h"
#include "kestrix/engine.hpp"
#include "kestrix/run.hpp"

using namespace kestrix;
using namespace kestrix::capi;
using namespace std::chrono_literals;

namespace {

using Change = Result<void>;

// The checks shared by kestrix_trigger_conv and kestrix_trigger_add_conv, in their order.
Result<ConvChannel> conv_entry(int channel, int edges, std::int32_t threshold, std::uint32_t hysteresis,
                               std::uint32_t param) {
    // Both limits are checked on the wide types before the casts at the end, so narrowing cannot
    // change a value. When several arguments are wrong, threshold and hysteresis are reported
    // first, then the channel, then the edge.
    if (threshold < -8192 || threshold > 8191 || hysteresis > 8191)
        return fail(Error::invalid_argument("threshold -8192..=8191, hysteresis 0..=8191"));
    KESTRIX_TRY_ASSIGN(const std::uint8_t input, channel_arg(channel));
    if (edges < KESTRIX_EDGE_RISING || edges > KESTRIX_EDGE_BOTH)
        return fail(Error::invalid_argument(
            "edge: KESTRIX_EDGE_RISING (1), KESTRIX_EDGE_FALLING (2) or KESTRIX_EDGE_BOTH (3)"));
    // The check above leaves three possible values, so whatever is neither rising nor falling must
    // be both.
    const Edge edge = edges == KESTRIX_EDGE_RISING ? Edge::Rising : edges == KESTRIX_EDGE_FALLING ? Edge::Falling : Edge::Both;
    return ConvChannel{input, edge, static_cast<std::int16_t>(threshold), static_cast<std::uint16_t>(hysteresis), param};
}

// Shared by kestrix_trigger_start and kestrix_trigger_run. The settings are converted before
// ready_to_start, which may release the handle's finished run, so invalid settings leave that run
// in place. A failure of Run::start comes later, when the old run is already gone.
Result<void> start_triggered(kestrix_device* dev, const kestrix_trigger* trigger) {
    KESTRIX_TRY(need(dev, "dev"));
    KESTRIX_TRY(need(trigger, "trigger"));
    KESTRIX_TRY_ASSIGN(const AcqConfig config, trigger->value.to_acq_config());
    KESTRIX_TRY(ready_to_start(*dev));
    KESTRIX_TRY_ASSIGN(Run run, Run::start(dev->device, config));
    // The handle gets a run only once the start has succeeded; later calls reach it through
    // dev->run.
    dev->run.emplace(std::move(run));
    return {};
}

// Hands the capture of the handle's completed run out, finished; the handle has no
// run after it, whether or not that succeeded.
Result<void> hand_out_run(kestrix_device& dev, kestrix_capture** out) {
    // The caller must have checked that dev.run holds a run. It is moved out and the optional
    // reset before finish, because a failing finish returns early. The reset is needed as well: a
    // moved-from optional still counts as holding a value.
    Run run = std::move(*dev.run);
    dev.run.reset();
    KESTRIX_TRY_ASSIGN(Capture finished, run.finish(dev.device));
    hand_out(std::move(finished), out);
    return {};
}

}  // namespace

extern "C" {

KESTRIX_API kestrix_trigger* kestrix_trigger_new(void) {
    return quiet<kestrix_trigger*>(nullptr, [] { return new kestrix_trigger{}; });
}

// Null is accepted, since delete ignores it.
KESTRIX_API void kestrix_trigger_free(kestrix_trigger* trigger) { delete trigger; }

// Runs the conversion that a start performs and drops the result, so settings can be checked
// without a device.
KESTRIX_API int kestrix_trigger_validate(const kestrix_trigger* trigger) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(trigger, "trigger"));
        KESTRIX_TRY(trigger->value.to_acq_config());
        return {};
    });
}

KESTRIX_API int kestrix_trigger_target(kestrix_trigger* trigger, uint32_t channels, uint32_t points) {
    return edit(trigger, "trigger", [&](TriggerConfig& t) -> Change {
        // Checked on the full 32 bits, before the cast. Without it a mask of 65537 would be cut
        // down to 1 and silently select the wrong channels.
        if (channels > 4095) return invalid("channel mask: 12 bits");
        return t.target(static_cast<std::uint16_t>(channels), points);
    });
}

KESTRIX_API int kestrix_trigger_conv(kestrix_trigger* trigger, int channel, int edges, int32_t threshold) {
    return edit(trigger, "trigger", [&](TriggerConfig& t) -> Change {
        // The hysteresis of 200 and the parameter 0 only fill the arguments of the shared check.
        // Just the input, edge and threshold go on to conv; kestrix_trigger_add_conv passes the
        // whole entry.
        KESTRIX_TRY_ASSIGN(const ConvChannel entry, conv_entry(channel, edges, threshold, 200, 0));
        return t.conv(entry.input, entry.edge, entry.threshold);
    });
}

KESTRIX_API int kestrix_trigger_add_conv(kestrix_trigger* trigger, int channel, int edges, int32_t threshold,
                                         uint32_t hysteresis, uint32_t param) {
    return edit(trigger, "trigger", [&](TriggerConfig& t) -> Change {
        KESTRIX_TRY_ASSIGN(const ConvChannel entry, conv_entry(channel, edges, threshold, hysteresis, param));
        return t.add_conv(entry);
    });
}

KESTRIX_API int kestrix_trigger_remove_conv(kestrix_trigger* trigger, int channel) {
    return edit(trigger, "trigger", [&](TriggerConfig& t) -> Change {
        KESTRIX_TRY_ASSIGN(const std::uint8_t input, channel_arg(channel));
        // Once the channel number is valid the call reports success, whatever the list of entries
        // held before.
        t.remove_conv(input);
        return {};
    });
}

KESTRIX_API int kestrix_trigger_clear_conv(kestrix_trigger* trigger) {
    return edit(trigger, "trigger", [](TriggerConfig& t) -> Change {
        t.clear_conv();
        return {};
    });
}

KESTRIX_API size_t kestrix_trigger_conv_count(const kestrix_trigger* trigger) {
    // This returns a plain count and not a result code, so a null handle gives 0, the same as an
    // empty list, and sets no error text.
    return trigger ? trigger->value.convs().size() : 0;
}

KESTRIX_API int kestrix_trigger_bandwidth(kestrix_trigger* trigger, double hz) {
    return edit(trigger, "trigger", [&](TriggerConfig& t) -> Change { return t.bandwidth(hz); });
}

KESTRIX_API int kestrix_trigger_raw(kestrix_trigger* trigger) {
    return edit(trigger, "trigger", [](TriggerConfig& t) -> Change {
        t.raw();
        return {};
    });
}

KESTRIX_API int kestrix_trigger_packet_beats(kestrix_trigger* trigger, uint32_t beats) {
    return edit(trigger, "trigger", [&](TriggerConfig& t) -> Change {
        // The range test comes before the cast to 16 bits, so an oversized count is refused and
        // not wrapped into the range.
        if (beats < 8 || beats > 1020) return invalid("packet beats 8..=1020");
        t.packet_beats(static_cast<std::uint16_t>(beats));
        return {};
    });
}

KESTRIX_API int kestrix_trigger_time_calibration(kestrix_trigger* trigger, int16_t value) {
    return edit(trigger, "trigger", [&](TriggerConfig& t) -> Change {
        t.time_calibration(value);
        return {};
    });
}

KESTRIX_API int kestrix_trigger_timestamps(kestrix_trigger* trigger, int on) {
    return edit(trigger, "trigger", [&](TriggerConfig& t) -> Change {
        t.timestamps(on != 0);
        return {};
    });
}

KESTRIX_API int kestrix_trigger_start(kestrix_device* dev, const kestrix_trigger* trigger) {
    return guard([&] { return start_triggered(dev, trigger); });
}

// Returns 1 when the capture was handed out, 0 when the run needs more time, and a negative code
// on failure. After a 0 the run stays on the handle and the call can be repeated. After a 1 the
// handle has no run, so a further wait is refused until the next start.
KESTRIX_API int kestrix_trigger_wait(kestrix_device* dev, uint32_t timeout_ms, kestrix_capture** capture) {
    return guard([&]() -> Result<int> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY(need(capture, "capture"));
        // A handle may hold a run that does not keep its capture; this call has nothing to hand
        // out for it and treats it like no run at all.
        if (!dev->run || !dev->run->keeps_capture())
            return fail(Error::invalid_argument("no trigger started: call kestrix_trigger_start first"));
        KESTRIX_TRY_ASSIGN(const bool complete, dev->run->pump(std::chrono::milliseconds(timeout_ms)));
        if (!complete) return 0;
        KESTRIX_TRY(hand_out_run(*dev, capture));
        return 1;
    });
}

KESTRIX_API int kestrix_trigger_run(kestrix_device* dev, const kestrix_trigger* trigger, uint32_t idle_timeout_ms,
                                    kestrix_capture** capture) {
    return guard([&]() -> Result<void> {
        // Checked before the start, so that a null output pointer does not leave a run going on
        // the device.
        KESTRIX_TRY(need(capture, "capture"));
        KESTRIX_TRY(start_triggered(dev, trigger));
        // Zero selects the default of 10 s, so a caller cannot ask for a limit of zero.
        const std::chrono::nanoseconds idle_limit =
            idle_timeout_ms == 0 ? std::chrono::nanoseconds(10s) : std::chrono::milliseconds(idle_timeout_ms);
        // A wait result that is neither Complete nor Stalled starts another round, so the call
        // lasts as long as data keeps coming. There is no limit on the total time.
        for (;;) {
            KESTRIX_TRY_ASSIGN(const Run::Wait seen, dev->run->wait(100ms, idle_limit));
            if (seen == Run::Wait::Complete) return hand_out_run(*dev, capture);
            // The run is deliberately left in dev->run, which is what lets kestrix_trigger_wait
            // carry on after this error. The limit is printed in seconds: 2500 ms appears as 2.5
            // s.
            if (seen == Run::Wait::Stalled)
                return fail(Error::timeout(fmt::format(
                    "no data for {:.1f} s; {} points received (no CONV edges?); the run is still active, call "
                    "kestrix_trigger_wait to go on or kestrix_stop to end it",
                    std::chrono::duration<double>(idle_limit).count(), dev->run->progress().total())));
        }
    });
}

KESTRIX_API int kestrix_trigger_get_state(kestrix_device* dev, kestrix_trigger_state* out) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY_ASSIGN(const TriggerState s, trigger_state(dev->device));
        KESTRIX_TRY(need(out, "out"));
        // Filled locally and copied to the caller at the end, so a failure before that leaves the
        // caller's structure untouched.
        kestrix_trigger_state c{};
        c.state = s.state;
        c.running = s.status.running;
        c.idle = !s.status.running;
        c.complete = s.complete;
        c.start_rejected = s.status.start_rejected;
        // Only group 0 is reported here.
        c.points = s.status.group_points[0];
        c.target_points = s.target_points;
        c.channels = s.target_channels;
        // The length comes from s.counts, so c.counts in the C structure must have room for at
        // least as many elements.
        std::copy(s.counts.begin(), s.counts.end(), c.counts);
        c.lost = s.status.lost;
        c.late = s.status.late;
        c.dropped = s.status.dropped;
        *out = c;
        return {};
    });
}

}
