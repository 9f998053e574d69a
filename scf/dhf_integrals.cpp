/*
 * Runs the integral passes and the matching gradient passes in timed sections, leaving the
 * arithmetic to the integral routines it calls. Matrices pass through one scratch array that has
 * storage on node 0 only, while two-electron data pass between steps in named records. The
 * one-electron gradient must run before the two-electron one, because it starts the array that the
 * latter adds to.
 */
#include "scf/dhf_integrals.h"

#include "chem/records.h"
#include "integrals/one_electron/int1e_dirac.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/eri_grad_stored.h"
#include "integrals/two_electron/eri_step.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_one = "One-Electron Integrals";
constexpr const char* timer_one_gradient = "One-Electron Gradient";
constexpr const char* timer_two_gradient = "Two-Electron Gradient";

} // namespace

double dhf_one_electron_integrals(const molecule& mol, const basis_record& basis, cdouble* S,
                                  cdouble* T, cdouble* H, double threshold) {
  const bool master = mp_master();
  timer(timer_one, '0');
  if (master) std::printf("\n S,T,V Integrals:\n");
  const double enuc = nuc_repulsion(nullptr, nullptr, mol.xyz, mol.charge, mol.atoms);
  const int n = 2 * basis.nbasis;
  const i64 p = packed_size(n);
  // Off node 0 the array has length zero, so the copies below are limited to the master.
  mem_array<cdouble> work(master ? p : 0);
  int1e_dirac_terms(basis, work.data(), threshold);
  if (master) vec_copy_complex(S, work.data(), p);
  int1e_dirac_terms_b(basis, work.data(), threshold);
  if (master) vec_copy_complex(T, work.data(), p);
  // H = T~ + V builds on the T~ still in work from the call before, so T is copied out first and
  // work must not be cleared in between.
  int1e_nuclear_attraction_4c(mol, basis, work.data(), threshold);
  if (master) vec_copy_complex(H, work.data(), p);
  timer(timer_one, 'r');
  return enuc;
}

void dhf_two_electron_integrals(std::string_view estimate_record, std::string_view integral_record,
                                double threshold) {
  two_electron_integrals(rec::molecule.name, rec::basis.name, estimate_record, integral_record, {},
                         2, 0, 1, threshold);
}

void dhf_one_electron_gradient(const molecule& mol, const basis_record& basis, const cdouble* D,
                               const cdouble* W, double* gradient, double threshold) {
  timer(timer_one_gradient, '0');
  // Has to come first: it sets the gradient, and the three calls after it add their terms.
  nuc_repulsion(gradient, nullptr, mol.xyz, mol.charge, mol.atoms);
  int1e_dirac_gradient(basis, W, gradient, threshold);
  int1e_dirac_gradient_b(basis, D, gradient, threshold);
  int1e_nuclear_attraction_gradient_4c(mol, basis, D, gradient, threshold);
  timer(timer_one_gradient, 'r');
}

void dhf_two_electron_gradient(const basis_record& basis, std::string_view density_record,
                               double* gradient, double threshold) {
  timer(timer_two_gradient, '0');
  // The record must already have been rewritten with the two-particle density, as this pass
  // contracts whatever values it finds there.
  eri_grad_4c(density_record, basis, gradient, threshold);
  timer(timer_two_gradient, 'r');
}

} // namespace molvane
