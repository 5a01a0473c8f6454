/*
 * Finds the serial port of the card, opens it for AT commands and renders the port listing. A port
 * named by the user is taken as it is; otherwise the system's ports are filtered by USB identity,
 * and probing decides only between several matches. The prober is passed in as a function, so
 * choosing and listing do not depend on real ports. A signal handler releases held ports before
 * the program ends.
 */
#include "serial_access.hpp"

#include <fmt/format.h>

#include <signal.h>

#include "columns.hpp"
#include "kestrix/at_commands.hpp"
#include "kestrix/serial_ports.hpp"
#include "kestrix/text.hpp"

namespace kestrix::cli {

namespace {

constexpr std::chrono::seconds kProbeTimeout{1};

// SA_RESETHAND has restored the default action: raised again, the signal ends the
// program once the handler returns, with the status it would have had.
void let_ports_go(int sig) {
    // This has to come before the raise: the default action ends the process without running
    // destructors.
    platform::release_serial_ports();
    ::raise(sig);
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, "、")); }

}  // namespace

bool is_card_candidate(const PortEntry& port) {
    return port.is_usb && port.vid == kCardVid && port.pid == kCardPid;
}

std::vector<PortEntry> list_ports() {
    std::vector<PortEntry> out;
    for (auto& p : platform::list_serial_ports())
        out.push_back(PortEntry{std::move(p.name), std::move(p.product), p.is_usb, p.vid, p.pid});
    return out;
}

// Attaches to the stream itself instead of using AtPort::open, which would bring the 8 s default
// time-out. The port object owns the stream and is destroyed on return.
bool probe_port(const std::string& name) {
    auto stream = open_serial(name);
    if (!stream) return false;
    AtPort port = AtPort::attach(std::move(*stream), kProbeTimeout);
    return port.resync().has_value() && at::get_version(port).has_value();
}

std::optional<std::string> port_option(const Args& args) { return args.opt_str("port", "KESTRIX_PORT"); }

Outcome<std::string> choose_card_port(const std::vector<PortEntry>& ports, const Prober& probe) {
    std::vector<std::string> candidates;
    for (const auto& p : ports)
        if (is_card_candidate(p)) candidates.push_back(p.name);
    if (candidates.empty())
        return fail_msg("没有找到采集卡的串口（USB-C 线接好了吗？）。kestrix ports 列出本机串口，或用 --port 指定");
    // A single candidate is returned without probing; if it is silent, the ping in open_card_port
    // reports it.
    if (candidates.size() == 1) return candidates.front();
    std::vector<std::string> answering;
    for (const auto& name : candidates)
        if (probe(name)) answering.push_back(name);
    if (answering.empty())
        return fail_msg(fmt::format("串口 {} 上都没有采集卡的应答（板子上电了吗？）。可用 --port 指定", joined(candidates)));
    if (answering.size() > 1)
        return fail_msg(fmt::format("有 {} 块采集卡：{}。请用 --port 指定", answering.size(), joined(answering)));
    return answering.front();
}

Outcome<std::string> find_card_port(const Args& args) {
    if (auto name = port_option(args)) return *name;
    return choose_card_port(list_ports(), probe_port);
}

Outcome<AtPort> open_card_port(const Args& args) {
    KESTRIX_TRY_ASSIGN(const std::string name, find_card_port(args));
    auto port = AtPort::open(name);
    if (!port)
        return fail_msg(fmt::format("打不开串口 {}：{}（被串口终端等其他程序占用？Linux 上需要 dialout 组的权限）", name,
                                    port.error().display()));
    // Opening succeeds on a serial port whatever is attached to it, and a named port has not been
    // probed, so the answer to "AT" is what confirms the card.
    if (auto r = at::ping(*port); !r)
        return fail_msg(
            fmt::format("串口 {} 上没有 AT 应答：{}（板子上电了吗？是不是采集卡的串口？）", name, r.error().display()));
    return std::move(*port);
}

void release_ports_on_fatal_signals() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // The null action only reads the present setting. Skipping SIG_IGN keeps a program started
        // under nohup running after a hang-up.
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = let_ports_go;
        // Without the reset, the signal raised in let_ports_go would start the same handler again
        // instead of ending the program.
        sa.sa_flags = SA_RESETHAND;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

std::chrono::seconds typed_command_timeout(std::string_view line) {
    std::string upper(line);
    for (auto& c : upper) c = ascii_upper(c);
    // The self-test must match as a whole, while AT+ADC= is a prefix: "at+adc=1" gets 90 s,
    // "AT+SELFTEST?" gets 8 s.
    if (upper == "AT+SELFTEST" || upper.starts_with("AT+ADC=")) return std::chrono::seconds(90);
    return std::chrono::seconds(8);
}

std::string port_table(const std::vector<PortEntry>& ports, bool all, const Prober& probe) {
    std::string out;
    for (const auto& p : ports) {
        if (!all && !p.is_usb) continue;
        // The identity text is 13 characters, such as "USB 1A86:55D3", so the width of 14 leaves
        // one blank; a port that is not USB gets a blank column.
        const std::string usb = p.is_usb ? fmt::format("USB {:04X}:{:04X}", p.vid, p.pid) : std::string();
        std::string mark;
        if (is_card_candidate(p))
            mark = probe(p.name) ? "   <- 采集卡 Q7B240R" : "   （采集卡用的串口芯片，但没有 AT 应答：板子没上电？）";
        out += fmt::format("{} {} {}{}\n", pad_right(p.name, 16), pad_right(usb, 14), p.product, mark);
    }
    if (out.empty()) return "没有找到 USB 串口（kestrix ports --all 列出全部串口）\n";
    return out;
}

}  // namespace kestrix::cli
