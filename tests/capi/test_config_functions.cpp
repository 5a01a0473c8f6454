// Configuration functions of the C library: setters, validation and kernels.
#include <gtest/gtest.h>

#include <cmath>

#include "capi_fixture.hpp"
#include "ffi_handles.hpp"
#include "kestrix/kernel.hpp"

namespace kestrix::capi::test {
namespace {

// Sets recognisable values first, copies the whole configuration, runs every refused call against
// it and compares at the end. A setter that stored one field before checking the next argument
// would show up in the final comparison.
TEST(CapiConfig, FailingSettersChangeNothing) {
    auto cfg = new_config();
    kestrix_config* c = cfg.get();
    // The accepted limits: sources 31 is 2^5 - 1 and mask 4095 is 2^12 - 1, so the refused group 2
    // and sources 32 below sit one step past what is taken here.
    ASSERT_EQ(kestrix_config_group(c, 1, 31, 4095, 1), 0);
    ASSERT_EQ(kestrix_config_merge_delay(c, 40), 0);
    ASSERT_EQ(kestrix_config_kernel_cubic(c), 0);
    // A copy, not a reference, because it has to keep the state from before the failing calls.
    const AcqConfig before = c->value;
    // Room for the longest kernel, 64 rows of 32 taps, 2048 values. The call with 33 taps would
    // need 2112, so it has to be refused before the coefficients are read.
    std::vector<std::int32_t> rows(64 * 32, 0);
    // Each entry holds a label, the call, the expected result code and the expected error text.
    // Some arguments have two texts: channel -1 yields the bare range, while channel 12 is quoted
    // back together with it, so the two are refused by different checks.
    expect_failures({
        {"group 2", [&] { return kestrix_config_group(c, 2, 0, 0, 0); }, -6,
         invalid("group 0..=1, sources 5 bits, channel mask 12 bits")},
        {"sources 32", [&] { return kestrix_config_group(c, 0, 32, 0, 0); }, -6,
         invalid("group 0..=1, sources 5 bits, channel mask 12 bits")},
        {"edges 0", [&] { return kestrix_config_detector(c, 0, 0, 0, 0, 0, 0); }, -6,
         invalid("detector 0..=3, edges 1..=3, threshold -8192..=8191, hysteresis 0..=8191")},
        {"edges 4", [&] { return kestrix_config_detector(c, 0, 0, 4, 0, 0, 0); }, -6,
         invalid("detector 0..=3, edges 1..=3, threshold -8192..=8191, hysteresis 0..=8191")},
        {"detector channel -1", [&] { return kestrix_config_detector(c, 0, -1, 1, 0, 0, 0); }, -6,
         invalid("channel index 0..=11")},
        {"detector channel 12", [&] { return kestrix_config_detector(c, 0, 12, 1, 0, 0, 0); }, -6,
         invalid("channel index 12 (0..=11)")},
        {"period 0", [&] { return kestrix_config_generator_period(c, 0.0); }, -6, invalid("generator period > 0")},
        {"period NaN", [&] { return kestrix_config_generator_period(c, std::nan("")); }, -6,
         invalid("generator period > 0")},
        {"rate -1", [&] { return kestrix_config_generator_rate(c, -1.0); }, -6, invalid("generator rate > 0")},
        {"bandwidth 0", [&] { return kestrix_config_bandwidth(c, 0.0); }, -6,
         invalid("bandwidth 0 Hz (0 < B <= 20 MHz)")},
        {"decimation 5", [&] { return kestrix_config_decimation(c, 5); }, -6, invalid("decimation r = 0..=4")},
        {"merge delay 65536", [&] { return kestrix_config_merge_delay(c, 65536); }, -6,
         invalid("merge delay 16..=65535")},
        {"beats 65536", [&] { return kestrix_config_packet_beats(c, 65536); }, -6, invalid("packet beats 8..=1020")},
        {"average taps", [&] { return kestrix_config_kernel_average(c, 6, 2.0); }, -6,
         invalid("6 taps (4..=32 in steps of 4)")},
        {"sinc fc", [&] { return kestrix_config_kernel_sinc(c, 16, 0.5, 5.0); }, -6, invalid("fc 0.5 (0 < fc < 0.5)")},
        {"least squares", [&] { return kestrix_config_kernel_least_squares(c, 32, 0.3, 0.2, 0); }, -6,
         invalid("fp 0.3, fs 0.2, r 0 (0 < fp < fs < 0.5)")},
        {"rows: taps 33", [&] { return kestrix_config_kernel_rows(c, rows.data(), 33); }, -6,
         invalid("coef: null pointer, or taps not in 4..=32")},
        {"rows: NULL", [&] { return kestrix_config_kernel_rows(c, nullptr, 8); }, -6,
         invalid("coef: null pointer, or taps not in 4..=32")},
        {"rows: taps 6", [&] { return kestrix_config_kernel_rows(c, rows.data(), 6); }, -6,
         invalid("64 rows of 6 taps (need 64 rows, taps 4..=32 in steps of 4)")},
        {"setter: cfg", [&] { return kestrix_config_points(nullptr, 1); }, -6, invalid("cfg: null pointer")},
        {"validate: cfg", [&] { return kestrix_config_validate(nullptr); }, -6, invalid("cfg: null pointer")},
    });
    // Compares the complete value, so a change in a field that no entry above names also fails the
    // test.
    EXPECT_EQ(c->value, before);
    // Freeing a null configuration has to be harmless, as with free().
    kestrix_config_free(nullptr);
}

// Shows the division of work: a setter may store a value that is still out of range for a run, and
// validate reports it later.
TEST(CapiConfig, SettersStoreWhatValidateChecksLater) {
    auto cfg = new_config();
    kestrix_config* c = cfg.get();
    // 15 is below the minimum of 16 but is stored, whereas 65536 is refused by the setter itself
    // in the test above.
    EXPECT_EQ(kestrix_config_merge_delay(c, 15), 0);
    EXPECT_EQ(c->value.merge_delay, 15);
    EXPECT_EQ(kestrix_config_validate(c), -6);
    EXPECT_STREQ(kestrix_last_error(), "invalid argument: merge delay 15 samples (>= 16)");

    // A fresh configuration, so the merge delay of 15 does not carry over into the remaining
    // checks.
    auto d = new_config();
    // Highest detector, highest channel and both ends of the threshold and hysteresis ranges.
    // Edges value 3 selects both edges, which is why both flags in the expected DetectorConfig are
    // true.
    ASSERT_EQ(kestrix_config_detector(d.get(), 3, 11, 3, -8192, 8191, 0xABCD), 0);
    EXPECT_EQ(d->value.detectors[3], (DetectorConfig{11, true, true, -8192, 8191, 0xABCD}));
    ASSERT_EQ(kestrix_config_generator_rate(d.get(), 1e6), 0);
    // The period is kept in sample clocks with 14 fractional bits: 1e8 samples per second over 1e6
    // Hz is 100, stored as 100 * 16384 = 1638400.
    EXPECT_EQ(d->value.generator_period, 100u * 16384);
    ASSERT_EQ(kestrix_config_bandwidth(d.get(), 1e6), 0);
    // The C++ design function is the reference, so the C setter must store both its kernel and its
    // decimation.
    const auto design = for_bandwidth(1e6);
    EXPECT_EQ(d->value.kernel, design->kernel);
    EXPECT_EQ(d->value.decimation, design->r);
    ASSERT_EQ(kestrix_config_kernel_least_squares(d.get(), 16, 0.1, 0.3, 3), 0);
    EXPECT_EQ(d->value.decimation, design->r) << "the kernel design leaves the decimation";
    ASSERT_EQ(kestrix_config_flush_us(d.get(), 250), 0);
    EXPECT_EQ(d->value.flush, std::chrono::microseconds(250));

    // Explicit rows, row after row.
    std::vector<std::int32_t> rows(64 * 4);
    // Every value is distinct, so the layout can be told from a single element. Row 1 starts at
    // index 4, which holds 4 - 100 = -96; a column-wise reading would find -99 from index 1.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int32_t>(i) - 100;
    ASSERT_EQ(kestrix_config_kernel_rows(d.get(), rows.data(), 4), 0);
    EXPECT_EQ(d->value.kernel->taps(), 4u);
    EXPECT_EQ(d->value.kernel->row(1)[0], -96);
}

// Covers the design query that needs no configuration and hands its results out through optional
// pointers.
TEST(CapiConfig, KernelForBandwidth) {
    // Each output may be null, so a caller can use the function just to ask whether a bandwidth is
    // possible; the next call shows that the range check still applies then.
    EXPECT_EQ(kestrix_kernel_for_bandwidth(2e6, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kestrix_kernel_for_bandwidth(0.0, nullptr, nullptr, nullptr, nullptr), -6);
    EXPECT_STREQ(kestrix_last_error(), "invalid argument: bandwidth 0 Hz (0 < B <= 20 MHz)");
    // Start values that differ from a plausible result, so an output left unwritten is noticed.
    std::uint8_t r = 99;
    std::uint32_t taps = 0;
    // The function is not told the buffer size, so the caller provides for the longest kernel of
    // 32 taps. The comparison below covers just the 64 * taps values that belong to this design.
    std::vector<std::int32_t> coef(64 * 32);
    double gain = 0;
    ASSERT_EQ(kestrix_kernel_for_bandwidth(2e6, &r, &taps, coef.data(), &gain), 0);
    const auto design = for_bandwidth(2e6);
    EXPECT_EQ(r, design->r);
    EXPECT_EQ(taps, design->kernel.taps());
    EXPECT_TRUE(std::equal(coef.begin(), coef.begin() + 64 * taps, design->kernel.coefficients().begin()));
    EXPECT_EQ(gain, noise_gain(design->kernel, design->r));
}

}  // namespace
}  // namespace kestrix::capi::test
