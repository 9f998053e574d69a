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
// motrans_density_local(x, d, W, n, nc, no, nv, NO, NV), collective: the mirror of motrans_local
// (level 4, no singles) for the nested spaces, o and v the first no and nv of O (NO from nc) and
// V (NV from nc + NO): the small space's blocks oooo, vovo, vvvv (and vvoo unless its name is
// empty) with their small records (Rnooo, Rnovo, Rnvvv, Rnvoo; Rnnoo, Rnono, Rnvnv; the first no
// rows of RnnnO and Rnnnv), the large pair block VVOO with RnVOO and RnnOO back into all NO rows
// of RnnnO; the header line and W as for motrans_density_closed. At the end RnnnO (O columns) and
// Rnnnv (v columns) hold the densities with three AO indices for motrans_density_gradient
// (integrals, mos, D0, D1, RnnnO, Rnnnv, -, -, n, nc, NO, nv, 4, 0). Only the half-transformed
// records of the small space and RnnOO, RnVOO, RnnnO are read: nothing of the large space
// beyond its pair block is transformed. The two spaces of motrans_two_space (o = O, v the
// first nv of u = V) are the case NO = no with RnnOO and Rnnoo the same record (Rnnoo), RnnnO
// the record Rnnno and RnVOO the record Rnuoo: that pair record then gathers both pair blocks.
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
// motrans_density_open(r, d, Wa, Wb, n, nc, noa, nob, nva, nvb, singles, level), collective: the
// spin-blocked counterpart of motrans_density_closed for the records of motrans_open (the
// half-transformed records of r, read for their Lagrangian terms, then overwritten with the
// AO-index densities). Node 0 prints "\n Density Matrix Transformation:" and clears Wa and Wb
// (n x n each); the density blocks are scaled in place (oooo, vvoo, vvvv: same spin by 2, mixed
// by 4; with singles vvvo aa and bb by 2: a same-spin block holds both orders of its
// antisymmetrised pair, a mixed one the two spin orders); then the quarters in the order of
// motrans_open backwards, the Lagrangian term of each index going to the W of its spin, with the
// exchange mirrors of the same-spin vovo and vooo blocks (motrans_lagr_exchange_sub,
// motrans_back_exchange_sub) and the (no|oo), (nv|oo) mirrors on the pair kernels over Rnono;
// last Wa, Wb are doubled. singles 0 leaves out the vooo and vvvo chains (and Rnoooba), level 3
// the all-virtual chain and the (nn|nv) records. Timer "density matrix transformation".
// motrans_density_gradient_u(r, D0a, D0b, D1a, D1b, pairs, n, nc, noa, nob, nva, nvb, ladder),
// collective: this node's stored record becomes the AO two-particle density: the separable part
// of the spin densities (sint_fill_reference_density_open), the occupied half-back-transformed
// densities Rnnnoa, Rnnnob and either the AO-ladder pair parts (Z, T) with the factors 1/4 (aa,
// bb) and 1 (ab) or the virtual ones Rnnnva, Rnnnvb.
// corr_ao_ladder_lagrangian_u(Z, G, C1, C2, W1, W2, x, n, nc, no1, no2, nv1, nv2, mixed),
// collective: with Z a doubles record (nv1, nv2, no1, no2) used as stored and G its AO pair
// record (n, n, no1, no2), the virtual columns of W1 gain x (G C2v) Z^T and those of W2 gain
// x (G^T C1v) Z summed over the pairs; mixed = 0 is the same-spin call (C2 = C1, W2 = W1).
//
// motrans_density_active(r, packed, W, n, first, m), collective: the mirror of motrans_active
// (motrans.h) for node 0's eightfold-packed density `packed` over the m active MOs (the
// per-order value of every index order, so that sum over all orders of (pq|rs) G_pqrs is the
// two-particle energy): G written into Roooo (motrans_packed4_to_rows), then the Lagrangian term
// and the back step of each quarter (first index, dense second, pair outer over n blocks) and
// motrans_lagr_stored for the last; W (n x n, node 0) gains the columns first .. first + m - 1
// (not cleared here) and Rnnno holds the density with three AO indices.
// Tests: tests/correlation/test_motrans.cpp (water/STO-3G: the back-transformation as the
// adjoint of motrans_closed for random densities at levels 2, 3 and 4, with and without singles;
// W against central differences of the same sum in the coefficients, its core columns zero;
// corr_pair_density_to_stored in its three modes against the unfolded integrals; the open-shell
// back-transformation as the adjoint of motrans_open for random spin-block densities at levels 4
// and 3, with and without singles, and Wa, Wb against central differences in Ca, Cb), on 1, 2 and 3
// processes; the gradients of tests/e2e/test_cc_gradient.py and tests/e2e/test_cc_open_gradient.py.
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

// The 21 MO density blocks of the open-shell methods (default: the integral records; the vvvv
// names empty when the level stores no all-virtual integrals; the vooo, vvoo and vvvo names may
// be the triples' P records).
struct motrans_open_density_blocks {
  std::string_view ooooaa{"ci.Rooooaa"}, oooobb{"ci.Roooobb"}, ooooab{"ci.Rooooab"};
  std::string_view voooaa{"ci.Rvoooaa"}, vooobb{"ci.Rvooobb"}, voooab{"ci.Rvoooab"},
      voooba{"ci.Rvoooba"};
  std::string_view vvooaa{"ci.Rvvooaa"}, vvoobb{"ci.Rvvoobb"}, vvooab{"ci.Rvvooab"};
  std::string_view vovoaa{"ci.Rvovoaa"}, vovobb{"ci.Rvovobb"}, vovoab{"ci.Rvovoab"},
      vovoba{"ci.Rvovoba"};
  std::string_view vvvoaa{"ci.Rvvvoaa"}, vvvobb{"ci.Rvvvobb"}, vvvoab{"ci.Rvvvoab"},
      vvvoba{"ci.Rvvvoba"};
  std::string_view vvvvaa{"ci.Rvvvvaa"}, vvvvbb{"ci.Rvvvvbb"}, vvvvab{"ci.Rvvvvab"};
};

// The MO density blocks of motrans_density_local: the large space's pair block and the small
// space's blocks (default: the integral records of motrans_local; an empty vvoo name when the
// small pair density lies in the corner of VVOO).
struct motrans_local_density_blocks {
  std::string_view VVOO{"ci.RVVOO"}, oooo{"ci.Roooo"}, vvoo{"ci.Rvvoo"}, vovo{"ci.Rvovo"},
      vvvv{"ci.Rvvvv"};
};

// The AO pair records of the AO ladder (amplitudes T and multipliers Z, per spin pair).
struct motrans_open_pairs {
  std::string_view Taa{"ci.Tnnooaa"}, Tbb{"ci.Tnnoobb"}, Tab{"ci.Tnnooab"};
  std::string_view Zaa{"ci.Znnooaa"}, Zbb{"ci.Znnoobb"}, Zab{"ci.Znnooab"};
};

void motrans_density_closed(const motrans_closed_names& r, const motrans_density_blocks& d,
                            std::string_view W, int n, int nc, int no, int nv, int singles,
                            int level);
void motrans_density_local(const motrans_local_names& x, const motrans_local_density_blocks& d,
                           std::string_view W, int n, int nc, int no, int nv, int NO, int NV);
void motrans_density_open(const motrans_open_names& r, const motrans_open_density_blocks& d,
                          std::string_view Wa, std::string_view Wb, int n, int nc, int noa, int nob,
                          int nva, int nvb, int singles, int level);
void motrans_density_gradient_u(const motrans_open_names& r, std::string_view D0a,
                                std::string_view D0b, std::string_view D1a, std::string_view D1b,
                                const motrans_open_pairs& pairs, int n, int nc, int noa, int nob,
                                int nva, int nvb, int ladder);
void motrans_density_active(const motrans_active_names& r, std::string_view packed,
                            std::string_view W, int n, int first, int m);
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
void corr_ao_ladder_lagrangian_u(std::string_view Z, std::string_view G, std::string_view C1,
                                 std::string_view C2, std::string_view W1, std::string_view W2,
                                 double x, int n, int nc, int no1, int no2, int nv1, int nv2,
                                 int mixed);

} // namespace molvane
