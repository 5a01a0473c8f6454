// A run of the acquisition engine from its start to its finished capture, and the
// whole-run drivers built on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/acq.hpp"
#include "kestrix/capture.hpp"
#include "kestrix/device.hpp"
#include "kestrix/error.hpp"
#include "kestrix/proto.hpp"
#include "kestrix/run_summary.hpp"
#include "kestrix/stream.hpp"
#include "kestrix/trigger.hpp"

namespace kestrix {

inline constexpr std::chrono::seconds kAcquireNoDataTimeout{10};
inline constexpr std::chrono::seconds kEndAfterStopTimeout{10};

// One point packet decoded, point by point. The spans stay valid until the packet is
// decoded over (the next recv of the run that gave it, or the run's end).
struct DecodedPacket {
    PointHeader header;
    // Columns of `codes`: the channels of header.channel_mask in ascending order.
    std::size_t channels = 0;
    std::span<const std::int16_t> codes;  // header.points rows of `channels` codes
    // Per point, empty without time stamps: the time in 1/64 sample-clock periods, the
    // source (0..7) and 1 where the card marked the point invalid.
    std::span<const std::uint64_t> times;
    std::span<const std::uint8_t> sources;
    std::span<const std::uint8_t> invalid;
};

// Decodes point packets into buffers of its own, reused from packet to packet.
class PacketDecoder {
public:
    // Protocol error when the payload does not hold the header's points.
    Result<const DecodedPacket*> decode(const PointPacketView& packet);

private:
    std::vector<std::int16_t> codes_;
    std::vector<std::uint64_t> times_;
    std::vector<std::uint8_t> sources_;
    std::vector<std::uint8_t> invalid_;
    DecodedPacket out_;
};

// How many points a run delivered, and when that last changed.
struct RunProgress {
    std::uint64_t points[2] = {0, 0};
    std::chrono::steady_clock::time_point changed;
    std::uint64_t total() const { return points[0] + points[1]; }
};

// One run on a device: its point stream, the capture under assembly (laid out ahead
// from the configuration) and a progress watch. It borrows the device's sockets, so
// it must not outlive the Device it was started on. Move-only.
class Run {
public:
    // Whether the run's points are kept in a capture, or only handed out by recv().
    enum class Keep : std::uint8_t { Capture, Packets };

    // Configures the engine, lays the capture out and starts the run. Busy when a run is
    // active; the configuration's errors before any register access.
    static Result<Run> start(Device& device, const AcqConfig& config, Keep keep = Keep::Capture);
    // The same for a triggered run.
    static Result<Run> start(Device& device, const TriggerConfig& config, Keep keep = Keep::Capture);
    // Takes over a run already started on the card, without a capture laid out ahead.
    static Run adopt(PointStream stream, Keep keep = Keep::Capture);

    Run(Run&&) noexcept;
    Run& operator=(Run&&) noexcept;
    ~Run();

    // Receives for at most `timeout`: true once both groups' end packets were delivered.
    Result<bool> pump(std::chrono::nanoseconds timeout);
    // What wait() saw: the run complete, the time up with points still coming, or no
    // point for the no-data time.
    enum class Wait : std::uint8_t { Complete, Pending, Stalled };
    // pump() for at most `timeout`, watching for `no_data` without a new point.
    Result<Wait> wait(std::chrono::nanoseconds timeout, std::chrono::nanoseconds no_data);
    // The next packet decoded (and added to the capture, when kept), or nullptr when none
    // came within `timeout`. Valid until the next recv or the run's end.
    Result<const DecodedPacket*> recv(std::chrono::nanoseconds timeout);
    // The same, decoded into `decoder`'s buffers, which may outlive the run.
    Result<const DecodedPacket*> recv(std::chrono::nanoseconds timeout, PacketDecoder& decoder);
    // Receives until both end packets are in; Timeout (the message counting the points
    // so far) when no point came for `no_data_timeout`.
    Result<void> collect(std::chrono::nanoseconds no_data_timeout);

    bool complete() const { return stream_.both_ended(); }
    const RunProgress& progress() const { return progress_; }
    const StreamStats& stats() const { return stream_.stats(); }
    // The capture assembled so far (empty with Keep::Packets).
    const Capture& capture() const { return capture_; }
    bool keeps_capture() const { return keep_ == Keep::Capture; }

    // Acknowledges what was delivered, reads the engine's status and closes the stream:
    // the run summary, unchecked. The run is over after it, whatever the outcome.
    Result<RunSummary> close(Device& device);
    // close(), then the capture checked against the summary (see Capture::finish).
    Result<Capture> finish(Device& device);

private:
    Run(PointStream stream, Capture capture, Keep keep);
    // Adds a delivered packet to the capture and the progress watch.
    Result<void> take(const PointPacketView& packet);

    PointStream stream_;
    Capture capture_;
    PacketDecoder decoder_;
    RunProgress progress_;
    Keep keep_;
};

// An empty capture with room made ahead for config.points points in each group in
// use (nothing ahead for an unlimited run), to be made before the run starts.
Capture prepared_capture(const AcqConfig& config);

// Configures, starts and collects a run of config.points points (InvalidArgument,
// before any register access, when that is 0). Timeout after 10 s without data.
Result<Capture> acquire(Device& device, const AcqConfig& config);

// Runs `config` without a point limit, sends STOP after `duration` and collects
// until both end packets arrived; Timeout when they have not 10 s after STOP.
Result<Capture> acquire_for(Device& device, const AcqConfig& config, std::chrono::nanoseconds duration);

// Receives the started run into a new capture until both groups ended, then
// finishes it. Timeout when no packet came for `no_data_timeout`; the run is
// then left running on the card.
Result<Capture> collect(Device& device, PointStream stream, std::chrono::nanoseconds no_data_timeout);

}  // namespace kestrix
