// Hermite coefficient fillers of screened pair lists.
//
// A record of a screened pair list (pair_lists.h) stands for primitive a on centre A times
// primitive b on centre B. For every pair of real spherical functions of the two shells (the
// component pair j = mB (2la+1) + mA, mA fastest, components in the order of sph_transform.h)
// the fillers write S consecutive Hermite vectors of n = n(la + lb + d) doubles in the packed
// order, vector s of pair j at herm + (j S + s) n:
//
//   variant    S   d  vectors of one component pair
//   values     1   0  the product
//   grad       7   1  the product; its derivatives by A_x, A_y, A_z, B_x, B_y, B_z
//   magnetic   4   1  the product; x, y, z of (B - A) x r times the product (r from the origin)
//   ls         2   2  the product; grad_A . grad_B of the two functions
//   ls_grad   14   3  the two of ls; the six derivatives of the product; those of grad_A . grad_B
//   4c         5   2  the product; grad_A . grad_B; z, x, y of grad_A x grad_B
//   4c_grad   35   3  the five of 4c; then the six derivatives of each, vector v's at 5 + 6v
//
// Before normalisation vector h holds the h_tuv with
//   quantity = exp(-(ab/p)|AB|^2) sum_tuv h_tuv Lambda_tuv (Hermite Gaussians of exponent p at P),
// so K h (K of the record) is the expansion with the factor 2 pi^(5/2) / p^(3/2).
//
// Normalisation: s = pair_hermite_self_estimate of all S (2la+1)(2lb+1) vectors of the record,
// the square root of their largest Coulomb self-repulsion; then
//   coefficient product (lists per contracted shell pair): vectors *= c / (s |c|), K *= s |c|,
//     c = cA cB the set-1 coefficients of the two primitives in the list's shells;
//   largest coefficients (lists per shell type): vectors *= 1 / (s m), K *= s m, m = mA mB with
//     mX the largest |coefficient| of the primitive over the shells of the list's l in the
//     variant's coefficient sets (set 1; sets 1-2 for ls; sets 1-4 for 4c).
// So K alone measures the record for screening, and K times a vector is the unnormalised
// expansion times the builder's K (times c for the coefficient-product fillers).
//
// Limits: la, lb <= 9; the self-repulsion needs the cube to order 2 (la + lb + d) <= 40. The
// fillers check that order once per list and stop with a message naming it (only two l = 9
// shells with the ls_grad or 4c_grad variant exceed it).
//
// Tests: tests/integrals/test_pair_lists.cpp (two s shells, the normalisation contract of every
// variant, translation identity of the grad vectors, the magnetic vectors of one centre, the
// component-pair order); the order refusal and the contracted integrals of every variant in
// test_kern_eri.cpp.
#pragma once

#include "integrals/kernels/hermite_assemble.h"
#include "integrals/kernels/pair_list.h"

#include <cstdint>

namespace molvane {

// ---- Spherical pair kernels: one primitive pair, one (la, lb) ----------------------------------
// Each writes S n (2la+1)(2lb+1) doubles at out (overwritten). The one-dimensional tables are
// whole e1d tables (tables_1d.h), one per axis and kind, filled as the fillers fill them:
// E for (la + eA, lb + eB) (eA, eB as pair_fill_table_extra gives), the derivative kinds for
// (la, lb). inverse and the exponent tables come from cart_tables_get.
struct pair_sph_tables {
  const std::int32_t* inverse;
  const std::int32_t* const* x; // per order, as cart_tables_get returns them
  const std::int32_t* const* y;
  const std::int32_t* const* z;
};

void pair_sph_hermite(double* out, e1d_axes E, const pair_sph_tables& cart, int n, int la, int lb);
void pair_sph_hermite_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB,
                           const pair_sph_tables& cart, int n, int la, int lb);
void pair_sph_hermite_magnetic(double* out, e1d_axes E, const pair_sph_tables& cart,
                               const double A[3], const double B[3], int n, int la, int lb);
void pair_sph_hermite_ls(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dAdB,
                         const pair_sph_tables& cart, int n, int la, int lb);
void pair_sph_hermite_ls_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dAdB,
                              e1d_axes dA2dB, e1d_axes dAdB2, const pair_sph_tables& cart, int n,
                              int la, int lb);
void pair_sph_hermite_4c(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dAdB,
                         const pair_sph_tables& cart, int n, int la, int lb);
void pair_sph_hermite_4c_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dA2,
                              e1d_axes dAdB, e1d_axes dB2, e1d_axes dA2dB, e1d_axes dAdB2,
                              const pair_sph_tables& cart, int n, int la, int lb);

// Square root of the largest Coulomb self-repulsion among `count` consecutive vectors of n(L)
// doubles of a record of exponent p: e = sum_{k,k'} v_k (-1)^|k'| v_k' R_{k+k'} with the cube of
// order 2L at PQ = 0 seeded with (-p)^i / (2i + 1), the largest e taken (strictly greater wins,
// starting from 0). 2L <= 40.
double pair_hermite_self_estimate(const double* vectors, double p, int L, int count);

// ---- Fillers -------------------------------------------------------------------------------
// The blocks, centres and lists must be those the lists were built from, with extra_l = d and
// vectors = S of the filler's variant.

// Lists per contracted shell pair (pair_lists_by_contraction): list k = jB nA + iA runs from
// starts[k] to starts[k+1]. Coefficient-product weight.
void pair_hermite_coefs(prim_pair_record* const* starts, const basis_atom_block& block_a,
                        const basis_atom_block& block_b, const double centre_a[3],
                        const double centre_b[3]);
void pair_hermite_coefs_grad(prim_pair_record* const* starts, const basis_atom_block& block_a,
                             const basis_atom_block& block_b, const double centre_a[3],
                             const double centre_b[3]);
void pair_hermite_coefs_magnetic(prim_pair_record* const* starts, const basis_atom_block& block_a,
                                 const basis_atom_block& block_b, const double centre_a[3],
                                 const double centre_b[3]);

// One shell-type pair (pair_list_shell): `count` records from `list`. Largest-coefficient weight.
void pair_hermite_coefs_shell(prim_pair_record* list, const basis_atom_block& block_a,
                              const basis_atom_block& block_b, const double centre_a[3],
                              const double centre_b[3], int count, int la, int lb);
void pair_hermite_coefs_shell_grad(prim_pair_record* list, const basis_atom_block& block_a,
                                   const basis_atom_block& block_b, const double centre_a[3],
                                   const double centre_b[3], int count, int la, int lb);
void pair_hermite_coefs_shell_ls(prim_pair_record* list, const basis_atom_block& block_a,
                                 const basis_atom_block& block_b, const double centre_a[3],
                                 const double centre_b[3], int count, int la, int lb);
void pair_hermite_coefs_shell_ls_grad(prim_pair_record* list, const basis_atom_block& block_a,
                                      const basis_atom_block& block_b, const double centre_a[3],
                                      const double centre_b[3], int count, int la, int lb);
void pair_hermite_coefs_shell_4c(prim_pair_record* list, const basis_atom_block& block_a,
                                 const basis_atom_block& block_b, const double centre_a[3],
                                 const double centre_b[3], int count, int la, int lb);
void pair_hermite_coefs_shell_4c_grad(prim_pair_record* list, const basis_atom_block& block_a,
                                      const basis_atom_block& block_b, const double centre_a[3],
                                      const double centre_b[3], int count, int la, int lb);

// All shell-type pairs of two atoms (pair_lists_by_shell): for lB = 0..lmax_B (outer) and
// lA = 0..lmax_A, counts[lB 10 + lA] records from lists[lB 10 + lA]. Largest-coefficient weight.
void pair_hermite_coefs_lists(prim_pair_record* const* lists, const int* counts,
                              const basis_atom_block& block_a, const basis_atom_block& block_b,
                              const double centre_a[3], const double centre_b[3]);
void pair_hermite_coefs_lists_grad(prim_pair_record* const* lists, const int* counts,
                                   const basis_atom_block& block_a, const basis_atom_block& block_b,
                                   const double centre_a[3], const double centre_b[3]);
void pair_hermite_coefs_lists_magnetic(prim_pair_record* const* lists, const int* counts,
                                       const basis_atom_block& block_a,
                                       const basis_atom_block& block_b, const double centre_a[3],
                                       const double centre_b[3]);
void pair_hermite_coefs_lists_ls(prim_pair_record* const* lists, const int* counts,
                                 const basis_atom_block& block_a, const basis_atom_block& block_b,
                                 const double centre_a[3], const double centre_b[3]);
void pair_hermite_coefs_lists_ls_grad(prim_pair_record* const* lists, const int* counts,
                                      const basis_atom_block& block_a,
                                      const basis_atom_block& block_b, const double centre_a[3],
                                      const double centre_b[3]);

// ---- Shared with the builders and kernels --------------------------------------------------

enum class pair_variant { values, grad, magnetic, ls, ls_grad, c4, c4_grad };

// S and d of a variant.
int pair_variant_vectors(pair_variant v);
int pair_variant_extra_l(pair_variant v);

// Fills one record for shells (la, lb) of the two primitives with exponents a, b: tables,
// spherical pair kernel, self-estimate. Returns s (the vectors are not yet normalised). `work`
// holds the tables (pair_fill_table_count(v) e1d tables).
int pair_fill_table_count(pair_variant v);
double pair_fill_record(prim_pair_record& rec, pair_variant v, double a, double b,
                        const double A[3], const double B[3], int la, int lb, double* work,
                        const pair_sph_tables& cart);

// The largest |coefficient| of primitive q over the shells of type l of a block in coefficient
// sets 0..sets-1; 0 when the block has no shell of type l.
double pair_largest_coefficient(const basis_atom_block& block, int q, int l, int sets);

// Stops with a message when 2 (la + lb + d) exceeds the order of the Hermite cube (40).
void pair_fill_check_order(const char* who, int la, int lb, int d);

} // namespace molvane
