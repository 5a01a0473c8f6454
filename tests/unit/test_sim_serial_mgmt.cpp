// The simulated card's management program: answers, state changes and refusals.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <string>
#include <vector>

#include "mgmt_program.hpp"
#include "test_sim_serial_fake.hpp"

namespace kestrix::sim {
namespace {

using Lines = std::vector<std::string>;

// Feeds command lines straight to `MgmtProgram`, with no terminal in between, and checks both the
// reply lines and what the command did to the board. The program works on the fixture's `board`,
// which is declared first so that it exists before the program and outlives it. Tests change
// registers to shape an answer, or send a setting and then query it. Parameterized suites cover
// the plain queries and the refused commands, and each case gets a fresh board and program.
struct MgmtTest : ::testing::Test {
    test::FakeBoard board;
    MgmtProgram program{board};

    // Reports a refusal together with the command but still returns the lines, so the caller's
    // comparison shows the error text too.
    Lines ok(const std::string& line) {
        const MgmtReply r = program.execute(line);
        EXPECT_TRUE(r.ok) << line;
        return r.lines;
    }
};

struct QueryCase {
    const char* command;
    Lines answer;
};
// GoogleTest finds this by argument lookup and prints the command for a failing case instead of
// the raw bytes of the struct.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.command; }

class MgmtQuery : public MgmtTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(MgmtQuery, AnswersInTheHostGrammar) {
    const MgmtReply r = program.execute(GetParam().command);
    EXPECT_TRUE(r.ok);
    // The reply holds only the information lines. The final OK or ERROR is not among them; `ok`
    // carries that result, which is why plain AT expects an empty list.
    EXPECT_EQ(r.lines, GetParam().answer);
}

// Commands are accepted in any case and with spaces around them. Register numbers are hexadecimal
// even without a prefix, so `10` is answered as 0x0010. S1B is slot 1, second input, which is
// channel 1 * 4 + 1 = 5, and with window 2 its mean is 500 - 50 + 2 = 452. A bare slot such as S0
// expands to its four inputs in order.
INSTANTIATE_TEST_SUITE_P(
    Queries, MgmtQuery,
    ::testing::Values(
        QueryCase{"AT", {}}, QueryCase{"  at  ", {}},
        QueryCase{"ATI",
                  {"Q7B240R data acquisition card, 12 channels in 3 slots", "PL firmware 1.4.2, build 2026-03-02 10:15:00",
                   "management program 1.3.0, built 2026-03-02 10:20:11"}},
        QueryCase{"AT+STATUS?",
                  {"+STATUS: IO_OK=1 CORE_PG=1 POSITIVE_PG=1 VIN_FAULT_N=1 SERVICE_IRQ_N=1",
                   "+STATUS: uptime 12.345 s, selftest 0x00000000, die temperature 41.5 C, SYS100 100.0000 MHz",
                   "+STATUS: ADC0..2: power on, receivers active, aligned 111, taps 12/14/13, running 0, FIFO errors 0x0",
                   "+STATUS: SFP lasers:off/off, host 127.0.0.1"}},
        QueryCase{"AT+UPTIME?", {"+UPTIME: 12.345"}}, QueryCase{"at+hostip?", {"+HOSTIP: 127.0.0.1"}},
        QueryCase{"AT+NET?",
                  {"+NET: in use: ip 127.0.0.1 gateway 127.0.0.254 mask 255.0.0.0 host 127.0.0.1", "+NET: stored: none"}},
        QueryCase{"AT+SELFTEST?", {"+SELFTEST: not run, 0 failed (0x00000000)"}},
        QueryCase{"AT+CONV?", {"+CONV: none"}}, QueryCase{"AT+REG=0x0000", {"+REG: 0x0000=0x51423234"}},
        QueryCase{"AT+REG=10", {"+REG: 0x0010=0x0000030C"}},
        QueryCase{"AT+READ=S1B,2", {"+READ: S1B mean 452.000 rms 6.500 min -15.25 max 305.00"}},
        QueryCase{"AT+READ=S0,0",
                  {"+READ: S0A mean -50.000 rms 1.500 min -20.25 max 300.00",
                   "+READ: S0B mean 50.000 rms 2.500 min -19.25 max 301.00",
                   "+READ: S0C mean 150.000 rms 3.500 min -18.25 max 302.00",
                   "+READ: S0D mean 250.000 rms 4.500 min -17.25 max 303.00"}}),
    test::ByText<&QueryCase::command>{});

TEST_F(MgmtTest, RangesListEveryInputAndFollowTheSetting) {
    // A slot without a letter sets all four of its inputs, here channels 4 to 7.
    EXPECT_TRUE(program.execute("AT+RANGE=S1,2").ok);
    // Input names are accepted in lower case too; s2d is channel 2 * 4 + 3 = 11.
    EXPECT_TRUE(program.execute("AT+RANGE=s2d,5").ok);
    const Lines lines = ok("AT+RANGE?");
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "+RANGE: S0A,10");
    EXPECT_EQ(lines[4], "+RANGE: S1A,2");
    EXPECT_EQ(lines[7], "+RANGE: S1D,2");
    EXPECT_EQ(lines[8], "+RANGE: S2A,10");
    EXPECT_EQ(lines[11], "+RANGE: S2D,5");
    EXPECT_TRUE(program.execute("AT+RANGE=ALL,5").ok);
    // Reading the board directly shows that the setting reached it, not just the listing.
    for (std::uint8_t ch = 0; ch < kChannels; ++ch) EXPECT_EQ(board.range(ch), Range::V5);
}

TEST_F(MgmtTest, LasersAndHostShowInTheStatus) {
    // The argument is a bit mask: bit 0 for the first laser, bit 1 for the second. So 2 turns on
    // only the second, which the register holds as 0x20.
    ASSERT_TRUE(program.execute("AT+SFP=2").ok);
    EXPECT_EQ(board.reg_read(REG_LASER), 0x20u);
    ASSERT_TRUE(program.execute("AT+HOSTIP=10.1.2.3").ok);
    // The first number of the dotted form goes into the top byte, so 10 becomes 0x0A in bits 24 to
    // 31.
    EXPECT_EQ(board.reg_read(REG_HOST_IP), 0x0A010203u);
    EXPECT_EQ(ok("AT+STATUS?").at(3), "+STATUS: SFP lasers:off/on, host 10.1.2.3");
    EXPECT_EQ(ok("AT+HOSTIP?"), Lines{"+HOSTIP: 10.1.2.3"});
}

TEST_F(MgmtTest, StatusReflectsPowerAlignmentClockFifoAndRun) {
    // 0xB is binary 1011, which clears bit 2, POSITIVE_PG. The 5 (binary 101) aligns slots 0 and 2
    // but not 1, and the 2 is the FIFO error field.
    board.regs[REG_BOARD_STATUS] = 0xB | (5u << 16) | (2u << 22);
    // In units of 100 Hz, 1000500 makes 100.0500 MHz.
    board.regs[REG_SAMPLE_CLOCK] = 1000500;
    board.regs[REG_ACQ_CONTROL] = kAcqRunning;
    const Lines lines = ok("AT+STATUS?");
    EXPECT_EQ(lines[0], "+STATUS: IO_OK=1 CORE_PG=1 POSITIVE_PG=0 VIN_FAULT_N=1 SERVICE_IRQ_N=1");
    EXPECT_NE(lines[1].find("SYS100 100.0500 MHz"), std::string::npos);
    EXPECT_EQ(lines[2],
              "+STATUS: ADC0..2: power on, receivers active, aligned 101, taps 12/0/13, running 1, FIFO errors 0x2");
    ASSERT_TRUE(program.execute("AT+ADC=0").ok);
    // Power off clears the alignment bits, and the taps follow them to 0. The run flag and the
    // FIFO errors are separate state and stay as they were.
    EXPECT_EQ(ok("AT+STATUS?")[2],
              "+STATUS: ADC0..2: power off, receivers idle, aligned 000, taps 0/0/0, running 1, FIFO errors 0x2");
    // Reading without power is answered normally with `no data`; it is not an error.
    EXPECT_EQ(ok("AT+READ=S0A,1"), Lines{"+READ: S0A no data"});
}

TEST_F(MgmtTest, NetworkSettingsInUseFlashAndDefaults) {
    // Each command changes one field and leaves the others alone, so the host keeps its default in
    // the line below.
    for (const char* c : {"AT+IP=127.0.0.9", "AT+GW=127.0.0.1", "AT+MASK=255.255.0.0"}) EXPECT_TRUE(program.execute(c).ok);
    const char* in_use = "+NET: in use: ip 127.0.0.9 gateway 127.0.0.1 mask 255.255.0.0 host 127.0.0.1";
    // Settings in use and stored settings are separate; until AT+NETSAVE the flash side stays
    // empty.
    EXPECT_EQ(ok("AT+NET?"), (Lines{in_use, "+NET: stored: none"}));
    ASSERT_TRUE(program.execute("AT+NETSAVE").ok);
    EXPECT_EQ(ok("AT+NET?"), (Lines{in_use, "+NET: stored: ip 127.0.0.9 gateway 127.0.0.1 mask 255.255.0.0 host 127.0.0.1"}));
    ASSERT_TRUE(program.execute("AT+NETDEFAULT").ok);
    // The defaults are not written to flash: the stored copy is removed and only the settings in
    // use are reset.
    EXPECT_FALSE(board.stored.has_value());
    EXPECT_EQ(board.net, board.defaults);
}

TEST_F(MgmtTest, SelftestReportsAndStoresItsResult) {
    const Lines report = ok("AT+SELFTEST");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), "==== self-test result: 0 failed, PASSED ====");
    // Bit 31 marks that the test has run and bit 30 that it passed; the low bits count failures,
    // here 0.
    EXPECT_EQ(board.reg_read(REG_SELFTEST), 0xC0000000u);
    EXPECT_EQ(ok("AT+SELFTEST?"), Lines{"+SELFTEST: PASS, 0 failed (0xC0000000)"});

    board.regs[REG_BOARD_STATUS] = 0xF | (3u << 16);  // ADC2 not aligned
    // `ok` also holds for a failing self-test, because the command itself was carried out. The
    // verdict is in the report's last line.
    const Lines failed = ok("AT+SELFTEST");
    EXPECT_NE(std::find(failed.begin(), failed.end(), "[FAIL] ADC2 not aligned"), failed.end());
    EXPECT_EQ(failed.back(), "==== self-test result: 1 failed, FAILED ====");
    // With one failure bit 30 stays clear and the count is 1, giving 0x80000001. The query reads
    // the result of the latest run, replacing the earlier pass.
    EXPECT_EQ(ok("AT+SELFTEST?"), Lines{"+SELFTEST: FAIL, 1 failed (0x80000001)"});
}

TEST_F(MgmtTest, ConvSourcesAddReplaceDeleteAndSetByInput) {
    ASSERT_TRUE(program.execute("AT+CONVADD=S0A,0,R,1000,50").ok);
    ASSERT_TRUE(program.execute("AT+CONVADD=S1C,1,RF,-200,7").ok);
    ASSERT_TRUE(program.execute("AT+CONVADD=S0A,1,F,-5,0").ok);  // same input: replaced in place
    // The replaced S0A keeps its place ahead of S1C, so the listing follows the order in which the
    // inputs were first added.
    EXPECT_EQ(ok("AT+CONV?"), (Lines{"+CONV: S0A,1,F,-5,0", "+CONV: S1C,1,RF,-200,7"}));
    ASSERT_TRUE(program.execute("AT+CONV=S1C,S2D").ok);
    // AT+CONV= names the complete set. S0A is dropped because it is not listed, S1C keeps the
    // settings it was added with, and the new S2D gets the defaults 0,R,0,200.
    EXPECT_EQ(ok("AT+CONV?"), (Lines{"+CONV: S1C,1,RF,-200,7", "+CONV: S2D,0,R,0,200"}));
    ASSERT_TRUE(program.execute("AT+CONVDEL=S1C").ok);
    EXPECT_EQ(ok("AT+CONV?"), Lines{"+CONV: S2D,0,R,0,200"});
    // Deleting an input that is no longer a source is refused rather than ignored.
    EXPECT_FALSE(program.execute("AT+CONVDEL=S1C").ok);
    ASSERT_TRUE(program.execute("AT+CONV=NONE").ok);
    EXPECT_EQ(ok("AT+CONV?"), Lines{"+CONV: none"});
    // Four sources fill the table, which the next two checks depend on.
    for (const char* in : {"S0A", "S0B", "S0C", "S0D"})
        ASSERT_TRUE(program.execute(std::string("AT+CONVADD=") + in + ",0,R,0,0").ok);
    // A fifth input does not fit.
    EXPECT_FALSE(program.execute("AT+CONVADD=S1A,0,R,0,0").ok);
    // Replacing the settings of an input already in the full table needs no new entry, so it is
    // accepted.
    EXPECT_TRUE(program.execute("AT+CONVADD=S0B,0,F,0,0").ok);
}

TEST_F(MgmtTest, RegisterWriteAnswersTheValueReadBack) {
    EXPECT_EQ(ok("AT+REG=0x0124,0x00000001"), Lines{"+REG: 0x0124=0x00000001"});
    EXPECT_EQ(board.regs[REG_ACQ_CONTROL], 1u);
    // An upper-case prefix and a value without one are both read as hexadecimal. The answer has a
    // fixed form, with four digits for the address and eight for the value.
    EXPECT_EQ(ok("AT+REG=0X21C,ABCD0000"), Lines{"+REG: 0x021C=0xABCD0000"});
}

class MgmtRefusal : public MgmtTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MgmtRefusal, AnswersError) {
    const MgmtReply r = program.execute(GetParam());
    EXPECT_FALSE(r.ok);
    // A refusal is exactly one line with the reason, so a host never gets a partial answer
    // followed by an error.
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_TRUE(r.lines[0].starts_with("+ERROR: ")) << r.lines[0];
}

// Each entry breaks one kind of rule: unknown names, missing or trailing text, incomplete or
// oversized dotted addresses, and numbers beyond their limits, such as a laser mask above 3 or a
// window above 2. AT+CONV= refuses duplicates and more than four inputs. Register addresses must
// fit 16 bits and fall on a register, so 0x0002 is refused, and values must fit 32 bits.
INSTANTIATE_TEST_SUITE_P(BadCommands, MgmtRefusal,
                         ::testing::Values("AT+FOO", "ATX", "AT+STATUS", "AT+STATUS?x", "AT+IP=1.2.3", "AT+IP=256.0.0.1",
                                           "AT+HOSTIP=", "AT+SFP=4", "AT+SFP=on", "AT+RANGE=S0A,7", "AT+RANGE=S0A",
                                           "AT+RANGE=S3A,5", "AT+RANGE=S0A,+", "AT+READ=S0A,3", "AT+READ=ALL",
                                           "AT+ADC=2", "AT+CONV=S0A,S0A", "AT+CONV=S0A,S0B,S0C,S0D,S1A",
                                           "AT+CONVADD=S0A,2,R,0,0", "AT+CONVADD=S0A,-1,R,0,0", "AT+CONVADD=S0A,0,X,0,0",
                                           "AT+CONVADD=S0A,0,R,9000,0", "AT+CONVADD=S0A,0,R,0,9000",
                                           "AT+CONVADD=S0A, 0,R,0,0x", "AT+CONVADD=S0A,0,R,0", "AT+CONVDEL=S9Z",
                                           "AT+REG=", "AT+REG=0x10000", "AT+REG=0x0002", "AT+REG=0x0000,0x100000000",
                                           "AT+REG=0x0000,1,2", "AT+REG=zz"),
                         test::ByText<>{});

TEST_F(MgmtTest, HelpListsEveryCommand) {
    const Lines help = ok("AT+HELP");
    // The trailing space in `AT ` and `AT+SELFTEST ` matters: without it the longer names starting
    // the same way would satisfy the check, and a missing entry would go unnoticed.
    for (const char* name : {"AT ", "ATI", "AT+HELP", "AT+STATUS?", "AT+UPTIME?", "AT+HOSTIP?", "AT+HOSTIP=", "AT+IP=",
                             "AT+GW=", "AT+MASK=", "AT+NET?", "AT+NETSAVE", "AT+NETDEFAULT", "AT+SFP=", "AT+RANGE?",
                             "AT+RANGE=", "AT+READ=", "AT+SELFTEST ", "AT+SELFTEST?", "AT+ADC=", "AT+CONV?", "AT+CONV=",
                             "AT+CONVADD=", "AT+CONVDEL=", "AT+REG="}) {
        const bool listed =
            std::any_of(help.begin(), help.end(), [&](const std::string& l) { return l.starts_with(name); });
        EXPECT_TRUE(listed) << name;
    }
}

TEST_F(MgmtTest, BootLogEndsWithTheReadyLine) {
    const Lines skipped = program.boot_log(false);
    ASSERT_FALSE(skipped.empty());
    EXPECT_EQ(skipped.back(), "ready, AT+HELP lists the commands");
    // Skipping the boot self-test leaves the result register at 0, which AT+SELFTEST? reports as
    // not run.
    EXPECT_EQ(board.reg_read(REG_SELFTEST), 0u);

    const Lines log = program.boot_log(true);
    EXPECT_EQ(log.back(), "ready, AT+HELP lists the commands");
    // The self-test report comes just before the ready line, so its verdict is the last line but
    // one.
    EXPECT_EQ(log[log.size() - 2], "==== self-test result: 0 failed, PASSED ====");
    EXPECT_EQ(board.reg_read(REG_SELFTEST), 0xC0000000u);
}

}  // namespace
}  // namespace kestrix::sim
