// Acquisition commands: acquire (internal point generator) and trigger (CONV edges).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <string>

#include "commands.hpp"
#include "device_access.hpp"
#include "kestrix/acq.hpp"
#include "kestrix/board.hpp"
#include "kestrix/capture.hpp"
#include "kestrix/engine.hpp"
#include "kestrix/kernel.hpp"
#include "kestrix/run.hpp"
#include "kestrix/trigger.hpp"
#include "kestrix/clock.hpp"

namespace kestrix::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kJumboBeats = 1000;
constexpr std::uint16_t kMtuBeats = 180;
// Longest --timeout: added to the monotonic clock in nanoseconds without overflow.
constexpr double kMaxTimeoutSeconds = 9e9;

// Used by both commands, so --jumbo has the same effect on each.
std::uint16_t packet_beats(const Args& args) { return args.has_flag("jumbo") ? kJumboBeats : kMtuBeats; }

double seconds_since(platform::Instant t0) { return std::chrono::duration<double>(platform::now() - t0).count(); }

struct ColumnStats {
    double mean = 0;
    double rms = 0;
    std::int16_t min = 0;
    std::int16_t max = 0;
};

// Takes two passes, since the deviations need the final mean. rms is the spread around that mean,
// not around zero, divided by the full count: for {1, 3} the mean is 2, the squares add up to 2
// and rms is 1. An empty column gives all zeros and avoids the division by zero.
ColumnStats column_stats(std::span<const std::int16_t> column) {
    ColumnStats s;
    if (column.empty()) return s;
    double sum = 0;
    // Starting from the first value keeps the zero defaults out of the result; otherwise a column
    // of only positive codes would show a minimum of 0.
    s.min = s.max = column.front();
    for (const std::int16_t v : column) {
        sum += v;
        s.min = std::min(s.min, v);
        s.max = std::max(s.max, v);
    }
    s.mean = sum / static_cast<double>(column.size());
    double squares = 0;
    for (const std::int16_t v : column) squares += (v - s.mean) * (v - s.mean);
    s.rms = std::sqrt(squares / static_cast<double>(column.size()));
    return s;
}

Outcome<void> save_csv(const Capture& capture, const std::string& path) {
    auto file = CsvFile::create(path);
    if (!file) return fail_msg(fmt::format("{}: {}", path, file.error().io_error()->display()));
    // Writing consumes the file object, and the message below is printed only when the write
    // succeeded.
    KESTRIX_TRY(std::move(*file).write(capture));
    fmt::print("已写入 {}\n", path);
    return {};
}

// Run summary, channel table and CSV file of a finished capture.
Outcome<void> report(const Args& args, const Capture& capture, double fs, double elapsed) {
    // Both commands collect their points in group 0, the only group read here.
    const GroupCapture& g = capture.group(0);
    const RunSummary& summary = capture.summary();
    const int channels = std::popcount(g.channels());
    fmt::print("收到 {} 点 × {} 路，用时 {:.3f} s；{} 个数据包，重传 {}，NACK {}；设备侧丢失 {}，迟到 {}，丢弃 {}\n", g.points(),
               channels, elapsed, summary.stream.packets, summary.stream.retransmitted, summary.stream.nack_datagrams,
               summary.status.lost, summary.status.late, summary.status.dropped);
    const auto times = g.times();
    // A rate needs at least one interval between two points, and a run without timestamps may have
    // none.
    if (times.size() >= 2) {
        // Times count in 1/64 of a sample, and N points span N - 1 intervals. For times 0, 6400
        // and 12800 this is 12800 / 64 / 2 = 100 samples per point, so a 100 MHz clock gives
        // 1,000,000 points per second.
        const double period =
            static_cast<double>(times.back() - times.front()) / 64.0 / static_cast<double>(times.size() - 1);
        fmt::print("平均点速率 {:.3f} 点/秒（采样时钟 {:.4f} MHz）\n", fs / period, fs / 1e6);
    }
    if (!g.bad_points().empty())
        fmt::print("注意：{} 个点无效（CONV 边沿过慢，历史数据已被覆盖）\n", g.bad_points().size());
    KESTRIX_TRY_ASSIGN(const std::optional<Range> range, range_option(args));
    fmt::print("input       mean      rms    min    max{}   (ADC 码)\n", range ? "    mean[V]" : "");
    for (std::uint8_t ch = 0; ch < kChannels; ++ch) {
        const auto column = g.column(ch);
        // The loop visits every input, and those without a column in this capture get no row.
        if (!column) continue;
        const ColumnStats s = column_stats(*column);
        std::string line = fmt::format("{}    {:9.2f} {:8.2f} {:6} {:6}", input_name(ch), s.mean, s.rms, s.min, s.max);
        if (range) line += fmt::format("  {:9.4f}", code_to_volts(s.mean, *range));
        fmt::print("{}\n", line);
    }
    if (const auto path = args.opt_str("out")) KESTRIX_TRY(save_csv(capture, *path));
    return {};
}

Outcome<Edge> parse_edge(const Args& args) {
    const auto value = args.opt_str("edge");
    if (!value) return Edge::Rising;
    std::string lower = *value;
    // Only ASCII letters are folded, without using the locale. The error message below shows the
    // folded text, not the text as typed.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "r" || lower == "rising") return Edge::Rising;
    if (lower == "f" || lower == "falling") return Edge::Falling;
    if (lower == "rf" || lower == "fr" || lower == "both") return Edge::Both;
    return fail_msg(fmt::format("--edge 的值是 r、f 或 rf，不是 \"{}\"", lower));
}

// A signed 16-bit code; a whole non-negative number such as 1.4e3 also counts.
Outcome<std::int16_t> parse_threshold(const Args& args) {
    const auto value = args.opt_str("threshold");
    if (!value) return std::int16_t{1400};
    const std::string_view text = *value;
    // Negative values need a branch of their own because parse_unsigned_option refuses them. The
    // test for "+" is there since parse_decimal accepts a leading plus, and "-+5" would otherwise
    // pass as -5.
    if (text.size() > 1 && text.front() == '-' && text[1] != '+') {
        // The limit is one higher than on the positive side: 32768 negated is the lowest 16-bit
        // value. The negation is done in int, where 32768 fits. Only plain digits count here, so
        // "-1.4e3" is refused.
        if (const auto n = parse_decimal(text.substr(1), 32768)) return static_cast<std::int16_t>(-static_cast<int>(*n));
    } else if (const auto n = parse_unsigned_option(text, 32767)) {
        return static_cast<std::int16_t>(*n);
    }
    return fail_msg(fmt::format("选项 --{} 的值 \"{}\" 无效", "threshold", text));
}

Outcome<std::chrono::nanoseconds> parse_timeout(const Args& args) {
    KESTRIX_TRY_ASSIGN(const double seconds, args.opt_double("timeout", 10.0));
    // Zero is allowed. The default of 10 passes this test, so reaching the message means the
    // option was given and the dereference of opt_str is valid.
    if (!(seconds >= 0.0 && seconds <= kMaxTimeoutSeconds))
        return fail_msg(fmt::format("选项 --{} 的值 \"{}\" 无效", "timeout", *args.opt_str("timeout")));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The target and the CONV channel as the options give them.
struct TriggerOptions {
    std::uint8_t conv_input = 0;
    Edge edge = Edge::Rising;
    std::int16_t threshold = 0;
    std::uint16_t channels = 0;
    std::uint32_t n = 0;
};

// Turns the parsed options into the settings for Run::start. Errors from target, conv and
// bandwidth go back to the caller, so a configuration that is returned has passed those calls.
Outcome<TriggerConfig> trigger_config(const Args& args, const TriggerOptions& o) {
    TriggerConfig config;
    KESTRIX_TRY(config.target(o.channels, o.n));
    KESTRIX_TRY(config.conv(o.conv_input, o.edge, o.threshold));
    config.timestamps(!args.has_flag("no-ts"));
    // --raw wins when --band is given too. With neither, the filter setting of a new TriggerConfig
    // stays as it is.
    if (args.has_flag("raw")) {
        config.raw();
    } else if (args.has_flag("band")) {
        KESTRIX_TRY_ASSIGN(const double band, args.opt_double("band", kTriggerDefaultBandwidthHz));
        KESTRIX_TRY(config.bandwidth(band));
    }
    config.packet_beats(packet_beats(args));
    return config;
}

}  // namespace

// Rewords a timeout or busy error with a hint for the user. The result is then a plain message and
// no longer carries an Error. Other kinds pass through unchanged, which keeps the refused-command
// form of failure_line working for them.
Failure run_advice(Error e, bool jumbo) {
    if (e.kind() == ErrorKind::Timeout)
        return Failure(fmt::format("采集超时：{}。寄存器能通而数据收不到时，请检查防火墙是否放行发往本机数据端口的 UDP{}",
                                   e.message(), jumbo ? "，以及网卡和交换机的 MTU（--jumbo 需要 ≥ 9000）" : ""));
    if (e.kind() == ErrorKind::Busy) return Failure(fmt::format("设备正在采集：{}。等它结束，或先停止", e.message()));
    return Failure(std::move(e));
}

Outcome<void> cmd_acquire(const Args& args) {
    KESTRIX_TRY_ASSIGN(Device device, connect_device(args));
    KESTRIX_TRY_ASSIGN(const double fs, device.sample_rate_hz());
    KESTRIX_TRY_ASSIGN(const std::uint16_t channels, parse_channel_list(args.opt_str("ch").value_or("all")));
    KESTRIX_TRY_ASSIGN(const double rate, args.opt_double("rate", 1e6));
    KESTRIX_TRY_ASSIGN(const std::uint32_t n, args.opt_uint("n", 100000));
    // Must come before the division below, where a rate of zero would give an infinite number of
    // samples per point.
    if (!(rate > 0)) return fail_msg("--rate 必须大于 0");

    AcqConfig config;
    // Samples per point, often not whole: a 100 MHz clock and a rate of 3 MHz give 33.33. With
    // --band that fraction is kept. Without it the value is rounded to 33, so the real rate is
    // about 3.03 MHz; a requested rate far above the clock would round to 0 and is raised to 1.
    const double spp = fs / rate;
    if (args.has_flag("band")) {
        KESTRIX_TRY_ASSIGN(const double band, args.opt_double("band", 0.0));
        KESTRIX_TRY(config.set_bandwidth(band));
        config.set_generator_samples(spp);
    } else {
        config.kernel = Kernel::identity();
        // One sample out of every N: a whole number of samples, at least one.
        config.set_generator_samples(std::max(std::round(spp), 1.0));
    }
    config.set_group(0, SOURCE_GENERATOR, channels, !args.has_flag("no-ts"));
    config.packet_beats = packet_beats(args);
    config.points = n;

    // Taken just before the acquisition, so the reported time leaves out connecting and reading
    // the clock rate.
    const auto t0 = platform::now();
    auto capture = acquire(device, config);
    if (!capture) return std::unexpected(run_advice(std::move(capture).error(), args.has_flag("jumbo")));
    return report(args, *capture, fs, seconds_since(t0));
}

// Every option parsed here is checked before the device is contacted, so a typing error costs no
// connection and starts no run.
Outcome<void> cmd_trigger(const Args& args) {
    const auto conv_text = args.opt_str("conv");
    if (!conv_text) return fail_msg("trigger 需要 --conv <输入>：接转换时钟（CONV）信号的那一路");
    const auto conv_input = parse_input(*conv_text);
    if (!conv_input) return fail_msg("--conv 的值应为 S0A..S2D");
    TriggerOptions o;
    o.conv_input = *conv_input;
    KESTRIX_TRY_ASSIGN(o.edge, parse_edge(args));
    KESTRIX_TRY_ASSIGN(o.threshold, parse_threshold(args));
    KESTRIX_TRY_ASSIGN(o.channels, parse_channel_list(args.opt_str("ch").value_or("S0A")));
    KESTRIX_TRY_ASSIGN(o.n, args.opt_uint("n", 10000));
    KESTRIX_TRY_ASSIGN(const std::chrono::nanoseconds timeout, parse_timeout(args));
    KESTRIX_TRY_ASSIGN(const TriggerConfig config, trigger_config(args, o));
    // The dereference relies on trigger_config having set the target successfully.
    const TriggerTarget target = *config.target();

    KESTRIX_TRY_ASSIGN(Device device, connect_device(args));
    KESTRIX_TRY_ASSIGN(const double fs, device.sample_rate_hz());
    const auto t0 = platform::now();
    auto started = Run::start(device, config);
    if (!started) return std::unexpected(run_advice(std::move(started).error(), args.has_flag("jumbo")));
    Run run = std::move(*started);
    // Progress goes to stderr, so the report on stdout can be redirected without it.
    fmt::print(stderr, "已启动：{} 路各 {} 点，CONV = {} {}，阈值 {} 码\n", std::popcount(target.channels), target.points,
               input_name(o.conv_input), edge_name(o.edge), o.threshold);

    // Starting at 0 means that a first round without any points already counts as no progress.
    std::uint64_t last_count = 0;
    for (;;) {
        // Waits in steps of 500 ms, which also sets how often a progress line can appear. The idle
        // limit from --timeout is passed in each round.
        KESTRIX_TRY_ASSIGN(const Run::Wait seen, run.wait(500ms, timeout));
        if (seen == Run::Wait::Complete) {
            // finish needs the device as well as the run; only its result is reported, and the
            // elapsed time includes this step.
            KESTRIX_TRY_ASSIGN(const Capture finished, run.finish(device));
            return report(args, finished, fs, seconds_since(t0));
        }
        const std::uint64_t count = run.progress().points[0];
        // Points that came in this round hold the time-out off until the next.
        if (count != last_count) {
            fmt::print(stderr, "  {} / {} 点\n", count, target.points);
            last_count = count;
        } else if (seen == Run::Wait::Stalled) {
            KESTRIX_TRY_ASSIGN(const TriggerState state, trigger_state(device));
            // The run is abandoned either way; a failed STOP changes nothing in the message.
            (void)stop(device);
            return fail_msg(fmt::format(
                "{:.0f} s 内没有新的数据，已停止；收到 {} / {} 点，设备检测到的边沿数 [{}]。请检查 {} 上的 CONV 信号、--threshold（码）和量程",
                std::chrono::duration<double>(timeout).count(), count, target.points, fmt::join(state.counts, ", "),
                input_name(o.conv_input)));
        }
    }
}

}  // namespace kestrix::cli
