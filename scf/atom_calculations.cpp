/*
 * Node 0 gives each atom of the molecule its spherical solution, while the other nodes take part
 * in the timer calls alone. An atom whose nucleus, shells, core potential and fitting shells equal
 * those of an earlier atom copies that result, which is complete by then; otherwise atom_solve
 * fills the block. The basis record is changed in memory throughout the loop and saved once after
 * it, followed by the fitted densities when fitting is on.
 */
#include "scf/atom_calculations.h"

#include "chem/basis.h"
#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "chem/theory.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/atom_solve.h"
#include "scf/atoms_group.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace molvane {
namespace {

constexpr const char* timer_name = "atomic calculations";

// An empty range counts as equal without its pointers being read. The comparison is bitwise, so
// 0.0 and -0.0 differ, which merely costs another solution.
template <class T> bool same_array(const T* a, const T* b, std::int64_t n) {
  return n <= 0 || std::memcmp(a, b, static_cast<std::size_t>(n) * sizeof(T)) == 0;
}

// True when two atom blocks hold the same shells (the solution areas aside).
bool same_shells(const basis_atom_block& a, const basis_atom_block& b) {
  if (a.bytes != b.bytes || a.four != b.four || a.lmax != b.lmax || a.na != b.na || a.nc != b.nc ||
      a.nf != b.nf)
    return false;
  const std::int64_t na = a.na, nc = a.nc;
  bool same = same_array(a.exponent, b.exponent, na) && same_array(a.max_l, b.max_l, na) &&
              same_array(a.min_l, b.min_l, na) && same_array(a.shell_l, b.shell_l, nc) &&
              same_array(a.shell_first, b.shell_first, nc + 1);
  for (int set = 0; set < 4 && same; ++set) same = same_array(a.coef[set], b.coef[set], na * nc);
  return same;
}

// Copies atom j's solution to atom i (same inputs give the same solution).
void copy_solution(basis_atom_block& to, const basis_atom_block& from) {
  // With four > 1 the solution has twice as many orbitals as the block has functions: nf = 5 gives
  // e = 10, hence 100 vector elements and 10 energies.
  const std::int64_t e = from.four > 1 ? 2 * std::int64_t{from.nf} : from.nf;
  vec_copy(to.vectors, from.vectors, e * e);
  vec_copy(to.energies, from.energies, e);
  vec_copy(to.occupations, from.occupations, e);
  to.min_count = from.min_count;
  to.core_count = from.core_count;
  to.valence_l = from.valence_l;
}

void solve_atoms() {
  const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
  const int atoms = mol->atoms;
  const int four = dic_get(rec::four);
  const int necp = dic_get_first(rec::necp);
  const int fit = dic_get(rec::fit);
  const int fitxc = fit != 0 ? dic_get(rec::fitxc) : 0;
  const functional_record functional = dic_get(rec::functional);
  std::vector<ecp_entry> ecp;
  if (necp != 0) {
    ecp.resize(atoms);
    dic_get_array(rec::ecp, std::span<ecp_entry>(ecp));
  }
  std::vector<std::int32_t> table(std::size_t{atoms_elements} * atoms_columns);
  dic_get_array(rec::atoms, std::span<std::int32_t>(table));

  const pool_ptr<basis_record> basis(basis_load(false, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit_basis(fit != 0 ? basis_load(false, rec::basis2.name, *mol)
                                                  : nullptr);
  std::vector<double> atomic_d(fit_basis ? fit_basis->nbasis : 0, 0.0);

  basis->min_total = 0;
  basis->core_total = 0;
  basis->valence_total = 0;
  basis->min_offset[0] = 0;
  for (int i = 0; i < atoms; ++i) {
    basis_atom_block& block = *basis->atom_block[i];
    const basis_atom_block* fit_block = fit_basis ? fit_basis->atom_block[i] : nullptr;
    double* slice = fit_basis ? atomic_d.data() + fit_basis->atom_first[i] : nullptr;
    const int z = mol->z[i];
    // Zero stands for a point nucleus, the convention nuclear_moments tests with xi > 0.
    const double xi = mol->point ? 0.0 : mol->nuc_a[i];
    const ecp_entry* entry = necp != 0 ? &ecp[i] : nullptr;

    // An atom with the inputs of an earlier one takes that atom's solution.
    int same = -1;
    for (int j = 0; j < i && same < 0; ++j) {
      const double xj = mol->point ? 0.0 : mol->nuc_a[j];
      if (mol->z[j] != z || xj != xi || !same_shells(*basis->atom_block[j], block)) continue;
      if (entry && std::memcmp(&ecp[j], entry, sizeof(ecp_entry)) != 0) continue;
      if (fit_block && !same_shells(*fit_basis->atom_block[j], *fit_block)) continue;
      same = j;
    }
    if (same >= 0) {
      copy_solution(block, *basis->atom_block[same]);
      if (slice) vec_copy(slice, atomic_d.data() + fit_basis->atom_first[same], fit_block->nf);
    } else {
      atom_solve_input in;
      in.atoms_row = std::span<const std::int32_t>(
          table.data() + std::size_t(z < 0 ? 0 : z) * atoms_columns, atoms_columns);
      in.ecp = entry;
      in.z = z;
      in.xi = xi;
      in.functional = functional;
      in.fitxc = fitxc;
      in.four = four;
      in.atom = i + 1;
      atom_solve(block, fit_block, in, slice);
    }
    basis->min_total += block.min_count;
    basis->core_total += block.core_count;
    // An s and p valence, valence_l = 1, adds (1 + 1)^2 = 4 functions, and valence_l = -1 would
    // add none.
    basis->valence_total += (block.valence_l + 1) * (block.valence_l + 1);
    // Running sums: counts 5, 1, 1 give offsets 0, 5, 6, 7, so the array needs atoms + 1 entries
    // and the last one equals min_total.
    basis->min_offset[i + 1] = basis->min_offset[i] + block.min_count;
  }
  basis_save(rec::basis.name, *basis);

  if (fit_basis) {
    // atomic_d has to be stored before the scaling, which halves the same array in place; a
    // coefficient of 3.0 then goes as 1.5 to fit_da and fit_db alike.
    dic_put_array(rec::atomic_d, std::span<const double>(atomic_d));
    vec_scale(atomic_d.data(), 0.5, static_cast<std::int64_t>(atomic_d.size()));
    dic_put_array(rec::fit_da, std::span<const double>(atomic_d));
    dic_put_array(rec::fit_db, std::span<const double>(atomic_d));
  }

  if (option_test(rec::print.name, "ATOMIC", false) > 0) {
    std::printf(" atomic solutions:\n");
    for (int i = 0; i < atoms; ++i) {
      const basis_atom_block& block = *basis->atom_block[i];
      const int n = four > 1 ? 2 * block.nf : block.nf;
      std::printf(" %4d %2s\n", i + 1, elem_symbol(mol->z[i]));
      print_vectors(block.vectors, block.energies, n, n);
    }
    std::fflush(stdout);
  }
}

} // namespace

void atom_calculations() {
  // The reset precedes the start because a running timer holds minus its start sample, which a
  // reset would wipe out. All nodes make the four calls, as the start meets in a barrier and the
  // stop sums over the nodes.
  timer(timer_name, '0');
  timer(timer_name, '-');
  if (mp_master()) solve_atoms();
  timer(timer_name, '+');
  timer(timer_name, 'r');
}

} // namespace molvane
