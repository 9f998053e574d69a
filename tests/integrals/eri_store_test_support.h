// Test support for the stored two-electron integrals: molecules with their basis saved as the
// records `Molecule` and `Basis` and loaded on every node, the records of all nodes expanded
// into full tensors, and small fixtures.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::eri_store_test {

// Water of the one-electron tests, bohr (no symmetry element left).
inline const std::vector<int> water_z = {8, 1, 1};
inline const std::vector<double> water_xyz = {0.1, -0.2, 0.15, 1.5, 0.9, -0.4, -1.3, 1.1, 0.3};

// A small basis for water with s, p and d shells on oxygen and s, p on hydrogen.
inline const std::string water_spd_basis = R"($basis
 8 4
  0 3
   30.0 0.2
   5.0 0.5
   1.0 0.5
  0 1
   0.3 1.0
  1 1
   0.9 1.0
  2 1
   1.1 1.0
 1 2
  0 1
   0.6 1.0
  1 1
   0.8 1.0
$end
)";

// A molecule and its basis on every node. Node 0 builds the basis from `basis_text` (the text of
// a basis file, group `basis`), lets `edit` change it (coefficient sets, ...), and saves the
// molecule as `Molecule` and the basis as `Basis`; every node then loads both with broadcast, as
// the integral step does. A record store must be open. The basis is released before the molecule.
struct system {
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis;
  int n() const { return basis->nbasis; }
};
system make_system(const std::vector<int>& z, const std::vector<double>& xyz,
                   const std::string& basis_text,
                   const std::function<void(basis_record&)>& edit = nullptr);

// Node 0: core-Hamiltonian orbitals, the eigenvectors of the record H in the basis made
// orthonormal (the metric of the record S) from the unit vectors, written to Ca and Cb (n^2
// doubles each, column k at k n).
void write_core_hamiltonian_orbitals(int n);

// The text of a file of the basis library; with `general` the group declares "type = general".
std::string library_basis(const std::string& file, bool general);

// Zeroes coefficient set `set` (0-based) of every atom block, or copies set `from` into it.
void basis_set_zero(basis_record& basis, int set);
void basis_set_copy(basis_record& basis, int set, int from);

// A dense n^4 tensor, element (p q | r s) at ((p n + q) n + r) n + s.
struct tensor {
  int n = 0;
  std::vector<double> v;
  double& at(int p, int q, int r, int s) { return v[((std::size_t(p) * n + q) * n + r) * n + s]; }
  double at(int p, int q, int r, int s) const {
    return v[((std::size_t(p) * n + q) * n + r) * n + s];
  }
};

// Collective: every node expands its own ordinary record over the eight permutations; `value`
// receives the weighted values, `cover` the weights (1 where a quartet is retained, 0 where
// not). Both are summed onto node 0 (`blocks` and `values` too: the records' own counts).
struct expanded {
  tensor value, cover;
  long long blocks = 0, values = 0;
};
expanded expand_record(std::string_view record, int n, bool unfolded);

// Shell index of every function.
std::vector<int> shell_of_function(const basis_record& basis);

// Node 0 saves a copy of `mol` with coordinate x (3 atom + axis; none for x < 0) moved by `step`
// as the molecule record `name`, for energies at displaced geometries.
void save_displaced(const molecule& mol, std::string_view name, int x, double step);

// Collective: the four-component record `record` of the basis (estimates at tau, a quartet plan
// over shell groups, eri_store_4c), as the Dirac-Coulomb step makes it.
void write_4c_record(const basis_record& basis, std::string_view record, double tau);

} // namespace molvane::eri_store_test
