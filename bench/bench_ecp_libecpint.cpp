// The core-potential matrix and gradient of bench_ecp (1,3,5-triiodobenzene, def2-SVP, the def2
// potentials of iodine, the same fixed density) beside libecpint's on the same shells and
// potentials, as a timing anchor.
//
// Usage: bench_ecp_libecpint   (one process)
// Figures (wall seconds, best of 5): our U (ecp_integrals + ecp_local_integrals) and dU
// (ecp_gradient + ecp_local_gradient); libecpint's U (compute_integrals over all shell pairs and
// potentials, Cartesian, then our spherical transform) and dU (compute_first_derivs, the
// derivative matrices of every atom coordinate, contracted with the density taken to the
// Cartesian functions); the largest absolute differences of U and of dU, and the largest
// elements for scale. libecpint's set-up (init) is left out of its times. The largest
// differences sit on the most diffuse functions (the p of the carbons bonded to iodine, iodine's
// d of exponent 0.309, which is 4.2e-8 off its closed form), where our fixed radial grid
// (ecp_semilocal.h) is least accurate.
//
// libecpint receives our shells as Cartesian shells with our coefficients (they multiply the bare
// primitives) and our potential terms (local terms with angular momentum lmax, semi-local channel
// l with l); its functions x^a y^b z^c exp(-alpha r^2) become ours through sph_transform's C[l]:
// U_ours(mu, nu) = sum_ab C(mu, a) U_lib(a, b) C(nu, b).
#include "bench/bench_ecp_system.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/sph_transform.h"
#include "integrals/one_electron/ecp_local.h"
#include "integrals/one_electron/ecp_semilocal.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <libecpint.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace molvane;
using bench::best_wall;

namespace {

// C[l] as a (2l+1) x (l+1)(l+2)/2 matrix (row m) over libecpint's Cartesian order
// (x^l, x^(l-1) y, x^(l-1) z, x^(l-2) y^2, ...).
std::vector<double> sph_rows_libecpint_order(int l) {
  const int nc = packed_shell_size(l), ns = 2 * l + 1;
  std::vector<double> out(ns * nc), unit(nc), row(ns);
  int k = 0; // our packed position of each monomial in turn
  packed_order_visit(l, [&](int a, int b, int) {
    const int x = l - a; // libecpint's index of x^a y^b z^c
    const int col = x * (x + 1) / 2 + (l - a - b);
    std::fill(unit.begin(), unit.end(), 0.0);
    unit[k++] = 1;
    sph_transform(unit.data(), row.data(), l, 0);
    for (int m = 0; m < ns; ++m) out[m * nc + col] = row[m];
  });
  return out;
}

// The Cartesian functions of libecpint (first of each shell) and C[l] of every l.
struct cart_map {
  std::vector<int> first; // per shell, and the total at the end
  std::vector<std::vector<double>> C;
};

cart_map make_map(const basis_record& basis) {
  cart_map map;
  map.first.push_back(0);
  for (int s = 0; s < basis.shells; ++s)
    map.first.push_back(map.first.back() + packed_shell_size(basis.shell[s].l));
  for (int l = 0; l <= basis.lmax; ++l) map.C.push_back(sph_rows_libecpint_order(l));
  return map;
}

// Packed spherical U of the dense Cartesian matrix Uc (row-major, order nc).
void to_spherical(const basis_record& basis, const cart_map& map, const std::vector<double>& Uc,
                  double* U) {
  const int nc = map.first.back();
  for (int s = 0; s < basis.shells; ++s)
    for (int t = 0; t <= s; ++t) {
      const shell_record &A = basis.shell[s], &B = basis.shell[t];
      const int na = packed_shell_size(A.l), nb = packed_shell_size(B.l);
      const double *CA = map.C[A.l].data(), *CB = map.C[B.l].data();
      for (int i = 0; i < 2 * A.l + 1; ++i)
        for (int j = 0; j < 2 * B.l + 1; ++j) {
          if (A.first + i < B.first + j) continue;
          double v = 0;
          for (int a = 0; a < na; ++a)
            for (int b = 0; b < nb; ++b)
              v += CA[i * na + a] * Uc[(map.first[s] + a) * nc + map.first[t] + b] * CB[j * nb + b];
          U[packed_slot(A.first + i, B.first + j)] = v;
        }
    }
}

// The packed density taken to the Cartesian functions: Dc = C^T D C (dense, row-major).
std::vector<double> to_cartesian(const basis_record& basis, const cart_map& map,
                                 const std::vector<double>& D) {
  const int nc = map.first.back();
  std::vector<double> Dc(static_cast<std::size_t>(nc) * nc, 0.0);
  for (int s = 0; s < basis.shells; ++s)
    for (int t = 0; t < basis.shells; ++t) {
      const shell_record &A = basis.shell[s], &B = basis.shell[t];
      const int na = packed_shell_size(A.l), nb = packed_shell_size(B.l);
      const double *CA = map.C[A.l].data(), *CB = map.C[B.l].data();
      for (int i = 0; i < 2 * A.l + 1; ++i)
        for (int j = 0; j < 2 * B.l + 1; ++j) {
          const int mu = A.first + i, nu = B.first + j;
          const double d = D[mu >= nu ? packed_slot(mu, nu) : packed_slot(nu, mu)];
          for (int a = 0; a < na; ++a)
            for (int b = 0; b < nb; ++b)
              Dc[(map.first[s] + a) * nc + map.first[t] + b] += CA[i * na + a] * d * CB[j * nb + b];
        }
    }
  return Dc;
}

// Our shells and potentials handed to libecpint (initialised for first derivatives).
void load_libecpint(const bench::ecp_system& s, libecpint::ECPIntegrator& lib) {
  const basis_record& basis = *s.basis;
  std::vector<double> xyz, exps, coefs;
  std::vector<int> ams, lengths;
  for (int k = 0; k < basis.shells; ++k) {
    const shell_record& sh = basis.shell[k];
    xyz.insert(xyz.end(), sh.position, sh.position + 3);
    exps.insert(exps.end(), sh.exponent, sh.exponent + sh.n);
    coefs.insert(coefs.end(), sh.coef[0], sh.coef[0] + sh.n);
    ams.push_back(sh.l);
    lengths.push_back(sh.n);
  }
  lib.set_gaussian_basis(basis.shells, xyz.data(), exps.data(), coefs.data(), ams.data(),
                         lengths.data());
  std::vector<double> centres, a, c;
  std::vector<int> l, n, terms;
  const auto add = [&](int ll, int nn, double aa, double cc) {
    l.push_back(ll), n.push_back(nn), a.push_back(aa), c.push_back(cc);
  };
  for (int atom = 0; atom < s.mol->atoms; ++atom) {
    const ecp_entry& e = s.entries[atom];
    if (e.ncore == 0) continue;
    // libecpint takes the highest angular momentum of a potential as its local channel.
    if (e.nlocal == 0) mp_fatal("bench_ecp_libecpint: atom %d has no local terms\n", atom + 1);
    centres.insert(centres.end(), s.mol->xyz + 3 * atom, s.mol->xyz + 3 * atom + 3);
    const std::size_t before = a.size();
    for (int j = 0; j < e.nlocal; ++j) add(e.lmax, e.local_n[j], e.local_a[j], e.local_c[j]);
    for (int ch = 0; ch < e.lmax; ++ch)
      for (int j = 0; j < e.nterms[ch]; ++j) add(ch, e.n[ch][j], e.a[ch][j], e.c[ch][j]);
    terms.push_back(static_cast<int>(a.size() - before));
  }
  lib.set_ecp_basis(static_cast<int>(terms.size()), centres.data(), a.data(), c.data(), l.data(),
                    n.data(), terms.data());
  lib.init(1);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  if (mp_nodes() != 1) mp_fatal("bench_ecp_libecpint: run it on one process\n");
  mem_init(std::int64_t{1} << 30);
  dic_open("", -256);
  bench::ecp_system s = bench::ecp_system_build();
  const basis_record& basis = *s.basis;
  const int atoms = s.mol->atoms;
  const std::size_t p = s.D.size();
  constexpr int runs = 5;

  std::vector<double> U(p), g(3 * atoms);
  const double tu = best_wall(runs, [&] {
    std::fill(U.begin(), U.end(), 0.0);
    ecp_integrals(s.entries, basis, U.data());
    ecp_local_integrals(s.entries, basis, U.data());
  });
  const double tg = best_wall(runs, [&] {
    std::fill(g.begin(), g.end(), 0.0);
    ecp_gradient(s.entries, basis, s.D.data(), g.data());
    ecp_local_gradient(s.entries, basis, s.D.data(), g.data());
  });

  libecpint::ECPIntegrator lib;
  load_libecpint(s, lib);
  const cart_map map = make_map(basis);
  if (lib.ncart != map.first.back()) mp_fatal("bench_ecp_libecpint: Cartesian counts differ\n");
  const std::vector<double> Dc = to_cartesian(basis, map, s.D);
  std::vector<double> U_lib(p), g_lib(3 * atoms);
  const double tu_lib = best_wall(runs, [&] {
    lib.compute_integrals();
    to_spherical(basis, map, lib.integrals.data, U_lib.data());
  });
  const double tg_lib = best_wall(runs, [&] {
    lib.first_derivs.clear(); // repeated calls of compute_first_derivs accumulate
    lib.compute_first_derivs();
    if (static_cast<int>(lib.first_derivs.size()) != 3 * atoms)
      mp_fatal("bench_ecp_libecpint: libecpint has %zu derivative matrices, not %d\n",
               lib.first_derivs.size(), 3 * atoms);
    for (int k = 0; k < 3 * atoms; ++k) {
      double v = 0;
      const std::vector<double>& dU = lib.first_derivs[k].data;
      for (std::size_t ab = 0; ab < Dc.size(); ++ab) v += Dc[ab] * dU[ab];
      g_lib[k] = v;
    }
  });

  std::printf("%s def2-SVP: %d atoms, %d functions (%d Cartesian), 1 process\n", s.m.name.c_str(),
              atoms, basis.nbasis, map.first.back());
  std::printf("  ours:      U %.4f s  dU %.4f s  (wall, best of %d)\n", tu, tg, runs);
  std::printf("  libecpint: U %.4f s  dU %.4f s\n", tu_lib, tg_lib);
  std::printf(
      "  largest |ours - libecpint|: U %.2e (largest |U| %.2e)  dU %.2e (largest |dU| %.2e)\n",
      bench::max_abs_diff(U, U_lib), bench::max_abs(U), bench::max_abs_diff(g, g_lib),
      bench::max_abs(g));
  s.basis.reset();
  s.mol.reset();
  dic_close();
  mp_finalize();
  return 0;
}
