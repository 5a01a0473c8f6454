// Card information and settings over the serial port.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "columns.hpp"
#include "commands.hpp"
#include "device_access.hpp"
#include "kestrix/at_commands.hpp"
#include "kestrix/ipv4.hpp"
#include "serial_access.hpp"
#include "kestrix/text.hpp"

namespace kestrix::cli {

namespace {

const char* yes_no(bool v, const char* yes, const char* no) { return v ? yes : no; }

// ASCII only: bytes outside A to Z, including those of multi-byte UTF-8 characters, are copied
// unchanged, so a mistyped word can still be quoted back readably in an error message.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lasers_text(const StatusReport& s) {
    return fmt::format("SFP0 {}，SFP1 {}", yes_no(s.lasers[0], "开", "关"), yes_no(s.lasers[1], "开", "关"));
}

std::string settings_text(const NetSettings& s) {
    return fmt::format("IP {}  网关 {}  掩码 {}  上位机 {}", platform::format_ipv4(s.ip),
                       platform::format_ipv4(s.gateway), platform::format_ipv4(s.mask), platform::format_ipv4(s.host));
}

// The query comes before the first print, so a failed query returns its error with nothing
// written. cmd_info depends on this: it prints its own fallback line when this function fails.
Outcome<void> print_net_block(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const NetConfig net, at::get_net(port));
    fmt::print("网络（使用中）    {}\n", settings_text(net.in_use));
    // An empty stored value is a normal state, not an error: nothing has been saved and the card
    // starts with its defaults.
    if (net.stored) fmt::print("网络（Flash 保存）{}\n", settings_text(*net.stored));
    else fmt::print("网络（Flash 保存）无，上电用默认值\n");
    return {};
}

void print_status(const StatusReport& s) {
    const double uptime_s = std::chrono::duration<double>(s.uptime).count();
    fmt::print("运行时间          {:.0f} s\n", uptime_s);
    // Every flag is true when good, including the two whose names end in _n, so the same five
    // values serve the test and the printed detail. A list of [true, true, false, true, true]
    // therefore points at positive_pg; keep the order when adding a flag.
    const bool power[] = {s.io_ok, s.core_pg, s.positive_pg, s.vin_fault_n, s.service_irq_n};
    if (s.io_ok && s.core_pg && s.positive_pg && s.vin_fault_n && s.service_irq_n) fmt::print("电源              5 路全部正常\n");
    else fmt::print("电源              异常 [{}]\n", fmt::join(power, ", "));
    fmt::print("芯片温度          {:.1f} °C\n", s.die_temperature);
    fmt::print("采样时钟          {:.4f} MHz\n", s.sys100_mhz);
    // Each bool counts as 0 or 1, so the sum is the number of aligned slots, 0 to 3.
    const int aligned = s.aligned[0] + s.aligned[1] + s.aligned[2];
    fmt::print("ADC               上电 {}，已对齐 {}/3 个槽位，FIFO 错误 {}\n", yes_no(s.adc_power, "是", "否"), aligned,
               s.fifo_errors);
    fmt::print("采集运行中        {}\n", yes_no(s.running, "是", "否"));
    fmt::print("激光              {}\n", lasers_text(s));
}

using NetSetter = Result<void> (*)(AtPort&, Ipv4);

// Hands back the setter instead of calling it, so an unknown name is found before anything is sent
// to the card. Names match in either case, and an empty result means the name is not known.
std::optional<NetSetter> net_setter(std::string_view name) {
    const std::string n = lower(name);
    if (n == "ip") return at::set_ip;
    if (n == "gw" || n == "gateway") return at::set_gateway;
    if (n == "mask" || n == "netmask") return at::set_mask;
    if (n == "host" || n == "hostip") return at::set_host_ip;
    return std::nullopt;
}

// Pairs are checked and sent one at a time in the order typed. When a later pair is refused or
// fails, the earlier ones are already in force on the card and the closing message is not printed.
Outcome<void> net_set(AtPort& port, const Args& args) {
    if (args.positional.size() < 3) return fail_msg("用法：kestrix net set [ip=a.b.c.d] [gw=...] [mask=...] [host=...]");
    // Indexes 0 and 1 hold the words "net" and "set", so the pairs begin at 2, which is also why
    // fewer than three words is a usage error.
    for (std::size_t i = 2; i < args.positional.size(); ++i) {
        const std::string& arg = args.positional[i];
        // Splits at the first '=': "gw=x" gives the name "gw" and the value "x". A second '='
        // would stay in the value and be left to the address parser.
        const auto eq = arg.find('=');
        if (eq == std::string::npos) return fail_msg(fmt::format("\"{}\" 应写成 名称=地址", arg));
        const std::string name = arg.substr(0, eq);
        const std::string value = arg.substr(eq + 1);
        Ipv4 address = 0;
        if (!platform::parse_ipv4(value, address)) return fail_msg(fmt::format("\"{}\" 不是 IPv4 地址", value));
        const auto setter = net_setter(name);
        if (!setter) return fail_msg(fmt::format("不认识的网络参数 \"{}\"（ip、gw、mask、host）", name));
        KESTRIX_TRY((*setter)(port, address));
    }
    fmt::print("已设置，立即生效；断电后不保留，要保留请执行 kestrix net save\n");
    // Reads the settings back from the card instead of echoing the arguments, so the user sees
    // what is really in use beside what Flash holds.
    return print_net_block(port);
}

// The digits of a typed range value such as "±5", "+10" or "2".
Outcome<std::string_view> range_value(std::string_view typed) {
    // The result is a view into the caller's text, not a copy, so it must not outlive the argument
    // it came from.
    std::string_view v = typed;
    // Strips leading signs in a loop, so "+-10" also ends as "10". The ± sign takes more than one
    // byte in UTF-8, so its encoded length is removed; taking off one byte would leave a broken
    // character in front of the digits.
    for (;;) {
        if (v.starts_with("+") || v.starts_with("-")) v.remove_prefix(1);
        else if (v.starts_with("±")) v.remove_prefix(std::string_view("±").size());
        else break;
    }
    // Accepts digits alone, so "2.5" and "5V" are refused here. Whether the digits name a real
    // range is decided later by range_from_digits.
    if (v.empty() || !is_all_digits(v))
        return fail_msg(fmt::format("量程 \"{}\" 无效（10、5 或 2）", typed));
    return v;
}

// The enumerator's numeric value is the index, so the order of the table must follow the values of
// Window, and a new window needs an entry here.
const char* window_text(Window w) {
    static constexpr const char* kText[] = {"1 ms", "100 ms", "1 s"};
    return kText[static_cast<int>(w)];
}

}  // namespace

// Each answer is printed before the next query goes out, so an error halfway leaves the lines
// already obtained on the screen.
Outcome<void> cmd_info(const Args& args) {
    KESTRIX_TRY_ASSIGN(AtPort port, open_card_port(args));
    KESTRIX_TRY_ASSIGN(const VersionInfo v, at::get_version(port));
    fmt::print("型号              Q7B240R，{} 路输入，{} 个槽位\n", v.channels, v.slots);
    fmt::print("PL 固件           {}（{}）\n", v.pl_firmware, v.pl_build);
    fmt::print("管理程序          {}（{}）\n", v.mgmt_version, v.mgmt_built);

    KESTRIX_TRY_ASSIGN(const SelftestResult st, at::selftest_result(port));
    // ran is tested first because passed and failures mean nothing for a test that never ran.
    if (!st.ran) fmt::print("开机自检          未运行\n");
    else if (st.passed) fmt::print("开机自检          通过\n");
    else fmt::print("开机自检          未通过，{} 项失败\n", st.failures);

    KESTRIX_TRY_ASSIGN(const StatusReport status, at::get_status(port));
    print_status(status);
    // The network settings are a bonus here: without them the status still names the host.
    if (!print_net_block(port)) fmt::print("上位机 IP         {}\n", platform::format_ipv4(status.host));
    return {};
}

// Without --run this only asks for the last result. A test that has never run counts as success,
// while a recorded failure makes the command fail, so a script can tell from the outcome.
Outcome<void> cmd_selftest(const Args& args) {
    KESTRIX_TRY_ASSIGN(AtPort port, open_card_port(args));
    if (!args.has_flag("run")) {
        KESTRIX_TRY_ASSIGN(const SelftestResult st, at::selftest_result(port));
        if (!st.ran) {
            fmt::print("自检还没有运行过（kestrix selftest --run）\n");
            return {};
        }
        if (st.passed) {
            fmt::print("上次自检：通过\n");
            return {};
        }
        fmt::print("上次自检：未通过，{} 项失败（kestrix selftest --run 查看完整报告）\n", st.failures);
        return fail_msg("自检未通过");
    }
    // Goes to stderr and ahead of the blocking call: the user learns why nothing happens for a
    // while, and redirected output holds just the report.
    fmt::print(stderr, "重新自检，约 10 s（期间数据面短暂中断）…\n");
    // A test with failed items still arrives here as a report, not as an error, so its lines are
    // printed in full before the command returns failure.
    KESTRIX_TRY_ASSIGN(const SelftestReport report, at::run_selftest(port));
    for (const auto& line : report.lines) fmt::print("{}\n", line);
    std::size_t passes = 0;
    for (const auto& item : report.items)
        if (item.kind == SelftestItem::Kind::Pass) ++passes;
    fmt::print("结果：{}，通过 {} 项，失败 {} 项\n", yes_no(report.passed, "通过", "未通过"), passes, report.failures);
    if (!report.passed) return fail_msg("自检未通过");
    return {};
}

// The numeric forms read as a bit mask, 1 for SFP0 and 3 for both; 2, SFP1 alone, is refused. Note
// that "on" sets SFP0 and at the same time switches SFP1 off.
Outcome<void> cmd_sfp(const Args& args) {
    KESTRIX_TRY_ASSIGN(AtPort port, open_card_port(args));
    if (args.positional.size() > 1) {
        const std::string choice = lower(args.positional[1]);
        // Both start as false, so "off" and "0" need no branch of their own: they pass every test
        // and send false for both lasers.
        bool sfp0 = false, sfp1 = false;
        if (choice == "on" || choice == "1") sfp0 = true;
        else if (choice == "both" || choice == "3") sfp0 = sfp1 = true;
        else if (choice != "off" && choice != "0")
            return fail_msg(fmt::format("sfp 的参数是 on、off 或 both，不是 \"{}\"", choice));
        KESTRIX_TRY(at::set_lasers(port, sfp0, sfp1));
    }
    // Asks the card again, so the line shows the state it reports after the change and not the
    // requested one. Without an argument this is all the command does.
    KESTRIX_TRY_ASSIGN(const StatusReport status, at::get_status(port));
    fmt::print("激光：{}\n", lasers_text(status));
    return {};
}

Outcome<void> cmd_range(const Args& args) {
    KESTRIX_TRY_ASSIGN(AtPort port, open_card_port(args));
    if (args.positional.size() > 2) {
        // All three conversions come before set_range, so a bad value or target leaves the card
        // untouched. volts points into args.positional, which outlives it.
        KESTRIX_TRY_ASSIGN(const std::string_view volts, range_value(args.positional[2]));
        KESTRIX_TRY_ASSIGN(const Target target, parse_target(args.positional[1]));
        KESTRIX_TRY_ASSIGN(const Range range, range_from_digits(volts));
        KESTRIX_TRY(at::set_range(port, target, range));
    } else if (args.positional.size() == 2) {
        // A target without a value is ambiguous and is refused, while no argument at all simply
        // lists the ranges.
        return fail_msg("用法：kestrix range <对象> <10|5|2>");
    }
    KESTRIX_TRY_ASSIGN(const Ranges ranges, at::get_ranges(port));
    for (std::uint8_t slot = 0; slot < kSlots; ++slot) {
        std::vector<std::string> cells;
        for (std::uint8_t pos = 0; pos < 4; ++pos) {
            // Four inputs per slot, numbered through: slot 2, position 1 is input 2 * 4 + 1 = 9.
            // The arithmetic is done in int, hence the cast back.
            const auto ch = static_cast<std::uint8_t>(slot * 4 + pos);
            cells.push_back(fmt::format("{} {}", input_name(ch), range_label(ranges[ch])));
        }
        fmt::print("{}\n", fmt::join(cells, "    "));
    }
    return {};
}

Outcome<void> cmd_read(const Args& args) {
    KESTRIX_TRY_ASSIGN(AtPort port, open_card_port(args));
    Target target = Target::all();
    if (args.positional.size() > 1) {
        KESTRIX_TRY_ASSIGN(target, parse_target(args.positional[1]));
    }
    KESTRIX_TRY_ASSIGN(const Window window, window_option(args));
    // Readings come in ADC codes, so the range of each input is fetched as well to turn codes into
    // volts.
    KESTRIX_TRY_ASSIGN(const Ranges ranges, at::get_ranges(port));
    KESTRIX_TRY_ASSIGN(const auto readings, at::read(port, target, window));
    fmt::print("窗口 {}（{} 个采样）；码值 14 bit 有符号，电压按典型灵敏度换算\n", window_text(window),
               window_samples(window));
    fmt::print("input  range      mean      rms      min      max    mean[V]  rms[mV]\n");
    for (const auto& r : readings) {
        const Range range = ranges[r.input];
        const std::string label = pad_right(range_label(range), 6);
        // An input without statistics keeps its row and says so, instead of vanishing from the
        // table.
        if (!r.stats) {
            fmt::print("{}    {}  无数据（ADC 未上电或未对齐）\n", input_name(r.input), label);
            continue;
        }
        const Stats& s = *r.stats;
        // The divisor depends on the range. Were it 1000 codes per volt, a mean of 500 codes would
        // print as 0.5 V and an rms of 2 codes as 2 mV; the extra factor of 1000 applies to the
        // rms column alone.
        const double per_volt = codes_per_volt(range);
        fmt::print("{}    {} {:9.2f} {:8.2f} {:8.2f} {:8.2f}  {:9.4f} {:8.3f}\n", input_name(r.input), label, s.mean, s.rms,
                   s.min, s.max, s.mean / per_volt, s.rms / per_volt * 1000.0);
    }
    return {};
}

Outcome<void> cmd_net(const Args& args) {
    KESTRIX_TRY_ASSIGN(AtPort port, open_card_port(args));
    // A bare "net" means "show". Unlike the parameter names in net_set, subcommands are compared
    // exactly, so "Save" is not recognised.
    const std::string sub = args.positional.size() > 1 ? args.positional[1] : "show";
    if (sub == "show") return print_net_block(port);
    if (sub == "save") {
        KESTRIX_TRY(at::net_save(port));
        fmt::print("已保存到 Flash，以后每次上电自动生效\n");
        return print_net_block(port);
    }
    if (sub == "default") {
        KESTRIX_TRY(at::net_default(port));
        fmt::print("已清除保存的参数，恢复默认值\n");
        return print_net_block(port);
    }
    if (sub == "set") return net_set(port, args);
    return fail_msg(fmt::format("net 的子命令是 show、set、save、default，不是 \"{}\"", sub));
}

}  // namespace kestrix::cli
