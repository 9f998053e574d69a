// Three-index and two-centre Coulomb integrals per second on one core, against libint2 in the
// same run.
//
// Usage: bench_coulomb [three|two] [MOLECULE.xyz]...   (default: both parts, benzene and
//        caffeine from the reference molecules beside the source tree), orbital basis def2-SVP
//        and the universal J-fit set of data/basis/def2-svp.in.
//
// Three-index (bc|k): every unique atom pair (B >= C; on one atom the shell types lB >= lC)
// gets its screened shell-type lists (pair_list_shell and pair_hermite_coefs_shell), every
// fitting atom its records per shell type (fit_records_build and _fill), and kern_ri3c_triplet
// runs over all of them; the integrals are contracted with a symmetric density into
// gamma_k = sum D_bc (bc|k). libint2 computes (k|bc) for every fitting shell and every unique
// shell pair of segmented copies of the same shells and contracts them the same way. Both at a
// threshold of 0 (libint2 precision 0) and of 1e-12 (the lists and triplets of the program; the
// precision of libint2).
// Two-centre (k|l): every unique pair of fitting atoms, by shell types with kern_coulomb2c_deriv
// (order 0, and order 1 with the first derivatives) and by atom blocks with
// kern_fit_metric_block; libint2 xs_xs over the unique fitting shell pairs (derivative order 0
// and 1). The metric is compared element by element.
// Integrals per second count the unique integrals of libint2's loops (function triples or pairs)
// for both codes; all times are CPU seconds of the one thread, the best of at least five runs of
// each code, alternating (up to 60 while they take less than two seconds together).
#include "bench/bench_fit_system.h"
#include "bench/bench_timing.h"
#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/kern_coulomb2c.h"
#include "integrals/kernels/kern_fit_blocks.h"
#include "integrals/kernels/kern_ri3c.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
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

int shells_of(const basis_atom_block& b, int l) {
  return l <= b.lmax ? b.shells_per_l[l] : 0;
}

// ---- Three-index ------------------------------------------------------------------------------

struct three_result {
  std::vector<double> gamma;
  double seconds = 0;
};

three_result three_ours(const fit_system& s, const std::vector<double>& D, double threshold) {
  three_result r;
  r.gamma.assign(s.nfit, 0.0);
  const double start = bench::thread_cpu_seconds();
  const int atoms = static_cast<int>(s.orb.size());
  // Fitting records of every atom and shell type (one pool block each, released in reverse).
  struct fit_list {
    prim_pair_record* list;
    int count, atom, l;
  };
  std::vector<fit_list> fits;
  for (int k = 0; k < atoms; ++k)
    for (int l = 0; l <= s.fit[k]->block().lmax; ++l) {
      if (shells_of(s.fit[k]->block(), l) == 0) continue;
      fit_list f{nullptr, 0, k, l};
      fit_records_build(&f.list, &f.count, s.fit[k]->block(), s.fit[k]->position(), l, 1);
      fit_records_fill(f.list, f.count, s.fit[k]->block(), l);
      fits.push_back(f);
    }
  std::vector<double> out;
  for (int a = 0; a < atoms; ++a)
    for (int b = 0; b <= a; ++b) {
      const atom_basis &B = *s.orb[a], &C = *s.orb[b];
      const basis_atom_block &bb = B.block(), &cb = C.block();
      for (int lB = 0; lB <= bb.lmax; ++lB)
        for (int lC = 0; lC <= cb.lmax; ++lC) {
          if (a == b && lC > lB) continue;
          const int mB = shells_of(bb, lB), mC = shells_of(cb, lC);
          if (mB == 0 || mC == 0) continue;
          prim_pair_record* pairs;
          int npairs;
          pair_list_shell(&pairs, &npairs, bb, cb, B.position(), C.position(), lB, lC, 0, 1,
                          threshold);
          if (!pairs) continue;
          pair_hermite_coefs_shell(pairs, bb, cb, B.position(), C.position(), npairs, lB, lC);
          for (const fit_list& f : fits) {
            const basis_atom_block& fb = s.fit[f.atom]->block();
            const int mK = shells_of(fb, f.l), nk = 2 * f.l + 1;
            const int nc_pair = (2 * lB + 1) * (2 * lC + 1), f3 = nk * nc_pair;
            out.resize(std::size_t(mK) * mB * mC * f3);
            kern_ri3c_triplet(out.data(), f.list, pairs, fb, bb, cb, f.count, npairs, f.l, lB, lC,
                              threshold);
            // gamma_k += w D_bc (bc|k), w = 2 for distinct functions of an off-diagonal block.
            for (int c = 0; c < mC; ++c)
              for (int b2 = 0; b2 < mB; ++b2)
                for (int k = 0; k < mK; ++k) {
                  const double* o = out.data() + ((std::size_t(c) * mB + b2) * mK + k) * f3;
                  const int kk = s.fit_first[f.atom] + fb.shell_first[fb.shells_cum[f.l] + k];
                  const int fb0 = s.first[a] + bb.shell_first[bb.shells_cum[lB] + b2];
                  const int fc0 = s.first[b] + cb.shell_first[cb.shells_cum[lC] + c];
                  const double w = a == b && lB == lC ? 1.0 : 2.0;
                  for (int i = 0; i < nc_pair; ++i) {
                    const int mu = fb0 + i % (2 * lB + 1), nu = fc0 + i / (2 * lB + 1);
                    const double d = w * D[mu + std::size_t(s.n) * nu];
                    for (int m = 0; m < nk; ++m) r.gamma[kk + m] += d * o[i * nk + m];
                  }
                }
          }
          mem_free(pairs);
        }
    }
  for (auto it = fits.rbegin(); it != fits.rend(); ++it) mem_free(it->list);
  r.seconds = bench::thread_cpu_seconds() - start;
  return r;
}

three_result three_libint(const fit_system& s, const std::vector<double>& D, double precision,
                          double* integrals) {
  three_result r;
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
  libint2::Engine engine(libint2::Operator::coulomb, np, lmax, 0, precision,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xx);
  r.gamma.assign(s.nfit, 0.0);
  double count = 0;
  const double start = bench::thread_cpu_seconds();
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
              const int m = orb_first[i] + ours_of_libint(a, li);
              const int n = orb_first[j] + ours_of_libint(b, lj);
              r.gamma[fit_first[k] + ours_of_libint(c, lk)] +=
                  w * v[(c * ni + a) * nj + b] * D[m + std::size_t(s.n) * n];
            }
      }
    }
  r.seconds = bench::thread_cpu_seconds() - start;
  *integrals = count;
  return r;
}

// ---- Two-centre -------------------------------------------------------------------------------

struct two_result {
  std::vector<double> metric; // nfit x nfit, row-major; the lower triangle is complete
  double seconds = 0;
};

// By shell types (kern_coulomb2c_deriv with `order`) or by atom blocks (kern_fit_metric_block).
two_result two_ours(const fit_system& s, int order, bool blocks) {
  two_result r;
  const int atoms = static_cast<int>(s.fit.size());
  const std::size_t nf = s.nfit;
  r.metric.assign(nf * nf, 0.0);
  const int d = order == 0 ? 1 : 4;
  const double start = bench::thread_cpu_seconds();
  if (blocks) {
    std::vector<prim_pair_record*> rec(atoms);
    for (int k = 0; k < atoms; ++k)
      fit_prim_records_build(&rec[k], s.fit[k]->position(), s.fit[k]->block());
    std::vector<double> out;
    for (int i = 0; i < atoms; ++i)
      for (int j = 0; j <= i; ++j) {
        const basis_atom_block &A = s.fit[i]->block(), &B = s.fit[j]->block();
        out.resize(std::size_t(A.nf) * B.nf);
        kern_fit_metric_block(out.data(), rec[i], rec[j], A, B);
        for (int fb = 0; fb < B.nf; ++fb)
          for (int fa = 0; fa < A.nf; ++fa)
            r.metric[(s.fit_first[i] + fa) * nf + s.fit_first[j] + fb] =
                out[std::size_t(fb) * A.nf + fa];
      }
    for (int k = atoms - 1; k >= 0; --k) mem_free(rec[k]);
    r.seconds = bench::thread_cpu_seconds() - start;
    return r;
  }
  struct fit_list {
    prim_pair_record* list;
    int count, atom, l;
  };
  std::vector<fit_list> fits;
  for (int k = 0; k < atoms; ++k)
    for (int l = 0; l <= s.fit[k]->block().lmax; ++l) {
      if (shells_of(s.fit[k]->block(), l) == 0) continue;
      fit_list f{nullptr, 0, k, l};
      fit_records_build(&f.list, &f.count, s.fit[k]->block(), s.fit[k]->position(), l, 1);
      fit_records_fill(f.list, f.count, s.fit[k]->block(), l);
      fits.push_back(f);
    }
  std::vector<double> out;
  for (std::size_t x = 0; x < fits.size(); ++x)
    for (std::size_t y = 0; y <= x; ++y) {
      const fit_list &f1 = fits[x], &f2 = fits[y];
      const basis_atom_block &b1 = s.fit[f1.atom]->block(), &b2 = s.fit[f2.atom]->block();
      const int m1 = shells_of(b1, f1.l), m2 = shells_of(b2, f2.l);
      const int N1 = 2 * f1.l + 1, N2 = 2 * f2.l + 1;
      out.resize(std::size_t(m1) * m2 * d * N1 * N2);
      kern_coulomb2c_deriv(out.data(), f1.list, f2.list, b1, b2, f1.count, f2.count, order, f1.l,
                           f2.l);
      for (int s2 = 0; s2 < m2; ++s2)
        for (int s1 = 0; s1 < m1; ++s1) {
          const double* o = out.data() + (std::size_t(s2) * m1 + s1) * d * N1 * N2;
          const int g1 = s.fit_first[f1.atom] + b1.shell_first[b1.shells_cum[f1.l] + s1];
          const int g2 = s.fit_first[f2.atom] + b2.shell_first[b2.shells_cum[f2.l] + s2];
          for (int c2 = 0; c2 < N2; ++c2)
            for (int c1 = 0; c1 < N1; ++c1) r.metric[(g1 + c1) * nf + g2 + c2] = o[c2 * N1 + c1];
        }
    }
  for (auto it = fits.rbegin(); it != fits.rend(); ++it) mem_free(it->list);
  r.seconds = bench::thread_cpu_seconds() - start;
  return r;
}

two_result two_libint(const fit_system& s, int order, double* pairs) {
  two_result r;
  const std::size_t nf = s.nfit;
  r.metric.assign(nf * nf, 0.0);
  std::vector<libint2::Shell> fit;
  std::vector<int> first;
  for (std::size_t a = 0; a < s.fit.size(); ++a) {
    int f = s.fit_first[a];
    for (const auto& sh : libint_shells(*s.fit[a])) {
      fit.push_back(sh), first.push_back(f);
      f += 2 * sh.contr[0].l + 1;
    }
  }
  std::size_t np = 0;
  int lmax = 0;
  for (const auto& sh : fit) np = std::max(np, sh.nprim()), lmax = std::max(lmax, sh.contr[0].l);
  libint2::Engine engine(libint2::Operator::coulomb, np, lmax, order, 0.0,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xs);
  double count = 0, sum = 0;
  const double start = bench::thread_cpu_seconds();
  for (std::size_t i = 0; i < fit.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      if (order == 0)
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 0>(
            fit[i], libint2::Shell::unit(), fit[j], libint2::Shell::unit());
      else
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 1>(
            fit[i], libint2::Shell::unit(), fit[j], libint2::Shell::unit());
      const int li = fit[i].contr[0].l, lj = fit[j].contr[0].l;
      const int ni = 2 * li + 1, nj = 2 * lj + 1;
      count += double(ni) * nj;
      const double* v = engine.results()[0];
      if (!v) continue;
      if (order == 0) {
        for (int a = 0; a < ni; ++a)
          for (int b = 0; b < nj; ++b)
            r.metric[(first[i] + ours_of_libint(a, li)) * nf + first[j] + ours_of_libint(b, lj)] =
                v[a * nj + b];
      } else {
        for (int a = 0; a < ni * nj; ++a) sum += v[a];
      }
    }
  r.seconds = bench::thread_cpu_seconds() - start;
  bench::keep(sum);
  *pairs = count;
  return r;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Over the lower triangle (row >= column) of two n x n matrices.
double max_diff_lower(const std::vector<double>& a, const std::vector<double>& b, std::size_t n) {
  double m = 0;
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c <= r; ++c) m = std::max(m, std::fabs(a[r * n + c] - b[r * n + c]));
  return m;
}

double max_abs(const std::vector<double>& a) {
  double m = 0;
  for (double x : a) m = std::max(m, std::fabs(x));
  return m;
}

// The fastest of at least five runs of each of two codes, the runs alternating so that both see
// the same load of the machine; more (up to 60 each) while they take less than two seconds.
template <class F, class G> auto best_alternating(F&& f, G&& g) {
  auto best_f = f();
  auto best_g = g();
  double total = best_f.seconds + best_g.seconds;
  for (int k = 1; k < 5 || (total < 2.0 && k < 60); ++k) {
    auto rf = f();
    auto rg = g();
    total += rf.seconds + rg.seconds;
    if (rf.seconds < best_f.seconds) best_f = std::move(rf);
    if (rg.seconds < best_g.seconds) best_g = std::move(rg);
  }
  return std::make_pair(std::move(best_f), std::move(best_g));
}

} // namespace

int main(int argc, char** argv) {
  mem_init(std::int64_t{2} << 30);
  libint2::initialize();
  std::vector<std::string> files;
  bool three = true, two = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "three")
      two = false;
    else if (arg == "two")
      three = false;
    else
      files.push_back(arg);
  }
  if (files.empty())
    files = {std::string(MOLVANE_MOLECULES) + "/benzene.xyz",
             std::string(MOLVANE_MOLECULES) + "/caffeine.xyz"};
  std::printf("three-index and two-centre Coulomb integrals, def2-SVP with the universal J-fit "
              "set,\none core, CPU seconds (best of at least five alternating runs of each)\n");
  for (const std::string& file : files) {
    const bench::xyz_molecule m = bench::read_xyz(file, "bench_coulomb", bench::bohr_2018);
    const fit_system s = bench::fit_system_build(m);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> D(std::size_t(s.n) * s.n);
    for (int i = 0; i < s.n; ++i)
      for (int j = 0; j <= i; ++j)
        D[i + std::size_t(s.n) * j] = D[j + std::size_t(s.n) * i] = u(rng);
    const std::string name = file.substr(file.find_last_of('/') + 1);
    std::printf("\n%s: %zu atoms, %d functions, %d fitting functions\n", name.c_str(), m.atoms(),
                s.n, s.nfit);
    std::printf("  %-34s %9s %9s %13s %13s %8s  %s\n", "", "ours s", "libint2 s", "ours int/s",
                "libint2 int/s", "ratio", "largest difference");
    for (double threshold : {0.0, 1e-12}) {
      if (!three) break;
      double count = 0;
      const auto [ours, ref] =
          best_alternating([&] { return three_ours(s, D, threshold); },
                           [&] { return three_libint(s, D, threshold, &count); });
      char label[64];
      std::snprintf(label, sizeof label, "(bc|k) kern_ri3c_triplet, thr %g", threshold);
      std::printf("  %-34s %9.4f %9.4f %13.3e %13.3e %7.2fx  %.1e of %.1e\n", label, ours.seconds,
                  ref.seconds, count / ours.seconds, count / ref.seconds,
                  ref.seconds / ours.seconds, max_diff(ours.gamma, ref.gamma), max_abs(ref.gamma));
    }
    for (int order = 0; order <= 1; ++order) {
      if (!two) break;
      double pairs = 0;
      const auto [ours, ref] = best_alternating([&] { return two_ours(s, order, false); },
                                                [&] { return two_libint(s, order, &pairs); });
      char label[64];
      std::snprintf(label, sizeof label, "(k|l) kern_coulomb2c_deriv, order %d", order);
      std::printf("  %-34s %9.4f %9.4f %13.3e %13.3e %7.2fx", label, ours.seconds, ref.seconds,
                  pairs / ours.seconds, pairs / ref.seconds, ref.seconds / ours.seconds);
      if (order == 0)
        std::printf("  %.1e of %.1e\n", max_diff_lower(ours.metric, ref.metric, s.nfit),
                    max_abs(ref.metric));
      else
        std::printf("  (libint2: 6 derivatives, ours: value + 3)\n");
      if (order == 0) {
        const auto [blk, ref2] = best_alternating([&] { return two_ours(s, 0, true); },
                                                  [&] { return two_libint(s, 0, &pairs); });
        std::printf("  %-34s %9.4f %9.4f %13.3e %13.3e %7.2fx  %.1e of %.1e\n",
                    "(k|l) kern_fit_metric_block", blk.seconds, ref2.seconds, pairs / blk.seconds,
                    pairs / ref2.seconds, ref2.seconds / blk.seconds,
                    max_diff_lower(blk.metric, ref2.metric, s.nfit), max_abs(ref2.metric));
      }
    }
  }
  libint2::finalize();
  return 0;
}
