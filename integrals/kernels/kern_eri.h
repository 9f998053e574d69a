// Contracted electron-repulsion blocks of four shell types and the shell-pair estimates.
//
// For atoms A, B, C, D and angular momenta lA, lB, lC, lD the bra list holds the primitive
// pairs of (A, lA; B, lB) and the ket list those of (C, lC; D, lD), as pair_list_shell or
// pair_lists_by_shell build them (pair_lists.h), filled with the vector set of the kernel used
// (pair_fill.h; values for kern_eri_quartet, grad for kern_eri_quartet_grad, ...). In a bra
// record prim_a is A's primitive and prim_b B's; in a ket record C's and D's.
//
// nX is the number of shells of type lX on atom X, F = (2lA+1)(2lB+1)(2lC+1)(2lD+1). The
// contracted block holds the sub-block of shells (a, b, c, d) at ((((d nC + c) nB + b) nA + a) F,
// inside it element (ket pair i, bra pair j) at i (2lA+1)(2lB+1) + j (component pairs as in
// pair_fill.h). Coefficients: cX(k, q) = coef[set][q nc + first(lX) + k] of the atom block. The
// value of a sub-block is
//   sum over bra records rb and ket records rk of cA(a) cB(b) cC(c) cD(d) I(rb, rk)
// with I the primitive block of kern_eri_prim.h (records screened out by threshold >= |pref|
// contribute nothing). A two-particle density given to a gradient function has the layout of
// the real block; the gradient (A, B, C, D each x, y, z) is added to.
//
// kern_eri_quartet and kern_eri_quartet_grad contract over primitives before the costly steps:
// for each record of one side (the side with more component pairs) the other side's vectors are
// contracted with the cube of every record pair and summed over those records with their
// coefficients, so the dot products with this side's vectors, the coefficient products and the
// scatter run once per record instead of once per record pair. The other functions run the
// primitive kernels record pair by record pair and contract their blocks with the coefficients
// (first set; sets 1-2 for ls, the 0.25 weight on two second-set coefficients; sets 1-4 for 4c,
// every second-component coefficient times 0.5, j = l - 1/2 functions taking sets 1 and 2 and
// j = l + 1/2 sets 3 and 4).
//
// Orders: the lists' L_bra + L_ket must not exceed 40; each function checks it once per call and
// stops with a message naming the function otherwise.
// Accuracy: 1e-12 of each sub-block's largest value against an extended-precision reference,
// 1e-7 against libint2 (tests/integrals/test_kern_eri.cpp, test_eri_libint.cpp).
#pragma once

#include "integrals/kernels/pair_list.h"

#include <complex>
#include <functional>

namespace molvane {

void kern_eri_quartet(double* out, const prim_pair_record* bra, const prim_pair_record* ket,
                      const basis_atom_block& A, const basis_atom_block& B,
                      const basis_atom_block& C, const basis_atom_block& D, int count_bra,
                      int count_ket, int lA, int lB, int lC, int lD, double threshold);
// Six blocks of F per shell quartet (kern_eri_prim_quartet_magnetic).
void kern_eri_quartet_magnetic(double* out, const prim_pair_record* bra,
                               const prim_pair_record* ket, const basis_atom_block& A,
                               const basis_atom_block& B, const basis_atom_block& C,
                               const basis_atom_block& D, int count_bra, int count_ket, int lA,
                               int lB, int lC, int lD, double threshold);
void kern_eri_quartet_ls(double* out, const prim_pair_record* bra, const prim_pair_record* ket,
                         const basis_atom_block& A, const basis_atom_block& B,
                         const basis_atom_block& C, const basis_atom_block& D, int count_bra,
                         int count_ket, int lA, int lB, int lC, int lD, double threshold);
// Spinor sub-blocks of 32 F complex values (the layout of spinor_quartet_transform).
void kern_eri_quartet_4c(std::complex<double>* out, const prim_pair_record* bra,
                         const prim_pair_record* ket, const basis_atom_block& A,
                         const basis_atom_block& B, const basis_atom_block& C,
                         const basis_atom_block& D, int count_bra, int count_ket, int lA, int lB,
                         int lC, int lD, double threshold);
// The same in windows of `window` bra shell pairs y = b nA + a: out (room for `window` pairs)
// receives the sub-blocks of bra pairs first to first + count - 1, (y, ket pair yk) at
// (yk count + y - first) 32 F, and take(first, count) is called, window after window; every
// value is bit for bit the full call's. Bra records that reach no pair of a window are not
// evaluated for it, so a caller bounds its array by the window. With `triangle`, a side whose
// two shell sets are one (the same atom block and L) forms only its pairs with a <= b (c <= d
// on the ket), as a record of unique quartets needs; the others are left zero.
void kern_eri_quartet_4c(std::complex<double>* out, const prim_pair_record* bra,
                         const prim_pair_record* ket, const basis_atom_block& A,
                         const basis_atom_block& B, const basis_atom_block& C,
                         const basis_atom_block& D, int count_bra, int count_ket, int lA, int lB,
                         int lC, int lD, double threshold, int window, bool triangle,
                         const std::function<void(int first, int count)>& take);

void kern_eri_quartet_grad(const double* density, double* gradient, const prim_pair_record* bra,
                           const prim_pair_record* ket, const basis_atom_block& A,
                           const basis_atom_block& B, const basis_atom_block& C,
                           const basis_atom_block& D, int count_bra, int count_ket, int lA, int lB,
                           int lC, int lD, double threshold);
void kern_eri_quartet_ls_grad(const double* density, double* gradient, const prim_pair_record* bra,
                              const prim_pair_record* ket, const basis_atom_block& A,
                              const basis_atom_block& B, const basis_atom_block& C,
                              const basis_atom_block& D, int count_bra, int count_ket, int lA,
                              int lB, int lC, int lD, double threshold);
void kern_eri_quartet_4c_grad(const std::complex<double>* density, double* gradient,
                              const prim_pair_record* bra, const prim_pair_record* ket,
                              const basis_atom_block& A, const basis_atom_block& B,
                              const basis_atom_block& C, const basis_atom_block& D, int count_bra,
                              int count_ket, int lA, int lB, int lC, int lD, double threshold);
// The same with the density of the bra shell pairs bra_first to bra_first + bra_count - 1 only
// (laid out as the output of a window of kern_eri_quartet_4c), the other pairs taken as zero;
// `triangle` as there (a density of unique quartets is zero on the pairs it skips).
void kern_eri_quartet_4c_grad(const std::complex<double>* density, double* gradient,
                              const prim_pair_record* bra, const prim_pair_record* ket,
                              const basis_atom_block& A, const basis_atom_block& B,
                              const basis_atom_block& C, const basis_atom_block& D, int count_bra,
                              int count_ket, int lA, int lB, int lC, int lD, double threshold,
                              int bra_first, int bra_count, bool triangle);

// out[b nA + a] (overwritten) = sum over the list's records r that kern_eri_prim_quartet(r, r)
// does not screen out of |cA(a) cB(b)| sqrt(max |(ab|ab)| of r): an upper bound of the
// Schwarz factor sqrt(max |(ab|ab)|) of the contracted shell pair, equal to it for one
// primitive.
void kern_eri_pair_estimate(double* out, const prim_pair_record* list, const basis_atom_block& A,
                            const basis_atom_block& B, int count, int lA, int lB, double threshold);

} // namespace molvane
