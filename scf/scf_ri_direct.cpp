/*
 * Runs the density-fitted Coulomb steps and the (m|no) pass with integrals computed during the
 * call, passing data between steps through named records. Each entry point that needs integrals
 * loads the molecule and bases afresh. In the two fit routines node 0 alone holds full-size
 * arrays, while every node enters the integral call between the read and the write. The Coulomb
 * routine chains those two routines around a metric solve on node 0.
 */
#include "scf/scf_ri_direct.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/scf_ri_kernels.h"

#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

struct loaded {
  // Must stay declared before the bases: members are initialised in declaration order, and both
  // basis loads dereference mol.
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis, fit;
  explicit loaded(const scf_ri_direct_names& r)
      : mol(mol_load(true, r.molecule)), basis(basis_load(true, r.basis, *mol)),
        fit(basis_load(true, r.fit, *mol)) {}
};

} // namespace

void scf_ri_density_to_fit_direct(std::string_view out, std::string_view densities,
                                  const scf_ri_direct_names& names, int k, int four,
                                  double threshold) {
  const loaded in(names);
  const i64 P = packed_size(in.basis->nbasis), M = in.fit->nbasis;
  // With k = 2 and M = 100, gamma has 201 doubles on node 0 and one elsewhere; the extra element
  // keeps the size above zero. Record lengths are in bytes, hence the factor 8.
  mem_array<double> D(mp_master() ? k * P + 1 : 1), gamma(mp_master() ? k * M + 1 : 1);
  if (mp_master()) dic_read(densities, 0, D.data(), 8 * k * P);
  if (four == 0)
    int3c_coulomb_fit_rhs(*in.basis, *in.fit, D.data(), gamma.data(), k, threshold);
  else
    int3c_coulomb_fit_rhs_comp(*in.basis, *in.fit, D.data(), gamma.data(), k, 1, threshold);
  if (mp_master()) dic_write(out, 0, gamma.data(), 8 * k * M);
}

void scf_ri_fit_to_matrix_direct(std::string_view out, std::string_view vectors,
                                 const scf_ri_direct_names& names, int k, int four,
                                 double threshold) {
  const loaded in(names);
  const i64 P = packed_size(in.basis->nbasis), M = in.fit->nbasis;
  mem_array<double> J(mp_master() ? k * P + 1 : 1), c(mp_master() ? k * M + 1 : 1);
  if (mp_master()) {
    dic_read(vectors, 0, c.data(), 8 * k * M);
    vec_fill(J.data(), 0.0, k * P);
  }
  if (four == 0)
    int3c_coulomb_matrix(*in.basis, *in.fit, J.data(), c.data(), k, threshold);
  else
    int3c_coulomb_matrix_comp(*in.basis, *in.fit, J.data(), c.data(), k, 1, threshold);
  if (mp_master()) dic_write(out, 0, J.data(), 8 * k * P);
}

void scf_ri_direct_pass(std::string_view X, std::string_view orbitals,
                        const scf_ri_direct_names& names, int first, int count, int mode, int four,
                        double threshold, const scf_ri_fit_out& fit) {
  const loaded in(names);
  const ri3c_plan_tables tables(names.plan, names.neighbours, in.mol->atoms);
  const ri3c_mno_call call{
      X,     orbitals, *in.basis, *in.fit,  tables.plan(), tables.neighbours(), first,
      count, four,     threshold, fit.sets, fit.weights,   fit.vectors};
  // Only 0 selects the contraction; any other mode stores.
  if (mode == 0)
    ri3c_contract_mno(call);
  else
    ri3c_store_mno(call);
}

void scf_ri_coulomb_direct(std::string_view J, std::string_view A, std::string_view B,
                           std::string_view DJ, std::string_view dJ, std::string_view metric,
                           const scf_ri_direct_names& names, int n, int nfit, int four,
                           double threshold, const double* gamma) {
  if (mp_master()) {
    const i64 p = packed_size(n);
    // A and B are read into separate halves and summed into the first, so naming one record twice
    // gives twice that density.
    mem_array<double> D(2 * p + 1);
    dic_read(A, 0, D.data(), 8 * p);
    dic_read(B, 0, D.data() + p, 8 * p);
    vec_axpy(D.data(), D.data() + p, 1.0, p);
    dic_write(DJ, 0, D.data(), 8 * p);
  }
  // This call is collective and reads DJ, so the sum must be written first and all nodes must
  // agree on whether gamma is null.
  if (!gamma) scf_ri_density_to_fit_direct(dJ, DJ, names, 1, four, threshold);
  if (mp_master()) {
    mem_array<double> fit(i64{nfit} + 1), c(i64{nfit} + 1);
    if (gamma)
      vec_copy(fit.data(), gamma, nfit);
    else
      dic_read(dJ, 0, fit.data(), 8 * i64{nfit});
    scf_ri_apply_inverse_metric(metric, nfit, fit.data(), c.data(), 1);
    // Replaces the fit vector that dJ may hold from the step above with the coefficients, which
    // the final call reads back as its input.
    dic_write(dJ, 0, c.data(), 8 * i64{nfit});
  }
  scf_ri_fit_to_matrix_direct(J, dJ, names, 1, four, threshold);
}

} // namespace molvane
