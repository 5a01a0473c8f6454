/*
 * Checks that each AT operation sends exactly the expected line, keeps to its own time-out, and
 * turns the card's answer into a value or an error. A test creates a FakeSerialCard, puts answers
 * into it keyed by command line, and opens a port on it with fake_port; it keeps the shared
 * pointer to look at commands, written and clock afterwards. An answer has to be in place before
 * the operation that needs it runs, since a line without one ends in a time-out on the fake clock.
 * The AtRegisters tests use the same set-up one layer higher, where one call may send several
 * commands.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "at_fake.hpp"
#include "kestrix/at_commands.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Each operation sends its line and waits for the answer within its own time-out;
// a silent fake card shows both without any real waiting.
TEST(AtOperations, CommandLinesAndTimeOuts) {
    struct Case {
        const char* line;
        std::chrono::nanoseconds timeout;
        // Operations return different result types; reducing each to a bool lets them share one
        // table.
        std::function<bool(AtPort&)> run;  // true when the operation failed
    };
    // Inputs are numbered four to a slot, so 0 is S0A and 5 = 1 * 4 + 1 is S1B. In the same way
    // input 11 = 2 * 4 + 3 appears below as S2D.
    const std::uint8_t two_inputs[] = {0, 5};
    // Expected on the wire as S0C,1,RF,-1400,20: input 2, group 1, both edge flags set, then the
    // two numbers unchanged.
    const ConvSource source{2, 1, true, true, -1400, 20};
    // Addresses are packed with the first octet in the highest byte: 0xC0A80164 is C0.A8.01.64, or
    // 192.168.1.100. The two laser flags form a number, 1 for the first and 2 for the second, so
    // both give 3. An empty source list is sent as NONE. Most operations wait 8 s, the two network
    // store commands 3 s, ADC power 60 s and the self-test 90 s.
    const Case cases[] = {
        {"AT", 8s, [](AtPort& p) { return !at::ping(p); }},
        {"ATI", 8s, [](AtPort& p) { return !at::get_version(p); }},
        {"AT+STATUS?", 8s, [](AtPort& p) { return !at::get_status(p); }},
        {"AT+UPTIME?", 8s, [](AtPort& p) { return !at::uptime(p); }},
        {"AT+HOSTIP?", 8s, [](AtPort& p) { return !at::get_host_ip(p); }},
        {"AT+HOSTIP=192.168.1.100", 8s, [](AtPort& p) { return !at::set_host_ip(p, 0xC0A80164); }},
        {"AT+IP=10.0.0.2", 8s, [](AtPort& p) { return !at::set_ip(p, 0x0A000002); }},
        {"AT+GW=10.0.0.1", 8s, [](AtPort& p) { return !at::set_gateway(p, 0x0A000001); }},
        {"AT+MASK=255.255.255.0", 8s, [](AtPort& p) { return !at::set_mask(p, 0xFFFFFF00); }},
        {"AT+NET?", 8s, [](AtPort& p) { return !at::get_net(p); }},
        {"AT+NETSAVE", 3s, [](AtPort& p) { return !at::net_save(p); }},
        {"AT+NETDEFAULT", 3s, [](AtPort& p) { return !at::net_default(p); }},
        {"AT+SFP=0", 8s, [](AtPort& p) { return !at::set_lasers(p, false, false); }},
        {"AT+SFP=1", 8s, [](AtPort& p) { return !at::set_lasers(p, true, false); }},
        {"AT+SFP=2", 8s, [](AtPort& p) { return !at::set_lasers(p, false, true); }},
        {"AT+SFP=3", 8s, [](AtPort& p) { return !at::set_lasers(p, true, true); }},
        {"AT+RANGE?", 8s, [](AtPort& p) { return !at::get_ranges(p); }},
        {"AT+RANGE=S1,5", 8s, [](AtPort& p) { return !at::set_range(p, Target::slot(1), Range::V5); }},
        {"AT+RANGE=S2D,2", 8s, [](AtPort& p) { return !at::set_range(p, Target::input(11), Range::V2); }},
        {"AT+READ=ALL,2", 8s, [](AtPort& p) { return !at::read(p, Target::all(), Window::S1); }},
        {"AT+SELFTEST", 90s, [](AtPort& p) { return !at::run_selftest(p); }},
        {"AT+SELFTEST?", 8s, [](AtPort& p) { return !at::selftest_result(p); }},
        {"AT+ADC=1", 60s, [](AtPort& p) { return !at::set_adc_power(p, true); }},
        {"AT+ADC=0", 60s, [](AtPort& p) { return !at::set_adc_power(p, false); }},
        {"AT+CONV?", 8s, [](AtPort& p) { return !at::conv_sources(p); }},
        {"AT+CONV=NONE", 8s, [](AtPort& p) { return !at::set_conv_sources(p, {}); }},
        {"AT+CONV=S0A,S1B", 8s, [&](AtPort& p) { return !at::set_conv_sources(p, two_inputs); }},
        {"AT+CONVADD=S0C,1,RF,-1400,20", 8s, [&](AtPort& p) { return !at::add_conv_source(p, source); }},
        {"AT+CONVDEL=S2D", 8s, [](AtPort& p) { return !at::remove_conv_source(p, 11); }},
        {"AT+REG=0x0024", 8s, [](AtPort& p) { return !at::reg_read(p, 0x24); }},
        {"AT+REG=0x0124,0x0000ABCD", 8s, [](AtPort& p) { return !at::reg_write(p, 0x124, 0xABCD); }},
    };
    // Each row gets a new card and port, so commands holds only this row's line and nothing is
    // left over from an earlier time-out.
    for (const auto& c : cases) {
        auto card = std::make_shared<FakeSerialCard>();
        auto port = fake_port(card);
        // Taken after the port is made, so that time spent on opening it does not count as
        // waiting.
        const auto start = card->clock;
        EXPECT_TRUE(c.run(port)) << c.line;
        const auto waited = card->clock - start;
        EXPECT_EQ(card->commands, Lines{c.line});
        // The lower bound catches giving up early, and the upper one catches waiting too long or
        // trying again: an 8 s command has to end in at least 8 s and under 8.102 s.
        EXPECT_GE(waited, c.timeout) << c.line;
        EXPECT_LT(waited, c.timeout + 102ms) << c.line;
    }
}

// Bad arguments must be caught before anything goes out, so the card needs no answers here.
TEST(AtOperations, CommandArgumentsRefusedBeforeSending) {
    struct Case {
        std::function<Result<void>(AtPort&)> run;
        const char* message;
    };
    // One more than the four sources that are allowed.
    const std::uint8_t five[] = {0, 1, 2, 3, 4};
    // The second row lacks both an edge and a group and must report the edge, so that check comes
    // first; the third has an edge and gets as far as the group check.
    const Case cases[] = {
        {[&](AtPort& p) { return at::set_conv_sources(p, five); }, "at most 4 CONV sources (4 edge detectors)"},
        {[](AtPort& p) { return at::add_conv_source(p, ConvSource{0, std::nullopt, false, false, 0, 0}); },
         "CONV source: no edge selected"},
        {[](AtPort& p) { return at::add_conv_source(p, ConvSource{0, std::nullopt, false, true, 0, 0}); },
         "CONV source: group 0 or 1"},
    };
    for (const auto& c : cases) {
        auto card = std::make_shared<FakeSerialCard>();
        auto port = fake_port(card);
        auto r = c.run(port);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), c.message);
        // written is compared as well as the error, to prove that not even part of a line was
        // sent.
        EXPECT_EQ(card->written, "");
    }
}

// One port serves several commands in turn, so each operation must also consume its answer up to
// the final OK and leave nothing for the next.
TEST(AtOperations, AnswersAreParsed) {
    auto card = std::make_shared<FakeSerialCard>();
    card->answers["AT+UPTIME?"] = {"+UPTIME: 3725.25 s\r\nOK\r\n"};
    card->answers["AT+HOSTIP?"] = {"+HOSTIP: 192.168.1.100\r\nOK\r\n"};
    card->answers["AT+SELFTEST?"] = {"+SELFTEST: FAIL, 2 failures (0x00000005)\r\nOK\r\n"};
    card->answers["AT+READ=S0,1"] = {"+READ: S0A mean 1.5 rms 2 min -3 max 4\r\n+READ: S0B no data\r\nOK\r\n"};
    card->answers["AT+SFP=3"] = {"+SFP: on/on\r\nOK\r\n"};
    auto port = fake_port(card);
    // The fraction has to survive: 3725.25 s is 3725250 ms.
    EXPECT_EQ(at::uptime(port).value(), 3725250ms);
    EXPECT_EQ(at::get_host_ip(port).value(), 0xC0A80164u);
    auto st = at::selftest_result(port).value();
    EXPECT_TRUE(st.ran);
    EXPECT_FALSE(st.passed);
    // The count of failures and the hexadecimal code are separate fields: 2 is read as decimal,
    // 0x00000005 as 5.
    EXPECT_EQ(st.failures, 2u);
    EXPECT_EQ(st.code, 5u);
    // Values are printed as mean/rms/min/max with six decimals. An input without data keeps its
    // place in the list and does not make the read fail.
    EXPECT_EQ(describe(at::read(port, Target::slot(0), Window::Ms100).value()),
              "S0A 1.500000/2.000000/-3.000000/4.000000; S0B no data");
    EXPECT_TRUE(at::set_lasers(port, true, true).has_value());
}

// Two ways to fail after an answer arrives. OK without the expected "+UPTIME:" line is a parse
// error that quotes the lines received; ERROR is a refusal that carries the command and the card's
// own explanation.
TEST(AtOperations, RefusalAndMissingLine) {
    auto card = std::make_shared<FakeSerialCard>();
    card->answers["AT+UPTIME?"] = {"busy\r\nOK\r\n"};
    card->answers["AT+SFP=1"] = {"+CME: laser fault\r\nERROR\r\n"};
    auto port = fake_port(card);
    EXPECT_EQ(at::uptime(port).error().display(),
              "cannot parse the answer: AT+UPTIME?: no \"+UPTIME:\" line in [\"busy\"]");
    auto refused = at::set_lasers(port, true, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "AT+SFP=1 -> ERROR (+CME: laser fault)");
}

// Registers are 4 bytes apart, so a count of 2 from 0x24 reads 0x24 and 0x28, each with its own
// command.
TEST(AtRegisters, ReadsEveryFourthAddressAndStopsAtTheFirstFailure) {
    auto card = std::make_shared<FakeSerialCard>();
    card->answers["AT+REG=0x0024"] = {"+REG: 0x0024=0x00000010\r\nOK\r\n"};
    card->answers["AT+REG=0x0028"] = {"+REG: 0x0028=0x00000011\r\nOK\r\n"};
    // Answers with address 0x0030 where 0x002C was asked. The echoed address is checked, so the
    // value is not taken for the wrong register.
    card->answers["AT+REG=0x002C"] = {"+REG: 0x0030=0x00000012\r\nOK\r\n"};
    auto port = fake_port(card);
    AtRegisters regs(port);
    EXPECT_EQ(regs.read_many(0x24, 2).value(), (std::vector<std::uint32_t>{0x10, 0x11}));
    EXPECT_EQ(regs.read(0x24).value(), 0x10u);

    // Drops the commands of the successful reads, so that the list below holds only those of the
    // failing call.
    card->commands.clear();
    auto r = regs.read_many(0x24, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "cannot parse the answer: +REG: 0x0030=0x00000012");
    // Four registers were requested but 0x0030 is never sent, and the values already read are not
    // returned, only the error.
    EXPECT_EQ(card->commands, (Lines{"AT+REG=0x0024", "AT+REG=0x0028", "AT+REG=0x002C"}));
}

// Addresses are 16 bits wide: the one after 0xFFFC is 0x10000, which wraps to 0x0000.
TEST(AtRegisters, AddressesWrapAndWritesReportTheCardsValues) {
    auto card = std::make_shared<FakeSerialCard>();
    card->answers["AT+REG=0xFFFC"] = {"+REG: 0xFFFC=0x00000001\r\nOK\r\n"};
    card->answers["AT+REG=0x0000"] = {"+REG: 0x0000=0x51423234\r\nOK\r\n"};
    card->answers["AT+REG=0x0124,0x00000001"] = {"+REG: 0x0124=0x00000001\r\nOK\r\n"};
    // The card answers the write of 5 with another value. That is no error: the caller gets what
    // the card reports and can compare it with what was written.
    card->answers["AT+REG=0x0000,0x00000005"] = {"+REG: 0x0000=0x51423234\r\nOK\r\n"};
    auto port = fake_port(card);
    AtRegisters regs(port);
    EXPECT_EQ(regs.read_many(0xFFFC, 2).value(), (std::vector<std::uint32_t>{1, 0x51423234}));
    // Entries are address and value pairs, and the results come back in the same order, one for
    // each entry.
    const RegEntry entries[] = {{0x124, 1}, {0x000, 5}};
    EXPECT_EQ(regs.write_many(entries).value(), (std::vector<std::uint32_t>{1, 0x51423234}));
    EXPECT_EQ(regs.write(0x124, 1).value(), 1u);
}

}  // namespace
}  // namespace kestrix::test
