// Timing helpers the benchmark programs share. Benchmarks report figures and
// ratios measured in one run; they never assert timings.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/types.h"

namespace tamrik::bench {

using Clock = std::chrono::steady_clock;

// The median, over `repeats` runs, of fn's wall time in nanoseconds.
template <typename Fn>
f64 median_ns(int repeats, Fn&& fn) {
    std::vector<f64> samples;
    samples.reserve(static_cast<std::size_t>(repeats));
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        fn();
        samples.push_back(std::chrono::duration<f64, std::nano>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace tamrik::bench
