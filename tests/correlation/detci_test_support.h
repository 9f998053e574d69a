// Molecular-orbital integrals of a small molecule in STO-3G (or a basis given) from the program's
// own integrals, for the determinant CI tests: h packed symmetric and (pq|rs) pair-packed over all
// orbitals, in Loewdin-orthonormalised orbitals or in the converged RHF orbitals.
#pragma once

#include "tests/test_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace molvane::testing {

inline std::int64_t detci_pair(std::int64_t p, std::int64_t q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
}

struct mo_integrals {
  int m = 0;
  std::vector<double> h, v; // node 0 holds the values, the other nodes zeros
  double nuclear = 0;
  double v4(int p, int q, int r, int s) const {
    return v[static_cast<std::size_t>(detci_pair(detci_pair(p, q), detci_pair(r, s)))];
  }
};

// Random h in [-1, 1] and integrals in [-0.5, 0.5] (not symmetric beyond their packing) over m
// orbitals, the same on every node.
inline mo_integrals random_mo_integrals(int m, unsigned seed) {
  mo_integrals g;
  g.m = m;
  const std::int64_t pairs = std::int64_t{m} * (m + 1) / 2;
  g.h = random_values(static_cast<std::size_t>(pairs), seed);
  g.v = random_values(static_cast<std::size_t>(pairs * (pairs + 1) / 2), seed + 1, 0.5);
  return g;
}

// Collective; resets the store. The molecule of `ref` in the basis of `basis_text` (a basis
// file's text); with rhf_electrons = 0 the Loewdin orbitals, otherwise the RHF orbitals of that
// many electrons per spin (converged to 1e-11).
mo_integrals basis_mo_integrals(const reference_table& ref, const std::string& basis_text,
                                int rhf_electrons);
// Node 0 (zeros elsewhere): h and (pq|rs) in the orbitals C (n x n, column p at p n) from the
// store's records "H" (packed) and "U" (the unfolded integrals of corr_unfold_stored_integrals).
mo_integrals orbital_mo_integrals(const std::vector<double>& C, int n, double nuclear);
// The same in STO-3G.
mo_integrals sto3g_mo_integrals(const reference_table& ref, int rhf_electrons);

} // namespace molvane::testing
