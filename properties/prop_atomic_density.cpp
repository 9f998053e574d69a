/*
 * Builds a start density from free atoms: for each atom the occupied atomic orbitals are summed
 * into a small dense square, which is then placed on the diagonal of the packed molecular matrix.
 * All nodes must call it for the broadcast loads, but node 0 alone builds and writes the matrix.
 */
#include "properties/prop_atomic_density.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>

namespace molvane {

void prop_atomic_density_matrix(std::string_view molecule_record,
                                std::string_view basis_record_name, std::string_view output) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_record_name, *mol));
  if (!mp_master()) return;
  const int n = basis->nbasis;
  mem_array<double> P(packed_size(n));
  // Only diagonal blocks are stored below, so this fill supplies the zeros between atoms.
  std::fill(P.begin(), P.end(), 0.0);
  for (int a = 0; a < basis->atoms; ++a) {
    const basis_atom_block& block = *basis->atom_block[a];
    const int c = block.nf;
    mem_array<double> B(std::int64_t{c} * c);
    std::fill(B.begin(), B.end(), 0.0);
    for (int j = 0; j < c; ++j)
      if (block.occupations[j] != 0) {
        const double* q = block.vectors + std::int64_t{j} * c;
        sym_rank2_update(B.data(), q, q, c, c, mode_dense, block.occupations[j], 1.0);
      }
    const int first = basis->atom_first[a];
    block_get_put(P.data(), B.data(), n, n, mode_packed, first, first, c, c, 0);
  }
  dic_write(output, 0, P.data(), 8 * packed_size(n));
}

} // namespace molvane
