#include <gtest/gtest.h>

#include "process.hpp"

namespace kestrix::test {
namespace {

TEST(CliFront, VersionWinsOverHelpAndDispatch) {
    auto r = run_kestrix({"-V", "reg", "0"});
    EXPECT_EQ(r.out, "kestrix 0.2.2\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(CliFront, HelpForNoArgumentsHelpWordAndHelpOption) {
    const auto plain = run_kestrix({});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.out.starts_with("kestrix：Kestrix Q7B240R 采集卡命令行工具\n\n用法："));
    EXPECT_TRUE(plain.out.ends_with("值为 ADC 码。\n"));
    EXPECT_EQ(run_kestrix({"help"}).out, plain.out);
    EXPECT_EQ(run_kestrix({"x", "--help"}).out, plain.out);
}

TEST(CliFront, FailuresGoToStandardErrorWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-x"}, "错误：不认识的命令 \"-x\"（kestrix help 查看用法）\n"},
        {{"--ip"}, "错误：选项 --ip 后面缺少值\n"},
        {{"--watch=1"}, "错误：不认识的选项 --watch=1（kestrix help 查看用法）\n"},
        {{"--frequency"}, "错误：不认识的选项 --frequency（kestrix help 查看用法）\n"},
        {{"--"}, "错误：不认识的选项 --（kestrix help 查看用法）\n"},
    };
    for (const auto& c : cases) {
        auto r = run_kestrix(c.args);
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
    }
}

}  // namespace
}  // namespace kestrix::test
