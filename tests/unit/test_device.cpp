/*
 * Runs Device against a fake card on the loopback interface that answers register requests from an
 * in-memory map and records what it was asked. The card has to be up before Device::open, because
 * the configuration needs its port. A full open reads the identity, then the run state, then the
 * host port register, and ends with one write that points the card at the local data port. The
 * tests judge an open by its result, the recorded requests and the registers left behind, and the
 * later reads by how raw words turn into fields.
 */
#include <gtest/gtest.h>

#include "kestrix/device.hpp"
#include "kestrix/regmap.hpp"
#include "test_reg_fake_card.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

// Settings for a card on this machine. Host port 0 lets the system pick a free port, so tests
// cannot collide on a fixed one, and two attempts keep a retry possible while bounding the wait.
LinkConfig loopback(std::uint16_t ctrl_port) {
    LinkConfig c;
    c.ip = 0x7F000001;
    c.ctrl_port = ctrl_port;
    c.host_port = 0;
    c.timeout = 1s;  // long enough that no attempt expires on a busy machine
    c.attempts = 2;
    c.recv_buffer = 1 << 20;
    return c;
}

// The handler captures this, so an instance must stay where it was built. The member order matters
// too: file is constructed before the card that uses it and destroyed after it.
struct CardWithRegisters {
    explicit CardWithRegisters(std::map<std::uint16_t, std::uint32_t> regs)
        : file(std::move(regs)), card([this](const SeenRequest& r) { return file(r); }) {}
    RegisterFile file;
    FakeCard card;
};

// The smallest map a full open needs. The host port word carries 0xABCD in its low half as a
// marker, and both destination registers differ from what a loopback open would write, so a
// changed or untouched register is easy to tell.
std::map<std::uint16_t, std::uint32_t> card_registers() {
    return {{REG_ID, kIdValue}, {REG_HOST_PORT, 0x1388ABCD}, {REG_HOST_IP, 0xC0A80164}};
}

TEST(DeviceOpen, ProgramsTheDestinationKeepingTheLowHalfOfTheHostPort) {
    CardWithRegisters c(card_registers());
    auto dev = Device::open(loopback(c.card.port()));
    ASSERT_TRUE(dev) << dev.error().display();
    auto port = dev->local_data_port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    // The port goes into the upper 16 bits and the old low half survives: port 50000 (0xC350)
    // gives 0xC350ABCD. That is why open has to read this register before writing it.
    EXPECT_EQ(c.file.get(REG_HOST_PORT), (std::uint32_t{*port} << 16) | 0xABCD);
    EXPECT_EQ(c.file.get(REG_HOST_IP), 0x7F000001u);

    const auto seen = c.card.requests();
    ASSERT_EQ(seen.size(), 4u);  // identity, run state, host port, the write
    EXPECT_EQ(seen[0].entries[0].address, REG_ID);
    EXPECT_EQ(seen[1].entries[0].address, REG_ACQ_CONTROL);
    EXPECT_EQ(seen[2].entries[0].address, REG_HOST_PORT);
    EXPECT_EQ(seen[3].type, TYPE_REG_WRITE);
    EXPECT_EQ(seen[3].entries.size(), 2u);  // one request for both registers
    // Reads and writes share one sequence counter, which advances by one per request.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].seq, seen[0].seq + i);
}

// A running acquisition does not make open fail. It stops after the identity and run state reads,
// so the stream in progress keeps its destination.
TEST(DeviceOpen, LeavesTheDestinationAloneWhileAnAcquisitionRuns) {
    auto regs = card_registers();
    regs[REG_ACQ_CONTROL] = kAcqRunning;
    CardWithRegisters c(regs);
    auto dev = Device::open(loopback(c.card.port()));
    ASSERT_TRUE(dev) << dev.error().display();
    EXPECT_EQ(c.file.get(REG_HOST_PORT), 0x1388ABCDu);
    EXPECT_EQ(c.file.get(REG_HOST_IP), 0xC0A80164u);
    EXPECT_EQ(c.card.requests().size(), 2u);
}

TEST(DeviceOpen, WithoutDestinationProgrammingReadsOnlyTheIdentity) {
    CardWithRegisters c(card_registers());
    auto config = loopback(c.card.port());
    config.program_destination = false;
    auto dev = Device::open(config);
    ASSERT_TRUE(dev) << dev.error().display();
    const auto seen = c.card.requests();
    ASSERT_EQ(seen.size(), 1u);
    // With programming off even the run state is not read. A read request carries the address with
    // a zero in the value field.
    EXPECT_EQ(seen[0].entries, (std::vector<RegEntry>{{REG_ID, 0}}));
}

// The identity check comes first and ends the open: one request is seen, and neither the run state
// nor the destination is reached.
TEST(DeviceOpen, ForeignIdentityNamesBothValues) {
    CardWithRegisters c({{REG_ID, 0x12345678}});
    auto dev = Device::open(loopback(c.card.port()));
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().kind(), ErrorKind::Device);
    EXPECT_EQ(dev.error().display(), "device error: ID register 0x12345678, expected 0x51423234");
    EXPECT_EQ(c.card.requests().size(), 1u);
}

TEST(DeviceOpen, SilentCardTimesOut) {
    // An empty list of datagrams means the request is recorded but gets no answer.
    FakeCard card([](const SeenRequest&) { return std::vector<Datagram>{}; });
    auto config = loopback(card.port());
    config.timeout = 50ms;
    auto dev = Device::open(config);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().display(),
              "timeout: no answer from 127.0.0.1:" + std::to_string(card.port()) + " (register access)");
    // One request for each of the two configured attempts, with the last timeout reported as the
    // error.
    EXPECT_EQ(card.requests_after(2).size(), 2u);
}

TEST(DeviceOpen, OccupiedHostPortIsAnIoErrorOfKindAddressInUse) {
    CardWithRegisters c(card_registers());
    auto holder = platform::UdpSocket::open().value();
    // Binding to port 0 first gives the holder a free port, which is then read back. The holder
    // must live until open has been tried, or the port would be free again.
    holder.bind({0, 0}).value();
    auto config = loopback(c.card.port());
    config.host_port = holder.local_endpoint().value().port;
    auto dev = Device::open(config);
    ASSERT_FALSE(dev);
    EXPECT_TRUE(dev.error().is_io(std::errc::address_in_use)) << dev.error().display();
    EXPECT_TRUE(c.card.requests().empty());  // sockets come before any register access
}

TEST(DeviceOpen, ConnectionsStartFromTheWallClock) {
    CardWithRegisters c(card_registers());
    auto config = loopback(c.card.port());
    config.program_destination = false;
    // Milliseconds since the epoch no longer fit in 32 bits, so the cast keeps the low part. The
    // unsigned differences below stay right across a wrap: from 0xFFFFFFF0 to 0x00000005 is 21.
    const auto before = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    ASSERT_TRUE(Device::open(config));
    const std::uint32_t first_seq = c.card.requests().at(0).seq;
    // The first request uses the opening time plus one; allow for the time the open took.
    EXPECT_GE(first_seq - before, 1u);
    EXPECT_LT(first_seq - before, 60000u);
}

// Each word is chosen so that a field taken from the wrong bits shows. The version splits into 8,
// 8 and 16 bits (1, 2, 15), date and time are hex digits read as decimal ones, and geometry 0x30C
// holds 12 inputs in the low byte and 3 slots above it.
TEST(DeviceReads, DecodeTheirRegisters) {
    auto regs = card_registers();
    regs[REG_VERSION] = 0x0102000F;
    regs[REG_BUILD_DATE] = 0x20250630;
    regs[REG_BUILD_TIME] = 0x00093005;
    regs[REG_GEOMETRY] = 0x30C;
    regs[REG_UPTIME_MS] = 123456;
    regs[REG_SAMPLE_CLOCK] = 1000000;
    // The low four bits are the power flags, bits 16 and 18 the alignment of converters 0 and 2,
    // bit 19 is passed on as it is, and bit 23 belongs to fifo_error[1].
    regs[REG_BOARD_STATUS] = 0x0F | (1u << 16) | (1u << 18) | (1u << 19) | (1u << 23);
    regs[REG_LASER] = 1u << 5;
    regs[REG_SELFTEST] = (1u << 31) | 7;
    regs[REG_NET_LINK] = 1;
    // Every counter holds 100 plus its index, so a value names the register it came from. Index 8
    // is the skipped one, hence 108 appears in no expectation below.
    for (std::uint16_t k = 0; k < 10; ++k) regs[static_cast<std::uint16_t>(REG_NET_COUNTERS + 4 * k)] = 100u + k;
    CardWithRegisters c(regs);
    auto dev = Device::open(loopback(c.card.port()));
    ASSERT_TRUE(dev) << dev.error().display();

    auto info = dev->info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->build_date, "2025-06-30");
    EXPECT_EQ(info->build_time, "09:30:05");
    EXPECT_EQ(info->major, 1);
    EXPECT_EQ(info->minor, 2);
    EXPECT_EQ(info->patch, 15);
    EXPECT_EQ(info->inputs, 12);
    EXPECT_EQ(info->slots, 3);

    auto board = dev->board_status();
    ASSERT_TRUE(board);
    EXPECT_EQ(board->raw, regs[REG_BOARD_STATUS]);
    EXPECT_TRUE(board->power_ok);
    EXPECT_TRUE(board->adc_aligned[0]);
    EXPECT_FALSE(board->adc_aligned[1]);
    EXPECT_TRUE(board->adc_aligned[2]);
    EXPECT_FALSE(board->fifo_error[0]);
    EXPECT_TRUE(board->fifo_error[1]);
    EXPECT_FALSE(board->fifo_error[2]);
    EXPECT_TRUE(board->status_bit19);
    EXPECT_FALSE(board->laser_sfp0);
    EXPECT_TRUE(board->laser_sfp1);
    EXPECT_TRUE(board->selftest_ran);
    // Bit 31 only says that the self-test ran; with 7 failures in the low bits it has not passed.
    EXPECT_FALSE(board->selftest_passed);
    EXPECT_EQ(board->selftest_failures, 7);

    auto net = dev->net_status();
    ASSERT_TRUE(net);
    EXPECT_EQ(net->next_seq, 100u);
    EXPECT_EQ(net->acked_seq, 101u);
    EXPECT_EQ(net->packets_sent, 102u);
    EXPECT_EQ(net->retransmitted, 103u);
    EXPECT_EQ(net->nacks_received, 104u);
    EXPECT_EQ(net->acks_received, 105u);
    EXPECT_EQ(net->ddr_write_errors, 106u);
    EXPECT_EQ(net->arp_failures, 107u);
    EXPECT_EQ(net->ddr_read_errors, 109u);  // 0x264 is skipped
    EXPECT_TRUE(net->link_up);

    // The register value is scaled by 100 to get hertz: 1000000 becomes 100 MHz.
    EXPECT_EQ(dev->sample_rate_hz().value(), 100000000.0);
    EXPECT_EQ(dev->uptime().value(), 123456ms);
}

TEST(DeviceReads, PowerNeedsAllFourFlags) {
    auto regs = card_registers();
    // Three of the four low bits are set, which must not count as good power.
    regs[REG_BOARD_STATUS] = 0x07;
    CardWithRegisters c(regs);
    auto dev = Device::open(loopback(c.card.port()));
    ASSERT_TRUE(dev) << dev.error().display();
    EXPECT_FALSE(dev->board_status().value().power_ok);
}

TEST(DeviceReads, MovedDeviceKeepsItsConnection) {
    CardWithRegisters c(card_registers());
    auto dev = Device::open(loopback(c.card.port()));
    ASSERT_TRUE(dev) << dev.error().display();
    // The read after the move needs a working control connection in the new object, and the
    // configuration has to travel with it.
    Device moved = std::move(*dev);
    EXPECT_EQ(moved.read(REG_ID).value(), kIdValue);
    EXPECT_EQ(moved.config().ctrl_port, c.card.port());
}

}  // namespace
}  // namespace kestrix::test
