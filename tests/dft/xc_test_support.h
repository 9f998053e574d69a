// Helpers of the exchange-correlation integration tests: molecules set up in the store as the
// set-up and the atomic calculations leave it, small grids, the psi4 water density, and the
// comparison of results across process counts.
#pragma once

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"
#include "tests/dft/xc_functionals.h"
#include "tests/test_support.h"

#include <map>
#include <string>
#include <vector>

namespace molvane::testing {

// Water (bohr, psi4's reference geometry) and benzene (bohr).
struct xyz_molecule {
  std::vector<int> z;
  std::vector<double> xyz;
};
const xyz_molecule& water();
const xyz_molecule& benzene();

// Collective: the store as set-up and atomic calculations leave it for `mol` with def2-SVP and
// its J-fitting basis: Molecule, Basis, Basis2, Nbasis, Nfit, four 0, no core potentials, fit
// 'V', fitxc 1, the functional, Atoms, the atomic solutions, atomic_d, da, db, closed 1,
// grid_fine 1 and the set-up's Grid, Ngrid, grid_W, grid_W1 read from `grid_group` (a `grid`
// group, or empty for the defaults). Node 0 writes; a store must be open.
void xc_store_setup(const xyz_molecule& mol, const functional_record& functional,
                    const std::string& grid_group = "");

// Node 0: replaces every shell's Lebedev sizes of `Grid` by (accurate, coarse), sets the frames
// and the exact counts, and writes `Grid` and `Ngrid`.
void set_uniform_grid(int accurate, int coarse);

// Node 0: the record `Grid`.
pool_ptr<grid_record> load_grid();

// Packed matrices of order n: tr(A B) over the full square.
double packed_trace(const std::vector<double>& a, const std::vector<double>& b, int n);

// The psi4 water/def2-SVP PBE alpha density (tests/dft/data/h2o_def2svp_pbe_density.txt).
struct psi4_density {
  int n = 0;
  double exc = 0, exc_printed = 0;
  std::vector<double> da; // packed
};
psi4_density read_psi4_density();

} // namespace molvane::testing
