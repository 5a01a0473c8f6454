// The AT line transport on the card's serial management port: one command line
// out, answer lines in until "OK", "ERROR" or the deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrix/error.hpp"

namespace kestrix {

using AtClock = std::chrono::steady_clock;

// The byte stream under an AtPort, with the time source of its deadlines: the
// serial port in use, an in-memory double in tests.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Writes every byte; Io on failure.
    virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
    // Waits until the written bytes have left; Io on failure.
    virtual Result<void> flush() = 0;
    // Waits at most 100 ms; 0 when nothing arrived. Io on failure (time-outs may also come as Io).
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // Monotonic now.
    virtual AtClock::time_point now() = 0;
    // Sleeps for d.
    virtual void pause(std::chrono::nanoseconds d) = 0;
};

// Opens a serial port by name at 115200 baud 8N1, no flow control, 100 ms reads.
// Io of kind "other" with the platform's description when it cannot be opened.
Result<std::unique_ptr<ByteStream>> open_serial(std::string_view port_name);

// True for the read failures that only mean "nothing yet": timed out, would block, interrupted.
bool is_idle_read_error(const Error& e);

// Longest line the card's output is taken in, in bytes before its LF: far above any
// line a card writes, and it keeps a card that never ends its line from growing us.
inline constexpr std::size_t kAtIncomingLineLimit = 4096;

// Bytes received that do not yet form a complete line (pure; no I/O).
class AtLineBuffer {
public:
    void append(std::span<const std::uint8_t> bytes);
    // The first complete line (through LF), decoded as UTF-8 with invalid sequences
    // replaced by U+FFFD and trailing CR / LF removed; nothing when no LF is pending.
    // A line longer than kAtIncomingLineLimit bytes is cut there (before a character
    // the cut would split) and comes out in pieces, each a line. Bytes are searched once.
    std::optional<std::string> take_line();
    void clear();
    std::size_t size() const { return bytes_.size() - start_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;    // bytes before it are taken
    std::size_t scanned_ = 0;  // no LF in [start_, scanned_)
};

// Most an answer may hold before its OK / ERROR: far above any real answer (a
// self-test report is some 50 lines), so that a card that never ends one cannot
// make us grow until the time-out.
inline constexpr std::size_t kAtAnswerLineLimit = 4096;
inline constexpr std::size_t kAtAnswerByteLimit = std::size_t{1} << 20;

// The answer to one command being collected (pure: time comes in as an argument).
class AtAnswer {
public:
    struct NeedBytes {};
    using Step = std::variant<NeedBytes, Result<std::vector<std::string>>>;

    AtAnswer(std::string command, std::chrono::nanoseconds timeout, AtClock::time_point sent_at);
    // Consumes complete lines from `pending`; the answer lines on "OK", At on "ERROR",
    // Protocol once the answer exceeds kAtAnswerLineLimit lines or kAtAnswerByteLimit
    // bytes, Timeout when no line is pending at or after the deadline, else NeedBytes.
    Step step(AtLineBuffer& pending, AtClock::time_point now);

private:
    std::string command_;
    std::chrono::nanoseconds timeout_;
    AtClock::time_point deadline_;
    std::vector<std::string> lines_;
    std::size_t bytes_ = 0;  // in lines_
};

// Compact duration text of time-out messages: 8s, 2.5s, 500ms, 1.5µs, 20ns.
std::string format_duration(std::chrono::nanoseconds d);

// Longest command line accepted, in bytes, without the terminator.
inline constexpr std::size_t kAtMaxLine = 158;

class AtPort {
public:
    static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(8);

    // Opens the named serial port, writes CR and discards what arrives for 300 ms.
    static Result<AtPort> open(std::string_view port_name);
    // Wraps an already opened stream; writes and reads nothing.
    static AtPort attach(std::unique_ptr<ByteStream> stream, std::chrono::nanoseconds timeout);

    AtPort(AtPort&&) noexcept = default;
    AtPort& operator=(AtPort&&) noexcept = default;

    // Sends one command line and returns the answer lines once the card says "OK".
    // InvalidArgument (nothing written) for CR / LF or more than 158 bytes; At on
    // "ERROR"; Protocol for an answer over the limits above; Timeout when no final
    // line comes within `timeout` (overrun at most one read). After a Timeout, Protocol
    // or Io the port is out of step (a late answer may still come): the next command
    // first catches up (resync, then "AT" and everything up to its answer and 300 ms of
    // quiet is dropped), so that no command returns another's answer; a card still
    // silent then fails that command with the Timeout of the "AT".
    Result<std::vector<std::string>> execute(std::string_view line, std::chrono::nanoseconds timeout);
    // execute with the default time-out.
    Result<std::vector<std::string>> execute(std::string_view line) { return execute(line, timeout); }
    // Writes CR, discards what arrives for 300 ms and empties the pending bytes.
    Result<void> resync();

    // The default command time-out (8 s after open).
    std::chrono::nanoseconds timeout = kDefaultTimeout;

private:
    AtPort(std::unique_ptr<ByteStream> stream, std::chrono::nanoseconds timeout);
    Result<void> write_line(std::string_view line);
    Result<void> discard(std::chrono::nanoseconds period);
    // Reads into pending_ once; Io for a failure other than "nothing yet".
    Result<void> read_some();
    Result<void> catch_up(std::chrono::nanoseconds timeout);

    std::unique_ptr<ByteStream> stream_;
    AtLineBuffer pending_;
    std::vector<std::uint8_t> chunk_;  // one read
    bool out_of_step_ = false;
};

}  // namespace kestrix
