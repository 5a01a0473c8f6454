// The end-to-end check: serial port, card state, optical link and one acquisition,
// one verdict line per stage.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "device_access.hpp"
#include "kestrix/acq.hpp"
#include "kestrix/at.hpp"
#include "kestrix/at_commands.hpp"
#include "kestrix/kernel.hpp"
#include "kestrix/monitor.hpp"
#include "kestrix/run.hpp"
#include "kestrix/clock.hpp"
#include "kestrix/ipv4.hpp"
#include "serial_access.hpp"

namespace kestrix::cli {
namespace {

using namespace std::chrono_literals;

// Bounds the start of new attempts, not the total time: an attempt begun just before the limit is
// allowed to finish.
constexpr auto kConnectRetryFor = 6s;
constexpr auto kConnectPause = 300ms;
// At the 1 MSPS used by acquisition_stage this is 0.1 s of signal per input.
constexpr std::uint32_t kCheckPoints = 100000;
constexpr std::uint16_t kCheckPacketBeats = 180;

// Prints each verdict as soon as its stage ends and keeps the number of failures, which cmd_check
// turns into the result of the whole command.
class Verdicts {
public:
    // A failure is counted rather than returned, so one bad stage does not keep the following ones
    // from running.
    void report(std::string_view stage, const Outcome<std::string>& outcome) {
        if (outcome) {
            fmt::print("[通过] {}：{}\n", stage, *outcome);
        } else {
            fmt::print("[失败] {}：{}\n", stage, outcome.error().text());
            ++failed_;
        }
    }
    std::uint32_t failed() const { return failed_; }

private:
    std::uint32_t failed_ = 0;
};

// The clock is judged on the value as printed (four decimals, in units of 0.0001 MHz):
// in binary 100.05 - 100 is a hair below 0.05, yet 100.05 MHz is 0.05 away and fails.
bool clock_within_tolerance(double mhz) {
    // Works in whole units to avoid binary rounding: 100.05 becomes "100.0500", then the digits
    // "1000500", which is 500 units off and fails, while 99.9501 gives 999501 and passes.
    const std::string printed = fmt::format("{:.4f}", mhz);
    std::string digits;
    for (char c : printed)
        if (c != '.') digits += c;
    long long units = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), units);
    // The whole text must be a number. A NaN or infinity prints as letters and is rejected here
    // instead of reaching the comparison.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    // Both bounds are exclusive, so the accepted values run from 99.9501 to 100.0499 MHz as
    // printed.
    return units > 1000000 - 500 && units < 1000000 + 500;
}

Outcome<std::string> version_stage(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const VersionInfo v, at::get_version(port));
    return fmt::format("PL {}，管理程序 {}", v.pl_firmware, v.mgmt_version);
}

// Here a self-test that never ran is a failure, whereas cmd_selftest treats it as a normal answer.
Outcome<std::string> selftest_stage(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const SelftestResult r, at::selftest_result(port));
    if (r.passed) return std::string("通过");
    if (r.ran) return fail_msg(fmt::format("{} 项失败（kestrix selftest --run）", r.failures));
    return fail_msg("没有运行");
}

Outcome<std::string> status_stage(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const StatusReport s, at::get_status(port));
    const int power = s.io_ok + s.core_pg + s.positive_pg + s.vin_fault_n + s.service_irq_n;
    const auto aligned = std::ranges::count(s.aligned, true);
    // The text is built once for both outcomes, so a failed line shows the measured values and the
    // reader can see which of them is out of bounds.
    std::string text = fmt::format("电源 {}/5 路正常，ADC 对齐 {}/3 个槽位，采样时钟 {:.4f} MHz，温度 {:.1f} °C", power,
                                   aligned, s.sys100_mhz, s.die_temperature);
    if (power == 5 && aligned == 3 && clock_within_tolerance(s.sys100_mhz) && s.fifo_errors == 0) return text;
    return fail_msg(std::move(text));
}

// This stage may change the card: it switches SFP0 on because the optical stages that follow need
// the light, and leaves it on afterwards.
Outcome<std::string> laser_stage(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const StatusReport s, at::get_status(port));
    if (s.lasers[0]) return std::string("SFP0 已打开");
    // The call sets both lasers at once, so the present state of SFP1 is passed back to keep it as
    // it was.
    KESTRIX_TRY(at::set_lasers(port, true, s.lasers[1]));
    return std::string("SFP0 原来是关的，已打开");
}

Outcome<std::string> readings_stage(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const std::vector<Reading> readings, at::read(port, Target::all(), Window::Ms100));
    // Judged by the inputs that have statistics, so that an answer naming one input
    // twice cannot stand in for one it leaves out.
    std::uint16_t with_data = 0;
    std::optional<double> lo, hi;
    std::string missing;
    for (const Reading& r : readings) {
        if (!r.stats) {
            missing += (missing.empty() ? "" : " ") + input_name(r.input);
            continue;
        }
        with_data |= static_cast<std::uint16_t>(1u << r.input);
        // value_or supplies the reading itself while lo is still empty, so the first one becomes
        // both minimum and maximum. For rms values 3, 1, 2 lo goes 3, 1, 1 and hi stays 3.
        lo = std::min(lo.value_or(r.stats->rms), r.stats->rms);
        hi = std::max(hi.value_or(r.stats->rms), r.stats->rms);
    }
    // A full mask implies that at least one reading had statistics, so lo and hi hold values when
    // they are dereferenced.
    if (with_data == kAllChannels && missing.empty()) return fmt::format("12 路都有数据，rms {:.2f} … {:.2f} 码", *lo, *hi);
    // The count covers distinct inputs with data. The list names those the card reported as having
    // none; an input left out of the answer altogether shows up just as a lower count.
    return fail_msg(fmt::format("{} 路有读数，无数据：{}", std::popcount(with_data), missing));
}

// The serial stages; nothing after the port when it cannot be opened.
void serial_stages(const Args& args, Verdicts& verdicts) {
    auto port = open_card_port(args);
    if (!port) {
        verdicts.report("串口", std::unexpected(port.error()));
        return;
    }
    // The open port is not asked for its name here; the search is repeated with the same arguments
    // to get one for the verdict line.
    const auto name = find_card_port(args);
    verdicts.report("串口", name ? Outcome<std::string>(fmt::format("{}，AT 有应答", *name)) : std::unexpected(name.error()));
    verdicts.report("版本", version_stage(*port));
    verdicts.report("开机自检", selftest_stage(*port));
    verdicts.report("系统状态", status_stage(*port));
    verdicts.report("激光", laser_stage(*port));
    verdicts.report("各路读数", readings_stage(*port));
}

// The card may still be bringing its link up: try again for a few seconds.
Outcome<Device> connect_with_retry(const Args& args) {
    // The clock starts before the first attempt, and the time is checked after each one, so there
    // is at least one attempt and the error returned is that of the last.
    const auto first = platform::now();
    for (;;) {
        auto device = connect_device(args);
        if (device || platform::now() - first >= kConnectRetryFor) return device;
        platform::sleep_for(kConnectPause);
    }
}

// Passing means that both queries were answered over the link. The link_up flag is shown but does
// not decide the verdict.
Outcome<std::string> link_stage(Device& device) {
    KESTRIX_TRY_ASSIGN(const DeviceInfo info, device.info());
    KESTRIX_TRY_ASSIGN(const NetStatus net, device.net_status());
    return fmt::format("{}，PL {}.{}.{}，链路{}", platform::format_ipv4(device.config().ip), info.major, info.minor,
                       info.patch, net.link_up ? "已建立" : "未建立");
}

Outcome<std::string> link_readings_stage(Device& device) {
    // The values are discarded, since the point is that every input can be read; the first failed
    // read ends the stage with its error.
    for (std::uint8_t ch = 0; ch < kChannels; ++ch) KESTRIX_TRY(read_window(device, Window::Ms100, ch));
    return std::string("12 路统计读数正常");
}

Outcome<std::string> acquisition_stage(Device& device) {
    KESTRIX_TRY_ASSIGN(const double fs, device.sample_rate_hz());
    AcqConfig config;
    config.kernel = Kernel::identity();
    // Sets the generator spacing in ADC samples so that points come at about 1 MSPS: with fs at
    // 100 MHz, 100e6 / 1e6 gives one point per 100 samples. Rounding absorbs small deviations of
    // the measured clock.
    config.set_generator_samples(std::round(fs / 1e6));
    config.set_group(0, SOURCE_GENERATOR, kAllChannels, true);
    config.points = kCheckPoints;
    config.packet_beats = kCheckPacketBeats;
    const auto t0 = platform::now();
    auto capture = acquire(device, config);
    if (!capture) return std::unexpected(run_advice(std::move(capture).error(), false));
    const RunSummary& summary = capture->summary();
    // The time spans the whole acquire call, set-up and transfer included, so it can exceed the
    // 0.1 s the points themselves take.
    std::string text = fmt::format("12 路 × {} 点（1 MSPS），{:.2f} s，{} 个包，重传 {}，丢失 {}", capture->points(0),
                                   std::chrono::duration<double>(platform::now() - t0).count(), summary.stream.packets,
                                   summary.stream.retransmitted, summary.status.lost);
    // Retransmitted packets are reported but tolerated, because their data did arrive. A short
    // capture or a nonzero lost or dropped count fails the stage.
    if (capture->points(0) == kCheckPoints && summary.status.lost == 0 && summary.status.dropped == 0) return text;
    return fail_msg(std::move(text));
}

void optical_stages(const Args& args, Verdicts& verdicts) {
    auto device = connect_with_retry(args);
    if (!device) {
        verdicts.report("光口连接", std::unexpected(device.error()));
        return;
    }
    const auto link = link_stage(*device);
    verdicts.report("光口连接", link);
    // Without a working link the remaining stages would repeat the same failure, so one verdict
    // stands for them.
    if (!link) return;
    verdicts.report("光口读数", link_readings_stage(*device));
    verdicts.report("采集", acquisition_stage(*device));
}

}  // namespace

Outcome<void> cmd_check(const Args& args) {
    Verdicts verdicts;
    // Must precede the optical stages, because laser_stage may have to switch SFP0 on first. A
    // serial failure does not stop the optical part, which is still tried and judged separately.
    serial_stages(args, verdicts);
    optical_stages(args, verdicts);
    if (verdicts.failed() > 0) return fail_msg(fmt::format("{} 项失败", verdicts.failed()));
    fmt::print("全部通过\n");
    return {};
}

}  // namespace kestrix::cli
