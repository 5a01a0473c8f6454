/*
 * Splits the command line into positional words and named options, and turns option text into
 * checked numbers. parse_args only stores text; a value is parsed when a handler asks for it
 * through one of the opt_ helpers, so a malformed number is reported then and not during
 * splitting. The integer helpers share one numeric rule built on parse_digits and parse_double,
 * and differ only in their upper limit. Failures are returned as values, and failure_line gives
 * them their final printed form.
 */
#include "args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "kestrix/text.hpp"

namespace kestrix::cli {

namespace {

// Names without the dashes. An option listed here must have a value, while one in the flag list
// must not have one; a name in neither list is an error.
constexpr std::string_view kValueOptions[] = {"n",     "ip",    "ch",     "out",     "dec",     "port",
                                              "rate",  "band",  "conv",   "edge",    "until",   "range",
                                              "window", "seconds", "timeout", "host-port", "threshold"};
constexpr std::string_view kFlagOptions[] = {"all",   "run",   "raw",   "help",   "boot",
                                             "watch", "jumbo", "no-ts", "serial", "version"};

bool contains(const auto& list, std::string_view name) {
    for (auto n : list)
        if (n == name) return true;
    return false;
}

// Only exact matches are expanded. Something like "-p=5" is returned unchanged and ends up as a
// positional word.
std::string_view long_form(std::string_view arg) {
    if (arg == "-p") return "--port";
    if (arg == "-i") return "--ip";
    if (arg == "-o") return "--out";
    if (arg == "-n") return "--n";
    if (arg == "-h") return "--help";
    if (arg == "-V") return "--version";
    return arg;
}

// Accepts one leading "+" and then needs at least one digit. Signs, spaces or separators after
// that make the whole text invalid.
std::optional<std::uint64_t> parse_digits(std::string_view s, unsigned base, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (is_digit(c)) d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        // Tests for overflow before multiplying, so v never exceeds max. With max 255 and v 25, a
        // digit 5 gives (255 - 5) / 10 = 25 and passes, while a 6 gives 24 and is refused. max
        // must be at least base - 1, or the unsigned subtraction could wrap.
        if (v > (max - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

std::string option_value_message(std::string_view name, std::string_view value) {
    return fmt::format("选项 --{} 的值 \"{}\" 无效", name, value);
}

}  // namespace

std::string Failure::text() const {
    if (const auto* e = error()) return e->display();
    return std::get<std::string>(value_);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    return parse_digits(text, 10, max);
}

std::optional<double> parse_double(std::string_view text) {
    // Decimal syntax only: [+|-] digits [. digits] [e|E [+|-] digits], at least one digit
    // before the exponent. No "inf" or "nan", and a value beyond the range of double fails.
    const bool signed_text = !text.empty() && (text.front() == '+' || text.front() == '-');
    // from_chars takes a "-" but no "+".
    const std::string_view number = signed_text && text.front() == '+' ? text.substr(1) : text;
    // The scan runs over the text without its sign; number keeps a "-" for the conversion.
    const std::string_view body = signed_text ? text.substr(1) : text;
    auto skip_digits = [&body](std::size_t i) {
        while (i < body.size() && is_digit(body[i])) ++i;
        return i;
    };
    std::size_t i = skip_digits(0);
    // Digits on both sides of the point are counted together, so "5." and ".5" pass and a lone "."
    // does not.
    std::size_t mantissa_digits = i;
    if (i < body.size() && body[i] == '.') {
        const std::size_t after_point = i + 1;
        i = skip_digits(after_point);
        mantissa_digits += i - after_point;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        std::size_t exponent = i + 1;
        if (exponent < body.size() && (body[exponent] == '+' || body[exponent] == '-')) ++exponent;
        i = skip_digits(exponent);
        // An exponent mark needs digits after it: "1e" and "1e+" are refused.
        if (i == exponent) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double value = 0;
    const char* end = number.data() + number.size();
    const auto [ptr, ec] = std::from_chars(number.data(), end, value);
    // The syntax is already known to be good, so this mainly catches values out of range, such as
    // 1e999.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Lets whole numbers be written in floating form: "1e6" fails as decimal, becomes 1000000.0, is
// printed as "1000000" and parsed again, while "1.5" is refused. The decimal parse has to come
// first because a double cannot hold every 64-bit integer: 18446744073709551615 would round up to
// 2^64 and be rejected.
std::optional<std::uint64_t> parse_unsigned_option(std::string_view text, std::uint64_t max) {
    if (auto v = parse_decimal(text, max)) return v;
    auto d = parse_double(text);
    // parse_double gives finite values only. -0.0 is not below 0 but prints as "-0",
    // which the decimal parse then refuses.
    if (!d || *d < 0 || std::floor(*d) != *d) return std::nullopt;
    // Printed without decimals and parsed again: the same range check as above.
    return parse_decimal(fmt::format("{:.0f}", *d), max);
}

Outcome<Args> parse_args(const std::vector<std::string>& argv) {
    Args args;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& typed = argv[i];
        // Once the first positional word is "at", everything after it is kept exactly as typed,
        // even words that start with dashes. Options for the tool itself must therefore come
        // before "at".
        if (!args.positional.empty() && args.positional.front() == "at") {
            args.positional.push_back(typed);
            continue;
        }
        const std::string_view arg = long_form(typed);
        if (arg.size() >= 2 && arg.starts_with("--")) {
            const std::string_view body = arg.substr(2);
            const auto eq = body.find('=');
            // Without "=", eq is npos and substr takes the whole body. The split is at the first
            // "=", so a value may contain further ones.
            const std::string name(body.substr(0, eq));
            const bool has_inline = eq != std::string_view::npos;
            if (contains(kValueOptions, name)) {
                if (has_inline) {
                    args.options[name] = std::string(body.substr(eq + 1));
                } else if (i + 1 < argv.size()) {
                    // The next argument is taken whatever it looks like, which is what makes
                    // "--threshold -300" work. A repeated option keeps its last value.
                    args.options[name] = argv[++i];
                } else {
                    return fail_msg(fmt::format("选项 --{} 后面缺少值", name));
                }
            } else if (contains(kFlagOptions, name) && !has_inline) {
                // An entry without a value marks a flag: has_flag finds it, while opt_str treats
                // it as having no value. A flag written with "=value" falls through to the error
                // below.
                args.options[name] = std::nullopt;
            } else {
                return fail_msg(fmt::format("不认识的选项 {}（kestrix help 查看用法）", typed));
            }
            continue;
        }
        // Words with a single dash that long_form does not know also land here.
        args.positional.push_back(typed);
    }
    return args;
}

std::optional<std::string> Args::opt_str(std::string_view name, const char* env) const {
    if (auto it = options.find(name); it != options.end() && it->second) return *it->second;
    if (env) {
        if (const char* v = std::getenv(env); v && *v) return std::string(v);
    }
    return std::nullopt;
}

// Also true for an option that takes a value, so a handler can ask whether one was given at all.
bool Args::has_flag(std::string_view name) const { return options.find(name) != options.end(); }

// The default is returned as it is, without a check. opt_uint and opt_u8 work alike, and their
// limit makes the narrowing cast lossless.
Outcome<std::uint64_t> Args::opt_ulong(std::string_view name, std::uint64_t def) const {
    auto v = opt_str(name);
    if (!v) return def;
    if (auto n = parse_unsigned_option(*v, UINT64_MAX)) return *n;
    return fail_msg(option_value_message(name, *v));
}

Outcome<std::uint32_t> Args::opt_uint(std::string_view name, std::uint32_t def) const {
    auto v = opt_str(name);
    if (!v) return def;
    if (auto n = parse_unsigned_option(*v, UINT32_MAX)) return static_cast<std::uint32_t>(*n);
    return fail_msg(option_value_message(name, *v));
}

Outcome<std::uint8_t> Args::opt_u8(std::string_view name, std::uint8_t def) const {
    auto v = opt_str(name);
    if (!v) return def;
    if (auto n = parse_unsigned_option(*v, UINT8_MAX)) return static_cast<std::uint8_t>(*n);
    return fail_msg(option_value_message(name, *v));
}

Outcome<double> Args::opt_double(std::string_view name, double def) const {
    auto v = opt_str(name);
    if (!v) return def;
    if (auto d = parse_double(*v)) return *d;
    return fail_msg(option_value_message(name, *v));
}

// Stricter than the option helpers: there is no floating form, so "1e6" is refused here. "0x" with
// nothing after it fails too, because no digits remain.
Outcome<std::uint32_t> parse_number(std::string_view text) {
    const std::string_view t = trim(text);
    std::optional<std::uint64_t> v;
    if (t.starts_with("0x") || t.starts_with("0X")) v = parse_digits(t.substr(2), 16, UINT32_MAX);
    else v = parse_digits(t, 10, UINT32_MAX);
    if (v) return static_cast<std::uint32_t>(*v);
    return fail_msg(fmt::format("\"{}\" 不是数值（十进制，或 0x 开头的十六进制）", text));
}

std::string failure_line(const Failure& failure) {
    const Error* e = failure.error();
    // Only a failure that still carries its Error can take this form; one already turned into a
    // message prints through the general line below.
    if (e && e->kind() == ErrorKind::At)
        return fmt::format("错误：设备拒绝了指令 {}（参数无效，或当前状态下不允许）{}\n", e->command(),
                           fmt::join(e->lines(), " | "));
    return fmt::format("错误：{}\n", failure.text());
}

Outcome<void> not_built(std::string_view command) {
    return fail_msg(fmt::format("命令 {} 尚未实现（这一版还没有这个功能）", command));
}

}  // namespace kestrix::cli
