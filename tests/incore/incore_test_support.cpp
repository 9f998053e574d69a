/*
 * Runs the in-memory integral drivers on water and turns their packed output into plain reference
 * data for tests. A set built by exact() can only feed dense_exact(), and one built by fitted()
 * only dense_fitted(), since each leaves the other's arrays empty. Both expansions give the same
 * full four-index layout, so dense_J and dense_K accept either. Densities and results stay packed,
 * one triangle with the larger index first.
 */
#include "tests/incore/incore_test_support.h"

#include "incore/reference/incore_run.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <algorithm>
#include <cmath>

namespace molvane::incore_test {
pair_test::system water(bool fit) {
  constexpr double bohr = 0.52917721067;
  const std::vector<double> angstrom = {0.0,       0.0, 0.11779,   0.0,      0.755453,
                                        -0.471161, 0.0, -0.755453, -0.471161};
  std::vector<double> xyz;
  // Dividing turns angstrom into bohr: 0.11779 / 0.52917721067 is about 0.22259.
  for (double x : angstrom) xyz.push_back(x / bohr);
  return pair_test::make_system({8, 1, 1}, xyz, "cc-pvdz-ri.in", 0, fit);
}

namespace {

// Sorting the indices lets callers loop over the full square although only one triangle is stored.
double packed(const std::vector<double>& A, int p, int q) {
  return A[packed_slot(std::max(p, q), std::min(p, q))];
}

} // namespace

water_set water_set::exact() {
  water_set w;
  pair_test::system s = water(false);
  w.n = s.n();
  const std::size_t pairs = packed_size(w.n);
  // The list is packed twice, over basis pairs and then over pairs of those pairs. All arrays get
  // their size here because the driver receives bare pointers.
  w.S.resize(pairs), w.T.resize(pairs), w.H.resize(pairs), w.list.resize(packed_size(pairs));
  testing::capture_stdout([&] {
    incore_integrals(*s.mol, *s.basis, &w.enuc, w.S.data(), w.T.data(), w.H.data(), w.list.data());
  });
  return w;
}

water_set water_set::fitted() {
  water_set w;
  pair_test::system s = water(true);
  w.n = s.n(), w.m = s.nfit();
  const std::size_t pairs = packed_size(w.n);
  w.S.resize(pairs), w.T.resize(pairs), w.H.resize(pairs);
  // B holds m consecutive values for each packed basis pair, the row layout dense_fitted() relies
  // on.
  w.Vinv.resize(packed_size(w.m)), w.B.resize(pairs * w.m);
  testing::capture_stdout([&] {
    incore_ri_integrals(*s.mol, *s.basis, *s.fit, &w.enuc, w.S.data(), w.T.data(), w.H.data(),
                        w.Vinv.data(), w.B.data());
  });
  return w;
}

std::vector<double> water_set::dense_exact() const {
  std::vector<double> I(std::size_t(n) * n * n * n);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s) {
          // Sorting inside each pair, then between the pairs, sends all eight equivalent index
          // orders to one stored value: (01|23) and (32|10) both read pairs (1,0) and (3,2).
          const std::int64_t W = packed_slot(std::max(p, q), std::min(p, q)),
                             V = packed_slot(std::max(r, s), std::min(r, s));
          // With n = 2, element (10|11) lands at ((1*2+0)*2+1)*2+1 = 11. The cast keeps the
          // arithmetic out of int.
          I[((std::size_t(p) * n + q) * n + r) * n + s] =
              list[packed_slot(std::max(W, V), std::min(W, V))];
        }
  return I;
}

std::vector<double> water_set::dense_fitted() const {
  const std::size_t pairs = packed_size(n);
  // Y = B Vinv (pairs x m), then (W|V) = Y_W . B_V.
  std::vector<double> Y(pairs * m, 0.0);
  for (std::size_t W = 0; W < pairs; ++W)
    for (int p = 0; p < m; ++p) {
      double x = 0;
      for (int q = 0; q < m; ++q) x += B[W * m + q] * packed(Vinv, p, q);
      Y[W * m + p] = x;
    }
  // Unlike the list, this is a full square over pairs, so the lookup below need not order W and V.
  std::vector<double> byPair(pairs * pairs);
  for (std::size_t W = 0; W < pairs; ++W)
    for (std::size_t V = 0; V < pairs; ++V) {
      double x = 0;
      for (int q = 0; q < m; ++q) x += Y[W * m + q] * B[V * m + q];
      byPair[W * pairs + V] = x;
    }
  std::vector<double> I(std::size_t(n) * n * n * n);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s)
          I[((std::size_t(p) * n + q) * n + r) * n + s] =
              byPair[packed_slot(std::max(p, q), std::min(p, q)) * pairs +
                     packed_slot(std::max(r, s), std::min(r, s))];
  return I;
}

std::vector<double> dense_J(const std::vector<double>& I, const std::vector<double>& D, int n) {
  std::vector<double> J(packed_size(n), 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q <= p; ++q) {
      double x = 0;
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s)
          x += I[((std::size_t(p) * n + q) * n + r) * n + s] * packed(D, r, s);
      J[packed_slot(p, q)] = x;
    }
  return J;
}

std::vector<double> dense_K(const std::vector<double>& I, const std::vector<double>& D, int n) {
  std::vector<double> K(packed_size(n), 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q <= p; ++q) {
      double x = 0;
      // Here r and q trade places compared with dense_J. Storing only q <= p suffices because a
      // symmetric D gives a symmetric K.
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s)
          x += I[((std::size_t(p) * n + r) * n + q) * n + s] * packed(D, r, s);
      K[packed_slot(p, q)] = x;
    }
  return K;
}

std::vector<double> core_orbitals(const std::vector<double>& H, int n) {
  // A is a working copy, as eigen_serial takes a mutable pointer and H must stay intact. No
  // overlap matrix enters, so these are starting orbitals for an SCF, not solutions in the overlap
  // metric.
  std::vector<double> A = H, V(std::size_t(n) * n), e(n);
  eigen_serial(A.data(), V.data(), e.data(), n);
  return V;
}

double max_abs(const std::vector<double>& a) {
  double m = 0;
  for (double x : a) m = std::max(m, std::fabs(x));
  return m;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return a.size() == b.size() ? m : INFINITY;
}

} // namespace molvane::incore_test
