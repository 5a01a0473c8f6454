/*
 * Turns one text line into a reply. The line is trimmed, matched in upper case against a command
 * table, and the matching handler gets the text after the "=". Handlers parse and check the whole
 * argument before they change anything, so a refused command leaves the card as it was. Settings
 * and the self-test result live behind card_, the program's one data member, so a change made by
 * one command shows in the next query. The self-test report is shared by AT+SELFTEST and the boot
 * log.
 */
#include "mgmt_program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "kestrix/regmap.hpp"
#include "platform/udp.hpp"
#include "kestrix/text.hpp"

namespace kestrix::sim {

namespace {

constexpr const char* kMgmtVersion = "1.3.0";
constexpr const char* kMgmtBuilt = "2026-03-02 10:20:11";
// The refusal texts in set_conv and conv_add, and the AT+CONV limit they describe, spell out "4"
// as plain text, so they have to change together with this number.
constexpr std::size_t kMaxConvSources = 4;
// Delay taps the ADC receivers settle on after alignment, per slot.
constexpr int kAlignedTaps[kSlots] = {12, 14, 13};

// Without arguments this is the bare success reply: no answer lines, only the flag.
MgmtReply ok(std::vector<std::string> lines = {}) { return {std::move(lines), true}; }
// A refusal is one "+ERROR: " line with the flag cleared; the reason is shown to the host as it
// stands.
MgmtReply refuse(std::string reason) { return {{"+ERROR: " + std::move(reason)}, false}; }

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// Gives at least one part, even for an empty string, so callers may read parts[0] without a check.
// Empty fields are kept: "a,,b" gives three parts, the middle one empty, and a trailing comma adds
// an empty last part.
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto comma = s.find(',');
        // When no comma is left, comma is npos and substr(0, npos) takes the whole remainder as
        // the last part.
        parts.push_back(trim(s.substr(0, comma)));
        if (comma == std::string_view::npos) return parts;
        s.remove_prefix(comma + 1);
    }
}

template <typename T>
std::optional<T> decimal(std::string_view s) {
    // from_chars does not accept a leading plus sign, so one is removed first and "+100" reads as
    // 100.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The end check refuses trailing characters such as "12x", and ec reports a value that does
    // not fit T. For an unsigned T a minus sign is an error too, so callers need only test the
    // upper limit.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The prefix is optional, so "0x1F" and "1F" both give 31. A lone "0x" is empty once the prefix is
// gone and is refused, as is a value above 32 bits.
std::optional<std::uint32_t> hex(std::string_view s) {
    if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> ipv4(std::string_view s) {
    std::uint32_t addr = 0;
    if (!platform::parse_ipv4(trim(s), addr)) return std::nullopt;
    return addr;
}

// The channel mask of S0A..S2D, S0..S2 or ALL (any case).
std::optional<std::uint16_t> target_mask(std::string_view s) {
    const std::string t = upper(trim(s));
    // ALL has three letters like an input name, so it has to be recognised before the length test
    // that leads to parse_input.
    if (t == "ALL") return kAllChannels;
    // Each slot owns four neighbouring bits: "S1" gives 0xF << 4 = 0x0F0 and "S2" gives 0xF00.
    if (t.size() == 2 && t[0] == 'S' && t[1] >= '0' && t[1] <= '2') return static_cast<std::uint16_t>(0xF << (4 * (t[1] - '0')));
    if (t.size() != 3) return std::nullopt;
    const auto ch = parse_input(t);
    if (!ch) return std::nullopt;
    return static_cast<std::uint16_t>(1u << *ch);
}

// Accepts a single input only. Unlike target_mask it has no slot or ALL form, because a CONV
// source belongs to exactly one input.
std::optional<std::uint8_t> input_of(std::string_view s) {
    const auto t = trim(s);
    if (t.size() != 3) return std::nullopt;
    const auto ch = parse_input(t);
    if (!ch) return std::nullopt;
    return *ch;
}

// Each hexadecimal digit of the register is one decimal digit of the date, so printing in hex is
// the whole conversion: 0x20260302 gives "2026-03-02".
std::string bcd_date(std::uint32_t v) {
    return fmt::format("{:04X}-{:02X}-{:02X}", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
}
// Same digit-per-nibble form as the date: 0x00102011 gives "10:20:11". The top byte is ignored.
std::string bcd_time(std::uint32_t v) {
    return fmt::format("{:02X}:{:02X}:{:02X}", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// The sample clock register counts 100 Hz: print MHz exactly, four decimals.
std::string clock_mhz(std::uint32_t reg) { return fmt::format("{}.{:04}", reg / 10000, reg % 10000); }

// Within 500 ppm of 100 MHz, the tolerance the ADC alignment holds over.
bool clock_ok(std::uint32_t reg) { return reg > 999500 && reg < 1000500; }

// The letters come out in the fixed order R, F, so a source on both edges shows "RF" even if it
// was entered as "FR". With neither edge set the field is empty.
std::string edges_text(const MgmtConvSource& s) { return std::string(s.rising ? "R" : "") + (s.falling ? "F" : ""); }

}  // namespace

// One row of the command table. The form of the name decides how a line is matched: exactly, or as
// a prefix when it ends in "=".
struct MgmtProgram::Command {
    const char* name;  // upper case; a name ending in "=" takes the rest of the line
    // Null means the command needs no work and is answered with a bare OK, as AT is.
    MgmtReply (MgmtProgram::*run)(std::string_view arg);
    const char* help;
};

const std::vector<MgmtProgram::Command>& MgmtProgram::commands() {
    // Built once, on the first call. The order of the rows is the order in which AT+HELP lists
    // them and execute tries them. A new command needs a row here and a handler declared in the
    // class.
    static const std::vector<Command> table = {
        {"AT", nullptr, "AT                         is anybody there"},
        {"ATI", &MgmtProgram::version, "ATI                        card, firmware and program versions"},
        {"AT+HELP", &MgmtProgram::help, "AT+HELP                    this list"},
        {"AT+STATUS?", &MgmtProgram::status, "AT+STATUS?                 power, clock, ADCs, lasers, host"},
        {"AT+UPTIME?", &MgmtProgram::uptime, "AT+UPTIME?                 seconds since power-up"},
        {"AT+HOSTIP?", &MgmtProgram::host_ip, "AT+HOSTIP?                 where the data goes"},
        {"AT+HOSTIP=", &MgmtProgram::set_host_ip, "AT+HOSTIP=a.b.c.d          set the data destination (not saved)"},
        {"AT+IP=", &MgmtProgram::set_ip, "AT+IP=a.b.c.d              set the card's address (not saved)"},
        {"AT+GW=", &MgmtProgram::set_gateway, "AT+GW=a.b.c.d              set the gateway (not saved)"},
        {"AT+MASK=", &MgmtProgram::set_mask, "AT+MASK=a.b.c.d            set the net mask (not saved)"},
        {"AT+NET?", &MgmtProgram::net, "AT+NET?                    network settings in use and in flash"},
        {"AT+NETSAVE", &MgmtProgram::net_save, "AT+NETSAVE                 save the settings in use to flash"},
        {"AT+NETDEFAULT", &MgmtProgram::net_default, "AT+NETDEFAULT              clear flash, use the defaults"},
        {"AT+SFP=", &MgmtProgram::set_lasers, "AT+SFP=0..3                lasers: bit 0 SFP0, bit 1 SFP1"},
        {"AT+RANGE?", &MgmtProgram::ranges, "AT+RANGE?                  input ranges"},
        {"AT+RANGE=", &MgmtProgram::set_range, "AT+RANGE=<input|Sn|ALL>,<10|5|2>  set an input range"},
        {"AT+READ=", &MgmtProgram::read, "AT+READ=<input|Sn|ALL>,<0|1|2>    statistics over 1 ms, 100 ms, 1 s"},
        {"AT+SELFTEST", &MgmtProgram::run_selftest, "AT+SELFTEST                run the self-test"},
        {"AT+SELFTEST?", &MgmtProgram::selftest_result, "AT+SELFTEST?               last self-test result"},
        {"AT+ADC=", &MgmtProgram::set_adc, "AT+ADC=0|1                 ADC power off / on (on aligns again)"},
        {"AT+CONV?", &MgmtProgram::conv, "AT+CONV?                   CONV sources"},
        {"AT+CONV=", &MgmtProgram::set_conv, "AT+CONV=<inputs>|NONE      CONV sources by input"},
        {"AT+CONVADD=", &MgmtProgram::conv_add, "AT+CONVADD=<input>,<group>,<R|F|RF>,<threshold>,<hysteresis>"},
        {"AT+CONVDEL=", &MgmtProgram::conv_del, "AT+CONVDEL=<input>         remove a CONV source"},
        {"AT+REG=", &MgmtProgram::reg, "AT+REG=0xAAAA[,0xVVVVVVVV]  read or write a register"},
    };
    return table;
}

MgmtReply MgmtProgram::execute(std::string_view line) {
    const std::string_view text = trim(line);
    // The upper-case copy serves only for matching. It has the same length as text, so name.size()
    // cuts the argument out of the original, whose letter case is kept; handlers that want to
    // ignore case convert it themselves.
    const std::string word = upper(text);
    for (const Command& c : commands()) {
        const std::string_view name = c.name;
        const bool takes_arg = name.back() == '=';
        // Names without "=" must match the whole line, which keeps AT+SELFTEST apart from
        // AT+SELFTEST?. For the others the "=" is part of the prefix, so "AT+CONVADD=..." does not
        // match "AT+CONV=".
        if (takes_arg ? !word.starts_with(name) : word != name) continue;
        if (c.run == nullptr) return ok();
        return (this->*c.run)(takes_arg ? text.substr(name.size()) : std::string_view{});
    }
    return refuse("unknown command");
}

MgmtReply MgmtProgram::version(std::string_view) {
    const std::uint32_t geometry = card_.reg_read(REG_GEOMETRY);
    // The top byte, the next byte and the low 16 bits are the three version numbers: 0x01020003
    // prints as 1.2.3.
    const std::uint32_t v = card_.reg_read(REG_VERSION);
    return ok({
        fmt::format("Q7B240R data acquisition card, {} channels in {} slots", geometry & 0xFF, (geometry >> 8) & 0xF),
        fmt::format("PL firmware {}.{}.{}, build {} {}", v >> 24, (v >> 16) & 0xFF, v & 0xFFFF,
                    bcd_date(card_.reg_read(REG_BUILD_DATE)), bcd_time(card_.reg_read(REG_BUILD_TIME))),
        fmt::format("management program {}, built {}", kMgmtVersion, kMgmtBuilt),
    });
}

MgmtReply MgmtProgram::help(std::string_view) {
    std::vector<std::string> lines;
    for (const Command& c : commands()) lines.emplace_back(c.help);
    return ok(std::move(lines));
}

MgmtReply MgmtProgram::status(std::string_view) {
    // Read once, so the power flags (bits 0 to 3), the alignment bits (from bit 16) and the FIFO
    // errors (bits 22 to 24) in one reply come from the same reading.
    const std::uint32_t board = card_.reg_read(REG_BOARD_STATUS);
    // The laser states shown come from bits 4 and 5 of this register, not from the bit 0 and 1
    // positions of the AT+SFP argument.
    const std::uint32_t laser = card_.reg_read(REG_LASER);
    const bool power = card_.adc_power();
    const auto bit = [&](int n) { return (board >> n) & 1u; };
    std::string aligned;
    int taps[kSlots] = {};
    // Builds one digit per slot, slot 0 first, and reports a tap only where the slot is aligned.
    // With bits 16 and 18 set and bit 17 clear, the text is "101" and the taps are 12/0/13.
    for (int s = 0; s < kSlots; ++s) {
        aligned += bit(16 + s) ? '1' : '0';
        taps[s] = bit(16 + s) ? kAlignedTaps[s] : 0;
    }
    // Kept in a variable because it is split into seconds and milliseconds below; two reads could
    // fall on either side of a second. 12345 prints as 12.345.
    const std::uint32_t uptime_ms = card_.reg_read(REG_UPTIME_MS);
    return ok({
        fmt::format("+STATUS: IO_OK={} CORE_PG={} POSITIVE_PG={} VIN_FAULT_N={} SERVICE_IRQ_N=1", bit(0), bit(1), bit(2),
                    bit(3)),
        fmt::format("+STATUS: uptime {}.{:03} s, selftest 0x{:08X}, die temperature {:.1f} C, SYS100 {} MHz",
                    uptime_ms / 1000, uptime_ms % 1000, card_.reg_read(REG_SELFTEST), card_.die_temperature(),
                    clock_mhz(card_.reg_read(REG_SAMPLE_CLOCK))),
        fmt::format("+STATUS: ADC0..2: power {}, receivers {}, aligned {}, taps {}/{}/{}, running {}, FIFO errors 0x{:X}",
                    power ? "on" : "off", power ? "active" : "idle", aligned, taps[0], taps[1], taps[2],
                    card_.reg_read(REG_ACQ_CONTROL) & kAcqRunning, (board >> 22) & 7u),
        fmt::format("+STATUS: SFP lasers:{}/{}, host {}", (laser >> 4) & 1u ? "on" : "off",
                    (laser >> 5) & 1u ? "on" : "off", platform::format_ipv4(card_.net_in_use().host)),
    });
}

MgmtReply MgmtProgram::uptime(std::string_view) {
    const std::uint32_t ms = card_.reg_read(REG_UPTIME_MS);
    return ok({fmt::format("+UPTIME: {}.{:03}", ms / 1000, ms % 1000)});
}

MgmtReply MgmtProgram::host_ip(std::string_view) {
    return ok({"+HOSTIP: " + platform::format_ipv4(card_.net_in_use().host)});
}

namespace {
// Shared by the four address commands; the member pointer selects which field of MgmtNet is
// replaced.
MgmtReply set_address(MgmtBackend& card, std::string_view arg, std::uint32_t MgmtNet::*field) {
    const auto addr = ipv4(arg);
    if (!addr) return refuse("not a dotted IPv4 address");
    // The backend takes all four addresses together, so the current ones are read first and the
    // other three are written back unchanged. Only the settings in use are touched here; saving
    // them is a separate command.
    MgmtNet net = card.net_in_use();
    net.*field = *addr;
    card.set_net_in_use(net);
    return ok();
}
}  // namespace

MgmtReply MgmtProgram::set_host_ip(std::string_view arg) { return set_address(card_, arg, &MgmtNet::host); }
MgmtReply MgmtProgram::set_ip(std::string_view arg) { return set_address(card_, arg, &MgmtNet::ip); }
MgmtReply MgmtProgram::set_gateway(std::string_view arg) { return set_address(card_, arg, &MgmtNet::gateway); }
MgmtReply MgmtProgram::set_mask(std::string_view arg) { return set_address(card_, arg, &MgmtNet::mask); }

std::string MgmtProgram::net_text(const MgmtNet& net) {
    return fmt::format("ip {} gateway {} mask {} host {}", platform::format_ipv4(net.ip), platform::format_ipv4(net.gateway),
                       platform::format_ipv4(net.mask), platform::format_ipv4(net.host));
}

MgmtReply MgmtProgram::net(std::string_view) {
    // Empty when no settings are stored, which is printed as "none" rather than as zero addresses.
    const auto stored = card_.net_stored();
    return ok({
        "+NET: in use: " + net_text(card_.net_in_use()),
        "+NET: stored: " + (stored ? net_text(*stored) : std::string("none")),
    });
}

MgmtReply MgmtProgram::net_save(std::string_view) {
    card_.net_save();
    return ok();
}

MgmtReply MgmtProgram::net_default(std::string_view) {
    card_.net_default();
    return ok();
}

MgmtReply MgmtProgram::set_lasers(std::string_view arg) {
    const auto m = decimal<unsigned>(trim(arg));
    if (!m || *m > 3) return refuse("laser mask 0..3");
    // Any non-zero result converts to true, so the second test works although it yields 2 and not
    // 1: an argument of 2 turns SFP0 off and SFP1 on. Both lasers are set by each command.
    card_.set_lasers(*m & 1u, *m & 2u);
    return ok();
}

MgmtReply MgmtProgram::ranges(std::string_view) {
    std::vector<std::string> lines;
    for (std::uint8_t ch = 0; ch < kChannels; ++ch)
        lines.push_back(fmt::format("+RANGE: {},{}", input_name(ch), volts(card_.range(ch))));
    return ok(std::move(lines));
}

MgmtReply MgmtProgram::set_range(std::string_view arg) {
    const auto parts = split_commas(arg);
    if (parts.size() != 2) return refuse("AT+RANGE=<input|Sn|ALL>,<10|5|2>");
    const auto mask = target_mask(parts[0]);
    if (!mask) return refuse("no such input");
    const auto v = decimal<std::int32_t>(parts[1]);
    // Text that is not a number becomes 0 and so gets the same refusal as an unsupported voltage.
    // This relies on range_from_volts having no range for 0.
    const auto range = range_from_volts(v.value_or(0));
    if (!range) return refuse("range 10, 5 or 2");
    // Reached only after both fields have been accepted, so a bad range never changes part of a
    // slot. Bit n of the mask stands for channel n.
    for (std::uint8_t ch = 0; ch < kChannels; ++ch)
        if (*mask & (1u << ch)) card_.set_range(ch, *range);
    return ok();
}

MgmtReply MgmtProgram::read(std::string_view arg) {
    const auto parts = split_commas(arg);
    if (parts.size() != 2) return refuse("AT+READ=<input|Sn|ALL>,<0|1|2>");
    const auto mask = target_mask(parts[0]);
    if (!mask) return refuse("no such input");
    const auto window = decimal<unsigned>(parts[1]);
    if (!window || *window > 2) return refuse("window 0, 1 or 2");
    std::vector<std::string> lines;
    for (std::uint8_t ch = 0; ch < kChannels; ++ch) {
        if (!(*mask & (1u << ch))) continue;
        // An input without statistics gets a "no data" line of its own and the command still
        // succeeds, so the reply has one line for each input asked for.
        const auto s = card_.stats(ch, *window);
        if (s)
            lines.push_back(fmt::format("+READ: {} mean {:.3f} rms {:.3f} min {:.2f} max {:.2f}", input_name(ch), s->mean,
                                        s->rms, s->min, s->max));
        else
            lines.push_back(fmt::format("+READ: {} no data", input_name(ch)));
    }
    return ok(std::move(lines));
}

std::vector<std::string> MgmtProgram::selftest_report() {
    std::vector<std::string> lines;
    unsigned failures = 0;
    // Adds one report line per check and counts the failed ones. A new check has to go through
    // this helper, or it will not affect the overall result.
    const auto item = [&](bool pass, std::string text) {
        if (!pass) ++failures;
        lines.push_back(fmt::format("[{}] {}", pass ? "PASS" : "FAIL", text));
    };
    // One reading serves the rail, alignment and FIFO checks, so they all judge the same moment.
    const std::uint32_t board = card_.reg_read(REG_BOARD_STATUS);
    // All four low bits must be set: a reading of 0xB, with bit 2 clear, fails.
    item((board & 0xF) == 0xF, fmt::format("power rails, power-good flags 0x{:X} of 0xF", board & 0xF));
    const std::uint32_t clock = card_.reg_read(REG_SAMPLE_CLOCK);
    item(clock_ok(clock), fmt::format("sample clock SYS100 {} MHz", clock_mhz(clock)));
    item(card_.adc_power(), "ADC power");
    for (int s = 0; s < kSlots; ++s) {
        const bool aligned = (board >> (16 + s)) & 1u;
        item(aligned, aligned ? fmt::format("ADC{} aligned, taps {}", s, kAlignedTaps[s]) : fmt::format("ADC{} not aligned", s));
    }
    item(((board >> 22) & 7u) == 0, fmt::format("data FIFOs, error flags 0x{:X}", (board >> 22) & 7u));
    item(card_.reg_read(REG_ID) == kIdValue, fmt::format("PL identity 0x{:08X}", card_.reg_read(REG_ID)));
    // Added directly and not through item, so the temperature is information only and cannot fail
    // the test.
    lines.push_back(fmt::format("[INFO] die temperature {:.1f} C", card_.die_temperature()));
    const bool passed = failures == 0;
    lines.push_back(fmt::format("==== self-test result: {} failed, {} ====", failures, passed ? "PASSED" : "FAILED"));
    // Bit 31 says that a test has run, bit 30 that it passed, and the low 16 bits hold the number
    // of failures. A run without failures stores 0xC0000000, one with two failures 0x80000002. The
    // limit keeps the count from spilling into the flag bits. It has to come after the last check,
    // when the count is final.
    card_.set_selftest_word((1u << 31) | (passed ? 1u << 30 : 0u) | std::min(failures, 0xFFFFu));
    return lines;
}

MgmtReply MgmtProgram::run_selftest(std::string_view) { return ok(selftest_report()); }

MgmtReply MgmtProgram::selftest_result(std::string_view) {
    const std::uint32_t word = card_.reg_read(REG_SELFTEST);
    // Bit 31 is tested first, so the pass bit counts only once a test has run. 0x80000002 reads as
    // "FAIL, 2 failed".
    const char* state = !(word >> 31) ? "not run" : (word >> 30) & 1u ? "PASS" : "FAIL";
    return ok({fmt::format("+SELFTEST: {}, {} failed (0x{:08X})", state, word & 0xFFFF, word)});
}

MgmtReply MgmtProgram::set_adc(std::string_view arg) {
    const auto n = decimal<unsigned>(trim(arg));
    if (!n || *n > 1) return refuse("AT+ADC=0|1");
    card_.set_adc_power(*n == 1);
    return ok();
}

MgmtReply MgmtProgram::conv(std::string_view) {
    const auto sources = card_.conv_sources();
    if (sources.empty()) return ok({"+CONV: none"});
    std::vector<std::string> lines;
    // The fields follow the order AT+CONVADD expects, so a listed source can be entered again from
    // its line.
    for (const auto& s : sources)
        lines.push_back(fmt::format("+CONV: {},{},{},{},{}", input_name(s.input), s.group, edges_text(s), s.threshold,
                                    s.hysteresis));
    return ok(std::move(lines));
}

MgmtReply MgmtProgram::set_conv(std::string_view arg) {
    std::vector<MgmtConvSource> sources;
    // NONE leaves the list empty and so removes all sources. An empty argument is different: it
    // splits into one empty item, which is refused as no such input.
    if (upper(trim(arg)) != "NONE") {
        // The new list replaces the old one, and inputs not named in it are dropped. The old list
        // is needed to carry over the settings of those that stay: with S0A configured,
        // AT+CONV=S0A,S1B keeps S0A as it is and adds S1B with a hysteresis of 200.
        const auto old = card_.conv_sources();
        for (std::string_view item : split_commas(arg)) {
            const auto input = input_of(item);
            if (!input) return refuse("no such input");
            // Looks only at the inputs taken from this command so far, which keeps each input to
            // one entry in the list.
            if (std::ranges::any_of(sources, [&](const auto& s) { return s.input == *input; }))
                return refuse("input named twice");
            // An input that already feeds the clock keeps its settings.
            const auto it = std::ranges::find_if(old, [&](const auto& s) { return s.input == *input; });
            MgmtConvSource s;
            s.input = *input;
            s.hysteresis = 200;
            sources.push_back(it != old.end() ? *it : s);
        }
        // Counted after the loop but before the card is written, so a list that is too long
        // changes nothing.
        if (sources.size() > kMaxConvSources) return refuse("at most 4 CONV sources");
    }
    card_.set_conv_sources(sources);
    return ok();
}

MgmtReply MgmtProgram::conv_add(std::string_view arg) {
    const auto parts = split_commas(arg);
    // Must come before the fields are parsed, because they are indexed up to parts[4].
    if (parts.size() != 5) return refuse("AT+CONVADD=<input>,<group>,<R|F|RF>,<threshold>,<hysteresis>");
    const auto input = input_of(parts[0]);
    const auto group = decimal<int>(parts[1]);
    const std::string edges = upper(parts[2]);
    const auto threshold = decimal<std::int32_t>(parts[3]);
    const auto hysteresis = decimal<std::uint32_t>(parts[4]);
    // The checks run in field order, so the host is told about the first wrong field. Each one
    // tests for a missing value before it looks at the number.
    if (!input) return refuse("no such input");
    if (!group || *group < 0 || *group > 1) return refuse("group 0 or 1");
    // "FR" is accepted as well; only the presence of each letter matters below, so it means the
    // same as "RF".
    if (edges != "R" && edges != "F" && edges != "RF" && edges != "FR") return refuse("edges R, F or RF");
    if (!threshold || *threshold < -8192 || *threshold > 8191) return refuse("threshold -8192..8191");
    if (!hysteresis || *hysteresis > 8191) return refuse("hysteresis 0..8191");
    const MgmtConvSource source{*input, *group, edges.find('R') != std::string::npos,
                                edges.find('F') != std::string::npos, *threshold, *hysteresis};
    auto sources = card_.conv_sources();
    // An input that is already a source is overwritten in place, so its settings can be changed
    // even when the list is full. The limit applies only when a new entry would be added.
    const auto it = std::ranges::find_if(sources, [&](const auto& s) { return s.input == *input; });
    if (it != sources.end())
        *it = source;
    else if (sources.size() == kMaxConvSources)
        return refuse("at most 4 CONV sources");
    else
        sources.push_back(source);
    card_.set_conv_sources(sources);
    return ok();
}

MgmtReply MgmtProgram::conv_del(std::string_view arg) {
    const auto input = input_of(arg);
    if (!input) return refuse("no such input");
    auto sources = card_.conv_sources();
    // erase_if returns how many entries it removed; zero means the input was not a source, and the
    // card's list is then not written at all.
    if (std::erase_if(sources, [&](const auto& s) { return s.input == *input; }) == 0)
        return refuse("not a CONV source");
    card_.set_conv_sources(sources);
    return ok();
}

MgmtReply MgmtProgram::reg(std::string_view arg) {
    const auto parts = split_commas(arg);
    // Safe to read before the count is checked, since split_commas gives at least one part.
    // Anything that is not an address up to 0xFFFF in steps of 4 is refused, so 0x0010 passes,
    // 0x0012 does not, and the narrowing below loses nothing.
    const auto address = hex(parts[0]);
    if (parts.size() > 2 || !address || *address > 0xFFFF || *address % 4 != 0)
        return refuse("AT+REG=0xAAAA[,0xVVVVVVVV], address a multiple of 4 below 0x10000");
    const auto a = static_cast<std::uint16_t>(*address);
    std::uint32_t value = 0;
    // The comma alone selects a write: "AT+REG=0x10," has an empty second part and is refused, not
    // taken as a read.
    if (parts.size() == 2) {
        const auto v = hex(parts[1]);
        if (!v) return refuse("value: up to 8 hexadecimal digits");
        value = card_.reg_write(a, *v);
    } else {
        value = card_.reg_read(a);
    }
    return ok({fmt::format("+REG: 0x{:04X}=0x{:08X}", a, value)});
}

std::vector<std::string> MgmtProgram::boot_log(bool run_selftest) {
    const std::uint32_t v = card_.reg_read(REG_VERSION);
    // Used only to choose the label "from flash" or "defaults"; the addresses printed after it are
    // the ones in use.
    const auto stored = card_.net_stored();
    std::vector<std::string> lines = {
        fmt::format("Q7B240R management program {}, built {}", kMgmtVersion, kMgmtBuilt),
        fmt::format("PL firmware {}.{}.{} configured, identity 0x{:08X}", v >> 24, (v >> 16) & 0xFF, v & 0xFFFF,
                    card_.reg_read(REG_ID)),
        fmt::format("network {}: {}", stored ? "from flash" : "defaults", net_text(card_.net_in_use())),
        fmt::format("ADC power {}, sample clock {} MHz", card_.adc_power() ? "on" : "off",
                    clock_mhz(card_.reg_read(REG_SAMPLE_CLOCK))),
    };
    // The lines above are gathered before the test runs, and the ready line comes last in either
    // case. Skipping the test leaves the self-test word untouched.
    if (run_selftest) {
        lines.emplace_back("boot self-test");
        for (auto& l : selftest_report()) lines.push_back(std::move(l));
    } else {
        lines.emplace_back("boot self-test skipped");
    }
    lines.emplace_back("ready, AT+HELP lists the commands");
    return lines;
}

}  // namespace kestrix::sim
