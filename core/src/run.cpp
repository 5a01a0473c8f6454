/*
 * Drives an acquisition from START to the finished capture. Run::start configures the device and
 * opens the stream; pump and recv then draw packets from it, and both pass them through take,
 * which stores them if asked and keeps the progress. The stall test in wait rests on that
 * progress, and collect repeats wait until the run is complete. close and finish use up the
 * stream, so they come last. The free functions at the end join these steps into whole
 * acquisitions.
 */
#include "kestrix/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "kestrix/board.hpp"
#include "kestrix/engine.hpp"
#include "kestrix/clock.hpp"
#include "point_decode.hpp"

namespace kestrix {

using namespace std::chrono_literals;

// The result lives in the decoder: the next call overwrites it, so a caller that needs two packets
// at once needs two decoders.
Result<const DecodedPacket*> PacketDecoder::decode(const PointPacketView& packet) {
    if ((packet.channel_mask >> kChannels) != 0)
        return fail(Error::protocol(fmt::format("channel mask 0x{:04X} names inputs beyond the {}", packet.channel_mask,
                                                kChannels)));
    const std::size_t n = packet.points;
    const std::size_t w = point_words(packet.channel_mask, packet.timestamps);
    // The payload is counted in bytes and a word has 2: 100 points of 3 words must give exactly
    // 600 bytes. The decoding below relies on this, as its output buffers are sized from n and the
    // mask.
    if (packet.payload.size() != n * w * 2)
        return fail(Error::protocol(
            fmt::format("{} points of {} words need {} words, got {}", n, w, n * w, packet.payload.size() / 2)));
    const auto channels = static_cast<std::size_t>(std::popcount(packet.channel_mask));
    const std::size_t stamped = packet.timestamps ? n : 0;
    // Codes are laid out with one column per set mask bit: 100 points with mask 0x0005 need 200
    // codes. Without time stamps the other three arrays shrink to zero, so nothing from an earlier
    // packet remains in them. Resizing comes before data() is taken, because it may move the
    // storage.
    codes_.resize(n * channels);
    times_.resize(stamped);
    sources_.resize(stamped);
    invalid_.resize(stamped);
    decode_points(packet, packet.payload,
                  {.rows = codes_.data(),
                   .ncols = channels,
                   .times = times_.data(),
                   .sources = sources_.data(),
                   .invalid = invalid_.data()});
    out_.header = packet;
    out_.channels = channels;
    out_.codes = codes_;
    out_.times = times_;
    out_.sources = sources_;
    out_.invalid = invalid_;
    return &out_;
}

Run::Run(PointStream stream, Capture capture, Keep keep)
    : stream_(std::move(stream)), capture_(std::move(capture)), keep_(keep) {
    progress_.changed = platform::now();
}

Run::Run(Run&&) noexcept = default;
Run& Run::operator=(Run&&) noexcept = default;
Run::~Run() = default;

Result<Run> Run::start(Device& device, const AcqConfig& config, Keep keep) {
    KESTRIX_TRY(configure(device, config));
    // The capture's room is laid out before START, so that no point waits for memory.
    Capture capture = keep == Keep::Capture ? prepared_capture(config) : Capture{};
    KESTRIX_TRY_ASSIGN(PointStream stream, kestrix::start(device));
    return Run(std::move(stream), std::move(capture), keep);
}

// The conversion comes first, so an incomplete trigger setting fails before the device is touched.
Result<Run> Run::start(Device& device, const TriggerConfig& config, Keep keep) {
    KESTRIX_TRY_ASSIGN(const AcqConfig acq, config.to_acq_config());
    return start(device, acq, keep);
}

Run Run::adopt(PointStream stream, Keep keep) { return Run(std::move(stream), Capture{}, keep); }

Result<void> Run::take(const PointPacketView& packet) {
    if (keep_ == Keep::Capture) KESTRIX_TRY(capture_.add(packet));
    // Only packets that carry points move the time of change; an empty packet does not hide a
    // stall.
    if (packet.points != 0) {
        progress_.points[packet.group & 1] += packet.points;
        progress_.changed = platform::now();
    }
    return {};
}

// Reads until the run is complete or the time is up. `remaining` is taken before each read, so a
// timeout of zero still makes one read, and a packet already waiting is not missed.
Result<bool> Run::pump(std::chrono::nanoseconds timeout) {
    const auto deadline = platform::now() + timeout;
    while (!complete()) {
        const auto remaining = std::max<std::chrono::nanoseconds>(deadline - platform::now(), 0ns);
        KESTRIX_TRY_ASSIGN(const PointPacketView* packet, stream_.recv_view(std::min<std::chrono::nanoseconds>(remaining, 100ms)));
        if (packet) KESTRIX_TRY(take(*packet));
        // Points that keep coming do not hold the caller past its time.
        if (remaining == 0ns) return complete();
    }
    return true;
}

Result<Run::Wait> Run::wait(std::chrono::nanoseconds timeout, std::chrono::nanoseconds no_data) {
    KESTRIX_TRY_ASSIGN(const bool done, pump(timeout));
    if (done) return Wait::Complete;
    // The silence is measured from the last points, or from the Run's construction if none came,
    // and not from this call. It therefore adds up over repeated short waits.
    return platform::now() - progress_.changed > no_data ? Wait::Stalled : Wait::Pending;
}

Result<const DecodedPacket*> Run::recv(std::chrono::nanoseconds timeout) { return recv(timeout, decoder_); }

// A null result means that no packet came in time, not that the run ended. The packet is stored
// and counted before it is decoded, so it stays counted even if decoding fails.
Result<const DecodedPacket*> Run::recv(std::chrono::nanoseconds timeout, PacketDecoder& decoder) {
    KESTRIX_TRY_ASSIGN(const PointPacketView* packet, stream_.recv_view(timeout));
    if (!packet) return nullptr;
    KESTRIX_TRY(take(*packet));
    return decoder.decode(*packet);
}

// There is no limit on the total time: a slow run goes on as long as points arrive within
// no_data_timeout of each other.
Result<void> Run::collect(std::chrono::nanoseconds no_data_timeout) {
    for (;;) {
        KESTRIX_TRY_ASSIGN(const Wait seen, wait(100ms, no_data_timeout));
        if (seen == Wait::Complete) return {};
        if (seen == Wait::Stalled)
            return fail(Error::timeout(fmt::format("no data for {:.1f} s; {} + {} points received (no CONV events?)",
                                                   std::chrono::duration<double>(no_data_timeout).count(),
                                                   progress_.points[0], progress_.points[1])));
    }
}

Result<RunSummary> Run::close(Device& device) { return kestrix::finish(device, std::move(stream_)); }

// The stream is closed first because the capture needs its summary. Both members are moved from,
// so the Run is spent afterwards.
Result<Capture> Run::finish(Device& device) {
    KESTRIX_TRY_ASSIGN(const RunSummary summary, close(device));
    return std::move(capture_).finish(summary);
}

Capture prepared_capture(const AcqConfig& config) {
    Capture capture;
    for (int g = 0; g < 2; ++g) {
        const GroupConfig& group = config.groups[static_cast<std::size_t>(g)];
        // A group without sources gets no room, and neither does an unlimited run, whose size is
        // not known beforehand.
        if (group.sources != 0 && config.points != 0)
            capture.prepare(g, group.channels & kAllChannels, group.timestamps, config.points);
    }
    return capture;
}

Result<Capture> acquire(Device& device, const AcqConfig& config) {
    if (config.points == 0)
        return fail(Error::invalid_argument(
            "acquire() needs a point count; use acquire_for() or start() for an unlimited run"));
    KESTRIX_TRY_ASSIGN(Run run, Run::start(device, config));
    KESTRIX_TRY(run.collect(kAcquireNoDataTimeout));
    return run.finish(device);
}

Result<Capture> collect(Device& device, PointStream stream, std::chrono::nanoseconds no_data_timeout) {
    Run run = Run::adopt(std::move(stream));
    KESTRIX_TRY(run.collect(no_data_timeout));
    return run.finish(device);
}

Result<Capture> acquire_for(Device& device, const AcqConfig& config, std::chrono::nanoseconds duration) {
    AcqConfig unlimited = config;
    unlimited.points = 0;
    KESTRIX_TRY_ASSIGN(Run run, Run::start(device, unlimited));
    const auto t_start = platform::now();
    bool stopped = false;
    while (!run.complete()) {
        // STOP is sent once, after which the loop keeps pumping until the run completes. With a
        // duration of 1 s, STOP goes out at the first check at or after 1 s, and the time allowed
        // for the end packets counts from that 1 s mark.
        if (!stopped && platform::now() - t_start >= duration) {
            KESTRIX_TRY(stop(device));
            stopped = true;
        }
        KESTRIX_TRY(run.pump(20ms));
        if (stopped && platform::now() - t_start > duration + kEndAfterStopTimeout)
            return fail(Error::timeout("end packets not received after STOP"));
    }
    return run.finish(device);
}

}  // namespace kestrix
