/*
 * Computes one-electron matrices in packed form and files them in dictionary records: overlap,
 * dipoles and second moments, kinetic energy, the core Hamiltonian with field and core potentials,
 * and magnetic components on request. `four` chooses between the plain and the scalar-relativistic
 * integrals. All nodes join the integral calls, while the result buffers exist on node 0 only. The
 * main routine reuses one buffer of six matrices, so each result has to be written before its slot
 * is taken again. Two smaller routines make per-nucleus attraction matrices and the overlap
 * between two bases.
 */
#include "integrals/two_electron/int1e_step.h"

#include "chem/basis.h"
#include "chem/ecp.h"
#include "chem/molecule.h"
#include "integrals/one_electron/ecp_local.h"
#include "integrals/one_electron/ecp_semilocal.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace molvane {
namespace {

constexpr const char* timer_integrals = "One-Electron Integrals";
constexpr const char* timer_ecp = "ECP Integrals";

// A string_view need not end in a null character, which %s requires. The temporary string lives
// until the mp_fatal call has finished.
std::string text(std::string_view s) {
  return std::string(s);
}

// Runs before anything is loaded or written, so a refused call leaves the records as they were.
void refuse_bad_calls(const int1e_step_records& r, const double* field, int four) {
  if (four != 0 && !r.ecp.empty())
    mp_fatal("\n one_electron_integrals: core potentials (record \"%s\") cannot be used with the "
             "scalar-relativistic Hamiltonian (four = %d)\n",
             text(r.ecp).c_str(), four);
  if (four != 0 && (!r.magnetic_s.empty() || !r.magnetic_h.empty()))
    mp_fatal("\n one_electron_integrals: magnetic matrices cannot be made with the "
             "scalar-relativistic Hamiltonian (four = %d)\n",
             four);
  // T is written only on the way to H, inside the same branch, and so needs a name of its own.
  if (!r.h.empty() && r.t.empty())
    mp_fatal("\n one_electron_integrals: H needs a record name for T\n");
  // The field reaches H through the dipole matrices read back from this record. A null pointer or
  // three zero components need no dipoles and pass.
  if (field && r.sxyz.empty() &&
      std::max({std::abs(field[0]), std::abs(field[1]), std::abs(field[2])}) > 0)
    mp_fatal("\n one_electron_integrals: the electric field needs the dipole record Sxyz\n");
}

void write_tables(const int1e_step_records& r, const basis_record& basis) {
  // An empty atom table name skips both tables, even when a shell table is named. Each table has
  // one 4-byte entry more than there are atoms or shells: 3 atoms make 16 bytes.
  if (r.atom_table.empty()) return;
  dic_write(r.atom_table, 0, basis.atom_first, 4 * (static_cast<std::int64_t>(basis.atoms) + 1));
  if (!r.shell_table.empty())
    dic_write(r.shell_table, 0, basis.shell_first_block,
              4 * (static_cast<std::int64_t>(basis.shells) + 1));
}

// Node 0: h += the core-potential matrix; collective.
// The core-potential integrals screen with their own estimates.
void add_core_potential(std::string_view name, const molecule& mol, const basis_record& basis,
                        double* h) {
  timer(timer_ecp, '0');
  const std::vector<ecp_entry> entries = ecp_load_entries(name, mol.atoms);
  ecp_integrals(entries, basis, h);
  ecp_local_integrals(entries, basis, h);
  timer(timer_ecp, 'r');
}

} // namespace

void one_electron_integrals(const int1e_step_records& r, double* energy, const double* field,
                            double* moments, int four, double threshold) {
  refuse_bad_calls(r, field, four);
  const bool master = mp_master();
  if (master && r.announce) std::printf("\n S,T,V Integrals:\n");
  pool_ptr<molecule> mol(mol_load(true, r.molecule));
  pool_ptr<basis_record> basis(basis_load(true, r.basis, *mol));
  const int n = basis->nbasis;
  const std::int64_t p = packed_size(n), pb = 8 * p;
  write_tables(r, *basis);

  // With an energy pointer on node 0, `moments` and `field` are used without a null test, so the
  // caller must supply both; a zero field leaves the plain repulsion energy. The plus sign for the
  // nuclei matches the minus sign for the electrons in H.
  if (master && energy) {
    double e = nuc_repulsion(nullptr, nullptr, mol->xyz, mol->charge, mol->atoms);
    nuc_moments(moments, mol->xyz, mol->charge, mol->atoms);
    for (int c = 0; c < 3; ++c) e += moments[c] * field[c];
    *energy = e;
  }
  {
    // Six packed matrices, the most needed at once (the second moments). Other nodes get null
    // slots. The enclosing block releases the buffer before basis and molecule are reset.
    mem_array<double> work(master ? 6 * p : 0);
    double* slot[6];
    for (int k = 0; k < 6; ++k) slot[k] = master ? work.data() + k * p : nullptr;
    timer(timer_integrals, '0');

    if (four == 0)
      int1e_overlap(*basis, slot[0], threshold);
    else
      int1e_rel_terms(*basis, slot[0], 1, threshold);
    if (master) dic_write(r.s, 0, slot[0], pb);

    if (!r.sxyz.empty()) {
      // Room for nine matrices, three dipoles and then six second moments. For n = 7 a matrix
      // takes 224 bytes, so the record has 2016 and the second moments start at 672.
      if (master) dic_alloc(r.sxyz, 9 * pb);
      if (four == 0)
        int1e_multipoles(*basis, slot[0], threshold);
      else
        int1e_rel_terms_c(*basis, slot[0], 1, threshold);
      if (master) dic_write(r.sxyz, 0, slot[0], 3 * pb);
      // The relativistic branch stores zeros for the second moments, which keeps the record layout
      // the same for both Hamiltonians.
      if (four == 0)
        int1e_second_moments(*basis, slot[0], threshold);
      else if (master)
        vec_fill(slot[0], 0.0, 6 * p);
      if (master) dic_write(r.sxyz, 3 * pb, slot[0], 6 * pb);
    }

    if (!r.h.empty()) {
      if (four == 0)
        int1e_kinetic(*basis, slot[0], threshold);
      else
        int1e_rel_terms_b(*basis, slot[0], 1, threshold);
      // T is saved now because the attraction call works on the same slot, which then goes on to
      // become H.
      if (master) dic_write(r.t, 0, slot[0], pb);
      if (four == 0)
        int1e_nuclear_attraction(*mol, *basis, slot[0], threshold);
      else
        int1e_nuclear_attraction_comp(*mol, *basis, slot[0], 1, threshold);
      // H -= F . r with the dipole matrices x, y, z read into slots 1 to 3.
      if (master && field &&
          std::max({std::abs(field[0]), std::abs(field[1]), std::abs(field[2])}) > 0) {
        // The dipoles are read back because their slots were overwritten by the second moments.
        // They go into slots 1 to 3, since slot 0 holds the unfinished H. The record has the
        // dipoles of the chosen Hamiltonian, so the field term follows `four`.
        dic_read(r.sxyz, 0, slot[1], 3 * pb);
        for (int c = 0; c < 3; ++c) vec_axpy(slot[0], slot[1 + c], -field[c], p);
      }
      // Reported before the core potentials, which have a timer of their own.
      timer(timer_integrals, 'r');
      if (four == 0 && !r.ecp.empty()) add_core_potential(r.ecp, *mol, *basis, slot[0]);
      if (master) dic_write(r.h, 0, slot[0], pb);
    }

    // Three packed matrices per record, one for each component. The magnetic H is made only if the
    // magnetic overlap is named too, and its kinetic and attraction parts share the same slots.
    if (four == 0 && !r.magnetic_s.empty()) {
      int1e_overlap_components(*basis, slot[0], threshold);
      if (master) dic_write(r.magnetic_s, 0, slot[0], 3 * pb);
      if (!r.magnetic_h.empty()) {
        int1e_kinetic_components(*basis, slot[0], threshold);
        int1e_nuclear_attraction_magnetic(*mol, *basis, slot[0], threshold);
        if (master) dic_write(r.magnetic_h, 0, slot[0], 3 * pb);
      }
    }
  }
  // Released in the reverse order of loading, after the work buffer has gone.
  basis.reset();
  mol.reset();
}

void vq_integrals(std::string_view molecule_record, std::string_view basis_name,
                  std::string_view output, int four, double threshold) {
  if (four != 0)
    mp_fatal("\n vq_integrals: the per-nucleus attraction matrices are made only for the "
             "non-relativistic Hamiltonian (four = %d)\n",
             four);
  const bool master = mp_master();
  if (master) std::printf("\n Vq Integrals:\n");
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  // One packed matrix per nucleus, stored one after another: 7 functions and 3 atoms give 28 * 3 =
  // 84 doubles, or 672 bytes.
  const std::int64_t p = packed_size(basis->nbasis), size = p * mol->atoms;
  {
    mem_array<double> work(master ? size : 0);
    if (master) vec_fill(work.data(), 0.0, size); // a nucleus without charge adds nothing
    timer(timer_integrals, '0');
    int1e_point_charge_attraction(*mol, *basis, master ? work.data() : nullptr, threshold);
    timer(timer_integrals, 'r');
    if (master) dic_write(output, 0, work.data(), 8 * size);
  }
  basis.reset();
  mol.reset();
}

void one_electron_integrals_dual(std::string_view molecule_record, std::string_view basis_a,
                                 std::string_view basis_b, std::string_view mixed,
                                 std::string_view second, int four, double threshold) {
  const bool master = mp_master();
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> a(basis_load(true, basis_a, *mol));
  pool_ptr<basis_record> b(basis_load(true, basis_b, *mol));
  // The mixed overlap pairs two different bases, so it has no symmetry to exploit and is stored in
  // full, while the overlap of basis b with itself is packed.
  const std::int64_t nab = static_cast<std::int64_t>(a->nbasis) * b->nbasis;
  const std::int64_t pbb = packed_size(b->nbasis);
  {
    // One allocation serves both matrices, the mixed one first. With 7 functions in a and 24 in b,
    // the mixed block has 168 doubles and the packed one begins at element 168 with 300 more.
    mem_array<double> work(master ? nab + pbb : 0);
    double* m = master ? work.data() : nullptr;
    double* s = master ? work.data() + nab : nullptr;
    timer(timer_integrals, '0');
    if (four == 0) {
      int1e_overlap_dual(*a, *b, m, threshold);
      int1e_overlap(*b, s, threshold);
    } else {
      int1e_rel_terms_dual(*a, *b, m, 1, threshold);
      int1e_rel_terms(*b, s, 1, threshold);
    }
    if (master) {
      dic_write(mixed, 0, m, 8 * nab);
      dic_write(second, 0, s, 8 * pbb);
    }
  }
  b.reset();
  a.reset();
  mol.reset();
}

} // namespace molvane
