// The card's AT command set: one operation per command, and the pure parsers
// that read the answers into records.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/at.hpp"
#include "kestrix/board.hpp"
#include "kestrix/error.hpp"
#include "kestrix/monitor.hpp"
#include "kestrix/reg.hpp"

namespace kestrix {

// IPv4 addresses are held with the first octet in bits 31-24.
using Ipv4 = std::uint32_t;

struct VersionInfo {
    std::uint32_t channels = 0;
    std::uint32_t slots = 0;
    std::string pl_firmware;
    std::string pl_build;
    std::string mgmt_version;
    std::string mgmt_built;
};

struct StatusReport {
    bool io_ok = false;
    bool core_pg = false;
    bool positive_pg = false;
    bool vin_fault_n = false;
    bool service_irq_n = false;
    std::chrono::nanoseconds uptime{0};
    std::uint32_t selftest_code = 0;
    double die_temperature = 0;  // °C
    double sys100_mhz = 0;       // measured sample clock
    bool adc_power = false;
    bool receivers_active = false;
    std::array<bool, 3> aligned{};  // per ADC (slot)
    std::array<std::int32_t, 3> taps{};
    bool running = false;
    std::uint32_t fifo_errors = 0;
    std::array<bool, 2> lasers{};  // SFP0, SFP1
    Ipv4 host = 0;
};

struct SelftestItem {
    enum class Kind : std::uint8_t { Pass, Fail, Info };
    Kind kind = Kind::Info;
    std::string text;
    bool operator==(const SelftestItem&) const = default;
};

struct SelftestReport {
    std::vector<SelftestItem> items;
    std::vector<std::string> lines;  // every answer line, unchanged
    std::uint32_t failures = 0;
    bool passed = false;
};

struct SelftestResult {
    bool ran = false;
    bool passed = false;
    std::uint32_t failures = 0;
    std::uint32_t code = 0;
};

struct Reading {
    std::uint8_t input = 0;      // channel index
    std::optional<Stats> stats;  // absent: the card has no data for the input
    bool operator==(const Reading&) const = default;
};

struct ConvSource {
    std::uint8_t input = 0;  // channel index
    std::optional<std::uint8_t> group;
    bool rising = false;
    bool falling = false;
    std::int32_t threshold = 0;    // ADC codes
    std::uint32_t hysteresis = 0;  // ADC codes
    bool operator==(const ConvSource&) const = default;
};

struct NetSettings {
    Ipv4 ip = 0;
    Ipv4 gateway = 0;
    Ipv4 mask = 0;
    Ipv4 host = 0;
    bool operator==(const NetSettings&) const = default;
};

struct NetConfig {
    NetSettings in_use;
    std::optional<NetSettings> stored;  // absent: nothing saved in flash
};

using Ranges = std::array<Range, kChannels>;

namespace at {

inline constexpr std::chrono::nanoseconds kNetFlashTimeout = std::chrono::seconds(3);
inline constexpr std::chrono::nanoseconds kSelftestTimeout = std::chrono::seconds(90);
inline constexpr std::chrono::nanoseconds kAdcPowerTimeout = std::chrono::seconds(60);

// ---- Operations: one command each, default time-out unless said otherwise.
// Every one fails with At on "ERROR", Timeout / Io from the transport, Parse on an
// unreadable answer; the port stays usable.

// "AT".
Result<void> ping(AtPort& port);
// "ATI".
Result<VersionInfo> get_version(AtPort& port);
// "AT+STATUS?".
Result<StatusReport> get_status(AtPort& port);
// "AT+UPTIME?".
Result<std::chrono::nanoseconds> uptime(AtPort& port);
// "AT+HOSTIP?".
Result<Ipv4> get_host_ip(AtPort& port);
// "AT+HOSTIP=a": the host the card streams to; in use at once, not saved.
Result<void> set_host_ip(AtPort& port, Ipv4 a);
// "AT+IP=a", "AT+GW=a", "AT+MASK=a": in use at once, not saved.
Result<void> set_ip(AtPort& port, Ipv4 a);
Result<void> set_gateway(AtPort& port, Ipv4 a);
Result<void> set_mask(AtPort& port, Ipv4 a);
// "AT+NET?"; Device when the card reports a flash fault.
Result<NetConfig> get_net(AtPort& port);
// "AT+NETSAVE" (3 s): saves the settings in use to flash.
Result<void> net_save(AtPort& port);
// "AT+NETDEFAULT" (3 s): clears the saved settings, restores the defaults.
Result<void> net_default(AtPort& port);
// "AT+SFP=m", m = sfp0 + 2 x sfp1.
Result<void> set_lasers(AtPort& port, bool sfp0, bool sfp1);
// "AT+RANGE?": the range of every channel index.
Result<Ranges> get_ranges(AtPort& port);
// "AT+RANGE=target,volts".
Result<void> set_range(AtPort& port, Target target, Range range);
// "AT+READ=target,window" with the window's index 0, 1 or 2. Parse when no reading
// names an input of the target.
Result<std::vector<Reading>> read(AtPort& port, Target target, Window window);
// "AT+SELFTEST" (90 s).
Result<SelftestReport> run_selftest(AtPort& port);
// "AT+SELFTEST?".
Result<SelftestResult> selftest_result(AtPort& port);
// "AT+ADC=n" (60 s).
Result<void> set_adc_power(AtPort& port, bool on);
// "AT+CONV?".
Result<std::vector<ConvSource>> conv_sources(AtPort& port);
// "AT+CONV=list"; InvalidArgument (nothing sent) for more than four inputs.
Result<void> set_conv_sources(AtPort& port, std::span<const std::uint8_t> inputs);
// "AT+CONVADD=..."; InvalidArgument (nothing sent) without an edge or a group.
Result<void> add_conv_source(AtPort& port, const ConvSource& source);
// "AT+CONVDEL=input".
Result<void> remove_conv_source(AtPort& port, std::uint8_t input);
// "AT+REG=0xAAAA": the register's value.
Result<std::uint32_t> reg_read(AtPort& port, std::uint16_t address);
// "AT+REG=0xAAAA,0xVVVVVVVV": the value the card reports back.
Result<std::uint32_t> reg_write(AtPort& port, std::uint16_t address, std::uint32_t value);

// ---- Command lines that are checked before sending.
Result<std::string> conv_sources_command(std::span<const std::uint8_t> inputs);
Result<std::string> add_conv_source_command(const ConvSource& source);

// ---- Text rules of the parsers (byte positions).

// Every number in the text: digits with inner points, optionally after a minus sign.
std::vector<double> numbers_in(std::string_view text);
// The first number after the first occurrence of key (to the end of the text).
std::optional<double> number_after(std::string_view text, std::string_view key);
// Everything after the first occurrence of key.
std::optional<std::string_view> text_after(std::string_view text, std::string_view key);
// Trimmed; "0x" then "0X" removed; the leading run of hex digits, which must fit 32 bits.
std::optional<std::uint32_t> parse_hex(std::string_view text);
// Truncating, saturating conversions of parsed numbers.
std::uint32_t saturate_u32(double v);
std::int32_t saturate_i32(double v);
// Lines as ["a", "b \"c\""].
std::string quote_lines(std::span<const std::string> lines);
// query_line on lines already received: the trimmed text after `prefix` of the
// first line that starts with it (trimmed); Parse naming command and lines otherwise.
Result<std::string> find_prefixed(std::string_view command, std::span<const std::string> lines,
                                  std::string_view prefix);

// ---- Answer parsers (pure).
Result<VersionInfo> parse_version(std::span<const std::string> lines);
Result<StatusReport> parse_status(std::span<const std::string> lines);
// rest: the text after "+UPTIME:".
Result<std::chrono::nanoseconds> parse_uptime(std::string_view rest);
// rest: the text after "+HOSTIP:".
Result<Ipv4> parse_host_ip(std::string_view rest);
Result<Ranges> parse_ranges(std::span<const std::string> lines);
Result<std::vector<Reading>> parse_readings(std::span<const std::string> lines);
SelftestReport parse_selftest_report(std::span<const std::string> lines);
// rest: the text after "+SELFTEST:".
Result<SelftestResult> parse_selftest_result(std::string_view rest);
Result<std::vector<ConvSource>> parse_conv_sources(std::span<const std::string> lines);
Result<NetConfig> parse_net(std::span<const std::string> lines);
// rest: the text after "+REG:"; the address must be the one asked for.
Result<std::uint32_t> parse_reg(std::string_view rest, std::uint16_t address);

}  // namespace at

// The register-access interface over AT+REG, one command per register, on a borrowed port.
class AtRegisters final : public RegisterAccess {
public:
    explicit AtRegisters(AtPort& port) : port_(&port) {}
    // Registers start, start+4, ... in order; stops at the first failure.
    Result<std::vector<std::uint32_t>> read_many(std::uint16_t start, std::size_t count) override;
    // One AT+REG write per pair, in order; the values the card reports back.
    Result<std::vector<std::uint32_t>> write_many(std::span<const RegEntry> entries) override;

private:
    AtPort* port_;
};

}  // namespace kestrix
