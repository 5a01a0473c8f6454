// The simulated card's register file over raw UDP.
#include <gtest/gtest.h>


#include "test_sim_wire.hpp"

namespace kestrix::sim::test {
namespace {

// Checks the simulated card's registers as a host sees them. Most tests open a Wire and exchange
// real datagrams, some with bytes or sockets of their own to pin down the packet layout and the
// silence after bad requests. Tests that depend on timing use a Bus instead and pass the instant
// with each access, so that microsecond edges are hit exactly. Statistics reads rely on the
// sequence counter: a record counts only if the counter is even and unchanged around it.
TEST(SimRegisters, IdentityAndInfoBlock) {
    Wire w;
    auto v = w.read_block(REG_ID, 5);
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], 0x51423234u);
    EXPECT_EQ(v[4] & 0xFF, 12u);         // inputs
    EXPECT_EQ((v[4] >> 8) & 0xF, 3u);    // slots
    // BCD date and time: every nibble a decimal digit.
    for (std::uint32_t bcd : {v[2], v[3]})
        for (int s = 0; s < 32; s += 4) EXPECT_LE((bcd >> s) & 0xF, 9u);
    EXPECT_EQ(w.read(REG_SAMPLE_CLOCK), 1'000'000u);
}

// The request bypasses build_reg_request and the reply is compared raw, so an encoder and decoder
// sharing the same mistake cannot hide it.
TEST(SimRegisters, HandBuiltRequestIsAnsweredWithItsSequenceNumber) {
    Wire w;
    // Bytes laid out by hand: magic, version 1, type 0x20, seq 0xA1B2C3D4, one entry at 0x000.
    std::vector<std::uint8_t> req = {'Q', 'B', '2', '4', 1, 0x20, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 1, 0, 0, 0,
                                     0,   0,   0,   0,   0, 0,    0, 0};
    platform::UdpSocket s = std::move(*platform::UdpSocket::open());
    ASSERT_TRUE(s.bind({kLoopback, 0}));
    ASSERT_TRUE(s.send_to(req, {kLoopback, w.card().ctrl_port()}));
    ASSERT_TRUE(s.set_read_timeout(std::chrono::seconds(2)));
    std::vector<std::uint8_t> buf(2048);
    auto n = s.recv(buf);
    ASSERT_TRUE(n.has_value());
    // Numbers travel low byte first: the sequence comes back as D4 C3 B2 A1, and the identity
    // 0x51423234 as 34 32 42 51.
    std::vector<std::uint8_t> expect = {'Q', 'B', '2', '4', 1, 0x03, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 1,    0,    0,    0,
                                        0,   0,   0,   0,   0x34, 0x32, 0x42, 0x51};
    // Cutting the buffer to the received length makes the comparison fail on a reply that is too
    // long or too short.
    buf.resize(*n);
    EXPECT_EQ(buf, expect);
}

TEST(SimRegisters, WriteRoundTripsAndReadOnlyRegistersStay) {
    Wire w;
    auto echoed = w.write({{REG_POINTS, 12345}, {REG_GROUP0, 0x0FFF0110}, {REG_ID, 7}, {0x0300, 0xDEADBEEF}});
    // The echo reports what each register holds after the write, in request order, so the 7 sent
    // to the read-only REG_ID comes back as the identity.
    EXPECT_EQ(echoed, (std::vector<std::uint32_t>{12345, 0x0FFF0110, 0x51423234, 0xDEADBEEF}));
    EXPECT_EQ(w.read(REG_POINTS), 12345u);
    EXPECT_EQ(w.read(0x0300), 0xDEADBEEFu);
    EXPECT_EQ(w.read(0x0304), 0u);
}

TEST(SimRegisters, HostPortKeepsTheCardsLowerHalf) {
    Wire w;
    std::uint32_t before = w.read(REG_HOST_PORT);
    w.program_destination();
    std::uint32_t after = w.read(REG_HOST_PORT);
    EXPECT_EQ(after & 0xFFFF, before & 0xFFFF);
    // The host's port sits in the upper 16 bits; the lower 16 belong to the card and must survive
    // the write.
    EXPECT_EQ(after >> 16, w.host_data_port());
    EXPECT_EQ(w.read(REG_HOST_IP), kLoopback);
}

TEST(SimRegisters, MalformedRequestsGetNoAnswer) {
    Wire w;
    // A valid request of 24 bytes, a 16-byte header and one 8-byte entry. Each variant below
    // breaks it in one way.
    auto req = build_reg_request(0, 5, std::vector<RegEntry>{{REG_ID, 0}});
    std::vector<std::vector<std::uint8_t>> bad = {
        std::vector<std::uint8_t>(req.begin(), req.end() - 8),  // count says 1, no entry
        [&] { auto r = req; r[0] = 'X'; return r; }(),           // magic
        [&] { auto r = req; r[5] = 0x03; return r; }(),          // a reply, not a request
        [&] { auto r = req; r.push_back(0); return r; }(),       // not a multiple of 8
    };
    platform::UdpSocket s = std::move(*platform::UdpSocket::open());
    ASSERT_TRUE(s.bind({kLoopback, 0}));
    // Silence can only be seen as a timeout, so every datagram costs this long. A late answer to
    // one would be caught by the next receive on the same socket.
    ASSERT_TRUE(s.set_read_timeout(std::chrono::milliseconds(100)));
    std::vector<std::uint8_t> buf(2048);
    for (const auto& d : bad) {
        ASSERT_TRUE(s.send_to(d, {kLoopback, w.card().ctrl_port()}));
        EXPECT_FALSE(s.recv(buf).has_value());
    }
}

TEST(SimRegisters, StatisticsRecordsAreConsistentBetweenRewrites) {
    Wire w;
    // S2D (channel 11) is a -4 V level with little noise: -2548 codes at ±10 V.
    for (int tries = 0; tries < 50; ++tries) {
        std::uint32_t a = w.read(REG_STATS_SEQ);
        auto rec = w.read_block(stats_record_address(0, 11), 5);
        std::uint32_t b = w.read(REG_STATS_SEQ);
        // An odd counter means a rewrite is under way, and a changed one means it happened between
        // the reads. Either way the five words may mix two records, so they are read again.
        if (a % 2 == 1 || a != b) continue;
        // The 64-bit signed sum arrives as two words, low one first.
        std::int64_t sum = static_cast<std::int64_t>((std::uint64_t{rec[1]} << 32) | rec[0]);
        // Divides by the 100000 samples of a millisecond, then by 4 because codes are stored
        // shifted left by two bits. A sum of -1019200000 gives -2548.
        double mean = static_cast<double>(sum) / 100000.0 / 4.0;
        EXPECT_NEAR(mean, -2548.0, 1.0);
        EXPECT_LE(static_cast<std::int16_t>(rec[4] & 0xFFFF), static_cast<std::int16_t>(rec[4] >> 16));
        return;
    }
    FAIL() << "no consistent statistics read in 50 tries";
}

TEST(SimRegisters, SequenceCounterIsOddWhileRecordsAreRewritten) {
    Bus bus;
    using std::chrono::microseconds;
    const Instant ms5 = bus.boot + std::chrono::milliseconds(5);
    std::uint32_t settled = bus.read(REG_STATS_SEQ, ms5 + microseconds(30));
    EXPECT_EQ(settled % 2, 0u);
    EXPECT_EQ(bus.read(REG_STATS_SEQ, ms5 + microseconds(999)), settled);
    // Ten microseconds into the next millisecond the counter is odd; by thirty it is even again,
    // two above the settled value.
    EXPECT_EQ(bus.read(REG_STATS_SEQ, ms5 + microseconds(1010)), settled + 1);  // rewriting
    EXPECT_EQ(bus.read(REG_STATS_SEQ, ms5 + microseconds(1030)), settled + 2);
    // A record is the same all through one millisecond and moves with the next.
    auto a = bus.values(0, {{stats_record_address(0, 7), 0}}, ms5 + microseconds(30));
    EXPECT_EQ(bus.values(0, {{stats_record_address(0, 7), 0}}, ms5 + microseconds(990)), a);
    EXPECT_NE(bus.values(0, {{stats_record_address(0, 7), 0}}, ms5 + microseconds(1500)), a);
}

TEST(SimRegisters, RawCaptureIsBusyForItsDurationThenHoldsEveryEighthSample) {
    Bus bus;
    const Instant t = bus.boot + std::chrono::seconds(1);  // sample 100000000
    // The field value 3 means one row every 2^3 = 8 samples.
    bus.values(1, {{REG_CAPTURE_DEC, 3 << 4}, {REG_CAPTURE_START, 1}}, t);
    // 1024 rows of 8 samples: 81.92 µs.
    EXPECT_TRUE(bus.read(REG_BOARD_STATUS, t + std::chrono::nanoseconds(81910)) & kCaptureBusy);
    // 1024 * 8 samples at 10 ns each are 81920 ns, so busy must end exactly here, 10 ns after the
    // check above.
    EXPECT_FALSE(bus.read(REG_BOARD_STATUS, t + std::chrono::nanoseconds(81920)) & kCaptureBusy);
    EXPECT_EQ(bus.read(REG_CAPTURE_DEC, t), 0x30u);
    for (unsigned row = 0; row < 1024; ++row) {
        std::vector<RegEntry> e;
        for (unsigned k = 0; k < 8; ++k) e.push_back({static_cast<std::uint16_t>(raw_row_address(row) + 4 * k), 0});
        auto v = bus.values(0, e, t + std::chrono::milliseconds(1));
        ASSERT_EQ(v.size(), 8u);
        for (unsigned c = 0; c < kChannels; ++c) {
            // Two channels share a word, the odd one in the upper half: channel 5 is the top of
            // v[2]. Twelve channels fill six words, so the last two of the row stay zero.
            auto word = static_cast<std::uint16_t>(c % 2 ? v[c / 2] >> 16 : v[c / 2] & 0xFFFF);
            // The signed cast comes before the shift so that negative codes keep their sign. Row 3
            // must hold sample 100000024.
            ASSERT_EQ(static_cast<std::int16_t>(word) >> 2, bus.card.sample(c, 100'000'000 + 8 * row)) << row << " " << c;
        }
        EXPECT_EQ(v[6], 0u);
        EXPECT_EQ(v[7], 0u);
    }
}

}  // namespace
}  // namespace kestrix::sim::test
