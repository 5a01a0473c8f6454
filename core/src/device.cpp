/*
 * Talks to one device over two UDP sockets: a connected control socket for register exchanges and
 * a data socket that receives the stream. Opening sets up both, checks the ID register and, if the
 * configuration asks for it, writes this host's address and data port into the device. The query
 * methods then read registers and unpack the raw words into plain structs. Register exchanges
 * share the control socket and the sequence number seq_, which is seeded before the first of them.
 */
#include "kestrix/device.hpp"

#include <fmt/format.h>

#include "io_result.hpp"
#include "kestrix/regmap.hpp"
#include "kestrix/clock.hpp"
#include "platform/udp.hpp"
#include "reg_exchange.hpp"

namespace kestrix {

struct Device::Sockets {
    platform::UdpSocket control;
    platform::UdpSocket data;
};

namespace {

// Bounds a blocking read on the data socket to 1 ms, independently of the configured control
// timeout.
constexpr std::chrono::microseconds kDataReadTimeout{1000};

// n must stay below 32, since a wider shift of a 32-bit value is undefined.
bool bit(std::uint32_t value, unsigned n) { return (value >> n) & 1u; }

}  // namespace

Device::Device(const LinkConfig& config, std::unique_ptr<Sockets> sockets)
    : config_(config), sockets_(std::move(sockets)) {}

// Defaulted here, not in the class: destroying the unique_ptr needs the complete Sockets type.
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

Result<Device> Device::open(const LinkConfig& config) {
    auto sockets = std::make_unique<Sockets>();
    KESTRIX_TRY_ASSIGN(sockets->control, from_io(platform::UdpSocket::open()));
    KESTRIX_TRY(from_io(sockets->control.bind({0, 0})));
    // Connecting sends nothing. It limits reception to this peer and makes the system choose the
    // local address, which is read back further down.
    KESTRIX_TRY(from_io(sockets->control.connect({config.ip, config.ctrl_port})));
    KESTRIX_TRY(from_io(sockets->control.set_read_timeout(config.timeout)));

    KESTRIX_TRY_ASSIGN(sockets->data, from_io(platform::UdpSocket::open()));
    // The kernel may cap or refuse the request; the stream then runs with what it has.
    (void)sockets->data.set_recv_buffer(config.recv_buffer);
    // Where the system does not offer it, datagrams come one by one as ever.
    if (config.coalesce) (void)sockets->data.enable_coalescing();
    KESTRIX_TRY(from_io(sockets->data.bind({0, config.host_port})));
    KESTRIX_TRY(from_io(sockets->data.set_read_timeout(kDataReadTimeout)));

    Device device(config, std::move(sockets));
    // Connections opened at different times start from different sequence numbers,
    // so replies meant for an earlier connection are not taken for ours.
    const std::uint64_t ms = platform::wall_ms();
    // The cast keeps the low 32 bits, so connections opened 5 ms apart start 5 numbers apart.
    device.seq_ = ms == 0 ? 1 : static_cast<std::uint32_t>(ms);

    // The ID is checked before anything is written, so an unexpected device is left unchanged.
    KESTRIX_TRY_ASSIGN(const std::uint32_t id, device.read(REG_ID));
    if (id != kIdValue)
        return fail(Error::device(fmt::format("ID register 0x{:08X}, expected 0x{:08X}", id, kIdValue)));
    if (!config.program_destination) return device;

    KESTRIX_TRY_ASSIGN(const std::uint32_t control, device.read(REG_ACQ_CONTROL));
    // A running acquisition keeps sending to the host that started it.
    if (control & kAcqRunning) return device;

    // With host_port 0 the system picks the port, so the bound socket is asked for the real one.
    KESTRIX_TRY_ASSIGN(const std::uint16_t port, device.local_data_port());
    KESTRIX_TRY_ASSIGN(const std::uint32_t old_port, device.read(REG_HOST_PORT));
    // Taken from the control socket because the data socket is bound to the wildcard address and
    // could not name an interface.
    KESTRIX_TRY_ASSIGN(const platform::Endpoint local, from_io(device.sockets_->control.local_endpoint()));
    // The port fills the upper half and the lower half keeps its old content: port 50000 (0xC350)
    // over 0x12345678 gives 0xC3505678.
    const RegEntry destination[] = {
        {REG_HOST_PORT, (static_cast<std::uint32_t>(port) << 16) | (old_port & 0xFFFF)},
        {REG_HOST_IP, local.addr},
    };
    KESTRIX_TRY(device.write_many(destination));
    return device;
}

// Registers lie 4 bytes apart: start 0x100 and count 3 ask for 0x100, 0x104 and 0x108. Callers
// index the result in that order.
Result<std::vector<std::uint32_t>> Device::read_many(std::uint16_t start, std::size_t count) {
    std::vector<RegEntry> entries(count);
    for (std::size_t k = 0; k < count; ++k) entries[k].address = static_cast<std::uint16_t>(start + 4 * k);
    return reg_exchange({sockets_->control, config_.timeout, config_.attempts, {config_.ip, config_.ctrl_port}}, seq_,
                        kRegRead, entries);
}

Result<std::vector<std::uint32_t>> Device::write_many(std::span<const RegEntry> entries) {
    return reg_exchange({sockets_->control, config_.timeout, config_.attempts, {config_.ip, config_.ctrl_port}}, seq_,
                        kRegWrite, entries);
}

Result<DeviceInfo> Device::info() {
    KESTRIX_TRY_ASSIGN(const auto v, read_many(REG_ID, 5));
    const std::uint32_t version = v[1], date = v[2], time = v[3], geometry = v[4];
    DeviceInfo info;
    // Date and time are binary-coded decimal: their hexadecimal digits read as decimal.
    info.build_date = fmt::format("{:04X}-{:02X}-{:02X}", date >> 16, (date >> 8) & 0xFF, date & 0xFF);
    // For example, 0x00123456 becomes "12:34:56".
    info.build_time = fmt::format("{:02X}:{:02X}:{:02X}", (time >> 16) & 0xFF, (time >> 8) & 0xFF, time & 0xFF);
    // The narrowing casts do the masking: 0x01020003 is major 1, minor 2, patch 3.
    info.major = static_cast<std::uint8_t>(version >> 24);
    info.minor = static_cast<std::uint8_t>(version >> 16);
    info.patch = static_cast<std::uint16_t>(version);
    info.inputs = static_cast<std::uint8_t>(geometry);
    info.slots = static_cast<std::uint8_t>((geometry >> 8) & 0xF);
    return info;
}

Result<BoardStatus> Device::board_status() {
    KESTRIX_TRY_ASSIGN(const auto v, read_many(REG_BOARD_STATUS, 2));
    // A separate exchange, so the self-test word is read slightly later than the status words.
    KESTRIX_TRY_ASSIGN(const std::uint32_t selftest, read(REG_SELFTEST));
    const std::uint32_t raw = v[0], laser = v[1];
    BoardStatus s;
    s.raw = raw;
    s.selftest_failures = static_cast<std::uint16_t>(selftest);
    for (unsigned slot = 0; slot < 3; ++slot) {
        // Slots 0 to 2 use bits 16 to 18 for alignment and 22 to 24 for FIFO errors.
        s.adc_aligned[slot] = bit(raw, 16 + slot);
        s.fifo_error[slot] = bit(raw, 22 + slot);
    }
    s.laser_sfp0 = bit(laser, 4);
    s.laser_sfp1 = bit(laser, 5);
    // All four low bits must be set; 0xE already counts as a failure.
    s.power_ok = (raw & 0xF) == 0xF;
    s.status_bit19 = bit(raw, 19);
    s.selftest_ran = bit(selftest, 31);
    s.selftest_passed = bit(selftest, 30);
    return s;
}

Result<NetStatus> Device::net_status() {
    KESTRIX_TRY_ASSIGN(const auto c, read_many(REG_NET_COUNTERS, kNetCounterCount));
    KESTRIX_TRY_ASSIGN(const std::uint32_t link, read(REG_NET_LINK));
    NetStatus s;
    s.next_seq = c[0];
    s.acked_seq = c[1];
    s.packets_sent = c[2];
    s.retransmitted = c[3];
    s.nacks_received = c[4];
    s.acks_received = c[5];
    s.ddr_write_errors = c[6];
    s.arp_failures = c[7];
    // c[8] is not copied. Index 9 requires kNetCounterCount to be at least 10.
    s.ddr_read_errors = c[9];
    s.link_up = bit(link, 0);
    return s;
}

Result<double> Device::sample_rate_hz() {
    KESTRIX_TRY_ASSIGN(const std::uint32_t v, read(REG_SAMPLE_CLOCK));
    // The register counts units of 100 Hz, so 1250000 means 125 MHz. Converting to double first
    // avoids 32-bit overflow.
    return static_cast<double>(v) * 100.0;
}

Result<std::chrono::milliseconds> Device::uptime() {
    KESTRIX_TRY_ASSIGN(const std::uint32_t v, read(REG_UPTIME_MS));
    return std::chrono::milliseconds(v);
}

Result<std::uint16_t> Device::local_data_port() const {
    KESTRIX_TRY_ASSIGN(const platform::Endpoint local, from_io(sockets_->data.local_endpoint()));
    return local.port;
}

// The socket lives on the heap, so the reference survives a move of the Device but not its
// destruction.
platform::UdpSocket& Device::data_socket() { return sockets_->data; }

}  // namespace kestrix
