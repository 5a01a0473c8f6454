// The parsed command line, the handlers' failure type and the option helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/error.hpp"

namespace kestrix::cli {

// Set by the build, from the project's version.
inline constexpr const char* kVersion = KESTRIX_VERSION;

// What a handler fails with: a core Error or a message of the tool itself.
class Failure {
public:
    Failure(Error e) : value_(std::move(e)) {}
    Failure(std::string msg) : value_(std::move(msg)) {}
    // The core Error, when this is one.
    const Error* error() const { return std::get_if<Error>(&value_); }
    // The display text of an Error, or the message.
    std::string text() const;

private:
    std::variant<Error, std::string> value_;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> fail_msg(std::string msg) { return std::unexpected<Failure>(Failure(std::move(msg))); }

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::optional<std::string>, std::less<>> options;

    // The command word; "help" when there is no positional word.
    std::string command() const { return positional.empty() ? "help" : positional.front(); }
    // Option value, else the environment variable env (when set and not empty), else nothing.
    std::optional<std::string> opt_str(std::string_view name, const char* env = nullptr) const;
    bool has_flag(std::string_view name) const;
    Outcome<std::uint32_t> opt_uint(std::string_view name, std::uint32_t def) const;
    Outcome<std::uint64_t> opt_ulong(std::string_view name, std::uint64_t def) const;
    Outcome<double> opt_double(std::string_view name, double def) const;
    // The option's value parsed by the numeric rule as an unsigned 8-bit number.
    Outcome<std::uint8_t> opt_u8(std::string_view name, std::uint8_t def) const;
};

// Parses the arguments after the program name.
Outcome<Args> parse_args(const std::vector<std::string>& argv);
// Unsigned 32-bit number, decimal or 0x-hexadecimal, after trimming.
Outcome<std::uint32_t> parse_number(std::string_view text);
// Decimal unsigned number with an optional leading "+"; nothing else.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);
// The numeric rule of the option helpers, for a value of at most `max`.
std::optional<std::uint64_t> parse_unsigned_option(std::string_view text, std::uint64_t max);
// Decimal floating-point text with optional sign and exponent; no inf or nan, no out-of-range value.
std::optional<double> parse_double(std::string_view text);
// The line a failure ends the program with, line feed included: the refused-command
// form for an At error, else "错误：" and the failure's text.
std::string failure_line(const Failure& failure);

// The failure of a command whose handler is not part of this build yet.
Outcome<void> not_built(std::string_view command);

}  // namespace kestrix::cli
