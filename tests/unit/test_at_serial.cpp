// The serial platform layer and AtPort over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kestrix/at_commands.hpp"
#include "pty_card.hpp"
#include "platform/fd.hpp"
#include "platform/serial.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(AtPortPty, OpenDiscardsThenAnswersSplitAcrossWrites) {
    // Each entry pairs a command with the pieces the card writes in reply; the empty command is
    // the bare CR that open sends. The pieces break inside a word and between CR and LF, so lines
    // must be put together across reads.
    PtyCard card({
        {"", {"remains of an earlier session\r\n"}},
        {"ATI",
         {"Kestrix Q7B240R, 12 channels in 3 slots\r\nPL firm", "ware 1.4.2, build 2025-06-30\r",
          "\nmanagement program 0.9.1, built Jun 30 2025\r\nOK\r\nlate \xFF line\r\n"}},
        {"AT+B", {"OK\r\n"}},
    });
    ASSERT_FALSE(card.port_name().empty());
    auto port = AtPort::open(card.port_name());
    ASSERT_TRUE(port.has_value()) << port.error().display();
    EXPECT_EQ(port->timeout, 8s);

    auto version = at::get_version(*port);
    // The version parses only if the remains of the earlier session are gone, since they would
    // otherwise stand before its first line.
    ASSERT_TRUE(version.has_value()) << version.error().display();
    EXPECT_EQ(version->channels, 12u);
    EXPECT_EQ(version->pl_firmware, "1.4.2");
    EXPECT_EQ(version->mgmt_built, "Jun 30 2025");

    // The line that came after OK opens the next answer.
    auto next = port->execute("AT+B");
    ASSERT_TRUE(next.has_value()) << next.error().display();
    // The invalid byte 0xFF arrives as the three bytes of U+FFFD, so a damaged character does not
    // cost the line.
    EXPECT_EQ(*next, Lines{"late \xEF\xBF\xBD line"});
    EXPECT_EQ(card.commands(), (Lines{"", "ATI", "AT+B"}));
}

TEST(AtPortPty, SilentCardTimesOut) {
    PtyCard card({});
    auto port = AtPort::open(card.port_name());
    ASSERT_TRUE(port.has_value()) << port.error().display();
    const auto start = std::chrono::steady_clock::now();
    // The time-out given here applies to this call instead of the port's own 8 s.
    auto r = port->execute("AT+STATUS?", 300ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "timeout: AT+STATUS?: no OK / ERROR within 300ms");
    EXPECT_GE(elapsed, 300ms);
    // The upper bound is loose because this runs on the real clock; it catches a wait that does
    // not end, not a slow machine.
    EXPECT_LT(elapsed, 10s);
}

TEST(AtPortPty, ResyncAfterAttach) {
    PtyCard card({{"", {"noise\r\n"}}, {"ATI", {"no version here\r\nOK\r\n"}}});
    // The stream is opened below AtPort and then moved into it, so the port owns it from there on.
    // The time-out passed to attach becomes the port's default.
    auto stream = open_serial(card.port_name());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    auto port = AtPort::attach(std::move(*stream), 1s);
    EXPECT_EQ(port.timeout, 1s);
    ASSERT_TRUE(port.resync().has_value());
    auto v = at::get_version(port);
    ASSERT_FALSE(v.has_value());
    // The list holds a single line, so resync has thrown away the noise that answered its CR.
    EXPECT_EQ(v.error().message(), "ATI: [\"no version here\"]");
}

// Two opens of one port: the second is refused while the first holds it, also to
// programs that do not lock (TIOCEXCL); closing gives the port back to everyone.
TEST(SerialPortPty, OnlyOneHolderAtATime) {
    PtyCard card({});
    ASSERT_FALSE(card.port_name().empty());
    auto first = platform::SerialPort::open(card.port_name());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // The card's side looks at the claim itself, which covers programs that open the port without
    // going through this class.
    EXPECT_TRUE(card.port_claimed());

    auto second = platform::SerialPort::open(card.port_name());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), std::make_error_code(std::errc::device_or_resource_busy));
    // The same refusal one layer up: AtPort hands the system error on as an I/O error with the
    // system's own text.
    auto at = AtPort::open(card.port_name());
    ASSERT_FALSE(at.has_value());
    EXPECT_EQ(at.error().display(), "I/O error: Device or resource busy");
    EXPECT_TRUE(card.port_claimed()) << "a refused open must leave the holder's claim alone";

    // Handing the port on keeps it held; dropping it lets it go.
    platform::SerialPort moved = std::move(*first);
    EXPECT_TRUE(card.port_claimed());
    // Assigning an empty port closes the one that was held. The moved-from object must not hold a
    // second claim, or the port would still be taken here.
    moved = platform::SerialPort();
    EXPECT_FALSE(card.port_claimed());
    auto again = platform::SerialPort::open(card.port_name());
    EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(SerialPortStream, FlushWaitsForTheQueueAndGivesUpWhenItStopsShrinking) {
    // A Unix socket pair takes the place of the serial line because bytes count as queued until
    // the other end reads them, which gives the test full control over the queue.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    // The port takes over the first descriptor and OwnedFd the second, so neither may be closed by
    // hand. The peer has to stay open for the queued bytes to remain readable.
    auto port = platform::SerialPort::adopt(fds[0]);
    platform::OwnedFd peer(fds[1]);
    const std::uint8_t line[] = {'A', 'T', '\r'};
    ASSERT_TRUE(port.write(line).has_value());
    // The peer takes nothing: the bytes stay queued, and the wait ends.
    const auto start = std::chrono::steady_clock::now();
    auto stuck = port.flush();
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error(), std::make_error_code(std::errc::timed_out));
    // Flush gives up only after at least 2 s without progress, so this test really takes that
    // long.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    // Once the peer has read them, the queue is empty and flush returns at once.
    std::uint8_t got[8];
    ASSERT_EQ(::read(peer.get(), got, sizeof got), 3);
    EXPECT_TRUE(port.flush().has_value());
}

// ---- The port list from a sysfs-shaped tree.

class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array
        // and is copied into root_ only afterwards.
        char pattern[] = "/tmp/kestrix-sysfs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    // Symbolic links are removed as links and not followed, so the links between parts of the tree
    // do no harm.
    void TearDown() override { std::filesystem::remove_all(root_); }

    void file(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        // The stream is a temporary, so the file is closed and its text written out by the end of
        // the statement, before any listing reads it.
        std::ofstream(p) << text;
    }
    // The link is made at `from` and points to `to`, the reverse of the argument order of the
    // library call. The target is created first, so the link is never left dangling.
    void link(const std::filesystem::path& from, const std::filesystem::path& to) {
        std::filesystem::create_directories(from.parent_path());
        std::filesystem::create_directories(to);
        std::filesystem::create_directory_symlink(to, from);
    }
    // A tty whose device is `device`, in the bus `bus`.
    void tty(const std::string& name, const std::filesystem::path& device, const std::string& bus) {
        // Two links make a port: one from the class directory to its device, one from the device
        // to its bus. The bus name appears nowhere else in the tree.
        link(root_ / "class/tty" / name / "device", device);
        link(device / "subsystem", root_ / "bus" / bus);
    }
    void usb_device(const std::filesystem::path& dir, const char* vid, const char* pid, const char* product) {
        file(dir / "idVendor", std::string(vid) + "\n");
        file(dir / "idProduct", std::string(pid) + "\n");
        // A null product leaves the file out, as for a device that has no product text.
        if (product) file(dir / "product", std::string(product) + "\n");
    }

    std::filesystem::path root_;
};

TEST_F(SysfsTree, ListsPhysicalPortsSortedWithUsbIdentity) {
    // The identity files lie one directory above the device of a ttyACM port and two above that of
    // ttyUSB0, so the listing has to climb until it finds them.
    const auto usb = root_ / "devices/pci0/usb1";
    usb_device(usb / "1-1", "1a86", "55d3", "USB Single Serial");
    tty("ttyACM0", usb / "1-1/1-1:1.0", "usb");
    usb_device(usb / "1-2", "0403", "6001", "FT232R USB UART");
    tty("ttyUSB0", usb / "1-2/1-2:1.0/ttyUSB0", "usb-serial");
    usb_device(usb / "1-3", "1A86", "55D3", nullptr);
    tty("ttyACM10", usb / "1-3/1-3:1.0", "usb");
    // Three ports without USB: the one on the pnp bus is listed, the one on the platform bus is
    // not, and neither is tty0, which has no device link.
    tty("ttyS0", root_ / "devices/pnp0/00:01", "pnp");
    tty("ttyS1", root_ / "devices/platform/serial8250", "platform");
    std::filesystem::create_directories(root_ / "class/tty/tty0");

    const auto ports = platform::list_serial_ports_in(root_ / "class/tty", "/dev/");
    // Four of the six entries remain, sorted as plain text: ACM, then S, then USB.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].name, "/dev/ttyACM0");
    EXPECT_TRUE(ports[0].is_usb);
    EXPECT_EQ(ports[0].vid, 0x1A86);
    EXPECT_EQ(ports[0].pid, 0x55D3);
    EXPECT_EQ(ports[0].product, "USB Single Serial");
    EXPECT_EQ(ports[1].name, "/dev/ttyACM10");
    EXPECT_TRUE(ports[1].is_usb);
    // A missing product file gives an empty text, and the port still counts as USB.
    EXPECT_EQ(ports[1].product, "");
    EXPECT_EQ(ports[2].name, "/dev/ttyS0");
    EXPECT_FALSE(ports[2].is_usb);
    EXPECT_EQ(ports[3].name, "/dev/ttyUSB0");
    EXPECT_TRUE(ports[3].is_usb);
    EXPECT_EQ(ports[3].vid, 0x0403);
    EXPECT_EQ(ports[3].product, "FT232R USB UART");
}

TEST_F(SysfsTree, MissingDirectoryGivesAnEmptyList) {
    // The directory is never created, and the result is an empty list rather than an exception or
    // an error.
    EXPECT_TRUE(platform::list_serial_ports_in(root_ / "nothing", "/dev/").empty());
}

}  // namespace
}  // namespace kestrix::test
