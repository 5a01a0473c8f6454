// What the card's management program needs from the rest of the simulated card:
// the programmable logic's registers and the board state the two sides share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/board.hpp"

namespace kestrix::sim {

// Network settings, addresses with the first octet in bits 31-24.
struct MgmtNet {
    std::uint32_t ip = 0;
    std::uint32_t gateway = 0;
    std::uint32_t mask = 0;
    std::uint32_t host = 0;  // where the card sends its data (REG_HOST_IP)
    bool operator==(const MgmtNet&) const = default;
};

// One edge detector feeding the CONV clock.
struct MgmtConvSource {
    std::uint8_t input = 0;
    int group = 0;  // -1: no group
    bool rising = true;
    bool falling = false;
    std::int32_t threshold = 0;
    std::uint32_t hysteresis = 0;
    bool operator==(const MgmtConvSource&) const = default;
};

// Statistics of one input over one window, in ADC codes.
struct MgmtStats {
    double mean = 0;
    double rms = 0;
    double min = 0;
    double max = 0;
};

// Every call may come from the serial side's thread while the optical side runs
// on its own: implementations lock what they share.
class MgmtBackend {
public:
    virtual ~MgmtBackend() = default;

    // A register as the optical link reads it.
    virtual std::uint32_t reg_read(std::uint16_t address) = 0;
    // Writes a register as the optical link would; returns the value read back.
    virtual std::uint32_t reg_write(std::uint16_t address, std::uint32_t value) = 0;

    // REG_LASER bits 4 (SFP0) and 5 (SFP1).
    virtual void set_lasers(bool sfp0, bool sfp1) = 0;
    // REG_SELFTEST: bit 31 ran, bit 30 passed, bits 15-0 failed items.
    virtual void set_selftest_word(std::uint32_t word) = 0;

    virtual Range range(std::uint8_t channel) = 0;
    virtual void set_range(std::uint8_t channel, Range range) = 0;
    // Statistics of window 0..2; nothing when the input's ADC has no data.
    virtual std::optional<MgmtStats> stats(std::uint8_t channel, unsigned window) = 0;

    virtual bool adc_power() = 0;
    // Switching the ADCs on aligns them again; off clears the alignment.
    virtual void set_adc_power(bool on) = 0;

    virtual MgmtNet net_in_use() = 0;
    virtual void set_net_in_use(const MgmtNet& net) = 0;
    // The settings saved in flash; nothing when none are saved.
    virtual std::optional<MgmtNet> net_stored() = 0;
    // Saves the settings in use to flash.
    virtual void net_save() = 0;
    // Clears the flash and puts the defaults in use.
    virtual void net_default() = 0;

    virtual std::vector<MgmtConvSource> conv_sources() = 0;
    virtual void set_conv_sources(const std::vector<MgmtConvSource>& sources) = 0;

    virtual double die_temperature() = 0;
};

}  // namespace kestrix::sim
