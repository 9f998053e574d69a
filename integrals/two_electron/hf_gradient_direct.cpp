/*
 * Assembles the gradient of a Hartree-Fock determinant, or of an excited state built on it, in one
 * pass. Node 0 loads the spin densities and the energy-weighted density, folds a state's changes
 * into the totals and starts the gradient with the nuclear repulsion. The totals feed the shared
 * one-electron terms. The separate spin, difference and transition matrices go to the direct
 * two-electron routine, whose term is not linear in the density. Both public overloads lead to the
 * same function and differ only in the state pointer.
 */
#include "integrals/two_electron/hf_gradient_direct.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/two_electron/eri_grad_direct.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/gradient_steps.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace molvane {
namespace {

constexpr const char* timer_two_electron = "Two-Electron Gradient";
constexpr const char* estimate_record = "QNN";
using i64 = std::int64_t;

} // namespace

namespace {

// Node 0 reads the reference records and, for an excited state, its slot of the state records:
// spin densities, their total D, W, and the state's difference densities and transition
// matrices (the gradient starts with the nuclear repulsion).
struct gradient_inputs {
  // Every node allocates the same lengths, but only node 0 fills the arrays from the records.
  // Without a state, the difference and transition arrays shrink to one element and hold nothing
  // to read.
  gradient_inputs(const molecule& mol, int n, std::string_view Da, std::string_view Db,
                  std::string_view W, const hf_gradient_state* state, int closed)
      : nspin(closed ? 1 : 2), P(i64{n} * (n + 1) / 2), N2(i64{n} * n),
        gradient(3 * i64{mol.atoms}), reference(nspin * P + 1), D(P + 1), w(P + 1),
        difference(state ? nspin * P + 1 : 1), transition(state ? nspin * N2 + 1 : 1) {
    if (!mp_master()) return;
    nuc_repulsion(gradient.data(), nullptr, mol.xyz, mol.charge, mol.atoms);
    dic_read(W, 0, w.data(), 8 * P);
    // A closed shell reads Da alone; the name Db is then ignored.
    for (int t = 0; t < nspin; ++t) dic_read(t == 0 ? Da : Db, 0, spin(t), 8 * P);
    if (state) {
      // Slots count from 0 in the records. For state 3 and n = 7, slot 2 starts at byte 8 * 2 * 28
      // = 448 in the packed records and at 8 * 2 * 49 = 784 in the dense ones.
      const i64 slot = state->state - 1;
      mem_array<double> weighted(P + 1);
      for (int t = 0; t < nspin; ++t) {
        dic_read(t == 0 ? state->dan : state->dbn, 8 * slot * P, change(t), 8 * P);
        dic_read(t == 0 ? state->dat : state->dbt, 8 * slot * N2, pair(t), 8 * N2);
        dic_read(t == 0 ? state->wan : state->wbn, 8 * slot * P, weighted.data(), 8 * P);
        // A closed-shell record holds half of the matrix and counts twice; open shells add alpha
        // and beta once each. With the sum already in w, the overlap term needs no second pass for
        // the state.
        vec_axpy(w.data(), weighted.data(), closed ? 2.0 : 1.0, P);
      }
      // The alpha part of the singlet's transition density.
      if (closed) vec_scale(pair(0), 1 / std::sqrt(2.0), N2);
    }
    // D is accumulated and needs a zero start. In a closed shell, 0.5 in Da and 0.01 in the
    // difference density give 1.0 + 0.02 = 1.02. The spin densities stay unchanged, as the
    // two-electron term needs them apart from the difference.
    std::fill(D.begin(), D.end(), 0.0);
    for (int t = 0; t < nspin; ++t) {
      vec_axpy(D.data(), spin(t), closed ? 2.0 : 1.0, P);
      if (state) vec_axpy(D.data(), change(t), closed ? 2.0 : 1.0, P);
    }
  }
  double* spin(int t) { return reference.data() + t * P; }
  double* change(int t) { return difference.data() + t * P; }
  double* pair(int t) { return transition.data() + t * N2; }

  // These lengths are declared before the arrays because the array initialisers use them.
  int nspin;
  i64 P, N2;
  mem_array<double> gradient, reference, D, w, difference, transition;
};

void gradient_direct(std::string_view molecule_record, std::string_view basis_name,
                     std::string_view ecp_record, std::string_view Da, std::string_view Db,
                     std::string_view W, const hf_gradient_state* state,
                     std::string_view gradient_record, const double* field, int closed,
                     double threshold) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  gradient_inputs in(*mol, basis->nbasis, Da, Db, W, state, closed);
  // One call with the summed matrices is enough, since these terms are linear in D and W.
  one_electron_gradient_terms(*mol, *basis, ecp_record, in.w.data(), in.D.data(), field,
                              in.gradient.data(), threshold);

  eri_counts counts(mp_nodes());
  timer(timer_two_electron, '0');
  const auto spins = static_cast<std::size_t>(in.nspin);
  // For a closed shell spin(1) is merely an address behind the alpha density. The span length
  // `spins` = 1 keeps it from being used, and the same holds for change(1) and pair(1) below.
  const double* const reference[2] = {in.spin(0), in.spin(1)};
  if (state) {
    const double* const change[2] = {in.change(0), in.change(1)};
    const double* const pair[2] = {in.pair(0), in.pair(1)};
    eri_grad_density(*basis, {{reference, spins}, {change, spins}, {pair, spins}},
                     in.gradient.data(), estimate_record, counts, threshold);
  } else {
    eri_grad_direct(*basis, {reference, spins}, in.gradient.data(), estimate_record, counts,
                    threshold);
  }
  timer(timer_two_electron, 'r');
  if (mp_master())
    dic_write(gradient_record, 0, in.gradient.data(), 8 * 3 * std::int64_t{mol->atoms});
}

} // namespace

void hf_gradient_direct(std::string_view molecule_record, std::string_view basis_name,
                        std::string_view ecp_record, std::string_view Da, std::string_view Db,
                        std::string_view W, std::string_view gradient_record, const double* field,
                        int closed, double threshold) {
  gradient_direct(molecule_record, basis_name, ecp_record, Da, Db, W, nullptr, gradient_record,
                  field, closed, threshold);
}

void hf_gradient_direct(std::string_view molecule_record, std::string_view basis_name,
                        std::string_view ecp_record, std::string_view Da, std::string_view Db,
                        std::string_view W, const hf_gradient_state& state,
                        std::string_view gradient_record, const double* field, int closed,
                        double threshold) {
  // The state is passed by address and needed only during the call, so a temporary will do.
  gradient_direct(molecule_record, basis_name, ecp_record, Da, Db, W, &state, gradient_record,
                  field, closed, threshold);
}

} // namespace molvane
