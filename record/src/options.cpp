/*
 * Turns the program's arguments and environment into one checked Options value, or into an error
 * worded for the user. The environment is read first and the arguments are applied over it, so an
 * argument wins over its variable. Settings that depend on each other are held as text while the
 * arguments are walked and examined afterwards, which makes their order on the command line
 * irrelevant. Number reading is strict: text left over after a number makes the value invalid.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kestrix/ipv4.hpp"
#include "kestrix/text.hpp"

namespace kestrix::record {

namespace {

Error bad(std::string message) { return Error::invalid_argument(std::move(message)); }

// Folds A to Z by arithmetic instead of the C library, so the result does not depend on the locale
// and the bytes of non-ASCII UTF-8 text pass unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The number has to fill the whole text: "5x" stops short of the end and gives nothing, as do
// empty text, an out-of-range number, and the "inf" and "nan" that from_chars itself accepts.
// from_chars takes no leading plus, so callers strip it first.
std::optional<double> decimal_number(std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A whole number up to `max`, written plainly or as a whole floating-point value (5e7).
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto v = decimal_number(text);
    // Going through double lets "1e6" count as 1000000, while "1.5" fails the floor test. The
    // limits passed in this file fit in 32 bits, which a double holds exactly; a limit above 2^53
    // could be rounded before the comparison.
    if (!v || *v < 0 || std::floor(*v) != *v || *v > static_cast<double>(max)) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

Error bad_value(std::string_view option, std::string_view value) {
    return bad(fmt::format("选项 {} 的值 \"{}\" 无效", option, value));
}

Result<Edge> parse_edge(std::string_view text) {
    const std::string l = lower(text);
    if (l == "r" || l == "rising") return Edge::Rising;
    if (l == "f" || l == "falling") return Edge::Falling;
    if (l == "rf" || l == "fr" || l == "both") return Edge::Both;
    return fail(bad(fmt::format("--edge 的值是 r、f 或 rf，不是 \"{}\"", l)));
}

}  // namespace

Result<std::uint16_t> parse_channels(std::string_view text) {
    std::uint16_t mask = 0;
    std::size_t begin = 0;
    // The bound is <= because begin moves one past each comma or past the end. For "S0A,S0B" begin
    // goes 0, 4, 8 and the loop ends at 8 > 7; a trailing comma gives one more, empty item, which
    // is skipped.
    while (begin <= text.size()) {
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        const std::string_view item = trim(text.substr(begin, comma - begin));
        begin = comma + 1;
        if (item.empty()) continue;
        const std::string l = lower(item);
        if (l == "all") {
            mask |= kAllChannels;
        } else if (l.size() == 2 && l[0] == 's' && l[1] >= '0' && l[1] <= '2') {
            // The character test has already limited the slot to 0..2, which is why the result is
            // dereferenced without a check. Items are OR-ed together, so naming an input twice
            // just sets the same bit again.
            mask |= *slot_mask(static_cast<std::uint32_t>(l[1] - '0'));
        } else if (const auto input = parse_input(item)) {
            mask |= static_cast<std::uint16_t>(1u << *input);
        } else {
            return fail(bad(fmt::format("\"{}\" 不是输入名（S0A..S2D、S0..S2 或 ALL）", item)));
        }
    }
    // Text such as "" or ", ," gets here without an error from any item. Zero must not be
    // returned, because in Options::channels it stands for the mode's default.
    if (mask == 0) return fail(bad("通道列表为空"));
    return mask;
}

Result<Options> parse_options(const std::vector<std::string>& args, Getenv getenv) {
    Options o;
    // The address and the host port stay text until the loop is over, so a malformed variable
    // causes no error when an argument replaces it.
    std::optional<std::string> ip = getenv("KESTRIX_IP");
    // A variable that is unset or is not a whole number up to 65535 leaves the default port in
    // place; no error is raised.
    auto port_env = [&](const char* name, std::uint16_t& port) {
        if (auto p = getenv(name))
            if (auto v = whole_number(*p, 0xFFFF)) port = static_cast<std::uint16_t>(*v);
    };
    port_env("KESTRIX_CTRL_PORT", o.ctrl_port);
    port_env("KESTRIX_DATA_PORT", o.data_port);
    std::optional<std::string> host_port = getenv("KESTRIX_HOST_PORT");
    o.serial_port = getenv("KESTRIX_PORT");
    // Kept as text because --edge or --threshold may come before --conv; whether they apply is
    // known only after the loop.
    std::optional<std::string> edge, threshold;
    bool raw = false;
    std::optional<std::string> conv;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::optional<std::string> inline_value;
        if (a.starts_with("--"))
            if (const auto eq = a.find('='); eq != std::string::npos) {
                // The first "=" splits, so "--out=a=b.h5" gives the value "a=b.h5". The value is
                // copied before the name is cut. Short options are not split: "-n=5" ends up as an
                // unknown argument.
                inline_value = a.substr(eq + 1);
                a.resize(eq);
            }
        auto value = [&]() -> Result<std::string> {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) return fail(bad(fmt::format("选项 {} 缺少值", a)));
            // Advancing i consumes the argument so that the loop does not read it as an option. It
            // is taken even if it starts with a dash, which lets "--threshold -200" work.
            return args[++i];
        };
        auto number = [&]() -> Result<double> {
            KESTRIX_TRY_ASSIGN(const std::string v, value());
            const auto d = decimal_number(v.starts_with('+') ? std::string_view(v).substr(1) : std::string_view(v));
            if (!d) return fail(bad_value(a, v));
            return *d;
        };
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else if (a == "-o" || a == "--out") {
            KESTRIX_TRY_ASSIGN(o.out, value());
        } else if (a == "-f" || a == "--force") {
            o.overwrite = true;
        } else if (a == "--ch") {
            KESTRIX_TRY_ASSIGN(const std::string v, value());
            KESTRIX_TRY_ASSIGN(o.channels, parse_channels(v));
        } else if (a == "--rate") {
            KESTRIX_TRY_ASSIGN(o.rate, number());
            if (!(o.rate > 0)) return fail(bad("--rate 必须大于 0"));
        } else if (a == "--band") {
            KESTRIX_TRY_ASSIGN(o.band, number());
        } else if (a == "-n") {
            KESTRIX_TRY_ASSIGN(const std::string v, value());
            const auto n = whole_number(v, UINT32_MAX);
            // Zero is refused because an empty Options::points, not 0, means recording until
            // stopped. "-n 1e6" is stored as 1000000, and a count above UINT32_MAX fails in
            // whole_number before the narrowing cast.
            if (!n || *n == 0) return fail(bad(fmt::format("-n 的值 \"{}\" 无效（1..{}）", v, UINT32_MAX)));
            o.points = static_cast<std::uint32_t>(*n);
        } else if (a == "-t" || a == "--seconds") {
            KESTRIX_TRY_ASSIGN(const double s, number());
            if (!(s > 0 && s < 1e9)) return fail(bad(fmt::format("{} 的值应大于 0 秒", a)));
            o.seconds = s;
        } else if (a == "--timeout") {
            KESTRIX_TRY_ASSIGN(o.timeout, number());
            if (!(o.timeout > 0 && o.timeout < 1e6)) return fail(bad("--timeout 的值应大于 0 秒"));
        } else if (a == "--conv") {
            KESTRIX_TRY_ASSIGN(conv, value());
        } else if (a == "--edge") {
            KESTRIX_TRY_ASSIGN(edge, value());
        } else if (a == "--threshold") {
            KESTRIX_TRY_ASSIGN(threshold, value());
        } else if (a == "--raw") {
            raw = true;
        } else if (a == "--jumbo") {
            o.jumbo = true;
        } else if (a == "--no-ts") {
            o.timestamps = false;
        } else if (a == "-z" || a == "--compress") {
            KESTRIX_TRY_ASSIGN(const std::string v, value());
            if (v == "none") o.compression = Compression::None;
            else if (v == "lz4") o.compression = Compression::Lz4;
            else if (v == "gzip") o.compression = Compression::Gzip;
            else return fail(bad(fmt::format("--compress 的值是 none、lz4 或 gzip，不是 \"{}\"", v)));
        } else if (a == "-i" || a == "--ip") {
            KESTRIX_TRY_ASSIGN(ip, value());
        } else if (a == "--host-port") {
            KESTRIX_TRY_ASSIGN(host_port, value());
        } else if (a == "-p" || a == "--port") {
            KESTRIX_TRY_ASSIGN(o.serial_port, value());
        } else {
            return fail(bad(fmt::format("不认识的参数 \"{}\"（kestrix-record --help 列出选项）", args[i])));
        }
    }
    // Leaves before the checks below, so --help works without -o. An argument rejected in the loop
    // still produces its error, even when --help is also given.
    if (o.help || o.version) return o;
    if (o.out.empty()) return fail(bad("需要 -o <文件.h5>：记录写到哪个文件"));
    if (conv) {
        const auto input = parse_input(*conv);
        if (!input) return fail(bad("--conv 的值应为 S0A..S2D"));
        ConvOptions c;
        c.input = *input;
        if (edge) {
            KESTRIX_TRY_ASSIGN(c.edge, parse_edge(*edge));
        }
        if (threshold) {
            // Read as an integer, unlike the other numbers: "1e3" and "+1400" are both invalid
            // here. The range test comes before the cast, so 40000 is reported instead of wrapping
            // to a negative code.
            const std::string_view t = *threshold;
            int v = 0;
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            if (ec != std::errc{} || end != t.data() + t.size() || v < INT16_MIN || v > INT16_MAX)
                return fail(bad_value("--threshold", t));
            c.threshold = static_cast<std::int16_t>(v);
        }
        c.raw = raw;
        o.conv = c;
    } else if (edge || threshold || raw) {
        // Without --conv these settings would have no effect, so they are refused rather than
        // silently dropped.
        return fail(bad("--edge、--threshold 和 --raw 只用于触发记录（--conv）"));
    }
    if (ip) {
        if (!platform::parse_ipv4(*ip, o.card_ip)) return fail(bad(fmt::format("\"{}\" 不是 IPv4 地址", *ip)));
    }
    // An empty value counts as not given and leaves host_port unset, whereas any other text that
    // is not a port number is an error, including one from the environment.
    if (host_port && !host_port->empty()) {
        const auto p = whole_number(*host_port, 0xFFFF);
        if (!p) return fail(bad(fmt::format("本机端口 \"{}\" 无效", *host_port)));
        o.host_port = static_cast<std::uint16_t>(*p);
    }
    if (o.serial_port && o.serial_port->empty()) o.serial_port.reset();
    // Checked here so that a missing filter is reported before any recording starts.
    if (o.compression != Compression::None && !compression_available(o.compression))
        return fail(bad(fmt::format("这台机器的 HDF5 没有 {} 压缩（Debian：apt install hdf5-filter-plugin-blosc-serial）",
                                    compression_name(o.compression))));
    return o;
}

// The defaults quoted in this text are literals, not taken from Options, so a changed default such
// as 1e6 points per second or threshold 1400 has to be changed here too.
const char* help_text() {
    return R"(kestrix-record：把 Kestrix Q7B240R 采集卡的输入长时间记录到 HDF5 文件

用法：kestrix-record -o 文件.h5 [选项]
      kestrix-sim -- kestrix-record -n 1e6 -o run.h5      （对着模拟采集卡）

不给 -n 或 -t 时一直记录到 Ctrl-C。Ctrl-C 停止采集并写完文件；再按一次不再等采集卡的结束包。
文件在记录时就能读（HDF5 单写多读模式，每秒至少刷新两次）。记录程序被强行结束（kill -9、断电）
后，文件先用 HDF5 的 h5clear 修复（命令见 man kestrix-record），刷新过的点都在。

文件
  -o, --out <文件>       HDF5 文件（必需）；已存在时拒绝，除非给 -f
  -f, --force            覆盖已存在的文件
  -z, --compress <方法>  none（默认）、lz4（Blosc LZ4 加字节重排，快）或 gzip（小而慢）

采集（同 kestrix acquire / trigger）
      --ch <列表>        通道：S0A,S0B、槽位 S0 或 all；默认 all（触发时 S0A）
      --rate <点每秒>    内部转换时钟的点速率，默认 1e6
      --band <Hz>        信号带宽：经重采样滤波；不给则不滤波（每 N 个采样取一个）
  -n <点数>              每个通道记录的点数
  -t, --seconds <秒>     记录时长
      --jumbo            8 KB 大包（网卡和交换机 MTU 需 ≥ 9000）
      --no-ts            不要时间戳（文件里就没有 times、sources、invalid）
      --timeout <秒>     多久收不到新的点就认为采集卡已断开，默认 10

触发记录：--conv 输入上每个 CONV 边沿给每个通道记一个点
      --conv <输入>      接 CONV 信号的输入 S0A..S2D
      --edge <r|f|rf>    哪些边沿，默认 r
      --threshold <码>   检测阈值，默认 1400
      --raw              不滤波；默认按 20 MHz 带宽滤波

采集卡
  -i, --ip <地址>        设备 IP，默认 192.168.1.128（环境变量 KESTRIX_IP）
      --host-port <n>    本机接收数据的 UDP 端口，默认 5000（环境变量 KESTRIX_HOST_PORT）
  -p, --port <串口>      板上 USB-C 串口，用来读各路量程（环境变量 KESTRIX_PORT）；不给则量程记为 unknown

  -h, --help             本说明          -V, --version   版本)";
}

}  // namespace kestrix::record
