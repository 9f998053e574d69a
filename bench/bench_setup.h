// Molecule records of the benchmark structures (for the benchmarks that run the program's
// set-up and drivers).
#pragma once

#include "bench/bench_support.h"
#include "chem/molecule.h"
#include "runtime/mem.h"

namespace molvane::bench {

// Atomic numbers, nuclear charges and coordinates of m; one fragment, nothing else set.
pool_ptr<molecule> molecule_record(const xyz_molecule& m);

// The same as a closed-shell neutral molecule: point group C1, half the electrons in each spin,
// all atoms in the one fragment.
pool_ptr<molecule> closed_shell_record(const xyz_molecule& m);

} // namespace molvane::bench
