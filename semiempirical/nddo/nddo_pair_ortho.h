// The pairwise orthogonalised NDDO model (model 2): a one-electron matrix and a two-electron
// array that are sums of one-atom terms and atom-pair terms. For every atom pair A < B the two
// atoms' functions (A's first, n = nbf_A + nbf_B) are Loewdin-orthogonalised among themselves,
// X = S_AB^-1/2, and the pair's quantities transformed by X; the pair's contribution is what the
// transformation adds beyond the one-atom terms. The SCF of the model treats the functions as
// orthonormal. Layouts and the molecule view: nddo_atoms.h.
//
// The pair problem of A and B:
//   S_AB   unit one-centre blocks, the overlap block of A and B (zeta = ah)
//   H_AB   AA: diag(h_A) + V^B on A's products + the projector of B's cores; BB likewise;
//          AB: kinetic + V^A + V^B on the AB products + the projectors of both atoms' cores
//          (the projector of cores c: sum_c -ec_c |c><c|)
//   G_AB   the six distinct blocks (AA|AA), (BB|BB), (AA|BB), (AA|AB), (AB|BB), (AB|AB) of the
//          four-centre integrals (exponent rule and scale factor of nddo_eri.h)
// Pair contributions: H' = X H_AB X with diag(h) taken from its AA and BB blocks, and the six
// blocks of G' (G_AB transformed in all four indices) with the untransformed (AA|AA), (BB|BB)
// taken from the first two. Four-index blocks are dense, first index fastest; (AA|AB) has its
// first three indices on A, (AB|BB) its first on A, and so on.
//
// Accuracy: exact algebra on the integrals of the builders; the derivative arrays agree with
// central differences of the values to the step's truncation error (test_nddo_pair_ortho).
#pragma once

#include "semiempirical/nddo/nddo_atoms.h"

#include <array>
#include <cstdint>
#include <vector>

namespace molvane {

// The nine arrays of one pair (values), or their derivatives with respect to A (each array
// three times as long: x, y, z blocks one after another).
struct nddo_pair_ortho_arrays {
  std::vector<double> haa, hbb, hab;                      // nA^2, nB^2, nA nB
  std::vector<double> aaaa, bbbb, aabb, aaab, abbb, abab; // the six integral blocks
};

// Packed one-electron matrix H and pair-packed two-electron array G of the whole molecule.
void nddo_pair_ortho_matrices(double* H, double* G, const nddo_molecule& mol);

// Adds the derivative of sum D_mn H_mn + sum G_mnls Gamma_mnls (both over all ordered function
// indices; D packed, Gamma pair-packed) into the gradient.
void nddo_pair_ortho_grad(const double* D, const double* gamma, double* gradient,
                          const nddo_molecule& mol);

// The pair contributions of A (first) and B; d = 1: their derivatives with respect to A.
nddo_pair_ortho_arrays nddo_pair_ortho_block(const double* A, const double* B,
                                             const nddo_element_record& ea,
                                             const nddo_element_record& eb, int d = 0);

// One atom's terms: diag(h) (nbf^2) and its one-centre integrals (nbf^4, scale factor included).
void nddo_onecentre_blocks(double* h, double* eri, const double* at, const nddo_element_record& e);

// Adds a column-major rows x cols block into the packed symmetric matrix P at (row0, col0),
// only the elements whose global column is not before their global row.
void nddo_packed_block_add(double* P, const double* block, int row0, int col0, int rows, int cols);

// Adds a four-index block (first index fastest, counts n[4], first indices f[4]) into a
// pair-packed array, each packed element once: elements whose second index is below their
// first or whose fourth is below their third are skipped, and when f[0] = f[2] and f[1] = f[3]
// only those whose ket pair is not below their bra pair are added.
void nddo_packed4_block_add(double* G, const double* block, const std::array<int, 4>& f,
                            const std::array<int, 4>& n);

} // namespace molvane
