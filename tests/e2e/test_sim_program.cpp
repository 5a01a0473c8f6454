// The kestrix-sim program as a person runs it.
#include <gtest/gtest.h>

#include <regex>

#include "process.hpp"

namespace kestrix::test {
namespace {

// Takes the arguments by value so the program's path can go in front as argv[0]; callers pass only
// what a user would type after the program name.
ProcessResult run_sim(std::vector<std::string> args) {
    args.insert(args.begin(), KESTRIX_SIM_BIN);
    return run_process(args);
}

TEST(SimProgram, RunsACommandWithTheCardsEnvironment) {
    // Port 0 lets the system choose free ports, so the test cannot collide with another card.
    // Status 3 is one that neither success nor a refusal (2) gives, so it can only be the shell's
    // own.
    auto r = run_sim({"--ctrl-port", "0", "--data-port", "0", "--", "sh", "-c",
                      "echo $KESTRIX_IP $KESTRIX_CTRL_PORT $KESTRIX_DATA_PORT; exit 3"});
    EXPECT_EQ(r.status, 3);
    std::smatch m;
    // regex_match needs the whole output to fit, so one extra line on standard output fails here.
    // The matches point into r.out, which must stay unchanged while m is used.
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("127\\.0\\.0\\.1 ([0-9]+) ([0-9]+)\n"))) << r.out;
    // The command must see the port really bound, not the 0 that was asked for.
    EXPECT_NE(m[1], "0");
    EXPECT_NE(m[1], m[2]);
    // The same endpoints on standard error, one line ready for a shell.
    EXPECT_NE(r.err.find("export KESTRIX_IP=127.0.0.1 KESTRIX_CTRL_PORT=" + m[1].str() +
                         " KESTRIX_DATA_PORT=" + m[2].str()),
              std::string::npos)
        << r.err;
}

TEST(SimProgram, InputWaveformsAreAccepted) {
    // One input takes several comma-separated waveforms, and the option may be repeated. The
    // lower-case s2d checks that case does not matter in input names.
    auto r = run_sim({"--ctrl-port", "0", "--data-port", "0", "--input", "S0A:dc=0.5,sine=2@1000@0.25,square=3@5000,noise=0.01",
                      "--input", "s2d:dc=-1", "--", "true"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SimProgram, HelpListsEveryOption) {
    auto r = run_sim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--ip", "--ctrl-port", "--data-port", "--fast", "--first-seq", "--input", "--seed",
                               "--drop-first", "--duplicate", "--reorder", "--drop-tail", "--foreign", "--silent",
                               "--identity", "--stats-churn", "--capture-stuck", "--reject-start"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(SimProgram, RefusesWhatItCannotServe) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each message is compared whole with its prefix and newline, so rewording one in the program
    // means changing it here too.
    for (const Case& c : {
             Case{{"--ip", "192.168.1.128"}, "--ip 192.168.1.128: a loopback address 127.x.x.x"},
             Case{{"--drop-first", "1.5"}, "--drop-first 1.5: a probability 0..1"},
             Case{{"--input", "S3A:dc=1"}, "--input S3A:dc=1: an input name S0A..S2D"},
             Case{{"--input", "S0A:sine=1"}, "sine 1: amplitude@frequency"},
             Case{{"--input", "S0A:sine=1@6e7"}, "sine 1@6e7: frequency 0..50e6 Hz"},
             Case{{"--input", "S0A:hum=1"}, "waveform hum=1: dc, sine, square or noise"},
             Case{{"--frobnicate"}, "unknown option --frobnicate (see --help)"},
             Case{{"--"}, "--: no command after it"},
         }) {
        auto r = run_sim(c.args);
        // Status 2 marks a refused command line, distinct from the 127 of a command that cannot be
        // run.
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, std::string("kestrix-sim: ") + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(SimProgram, CommandNotFoundIsReported) {
    auto r = run_sim({"--ctrl-port", "0", "--data-port", "0", "--", "/nonexistent/program"});
    // 127 is the shell's usual status for a command not found.
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err.find("cannot run /nonexistent/program"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestrix::test
