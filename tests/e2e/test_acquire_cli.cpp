// The trigger command's own argument checks: all of them fail before anything is
// sent to the card (the address below has nothing behind it; a connection attempt
// would end in a different message).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "process.hpp"

namespace kestrix::test {
namespace {

// Each case runs the real program and compares the whole of its standard error, so the exact
// wording is part of the test. Standard output must stay empty and the exit status must be 1.
TEST(TriggerArguments, RejectedBeforeTheCardIsContacted) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Messages come from two stages. Text that an option cannot take is refused by name, as for
    // --threshold 40000; a value that parses but breaks a limit gets an "invalid argument"
    // message, as for 9000 against -8192..=8191. 9e3 is accepted as a number and reported as 9000.
    // The edge is reported in lower case, so X appears as x, and -n appears as --n.
    const Case cases[] = {
        {{"trigger"}, "错误：trigger 需要 --conv <输入>：接转换时钟（CONV）信号的那一路\n"},
        {{"trigger", "--conv", "S3A"}, "错误：--conv 的值应为 S0A..S2D\n"},
        {{"trigger", "--conv", ""}, "错误：--conv 的值应为 S0A..S2D\n"},
        {{"trigger", "--conv", "s1b", "--edge", "X"}, "错误：--edge 的值是 r、f 或 rf，不是 \"x\"\n"},
        {{"trigger", "--conv", "S0A", "--edge", "up"}, "错误：--edge 的值是 r、f 或 rf，不是 \"up\"\n"},
        {{"trigger", "--conv", "S0A", "--threshold", "1.5"}, "错误：选项 --threshold 的值 \"1.5\" 无效\n"},
        {{"trigger", "--conv", "S0A", "--threshold", "40000"}, "错误：选项 --threshold 的值 \"40000\" 无效\n"},
        {{"trigger", "--conv", "S0A", "--threshold", "-"}, "错误：选项 --threshold 的值 \"-\" 无效\n"},
        {{"trigger", "--conv", "S0A", "--threshold", "9000"},
         "错误：invalid argument: CONV channel S0A: threshold 9000 (-8192..=8191) / hysteresis 200 (0..=8191)\n"},
        {{"trigger", "--conv", "S2D", "--threshold", "-8193"},
         "错误：invalid argument: CONV channel S2D: threshold -8193 (-8192..=8191) / hysteresis 200 (0..=8191)\n"},
        {{"trigger", "--conv", "S2D", "--threshold", "9e3"},
         "错误：invalid argument: CONV channel S2D: threshold 9000 (-8192..=8191) / hysteresis 200 (0..=8191)\n"},
        {{"trigger", "--conv", "S0A", "--timeout", "-1"}, "错误：选项 --timeout 的值 \"-1\" 无效\n"},
        {{"trigger", "--conv", "S0A", "--timeout", "nan"}, "错误：选项 --timeout 的值 \"nan\" 无效\n"},
        {{"trigger", "--conv", "S0A", "--timeout", "1e300"}, "错误：选项 --timeout 的值 \"1e300\" 无效\n"},
        {{"trigger", "--conv", "S0A", "--timeout", "soon"}, "错误：选项 --timeout 的值 \"soon\" 无效\n"},
        {{"trigger", "--conv", "S0A", "-n", "0"},
         "错误：invalid argument: trigger target: points per channel must be >= 1\n"},
        {{"trigger", "--conv", "S0A", "-n", "1.5"}, "错误：选项 --n 的值 \"1.5\" 无效\n"},
        // The channels, the count and the time-out are read in that order, all before the target is checked.
        {{"trigger", "--conv", "S0A", "-n", "x", "--timeout", "-1"}, "错误：选项 --n 的值 \"x\" 无效\n"},
        {{"trigger", "--conv", "S0A", "--ch", "S9Z", "-n", "x"}, "错误：\"S9Z\" 不是输入名（S0A..S2D、S0..S2 或 ALL）\n"},
        {{"trigger", "--conv", "S0A", "-n", "0", "--timeout", "-1"}, "错误：选项 --timeout 的值 \"-1\" 无效\n"},
        {{"trigger", "--conv", "S0A", "--band", "0"}, "错误：invalid argument: bandwidth 0 Hz (0 < B <= 20 MHz)\n"},
        {{"trigger", "--conv", "S0A", "--band", "2.5e7"},
         "错误：invalid argument: bandwidth 25000000 Hz (0 < B <= 20 MHz)\n"},
    };
    // Both variables are set for every case, so neither an address nor a control port from the
    // caller's environment can reach the program.
    const std::map<std::string, std::string> env = {{"KESTRIX_IP", "127.0.0.1"}, {"KESTRIX_CTRL_PORT", "9"}};
    for (const auto& c : cases) {
        const auto r = run_kestrix(c.args, env);
        // The joined arguments name the failing case, for example "trigger --conv S3A". The checks
        // are EXPECT, so one wrong message does not hide the cases after it.
        const std::string what = fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.status, 1) << what;
    }
}

}  // namespace
}  // namespace kestrix::test
