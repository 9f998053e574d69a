#include "scf/scf_dft_fit.h"

#include "chem/records.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_overlap.h"
#include "integrals/two_electron/fit_metric.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

void require_n3fit(const scf_fit_metric& fit) {
  scf_fit_require_n3fit(fit.mode, fit.n3fit);
}

} // namespace

void scf_fit_require_n3fit(int mode, int n3fit) {
  if (mode == 'S' && n3fit == 0)
    mp_fatal("\n fit=S: the overlap-metric fit needs the three-index overlap terms (n3fit of "
             "$scf is 0)\n");
}

scf_fit_metric scf_fit_metric_load(int nf, int mode, int n3fit) {
  scf_fit_metric fit;
  fit.nf = nf;
  fit.mode = mode;
  fit.n3fit = n3fit;
  if (!mp_master()) return fit;
  fit.factor.resize(packed_size(nf));
  fit.s.resize(nf);
  fit.p.resize(nf);
  dic_read(rec::inv_a.name, 0, fit.factor.data(), 8 * packed_size(nf));
  dic_read(rec::fit_s.name, 0, fit.s.data(), 8 * i64{nf});
  dic_read(rec::fit_p.name, 0, fit.p.data(), 8 * i64{nf});
  fit.sigma = vec_dot(fit.s.data(), fit.p.data(), nf);
  return fit;
}

void scf_fit_factor(double* A, const basis_record& fit_basis, const char* metric) {
  const int nf = fit_basis.nbasis;
  // Pivot k of the factor is the part of A_kk left once function k is
  // projected on the functions before it: d_k / A_kk is the squared sine of
  // the angle between function k and their span. Rounding leaves an error of
  // a few 1e-16 A_kk in it, so below 1e-12 A_kk the pivot carries at most
  // three or four digits and A^-1 amplifies the rounding of every right-hand
  // side by more than 1e12: the fit is then meaningless, not merely poor. Sound sets stay far
  // above it: the def2 J-fitting set of water, caffeine and cholesterol has its smallest
  // ratio at 8e-3, 1e-3 and 3e-4 in the Coulomb metric (6e-3 or more in the overlap metric).
  std::vector<double> diagonal(nf);
  for (int k = 0; k < nf; ++k) diagonal[k] = A[packed_slot(k, k)];
  packed_factor(A, nf);
  for (int k = 0; k < nf; ++k) {
    const double pivot = A[packed_slot(k, k)];
    if (pivot > 1e-12 * diagonal[k]) continue;
    int atom = 0;
    while (atom + 1 < fit_basis.atoms && fit_basis.atom_first[atom + 1] <= k) ++atom;
    mp_fatal("\n the fitting basis is near-dependent in the %s metric: its function %d (atom "
             "%d) keeps %.3e of its norm against the functions before it\n",
             metric, k + 1, atom + 1, diagonal[k] != 0.0 ? pivot / diagonal[k] : pivot);
  }
}

void scf_fit_densities(const scf_fit_metric& fit, const basis_record& basis,
                       const basis_record& fit_basis, const double* D, int count, double threshold,
                       bool coulomb_rhs, double* c, double* g, double* q, const double* shared) {
  const int nf = fit.nf;
  const bool master = mp_master();
  if (fit.overlap()) {
    require_n3fit(fit);
    int3c_overlap_fit_rhs(basis, fit_basis, D, c, q, count, threshold);
    if (coulomb_rhs) {
      if (fit.store != nullptr && fit.store->held())
        scf_fit_store_rhs(*fit.store, D, g, count);
      else
        int3c_coulomb_fit_rhs(basis, fit_basis, D, g, count, threshold);
    }
    if (!master) return;
    packed_solve(fit.factor.data(), c, c, nf, count);
    for (int i = 0; i < count; ++i) {
      double* ci = c + i64{i} * nf;
      const double shift = (q[i] - vec_dot(fit.s.data(), ci, nf)) / fit.sigma;
      vec_axpy(ci, fit.p.data(), shift, nf);
    }
    return;
  }
  if (fit.components != 0)
    int3c_coulomb_fit_rhs_comp(basis, fit_basis, D, g, count, 1, threshold);
  else if (fit.stored())
    scf_fit_store_rhs(*fit.store, D, g, count, shared);
  else
    int3c_coulomb_fit_rhs(basis, fit_basis, D, g, count, threshold);
  if (master) packed_solve(fit.factor.data(), c, g, nf, count);
}

void scf_fit_coulomb_matrix(const scf_fit_metric& fit, const basis_record& basis,
                            const basis_record& fit_basis, double* J, const double* c, int count,
                            double threshold) {
  if (fit.components != 0)
    int3c_coulomb_matrix_comp(basis, fit_basis, J, c, count, 1, threshold);
  else
    scf_fit_coulomb_matrix_plain(fit, basis, fit_basis, J, c, count, threshold);
}

void scf_fit_coulomb_matrix_plain(const scf_fit_metric& fit, const basis_record& basis,
                                  const basis_record& fit_basis, double* J, const double* c,
                                  int count, double threshold) {
  if (fit.store != nullptr && fit.store->held())
    scf_fit_store_matrix(*fit.store, J, c, count, fit.collect_region);
  else
    int3c_coulomb_matrix(basis, fit_basis, J, c, count, threshold);
}

void scf_fit_coulomb_residual(const basis_record& fit_basis, const double* c, double* g,
                              int count) {
  const int nf = fit_basis.nbasis;
  const bool master = mp_master();
  if (master) vec_scale(g, -1.0, i64{nf} * count);
  fit2c_metric_apply(fit_basis, c, g, count);
  if (master) vec_scale(g, -1.0, i64{nf} * count);
}

void scf_fit_potentials(const scf_fit_metric& fit, double* f, const double* e, int ne, double* u,
                        int count) {
  const int nf = fit.nf;
  for (int i = 0; i < count; ++i) {
    double* fi = f + i64{i} * nf;
    const double* ei = e + i64{i % ne} * nf;
    if (fit.overlap()) {
      require_n3fit(fit);
      vec_axpy(fi, ei, 1.0, nf);
      packed_solve(fit.factor.data(), fi, fi, nf, 1);
      u[i] = vec_dot(fit.s.data(), fi, nf) / fit.sigma;
      vec_axpy(fi, fit.p.data(), -u[i], nf);
    } else {
      packed_solve(fit.factor.data(), fi, fi, nf, 1);
      vec_axpy(fi, ei, 1.0, nf);
      u[i] = 0.0;
    }
  }
}

} // namespace molvane
