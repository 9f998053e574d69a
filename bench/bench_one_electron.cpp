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

constexpr double bohr = 0.52917721067;

double cpu_seconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

template <class F> double best_of(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

struct xyz_molecule {
  std::vector<int> z;
  std::vector<double> xyz; // bohr
};

xyz_molecule read_xyz(const std::string& path) {
  static const std::map<std::string, int> elements = {{"H", 1}, {"C", 6}, {"N", 7}, {"O", 8}};
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "bench_one_electron: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  int n = 0;
  std::string line;
  in >> n;
  std::getline(in, line);
  std::getline(in, line);
  xyz_molecule m;
  for (int i = 0; i < n; ++i) {
    std::string sym;
    double x, y, w;
    in >> sym >> x >> y >> w;
    m.z.push_back(elements.at(sym));
    m.xyz.insert(m.xyz.end(), {x / bohr, y / bohr, w / bohr});
  }
  return m;
}

// libint2 shells of the `basis` group of a basis file (segmented shells as listed).
std::vector<libint2::Shell> libint_shells(const std::string& path, const xyz_molecule& m) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line) && line.rfind("$basis", 0) != 0) {
  }
  struct shell_in {
    int l;
    std::vector<double> e, c;
  };
  std::map<int, std::vector<shell_in>> byz;
  while (std::getline(in, line) && line.rfind("$end", 0) != 0) {
    std::istringstream head(line);
    int z = 0, shells = 0;
    if (!(head >> z >> shells)) continue;
    for (int s = 0; s < shells; ++s) {
      shell_in sh;
      int np = 0;
      in >> sh.l >> np;
      for (int i = 0; i < np; ++i) {
        double e, c;
        in >> e >> c;
        sh.e.push_back(e);
        sh.c.push_back(c);
      }
      byz[z].push_back(sh);
    }
    std::getline(in, line);
  }
  std::vector<libint2::Shell> out;
  for (std::size_t a = 0; a < m.z.size(); ++a)
    for (const shell_in& sh : byz.at(m.z[a])) {
      libint2::svector<double> e(sh.e.begin(), sh.e.end()), c(sh.c.begin(), sh.c.end());
      out.emplace_back(e, libint2::svector<libint2::Shell::Contraction>{{sh.l, true, c}},
                       std::array<double, 3>{m.xyz[3 * a], m.xyz[3 * a + 1], m.xyz[3 * a + 2]});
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
    const xyz_molecule m = read_xyz(file);
    const int atoms = static_cast<int>(m.z.size());
    pool_ptr<molecule> mol(mol_alloc(atoms, 1));
    for (int a = 0; a < atoms; ++a) {
      mol->z[a] = m.z[a];
      mol->charge[a] = m.z[a];
      for (int c = 0; c < 3; ++c) mol->xyz[3 * a + c] = m.xyz[3 * a + c];
    }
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
    const double ts = best_of(20, [&] { int1e_overlap(*basis, S.data(), 1e-10); });
    const double ts0 = best_of(20, [&] { int1e_overlap(*basis, S.data(), 0.0); });
    const double tt = best_of(20, [&] { int1e_kinetic(*basis, T.data(), 1e-10); });
    const double tt0 = best_of(20, [&] { int1e_kinetic(*basis, T.data(), 0.0); });
    const std::vector<libint2::Shell> shells = libint_shells(basis_file, m);
    double ns = 0, nt = 0;
    const double ls =
        best_of(20, [&] { ns = libint_matrix(shells, libint2::Operator::overlap, L); });
    const double lt =
        best_of(20, [&] { nt = libint_matrix(shells, libint2::Operator::kinetic, L); });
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
