// The card as the pages see it: one thread reads it over the optical link ten times a
// second (identity, status, the statistics windows the pages show, raw captures on
// request); another looks at it over the serial port now and then (ranges, lasers) and
// carries out the control requests. What they find goes to the hub as JSON messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "hub.hpp"
#include "kestrix/at_commands.hpp"
#include "kestrix/board.hpp"
#include "kestrix/device.hpp"

namespace kestrix::view {

struct WatchConfig {
    std::uint32_t ip = 0;
    std::uint16_t ctrl_port = 5001;
    std::optional<std::string> serial_port;
    bool allow_control = false;
    // Between two looks over the serial port while the optical link answers, and while it does not.
    std::chrono::milliseconds serial_period{10000};
    std::chrono::milliseconds serial_period_lost{3000};
};

struct SetRange {
    Target target;
    Range range;
};
struct SetLasers {
    bool sfp0 = false;
    bool sfp1 = false;
};
using ControlCommand = std::variant<SetRange, SetLasers>;

class CardWatch {
public:
    CardWatch(WatchConfig config, Hub& hub);
    ~CardWatch();
    CardWatch(const CardWatch&) = delete;
    CardWatch& operator=(const CardWatch&) = delete;

    // Starts both threads; the destructor stops them.
    void start();
    // Asks for one raw capture of decimation r (0..15); it comes as a "raw" message.
    void request_capture(std::uint8_t r);
    // Runs the command over the serial port; nothing on success, else the reason (in
    // Chinese). Waits at most `wait` for the serial thread.
    std::optional<std::string> control(ControlCommand command, std::chrono::seconds wait);

private:
    enum class Link : std::uint8_t { Connecting, Up, Lost };
    struct Pending {
        ControlCommand command;
        std::promise<std::optional<std::string>> done;
    };

    void optical_loop();
    void serial_loop();
    // One tick with an open device; a failure of the link itself is returned.
    Result<void> tick(Device& device, bool status_due);
    void serial_look(std::deque<Pending>& commands);
    void publish_status();
    std::string status_json() const;  // mutex_ held
    bool wait_until(std::chrono::steady_clock::time_point deadline);  // false once stopping
    LinkConfig link_config() const;

    WatchConfig config_;
    Hub& hub_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::optional<std::uint8_t> capture_request_;
    std::deque<Pending> commands_;

    // What is known of the card (mutex_).
    Link link_ = Link::Connecting;
    bool busy_ = false;
    std::string link_error_;     // why the optical link does not answer
    std::string monitor_error_;  // the last statistics read that failed, while the link answers
    std::optional<DeviceInfo> info_;
    std::optional<BoardStatus> board_;
    std::optional<NetStatus> net_;
    double uptime_s_ = 0;
    double sample_rate_hz_ = 0;
    bool serial_answers_ = false;
    std::string serial_error_;
    std::optional<VersionInfo> version_;
    std::optional<StatusReport> serial_status_;
    std::optional<Ranges> ranges_;

    std::thread optical_;
    std::thread serial_;
};

}  // namespace kestrix::view
