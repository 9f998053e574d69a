/*
 * Drives a density-fitted Dirac-Coulomb run from the stored molecule and bases to the stored
 * energies. After the checks, two test theories branch off and end the process; other runs build
 * V^-1 and the three-index records, iterate the SCF from stored start vectors and, for RIMP2, add
 * the second-order energy. Matrices and vectors have their full length on node 0 and length zero
 * elsewhere, while the steps that work on the distributed records are called on every node.
 */
#include "scf/dhf_ri_run.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "integrals/two_electron/fit_inverse.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/dhf_fock.h"
#include "scf/dhf_integrals.h"
#include "scf/dhf_ri.h"
#include "scf/dhf_run.h"
#include "scf/spinor_vectors.h"

#include <cstdio>
#include <cstdlib>

namespace molvane {
namespace {

using i64 = std::int64_t;

// dhf_mp2_ri opens the same two records by literal names, so a change here has to be made there
// too.
constexpr std::string_view index_record = "Imnn", data_record = "Vmnn";

// Every node ends the run after a test theory (the exit handlers close the store and report).
[[noreturn]] void end_test_run() {
  std::fflush(stdout);
  mp_barrier();
  // std::exit does not unwind the stack, so the arrays and pool pointers still alive in dhf_run_ri
  // are not destroyed.
  std::exit(0);
}

} // namespace

void dhf_ri_check_request(const std::string& theory, int derivative) {
  if (derivative != 0)
    mp_fatal_collective("\n the density-fitted Dirac-Coulomb route (theory %s with a fitting "
                        "basis) computes energies only: give task=energy, or leave out the "
                        "fitting basis for the gradient of theory=hf or theory=mp2\n",
                        theory.c_str());
}

void dhf_run_ri(const dhf_ri_run_settings& s) {
  dhf_ri_check_request(s.theory, s.derivative);
  const bool master = mp_master();
  const int n = s.n, nocc = s.nc + s.no, nfit = s.nfit;
  const i64 p = packed_size(n), nn = i64{n} * n, pf = packed_size(nfit);
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  // Each basis function carries two spinors, so 10 functions require n = 20. nocc = n passes, and
  // the second-order energy is then zero.
  if (2 * basis->nbasis != n || nocc > n || s.nc < 0 || s.no < 0 || fit->nbasis != nfit)
    mp_fatal_collective("\n density-fitted Dirac-Coulomb Hartree-Fock: %d electrons (%d core) in "
                        "%d spinors of %d functions, %d fitting functions\n",
                        nocc, s.nc, n, basis->nbasis, fit->nbasis);

  if (s.theory == "TEST_VNNNN") {
    dhf_two_electron_integrals(rec::qnn_4c.name, rec::vnnnn_4c.name, s.threshold);
    const i64 bytes = dhf_unpack_bytes(n); // checked on every node
    mem_array<cdouble> dense(master ? bytes / 16 : 0);
    dhf_unpack_integrals(rec::vnnnn_4c.name, dense.data(), n);
    dhf_ri_test_four_index(dense.data(), *basis, *fit);
    end_test_run();
  }

  // Packed length on node 0, for instance 10 values for n = 4 against 16 in the full square, and
  // zero on the other nodes, whose pointers must not be read through.
  const i64 m = master ? p : 0;
  mem_array<cdouble> S(m), T(m), H(m), D(m), F(m);
  mem_array<cdouble> C(master ? nn : 0);
  mem_array<double> e(master ? n : 0), vinv(master ? pf : 0);
  if (master) {
    dic_alloc("sm", 32 * i64{nfit});
    dic_alloc("Vmm", 24 * pf);
  }
  const double enuc =
      dhf_one_electron_integrals(*mol, *basis, S.data(), T.data(), H.data(), s.threshold);
  // On node 0 alone: with separate small-component functions the fitted energies magnify the
  // rounding of a shared inversion (split cc-pVDZ HCl: 1.6e-9 between 1 and 3 processes with the
  // shared one, 3e-11 with this).
  invert_v_matrix(rec::molecule.name, rec::basis2.name, "", "Vmm", "sm", s.fit_threshold, true);
  dhf_three_index_integrals(*basis, *fit, rec::qnn_4c.name, index_record, data_record, s.threshold);
  if (s.theory == "TEST_VMNN") {
    dhf_unpack_three_index(index_record, data_record, "Rmnn", true);
    dhf_ri_test_three_index("Rmnn", *basis, *fit);
    end_test_run();
  }

  if (master) {
    // The record was allocated with 24 pf bytes; the packed V^-1 is taken from its first 8 pf.
    dic_read("Vmm", 0, vinv.data(), 8 * pf);
    dic_read(rec::orbitals_ca.name, 0, C.data(), 16 * nn);
    dic_read(rec::orbitals_ea.name, 0, e.data(), 8 * i64{n});
  }
  // Runs where the matrices are, after the start vectors have been read. The other nodes carry 0
  // in negative.
  const int negative = master ? dhf_electronic_start(S.data(), H.data(), C.data(), e.data(), n) : 0;
  dhf_scf_settings scf;
  scf.n = n, scf.nocc = nocc, scf.enuc = enuc, scf.convergence = s.convergence;
  scf.limit = s.iterations;
  const dhf_scf_result result = dhf_scf_ri(scf, S.data(), H.data(), vinv.data(), nfit, C.data(),
                                           e.data(), D.data(), F.data());
  dhf_store_spinors(S.data(), C.data(), e.data(), n, s.nc, s.no, negative, s.save);
  // result.energy stays the SCF value while energy may gain e2 on node 0: -100.0 and -0.2 are
  // stored as energy -100.2 and escf -100.0.
  double energy = result.energy;
  if (s.theory == "RIMP2") {
    dhf_mp2_ri_settings mp2;
    mp2.n = n, mp2.nc = s.nc, mp2.no = s.no, mp2.nfit = nfit;
    const double e2 = dhf_mp2_ri(mp2, vinv.data(), C.data(), e.data(), energy);
    if (master) energy += e2;
  }
  // Freed only now because dhf_mp2_ri still reads both. They exist on every node, whereas the
  // records freed below belong to node 0.
  dic_free(data_record);
  dic_free(index_record);
  if (master) {
    dic_free(rec::qnn_4c.name);
    dic_free("Vmm");
    dic_free("sm");
    dic_put(rec::energy, energy);
    dic_put(rec::escf, result.energy);
    const double gmax[2] = {result.gradient, 0.0};
    dic_put_array(rec::scf_gmax, gmax);
  }
}

} // namespace molvane
