/*
 * Pins down the board's fixed vocabulary: how typed text becomes a channel index, how slots and
 * volts map to masks and ranges, and how ADC codes become volts. Conversions that can fail return
 * a result, so the tests read either its value or its error, and they compare message texts
 * exactly. Several tests run a mapping forward and back, so a change to one direction alone breaks
 * them. Nothing is shared between tests; the long input list is a table of cases fed to a single
 * parameterized test.
 */
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "kestrix/board.hpp"

namespace kestrix {
namespace {

// One row of the table. The sign of index picks the branch of the test, so message is not looked
// at for rows that parse.
struct InputCase {
    std::string text;
    int index;            // -1: fails
    std::string message;  // InvalidArgument message when it fails
};

class ParseInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(ParseInput, GivesTheIndexOrTheMessage) {
    const auto& c = GetParam();
    const auto r = parse_input(c.text);
    if (c.index >= 0) {
        // ASSERT rather than EXPECT, because the next line dereferences the result and must not
        // run when there is no value.
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, c.index);
    } else {
        // The streamed part is evaluated only when the assertion fails, which is when a value
        // exists to dereference. int{} makes it print as a number even if the index is a byte
        // type.
        ASSERT_FALSE(r.has_value()) << int{*r};
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// A name is slot digit then letter, giving slot * 4 + letter: S1C is 1 * 4 + 2 = 6. Rows that are
// neither a name nor digits with an optional plus quote the trimmed text, in its typed case.
// Numeric rows out of range report the number without plus or leading zeros, so "0012" gives 12.
// 256 is there because it would become a valid 0 if cut to a byte.
INSTANTIATE_TEST_SUITE_P(
    Board, ParseInput,
    ::testing::Values(
        InputCase{"S0A", 0, ""}, InputCase{"S0D", 3, ""}, InputCase{"S1A", 4, ""}, InputCase{"S2D", 11, ""},
        InputCase{"S1c", 6, ""}, InputCase{"s1C", 6, ""}, InputCase{" \ts1C \r\n", 6, ""},
        // White space as an input method types it (U+3000, U+00A0) is trimmed too.
        InputCase{"\u3000S0B\u00a0", 1, ""},
        InputCase{"6", 6, ""}, InputCase{"0", 0, ""}, InputCase{"+11", 11, ""}, InputCase{"011", 11, ""},
        InputCase{"0000000000000000000000007", 7, ""},
        InputCase{"S3A", -1, "input name 'S3A'"}, InputCase{"S0E", -1, "input name 'S0E'"},
        InputCase{"S/A", -1, "input name 'S/A'"}, InputCase{"S0@", -1, "input name 'S0@'"},
        InputCase{"s12", -1, "input name 's12'"}, InputCase{"X0A", -1, "input name 'X0A'"},
        InputCase{"S0", -1, "input name 'S0'"}, InputCase{"ALL", -1, "input name 'ALL'"},
        InputCase{"A", -1, "input name 'A'"}, InputCase{"S0AB", -1, "input name 'S0AB'"},
        InputCase{"", -1, "input name ''"}, InputCase{"  \t ", -1, "input name ''"},
        InputCase{" S9Z ", -1, "input name 'S9Z'"},
        InputCase{"-1", -1, "input name '-1'"}, InputCase{"+", -1, "input name '+'"},
        InputCase{"++1", -1, "input name '++1'"}, InputCase{"1 2", -1, "input name '1 2'"},
        InputCase{"0x3", -1, "input name '0x3'"},
        InputCase{"12", -1, "channel index 12 (0..=11)"}, InputCase{"+12", -1, "channel index 12 (0..=11)"},
        InputCase{"0012", -1, "channel index 12 (0..=11)"}, InputCase{"255", -1, "channel index 255 (0..=11)"},
        InputCase{"256", -1, "channel index 256 (0..=11)"},
        InputCase{"99999999999999999999999", -1, "channel index 99999999999999999999999 (0..=11)"}),
    test::ByText<&InputCase::text>{});

TEST(Board, InputNamesOfEveryChannel) {
    const char* names[] = {"S0A", "S0B", "S0C", "S0D", "S1A", "S1B", "S1C", "S1D", "S2A", "S2B", "S2C", "S2D"};
    // The order of names is the contract: four letters per slot, slots ascending, so position 7 is
    // S1D.
    for (std::uint8_t i = 0; i < 12; ++i) {
        EXPECT_EQ(input_name(i), names[i]);
        EXPECT_EQ(parse_input(names[i]).value(), i);  // the name reads back as its index
    }
}

TEST(Board, CheckChannel) {
    EXPECT_EQ(check_channel(0).value(), 0);
    EXPECT_EQ(check_channel(11).value(), 11);
    EXPECT_EQ(check_channel(12).error().message(), "channel index 12 (0..=11)");
    // Wide arguments must be checked before any narrowing: 256 cut to eight bits would be 0 and
    // pass.
    EXPECT_EQ(check_channel(256).error().message(), "channel index 256 (0..=11)");
    EXPECT_EQ(check_channel(4294967295u).error().display(), "invalid argument: channel index 4294967295 (0..=11)");
}

TEST(Board, SlotMasks) {
    EXPECT_EQ(slot_mask(0).value(), 0x00F);
    EXPECT_EQ(slot_mask(1).value(), 0x0F0);
    EXPECT_EQ(slot_mask(2).value(), 0xF00);
    // The three masks of four bits together cover the whole board: 0x00F | 0x0F0 | 0xF00 = 0xFFF.
    EXPECT_EQ(slot_mask(0).value() | slot_mask(1).value() | slot_mask(2).value(), kAllChannels);
    const auto bad = slot_mask(3);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "invalid argument: slot 3 (0..=2)");
    EXPECT_EQ(slot_mask(4294967295u).error().message(), "slot 4294967295 (0..=2)");
}

TEST(Board, RangesFromVolts) {
    EXPECT_EQ(range_from_volts(10).value(), Range::V10);
    EXPECT_EQ(range_from_volts(5).value(), Range::V5);
    EXPECT_EQ(range_from_volts(2).value(), Range::V2);
    // The last value is the lowest 32-bit integer. It is written as a subtraction because
    // 2147483648 does not fit an int, so negating it would give a wider type.
    const std::pair<std::int32_t, const char*> bad[] = {{1, "range 1 V (10, 5 or 2)"},
                                                        {0, "range 0 V (10, 5 or 2)"},
                                                        {-10, "range -10 V (10, 5 or 2)"},
                                                        {20, "range 20 V (10, 5 or 2)"},
                                                        {-2147483647 - 1, "range -2147483648 V (10, 5 or 2)"}};
    for (const auto& [v, message] : bad) {
        const auto r = range_from_volts(v);
        ASSERT_FALSE(r.has_value()) << v;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), message);
    }
    // Typed digits: leading zeros dropped, numbers past 32 bits shown as they are.
    EXPECT_EQ(range_from_digits("010").value(), Range::V10);
    EXPECT_EQ(range_from_digits("5").value(), Range::V5);
    // 3000000000 is above the signed 32-bit maximum of 2147483647, so these messages have to come
    // from the digits and not from a converted int.
    const std::pair<const char*, const char*> typed[] = {{"0", "range 0 V (10, 5 or 2)"},
                                                         {"007", "range 7 V (10, 5 or 2)"},
                                                         {"3000000000", "range 3000000000 V (10, 5 or 2)"},
                                                         {"00099999999999999999999", "range 99999999999999999999 V (10, 5 or 2)"}};
    for (const auto& [digits, message] : typed) {
        const auto r = range_from_digits(digits);
        ASSERT_FALSE(r.has_value()) << digits;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), message);
    }
}

TEST(Board, VoltsCodesPerVoltAndLabelOfEveryRange) {
    struct Case {
        Range range;
        int volts;
        int codes;
        std::string label;
    };
    // Codes per volt are not 8192 divided by the nominal volts: 10 * 637 = 6370, 5 * 1280 = 6400
    // and 2 * 3180 = 6360, so codes continue past the labelled range.
    const Case cases[] = {{Range::V10, 10, 637, "±10 V"}, {Range::V5, 5, 1280, "±5 V"}, {Range::V2, 2, 3180, "±2 V"}};
    for (const auto& c : cases) {
        EXPECT_EQ(volts(c.range), c.volts);
        EXPECT_EQ(codes_per_volt(c.range), c.codes);
        EXPECT_EQ(range_label(c.range), c.label);
        // Closes the loop: the volts reported for a range must select that same range again.
        EXPECT_EQ(range_from_volts(c.volts).value(), c.range);
    }
}

TEST(Board, CodeToVolts) {
    EXPECT_DOUBLE_EQ(code_to_volts(1400, Range::V10), 1400.0 / 637.0);
    EXPECT_NEAR(code_to_volts(1400, Range::V10), 2.198, 0.0005);
    EXPECT_NEAR(code_to_volts(-8192, Range::V2), -2.576, 0.0005);
    // About 6.4 V on the 5 V range, which shows that results are not limited to the nominal span.
    EXPECT_DOUBLE_EQ(code_to_volts(8191, Range::V5), 8191.0 / 1280.0);
    EXPECT_EQ(code_to_volts(0, Range::V5), 0.0);
    // A mean is fractional; no rounding, offset or clamping.
    EXPECT_DOUBLE_EQ(code_to_volts(0.5, Range::V5), 0.5 / 1280.0);
    EXPECT_DOUBLE_EQ(code_to_volts(100000, Range::V2), 100000.0 / 3180.0);
}

TEST(Board, TargetPrinting) {
    EXPECT_EQ(to_string(Target::input(0)), "S0A");
    EXPECT_EQ(to_string(Target::input(7)), "S1D");
    EXPECT_EQ(to_string(Target::input(11)), "S2D");
    // Slots and inputs share small numbers but print differently: slot 0 is S0, while input 0 is
    // S0A.
    EXPECT_EQ(to_string(Target::slot(0)), "S0");
    EXPECT_EQ(to_string(Target::slot(2)), "S2");
    EXPECT_EQ(to_string(Target::all()), "ALL");
    EXPECT_EQ(Target::slot(1), Target::slot(1));
    // Same number, different kind. Equality has to take the kind into account, or slot 1 would be
    // taken for input S0B.
    EXPECT_NE(Target::slot(1), Target::input(1));
}

}  // namespace
}  // namespace kestrix
