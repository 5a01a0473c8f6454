// The C library's functions driven against the in-process simulated card.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kestrix.h"
#include "kestrix_sim/sim_card.hpp"

namespace kestrix::capi::test {

inline constexpr std::uint32_t kGenerator = 0x10;  // source bit of the point generator

// A simulated card on system-chosen loopback ports and a device handle open on it.
class SimDevice {
public:
    explicit SimDevice(sim::CardOptions options = {}) {
        sim::SimOptions o;
        o.ctrl_port = o.data_port = 0;
        o.card = options;
        card_ = std::make_unique<sim::SimCard>(o);
        EXPECT_TRUE(card_->start().has_value());
        EXPECT_EQ(kestrix_open_ex("127.0.0.1", card_->ctrl_port(), card_->data_port(), 0, 1, 0, &dev_), 0)
            << kestrix_last_error();
    }
    ~SimDevice() { kestrix_close(dev_); }
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    kestrix_device* dev() const { return dev_; }
    sim::SimCard& card() { return *card_; }
    sim::CardState& state() { return card_->state(); }

private:
    std::unique_ptr<sim::SimCard> card_;
    kestrix_device* dev_ = nullptr;
};

// Owners for the other handles, so that a failing test leaks nothing.
using Config = std::unique_ptr<kestrix_config, decltype(&kestrix_config_free)>;
using Trigger = std::unique_ptr<kestrix_trigger, decltype(&kestrix_trigger_free)>;
using CaptureOwner = std::unique_ptr<kestrix_capture, decltype(&kestrix_capture_free)>;
inline Config new_config() { return Config(kestrix_config_new(), &kestrix_config_free); }
inline Trigger new_trigger() { return Trigger(kestrix_trigger_new(), &kestrix_trigger_free); }
inline CaptureOwner own(kestrix_capture* c) { return CaptureOwner(c, &kestrix_capture_free); }

// A generator run of `points` points per channel at 1 MHz, identity kernel:
// group 0 with `mask0` and time stamps, group 1 (when mask1 is not 0) without.
inline Config generator_config(std::uint32_t points, std::uint32_t mask0 = 0xFFF, std::uint32_t mask1 = 0) {
    Config cfg = new_config();
    EXPECT_EQ(kestrix_config_group(cfg.get(), 0, kGenerator, mask0, 1), 0);
    if (mask1 != 0) {
        EXPECT_EQ(kestrix_config_group(cfg.get(), 1, kGenerator, mask1, 0), 0);
    }
    EXPECT_EQ(kestrix_config_generator_period(cfg.get(), 100.0), 0);
    EXPECT_EQ(kestrix_config_kernel_identity(cfg.get()), 0);
    EXPECT_EQ(kestrix_config_points(cfg.get(), points), 0);
    return cfg;
}

// One expected failure: the call, its code and the whole last-error text.
struct Failure {
    std::string what;
    std::function<int()> call;
    int code;
    std::string text;
};

inline void expect_failures(const std::vector<Failure>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.code) << c.what;
        EXPECT_EQ(std::string(kestrix_last_error()), c.text) << c.what;
    }
}

inline std::string invalid(const std::string& message) { return "invalid argument: " + message; }

// Checks every code of the points against the card's signal at each point's sample
// (identity kernel, no decimation); `codes(c, i)` is channel index c of point i.
template <typename Codes>
void expect_signal(sim::CardState& card, std::uint32_t mask, const std::uint64_t* times, std::size_t points,
                   Codes&& codes, const std::string& where) {
    for (std::size_t i = 0; i < points; ++i)
        for (unsigned c = 0; c < 12; ++c) {
            if (!(mask & (1u << c))) continue;
            const std::int16_t expected = card.sample(c, times[i] / 64);
            if (codes(c, i) != expected) {
                ADD_FAILURE() << where << ": point " << i << " channel " << c << " is " << codes(c, i) << ", signal "
                              << expected;
                return;
            }
        }
}

}  // namespace kestrix::capi::test
