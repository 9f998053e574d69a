// Overlap and kinetic-energy matrices per second on one core, against libint2's one-body
// engine in the same run.
//
// Usage: bench_one_electron [MOLECULE.xyz]...   (default: caffeine and cholesterol from the
//        reference molecules beside the source tree), basis def2-SVP of the basis library.
//
// Ours: int1e_overlap and int1e_kinetic on the basis as the program sets it up, with the
// program's default integral threshold 1e-10 and with 0 (primitive pairs up to g = 50). libint2:
// Engine(Operator::overlap / kinetic) over all shell pairs s2 <= s1 of the same contracted
// shells, each block copied into a dense matrix. Best of twenty builds, CPU seconds of the one
// thread. The Frobenius norms of the two results (which do not depend on the order or signs of
// the functions) are printed as a check.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <libint2.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace molvane;

namespace {

using bench::cpu_seconds;

using bench::xyz_molecule;

// libint2 shells of the `basis` group of a basis file (segmented shells as listed).
std::vector<libint2::Shell> libint_shells(const std::string& path, const xyz_molecule& m) {
  const auto byz = bench::read_basis_group(path, "bench_one_electron");
  std::vector<libint2::Shell> out;
  for (std::size_t a = 0; a < m.z.size(); ++a)
    for (const bench::basis_shell& sh : byz.at(m.z[a])) {
      libint2::svector<double> e(sh.exps.begin(), sh.exps.end()),
          c(sh.coefs.begin(), sh.coefs.end());
      out.emplace_back(e, libint2::svector<libint2::Shell::Contraction>{{sh.l, true, c}},
                       m.position(a));
    }
  return out;
}

double libint_matrix(const std::vector<libint2::Shell>& shells, libint2::Operator op,
                     std::vector<double>& M) {
  std::size_t nmax = 0;
  int lmax = 0;
  std::vector<std::size_t> first;
  std::size_t n = 0;
  for (const auto& s : shells) {
    nmax = std::max(nmax, s.nprim());
    lmax = std::max(lmax, s.contr[0].l);
    first.push_back(n);
    n += s.size();
  }
  M.assign(n * n, 0.0);
  libint2::Engine engine(op, nmax, lmax, 0);
  const auto& buf = engine.results();
  for (std::size_t s1 = 0; s1 < shells.size(); ++s1)
    for (std::size_t s2 = 0; s2 <= s1; ++s2) {
      engine.compute(shells[s1], shells[s2]);
      const double* b = buf[0];
      const std::size_t n1 = shells[s1].size(), n2 = shells[s2].size();
      for (std::size_t i = 0; i < n1; ++i)
        for (std::size_t j = 0; j < n2; ++j) {
          M[(first[s1] + i) * n + first[s2] + j] = b[i * n2 + j];
          M[(first[s2] + j) * n + first[s1] + i] = b[i * n2 + j];
        }
    }
  double norm = 0;
  for (double v : M) norm += v * v;
  return std::sqrt(norm);
}

double packed_norm(const std::vector<double>& P, int n) {
  double norm = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c)
      norm += (r == c ? 1 : 2) * P[packed_slot(r, c)] * P[packed_slot(r, c)];
  return std::sqrt(norm);
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  libint2::initialize();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty())
    files = {std::string(MOLVANE_MOLECULES) + "/caffeine.xyz",
             std::string(MOLVANE_MOLECULES) + "/cholesterol.xyz"};
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  std::printf("S and T, def2-SVP, one core: CPU seconds per matrix (best of 20)\n");
  std::printf("%-16s %5s %5s | %9s %9s %9s %6s | %9s %9s %9s %6s\n", "molecule", "atoms", "N",
              "S 1e-10", "S 0", "libint2", "ratio", "T 1e-10", "T 0", "libint2", "ratio");
  for (const std::string& file : files) {
    const xyz_molecule m = bench::read_xyz(file, "bench_one_electron", bench::bohr_2014);
    const int atoms = static_cast<int>(m.atoms());
    pool_ptr<molecule> mol = bench::molecule_record(m);
    // The set-up prints its basis summary: sent to /dev/null.
    std::fflush(stdout);
    const int saved = dup(1);
    std::freopen("/dev/null", "w", stdout);
    pool_ptr<basis_record> basis = basis_setup(basis_file, "basis", *mol, 0, 0, 0);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    const int n = basis->nbasis;
    std::vector<double> S(packed_size(n)), T(packed_size(n)), L;
    const double ts = bench::best_cpu(20, [&] { int1e_overlap(*basis, S.data(), 1e-10); });
    const double ts0 = bench::best_cpu(20, [&] { int1e_overlap(*basis, S.data(), 0.0); });
    const double tt = bench::best_cpu(20, [&] { int1e_kinetic(*basis, T.data(), 1e-10); });
    const double tt0 = bench::best_cpu(20, [&] { int1e_kinetic(*basis, T.data(), 0.0); });
    const std::vector<libint2::Shell> shells = libint_shells(basis_file, m);
    double ns = 0, nt = 0;
    const double ls =
        bench::best_cpu(20, [&] { ns = libint_matrix(shells, libint2::Operator::overlap, L); });
    const double lt =
        bench::best_cpu(20, [&] { nt = libint_matrix(shells, libint2::Operator::kinetic, L); });
    std::string name = file.substr(file.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    std::printf("%-16s %5d %5d | %9.5f %9.5f %9.5f %6.2f | %9.5f %9.5f %9.5f %6.2f\n", name.c_str(),
                atoms, n, ts, ts0, ls, ls / ts, tt, tt0, lt, lt / tt);
    std::printf("%-16s check |S| %.12f (libint2 %.12f), |T| %.12f (libint2 %.12f)\n", "",
                packed_norm(S, n), ns, packed_norm(T, n), nt);
  }
  std::printf("ratio = libint2 time / our time (1e-10); above 1 means faster than libint2\n");
  libint2::finalize();
  mp_finalize();
  return 0;
}
