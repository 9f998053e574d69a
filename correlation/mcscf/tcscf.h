// The two-configuration SCF of a closed shell: two electrons in the highest occupied and the
// lowest unoccupied orbital (columns Nc and Nc + 1 of the orbitals, Nc = Na - 1 core orbitals).
//
// tcscf_run prints "\n Two-Configuration SCF:", the core energy " E0=%12.8lf", then twice (the
// second time in the natural orbitals of the first pass's lowest singlet, which it leaves in the
// orbital record) "H=" with the 2 x 2 active operator C_act^T F^I C_act, "R=" with the six
// active integrals ((00|00), (10|00), (10|10), (11|00), (11|10), (11|11)), the CI of tcscf_ci and
// "E=%12.8lf,%12.8lf,%12.8lf,%12.8lf" (total energies: the three singlets ascending, then the
// triplet). Returns the lowest singlet energy of the second pass (node 0).
//
// tcscf_ci (node 0): the singlet CI over the configurations 0 = both electrons in orbital 0,
// 1 = both in orbital 1, 2 = one in each (s = sqrt 2):
//   H00 = 2 h00 + (00|00), H10 = (10|10), H11 = 2 h11 + (11|11), H20 = s (h10 + (10|00)),
//   H21 = s (h10 + (11|10)), H22 = h00 + h11 + (11|00) + (10|10);
// the triplet h00 + h11 + (11|00) - (10|10) (unsorted, fourth); the density of the lowest singlet
// (c its vector) gamma00 = 2 c0^2 + c2^2, gamma10 = s c2 (c0 + c1), gamma11 = 2 c1^2 + c2^2 and
// its natural orbitals X (columns, the more occupied first). Prints "E:", "T:" (the singlet
// vectors), "D:", "d:" (occupations) and "X:". Energies without the core energy.
//
// Tests: tests/e2e/test_casscf.py (psi4 detci in the RHF orbitals), tests/correlation/
// test_casscf.cpp (zero couplings).
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace molvane {

struct tcscf_result {
  std::array<double, 4> e{};     // three singlets ascending, then the triplet
  std::array<double, 9> v{};     // singlet vectors, column k at 3 k
  std::array<double, 3> gamma{}; // packed density of the lowest singlet
  std::array<double, 2> occupation{};
  std::array<double, 4> x{}; // natural orbitals, column-major
};

tcscf_result tcscf_ci(std::span<const double, 3> h, std::span<const double, 6> r);

// Collective.
double tcscf_run(std::string_view overlap, std::string_view one_electron,
                 std::string_view integrals, std::string_view orbitals, double nuclear, int nc,
                 int n);

} // namespace molvane
