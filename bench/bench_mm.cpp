// Force-field evaluation and dynamics on water clusters (one process):
//   mm_evaluate energy+gradient on 1 000, 4 000 and 16 000 atoms, energy+gradient+Hessian on
//   1 000 and 4 000 (the packed Hessian of 16 000 atoms needs 9.2 GB), and its share of the
//   time; 1 000 dynamics steps (or --steps) of a 3 000-atom cluster.
// With --obenergy the clusters of up to 4 000 atoms are also written as XYZ files and Open
// Babel's MMFF94 energy with its set-up (`obenergy -ff MMFF94`, one core, wall seconds) is
// timed on them as the yardstick of the O(N^2) pair work.
//
// Usage: bench_mm [--obenergy] [--steps N]
#include "bench/bench_support.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "semiempirical/forcefield/dyn.h"
#include "semiempirical/forcefield/mm_data.h"
#include "semiempirical/forcefield/mm_energy.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace molvane;
using namespace molvane::bench;

namespace {

const char* water_field = R"($mmdata
type
 OW HW
atom
 OW 0 0 -75.90 -0.80 3.00 2.20 0.0
 HW 0 0  -0.45  0.40 1.20 2.50 0.0
bond
 OW HW 0 0 1.81 0.55 0.0
angle
 HW OW HW 0 0 1.82 0.16 0.03 0.05 0.02
$end
)";

struct cluster {
  int atoms;
  std::vector<double> xyz;
  std::vector<char> names; // 32 per atom
  std::vector<std::int32_t> connect;
  std::vector<std::int32_t> z;
};

// Waters on a cubic lattice of 5.6 bohr, randomly turned.
cluster water_cluster(int waters) {
  cluster c;
  c.atoms = 3 * waters;
  c.xyz.resize(3 * c.atoms);
  c.names.assign(32 * c.atoms, 0);
  c.connect.assign(32 * c.atoms, -1);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  const int side = static_cast<int>(std::ceil(std::cbrt(waters)));
  for (int w = 0; w < waters; ++w) {
    const double o[3] = {5.6 * (w % side), 5.6 * (w / side % side), 5.6 * (w / (side * side))};
    double a[3], b[3];
    for (double& x : a) x = u(rng);
    for (double& x : b) x = u(rng);
    const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double d = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * na);
    for (int k = 0; k < 3; ++k) b[k] -= d * a[k];
    const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double s = std::sin(0.91), cs = std::cos(0.91);
    for (int k = 0; k < 3; ++k) {
      c.xyz[9 * w + k] = o[k];
      c.xyz[9 * w + 3 + k] = o[k] + 1.81 * (cs * a[k] / na + s * b[k] / nb);
      c.xyz[9 * w + 6 + k] = o[k] + 1.81 * (cs * a[k] / na - s * b[k] / nb);
    }
    for (int k = 0; k < 3; ++k) {
      std::strcpy(&c.names[32 * (3 * w + k)], k == 0 ? "OW" : "HW");
      c.z.push_back(k == 0 ? 8 : 1);
    }
    c.connect[32 * 3 * w] = 3 * w + 1;
    c.connect[32 * 3 * w + 1] = 3 * w + 2;
    c.connect[32 * (3 * w + 1)] = 3 * w;
    c.connect[32 * (3 * w + 2)] = 3 * w;
  }
  return c;
}

double evaluate(const mmdata_record& d, const cluster& c, double* g, double* h) {
  double e, dipole[3];
  mm_evaluate(&e, dipole, g, h, nullptr, nullptr, c.xyz.data(),
              reinterpret_cast<const char(*)[32]>(c.names.data()), c.connect.data(), d, c.atoms, 32,
              0);
  return e;
}

// Wall seconds of an Open Babel command on the cluster written as an XYZ file (-1 on failure).
double obabel_seconds(const cluster& c, const std::string& command) {
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/bench_mm_" + std::to_string(c.atoms) + ".xyz";
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "%d\nwater cluster\n", c.atoms);
  for (int i = 0; i < c.atoms; ++i)
    std::fprintf(f, "%s %.6f %.6f %.6f\n", c.z[i] == 8 ? "O" : "H", c.xyz[3 * i] * 0.529177210903,
                 c.xyz[3 * i + 1] * 0.529177210903, c.xyz[3 * i + 2] * 0.529177210903);
  std::fclose(f);
  const std::string line = command + " " + path + " > /dev/null 2>&1";
  const double t0 = wall_seconds();
  const int status = std::system(line.c_str());
  const double t = wall_seconds() - t0;
  std::remove(path.c_str());
  return status == 0 ? t : -1;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  bool ob = false;
  int steps = 1000;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--obenergy") == 0) ob = true;
    if (std::strcmp(argv[k], "--steps") == 0 && k + 1 < argc) steps = std::atoi(argv[++k]);
  }
  auto data = std::make_unique<mmdata_record>();
  std::FILE* f = std::tmpfile();
  std::fputs(water_field, f);
  mm_read_group(f, "mmdata", *data);
  std::fclose(f);

  std::printf("%8s %12s %12s %9s %8s %12s\n", "atoms", "E+G cpu s", "E+G+H cpu s", "H share",
              "H GB", "obenergy s");
  for (int waters : {333, 1333, 5333}) {
    const cluster c = water_cluster(waters);
    const std::int64_t n3 = 3 * std::int64_t{c.atoms};
    std::vector<double> g(n3);
    const double eg =
        best_cpu(waters > 2000 ? 1 : 3, [&] { evaluate(*data, c, g.data(), nullptr); });
    double egh = -1;
    const double gb = 8.0 * n3 * (n3 + 1) / 2 / 1e9;
    if (c.atoms <= 4000) {
      std::vector<double> h(n3 * (n3 + 1) / 2);
      egh = best_cpu(1, [&] { evaluate(*data, c, g.data(), h.data()); });
    }
    // Open Babel (wall seconds, one core): the energy with its set-up.
    const double obs = ob && c.atoms <= 4000 ? obabel_seconds(c, "obenergy -ff MMFF94") : -1;
    std::printf("%8d %12.4f %12.4f %9.2f %8.3f %12.3f\n", c.atoms, eg, egh,
                egh > 0 ? (egh - eg) / egh : -1.0, gb, obs);
    std::fflush(stdout);
  }
  {
    cluster c = water_cluster(1000);
    dyn_settings s;
    s.dt = 0.1;
    s.t[0] = 0.1 * steps;
    s.e[0] = s.e[1] = s.e[2] = 0.003 * c.atoms;
    s.r = 1;
    s.nt = 1 << 30;
    std::FILE* out = std::freopen("/dev/null", "w", stdout);
    const double t0 = cpu_seconds();
    dyn_integrate(c.xyz.data(), c.z.data(), reinterpret_cast<const char(*)[32]>(c.names.data()),
                  c.connect.data(), *data, c.atoms, 32, s);
    const double t = cpu_seconds() - t0;
    std::fflush(stdout);
    (void)out;
    std::fprintf(stderr, "dynamics: %d atoms, %lld steps, %.3f cpu s (%.4f s per step)\n", c.atoms,
                 static_cast<long long>(dyn_pass_count(s) - 1), t, t / (dyn_pass_count(s) - 1));
  }
  mp_finalize();
  return 0;
}
