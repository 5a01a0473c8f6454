// The simulated card on loopback: a CardState served on a UDP control port and data
// port by two threads of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "kestrix/error.hpp"
#include "kestrix_sim/card.hpp"

namespace kestrix::sim {

struct SimOptions {
    std::uint32_t ip = 0x7F000001;  // must lie in 127.0.0.0/8
    std::uint16_t ctrl_port = 5001;  // 0: system-chosen
    std::uint16_t data_port = 5002;  // 0: system-chosen
    CardOptions card;
    // In fast mode, runs of consecutive datagrams of one size leave in one segmented
    // send where the system offers it (the host may then receive them coalesced).
    bool segment_bursts = true;
};

class SimCard {
public:
    explicit SimCard(SimOptions options = {});
    ~SimCard();  // stops the card
    SimCard(const SimCard&) = delete;
    SimCard& operator=(const SimCard&) = delete;

    // Binds both ports on the loopback address and starts serving. InvalidArgument for a
    // non-loopback address, Io when a socket cannot be bound.
    Result<void> start();
    // Stops serving and closes the sockets; the state survives. Idempotent.
    void stop();

    std::uint32_t ip() const { return options_.ip; }
    std::uint16_t ctrl_port() const { return ctrl_port_; }  // bound port, valid after start()
    std::uint16_t data_port() const { return data_port_; }
    CardState& state() { return *state_; }

private:
    struct Sockets;
    void control_loop();
    void data_loop();

    SimOptions options_;
    std::unique_ptr<CardState> state_;
    std::unique_ptr<Sockets> sockets_;
    std::uint16_t ctrl_port_ = 0;
    std::uint16_t data_port_ = 0;
    std::atomic<bool> stopping_{false};
    // A register request is being answered: the data thread, which may have more to do
    // at once, lets it have the card first.
    std::atomic<bool> control_waiting_{false};
    std::thread control_thread_;
    std::thread data_thread_;
};

}  // namespace kestrix::sim
