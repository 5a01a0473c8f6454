// kestrix-sim: serves the simulated card until a signal, or while one command runs.
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "mgmt_card.hpp"
#include "options.hpp"
#include "platform/udp.hpp"

// Arguments are parsed first, so bad options exit with 2 and help exits with 0 before any card
// exists. The stop signals are then blocked, and the card and its serial port are started; a
// failure of either exits with 1. From there the process either spawns the given command and takes
// over its exit status, or sleeps until a stop signal arrives. Both paths stop the card before
// returning.
extern char** environ;

namespace {

using kestrix::sim::SerialPty;
using kestrix::sim::SimCard;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Runs the command with the card's environment; SIGINT and SIGTERM sent to kestrix-sim
// are passed on to it. Returns its exit status (128 + signal when a signal ended it).
int run_command(const std::vector<std::string>& command, const SimCard& card, const SerialPty& serial) {
    // Set in this process's own environment, which the child gets through environ, so these must
    // come before the spawn.
    setenv("KESTRIX_IP", kestrix::platform::format_ipv4(card.ip()).c_str(), 1);
    setenv("KESTRIX_CTRL_PORT", std::to_string(card.ctrl_port()).c_str(), 1);
    setenv("KESTRIX_DATA_PORT", std::to_string(card.data_port()).c_str(), 1);
    setenv("KESTRIX_PORT", serial.path().c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A spawned child inherits the blocked mask set in main; without an empty mask, the signals
    // passed on below would stay pending in it.
    sigset_t none, defaults = stop_signals();
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    int rc = posix_spawnp(&child, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawnp returns the error number itself, so errno is not consulted.
        fmt::print(stderr, "kestrix-sim: cannot run {}: {}\n", command[0], std::strerror(rc));
        return 127;
    }
    sigset_t set = stop_signals();
    timespec tick{0, 50'000'000};
    for (;;) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        // A child ended by SIGTERM (15) gives 143.
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Doubles as the loop's pause: after 50 ms without a signal it returns -1 and the child is
        // polled again.
        int sig = sigtimedwait(&set, nullptr, &tick);
        // The child has not been reaped yet, so its pid cannot belong to another process.
        if (sig > 0) kill(child, sig);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = kestrix::sim::parse_options(args);
    if (!options) {
        fmt::print(stderr, "kestrix-sim: {}\n", options.error().message());
        return 2;
    }
    if (options->help) {
        fmt::print("{}", kestrix::sim::help_text());
        return 0;
    }
    // Blocked before the card's threads start, so that only sigwait below receives them.
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    SimCard card(options->sim);
    if (auto r = card.start(); !r) {
        fmt::print(stderr, "kestrix-sim: {}\n", r.error().display());
        return 1;
    }
    kestrix::sim::MgmtCard management(card.state());
    auto serial = SerialPty::start(management, options->serial);
    if (!serial) {
        fmt::print(stderr, "kestrix-sim: serial port: {}\n", serial.error().display());
        return 1;
    }
    std::string endpoints =
        kestrix::sim::endpoints_text(card.ip(), card.ctrl_port(), card.data_port(), (*serial)->path());
    if (!options->command.empty()) {
        // Goes to stderr, leaving stdout to the command's own output.
        fmt::print(stderr, "{}", endpoints);
        int status = run_command(options->command, card, **serial);
        card.stop();
        return status;
    }
    fmt::print("{}", endpoints);
    // A piped stdout is fully buffered, so without the flush a reader would not see the endpoints
    // while sigwait blocks.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    card.stop();
    return 0;
}
