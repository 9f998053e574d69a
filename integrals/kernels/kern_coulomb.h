// Coulomb interaction of the Hermite vectors of two lists of primitive-pair records.
//
// The McMurchie-Davidson two-electron kernel: with the records' Hermite vectors of a bra and
// a ket shell pair as input it returns the block of contracted integrals
//   out[j nvec_a + k] = sum over record pairs (a, b) with |pref_ab| >= threshold of
//       sum_{kA, kB} c^a_k[kA] (-1)^|kB| c^b_j[kB] R^ab_{key(kA) + key(kB)},
//   rho = p_a p_b / (p_a + p_b),  pref_ab = sqrt(rho) K_a K_b / (2 pi^(5/2)),
//   R^ab the Hermite cube of order L_A + L_B at P_a - P_b seeded with
//   pref_ab (-2 rho)^m F_m(rho |P_a - P_b|^2).
// c^x_k is vector k of record x, k blocks * n_X doubles after its `herm`; every record of a list
// must have the list's L (that of its first record), L <= 22 per side, L_A + L_B <= 40.
//
// The sum over the second side's components carries the sign (-1)^(t+u+v). The kernels apply it
// by negating odd-order components of the accumulators after the contraction: directly when
// the loop over B is outside; when A is outside the cube is taken at P_b - P_a, which moves the
// sign onto A's components (every term is negated exactly, so the result is the same bit for
// bit). Only the magnetic kernel touches the callers' vectors (negated around each contraction
// and restored), so they are bit for bit unchanged when a kernel returns and may be shared
// between the two lists.
//
// The outer loop runs over the longer list: B outside when count_a > count_b, otherwise A.
// Each call takes one pool block (41 doubles, the 41^3 cube, the accumulators, then the Boys
// values and centre vectors of one outer record with every record of the other list) and
// releases it before returning. The gradient kernel evaluates each record pair's cube once for
// both lists when the pool has room for accumulators of every B record and a sign-flipped copy
// of A's vectors (at most 8 MB more), otherwise in two passes; the results are the same. `out`
// is cleared first; an empty list leaves it zero.
#pragma once

#include "integrals/kernels/pair_list.h"

#include <cstdint>

namespace molvane {

// One vector per record pair and block 0 only: out has nvec_a * nvec_b doubles.
void kern_coulomb_hermite(double* out, const prim_pair_record* list_a,
                          const prim_pair_record* list_b, int count_a, int count_b, int nvec_a,
                          int nvec_b, double threshold);

// The same block as kern_coulomb_hermite, summed in another order (equal to rounding), at the
// rate the four-index builds need: the shorter list O outside (A when count_a <= count_b), the
// other, I, inside. Per outer record o and kept inner record i the cube is taken at P_i - P_o
// and gathered into the table T[b][a] = R[key(b) + key(a)] (b an I component, a an O
// component); acc_j[a] += sum_b c^i_j[b] T[b][a] for every inner vector j, in ascending b, with
// the sums of a few vectors kept in registers (sizes fixed up to L_O = 4). After the last inner
// record, the odd orders of acc are negated (the sign of R at P_i - P_o moved onto O's
// components) and out receives dot(acc_j, c^o_k) (four running sums over the components mod 4).
// One pool block: the Boys values and cube, acc (nvec_I n_O), T (n_I n_O), the seeds of one
// outer record. Inputs are not touched.
void kern_coulomb_hermite_tabled(double* out, const prim_pair_record* list_a,
                                 const prim_pair_record* list_b, int count_a, int count_b,
                                 int nvec_a, int nvec_b, double threshold);

// The block of kern_coulomb_hermite (to rounding) at the rate of many small shell quartets, for
// lists of L <= 2 on both sides (products of s and p shells); other orders are passed on to
// kern_coulomb_hermite. The seeds and Boys values of every kept record pair come in one batch,
// then A runs outside: per A record, acc_j (n_A doubles) += sum over B's kept records of the
// contraction of B's vector j with the Hermite integrals of order <= 4 taken at P_b - P_a
// (unrolled, packed order, no cube); acc's odd orders are negated and out receives
// dot(acc_j, c^a_k). `work` holds kern_coulomb_low_room(count_a, count_b, nvec_b) doubles; no
// pool block is taken on this path.
inline constexpr int kern_coulomb_low_max_l = 2;
constexpr std::int64_t kern_coulomb_low_room(int count_a, int count_b, int nvec_b) {
  return std::int64_t{count_a} * count_b * 14 + std::int64_t{nvec_b} * 10 + 2;
}
void kern_coulomb_hermite_low(double* out, const prim_pair_record* list_a,
                              const prim_pair_record* list_b, int count_a, int count_b, int nvec_a,
                              int nvec_b, double threshold, double* work);

// kern_coulomb_hermite_tabled for several A lists at once: lists_a[v] (v < variants) hold
// records with the same p, P and L, record by record (twins: the pairs of shells that share
// their primitives), with K and Hermite vectors of their own, and out[v] receives the block of
// lists_a[v] with list_b. The seeds, Boys values, cubes and tables are computed once for all,
// with the largest K of the twins at each record; each twin's terms are scaled by its own K
// over that one. A record pair is kept when it passes the threshold with the largest K, so a
// twin's block may hold terms below the threshold that its single call drops; otherwise the
// blocks equal the single calls' to rounding. With one list, the single call itself.
void kern_coulomb_hermite_tabled_twins(double* const* out, const prim_pair_record* const* lists_a,
                                       int variants, const prim_pair_record* list_b, int count_a,
                                       int count_b, int nvec_a, int nvec_b, double threshold);

// The variants below write component c of vector pair (k, j) at out[c N + j nvec_a + k],
// N = nvec_a nvec_b, all components cleared first. Blocks: a vector of a record is `blocks`
// consecutive Hermite vectors of n_X doubles; with seven blocks, block 0 is the product and
// blocks 1..6 its derivatives with respect to A_x, A_y, A_z, B_x, B_y, B_z of the pair's
// centres; the records' L counts one extra order for them, so block 0 is read to order L - 1.

// Gradient (7 / 7 blocks, cube order L_A + L_B - 1), 12 components: 0..5 the derivatives for
// the A-list pair's centres (A outside, B's block 0, dot with A's blocks 1..6), 6..11 those for
// the B-list pair's (B outside, A's block 0, dot with B's blocks 1..6).
void kern_coulomb_hermite_grad(double* out, const prim_pair_record* list_a,
                               const prim_pair_record* list_b, int count_a, int count_b, int nvec_a,
                               int nvec_b, double threshold);

// Semi-empirical two-centre terms (7 / 7 blocks, cube order L_A + L_B - 1), 13 components:
// 0 the dot with A's block 0, then the 12 of kern_coulomb_hermite_grad.
void kern_coulomb_hermite_nddo_a(double* out, const prim_pair_record* list_a,
                                 const prim_pair_record* list_b, int count_a, int count_b,
                                 int nvec_a, int nvec_b, double threshold);

// Semi-empirical two-centre terms (7 / 1 blocks, cube order L_A + L_B), 7 components: A
// outside, B's vectors at their full order, dot with A's blocks 0..6.
void kern_coulomb_hermite_nddo_b(double* out, const prim_pair_record* list_a,
                                 const prim_pair_record* list_b, int count_a, int count_b,
                                 int nvec_a, int nvec_b, double threshold);

// Magnetic three-index terms (1 / 4 blocks, cube order L_A + L_B), 3 components x, y, z: B
// outside, every record pair evaluated (no threshold), the cube taken at P_b - P_a so that A's
// vectors carry the sign (negated around each contraction and restored), dot with B's blocks
// 1..3.
void kern_coulomb_hermite_magnetic(double* out, const prim_pair_record* list_a,
                                   const prim_pair_record* list_b, int count_a, int count_b,
                                   int nvec_a, int nvec_b);

} // namespace molvane
