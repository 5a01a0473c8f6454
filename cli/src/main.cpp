// kestrix: front end, dispatch and failure presentation.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"
#include "serial_access.hpp"

namespace kestrix::cli {
namespace {

Outcome<void> run(const std::vector<std::string>& argv) {
    KESTRIX_TRY_ASSIGN(const Args args, parse_args(argv));
    // --version wins over --help, and both over the command word.
    if (args.has_flag("version")) {
        fmt::print("kestrix {}\n", kVersion);
        return {};
    }
    if (args.has_flag("help")) return cmd_help(args);
    const std::string word = args.command();
    if (const Handler handler = find_handler(word)) return handler(args);
    return fail_msg(fmt::format("不认识的命令 \"{}\"（kestrix help 查看用法）", word));
}

// Whatever the handler printed comes first, then the failure; stderr writes cannot throw.
void present(const Failure& failure) {
    std::fflush(stdout);
    const std::string line = failure_line(failure);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Standard output is buffered: a full disk, or a closed pipe with SIGPIPE ignored, shows
// only when it is flushed, and must not end as a success.
Outcome<void> flush_stdout() {
    if (std::fflush(stdout) != 0) return fail(Error::from_os(errno));
    return {};
}

}  // namespace
}  // namespace kestrix::cli

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    kestrix::cli::release_ports_on_fatal_signals();
    // A reader that went away (kestrix raw | head) ends the program by SIGPIPE at the
    // next write, quietly, as usual for a Unix tool. Only where SIGPIPE is ignored does
    // the write fail instead, and that ends as a failure below.
    try {
        auto result = kestrix::cli::run(args);
        if (result) result = kestrix::cli::flush_stdout();
        if (result) return 0;
        kestrix::cli::present(result.error());
    } catch (const std::exception& e) {
        // A failed write to standard output (a full disk, or a closed pipe with SIGPIPE
        // ignored) or a fault in a handler still ends as a failure with status 1, not
        // as an abort.
        kestrix::cli::present(kestrix::cli::Failure(std::string(e.what())));
    }
    return 1;
}
