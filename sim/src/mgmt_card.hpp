// The management program's view of the simulated card's shared state.
#pragma once

#include "kestrix_sim/card.hpp"
#include "mgmt_backend.hpp"

namespace kestrix::sim {

// Lets the management program work on the simulated card: calls whose types already agree go
// straight through to CardState, and those that need a struct converted are defined in the source
// file. The adapter keeps no copy of its own, so each call asks the card afresh.
class MgmtCard final : public MgmtBackend {
public:
    explicit MgmtCard(CardState& card) : card_(card) {}

    std::uint32_t reg_read(std::uint16_t address) override { return card_.read_register(address); }
    // The result is what the card's write_register returns, not simply the value passed in; AT+REG
    // prints it as the register's content.
    std::uint32_t reg_write(std::uint16_t address, std::uint32_t value) override {
        return card_.write_register(address, value);
    }
    void set_lasers(bool sfp0, bool sfp1) override { card_.set_lasers(sfp0, sfp1); }
    void set_selftest_word(std::uint32_t word) override;
    Range range(std::uint8_t channel) override { return card_.range(channel); }
    void set_range(std::uint8_t channel, Range range) override { card_.set_range(channel, range); }
    std::optional<MgmtStats> stats(std::uint8_t channel, unsigned window) override;
    bool adc_power() override { return card_.adc_power(); }
    void set_adc_power(bool on) override { card_.set_adc_power(on); }
    MgmtNet net_in_use() override;
    void set_net_in_use(const MgmtNet& net) override;
    std::optional<MgmtNet> net_stored() override;
    void net_save() override { card_.net_save(); }
    void net_default() override { card_.net_default(); }
    std::vector<MgmtConvSource> conv_sources() override;
    void set_conv_sources(const std::vector<MgmtConvSource>& sources) override;
    double die_temperature() override { return card_.die_temperature(); }

private:
    // Held by reference and not owned, so the card state must outlive this object.
    CardState& card_;
};

}  // namespace kestrix::sim
