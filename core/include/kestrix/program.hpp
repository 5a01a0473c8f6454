// The first steps of the project's programs besides kestrix: the command line read with the
// environment, answered at once when it is wrong or asks for --version or --help.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kestrix/error.hpp"

namespace kestrix {

// The environment as a program sees it: one value per variable, nullopt when unset.
using Getenv = std::optional<std::string> (*)(const char* name);

inline std::optional<std::string> from_environment(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

template <class Options>
struct CommandLine {
    std::optional<Options> options;  // set: the program runs with them
    int exit_code = 0;               // otherwise, what the program returns
};

// Parses argv after the program's name with the process's environment. A wrong argument is
// said on stderr (exit code 2); --version prints "PROGRAM VERSION" and --help the help text
// (exit code 0); anything else leaves the options to run with.
template <class Options>
CommandLine<Options> read_command_line(int argc, char** argv,
                                       Result<Options> (*parse)(const std::vector<std::string>&, Getenv),
                                       std::string_view program, std::string_view version, const char* help) {
    auto options = parse(std::vector<std::string>(argv + 1, argv + argc), from_environment);
    if (!options) {
        fmt::print(stderr, "错误：{}\n", options.error().message());
        return {std::nullopt, 2};
    }
    if (options->version) {
        fmt::print("{} {}\n", program, version);
        return {};
    }
    if (options->help) {
        fmt::print("{}\n", help);
        return {};
    }
    return {std::move(*options), 0};
}

}  // namespace kestrix
