// The fitted-Coulomb gradient (int3c_coulomb_fit_gradient_b, the three-centre term of every DFT
// gradient) beside one fit-vector build (int3c_coulomb_fit_rhs) of the same molecule on the
// processes of the run, and, on one process, beside libint2's three-centre first derivatives
// contracted the same way (the Debian build offers them through the four-centre engine with the
// unit shell; all shell pairs, no screening); the potential at 10,000 points around the
// molecule.
//
// Usage: mpiexec -n P bench_fit_gradient [MOLECULE.xyz]   (default: caffeine); def2-SVP with
//        the universal J-fit set of data/basis/def2-svp.in; threshold 1e-10.
//
// Figures (node 0): wall seconds (best of 3) of the fit vectors, the gradient and their ratio;
// with one process the libint2 contraction (CPU seconds, one repeat) and the largest gradient
// difference; points per second of int1e_potential_at_points (order 0).
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "integrals/one_electron/int1e_potential.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/libint_basis.h"

#include <libint2.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace molvane;

namespace {

using bench::best_wall;
using libint_test::libint_basis;
using libint_test::libint_index;
using libint_test::to_libint;

constexpr double threshold = 1e-10;

// sum_k c_k sum_{mu nu} D d/dX (k | mu nu) from libint2.
std::vector<double> libint_gradient(const libint_basis& orb, const libint_basis& fit,
                                    const std::vector<double>& D, const std::vector<double>& c,
                                    int atoms) {
  std::vector<double> g(3 * atoms, 0.0);
  libint2::Engine engine(
      libint2::Operator::coulomb, std::max(orb.nprim, fit.nprim), std::max(orb.lmax, fit.lmax), 1,
      0.0, libint2::default_params(libint2::Operator::coulomb), libint2::BraKet::xx_xx);
  for (std::size_t f = 0; f < fit.shells.size(); ++f) {
    const int lc = fit.shells[f].contr[0].l;
    for (std::size_t a = 0; a < orb.shells.size(); ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        const int la = orb.shells[a].contr[0].l, lb = orb.shells[b].contr[0].l;
        const auto& res = engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xx_xx, 1>(
            fit.shells[f], libint2::Shell::unit(), orb.shells[a], orb.shells[b]);
        if (!res[0]) continue;
        const int at[3] = {fit.atom[f], orb.atom[a], orb.atom[b]};
        for (int k = 0; k < 2 * lc + 1; ++k)
          for (int i = 0; i < 2 * la + 1; ++i)
            for (int j = 0; j < 2 * lb + 1; ++j) {
              const int mu = orb.first[a] + i, nu = orb.first[b] + j;
              if (nu > mu) continue;
              const double w = (mu == nu ? 1 : 2) * D[packed_slot(mu, nu)] * c[fit.first[f] + k];
              const int e =
                  (libint_index(k, lc) * (2 * la + 1) + libint_index(i, la)) * (2 * lb + 1) +
                  libint_index(j, lb);
              for (int centre = 0; centre < 3; ++centre)
                for (int d = 0; d < 3; ++d)
                  g[3 * at[centre] + d] += w * res[3 * (centre == 0 ? 0 : centre + 1) + d][e];
            }
      }
  }
  return g;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  dic_open("", -256);
  libint2::initialize();
  const int nodes = mp_nodes();
  const std::string file = argc > 1 ? argv[1] : std::string(MOLVANE_MOLECULES) + "/caffeine.xyz";
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  {
    const bench::xyz_molecule m = bench::read_xyz(file, "bench_fit_gradient", bench::bohr_2014);
    const int atoms = static_cast<int>(m.z.size());
    pool_ptr<molecule> mol = bench::molecule_record(m);
    pool_ptr<basis_record> basis =
        bench::basis_group_record(basis_file, "basis", *mol, "BenchBasis");
    pool_ptr<basis_record> fit =
        bench::basis_group_record(basis_file, "basis2", *mol, "BenchBasis-fit");
    const int n = basis->nbasis, nfit = fit->nbasis;
    const std::size_t p = packed_size(n);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> D(p), c(nfit), b(nfit), g(3 * atoms);
    for (int r = 0; r < n; ++r)
      for (int k = 0; k <= r; ++k)
        D[packed_slot(r, k)] = r == k ? 1.0 + 0.5 * u(rng) : 0.3 * u(rng) / (1 + std::abs(r - k));
    for (double& x : c) x = u(rng);
    if (mp_master())
      std::printf("\n%s: %d atoms, N = %d, Nfit = %d, %d process%s, threshold %.0e\n",
                  file.substr(file.find_last_of('/') + 1).c_str(), atoms, n, nfit, nodes,
                  nodes == 1 ? "" : "es", threshold);
    const double t_rhs = best_wall(
        3, [&] { int3c_coulomb_fit_rhs(*basis, *fit, D.data(), b.data(), 1, threshold); });
    const double t_grad = best_wall(3, [&] {
      std::fill(g.begin(), g.end(), 0.0);
      int3c_coulomb_fit_gradient_b(*basis, *fit, g.data(), D.data(), c.data(), 1, threshold);
    });
    if (mp_master())
      std::printf(" fit vectors %9.4f s   gradient %9.4f s   ratio %5.2f\n", t_rhs, t_grad,
                  t_grad / t_rhs);
    if (nodes == 1) {
      const libint_basis lo = to_libint(*basis), lf = to_libint(*fit);
      const double t0 = bench::cpu_seconds();
      const std::vector<double> ref = libint_gradient(lo, lf, D, c, atoms);
      const double t_libint = bench::cpu_seconds() - t0;
      double diff = 0;
      for (int k = 0; k < 3 * atoms; ++k) diff = std::max(diff, std::abs(ref[k] - g[k]));
      std::printf(" libint2 three-centre derivatives contracted %9.4f s   (ours %.2f x its rate)"
                  "   largest difference %.1e\n",
                  t_libint, t_libint / t_grad, diff);
    }
    // 10,000 points in a box 3 bohr around the molecule.
    const int np = 10000;
    std::vector<double> pts(3 * np), v(np);
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (int a = 0; a < atoms; ++a)
      for (int d = 0; d < 3; ++d) {
        lo[d] = std::min(lo[d], mol->xyz[3 * a + d] - 3);
        hi[d] = std::max(hi[d], mol->xyz[3 * a + d] + 3);
      }
    std::uniform_real_distribution<double> w(0, 1);
    for (int i = 0; i < np; ++i)
      for (int d = 0; d < 3; ++d) pts[3 * i + d] = lo[d] + (hi[d] - lo[d]) * w(rng);
    const double t_pot = best_wall(3, [&] {
      std::fill(v.begin(), v.end(), 0.0);
      int1e_potential_at_points(v.data(), pts.data(), D.data(), *basis, 0, np, false, threshold);
    });
    if (mp_master())
      std::printf(" potential at %d points %9.4f s   %.3g points/s\n", np, t_pot, np / t_pot);
  }
  libint2::finalize();
  dic_close();
  mp_finalize();
  return 0;
}
