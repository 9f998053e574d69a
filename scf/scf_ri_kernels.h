// Density-fitted Coulomb and exchange kernels on the stored three-index records.
//
// Records: the (m|nn) index and data records of integrals/two_electron/ri3c_store.h (every node
// holds the blocks of its own shells), the (m|no) records of scf/ri_transform.h, the fit metric
// record (VMM: its first packed Nfit block V^-1 is read), packed symmetric matrices (N(N+1)/2),
// orbital blocks N x k (orbital at k N), fit vectors Nfit doubles one after another.
//
//   scf_ri_density_to_fit(index, data, densities, out, k)
//       out[s] = gamma_s, gamma_s(m) = sum_(mu, nu) (m|mu nu) D_s(mu, nu) for the k packed
//       densities (no metric);
//   scf_ri_density_row: one row's share of gamma, for walks of the record made for another step;
//   scf_ri_fit_to_matrix(index, data, out, vectors, k)
//       out[s] = sum_m (m|mu nu) c_s(m), k packed matrices from k fit vectors;
//   scf_ri_coulomb(J, A, B, index, data, metric, coefficients)
//       J = sum_m (m|mu nu) c_m with c = V^-1 gamma, gamma the fit vector of the density A + B;
//       c is written to the coefficient record when one is named (empty: only J);
//   scf_ri_apply_inverse_metric(metric, Nfit, x, y, k)   (node 0, no messages)
//       y_s = V^-1 x_s for k vectors (ri_inverse_metric, scf/ri_fit.h);
//   scf_ri_exchange_full(K, mno, metric, no)
//       K = -sum_o sum_(m, m') (m|n o) V^-1(m, m') (m'|n' o) over the no orbitals of the record;
//   scf_ri_exchange_full_rohf(Ka, Kb, mno, metric, na, nb)
//       -Ka over all na orbitals, -Kb over the first nb;
//   scf_ri_exchange_occ(X, orbitals, mno, metric, no)
//       X = -K C (N x no, C the first no orbitals), K as above;
//   scf_ri_exchange_occ_rohf(Xa, Xb, orbitals, mno, metric, na, nb)
//       Xa = -Ka C, Xb = -Kb C (both N x na; Kb from the first nb orbitals);
//   both occupied forms with `coulomb` (Nfit fit coefficients c, given on every node) add J C
//       to every X written, J = sum_m (m|mu nu) c_m: (J C)(n, o) = sum_m (m|n o) c_m from the
//       same record values, so a Fock build on recomputed integrals needs no other pass.
//   scf_ri_coulomb_magnetic(J, A, B, index, data, magnetic index, magnetic data, metric)
//       three packed matrices x, y, z: sum_m (m|mu nu)_c c_m, c as in scf_ri_coulomb, from the
//       magnetic records (integrals/two_electron/ri3c_magnetic.h; slot (mu, nu), nu <= mu, the
//       value of own function mu with partner nu);
//   scf_ri_exchange_magnetic(K, mno, magnetic mno, metric, no, ncomp, sign)
//       per component c the packed lower triangle of -(X_c + sign X_c^T), X_c(n', n) =
//       sum_o sum_(m, m') (m|n' o) V^-1(m, m') (m'|n o)_c (the magnetic (m|no) record holds
//       ncomp blocks per function; its own functions may differ from the plain record's); node 0
//       prints "FK:" and each matrix and writes component c at c N(N+1)/2.
//   scf_ri_block_contract(X, orbitals, mno A, mno B, metric, no)
//       X = -(K_AB + K_BA) C (N x no, C the first no orbitals), K_AB = sum_o A_o^T V^-1 B_o over
//       the no orbitals of two (m|no) records of the same index record (refused otherwise);
// The exchange matrices carry their sign (written -K), so a Fock matrix is H + J + (record).
//
// Work division: each node contracts the blocks of its own shells; fit vectors and matrices
// are summed onto node 0 ('+') and broadcast where every node needs them. The exchange kernels
// walk the (m|no) record in batches of b orbitals, b = (free pool bytes / 16) / (the work of one
// orbital) (at least 1, at most no), the smallest over the nodes ('<'); `batch_limit` > 0 caps b
// (tests). V^-1 is applied as V^-1/2 V^-1/2, the dense M x M V^-1/2 held on every node.
//   full: every node forms G_o = V^-1/2 B_o for its own functions n (B_o(m, n) = (m|n o)), the
//     G_o of the batch are gathered on every node (one broadcast from each node), and each node
//     sums K(n', n) = sum_o G_o(:, n')^T G_o(:, n) for its own n; one sum of K at the end.
//   occupied: Y_o(m, o') = (m|o o') is symmetric in the orbitals, so a batch forms for each of
//     its orbitals o the columns o' >= o and those of the earlier batches, summed over each
//     node's own functions; the columns are dealt to the nodes in contiguous slices (node p:
//     columns floor(c p / nodes) .. floor(c (p + 1) / nodes) - 1 of the batch's c), each node
//     receives the sum of its slice ('+' onto it), applies V^-1 and broadcasts it; every node
//     then contracts its own functions with all columns. One sum of X at the end.
// Node 0 reads the inputs and writes the outputs; every kernel is collective.
//
// Tests: tests/scf/test_scf_ri_kernels.cpp (against dense contractions of the in-core
// three-index integrals and V^-1; the fit vector of a density against int3c_coulomb_fit_rhs;
// the restricted open-shell kernels with nb = na and nb = 0; batches of one orbital), on 1 and
// 3 processes; tests/scf/test_scf_ri_kernels_libint.cpp (K and K C against a dense DF-K from
// libint2 2.7.2 three-centre and metric integrals).
#pragma once

#include "runtime/fixed_sum.h"
#include "runtime/mem.h"

#include <span>
#include <string_view>

namespace molvane {

void scf_ri_density_to_fit(std::string_view index, std::string_view data,
                           std::string_view densities, std::string_view out, int k);

// One row of this node's (m|nn) data record as the walks read it: own function mu, its NB x NF
// array (partner functions by fitting functions, fitting fastest) and the global functions of
// both lists.
struct scf_ri_row {
  int mu = 0, NB = 0, NF = 0;
  const double* block = nullptr;
  const int *partners = nullptr, *fits = nullptr;
};
// gamma (k M) += the row's share of scf_ri_density_to_fit for k packed densities D of N
// functions; x (k N) and y (k M) are work. scf_ri_density_to_fit forms every row's share this
// way and adds the shares exactly, so a step that reads the rows anyway gets the same fit vector
// without a second pass over the record (scf_ri_rows_to_fit).
void scf_ri_density_row(const scf_ri_row& row, const double* D, int N, int M, int k, double* x,
                        double* y, double* gamma);
// The fit vector of scf_ri_density_to_fit (one density) from the rows of walks made for another
// step, in any split of the rows over the nodes and in any order: each row's share is added
// exactly, as scf_ri_density_to_fit adds them, so gamma has its bits. finish() (collective)
// leaves gamma on node 0; it is false when a share left the sums' range, and gamma is then to be
// made by scf_ri_density_to_fit_values.
class scf_ri_rows_to_fit {
public:
  scf_ri_rows_to_fit(int N, int M);
  void add(const scf_ri_row& row, const double* D);
  [[nodiscard]] bool finish();
  double* gamma() { return gamma_.data(); }

private:
  int N_, M_;
  mem_array<double> gamma_, x_, y_;
  fixed_sum sums_;
  bool fits_ = true;
};
// gamma (k M, node 0) of scf_ri_density_to_fit for k packed densities D held on every node.
void scf_ri_density_to_fit_values(std::string_view index, std::string_view data, const double* D,
                                  int k, double* gamma);
void scf_ri_fit_to_matrix(std::string_view index, std::string_view data, std::string_view out,
                          std::string_view vectors, int k);

void scf_ri_coulomb(std::string_view J, std::string_view A, std::string_view B,
                    std::string_view index, std::string_view data, std::string_view metric,
                    std::string_view coefficients);
// scf_ri_coulomb from the fit vector gamma of the density (node 0), e.g. added up by
// scf_ri_density_row on a walk made for another step: the same J and c.
void scf_ri_coulomb_of_fit(std::string_view J, const double* gamma, std::string_view index,
                           std::string_view data, std::string_view metric,
                           std::string_view coefficients);
void scf_ri_coulomb_magnetic(std::string_view J, std::string_view A, std::string_view B,
                             std::string_view index, std::string_view data,
                             std::string_view magnetic_index, std::string_view magnetic_data,
                             std::string_view metric);
void scf_ri_exchange_magnetic(std::string_view K, std::string_view mno,
                              std::string_view magnetic_mno, std::string_view metric, int no,
                              int ncomp, int sign, int batch_limit = 0);
void scf_ri_block_contract(std::string_view X, std::string_view orbitals, std::string_view mno_a,
                           std::string_view mno_b, std::string_view metric, int no,
                           int batch_limit = 0);
void scf_ri_apply_inverse_metric(std::string_view metric, int nfit, const double* x, double* y,
                                 int k);

void scf_ri_exchange_full(std::string_view K, std::string_view mno, std::string_view metric, int no,
                          int batch_limit = 0);
void scf_ri_exchange_full_rohf(std::string_view Ka, std::string_view Kb, std::string_view mno,
                               std::string_view metric, int na, int nb, int batch_limit = 0);
void scf_ri_exchange_occ(std::string_view X, std::string_view orbitals, std::string_view mno,
                         std::string_view metric, int no, int batch_limit = 0,
                         std::span<const double> coulomb = {});
void scf_ri_exchange_occ_rohf(std::string_view Xa, std::string_view Xb, std::string_view orbitals,
                              std::string_view mno, std::string_view metric, int na, int nb,
                              int batch_limit = 0, std::span<const double> coulomb = {});

} // namespace molvane
