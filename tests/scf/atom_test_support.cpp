/*
 * Writes a one-atom molecule input, loads the molecule back, and sets up its basis blocks from it
 * with their printout dropped.
 */
#include "tests/scf/atom_test_support.h"

#include "control/basis_input.h"
#include "tests/control/control_test_support.h"

namespace molvane::testing {

single_atom make_single_atom(int z, const std::string& file, int four, bool fit) {
  // Odd z gives a doublet, even z a singlet: 7 % 2 + 1 = 2, 8 % 2 + 1 = 1.
  read_molecule_text("$molecule multiplicity=" + std::to_string(z % 2 + 1) + "\n cartesian\n " +
                     std::to_string(z) + " 0 0 0\n$end\n");
  single_atom a;
  a.mol = load_molecule();
  const std::string path = basis_library_file(file);
  capture_stdout([&] {
    a.basis = basis_setup(path, "basis", *a.mol, 0, four, 0);
    if (fit) a.fit = basis_setup(path, "basis2", *a.mol, 0, 0, 1);
  });
  return a;
}

} // namespace molvane::testing
