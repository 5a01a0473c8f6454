// The card's serial management port: one AT operation per function.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ffi_convert.hpp"
#include "ffi_guard.hpp"
#include "ffi_handles.hpp"
#include "kestrix.h"
#include "kestrix/at_commands.hpp"
#include "kestrix/ipv4.hpp"

using namespace kestrix;
using namespace kestrix::capi;

namespace {

// The C form of a target: 0..11 one input, KESTRIX_SLOT(0..2) a slot, KESTRIX_ALL every input.
Result<Target> target_arg(int target) {
    // Twelve inputs make 0 to 11 valid here; the bounds are tested before the cast, since a
    // narrowing cast would turn 256 into 0 and pick a real input.
    if (target >= 0 && target < kChannels) return Target::input(static_cast<std::uint8_t>(target));
    // The slot index is recovered by subtraction, so this relies on KESTRIX_SLOT giving
    // consecutive values: KESTRIX_SLOT(2) becomes 2, and KESTRIX_SLOT(kSlots) is the first value
    // refused.
    if (target >= KESTRIX_SLOT(0) && target < KESTRIX_SLOT(kSlots))
        return Target::slot(static_cast<std::uint8_t>(target - KESTRIX_SLOT(0)));
    if (target == KESTRIX_ALL) return Target::all();
    return fail(Error::invalid_argument("target: 0..=11, KESTRIX_SLOT(0..=2) or KESTRIX_ALL"));
}

// Newlines go between lines only: "A" and "B" give "A\nB", and an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// The to_c overloads are picked by argument type, which is what lets fill serve several queries
// with one body.
kestrix_at_version to_c(const VersionInfo& v) {
    kestrix_at_version c{};
    c.channels = v.channels;
    c.slots = v.slots;
    copy_text(v.pl_firmware, c.pl_firmware);
    copy_text(v.pl_build, c.pl_build);
    copy_text(v.mgmt_version, c.mgmt_version);
    copy_text(v.mgmt_built, c.mgmt_built);
    return c;
}

kestrix_at_status to_c(const StatusReport& s) {
    kestrix_at_status c{};
    // Converts to seconds with the fraction kept: an uptime of 1500 ms becomes 1.5.
    c.uptime_s = std::chrono::duration<double>(s.uptime).count();
    c.die_temperature = s.die_temperature;
    c.sys100_mhz = s.sys100_mhz;
    c.selftest_code = s.selftest_code;
    c.fifo_errors = s.fifo_errors;
    // The copy takes its length from the source alone, so the C array must have at least as many
    // elements as the report's; the same holds for aligned below.
    std::ranges::copy(s.taps, c.taps);
    c.io_ok = s.io_ok;
    c.core_pg = s.core_pg;
    c.positive_pg = s.positive_pg;
    c.vin_fault_n = s.vin_fault_n;
    c.service_irq_n = s.service_irq_n;
    std::ranges::copy(s.aligned, c.aligned);
    c.laser_sfp0 = s.lasers[0];
    c.laser_sfp1 = s.lasers[1];
    c.adc_power = s.adc_power;
    c.receivers_active = s.receivers_active;
    c.running = s.running;
    copy_text(platform::format_ipv4(s.host), c.host);
    return c;
}

// C has no optional, so a source without a group is given as -1, which from_c reads back as none.
// The initialiser is positional and must follow the field order of kestrix_conv_source.
kestrix_conv_source to_c(const ConvSource& s) {
    return kestrix_conv_source{s.input, s.group ? *s.group : -1, s.threshold, s.hysteresis, s.rising, s.falling};
}

// `input` is source.channel already checked; a group outside 0..255 means none.
ConvSource from_c(const kestrix_conv_source& source, std::uint8_t input) {
    ConvSource s;
    s.input = input;
    // The range test has to come before the cast: 256 would otherwise wrap to group 0 instead of
    // meaning no group.
    if (source.group >= 0 && source.group <= 255) s.group = static_cast<std::uint8_t>(source.group);
    s.rising = source.rising != 0;
    s.falling = source.falling != 0;
    s.threshold = source.threshold;
    s.hysteresis = source.hysteresis;
    return s;
}

// The queries that fill one output structure: out before at, the query, the copy.
template <typename Out, typename Query>
int fill(kestrix_at* at, Out* out, Query query) {
    return guard([&]() -> Result<void> {
        // Both pointers are checked before the query, so a NULL out costs no exchange with the
        // card. The assignment comes last, so a failed query leaves the caller's structure as it
        // was.
        KESTRIX_TRY(need(out, "out"));
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const auto answer, query(at->port));
        *out = to_c(answer);
        return {};
    });
}

}  // namespace

extern "C" {

// On success the caller owns the new handle and must release it with kestrix_at_close. When
// opening fails, *at is not written, so it must not be read without checking the result.
KESTRIX_API int kestrix_at_open(const char* port, kestrix_at** at) {
    return guard([&]() -> Result<void> {
        // Checked before the port is opened, because without a place for the handle there would be
        // nobody to close it.
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const std::string_view name, need_text(port, "port"));
        KESTRIX_TRY_ASSIGN(AtPort opened, AtPort::open(name));
        *at = new kestrix_at{std::move(opened)};
        return {};
    });
}

// Deleting NULL does nothing, so closing a handle that is NULL is allowed. Any other handle may be
// closed once and is invalid afterwards.
KESTRIX_API void kestrix_at_close(kestrix_at* at) { delete at; }

KESTRIX_API int kestrix_at_ping(kestrix_at* at) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        return at::ping(at->port);
    });
}

KESTRIX_API int kestrix_at_command(kestrix_at* at, const char* command, uint32_t timeout_ms, char* buf, size_t len) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const std::string_view line, need_text(command, "command"));
        // Zero selects the port's own timeout, so it can't be used to ask for no waiting; 250
        // gives 250 ms.
        const std::chrono::nanoseconds timeout =
            timeout_ms == 0 ? at->port.timeout : std::chrono::milliseconds(timeout_ms);
        // The result is kept whole rather than unwrapped here, because the lines of a failure are
        // still needed for buf.
        const auto answer = at->port.execute(line, timeout);
        // buf is written whatever the outcome: a refusal's lines are the card's reason,
        // so the caller gets them too; every other failure has no lines and empties it.
        copy_text(joined(answer ? *answer : answer.error().lines()), buf, len);
        // Must stay after the copy: leaving on the error any earlier would skip filling buf.
        KESTRIX_TRY(answer);
        return {};
    });
}

KESTRIX_API int kestrix_at_get_version(kestrix_at* at, kestrix_at_version* out) {
    return fill(at, out, at::get_version);
}

KESTRIX_API int kestrix_at_get_status(kestrix_at* at, kestrix_at_status* out) {
    return fill(at, out, at::get_status);
}

// Whole milliseconds, rounded down: 1,999,999 ns is reported as 1. The output pointer is checked
// after the query, so a failed query is reported ahead of a NULL milliseconds.
KESTRIX_API int kestrix_at_uptime_ms(kestrix_at* at, uint64_t* milliseconds) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const std::chrono::nanoseconds up, at::uptime(at->port));
        KESTRIX_TRY(need(milliseconds, "milliseconds"));
        *milliseconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(up).count());
        return {};
    });
}

KESTRIX_API int kestrix_at_get_host_ip(kestrix_at* at, char* buf, size_t len) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const Ipv4 host, at::get_host_ip(at->port));
        copy_text(platform::format_ipv4(host), buf, len);
        return {};
    });
}

KESTRIX_API int kestrix_at_set_host_ip(kestrix_at* at, const char* ip) {
    return guard([&]() -> Result<void> {
        // The text is parsed before the handle is looked at, so a malformed address is the error
        // reported even when at is NULL too, and nothing is sent.
        KESTRIX_TRY_ASSIGN(const Ipv4 host, ipv4_arg(ip));
        KESTRIX_TRY(need(at, "at"));
        return at::set_host_ip(at->port, host);
    });
}

// Any nonzero value means on. Both lasers are set in one call, so to change one the caller must
// also pass the state wanted for the other.
KESTRIX_API int kestrix_at_set_lasers(kestrix_at* at, int sfp0, int sfp1) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        return at::set_lasers(at->port, sfp0 != 0, sfp1 != 0);
    });
}

KESTRIX_API int kestrix_at_set_adc_power(kestrix_at* at, int on) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        return at::set_adc_power(at->port, on != 0);
    });
}

// There is no length argument: one value in volts is written per element of Ranges, in its order,
// and the caller's array must have room for all of them.
KESTRIX_API int kestrix_at_get_ranges(kestrix_at* at, int32_t* range_volts) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(range_volts, "range_volts"));
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const Ranges ranges, at::get_ranges(at->port));
        std::ranges::transform(ranges, range_volts, volts);
        return {};
    });
}

KESTRIX_API int kestrix_at_set_range(kestrix_at* at, int target, int range_volts) {
    return guard([&]() -> Result<void> {
        // Range, handle and target are all checked before the card is addressed, in that order, so
        // the first bad one decides the error.
        KESTRIX_TRY_ASSIGN(const Range range, range_arg(range_volts));
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const Target t, target_arg(target));
        return at::set_range(at->port, t, range);
    });
}

// Success has two values: 1 when *out was filled, and 0 when the card answered but had no
// statistics for the input and window. On 0 *out is left untouched, so callers must test for 1
// before using it.
KESTRIX_API int kestrix_at_read(kestrix_at* at, int channel, int window, kestrix_stats* out) {
    return guard([&]() -> Result<int> {
        KESTRIX_TRY(need(out, "out"));
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const std::uint8_t input, channel_arg(channel));
        KESTRIX_TRY_ASSIGN(const Window w, window_arg(window));
        KESTRIX_TRY_ASSIGN(const std::vector<Reading> readings, at::read(at->port, Target::input(input), w));
        if (readings.empty() || !readings.front().stats) return 0;
        *out = to_c(*readings.front().stats);
        return 1;
    });
}

// Both arrays are indexed by input number, not by position in the answer, so they must cover the
// highest input. valid may be NULL.
KESTRIX_API int kestrix_at_read_all(kestrix_at* at, int window, kestrix_stats* out, uint8_t* valid) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(out, "out"));
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const Window w, window_arg(window));
        KESTRIX_TRY_ASSIGN(const std::vector<Reading> readings, at::read(at->port, Target::all(), w));
        for (const Reading& r : readings) {
            // A reading without statistics gets a zeroed structure, which looks like a real zero;
            // valid tells the two apart. Inputs missing from the answer keep whatever the caller
            // had there.
            out[r.input] = r.stats ? to_c(*r.stats) : kestrix_stats{};
            if (valid) valid[r.input] = r.stats.has_value();
        }
        return {};
    });
}

KESTRIX_API int kestrix_at_run_selftest(kestrix_at* at, int* passed, uint32_t* failures, char* buf, size_t len) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const SelftestReport report, at::run_selftest(at->port));
        // passed and failures are optional, and are written only once the run has given a report;
        // a test that ran and failed shows up here, not as an error of the call.
        if (passed) *passed = report.passed;
        if (failures) *failures = report.failures;
        copy_text(joined(report.lines), buf, len);
        return {};
    });
}

KESTRIX_API int kestrix_at_selftest_result(kestrix_at* at, int* ran, int* passed, uint32_t* failures) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const SelftestResult r, at::selftest_result(at->port));
        // Each output may be NULL. passed and failures are written whatever ran says, so callers
        // should look at ran first.
        if (ran) *ran = r.ran;
        if (passed) *passed = r.passed;
        if (failures) *failures = r.failures;
        return {};
    });
}

KESTRIX_API int kestrix_at_reg_read(kestrix_at* at, uint16_t addr, uint32_t* value) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        // The register is read before value is checked, so a NULL value still causes the access on
        // the card.
        KESTRIX_TRY_ASSIGN(const std::uint32_t v, at::reg_read(at->port, addr));
        KESTRIX_TRY(need(value, "value"));
        *value = v;
        return {};
    });
}

KESTRIX_API int kestrix_at_reg_write(kestrix_at* at, uint16_t addr, uint32_t value, uint32_t* readback) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const std::uint32_t answer, at::reg_write(at->port, addr, value));
        // The value returned by the write is handed on as it came and is not compared with the one
        // written; a caller who wants that check must pass readback.
        if (readback) *readback = answer;
        return {};
    });
}

// Calling with sources NULL gives just the number of sources, so a caller can size an array and
// call again.
KESTRIX_API int kestrix_at_conv_sources(kestrix_at* at, kestrix_conv_source* sources, size_t capacity,
                                        size_t* count) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const std::vector<ConvSource> list, at::conv_sources(at->port));
        // *count is the full number of sources, not the number copied: with 5 sources and a
        // capacity of 3, three entries are written and *count is 5. A count above capacity
        // therefore means the list was cut short.
        KESTRIX_TRY(need(count, "count"));
        *count = list.size();
        if (sources)
            std::transform(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(capacity, list.size())),
                           sources, [](const ConvSource& s) { return to_c(s); });
        return {};
    });
}

KESTRIX_API int kestrix_at_set_conv_sources(kestrix_at* at, const int* channels, size_t count) {
    return guard([&]() -> Result<void> {
        // A NULL channels is accepted with a count of 0, which passes an empty list on.
        if (count > 0) KESTRIX_TRY(need(channels, "channels"));
        std::vector<std::uint8_t> inputs;
        for (std::size_t i = 0; i < count; ++i) {
            // Every channel is checked before the list is sent, so one bad entry refuses the whole
            // call and the card's sources stay as they were.
            KESTRIX_TRY_ASSIGN(const std::uint8_t input, channel_arg(channels[i]));
            inputs.push_back(input);
        }
        KESTRIX_TRY(need(at, "at"));
        return at::set_conv_sources(at->port, inputs);
    });
}

KESTRIX_API int kestrix_at_add_conv_source(kestrix_at* at, const kestrix_conv_source* source) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(source, "source"));
        // from_c takes its input from this checked value and doesn't look at source->channel
        // itself.
        KESTRIX_TRY_ASSIGN(const std::uint8_t input, channel_arg(source->channel));
        KESTRIX_TRY(need(at, "at"));
        return at::add_conv_source(at->port, from_c(*source, input));
    });
}

KESTRIX_API int kestrix_at_remove_conv_source(kestrix_at* at, int channel) {
    return guard([&]() -> Result<void> {
        KESTRIX_TRY(need(at, "at"));
        KESTRIX_TRY_ASSIGN(const std::uint8_t input, channel_arg(channel));
        return at::remove_conv_source(at->port, input);
    });
}

}
