// A `kestrix acquire` killed in the middle of an endless run leaves the card running and
// waiting for it; the register write the README gives stops that run from the command line,
// and the next acquisition gets every point.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "acquire_support.hpp"
#include "kestrix/regmap.hpp"
#include "process.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

// Starts kestrix with `args` under `env` (on top of this environment), its output dropped.
pid_t spawn_kestrix(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> words = {KESTRIX_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    for (auto& v : vars) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Waits (generously) for `done`; false if it never came.
template <typename Done>
bool eventually(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(RunRecovery, RunOfAKilledProgramIsStoppedByARegisterWriteAndTheNextRunIsWhole) {
    LoopbackCard card;
    sim::CardState& state = card.state();
    const pid_t pid = spawn_kestrix({"acquire", "--ch", "all", "--rate", "1e6", "-n", "4000000000"}, card.env());
    ASSERT_GT(pid, 0);
    const bool streaming = eventually([&] { return state.read_register(REG_ACQ_POINTS) > 0; });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(streaming) << "the run never started";
    // Nobody acknowledges any more: the card fills its window (16384 packets) and waits.
    ASSERT_TRUE(eventually([&] {
        return state.read_register(REG_NET_COUNTERS) - state.read_register(REG_NET_COUNTERS + 4) >= 16384;
    })) << "the card never filled its window";
    ASSERT_TRUE(state.running());

    const ProcessResult stop = run_kestrix({"reg", "0x124", "2"}, card.env());
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(stop.out.starts_with("0x124 = 0x0000000")) << stop.out;
    ASSERT_TRUE(eventually([&] { return !state.running(); })) << "STOP did not end the run";

    const ProcessResult next = run_kestrix({"acquire", "--ch", "S0A", "-n", "5000"}, card.env());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(next.out.starts_with("收到 5000 点 × 1 路")) << next.out;
}

}  // namespace
}  // namespace kestrix::test
