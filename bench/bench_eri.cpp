// Electron-repulsion integrals per second on one core, against libint2 in the same run.
//
// Usage: bench_eri [MOLECULE.xyz BASIS.in]...   (default: water/cc-pVTZ, benzene/def2-SVP,
//        caffeine/def2-SVP from the reference molecules beside the source tree)
//        bench_eri primitives                  (the primitive quartets only)
//        bench_eri values [MOLECULE.xyz BASIS.in]...  (no gradients)
//
// For each molecule and basis: all unique shell quartets, no shell screening and no primitive
// screening (threshold 0 here, precision 0 for libint2), values and first derivatives (the
// derivatives contracted with a density block on both sides); kern_eri_quartet works on all
// shells of one type pair at once (general contraction), libint2 on segmented copies of the
// same shells. Integrals per second count the unique integrals of libint2's loop for both.
// Then primitive quartets per second for (ss|ss) ... (gg|gg) with single primitives. All times
// are CPU seconds of the one thread.
#include "bench/bench_support.h"
#include "bench/bench_timing.h"
#include "integrals/kernels/kern_eri.h"
#include "integrals/kernels/kern_eri_prim.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "runtime/mem.h"
#include "tests/integrals/eri_test_support.h"

#include <libint2.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace molvane;

namespace {

// Set once in main before the runs start and read by run_molecule; it also drops the primitive
// table that a run without it prints first.
bool values_only = false; // "values" on the command line: no gradients

using shell_in = bench::basis_shell;
using element_basis = std::vector<shell_in>;

// The atom blocks (distinct exponents, general-contraction matrix) and libint2's shells.
struct system_data {
  std::vector<std::unique_ptr<eri_test::atom_basis>> atoms;
  std::vector<libint2::Shell> shells;
  // Upper bounds over all shells. A libint2 engine sizes its scratch space from them when it is
  // constructed, so they must cover every shell later passed to compute.
  int max_nprim = 0, max_l = 0;
};

// Describes the same shells twice. Each atom gets one ascending list of distinct exponents, and
// every shell becomes a coefficient column over that list with zeros where it has no primitive;
// libint2 gets each shell with just its own primitives. Shells with exponents {10, 2} and {2, 0.5}
// share the list {0.5, 2, 10}, and the first one's column is {0, c(2), c(10)}.
system_data build(const bench::xyz_molecule& m, const std::map<int, element_basis>& basis) {
  system_data s;
  for (std::size_t a = 0; a < m.atoms(); ++a) {
    // at throws std::out_of_range when the basis has no entry for the element, so the run ends
    // here and not with an atom left without functions.
    const element_basis& eb = basis.at(m.z[a]);
    std::vector<double> exps;
    for (const shell_in& sh : eb)
      for (double e : sh.exps)
        if (std::find(exps.begin(), exps.end(), e) == exps.end()) exps.push_back(e);
    std::sort(exps.begin(), exps.end());
    std::vector<eri_test::shell_def> defs;
    for (const shell_in& sh : eb) {
      eri_test::shell_def d{sh.l, std::vector<double>(exps.size(), 0.0)};
      // The lookup cannot fail, since every exponent of eb was put in exps above, and the exact
      // comparison finds the same double again after the sort.
      for (std::size_t i = 0; i < sh.exps.size(); ++i)
        d.coef[std::find(exps.begin(), exps.end(), sh.exps[i]) - exps.begin()] = sh.coefs[i];
      defs.push_back(d);
    }
    s.atoms.push_back(std::make_unique<eri_test::atom_basis>(exps, defs, &m.xyz[3 * a]));
    std::vector<const shell_in*> sorted;
    for (const shell_in& sh : eb) sorted.push_back(&sh);
    // Ascending l within each atom is the order in which make_lists numbers its types. The stable
    // sort keeps the basis order among shells of equal l.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const shell_in* x, const shell_in* y) { return x->l < y->l; });
    for (const shell_in* sh : sorted) {
      libint2::svector<double> e(sh->exps.begin(), sh->exps.end()),
          c(sh->coefs.begin(), sh->coefs.end());
      // The true asks for solid harmonics, 2l + 1 functions per shell, which matches the function
      // count in make_lists; Cartesian shells would give libint2 more integrals from l = 2 on.
      s.shells.push_back(libint2::Shell(e, {{sh->l, true, c}},
                                        {{m.xyz[3 * a], m.xyz[3 * a + 1], m.xyz[3 * a + 2]}}));
      s.max_nprim = std::max<int>(s.max_nprim, sh->exps.size());
      s.max_l = std::max(s.max_l, sh->l);
    }
  }
  return s;
}

// Our shell types (atom, l) and the filled lists of every pair of types.
struct type_lists {
  // All shells of one l on one atom, handled as a unit by the kernel. Two p shells give shells = 2
  // and functions = 6.
  struct type {
    int atom, l, shells, functions;
  };
  std::vector<type> types;
  // Slots with t2 > t1 stay null, so at() must be called with t2 <= t1; the quartet loops keep to
  // this with b <= a and d <= c.
  std::vector<std::unique_ptr<eri_test::shell_list>> lists; // [t1 * T + t2], t2 <= t1
  double seconds = 0;
  type_lists() = default;
  // The destructor below suppresses the implicit move, and the unique_ptr elements rule out a
  // copy, so returning the struct by value needs this line. The moved-from vector is empty and its
  // destructor releases nothing.
  type_lists(type_lists&&) = default;
  // The lists live on the pool stack: release them last first.
  ~type_lists() {
    while (!lists.empty()) lists.pop_back();
  }
  const eri_test::shell_list& at(int t1, int t2) const { return *lists[t1 * types.size() + t2]; }
};

// Builds the lists of every type pair with threshold 0, so no pair is screened out. The callers
// take variant 0 for values and 1 for gradients.
type_lists make_lists(const system_data& s, int variant) {
  type_lists tl;
  for (std::size_t a = 0; a < s.atoms.size(); ++a) {
    const basis_atom_block& b = s.atoms[a]->block();
    for (int l = 0; l <= b.lmax; ++l) {
      const int n = b.shells_per_l[l];
      // An l without shells makes no type, so the quartet loops never meet an empty block.
      if (n > 0) tl.types.push_back({static_cast<int>(a), l, n, n * (2 * l + 1)});
    }
  }
  const int T = tl.types.size();
  tl.lists.resize(T * T);
  const auto start = std::chrono::steady_clock::now();
  // The slot i * T + j grows with every list made: for T = 3 the order is 0, 3, 4, 6, 7, 8.
  // Popping from the back of the vector therefore releases the lists in exact reverse order of
  // creation, as the pool stack needs. Another loop order or index formula would break that.
  for (int i = 0; i < T; ++i)
    for (int j = 0; j <= i; ++j)
      tl.lists[i * T + j] = std::make_unique<eri_test::shell_list>(
          *s.atoms[tl.types[i].atom], *s.atoms[tl.types[j].atom], tl.types[i].l, tl.types[j].l,
          variant, 0.0);
  tl.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return tl;
}

using bench::thread_cpu_seconds;

// CPU seconds of one pass of f; passes shorter than a second are repeated (five in all) and the
// best is taken. f must reset what it accumulates.
template <class F> double time_once(F&& f) {
  double best = 1e300;
  for (int pass = 0; pass < 5; ++pass) {
    const double start = thread_cpu_seconds();
    f();
    best = std::min(best, thread_cpu_seconds() - start);
    // best never rises, so this stops after the first pass or not at all: f runs once if that pass
    // takes over a second, otherwise five times.
    if (best > 1) break;
  }
  return best;
}

// CPU seconds per call of f, best of three runs of `calls` calls.
template <class F> double cpu_per_call(long calls, F&& f) {
  // Each run is averaged over its calls, because a single call is too short for the clock; the
  // minimum over the runs then drops those disturbed by other load.
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    const double start = thread_cpu_seconds();
    for (long i = 0; i < calls; ++i) f();
    best = std::min(best, (thread_cpu_seconds() - start) / static_cast<double>(calls));
  }
  return best;
}

void run_molecule(const std::string& xyz, const std::string& basis_path) {
  const bench::xyz_molecule m = bench::read_xyz(xyz, "bench_eri", bench::bohr_2018);
  const system_data s = build(m, bench::read_basis_group(basis_path, "bench_eri"));
  const int S = s.shells.size();
  long functions = 0;
  for (const auto& sh : s.shells) functions += sh.size();
  std::printf("\n%s with %s: %zu atoms, %d shells, %ld functions\n", xyz.c_str(),
              basis_path.c_str(), m.atoms(), S, functions);

  // libint2, values.
  libint2::Engine engine(libint2::Operator::coulomb, s.max_nprim, s.max_l, 0);
  engine.set_precision(0.0);
  double unique = 0, check_libint = 0;
  const double t_libint = time_once([&] {
    unique = 0;
    const auto& buf = engine.results();
    // Visits each quartet once under the exchanges a-b, c-d and bra-ket: d stops at b when c
    // equals a, otherwise at c. Two shells give 6 quartets: (00|00), (10|00), (10|10), (11|00),
    // (11|10) and (11|11).
    for (int a = 0; a < S; ++a)
      for (int b = 0; b <= a; ++b)
        for (int c = 0; c <= a; ++c)
          for (int d = 0; d <= (c == a ? b : c); ++d) {
            engine.compute(s.shells[a], s.shells[b], s.shells[c], s.shells[d]);
            const double n = double(s.shells[a].size()) * s.shells[b].size() * s.shells[c].size() *
                             s.shells[d].size();
            unique += n;
            // libint2 leaves a null pointer for a shell set it screened out entirely, so the
            // buffer is tested before it is read.
            if (buf[0]) check_libint += std::fabs(buf[0][0]);
          }
  });

  // Ours, values.
  type_lists tl = make_lists(s, 0);
  const int T = tl.types.size();
  std::size_t room = 0;
  // The largest type sets the buffer edge, so room^4 doubles hold the block of any quartet of
  // types.
  for (const auto& t : tl.types) room = std::max<std::size_t>(room, t.functions);
  std::vector<double> out(room * room * room * room);
  double ours_count = 0, check_ours = 0;
  const double t_ours = time_once([&] {
    ours_count = 0;
    for (int a = 0; a < T; ++a)
      for (int b = 0; b <= a; ++b)
        for (int c = 0; c <= a; ++c)
          for (int d = 0; d <= (c == a ? b : c); ++d) {
            const auto &A = tl.types[a], &B = tl.types[b], &C = tl.types[c], &D = tl.types[d];
            const auto &bra = tl.at(a, b), &ket = tl.at(c, d);
            kern_eri_quartet(out.data(), bra.list, ket.list, s.atoms[A.atom]->block(),
                             s.atoms[B.atom]->block(), s.atoms[C.atom]->block(),
                             s.atoms[D.atom]->block(), bra.count, ket.count, A.l, B.l, C.l, D.l,
                             0.0);
            // Counts whole type blocks, including the repeats inside a block whose types coincide.
            // One type of two s shells gives 2^4 = 16 here, where the shell loop above counts 6.
            ours_count += double(A.functions) * B.functions * C.functions * D.functions;
            check_ours += std::fabs(out[0]);
          }
  });
  std::printf("  values:    unique integrals %.4g (ours computes %.4g)\n", unique, ours_count);
  // Both rates divide the same unique count by the time, so the repeats we compute earn no credit
  // and the printed factor is just the ratio of the times.
  std::printf("    libint2   %8.3f s  %8.2f M integrals/s\n", t_libint, unique / t_libint * 1e-6);
  std::printf("    molvane   %8.3f s  %8.2f M integrals/s  (%.2f x libint2; pair lists %.3f s)\n",
              t_ours, unique / t_ours * 1e-6, t_libint / t_ours, tl.seconds);

  // Gradients contracted with a density on both sides.
  if (s.max_l > 4 || values_only) return;
  // Derivative order 1 gives 12 result sets per quartet, x, y and z for each of the four centres.
  libint2::Engine gengine(libint2::Operator::coulomb, s.max_nprim, s.max_l, 1);
  gengine.set_precision(0.0);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  // As large as the biggest type block, hence also enough for any single shell quartet. libint2's
  // loop reads it from the start for every quartet, so the two gradients contract different
  // elements and their numbers are not comparable; only the work is.
  std::vector<double> density(out.size());
  for (double& x : density) x = u(rng);
  double glib[12] = {};
  const double t_glib = time_once([&] {
    std::fill(glib, glib + 12, 0.0);
    const auto& buf = gengine.results();
    for (int a = 0; a < S; ++a)
      for (int b = 0; b <= a; ++b)
        for (int c = 0; c <= a; ++c)
          for (int d = 0; d <= (c == a ? b : c); ++d) {
            gengine.compute(s.shells[a], s.shells[b], s.shells[c], s.shells[d]);
            const std::size_t n =
                s.shells[a].size() * s.shells[b].size() * s.shells[c].size() * s.shells[d].size();
            for (int k = 0; k < 12; ++k) {
              if (!buf[k]) continue;
              double g = 0;
              for (std::size_t i = 0; i < n; ++i) g += buf[k][i] * density[i];
              glib[k] += g;
            }
          }
  });
  // Declared after tl, so it is destroyed first and the pool stack unwinds in order while both
  // sets are alive.
  type_lists gl = make_lists(s, 1);
  double gours[12] = {};
  const double t_gours = time_once([&] {
    std::fill(gours, gours + 12, 0.0);
    for (int a = 0; a < T; ++a)
      for (int b = 0; b <= a; ++b)
        for (int c = 0; c <= a; ++c)
          for (int d = 0; d <= (c == a ? b : c); ++d) {
            const auto &A = gl.types[a], &B = gl.types[b], &C = gl.types[c], &D = gl.types[d];
            const auto &bra = gl.at(a, b), &ket = gl.at(c, d);
            kern_eri_quartet_grad(density.data(), gours, bra.list, ket.list,
                                  s.atoms[A.atom]->block(), s.atoms[B.atom]->block(),
                                  s.atoms[C.atom]->block(), s.atoms[D.atom]->block(), bra.count,
                                  ket.count, A.l, B.l, C.l, D.l, 0.0);
          }
  });
  std::printf("  gradients: derivative integrals contracted with a density\n");
  // The rate counts the undifferentiated integrals of each quartet, not twelve times as many.
  std::printf("    libint2   %8.3f s  %8.2f M quartet integrals/s\n", t_glib,
              unique / t_glib * 1e-6);
  std::printf(
      "    molvane   %8.3f s  %8.2f M quartet integrals/s  (%.2f x libint2; lists %.3f s)\n",
      t_gours, unique / t_gours * 1e-6, t_glib / t_gours, gl.seconds);
  // Hands the sums to the timing support so that the compiler cannot drop the loops that produced
  // them.
  bench::keep(check_libint + check_ours + glib[0] + gours[0]);
}

void primitive_quartets() {
  std::printf("\nPrimitive quartets per second (one primitive per shell, four centres)\n");
  std::printf("  %-8s %14s %14s %8s\n", "class", "molvane [M/s]", "libint2 [M/s]", "ratio");
  // Four distinct centres and exponents, so no quartet gains from coinciding centres.
  const double pos[4][3] = {{0, 0, 0}, {0.9, 0.3, -0.2}, {-0.4, 1.1, 0.5}, {0.6, -0.8, 1.0}};
  const double exps[4] = {1.3, 0.7, 0.9, 1.7};
  const char* names[] = {"(ss|ss)", "(pp|pp)", "(dd|dd)", "(ff|ff)", "(gg|gg)"};
  for (int l = 0; l <= 4; ++l) {
    std::vector<std::unique_ptr<eri_test::atom_basis>> at;
    std::vector<libint2::Shell> sh;
    for (int k = 0; k < 4; ++k) {
      at.push_back(std::make_unique<eri_test::atom_basis>(
          std::vector<double>{exps[k]}, std::vector<eri_test::shell_def>{{l, {1.0}}}, pos[k]));
      sh.push_back(
          libint2::Shell({exps[k]}, {{l, true, {1.0}}}, {{pos[k][0], pos[k][1], pos[k][2]}}));
    }
    // Each list holds a single shell pair, which is why the call below takes list[0] of both.
    eri_test::shell_list bra(*at[0], *at[1], l, l, 0), ket(*at[2], *at[3], l, l, 0);
    // Functions in one shell pair; the block is n x n, from 1 value for (ss|ss) to 81 x 81 = 6561
    // for (gg|gg).
    const int n = (2 * l + 1) * (2 * l + 1);
    std::vector<double> out(n * n);
    // Fewer calls as l grows, since the cost of a quartet climbs steeply and the run would
    // otherwise be dominated by the last classes.
    const long calls = l <= 1 ? 400000 : l == 2 ? 40000 : l == 3 ? 8000 : 2000;
    const double t_ours = cpu_per_call(calls, [&] {
      kern_eri_prim_quartet(out.data(), bra.list[0], ket.list[0], n, n, 0.0);
      bench::keep(out[0]);
    });
    libint2::Engine engine(libint2::Operator::coulomb, 1, l, 0);
    engine.set_precision(0.0);
    const double t_lib = cpu_per_call(calls, [&] {
      engine.compute(sh[0], sh[1], sh[2], sh[3]);
      bench::keep(engine.results()[0][0]);
    });
    // Seconds per call become millions of quartets per second: 2.5e-7 s gives 4. A ratio above 1
    // means molvane is faster.
    std::printf("  %-8s %14.3f %14.3f %8.2f\n", names[l], 1e-6 / t_ours, 1e-6 / t_lib,
                t_lib / t_ours);
  }
}

} // namespace

int main(int argc, char** argv) {
  // The pool has to exist before the first shell list is made, and libint2 has to be initialized
  // before its first engine.
  mem_init(std::int64_t{2} << 30);
  libint2::initialize();
  std::vector<std::pair<std::string, std::string>> runs;
  if (argc == 2 && std::strcmp(argv[1], "primitives") == 0) {
    primitive_quartets();
    libint2::finalize();
    return 0;
  }
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "values") == 0) values_only = true, first = 2;
  // Arguments are taken in pairs; the test on i + 1 keeps argv[i + 1] in range, and an unpaired
  // last argument is not used.
  for (int i = first; i + 1 < argc; i += 2) runs.push_back({argv[i], argv[i + 1]});
  // Also reached by "values" alone, which runs the default molecules without gradients.
  if (runs.empty()) {
    const std::string mol = MOLVANE_MOLECULES, basis = MOLVANE_BASIS;
    runs = {{mol + "/h2o.xyz", basis + "/cc-pvtz.in"},
            {mol + "/benzene.xyz", basis + "/def2-svp.in"},
            {mol + "/caffeine.xyz", basis + "/def2-svp.in"}};
  }
  if (!values_only) primitive_quartets();
  for (const auto& [xyz, basis] : runs) run_molecule(xyz, basis);
  libint2::finalize();
  return 0;
}
