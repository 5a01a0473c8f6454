// An open connection to one card over the optical link: its control socket
// (register exchange) and its data socket (point stream).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kestrix/error.hpp"
#include "kestrix/reg.hpp"

namespace kestrix {

namespace platform {
class UdpSocket;
}

struct LinkConfig {
    std::chrono::microseconds timeout{200000};  // register time-out per attempt
    std::size_t recv_buffer = 67108864;         // requested receive buffer of the data socket
    std::uint32_t ip = 0xC0A80180;               // 192.168.1.128, first octet in bits 31-24
    std::uint32_t attempts = 8;                  // 0 counts as 1
    std::uint16_t ctrl_port = 5001;
    std::uint16_t data_port = 5000;
    std::uint16_t host_port = 5000;              // 0: the system chooses
    bool program_destination = true;
    // Let the system coalesce the card's data datagrams into fewer receives where it can.
    bool coalesce = true;
};

struct DeviceInfo {
    std::string build_date;  // "2025-06-30"
    std::string build_time;  // "09:30:05"
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t patch = 0;
    std::uint8_t inputs = 0;
    std::uint8_t slots = 0;
};

struct BoardStatus {
    std::uint32_t raw = 0;
    std::uint16_t selftest_failures = 0;
    bool adc_aligned[3] = {};
    bool fifo_error[3] = {};
    bool laser_sfp0 = false;
    bool laser_sfp1 = false;
    bool power_ok = false;
    bool status_bit19 = false;
    bool selftest_ran = false;
    bool selftest_passed = false;
};

struct NetStatus {
    std::uint32_t next_seq = 0;
    std::uint32_t acked_seq = 0;
    std::uint32_t packets_sent = 0;
    std::uint32_t retransmitted = 0;
    std::uint32_t nacks_received = 0;
    std::uint32_t acks_received = 0;
    std::uint32_t ddr_write_errors = 0;
    std::uint32_t arp_failures = 0;
    std::uint32_t ddr_read_errors = 0;
    bool link_up = false;
};

class Device final : public RegisterAccess {
public:
    // Opens both sockets, checks the identity register and programs the card's
    // data destination (see LinkConfig). Timeout when the card does not answer.
    static Result<Device> open(const LinkConfig& config);

    Device(Device&&) noexcept;
    Device& operator=(Device&&) noexcept;
    ~Device() override;

    // Register exchange over the control socket; Timeout after every attempt failed.
    Result<std::vector<std::uint32_t>> read_many(std::uint16_t start, std::size_t count) override;
    Result<std::vector<std::uint32_t>> write_many(std::span<const RegEntry> entries) override;
    using RegisterAccess::read;
    using RegisterAccess::write;

    Result<DeviceInfo> info();
    Result<BoardStatus> board_status();
    Result<NetStatus> net_status();
    // REG_SAMPLE_CLOCK x 100.
    Result<double> sample_rate_hz();
    Result<std::chrono::milliseconds> uptime();
    // Local UDP port of the data socket.
    Result<std::uint16_t> local_data_port() const;

    // Writes the host's address and data port into the card (read-modify-write of the
    // port register, as open does).
    Result<void> program_destination();
    // True when open left the destination alone because a run was active: the first
    // start once the card is idle programs it, so that the run's data come here.
    bool destination_pending() const { return destination_pending_; }

    const LinkConfig& config() const { return config_; }
    // The data socket, read only by the point stream (1 ms read time-out).
    platform::UdpSocket& data_socket();

private:
    struct Sockets;
    Device(const LinkConfig& config, std::unique_ptr<Sockets> sockets);
    LinkConfig config_;
    std::unique_ptr<Sockets> sockets_;
    std::uint32_t seq_ = 0;
    bool destination_pending_ = false;
};

}  // namespace kestrix
