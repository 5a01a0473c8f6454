// Command line of kestrix-sim.
#pragma once

#include <string>
#include <vector>

#include "kestrix/error.hpp"
#include "kestrix_sim/sim_card.hpp"
#include "serial_pty.hpp"

namespace kestrix::sim {

struct ProgramOptions {
    SimOptions sim;
    SerialOptions serial;
    bool help = false;
    std::vector<std::string> command;  // after "--"; empty: run until SIGINT or SIGTERM
};

// Parses the arguments after the program name; InvalidArgument names the bad one.
Result<ProgramOptions> parse_options(const std::vector<std::string>& args);
// One waveform from "dc=V,sine=V@HZ[@PHASE],square=V@HZ,noise=V" (any subset, any order).
Result<Waveform> parse_waveform(std::string_view spec);
// The text of --help.
std::string help_text();
// The endpoint line and the export line for a shell.
std::string endpoints_text(std::uint32_t ip, std::uint16_t ctrl_port, std::uint16_t data_port,
                           const std::string& serial_port);

}  // namespace kestrix::sim
