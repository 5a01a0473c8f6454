// The command table: every command word and its handler.
#include "commands.hpp"

#include <fmt/format.h>

namespace kestrix::cli {

namespace {

struct Command {
    std::string_view word;
    Handler handler;
};

// `dev` is the old name of `link`; it works but the help text does not list it.
constexpr Command kCommands[] = {
    {"help", cmd_help},         {"reg", cmd_reg},     {"link", cmd_link},       {"dev", cmd_link},
    {"monitor", cmd_monitor},   {"raw", cmd_raw},     {"acquire", cmd_acquire}, {"trigger", cmd_trigger},
    {"ports", cmd_ports},       {"log", cmd_log},     {"at", cmd_at},           {"info", cmd_info},
    {"selftest", cmd_selftest}, {"sfp", cmd_sfp},     {"range", cmd_range},     {"read", cmd_read},
    {"net", cmd_net},           {"check", cmd_check},
};

}  // namespace

Outcome<void> cmd_help(const Args&) {
    fmt::print("{}\n", kHelpText);
    return {};
}

Handler find_handler(std::string_view word) {
    for (const auto& c : kCommands)
        if (c.word == word) return c.handler;
    return nullptr;
}

}  // namespace kestrix::cli
