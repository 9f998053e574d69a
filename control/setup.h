// The set-up that prepares every calculation before its task runs. Each
// reader returns what it read; this sequence alone decides what is kept in
// the store, under the keys of chem/records.h.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/ecp_input.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {

// The group `control` (and `d2edr2`) with the rules that tie its keys
// together applied.
struct control_settings {
  std::string task = "GRADIENT"; // upper case
  std::string theory = "DFT";    // upper case
  std::string basis_file;        // with the directory of $basis
  std::string print, scfsave, nosave;
  std::array<std::int32_t, 2> state{0, 1}; // chosen state, number of states
  std::vector<double> weight{1.0};         // one per state
  std::int32_t four = 0, point = 1, dual = 0, fit = 0;
  std::array<double, 3> field{0, 0, 0};
  std::int32_t num_nd = 0;
  double num_dx = 0.001;
  std::array<std::int32_t, 2> num_kd{0, -1};
  std::vector<double> wave{0.0}; // photon energies (hartree); 0 a static field
  std::array<std::int32_t, 2> polariz{0, 1};
};

// Node 0: reads the groups `control` (and `d2edr2` for numerical
// derivatives) from `input` and applies the rules; prints the wavelengths.
control_settings setup_read_control(std::FILE* input = stdin);

// Node 0: writes the control records.
void setup_save_control(const control_settings& control);

// Node 0: writes `mol` as `Molecule` with its counts `Natom`, `Na`, `Nb`
// and `Ncore` (zero until the SCF options set it).
void setup_save_molecule(const molecule& mol);

// Node 0: writes the core potentials (`ECP` when any atom has one, then
// `Molecule` with its lowered charges) and `Necp`.
void setup_save_core_potentials(const ecp_set& ecp, const molecule& mol);

// The three basis sets of a calculation.
enum class basis_kind { orbital, second, fit };
// Node 0: writes a basis set under its record (`Basis`, `Basis1`, `Basis2`),
// its function count (`Nbasis`, `Nbasis1`, `Nfit`) and the first function of
// every atom (`n_basis`, `n_basis1`, `n_fit`).
void setup_save_basis(const basis_record& basis, basis_kind kind);

// Reads the molecule or molecules, the core potentials, the basis sets, the
// atomic data and the option groups in their fixed order and stores them.
// Collective; `control` need only be valid on node 0.
void task_setup(const control_settings& control);

} // namespace molvane
