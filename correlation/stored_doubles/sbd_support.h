// Pieces shared by the spin-blocked doubles kernels and drivers (sbd.h).
//
// sbd_mm(A, ta, B, tb, C, r, k, m, alpha, beta): row-major C (r x m) := alpha op(A) op(B) + beta C,
//   op(A) r x k, op(B) k x m, ta/tb transposing (mat_mult_serial on the calling node).
// sbd_read_columns(mos, n, first, count): node 0 reads count MO columns of n from column first
//   (column k at k n) and broadcasts them; collective.
// sbd_ao_ladder(integrals, D, F, n, count, put, take): the particle ladder through the stored AO
//   integrals for count pair matrices M_p (n x n, row-major): F_p[mu][nu] = sum (mu lambda|nu
//   sigma) M_p[lambda][sigma]. Batch size noo = min(max(m, 1), count), m the capacity query of
//   sint_contract_vovo; node 0 prints " noo=%2d\n" and alone holds the D and F records of noo
//   matrices (created and freed here). Per batch, for each pair p in order, every node calls
//   put(p, buffer), after which node 0's buffer must hold M_p (the pair's owner sends it); then the
//   contraction; then for each p every node calls take(p, buffer) with F_p in node 0's buffer.
//   The first `anti` matrices must be antisymmetric (they take half the contraction's work,
//   sint_contract_vovo). A cap > 0 bounds noo further; `line` is the printed format. Collective.
// sbd_to_ao(C, X, out, work, n, m): out (n x n) := C^T X C for the m x m X and the m x n row-major
//   C (m MO columns of n, sbd_read_columns), work n m doubles; on the calling node.
// sbd_unpack(packed, full, n): the packed symmetric matrix (mu(mu+1)/2 + nu) as n x n.
// sbd_ladder_pairs(T, integrals, Cv, A, D, F, no, nv, n): creates the row-cyclic AO pair record A
//   (alloc_dist_record(A, n, n, no, no, 1)) and leaves F_ij = K(C_v T_ij C_v^T) in its blocks
//   j <= i, through sbd_ao_ladder (D and F on node 0); the caller frees A. Collective.
// sbd_shape, sbd_whole: a row-cyclic record's counts, and the record held whole on one node
//   (gathered from the rows' owners, or summed onto them and added to the record).
#pragma once

#include "correlation/stored_doubles/sbd.h"
#include "linalg/mult.h"
#include "runtime/mem.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace molvane {

inline void sbd_mm(const double* A, bool ta, const double* B, bool tb, double* C, int r, int k,
                   int m, double alpha, double beta) {
  mat_mult_serial(A, B, C, r, k, m, ta ? mode_dense : mode_transposed,
                  tb ? mode_dense : mode_transposed, mode_transposed, alpha, beta);
}

std::vector<double> sbd_read_columns(sbd_name mos, int n, int first, int count);
void sbd_to_ao(const double* C, const double* X, double* out, double* work, int n, int m);
void sbd_unpack(const double* packed, double* full, int n);
void sbd_ladder_pairs(sbd_name T, sbd_name integrals, const std::vector<double>& Cv, sbd_name A,
                      sbd_name D, sbd_name F, int no, int nv, int n);

// acc (rows blocks of width) += M t, M[x][y] = m[x sx + y sy] (rows x count), t count blocks of
// width; on the calling node.
void sbd_add_combination(double* acc, const double* m, std::int64_t sx, std::int64_t sy,
                         const double* t, int rows, int count, std::int64_t width);

// Node 0 prints the second-order block " E2aa = ..." of the parts (aa, bb, ab) of <R|T> and
// <T|T> and their totals (values that round to zero print unsigned).
void sbd_print_second_order(const double rt[3], const double tt[3]);
// sbd_dot of a closed shell as three parts (aa, bb = aa, ab), on node 0.
void sbd_closed_dot(sbd_name X, sbd_name Y, double parts[3], int no, int nv);

// The closed-shell CID iteration of cid_old_run on the records it names (Roooopq, Rvovopq,
// Rvvoopq, Tvovopq as the start, Gvovopq, TpqK, GpqK) with nv virtual orbitals (the first nv
// after the occupied ones), each pass announced by "<label> %2d:"; node 0's energy and <T|T>.
void sbd_cid_iterate(const sbd_run_args& args, int nv, const char* label, double* E, double* tt);

// cap > 0 bounds the batch size further; `line` is the batch-size line node 0 prints.
void sbd_ao_ladder(sbd_name integrals, sbd_name D, sbd_name F, int n, int count,
                   const std::function<void(int, double*)>& put,
                   const std::function<void(int, double*)>& take, int anti = 0, int cap = 0,
                   const char* line = " noo=%2d\n");

// The shape of a row-cyclic record: R rows of B blocks of P x Q doubles (alloc_dist_record).
struct sbd_shape {
  int P = 0, Q = 0, B = 0, R = 0;
  std::int64_t block() const { return std::int64_t{P} * Q; }
  std::int64_t row() const { return block() * B; }
  void alloc(sbd_name name) const;
  std::int64_t local_rows() const; // this node's
};

// A row-cyclic record held whole on the calling node (from the pool): row r at r row().
struct sbd_whole {
  explicit sbd_whole(const sbd_shape& s) : shape(s), v(std::int64_t{s.R} * s.row()) {}
  sbd_shape shape;
  mem_array<double> v;
  double* at(int r) const { return v.data() + r * shape.row(); }
  void zero() const;
  // Collective: every node's rows of the record.
  void gather(sbd_name name) const;
  // Collective: the nodes' arrays summed onto each row's owner, which adds its rows to the
  // record.
  void add_to(sbd_name name) const;
};

// to[c][r] = from[r][c] for an r x c block (+= with add).
void sbd_transpose(double* to, const double* from, int r, int c, double f = 1.0, bool add = false);

} // namespace molvane
