// Shared pieces of the analytic Hessian stages (resp_hessian.h): the work record names, the
// orbitals on node 0 and a few node-0 helpers.
#pragma once

#include "properties/resp_hessian.h"

#include "chem/basis.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace molvane::resp_hessian_detail {

using i64 = std::int64_t;

inline constexpr std::string_view rec_da1 = "da1", rec_db1 = "db1", rec_fa1 = "fa1",
                                  rec_fb1 = "fb1", rec_faa = "faa", rec_fbb = "fbb",
                                  rec_fab = "fab", rec_y = "Y", rec_x = "X";

// Node 0: the SCF orbitals of one spin (nbf x nbf column-major, occupied first) and their
// energies; elsewhere empty.
struct spin_orbitals {
  int nbf = 0, nocc = 0;
  std::vector<double> c, e;
  const double* occ() const { return c.data(); }
  const double* virt() const { return c.data() + i64{nbf} * nocc; }
  int nvirt() const { return nbf - nocc; }
  i64 nvo() const { return i64{nbf - nocc} * nocc; }
};

// Node 0 reads `Ca`/`ea` (spin 0) or `Cb`/`eb` (spin 1); nocc occupied orbitals.
spin_orbitals resp_load_orbitals(int spin, int nbf, int nocc);

// Node 0: creates a record of n doubles (or checks the size of an existing one), zeroed.
void resp_zero_record(std::string_view name, i64 n);

// Node 0, serial: C := beta C + alpha op(A) op(B) with dense column-major C (n x m).
void resp_mult(const double* A, int modeA, const double* B, int modeB, double* C, int n, int k,
               int m, double alpha, double beta);

// Node 0: the fit metric solve in place, count vectors of Nfit (record `invA`).
void resp_fit_solve(double* x, int nfit, int count);

// The orbital products of the model: plain (four = 0) or the one-component ones of the
// scalar-relativistic model (four = 1: product + 1/4 gradient product, int3c_coulomb.h).
// Fit vectors of `count` packed densities (written), Coulomb matrices of `count` coefficient
// vectors (added to). Collective.
void resp_fit_rhs(const resp_hessian_settings& s, const basis_record& basis,
                  const basis_record& fit, const double* D, double* out, int count);
void resp_coulomb_matrix(const resp_hessian_settings& s, const basis_record& basis,
                         const basis_record& fit, double* J, const double* c, int count);

// Node 0: H(i, j) += v for the packed lower triangle (either order of i, j).
inline void resp_packed_add(double* H, i64 i, i64 j, double v) {
  H[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i] += v;
}

} // namespace molvane::resp_hessian_detail
