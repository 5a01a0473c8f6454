// The acquisition engine: events from the point generator and the edge detectors, the
// resampling kernel, and the assembly of point packets.
//
// Choices where the card's inner working is ours to pick:
// - Instants are counted from the card's start: samples at 100 MHz, generator instants
//   in 1/16384 sample, packet times in 1/64 sample (a 52-bit count that wraps).
// - START latches the engine registers; the run's first generator point lies at the
//   sample of START, point k at START + k x period.
// - A detector is a comparator with hysteresis on the raw samples of its input: it goes
//   high at the first sample >= threshold and low at the first sample < threshold -
//   hysteresis; the rising (falling) transition is an event when bit 1 (bit 2) of its
//   control word is set. The point of an event lies at that sample (phase 0), its source
//   number is the detector's index; generator points carry source 4.
// - Kernel: the 2^r decimator (r = 0..4; larger values work as 4) is the triangle of two
//   cascaded moving averages of length 2^r centred on sample j 2^r
//   (d[j] = sum_i T(i) s[j 2^r - (2^r - 1) + i]); a point at decimated instant
//   x = i + p/64 + rest uses row p and the decimated samples d[i + k - taps/2 + 1],
//   k = 0..taps-1; the result is rounded half away from zero and
//   clamped to 14 bits. With the identity rows and r = 0 a point carries s[floor(x)].
// - A point is marked invalid when a sample under its kernel overranges (-8192 or 8191).
// - An event feeding at least one group counts once in REG_ACQ_POINTS; the run ends when
//   that count reaches REG_POINTS (when not 0), or at the sample of STOP. An engine that
//   cannot get there at once after STOP - waiting for the host to acknowledge, or behind
//   the clock because its points come faster than they can be made - ends where it has
//   got to instead: STOP ends every run, and its end packets still go out.
// - Every packet's time base is the time of the group's previous point (the run's START
//   for the first), so each point's delta is its distance from the point before; a delta
//   that would not fit in 28 bits starts a new packet whose time base is the point's time.
// - The simulated engine never loses an event: lost, late and dropped stay 0. When the
//   data plane holds too many unacknowledged packets the engine waits instead.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "card_impl.hpp"
#include "kestrix/proto.hpp"

namespace kestrix::sim {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint32_t kMaxBeats = (9216 - 32) / 8;  // the host's receive buffer
constexpr std::uint32_t kMaxDelta = 0x0FFFFFFF;
constexpr unsigned kEventsPerStep = 8192;
constexpr std::uint64_t kFastHorizon = 1ULL << 22;
constexpr std::size_t kHeader = 32;
// Generator points at most this far apart (1/16384 sample) are at most kMaxDelta apart in
// 1/64 sample, so none starts a packet of its own.
constexpr std::uint64_t kBatchPeriod = std::uint64_t{kMaxDelta} << 8;

struct DetectorSetup {
    bool enabled = false, rising = false, falling = false;
    unsigned input = 0;
    int threshold = 0;
    int hysteresis = 0;
};

DetectorSetup detector(const EngineConfig& cfg, unsigned k) {
    DetectorSetup d;
    std::uint32_t ctrl = cfg.det_ctrl[k];
    d.input = (ctrl >> 8) & 0xFF;
    d.enabled = (ctrl & 1) && d.input < kChannels;
    d.rising = (ctrl >> 1) & 1;
    d.falling = (ctrl >> 2) & 1;
    std::uint32_t level = cfg.det_level[k];
    d.threshold = static_cast<std::int32_t>((level & 0x3FFF) << 18) >> 18;
    d.hysteresis = static_cast<int>(level >> 16);
    return d;
}

bool generator_feeds(const EngineConfig& cfg) {
    return cfg.period != 0 && ((cfg.sources(0) | cfg.sources(1)) & 0x10);
}

// Instant of the run's next generator point, in 1/16384 sample.
u128 generator_instant(const Run& r) {
    return static_cast<u128>(r.start) * 16384 + static_cast<u128>(r.gen_index) * r.cfg.period;
}

unsigned words_per_point(const EngineConfig& cfg, unsigned g) {
    return static_cast<unsigned>(std::popcount(cfg.channels(g))) + (cfg.timestamps(g) ? 2 : 0);
}

// A point packet's length: the header, then its words padded to whole beats.
std::size_t packet_length(std::size_t payload) { return kHeader + ((payload + 7) & ~std::size_t{7}); }

// A point's time stamp: its delta in 1/64 sample, the clipped flag and its source.
void put_stamp(std::uint8_t* out, std::uint64_t delta, bool clipped, unsigned source) {
    const std::array<std::uint16_t, 2> w = {
        static_cast<std::uint16_t>(delta & 0xFFFF),
        static_cast<std::uint16_t>(((delta >> 16) & 0xFFF) | (clipped ? 0x1000u : 0) | (source << 13))};
    std::memcpy(out, w.data(), sizeof w);
}

// The group's channels, in order.
std::span<const std::uint8_t> inputs_of(const Run& r, unsigned g) {
    return std::span(r.inputs[g]).first(r.input_count[g]);
}

// Table mode, identity kernel: the codes of `inputs` at sample n to `out`; true when one of
// the inputs in `mask` is clipped.
inline bool put_row(const SignalModel& signal, std::uint64_t n, std::span<const std::uint8_t> inputs,
                    std::uint16_t mask, std::uint8_t* out) {
    const std::int16_t* row = signal.row(n);
    if (inputs.size() == kChannels) {
        std::memcpy(out, row, 2 * kChannels);
    } else {
        for (std::size_t i = 0; i < inputs.size(); ++i) std::memcpy(out + 2 * i, &row[inputs[i]], 2);
    }
    return (signal.clipped_inputs(n) & mask) != 0;
}

std::uint32_t points_per_packet(const EngineConfig& cfg, unsigned g) {
    std::uint32_t beats = std::clamp<std::uint32_t>(cfg.packet_beats, 1, kMaxBeats);
    unsigned w = words_per_point(cfg, g);
    if (w == 0) return 0xFFFF;
    return std::clamp<std::uint32_t>(beats * 8 / (2 * w), 1, 0xFFFF);
}

}  // namespace

void CardState::Impl::start(Instant now) {
    if (running || opt.faults.reject_start) {
        rejected = true;
        return;
    }
    Run r;
    r.cfg = cfg;
    r.identity = cfg.identity();
    r.start = now_sample(now);
    r.done_to = r.start;
    r.batch = opt.batch && r.identity && signal.table_mode() && generator_feeds(cfg) && cfg.period <= kBatchPeriod;
    for (unsigned k = 0; k < 4; ++k) {
        DetectorSetup d = detector(cfg, k);
        if (!d.enabled) continue;
        r.batch = false;
        r.det[k].pos = r.start;
        r.det[k].high = signal.sample(d.input, r.start) >= d.threshold;
    }
    r.prev_time = {(r.start * 64) & kTime52, (r.start * 64) & kTime52};
    for (unsigned g = 0; g < 2; ++g) {
        r.words[g] = words_per_point(cfg, g);
        r.per_packet[g] = points_per_packet(cfg, g);
        for (unsigned c = 0; c < kChannels; ++c)
            if (cfg.channels(g) & (1u << c)) r.inputs[g][r.input_count[g]++] = static_cast<std::uint8_t>(c);
    }
    r.number = ++runs;
    run = std::move(r);
    running = true;
    done = false;
    acq_points = lost = late = dropped = 0;
    group_points = {};
    det_count = {};
    run_first_seq = next_seq();
    last_contact = now;
}

void CardState::Impl::stop(Instant now) {
    if (run && !run->stop_at) run->stop_at = std::max(now_sample(now), run->done_to);
}

std::int16_t CardState::Impl::point_value(const Run& r, unsigned c, std::uint64_t x, bool& clipped) const {
    if (r.identity) {
        std::int16_t s = signal.sample(c, x >> 14);
        clipped = clipped || SignalModel::clipped(s);
        return s;
    }
    const unsigned dec = r.cfg.dec();
    const unsigned taps = r.cfg.taps();
    const std::uint64_t xd = x >> dec;  // 1/16384 decimated sample
    const std::int64_t i = static_cast<std::int64_t>(xd >> 14);
    const auto& row = r.cfg.rows[(xd >> 8) & 63];
    const std::int64_t len = std::int64_t{1} << dec;
    auto raw = [&](std::int64_t n) -> std::int64_t {
        if (n < 0) return 0;
        std::int16_t s = signal.sample(c, static_cast<std::uint64_t>(n));
        clipped = clipped || SignalModel::clipped(s);
        return s;
    };
    std::int64_t acc = 0;  // scaled by 65536 x 4^r
    for (unsigned k = 0; k < taps; ++k) {
        if (row[k] == 0) continue;
        std::int64_t j = i + static_cast<std::int64_t>(k) - static_cast<std::int64_t>(taps / 2) + 1;
        std::int64_t d = 0;
        for (std::int64_t m = 0; m < 2 * len - 1; ++m) d += (len - std::abs(m - (len - 1))) * raw(j * len - (len - 1) + m);
        acc += row[k] * d;
    }
    const std::int64_t den = std::int64_t{65536} << (2 * dec);
    std::int64_t q = acc >= 0 ? (acc + den / 2) / den : -((-acc + den / 2) / den);
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(q, -8192, 8191));
}

bool CardState::Impl::window_full() const { return kept.size() >= 16384 || kept_bytes >= (64u << 20); }

bool CardState::Impl::produce(Instant now) {
    if (!run) return false;
    Run& r = *run;
    const EngineConfig& cfg = r.cfg;
    std::uint64_t horizon;
    if (opt.fast) {
        horizon = r.done_to + kFastHorizon;
    } else {
        std::uint64_t lag = cfg.merge_delay + (std::uint64_t{cfg.taps() + 2} << cfg.dec());
        std::uint64_t n = now_sample(now);
        horizon = n > lag ? n - lag : 0;
    }
    if (r.stop_at) horizon = std::min(horizon, *r.stop_at);
    const bool generator = generator_feeds(cfg);
    std::array<DetectorSetup, 4> dets;
    for (unsigned k = 0; k < 4; ++k) dets[k] = detector(cfg, k);

    std::uint64_t budget = kEventsPerStep;
    while (r.done_to < horizon) {
        if (budget == 0 || window_full()) {
            if (!r.stop_at) return budget == 0;
            r.stop_at = r.done_to;
            break;
        }
        if (r.batch) {
            if (std::uint64_t n = take_generator_points(horizon, budget, now); n != 0) {
                budget -= n;
                if (!run) return false;
                continue;
            }
        }
        --budget;
        // The earliest event before the horizon; detectors before the generator on a tie.
        int source = -1;
        std::uint64_t at = horizon, x = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const DetectorSetup& d = dets[k];
            Detector& st = r.det[k];
            if (!d.enabled) continue;
            if (!st.next && st.pos < horizon) {
                int level = st.high ? d.threshold - d.hysteresis - 1 : d.threshold;
                st.next = signal.find_first(d.input, st.pos, horizon, level, !st.high);
                if (!st.next) st.pos = horizon;
            }
            if (st.next && *st.next < at) at = *st.next, source = static_cast<int>(k);
        }
        if (generator) {
            u128 xg = generator_instant(r);
            auto sg = static_cast<std::uint64_t>(xg >> 14);
            if (sg < at) at = sg, source = static_cast<int>(kSourceGenerator), x = static_cast<std::uint64_t>(xg);
        }
        if (source < 0) {
            r.done_to = horizon;
            break;
        }
        r.done_to = at;
        if (source == static_cast<int>(kSourceGenerator)) {
            ++r.gen_index;
            // Table rows of points further on are far apart in memory: fetch them early.
            if (signal.table_mode()) __builtin_prefetch(signal.row((x + 8 * cfg.period) >> 14));
        } else {
            auto k = static_cast<unsigned>(source);
            Detector& st = r.det[k];
            st.high = !st.high;
            st.pos = at + 1;
            st.next.reset();
            if (!(st.high ? dets[k].rising : dets[k].falling)) continue;
            ++det_count[k];
            x = at << 14;
        }
        take_event(static_cast<unsigned>(source), x, now);
        if (!run) return false;
    }
    for (unsigned g = 0; g < 2; ++g) {
        PacketBuilder& b = r.builder[g];
        auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.opened).count();
        if (b.points > 0 && age >= static_cast<std::int64_t>(cfg.flush) * 8) close_packet(g, false);
    }
    if (r.stop_at && r.done_to >= *r.stop_at) end_run();
    return false;
}

void CardState::Impl::take_event(unsigned source, std::uint64_t x, Instant now) {
    const EngineConfig& cfg = run->cfg;
    std::uint8_t bit = source == kSourceGenerator ? 0x10 : static_cast<std::uint8_t>(1u << source);
    bool taken = false;
    for (unsigned g = 0; g < 2; ++g) {
        if (!(cfg.sources(g) & bit)) continue;
        add_point(g, x, source, now);
        taken = true;
    }
    if (!taken) return;
    ++acq_points;
    if (cfg.points != 0 && acq_points >= cfg.points) end_run();
}

std::uint64_t CardState::Impl::take_generator_points(std::uint64_t horizon, std::uint64_t most, Instant now) {
    Run& r = *run;
    const EngineConfig& cfg = r.cfg;
    const u128 first = generator_instant(r);
    const u128 end = static_cast<u128>(horizon) << 14;
    if (first >= end) return 0;
    auto n = static_cast<std::uint64_t>(std::min<u128>(most, (end - first + cfg.period - 1) / cfg.period));
    if (cfg.points != 0) n = std::min<std::uint64_t>(n, cfg.points - acq_points);
    for (unsigned g = 0; g < 2; ++g)
        if (cfg.sources(g) & 0x10) n = std::min<std::uint64_t>(n, r.per_packet[g] - r.builder[g].points);
    for (unsigned g = 0; g < 2; ++g) {
        if (!(cfg.sources(g) & 0x10)) continue;
        PacketBuilder& b = r.builder[g];
        if (b.points == 0) open_packet(g, (static_cast<std::uint64_t>(first) >> 8) & kTime52, now);
        const bool ts = cfg.timestamps(g);
        const std::size_t size = std::size_t{r.words[g]} * 2;
        std::uint8_t* out = b.buf.data() + kHeader + b.points * size;
        std::uint64_t time = b.points == 0 ? b.time0 : r.prev_time[g];
        // Points write through a byte pointer, which may alias anything: keep what the loop
        // reads in locals.
        const std::uint64_t period = cfg.period;
        const std::span<const std::uint8_t> inputs = inputs_of(r, g);
        const std::uint16_t mask = cfg.channels(g);
        // Instants wrap at 64 bits as add_point sees them; rows and times need only the low bits.
        auto x = static_cast<std::uint64_t>(first);
        for (std::uint64_t i = 0; i < n; ++i, x += period, out += size) {
            __builtin_prefetch(signal.row((x + 8 * period) >> 14));
            const std::uint64_t before = time;
            time = (x >> 8) & kTime52;
            const bool clipped = put_row(signal, x >> 14, inputs, mask, out + (ts ? 4 : 0));
            if (ts) put_stamp(out, (time - before) & kTime52, clipped, kSourceGenerator);
        }
        r.prev_time[g] = time;
        b.points += static_cast<std::uint32_t>(n);
        group_points[g] += static_cast<std::uint32_t>(n);
        if (b.points >= r.per_packet[g]) close_packet(g, false);
    }
    r.gen_index += n;
    r.done_to = static_cast<std::uint64_t>((first + static_cast<u128>(n - 1) * cfg.period) >> 14);
    acq_points += static_cast<std::uint32_t>(n);
    if (cfg.points != 0 && acq_points >= cfg.points) end_run();
    return n;
}

void CardState::Impl::add_point(unsigned g, std::uint64_t x, unsigned source, Instant now) {
    Run& r = *run;
    const EngineConfig& cfg = r.cfg;
    PacketBuilder& b = r.builder[g];
    const std::uint64_t time = (x >> 8) & kTime52;
    const bool ts = cfg.timestamps(g);
    if (b.points > 0 && ((time - r.prev_time[g]) & kTime52) > kMaxDelta) close_packet(g, false);
    if (b.points == 0) open_packet(g, time, now);
    const std::uint64_t delta = (time - (b.points == 0 ? b.time0 : r.prev_time[g])) & kTime52;
    std::uint8_t* out = b.buf.data() + kHeader + std::size_t{b.points} * r.words[g] * 2;
    std::uint8_t* values = out + (ts ? 4 : 0);
    bool clipped = false;
    if (r.identity && signal.table_mode()) {
        // Fast mode: the point is one row of the signal table.
        clipped = put_row(signal, x >> 14, inputs_of(r, g), cfg.channels(g), values);
    } else {
        const std::span<const std::uint8_t> inputs = inputs_of(r, g);
        std::array<std::int16_t, kChannels> v;
        for (std::size_t i = 0; i < inputs.size(); ++i) v[i] = point_value(r, inputs[i], x, clipped);
        std::memcpy(values, v.data(), 2 * inputs.size());
    }
    if (ts) put_stamp(out, delta, clipped, source);
    r.prev_time[g] = time;
    ++b.points;
    ++group_points[g];
    if (b.points >= r.per_packet[g]) close_packet(g, false);
}

void CardState::Impl::open_packet(unsigned g, std::uint64_t time, Instant now) {
    Run& r = *run;
    PacketBuilder& b = r.builder[g];
    b.first_point = group_points[g];
    b.opened = now;
    b.time0 = ((time - r.prev_time[g]) & kTime52) > kMaxDelta ? time : r.prev_time[g];
    b.buf = take_buffer();
    b.buf.resize(packet_length(std::size_t{r.per_packet[g]} * r.words[g] * 2));
}

void CardState::Impl::close_packet(unsigned g, bool last) {
    Run& r = *run;
    const EngineConfig& cfg = r.cfg;
    PacketBuilder& b = r.builder[g];
    if (b.points == 0) {
        b.first_point = group_points[g];
        b.time0 = r.prev_time[g];
        b.buf = take_buffer();
    }
    const std::size_t payload = std::size_t{b.points} * r.words[g] * 2;
    const std::size_t len = packet_length(payload);
    // An open packet's room holds len bytes already: this only cuts it to size.
    b.buf.resize(len);
    std::uint8_t* p = b.buf.data();
    write_prefix(p, TYPE_POINTS);
    store_u32(p + 8, next_seq());
    store_u16(p + 12, static_cast<std::uint16_t>(b.points));
    store_u16(p + 14, static_cast<std::uint16_t>(len));
    store_u32(p + 16, b.first_point);
    store_u16(p + 20, static_cast<std::uint16_t>(b.points));
    p[22] = r.number;
    p[23] = static_cast<std::uint8_t>((g << 5) | (cfg.timestamps(g) ? 0x40 : 0) | (last ? 0x80 : 0));
    store_u64(p + 24, (b.time0 & kTime52) | (static_cast<std::uint64_t>(cfg.channels(g)) << 52));
    static_assert(std::endian::native == std::endian::little, "payload words are written as they lie in memory");
    std::memset(p + kHeader + payload, 0, len - kHeader - payload);
    keep(std::exchange(b.buf, {}));
    b.points = 0;
}

void CardState::Impl::end_run() {
    for (unsigned g = 0; g < 2; ++g) close_packet(g, true);
    run.reset();
    running = false;
    done = true;
    tail_due = true;
    if (unsigned k = opt.faults.drop_tail; k != 0) {
        std::uint32_t in_run = next_seq() - run_first_seq;
        lose_from = next_seq() - std::min(k, in_run);
    }
}

}  // namespace kestrix::sim
