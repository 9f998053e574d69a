// Conventional second-order Moller-Plesset theory on the stored two-electron integrals: the
// energy and, in the same run, the relaxed densities and the two-particle density an analytic
// gradient needs. Closed shell (restricted, Na' = Nb'), restricted open shell (restricted,
// Na' > Nb': the seven shifted families, cphf_zvector_stored_open) and unrestricted (not
// restricted, also with equal counts).
//
// Steps (collective; titled timers reset, started, stopped and reported on every node):
//   node 0 prints "\n Second Order Correlation Energy:" and creates the work records Da0, Db0
//     (open shells), Wa (not restricted open), Wb (unrestricted), Ya, Yb (unrestricted), lzab
//     (restricted open); a reference whose lowest virtual orbital does not lie above its highest
//     occupied one (per spin; the shifted singly occupied energies of the restricted open shell,
//     mp2_check_gap_rohf) stops here;
//   "Integral Transformation": sint_transform_nnnj into Rnnna (Ca, orbitals Nc .. Nc+Na'-1),
//     unrestricted also Rnnnb (Cb);
//   "Energy and Density Matrix": mp2_energy_density_blocks(_uhf, _rohf) (mp2_blocks.h); node 0
//     sets energy[0] := E0 + E2 and prints " E0     = %15.8lf" .. " E      = %15.8lf" (E0,
//     E2(aa), E2(bb), E2(ab), E2, E) or, restricted open, " E0            = %15.8lf",
//     " E2 (i  -> a ) = %15.8lf" .. " E2 (st -> ab) = %15.8lf", " E2            = %15.8lf",
//     " E             = %15.8lf";
//   "Response Contributions": cphf_zvector_stored (closed mode with the alpha names twice) or
//     cphf_zvector_stored_open;
//   "Density Matrix Transformation": the integral record becomes the reference two-particle
//     density of Da0 (Db0) and the relaxed Da (Db) (sint_fill_reference_density(_open)) plus
//     the back-transformed correlation part of Rnnna (Rnnnb);
//   Rnnnb, Rnnna and the work records freed in reverse order of creation.
// On return (node 0): Da, Db, D relaxed AO densities with the reference, W the AO energy-weighted
// density, energy[0] the total energy, e2[0..7] the kernel driver's energies (E2, then E2(aa),
// E2(bb), E2(ab) or the seven restricted open-shell components); the result says
// whether the Z-vector equations converged and with which largest residual.
//
// mp2_run_keyword(keyword), collective: the dispatcher's "MP2" on stored integrals. The settings
// are re-read (corr_read_settings): frozen core Ncore, Na - Ncore and Nb - Ncore correlated
// occupied orbitals, the reference type of `restrict`, the Z-vector threshold conv[0]; mp2_run on
// the dispatcher's records, then node 0 writes "Energy" (E0 + E2) and "Ec" (E2). Z-vector
// equations left unconverged by a gradient run: above g = 1e-3 every node stops with a message
// (no gradient is formed), else one line says that the gradient belongs to an unconverged
// relaxation.
//
// Tests: tests/correlation/test_mp2_stored.cpp, on 1, 2 and 3 processes; the keyword end to end
// in tests/e2e/test_mp2.py.
#pragma once

#include "correlation/mp2/stored/cphf_zvector_stored.h"

#include <string_view>

namespace molvane {

struct mp2_run_names {
  std::string_view integrals{"VNNNN"}, Ca{"Ca"}, Cb{"Cb"}, ea{"ea"}, eb{"eb"}, Fa{"Fa"}, Fb{"Fb"},
      Da{"Da"}, Db{"Db"}, D{"D"}, W{"W"};
};

struct mp2_run_settings {
  int nc = 0, na = 0, nb = 0, n = 0; // frozen core, correlated alpha and beta occupied, basis
  int restrict = 1;
  double threshold = 1e-9; // of the Z-vector equations
};

cphf_zvector_result mp2_run(const mp2_run_names& names, const mp2_run_settings& settings,
                            double energy[1], double e2[8]);

void mp2_run_keyword(std::string_view keyword);

} // namespace molvane
