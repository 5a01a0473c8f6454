/*
 * Turns command-line text and environment variables into the values the card commands work with:
 * targets, channel masks, windows, ranges and an open Device. The channel list parser runs each
 * item through the single-target parser, so both accept the same names. Connecting settles the
 * addresses and ports first, opens the device, and tries a second time only when the default host
 * port cannot be had.
 */
#include "device_access.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestrix/ipv4.hpp"
#include "kestrix/text.hpp"

namespace kestrix::cli {

namespace {

constexpr const char* kDefaultIp = "192.168.1.128";

std::string upper(std::string_view text) {
    std::string out;
    for (char c : text) out += ascii_upper(c);
    return out;
}

// A port number from the environment; unset or unparsable leaves the default.
void port_from_env(const char* name, std::uint16_t& port) {
    const char* text = std::getenv(name);
    if (!text) return;
    if (auto p = parse_decimal(text, 0xFFFF)) port = static_cast<std::uint16_t>(*p);
}

bool host_port_taken(const Error& e) {
    return e.is_io(std::errc::address_in_use) || e.is_io(std::errc::permission_denied);
}

}  // namespace

// Slot names and ALL are compared before parse_input sees the text; "s1" becomes "S1" and then
// slot '1' - '0' = 1. The error quotes the text as typed, not the upper-cased copy.
Outcome<Target> parse_target(std::string_view text) {
    const std::string t = upper(trim(text));
    if (t == "S0" || t == "S1" || t == "S2") return Target::slot(static_cast<std::uint8_t>(t[1] - '0'));
    if (t == "ALL") return Target::all();
    if (auto index = parse_input(t)) return Target::input(*index);
    return fail_msg(fmt::format("\"{}\" 不是输入名（S0A..S2D、S0..S2 或 ALL）", text));
}

Outcome<std::uint16_t> parse_channel_list(std::string_view text) {
    std::uint16_t mask = 0;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        // Without a further comma the item runs to the end of the text, and begin then becomes
        // size + 1, which ends the loop. For "S0A," the second pass starts at 4, the size, and
        // sees an empty item.
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        const std::string_view item = text.substr(begin, comma - begin);
        begin = comma + 1;
        if (trim(item).empty()) continue;
        KESTRIX_TRY_ASSIGN(const Target target, parse_target(item));
        switch (target.kind) {
        // Bits are OR-ed in, so naming an input twice, or together with its slot, changes nothing;
        // index 5 gives 0x0020.
        case Target::Kind::Input: mask |= static_cast<std::uint16_t>(1u << target.index); break;
        case Target::Kind::Slot: {
            KESTRIX_TRY_ASSIGN(const std::uint16_t slot, slot_mask(target.index));
            mask |= slot;
            break;
        }
        case Target::Kind::All: mask |= kAllChannels; break;
        }
    }
    if (mask == 0) return fail_msg("通道列表为空");
    return mask;
}

Outcome<Window> window_option(const Args& args) {
    KESTRIX_TRY_ASSIGN(const std::uint64_t n, args.opt_ulong("window", 1));
    KESTRIX_TRY_ASSIGN(const Window w, window_from_index(n));
    return w;
}

Outcome<std::optional<Range>> range_option(const Args& args) {
    if (!args.opt_str("range")) return std::optional<Range>();
    KESTRIX_TRY_ASSIGN(const std::uint32_t v, args.opt_uint("range", 10));
    KESTRIX_TRY_ASSIGN(const Range r, range_from_digits(std::to_string(v)));
    return std::optional<Range>(r);
}

Outcome<Device> connect_device(const Args& args) {
    const std::string ip = args.opt_str("ip", "KESTRIX_IP").value_or(kDefaultIp);
    LinkConfig config;
    if (!platform::parse_ipv4(ip, config.ip)) return fail_msg(fmt::format("\"{}\" 不是 IPv4 地址", ip));
    port_from_env("KESTRIX_CTRL_PORT", config.ctrl_port);
    port_from_env("KESTRIX_DATA_PORT", config.data_port);
    const auto host_port = args.opt_str("host-port", "KESTRIX_HOST_PORT");
    if (host_port) {
        const auto p = parse_decimal(*host_port, 0xFFFF);
        if (!p) return fail_msg(fmt::format("本机端口 \"{}\" 无效", *host_port));
        config.host_port = static_cast<std::uint16_t>(*p);
    }

    auto device = Device::open(config);
    // A port the user named is never replaced; only the default one gives way. Port 0 lets the
    // system pick a free one, and a second failure falls through to the messages below.
    if (!device && !host_port && host_port_taken(device.error())) {
        fmt::print(stderr, "本机 UDP 端口 {} 不可用（{}），改用系统分配的端口\n", config.host_port,
                   device.error().io_error()->display());
        config.host_port = 0;
        device = Device::open(config);
    }
    if (!device) {
        if (device.error().kind() == ErrorKind::Timeout)
            return fail_msg(fmt::format(
                "设备 {} 没有应答。请检查：激光已打开（kestrix sfp on）；光纤接在 SFP0；主机网卡与设备同网段（如 "
                "192.168.1.100/24）；设备 IP 没有改过（kestrix net）",
                ip));
        return fail_msg(fmt::format("连接设备 {} 失败：{}", ip, device.error().display()));
    }
    return std::move(*device);
}

}  // namespace kestrix::cli
