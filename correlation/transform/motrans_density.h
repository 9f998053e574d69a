// The density back-transformation of the closed-shell correlated methods: the MO two-particle
// density blocks, written by the density builders over the integral records of the same shape,
// are taken back to the AO basis one index at a time, mirroring motrans_closed (motrans.h) step
// by step, and each step's share of the orbital Lagrangian W (the derivative of the energy with
// respect to the MO coefficients) is added on the way (motrans_kernels.h, the lagr and back
// kernels).
//
// motrans_density_closed(r, d, W, n, nc, no, nv, singles, level), collective: node 0 prints
// "\n Density Matrix Transformation:" and clears W (n x n, column k at k n, function fastest);
// then, under the timer "density matrix transformation" (reported at the end), with the steps
// that motrans_closed ran for (singles, level):
//   first index  Lagrangian terms of vvvv (Rnvvv), vvvo (Rnvvo), vovo (Rnovo), vvoo (Rnvoo),
//                vooo and oooo (Rnooo), then the densities back into Rnvvv, Rnvvo, Rnovo, Rnvoo,
//                Rnooo (oooo, then += vooo);
//   second index Rnvvv with Rnvnv, Rnvvo with Rnvno, Rnovo with Rnono, Rnooo and Rnvoo with
//                Rnnoo, then back into Rnvnv, Rnvno, Rnono, Rnnoo (vvoo, then += oooo);
//   third index  Rnvnv with Rnnnv, Rnono and Rnvno and Rnnoo with Rnnno, then back into Rnnnv and
//                Rnnno (+= Rnvno, += Rnnoo);
//   last index   motrans_lagr_stored with Rnnnv (v columns) and Rnnno (o columns).
// Each integral record is read for its Lagrangian term before its density overwrites it. The
// density blocks d may be the integral records themselves (the default names) or other records
// of their shapes; W's core columns stay zero. The one-particle blocks are not part of W here
// (the relaxation takes them).
// motrans_lagr_stored(G, integrals, W, n, first, cnt): the last index, W columns first ..
// first + cnt - 1 += the derivative of the first quarter step (sint_lagrangian_density).
// motrans_density_gradient(integrals, mos, D0, D1, half_o, half_v, T, X, n, nc, no, nv, level,
// pair), collective, timer "density matrix transformation": every value of this node's stored
// record becomes the AO two-particle density: the separable part of D0 and D1
// (sint_fill_reference_density), the correlated part of the half-back-transformed densities over
// the occupied (half_o) and, at level 4, virtual (half_v) MOs (sint_backtransform_density), and
// with pair != 0 the AO-ladder part corr_pair_density_to_stored(X, T, integrals, 1, no, no, 2).
// corr_pair_density_to_stored(X, T, integrals, factor, count, n, mode), collective: every stored
// value (mu nu|lambda sigma) gains sum_p of T_p(mu, lambda) X'_p(nu, sigma) over the eight index
// permutations of its quartet (sint_contract_vovo_dot), for the pairs p: mode 0 every block k <
// count of every row i < n; modes 1 and 2 the blocks l <= i of rows i < count, T doubled for
// l != i. X' = factor X, in mode 2 factor (2 X - X^T). Row-cyclic records of N x N blocks, block
// k of row i at N^2 (k + count (i div nodes)) on node i mod nodes.
// Batches as large as the smallest free pool over the nodes takes (at least one pair); node 0
// gathers each batch into the work record "ci.pair_density", freed before the return.
// corr_ao_ladder_lagrangian(Z, G, mos, W, x, n, nc, no, nv), collective: the virtual columns of
// node 0's W gain x (P Z~^T + P' Z~) summed over the pairs (i, j), Z~ = 2 Z_ij - Z_ij^T (Z
// row-cyclic Nv x Nv blocks), P = G_ij C_v, P' = G_ij^T C_v (G row-cyclic N x N AO blocks): the
// Lagrangian of the AO ladder term when the all-virtual integrals are not stored.
//
// Tests: tests/correlation/test_motrans.cpp (water/STO-3G: the back-transformation as the
// adjoint of motrans_closed for random densities at levels 2, 3 and 4, with and without singles;
// W against central differences of the same sum in the coefficients, its core columns zero;
// corr_pair_density_to_stored in its three modes against the unfolded integrals), on 1, 2 and 3
// processes; the gradients of tests/e2e/test_cc_gradient.py.
#pragma once

#include "correlation/transform/motrans.h"

#include <string_view>

namespace molvane {

// The six MO density blocks (default: the integral records themselves; an empty vvvv name when
// the level stores no all-virtual integrals).
struct motrans_density_blocks {
  std::string_view oooo{"ci.Roooo"}, vooo{"ci.Rvooo"}, vvoo{"ci.Rvvoo"}, vovo{"ci.Rvovo"},
      vvvo{"ci.Rvvvo"}, vvvv{"ci.Rvvvv"};
};

void motrans_density_closed(const motrans_closed_names& r, const motrans_density_blocks& d,
                            std::string_view W, int n, int nc, int no, int nv, int singles,
                            int level);
void motrans_lagr_stored(std::string_view G, std::string_view integrals, std::string_view W, int n,
                         int first, int cnt);
void motrans_density_gradient(std::string_view integrals, std::string_view mos, std::string_view D0,
                              std::string_view D1, std::string_view half_o, std::string_view half_v,
                              std::string_view T, std::string_view X, int n, int nc, int no, int nv,
                              int level, int pair);
void corr_pair_density_to_stored(std::string_view X, std::string_view T, std::string_view integrals,
                                 double factor, int count, int n, int mode);
void corr_ao_ladder_lagrangian(std::string_view Z, std::string_view G, std::string_view mos,
                               std::string_view W, double x, int n, int nc, int no, int nv);

} // namespace molvane
