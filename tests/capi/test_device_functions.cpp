// Device, register, monitor, configuration, run and capture functions of the C library
// against the in-process simulated card.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "capi_fixture.hpp"
#include "ffi_handles.hpp"
#include "kestrix/kernel.hpp"
#include "kestrix/regmap.hpp"

namespace kestrix::capi::test {
namespace {

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "capi_" + std::to_string(::getpid()) + "_" + name;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(CapiDevice, ArgumentChecksInTheirOrder) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    kestrix_device* out_dev = nullptr;
    kestrix_stats stats{};
    kestrix_packet packet{};
    kestrix_capture* capture = nullptr;
    std::vector<std::int16_t> samples(12 * 1024, 7);
    auto cfg = new_config();
    const char not_utf8[] = "127.0.0.\xff";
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
    EXPECT_EQ(kestrix_reg_read(dev, REG_ID, &id), 0);
    EXPECT_EQ(id, 0x51423234u);
}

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
    EXPECT_EQ(board.adc_aligned[0] + board.adc_aligned[1] + board.adc_aligned[2], 3);
    EXPECT_EQ(board.raw & 0xF, 0xFu);

    double hz = 0;
    ASSERT_EQ(kestrix_sample_rate_hz(dev, &hz), 0);
    EXPECT_EQ(hz, 1e8);

    // Registers: a write answered, a block read in address order, count 0 writes nothing.
    std::uint32_t readback = 0;
    ASSERT_EQ(kestrix_reg_write(dev, REG_LASER, 0x30, &readback), 0);
    EXPECT_EQ(readback, 0x30u);
    EXPECT_EQ(kestrix_reg_write(dev, REG_LASER, 0x10, nullptr), 0);
    std::uint32_t values[3] = {1, 2, 3};
    ASSERT_EQ(kestrix_reg_read_many(dev, REG_LASER, values, 1), 0);
    EXPECT_EQ(values[0], 0x10u);
    EXPECT_EQ(values[1], 2u);
    EXPECT_EQ(kestrix_reg_read_many(dev, REG_ID, values + 2, 0), 0);
    EXPECT_EQ(values[2], 3u);
    ASSERT_EQ(kestrix_board_status_get(dev, &board), 0);
    EXPECT_EQ(board.laser_sfp0, 1);
    EXPECT_EQ(board.laser_sfp1, 0);

    // Statistics and the raw capture follow the card's signal.
    kestrix_stats stats{};
    ASSERT_EQ(kestrix_read_window(dev, 0, 5, &stats), 0);
    EXPECT_LE(stats.min, stats.mean);
    EXPECT_LE(stats.mean, stats.max);
    // The raw capture is channel-major: inputs with a steady level show it in their own block.
    std::vector<std::int16_t> samples(12 * 1024);
    ASSERT_EQ(kestrix_raw_capture(dev, 0, samples.data()), 0);
    const struct {
        int channel;
        double volts;
    } steady[] = {{2, 1.0}, {5, -2.5}, {8, 3.3}, {11, -4.0}};
    for (const auto& [ch, v] : steady) {
        const auto [lo, hi] = std::minmax_element(samples.begin() + ch * 1024, samples.begin() + (ch + 1) * 1024);
        EXPECT_NEAR(*lo, v * 637, 10) << ch;
        EXPECT_NEAR(*hi, v * 637, 10) << ch;
    }
    kestrix_net_status net{};
    ASSERT_EQ(kestrix_net_status_get(dev, &net), 0);
    EXPECT_EQ(net.link_up, 1);
    kestrix_acq_status acq{};
    ASSERT_EQ(kestrix_acq_status_get(dev, &acq), 0);
    EXPECT_EQ(acq.running, 0);
}

TEST(CapiDevice, OpenSettingsAndTheDestination) {
    SimDevice sim;
    const auto& first = sim.dev()->device.config();
    EXPECT_EQ(first.timeout, std::chrono::milliseconds(200));
    EXPECT_EQ(first.recv_buffer, 67108864u);
    EXPECT_EQ(first.attempts, 8u);
    // A second handle that leaves the card's destination alone, with its own time-out.
    std::uint32_t before = 0, after = 0;
    ASSERT_EQ(kestrix_reg_read(sim.dev(), REG_HOST_PORT, &before), 0);
    kestrix_device* other = nullptr;
    ASSERT_EQ(kestrix_open_ex("127.0.0.1", sim.card().ctrl_port(), sim.card().data_port(), 0, 0, 1500, &other), 0);
    EXPECT_EQ(other->device.config().timeout, std::chrono::milliseconds(1500));
    EXPECT_FALSE(other->device.config().program_destination);
    ASSERT_EQ(kestrix_reg_read(other, REG_HOST_PORT, &after), 0);
    EXPECT_EQ(after, before);
    kestrix_close(other);
    // With the destination programmed, the card now sends to the new handle's port.
    ASSERT_EQ(kestrix_open_ex("127.0.0.1", sim.card().ctrl_port(), sim.card().data_port(), 0, 1, 0, &other), 0);
    ASSERT_EQ(kestrix_reg_read(other, REG_HOST_PORT, &after), 0);
    EXPECT_EQ(after >> 16, *other->device.local_data_port());
    EXPECT_NE(after, before);
    kestrix_close(other);
    kestrix_close(nullptr);
}

TEST(CapiDevice, OutputPointersCheckedAfterTheReadStillCostTheRead) {
    SimDevice sim;
    sim.card().stop();  // the card no longer answers: a read that happens times out
    EXPECT_EQ(kestrix_reg_read(sim.dev(), REG_ID, nullptr), -2);
    EXPECT_TRUE(std::string(kestrix_last_error()).starts_with("timeout: no answer from 127.0.0.1:"))
        << kestrix_last_error();
    // An output checked first fails without the card.
    EXPECT_EQ(kestrix_get_info(sim.dev(), nullptr), -6);
}

TEST(CapiDevice, OpenOfASilentAddressLeavesNothing) {
    kestrix_device* dev = nullptr;
    // A loopback port with nothing behind it.
    EXPECT_EQ(kestrix_open_ex("127.0.0.1", 9, 9, 0, 1, 20, &dev), -2);
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(std::string(kestrix_last_error()).starts_with("timeout: ")) << kestrix_last_error();
}

TEST(CapiDevice, CodeToVolts) {
    EXPECT_EQ(kestrix_code_to_volts(10, 637.0), 1.0);
    EXPECT_EQ(kestrix_code_to_volts(5, -1280.0), -1.0);
    EXPECT_EQ(kestrix_code_to_volts(2, 3180.0), 1.0);
    for (int bad : {3, -10, 0})
        EXPECT_TRUE(std::isnan(kestrix_code_to_volts(bad, 1.0))) << bad;
}

TEST(CapiDevice, LastErrorIsPerThread) {
    ASSERT_EQ(kestrix_reg_read(nullptr, 0, nullptr), -6);
    std::thread other([] {
        EXPECT_STREQ(kestrix_last_error(), "");
        EXPECT_EQ(kestrix_open("1.2.3", 0, nullptr), -6);
        EXPECT_STREQ(kestrix_last_error(), "invalid argument: ip: not an IPv4 address");
    });
    other.join();
    EXPECT_STREQ(kestrix_last_error(), "invalid argument: dev: null pointer");
}

// ---- Configuration

TEST(CapiConfig, FailingSettersChangeNothing) {
    auto cfg = new_config();
    kestrix_config* c = cfg.get();
    ASSERT_EQ(kestrix_config_group(c, 1, 31, 4095, 1), 0);
    ASSERT_EQ(kestrix_config_merge_delay(c, 40), 0);
    ASSERT_EQ(kestrix_config_kernel_cubic(c), 0);
    const AcqConfig before = c->value;
    std::vector<std::int32_t> rows(64 * 32, 0);
    expect_failures({
        {"group 2", [&] { return kestrix_config_group(c, 2, 0, 0, 0); }, -6,
         invalid("group 0..=1, sources 5 bits, channel mask 12 bits")},
        {"sources 32", [&] { return kestrix_config_group(c, 0, 32, 0, 0); }, -6,
         invalid("group 0..=1, sources 5 bits, channel mask 12 bits")},
        {"edges 0", [&] { return kestrix_config_detector(c, 0, 0, 0, 0, 0, 0); }, -6,
         invalid("detector 0..=3, edges 1..=3, threshold -8192..=8191, hysteresis 0..=8191")},
        {"edges 4", [&] { return kestrix_config_detector(c, 0, 0, 4, 0, 0, 0); }, -6,
         invalid("detector 0..=3, edges 1..=3, threshold -8192..=8191, hysteresis 0..=8191")},
        {"detector channel -1", [&] { return kestrix_config_detector(c, 0, -1, 1, 0, 0, 0); }, -6,
         invalid("channel index 0..=11")},
        {"detector channel 12", [&] { return kestrix_config_detector(c, 0, 12, 1, 0, 0, 0); }, -6,
         invalid("channel index 12 (0..=11)")},
        {"period 0", [&] { return kestrix_config_generator_period(c, 0.0); }, -6, invalid("generator period > 0")},
        {"period NaN", [&] { return kestrix_config_generator_period(c, std::nan("")); }, -6,
         invalid("generator period > 0")},
        {"rate -1", [&] { return kestrix_config_generator_rate(c, -1.0); }, -6, invalid("generator rate > 0")},
        {"bandwidth 0", [&] { return kestrix_config_bandwidth(c, 0.0); }, -6,
         invalid("bandwidth 0 Hz (0 < B <= 20 MHz)")},
        {"decimation 5", [&] { return kestrix_config_decimation(c, 5); }, -6, invalid("decimation r = 0..=4")},
        {"merge delay 65536", [&] { return kestrix_config_merge_delay(c, 65536); }, -6,
         invalid("merge delay 16..=65535")},
        {"beats 65536", [&] { return kestrix_config_packet_beats(c, 65536); }, -6, invalid("packet beats 8..=1020")},
        {"average taps", [&] { return kestrix_config_kernel_average(c, 6, 2.0); }, -6,
         invalid("6 taps (4..=32 in steps of 4)")},
        {"sinc fc", [&] { return kestrix_config_kernel_sinc(c, 16, 0.5, 5.0); }, -6, invalid("fc 0.5 (0 < fc < 0.5)")},
        {"least squares", [&] { return kestrix_config_kernel_least_squares(c, 32, 0.3, 0.2, 0); }, -6,
         invalid("fp 0.3, fs 0.2, r 0 (0 < fp < fs < 0.5)")},
        {"rows: taps 33", [&] { return kestrix_config_kernel_rows(c, rows.data(), 33); }, -6,
         invalid("coef: null pointer, or taps not in 4..=32")},
        {"rows: NULL", [&] { return kestrix_config_kernel_rows(c, nullptr, 8); }, -6,
         invalid("coef: null pointer, or taps not in 4..=32")},
        {"rows: taps 6", [&] { return kestrix_config_kernel_rows(c, rows.data(), 6); }, -6,
         invalid("64 rows of 6 taps (need 64 rows, taps 4..=32 in steps of 4)")},
        {"setter: cfg", [&] { return kestrix_config_points(nullptr, 1); }, -6, invalid("cfg: null pointer")},
        {"validate: cfg", [&] { return kestrix_config_validate(nullptr); }, -6, invalid("cfg: null pointer")},
    });
    EXPECT_EQ(c->value, before);
    kestrix_config_free(nullptr);
}

// Arguments once accepted only to time out later, refused with a misleading cause, or
// turned into an internal failure: each refused at once, naming its cause.
TEST(CapiConfig, RefusalsThatNameTheirCause) {
    SimDevice sim;
    auto cfg = new_config();
    kestrix_config* c = cfg.get();
    auto idle = new_config();
    ASSERT_EQ(kestrix_config_group(idle.get(), 1, 0, 0xFFF, 1), 0);  // channels, no source
    std::uint32_t values[4] = {};
    const double inf = std::numeric_limits<double>::infinity();
    expect_failures({
        {"period rounding to 0", [&] { return kestrix_config_generator_period(c, 1e-6); }, -6,
         invalid("generator period 1e-06 samples rounds to 0 (at least 1/16384 sample)")},
        {"period infinite", [&] { return kestrix_config_generator_period(c, inf); }, -6,
         invalid("generator period: not a finite number of samples")},
        {"rate rounding to 0", [&] { return kestrix_config_generator_rate(c, 1e13); }, -6,
         invalid("generator rate 10000000000000 points/s: the period rounds to 0 (at most 16384 points per sample)")},
        {"rate infinite", [&] { return kestrix_config_generator_rate(c, inf); }, -6,
         invalid("generator rate inf points/s: the period rounds to 0 (at most 16384 points per sample)")},
        {"beta infinite", [&] { return kestrix_config_kernel_sinc(c, 16, 0.2, inf); }, -6,
         invalid("beta inf (a finite number, |beta| <= 700)")},
        {"beta NaN", [&] { return kestrix_config_kernel_sinc(c, 16, 0.2, std::nan("")); }, -6,
         invalid("beta NaN (a finite number, |beta| <= 700)")},
        {"beta overflowing the window", [&] { return kestrix_config_kernel_sinc(c, 16, 0.2, 1000.0); }, -6,
         invalid("beta 1000 (a finite number, |beta| <= 700)")},
        {"no group in use", [&] { return kestrix_config_validate(idle.get()); }, -6,
         invalid("no group in use: group 0 and group 1 have no sources (set a group's sources and channels)")},
        {"registers: SIZE_MAX", [&] { return kestrix_reg_read_many(sim.dev(), 0, values, SIZE_MAX); }, -6,
         invalid("count 18446744073709551615 registers (at most 16384, the whole register space)")},
        {"registers: 2^40", [&] { return kestrix_reg_read_many(sim.dev(), 0, values, std::size_t{1} << 40); }, -6,
         invalid("count 1099511627776 registers (at most 16384, the whole register space)")},
    });
    EXPECT_EQ(c->value, AcqConfig{});
    // The whole register space is still one read.
    std::vector<std::uint32_t> all(16384);
    EXPECT_EQ(kestrix_reg_read_many(sim.dev(), 0, all.data(), all.size()), 0) << kestrix_last_error();
    EXPECT_EQ(all[0], 0x51423234u);
}

TEST(CapiConfig, SettersStoreWhatValidateChecksLater) {
    auto cfg = new_config();
    kestrix_config* c = cfg.get();
    EXPECT_EQ(kestrix_config_merge_delay(c, 15), 0);
    EXPECT_EQ(c->value.merge_delay, 15);
    EXPECT_EQ(kestrix_config_validate(c), -6);
    EXPECT_STREQ(kestrix_last_error(), "invalid argument: merge delay 15 samples (>= 16)");

    auto d = new_config();
    ASSERT_EQ(kestrix_config_detector(d.get(), 3, 11, 3, -8192, 8191, 0xABCD), 0);
    EXPECT_EQ(d->value.detectors[3], (DetectorConfig{11, true, true, -8192, 8191, 0xABCD}));
    ASSERT_EQ(kestrix_config_generator_rate(d.get(), 1e6), 0);
    EXPECT_EQ(d->value.generator_period, 100u * 16384);
    ASSERT_EQ(kestrix_config_bandwidth(d.get(), 1e6), 0);
    const auto design = for_bandwidth(1e6);
    EXPECT_EQ(d->value.kernel, design->kernel);
    EXPECT_EQ(d->value.decimation, design->r);
    ASSERT_EQ(kestrix_config_kernel_least_squares(d.get(), 16, 0.1, 0.3, 3), 0);
    EXPECT_EQ(d->value.decimation, design->r) << "the kernel design leaves the decimation";
    ASSERT_EQ(kestrix_config_flush_us(d.get(), 250), 0);
    EXPECT_EQ(d->value.flush, std::chrono::microseconds(250));

    // Explicit rows, row after row.
    std::vector<std::int32_t> rows(64 * 4);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int32_t>(i) - 100;
    ASSERT_EQ(kestrix_config_kernel_rows(d.get(), rows.data(), 4), 0);
    EXPECT_EQ(d->value.kernel->taps(), 4u);
    EXPECT_EQ(d->value.kernel->row(1)[0], -96);
}

TEST(CapiConfig, KernelForBandwidth) {
    EXPECT_EQ(kestrix_kernel_for_bandwidth(2e6, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kestrix_kernel_for_bandwidth(0.0, nullptr, nullptr, nullptr, nullptr), -6);
    EXPECT_STREQ(kestrix_last_error(), "invalid argument: bandwidth 0 Hz (0 < B <= 20 MHz)");
    std::uint8_t r = 99;
    std::uint32_t taps = 0;
    std::vector<std::int32_t> coef(64 * 32);
    double gain = 0;
    ASSERT_EQ(kestrix_kernel_for_bandwidth(2e6, &r, &taps, coef.data(), &gain), 0);
    const auto design = for_bandwidth(2e6);
    EXPECT_EQ(r, design->r);
    EXPECT_EQ(taps, design->kernel.taps());
    EXPECT_TRUE(std::equal(coef.begin(), coef.begin() + 64 * taps, design->kernel.coefficients().begin()));
    EXPECT_EQ(gain, noise_gain(design->kernel, design->r));
}

// ---- Streamed runs

TEST(CapiStream, EveryPacketIsTheSignalAndBothGroupsEnd) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    // Group 0: S0A and S1C with time stamps; group 1: S2D without.
    auto cfg = generator_config(3000, 0x041, 0x800);
    ASSERT_EQ(kestrix_configure(dev, cfg.get()), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_start(dev), 0) << kestrix_last_error();
    std::uint64_t points[2] = {};
    bool last[2] = {};
    kestrix_packet p{};
    while (kestrix_stream_finished(dev) == 0) {
        const int got = kestrix_recv(dev, 1000, &p);
        ASSERT_GE(got, 0) << kestrix_last_error();
        if (got == 0) continue;
        ASSERT_LE(p.group, 1);
        EXPECT_EQ(p.first_point, points[p.group]);
        EXPECT_EQ(p.channels, static_cast<std::uint32_t>(std::popcount(p.channel_mask)));
        if (p.points == 0) {
            EXPECT_EQ(p.samples, nullptr);
        } else if (p.group == 0) {
            EXPECT_EQ(p.channel_mask, 0x041u);
            ASSERT_NE(p.times, nullptr);
            ASSERT_NE(p.sources, nullptr);
            ASSERT_NE(p.invalid, nullptr);
            for (std::uint32_t i = 0; i < p.points; ++i) {
                EXPECT_EQ(p.sources[i], 4) << "generator";
                EXPECT_EQ(p.invalid[i], 0);
            }
            expect_signal(
                sim.state(), 0x041, p.times, p.points,
                [&](unsigned c, std::size_t i) { return p.samples[i * 2 + (c == 6 ? 1 : 0)]; },
                "packet " + std::to_string(p.seq));
        } else {
            EXPECT_EQ(p.channel_mask, 0x800u);
            EXPECT_EQ(p.timestamps, 0);
            EXPECT_EQ(p.times, nullptr);
            EXPECT_EQ(p.sources, nullptr);
            EXPECT_EQ(p.invalid, nullptr);
            ASSERT_NE(p.samples, nullptr);
        }
        points[p.group] += p.points;
        if (p.last) last[p.group] = true;
    }
    EXPECT_EQ(points[0], 3000u);
    EXPECT_EQ(points[1], 3000u);
    EXPECT_TRUE(last[0] && last[1]);
    kestrix_run_summary summary{};
    ASSERT_EQ(kestrix_finish(dev, &summary), 0) << kestrix_last_error();
    EXPECT_EQ(summary.status.group_points[0], 3000u);
    EXPECT_EQ(summary.status.group_points[1], 3000u);
    EXPECT_EQ(summary.status.done, 1);
    EXPECT_GT(summary.packets, 2u);
    EXPECT_GT(summary.acks, 0u);
    EXPECT_EQ(kestrix_stream_finished(dev), -6) << "finish took the stream";
}

TEST(CapiStream, StopThenReceiveUntilFinishedAndBusyKeepsTheStream) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    auto cfg = generator_config(0);  // until stopped
    ASSERT_EQ(kestrix_configure(dev, cfg.get()), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_start(dev), 0) << kestrix_last_error();
    kestrix_packet p{};
    ASSERT_EQ(kestrix_recv(dev, 5000, &p), 1) << kestrix_last_error();
    // A second start while the engine runs is refused and the stream stays.
    EXPECT_EQ(kestrix_start(dev), -9);
    EXPECT_STREQ(kestrix_last_error(), "busy: an acquisition is running; wait until it is done or stop it first");
    const std::uint32_t next = p.seq + 1;
    ASSERT_EQ(kestrix_recv(dev, 5000, &p), 1) << kestrix_last_error();
    EXPECT_EQ(p.seq, next);
    ASSERT_EQ(kestrix_stop(dev), 0);
    int finished = 0;
    for (int i = 0; i < 100000 && (finished = kestrix_stream_finished(dev)) == 0; ++i)
        ASSERT_GE(kestrix_recv(dev, 100, &p), 0) << kestrix_last_error();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(kestrix_finish(dev, nullptr), 0) << kestrix_last_error();
}

TEST(CapiStream, NothingToReceiveReturnsZeroWithoutTouchingThePacket) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    // A detector on S2D, whose signal never reaches its threshold: no points come.
    auto cfg = new_config();
    ASSERT_EQ(kestrix_config_detector(cfg.get(), 0, 11, 1, 8000, 10, 0), 0);
    ASSERT_EQ(kestrix_config_group(cfg.get(), 0, 1, 0x800, 1), 0);
    ASSERT_EQ(kestrix_config_kernel_identity(cfg.get()), 0);
    ASSERT_EQ(kestrix_configure(dev, cfg.get()), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_start(dev), 0) << kestrix_last_error();
    kestrix_packet p{};
    p.seq = 12345;
    EXPECT_EQ(kestrix_recv(dev, 0, &p), 0);
    EXPECT_EQ(kestrix_recv(dev, 20, &p), 0);
    EXPECT_EQ(p.seq, 12345u);
    EXPECT_EQ(kestrix_stream_finished(dev), 0);
    ASSERT_EQ(kestrix_stop(dev), 0);
    EXPECT_EQ(kestrix_finish(dev, nullptr), 0);
}

// ---- Whole runs and captures

TEST(CapiAcquire, LossyRunDeliversEveryPointAndTheCaptureReadsInPlace) {
    sim::CardOptions lossy;
    lossy.faults.drop_first = 0.05;
    lossy.faults.seed = 7;
    SimDevice sim(lossy);
    auto cfg = generator_config(20000, 0x041, 0x800);
    kestrix_capture* raw = nullptr;
    ASSERT_EQ(kestrix_acquire(sim.dev(), cfg.get(), &raw), 0) << kestrix_last_error();
    auto capture = own(raw);
    const kestrix_capture* c = capture.get();

    kestrix_run_summary summary{};
    ASSERT_EQ(kestrix_capture_summary(c, &summary), 0);
    EXPECT_GT(summary.nacked_sequences, 0u) << "packets were lost and asked for again";
    EXPECT_GT(summary.retransmitted, 0u);
    EXPECT_EQ(summary.status.group_points[0], 20000u);

    EXPECT_EQ(kestrix_capture_channels(c, 0), 0x041);
    EXPECT_EQ(kestrix_capture_points(c, 0), 20000u);
    std::size_t len = 99;
    const std::uint64_t* times = kestrix_capture_times(c, 0, &len);
    ASSERT_NE(times, nullptr);
    EXPECT_EQ(len, 20000u);
    const std::int16_t* s0a = kestrix_capture_channel(c, 0, 0, &len);
    const std::int16_t* s1c = kestrix_capture_channel(c, 0, 6, &len);
    ASSERT_NE(s0a, nullptr);
    ASSERT_NE(s1c, nullptr);
    EXPECT_EQ(len, 20000u);
    expect_signal(
        sim.state(), 0x041, times, 20000, [&](unsigned ch, std::size_t i) { return ch == 0 ? s0a[i] : s1c[i]; },
        "capture");
    // The arrays are the capture's own memory.
    EXPECT_EQ(s1c, c->value.column(0, 6)->data());
    EXPECT_EQ(times, kestrix_capture_times(c, 0, nullptr));
    std::uint64_t t0 = 0;
    EXPECT_EQ(kestrix_capture_t0(c, 0, &t0), 1);
    EXPECT_EQ(t0, *c->value.t0(0));
    const std::uint8_t* sources = kestrix_capture_sources(c, 0, &len);
    ASSERT_NE(sources, nullptr);
    EXPECT_EQ(sources[19999], 4);

    // Neutral answers: absent channels, the group without time stamps, group 2.
    struct Empty {
        std::string what;
        const void* got;
        std::size_t len;
    };
    std::size_t l1 = 9, l2 = 9, l3 = 9, l4 = 9, l5 = 9, l6 = 9;
    const Empty empties[] = {
        {"channel not in the mask", kestrix_capture_channel(c, 0, 1, &l1), l1},
        {"channel -1", kestrix_capture_channel(c, 0, -1, &l2), l2},
        {"times without time stamps", kestrix_capture_times(c, 1, &l3), l3},
        {"bad points of a clean run", kestrix_capture_bad_points(c, 0, &l4), l4},
        {"group 2", kestrix_capture_times(c, 2, &l5), l5},
        {"NULL capture", kestrix_capture_channel(nullptr, 0, 0, &l6), l6},
    };
    for (const auto& e : empties) {
        EXPECT_EQ(e.got, nullptr) << e.what;
        EXPECT_EQ(e.len, 0u) << e.what;
    }
    EXPECT_EQ(kestrix_capture_points(c, 2), 0u);
    EXPECT_EQ(kestrix_capture_channels(nullptr, 0), 0);
    EXPECT_EQ(kestrix_capture_t0(c, 0, nullptr), 0);
    const std::int16_t* s2d = kestrix_capture_channel(c, 1, 11, &len);
    ASSERT_NE(s2d, nullptr);
    EXPECT_EQ(len, 20000u);
}

TEST(CapiAcquire, CsvFilesAndLifetimes) {
    auto sim = std::make_unique<SimDevice>();
    auto cfg = generator_config(500, 0x003);
    kestrix_capture* raw = nullptr;
    ASSERT_EQ(kestrix_acquire(sim->dev(), cfg.get(), &raw), 0) << kestrix_last_error();
    auto capture = own(raw);
    // A capture outlives the device that made it, and another run leaves it as it was.
    kestrix_capture* second = nullptr;
    ASSERT_EQ(kestrix_acquire_for(sim->dev(), cfg.get(), 20, &second), 0) << kestrix_last_error();
    EXPECT_GT(kestrix_capture_points(second, 0), 0u);
    kestrix_capture_free(second);
    sim.reset();
    EXPECT_EQ(kestrix_capture_points(capture.get(), 0), 500u);

    const std::string path = temp_path("run.csv");
    ASSERT_EQ(kestrix_capture_write_csv(capture.get(), path.c_str()), 0) << kestrix_last_error();
    const std::string first = read_file(path);
    std::string expected;
    ASSERT_TRUE(capture->value
                    .write_csv([&](std::span<const char> chunk) -> Result<void> {
                        expected.append(chunk.data(), chunk.size());
                        return {};
                    })
                    .has_value());
    EXPECT_EQ(first, expected);
    EXPECT_TRUE(first.starts_with("group,index,time,source,S0A,S0B\n")) << first.substr(0, 80);
    ASSERT_EQ(kestrix_capture_write_csv(capture.get(), path.c_str()), 0);
    EXPECT_EQ(read_file(path), first) << "the second write replaces the first";
    std::remove(path.c_str());

    const char not_utf8[] = "/tmp/\xc3";
    expect_failures({
        {"missing directory", [&] { return kestrix_capture_write_csv(capture.get(), "/nonexistent-dir/x.csv"); }, -1,
         "I/O error: No such file or directory (os error 2)"},
        {"path NULL", [&] { return kestrix_capture_write_csv(capture.get(), nullptr); }, -6,
         invalid("path: null pointer")},
        {"path not UTF-8", [&] { return kestrix_capture_write_csv(capture.get(), not_utf8); }, -6,
         invalid("path: not UTF-8")},
        {"summary out", [&] { return kestrix_capture_summary(capture.get(), nullptr); }, -6,
         invalid("out: null pointer")},
    });
    kestrix_capture_free(nullptr);
}

TEST(CapiAcquire, BusyCardKeepsTheRunningStream) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    auto endless = generator_config(0);
    ASSERT_EQ(kestrix_configure(dev, endless.get()), 0);
    ASSERT_EQ(kestrix_start(dev), 0);
    auto cfg = generator_config(100);
    kestrix_capture* capture = nullptr;
    EXPECT_EQ(kestrix_acquire(dev, cfg.get(), &capture), -9);
    EXPECT_EQ(capture, nullptr);
    kestrix_packet p{};
    EXPECT_EQ(kestrix_recv(dev, 5000, &p), 1) << "the stream is still there: " << kestrix_last_error();
    ASSERT_EQ(kestrix_stop(dev), 0);
    // Closing with the stream still present (its end packets never read) is clean.
}

}  // namespace
}  // namespace kestrix::capi::test
