// Inside of the simulated card: the state behind CardState, shared by the register file,
// the acquisition engine and the data plane. Every function here runs with `mu` held.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kestrix_sim/card.hpp"

namespace kestrix::sim {

// splitmix64: small, seedable and the same on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // True with probability p.
    bool chance(double p);

private:
    std::uint64_t state_;
};

inline constexpr std::uint64_t kTime52 = (1ULL << 52) - 1;
inline constexpr unsigned kMaxTaps = 32;
inline constexpr unsigned kKernelRows = 64;
inline constexpr unsigned kSourceGenerator = 4;  // source number of generator points

// The engine's configuration, as written to its registers and latched at START.
struct EngineConfig {
    std::uint32_t decimation = 0;
    std::uint32_t kernel_ctrl = 1;  // 4 taps
    std::array<std::array<std::int32_t, kMaxTaps>, kKernelRows> rows{};
    std::uint64_t period = 0;  // 1/16384 sample
    std::array<std::uint32_t, 2> group{};
    std::uint32_t points = 0;
    std::array<std::uint32_t, 4> det_ctrl{}, det_level{}, det_param{};
    std::uint32_t merge_delay = 16;
    std::uint32_t packet_beats = 1000;
    std::uint32_t flush = 125000;  // ticks of 8 ns

    unsigned taps() const;
    // The engine decimates by 2^0 .. 2^4; a larger exponent works as 4.
    unsigned dec() const { return decimation > 4 ? 4 : decimation; }
    bool identity() const;
    std::uint16_t channels(unsigned g) const { return static_cast<std::uint16_t>((group[g] >> 16) & 0xFFF); }
    std::uint8_t sources(unsigned g) const { return static_cast<std::uint8_t>(group[g] & 0x1F); }
    bool timestamps(unsigned g) const { return (group[g] >> 8) & 1; }
};

// A point packet under assembly for one group.
struct PacketBuilder {
    // While points > 0: the datagram, with room for a whole packet; the header is written
    // when it closes, each point's words in place as it comes.
    std::vector<std::uint8_t> buf;
    std::uint32_t points = 0;
    std::uint32_t first_point = 0;
    std::uint64_t time0 = 0;
    Instant opened{};
};

struct Detector {
    bool high = false;
    std::uint64_t pos = 0;                 // samples before pos are examined
    std::optional<std::uint64_t> next;     // next transition found, not yet taken
};

struct Run {
    EngineConfig cfg;
    bool identity = false;
    std::uint64_t start = 0;       // sample of START
    std::uint64_t gen_index = 0;   // next generator point
    std::uint64_t done_to = 0;     // events before this sample are taken
    std::optional<std::uint64_t> stop_at;
    std::array<Detector, 4> det{};
    std::array<PacketBuilder, 2> builder{};
    std::array<std::uint64_t, 2> prev_time{};  // time of the group's latest point, 1/64 sample
    std::array<unsigned, 2> words{};            // words per point
    std::array<std::array<std::uint8_t, kChannels>, 2> inputs{};  // the group's channels, in order
    std::array<unsigned, 2> input_count{};
    std::array<std::uint32_t, 2> per_packet{};  // points per packet
    bool batch = false;                        // generator points up to a packet at a time
    std::uint8_t number = 0;                   // runs since power-up, in aux_byte
    unsigned tail_to_drop = 0;
};

struct Capture {
    std::uint64_t start = 0;
    unsigned dec = 0;
    bool taken = false;
};

struct StatsRecord {
    std::uint64_t epoch = ~0ULL;
    std::int64_t sum = 0;
    std::uint64_t squares = 0;
    std::int16_t min = 0, max = 0;
};

struct CardState::Impl {
    explicit Impl(CardOptions o, Instant b);

    std::mutex mu;
    CardOptions opt;
    Instant boot;
    SignalModel signal;
    Rng rng;

    std::unordered_map<std::uint16_t, std::uint32_t> plain;  // registers without a behaviour of their own
    std::uint32_t laser = 0;
    std::uint32_t host_port = 0;
    NetSettings defaults, in_use;
    std::optional<NetSettings> stored;
    std::vector<ConvSource> conv;
    SelftestState selftest;
    std::uint64_t churn = 0;
    std::array<std::array<StatsRecord, kChannels>, 3> records{};
    std::uint32_t capture_dec = 0;
    Capture capture;

    // Engine registers and status.
    EngineConfig cfg;
    unsigned row_sel = 0, coef_index = 0;
    bool running = false, done = false, rejected = false;
    std::uint32_t acq_points = 0, lost = 0, late = 0, dropped = 0;
    std::array<std::uint32_t, 2> group_points{};
    std::array<std::uint32_t, 4> det_count{};
    std::optional<Run> run;
    std::uint8_t runs = 0;

    // Data plane. kept[i] is packet base + i; every packet stays until acknowledged.
    std::deque<std::vector<std::uint8_t>> kept;
    std::uint32_t base = 0;      // oldest packet kept
    std::uint32_t unsent = 0;    // first packet not yet transmitted once
    std::uint64_t kept_bytes = 0;
    std::uint32_t acked = 0;
    std::uint32_t packets_sent = 0, retransmitted = 0, nacks = 0, acks = 0;
    std::uint64_t withheld = 0;
    std::optional<std::uint32_t> held;  // packet kept back by the reorder fault
    Instant held_since{};
    Instant last_tail{}, last_contact{};
    bool tail_due = false;
    std::vector<std::vector<std::uint8_t>> pool;      // spare packet buffers
    std::vector<std::vector<std::uint8_t>> released;  // acknowledged beyond the pool, to be freed
    std::uint32_t run_first_seq = 0;             // first packet of the latest run
    std::optional<std::uint32_t> lose_from;      // drop_tail: packets from here on are lost

    std::uint32_t next_seq() const { return base + static_cast<std::uint32_t>(kept.size()); }
    std::uint64_t now_sample(Instant t) const;

    // Register file (card.cpp).
    std::uint32_t read(std::uint16_t a, Instant now);
    std::uint32_t write(std::uint16_t a, std::uint32_t v, Instant now);
    std::uint32_t stats_word(std::uint16_t a, Instant now);
    const StatsRecord& record(unsigned w, unsigned c, Instant now);
    std::uint32_t raw_word(std::uint16_t a);

    // Engine (engine.cpp).
    void start(Instant now);
    void stop(Instant now);
    std::int16_t point_value(const Run& r, unsigned c, std::uint64_t x, bool& clipped) const;
    // Produces what is due; true when it stopped early with more ready.
    bool produce(Instant now);
    void take_event(unsigned source, std::uint64_t x, Instant now);
    // Takes the generator events before `horizon`, at most `most` and none past the end of a
    // packet, of a run where the generator is the only source; how many it took.
    std::uint64_t take_generator_points(std::uint64_t horizon, std::uint64_t most, Instant now);
    void add_point(unsigned g, std::uint64_t x, unsigned source, Instant now);
    // Readies the group's empty packet for a point at `time`.
    void open_packet(unsigned g, std::uint64_t time, Instant now);
    void close_packet(unsigned g, bool last);
    void end_run();
    bool window_full() const;

    // Data plane (dataplane.cpp).
    std::vector<std::uint8_t> take_buffer();
    void keep(std::vector<std::uint8_t> packet);
    bool transmit(DatagramSink& sink, Instant now);
    void send_to_host(DatagramSink& sink, std::span<const std::uint8_t> d, bool foreign = false);
    void send_first(DatagramSink& sink, std::uint32_t seq, Instant now);
    // Lets the packet kept back by the reorder fault go, as the first copy it is.
    void release_held(DatagramSink& sink);
    void send_tail(DatagramSink& sink, Instant now);
    void on_ack(std::uint32_t s, Instant now);
    void on_nack(std::span<const std::uint8_t> d, DatagramSink& sink, Instant now);
};

}  // namespace kestrix::sim
