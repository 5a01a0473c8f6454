// The end-to-end check against an in-process simulated card: its optical side on
// loopback and its serial side on a pseudo-terminal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <fmt/format.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/pty_card.hpp"
#include "../unit/test_sim_serial_fake.hpp"
#include "kestrix_sim/sim_card.hpp"
#include "mgmt_card.hpp"
#include "process.hpp"
#include "serial_pty.hpp"

namespace kestrix::test {
namespace {

// Runs kestrix check as a process and compares its stage lines, error text and exit status with
// what a simulated card should give. The fixture starts the card's optical side on loopback; a
// test then opens a pseudo-terminal over that card's own state or over a separate FakeBoard, and
// one test scripts the serial answers itself. The child learns ports and addresses through
// KESTRIX_ environment variables. Registers are arranged before check() runs, and the output is
// then read by line index, serial stages first and optical stages after them.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class CheckTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies may take the card's
    // ports as known.
    void SetUp() override {
        ASSERT_TRUE(card.start().has_value());
    }

    // Serial side over the card's own state, or over a board the test arranges.
    void serial_on_card(sim::SerialOptions options = {}) { start_serial(card_backend, std::move(options)); }
    // The backend is passed by reference: a test can go on changing its registers or read them
    // after check() to see what was written.
    void start_serial(sim::MgmtBackend& backend, sim::SerialOptions options = {}) {
        auto started = sim::SerialPty::start(backend, std::move(options));
        ASSERT_TRUE(started.has_value());
        pty = std::move(*started);
    }

    // An empty argument selects the fixture's own side. With no port given, pty is dereferenced,
    // so a serial helper must have run first; with a port given, the conditional never touches pty
    // and it may stay null.
    ProcessResult check(std::string port = {}, std::string ctrl_port = {}) {
        return run_kestrix({"check"}, {{"KESTRIX_IP", "127.0.0.1"},
                                       {"KESTRIX_CTRL_PORT", ctrl_port.empty() ? std::to_string(card.ctrl_port()) : ctrl_port},
                                       {"KESTRIX_DATA_PORT", std::to_string(card.data_port())},
                                       {"KESTRIX_HOST_PORT", "0"},
                                       {"KESTRIX_PORT", port.empty() ? pty->path() : port}});
    }

    // 0x7F000001 is 127.0.0.1. Both ports are 0, so the real numbers are known only after start(),
    // and check() asks the card for them at each call.
    sim::SimCard card{sim::SimOptions{.ip = 0x7F000001, .ctrl_port = 0, .data_port = 0, .card = {}}};
    // Built from card.state(), which is why card has to be declared above it.
    sim::MgmtCard card_backend{card.state()};
    // Separate from the card: registers set here show up in the serial stages only, while the
    // optical stages still see the simulated card.
    FakeBoard board;
    // Declared last and so destroyed first, before the backends that start_serial() handed over by
    // reference.
    std::unique_ptr<sim::SerialPty> pty;
};

// The acquisition line carries its elapsed time; everything else is fixed by the card.
const char* const kAcquisitionLine =
    R"(\[通过\] 采集：12 路 × 100000 点（1 MSPS），[0-9]+\.[0-9]{2} s，[0-9]+ 个包，重传 [0-9]+，丢失 0)";

TEST_F(CheckTest, EveryStagePassesAgainstTheSimulatedCard) {
    serial_on_card();
    // Both lasers start off, so the laser stage has to switch SFP0 on. The serial side shares this
    // state, so setting it after the start still counts.
    card.state().set_lasers(false, false);
    const auto r = check();
    const auto lines = lines_of(r.out);
    // Nine stage lines and the closing verdict. The assertion is fatal because the lines are
    // indexed below.
    ASSERT_EQ(lines.size(), 10u) << r.out << r.err;
    EXPECT_EQ(lines[0], "[通过] 串口：" + pty->path() + "，AT 有应答");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[通过\] 版本：PL [0-9]+\.[0-9]+\.[0-9]+，管理程序 1\.3\.0)")))
        << lines[1];
    EXPECT_EQ(lines[2], "[通过] 开机自检：通过");
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex(R"(\[通过\] 系统状态：电源 5/5 路正常，ADC 对齐 3/3 个槽位，采样时钟 100\.0000 MHz，温度 [0-9]+\.[0-9] °C)")))
        << lines[3];
    EXPECT_EQ(lines[4], "[通过] 激光：SFP0 原来是关的，已打开");
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(\[通过\] 各路读数：12 路都有数据，rms [0-9]+\.[0-9]{2} … [0-9]+\.[0-9]{2} 码)")))
        << lines[5];
    EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(\[通过\] 光口连接：127\.0\.0\.1，PL [0-9]+\.[0-9]+\.[0-9]+，链路(已建立|未建立))")))
        << lines[6];
    EXPECT_EQ(lines[7], "[通过] 光口读数：12 路统计读数正常");
    // regex_match has to cover the whole line, so nothing may follow the final 0 of the lost
    // count.
    EXPECT_TRUE(std::regex_match(lines[8], std::regex(kAcquisitionLine))) << lines[8];
    EXPECT_EQ(lines[9], "全部通过");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Looks at the card itself, since the printed line alone would not prove that the laser was
    // switched.
    EXPECT_TRUE(card.state().laser(0));

    // Once on, the laser stays on and a second check says so.
    const auto again = lines_of(check().out);
    ASSERT_GE(again.size(), 5u);
    EXPECT_EQ(again[4], "[通过] 激光：SFP0 已打开");
}

TEST_F(CheckTest, CardReachableOnlyOverTheOpticalLink) {
    // No serial side is started. The failed port drops the other serial stages, yet the optical
    // ones still run: one line plus three makes four.
    const auto r = check("/dev/kestrix-no-such-port");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
    // Only the prefix is compared; the reason after the colon is left open.
    EXPECT_TRUE(lines[0].starts_with("[失败] 串口：打不开串口 /dev/kestrix-no-such-port：")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[通过] 光口连接：127.0.0.1，PL ")) << lines[1];
    EXPECT_EQ(lines[2], "[通过] 光口读数：12 路统计读数正常");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(kAcquisitionLine))) << lines[3];
    // Stages that were skipped are not counted as failures, and the closing verdict is missing
    // from standard output.
    EXPECT_EQ(r.err, "错误：1 项失败\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(CheckTest, SilentOpticalLinkSkipsItsLaterStages) {
    serial_on_card();
    // A loopback port that takes requests and never answers: the stage retries, then fails.
    const int hole = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hole, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0 from the initialiser, so the system picks a free port, and getsockname
    // below writes it into addr.
    ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(hole, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // sin_port is in network byte order, hence ntohs. The socket stays open until check() returns,
    // because a closed port could be reported as refused instead of staying silent.
    const auto r = check({}, std::to_string(ntohs(addr.sin_port)));
    ::close(hole);
    const auto lines = lines_of(r.out);
    // Six serial lines and the failed connection; the optical readings and the acquisition print
    // nothing.
    ASSERT_EQ(lines.size(), 7u) << r.out << r.err;
    EXPECT_EQ(lines[6],
              "[失败] 光口连接：设备 127.0.0.1 没有应答。请检查：激光已打开（kestrix sfp on）；光纤接在 SFP0；"
              "主机网卡与设备同网段（如 192.168.1.100/24）；设备 IP 没有改过（kestrix net）");
    EXPECT_EQ(r.err, "错误：1 项失败\n");
    EXPECT_EQ(r.status, 1);
}

// One clock value and its verdict. Dividing reg by 10000 gives MHz with exactly the four decimals
// shown: 1000500 is 100.0500.
struct ClockCase {
    std::uint32_t reg;  // units of 100 Hz
    // Serves both as the expected text and, through ByText, as the name of the test case.
    const char* shown;
    bool passes;
};

// Adds only the parameter interface, since CheckTest already derives from ::testing::Test and
// TestWithParam would bring in a second one.
class CheckClock : public CheckTest, public ::testing::WithParamInterface<ClockCase> {};

// 100.05 MHz is exactly 0.05 away and fails, although 100.05 - 100 < 0.05 in binary.
TEST_P(CheckClock, StatusStageJudgesTheClockAsPrinted) {
    board.regs[REG_SAMPLE_CLOCK] = GetParam().reg;
    start_serial(board);
    const auto lines = lines_of(check().out);
    ASSERT_GE(lines.size(), 4u);
    // Everything else on the line is in order, so the tag depends on the clock alone.
    EXPECT_EQ(lines[3], fmt::format("[{}] 系统状态：电源 5/5 路正常，ADC 对齐 3/3 个槽位，采样时钟 {} MHz，温度 41.5 °C",
                                    GetParam().passes ? "通过" : "失败", GetParam().shown));
}

// Each side of 100 MHz gets a value 0.04 away, which passes, and one exactly 0.05 away, which
// fails.
INSTANTIATE_TEST_SUITE_P(Edges, CheckClock,
                         ::testing::Values(ClockCase{1000400, "100.0400", true}, ClockCase{1000500, "100.0500", false},
                                           ClockCase{999600, "99.9600", true}, ClockCase{999500, "99.9500", false}),
                         test::ByText<&ClockCase::shown>{});

TEST_F(CheckTest, SerialStagesReportWhatTheCardLacks) {
    board.regs[REG_LASER] = 0x20;  // SFP0 off, SFP1 on
    // 0xE leaves bit 0 clear, which costs one supply of five; 7 in bits 16 to 18 marks all three
    // slots as aligned.
    board.regs[REG_BOARD_STATUS] = 0xE | (7u << 16);
    board.adc_on = false;
    start_serial(board, {.faults = {}, .boot_selftest = false});
    const auto lines = lines_of(check().out);
    // Failed stages do not end the serial part: the laser stage still runs and passes after two
    // failures.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[2], "[失败] 开机自检：没有运行");
    EXPECT_EQ(lines[3], "[失败] 系统状态：电源 4/5 路正常，ADC 对齐 3/3 个槽位，采样时钟 100.0000 MHz，温度 41.5 °C");
    EXPECT_EQ(lines[4], "[通过] 激光：SFP0 原来是关的，已打开");
    // Bit 4 was added for SFP0 and bit 5 kept for SFP1: 0x20 becomes 0x30.
    EXPECT_EQ(board.regs[REG_LASER], 0x30u);
    EXPECT_EQ(lines[5], "[失败] 各路读数：0 路有读数，无数据：S0A S0B S0C S0D S1A S1B S1C S1D S2A S2B S2C S2D");
}

TEST_F(CheckTest, FailedSelftestNamesItsCount) {
    // Bit 31 is set, bit 30 is clear and the low bits hold the count, 3. The boot self-test is
    // turned off below so that this value is the one reported.
    board.regs[REG_SELFTEST] = 0x80000003;
    start_serial(board, {.faults = {}, .boot_selftest = false});
    const auto lines = lines_of(check().out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[失败] 开机自检：3 项失败（kestrix selftest --run）");
}

// The readings stage counts inputs, not answer lines: S0A named twice does not make
// up for S0B, which the answer leaves out.
TEST_F(CheckTest, ReadingsStageCountsInputsNotLines) {
    std::string readings;
    // Twelve lines but eleven different names: a count of lines would reach 12 and pass the stage.
    for (const char* name : {"S0A", "S0A", "S0C", "S0D", "S1A", "S1B", "S1C", "S1D", "S2A", "S2B", "S2C", "S2D"})
        readings += fmt::format("+READ: {} mean 1.000 rms 2.000 min -3.00 max 4.00\r\n", name);
    // Scripted answers keyed by command. The status answer gives the lasers as on/off, so SFP0 is
    // already on and the script holds no command to switch it.
    PtyCard serial({
        {"AT", {"OK\r\n"}},
        {"ATI",
         {"Q7B240R, 12 channels in 3 slots\r\nPL firmware 1.4.2, build B1\r\nmanagement program 1.3.0, built today\r\n"
          "OK\r\n"}},
        {"AT+SELFTEST?", {"+SELFTEST: PASS, 0 failed (0x00000000)\r\nOK\r\n"}},
        {"AT+STATUS?",
         {"+STATUS: IO_OK=1 CORE_PG=1 POSITIVE_PG=1 VIN_FAULT_N=1 SERVICE_IRQ_N=1\r\n"
          "+STATUS: uptime 10.0 s, selftest 0x00000000, die temperature 40.0 C, SYS100 100.0 MHz\r\n"
          "+STATUS: ADC0..2: power on, receivers active, aligned 111, taps 1/2/3, running 0, FIFO errors 0x0\r\n"
          "+STATUS: SFP lasers:on/off, host 127.0.0.1\r\nOK\r\n"}},
        {"AT+READ=ALL,1", {readings + "OK\r\n"}},
    });
    const auto lines = lines_of(check(serial.port_name()).out);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[4], "[通过] 激光：SFP0 已打开");
    EXPECT_EQ(lines[5], "[失败] 各路读数：11 路有读数，无数据：");
}

}  // namespace
}  // namespace kestrix::test
