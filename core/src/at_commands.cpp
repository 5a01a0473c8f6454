/*
 * Builds AT command lines, runs them through AtPort and turns the answer lines into typed values.
 * Each query pairs an execute call with a parser that works on text alone and needs no port. The
 * parsers look for keys and prefixes instead of fixed line numbers, so extra lines in an answer do
 * no harm. A missing or malformed required item becomes a parse error that quotes the text
 * received. AtRegisters, at the end, gives register access on top of the same commands, one
 * command per register.
 */
#include "kestrix/at_commands.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include "platform/udp.hpp"
#include "kestrix/text.hpp"

namespace kestrix::at {

namespace {

using Lines = std::span<const std::string>;

// The text after `prefix` of a line whose trimmed form starts with it.
std::optional<std::string_view> after_prefix(std::string_view line, std::string_view prefix) {
    // Leading white space does not matter, but upper and lower case do. The result points into the
    // caller's line, so that line must outlive it.
    const std::string_view t = trim(line);
    if (!t.starts_with(prefix)) return std::nullopt;
    return t.substr(prefix.size());
}

std::optional<Ipv4> ipv4(std::string_view text) {
    Ipv4 a = 0;
    if (!platform::parse_ipv4(text, a)) return std::nullopt;
    return a;
}

// A whole text as a decimal integer of type T (optional sign as the type allows).
template <typename T>
std::optional<T> decimal(std::string_view text) {
    // from_chars accepts a minus for signed types but no plus, so one plus is removed here. What
    // follows must not be another sign, or "+-5" would pass as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // The end test refuses trailing text such as "12a". Leading blanks fail as well, because
    // from_chars does not skip them.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Seconds as a duration with nanosecond resolution; nothing when negative or too large.
std::optional<std::chrono::nanoseconds> seconds(double s) {
    const double ns = std::round(s * 1e9);
    // The negated test also refuses NaN. The 64-bit maximum becomes 2^63 as a double, one more
    // than fits, hence >= and not >.
    if (!(ns >= 0) || ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// For commands whose answer lines carry nothing of interest: the lines are dropped, and only
// success or the error remains.
Result<void> run_void(AtPort& port, std::string_view command, std::chrono::nanoseconds timeout) {
    KESTRIX_TRY(port.execute(command, timeout));
    return {};
}

Result<void> run_void(AtPort& port, std::string_view command) { return run_void(port, command, port.timeout); }

Result<std::string> query_line(AtPort& port, std::string_view command, std::string_view prefix) {
    KESTRIX_TRY_ASSIGN(const auto lines, port.execute(command));
    return find_prefixed(command, lines, prefix);
}

// The pointer refers to an element of lines, so it is valid only as long as the caller's answer
// is.
const std::string* first_containing(Lines lines, std::string_view key) {
    for (const auto& l : lines)
        if (l.find(key) != std::string::npos) return &l;
    return nullptr;
}

const std::string* first_prefixed(Lines lines, std::string_view prefix) {
    for (const auto& l : lines)
        if (after_prefix(l, prefix)) return &l;
    return nullptr;
}

// "before, after" split at the first occurrence of sep, both trimmed.
std::optional<std::pair<std::string, std::string>> split_trimmed(std::string_view text, std::string_view sep) {
    // Only the first separator splits; a later one stays in the second part.
    const auto at = text.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(trim(text.substr(0, at))), std::string(trim(text.substr(at + sep.size())))};
}

// Finds each address by its key, so the order of the four does not matter, but all of them must be
// present.
Result<NetSettings> parse_settings(std::string_view text) {
    NetSettings s;
    const std::pair<std::string_view, Ipv4*> keys[] = {
        {"ip ", &s.ip}, {"gateway ", &s.gateway}, {"mask ", &s.mask}, {"host ", &s.host}};
    for (const auto& [key, field] : keys) {
        const auto after = text_after(text, key);
        std::optional<Ipv4> a;
        if (after) {
            // The address ends at the first character that is neither digit nor dot, so a comma or
            // a further key may follow it.
            std::size_t n = 0;
            while (n < after->size() && (is_digit((*after)[n]) || (*after)[n] == '.')) ++n;
            a = ipv4(after->substr(0, n));
        }
        if (!a) return fail(Error::parse(fmt::format("+NET: {} in \"{}\"", key, text)));
        *field = *a;
    }
    return s;
}

// Statistics of a "+READ:" line; nothing when a key is missing.
std::optional<Stats> reading_stats(std::string_view t) {
    Stats st;
    const std::pair<std::string_view, double*> keys[] = {
        {"mean ", &st.mean}, {"rms ", &st.rms}, {"min ", &st.min}, {"max ", &st.max}};
    for (const auto& [key, field] : keys) {
        const auto v = number_after(t, key);
        if (!v) return std::nullopt;
        *field = *v;
    }
    return st;
}

// Reads input, group, edges, threshold and hysteresis, the order in which
// add_conv_source_command() writes them. The numeric fields must not contain blanks, because
// decimal() wants the whole field.
Result<ConvSource> parse_conv_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        // For the last field comma is npos, and substr cuts the oversized count to the end of the
        // text. Empty fields are kept: "a,,b" gives three fields, so the count below notices a
        // missing value only by its comma.
        fields.push_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    const auto bad = [&] { return fail(Error::parse(fmt::format("+CONV: {}", text))); };
    if (fields.size() != 5) return bad();
    ConvSource s;
    auto input = parse_input(fields[0]);
    const auto group = decimal<std::int32_t>(fields[1]);
    const auto threshold = decimal<std::int32_t>(fields[3]);
    const auto hysteresis = decimal<std::uint32_t>(fields[4]);
    if (!input || !group || !threshold || !hysteresis) return bad();
    s.input = *input;
    // A negative group number is not an error; group then stays as a new ConvSource has it.
    if (*group >= 0) s.group = static_cast<std::uint8_t>(*group & 0xFF);
    // The letters may stand in any order: "RF" sets both edges, "F" only the falling one. Text
    // with neither letter sets none and is still accepted.
    s.rising = fields[2].find('R') != std::string_view::npos;
    s.falling = fields[2].find('F') != std::string_view::npos;
    s.threshold = *threshold;
    s.hysteresis = *hysteresis;
    return s;
}

}  // namespace

// ---- Text rules.

std::vector<double> numbers_in(std::string_view text) {
    // Collects the decimal numbers in free text, in order. "ADC0..2: -3.5 V." gives 0, 2 and -3.5:
    // a dot belongs to a number only when a digit follows it. A minus directly before a digit is
    // always a sign, so "10-20" gives 10 and -20. Exponents and hex are not understood: "0x1F"
    // gives 0 and 1.
    std::vector<double> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool starts = is_digit(text[i]) || (text[i] == '-' && i + 1 < text.size() && is_digit(text[i + 1]));
        if (!starts) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && (is_digit(text[j]) || (text[j] == '.' && j + 1 < text.size() && is_digit(text[j + 1]))))
            ++j;
        double v = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, v);
        // A run with two dots, such as "1.2.3", stops from_chars early and is left out as a whole.
        if (ec == std::errc() && end == text.data() + j) out.push_back(v);
        i = j;
    }
    return out;
}

// The first occurrence counts, even inside a longer word, so keys carry a trailing blank or '='
// where that matters. The result runs to the end of text.
std::optional<std::string_view> text_after(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    return text.substr(at + key.size());
}

// The number need not follow the key directly; the first one anywhere behind it is taken.
std::optional<double> number_after(std::string_view text, std::string_view key) {
    const auto rest = text_after(text, key);
    if (!rest) return std::nullopt;
    const auto numbers = numbers_in(*rest);
    if (numbers.empty()) return std::nullopt;
    return numbers.front();
}

// Reads up to the first character that is not a hex digit: "0x1F)" gives 31, which lets callers
// pass the rest of a line. No digits at all, or a value over 32 bits, gives nothing.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
    std::string_view t = trim(text);
    if (t.starts_with("0x")) t.remove_prefix(2);
    if (t.starts_with("0X")) t.remove_prefix(2);
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
    if (ec != std::errc() || end == t.data()) return std::nullopt;
    return v;
}

std::uint32_t saturate_u32(double v) {
    // The negation sends NaN to 0 as well. Both limits are tested before the cast, since
    // converting a double out of range is undefined; in range, the fraction is dropped, so 3.9
    // gives 3.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

std::int32_t saturate_i32(double v) {
    // NaN needs its own test: it would fail both comparisons below and reach the cast.
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// Puts an answer into an error message so that line borders stay visible: the lines OK1 and a"b
// become ["OK1", "a\"b"]. No lines give [].
std::string quote_lines(std::span<const std::string> lines) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : lines[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

Result<std::string> find_prefixed(std::string_view command, std::span<const std::string> lines,
                                  std::string_view prefix) {
    // The first matching line wins and later ones are ignored. The text is copied, so the result
    // does not depend on lines.
    for (const auto& l : lines)
        if (auto rest = after_prefix(l, prefix)) return std::string(trim(*rest));
    return fail(Error::parse(fmt::format("{}: no \"{}\" line in {}", command, prefix, quote_lines(lines))));
}

// ---- Answer parsers.

Result<VersionInfo> parse_version(std::span<const std::string> lines) {
    const auto bad = [&] { return fail(Error::parse(fmt::format("ATI: {}", quote_lines(lines)))); };
    VersionInfo v;
    const std::string* model = first_containing(lines, "channels in");
    if (!model) return bad();
    const auto comma = model->find(',');
    if (comma == std::string::npos) return bad();
    // Only the text behind the first comma is searched, so digits in the model name do not count:
    // "M7, 12 channels in 3 slots" gives 12 and 3.
    const auto counts = numbers_in(std::string_view(*model).substr(comma + 1));
    if (counts.size() < 2) return bad();
    v.channels = saturate_u32(counts[0]);
    v.slots = saturate_u32(counts[1]);

    const std::string* pl = first_prefixed(lines, "PL firmware ");
    // The inner dereference is sure to succeed: first_prefixed() chose the line by the same prefix
    // test.
    const auto pl_parts = pl ? split_trimmed(*after_prefix(*pl, "PL firmware "), ", build ") : std::nullopt;
    if (!pl_parts) return bad();
    std::tie(v.pl_firmware, v.pl_build) = *pl_parts;

    const std::string* mgmt = first_prefixed(lines, "management program ");
    const auto mgmt_parts = mgmt ? split_trimmed(*after_prefix(*mgmt, "management program "), ", built ") : std::nullopt;
    if (!mgmt_parts) return bad();
    std::tie(v.mgmt_version, v.mgmt_built) = *mgmt_parts;
    return v;
}

Result<StatusReport> parse_status(std::span<const std::string> lines) {
    const auto bad = [&](std::string_view name) {
        return fail(Error::parse(fmt::format("AT+STATUS?: {} in {}", name, quote_lines(lines))));
    };
    // The lines are joined so that flags, uptime, self-test code, temperature and SYS100 are found
    // on whichever line they stand.
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    StatusReport r;
    const std::pair<std::string_view, bool*> flags[] = {{"IO_OK=", &r.io_ok},
                                                        {"CORE_PG=", &r.core_pg},
                                                        {"POSITIVE_PG=", &r.positive_pg},
                                                        {"VIN_FAULT_N=", &r.vin_fault_n},
                                                        {"SERVICE_IRQ_N=", &r.service_irq_n}};
    for (const auto& [key, field] : flags) {
        const auto v = number_after(text, key);
        // A missing flag is an error and is not read as false, because false has a meaning of its
        // own here.
        if (!v) return bad(key);
        *field = *v != 0;
    }
    const std::string* adc_line = first_containing(lines, "ADC0..2:");
    if (!adc_line) return bad("ADC line");
    // The keys looked up in adc must stand on this one line; the same word elsewhere in the answer
    // is not taken.
    const std::string_view adc = *adc_line;

    const auto aligned = text_after(adc, "aligned ");
    if (!aligned || aligned->size() < 3) return bad("aligned");
    // One character per converter: "101" gives true, false, true. The length was checked above.
    for (std::size_t i = 0; i < 3; ++i) r.aligned[i] = (*aligned)[i] == '1';

    const auto taps_text = text_after(adc, "taps ");
    if (!taps_text) return bad("taps");
    std::string taps(*taps_text);
    for (auto& c : taps)
        if (c == '/') c = ' ';
    // The text runs to the end of the ADC line, so further numbers may follow the taps; only the
    // first three are used.
    const auto tap_numbers = numbers_in(taps);

    const std::string* lasers_line = first_containing(lines, "lasers:");
    if (!lasers_line) return bad("SFP line");
    std::string_view lasers = *text_after(*lasers_line, "lasers:");
    // Keeps the part before the first comma, or everything if there is none, since substr limits
    // the npos count.
    lasers = lasers.substr(0, lasers.find(','));
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto slash = lasers.find('/', start);
        parts.push_back(lasers.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (tap_numbers.size() < 3 || parts.size() != 2) return bad("taps / lasers");
    for (std::size_t i = 0; i < 3; ++i) r.taps[i] = saturate_i32(tap_numbers[i]);
    // The parts are not trimmed and only an exact "on" counts: "lasers:on/off, ..." gives true and
    // false.
    for (std::size_t i = 0; i < 2; ++i) r.lasers[i] = parts[i] == "on";

    const auto up = number_after(text, "uptime ");
    // seconds() also refuses a negative uptime or one too large for 64-bit nanoseconds.
    const auto up_ns = up ? seconds(*up) : std::nullopt;
    if (!up_ns) return bad("uptime");
    r.uptime = *up_ns;

    const auto selftest_text = text_after(text, "selftest ");
    // parse_hex() stops at the first character that is not a hex digit, so the rest of the joined
    // text does no harm.
    const auto selftest = selftest_text ? parse_hex(*selftest_text) : std::nullopt;
    if (!selftest) return bad("selftest");
    r.selftest_code = *selftest;

    const auto temperature = number_after(text, "die temperature ");
    if (!temperature) return bad("temperature");
    r.die_temperature = *temperature;

    const auto sys100 = number_after(text, "SYS100 ");
    if (!sys100) return bad("SYS100");
    r.sys100_mhz = *sys100;

    const auto power = text_after(adc, "power ");
    // Unlike the other fields, power and receivers may be missing; they then read as false and the
    // answer is still accepted.
    r.adc_power = power && power->starts_with("on");
    const auto receivers = text_after(adc, "receivers ");
    r.receivers_active = receivers && receivers->starts_with("active");

    const auto running = number_after(adc, "running ");
    if (!running) return bad("running");
    r.running = *running != 0;

    const auto fifo_text = text_after(adc, "FIFO errors ");
    const auto fifo = fifo_text ? parse_hex(*fifo_text) : std::nullopt;
    if (!fifo) return bad("FIFO errors");
    r.fifo_errors = *fifo;

    const auto host_text = text_after(*lasers_line, "host ");
    // The address must be the last thing on the lasers line, because everything behind "host " is
    // parsed as the address.
    const auto host = host_text ? ipv4(trim(*host_text)) : std::nullopt;
    if (!host) return bad("host");
    r.host = *host;
    return r;
}

Result<std::chrono::nanoseconds> parse_uptime(std::string_view rest) {
    const auto numbers = numbers_in(rest);
    // The first number counts and the unit text is ignored: "12.5 s" gives 12500000000 ns.
    const auto d = numbers.empty() ? std::nullopt : seconds(numbers.front());
    if (!d) return fail(Error::parse(fmt::format("+UPTIME: {}", rest)));
    return *d;
}

Result<Ipv4> parse_host_ip(std::string_view rest) {
    const auto a = ipv4(rest);
    if (!a) return fail(Error::parse(fmt::format("+HOSTIP: {}", rest)));
    return *a;
}

Result<Ranges> parse_ranges(std::span<const std::string> lines) {
    // Optional entries show which inputs had a line, so that a gap can be reported below. The
    // lines may come in any order, and a second line for the same input replaces the first.
    std::array<std::optional<Range>, kChannels> entries{};
    for (const auto& l : lines) {
        const auto rest = after_prefix(l, "+RANGE:");
        if (!rest) continue;
        const auto bad = [&] { return fail(Error::parse(fmt::format("+RANGE:{}", *rest))); };
        const auto comma = rest->find(',');
        if (comma == std::string_view::npos) return bad();
        const auto input = parse_input(rest->substr(0, comma));
        if (!input) return bad();
        std::string_view digits = trim(rest->substr(comma + 1));
        if (digits.starts_with('+')) digits.remove_prefix(1);
        // Anything but digits where the range should be is reported as undefined select pins.
        // Digits that name no known range fail the next test with the plain message.
        if (digits.empty() || !is_all_digits(digits))
            return fail(Error::parse(fmt::format("+RANGE:{} (range select pins in an undefined state)", *rest)));
        const auto range = range_from_digits(digits);
        if (!range) return bad();
        entries[*input] = *range;
    }
    Ranges out{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) return fail(Error::parse(fmt::format("AT+RANGE?: no line for input {}", i)));
        out[i] = *entries[i];
    }
    return out;
}

Result<std::vector<Reading>> parse_readings(std::span<const std::string> lines) {
    std::vector<Reading> out;
    for (const auto& l : lines) {
        const auto rest = after_prefix(l, "+READ:");
        if (!rest) continue;
        const auto bad = [&] { return fail(Error::parse(fmt::format("+READ:{}", *rest))); };
        const std::string_view t = trim(*rest);
        if (t.size() < 3) return bad();
        // The input name takes the first three characters; the length test above makes sure they
        // exist.
        const auto input = parse_input(t.substr(0, 3));
        if (!input) return bad();
        Reading reading{*input, std::nullopt};
        // "no data" is a valid answer and leaves stats empty. Otherwise all four statistics must
        // be present, or the whole answer is refused.
        if (t.find("no data") == std::string_view::npos) {
            reading.stats = reading_stats(t);
            if (!reading.stats) return bad();
        }
        out.push_back(reading);
    }
    return out;
}

// Has no error case: every line is kept in the report, and what cannot be recognised is simply not
// listed as an item. The failure count comes from the summary line if it has a number behind its
// first colon, else from the [FAIL] items.
SelftestReport parse_selftest_report(std::span<const std::string> lines) {
    SelftestReport r;
    r.lines.assign(lines.begin(), lines.end());
    constexpr std::pair<std::string_view, SelftestItem::Kind> kinds[] = {
        {"[PASS]", SelftestItem::Kind::Pass}, {"[FAIL]", SelftestItem::Kind::Fail}, {"[INFO]", SelftestItem::Kind::Info}};
    std::uint32_t fail_items = 0;
    const std::string* summary = nullptr;
    for (const auto& l : lines) {
        for (const auto& [tag, kind] : kinds) {
            if (auto rest = after_prefix(l, tag)) {
                r.items.push_back(SelftestItem{kind, std::string(trim(*rest))});
                if (kind == SelftestItem::Kind::Fail) ++fail_items;
            }
        }
        // No early exit, so the last summary line counts if there are several.
        if (l.find("==== self-test ") != std::string::npos) summary = &l;
    }
    r.failures = fail_items;
    if (summary) {
        if (const auto n = number_after(*summary, ":")) r.failures = saturate_u32(*n);
        // Set only from a summary line; [PASS] items alone do not make the report passed.
        r.passed = summary->find("PASSED") != std::string::npos;
    }
    return r;
}

Result<SelftestResult> parse_selftest_result(std::string_view rest) {
    const auto bad = [&] { return fail(Error::parse(fmt::format("+SELFTEST: {}", rest))); };
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) return bad();
    const std::string_view state = trim(rest.substr(0, comma));
    const std::string_view tail = rest.substr(comma + 1);
    SelftestResult r;
    // Any state but "not run" counts as a run, and only an exact "PASS" as passed. "FAIL, 2
    // failures (0x12)" gives ran, not passed, 2 failures and code 18.
    r.ran = state != "not run";
    r.passed = state == "PASS";
    const auto numbers = numbers_in(tail);
    if (numbers.empty()) return bad();
    // The count must come before the code, because numbers_in() would also pick digits out of the
    // hex text.
    r.failures = saturate_u32(numbers.front());
    const auto code_text = text_after(tail, "(");
    const auto code = code_text ? parse_hex(*code_text) : std::nullopt;
    if (!code) return bad();
    r.code = *code;
    return r;
}

Result<std::vector<ConvSource>> parse_conv_sources(std::span<const std::string> lines) {
    std::vector<ConvSource> out;
    for (const auto& l : lines) {
        const auto rest = after_prefix(l, "+CONV:");
        if (!rest) continue;
        const std::string_view text = trim(*rest);
        // "none" stands for an empty list. An answer without any +CONV line gives an empty list
        // too.
        if (text == "none") continue;
        KESTRIX_TRY_ASSIGN(auto source, parse_conv_fields(text));
        out.push_back(source);
    }
    return out;
}

Result<NetConfig> parse_net(std::span<const std::string> lines) {
    std::optional<std::string_view> in_use, stored;
    for (const auto& l : lines) {
        const auto rest = after_prefix(l, "+NET:");
        if (!rest) continue;
        const std::string_view r = trim(*rest);
        // "in use:" and "stored:" are both 7 characters long. The first line of each kind counts.
        if (!in_use && r.starts_with("in use:")) in_use = r.substr(7);
        if (!stored && r.starts_with("stored:")) stored = trim(r.substr(7));
    }
    if (!in_use) return fail(Error::parse("+NET: no settings in use"));
    if (!stored) return fail(Error::parse("+NET: no stored settings"));
    // Text that begins with "flash" takes the place of stored settings and is passed on as a
    // device error, before the settings in use are parsed.
    if (stored->starts_with("flash")) return fail(Error::device(fmt::format("network settings: {}", *stored)));
    NetConfig c;
    KESTRIX_TRY_ASSIGN(c.in_use, parse_settings(*in_use));
    // With "none" only in_use is filled in, and the call still succeeds.
    if (!stored->starts_with("none")) {
        KESTRIX_TRY_ASSIGN(c.stored, parse_settings(*stored));
    }
    return c;
}

Result<std::uint32_t> parse_reg(std::string_view rest, std::uint16_t address) {
    const auto eq = rest.find('=');
    if (eq != std::string_view::npos) {
        const auto a = parse_hex(rest.substr(0, eq));
        const auto v = parse_hex(rest.substr(eq + 1));
        // The answer repeats the address, and one for another register is refused:
        // "0x0010=0x00000005" gives 5 only when 0x0010 was asked for.
        if (a && *a == address && v) return *v;
    }
    return fail(Error::parse(fmt::format("+REG: {}", rest)));
}

// ---- Command lines.

Result<std::string> conv_sources_command(std::span<const std::uint8_t> inputs) {
    if (inputs.size() > 4) return fail(Error::invalid_argument("at most 4 CONV sources (4 edge detectors)"));
    // An empty list needs the word NONE; without it the command would end at the equals sign.
    if (inputs.empty()) return std::string("AT+CONV=NONE");
    std::string line = "AT+CONV=";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (i > 0) line += ',';
        line += input_name(inputs[i]);
    }
    return line;
}

Result<std::string> add_conv_source_command(const ConvSource& s) {
    if (!s.rising && !s.falling) return fail(Error::invalid_argument("CONV source: no edge selected"));
    if (!s.group) return fail(Error::invalid_argument("CONV source: group 0 or 1"));
    // The test above made sure that at least one edge is set, so "F" is the only case left at the
    // end.
    const char* edges = s.rising && s.falling ? "RF" : (s.rising ? "R" : "F");
    return fmt::format("AT+CONVADD={},{},{},{},{}", input_name(s.input), *s.group, edges, s.threshold, s.hysteresis);
}

// ---- Operations.

Result<void> ping(AtPort& port) { return run_void(port, "AT"); }

Result<VersionInfo> get_version(AtPort& port) {
    // If the command fails, its error is returned as it is and the parser does not run; the other
    // queries work the same way.
    KESTRIX_TRY_ASSIGN(const auto lines, port.execute("ATI"));
    return parse_version(lines);
}

Result<StatusReport> get_status(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const auto lines, port.execute("AT+STATUS?"));
    return parse_status(lines);
}

Result<std::chrono::nanoseconds> uptime(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const auto rest, query_line(port, "AT+UPTIME?", "+UPTIME:"));
    return parse_uptime(rest);
}

Result<Ipv4> get_host_ip(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const auto rest, query_line(port, "AT+HOSTIP?", "+HOSTIP:"));
    return parse_host_ip(rest);
}

Result<void> set_host_ip(AtPort& port, Ipv4 a) { return run_void(port, "AT+HOSTIP=" + platform::format_ipv4(a)); }
Result<void> set_ip(AtPort& port, Ipv4 a) { return run_void(port, "AT+IP=" + platform::format_ipv4(a)); }
Result<void> set_gateway(AtPort& port, Ipv4 a) { return run_void(port, "AT+GW=" + platform::format_ipv4(a)); }
Result<void> set_mask(AtPort& port, Ipv4 a) { return run_void(port, "AT+MASK=" + platform::format_ipv4(a)); }

Result<NetConfig> get_net(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const auto lines, port.execute("AT+NET?"));
    return parse_net(lines);
}

// Saving and restoring settings wait for kNetFlashTimeout, not for the general timeout of the
// port.
Result<void> net_save(AtPort& port) { return run_void(port, "AT+NETSAVE", kNetFlashTimeout); }
Result<void> net_default(AtPort& port) { return run_void(port, "AT+NETDEFAULT", kNetFlashTimeout); }

Result<void> set_lasers(AtPort& port, bool sfp0, bool sfp1) {
    // One bit per laser: sfp0 adds 1 and sfp1 adds 2, so both on sends 3. Each call sets both
    // lasers; there is no way to change just one.
    return run_void(port, fmt::format("AT+SFP={}", (sfp0 ? 1 : 0) + (sfp1 ? 2 : 0)));
}

Result<Ranges> get_ranges(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const auto lines, port.execute("AT+RANGE?"));
    return parse_ranges(lines);
}

Result<void> set_range(AtPort& port, Target target, Range range) {
    return run_void(port, fmt::format("AT+RANGE={},{}", to_string(target), volts(range)));
}

Result<std::vector<Reading>> read(AtPort& port, Target target, Window window) {
    // The window goes out as the number of its enumerator, so those values are part of the
    // protocol and must not be renumbered.
    KESTRIX_TRY_ASSIGN(const auto lines,
                       port.execute(fmt::format("AT+READ={},{}", to_string(target), static_cast<int>(window))));
    return parse_readings(lines);
}

Result<SelftestReport> run_selftest(AtPort& port) {
    // Uses its own timeout for the test run. A finished test with failures is still a successful
    // result here; callers must look at passed and failures.
    KESTRIX_TRY_ASSIGN(const auto lines, port.execute("AT+SELFTEST", kSelftestTimeout));
    return parse_selftest_report(lines);
}

Result<SelftestResult> selftest_result(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const auto rest, query_line(port, "AT+SELFTEST?", "+SELFTEST:"));
    return parse_selftest_result(rest);
}

Result<void> set_adc_power(AtPort& port, bool on) {
    return run_void(port, on ? "AT+ADC=1" : "AT+ADC=0", kAdcPowerTimeout);
}

Result<std::vector<ConvSource>> conv_sources(AtPort& port) {
    KESTRIX_TRY_ASSIGN(const auto lines, port.execute("AT+CONV?"));
    return parse_conv_sources(lines);
}

Result<void> set_conv_sources(AtPort& port, std::span<const std::uint8_t> inputs) {
    // The line is built and checked first, so a list that is too long fails before anything is
    // sent.
    KESTRIX_TRY_ASSIGN(const auto line, conv_sources_command(inputs));
    return run_void(port, line);
}

Result<void> add_conv_source(AtPort& port, const ConvSource& source) {
    KESTRIX_TRY_ASSIGN(const auto line, add_conv_source_command(source));
    return run_void(port, line);
}

Result<void> remove_conv_source(AtPort& port, std::uint8_t input) {
    return run_void(port, "AT+CONVDEL=" + input_name(input));
}

Result<std::uint32_t> reg_read(AtPort& port, std::uint16_t address) {
    KESTRIX_TRY_ASSIGN(const auto rest, query_line(port, fmt::format("AT+REG=0x{:04X}", address), "+REG:"));
    return parse_reg(rest, address);
}

Result<std::uint32_t> reg_write(AtPort& port, std::uint16_t address, std::uint32_t value) {
    // The result is the value in the device's answer, not the argument, so a caller can compare
    // the two.
    KESTRIX_TRY_ASSIGN(const auto rest,
                       query_line(port, fmt::format("AT+REG=0x{:04X},0x{:08X}", address, value), "+REG:"));
    return parse_reg(rest, address);
}

}  // namespace kestrix::at

namespace kestrix {

// Sends one command per register, so the values are not a snapshot of one moment. An error ends
// the loop and drops the values read so far.
Result<std::vector<std::uint32_t>> AtRegisters::read_many(std::uint16_t start, std::size_t count) {
    std::vector<std::uint32_t> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Registers lie 4 bytes apart: start 0x0100 and count 3 read 0x0100, 0x0104 and 0x0108.
        // The cast wraps past 0xFFFF, so the range must end below that.
        const auto address = static_cast<std::uint16_t>(start + 4 * i);
        KESTRIX_TRY_ASSIGN(const auto v, at::reg_read(*port_, address));
        values.push_back(v);
    }
    return values;
}

// Writes in the order given and returns one answered value per entry. If one write fails, the
// entries before it stay written and the later ones are not sent.
Result<std::vector<std::uint32_t>> AtRegisters::write_many(std::span<const RegEntry> entries) {
    std::vector<std::uint32_t> values;
    values.reserve(entries.size());
    for (const auto& e : entries) {
        KESTRIX_TRY_ASSIGN(const auto v, at::reg_write(*port_, e.address, e.value));
        values.push_back(v);
    }
    return values;
}

}  // namespace kestrix
