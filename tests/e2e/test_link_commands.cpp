// reg and link run as processes against a register file on loopback whose values
// are chosen to reach every branch of the output.
#include <gtest/gtest.h>

#include "../unit/test_reg_fake_card.hpp"
#include "kestrix/regmap.hpp"
#include "process.hpp"

namespace kestrix::test {
namespace {

std::map<std::string, std::string> env_for(const FakeCard& card) {
    return {{"KESTRIX_IP", "127.0.0.1"},
            {"KESTRIX_CTRL_PORT", std::to_string(card.port())},
            {"KESTRIX_DATA_PORT", std::to_string(card.port())},
            {"KESTRIX_HOST_PORT", "0"}};
}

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
    for (std::uint16_t k = 0; k < 10; ++k) regs[static_cast<std::uint16_t>(REG_NET_COUNTERS + 4 * k)] = 100u + k;
    return regs;
}

TEST(LinkCommands, RegWritesThenPrintsTheValueReadBack) {
    RegisterFile file(card_registers());
    // Writes answer with something else than what they stored.
    FakeCard card([&](const SeenRequest& r) {
        auto replies = file(r);
        if (r.type == TYPE_REG_WRITE) replies[0][20] ^= 0xFF;
        return replies;
    });
    auto r = run_kestrix({"reg", "0x124", "1"}, env_for(card));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0x124 = 0x00000001 (1)\n");
    EXPECT_EQ(r.status, 0);

    r = run_kestrix({"reg", "0X1c"}, env_for(card));
    EXPECT_EQ(r.out, "0x01C = 0x00000000 (0)\n");
    r = run_kestrix({"reg", "0"}, env_for(card));
    EXPECT_EQ(r.out, "0x000 = 0x51423234 (1363292724)\n");
    r = run_kestrix({"reg", "0xFFFC", "4294967295"}, env_for(card));
    EXPECT_EQ(r.out, "0xFFFC = 0xFFFFFFFF (4294967295)\n");
}

TEST(LinkCommands, LinkSummaryOfAnIdleCardWhoseSelfTestHasNotRun) {
    RegisterFile file(card_registers());
    FakeCard card([&](const SeenRequest& r) { return file(r); });
    auto r = run_kestrix({"link"}, env_for(card));
    const std::uint32_t data_port = file.get(REG_HOST_PORT) >> 16;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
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
    regs[REG_BOARD_STATUS] = 0x07 | (1u << 17) | (1u << 22) | (1u << 24);
    regs[REG_SELFTEST] = (1u << 31) | 3;
    regs[REG_LASER] = 1u << 5;
    regs[REG_NET_LINK] = 0;
    RegisterFile file(regs);
    FakeCard card([&](const SeenRequest& r) { return file(r); });
    auto r = run_kestrix({"dev", "--host-port", "0"}, env_for(card));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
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
    regs[REG_SELFTEST] = (1u << 31) | (1u << 30);
    RegisterFile file(regs);
    FakeCard card([&](const SeenRequest& r) { return file(r); });
    auto r = run_kestrix({"link"}, env_for(card));
    EXPECT_NE(r.out.find("\n自检              通过\n"), std::string::npos) << r.out;
}

TEST(LinkCommands, ForeignCardIsRefusedWithBothIdentities) {
    RegisterFile file({{REG_ID, 0x12345678}});
    FakeCard card([&](const SeenRequest& r) { return file(r); });
    auto r = run_kestrix({"link"}, env_for(card));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：连接设备 127.0.0.1 失败：device error: ID register 0x12345678, expected 0x51423234\n");
    EXPECT_EQ(r.status, 1);
}

TEST(LinkCommands, TakenDefaultHostPortFallsBackUnlessChosen) {
    // Hold the default data port (or find it held already: either way it is taken).
    auto holder = platform::UdpSocket::open().value();
    (void)holder.bind({0, 5000});
    RegisterFile file(card_registers());
    FakeCard card([&](const SeenRequest& r) { return file(r); });
    auto env = env_for(card);
    env["KESTRIX_HOST_PORT"] = "";  // unset: the default 5000 applies

    auto r = run_kestrix({"reg", "0"}, env);
    EXPECT_EQ(r.err, "本机 UDP 端口 5000 不可用（Address already in use (os error 98)），改用系统分配的端口\n");
    EXPECT_EQ(r.out, "0x000 = 0x51423234 (1363292724)\n");
    EXPECT_EQ(r.status, 0);

    r = run_kestrix({"reg", "0", "--host-port", "5000"}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：连接设备 127.0.0.1 失败：I/O error: Address already in use (os error 98)\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kestrix::test
