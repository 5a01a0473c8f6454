/*
 * Polls the card from two threads and turns what they read into JSON for the hub. The optical
 * thread owns the network device: it opens it, reads status and the wanted statistics, takes
 * requested captures, and drops the device when a tick fails. The serial thread opens the serial
 * port for a short look, running queued commands and then reading versions, status and ranges.
 * Both store results under mutex_, from which status_json composes one message; wake_ cuts waits
 * short on stop, new commands or a lost link. start may be called once, and the destructor stops
 * and joins both threads.
 */
#include "watch.hpp"

#include <fmt/format.h>

#include <array>

#include "json.hpp"
#include "kestrix/at.hpp"
#include "kestrix/ipv4.hpp"
#include "kestrix/engine.hpp"
#include "kestrix/monitor.hpp"
#include "options.hpp"

namespace kestrix::view {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 100ms;
constexpr auto kStatusPeriod = 1s;
constexpr auto kReopenPeriod = 1s;

// The card is gone, or never was: what ends the connection rather than one reading.
bool link_failure(const Error& e) { return e.kind() == ErrorKind::Timeout || e.kind() == ErrorKind::Io; }

const char* bool_json(bool b) { return b ? "true" : "false"; }

template <std::size_t N>
std::string bools_json(const bool (&b)[N]) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}{}", i ? "," : "", bool_json(b[i]));
    return out + "]";
}

// Writes one [mean,rms,min,max] group per input, in channel order, after the window and the time t
// in seconds; doubled braces are how fmt prints a single one. Window 1 at 2.5 s begins
// {"window":1,"t":2.500,"v":[.
std::string stats_json(unsigned window, double t, const std::array<Stats, kChannels>& stats) {
    std::string out = fmt::format(R"({{"window":{},"t":{:.3f},"v":[)", window, t);
    for (int c = 0; c < kChannels; ++c) {
        const Stats& s = stats[static_cast<std::size_t>(c)];
        fmt::format_to(std::back_inserter(out), "{}[{:.2f},{:.2f},{:.0f},{:.0f}]", c ? "," : "", s.mean, s.rms, s.min,
                       s.max);
    }
    return out + "]}";
}

std::string raw_json(const RawCapture& raw) {
    std::string out = fmt::format(R"({{"dec":{},"s":[)", raw.decimation);
    out.reserve(kChannels * kRawPoints * 6);
    for (int c = 0; c < kChannels; ++c)
        fmt::format_to(std::back_inserter(out), "{}[{}]", c ? "," : "", fmt::join(raw.samples[static_cast<std::size_t>(c)], ","));
    return out + "]}";
}

std::string raw_error_json(std::string_view message) { return R"({"error":)" + json_string(message) + "}"; }

}  // namespace

CardWatch::CardWatch(WatchConfig config, Hub& hub) : config_(std::move(config)), hub_(hub) {}

CardWatch::~CardWatch() {
    {
        // Set under the mutex so that a thread between testing stopping_ and going to sleep cannot
        // miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (optical_.joinable()) optical_.join();
    if (serial_.joinable()) serial_.join();
    // With the threads gone nobody else will fulfil these promises; the answer releases callers
    // still waiting in control.
    for (auto& p : commands_) p.done.set_value("kestrix-view 正在退出");
}

void CardWatch::start() {
    publish_status();
    optical_ = std::thread([this] { optical_loop(); });
    serial_ = std::thread([this] { serial_loop(); });
}

void CardWatch::request_capture(std::uint8_t r) {
    std::lock_guard lock(mutex_);
    // There is one slot, so a newer request replaces one not yet taken: dec 3 followed by dec 5
    // before the next tick yields a single capture with 5.
    capture_request_ = r;
}

// Hands the command to the serial thread and waits for its answer; nullopt means done, a text says
// why not. When the wait runs out the command is not withdrawn, so it may still be carried out
// afterwards.
std::optional<std::string> CardWatch::control(ControlCommand command, std::chrono::seconds wait) {
    if (!config_.serial_port) return "没有给出串口（--port 或 KESTRIX_PORT），不能设置";
    std::future<std::optional<std::string>> done;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return "kestrix-view 正在退出";
        commands_.push_back(Pending{command, {}});
        // The future is taken before the lock is released, because the serial thread may swap the
        // deque away right after.
        done = commands_.back().done.get_future();
    }
    wake_.notify_all();
    if (done.wait_for(wait) != std::future_status::ready) return "串口没有及时完成这个请求";
    return done.get();
}

// Sleeps to the deadline and returns false on stop. Other notifications on wake_ leave the
// predicate false, so they do not shorten a tick.
bool CardWatch::wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [this] { return stopping_; });
    return !stopping_;
}

LinkConfig CardWatch::link_config() const {
    LinkConfig c;
    c.ip = config_.ip;
    c.ctrl_port = config_.ctrl_port;
    // Quick to tell a missing card; the pages show the state within a second.
    c.timeout = 100ms;
    c.attempts = 3;
    // The view reads registers only: it takes no point stream, so it neither moves the
    // card's data destination away from another program nor holds the usual data port.
    c.program_destination = false;
    c.host_port = 0;
    c.recv_buffer = 65536;
    return c;
}

void CardWatch::optical_loop() {
    std::optional<Device> device;
    auto next_open = Clock::now();
    auto next_status = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        // A fresh device goes straight on to its first tick in the same pass. link_ is not set to
        // Up here: tick does that once ensure_idle has shown that the card answers.
        if (!device && now >= next_open) {
            auto opened = Device::open(link_config());
            if (opened) {
                device.emplace(std::move(*opened));
                auto info = device->info();
                std::lock_guard lock(mutex_);
                if (info) info_ = *info;
            } else {
                next_open = now + kReopenPeriod;
                {
                    std::lock_guard lock(mutex_);
                    const bool changed = link_ != Link::Lost;
                    link_ = Link::Lost;
                    link_error_ = opened.error().display();
                    if (changed) wake_.notify_all();  // the serial side looks sooner while the link is lost
                }
                publish_status();
            }
        }
        if (device) {
            const bool status_due = now >= next_status;
            if (status_due) next_status = now + kStatusPeriod;
            // An error out of tick means the connection is given up: the device is destroyed, and
            // reopening is tried no sooner than a second after this pass began.
            if (auto r = tick(*device, status_due); !r) {
                device.reset();
                next_open = now + kReopenPeriod;
                {
                    std::lock_guard lock(mutex_);
                    link_ = Link::Lost;
                    link_error_ = r.error().display();
                }
                wake_.notify_all();
                publish_status();
            }
        }
        // The deadline counts from the start of the pass, so work of 30 ms leaves 70 ms to wait,
        // and work beyond 100 ms leads straight into the next pass.
        if (!wait_until(now + kTick)) return;
    }
}

Result<void> CardWatch::tick(Device& device, bool status_due) {
    // Busy is a valid answer from a card occupied by another capture, so the tick goes on with
    // statistics; any other error ends the connection.
    const auto idle = ensure_idle(device);
    if (!idle && idle.error().kind() != ErrorKind::Busy) return idle;
    const bool busy = !idle;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = link_ != Link::Up || busy_ != busy;
        link_ = Link::Up;
        busy_ = busy;
    }
    if (status_due) {
        // The four reads finish before the lock is taken, so slow register access does not hold up
        // the serial thread, and a failure midway stores none of them.
        KESTRIX_TRY_ASSIGN(const BoardStatus board, device.board_status());
        KESTRIX_TRY_ASSIGN(const NetStatus net, device.net_status());
        KESTRIX_TRY_ASSIGN(const auto uptime, device.uptime());
        KESTRIX_TRY_ASSIGN(const double rate, device.sample_rate_hz());
        std::lock_guard lock(mutex_);
        board_ = board;
        net_ = net;
        uptime_s_ = std::chrono::duration<double>(uptime).count();
        sample_rate_hz_ = rate;
    }

    const unsigned windows = hub_.wanted_windows();
    for (unsigned w = 0; w < 3; ++w) {
        // Windows no page shows cost no register reads: a mask of 5 has bits 0 and 2 set, so
        // window 1 is skipped.
        if (!(windows & (1u << w))) continue;
        std::array<Stats, kChannels> stats{};
        std::optional<Error> failed;
        for (std::uint8_t c = 0; c < kChannels && !failed; ++c) {
            auto s = read_window(device, static_cast<Window>(w), c);
            if (s)
                stats[c] = *s;
            else
                failed = s.error();
        }
        if (failed && link_failure(*failed)) return std::unexpected(std::move(*failed));
        std::lock_guard lock(mutex_);
        const std::string error = failed ? failed->display() : std::string();
        // An empty text stands for success, so the comparison catches an error that appears,
        // changes or clears, and the status need not wait for its one-second turn.
        changed = changed || error != monitor_error_;
        monitor_error_ = error;
        if (!failed)
            hub_.publish(stats_topic(w),
                         stats_json(w, std::chrono::duration<double>(Clock::now() - started_).count(), stats));
    }

    std::optional<std::uint8_t> capture;
    {
        std::lock_guard lock(mutex_);
        capture.swap(capture_request_);
    }
    if (capture) {
        if (busy) {
            hub_.publish(Topic::Raw, raw_error_json("采集卡正在进行另一个采集，等它结束再读原始波形"));
        } else if (auto raw = raw_capture(device, *capture)) {
            hub_.publish(Topic::Raw, raw_json(*raw));
        } else {
            // A capture that stays busy is the capture's failure, not the link's: the next tick tells.
            if (raw.error().kind() == ErrorKind::Io) return std::unexpected(raw.error());
            hub_.publish(Topic::Raw, raw_error_json(raw.error().display()));
        }
    }
    if (changed || status_due) publish_status();
    return {};
}

void CardWatch::serial_loop() {
    if (!config_.serial_port) return;
    for (;;) {
        std::deque<Pending> commands;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            commands.swap(commands_);
        }
        serial_look(commands);
        publish_status();
        std::unique_lock lock(mutex_);
        const auto period = link_ == Link::Up ? config_.serial_period : config_.serial_period_lost;
        const Link seen = link_;
        // A command queued during the look sent its notification before this wait began. Testing
        // commands_ in the predicate, which is checked before sleeping, keeps it from waiting out
        // the whole period.
        wake_.wait_for(lock, period, [&] { return stopping_ || !commands_.empty() || link_ != seen; });
        if (stopping_) return;
    }
}

void CardWatch::serial_look(std::deque<Pending>& commands) {
    // The port is held only for the look: the serial port admits one program at a time,
    // and the user's own kestrix commands need it too.
    auto port = AtPort::open(*config_.serial_port);
    // Folds a port that did not open and a card that did not answer the ping into one result, so
    // both take the same failure path.
    Result<void> ready = port ? at::ping(*port) : Result<void>(std::unexpected(port.error()));
    if (!ready) {
        const std::string why = fmt::format("串口 {} 上没有采集卡的应答：{}", *config_.serial_port, ready.error().display());
        // The waiting control calls must get their answer here, as these commands have left
        // commands_ and the destructor no longer sees them.
        for (auto& p : commands) p.done.set_value(why);
        std::lock_guard lock(mutex_);
        serial_answers_ = false;
        serial_error_ = why;
        return;
    }
    for (auto& p : commands) {
        const Result<void> r = std::visit(
            [&](const auto& c) -> Result<void> {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, SetRange>)
                    return at::set_range(*port, c.target, c.range);
                else
                    return at::set_lasers(*port, c.sfp0, c.sfp1);
            },
            p.command);
        p.done.set_value(r ? std::nullopt : std::optional<std::string>(r.error().display()));
    }
    // Read after the commands, so the ranges and lasers shown include what was just changed.
    auto version = at::get_version(*port);
    auto status = at::get_status(*port);
    auto ranges = at::get_ranges(*port);
    std::lock_guard lock(mutex_);
    serial_answers_ = true;
    serial_error_.clear();
    // A failed read keeps the last good value; of the three, a failed ranges read is the one
    // reported in serial_error_.
    if (version) version_ = *version;
    if (status) serial_status_ = *status;
    if (ranges)
        ranges_ = *ranges;
    else
        serial_error_ = ranges.error().display();
}

// Takes mutex_ itself, so callers must have released it. The hub is called after the lock ends.
void CardWatch::publish_status() {
    std::string json;
    {
        std::lock_guard lock(mutex_);
        json = status_json();
    }
    hub_.publish(Topic::Status, std::move(json));
}

// Expects the caller to hold mutex_. The object is built as text from left to right: the base
// fields leave it open, each later part starts with its own comma, and the last line closes it.
std::string CardWatch::status_json() const {
    const std::string ip = platform::format_ipv4(config_.ip);
    std::string state;
    std::string message;
    switch (link_) {
    case Link::Connecting:
        state = "connecting";
        message = fmt::format("正在连接采集卡 {}:{}……", ip, config_.ctrl_port);
        break;
    case Link::Lost:
        // serial_answers_ tells a dead optical link from a missing card. It is set true in
        // serial_look alone, which runs only with a port configured, so serial_port may be
        // dereferenced here.
        if (serial_answers_) {
            state = "linkdown";
            message = fmt::format("光口不通：串口 {} 上采集卡有应答，但 {}:{} 没有（激光打开了吗？光纤接在 SFP0 吗？）——{}",
                                  *config_.serial_port, ip, config_.ctrl_port, link_error_);
        } else {
            state = "nocard";
            message = fmt::format("没有采集卡：{}", link_error_);
        }
        break;
    case Link::Up:
        state = busy_ ? "busy" : "ok";
        if (busy_) message = "采集卡正在进行另一个采集：统计值照常刷新，原始波形暂停";
        break;
    }
    std::string out = fmt::format(R"({{"state":"{}","message":{},"card":{},"ctrl_port":{},"control":{})", state,
                                  json_string(message), json_string(ip), config_.ctrl_port, bool_json(config_.allow_control));
    // Old readings stay in the members after a loss; leaving them out here keeps the page from
    // showing them as current.
    if (link_ == Link::Up) {
        if (info_)
            fmt::format_to(std::back_inserter(out), R"(,"info":{{"firmware":"{}.{}.{}","built":{},"inputs":{},"slots":{}}})",
                           info_->major, info_->minor, info_->patch,
                           json_string(info_->build_date + " " + info_->build_time), info_->inputs, info_->slots);
        if (board_)
            fmt::format_to(std::back_inserter(out),
                           R"(,"board":{{"power_ok":{},"aligned":{},"fifo_error":{},"lasers":[{},{}],"selftest_ran":{},)"
                           R"("selftest_passed":{},"selftest_failures":{}}})",
                           bool_json(board_->power_ok), bools_json(board_->adc_aligned), bools_json(board_->fifo_error),
                           bool_json(board_->laser_sfp0), bool_json(board_->laser_sfp1), bool_json(board_->selftest_ran),
                           bool_json(board_->selftest_passed), board_->selftest_failures);
        if (net_)
            fmt::format_to(std::back_inserter(out),
                           R"(,"net":{{"link_up":{},"packets_sent":{},"retransmitted":{},"nacks":{},"arp_failures":{}}})",
                           bool_json(net_->link_up), net_->packets_sent, net_->retransmitted, net_->nacks_received,
                           net_->arp_failures);
        fmt::format_to(std::back_inserter(out), R"(,"uptime_s":{:.1f},"sample_rate_hz":{:.0f})", uptime_s_, sample_rate_hz_);
        if (!monitor_error_.empty()) out += R"(,"monitor_error":)" + json_string(monitor_error_);
    }
    if (config_.serial_port) {
        out += R"(,"serial":{"port":)" + json_string(*config_.serial_port);
        fmt::format_to(std::back_inserter(out), R"(,"answers":{})", bool_json(serial_answers_));
        if (!serial_error_.empty()) out += R"(,"error":)" + json_string(serial_error_);
        if (version_)
            out += R"(,"firmware":)" + json_string(version_->pl_firmware) + R"(,"mgmt":)" + json_string(version_->mgmt_version);
        if (serial_status_)
            fmt::format_to(std::back_inserter(out), R"(,"temperature":{:.1f},"lasers":[{},{}])",
                           serial_status_->die_temperature, bool_json(serial_status_->lasers[0]),
                           bool_json(serial_status_->lasers[1]));
        out += "}";
    }
    // Ranges depend neither on the link nor on the latest look: once read, they stay in the
    // message with their last values.
    if (ranges_) {
        out += R"(,"ranges":[)";
        for (int c = 0; c < kChannels; ++c) {
            const Range r = (*ranges_)[static_cast<std::size_t>(c)];
            fmt::format_to(std::back_inserter(out), R"({}{{"volts":{},"codes_per_volt":{}}})", c ? "," : "", volts(r),
                           codes_per_volt(r));
        }
        out += "]";
    }
    return out + "}";
}

}  // namespace kestrix::view
