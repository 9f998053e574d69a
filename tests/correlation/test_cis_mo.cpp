// Singlet CIS on MO integral records (correlation/cis/cis_mo.h) on 1, 2 and 3 processes: the
// products and the diagonal against the dense CIS matrix of random integrals with the
// permutational symmetry of real orbitals, the roots against its eigenvalues (also when the start
// vectors span the whole space), the start vectors on equal diagonal values, the line formats,
// and water/cc-pVDZ with the O 1s frozen against a numpy CIS on psi4's integrals.
#include "correlation/cis/cis.h"
#include "correlation/cis/cis_mo.h"
#include "correlation/records/dist_record.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vals = std::vector<double>;

// Random (pq|rs) over n orbitals with the eightfold symmetry of real orbitals.
struct eri8 {
  int n;
  vals g;
  double operator()(int p, int q, int r, int s) const {
    return g[((static_cast<long>(p) * n + q) * n + r) * n + s];
  }
};

eri8 random_eri(int n, unsigned seed) {
  eri8 e{n, random_values(static_cast<std::size_t>(n) * n * n * n, seed, 0.05)};
  vals sym(e.g.size());
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s)
          sym[((static_cast<long>(p) * n + q) * n + r) * n + s] =
              (e(p, q, r, s) + e(q, p, r, s) + e(p, q, s, r) + e(q, p, s, r) + e(r, s, p, q) +
               e(s, r, p, q) + e(r, s, q, p) + e(s, r, q, p)) /
              8;
  e.g = sym;
  return e;
}

// The records of a random closed shell (occupied orbitals 0 .. o - 1, virtual o ..) and its dense
// CIS matrix, element ((j, a), (i, b)) at row j v + a, column i v + b.
struct random_cis {
  int o, v;
  vals eo, ev, A;
};

random_cis make_random_cis(int o, int v, unsigned seed) {
  random_cis c{o, v, {}, {}, {}};
  const eri8 g = random_eri(o + v, seed);
  for (int i = 0; i < o; ++i) c.eo.push_back(-1.0 + 0.13 * i);
  for (int a = 0; a < v; ++a) c.ev.push_back(0.2 + 0.17 * a);
  vals vvoo(static_cast<std::size_t>(o) * o * v * v), vovo(vvoo.size());
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int b = 0; b < v; ++b)
        for (int a = 0; a < v; ++a) {
          const std::size_t at = ((static_cast<std::size_t>(i) * o + j) * v + b) * v + a;
          vvoo[at] = g(o + a, j, o + b, i); // B_ij(a, b) = (a j|b i)
          vovo[at] = g(o + a, o + b, j, i); // C_ij(a, b) = (a b|j i)
        }
  put_record({"ci.Rvvoo", v, v, o, o, 1}, vvoo);
  put_record({"ci.Rvovo", v, v, o, o, 1}, vovo);
  put_record({"ci.eo", 1, o, 1, 0, 1}, c.eo);
  put_record({"ci.ev", 1, v, 1, 0, 1}, c.ev);
  const int d = o * v;
  c.A.assign(static_cast<std::size_t>(d) * d, 0.0);
  for (int j = 0; j < o; ++j)
    for (int a = 0; a < v; ++a)
      for (int i = 0; i < o; ++i)
        for (int b = 0; b < v; ++b)
          c.A[static_cast<std::size_t>(j * v + a) * d + i * v + b] =
              (i == j && a == b ? c.ev[a] - c.eo[i] : 0.0) + 2 * g(o + a, j, o + b, i) -
              g(o + a, o + b, i, j);
  return c;
}

vals lowest_eigenvalues(const random_cis& c) {
  const int d = c.o * c.v;
  vals packed(packed_size(d)), vectors(static_cast<std::size_t>(d) * d), e(d);
  for (int r = 0; r < d; ++r)
    for (int k = 0; k <= r; ++k)
      packed[packed_slot(r, k)] = c.A[static_cast<std::size_t>(r) * d + k];
  eigen_serial(packed.data(), vectors.data(), e.data(), d);
  return e;
}

class CisMo : public store_test {};

TEST_F(CisMo, ProductsAndDiagonalAreThoseOfTheDenseMatrix) {
  const int o = 3, v = 4, d = o * v, count = 3;
  const random_cis c = make_random_cis(o, v, 7);
  alloc_dist_record("cis.Evo", v, o, 0, 0, 1);
  alloc_dist_record("cis.TK", v, o, 0, 0, count + 1);
  alloc_dist_record("cis.GK", v, o, 0, 0, count + 1);
  const vals t = random_values(static_cast<std::size_t>(d) * count, 8);
  if (mp_master()) dic_write("cis.TK", 8 * d, t.data(), 8 * d * count);
  corr_cis_sigma("ci.Rvvoo", "ci.Rvovo", "ci.eo", "ci.ev", "cis.TK", "cis.GK", 1, count, o, v);
  corr_cis_diagonal("ci.Rvvoo", "ci.Rvovo", "ci.eo", "ci.ev", "cis.Evo", o, v);
  if (!mp_master()) return;
  vals sigma(static_cast<std::size_t>(d) * count), diag(d);
  dic_read("cis.GK", 8 * d, sigma.data(), 8 * d * count);
  dic_read("cis.Evo", 0, diag.data(), 8 * d);
  for (int k = 0; k < count; ++k)
    for (int r = 0; r < d; ++r) {
      double s = 0;
      for (int q = 0; q < d; ++q) s += c.A[static_cast<std::size_t>(r) * d + q] * t[k * d + q];
      EXPECT_NEAR(sigma[k * d + r], s, 1e-13) << "vector " << k << " element " << r;
    }
  for (int r = 0; r < d; ++r) EXPECT_NEAR(diag[r], c.A[static_cast<std::size_t>(r) * d + r], 1e-14);
}

TEST_F(CisMo, RootsAreTheLowestEigenvaluesAndTheLinesArePrinted) {
  const int o = 3, v = 4;
  // NE = 2: eight start vectors of twelve; NE = 3: the whole space from the start.
  for (const int ne : {2, 3}) {
    reset_store();
    const random_cis c = make_random_cis(o, v, 9);
    const vals e = lowest_eigenvalues(c);
    alloc_dist_record("ci.U1", v, o, 0, 0, ne);
    corr_cis_result r;
    const std::string out = capture_stdout(
        [&] { r = corr_cis("ci.eo", "ci.ev", "ci.Rvvoo", "ci.Rvovo", "ci.U1", o, v, ne, 1e-9); });
    EXPECT_TRUE(r.converged);
    if (!mp_master()) continue;
    EXPECT_EQ(out.rfind("\n CIS:\n K=", 0), 0u) << out;
    EXPECT_NE(out.find(" g="), std::string::npos);
    // The first pass of NE = 3 already holds the whole space: its roots are exact.
    if (ne == 3) EXPECT_EQ(out.find(" K= 12: E="), out.find(" K="));
    for (int k = 0; k < ne; ++k) EXPECT_NEAR(r.omega[k], e[k], 1e-12);
    // The vectors in U1 are eigenvectors: |A u - omega u| small.
    const int d = o * v;
    vals u(static_cast<std::size_t>(d) * ne);
    dic_read("ci.U1", 0, u.data(), 8 * d * ne);
    for (int k = 0; k < ne; ++k)
      for (int row = 0; row < d; ++row) {
        double s = -r.omega[k] * u[k * d + row];
        for (int q = 0; q < d; ++q) s += c.A[static_cast<std::size_t>(row) * d + q] * u[k * d + q];
        EXPECT_NEAR(s, 0.0, 1e-8);
      }
  }
}

TEST_F(CisMo, AFullSubspaceNamesTheRootsLeft) {
  // A threshold of zero is never met: the iteration ends when the subspace is full and says so.
  const int o = 3, v = 4;
  make_random_cis(o, v, 9);
  alloc_dist_record("ci.U1", v, o, 0, 0, 2);
  corr_cis_result r;
  const std::string out = capture_stdout(
      [&] { r = corr_cis("ci.eo", "ci.ev", "ci.Rvvoo", "ci.Rvovo", "ci.U1", o, v, 2, 0.0); });
  EXPECT_FALSE(r.converged);
  if (mp_master())
    EXPECT_NE(out.find("\n CIS: the subspace is full (12 vectors); roots not converged: 1 (g="),
              std::string::npos)
        << out;
}

TEST_F(CisMo, EqualDiagonalValuesGiveStartVectorsInPositionOrder) {
  const int o = 2, v = 3, d = o * v;
  alloc_dist_record("cis.Evo", v, o, 0, 0, 1);
  alloc_dist_record("cis.TK", v, o, 0, 0, 4);
  const vals diag = {0.5, 0.3, 0.3, 0.9, 0.3, 0.1};
  if (mp_master()) dic_write("cis.Evo", 0, diag.data(), 8 * d);
  corr_cis_guess_vectors("cis.TK", "cis.Evo", v, o, 4);
  if (!mp_master()) return;
  vals t(static_cast<std::size_t>(d) * 4);
  dic_read("cis.TK", 0, t.data(), 8 * d * 4);
  const int expected[4] = {5, 1, 2, 4};
  for (int k = 0; k < 4; ++k)
    for (int p = 0; p < d; ++p) EXPECT_EQ(t[k * d + p], p == expected[k] ? 1.0 : 0.0);
}

TEST_F(CisMo, WaterSingletsEqualTheReference) {
  // tests/correlation/reference/cis_mo_psi4.json ("frozen_core").
  const double reference[6] = {0.32243702611568015, 0.38494119127919657, 0.42715511199376394,
                               0.48974162997401266, 0.5136513246038296,  0.641481461871072};
  constexpr int No = water_No, Nv = 19, ne = 6;
  water_closed_records("cc-pvdz.in", 24, Nv);
  alloc_dist_record("ci.U1", Nv, No, 0, 0, ne);
  corr_cis_result r;
  capture_stdout(
      [&] { r = corr_cis("ci.eo", "ci.ev", "ci.Rvvoo", "ci.Rvovo", "ci.U1", No, Nv, ne, 1e-7); });
  EXPECT_TRUE(r.converged);
  if (!mp_master()) return;
  for (int k = 0; k < ne; ++k) EXPECT_NEAR(r.omega[k], reference[k], 1e-8) << "root " << k + 1;
}

} // namespace
} // namespace molvane
