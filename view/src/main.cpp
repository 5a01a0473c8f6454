// kestrix-view: serves a page that shows the card's inputs live, on loopback by default.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "guard.hpp"
#include "kestrix/ipv4.hpp"
#include "kestrix/program.hpp"
#include "hub.hpp"
#include "options.hpp"
#include "server.hpp"
#include "watch.hpp"

namespace {

using namespace kestrix::view;

// 128 bits from the system's random source, as hex.
std::string new_token() {
    std::random_device source;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
    return out;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    const auto line = kestrix::read_command_line(argc, argv, parse_options, "kestrix-view", KESTRIX_VIEW_VERSION, help_text());
    if (!line.options) return line.exit_code;
    const auto& options = line.options;
    // Blocked before any thread starts, so that only the waiting thread below takes them.
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    GuardConfig guard;
    guard.loopback = is_loopback(options->listen_ip);
    guard.allow_control = options->allow_control;
    guard.token = new_token();

    httplib::Server server;
    server.set_keep_alive_timeout(2);
    const std::string listen = kestrix::platform::format_ipv4(options->listen_ip);
    const int port = options->http_port == 0 ? server.bind_to_any_port(listen)
                                             : (server.bind_to_port(listen, options->http_port) ? options->http_port : -1);
    if (port <= 0) {
        fmt::print(stderr, "错误：不能在 {}:{} 上提供网页（端口被占用？--http-port 0 由系统分配）\n", listen,
                   options->http_port);
        return 1;
    }
    guard.port = static_cast<std::uint16_t>(port);

    Hub hub;
    WatchConfig watch_config;
    watch_config.ip = options->card_ip;
    watch_config.ctrl_port = options->ctrl_port;
    watch_config.serial_port = options->serial_port;
    watch_config.allow_control = options->allow_control;
    CardWatch watch(watch_config, hub);
    install_routes(server, guard, hub, watch);

    // On 0.0.0.0 the page is reached through one of the machine's addresses; loopback
    // is the one this machine surely has.
    const std::string host = options->listen_ip == 0 ? "127.0.0.1" : listen;
    const bool token_in_url = !guard.loopback || guard.allow_control;
    fmt::print("kestrix-view：采集卡 {}:{}{}\n", kestrix::platform::format_ipv4(options->card_ip), options->ctrl_port,
               options->serial_port ? fmt::format("，串口 {}", *options->serial_port) : std::string("，没有串口（不显示电压）"));
    if (!guard.loopback) fmt::print("注意：网页在 {} 上对网络开放；读数和操作都要带令牌 {}（打开下面的网址即可）\n", listen, guard.token);
    if (guard.allow_control) fmt::print("注意：已允许在网页上设置量程和激光（--allow-control）\n");
    fmt::print("在浏览器中打开：http://{}:{}/{}\n", host, port, token_in_url ? "?token=" + guard.token : "");
    std::fflush(stdout);

    watch.start();
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        hub.close();
        server.stop();
    });
    const bool served = server.listen_after_bind();
    if (!served) {
        // The server ended by itself: let the waiting thread go too.
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    return served ? 0 : 1;
}
