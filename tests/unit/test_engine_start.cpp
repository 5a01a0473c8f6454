// The order of the start sequence, with a stand-in stream that records when it
// is opened and closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_start.hpp"
#include "fake_registers.hpp"

namespace kestrix {
namespace {

using test::FakeRegisters;
using Log = std::vector<std::string>;

// Writes its opening and closing into the same log as the register accesses, which makes their
// relative order testable. The log must outlive the stream.
class FakeStream {
public:
    explicit FakeStream(Log* log) : log_(log) { log_->push_back("open"); }
    // Takes the log pointer away from the source, so a stream moved through Result logs "close"
    // once, from its last owner, and not for each emptied temporary.
    FakeStream(FakeStream&& other) noexcept : log_(std::exchange(other.log_, nullptr)) {}
    FakeStream& operator=(FakeStream&&) = delete;
    ~FakeStream() {
        if (log_) log_->push_back("close");
    }

private:
    Log* log_;
};

// An empty error means the sequence should succeed; message is compared only when an error is
// expected.
struct StartCase {
    const char* name;
    std::vector<std::uint32_t> control_reads;  // successive reads of 0x124
    Log expected_log;
    std::optional<ErrorKind> error;
    std::string message;
};

class StartSequence : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartSequence, RegistersAndStreamInOrder) {
    const StartCase& c = GetParam();
    FakeRegisters regs;
    regs.control_reads.assign(c.control_reads.begin(), c.control_reads.end());
    // The stream is opened by a callback, so start_sequence itself decides when that happens, or
    // whether it happens at all.
    auto result = start_sequence(regs, [&]() -> Result<FakeStream> { return FakeStream(&regs.log); });
    if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), *c.error);
        EXPECT_EQ(result.error().message(), c.message);
    } else {
        ASSERT_TRUE(result) << result.error().display();
        // On success the result still owns the stream. Replacing it with an error destroys the
        // stream, so "close" is in the log before the comparison.
        result = fail(Error::device("released"));  // the stream closes here, after the sequence
    }
    EXPECT_EQ(regs.log, c.expected_log);
}

// The first read of 0x124 refuses a running engine and the second looks for an old rejected flag.
// That flag is cleared with 0x4 before START, or the read after START could mistake it for a new
// rejection. The stream is open before 0x1 is written. In the last case running and rejected are
// both set: the run belongs to someone else, so the call ends as Busy and gives up its stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartSequence,
    ::testing::Values(
        StartCase{"Idle",
                  {0, 0, 1},
                  {"R 0x124", "R 0x124", "open", "W 0x124=0x1", "R 0x124", "close"},
                  std::nullopt,
                  ""},
        StartCase{"StaleRejectedFlagIsClearedBeforeStart",
                  {kAcqDone | kAcqStartRejected, kAcqDone | kAcqStartRejected, kAcqRunning},
                  {"R 0x124", "R 0x124", "W 0x124=0x4", "open", "W 0x124=0x1", "R 0x124", "close"},
                  std::nullopt,
                  ""},
        StartCase{"RunActive",
                  {kAcqRunning},
                  {"R 0x124"},
                  ErrorKind::Busy,
                  "an acquisition is running; wait until it is done or stop it first"},
        StartCase{"RejectedAfterStartClosesTheStream",
                  {0, 0, kAcqRunning | kAcqStartRejected},
                  {"R 0x124", "R 0x124", "open", "W 0x124=0x1", "R 0x124", "close"},
                  ErrorKind::Busy,
                  "START rejected: another acquisition was started in the meantime"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both checks have passed by the time the stream is opened. Its error comes back with its kind
// intact, and the engine has been read but not written.
TEST(StartSequence, OpenFailureWritesNoStart) {
    FakeRegisters regs;
    auto result = start_sequence(regs, [&]() -> Result<FakeStream> { return fail(Error::io(std::errc::io_error, "x")); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    EXPECT_EQ(regs.log, (Log{"R 0x124", "R 0x124"}));
}

TEST(StartSequence, FailedStartWriteClosesTheStream) {
    FakeRegisters regs;
    regs.fail_write = REG_ACQ_CONTROL;
    // Two reads are enough here, because a failed START write ends the sequence before the read
    // that would confirm it.
    regs.control_reads = {0, 0};
    auto result = start_sequence(regs, [&]() -> Result<FakeStream> { return FakeStream(&regs.log); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Timeout);
    // The failed write is logged as an attempt, and the stream closes without any help from the
    // test.
    EXPECT_EQ(regs.log, (Log{"R 0x124", "R 0x124", "open", "W 0x124=0x1", "close"}));
}

}  // namespace
}  // namespace kestrix
