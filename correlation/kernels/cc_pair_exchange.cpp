/*
 * Reads pair blocks from the rows a node owns, swaps them point to point with the partner's owner,
 * and writes the combined blocks back in place. The two same-size kernels share one pair loop and
 * differ only in the lambda they hand it; the rectangular kernel has its own loop because its data
 * flows one way, from X to Z. All nodes must enter a kernel with the same arguments, since sends
 * and receives pair up only through the identical loop order.
 */
#include "correlation/kernels/cc_pair_exchange.h"

#include "correlation/kernels/cc_kernel_support.h"
#include "linalg/matvec.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

namespace molvane {

using namespace cc;

namespace {

constexpr std::string_view vvoo_terms = "vvoo   terms";
constexpr std::string_view label = "Xbaji";

// Every pair (i, j), j <= i, of the doubles record Z in order: the two blocks with their old
// partners on their owners, and `combine`(B, P) forms the new block B from its old value and
// its partner's.
template <class Combine> void exchange_pairs(rec_name Z, int o, int v, Combine combine) {
  const dist_shape s = doubles_shape(o, v);
  const i64 vv = static_cast<i64>(v) * v;
  work_block w({vv, vv, vv, vv});
  // b1 and b2 hold the node's own blocks (i, j) and (j, i); p1 and p2 hold the old partner of
  // each.
  double *b1 = w[0], *b2 = w[1], *p1 = w[2], *p2 = w[3];
  for (int i = 0; i < o; ++i)
    for (int j = 0; j <= i; ++j) {
      const bool own_i = owns(s, i), own_j = owns(s, j);
      if (own_i) {
        read_row(Z, s, i, b1, j * vv, vv);
        if (own_j) {
          vec_copy(p2, b1, vv);
        } else {
          mp(b1, vv, mp_double, s.owner(j), 's');
          mp(p1, vv, mp_double, s.owner(j), 'r');
        }
      }
      if (own_j) {
        read_row(Z, s, j, b2, i * vv, vv);
        if (own_i) {
          vec_copy(p1, b2, vv);
        } else {
          mp(p2, vv, mp_double, s.owner(i), 'r');
          mp(b2, vv, mp_double, s.owner(i), 's');
        }
      }
      // Combining waits until both transfers are done, so both sides use old values. For i = j
      // both halves run on one node and write the same result twice.
      if (own_i) {
        combine(b1, p1);
        write_row(Z, s, i, b1, j * vv, vv);
      }
      if (own_j) {
        combine(b2, p2);
        write_row(Z, s, j, b2, i * vv, vv);
      }
    }
}

} // namespace

void cc_term_Xbaji(rec_name Z, int o, int v, int flag) {
  kernel_timers timers(vvoo_terms, label);
  const double a = flag == 0 ? 0.5 : 0.0, b = flag == 0 ? 0.5 : 1.0;
  exchange_pairs(Z, o, v, [&](double* block, const double* partner) {
    mat_add_transpose(block, partner, a, b, v);
  });
}

void cc_term_Xbaji_u(rec_name Z, int o, int v) {
  kernel_timers timers(vvoo_terms, label);
  const i64 vv = static_cast<i64>(v) * v;
  exchange_pairs(Z, o, v, [&](double* block, const double* partner) {
    // block becomes D here, so the next call needs only block itself. The quarter makes a repeat
    // harmless: for an antisymmetric result W with partner -W, D = 2W and (D - D^T) / 4 = W.
    vec_axpy(block, partner, -1.0, vv);
    mat_add_transpose(block, block, 0.25, -0.25, v);
  });
}

void cc_term_Xbaji_ab_u(rec_name Z, rec_name X, double beta, double alpha, int nI, int nJ, int nR,
                        int nS) {
  kernel_timers timers(vvoo_terms, label);
  const dist_shape zs = dist_record_shape(nS, nR, nJ, nI, 1),
                   xs = dist_record_shape(nR, nS, nI, nJ, 1);
  const i64 size = static_cast<i64>(nR) * nS;
  work_block w({size, size});
  double *xb = w[0], *zb = w[1];
  for (int i = 0; i < nI; ++i)
    for (int j = 0; j < nJ; ++j) {
      const bool own_x = owns(xs, j), own_z = owns(zs, i);
      if (own_x) {
        read_row(X, xs, j, xb, i * size, size);
        if (!own_z) mp(xb, size, mp_double, zs.owner(i), 's');
      }
      if (!own_z) continue;
      if (!own_x) mp(xb, size, mp_double, xs.owner(j), 'r');
      // X block (y, x) laid out transposed, x fastest.
      transpose_into(zb, xb, nR, nS, nR);
      vec_scale(zb, alpha, size);
      if (beta != 0) {
        read_row(Z, zs, i, xb, j * size, size);
        vec_axpy(zb, xb, beta, size);
      }
      write_row(Z, zs, i, zb, j * size, size);
    }
}

} // namespace molvane
