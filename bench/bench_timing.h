// Timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace molvane::bench {

// Seconds per call of f(i), i = 0..calls-1, best of `repeats` runs.
template <class F> double seconds_per_call(long calls, int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) f(i);
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count() / static_cast<double>(calls));
  }
  return best;
}

// Keeps a value alive so that the timed work is not optimised away.
inline volatile double sink = 0;
inline void keep(double v) { sink = v; }

// n values uniform in [-0.1, 0.1].
inline std::vector<double> random_block(std::int64_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

} // namespace molvane::bench
