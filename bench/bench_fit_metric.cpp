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
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <libint2.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace molvane;

namespace {

constexpr double bohr = 0.52917721067;

double cpu_seconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F> double best_cpu(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// Collective: best wall time over the repeats, every node starting together.
template <class F> double best_wall(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    mp_barrier();
    const double t0 = wall_seconds();
    f();
    mp_barrier();
    best = std::min(best, wall_seconds() - t0);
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
    std::fprintf(stderr, "bench_fit_metric: cannot read %s\n", path.c_str());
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

// Node 0 sets the group up (its summary muted) and stores it; every node loads it.
pool_ptr<basis_record> load_group(const std::string& file, const char* group, const molecule& mol,
                                  const std::string& record) {
  if (mp_master()) {
    std::fflush(stdout);
    const int saved = dup(1);
    std::freopen("/dev/null", "w", stdout);
    {
      pool_ptr<basis_record> b = basis_setup(file, group, mol, 0, 0, 0);
      basis_save(record, *b);
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  return pool_ptr<basis_record>(basis_load(true, record, mol));
}

struct libint_basis {
  std::vector<libint2::Shell> shells;
  std::vector<int> first, atom;
  std::size_t nprim = 0;
  int lmax = 0;
};

// Our stored coefficients carry the primitive normalisation; libint2 takes those of
// normalised primitives.
libint_basis to_libint(const basis_record& basis) {
  libint_basis out;
  for (int s = 0; s < basis.shells; ++s) {
    const shell_record& sh = basis.shell[s];
    libint2::svector<double> e, c;
    for (int i = 0; i < sh.n; ++i) {
      e.push_back(sh.exponent[i]);
      c.push_back(sh.coef[0][i] / std::pow(2 * sh.exponent[i], (2 * sh.l + 3) / 4.0));
    }
    out.shells.emplace_back(e, libint2::svector<libint2::Shell::Contraction>{{sh.l, true, c}},
                            std::array<double, 3>{sh.position[0], sh.position[1], sh.position[2]});
    out.first.push_back(sh.first);
    out.atom.push_back(sh.atom);
    out.nprim = std::max(out.nprim, static_cast<std::size_t>(sh.n));
    out.lmax = std::max(out.lmax, sh.l);
  }
  return out;
}

int libint_index(int i, int l) {
  const int m = i == 0 ? 0 : (i % 2 ? (i + 1) / 2 : -(i / 2));
  return m + l;
}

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
    const xyz_molecule m = read_xyz(file);
    const int atoms = static_cast<int>(m.z.size());
    pool_ptr<molecule> mol(mol_alloc(atoms, 1));
    for (int a = 0; a < atoms; ++a) {
      mol->z[a] = m.z[a];
      mol->charge[a] = m.z[a];
      for (int c = 0; c < 3; ++c) mol->xyz[3 * a + c] = m.xyz[3 * a + c];
    }
    const std::string record = "BenchFit" + std::to_string(++serial);
    pool_ptr<basis_record> fit = load_group(basis_file, "basis2", *mol, record);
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
