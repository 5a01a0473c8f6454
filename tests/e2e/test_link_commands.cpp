// reg and link run as processes against a register file on loopback whose values
// are chosen to reach every branch of the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../unit/test_reg_fake_card.hpp"
#include "kestrix/monitor.hpp"
#include "kestrix/regmap.hpp"
#include "process.hpp"

namespace kestrix::test {
namespace {

// Runs the reg, link, dev, monitor and raw commands as processes against a fake card on loopback
// and checks their output, errors and exit status. Register values start from card_registers(),
// are changed for the case at hand and go into a RegisterFile, which the FakeCard callback asks
// for its replies. Because the callback refers to that file, the file is declared before the card
// and outlives it. After a command has ended, the file also shows what the command wrote to the
// card.
std::map<std::string, std::string> env_for(const FakeCard& card) {
    return {{"KESTRIX_IP", "127.0.0.1"},
            {"KESTRIX_CTRL_PORT", std::to_string(card.port())},
            {"KESTRIX_DATA_PORT", std::to_string(card.port())},
            {"KESTRIX_HOST_PORT", "0"}};
}

// An idle card with three slots and twelve inputs (geometry 0x30C: 3 and 0x0C). Values differ from
// field to field, so a mixed-up register shows in the output. Registers left out, such as the
// self-test result, read as 0.
std::map<std::uint16_t, std::uint32_t> card_registers() {
    std::map<std::uint16_t, std::uint32_t> regs = {
        {REG_ID, kIdValue},
        {REG_VERSION, 0x0102000F},
        {REG_BUILD_DATE, 0x20250630},
        {REG_BUILD_TIME, 0x00093005},
        {REG_GEOMETRY, 0x30C},
        {REG_UPTIME_MS, 123456},
        {REG_SAMPLE_CLOCK, 999999},
        {REG_BOARD_STATUS, 0x0F | (1u << 16) | (1u << 17) | (1u << 18) | (1u << 23)},
        {REG_LASER, 1u << 4},
        {REG_NET_LINK, 1},
        {REG_ACQ_POINTS, 5000},
        {REG_LOST, 2},
        {REG_LATE, 3},
        {REG_DROPPED, 4},
    };
    // Ten counters, four bytes apart, holding 100 to 109, so each printed number names its
    // register: 102 packets sent comes from k = 2, 105 ACKs from k = 5. The cast brings the int
    // sum back to the key type.
    for (std::uint16_t k = 0; k < 10; ++k) regs[static_cast<std::uint16_t>(REG_NET_COUNTERS + 4 * k)] = 100u + k;
    return regs;
}

TEST(LinkCommands, RegWritesThenPrintsTheValueReadBack) {
    RegisterFile file(card_registers());
    // Writes answer with something else than what they stored.
    FakeCard card([&](const SeenRequest& r) {
        auto replies = file(r);
        // The file has already stored the value when its reply is altered. Printing the write's
        // own answer would therefore not give 0x00000001; only a separate read does.
        if (r.type == TYPE_REG_WRITE) replies[0][20] ^= 0xFF;
        return replies;
    });
    auto r = run_kestrix({"reg", "0x124", "1"}, env_for(card));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0x124 = 0x00000001 (1)\n");
    EXPECT_EQ(r.status, 0);

    // The prefix may be upper case, and the address is printed with at least three upper-case
    // digits: 0X1c becomes 0x01C.
    r = run_kestrix({"reg", "0X1c"}, env_for(card));
    EXPECT_EQ(r.out, "0x01C = 0x00000000 (0)\n");
    r = run_kestrix({"reg", "0"}, env_for(card));
    EXPECT_EQ(r.out, "0x000 = 0x51423234 (1363292724)\n");
    // The largest value that fits 32 bits, at an address that needs four digits.
    r = run_kestrix({"reg", "0xFFFC", "4294967295"}, env_for(card));
    EXPECT_EQ(r.out, "0xFFFC = 0xFFFFFFFF (4294967295)\n");
}

TEST(LinkCommands, LinkSummaryOfAnIdleCardWhoseSelfTestHasNotRun) {
    RegisterFile file(card_registers());
    FakeCard card([&](const SeenRequest& r) { return file(r); });
    auto r = run_kestrix({"link"}, env_for(card));
    // The command stores its data port in the upper 16 bits of this register. The host port
    // setting is 0, so the number is chosen by the system and can only be learnt here, after the
    // run.
    const std::uint32_t data_port = file.get(REG_HOST_PORT) >> 16;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Version 0x0102000F reads as 1, 2 and 15. Date and time are hex digits taken as decimal, so
    // 0x00093005 is 09:30:05. 123456 ms rounds to 123.5 s, and 999999 units of 100 Hz are 99.9999
    // MHz.
    EXPECT_EQ(r.out,
              "设备              Q7B240R @ 127.0.0.1，12 路输入，3 个槽位\n"
              "PL 固件           1.2.15（2025-06-30 09:30:05）\n"
              "运行时间          123.5 s\n"
              "采样时钟          99.9999 MHz\n"
              "电源              正常\n"
              "ADC               已对齐 3/3 个槽位，FIFO 错误 1 个槽位\n"
              "自检              未运行\n"
              "激光              SFP0 开，SFP1 关\n"
              "光口链路          已建立\n"
              "数据包            已发 102，重传 103，收到 ACK 105 / NACK 104\n"
              "错误计数          ARP 失败 107，DDR 写 106 / 读 109\n"
              "采集              空闲，已采 5000 点，丢失 2，迟到 3，丢弃 4\n"
              "本机数据端口      UDP " +
                  std::to_string(data_port) + "\n");
    EXPECT_NE(data_port, 0u);
}

TEST(LinkCommands, DevSummaryWhileRunningWithAFailedSelfTest) {
    auto regs = card_registers();
    regs[REG_ACQ_CONTROL] = kAcqRunning;
    // Bit 3 is missing from the low four, so power is abnormal. Bit 17 alone gives one aligned
    // slot of three, and bits 22 and 24 give two slots with FIFO errors.
    regs[REG_BOARD_STATUS] = 0x07 | (1u << 17) | (1u << 22) | (1u << 24);
    // Bit 31 says the test has run; bit 30 is clear, so it did not pass, and the low bits count 3
    // failures.
    regs[REG_SELFTEST] = (1u << 31) | 3;
    regs[REG_LASER] = 1u << 5;
    regs[REG_NET_LINK] = 0;
    RegisterFile file(regs);
    FakeCard card([&](const SeenRequest& r) { return file(r); });
    auto r = run_kestrix({"dev", "--host-port", "0"}, env_for(card));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Ends just before the port number, and leaves out the lines above the power state, which this
    // case does not change.
    const std::string expected_middle =
        "电源              异常\n"
        "ADC               已对齐 1/3 个槽位，FIFO 错误 2 个槽位\n"
        "自检              未通过，3 项失败\n"
        "激光              SFP0 关，SFP1 开\n"
        "光口链路          未建立\n"
        "数据包            已发 102，重传 103，收到 ACK 105 / NACK 104\n"
        "错误计数          ARP 失败 107，DDR 写 106 / 读 109\n"
        "采集              运行中，已采 5000 点，丢失 2，迟到 3，丢弃 4\n"
        "本机数据端口      UDP ";
    EXPECT_NE(r.out.find(expected_middle), std::string::npos) << r.out;
    EXPECT_EQ(file.get(REG_HOST_PORT), 0u);  // a running acquisition keeps its destination
}

TEST(LinkCommands, SelfTestPassed) {
    auto regs = card_registers();
    // Bits 31 and 30 together mean run and passed.
    regs[REG_SELFTEST] = (1u << 31) | (1u << 30);
    RegisterFile file(regs);
    FakeCard card([&](const SeenRequest& r) { return file(r); });
    auto r = run_kestrix({"link"}, env_for(card));
    // The line feeds on both sides pin the match to a whole line.
    EXPECT_NE(r.out.find("\n自检              通过\n"), std::string::npos) << r.out;
}

TEST(LinkCommands, TakenDefaultHostPortFallsBackUnlessChosen) {
    // Hold the default data port (or find it held already: either way it is taken).
    auto holder = platform::UdpSocket::open().value();
    (void)holder.bind({0, 5000});
    RegisterFile file(card_registers());
    FakeCard card([&](const SeenRequest& r) { return file(r); });
    auto env = env_for(card);
    env["KESTRIX_HOST_PORT"] = "";  // unset: the default 5000 applies

    // A busy default port is only reported: the command goes on with another port and still exits
    // with 0.
    auto r = run_kestrix({"reg", "0"}, env);
    EXPECT_EQ(r.err, "本机 UDP 端口 5000 不可用（Address already in use (os error 98)），改用系统分配的端口\n");
    EXPECT_EQ(r.out, "0x000 = 0x51423234 (1363292724)\n");
    EXPECT_EQ(r.status, 0);

    // The same number given as an option is binding, so the busy port now ends the command before
    // it prints a value.
    r = run_kestrix({"reg", "0", "--host-port", "5000"}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：连接设备 127.0.0.1 失败：I/O error: Address already in use (os error 98)\n");
    EXPECT_EQ(r.status, 1);
}

TEST(LinkCommands, MonitorTableWithVolts) {
    auto regs = card_registers();
    // S0A over the 100 ms window: every sample 4 x 637, min -400, max 800 (record units).
    constexpr std::uint64_t N = 10000000;
    // N is 64 bits wide and so are the products. The sum, 25480000000, does not fit 32 bits, hence
    // the low and high words below. The mean is 4 x 637 record units, or 637 codes, and since all
    // samples are equal the squares leave an rms of 0.
    const std::uint64_t sum = 4 * N * 637, squares = 16 * N * 637 * 637;
    // Index 1 is the 100 ms window, the one monitor shows when no window is given; index 0 is S0A.
    const std::uint16_t s0a = stats_record_address(1, 0);
    regs[s0a] = static_cast<std::uint32_t>(sum);
    regs[s0a + 4] = static_cast<std::uint32_t>(sum >> 32);
    regs[s0a + 8] = static_cast<std::uint32_t>(squares);
    regs[s0a + 12] = static_cast<std::uint32_t>(squares >> 32);
    // Maximum in the upper half, minimum in the lower: 0x0320 is 800 and 0xFE70 is -400 as a
    // signed 16-bit number. Divided by 4 they print as 200 and -100.
    regs[s0a + 16] = 0x0320FE70;
    RegisterFile file(regs);
    FakeCard card([&](const SeenRequest& r) { return file(r); });

    auto r = run_kestrix({"monitor", "--range", "10"}, env_for(card));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string expected =
        "input       mean      rms      min      max    mean[V]   (ADC 码，100 ms 窗口)\n"
        "S0A       637.00     0.00  -100.00   200.00     1.0000\n";
    for (const char* name : {"S0B", "S0C", "S0D", "S1A", "S1B", "S1C", "S1D", "S2A", "S2B", "S2C", "S2D"})
        expected += std::string(name) + "         0.00     0.00     0.00     0.00     0.0000\n";
    EXPECT_EQ(r.out, expected);

    // Only the 100 ms record was filled, so S0A reads 0 in the 1 s window. Without --range the
    // volts column is gone.
    r = run_kestrix({"monitor", "--window", "2"}, env_for(card));
    EXPECT_TRUE(r.out.starts_with("input       mean      rms      min      max   (ADC 码，1 s 窗口)\n"
                                  "S0A         0.00     0.00     0.00     0.00\n"))
        << r.out;

    // One such value past the limit of 2 is refused with nothing on standard output, not even the
    // table heading.
    r = run_kestrix({"monitor", "--window", "5"}, env_for(card));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：invalid argument: window 5 (0..=2)\n");
    EXPECT_EQ(r.status, 1);
}

// A fake card with a known waveform in its capture memory. The callback captures this, so the
// object must stay where it was built.
struct RawCard {
    // S0A counts 0, 1, 2, 3 over and over; S0B sits at the most negative code.
    RawCard() : file(registers()), card([this](const SeenRequest& r) { return file(r); }) {}
    // Static, because it supplies the value for the first member while the object is still being
    // constructed.
    static std::map<std::uint16_t, std::uint32_t> registers() {
        auto regs = card_registers();
        // Exactly 100 MHz, so that --dec 2, a division by 2^2, gives the 25.0000 MSPS in the
        // table.
        regs[REG_SAMPLE_CLOCK] = 1000000;
        // One word carries two inputs in units of a quarter code. The lower half is S0A: row 3
        // holds 12, which is code 3. The upper half is S0B: 0x8000 is -32768, which is code -8192.
        for (unsigned row = 0; row < 1024; ++row) regs[raw_row_address(row)] = 0x80000000u | (4 * (row % 4));
        return regs;
    }
    RegisterFile file;
    FakeCard card;
};

// The rms is taken about the mean: 0, 1, 2, 3 has mean 1.5 and variance 1.25, so 1.12, while the
// constant S0B gives 0.
const std::string kRawTable =
    "原始波形：12 路 × 1024 点，采样率 25.0000 MSPS\n"
    "input       mean      rms    min    max   前 8 点\n"
    "S0A         1.50     1.12      0      3   [0, 1, 2, 3, 0, 1, 2, 3]\n"
    "S0B     -8192.00     0.00  -8192  -8192   [-8192, -8192, -8192, -8192, -8192, -8192, -8192, -8192]\n"
    "S0C         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
    "S0D         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
    "S1A         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
    "S1B         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
    "S1C         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
    "S1D         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
    "S2A         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
    "S2B         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
    "S2C         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n"
    "S2D         0.00     0.00      0      0   [0, 0, 0, 0, 0, 0, 0, 0]\n";

TEST(LinkCommands, RawTableAndCsv) {
    RawCard c;
    // The card's port in the name keeps tests running at the same time from sharing a file.
    const auto path = (std::filesystem::temp_directory_path() / ("kestrix_raw_" + std::to_string(c.card.port()) + ".csv"))
                          .string();
    auto r = run_kestrix({"raw", "--dec", "2", "-o", path}, env_for(c.card));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRawTable + "已写入 " + path + "\n");
    // The decimation exponent sits from bit 4 upwards: 2 becomes 0x20.
    EXPECT_EQ(c.file.get(REG_CAPTURE_DEC), 0x20u);
    EXPECT_EQ(c.file.get(REG_CAPTURE_START), 1u);

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removed before the assertions, so a fatal failure leaves no file behind.
    std::filesystem::remove(path);
    // One heading and 1024 points.
    ASSERT_EQ(lines.size(), 1025u);
    EXPECT_EQ(lines[0], "index,S0A,S0B,S0C,S0D,S1A,S1B,S1C,S1D,S2A,S2B,S2C,S2D");
    EXPECT_EQ(lines[1], "0,0,-8192,0,0,0,0,0,0,0,0,0,0");
    // Row 1023 leaves remainder 3 when divided by 4, so S0A is 3.
    EXPECT_EQ(lines[1024], "1023,3,-8192,0,0,0,0,0,0,0,0,0,0");
    // Twelve commas separate thirteen columns: the index and twelve inputs.
    for (const auto& line : lines) EXPECT_EQ(std::count(line.begin(), line.end(), ','), 12) << line;
}

TEST(LinkCommands, RawFailures) {
    RawCard c;
    // 16 is accepted as an option value and refused by the capture's range check, while 300 below
    // is already refused as an option value, with a different message.
    auto r = run_kestrix({"raw", "--dec", "16"}, env_for(c.card));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：invalid argument: capture decimation 2^16 (0..=15)\n");
    EXPECT_EQ(r.status, 1);

    r = run_kestrix({"raw", "--dec", "300"}, env_for(c.card));
    EXPECT_EQ(r.err, "错误：选项 --dec 的值 \"300\" 无效\n");
    EXPECT_EQ(r.status, 1);

    // The table is printed before the file is created, and stays.
    r = run_kestrix({"raw", "--dec", "2", "-o", "/nonexistent-dir/w.csv"}, env_for(c.card));
    EXPECT_EQ(r.out, kRawTable);
    EXPECT_EQ(r.err, "错误：/nonexistent-dir/w.csv: No such file or directory (os error 2)\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kestrix::test
