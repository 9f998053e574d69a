// Timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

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

} // namespace molvane::bench
