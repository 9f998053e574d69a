// The orbital and pair domains of the local methods: one table of cutoffs (none reached, all
// reached, a cutoff between) on random q and orbital energies against the plain definition,
// the list layout (-1 after the last member of a list that is not full), (i, j) = (j, i),
// (i, i) = the domain of i; and the gathered q against the diagonal of the pair blocks (i, i);
// on 1, 2 and 3 processes.
#include "correlation/amplitudes/local_domains.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::put_record;
using testing::random_values;
using testing::store_test;
using testing::test_record;
using vec = std::vector<double>;

std::vector<int> read_ints(const char* name, std::size_t n) {
  std::vector<int> v(n);
  if (mp_master()) dic_read(name, 0, v.data(), 4 * static_cast<std::int64_t>(n));
  return v;
}

TEST_F(store_test, LocalDomainsAgainstTheirDefinition) {
  const int No = 3, Nv = 5;
  const vec q = random_values(No * Nv, 11, -0.5, 0.5);
  const vec eo = random_values(No, 12, -2.0, -0.5), ev = random_values(Nv, 13, 0.2, 3.0);
  put_record({"ci.Qvo", Nv, No, 1, 0, 1}, q);
  put_record({"ci.eo", No, 1, 1, 0, 1}, eo);
  put_record({"ci.ev", Nv, 1, 1, 0, 1}, ev);
  vec e(q.size());
  for (int i = 0; i < No; ++i)
    for (int a = 0; a < Nv; ++a) e[i * Nv + a] = q[i * Nv + a] * q[i * Nv + a] / (ev[a] - eo[i]);
  vec sorted(e);
  std::sort(sorted.begin(), sorted.end());
  struct cutoff_case {
    const char* what;
    double cutoff;
  };
  const cutoff_case cases[] = {{"no e_ia reaches it", 1e10},
                               {"every e_ia reaches it", 0.0},
                               {"between", sorted[sorted.size() / 2]}};
  for (const cutoff_case& c : cases) {
    const std::size_t nk = No + No * Nv, np = No * No + No * No * Nv;
    if (mp_master()) {
      dic_alloc("ci.Kvo", 4 * static_cast<std::int64_t>(nk));
      dic_alloc("ci.Kvoo", 4 * static_cast<std::int64_t>(np));
    }
    const std::string out = testing::node0_output([&] {
      corr_local_orbital_domains("ci.Qvo", "ci.eo", "ci.ev", "ci.Kvo", No, Nv, c.cutoff);
      corr_local_pair_domains("ci.Kvoo", "ci.Kvo", No, Nv);
    });
    const std::vector<int> k = read_ints("ci.Kvo", nk), p = read_ints("ci.Kvoo", np);
    if (mp_master()) {
      dic_free("ci.Kvoo");
      dic_free("ci.Kvo");
    }
    if (!mp_master()) continue;
    std::vector<std::set<int>> dom(No);
    for (int i = 0; i < No; ++i) {
      std::vector<int> want;
      for (int a = 0; a < Nv; ++a)
        if (e[i * Nv + a] >= c.cutoff) want.push_back(a);
      dom[i].insert(want.begin(), want.end());
      if (static_cast<int>(want.size()) < Nv) want.push_back(-1);
      want.resize(Nv, 0);
      EXPECT_EQ(k[i], static_cast<int>(dom[i].size())) << c.what << " i=" << i;
      EXPECT_EQ(std::vector<int>(k.begin() + No + i * Nv, k.begin() + No + (i + 1) * Nv), want)
          << c.what << " i=" << i;
    }
    for (int i = 0; i < No; ++i)
      for (int j = 0; j < No; ++j) {
        std::vector<int> want;
        std::set_union(dom[i].begin(), dom[i].end(), dom[j].begin(), dom[j].end(),
                       std::back_inserter(want));
        const int n = static_cast<int>(want.size());
        want.resize(Nv, 0);
        const int pair = i * No + j, sym = j * No + i;
        EXPECT_EQ(p[pair], n) << c.what << " pair " << i << "," << j;
        const auto list = [&](int x) {
          return std::vector<int>(p.begin() + No * No + x * Nv, p.begin() + No * No + (x + 1) * Nv);
        };
        EXPECT_EQ(list(pair), want) << c.what << " pair " << i << "," << j;
        EXPECT_EQ(list(pair), list(sym)) << c.what << " pair " << i << "," << j;
      }
    // The pictures: one row per orbital and per pair.
    std::string row0(Nv, ' ');
    for (int a : dom[0]) row0[a] = '*';
    EXPECT_NE(out.find("Kvo:\n '" + row0 + "'\n"), std::string::npos) << c.what << out;
    EXPECT_NE(out.find("Kvoo:\n '" + row0 + "'\n"), std::string::npos) << c.what << out;
  }
}

// The domains from the diagonals of packed Fock blocks equal those from the energies; a virtual
// and an occupied orbital of the same energy stop the run naming both; the packed block
// transform against the dense product.
TEST_F(store_test, LocalDomainsFromFockBlocks) {
  const int No = 2, Nv = 3, N = 4;
  const vec q = random_values(No * Nv, 31, -0.5, 0.5);
  const vec eo = {-1.5, -0.7}, ev = {0.3, 0.9, 2.0};
  const auto packed = [](const vec& d) {
    vec p(d.size() * (d.size() + 1) / 2, 0.01);
    for (std::size_t i = 0; i < d.size(); ++i) p[i * (i + 3) / 2] = d[i];
    return p;
  };
  put_record({"ci.Qvo", Nv, No, 1, 0, 1}, q);
  put_record({"ci.eo", No, 1, 1, 0, 1}, eo);
  put_record({"ci.ev", Nv, 1, 1, 0, 1}, ev);
  put_record({"loc_Foo", 3, 1, 1, 0, 1}, packed(eo));
  put_record({"loc_Fvv", 6, 1, 1, 0, 1}, packed(ev));
  const std::size_t nk = No + No * Nv;
  if (mp_master()) {
    dic_alloc("K1", 4 * static_cast<std::int64_t>(nk));
    dic_alloc("K2", 4 * static_cast<std::int64_t>(nk));
  }
  const double cutoff = 0.01;
  const std::string a = testing::node0_output(
      [&] { corr_local_orbital_domains("ci.Qvo", "ci.eo", "ci.ev", "K1", No, Nv, cutoff); });
  const std::string b = testing::node0_output(
      [&] { corr_local_orbital_domains_ri("ci.Qvo", "loc_Foo", "loc_Fvv", "K2", No, Nv, cutoff); });
  EXPECT_EQ(a, b);
  EXPECT_EQ(read_ints("K1", nk), read_ints("K2", nk));
  if (mp_master())
    EXPECT_FATAL(corr_local_orbital_domains("ci.Qvo", "ci.eo", "ci.eo", "K1", No, No, cutoff),
                 "virtual orbital 0 and occupied orbital 0 have the same energy");

  // Z = U_s^T A U_s for columns 1 and 2 of a 4 x 4 U.
  const vec A = random_values(N * (N + 1) / 2, 32), U = random_values(N * N, 33);
  put_record({"A", N * (N + 1) / 2, 1, 1, 0, 1}, A);
  put_record({"U", N, N, 1, 0, 1}, U);
  if (mp_master()) dic_alloc("Z", 8 * 3);
  corr_transform_packed_block("Z", "A", "U", N, 1, 2);
  if (!mp_master()) return;
  vec z(3);
  dic_read("Z", 0, z.data(), 24);
  const auto at = [&](int r, int c) {
    return r >= c ? A[r * (r + 1) / 2 + c] : A[c * (c + 1) / 2 + r];
  };
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c <= r; ++c) {
      double want = 0;
      for (int m = 0; m < N; ++m)
        for (int n = 0; n < N; ++n) want += U[(1 + r) * N + m] * at(m, n) * U[(1 + c) * N + n];
      EXPECT_NEAR(z[r * (r + 1) / 2 + c], want, 1e-13) << r << "," << c;
    }
}

// The projected space against the plain formulas (dense products), and m = 0: S, F and 1.
TEST_F(store_test, ProjectedOrbitalSpace) {
  const int N = 4;
  const vec S = random_values(N * (N + 1) / 2, 41), F = random_values(N * (N + 1) / 2, 42),
            U = random_values(N * 2, 43);
  put_record({"S", N * (N + 1) / 2, 1, 1, 0, 1}, S);
  put_record({"F", N * (N + 1) / 2, 1, 1, 0, 1}, F);
  put_record({"U", N, 2, 1, 0, 1}, U);
  if (mp_master()) {
    dic_alloc("Sp", 8 * N * (N + 1) / 2);
    dic_alloc("Fp", 8 * N * (N + 1) / 2);
    dic_alloc("Pp", 8 * N * N);
  }
  const auto at = [](const vec& M, int r, int c) {
    return r >= c ? M[r * (r + 1) / 2 + c] : M[c * (c + 1) / 2 + r];
  };
  for (const int m : {2, 0}) {
    corr_project_orbital_space("S", "F", "U", "Sp", "Fp", "Pp", N, m);
    if (!mp_master()) continue;
    vec sp(N * (N + 1) / 2), fp(sp.size()), pp(N * N);
    dic_read("Sp", 0, sp.data(), 8 * N * (N + 1) / 2);
    dic_read("Fp", 0, fp.data(), 8 * N * (N + 1) / 2);
    dic_read("Pp", 0, pp.data(), 8 * N * N);
    vec A(N * m, 0.0), B(N * m, 0.0), W(m * m, 0.0);
    for (int k = 0; k < m; ++k)
      for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
          A[k * N + r] += at(S, r, c) * U[k * N + c];
          B[k * N + r] += at(F, r, c) * U[k * N + c];
        }
    for (int k = 0; k < m; ++k)
      for (int l = 0; l < m; ++l)
        for (int r = 0; r < N; ++r) W[l * m + k] += U[k * N + r] * B[l * N + r];
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) {
        double s = at(S, r, c), f = at(F, r, c), p = r == c ? 1.0 : 0.0;
        for (int k = 0; k < m; ++k) {
          s -= A[k * N + r] * A[k * N + c];
          f -= A[k * N + r] * B[k * N + c] + B[k * N + r] * A[k * N + c];
          p -= U[k * N + r] * A[k * N + c];
          for (int l = 0; l < m; ++l) f += A[k * N + r] * W[l * m + k] * A[l * N + c];
        }
        if (r >= c) {
          EXPECT_NEAR(at(sp, r, c), s, 1e-13) << m << r << c;
          EXPECT_NEAR(at(fp, r, c), f, 1e-13) << m << r << c;
        }
        EXPECT_NEAR(pp[c * N + r], p, 1e-13) << m << r << c;
      }
  }
}

// Atom domains by populations: three atoms of 2, 1, 1 functions, S = 1; an orbital on atom 0
// with a tail on atom 2, an orbital without weight (every atom kept), thresholds 0.1 and 1 (the
// largest atom always kept).
TEST_F(store_test, AtomDomainsByPopulation) {
  const int N = 4, No = 2, M = 3;
  const int offsets[] = {0, 2, 3, 4};
  vec S(N * (N + 1) / 2, 0.0);
  for (int r = 0; r < N; ++r) S[r * (r + 3) / 2] = 1;
  // Column 0 is a core column; columns 1 and 2 the occupied ones.
  const vec C = {9, 9, 9, 9, 0.6, 0.7, 0.0, 0.3, 0, 0, 0, 0};
  put_record({"S", N * (N + 1) / 2, 1, 1, 0, 1}, S);
  put_record({"C", N, 3, 1, 0, 1}, C);
  if (mp_master()) dic_alloc("Kro", 4 * (No + No * M));
  struct case_ {
    double threshold;
    std::vector<int> want; // counts, then the two lists
  };
  for (const case_& c :
       {case_{0.1, {2, 3, 0, 2, 0, 0, 1, 2}}, case_{1.0, {1, 3, 0, 0, 0, 0, 1, 2}}}) {
    const std::string out = testing::node0_output(
        [&] { corr_local_domains_ri("S", "C", offsets, "Kro", N, 1, No, M, c.threshold); });
    if (!mp_master()) continue;
    EXPECT_EQ(read_ints("Kro", No + No * M), c.want) << c.threshold;
    EXPECT_NE(out.find("Qro:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kro:\n"), std::string::npos) << out;
  }
}

TEST_F(store_test, PairIntegralDiagonalGathered) {
  const int No = 4, Nv = 3;
  const test_record r{"ci.Rvvoo", Nv, Nv, No, No, 1};
  const vec values = random_values(static_cast<std::size_t>(r.global_size()), 21);
  put_record(r, values);
  if (mp_master()) dic_alloc("ci.Qvo", 8 * No * Nv);
  const std::string out =
      testing::node0_output([&] { corr_local_pair_integrals("ci.Rvvoo", "ci.Qvo", No, Nv); });
  if (!mp_master()) return;
  vec q(No * Nv);
  dic_read("ci.Qvo", 0, q.data(), 8 * No * Nv);
  // Block i of row i holds (ia|ib) at b Nv + a.
  for (int i = 0; i < No; ++i)
    for (int a = 0; a < Nv; ++a)
      EXPECT_EQ(q[i * Nv + a], values[((i * No + i) * Nv + a) * Nv + a]) << i << "," << a;
  EXPECT_EQ(out.rfind("ci.Qvo:\n", 0), 0u) << out;
}

} // namespace
} // namespace molvane
