/*
 * Builds the program's settings in three layers: the defaults in Options, then environment
 * variables, then arguments, with the later layer replacing the earlier. Numbers are taken whole
 * or refused. A bad argument ends parsing with a message for the user, while an unusable
 * KESTRIX_CTRL_PORT is passed over. The card's address stays text until the loop is done.
 */
#include "options.hpp"

#include <charconv>

#include <fmt/format.h>

#include "kestrix/ipv4.hpp"

namespace kestrix::view {

namespace {

// Takes the entire text as an unsigned decimal up to max. Stopping early, as at the x in 80x,
// counts as failure, and so do empty text, a sign and overflow; with max 0xFFFF, 65535 passes and
// 65536 does not.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

Error bad(std::string message) { return Error::invalid_argument(std::move(message)); }

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args, Getenv getenv) {
    Options o;
    std::optional<std::string> ip = getenv("KESTRIX_IP");
    if (auto p = getenv("KESTRIX_CTRL_PORT"))
        if (auto v = decimal(*p, 0xFFFF)) o.ctrl_port = static_cast<std::uint16_t>(*v);
    o.serial_port = getenv("KESTRIX_PORT");
    // An empty variable counts as unset, so the serial side stays off.
    if (o.serial_port && o.serial_port->empty()) o.serial_port.reset();

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the option's value, so the loop does not read that value as an option. The
        // reference a was bound before the move and still names the option in the message.
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= args.size()) return fail(bad(fmt::format("选项 {} 缺少值", a)));
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else if (a == "-i" || a == "--ip") {
            KESTRIX_TRY_ASSIGN(ip, value());
        } else if (a == "-p" || a == "--port") {
            KESTRIX_TRY_ASSIGN(o.serial_port, value());
        } else if (a == "--listen") {
            KESTRIX_TRY_ASSIGN(const std::string v, value());
            if (!platform::parse_ipv4(v, o.listen_ip))
                return fail(bad(fmt::format("监听地址 \"{}\" 不是 IPv4 地址", v)));
        } else if (a == "--http-port") {
            KESTRIX_TRY_ASSIGN(const std::string v, value());
            const auto port = decimal(v, 0xFFFF);
            if (!port) return fail(bad(fmt::format("网页端口 \"{}\" 无效（0..65535，0 = 由系统分配）", v)));
            o.http_port = static_cast<std::uint16_t>(*port);
        } else if (a == "--allow-control") {
            o.allow_control = true;
        } else {
            return fail(bad(fmt::format("不认识的参数 \"{}\"（kestrix-view --help 列出选项）", a)));
        }
    }
    // Checked after the loop, so a malformed KESTRIX_IP does not matter when --ip replaces it;
    // with neither given, card_ip keeps its default.
    if (ip) {
        if (!platform::parse_ipv4(*ip, o.card_ip)) return fail(bad(fmt::format("\"{}\" 不是 IPv4 地址", *ip)));
    }
    return o;
}

const char* help_text() {
    return R"(kestrix-view：在浏览器里实时查看 Kestrix Q7B240R 采集卡的 12 路输入

用法：kestrix-view [选项]
      kestrix-sim -- kestrix-view      （对着模拟采集卡）

启动后打印一个网址，用浏览器打开即可。网页显示采集卡的型号、固件、光口与板级状态；
12 路输入的均值、rms、最小、最大（统计窗口 1 ms / 100 ms / 1 s 可选），每秒刷新 10 次的
滚动曲线；1024 点原始波形（抽取 2^r 可选），按需或连续刷新；串口可用时在 ADC 码旁显示电压。

采集卡
  -i, --ip <地址>        设备 IP，默认 192.168.1.128（环境变量 KESTRIX_IP；
                         寄存器端口取环境变量 KESTRIX_CTRL_PORT，默认 5001）
  -p, --port <串口>      板上 USB-C 串口，用于读量程和串口状态（环境变量 KESTRIX_PORT；
                         不给则不显示电压）

网页
      --listen <地址>    监听地址，默认 127.0.0.1（只有本机能打开）；其他地址时读数和
                         操作都要带启动时打印的令牌
      --http-port <n>    网页端口，默认 8240；0 = 由系统分配
      --allow-control    允许在网页上设置量程、开关激光（要带令牌）；默认只看不改

  -h, --help             本说明          -V, --version   版本

查看者不会改动采集卡的数据目的地址，也不启动采集；原始波形只在采集卡空闲时读取。)";
}

}  // namespace kestrix::view
