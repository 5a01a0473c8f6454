/*
 * Turns serial command-line words into SerialOptions, one option per call. take_serial_option
 * compares the word at i with the names it knows, writes the matching field and reports whether
 * the word was one of them; serial_help_text describes the same options. Results live only in the
 * caller's object, so repeated calls add up.
 */
#include "serial_options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace kestrix::sim {

// On success i ends on the last word consumed, not beyond it: unmoved for a plain switch, one
// further for --serial-refuse, two for --serial-late. A failure changes neither i nor options.
Result<bool> take_serial_option(const std::vector<std::string>& args, std::size_t& i, SerialOptions& options) {
    const std::string& a = args[i];
    SerialFaults& f = options.faults;
    if (a == "--no-boot-selftest") {
        options.boot_selftest = false;
    } else if (a == "--serial-silent") {
        f.silent = true;
    } else if (a == "--serial-split") {
        f.split_writes = true;
    } else if (a == "--serial-stray") {
        f.stray_after_ok = true;
    } else if (a == "--serial-bad-utf8") {
        f.invalid_utf8 = true;
    } else if (a == "--serial-late") {
        if (i + 2 >= args.size()) return fail(Error::invalid_argument(fmt::format("{}: CMD and SECONDS expected", a)));
        const std::string& seconds = args[i + 2];
        double s = 0.0;
        const auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), s);
        // The whole word must be a number, so "2s" is refused because parsing stops at the "s".
        // The negated range test also refuses "nan", which from_chars accepts.
        if (ec != std::errc{} || end != seconds.data() + seconds.size() || !(s >= 0.0 && s <= 3600.0))
            return fail(Error::invalid_argument(fmt::format("{} {}: seconds 0..3600 expected", a, seconds)));
        f.late_prefix = args[i + 1];
        f.late_by = std::chrono::milliseconds(std::llround(s * 1000.0));
        i += 2;
    } else if (a == "--serial-refuse") {
        if (i + 1 >= args.size()) return fail(Error::invalid_argument(fmt::format("{}: value missing", a)));
        f.refused.push_back(args[++i]);
    } else {
        return false;
    }
    return true;
}

// The literal ends with a blank line, which sets off whatever is printed next.
const char* serial_help_text() {
    return R"(Serial port (a pseudo-terminal; its path is exported as KESTRIX_PORT):
  The card powers up when a program first opens the port: it prints its boot log,
  ending with "ready, AT+HELP lists the commands", then answers AT commands.
  --no-boot-selftest     skip the boot self-test (AT+SELFTEST? says "not run")
  --serial-silent        the management program never answers (no boot log either)
  --serial-refuse CMD    answer ERROR to command lines starting with CMD, any case
                         (e.g. AT+NET?); may be given several times
  --serial-late CMD S    answer command lines starting with CMD, any case, S seconds
                         late: silent meanwhile, then that answer and the ones after
  --serial-split         send answers a few bytes per write, splitting lines and CR LF
  --serial-stray         send a stray line after every OK
  --serial-bad-utf8      start every answer with a line that is not valid UTF-8

)";
}

}  // namespace kestrix::sim
