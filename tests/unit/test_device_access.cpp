/*
 * Checks how command-line text becomes input targets, channel masks and option values. Inputs are
 * numbered by slot, four to a slot, and a channel mask has bit n set for input n. A channel list
 * accepts the same spellings as a single target, separated by commas. Failures are compared by
 * their full message, since that text is what the caller gets.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_access.hpp"

namespace kestrix::cli {
namespace {

// A key left out of the map stands for an option that was not given.
Args with_options(std::map<std::string, std::optional<std::string>, std::less<>> options) {
    Args a;
    a.positional = {"monitor"};
    a.options = std::move(options);
    return a;
}

TEST(ParseTarget, InputsSlotsAndAll) {
    struct Case {
        const char* text;
        Target expected;
    };
    // S2D is 2 * 4 + 3 = 11, and a bare number is the input index itself. A slot without a letter
    // selects the whole slot. Case and surrounding blanks do not matter.
    const Case cases[] = {
        {"S0A", Target::input(0)}, {" s2d ", Target::input(11)}, {"6", Target::input(6)},
        {" s2 ", Target::slot(2)}, {"S0", Target::slot(0)},      {"all", Target::all()},
        {"ALL", Target::all()},
    };
    for (const auto& c : cases) {
        auto t = parse_target(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.expected) << c.text;
    }
}

TEST(ParseTarget, FailureQuotesTheTextAsTyped) {
    // The near misses sit just past the limits: letter E, slot 3 and index 12. The blanks in " s3
    // " must survive into the message although parsing ignores them.
    for (const char* text : {"S2E", " s3 ", "", "12", "A", "S3A"}) {
        auto t = parse_target(text);
        ASSERT_FALSE(t) << text;
        EXPECT_EQ(t.error().text(), fmt::format("\"{}\" 不是输入名（S0A..S2D、S0..S2 或 ALL）", text));
    }
}

TEST(ParseChannelList, MasksAndEmptyItems) {
    struct Case {
        const char* text;
        std::uint16_t mask;
    };
    // Items are combined with OR, so overlaps do no harm: S0 with S0A stays 0x00F. Empty items are
    // skipped, and S0A,,S1 gives bit 0 plus bits 4 to 7, 0x0F1.
    const Case cases[] = {
        {"S0A,,S1", 0x0F1}, {"S0A,", 0x001}, {"all", 0xFFF}, {"ALL", 0xFFF},
        {" S2D , S0B", 0x802}, {"S0,S0A", 0x00F}, {"11", 0x800},
    };
    for (const auto& c : cases) {
        auto m = parse_channel_list(c.text);
        ASSERT_TRUE(m) << c.text;
        EXPECT_EQ(*m, c.mask) << c.text;
    }
}

TEST(ParseChannelList, FailsOnABadItemOrNothingSelected) {
    struct Case {
        const char* text;
        std::string message;
    };
    // Skipping empty items must still leave something selected. One bad item fails the whole list,
    // with no partial mask for the good S0A, and the message quotes just that item.
    const Case cases[] = {
        {",", "通道列表为空"},
        {"", "通道列表为空"},
        {" , ", "通道列表为空"},
        {"S0A,S9", "\"S9\" 不是输入名（S0A..S2D、S0..S2 或 ALL）"},
    };
    for (const auto& c : cases) {
        auto m = parse_channel_list(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().text(), c.message) << c.text;
    }
}

TEST(WindowOption, DefaultValueAndErrors) {
    EXPECT_EQ(window_option(with_options({})).value(), Window::Ms100);
    EXPECT_EQ(window_option(with_options({{"window", "2"}})).value(), Window::S1);
    EXPECT_EQ(window_option(with_options({{"window", "0"}})).value(), Window::Ms1);
    // A number outside 0 to 2 and text that is no number fail at different stages and so have
    // different messages.
    EXPECT_EQ(window_option(with_options({{"window", "5"}})).error().text(), "invalid argument: window 5 (0..=2)");
    EXPECT_EQ(window_option(with_options({{"window", "x"}})).error().text(), "选项 --window 的值 \"x\" 无效");
}

TEST(RangeOption, AbsentGivenAndErrors) {
    // An absent range is a success holding nullopt, which keeps "not given" apart from a bad
    // value.
    EXPECT_EQ(range_option(with_options({})).value(), std::nullopt);
    EXPECT_EQ(range_option(with_options({{"range", "10"}})).value(), Range::V10);
    EXPECT_EQ(range_option(with_options({{"range", "2"}})).value(), Range::V2);
    EXPECT_EQ(range_option(with_options({{"range", "1"}})).error().text(), "invalid argument: range 1 V (10, 5 or 2)");
    // 3000000000 is above the signed 32-bit limit of 2147483647, yet it must reach the range check
    // and be printed whole. A negative value already fails as a number.
    EXPECT_EQ(range_option(with_options({{"range", "3000000000"}})).error().text(),
              "invalid argument: range 3000000000 V (10, 5 or 2)");
    EXPECT_EQ(range_option(with_options({{"range", "-5"}})).error().text(), "选项 --range 的值 \"-5\" 无效");
}

}  // namespace
}  // namespace kestrix::cli
