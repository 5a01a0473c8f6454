// The card's management program: interprets one AT command line at a time and
// produces the answer lines the host reads, against the shared card state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mgmt_backend.hpp"

namespace kestrix::sim {

// The answer to one command: its lines (without terminators), then OK or ERROR.
struct MgmtReply {
    std::vector<std::string> lines;
    bool ok = true;
};

class MgmtProgram {
public:
    explicit MgmtProgram(MgmtBackend& card) : card_(card) {}

    // One command line without its terminator; blanks around it are ignored.
    MgmtReply execute(std::string_view line);
    // What the card prints when it starts; the last line is "ready, AT+HELP ...".
    // With run_selftest the boot self-test runs and its result lands in REG_SELFTEST.
    std::vector<std::string> boot_log(bool run_selftest);

private:
    struct Command;
    static const std::vector<Command>& commands();

    MgmtReply version(std::string_view arg);
    MgmtReply help(std::string_view arg);
    MgmtReply status(std::string_view arg);
    MgmtReply uptime(std::string_view arg);
    MgmtReply host_ip(std::string_view arg);
    MgmtReply set_host_ip(std::string_view arg);
    MgmtReply set_ip(std::string_view arg);
    MgmtReply set_gateway(std::string_view arg);
    MgmtReply set_mask(std::string_view arg);
    MgmtReply net(std::string_view arg);
    MgmtReply net_save(std::string_view arg);
    MgmtReply net_default(std::string_view arg);
    MgmtReply set_lasers(std::string_view arg);
    MgmtReply ranges(std::string_view arg);
    MgmtReply set_range(std::string_view arg);
    MgmtReply read(std::string_view arg);
    MgmtReply run_selftest(std::string_view arg);
    MgmtReply selftest_result(std::string_view arg);
    MgmtReply set_adc(std::string_view arg);
    MgmtReply conv(std::string_view arg);
    MgmtReply set_conv(std::string_view arg);
    MgmtReply conv_add(std::string_view arg);
    MgmtReply conv_del(std::string_view arg);
    MgmtReply reg(std::string_view arg);

    // Runs the self-test, stores its word in REG_SELFTEST and gives the report.
    std::vector<std::string> selftest_report();
    std::string net_text(const MgmtNet& net);

    MgmtBackend& card_;
};

}  // namespace kestrix::sim
