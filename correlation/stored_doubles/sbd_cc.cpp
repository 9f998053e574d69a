// The closed-shell coupled-cluster intermediates and quadratic terms of CCD_OLD on pair records.
#include "correlation/records/dist_record.h"
#include "correlation/stored_doubles/sbd.h"
#include "correlation/stored_doubles/sbd_support.h"
#include "linalg/mult.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Exactly one node answers true for a given row. The accumulation loops rely on this: the owner
// alone starts from the stored row, and the owner alone writes the sum back.
bool owns(const dist_shape& s, int r) {
  return s.owner(r) == s.node;
}

// Node 0 reads a master record of count doubles and broadcasts it.
vec read_shared(sbd_name name, i64 count) {
  vec v(static_cast<std::size_t>(count));
  if (mp_master()) dic_read(name, 0, v.data(), 8 * count);
  // Each node has to reach this broadcast, so read_shared must be called on all of them in the
  // same order. The dictionary length above is in bytes, the count here in doubles.
  mp_bcast(v.data(), count);
  return v;
}

} // namespace

// Builds Q one row i at a time. The owner broadcasts row i of T, each node contracts it with its
// own rows j of R, and the partial results are summed onto the owner of row i of Q. An existing Q
// is reused and its rows are overwritten.
void sbd_cc_oooo(sbd_name Q, sbd_name R, sbd_name T, int no, int nv) {
  if (!dic_exists(Q)) sbd_alloc(Q, no, no, 1);
  const dist_shape s = dist_record_shape(nv, nv, no, no, 1);
  const dist_shape sq = dist_record_shape(no, no, no, no, 1);
  const i64 vv = i64{nv} * nv, oo = i64{no} * no;
  vec ti(s.row), r(s.row), acc(sq.row);
  for (int i = 0; i < no; ++i) {
    if (owns(s, i)) dist_read(T, s.row_offset(i), ti.data(), s.row);
    mp_bcast(ti.data(), s.row, s.owner(i));
    std::fill(acc.begin(), acc.end(), 0.0);
    for (i64 lj = 0; lj < s.local_rows; ++lj) {
      const int j = s.global_row(lj);
      dist_read(R, s.local_offset(lj), r.data(), s.row);
      // acc[l][j][k] = sum_ab R[j][k][ab] T_i[l][ab]: (no x vv) times (vv x no).
      vec w(oo);
      sbd_mm(ti.data(), false, r.data(), true, w.data(), no, static_cast<int>(vv), no, 1.0, 0.0);
      // A node fills just the slots of its own j, so the sum below merges disjoint parts and acc
      // has to be zeroed for each i. With no = 4, the element l = 1, j = 2, k = 3 lands at 1 * 16
      // + 2 * 4 + 3 = 27.
      for (int l = 0; l < no; ++l)
        for (int k = 0; k < no; ++k) acc[l * oo + i64{j} * no + k] = w[i64{l} * no + k];
    }
    mp_sum(acc.data(), sq.row, sq.owner(i));
    if (owns(sq, i)) dist_write(Q, sq.row_offset(i), acc.data(), sq.row);
  }
}

// Forms the four intermediates in one sweep over i. Rows i of Qpp and Qp are finished and written
// inside the loop, while Qoo and Qvv collect contributions from the whole sweep and become master
// records at the end.
void sbd_cc_vovo(sbd_name R, sbd_name T, sbd_name Qpp, sbd_name Qp, sbd_name Qoo, sbd_name Qvv,
                 int no, int nv) {
  if (!dic_exists(Qpp)) sbd_alloc(Qpp, no, nv, 1);
  if (!dic_exists(Qp)) sbd_alloc(Qp, no, nv, 1);
  const dist_shape s = dist_record_shape(nv, nv, no, no, 1);
  const i64 vv = i64{nv} * nv;
  // This node's rows j of R and T, kept for the whole call.
  vec r(s.row * s.local_rows), t(s.row * s.local_rows);
  // Holding the rows avoids rereading them for each i, at the price of memory: with no = 10, nv =
  // 100 and 5 local rows, r and t take 500,000 doubles each.
  for (i64 lj = 0; lj < s.local_rows; ++lj) {
    dist_read(R, s.local_offset(lj), r.data() + lj * s.row, s.row);
    dist_read(T, s.local_offset(lj), t.data() + lj * s.row, s.row);
  }
  vec app(s.row), ap(s.row), qoo(i64{no} * no, 0.0), qvv(vv, 0.0), u(vv), y(vv);
  for (int i = 0; i < no; ++i) {
    std::fill(app.begin(), app.end(), 0.0);
    std::fill(ap.begin(), ap.end(), 0.0);
    for (i64 lj = 0; lj < s.local_rows; ++lj) {
      // M[d][c] = t_ji^dc = t_ij^cd; U = 2 M^T - M: U[c][d] = 2 t_ij^cd - t_ij^dc.
      const double* M = t.data() + lj * s.row + i * vv;
      for (int c = 0; c < nv; ++c)
        for (int d = 0; d < nv; ++d)
          u[i64{c} * nv + d] = 2.0 * M[i64{d} * nv + c] - M[i64{c} * nv + d];
      for (int k = 0; k < no; ++k) {
        const double* Rjk = r.data() + lj * s.row + k * vv; // [x][y] = (xj|yk)
        // y is the integral block less half its transpose. Qpp, Qoo and Qvv are contracted with y,
        // but Qp takes the plain block Rjk.
        for (int d = 0; d < nv; ++d)
          for (int b = 0; b < nv; ++b)
            y[i64{d} * nv + b] = Rjk[i64{d} * nv + b] - 0.5 * Rjk[i64{b} * nv + d];
        sbd_mm(u.data(), false, y.data(), false, app.data() + k * vv, nv, nv, nv, 1.0, 1.0);
        // Qp[c][b] += sum_d t_ij^dc (bj|dk) = M[c][d] R[b][d].
        sbd_mm(M, false, Rjk, true, ap.data() + k * vv, nv, nv, nv, 1.0, 1.0);
        double dot = 0.0;
        for (i64 q = 0; q < vv; ++q) dot += y[q] * M[q];
        qoo[i64{i} * no + k] += dot;
        // Qvv sums over both occupied indices, so the amplitude and integral blocks must belong to
        // the same pair. Only k == i satisfies that; other k would mix different pairs.
        if (k == i) sbd_mm(M, true, y.data(), false, qvv.data(), nv, nv, nv, 1.0, 1.0);
      }
    }
    mp_sum(app.data(), s.row, s.owner(i));
    mp_sum(ap.data(), s.row, s.owner(i));
    if (owns(s, i)) {
      dist_write(Qpp, s.row_offset(i), app.data(), s.row);
      dist_write(Qp, s.row_offset(i), ap.data(), s.row);
    }
  }
  // qoo and qvv are never reset between rows i, so they are summed over the nodes once, after the
  // loop. Summing them inside it would count earlier rows again.
  mp_sum(qoo.data(), static_cast<i64>(qoo.size()));
  mp_sum(qvv.data(), vv);
  if (mp_master()) {
    dic_write(Qoo, 0, qoo.data(), 8 * static_cast<i64>(qoo.size()));
    dic_write(Qvv, 0, qvv.data(), 8 * vv);
  }
}

// Adds the Q term to G row by row. G must be a different record from T, because rows of T are read
// again after rows of G have been rewritten.
void sbd_cc_term_oooo(sbd_name G, sbd_name T, sbd_name Q, int no, int nv) {
  const dist_shape s = dist_record_shape(nv, nv, no, no, 1);
  const dist_shape sq = dist_record_shape(no, no, no, no, 1);
  const i64 vv = i64{nv} * nv, oo = i64{no} * no;
  vec acc(s.row), q(sq.row), t(s.row);
  for (int i = 0; i < no; ++i) {
    // The owner starts from the stored row and the other nodes from zero, so the sum over nodes
    // contains the old G exactly once.
    if (owns(s, i)) {
      dist_read(G, s.row_offset(i), acc.data(), s.row);
      dist_read(Q, sq.row_offset(i), q.data(), sq.row);
    } else {
      std::fill(acc.begin(), acc.end(), 0.0);
    }
    mp_bcast(q.data(), sq.row, s.owner(i));
    for (i64 lj = 0; lj < s.local_rows; ++lj) {
      const int j = s.global_row(lj);
      dist_read(T, s.local_offset(lj), t.data(), s.row);
      // acc_l += sum_k Q[i][l][j][k] T[j][k].
      sbd_add_combination(acc.data(), q.data() + i64{j} * no, oo, 1, t.data(), no, no, vv);
    }
    mp_sum(acc.data(), s.row, s.owner(i));
    if (owns(s, i)) dist_write(G, s.row_offset(i), acc.data(), s.row);
  }
}

// Pass 1 needs only a node's own rows of G and T and updates G in place. Pass 2 couples row i to
// each row l of T, so it broadcasts the intermediates of row i and sums the results onto its
// owner.
void sbd_cc_term_vovo(sbd_name G, sbd_name T, sbd_name Qpp, sbd_name Qp, sbd_name Qoo, sbd_name Qvv,
                      int no, int nv) {
  const dist_shape s = dist_record_shape(nv, nv, no, no, 1);
  const i64 vv = i64{nv} * nv;
  const vec qoo = read_shared(Qoo, i64{no} * no), qvv = read_shared(Qvv, vv);
  double tau = 0.0;
  for (int k = 0; k < no; ++k) tau += qoo[i64{k} * no + k];
  vec g(s.row), t(s.row), acc(s.row), qpp(s.row), qp(s.row), w(vv);
  // Pass 1: Q1, Q2 and the t_ik^ab half of Q3 in place.
  for (i64 li = 0; li < s.local_rows; ++li) {
    dist_read(G, s.local_offset(li), g.data(), s.row);
    dist_read(T, s.local_offset(li), t.data(), s.row);
    for (int j = 0; j < no; ++j) {
      double* gb = g.data() + j * vv;
      const double* tb = t.data() + j * vv;
      for (i64 p = 0; p < vv; ++p) gb[p] += 2.0 * tau * tb[p];
      // qvv from the left acts on the first virtual index of the block, and its transpose from the
      // right acts on the second.
      sbd_mm(qvv.data(), false, tb, false, gb, nv, nv, nv, -2.0, 1.0);
      sbd_mm(tb, false, qvv.data(), true, gb, nv, nv, nv, -2.0, 1.0);
      for (int k = 0; k < no; ++k) {
        const double f = -2.0 * qoo[i64{j} * no + k];
        const double* tk = t.data() + k * vv;
        for (i64 p = 0; p < vv; ++p) gb[p] += f * tk[p];
      }
    }
    dist_write(G, s.local_offset(li), g.data(), s.row);
  }
  // Pass 2: the t_kj^ab half of Q3; pass 3: Q4; one accumulator per row i.
  for (int i = 0; i < no; ++i) {
    if (owns(s, i)) {
      // This reads G as pass 1 left it, so pass 1 must have written its rows before this loop
      // starts.
      dist_read(G, s.row_offset(i), acc.data(), s.row);
      dist_read(Qpp, s.row_offset(i), qpp.data(), s.row);
      dist_read(Qp, s.row_offset(i), qp.data(), s.row);
    } else {
      std::fill(acc.begin(), acc.end(), 0.0);
    }
    mp_bcast(qpp.data(), s.row, s.owner(i));
    mp_bcast(qp.data(), s.row, s.owner(i));
    for (i64 ll = 0; ll < s.local_rows; ++ll) {
      const int l = s.global_row(ll);
      dist_read(T, s.local_offset(ll), t.data(), s.row);
      const double f = -2.0 * qoo[i64{i} * no + l];
      const double* Qppl = qpp.data() + l * vv;
      const double* Qpl = qp.data() + l * vv;
      for (int j = 0; j < no; ++j) {
        double* a = acc.data() + j * vv;
        const double* M = t.data() + j * vv; // M[x][y] = t_lj^xy
        for (i64 p = 0; p < vv; ++p) a[p] += f * M[p];
        // Both products sum over the second index of M. Here Qpl supplies the first index of the
        // result and M the second; in the next product they change places.
        sbd_mm(Qpl, false, M, true, a, nv, nv, nv, 0.5, 1.0);
        sbd_mm(M, false, Qpl, true, a, nv, nv, nv, 1.0, 1.0);
        for (int c = 0; c < nv; ++c)
          for (int b = 0; b < nv; ++b)
            w[i64{c} * nv + b] = 2.0 * M[i64{c} * nv + b] - M[i64{b} * nv + c];
        sbd_mm(Qppl, false, w.data(), false, a, nv, nv, nv, 1.0, 1.0);
      }
    }
    mp_sum(acc.data(), s.row, s.owner(i));
    if (owns(s, i)) dist_write(G, s.row_offset(i), acc.data(), s.row);
  }
}

} // namespace molvane
