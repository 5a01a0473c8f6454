/*
 * Pins down how a command line splits into words and options, how option text becomes a number,
 * and the exact message given when either step fails. Two tables drive parameterised suites, one
 * for splitting argv and one for the numeric helpers; plain tests cover the environment fallback,
 * defaults, parse_number, failure lines and the command lookup. Most tests after the first suite
 * get their Args through args_of, which runs the real parser, so a parser fault shows up in them
 * too. Messages are compared in full, so a change of wording in the program has to be made here as
 * well. Variables set with setenv stay set for the rest of the process.
 */
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "commands.hpp"

namespace kestrix::cli {
namespace {

using Options = std::map<std::string, std::optional<std::string>, std::less<>>;

// One argv with its expected split. The argv has no program name, so its first element may already
// be the command word. When failure is set, positional and options are not compared and the rows
// leave them empty.
struct ParseCase {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> positional;
    // Keys are long names without dashes, so -o is expected under "out". A flag maps to nullopt,
    // which is not the same as an empty value: --watch gives {watch, nullopt}, while --ip= gives
    // {ip, ""}.
    Options options;
    std::string failure;  // empty: parsing succeeds
};

// Holds no state; it ties the parameter type to the suite name that TEST_P and the instantiation
// below must both use.
class ParseArgs : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgs, PositionalWordsOptionsOrTheFailure) {
    const auto& c = GetParam();
    const auto r = parse_args(c.argv);
    if (c.failure.empty()) {
        // ASSERT stops the test here on a failure, because the next lines dereference r. The
        // streamed text is evaluated only when the assertion fails, so r.error() is read only when
        // there is an error.
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->positional, c.positional);
        EXPECT_EQ(r->options, c.options);
    } else {
        ASSERT_FALSE(r.has_value());
        // A null error() marks a failure that is just a message, as opposed to one that wraps an
        // Error from the device or the system.
        EXPECT_EQ(r.error().error(), nullptr);
        EXPECT_EQ(r.error().text(), c.failure);
    }
}

// Lets a table row say that an option is present without a value; it converts to the
// optional<string> of the map entry.
const auto kNone = std::nullopt;

// Rows are filled in field order: name, argv, positional, options, failure. The name becomes part
// of the test name, so it must be unique and hold only letters, digits or underscores. An option
// that takes a value consumes the next argument whatever it looks like: {"--ip", "--watch",
// "link"} stores ip = "--watch" and leaves the single word "link". Repeats overwrite, also across
// spellings: "-n 1 --n 2" ends with n = "2". An inline value is cut at the first "=", so
// --until=a=b stores "a=b". Parsing stops at the first failure and reports only that one.
INSTANTIATE_TEST_SUITE_P(
    Cli, ParseArgs,
    ::testing::Values(
        ParseCase{"Nothing", {}, {}, {}, ""},
        ParseCase{"Words", {"reg", "0x10", "5"}, {"reg", "0x10", "5"}, {}, ""},
        ParseCase{"ValueAndFlag", {"reg", "0", "--serial", "--port", "COM5"}, {"reg", "0"},
                  {{"serial", kNone}, {"port", "COM5"}}, ""},
        ParseCase{"InlineValue", {"--ip=127.0.0.1", "link"}, {"link"}, {{"ip", "127.0.0.1"}}, ""},
        ParseCase{"InlineValueSplitsAtTheFirstEquals", {"--until=a=b"}, {}, {{"until", "a=b"}}, ""},
        ParseCase{"EmptyInlineValue", {"--ip="}, {}, {{"ip", ""}}, ""},
        ParseCase{"NextArgumentWhateverItLooksLike", {"--ip", "--watch", "link"}, {"link"}, {{"ip", "--watch"}}, ""},
        ParseCase{"ShortFormAsValue", {"-o", "-h"}, {}, {{"out", "-h"}}, ""},
        ParseCase{"NegativeLookingValue", {"--n", "-5"}, {}, {{"n", "-5"}}, ""},
        ParseCase{"ShortForms",
                  {"-p", "COM5", "-i", "127.0.0.2", "-o", "f.csv", "-n", "10", "-h", "-V"},
                  {},
                  {{"port", "COM5"}, {"ip", "127.0.0.2"}, {"out", "f.csv"}, {"n", "10"}, {"help", kNone},
                   {"version", kNone}},
                  ""},
        ParseCase{"LastOccurrenceWins", {"-n", "1", "--n", "2", "--all", "--all"}, {}, {{"n", "2"}, {"all", kNone}}, ""},
        ParseCase{"EveryValueOption",
                  {"--n", "1", "--ip", "2", "--ch", "3", "--out", "4", "--dec", "5", "--port", "6", "--rate", "7",
                   "--band", "8", "--conv", "9", "--edge", "10", "--until", "11", "--range", "12", "--window", "13",
                   "--seconds", "14", "--timeout", "15", "--host-port", "16", "--threshold", "17"},
                  {},
                  {{"n", "1"}, {"ip", "2"}, {"ch", "3"}, {"out", "4"}, {"dec", "5"}, {"port", "6"}, {"rate", "7"},
                   {"band", "8"}, {"conv", "9"}, {"edge", "10"}, {"until", "11"}, {"range", "12"}, {"window", "13"},
                   {"seconds", "14"}, {"timeout", "15"}, {"host-port", "16"}, {"threshold", "17"}},
                  ""},
        ParseCase{"EveryFlagOption",
                  {"--all", "--run", "--raw", "--help", "--boot", "--watch", "--jumbo", "--no-ts", "--serial",
                   "--version"},
                  {},
                  {{"all", kNone}, {"run", kNone}, {"raw", kNone}, {"help", kNone}, {"boot", kNone},
                   {"watch", kNone}, {"jumbo", kNone}, {"no-ts", kNone}, {"serial", kNone}, {"version", kNone}},
                  ""},
        // Only the exact six short forms are options; anything else with one "-" is a word.
        ParseCase{"SingleDashWords", {"-x", "-", "-nx", "-P", "-v", "-help"}, {"-x", "-", "-nx", "-P", "-v", "-help"},
                  {}, ""},
        ParseCase{"EmptyArgument", {""}, {""}, {}, ""},
        // After the command word at, everything is passed on as typed.
        ParseCase{"AtPassThrough", {"at", "ATI", "--port", "COM5"}, {"at", "ATI", "--port", "COM5"}, {}, ""},
        ParseCase{"AtPassThroughOfShortFormsAndUnknownOptions",
                  {"at", "-V", "-h", "--frequency", "--ip", "--", "-p"},
                  {"at", "-V", "-h", "--frequency", "--ip", "--", "-p"},
                  {},
                  ""},
        ParseCase{"OptionsBeforeAt", {"--port", "COM5", "at", "ATI"}, {"at", "ATI"}, {{"port", "COM5"}}, ""},
        ParseCase{"ShortOptionBeforeAt", {"-p", "COM5", "at", "-p", "COM6"}, {"at", "-p", "COM6"},
                  {{"port", "COM5"}}, ""},
        ParseCase{"AtNotFirstIsAWord", {"x", "at", "--watch"}, {"x", "at"}, {{"watch", kNone}}, ""},
        ParseCase{"AtAsAValue", {"--ch", "at", "--watch"}, {}, {{"ch", "at"}, {"watch", kNone}}, ""},
        ParseCase{"MissingValue", {"--ip"}, {}, {}, "选项 --ip 后面缺少值"},
        ParseCase{"MissingValueOfAShortForm", {"link", "-n"}, {}, {}, "选项 --n 后面缺少值"},
        ParseCase{"MissingValueAfterOthers", {"--watch", "--host-port"}, {}, {}, "选项 --host-port 后面缺少值"},
        ParseCase{"FlagWithInlineValue", {"--watch=1"}, {}, {}, "不认识的选项 --watch=1（kestrix help 查看用法）"},
        ParseCase{"FlagWithEmptyInlineValue", {"--help="}, {}, {}, "不认识的选项 --help=（kestrix help 查看用法）"},
        ParseCase{"UnlistedName", {"--frequency"}, {}, {}, "不认识的选项 --frequency（kestrix help 查看用法）"},
        ParseCase{"UnlistedNameWithValue", {"--frequency=3"}, {}, {}, "不认识的选项 --frequency=3（kestrix help 查看用法）"},
        ParseCase{"NamesAreCaseSensitive", {"--Port", "x"}, {}, {}, "不认识的选项 --Port（kestrix help 查看用法）"},
        ParseCase{"DoubleDashAlone", {"link", "--"}, {}, {}, "不认识的选项 --（kestrix help 查看用法）"},
        ParseCase{"DoubleDashEquals", {"--=x"}, {}, {}, "不认识的选项 --=x（kestrix help 查看用法）"},
        ParseCase{"FirstFailureWins", {"--frequency", "--ip"}, {}, {}, "不认识的选项 --frequency（kestrix help 查看用法）"},
        ParseCase{"FailureBeforeAt", {"--bogus", "at", "x"}, {}, {}, "不认识的选项 --bogus（kestrix help 查看用法）"}),
    [](const auto& info) { return info.param.name; });

// The command is the first positional word, and "help" stands in when there is none. Options do
// not count as words, so {"--watch"} still gives "help".
TEST(Cli, CommandWordDefaultsToHelp) {
    EXPECT_EQ(parse_args({}).value().command(), "help");
    EXPECT_EQ(parse_args({"--watch"}).value().command(), "help");
    EXPECT_EQ(parse_args({"monitor", "x"}).value().command(), "monitor");
}

// The argv must parse, because the result is unwrapped without a check. Use parse_args directly
// where a failure is expected.
Args args_of(std::vector<std::string> argv) { return parse_args(argv).value(); }

// The lookup order is the option's own value, then the named environment variable, then nullopt.
// Emptiness counts differently in the two places: an empty option value is an answer, an empty
// variable is treated as if it were unset.
TEST(Cli, OptStrFallsBackToTheEnvironment) {
    ::setenv("KESTRIX_TEST_OPT_STR", "from-env", 1);
    ::setenv("KESTRIX_TEST_OPT_EMPTY", "", 1);
    ::unsetenv("KESTRIX_TEST_OPT_UNSET");
    // These three differ in what the map holds for ip: a text, an empty text, and no entry. The
    // same calls below must tell them apart.
    const Args given = args_of({"--ip", "127.0.0.3"});
    const Args empty_value = args_of({"--ip="});
    const Args none = args_of({});
    EXPECT_EQ(given.opt_str("ip", "KESTRIX_TEST_OPT_STR"), "127.0.0.3");
    EXPECT_EQ(empty_value.opt_str("ip", "KESTRIX_TEST_OPT_STR"), "");  // given, though empty
    EXPECT_EQ(none.opt_str("ip", "KESTRIX_TEST_OPT_STR"), "from-env");
    EXPECT_EQ(none.opt_str("ip", "KESTRIX_TEST_OPT_EMPTY"), std::nullopt);
    EXPECT_EQ(none.opt_str("ip", "KESTRIX_TEST_OPT_UNSET"), std::nullopt);
    // Without a variable name there is nothing to fall back to, even though other variables are
    // set.
    EXPECT_EQ(none.opt_str("ip"), std::nullopt);
    // A present option without a value falls through to the environment.
    EXPECT_EQ(args_of({"--watch"}).opt_str("watch", "KESTRIX_TEST_OPT_STR"), "from-env");
}

// Only presence counts, so an option that carries a value, such as --ip, is reported as well.
TEST(Cli, HasFlag) {
    const Args a = args_of({"--watch", "--ip", "127.0.0.1"});
    EXPECT_TRUE(a.has_flag("watch"));
    EXPECT_TRUE(a.has_flag("ip"));
    EXPECT_FALSE(a.has_flag("all"));
}

// One value through every numeric helper: nullopt where the helper must fail.
struct NumberCase {
    std::string value;
    // The integer columns are all 64 bits wide, whatever the helper returns, so that one
    // comparison serves them all and the largest opt_ulong row, 18446744073709551615, still fits.
    std::optional<std::uint64_t> as_u8;
    std::optional<std::uint64_t> as_uint;
    std::optional<std::uint64_t> as_ulong;
    std::optional<double> as_double;
};

// The same nullopt as kNone with another meaning: here the helper must reject the text, there an
// option has no value.
const auto kFails = std::nullopt;

// Stateless like ParseArgs; each NumberCase becomes one test that runs all four helpers.
class NumericRule : public ::testing::TestWithParam<NumberCase> {};

// Checks one helper against one column. An empty want demands a failure whose message names --n
// and quotes the value as typed. The function returns void because the ASSERT macros need that,
// and they leave only this function, so a mismatch in one helper does not keep the caller from
// checking the others.
template <typename T, typename Want>
void expect_option(const Outcome<T>& got, std::optional<Want> want, const std::string& value) {
    if (want) {
        ASSERT_TRUE(got.has_value()) << got.error().text();
        // Widening to Want puts both sides in one type, for example an 8-bit 255 against a 64-bit
        // 255. The comparison is exact for doubles too, but -0.0 == 0.0 holds, so the rows with a
        // negative zero do not check its sign.
        EXPECT_EQ(static_cast<Want>(*got), *want);
    } else {
        ASSERT_FALSE(got.has_value()) << static_cast<Want>(*got);
        EXPECT_EQ(got.error().text(), "选项 --n 的值 \"" + value + "\" 无效");
    }
}

// The value travels as a separate argument, so texts such as "", "-3" and "--1" reach the option
// unchanged. Since the option is present, unusable text has to give a failure and not the default
// passed in.
TEST_P(NumericRule, OfEveryHelper) {
    const auto& c = GetParam();
    const Args a = args_of({"--n", c.value});
    expect_option(a.opt_u8("n", 1), c.as_u8, c.value);
    expect_option(a.opt_uint("n", 1), c.as_uint, c.value);
    expect_option(a.opt_ulong("n", 1), c.as_ulong, c.value);
    expect_option(a.opt_double("n", 1.0), c.as_double, c.value);
}

// Integer helpers judge the value and not the notation: "2e2" is 200 and passes all four, "1e6" is
// whole but above 255, so only opt_u8 fails. The limits are tested on both sides: 4294967295 fits
// opt_uint, 4294967296 only opt_ulong and opt_double, and 18446744073709551616 only opt_double.
// 18446744073709551615 must come back exactly, which a double with its 53-bit mantissa cannot
// carry, so opt_ulong cannot simply convert through double. A minus sign rules out the integers
// even for "-0".
INSTANTIATE_TEST_SUITE_P(
    Cli, NumericRule,
    ::testing::Values(
        NumberCase{"0", 0, 0, 0, 0.0}, NumberCase{"7", 7, 7, 7, 7.0}, NumberCase{"+7", 7, 7, 7, 7.0},
        NumberCase{"007", 7, 7, 7, 7.0},
        NumberCase{"255", 255, 255, 255, 255.0}, NumberCase{"256", kFails, 256, 256, 256.0},
        NumberCase{"2e2", 200, 200, 200, 200.0},
        NumberCase{"1e6", kFails, 1000000, 1000000, 1e6}, NumberCase{"1E6", kFails, 1000000, 1000000, 1e6},
        NumberCase{"+1e3", kFails, 1000, 1000, 1000.0}, NumberCase{"250000.0", kFails, 250000, 250000, 250000.0},
        NumberCase{"1.", 1, 1, 1, 1.0}, NumberCase{".5e1", 5, 5, 5, 5.0}, NumberCase{"0.0", 0, 0, 0, 0.0},
        NumberCase{"1.5e3", kFails, 1500, 1500, 1500.0},
        NumberCase{"4294967295", kFails, 4294967295u, 4294967295u, 4294967295.0},
        NumberCase{"4294967296", kFails, kFails, 4294967296u, 4294967296.0},
        NumberCase{"4.294967295e9", kFails, 4294967295u, 4294967295u, 4294967295.0},
        NumberCase{"4.294967296e9", kFails, kFails, 4294967296u, 4294967296.0},
        NumberCase{"1e19", kFails, kFails, 10000000000000000000u, 1e19},
        NumberCase{"18446744073709551615", kFails, kFails, 18446744073709551615u, 18446744073709551615.0},
        NumberCase{"18446744073709551616", kFails, kFails, kFails, 18446744073709551616.0},
        NumberCase{"2e19", kFails, kFails, kFails, 2e19},
        // Fractions and negatives pass only as doubles.
        NumberCase{"1.5", kFails, kFails, kFails, 1.5}, NumberCase{"1e-3", kFails, kFails, kFails, 1e-3},
        NumberCase{"-3", kFails, kFails, kFails, -3.0}, NumberCase{"-0", kFails, kFails, kFails, -0.0},
        NumberCase{"-0.0", kFails, kFails, kFails, -0.0}, NumberCase{"-1e6", kFails, kFails, kFails, -1e6},
        NumberCase{"+.5", kFails, kFails, kFails, 0.5},
        // Not decimal numbers at all.
        NumberCase{"", kFails, kFails, kFails, kFails}, NumberCase{"+", kFails, kFails, kFails, kFails},
        NumberCase{".", kFails, kFails, kFails, kFails}, NumberCase{"e5", kFails, kFails, kFails, kFails},
        NumberCase{"1e", kFails, kFails, kFails, kFails}, NumberCase{"1e+", kFails, kFails, kFails, kFails},
        NumberCase{"0x10", kFails, kFails, kFails, kFails}, NumberCase{"0x1p3", kFails, kFails, kFails, kFails},
        NumberCase{" 5", kFails, kFails, kFails, kFails}, NumberCase{"5 ", kFails, kFails, kFails, kFails},
        NumberCase{"1,5", kFails, kFails, kFails, kFails}, NumberCase{"1_000", kFails, kFails, kFails, kFails},
        NumberCase{"+-1", kFails, kFails, kFails, kFails}, NumberCase{"--1", kFails, kFails, kFails, kFails},
        NumberCase{"1e6x", kFails, kFails, kFails, kFails}, NumberCase{"五", kFails, kFails, kFails, kFails},
        // No infinities, no NaN, nothing beyond the range of double.
        NumberCase{"inf", kFails, kFails, kFails, kFails}, NumberCase{"-Infinity", kFails, kFails, kFails, kFails},
        NumberCase{"nan", kFails, kFails, kFails, kFails}, NumberCase{"NaN", kFails, kFails, kFails, kFails},
        NumberCase{"1e400", kFails, kFails, kFails, kFails}),
    test::ByText<&NumberCase::value>{});

// A missing option is no failure: the default comes back unchanged from each helper.
TEST(Cli, AbsentOptionGivesTheDefault) {
    const Args a = args_of({"--ip", "x"});
    EXPECT_EQ(a.opt_u8("dec", 3).value(), 3);
    EXPECT_EQ(a.opt_uint("n", 100000).value(), 100000u);
    // 1ull << 40 needs more than 32 bits, so a default narrowed on the way would show here.
    EXPECT_EQ(a.opt_ulong("n", 1ull << 40).value(), 1ull << 40);
    EXPECT_EQ(a.opt_double("rate", 1e6).value(), 1e6);
    // The numeric helpers read the option only, never the environment.
    ::setenv("n", "5", 1);
    EXPECT_EQ(a.opt_uint("n", 9).value(), 9u);
    // A present but fractional value is an error, not a reason to use the default 0, and the
    // message names the option that was asked for.
    EXPECT_EQ(args_of({"--rate", "1.5"}).opt_uint("rate", 0).error().text(), "选项 --rate 的值 \"1.5\" 无效");
}

// An empty value means that the text must be refused.
struct NumberTextCase {
    std::string text;
    std::optional<std::uint32_t> value;
};

// parse_number has other rules than the option helpers: it takes 0x hexadecimal but no exponent or
// decimal point, so "1e3" fails here though opt_uint accepts it. Surrounding blanks are dropped,
// including the ideographic space U+3000, but not inner ones. A plus may stand before decimal
// digits or after the prefix, so "0x+10" is 16 while "+0x10" is refused. The limit is on the value
// and not the digit count: "0x000000000010" is 16, "0x100000000" is one past 32 bits.
TEST(Cli, ParseNumber) {
    const NumberTextCase cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"0042", 42},
        {"4294967295", 4294967295u},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0xDEADbeef", 0xDEADBEEF},
        {"0xffffffff", 0xFFFFFFFF},
        {"0x000000000010", 16},
        {"0x+10", 16},
        {"  0x10\t", 16},
        {"\n 12 ", 12},
        {"\u30000x10\u3000", 16},
        {"4294967296", std::nullopt},
        {"0x100000000", std::nullopt},
        {"+0x10", std::nullopt},
        {"-1", std::nullopt},
        {"0x-1", std::nullopt},
        {"0x", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x1G", std::nullopt},
        {"12abc", std::nullopt},
        {"0b101", std::nullopt},
        {"1 2", std::nullopt},
        {"x10", std::nullopt},
        {"0x 10", std::nullopt},
    };
    for (const auto& c : cases) {
        // All rows share one test, so the trace is what names the failing text. An ASSERT below
        // ends the whole loop, and later rows are then not run.
        SCOPED_TRACE(c.text);
        const auto r = parse_number(c.text);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.has_value()) << *r;
            // The text as typed, blanks included.
            EXPECT_EQ(r.error().text(), "\"" + c.text + "\" 不是数值（十进制，或 0x 开头的十六进制）");
        }
    }
}

// Each line is the prefix, the failure's text and a newline. For a refused AT command the card's
// reply lines follow the closing bracket directly, joined with " | ": two replies give "+ERR:
// range | x", and none adds nothing.
TEST(Cli, FailureLines) {
    struct Case {
        Failure failure;
        std::string line;
    };
    // The connection case expects Linux's number 111 and its system message for ECONNREFUSED, so
    // it depends on the platform.
    const Case cases[] = {
        {Failure(Error::at("AT+RANGE=S0A,7", {"+ERR: range", "x"})),
         "错误：设备拒绝了指令 AT+RANGE=S0A,7（参数无效，或当前状态下不允许）+ERR: range | x\n"},
        {Failure(Error::at("AT+SFP=9", {"bad"})), "错误：设备拒绝了指令 AT+SFP=9（参数无效，或当前状态下不允许）bad\n"},
        {Failure(Error::at("AT+SFP=9", {})), "错误：设备拒绝了指令 AT+SFP=9（参数无效，或当前状态下不允许）\n"},
        {Failure(Error::timeout("no answer")), "错误：timeout: no answer\n"},
        {Failure(Error::from_os(ECONNREFUSED)), "错误：I/O error: Connection refused (os error 111)\n"},
        {Failure(std::string("选项 --ip 后面缺少值")), "错误：选项 --ip 后面缺少值\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_line(c.failure), c.line);
}

// A Failure holds either an Error or a plain message. error() tells which by being null for a
// message, and text() works for both, so code that only prints need not ask.
TEST(Cli, FailureTellsAnErrorFromAMessage) {
    const Failure error(Error::busy("running"));
    ASSERT_NE(error.error(), nullptr);
    EXPECT_EQ(error.error()->kind(), ErrorKind::Busy);
    EXPECT_EQ(error.text(), "busy: running");
    const Failure message(std::string("plain"));
    EXPECT_EQ(message.error(), nullptr);
    EXPECT_EQ(message.text(), "plain");
}

// A command that is not built yields a failure and not a success with a notice, so it can be
// reported like other errors.
TEST(Cli, NotBuiltSaysSoPlainly) {
    const auto r = not_built("link");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "命令 link 尚未实现（这一版还没有这个功能）");
}

// The lookup matches whole words exactly: another case ("HELP"), a prefix ("acq"), an option form
// ("--help") or an empty word finds nothing and gives a null handler.
TEST(Cli, CommandTable) {
    for (const char* word : {"help", "reg", "link", "dev", "monitor", "raw", "acquire", "trigger", "ports", "log", "at",
                             "info", "selftest", "sfp", "range", "read", "net", "check"})
        EXPECT_NE(find_handler(word), nullptr) << word;
    // Two words for one command: both must lead to the same handler, not merely to handlers that
    // behave alike.
    EXPECT_EQ(find_handler("dev"), find_handler("link"));
    EXPECT_EQ(find_handler("help"), &cmd_help);
    for (const char* word : {"", "HELP", "Link", "version", "-x", "--help", "acq", "set"})
        EXPECT_EQ(find_handler(word), nullptr) << word;
}

}  // namespace
}  // namespace kestrix::cli
