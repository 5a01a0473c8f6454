// The command line, the hub that hands messages to the pages, and the JSON text of kestrix-view.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "hub.hpp"
#include "json.hpp"
#include "options.hpp"

namespace kestrix::view {
namespace {

using namespace std::chrono_literals;

// The lookup function receives nothing but a name, so the variables of the current case reach it
// through this global.
std::map<std::string, std::string> g_env;
// An unset variable gives nullopt and an empty one gives "", so the parser can be tested on both.
std::optional<std::string> fake_env(const char* name) {
    auto it = g_env.find(name);
    if (it == g_env.end()) return std::nullopt;
    return it->second;
}

// Replaces the whole environment before parsing, so no variable of an earlier call is left over.
Result<Options> parse(std::map<std::string, std::string> env, std::vector<std::string> args) {
    g_env = std::move(env);
    return parse_options(args, fake_env);
}

// Addresses are held as 32-bit numbers with the first octet in the highest byte: 127 becomes 0x7F
// at the front and the closing 5 becomes 0x05.
TEST(ViewOptions, TheCardIsNamedAsForKestrix) {
    auto o = parse({{"KESTRIX_IP", "127.0.0.5"}, {"KESTRIX_CTRL_PORT", "40001"}, {"KESTRIX_PORT", "/dev/pts/9"}}, {});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->card_ip, 0x7F000005u);
    EXPECT_EQ(o->ctrl_port, 40001);
    EXPECT_EQ(o->serial_port, "/dev/pts/9");
    EXPECT_EQ(o->listen_ip, 0x7F000001u);
    EXPECT_FALSE(o->allow_control);

    // Options on the command line win over the environment: the address ends in 9, not in the 5 of
    // KESTRIX_IP.
    o = parse({{"KESTRIX_IP", "127.0.0.5"}, {"KESTRIX_PORT", ""}}, {"--ip", "127.0.0.9", "-p", "/dev/ttyACM0"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->card_ip, 0x7F000009u);
    EXPECT_EQ(o->serial_port, "/dev/ttyACM0");

    o = parse({{"KESTRIX_PORT", ""}}, {});
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->serial_port) << "an empty KESTRIX_PORT counts as unset";
    EXPECT_EQ(o->card_ip, 0xC0A80180u);
}

// Listening on every interface is not loopback, and port 0 is accepted.
TEST(ViewOptions, OwnOptions) {
    auto o = parse({}, {"--listen", "0.0.0.0", "--http-port", "0", "--allow-control"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->listen_ip, 0u);
    EXPECT_FALSE(is_loopback(o->listen_ip));
    EXPECT_EQ(o->http_port, 0);
    EXPECT_TRUE(o->allow_control);
}

// 65536 is one more than a 16-bit port can hold, an option without its value is refused, and
// addresses must have four numeric parts; names are not looked up.
TEST(ViewOptions, Refusals) {
    const std::vector<std::vector<std::string>> bad = {
        {"--http-port", "65536"}, {"--http-port", "-1"}, {"--http-port", ""}, {"--http-port"},
        {"--listen", "localhost"}, {"--listen", "1.2.3.4.5"}, {"--listen", "1.2.3"}, {"--ip", "192.168.1"},
        {"--bogus"}, {"monitor"},
    };
    for (const auto& args : bad) {
        auto o = parse({}, args);
        ASSERT_FALSE(o) << args.front();
        EXPECT_EQ(o.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_FALSE(o.error().message().empty());
    }
    EXPECT_FALSE(parse({{"KESTRIX_IP", "card.local"}}, {})) << "a bad KESTRIX_IP is an error, as for kestrix";
}

// Two stats messages arrive before the page asks, so it gets the second only. The topics come out
// in the fixed order status, raw, stats: the late page sees raw before stats although stats was
// published first. A wait of 0ms makes next() return at once.
TEST(ViewHub, APageGetsTheLatestOfItsTopicsOnly) {
    Hub hub;
    Hub::Reader page = hub.join(1);
    // The mask has one bit per window with a reader: window 1 gives 1 << 1 = 0b010.
    EXPECT_EQ(hub.wanted_windows(), 0b010u);
    hub.publish(Topic::Status, R"({"state":"ok"})");
    hub.publish(stats_topic(1), "first");
    hub.publish(stats_topic(1), "second");
    hub.publish(stats_topic(2), "other window");
    EXPECT_EQ(hub.next(page, 0ms), "event: status\ndata: {\"state\":\"ok\"}\n\nevent: stats\ndata: second\n\n");
    EXPECT_EQ(hub.next(page, 0ms), "") << "nothing new";
    hub.publish(Topic::Raw, "{}");
    EXPECT_EQ(hub.next(page, 0ms), "event: raw\ndata: {}\n\n");

    Hub::Reader late = hub.join(2);
    EXPECT_EQ(hub.wanted_windows(), 0b110u);
    EXPECT_EQ(hub.next(late, 0ms),
              "event: status\ndata: {\"state\":\"ok\"}\n\nevent: raw\ndata: {}\n\nevent: stats\ndata: other window\n\n")
        << "a page that joins late starts from the latest messages";
    hub.leave(page);
    EXPECT_EQ(hub.wanted_windows(), 0b100u);
    hub.leave(late);
    EXPECT_EQ(hub.wanted_windows(), 0u);
}

// The wait of 30s is far longer than the 20ms before close(), so it is meant to end by the
// wake-up. Should close() run first, next() sees the closed flag before it waits.
TEST(ViewHub, CloseWakesAWaitingPage) {
    Hub hub;
    Hub::Reader page = hub.join(0);
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        hub.close();
    });
    EXPECT_EQ(hub.next(page, 30s), "");
    // The thread uses hub by reference and must be joined before either is destroyed; destroying a
    // joinable thread ends the program.
    closer.join();
    EXPECT_TRUE(hub.closed());
}

TEST(ViewJson, TextFromElsewhereIsEscaped) {
    EXPECT_EQ(json_string("a\"b\\c\nd\te\x01 S0A：±10 V"), "\"a\\\"b\\\\c\\nd\\te\\u0001 S0A：±10 V\"");
}

}  // namespace
}  // namespace kestrix::view
