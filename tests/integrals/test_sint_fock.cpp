// Coulomb and exchange builds from the stored integral record: every builder against J and K
// contracted from libint2's integrals (Debian libint2-dev 2.7.2) with random densities on
// water/cc-pVDZ, segmented and general, and benzene/cc-pVDZ; k = 0, 1 and 3. On 1, 2 and 3
// processes.
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/sint_fock.h"
#include "integrals/two_electron/sint_layout.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/integrals/libint_basis.h"
#include "tests/test_support.h"

#include <libint2.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using libint_test::libint_index;
using dense = std::vector<double>; // n x n, (r, c) at r n + c

class SintFock : public testing::store_test {};

// J(D) and K(D) of every density (dense, any symmetry) from libint2's shell quartets: each
// symmetry-unique quartet's values spread over the eight index permutations with the weights of
// the unique record, so every ordered function quartet counts once. The densities and results are
// held interleaved (element (r, c) of every density side by side), the shell quartets dealt over
// the nodes and the nodes' parts summed onto node 0: J and K are node 0's.
void libint_jk(const basis_record& basis, const std::vector<dense>& D, std::vector<dense>& J,
               std::vector<dense>& K) {
  const int n = basis.nbasis;
  const std::size_t T = D.size(), nn = std::size_t(n) * n;
  dense Di(nn * T), Ji(nn * T, 0.0), Ki(nn * T, 0.0);
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t x = 0; x < nn; ++x) Di[x * T + t] = D[t][x];
  libint2::initialize();
  {
    std::vector<libint2::Shell> shells;
    int nprim = 1;
    for (int s = 0; s < basis.shells; ++s) {
      const shell_record& r = basis.shell[s];
      libint2::svector<double> e, c;
      for (int i = 0; i < r.n; ++i) {
        e.push_back(r.exponent[i]);
        c.push_back(r.coef[0][i] * std::pow(2 * r.exponent[i], -(2 * r.l + 3) / 4.0));
      }
      nprim = std::max(nprim, r.n);
      const double* p = basis.positions + 3 * r.atom;
      shells.emplace_back(e, libint2::svector<libint2::Shell::Contraction>{{r.l, true, c}},
                          std::array<double, 3>{p[0], p[1], p[2]});
    }
    libint2::Engine engine(libint2::Operator::coulomb, nprim, basis.lmax, 0);
    engine.set_precision(0.0);
    const int* first = basis.shell_first_block;
    const double* d = Di.data();
    double *j = Ji.data(), *k = Ki.data();
    std::int64_t dealt = 0;
    for (int i = 0; i < basis.shells; ++i)
      for (int jj = 0; jj <= i; ++jj)
        for (int kk = 0; kk <= i; ++kk)
          for (int l = 0; l <= (kk == i ? jj : kk); ++l) {
            if (dealt++ % mp_nodes() != mp_node()) continue;
            engine.compute(shells[i], shells[jj], shells[kk], shells[l]);
            const double* r = engine.results()[0];
            if (!r) continue;
            const double w = eri_weight_unique(i, jj, kk, l);
            const int L[4] = {basis.shell[i].l, basis.shell[jj].l, basis.shell[kk].l,
                              basis.shell[l].l};
            const int s[4] = {2 * L[0] + 1, 2 * L[1] + 1, 2 * L[2] + 1, 2 * L[3] + 1};
            for (int a = 0; a < s[0]; ++a)
              for (int b = 0; b < s[1]; ++b)
                for (int c = 0; c < s[2]; ++c)
                  for (int e = 0; e < s[3]; ++e) {
                    const double v =
                        w * r[((libint_index(a, L[0]) * s[1] + libint_index(b, L[1])) * s[2] +
                               libint_index(c, L[2])) *
                                  s[3] +
                              libint_index(e, L[3])];
                    const std::size_t p = first[i] + a, q = first[jj] + b, x = first[kk] + c,
                                      y = first[l] + e;
                    // The eight permutations (pq|xy), (qp|xy), (pq|yx), (qp|yx), (xy|pq), ...:
                    // J(rs) += v D(tu) and K(rt) += v D(su) for each (rs|tu).
                    const std::size_t pq = (p * n + q) * T, qp = (q * n + p) * T,
                                      xy = (x * n + y) * T, yx = (y * n + x) * T,
                                      px = (p * n + x) * T, qx = (q * n + x) * T,
                                      py = (p * n + y) * T, qy = (q * n + y) * T,
                                      xp = (x * n + p) * T, yp = (y * n + p) * T,
                                      xq = (x * n + q) * T, yq = (y * n + q) * T;
                    for (std::size_t t = 0; t < T; ++t) {
                      const double dxy = v * (d[xy + t] + d[yx + t]),
                                   dpq = v * (d[pq + t] + d[qp + t]);
                      j[pq + t] += dxy;
                      j[qp + t] += dxy;
                      j[xy + t] += dpq;
                      j[yx + t] += dpq;
                      k[px + t] += v * d[qy + t];
                      k[qx + t] += v * d[py + t];
                      k[py + t] += v * d[qx + t];
                      k[qy + t] += v * d[px + t];
                      k[xp + t] += v * d[yq + t];
                      k[yp + t] += v * d[xq + t];
                      k[xq + t] += v * d[yp + t];
                      k[yq + t] += v * d[xp + t];
                    }
                  }
          }
  }
  libint2::finalize();
  mp_sum(Ji.data(), std::int64_t(Ji.size()));
  mp_sum(Ki.data(), std::int64_t(Ki.size()));
  J.assign(T, dense(nn));
  K.assign(T, dense(nn));
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t x = 0; x < nn; ++x) {
      J[t][x] = Ji[x * T + t];
      K[t][x] = Ki[x * T + t];
    }
}

dense random_matrix(int n, bool symmetric, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  dense m(std::size_t(n) * n);
  for (double& x : m) x = u(gen);
  if (symmetric)
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < r; ++c) m[std::size_t(c) * n + r] = m[std::size_t(r) * n + c];
  return m;
}

std::vector<double> packed_of(const dense& m, int n) {
  std::vector<double> p;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) p.push_back(m[std::size_t(r) * n + c]);
  return p;
}

dense combine(const dense& a, double fa, const dense& b, double fb) {
  dense m(a.size());
  for (std::size_t x = 0; x < a.size(); ++x) m[x] = fa * a[x] + fb * b[x];
  return m;
}

// Node 0: k matrices into one record, matrix t at t * size.
void put(const char* record, const std::vector<std::vector<double>>& ms) {
  if (!mp_master()) return;
  dic_alloc(record, std::int64_t(8 * ms.size() * ms[0].size()));
  for (std::size_t t = 0; t < ms.size(); ++t)
    dic_write(record, std::int64_t(8 * t * ms[t].size()), ms[t].data(),
              std::int64_t(8 * ms[t].size()));
}

// Node 0: matrix t of a record (size doubles) against the expected values, 1e-12 relative to
// the largest expected element.
void expect_record(const char* record, int t, const std::vector<double>& want, const char* what) {
  if (!mp_master()) return;
  std::vector<double> got(want.size());
  dic_read(record, std::int64_t(8 * t * want.size()), got.data(), std::int64_t(8 * got.size()));
  double scale = 0, worst = 0;
  for (std::size_t x = 0; x < want.size(); ++x) {
    scale = std::max(scale, std::fabs(want[x]));
    worst = std::max(worst, std::fabs(got[x] - want[x]));
  }
  EXPECT_LE(worst, 1e-12 * scale) << what << " slot " << t << " (largest " << scale << ")";
  EXPECT_GT(scale, 0.0) << what;
}

// Benzene in the molecular plane (bohr), slightly off the regular hexagon so that no two
// quartets are equal by symmetry.
std::vector<double> benzene_xyz() {
  std::vector<double> xyz;
  for (int k = 0; k < 12; ++k) {
    const double r = (k < 6 ? 2.64 : 4.69) + 0.01 * k, t = 1.0471975511965976 * (k % 6);
    xyz.insert(xyz.end(), {r * std::cos(t), r * std::sin(t), 0.02 * (k % 3)});
  }
  return xyz;
}

struct basis_case {
  const char* label;
  bool general;
  int routine;
  bool benzene;
};

TEST_F(SintFock, EveryBuilderAgainstLibint) {
  const std::vector<int> benzene_z = {6, 6, 6, 6, 6, 6, 1, 1, 1, 1, 1, 1};
  for (const basis_case& bc : {basis_case{"water, segmented", false, 0, false},
                               basis_case{"water, general", true, 1, false},
                               basis_case{"benzene, segmented", false, 0, true}}) {
    SCOPED_TRACE(bc.label);
    testing::reset_store();
    system s = bc.benzene
                   ? make_system(benzene_z, benzene_xyz(), library_basis("cc-pvdz.in", false))
                   : make_system(water_z, water_xyz, library_basis("cc-pvdz.in", bc.general));
    const int n = s.n();
    testing::capture_stdout([&] {
      two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, bc.routine, 1e-14);
    });

    // Three symmetric and three non-symmetric densities, and their libint2 J and K.
    std::vector<dense> D;
    for (unsigned t = 0; t < 3; ++t) D.push_back(random_matrix(n, true, 11 + t));
    for (unsigned t = 0; t < 3; ++t) D.push_back(random_matrix(n, false, 31 + t));
    std::vector<dense> J, K;
    libint_jk(*s.basis, D, J, K);
    auto sym = [&](int t) { return packed_of(D[t], n); };
    auto fock = [&](int t) { return combine(J[t], 2.0, K[t], -1.0); };

    put("D3", {sym(0), sym(1), sym(2)});
    put("Da3", {sym(0), sym(1), sym(2)});
    put("Db3", {sym(1), sym(2), sym(0)});
    put("N3", {D[3], D[4], D[5]});
    put("Na3", {D[3], D[4], D[5]});
    put("Nb3", {D[4], D[5], D[3]});

    for (const int k : {1, 3}) {
      SCOPED_TRACE(k);
      const std::string tag = std::to_string(k);
      const std::string fc = "Fc" + tag, fa = "Fa" + tag, fb = "Fb" + tag, fn = "Fn" + tag,
                        fna = "Fna" + tag, fnb = "Fnb" + tag, fx = "Fx" + tag;
      sint_fock_closed(fc, "D3", "VNNNN", n, k);
      sint_fock_open(fa, fb, "Da3", "Db3", "VNNNN", n, k);
      sint_fock_nonsym(fn, "N3", "VNNNN", n, k);
      sint_fock_nonsym_open(fna, fnb, "Na3", "Nb3", "VNNNN", n, k);
      sint_exchange_nonsym(fx, "N3", "VNNNN", n, k);
      for (int t = 0; t < k && mp_master(); ++t) {
        const int u = (t + 1) % 3; // the beta partner of pair t
        expect_record(fc.c_str(), t, packed_of(fock(t), n), "sint_fock_closed");
        const dense Jab = combine(J[t], 1.0, J[u], 1.0);
        expect_record(fa.c_str(), t, packed_of(combine(Jab, 1.0, K[t], -1.0), n),
                      "sint_fock_open alpha");
        expect_record(fb.c_str(), t, packed_of(combine(Jab, 1.0, K[u], -1.0), n),
                      "sint_fock_open beta");
        expect_record(fn.c_str(), t, fock(3 + t), "sint_fock_nonsym");
        const dense Nab = combine(J[3 + t], 1.0, J[3 + u], 1.0);
        expect_record(fna.c_str(), t, combine(Nab, 1.0, K[3 + t], -1.0),
                      "sint_fock_nonsym_open alpha");
        expect_record(fnb.c_str(), t, combine(Nab, 1.0, K[3 + u], -1.0),
                      "sint_fock_nonsym_open beta");
        expect_record(fx.c_str(), t, combine(K[3 + t], -1.0, K[3 + t], 0.0),
                      "sint_exchange_nonsym");
      }
    }

    // Separate Coulomb and exchange, one and two densities; one name for both gets the sum.
    sint_jk_separate("FJ", "FK", "D3", "VNNNN", n);
    sint_jk_separate("F1", "F1", "D3", "VNNNN", n);
    sint_fock_two_density("T1", "T2", "T3", "D3", "Db3", "VNNNN", n);
    if (mp_master()) {
      expect_record("FJ", 0, packed_of(combine(J[0], 2.0, J[0], 0.0), n), "sint_jk_separate J");
      expect_record("FK", 0, packed_of(combine(K[0], -1.0, K[0], 0.0), n), "sint_jk_separate K");
      expect_record("F1", 0, packed_of(fock(0), n), "sint_jk_separate, one name");
      EXPECT_EQ(dic_size("F1"), 8 * std::int64_t(n) * (n + 1) / 2);
      expect_record("T1", 0, packed_of(combine(J[0], 1.0, J[1], 1.0), n),
                    "sint_fock_two_density J");
      expect_record("T2", 0, packed_of(combine(K[0], -1.0, K[0], 0.0), n),
                    "sint_fock_two_density K1");
      expect_record("T3", 0, packed_of(combine(K[1], -1.0, K[1], 0.0), n),
                    "sint_fock_two_density K2");
    }

    // k = 0 reads and writes nothing.
    sint_fock_closed("F0", "missing", "VNNNN", n, 0);
    sint_fock_nonsym_open("F0a", "F0b", "missing", "missing", "VNNNN", n, 0);
    EXPECT_FALSE(dic_exists("F0"));
    EXPECT_FALSE(dic_exists("F0a"));
    EXPECT_FALSE(dic_exists("F0b"));
  }
}

// Every node's record of `source` gathered into `target` on node `holder`, the other nodes
// getting an empty record: node 0's units first, or with `reverse` the nodes and each node's
// units in reverse order. The units keep their blocks in their order, so the builders must give
// the bits they give from the dealt record.
void gather_record(const char* source, const char* target, int holder, bool reverse) {
  using i64 = std::int64_t;
  const eri_record_header h = eri_record_read_header(source);
  std::vector<std::int32_t> first(std::size_t(h.shells) + 1);
  eri_record_read_header(source, first.data(), h.shells + 1);
  const i64 offset = eri_record_data_offset(h.shells);
  std::vector<double> area(std::size_t(h.blocks + h.values));
  dic_read(source, offset, area.data(), 8 * i64(area.size()));
  std::vector<i64> units = eri_record_units(source, eri_record_kind::ordinary);
  ASSERT_FALSE(h.blocks > 0 && units.empty()) << "a dealt record has its unit table";
  // Each unit as its run of words.
  std::vector<std::vector<double>> runs;
  {
    std::size_t at = 0;
    for (const i64 u : units) {
      const std::size_t from = at;
      for (i64 b = 0; b < u; ++b) {
        std::uint64_t word;
        std::memcpy(&word, &area[at], 8);
        const eri_shell_quartet q = eri_index_decode(word);
        auto nf = [&](int x) { return std::size_t(first[x + 1] - first[x]); };
        at += 1 + nf(q.i) * nf(q.j) * nf(q.k) * nf(q.l);
      }
      runs.emplace_back(area.begin() + i64(from), area.begin() + i64(at));
    }
    ASSERT_EQ(at, area.size());
  }
  if (reverse) std::reverse(runs.begin(), runs.end());
  // Every node's runs to the holder, one node after another.
  const int nodes = mp_nodes();
  std::vector<std::vector<double>> all;
  for (int step = 0; step < nodes; ++step) {
    const int r = reverse ? nodes - 1 - step : step;
    i64 count = mp_node() == r ? i64(runs.size()) : 0;
    mp(&count, 1, mp_int64, r, 'b');
    for (i64 u = 0; u < count; ++u) {
      i64 words = mp_node() == r ? i64(runs[u].size()) : 0;
      mp(&words, 1, mp_int64, r, 'b');
      std::vector<double> run = mp_node() == r ? runs[u] : std::vector<double>(words);
      if (r != holder) {
        if (mp_node() == r) mp(run.data(), words, mp_double, holder, 's');
        if (mp_node() == holder) mp(run.data(), words, mp_double, r, 'r');
      }
      if (mp_node() == holder) all.push_back(std::move(run));
    }
  }
  std::vector<i64> counts;
  std::vector<double> merged;
  i64 blocks = 0;
  for (const std::vector<double>& run : all) {
    i64 b = 0;
    for (std::size_t at = 0; at < run.size(); ++b) {
      std::uint64_t word;
      std::memcpy(&word, &run[at], 8);
      const eri_shell_quartet q = eri_index_decode(word);
      auto nf = [&](int x) { return std::size_t(first[x + 1] - first[x]); };
      at += 1 + nf(q.i) * nf(q.j) * nf(q.k) * nf(q.l);
    }
    counts.push_back(b);
    blocks += b;
    merged.insert(merged.end(), run.begin(), run.end());
  }
  std::vector<std::byte> head(static_cast<std::size_t>(offset));
  const i64 bv[2] = {blocks, i64(merged.size()) - blocks};
  const std::int32_t ms[2] = {h.largest, h.shells};
  std::memcpy(head.data(), bv, 16);
  std::memcpy(head.data() + 16, ms, 8);
  std::memcpy(head.data() + 24, first.data(), 4 * first.size());
  std::vector<i64> table{eri_record_unit_mark, i64(counts.size())};
  table.insert(table.end(), counts.begin(), counts.end());
  dic_alloc(target, offset + 8 * i64(merged.size() + table.size()));
  dic_write(target, 0, head.data(), offset);
  if (!merged.empty()) dic_write(target, offset, merged.data(), 8 * i64(merged.size()));
  dic_write(target, offset + 8 * i64(merged.size()), table.data(), 8 * i64(table.size()));
}

// Node 0: the same bits in two records of k matrices of `size` doubles.
void expect_same_bits(const std::string& a, const std::string& b, std::int64_t size, int k) {
  if (!mp_master()) return;
  std::vector<double> x(std::size_t(size * k)), y(x.size());
  dic_read(a, 0, x.data(), 8 * size * k);
  dic_read(b, 0, y.data(), 8 * size * k);
  std::size_t differ = 0;
  for (std::size_t e = 0; e < x.size(); ++e)
    differ += std::bit_cast<std::int64_t>(x[e]) != std::bit_cast<std::int64_t>(y[e]);
  EXPECT_EQ(differ, 0u) << a << " against " << b;
}

// The record dealt over the nodes, gathered on node 0, and gathered in reverse on the last node:
// every builder gives the same bits from all three. The dealing into units does not depend on the
// number of nodes, so these are the bits of a one-process run.
TEST_F(SintFock, EveryBuilderHasTheBitsOfOneNode) {
  const std::vector<int> benzene_z = {6, 6, 6, 6, 6, 6, 1, 1, 1, 1, 1, 1};
  for (const basis_case& bc : {basis_case{"water/cc-pVDZ, general", true, 1, false},
                               basis_case{"benzene/STO-3G, segmented", false, 0, true}}) {
    SCOPED_TRACE(bc.label);
    testing::reset_store();
    system s = bc.benzene
                   ? make_system(benzene_z, benzene_xyz(), library_basis("sto-3g.in", false))
                   : make_system(water_z, water_xyz, library_basis("cc-pvdz.in", bc.general));
    const int n = s.n();
    const std::int64_t P = std::int64_t(n) * (n + 1) / 2, N = std::int64_t(n) * n;
    testing::capture_stdout([&] {
      two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, bc.routine, 1e-12);
    });
    gather_record("VNNNN", "Vall", 0, false);
    gather_record("VNNNN", "Vrev", mp_nodes() - 1, true);
    put("D3", {packed_of(random_matrix(n, true, 5), n), packed_of(random_matrix(n, true, 6), n),
               packed_of(random_matrix(n, true, 7), n)});
    put("E1", {packed_of(random_matrix(n, true, 11), n)});
    put("N3",
        {random_matrix(n, false, 8), random_matrix(n, false, 9), random_matrix(n, false, 10)});
    for (const std::string r : {"VNNNN", "Vall", "Vrev"}) {
      sint_fock_closed("Fc" + r, "D3", r, n, 3);
      sint_fock_open("Fa" + r, "Fb" + r, "D3", "D3", r, n, 2);
      sint_fock_nonsym("Fn" + r, "N3", r, n, 3);
      sint_fock_nonsym_open("Fna" + r, "Fnb" + r, "N3", "N3", r, n, 1);
      sint_exchange_nonsym("Fx" + r, "N3", r, n, 2);
      sint_jk_separate("FJ" + r, "FK" + r, "D3", r, n);
      sint_fock_two_density("T1" + r, "T2" + r, "T3" + r, "D3", "E1", r, n);
    }
    for (const std::string r : {"Vall", "Vrev"}) {
      SCOPED_TRACE(r);
      const std::string d = "VNNNN";
      expect_same_bits("Fc" + d, "Fc" + r, P, 3);
      expect_same_bits("Fa" + d, "Fa" + r, P, 2);
      expect_same_bits("Fb" + d, "Fb" + r, P, 2);
      expect_same_bits("Fn" + d, "Fn" + r, N, 3);
      expect_same_bits("Fna" + d, "Fna" + r, N, 1);
      expect_same_bits("Fnb" + d, "Fnb" + r, N, 1);
      expect_same_bits("Fx" + d, "Fx" + r, N, 2);
      for (const char* m : {"FJ", "FK", "T1", "T2", "T3"}) expect_same_bits(m + d, m + r, P, 1);
    }
  }
}

} // namespace
} // namespace molvane
