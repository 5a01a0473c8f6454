#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace kestrix::test {
namespace {

// The help text as the document gives it; it ends without a line feed.
std::string golden_help() {
    std::ifstream in(KESTRIX_GOLDEN_DIR "/help.txt", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// No test here may reach a card: the serial port and the card's address point nowhere.
const std::map<std::string, std::string> kNowhere = {{"KESTRIX_IP", "127.0.0.1"},
                                                     {"KESTRIX_PORT", "/nonexistent/kestrix-test-port"}};

struct FrontCase {
    std::string name;
    std::vector<std::string> args;
    std::string out;  // "<help>" stands for the help text and one line feed
    std::string err;
    int status;
};

class CliFront : public ::testing::TestWithParam<FrontCase> {};

TEST_P(CliFront, ExactOutputsAndStatus) {
    const auto& c = GetParam();
    const auto r = run_kestrix(c.args, kNowhere);
    EXPECT_EQ(r.out, c.out == "<help>" ? golden_help() + "\n" : c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Kestrix, CliFront,
    ::testing::Values(
        FrontCase{"NoArguments", {}, "<help>", "", 0}, FrontCase{"HelpWord", {"help"}, "<help>", "", 0},
        FrontCase{"HelpWordWithMoreWords", {"help", "acquire"}, "<help>", "", 0},
        FrontCase{"HelpOption", {"--help"}, "<help>", "", 0}, FrontCase{"ShortHelp", {"-h"}, "<help>", "", 0},
        // The help option is handled before dispatch: the unknown word x is never examined.
        FrontCase{"HelpBeforeDispatch", {"x", "--help"}, "<help>", "", 0},
        FrontCase{"HelpWithOtherOptions", {"--ip", "127.0.0.1", "link", "-h"}, "<help>", "", 0},
        FrontCase{"Version", {"--version"}, "kestrix 0.2.2\n", "", 0},
        FrontCase{"VersionBeforeDispatch", {"-V", "reg", "0"}, "kestrix 0.2.2\n", "", 0},
        FrontCase{"VersionBeforeHelp", {"--help", "--version"}, "kestrix 0.2.2\n", "", 0},
        FrontCase{"VersionBeforeUnknownCommand", {"frobnicate", "-V"}, "kestrix 0.2.2\n", "", 0},
        FrontCase{"UnknownCommand", {"frobnicate"}, "", "错误：不认识的命令 \"frobnicate\"（kestrix help 查看用法）\n", 1},
        FrontCase{"SingleDashIsAWord", {"-x"}, "", "错误：不认识的命令 \"-x\"（kestrix help 查看用法）\n", 1},
        FrontCase{"CommandWordsAreCaseSensitive", {"HELP"}, "", "错误：不认识的命令 \"HELP\"（kestrix help 查看用法）\n", 1},
        FrontCase{"ChineseCommandWord", {"帮助"}, "", "错误：不认识的命令 \"帮助\"（kestrix help 查看用法）\n", 1},
        FrontCase{"UnknownOption", {"--frequency"}, "", "错误：不认识的选项 --frequency（kestrix help 查看用法）\n", 1},
        FrontCase{"FlagWithValue", {"--watch=1"}, "", "错误：不认识的选项 --watch=1（kestrix help 查看用法）\n", 1},
        FrontCase{"DoubleDashAlone", {"--"}, "", "错误：不认识的选项 --（kestrix help 查看用法）\n", 1},
        // A parse failure ends the program before --version or --help is looked at.
        FrontCase{"ParseFailureBeforeVersion", {"-V", "--frequency"}, "",
                  "错误：不认识的选项 --frequency（kestrix help 查看用法）\n", 1},
        FrontCase{"MissingValue", {"--ip"}, "", "错误：选项 --ip 后面缺少值\n", 1},
        FrontCase{"MissingValueOfShortForm", {"acquire", "-o"}, "", "错误：选项 --out 后面缺少值\n", 1},
        FrontCase{"MissingValueAfterHelp", {"--help", "--port"}, "", "错误：选项 --port 后面缺少值\n", 1},
        // The value of --ip swallows --help, so the unknown command is what remains.
        FrontCase{"ValueSwallowsAnOption", {"--ip", "--help", "x"}, "",
                  "错误：不认识的命令 \"x\"（kestrix help 查看用法）\n", 1}),
    [](const auto& info) { return info.param.name; });

// After the command word at, -V, --help and unknown options are the AT handler's words:
// whatever that handler makes of them, the front end neither answers nor rejects them.
TEST(CliFrontAt, PassesEverythingAfterTheWordOn) {
    const auto help_or_version = run_kestrix({"at", "-V", "--help"}, kNowhere);
    EXPECT_EQ(help_or_version.out, "");
    EXPECT_EQ(help_or_version.status, 1);
    EXPECT_TRUE(help_or_version.err.starts_with("错误：")) << help_or_version.err;
    EXPECT_EQ(help_or_version.err.find('\n'), help_or_version.err.size() - 1) << help_or_version.err;

    const auto unknown = run_kestrix({"at", "--frequency", "--ip"}, kNowhere);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err.find("不认识的选项"), std::string::npos) << unknown.err;
    EXPECT_EQ(unknown.err.find("缺少值"), std::string::npos) << unknown.err;

    // Before the word, the same arguments are the front end's.
    EXPECT_EQ(run_kestrix({"-V", "at"}, kNowhere).out, "kestrix 0.2.2\n");
    EXPECT_EQ(run_kestrix({"--frequency", "at"}, kNowhere).err,
              "错误：不认识的选项 --frequency（kestrix help 查看用法）\n");
}

TEST(CliFrontOutput, AFailedWriteOfStandardOutputIsAFailure) {
    const auto r = run_process({"/bin/sh", "-c", "exec \"$0\" --version > /dev/full", KESTRIX_BIN}, kNowhere);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "错误：I/O error: No space left on device (os error 28)\n");
}

// kestrix help writing into a pipe whose reader is gone, with SIGPIPE handled as
// `on_sigpipe` says: its status (128 + signal when a signal ended it) and its errors.
std::pair<int, std::string> help_into_a_pipe_nobody_reads(void (*on_sigpipe)(int)) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    ::close(out[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::signal(SIGPIPE, on_sigpipe);
        ::execl(KESTRIX_BIN, KESTRIX_BIN, "help", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) != 0;) {
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// kestrix help | true: the reader left, and the program ends by SIGPIPE without a
// word, like any Unix tool; with SIGPIPE ignored the failed write is a failure.
TEST(CliFrontOutput, AReaderThatLeftEndsTheProgramBySigpipe) {
    const auto [status, err] = help_into_a_pipe_nobody_reads(SIG_DFL);
    EXPECT_EQ(status, 128 + SIGPIPE);
    EXPECT_EQ(err, "");
    const auto [ignored_status, ignored_err] = help_into_a_pipe_nobody_reads(SIG_IGN);
    EXPECT_EQ(ignored_status, 1);
    EXPECT_EQ(ignored_err, "错误：I/O error: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace kestrix::test
