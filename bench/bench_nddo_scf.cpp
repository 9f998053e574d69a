// NDDO energy and gradient of linear alkanes C_nH_(2n+2), n = 10, 20, 40, 80 (an all-staggered
// chain, C-C 1.54 A, C-H 1.09 A, tetrahedral angles), one process, with the parameter set
// data/basis/hco.nddo: the standard model and model 1 (model word 1 set to 1), CPU seconds of
// one evaluation with its gradient, SCF iterations and the energy. psi4 1.3.2 HF/STO-3G on the
// same structures is the yardstick of cost (run apart; C20H42 takes 23 s for the energy alone on
// these machines).
//
// Usage: bench_nddo_scf [n ...]
#include "bench/bench_support.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "semiempirical/nddo/nddo_calculate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace molvane;
using namespace molvane::bench;

namespace {

// C_nH_(2n+2) in bohr: carbons zigzag in the xy plane, two hydrogens per carbon above and below
// it (away from the chain), one more at each end where the next carbon would be.
void alkane(int n, std::vector<int>& z, std::vector<double>& xyz) {
  const double a = 1 / 0.52917721092, cc = 1.54 * a, ch = 1.09 * a;
  const double half = std::acos(-1.0 / 3) / 2; // half the tetrahedral angle
  const double dx = cc * std::sin(half), dy = cc * std::cos(half);
  for (int i = 0; i < n; ++i) {
    const double x = i * dx, y = (i % 2 ? dy : 0.0), s = (i % 2 ? 1.0 : -1.0);
    z.push_back(6);
    xyz.insert(xyz.end(), {x, y, 0.0});
    for (double side : {-1.0, 1.0}) {
      z.push_back(1);
      xyz.insert(xyz.end(), {x, y + s * ch * std::cos(half), side * ch * std::sin(half)});
    }
    if (i == 0 || i == n - 1) {
      z.push_back(1);
      xyz.insert(xyz.end(), {x + (i == 0 ? -1.0 : 1.0) * ch * std::sin(half),
                             y - s * ch * std::cos(half), 0.0});
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  std::vector<int> sizes;
  for (int k = 1; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
  if (sizes.empty()) sizes = {10, 20, 40, 80};
  std::vector<nddo_element_record> data(nddo_elements);
  {
    std::FILE* f = std::fopen(MOLVANE_NDDO_SET, "r");
    if (!f) return 1;
    nddo_read_group(f, data.data());
    std::fclose(f);
  }
  std::printf("\n NDDO energy and gradient of C_nH_(2n+2), one process, CPU seconds\n");
  std::printf(" %4s %5s  %10s %5s %20s  %10s %5s %20s\n", "n", "Nf", "standard", "its", "E",
              "model 1", "its", "E");
  for (int n : sizes) {
    std::vector<int> z;
    std::vector<double> xyz;
    alkane(n, z, xyz);
    nddo_system sys;
    sys.atoms = int(z.size());
    sys.z = z.data();
    sys.xyz = xyz.data();
    std::vector<double> gradient(xyz.size());
    double t[2], E[2], moments[9];
    int its[2];
    for (int k = 0; k < 2; ++k) {
      for (auto& r : data)
        if (r.model[0] >= 0) r.model[1] = k == 0 ? 5 : 1;
      const double t0 = thread_cpu_seconds();
      const nddo_status s =
          nddo_calculate(sys, data.data(), nullptr, &E[k], moments, gradient.data(), {}, false);
      t[k] = thread_cpu_seconds() - t0;
      its[k] = s.converged ? s.iterations : -s.iterations;
    }
    std::printf(" %4d %5d  %10.3f %5d %20.10f  %10.3f %5d %20.10f\n", n, 4 * n + 2 * n + 2, t[0],
                its[0], E[0], t[1], its[1], E[1]);
    std::fflush(stdout);
  }
  mp_finalize();
  return 0;
}
