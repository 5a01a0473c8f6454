#include "args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kestrix::cli {

namespace {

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

std::string_view long_form(std::string_view arg) {
    if (arg == "-p") return "--port";
    if (arg == "-i") return "--ip";
    if (arg == "-o") return "--out";
    if (arg == "-n") return "--n";
    if (arg == "-h") return "--help";
    if (arg == "-V") return "--version";
    return arg;
}

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_digits(std::string_view s, unsigned base, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (d >= base) return std::nullopt;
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
    // Decimal floating-point syntax with optional sign and exponent, or inf / infinity / nan.
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    const std::string l = lower(body);
    const bool special = l == "inf" || l == "infinity" || l == "nan";
    if (!special) {
        std::size_t i = 0, digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
        }
        if (digits == 0) return std::nullopt;
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
            if (exp_digits == 0) return std::nullopt;
        }
        if (i != body.size()) return std::nullopt;
    }
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

std::optional<std::uint64_t> parse_unsigned_option(std::string_view text, std::uint64_t max) {
    if (auto v = parse_decimal(text, max)) return v;
    auto d = parse_double(text);
    if (!d || std::isnan(*d) || *d < 0 || std::floor(*d) != *d || std::isinf(*d)) return std::nullopt;
    // Printed without decimals and parsed again: the same range check as above.
    return parse_decimal(fmt::format("{:.0f}", *d), max);
}

Outcome<Args> parse_args(const std::vector<std::string>& argv) {
    Args args;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& typed = argv[i];
        if (!args.positional.empty() && args.positional.front() == "at") {
            args.positional.push_back(typed);
            continue;
        }
        const std::string_view arg = long_form(typed);
        if (arg.size() >= 2 && arg.starts_with("--")) {
            const std::string_view body = arg.substr(2);
            const auto eq = body.find('=');
            const std::string name(body.substr(0, eq));
            const bool has_inline = eq != std::string_view::npos;
            if (contains(kValueOptions, name)) {
                if (has_inline) {
                    args.options[name] = std::string(body.substr(eq + 1));
                } else if (i + 1 < argv.size()) {
                    args.options[name] = argv[++i];
                } else {
                    return fail_msg(fmt::format("选项 --{} 后面缺少值", name));
                }
            } else if (contains(kFlagOptions, name) && !has_inline) {
                args.options[name] = std::nullopt;
            } else {
                return fail_msg(fmt::format("不认识的选项 {}（kestrix help 查看用法）", typed));
            }
            continue;
        }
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

bool Args::has_flag(std::string_view name) const { return options.find(name) != options.end(); }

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

Outcome<std::uint32_t> parse_number(std::string_view text) {
    std::string_view t = trim_ws(text);
    std::optional<std::uint64_t> v;
    if (t.starts_with("0x") || t.starts_with("0X")) v = parse_digits(t.substr(2), 16, UINT32_MAX);
    else v = parse_digits(t, 10, UINT32_MAX);
    if (v) return static_cast<std::uint32_t>(*v);
    return fail_msg(fmt::format("\"{}\" 不是数值（十进制，或 0x 开头的十六进制）", text));
}

Outcome<void> not_built(std::string_view command) {
    return fail_msg(fmt::format("命令 {} 尚未实现（这一版还没有这个功能）", command));
}

}  // namespace kestrix::cli
