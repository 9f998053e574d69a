// The fit metric beside libint2 (Debian libint2-dev):
//  - Molecules: caffeine, cholesterol and carotene (or the .xyz files named on the command line,
//    from the reference molecules beside the source tree); fitting basis the universal J-fit set
//    of data/basis/def2-svp.in.
//  - Metric (one process only): CPU seconds of fit2c_metric (best of 3) and of libint2's
//    two-centre engine over the same shell pairs (the lower triangle, written into a packed
//    matrix); the largest difference of the two metrics is printed beside them.
//  - Gradient: wall seconds of fit2c_metric_gradient with k = 1 on the processes of the run
//    (best of 3), and with one process also libint2's two-centre first derivatives over the
//    shell pairs of different atoms contracted the same way, and the largest difference.
//  - Apply: wall seconds of fit2c_metric_apply with k = 1 and the pool bytes it takes beside
//    the 8 Nfit^2 bytes of V.
// Run it under mpiexec -n 1, 2, 4, 8 for the parallel efficiency of the gradient.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_deriv.h"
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

using bench::best_cpu;

// The packed metric from libint2 over the shell pairs g <= f.
void libint_metric(const libint_basis& fit, double* V) {
  libint2::Engine engine(libint2::Operator::coulomb, fit.nprim, fit.lmax, 0, 0.0,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xs);
  const auto& r = engine.results();
  for (std::size_t f = 0; f < fit.shells.size(); ++f)
    for (std::size_t g = 0; g <= f; ++g) {
      const int lf = fit.shells[f].contr[0].l, lg = fit.shells[g].contr[0].l;
      engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 0>(
          fit.shells[f], libint2::Shell::unit(), fit.shells[g], libint2::Shell::unit());
      for (int i = 0; i < 2 * lf + 1; ++i)
        for (int j = 0; j < 2 * lg + 1; ++j) {
          const int p = fit.first[f] + i, q = fit.first[g] + j;
          if (q <= p)
            V[packed_slot(p, q)] = r[0][libint_index(i, lf) * (2 * lg + 1) + libint_index(j, lg)];
        }
    }
}

// sum X^T dV Y from libint2's first derivatives over the shell pairs of different atoms (g < f).
void libint_gradient(const libint_basis& fit, const double* X, const double* Y, double* grad,
                     int atoms) {
  libint2::Engine engine(libint2::Operator::coulomb, fit.nprim, fit.lmax, 1, 0.0,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xs);
  const auto& r = engine.results();
  std::fill(grad, grad + 3 * atoms, 0.0);
  for (std::size_t f = 0; f < fit.shells.size(); ++f)
    for (std::size_t g = 0; g < f; ++g) {
      if (fit.atom[f] == fit.atom[g]) continue;
      const int lf = fit.shells[f].contr[0].l, lg = fit.shells[g].contr[0].l;
      engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 1>(
          fit.shells[f], libint2::Shell::unit(), fit.shells[g], libint2::Shell::unit());
      for (int c = 0; c < 3; ++c) {
        double s = 0;
        for (int i = 0; i < 2 * lf + 1; ++i)
          for (int j = 0; j < 2 * lg + 1; ++j) {
            const int p = fit.first[f] + i, q = fit.first[g] + j;
            s += r[c][libint_index(i, lf) * (2 * lg + 1) + libint_index(j, lg)] *
                 (X[p] * Y[q] + X[q] * Y[p]);
          }
        grad[3 * fit.atom[f] + c] += s;
        grad[3 * fit.atom[g] + c] -= s;
      }
    }
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 31);
  dic_open("", -256);
  libint2::initialize();
  const int nodes = mp_nodes();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty())
    files = {std::string(MOLVANE_MOLECULES) + "/caffeine.xyz",
             std::string(MOLVANE_MOLECULES) + "/cholesterol.xyz",
             std::string(MOLVANE_MOLECULES) + "/carotene.xyz"};
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  int serial = 0;
  for (const std::string& file : files) {
    const bench::xyz_molecule m = bench::read_xyz(file, "bench_fit_metric", bench::bohr_2014);
    const int atoms = static_cast<int>(m.atoms());
    pool_ptr<molecule> mol = bench::molecule_record(m);
    const std::string record = "BenchFit" + std::to_string(++serial);
    pool_ptr<basis_record> fit = bench::basis_group_record(basis_file, "basis2", *mol, record);
    const int nfit = fit->nbasis;
    std::string name = file.substr(file.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    if (mp_master())
      std::printf("\n%s: %d atoms, Nfit = %d, %d process%s\n", name.c_str(), atoms, nfit, nodes,
                  nodes == 1 ? "" : "es");
    const libint_basis lb = to_libint(*fit);

    if (nodes == 1) {
      std::vector<double> V(packed_size(nfit)), L(packed_size(nfit));
      const double ours = best_cpu(3, [&] { fit2c_metric(*fit, V.data()); });
      const double theirs = best_cpu(3, [&] { libint_metric(lb, L.data()); });
      double d = 0;
      for (std::size_t e = 0; e < V.size(); ++e) d = std::max(d, std::fabs(V[e] - L[e]));
      std::printf("  metric one core: ours %.4f s, libint2 %.4f s, ratio %.2f  (max diff %.1e)\n",
                  ours, theirs, theirs / ours, d);
    }

    std::vector<double> X(nfit), Y(nfit), g(3 * atoms), gl(3 * atoms);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int p = 0; p < nfit; ++p) X[p] = u(rng), Y[p] = u(rng);
    const double grad = best_wall(3, [&] {
      std::fill(g.begin(), g.end(), 0.0);
      fit2c_metric_gradient(*fit, X.data(), Y.data(), g.data(), 1);
    });
    if (mp_master()) {
      std::printf("  gradient: ours %.4f s wall on %d process%s", grad, nodes,
                  nodes == 1 ? "" : "es");
      if (nodes == 1) {
        const double theirs =
            best_cpu(3, [&] { libint_gradient(lb, X.data(), Y.data(), gl.data(), atoms); });
        double d = 0;
        for (int q = 0; q < 3 * atoms; ++q) d = std::max(d, std::fabs(g[q] - gl[q]));
        std::printf(", libint2 %.4f s one core, ratio %.2f  (max diff %.1e)", theirs, theirs / grad,
                    d);
      }
      std::printf("\n");
    }

    std::vector<double> AY(nfit);
    const double apply = best_wall(3, [&] {
      std::fill(AY.begin(), AY.end(), 0.0);
      fit2c_metric_apply(*fit, X.data(), AY.data(), 1);
    });
    if (mp_master())
      std::printf("  apply k = 1: %.4f s wall; work %lld bytes (V would take %lld)\n", apply,
                  static_cast<long long>(
                      8 * (static_cast<std::int64_t>(fit2c_atom_max(*fit)) * fit2c_atom_max(*fit) +
                           4 * fit2c_atom_max(*fit))),
                  static_cast<long long>(8 * static_cast<std::int64_t>(nfit) * nfit));
  }
  libint2::finalize();
  dic_close();
  mp_finalize();
  return 0;
}
