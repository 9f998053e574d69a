// The drivers over atom-pair lists: the nuclear-attraction matrix on one core against libint2's
// one-body engine, and one fit-vector plus one Coulomb-matrix build (the fitted-Coulomb work of
// every DFT iteration) on the processes of the run, against libint2's three-centre integrals of
// the same screened pair set contracted on one core.
//
// Usage: mpiexec -n P bench_pair_drivers [MOLECULE.xyz]...   (default: caffeine and cholesterol
//        from the reference molecules beside the source tree); orbital basis def2-SVP, fitting
//        basis the universal J-fit set of data/basis/def2-svp.in; threshold 1e-10 (the default
//        first value of the stored pair thresholds).
//
// Figures (node 0):
//  - V (one process only): CPU seconds of int1e_nuclear_attraction (best of 5) and of libint2's
//    Operator::nuclear over all shell pairs s2 <= s1 (best of 5), with the Frobenius norms.
//  - Fit build: wall seconds of int3c_coulomb_fit_rhs + int3c_coulomb_matrix with two vectors
//    (the two spin densities; best of 3), on P processes.
//  - With one process also: libint2 (P|mu nu) over the shell pairs that keep a primitive pair
//    at ln(1e-10) (libint2::ShellPair), contracted with the densities and the coefficients; the
//    largest differences of b and J; and the shares of one serial replay with the kernels: list
//    building, density expansion, near and far field (kern_coulomb_fit with the threshold,
//    and the same with all primitives in the near field for comparison), fill, the reverse
//    kernels and the matrix assembly.
//  - Parallel: per driver (V, the fit vectors, the Coulomb matrices, the fitted-Coulomb
//    gradient) the wall seconds (best of 3) on P processes and the CPU seconds of that run summed
//    over the nodes; bench/run_pair_drivers.py runs 1, 2, 4, 8 processes and prints the
//    efficiencies.
//  - Frame traffic: wall seconds of the two pair walks with empty steps (the matrices out to the
//    nodes and the pair blocks back into node 0's matrices), on P processes.
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/kernels/pair_matrix.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/libint_basis.h"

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
#include <vector>

using namespace molvane;

namespace {

using bench::best_wall;
using libint_test::libint_basis;
using libint_test::libint_index;
using libint_test::to_libint;

constexpr double threshold = 1e-10;

using bench::best_cpu;
using bench::cpu_seconds;
using bench::wall_seconds;

using bench::xyz_molecule;

// ---- libint2 -----------------------------------------------------------------------------------

// The attraction matrix (dense, our order) and its Frobenius norm.
double libint_attraction(const libint_basis& b, const molecule& mol, std::vector<double>& M,
                         int n) {
  std::vector<std::pair<double, std::array<double, 3>>> q;
  for (int a = 0; a < mol.atoms; ++a)
    q.push_back({mol.charge[a], {mol.xyz[3 * a], mol.xyz[3 * a + 1], mol.xyz[3 * a + 2]}});
  libint2::Engine engine(libint2::Operator::nuclear, b.nprim, b.lmax, 0);
  engine.set_params(q);
  const auto& buf = engine.results();
  M.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (std::size_t s1 = 0; s1 < b.shells.size(); ++s1)
    for (std::size_t s2 = 0; s2 <= s1; ++s2) {
      engine.compute(b.shells[s1], b.shells[s2]);
      const double* r = buf[0];
      const std::size_t n1 = b.shells[s1].size(), n2 = b.shells[s2].size();
      for (std::size_t i = 0; i < n1; ++i)
        for (std::size_t j = 0; j < n2; ++j) {
          M[(b.first[s1] + i) * n + b.first[s2] + j] = r[i * n2 + j];
          M[(b.first[s2] + j) * n + b.first[s1] + i] = r[i * n2 + j];
        }
    }
  double norm = 0;
  for (double v : M) norm += v * v;
  return std::sqrt(norm);
}

// b_v,k = sum D_v (mu nu|k) and J_v += sum_k c_v,k (mu nu|k) from libint2's (k|mu nu) over the
// shell pairs that keep a primitive pair at the threshold; two vectors.
void libint_fit(const libint_basis& orb, const libint_basis& fit, const double* D, const double* c,
                double* b, double* J, int n, int nfit) {
  const std::size_t p = packed_size(n);
  libint2::Engine engine(
      libint2::Operator::coulomb, std::max(orb.nprim, fit.nprim), std::max(orb.lmax, fit.lmax), 0,
      1e-15, libint2::default_params(libint2::Operator::coulomb), libint2::BraKet::xs_xx);
  const double ln_prec = std::log(threshold);
  std::fill(b, b + 2 * nfit, 0.0);
  for (std::size_t a = 0; a < orb.shells.size(); ++a)
    for (std::size_t s = 0; s <= a; ++s) {
      const libint2::ShellPair sp(orb.shells[a], orb.shells[s], ln_prec);
      if (sp.primpairs.empty()) continue;
      const int la = orb.shells[a].contr[0].l, lb = orb.shells[s].contr[0].l;
      for (std::size_t f = 0; f < fit.shells.size(); ++f) {
        const int lc = fit.shells[f].contr[0].l;
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xx, 0>(
            fit.shells[f], libint2::Shell::unit(), orb.shells[a], orb.shells[s], nullptr, &sp);
        const double* r = engine.results()[0];
        if (!r) continue;
        for (int k = 0; k < 2 * lc + 1; ++k) {
          const int fk = fit.first[f] + k;
          for (int i = 0; i < 2 * la + 1; ++i)
            for (int j = 0; j < 2 * lb + 1; ++j) {
              const int mu = orb.first[a] + i, nu = orb.first[s] + j;
              if (a == s && nu > mu) continue;
              const std::size_t e = packed_slot(mu, nu);
              const double w = (mu == nu ? 1.0 : 2.0);
              const double x =
                  r[(libint_index(k, lc) * (2 * la + 1) + libint_index(i, la)) * (2 * lb + 1) +
                    libint_index(j, lb)];
              for (int v = 0; v < 2; ++v) {
                b[v * nfit + fk] += w * D[v * p + e] * x;
                J[v * p + e] += c[v * nfit + fk] * x;
              }
            }
        }
      }
    }
}

double max_diff(const double* x, const double* y, std::size_t n) {
  double m = 0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i] - y[i]));
  return m;
}

// ---- Shares of one serial replay ---------------------------------------------------------------

struct shares {
  double lists = 0, expand = 0, fit = 0, fit_near = 0, fill = 0, deriv = 0, to_matrix = 0;
};

shares replay(const basis_record& basis, const basis_record& fitb, const double* D,
              const double* c) {
  shares t;
  const int atoms = basis.atoms, count = 2;
  const std::int64_t p = packed_size(basis.nbasis);
  const int mA = basis.max_atom_functions;
  std::vector<double> strip(frame_strip_max(basis)), blocks(count * mA * mA);
  int mF = 0;
  for (int k = 0; k < fitb.atoms; ++k)
    mF = std::max(mF, fitb.atom_first[k + 1] - fitb.atom_first[k]);
  std::vector<double> values(count * mF), cut(count * mF);
  for (int pass = 0; pass < 3; ++pass) {
    // pass 0: forward with the threshold; 1: forward all near field; 2: reverse.
    std::vector<prim_pair_record*> l1(atoms), l2(atoms);
    std::vector<int> np(atoms);
    for (int k = 0; k < atoms; ++k) {
      const int first = fitb.atom_first[k], nk = fitb.atom_first[k + 1] - first;
      if (pass == 2)
        block_get_put(const_cast<double*>(c), cut.data(), fitb.nbasis, count, mode_dense, first, 0,
                      nk, count, 1);
      fit_prim_lists_build(&l1[k], &l2[k], &np[k], fitb.positions + 3 * k, *fitb.atom_block[k],
                           pass == 2 ? cut.data() : nullptr, count);
    }
    for (int a = 0; a < atoms; ++a) {
      const frame_atom A = frame_atom_of(basis, a);
      const std::int64_t size = frame_strip_size(basis, a);
      std::vector<double> strips(count * size);
      for (int v = 0; v < count; ++v)
        block_get_put(const_cast<double*>(D + v * p), strips.data() + v * size, basis.nbasis,
                      basis.nbasis, mode_packed, 0, A.first, A.first + A.n, A.n, 1);
      for (int bb = 0; bb <= a; ++bb) {
        const frame_atom B = frame_atom_of(basis, bb);
        const std::int64_t bsize = static_cast<std::int64_t>(A.n) * B.n;
        double t0 = cpu_seconds();
        prim_pair_record* list = nullptr;
        int n = 0;
        pair_list_build(&list, &n, B.centre, A.centre, B.block, A.block, 0, count, 0, threshold);
        if (pass == 0) t.lists += cpu_seconds() - t0;
        if (n > 0) {
          if (pass < 2) {
            t0 = cpu_seconds();
            for (int v = 0; v < count; ++v)
              frame_pair_get(basis, strips.data() + v * size, a, bb, blocks.data() + v * bsize);
            pair_hermite_from_density(list, n, nullptr, B.centre, A.centre, B.block, A.block,
                                      blocks.data(), count);
            if (pass == 0) t.expand += cpu_seconds() - t0;
            t0 = cpu_seconds();
            for (int k = 0; k < atoms; ++k)
              kern_coulomb_fit(l1[k], l2[k], list, np[k], n, count, pass == 0 ? threshold : 0.0);
            (pass == 0 ? t.fit : t.fit_near) += cpu_seconds() - t0;
          } else {
            t0 = cpu_seconds();
            for (int k = 0; k < atoms; ++k)
              kern_coulomb_fit_deriv(list, l1[k], l2[k], n, np[k], count, false, threshold);
            t.deriv += cpu_seconds() - t0;
            t0 = cpu_seconds();
            pair_hermite_to_matrix(list, n, nullptr, B.centre, A.centre, B.block, A.block,
                                   blocks.data(), count);
            t.to_matrix += cpu_seconds() - t0;
          }
        }
        if (list) mem_free(list);
      }
    }
    if (pass == 0) {
      const double t0 = cpu_seconds();
      for (int k = atoms - 1; k >= 0; --k)
        fit_prim_lists_fill(l1[k], l2[k], *fitb.atom_block[k], values.data(), count);
      t.fill += cpu_seconds() - t0;
    }
    for (int k = atoms - 1; k >= 0; --k) mem_free(l1[k]);
  }
  return t;
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  dic_open("", -256);
  libint2::initialize();
  const int nodes = mp_nodes();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty())
    files = {std::string(MOLVANE_MOLECULES) + "/caffeine.xyz",
             std::string(MOLVANE_MOLECULES) + "/cholesterol.xyz"};
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  int serial = 0;
  for (const std::string& file : files) {
    const xyz_molecule m = bench::read_xyz(file, "bench_pair_drivers", bench::bohr_2014);
    const int atoms = static_cast<int>(m.z.size());
    pool_ptr<molecule> mol = bench::molecule_record(m);
    const std::string record = "BenchBasis" + std::to_string(++serial);
    pool_ptr<basis_record> basis = bench::basis_group_record(basis_file, "basis", *mol, record);
    pool_ptr<basis_record> fit =
        bench::basis_group_record(basis_file, "basis2", *mol, record + "-fit");
    const int n = basis->nbasis, nfit = fit->nbasis;
    const std::size_t p = packed_size(n);
    std::string name = file.substr(file.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    if (mp_master())
      std::printf("\n%s: %d atoms, N = %d, Nfit = %d, %d process%s, threshold %.0e\n", name.c_str(),
                  atoms, n, nfit, nodes, nodes == 1 ? "" : "es", threshold);

    // V on one core.
    if (nodes == 1) {
      std::vector<double> V(p), L;
      const double ours = best_cpu(5, [&] {
        std::fill(V.begin(), V.end(), 0.0);
        int1e_nuclear_attraction(*mol, *basis, V.data(), threshold);
      });
      const libint_basis lb = to_libint(*basis);
      double nl = 0;
      const double theirs = best_cpu(5, [&] { nl = libint_attraction(lb, *mol, L, n); });
      double nv = 0;
      for (int r = 0; r < n; ++r)
        for (int c = 0; c <= r; ++c)
          nv += (r == c ? 1 : 2) * V[packed_slot(r, c)] * V[packed_slot(r, c)];
      std::printf("  V one core: ours %.4f s, libint2 %.4f s, ratio %.2f  (|V| %.10f, libint2 "
                  "%.10f)\n",
                  ours, theirs, theirs / ours, std::sqrt(nv), nl);
    }

    // Two densities (a plausible one and a perturbed one) and two coefficient vectors.
    std::vector<double> D(2 * p), c(2 * nfit), b(2 * nfit), J(2 * p, 0.0);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int r = 0; r < n; ++r)
      for (int q = 0; q <= r; ++q) {
        D[packed_slot(r, q)] = r == q ? 1.0 + 0.5 * u(rng) : 0.3 * u(rng) / (1 + std::abs(r - q));
        D[p + packed_slot(r, q)] = 0.9 * D[packed_slot(r, q)] + 0.01 * u(rng);
      }
    for (double& x : c) x = 0.1 * u(rng);
    double t_rhs = 0, t_mat = 0;
    const double t_both = best_wall(3, [&] {
      double t0 = wall_seconds();
      int3c_coulomb_fit_rhs(*basis, *fit, D.data(), b.data(), 2, threshold);
      t_rhs = wall_seconds() - t0;
      std::fill(J.begin(), J.end(), 0.0);
      t0 = wall_seconds();
      int3c_coulomb_matrix(*basis, *fit, J.data(), c.data(), 2, threshold);
      t_mat = wall_seconds() - t0;
    });
    if (mp_master())
      std::printf("  fit build (b and J, two vectors), %d process%s: %.3f s wall (last run: "
                  "vectors %.3f s, matrices %.3f s)\n",
                  nodes, nodes == 1 ? "" : "es", t_both, t_rhs, t_mat);

    // The drivers on the processes of the run: wall seconds (best of 3) and the CPU seconds of
    // that run summed over the nodes (waiting in message passing polls, so it counts), and the
    // balance of the nodes' own work (CPU less message passing; its sum over P times the
    // largest, the efficiency a machine of its own would reach), in lines that
    // bench/run_pair_drivers.py turns into parallel efficiencies.
    const auto parallel = [&](const char* what, const auto& f) {
      double wall = 1e300, cpu = 0, balance = 0;
      for (int r = 0; r < 3; ++r) {
        mp_statistics s0, s1;
        mp_barrier();
        mp(&s0, sizeof s0, mp_byte, 0, 'i');
        const double w0 = wall_seconds(), c0 = cpu_seconds();
        f();
        double c = cpu_seconds() - c0;
        mp(&s1, sizeof s1, mp_byte, 0, 'i');
        mp_barrier();
        const double w = wall_seconds() - w0;
        // The node's own work: its CPU seconds less those spent in message passing.
        double work = c - (s1.send_time - s0.send_time) - (s1.receive_time - s0.receive_time);
        double most = work;
        mp_sum(&c, 1);
        mp_sum(&work, 1);
        mp(&most, 1, mp_double, 0, '>');
        if (w < wall) wall = w, cpu = c, balance = most > 0 ? work / (nodes * most) : 1.0;
      }
      if (mp_master())
        std::printf("  parallel %-26s P=%d wall %.4f s cpu %.4f s balance %.3f\n", what, nodes,
                    wall, cpu, balance);
    };
    std::vector<double> V(p), grad(3 * atoms);
    parallel("nuclear attraction V", [&] {
      std::fill(V.begin(), V.end(), 0.0);
      int1e_nuclear_attraction(*mol, *basis, V.data(), threshold);
    });
    parallel("fit vectors b",
             [&] { int3c_coulomb_fit_rhs(*basis, *fit, D.data(), b.data(), 2, threshold); });
    parallel("Coulomb matrices J", [&] {
      std::fill(J.begin(), J.end(), 0.0);
      int3c_coulomb_matrix(*basis, *fit, J.data(), c.data(), 2, threshold);
    });
    parallel("fitted-Coulomb gradient", [&] {
      std::fill(grad.begin(), grad.end(), 0.0);
      int3c_coulomb_fit_gradient_b(*basis, *fit, grad.data(), D.data(), c.data(), 2, threshold);
    });

    // The frame's traffic alone: the pair walks with empty steps.
    const std::int64_t room =
        2 * static_cast<std::int64_t>(basis->max_atom_functions) * basis->max_atom_functions;
    const double t_traffic = best_wall(3, [&] {
      frame_density_pairs(*basis, D.data(), 2, mode_packed, room,
                          [](const frame_pair&, double*) {});
      frame_matrix_pairs(*basis, J.data(), 2, mode_packed, true, room,
                         [](const frame_pair&, double*) {});
    });
    if (mp_master()) std::printf("  frame traffic alone (out and back): %.4f s wall\n", t_traffic);

    if (nodes == 1) {
      const shares s = replay(*basis, *fit, D.data(), c.data());
      const double total = s.lists + s.expand + s.fit + s.fill + s.deriv + s.to_matrix;
      std::printf("  shares of a serial replay (%.3f s CPU): lists %.1f %%, density expansion "
                  "%.1f %%, near and far field %.1f %% (all near field: %.3f s against %.3f s), "
                  "fill %.1f %%, reverse kernels %.1f %%, matrix assembly %.1f %%\n",
                  total, 100 * s.lists / total, 100 * s.expand / total, 100 * s.fit / total,
                  s.fit_near, s.fit, 100 * s.fill / total, 100 * s.deriv / total,
                  100 * s.to_matrix / total);
      const libint_basis lo = to_libint(*basis), lf = to_libint(*fit);
      std::vector<double> rb(2 * nfit), rJ(2 * p, 0.0);
      const double t0 = cpu_seconds();
      libint_fit(lo, lf, D.data(), c.data(), rb.data(), rJ.data(), n, nfit);
      const double tl = cpu_seconds() - t0;
      std::printf("  libint2 (P|mu nu) over the screened pairs, contracted both ways, one core: "
                  "%.3f s CPU; ratio %.2f; max |b - b'| %.2e, max |J - J'| %.2e\n",
                  tl, tl / t_both, max_diff(b.data(), rb.data(), 2 * nfit),
                  max_diff(J.data(), rJ.data(), 2 * p));
    }
  }
  if (mp_master())
    std::printf("\nratio = libint2 time / our time; above 1 means faster than libint2\n");
  libint2::finalize();
  dic_close();
  mp_finalize();
  return 0;
}
