/*
 * Prepares the input that benches share: molecule and basis records, a scratch store, and a
 * Hartree-Fock solution left in that store. The steps of the solution hand their data on through
 * named records, so a store must be open first and their order is fixed: molecule, basis,
 * integrals, starting orbitals, SCF. Node 0 does the serial work and writes the shared records,
 * but all nodes have to make the calls, since the loads and integral steps run on each of them.
 */
#include "bench/bench_setup.h"

#include "control/basis_input.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/eigen.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_hf.h"

#include <cstdlib>
#include <vector>

namespace molvane::bench {

pool_ptr<molecule> molecule_record(const xyz_molecule& m) {
  const int atoms = static_cast<int>(m.atoms());
  pool_ptr<molecule> mol(mol_alloc(atoms, 1));
  for (int a = 0; a < atoms; ++a) {
    mol->z[a] = m.z[a];
    mol->charge[a] = m.z[a];
    for (int c = 0; c < 3; ++c) mol->xyz[3 * a + c] = m.xyz[3 * a + c];
  }
  return mol;
}

// Halving rounds down: 10 electrons give 5 and 5, while 9 would give 4 and 4. The whole molecule
// forms a single fragment listing its atoms in order.
pool_ptr<molecule> closed_shell_record(const xyz_molecule& m) {
  pool_ptr<molecule> mol = molecule_record(m);
  const int atoms = static_cast<int>(m.atoms());
  int electrons = 0;
  for (int z : m.z) electrons += z;
  mol->point = 1;
  mol->na = mol->nb = electrons / 2;
  mol->frag_na[0] = mol->na;
  mol->frag_nb[0] = mol->nb;
  mol->frag_count[0] = mol->frag_count[1] = atoms;
  mol->frag1_atoms = atoms;
  for (int a = 0; a < atoms; ++a) mol->frag_list[a] = a;
  return mol;
}

pool_ptr<basis_record> basis_group_record(const std::string& file, const char* group,
                                          const molecule& mol, const std::string& record) {
  if (mp_master())
    quietly([&] {
      const pool_ptr<basis_record> b = basis_setup(file, group, mol, 0, 0, 0);
      basis_save(record, *b);
    });
  // Every node loads the record, so node 0 must have saved it by then.
  return pool_ptr<basis_record>(basis_load(true, record, mol));
}

namespace {

// Node 0: the orbitals of the core Hamiltonian in the Loewdin basis of the overlap into Ca and
// Cb, and the result records of the SCF reserved.
void core_hamiltonian_orbitals(int n) {
  if (!mp_master()) return;
  using i64 = std::int64_t;
  using vec = std::vector<double>;
  const i64 pk = packed_size(n), nn = i64{n} * n;
  vec s(pk), h(pk), c0(nn, 0.0), hp(pk), v(nn), e(n), C(nn, 0.0);
  dic_read("S", 0, s.data(), pk * 8);
  dic_read("H", 0, h.data(), pk * 8);
  for (int i = 0; i < n; ++i) c0[i64{i} * n + i] = 1.0;
  orthonormalize_metric(s.data(), c0.data(), n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      // Only the lower triangle of h is stored, hence the larger index first. The four nested
      // loops cost about n^4 / 2 terms, some 50 million for n = 100.
      double x = 0;
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
          x += c0[i64{i} * n + a] * h[packed_slot(std::max(a, b), std::min(a, b))] *
               c0[i64{j} * n + b];
      hp[packed_slot(i, j)] = x;
    }
  eigen_serial(hp.data(), v.data(), e.data(), n);
  // Back to the original functions: orbital k is the sum over j of v(k, j) times row j of c0, and
  // lies contiguous from k * n.
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) C[i64{k} * n + i] += c0[i64{j} * n + i] * v[i64{k} * n + j];
  for (const char* name : {"Ca", "Cb"}) {
    dic_alloc(name, nn * 8);
    dic_write(name, 0, C.data(), nn * 8);
  }
  // Space only; nothing is written to these records here.
  for (const char* name : {"ea", "eb"}) dic_alloc(name, 8 * i64{n});
  for (const char* name : {"Da", "Db", "Fa", "Fb", "D", "W", "FJ"}) dic_alloc(name, 8 * pk);
}

} // namespace

stored_rhf_result stored_hf(const xyz_molecule& m, const std::string& basis_path, int na, int nb,
                            int restrict, double convergence, double threshold) {
  pool_ptr<molecule> mol = closed_shell_record(m);
  int electrons = 0;
  for (int z : m.z) electrons += z;
  mol->na = mol->frag_na[0] = na;
  mol->nb = mol->frag_nb[0] = nb;
  // Charge and multiplicity follow from the occupations: 10 electrons with na = 5 and nb = 4 give
  // charge 1 and multiplicity 2. The multiplicity is positive only for na >= nb.
  mol->frag_charge[0] = mol->frag_charge[1] = electrons - na - nb;
  mol->frag_mult[0] = mol->frag_mult[1] = na - nb + 1;
  // Saved ahead of the integrals, which take the molecule by its record name.
  if (mp_master()) mol_save("Molecule", *mol);
  pool_ptr<basis_record> basis = basis_group_record(basis_path, "basis", *mol, "Basis");
  const int n = basis->nbasis;
  scf_energy_terms energy;
  int1e_step_records names;
  names.h = "H";
  names.t = "T";
  double moments[9];
  const double field[3] = {0, 0, 0};
  quietly([&] {
    one_electron_integrals(names, &energy.nuclear, field, moments, 0, 1e-15);
    two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, threshold);
  });
  // Needs the S and H records, so it follows the integrals.
  core_hamiltonian_orbitals(n);
  scf_hf_settings set;
  set.n = n;
  set.na = na;
  set.nb = nb;
  set.restrict = restrict;
  set.convergence = convergence;
  set.iterations = 200;
  set.threshold = threshold;
  int converged = 0;
  quietly([&] { converged = scf_hf_stored({}, set, energy); });
  // Running out of the 200 iterations does not stop the bench; the caller has to look at the last
  // field.
  return {n, energy.nuclear, energy.total, converged != 0};
}

stored_rhf_result stored_rhf(const xyz_molecule& m, const std::string& basis_path, int occupied,
                             double convergence, double threshold) {
  return stored_hf(m, basis_path, occupied, occupied, 1, convergence, threshold);
}

std::string scratch_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

void open_scratch_store(std::int64_t files) {
  dic_open(scratch_directory(), files);
}

void synthetic_four_component_sets(basis_record& basis) {
  for (int a = 0; a < basis.atoms; ++a) {
    basis_atom_block& b = *basis.atom_block[a];
    for (int r = 0; r < b.na; ++r)
      for (int c = 0; c < b.nc; ++c) {
        const int k = r * b.nc + c;
        // The factors change with the row r, so the sets are not plain multiples of each other.
        // For r = 2, set 2 is 0.6 / c times set 1, set 3 is 1.04 times set 1 and set 4 is 0.94
        // times set 2, which must be computed before it.
        b.coef[1][k] = b.coef[0][k] * (0.5 + 0.05 * r) / speed_of_light;
        b.coef[2][k] = b.coef[0][k] * (1.0 + 0.02 * r);
        b.coef[3][k] = b.coef[1][k] * (1.0 - 0.03 * r);
      }
  }
}

} // namespace molvane::bench
