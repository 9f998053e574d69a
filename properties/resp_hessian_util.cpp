/*
 * Thin helpers that join the record store, the serial matrix product, the fit solve and the
 * three-index integrals for the Hessian stages. The record and linear-algebra helpers do not test
 * the node themselves, so the caller keeps them to node 0; the orbital loader does test it and can
 * be called everywhere. The two integral wrappers pick the plain or the one-component routines
 * from s.four.
 */
#include "properties/resp_hessian_util.h"

#include "chem/records.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "linalg/mult.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <span>

namespace molvane::resp_hessian_detail {

spin_orbitals resp_load_orbitals(int spin, int nbf, int nocc) {
  spin_orbitals o;
  o.nbf = nbf;
  o.nocc = nocc;
  // Other nodes still get nbf and nocc, so nvirt() and nvo() work there although c and e stay
  // empty.
  if (!mp_master()) return o;
  o.c.resize(i64{nbf} * nbf);
  o.e.resize(nbf);
  dic_read_at(spin == 0 ? rec::orbitals_ca : rec::orbitals_cb, 0, std::span<double>(o.c));
  dic_read_at(spin == 0 ? rec::orbitals_ea : rec::orbitals_eb, 0, std::span<double>(o.e));
  return o;
}

void resp_zero_record(std::string_view name, i64 n) {
  dic_alloc(name, 8 * n);
  // The buffer holds at most 65536 doubles, so a large record needs no zero array of its own size:
  // n = 100000 goes out as 65536 and then 34464. With n = 0 the loop does not run.
  const std::vector<double> zero(std::min<i64>(n, 1 << 16), 0.0);
  for (i64 at = 0; at < n; at += static_cast<i64>(zero.size())) {
    const i64 len = std::min<i64>(n - at, static_cast<i64>(zero.size()));
    dic_write(name, 8 * at, zero.data(), 8 * len);
  }
}

void resp_mult(const double* A, int modeA, const double* B, int modeB, double* C, int n, int k,
               int m, double alpha, double beta) {
  mat_mult_serial(A, B, C, n, k, m, modeA, modeB, mode_dense, alpha, beta);
}

void resp_fit_solve(double* x, int nfit, int count) {
  std::vector<double> factor(packed_size(nfit));
  dic_read(rec::inv_a.name, 0, factor.data(), 8 * packed_size(nfit));
  packed_solve(factor.data(), x, x, nfit, count);
}

void resp_fit_rhs(const resp_hessian_settings& s, const basis_record& basis,
                  const basis_record& fit, const double* D, double* out, int count) {
  if (s.four == 0)
    int3c_coulomb_fit_rhs(basis, fit, D, out, count, s.threshold);
  else
    int3c_coulomb_fit_rhs_comp(basis, fit, D, out, count, 1, s.threshold);
}

void resp_coulomb_matrix(const resp_hessian_settings& s, const basis_record& basis,
                         const basis_record& fit, double* J, const double* c, int count) {
  if (s.four == 0)
    int3c_coulomb_matrix(basis, fit, J, c, count, s.threshold);
  else
    int3c_coulomb_matrix_comp(basis, fit, J, c, count, 1, s.threshold);
}

} // namespace molvane::resp_hessian_detail
