// Coulomb and exchange builds and the direct Hartree-Fock gradient on P processes, against a
// libint2 direct build on the same processes.
//
// Usage: mpiexec -n P bench_jk [MOLECULE.xyz BASIS.in]...
//        (default: benzene and caffeine cc-pVDZ from bench/data)
//
// For each structure the stored record is made with the program's threshold 1e-10 (every node
// keeps its part in scratch files under $TMPDIR, default /tmp), a random symmetric density D
// (elements uniform in [-0.05, 0.05], the same on every node) is written, and printed are, best
// of three calls on the wall clock (one call when it takes three seconds or more) with all
// nodes starting and ending together:
//   sint_jk_separate       time, and the rate at which it streams the record (bytes of all
//                          nodes' records per second) against one plain read of every node's
//                          record in 64 MB pieces;
//   sint_fock_direct       restricted, threshold 1e-10; quartet blocks per node; the CPU seconds
//                          of the busiest node and the mean over the nodes (balance = mean /
//                          busiest, what the wall time would be with the work spread evenly);
//   eri_coulomb_matrix_direct  J(D), threshold 1e-10;
//   libint2 J/K            the same quartets over the shells with libint2's integrals: unique
//                          quartets with j <= i, l <= k, (kl) <= (ij), kept when
//                          Q12 Q34 (M12 + M34 + M13 + M14 + M23 + M24) > 1e-10 with Q the Schwarz
//                          factors sqrt(max |(ij|ij)|) (libint2) and M the shell-pair sums of |D|;
//                          libint2's precision tau / (8 Qmax Dmax) as our primitive-pair cut;
//                          bra pairs dealt cyclically over the nodes, dense 2J and -K summed onto
//                          node 0 (the largest difference from sint_fock_direct, relative to its
//                          largest element, is printed);
//   eri_grad_direct        closed shell, derivative quartets per second, the nodes' CPU seconds
//                          as for sint_fock_direct; libint2 first
//                          derivatives of the quartets with (X12 X34 + X13 X24 + X14 X23) Q12 Q34
//                          above the threshold, contracted with 2 D12 D34 - (D13 D24 + D14 D23)/2
//                          times the quartet's degeneracy (the largest absolute difference from
//                          eri_grad_direct printed);
//   inner lists            what building the inner primitive-pair lists anew for every outer
//                          atom pair would cost (sint_fock_direct keeps them for the call
//                          instead), built alone on every node: the largest node's seconds, and
//                          their share of the direct build's wall time.
// Run it under mpiexec -n 1, 2, 4, 8 for the parallel efficiency (time on 1 / (P time on P));
// on a loaded machine the CPU seconds are the steadier figure (CPU on 1 / (P busiest CPU on P)).
#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/two_electron/atom_pair_lists.h"
#include "integrals/two_electron/eri_coulomb_direct.h"
#include "integrals/two_electron/eri_fock_direct.h"
#include "integrals/two_electron/eri_grad_direct.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/sint_fock.h"
#include "integrals/two_electron/sint_layout.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/libint_basis.h"

#include <libint2.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace molvane;

namespace {

constexpr double tau = 1e-10;

// CPU seconds of every node in one call: the largest and the mean over the nodes.
struct node_cpu {
  double largest = 0, mean = 0;
};

// Wall seconds of f (collective): the best of three calls when the first takes less than three
// seconds, otherwise that one call; `cpu` receives the nodes' CPU seconds of the best call.
template <class F> double timed(F&& f, node_cpu* cpu = nullptr) {
  double best = 1e300;
  for (int call = 0, calls = 1; call < calls; ++call) {
    mp_barrier();
    const double w0 = bench::wall_seconds(), c0 = bench::cpu_seconds();
    f();
    const double c = bench::cpu_seconds() - c0;
    mp_barrier();
    const double w = bench::wall_seconds() - w0;
    std::vector<double> all(mp_nodes(), 0.0);
    all[mp_node()] = c;
    mp(all.data(), mp_nodes(), mp_double, 0, '+');
    mp(all.data(), mp_nodes(), mp_double, 0, 'b');
    if (w < best && cpu) {
      cpu->largest = *std::max_element(all.begin(), all.end());
      cpu->mean = std::accumulate(all.begin(), all.end(), 0.0) / mp_nodes();
    }
    best = std::min(best, w);
    if (call == 0) {
      calls = best < 3.0 ? 3 : 1;
      mp(&calls, 1, mp_int, 0, 'b');
    }
  }
  return best;
}

std::size_t packed_index(int r, int c) {
  return r >= c ? std::size_t(r) * (r + 1) / 2 + c : std::size_t(c) * (c + 1) / 2 + r;
}

// The libint2 side: shells, our function f at libint2 index perm[f], Schwarz factors, the
// shell-pair sums of |D| and D densely in libint2's order.
struct libint_side {
  libint_test::libint_basis lb;
  std::vector<int> perm, lfirst;
  std::vector<double> Q, M, D;
  int n = 0, ns = 0;
  double M_at(int a, int b) const { return M[eri_pair_index(a, b)]; }
  double Q_at(int a, int b) const { return Q[eri_pair_index(a, b)]; }
  double Dl(int p, int q) const { return D[std::size_t(p) * n + q]; }
};

libint_side libint_setup(const basis_record& basis, const std::vector<double>& packed) {
  libint_side s;
  s.lb = libint_test::to_libint(basis);
  s.n = basis.nbasis;
  s.ns = basis.shells;
  s.perm.resize(s.n);
  int f = 0;
  for (int sh = 0; sh < s.ns; ++sh) {
    const int l = basis.shell[sh].l;
    s.lfirst.push_back(f);
    for (int i = 0; i < 2 * l + 1; ++i)
      s.perm[basis.shell[sh].first + i] = f + libint_test::libint_index(i, l);
    f += 2 * l + 1;
  }
  s.D.assign(std::size_t(s.n) * s.n, 0.0);
  for (int r = 0; r < s.n; ++r)
    for (int c = 0; c < s.n; ++c)
      s.D[std::size_t(s.perm[r]) * s.n + s.perm[c]] = packed[packed_index(r, c)];
  const std::size_t pairs = std::size_t(s.ns) * (s.ns + 1) / 2;
  s.M.assign(pairs, 0.0);
  std::vector<std::int32_t> first(basis.shell_first_block, basis.shell_first_block + s.ns + 1);
  sint_pair_abs_sums(packed.data(), s.M.data(), first.data(), s.ns, 0);
  // Schwarz factors, each node its share, summed.
  s.Q.assign(pairs, 0.0);
  libint2::Engine engine(libint2::Operator::coulomb, s.lb.nprim, s.lb.lmax, 0);
  engine.set_precision(0.0);
  const auto& buf = engine.results();
  for (int i = 0; i < s.ns; ++i)
    for (int j = 0; j <= i; ++j) {
      const std::size_t ij = eri_pair_index(i, j);
      if (int(ij % mp_nodes()) != mp_node()) continue;
      engine.compute(s.lb.shells[i], s.lb.shells[j], s.lb.shells[i], s.lb.shells[j]);
      double big = 0;
      const std::size_t size = s.lb.shells[i].size() * s.lb.shells[j].size();
      if (buf[0])
        for (std::size_t x = 0; x < size * size; ++x) big = std::max(big, std::fabs(buf[0][x]));
      s.Q[ij] = std::sqrt(big);
    }
  mp(s.Q.data(), std::int64_t(pairs), mp_double, 0, '+');
  mp(s.Q.data(), std::int64_t(pairs), mp_double, 0, 'b');
  return s;
}

// Calls f(i, j, k, l, degeneracy) for the unique quartets of this node's bra pairs.
template <class F> void unique_quartets(const libint_side& s, F&& f) {
  for (int i = 0; i < s.ns; ++i)
    for (int j = 0; j <= i; ++j) {
      const std::int64_t ij = eri_pair_index(i, j);
      if (int(ij % mp_nodes()) != mp_node()) continue;
      for (int k = 0; k <= i; ++k)
        for (int l = 0; l <= k && eri_pair_index(k, l) <= ij; ++l) {
          const double deg = (i == j ? 1.0 : 2.0) * (k == l ? 1.0 : 2.0) *
                             (eri_pair_index(k, l) == ij ? 1.0 : 2.0);
          f(i, j, k, l, deg);
        }
    }
}

// 2J(D) and -K(D) packed in our order on node 0; the number of quartets computed (all nodes).
long long libint_jk(const libint_side& s, libint2::Engine& engine, std::vector<double>& J2,
                    std::vector<double>& Kneg) {
  const int n = s.n;
  std::vector<double> Jm(std::size_t(n) * n, 0.0), Km(std::size_t(n) * n, 0.0);
  const auto& buf = engine.results();
  long long quartets = 0;
  unique_quartets(s, [&](int i, int j, int k, int l, double deg) {
    const double m =
        s.M_at(i, j) + s.M_at(k, l) + s.M_at(i, k) + s.M_at(i, l) + s.M_at(j, k) + s.M_at(j, l);
    if (!(s.Q_at(i, j) * s.Q_at(k, l) * m > tau)) return;
    engine.compute(s.lb.shells[i], s.lb.shells[j], s.lb.shells[k], s.lb.shells[l]);
    ++quartets;
    const double* v = buf[0];
    if (!v) return;
    const int f1 = s.lfirst[i], f2 = s.lfirst[j], f3 = s.lfirst[k], f4 = s.lfirst[l];
    const int n1 = int(s.lb.shells[i].size()), n2 = int(s.lb.shells[j].size());
    const int n3 = int(s.lb.shells[k].size()), n4 = int(s.lb.shells[l].size());
    for (int a = 0, x = 0; a < n1; ++a)
      for (int b = 0; b < n2; ++b)
        for (int c = 0; c < n3; ++c)
          for (int d = 0; d < n4; ++d, ++x) {
            const int p = f1 + a, q = f2 + b, r = f3 + c, t = f4 + d;
            const double w = v[x] * deg;
            Jm[std::size_t(p) * n + q] += s.Dl(r, t) * w;
            Jm[std::size_t(r) * n + t] += s.Dl(p, q) * w;
            Km[std::size_t(p) * n + r] += s.Dl(q, t) * w;
            Km[std::size_t(q) * n + t] += s.Dl(p, r) * w;
            Km[std::size_t(p) * n + t] += s.Dl(q, r) * w;
            Km[std::size_t(q) * n + r] += s.Dl(p, t) * w;
          }
  });
  mp(Jm.data(), std::int64_t(Jm.size()), mp_double, 0, '+');
  mp(Km.data(), std::int64_t(Km.size()), mp_double, 0, '+');
  mp(&quartets, 1, mp_int64, 0, '+');
  const std::size_t P = std::size_t(n) * (n + 1) / 2;
  J2.assign(P, 0.0);
  Kneg.assign(P, 0.0);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) {
      const std::size_t a = std::size_t(s.perm[r]) * n + s.perm[c];
      const std::size_t b = std::size_t(s.perm[c]) * n + s.perm[r];
      J2[packed_index(r, c)] = 0.5 * (Jm[a] + Jm[b]);
      Kneg[packed_index(r, c)] = -0.125 * (Km[a] + Km[b]);
    }
  return quartets;
}

// The gradient of Tr D (2J(D) - K(D)) on node 0 (3 per atom); the derivative quartets computed.
long long libint_gradient(const libint_side& s, libint2::Engine& engine, int atoms,
                          std::vector<double>& g) {
  g.assign(3 * std::size_t(atoms), 0.0);
  const auto& buf = engine.results();
  long long quartets = 0;
  unique_quartets(s, [&](int i, int j, int k, int l, double deg) {
    const double x =
        s.M_at(i, j) * s.M_at(k, l) + s.M_at(i, k) * s.M_at(j, l) + s.M_at(i, l) * s.M_at(j, k);
    if (!(x * s.Q_at(i, j) * s.Q_at(k, l) > tau)) return;
    engine.compute(s.lb.shells[i], s.lb.shells[j], s.lb.shells[k], s.lb.shells[l]);
    ++quartets;
    if (!buf[0]) return;
    const int f1 = s.lfirst[i], f2 = s.lfirst[j], f3 = s.lfirst[k], f4 = s.lfirst[l];
    const int n1 = int(s.lb.shells[i].size()), n2 = int(s.lb.shells[j].size());
    const int n3 = int(s.lb.shells[k].size()), n4 = int(s.lb.shells[l].size());
    const int centre[4] = {s.lb.atom[i], s.lb.atom[j], s.lb.atom[k], s.lb.atom[l]};
    double sum[12] = {};
    for (int a = 0, y = 0; a < n1; ++a)
      for (int b = 0; b < n2; ++b)
        for (int c = 0; c < n3; ++c)
          for (int d = 0; d < n4; ++d, ++y) {
            const int p = f1 + a, q = f2 + b, r = f3 + c, t = f4 + d;
            const double gamma = deg * (2 * s.Dl(p, q) * s.Dl(r, t) -
                                        0.5 * (s.Dl(p, r) * s.Dl(q, t) + s.Dl(p, t) * s.Dl(q, r)));
            for (int e = 0; e < 12; ++e) sum[e] += gamma * buf[e][y];
          }
    for (int e = 0; e < 12; ++e) g[3 * std::size_t(centre[e / 3]) + e % 3] += sum[e];
  });
  mp(g.data(), std::int64_t(g.size()), mp_double, 0, '+');
  mp(&quartets, 1, mp_int64, 0, '+');
  return quartets;
}

// Seconds this node spends building the primitive-pair lists sint_fock_direct builds.
double inner_list_seconds(const basis_record& basis, const std::vector<double>& Q,
                          const std::vector<double>& M) {
  const double dmax = bench::max_abs(M);
  const std::vector<std::int32_t> groups = eri_atom_groups(basis);
  eri_plan plan(static_cast<int>(groups.size()) - 1);
  eri_counts counts(mp_nodes());
  eri_quartet_plan(Q, {basis.shell_first_block, std::size_t(basis.shells) + 1}, groups, 1,
                   tau / dmax, plan, counts);
  const double qmax = eri_estimates_largest(Q);
  const double cut = qmax > 0 ? tau / (8 * qmax * dmax) : tau;
  long long sink = 0;
  const double t0 = bench::wall_seconds();
  for (int A = 0; A < basis.atoms; ++A)
    for (int B = 0; B <= A; ++B) {
      if (plan.node[eri_pair_index(A, B)] != mp_node()) continue;
      const atom_pair_lists bra(basis, A, B, cut, false);
      for (int E = 0; E <= A; ++E)
        for (int F = 0; F <= (E < A ? E : B); ++F) {
          if (!plan.ket[eri_pair_index(E, F)]) continue;
          const atom_pair_lists ket(basis, E, F, cut, false);
          sink += ket.count(0, 0);
        }
    }
  const double t = bench::wall_seconds() - t0;
  if (sink == -1) std::printf("\n");
  return t;
}

std::vector<double> read_packed(const char* record, std::size_t P) {
  std::vector<double> v(P, 0.0);
  if (mp_master()) dic_read(record, 0, v.data(), std::int64_t(8 * P));
  return v;
}

void bench_one(const std::string& xyz, const std::string& basis_path) {
  const bench::xyz_molecule m = bench::read_xyz(xyz, "bench_jk", bench::bohr_2014);
  pool_ptr<molecule> mol = bench::closed_shell_record(m);
  if (mp_master()) mol_save("Molecule", *mol);
  pool_ptr<basis_record> basis = bench::basis_group_record(basis_path, "basis", *mol, "Basis");
  const int n = basis->nbasis, nodes = mp_nodes();
  const std::size_t P = std::size_t(n) * (n + 1) / 2;
  const std::string name = xyz.substr(xyz.find_last_of('/') + 1);
  if (mp_master())
    std::printf("\n%s, %s: %d atoms, %d shells, %d functions, %d processes\n", name.c_str(),
                basis_path.substr(basis_path.find_last_of('/') + 1).c_str(), basis->atoms,
                basis->shells, n, nodes);

  // The stored record and the density.
  const double step = bench::best_wall(1, [&] {
    bench::quietly(
        [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
  });
  std::vector<double> D(P);
  {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    for (double& x : D) x = u(gen);
  }
  if (mp_master()) dic_write("Da", 0, D.data(), std::int64_t(8 * P));

  // Stored build against one plain read of every node's record.
  const eri_record_header h = eri_record_read_header("VNNNN");
  const std::int64_t bytes = 24 + 4 * (std::int64_t{h.shells} + 1) + 8 * (h.blocks + h.values);
  std::vector<long long> node_bytes(nodes, 0);
  node_bytes[mp_node()] = bytes;
  mp(node_bytes.data(), nodes, mp_int64, 0, '+');
  long long total_bytes = 0, most_bytes = 0;
  for (long long b : node_bytes) total_bytes += b, most_bytes = std::max(most_bytes, b);
  const double t_stored = timed([&] { sint_jk_separate("SJ", "SK", "Da", "VNNNN", n); });
  std::vector<double> piece(std::size_t(8) << 20);
  double sink = 0;
  const double t_read = timed([&] {
    for (std::int64_t off = 0; off < bytes; off += std::int64_t(8 * piece.size())) {
      const std::int64_t size = std::min<std::int64_t>(bytes - off, 8 * piece.size());
      dic_read("VNNNN", off, piece.data(), size);
      sink += piece[0];
    }
  });

  // Direct builds.
  eri_counts counts(nodes);
  node_cpu c_direct;
  const double t_direct = timed(
      [&] {
        sint_fock_direct("Molecule", "Basis", "Da", "", "DJ", "DK", "", "QNN", counts, 1, tau);
      },
      &c_direct);
  std::vector<long long> direct_blocks(counts.blocks.begin(), counts.blocks.end());
  std::vector<double> Jc(P, 0.0);
  const double t_coulomb = timed([&] {
    std::fill(Jc.begin(), Jc.end(), 0.0);
    eri_coulomb_matrix_direct(*basis, Jc.data(), D.data(), 1, tau);
  });

  // libint2 J/K.
  libint_test::libint_session session;
  const libint_side s = libint_setup(*basis, D);
  libint2::Engine engine(libint2::Operator::coulomb, s.lb.nprim, s.lb.lmax, 0);
  const double qmax_l = bench::max_abs(s.Q), dmax = bench::max_abs(s.M);
  engine.set_precision(tau / (8 * qmax_l * dmax));
  std::vector<double> LJ, LK;
  long long l_quartets = 0;
  const double t_libint = timed([&] { l_quartets = libint_jk(s, engine, LJ, LK); });

  // Gradients.
  std::vector<double> g0(3 * std::size_t(basis->atoms), 0.0);
  eri_counts gcounts(nodes);
  node_cpu c_grad;
  const double t_grad = timed(
      [&] {
        if (mp_master()) dic_write("Grad", 0, g0.data(), std::int64_t(8 * g0.size()));
        bench::quietly([&] {
          eri_grad_direct("Molecule", "Basis", "Grad", "Da", "", "QNN", gcounts, 1, tau);
        });
      },
      &c_grad);
  long long g_quartets = 0;
  for (int k = 0; k < nodes; ++k) g_quartets += gcounts.blocks[k];
  std::vector<double> ours_g = read_packed("Grad", g0.size());
  libint2::Engine dengine(libint2::Operator::coulomb, s.lb.nprim, s.lb.lmax, 1);
  dengine.set_precision(tau / (8 * qmax_l * dmax));
  std::vector<double> lg;
  long long lg_quartets = 0;
  const double t_lgrad =
      timed([&] { lg_quartets = libint_gradient(s, dengine, basis->atoms, lg); });

  // Inner pair lists of the direct build.
  std::vector<double> Q(P > 0 ? std::size_t(basis->shells) * (basis->shells + 1) / 2 : 0);
  if (mp_master()) dic_read("QNN", 0, Q.data(), std::int64_t(8 * Q.size()));
  mp(Q.data(), std::int64_t(Q.size()), mp_double, 0, 'b');
  mp_barrier();
  double lists = inner_list_seconds(*basis, Q, s.M);
  mp(&lists, 1, mp_double, 0, '>');

  const std::vector<double> dj = read_packed("DJ", P), dk = read_packed("DK", P);
  const std::vector<double> sj = read_packed("SJ", P);
  if (mp_master()) {
    std::vector<double> half(P);
    for (std::size_t x = 0; x < P; ++x) half[x] = 0.5 * sj[x];
    const double gb = 1e-9;
    std::printf(
        " integral step          %9.3f s   record %.1f MB over the nodes (largest node %.1f MB)\n",
        step, total_bytes / 1048576.0, most_bytes / 1048576.0);
    std::printf(" sint_jk_separate       %9.4f s   %6.2f GB/s   plain read %9.4f s  %6.2f GB/s  "
                "(ratio %.2f)\n",
                t_stored, total_bytes / t_stored * gb, t_read, total_bytes / t_read * gb,
                t_stored / t_read);
    std::printf(" sint_fock_direct       %9.4f s   %lld blocks; per node:", t_direct,
                direct_blocks[nodes]);
    long long lo = -1, hi = 0, total = 0;
    for (int k = 0; k < nodes; ++k) {
      std::printf(" %lld", direct_blocks[k]);
      total += direct_blocks[k];
      lo = lo < 0 ? direct_blocks[k] : std::min(lo, direct_blocks[k]);
      hi = std::max(hi, direct_blocks[k]);
    }
    std::printf(" (largest/smallest %.3f)\n", lo > 0 ? double(hi) / double(lo) : 0.0);
    std::printf("                        CPU %.4f s busiest node, %.4f s mean, balance %.1f %%\n",
                c_direct.largest, c_direct.mean, 100 * c_direct.mean / c_direct.largest);
    std::printf(" eri_coulomb_matrix_direct %6.4f s   J = half the stored Coulomb matrix to %.1e\n",
                t_coulomb, bench::max_abs_diff(Jc, half) / bench::max_abs(half));
    std::printf(" libint2 J/K            %9.4f s   %lld quartets (ours %lld); direct / libint2 "
                "%.2f, Coulomb / libint2 %.2f; 2J, -K differ from sint_fock_direct by %.1e, %.1e\n",
                t_libint, l_quartets, total, t_direct / t_libint, t_coulomb / t_libint,
                bench::max_abs_diff(LJ, dj) / bench::max_abs(dj),
                bench::max_abs_diff(LK, dk) / bench::max_abs(dk));
    std::printf(" eri_grad_direct        %9.4f s   %lld quartets  %8.3f M quartets/s\n", t_grad,
                g_quartets, g_quartets / t_grad * 1e-6);
    std::printf("                        CPU %.4f s busiest node, %.4f s mean, balance %.1f %%\n",
                c_grad.largest, c_grad.mean, 100 * c_grad.mean / c_grad.largest);
    std::printf(" libint2 derivatives    %9.4f s   %lld quartets  %8.3f M quartets/s; ours/libint2 "
                "rate %.2f, time %.2f; gradients differ by %.1e (largest %.3e)\n",
                t_lgrad, lg_quartets, lg_quartets / t_lgrad * 1e-6,
                (g_quartets / t_grad) / (lg_quartets / t_lgrad), t_grad / t_lgrad,
                bench::max_abs_diff(ours_g, lg), bench::max_abs(lg));
    std::printf(" inner lists, uncached  %9.4f s   on the busiest node, %.1f %% of the direct "
                "build's wall time (saved by keeping them)\n",
                lists, 100 * lists / t_direct);
    std::fflush(stdout);
    if (sink == 12345.678) std::printf("\n");
    for (const char* r : {"Grad", "DK", "DJ", "SK", "SJ", "Da"})
      if (dic_exists(r)) dic_free(r);
  }
  dic_free("VNNNN");
  if (mp_master())
    for (const char* r : {"QNN", "Basis", "Molecule"}) dic_free(r);
  mp_barrier();
}

} // namespace

int main(int argc, char** argv) {
  mp_init(&argc, &argv);
  mem_init(std::int64_t{1} << 30);
  bench::open_scratch_store();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    const std::string d = MOLVANE_MOLECULES, b = MOLVANE_BASIS;
    args = {d + "/benzene.xyz", b + "/cc-pvdz.in", d + "/caffeine.xyz", b + "/cc-pvdz.in"};
  }
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) bench_one(args[i], args[i + 1]);
  dic_close();
  mp_finalize();
  return 0;
}
