/*
 * Runs AT commands over a byte stream, one command at a time. AtPort writes a line and feeds what
 * it reads into AtLineBuffer, which cuts the bytes into text lines; AtAnswer collects those lines
 * until OK, ERROR, a size limit or the deadline ends the answer. Time comes from the stream too,
 * so deadlines and pauses follow the clock of whatever stream is attached. Bytes behind a finished
 * answer stay buffered for the next command until resync() drops them.
 */
#include "kestrix/at.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kestrix/clock.hpp"
#include "platform/serial.hpp"
#include "kestrix/text.hpp"
#include "kestrix/utf8.hpp"

namespace kestrix {

namespace {

constexpr std::chrono::milliseconds kDiscardPeriod{300};
constexpr std::chrono::milliseconds kEmptyReadPause{2};
constexpr std::size_t kReadSize = 1024;
constexpr std::uint8_t kCr = '\r';

// Adapts the platform port to ByteStream and turns its error codes into Error::io, the form that
// is_idle_read_error() examines.
class SerialStream final : public ByteStream {
public:
    explicit SerialStream(platform::SerialPort port) : port_(std::move(port)) {}

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        if (auto r = port_.write(bytes); !r) return fail(Error::io(r.error()));
        return {};
    }
    Result<void> flush() override {
        if (auto r = port_.flush(); !r) return fail(Error::io(r.error()));
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        auto r = port_.read(buffer);
        if (!r) return fail(Error::io(r.error()));
        return *r;
    }
    AtClock::time_point now() override { return platform::now(); }
    void pause(std::chrono::nanoseconds d) override { platform::sleep_for(d); }

private:
    platform::SerialPort port_;
};

// Replaces each broken sequence by one U+FFFD and goes on behind it. The bytes 41 E2 82 42 give
// "A", one U+FFFD for E2 82 (utf8_sequence returns -2), then "B". The length is never 0, so the
// loop always advances.
std::string decode_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int n = utf8_sequence(bytes, i);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

}  // namespace

// These errors only mean that no bytes have come yet; the read loops carry on after them and pass
// on the others.
bool is_idle_read_error(const Error& e) {
    return e.is_io(std::errc::timed_out) || e.is_io(std::errc::resource_unavailable_try_again) ||
           e.is_io(std::errc::operation_would_block) || e.is_io(std::errc::interrupted);
}

Result<std::unique_ptr<ByteStream>> open_serial(std::string_view port_name) {
    auto port = platform::SerialPort::open(port_name);
    if (!port) return fail(Error::from_serial(port.error().message()));
    return std::make_unique<SerialStream>(std::move(*port));
}

void AtLineBuffer::append(std::span<const std::uint8_t> bytes) {
    // Taken lines leave here, in one move per read rather than one per line.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    // scanned_ indexes the same storage and is never below start_, so it moves down by the number
    // of bytes erased.
    scanned_ -= start_;
    start_ = 0;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::optional<std::string> AtLineBuffer::take_line() {
    // An LF right after a line of the longest length still ends that line.
    const std::size_t window = std::min(bytes_.size(), start_ + kAtIncomingLineLimit + 1);
    const auto begin = bytes_.begin();
    // Resumes where the last search stopped, so a long line arriving in small pieces is not
    // searched from its start each time.
    const auto lf = std::find(begin + static_cast<std::ptrdiff_t>(std::max(scanned_, start_)),
                              begin + static_cast<std::ptrdiff_t>(window), std::uint8_t{'\n'});
    std::size_t end;
    if (lf != begin + static_cast<std::ptrdiff_t>(window)) {
        end = static_cast<std::size_t>(lf - begin) + 1;
    } else if (size() > kAtIncomingLineLimit) {
        end = start_ + kAtIncomingLineLimit;
        // Back to the lead byte of a character the cut would split (at most 3 bytes).
        std::size_t lead = end;
        while (lead > end - 3 && (bytes_[lead] & 0xC0) == 0x80) --lead;
        // With the bytes E2 82 AC and the cut before 82, lead stops at E2 and the whole character
        // moves to the next line. If no lead byte turns up, the cut stays at the limit.
        if (lead < end && bytes_[lead] >= 0xC0) end = lead;
    } else {
        // No LF in any byte so far; the next call searches only what append() adds.
        scanned_ = bytes_.size();
        return std::nullopt;
    }
    std::string line = decode_lossy(std::span<const std::uint8_t>(bytes_.data() + start_, end - start_));
    start_ = scanned_ = end;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

void AtLineBuffer::clear() {
    bytes_.clear();
    start_ = scanned_ = 0;
}

// The deadline is fixed here; lines that arrive later do not extend it.
AtAnswer::AtAnswer(std::string command, std::chrono::nanoseconds timeout, AtClock::time_point sent_at)
    : command_(std::move(command)), timeout_(timeout), deadline_(sent_at + timeout) {}

// Uses up the buffered lines before it looks at the clock, so an OK that is already there wins
// over a deadline that has passed. A final result moves the collected lines out, so the object
// must not be stepped again after one.
AtAnswer::Step AtAnswer::step(AtLineBuffer& pending, AtClock::time_point now) {
    while (auto line = pending.take_line()) {
        const std::string_view trimmed = trim(*line);
        if (trimmed.empty()) continue;
        if (trimmed == "OK") return Result<std::vector<std::string>>(std::move(lines_));
        if (trimmed == "ERROR") return Result<std::vector<std::string>>(fail(Error::at(command_, std::move(lines_))));
        // Counted before the test, so the byte limit includes the line just taken; line ends are
        // already gone and do not count.
        bytes_ += line->size();
        if (lines_.size() == kAtAnswerLineLimit || bytes_ > kAtAnswerByteLimit) {
            lines_ = {};
            return Result<std::vector<std::string>>(fail(Error::protocol(
                fmt::format("{}: answer over {} lines or {} bytes without OK / ERROR", command_, kAtAnswerLineLimit,
                            kAtAnswerByteLimit))));
        }
        lines_.push_back(std::move(*line));
    }
    if (now >= deadline_)
        return Result<std::vector<std::string>>(
            fail(Error::timeout(fmt::format("{}: no OK / ERROR within {}", command_, format_duration(timeout_)))));
    return NeedBytes{};
}

// Picks the largest unit that fits at least once: 1500000 ns gives "1.5ms". Zero fits none and
// keeps the nanosecond default, and negative durations print as "0ns".
std::string format_duration(std::chrono::nanoseconds d) {
    struct Unit {
        std::int64_t ns;
        int digits;  // decimal places of one unit in nanoseconds
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "µs"}, {1, 0, "ns"}};
    const std::int64_t total = std::max<std::int64_t>(d.count(), 0);
    const Unit* unit = &kUnits[3];
    for (const auto& u : kUnits) {
        if (total >= u.ns) {
            unit = &u;
            break;
        }
    }
    const std::int64_t whole = total / unit->ns;
    const std::int64_t frac = total % unit->ns;
    if (frac == 0) return fmt::format("{}{}", whole, unit->suffix);
    // Padding keeps the place value: 1050 ns leaves 50, padded to "050", stripped to "05", printed
    // as "1.05µs".
    std::string digits = fmt::format("{:0{}}", frac, unit->digits);
    while (digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, unit->suffix);
}

AtPort::AtPort(std::unique_ptr<ByteStream> stream, std::chrono::nanoseconds timeout)
    : timeout(timeout), stream_(std::move(stream)), chunk_(kReadSize) {}

// Sends a lone CR, then drops what arrives for 300 ms, so the first command does not start among
// old bytes or the reply to that CR.
Result<AtPort> AtPort::open(std::string_view port_name) {
    KESTRIX_TRY_ASSIGN(auto stream, open_serial(port_name));
    AtPort port(std::move(stream), kDefaultTimeout);
    KESTRIX_TRY(port.write_line(""));
    KESTRIX_TRY(port.discard(kDiscardPeriod));
    return port;
}

AtPort AtPort::attach(std::unique_ptr<ByteStream> stream, std::chrono::nanoseconds timeout) {
    return AtPort(std::move(stream), timeout);
}

Result<void> AtPort::write_line(std::string_view line) {
    KESTRIX_TRY(stream_->write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
    KESTRIX_TRY(stream_->write(std::span(&kCr, 1)));
    return stream_->flush();
}

// Reads for the full period even when nothing comes. The bytes go to chunk_ only; pending_ is left
// as it is.
Result<void> AtPort::discard(std::chrono::nanoseconds period) {
    const auto end = stream_->now() + period;
    while (stream_->now() < end) {
        auto n = stream_->read(chunk_);
        if (!n && !is_idle_read_error(n.error())) return fail(std::move(n).error());
    }
    return {};
}

// A line with CR or LF inside would reach the device as more than one command, so it is refused
// before anything is sent.
Result<std::vector<std::string>> AtPort::execute(std::string_view line, std::chrono::nanoseconds timeout) {
    if (line.size() > kAtMaxLine || line.find_first_of("\r\n") != std::string_view::npos)
        return fail(Error::invalid_argument("AT command: one line of at most 158 characters"));
    KESTRIX_TRY(write_line(line));
    AtAnswer answer(std::string(line), timeout, stream_->now());
    for (;;) {
        // Stepping before reading handles lines left in pending_, and checks the deadline after
        // each idle or empty read.
        auto step = answer.step(pending_, stream_->now());
        if (auto* done = std::get_if<Result<std::vector<std::string>>>(&step)) return std::move(*done);
        auto n = stream_->read(chunk_);
        if (!n) {
            if (!is_idle_read_error(n.error())) return fail(std::move(n).error());
            continue;
        }
        if (*n == 0) {
            // A stream that returns 0 bytes at once would otherwise keep this loop spinning.
            stream_->pause(kEmptyReadPause);
            continue;
        }
        pending_.append(std::span(chunk_.data(), *n));
    }
}

Result<void> AtPort::resync() {
    KESTRIX_TRY(write_line(""));
    KESTRIX_TRY(discard(kDiscardPeriod));
    // Last, so that neither the late lines of an earlier command nor a half line can be taken for
    // the next answer.
    pending_.clear();
    return {};
}

}  // namespace kestrix
