// The one-electron step: the one-electron matrices of a calculation written as store records
// by name, for the SCF routes, the initial guess and the post-Hartree-Fock dispatcher.
//
// one_electron_integrals(molecule, core potentials, basis, S, H, T, Sxyz, magnetic S,
// magnetic H, atom table, shell table, nuclear energy, field, moments, four, threshold):
//   1. node 0 prints "\n S,T,V Integrals:" (unless `announce` is false); every node loads
//      molecule and basis (broadcast);
//   2. with an atom-table name every node writes the first function of every atom, then N
//      (atoms + 1 int32), and the first function of every shell, then N (shells + 1 int32),
//      under the shell-table name;
//   3. node 0, when `energy` is given: E = nuclear repulsion + field . (nuclear dipole), the
//      nine nuclear moments (x, y, z, xx, yy, zz, xy, xz, yz about the origin) into `moments`;
//   4. S (record S, 8P bytes; P = N(N+1)/2): the overlap, or the scalar-relativistic metric
//      S11 + T22/2 when `four` != 0 (int1e_rel.h);
//   5. with an Sxyz name, record Sxyz (72P bytes): x, y, z, then xx, yy, zz, xy, xz, yz about
//      the origin; with `four` != 0 the relativistic dipoles and six zero matrices;
//   6. with an H name: T (record T; the kinetic-type matrix when `four` != 0), H = T + V (V with
//      its relativistic quarter-gradient term when `four` != 0), minus F . (x, y, z) when a
//      field component is non-zero; timer "One-Electron Integrals" reports once, on this path
//      only; then the core-potential matrices added to H in place when a core-potential name is
//      given (timer "ECP Integrals");
//   7. with magnetic names: three packed antisymmetric matrices each, the overlap-type
//      components, and the kinetic-type plus nuclear-attraction components (int1e_drivers.h,
//      nuclear_attraction.h).
// The field convention: the total interaction is +F . mu for the dipole mu of all charges.
// Empty names stand for "none"; `energy`, `field` and `moments` are given together or all null.
// Refused with a message before any work: `four` != 0 with a core-potential or magnetic name
// (the charges are already reduced by the core electrons and no relativistic core-potential or
// magnetic matrices exist), H without T, a non-zero field without Sxyz.
//
// vq_integrals(molecule, basis, output, four, threshold): prints "\n Vq Integrals:", writes one
// packed attraction matrix per nucleus, atom after atom (8P atoms bytes; zero for a nucleus of
// charge 0); `four` != 0 is refused with a message.
//
// one_electron_integrals_dual(molecule, basis A, basis B, mixed, second, four, threshold): the
// dense N_A x N_B overlap (or relativistic metric) between the two bases under `mixed` and the
// packed overlap (metric) of basis B under `second`; prints nothing.
//
// Collective: every node calls with the same arguments; the records other than the index
// tables are written on node 0 only, and only node 0 gets the energy and moments.
// Tests: tests/integrals/test_int1e_step.cpp.
#pragma once

#include <string_view>

namespace molvane {

struct int1e_step_records {
  std::string_view molecule = "Molecule";
  std::string_view ecp; // core potentials, or empty
  std::string_view basis = "Basis";
  std::string_view s = "S";
  std::string_view h; // with t
  std::string_view t;
  std::string_view sxyz;
  std::string_view magnetic_s, magnetic_h;
  std::string_view atom_table, shell_table;
  bool announce = true; // print the title line
};

void one_electron_integrals(const int1e_step_records& names, double* energy, const double* field,
                            double* moments, int four, double threshold);

void vq_integrals(std::string_view molecule_record, std::string_view basis_name,
                  std::string_view output, int four, double threshold);

void one_electron_integrals_dual(std::string_view molecule_record, std::string_view basis_a,
                                 std::string_view basis_b, std::string_view mixed,
                                 std::string_view second, int four, double threshold);

} // namespace molvane
