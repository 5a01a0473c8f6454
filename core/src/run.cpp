#include "kestrix/run.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrix/board.hpp"
#include "kestrix/engine.hpp"
#include "platform/clock.hpp"

namespace kestrix {

namespace {

using namespace std::chrono_literals;

// Adds a delivered packet, if any; true when one was delivered.
Result<bool> receive_into(PointStream& stream, Capture& capture, std::chrono::nanoseconds wait) {
    KESTRIX_TRY_ASSIGN(const PointPacketView* packet, stream.recv_view(wait));
    if (!packet) return false;
    KESTRIX_TRY(capture.add(*packet));
    return true;
}

Result<Capture> finish_run(Device& device, PointStream stream, Capture capture) {
    KESTRIX_TRY_ASSIGN(RunSummary summary, finish(device, std::move(stream)));
    return std::move(capture).finish(summary);
}

Result<Capture> collect_into(Device& device, PointStream stream, Capture capture,
                             std::chrono::nanoseconds no_data_timeout) {
    auto last_data = platform::now();
    while (!stream.both_ended()) {
        KESTRIX_TRY_ASSIGN(const bool got, receive_into(stream, capture, 100ms));
        const auto t = platform::now();
        if (got) {
            last_data = t;
        } else if (t - last_data > no_data_timeout) {
            return fail(Error::timeout(fmt::format("no data for {:.1f} s; {} + {} points received (no CONV events?)",
                                                   std::chrono::duration<double>(no_data_timeout).count(),
                                                   capture.points(0), capture.points(1))));
        }
    }
    return finish_run(device, std::move(stream), std::move(capture));
}

}  // namespace

Capture prepared_capture(const AcqConfig& config) {
    Capture capture;
    for (int g = 0; g < 2; ++g) {
        const GroupConfig& group = config.groups[static_cast<std::size_t>(g)];
        if (group.sources != 0 && config.points != 0)
            capture.prepare(g, group.channels & kAllChannels, group.timestamps, config.points);
    }
    return capture;
}

Result<Capture> acquire(Device& device, const AcqConfig& config) {
    if (config.points == 0)
        return fail(Error::invalid_argument(
            "acquire() needs a point count; use acquire_for() or start() for an unlimited run"));
    KESTRIX_TRY(configure(device, config));
    Capture capture = prepared_capture(config);
    KESTRIX_TRY_ASSIGN(PointStream stream, start(device));
    return collect_into(device, std::move(stream), std::move(capture), kAcquireNoDataTimeout);
}

Result<Capture> collect(Device& device, PointStream stream, std::chrono::nanoseconds no_data_timeout) {
    return collect_into(device, std::move(stream), Capture{}, no_data_timeout);
}

Result<Capture> acquire_for(Device& device, const AcqConfig& config, std::chrono::nanoseconds duration) {
    AcqConfig unlimited = config;
    unlimited.points = 0;
    KESTRIX_TRY(configure(device, unlimited));
    KESTRIX_TRY_ASSIGN(PointStream stream, start(device));
    Capture capture;
    const auto t_start = platform::now();
    bool stopped = false;
    while (!stream.both_ended()) {
        if (!stopped && platform::now() - t_start >= duration) {
            KESTRIX_TRY(stop(device));
            stopped = true;
        }
        KESTRIX_TRY(receive_into(stream, capture, 20ms));
        if (stopped && platform::now() - t_start > duration + kEndAfterStopTimeout)
            return fail(Error::timeout("end packets not received after STOP"));
    }
    return finish_run(device, std::move(stream), std::move(capture));
}

Result<bool> pump(PointStream& stream, Capture& capture, std::chrono::nanoseconds timeout) {
    const auto deadline = platform::now() + timeout;
    while (!stream.both_ended()) {
        const auto remaining = std::max<std::chrono::nanoseconds>(deadline - platform::now(), 0ns);
        KESTRIX_TRY_ASSIGN(const bool got, receive_into(stream, capture, std::min<std::chrono::nanoseconds>(remaining, 100ms)));
        if (!got && remaining == 0ns) return false;
    }
    return true;
}

}  // namespace kestrix
