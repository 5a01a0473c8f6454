#include "point_decode.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrix {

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
// Rows of codes: with little-endian words the codes of a point are copied whole.
void split_rows(const std::uint8_t* src, std::size_t w, std::size_t n, std::size_t ncols, std::int16_t* rows) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* point = src + 2 * i * w;
        std::int16_t* row = rows + i * ncols;
        if constexpr (kLittleEndian)
            std::memcpy(row, point, ncols * sizeof(std::int16_t));
        else
            for (std::size_t c = 0; c < ncols; ++c) row[c] = load_word(point + 2 * c);
    }
}

}  // namespace

bool decode_points(const PointHeader& header, std::span<const std::uint8_t> words, const PointsOut& out) {
    const std::size_t n = header.points;
    if (n == 0) return false;
    const std::size_t w = point_words(header.channel_mask, header.timestamps);
    const std::uint8_t* src = words.data();
    const std::size_t skip = header.timestamps ? 4 : 0;
    std::uint64_t t = header.time0;
    std::uint32_t flags = 0;
    std::size_t done = 0;
    if (out.columns != nullptr) {
#if defined(__x86_64__)
        if (kLittleEndian && w <= 16 && has_avx2() && (!header.timestamps || (out.times != nullptr && out.sources != nullptr)))
            done = header.timestamps ? assemble_wide<true>(src, words.size(), w, n, out, t, flags)
                                     : assemble_wide<false>(src, words.size(), w, n, out, t, flags);
#endif
        split_columns(src + skip, w, done, n, out.ncols, out.columns);
    } else {
        split_rows(src + skip, w, n, out.ncols, out.rows);
    }
    if (!header.timestamps) return false;
    for (std::size_t i = done; i < n; ++i) {
        const std::uint32_t stamp = time_stamp(src + 2 * i * w);
        t += stamp & kStampIncrement;
        if (out.times) out.times[i] = t;
        if (out.sources) out.sources[i] = static_cast<std::uint8_t>(stamp >> kStampSourceShift);
        if (out.invalid) out.invalid[i] = (stamp & kStampInvalid) != 0;
        flags |= stamp;
    }
    if (out.invalid && done != 0)
        for (std::size_t i = 0; i < done; ++i) out.invalid[i] = (time_stamp(src + 2 * i * w) & kStampInvalid) != 0;
    return (flags & kStampInvalid) != 0;
}

}  // namespace kestrix
