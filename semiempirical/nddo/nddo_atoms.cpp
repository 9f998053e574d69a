/*
 * Numbers a molecule's basis functions atom by atom and sets shell blocks into atom blocks. The
 * running sum of nbf gives `first`, whose extra last entry is Nf, so first[i + 1] - first[i] is
 * the function count of atom i even for the last atom.
 */
#include "semiempirical/nddo/nddo_atoms.h"

#include "chem/elements.h"
#include "runtime/fatal.h"

namespace molvane {

nddo_atom_table_record nddo_atom_table(const nddo_element_record* data, const int* z, int atoms) {
  nddo_atom_table_record t;
  t.element.resize(atoms);
  t.first.resize(atoms + 1);
  for (int i = 0; i < atoms; ++i) {
    // The range tests come first because z[i] indexes the parameter set in the third test.
    if (z[i] < 1 || z[i] >= nddo_elements || data[z[i]].model[0] < 0)
      mp_fatal("\n NDDO: the parameter file has no element %s (atom %d)\n", elem_symbol(z[i]),
               i + 1);
    const nddo_element_record& e = data[z[i]];
    t.element[i] = &e;
    t.first[i] = t.nf;
    for (int l = 0; l <= e.L; ++l) t.electrons += e.ne[l];
    t.nf += e.nbf;
    // An atom with nbf = 4 adds 4 functions and 4 * 5 / 2 = 10 pairs.
    t.nff += e.nbf * (e.nbf + 1) / 2;
  }
  t.first[atoms] = t.nf;
  return t;
}

std::vector<int> nddo_first_functions(const nddo_molecule& mol) {
  std::vector<int> first(mol.atoms + 1, 0);
  for (int i = 0; i < mol.atoms; ++i) first[i + 1] = first[i] + mol.el(i).nbf;
  return first;
}

int nddo_pair_count(const nddo_molecule& mol) {
  int n = 0;
  for (int i = 0; i < mol.atoms; ++i) n += mol.el(i).nbf * (mol.el(i).nbf + 1) / 2;
  return n;
}

void nddo_place_shell_block(double* atom_block, int nbf_a, int nbf_b, const double* shell_block,
                            int la, int lb, int comps, double scale) {
  const int wa = 2 * la + 1, wb = 2 * lb + 1;
  for (int c = 0; c < comps; ++c)
    for (int j = 0; j < wb; ++j)
      for (int i = 0; i < wa; ++i)
        atom_block[c * nbf_a * nbf_b + (lb * lb + j) * nbf_a + la * la + i] =
            scale * shell_block[(c * wb + j) * wa + i];
}

} // namespace molvane
