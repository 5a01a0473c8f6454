// Serial port discovery, the card's log and raw AT commands.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.hpp"
#include "kestrix/at.hpp"
#include "kestrix/clock.hpp"
#include "serial_access.hpp"
#include "kestrix/text.hpp"

namespace kestrix::cli {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr std::chrono::milliseconds kPortRetry{200};

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    // The qualified name is required: inside this function the plain name finds the string version
    // being defined, which hides the one for single characters.
    for (auto& c : out) c = kestrix::ascii_upper(c);
    return out;
}

// unique_ptr does not call its deleter for a null pointer, so a File that was never opened, as
// when log runs without --out, needs no special case.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An empty until means no text ends the log, and an empty limit means no time does; with both
// empty it runs until an error or an interrupt.
struct LogSettings {
    std::optional<std::string> until;
    std::optional<double> limit;  // seconds
    bool boot = false;
};

Outcome<LogSettings> log_settings(const Args& args) {
    LogSettings s;
    s.boot = args.has_flag("boot");
    s.until = args.opt_str("until");
    // --boot merely fills gaps: a text given with --until or a time given with --seconds takes
    // precedence over the boot defaults.
    if (!s.until && s.boot) s.until = "ready, AT+HELP";
    if (args.opt_str("seconds")) {
        // The fallback of 0 is never used, since the option is known to be present. A typed 0 is
        // valid and gives the port a single attempt.
        KESTRIX_TRY_ASSIGN(const double seconds, args.opt_double("seconds", 0));
        // A limit that cannot be waited for is refused like any unreadable value.
        if (!std::isfinite(seconds) || seconds < 0)
            return fail_msg(fmt::format("选项 --seconds 的值 \"{}\" 无效", *args.opt_str("seconds")));
        s.limit = seconds;
    } else if (s.boot) {
        s.limit = 120;
    }
    return s;
}

// The port log reads: the named one, else the only card chip listed (not probed,
// the card may be unpowered); a reason to wait when there is none yet.
struct PortChoice {
    // Null means "not yet": cmd_log then shows reason and tries again.
    std::unique_ptr<ByteStream> stream;
    std::string name;
    std::string reason;
};

// Three outcomes: an error when the user has to decide, a choice without a stream when waiting may
// help, and a choice with an open stream.
Outcome<PortChoice> try_log_port(const Args& args) {
    PortChoice c;
    if (auto name = port_option(args)) {
        c.name = *name;
    } else {
        std::vector<std::string> names;
        for (const auto& p : list_ports())
            if (is_card_candidate(p)) names.push_back(p.name);
        // Waiting would not settle which port is meant, so this ends the command, unlike the empty
        // list below.
        if (names.size() > 1)
            return fail_msg(fmt::format("有 {} 个可能的串口：{}。log 命令请用 --port 指定", names.size(),
                                        fmt::join(names, "、")));
        if (names.empty()) {
            c.reason = "没有找到采集卡的串口";
            return c;
        }
        c.name = names.front();
    }
    // A port that cannot be opened is treated as not ready, so a named port may still be plugged
    // in later; a mistyped name is waited for in the same way.
    auto stream = open_serial(c.name);
    if (!stream) {
        c.reason = fmt::format("{}: {}", c.name, stream.error().io_error()->display());
        return c;
    }
    c.stream = std::move(*stream);
    return c;
}

// Flushes after every line, so stopping the program does not lose lines already shown. A null file
// means screen output alone, and just the file's errors are returned.
Outcome<void> write_log_line(std::FILE* file, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (file && (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0))
        return std::unexpected(Failure(Error::from_os(errno)));
    return {};
}

// Runs one command line and shows its answer; false when it failed.
bool run_at_line(AtPort& port, const std::string& line) {
    auto r = port.execute(line, typed_command_timeout(line));
    bool ok = true;
    // Two kinds of failure are kept apart: an error answer from the card is shown as its own lines
    // followed by ERROR, while other failures, which have no such answer, are shown as a message.
    if (r) {
        for (const auto& l : *r) fmt::print("{}\n", l);
        fmt::print("OK\n");
    } else if (r.error().kind() == ErrorKind::At) {
        for (const auto& l : r.error().lines()) fmt::print("{}\n", l);
        fmt::print("ERROR\n");
        ok = false;
    } else {
        fmt::print("{}\n", r.error().display());
        ok = false;
    }
    std::fflush(stdout);
    return ok;
}

// One line of standard input without its line feed; nothing at the end of input.
Outcome<std::optional<std::string>> read_stdin_line() {
    std::string line;
    for (;;) {
        // Kept as int, because EOF has to stay distinct from every byte value, 0xFF included.
        const int c = std::fgetc(stdin);
        if (c == EOF) {
            if (std::ferror(stdin)) return std::unexpected(Failure(Error::from_os(errno)));
            // A last line without a line feed is still delivered, and the next call then reports
            // the end. An empty line comes back as an empty string, which is not the same as the
            // empty optional.
            if (line.empty()) return std::optional<std::string>();
            return std::optional<std::string>(std::move(line));
        }
        if (c == '\n') return std::optional<std::string>(std::move(line));
        line += static_cast<char>(c);
    }
}

}  // namespace

Outcome<void> cmd_ports(const Args& args) {
    fmt::print("{}", port_table(list_ports(), args.has_flag("all"), probe_port));
    return {};
}

Outcome<void> cmd_log(const Args& args) {
    KESTRIX_TRY_ASSIGN(const LogSettings settings, log_settings(args));
    File file;
    if (auto path = args.opt_str("out")) {
        // Opened before waiting for the port, so a bad path is reported at once. Mode "w" discards
        // what the file held before.
        file.reset(std::fopen(path->c_str(), "w"));
        if (!file) return fail_msg(fmt::format("{}: {}", *path, std::strerror(errno)));
        std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
    }

    const auto start = platform::now();
    PortChoice port;
    for (bool told = false;;) {
        KESTRIX_TRY_ASSIGN(port, try_log_port(args));
        if (port.stream) break;
        // The limit is applied separately to this wait and to the reading below: with --seconds 10
        // the port may take up to about 10 s to appear and is then logged for another 10 s.
        if (settings.limit && Seconds(platform::now() - start).count() >= *settings.limit)
            return fail_msg(fmt::format("串口没有出现：{}", port.reason));
        // The reason is shown once, not on each retry.
        if (!told) fmt::print(stderr, "等待串口：{}\n", port.reason);
        told = true;
        platform::sleep_for(kPortRetry);
    }
    fmt::print(stderr, "串口 {}，115200 8N1{}。Ctrl-C 结束\n", port.name,
               settings.boot ? "；等待开机自检报告，现在给板子上电" : "");

    // Restarted after the wait, so the printed times count from the moment the port was opened.
    const auto t0 = platform::now();
    std::size_t printed = 0;
    // A line longer than kAtIncomingLineLimit bytes comes out in pieces, each printed
    // with its own time, so that a card that never ends its line is still shown.
    AtLineBuffer pending;
    std::vector<std::uint8_t> chunk(1024);
    for (;;) {
        auto n = port.stream->read(chunk);
        // A quiet line shows up as an idle read error, which is no failure: the loop carries on
        // and so gets to check the time limit.
        if (!n && !is_idle_read_error(n.error()))
            return fail_msg(
                fmt::format("串口 {} 读取失败：{}（板子断电或线被拔掉？）", port.name, n.error().display()));
        if (n) pending.append(std::span(chunk.data(), *n));
        // One read may bring several lines or just part of one; all complete lines are taken now
        // and the rest stays in pending for the next read.
        while (auto line = pending.take_line()) {
            // Blank lines are dropped before the count, so a card that sends nothing else is still
            // reported as silent.
            if (trim(*line).empty()) continue;
            const double t = Seconds(platform::now() - t0).count();
            KESTRIX_TRY(write_log_line(file.get(), fmt::format("[{:8.3f}] {}\n", t, *line)));
            ++printed;
            // Tested after the line is written, so the line that ends the log is part of it. The
            // match is a case-sensitive search anywhere in the line.
            if (settings.until && line->find(*settings.until) != std::string::npos) return {};
        }
        const double elapsed = Seconds(platform::now() - t0).count();
        // Checked after the received lines have been handled, so an awaited text that came with
        // the last read still counts as success.
        if (settings.limit && elapsed >= *settings.limit) {
            // Running out of time is the normal end when no text was awaited, and a failure when
            // one was.
            if (!settings.until) return {};
            if (printed > 0) return fail_msg(fmt::format("{:.0f} s 内没有等到 \"{}\"", elapsed, *settings.until));
            return fail_msg(fmt::format("{:.0f} s 内串口没有任何输出（板子上电了吗？）", elapsed));
        }
    }
}

Outcome<void> cmd_at(const Args& args) {
    KESTRIX_TRY_ASSIGN(AtPort port, open_card_port(args));
    if (args.positional.size() > 1) {
        std::size_t failed = 0;
        for (std::size_t i = 1; i < args.positional.size(); ++i) {
            fmt::print("> {}\n", args.positional[i]);
            // A failed command does not stop the rest; failures are counted and make the whole
            // call fail at the end.
            if (!run_at_line(port, args.positional[i])) ++failed;
        }
        if (failed > 0) return fail_msg(fmt::format("{} 条指令失败", failed));
        return {};
    }
    fmt::print(stderr, "AT 交互方式：每行一条指令，AT+HELP 列出指令，空行或 exit 退出\n");
    for (;;) {
        KESTRIX_TRY_ASSIGN(const auto input, read_stdin_line());
        if (!input) return {};
        const std::string line(trim(*input));
        const std::string upper = ascii_upper(line);
        // The upper-case copy serves this comparison alone; the command goes to the card in the
        // case it was typed.
        if (line.empty() || upper == "EXIT" || upper == "QUIT") return {};
        // The result is ignored on purpose of the session: a failure has already been shown, and
        // the next line can still be typed.
        run_at_line(port, line);
    }
}

}  // namespace kestrix::cli
