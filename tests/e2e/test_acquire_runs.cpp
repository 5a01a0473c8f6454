// kestrix acquire and kestrix trigger run as processes against the simulated card,
// clean and with a lossy data plane; the CSV is compared with the card's signal
// point by point and the printed table with statistics of the CSV itself.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <thread>

#include "acquire_support.hpp"
#include "kestrix/board.hpp"
#include "kestrix/regmap.hpp"
#include "process.hpp"

namespace kestrix::test {
namespace {

// channels and columns run in parallel, and columns[c][i] belongs to the same row as times[i]. A
// file that fails its checks early leaves only the rows read so far.
struct Csv {
    std::vector<std::uint8_t> channels;               // header channel indices
    std::vector<std::vector<std::int16_t>> columns;   // one per header channel
    std::vector<std::uint64_t> times;
    std::size_t lines = 0;                            // including the header
};

// Reads a one-group CSV with time stamps and checks every code against the signal
// at the point's sample (identity kernel, no decimation: the sample at floor(time / 64)).
Csv read_checked_csv(const std::string& path, sim::CardState& card, std::uint16_t mask, std::uint32_t source) {
    Csv csv;
    const std::string text = read_file(path);
    auto lines = split(text, '\n');
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return csv;
    EXPECT_EQ(lines.back(), "") << "the file ends with a line feed";
    // The final line feed leaves an empty last piece; without it, lines holds the header and one
    // entry per point, so 100000 points give 100001.
    lines.pop_back();
    csv.lines = lines.size();
    std::string header = "group,index,time,source";
    // Columns follow the channel index in ascending order: mask 0x011 gives S0A, then S1A.
    for (std::uint8_t ch = 0; ch < kChannels; ++ch)
        if (mask & (1u << ch)) {
            header += "," + input_name(ch);
            csv.channels.push_back(ch);
        }
    EXPECT_EQ(lines[0], header);
    csv.columns.resize(csv.channels.size());
    std::size_t mismatches = 0;
    for (std::size_t j = 1; j < lines.size(); ++j) {
        const auto f = split(lines[j], ',');
        // The field count is checked first, so the fields used after it exist. The index must be j
        // - 1, which catches missing, repeated and swapped rows; the first bad row ends the
        // reading, because later ones would probably fail for the same reason.
        if (f.size() != 4 + csv.channels.size() || f[0] != "0" || f[1] != std::to_string(j - 1) ||
            f[3] != std::to_string(source)) {
            ADD_FAILURE() << "row " << j << ": " << lines[j];
            return csv;
        }
        const std::uint64_t time = std::stoull(f[2]);
        csv.times.push_back(time);
        for (std::size_t c = 0; c < csv.channels.size(); ++c) {
            const auto code = static_cast<std::int16_t>(std::stoi(f[4 + c]));
            csv.columns[c].push_back(code);
            // Time counts 64ths of a sample, so a time of 6400 is sample 100. Every mismatch is
            // counted, but only the first five are reported, so a shifted file does not flood the
            // log.
            if (code != card.sample(csv.channels[c], time / 64) && mismatches++ < 5)
                ADD_FAILURE() << "row " << j << " " << input_name(csv.channels[c]) << ": " << code << ", signal "
                              << card.sample(csv.channels[c], time / 64);
        }
    }
    EXPECT_EQ(mismatches, 0u);
    return csv;
}

// The channel table as the command prints it, from the CSV's own columns.
std::string expected_table(const Csv& csv, std::optional<Range> range) {
    // The volts column appears in the heading and in the rows only when a range is given.
    std::string out = fmt::format("input       mean      rms    min    max{}   (ADC 码)\n",
                                  range ? "    mean[V]" : "");
    for (std::size_t c = 0; c < csv.channels.size(); ++c) {
        const auto& col = csv.columns[c];
        double sum = 0;
        for (auto v : col) sum += v;
        const double mean = sum / static_cast<double>(col.size());
        double sq = 0;
        // The rms is taken about the mean and divided by the number of points: the codes 1 and 3
        // have mean 2 and rms 1. The column must not be empty, since its size is the divisor.
        for (auto v : col) sq += (v - mean) * (v - mean);
        const double rms = std::sqrt(sq / static_cast<double>(col.size()));
        out += fmt::format("{}    {:9.2f} {:8.2f} {:6} {:6}", input_name(csv.channels[c]), mean, rms,
                           *std::min_element(col.begin(), col.end()), *std::max_element(col.begin(), col.end()));
        if (range) out += fmt::format("  {:9.4f}", code_to_volts(mean, *range));
        out += "\n";
    }
    return out;
}

std::string expected_rate_line(const Csv& csv, double fs) {
    // The mean distance between points in samples: n time stamps span n - 1 intervals. Points
    // 20000 samples apart at a 100 MHz clock give 5000 points per second. At least two rows are
    // needed, or the division is by zero.
    const double period = static_cast<double>(csv.times.back() - csv.times.front()) / 64.0 /
                          static_cast<double>(csv.times.size() - 1);
    return fmt::format("平均点速率 {:.3f} 点/秒（采样时钟 {:.4f} MHz）\n", fs / period, fs / 1e6);
}

struct SummaryLine {
    std::uint64_t points = 0, channels = 0, packets = 0, retransmitted = 0, nacks = 0;
};

// Splits stdout into the first line (parsed) and the rest.
std::optional<SummaryLine> parse_summary(const std::string& out, std::string& rest) {
    // The three device counters at the end are literal zeros in the pattern, so a run that lost,
    // delayed or dropped anything does not parse and fails the test. The elapsed time is matched
    // but not kept, because it varies from run to run.
    static const std::regex line(
        "收到 (\\d+) 点 × (\\d+) 路，用时 \\d+\\.\\d{3} s；(\\d+) 个数据包，重传 (\\d+)，NACK (\\d+)；"
        "设备侧丢失 0，迟到 0，丢弃 0\n");
    std::smatch m;
    const auto end = out.find('\n');
    if (end == std::string::npos) return std::nullopt;
    // The line feed stays with the first line, as the pattern expects, so rest begins exactly at
    // the next line. On failure rest is left untouched.
    const std::string first = out.substr(0, end + 1);
    if (!std::regex_match(first, m, line)) return std::nullopt;
    rest = out.substr(end + 1);
    return SummaryLine{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]),
                       std::stoull(m[5])};
}

// The register counts units of 100 Hz: 1000000 stands for 100 MHz.
double sample_clock(sim::CardState& card) { return card.read_register(REG_SAMPLE_CLOCK) * 100.0; }

// Everything but the seed and the drop rate defaults to zero, so a call with two arguments makes a
// card that only loses packets.
sim::Faults faults(std::uint64_t seed, double drop, double duplicate = 0, double reorder = 0, unsigned tail = 0) {
    sim::Faults f;
    f.seed = seed;
    f.drop_first = drop;
    f.duplicate = duplicate;
    f.reorder = reorder;
    f.drop_tail = tail;
    return f;
}

struct AcquireCase {
    const char* name;
    sim::Faults faults;
    // Tells whether the summary must show repairs: with losses both counters have to be above
    // zero, without them exactly zero.
    bool lossy;
};

class AcquireRun : public ::testing::TestWithParam<AcquireCase> {};

TEST_P(AcquireRun, EveryPointOfEveryChannelAsTheCardSampledIt) {
    sim::CardOptions options;
    options.faults = GetParam().faults;
    LoopbackCard card(options);
    const std::string csv_path = temp_path("data.csv");
    const auto r = run_kestrix({"acquire", "-n", "100000", "-o", csv_path}, card.env());
    // ASSERT, because without a successful run there is neither a summary nor a file to check; the
    // program's error text goes into the failure.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string rest;
    const auto summary = parse_summary(r.out, rest);
    ASSERT_TRUE(summary) << r.out;
    EXPECT_EQ(summary->points, 100000u);
    EXPECT_EQ(summary->channels, 12u);
    // 100000 / 52 is 1923 in whole numbers, so the run must have taken at least 1924 packets.
    EXPECT_GT(summary->packets, 100000u / 52);
    if (GetParam().lossy) {
        // Proves that the injected faults took effect and were repaired. Otherwise a complete file
        // could come from a run that lost nothing.
        EXPECT_GT(summary->retransmitted, 0u);
        EXPECT_GT(summary->nacks, 0u);
    } else {
        EXPECT_EQ(summary->retransmitted, 0u);
        EXPECT_EQ(summary->nacks, 0u);
    }

    // The points of the acquire command carry source 4, while those of a trigger run carry 0.
    const Csv csv = read_checked_csv(csv_path, card.state(), kAllChannels, 4);
    EXPECT_EQ(csv.lines, 100001u);
    ASSERT_EQ(csv.times.size(), 100000u);
    // The default rate is one point per 100 samples, so each time stamp is 6400 above the last,
    // even where a packet had to be sent again. ASSERT stops at the first wrong step instead of
    // reporting up to 99999.
    for (std::size_t i = 1; i < csv.times.size(); ++i)
        ASSERT_EQ(csv.times[i] - csv.times[i - 1], 100u * 64) << "point " << i;
    // The rest of the output is compared as a whole, so an extra, missing or reordered line fails
    // too.
    EXPECT_EQ(rest, expected_rate_line(csv, sample_clock(card.state())) + expected_table(csv, std::nullopt) +
                        "已写入 " + csv_path + "\n");
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcquireRun,
    ::testing::Values(AcquireCase{"Clean", {}, false}, AcquireCase{"FivePercentLoss", faults(7, 0.05), true},
                      AcquireCase{"LossDuplicatesReorderingLostTail", faults(11, 0.03, 0.05, 0.05, 4), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AcquireRun, JumboPacketsSelectedChannelsAndVolts) {
    LoopbackCard card;
    const std::string csv_path = temp_path("data.csv");
    const auto r = run_kestrix(
        {"acquire", "--ch", "S0B,s2", "--rate", "3e6", "-n", "5000", "--jumbo", "--range", "10", "-o", csv_path},
        card.env());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rest;
    const auto summary = parse_summary(r.out, rest);
    ASSERT_TRUE(summary) << r.out;
    // S0B is one channel and s2 stands for the whole connector, S2A to S2D: 1 + 4 = 5, which is
    // mask 0xF02 in the CSV check below.
    EXPECT_EQ(summary->channels, 5u);
    const Csv csv = read_checked_csv(csv_path, card.state(), 0xF02, 4);
    ASSERT_EQ(csv.times.size(), 5000u);
    // 3e6 points per second is 33.3 samples: without --band a whole 33 samples.
    for (std::size_t i = 1; i < csv.times.size(); ++i) ASSERT_EQ(csv.times[i] - csv.times[i - 1], 33u * 64);
    EXPECT_EQ(rest, expected_rate_line(csv, sample_clock(card.state())) + expected_table(csv, Range::V10) + "已写入 " +
                        csv_path + "\n");
}

TEST(AcquireRun, WithoutTimeStamps) {
    LoopbackCard card;
    const std::string csv_path = temp_path("data.csv");
    const auto r = run_kestrix({"acquire", "--ch", "S0C", "-n", "300", "--no-ts", "-o", csv_path}, card.env());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rest;
    ASSERT_TRUE(parse_summary(r.out, rest)) << r.out;
    EXPECT_TRUE(rest.starts_with("input       mean      rms    min    max   (ADC 码)\nS0C    ")) << rest;
    const auto lines = split(read_file(csv_path), '\n');
    // The header, 300 rows and the empty piece after the last line feed.
    ASSERT_EQ(lines.size(), 302u);
    EXPECT_EQ(lines[0], "group,index,time,source,S0C");
    // The time and source fields stay in place but empty, so the columns keep their positions.
    // read_checked_csv cannot be used here, as it needs a time in every row.
    const std::regex row("0,(\\d+),,,-?\\d+");
    for (std::size_t j = 1; j <= 300; ++j) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[j], m, row)) << lines[j];
        EXPECT_EQ(m[1], std::to_string(j - 1));
    }
}

TEST(AcquireRun, RefusedSettings) {
    LoopbackCard card;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // At 50e6 points per second the generator period is 2 samples, fewer than the 4 that the
    // engine needs for its 4 taps. Most rows fail before anything is printed; an empty err marks
    // the one that fails later and is checked by other means.
    const Case cases[] = {
        {{"acquire", "--rate", "0"}, "错误：--rate 必须大于 0\n"},
        {{"acquire", "--rate", "-5"}, "错误：--rate 必须大于 0\n"},
        {{"acquire", "--rate", "50e6"},
         "错误：invalid argument: generator period 2.000 samples is shorter than the engine needs for 4 taps (4 "
         "samples per point)\n"},
        {{"acquire", "-n", "0"},
         "错误：invalid argument: acquire() needs a point count; use acquire_for() or start() for an unlimited run\n"},
        {{"acquire", "--band", "3e7"}, "错误：invalid argument: bandwidth 30000000 Hz (0 < B <= 20 MHz)\n"},
        {{"acquire", "-n", "10", "--range", "7"}, ""},  // checked after the summary: see below
    };
    for (const auto& c : cases) {
        const auto r = run_kestrix(c.args, card.env());
        EXPECT_EQ(r.status, 1) << c.args[1];
        // The range is looked at only after the run, so the summary is already on standard output,
        // but the channel table must not be.
        if (c.err.empty()) {
            EXPECT_TRUE(r.out.starts_with("收到 10 点 × 12 路")) << r.out;
            EXPECT_EQ(r.out.find("input"), std::string::npos);
            EXPECT_TRUE(r.err.starts_with("错误：invalid argument: ")) << r.err;
        } else {
            EXPECT_EQ(r.out, "") << c.args[1];
            EXPECT_EQ(r.err, c.err) << c.args[1];
        }
    }
    // Neither the refused settings nor the completed run may leave the card acquiring.
    EXPECT_FALSE(card.state().running());
}

TEST(AcquireRun, UnwritableCsvFileFailsAfterTheTable) {
    LoopbackCard card;
    // The directory does not exist, so the file cannot be created, whatever the user's rights are
    // in existing ones.
    const std::string path = "/nonexistent-kestrix-dir/x.csv";
    const auto r = run_kestrix({"acquire", "-n", "10", "--ch", "S2A", "-o", path}, card.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("收到 10 点 × 1 路")) << r.out;
    // The search starts with a line feed so that it finds the table's row for S2A and not some
    // other mention of the name.
    EXPECT_NE(r.out.find("\nS2A    "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("已写入"), std::string::npos);
    EXPECT_EQ(r.err, "错误：" + path + ": No such file or directory (os error 2)\n");
}

TEST(AcquireRun, BusyCardGetsTheAdvice) {
    LoopbackCard card;
    auto& s = card.state();
    s.write_register(REG_GROUP0, 0x10u | (1u << 16));  // the generator feeding S0A
    s.write_register(REG_GEN_PERIOD_LO, 1000 * 16384);
    // A point count of 0 makes a run without end, so the card is still busy when the command
    // reaches it. The settings are written before the start.
    s.write_register(REG_POINTS, 0);
    s.write_register(REG_ACQ_CONTROL, kAcqStart);
    ASSERT_TRUE(s.running());
    const auto r = run_kestrix({"acquire", "-n", "10"}, card.env());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "错误：设备正在采集：an acquisition is running; wait until it is done or stop it first。等它结束，或先停止\n");
    EXPECT_EQ(r.status, 1);
    s.write_register(REG_ACQ_CONTROL, kAcqStop);
}

TEST(AcquireRun, RejectedStartGetsTheAdvice) {
    sim::CardOptions options;
    // The card looks idle to the program and refuses only the start itself, unlike the busy card
    // above, so this covers the second way of meeting another run.
    options.faults.reject_start = true;
    LoopbackCard card(options);
    // Both commands must turn the refusal into the same advice.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"acquire", "-n", "10"}, std::vector<std::string>{"trigger", "--conv", "S0A"}}) {
        const auto r = run_kestrix(args, card.env());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "错误：设备正在采集：START rejected: another acquisition was started in the meantime。等它结束，或先停止\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(TriggerRun, SquareWaveOnS0A) {
    LoopbackCard card;
    const std::string csv_path = temp_path("conv.csv");
    const auto r = run_kestrix({"trigger", "--conv", "S0A", "-n", "1000", "-o", csv_path}, card.env());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto err_lines = split(r.err, '\n');
    // The start line and the piece after the final line feed are the minimum; the progress lines
    // between them depend on how long the run takes.
    ASSERT_GE(err_lines.size(), 2u);
    EXPECT_EQ(err_lines[0], "已启动：1 路各 1000 点，CONV = S0A Rising，阈值 1400 码");
    const std::regex progress("  (\\d+) / 1000 点");
    // The bound leaves out the empty last piece. The loop may check nothing when the run ends
    // before the first progress line.
    for (std::size_t i = 1; i + 1 < err_lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(err_lines[i], progress)) << err_lines[i];
    std::string rest;
    const auto summary = parse_summary(r.out, rest);
    ASSERT_TRUE(summary) << r.out;
    EXPECT_EQ(summary->points, 1000u);
    EXPECT_EQ(summary->channels, 1u);
    // A 5 kHz square wave gives one rising edge every 20000 samples.
    EXPECT_TRUE(rest.starts_with("平均点速率 5000.000 点/秒（采样时钟 ")) << rest;
    const auto lines = split(read_file(csv_path), '\n');
    // 1000 rows, the header and the empty piece after the last line feed.
    EXPECT_EQ(lines.size(), 1002u);
    EXPECT_EQ(lines[0], "group,index,time,source,S0A");
}

TEST(TriggerRun, RawPointsSitOnBothEdges) {
    LoopbackCard card;
    const std::string csv_path = temp_path("conv.csv");
    // The lower-case input and the upper-case edge must both be accepted, and the start message
    // shows them in their normal form.
    const auto r = run_kestrix(
        {"trigger", "--conv", "s0a", "--edge", "BOTH", "--ch", "S0A,S1A", "-n", "400", "--raw", "--band", "1e6", "-o",
         csv_path},
        card.env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("已启动：2 路各 400 点，CONV = S0A Both，阈值 1400 码\n")) << r.err;
    // Mask 0x011 is S0A and S1A. With --raw the codes must equal the signal at the point's own
    // sample, although --band is given as well.
    const Csv csv = read_checked_csv(csv_path, card.state(), 0x011, 0);
    ASSERT_EQ(csv.times.size(), 400u);
    // Both edges of the 5 kHz square: one every 10000 samples, alternating high and low.
    for (std::size_t i = 1; i < csv.times.size(); ++i) {
        EXPECT_EQ(csv.times[i] - csv.times[i - 1], 10000u * 64);
        // Each side says whether a point lies on the high level. The two must differ, so two
        // points in a row on the same level, as after a missed edge, fail the test.
        EXPECT_NE(csv.columns[0][i] >= 1400, csv.columns[0][i - 1] >= 1400);
    }
}

TEST(TriggerRun, NoEdgesStopsAfterTheTimeOut) {
    LoopbackCard card;
    // S2D never reaches the threshold, so no point arrives and the time-out of 1 s ends the
    // command. The four zeros in its message show that the card saw no edge either.
    const auto r = run_kestrix({"trigger", "--conv", "S2D", "-n", "10", "--timeout", "1"}, card.env());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "已启动：1 路各 10 点，CONV = S2D Rising，阈值 1400 码\n"
              "错误：1 s 内没有新的数据，已停止；收到 0 / 10 点，设备检测到的边沿数 [0, 0, 0, 0]。请检查 S2D 上的 "
              "CONV 信号、--threshold（码）和量程\n");
    EXPECT_EQ(r.status, 1);
    // STOP was sent: the card ends the run once its engine reaches the sample of STOP,
    // a moment after the command has left without waiting for end packets.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for at most 5 s, so a card that never stops fails the check below instead of hanging
    // the test.
    while (card.state().running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(card.state().running());
}

}  // namespace
}  // namespace kestrix::test
