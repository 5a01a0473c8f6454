// The serial commands run as processes against the simulated card's pseudo-terminal
// (kestrix-sim ... -- kestrix ...), and against a scripted card for answers the
// simulated card does not give.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "../unit/pty_card.hpp"
#include "platform/serial.hpp"
#include "process.hpp"

namespace kestrix::test {
namespace {

// The simulated card's command line, up to "--".
std::vector<std::string> sim_argv(const std::vector<std::string>& sim_options) {
    // Port 0 leaves both UDP ports to the system, so simulators of parallel tests do not meet. The
    // words a caller adds after "--" are the command the simulator runs.
    std::vector<std::string> argv = {KESTRIX_SIM_BIN, "--ctrl-port", "0", "--data-port", "0"};
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    argv.push_back("--");
    return argv;
}

// kestrix with `args` while a simulated card (with `sim_options`) serves; KESTRIX_PORT
// comes from the card. The card's own two banner lines are taken off standard error.
ProcessResult on_sim(const std::vector<std::string>& sim_options, const std::vector<std::string>& args,
                     const std::string& input = {}) {
    auto argv = sim_argv(sim_options);
    argv.push_back(KESTRIX_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv, {{"KESTRIX_PORT", ""}}, input);
    // The banners are removed in the order they are printed, and only at the very start of the
    // text. Each match drops one line with its newline, or everything if there is no newline. What
    // is left can be compared exactly with kestrix's own messages.
    for (const char* banner : {"kestrix-sim: ", "export KESTRIX_IP"}) {
        if (!r.err.starts_with(banner)) continue;
        const auto lf = r.err.find('\n');
        r.err.erase(0, lf == std::string::npos ? r.err.size() : lf + 1);
    }
    return r;
}

// Several kestrix runs against one simulated card, through a shell; the script calls the tool $K.
ProcessResult script_on_sim(const std::vector<std::string>& sim_options, const std::string& script) {
    auto argv = sim_argv(sim_options);
    // The shell's status is that of the last command in the script, so a script that needs an
    // earlier status prints it with echo. Unlike on_sim, the banner lines stay in standard error,
    // which is why callers search it or check its end.
    argv.insert(argv.end(), {"sh", "-c", std::string("K=") + KESTRIX_BIN + "; " + script});
    return run_process(argv, {{"KESTRIX_PORT", ""}});
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(SerialCommands, InfoOfAHealthyCard) {
    auto r = on_sim({}, {"info"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 13u) << r.out;
    // The uptime depends on how long the card has been up; its form does not.
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("运行时间          [0-9]+ s"))) << lines[4];
    // Once its form is checked, the line is cut down to its label, so that the whole list can be
    // compared in one step.
    lines[4] = "运行时间";
    const std::vector<std::string> want = {
        "型号              Q7B240R，12 路输入，3 个槽位",
        "PL 固件           1.4.2（2025-11-20 14:30:15）",
        "管理程序          1.3.0（2026-03-02 10:20:11）",
        "开机自检          通过",
        "运行时间",
        "电源              5 路全部正常",
        "芯片温度          38.0 °C",
        "采样时钟          100.0000 MHz",
        "ADC               上电 是，已对齐 3/3 个槽位，FIFO 错误 0",
        "采集运行中        否",
        "激光              SFP0 关，SFP1 关",
        "网络（使用中）    IP 127.0.0.1  网关 127.0.0.1  掩码 255.0.0.0  上位机 127.0.0.1",
        "网络（Flash 保存）无，上电用默认值",
    };
    EXPECT_EQ(lines, want);
}

TEST(SerialCommands, InfoFallsBackToTheStatusHostWhenNetIsRefused) {
    // Two unusual conditions share one run: no self-test at boot, and a card that refuses the
    // network query.
    auto r = on_sim({"--serial-refuse", "AT+NET?", "--no-boot-selftest"}, {"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("开机自检          未运行\n"), std::string::npos) << r.out;
    // The check on the end of the output shows that the single host line stands in place of both
    // network lines. Its address comes from the status answer.
    EXPECT_TRUE(r.out.ends_with("激光              SFP0 关，SFP1 关\n上位机 IP         127.0.0.1\n")) << r.out;
}

// A card whose answers the simulated card cannot give: a power signal down, a failed
// self-test, settings saved in flash, a fractional uptime.
TEST(SerialCommands, InfoOfAScriptedCardWithFaults) {
    // Each entry pairs a command with the answer to send for it. The values are chosen so that a
    // fixed text or a swapped field would show up: one power signal of five is down, one slot of
    // three is not aligned and just the second laser is on.
    PtyCard card({
        {"AT", {"OK\r\n"}},
        {"ATI",
         {"Q7B240R, 12 channels in 3 slots\r\nPL firmware 2.0.1, build B7\r\nmanagement program 3.1, built today\r\n"
          "OK\r\n"}},
        {"AT+SELFTEST?", {"+SELFTEST: FAIL, 2 failed (0x80000002)\r\nOK\r\n"}},
        {"AT+STATUS?",
         {"IO_OK=1 CORE_PG=0 POSITIVE_PG=1 VIN_FAULT_N=1 SERVICE_IRQ_N=1\r\n"
          "uptime 3725.4 s, selftest 0x80000002, die temperature 51.26 C, SYS100 99.99994 MHz\r\n"
          "ADC0..2: power on, receivers active, aligned 110, taps 1/2/3, running 1, FIFO errors 0x1F\r\n"
          "SFP lasers:off/on, host 10.1.2.3\r\nOK\r\n"}},
        {"AT+NET?",
         {"+NET: in use: ip 10.1.2.9 gateway 10.1.2.1 mask 255.255.255.0 host 10.1.2.3\r\n"
          "+NET: stored: ip 10.1.2.9 gateway 10.1.2.1 mask 255.255.0.0 host 10.1.2.4\r\nOK\r\n"}},
    });
    auto r = run_kestrix({"info"}, {{"KESTRIX_PORT", card.port_name()}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The values are converted on the way. CORE_PG=0 is the second power flag and gives the false
    // in second place; "aligned 110" counts as 2/3; 0x1F prints as 31. Rounding turns 51.26 into
    // 51.3 and 99.99994 into 99.9999, and 3725.4 s appears as 3725.
    EXPECT_EQ(r.out,
              "型号              Q7B240R，12 路输入，3 个槽位\n"
              "PL 固件           2.0.1（B7）\n"
              "管理程序          3.1（today）\n"
              "开机自检          未通过，2 项失败\n"
              "运行时间          3725 s\n"
              "电源              异常 [true, false, true, true, true]\n"
              "芯片温度          51.3 °C\n"
              "采样时钟          99.9999 MHz\n"
              "ADC               上电 是，已对齐 2/3 个槽位，FIFO 错误 31\n"
              "采集运行中        是\n"
              "激光              SFP0 关，SFP1 开\n"
              "网络（使用中）    IP 10.1.2.9  网关 10.1.2.1  掩码 255.255.255.0  上位机 10.1.2.3\n"
              "网络（Flash 保存）IP 10.1.2.9  网关 10.1.2.1  掩码 255.255.0.0  上位机 10.1.2.4\n");
}

TEST(SerialCommands, AtOneShotCountsFailures) {
    // A command that fails does not stop the ones after it. Failures are counted, and the total
    // decides the message and the exit status at the end.
    auto r = on_sim({}, {"at", "ATI", "AT+FOO"});
    EXPECT_EQ(r.out,
              "> ATI\n"
              "Q7B240R data acquisition card, 12 channels in 3 slots\n"
              "PL firmware 1.4.2, build 2025-11-20 14:30:15\n"
              "management program 1.3.0, built 2026-03-02 10:20:11\n"
              "OK\n"
              "> AT+FOO\n"
              "+ERROR: unknown command\n"
              "ERROR\n");
    EXPECT_EQ(r.err, "错误：1 条指令失败\n");
    EXPECT_EQ(r.status, 1);

    // "AT+" and 156 letters make 159 characters, one more than the limit. The error takes the
    // place of an answer, and the AT after it still runs.
    const std::string too_long = "AT+" + std::string(156, 'X');
    r = on_sim({}, {"at", too_long, "AT"});
    EXPECT_EQ(r.out, "> " + too_long + "\ninvalid argument: AT command: one line of at most 158 characters\n> AT\nOK\n");
    EXPECT_EQ(r.err, "错误：1 条指令失败\n");
}

TEST(SerialCommands, AtAnswerAfterItsTimeOutIsNotTakenForTheNextCommand) {
    // Silent past the 8 s of the first command, then the card answers it, and the next.
    auto r = on_sim({"--serial-late", "AT+UPTIME?", "8.5"}, {"at", "AT+UPTIME?", "AT+HOSTIP?"});
    EXPECT_EQ(r.out,
              "> AT+UPTIME?\n"
              "timeout: AT+UPTIME?: no OK / ERROR within 8s\n"
              "> AT+HOSTIP?\n"
              "+HOSTIP: 127.0.0.1\n"
              "OK\n");
    EXPECT_EQ(r.err, "错误：1 条指令失败\n");
}

TEST(SerialCommands, AtInteractiveTrimsAndStopsAtExit) {
    // One input covers several rules: spaces around a command are cut, "Exit" works in any case,
    // and the line after it is not run, since there is one OK in the output. Commands are not
    // echoed, and a failed one leaves the status at 0, unlike in the one-shot form.
    auto r = on_sim({}, {"at"}, "  AT+SFP=1  \nAT+NOPE\nExit\nAT+SFP=3\n");
    EXPECT_EQ(r.err, "AT 交互方式：每行一条指令，AT+HELP 列出指令，空行或 exit 退出\n");
    EXPECT_EQ(r.out, "OK\n+ERROR: unknown command\nERROR\n");
    EXPECT_EQ(r.status, 0);

    // The end of the input ends it too; the lasers show what was sent before "Exit".
    r = script_on_sim({}, "printf 'AT+SFP=1\\n' | $K at >/dev/null 2>&1; $K sfp");
    EXPECT_TRUE(r.out.ends_with("激光：SFP0 开，SFP1 关\n")) << r.out;
}

TEST(SerialCommands, AnswerFaultsDoNotDisturbTheCommands) {
    // Answers in small pieces, a stray line after every OK, invalid UTF-8 first in every answer.
    auto r = on_sim({"--serial-split", "--serial-stray", "--serial-bad-utf8"}, {"range"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "S0A ±10 V    S0B ±10 V    S0C ±10 V    S0D ±10 V\n"
              "S1A ±10 V    S1B ±10 V    S1C ±10 V    S1D ±10 V\n"
              "S2A ±10 V    S2B ±10 V    S2C ±10 V    S2D ±10 V\n");
}

TEST(SerialCommands, RangeSetsAndShows) {
    auto r = on_sim({}, {"range", "S0A", "±5"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "S0A ±5 V    S0B ±10 V    S0C ±10 V    S0D ±10 V\n"
              "S1A ±10 V    S1B ±10 V    S1C ±10 V    S1D ±10 V\n"
              "S2A ±10 V    S2B ±10 V    S2C ±10 V    S2D ±10 V\n");
    // A slot name sets its four inputs at once, lower case is accepted, and "+-" can be typed for
    // "±".
    r = on_sim({}, {"range", "s2", "+-2"});
    EXPECT_TRUE(r.out.ends_with("S2A ±2 V    S2B ±2 V    S2C ±2 V    S2D ±2 V\n")) << r.out;

    // The order of the checks shows in which message wins when two things are wrong. The number of
    // words comes first, then whether the range is a number, then the target, and last whether the
    // range is 10, 5 or 2. "S9 abc" therefore complains about abc, while "S9 5" complains about
    // S9.
    const std::pair<std::vector<std::string>, const char*> refusals[] = {
        {{"range", "S0A", "7"}, "错误：invalid argument: range 7 V (10, 5 or 2)\n"},
        {{"range", "S9", "abc"}, "错误：量程 \"abc\" 无效（10、5 或 2）\n"},
        {{"range", "S9", "5"}, "错误：\"S9\" 不是输入名（S0A..S2D、S0..S2 或 ALL）\n"},
        // A number of any size is a number: the target is checked before its value.
        {{"range", "S9", "99999999999"}, "错误：\"S9\" 不是输入名（S0A..S2D、S0..S2 或 ALL）\n"},
        {{"range", "S0A", "±99999999999"}, "错误：invalid argument: range 99999999999 V (10, 5 or 2)\n"},
        {{"range", "S0A"}, "错误：用法：kestrix range <对象> <10|5|2>\n"},
    };
    for (const auto& [args, err] : refusals) {
        // Every refusal runs against a new card, so the cases do not depend on their order.
        r = on_sim({}, args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, 1);
    }
}

TEST(SerialCommands, ReadShowsCodesAndVolts) {
    // S0B is switched to ±5 V on the same card before the read, so the table has to apply a range
    // per input. At ±10 V a volt is 637 codes. At ±5 V the -640 codes for -0.5 V mean 1280 codes
    // per volt.
    auto r = script_on_sim({"--input", "S0A:dc=1", "--input", "S0B:dc=-0.5"},
                           "$K range S0B 5 >/dev/null && $K read S0 --window 2");
    EXPECT_EQ(r.status, 0);
    // The sample count is the window times the 100 MHz clock: 1 s gives 100000000 samples, and the
    // 1 ms window further down gives 100000.
    const std::string head =
        "窗口 1 s（100000000 个采样）；码值 14 bit 有符号，电压按典型灵敏度换算\n"
        "input  range      mean      rms      min      max    mean[V]  rms[mV]\n";
    // This has to stop the test on a mismatch, because the substr below cuts at the length of the
    // heading.
    ASSERT_TRUE(r.out.starts_with(head)) << r.out;
    const auto rows = lines_of(r.out.substr(head.size()));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "S0A    ±10 V     637.00     0.00   637.00   637.00     1.0000    0.000");
    EXPECT_EQ(rows[1], "S0B    ±5 V     -640.00     0.00  -640.00  -640.00    -0.5000    0.000");

    // With the ADCs switched off the row still names the input and its range, but a note stands in
    // place of the numbers.
    r = script_on_sim({}, "$K at AT+ADC=0 >/dev/null && $K read S1B --window 0");
    EXPECT_EQ(r.out,
              "窗口 1 ms（100000 个采样）；码值 14 bit 有符号，电压按典型灵敏度换算\n"
              "input  range      mean      rms      min      max    mean[V]  rms[mV]\n"
              "S1B    ±10 V   无数据（ADC 未上电或未对齐）\n");

    // 3 is the first window past the highest valid one.
    r = on_sim({}, {"read", "--window", "3"});
    EXPECT_EQ(r.err, "错误：invalid argument: window 3 (0..=2)\n");
}

TEST(SerialCommands, NetSetStopsAtTheFirstBadArgumentAndKeepsWhatItSent) {
    auto r = script_on_sim({}, "$K net set ip=10.0.0.2 foo=1.2.3.4; echo status $?; $K net");
    EXPECT_EQ(r.out,
              "status 1\n"
              "网络（使用中）    IP 10.0.0.2  网关 127.0.0.1  掩码 255.0.0.0  上位机 127.0.0.1\n"
              "网络（Flash 保存）无，上电用默认值\n");
    // The simulator's banners are in this text too, so the message is searched for and not
    // compared.
    EXPECT_NE(r.err.find("错误：不认识的网络参数 \"foo\"（ip、gw、mask、host）\n"), std::string::npos) << r.err;

    // The names are accepted in upper case, and netmask works as well as mask.
    r = on_sim({}, {"net", "set", "GW=127.0.0.254", "netmask=255.255.0.0"});
    EXPECT_EQ(r.out,
              "已设置，立即生效；断电后不保留，要保留请执行 kestrix net save\n"
              "网络（使用中）    IP 127.0.0.1  网关 127.0.0.254  掩码 255.255.0.0  上位机 127.0.0.1\n"
              "网络（Flash 保存）无，上电用默认值\n");

    // For each argument the "=" is checked first, then the address, then the name: "Foo=1.2.3" is
    // reported for its address, although Foo is not a known name either. The message repeats the
    // name as typed. Upper case is accepted for names but not for subcommands, as "SHOW"
    // demonstrates.
    const std::pair<std::vector<std::string>, const char*> refusals[] = {
        {{"net", "set"}, "错误：用法：kestrix net set [ip=a.b.c.d] [gw=...] [mask=...] [host=...]\n"},
        {{"net", "set", "ip"}, "错误：\"ip\" 应写成 名称=地址\n"},
        {{"net", "set", "Foo=1.2.3"}, "错误：\"1.2.3\" 不是 IPv4 地址\n"},
        {{"net", "set", "Foo=1.2.3.4"}, "错误：不认识的网络参数 \"Foo\"（ip、gw、mask、host）\n"},
        {{"net", "SHOW"}, "错误：net 的子命令是 show、set、save、default，不是 \"SHOW\"\n"},
    };
    for (const auto& [args, err] : refusals) {
        r = on_sim({}, args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, 1);
    }
}

TEST(SerialCommands, NetSaveAndDefault) {
    auto r = script_on_sim({}, "$K net set host=127.0.0.9 >/dev/null && $K net save && $K net default");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "已保存到 Flash，以后每次上电自动生效\n"
              "网络（使用中）    IP 127.0.0.1  网关 127.0.0.1  掩码 255.0.0.0  上位机 127.0.0.9\n"
              "网络（Flash 保存）IP 127.0.0.1  网关 127.0.0.1  掩码 255.0.0.0  上位机 127.0.0.9\n"
              "已清除保存的参数，恢复默认值\n"
              "网络（使用中）    IP 127.0.0.1  网关 127.0.0.1  掩码 255.0.0.0  上位机 127.0.0.1\n"
              "网络（Flash 保存）无，上电用默认值\n");
}

TEST(SerialCommands, SelftestResultAndRun) {
    auto r = on_sim({}, {"selftest"});
    EXPECT_EQ(r.out, "上次自检：通过\n");
    EXPECT_EQ(r.status, 0);
    // A self-test that has not run is not a failure, so the status stays 0.
    r = on_sim({"--no-boot-selftest"}, {"selftest"});
    EXPECT_EQ(r.out, "自检还没有运行过（kestrix selftest --run）\n");
    EXPECT_EQ(r.status, 0);

    r = on_sim({}, {"selftest", "--run"});
    // The notice goes to standard error, which leaves standard output to the report and its
    // summary.
    EXPECT_EQ(r.err, "重新自检，约 10 s（期间数据面短暂中断）…\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("[PASS] ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("==== self-test result: 0 failed, PASSED ====\n结果：通过，通过 8 项，失败 0 项\n"))
        << r.out;

    // With the ADCs off the self-test fails, and so does the tool.
    r = script_on_sim({}, "$K at AT+ADC=0 >/dev/null; $K selftest --run >/dev/null 2>&1; echo status $?; $K selftest");
    EXPECT_EQ(r.out, "status 1\n上次自检：未通过，4 项失败（kestrix selftest --run 查看完整报告）\n");
    EXPECT_TRUE(r.err.ends_with("错误：自检未通过\n")) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(SerialCommands, SfpSwitchesAndShows) {
    auto r = on_sim({}, {"sfp", "BOTH"});
    EXPECT_EQ(r.out, "激光：SFP0 开，SFP1 开\n");
    // This is a new card with its lasers off; the setting made in the run above ended with its own
    // card.
    r = on_sim({}, {"sfp"});
    EXPECT_EQ(r.out, "激光：SFP0 关，SFP1 关\n");
    // Three settings on one card, each replacing the whole laser state: "0" switches both off, and
    // "1" switches on SFP0 alone.
    r = script_on_sim({}, "$K sfp on >/dev/null && $K sfp 0 && $K sfp 1");
    EXPECT_EQ(r.out, "激光：SFP0 关，SFP1 关\n激光：SFP0 开，SFP1 关\n");
    // Although 0 and 1 are accepted, 2 is not, and the message lists just the words.
    r = on_sim({}, {"sfp", "2"});
    EXPECT_EQ(r.err, "错误：sfp 的参数是 on、off 或 both，不是 \"2\"\n");
    EXPECT_EQ(r.status, 1);
}

TEST(SerialCommands, RegOverTheSerialPort) {
    auto r = on_sim({}, {"reg", "--serial", "0"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0x000 = 0x51423234 (1363292724)\n");
    r = on_sim({}, {"reg", "--serial", "0x124", "1"});
    EXPECT_EQ(r.out, "0x124 = 0x00000001 (1)\n");
    // The card refuses an address that is not a multiple of 4.
    r = on_sim({}, {"reg", "--serial", "0x2"});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("错误：设备拒绝了指令 AT+REG=0x0002（参数无效，或当前状态下不允许）")) << r.err;
}

TEST(SerialCommands, PortFailures) {
    auto r = run_kestrix({"info", "--port", "/dev/kestrix-no-such-port"}, {{"KESTRIX_PORT", ""}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "错误：打不开串口 /dev/kestrix-no-such-port：I/O error: No such file or directory"
              "（被串口终端等其他程序占用？Linux 上需要 dialout 组的权限）\n");
    EXPECT_EQ(r.status, 1);

    // The port is opened before the arguments are looked at.
    r = run_kestrix({"range", "S9"}, {{"KESTRIX_PORT", "/dev/kestrix-no-such-port"}});
    EXPECT_TRUE(r.err.starts_with("错误：打不开串口 /dev/kestrix-no-such-port：")) << r.err;
}

// While another program holds the card's port, kestrix says so and takes none of its
// bytes; once the port is free it works.
TEST(SerialCommands, APortHeldElsewhereIsLeftAlone) {
    PtyCard card({{"AT", {"OK\r\n"}}, {"ATI", {"Q7B240R, 12 channels in 3 slots\r\nOK\r\n"}}});
    // The test itself plays the other program and keeps the port open during the first run.
    auto held = platform::SerialPort::open(card.port_name());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    auto r = run_kestrix({"at", "ATI"}, {{"KESTRIX_PORT", card.port_name()}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：打不开串口 " + card.port_name() +
                         "：I/O error: Device or resource busy（被串口终端等其他程序占用？Linux 上需要 dialout 组的权限）\n");
    EXPECT_EQ(r.status, 1);
    // The card has received nothing, so kestrix gave up before writing a byte to a port that
    // someone else was using.
    EXPECT_TRUE(card.commands().empty());

    *held = platform::SerialPort();
    // The assignment above replaced the held port with an empty one, which releases it. The same
    // command now works, so the earlier failure came from the claim alone.
    r = run_kestrix({"at", "ATI"}, {{"KESTRIX_PORT", card.port_name()}});
    EXPECT_EQ(r.out, "> ATI\nQ7B240R, 12 channels in 3 slots\nOK\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SerialCommands, SilentCardIsNotTakenForACard) {
    // The card's terminal exists and opens, so this is a different failure from a missing port:
    // kestrix sends AT and waits the full 8 s before it reports an error.
    auto r = on_sim({"--serial-silent"}, {"sfp"});
    EXPECT_EQ(r.out, "");
    // A pattern is needed because the number of the pseudo-terminal changes from run to run.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("错误：串口 /dev/pts/[0-9]+ 上没有 AT 应答：timeout: AT: no OK / ERROR "
                                                   "within 8s（板子上电了吗？是不是采集卡的串口？）\n")))
        << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(SerialLog, BootLogUntilReadyIntoAFile) {
    // The process number keeps test runs at the same time from writing to one file.
    const auto path = std::filesystem::temp_directory_path() / ("kestrix-log-" + std::to_string(::getpid()) + ".txt");
    auto r = on_sim({}, {"log", "--boot", "-o", path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("串口 /dev/pts/[0-9]+，115200 8N1；等待开机自检报告，现在给板子上电。Ctrl-C 结束\n")))
        << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    // Every line starts with a time in seconds, padded on the left and with three decimals, as in
    // "[  0.125] text". At least one visible character must follow.
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex("\\[ +[0-9]+\\.[0-9]{3}\\] \\S.*"))) << l;
    // The ready line is what ends the log; no time limit is given here.
    EXPECT_TRUE(lines.back().ends_with("] ready, AT+HELP lists the commands")) << lines.back();
    std::ifstream file(path);
    std::stringstream written;
    written << file.rdbuf();
    // The file has to match the screen byte for byte, times included.
    EXPECT_EQ(written.str(), r.out);
    std::filesystem::remove(path);
}

TEST(SerialLog, TimeLimits) {
    // The card is up already, so it prints nothing more.
    auto r = script_on_sim({}, "$K sfp >/dev/null; $K log --seconds 0.3; echo status $?; $K log --seconds 1 --until x");
    EXPECT_EQ(r.out, "status 0\n");
    EXPECT_TRUE(r.err.ends_with("错误：1 s 内串口没有任何输出（板子上电了吗？）\n")) << r.err;
    EXPECT_EQ(r.status, 1);

    // Here the boot messages do arrive, as the check for non-empty output confirms. The error
    // therefore names the text that was missed and does not ask about power.
    r = on_sim({}, {"log", "--seconds", "1", "--until", "never printed"});
    EXPECT_TRUE(r.err.ends_with("错误：1 s 内没有等到 \"never printed\"\n")) << r.err;
    EXPECT_NE(r.out, "");

    // A negative time is refused as a bad option value, and the port is not mentioned.
    r = on_sim({}, {"log", "--seconds", "-1"});
    EXPECT_EQ(r.err, "错误：选项 --seconds 的值 \"-1\" 无效\n");
}

// Ctrl-C ends log as it always did, by the signal, and the port it held is free
// again for every program (a pseudo-terminal would keep the claim otherwise).
TEST(SerialLog, InterruptLetsThePortGo) {
    PtyCard card({});
    int err_pipe[2];
    // Both ends close by themselves when the child starts kestrix. The copy made by dup2 does not
    // inherit that flag, so standard error stays connected.
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    const std::string bin = KESTRIX_BIN;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        // A test run in the background inherits an ignored interrupt.
        ::signal(SIGINT, SIG_DFL);
        ::execl(bin.c_str(), bin.c_str(), "log", "--port", card.port_name().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    std::string err;
    // The notice with "Ctrl-C" is the sign that the port is open. Without a limit, a kestrix that
    // never printed it would hang the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (err.find("Ctrl-C 结束") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd p{err_pipe[0], POLLIN, 0};
        // Waiting at most 100 ms at a time lets the loop look at the limit even when nothing
        // arrives. A wait without data, or an interrupted one, just goes round again.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const auto n = ::read(err_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        // The notice may arrive split over two reads, so the search runs over all the text so far.
        err.append(buf, static_cast<std::size_t>(n));
    }
    // Both facts are recorded while kestrix still runs and are checked after it has been
    // collected. An assertion that failed here would return at once and leave the child running.
    const bool opened = err.find("Ctrl-C 结束") != std::string::npos;
    const bool claimed = card.port_claimed();
    ::kill(pid, SIGINT);
    int status = 0;
    // A signal to the test process can interrupt the wait, which is then repeated so that status
    // is really filled in.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(err_pipe[0]);
    ASSERT_TRUE(opened) << err;
    EXPECT_TRUE(claimed);
    // The process has to die from the signal itself. A handler that caught it and exited with a
    // number would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_FALSE(card.port_claimed());
}

TEST(SerialLog, WaitsForAPortThatDoesNotAppear) {
    // log waits for a port that is missing, where info gives up at once. The first line is printed
    // when the wait begins and the second when the 0.5 s are over.
    auto r = run_kestrix({"log", "--seconds", "0.5", "--port", "/dev/kestrix-no-such-port"}, {{"KESTRIX_PORT", ""}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "等待串口：/dev/kestrix-no-such-port: No such file or directory\n"
              "错误：串口没有出现：/dev/kestrix-no-such-port: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kestrix::test
