// Points per second of the solid-harmonic routines, per level and derivative order.
//
// Each call is what the grid code does per point and atom: store the displacement in slots 1-3
// of the point record and evaluate all harmonics up to the level.
#include "dft/harmonics/solid_harmonics.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace molvane;
using harm_routine = void (*)(std::span<double>, std::span<double>, int);

struct routine {
  const char* name;
  harm_routine fn;
  int order;
};

// Millions of points per second at one level, best of a few runs.
double rate(const routine& r, int level, const std::vector<double>& xyz, double& checksum) {
  std::vector<double> work(solid_harm_point_record_size + solid_harm_output_size(r.order));
  const std::span<double> record(work.data(), solid_harm_point_record_size);
  const std::span<double> out(work.data() + solid_harm_point_record_size,
                              solid_harm_output_size(r.order));
  const std::size_t last =
      solid_harm_components(r.order) * solid_harm_count(solid_harm_level(level)) - 1;
  const std::size_t points = xyz.size() / 3;
  double best = 0;
  for (int trial = 0; trial < 5; ++trial) {
    long calls = 0;
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    do {
      for (std::size_t i = 0; i < points; ++i) {
        record[1] = xyz[3 * i];
        record[2] = xyz[3 * i + 1];
        record[3] = xyz[3 * i + 2];
        r.fn(out, record, level);
        checksum += out[last];
      }
      calls += long(points);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (seconds < 0.05);
    best = std::max(best, double(calls) / seconds * 1e-6);
  }
  return best;
}

} // namespace

int main() {
  const routine routines[] = {{"values", solid_harm_values, 0},
                              {"grad", solid_harm_grad, 1},
                              {"hess", solid_harm_hess, 2},
                              {"3rd", solid_harm_3rd, 3}};
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-4.0, 4.0);
  std::vector<double> xyz(3 * 4096);
  for (double& v : xyz) v = u(gen);

  double checksum = 0;
  std::printf("Solid harmonics: million points per second (ns per call)\n");
  std::printf("%5s", "level");
  for (const routine& r : routines) std::printf("  %18s", r.name);
  std::printf("\n");
  for (int level = 0; level <= 9; ++level) {
    std::printf("%5d", level);
    for (const routine& r : routines) {
      const double mps = rate(r, level, xyz, checksum);
      std::printf("  %8.1f (%6.1f ns)", mps, 1e3 / mps);
    }
    std::printf("\n");
  }
  std::printf("checksum %.6e\n", checksum);
  return 0;
}
