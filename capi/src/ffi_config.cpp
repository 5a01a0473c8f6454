// The acquisition configuration handle, its setters and the kernel for a bandwidth.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ffi_guard.hpp"
#include "ffi_handles.hpp"
#include "kestrix.h"
#include "kestrix/kernel.hpp"

using namespace kestrix;
using namespace kestrix::capi;

namespace {

using Change = Result<void>;

// Setters that only store a value: they fail only on a NULL handle.
template <typename Store>
int store(kestrix_config* cfg, Store&& assign) {
    // The change is made on the copy that edit hands in, and edit stores the copy once this
    // returns success.
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        assign(c);
        return {};
    });
}

// Setters whose kernel comes from a design that may refuse its parameters.
template <typename Design>
int set_kernel(kestrix_config* cfg, Design&& design) {
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        // A design that refuses its parameters leaves the lambda here with its own error, so edit
        // drops the copy and the handle keeps its previous kernel.
        KESTRIX_TRY_ASSIGN(c.kernel, design());
        return {};
    });
}

}  // namespace

extern "C" {

KESTRIX_API kestrix_config* kestrix_config_new(void) {
    // A failed allocation ends as NULL, and kestrix_last_error then still shows whatever failure
    // came before it.
    return quiet<kestrix_config*>(nullptr, [] { return new kestrix_config{}; });
}

// Deleting NULL does nothing, so the result of a failed kestrix_config_new may be passed here.
KESTRIX_API void kestrix_config_free(kestrix_config* cfg) { delete cfg; }

KESTRIX_API int kestrix_config_validate(const kestrix_config* cfg) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(cfg, "cfg"));
        return cfg->value.validate();
    });
}

KESTRIX_API int kestrix_config_group(kestrix_config* cfg, uint32_t group, uint32_t sources, uint32_t channels,
                                     int timestamps) {
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        // The limits are tested on the full 32-bit arguments, before the casts below narrow them:
        // channels = 65537 would otherwise be cut to 1 and select the wrong mask.
        if (group > 1 || sources > 31 || channels > 4095)
            return invalid("group 0..=1, sources 5 bits, channel mask 12 bits");
        // Each nonzero timestamps counts as true, not just 1.
        c.set_group(group, static_cast<std::uint8_t>(sources), static_cast<std::uint16_t>(channels), timestamps != 0);
        return {};
    });
}

KESTRIX_API int kestrix_config_detector(kestrix_config* cfg, uint32_t detector, int channel, uint32_t edges,
                                        int32_t threshold, uint32_t hysteresis, uint32_t param) {
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        // The bounds keep the int16_t and uint16_t casts below exact. At least one edge bit must
        // be set, so edges = 0 is refused.
        if (detector > 3 || edges < 1 || edges > 3 || threshold < -8192 || threshold > 8191 || hysteresis > 8191)
            return invalid("detector 0..=3, edges 1..=3, threshold -8192..=8191, hysteresis 0..=8191");
        // The channel is checked after the other limits, so when both are wrong the caller sees
        // the range message.
        KESTRIX_TRY_ASSIGN(const std::uint8_t input, channel_arg(channel));
        // Bit 0 of edges selects rising and bit 1 falling: edges = 2 gives rising false and
        // falling true, and 3 gives both.
        c.set_detector(detector, DetectorConfig{
                                     .input = input,
                                     .rising = (edges & 1) != 0,
                                     .falling = (edges & 2) != 0,
                                     .threshold = static_cast<std::int16_t>(threshold),
                                     .hysteresis = static_cast<std::uint16_t>(hysteresis),
                                     .param = param,
                                 });
        return {};
    });
}

KESTRIX_API int kestrix_config_generator_period(kestrix_config* cfg, double samples) {
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        // Written as a negated comparison so that NaN is refused too; samples <= 0 would be false
        // for NaN and let it through.
        if (!(samples > 0)) return invalid("generator period > 0");
        // Infinity passes the test above and has to be stopped before the conversion to an
        // integer.
        if (!std::isfinite(samples)) return invalid("generator period: not a finite number of samples");
        const std::uint64_t period = generator_period_from_samples(samples);
        // A positive input can still be too small for the step of 1/16384 sample: 0.00001 samples
        // is about 0.16 of a step. The zero is refused so that it never replaces the stored
        // period.
        if (period == 0)
            return fail(Error::invalid_argument(
                fmt::format("generator period {} samples rounds to 0 (at least 1/16384 sample)", samples)));
        c.generator_period = period;
        return {};
    });
}

KESTRIX_API int kestrix_config_generator_rate(kestrix_config* cfg, double rate) {
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        // NaN fails this comparison as well, so it is refused here.
        if (!(rate > 0)) return invalid("generator rate > 0");
        const std::uint64_t period = generator_period_from_rate(rate);
        if (period == 0)
            return fail(Error::invalid_argument(fmt::format(
                "generator rate {} points/s: the period rounds to 0 (at most 16384 points per sample)", rate)));
        // This is the same field that kestrix_config_generator_period sets, so the later
        // successful call of the two decides.
        c.generator_period = period;
        return {};
    });
}

KESTRIX_API int kestrix_config_bandwidth(kestrix_config* cfg, double hz) {
    // The result of set_bandwidth is passed on, and if it fails, whatever it had already changed
    // is lost with the copy.
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change { return c.set_bandwidth(hz); });
}

KESTRIX_API int kestrix_config_decimation(kestrix_config* cfg, uint8_t r) {
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        if (r > 4) return invalid("decimation r = 0..=4");
        c.decimation = r;
        return {};
    });
}

KESTRIX_API int kestrix_config_merge_delay(kestrix_config* cfg, uint32_t delay) {
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        // The test keeps the cast from wrapping, since 65536 would be stored as 0. Values below 16
        // pass it and are stored as given.
        if (delay > 65535) return invalid("merge delay 16..=65535");
        c.merge_delay = static_cast<std::uint16_t>(delay);
        return {};
    });
}

KESTRIX_API int kestrix_config_packet_beats(kestrix_config* cfg, uint32_t beats) {
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        // As with the merge delay, this bound protects the narrowing to 16 bits; a value such as
        // 2000 is stored unchanged.
        if (beats > 65535) return invalid("packet beats 8..=1020");
        c.packet_beats = static_cast<std::uint16_t>(beats);
        return {};
    });
}

KESTRIX_API int kestrix_config_points(kestrix_config* cfg, uint32_t points) {
    return store(cfg, [&](AcqConfig& c) { c.points = points; });
}

KESTRIX_API int kestrix_config_time_calibration(kestrix_config* cfg, int16_t value) {
    return store(cfg, [&](AcqConfig& c) { c.time_calibration = value; });
}

KESTRIX_API int kestrix_config_flush_us(kestrix_config* cfg, uint32_t us) {
    return store(cfg, [&](AcqConfig& c) { c.flush = std::chrono::microseconds(us); });
}

KESTRIX_API int kestrix_config_kernel_identity(kestrix_config* cfg) {
    // The identity kernel has no parameters to refuse and is assigned directly, which is why this
    // goes through store and not set_kernel.
    return store(cfg, [&](AcqConfig& c) { c.kernel = Kernel::identity(); });
}

KESTRIX_API int kestrix_config_kernel_cubic(kestrix_config* cfg) {
    return set_kernel(cfg, [] { return Kernel::cubic(); });
}

KESTRIX_API int kestrix_config_kernel_average(kestrix_config* cfg, uint32_t taps, double width) {
    // Capturing the parameters by reference is enough because edit runs the design before this
    // function returns.
    return set_kernel(cfg, [&] { return Kernel::average(taps, width); });
}

KESTRIX_API int kestrix_config_kernel_sinc(kestrix_config* cfg, uint32_t taps, double fc, double beta) {
    return set_kernel(cfg, [&] { return Kernel::sinc(taps, fc, beta); });
}

KESTRIX_API int kestrix_config_kernel_least_squares(kestrix_config* cfg, uint32_t taps, double fp, double fs,
                                                    uint8_t r) {
    return set_kernel(cfg, [&] { return Kernel::least_squares(taps, fp, fs, r); });
}

KESTRIX_API int kestrix_config_kernel_rows(kestrix_config* cfg, const int32_t* coef, uint32_t taps) {
    return edit(cfg, "cfg", [&](AcqConfig& c) -> Change {
        // taps also decides how far coef is read below, so its upper bound has to be tested before
        // the first access.
        if (coef == nullptr || taps == 0 || taps > 32) return invalid("coef: null pointer, or taps not in 4..=32");
        std::vector<std::vector<std::int32_t>> rows(Kernel::kRows);
        // coef is one flat array, row after row, and must hold kRows * taps values. With taps = 8,
        // row 2 takes coef[16] to coef[23]. The values are copied, so the caller may release the
        // array afterwards.
        for (std::size_t p = 0; p < rows.size(); ++p) rows[p].assign(coef + p * taps, coef + (p + 1) * taps);
        KESTRIX_TRY_ASSIGN(c.kernel, Kernel::rows(rows));
        return {};
    });
}

KESTRIX_API int kestrix_kernel_for_bandwidth(double hz, uint8_t* r, uint32_t* taps, int32_t* coef,
                                             double* noise_gain) {
    return guard([&]() -> Result<void> {
        // The design is finished before the first output is written, so a refused bandwidth leaves
        // the caller's variables as they were.
        KESTRIX_TRY_ASSIGN(const BandwidthKernel design, for_bandwidth(hz));
        // Each output is optional, and a NULL pointer skips just that one.
        if (r) *r = design.r;
        if (taps) *taps = design.kernel.taps();
        // No length is passed in, so coef must have room for every coefficient of the kernel. A
        // call with coef NULL can fetch taps first.
        if (coef) std::ranges::copy(design.kernel.coefficients(), coef);
        // The qualified name is needed because the parameter noise_gain hides the function.
        if (noise_gain) *noise_gain = kestrix::noise_gain(design.kernel, design.r);
        return {};
    });
}

}
