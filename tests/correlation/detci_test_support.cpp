/*
 * Builds molecular-orbital integrals by running the program's own steps and transforming their
 * results with plain loops. basis_mo_integrals resets the store, writes the start records,
 * converges an RHF if asked, unfolds the stored integrals into "U" and picks the orbitals C;
 * orbital_mo_integrals then reads "H" and "U" on node 0. The order matters, since later steps read
 * records that earlier ones left in the store.
 */
#include "tests/correlation/detci_test_support.h"

#include "correlation/transform/corr_stored.h"
#include "linalg/ortho.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/integrals/eri_store_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace molvane::testing {

mo_integrals sto3g_mo_integrals(const reference_table& ref, int rhf_electrons) {
  return basis_mo_integrals(ref, eri_store_test::library_basis("sto-3g.in", false), rhf_electrons);
}

mo_integrals basis_mo_integrals(const reference_table& ref, const std::string& basis_text,
                                int rhf_electrons) {
  using vec = std::vector<double>;
  reset_store();
  const eri_store_test::system sys = eri_store_test::make_system(ref.z, ref.xyz, basis_text);
  const int n = sys.n();
  mo_integrals g;
  g.m = n;
  scf_energy_terms energy;
  hf_start_records(n, energy);
  g.nuclear = energy.nuclear;
  if (rhf_electrons > 0) {
    scf_hf_settings set;
    set.n = n;
    set.na = set.nb = rhf_electrons;
    set.iterations = 100;
    set.convergence = 1e-11;
    set.threshold = 1e-14;
    int converged = 0;
    capture_stdout([&] { converged = scf_hf_stored({}, set, energy); });
    EXPECT_EQ(converged, 1);
  }
  corr_unfold_stored_integrals("U", "VNNNN", n);
  vec C(static_cast<std::size_t>(n * n), 0.0);
  // The steps above run on every node, but only node 0 reads orbitals; the others pass a zero C
  // and get zero integrals of the same size back.
  if (!mp_master()) return orbital_mo_integrals(C, n, g.nuclear);
  if (rhf_electrons > 0) {
    C = read_doubles("Ca", C.size());
  } else {
    const vec s = read_doubles("S");
    // Starting from the unit matrix, the orthonormalisation over S turns the basis functions into
    // the Loewdin orbitals.
    for (int i = 0; i < n; ++i) C[static_cast<std::size_t>(i * n + i)] = 1.0;
    orthonormalize_metric(s.data(), C.data(), n);
  }
  return orbital_mo_integrals(C, n, g.nuclear);
}

mo_integrals orbital_mo_integrals(const std::vector<double>& C, int n, double nuclear) {
  using vec = std::vector<double>;
  mo_integrals g;
  g.m = n;
  g.nuclear = nuclear;
  // For n = 7 there are 28 index pairs, so h holds 28 values and v holds 28 * 29 / 2 = 406.
  const std::int64_t pairs = std::int64_t{n} * (n + 1) / 2;
  g.h.assign(static_cast<std::size_t>(pairs), 0.0);
  g.v.assign(static_cast<std::size_t>(pairs * (pairs + 1) / 2), 0.0);
  if (!mp_master()) return g;
  const vec h = read_doubles("H"), u = read_doubles("U");
  for (int p = 0; p < n; ++p)
    for (int q = 0; q <= p; ++q)
      g.h[static_cast<std::size_t>(detci_pair(p, q))] = packed_bilinear(
          h, &C[static_cast<std::size_t>(p * n)], &C[static_cast<std::size_t>(q * n)], n);
  // (pq|rs) by four quarter steps over the dense AO tensor.
  const std::size_t n4 = static_cast<std::size_t>(n) * n * n * n;
  vec t(n4), w(n4);
  // detci_pair orders its arguments, so all index permutations of an integral are filled from one
  // packed value.
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int e = 0; e < n; ++e)
        for (int f = 0; f < n; ++f)
          t[static_cast<std::size_t>(((a * n + b) * n + e) * n + f)] =
              u[static_cast<std::size_t>(detci_pair(detci_pair(a, b), detci_pair(e, f)))];
  // The orbital index enters at the front each time: (a b e f) becomes (s a b e), (r s a b), (q r
  // s a) and finally (p q r s), so four steps restore the index order.
  for (int step = 0; step < 4; ++step) {
    // Transform the last index and rotate it to the front.
    std::fill(w.begin(), w.end(), 0.0);
    for (std::size_t rest = 0; rest < n4 / n; ++rest)
      for (int p = 0; p < n; ++p) {
        double sum = 0;
        for (int f = 0; f < n; ++f) sum += t[rest * n + f] * C[static_cast<std::size_t>(p * n + f)];
        w[p * (n4 / n) + rest] = sum;
      }
    std::swap(t, w);
  }
  for (int p = 0; p < n; ++p)
    for (int q = 0; q <= p; ++q)
      for (int r = 0; r < n; ++r)
        for (int s = 0; s <= r; ++s)
          g.v[static_cast<std::size_t>(detci_pair(detci_pair(p, q), detci_pair(r, s)))] =
              t[static_cast<std::size_t>(((p * n + q) * n + r) * n + s)];
  return g;
}

} // namespace molvane::testing
