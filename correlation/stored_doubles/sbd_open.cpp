// The unrestricted mode of CCD_OLD and CID_OLD: the integrals of the three spin blocks from the
// half-transformed records of both spins, and the residual over spin orbitals (alpha occupied
// first, then beta; the same for the virtuals), held whole on every node. Only the particle
// ladder passes over the stored integrals (sbd_ao_ladder), pair block by pair block of the
// alpha-alpha, beta-beta and alpha-beta amplitudes.
#include "correlation/stored_doubles/sbd_open.h"

#include "correlation/stored_doubles/sbd_support.h"
#include "integrals/two_electron/sint_transform.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Spatial blocks of one spin pair, the same on every node once summed:
//   oooo[t][s] [p][j][x][y] = (x p|y j), p, x occupied of spin t, j, y occupied of spin s;
//   vovo[t][s] [p][j][a][b] = (a p|b j), a virtual of t, b virtual of s;
//   vvoo[s][u] [p][j][a][b] = (a b|p j), p, j occupied of spin s, a, b virtual of spin u.
struct spin_integrals {
  vec oooo[2][2], vovo[2][2], vvoo[2][2];
};

spin_integrals transform(const sbd_open_args& a) {
  const int n = a.n, no[2] = {a.noa, a.nob}, nv[2] = {a.nva, a.nvb};
  const i64 P = i64{n} * (n + 1) / 2, nn = i64{n} * n;
  const vec C[2] = {sbd_read_columns(a.Ca, n, a.Nc, no[0] + nv[0]),
                    sbd_read_columns(a.Cb, n, a.Nc, no[1] + nv[1])};
  spin_integrals r;
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < 2; ++s) {
      r.oooo[t][s].assign(static_cast<std::size_t>(i64{no[t]} * no[s] * no[t] * no[s]), 0.0);
      r.vovo[t][s].assign(static_cast<std::size_t>(i64{no[t]} * no[s] * nv[t] * nv[s]), 0.0);
      r.vvoo[t][s].assign(static_cast<std::size_t>(i64{no[t]} * no[t] * nv[s] * nv[s]), 0.0);
    }
  const int nodes = mp_nodes(), node = mp_node();
  vec slot, S(nn * n), Y, H(nn), W, out, pair(nn), sq;
  for (int s = 0; s < 2; ++s) {
    const sbd_name first_quarter = s == 0 ? "Rnnnop" : "Rnnnoq";
    slot.resize(static_cast<std::size_t>(P * n));
    for (int j = node; j < no[s]; j += nodes) {
      dic_read(first_quarter, 8 * P * n * (j / nodes), slot.data(), 8 * P * n);
      // S_nu[mu][lambda] = (mu lambda|nu j), unpacked.
      for (int nu = 0; nu < n; ++nu)
        for (int mu = 0; mu < n; ++mu)
          for (int la = 0; la <= mu; ++la) {
            const double v = slot[nu * P + i64{mu} * (mu + 1) / 2 + la];
            S[nu * nn + i64{mu} * n + la] = v, S[nu * nn + i64{la} * n + mu] = v;
          }
      for (int t = 0; t < 2; ++t) {
        const int mt = no[t] + nv[t], ms = no[s] + nv[s];
        // Y[nu][mu][p] = sum_lambda (mu lambda|nu j) C_t[lambda][p] over the occupied p of t.
        Y.resize(static_cast<std::size_t>(nn * no[t]));
        for (int nu = 0; nu < n; ++nu)
          sbd_mm(S.data() + nu * nn, false, C[t].data(), true, Y.data() + i64{nu} * n * no[t], n, n,
                 no[t], 1.0, 0.0);
        W.resize(static_cast<std::size_t>(i64{n} * mt));
        out.resize(static_cast<std::size_t>(i64{ms} * mt));
        for (int p = 0; p < no[t]; ++p) {
          for (int nu = 0; nu < n; ++nu)
            for (int mu = 0; mu < n; ++mu) H[i64{nu} * n + mu] = Y[(i64{nu} * n + mu) * no[t] + p];
          // out[y][x] = sum C_s[nu][y] H[nu][mu] C_t[mu][x] = (x p|y j).
          sbd_mm(H.data(), false, C[t].data(), true, W.data(), n, n, mt, 1.0, 0.0);
          sbd_mm(C[s].data(), false, W.data(), false, out.data(), ms, n, mt, 1.0, 0.0);
          const i64 pj = i64{p} * no[s] + j;
          for (int x = 0; x < no[t]; ++x)
            for (int y = 0; y < no[s]; ++y)
              r.oooo[t][s][(pj * no[t] + x) * no[s] + y] = out[i64{y} * mt + x];
          for (int x = 0; x < nv[t]; ++x)
            for (int y = 0; y < nv[s]; ++y)
              r.vovo[t][s][(pj * nv[t] + x) * nv[s] + y] = out[i64{no[s] + y} * mt + no[t] + x];
        }
      }
      // (a b|p j) for the occupied p of spin s and the virtuals of either spin.
      for (int p = 0; p < no[s]; ++p) {
        std::fill(pair.begin(), pair.end(), 0.0);
        for (int nu = 0; nu < n; ++nu) {
          const double c = C[s][i64{p} * n + nu];
          for (i64 k = 0; k < nn; ++k) pair[k] += c * S[nu * nn + k];
        }
        for (int u = 0; u < 2; ++u) {
          const double* Cv = C[u].data() + i64{no[u]} * n;
          W.resize(static_cast<std::size_t>(i64{n} * nv[u]));
          sq.resize(static_cast<std::size_t>(i64{nv[u]} * nv[u]));
          sbd_mm(pair.data(), false, Cv, true, W.data(), n, n, nv[u], 1.0, 0.0);
          sbd_mm(Cv, false, W.data(), false, sq.data(), nv[u], n, nv[u], 1.0, 0.0);
          std::copy(sq.begin(), sq.end(),
                    r.vvoo[s][u].begin() + (i64{p} * no[s] + j) * nv[u] * nv[u]);
        }
      }
    }
  }
  for (auto* blocks : {&r.oooo, &r.vovo, &r.vvoo})
    for (int t = 0; t < 2; ++t)
      for (int s = 0; s < 2; ++s) {
        vec& v = (*blocks)[t][s];
        mp_sum(v.data(), static_cast<i64>(v.size()));
        mp_bcast(v.data(), static_cast<i64>(v.size()));
      }
  return r;
}

} // namespace

sbd_open_system::sbd_open_system(const sbd_open_args& a) : args(a) {
  O = a.noa + a.nob, V = a.nva + a.nvb;
  const spin_integrals r = transform(a);
  const auto spin_o = [&](int I) { return I < a.noa ? 0 : 1; };
  const auto spin_v = [&](int A) { return A < a.nva ? 0 : 1; };
  const auto idx_o = [&](int I) { return I < a.noa ? I : I - a.noa; };
  const auto idx_v = [&](int A) { return A < a.nva ? A : A - a.nva; };
  const int no[2] = {a.noa, a.nob}, nv[2] = {a.nva, a.nvb};
  // <PQ|RS> = (PR|QS) over spin orbitals.
  const auto ov = [&](int I, int J, int A, int B) { // <IJ|AB>
    if (spin_o(I) != spin_v(A) || spin_o(J) != spin_v(B)) return 0.0;
    const int t = spin_o(I), s = spin_o(J);
    return r.vovo[t][s][((i64{idx_o(I)} * no[s] + idx_o(J)) * nv[t] + idx_v(A)) * nv[s] + idx_v(B)];
  };
  const auto oo = [&](int M, int N, int I, int J) { // <MN|IJ>
    if (spin_o(M) != spin_o(I) || spin_o(N) != spin_o(J)) return 0.0;
    const int t = spin_o(I), s = spin_o(J);
    return r.oooo[t][s][((i64{idx_o(I)} * no[s] + idx_o(J)) * no[t] + idx_o(M)) * no[s] + idx_o(N)];
  };
  const auto jk = [&](int M, int B, int J, int E) { // <MB|JE> = (BE|MJ)
    if (spin_o(M) != spin_o(J) || spin_v(B) != spin_v(E)) return 0.0;
    const int s = spin_o(J), u = spin_v(B);
    return r.vvoo[s][u][((i64{idx_o(M)} * no[s] + idx_o(J)) * nv[u] + idx_v(B)) * nv[u] + idx_v(E)];
  };
  oovv.resize(static_cast<std::size_t>(i64{O} * O * V * V));
  oooo.resize(static_cast<std::size_t>(i64{O} * O * O * O));
  ovvo.resize(static_cast<std::size_t>(i64{O} * V * V * O));
  for (int I = 0; I < O; ++I)
    for (int J = 0; J < O; ++J) {
      for (int A = 0; A < V; ++A)
        for (int B = 0; B < V; ++B) oovv[at(I, J, A, B)] = ov(I, J, A, B) - ov(I, J, B, A);
      for (int K = 0; K < O; ++K)
        for (int L = 0; L < O; ++L)
          oooo[((i64{I} * O + J) * O + K) * O + L] = oo(I, J, K, L) - oo(I, J, L, K);
    }
  // <MB||EJ> = <MB|EJ> - <MB|JE>, <MB|EJ> = (ME|BJ) = <MB|EJ> of ov with the pair (M, J).
  for (int M = 0; M < O; ++M)
    for (int B = 0; B < V; ++B)
      for (int E = 0; E < V; ++E)
        for (int J = 0; J < O; ++J)
          ovvo[((i64{M} * V + B) * V + E) * O + J] = ov(M, J, E, B) - jk(M, B, J, E);
  vec e[2] = {vec(static_cast<std::size_t>(no[0] + nv[0])),
              vec(static_cast<std::size_t>(no[1] + nv[1]))};
  for (int s = 0; s < 2; ++s) {
    if (mp_master())
      dic_read(s == 0 ? a.ea : a.eb, 8 * i64{a.Nc}, e[s].data(), 8 * i64{no[s] + nv[s]});
    mp_bcast(e[s].data(), no[s] + nv[s]);
  }
  eo.resize(O), ev.resize(V);
  for (int I = 0; I < O; ++I) eo[I] = e[spin_o(I)][idx_o(I)];
  for (int A = 0; A < V; ++A) ev[A] = e[spin_v(A)][no[spin_v(A)] + idx_v(A)];
}

double sbd_open_system::delta(int I, int J, int A, int B) const {
  return ev[A] + ev[B] - eo[I] - eo[J];
}

void sbd_open_system::dot(const vec& X, const vec& Y, double parts[3]) const {
  parts[0] = parts[1] = parts[2] = 0.0;
  for (int I = 0; I < O; ++I)
    for (int J = 0; J < O; ++J)
      for (int A = 0; A < V; ++A)
        for (int B = 0; B < V; ++B) {
          const int sI = I >= args.noa, sJ = J >= args.noa, sA = A >= args.nva, sB = B >= args.nva;
          if (sI != sA || sJ != sB) continue;
          const double v = X[at(I, J, A, B)] * Y[at(I, J, A, B)];
          if (sI == sJ)
            parts[sI] += 0.25 * v;
          else if (sI == 0)
            parts[2] += v;
        }
}

void sbd_open_system::residual(const vec& T, vec& G, bool cc, sbd_name D, sbd_name F) const {
  const i64 oo = i64{O} * O, vv = i64{V} * V;
  // W_mnij = <mn||ij> (+ 1/2 sum_ef <mn||ef> t_ij^ef for CCD).
  vec Wmn(oooo);
  if (cc) sbd_mm(oovv.data(), false, T.data(), true, Wmn.data(), O * O, V * V, O * O, 0.5, 1.0);
  // Ring intermediate W_mbej = <mb||ej> (- 1/2 sum_nf t_jn^fb <mn||ef>), as (m e) x (b j).
  vec Wr(static_cast<std::size_t>(oo * vv));
  for (int m = 0; m < O; ++m)
    for (int b = 0; b < V; ++b)
      for (int e = 0; e < V; ++e)
        for (int j = 0; j < O; ++j)
          Wr[((i64{m} * V + e) * V + b) * O + j] = ovvo[((i64{m} * V + b) * V + e) * O + j];
  vec Tr(static_cast<std::size_t>(oo * vv)), X(static_cast<std::size_t>(oo * vv));
  // Tr[(i a)][(m e)] = t_im^ae.
  for (int i = 0; i < O; ++i)
    for (int m = 0; m < O; ++m)
      for (int a = 0; a < V; ++a)
        for (int e = 0; e < V; ++e) Tr[((i64{i} * V + a) * O + m) * V + e] = T[at(i, m, a, e)];
  if (cc) {
    // -1/2 sum_nf <mn||ef> t_jn^fb = +1/2 sum_nf <mn||ef> t_nj^fb: (m e) x (n f) times (n f) x
    // (b j) with Kr[(m e)][(n f)] = <mn||ef>, Tb[(n f)][(b j)] = t_nj^fb.
    vec Kr(static_cast<std::size_t>(oo * vv)), Tb(static_cast<std::size_t>(oo * vv));
    for (int m = 0; m < O; ++m)
      for (int n = 0; n < O; ++n)
        for (int e = 0; e < V; ++e)
          for (int f = 0; f < V; ++f) {
            Kr[((i64{m} * V + e) * O + n) * V + f] = oovv[at(m, n, e, f)];
            Tb[((i64{n} * V + f) * V + e) * O + m] = T[at(n, m, f, e)];
          }
    sbd_mm(Kr.data(), false, Tb.data(), false, Wr.data(), O * V, O * V, V * O, 0.5, 1.0);
  }
  sbd_mm(Tr.data(), false, Wr.data(), false, X.data(), O * V, O * V, V * O, 1.0, 0.0);
  // G = <ab||ij> + Delta t + 1/2 sum_mn t_mn^ab W_mnij + P(ij)P(ab) X + the Fock-like terms.
  G.assign(T.size(), 0.0);
  sbd_mm(Wmn.data(), true, T.data(), false, G.data(), O * O, O * O, V * V, 0.5, 0.0);
  vec Fvv(vv, 0.0), Foo(oo, 0.0);
  double tau = 0.0;
  if (cc) {
    // F_be = -1/2 sum_mnf t_mn^bf <mn||ef>; F_mj = 1/2 sum_nef t_jn^ef <mn||ef>.
    for (int m = 0; m < O; ++m)
      for (int n = 0; n < O; ++n)
        sbd_mm(T.data() + at(m, n, 0, 0), false, oovv.data() + at(m, n, 0, 0), true, Fvv.data(), V,
               V, V, -0.5, 1.0);
    sbd_mm(oovv.data(), false, T.data(), true, Foo.data(), O, O * V * V, O, 0.5, 0.0);
    for (i64 k = 0; k < static_cast<i64>(T.size()); ++k) tau += 0.25 * oovv[k] * T[k];
  }
  for (int i = 0; i < O; ++i)
    for (int j = 0; j < O; ++j)
      for (int a = 0; a < V; ++a)
        for (int b = 0; b < V; ++b) {
          double g = oovv[at(i, j, a, b)] + (delta(i, j, a, b) + tau) * T[at(i, j, a, b)];
          g += X[((i64{i} * V + a) * V + b) * O + j] - X[((i64{j} * V + a) * V + b) * O + i] -
               X[((i64{i} * V + b) * V + a) * O + j] + X[((i64{j} * V + b) * V + a) * O + i];
          if (cc)
            for (int e = 0; e < V; ++e)
              g +=
                  T[at(i, j, a, e)] * Fvv[i64{b} * V + e] - T[at(i, j, b, e)] * Fvv[i64{a} * V + e];
          if (cc)
            for (int m = 0; m < O; ++m)
              g += -T[at(i, m, a, b)] * Foo[i64{m} * O + j] +
                   T[at(j, m, a, b)] * Foo[i64{m} * O + i];
          G[at(i, j, a, b)] += g;
        }
  ladder(T, G, D, F);
}

void sbd_open_system::ladder(const vec& T, vec& G, sbd_name D, sbd_name F) const {
  const int n = args.n;
  const i64 nn = i64{n} * n;
  const vec Cv[2] = {sbd_read_columns(args.Ca, n, args.Nc + args.noa, args.nva),
                     sbd_read_columns(args.Cb, n, args.Nc + args.nob, args.nvb)};
  const int nv[2] = {args.nva, args.nvb}, off[2] = {0, args.nva};
  std::vector<std::pair<int, int>> pairs; // alpha-alpha, beta-beta, then alpha-beta, I < J
  for (const auto [lo, hi] : {std::pair<int, int>(0, args.noa), std::pair<int, int>(args.noa, O)})
    for (int I = lo; I < hi; ++I)
      for (int J = I + 1; J < hi; ++J) pairs.emplace_back(I, J);
  for (int I = 0; I < args.noa; ++I)
    for (int J = args.noa; J < O; ++J) pairs.emplace_back(I, J);
  vec blk, work(nn), res;
  const auto spins = [&](int p) {
    return std::pair<int, int>(pairs[p].first >= args.noa, pairs[p].second >= args.noa);
  };
  // M = C_v(sI) t_IJ C_v(sJ)^T on node 0 (every node holds T); the result back on every node.
  const auto put = [&](int p, double* buffer) {
    if (!mp_master()) return;
    const auto [sI, sJ] = spins(p);
    const auto [I, J] = pairs[p];
    blk.resize(static_cast<std::size_t>(i64{nv[sI]} * nv[sJ]));
    for (int a = 0; a < nv[sI]; ++a)
      for (int b = 0; b < nv[sJ]; ++b)
        blk[i64{a} * nv[sJ] + b] = T[at(I, J, off[sI] + a, off[sJ] + b)];
    sbd_mm(Cv[sI].data(), true, blk.data(), false, work.data(), n, nv[sI], nv[sJ], 1.0, 0.0);
    sbd_mm(work.data(), false, Cv[sJ].data(), false, buffer, n, nv[sJ], n, 1.0, 0.0);
  };
  const auto take = [&](int p, double* buffer) {
    mp_bcast(buffer, nn);
    const auto [sI, sJ] = spins(p);
    const auto [I, J] = pairs[p];
    res.resize(static_cast<std::size_t>(i64{nv[sI]} * nv[sJ]));
    sbd_mm(buffer, false, Cv[sJ].data(), true, work.data(), n, n, nv[sJ], 1.0, 0.0);
    sbd_mm(Cv[sI].data(), false, work.data(), false, res.data(), nv[sI], n, nv[sJ], 1.0, 0.0);
    for (int a = 0; a < nv[sI]; ++a)
      for (int b = 0; b < nv[sJ]; ++b) {
        const double v = res[i64{a} * nv[sJ] + b];
        const int A = off[sI] + a, B = off[sJ] + b;
        G[at(I, J, A, B)] += v;
        G[at(J, I, A, B)] -= v;
        if (sI != sJ) {
          G[at(J, I, B, A)] += v;
          G[at(I, J, B, A)] -= v;
        }
      }
  };
  sbd_ao_ladder(args.integrals, D, F, n, static_cast<int>(pairs.size()), put, take);
}

} // namespace molvane
