// The command line: arguments split at NUL bytes go through the front end's parse, the
// option helpers and the number, target and channel-list parsers. Results stay within
// their ranges and read back the same when written out again.
#include <fmt/format.h>

#include <cmath>

#include "args.hpp"
#include "device_access.hpp"
#include "fuzz_input.hpp"
#include "kestrix/board.hpp"

using namespace kestrix;
using namespace kestrix::cli;
using kestrix::fuzz::check;

namespace {

// Treats the input as a command line. Each argument first goes alone through the text parsers in
// one_text, where an accepted value is checked against its range and, for numbers, decimals and
// targets, written out and parsed again. The same list then goes to parse_args, and the option
// helpers run on what it accepts. Refused text is a normal outcome; only a wrong accepted value
// stops the run.
void one_text(const std::string& text) {
    if (const auto n = parse_number(text)) {
        const auto decimal = parse_number(fmt::format("{}", *n));
        // For example, 26 is written as "26" and as "0x1a", and both must give 26 again.
        const auto hex = parse_number(fmt::format("0x{:x}", *n));
        check(decimal && *decimal == *n && hex && *hex == *n, "a number reads back in both bases");
    }
    // The same text is tried against the largest 8-bit, 32-bit and 64-bit values, so 300 may be
    // refused by the first limit and accepted by the others.
    for (const std::uint64_t max : {std::uint64_t{0xFF}, std::uint64_t{UINT32_MAX}, std::uint64_t{UINT64_MAX}}) {
        if (const auto d = parse_decimal(text, max))
            check(*d <= max && parse_decimal(fmt::format("{}", *d), max) == d, "a decimal reads back");
        if (const auto u = parse_unsigned_option(text, max)) check(*u <= max, "an option value within its range");
    }
    if (const auto d = parse_double(text)) check(std::isfinite(*d), "a number option is finite");
    if (const auto t = parse_target(text)) {
        check((t->kind == Target::Kind::Input && t->index < kChannels) ||
                  (t->kind == Target::Kind::Slot && t->index < 3) || (t->kind == Target::Kind::All && t->index == 0),
              "a target names an input, a slot or all");
        // The name is rebuilt from the parsed value, not from the text, so differing spellings of
        // a target meet in one form; slot 2 becomes "S2".
        const std::string name = t->kind == Target::Kind::Input ? input_name(t->index)
                                 : t->kind == Target::Kind::Slot ? fmt::format("S{}", t->index)
                                                                 : "ALL";
        const auto again = parse_target(name);
        check(again && *again == *t, "a target reads back from its name");
    }
    if (const auto mask = parse_channel_list(text))
        check(*mask != 0 && *mask <= kAllChannels, "a channel list is a mask of inputs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> argv;
    const std::string_view text = kestrix::fuzz::as_text({data, size});
    // The limit is inclusive, so empty input gives one empty argument and a NUL at the end gives
    // an empty last one. At most 64 arguments are taken.
    for (std::size_t begin = 0; begin <= text.size() && argv.size() < 64;) {
        const std::size_t nul = std::min(text.find('\0', begin), text.size());
        argv.emplace_back(text.substr(begin, nul - begin));
        begin = nul + 1;
    }
    for (const auto& a : argv) one_text(a);

    const auto args = parse_args(argv);
    if (!args) return 0;
    for (const auto& [name, value] : args->options) {
        // An option given without a value has nothing to convert, so the numeric helpers are not
        // tried on it.
        if (!value) continue;
        const auto u32 = args->opt_uint(name, 7);
        const auto u64 = args->opt_ulong(name, 7);
        const auto u8 = args->opt_u8(name, 7);
        // Success must carry over from the narrower type to the wider one, not the other way: 300
        // may fail as 8 bits but must then agree between 32 and 64.
        check(!u32 || (u64 && *u64 == *u32), "a 32-bit option value is the same as 64 bits");
        check(!u8 || (u32 && *u32 == *u8), "an 8-bit option value is the same as 32 bits");
        if (const auto d = args->opt_double(name, 0)) check(std::isfinite(*d), "a number option is finite");
    }
    (void)window_option(*args);
    (void)range_option(*args);
    return 0;
}
