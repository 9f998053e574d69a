// One- and two-particle densities of the unrestricted CID, CISD, CCD and CCSD wave functions, spin
// block by spin block, written over the caller's one-particle density records and its
// integral-block records of the same shape (the back-transformation that follows finds the
// density under the integral names).
//
// Spin records (alloc_dist_record shapes, fastest dimension first; a = alpha, b = beta; o
// occupied, v virtual counts oa, ob, va, vb): doubles aa (va, va, oa, oa), bb, ab (va, vb, oa,
// ob: row the beta occupied, block the alpha occupied, alpha virtual fastest), ba (vb, va, ob,
// oa); vovo ab (va, va, ob, ob), ba (vb, vb, oa, oa); oooo aa (oa, oa, oa, oa), ab (oa, ob, oa,
// ob); vooo aa (va, oa, oa, oa), ab (va, ob, oa, ob), ba (vb, oa, ob, oa); vvvo aa (va, va, va,
// oa), ab (va, vb, va, ob), ba (vb, va, vb, oa); vvvv aa (va, va, va, va), ab (va, vb, va, vb);
// singles a (va, oa) and the oo (oa, oa), vv (va, va) matrices or the diagonals (oa), (va) on
// node 0. Same-spin doubles hold the whole antisymmetric array (every (i, j) and (a, b)).
// <X|Y> below is the plain dot product over every stored element.
//
// cid_density_u: w = 1 / (1 + 1/4 <Taa|Taa> + 1/4 <Tbb|Tbb> + <Tab|Tab>) (the normalisation of
//   the CI vector, node 0, broadcast); Dvvoo^x = w/2 T^x, the oo, vv, oooo, vovo blocks and the
//   mixed ring terms of Dvvooab from the doubles with the weight 2w (the pair blocks below);
//   novvvv != 0 leaves the vvvv blocks alone (their names may then be empty).
// cisd_density_u: the CID blocks with w = 1 / (1 + sum T1a^2 + sum T1b^2 + ...) plus the singles
//   terms: Dvo = 2w T1 + 2w (doubles . singles), the oo and vv blocks from the singles, the
//   singles products in Dvovo and Dvvooab, the vooo and vvvo blocks. It always forms vvvv.
// ccd_density_u: c = 1/4 (1 - 1/4 <Zaa|Taa> - 1/4 <Zbb|Tbb> - <Zab|Tab>); Dvvoo^x = c T^x +
//   1/4 Z^x + 1/4 (open-shell quadratic pair term of (T, Z))^x, same-spin blocks antisymmetrised;
//   the pair blocks of (Z, T) and of (T, Z) with the weight 1. full = 0 forms the diagonals of
//   Doo and Dvv only (the records then hold vectors); accumulate != 0 adds the first write of the
//   one-particle blocks to the stored ones (every other block is overwritten).
// Pair blocks of (X, Y) with weight s (X in the place of Z, Y of T):
//   Dooa[k][j] = -s/4 sum Xaa[i][j] . Yaa[i][k] - s/2 sum Xab[i][j] . Yab[i][k], Doob likewise
//   (the ab term over the block index), Dvva[b][a] = s/4 sum Xaa[i][j][c][a] Yaa[i][j][c][b] +
//   s/2 sum Xab[i][j][c][a] Yab[i][j][c][b], Dvvb likewise (the ab term over the fastest index);
//   Doooo^aa[i][j][k][l] = s/16 sum_ab Xaa[k][l][a][b] Yaa[i][j][a][b], ab with s/8; Dvovoaa =
//   -s/2 (sum Yaa[i][k][b][c] Xaa[k][j][c][a] + sum Yba[i][k][b][c] Xab[k][j][c][a]), Dvovobb,
//   Dvovoab, Dvovoba likewise; Dvvooab += s/4 (Ybb . Xab + Yab . Xaa); Dvvvv^aa[a][b][c][d] =
//   s/16 sum_ij Xaa[i][j][a][b] Yaa[i][j][c][d], ab with s/8.
// ccsd_density_u: the density of the bra of Z (Z1, Z) and the ket of T (T1, tau) of the CCSD
//   Lagrangian, under the timer "CCSD D.M." (reset at entry, reported at exit); S = <Z1|T1> +
//   1/4 <Zaa|Taa> + 1/4 <Zbb|Tbb> + <Zab|Tab>; Dvo = (r - S) T1 + Z1 + the doubles-singles
//   terms; Dvvoo^x = beta Dvvoo^x + 1/4 (r - S) T^x + 1/4 Z^x + the singles, dressed-doubles,
//   quadratic pair and singles-quadratic terms, the same-spin blocks antisymmetrised at the end;
//   the pair blocks of (Z, T) and (T, Z). accumulate != 0 (beta = 1, r = 0) adds to every block
//   but Dvoa, Dvob, Dvovoab and Dvovoba and leaves out the two terms without Z; full as for CCD
//   (both one-particle passes symmetrised); an empty Dvvvvaa name leaves out the three vvvv
//   blocks.
//
// Tba (and Zba for CCD and CCSD) are overwritten with the block transposes of Tab (Zab) and
// keep them. The scratch of CCD and CCSD (A and Q records of the caller's names; CCD creates it
// after the pair blocks, CCSD at entry) is freed newest first before the return; it must not
// exist before the call.
//
// Checks: every named density, amplitude and multiplier record is checked against its spin
// shape before anything is written (every node measures its share, the stop is collective): a
// swapped a/b name stops the run naming the record, its size and the size of its shape, and so
// does a swapped ab/ba name on several processes (on one both hold oa ob va vb doubles).
//
// Every block is, with one constant per block, the derivative of the Lagrangian of the
// residuals of cc_open.h (for CID and CISD of the Rayleigh quotient of the normalised CI
// vector) with respect to the integral record or Fock block of its shape.
//
// Collective: every node calls with the same arguments.
//
// Tests: tests/correlation/test_cc_density_open.cpp (the blocks as derivatives of the Lagrangian
// on the water cation records, the cases of zero amplitudes and multipliers, the diagonal mode
// against the full one, accumulate, novvvv, the shape stop; 1, 2 and 3 processes).
#pragma once

#include <string_view>

namespace molvane {

using rec_name = std::string_view;

void cid_density_u(rec_name Dooa, rec_name Doob, rec_name Dvva, rec_name Dvvb, rec_name Dooooaa,
                   rec_name Doooobb, rec_name Dooooab, rec_name Dvvooaa, rec_name Dvvoobb,
                   rec_name Dvvooab, rec_name Dvovoaa, rec_name Dvovobb, rec_name Dvovoba,
                   rec_name Dvovoab, rec_name Dvvvvaa, rec_name Dvvvvbb, rec_name Dvvvvab,
                   rec_name Taa, rec_name Tbb, rec_name Tab, rec_name Tba, int Noa, int Nob,
                   int Nva, int Nvb, int novvvv);

void cisd_density_u(rec_name Dooa, rec_name Doob, rec_name Dvoa, rec_name Dvob, rec_name Dvva,
                    rec_name Dvvb, rec_name Dooooaa, rec_name Doooobb, rec_name Dooooab,
                    rec_name Dvoooaa, rec_name Dvooobb, rec_name Dvoooba, rec_name Dvoooab,
                    rec_name Dvvooaa, rec_name Dvvoobb, rec_name Dvvooab, rec_name Dvovoaa,
                    rec_name Dvovobb, rec_name Dvovoba, rec_name Dvovoab, rec_name Dvvvoaa,
                    rec_name Dvvvobb, rec_name Dvvvoba, rec_name Dvvvoab, rec_name Dvvvvaa,
                    rec_name Dvvvvbb, rec_name Dvvvvab, rec_name T1a, rec_name T1b, rec_name Taa,
                    rec_name Tbb, rec_name Tab, rec_name Tba, int Noa, int Nob, int Nva, int Nvb);

void ccd_density_u(rec_name Dooa, rec_name Doob, rec_name Dvva, rec_name Dvvb, rec_name Dooooaa,
                   rec_name Doooobb, rec_name Dooooab, rec_name Dvvooaa, rec_name Dvvoobb,
                   rec_name Dvvooab, rec_name Dvovoaa, rec_name Dvovobb, rec_name Dvovoba,
                   rec_name Dvovoab, rec_name Dvvvvaa, rec_name Dvvvvbb, rec_name Dvvvvab,
                   rec_name Taa, rec_name Tbb, rec_name Tab, rec_name Tba, rec_name Zaa,
                   rec_name Zbb, rec_name Zab, rec_name Zba, rec_name Aaa, rec_name Abb,
                   rec_name Aab, rec_name Qooooaa, rec_name Qoooobb, rec_name Qooooab,
                   rec_name Qvovoaaaa, rec_name Qvovobbbb, rec_name Qvovoaabb, rec_name Qvovobbaa,
                   rec_name Qvovoabab, rec_name Qvovobaba, rec_name Qooa, rec_name Qoob,
                   rec_name Qvva, rec_name Qvvb, int Noa, int Nob, int Nva, int Nvb, int full,
                   int novvvv, int accumulate);

void ccsd_density_u(rec_name Dooa, rec_name Doob, rec_name Dvva, rec_name Dvvb, rec_name Dvoa,
                    rec_name Dvob, rec_name Dooooaa, rec_name Doooobb, rec_name Dooooab,
                    rec_name Dvoooaa, rec_name Dvooobb, rec_name Dvoooba, rec_name Dvoooab,
                    rec_name Dvvooaa, rec_name Dvvoobb, rec_name Dvvooab, rec_name Dvovoaa,
                    rec_name Dvovobb, rec_name Dvovoba, rec_name Dvovoab, rec_name Dvvvoaa,
                    rec_name Dvvvobb, rec_name Dvvvoba, rec_name Dvvvoab, rec_name Dvvvvaa,
                    rec_name Dvvvvbb, rec_name Dvvvvab, rec_name T1a, rec_name T1b, rec_name Taa,
                    rec_name Tbb, rec_name Tab, rec_name Tba, rec_name Z1a, rec_name Z1b,
                    rec_name Zaa, rec_name Zbb, rec_name Zab, rec_name Zba, rec_name Aaa,
                    rec_name Abb, rec_name Aab, rec_name Aba, rec_name Qooooaa, rec_name Qoooobb,
                    rec_name Qooooab, rec_name Qooooba, rec_name Qvoooaa, rec_name Qvooobb,
                    rec_name Qvoooab, rec_name Qvoooba, rec_name Qvovoaaaa, rec_name Qvovobbbb,
                    rec_name Qvovoaabb, rec_name Qvovobbaa, rec_name Qvovoabab, rec_name Qvovobaba,
                    rec_name Qooa, rec_name Qoob, rec_name Qvoa, rec_name Qvob, rec_name Qvva,
                    rec_name Qvvb, int Noa, int Nob, int Nva, int Nvb, int full, int accumulate);

} // namespace molvane
