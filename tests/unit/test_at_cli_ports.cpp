// Finding the card's port among the listed ones, and the ports listing.
#include <gtest/gtest.h>

#include <set>

#include "columns.hpp"
#include "serial_access.hpp"

namespace kestrix::cli {
namespace {

// Builds an entry that counts as a candidate: the flag is on and both ids are the card's. Only the
// name varies, so it is what tells the entries apart in results.
PortEntry card_chip(std::string name) { return {std::move(name), "USB Single Serial", true, kCardVid, kCardPid}; }

// A prober that answers for the given names and records what it was asked.
struct Probes {
    std::set<std::string> answering;
    std::vector<std::string> asked;
    // The returned function keeps a pointer to this object, so the Probes must outlive it and stay
    // in place. Names pile up in asked in call order, across calls, until the object goes away.
    Prober prober() {
        return [this](const std::string& name) {
            asked.push_back(name);
            return answering.count(name) > 0;
        };
    }
};

// No candidate is an error, and a single one is taken without asking it anything. With several,
// each is probed and exactly one must answer; none or more than one is an error that lists the
// ports concerned.
TEST(CliCardPort, ChoosesAmongCandidates) {
    const PortEntry other{"/dev/ttyUSB0", "FT232R USB UART", true, 0x0403, 0x6001};
    // The vendor id alone is not enough; the product id has to match too.
    const PortEntry same_vendor{"/dev/ttyUSB1", "other chip", true, kCardVid, 0x7523};
    // Has the card's ids with the flag off, which shows that the ids count only when the flag is
    // set.
    const PortEntry plain{"/dev/ttyS0", "", false, kCardVid, kCardPid};
    struct Case {
        const char* name;
        std::vector<PortEntry> ports;
        std::set<std::string> answering;
        const char* chosen;  // or the failure text
        bool ok;
        // Compared in order. It stays empty for a single candidate, since opening a port just to
        // confirm the only choice is not wanted.
        std::vector<std::string> probed;
    };
    const Case cases[] = {
        {"no candidate", {other, same_vendor, plain}, {}, 
         "没有找到采集卡的串口（USB-C 线接好了吗？）。kestrix ports 列出本机串口，或用 --port 指定", false, {}},
        {"one candidate, not probed", {other, card_chip("/dev/ttyACM3")}, {}, "/dev/ttyACM3", true, {}},
        {"two, one answers", {card_chip("/dev/ttyACM0"), other, card_chip("/dev/ttyACM1")}, {"/dev/ttyACM1"},
         "/dev/ttyACM1", true, {"/dev/ttyACM0", "/dev/ttyACM1"}},
        {"two, none answers", {card_chip("/dev/ttyACM0"), card_chip("/dev/ttyACM1")}, {},
         "串口 /dev/ttyACM0、/dev/ttyACM1 上都没有采集卡的应答（板子上电了吗？）。可用 --port 指定", false,
         {"/dev/ttyACM0", "/dev/ttyACM1"}},
        {"three, two answer",
         {card_chip("/dev/ttyACM0"), card_chip("/dev/ttyACM1"), card_chip("/dev/ttyACM2")},
         {"/dev/ttyACM0", "/dev/ttyACM2"},
         "有 2 块采集卡：/dev/ttyACM0、/dev/ttyACM2。请用 --port 指定", false,
         {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"}},
    };
    for (const auto& c : cases) {
        Probes probes{c.answering, {}};
        auto r = choose_card_port(c.ports, probes.prober());
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        // The assertion above has settled that r holds a value exactly when ok is set, so the
        // conditional reads only the side that exists.
        EXPECT_EQ(c.ok ? *r : r.error().text(), c.chosen) << c.name;
        EXPECT_EQ(probes.asked, c.probed) << c.name;
    }
}

// The option is placed straight into the map, past the parser, and its text must come back
// unchanged.
TEST(CliCardPort, PortOptionWinsWithoutProbing) {
    Args args;
    args.options["port"] = "/dev/kestrix-given";
    EXPECT_EQ(find_card_port(args).value(), "/dev/kestrix-given");
}

// Ports without the USB flag appear only when the second argument is true. Ports with the card's
// ids are probed and get a mark for either outcome, while other USB ports are listed plainly.
TEST(CliPortsTable, ColumnsMarksAndHint) {
    const std::vector<PortEntry> ports = {
        card_chip("/dev/ttyACM0"),
        card_chip("/dev/ttyACM1"),
        {"/dev/ttyS0", "", false, 0, 0},
        {"/dev/ttyUSB0", "FT232R USB UART", true, 0x0403, 0x6001},
    };
    Probes probes{{"/dev/ttyACM1"}, {}};
    EXPECT_EQ(port_table(ports, false, probes.prober()),
              "/dev/ttyACM0     USB 1A86:55D3  USB Single Serial   （采集卡用的串口芯片，但没有 AT 应答：板子没上电？）\n"
              "/dev/ttyACM1     USB 1A86:55D3  USB Single Serial   <- 采集卡 Q7B240R\n"
              "/dev/ttyUSB0     USB 0403:6001  FT232R USB UART\n");
    // The FT232R port is missing here because its ids are not the card's, so nothing is sent to a
    // foreign device.
    EXPECT_EQ(probes.asked, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}));

    const std::vector<PortEntry> serial_only = {{"/dev/ttyS0", "", false, 0, 0}};
    EXPECT_EQ(port_table(serial_only, false, probes.prober()), "没有找到 USB 串口（kestrix ports --all 列出全部串口）\n");
    // Empty columns are still padded, so the trailing blanks belong to the expected output.
    EXPECT_EQ(port_table(serial_only, true, probes.prober()), "/dev/ttyS0                      \n");
    // An empty list prints the same hint even when all ports were asked for.
    EXPECT_EQ(port_table({}, true, probes.prober()), "没有找到 USB 串口（kestrix ports --all 列出全部串口）\n");
}

// The long wait needs AT+SELFTEST as the whole text or AT+ADC= at its start, in either case. A
// query form or a leading blank falls back to 8 seconds.
TEST(CliAtCommand, LongRunningCommandsWaitNinetySeconds) {
    using std::chrono::seconds;
    EXPECT_EQ(typed_command_timeout("AT+SELFTEST"), seconds(90));
    EXPECT_EQ(typed_command_timeout("at+selftest"), seconds(90));
    EXPECT_EQ(typed_command_timeout("at+adc=1"), seconds(90));
    EXPECT_EQ(typed_command_timeout("AT+ADC="), seconds(90));
    EXPECT_EQ(typed_command_timeout("AT+SELFTEST?"), seconds(8));
    EXPECT_EQ(typed_command_timeout(" AT+SELFTEST"), seconds(8));
    EXPECT_EQ(typed_command_timeout("AT+ADC?"), seconds(8));
    EXPECT_EQ(typed_command_timeout("ATI"), seconds(8));
}

// Widths are counted in characters and not UTF-8 bytes: "±10 V" is 5 characters but 6 bytes, so
// padding to 6 adds one blank. Text already wider than the column is returned uncut.
TEST(CliColumns, WidthsCountCharacters) {
    EXPECT_EQ(char_count("±10 V"), 5u);
    EXPECT_EQ(pad_right("±5 V", 6), "±5 V  ");
    EXPECT_EQ(pad_right("±10 V", 6), "±10 V ");
    EXPECT_EQ(pad_right("串口", 3), "串口 ");
    EXPECT_EQ(pad_right("/dev/ttyACM0-long-name", 16), "/dev/ttyACM0-long-name");
}

}  // namespace
}  // namespace kestrix::cli
