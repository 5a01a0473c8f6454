// What the card watcher hands to the pages: the latest message of each kind, and
// which statistics windows the open pages want. Pages that fall behind skip to the
// latest message; nothing piles up.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::view {

// One message kind a page receives as a server-sent event of the same name.
enum class Topic : std::uint8_t { Status, Raw, Stats0, Stats1, Stats2 };
inline constexpr std::size_t kTopics = 5;
Topic stats_topic(unsigned window);
const char* event_name(Topic topic);

class Hub {
public:
    // What one page has seen: the sequence number of each topic.
    struct Reader {
        unsigned window = 0;
        std::array<std::uint64_t, kTopics> seen{};
    };

    // Replaces the latest message of the topic and wakes the pages.
    void publish(Topic topic, std::string json);
    // A page subscribes with the statistics window it shows (0..2), and leaves.
    Reader join(unsigned window);
    void leave(const Reader& reader);
    // The windows some page shows, as a bit mask (bit w for window w).
    unsigned wanted_windows() const;
    // The events of the reader's topics newer than it has seen, as server-sent event
    // text; waits up to `wait` for one. Empty after the wait or once closed.
    std::string next(Reader& reader, std::chrono::milliseconds wait);
    // Wakes every waiting page for good (the program ends).
    void close();
    bool closed() const;

private:
    struct Latest {
        std::uint64_t seq = 0;  // 0: nothing published yet
        std::string json;
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Latest, kTopics> latest_;
    std::array<unsigned, 3> readers_per_window_{};
    std::uint64_t seq_ = 0;
    bool closed_ = false;
};

}  // namespace kestrix::view
