/*
 * Builds the nuclear gradient in steps that meet in one dictionary record. The one-electron entry
 * points start it from the nuclear repulsion; the metric and three-index entry points read it, add
 * their terms and write it back. The one-electron step therefore has to come first, since it
 * overwrites what the others accumulate. Molecule and bases are loaded on every node, the matrices
 * read here go to node 0 only, and all nodes share the contractions. The `_terms` functions work
 * on a caller's arrays instead and leave the gradient record alone.
 */
#include "integrals/two_electron/gradient_steps.h"

#include "chem/ecp.h"
#include "integrals/one_electron/ecp_local.h"
#include "integrals/one_electron/ecp_semilocal.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/fit2c_pair_fit_grad.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "integrals/two_electron/ri3c_grad.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_one_electron = "One-Electron Gradient";
constexpr const char* timer_ecp = "ECP Gradient";
constexpr const char* timer_coulomb = "Coulomb-type Gradient";
constexpr const char* timer_pair_fit = "Two-Center Fit Gradient";

// The field on every node (node 0's values); zero without one.
void broadcast_field(const double* field, double f[3]) {
  // Clearing first gives a defined zero field when node 0 has none, and on the nodes whose own
  // pointer is ignored. After the broadcast every node takes the same branch in add_field_term.
  f[0] = f[1] = f[2] = 0.0;
  if (mp_master() && field) std::copy(field, field + 3, f);
  mp_bcast(f, 3);
}

// gradient += -F . d/dR sum D <r> + Z_a F (the field acts on the electrons through -F . r and on
// the nuclei through +F . Z R); <r> the dipole matrices of the Hamiltonian `four` (0 or 1), as
// the one-electron step put them into H. Collective.
void add_field_term(const molecule& mol, const basis_record& basis, const double* D,
                    const double field[3], double* gradient, int four, double threshold) {
  // All nodes hold the same three values here, so they all leave or all enter the collective
  // integrals; a test on values that differed between nodes could leave some of them waiting.
  if (!(std::max({std::fabs(field[0]), std::fabs(field[1]), std::fabs(field[2])}) > 0)) return;
  const int atoms = mol.atoms;
  // Three blocks of 3 atoms values, one per dipole component e. With 2 atoms, the derivative of
  // the y dipole (e = 1) along z of the second atom (x = 5) sits at 1 * 6 + 5 = 11.
  mem_array<double> dipole_derivatives(9 * i64{atoms});
  if (four == 0)
    int1e_2nd_derivatives(basis, D, dipole_derivatives.data(), threshold);
  else
    int1e_rel_dipole_derivatives(basis, D, dipole_derivatives.data(), threshold);
  // The other nodes were needed for the integrals only; the term is applied once, on node 0, where
  // the result is kept.
  if (!mp_master()) return;
  for (int x = 0; x < 3 * atoms; ++x)
    for (int e = 0; e < 3; ++e) gradient[x] -= dipole_derivatives[e * 3 * atoms + x] * field[e];
  // The nuclear energy is linear in R_a, so its derivative does not depend on the geometry: charge
  // 8 in a z field of 0.001 adds 0.008 to element 3a + 2.
  for (int a = 0; a < atoms; ++a)
    for (int c = 0; c < 3; ++c) gradient[3 * a + c] += mol.charge[a] * field[c];
}

// The loaded molecule and basis, and node 0's gradient (the nuclear repulsion), D and W.
struct one_electron_inputs {
  // The declaration order matters: basis_load needs *mol, and the array lengths need mol->atoms
  // and basis->nbasis. Destruction runs the other way, which suits a pool that expects releases in
  // reverse order.
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis;
  mem_array<double> gradient, D, W;

  explicit one_electron_inputs(const one_electron_gradient_names& r)
      : mol(mol_load(true, r.molecule)), basis(basis_load(true, r.basis, *mol)),
        gradient(3 * i64{mol->atoms}), D(mp_master() ? size() + 1 : 1),
        W(mp_master() ? size() + 1 : 1) {
    // Other nodes stop with one-element D and W, which serve only as valid pointers for the
    // collective calls; their gradient still has full length.
    if (!mp_master()) return;
    nuc_repulsion(gradient.data(), nullptr, mol->xyz, mol->charge, mol->atoms);
    dic_read(r.D, 0, D.data(), 8 * size());
    dic_read(r.W, 0, W.data(), 8 * size());
  }
  // The widening to 64 bits comes before the product, because n (n + 1) passes the 32-bit limit
  // from n = 46341 on. For n = 7 the packed length is 28, so D and W are read as 224 bytes each.
  i64 size() const { return i64{basis->nbasis} * (basis->nbasis + 1) / 2; }
  void write(std::string_view name) const {
    if (mp_master()) dic_write(name, 0, gradient.data(), 8 * 3 * i64{mol->atoms});
  }
};

} // namespace

void one_electron_gradient_terms(const molecule& mol, const basis_record& basis,
                                 std::string_view ecp_record, const double* W, const double* D,
                                 const double* field, double* gradient, double threshold) {
  // The array that takes the nuclear-attraction term's separate nuclear part (not used further)
  // starts as the gradient's content on entry.
  mem_array<double> nuclear_terms(3 * i64{mol.atoms});
  if (mp_master()) vec_copy(nuclear_terms.data(), gradient, 3 * mol.atoms);
  timer(timer_one_electron, '0');
  // W carries its sign (minus the occupied C C^T F C C^T), so the overlap term is added.
  int1e_overlap_deriv_contract(basis, W, gradient, threshold);
  int1e_kinetic_deriv_contract(basis, D, gradient, threshold);
  int1e_nuclear_attraction_gradient(mol, basis, D, gradient, nuclear_terms.data(), threshold);
  double f[3];
  broadcast_field(field, f);
  add_field_term(mol, basis, D, f, gradient, 0, threshold);
  timer(timer_one_electron, 'r');

  // Leaving before the second timer is touched keeps its report line out of runs without core
  // potentials.
  if (ecp_record.empty()) return;
  timer(timer_ecp, '0');
  const std::vector<ecp_entry> entries = ecp_load_entries(ecp_record, mol.atoms);
  // The semi-local and the local part are separate contributions to the same sum, taken from one
  // list of entries; the gradient is complete only with both.
  ecp_gradient(entries, basis, D, gradient);
  ecp_local_gradient(entries, basis, D, gradient);
  timer(timer_ecp, 'r');
}

void one_electron_gradient(const one_electron_gradient_names& r, const double* field,
                           double threshold) {
  // The constructor has already put the nuclear repulsion into in.gradient, so the terms are added
  // on top of it and the later write stores the full sum.
  one_electron_inputs in(r);
  one_electron_gradient_terms(*in.mol, *in.basis, r.ecp, in.W.data(), in.D.data(), field,
                              in.gradient.data(), threshold);
  in.write(r.gradient);
}

void one_electron_gradient_terms_rel(const molecule& mol, const basis_record& basis,
                                     const double* W, const double* D, const double* field,
                                     double* gradient, double threshold) {
  timer(timer_one_electron, '0');
  // W belongs with the overlap derivative and D with the kinetic and attraction derivatives. Both
  // are packed arrays of equal length, so exchanging them would go unnoticed by the compiler.
  int1e_rel_gradient(basis, W, gradient, 1, threshold);
  int1e_rel_gradient_b(basis, D, gradient, 1, threshold);
  int1e_nuclear_attraction_gradient_rel(mol, basis, D, gradient, 1, threshold);
  double f[3];
  broadcast_field(field, f);
  // The 1 selects the dipoles of the relativistic Hamiltonian, the ones the field was coupled to
  // in H; the plain dipoles would make the gradient inconsistent with the energy.
  add_field_term(mol, basis, D, f, gradient, 1, threshold);
  timer(timer_one_electron, 'r');
}

void one_electron_gradient_rel(const one_electron_gradient_names& r, const double* field,
                               double threshold) {
  one_electron_inputs in(r);
  one_electron_gradient_terms_rel(*in.mol, *in.basis, in.W.data(), in.D.data(), field,
                                  in.gradient.data(), threshold);
  in.write(r.gradient);
}

namespace {

// Node 0: gradient += d/dR sum PMM V with PMM read from its record. Collective.
void add_metric_term(std::string_view pmm, const basis_record& fit, double* gradient) {
  const i64 q = i64{fit.nbasis} * (fit.nbasis + 1) / 2;
  // A fit basis of 100 functions needs 5050 doubles on node 0. One element is enough elsewhere,
  // because the packed routine reads M on node 0 and sends out the strips itself.
  mem_array<double> M(mp_master() ? q + 1 : 1);
  if (mp_master()) dic_read(pmm, 0, M.data(), 8 * q);
  fit2c_metric_gradient_packed(fit, M.data(), gradient);
}

} // namespace

// Reads the gradient record, adds the metric term and writes it back under the same name, so a
// repeated call counts the term twice. It complements coulomb_type_gradient_mno;
// coulomb_type_gradient already includes this term.
void fit_metric_gradient(std::string_view pmm, std::string_view gradient_name,
                         std::string_view molecule_name, std::string_view fit_name) {
  timer(timer_coulomb, '0');
  timer(timer_coulomb, '-');
  const pool_ptr<molecule> mol(mol_load(true, molecule_name));
  const pool_ptr<basis_record> fit(basis_load(true, fit_name, *mol));
  mem_array<double> gradient(3 * i64{mol->atoms});
  if (mp_master()) dic_read(gradient_name, 0, gradient.data(), 8 * 3 * i64{mol->atoms});
  add_metric_term(pmm, *fit, gradient.data());
  if (mp_master()) dic_write(gradient_name, 0, gradient.data(), 8 * 3 * i64{mol->atoms});
  timer(timer_coulomb, '+');
}

namespace {

// Every node's molecule and both bases, node 0's gradient read from its record.
struct coulomb_inputs {
  // Unlike one_electron_inputs, this starts from an existing record, which must hold 3 doubles per
  // atom: 72 bytes for 3 atoms.
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis, fit;
  mem_array<double> gradient;
  coulomb_inputs(std::string_view molecule_name, std::string_view basis_name,
                 std::string_view fit_name, std::string_view gradient_name)
      : mol(mol_load(true, molecule_name)), basis(basis_load(true, basis_name, *mol)),
        fit(basis_load(true, fit_name, *mol)), gradient(3 * i64{mol->atoms}) {
    if (mp_master()) dic_read(gradient_name, 0, gradient.data(), 8 * 3 * i64{mol->atoms});
  }
  void write(std::string_view name) const {
    if (mp_master()) dic_write(name, 0, gradient.data(), 8 * 3 * i64{mol->atoms});
  }
};

} // namespace

void coulomb_type_gradient(const coulomb_type_gradient_names& r, int four, int v_alg,
                           double threshold, double ricut) {
  timer(timer_coulomb, '0');
  coulomb_inputs in(r.molecule, r.basis, r.fit, r.gradient);
  const int atoms = in.mol->atoms;
  add_metric_term(r.pmm, *in.fit, in.gradient.data());
  // The coefficient name alone switches this term on, so the index name has to be set together
  // with it.
  if (!r.pair_fit_coefficients.empty()) {
    timer(timer_pair_fit, '0');
    fit2c_pair_fit_gradient(r.pair_fit_coefficients, r.pair_fit_index, *in.basis, *in.fit,
                            in.gradient.data(), four, threshold, ricut);
    timer(timer_pair_fit, 'r');
  }
  // Kept in scope until the integrals are done, since `call` takes its plan and neighbour table
  // from this object.
  const ri3c_plan_tables tables(r.plan, r.neighbours, atoms);
  const ri3c_grad_call call{r.weights,          r.index,       *in.basis,           *in.fit,
                            in.gradient.data(), tables.plan(), tables.neighbours(), four,
                            threshold};
  // Both drivers receive the same call and add the same term to in.gradient; v_alg picks the
  // algorithm, and any non-zero value means the shell version.
  if (v_alg != 0)
    ri3c_grad_shells(call);
  else
    ri3c_grad_prim(call);
  in.write(r.gradient);
  timer(timer_coulomb, 'r');
}

void coulomb_type_gradient_mno(const coulomb_type_gradient_names& r, std::string_view orbitals,
                               int first, int count, int four, double threshold) {
  timer(timer_coulomb, '0');
  coulomb_inputs in(r.molecule, r.basis, r.fit, r.gradient);
  const int atoms = in.mol->atoms;
  const ri3c_plan_tables tables(r.plan, r.neighbours, atoms);
  // The weights go in with a range of orbitals: first = 5 and count = 10 cover orbitals 5 to 14.
  ri3c_grad_mno({r.weights, orbitals, *in.basis, *in.fit, in.gradient.data(), tables.plan(),
                 tables.neighbours(), first, count, four, threshold});
  in.write(r.gradient);
  timer(timer_coulomb, 'r');
}

void coulomb_type_gradient_fit(std::string_view vectors, std::string_view densities,
                               std::string_view gradient_name, std::string_view molecule_name,
                               std::string_view basis_name, std::string_view fit_name, int k,
                               int four, double threshold) {
  coulomb_inputs in(molecule_name, basis_name, fit_name, gradient_name);
  const i64 P = i64{in.basis->nbasis} * (in.basis->nbasis + 1) / 2, M = in.fit->nbasis;
  // Both arrays hold their k members end to end, density s from s P and vector s from s M, and the
  // two records must list them in the same order. With 7 basis functions, 30 fit functions and k =
  // 2 that is 56 and 60 doubles.
  mem_array<double> D(mp_master() ? k * P + 1 : 1), c(mp_master() ? k * M + 1 : 1);
  if (mp_master()) {
    dic_read(densities, 0, D.data(), 8 * k * P);
    dic_read(vectors, 0, c.data(), 8 * k * M);
  }
  if (four == 0)
    int3c_coulomb_fit_gradient_b(*in.basis, *in.fit, in.gradient.data(), D.data(), c.data(), k,
                                 threshold);
  else
    int3c_coulomb_fit_gradient(*in.basis, *in.fit, in.gradient.data(), D.data(), c.data(), k, 1,
                               threshold);
  in.write(gradient_name);
}

} // namespace molvane
