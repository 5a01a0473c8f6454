// The simulated card's serial port: a pseudo-terminal a host opens by its path.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "serial_pty.hpp"
#include "test_sim_serial_fake.hpp"

namespace kestrix::sim {
namespace {

using namespace std::chrono_literals;

// Starts the card on a pseudo-terminal and talks to it through the opened path, comparing raw
// bytes, line ends and injected faults included. `PtyTest` starts the card and `Host` plays the
// other end, keeping unread bytes between calls. The first host to open the port receives the boot
// log, so tests read up to `kReady` before comparing answers. The silent card is the exception, as
// it never sends that line.
const std::string kReady = "ready, AT+HELP lists the commands\r\n";

// The host's end of the line, read and written as raw bytes.
class Host {
public:
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
    // O_NONBLOCK leaves all waiting to `poll`, where the deadline applies.
    explicit Host(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Host() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    void send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Everything received up to and including `end`; what came so far when `wait` passes.
    std::string until(const std::string& end, std::chrono::milliseconds wait = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // The buffer is searched before anything is read, because one read may have brought in
            // several answers. What follows `end` stays for the next call.
            const auto at = buffer_.find(end);
            if (at != std::string::npos) {
                std::string out = buffer_.substr(0, at + end.size());
                buffer_.erase(0, at + end.size());
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // On timeout the partial text is handed over and the buffer emptied, so a failed
            // comparison shows what did arrive.
            if (left <= 0ms) return std::exchange(buffer_, {});
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted wait goes back to the top, where the remaining time is
            // worked out again.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Sends one command and reads its answer up to the final line.
    std::string command(const std::string& line, const std::string& final_line = "OK\r\n") {
        // A lone CR is enough to end a command.
        send(line + "\r");
        return until(final_line);
    }

private:
    int fd_;
    std::string buffer_;
};

struct PtyTest : ::testing::Test {
    test::FakeBoard board;

    std::unique_ptr<SerialPty> start(SerialOptions options = {}) {
        auto pty = SerialPty::start(board, std::move(options));
        EXPECT_TRUE(pty.has_value()) << (pty ? "" : pty.error().display());
        // Returns null when the start failed, so each test checks the pointer before using it.
        return pty ? std::move(*pty) : nullptr;
    }
};

TEST_F(PtyTest, BootLogOnFirstOpenThenAnswersWithCrLf) {
    auto pty = start();
    ASSERT_TRUE(pty);
    EXPECT_TRUE(pty->path().starts_with("/dev/"));
    Host host(pty->path());
    ASSERT_TRUE(host.is_open());
    const std::string boot = host.until(kReady);
    EXPECT_TRUE(boot.starts_with("Q7B240R management program ")) << boot;
    EXPECT_NE(boot.find("==== self-test result: 0 failed, PASSED ====\r\n"), std::string::npos);
    EXPECT_EQ(host.command("AT"), "OK\r\n");
    EXPECT_EQ(host.command("ATI"),
              "Q7B240R data acquisition card, 12 channels in 3 slots\r\nPL firmware 1.4.2, build 2026-03-02 10:15:00\r\n"
              "management program 1.3.0, built 2026-03-02 10:20:11\r\nOK\r\n");
    EXPECT_EQ(host.command("AT+FOO", "ERROR\r\n"), "+ERROR: unknown command\r\nERROR\r\n");
    // LF and CR LF end a command as well; the empty line between is ignored.
    host.send("AT+UPTIME?\n\r\nAT+HOSTIP?\r\n");
    // Both commands were sent in one write; the answers come in order and are taken from the
    // buffer one by one.
    EXPECT_EQ(host.until("OK\r\n"), "+UPTIME: 12.345\r\nOK\r\n");
    EXPECT_EQ(host.until("OK\r\n"), "+HOSTIP: 127.0.0.1\r\nOK\r\n");
}

TEST_F(PtyTest, ReopeningThePortKeepsTheCardAndItsState) {
    auto pty = start({.faults = {}, .boot_selftest = false});
    ASSERT_TRUE(pty);
    {
        // The inner scope closes the host's end while the card keeps running.
        Host host(pty->path());
        EXPECT_NE(host.until(kReady).find("boot self-test skipped"), std::string::npos);
        EXPECT_EQ(host.command("AT+SFP=1"), "OK\r\n");
    }
    Host again(pty->path());
    // No wait for `kReady` here: the exact match shows that reopening sends no second boot log.
    EXPECT_EQ(again.command("AT+SELFTEST?"), "+SELFTEST: not run, 0 failed (0x00000000)\r\nOK\r\n");
    EXPECT_EQ(board.reg_read(REG_LASER), 0x10u);
}

TEST_F(PtyTest, OverlongCommandIsRefusedWhole) {
    auto pty = start();
    ASSERT_TRUE(pty);
    Host host(pty->path());
    host.until(kReady);
    // The whole line gets a single error, and the next AT shows that no remainder of it is taken
    // as a command.
    EXPECT_EQ(host.command("AT+" + std::string(300, 'X'), "ERROR\r\n"), "+ERROR: line too long\r\nERROR\r\n");
    EXPECT_EQ(host.command("AT"), "OK\r\n");
}

TEST_F(PtyTest, SplitWritesCarryTheSameBytes) {
    auto pty = start({.faults = {.refused = {}, .split_writes = true}});
    ASSERT_TRUE(pty);
    Host host(pty->path());
    host.until(kReady);
    EXPECT_EQ(host.command("AT+NET?"),
              "+NET: in use: ip 127.0.0.1 gateway 127.0.0.254 mask 255.0.0.0 host 127.0.0.1\r\n+NET: stored: none\r\nOK\r\n");
}

TEST_F(PtyTest, StrayLineFollowsEveryOk) {
    auto pty = start({.faults = {.refused = {}, .stray_after_ok = true}});
    ASSERT_TRUE(pty);
    Host host(pty->path());
    host.until(kReady);
    // The stray line follows the OK, so reading must go on to its end or it would lead the next
    // answer.
    EXPECT_EQ(host.command("AT", "heartbeat\r\n"), "OK\r\n+EVENT: heartbeat\r\n");
    EXPECT_EQ(host.command("AT+BAD", "ERROR\r\n"), "+ERROR: unknown command\r\nERROR\r\n");
}

TEST_F(PtyTest, RefusedCommandsGetErrorOthersAnswer) {
    // Entries match the start of a command in any case: `at+reg` also catches AT+REG=0x0000, and
    // `AT+NET?` catches the lower-case query.
    auto pty = start({.faults = {.refused = {"AT+NET?", "at+reg"}}});
    ASSERT_TRUE(pty);
    Host host(pty->path());
    host.until(kReady);
    // An injected refusal is a bare ERROR, without the `+ERROR:` reason line the program itself
    // gives.
    EXPECT_EQ(host.command("at+net?", "ERROR\r\n"), "ERROR\r\n");
    EXPECT_EQ(host.command("AT+REG=0x0000", "ERROR\r\n"), "ERROR\r\n");
    // AT+NETSAVE begins like `AT+NET?` but does not match the whole entry, so it still runs.
    EXPECT_EQ(host.command("AT+NETSAVE"), "OK\r\n");
}

TEST_F(PtyTest, InvalidUtf8LineLeadsEveryAnswer) {
    auto pty = start({.faults = {.refused = {}, .invalid_utf8 = true}});
    ASSERT_TRUE(pty);
    Host host(pty->path());
    host.until(kReady);
    // The bytes break UTF-8 in three ways: a lead byte without its continuation, bytes that never
    // occur in it, and a sequence cut short by the line end.
    EXPECT_EQ(host.command("AT+UPTIME?"), "+DIAG: \xC3\x28 \xFF\xFE noise \xE2\x82\r\n+UPTIME: 12.345\r\nOK\r\n");
}

TEST_F(PtyTest, SilentCardSaysNothing) {
    // Without a boot delay, a boot log sent by mistake would fall within the 500 ms that the test
    // listens.
    auto pty = start({.faults = {.silent = true, .refused = {}}, .boot_delay = 0ms});
    ASSERT_TRUE(pty);
    Host host(pty->path());
    host.send("AT\rATI\r");
    EXPECT_EQ(host.until("\n", 500ms), "");
}

}  // namespace
}  // namespace kestrix::sim
