// Helpers of the spherical-atom tests: one atom at the origin with its basis blocks read from
// the basis library; the functionals the tests use (tests/dft/xc_functionals.h).
#pragma once

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "tests/dft/xc_functionals.h"

#include <string>

namespace molvane::testing {

// One atom of element z at the origin (saved as `Molecule`, point nucleus) with its orbital
// block (coefficient sets for `four`) and, with `fit`, its fitting block from the file's group
// `basis2`. Needs an open store; node 0 only.
struct single_atom {
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis, fit;
  basis_atom_block& block() const { return *basis->atom_block[0]; }
  const basis_atom_block* fit_block() const { return fit ? fit->atom_block[0] : nullptr; }
};
single_atom make_single_atom(int z, const std::string& file, int four = 0, bool fit = false);

} // namespace molvane::testing
