// kestrix-record's command line: what it takes, and the message for what it refuses.
#include <gtest/gtest.h>

#include "options.hpp"

namespace kestrix::record {
namespace {

// Answers every look-up with nothing, so variables set in the tester's shell cannot change a
// result.
std::optional<std::string> no_environment(const char*) { return std::nullopt; }

Result<Options> parse(const std::vector<std::string>& args) { return parse_options(args, no_environment); }

TEST(RecordOptions, TakeTheToolsChoices) {
    const auto o = parse({"-o", "x.h5", "--ch", "s0a,S2", "--rate", "2.5e5", "--band", "1e5", "-n", "5e7", "-t", "3600",
                          "--jumbo", "--no-ts", "-z", "gzip", "--ip", "127.0.0.2", "--host-port", "0", "-f"});
    // Stops the test on a refusal, because the lines below read through o.
    ASSERT_TRUE(o) << o.error().message();
    // Inputs are numbered slot * 4 + letter, one bit each: S0A is bit 0, and the whole slot S2 is
    // bits 8 to 11, so 0x001 + 0xF00 = 0xF01.
    EXPECT_EQ(o->channels, 0xF01);
    EXPECT_EQ(o->rate, 2.5e5);
    EXPECT_EQ(o->band, 1e5);
    // A count may be written with an exponent, and 5e7 must arrive as the exact integer.
    EXPECT_EQ(o->points, 50'000'000u);
    EXPECT_EQ(o->seconds, 3600.0);
    EXPECT_TRUE(o->jumbo && !o->timestamps && o->overwrite);
    EXPECT_EQ(o->compression, Compression::Gzip);
    // The first number of the address is in the highest byte: 127 is 0x7F and the final 2 is the
    // lowest byte.
    EXPECT_EQ(o->card_ip, 0x7F000002u);
    EXPECT_EQ(o->host_port, 0);
    EXPECT_FALSE(o->conv);

    // Mixed case is accepted for input and edge, and -300 must be taken as the threshold's value
    // although it starts with a dash.
    const auto t = parse({"-o", "x.h5", "--conv", "s1b", "--edge", "BOTH", "--threshold", "-300", "--raw"});
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->conv);
    // S1B is 1 * 4 + 1 = 5.
    EXPECT_EQ(t->conv->input, 5);
    EXPECT_EQ(t->conv->edge, Edge::Both);
    EXPECT_EQ(t->conv->threshold, -300);
    EXPECT_TRUE(t->conv->raw);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Refused {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

// GoogleTest finds this by argument-dependent look-up, so it must stay in the namespace of
// Refused; without it a failure would show the raw bytes of the struct.
void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class RecordOptionsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(RecordOptionsRefused, WithTheReason) {
    const auto o = parse(GetParam().args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind(), ErrorKind::InvalidArgument);
    // The full text is compared, so a change of wording in the parser needs the same change in the
    // table below.
    EXPECT_EQ(o.error().message(), GetParam().message);
}

// Every row but no_file gives -o, so that the missing file is not what gets refused. The two bad
// counts sit just outside the limits, at 0 and 4294967295 + 1. In edge_word the message quotes
// "up" for UP, as the value is lower-cased before it is checked, while S3A is quoted as typed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordOptionsRefused,
    ::testing::Values(
        Refused{"no_file", {"-n", "10"}, "需要 -o <文件.h5>：记录写到哪个文件"},
        Refused{"rate_zero", {"-o", "x.h5", "--rate", "0"}, "--rate 必须大于 0"},
        Refused{"points_zero", {"-o", "x.h5", "-n", "0"}, "-n 的值 \"0\" 无效（1..4294967295）"},
        Refused{"points_too_many", {"-o", "x.h5", "-n", "4294967296"}, "-n 的值 \"4294967296\" 无效（1..4294967295）"},
        Refused{"seconds_negative", {"-o", "x.h5", "-t", "-1"}, "-t 的值应大于 0 秒"},
        Refused{"no_such_input", {"-o", "x.h5", "--ch", "S3A"}, "\"S3A\" 不是输入名（S0A..S2D、S0..S2 或 ALL）"},
        Refused{"empty_list", {"-o", "x.h5", "--ch", ","}, "通道列表为空"},
        Refused{"compression", {"-o", "x.h5", "-z", "zstd"}, "--compress 的值是 none、lz4 或 gzip，不是 \"zstd\""},
        Refused{"edge_without_conv", {"-o", "x.h5", "--edge", "f"}, "--edge、--threshold 和 --raw 只用于触发记录（--conv）"},
        Refused{"conv_input", {"-o", "x.h5", "--conv", "S3Z"}, "--conv 的值应为 S0A..S2D"},
        Refused{"edge_word", {"-o", "x.h5", "--conv", "S0A", "--edge", "UP"}, "--edge 的值是 r、f 或 rf，不是 \"up\""},
        Refused{"threshold", {"-o", "x.h5", "--conv", "S0A", "--threshold", "40000"}, "选项 --threshold 的值 \"40000\" 无效"},
        Refused{"address", {"-o", "x.h5", "--ip", "127.0.0"}, "\"127.0.0\" 不是 IPv4 地址"},
        Refused{"missing_value", {"-o", "x.h5", "--rate"}, "选项 --rate 缺少值"},
        Refused{"unknown", {"-o", "x.h5", "--frobnicate"}, "不认识的参数 \"--frobnicate\"（kestrix-record --help 列出选项）"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrix::record
