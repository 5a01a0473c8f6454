// Runs that end badly leave a card the next run can use: a run its host stopped reading
// still ends on STOP, a run left by a program that died is stopped from a new handle whose
// own run then comes to it, and arming a large triggered run holds little memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "capi_fixture.hpp"
#include "kestrix/regmap.hpp"

namespace kestrix::capi::test {
namespace {

using namespace std::chrono_literals;

kestrix_device* open_on(sim::SimCard& card) {
    kestrix_device* dev = nullptr;
    EXPECT_EQ(kestrix_open_ex("127.0.0.1", card.ctrl_port(), card.data_port(), 0, 1, 0, &dev), 0)
        << kestrix_last_error();
    return dev;
}

// Waits (generously) until the card's engine is idle; false if it never is.
bool becomes_idle(sim::CardState& card) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (card.running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void expect_whole_acquisition(kestrix_device* dev, std::uint32_t points) {
    auto cfg = generator_config(points);
    kestrix_capture* capture = nullptr;
    ASSERT_EQ(kestrix_acquire(dev, cfg.get(), &capture), 0) << kestrix_last_error();
    auto owner = own(capture);
    EXPECT_EQ(kestrix_capture_points(capture, 0), points);
}

TEST(CapiRecovery, StopEndsARunWhoseHostStoppedReading) {
    sim::CardOptions fast;
    fast.fast = true;  // points as fast as the data plane takes them: 64 MiB wait at once
    SimDevice sim(fast);
    kestrix_device* dev = sim.dev();
    auto endless = generator_config(0);
    ASSERT_EQ(kestrix_configure(dev, endless.get()), 0);
    ASSERT_EQ(kestrix_start(dev), 0);
    // Nothing received: the card holds what it sent until its window is full and waits.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uint32_t held = 0;
    while (held < 4096 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        held = sim.state().read_register(REG_NET_COUNTERS) - sim.state().read_register(REG_NET_COUNTERS + 4);
    }
    ASSERT_GE(held, 4096u) << "the card never filled its window";
    ASSERT_EQ(kestrix_stop(dev), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_finish(dev, nullptr), 0) << kestrix_last_error();
    ASSERT_TRUE(becomes_idle(sim.state())) << "STOP did not end the run";
    expect_whole_acquisition(dev, 5000);
}

TEST(CapiRecovery, RunOfADeadProgramIsStoppedAndTheNextRunComesToTheNewHandle) {
    SimDevice sim;
    // A program starts an endless run and goes away without a word (closing a handle sends
    // nothing to the card, as when the program is killed).
    kestrix_device* dead = open_on(sim.card());
    auto endless = generator_config(0);
    ASSERT_EQ(kestrix_configure(dead, endless.get()), 0);
    ASSERT_EQ(kestrix_start(dead), 0);
    kestrix_packet p{};
    ASSERT_EQ(kestrix_recv(dead, 5000, &p), 1) << kestrix_last_error();
    kestrix_close(dead);

    // Opened while that run is active, this handle leaves the card's destination alone.
    kestrix_device* next = open_on(sim.card());
    ASSERT_TRUE(sim.state().running());
    ASSERT_EQ(kestrix_stop(next), 0) << kestrix_last_error();
    ASSERT_TRUE(becomes_idle(sim.state()));
    expect_whole_acquisition(next, 5000);
    kestrix_close(next);
}

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        std::uint64_t kb = 0;
        if (key == "VmRSS:" && status >> kb) return kb * 1024;
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

TEST(CapiRecovery, ArmingALargeTriggeredRunHoldsLittleMemory) {
    constexpr std::uint32_t kPoints = 30'000'000;  // 12 inputs with time stamps: about 1 GB of columns
    const auto memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (memory / 2 < std::uint64_t{kPoints} * 33)
        GTEST_SKIP() << "the capture would not be laid out ahead on a machine with this little memory";
    SimDevice sim;
    Trigger t = new_trigger();
    ASSERT_EQ(kestrix_trigger_target(t.get(), 0xFFF, kPoints), 0);
    ASSERT_EQ(kestrix_trigger_conv(t.get(), 0, KESTRIX_EDGE_RISING, 1400), 0);
    ASSERT_EQ(kestrix_trigger_raw(t.get()), 0);
    const std::uint64_t before = resident_bytes();
    ASSERT_GT(before, 0u) << "no resident size in /proc/self/status";
    ASSERT_EQ(kestrix_trigger_start(sim.dev(), t.get()), 0) << kestrix_last_error();
    const std::uint64_t after = resident_bytes();
    EXPECT_LT(after - std::min(after, before), std::uint64_t{128} << 20)
        << "arming took " << (after - before) / (1 << 20) << " MiB";
    ASSERT_EQ(kestrix_stop(sim.dev()), 0);
    ASSERT_EQ(kestrix_finish(sim.dev(), nullptr), 0) << kestrix_last_error();
}

}  // namespace
}  // namespace kestrix::capi::test
