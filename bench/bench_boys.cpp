// Boys function evaluations per second by order range and argument region.
//
// Prints, for mmax = 0, 2, 4, 8, 16, 24, 32, 40, the rate of boys_values in the table region
// (x spread over [0, switch point)) and in the asymptotic region, and the one-off table build.
#include "bench/bench_timing.h"
#include "integrals/kernels/boys.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

using namespace molvane;

using bench::keep;
using bench::seconds_per_call;

int main() {
  // The first call builds the table.
  double out[boys_max_order + 1];
  const auto start = std::chrono::steady_clock::now();
  boys_values(out, 1.0, 1.0, 1.0, 0);
  const std::chrono::duration<double> build = std::chrono::steady_clock::now() - start;
  std::printf("Boys function (boys_values)\n");
  std::printf("  table build (first call): %.2f ms\n\n", build.count() * 1e3);

  std::mt19937_64 rng(7);
  constexpr int samples = 4096;
  std::printf("  %5s  %22s  %22s\n", "mmax", "table region [M/s]", "asymptotic [M/s]");
  for (int mmax : {0, 2, 4, 8, 16, 24, 32, 40}) {
    std::vector<double> xt(samples), xa(samples);
    std::uniform_real_distribution<double> table(0.0, boys_switch[mmax]);
    std::uniform_real_distribution<double> far(boys_switch[mmax], 4 * boys_switch[mmax]);
    for (int i = 0; i < samples; ++i) xt[i] = table(rng), xa[i] = far(rng);
    double sum = 0;
    const double t_table = seconds_per_call(2'000'000, 5, [&](long i) {
      boys_values(out, xt[i % samples], -1.3, 0.7, mmax);
      sum += out[mmax];
    });
    const double t_far = seconds_per_call(2'000'000, 5, [&](long i) {
      boys_values(out, xa[i % samples], -1.3, 0.7, mmax);
      sum += out[mmax];
    });
    keep(sum);
    std::printf("  %5d  %14.1f (%4.0f ns)  %14.1f (%4.0f ns)\n", mmax, 1e-6 / t_table,
                t_table * 1e9, 1e-6 / t_far, t_far * 1e9);
  }
  return 0;
}
