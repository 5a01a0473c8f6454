// An in-memory card behind the AtPort byte-stream seam, with its own clock: each
// read hands out one scripted chunk, or waits the full 100 ms when none is queued.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kestrix/at_commands.hpp"

namespace kestrix::test {

struct FakeSerialCard {
    using Chunk = std::variant<std::string, Error>;

    // Answers to command lines (without CR); a line with no entry gets nothing.
    std::map<std::string, std::vector<Chunk>, std::less<>> answers;
    std::deque<Chunk> incoming;         // what the next reads return, in order
    std::string written;                // every byte written, CR included
    std::vector<std::string> commands;  // every line written (up to its CR)
    int flushes = 0;
    AtClock::time_point clock{};        // advanced by reads and pauses only
    std::chrono::nanoseconds slept{0};  // total of the pauses
    std::function<void(std::string_view)> on_command;
};

class FakeStream final : public ByteStream {
public:
    explicit FakeStream(std::shared_ptr<FakeSerialCard> card) : card_(std::move(card)) {}

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        for (auto b : bytes) {
            card_->written += static_cast<char>(b);
            if (b != '\r') {
                line_ += static_cast<char>(b);
                continue;
            }
            card_->commands.push_back(line_);
            if (card_->on_command) card_->on_command(line_);
            if (auto it = card_->answers.find(line_); it != card_->answers.end())
                card_->incoming.insert(card_->incoming.end(), it->second.begin(), it->second.end());
            line_.clear();
        }
        return {};
    }
    Result<void> flush() override {
        ++card_->flushes;
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (card_->incoming.empty()) {
            card_->clock += std::chrono::milliseconds(100);
            return std::size_t{0};
        }
        auto chunk = std::move(card_->incoming.front());
        card_->incoming.pop_front();
        if (auto* e = std::get_if<Error>(&chunk)) return fail(*e);
        auto& text = std::get<std::string>(chunk);
        const std::size_t n = std::min(text.size(), buffer.size());
        std::memcpy(buffer.data(), text.data(), n);
        if (n < text.size()) card_->incoming.push_front(text.substr(n));
        return n;
    }
    AtClock::time_point now() override { return card_->clock; }
    void pause(std::chrono::nanoseconds d) override {
        card_->clock += d;
        card_->slept += d;
    }

private:
    std::shared_ptr<FakeSerialCard> card_;
    std::string line_;
};

// Readings as text, for comparisons: "S0A 1/2/3/4" or "S0A no data".
inline std::string describe(const std::vector<Reading>& readings) {
    std::string out;
    for (const auto& r : readings) {
        if (!out.empty()) out += "; ";
        out += input_name(r.input);
        if (r.stats) out += " " + std::to_string(r.stats->mean) + "/" + std::to_string(r.stats->rms) + "/" +
                            std::to_string(r.stats->min) + "/" + std::to_string(r.stats->max);
        else out += " no data";
    }
    return out;
}

// An AtPort on a fresh fake card with the default time-out.
inline AtPort fake_port(const std::shared_ptr<FakeSerialCard>& card) {
    return AtPort::attach(std::make_unique<FakeStream>(card), AtPort::kDefaultTimeout);
}

}  // namespace kestrix::test
