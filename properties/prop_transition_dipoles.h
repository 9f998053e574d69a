// The one-electron approximation to an electronic spectrum (print word DIPOLE): for every pair
// of an occupied orbital i and a virtual orbital a of one spin, the gap e_a - e_i as excitation
// energy and <a| r |i> as transition dipole.
//
// prop_orbital_transition_dipoles(molecule, basis, C, e, nocc, four, threshold), collective:
// the pairs are listed by ascending gap (assign_by_smallest_gap: on equal gaps the lower
// occupied orbital first); the dipole integrals (int1e_multipoles, int1e_rel_terms_c when
// four != 0; threshold for the integrals only) give mu_j = C_virt^T M_j C_occ by two mat_mult
// calls each. Node 0 prints the two heading lines and one line per pair: occupied number,
// virtual number (counted from 1 over all orbitals), the gap and mu_x, mu_y, mu_z in atomic
// units. Every pair is printed; no virtual orbital leaves the headings alone.
//
// Tests: tests/properties/test_prop_nuclei.cpp (the pair order with degenerate gaps, one
// occupied orbital, no virtual orbital, the moments against a dense product).
#pragma once

#include <string_view>

namespace molvane {

void prop_orbital_transition_dipoles(std::string_view molecule, std::string_view basis,
                                     std::string_view coefficients, std::string_view energies,
                                     int nocc, int four, double threshold);

} // namespace molvane
