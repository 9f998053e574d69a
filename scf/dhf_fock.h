// The two-electron matrix and the two-particle density of the Dirac-Coulomb Hartree-Fock model on
// the stored four-component integral record (eri_record.h, written by eri_store_4c).
//
// Spinor basis of order n = 2 Nbasis. Matrices are packed Hermitian (linalg/storage.h: slot
// c(c+1)/2 + r, r <= c, holds A(r, c) = <r|A|c>); the density is D(r, c) = sum_i c_i(r)
// conj(c_i(c)) over the occupied spinors. Integrals (ab|cd) = int conj(a) b conj(c) d / r12.
// A stored block of shells (I, J, K, L) holds for the spinors i, j, k, l of the four shells
// (l fastest) the two values X1 = w (ji|lk) and X2 = w (ij|lk), w the unique-record weight.
//
//   dhf_two_electron_matrix        G(D)(r, c) = sum_kl [(rc|kl) - (rl|kc)] D(l, k): every
//                                  stored element adds to six entries of a dense accumulator B
//                                  of this node, G = B + B^H is summed onto node 0.
//   dhf_pair_density_into_integrals  rewrites every value of the record in place with the
//                                  two-particle density of X and Y (with (p, q, r, s) =
//                                  (j, i, l, k)):
//       G1 = conj(X(p,q) Y(r,s) + Y(p,q) X(r,s)) - Y(q,r) conj(X(p,s)) - X(q,r) conj(Y(p,s))
//       G2 = X(p,q) conj(Y(r,s)) + Y(p,q) conj(X(r,s)) - Y(p,r) conj(X(q,s)) - X(p,r) conj(Y(q,s))
//                                  so that the sum over all nodes of Re(G1 X1 + G2 X2) is
//                                  1/2 Re tr(X G(Y)); for X = Y = D the two-electron energy,
//                                  whose nuclear derivative eri_grad_4c then forms.
//   dhf_unpack_integrals           node 0: the dense n^4 array A[i][j][k][l] = (ji|lk) at
//                                  ((i n + j) n + k) n + l of the stored integrals (weights
//                                  removed), for checks on small bases. Every size is 64-bit;
//                                  the pool is checked first and a request it cannot hold
//                                  stops the run with a message giving the size.
//
// Collective: every node walks its own record; the matrices are read on node 0 and broadcast.
// Tests: tests/scf/test_dhf_fock.cpp (G against the dense formula on the unpacked integrals,
// the pair density against 1/2 tr D G(D), (ii|ii) of a one-shell block, G(0) = 0, the rewrite
// keeping size and header, 1 to 3 processes).
#pragma once

#include "linalg/vec.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace molvane {

struct eri_record_block;

// One stored block's spinor ranges: i of shell I, j of J, k of K, l of L (global spinor
// indices, `first` the doubled first-function table of the record).
struct dhf_spinor_ranges {
  int i0, ni, j0, nj, k0, nk, l0, nl;
};
dhf_spinor_ranges dhf_block_spinors(const eri_record_block& b,
                                    const std::vector<std::int32_t>& first);

// Calls f(q, p, t, r, v) for every stored element of a block in record order, (q, p, t, r) the
// spinors of shells (i, j, k, l), v its two values (X1 = w (pq|rt) and X2 = w (qp|rt)).
template <class V, class F> void dhf_for_each_element(const dhf_spinor_ranges& s, V* v, F&& f) {
  for (int si = 0; si < s.ni; ++si)
    for (int sj = 0; sj < s.nj; ++sj)
      for (int sk = 0; sk < s.nk; ++sk)
        for (int sl = 0; sl < s.nl; ++sl, v += 2) f(s.i0 + si, s.j0 + sj, s.k0 + sk, s.l0 + sl, v);
}

// Shell-pair blocked form of an n x n complex matrix (n = first[S]): block (x, y) of the shells
// x and y starts at off[x + y S] (sint_shell_pair_offsets) and holds element (r, c) at
// (r - first[x]) + (c - first[y]) n_x; value e of the form stands at e stride + slot, so two
// matrices can share one array (stride 2, slots 0 and 1). get: the packed Hermitian matrix into
// every block (lower triangle as conjugates); put: packed(r, c) = B(r, c) + conj(B(c, r)) for
// r <= c (a diagonal element twice the real part), B + B^H. The G build keeps D and its
// accumulator in this form, so that a stored block touches six small dense blocks.
void dhf_blocked_layout(cdouble* packed, cdouble* blocked, const std::int32_t* first,
                        const std::int64_t* off, int S, int slot, int stride, bool get);

// G (node 0, packed, written whole) of the packed Hermitian D (node 0).
void dhf_two_electron_matrix(std::string_view record, const cdouble* D, cdouble* G, int n);

// X and Y packed Hermitian on node 0 (may be the same array).
void dhf_pair_density_into_integrals(std::string_view record, const cdouble* X, const cdouble* Y,
                                     int n);

// out (node 0, n^4 elements, written whole; the other nodes pass nullptr).
void dhf_unpack_integrals(std::string_view record, cdouble* out, int n);

// Bytes of the dense array of dhf_unpack_integrals (16 n^4), checked against the pool on every
// node: a request the pool cannot hold stops the run with a message giving the size.
std::int64_t dhf_unpack_bytes(int n);

// Dense n x n column-major full matrix of the packed Hermitian A.
void dhf_packed_to_dense(const cdouble* A, cdouble* dense, int n);

} // namespace molvane
