// The Coulomb metric of the fitting basis and its products with fit-space vectors.
//
// V(P, Q) = (P|Q), the two-centre Coulomb integral of fitting functions P and Q (chem/basis.h:
// the functions with their stored normalisation, spherical components in the order of
// sph_transform.h). Rows and columns follow the function order of the fitting basis: atom by
// atom, within an atom by l ascending, shell after shell, the 2l + 1 components together.
// Fit-space vectors are Nfit x k column-major matrices, one column per vector.
//
// Work is organised by pairs of fitting atoms (j <= i): one block of V between the functions of
// two atoms at a time, from the fit records of the two atoms (fit_records.h). Nothing is
// screened.
//
// Tests: tests/integrals/test_fit_metric.cpp (symmetry, positive definiteness, one-atom and
// empty-atom cases, the block placement, the products on 1, 2 and 3 processes) and
// test_fit_metric_libint.cpp (V against libint2's two-centre integrals for the J and JK fitting
// sets on water and benzene to 1e-12 relative, and the convention-free eigenvalues of the
// scaled metric and the fitted energy 1/2 g^T V^-1 g).
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/pair_list.h"

namespace molvane {

// The whole metric, packed symmetric (Nfit(Nfit+1)/2 doubles, element (P, Q) at
// max(P,Q)(max(P,Q)+1)/2 + min(P,Q)), every element written, on node 0. Collective: the
// packed rows of each fitting atom (one contiguous segment) are computed by one node, atoms
// dealt by segment size, and sent to node 0, so the metric has the same bits on any number of
// nodes. Other nodes leave `metric` alone (it may be null there).
void fit2c_metric(const basis_record& fit, double* metric);

// The nA x nB block (P|Q), P on atom A (rows), Q on atom B (columns), column-major with leading
// dimension nA, from the fit records of the two atoms grouped by l (fit_shell_records_build
// with one vector set and fit_shell_records_fill: lists[l], counts[l] for l = 0..lmax).
void fit2c_atom_pair_block(double* block, const basis_atom_block& atom_a,
                           const basis_atom_block& atom_b, const prim_pair_record* const* lists_a,
                           const prim_pair_record* const* lists_b, const int* counts_a,
                           const int* counts_b);

// Places the output of kern_coulomb2c_deriv for the shells of type la on A (shells_a of them)
// and lb on B (shells_b) into the column-major matrix M (leading dimension ld, `cols` columns
// per component plane): the value of component k, shell b, shell a, components mB, mA goes to
// plane k, row row0 + a (2la+1) + mA, column col0 + b (2lb+1) + mB.
void fit2c_block_place(double* M, const double* kernel_out, int ld, int cols, int row0, int col0,
                       int na, int nb, int shells_a, int shells_b, int components);

// dst[(col0 + c) ld + row0 + r] = src[c rows + r] for every r < rows, c < cols.
void fit2c_block_copy(double* dst, const double* src, int ld, int row0, int col0, int rows,
                      int cols);

// Y += V X on node 0 (k vectors; X read on node 0 only). Collective: X is broadcast, fitting
// atoms are dealt by index modulo the node count, each pair of atoms is evaluated once by the
// node of the higher index and serves both triangles, and the atoms' rows are added exactly
// onto node 0 (runtime/fixed_sum.h: the same bits on any number of nodes). Other nodes do not
// touch X and Y (which may be null there). Memory: one atom-pair block, four blocks of (largest
// atom) x k and the sums of V X, never V. Timer "Coulomb-type Integrals".
void fit2c_metric_apply(const basis_record& fit, const double* X, double* Y, int k);

// The largest number of fitting functions on one atom.
int fit2c_atom_max(const basis_record& fit);

} // namespace molvane
