#include "kestrix/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "kestrix/board.hpp"
#include "platform/memory.hpp"
#include "point_decode.hpp"

namespace kestrix {

namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kLine = 64;
// Bytes of a group's columns backed with memory at a time, ahead of its points.
constexpr std::uint64_t kBackingStep = std::uint64_t{32} << 20;
std::atomic<unsigned> staggered_blocks{0};

// Large blocks for the columns of a capture: each starts at another offset within
// its page, so that the columns written side by side do not all fall into the same
// cache sets (a group's columns would otherwise start at one page offset, and the
// writes of a dozen columns evict each other from the cache).
constexpr std::size_t kStaggeredBlock = std::size_t{64} << 10;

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

// Leaves appended elements uninitialised: the capture overwrites every element it
// appends, so zero-filling the columns first would only cost memory bandwidth.
template <typename T>
struct AppendAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = AppendAllocator<U>;
    };
    AppendAllocator() = default;
    template <typename U>
    AppendAllocator(const AppendAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > kStaggeredBlock / sizeof(T)) {
            if (n > std::allocator_traits<std::allocator<T>>::max_size(*this)) throw std::bad_array_new_length();
            return static_cast<T*>(allocate_staggered(n * sizeof(T)));
        }
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n > kStaggeredBlock / sizeof(T))
            free_staggered(p);
        else
            std::allocator<T>::deallocate(p, n);
    }
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using AppendVector = std::vector<T, AppendAllocator<T>>;

}  // namespace

struct GroupCapture::Columns {
    std::vector<AppendVector<std::int16_t>> codes;
    AppendVector<std::uint64_t> times;
    AppendVector<std::uint8_t> sources;
};

namespace {
// What a group without columns (never laid out, or moved from) reads as.
const GroupCapture::Columns kNoColumns{};
}  // namespace

const GroupCapture::Columns& GroupCapture::cols() const { return columns_ ? *columns_ : kNoColumns; }

GroupCapture::GroupCapture() = default;
GroupCapture::GroupCapture(GroupCapture&&) noexcept = default;
GroupCapture& GroupCapture::operator=(GroupCapture&&) noexcept = default;
GroupCapture::~GroupCapture() = default;

std::span<const std::int16_t> GroupCapture::column_at(std::size_t c) const { return cols().codes[c]; }
std::size_t GroupCapture::column_count() const { return cols().codes.size(); }
std::span<const std::uint64_t> GroupCapture::times() const { return cols().times; }
std::span<const std::uint8_t> GroupCapture::sources() const { return cols().sources; }

std::optional<std::span<const std::int16_t>> GroupCapture::column(int ch) const {
    if (ch < 0 || ch >= kChannels || ((channels_ >> ch) & 1) == 0) return std::nullopt;
    const auto below = static_cast<unsigned>(channels_) & ((1u << ch) - 1);
    return column_at(static_cast<std::size_t>(std::popcount(below)));
}

namespace {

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
    if (!grp.columns_) grp.columns_ = std::make_unique<GroupCapture::Columns>();
    grp.columns_->codes.resize(static_cast<std::size_t>(std::popcount(static_cast<unsigned>(channels))));
    // Room ahead is only an optimisation: without the memory, the columns grow as needed.
    try {
        for (auto& col : grp.columns_->codes) col.reserve(points);
        if (timestamps) {
            grp.columns_->times.reserve(points);
            grp.columns_->sources.reserve(points);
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
    grp.room_ = points;
    grp.step_ = std::max<std::uint64_t>(kBackingStep / per_point, 1);
    back_room(grp, grp.step_);
    ahead.timestamps = timestamps;
    ahead.ready = true;
}

void Capture::back_room(GroupCapture& grp, std::uint64_t end) {
    end = std::min(end, grp.room_);
    if (end <= grp.backed_) return;
    const std::size_t from = grp.backed_;
    const std::size_t n = end - from;
    // data() is the start of the reserved room, whatever of it is in use yet.
    GroupCapture::Columns& cols = *grp.columns_;
    for (auto& col : cols.codes) platform::prefault(col.data() + from, n * sizeof(std::int16_t));
    if (cols.times.capacity() >= end) {
        platform::prefault(cols.times.data() + from, n * sizeof(std::uint64_t));
        platform::prefault(cols.sources.data() + from, n * sizeof(std::uint8_t));
    }
    grp.backed_ = end;
}

Result<void> Capture::add(const PointPacket& packet) {
    if constexpr (std::endian::native == std::endian::little) {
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
    if (grp.points_ == 0 && grp.column_count() == 0) {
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
    // The next step is backed while half a step is still ahead.
    if (grp.backed_ < grp.room_ && grp.points_ + n + grp.step_ / 2 > grp.backed_)
        back_room(grp, grp.points_ + n + grp.step_);

    GroupCapture::Columns& cols = *grp.columns_;
    const std::size_t ncols = cols.codes.size();
    std::int16_t* dst[kChannels];
    for (std::size_t c = 0; c < ncols; ++c) {
        auto& col = cols.codes[c];
        const std::size_t old = col.size();
        col.resize(old + n);
        dst[c] = col.data() + old;
    }
    // The columns fill in order: while this packet is taken, the room that the packet
    // after next will fill is fetched, so that its writes do not wait for memory.
    for (const auto& col : cols.codes) prefetch_room(col, col.size() + n, n);
    PointsOut out{.columns = dst, .ncols = ncols};
    if (packet.timestamps) {
        prefetch_room(cols.times, cols.times.size() + 2 * n, n);
        prefetch_room(cols.sources, cols.sources.size() + 2 * n, n);
        const std::size_t old = cols.times.size();
        cols.times.resize(old + n);
        cols.sources.resize(old + n);
        out.times = cols.times.data() + old;
        out.sources = cols.sources.data() + old;
    }
    if (decode_points(packet, words, out))
        for_each_invalid(packet, words,
                         [&](std::size_t i) { grp.bad_points_.push_back(static_cast<std::uint32_t>(grp.points_ + i)); });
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
        const std::span<const std::uint64_t> times = grp.times();
        const std::span<const std::uint8_t> sources = grp.sources();
        const std::size_t timed = std::min(times.size(), sources.size());
        const char group_digit = static_cast<char>('0' + g);
        for (std::uint64_t j = 0; j < grp.points_; ++j) {
            *p++ = group_digit;
            *p++ = ',';
            p = put(p, j);
            *p++ = ',';
            if (j < timed) {
                p = put(p, times[j]);
                *p++ = ',';
                p = put(p, sources[j]);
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

CsvFile::CsvFile(CsvFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

CsvFile::~CsvFile() {
    if (file_) std::fclose(file_);
}

Result<CsvFile> CsvFile::create(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return fail(Error::from_os(errno));
    // Chunks of a megabyte go to the system as they are: no second copy in a stdio buffer.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return CsvFile(file);
}

Result<void> CsvFile::write(const Capture& capture) && {
    std::FILE* file = std::exchange(file_, nullptr);
    Result<void> written = capture.write_csv([file](std::span<const char> chunk) -> Result<void> {
        errno = 0;
        if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) return fail(Error::from_os(errno != 0 ? errno : EIO));
        return {};
    });
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    const int close_errno = errno != 0 ? errno : EIO;
    KESTRIX_TRY(written);
    if (!closed) return fail(Error::from_os(close_errno));
    return {};
}

Result<void> Capture::write_csv_file(const std::string& path) const {
    KESTRIX_TRY_ASSIGN(CsvFile file, CsvFile::create(path));
    return std::move(file).write(*this);
}

}  // namespace kestrix
