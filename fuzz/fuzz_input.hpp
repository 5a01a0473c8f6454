// What the fuzz targets share: reading typed values off the input, and the check that
// ends the run (a crash is what the fuzzer, and the seed replay, report).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::fuzz {

// Stops the run with a message when an invariant does not hold.
inline void check(bool ok, std::string_view what) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

// Typed values taken off the front of the input; past its end they read as zero.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }
    // Little-endian, from as many bytes as are left.
    template <typename T>
    T take() {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T) && !rest_.empty(); ++i) {
            v |= std::uint64_t{rest_.front()} << (8 * i);
            rest_ = rest_.subspan(1);
        }
        return static_cast<T>(v);
    }
    bool flag() { return (take<std::uint8_t>() & 1) != 0; }
    // At most n bytes.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        const auto out = rest_.first(std::min(n, rest_.size()));
        rest_ = rest_.subspan(out.size());
        return out;
    }
    std::span<const std::uint8_t> rest() { return bytes(rest_.size()); }

private:
    std::span<const std::uint8_t> rest_;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text split at every LF (the LF removed), as a card's answer lines arrive.
inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t lf = std::min(text.find('\n', begin), text.size());
        lines.emplace_back(text.substr(begin, lf - begin));
        begin = lf + 1;
    }
    return lines;
}

}  // namespace kestrix::fuzz
