// The kestrix-sim options of the card's serial side.
#include <gtest/gtest.h>

#include "serial_options.hpp"

namespace kestrix::sim {
namespace {

// Checks how `take_serial_option` handles the argument at index `i`: it yields true when it took
// the option, false when the option is not one of its own, and an error when a value is missing or
// bad. Values taken go into the `SerialOptions` passed in, and `i` moves on past them.
TEST(SimSerialOptions, EachOptionSetsItsFault) {
    const std::vector<std::string> args = {"--serial-silent", "--serial-split", "--serial-stray", "--serial-bad-utf8",
                                           "--no-boot-selftest", "--serial-refuse", "AT+NET?", "--serial-refuse", "ati",
                                           "--serial-late",      "AT+UPTIME?",     "1.25"};
    SerialOptions o;
    // The call leaves `i` on the last value it took, so this increment reaches the next option.
    // Otherwise a value such as `ati` would be tried as an option and fail the check.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto taken = take_serial_option(args, i, o);
        ASSERT_TRUE(taken.has_value() && *taken) << args[i];
    }
    EXPECT_TRUE(o.faults.silent && o.faults.split_writes && o.faults.stray_after_ok && o.faults.invalid_utf8);
    EXPECT_FALSE(o.boot_selftest);
    // Repeated --serial-refuse options add up, and the text is kept as typed.
    EXPECT_EQ(o.faults.refused, (std::vector<std::string>{"AT+NET?", "ati"}));
    EXPECT_EQ(o.faults.late_prefix, "AT+UPTIME?");
    // Seconds may have a fraction: 1.25 becomes 1250 ms.
    EXPECT_EQ(o.faults.late_by, std::chrono::milliseconds(1250));
}

TEST(SimSerialOptions, OtherOptionsAreLeftAndAMissingValueFails) {
    SerialOptions o;
    std::size_t i = 0;
    const std::vector<std::string> other = {"--fast"};
    const auto taken = take_serial_option(other, i, o);
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(*taken);
    // An option that is not taken leaves the index alone, so the caller can offer the same
    // argument to another parser.
    EXPECT_EQ(i, 0u);

    const std::vector<std::string> missing = {"--serial-refuse"};
    const auto failed = take_serial_option(missing, i, o);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "--serial-refuse: value missing");

    // One case each for a missing value, a word that is not a number, and a number below the
    // range. Spelling out the first pair's type lets the others be plain braces.
    for (const auto& [late, message] :
         {std::pair<std::vector<std::string>, std::string>{{"--serial-late", "AT"}, "--serial-late: CMD and SECONDS expected"},
          {{"--serial-late", "AT", "soon"}, "--serial-late soon: seconds 0..3600 expected"},
          {{"--serial-late", "AT", "-1"}, "--serial-late -1: seconds 0..3600 expected"}}) {
        std::size_t at = 0;
        const auto refused = take_serial_option(late, at, o);
        ASSERT_FALSE(refused.has_value()) << message;
        EXPECT_EQ(refused.error().message(), message);
    }
}

}  // namespace
}  // namespace kestrix::sim
