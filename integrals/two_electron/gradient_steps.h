// The gradient steps of the density-fitted methods: the record `Gradient` (x, y, z per atom,
// hartree/bohr, node 0) started by the one-electron step and completed by the fit-metric and
// three-index steps. All are collective (every node the same call); records are read and
// written on node 0.
//
// one_electron_gradient_terms(mol, basis, ecp, W, D, field, gradient, t): node 0's gradient +=
//   sum W dS/dR + sum D dT/dR + sum D dV/dR (W the energy-weighted density with its sign,
//   -sum C_occ C_occ^T F C_occ C_occ^T), then with a field F (any component not 0, read on node
//   0) -F . d/dR sum D <r> + Z_a F, under the timer "One-Electron Gradient" (reset and
//   reported); with a core-potential record the semi-local and local terms with D under "ECP
//   Gradient". The Hartree-Fock gradient (hf_gradient_direct.h) takes its one-electron part
//   from here too.
// one_electron_gradient(names, field, t): `gradient` := the nuclear repulsion gradient plus the
//   terms above from the records D and W (written whole).
// one_electron_gradient_rel(names, field, t): the scalar-relativistic Hamiltonian (four = 1):
//   nuclear repulsion, d/dR sum W S~ + sum D T~ + sum D (V + G/4) and the field term with the
//   combined dipoles D~ (the one-electron step adds -F . D~ to H); core potentials are refused
//   with this Hamiltonian before any integral. one_electron_gradient_terms_rel(mol, basis, W, D,
//   field, gradient, t) adds the same terms but the nuclear repulsion for node 0's W and D (the
//   TDDFT gradient's relaxed matrices).
// fit_metric_gradient(PMM, gradient, molecule, fit basis): gradient += d/dR sum_PQ PMM_PQ
//   (P|Q) (fit2c_metric_gradient_packed), under "Coulomb-type Gradient" (no report line).
// coulomb_type_gradient(names, four, v_alg, t, ricut): "Coulomb-type Gradient" reset; the
//   metric term of PMM; with a pair-fit index and weight record (names.pair_fit_*) the
//   derivative of the pair-atomic fit contracted with the weights (fit2c_pair_fit_gradient,
//   timer "Two-Center Fit Gradient"); the plan and neighbour table (node 0, broadcast); the
//   derivative three-index integrals contracted with the weight record, laid out like the stored
//   data record (ri3c_grad_shells when v_alg != 0, else ri3c_grad_prim); the gradient written back;
//   the timer's report line.
// coulomb_type_gradient_mno(names, orbitals, first, count, four, t): the integral-direct form
//   of the three-index term: "Coulomb-type Gradient" reset; the plan and table (node 0,
//   broadcast); the derivative integrals contracted with the (m|no) weight record
//   `names.weights` back-transformed with orbitals first .. first + count - 1 of `orbitals`
//   (ri3c_grad_mno); no metric term (fit_metric_gradient adds it); the timer's report line.
// coulomb_type_gradient_fit(vectors, densities, gradient, molecule, basis, fit, k, four, t):
//   gradient += d/dR sum_s c_s . gamma(D_s) for k packed densities and k fit vectors (node 0's
//   records; int3c_coulomb_fit_gradient_b, with four != 0 the one-component form); no timer
//   line of its own.
//
// Tests: tests/integrals/test_ri3c_grad.cpp (the fit step), tests/integrals/test_gradient_steps.cpp
// (the one-electron step against the Hartree-Fock gradient's, the field term, the metric term
// against central differences of sum PMM V) and tests/e2e/test_ridft.py.
#pragma once

#include "chem/basis.h"
#include "chem/molecule.h"

#include <string_view>

namespace molvane {

void one_electron_gradient_terms(const molecule& mol, const basis_record& basis,
                                 std::string_view ecp_record, const double* W, const double* D,
                                 const double* field, double* gradient, double threshold);

struct one_electron_gradient_names {
  std::string_view molecule = "Molecule", basis = "Basis", ecp; // ecp empty: none
  std::string_view D = "D", W = "W", gradient = "Gradient";
};
void one_electron_gradient(const one_electron_gradient_names& names, const double* field,
                           double threshold);
void one_electron_gradient_terms_rel(const molecule& mol, const basis_record& basis,
                                     const double* W, const double* D, const double* field,
                                     double* gradient, double threshold);
void one_electron_gradient_rel(const one_electron_gradient_names& names, const double* field,
                               double threshold);

void fit_metric_gradient(std::string_view pmm, std::string_view gradient,
                         std::string_view molecule_name, std::string_view fit_name);

struct coulomb_type_gradient_names {
  std::string_view molecule = "Molecule", basis = "Basis", fit = "Basis2";
  std::string_view plan = "Kpr", neighbours = "Krr";
  std::string_view pair_fit_index, pair_fit_coefficients; // empty: none
  std::string_view index = "IMNN", weights = "VMNN", pmm = "PMM", gradient = "Gradient";
};
void coulomb_type_gradient(const coulomb_type_gradient_names& names, int four, int v_alg,
                           double threshold, double ricut);
// names.weights is the (m|no) record; index and pmm are not used.
void coulomb_type_gradient_mno(const coulomb_type_gradient_names& names, std::string_view orbitals,
                               int first, int count, int four, double threshold);
void coulomb_type_gradient_fit(std::string_view vectors, std::string_view densities,
                               std::string_view gradient, std::string_view molecule,
                               std::string_view basis, std::string_view fit, int k, int four,
                               double threshold);

} // namespace molvane
