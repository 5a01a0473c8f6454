// Shared by the acquisition end-to-end tests: a simulated card on loopback with
// system-chosen ports, the environment that points kestrix at it, and the CSV
// file read back into rows.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/device.hpp"
#include "kestrix_sim/sim_card.hpp"

namespace kestrix::test {

class LoopbackCard {
public:
    explicit LoopbackCard(sim::CardOptions card = {})
        : card_(sim::SimOptions{.ip = 0x7F000001, .ctrl_port = 0, .data_port = 0, .card = std::move(card)}) {
        const auto started = card_.start();
        EXPECT_TRUE(started) << started.error().display();
    }

    sim::CardState& state() { return card_.state(); }
    std::uint16_t ctrl_port() const { return card_.ctrl_port(); }
    std::uint16_t data_port() const { return card_.data_port(); }

    // A connection to this card on a system-chosen host port.
    LinkConfig link() const {
        LinkConfig c;
        c.ip = card_.ip();
        c.ctrl_port = card_.ctrl_port();
        c.data_port = card_.data_port();
        c.host_port = 0;
        return c;
    }

    // kestrix reaches this card and lets the system choose its data port.
    std::map<std::string, std::string> env() const {
        return {{"KESTRIX_IP", "127.0.0.1"},
                {"KESTRIX_CTRL_PORT", std::to_string(card_.ctrl_port())},
                {"KESTRIX_DATA_PORT", std::to_string(card_.data_port())},
                {"KESTRIX_HOST_PORT", "0"}};
    }

private:
    sim::SimCard card_;
};

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    if (!text.empty() && text.back() == sep) out.emplace_back();
    return out;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A path in the test temporary directory, unique to the running test.
inline std::string temp_path(const std::string& suffix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps trees that run their suites at the same time apart.
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()) +
                       "_" + suffix;
    for (char& c : name)
        if (c == '/') c = '_';
    return ::testing::TempDir() + name;
}

}  // namespace kestrix::test
