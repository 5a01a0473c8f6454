// kestrix: front end, dispatch and failure presentation.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "commands.hpp"

namespace kestrix::cli {
namespace {

Outcome<void> cmd_help(const Args&) {
    fmt::print("{}\n", kHelpText);
    return {};
}

struct Command {
    std::string_view word;
    Handler handler;
};

constexpr Command kCommands[] = {
    {"help", cmd_help},         {"reg", cmd_reg},         {"link", cmd_link},   {"dev", cmd_link},
    {"monitor", cmd_monitor},   {"raw", cmd_raw},         {"acquire", cmd_acquire}, {"trigger", cmd_trigger},
    {"ports", cmd_ports},       {"log", cmd_log},         {"at", cmd_at},       {"info", cmd_info},
    {"selftest", cmd_selftest}, {"sfp", cmd_sfp},         {"range", cmd_range}, {"read", cmd_read},
    {"net", cmd_net},           {"check", cmd_check},
};

Outcome<void> run(const std::vector<std::string>& argv) {
    KESTRIX_TRY_ASSIGN(const Args args, parse_args(argv));
    if (args.has_flag("version")) {
        fmt::print("kestrix {}\n", kVersion);
        return {};
    }
    if (args.has_flag("help")) return cmd_help(args);
    const std::string word = args.command();
    for (const auto& c : kCommands)
        if (c.word == word) return c.handler(args);
    return fail_msg(fmt::format("不认识的命令 \"{}\"（kestrix help 查看用法）", word));
}

void present(const Failure& failure) {
    std::fflush(stdout);
    const Error* e = failure.error();
    if (e && e->kind() == ErrorKind::At) {
        fmt::print(stderr, "错误：设备拒绝了指令 {}（参数无效，或当前状态下不允许）{}\n", e->command(),
                   fmt::join(e->lines(), " | "));
    } else {
        fmt::print(stderr, "错误：{}\n", failure.text());
    }
}

}  // namespace
}  // namespace kestrix::cli

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto result = kestrix::cli::run(args);
    if (!result) {
        kestrix::cli::present(result.error());
        return 1;
    }
    return 0;
}
