// The card's inputs, slots, input ranges and ADC codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrix/error.hpp"

namespace kestrix {

inline constexpr int kChannels = 12;
inline constexpr int kSlots = 3;
inline constexpr std::uint16_t kAllChannels = 0xFFF;

// One input, one slot, or all inputs.
struct Target {
    enum class Kind : std::uint8_t { Input, Slot, All };
    Kind kind = Kind::All;
    std::uint8_t index = 0;  // channel index for Input, slot number for Slot

    static Target input(std::uint8_t ch) { return {Kind::Input, ch}; }
    static Target slot(std::uint8_t s) { return {Kind::Slot, s}; }
    static Target all() { return {Kind::All, 0}; }
    bool operator==(const Target&) const = default;
};

enum class Range : std::uint8_t { V10, V5, V2 };

// Channel index of an input name (S0A..S2D, any case) or a decimal index 0..11.
Result<std::uint8_t> parse_input(std::string_view text);
// "S0A".."S2D" for 0..11.
std::string input_name(std::uint8_t index);
// n as a channel index when 0..11, else InvalidArgument.
Result<std::uint8_t> check_channel(std::uint32_t n);
// The 12-bit channel mask of slot s (0..2), else InvalidArgument.
Result<std::uint16_t> slot_mask(std::uint32_t s);
// The range of 10, 5 or 2 volts, else InvalidArgument.
Result<Range> range_from_volts(std::int32_t v);
// The same for a count of volts written as one or more decimal digits, of any length.
Result<Range> range_from_digits(std::string_view digits);
int volts(Range r);
int codes_per_volt(Range r);
// code / codes_per_volt(r); no offset, no clamping.
double code_to_volts(double code, Range r);
// "S0A", "S1" or "ALL".
std::string to_string(const Target& t);
// "±10 V" and so on.
std::string range_label(Range r);

}  // namespace kestrix
