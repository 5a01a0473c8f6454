// Every parser of the card's AT answers on arbitrary lines: a result or a Parse error
// (Device for a flash fault), never anything else; what a parser gives is within its
// field's range; and one "+RANGE:" line is judged as the range rules say, written out
// here on their own.
#include <fmt/format.h>

#include <cmath>

#include "fuzz_input.hpp"
#include "kestrix/at_commands.hpp"
#include "kestrix/text.hpp"

using namespace kestrix;
using namespace kestrix::at;
using kestrix::fuzz::check;
using Lines = std::vector<std::string>;

namespace {

// Fuzzes the AT answer parsers from one entry point. The input becomes a list of lines that goes
// whole to the list parsers, and then each line goes alone to one_line for the single-line
// parsers. Results pass through check, which aborts the process when a rule is broken, so a run
// that returns has met them. range_rule is a second, separate statement of the range rules that
// predicts the exact error text parse_ranges must give.
template <typename T>
void parse_or_parse_error(const Result<T>& r, std::string_view what) {
    check(r.has_value() || r.error().kind() == ErrorKind::Parse, what);
}

// The outcome of an answer whose only "+RANGE:" line is `rest` (the text after the prefix).
std::string range_rule(std::string_view rest) {
    const std::string plain = fmt::format("+RANGE:{}", rest);
    const auto comma = rest.find(',');
    // Without a comma, or with an unknown input before it, the line itself is the message. Passing
    // this test is also what makes the later dereference of parse_input valid.
    if (comma == std::string_view::npos || !parse_input(rest.substr(0, comma))) return plain;
    std::string_view digits = trim(rest.substr(comma + 1));
    // Just one plus sign is dropped: "+5" reads as 5, while "++5" and "-5" still hold a non-digit
    // and count as an undefined state.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return plain + " (range select pins in an undefined state)";
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits != "10" && digits != "5" && digits != "2") return plain;
    const std::uint8_t input = *parse_input(rest.substr(0, comma));
    // Even a good line fails when it stands alone, because the answer needs both inputs: a line
    // for input 0 leaves 1 missing, and any other leaves 0 missing.
    return fmt::format("AT+RANGE?: no line for input {}", input == 0 ? 1 : 0);
}

void one_line(const std::string& line, std::uint16_t address) {
    for (double v : numbers_in(line)) {
        check(std::isfinite(v), "numbers are finite");
        (void)saturate_u32(v);
        (void)saturate_i32(v);
    }
    if (const auto hex = parse_hex(line)) check(parse_hex(fmt::format("0x{:X}", *hex)) == hex, "hex reads back");
    if (const auto up = parse_uptime(line)) check(up->count() >= 0, "an uptime is not negative");
    parse_or_parse_error(parse_uptime(line), "uptime");
    parse_or_parse_error(parse_host_ip(line), "host address");
    parse_or_parse_error(parse_selftest_result(line), "self-test result");
    parse_or_parse_error(parse_reg(line, address), "register");
    (void)number_after(line, "mean ");
    (void)text_after(line, ":");

    const std::string_view t = trim(line);
    // The prefix is looked for in the trimmed text, but the parser gets the raw line, so blanks
    // around it must not change the message. The 7 is the length of "+RANGE:".
    if (t.starts_with("+RANGE:")) {
        const auto r = parse_ranges(Lines{line});
        check(!r && r.error().message() == range_rule(t.substr(7)), "one +RANGE: line by the range rules");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Empty input still gives one empty line, so the parsers below never see an empty list here.
    Lines lines = kestrix::fuzz::lines_of(kestrix::fuzz::as_text({data, size}));
    // The transport takes CR off the end of a line.
    for (auto& l : lines)
        while (!l.empty() && l.back() == '\r') l.pop_back();

    parse_or_parse_error(parse_version(lines), "version");
    parse_or_parse_error(parse_status(lines), "status");
    if (const auto ranges = parse_ranges(lines))
        for (Range r : *ranges) check(r == Range::V10 || r == Range::V5 || r == Range::V2, "ranges are ranges");
    else
        check(ranges.error().kind() == ErrorKind::Parse, "ranges");
    if (const auto readings = parse_readings(lines))
        for (const auto& r : *readings) check(r.input < kChannels, "readings name inputs");
    else
        check(readings.error().kind() == ErrorKind::Parse, "readings");
    const SelftestReport report = parse_selftest_report(lines);
    check(report.items.size() <= lines.size() && report.lines == lines, "a self-test report keeps its lines");
    if (const auto sources = parse_conv_sources(lines))
        for (const auto& s : *sources) check(s.input < kChannels, "CONV sources name inputs");
    else
        check(sources.error().kind() == ErrorKind::Parse, "CONV sources");
    const auto net = parse_net(lines);
    check(net.has_value() || net.error().kind() == ErrorKind::Parse || net.error().kind() == ErrorKind::Device, "net");
    (void)quote_lines(lines);

    // The address comes from the first two bytes, which stay part of the text as well. Shorter
    // input uses 0, so nothing is read past its end.
    const std::uint16_t address = size >= 2 ? load_u16(data) : 0;
    for (const auto& l : lines) {
        one_line(l, address);
        // The prefix is the line's own first three characters, or fewer when the line is shorter;
        // an empty line searches for an empty prefix.
        parse_or_parse_error(find_prefixed("AT", lines, l.substr(0, 3)), "first line with a prefix");
    }
    return 0;
}
