// Device, register and monitor functions of the C library against the in-process
// simulated card.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "capi_fixture.hpp"
#include "ffi_handles.hpp"
#include "kestrix/regmap.hpp"

namespace kestrix::capi::test {
namespace {

// Many entries pass several bad arguments at once. The error text then tells which one is checked
// first, and that order is part of what callers see.
TEST(CapiDevice, ArgumentChecksInTheirOrder) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    // Starts as null so that a refused open which still stored a handle would be noticed; capture
    // below serves the same purpose for acquire.
    kestrix_device* out_dev = nullptr;
    kestrix_stats stats{};
    kestrix_packet packet{};
    kestrix_capture* capture = nullptr;
    // One block of 1024 samples for each of the 12 inputs, filled with a marker that a refused
    // capture must leave in place.
    std::vector<std::int16_t> samples(12 * 1024, 7);
    auto cfg = new_config();
    // The byte 0xff cannot occur in UTF-8, so this string fails the encoding check before it can
    // be judged as an address.
    const char not_utf8[] = "127.0.0.\xff";
    // The entries share one idle device, and those that expect "no acquisition running" depend on
    // no other entry starting one. The checks are not uniform: get_info looks at its output before
    // the device, board_status_get at the device first, and read_window and reg_read look at the
    // output after the card has been read.
    expect_failures({
        {"open: ip first", [&] { return kestrix_open(nullptr, 0, nullptr); }, -6, invalid("ip: null pointer")},
        {"open: three octets", [&] { return kestrix_open("127.0.0", 0, &out_dev); }, -6,
         invalid("ip: not an IPv4 address")},
        {"open: not UTF-8", [&] { return kestrix_open(not_utf8, 0, &out_dev); }, -6, invalid("ip: not UTF-8")},
        {"open: dev after ip", [&] { return kestrix_open("127.0.0.1", 0, nullptr); }, -6, invalid("dev: null pointer")},
        {"open_ex: dev", [&] { return kestrix_open_ex("127.0.0.1", 1, 2, 0, 1, 0, nullptr); }, -6,
         invalid("dev: null pointer")},
        {"get_info: out first", [&] { return kestrix_get_info(nullptr, nullptr); }, -6, invalid("out: null pointer")},
        {"board status: dev first", [&] { return kestrix_board_status_get(nullptr, nullptr); }, -6,
         invalid("dev: null pointer")},
        {"net status", [&] { return kestrix_net_status_get(nullptr, nullptr); }, -6, invalid("dev: null pointer")},
        {"acq status", [&] { return kestrix_acq_status_get(nullptr, nullptr); }, -6, invalid("dev: null pointer")},
        {"sample rate", [&] { return kestrix_sample_rate_hz(nullptr, nullptr); }, -6, invalid("dev: null pointer")},
        {"reg_read_many: values first", [&] { return kestrix_reg_read_many(nullptr, 0, nullptr, 1); }, -6,
         invalid("values: null pointer")},
        {"reg_write", [&] { return kestrix_reg_write(nullptr, 0, 0, nullptr); }, -6, invalid("dev: null pointer")},
        {"raw capture: samples first", [&] { return kestrix_raw_capture(nullptr, 0, nullptr); }, -6,
         invalid("samples: null pointer")},
        {"raw capture: dec 16", [&] { return kestrix_raw_capture(dev, 16, samples.data()); }, -6,
         invalid("capture decimation 2^16 (0..=15)")},
        {"window -1", [&] { return kestrix_read_window(dev, -1, 0, &stats); }, -6, invalid("window 0..=2")},
        {"window 3", [&] { return kestrix_read_window(dev, 3, 0, &stats); }, -6, invalid("window 3 (0..=2)")},
        {"channel -1", [&] { return kestrix_read_window(dev, 0, -1, &stats); }, -6, invalid("channel index 0..=11")},
        {"channel 12", [&] { return kestrix_read_window(dev, 0, 12, &stats); }, -6,
         invalid("channel index 12 (0..=11)")},
        {"window: out after the read", [&] { return kestrix_read_window(dev, 0, 0, nullptr); }, -6,
         invalid("out: null pointer")},
        {"reg_read: value after the read", [&] { return kestrix_reg_read(dev, 0, nullptr); }, -6,
         invalid("value: null pointer")},
        {"configure: cfg first", [&] { return kestrix_configure(nullptr, nullptr); }, -6, invalid("cfg: null pointer")},
        {"start", [&] { return kestrix_start(nullptr); }, -6, invalid("dev: null pointer")},
        {"stop", [&] { return kestrix_stop(nullptr); }, -6, invalid("dev: null pointer")},
        {"recv: packet", [&] { return kestrix_recv(dev, 0, nullptr); }, -6, invalid("packet: null pointer")},
        {"recv before start", [&] { return kestrix_recv(dev, 0, &packet); }, -6,
         invalid("no acquisition running: call kestrix_start first")},
        {"stream_finished before start", [&] { return kestrix_stream_finished(dev); }, -6,
         invalid("no acquisition running: call kestrix_start first")},
        {"finish before start", [&] { return kestrix_finish(dev, nullptr); }, -6, invalid("no acquisition running")},
        {"acquire: dev first", [&] { return kestrix_acquire(nullptr, nullptr, nullptr); }, -6,
         invalid("dev: null pointer")},
        {"acquire: cfg", [&] { return kestrix_acquire(dev, nullptr, &capture); }, -6, invalid("cfg: null pointer")},
        {"acquire: capture", [&] { return kestrix_acquire(dev, cfg.get(), nullptr); }, -6,
         invalid("capture: null pointer")},
        {"acquire without a point count", [&] { return kestrix_acquire(dev, cfg.get(), &capture); }, -6,
         invalid("acquire() needs a point count; use acquire_for() or start() for an unlimited run")},
        {"acquire_for: cfg", [&] { return kestrix_acquire_for(dev, nullptr, 10, &capture); }, -6,
         invalid("cfg: null pointer")},
        {"capture summary", [&] { return kestrix_capture_summary(nullptr, nullptr); }, -6,
         invalid("capture: null pointer")},
        {"capture csv", [&] { return kestrix_capture_write_csv(nullptr, nullptr); }, -6,
         invalid("capture: null pointer")},
    });
    EXPECT_EQ(out_dev, nullptr);
    EXPECT_EQ(capture, nullptr);
    EXPECT_EQ(samples[0], 7) << "a refused raw capture writes nothing";
    // Every failure left the handle usable.
    std::uint32_t id = 0;
    // A real register read proves that the connection still works after the long series of
    // refusals.
    EXPECT_EQ(kestrix_reg_read(dev, REG_ID, &id), 0);
    EXPECT_EQ(id, 0x51423234u);
}

// Compares the answers with the simulated card's known identity, registers and input signals. The
// order matters in places, because later reads check the effect of earlier register writes.
TEST(CapiDevice, ReadsWhatTheCardHolds) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    kestrix_info info{};
    ASSERT_EQ(kestrix_get_info(dev, &info), 0);
    EXPECT_EQ(info.major, 1);
    EXPECT_EQ(info.minor, 4);
    EXPECT_EQ(info.patch, 2);
    EXPECT_EQ(info.inputs, 12);
    EXPECT_EQ(info.slots, 3);
    EXPECT_STREQ(info.build_date, "2025-11-20");
    EXPECT_STREQ(info.build_time, "14:30:15");

    kestrix_board_status board{};
    ASSERT_EQ(kestrix_board_status_get(dev, &board), 0);
    EXPECT_EQ(board.power_ok, 1);
    // The three flags add up to 3 when each of them is 1, so one sum covers them all.
    EXPECT_EQ(board.adc_aligned[0] + board.adc_aligned[1] + board.adc_aligned[2], 3);
    EXPECT_EQ(board.raw & 0xF, 0xFu);

    double hz = 0;
    ASSERT_EQ(kestrix_sample_rate_hz(dev, &hz), 0);
    EXPECT_EQ(hz, 1e8);

    // Registers: a write answered, a block read in address order, count 0 writes nothing.
    std::uint32_t readback = 0;
    // With a readback pointer the caller gets the register value after the write; the second write
    // passes null and must succeed without it.
    ASSERT_EQ(kestrix_reg_write(dev, REG_LASER, 0x30, &readback), 0);
    EXPECT_EQ(readback, 0x30u);
    EXPECT_EQ(kestrix_reg_write(dev, REG_LASER, 0x10, nullptr), 0);
    // Distinct markers show how far a block read writes: a count of 1 replaces the first value and
    // leaves the 2, and a count of 0 leaves the 3 even though a valid pointer is passed.
    std::uint32_t values[3] = {1, 2, 3};
    ASSERT_EQ(kestrix_reg_read_many(dev, REG_LASER, values, 1), 0);
    EXPECT_EQ(values[0], 0x10u);
    EXPECT_EQ(values[1], 2u);
    EXPECT_EQ(kestrix_reg_read_many(dev, REG_ID, values + 2, 0), 0);
    EXPECT_EQ(values[2], 3u);
    // Read again because the earlier status dates from before the writes. The laser register now
    // holds 0x10, so bit 4 shows up as laser_sfp0, while bit 5, set by the earlier 0x30, is clear
    // again for laser_sfp1.
    ASSERT_EQ(kestrix_board_status_get(dev, &board), 0);
    EXPECT_EQ(board.laser_sfp0, 1);
    EXPECT_EQ(board.laser_sfp1, 0);

    // Statistics and the raw capture follow the card's signal.
    kestrix_stats stats{};
    // The order minimum, mean, maximum holds for whatever signal the input carries, so the check
    // needs no knowledge of its level.
    ASSERT_EQ(kestrix_read_window(dev, 0, 5, &stats), 0);
    EXPECT_LE(stats.min, stats.mean);
    EXPECT_LE(stats.mean, stats.max);
    // The raw capture is channel-major: inputs with a steady level show it in their own block.
    std::vector<std::int16_t> samples(12 * 1024);
    ASSERT_EQ(kestrix_raw_capture(dev, 0, samples.data()), 0);
    // Inputs with a constant level, one from each group of three neighbouring channels, each with
    // its own voltage so that swapped blocks would be noticed.
    const struct {
        int channel;
        double volts;
    } steady[] = {{2, 1.0}, {5, -2.5}, {8, 3.3}, {11, -4.0}};
    for (const auto& [ch, v] : steady) {
        // Channel 5 occupies samples 5120 to 6143. At 637 codes per volt its -2.5 V gives about
        // -1592, and checking both the minimum and the maximum holds every sample of the block
        // within 10 codes of that.
        const auto [lo, hi] = std::minmax_element(samples.begin() + ch * 1024, samples.begin() + (ch + 1) * 1024);
        EXPECT_NEAR(*lo, v * 637, 10) << ch;
        EXPECT_NEAR(*hi, v * 637, 10) << ch;
    }
    kestrix_net_status net{};
    ASSERT_EQ(kestrix_net_status_get(dev, &net), 0);
    EXPECT_EQ(net.link_up, 1);
    kestrix_acq_status acq{};
    ASSERT_EQ(kestrix_acq_status_get(dev, &acq), 0);
    // The raw capture above is not an acquisition, so the engine must still report that it is
    // idle.
    EXPECT_EQ(acq.running, 0);
}

// Checks which open arguments end up in the device configuration and whether opening a handle
// redirects the card's data stream.
TEST(CapiDevice, OpenSettingsAndTheDestination) {
    SimDevice sim;
    const auto& first = sim.dev()->device.config();
    EXPECT_EQ(first.timeout, std::chrono::milliseconds(200));
    // 67108864 bytes are 64 MiB.
    EXPECT_EQ(first.recv_buffer, 67108864u);
    EXPECT_EQ(first.attempts, 8u);
    // A second handle that leaves the card's destination alone, with its own time-out.
    std::uint32_t before = 0, after = 0;
    // The port register is read before the second open, as the reference for whether that open
    // changed it.
    ASSERT_EQ(kestrix_reg_read(sim.dev(), REG_HOST_PORT, &before), 0);
    kestrix_device* other = nullptr;
    // The 0 before the time-out asks for the destination to be left alone, and 1500 is the
    // time-out in milliseconds.
    ASSERT_EQ(kestrix_open_ex("127.0.0.1", sim.card().ctrl_port(), sim.card().data_port(), 0, 0, 1500, &other), 0);
    EXPECT_EQ(other->device.config().timeout, std::chrono::milliseconds(1500));
    EXPECT_FALSE(other->device.config().program_destination);
    ASSERT_EQ(kestrix_reg_read(other, REG_HOST_PORT, &after), 0);
    EXPECT_EQ(after, before);
    // Closed before the variable is used for the next open, which would otherwise overwrite the
    // last pointer to this handle.
    kestrix_close(other);
    // With the destination programmed, the card now sends to the new handle's port.
    ASSERT_EQ(kestrix_open_ex("127.0.0.1", sim.card().ctrl_port(), sim.card().data_port(), 0, 1, 0, &other), 0);
    ASSERT_EQ(kestrix_reg_read(other, REG_HOST_PORT, &after), 0);
    // The upper 16 bits of the register hold the data port, so they must match the port that the
    // new handle has bound locally.
    EXPECT_EQ(after >> 16, *other->device.local_data_port());
    EXPECT_NE(after, before);
    kestrix_close(other);
    // Closing a null handle has to be accepted without effect.
    kestrix_close(nullptr);
}

// Uses a silent card to make the order of checks visible: a time-out means the card was asked
// first, an invalid argument means the pointer was checked first.
TEST(CapiDevice, OutputPointersCheckedAfterTheReadStillCostTheRead) {
    SimDevice sim;
    sim.card().stop();  // the card no longer answers: a read that happens times out
    // The null output would give -6 if it were checked before the read. The result -2 proves that
    // the request went out and waited for an answer.
    EXPECT_EQ(kestrix_reg_read(sim.dev(), REG_ID, nullptr), -2);
    // Compares the beginning alone, since the port that follows the address is chosen at run time.
    EXPECT_TRUE(std::string(kestrix_last_error()).starts_with("timeout: no answer from 127.0.0.1:"))
        << kestrix_last_error();
    // An output checked first fails without the card.
    EXPECT_EQ(kestrix_get_info(sim.dev(), nullptr), -6);
}

TEST(CapiDevice, OpenOfASilentAddressLeavesNothing) {
    kestrix_device* dev = nullptr;
    // A loopback port with nothing behind it.
    EXPECT_EQ(kestrix_open_ex("127.0.0.1", 9, 9, 0, 1, 20, &dev), -2);
    // The output stays null after the failure, so the caller has no handle to close.
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(std::string(kestrix_last_error()).starts_with("timeout: ")) << kestrix_last_error();
}

// The first argument is the input range, which selects the scale: 637 codes per volt for 10, 1280
// for 5 and 3180 for 2. The sign of the code carries over, so -1280 in range 5 is -1 V.
TEST(CapiDevice, CodeToVolts) {
    EXPECT_EQ(kestrix_code_to_volts(10, 637.0), 1.0);
    EXPECT_EQ(kestrix_code_to_volts(5, -1280.0), -1.0);
    EXPECT_EQ(kestrix_code_to_volts(2, 3180.0), 1.0);
    // The function returns the voltage itself and has no room for a result code, so an unknown
    // range yields NaN. It needs isnan, because NaN compares unequal even to itself.
    for (int bad : {3, -10, 0})
        EXPECT_TRUE(std::isnan(kestrix_code_to_volts(bad, 1.0))) << bad;
}

// A failure on one thread must be neither visible on another nor overwritten by it.
TEST(CapiDevice, LastErrorIsPerThread) {
    ASSERT_EQ(kestrix_reg_read(nullptr, 0, nullptr), -6);
    std::thread other([] {
        // The main thread has already failed at this point, so an empty text shows that the new
        // thread starts with its own.
        EXPECT_STREQ(kestrix_last_error(), "");
        EXPECT_EQ(kestrix_open("1.2.3", 0, nullptr), -6);
        EXPECT_STREQ(kestrix_last_error(), "invalid argument: ip: not an IPv4 address");
    });
    // Joining first guarantees that the other thread's failure has happened before the main
    // thread's text is compared.
    other.join();
    EXPECT_STREQ(kestrix_last_error(), "invalid argument: dev: null pointer");
}

}  // namespace
}  // namespace kestrix::capi::test
