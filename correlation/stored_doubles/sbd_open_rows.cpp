// The unrestricted mode of CCD_OLD and CID_OLD: the integrals of the three spin blocks from the
// half-transformed records of both spins, and the residual over spin orbitals (alpha occupied
// first, then beta; the same for the virtuals), by rows of the first occupied index over the
// nodes. Only the particle ladder passes over the stored integrals (sbd_ao_ladder), pair block by
// pair block of the alpha-alpha, beta-beta and alpha-beta amplitudes.
#include "correlation/stored_doubles/sbd_open_rows.h"

#include "correlation/stored_doubles/sbd_support.h"
#include "integrals/two_electron/sint_transform.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// The Coulomb integrals of this node's rows I (spin s, slot l of the first
// quarter sbd_open_quarter), in the layouts of the system's records (sbd_open.h):
//   ov: pair block J of row I (at start[l] + sbd_open_block) [a][b] = <IJ|AB> = (BJ|AI), A of
//       spin s, B of the spin of J;
//   oo[slot][N][K][L] = <IN|KL> = (LN|KI), zero across spins;
//   vo: row I of the W layout (at wstart[l]) (B, E, J) -= (BE|JI) (the exchange part of
//       <IB||EJ>; vo is cleared here).
// The scratch, n^3 words for one unpacked slot, comes from the pool and is released on return.
void transform(const sbd_open_args& a, const std::vector<int>& rows, const std::vector<i64>& start,
               const sbd_open_ring& w, const std::vector<i64>& wstart, int O, double* ov,
               double* oo, double* vo) {
  const int n = a.n, no[2] = {a.noa, a.nob}, nv[2] = {a.nva, a.nvb};
  const int off_o[2] = {0, a.noa}, off_v[2] = {0, a.nva};
  const i64 P = i64{n} * (n + 1) / 2, nn = i64{n} * n;
  const i64 L = static_cast<i64>(rows.size());
  std::fill(ov, ov + start[L], 0.0);
  std::fill(oo, oo + L * O * O * O, 0.0);
  std::fill(vo, vo + wstart[L], 0.0);
  const vec C[2] = {sbd_read_columns(a.Ca, n, a.Nc, no[0] + nv[0]),
                    sbd_read_columns(a.Cb, n, a.Nc, no[1] + nv[1])};
  const i64 mo = std::max(no[0], no[1]), mv = std::max(nv[0], nv[1]), mt = mo + mv;
  mem_array<double> slot(P * n), S(nn * n), Y(nn * mo), H(nn), W(i64{n} * mt), out(mt * mt),
      pair(nn), sq(mv * mv);
  for (i64 l = 0; l < L; ++l) {
    const int s = rows[l] >= a.noa;
    dic_read(sbd_open_quarter, 8 * P * n * l, slot.data(), 8 * P * n);
    // S_nu[mu][lambda] = (mu lambda|nu j), unpacked.
    for (int nu = 0; nu < n; ++nu)
      for (int mu = 0; mu < n; ++mu)
        for (int la = 0; la <= mu; ++la) {
          const double v = slot[nu * P + i64{mu} * (mu + 1) / 2 + la];
          S[nu * nn + i64{mu} * n + la] = v, S[nu * nn + i64{la} * n + mu] = v;
        }
    for (int t = 0; t < 2; ++t) {
      const int mt_ = no[t] + nv[t], ms = no[s] + nv[s];
      // Y[nu][mu][p] = sum_lambda (mu lambda|nu j) C_t[lambda][p] over the occupied p of t.
      for (int nu = 0; nu < n; ++nu)
        sbd_mm(S.data() + nu * nn, false, C[t].data(), true, Y.data() + i64{nu} * n * no[t], n, n,
               no[t], 1.0, 0.0);
      for (int p = 0; p < no[t]; ++p) {
        for (int nu = 0; nu < n; ++nu)
          for (int mu = 0; mu < n; ++mu) H[i64{nu} * n + mu] = Y[(i64{nu} * n + mu) * no[t] + p];
        // out[y][x] = sum C_s[nu][y] H[nu][mu] C_t[mu][x] = (x p|y j).
        sbd_mm(H.data(), false, C[t].data(), true, W.data(), n, n, mt_, 1.0, 0.0);
        sbd_mm(C[s].data(), false, W.data(), false, out.data(), ms, n, mt_, 1.0, 0.0);
        const i64 P_ = off_o[t] + p;
        for (int y = 0; y < no[s]; ++y)
          for (int x = 0; x < no[t]; ++x)
            oo[((l * O + P_) * O + off_o[s] + y) * O + off_o[t] + x] = out[i64{y} * mt_ + x];
        double* to = ov + start[l] + sbd_open_block(a, s, static_cast<int>(P_));
        for (int y = 0; y < nv[s]; ++y)
          for (int x = 0; x < nv[t]; ++x)
            to[i64{y} * nv[t] + x] = out[i64{no[s] + y} * mt_ + no[t] + x];
      }
    }
    // (b e|p j) for the occupied p of spin s and the virtuals of either spin.
    for (int p = 0; p < no[s]; ++p) {
      std::fill(pair.begin(), pair.end(), 0.0);
      for (int nu = 0; nu < n; ++nu) {
        const double c = C[s][i64{p} * n + nu];
        for (i64 k = 0; k < nn; ++k) pair[k] += c * S[nu * nn + k];
      }
      for (int u = 0; u < 2; ++u) {
        const double* Cv = C[u].data() + i64{no[u]} * n;
        sbd_mm(pair.data(), false, Cv, true, W.data(), n, n, nv[u], 1.0, 0.0);
        sbd_mm(Cv, false, W.data(), false, sq.data(), nv[u], n, nv[u], 1.0, 0.0);
        for (int b = 0; b < nv[u]; ++b)
          for (int e = 0; e < nv[u]; ++e)
            vo[wstart[l] + w.at(s, off_v[u] + e, off_v[u] + b, off_o[s] + p)] =
                -sq[i64{b} * nv[u] + e];
      }
    }
  }
}

// x[k][l] := x[k][l] - x[l][k] for an m x m block.
void antisymmetrize(double* x, int m) {
  for (int k = 0; k < m; ++k) {
    x[i64{k} * m + k] = 0.0;
    for (int l = 0; l < k; ++l) {
      const double v = x[i64{k} * m + l] - x[i64{l} * m + k];
      x[i64{k} * m + l] = v, x[i64{l} * m + k] = -v;
    }
  }
}

// The place of each slot's row in a row record of `rows` (row(s) doubles in a row of spin s),
// and the local size at the end.
std::vector<i64> starts_by(const sbd_open_args& a, const std::vector<int>& rows, auto&& row) {
  std::vector<i64> start(rows.size() + 1, 0);
  for (std::size_t l = 0; l < rows.size(); ++l)
    start[l + 1] = start[l] + row(rows[l] >= a.noa ? 1 : 0);
  return start;
}
std::vector<i64> row_starts(const sbd_open_args& a, const std::vector<int>& rows) {
  return starts_by(a, rows, [&](int s) { return sbd_open_row(a, s); });
}
std::vector<i64> row_starts(const sbd_open_args& a, const std::vector<int>& rows,
                            const sbd_open_ring& r) {
  return starts_by(a, rows, [&](int s) { return r.size[s]; });
}

} // namespace

sbd_open_ring::sbd_open_ring(const sbd_open_args& a, bool x) : O(a.noa + a.nob) {
  const int nv[2] = {a.nva, a.nvb}, no[2] = {a.noa, a.nob}, vfrom[2] = {0, a.nva},
            ofrom[2] = {0, a.noa};
  for (int c = 0; c < 4; ++c) width[c] = i64{nv[c / 2]} * no[c % 2];
  for (int s = 0; s < 2; ++s) {
    const int mixed = x ? 2 * s + (1 - s) : 2 * (1 - s) + s;
    for (int c = 0; c < 4; ++c) {
      const int e = c == 0 || c == 3 ? s : 1 - s;
      const i64 rows = c == 0 || c == 3 || c == mixed ? nv[e] : 0;
      from[s][c] = vfrom[e], off[s][c] = size[s];
      size[s] += rows * width[c];
    }
  }
  const int V = a.nva + a.nvb;
  column.resize(static_cast<std::size_t>(i64{V} * O)), block.resize(column.size());
  for (int b = 0; b < V; ++b)
    for (int j = 0; j < O; ++j) {
      const int sb = b >= a.nva, sj = j >= a.noa;
      block[i64{b} * O + j] = 2 * sb + sj;
      column[i64{b} * O + j] = i64{b - vfrom[sb]} * no[sj] + j - ofrom[sj];
    }
}

std::vector<int> sbd_open_rows(int count, int node, int nodes) {
  std::vector<int> r;
  for (int I = node; I < count; I += nodes) r.push_back(I);
  return r;
}

void sbd_open_first_quarter(const sbd_open_args& a) {
  const int O = a.noa + a.nob;
  const i64 n = a.n;
  const vec Co[2] = {sbd_read_columns(a.Ca, a.n, a.Nc, a.noa),
                     sbd_read_columns(a.Cb, a.n, a.Nc, a.nob)};
  if (mp_master()) {
    dic_alloc(sbd_open_columns, 8 * n * O);
    dic_write(sbd_open_columns, 0, Co[0].data(), 8 * n * a.noa);
    dic_write(sbd_open_columns, 8 * n * a.noa, Co[1].data(), 8 * n * a.nob);
  }
  sint_transform_nnnj(sbd_open_quarter, a.integrals, sbd_open_columns, a.n, 0, O);
}

void sbd_open_free_first_quarter() {
  dic_free(sbd_open_quarter);
  if (mp_master()) dic_free(sbd_open_columns);
}

sbd_open_system::sbd_open_system(const sbd_open_args& a)
    : args(a), O(a.noa + a.nob), V(a.nva + a.nvb),
      rows(sbd_open_rows(a.noa + a.nob, mp_node(), mp_nodes())), slot_of(O, -1),
      start(row_starts(a, rows)), ring(a, false), wstart(row_starts(a, rows, ring)),
      oovv(start.back()), oooo(static_cast<i64>(rows.size()) * O * O * O), ovvo(wstart.back()) {
  for (std::size_t l = 0; l < rows.size(); ++l) slot_of[rows[l]] = static_cast<int>(l);
  const i64 L = static_cast<i64>(rows.size());
  const int nv[2] = {a.nva, a.nvb}, from[2] = {0, a.nva};
  transform(a, rows, start, ring, wstart, O, oovv.data(), oooo.data(), ovvo.data());
  // <MB||EJ> = <MJ|EB> - (BE|JM); then the same-spin antisymmetrisation of <IJ|AB>, <MN|IJ>
  // (a pair block of different spins already is <IJ||AB>: its exchange part is zero).
  for (i64 l = 0; l < L; ++l) {
    const int sM = spin(rows[l]);
    for (int J = 0; J < O; ++J) {
      const int sJ = spin(J);
      const double* x = oovv.data() + start[l] + block(rows[l], J);
      for (int e = 0; e < nv[sM]; ++e)
        for (int b = 0; b < nv[sJ]; ++b)
          ovvo[wstart[l] + ring.at(sM, from[sM] + e, from[sJ] + b, J)] += x[i64{e} * nv[sJ] + b];
      if (sJ == sM) antisymmetrize(oovv.data() + start[l] + block(rows[l], J), nv[sM]);
    }
  }
  for (i64 l = 0; l < L * O; ++l) antisymmetrize(oooo.data() + l * O * O, O);
  const int no[2] = {a.noa, a.nob};
  vec e[2] = {vec(static_cast<std::size_t>(no[0] + nv[0])),
              vec(static_cast<std::size_t>(no[1] + nv[1]))};
  for (int s = 0; s < 2; ++s) {
    if (mp_master())
      dic_read(s == 0 ? a.ea : a.eb, 8 * i64{a.Nc}, e[s].data(), 8 * i64{no[s] + nv[s]});
    mp_bcast(e[s].data(), no[s] + nv[s]);
  }
  eo.resize(O), ev.resize(V);
  for (int I = 0; I < O; ++I) eo[I] = I < a.noa ? e[0][I] : e[1][I - a.noa];
  for (int A = 0; A < V; ++A) ev[A] = A < a.nva ? e[0][no[0] + A] : e[1][no[1] + A - a.nva];
}

int sbd_open_system::owner(int I) const {
  return I % mp_nodes();
}

double sbd_open_system::delta(int I, int J, int A, int B) const {
  return ev[A] + ev[B] - eo[I] - eo[J];
}

std::int64_t sbd_open_system::place(int slot, int J, int A, int B) const {
  const int I = rows[slot], sJ = spin(J);
  const int nb = sJ ? args.nvb : args.nva, a0 = spin(I) ? args.nva : 0, b0 = sJ ? args.nva : 0;
  return start[slot] + block(I, J) + i64{A - a0} * nb + B - b0;
}

void sbd_open_system::dot(const double* X, const double* Y, double parts[3]) const {
  parts[0] = parts[1] = parts[2] = 0.0;
  const int nv[2] = {args.nva, args.nvb};
  for (std::size_t l = 0; l < rows.size(); ++l) {
    const int sI = spin(rows[l]);
    for (int J = 0; J < O; ++J) {
      const int sJ = spin(J);
      const i64 b0 = start[l] + block(rows[l], J), size = i64{nv[sI]} * nv[sJ];
      double s = 0.0;
      for (i64 k = b0; k < b0 + size; ++k) s += X[k] * Y[k];
      if (sI == sJ)
        parts[sI] += 0.25 * s;
      else if (sI == 0)
        parts[2] += s;
    }
  }
  mp_sum(parts, 3);
}

void sbd_open_system::residual(const double* T, double* G, bool cc, sbd_name D, sbd_name F) const {
  const int L = static_cast<int>(rows.size()), nodes = mp_nodes(), node = mp_node();
  const i64 oo = i64{O} * O, vv = i64{V} * V;
  const int vfrom[2] = {0, args.nva}, nvs[2] = {args.nva, args.nvb};
  const int ofrom[2] = {0, args.noa}, nos[2] = {args.noa, args.nob};
  // The rows of node k: spin orbitals k, k + nodes, ...; in[k][r] is the place of its r-th row
  // in its row records, in[k].back() their size.
  const auto rows_of = [&](int k) { return (O - k + nodes - 1) / nodes; };
  // win[k] the same for the rows of W_mbej.
  const sbd_open_ring& wl = ring;
  const sbd_open_ring xl(args, true);
  const std::vector<i64> xstart = row_starts(args, rows, xl);
  std::vector<std::vector<i64>> in(static_cast<std::size_t>(nodes)), win(in.size());
  i64 most = 1;
  for (int k = 0; k < nodes; ++k) {
    in[k].push_back(0), win[k].push_back(0);
    for (int r = 0; r < rows_of(k); ++r) {
      const int s = spin(k + r * nodes);
      in[k].push_back(in[k].back() + sbd_open_row(args, s));
      win[k].push_back(win[k].back() + wl.size[s]);
    }
    most = std::max({most, in[k].back(), win[k].back()});
  }
  // `count` values of node k's rows of `x` into `to` on every node.
  const auto bcast_rows = [&](const double* x, double* to, int k, i64 count) {
    if (k == node) std::copy(x, x + count, to);
    mp_bcast(to, count, k);
  };
  // Fvv, Foo and tau in one block, summed and broadcast together.
  vec Fs(vv + oo + 1, 0.0);
  double *Fvv = Fs.data(), *Foo = Fs.data() + vv, &tau = Fs[vv + oo];
  {
    // W_mnij by rows m ([l][n][i][j]), W_mbej by rows m ([l][e][b][j]), and Y_ij^ab (rows i) of
    // the terms that P(ij) completes: G_ij += Y_ij - Y_ji; Y is first X (see below).
    const i64 mo = std::max(args.noa, args.nob), mv = std::max(args.nva, args.nvb);
    mem_array<double> Wmn(cc ? L * O * oo : 0), Wr(wstart.back()), Ym(xstart.back()), buffer(most),
        work(std::max({xl.size[0], xl.size[1], oo})), flip(mo * args.nva * args.nvb);
    // f(n0, nn, j0, nj) for the blocks of occupied spins (s_N, s_J) where a W_MNIJ of rows M and
    // I can be nonzero ({s_M, s_N} = {s_I, s_J}): N in [n0, n0 + nn), J in [j0, j0 + nj).
    const auto occupied_blocks = [&](int M, int I, auto&& f) {
      const int sM = spin(M), sI = spin(I);
      const auto g = [&](int n0, int nn, int j0, int nj) {
        if (nn > 0 && nj > 0) f(n0, nn, j0, nj);
      };
      if (sM != sI)
        g(ofrom[sI], nos[sI], ofrom[sM], nos[sM]);
      else
        for (int sN = 0; sN < 2; ++sN) g(ofrom[sN], nos[sN], ofrom[sN], nos[sN]);
    };
    // The rows of W_mbej (layout wl), of X and of the ring's amplitude image (layout xl) hold
    // only their column blocks and rows that can be nonzero (sbd_open_ring).
    // f(s_a, s_b) for the blocks of virtual spins a pair block of the occupied I, J can hold:
    // (s_I, s_J), and (s_J, s_I) when the spins differ.
    const auto pair_blocks = [&](int I, int J, auto&& f) {
      const int sI = spin(I), sJ = spin(J);
      f(sI, sJ);
      if (sI != sJ) f(sJ, sI);
    };
    // The block (s_a, s_b) of the pair I, J of x, a row record's row I: the stored block
    // (s_I, s_J), or minus its transpose for (s_J, s_I).
    const auto take = [&](const double* x, int I, int J, int sa, int sb, double* to) {
      const double* p = x + block(I, J);
      const int na = nvs[sa], nb = nvs[sb];
      if (sa == spin(I))
        std::copy_n(p, i64{na} * nb, to);
      else
        for (int a = 0; a < na; ++a)
          for (int b = 0; b < nb; ++b) to[i64{a} * nb + b] = -p[i64{b} * na + a];
    };
    mem_array<double> p1(mv * mv), p2(mv * mv), p3(mv * mv);
    vec Fb[2] = {vec(i64{args.nva} * args.nva, 0.0), vec(i64{args.nvb} * args.nvb, 0.0)};
    // out += alpha sum_e x_IM[a][e] y[e] over the virtual spin blocks (s_a, s_e) the pair block
    // of the occupied I, M of x (row I of a row record) can hold, y and out rows of the ring
    // layouts (y of spin sy in yl, out of spin so in ol); only the column blocks where W_mbej of
    // row m = W_row can be nonzero for the spin of e (with_out: of a, the spin of the output's
    // rows) are formed. Those blocks hold the rows e of y and a of out that the products need.
    const auto add_pair_block = [&](const double* x, int I, int M, const double* y,
                                    const sbd_open_ring& yl, int sy, double* out,
                                    const sbd_open_ring& ol, int so, double alpha, int W_row,
                                    bool with_out) {
      const int sW = spin(W_row);
      pair_blocks(I, M, [&](int sa, int se) {
        const int na = nvs[sa], ne = nvs[se];
        take(x, I, M, sa, se, p1.data());
        const int sw = with_out ? sa : se, other[1] = {2 * sw + sW}, equal[2] = {0, 3};
        for (const int c : sw == sW ? std::span<const int>(equal) : std::span<const int>(other)) {
          if (yl.width[c] == 0) continue;
          sbd_mm(p1.data(), false, y + yl.off[sy][c], false, out + ol.off[so][c], na, ne,
                 static_cast<int>(yl.width[c]), alpha, 1.0);
        }
      });
    };
    // The sum over the virtual pairs of the pair blocks x_MJ, y_IJ of rows of spins s_M = s_I:
    // the stored blocks, twice for different spins of J and M (the other block gives the same).
    const auto pair_dot = [&](const double* x, int M, const double* y, int I, int J) {
      const double* p = x + block(M, J);
      const double* q = y + block(I, J);
      const i64 size = i64{nvs[spin(M)]} * nvs[spin(J)];
      double s = 0.0;
      for (i64 k = 0; k < size; ++k) s += p[k] * q[k];
      return spin(J) == spin(M) ? s : 2.0 * s;
    };
    const double* W_mn = cc ? Wmn.data() : oooo.data();
    std::copy(ovvo.begin(), ovvo.end(), Wr.begin());
    if (cc) {
      std::copy(oooo.begin(), oooo.end(), Wmn.begin());
      // Amplitude rows i (= n of the ring term) from their owner.
      for (int k = 0; k < nodes; ++k) {
        bcast_rows(T, buffer.data(), k, in[k].back());
        for (int r = 0; r < rows_of(k); ++r) {
          const int i = k + r * nodes, si = spin(i);
          const double* t_i = buffer.data() + in[k][r];
          // work[f][b][j] = t_ij^fb (layout xl, spin of i).
          std::fill(work.data(), work.data() + xl.size[si], 0.0);
          for (int j = 0; j < O; ++j)
            pair_blocks(i, j, [&](int sf, int sb) {
              take(t_i, i, j, sf, sb, p1.data());
              for (int f = 0; f < nvs[sf]; ++f)
                for (int b = 0; b < nvs[sb]; ++b)
                  work[xl.at(si, vfrom[sf] + f, vfrom[sb] + b, j)] = p1[i64{f} * nvs[sb] + b];
            });
          for (i64 l = 0; l < L; ++l) {
            const double* K = oovv.data() + start[l];
            // W_mbej += 1/2 sum_f <mi||ef> t_ij^fb.
            add_pair_block(K, rows[l], i, work.data(), xl, si, Wr.data() + wstart[l], wl,
                           spin(rows[l]), 0.5, rows[l], true);
            // F_mi += 1/2 sum_nef <mn||ef> t_in^ef.
            if (spin(rows[l]) != si) continue;
            double f = 0.0;
            for (int J = 0; J < O; ++J) f += pair_dot(K, rows[l], t_i, i, J);
            Foo[i64{rows[l]} * O + i] += 0.5 * f;
          }
          // W_mnij += 1/2 sum_ef <mn||ef> t_ij^ef (after the ring's use of work): the stored
          // blocks of the two rows have the same spins when s_m = s_i (twice for s_n != s_m);
          // otherwise the amplitude blocks are turned (each block of different spins once
          // more: -1 = 1/2 2 (-1)).
          for (i64 l = 0; l < L; ++l) {
            const int m = rows[l], sm = spin(m);
            occupied_blocks(m, i, [&](int n0, int nn, int j0, int nj) {
              const double* K = oovv.data() + start[l] + block(m, n0);
              const double* t = t_i + block(i, j0);
              const int sn = spin(n0);
              const i64 bs = i64{nvs[sm]} * nvs[sn];
              if (sm == si) {
                sbd_mm(K, false, t, true, work.data(), nn, static_cast<int>(bs), nj,
                       sn == sm ? 0.5 : 1.0, 0.0);
              } else {
                for (int j = 0; j < nj; ++j)
                  for (int e = 0; e < nvs[sm]; ++e)
                    for (int f = 0; f < nvs[si]; ++f)
                      flip[j * bs + i64{e} * nvs[si] + f] = t[j * bs + i64{f} * nvs[sm] + e];
                sbd_mm(K, false, flip.data(), true, work.data(), nn, static_cast<int>(bs), nj, -1.0,
                       0.0);
              }
              for (int n = 0; n < nn; ++n)
                for (int j = 0; j < nj; ++j)
                  Wmn[((l * O + n0 + n) * O + i) * O + j0 + j] += work[i64{n} * nj + j];
            });
          }
        }
      }
      // F_be = -1/2 sum_mnf t_mn^bf <mn||ef> (b and e of one spin, over the blocks (s_b, s_f)
      // of the pair block (m, n) that can be nonzero); tau = 1/4 <mn||ef> t_mn^ef.
      for (i64 l = 0; l < L; ++l)
        for (int n = 0; n < O; ++n)
          pair_blocks(rows[l], n, [&](int sb, int sf) {
            const int nb = nvs[sb], nf = nvs[sf];
            take(T + start[l], rows[l], n, sb, sf, p1.data());
            take(oovv.data() + start[l], rows[l], n, sb, sf, p2.data());
            sbd_mm(p1.data(), false, p2.data(), true, Fb[sb].data(), nb, nf, nb, -0.5, 1.0);
          });
      for (int sb = 0; sb < 2; ++sb)
        for (int b = 0; b < nvs[sb]; ++b)
          std::copy_n(Fb[sb].data() + i64{b} * nvs[sb], nvs[sb],
                      Fvv + i64{vfrom[sb] + b} * V + vfrom[sb]);
      for (i64 l = 0; l < L; ++l)
        for (int n = 0; n < O; ++n)
          tau += 0.25 * pair_dot(oovv.data() + start[l], rows[l], T + start[l], rows[l], n);
      mp_sum(Fs.data(), static_cast<i64>(Fs.size()));
      mp_bcast(Fs.data(), static_cast<i64>(Fs.size()));
      for (int sb = 0; sb < 2; ++sb)
        for (int b = 0; b < nvs[sb]; ++b)
          std::copy_n(Fvv + i64{vfrom[sb] + b} * V + vfrom[sb], nvs[sb],
                      Fb[sb].data() + i64{b} * nvs[sb]);
    }
    // X[i][a][b][j] = sum_me t_im^ae W_mbej (in Ym), ring-intermediate rows m from their owner.
    std::fill(Ym.begin(), Ym.end(), 0.0);
    for (int k = 0; k < nodes; ++k) {
      bcast_rows(Wr.data(), buffer.data(), k, win[k].back());
      for (int r = 0; r < rows_of(k); ++r) {
        const int m = k + r * nodes;
        for (i64 l = 0; l < L; ++l)
          add_pair_block(T + start[l], rows[l], m, buffer.data() + win[k][r], wl, spin(m),
                         Ym.data() + xstart[l], xl, spin(rows[l]), 1.0, m, false);
      }
    }
    // Y_ij^ab = X[i][a][b][j] - X[i][b][a][j] (- sum_m t_im^ab F_mj), row by row in place, in
    // the layout of T (each row's place there is at most that of its X).
    for (i64 l = 0; l < L; ++l) {
      const int i = rows[l], si = spin(i);
      const double* X = Ym.data() + xstart[l];
      for (int j = 0; j < O; ++j) {
        const int sj = spin(j);
        double* y = buffer.data() + block(i, j);
        for (int a = 0; a < nvs[si]; ++a)
          for (int b = 0; b < nvs[sj]; ++b) {
            const int A = vfrom[si] + a, B = vfrom[sj] + b;
            y[i64{a} * nvs[sj] + b] = X[xl.at(si, A, B, j)] - X[xl.at(si, B, A, j)];
          }
      }
      std::copy(buffer.data(), buffer.data() + row(i), Ym.data() + start[l]);
    }
    if (cc) {
      vec Fo;
      for (int s = 0; s < 2; ++s) {
        Fo.assign(static_cast<std::size_t>(i64{nos[s]} * nos[s]), 0.0);
        for (int m = 0; m < nos[s]; ++m)
          std::copy_n(Foo + i64{ofrom[s] + m} * O + ofrom[s], nos[s], Fo.data() + i64{m} * nos[s]);
        for (i64 l = 0; l < L && nos[s] > 0; ++l) {
          const i64 b0 = start[l] + block(rows[l], ofrom[s]);
          sbd_mm(Fo.data(), true, T + b0, false, Ym.data() + b0, nos[s], nos[s],
                 nvs[spin(rows[l])] * nvs[s], -1.0, 1.0);
        }
      }
    }
    // G = <ij||ab> + (Delta + tau) t + Y_ij (+ P(ab) t F_be).
    for (i64 l = 0; l < L; ++l) {
      const int i = rows[l], si = spin(i);
      for (int j = 0; j < O; ++j) {
        const int sj = spin(j), na = nvs[si], nb = nvs[sj];
        const i64 b0 = start[l] + block(i, j);
        for (int a = 0; a < na; ++a)
          for (int b = 0; b < nb; ++b) {
            const i64 k = b0 + i64{a} * nb + b;
            G[k] = oovv[k] + (delta(i, j, vfrom[si] + a, vfrom[sj] + b) + tau) * T[k] + Ym[k];
          }
        // P(ab) t_ij^ae F_be.
        if (cc) {
          take(T + start[l], i, j, si, sj, p1.data());
          take(T + start[l], i, j, sj, si, p2.data());
          sbd_mm(p1.data(), false, Fb[sj].data(), true, p3.data(), na, nb, nb, 1.0, 0.0);
          sbd_mm(Fb[si].data(), false, p2.data(), true, p3.data(), na, na, nb, -1.0, 1.0);
          for (i64 q = 0; q < i64{na} * nb; ++q) G[b0 + q] += p3[q];
        }
      }
    }
    // The rows i of node k receive 1/2 sum_mn W_mnij t_mn^ab and -Y_ji from the nodes of rows m
    // and j, all summed onto k at once. For s_m != s_i the amplitude block t_mn (n of the spin
    // of i) is stored turned, as is Y_mi.
    for (int k = 0; k < nodes; ++k) {
      const i64 size = in[k].back();
      std::fill(buffer.data(), buffer.data() + size, 0.0);
      for (int r = 0; r < rows_of(k); ++r) {
        const int i = k + r * nodes, si = spin(i);
        double* g_i = buffer.data() + in[k][r];
        for (i64 l = 0; l < L; ++l) {
          const int m = rows[l], sm = spin(m);
          occupied_blocks(m, i, [&](int n0, int nn, int j0, int nj) {
            for (int j = 0; j < nj; ++j)
              for (int n = 0; n < nn; ++n)
                work[i64{j} * nn + n] = W_mn[((l * O + n0 + n) * O + i) * O + j0 + j];
            const double* t = T + start[l] + block(m, n0);
            double* g = g_i + block(i, j0);
            const i64 bs = i64{nvs[sm]} * nvs[spin(n0)];
            if (sm == si) {
              sbd_mm(work.data(), false, t, false, g, nj, nn, static_cast<int>(bs), 0.5, 1.0);
              return;
            }
            sbd_mm(work.data(), false, t, false, flip.data(), nj, nn, static_cast<int>(bs), 0.5,
                   0.0);
            for (int j = 0; j < nj; ++j)
              for (int a = 0; a < nvs[si]; ++a)
                for (int b = 0; b < nvs[sm]; ++b)
                  g[j * bs + i64{a} * nvs[sm] + b] -= flip[j * bs + i64{b} * nvs[si] + a];
          });
          double* to = g_i + block(i, m);
          const double* y = Ym.data() + start[l] + block(m, i);
          if (sm == si)
            for (i64 q = 0; q < i64{nvs[si]} * nvs[si]; ++q) to[q] -= y[q];
          else
            for (int a = 0; a < nvs[si]; ++a)
              for (int b = 0; b < nvs[sm]; ++b) to[i64{a} * nvs[sm] + b] += y[i64{b} * nvs[si] + a];
        }
      }
      mp_sum(buffer.data(), size, k);
      if (k == node)
        for (i64 q = 0; q < size; ++q) G[q] += buffer[q];
    }
  }
  ladder(T, G, D, F);
}

void sbd_open_system::ladder(const double* T, double* G, sbd_name D, sbd_name F) const {
  const int n = args.n;
  const i64 nn = i64{n} * n;
  const vec Cv[2] = {sbd_read_columns(args.Ca, n, args.Nc + args.noa, args.nva),
                     sbd_read_columns(args.Cb, n, args.Nc + args.nob, args.nvb)};
  const int nv[2] = {args.nva, args.nvb};
  std::vector<std::pair<int, int>> pairs; // alpha-alpha, beta-beta, then alpha-beta, I < J
  for (const auto& [lo, hi] : {std::pair<int, int>(0, args.noa), std::pair<int, int>(args.noa, O)})
    for (int I = lo; I < hi; ++I)
      for (int J = I + 1; J < hi; ++J) pairs.emplace_back(I, J);
  for (int I = 0; I < args.noa; ++I)
    for (int J = args.noa; J < O; ++J) pairs.emplace_back(I, J);
  vec work(nn), res;
  const int node = mp_node();
  // M = C_v(sI) t_IJ C_v(sJ)^T formed by the owner of row I and sent to node 0.
  const auto put = [&](int p, double* buffer) {
    const auto [I, J] = pairs[p];
    const int sI = spin(I), sJ = spin(J), from = owner(I);
    if (slot_of[I] >= 0) {
      const double* t = T + start[slot_of[I]] + block(I, J);
      sbd_mm(Cv[sI].data(), true, t, false, work.data(), n, nv[sI], nv[sJ], 1.0, 0.0);
      sbd_mm(work.data(), false, Cv[sJ].data(), false, buffer, n, nv[sJ], n, 1.0, 0.0);
      if (from != 0) mp(buffer, nn, mp_double, 0, 's');
    }
    if (mp_master() && from != 0) mp(buffer, nn, mp_double, from, 'r');
  };
  // The contracted pair from node 0 to the owners of rows I and J, which add it to their rows
  // (G_JI^ba = G_IJ^ab; for equal spins the block of J is the same block, so G_JI^ab = -G_IJ^ab).
  const auto take = [&](int p, double* buffer) {
    const auto [I, J] = pairs[p];
    const int sI = spin(I), sJ = spin(J);
    const int to[2] = {owner(I), owner(J)};
    for (int k = 0; k < 2; ++k) {
      if (to[k] == 0 || (k == 1 && to[1] == to[0])) continue;
      if (mp_master()) mp(buffer, nn, mp_double, to[k], 's');
      if (node == to[k]) mp(buffer, nn, mp_double, 0, 'r');
    }
    if (slot_of[I] < 0 && slot_of[J] < 0) return;
    res.resize(static_cast<std::size_t>(i64{nv[sI]} * nv[sJ]));
    sbd_mm(buffer, false, Cv[sJ].data(), true, work.data(), n, n, nv[sJ], 1.0, 0.0);
    sbd_mm(Cv[sI].data(), false, work.data(), false, res.data(), nv[sI], n, nv[sJ], 1.0, 0.0);
    double* gI = slot_of[I] >= 0 ? G + start[slot_of[I]] + block(I, J) : nullptr;
    double* gJ = slot_of[J] >= 0 ? G + start[slot_of[J]] + block(J, I) : nullptr;
    for (int a = 0; a < nv[sI]; ++a)
      for (int b = 0; b < nv[sJ]; ++b) {
        const double v = res[i64{a} * nv[sJ] + b];
        if (gI) gI[i64{a} * nv[sJ] + b] += v;
        if (gJ && sI == sJ) gJ[i64{a} * nv[sJ] + b] -= v;
        if (gJ && sI != sJ) gJ[i64{b} * nv[sI] + a] += v;
      }
  };
  // The same-spin pairs come first: their matrices are antisymmetric.
  const int same = args.noa * (args.noa - 1) / 2 + args.nob * (args.nob - 1) / 2;
  sbd_ao_ladder(args.integrals, D, F, n, static_cast<int>(pairs.size()), put, take, same);
}

} // namespace molvane
