/*
 * Prints the report of a finished evaluation from the stored records. The master reads the
 * energies, the dipole and seven integers, and broadcasts only the integers, so that all nodes
 * take the same branches. After that every node goes through the print words in one fixed
 * sequence. Routines called without a master test are entered by all nodes, the plain printers by
 * the master alone, and a new word has to keep to this pattern.
 */
#include "properties/prop_print_results.h"

#include "chem/molden.h"
#include "chem/print.h"
#include "chem/records.h"
#include "chem/theory.h"
#include "dft/xc_integration/density_plot.h"
#include "dft/xc_integration/grid_partitions.h"
#include "properties/printers.h"
#include "properties/prop_critical_points.h"
#include "properties/prop_esp.h"
#include "properties/prop_groups.h"
#include "properties/prop_minimal.h"
#include "properties/prop_nuclei.h"
#include "properties/prop_transition_dipoles.h"
#include "properties/prop_vdw.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/boys_localize.h"
#include "scf/orbital_localize.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;
constexpr double debye_per_au = 2.541766;

// True only for a word that is switched on: both an absent word and a negated one give another
// result than 1.
bool word_on(std::string_view word) {
  return option_test(rec::print.name, word, true) == 1;
}

// A given of 0 means that ENERGIES was not mentioned, and only then is a DFT listing cut to 8
// levels on each side. With restrict set, the alpha table stands for both spins.
void print_energies(std::string_view theory, int given, int n, int na, int nb, int restrict) {
  mem_array<double> e(n);
  const bool few = given == 0 && theory_in_class(theory, "DFT") != 0;
  for (int spin = 0; spin < (restrict != 0 ? 1 : 2); ++spin) {
    const int occ = spin == 0 ? na : nb;
    dic_read(spin == 0 ? rec::orbitals_ea.name : rec::orbitals_eb.name, 0, e.data(), 8 * i64{n});
    print_orbital_energies(e.data(), n, occ, few ? 8 : occ, few ? 8 : n - occ,
                           spin == 0 ? "(alpha)" : "(beta)");
  }
}

void print_eigenvectors(int n, int four, int restrict) {
  // Above four = 1 a vector set consists of two n by n blocks, stored one after the other. For n =
  // 10 that is 200 coefficients instead of 100.
  const i64 size = (four > 1 ? 2 : 1) * static_cast<i64>(n) * n;
  mem_array<double> c(size + n);
  // The n energies share the allocation and lie directly behind the coefficients.
  double* e = c.data() + size;
  for (int spin = 0; spin < (restrict != 0 ? 1 : 2); ++spin) {
    std::printf("\n Eigenvectors (%s)\n", spin == 0 ? "alpha" : "beta");
    dic_read(spin == 0 ? rec::orbitals_ca.name : rec::orbitals_cb.name, 0, c.data(), 8 * size);
    dic_read(spin == 0 ? rec::orbitals_ea.name : rec::orbitals_eb.name, 0, e, 8 * i64{n});
    if (four > 1)
      print_vector_pairs(c.data(), c.data() + static_cast<i64>(n) * n, e, n, n);
    else
      print_vectors(c.data(), e, n, n);
  }
}

// The Foster-Boys localised occupied orbitals (`loc_Cna`, `loc_Cnb` unless restricted) with
// their atomic populations, and with MOLDEN their Molden image.
void localize_occupied(int na, int nb, int n, int natom, int restrict) {
  for (int spin = 0; spin < (restrict != 0 ? 1 : 2); ++spin) {
    const char* out = spin == 0 ? "loc_Cna" : "loc_Cnb";
    const int count = spin == 0 ? na : nb;
    // Called for a count of zero as well; only the population table is left out then.
    localize_orbitals(out, "", spin == 0 ? rec::orbitals_ca.name : rec::orbitals_cb.name,
                      rec::sxyz.name, 0, count, n);
    if (count > 0) // an empty set (no beta electron) has no table
      print_orbital_populations(rec::s.name, out, rec::n_basis.name, natom, n, 0, count, 0);
  }
  // Comes after the loop because it reads the localised sets of both spins. The word test stands
  // before the master test so that every node makes the same option_test call.
  if (word_on("MOLDEN") && mp_master())
    write_molden(rec::molecule.name, rec::basis.name, "loc_Cna", "loc_Cnb", rec::orbitals_ea.name,
                 rec::orbitals_eb.name, na, nb, restrict != 0, true);
}

} // namespace

void prop_print_results(std::string_view theory) {
  const bool master = mp_master();
  int v[7] = {}; // four, restrict, Na, Nb, Nbasis, fit, Natom
  if (master) {
    const double energy = dic_get(rec::energy), t = dic_get(rec::e_t), pot = dic_get(rec::e_v),
                 j = dic_get(rec::e_j), ex = dic_get(rec::e_x), ec = dic_get(rec::e_c),
                 q1 = dic_get(rec::q1);
    double dipole[3];
    dic_read(rec::dipole.name, 0, dipole, sizeof dipole);
    v[0] = dic_get(rec::four);
    v[1] = dic_get(rec::restrict);
    v[2] = dic_get_first(rec::na);
    v[3] = dic_get_first(rec::nb);
    v[4] = dic_get(rec::nbasis);
    v[5] = dic_get(rec::fit);
    v[6] = dic_get_first(rec::natom);
    std::printf("\n  E  = %16.8lf\n  T  = %16.8lf  V  = %16.8lf  J  = %16.8lf\n  Ex = %16.8lf  "
                "Ec = %16.8lf\n",
                energy, t, pot, j, ex, ec);
    if (v[0] > 1) std::printf("  small component charge = %10.6lf\n", q1);
    // Only the length of the vector is reported: 0.7 au prints as 1.779236 D.
    const double length =
        std::sqrt(dipole[0] * dipole[0] + dipole[1] * dipole[1] + dipole[2] * dipole[2]);
    std::printf("\n  dipole = %10.6lf au (%10.6lf D)\n", length, length * debye_per_au);
  }
  // The energies and the dipole stay on the master. What the other nodes need for their decisions
  // must go through v.
  mp_bcast(v, 7);
  const int four = v[0], restrict = v[1], na = v[2], nb = v[3], n = v[4], natom = v[6];
  // Equal spin densities need both conditions. A restricted run with na = 5 and nb = 4 has one set
  // of orbitals but two densities, so orbital output tests restrict and density output tests
  // closed.
  const bool closed = restrict != 0 && na == nb;
  // The DFT routes (RIDFT too) leave the fitted densities in `da`, `db`; the density-fitted
  // Hartree-Fock routes do not.
  const bool fitted_density = v[5] != 0 && theory_in_class(theory, "DFT") != 0;
  // Narrower than fitted_density: a theory starting with RI is excluded, so for RIDFT, DENSITY and
  // PLOT take the density matrix while CHARGES and VDW still use the fitted densities.
  const bool fit = v[5] != 0 && !theory.starts_with("RI");

  // Kept as a number instead of going through word_on, since three cases differ: negative
  // suppresses the table, 0 prints the default and 1 the full list.
  const int energies = option_test(rec::print.name, "ENERGIES", true);
  if (master && energies >= 0) print_energies(theory, energies, n, na, nb, restrict);
  if (word_on("BONDS")) mol_print_populations();
  if (word_on("CHARGES")) {
    if (fitted_density)
      grid_atomic_partitions(rec::atomic_d.name, rec::fit_da.name, rec::fit_db.name,
                             theory == "TDDFT" ? 2 : 1);
    else if (master)
      std::printf("\n CHARGES needs a fitted density (theories DFT and RIDFT): no partitions\n");
  }
  if (word_on("VDW")) {
    if (fitted_density)
      prop_vdw_6d_integral(rec::molecule.name, rec::basis2.name, rec::grid_record.name,
                           rec::atomic_d.name, rec::fit_da.name, rec::fit_db.name);
    else if (master)
      std::printf("\n VDW needs a fitted density (theories DFT and RIDFT): no integral\n");
  }
  // The fitted densities go with basis2 and mode 1, the density matrix with the orbital basis and
  // mode 2. Name, basis and mode have to be changed together, here and under PLOT.
  if (word_on("DENSITY")) {
    if (fit)
      prop_critical_points(rec::molecule.name, rec::basis2.name, rec::fit_da.name, rec::fit_db.name,
                           1);
    else if (four == 0)
      prop_critical_points(rec::molecule.name, rec::basis.name, rec::d.name, "", 2);
  }
  if (word_on("ISODENSITY")) esp_map();
  if (word_on("MATRIX")) {
    // Da alone is enough for a closed shell, where Db would repeat it.
    prop_write_dm_block(rec::da.name, "matrix", "Da", n);
    if (!closed) prop_write_dm_block(rec::db.name, "matrix", "Db", n);
  }
  if (word_on("MINIMAL")) {
    // four was broadcast, so all nodes reach this collective stop together.
    if (four > 1)
      mp_fatal_collective(" MINIMAL: the minimal-basis analysis needs a non-relativistic run\n");
    prop_minimal_basis_orbitals(na, nb, n, restrict);
  }
  if (word_on("PLOT")) {
    if (fit)
      grid_density_plot(rec::molecule.name, rec::basis2.name, rec::fit_da.name, rec::fit_db.name,
                        1);
    else if (four == 0)
      grid_density_plot(rec::molecule.name, rec::basis.name, rec::d.name, "", 2);
  }
  if (word_on("VECTORS")) {
    if (master) print_eigenvectors(n, four, restrict);
    if (word_on("MOLDEN") && master)
      write_molden(rec::molecule.name, rec::basis.name, rec::orbitals_ca.name,
                   rec::orbitals_cb.name, rec::orbitals_ea.name, rec::orbitals_eb.name, na, nb,
                   restrict != 0, false);
  }
  if (word_on("LOCALIZE") && four == 0) localize_occupied(na, nb, n, natom, restrict);
  if (word_on("FIT") && master) print_fit_density();
  if (word_on("GRID") && master) print_grid();
  // Kind 1 adds the other nuclei to the total density. A closed shell passes Da twice, which
  // prop_efg_esr sums to 2 Da.
  if (word_on("EFG"))
    prop_efg_esr(rec::molecule.name, rec::basis.name, rec::da.name,
                 closed ? rec::da.name : rec::db.name, 1, four);
  // Kind -1 takes Da - Db, which vanishes for a closed shell, so the word is passed over there.
  if (word_on("ESR") && !closed)
    prop_efg_esr(rec::molecule.name, rec::basis.name, rec::da.name, rec::db.name, -1, four);
  if (word_on("DIPOLE")) {
    prop_orbital_transition_dipoles(rec::molecule.name, rec::basis.name, rec::orbitals_ca.name,
                                    rec::orbitals_ea.name, na, four, 1e-10);
    // Tests restrict and not closed, because a restricted open shell has no beta orbitals of its
    // own.
    if (restrict == 0)
      prop_orbital_transition_dipoles(rec::molecule.name, rec::basis.name, rec::orbitals_cb.name,
                                      rec::orbitals_eb.name, nb, four, 1e-10);
  }
  if (master) std::fflush(stdout);
}

} // namespace molvane
