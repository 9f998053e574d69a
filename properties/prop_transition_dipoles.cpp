/*
 * Tabulates orbital energy differences and dipole matrix elements for all occupied-virtual pairs.
 * The dipole integrals over basis functions are transformed to the orbitals in two multiplications
 * per direction, and the master prints the pairs in the order set by assign_by_smallest_gap.
 */
#include "properties/prop_transition_dipoles.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_rel.h"
#include "linalg/mult.h"
#include "linalg/packed_kernels.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cstdint>
#include <cstdio>

namespace molvane {

void prop_orbital_transition_dipoles(std::string_view molecule_record,
                                     std::string_view basis_record_name,
                                     std::string_view coefficients, std::string_view energies,
                                     int nocc, int four, double threshold) {
  using i64 = std::int64_t;
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_record_name, *mol));
  const int n = basis->nbasis, nvirt = n - nocc;
  const i64 P = packed_size(n);
  const bool master = mp_master();
  if (master)
    std::printf("\n one-electron approximation to excitation energies\n and transition dipole "
                "moments:\n  io   iv      ev - eo    x            y            z        \n");
  // Without occupied or virtual orbitals the table consists of its heading only. All nodes know
  // both counts and leave together, before the integrals.
  if (nocc <= 0 || nvirt <= 0) return;
  // M has room for six packed matrices, of which the loop below uses the first three as x, y and
  // z.
  mem_array<double> C(i64{n} * n), e(n), M(6 * P), half(i64{n} * nocc), mu(3 * i64{nvirt} * nocc);
  mem_array<int> pairs(2 * i64{nocc} * nvirt);
  if (master) {
    dic_read(coefficients, 0, C.data(), 8 * i64{n} * n);
    dic_read(energies, 0, e.data(), 8 * i64{n});
    assign_by_smallest_gap(pairs.data(), e.data(), e.data() + nocc, nocc, nvirt);
  }
  if (four != 0)
    int1e_rel_terms_c(*basis, M.data(), 1, threshold);
  else
    int1e_multipoles(*basis, M.data(), threshold);
  // First half = M C_occ, then mu = C_virt^T half. The virtual vectors start at element n * nocc
  // of C, and the virtual index runs fastest in mu.
  for (int j = 0; j < 3; ++j) {
    mat_mult(M.data() + j * P, C.data(), half.data(), n, n, nocc, mode_packed, mode_dense,
             mode_dense, 1.0, 0.0);
    mat_mult(C.data() + i64{n} * nocc, half.data(), mu.data() + j * i64{nvirt} * nocc, nvirt, n,
             nocc, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  }
  if (!master) return;
  const i64 block = i64{nvirt} * nocc;
  for (i64 r = 0; r < block; ++r) {
    // A pair holds the virtual index first, counted from the lowest virtual orbital. With nocc = 4
    // and nvirt = 6, a = 2 and i = 1 give x = 8, printed as orbitals 2 and 7; y and z follow at 32
    // and 56.
    const int a = pairs[2 * r], i = pairs[2 * r + 1];
    const i64 x = i64{i} * nvirt + a;
    std::printf(" %3d %4d %12.6lf %12.8lf %12.8lf %12.8lf\n", i + 1, nocc + a + 1,
                e[nocc + a] - e[i], print_zero_unsigned(mu[x], 8),
                print_zero_unsigned(mu[block + x], 8), print_zero_unsigned(mu[2 * block + x], 8));
  }
}

} // namespace molvane
