/*
 * Contracts the amplitude records S and T into two-particle density blocks, carries these back to
 * the AO basis and collects the orbital Lagrangian Y along the way. Most kernels loop over a
 * node's own rows and sum what belongs elsewhere at the end. sbd_density_backtransform rewrites
 * the whole of Y, so it must run before sbd_lagrangian_occupied and sbd_lagrangian_abcd, which add
 * to columns of it. sbd_lagrangian_occupied reads nnnj as integrals and sbd_density_to_nnnj
 * overwrites its nnnj with densities, so if both get the same record the Lagrangian comes first.
 */
#include "correlation/stored_doubles/sbd_density.h"

#include "correlation/records/dist_record.h"
#include "correlation/stored_doubles/ovs.h"
#include "correlation/stored_doubles/sbd_support.h"
#include "correlation/transform/motrans_density.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// out := a X + b X^T for the m x m X.
void mix_transpose(double* out, const double* X, int m, double a, double b) {
  // out must not overlap X, because X[q][p] is still needed after out[q][p] may have been written;
  // callers working in place copy the block first. With a = 2, b = -1 and X = [[1, 2], [3, 4]],
  // out is [[1, 1], [4, 4]].
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q) out[i64{p} * m + q] = a * X[i64{p} * m + q] + b * X[i64{q} * m + p];
}

// P[j][l][i][k] := f sum_xy S[i][k][xy] T[j][l][xy] for the rows j of this node; S gathered whole
// (rows x blocks of width doubles) and, with `adapt`, each square block taken as 2S - S^T. P is
// created with rows j, `blocks` blocks of rows x blocks.
void oooo_products(sbd_name S, sbd_name T, sbd_name P, int rows, int blocks, int p, int q, double f,
                   bool adapt) {
  // S is needed for each pair (i, k) whatever row j is being formed, so each node holds all rows *
  // blocks blocks of it, while T is read one local row at a time.
  const sbd_shape ss{p, q, blocks, rows};
  const sbd_whole s(ss);
  s.gather(S);
  const i64 width = ss.block(), count = i64{rows} * blocks;
  // The transpose needs square blocks, so adapt requires p == q. The change is made in the
  // gathered copy, and the record S stays as it was.
  if (adapt) {
    vec b(static_cast<std::size_t>(width));
    for (i64 x = 0; x < count; ++x) {
      double* at = s.v.data() + x * width;
      std::copy_n(at, width, b.data());
      mix_transpose(at, b.data(), p, 2.0, -1.0);
    }
  }
  alloc_dist_record(P, rows, blocks, blocks, rows, 1);
  const dist_shape dt = dist_record_shape(p, q, blocks, rows, 1);
  const dist_shape dp = dist_record_shape(rows, blocks, blocks, rows, 1);
  vec t(static_cast<std::size_t>(dt.row)), out(static_cast<std::size_t>(dp.row));
  // T and P both have `rows` rows, so the same local index l addresses row j in either record. The
  // pair (i, k) is flattened to i * blocks + k, which is the order of the gathered blocks.
  for (i64 l = 0; l < dt.local_rows; ++l) {
    dist_read(T, dt.local_offset(l), t.data(), dt.row);
    // out[l'][i k] = sum_xy T[l'][xy] S[i k][xy].
    sbd_mm(t.data(), false, s.v.data(), true, out.data(), blocks, static_cast<int>(width),
           static_cast<int>(count), f, 0.0);
    dist_write(P, dp.local_offset(l), out.data(), dp.row);
  }
}

// Node 0 adds the n x m block Z (row-major [mu][x]) to the columns first .. first + m - 1 of Y.
void add_columns(sbd_name Y, const double* Z, int n, int first, int m) {
  // Only node 0's Z counts, so callers sum it over the nodes first. Y is column-major and
  // addressed in bytes: with n = 10 and first = 3 the update starts at byte 8 * 3 * 10 = 240. An
  // empty block returns before touching the record.
  const i64 size = i64{n} * m;
  if (!mp_master() || size == 0) return;
  vec y(static_cast<std::size_t>(size));
  dic_read(Y, 8 * i64{first} * n, y.data(), 8 * size);
  for (int mu = 0; mu < n; ++mu)
    for (int x = 0; x < m; ++x) y[i64{x} * n + mu] += Z[i64{mu} * m + x];
  dic_write(Y, 8 * i64{first} * n, y.data(), 8 * size);
}

} // namespace

void sbd_density_oooo(sbd_name S, sbd_name T, sbd_name P, int no, int nv) {
  oooo_products(S, T, P, no, no, nv, nv, 1.0, true);
}

void sbd_density_oooo_u(sbd_name Ss, sbd_name Sm, sbd_name Ts, sbd_name Tm, sbd_name Ps,
                        sbd_name Pm, int ou, int os, int vu, int vs) {
  // With antisymmetric same-spin blocks, the sum over all (a, b) meets each pair twice with equal
  // products, hence the half. The mixed blocks are vs x vu, need not be square and hold distinct
  // pairs, so they take factor 1 and no transpose.
  oooo_products(Ss, Ts, Ps, os, os, vs, vs, 0.5, false);
  oooo_products(Sm, Tm, Pm, os, ou, vs, vu, 1.0, false);
}

// The summed index i is the distributed row, so a node contributes to blocks (j, k) whose rows
// others own. Each node therefore builds both results whole and adds them to the records at the
// end. With no = 10 and nv = 100, each of the two holds 1,000,000 doubles.
void sbd_density_vovo(sbd_name S, sbd_name T, sbd_name Pvvoo, sbd_name Pvovo, int no, int nv) {
  const sbd_shape shape{nv, nv, no, no};
  const sbd_whole vvoo(shape), vovo(shape);
  vvoo.zero();
  vovo.zero();
  const dist_shape d = dist_record_shape(nv, nv, no, no, 1);
  const i64 vv = i64{nv} * nv;
  vec s(d.row), t(d.row), st(d.row), tt(d.row);
  for (i64 l = 0; l < d.local_rows; ++l) {
    dist_read(S, d.local_offset(l), s.data(), d.row);
    dist_read(T, d.local_offset(l), t.data(), d.row);
    // The mixed blocks depend on one index besides i, so they are formed once per row, ahead of
    // the double loop over j and k.
    for (int k = 0; k < no; ++k) {
      mix_transpose(st.data() + k * vv, s.data() + k * vv, nv, 4.0, -2.0);
      mix_transpose(tt.data() + k * vv, t.data() + k * vv, nv, 1.0, -0.5);
    }
    for (int j = 0; j < no; ++j)
      for (int k = 0; k < no; ++k) {
        const double* Tij = t.data() + j * vv;
        const double* Sik = st.data() + k * vv;
        double* W = vvoo.at(j) + k * vv;
        // Tij is used plain in these two products, while the vovo product takes the mixed tt. The
        // factors of the normalisation are split between st, tt and the constants here, so
        // changing one means changing the others.
        sbd_mm(Tij, true, Sik, false, W, nv, nv, nv, -1.0, 1.0);
        sbd_mm(Sik, false, Tij, true, W, nv, nv, nv, -1.0, 1.0);
        sbd_mm(tt.data() + j * vv, true, Sik, false, vovo.at(j) + k * vv, nv, nv, nv, 2.0, 1.0);
      }
  }
  vvoo.add_to(Pvvoo);
  vovo.add_to(Pvovo);
  vec b(vv);
  // Symmetrising comes after add_to, so it covers the complete sum together with whatever the
  // caller had stored in Pvvoo. The buffer t is free again by now and has the right row length.
  for (i64 l = 0; l < d.local_rows; ++l) {
    dist_read(Pvvoo, d.local_offset(l), t.data(), d.row);
    for (int j = 0; j < no; ++j) {
      std::copy_n(t.data() + j * vv, vv, b.data());
      mix_transpose(t.data() + j * vv, b.data(), nv, 0.5, 0.5);
    }
    dist_write(Pvvoo, d.local_offset(l), t.data(), d.row);
  }
}

void sbd_density_backtransform(sbd_name Pvovo, sbd_name Pvvoo, sbd_name Poooo, sbd_name Pnono,
                               sbd_name Pnnoo, sbd_name Rnono, sbd_name Rnnoo, sbd_name mos,
                               sbd_name Y, int n, int Nc, int no, int nv) {
  // The occupied columns come first and the virtual ones follow at n * no, so Co and Cv are views
  // into one array that must outlive them.
  const vec C = sbd_read_columns(mos, n, Nc, no + nv);
  const double* Co = C.data();
  const double* Cv = C.data() + i64{n} * no;
  const i64 nn = i64{n} * n, P = packed_size(n), vv = i64{nv} * nv, oo = i64{no} * no;
  // An empty name switches its share off: without Pvvoo no pair density is created and Rnnoo is
  // not read, and without Poooo the occupied columns of Y stay zero.
  const bool pairs = !Pvvoo.empty(), occupied = !Poooo.empty();
  const dist_shape d = dist_record_shape(nv, nv, no, no, 1);
  alloc_dist_record(Pnono, n, n, no, no, 1);
  if (pairs) alloc_dist_record(Pnnoo, static_cast<int>(P), 1, no, no, 1);
  vec pv(vv * no), po(occupied ? oo * no : 0), out(nn * no), blk(nn), work(nn), packed,
      h(pairs ? nn : 0), zv(pairs ? i64{n} * nv : 0, 0.0);
  if (pairs) packed.resize(static_cast<std::size_t>(P * no));
  for (i64 l = 0; l < d.local_rows; ++l) {
    dist_read(Pvovo, d.local_offset(l), pv.data(), vv * no);
    if (occupied) dist_read(Poooo, l * oo * no, po.data(), oo * no);
    for (int j = 0; j < no; ++j) {
      // The virtual part overwrites slot j of out, and the occupied part is then added through
      // blk, so this order matters.
      sbd_to_ao(Cv, pv.data() + j * vv, out.data() + j * nn, work.data(), n, nv);
      if (occupied) {
        sbd_to_ao(Co, po.data() + j * oo, blk.data(), work.data(), n, no);
        for (i64 e = 0; e < nn; ++e) out[j * nn + e] += blk[e];
      }
    }
    dist_write(Pnono, l * nn * no, out.data(), nn * no);
    if (!pairs) continue;
    // pv is reused for Pvvoo here, which is possible only because the Pvovo part of this row has
    // already been transformed and written.
    dist_read(Pvvoo, d.local_offset(l), pv.data(), vv * no);
    dist_read(Rnnoo, l * P * no, packed.data(), P * no);
    for (int j = 0; j < no; ++j) {
      // The (vv|oo) share of Y_v: H C_v (P + P^T) / 2, H the full (mu nu|j i).
      const double* Pj = pv.data() + j * vv;
      // Slot j of packed still holds integrals at this point. They are unpacked into h before the
      // density of the same block overwrites the slot below.
      sbd_unpack(packed.data() + j * P, h.data(), n);
      sbd_mm(h.data(), false, Cv, true, work.data(), n, n, nv, 1.0, 0.0);
      sbd_mm(work.data(), false, Pj, false, zv.data(), n, nv, nv, 0.5, 1.0);
      sbd_mm(work.data(), false, Pj, true, zv.data(), n, nv, nv, 0.5, 1.0);
      // The density in the pair layout: the symmetric part of C_v P C_v^T.
      sbd_to_ao(Cv, Pj, blk.data(), work.data(), n, nv);
      double* to = packed.data() + j * P;
      // Packed element (mu, nu) with nu <= mu sits at mu(mu + 1)/2 + nu, so (3, 1) goes to 6 + 1 =
      // 7.
      for (int mu = 0; mu < n; ++mu)
        for (int nu = 0; nu <= mu; ++nu)
          to[i64{mu} * (mu + 1) / 2 + nu] = 0.5 * (blk[mu * n + nu] + blk[i64{nu} * n + mu]);
    }
    dist_write(Pnnoo, l * P * no, packed.data(), P * no);
  }
  if (pairs) mp_sum(zv.data(), static_cast<i64>(zv.size()));
  // The (vo|vo) and (oo|oo) shares: sum h C P^T over the pairs (the pair (k, j) gives the
  // transposed term of (j, k), the other half of the derivative), column-major n x m on node 0.
  vec yv(static_cast<std::size_t>(i64{n} * nv)), yo(static_cast<std::size_t>(i64{n} * no));
  // These calls stay ahead of the return for the other nodes, because each node holds only its own
  // rows of the records being contracted.
  ovs_lagrangian(Pvovo, Rnono, Cv, yv.data(), n, no, nv);
  if (occupied) ovs_lagrangian(Poooo, Rnono, Co, yo.data(), n, no, no);
  if (!mp_master()) return;
  // Starting from zeros and writing all n columns clears anything left in Y, including the core
  // columns. zv is row-major and yv column-major, hence their different indexing below.
  vec y(static_cast<std::size_t>(nn), 0.0);
  for (int a = 0; a < nv; ++a)
    for (int mu = 0; mu < n; ++mu)
      y[i64{Nc + no + a} * n + mu] = yv[i64{a} * n + mu] + (pairs ? zv[i64{mu} * nv + a] : 0.0);
  if (occupied)
    for (i64 e = 0; e < i64{n} * no; ++e) y[i64{Nc} * n + e] = yo[e];
  dic_write(Y, 0, y.data(), 8 * nn);
}

// For each local row j, z collects the contraction of AO densities with first-quarter integrals.
// The occupied index k stays open, and only columns Nc to Nc + no - 1 of Y change.
void sbd_lagrangian_occupied(sbd_name Pnono, sbd_name Pnnoo, sbd_name nnnj, sbd_name Y, int n,
                             int Nc, int no) {
  const i64 nn = i64{n} * n, P = packed_size(n);
  const dist_shape d = dist_record_shape(n, n, no, no, 1);
  const bool pairs = !Pnnoo.empty();
  vec r(P * n), x(nn * no), pp(pairs ? P * no : 0), m(nn), xt(i64{n} * no), z(i64{no} * n, 0.0);
  for (i64 l = 0; l < d.local_rows; ++l) {
    dist_read(nnnj, l * P * n, r.data(), P * n);
    dist_read(Pnono, l * nn * no, x.data(), nn * no);
    for (int nu = 0; nu < n; ++nu) {
      // z[k][lambda] += sum_mu Pnono_jk[nu][mu] (mu lambda|nu j).
      sbd_unpack(r.data() + nu * P, m.data(), n);
      // Row nu is taken from each block k to give a no x n matrix, so one product with the
      // unpacked integrals handles all k at once.
      for (int k = 0; k < no; ++k)
        std::copy_n(x.data() + k * nn + i64{nu} * n, n, xt.data() + k * n);
      sbd_mm(xt.data(), false, m.data(), false, z.data(), no, n, n, 1.0, 1.0);
    }
    if (!pairs) continue;
    // z[k][lambda] += sum over ordered pairs (mu nu|lambda j) Pnnoo_jk(mu nu).
    dist_read(Pnnoo, l * P * no, pp.data(), P * no);
    // The packed form stores each off-diagonal pair once, though the ordered sum needs it twice.
    // Halving the diagonal and multiplying by 2 gives weight 2 to mu > nu and 0.5 * 2 = 1 to mu =
    // nu.
    for (int k = 0; k < no; ++k)
      for (int mu = 0; mu < n; ++mu) pp[k * P + i64{mu} * (mu + 1) / 2 + mu] *= 0.5;
    sbd_mm(pp.data(), false, r.data(), true, z.data(), no, static_cast<int>(P), n, 2.0, 1.0);
  }
  mp_sum(z.data(), static_cast<i64>(z.size()));
  if (!mp_master()) return;
  // Column Nc + k of Y is row k of z (both with the function fastest).
  vec y(static_cast<std::size_t>(i64{n} * no));
  dic_read(Y, 8 * i64{Nc} * n, y.data(), 8 * i64{n} * no);
  for (std::size_t e = 0; e < y.size(); ++e) y[e] += z[e];
  dic_write(Y, 8 * i64{Nc} * n, y.data(), 8 * i64{n} * no);
}

// sbd_ladder_pairs leaves the ladder matrices of T's pairs in A, which the loop contracts with S.
// A is freed here after its last read, so the caller cannot use it afterwards.
void sbd_lagrangian_abcd(sbd_name S, sbd_name T, sbd_name integrals, sbd_name mos, sbd_name Y,
                         sbd_name A, sbd_name D, sbd_name F, int Nc, int no, int nv, int n) {
  const vec Cv = sbd_read_columns(mos, n, Nc + no, nv);
  sbd_ladder_pairs(T, integrals, Cv, A, D, F, no, nv, n);
  const i64 nn = i64{n} * n, vv = i64{nv} * nv;
  const dist_shape d = dist_record_shape(nv, nv, no, no, 1);
  const dist_shape da = dist_record_shape(n, n, no, no, 1);
  vec s(d.row), st(vv), f(nn), work(i64{n} * nv), z(i64{n} * nv, 0.0);
  for (i64 l = 0; l < d.local_rows; ++l) {
    const int i = d.global_row(l);
    dist_read(S, d.local_offset(l), s.data(), d.row);
    // Only pairs j <= i are visited, and the weights restore the full count: for no = 3 there are
    // 3 diagonal pairs at 1 and 3 others at 2, together 9 = no * no.
    for (int j = 0; j <= i; ++j) {
      // The pair (j, i) gives the transposed term; half the derivative is the share of S's AO
      // matrix, the other half (equal at S ~ T) that of T's.
      const double w = j == i ? 1.0 : 2.0;
      mix_transpose(st.data(), s.data() + j * vv, nv, 2.0, -1.0);
      dist_read(A, da.local_offset(l) + j * nn, f.data(), nn);
      // z[mu][a] += w [(F C_v) S~^T + (F^T C_v) S~][mu][a].
      sbd_mm(f.data(), false, Cv.data(), true, work.data(), n, n, nv, 1.0, 0.0);
      sbd_mm(work.data(), false, st.data(), true, z.data(), n, nv, nv, w, 1.0);
      sbd_mm(f.data(), true, Cv.data(), true, work.data(), n, n, nv, 1.0, 0.0);
      sbd_mm(work.data(), false, st.data(), false, z.data(), n, nv, nv, w, 1.0);
    }
  }
  dic_free(A);
  mp_sum(z.data(), static_cast<i64>(z.size()));
  add_columns(Y, z.data(), n, Nc + no, nv);
}

// Each local row is assembled in memory and replaces that row of nnnj, so integrals held there are
// lost.
void sbd_density_to_nnnj(sbd_name Pnono, sbd_name Pnnoo, sbd_name nnnj, sbd_name mos, int n, int Nc,
                         int no) {
  const vec Co = sbd_read_columns(mos, n, Nc, no);
  const i64 nn = i64{n} * n, P = packed_size(n);
  const dist_shape d = dist_record_shape(n, n, no, no, 1);
  const bool pairs = !Pnnoo.empty();
  vec x(nn * no), pp(pairs ? P * no : 0), out(P * n), xt(i64{n} * no), q(nn);
  for (i64 l = 0; l < d.local_rows; ++l) {
    dist_read(Pnono, l * nn * no, x.data(), nn * no);
    for (int nu = 0; nu < n; ++nu) {
      // q[mu][lambda] = sum_k Pnono_jk[nu][mu] C_o(lambda, k), packed symmetric.
      for (int k = 0; k < no; ++k)
        std::copy_n(x.data() + k * nn + i64{nu} * n, n, xt.data() + k * n);
      // The k sum is done as one matrix product. Only the symmetric part of q is kept, since the
      // first two indices of an integral can be exchanged without changing it.
      sbd_mm(xt.data(), true, Co.data(), false, q.data(), n, no, n, 1.0, 0.0);
      double* to = out.data() + nu * P;
      for (int mu = 0; mu < n; ++mu)
        for (int la = 0; la <= mu; ++la)
          to[i64{mu} * (mu + 1) / 2 + la] = 0.5 * (q[i64{mu} * n + la] + q[i64{la} * n + mu]);
    }
    if (pairs) {
      dist_read(Pnnoo, l * P * no, pp.data(), P * no);
      // This adds to out, so it must follow the loop over nu, which assigns the blocks. Block
      // lambda gains the packed pair densities weighted by C_o(lambda, k).
      sbd_mm(Co.data(), true, pp.data(), false, out.data(), n, no, static_cast<int>(P), 1.0, 1.0);
    }
    dist_write(nnnj, l * P * n, out.data(), P * n);
  }
}

void sbd_density_abcd(sbd_name S, sbd_name T, sbd_name integrals, sbd_name mos, sbd_name A,
                      sbd_name D, int Nc, int no, int nv, int n) {
  const vec Cv = sbd_read_columns(mos, n, Nc + no, nv);
  const i64 nn = i64{n} * n, vv = i64{nv} * nv;
  const dist_shape d = dist_record_shape(nv, nv, no, no, 1);
  const dist_shape da = dist_record_shape(n, n, no, no, 1);
  alloc_dist_record(A, n, n, no, no, 1);
  alloc_dist_record(D, n, n, no, no, 1);
  vec t(d.row), blk(nn), work(i64{n} * nv);
  // The same steps turn T into A and S into D. Blocks with j > i are never written, so whatever
  // reads these records must keep to j <= i.
  for (const auto& [from, to] :
       std::initializer_list<std::pair<sbd_name, sbd_name>>{{T, A}, {S, D}})
    for (i64 l = 0; l < d.local_rows; ++l) {
      const int i = d.global_row(l);
      dist_read(from, d.local_offset(l), t.data(), d.row);
      for (int j = 0; j <= i; ++j) {
        sbd_to_ao(Cv.data(), t.data() + j * vv, blk.data(), work.data(), n, nv);
        dist_write(to, da.local_offset(l) + j * nn, blk.data(), nn);
      }
    }
  // Pairs j < i stand for (j, i) too; the second matrix enters as 2X - X^T.
  corr_pair_density_to_stored(D, A, integrals, 1.0, no, no, 2);
  dic_free(D);
  dic_free(A);
}

} // namespace molvane
