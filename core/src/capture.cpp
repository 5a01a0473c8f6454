#include "kestrix/capture.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kestrix/board.hpp"
#include "platform/memory.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrix {

namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kLine = 64;
std::atomic<unsigned> staggered_blocks{0};
}  // namespace

void* allocate_staggered(std::size_t bytes) {
    // Block k starts 5k cache lines into a page (modulo the page): an odd step, so
    // that 64 blocks in a row all begin in different cache sets.
    const std::size_t offset = kLine * ((5 * staggered_blocks.fetch_add(1, std::memory_order_relaxed)) % (kPage / kLine));
    if (bytes > SIZE_MAX - 2 * kPage) throw std::bad_alloc();
    auto* raw = static_cast<std::uint8_t*>(::operator new(bytes + 2 * kPage));
    const auto page = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + kPage - 1) & ~std::uintptr_t{kPage - 1};
    auto* block = reinterpret_cast<std::uint8_t*>(page + offset);
    // The start of the allocation, just before the block, for free_staggered.
    std::memcpy(block - sizeof(void*), &raw, sizeof(void*));
    return block;
}

void free_staggered(void* block) noexcept {
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<std::uint8_t*>(block) - sizeof(void*), sizeof(void*));
    ::operator delete(raw);
}

std::optional<std::span<const std::int16_t>> GroupCapture::column(int ch) const {
    if (ch < 0 || ch >= kChannels || ((channels_ >> ch) & 1) == 0) return std::nullopt;
    const auto below = static_cast<unsigned>(channels_) & ((1u << ch) - 1);
    return std::span<const std::int16_t>(columns_[static_cast<std::size_t>(std::popcount(below))]);
}

namespace {

using Lanes = std::int16_t __attribute__((vector_size(16)));

// Point words arrive as 16-bit little-endian values; they are read with memcpy so
// that the bytes of a datagram can be read in place.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

Lanes load_lanes(const std::uint8_t* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::int16_t load_word(const std::uint8_t* p) { return static_cast<std::int16_t>(load_u16(p)); }

// The two time-stamp words of a point as one value (see kStampIncrement).
std::uint32_t time_stamp(const std::uint8_t* words) { return load_u32(words); }

// Copies channels [first, first + 8) of 8 points (rows `w` words apart) into the
// columns: an 8 x 8 transpose in three rounds of interleaving.
// The loops are unrolled so that the 8 x 8 block stays in registers.
inline void split_block(const std::uint8_t* rows, std::size_t w, std::size_t first, std::int16_t* const* dst,
                        std::size_t at) {
    Lanes r[8];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i) r[i] = load_lanes(rows + 2 * (i * w + first));
    Lanes t[8], u[8];
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) {
        t[2 * i] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 0, 8, 1, 9, 2, 10, 3, 11);
        t[2 * i + 1] = __builtin_shufflevector(r[2 * i], r[2 * i + 1], 4, 12, 5, 13, 6, 14, 7, 15);
    }
#pragma GCC unroll 2
    for (std::size_t h = 0; h < 2; ++h)
#pragma GCC unroll 2
        for (std::size_t i = 0; i < 2; ++i) {
            const Lanes a = t[4 * h + i], b = t[4 * h + i + 2];
            u[4 * h + 2 * i] = __builtin_shufflevector(a, b, 0, 1, 8, 9, 2, 3, 10, 11);
            u[4 * h + 2 * i + 1] = __builtin_shufflevector(a, b, 4, 5, 12, 13, 6, 7, 14, 15);
        }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
        const Lanes lo = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        const Lanes hi = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        std::memcpy(dst[first + 2 * k] + at, &lo, sizeof lo);
        std::memcpy(dst[first + 2 * k + 1] + at, &hi, sizeof hi);
    }
}

// Column c of point i is word i * w + c of src; points [from, n) are copied. With 8 or
// more columns and points, blocks of 8 points go through transposes (the last channel
// block may overlap the one before, and the last point block too).
void split_columns(const std::uint8_t* src, std::size_t w, std::size_t from, std::size_t n, std::size_t ncols,
                   std::int16_t* const* dst) {
    std::size_t i = from;
    if (kLittleEndian && ncols >= 8 && n >= 8) {
        const auto block = [&](std::size_t at) {
            const std::uint8_t* rows = src + 2 * at * w;
            for (std::size_t first = 0; first + 8 <= ncols; first += 8) split_block(rows, w, first, dst, at);
            if (ncols % 8 != 0) split_block(rows, w, ncols - 8, dst, at);
        };
        for (; i + 8 <= n; i += 8) block(i);
        // The last points as the last 8, some of them copied again.
        if (i < n) {
            block(n - 8);
            i = n;
        }
    }
    for (std::size_t c = 0; c < ncols; ++c)
        for (std::size_t k = i; k < n; ++k) dst[c][k] = load_word(src + 2 * (k * w + c));
}

// Where a packet's points go: a pointer per column, and with time stamps the times
// and sources.
struct PointsOut {
    std::int16_t* const* columns;
    std::size_t ncols;
    std::uint64_t* times;
    std::uint8_t* sources;
};

#if defined(__x86_64__)
bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// Takes whole blocks of 8 points of `words` (rows of w <= 16 words, `avail` bytes in
// all) while each row's first 16 words lie within them: the 16 words of a row fill one
// 256-bit register, and the two halves of 8 such registers are transposed side by side
// (words 0..7 in the low halves, 8..15 in the high ones). With time stamps, words 0
// and 1 are T0 and T1, and the block's times come from a running sum in registers.
// Returns the points done; t and flags carry on as in the plain loop.
template <bool Stamps>
__attribute__((target("avx2"))) std::size_t assemble_wide(const std::uint8_t* words, std::size_t avail, std::size_t w,
                                                         std::size_t n, const PointsOut& out, std::uint64_t& t,
                                                         std::uint32_t& flags) {
    constexpr std::size_t kFirst = Stamps ? 2 : 0;  // word of the first channel
    // Local copies: the stores below could otherwise be taken to change them.
    const std::size_t ncols = out.ncols;
    std::int16_t* columns[16];
    for (std::size_t c = 0; c < ncols; ++c) columns[c] = out.columns[c];
    std::uint64_t* const times = out.times;
    std::uint8_t* const sources = out.sources;
    const __m128i increment = _mm_set1_epi32(static_cast<int>(kStampIncrement));
    __m256i base = _mm256_set1_epi64x(static_cast<long long>(t));
    __m128i seen = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= n && 2 * (i + 7) * w + 32 <= avail; i += 8) {
        const std::uint8_t* rows = words + 2 * i * w;
        __m256i r[8], a[8], b[8], v[8];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < 8; ++k)
            r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 2 * k * w));
#pragma GCC unroll 4
        for (std::size_t k = 0; k < 4; ++k) {
            a[2 * k] = _mm256_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
            a[2 * k + 1] = _mm256_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
        }
#pragma GCC unroll 2
        for (std::size_t h = 0; h < 2; ++h) {
            b[4 * h] = _mm256_unpacklo_epi32(a[4 * h], a[4 * h + 2]);
            b[4 * h + 1] = _mm256_unpackhi_epi32(a[4 * h], a[4 * h + 2]);
            b[4 * h + 2] = _mm256_unpacklo_epi32(a[4 * h + 1], a[4 * h + 3]);
            b[4 * h + 3] = _mm256_unpackhi_epi32(a[4 * h + 1], a[4 * h + 3]);
        }
#pragma GCC unroll 4
        for (std::size_t k = 0; k < 4; ++k) {
            v[2 * k] = _mm256_unpacklo_epi64(b[k], b[k + 4]);
            v[2 * k + 1] = _mm256_unpackhi_epi64(b[k], b[k + 4]);
        }
        // Word j of the 8 points: the low half of v[j] for j < 8, else the high half of v[j - 8].
#pragma GCC unroll 16
        for (std::size_t j = kFirst; j < 16; ++j) {
            if (j - kFirst >= ncols) break;
            const __m128i col = j < 8 ? _mm256_castsi256_si128(v[j % 8]) : _mm256_extracti128_si256(v[j % 8], 1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(columns[j - kFirst] + i), col);
        }
        if constexpr (Stamps) {
            const __m128i t0 = _mm256_castsi256_si128(v[0]);
            const __m128i t1 = _mm256_castsi256_si128(v[1]);
            const __m128i lo = _mm_unpacklo_epi16(t0, t1);  // stamps of points 0..3
            const __m128i hi = _mm_unpackhi_epi16(t0, t1);  // and 4..7
            seen = _mm_or_si128(seen, _mm_or_si128(lo, hi));
            // Sums of up to four 28-bit increments fit 32 bits.
            __m128i d0 = _mm_and_si128(lo, increment), d1 = _mm_and_si128(hi, increment);
            d0 = _mm_add_epi32(d0, _mm_slli_si128(d0, 4));
            d0 = _mm_add_epi32(d0, _mm_slli_si128(d0, 8));
            d1 = _mm_add_epi32(d1, _mm_slli_si128(d1, 4));
            d1 = _mm_add_epi32(d1, _mm_slli_si128(d1, 8));
            const __m256i first = _mm256_add_epi64(_mm256_cvtepu32_epi64(d0), base);
            const __m256i second = _mm256_add_epi64(_mm256_cvtepu32_epi64(d1), _mm256_permute4x64_epi64(first, 0xFF));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(times + i), first);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(times + i + 4), second);
            base = _mm256_permute4x64_epi64(second, 0xFF);
            // The source is the top of T1.
            const __m128i source = _mm_srli_epi16(t1, kStampSourceShift - 16);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(sources + i), _mm_packus_epi16(source, source));
        }
    }
    if constexpr (Stamps) {
        t = static_cast<std::uint64_t>(_mm256_extract_epi64(base, 0));
        seen = _mm_or_si128(seen, _mm_srli_si128(seen, 8));
        seen = _mm_or_si128(seen, _mm_srli_si128(seen, 4));
        flags |= static_cast<std::uint32_t>(_mm_cvtsi128_si32(seen));
    }
    return i;
}
#endif

// Fetches the cache lines of elements [from, from + count) of v ahead of their
// writes, where that room is already reserved.
template <typename V>
void prefetch_room(const V& v, std::size_t from, std::size_t count) {
    if (v.capacity() < from + count) return;
    const char* begin = reinterpret_cast<const char*>(v.data() + from);
    for (std::size_t off = 0; off < count * sizeof(typename V::value_type); off += 64) __builtin_prefetch(begin + off, 1, 3);
}


// Bytes per point of a group's columns.
std::uint64_t point_bytes(std::uint16_t channels, bool timestamps) {
    const auto n = static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(channels)));
    return n * sizeof(std::int16_t) + (timestamps ? sizeof(std::uint64_t) + sizeof(std::uint8_t) : 0);
}

}  // namespace

bool Capture::lay_out(GroupCapture& grp, std::uint16_t channels, bool timestamps, std::uint64_t points) {
    grp.channels_ = channels;
    grp.columns_.resize(static_cast<std::size_t>(std::popcount(static_cast<unsigned>(channels))));
    // Room ahead is only an optimisation: without the memory, the columns grow as needed.
    try {
        for (auto& col : grp.columns_) col.reserve(points);
        if (timestamps) {
            grp.times_.reserve(points);
            grp.sources_.reserve(points);
        }
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

void Capture::prepare(int g, std::uint16_t channels, bool timestamps, std::uint64_t points) {
    Ahead& ahead = ahead_[g & 1];
    ahead = {};
    const std::uint64_t memory = platform::physical_memory();
    const std::uint64_t per_point = point_bytes(channels, timestamps);
    if (points == 0 || per_point == 0 || points > memory / 2 / per_point) return;
    GroupCapture& grp = ahead.group;
    if (!lay_out(grp, channels, timestamps, points)) {
        ahead = {};
        return;
    }
    // data() of an empty vector with reserved room is the start of that room.
    for (auto& col : grp.columns_) platform::prefault(col.data(), points * sizeof(std::int16_t));
    if (timestamps) {
        platform::prefault(grp.times_.data(), points * sizeof(std::uint64_t));
        platform::prefault(grp.sources_.data(), points * sizeof(std::uint8_t));
    }
    ahead.timestamps = timestamps;
    ahead.ready = true;
}

Result<void> Capture::add(const PointPacket& packet) {
    if constexpr (kLittleEndian) {
        return append(packet, {reinterpret_cast<const std::uint8_t*>(packet.words.data()), packet.words.size() * 2});
    } else {
        std::vector<std::uint8_t> bytes(packet.words.size() * 2);
        for (std::size_t i = 0; i < packet.words.size(); ++i)
            store_u16(&bytes[2 * i], static_cast<std::uint16_t>(packet.words[i]));
        return append(packet, bytes);
    }
}

Result<void> Capture::add(const PointPacketView& packet) { return append(packet, packet.payload); }

Result<void> Capture::append(const PointHeader& packet, std::span<const std::uint8_t> words) {
    const int g = packet.group & 1;
    GroupCapture& grp = groups_[g];
    // The parser takes 12 bits; a hand-made packet must not name more columns than there are inputs.
    if ((packet.channel_mask >> kChannels) != 0)
        return fail(Error::protocol(
            fmt::format("group {}: channel mask 0x{:04X} names inputs beyond the {}", g, packet.channel_mask, kChannels)));
    if (grp.points_ == 0 && grp.columns_.empty()) {
        Ahead& ahead = ahead_[g];
        if (ahead.ready && ahead.group.channels_ == packet.channel_mask && ahead.timestamps == packet.timestamps) {
            grp = std::move(ahead.group);
        } else {
            lay_out(grp, packet.channel_mask, packet.timestamps, reserve_);
        }
        ahead = {};
    }
    if (packet.channel_mask != grp.channels_)
        return fail(Error::protocol(fmt::format("group {}: channel mask changed within a run", g)));
    if (packet.first_point != grp.points_)
        return fail(Error::protocol(
            fmt::format("group {}: packet starts at point {}, expected {}", g, packet.first_point, grp.points_)));

    const std::size_t n = packet.points;
    const std::size_t w = point_words(packet.channel_mask, packet.timestamps);
    // Packets come from the parser, which enforces this; a hand-made one must not
    // make the copy below read past its words.
    if (words.size() != n * w * 2)
        return fail(Error::protocol(
            fmt::format("group {}: {} points of {} words need {} words, got {}", g, n, w, n * w, words.size() / 2)));
    if (n == 0) return {};
    if (!grp.t0_) grp.t0_ = packet.time0;

    const std::uint8_t* src = words.data();
    const std::size_t skip = packet.timestamps ? 4 : 0;
    const std::size_t ncols = grp.columns_.size();
    std::int16_t* dst[kChannels];
    for (std::size_t c = 0; c < ncols; ++c) {
        auto& col = grp.columns_[c];
        const std::size_t old = col.size();
        col.resize(old + n);
        dst[c] = col.data() + old;
    }
    // The columns fill in order: while this packet is taken, the room that the packet
    // after next will fill is fetched, so that its writes do not wait for memory.
    for (const auto& col : grp.columns_) prefetch_room(col, col.size() + n, n);
    PointsOut out{dst, ncols, nullptr, nullptr};
    if (packet.timestamps) {
        prefetch_room(grp.times_, grp.times_.size() + 2 * n, n);
        prefetch_room(grp.sources_, grp.sources_.size() + 2 * n, n);
        const std::size_t old = grp.times_.size();
        grp.times_.resize(old + n);
        grp.sources_.resize(old + n);
        out.times = grp.times_.data() + old;
        out.sources = grp.sources_.data() + old;
    }

    std::uint64_t t = packet.time0;
    std::uint32_t flags = 0;
    std::size_t done = 0;
#if defined(__x86_64__)
    if (kLittleEndian && w <= 16 && has_avx2())
        done = packet.timestamps ? assemble_wide<true>(src, words.size(), w, n, out, t, flags)
                                 : assemble_wide<false>(src, words.size(), w, n, out, t, flags);
#endif
    split_columns(src + skip, w, done, n, ncols, dst);
    if (packet.timestamps) {
        for (std::size_t i = done; i < n; ++i) {
            const std::uint32_t stamp = time_stamp(src + 2 * i * w);
            t += stamp & kStampIncrement;
            out.times[i] = t;
            out.sources[i] = static_cast<std::uint8_t>(stamp >> kStampSourceShift);
            flags |= stamp;
        }
        if (flags & kStampInvalid)
            for (std::size_t i = 0; i < n; ++i)
                if (time_stamp(src + 2 * i * w) & kStampInvalid)
                    grp.bad_points_.push_back(static_cast<std::uint32_t>(grp.points_ + i));
    }
    grp.points_ += n;
    return {};
}

Result<Capture> Capture::finish(const RunSummary& summary) && {
    summary_ = summary;
    const AcqStatus& st = summary.status;
    if (st.lost != 0 || st.dropped != 0)
        return fail(Error::device(fmt::format(
            "{} events lost in the engine (CONV rate too high for the kernel), {} records dropped before the network",
            st.lost, st.dropped)));
    for (int g = 0; g < 2; ++g) {
        if (groups_[g].points_ != st.group_points[g])
            return fail(Error::protocol(fmt::format("group {}: {} points received, device reports {}", g,
                                                    groups_[g].points_, st.group_points[g])));
    }
    return std::move(*this);
}

namespace {

// Longest row: group, index, time, source and 12 codes with their separators, plus
// the slack of the 8-byte copies below.
constexpr std::size_t kMaxRow = 2 + 21 + 21 + 4 + kChannels * 7 + 1 + 8;

// Decimal text of every 14-bit ADC code, the range the card produces: a row of codes
// becomes a sequence of 8-byte copies instead of divisions.
struct CodeText {
    char text[7];
    std::uint8_t length;
};
constexpr int kCodeMin = -8192;
constexpr int kCodeCount = 16384;

constexpr std::array<CodeText, kCodeCount> make_code_texts() {
    std::array<CodeText, kCodeCount> out{};
    for (int i = 0; i < kCodeCount; ++i) {
        const int v = kCodeMin + i;
        char digits[6] = {};
        int n = 0;
        for (int a = v < 0 ? -v : v; n == 0 || a != 0; a /= 10) digits[n++] = static_cast<char>('0' + a % 10);
        int len = 0;
        if (v < 0) out[i].text[len++] = '-';
        while (n > 0) out[i].text[len++] = digits[--n];
        out[i].length = static_cast<std::uint8_t>(len);
    }
    return out;
}
constexpr std::array<CodeText, kCodeCount> kCodeTexts = make_code_texts();

// Longest header: the four fixed fields and 12 input names with their separators.
constexpr std::size_t kMaxHeader = 32 + kChannels * 4;

// Bytes of each of the two text buffers for chunks of about chunk_bytes.
std::size_t csv_buffer_bytes(std::size_t chunk_bytes) { return std::max(chunk_bytes, kMaxHeader) + kMaxRow; }

char* put_code(char* p, std::int16_t code) {
    const unsigned i = static_cast<unsigned>(code - kCodeMin);
    if (i >= static_cast<unsigned>(kCodeCount)) return std::to_chars(p, p + 8, code).ptr;
    std::memcpy(p, &kCodeTexts[i], 8);
    return p + kCodeTexts[i].length;
}

template <typename T>
char* put(char* p, T value) {
    return std::to_chars(p, p + 24, value).ptr;
}

}  // namespace

Result<void> Capture::write_csv(const CsvWrite& write, std::size_t chunk_bytes) const {
    const std::size_t cap = csv_buffer_bytes(chunk_bytes);
    const auto buffers = std::make_unique_for_overwrite<char[]>(2 * cap);
    return format_csv(write, buffers.get(), cap);
}

Result<void> Capture::format_csv(const CsvWrite& write, char* const buffers, std::size_t cap) const {
    const unsigned mask = static_cast<unsigned>(groups_[0].channels_ | groups_[1].channels_) & kAllChannels;
    std::string header = "group,index,time,source";
    for (int ch = 0; ch < kChannels; ++ch)
        if ((mask >> ch) & 1) header += "," + input_name(static_cast<std::uint8_t>(ch));
    header += "\n";

    // Two buffers in turn: a chunk stays unchanged until the write after it returns.
    char* begin = buffers;
    char* flush_at = begin + cap - kMaxRow;
    char* p = std::copy(header.begin(), header.end(), begin);
    const auto flush = [&]() -> Result<void> {
        KESTRIX_TRY(write({begin, static_cast<std::size_t>(p - begin)}));
        begin = begin == buffers ? buffers + cap : buffers;
        flush_at = begin + cap - kMaxRow;
        p = begin;
        return {};
    };

    for (int g = 0; g < 2; ++g) {
        const GroupCapture& grp = groups_[g];
        const std::int16_t* cols[kChannels];
        int ncols = 0;
        for (int ch = 0; ch < kChannels; ++ch) {
            if (((mask >> ch) & 1) == 0) continue;
            const auto col = grp.column(ch);
            cols[ncols++] = col ? col->data() : nullptr;
        }
        const std::size_t timed = std::min(grp.times_.size(), grp.sources_.size());
        const char group_digit = static_cast<char>('0' + g);
        for (std::uint64_t j = 0; j < grp.points_; ++j) {
            *p++ = group_digit;
            *p++ = ',';
            p = put(p, j);
            *p++ = ',';
            if (j < timed) {
                p = put(p, grp.times_[j]);
                *p++ = ',';
                p = put(p, grp.sources_[j]);
            } else {
                *p++ = ',';
            }
            for (int c = 0; c < ncols; ++c) {
                *p++ = ',';
                if (cols[c] != nullptr) p = put_code(p, cols[c][j]);
            }
            *p++ = '\n';
            if (p >= flush_at) KESTRIX_TRY(flush());
        }
    }
    if (p != begin) KESTRIX_TRY(flush());
    return {};
}

namespace {

// Writes chunks to a file on a thread of its own, so that the next chunk is formatted
// meanwhile. A chunk handed over must stay unchanged until the next put() or close()
// returns. Without a thread (none could be started) it writes at once.
class BackgroundWriter {
public:
    explicit BackgroundWriter(std::FILE* file) : file_(file) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;
    ~BackgroundWriter() { (void)close(); }

    // Hands chunk over once the one before is written; that write's failure, if any.
    Result<void> put(std::span<const char> chunk) {
        if (!thread_.joinable()) {
            error_ = write_all(chunk);
            return outcome();
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        if (error_ != 0) return outcome();
        pending_ = chunk;
        busy_ = true;
        changed_.notify_all();
        return {};
    }

    // Waits for the last chunk and ends the thread; the first write failure, if any.
    Result<void> close() {
        if (thread_.joinable()) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !busy_; });
                closing_ = true;
                changed_.notify_all();
            }
            thread_.join();
        }
        return outcome();
    }

private:
    int write_all(std::span<const char> chunk) const {
        errno = 0;
        if (std::fwrite(chunk.data(), 1, chunk.size(), file_) == chunk.size()) return 0;
        return errno != 0 ? errno : EIO;
    }

    Result<void> outcome() const {
        if (error_ != 0) return fail(Error::from_os(error_));
        return {};
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return busy_ || closing_; });
            if (!busy_) return;
            const std::span<const char> chunk = pending_;
            lock.unlock();
            const int error = write_all(chunk);
            lock.lock();
            if (error_ == 0) error_ = error;
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::FILE* file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::span<const char> pending_;
    bool busy_ = false;
    bool closing_ = false;
    int error_ = 0;
    std::thread thread_;
};

}  // namespace

Result<void> Capture::write_csv_file(const std::string& path) const {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return fail(Error::from_os(errno));
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    // The text buffers outlive the writer: its last chunk is written after formatting ends.
    const std::size_t cap = csv_buffer_bytes(std::size_t{1} << 20);
    const auto buffers = std::make_unique_for_overwrite<char[]>(2 * cap);
    Result<void> written;
    {
        BackgroundWriter writer(file.get());
        written = format_csv([&](std::span<const char> chunk) { return writer.put(chunk); }, buffers.get(), cap);
        const Result<void> closed = writer.close();
        if (written) written = closed;
    }
    KESTRIX_TRY(written);
    errno = 0;
    if (std::fclose(file.release()) != 0) return fail(Error::from_os(errno != 0 ? errno : EIO));
    return {};
}

}  // namespace kestrix
