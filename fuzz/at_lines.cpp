// The serial transport's line assembly and one command's answer: lines come out the
// same however the bytes are split into reads, as valid UTF-8 without LF and within
// the line bound, with little left pending; an answer ends as the line rules say,
// within its own bounds.
#include <chrono>

#include "fuzz_input.hpp"
#include "kestrix/at.hpp"
#include "kestrix/text.hpp"

using namespace kestrix;
using kestrix::fuzz::check;
using kestrix::fuzz::FuzzInput;
using Lines = std::vector<std::string>;

namespace {

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up matches none of the lead
        // patterns and is refused as a start.
        if (b < 0x80) len = 1, cp = b;
        else if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1Fu;
        else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0Fu;
        else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07u;
        else return false;
        // This must come before the continuation loop, which reads s[i + k] without a check of its
        // own.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        // Indexed by sequence length, with entry 0 unused. C0 80 has length 2 but decodes to 0,
        // below 0x80, so it is refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a
        // surrogate.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Takes out the complete lines only; an unfinished tail stays in the buffer, which is why the
// callers can compare sizes afterwards.
Lines drain(AtLineBuffer& buffer) {
    Lines out;
    while (auto line = buffer.take_line()) out.push_back(std::move(*line));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const auto split = in.take<std::uint8_t>();
    const auto bytes = in.rest();

    AtLineBuffer whole;
    whole.append(bytes);
    const Lines lines = drain(whole);

    AtLineBuffer parts;
    Lines pieces;
    for (std::size_t pos = 0, k = 1; pos < bytes.size(); ++k) {
        // Read sizes vary with k: a split of 200 gives 201, 401, 601, 801, 1001 and then 101
        // bytes. The added 1 keeps the loop moving when split is 0.
        const std::size_t n = std::min<std::size_t>(1 + (split * k) % 1100, bytes.size() - pos);
        parts.append(bytes.subspan(pos, n));
        pos += n;
        for (auto& l : drain(parts)) pieces.push_back(std::move(l));
        check(parts.size() <= kAtIncomingLineLimit, "what stays pending is under one line's bound");
    }
    check(pieces == lines && parts.size() == whole.size(), "the split into reads changes nothing");
    for (const auto& l : lines) {
        check(valid_utf8(l), "lines are valid UTF-8");
        check(l.find('\n') == std::string::npos, "no LF inside a line");
        // The limit counts incoming bytes, while l holds the text made from them; the check allows
        // three bytes of text for each incoming one.
        check(l.size() <= 3 * kAtIncomingLineLimit, "a line comes from at most the bound's bytes");
    }

    // One answer over the same bytes, before its deadline: the first final line ends it.
    const std::chrono::steady_clock::time_point t0{};
    AtLineBuffer pending;
    pending.append(bytes);
    AtAnswer answer("AT+X", std::chrono::seconds(8), t0);
    const auto step = answer.step(pending, t0);
    Lines kept;
    std::size_t kept_bytes = 0;
    // Stays null while the expected answer is still open; that is compared with whether step
    // returned a result.
    const Result<Lines>* expected_end = nullptr;
    Result<Lines> expected = Lines{};
    for (const auto& l : lines) {
        const std::string_view t = trim(l);
        if (t.empty()) continue;
        // The final words are tested before the bounds, so an OK after exactly kAtAnswerLineLimit
        // kept lines is still a success. Trimming serves the comparison only: kept lines are
        // stored and counted untrimmed, and blank lines count for nothing.
        if (t == "OK") expected = kept;
        else if (t == "ERROR") expected = fail(Error::at("AT+X", kept));
        else if (kept.size() == kAtAnswerLineLimit || kept_bytes + l.size() > kAtAnswerByteLimit)
            expected = fail(Error::protocol(""));
        // The expected result starts as a success, so it turns false here only through ERROR or a
        // line beyond the bounds; that line is not kept.
        if (t == "OK" || t == "ERROR" || !expected) {
            expected_end = &expected;
            break;
        }
        kept.push_back(l);
        kept_bytes += l.size();
    }
    const auto* done = std::get_if<Result<Lines>>(&step);
    check((done != nullptr) == (expected_end != nullptr), "an answer ends exactly at a final line or its bounds");
    if (!done) return 0;
    check(done->has_value() == expected.has_value(), "OK, or a failure");
    if (expected) {
        check(**done == *expected, "the answer lines");
    } else {
        // Only the kind is compared, since the model builds its protocol error with an empty text.
        // For ERROR the lines kept so far must match too.
        check(done->error().kind() == expected.error().kind(), "the failure's kind");
        if (expected.error().kind() == ErrorKind::At) check(done->error().lines() == kept, "the lines before ERROR");
    }
    return 0;
}
