/*
 * Computes the code of a channel at a sample number from its waveform: volts from DC, sine and
 * square, scaled by the range, plus repeatable noise, then rounded and clamped. Nothing depends on
 * earlier samples, so they can be evaluated in any order. In table mode the codes are computed
 * ahead and must be rebuilt when range or power changes; find_first otherwise uses bounds on the
 * waveform to jump over samples.
 */
#include "kestrix_sim/signal.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrix::sim {

namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Uniform in [-1, 1], a fixed function of (input, sample).
double unit_noise(unsigned c, std::uint64_t n) {
    // With c below 16, n * 16 + c gives each channel its own inputs to the hash. The shift keeps
    // 53 bits, which a double holds exactly: 0 maps to -1, 2^52 to 0, and the largest value to
    // just under 1.
    std::uint64_t h = mix(n * 16 + c);
    return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Clamping comes before the cast because converting an out-of-range double to int16_t is
// undefined; 9000.4 becomes 8191.
std::int16_t to_code(double codes) {
    double r = std::round(codes);
    return static_cast<std::int16_t>(std::clamp(r, -8192.0, 8191.0));
}

}  // namespace

std::array<Waveform, kChannels> default_inputs() {
    std::array<Waveform, kChannels> w{};
    w[0] = {.dc = 0.0, .square = 4.0, .square_hz = 5000.0, .noise = 0.004};  // S0A: CONV-ready square wave
    w[1] = {.dc = 0.5, .sine = 2.0, .sine_hz = 1000.0, .noise = 0.004};
    w[2] = {.dc = 1.0, .noise = 0.002};
    w[3] = {.dc = -1.0, .noise = 0.02};
    w[4] = {.dc = 2.5, .sine = 0.5, .sine_hz = 10000.0, .sine_phase = 1.0};
    w[5] = {.dc = -2.5, .noise = 0.01};
    w[6] = {.dc = 0.25, .sine = 5.0, .sine_hz = 50000.0, .noise = 0.004};
    w[7] = {.dc = 0.125, .noise = 0.05};
    w[8] = {.dc = 3.3, .noise = 0.003};
    w[9] = {.dc = -0.75, .sine = 1.25, .sine_hz = 440.0, .sine_phase = 0.5};
    w[10] = {.dc = 5.0, .square = 0.5, .square_hz = 1000.0, .noise = 0.002};
    w[11] = {.dc = -4.0, .noise = 0.001};
    return w;
}

SignalModel::SignalModel(std::array<Waveform, kChannels> inputs, bool table) : inputs_(inputs), table_(table) {
    ranges_.fill(Range::V10);
    for (unsigned c = 0; c < kChannels; ++c) {
        const Waveform& w = inputs_[c];
        // Period in whole samples, at least 2 so that both halves exist; 0 means no square wave.
        // It must be set before rebuild_table, which reads it through exact.
        square_period_[c] =
            (w.square != 0.0 && w.square_hz > 0.0)
                ? std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::llround(kSampleRateHz / w.square_hz)))
                : 0;
        rebuild_table(c);
    }
}

// rows_ is shared by all channels, so only this channel's code and clip bit are replaced. Resizing
// to the same length keeps what the others stored.
void SignalModel::rebuild_table(unsigned c) {
    if (!table_) return;
    tables_[c].resize(kTableLength);
    rows_.resize(kTableLength);
    const auto bit = static_cast<std::uint16_t>(1u << c);
    for (std::uint64_t n = 0; n < kTableLength; ++n) {
        Row& row = rows_[n];
        row.codes[c] = tables_[c][n] = exact(c, n);
        row.clipped = static_cast<std::uint16_t>(clipped(row.codes[c]) ? row.clipped | bit : row.clipped & ~bit);
    }
}

void SignalModel::set_range(unsigned c, Range r) {
    ranges_[c] = r;
    rebuild_table(c);
}

void SignalModel::set_powered(bool on) {
    powered_ = on;
    for (unsigned c = 0; c < kChannels; ++c) rebuild_table(c);
}

double SignalModel::clean_codes(unsigned c, std::uint64_t n) const {
    const Waveform& w = inputs_[c];
    double v = w.dc;
    if (w.sine != 0.0 && w.sine_hz != 0.0) {
        // The phase is reduced in whole cycles first so that it stays exact for large n.
        double cycles = static_cast<double>(n % 100'000'000ULL) * w.sine_hz / kSampleRateHz;
        cycles += static_cast<double>(n / 100'000'000ULL) * w.sine_hz;
        cycles -= std::floor(cycles);
        v += w.sine * std::sin(2.0 * std::numbers::pi * cycles + w.sine_phase);
    }
    if (std::uint64_t p = square_period_[c]; p != 0) v += (n % p < p / 2) ? w.square : -w.square;
    return v * codes_per_volt(ranges_[c]);
}

std::int16_t SignalModel::exact(unsigned c, std::uint64_t n) const {
    if (!powered_) return 0;
    double codes = clean_codes(c, n);
    if (inputs_[c].noise != 0.0) codes += inputs_[c].noise * codes_per_volt(ranges_[c]) * unit_noise(c, n);
    return to_code(codes);
}

std::optional<std::uint64_t> SignalModel::find_first(unsigned c, std::uint64_t from, std::uint64_t to, int level,
                                                     bool up) const {
    auto hit = [&](std::uint64_t n) {
        int s = sample(c, n);
        return up ? s >= level : s <= level;
    };
    // Without power the codes are 0 whatever the waveform, so the bounds below would not describe
    // them.
    if (table_ || !powered_) {
        for (std::uint64_t n = from; n < to; ++n)
            if (hit(n)) return n;
        return std::nullopt;
    }
    const Waveform& w = inputs_[c];
    const double gain = codes_per_volt(ranges_[c]);
    // Bounds: the noise moves a code by at most noise*gain (+1 for rounding), the sine by
    // at most its slope per sample; the square wave only jumps at its half periods.
    const double reach = std::abs(w.noise) * gain + 1.0;
    const double slope =
        (w.sine != 0.0 && w.sine_hz != 0.0) ? 2.0 * std::numbers::pi * std::abs(w.sine * w.sine_hz) / kSampleRateHz * gain
                                            : 0.0;
    const std::uint64_t p = square_period_[c];
    std::uint64_t n = from;
    while (n < to) {
        double clean = clean_codes(c, n);
        // Distance in codes that the clean signal must still cover before noise and rounding could
        // reach the level. Rising to 1000 with reach 5 and clean 900, it is 95; at a slope of 2
        // the search may advance 47 samples.
        double margin = up ? (level - reach) - clean : clean - (level + reach);
        if (margin <= 0.0) {
            if (hit(n)) return n;
            ++n;
            continue;
        }
        std::uint64_t skip = to - n;
        if (slope > 0.0) skip = std::min<std::uint64_t>(skip, static_cast<std::uint64_t>(margin / slope));
        if (p != 0) {
            std::uint64_t half = p / 2;
            std::uint64_t phase = n % p;
            // Stops on the first sample of the next half: with p = 10, phase 3 advances 2 and
            // phase 7 advances 3.
            std::uint64_t next_edge = phase < half ? half - phase : p - phase;
            skip = std::min(skip, next_edge);
        }
        // A margin smaller than one sample's slope truncates to 0, so at least one step is forced
        // to keep the loop moving.
        n += std::max<std::uint64_t>(skip, 1);
    }
    return std::nullopt;
}

}  // namespace kestrix::sim
