// The magnetic first-order two-electron terms of a closed-shell reference: the contribution of
// the occupied density D1 = C_occ C_occ^T (the first Na columns of the orbital record) to the
// first-order magnetic Fock matrix, three packed matrices x, y, z written into `Fh` by node 0.
//
//   scf_mag_response_stored: sint_fock_magnetic (integrals/two_electron/sint_fock.h) of D1 and
//     the stored magnetic four-index record; it prints "Fx:", "Fy:", "Fz:".
//   scf_mag_response_ri: the Coulomb-type term scf_ri_coulomb_magnetic with D1 as both densities
//     (the fit of 2 D1) from the plain and the magnetic three-index records into `Fh`; then the
//     exchange-type term: the (m|no) records of the occupied orbitals from both (one and three
//     components, "Vmno" and "Vhmno"), scf_ri_exchange_magnetic with sign -1, printed under
//     "FK:" and written into the work record F1mag, which goes with the other work records.
// Both create on node 0 `Fh` unless it exists (3 N(N+1)/2 doubles), then the work records mag.Y (3
// (N - Na) Na doubles), F1mag and D1mag (3 N(N+1)/2 each) and release them (and Vmno, Vhmno) before
// returning, so only Fh remains. Collective.
//
// Tests: tests/scf/test_scf_mag_response.cpp (the stored form against sint_fock_magnetic, the
// density-fitted form against dense contractions of its records, the exchange-type term
// antisymmetric, the records left behind; 1, 2 and 3 processes) and the end-to-end NMR runs of
// theory HF and RIHF in tests/e2e/test_nmr_terms.py.
#pragma once

#include <string_view>

namespace molvane {

struct scf_mag_records {
  std::string_view magnetic = "VhNNNN"; // stored form
  std::string_view index = "IMNN", data = "VMNN", magnetic_index = "IhMNN", magnetic_data = "VhMNN",
                   metric = "VMM"; // density-fitted form
  std::string_view fh = "Fh", orbitals = "Ca", d1 = "D1mag", f1 = "F1mag", y = "mag.Y";
};

void scf_mag_response_stored(const scf_mag_records& records, int na, int n);
void scf_mag_response_ri(const scf_mag_records& records, int na, int n);

} // namespace molvane
