// The core-potential integrals: matrix and gradient (semi-local projectors plus the local
// channel) for 1,3,5-triiodobenzene in def2-SVP with the def2 potentials of iodine, beside the
// overlap, kinetic and nuclear-attraction matrices of the same molecule.
//
// Usage: mpiexec -n P bench_ecp   (P = 1, 2, 4, 8)
// Figures (node 0, wall seconds, best of 7): U (ecp_integrals + ecp_local_integrals), dU
// (ecp_gradient + ecp_local_gradient with a fixed density), S + T + V (threshold 1e-10), the
// semi-local and local parts of U and dU alone, and the norms of U and dU as a check that every
// run computes the same results. bench_ecp_libecpint times libecpint on the same system.
#include "bench/bench_ecp_system.h"
#include "integrals/one_electron/ecp_local.h"
#include "integrals/one_electron/ecp_semilocal.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdio>
#include <vector>

using namespace molvane;
using bench::best_wall;

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  dic_open("", -256);
  bench::ecp_system s = bench::ecp_system_build();
  const int n = s.basis->nbasis;
  const std::int64_t p = packed_size(n);
  std::vector<double> U(p), S(p), T(p), V(p), g(3 * s.mol->atoms);
  // Each part alone (the semi-local projectors, the local channel), then the sums.
  const double tu_sl = best_wall(7, [&] {
    std::fill(U.begin(), U.end(), 0.0);
    ecp_integrals(s.entries, *s.basis, U.data());
  });
  const double tu_loc = best_wall(7, [&] {
    std::fill(U.begin(), U.end(), 0.0);
    ecp_local_integrals(s.entries, *s.basis, U.data());
  });
  const double tg_sl = best_wall(7, [&] {
    std::fill(g.begin(), g.end(), 0.0);
    ecp_gradient(s.entries, *s.basis, s.D.data(), g.data());
  });
  const double tg_loc = best_wall(7, [&] {
    std::fill(g.begin(), g.end(), 0.0);
    ecp_local_gradient(s.entries, *s.basis, s.D.data(), g.data());
  });
  const double tu = best_wall(7, [&] {
    std::fill(U.begin(), U.end(), 0.0);
    ecp_integrals(s.entries, *s.basis, U.data());
    ecp_local_integrals(s.entries, *s.basis, U.data());
  });
  const double tg = best_wall(7, [&] {
    std::fill(g.begin(), g.end(), 0.0);
    ecp_gradient(s.entries, *s.basis, s.D.data(), g.data());
    ecp_local_gradient(s.entries, *s.basis, s.D.data(), g.data());
  });
  const double tstv = best_wall(7, [&] {
    int1e_overlap(*s.basis, S.data(), 1e-10);
    int1e_kinetic(*s.basis, T.data(), 1e-10);
    std::fill(V.begin(), V.end(), 0.0);
    int1e_nuclear_attraction(*s.mol, *s.basis, V.data(), 1e-10);
  });
  if (mp_master()) {
    double norm = 0, gnorm = 0;
    for (double v : U) norm += v * v;
    for (double v : g) gnorm += v * v;
    std::printf("%s def2-SVP: %d atoms, %d functions, %d processes\n", s.m.name.c_str(),
                s.mol->atoms, n, mp_nodes());
    std::printf("  U %.4f s  dU %.4f s  U + dU %.4f s  |  S + T + V %.4f s  (wall, best of 7)\n",
                tu, tg, tu + tg, tstv);
    std::printf("  semi-local: U %.4f s  dU %.4f s  |  local: U %.4f s  dU %.4f s\n", tu_sl, tg_sl,
                tu_loc, tg_loc);
    std::printf("  check: |U| %.12f  |dU| %.12f\n", std::sqrt(norm), std::sqrt(gnorm));
  }
  s.basis.reset();
  s.mol.reset();
  dic_close();
  mp_finalize();
  return 0;
}
