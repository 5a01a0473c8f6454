// Engine configuration and the two styles of run: streamed packets and whole runs.
#include "ffi_convert.hpp"
#include "ffi_guard.hpp"
#include "ffi_handles.hpp"
#include "ffi_run_start.hpp"
#include "kestrix.h"
#include "kestrix/engine.hpp"
#include "kestrix/run.hpp"

using namespace kestrix;
using namespace kestrix::capi;

namespace {

constexpr const char* kNoStream = "no acquisition running: call kestrix_start first";

// Points `out` at the decoded packet, whose arrays the handle's decoder holds.
void to_c(const DecodedPacket& p, kestrix_packet& out) {
    // Clears the structure first, so nothing from the caller's previous packet remains.
    out = kestrix_packet{};
    out.seq = p.header.seq;
    out.first_point = p.header.first_point;
    out.time0 = p.header.time0;
    out.points = static_cast<std::uint32_t>(p.header.points);
    out.channel_mask = p.header.channel_mask;
    out.channels = static_cast<std::uint32_t>(p.channels);
    out.group = p.header.group;
    out.last = p.header.last;
    out.retransmitted = p.header.retransmitted;
    out.timestamps = p.header.timestamps;
    out.aux_byte = p.header.aux_byte;
    // An empty array is handed out as NULL, so a C caller can test the pointer. The arrays are
    // borrowed from the decoder, which the next kestrix_recv uses again, so data needed longer
    // must be copied.
    out.samples = p.codes.empty() ? nullptr : p.codes.data();
    out.times = p.times.empty() ? nullptr : p.times.data();
    out.sources = p.sources.empty() ? nullptr : p.sources.data();
    out.invalid = p.invalid.empty() ? nullptr : p.invalid.data();
}

// kestrix_acquire and kestrix_acquire_for: checks, the busy check, the run, the capture.
template <typename Run>
int whole_run(kestrix_device* dev, const kestrix_config* cfg, kestrix_capture** capture, Run&& run) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY(need(cfg, "cfg"));
        KESTRIX_TRY(need(capture, "capture"));
        // Comes after the pointer checks because it may drop an earlier run, which a call with a
        // NULL argument must not do.
        KESTRIX_TRY(ready_to_start(*dev));
        KESTRIX_TRY_ASSIGN(Capture c, run(dev->device, cfg->value));
        // The handle is created once the run has succeeded, so on failure *capture keeps its old
        // value.
        hand_out(std::move(c), capture);
        return {};
    });
}

}  // namespace

namespace kestrix::capi {

Result<void> ready_to_start(kestrix_device& dev) {
    // Tested first, so that a device that is not idle leaves the held run untouched.
    KESTRIX_TRY(ensure_idle(dev.device));
    // A run that keeps a capture still holds data the caller has not taken, so it blocks the new
    // start. Whether it is complete changes just the advice in the message.
    if (dev.run && dev.run->keeps_capture()) {
        if (!dev.run->complete())
            return fail(Error::busy(
                "the data of the previous trigger has not all been received: call kestrix_trigger_wait until it "
                "returns 1, or kestrix_finish to drop it"));
        return fail(Error::busy(
            "the data of the previous trigger has not been collected: call kestrix_trigger_wait to take its "
            "capture, or kestrix_finish to drop it"));
    }
    // A run that merely streams packets is dropped without an error, and its summary can no longer
    // be fetched with kestrix_finish.
    dev.run.reset();
    return {};
}

}  // namespace kestrix::capi

extern "C" {

KESTRIX_API int kestrix_configure(kestrix_device* dev, const kestrix_config* cfg) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(cfg, "cfg"));
        KESTRIX_TRY(need(dev, "dev"));
        return configure(dev->device, cfg->value);
    });
}

KESTRIX_API int kestrix_start(kestrix_device* dev) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY(ready_to_start(*dev));
        KESTRIX_TRY_ASSIGN(PointStream stream, start(dev->device));
        // Stored after the start has succeeded. If it fails, dev->run stays empty, since
        // ready_to_start has already cleared it.
        dev->run.emplace(Run::adopt(std::move(stream), Run::Keep::Packets));
        return {};
    });
}

KESTRIX_API int kestrix_stop(kestrix_device* dev) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        // dev->run is left in place, so packets can still be received and kestrix_finish can still
        // close the run.
        return stop(dev->device);
    });
}

KESTRIX_API int kestrix_recv(kestrix_device* dev, uint32_t timeout_ms, kestrix_packet* packet) {
    return guard([&]() -> Result<int> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY(need(packet, "packet"));
        if (!dev->run) return fail(Error::invalid_argument(kNoStream));
        KESTRIX_TRY_ASSIGN(const DecodedPacket* p, dev->run->recv(std::chrono::milliseconds(timeout_ms), dev->packets));
        // No packet was delivered and there was no error: the result is 0 and *packet is not
        // written. A packet gives 1, and failures are negative.
        if (p == nullptr) return 0;
        to_c(*p, *packet);
        return 1;
    });
}

KESTRIX_API int kestrix_stream_finished(kestrix_device* dev) {
    return guard([&]() -> Result<int> {
        KESTRIX_TRY(need(dev, "dev"));
        if (!dev->run) return fail(Error::invalid_argument(kNoStream));
        // Answers from the state of the run and receives nothing itself.
        return dev->run->complete() ? 1 : 0;
    });
}

KESTRIX_API int kestrix_finish(kestrix_device* dev, kestrix_run_summary* summary) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        if (!dev->run) return fail(Error::invalid_argument("no acquisition running"));
        // The run leaves the handle before it is closed, so even a failing close frees the handle
        // for the next start. The reset is needed because an optional that was moved from still
        // counts as holding a value.
        Run run = std::move(*dev->run);
        dev->run.reset();
        KESTRIX_TRY_ASSIGN(const RunSummary s, run.close(dev->device));
        // The run is closed either way; a NULL summary just discards the counts.
        if (summary) *summary = to_c(s);
        return {};
    });
}

KESTRIX_API int kestrix_acquire(kestrix_device* dev, const kestrix_config* cfg, kestrix_capture** capture) {
    return whole_run(dev, cfg, capture, [](Device& d, const AcqConfig& c) { return acquire(d, c); });
}

KESTRIX_API int kestrix_acquire_for(kestrix_device* dev, const kestrix_config* cfg, uint32_t duration_ms,
                                    kestrix_capture** capture) {
    // The duration is captured by reference, which holds because whole_run calls the lambda before
    // it returns.
    return whole_run(dev, cfg, capture, [&](Device& d, const AcqConfig& c) {
        return acquire_for(d, c, std::chrono::milliseconds(duration_ms));
    });
}

}
