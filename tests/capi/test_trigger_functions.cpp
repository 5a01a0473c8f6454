// Triggered runs through the C library: the settings handle and runs on the simulated
// card's square wave (S0A, 5 kHz, crossing 1400 codes).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capi_fixture.hpp"
#include "ffi_handles.hpp"

namespace kestrix::capi::test {
namespace {

// One bit per input: S0A is bit 0 and S1A is bit 4, which is why the capture columns are asked for
// below by channel index 0 and 4. The masks go only to calls that take a set of channels.
constexpr std::uint32_t kS0A = 0x001, kS1A = 0x010;

// Settings for `points` points of S0A and S1A on rising edges of S0A, unfiltered.
Trigger square_wave_trigger(std::uint32_t points) {
    // The setters are checked with EXPECT and not ASSERT, because a fatal gtest assertion can only
    // be used in a function that returns void.
    Trigger t = new_trigger();
    EXPECT_EQ(kestrix_trigger_target(t.get(), kS0A | kS1A, points), 0);
    EXPECT_EQ(kestrix_trigger_conv(t.get(), 0, KESTRIX_EDGE_RISING, 1400), 0);
    EXPECT_EQ(kestrix_trigger_raw(t.get()), 0);
    return t;
}

// Every point sits on a rising edge of the square wave, one period apart, and carries the signal.
void expect_square_wave_points(sim::CardState& card, const kestrix_capture* c, std::uint64_t points) {
    // The length comes from the time column alone; the two channel calls pass nullptr for theirs.
    // It is compared with the expected count, and both column pointers with null, before the loop
    // indexes all three arrays by it.
    std::size_t len = 0;
    const std::uint64_t* times = kestrix_capture_times(c, 0, &len);
    const std::int16_t* s0a = kestrix_capture_channel(c, 0, 0, nullptr);
    const std::int16_t* s1a = kestrix_capture_channel(c, 0, 4, nullptr);
    ASSERT_EQ(len, points);
    ASSERT_NE(s0a, nullptr);
    ASSERT_NE(s1a, nullptr);
    for (std::size_t i = 0; i < len; ++i) {
        EXPECT_GE(s0a[i], 1400) << i;
        if (i > 0) {
            // At 5 kHz one period is 200 us, and the product is 1,280,000 time units, so a single
            // missed or doubled edge shows up as a wrong step. The first point has no predecessor,
            // and without the guard i - 1 would wrap around.
            EXPECT_EQ(times[i] - times[i - 1], 20000u * 64) << i;
        }
    }
    // The lambda maps a channel number to its column: 0 gives S0A and anything else gives S1A.
    // That is enough only because the mask passed along holds just these two channels; a third one
    // would be compared with S1A's data.
    expect_signal(card, kS0A | kS1A, times, len, [&](unsigned ch, std::size_t i) { return ch == 0 ? s0a[i] : s1a[i]; },
                  "triggered capture");
}

// Waits in 100 ms slices (a minute at most) until the triggered run is complete.
CaptureOwner wait_complete(kestrix_device* dev) {
    // A result of 0 means not complete yet and keeps the loop going; 1 or a negative error ends it
    // at once. Running out of slices leaves 0, which fails the check as an error does. The pointer
    // starts as null and the result is checked without aborting, so callers test the returned
    // owner before they use it.
    kestrix_capture* raw = nullptr;
    int result = 0;
    for (int slice = 0; slice < 600 && result == 0; ++slice) result = kestrix_trigger_wait(dev, 100, &raw);
    EXPECT_EQ(result, 1) << kestrix_last_error();
    return own(raw);
}

TEST(CapiTrigger, SettersCheckInOrderAndChangeNothingOnFailure) {
    Trigger t = new_trigger();
    kestrix_trigger* h = t.get();
    // Channels 0 to 3 take all four places in the input list, so the "fifth input" case below
    // fails on the limit alone: its channel 4, its edge and its threshold are all acceptable.
    for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(kestrix_trigger_add_conv(h, ch, KESTRIX_EDGE_BOTH, 100, 50, 7), 0);
    ASSERT_EQ(kestrix_trigger_target(h, 0x0FF, 10), 0);
    // A copy taken after the successful setters and before the failing ones, to compare with once
    // the table has run.
    const TriggerConfig before = h->value;
    const std::string edge = "edge: KESTRIX_EDGE_RISING (1), KESTRIX_EDGE_FALLING (2) or KESTRIX_EDGE_BOTH (3)";
    // Several calls break more than one rule, and the expected message tells which check comes
    // first. Channel -1 with edges 0 and threshold 8192 reports the threshold; channel -1 with
    // edges 0 and a good threshold reports the channel. The edge cases use channel 0, which is
    // already in the list, so the limit of four does not get in their way.
    expect_failures({
        {"mask 4096", [&] { return kestrix_trigger_target(h, 4096, 1); }, -6, invalid("channel mask: 12 bits")},
        {"no channel", [&] { return kestrix_trigger_target(h, 0, 1); }, -6, invalid("trigger target: no channel")},
        {"no points", [&] { return kestrix_trigger_target(h, 1, 0); }, -6,
         invalid("trigger target: points per channel must be >= 1")},
        {"fifth input", [&] { return kestrix_trigger_add_conv(h, 4, 1, 0, 0, 0); }, -6,
         invalid("at most 4 CONV channels")},
        {"threshold before channel", [&] { return kestrix_trigger_add_conv(h, -1, 0, 8192, 0, 0); }, -6,
         invalid("threshold -8192..=8191, hysteresis 0..=8191")},
        {"hysteresis", [&] { return kestrix_trigger_add_conv(h, 0, 1, 0, 8192, 0); }, -6,
         invalid("threshold -8192..=8191, hysteresis 0..=8191")},
        {"channel -1", [&] { return kestrix_trigger_conv(h, -1, 0, 0); }, -6, invalid("channel index 0..=11")},
        {"channel 12", [&] { return kestrix_trigger_conv(h, 12, 1, 0); }, -6, invalid("channel index 12 (0..=11)")},
        {"edges 0", [&] { return kestrix_trigger_add_conv(h, 0, 0, 0, 0, 0); }, -6, invalid(edge)},
        {"edges 4", [&] { return kestrix_trigger_conv(h, 0, 4, 0); }, -6, invalid(edge)},
        {"remove -1", [&] { return kestrix_trigger_remove_conv(h, -1); }, -6, invalid("channel index 0..=11")},
        {"bandwidth 0", [&] { return kestrix_trigger_bandwidth(h, 0.0); }, -6,
         invalid("bandwidth 0 Hz (0 < B <= 20 MHz)")},
        {"beats 7", [&] { return kestrix_trigger_packet_beats(h, 7); }, -6, invalid("packet beats 8..=1020")},
        {"beats 1021", [&] { return kestrix_trigger_packet_beats(h, 1021); }, -6, invalid("packet beats 8..=1020")},
        {"NULL settings", [&] { return kestrix_trigger_raw(nullptr); }, -6, invalid("trigger: null pointer")},
        {"validate NULL", [&] { return kestrix_trigger_validate(nullptr); }, -6, invalid("trigger: null pointer")},
    });
    // The four parts compared are those the rejected calls tried to set: inputs, target, bandwidth
    // and packet size.
    EXPECT_EQ(h->value.convs(), before.convs());
    EXPECT_EQ(h->value.target(), before.target());
    EXPECT_EQ(h->value.bandwidth(), before.bandwidth());
    EXPECT_EQ(h->value.packet_beats(), before.packet_beats());

    // Adding an input again replaces it in place; removing an absent one changes nothing.
    ASSERT_EQ(kestrix_trigger_add_conv(h, 2, KESTRIX_EDGE_FALLING, -5, 9, 1), 0);
    // Replacing works even with the list full: channel 2 is already present, so the count stays at
    // 4 and the limit is not reported.
    EXPECT_EQ(kestrix_trigger_conv_count(h), 4u);
    // Index 2 is still channel 2, since the inputs were added in the order 0 to 3 and a
    // replacement keeps its place. All the other fields are the new ones.
    EXPECT_EQ(h->value.convs()[2], (ConvChannel{2, Edge::Falling, -5, 9, 1}));
    // Channel 9 is a valid index that is not in the list, so this succeeds, unlike -1 in the table
    // above, which is refused as out of range.
    ASSERT_EQ(kestrix_trigger_remove_conv(h, 9), 0);
    EXPECT_EQ(kestrix_trigger_conv_count(h), 4u);
    ASSERT_EQ(kestrix_trigger_remove_conv(h, 1), 0);
    EXPECT_EQ(kestrix_trigger_conv_count(h), 3u);
    // conv leaves exactly one entry, with the default hysteresis.
    ASSERT_EQ(kestrix_trigger_conv(h, 5, KESTRIX_EDGE_RISING, 1400), 0);
    // A fatal check, because the next line reads entry 0. Channels 0, 2 and 3 were still listed
    // before the call, and channel 5 has taken the place of all three.
    ASSERT_EQ(kestrix_trigger_conv_count(h), 1u);
    EXPECT_EQ(h->value.convs()[0], (ConvChannel{5, Edge::Rising, 1400, 200, 0}));
    // 8 and 1020 are the two ends of the accepted range; the table above has their neighbours 7
    // and 1021 refused.
    EXPECT_EQ(kestrix_trigger_packet_beats(h, 8), 0);
    EXPECT_EQ(kestrix_trigger_packet_beats(h, 1020), 0);
    // The time calibration is signed: a negative value is accepted.
    EXPECT_EQ(kestrix_trigger_time_calibration(h, -3), 0);
    EXPECT_EQ(kestrix_trigger_timestamps(h, 0), 0);
    // Validation needs both a target and at least one input. The target is still the 0x0FF set at
    // the start of the test, since none of the calls in between replaced it.
    EXPECT_EQ(kestrix_trigger_validate(h), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_trigger_clear_conv(h), 0);
    EXPECT_EQ(kestrix_trigger_conv_count(h), 0u);
    // A count has no error code to return, so a null handle counts as zero inputs where the
    // setters answer -6.
    EXPECT_EQ(kestrix_trigger_conv_count(nullptr), 0u);

    Trigger fresh = new_trigger();
    // Both the target and the inputs are missing here, and the message names the target, so that
    // is checked first. Once the target is set, the same call goes on to report the missing input.
    EXPECT_EQ(kestrix_trigger_validate(fresh.get()), -6);
    EXPECT_STREQ(kestrix_last_error(),
                 "invalid argument: no trigger target: set the channels and the number of points first");
    ASSERT_EQ(kestrix_trigger_target(fresh.get(), 1, 1), 0);
    EXPECT_EQ(kestrix_trigger_validate(fresh.get()), -6);
    EXPECT_STREQ(kestrix_last_error(), "invalid argument: no CONV channel set");
    kestrix_trigger_free(nullptr);
}

TEST(CapiTrigger, RunChecks) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    kestrix_capture* capture = nullptr;
    Trigger fresh = new_trigger();
    // Where several arguments are null, the message shows the order of the checks: start looks at
    // the device before the settings, and run looks at the capture pointer before either. The
    // order of the rows matters too: "wait: idle" comes after a start refused for incomplete
    // settings, and so shows that such a start leaves no run behind.
    expect_failures({
        {"start: dev", [&] { return kestrix_trigger_start(nullptr, nullptr); }, -6, invalid("dev: null pointer")},
        {"start: trigger", [&] { return kestrix_trigger_start(dev, nullptr); }, -6, invalid("trigger: null pointer")},
        {"start: settings", [&] { return kestrix_trigger_start(dev, fresh.get()); }, -6,
         invalid("no trigger target: set the channels and the number of points first")},
        {"wait: capture", [&] { return kestrix_trigger_wait(dev, 0, nullptr); }, -6, invalid("capture: null pointer")},
        {"wait: idle", [&] { return kestrix_trigger_wait(dev, 0, &capture); }, -6,
         invalid("no trigger started: call kestrix_trigger_start first")},
        {"run: capture first", [&] { return kestrix_trigger_run(nullptr, nullptr, 0, nullptr); }, -6,
         invalid("capture: null pointer")},
        {"state: out after the reads", [&] { return kestrix_trigger_get_state(dev, nullptr); }, -6,
         invalid("out: null pointer")},
    });
    // The failed wait must not write to the caller's pointer, or the caller could take it for a
    // capture to free.
    EXPECT_EQ(capture, nullptr);
}

TEST(CapiTrigger, CollectedOverSlicesOnTheSquareWave) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    Trigger t = square_wave_trigger(300);
    ASSERT_EQ(kestrix_trigger_start(dev, t.get()), 0) << kestrix_last_error();
    kestrix_capture* raw = nullptr;
    // 300 edges take 60 ms of the card's time: nothing is complete at once.
    EXPECT_EQ(kestrix_trigger_wait(dev, 0, &raw), 0);
    auto capture = wait_complete(dev);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(kestrix_capture_points(capture.get(), 0), 300u);
    expect_square_wave_points(sim.state(), capture.get(), 300);
    kestrix_run_summary summary{};
    ASSERT_EQ(kestrix_capture_summary(capture.get(), &summary), 0);
    // The summary travels with the capture, so it can be read after the run has ended; the card's
    // own point count for group 0 must agree with the points collected.
    EXPECT_EQ(summary.status.group_points[0], 300u);
    // Done: the handle is idle again.
    EXPECT_EQ(kestrix_trigger_wait(dev, 0, &raw), -6);
    // The state can still be read after the capture has been taken, and it describes the finished
    // run: 300 points out of a target of 300. The state value is 2 here, against 1 in the test
    // below whose run is still active.
    kestrix_trigger_state state{};
    ASSERT_EQ(kestrix_trigger_get_state(dev, &state), 0);
    EXPECT_EQ(state.state, 2u);
    EXPECT_EQ(state.complete, 1);
    EXPECT_EQ(state.idle, 1);
    EXPECT_EQ(state.points, 300u);
    EXPECT_EQ(state.target_points, 300u);
    EXPECT_EQ(state.channels, kS0A | kS1A);
    // Only a lower bound: the test does not require the edge count of input 0 to stop exactly at
    // the target.
    EXPECT_GE(state.counts[0], 300u);
}

// kestrix_recv and the capture read the same packets: joined end to end, the packets
// are the capture, codes, times and sources, whatever the number of channels.
TEST(CapiTrigger, RecvPacketsJoinedAreTheCapture) {
    // The masks select 2, 12 and 6 channels. 0x5A3 has bits 0, 1, 5, 7, 8 and 10 set, so its
    // columns cannot be found by channel number. Each pass has its own card and handle, so nothing
    // carries over.
    for (const std::uint32_t mask : {kS0A | kS1A, 0xFFFu, 0x5A3u}) {
        SCOPED_TRACE(mask);
        SimDevice sim;
        kestrix_device* dev = sim.dev();
        Trigger t = new_trigger();
        ASSERT_EQ(kestrix_trigger_target(t.get(), mask, 1500), 0);
        ASSERT_EQ(kestrix_trigger_conv(t.get(), 0, KESTRIX_EDGE_RISING, 1400), 0);
        ASSERT_EQ(kestrix_trigger_raw(t.get()), 0);
        ASSERT_EQ(kestrix_trigger_packet_beats(t.get(), 40), 0);  // many packets, odd point counts
        ASSERT_EQ(kestrix_trigger_start(dev, t.get()), 0) << kestrix_last_error();
        std::vector<std::int16_t> rows;
        std::vector<std::uint64_t> times;
        std::vector<std::uint8_t> sources;
        std::size_t columns = 0;
        while (kestrix_stream_finished(dev) == 0) {
            kestrix_packet p{};
            const int got = kestrix_recv(dev, 100, &p);
            ASSERT_GE(got, 0) << kestrix_last_error();
            // Zero means that nothing came within the 100 ms, which is no error while the stream
            // is unfinished. Packets without points are skipped before their pointers are checked
            // or read.
            if (got == 0 || p.points == 0) continue;
            // The first point of a packet must equal the number of points gathered so far. A lost,
            // repeated or reordered packet fails here, before its rows are joined in the wrong
            // place.
            ASSERT_EQ(p.first_point, times.size());
            ASSERT_NE(p.times, nullptr);
            columns = p.channels;
            // Samples lie row by row, one value per channel for each point, so a packet holds
            // points times channels values, while times and sources have one entry per point.
            rows.insert(rows.end(), p.samples, p.samples + std::size_t{p.points} * p.channels);
            times.insert(times.end(), p.times, p.times + p.points);
            sources.insert(sources.end(), p.sources, p.sources + p.points);
        }
        kestrix_capture* raw = nullptr;
        // A timeout of 0 is enough: the receive loop ran until the stream was finished, so the
        // capture is already whole and must be handed over at once.
        ASSERT_EQ(kestrix_trigger_wait(dev, 0, &raw), 1) << kestrix_last_error();
        auto capture = own(raw);
        ASSERT_EQ(kestrix_capture_points(capture.get(), 0), 1500u);
        ASSERT_EQ(times.size(), 1500u);
        std::size_t len = 0;
        const std::uint64_t* capture_times = kestrix_capture_times(capture.get(), 0, &len);
        ASSERT_EQ(len, times.size());
        EXPECT_TRUE(std::equal(times.begin(), times.end(), capture_times));
        const std::uint8_t* capture_sources = kestrix_capture_sources(capture.get(), 0, &len);
        ASSERT_EQ(len, sources.size());
        EXPECT_TRUE(std::equal(sources.begin(), sources.end(), capture_sources));
        ASSERT_EQ(columns, static_cast<std::size_t>(std::popcount(mask)));
        std::size_t c = 0;
        // Packet columns are the selected channels in rising order, so c advances only on set
        // bits. With 0x5A3, channel 5 is column 2 and channel 7 is column 3; the value for point i
        // is at i * 6 + c in the joined rows.
        for (int ch = 0; ch < 12; ++ch) {
            if (((mask >> ch) & 1) == 0) continue;
            const std::int16_t* column = kestrix_capture_channel(capture.get(), 0, ch, &len);
            ASSERT_NE(column, nullptr);
            ASSERT_EQ(len, times.size());
            // The fatal form stops at the first difference instead of reporting up to 1500 of them
            // for one shifted column.
            for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(rows[i * columns + c], column[i]) << ch << " " << i;
            ++c;
        }
    }
}

// A triggered run's capture is never dropped without a word: until kestrix_trigger_wait
// takes it or kestrix_finish drops it, every other start is refused.
TEST(CapiTrigger, UncollectedDataKeptByBusy) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    Trigger t = square_wave_trigger(40);
    ASSERT_EQ(kestrix_trigger_start(dev, t.get()), 0) << kestrix_last_error();
    // All of it received, none of it collected.
    while (kestrix_stream_finished(dev) == 0) {
        kestrix_packet p{};
        ASSERT_GE(kestrix_recv(dev, 100, &p), 0) << kestrix_last_error();
    }
    // This is the message for a run that is fully received. One whose data is still on its way
    // gets a different text, which the StateRules test checks.
    const std::string collected_first =
        "busy: the data of the previous trigger has not been collected: call kestrix_trigger_wait to take its "
        "capture, or kestrix_finish to drop it";
    Config cfg = generator_config(100);
    kestrix_capture* raw = nullptr;
    expect_failures({
        {"start", [&] { return kestrix_start(dev); }, -9, collected_first},
        {"acquire", [&] { return kestrix_acquire(dev, cfg.get(), &raw); }, -9, collected_first},
        {"acquire_for", [&] { return kestrix_acquire_for(dev, cfg.get(), 10, &raw); }, -9, collected_first},
        {"trigger_start", [&] { return kestrix_trigger_start(dev, t.get()); }, -9, collected_first},
    });
    // The capture comes out whole after four refused starts, so a refusal neither drops the data
    // nor alters it.
    ASSERT_EQ(kestrix_trigger_wait(dev, 0, &raw), 1) << kestrix_last_error();
    auto kept = own(raw);
    expect_square_wave_points(sim.state(), kept.get(), 40);

    // Dropped on purpose with kestrix_finish, the next run starts.
    ASSERT_EQ(kestrix_trigger_start(dev, t.get()), 0) << kestrix_last_error();
    // Only the code is checked here: the run has just begun, and the reason for refusing can
    // change from a running card to data not yet received within the few milliseconds that 40
    // edges take.
    EXPECT_EQ(kestrix_acquire(dev, cfg.get(), &raw), -9);
    kestrix_trigger_state state{};
    // Reading the state does not take the data, so this waits for the card to complete while the
    // capture remains uncollected. Finish then has something to drop.
    for (int i = 0; i < 5000 && !state.complete; ++i) {
        ASSERT_EQ(kestrix_trigger_get_state(dev, &state), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kestrix_run_summary summary{};
    ASSERT_EQ(kestrix_finish(dev, &summary), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_acquire(dev, cfg.get(), &raw), 0) << kestrix_last_error();
    // The temporary owner lives until the end of the full expression, so the capture is released
    // only after its points have been read.
    EXPECT_EQ(kestrix_capture_points(own(raw).get(), 0), 100u);
}

TEST(CapiTrigger, RunWithoutEdgesTimesOutAndStaysActive) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    Trigger t = new_trigger();
    // 0x800 is bit 11, so the only channel recorded is also the only trigger input, set on the
    // next line by its index 11.
    ASSERT_EQ(kestrix_trigger_target(t.get(), 0x800, 10), 0);
    ASSERT_EQ(kestrix_trigger_conv(t.get(), 11, KESTRIX_EDGE_RISING, 1400), 0);  // S2D never gets there
    kestrix_capture* capture = nullptr;
    // The timeout argument of 0 does not return at once: the call gives up after 10.0 s without
    // data, so this test takes at least that long.
    EXPECT_EQ(kestrix_trigger_run(dev, t.get(), 0, &capture), -2);
    EXPECT_STREQ(kestrix_last_error(),
                 "timeout: no data for 10.0 s; 0 points received (no CONV edges?); the run is still active, call "
                 "kestrix_trigger_wait to go on or kestrix_stop to end it");
    EXPECT_EQ(capture, nullptr);
    kestrix_trigger_state state{};
    ASSERT_EQ(kestrix_trigger_get_state(dev, &state), 0);
    EXPECT_EQ(state.state, 1u);
    EXPECT_EQ(state.running, 1);
    EXPECT_EQ(state.complete, 0);
    EXPECT_EQ(state.target_points, 10u);
    for (std::uint32_t count : state.counts) EXPECT_EQ(count, 0u);
    // The run goes on: waiting is accepted, and after STOP it completes with nothing.
    EXPECT_EQ(kestrix_trigger_wait(dev, 0, &capture), 0);
    ASSERT_EQ(kestrix_stop(dev), 0);
    // A stopped run without points still completes with a capture. It is an empty one, not a null
    // pointer.
    auto stopped = wait_complete(dev);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(kestrix_capture_points(stopped.get(), 0), 0u);
}

TEST(CapiTrigger, StateRules) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();

    // A run the card has finished but whose data the host has not taken yet.
    Trigger short_run = square_wave_trigger(10);
    ASSERT_EQ(kestrix_trigger_start(dev, short_run.get()), 0) << kestrix_last_error();
    kestrix_trigger_state state{};
    // Ten edges at 5 kHz take about 2 ms. The loop only asks for the state and receives nothing,
    // so the card is done while its data is still to be taken, which is the case wanted here.
    for (int i = 0; i < 5000 && !state.complete; ++i) {
        ASSERT_EQ(kestrix_trigger_get_state(dev, &state), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(state.complete, 1);
    EXPECT_EQ(kestrix_trigger_start(dev, short_run.get()), -9);
    EXPECT_STREQ(kestrix_last_error(),
                 "busy: the data of the previous trigger has not all been received: call kestrix_trigger_wait until "
                 "it returns 1, or kestrix_finish to drop it");
    // The refusal changed nothing: the first run is still collected whole.
    auto first = wait_complete(dev);
    ASSERT_NE(first, nullptr);
    expect_square_wave_points(sim.state(), first.get(), 10);

    // Packets taken with kestrix_recv also go into the capture under assembly.
    Trigger run = square_wave_trigger(50);
    ASSERT_EQ(kestrix_trigger_start(dev, run.get()), 0) << kestrix_last_error();
    kestrix_packet p{};
    std::uint64_t received = 0;
    while (kestrix_stream_finished(dev) == 0) {
        const int got = kestrix_recv(dev, 100, &p);
        ASSERT_GE(got, 0) << kestrix_last_error();
        // Only points of group 0 are counted, the group whose columns the capture checks read.
        if (got == 1 && p.group == 0) received += p.points;
    }
    EXPECT_EQ(received, 50u);
    kestrix_capture* raw = nullptr;
    ASSERT_EQ(kestrix_trigger_wait(dev, 0, &raw), 1) << kestrix_last_error();
    auto second = own(raw);
    expect_square_wave_points(sim.state(), second.get(), 50);

    // While the card still runs: a second start is refused, finish drops the capture.
    Trigger endless = square_wave_trigger(1000000);
    ASSERT_EQ(kestrix_trigger_start(dev, endless.get()), 0) << kestrix_last_error();
    EXPECT_EQ(kestrix_trigger_start(dev, endless.get()), -9);
    EXPECT_STREQ(kestrix_last_error(), "busy: an acquisition is running; wait until it is done or stop it first");
    EXPECT_EQ(kestrix_trigger_run(dev, endless.get(), 1, &raw), -9);
    // STOP comes before finish, since without it the run would have minutes to go. After finish
    // the handle answers as if no trigger had been started.
    ASSERT_EQ(kestrix_stop(dev), 0);
    kestrix_run_summary summary{};
    EXPECT_EQ(kestrix_finish(dev, &summary), 0) << kestrix_last_error();
    EXPECT_EQ(kestrix_trigger_wait(dev, 0, &raw), -6);
    EXPECT_STREQ(kestrix_last_error(), "invalid argument: no trigger started: call kestrix_trigger_start first");

    // Closing in the middle of a triggered run releases everything. The card ends the
    // stopped run once its engine reaches the sample of STOP.
    kestrix_acq_status acq{};
    // Set to 1 by hand because the zeroed struct would read as idle and the loop would end before
    // its first query.
    acq.running = 1;
    for (int i = 0; i < 5000 && acq.running; ++i) {
        ASSERT_EQ(kestrix_acq_status_get(dev, &acq), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Nothing collects or stops this run. Locals are destroyed in reverse order, so the settings
    // handle it was started from goes before the device does.
    ASSERT_EQ(kestrix_trigger_start(dev, run.get()), 0) << kestrix_last_error();
}

}  // namespace
}  // namespace kestrix::capi::test
