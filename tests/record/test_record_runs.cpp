// kestrix-record run as a process against the simulated card: every point of the file
// against the card's signal, and the file after Ctrl-C, kill -9, a full disk and a card
// that goes away.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "acquire_support.hpp"
#include "kestrix/regmap.hpp"
#include "process.hpp"
#include "recording_reader.hpp"

namespace kestrix::test {
namespace {

using namespace std::chrono_literals;

const std::vector<unsigned> kAll = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

std::vector<std::string> recorder(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTRIX_RECORD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The card's environment, without a serial port (the ranges are then unknown).
std::map<std::string, std::string> card_env(const LoopbackCard& card) {
    auto env = card.env();
    env["KESTRIX_PORT"] = "";
    return env;
}

// Waits (generously) until a reader following the file sees at least `points` points.
bool wait_for_points(const std::string& path, std::size_t points) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path))
            if (auto r = read_recording(path, true); r && r->points() >= points) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool wait_for_text(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The count in "保存了 N 点" / "保存了收到的全部 N 点".
std::optional<std::size_t> kept_points(const std::string& err) {
    static const std::regex kept("保存了[^0-9]*(\\d+) 点");
    std::smatch m;
    if (!std::regex_search(err, m, kept)) return std::nullopt;
    return std::stoull(m[1]);
}

// The file of a run that stopped on a failure holds exactly the points the recorder said it
// kept, some, each equal to the signal; and, when given, the end the file's summary names.
void expect_keeps_what_it_said(const std::string& err, const std::string& path, const std::vector<unsigned>& channels,
                               const std::optional<std::string>& end) {
    const auto kept = kept_points(err);
    ASSERT_TRUE(kept) << err;
    EXPECT_GT(*kept, 0u);
    const auto rec = read_recording(path);
    ASSERT_TRUE(rec) << "the file does not open";
    EXPECT_EQ(rec->points(), *kept);
    EXPECT_EQ(mismatches(*rec, channels), 0u);
    if (end) {
        EXPECT_EQ(rec->end, *end);
    }
}

// What a user runs on a file left by a process that could not close it.
void repair(const std::string& path) {
    if (std::string(KESTRIX_H5CLEAR).empty()) GTEST_SKIP() << "h5clear (Debian: hdf5-tools) is not installed";
    const auto r = run_process({KESTRIX_H5CLEAR, "-s", "-i", path});
    ASSERT_EQ(r.status, 0) << r.err;
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<unsigned> channels;
    std::size_t points;
    const char* mode;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EveryPoint : public ::testing::TestWithParam<Case> {};

TEST_P(EveryPoint, EqualsTheSimulatedSignal) {
    const Case& c = GetParam();
    LoopbackCard card;
    const std::string path = temp_path("run.h5");
    auto args = c.args;
    args.insert(args.end(), {"-o", path});
    auto env = card_env(card);
#if defined(__SANITIZE_ADDRESS__)
    // The Blosc filter plugin that HDF5 loads for lz4 keeps two blocks it never frees, and
    // is unloaded before the leak check could name it: not the recorder's leak, nor the
    // reader's below, which loads the same plugin.
    if (std::find(c.args.begin(), c.args.end(), "lz4") != c.args.end()) env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
    const auto r = run_process(recorder(args), env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(fmt::format("已写入 {}：{} 点，", path, c.points))) << r.out;
    const auto rec = [&] {
#if defined(__SANITIZE_ADDRESS__)
        __lsan::ScopedDisabler plugin_blocks;
#endif
        return read_recording(path);
    }();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->points(), c.points);
    EXPECT_EQ(mismatches(*rec, c.channels), 0u);
    EXPECT_EQ(rec->end, "complete");
    EXPECT_EQ(rec->points_group0, c.points);
    EXPECT_EQ(rec->mode, c.mode);
    std::vector<std::string> names;
    for (unsigned ch : c.channels) names.push_back(input_name(static_cast<std::uint8_t>(ch)));
    EXPECT_EQ(rec->channel_names, names);
    EXPECT_EQ(rec->ranges, std::vector<std::string>(c.channels.size(), "unknown"));
    EXPECT_EQ(std::count(rec->invalid.begin(), rec->invalid.end(), 1), 0);
    std::filesystem::remove(path);
}

// Point counts cross a chunk's end (65536 points), so that a chunk written whole and
// one written in part at the end are both read back.
INSTANTIATE_TEST_SUITE_P(
    Runs, EveryPoint,
    ::testing::Values(Case{"all_inputs", {"-n", "150000"}, kAll, 150000, "rate"},
                      Case{"two_inputs_lz4", {"--ch", "S0B,s2d", "--rate", "2e5", "-n", "70000", "-z", "lz4"}, {1, 11}, 70000, "rate"},
                      Case{"slot_jumbo_gzip", {"--ch", "S1", "--jumbo", "-n", "1e5", "-z", "gzip"}, {4, 5, 6, 7}, 100000, "rate"},
                      Case{"triggered", {"--conv", "S0A", "--ch", "S0A,S1B", "--raw", "-n", "1500"}, {0, 5}, 1500, "trigger"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Record, WithoutTimeStampsHoldsTheCodesOnly) {
    LoopbackCard card;
    const std::string path = temp_path("run.h5");
    const auto r = run_process(recorder({"--ch", "S2A", "--no-ts", "-n", "5000", "-o", path}), card_env(card));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rec = read_recording(path);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->points(), 5000u);
    EXPECT_FALSE(rec->has_times);
    // S2A sits at 3.3 V: about 2102 codes, whatever the sample.
    for (std::int16_t code : rec->codes) ASSERT_NEAR(code, 2102, 3);
    std::filesystem::remove(path);
}

TEST(Record, AnUnwritablePathFailsBeforeTheCardStarts) {
    LoopbackCard card;
    const auto r = run_process(recorder({"-n", "1000", "-o", "/nonexistent-folder/run.h5"}), card_env(card));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "错误：不能写 /nonexistent-folder/run.h5：No such file or directory (os error 2)\n");
    EXPECT_EQ(card.state().read_register(REG_ACQ_POINTS), 0u) << "the card produced points";
}

TEST(Record, AnExistingFileIsKeptUnlessForced) {
    LoopbackCard card;
    const std::string path = temp_path("run.h5");
    std::ofstream(path) << "earlier results";
    auto r = run_process(recorder({"-n", "1000", "-o", path}), card_env(card));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("错误：{} 已存在；要覆盖它请加 -f\n", path));
    EXPECT_EQ(read_file(path), "earlier results");
    r = run_process(recorder({"-n", "1000", "-f", "-o", path}), card_env(card));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rec = read_recording(path);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->points(), 1000u);
    std::filesystem::remove(path);
}

// Ctrl-C once stops the run and waits for the card's end; twice stops waiting. Either
// way the file closes properly: it opens without repair and holds every point.
class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, LeavesAClosedFileWithEveryPoint) {
    LoopbackCard card;
    const std::string path = temp_path("run.h5");
    const std::string err = temp_path("err.txt");
    Child child(recorder({"--rate", "2e5", "-o", path}), card_env(card), temp_path("out.txt"), err);
    ASSERT_TRUE(wait_for_points(path, 1000)) << read_file(err);
    child.signal(SIGINT);
    if (GetParam() == 2) {
        ASSERT_TRUE(wait_for_text(err, "收到 Ctrl-C"));
        child.signal(SIGINT);
    }
    const auto r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rec = read_recording(path);
    ASSERT_TRUE(rec) << "the file does not open";
    EXPECT_GE(rec->points(), 1000u);
    EXPECT_EQ(rec->points_group0, rec->points());
    EXPECT_EQ(mismatches(*rec, kAll), 0u);
    // The end packets may come before the second Ctrl-C does.
    EXPECT_TRUE(rec->end == "interrupted" || (GetParam() == 2 && rec->end == "interrupted twice")) << *rec->end;
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(CtrlC, Interrupted, ::testing::Values(1, 2));

TEST(Record, KillNineLeavesAFileThatOpensAfterTheDocumentedRepair) {
    auto card = std::make_unique<LoopbackCard>();
    const std::string path = temp_path("run.h5");
    std::size_t seen = 0;
    {
        Child child(recorder({"-o", path}), card_env(*card), temp_path("out.txt"), temp_path("err.txt"));
        ASSERT_TRUE(wait_for_points(path, 70000));
        seen = read_recording(path, true)->points();
        child.signal(SIGKILL);
        EXPECT_EQ(child.wait().status, 128 + SIGKILL);
    }
    // The card streams on to the killed recorder's port, which the system may give to
    // the next test's recorder: it goes now.
    card.reset();
    // A reader that follows growing files opens it as it is.
    ASSERT_TRUE(read_recording(path, true));
    repair(path);
    const auto rec = read_recording(path);
    ASSERT_TRUE(rec) << "the file does not open after h5clear -s -i";
    EXPECT_GE(rec->points(), seen);
    EXPECT_EQ(mismatches(*rec, kAll), 0u);
    EXPECT_FALSE(rec->end) << "a killed recorder wrote no summary";
    std::filesystem::remove(path);
}

TEST(Record, AVanishedCardEndsWithTheTimeOutAndAClosedFile) {
    auto card = std::make_unique<LoopbackCard>();
    const std::string path = temp_path("run.h5");
    const std::string err = temp_path("err.txt");
    Child child(recorder({"--rate", "2e5", "--timeout", "2", "-o", path}), card_env(*card), temp_path("out.txt"), err);
    ASSERT_TRUE(wait_for_points(path, 1000)) << read_file(err);
    card.reset();
    const auto r = child.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("错误：采集超时：2 s 内没有收到新的数据"), std::string::npos) << r.err;
    expect_keeps_what_it_said(r.err, path, kAll, "no data");
    std::filesystem::remove(path);
}

// A write the system refuses (here: past the largest file the process may write): the
// run stops and says how many points the file keeps, which a repaired file then holds.
TEST(Record, AFailedWriteStopsTheRunAndKeepsWhatWasWritten) {
    LoopbackCard card;
    const std::string path = temp_path("run.h5");
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -f 12000 && exec \"$0\" \"$@\""};
    for (const auto& a : recorder({"--rate", "2e5", "-o", path})) argv.push_back(a);
    const auto r = run_process(argv, card_env(card));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(fmt::format("错误：写 {} 失败（", path)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(fmt::format("但没能正常关闭：先运行 h5clear -s -i {} 再打开它", path)), std::string::npos) << r.err;
    repair(path);
    expect_keeps_what_it_said(r.err, path, kAll, std::nullopt);
    std::filesystem::remove(path);
}

// A small file system of its own (tmpfs, which needs root), so that the disk fills up.
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = temp_path("disk");
        std::filesystem::create_directories(folder_);
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=40m") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount(folder_.c_str());
        std::filesystem::remove_all(folder_);
    }
    std::string folder_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, ARunTooLongForTheDiskIsRefusedBeforeItStarts) {
    LoopbackCard card;
    const auto r = run_process(recorder({"-n", "1e6", "-o", folder_ + "/run.h5"}), card_env(card));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("错误：磁盘空间不足：这次记录约需 50.0 MB")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/run.h5"));
    EXPECT_EQ(card.state().read_register(REG_ACQ_POINTS), 0u);
}

TEST_F(SmallDisk, AFillingDiskStopsTheRunWithAClosedFile) {
    LoopbackCard card;
    const std::string path = folder_ + "/run.h5";
    const auto r = run_process(recorder({"--rate", "2e5", "--ch", "S0A,S0B", "-o", path}), card_env(card));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("所在的磁盘快满了"), std::string::npos) << r.err;
    expect_keeps_what_it_said(r.err, path, {0, 1}, "write failed");
}

}  // namespace
}  // namespace kestrix::test
