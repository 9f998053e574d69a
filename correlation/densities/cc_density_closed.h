// One- and two-particle densities of the closed-shell CISD, CCD and CCSD wave functions, block
// by block, written over the caller's Fock-block and integral-block records of the same shape
// (so the back-transformation that follows finds the density under the integral names).
//
// Notation: storage order, last index fastest: doubles X[i][j][a][b] (row i, pair block j, b
// fastest), oooo [i][j][k][l], vooo [i][j][k][a], vvvo [i][c][a][b] (row i), vvvv
// [a][b][c][d] (row a), singles [i][a], oo [i][j], vv [a][b] and the diagonals [i], [a] on node 0.
// X^[i][j][a][b] = 2 X[i][j][a][b] - X[i][j][b][a] (the spin-adapted block, formed on the fly).
//
// ccd_density_r: s = <Z2, T2^>;
//   Dvvoo = Z2^ + (1 - s) T2^ + 2 sum_kc T2^[i][k][a][c] Z2^[k][j][c][b] + (the pair-symmetrised
//   quadratic pair term of (Z2, T2, T2))^; Doo[k][j] = -2 sum Z2[i][j] . T2^[i][k] and Dvv[b][a]
//   = 2 sum Z2[i][j][c][a] T2^[i][j][c][b], both symmetrised (full != 0), or their diagonals
//   (full = 0); Doooo[i][j][k][l] = sum_ab Z2[k][l][a][b] T2^[i][j][a][b]; Dvvvv[a][b][c][d] =
//   sum_ij Z2^[i][j][a][b] T2[i][j][c][d] (skipped for an empty name); Dvovo = -2 sum_kc
//   (T2^[i][k][b][c] Z2[k][j][c][a] + T2^[i][k][c][b] Z2[k][j][a][c]). accumulate != 0 adds the
//   oo and vv blocks to the stored ones; the other blocks are always overwritten.
// cisd_density_r: w = 2 / (1 + 2 <T1, T1> + <T2, T2^>) (the normalisation of the CI vector, on
//   node 0 and broadcast) times the blocks of the normalised closed-shell CISD density.
// ccsd_density_r: the CCSD density of the bra of Z and the ket of T (T2 holds tau, as the CCSD
//   driver keeps it); full and accumulate as for CCD (accumulate also leaves out the two terms
//   without Z, 2 T1 in Dvo and T2^ in Dvvoo, and adds every block); timer "CCSD D.M.". Its
//   vvoo terms of fourth order in the singles carry the weight 4 t (t the trace of the singles
//   quadratic intermediate), the weight with which the block is the derivative of the
//   Lagrangian of ccsd_residual_r.
//
// Every block of CCD and CCSD is the derivative of the Lagrangian L = (1 - S) E(T) + <Z, G(T)>
// of the drivers' residual G (S = <Z|T>, E = <T1|F> + <T2|R>) with respect to the integral
// record of its shape (integrals perturbed with their permutational symmetry), the Fock block
// Fvo and, for the diagonals of Doo and Dvv, the orbital energies: each with the factor 1.
//
// The four composite terms are shared with the excited-state builders; their scratch records
// must exist (the layouts of the builders' scratch).
//
// Checks: every named density and amplitude record is checked against its shape before
// anything is written (every node measures its share, the stop is collective); a record of
// another size stops the run naming it and both sizes. Scratch records (the names Q*, A) are
// created at entry and freed newest first; they must not exist before the call.
//
// Collective: every node calls with the same arguments.
//
// Tests: tests/correlation/test_cc_density_closed.cpp (every builder against a plain loop of
// its formulas on random records, the flags, the null vvvv name, the CISD normalisation, the
// CCD and CCSD blocks as derivatives of the Lagrangian, the shape stop; 1, 2 and 3 processes).
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

// Shapes of the closed-shell density records: alloc_dist_record arguments (P, Q, B, R).
struct density_shape {
  int P = 1, Q = 1, B = 1, R = 0;
};
density_shape density_shape_oo(int No);
density_shape density_shape_vv(int Nv);
density_shape density_shape_vo(int No, int Nv);
density_shape density_shape_vvoo(int No, int Nv);
density_shape density_shape_oooo(int No);
density_shape density_shape_vooo(int No, int Nv);
density_shape density_shape_vvvo(int No, int Nv);
density_shape density_shape_vvvv(int Nv);
// Collective: stops the run when the record does not have the shape's size ("<what> record <name>
// holds <n> bytes, <m> expected").
void density_check_record(rec_name name, const density_shape& shape, int slots, const char* what);

// W := beta W + the quadratic pair term of (X, Y, M); scratch Qvvoo, Qvv, Qoo, Qoooo.
void cc_quadratic_pair_term(rec_name X, rec_name Y, rec_name M, rec_name W, double beta,
                            rec_name Qvvoo, rec_name Qvv, rec_name Qoo, rec_name Qoooo, int No,
                            int Nv);

struct cc_density_scratch {
  rec_name Qvo, Qvv, Qoo, Qoooo, Qvooo, Qvvoo;
};
// Dvvoo += (singles-dressed term of Xd with Xs, Ys)^.
void cc_singles_dressed_doubles_term(rec_name Dvvoo, rec_name Xd, rec_name Xs, rec_name Ys,
                                     const cc_density_scratch& q, int No, int Nv);
// Dvo and Dvooo gain the singles term of the doubles L, M with the singles S.
void cc_singles_term_from_doubles(rec_name Dvo, rec_name Dvooo, rec_name L, rec_name S, rec_name M,
                                  const cc_density_scratch& q, int No, int Nv);
// Dvooo and Dvvvo gain the ring term of L, M with the singles S.
void cc_ring_term_vooo_vvvo(rec_name Dvooo, rec_name Dvvvo, rec_name L, rec_name S, rec_name M,
                            const cc_density_scratch& q, int No, int Nv);

void ccd_density_r(rec_name Doo, rec_name Dvv, rec_name Doooo, rec_name Dvvoo, rec_name Dvovo,
                   rec_name Dvvvv, rec_name T2, rec_name Z2, rec_name A, rec_name Qoooo,
                   rec_name Qvvoo, rec_name Qoo, rec_name Qvv, int No, int Nv, int full,
                   int accumulate);

void cisd_density_r(rec_name Doo, rec_name Dvo, rec_name Dvv, rec_name Doooo, rec_name Dvooo,
                    rec_name Dvvoo, rec_name Dvovo, rec_name Dvvvo, rec_name Dvvvv, rec_name T1,
                    rec_name T2, int No, int Nv);

void ccsd_density_r(rec_name Doo, rec_name Dvv, rec_name Dvo, rec_name Doooo, rec_name Dvooo,
                    rec_name Dvvoo, rec_name Dvovo, rec_name Dvvvo, rec_name Dvvvv, rec_name T1,
                    rec_name T2, rec_name Z1, rec_name Z2, rec_name A, rec_name Qoooo,
                    rec_name Qvooo, rec_name Qvvoo, rec_name Qoo, rec_name Qvo, rec_name Qvv,
                    int No, int Nv, int full, int accumulate);

// The blocks of ccsd_density_r, named as it takes them (full oo and vv blocks).
struct ccsd_density_blocks {
  rec_name Doo, Dvv, Dvo, Doooo, Dvooo, Dvvoo, Dvovo, Dvvvo, Dvvvv;
};

// Adds to the blocks d the derivative along U = (U1, U2) of what ccsd_density_r(T, Z) adds
// with accumulate 1 and full blocks: d/dh of its terms at T + hU, formed term by term (each
// factor of T replaced by U in turn) rather than by differences. Dvvvv may be empty. Scratch:
// ci.Avvoo, ci.dAvvoo and the Q records of ccsd_density_r with ci.dQoo, ci.dQvo, ci.dQoooo,
// created and freed here (collective).
void ccsd_density_along_r(const ccsd_density_blocks& d, rec_name T1, rec_name T2, rec_name U1,
                          rec_name U2, rec_name Z1, rec_name Z2, int No, int Nv);

} // namespace molvane
