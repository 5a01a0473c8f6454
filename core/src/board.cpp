/*
 * Translates inputs, slots and voltage ranges between the text or plain numbers they arrive as and
 * the compact values for a channel index, slot mask or Range. The parsing and checking functions
 * return a Result whose error text repeats the rejected value, while the reverse conversions
 * return plain values. A range given as digits passes through small_number into range_from_volts,
 * so both routes accept the same three voltages.
 */
#include "kestrix/board.hpp"

#include <fmt/format.h>

#include <optional>

#include "kestrix/text.hpp"

namespace kestrix {

namespace {

// Decimal digits of any length: shown without leading zeros, however large; the value
// only for at most two digits, since no input index or range is larger.
struct SmallNumber {
    // A view into the caller's text, so it must not outlive that text.
    std::string_view digits;
    std::optional<unsigned> value;
};

SmallNumber small_number(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros are already gone, so "007" still yields 7 while "100" yields no value.
    if (digits.size() > 2) return {digits, std::nullopt};
    unsigned n = 0;
    for (const char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    return {digits, n};
}

Error range_error(auto volts) { return Error::invalid_argument(fmt::format("range {} V (10, 5 or 2)", volts)); }

}  // namespace

Result<std::uint8_t> parse_input(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.size() == 3 && (t[0] == 'S' || t[0] == 's')) {
        const int slot = static_cast<unsigned char>(t[1]) - '0';
        const int pos = ascii_upper(t[2]) - 'A';
        // Four inputs per slot: "S1C" gives 1 * 4 + 2 = 6.
        if (slot >= 0 && slot <= 2 && pos >= 0 && pos <= 3) return static_cast<std::uint8_t>(slot * 4 + pos);
        return fail(Error::invalid_argument(fmt::format("input name '{}'", t)));
    }
    std::string_view digits = t;
    // A single plus sign is dropped; "+" alone leaves nothing and ends in the name error below.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (!digits.empty() && is_all_digits(digits)) {
        const SmallNumber n = small_number(digits);
        if (n.value && *n.value < 12) return static_cast<std::uint8_t>(*n.value);
        return fail(Error::invalid_argument(fmt::format("channel index {} (0..=11)", n.digits)));
    }
    return fail(Error::invalid_argument(fmt::format("input name '{}'", t)));
}

std::string input_name(std::uint8_t index) {
    // Reverses parse_input: 6 / 4 = 1 and 6 % 4 = 2 give "S1C". The index is not checked here.
    return fmt::format("S{}{}", index / 4, static_cast<char>('A' + index % 4));
}

Result<std::uint8_t> check_channel(std::uint32_t n) {
    if (n < 12) return static_cast<std::uint8_t>(n);
    return fail(Error::invalid_argument(fmt::format("channel index {} (0..=11)", n)));
}

Result<std::uint16_t> slot_mask(std::uint32_t s) {
    // Slot 1 gives 0x00F0, the bits of channels 4 to 7.
    if (s <= 2) return static_cast<std::uint16_t>(0xF << (4 * s));
    return fail(Error::invalid_argument(fmt::format("slot {} (0..=2)", s)));
}

Result<Range> range_from_volts(std::int32_t v) {
    switch (v) {
    case 10: return Range::V10;
    case 5: return Range::V5;
    case 2: return Range::V2;
    default: return fail(range_error(v));
    }
}

Result<Range> range_from_digits(std::string_view digits) {
    const SmallNumber n = small_number(digits);
    if (n.value) return range_from_volts(static_cast<std::int32_t>(*n.value));
    return fail(range_error(n.digits));
}

int volts(Range r) {
    switch (r) {
    case Range::V10: return 10;
    case Range::V5: return 5;
    case Range::V2: return 2;
    }
    return 0;
}

int codes_per_volt(Range r) {
    switch (r) {
    case Range::V10: return 637;
    case Range::V5: return 1280;
    case Range::V2: return 3180;
    }
    // A nonzero fallback keeps the division in code_to_volts defined.
    return 1;
}

double code_to_volts(double code, Range r) { return code / codes_per_volt(r); }

std::string to_string(const Target& t) {
    switch (t.kind) {
    case Target::Kind::Input: return input_name(t.index);
    case Target::Kind::Slot: return fmt::format("S{}", t.index);
    case Target::Kind::All: return "ALL";
    }
    return {};
}

std::string range_label(Range r) { return fmt::format("±{} V", volts(r)); }

}  // namespace kestrix
