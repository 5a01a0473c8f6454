// Engine configuration and the two styles of run: streamed packets and whole runs.
#include <bit>
#include <cstring>

#include "ffi_convert.hpp"
#include "ffi_guard.hpp"
#include "ffi_handles.hpp"
#include "kestrix.h"
#include "kestrix/engine.hpp"
#include "kestrix/run.hpp"
#include "ffi_run_start.hpp"

using namespace kestrix;
using namespace kestrix::capi;

namespace {

constexpr const char* kNoStream = "no acquisition running: call kestrix_start first";

// Fills the handle's four buffers from the packet's payload and points `out` at them.
void unpack(kestrix_device& dev, const PointPacketView& p, kestrix_packet& out) {
    const std::size_t n = p.points;
    const std::size_t channels = static_cast<std::size_t>(std::popcount(p.channel_mask));
    const std::size_t w = point_words(p.channel_mask, p.timestamps);
    const std::uint8_t* src = p.payload.data();
    dev.samples.resize(n * channels);
    const std::size_t stamped = p.timestamps ? n : 0;
    dev.times.resize(stamped);
    dev.sources.resize(stamped);
    dev.invalid.resize(stamped);
    if (!p.timestamps && std::endian::native == std::endian::little) {
        std::memcpy(dev.samples.data(), src, n * channels * 2);
    } else {
        // Each point: its two time-stamp words (when stamped), then its codes.
        const std::size_t skip = p.timestamps ? 2 : 0;
        std::uint64_t t = p.time0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* point = src + 2 * i * w;
            std::int16_t* codes = dev.samples.data() + i * channels;
            if (std::endian::native == std::endian::little)
                std::memcpy(codes, point + 2 * skip, channels * 2);
            else
                for (std::size_t c = 0; c < channels; ++c)
                    codes[c] = static_cast<std::int16_t>(load_u16(point + 2 * (skip + c)));
            if (!p.timestamps) continue;
            const std::uint32_t stamp = load_u32(point);
            t += stamp & kStampIncrement;
            dev.times[i] = t;
            dev.sources[i] = static_cast<std::uint8_t>(stamp >> kStampSourceShift);
            dev.invalid[i] = (stamp & kStampInvalid) != 0;
        }
    }
    out = kestrix_packet{};
    out.seq = p.seq;
    out.first_point = p.first_point;
    out.time0 = p.time0;
    out.points = static_cast<std::uint32_t>(n);
    out.channel_mask = p.channel_mask;
    out.channels = static_cast<std::uint32_t>(channels);
    out.group = p.group;
    out.last = p.last;
    out.retransmitted = p.retransmitted;
    out.timestamps = p.timestamps;
    out.aux_byte = p.aux_byte;
    out.samples = dev.samples.empty() ? nullptr : dev.samples.data();
    out.times = dev.times.empty() ? nullptr : dev.times.data();
    out.sources = dev.sources.empty() ? nullptr : dev.sources.data();
    out.invalid = dev.invalid.empty() ? nullptr : dev.invalid.data();
}

// kestrix_acquire and kestrix_acquire_for: checks, the busy check, the run, the capture.
template <typename Run>
int whole_run(kestrix_device* dev, const kestrix_config* cfg, kestrix_capture** capture, Run&& run) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY(need(cfg, "cfg"));
        KESTRIX_TRY(need(capture, "capture"));
        KESTRIX_TRY(ensure_idle(dev->device));
        drop_run(*dev);
        KESTRIX_TRY_ASSIGN(Capture c, run(dev->device, cfg->value));
        hand_out(std::move(c), capture);
        return {};
    });
}

}  // namespace

namespace kestrix::capi {

Result<void> start_run(kestrix_device& dev) {
    KESTRIX_TRY(ensure_idle(dev.device));
    drop_run(dev);
    KESTRIX_TRY_ASSIGN(PointStream stream, start(dev.device));
    dev.stream.emplace(std::move(stream));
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
        return start_run(*dev);
    });
}

KESTRIX_API int kestrix_stop(kestrix_device* dev) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        return stop(dev->device);
    });
}

KESTRIX_API int kestrix_recv(kestrix_device* dev, uint32_t timeout_ms, kestrix_packet* packet) {
    return guard([&]() -> Result<int> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY(need(packet, "packet"));
        if (!dev->stream) return fail(Error::invalid_argument(kNoStream));
        KESTRIX_TRY_ASSIGN(const PointPacketView* p, dev->stream->recv_view(std::chrono::milliseconds(timeout_ms)));
        if (p == nullptr) return 0;
        if (dev->assembling) KESTRIX_TRY(dev->assembling->add(*p));
        unpack(*dev, *p, *packet);
        return 1;
    });
}

KESTRIX_API int kestrix_stream_finished(kestrix_device* dev) {
    return guard([&]() -> Result<int> {
        KESTRIX_TRY(need(dev, "dev"));
        if (!dev->stream) return fail(Error::invalid_argument(kNoStream));
        return dev->stream->both_ended() ? 1 : 0;
    });
}

KESTRIX_API int kestrix_finish(kestrix_device* dev, kestrix_run_summary* summary) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        if (!dev->stream) return fail(Error::invalid_argument("no acquisition running"));
        PointStream stream = std::move(*dev->stream);
        drop_run(*dev);
        KESTRIX_TRY_ASSIGN(const RunSummary s, finish(dev->device, std::move(stream)));
        if (summary) *summary = to_c(s);
        return {};
    });
}

KESTRIX_API int kestrix_acquire(kestrix_device* dev, const kestrix_config* cfg, kestrix_capture** capture) {
    return whole_run(dev, cfg, capture, [](Device& d, const AcqConfig& c) { return acquire(d, c); });
}

KESTRIX_API int kestrix_acquire_for(kestrix_device* dev, const kestrix_config* cfg, uint32_t duration_ms,
                                    kestrix_capture** capture) {
    return whole_run(dev, cfg, capture, [&](Device& d, const AcqConfig& c) {
        return acquire_for(d, c, std::chrono::milliseconds(duration_ms));
    });
}

}
