// Device, register and monitor functions.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ffi_convert.hpp"
#include "ffi_guard.hpp"
#include "ffi_handles.hpp"
#include "kestrix.h"
#include "kestrix/engine.hpp"
#include "kestrix/monitor.hpp"

using namespace kestrix;
using namespace kestrix::capi;

namespace {

// Registers of the 16-bit address space, 4 bytes apart.
constexpr std::size_t kRegisterSpace = 0x10000 / 4;

// Both open functions: the checks of ip and dev, the connection, the new handle.
int open_device(const char* ip, LinkConfig config, kestrix_device** dev) {
    return guard([&]() -> Result<void> {
        // config was taken by value, so the address goes into this function's own copy.
        KESTRIX_TRY_ASSIGN(config.ip, ipv4_arg(ip));
        // Checked before the connection is opened, so that no device is opened without a place to
        // return its handle. The caller's pointer is written just on success.
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY_ASSIGN(Device device, Device::open(config));
        *dev = new kestrix_device(std::move(device));
        return {};
    });
}

}  // namespace

extern "C" {

KESTRIX_API int kestrix_open(const char* ip, uint16_t host_port, kestrix_device** dev) {
    // The fields not set here, such as the control and data ports, keep the defaults of
    // LinkConfig.
    LinkConfig config;
    config.host_port = host_port;
    return open_device(ip, config, dev);
}

KESTRIX_API int kestrix_open_ex(const char* ip, uint16_t ctrl_port, uint16_t data_port, uint16_t host_port,
                                int program_destination, uint32_t timeout_ms, kestrix_device** dev) {
    LinkConfig config;
    config.ctrl_port = ctrl_port;
    config.data_port = data_port;
    config.host_port = host_port;
    config.program_destination = program_destination != 0;
    // Zero means the default timeout of LinkConfig, not a timeout of zero.
    if (timeout_ms != 0) config.timeout = std::chrono::milliseconds(timeout_ms);
    return open_device(ip, config, dev);
}

// A run still held is destroyed without a summary. The arrays of the last packet from kestrix_recv
// belong to the handle and end with it.
KESTRIX_API void kestrix_close(kestrix_device* dev) { delete dev; }

KESTRIX_API int kestrix_get_info(kestrix_device* dev, kestrix_info* out) {
    return guard([&]() -> Result<void> {
        // Here out is checked first, so with both pointers NULL the message names out.
        KESTRIX_TRY(need(out, "out"));
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY_ASSIGN(const DeviceInfo info, dev->device.info());
        // The structure is filled locally and copied out whole at the end, so a failed query
        // leaves the caller's structure untouched.
        kestrix_info c{};
        c.major = info.major;
        c.minor = info.minor;
        c.patch = info.patch;
        c.inputs = info.inputs;
        c.slots = info.slots;
        // The array overload takes the size from the field, so a longer text is cut and still ends
        // in a NUL.
        copy_text(info.build_date, c.build_date);
        copy_text(info.build_time, c.build_time);
        *out = c;
        return {};
    });
}

KESTRIX_API int kestrix_board_status_get(kestrix_device* dev, kestrix_board_status* out) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY_ASSIGN(const BoardStatus s, dev->device.board_status());
        // out is checked after the query, so a device error is reported ahead of a NULL out.
        KESTRIX_TRY(need(out, "out"));
        kestrix_board_status c{};
        c.power_ok = s.power_ok;
        c.status_bit19 = s.status_bit19;
        c.selftest_ran = s.selftest_ran;
        c.selftest_passed = s.selftest_passed;
        // The source decides how many elements are copied, so the C array must be at least as long
        // as the one in BoardStatus.
        std::copy(std::begin(s.adc_aligned), std::end(s.adc_aligned), c.adc_aligned);
        std::copy(std::begin(s.fifo_error), std::end(s.fifo_error), c.fifo_error);
        c.laser_sfp0 = s.laser_sfp0;
        c.laser_sfp1 = s.laser_sfp1;
        c.selftest_failures = s.selftest_failures;
        c.raw = s.raw;
        *out = c;
        return {};
    });
}

KESTRIX_API int kestrix_net_status_get(kestrix_device* dev, kestrix_net_status* out) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY_ASSIGN(const NetStatus s, dev->device.net_status());
        // The initialiser below is positional: its values must stay in the field order of
        // kestrix_net_status.
        KESTRIX_TRY(need(out, "out"));
        *out = kestrix_net_status{s.link_up,        s.next_seq,      s.acked_seq,        s.packets_sent,
                                  s.retransmitted,  s.nacks_received, s.acks_received, s.ddr_write_errors,
                                  s.arp_failures,   s.ddr_read_errors};
        return {};
    });
}

KESTRIX_API int kestrix_acq_status_get(kestrix_device* dev, kestrix_acq_status* out) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        // Here too a failed query wins over a NULL out.
        KESTRIX_TRY_ASSIGN(const AcqStatus s, status(dev->device));
        KESTRIX_TRY(need(out, "out"));
        *out = to_c(s);
        return {};
    });
}

KESTRIX_API int kestrix_sample_rate_hz(kestrix_device* dev, double* hz) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY_ASSIGN(const double rate, dev->device.sample_rate_hz());
        KESTRIX_TRY(need(hz, "hz"));
        *hz = rate;
        return {};
    });
}

KESTRIX_API int kestrix_reg_read(kestrix_device* dev, uint16_t addr, uint32_t* value) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        // The register is read before value is checked, so a call with a NULL value still performs
        // the read.
        KESTRIX_TRY_ASSIGN(const std::uint32_t v, dev->device.read(addr));
        KESTRIX_TRY(need(value, "value"));
        *value = v;
        return {};
    });
}

KESTRIX_API int kestrix_reg_read_many(kestrix_device* dev, uint16_t addr, uint32_t* values, size_t count) {
    return guard([&]() -> Result<void> {
        // values must not be NULL even when count is 0.
        KESTRIX_TRY(need(values, "values"));
        KESTRIX_TRY(need(dev, "dev"));
        // Addresses wrap at 16 bits: more would read registers twice, and a count near
        // SIZE_MAX could not even be held.
        if (count > kRegisterSpace)
            return fail(Error::invalid_argument(
                fmt::format("count {} registers (at most {}, the whole register space)", count, kRegisterSpace)));
        KESTRIX_TRY_ASSIGN(const std::vector<std::uint32_t> v, dev->device.read_many(addr, count));
        // Bounded by both lengths, so the copy neither reads past the end of v nor writes past the
        // count values of the caller.
        std::copy_n(v.begin(), std::min(count, v.size()), values);
        return {};
    });
}

KESTRIX_API int kestrix_reg_write(kestrix_device* dev, uint16_t addr, uint32_t value, uint32_t* readback) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY_ASSIGN(const std::uint32_t answer, dev->device.write(addr, value));
        // The write has been made by now; a NULL readback merely discards the device's answer.
        if (readback) *readback = answer;
        return {};
    });
}

KESTRIX_API int kestrix_read_window(kestrix_device* dev, int window, int channel, kestrix_stats* out) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(dev, "dev"));
        // Window and channel are resolved before the device is asked, so a bad index costs no
        // exchange with it.
        KESTRIX_TRY_ASSIGN(const Window w, window_arg(window));
        KESTRIX_TRY_ASSIGN(const std::uint8_t ch, channel_arg(channel));
        KESTRIX_TRY_ASSIGN(const Stats s, read_window(dev->device, w, ch));
        KESTRIX_TRY(need(out, "out"));
        *out = to_c(s);
        return {};
    });
}

KESTRIX_API int kestrix_raw_capture(kestrix_device* dev, uint8_t dec, int16_t* samples) {
    return guard([&]() -> Result<void> {
        // Checked before the capture is taken, since without a buffer its result would be lost.
        KESTRIX_TRY(need(samples, "samples"));
        KESTRIX_TRY(need(dev, "dev"));
        KESTRIX_TRY_ASSIGN(const RawCapture raw, raw_capture(dev->device, dec));
        // Channels are stored one after the other, not interleaved: channel ch starts at
        // samples[ch * kRawPoints]. The buffer must have room for kRawPoints values for each
        // channel of the capture.
        for (std::size_t ch = 0; ch < raw.samples.size(); ++ch)
            std::copy(raw.samples[ch].begin(), raw.samples[ch].end(), samples + ch * kRawPoints);
        return {};
    });
}

KESTRIX_API double kestrix_code_to_volts(int range_volts, double code) {
    const auto range = range_from_volts(range_volts);
    // There is no result code to return, so NaN marks a range that is not accepted. The call does
    // not go through guard, and the last-error text stays as it was.
    if (!range) return std::numeric_limits<double>::quiet_NaN();
    return code_to_volts(code, *range);
}

}
