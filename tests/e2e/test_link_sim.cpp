// reg, link, monitor and raw run as processes against the simulated card in this process.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrix/regmap.hpp"
#include "kestrix_sim/sim_card.hpp"
#include "process.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

// ADC codes of constant inputs at ±10 V (637 codes per volt): exact in every reading.
constexpr int kCodes[kChannels] = {637, -1274, 0, 3185, -3185, 100, -100, 6370, -6370, 1, -1, 2000};

// Each input gets the voltage that gives back its code: -1274 / 637.0 is exactly -2 V. The tables
// below can therefore be compared as whole strings. Faults are passed through to the card and
// default to none.
sim::SimOptions dc_inputs(sim::Faults faults = {}) {
    sim::SimOptions o;
    // With port 0 the system chooses, so cards of tests running at the same time do not collide.
    // Card::env() passes the chosen numbers on.
    o.ctrl_port = 0;
    o.data_port = 0;
    for (int c = 0; c < kChannels; ++c) o.card.inputs[c] = {.dc = kCodes[c] / 637.0};
    o.card.faults = faults;
    return o;
}

struct Card {
    // A constructor cannot use the ASSERT macros, which return from the function. The exception
    // stops the test before it runs commands against a card that did not start.
    explicit Card(sim::SimOptions options = dc_inputs()) : sim(std::move(options)) {
        auto started = sim.start();
        if (!started) throw std::runtime_error(started.error().display());
    }
    // The ports are read from the simulation after the constructor has started it, because the
    // options themselves just say 0.
    std::map<std::string, std::string> env() const {
        return {{"KESTRIX_IP", "127.0.0.1"},
                {"KESTRIX_CTRL_PORT", std::to_string(sim.ctrl_port())},
                {"KESTRIX_DATA_PORT", std::to_string(sim.data_port())},
                {"KESTRIX_HOST_PORT", "0"}};
    }
    sim::SimCard sim;
};

// A file name of its own per card, so that tests running in parallel do not share it.
std::string csv_path(const Card& card) {
    return (std::filesystem::temp_directory_path() / ("kestrix_w_" + std::to_string(card.sim.ctrl_port()) + ".csv"))
        .string();
}

// getline drops the line ends and adds no empty line after a final one: "a\nb\n" gives two lines.
// A line count therefore does not show whether the last newline was there; the tests that compare
// the whole output do.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LinkSim, RegReadsTheIdentityAndWritesThenReadsBack) {
    Card card;
    auto r = run_kestrix({"reg", "0"}, card.env());
    EXPECT_EQ(r.out, "0x000 = 0x51423234 (1363292724)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = run_kestrix({"reg", "0x218", "0x7F000001"}, card.env());
    EXPECT_EQ(r.out, "0x218 = 0x7F000001 (2130706433)\n");
    EXPECT_EQ(r.status, 0);
}

TEST(LinkSim, LinkSummary) {
    Card card;
    // The state is set before kestrix runs, with one laser on and the other off, so that a summary
    // that swapped the two would fail.
    card.sim.state().set_lasers(true, false);
    card.sim.state().set_selftest({.ran = true, .passed = true});
    // The simulation lives in this process, so its clock can be read directly on both sides of the
    // run. The count is divided by 1000 to get seconds.
    const double before = card.sim.state().uptime().count() / 1000.0;
    auto r = run_kestrix({"link"}, card.env());
    const double after = card.sim.state().uptime().count() / 1000.0;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const auto lines = lines_of(r.out);
    // Three lines are checked one by one and ten as a block. The assertion also protects the
    // indexing and the begin() + 3 below.
    ASSERT_EQ(lines.size(), 13u) << r.out;
    EXPECT_EQ(lines[0], "设备              Q7B240R @ 127.0.0.1，12 路输入，3 个槽位");
    EXPECT_TRUE(lines[1].starts_with("PL 固件           ")) << lines[1];
    // The uptime runs on while the command works: it lies between the two readings.
    const std::string uptime_label = "运行时间          ";
    ASSERT_TRUE(lines[2].starts_with(uptime_label) && lines[2].ends_with(" s")) << lines[2];
    const double shown = std::stod(lines[2].substr(uptime_label.size()));
    // The margin of 0.05 s is enough for a display rounded to tenths, where 12.34 s would appear
    // as 12.3.
    EXPECT_GE(shown, before - 0.05);
    EXPECT_LE(shown, after + 0.05);
    // The last entry cannot be a constant, since KESTRIX_HOST_PORT is 0 and the port differs from
    // run to run. It is taken from the upper 16 bits of the card's register: 0xC3500000 would mean
    // port 50000.
    const std::vector<std::string> rest = {
        "采样时钟          100.0000 MHz",
        "电源              正常",
        "ADC               已对齐 3/3 个槽位，FIFO 错误 0 个槽位",
        "自检              通过",
        "激光              SFP0 开，SFP1 关",
        "光口链路          已建立",
        "数据包            已发 0，重传 0，收到 ACK 0 / NACK 0",
        "错误计数          ARP 失败 0，DDR 写 0 / 读 0",
        "采集              空闲，已采 0 点，丢失 0，迟到 0，丢弃 0",
        "本机数据端口      UDP " + std::to_string(card.sim.state().read_register(REG_HOST_PORT) >> 16),
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), rest);
    EXPECT_EQ(card.sim.state().read_register(REG_HOST_IP), 0x7F000001u);
}

TEST(LinkSim, MonitorWithVoltsAndOtherWindows) {
    Card card;
    // The range adds the mean[V] column, which is the mean divided by 637 codes per volt: 100 /
    // 637 prints as 0.1570 and 2000 / 637 as 3.1397.
    auto r = run_kestrix({"monitor", "--range", "10"}, card.env());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // A constant input has rms 0 and equal mean, min and max, so one stray sample in a window
    // would change a row.
    EXPECT_EQ(r.out,
              "input       mean      rms      min      max    mean[V]   (ADC 码，100 ms 窗口)\n"
              "S0A       637.00     0.00   637.00   637.00     1.0000\n"
              "S0B     -1274.00     0.00 -1274.00 -1274.00    -2.0000\n"
              "S0C         0.00     0.00     0.00     0.00     0.0000\n"
              "S0D      3185.00     0.00  3185.00  3185.00     5.0000\n"
              "S1A     -3185.00     0.00 -3185.00 -3185.00    -5.0000\n"
              "S1B       100.00     0.00   100.00   100.00     0.1570\n"
              "S1C      -100.00     0.00  -100.00  -100.00    -0.1570\n"
              "S1D      6370.00     0.00  6370.00  6370.00    10.0000\n"
              "S2A     -6370.00     0.00 -6370.00 -6370.00   -10.0000\n"
              "S2B         1.00     0.00     1.00     1.00     0.0016\n"
              "S2C        -1.00     0.00    -1.00    -1.00    -0.0016\n"
              "S2D      2000.00     0.00  2000.00  2000.00     3.1397\n");

    // These are the two windows besides the 100 ms of the run above. Without --range the header
    // ends after max and the rows have no volts.
    for (const char* window : {"0", "2"}) {
        r = run_kestrix({"monitor", "--window", window}, card.env());
        EXPECT_EQ(r.status, 0);
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 13u) << r.out;
        // The first character tells the two cases apart: window 0 is 1 ms and window 2 is 1 s.
        EXPECT_EQ(lines[0], std::string("input       mean      rms      min      max   (ADC 码，") +
                                (window[0] == '0' ? "1 ms" : "1 s") + " 窗口)");
        EXPECT_EQ(lines[12], "S2D      2000.00     0.00  2000.00  2000.00");
    }
}

TEST(LinkSim, RawTableAndCsvOfConstantInputs) {
    Card card;
    const auto path = csv_path(card);
    // The value of --dec is a power of two: 2 keeps every fourth sample, so the rate is 100 MHz /
    // 4 = 25 MSPS.
    auto r = run_kestrix({"raw", "--dec", "2", "-o", path}, card.env());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "原始波形：12 路 × 1024 点，采样率 25.0000 MSPS\n"
              "input       mean      rms    min    max   前 8 点\n"
              "S0A       637.00     0.00    637    637   [637, 637, 637, 637, 637, 637, 637, 637]\n"
              "S0B     -1274.00     0.00  -1274  -1274   [-1274, -1274, -1274, -1274, -1274, -1274, -1274, -1274]\n"
              "S0C         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
              "S0D      3185.00     0.00   3185   3185   [3185, 3185, 3185, 3185, 3185, 3185, 3185, 3185]\n"
              "S1A     -3185.00     0.00  -3185  -3185   [-3185, -3185, -3185, -3185, -3185, -3185, -3185, -3185]\n"
              "S1B       100.00     0.00    100    100   [100, 100, 100, 100, 100, 100, 100, 100]\n"
              "S1C      -100.00     0.00   -100   -100   [-100, -100, -100, -100, -100, -100, -100, -100]\n"
              "S1D      6370.00     0.00   6370   6370   [6370, 6370, 6370, 6370, 6370, 6370, 6370, 6370]\n"
              "S2A     -6370.00     0.00  -6370  -6370   [-6370, -6370, -6370, -6370, -6370, -6370, -6370, -6370]\n"
              "S2B         1.00     0.00      1      1   [1, 1, 1, 1, 1, 1, 1, 1]\n"
              "S2C        -1.00     0.00     -1     -1   [-1, -1, -1, -1, -1, -1, -1, -1]\n"
              "S2D      2000.00     0.00   2000   2000   [2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000]\n"
              "已写入 " + path + "\n");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The text is already in memory, and removing the file before the assertions below means that
    // a failure there leaves nothing behind.
    std::filesystem::remove(path);
    const auto lines = lines_of(text.str());
    // One header line and 1024 points.
    ASSERT_EQ(lines.size(), 1025u);
    EXPECT_EQ(lines[0], "index,S0A,S0B,S0C,S0D,S1A,S1B,S1C,S1D,S2A,S2B,S2C,S2D");
    // ASSERT stops at the first wrong row; otherwise one fault could print up to 1024 failures.
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(lines[1 + i], std::to_string(i) + ",637,-1274,0,3185,-3185,100,-100,6370,-6370,1,-1,2000");
}

TEST(LinkSim, RawOfChangingSignalsAgreesWithItsCsv) {
    sim::SimOptions options;
    options.ctrl_port = 0;
    options.data_port = 0;  // the card's own signals: square waves, sines and noise
    Card card(options);
    const auto path = csv_path(card);
    // 2^6 samples apart, 1024 points span 655 us: more than three periods of S0A's square wave.
    auto r = run_kestrix({"raw", "--dec", "6", "-o", path}, card.env());
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(path);
    std::vector<std::vector<int>> columns(kChannels);
    std::string line;
    // The header is skipped here; its text is checked in the test above.
    std::getline(in, line);
    int rows = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        // The first field is the index, which has to count up from 0 without gaps. rows is both
        // the counter and the expected value.
        std::getline(fields, field, ',');
        EXPECT_EQ(field, std::to_string(rows));
        for (auto& column : columns) {
            // A row that is too short must end the test here, before stoi is given a field that
            // was not read.
            ASSERT_TRUE(std::getline(fields, field, ','));
            column.push_back(std::stoi(field));
        }
        // Nothing may follow the twelfth value, so a row with an extra column fails too.
        EXPECT_FALSE(std::getline(fields, field, ','));
        ++rows;
    }
    std::filesystem::remove(path);
    EXPECT_EQ(rows, 1024);
    const auto table = lines_of(r.out);
    // Two heading lines, twelve channels and the line that names the file. Channel c is therefore
    // at index 2 + c.
    ASSERT_EQ(table.size(), 15u);
    EXPECT_EQ(table[0], "原始波形：12 路 × 1024 点，采样率 1.5625 MSPS");
    for (int c = 0; c < kChannels; ++c) {
        const auto& v = columns[c];
        double mean = 0;
        for (int x : v) mean += x;
        mean /= v.size();
        double spread = 0;
        // The rms column is the spread around the mean, divided by the number of points and not by
        // one less. For the values 1 and 3 the mean is 2, the sum is 2 and the result is 1. This
        // is why constant inputs show 0.00 whatever their level.
        for (int x : v) spread += (x - mean) * (x - mean);
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        // The widths and decimals repeat those of the printed table, so the comparison covers the
        // layout as well as the numbers. The list takes the first eight points of the column.
        const std::string expected = fmt::format("{}    {:9.2f} {:8.2f} {:6} {:6}   [{}]", input_name(c), mean,
                                                 std::sqrt(spread / v.size()), *lo, *hi,
                                                 fmt::join(v.begin(), v.begin() + 8, ", "));
        EXPECT_EQ(table[2 + c], expected);
    }
    // S0A's ±4 V square wave swings between about ±2548 codes.
    EXPECT_LT(*std::min_element(columns[0].begin(), columns[0].end()), -2500);
    // The nominal level is 4 × 637 = 2548, so a limit of 2500 leaves 48 codes of room. Both signs
    // are checked, which shows that the capture saw both halves of the wave.
    EXPECT_GT(*std::max_element(columns[0].begin(), columns[0].end()), 2500);
}

// Starts kestrix with the arguments and environment, reads its standard output until it
// holds `wanted` bytes (or ends), then ends the program.
std::string read_then_stop(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           std::size_t wanted) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        // The write end becomes standard output, after which both original descriptors can go. The
        // copy alone then keeps the pipe open.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // The variables are set after the fork, so the environment of the test process stays as it
        // was.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(KESTRIX_BIN)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KESTRIX_BIN, argv.data());
        // execv returns only when it fails. _exit then ends the child without running the exit
        // handlers and buffers it inherited from the test.
        _exit(127);
    }
    // The parent has to give up its write end, or read would never report the end of the output if
    // kestrix stopped by itself.
    close(out[1]);
    std::string text;
    char buf[4096];
    // A pipe delivers pieces of any size, so the loop collects them. The last piece may go past
    // `wanted`, and the text is returned uncut.
    while (text.size() < wanted) {
        const auto n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // With the read end closed, a child still writing gets an error or SIGPIPE and does not block
    // on a full pipe. waitpid then collects it, so no zombie remains.
    close(out[0]);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

TEST(LinkSim, MonitorWatchRepeatsTheTableEverySecond) {
    Card card;
    const auto once = run_kestrix({"monitor"}, card.env());
    ASSERT_EQ(once.status, 0) << once.err;
    // The inputs are constant, so each table is the same text, and an empty line stands between
    // two of them. The length of this string is also what tells the reader when to stop.
    const std::string twice = once.out + "\n" + once.out;
    EXPECT_EQ(read_then_stop({"monitor", "--watch"}, card.env(), twice.size()), twice);
}

TEST(LinkSim, CardFaults) {
    struct Case {
        const char* what;
        sim::Faults faults;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // Starts from a Faults with default values and lets the caller change one field, so each row
    // of the table shows just its own fault.
    auto fault = [](auto set) {
        sim::Faults f;
        set(f);
        return f;
    };
    // The monitor case expects text on both streams: its header is already printed when reading
    // the statistics fails. The other two fail before they print anything.
    const Case cases[] = {
        {"foreign identity", fault([](sim::Faults& f) { f.identity = 0x12345678; }), {"link"}, "",
         "错误：连接设备 127.0.0.1 失败：device error: ID register 0x12345678, expected 0x51423234\n"},
        {"statistics never settle", fault([](sim::Faults& f) { f.stats_churn = true; }), {"monitor"},
         "input       mean      rms      min      max   (ADC 码，100 ms 窗口)\n",
         "错误：device error: statistics record changed during every read (register access slower than 1 ms: use "
         "AT+READ on the serial port)\n"},
        {"capture never ready", fault([](sim::Faults& f) { f.capture_stuck = true; }), {"raw"}, "",
         "错误：timeout: capture buffer still busy (data plane not running?)\n"},
    };
    for (const auto& c : cases) {
        // Each case has a fresh card, so one fault cannot affect the next case.
        Card card(dc_inputs(c.faults));
        auto r = run_kestrix(c.args, card.env());
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
    }
}

}  // namespace
}  // namespace kestrix::test
