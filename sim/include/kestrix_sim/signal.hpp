// The simulated card's analogue inputs: a deterministic signal per input, so that
// every sample the card digitises can be recomputed exactly by whoever checks it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/board.hpp"

namespace kestrix::sim {

inline constexpr double kSampleRateHz = 100'000'000.0;

// One input's signal in volts: the sum of a DC level, a sine, a square wave and
// bounded noise. A component with zero amplitude (or zero frequency) is absent.
struct Waveform {
    double dc = 0.0;            // volts
    double sine = 0.0;          // amplitude, volts
    double sine_hz = 0.0;
    double sine_phase = 0.0;    // radians at sample 0
    double square = 0.0;        // amplitude, volts: +square in the first half period, -square in the second
    double square_hz = 0.0;     // rounded to a whole number of samples per period
    double noise = 0.0;         // peak, volts: uniform in [-noise, +noise], a hash of (input, sample)
};

// Twelve inputs with distinct, plausible readings. S0A carries a ±4 V square wave at
// 5 kHz (about ±2548 codes at ±10 V) that crosses the usual trigger threshold of 1400
// codes, so that a triggered run works without setting anything.
std::array<Waveform, kChannels> default_inputs();

// The ADC's view of the inputs. The code of input c at sample n (100 MHz clock, n
// counted from the card's start) is
//     clamp(round_half_away(volts(c, n) * codes_per_volt(range c)), -8192, 8191)
// with volts(c, n) = dc + sine * sin(2 pi sine_hz n / 1e8 + phase)
//                   + (n mod P < P/2 ? square : -square)  with P = round(1e8 / square_hz)
//                   + noise * u(c, n),  u a fixed hash of (c, n) mapped to [-1, 1].
// In table mode (the card's fast mode) the code at n is the code above at n mod 65536,
// so that a point costs a table look-up.
class SignalModel {
public:
    static constexpr std::uint64_t kTableLength = 65536;

    explicit SignalModel(std::array<Waveform, kChannels> inputs = default_inputs(), bool table = false);

    // The ADC code of input c (0..11) at sample n.
    std::int16_t sample(unsigned c, std::uint64_t n) const {
        if (table_) return tables_[c][n & (kTableLength - 1)];
        return exact(c, n);
    }
    // In table mode: the codes of all twelve inputs at sample n, in channel order.
    const std::int16_t* row(std::uint64_t n) const { return rows_[n & (kTableLength - 1)].codes.data(); }
    // In table mode: bit c set when input c is clipped at sample n (from the same cache line as row(n)).
    std::uint16_t clipped_inputs(std::uint64_t n) const { return rows_[n & (kTableLength - 1)].clipped; }
    // True when the code at n sits at either end of the 14-bit range (the input overranges).
    static bool clipped(std::int16_t code) { return code == -8192 || code == 8191; }

    void set_range(unsigned c, Range r);
    Range range(unsigned c) const { return ranges_[c]; }
    // ADC power off: every input reads 0.
    void set_powered(bool on);
    bool powered() const { return powered_; }
    bool table_mode() const { return table_; }
    const Waveform& waveform(unsigned c) const { return inputs_[c]; }

    // First sample n in [from, to) with sample(c, n) >= level (up) or <= level (down);
    // nullopt when there is none. Skips ranges where the signal cannot reach the level.
    std::optional<std::uint64_t> find_first(unsigned c, std::uint64_t from, std::uint64_t to, int level,
                                            bool up) const;

private:
    std::int16_t exact(unsigned c, std::uint64_t n) const;
    double clean_codes(unsigned c, std::uint64_t n) const;
    void rebuild_table(unsigned c);

    std::array<Waveform, kChannels> inputs_;
    std::array<Range, kChannels> ranges_{};
    std::array<std::uint64_t, kChannels> square_period_{};
    bool powered_ = true;
    bool table_ = false;
    // One sample of every input in one cache line, so that a point costs one memory access.
    struct alignas(32) Row {
        std::array<std::int16_t, kChannels> codes;
        std::uint16_t clipped;
    };

    std::array<std::vector<std::int16_t>, kChannels> tables_;
    std::vector<Row> rows_;  // the same codes, sample by sample
};

}  // namespace kestrix::sim
