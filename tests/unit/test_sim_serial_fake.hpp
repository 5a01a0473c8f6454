// A plain in-memory board behind the management program, for its tests.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrix/regmap.hpp"
#include "mgmt_backend.hpp"

namespace kestrix::test {

// Stands in for the card's hardware: the management program calls the overrides, while tests
// preset and inspect the public members directly. Registers live in a map, and ranges, network
// settings and sources in members of their own. The overrides that touch the register map hold
// `mu`. The host address belongs to `net`, so register access and network settings share one
// value.
class FakeBoard final : public sim::MgmtBackend {
public:
    FakeBoard() {
        regs[REG_ID] = kIdValue;
        regs[REG_VERSION] = 0x01040002;  // 1.4.2
        regs[REG_BUILD_DATE] = 0x20260302;
        regs[REG_BUILD_TIME] = 0x101500;
        // High byte 3 for the slots, low byte 0x0C for the 12 channels.
        regs[REG_GEOMETRY] = 0x30C;
        regs[REG_UPTIME_MS] = 12345;
        // All four low status bits are good and all three slots are aligned, so a self-test passes
        // unless a test changes this word.
        regs[REG_BOARD_STATUS] = 0xF | (7u << 16);
        regs[REG_SAMPLE_CLOCK] = 1000000;
        ranges.fill(Range::V10);
        net = defaults;
    }

    std::uint32_t reg_read(std::uint16_t a) override {
        std::lock_guard lock(mu);
        // `net.host` is what counts, so a change through `set_net_in_use` or `net_default` shows
        // here although the map is not updated.
        if (a == REG_HOST_IP) return net.host;
        const auto it = regs.find(a);
        // A register never written reads as 0, and the lookup does not create an entry.
        return it == regs.end() ? 0 : it->second;
    }
    std::uint32_t reg_write(std::uint16_t a, std::uint32_t v) override {
        std::lock_guard lock(mu);
        if (a == REG_HOST_IP) net.host = v;
        regs[a] = v;
        return v;
    }
    void set_lasers(bool sfp0, bool sfp1) override {
        std::lock_guard lock(mu);
        regs[REG_LASER] = (sfp0 ? 0x10u : 0u) | (sfp1 ? 0x20u : 0u);
    }
    void set_selftest_word(std::uint32_t word) override {
        std::lock_guard lock(mu);
        regs[REG_SELFTEST] = word;
    }
    Range range(std::uint8_t ch) override { return ranges.at(ch); }
    void set_range(std::uint8_t ch, Range r) override { ranges.at(ch) = r; }
    std::optional<sim::MgmtStats> stats(std::uint8_t ch, unsigned window) override {
        if (!adc_on) return std::nullopt;
        // Every input and window gives a different mean, so a mixed-up channel shows. Input 5 with
        // window 2 gives 500 - 50 + 2 = 452.
        return sim::MgmtStats{100.0 * ch - 50 + window, 1.5 + ch, -20.25 + ch, 300.0 + ch};
    }
    bool adc_power() override { return adc_on; }
    void set_adc_power(bool on) override {
        std::lock_guard lock(mu);
        adc_on = on;
        // Only the alignment bits 16 to 18 change. Switching on sets all three, even if fewer were
        // set before.
        regs[REG_BOARD_STATUS] = (regs[REG_BOARD_STATUS] & ~(7u << 16)) | (on ? 7u << 16 : 0u);
    }
    sim::MgmtNet net_in_use() override { return net; }
    void set_net_in_use(const sim::MgmtNet& n) override { net = n; }
    std::optional<sim::MgmtNet> net_stored() override { return stored; }
    void net_save() override { stored = net; }
    void net_default() override {
        stored.reset();
        net = defaults;
    }
    std::vector<sim::MgmtConvSource> conv_sources() override { return conv; }
    void set_conv_sources(const std::vector<sim::MgmtConvSource>& s) override { conv = s; }
    double die_temperature() override { return 41.5; }

    std::mutex mu;
    std::map<std::uint16_t, std::uint32_t> regs;
    std::array<Range, kChannels> ranges{};
    bool adc_on = true;
    const sim::MgmtNet defaults{0x7F000001, 0x7F0000FE, 0xFF000000, 0x7F000001};
    sim::MgmtNet net;
    std::optional<sim::MgmtNet> stored;
    std::vector<sim::MgmtConvSource> conv;
};

}  // namespace kestrix::test
