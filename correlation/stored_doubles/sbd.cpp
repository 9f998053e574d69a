/*
 * Implements the dense-block and record kernels from which closed-shell doubles methods build
 * their residual. Data live in named records spread row-cyclically over the nodes; a kernel loops
 * over the rows its node holds and uses sums, broadcasts or point-to-point messages where a term
 * couples rows of different nodes. The integral transformation fills the records that the ijkl and
 * acik terms contract with the amplitudes, while the abcd term goes through the AO basis by way of
 * sbd_ladder_pairs and sbd_ao_ladder. The abcd term updates just the blocks with j <= i, so
 * sbd_symmetrize_pairs has to run after it. Since the kernels communicate, the nodes must call
 * them in the same order.
 */
#include "correlation/stored_doubles/sbd.h"
#include "correlation/stored_doubles/sbd_support.h"

#include "correlation/records/dist_record.h"
#include "integrals/two_electron/sint_contract.h"
#include "linalg/mult.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

dist_shape pair_shape(int no, int nv) {
  return dist_record_shape(nv, nv, no, no, 1);
}
// Callers that address slot t pass t + 1, the smallest slot count that contains it, so they need
// not know how many slots the record really has.
dist_shape pair_shape(int no, int nv, int slots) {
  return dist_record_shape(nv, nv, no, no, slots);
}
bool owns(const dist_shape& s, int r) {
  return s.owner(r) == s.node;
}

// U^T H U for the n x n row-major H and the n x m column set U (column k at k n): out m x m.
void congruence(const double* H, const double* U, double* out, double* work, int n, int m) {
  // U keeps its columns contiguous, so read as a row-major matrix it is m x n and enters
  // transposed here and plain in the second product. work must hold n m elements and may not
  // overlap out.
  sbd_mm(H, false, U, true, work, n, n, m, 1.0, 0.0); // (H U)[mu][a]
  sbd_mm(U, false, work, false, out, m, n, m, 1.0, 0.0);
}

// Y += f X^T for nv x nv blocks. X and Y must be different buffers, since X is read while Y
// changes.
void transpose_add(double* Y, const double* X, int nv, double f) {
  for (int a = 0; a < nv; ++a)
    for (int b = 0; b < nv; ++b) Y[i64{a} * nv + b] += f * X[i64{b} * nv + a];
}

} // namespace

void sbd_alloc(sbd_name X, int no, int nv, int slots) {
  alloc_dist_record(X, nv, nv, no, no, slots);
}

void sbd_axpy(sbd_name Z, sbd_name X, double a, double b, int slot_z, int slot_x, int no, int nv,
              int adapt) {
  // The factors are broadcast first because the branches below depend on them, and nodes with
  // differing values would treat their rows differently.
  double f[2] = {a, b};
  mp_bcast(f, 2);
  const dist_shape sz = pair_shape(no, nv, slot_z + 1), sx = pair_shape(no, nv, slot_x + 1);
  const i64 vv = i64{nv} * nv;
  vec z(sz.row), x(sz.row);
  for (i64 l = 0; l < sz.local_rows; ++l) {
    // Filling with zeros instead of multiplying by zero keeps an undefined Z out of the result: a
    // NaN times 0 would still be NaN.
    if (f[0] == 0.0) {
      std::fill(z.begin(), z.end(), 0.0);
    } else {
      dist_read(Z, sz.local_offset(l, slot_z), z.data(), sz.row);
      for (double& v : z) v *= f[0];
    }
    if (f[1] != 0.0) {
      dist_read(X, sx.local_offset(l, slot_x), x.data(), sx.row);
      for (int j = 0; j < no; ++j) {
        const double* xb = x.data() + j * vv;
        double* zb = z.data() + j * vv;
        for (int p = 0; p < nv; ++p)
          for (int q = 0; q < nv; ++q) {
            // Elements 3 at [p][q] and 1 at [q][p] become 2*3 - 1 = 5 and 2*1 - 3 = -1 with adapt.
            // xb is a separate buffer, so the partner element is still the original even when Z
            // and X name the same slot.
            const double v = adapt ? 2.0 * xb[p * nv + q] - xb[q * nv + p] : xb[p * nv + q];
            zb[p * nv + q] += f[1] * v;
          }
      }
    }
    // The write stands outside both branches, so a = b = 0 clears the slot.
    dist_write(Z, sz.local_offset(l, slot_z), z.data(), sz.row);
  }
}

void sbd_dot(sbd_name X, sbd_name Y, double* same, double* opposite, int slot_x, int slot_y, int no,
             int nv) {
  const dist_shape sx = pair_shape(no, nv, slot_x + 1), sy = pair_shape(no, nv, slot_y + 1);
  const i64 vv = i64{nv} * nv;
  vec x(sx.row), y(sx.row);
  double sums[2] = {0.0, 0.0};
  for (i64 l = 0; l < sx.local_rows; ++l) {
    dist_read(X, sx.local_offset(l, slot_x), x.data(), sx.row);
    dist_read(Y, sy.local_offset(l, slot_y), y.data(), sy.row);
    for (int j = 0; j < no; ++j) {
      const double* xb = x.data() + j * vv;
      const double* yb = y.data() + j * vv;
      for (int p = 0; p < nv; ++p)
        for (int q = 0; q < nv; ++q) {
          const i64 pq = i64{p} * nv + q, qp = i64{q} * nv + p;
          // The factor 1/4 goes with the sum over all ordered p, q. For X = Y with off-diagonal
          // elements 3 and 1 and a zero diagonal, the same-spin sum is 1 + 1 = 2 and the
          // opposite-spin sum 9 + 1 = 10; 2*2 + 10 = 14 equals X times its adapted form, 3*5 +
          // 1*(-1).
          sums[0] += 0.25 * (xb[pq] - xb[qp]) * (yb[pq] - yb[qp]);
          sums[1] += xb[pq] * yb[pq];
        }
    }
  }
  mp_sum(sums, 2);
  // The totals are handed out on node 0 alone, so the other nodes never dereference the result
  // pointers.
  if (mp_master()) *same = sums[0], *opposite = sums[1];
}

void sbd_denominators(sbd_name Z, sbd_name X, sbd_name energies, double a, double b, int Nc, int no,
                      int nv, int mode) {
  // The two extra places carry a and b, so one broadcast delivers the energies and the factors.
  // Occupied energies come first, hence virtual p is at no + p.
  vec e(static_cast<std::size_t>(no + nv) + 2);
  if (mp_master()) {
    dic_read(energies, 8 * i64{Nc}, e.data(), 8 * i64{no + nv});
    e[no + nv] = a, e[no + nv + 1] = b;
  }
  mp_bcast(e.data(), static_cast<i64>(e.size()));
  a = e[no + nv], b = e[no + nv + 1];
  const dist_shape s = pair_shape(no, nv);
  const i64 vv = i64{nv} * nv;
  vec z(s.row), x(s.row);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    if (a != 0.0) dist_read(Z, s.local_offset(l), z.data(), s.row);
    dist_read(X, s.local_offset(l), x.data(), s.row);
    for (int j = 0; j < no; ++j)
      for (int p = 0; p < nv; ++p)
        for (int q = 0; q < nv; ++q) {
          const i64 k = j * vv + i64{p} * nv + q;
          // With virtual energies 0.5 and 0.7 and occupied ones -0.5 and -0.3, D = 2.0; mode -1
          // with a = 0, b = -1 and x = 0.1 then stores -0.05.
          const double d = e[no + p] + e[no + q] - e[i] - e[j];
          // With a = 0 the row of Z was not read and z still holds the result of the previous row,
          // so it must not enter the sum.
          const double base = a == 0.0 ? 0.0 : a * z[k];
          z[k] = base + (mode == -1 ? b * x[k] / d : b * d * x[k]);
        }
    dist_write(Z, s.local_offset(l), z.data(), s.row);
  }
}

// Walks the pairs i > j in the same order on all nodes, which is what matches the sends with the
// receives. The target block is overwritten, not added to, so earlier contributions to [j][i]
// survive only through their mirror image in [i][j]. Diagonal blocks stay as they are.
void sbd_symmetrize_pairs(sbd_name X, int no, int nv) {
  const dist_shape s = pair_shape(no, nv);
  const i64 vv = i64{nv} * nv;
  vec blk(vv), t(vv);
  for (int i = 1; i < no; ++i)
    for (int j = 0; j < i; ++j) {
      const int from = s.owner(i), to = s.owner(j);
      if (owns(s, i)) {
        dist_read(X, s.row_offset(i) + j * vv, blk.data(), vv);
        // When one node owns both rows no message is needed: blk, just read, is used directly
        // below.
        if (from != to) mp(blk.data(), vv, mp_double, to, 's');
      }
      if (owns(s, j)) {
        if (from != to) mp(blk.data(), vv, mp_double, from, 'r');
        for (int p = 0; p < nv; ++p)
          for (int q = 0; q < nv; ++q) t[i64{p} * nv + q] = blk[i64{q} * nv + p];
        dist_write(X, s.row_offset(j) + i * vv, t.data(), vv);
      }
    }
}

void sbd_transform_aibj(sbd_name vovo, sbd_name vvoo, sbd_name oooo, sbd_name nono, sbd_name nnoo,
                        sbd_name mos, int n, int Nc, int no, int nv) {
  // One read covers the occupied and the virtual columns, in that order, so Cv begins no columns
  // after Co.
  const vec C = sbd_read_columns(mos, n, Nc, no + nv);
  const double* Co = C.data();
  const double* Cv = C.data() + i64{n} * no;
  const i64 nn = i64{n} * n, P = i64{n} * (n + 1) / 2, vv = i64{nv} * nv, oo = i64{no} * no;
  const dist_shape s = pair_shape(no, nv);
  vec in(nn * no), out_v(vv * no), out_o(oo * no), work(nn), full(nn), packed;
  const bool pairs = !vvoo.empty();
  if (pairs) packed.resize(static_cast<std::size_t>(P * no));
  for (i64 l = 0; l < s.local_rows; ++l) {
    dist_read(nono, l * nn * no, in.data(), nn * no);
    for (int j = 0; j < no; ++j) {
      // Block j of row i: H[nu][mu] = (mu j|nu i), nu paired with i (first index of the output).
      congruence(in.data() + j * nn, Cv, out_v.data() + j * vv, work.data(), n, nv);
      if (!oooo.empty())
        congruence(in.data() + j * nn, Co, out_o.data() + j * oo, work.data(), n, no);
    }
    // This row has to be written before the packed integrals are treated, because out_v is reused
    // for the vvoo blocks.
    dist_write(vovo, s.local_offset(l), out_v.data(), vv * no);
    if (!oooo.empty()) dist_write(oooo, l * oo * no, out_o.data(), oo * no);
    if (pairs) {
      dist_read(nnoo, l * P * no, packed.data(), P * no);
      for (int j = 0; j < no; ++j) {
        // The packed block is a symmetric matrix stored as a triangle; congruence needs the full
        // square.
        sbd_unpack(packed.data() + j * P, full.data(), n);
        congruence(full.data(), Cv, out_v.data() + j * vv, work.data(), n, nv);
      }
      dist_write(vvoo, s.local_offset(l), out_v.data(), vv * no);
    }
  }
}

// Builds one row i of G at a time: each node adds the share of the rows k it holds, and the sum
// goes to the owner of row i. T is therefore read again for every i, which keeps the memory at a
// few rows.
void sbd_term_ijkl(sbd_name G, sbd_name T, sbd_name oooo, int no, int nv) {
  const dist_shape s = pair_shape(no, nv);
  if (!dic_exists(G)) sbd_alloc(G, no, nv, 1);
  const i64 vv = i64{nv} * nv, oo = i64{no} * no;
  vec acc(s.row), t(s.row), r(oo * no);
  for (int i = 0; i < no; ++i) {
    // Only the owner starts from the stored row and the others from zero, so the reduction counts
    // the old G exactly once.
    if (owns(s, i))
      dist_read(G, s.row_offset(i), acc.data(), s.row);
    else
      std::fill(acc.begin(), acc.end(), 0.0);
    for (i64 lk = 0; lk < s.local_rows; ++lk) {
      dist_read(T, s.local_offset(lk), t.data(), s.row);
      dist_read(oooo, lk * oo * no, r.data(), oo * no);
      // acc_j += sum_l (ik|jl) T[k][l], (ik|jl) element [i][j] of block l of oooo row k.
      sbd_add_combination(acc.data(), r.data() + i64{i} * no, 1, oo, t.data(), no, no, vv);
    }
    mp_sum(acc.data(), s.row, s.owner(i));
    if (owns(s, i)) dist_write(G, s.row_offset(i), acc.data(), s.row);
  }
}

// For each i, row i of T goes to all nodes, while the integrals stay where they are: each node
// contracts t_ik with its own rows k. The partial X(i,j) for all j are then summed and added to G
// twice, as X in [i][j] and as its transpose in [j][i].
void sbd_term_acik(sbd_name G, sbd_name T, sbd_name vvoo, sbd_name vovo, int no, int nv) {
  const dist_shape s = pair_shape(no, nv);
  const i64 vv = i64{nv} * nv;
  vec ti(s.row), x(s.row), rv(s.row), rw(s.row), u(vv), g(vv);
  for (int i = 0; i < no; ++i) {
    if (owns(s, i)) dist_read(T, s.row_offset(i), ti.data(), s.row);
    mp_bcast(ti.data(), s.row, s.owner(i));
    std::fill(x.begin(), x.end(), 0.0);
    for (i64 lk = 0; lk < s.local_rows; ++lk) {
      const int k = s.global_row(lk);
      dist_read(vvoo, s.local_offset(lk), rw.data(), s.row);
      dist_read(vovo, s.local_offset(lk), rv.data(), s.row);
      const double* tik = ti.data() + k * vv;
      // u = 2 t_ik - t_ik^T depends on i and k but not on j, so it is formed once before the loop
      // over j.
      for (int p = 0; p < nv; ++p)
        for (int q = 0; q < nv; ++q)
          u[i64{p} * nv + q] = 2.0 * tik[i64{p} * nv + q] - tik[i64{q} * nv + p];
      for (int j = 0; j < no; ++j) {
        // X_j += U V - t_ik W^T - W t_ik with V[c][b] = (ck|bj), W[b][c] = (bc|jk).
        const double* V = rv.data() + j * vv;
        const double* W = rw.data() + j * vv;
        double* X = x.data() + j * vv;
        sbd_mm(u.data(), false, V, false, X, nv, nv, nv, 1.0, 1.0);
        sbd_mm(tik, false, W, true, X, nv, nv, nv, -1.0, 1.0);
        sbd_mm(W, false, tik, false, X, nv, nv, nv, -1.0, 1.0);
      }
    }
    // The sum is broadcast again because the transposed part goes to the rows j, which are spread
    // over all nodes.
    mp_sum(x.data(), s.row);
    mp_bcast(x.data(), s.row);
    for (int j = 0; j < no; ++j) {
      const double* X = x.data() + j * vv;
      // For i = j both branches update the same block. Each one reads and writes the record
      // itself, so the second addition sees the first; sharing one read would lose a contribution.
      if (owns(s, j)) {
        dist_read(G, s.row_offset(j) + i * vv, g.data(), vv);
        transpose_add(g.data(), X, nv, 1.0);
        dist_write(G, s.row_offset(j) + i * vv, g.data(), vv);
      }
      if (owns(s, i)) {
        dist_read(G, s.row_offset(i) + j * vv, g.data(), vv);
        for (i64 q = 0; q < vv; ++q) g[q] += X[q];
        dist_write(G, s.row_offset(i) + j * vv, g.data(), vv);
      }
    }
  }
}

// Transforms the amplitude blocks with j <= i to the AO basis in A, runs them through the ladder,
// and leaves the contracted blocks in A in place of the amplitudes. Blocks of A with j > i are
// never written, so callers must not read them.
void sbd_ladder_pairs(sbd_name T, sbd_name integrals, const std::vector<double>& Cv, sbd_name A,
                      sbd_name D, sbd_name F, int no, int nv, int n) {
  const i64 nn = i64{n} * n, vv = i64{nv} * nv;
  const dist_shape s = pair_shape(no, nv);
  const dist_shape sa = dist_record_shape(n, n, no, no, 1);
  alloc_dist_record(A, n, n, no, no, 1);
  vec t(s.row), blk(nn), work(i64{n} * nv);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    dist_read(T, s.local_offset(l), t.data(), s.row);
    for (int j = 0; j <= i; ++j) {
      sbd_to_ao(Cv.data(), t.data() + j * vv, blk.data(), work.data(), n, nv);
      dist_write(A, sa.local_offset(l) + j * nn, blk.data(), nn);
    }
  }
  // The pairs (i, j), j <= i, in the order (0,0), (1,0), (1,1), (2,0), ...
  std::vector<std::pair<int, int>> pairs;
  // Every node builds the same list, so a pair number p means the same block everywhere. For no =
  // 3 there are 6 pairs, and p = 4 is (2,1).
  for (int i = 0; i < no; ++i)
    for (int j = 0; j <= i; ++j) pairs.emplace_back(i, j);
  // Brings block p into node 0's buffer: node 0 reads it if it owns row i, otherwise the owner
  // reads and sends it. On other nodes the call does nothing.
  const auto put = [&](int p, double* buffer) {
    const auto [i, j] = pairs[p];
    const int owner = sa.owner(i);
    if (owns(sa, i)) {
      dist_read(A, sa.row_offset(i) + j * nn, buffer, nn);
      if (owner != 0) mp(buffer, nn, mp_double, 0, 's');
    }
    if (mp_master() && owner != 0) mp(buffer, nn, mp_double, owner, 'r');
  };
  // The reverse path: node 0 holds the result and the owner of row i writes it over the block that
  // put had read. A pair is taken only after its own batch was put, so no input is lost.
  const auto take = [&](int p, double* buffer) {
    const auto [i, j] = pairs[p];
    const int owner = sa.owner(i);
    if (mp_master() && owner != 0) mp(buffer, nn, mp_double, owner, 's');
    if (owns(sa, i)) {
      if (owner != 0) mp(buffer, nn, mp_double, 0, 'r');
      dist_write(A, sa.row_offset(i) + j * nn, buffer, nn);
    }
  };
  sbd_ao_ladder(integrals, D, F, n, static_cast<int>(pairs.size()), put, take);
}

void sbd_term_abcd(sbd_name G, sbd_name T, sbd_name integrals, sbd_name mos, sbd_name A, sbd_name D,
                   sbd_name F, int Nc, int no, int nv, int n) {
  const vec Cv = sbd_read_columns(mos, n, Nc + no, nv);
  const i64 nn = i64{n} * n, vv = i64{nv} * nv;
  const dist_shape s = pair_shape(no, nv);
  const dist_shape sa = dist_record_shape(n, n, no, no, 1);
  // From here on A holds the contracted AO blocks, no longer the amplitudes.
  sbd_ladder_pairs(T, integrals, Cv, A, D, F, no, nv, n);
  vec blk(nn), work(nn), g(vv);
  for (i64 l = 0; l < s.local_rows; ++l) {
    const int i = s.global_row(l);
    for (int j = 0; j <= i; ++j) {
      dist_read(A, sa.local_offset(l) + j * nn, blk.data(), nn);
      dist_read(G, s.local_offset(l) + j * vv, g.data(), vv);
      // G[a][b] += sum_mu,nu C_mu,a F[mu][nu] C_nu,b.
      sbd_mm(blk.data(), false, Cv.data(), true, work.data(), n, n, nv, 1.0, 0.0);
      // The last factor 1.0 adds to the G block just read, unlike congruence, which overwrites its
      // output. A and G distribute their rows alike, so this back-transformation needs no
      // messages.
      sbd_mm(Cv.data(), false, work.data(), false, g.data(), nv, n, nv, 1.0, 1.0);
      dist_write(G, s.local_offset(l) + j * vv, g.data(), vv);
    }
  }
  dic_free(A);
}

} // namespace molvane

namespace molvane {

// acc_x += sum_y m[x sx + y sy] t_y for rows of the given width. The two strides let the
// coefficients be picked from any regular layout without copying: sx = 1 and sy = no^2 takes one
// element from each successive block.
void sbd_add_combination(double* acc, const double* m, std::int64_t sx, std::int64_t sy,
                         const double* t, int rows, int count, std::int64_t width) {
  for (int x = 0; x < rows; ++x)
    for (int y = 0; y < count; ++y) {
      const double f = m[x * sx + y * sy];
      double* a = acc + x * width;
      const double* b = t + y * width;
      for (i64 q = 0; q < width; ++q) a[q] += f * b[q];
    }
}

// Forms C^T X C with C stored as m contiguous columns of length n, which is the AO matrix of the m
// x m block X. work needs n m elements.
void sbd_to_ao(const double* C, const double* X, double* out, double* work, int n, int m) {
  sbd_mm(C, true, X, false, work, n, m, m, 1.0, 0.0);
  sbd_mm(work, false, C, false, out, n, m, n, 1.0, 0.0);
}

void sbd_unpack(const double* packed, double* full, int n) {
  for (int mu = 0; mu < n; ++mu)
    for (int nu = 0; nu <= mu; ++nu) {
      // Row mu of the triangle starts at mu (mu + 1) / 2, so element (2,1) is packed[4] and goes
      // to both [2][1] and [1][2].
      const double v = packed[i64{mu} * (mu + 1) / 2 + nu];
      full[i64{mu} * n + nu] = v, full[i64{nu} * n + mu] = v;
    }
}

std::vector<double> sbd_read_columns(sbd_name mos, int n, int first, int count) {
  vec c(static_cast<std::size_t>(i64{n} * count));
  // Record offsets and lengths are in bytes, hence the factors 8. Node 0 reads and the broadcast
  // gives every node its own copy.
  if (mp_master()) dic_read(mos, 8 * i64{first} * n, c.data(), 8 * static_cast<i64>(c.size()));
  mp_bcast(c.data(), static_cast<i64>(c.size()));
  return c;
}

// Feeds count matrices through the integral contraction in batches. put and take run on all nodes,
// because they may exchange messages, while D and F exist on node 0 alone.
void sbd_ao_ladder(sbd_name integrals, sbd_name D, sbd_name F, int n, int count,
                   const std::function<void(int, double*)>& put,
                   const std::function<void(int, double*)>& take, int anti, int cap,
                   const char* line) {
  const i64 nn = i64{n} * n;
  std::int64_t m = 0;
  sint_contract_vovo(F, D, integrals, &m, 0);
  // The batch is at least 1, so the loop advances even if the query reports no room, and at most
  // count. A capacity of 40 with count = 21 gives 21; cap = 8 cuts this to batches of 8, 8 and 5.
  int noo = static_cast<int>(std::min<i64>(std::max<i64>(m, 1), std::max(count, 1)));
  if (cap > 0) noo = std::min(noo, cap);
  // All nodes must use the same batch size, otherwise their put, contraction and take calls would
  // no longer pair up.
  mp_bcast(&noo, 1);
  if (mp_master()) {
    std::printf(line, noo);
    std::fflush(stdout);
    dic_alloc(D, 8 * nn * noo);
    dic_alloc(F, 8 * nn * noo);
  }
  vec buffer(nn);
  for (int first = 0; first < count; first += noo) {
    const int k = std::min(noo, count - first);
    for (int p = 0; p < k; ++p) {
      put(first + p, buffer.data());
      if (mp_master()) dic_write(D, 8 * nn * p, buffer.data(), 8 * nn);
    }
    // The last argument is how many matrices of this batch have a number below anti. With anti =
    // 10 and batches of 8, it is 8 for the first batch, 2 for the second and 0 after that.
    sint_contract_vovo(F, D, integrals, nullptr, k, std::clamp(anti - first, 0, k));
    for (int p = 0; p < k; ++p) {
      if (mp_master()) dic_read(F, 8 * nn * p, buffer.data(), 8 * nn);
      take(first + p, buffer.data());
    }
  }
  if (mp_master()) {
    dic_free(F);
    dic_free(D);
  }
}

void sbd_shape::alloc(sbd_name name) const {
  alloc_dist_record(name, P, Q, B, R, 1);
}

std::int64_t sbd_shape::local_rows() const {
  return dist_record_shape(P, Q, B, R, 1).local_rows;
}

void sbd_whole::zero() const {
  std::fill(v.begin(), v.end(), 0.0);
}

// Node k's rows r = k, k + nodes, ... one after another in its part of the record.
void sbd_whole::gather(sbd_name name) const {
  const int nodes = mp_nodes(), node = mp_node();
  const i64 row = shape.row();
  // On one node the stored order is already the global row order, so the record is read straight
  // into v.
  if (nodes == 1) {
    if (v.size() > 0) dist_read(name, 0, v.data(), v.size());
    return;
  }
  const i64 most = (shape.R + nodes - 1) / nodes * row;
  mem_array<double> buffer(std::max<i64>(most, 1));
  for (int k = 0; k < nodes; ++k) {
    // Rows held by node k: R = 7 on 3 nodes gives 3, 2 and 2. The count is the same on all nodes,
    // so they skip an empty part together and the broadcasts stay matched.
    const i64 rows = (shape.R + nodes - k - 1) / nodes, count = rows * row;
    if (count == 0) continue;
    if (k == node) dist_read(name, 0, buffer.data(), count);
    mp_bcast(buffer.data(), count, k);
    // Local row l of node k is global row l nodes + k; on 3 nodes, row 1 of node 1 is global row
    // 4.
    for (i64 l = 0; l < rows; ++l)
      std::copy_n(buffer.data() + l * row, row, at(static_cast<int>(l * nodes + k)));
  }
}

// The counterpart of gather: every node holds its own contribution to the whole array, and the
// rows of node k are summed onto node k and added to its part of the record. The sum is done in
// buffer, so v keeps the node's own contribution.
void sbd_whole::add_to(sbd_name name) const {
  const int nodes = mp_nodes(), node = mp_node();
  const i64 row = shape.row();
  const i64 most = (shape.R + nodes - 1) / nodes * row;
  mem_array<double> buffer(std::max<i64>(most, 1)), mine(std::max<i64>(most, 1));
  for (int k = 0; k < nodes; ++k) {
    const i64 rows = (shape.R + nodes - k - 1) / nodes, count = rows * row;
    if (count == 0) continue;
    for (i64 l = 0; l < rows; ++l)
      std::copy_n(at(static_cast<int>(l * nodes + k)), row, buffer.data() + l * row);
    if (nodes > 1) mp_sum(buffer.data(), count, k);
    if (k != node) continue;
    dist_read(name, 0, mine.data(), count);
    for (i64 q = 0; q < count; ++q) mine[q] += buffer[q];
    dist_write(name, 0, mine.data(), count);
  }
}

// Writes f times the transpose of the r x c matrix from into the c x r matrix to, which must not
// overlap it. Without add the old contents do not enter the result, so to may be uninitialised.
void sbd_transpose(double* to, const double* from, int r, int c, double f, bool add) {
  for (int x = 0; x < r; ++x)
    for (int y = 0; y < c; ++y) {
      double& t = to[i64{y} * r + x];
      t = (add ? t : 0.0) + f * from[i64{x} * c + y];
    }
}

} // namespace molvane
