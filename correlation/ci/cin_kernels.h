// Spin-orbital singles and doubles kernels of the in-core CI and coupled-cluster methods: the
// normal-ordered Hamiltonian applied block by block to packed vectors, without storing it.
//
// Counts: No occupied and Nv virtual spin orbitals (frozen core removed); pair(p, q) =
// p(p - 1)/2 + q for p > q; Po = No(No - 1)/2, Pv = Nv(Nv - 1)/2; compound (i, a) = i Nv + a.
// Vectors: the reference coefficient c0 (one double); singles c_i^a at (i, a); doubles c_ij^ab
// at pair(i, j) Pv + pair(a, b) for i > j, a > b only, every other order the antisymmetric
// extension (c_ji^ab = c_ij^ba = -c_ij^ab, zero for i = j or a = b).
// Blocks (<pq||rs> = <pq|rs> - <pq|sr> over real spin orbitals):
//   Foo, Fvv   packed symmetric Fock blocks         Fov   [i][a]
//   oooo       packed symmetric over pair(i, j), element (ij, kl) = <ij||kl>
//   oovv       [pair(i, j)][pair(a, b)] = <ij||ab>  (the layout of a doubles vector)
//   vvvv       packed symmetric over pair(a, b), element (ab, cd) = <ab||cd>
//   K          packed symmetric over (i, a), element ((i, a), (j, b)) = <aj||ib>
//   ooov       [(k, a)][pair(i, j)] = <ij||ka>       ovvv  [(i, a)][pair(b, c)] = <ia||bc>
//
// Every kernel adds into its first array (the quadratic kernels' work arrays W, X, Yoo, Yvv
// and the scalar s are overwritten), allocates nothing and prints nothing; No < 2 or Nv < 2
// leaves the doubles untouched. With determinants |i^a> = a+ i |0> and |ij^ab> = a+ b+ j i |0>
// (i > j, a > b), a CISD product of the Hamiltonian minus the reference energy is
//   s0 = Fov.c1 + oovv.c2                                (cin_singles_dot, cin_doubles_dot)
//   s1 = c0 Fov + (oo + vv + ring)(c1) + (fov + ooov + ovvv from doubles)(c2)
//   s2 = c0 oovv + (fov + ooov + ovvv from singles)(c1) + (oo + vv + oooo + vvvv + ring)(c2).
//
//   cin_singles_dot(s, X, Y)            *s += sum_ia X_i^a Y_i^a
//   cin_doubles_dot(s, X, Y)            *s += sum over stored i>j, a>b of X Y
//   cin_singles_axpy(X, Y, s)           X += *s Y (singles);  cin_doubles_axpy likewise
//   cin_singles_oo_term(s1, Foo, c1)    s_i^a -= sum_j Foo[i][j] c_j^a
//   cin_singles_vv_term(s1, Fvv, c1)    s_i^a += sum_b Fvv[a][b] c_i^b
//   cin_singles_ring_term(s1, K, c1)    s_i^a += sum_jb K[(i,a),(j,b)] c_j^b
//   cin_singles_from_doubles_fov        s_i^a += sum_kb Fov[k][b] c_ik^ab
//   cin_singles_from_doubles_ooov       s_k^m += sum_{i>j} sum_l ooov[(k,l)][ij] c_ij^lm
//   cin_singles_from_doubles_ovvv       s_m^a += sum_i sum_{b>c} ovvv[(i,a)][bc] c_im^bc
//   cin_doubles_from_singles_fov        s_ij^ab += c_i^a F_j^b - c_j^a F_i^b - c_i^b F_j^a
//                                                  + c_j^b F_i^a
//   cin_doubles_from_singles_ooov       s_ij^lm += sum_k ooov[(k,l)][ij] c_k^m, i > j, l != m
//   cin_doubles_from_singles_ovvv       s_im^bc += sum_a ovvv[(i,a)][bc] c_m^a, i != m, b > c
//       (the from-singles terms land, with the sign of the extension, on the stored element)
//   cin_doubles_oo_term                 s_ij^ab -= sum_k (Foo[i][k] c_kj^ab + Foo[j][k] c_ik^ab)
//   cin_doubles_vv_term                 s_ij^ab += sum_c (Fvv[a][c] c_ij^cb + Fvv[b][c] c_ij^ac)
//   cin_doubles_oooo_term               s_kl^ab += sum_{i>j} oooo[kl][ij] c_ij^ab
//   cin_doubles_vvvv_term               s_ij^cd += sum_{a>b} vvvv[cd][ab] c_ij^ab
//   cin_doubles_ring_term               s_ij^ab += P(ij) P(ab) sum_kc K[(k,c),(j,b)] c_ik^ac
//       (vvvv and ring skip integrals of magnitude up to 1e-8, 1e-8 itself included; oooo
//        uses every one)
//   cin_singles_denominators(X, Y, eo, ev)  X_i^a += Y_i^a / (eo[i] - ev[a])
//   cin_doubles_denominators(X, Y, eo, ev)  X_ij^ab += Y_ij^ab / (eo[i] + eo[j] - ev[a] - ev[b])
//       A difference that is zero or not finite stops the run, naming the level and the
//       orbitals, instead of writing infinities into X.
//   cin_ccd_quadratic_oooo(Z, V, T, W)  W[ij][kl] = sum_{c>d} T_ij^cd V_kl^cd (Po x Po), then
//                                       Z_ij^ab += sum_{k>l} W[ij][kl] T_kl^ab
//   cin_ccd_quadratic_terms(Z, V, T, X, Yoo, Yvv, s)
//       X[i][j][a][b] = 1/4 sum_me V_mj^eb T_mi^ea (No No Nv Nv, b fastest), Yvv[a][b] =
//       sum_k X[k][k][a][b], Yoo[i][j] = sum_a X[i][j][a][a], *s = sum_j Yoo[j][j] (= oovv.T),
//       then Z_ij^ab += *s T_ij^ab - 2 sum_g (Yoo[i][g] T_gj^ab + Yoo[j][g] T_ig^ab)
//         - 2 sum_e (Yvv[a][e] T_ij^eb + Yvv[b][e] T_ij^ae)
//         + 2 sum_gw (T_gj^wb X[i][g][a][w] - T_gj^wa X[i][g][b][w] - T_gi^wb X[j][g][a][w]
//                     + T_gi^wa X[j][g][b][w]):
//       with cin_ccd_quadratic_oooo the quadratic terms of spin-orbital CCD, plus *s T.
//
// Exact sums in double precision; the tests compare with plain loops over the extensions to
// 1e-12. Tests: tests/correlation/test_cin_kernels.cpp (the CISD Hamiltonian from the kernels
// against Slater-Condon rules over random integrals, the transposes, the screening edge, the
// quadratic terms against the spin-orbital CCD formulas).
// Excitation-level blocks of truncated CI(n): the block of level L holds C(No, L) C(Nv, L)
// coefficients, c_L(H, P) at rank(H) C(Nv, L) + rank(P) for the ascending hole string H
// (occupied orbitals emptied) and particle string P (virtual orbitals filled), ranked by the
// string address table (correlation/ci/detci_strings.h). Level 0 is the reference coefficient,
// level 1 the singles layout above and level 2 exactly the packed doubles layout, with the
// determinant |H, P> = p_{L-1}+ ... p_0+ h_0 ... h_{L-1} |0>. The kernels add H_N c between
// levels: L is the higher level of a level-changing kernel (source L for down, target L for
// up) and the level of a same-level kernel; L > No or L > Nv, L = 0, and L = 1 for the kernels
// that need two holes or particles do nothing.
//   cin_level_down1_fov / up1_fov      levels L-1 <-> L through Fov
//   cin_level_down1_ooov / up1_ooov    L-1 <-> L through <oo||ov>
//   cin_level_down1_ovvv / up1_ovvv    L-1 <-> L through <ov||vv>
//   cin_level_down2_oovv / up2_oovv    L-2 <-> L through <oo||vv>
//   cin_level_oo_term, vv_term, ring_term, oooo_term, vvvv_term   L <- L (no integral skipped)
// The particle side of every coupling is gathered into rows of strings one or two particles
// shorter, multiplied by the Fock or integral block as dense matrix products and scattered
// back; scratch comes from the pool: gathered blocks of at most about 32 MB per call (in
// batches, smaller when the pool is short, with the same results) besides the string tables
// and the rearranged Fock or integral block. Products of integral blocks or gathered vector
// columns that are exactly zero are skipped (the ring, <vv||vv>, <ov||vv> and vv terms group
// the orbitals and pairs by the zeros of their block: the spins of spin orbitals), so a vector
// that is zero outside one M_s sector costs about the work of that sector.
// A whole product over levels 0 .. n is, for every L, the same-level kernels at L, the up
// kernels at L (from L - 1, and L - 2 for oovv), the down1 kernels called with L + 1 (L < n)
// and down2 with L + 2 (L < n - 1). The up and down kernels are transposes of each other.
//
// cin_level_denominators(c, s, Foo, Fvv, shift, No, Nv, L): c_L(H, P) += s_L(H, P) / (shift +
//   sum_{h in H} Foo[h][h] - sum_{p in P} Fvv[p][p]); a zero or non-finite denominator stops
//   the run naming the level and both strings.
// cin_print_level_coefficients(block, No, Nv, L, threshold): in storage order, every
//   coefficient of magnitude above the threshold as " |%s %s|  %9.6lf\n", No characters ("1",
//   "0" at the holes) and Nv characters ("0", "1" at the particles).
// Tests: tests/correlation/test_cin_level_kernels.cpp (the CI(n) matrix from the kernels
// against second quantisation for levels up to 4, the packed kernels at levels 1 and 2, the
// listing).
#pragma once

#include <cstdint>

namespace molvane {

inline std::int64_t cin_pair(int p, int q) {
  return static_cast<std::int64_t>(p) * (p - 1) / 2 + q;
}

void cin_singles_dot(double* s, const double* X, const double* Y, int No, int Nv);
void cin_doubles_dot(double* s, const double* X, const double* Y, int No, int Nv);
void cin_singles_axpy(double* X, const double* Y, const double* s, int No, int Nv);
void cin_doubles_axpy(double* X, const double* Y, const double* s, int No, int Nv);

void cin_singles_oo_term(double* s1, const double* Foo, const double* c1, int No, int Nv);
void cin_singles_vv_term(double* s1, const double* Fvv, const double* c1, int No, int Nv);
void cin_singles_ring_term(double* s1, const double* K, const double* c1, int No, int Nv);

void cin_singles_from_doubles_fov(double* s1, const double* Fov, const double* c2, int No, int Nv);
void cin_singles_from_doubles_ooov(double* s1, const double* ooov, const double* c2, int No,
                                   int Nv);
void cin_singles_from_doubles_ovvv(double* s1, const double* ovvv, const double* c2, int No,
                                   int Nv);
void cin_doubles_from_singles_fov(double* s2, const double* Fov, const double* c1, int No, int Nv);
void cin_doubles_from_singles_ooov(double* s2, const double* ooov, const double* c1, int No,
                                   int Nv);
void cin_doubles_from_singles_ovvv(double* s2, const double* ovvv, const double* c1, int No,
                                   int Nv);

void cin_doubles_oo_term(double* s2, const double* Foo, const double* c2, int No, int Nv);
void cin_doubles_vv_term(double* s2, const double* Fvv, const double* c2, int No, int Nv);
void cin_doubles_oooo_term(double* s2, const double* oooo, const double* c2, int No, int Nv);
void cin_doubles_vvvv_term(double* s2, const double* vvvv, const double* c2, int No, int Nv);
void cin_doubles_ring_term(double* s2, const double* K, const double* c2, int No, int Nv);

void cin_singles_denominators(double* X, const double* Y, const double* eo, const double* ev,
                              int No, int Nv);
void cin_doubles_denominators(double* X, const double* Y, const double* eo, const double* ev,
                              int No, int Nv);

void cin_ccd_quadratic_oooo(double* Z, const double* V, const double* T, double* W, int No, int Nv);
void cin_ccd_quadratic_terms(double* Z, const double* V, const double* T, double* X, double* Yoo,
                             double* Yvv, double* s, int No, int Nv);

void cin_level_down1_fov(double* s, const double* Fov, const double* c, int No, int Nv, int L);
void cin_level_up1_fov(double* s, const double* Fov, const double* c, int No, int Nv, int L);
void cin_level_down1_ooov(double* s, const double* ooov, const double* c, int No, int Nv, int L);
void cin_level_up1_ooov(double* s, const double* ooov, const double* c, int No, int Nv, int L);
void cin_level_down1_ovvv(double* s, const double* ovvv, const double* c, int No, int Nv, int L);
void cin_level_up1_ovvv(double* s, const double* ovvv, const double* c, int No, int Nv, int L);
void cin_level_down2_oovv(double* s, const double* oovv, const double* c, int No, int Nv, int L);
void cin_level_up2_oovv(double* s, const double* oovv, const double* c, int No, int Nv, int L);
void cin_level_oo_term(double* s, const double* Foo, const double* c, int No, int Nv, int L);
void cin_level_vv_term(double* s, const double* Fvv, const double* c, int No, int Nv, int L);
void cin_level_ring_term(double* s, const double* K, const double* c, int No, int Nv, int L);
void cin_level_oooo_term(double* s, const double* oooo, const double* c, int No, int Nv, int L);
void cin_level_vvvv_term(double* s, const double* vvvv, const double* c, int No, int Nv, int L);
void cin_level_denominators(double* c, const double* s, const double* Foo, const double* Fvv,
                            double shift, int No, int Nv, int L);
void cin_print_level_coefficients(const double* block, int No, int Nv, int L, double threshold);

} // namespace molvane
