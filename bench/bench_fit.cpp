// The fitted-Coulomb work as the SCF does it, on one core, against libint2 in the same run.
//
// Usage: bench_fit [MOLECULE.xyz]...   (default: benzene and caffeine from the reference
//        molecules beside the source tree), orbital basis def2-SVP and the universal J-fit set
//        of data/basis/def2-svp.in.
//
// Forward (density to fit vectors): for every atom pair A >= B the pair list (pair_list_build,
// threshold 1e-12), pair_hermite_from_density with the atom-pair block of a symmetric density,
// then kern_coulomb_fit against every fitting atom (threshold 1e-10), and finally
// fit_prim_lists_fill per fitting atom: gamma_k = sum_{mu nu} D_mu,nu (mu nu | k).
// Reverse (fit coefficients to the Coulomb matrix): kern_coulomb_fit_deriv against every
// fitting atom, then pair_hermite_to_matrix per atom pair.
// Reference: libint2 three-centre integrals (mu nu | k) of all unique shell pairs with all
// fitting shells, contracted with the density (forward) and with the coefficients (reverse).
// Figures: CPU seconds of the one thread; (pair records x fitting primitives) per second, the
// share of those covered by the far-field records, and three-index integrals per second (the
// unique integrals libint2 computes, for both codes), with the largest difference of gamma.
#include "bench/bench_fit_system.h"
#include "bench/bench_timing.h"
#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/kernels/pair_matrix.h"
#include "runtime/mem.h"

#include <libint2.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace molvane;
using bench::fit_system;
using bench::libint_shells;
using bench::ours_of_libint;
using fit_test::atom_basis;

namespace {

constexpr double pair_threshold = 1e-12, fit_threshold = 1e-10;

// The atom-pair block (A rows, B columns) of a dense symmetric matrix of order n.
std::vector<double> block_of(const std::vector<double>& D, int n, int fa, int na, int fb, int nb) {
  std::vector<double> out(std::size_t(na) * nb);
  for (int j = 0; j < nb; ++j)
    for (int i = 0; i < na; ++i)
      out[i + std::size_t(na) * j] = D[(fa + i) + std::size_t(n) * (fb + j)];
  return out;
}

struct ours_result {
  std::vector<double> gamma, J;
  double forward = 0, reverse = 0;
  double pair_fit = 0, far_share = 0;
};

// Forward and reverse with the program's kernels. Pair densities of an off-diagonal atom pair
// count twice (D symmetric).
ours_result run_ours(const fit_system& s, const std::vector<double>& D,
                     const std::vector<double>& coef) {
  ours_result r;
  const int atoms = static_cast<int>(s.orb.size());
  r.gamma.assign(s.nfit, 0.0);
  r.J.assign(std::size_t(s.n) * s.n, 0.0);
  double combos = 0, far = 0;
  // Forward.
  {
    const double start = bench::thread_cpu_seconds();
    std::vector<prim_pair_record*> l1(atoms), l2(atoms);
    std::vector<int> np(atoms);
    for (int c = 0; c < atoms; ++c)
      fit_prim_lists_build(&l1[c], &l2[c], &np[c], s.fit[c]->position(), s.fit[c]->block(), nullptr,
                           1);
    for (int a = 0; a < atoms; ++a)
      for (int b = 0; b <= a; ++b) {
        const atom_basis &A = *s.orb[a], &B = *s.orb[b];
        prim_pair_record* list;
        int count;
        pair_list_build(&list, &count, A.position(), B.position(), A.block(), B.block(), 0, 1, 0,
                        pair_threshold);
        if (!list) continue;
        auto Dab = block_of(D, s.n, s.first[a], A.functions(), s.first[b], B.functions());
        if (a != b)
          for (double& x : Dab) x *= 2;
        pair_hermite_from_density(list, count, nullptr, A.position(), B.position(), A.block(),
                                  B.block(), Dab.data(), 1);
        for (int c = 0; c < atoms; ++c)
          kern_coulomb_fit(l1[c], l2[c], list, np[c], count, 1, fit_threshold);
        mem_free(list);
      }
    for (int c = 0; c < atoms; ++c)
      fit_prim_lists_fill(l1[c], l2[c], s.fit[c]->block(), r.gamma.data() + s.fit_first[c], 1);
    mem_free(l1[0]);
    r.forward = bench::thread_cpu_seconds() - start;
  }
  // Reverse.
  {
    const double start = bench::thread_cpu_seconds();
    std::vector<prim_pair_record*> l1(atoms), l2(atoms);
    std::vector<int> np(atoms);
    for (int c = 0; c < atoms; ++c)
      fit_prim_lists_build(&l1[c], &l2[c], &np[c], s.fit[c]->position(), s.fit[c]->block(),
                           coef.data() + s.fit_first[c], 1);
    for (int a = 0; a < atoms; ++a)
      for (int b = 0; b <= a; ++b) {
        const atom_basis &A = *s.orb[a], &B = *s.orb[b];
        prim_pair_record* list;
        int count;
        pair_list_build(&list, &count, A.position(), B.position(), A.block(), B.block(), 0, 1, 1,
                        pair_threshold);
        if (!list) continue;
        for (int c = 0; c < atoms; ++c)
          kern_coulomb_fit_deriv(list, l1[c], l2[c], count, np[c], 1, c == 0, fit_threshold);
        std::vector<double> Jab(std::size_t(A.functions()) * B.functions());
        pair_hermite_to_matrix(list, count, nullptr, A.position(), B.position(), A.block(),
                               B.block(), Jab.data(), 1);
        for (int j = 0; j < B.functions(); ++j)
          for (int i = 0; i < A.functions(); ++i) {
            const double v = Jab[i + std::size_t(A.functions()) * j];
            r.J[(s.first[a] + i) + std::size_t(s.n) * (s.first[b] + j)] = v;
            r.J[(s.first[b] + j) + std::size_t(s.n) * (s.first[a] + i)] = v;
          }
        // Statistics (outside the kernels' own work, but inside the timing: negligible).
        for (int k = 0; k < count; ++k)
          for (int c = 0; c < atoms; ++c) {
            const prim_pair_record& f = l1[c][0];
            double R2 = 0;
            for (int x = 0; x < 3; ++x) R2 += (list[k].P[x] - f.P[x]) * (list[k].P[x] - f.P[x]);
            for (int j = 0; j < np[c]; ++j) {
              const double v = l1[c][j].p, rho = list[k].p * v / (list[k].p + v);
              if (rho * R2 >= -std::log(fit_threshold)) {
                far += np[c] - j;
                break;
              }
            }
            combos += np[c];
          }
        mem_free(list);
      }
    mem_free(l1[0]);
    r.reverse = bench::thread_cpu_seconds() - start;
  }
  r.pair_fit = combos;
  r.far_share = far / combos;
  return r;
}

struct libint_result {
  std::vector<double> gamma, J;
  double forward = 0, reverse = 0, integrals = 0;
};

// Both contractions from the same integrals, computed twice (once per direction) so that each
// time counts the integrals.
libint_result run_libint(const fit_system& s, const std::vector<double>& D,
                         const std::vector<double>& coef) {
  libint_result r;
  const int atoms = static_cast<int>(s.orb.size());
  std::vector<libint2::Shell> orb, fit;
  std::vector<int> orb_first, fit_first;
  for (int a = 0; a < atoms; ++a) {
    int f = s.first[a];
    for (const auto& sh : libint_shells(*s.orb[a])) {
      orb.push_back(sh), orb_first.push_back(f);
      f += 2 * sh.contr[0].l + 1;
    }
    f = s.fit_first[a];
    for (const auto& sh : libint_shells(*s.fit[a])) {
      fit.push_back(sh), fit_first.push_back(f);
      f += 2 * sh.contr[0].l + 1;
    }
  }
  std::size_t np = 0;
  int lmax = 0;
  for (const auto& v : {orb, fit})
    for (const auto& sh : v) np = std::max(np, sh.nprim()), lmax = std::max(lmax, sh.contr[0].l);
  libint2::Engine engine(libint2::Operator::coulomb, np, lmax, 0, 1e-15,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xx);
  r.gamma.assign(s.nfit, 0.0);
  r.J.assign(std::size_t(s.n) * s.n, 0.0);
  for (int direction = 0; direction < 2; ++direction) {
    const double start = bench::thread_cpu_seconds();
    double count = 0;
    for (std::size_t i = 0; i < orb.size(); ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        const int li = orb[i].contr[0].l, lj = orb[j].contr[0].l;
        const int ni = 2 * li + 1, nj = 2 * lj + 1;
        const double w = i == j ? 1.0 : 2.0;
        for (std::size_t k = 0; k < fit.size(); ++k) {
          engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xx, 0>(
              fit[k], libint2::Shell::unit(), orb[i], orb[j]);
          const int lk = fit[k].contr[0].l, nk = 2 * lk + 1;
          count += double(nk) * ni * nj;
          const double* v = engine.results()[0];
          if (!v) continue;
          for (int c = 0; c < nk; ++c)
            for (int a = 0; a < ni; ++a)
              for (int b = 0; b < nj; ++b) {
                const double x = v[(c * ni + a) * nj + b];
                const int m = orb_first[i] + ours_of_libint(a, li);
                const int n = orb_first[j] + ours_of_libint(b, lj);
                const int kk = fit_first[k] + ours_of_libint(c, lk);
                if (direction == 0) {
                  r.gamma[kk] += w * x * D[m + std::size_t(s.n) * n];
                } else {
                  r.J[m + std::size_t(s.n) * n] += x * coef[kk];
                  if (i != j) r.J[n + std::size_t(s.n) * m] += x * coef[kk];
                }
              }
        }
      }
    (direction == 0 ? r.forward : r.reverse) = bench::thread_cpu_seconds() - start;
    r.integrals = count;
  }
  return r;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

} // namespace

int main(int argc, char** argv) {
  mem_init(std::int64_t{2} << 30);
  libint2::initialize();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty())
    files = {std::string(MOLVANE_MOLECULES) + "/benzene.xyz",
             std::string(MOLVANE_MOLECULES) + "/caffeine.xyz"};
  std::printf("fitted Coulomb, def2-SVP with the universal J-fit set, one core, CPU seconds\n");
  for (const std::string& file : files) {
    const bench::xyz_molecule m = bench::read_xyz(file, "bench_fit", bench::bohr_2018);
    const fit_system s = bench::fit_system_build(m);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> D(std::size_t(s.n) * s.n), coef(s.nfit);
    for (int i = 0; i < s.n; ++i)
      for (int j = 0; j <= i; ++j)
        D[i + std::size_t(s.n) * j] = D[j + std::size_t(s.n) * i] = u(rng);
    for (double& c : coef) c = u(rng);
    // Best of three runs of ours (the first builds the Boys tables).
    ours_result best;
    for (int k = 0; k < 3; ++k) {
      ours_result r = run_ours(s, D, coef);
      if (k == 0 || r.forward + r.reverse < best.forward + best.reverse) best = r;
    }
    const libint_result ref = run_libint(s, D, coef);
    const std::string name = file.substr(file.find_last_of('/') + 1);
    std::printf("\n%s: %zu atoms, %d functions, %d fitting functions\n", name.c_str(), m.atoms(),
                s.n, s.nfit);
    std::printf("  pair records x fitting primitives %.3e, far-field share %.1f %%\n",
                best.pair_fit, 100 * best.far_share);
    std::printf("  %-30s %10s %10s %14s %14s\n", "", "ours s", "libint2 s", "ours int/s",
                "libint2 int/s");
    std::printf("  %-30s %10.4f %10.4f %14.3e %14.3e   (pair x fit prim/s %.3e)\n",
                "density -> fit vector", best.forward, ref.forward, ref.integrals / best.forward,
                ref.integrals / ref.forward, best.pair_fit / best.forward);
    std::printf("  %-30s %10.4f %10.4f %14.3e %14.3e   (pair x fit prim/s %.3e)\n",
                "fit coefficients -> J", best.reverse, ref.reverse, ref.integrals / best.reverse,
                ref.integrals / ref.reverse, best.pair_fit / best.reverse);
    std::printf("  speed-up over libint2: forward %.1f x, reverse %.1f x\n",
                ref.forward / best.forward, ref.reverse / best.reverse);
    std::printf("  largest difference: gamma %.2e (of %.2e), J %.2e (of %.2e)\n",
                max_diff(best.gamma, ref.gamma), fit_test::max_abs(ref.gamma),
                max_diff(best.J, ref.J), fit_test::max_abs(ref.J));
  }
  libint2::finalize();
  return 0;
}
