/*
 * Turns the command line into a ProgramOptions and supplies the texts the program prints about
 * itself. parse_options walks the arguments from left to right, and small helpers check each value
 * and name the option in their error. The first error ends the parse, so a caller gets either a
 * complete set of options or one message. Waveforms have a grammar of their own, a comma-separated
 * list of key=value items, handled by parse_waveform.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/udp.hpp"
#include "serial_options.hpp"

namespace kestrix::sim {

namespace {

Error bad(std::string_view option, std::string_view value, std::string_view expected) {
    return Error::invalid_argument(fmt::format("{} {}: {}", option, value, expected));
}

Result<double> number(std::string_view option, std::string_view text) {
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also reads "inf" and "nan", which the isfinite test turns away. Trailing text is
    // refused, so "5V" is not a number.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v))
        return fail(bad(option, text, "not a number"));
    return v;
}

Result<std::uint64_t> whole(std::string_view option, std::string_view text, std::uint64_t max) {
    std::uint64_t v = 0;
    int base = 10;
    // The comma operator puts both assignments under the if: the prefix goes and the base becomes
    // 16. A lone "0x" is then empty and refused below.
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2), base = 16;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // max is inclusive, and callers rely on it when they narrow the result: with 65535 as the
    // limit, 65536 is refused and the cast to 16 bits is lossless.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > max)
        return fail(bad(option, text, fmt::format("a whole number 0..{}", max)));
    return v;
}

Result<double> probability(std::string_view option, std::string_view text) {
    KESTRIX_TRY_ASSIGN(double p, number(option, text));
    if (p < 0.0 || p > 1.0) return fail(bad(option, text, "a probability 0..1"));
    return p;
}

// "V@HZ" or "V@HZ@PHASE".
Result<void> amplitude_at(std::string_view key, std::string_view text, double& amp, double& hz, double* phase) {
    auto at = text.find('@');
    if (at == std::string_view::npos) return fail(bad(key, text, "amplitude@frequency"));
    KESTRIX_TRY_ASSIGN(amp, number(key, text.substr(0, at)));
    std::string_view rest = text.substr(at + 1);
    auto at2 = rest.find('@');
    if (at2 != std::string_view::npos) {
        // A null phase marks a signal that takes none, so a second "@" is refused for it.
        if (!phase) return fail(bad(key, text, "amplitude@frequency"));
        KESTRIX_TRY_ASSIGN(*phase, number(key, rest.substr(at2 + 1)));
        rest = rest.substr(0, at2);
    }
    KESTRIX_TRY_ASSIGN(hz, number(key, rest));
    // The upper limit is half the sample rate. The text quotes it as a fixed 50e6 and has to
    // follow if the rate changes.
    if (hz < 0.0 || hz > kSampleRateHz / 2) return fail(bad(key, text, "frequency 0..50e6 Hz"));
    return {};
}

}  // namespace

// The components are independent, so "dc=0.5,sine=2@1000" sets both. An empty specification gives
// the default Waveform, and a repeated dc or noise takes the last value.
Result<Waveform> parse_waveform(std::string_view spec) {
    Waveform w;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view item = spec.substr(0, comma);
        // The test for npos is needed: npos + 1 wraps to 0, so substr would return the same text
        // again and the loop would not end. A trailing comma leaves spec empty and is accepted,
        // while an empty item between two commas fails for want of an "=".
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) return fail(bad("waveform", item, "key=value"));
        std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "dc") {
            KESTRIX_TRY_ASSIGN(w.dc, number(key, value));
        } else if (key == "sine") {
            KESTRIX_TRY(amplitude_at(key, value, w.sine, w.sine_hz, &w.sine_phase));
        } else if (key == "square") {
            KESTRIX_TRY(amplitude_at(key, value, w.square, w.square_hz, nullptr));
        } else if (key == "noise") {
            KESTRIX_TRY_ASSIGN(w.noise, number(key, value));
        } else {
            return fail(bad("waveform", item, "dc, sine, square or noise"));
        }
    }
    return w;
}

Result<ProgramOptions> parse_options(const std::vector<std::string>& args) {
    ProgramOptions o;
    Faults& f = o.sim.card.faults;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // Everything after "--" belongs to the command and is copied unread, even words that
            // look like options of this program.
            o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            if (o.command.empty()) return fail(Error::invalid_argument("--: no command after it"));
            break;
        }
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // It is taken whatever it looks like: in "--ip --fast" the address is "--fast". The
        // reference a still names the option itself, which the error messages use.
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= args.size()) return fail(Error::invalid_argument(fmt::format("{}: value missing", a)));
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            // Only notes the request; parsing goes on, so a wrong option after --help is still an
            // error.
            o.help = true;
        } else if (a == "--ip") {
            KESTRIX_TRY_ASSIGN(std::string v, value());
            std::uint32_t ip = 0;
            if (!platform::parse_ipv4(v, ip) || (ip >> 24) != 127)
                return fail(bad(a, v, "a loopback address 127.x.x.x"));
            o.sim.ip = ip;
            o.sim.card.address = ip;
        } else if (a == "--ctrl-port" || a == "--data-port") {
            KESTRIX_TRY_ASSIGN(std::string v, value());
            KESTRIX_TRY_ASSIGN(std::uint64_t p, whole(a, v, 65535));
            (a == "--ctrl-port" ? o.sim.ctrl_port : o.sim.data_port) = static_cast<std::uint16_t>(p);
        } else if (a == "--fast") {
            o.sim.card.fast = true;
        } else if (a == "--first-seq") {
            KESTRIX_TRY_ASSIGN(std::string v, value());
            KESTRIX_TRY_ASSIGN(std::uint64_t s, whole(a, v, 0xFFFFFFFF));
            o.sim.card.first_seq = static_cast<std::uint32_t>(s);
        } else if (a == "--input") {
            KESTRIX_TRY_ASSIGN(std::string v, value());
            // Splits at the first colon: "S1A:dc=0.5" gives the input name S1A and the waveform
            // "dc=0.5". If an input is given twice, the later waveform replaces the earlier one.
            auto colon = v.find(':');
            if (colon == std::string::npos) return fail(bad(a, v, "NAME:WAVEFORM"));
            auto ch = parse_input(v.substr(0, colon));
            if (!ch) return fail(bad(a, v, "an input name S0A..S2D"));
            KESTRIX_TRY_ASSIGN(o.sim.card.inputs[*ch], parse_waveform(std::string_view(v).substr(colon + 1)));
        } else if (a == "--seed") {
            KESTRIX_TRY_ASSIGN(std::string v, value());
            KESTRIX_TRY_ASSIGN(f.seed, whole(a, v, ~0ULL));
        } else if (a == "--drop-first" || a == "--duplicate" || a == "--reorder") {
            KESTRIX_TRY_ASSIGN(std::string v, value());
            // A reference to the chosen field, so the three probability options share one parse
            // and one range check.
            double& p = a == "--drop-first" ? f.drop_first : a == "--duplicate" ? f.duplicate : f.reorder;
            KESTRIX_TRY_ASSIGN(p, probability(a, v));
        } else if (a == "--drop-tail") {
            KESTRIX_TRY_ASSIGN(std::string v, value());
            KESTRIX_TRY_ASSIGN(std::uint64_t n, whole(a, v, 1024));
            f.drop_tail = static_cast<unsigned>(n);
        } else if (a == "--identity") {
            KESTRIX_TRY_ASSIGN(std::string v, value());
            KESTRIX_TRY_ASSIGN(std::uint64_t id, whole(a, v, 0xFFFFFFFF));
            f.identity = static_cast<std::uint32_t>(id);
        } else if (a == "--foreign") {
            f.foreign = true;
        } else if (a == "--silent") {
            f.silent = true;
        } else if (a == "--stats-churn") {
            f.stats_churn = true;
        } else if (a == "--capture-stuck") {
            f.capture_stuck = true;
        } else if (a == "--reject-start") {
            f.reject_start = true;
        } else {
            // Anything not matched above is offered to the serial options. False means it is not
            // one of theirs either, and only then is it reported as unknown.
            KESTRIX_TRY_ASSIGN(const bool serial, take_serial_option(args, i, o.serial));
            if (!serial) return fail(Error::invalid_argument(fmt::format("unknown option {} (see --help)", a)));
        }
    }
    return o;
}

std::string help_text() {
    // The defaults and limits quoted here are plain text, not taken from the option structs or the
    // checks above, so a change there has to be repeated here. The serial options' own help is
    // joined in before the last line.
    return R"(kestrix-sim: the simulated Q7B240R card on loopback (optical side: UDP registers and data plane)

Usage:
  kestrix-sim [options]                 serve until SIGINT or SIGTERM
  kestrix-sim [options] -- COMMAND ...  serve while COMMAND runs with KESTRIX_IP, KESTRIX_CTRL_PORT,
                                        KESTRIX_DATA_PORT and KESTRIX_PORT set; exit with COMMAND's status

It prints its endpoints and a line a shell can evaluate:
  export KESTRIX_IP=127.0.0.1 KESTRIX_CTRL_PORT=5001 KESTRIX_DATA_PORT=5002 KESTRIX_PORT=/dev/pts/N

Card:
  --ip A                 loopback address to serve on (127.x.x.x; default 127.0.0.1)
  --ctrl-port N          register port (default 5001; 0 = chosen by the system)
  --data-port N          data-plane port (default 5002; 0 = chosen by the system)
  --fast                 stream as fast as the host acknowledges, from table signals (benchmarks)
  --first-seq N          sequence number of the first point packet (default 0)
  --input NAME:WAVE      signal of one input, WAVE = comma-separated dc=V, sine=V@HZ[@PHASE],
                         square=V@HZ, noise=V (volts peak; e.g. S1A:dc=0.5,sine=2@1000)

Faults (reproducible for a given --seed):
  --seed N               seed of the fault choices (default 1)
  --drop-first P         lose a point packet's first transmission with probability P
  --duplicate P          send a first transmission twice with probability P
  --reorder P            hold a packet back behind the next one with probability P
  --drop-tail N          lose the last N packets of every run (only the tail report shows them)
  --foreign              also send stray datagrams from 127.0.0.2
  --silent               answer no register request
  --identity X           identity register reads X instead of 0x51423234
  --stats-churn          statistics are rewritten on every read
  --capture-stuck        a raw capture never becomes ready
  --reject-start         every START is rejected

)" + std::string(serial_help_text()) +
           "  -h, --help             this text\n";
}

std::string endpoints_text(std::uint32_t ip, std::uint16_t ctrl_port, std::uint16_t data_port,
                           const std::string& serial_port) {
    std::string a = platform::format_ipv4(ip);
    // The first line is for people, the second for a shell to evaluate. The ports are printed as
    // given, so when port 0 was asked for, the caller has to pass the number the system chose.
    return fmt::format("kestrix-sim: control {0}:{1}, data {0}:{2}, serial {3}\n"
                       "export KESTRIX_IP={0} KESTRIX_CTRL_PORT={1} KESTRIX_DATA_PORT={2} KESTRIX_PORT={3}\n",
                       a, ctrl_port, data_port, serial_port);
}

}  // namespace kestrix::sim
