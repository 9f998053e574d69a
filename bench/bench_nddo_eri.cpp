// NDDO two-electron arrays on water clusters (H2O)_n, n = 2, 4, 8, 12, 16, 20, 24 by default (nG =
// 3, s and p shells), one process: nddo_eri_full (pair-packed, all four-centre integrals),
// nddo_eri_ket_onecentre and nddo_pair_eri2c, CPU seconds of the best of five (three above 12
// waters); beside them libint2 filling the same pair-packed array over the same canonical atom
// quadruples from the same STO-3G expansions (every function with its two-centre exponent ah:
// the same quartets and primitive counts, other values), its runs alternating with those of
// nddo_eri_full.
//
// Before each size the arrays' bytes (the full array twice when libint2 runs, the ket and pair
// arrays) are set against the memory the machine has available; a size that does not fit is
// reported and skipped. The last lines give where the full array alone outgrows 24 GiB.
//
// Usage: bench_nddo_eri [n ...]
#include "bench/bench_support.h"
#include "integrals/one_electron/sto_tables.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "semiempirical/nddo/nddo_eri.h"

#ifdef MOLVANE_BENCH_LIBINT2
#include <libint2.hpp>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

using namespace molvane;
using namespace molvane::bench;

namespace {

const char* water_set = R"($nddo
 model = 0, 4, 1
 ng = 1
 na = 3, 3, 3
 atom = 1
  L = 0
  ne = 1
  nr = 1
  E0 = -0.5
  h = -0.45
  ah = 1.2
  at = 1.2
  ct = 1.0
  au = 1.25
  av = 1.21
  ap = 1.22
  br = 0.0
  cq = 0.0
  a0 = 1.2
  f0 = -0.3
  nc = 0
 atom = 8
  L = 1
  ne = 2, 4
  nr = 2, 2
  E0 = -74.0
  h = -1.5, -0.8
  ah = 2.2, 2.0
  at = 2.2, 2.0
  ct = 1.0, 1.0
  au = 2.3, 2.1
  av = 2.21, 2.02
  ap = 2.18, 2.04
  br = 0.0, 0.0
  cq = 0.0, 0.0
  a0 = 2.2, 2.0
  f0 = -0.7, -0.6
  nc = 0
$end
)";

// n waters on a cubic grid 5.6 bohr apart (O, H, H each).
void waters(int n, std::vector<int>& z, std::vector<double>& xyz) {
  const int side = int(std::ceil(std::cbrt(double(n))));
  for (int w = 0; w < n; ++w) {
    const double o[3] = {5.6 * (w % side), 5.6 * ((w / side) % side), 5.6 * (w / (side * side))};
    const double at[3][3] = {{0, 0, 0.22}, {0, 1.43, -0.89}, {0, -1.43, -0.89}};
    for (int a = 0; a < 3; ++a) {
      z.push_back(a ? 1 : 8);
      for (int x = 0; x < 3; ++x) xyz.push_back(o[x] + at[a][x]);
    }
  }
}

#ifdef MOLVANE_BENCH_LIBINT2
// libint2's pair-packed array: the canonical atom quadruples of nddo_eri_full, shells of the
// atoms built from the same expansions with exponent ah.
double libint_full(const nddo_molecule& m, std::vector<double>& out) {
  std::vector<std::vector<libint2::Shell>> atom_shells(m.atoms);
  std::vector<int> first(m.atoms + 1, 0);
  for (int i = 0; i < m.atoms; ++i) {
    const nddo_element_record& e = m.el(i);
    for (int l = 0; l <= e.L; ++l) {
      double ex[3], c[3];
      basis_sto_expand(ex, c, e.ah[l], e.nr[l], l, 3);
      libint2::svector<double> es(ex, ex + 3), cs;
      for (int k = 0; k < 3; ++k)
        cs.push_back(c[k] * std::sqrt(2 * std::numbers::pi * std::tgamma(l + 1.5) /
                                      std::pow(2 * ex[k], l + 1.5)));
      libint2::Shell::do_enforce_unit_normalization(false);
      atom_shells[i].push_back(
          libint2::Shell(es, {{l, true, cs}}, {m.at(i)[0], m.at(i)[1], m.at(i)[2]}));
      libint2::Shell::do_enforce_unit_normalization(true);
    }
    first[i + 1] = first[i] + e.nbf;
  }
  libint2::Engine engine(libint2::Operator::coulomb, 3, 1, 0);
  engine.set_precision(1e-15);
  const double t0 = thread_cpu_seconds();
  auto offset = [](int l) { return l * l; };
  for (int M = 0; M < m.atoms; ++M)
    for (int K = 0; K <= M; ++K)
      for (int B = 0; B <= M; ++B)
        for (int A = 0; A <= (B < M ? B : K); ++A)
          for (const auto& sm : atom_shells[M])
            for (const auto& sk : atom_shells[K])
              for (const auto& sb : atom_shells[B])
                for (const auto& sa : atom_shells[A]) {
                  engine.compute(sa, sb, sk, sm);
                  const double* r = engine.results()[0];
                  if (!r) continue;
                  const int la = sa.contr[0].l, lb = sb.contr[0].l, lk = sk.contr[0].l,
                            lm = sm.contr[0].l;
                  const int wa = 2 * la + 1, wb = 2 * lb + 1, wk = 2 * lk + 1, wm = 2 * lm + 1;
                  for (int a = 0; a < wa; ++a)
                    for (int b = 0; b < wb; ++b) {
                      const auto p =
                          nddo_pair(first[A] + offset(la) + a, first[B] + offset(lb) + b);
                      for (int k = 0; k < wk; ++k)
                        for (int mm = 0; mm < wm; ++mm)
                          out[nddo_pair(p, nddo_pair(first[K] + offset(lk) + k,
                                                     first[M] + offset(lm) + mm))] =
                              r[((a * wb + b) * wk + k) * wm + mm];
                    }
                }
  return thread_cpu_seconds() - t0;
}
#endif

// Bytes the kernel reports as available (MemAvailable), -1 when it cannot be read.
double available_bytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return -1;
  char line[256];
  double kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "MemAvailable:", 13) == 0) kb = std::atof(line + 13);
  std::fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

// Doubles of the full array of n waters (6 functions each).
double full_doubles(int n) {
  const double nf = 6.0 * n, nh = nf * (nf + 1) / 2;
  return nh * (nh + 1) / 2;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  std::vector<int> sizes;
  for (int k = 1; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
  if (sizes.empty()) sizes = {2, 4, 8, 12, 16, 20, 24};
  std::vector<nddo_element_record> data(nddo_elements);
  {
    std::FILE* f = std::tmpfile();
    std::fputs(water_set, f);
    nddo_read_group(f, data.data());
    std::fclose(f);
  }
  std::printf("\n NDDO two-electron arrays, one process, CPU seconds (best of 5 up to 12 waters, "
              "of 3 above; full and libint2 alternate); ratio = libint2 / full\n");
  std::printf(" %6s %5s %5s %10s %10s %7s %10s %10s %10s %10s\n", "waters", "Nf", "Nff", "full",
              "libint2", "ratio", "ket-1c", "pair-2c", "2c/full", "full (MB)");
  for (int n : sizes) {
    std::vector<int> z;
    std::vector<double> xyz;
    waters(n, z, xyz);
    std::vector<const nddo_element_record*> refs;
    for (int zi : z) refs.push_back(&data[zi]);
    const nddo_molecule m{xyz.data(), refs.data(), int(z.size())};
    const int nf = nddo_first_functions(m).back(), nff = nddo_pair_count(m);
    const std::int64_t nh = std::int64_t(nf) * (nf + 1) / 2;
    double copies = 1;
#ifdef MOLVANE_BENCH_LIBINT2
    copies = 2;
#endif
    const double need = 8.0 * (copies * double(nh) * (nh + 1) / 2 + double(nh) * nff +
                               double(nff) * (nff + 1) / 2),
                 have = available_bytes();
    if (have >= 0 && need > 0.9 * have) {
      std::printf(" %6d %5d %5d   not run: the arrays need %.2f GB, %.2f GB available\n", n, nf,
                  nff, need / 1e9, have / 1e9);
      std::fflush(stdout);
      continue;
    }
    std::vector<double> full(nh * (nh + 1) / 2), ket(nh * nff),
        pair(std::int64_t(nff) * (nff + 1) / 2);
    const int repeats = n <= 12 ? 5 : 3;
    auto once = [](auto&& f) {
      const double t0 = thread_cpu_seconds();
      f();
      return thread_cpu_seconds() - t0;
    };
    double t_full = 1e300, t_ket = 1e300, t_pair = 1e300, t_libint = -1;
#ifdef MOLVANE_BENCH_LIBINT2
    libint2::initialize();
    std::vector<double> theirs(full.size());
    t_libint = 1e300;
#endif
    // The full array and libint2's alternate, so that a change of the machine's load meets both.
    for (int r = 0; r < repeats; ++r) {
      t_full = std::min(t_full, once([&] { nddo_eri_full(full.data(), m); }));
#ifdef MOLVANE_BENCH_LIBINT2
      t_libint = std::min(t_libint, libint_full(m, theirs));
#endif
    }
#ifdef MOLVANE_BENCH_LIBINT2
    libint2::finalize();
#endif
    for (int r = 0; r < repeats; ++r) {
      t_ket = std::min(t_ket, once([&] { nddo_eri_ket_onecentre(ket.data(), m); }));
      t_pair = std::min(t_pair, once([&] { nddo_pair_eri2c(pair.data(), m); }));
    }
    std::printf(" %6d %5d %5d %10.4f %10.4f %7.3f %10.4f %10.6f %9.3f%% %10.1f\n", n, nf, nff,
                t_full, t_libint, t_libint / t_full, t_ket, t_pair, 100 * t_pair / t_full,
                full.size() * 8.0 / 1e6);
    std::fflush(stdout);
  }
  int outgrows = 1;
  while (8 * full_doubles(outgrows) <= 24 * std::pow(2.0, 30)) ++outgrows;
  std::printf("\n The full array alone outgrows 24 GiB at %d waters (Nf = %d, %.1f GB); %d waters "
              "(Nf = %d) need %.1f GB.\n",
              outgrows, 6 * outgrows, 8 * full_doubles(outgrows) / 1e9, outgrows - 1,
              6 * (outgrows - 1), 8 * full_doubles(outgrows - 1) / 1e9);
  mp_finalize();
  return 0;
}
