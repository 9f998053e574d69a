// The core-potential integrals: matrix and gradient (semi-local projectors plus the local
// channel) for 1,3,5-triiodobenzene in def2-SVP with the def2 potentials of iodine, beside the
// overlap, kinetic and nuclear-attraction matrices of the same molecule.
//
// Usage: mpiexec -n P bench_ecp   (P = 1, 2, 4, 8)
// Figures (node 0, wall seconds, best of 7): U (ecp_integrals + ecp_local_integrals), dU
// (ecp_gradient + ecp_local_gradient with a fixed density), S + T + V (threshold 1e-10), the
// semi-local and local parts of U and dU alone, and the norms of U and dU as a check that every
// run computes the same results. No reference library for core potentials is installed here.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "control/ecp_input.h"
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
#include <string>
#include <vector>

using namespace molvane;

namespace {

using bench::best_wall;

// 1,3,5-triiodobenzene (bohr): ring C-C 1.397 A, C-H 1.08 A, C-I 2.10 A.
bench::xyz_molecule triiodobenzene() {
  bench::xyz_molecule m;
  m.name = "triiodobenzene";
  const double rc = 2.6399, rh = rc + 2.0409, ri = rc + 3.9684;
  for (int k = 0; k < 6; ++k) {
    const double phi = k * M_PI / 3;
    m.z.push_back(6);
    m.xyz.insert(m.xyz.end(), {rc * std::cos(phi), rc * std::sin(phi), 0.0});
  }
  for (int k = 0; k < 6; ++k) {
    const double phi = k * M_PI / 3, r = k % 2 ? rh : ri;
    m.z.push_back(k % 2 ? 1 : 53);
    m.xyz.insert(m.xyz.end(), {r * std::cos(phi), r * std::sin(phi), 0.0});
  }
  return m;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  dic_open("", -256);
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  const bench::xyz_molecule m = triiodobenzene();
  pool_ptr<molecule> mol = bench::molecule_record(m);
  std::vector<ecp_entry> entries;
  if (mp_master())
    bench::quietly([&] {
      entries = setup_read_ecp(basis_file, *mol).entries;
      pool_ptr<basis_record> b = basis_setup(basis_file, "basis", *mol, 0, 0, 0);
      basis_save("Basis", *b);
    });
  mp_bcast(mol->charge, mol->atoms);
  ecp_broadcast_entries(entries);
  pool_ptr<basis_record> basis(basis_load(true, "Basis", *mol));
  const int n = basis->nbasis;
  const std::int64_t p = packed_size(n);
  std::vector<double> U(p), S(p), T(p), V(p), D(p), g(3 * mol->atoms);
  for (std::int64_t k = 0; k < p; ++k) D[k] = std::cos(0.37 * k) / (1 + k % 17);
  // Each part alone (the semi-local projectors, the local channel), then the sums.
  const double tu_sl = best_wall(7, [&] {
    std::fill(U.begin(), U.end(), 0.0);
    ecp_integrals(entries, *basis, U.data());
  });
  const double tu_loc = best_wall(7, [&] {
    std::fill(U.begin(), U.end(), 0.0);
    ecp_local_integrals(entries, *basis, U.data());
  });
  const double tg_sl = best_wall(7, [&] {
    std::fill(g.begin(), g.end(), 0.0);
    ecp_gradient(entries, *basis, D.data(), g.data());
  });
  const double tg_loc = best_wall(7, [&] {
    std::fill(g.begin(), g.end(), 0.0);
    ecp_local_gradient(entries, *basis, D.data(), g.data());
  });
  const double tu = best_wall(7, [&] {
    std::fill(U.begin(), U.end(), 0.0);
    ecp_integrals(entries, *basis, U.data());
    ecp_local_integrals(entries, *basis, U.data());
  });
  const double tg = best_wall(7, [&] {
    std::fill(g.begin(), g.end(), 0.0);
    ecp_gradient(entries, *basis, D.data(), g.data());
    ecp_local_gradient(entries, *basis, D.data(), g.data());
  });
  const double tstv = best_wall(7, [&] {
    int1e_overlap(*basis, S.data(), 1e-10);
    int1e_kinetic(*basis, T.data(), 1e-10);
    std::fill(V.begin(), V.end(), 0.0);
    int1e_nuclear_attraction(*mol, *basis, V.data(), 1e-10);
  });
  if (mp_master()) {
    double norm = 0, gnorm = 0;
    for (double v : U) norm += v * v;
    for (double v : g) gnorm += v * v;
    std::printf("%s def2-SVP: %d atoms, %d functions, %d processes\n", m.name.c_str(), mol->atoms,
                n, mp_nodes());
    std::printf("  U %.4f s  dU %.4f s  U + dU %.4f s  |  S + T + V %.4f s  (wall, best of 7)\n",
                tu, tg, tu + tg, tstv);
    std::printf("  semi-local: U %.4f s  dU %.4f s  |  local: U %.4f s  dU %.4f s\n", tu_sl, tg_sl,
                tu_loc, tg_loc);
    std::printf("  check: |U| %.12f  |dU| %.12f\n", std::sqrt(norm), std::sqrt(gnorm));
  }
  basis.reset();
  mol.reset();
  dic_close();
  mp_finalize();
  return 0;
}
