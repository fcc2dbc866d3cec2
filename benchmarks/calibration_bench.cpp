/*
 * Times the ellipsoid fit on 1,000, 10,000 and 100,000 synthetic readings. Each size's samples are
 * built once, outside the timed loop, and the benchmark reports items per second and a complexity
 * fit over the sample count.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "calibration.hpp"

namespace {

// Noisy readings over a tilted ellipsoid, as a calibration run gathers them.
std::vector<zelk::Sample> readings(std::size_t n) {
    // A fixed seed, so each size gets the same readings on every run.
    std::mt19937 rng(42);
    std::normal_distribution<float> dir(0.0f, 1.0f);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<zelk::Sample> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        // A normal draw on each axis, divided by its length, gives a direction uniform over the
        // sphere; scaling by 55, 47 and 40 places it on an axis-aligned ellipsoid.
        float u[3] = {dir(rng), dir(rng), dir(rng)};
        const float len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        const float x = 55 * u[0] / len, y = 47 * u[1] / len, z = 40 * u[2] / len;
        // The 0.9/0.3 matrix mixes x and y, the centre moves to (12, -7, 25), and each axis gets
        // up to ±0.3 of uniform noise.
        out.push_back({12 + 0.9f * x - 0.3f * y + noise(rng), -7 + 0.3f * x + 0.9f * y + noise(rng), 25 + z + noise(rng)});
    }
    return out;
}

void BM_FitEllipsoid(benchmark::State& state) {
    // Generated before the loop, so only the fit is timed.
    const auto samples = readings(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto result = zelk::fit_ellipsoid(samples);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FitEllipsoid)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
