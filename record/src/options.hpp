// The command line of kestrix-record. The card is named as for kestrix: --ip / KESTRIX_IP,
// KESTRIX_CTRL_PORT, KESTRIX_DATA_PORT, --host-port / KESTRIX_HOST_PORT, --port / KESTRIX_PORT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "h5file.hpp"
#include "kestrix/board.hpp"
#include "kestrix/error.hpp"
#include "kestrix/program.hpp"
#include "kestrix/trigger.hpp"

namespace kestrix::record {

// The CONV side of a triggered recording (--conv and what goes with it).
struct ConvOptions {
    std::uint8_t input = 0;
    Edge edge = Edge::Rising;
    std::int16_t threshold = 1400;
    bool raw = false;
};

struct Options {
    std::string out;
    bool overwrite = false;
    std::uint16_t channels = 0;           // 0: the mode's default (all, or S0A when triggered)
    double rate = 1e6;                    // points per second of the generator
    std::optional<double> band;           // hertz
    std::optional<ConvOptions> conv;      // set: a triggered recording
    std::optional<std::uint32_t> points;  // per channel; none: until stopped
    std::optional<double> seconds;        // recording time; none: until stopped
    double timeout = 10;                  // seconds without a point before the card counts as gone
    bool jumbo = false;
    bool timestamps = true;
    Compression compression = Compression::None;

    std::uint32_t card_ip = 0xC0A80180;  // 192.168.1.128, first octet in bits 31-24
    std::uint16_t ctrl_port = 5001;
    std::uint16_t data_port = 5000;
    std::optional<std::uint16_t> host_port;   // none: 5000, or one the system chooses when taken
    std::optional<std::string> serial_port;   // none: the input ranges are not known
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program's name; InvalidArgument with a message for the
// user (in Chinese) on anything it does not take.
Result<Options> parse_options(const std::vector<std::string>& args, Getenv getenv);
// A channel list: input names, slots (S0..S2) or ALL, separated by commas, any case.
Result<std::uint16_t> parse_channels(std::string_view text);
// The text of --help.
const char* help_text();

}  // namespace kestrix::record
