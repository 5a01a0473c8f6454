/*
 * Moves decoded points from the receiving thread to an HDF5 file through a fixed set of blocks
 * that circulate between two threads. The receiving thread fills one open block per group and
 * queues it when it is full or old enough; the writer looks for gaps, appends the block and
 * returns it to the free list. One mutex guards the two lists, the statistics and the stored
 * error, while an open block belongs to the receiving thread and needs no lock. Calls to push,
 * tick and finish therefore belong on one thread, with finish last.
 */
#include "recorder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kestrix::record {

namespace {

using Clock = std::chrono::steady_clock;

// About a megabyte of points per block: large enough that the hand-over costs nothing
// per packet, small enough that the pool holds many.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// A group asking for a block holds none and the other group holds at most one, so with four blocks
// at least three are queued or being written and the wait for a free one can end.
constexpr std::size_t kMinBlocks = 4;

// Two bytes per code, plus ten for a time stamp (8), its source (1) and its invalid flags (1).
// Twelve channels with time stamps make 34 bytes a row.
std::size_t row_bytes(std::size_t channels, bool timestamps) { return channels * 2 + (timestamps ? 10 : 0); }

}  // namespace

Recorder::Recorder(RecordingFile file, const std::vector<GroupLayout>& groups, RecorderConfig config)
    : file_(std::move(file)), config_(config) {
    std::size_t widest = 1;
    std::size_t channels = 1;
    for (const GroupLayout& layout : groups) {
        GroupState state;
        state.channels = layout.channels;
        state.timestamps = layout.timestamps;
        groups_[static_cast<std::size_t>(layout.group & 1)] = state;
        widest = std::max(widest, row_bytes(layout.channels, layout.timestamps));
        channels = std::max(channels, layout.channels);
    }
    // Sized by the widest row, since any block may serve either group. At 34 bytes a row, 1048576
    // / 34 gives 30840 rows, and the default 64 MiB queue then makes 64 blocks.
    block_rows_ = std::max<std::size_t>(kBlockBytes / widest, 1024);
    const std::size_t count = std::max(kMinBlocks, config_.queue_bytes / (block_rows_ * widest));
    for (std::size_t i = 0; i < count; ++i) {
        auto block = std::make_unique<Block>();
        block->codes.resize(block_rows_ * channels);
        block->times.resize(block_rows_);
        block->sources.resize(block_rows_);
        block->invalid.resize(block_rows_);
        free_.push_back(block.get());
        blocks_.push_back(std::move(block));
    }
    // Started last, because the writer uses the pool, the groups and the file at once.
    thread_ = std::thread([this] { writer(); });
}

// The thread must be joined before its std::thread is destroyed, or the program terminates. An
// error from closing is lost here; call finish() to see it.
Recorder::~Recorder() {
    if (!finished_) (void)finish();
}

Recorder::Block* Recorder::take_free() {
    std::unique_lock lock(mutex_);
    if (free_.empty()) {
        // The disk is behind: the receiving thread waits rather than lose points.
        ++stats_.queue_full;
        const auto t0 = Clock::now();
        to_receiver_.wait(lock, [&] { return !free_.empty(); });
        stats_.queue_wait_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    Block* block = free_.back();
    free_.pop_back();
    return block;
}

void Recorder::hand_over(int group) {
    GroupState& state = *groups_[static_cast<std::size_t>(group)];
    // The open pointer is cleared before the block is queued: from then on the writer owns it, and
    // the next push takes a fresh one. A group with nothing open is left alone.
    Block* block = std::exchange(state.open, nullptr);
    if (!block) return;
    {
        std::lock_guard lock(mutex_);
        full_.push_back(block);
    }
    to_writer_.notify_one();
}

Result<void> Recorder::push(const DecodedPacket& packet) {
    if (failed_.load(std::memory_order_acquire)) return fail(*failure());
    const std::size_t rows = packet.header.points;
    if (rows == 0) return {};  // an end packet
    const int g = packet.header.group & 1;
    if (!groups_[static_cast<std::size_t>(g)])
        return fail(Error::protocol(fmt::format("a packet of group {}, which the run does not use", g)));
    GroupState& state = *groups_[static_cast<std::size_t>(g)];
    // The second test catches both mismatches: time stamps missing where the run has them, and
    // present where it has none.
    if (packet.channels != state.channels || packet.times.empty() == state.timestamps)
        return fail(Error::protocol(fmt::format("a packet of group {} with another layout than the run's", g)));
    std::size_t done = 0;
    while (done < rows) {
        if (!state.open) {
            state.open = take_free();
            state.open->group = g;
            state.open->rows = 0;
            state.open->started = Clock::now();
        }
        Block& block = *state.open;
        // A packet may span blocks. With 40 rows left in the block and 100 in the packet, 40 are
        // copied, the block is handed over and 60 go into the next. Full blocks are handed over at
        // once, so n is at least 1 and the loop advances.
        const std::size_t n = std::min(rows - done, block_rows_ - block.rows);
        copy_rows({block.codes, block.times, block.sources, block.invalid}, block.rows,
                  {rows, packet.codes, packet.times, packet.sources, packet.invalid}, done, n, state.channels,
                  state.timestamps);
        block.rows += n;
        done += n;
        if (block.rows == block_rows_) hand_over(g);
    }
    {
        std::lock_guard lock(mutex_);
        stats_.received[static_cast<std::size_t>(g)] += rows;
    }
    return {};
}

void Recorder::tick() {
    const auto now = Clock::now();
    for (int g = 0; g < 2; ++g) {
        const auto& state = groups_[static_cast<std::size_t>(g)];
        if (state && state->open && now - state->open->started >= config_.hand_over) hand_over(g);
    }
}

std::optional<Error> Recorder::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

RecorderStats Recorder::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

Result<void> Recorder::write_block(Block& block) {
    GroupState& state = *groups_[static_cast<std::size_t>(block.group)];
    if (state.timestamps && config_.time_step) {
        const double step = *config_.time_step;
        for (std::size_t i = 0; i < block.rows; ++i) {
            const std::uint64_t t = block.times[i];
            // With a step of 64, a jump of 192 exceeds 96 and is recorded as 192 / 64 - 1 = 2
            // missing points. last_time outlives the block, so a gap between two blocks is found
            // as well.
            if (state.last_time && static_cast<double>(t - *state.last_time) > 1.5 * step) {
                const double missing = std::round(static_cast<double>(t - *state.last_time) / step) - 1;
                KESTRIX_TRY(file_.add_gap({.group = static_cast<std::uint64_t>(block.group),
                                           .index = state.rows + i,
                                           .time_before = *state.last_time,
                                           .time_after = t,
                                           .missing = static_cast<std::uint64_t>(std::max(missing, 1.0))}));
                std::lock_guard lock(mutex_);
                ++stats_.gaps;
            }
            state.last_time = t;
        }
    }
    // Blocks are reused and their vectors keep their full size, so each span is cut to the rows
    // filled. A group without time stamps passes empty spans instead of stale contents.
    KESTRIX_TRY(file_.append(block.group, {.rows = block.rows,
                                           .codes = {block.codes.data(), block.rows * state.channels},
                                           .times = {block.times.data(), state.timestamps ? block.rows : 0},
                                           .sources = {block.sources.data(), state.timestamps ? block.rows : 0},
                                           .invalid = {block.invalid.data(), state.timestamps ? block.rows : 0}}));
    state.rows += block.rows;
    return {};
}

Result<void> Recorder::check_room(double seconds, std::uint64_t bytes) {
    if (!config_.free_bytes) return {};
    const auto free = config_.free_bytes();
    if (!free) return {};
    // The pace is that of the interval since the last flush. 60 MB in half a second is 120 MB/s,
    // so 360 MB must stay free; a slow run falls back to reserve_bytes. When the free space is
    // unknown, the recording goes on.
    const double pace = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    const double reserve = std::max(static_cast<double>(config_.reserve_bytes), 3 * pace);
    if (static_cast<double>(*free) >= reserve) return {};
    return fail(Error::io(std::errc::no_space_on_device,
                          fmt::format("{} MB left on the disk, kept for closing the file", *free / 1000000)));
}

void Recorder::writer() {
    quiet_errors();
    auto last_flush = Clock::now();
    bool unflushed = false;
    // Keeps the first error and ignores later ones. The error is stored before the flag is
    // released, so a push that sees the flag also finds the error.
    auto note = [&](Result<void> r) {
        if (r || failed_.load()) return;
        std::lock_guard lock(mutex_);
        failure_ = r.error();
        failed_.store(true, std::memory_order_release);
    };
    auto flush = [&] {
        if (!failed_.load()) note(file_.flush());
        const auto now = Clock::now();
        const std::uint64_t bytes = file_.bytes();
        // stats_.bytes still holds the total of the previous flush, so the difference is what was
        // added since. stats() locks the mutex itself, so this has to come before the lock below.
        if (!failed_.load())
            note(check_room(std::chrono::duration<double>(now - last_flush).count(), bytes - stats().bytes));
        std::lock_guard lock(mutex_);
        stats_.in_file = {file_.rows(0), file_.rows(1)};
        stats_.bytes = bytes;
        last_flush = now;
        unflushed = false;
    };
    for (;;) {
        Block* block = nullptr;
        bool closing = false;
        {
            std::unique_lock lock(mutex_);
            to_writer_.wait_until(lock, last_flush + config_.flush_every, [&] { return closing_ || !full_.empty(); });
            if (!full_.empty()) {
                block = full_.front();
                full_.pop_front();
            }
            // True once the queue is drained and no block is in hand, so everything queued before
            // closing_ was set is dealt with first.
            closing = closing_ && full_.empty() && !block;
        }
        if (block) {
            // After a failure the blocks still go back to the pool, unwritten.
            if (!failed_.load()) note(write_block(*block));
            {
                std::lock_guard lock(mutex_);
                free_.push_back(block);
            }
            to_receiver_.notify_one();
            unflushed = true;
        }
        if (closing) break;
        if (unflushed && Clock::now() - last_flush >= config_.flush_every) flush();
    }
    flush();
}

Result<void> Recorder::finish() {
    if (finished_) return failure() ? Result<void>(fail(*failure())) : Result<void>();
    finished_ = true;
    // The order matters: the partly filled blocks are queued before closing_ is set, and the file
    // is closed after the join, when the writer no longer uses it. The writer's error takes
    // precedence over one from closing.
    for (int g = 0; g < 2; ++g)
        if (groups_[static_cast<std::size_t>(g)]) hand_over(g);
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    to_writer_.notify_one();
    thread_.join();
    const Result<void> closed = file_.close();
    if (auto f = failure()) return fail(*f);
    return closed;
}

}  // namespace kestrix::record
