/*
 * Implements the simulated card's register file and the locked interface around it. A control
 * datagram enters through on_control, which checks its framing and passes each entry to Impl::read
 * or Impl::write; a write answers with a read-back of the same address. Register values come from
 * stored configuration, engine and data plane counters, or are computed from the sample index that
 * now_sample derives from the clock. Statistics and raw capture words are worked out from the
 * signal model when asked for, not collected over time. The Impl functions expect the mutex to be
 * held, so the CardState methods that touch changeable state lock it first and must not call one
 * another while holding it.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include "card_impl.hpp"
#include "kestrix/proto.hpp"
#include "kestrix/regmap.hpp"

namespace kestrix::sim {

namespace {

// The simulated firmware's identity: version 1.4.2, built 2025-11-20 14:30:15 (BCD).
constexpr std::uint32_t kVersion = 0x01040002;
constexpr std::uint32_t kBuildDate = 0x20251120;
constexpr std::uint32_t kBuildTime = 0x00143015;
constexpr std::uint32_t kGeometry = (kSlots << 8) | kChannels;
constexpr std::uint32_t kSampleClock = 1'000'000;  // 100 MHz in units of 100 Hz
// Exclusive end of the statistics block: three windows, 0x200 bytes apart.
constexpr std::uint16_t kStatsEnd = kStatsBase + 0x200 * 3;

// Statistics are rewritten once per millisecond; REG_STATS_SEQ is odd during the first
// 20 µs of each millisecond, while the records are being rewritten.
constexpr std::uint64_t kRewriteSamples = 100'000;
constexpr std::uint64_t kRewritingSamples = 2'000;
// At 10 ns per sample these are windows of 1 ms, 100 ms and 1 s.
constexpr std::array<std::uint64_t, 3> kWindowSamples = {100'000, 10'000'000, 100'000'000};
// Samples a statistics record is computed from, spread evenly over its window.
constexpr std::uint64_t kStatsProbes = 2048;

}  // namespace

// Each call advances the state by one fixed step, so results depend only on the seed and on how
// many draws came before.
std::uint64_t Rng::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// A probability of zero returns without drawing, so a disabled fault leaves the random sequence of
// the others unchanged. Otherwise the top 53 bits are scaled by 2^-53 into [0, 1), which makes p =
// 1 certain.
bool Rng::chance(double p) {
    if (p <= 0.0) return false;
    return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0) < p;
}

// The low four bits count groups of four taps, held to 4..32: 0 gives 4, 3 gives 12, and 15 gives
// 32 rather than 60.
unsigned EngineConfig::taps() const {
    unsigned t = (kernel_ctrl & 0xF) * 4;
    return std::clamp(t, 4u, kMaxTaps);
}

// True when the kernel changes nothing: no decimation, four taps, and the whole weight of 65536 on
// the second tap in all rows. Coefficients past the fourth may hold anything, since four taps do
// not reach them.
bool EngineConfig::identity() const {
    if (dec() != 0 || taps() != 4) return false;
    return std::ranges::all_of(rows, [](const auto& row) {
        return row[0] == 0 && row[1] == 65536 && row[2] == 0 && row[3] == 0;
    });
}

// The signal and the generator are built from opt, not from o, which has been moved from by then.
// This relies on opt being declared before them in Impl.
CardState::Impl::Impl(CardOptions o, Instant b)
    : opt(std::move(o)), boot(b), signal(opt.inputs, opt.fast), rng(opt.faults.seed) {
    defaults = {opt.address, 0x7F000001, 0xFF000000, 0x7F000001};
    in_use = defaults;
    // The lower half of REG_HOST_PORT belongs to the card (its own data port); the
    // host keeps it by read-modify-write.
    host_port = (5000u << 16) | 5002u;
    // With the default four taps and no decimation, this makes identity() true at power-up.
    for (auto& row : cfg.rows) row[1] = 65536;
    // The packet queue starts empty, so next_seq() equals the configured first sequence number.
    base = unsent = acked = opt.first_seq;
}

// Converts time since boot to samples of 10 ns, so 1 µs is 100 samples. Times before boot give 0,
// as a negative count would wrap to a huge index. It reads only boot, which lets sample_index call
// it without the lock.
std::uint64_t CardState::Impl::now_sample(Instant t) const {
    if (t <= boot) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - boot).count()) / 10;
}

// Returns the statistics of the last complete window, computed once and cached until the next
// window completes. For the 1 ms window at n = 350,000 the epoch is 3 and the record covers
// samples 200,000 to 299,999.
const StatsRecord& CardState::Impl::record(unsigned w, unsigned c, Instant now) {
    std::uint64_t n = now_sample(now);
    std::uint64_t len = kWindowSamples[w];
    // Before the first window has ended, the record already describes that window in full; this
    // works because the signal is a function of the sample index.
    std::uint64_t epoch = std::max<std::uint64_t>(n / len, 1);
    StatsRecord& rec = records[w][c];
    // An epoch of ~0 matches no real window, so setting it elsewhere forces a new computation
    // here.
    if (rec.epoch == epoch) return rec;
    rec.epoch = epoch;
    std::uint64_t first = (epoch - 1) * len;
    double sum = 0.0, squares = 0.0;
    int lo = 8191, hi = -8192;
    for (std::uint64_t i = 0; i < kStatsProbes; ++i) {
        // Multiplying before dividing keeps the probes evenly spread: in a 100,000-sample window
        // they fall at 0, 48, 97 and so on up to 99,951.
        int s = signal.sample(c, first + i * len / kStatsProbes);
        sum += s;
        squares += static_cast<double>(s) * s;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    // The record holds 16-bit samples (code x 4) summed over the whole window.
    double scale = static_cast<double>(len) / kStatsProbes;
    // A constant code of 100 over 100,000 samples gives a probe sum of 204,800; times 4 and
    // 48.828125 that is 40,000,000, or 400 per sample.
    rec.sum = std::llround(sum * 4.0 * scale);
    // The factor is 16 because the squares carry the code scale of 4 twice.
    rec.squares = static_cast<std::uint64_t>(std::llround(squares * 16.0 * scale));
    // Four times the 14-bit extremes is -32768 and 32764, which still fits 16 bits.
    rec.min = static_cast<std::int16_t>(lo * 4);
    rec.max = static_cast<std::int16_t>(hi * 4);
    return rec;
}

// Splits the offset into window, input and word: 0x224 is window 1, input 1, word 1, the high half
// of the sum. The caller must have checked that the address lies below kStatsEnd, since w indexes
// the records unchecked. Each window has room for 16 inputs, and the places past the last channel
// read 0.
std::uint32_t CardState::Impl::stats_word(std::uint16_t a, Instant now) {
    unsigned off = a - kStatsBase;
    unsigned w = off / 0x200, c = (off % 0x200) / 0x20, reg = (off % 0x20) / 4;
    if (c >= kChannels || !signal.powered()) return 0;
    const StatsRecord& r = record(w, c, now);
    switch (reg) {
    case 0: return static_cast<std::uint32_t>(static_cast<std::uint64_t>(r.sum));
    case 1: return static_cast<std::uint32_t>(static_cast<std::uint64_t>(r.sum) >> 32);
    case 2: return static_cast<std::uint32_t>(r.squares);
    case 3: return static_cast<std::uint32_t>(r.squares >> 32);
    // The casts through 16 unsigned bits stop a negative minimum from spreading its sign into the
    // maximum's half.
    case 4: return static_cast<std::uint16_t>(r.min) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(r.max)) << 16);
    default: return 0;
    }
}

// A row takes 0x20 bytes: six words of two inputs each, then two that read 0. Offset 0x48 is row
// 2, word 2, so inputs 4 and 5; with a decimation exponent of 3 its sample is start + 16. The
// samples are computed at each read, as a capture stores only its start and exponent.
std::uint32_t CardState::Impl::raw_word(std::uint16_t a) {
    if (!capture.taken) return 0;
    unsigned off = a - kRawBase;
    unsigned row = off / 0x20, reg = (off % 0x20) / 4;
    if (reg >= 6) return 0;
    std::uint64_t n = capture.start + (static_cast<std::uint64_t>(row) << capture.dec);
    auto half = [&](unsigned c) {
        return static_cast<std::uint32_t>(static_cast<std::uint16_t>(signal.sample(c, n) * 4));
    };
    return half(2 * reg) | (half(2 * reg + 1) << 16);
}

// Address blocks and detector registers are matched first, then the single registers. Reading may
// refresh a cached statistics record or advance the churn counter, so it is not free of side
// effects.
std::uint32_t CardState::Impl::read(std::uint16_t a, Instant now) {
    if (a >= kRawBase) return raw_word(a);
    if (a >= kStatsBase && a < kStatsEnd) return stats_word(a, now);
    for (unsigned k = 0; k < 4; ++k) {
        if (a == reg_det_ctrl(k)) return cfg.det_ctrl[k];
        if (a == reg_det_level(k)) return cfg.det_level[k];
        if (a == reg_det_param(k)) return cfg.det_param[k];
        if (a == reg_det_count(k)) return det_count[k];
    }
    std::uint64_t n = now_sample(now);
    switch (a) {
    case REG_ID: return opt.faults.identity.value_or(kIdValue);
    case REG_VERSION: return kVersion;
    case REG_BUILD_DATE: return kBuildDate;
    case REG_BUILD_TIME: return kBuildTime;
    case REG_GEOMETRY: return kGeometry;
    // The 32-bit millisecond count wraps after about 49.7 days.
    case REG_UPTIME_MS: return static_cast<std::uint32_t>(n / 100'000);
    case REG_BOARD_STATUS: {
        std::uint32_t v = 0xF;
        if (signal.powered()) v |= 0x7u << 16;
        // Busy lasts as long as filling the raw rows would take, kRawRows samples spaced 2^dec
        // apart. The stuck fault keeps it set from the first capture on.
        bool busy = capture.taken &&
                    (opt.faults.capture_stuck || n < capture.start + (std::uint64_t{kRawRows} << capture.dec));
        if (busy) v |= kCaptureBusy;
        return v;
    }
    case REG_LASER: return laser;
    case REG_SAMPLE_CLOCK: return kSampleClock;
    case REG_SELFTEST:
        return (selftest.ran ? 1u << 31 : 0) | (selftest.passed ? 1u << 30 : 0) | selftest.failures;
    case REG_STATS_SEQ: {
        // Every read moves the value by 2, so it stays even but two reads do not agree.
        if (opt.faults.stats_churn) return static_cast<std::uint32_t>(churn += 2);
        // Twice the millisecond number plus 2, less 1 during the rewrite: n = 201,000 reads 5 and
        // n = 250,000 reads 6.
        std::uint64_t seq = 2 * (n / kRewriteSamples) + 2;
        if (n % kRewriteSamples < kRewritingSamples) seq -= 1;
        return static_cast<std::uint32_t>(seq);
    }
    case REG_CAPTURE_DEC: return capture_dec;
    case REG_HOST_IP: return in_use.host;
    case REG_HOST_PORT: return host_port;
    case REG_NET_LINK: return 1;
    case REG_NET_COUNTERS: return next_seq();
    case REG_NET_COUNTERS + 4: return acked;
    case REG_NET_COUNTERS + 8: return packets_sent;
    case REG_NET_COUNTERS + 12: return retransmitted;
    case REG_NET_COUNTERS + 16: return nacks;
    case REG_NET_COUNTERS + 20: return acks;
    case REG_NET_COUNTERS + 32: return static_cast<std::uint32_t>(withheld);
    case REG_NET_COUNTERS + 24:
    case REG_NET_COUNTERS + 28:
    case REG_NET_COUNTERS + 36: return 0;
    case REG_DECIMATION: return cfg.decimation;
    case REG_KERNEL_CTRL: return cfg.kernel_ctrl;
    case REG_KERNEL_ROW: return row_sel * 32;
    case REG_GEN_PERIOD_LO: return static_cast<std::uint32_t>(cfg.period);
    case REG_GEN_PERIOD_HI: return static_cast<std::uint32_t>(cfg.period >> 32);
    case REG_GROUP0: return cfg.group[0];
    case REG_GROUP1: return cfg.group[1];
    case REG_POINTS: return cfg.points;
    case REG_ACQ_CONTROL: return (running ? kAcqRunning : 0) | (done ? kAcqDone : 0) | (rejected ? kAcqStartRejected : 0);
    case REG_ACQ_POINTS: return acq_points;
    case REG_GROUP0_POINTS: return group_points[0];
    case REG_GROUP1_POINTS: return group_points[1];
    case REG_LOST: return lost;
    case REG_LATE: return late;
    case REG_MERGE_DELAY: return cfg.merge_delay;
    case REG_DROPPED: return dropped;
    case REG_PACKET_BEATS: return cfg.packet_beats;
    case REG_FLUSH: return cfg.flush;
    default: {
        // Looks up without inserting, so reading an address that was never written gives 0 and
        // leaves the map unchanged.
        auto it = plain.find(a);
        return it == plain.end() ? 0 : it->second;
    }
    }
}

// Applies one register write and returns what the register then reads, so the caller sees masked
// bits and ignored writes.
std::uint32_t CardState::Impl::write(std::uint16_t a, std::uint32_t v, Instant now) {
    bool known = true;
    switch (a) {
    case REG_LASER: laser = v & 0x30; break;
    case REG_CAPTURE_DEC: capture_dec = v & 0xFF; break;
    case REG_CAPTURE_START:
        // Only bit 0 triggers. The exponent is taken from bits 4 to 7 and copied, so 0x35 gives 3
        // and later writes to REG_CAPTURE_DEC leave this capture alone.
        if (v & 1) capture = {now_sample(now), (capture_dec >> 4) & 0xF, true};
        break;
    case REG_HOST_IP: in_use.host = v; break;
    case REG_HOST_PORT: host_port = v; break;
    case REG_DECIMATION: cfg.decimation = v; break;
    case REG_KERNEL_CTRL: cfg.kernel_ctrl = v; break;
    case REG_KERNEL_ROW:
        // The register holds a row number times 32, wrapping past the last row: 70 selects row 2
        // and reads back as 64. Selecting a row restarts its coefficients at tap 0.
        row_sel = (v / 32) % kKernelRows;
        coef_index = 0;
        break;
    case REG_KERNEL_COEF:
        // Successive writes fill the selected row tap by tap; once it holds kMaxTaps values, more
        // are ignored until a row is selected again. The shifts extend the sign, so 0x3FFFF
        // becomes -1 and 0x10000 stays 65536.
        if (coef_index < kMaxTaps) {
            // 18-bit two's complement.
            std::int32_t c = static_cast<std::int32_t>((v & 0x3FFFF) << 14) >> 14;
            cfg.rows[row_sel][coef_index++] = c;
        }
        break;
    case REG_GEN_PERIOD_LO: cfg.period = (cfg.period & ~0xFFFFFFFFULL) | v; break;
    case REG_GEN_PERIOD_HI: cfg.period = (cfg.period & 0xFFFFFFFFULL) | (static_cast<std::uint64_t>(v) << 32); break;
    case REG_GROUP0: cfg.group[0] = v; break;
    case REG_GROUP1: cfg.group[1] = v; break;
    case REG_POINTS: cfg.points = v; break;
    case REG_ACQ_CONTROL:
        // Clearing comes before starting, so a rejection raised by a start in the same write is
        // not wiped out.
        if (v & kAcqClearRejected) rejected = false;
        if (v & kAcqStart) start(now);
        if (v & kAcqStop) stop(now);
        break;
    case REG_MERGE_DELAY: cfg.merge_delay = v; break;
    case REG_PACKET_BEATS: cfg.packet_beats = v; break;
    case REG_FLUSH: cfg.flush = v; break;
    default: known = false;
    }
    if (!known) {
        bool det = false;
        for (unsigned k = 0; k < 4; ++k) {
            if (a == reg_det_ctrl(k)) cfg.det_ctrl[k] = v, det = true;
            if (a == reg_det_level(k)) cfg.det_level[k] = v, det = true;
            if (a == reg_det_param(k)) cfg.det_param[k] = v, det = true;
            // Detector counts are recognised but not stored, which keeps them out of the plain
            // map.
            if (a == reg_det_count(k)) det = true;
        }
        // Identity, status, counters, statistics and the raw buffer are read-only.
        bool read_only = a < 0x074 + 4 || (a >= REG_NET_LINK && a <= REG_NET_COUNTERS + 36) ||
                         (a >= kStatsBase && a < kStatsEnd) || a >= kRawBase || a == REG_ACQ_POINTS ||
                         a == REG_GROUP0_POINTS || a == REG_GROUP1_POINTS || a == REG_LOST || a == REG_LATE ||
                         a == REG_DROPPED;
        // Any other writable address simply remembers its last value.
        if (!det && !read_only) plain[a] = v;
    }
    return read(a, now);
}

CardState::CardState(CardOptions options, Instant boot) : impl_(std::make_unique<Impl>(std::move(options), boot)) {}
CardState::~CardState() = default;

std::uint32_t CardState::read_register(std::uint16_t address) {
    // The clock is read once the lock is held, so time spent waiting for it does not make the
    // access look older than it is.
    std::lock_guard lock(impl_->mu);
    return impl_->read(address, std::chrono::steady_clock::now());
}

std::uint32_t CardState::write_register(std::uint16_t address, std::uint32_t value) {
    std::lock_guard lock(impl_->mu);
    return impl_->write(address, value, std::chrono::steady_clock::now());
}

bool CardState::laser(unsigned sfp) {
    std::lock_guard lock(impl_->mu);
    // The laser bits sit at 4 and 5, as in REG_LASER, so sfp must be 0 or 1.
    return (impl_->laser >> (4 + sfp)) & 1;
}

void CardState::set_lasers(bool sfp0, bool sfp1) {
    std::lock_guard lock(impl_->mu);
    impl_->laser = (sfp0 ? 0x10u : 0) | (sfp1 ? 0x20u : 0);
}

Range CardState::range(unsigned channel) {
    std::lock_guard lock(impl_->mu);
    return impl_->signal.range(channel);
}

void CardState::set_range(unsigned channel, Range r) {
    std::lock_guard lock(impl_->mu);
    impl_->signal.set_range(channel, r);
    // Drops the input's cached records in all windows; otherwise the old range's figures would be
    // served until each window ended, up to a second later.
    for (auto& w : impl_->records) w[channel].epoch = ~0ULL;
}

NetConfig CardState::net() {
    std::lock_guard lock(impl_->mu);
    return {impl_->in_use, impl_->stored};
}

// Changes only the settings in use; the stored copy follows when net_save is called. It takes the
// lock itself, so the setters below must not hold it.
void CardState::set_net_field(std::uint32_t NetSettings::*field, std::uint32_t a) {
    std::lock_guard lock(impl_->mu);
    impl_->in_use.*field = a;
}

void CardState::set_ip(std::uint32_t a) { set_net_field(&NetSettings::ip, a); }
void CardState::set_gateway(std::uint32_t a) { set_net_field(&NetSettings::gateway, a); }
void CardState::set_mask(std::uint32_t a) { set_net_field(&NetSettings::mask, a); }
void CardState::set_host(std::uint32_t a) { set_net_field(&NetSettings::host, a); }

void CardState::net_save() {
    std::lock_guard lock(impl_->mu);
    impl_->stored = impl_->in_use;
}

void CardState::net_default() {
    std::lock_guard lock(impl_->mu);
    // Forgets the saved settings as well, so net() then reports none stored.
    impl_->stored.reset();
    impl_->in_use = impl_->defaults;
}

std::vector<ConvSource> CardState::conv_sources() {
    std::lock_guard lock(impl_->mu);
    return impl_->conv;
}

bool CardState::set_conv_sources(std::vector<ConvSource> sources) {
    // A list that is too long is refused whole and the previous one stays.
    if (sources.size() > 4) return false;
    std::lock_guard lock(impl_->mu);
    impl_->conv = std::move(sources);
    return true;
}

SelftestState CardState::selftest() {
    std::lock_guard lock(impl_->mu);
    return impl_->selftest;
}

void CardState::set_selftest(SelftestState s) {
    std::lock_guard lock(impl_->mu);
    impl_->selftest = s;
}

bool CardState::adc_power() {
    std::lock_guard lock(impl_->mu);
    return impl_->signal.powered();
}

void CardState::set_adc_power(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->signal.set_powered(on);
    // Invalidates the records of all inputs, so none computed before the switch is served after
    // it.
    for (auto& w : impl_->records)
        for (auto& r : w) r.epoch = ~0ULL;
}

bool CardState::running() {
    std::lock_guard lock(impl_->mu);
    return impl_->running;
}

// Gives mean, standard deviation, minimum and maximum in ADC codes, from the same cached record
// the registers show. It returns nothing with the ADCs off or for an input or window out of range.
std::optional<InputStats> CardState::stats(unsigned channel, unsigned window) {
    std::lock_guard lock(impl_->mu);
    if (!impl_->signal.powered() || channel >= kChannels || window > 2) return std::nullopt;
    const StatsRecord& r = impl_->record(window, channel, std::chrono::steady_clock::now());
    double n = static_cast<double>(kWindowSamples[window]);
    double mean = static_cast<double>(r.sum) / n;
    // Variance is the mean square less the squared mean: a constant code of 100 gives 160,000 -
    // 400 * 400 = 0. Rounding can leave it slightly negative, hence the test before the square
    // root.
    double var = static_cast<double>(r.squares) / n - mean * mean;
    return InputStats{mean / 4.0, var > 0.0 ? std::sqrt(var) / 4.0 : 0.0, r.min / 4.0, r.max / 4.0};
}

std::chrono::milliseconds CardState::uptime() {
    // Needs no lock, as it reads only the boot time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - impl_->boot);
}

double CardState::sample_clock_hz() { return kSampleClock * 100.0; }

double CardState::die_temperature() {
    // Warms from 38 °C towards 52 °C over the first minutes, with the ADCs' share.
    std::lock_guard lock(impl_->mu);
    double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - impl_->boot).count() / 60.0;
    // The curve depends on time since boot and the present power state alone, so switching the
    // ADCs moves the reading at once. After three minutes with power on it is about 46.8 °C.
    double warm = impl_->signal.powered() ? 14.0 : 6.0;
    return 38.0 + warm * (1.0 - std::exp(-minutes / 3.0));
}

std::int16_t CardState::sample(unsigned channel, std::uint64_t n) {
    std::lock_guard lock(impl_->mu);
    return impl_->signal.sample(channel, n);
}

std::uint64_t CardState::sample_index(Instant t) const { return impl_->now_sample(t); }

std::uint64_t CardState::withheld() {
    std::lock_guard lock(impl_->mu);
    return impl_->withheld;
}

// Answers a register request with a reply of the same sequence number and entry count, or with
// nothing when the datagram is malformed. A 16-byte header is followed by 8 bytes per entry, the
// address at offset 0 and the value at 4, so two entries make a 32-byte reply.
std::optional<std::vector<std::uint8_t>> CardState::on_control(std::span<const std::uint8_t> d, Instant now) {
    std::lock_guard lock(impl_->mu);
    if (impl_->opt.faults.silent) return std::nullopt;
    // The minimum size must be checked before the header fields are loaded.
    if (d.size() < 16 || d.size() % 8 != 0 || !has_magic(d)) return std::nullopt;
    std::uint8_t type = d[5];
    if (type != TYPE_REG_READ && type != TYPE_REG_WRITE) return std::nullopt;
    std::uint32_t seq = load_u32(&d[8]);
    std::uint32_t count = load_u32(&d[12]);
    // The count is bounded before it sizes the reply, and the datagram must hold all the entries
    // it announces; longer ones are accepted.
    if (count == 0 || count > kMaxRegEntries || d.size() < 16 + 8 * std::size_t{count}) return std::nullopt;
    std::vector<std::uint8_t> reply(16 + 8 * std::size_t{count}, 0);
    write_prefix(reply.data(), TYPE_REG_REPLY);
    store_u32(&reply[8], seq);
    store_u16(&reply[12], static_cast<std::uint16_t>(count));
    // Entries are applied in order under one lock and with one time, so a request can select a
    // kernel row and then fill it, and the halves of a statistics sum read together belong to the
    // same window.
    for (std::uint32_t k = 0; k < count; ++k) {
        std::uint16_t a = load_u16(&d[16 + 8 * k]);
        std::uint32_t v = load_u32(&d[20 + 8 * k]);
        std::uint32_t out = type == TYPE_REG_WRITE ? impl_->write(a, v, now) : impl_->read(a, now);
        store_u16(&reply[16 + 8 * k], a);
        store_u32(&reply[20 + 8 * k], out);
    }
    return reply;
}

}  // namespace kestrix::sim
