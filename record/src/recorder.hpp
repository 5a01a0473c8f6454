// The recorder: the receiving thread copies each packet's points into blocks taken from
// a fixed pool, and a writer thread of its own appends the blocks to the file. The pool
// bounds the memory whatever the run's length. When the disk falls behind and the pool
// runs dry, the receiving thread waits for a block (counted and reported), so no point
// is ever dropped on the host.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "h5file.hpp"
#include "kestrix/error.hpp"
#include "kestrix/run.hpp"

namespace kestrix::record {

struct RecorderConfig {
    std::size_t queue_bytes = std::size_t{64} << 20;  // the pool of blocks between the threads
    std::chrono::milliseconds hand_over{100};         // a partly filled block waits at most this long
    std::chrono::milliseconds flush_every{500};       // readers see points at most about this late
    // The regular step between time stamps (1/64 sample periods) of a run paced by the
    // point generator; a larger step is a gap. Nothing for a triggered run.
    std::optional<double> time_step;
    // The free space of the file's disk, checked at every flush: the recording stops
    // while the disk still has room for the file to be closed properly, at least
    // `reserve_bytes` or three seconds of points.
    std::function<std::optional<std::uint64_t>()> free_bytes;
    std::uint64_t reserve_bytes = std::uint64_t{32} << 20;
};

struct RecorderStats {
    std::array<std::uint64_t, 2> received{};  // points handed to push()
    std::array<std::uint64_t, 2> in_file{};   // points written and flushed
    std::uint64_t bytes = 0;                  // point data in the file
    std::uint64_t queue_full = 0;             // times push() waited for a free block
    double queue_wait_seconds = 0;            // how long it waited in all
    std::uint64_t gaps = 0;
};

class Recorder {
public:
    // Takes over the file and starts the writer thread.
    Recorder(RecordingFile file, const std::vector<GroupLayout>& groups, RecorderConfig config);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // Finishes when finish() was not called.
    ~Recorder();

    // Copies the packet's points for the writer, waiting for a free block when the pool is
    // empty. The writer's error once it has failed (the points are then not kept).
    Result<void> push(const DecodedPacket& packet);
    // Hands blocks that have waited long enough to the writer; call it often.
    void tick();
    // The writer's error, when it has failed: the file's, or Io no_space_on_device (not
    // from the system) when it stopped to keep room on the disk.
    std::optional<Error> failure() const;
    RecorderStats stats() const;
    // Hands over what is left, waits until the writer wrote it and closes the file; the
    // first error the writer met, if any.
    Result<void> finish();

private:
    struct Block {
        int group = 0;
        std::size_t rows = 0;
        std::vector<std::int16_t> codes;
        std::vector<std::uint64_t> times;
        std::vector<std::uint8_t> sources, invalid;
        std::chrono::steady_clock::time_point started;
    };
    struct GroupState {
        std::size_t channels = 0;
        bool timestamps = false;
        Block* open = nullptr;  // filled by the receiving thread
        // Writer side: the last time stamp seen and the points written, for gaps.
        std::optional<std::uint64_t> last_time;
        std::uint64_t rows = 0;
    };

    Block* take_free();
    void hand_over(int group);
    void writer();
    Result<void> write_block(Block& block);
    // NoSpace when the disk is about to be full.
    Result<void> check_room(double seconds_since_last, std::uint64_t bytes_since_last);

    RecordingFile file_;
    RecorderConfig config_;
    std::size_t block_rows_ = 0;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::array<std::optional<GroupState>, 2> groups_;

    mutable std::mutex mutex_;
    std::condition_variable to_writer_, to_receiver_;
    std::deque<Block*> full_;
    std::vector<Block*> free_;
    bool closing_ = false;
    std::optional<Error> failure_;
    RecorderStats stats_;
    std::atomic<bool> failed_{false};
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace kestrix::record
