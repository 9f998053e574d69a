// The open-shell spin-blocked doubles (sbd_open.h): the transformation into the pp, qq and pq
// integral records, the record operations and the linear terms. The amplitudes that a term
// needs beyond a node's own rows come whole from their owners (sbd_whole), and the parts of
// rows that a node forms for other nodes' rows are summed onto their owners at the end.
#include "correlation/stored_doubles/sbd_open.h"

#include "correlation/records/dist_record.h"
#include "correlation/stored_doubles/sbd_support.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

struct spins {
  int noa, nob, nva, nvb;
  // The shapes of the (vo|vo)-class records of the three blocks.
  sbd_shape pp() const { return {nva, nva, noa, noa}; }
  sbd_shape qq() const { return {nvb, nvb, nob, nob}; }
  sbd_shape pq() const { return {nvb, nva, noa, nob}; }
};

int global_row(i64 l) {
  return static_cast<int>(l * mp_nodes() + mp_node());
}

// P(ij)P(ab) of a same-spin X held whole: X_ij - X_ij^T - X_ji + X_ji^T, in place.
void antisymmetrize_pairs(const sbd_whole& x, int no, int nv) {
  const i64 vv = i64{nv} * nv;
  vec m(static_cast<std::size_t>(vv));
  for (int i = 0; i < no; ++i)
    for (int j = 0; j <= i; ++j) {
      double* a = x.at(i) + j * vv;
      double* b = x.at(j) + i * vv;
      for (int p = 0; p < nv; ++p)
        for (int q = 0; q < nv; ++q)
          m[i64{p} * nv + q] =
              a[i64{p} * nv + q] - a[i64{q} * nv + p] - b[i64{p} * nv + q] + b[i64{q} * nv + p];
      for (i64 q = 0; q < vv; ++q) a[q] = m[q], b[q] = -m[q];
    }
}

} // namespace

namespace {

// The integral rows of one spin s from its first quarter (n packed blocks (mu lambda|nu r) per
// row r): out = {oooo same, oooo mixed, vovo same, vovo mixed, vvoo same, vvoo mixed} (the two
// mixed (oo|oo), (vo|vo) ones may be empty: not formed), existing records; Cu, Cs the columns of
// the other spin and of s (occupied, then virtual, from Nc). Same spin, block j of row r:
// [k][l] = <kl||rj>, [a][b] = <ab||rj>, (ab|rj) - (ar|bj); mixed (block J of the other spin):
// [k][L] = (Lr|kJ)... as [x][y] = (y J|x r) with x of s, y of the other spin, occupied or
// virtual, and the (vv|oo) block (AB|jr) of the other spin's virtuals.
void transform_rows(const sbd_name (&out)[6], sbd_name quarter, const vec& Cu, const vec& Cs, int n,
                    int ou, int os, int vu, int vs) {
  const sbd_shape o_same{os, os, os, os}, o_mixed{os, ou, ou, os}, v_same{vs, vs, os, os},
      v_mixed{vs, vu, ou, os}, w_mixed{vu, vu, os, os};
  const bool mixed = !out[1].empty();
  const i64 P = i64{n} * (n + 1) / 2, nn = i64{n} * n;
  const i64 mo = std::max(ou, os), mv = std::max(vu, vs), mt = mo + mv;
  mem_array<double> slot(P * n), S(nn * n), Y(nn * mo), H(nn), W(i64{n} * mt), res(mt * mt),
      pair(nn), rows_o(mo * mo * mo), rows_v(mo * mv * mv), rows_w(mo * mv * mv),
      rows_x(mo * mv * mv);
  // Y[nu][mu][p] = (mu p|nu r) for the occupied p of the columns Ct (ot occupied, mt_ in all);
  // then res[y][x] = (x p|y r), y over the columns of s, x over Ct's, and f(p, mt_).
  const auto quarter_blocks = [&](const vec& Ct, int ot, int mt_, auto&& f) {
    const int ms = os + vs;
    for (int nu = 0; nu < n; ++nu)
      sbd_mm(S.data() + nu * nn, false, Ct.data(), true, Y.data() + nu * n * ot, n, n, ot, 1.0,
             0.0);
    for (int p = 0; p < ot; ++p) {
      for (int nu = 0; nu < n; ++nu)
        for (int mu = 0; mu < n; ++mu) H[nu * n + mu] = Y[(nu * n + mu) * ot + p];
      sbd_mm(H.data(), false, Ct.data(), true, W.data(), n, n, mt_, 1.0, 0.0);
      sbd_mm(Cs.data(), false, W.data(), false, res.data(), ms, n, mt_, 1.0, 0.0);
      f(p, mt_);
    }
  };
  const i64 L = o_same.local_rows();
  for (i64 l = 0; l < L; ++l) {
    dic_read(quarter, 8 * P * n * l, slot.data(), 8 * P * n);
    // S_nu[mu][lambda] = (mu lambda|nu r), unpacked.
    for (int nu = 0; nu < n; ++nu)
      for (int mu = 0; mu < n; ++mu)
        for (int la = 0; la <= mu; ++la) {
          const double x = slot[nu * P + i64{mu} * (mu + 1) / 2 + la];
          S[nu * nn + i64{mu} * n + la] = x, S[nu * nn + i64{la} * n + mu] = x;
        }
    // Same spin: block j holds B - B^T of res_j's occupied and virtual parts, and the (vv|oo)
    // block (ab|jr) less res_j's virtual part (ar|bj).
    quarter_blocks(Cs, os, os + vs, [&](int j, int m) {
      double* bo = rows_o.data() + i64{j} * os * os;
      double* bv = rows_v.data() + i64{j} * vs * vs;
      double* bw = rows_w.data() + i64{j} * vs * vs;
      for (int y = 0; y < os; ++y)
        for (int x = 0; x < os; ++x)
          bo[i64{y} * os + x] = res[i64{y} * m + x] - res[i64{x} * m + y];
      for (int y = 0; y < vs; ++y)
        for (int x = 0; x < vs; ++x) {
          const double b = res[i64{os + y} * m + os + x];
          bv[i64{y} * vs + x] = b - res[i64{os + x} * m + os + y];
          bw[i64{y} * vs + x] = -b;
        }
    });
    for (int j = 0; j < os; ++j) {
      // pair[mu][lambda] = (mu lambda|j r), then (ab|jr) in both spins' virtuals.
      std::fill(pair.begin(), pair.end(), 0.0);
      for (int nu = 0; nu < n; ++nu) {
        const double c = Cs[i64{j} * n + nu];
        const double* x = S.data() + nu * nn;
        for (i64 k = 0; k < nn; ++k) pair[k] += c * x[k];
      }
      const double* Cv = Cs.data() + i64{os} * n;
      sbd_mm(pair.data(), false, Cv, true, W.data(), n, n, vs, 1.0, 0.0);
      sbd_mm(Cv, false, W.data(), false, rows_w.data() + i64{j} * vs * vs, vs, n, vs, 1.0, 1.0);
      const double* Cw = Cu.data() + i64{ou} * n;
      sbd_mm(pair.data(), false, Cw, true, W.data(), n, n, vu, 1.0, 0.0);
      sbd_mm(Cw, false, W.data(), false, rows_x.data() + i64{j} * vu * vu, vu, n, vu, 1.0, 0.0);
    }
    dist_write(out[0], o_same.row() * l, rows_o.data(), o_same.row());
    dist_write(out[2], v_same.row() * l, rows_v.data(), v_same.row());
    dist_write(out[4], v_same.row() * l, rows_w.data(), v_same.row());
    dist_write(out[5], w_mixed.row() * l, rows_x.data(), w_mixed.row());
    if (!mixed) continue;
    // Block J of the other spin: [x][y] = (y J|x r), occupied and virtual.
    quarter_blocks(Cu, ou, ou + vu, [&](int J, int m) {
      double* bo = rows_o.data() + i64{J} * os * ou;
      double* bv = rows_v.data() + i64{J} * vs * vu;
      for (int y = 0; y < os; ++y)
        for (int x = 0; x < ou; ++x) bo[i64{y} * ou + x] = res[i64{y} * m + x];
      for (int y = 0; y < vs; ++y)
        for (int x = 0; x < vu; ++x) bv[i64{y} * vu + x] = res[i64{os + y} * m + ou + x];
    });
    dist_write(out[1], o_mixed.row() * l, rows_o.data(), o_mixed.row());
    dist_write(out[3], v_mixed.row() * l, rows_v.data(), v_mixed.row());
  }
}

} // namespace

void sbd_transform_aibj_u(sbd_name oooopp, sbd_name ooooqq, sbd_name oooopq, sbd_name vovopp,
                          sbd_name vovoqq, sbd_name vovopq, sbd_name vvoopp, sbd_name vvooqq,
                          sbd_name vvoopq, sbd_name vvooqp, sbd_name nnnop, sbd_name nnnoq,
                          sbd_name Ca, sbd_name Cb, int n, int Nc, int noa, int nob, int nva,
                          int nvb) {
  const vec C[2] = {sbd_read_columns(Ca, n, Nc, noa + nva), sbd_read_columns(Cb, n, Nc, nob + nvb)};
  sbd_shape{noa, noa, noa, noa}.alloc(oooopp);
  sbd_shape{nob, nob, nob, nob}.alloc(ooooqq);
  sbd_shape{nob, noa, noa, nob}.alloc(oooopq);
  sbd_shape{nva, nva, noa, noa}.alloc(vovopp);
  sbd_shape{nvb, nvb, nob, nob}.alloc(vovoqq);
  sbd_shape{nvb, nva, noa, nob}.alloc(vovopq);
  sbd_shape{nva, nva, noa, noa}.alloc(vvoopp);
  sbd_shape{nvb, nvb, noa, noa}.alloc(vvooqp);
  sbd_shape{nvb, nvb, nob, nob}.alloc(vvooqq);
  sbd_shape{nva, nva, nob, nob}.alloc(vvoopq);
  const sbd_name alpha[6] = {oooopp, "", vovopp, "", vvoopp, vvooqp},
                 beta[6] = {ooooqq, oooopq, vovoqq, vovopq, vvooqq, vvoopq};
  transform_rows(alpha, nnnop, C[1], C[0], n, nob, noa, nvb, nva);
  transform_rows(beta, nnnoq, C[0], C[1], n, noa, nob, nva, nvb);
}

void sbd_transform_aibj_u2(sbd_name oooo_same, sbd_name oooo_mixed, sbd_name vovo_same,
                           sbd_name vovo_mixed, sbd_name vvoo_same, sbd_name vvoo_mixed,
                           sbd_name nnnj, sbd_name C_other, sbd_name C_row, int n, int Nc, int ou,
                           int os, int vu, int vs) {
  const vec Cu = sbd_read_columns(C_other, n, Nc, ou + vu),
            Cs = sbd_read_columns(C_row, n, Nc, os + vs);
  const sbd_name out[6] = {oooo_same, oooo_mixed, vovo_same, vovo_mixed, vvoo_same, vvoo_mixed};
  const sbd_shape shapes[6] = {{os, os, os, os}, {os, ou, ou, os}, {vs, vs, os, os},
                               {vs, vu, ou, os}, {vs, vs, os, os}, {vu, vu, os, os}};
  for (int k = 0; k < 6; ++k) shapes[k].alloc(out[k]);
  transform_rows(out, nnnj, Cu, Cs, n, ou, os, vu, vs);
}

namespace {

// The orbital energies of one block: the row's and the block's occupied, the two virtuals.
struct block_energies {
  const double *row, *blk, *x, *y;
};

// Z := a Z + b X / D (mode -1) or a Z + b D X over this node's rows (Z created if missing).
void denominators_block(sbd_name z_name, sbd_name x_name, const sbd_shape& s,
                        const block_energies& en, int mode, double a, double b) {
  if (!dic_exists(z_name)) s.alloc(z_name);
  const i64 L = s.local_rows(), row = s.row();
  vec z(static_cast<std::size_t>(row)), x(z.size());
  for (i64 l = 0; l < L; ++l) {
    const int r = global_row(l);
    if (a != 0.0) dist_read(z_name, l * row, z.data(), row);
    dist_read(x_name, l * row, x.data(), row);
    for (int j = 0; j < s.B; ++j)
      for (int p = 0; p < s.P; ++p)
        for (int q = 0; q < s.Q; ++q) {
          const i64 at = j * s.block() + i64{p} * s.Q + q;
          const double d = en.x[p] + en.y[q] - en.row[r] - en.blk[j];
          const double base = a == 0.0 ? 0.0 : a * z[at];
          z[at] = base + (mode == -1 ? b * x[at] / d : b * d * x[at]);
        }
    dist_write(z_name, l * row, z.data(), row);
  }
}

// Node 0's energies of two spins from index Nc (count0 of e0, count1 of e1) and a, b: every
// node's copy, e0 first, then e1, a, b.
vec energies_and_factors(sbd_name e0, int count0, sbd_name e1, int count1, int Nc, double a,
                         double b) {
  vec e(static_cast<std::size_t>(count0 + count1 + 2));
  if (mp_master()) {
    dic_read(e0, 8 * i64{Nc}, e.data(), 8 * i64{count0});
    dic_read(e1, 8 * i64{Nc}, e.data() + count0, 8 * i64{count1});
    e[count0 + count1] = a, e[count0 + count1 + 1] = b;
  }
  mp_bcast(e.data(), static_cast<i64>(e.size()));
  return e;
}

// Z := a Z + b X over this node's rows (Z created if missing; a = 0 never reads Z).
void axpy_block(sbd_name z_name, sbd_name x_name, const sbd_shape& s, double a, double b) {
  if (!dic_exists(z_name)) s.alloc(z_name);
  const i64 L = s.local_rows(), row = s.row();
  vec z(static_cast<std::size_t>(row)), x(z.size());
  for (i64 l = 0; l < L; ++l) {
    if (a == 0.0)
      std::fill(z.begin(), z.end(), 0.0);
    else
      dist_read(z_name, l * row, z.data(), row);
    dist_read(x_name, l * row, x.data(), row);
    for (i64 q = 0; q < row; ++q) z[q] = (a == 0.0 ? 0.0 : a * z[q]) + b * x[q];
    dist_write(z_name, l * row, z.data(), row);
  }
}

// The sum of X Y over this node's rows.
double dot_block(sbd_name x_name, sbd_name y_name, const sbd_shape& s) {
  const i64 L = s.local_rows(), row = s.row();
  vec x(static_cast<std::size_t>(row)), y(x.size());
  double sum = 0.0;
  for (i64 l = 0; l < L; ++l) {
    dist_read(x_name, l * row, x.data(), row);
    dist_read(y_name, l * row, y.data(), row);
    for (i64 q = 0; q < row; ++q) sum += x[q] * y[q];
  }
  return sum;
}

// G_r += f R_r T for this node's rows r: R_r the row's B blocks by the `pairs` pairs (k, l) of
// T's rows k (in order) and blocks l (T whole); G created if missing.
void ladder_block(sbd_name g_name, sbd_name t_name, sbd_name r_name, const sbd_shape& s,
                  const sbd_shape& t_shape, double f) {
  if (!dic_exists(g_name)) s.alloc(g_name);
  const sbd_whole t(t_shape);
  t.gather(t_name);
  const int pairs = t_shape.R * t_shape.B;
  const i64 L = s.local_rows(), row = s.row(), rrow = i64{s.B} * pairs;
  mem_array<double> g(std::max<i64>(row, 1)), r(std::max<i64>(rrow, 1));
  for (i64 l = 0; l < L; ++l) {
    dist_read(g_name, l * row, g.data(), row);
    dist_read(r_name, l * rrow, r.data(), rrow);
    sbd_mm(r.data(), false, t.v.data(), false, g.data(), s.B, pairs, static_cast<int>(s.block()), f,
           1.0);
    dist_write(g_name, l * row, g.data(), row);
  }
}

} // namespace

void sbd_denominators_u(const sbd_spin_names& Z, const sbd_spin_names& X, sbd_name ea, sbd_name eb,
                        int Nc, int noa, int nob, int nva, int nvb, int mode, double a, double b) {
  const int na = noa + nva, nb = nob + nvb;
  const vec e = energies_and_factors(ea, na, eb, nb, Nc, a, b);
  a = e[na + nb], b = e[na + nb + 1];
  const double *eoa = e.data(), *eva = e.data() + noa, *eob = e.data() + na,
               *evb = e.data() + na + nob;
  const spins c{noa, nob, nva, nvb};
  denominators_block(Z.pp, X.pp, c.pp(), {eoa, eoa, eva, eva}, mode, a, b);
  denominators_block(Z.qq, X.qq, c.qq(), {eob, eob, evb, evb}, mode, a, b);
  denominators_block(Z.pq, X.pq, c.pq(), {eob, eoa, evb, eva}, mode, a, b);
}

void sbd_axpy_u(const sbd_spin_names& Z, const sbd_spin_names& X, double a, double b, int noa,
                int nob, int nva, int nvb) {
  double f[2] = {a, b};
  mp_bcast(f, 2);
  const spins c{noa, nob, nva, nvb};
  axpy_block(Z.pp, X.pp, c.pp(), f[0], f[1]);
  axpy_block(Z.qq, X.qq, c.qq(), f[0], f[1]);
  axpy_block(Z.pq, X.pq, c.pq(), f[0], f[1]);
}

void sbd_dot_u(const sbd_spin_names& X, const sbd_spin_names& Y, double* aa, double* bb, double* ab,
               int noa, int nob, int nva, int nvb) {
  const spins c{noa, nob, nva, nvb};
  double sums[3] = {0.25 * dot_block(X.pp, Y.pp, c.pp()), 0.25 * dot_block(X.qq, Y.qq, c.qq()),
                    dot_block(X.pq, Y.pq, c.pq())};
  mp_sum(sums, 3);
  if (mp_master()) *aa = sums[0], *bb = sums[1], *ab = sums[2];
}

void sbd_term_ijkl_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name oooopp,
                     sbd_name ooooqq, sbd_name oooopq, int noa, int nob, int nva, int nvb) {
  const spins c{noa, nob, nva, nvb};
  ladder_block(G.pp, T.pp, oooopp, c.pp(), c.pp(), 0.5);
  ladder_block(G.qq, T.qq, ooooqq, c.qq(), c.qq(), 0.5);
  ladder_block(G.pq, T.pq, oooopq, c.pq(), c.pq(), 1.0);
}

// The twins by the spin of the rows: "same" records of rows and blocks of the row spin
// (os x os blocks of vs x vs), "mixed" ones of rows of the row spin and blocks of the other
// (ou blocks of vs x vu).
void sbd_denominators_u2(sbd_name Zs, sbd_name Zm, sbd_name Xs, sbd_name Xm, sbd_name e_other,
                         sbd_name e_row, int Nc, int ou, int os, int vu, int vs, int mode, double a,
                         double b) {
  const int nu = ou + vu, ns = os + vs;
  const vec e = energies_and_factors(e_other, nu, e_row, ns, Nc, a, b);
  a = e[nu + ns], b = e[nu + ns + 1];
  const double *eou = e.data(), *evu = e.data() + ou, *eos = e.data() + nu,
               *evs = e.data() + nu + os;
  denominators_block(Zs, Xs, {vs, vs, os, os}, {eos, eos, evs, evs}, mode, a, b);
  denominators_block(Zm, Xm, {vs, vu, ou, os}, {eos, eou, evs, evu}, mode, a, b);
}

void sbd_axpy_u2(sbd_name Zs, sbd_name Zm, sbd_name Xs, sbd_name Xm, double a, double b, int ou,
                 int os, int vu, int vs) {
  double f[2] = {a, b};
  mp_bcast(f, 2);
  axpy_block(Zs, Xs, {vs, vs, os, os}, f[0], f[1]);
  axpy_block(Zm, Xm, {vs, vu, ou, os}, f[0], f[1]);
}

void sbd_dot_u2(sbd_name Xs, sbd_name Xm, sbd_name Ys, sbd_name Ym, double* same, double* mixed,
                int ou, int os, int vu, int vs) {
  double sums[2] = {0.25 * dot_block(Xs, Ys, {vs, vs, os, os}),
                    0.5 * dot_block(Xm, Ym, {vs, vu, ou, os})};
  mp_sum(sums, 2);
  if (mp_master()) *same = sums[0], *mixed = sums[1];
}

void sbd_term_ijkl_u2(sbd_name Gs, sbd_name Gm, sbd_name Ts, sbd_name Tm, sbd_name Rs, sbd_name Rm,
                      int ou, int os, int vu, int vs) {
  const sbd_shape same{vs, vs, os, os}, mixed{vs, vu, ou, os};
  ladder_block(Gs, Ts, Rs, same, same, 0.5);
  ladder_block(Gm, Tm, Rm, mixed, mixed, 1.0);
}

void sbd_term_acik_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name vvoopp,
                     sbd_name vvooqq, sbd_name vvoopq, sbd_name vvooqp, sbd_name vovopq, int noa,
                     int nob, int nva, int nvb) {
  const spins c{noa, nob, nva, nvb};
  const sbd_whole tp(c.pp()), tq(c.qq()), tm(c.pq());
  tp.gather(T.pp), tq.gather(T.qq), tm.gather(T.pq);
  // The rings of this node's integral rows for every row of G: X_ij (pp, qq) before P(ij)P(ab),
  // Z_Ji = G_iJ^aB as stored ([B][a]).
  const sbd_whole xp(c.pp()), xq(c.qq()), zm(c.pq());
  xp.zero(), xq.zero(), zm.zero();
  const i64 vaa = i64{nva} * nva, vbb = i64{nvb} * nvb, vba = i64{nvb} * nva;
  const auto tpp = [&](int i, int j) { return tp.at(i) + j * vaa; };
  const auto tqq = [&](int i, int j) { return tq.at(i) + j * vbb; };
  const auto tpq = [&](int J, int i) { return tm.at(J) + i * vba; };
  const auto xpp = [&](int i, int j) { return xp.at(i) + j * vaa; };
  const auto xqq = [&](int i, int j) { return xq.at(i) + j * vbb; };
  const auto zpq = [&](int J, int i) { return zm.at(J) + i * vba; };
  const i64 Lp = c.pp().local_rows(), Lq = c.qq().local_rows();
  mem_array<double> row(
      std::max<i64>({noa * vaa, nob * vbb, noa * vba, nob * vaa, noa * vbb, i64{1}}));
  // Rvvoopp rows k: X_ij -= t_ik R_kj; Z_Ji -= t_kJ^cB R_ki^T... (each term's formula below).
  for (i64 l = 0; l < Lp; ++l) {
    const int k = global_row(l);
    dist_read(vvoopp, l * noa * vaa, row.data(), noa * vaa);
    for (int i = 0; i < noa; ++i)
      for (int j = 0; j < noa; ++j)
        sbd_mm(tpp(i, k), false, row.data() + j * vaa, false, xpp(i, j), nva, nva, nva, -1.0, 1.0);
    // G_iJ^aB -= sum_c [(kc|ai) - (ki|ac)] t_kJ^cB: Z_Ji -= t_kJ (B x c) R_ki (c x a).
    for (int J = 0; J < nob; ++J)
      for (int i = 0; i < noa; ++i)
        sbd_mm(tpq(J, k), false, row.data() + i * vaa, false, zpq(J, i), nvb, nva, nva, -1.0, 1.0);
  }
  // Rvvooqq rows K: X_IJ -= t_IK R_KJ; G_iJ^aB -= sum_E [(KE|BJ) - (KJ|BE)] t_iK^aE:
  // Z_Ji -= R_KJ^T (B x E) t_Ki (E x a).
  for (i64 l = 0; l < Lq; ++l) {
    const int K = global_row(l);
    dist_read(vvooqq, l * nob * vbb, row.data(), nob * vbb);
    for (int I = 0; I < nob; ++I)
      for (int J = 0; J < nob; ++J)
        sbd_mm(tqq(I, K), false, row.data() + J * vbb, false, xqq(I, J), nvb, nvb, nvb, -1.0, 1.0);
    for (int J = 0; J < nob; ++J)
      for (int i = 0; i < noa; ++i)
        sbd_mm(row.data() + J * vbb, true, tpq(K, i), false, zpq(J, i), nvb, nvb, nva, -1.0, 1.0);
  }
  // Rvvooqp rows i: G_iJ^aB -= sum_kE (ki|BE) t_kJ^aE: Z_Ji -= R_ik (B x E) t_Jk (E x a).
  for (i64 l = 0; l < Lp; ++l) {
    const int i = global_row(l);
    dist_read(vvooqp, l * noa * vbb, row.data(), noa * vbb);
    for (int J = 0; J < nob; ++J)
      for (int k = 0; k < noa; ++k)
        sbd_mm(row.data() + k * vbb, false, tpq(J, k), false, zpq(J, i), nvb, nvb, nva, -1.0, 1.0);
  }
  // Rvvoopq rows J: G_iJ^aB -= sum_Kc (KJ|ac) t_iK^cB: Z_Ji -= t_Ki (B x c) R_JK^T (c x a).
  for (i64 l = 0; l < Lq; ++l) {
    const int J = global_row(l);
    dist_read(vvoopq, l * nob * vaa, row.data(), nob * vaa);
    for (int i = 0; i < noa; ++i)
      for (int K = 0; K < nob; ++K)
        sbd_mm(tpq(K, i), false, row.data() + K * vaa, true, zpq(J, i), nvb, nva, nva, -1.0, 1.0);
  }
  // Rvovopq rows K ([i][B][a] = (ai|BK)):
  //   X_ij += t_Ki^T (a x C) R_Kj (C x b);
  //   X_IJ += t_Ik (A x c) R_Jk^T (c x B), here for J = K: X_IK += t_Ik R_Kk^T;
  //   G_iJ^aB += sum_kc (kc|BJ) t_ik^ac, here J = K: Z_Ki += R_Kk (B x c) t_ik^T (c x a);
  //   G_iJ^aB += sum_KE (KE|ai) t_JK^BE: Z_Ji += t_JK (B x E) R_Ki (E x a).
  for (i64 l = 0; l < Lq; ++l) {
    const int K = global_row(l);
    dist_read(vovopq, l * noa * vba, row.data(), noa * vba);
    for (int i = 0; i < noa; ++i)
      for (int j = 0; j < noa; ++j)
        sbd_mm(tpq(K, i), true, row.data() + j * vba, false, xpp(i, j), nva, nvb, nva, 1.0, 1.0);
    for (int I = 0; I < nob; ++I)
      for (int k = 0; k < noa; ++k)
        sbd_mm(tpq(I, k), false, row.data() + k * vba, true, xqq(I, K), nvb, nva, nvb, 1.0, 1.0);
    for (int i = 0; i < noa; ++i)
      for (int k = 0; k < noa; ++k)
        sbd_mm(row.data() + k * vba, false, tpp(i, k), true, zpq(K, i), nvb, nva, nva, 1.0, 1.0);
    for (int J = 0; J < nob; ++J)
      for (int i = 0; i < noa; ++i)
        sbd_mm(tqq(J, K), false, row.data() + i * vba, false, zpq(J, i), nvb, nvb, nva, 1.0, 1.0);
  }
  antisymmetrize_pairs(xp, noa, nva);
  antisymmetrize_pairs(xq, nob, nvb);
  xp.add_to(G.pp), xq.add_to(G.qq), zm.add_to(G.pq);
}

void sbd_term_acik_u2(sbd_name Gs, sbd_name Gm, sbd_name Tu, sbd_name Ts, sbd_name Tm, sbd_name Wu,
                      sbd_name Ws, sbd_name Xs, sbd_name Xu, sbd_name Vm, int ou, int os, int vu,
                      int vs) {
  const sbd_shape same{vs, vs, os, os}, other{vu, vu, ou, ou}, mixed{vs, vu, ou, os};
  const sbd_whole tu(other), ts(same), tm(mixed);
  tu.gather(Tu), ts.gather(Ts), tm.gather(Tm);
  const sbd_whole x(same), z(mixed);
  x.zero(), z.zero();
  const i64 vss = i64{vs} * vs, vuu = i64{vu} * vu, vsu = i64{vs} * vu;
  const auto t_s = [&](int i, int j) { return ts.at(i) + j * vss; };
  const auto t_u = [&](int I, int J) { return tu.at(I) + J * vuu; };
  const auto t_m = [&](int i, int J) { return tm.at(i) + J * vsu; };
  const auto x_s = [&](int i, int j) { return x.at(i) + j * vss; };
  const auto z_m = [&](int i, int J) { return z.at(i) + J * vsu; };
  const i64 Ls = same.local_rows(), Lu = other.local_rows();
  mem_array<double> row(std::max<i64>({os * vss, ou * vuu, ou * vsu, os * vuu, ou * vss, i64{1}}));
  // Ws rows k ([j][c][b] = -<kb||cj>): X_ij -= t_ik W_kj; Gm_iJ -= W_ki^T (a x c) t_kJ (c x B).
  for (i64 l = 0; l < Ls; ++l) {
    const int k = global_row(l);
    dist_read(Ws, l * os * vss, row.data(), os * vss);
    for (int i = 0; i < os; ++i) {
      for (int j = 0; j < os; ++j)
        sbd_mm(t_s(i, k), false, row.data() + j * vss, false, x_s(i, j), vs, vs, vs, -1.0, 1.0);
      for (int J = 0; J < ou; ++J)
        sbd_mm(row.data() + i * vss, true, t_m(k, J), false, z_m(i, J), vs, vs, vu, -1.0, 1.0);
    }
  }
  // Wu rows K ([J][E][B] = (EB|KJ) - (EK|BJ)): Gm_iJ -= t_iK (a x E) W_KJ (E x B).
  for (i64 l = 0; l < Lu; ++l) {
    const int K = global_row(l);
    dist_read(Wu, l * ou * vuu, row.data(), ou * vuu);
    for (int i = 0; i < os; ++i)
      for (int J = 0; J < ou; ++J)
        sbd_mm(t_m(i, K), false, row.data() + J * vuu, false, z_m(i, J), vs, vu, vu, -1.0, 1.0);
  }
  // Xs rows i ([k][B][E] = (BE|ki)): Gm_iJ -= t_kJ (a x E) X_ik^T (E x B).
  for (i64 l = 0; l < Ls; ++l) {
    const int i = global_row(l);
    dist_read(Xs, l * os * vuu, row.data(), os * vuu);
    for (int J = 0; J < ou; ++J)
      for (int k = 0; k < os; ++k)
        sbd_mm(t_m(k, J), false, row.data() + k * vuu, true, z_m(i, J), vs, vu, vu, -1.0, 1.0);
  }
  // Xu rows J ([K][a][c] = (ac|KJ)): Gm_iJ -= X_JK (a x c) t_iK (c x B).
  for (i64 l = 0; l < Lu; ++l) {
    const int J = global_row(l);
    dist_read(Xu, l * ou * vss, row.data(), ou * vss);
    for (int i = 0; i < os; ++i)
      for (int K = 0; K < ou; ++K)
        sbd_mm(row.data() + K * vss, false, t_m(i, K), false, z_m(i, J), vs, vs, vu, -1.0, 1.0);
  }
  // Vm rows j ([K][b][C] = (bj|CK)):
  //   X_ij += t_iK (a x C) V_jK^T (C x b); Gm_ij... for the row as k: Gm_iJ += t_ik V_kJ;
  //   and as i: Gm_iJ += V_iK (a x E) t_JK^T (E x B).
  for (i64 l = 0; l < Ls; ++l) {
    const int j = global_row(l);
    dist_read(Vm, l * ou * vsu, row.data(), ou * vsu);
    for (int i = 0; i < os; ++i) {
      for (int K = 0; K < ou; ++K)
        sbd_mm(t_m(i, K), false, row.data() + K * vsu, true, x_s(i, j), vs, vu, vs, 1.0, 1.0);
      for (int J = 0; J < ou; ++J)
        sbd_mm(t_s(i, j), false, row.data() + J * vsu, false, z_m(i, J), vs, vs, vu, 1.0, 1.0);
    }
    for (int J = 0; J < ou; ++J)
      for (int K = 0; K < ou; ++K)
        sbd_mm(row.data() + K * vsu, false, t_u(J, K), true, z_m(j, J), vs, vu, vu, 1.0, 1.0);
  }
  antisymmetrize_pairs(x, os, vs);
  x.add_to(Gs), z.add_to(Gm);
}

namespace {

// One set of pair blocks of the particle ladder: rows r of T and G (shape) with blocks j (every
// j, or j < r for the same spins), A[r][j] := C_row t_rj C_blk^T (row and block virtual columns),
// then G[r][j] += C_row^T F C_blk; for the same spins also G[j][r] += its transpose, and with
// `other` (the other ordering of the blocks, rows j) other[j][r] += its transpose.
struct ladder_set {
  sbd_name G, other, T, A;
  sbd_shape shape;
  const vec *Crow, *Cblk;
  bool same;
};

void ladder_sets(const std::vector<ladder_set>& sets, sbd_name integrals, sbd_name D, sbd_name F,
                 int n, int cap) {
  const i64 nn = i64{n} * n;
  const int nodes = mp_nodes(), node = mp_node();
  vec work(static_cast<std::size_t>(nn)), blk(work.size()), res, g;
  struct item {
    int set, r, j;
  };
  std::vector<item> all;
  int same = 0;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const ladder_set& x = sets[k];
    const sbd_shape& s = x.shape;
    const sbd_shape a{n, n, s.B, s.R};
    a.alloc(x.A);
    const int vr = s.P, vb = s.Q;
    vec t(static_cast<std::size_t>(s.row()));
    for (int r = 0; r < s.R; ++r)
      for (int j = 0; j < (x.same ? r : s.B); ++j) all.push_back({static_cast<int>(k), r, j});
    if (x.same) same += s.R * (s.R - 1) / 2;
    for (i64 l = 0; l < s.local_rows(); ++l) {
      const int r = global_row(l);
      dist_read(x.T, l * s.row(), t.data(), s.row());
      for (int j = 0; j < (x.same ? r : s.B); ++j) {
        sbd_mm(x.Crow->data(), true, t.data() + j * s.block(), false, work.data(), n, vr, vb, 1.0,
               0.0);
        sbd_mm(work.data(), false, x.Cblk->data(), false, blk.data(), n, vb, n, 1.0, 0.0);
        dist_write(x.A, l * a.row() + j * nn, blk.data(), nn);
      }
    }
  }
  const auto put = [&](int p, double* buffer) {
    const item it = all[p];
    const ladder_set& x = sets[it.set];
    const int from = it.r % nodes;
    if (from == node) {
      dist_read(x.A, i64{it.r / nodes} * x.shape.B * nn + it.j * nn, buffer, nn);
      if (from != 0) mp(buffer, nn, mp_double, 0, 's');
    }
    if (mp_master() && from != 0) mp(buffer, nn, mp_double, from, 'r');
  };
  // G block (r, j) of record `name` (rows of width `row`) += f op(res), on its owner.
  const auto add = [&](sbd_name name, int r, i64 row, i64 offset, int P, int Q, bool turn) {
    g.resize(static_cast<std::size_t>(i64{P} * Q));
    const i64 at = i64{r / nodes} * row + offset;
    dist_read(name, at, g.data(), i64{P} * Q);
    if (turn)
      sbd_transpose(g.data(), res.data(), Q, P, 1.0, true);
    else
      for (std::size_t q = 0; q < g.size(); ++q) g[q] += res[q];
    dist_write(name, at, g.data(), i64{P} * Q);
  };
  const auto take = [&](int p, double* buffer) {
    const item it = all[p];
    const ladder_set& x = sets[it.set];
    const sbd_shape& s = x.shape;
    const bool second = x.same || !x.other.empty();
    const int to[2] = {it.r % nodes, second ? it.j % nodes : -1};
    for (int e = 0; e < 2; ++e) {
      if (to[e] <= 0 || (e == 1 && to[1] == to[0])) continue;
      if (mp_master()) mp(buffer, nn, mp_double, to[e], 's');
      if (node == to[e]) mp(buffer, nn, mp_double, 0, 'r');
    }
    if (to[0] != node && to[1] != node) return;
    const int vr = s.P, vb = s.Q;
    res.resize(static_cast<std::size_t>(i64{vr} * vb));
    sbd_mm(buffer, false, x.Cblk->data(), true, work.data(), n, n, vb, 1.0, 0.0);
    sbd_mm(x.Crow->data(), false, work.data(), false, res.data(), vr, n, vb, 1.0, 0.0);
    if (to[0] == node) add(x.G, it.r, s.row(), it.j * s.block(), vr, vb, false);
    if (to[1] == node) {
      if (x.same)
        add(x.G, it.j, s.row(), it.r * s.block(), vb, vr, true);
      else // rows j of the other ordering, blocks r of vb x vr
        add(x.other, it.j, i64{s.R} * vb * vr, it.r * i64{vb} * vr, vb, vr, true);
    }
  };
  sbd_ao_ladder(integrals, D, F, n, static_cast<int>(all.size()), put, take, same, cap, "noo=%d\n");
  for (std::size_t k = sets.size(); k-- > 0;) dic_free(sets[k].A);
}

} // namespace

void sbd_term_abcd_u(const sbd_spin_names& G, const sbd_spin_names& T, sbd_name integrals,
                     sbd_name Ca, sbd_name Cb, sbd_name App, sbd_name Aqq, sbd_name Apq, sbd_name D,
                     sbd_name F, int Nc, int noa, int nob, int nva, int nvb, int n) {
  const spins c{noa, nob, nva, nvb};
  const vec Cva = sbd_read_columns(Ca, n, Nc + noa, nva),
            Cvb = sbd_read_columns(Cb, n, Nc + nob, nvb);
  const std::vector<ladder_set> sets = {{G.pp, "", T.pp, App, c.pp(), &Cva, &Cva, true},
                                        {G.qq, "", T.qq, Aqq, c.qq(), &Cvb, &Cvb, true},
                                        {G.pq, "", T.pq, Apq, c.pq(), &Cvb, &Cva, false}};
  ladder_sets(sets, integrals, D, F, n, std::max(noa, nob) * std::max(noa, nob));
}

void sbd_term_abcd_u2(sbd_name G, sbd_name G_other, sbd_name T, sbd_name integrals,
                      sbd_name C_block, sbd_name C_row, sbd_name A, sbd_name D, sbd_name F, int Nc,
                      int no_block, int no_row, int nv_block, int nv_row, int n, int same) {
  const vec Crow = sbd_read_columns(C_row, n, Nc + no_row, nv_row),
            Cblk = sbd_read_columns(C_block, n, Nc + no_block, nv_block);
  const std::vector<ladder_set> sets = {{G,
                                         same ? "" : G_other,
                                         T,
                                         A,
                                         {nv_row, nv_block, no_block, no_row},
                                         &Crow,
                                         &Cblk,
                                         same != 0}};
  const int cap = same ? no_row * (no_row - 1) / 2 : no_row * no_block;
  ladder_sets(sets, integrals, D, F, n, cap);
}

} // namespace molvane
