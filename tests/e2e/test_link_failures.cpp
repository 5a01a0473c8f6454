// The optical-link commands when the card cannot be reached or the command line is wrong.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/udp.hpp"
#include "process.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

const std::string kNoAnswer =
    "错误：设备 127.0.0.1 没有应答。请检查：激光已打开（kestrix sfp on）；光纤接在 SFP0；主机网卡与设备同网段（如 "
    "192.168.1.100/24）；设备 IP 没有改过（kestrix net）\n";

// A loopback port with a socket behind it that never answers.
struct SilentCard {
    SilentCard() : socket(platform::UdpSocket::open().value()) {
        // Port 0 makes the system pick a free port, so tests can run side by side. The real number
        // exists after the bind, hence the order with the next line.
        socket.bind({0x7F000001, 0}).value();
        port = socket.local_endpoint().value().port;
    }
    std::map<std::string, std::string> env() const {
        return {{"KESTRIX_IP", "127.0.0.1"},
                {"KESTRIX_CTRL_PORT", std::to_string(port)},
                {"KESTRIX_DATA_PORT", std::to_string(port)},
                {"KESTRIX_HOST_PORT", "0"}};
    }
    platform::UdpSocket socket;
    std::uint16_t port = 0;
};

TEST(LinkFailures, SilentCardFailsAfterEveryAttempt) {
    SilentCard card;
    auto closed_port_env = SilentCard().env();  // its socket is gone: the port answers with ICMP unreachable
    for (const auto& env : {card.env(), closed_port_env}) {
        const auto started = std::chrono::steady_clock::now();
        auto r = run_kestrix({"reg", "0"}, env);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kNoAnswer);
        EXPECT_EQ(r.status, 1);
        EXPECT_GE(elapsed, 1600ms);  // 8 attempts of 200 ms, none cut short
    }
}

TEST(LinkFailures, CommandsConnectBeforeLookingAtTheirOptions) {
    SilentCard card;
    // Window 5 is outside the range 0 to 2. Even so, the expected error is the missing answer,
    // because the connection is tried first.
    for (const auto& args : std::vector<std::vector<std::string>>{{"monitor", "--window", "5"},
                                                                  {"raw", "--dec", "300"}}) {
        auto r = run_kestrix(args, card.env());
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, kNoAnswer) << args[0];
        EXPECT_EQ(r.status, 1) << args[0];
    }
}

// The card behind these runs is silent, so a command that went as far as connecting would end with
// kNoAnswer. The exact match on another message therefore shows that the check came first.
TEST(LinkFailures, BadCommandLinesFailBeforeAnythingIsSent) {
    SilentCard card;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
    };
    auto env = card.env();
    auto bad_host_port = env;
    bad_host_port["KESTRIX_HOST_PORT"] = "abc";
    // Several values sit just past a limit: 0x10000 is 65536, one more than 16 bits hold, and 256
    // is one more than an octet holds. In the "--ip" case the option takes the next word,
    // "--watch", as its value.
    const Case cases[] = {
        {{"reg"}, env, "错误：用法：kestrix reg <地址> [值]\n"},
        {{"reg", "0x10000"}, env, "错误：寄存器地址超出 16 bit\n"},
        {{"reg", "0x"}, env, "错误：\"0x\" 不是数值（十进制，或 0x 开头的十六进制）\n"},
        {{"reg", "0", "-1"}, env, "错误：\"-1\" 不是数值（十进制，或 0x 开头的十六进制）\n"},
        {{"link"}, bad_host_port, "错误：本机端口 \"abc\" 无效\n"},
        {{"raw", "--host-port", "70000"}, env, "错误：本机端口 \"70000\" 无效\n"},
        {{"--ip", "--watch", "link"}, env, "错误：\"--watch\" 不是 IPv4 地址\n"},
        {{"dev", "--ip", "10.0.0.256"}, env, "错误：\"10.0.0.256\" 不是 IPv4 地址\n"},
    };
    for (const auto& c : cases) {
        auto r = run_kestrix(c.args, c.env);
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
    }
}

}  // namespace
}  // namespace kestrix::test
