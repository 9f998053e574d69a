// The quadratic terms of open-shell CCD_OLD (sbd_open.h): the hole-hole and ring intermediates
// and their products with the amplitudes. The amplitudes (and, for the ring intermediates, the
// (vo|vo) integrals) come whole from their owners; each node forms the intermediate rows it
// owns (the hole-hole ones for its integral rows), and the products that reach other nodes'
// rows of G are summed onto their owners.
#include "correlation/stored_doubles/sbd_open.h"

#include "correlation/records/dist_record.h"
#include "correlation/stored_doubles/sbd_support.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

int global_row(i64 l) {
  return static_cast<int>(l * mp_nodes() + mp_node());
}

// This node's part of a record (its rows in order), from the pool.
struct local_part {
  local_part(sbd_name name, const sbd_shape& s)
      : shape(s), rows(s.local_rows()), v(std::max<i64>(rows * s.row(), 1)) {
    if (rows > 0) dist_read(name, 0, v.data(), rows * s.row());
  }
  sbd_shape shape;
  i64 rows;
  mem_array<double> v;
  // Block j of local row l.
  double* at(i64 l, int j) const { return v.data() + l * shape.row() + j * shape.block(); }
};

// Creates the record of this node's `count` doubles if it does not exist.
void alloc_local(sbd_name name, i64 count) {
  if (!dic_exists(name)) dic_alloc(name, 8 * std::max<i64>(count, 1));
}

} // namespace

void sbd_cc_oooo_u(sbd_name Qpp, sbd_name Qqq, sbd_name Qpq, const sbd_spin_names& R,
                   const sbd_spin_names& T, int noa, int nob, int nva, int nvb) {
  const sbd_shape pp{nva, nva, noa, noa}, qq{nvb, nvb, nob, nob}, pq{nvb, nva, noa, nob};
  const sbd_whole tp(pp), tq(qq), tm(pq);
  tp.gather(T.pp), tq.gather(T.qq), tm.gather(T.pq);
  // W[(x, y)][s][k] = f sum of t_x,y (whole, rows x blocks y) against block k of this node's
  // integral row s: out = f T R_s^T per row, placed at ((x, y) L + s) k.
  const auto form = [](sbd_name Q, sbd_name Rn, const sbd_shape& s, const sbd_whole& t, int pairs,
                       double f) {
    const local_part r(Rn, s);
    const i64 L = r.rows, no = s.B;
    alloc_local(Q, pairs * L * no);
    mem_array<double> q(std::max<i64>(pairs * L * no, 1)), out(std::max<i64>(pairs * no, 1));
    for (i64 l = 0; l < L; ++l) {
      sbd_mm(t.v.data(), false, r.at(l, 0), true, out.data(), pairs, static_cast<int>(s.block()),
             static_cast<int>(no), f, 0.0);
      for (i64 p = 0; p < pairs; ++p)
        std::copy_n(out.data() + p * no, no, q.data() + (p * L + l) * no);
    }
    if (pairs * L * no > 0) dic_write(Q, 0, q.data(), 8 * pairs * L * no);
  };
  form(Qpp, R.pp, pp, tp, noa * noa, 0.5);
  form(Qqq, R.qq, qq, tq, nob * nob, 0.5);
  form(Qpq, R.pq, pq, tm, nob * noa, 1.0);
}

void sbd_cc_term_oooo_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name Qpp,
                        sbd_name Qqq, sbd_name Qpq, int noa, int nob, int nva, int nvb) {
  const sbd_shape pp{nva, nva, noa, noa}, qq{nvb, nvb, nob, nob}, pq{nvb, nva, noa, nob};
  // G[(x, y)] += f W[(x, y)][(s, k)] t_sk over this node's rows s of T (those of its W).
  const auto add = [](sbd_name Gn, sbd_name Tn, sbd_name Q, const sbd_shape& s, int pairs,
                      double f) {
    const sbd_whole g(s);
    g.zero();
    {
      const local_part t(Tn, s);
      const i64 inner = t.rows * s.B;
      if (inner > 0) {
        mem_array<double> q(pairs * inner);
        dic_read(Q, 0, q.data(), 8 * pairs * inner);
        sbd_mm(q.data(), false, t.v.data(), false, g.v.data(), pairs, static_cast<int>(inner),
               static_cast<int>(s.block()), f, 0.0);
      }
    }
    g.add_to(Gn);
  };
  add(G.pp, T.pp, Qpp, pp, noa * noa, 0.5);
  add(G.qq, T.qq, Qqq, qq, nob * nob, 0.5);
  add(G.pq, T.pq, Qpq, pq, nob * noa, 1.0);
}

void sbd_cc_vovo_u(sbd_name Qpp, sbd_name Qqq, sbd_name Qpq, sbd_name Qqp, sbd_name Qp, sbd_name Qq,
                   const sbd_spin_names& R, const sbd_spin_names& T, int noa, int nob, int nva,
                   int nvb) {
  const sbd_shape pp{nva, nva, noa, noa}, qq{nvb, nvb, nob, nob}, pq{nvb, nva, noa, nob};
  const sbd_shape s_pp = pp, s_qq = qq, s_pq{nvb, nva, noa, nob}, s_qp{nva, nvb, nob, noa},
                  s_p{nvb, nvb, noa, noa}, s_q{nva, nva, nob, nob};
  const sbd_name names[6] = {Qpp, Qqq, Qpq, Qqp, Qp, Qq};
  const sbd_shape shapes[6] = {s_pp, s_qq, s_pq, s_qp, s_p, s_q};
  for (int k = 0; k < 6; ++k)
    if (!dic_exists(names[k])) shapes[k].alloc(names[k]);
  const sbd_whole tp(pp), tq(qq), tm(pq), rp(pp), rq(qq), rm(pq);
  tp.gather(T.pp), tq.gather(T.qq), tm.gather(T.pq);
  rp.gather(R.pp), rq.gather(R.qq), rm.gather(R.pq);
  const i64 vaa = i64{nva} * nva, vbb = i64{nvb} * nvb, vba = i64{nvb} * nva;
  const auto Tpp = [&](int i, int j) { return tp.at(i) + j * vaa; };
  const auto Tqq = [&](int i, int j) { return tq.at(i) + j * vbb; };
  const auto Tpq = [&](int J, int i) { return tm.at(J) + i * vba; };
  const auto Rpp = [&](int i, int j) { return rp.at(i) + j * vaa; };
  const auto Rqq = [&](int i, int j) { return rq.at(i) + j * vbb; };
  const auto Rpq = [&](int J, int i) { return rm.at(J) + i * vba; };
  const i64 Lp = pp.local_rows(), Lq = qq.local_rows();
  vec row;
  const auto write = [&](int k, i64 l) {
    dist_write(names[k], l * shapes[k].row(), row.data(), shapes[k].row());
  };
  const auto start = [&](int k) { row.assign(static_cast<std::size_t>(shapes[k].row()), 0.0); };
  // Alpha rows i: Qvovopp, Qvovoqp, Qvovop.
  for (i64 l = 0; l < Lp; ++l) {
    const int i = global_row(l);
    start(0);
    for (int k = 0; k < noa; ++k) {
      double* q = row.data() + k * vaa;
      for (int j = 0; j < noa; ++j)
        sbd_mm(Tpp(i, j), false, Rpp(j, k), false, q, nva, nva, nva, 0.25, 1.0);
      for (int J = 0; J < nob; ++J)
        sbd_mm(Tpq(J, i), true, Rpq(J, k), false, q, nva, nvb, nva, 0.25, 1.0);
    }
    write(0, l);
    start(3);
    for (int K = 0; K < nob; ++K) {
      double* q = row.data() + K * i64{nva} * nvb;
      for (int k = 0; k < noa; ++k)
        sbd_mm(Tpp(i, k), false, Rpq(K, k), true, q, nva, nva, nvb, 0.25, 1.0);
      for (int J = 0; J < nob; ++J)
        sbd_mm(Tpq(J, i), true, Rqq(J, K), false, q, nva, nvb, nvb, 0.25, 1.0);
    }
    write(3, l);
    start(4);
    for (int k = 0; k < noa; ++k) {
      double* q = row.data() + k * vbb;
      for (int J = 0; J < nob; ++J)
        sbd_mm(Tpq(J, i), false, Rpq(J, k), true, q, nvb, nva, nvb, 0.25, 1.0);
    }
    write(4, l);
  }
  // Beta rows I: Qvovoqq, Qvovopq, Qvovoq.
  for (i64 l = 0; l < Lq; ++l) {
    const int I = global_row(l);
    start(1);
    for (int K = 0; K < nob; ++K) {
      double* q = row.data() + K * vbb;
      for (int J = 0; J < nob; ++J)
        sbd_mm(Tqq(I, J), false, Rqq(J, K), false, q, nvb, nvb, nvb, 0.25, 1.0);
      for (int k = 0; k < noa; ++k)
        sbd_mm(Tpq(I, k), false, Rpq(K, k), true, q, nvb, nva, nvb, 0.25, 1.0);
    }
    write(1, l);
    start(2);
    for (int k = 0; k < noa; ++k) {
      double* q = row.data() + k * vba;
      for (int j = 0; j < noa; ++j)
        sbd_mm(Tpq(I, j), false, Rpp(j, k), false, q, nvb, nva, nva, 0.25, 1.0);
      for (int J = 0; J < nob; ++J)
        sbd_mm(Tqq(I, J), false, Rpq(J, k), false, q, nvb, nvb, nva, 0.25, 1.0);
    }
    write(2, l);
    start(5);
    for (int J = 0; J < nob; ++J) {
      double* q = row.data() + J * vaa;
      for (int k = 0; k < noa; ++k)
        sbd_mm(Tpq(I, k), true, Rpq(J, k), false, q, nva, nvb, nva, 0.25, 1.0);
    }
    write(5, l);
  }
}

void sbd_cc_term_vovo_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name Qpp,
                        sbd_name Qqq, sbd_name Qpq, sbd_name Qqp, sbd_name Qp, sbd_name Qq, int noa,
                        int nob, int nva, int nvb) {
  const sbd_shape pp{nva, nva, noa, noa}, qq{nvb, nvb, nob, nob}, pq{nvb, nva, noa, nob};
  const local_part qpp(Qpp, pp), qqq(Qqq, qq), qpq(Qpq, {nvb, nva, noa, nob}),
      qqp(Qqp, {nva, nvb, nob, noa}), qp(Qp, {nvb, nvb, noa, noa}), qq_(Qq, {nva, nva, nob, nob});
  const sbd_whole tp(pp), tq(qq), tm(pq);
  tp.gather(T.pp), tq.gather(T.qq), tm.gather(T.pq);
  const i64 vaa = i64{nva} * nva, vbb = i64{nvb} * nvb, vba = i64{nvb} * nva;
  const i64 Lp = qpp.rows, Lq = qqq.rows;
  // Fa, Fb, Foo_a, Foo_b and tau, summed over the nodes and broadcast.
  vec F(static_cast<std::size_t>(vaa + vbb + i64{noa} * noa + i64{nob} * nob + 1), 0.0);
  double *Fa = F.data(), *Fb = Fa + vaa, *Fooa = Fb + vbb, *Foob = Fooa + i64{noa} * noa;
  const auto trace = [](const double* x, int m) {
    double s = 0.0;
    for (int p = 0; p < m; ++p) s += x[i64{p} * m + p];
    return s;
  };
  for (i64 l = 0; l < Lp; ++l) {
    const int i = global_row(l);
    for (i64 q = 0; q < vaa; ++q) Fa[q] += qpp.at(l, i)[q];
    for (i64 q = 0; q < vbb; ++q) Fb[q] += qp.at(l, i)[q];
    for (int j = 0; j < noa; ++j)
      Fooa[i64{i} * noa + j] = trace(qpp.at(l, j), nva) + trace(qp.at(l, j), nvb);
  }
  for (i64 l = 0; l < Lq; ++l) {
    const int I = global_row(l);
    for (i64 q = 0; q < vaa; ++q) Fa[q] += qq_.at(l, I)[q];
    for (i64 q = 0; q < vbb; ++q) Fb[q] += qqq.at(l, I)[q];
    for (int J = 0; J < nob; ++J)
      Foob[i64{I} * nob + J] = trace(qqq.at(l, J), nvb) + trace(qq_.at(l, J), nva);
  }
  mp_sum(F.data(), static_cast<i64>(F.size()));
  mp_bcast(F.data(), static_cast<i64>(F.size()));
  const double tau = trace(Fooa, noa) + trace(Foob, nob);

  const sbd_whole gp(pp), gq(qq), gm(pq);
  gp.zero(), gq.zero(), gm.zero();
  const auto Tpp = [&](int i, int j) { return tp.at(i) + j * vaa; };
  const auto Tqq = [&](int i, int j) { return tq.at(i) + j * vbb; };
  const auto Tpq = [&](int J, int i) { return tm.at(J) + i * vba; };
  const i64 mv = std::max(nva, nvb);
  vec M(static_cast<std::size_t>(mv * mv));
  // The same-spin blocks of rows i of one spin (Q the local parts, F, Foo, the ring products):
  //   G_ij += tau t_ij - 2 (Fv t_ij - (Fv t_ij)^T) - 2 sum_k (Foo[i][k] t_kj + Foo[j][k] t_ik)
  //   X = 2 (M - M^T), M = sum_k Q_ik t_kj, and Y = 2 (N - N^T), N the product with the other
  //   spin's intermediate: G_ij += X + Y, G_ji -= X + Y.
  const auto same_spin = [&](const sbd_whole& g, const sbd_whole& t, const local_part& q,
                             const double* Fv, const double* Foo, int no, int nv, auto&& other) {
    const i64 vv = i64{nv} * nv;
    for (i64 l = 0; l < q.rows; ++l) {
      const int i = global_row(l);
      for (int j = 0; j < no; ++j) {
        double* gij = g.at(i) + j * vv;
        const double* tij = t.at(i) + j * vv;
        sbd_mm(Fv, false, tij, false, M.data(), nv, nv, nv, 1.0, 0.0);
        for (int a = 0; a < nv; ++a)
          for (int b = 0; b < nv; ++b)
            gij[i64{a} * nv + b] +=
                tau * tij[i64{a} * nv + b] - 2.0 * (M[i64{a} * nv + b] - M[i64{b} * nv + a]);
        for (int k = 0; k < no; ++k) {
          const double fi = -2.0 * Foo[i64{i} * no + k], fj = -2.0 * Foo[i64{j} * no + k];
          const double* tkj = t.at(k) + j * vv;
          const double* tik = t.at(i) + k * vv;
          for (i64 p = 0; p < vv; ++p) gij[p] += fi * tkj[p] + fj * tik[p];
        }
        std::fill(M.begin(), M.end(), 0.0);
        for (int k = 0; k < no; ++k)
          sbd_mm(q.at(l, k), false, t.at(k) + j * vv, false, M.data(), nv, nv, nv, 1.0, 1.0);
        other(l, i, j, M.data());
        double* gji = g.at(j) + i * vv;
        for (int a = 0; a < nv; ++a)
          for (int b = 0; b < nv; ++b) {
            const double x = 2.0 * (M[i64{a} * nv + b] - M[i64{b} * nv + a]);
            gij[i64{a} * nv + b] += x;
            gji[i64{a} * nv + b] -= x;
          }
      }
    }
  };
  // Alpha: N = sum_K Qvovoqp[i][K] (a x E) t_jK (E x b) = sum_K Qqp_iK Tpq_Kj, added to M.
  same_spin(gp, tp, qpp, Fa, Fooa, noa, nva, [&](i64 l, int, int j, double* m) {
    for (int K = 0; K < nob; ++K)
      sbd_mm(qqp.at(l, K), false, Tpq(K, j), false, m, nva, nvb, nva, 1.0, 1.0);
  });
  // Beta: N = sum_l Qvovopq[I][l] (A x c) t_lJ^cB = sum_l Qpq_Il Tpq_Jl^T.
  same_spin(gq, tq, qqq, Fb, Foob, nob, nvb, [&](i64 l, int, int J, double* m) {
    for (int k = 0; k < noa; ++k)
      sbd_mm(qpq.at(l, k), false, Tpq(J, k), true, m, nvb, nva, nvb, 1.0, 1.0);
  });
  // Alpha-beta, G_kJ^aB as stored ([J][k][B][a]). Beta rows J (their own intermediates):
  for (i64 l = 0; l < Lq; ++l) {
    const int J = global_row(l);
    for (int k = 0; k < noa; ++k) {
      double* g = gm.at(J) + k * vba;
      const double* t = Tpq(J, k);
      for (i64 p = 0; p < vba; ++p) g[p] += tau * t[p];
      sbd_mm(Fb, false, t, false, g, nvb, nvb, nva, -2.0, 1.0);
      sbd_mm(t, false, Fa, true, g, nvb, nva, nva, -2.0, 1.0);
      for (int m = 0; m < noa; ++m) {
        const double f = -2.0 * Fooa[i64{k} * noa + m];
        const double* x = Tpq(J, m);
        for (i64 p = 0; p < vba; ++p) g[p] += f * x[p];
      }
      for (int M_ = 0; M_ < nob; ++M_) {
        const double f = -2.0 * Foob[i64{J} * nob + M_];
        const double* x = Tpq(M_, k);
        for (i64 p = 0; p < vba; ++p) g[p] += f * x[p];
      }
      for (int m = 0; m < noa; ++m)
        sbd_mm(qpq.at(l, m), false, Tpp(m, k), false, g, nvb, nva, nva, 2.0, 1.0);
      for (int M_ = 0; M_ < nob; ++M_) {
        sbd_mm(qqq.at(l, M_), false, Tpq(M_, k), false, g, nvb, nvb, nva, 2.0, 1.0);
        sbd_mm(Tpq(M_, k), false, qq_.at(l, M_), true, g, nvb, nva, nva, 2.0, 1.0);
      }
    }
  }
  // Alpha rows k (their intermediates) for every J.
  for (i64 l = 0; l < Lp; ++l) {
    const int k = global_row(l);
    for (int J = 0; J < nob; ++J) {
      double* g = gm.at(J) + k * vba;
      for (int m = 0; m < noa; ++m) {
        sbd_mm(Tpq(J, m), false, qpp.at(l, m), true, g, nvb, nva, nva, 2.0, 1.0);
        sbd_mm(qp.at(l, m), false, Tpq(J, m), false, g, nvb, nvb, nva, 2.0, 1.0);
      }
      for (int M_ = 0; M_ < nob; ++M_)
        sbd_mm(Tqq(J, M_), false, qqp.at(l, M_), true, g, nvb, nvb, nva, 2.0, 1.0);
    }
  }
  gp.add_to(G.pp), gq.add_to(G.qq), gm.add_to(G.pq);
}

} // namespace molvane
