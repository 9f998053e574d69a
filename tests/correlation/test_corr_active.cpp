// The active-space routines on the stored integrals (water with an spd basis): the Fock matrix of
// a density and the Coulomb and exchange integrals of the active pairs against dense sums over
// the unfolded integrals; the two-particle density written in place against its formula at every
// stored element; the three-index routines on hand-made records of known listings (elements no
// node holds stay zero; counts 1 and 2, and a count of 3 refused with its message); rec_fill_rows.
// On 1, 2 and 3 processes, compared with the one-process run to 1e-12.
#include "correlation/transform/corr_stored.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using i64 = std::int64_t;
using testing::packed_element;

class CorrActive : public testing::store_test {};

// Packed lower-triangle slot of an unordered pair, the larger index taken as the row: pair_of(1,
// 3) and pair_of(3, 1) both give 3 * 4 / 2 + 1 = 7.
i64 pair_of(i64 a, i64 b) {
  return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

// Dense access to the unfolded integrals. Applying pair_of to each index pair and then to the two
// pair numbers gives all eight permutations of (ab|cd) the same slot of u.
struct integrals {
  eri_store_test::system sys;
  vec u;
  int n() const { return sys.n(); }
  double operator()(int a, int b, int c, int d) const {
    return u[std::size_t(pair_of(pair_of(a, b), pair_of(c, d)))];
  }
};
// Leaves the record VNNNN in the store as well as returning the unfolded values; both tests that
// call it then pass that record to the routine they test.
integrals water_spd() {
  integrals g{eri_store_test::make_system(eri_store_test::water_z, eri_store_test::water_xyz,
                                          eri_store_test::water_spd_basis)};
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14); });
  corr_unfold_stored_integrals("U", "VNNNN", g.n());
  g.u = testing::shared_doubles("U", static_cast<std::size_t>(corr_unfolded_size(g.n())));
  return g;
}

TEST_F(CorrActive, ActiveIntegralsAgainstDenseSums) {
  testing::cross_run cross("active_integrals");
  const integrals g = water_spd();
  // The active orbitals are rows 2, 3 and 4 of C, which gives A = 6 pairs t >= u.
  const int n = g.n(), first = 2, a = 3, A = a * (a + 1) / 2;
  const i64 P = packed_size(n), nn = i64{n} * n;
  const vec C = testing::random_values(std::size_t(nn), 71), D = testing::random_packed(n, 73);
  testing::master_write("C", C);
  testing::master_write("D", D);
  // Node 0 alone creates the result records, sized in bytes. J keeps a packed triangle per pair; K
  // needs the full square, because for t != u exchanging mu and nu changes its value.
  if (mp_master()) {
    dic_alloc("F", P * 8);
    dic_alloc("J", A * P * 8);
    dic_alloc("K", A * nn * 8);
  }
  corr_active_integrals_stored("F", "J", "K", "D", "C", "VNNNN", n, first, a);
  const vec F = testing::shared_doubles("F", P), J = testing::shared_doubles("J", A * P),
            K = testing::shared_doubles("K", A * nn);
  vec wantF(P), wantJ(A * P), wantK(A * nn);
  auto c = [&](int t, int mu) { return C[std::size_t(first + t) * n + mu]; };
  for (int mu = 0; mu < n; ++mu)
    for (int nu = 0; nu <= mu; ++nu) {
      double s = 0;
      // Both sums run over the full range, so an off-diagonal density element, stored once in the
      // packed D, enters twice as the closed-shell 2J - K form needs.
      for (int l = 0; l < n; ++l)
        for (int sg = 0; sg < n; ++sg)
          s += (2 * g(mu, nu, l, sg) - g(mu, l, nu, sg)) * packed_element(D, l, sg);
      wantF[packed_slot(mu, nu)] = s;
    }
  // p numbers the pairs in packed order: (0,0), (1,0), (1,1), (2,0) and so on. It must advance
  // with u, since it selects the block of J and K.
  for (int t = 0, p = 0; t < a; ++t)
    for (int u = 0; u <= t; ++u, ++p)
      for (int mu = 0; mu < n; ++mu)
        for (int nu = 0; nu < n; ++nu) {
          double j = 0, k = 0;
          for (int l = 0; l < n; ++l)
            for (int sg = 0; sg < n; ++sg) {
              j += g(mu, nu, l, sg) * c(t, l) * c(u, sg);
              k += g(mu, l, nu, sg) * c(t, l) * c(u, sg);
            }
          if (nu <= mu) wantJ[p * P + packed_slot(mu, nu)] = j;
          wantK[p * nn + i64{mu} * n + nu] = k;
        }
  EXPECT_LT(testing::max_difference(F, wantF), 1e-10 * testing::max_abs(wantF));
  EXPECT_LT(testing::max_difference(J, wantJ), 1e-10 * testing::max_abs(wantJ));
  EXPECT_LT(testing::max_difference(K, wantK), 1e-10 * testing::max_abs(wantK));
  cross.check("fock", F, 1e-12);
  cross.check("coulomb", J, 1e-12);
  cross.check("exchange", K, 1e-12);
}

// Every value of every node's record becomes
// 2 (D1_mn Y_ls + Y_mn D1_ls) - (D1_ml Y_ns + Y_ml D1_ns + D1_ms Y_nl + Y_ms D1_nl)/2
//   + 4 sum_tu (P_mn X_ls + X_mn P_ls)_tu.
TEST_F(CorrActive, StoredIntegralsUpdateWritesTheDensity) {
  // Of g only the size is used below; the call matters because it creates VNNNN, whose integrals
  // the update overwrites with density values.
  const integrals g = water_spd();
  const int n = g.n(), first = 1, a = 2, A = a * (a + 1) / 2;
  const i64 P = packed_size(n);
  const vec C = testing::random_values(std::size_t(n) * n, 81), D1 = testing::random_packed(n, 83),
            D2 = testing::random_packed(n, 85), X = testing::random_values(std::size_t(A * P), 87);
  for (const auto& [name, v] :
       {std::pair<const char*, const vec*>{"C", &C}, {"D1", &D1}, {"D2", &D2}, {"X", &X}})
    testing::master_write(name, *v);
  corr_stored_integrals_update("D1", "D2", "X", "C", "VNNNN", n, first, a);
  auto Y = [&](int p, int q) { return 2 * packed_element(D2, p, q) - packed_element(D1, p, q); };
  auto d = [&](int p, int q) { return packed_element(D1, p, q); };
  // Element (p, q) of the symmetrised product of active orbitals t and u, the P_tu of the formula
  // above. The half makes the case t = u the plain product ct[p] * ct[q].
  auto pair = [&](int t, int u, int p, int q) {
    const double *ct = &C[std::size_t(first + t) * n], *cu = &C[std::size_t(first + u) * n];
    return 0.5 * (ct[p] * cu[q] + cu[p] * ct[q]);
  };
  // ff holds function offsets: shell s covers functions ff[s] up to but not including ff[s + 1].
  std::vector<std::int32_t> ff;
  eri_record_read_tables("VNNNN", n, ff);
  double worst = 0, largest = 0;
  long long count = 0;
  eri_record_scan("VNNNN", eri_record_kind::ordinary, [&](const eri_record_block& b) {
    // x follows the values of a block in storage order, with the function of shell l running
    // fastest. The four loops must keep this nesting, or values would be compared with the wrong
    // elements.
    i64 x = 0;
    for (int m = ff[b.i]; m < ff[b.i + 1]; ++m)
      for (int nu = ff[b.j]; nu < ff[b.j + 1]; ++nu)
        for (int l = ff[b.k]; l < ff[b.k + 1]; ++l)
          for (int s = ff[b.l]; s < ff[b.l + 1]; ++s, ++x) {
            double want = 2 * (d(m, nu) * Y(l, s) + Y(m, nu) * d(l, s)) -
                          0.5 * (d(m, l) * Y(nu, s) + Y(m, l) * d(nu, s) + d(m, s) * Y(nu, l) +
                                 Y(m, s) * d(nu, l));
            // The sum takes each pair t >= u once, with no doubling for t != u; p picks the
            // matching packed matrix out of X.
            for (int t = 0, p = 0; t < a; ++t)
              for (int u = 0; u <= t; ++u, ++p) {
                const vec xp(X.begin() + p * P, X.begin() + (p + 1) * P);
                want += 4 * (pair(t, u, m, nu) * packed_element(xp, l, s) +
                             packed_element(xp, m, nu) * pair(t, u, l, s));
              }
            worst = std::max(worst, std::fabs(b.values[x] - want));
            largest = std::max(largest, std::fabs(want));
            ++count;
          }
  });
  // The tolerance is relative to the largest expected value but does not fall below 1e-12 when all
  // values are small.
  EXPECT_LE(worst, 1e-12 * std::max(1.0, largest));
  // A scan that visited nothing would leave worst at zero and pass, so the element counts of the
  // nodes are summed and node 0 requires more than 1000.
  long long total = count;
  mp(&total, 1, mp_int64, 0, '+');
  if (mp_master()) EXPECT_GT(total, 1000);
}

// ---- Three-index records -------------------------------------------------------------------

// Orbital shells of sizes 1, 3, 1 (n = 5) and fitting shells of sizes 2, 1 (M = 3); shell s is
// owned by node s mod nodes; its listed orbital and fitting shells below. Data value of own
// function mu, listed nu and listed m: T(mu, nu, m).
struct three_index_fixture {
  std::vector<int> ffB = {0, 1, 4, 5}, ffF = {0, 2, 3};
  // Each pair of different orbital shells is listed from one side only: shell 0 lists 1, shell 1
  // lists 2 and shell 2 lists 0. This makes the direction of a listing visible in the results.
  std::vector<std::vector<int>> orbital = {{0, 1}, {1, 2}, {0, 2}}, fitting = {{0, 1}, {1}, {0}};
  int S = 3, F = 2, n = 5, M = 3;
  // The value encodes its indices, so a misplaced element shows: T(2, 1, 2) = 1 + 2 + 0.1 + 0.02 =
  // 3.12. It is at least 1, so zero can only mean an element that is not held.
  double T(int mu, int nu, int m) const { return 1 + mu + 0.1 * nu + 0.01 * m; }
  int shell_of(int mu) const { return mu < 1 ? 0 : mu < 4 ? 1 : 2; }
  int fit_shell_of(int m) const { return m < 2 ? 0 : 1; }
  // The lists of the shell of mu decide, so this is not symmetric in mu and nu: (0, 1, 0) is
  // listed, (1, 0, 0) is not.
  bool listed(int mu, int nu, int m) const {
    const auto& o = orbital[shell_of(mu)];
    const auto& f = fitting[shell_of(mu)];
    return std::find(o.begin(), o.end(), shell_of(nu)) != o.end() &&
           std::find(f.begin(), f.end(), fit_shell_of(m)) != f.end();
  }
  // Expands shells into their functions in list order; orbital shells {0, 2} give functions {0,
  // 4}. The same order lays out the data in write().
  std::vector<int> functions(const std::vector<int>& shells, const std::vector<int>& ff) const {
    std::vector<int> x;
    for (int s : shells)
      for (int f = ff[s]; f < ff[s + 1]; ++f) x.push_back(f);
    return x;
  }
  // This node's own shells.
  std::vector<int> own() const {
    std::vector<int> s;
    for (int k = mp_node(); k < S; k += mp_nodes()) s.push_back(k);
    return s;
  }
  // Writes this node's index record I3 and value record V3. I3 holds the sizes, both offset
  // tables, the count of own shells and S slots for them, then one row per own shell.
  void write() const {
    std::vector<std::int32_t> idx = {S, F};
    idx.insert(idx.end(), ffB.begin(), ffB.end());
    idx.insert(idx.end(), ffF.begin(), ffF.end());
    const std::vector<int> mine = own();
    idx.push_back(static_cast<int>(mine.size()));
    for (int k = 0; k < S; ++k) idx.push_back(k < int(mine.size()) ? mine[k] : -5);
    vec data;
    for (int s : mine) {
      // A row is a count, S orbital slots, a count and F fitting slots, 7 integers here. Unused
      // slots keep -9, which is no shell number; shell 1 gives 2 1 2 -9 1 1 -9.
      std::vector<std::int32_t> row(S + F + 2, -9);
      row[0] = static_cast<int>(orbital[s].size());
      std::copy(orbital[s].begin(), orbital[s].end(), row.begin() + 1);
      row[1 + S] = static_cast<int>(fitting[s].size());
      std::copy(fitting[s].begin(), fitting[s].end(), row.begin() + 2 + S);
      idx.insert(idx.end(), row.begin(), row.end());
      // Values run with mu slowest and m fastest; the transform test repeats these loops to line
      // up its expected values.
      for (int mu = ffB[s]; mu < ffB[s + 1]; ++mu)
        for (int nu : functions(orbital[s], ffB))
          for (int m : functions(fitting[s], ffF)) data.push_back(T(mu, nu, m));
    }
    dic_alloc("I3", i64(idx.size()) * 4);
    dic_write("I3", 0, idx.data(), i64(idx.size()) * 4);
    // The spare 8 bytes keep the size above zero on a node that owns no shell, as happens with
    // more than three nodes.
    dic_alloc("V3", i64(data.size()) * 8 + 8);
    if (!data.empty()) dic_write("V3", 0, data.data(), i64(data.size()) * 8);
  }
};

TEST_F(CorrActive, ThreeIndexToMatrix) {
  const three_index_fixture f;
  f.write();
  corr_three_index_to_matrix("I3", "V3", "Q");
  if (!mp_master()) return;
  const vec q = testing::read_doubles("Q");
  ASSERT_EQ(q.size(), std::size_t(f.M * packed_size(f.n)));
  int held = 0;
  for (int mu = 0; mu < f.n; ++mu)
    for (int nu = 0; nu <= mu; ++nu)
      for (int m = 0; m < f.M; ++m) {
        // Only the listing from the larger index mu counts. Element (1, 0, m) is expected to be
        // zero although shell 0 holds T(0, 1, m).
        const bool in = f.listed(mu, nu, m);
        held += in;
        EXPECT_EQ(q[std::size_t(f.M * packed_slot(mu, nu) + m)], in ? f.T(mu, nu, m) : 0.0)
            << mu << " " << nu << " " << m;
      }
  // Both outcomes must occur for the comparison to mean anything: with these lists 13 of the 45
  // elements are held.
  EXPECT_GT(held, 0);
  EXPECT_LT(held, f.M * packed_size(f.n)); // some elements no node holds
}

TEST_F(CorrActive, StoredThreeIndexTransform) {
  const three_index_fixture f;
  const i64 P = packed_size(f.n);
  const vec D = testing::random_values(std::size_t(2 * P), 91);
  const vec x = testing::random_values(std::size_t(2 * f.M), 93);
  testing::master_write("D", D);
  testing::master_write("x", x);
  for (int count : {1, 2}) {
    SCOPED_TRACE(count);
    // The transform overwrites V3, so each count starts from freshly written records.
    f.write();
    corr_stored_three_index_transform("I3", "V3", "D", "x", count);
    vec got, want;
    auto Dk = [&](int k, int p, int q) {
      return D[std::size_t(k * P + packed_slot(std::max(p, q), std::min(p, q)))];
    };
    for (int s : f.own())
      for (int mu = f.ffB[s]; mu < f.ffB[s + 1]; ++mu)
        for (int nu : f.functions(f.orbital[s], f.ffB))
          for (int m : f.functions(f.fitting[s], f.ffF))
            want.push_back(count == 1 ? x[m] * Dk(0, nu, mu)
                                      : 0.5 * (x[m] * Dk(1, nu, mu) + x[f.M + m] * Dk(0, nu, mu)));
    got.resize(want.size());
    if (!got.empty()) dic_read("V3", 0, got.data(), i64(got.size()) * 8);
    EXPECT_LT(testing::max_difference(got, want), 1e-15);
    // Records are freed in the reverse of their creation, V3 before I3, because the store frees
    // only its latest one.
    dic_free("V3");
    dic_free("I3");
  }
  // The loop has freed both records, so they are written again for the refused count of 3.
  f.write();
  testing::expect_collective_stop(
      [] { corr_stored_three_index_transform("I3", "V3", "D", "x", 3); },
      "corr_stored_three_index_transform: 3 matrices given, 1 or 2 taken");
}

TEST_F(CorrActive, FillRows) {
  const int count = 4, width = 3;
  const vec v = {0.5, -1.25, 2.0};
  testing::master_write("v", v);
  // The first n rows take the second factor and the others the first; n = 0 covers the case where
  // no row takes the second.
  for (int n : {0, 2}) {
    SCOPED_TRACE(n);
    rec_fill_rows("R", "v", 1.0, 2.0, count, n, width);
    const vec got = testing::gather_record({"R", width, 1, count, count, 1});
    vec want(std::size_t(count) * count * width, 0.0);
    for (int i = 0; i < count; ++i)
      for (int e = 0; e < width; ++e)
        want[std::size_t(i) * count * width + i * width + e] = (i < n ? 2.0 : 1.0) * v[e];
    // Exact comparison is possible because multiplying by 1 or 2 does not round.
    EXPECT_EQ(got, want);
    dic_free("R");
  }
}

} // namespace
} // namespace molvane
