// Time of the bandwidth kernel design against the plain per-phase least-squares solution,
// measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kernel_plain.hpp"
#include "kestrix/kernel.hpp"

namespace {

constexpr double kBandwidthHz = 20e6;

void BM_ForBandwidth(benchmark::State& state) {
    for (auto _ : state) {
        auto design = kestrix::for_bandwidth(kBandwidthHz);
        benchmark::DoNotOptimize(design);
    }
}
BENCHMARK(BM_ForBandwidth)->Unit(benchmark::kMillisecond);

void BM_PlainPerPhase(benchmark::State& state) {
    const kestrix::BandwidthPlan plan = *kestrix::plan_bandwidth(kBandwidthHz);
    for (auto _ : state) {
        auto rows = kestrix::reference::plain_least_squares(32, plan.fp, plan.fs, plan.r);
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_PlainPerPhase)->Unit(benchmark::kMillisecond);

struct Times {
    double wall;
    double cpu;
};

// Keeps each benchmark's mean wall and CPU time per iteration while printing as usual. The
// machine may be shared, so the CPU time is the steadier figure.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
            const auto n = static_cast<double>(run.iterations);
            times[run.run_name.function_name] = Times{run.real_accumulated_time / n, run.cpu_accumulated_time / n};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Times> times;
};

// Counts the coefficients where the two designs differ (a rounding tie may flip one unit).
int differing_coefficients() {
    const kestrix::BandwidthPlan plan = *kestrix::plan_bandwidth(kBandwidthHz);
    const auto fast = kestrix::for_bandwidth(kBandwidthHz);
    const auto plain = kestrix::reference::plain_least_squares(32, plan.fp, plan.fs, plan.r);
    if (!fast || !plain) return -1;
    const auto coefficients = fast->kernel.coefficients();
    int differing = 0;
    for (std::size_t i = 0; i < coefficients.size(); ++i) differing += coefficients[i] != (*plain)[i];
    return differing;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const auto fast = recorder.times.find("BM_ForBandwidth");
    const auto plain = recorder.times.find("BM_PlainPerPhase");
    if (fast == recorder.times.end() || plain == recorder.times.end()) return 0;
    const Times f = fast->second;
    const Times p = plain->second;
    std::printf("for_bandwidth(20e6): %.3f ms CPU, %.3f ms wall (target < 3 ms)\n", f.cpu * 1e3, f.wall * 1e3);
    std::printf("plain per-phase QR:  %.3f ms CPU, %.3f ms wall\n", p.cpu * 1e3, p.wall * 1e3);
    std::printf("ratio plain / for_bandwidth: %.1fx CPU, %.1fx wall (target >= 10x)\n", p.cpu / f.cpu, p.wall / f.wall);
    std::printf("coefficients differing from the per-phase solution: %d of 2048\n", differing_coefficients());
    return 0;
}
