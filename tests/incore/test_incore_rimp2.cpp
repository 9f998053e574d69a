// The in-core RI-MP2 energy against a dense MP2 of the fitted integrals of water (cc-pVDZ-RI)
// with its converged orbitals, and with random orbitals and energies: the pair lines in the
// order (0,0), (0,1), (1,1), (0,2), ... adding up to E2; one occupied orbital; no virtual
// orbital. The transformation to (q|ai) against a dense contraction.
#include "incore/reference/incore_rimp2.h"
#include "incore/reference/incore_scf.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/incore/incore_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using incore_test::water_set;

class incore_rimp2_test : public testing::store_test {};

// sum_ijab (ia|jb)[2(ia|jb) - (ib|ja)] / (e_i + e_j - e_a - e_b) from the dense integrals.
double dense_mp2(const std::vector<double>& I, const std::vector<double>& C,
                 const std::vector<double>& e, int n, int no) {
  const int nv = n - no;
  // (ia|jb) by four quarter transformations.
  std::vector<double> A = I, Bt(I.size(), 0.0);
  auto index = [n](int p, int q, int r, int s) {
    return ((std::size_t(p) * n + q) * n + r) * n + s;
  };
  // Transform each index in turn: X(pqrs) <- sum_t C(t, p) X(tqrs) on the first index, rotating.
  for (int pass = 0; pass < 4; ++pass) {
    std::fill(Bt.begin(), Bt.end(), 0.0);
    // Bt(q r s p') = sum_t A(t q r s) C(t, p'): moves the transformed index to the end.
    for (int t = 0; t < n; ++t)
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r)
          for (int s = 0; s < n; ++s) {
            const double a = A[index(t, q, r, s)];
            if (a == 0) continue;
            for (int p = 0; p < n; ++p) Bt[index(q, r, s, p)] += a * C[std::size_t(p) * n + t];
          }
    A.swap(Bt);
  }
  double E = 0;
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < no; ++j)
      for (int a = no; a < n; ++a)
        for (int b = no; b < n; ++b) {
          const double iajb = A[index(i, a, j, b)], ibja = A[index(i, b, j, a)];
          E += iajb * (2 * iajb - ibja) / (e[i] + e[j] - e[a] - e[b]);
        }
  (void)nv;
  return E;
}

struct pair_line {
  int j, i;
  double value;
};

std::vector<pair_line> pair_lines(const std::string& out, double& e2) {
  static const std::regex pair(R"(^E\( ?(\d+), ?(\d+)\) = +(-?\d+\.\d{7})$)");
  static const std::regex total(R"(^E2 = +(-?\d+\.\d{7})$)");
  std::vector<pair_line> lines;
  std::istringstream in(out);
  e2 = NAN;
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, pair))
      lines.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stod(m[3])});
    else if (std::regex_match(l, m, total))
      e2 = std::stod(m[1]);
  }
  return lines;
}

TEST_F(incore_rimp2_test, AgainstDenseFittedMp2) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const water_set w = water_set::fitted();
  const int n = w.n, m = w.m;
  const std::vector<double> I = w.dense_fitted();
  // The converged orbitals, then random ones with energies ordered occupied below virtual.
  std::vector<double> C = incore_test::core_orbitals(w.H, n), e(n);
  {
    double E = 0;
    testing::capture_stdout([&] {
      incore_scf_ri(w.S.data(), w.H.data(), w.Vinv.data(), w.B.data(), C.data(), C.data(), e.data(),
                    e.data(), &E, n, 5, 5, 1, m);
    });
  }
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> u(-0.4, 0.4);
  std::vector<double> Cr(std::size_t(n) * n), er(n);
  for (double& x : Cr) x = u(rng);
  for (int k = 0; k < n; ++k) er[k] = k < 5 ? -2.0 + 0.3 * k : 0.2 + 0.1 * k;
  struct mp2_case {
    const std::vector<double>& C;
    const std::vector<double>& e;
    int no;
  };
  for (const mp2_case c :
       {mp2_case{C, e, 5}, mp2_case{Cr, er, 5}, mp2_case{Cr, er, 1}, mp2_case{Cr, er, n}}) {
    double E = 1.0;
    const std::string out = testing::capture_stdout([&] {
      incore_rimp2_energy(w.B.data(), w.Vinv.data(), c.C.data(), c.e.data(), &E, n, c.no, m);
    });
    const double want = c.no == n ? 0.0 : dense_mp2(I, c.C, c.e, n, c.no);
    EXPECT_NEAR(E, want, 1e-11 * std::max(1.0, std::fabs(want))) << c.no;
    double e2 = 0;
    const std::vector<pair_line> lines = pair_lines(out, e2);
    ASSERT_EQ(lines.size(), std::size_t(c.no) * (c.no + 1) / 2) << out;
    std::size_t k = 0;
    double total = 0;
    for (int i = 0; i < c.no; ++i)
      for (int j = 0; j <= i; ++j, ++k) {
        EXPECT_EQ(lines[k].j, j);
        EXPECT_EQ(lines[k].i, i);
        total += lines[k].value;
      }
    EXPECT_NEAR(e2, E, 6e-8);
    EXPECT_NEAR(total, E, 6e-8 * double(lines.size()));
    if (c.no == 1) {
      EXPECT_NEAR(lines[0].value, E, 6e-8);
    }
  }
}

TEST_F(incore_rimp2_test, TransformationAgainstDense) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const water_set w = water_set::fitted();
  const int n = w.n, m = w.m, no = 3, nv = 7;
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> Co(std::size_t(n) * no), Cv(std::size_t(n) * nv);
  for (double& x : Co) x = u(rng);
  for (double& x : Cv) x = u(rng);
  std::vector<double> T(std::size_t(m) * no * nv);
  incore_ri3c_mo_transform(T.data(), w.B.data(), Co.data(), Cv.data(), n, no, nv, m);
  double diff = 0, big = 0;
  for (int i = 0; i < no; ++i)
    for (int a = 0; a < nv; ++a)
      for (int q = 0; q < m; ++q) {
        double x = 0;
        for (int p = 0; p < n; ++p)
          for (int r = 0; r < n; ++r)
            x += Cv[std::size_t(a) * n + p] * Co[std::size_t(i) * n + r] *
                 w.B[packed_slot(std::max(p, r), std::min(p, r)) * m + q];
        diff = std::max(diff, std::fabs(T[(std::size_t(i) * nv + a) * m + q] - x));
        big = std::max(big, std::fabs(x));
      }
  EXPECT_LT(diff, 1e-13 * big);
}

} // namespace
} // namespace molvane
