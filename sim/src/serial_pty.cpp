#include "serial_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kestrix/text.hpp"

namespace kestrix::sim {

namespace {

// The management program's line buffer; a longer command is refused whole.
constexpr std::size_t kMaxCommand = 256;
constexpr std::chrono::milliseconds kHangupPoll{20};
constexpr std::chrono::milliseconds kSplitPause{2};
constexpr std::size_t kSplitBytes = 3;
constexpr int kWriteWaitMs = 1000;

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

bool upper_starts_with(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_upper(line[i]) != ascii_upper(prefix[i])) return false;
    return true;
}

}  // namespace

Result<std::unique_ptr<SerialPty>> SerialPty::start(MgmtBackend& card, SerialOptions options) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail(Error::from_os(errno));
    char name[128];
    termios tio{};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0 ||
        ::tcgetattr(master, &tio) != 0) {
        const int e = errno;
        ::close(master);
        return fail(Error::from_os(e));
    }
    // The line settings are shared by both sides: raw, so that nothing is echoed
    // back to the card and no CR is turned into LF on the way.
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    // Opening and closing the slave once puts the master into the hang-up state,
    // which ends when a program opens the port: that is the card's power-up.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    int wake[2] = {-1, -1};
    if (::tcsetattr(master, TCSANOW, &tio) != 0 || slave < 0 || ::pipe2(wake, O_CLOEXEC) != 0 ||
        ::fcntl(master, F_SETFL, O_NONBLOCK) != 0) {
        const int e = errno;
        close_fd(slave);
        close_fd(wake[0]);
        close_fd(wake[1]);
        ::close(master);
        return fail(Error::from_os(e));
    }
    ::close(slave);
    std::unique_ptr<SerialPty> pty(new SerialPty(card, std::move(options), master, wake[0], wake[1], name));
    pty->thread_ = std::thread([p = pty.get()] { p->run(); });
    return pty;
}

SerialPty::SerialPty(MgmtBackend& card, SerialOptions options, int master, int wake_read, int wake_write,
                     std::string path)
    : program_(card),
      options_(std::move(options)),
      master_(master),
      wake_read_(wake_read),
      wake_write_(wake_write),
      path_(std::move(path)) {}

SerialPty::~SerialPty() {
    const char stop = 1;
    while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    ::close(master_);
    ::close(wake_read_);
    ::close(wake_write_);
}

bool SerialPty::pause(std::chrono::milliseconds d) {
    pollfd p{wake_read_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(d.count()));
    return !(r > 0 && (p.revents & POLLIN));
}

void SerialPty::run() {
    bool booted = false;
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        // Before power-up the end of the hang-up is what we wait for, and it wakes no poll.
        const int r = ::poll(fds, 2, booted ? -1 : static_cast<int>(kHangupPoll.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) return;
        // Nobody has the port open: the master reports a hang-up until somebody does.
        if (fds[0].revents & POLLHUP) {
            if (!pause(kHangupPoll)) return;
            continue;
        }
        if (!booted) {
            booted = true;
            if (!pause(options_.boot_delay)) return;
            if (!options_.faults.silent) send_lines(program_.boot_log(options_.boot_selftest));
            continue;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        char buf[1024];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        for (char c : std::string_view(buf, static_cast<std::size_t>(n))) {
            if (c != '\r' && c != '\n') {
                if (input_.size() < kMaxCommand)
                    input_ += c;
                else
                    input_overflow_ = true;
                continue;
            }
            const std::string line = std::move(input_);
            const bool overflow = input_overflow_;
            input_.clear();
            input_overflow_ = false;
            if (overflow)
                send_lines({"+ERROR: line too long", "ERROR"});
            else if (!trim(line).empty())
                answer(line);
        }
    }
}

void SerialPty::answer(std::string_view line) {
    const SerialFaults& f = options_.faults;
    if (f.silent) return;
    MgmtReply reply;
    const std::string_view command = trim(line);
    bool refused = false;
    for (const auto& prefix : f.refused) refused = refused || upper_starts_with(command, prefix);
    if (refused)
        reply.ok = false;
    else
        reply = program_.execute(line);
    std::vector<std::string> out;
    if (f.invalid_utf8) out.emplace_back("+DIAG: \xC3\x28 \xFF\xFE noise \xE2\x82");
    for (auto& l : reply.lines) out.push_back(std::move(l));
    out.emplace_back(reply.ok ? "OK" : "ERROR");
    if (reply.ok && f.stray_after_ok) out.emplace_back("+EVENT: heartbeat");
    send_lines(out);
}

void SerialPty::send_lines(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& l : lines) {
        bytes += l;
        bytes += "\r\n";
    }
    if (!options_.faults.split_writes) {
        write_all(bytes);
        return;
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const std::size_t n = std::min(kSplitBytes, rest.size());
        write_all(rest.substr(0, n));
        rest.remove_prefix(n);
        if (!pause(kSplitPause)) return;
    }
}

// A host that stops reading must not stall the card: what does not fit within
// the wait is dropped, as a USB serial chip drops it.
void SerialPty::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return;
        pollfd p{master_, POLLOUT, 0};
        if (::poll(&p, 1, kWriteWaitMs) <= 0 || !(p.revents & POLLOUT)) return;
    }
}

}  // namespace kestrix::sim
