/*
 * Finds where localised electron pairs of a minimal-basis guess sit and prints their centres and
 * populations. The eigenvectors v of the model Hamiltonian are made orthonormal in the overlap
 * s_min, the three multipole matrices are transformed to the first na of them, and the localiser
 * derives from these the rotation U and the centroids. L = v U then gives the atom populations,
 * which are summed by fragment. The nodes share the matrix calls, while node 0 alone localises,
 * prints and forms the populations.
 */
#include "scf/fragment_guess.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/ortho.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/boys_localize.h"
#include "scf/guess_minimal.h"
#include "scf/orbital_localize.h"

#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {
using i64 = std::int64_t;
constexpr double threshold = 1e-15;
} // namespace

void guess_fragment_centroids() {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  int na = master ? dic_get_first(rec::na) : 0;
  mp_bcast(&na, 1);
  const int m = basis->min_total, atoms = mol->atoms, fragments = mol->fragments;
  const i64 mm = i64{m} * m, pm = packed_size(m), pn = packed_size(na);

  // Only node 0 needs full arrays; the extra element keeps each size nonzero even when na is 0.
  mem_array<double> s_min(master ? pm + 1 : 1), v(master ? mm + 1 : 1), e(master ? m + 1 : 1);
  int1e_overlap_guess(*basis, s_min.data(), threshold);
  {
    mem_array<double> b(master ? pm + 1 : 1);
    if (master) guess_model_hamiltonian(b.data(), s_min.data(), *basis);
    eigen(b.data(), v.data(), e.data(), m);
  }
  // The eigenproblem above ignores the overlap, so its vectors must be made orthonormal in s_min
  // before the transformations below use them.
  orthogonalize(s_min.data(), v.data(), m, m);

  mem_array<double> xyz(master ? 3 * pn + 1 : 1), U(master ? i64{na} * na + 1 : 1),
      centroids(master ? 3 * i64{na} + 1 : 1);
  {
    mem_array<double> d(master ? 3 * pm + 1 : 1), w(master ? i64{m} * na + 1 : 1);
    int1e_multipoles_guess(*basis, d.data(), threshold);
    // Each pass forms v^T d_c v in two steps, w = d_c v and then v^T w, stored packed. Component c
    // starts at c pn, so na = 3 with pn = 6 puts the components at 0, 6 and 12.
    for (int c = 0; c < 3; ++c) {
      mat_mult(d.data() + c * pm, v.data(), w.data(), m, m, na, mode_packed, mode_dense, mode_dense,
               1.0, 0.0);
      mat_mult(v.data(), w.data(), xyz.data() + c * pn, na, m, na, mode_transposed, mode_dense,
               mode_packed, 1.0, 0.0);
    }
  }
  if (master) {
    localize_rotations(xyz.data(), U.data(), centroids.data(), 1e-10, na);
    std::printf(" Atomic Coordinates:\n");
    for (int a = 0; a < atoms; ++a)
      std::printf(" %3d %12.8lf %12.8lf %12.8lf\n", mol->z[a], mol->xyz[3 * a] * angstrom_per_bohr,
                  mol->xyz[3 * a + 1] * angstrom_per_bohr, mol->xyz[3 * a + 2] * angstrom_per_bohr);
    for (int k = 0; k < na; ++k)
      std::printf(" %3d %12.8lf %12.8lf %12.8lf\n", 0, centroids[3 * k] * angstrom_per_bohr,
                  centroids[3 * k + 1] * angstrom_per_bohr,
                  centroids[3 * k + 2] * angstrom_per_bohr);
    std::printf(" #\n");
  }
  mem_array<double> L(master ? i64{m} * na + 1 : 1), SL(master ? i64{m} * na + 1 : 1);
  mat_mult(v.data(), U.data(), L.data(), m, na, na, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(s_min.data(), L.data(), SL.data(), m, m, na, mode_packed, mode_dense, mode_dense, 1.0,
           0.0);
  // The other nodes leave only now because they also take part in the multiplications above.
  if (!master || na == 0) return; // no electron pair: no population tables
  mem_array<double> P(i64{na} * atoms + 1), Q(i64{na} * fragments + 1);
  orbital_atom_populations(P.data(), L.data(), SL.data(), basis->min_offset, m, na, atoms);
  std::printf("pop:\n");
  print_matrix(P.data(), atoms, na);
  for (i64 i = 0; i < i64{na} * fragments; ++i) Q[i] = 0.0;
  // Atoms of one fragment add up: populations 0.7, 0.2, 0.1 on atoms of fragments 0, 0, 1 become
  // 0.9 and 0.1.
  for (int k = 0; k < na; ++k)
    for (int a = 0; a < atoms; ++a)
      Q[i64{k} * fragments + mol->fragment[a]] += P[i64{k} * atoms + a];
  std::printf("pop:\n");
  print_matrix(Q.data(), fragments, na);
  std::fflush(stdout);
}

} // namespace molvane
