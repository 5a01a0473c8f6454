// The simulated card's state: register file, acquisition engine, statistics, raw
// capture, data plane and the management settings the serial port shows. Every public
// function is thread-safe (one mutex per card); the optical side's threads, the serial
// side and tests may call them concurrently.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/board.hpp"
#include "kestrix_sim/signal.hpp"

namespace kestrix::sim {

using Instant = std::chrono::steady_clock::time_point;

// Misbehaviour on request. Random choices come from one generator seeded with `seed`,
// drawn once per first transmission in sequence order, so a run is reproducible.
struct Faults {
    std::uint64_t seed = 1;
    double drop_first = 0.0;   // probability that a point packet's first transmission is lost
    double duplicate = 0.0;    // probability that a first transmission goes out twice
    double reorder = 0.0;      // probability that a packet is held back and sent after the next one
    unsigned drop_tail = 0;    // the last N point packets of every run are lost on first transmission
    bool foreign = false;      // also send well-formed stray datagrams from 127.0.0.2 to the host
    bool silent = false;       // answer no register request
    std::optional<std::uint32_t> identity;  // REG_ID reads this instead of 0x51423234
    bool stats_churn = false;  // REG_STATS_SEQ changes on every read (statistics never consistent)
    bool capture_stuck = false;  // a raw capture never becomes ready
    bool reject_start = false;   // every START is rejected
};

struct NetSettings {
    std::uint32_t ip = 0;  // IPv4, first octet in bits 31-24
    std::uint32_t gateway = 0;
    std::uint32_t mask = 0;
    std::uint32_t host = 0;
    bool operator==(const NetSettings&) const = default;
};

struct NetConfig {
    NetSettings in_use;
    std::optional<NetSettings> stored;  // absent: nothing saved in flash
};

// One CONV source as the management program keeps it.
struct ConvSource {
    std::uint8_t input = 0;
    int group = -1;  // 0 or 1; -1 = none
    bool rising = false;
    bool falling = false;
    std::int32_t threshold = 0;
    std::uint32_t hysteresis = 0;
    bool operator==(const ConvSource&) const = default;
};

// Statistics of one input over one window, in ADC codes.
struct InputStats {
    double mean = 0.0;
    double rms = 0.0;  // about the mean
    double min = 0.0;
    double max = 0.0;
};

struct SelftestState {
    bool ran = false;
    bool passed = false;
    std::uint16_t failures = 0;
};

struct CardOptions {
    std::array<Waveform, kChannels> inputs = default_inputs();
    Faults faults;
    // Fast mode: points are produced as fast as the data plane takes them (no pacing by
    // the sample clock) from table-mode signals; acknowledgements and retransmission stay.
    bool fast = false;
    // In fast mode, a run fed by the generator alone (identity kernel, no edge detector) is
    // produced up to a packet at a time; false: point by point, like every other run. The
    // card sends the same datagrams either way.
    bool batch = true;
    std::uint32_t first_seq = 0;          // sequence number of the first point packet
    std::uint32_t address = 0x7F000001;  // the card's own IPv4 address (network settings in use)
};

// Where the data plane's datagrams go; implemented by the socket driver and by tests.
class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    // `foreign`: send from the stray loopback address instead of the card's data port.
    virtual void send(std::span<const std::uint8_t> datagram, std::uint32_t ip, std::uint16_t port,
                      bool foreign) = 0;
};

class CardState {
public:
    explicit CardState(CardOptions options = {}, Instant boot = std::chrono::steady_clock::now());
    ~CardState();
    CardState(const CardState&) = delete;
    CardState& operator=(const CardState&) = delete;

    // Register bus, as both the optical port and AT+REG see it: a read of any address
    // (unknown ones read what was last written there, else 0) and a write that returns
    // the register's value after the write.
    std::uint32_t read_register(std::uint16_t address);
    std::uint32_t write_register(std::uint16_t address, std::uint32_t value);

    // Lasers of SFP0 and SFP1 (REG_LASER bits 4 and 5); off at power-up.
    bool laser(unsigned sfp);
    void set_lasers(bool sfp0, bool sfp1);

    Range range(unsigned channel);
    void set_range(unsigned channel, Range r);

    // Network settings: `host` in use is REG_HOST_IP. Setting them changes the settings in
    // use only; the optical side stays on its loopback address whatever `ip` says.
    NetConfig net();
    void set_ip(std::uint32_t a);
    void set_gateway(std::uint32_t a);
    void set_mask(std::uint32_t a);
    void set_host(std::uint32_t a);
    void net_save();     // settings in use -> flash
    void net_default();  // flash cleared, defaults in use

    // CONV sources, at most 4 (one per edge detector); false (nothing changed) for more.
    std::vector<ConvSource> conv_sources();
    bool set_conv_sources(std::vector<ConvSource> sources);

    // REG_SELFTEST: bit 31 ran, bit 30 passed, bits 15-0 failures.
    SelftestState selftest();
    void set_selftest(SelftestState s);

    bool adc_power();
    void set_adc_power(bool on);  // off: every input reads 0, ADC-aligned bits clear

    bool running();  // an acquisition is running (REG_ACQ_CONTROL bit 0)

    // Statistics of one input (0..11) over window 0, 1 or 2 (1 ms, 100 ms, 1 s) as last
    // rewritten; absent while the ADCs are powered off.
    std::optional<InputStats> stats(unsigned channel, unsigned window);

    std::chrono::milliseconds uptime();
    double sample_clock_hz();
    double die_temperature();

    // The ADC code of input c at sample n (see SignalModel).
    std::int16_t sample(unsigned channel, std::uint64_t n);
    // Sample index of an instant (100 MHz since the card started).
    std::uint64_t sample_index(Instant t) const;

    // Optical side, driven by the socket threads (or by tests with chosen instants).
    // A register request from the control port; the reply to send, or nothing (malformed
    // request, or the silent fault).
    std::optional<std::vector<std::uint8_t>> on_control(std::span<const std::uint8_t> request, Instant now);
    // An acknowledgement or retransmission request from a loopback address on the data port.
    void on_data(std::span<const std::uint8_t> datagram, DatagramSink& sink, Instant now);
    // Lets the engine produce and the data plane send what is due at `now`. Returns how
    // long the caller may wait for a datagram before the next step (zero: more is ready).
    std::chrono::microseconds step(DatagramSink& sink, Instant now);

    // Datagrams dropped because the destination register did not point at loopback.
    std::uint64_t withheld();

private:
    void set_net_field(std::uint32_t NetSettings::*field, std::uint32_t a);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix::sim
