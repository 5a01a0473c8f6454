// Streamed and whole runs of the C library and their captures, against the
// in-process simulated card.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "capi_fixture.hpp"
#include "ffi_handles.hpp"

namespace kestrix::capi::test {
namespace {

// The process id keeps test processes that run at the same time from writing to each other's
// files.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "capi_" + std::to_string(::getpid()) + "_" + name;
}

// Binary mode keeps the bytes as they are, so they can be compared with the writer's output. A
// file that cannot be opened yields an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Follows a whole streamed run through configure, start, receive and finish, and checks each
// packet as it arrives.
TEST(CapiStream, EveryPacketIsTheSignalAndBothGroupsEnd) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    // Group 0: S0A and S1C with time stamps; group 1: S2D without.
    auto cfg = generator_config(3000, 0x041, 0x800);
    ASSERT_EQ(kestrix_configure(dev, cfg.get()), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_start(dev), 0) << kestrix_last_error();
    // Points received so far in each group, which is also the index the group's next packet has to
    // start with.
    std::uint64_t points[2] = {};
    bool last[2] = {};
    kestrix_packet p{};
    // The stream reports 0 while there is more to come. A negative error code would end the loop
    // as well, and the totals after it would then give that away.
    while (kestrix_stream_finished(dev) == 0) {
        const int got = kestrix_recv(dev, 1000, &p);
        ASSERT_GE(got, 0) << kestrix_last_error();
        // A result of 0 means that nothing came within the second, so the packet must not be
        // looked at.
        if (got == 0) continue;
        ASSERT_LE(p.group, 1);
        // Starting exactly where the group's previous packet ended rules out gaps, repeats and
        // reordering within the group.
        EXPECT_EQ(p.first_point, points[p.group]);
        EXPECT_EQ(p.channels, static_cast<std::uint32_t>(std::popcount(p.channel_mask)));
        // A packet may carry no points, and its sample pointer is then null, so this case comes
        // before anything that reads samples.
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
            // Samples are interleaved point by point in channel order. With two channels, point i
            // has channel 0 at 2i and channel 6 at 2i + 1; for point 10 these are samples 20 and
            // 21.
            expect_signal(
                sim.state(), 0x041, p.times, p.points,
                [&](unsigned c, std::size_t i) { return p.samples[i * 2 + (c == 6 ? 1 : 0)]; },
                "packet " + std::to_string(p.seq));
        } else {
            EXPECT_EQ(p.channel_mask, 0x800u);
            // Without time stamps the three arrays that go with each point are null and not merely
            // empty, so a reader has to test them before use.
            EXPECT_EQ(p.timestamps, 0);
            EXPECT_EQ(p.times, nullptr);
            EXPECT_EQ(p.sources, nullptr);
            EXPECT_EQ(p.invalid, nullptr);
            ASSERT_NE(p.samples, nullptr);
        }
        // Added after the checks, because first_point is compared with the count before this
        // packet.
        points[p.group] += p.points;
        if (p.last) last[p.group] = true;
    }
    EXPECT_EQ(points[0], 3000u);
    EXPECT_EQ(points[1], 3000u);
    // Each group ends on its own, so both must have delivered a packet marked as the last.
    EXPECT_TRUE(last[0] && last[1]);
    kestrix_run_summary summary{};
    ASSERT_EQ(kestrix_finish(dev, &summary), 0) << kestrix_last_error();
    EXPECT_EQ(summary.status.group_points[0], 3000u);
    EXPECT_EQ(summary.status.group_points[1], 3000u);
    EXPECT_EQ(summary.status.done, 1);
    EXPECT_GT(summary.packets, 2u);
    EXPECT_GT(summary.acks, 0u);
    // finish has used up the stream, so asking about it now is an invalid argument and not
    // "finished".
    EXPECT_EQ(kestrix_stream_finished(dev), -6) << "finish took the stream";
}

// An unlimited run has to be stopped by the caller and then received to its end. A refused second
// start in between must not disturb it.
TEST(CapiStream, StopThenReceiveUntilFinishedAndBusyKeepsTheStream) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    auto cfg = generator_config(0);  // until stopped
    ASSERT_EQ(kestrix_configure(dev, cfg.get()), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_start(dev), 0) << kestrix_last_error();
    kestrix_packet p{};
    // Receiving one packet first proves that the engine is running when the second start is tried.
    ASSERT_EQ(kestrix_recv(dev, 5000, &p), 1) << kestrix_last_error();
    // A second start while the engine runs is refused and the stream stays.
    EXPECT_EQ(kestrix_start(dev), -9);
    EXPECT_STREQ(kestrix_last_error(), "busy: an acquisition is running; wait until it is done or stop it first");
    const std::uint32_t next = p.seq + 1;
    ASSERT_EQ(kestrix_recv(dev, 5000, &p), 1) << kestrix_last_error();
    // The sequence number continues by one, so the stream was neither restarted nor did it lose a
    // packet to the refused start.
    EXPECT_EQ(p.seq, next);
    ASSERT_EQ(kestrix_stop(dev), 0);
    int finished = 0;
    // Stop does not finish the stream at once, so receiving goes on until it reports its end. The
    // limit on the rounds turns a stream that never ends into a failed check below instead of a
    // hanging test.
    for (int i = 0; i < 100000 && (finished = kestrix_stream_finished(dev)) == 0; ++i)
        ASSERT_GE(kestrix_recv(dev, 100, &p), 0) << kestrix_last_error();
    EXPECT_EQ(finished, 1);
    // The summary is optional, and null means the caller does not want it.
    EXPECT_EQ(kestrix_finish(dev, nullptr), 0) << kestrix_last_error();
}

TEST(CapiStream, NothingToReceiveReturnsZeroWithoutTouchingThePacket) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    // A detector on S2D, whose signal never reaches its threshold: no points come.
    auto cfg = new_config();
    // Channel 11 sits at a steady -4 V in the simulated card, about -2548 codes, far below the
    // threshold of 8000.
    ASSERT_EQ(kestrix_config_detector(cfg.get(), 0, 11, 1, 8000, 10, 0), 0);
    ASSERT_EQ(kestrix_config_group(cfg.get(), 0, 1, 0x800, 1), 0);
    ASSERT_EQ(kestrix_config_kernel_identity(cfg.get()), 0);
    ASSERT_EQ(kestrix_configure(dev, cfg.get()), 0) << kestrix_last_error();
    ASSERT_EQ(kestrix_start(dev), 0) << kestrix_last_error();
    kestrix_packet p{};
    // A marker that shows whether recv writes to the packet when it has nothing to deliver.
    p.seq = 12345;
    // A time-out of 0 just polls, and the next call waits up to 20 ms. Both must report "nothing"
    // as 0 and not as a time-out error.
    EXPECT_EQ(kestrix_recv(dev, 0, &p), 0);
    EXPECT_EQ(kestrix_recv(dev, 20, &p), 0);
    EXPECT_EQ(p.seq, 12345u);
    // An idle stream is still a running one, so the absence of points must not be taken for its
    // end.
    EXPECT_EQ(kestrix_stream_finished(dev), 0);
    ASSERT_EQ(kestrix_stop(dev), 0);
    // finish is accepted right after the stop, without receiving the rest first.
    EXPECT_EQ(kestrix_finish(dev, nullptr), 0);
}

// ---- Whole runs and captures

TEST(CapiAcquire, LossyRunDeliversEveryPointAndTheCaptureReadsInPlace) {
    sim::CardOptions lossy;
    lossy.faults.drop_first = 0.05;
    // A fixed seed makes the losses the same in every run of the test.
    lossy.faults.seed = 7;
    SimDevice sim(lossy);
    auto cfg = generator_config(20000, 0x041, 0x800);
    kestrix_capture* raw = nullptr;
    ASSERT_EQ(kestrix_acquire(sim.dev(), cfg.get(), &raw), 0) << kestrix_last_error();
    // Handed to an owner at once, since a failing ASSERT returns from the test and would otherwise
    // leak the capture.
    auto capture = own(raw);
    const kestrix_capture* c = capture.get();

    kestrix_run_summary summary{};
    ASSERT_EQ(kestrix_capture_summary(c, &summary), 0);
    // Without these two checks the test could pass with no loss at all and would prove nothing
    // about recovery.
    EXPECT_GT(summary.nacked_sequences, 0u) << "packets were lost and asked for again";
    EXPECT_GT(summary.retransmitted, 0u);
    EXPECT_EQ(summary.status.group_points[0], 20000u);

    EXPECT_EQ(kestrix_capture_channels(c, 0), 0x041);
    EXPECT_EQ(kestrix_capture_points(c, 0), 20000u);
    std::size_t len = 99;
    const std::uint64_t* times = kestrix_capture_times(c, 0, &len);
    ASSERT_NE(times, nullptr);
    EXPECT_EQ(len, 20000u);
    // Here each channel is an array of its own, indexed by point, unlike the interleaved samples
    // of a packet.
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
    // The length pointer may be null when the caller already knows the number of points.
    EXPECT_EQ(times, kestrix_capture_times(c, 0, nullptr));
    std::uint64_t t0 = 0;
    // Returns 1 when a first time was stored. With a null output, as tried further down, the
    // answer is 0.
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
    // The lengths start at 9, so the expected 0 has to be written by the call and cannot be left
    // over.
    std::size_t l1 = 9, l2 = 9, l3 = 9, l4 = 9, l5 = 9, l6 = 9;
    // Each entry passes a length to the call and reads it in the next element. That works because
    // the elements of a braced list are evaluated from left to right.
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
    // These getters have no error code to give, so a wrong group or a null capture yields a plain
    // zero.
    EXPECT_EQ(kestrix_capture_points(c, 2), 0u);
    EXPECT_EQ(kestrix_capture_channels(nullptr, 0), 0);
    EXPECT_EQ(kestrix_capture_t0(c, 0, nullptr), 0);
    // The group without time stamps still has its samples, so missing times do not mean that the
    // group is empty.
    const std::int16_t* s2d = kestrix_capture_channel(c, 1, 11, &len);
    ASSERT_NE(s2d, nullptr);
    EXPECT_EQ(len, 20000u);
}

// Checks that a capture stands on its own after its device is gone, and that the CSV file matches
// what the C++ writer produces.
TEST(CapiAcquire, CsvFilesAndLifetimes) {
    // Held by pointer so that the device and its card can be destroyed in the middle of the test.
    auto sim = std::make_unique<SimDevice>();
    auto cfg = generator_config(500, 0x003);
    kestrix_capture* raw = nullptr;
    ASSERT_EQ(kestrix_acquire(sim->dev(), cfg.get(), &raw), 0) << kestrix_last_error();
    auto capture = own(raw);
    // A capture outlives the device that made it, and another run leaves it as it was.
    kestrix_capture* second = nullptr;
    ASSERT_EQ(kestrix_acquire_for(sim->dev(), cfg.get(), 20, &second), 0) << kestrix_last_error();
    // How far a timed run gets is not fixed, so the check asks for some points and not for a
    // number.
    EXPECT_GT(kestrix_capture_points(second, 0), 0u);
    // Freed by hand because this capture was not given to an owner.
    kestrix_capture_free(second);
    // Everything below reads the capture with the device already destroyed, so it must not refer
    // back to it.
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
    // Mask 0x003 selects channels 0 and 1, which appear as the columns S0A and S0B after the four
    // fixed ones.
    EXPECT_TRUE(first.starts_with("group,index,time,source,S0A,S0B\n")) << first.substr(0, 80);
    ASSERT_EQ(kestrix_capture_write_csv(capture.get(), path.c_str()), 0);
    // Had the second write appended to the file, its content would now be there twice.
    EXPECT_EQ(read_file(path), first) << "the second write replaces the first";
    std::remove(path.c_str());

    // The byte 0xc3 opens a two-byte UTF-8 sequence, and the string ends before the second byte.
    const char not_utf8[] = "/tmp/\xc3";
    // The first entry fails in the operating system and carries its message, while the others are
    // refused as arguments with -6.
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

// A whole run started on a busy card must fail without taking away the stream that is already
// open.
TEST(CapiAcquire, BusyCardKeepsTheRunningStream) {
    SimDevice sim;
    kestrix_device* dev = sim.dev();
    auto endless = generator_config(0);
    ASSERT_EQ(kestrix_configure(dev, endless.get()), 0);
    ASSERT_EQ(kestrix_start(dev), 0);
    auto cfg = generator_config(100);
    kestrix_capture* capture = nullptr;
    EXPECT_EQ(kestrix_acquire(dev, cfg.get(), &capture), -9);
    // The refused call leaves the output null, so there is nothing to free.
    EXPECT_EQ(capture, nullptr);
    kestrix_packet p{};
    // A packet can still be received, so the refusal came before the existing stream was given up.
    EXPECT_EQ(kestrix_recv(dev, 5000, &p), 1) << "the stream is still there: " << kestrix_last_error();
    ASSERT_EQ(kestrix_stop(dev), 0);
    // Closing with the stream still present (its end packets never read) is clean.
}

}  // namespace
}  // namespace kestrix::capi::test
