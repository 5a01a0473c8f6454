// Whole runs from the simulated card in fast mode, which sends segmented bursts, taken
// with receive coalescing on and off: with loss, duplicates and reordering every point
// arrives exactly as the card sampled it, both ways.
#include <gtest/gtest.h>

#include "kestrix/device.hpp"
#include "kestrix/run.hpp"
#include "kestrix_sim/sim_card.hpp"
#include "platform/udp.hpp"

namespace kestrix {
namespace {

struct Case {
    const char* name;
    double drop = 0, duplicate = 0, reorder = 0;
    bool coalesce = true;
};

class CoalescedRuns : public ::testing::TestWithParam<Case> {};

TEST_P(CoalescedRuns, EveryPointAsTheCardSampledIt) {
    const Case& c = GetParam();
    sim::SimOptions o;
    o.ctrl_port = o.data_port = 0;
    o.card.fast = true;
    o.card.faults.drop_first = c.drop;
    o.card.faults.duplicate = c.duplicate;
    o.card.faults.reorder = c.reorder;
    o.card.faults.seed = 11;
    sim::SimCard card(o);
    ASSERT_TRUE(card.start().has_value());
    LinkConfig link;
    link.ip = 0x7F000001;
    link.ctrl_port = card.ctrl_port();
    link.data_port = card.data_port();
    link.host_port = 0;
    link.coalesce = c.coalesce;
    auto device = Device::open(link);
    ASSERT_TRUE(device.has_value()) << device.error().display();
    EXPECT_EQ(device->data_socket().coalescing(), c.coalesce && platform::UdpSocket::open()->enable_coalescing());

    // Group 0: S0A and S2D with time stamps; 180-beat packets, so that bursts are long.
    constexpr std::uint32_t kPoints = 200000;
    AcqConfig cfg;
    cfg.set_group(0, SOURCE_GENERATOR, 0x801, true);
    cfg.set_generator_samples(100);
    cfg.kernel = Kernel::identity();
    cfg.packet_beats = 180;
    cfg.points = kPoints;
    auto capture = acquire(*device, cfg);
    ASSERT_TRUE(capture.has_value()) << capture.error().display();
    ASSERT_EQ(capture->points(0), kPoints);
    const auto times = capture->times(0);
    const auto s0a = *capture->column(0, 0);
    const auto s2d = *capture->column(0, 11);
    for (std::size_t i = 0; i < kPoints; ++i) {
        const std::uint64_t n = times[i] / 64;
        if (s0a[i] != card.state().sample(0, n) || s2d[i] != card.state().sample(11, n) ||
            (i > 0 && times[i] - times[i - 1] != 6400)) {
            ADD_FAILURE() << "point " << i;
            break;
        }
    }
    if (c.drop > 0) {
        EXPECT_GT(capture->summary().stream.nacked_sequences, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, CoalescedRuns,
                         ::testing::Values(Case{"clean"}, Case{"clean_plain", 0, 0, 0, false},
                                           Case{"lossy", 0.05, 0.02, 0.02}, Case{"lossy_plain", 0.05, 0.02, 0.02, false},
                                           Case{"lost_1_percent", 0.01}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrix
