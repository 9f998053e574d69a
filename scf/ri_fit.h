// Fit-space steps of the gradient of the density-fitted SCF on (m|oo) records (distributed by
// rows, scf/ri_transform.h: row i on node i mod nodes, block j of row i = (m|j i), a blocks per
// row). V^-1 is applied as V^-1/2 V^-1/2 from the second packed block of the metric record.
// Packed fit-space records (Nfit(Nfit+1)/2) live on node 0; a packed record P enters the
// gradient as sum_PQ P_PQ d(P|Q)/dR.
//
// ri_inverse_metric(metric, M): node 0's V^-1 from the record's second block; apply(x, y) gives
//   y = V^-1/2 (V^-1/2 x) (the explicit V^-1 of an ill-conditioned metric rounds the fitted
//   energies to about 1e-6 Eh).
// ri_coulomb_fit_closed(R, metric, out, packed, EJ, No, nd, M): q = sum_i w_i (m|ii) over the
//   No rows (w_i = 2 for i < nd, else 1), node 0: d = V^-1 q, EJ = q.d / 2, packed := -d d^T / 2
//   (replaced); out is created as No rows of No blocks, zero but for block i of row i = w_i d.
//   Back-transformed, the rows are the weights D(mu nu) d_m of the fitted Coulomb energy
//   (1/2) q V^-1 q and the packed term its metric part.
// ri_coulomb_fit_open(Ra, Rb, metric, outA, outB, packed, EJ, Na, Nb, M): the same with weight
//   1 and q = sum_(i < Na) (m|ii)_alpha + sum_(i < Nb) (m|ii)_beta; outA (Na rows of Na blocks)
//   and outB (Nb rows of Nb blocks) get d on their diagonal blocks.
//
// ri_exchange_fit_oo(R, metric, out, packed, Ex, s, accumulate, count, a, M): for every row
//   i < count, S_ij = -V^-1 R_ij (j < count); node 0's Ex += s (1/2) sum R_ij . S_ij (the
//   exchange energy -1/2 sum R V^-1 R of the pairs), packed += s (1/2) sum S_ij S_ij^T, and the
//   first count blocks of out's row i := s S_i (+ their content with accumulate; without it out
//   is created as a rows of a M doubles). With the weights s S_ij of the back-transformed
//   (m|oo) and the packed term, the three-index and metric derivatives give the gradient of
//   s times that exchange energy.
// ri_add_fit_vector_to_mii(rows, packed, f, g, h, x, count, a, M, acc_packed, acc_rows): node 0
//   reads f (the total fit coefficients c, the first M values of its record), g (a spin's fit
//   coefficients d_s) and h (c + w_s, w_s = V^-1 times the spin's fitted potential); block i of
//   every row i < count += x h (rows start from their content with acc_rows, else from zeros;
//   without it the record is created); node 0's packed record (+)= -(x/4) c c^T
//   - (x/2) (w g^T + g w^T) with w = h - f. Back-transformed, the rows are the weights
//   x D_s (c + w_s) of the Coulomb and fitted exchange-correlation energy and the packed term
//   their metric part (closed shell: x = 2 with the alpha vectors).
//
// Collective (but the metric reader, node 0). Tests: tests/scf/test_ri_gradient_prep.cpp.
#pragma once

#include "runtime/mem.h"

#include <string_view>

namespace molvane {

class ri_inverse_metric {
public:
  ri_inverse_metric(std::string_view metric, int nfit);
  void apply(const double* x, double* y) const;

private:
  int n_;
  mem_array<double> root_, work_;
};

void ri_coulomb_fit_closed(std::string_view R, std::string_view metric, std::string_view out,
                           std::string_view packed, double* coulomb, int no, int nd, int nfit);
void ri_coulomb_fit_open(std::string_view Ra, std::string_view Rb, std::string_view metric,
                         std::string_view outA, std::string_view outB, std::string_view packed,
                         double* coulomb, int na, int nb, int nfit);

void ri_exchange_fit_oo(std::string_view R, std::string_view metric, std::string_view out,
                        std::string_view packed, double* exchange, double scale, int accumulate,
                        int count, int a, int nfit);
void ri_add_fit_vector_to_mii(std::string_view rows, std::string_view packed, std::string_view f,
                              std::string_view g, std::string_view h, double x, int count, int a,
                              int nfit, int accumulate_packed, int accumulate_rows);

} // namespace molvane
