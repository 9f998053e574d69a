// The density, Lagrangian and back-transformation kernels of CID_OLD (sbd_density.h): the record
// kernels against dense formulas on small random records (fewer rows than processes among them);
// the back-transformation and the Lagrangian against the derivative of the dense sum of the
// density blocks with water/cc-pVDZ's integrals in its orbitals; the ladder's Lagrangian and its
// AO density against the dense ladder; the densities of the converged CID amplitudes of water
// against the CID energy. On 1, 2 and 3 processes.
#include "correlation/densities/pair_density.h"
#include "correlation/stored_doubles/sbd.h"
#include "correlation/stored_doubles/sbd_density.h"
#include "correlation/stored_doubles/sbd_support.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/correlation/records_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class StoredDoublesDensity : public store_test {};

vec random_values(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  vec x(count);
  for (double& v : x) v = u(gen);
  return x;
}

// A pair record X[i][j][p][q] (rows, blocks, p x q) of random values; with `pair` the closed-shell
// symmetry X[i][j][p][q] = X[j][i][q][p] (rows = blocks, p = q).
vec random_pairs(int rows, int blocks, int p, int q, unsigned seed, bool pair) {
  vec x = random_values(static_cast<std::size_t>(rows) * blocks * p * q, seed);
  if (!pair) return x;
  const auto at = [&](int i, int j, int a, int b) {
    return ((i64{i} * blocks + j) * p + a) * q + b;
  };
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < blocks; ++j)
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < q; ++b) x[at(j, i, b, a)] = x[at(i, j, a, b)];
  return x;
}

// The record kernels against their dense formulas: each case names its kernel, the counts (other
// spin ou, vu; row spin os, vs; closed: ou = os, vu = vs) and the records it checks.
TEST_F(StoredDoublesDensity, RecordKernelsAgainstDenseFormulas) {
  struct kernel_case {
    const char* name;
    int ou, os, vu, vs;
  };
  const kernel_case cases[] = {{"oooo", 3, 3, 4, 4},   {"oooo", 2, 2, 3, 3},
                               {"vovo", 3, 3, 4, 4},   {"vovo", 2, 2, 3, 3},
                               {"oooo_u", 2, 3, 4, 3}, {"oooo_u", 3, 2, 2, 5}};
  unsigned seed = 11;
  for (const kernel_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " os=" + std::to_string(c.os));
    const int os = c.os, ou = c.ou, vs = c.vs, vu = c.vu;
    const bool open = std::string(c.name) == "oooo_u";
    const test_record Ss{"Ss", vs, vs, os, os}, Ts{"Ts", vs, vs, os, os};
    const test_record Sm{"Sm", vs, vu, ou, os}, Tm{"Tm", vs, vu, ou, os};
    const vec s = random_pairs(os, os, vs, vs, seed++, !open),
              t = random_pairs(os, os, vs, vs, seed++, !open);
    put_record(Ss, s);
    put_record(Ts, t);
    const auto S = [&](int i, int k, int a, int b) {
      return s[((i64{i} * os + k) * vs + a) * vs + b];
    };
    const auto T = [&](int i, int k, int a, int b) {
      return t[((i64{i} * os + k) * vs + a) * vs + b];
    };
    std::vector<std::pair<test_record, vec>> want;
    if (std::string(c.name) == "oooo") {
      sbd_density_oooo("Ss", "Ts", "P", os, vs);
      vec p(static_cast<std::size_t>(os) * os * os * os, 0.0);
      for (int j = 0; j < os; ++j)
        for (int l = 0; l < os; ++l)
          for (int i = 0; i < os; ++i)
            for (int k = 0; k < os; ++k) {
              double x = 0.0;
              for (int a = 0; a < vs; ++a)
                for (int b = 0; b < vs; ++b)
                  x += (2 * S(i, k, a, b) - S(i, k, b, a)) * T(j, l, a, b);
              p[((i64{j} * os + l) * os + i) * os + k] = x;
            }
      want.push_back({{"P", os, os, os, os}, p});
    } else if (std::string(c.name) == "vovo") {
      const test_record W{"Pvvoo", vs, vs, os, os}, V{"Pvovo", vs, vs, os, os};
      vec w = random_values(s.size(), seed++), v = random_values(s.size(), seed++);
      put_record(W, w);
      put_record(V, v);
      sbd_density_vovo("Ss", "Ts", "Pvvoo", "Pvovo", os, vs);
      const auto at = [&](int j, int k, int a, int b) {
        return ((i64{j} * os + k) * vs + a) * vs + b;
      };
      const auto St = [&](int i, int k, int a, int b) {
        return 4 * S(i, k, a, b) - 2 * S(i, k, b, a);
      };
      const auto Tt = [&](int i, int k, int a, int b) {
        return T(i, k, a, b) - 0.5 * T(i, k, b, a);
      };
      vec w1 = w;
      for (int j = 0; j < os; ++j)
        for (int k = 0; k < os; ++k)
          for (int a = 0; a < vs; ++a)
            for (int b = 0; b < vs; ++b)
              for (int i = 0; i < os; ++i)
                for (int x = 0; x < vs; ++x) {
                  w1[at(j, k, a, b)] -=
                      T(i, j, x, a) * St(i, k, x, b) + St(i, k, a, x) * T(i, j, b, x);
                  v[at(j, k, a, b)] += 2 * Tt(i, j, x, a) * St(i, k, x, b);
                }
      for (int j = 0; j < os; ++j)
        for (int k = 0; k < os; ++k)
          for (int a = 0; a < vs; ++a)
            for (int b = 0; b < vs; ++b)
              w[at(j, k, a, b)] = 0.5 * (w1[at(j, k, a, b)] + w1[at(j, k, b, a)]);
      want.push_back({W, w});
      want.push_back({V, v});
    } else {
      const vec sm = random_values(static_cast<std::size_t>(os) * ou * vs * vu, seed++),
                tm = random_values(sm.size(), seed++);
      put_record(Sm, sm);
      put_record(Tm, tm);
      sbd_density_oooo_u("Ss", "Sm", "Ts", "Tm", "Ps", "Pm", ou, os, vu, vs);
      vec ps(static_cast<std::size_t>(os) * os * os * os, 0.0),
          pm(static_cast<std::size_t>(os) * ou * os * ou, 0.0);
      for (int j = 0; j < os; ++j)
        for (int i = 0; i < os; ++i) {
          for (int l = 0; l < os; ++l)
            for (int k = 0; k < os; ++k)
              for (int a = 0; a < vs; ++a)
                for (int b = 0; b < vs; ++b)
                  ps[((i64{j} * os + l) * os + i) * os + k] += 0.5 * S(i, k, a, b) * T(j, l, a, b);
          for (int L = 0; L < ou; ++L)
            for (int K = 0; K < ou; ++K)
              for (int a = 0; a < vs; ++a)
                for (int B = 0; B < vu; ++B)
                  pm[((i64{j} * ou + L) * os + i) * ou + K] +=
                      sm[((i64{i} * ou + K) * vs + a) * vu + B] *
                      tm[((i64{j} * ou + L) * vs + a) * vu + B];
        }
      want.push_back({{"Ps", os, os, os, os}, ps});
      want.push_back({{"Pm", os, ou, ou, os}, pm});
    }
    for (const auto& [record, values] : want) {
      const vec got = gather_record(record);
      EXPECT_LE(max_difference(got, values), 1e-12) << record.name;
    }
    for (auto k = want.size(); k-- > 0;) dic_free(want[k].first.name);
    if (open)
      for (const auto name : {"Tm", "Sm"}) dic_free(name);
    for (const auto name : {"Ts", "Ss"}) dic_free(name);
  }
}

// Water/cc-pVDZ's stored integrals, its orbitals and the dense tensor on node 0.
struct water_case {
  hf_stored_reference ref = water_hf_stored();
  int n = ref.n(), Nc = 1, no = 4, nv = ref.n() - 5;
  vec g, C; // node 0: (mu nu|lambda sigma) dense, C (column p at p n)
  water_case() {
    const eri_store_test::expanded ao = eri_store_test::expand_record("VNNNN", n, false);
    if (!mp_master()) return;
    g = ao.value.v;
    C = read_doubles("Ca", std::size_t(n) * n);
  }
  // The dense tensor with its last `k` indices turned to MOs: out[p][q][r][s], the first 4 - k
  // indices functions (node 0).
  vec transformed(int k) const {
    vec a = g, b(a.size());
    const i64 n3 = i64{n} * n * n;
    for (int q = 0; q < k; ++q) {
      // Turn the last index and move it to the front: b[s][rest] = sum_x a[rest][x] C[x][s].
      for (i64 r = 0; r < n3; ++r)
        for (int s = 0; s < n; ++s) {
          double x = 0.0;
          for (int mu = 0; mu < n; ++mu) x += a[r * n + mu] * C[i64{s} * n + mu];
          b[s * n3 + r] = x;
        }
      a.swap(b);
    }
    // Rotate the moved indices back to the end.
    if (k == 0) return a;
    vec out(a.size());
    const int m = 4 - k;
    for (i64 e = 0; e < i64(a.size()); ++e) {
      // a's index order: turned indices (last turned first), then the untouched ones.
      i64 rest = e;
      int idx[4];
      for (int d = 3; d >= 0; --d) idx[d] = static_cast<int>(rest % n), rest /= n;
      int o[4];
      for (int d = 0; d < m; ++d) o[d] = idx[k + d];
      for (int d = 0; d < k; ++d) o[m + d] = idx[d];
      out[((i64{o[0]} * n + o[1]) * n + o[2]) * n + o[3]] = a[e];
    }
    return out;
  }
};

// The back-transformation and the occupied Lagrangian against the derivative of E = sum P R
// over random closed-shell density blocks in water's orbitals; the half density of
// sbd_density_to_nnnj against E.
TEST_F(StoredDoublesDensity, BacktransformAgainstDenseDerivative) {
  const water_case w;
  const int n = w.n, Nc = w.Nc, no = w.no, nv = w.nv, O = Nc + no;
  if (mp_master()) dic_alloc("Ynop", 8 * i64{n} * n);
  sint_transform_nnnj("Rnnnop", "VNNNN", "Ca", n, Nc, no);
  sint_transform_second("Rnonopq", "Rnnoopq", "Rnnnop", "Ca", n, Nc, no);
  const vec pv = random_pairs(no, no, nv, nv, 3, true), po = random_pairs(no, no, no, no, 4, true);
  // Pvvoo: symmetric blocks, equal for (i, j) and (j, i).
  vec pw = random_pairs(no, no, nv, nv, 5, true);
  const auto at = [&](int i, int j, int a, int b, int m) {
    return ((i64{i} * no + j) * m + a) * m + b;
  };
  for (int i = 0; i < no; ++i)
    for (int j = 0; j <= i; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b <= a; ++b) {
          const double x = pw[at(i, j, a, b, nv)];
          for (const auto& [p, q, r, s] : std::initializer_list<std::tuple<int, int, int, int>>{
                   {i, j, a, b}, {i, j, b, a}, {j, i, a, b}, {j, i, b, a}})
            pw[at(p, q, r, s, nv)] = x;
        }
  put_record({"Pvovopq", nv, nv, no, no}, pv);
  put_record({"Pvvoopq", nv, nv, no, no}, pw);
  put_record({"Poooopq", no, no, no, no}, po);
  sbd_density_backtransform("Pvovopq", "Pvvoopq", "Poooopq", "Pnonopq", "Pnnoopq", "Rnonopq",
                            "Rnnoopq", "Ca", "Ynop", n, Nc, no, nv);
  sbd_lagrangian_occupied("Pnonopq", "Pnnoopq", "Rnnnop", "Ynop", n, Nc, no);
  sbd_density_to_nnnj("Pnonopq", "Pnnoopq", "Rnnnop", "Ca", n, Nc, no);
  const vec half = gather_record({"Rnnnop", static_cast<int>(packed_size(n)), 1, n, no});
  vec y;
  if (mp_master()) y = read_doubles("Ynop", std::size_t(n) * n);
  if (mp_master()) {
    // Gamma over the MOs with sum Gamma (pq|rs) = E; (ai|bj), (ki|lj), (ab|ji).
    const i64 n3 = i64{n} * n * n;
    vec G(static_cast<std::size_t>(n3 * n), 0.0);
    const auto put = [&](int p, int q, int r, int s, double x) {
      G[((i64{p} * n + q) * n + r) * n + s] += x;
    };
    for (int i = 0; i < no; ++i)
      for (int j = 0; j < no; ++j) {
        for (int a = 0; a < nv; ++a)
          for (int b = 0; b < nv; ++b) {
            put(O + a, Nc + i, O + b, Nc + j, pv[at(i, j, a, b, nv)]);
            put(O + a, O + b, Nc + j, Nc + i, pw[at(i, j, a, b, nv)]);
          }
        for (int k = 0; k < no; ++k)
          for (int l = 0; l < no; ++l) put(Nc + k, Nc + i, Nc + l, Nc + j, po[at(i, j, k, l, no)]);
      }
    const vec mo = w.transformed(4), h1 = w.transformed(3), h3 = w.transformed(1);
    double E = 0.0;
    for (i64 e = 0; e < n3 * n; ++e) E += G[e] * mo[e];
    // Y = dE/dC / 2, dE/dC(mu, p) = sum_qrs [G_pqrs + G_qprs + G_rspq + G_rsqp] (mu q|rs).
    vec want(static_cast<std::size_t>(n) * n, 0.0);
    const auto g_at = [&](int p, int q, int r, int s) {
      return G[((i64{p} * n + q) * n + r) * n + s];
    };
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r)
          for (int s = 0; s < n; ++s) {
            const double x =
                0.5 * (g_at(p, q, r, s) + g_at(q, p, r, s) + g_at(r, s, p, q) + g_at(r, s, q, p));
            if (x == 0.0) continue;
            for (int mu = 0; mu < n; ++mu)
              want[i64{p} * n + mu] += x * h1[((i64{mu} * n + q) * n + r) * n + s];
          }
    EXPECT_LE(max_difference(y, want), 1e-10);
    // The half density dotted with (mu lambda|nu j) over ordered pairs gives E back.
    double back = 0.0;
    const i64 P = packed_size(n);
    for (int j = 0; j < no; ++j)
      for (int nu = 0; nu < n; ++nu)
        for (int mu = 0; mu < n; ++mu)
          for (int la = 0; la < n; ++la) {
            const int hi = std::max(mu, la), lo = std::min(mu, la);
            back += h3[((i64{mu} * n + la) * n + nu) * n + Nc + j] *
                    half[(i64{j} * n + nu) * P + i64{hi} * (hi + 1) / 2 + lo];
          }
    EXPECT_NEAR(back, E, 1e-10 * std::max(1.0, std::abs(E)));
  }
  for (const auto name :
       {"Pnnoopq", "Pnonopq", "Poooopq", "Pvvoopq", "Pvovopq", "Rnnoopq", "Rnonopq", "Rnnnop"})
    dic_free(name);
  if (mp_master()) dic_free("Ynop");
}

// The ladder: E = sum_ij <C_v S~ C_v^T, K(C_v T C_v^T)> at S = 0.7 T. Its Lagrangian against the
// dense derivative in C_v; the derivative added to the stored values x gives sum x dE/dx = E.
TEST_F(StoredDoublesDensity, LadderAgainstDense) {
  const water_case w;
  const int n = w.n, Nc = w.Nc, no = w.no, nv = w.nv, O = Nc + no;
  const vec t = random_pairs(no, no, nv, nv, 9, true);
  vec s = t;
  for (double& x : s) x *= 0.7;
  put_record({"Svovopq", nv, nv, no, no}, s);
  put_record({"Tvovopq", nv, nv, no, no}, t);
  if (mp_master()) {
    dic_alloc("Ynop", 8 * i64{n} * n);
    write_doubles("Ynop", vec(std::size_t(n) * n, 0.0));
  }
  sbd_lagrangian_abcd("Svovopq", "Tvovopq", "VNNNN", "Ca", "Ynop", "Ann", "Dnn", "Fnn", Nc, no, nv,
                      n);
  vec y;
  if (mp_master()) y = read_doubles("Ynop", std::size_t(n) * n);
  // This node's stored values before and after the ladder's density is added: sum x dE/dx = E.
  const auto values = [] {
    vec v;
    eri_record_scan("VNNNN", eri_record_kind::ordinary, [&](const eri_record_block& b) {
      v.insert(v.end(), b.values, b.values + b.n);
    });
    return v;
  };
  const vec before = values();
  sbd_density_abcd("Svovopq", "Tvovopq", "VNNNN", "Ca", "Ann", "Dnn", Nc, no, nv, n);
  const vec after = values();
  double xdx = 0.0;
  for (std::size_t k = 0; k < before.size(); ++k) xdx += before[k] * (after[k] - before[k]);
  mp_sum(&xdx, 1);
  if (mp_master()) {
    const i64 nn = i64{n} * n, vv = i64{nv} * nv;
    const auto K = [&](const vec& M) {
      vec f(static_cast<std::size_t>(nn), 0.0);
      for (int mu = 0; mu < n; ++mu)
        for (int la = 0; la < n; ++la)
          for (int nu = 0; nu < n; ++nu)
            for (int si = 0; si < n; ++si)
              f[i64{mu} * n + nu] +=
                  w.g[((i64{mu} * n + la) * n + nu) * n + si] * M[i64{la} * n + si];
      return f;
    };
    const double* Cv = w.C.data() + i64{O} * n; // row-major [a][mu]
    const auto ao = [&](const double* X) {
      vec out(static_cast<std::size_t>(nn)), work(static_cast<std::size_t>(n) * nv);
      sbd_to_ao(Cv, X, out.data(), work.data(), n, nv);
      return out;
    };
    vec want(static_cast<std::size_t>(nn), 0.0);
    double E = 0.0;
    for (int i = 0; i < no; ++i)
      for (int j = 0; j < no; ++j) {
        const double* T = t.data() + (i64{i} * no + j) * vv;
        vec St(static_cast<std::size_t>(vv));
        for (int a = 0; a < nv; ++a)
          for (int b = 0; b < nv; ++b)
            St[i64{a} * nv + b] =
                2 * s[(i64{i} * no + j) * vv + a * nv + b] - s[(i64{i} * no + j) * vv + b * nv + a];
        const vec A = ao(St.data()), B = ao(T), F = K(B), KA = K(A);
        for (i64 e = 0; e < nn; ++e) E += A[e] * F[e];
        // Y = dE/dC / 2, dE/dC(mu, a) = (F C S~^T + F^T C S~ + KA C T^T + KA^T C T)(mu, a).
        for (int mu = 0; mu < n; ++mu)
          for (int a = 0; a < nv; ++a) {
            double x = 0.0;
            for (int nu = 0; nu < n; ++nu)
              for (int b = 0; b < nv; ++b) {
                const double c = Cv[i64{b} * n + nu];
                x += F[i64{mu} * n + nu] * c * St[i64{a} * nv + b] +
                     F[i64{nu} * n + mu] * c * St[i64{b} * nv + a] +
                     KA[i64{mu} * n + nu] * c * T[i64{a} * nv + b] +
                     KA[i64{nu} * n + mu] * c * T[i64{b} * nv + a];
              }
            want[i64{O + a} * n + mu] += 0.5 * x;
          }
      }
    // (the contraction skips stored values below 1e-10, the dense sum does not)
    EXPECT_LE(max_difference(y, want), 1e-9);
    EXPECT_GT(std::abs(E), 1e-3);
    EXPECT_NEAR(xdx, E, 1e-10 * std::max(1.0, std::abs(E)));
  }
  if (mp_master()) dic_free("Ynop");
  for (const auto name : {"Tvovopq", "Svovopq"}) dic_free(name);
}

// Water's converged CID amplitudes: 2 tr(D e) + sum P R + the ladder of the densities is the CID
// correlation energy of the iteration.
TEST_F(StoredDoublesDensity, WaterDensitiesGiveTheEnergy) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n(), Nc = 1, no = 4, nv = n - 5;
  sbd_run_args args;
  args.Nc = Nc, args.Noa = no, args.Nob = no, args.n = n, args.limit = 40, args.threshold = 1e-9;
  for (const auto name : {"Roooopq", "Rvovopq", "Rvvoopq", "Tvovopq", "Gvovopq"})
    sbd_alloc(name, no, std::string(name) == "Roooopq" ? no : nv, 1);
  sint_transform_nnnj("Rnnnop", "VNNNN", "Ca", n, Nc, no);
  sint_transform_second("Rnonopq", "Rnnoopq", "Rnnnop", "Ca", n, Nc, no);
  sbd_transform_aibj("Rvovopq", "Rvvoopq", "Roooopq", "Rnonopq", "Rnnoopq", "Ca", n, Nc, no, nv);
  sbd_denominators("Tvovopq", "Rvovopq", "ea", 0.0, -1.0, Nc, no, nv, -1);
  sbd_alloc("TpqK", no, nv, 4);
  sbd_alloc("GpqK", no, nv, 4);
  double E = 0.0, tt = 0.0;
  node0_output([&] { sbd_cid_iterate(args, nv, " Iteration", &E, &tt); });
  for (const auto name : {"GpqK", "TpqK"}) dic_free(name);
  for (const auto name : {"Svovopq", "Pvovopq", "Pvvoopq"}) sbd_alloc(name, no, nv, 1);
  sbd_alloc("Poooopq", no, no, 1);
  sbd_axpy("Svovopq", "Tvovopq", 0.0, 1.0 / (1.0 + tt), 0, 0, no, nv, 0);
  if (mp_master()) dic_alloc("Dmo", 8 * packed_size(n));
  doubles_one_particle_density("Svovopq", "Tvovopq", "Dmo", Nc, no, nv);
  sbd_density_oooo("Svovopq", "Tvovopq", "Poooopq", no, nv);
  sbd_axpy("Pvovopq", "Svovopq", 0.0, 2.0, 0, 0, no, nv, 1);
  sbd_axpy("Pvvoopq", "Svovopq", 0.0, 0.0, 0, 0, no, nv, 0);
  sbd_density_vovo("Svovopq", "Tvovopq", "Pvvoopq", "Pvovopq", no, nv);
  // The ladder's share: <S|ladder of T>, the closed-shell product.
  sbd_axpy("Gvovopq", "Tvovopq", 0.0, 0.0, 0, 0, no, nv, 0);
  node0_output([&] {
    sbd_term_abcd("Gvovopq", "Tvovopq", "VNNNN", "Ca", "Ann", "Dnn", "Fnn", Nc, no, nv, n);
  });
  sbd_symmetrize_pairs("Gvovopq", no, nv);
  double same = 0.0, mixed = 0.0;
  sbd_dot("Gvovopq", "Svovopq", &same, &mixed, 0, 0, no, nv);
  double blocks = 0.0;
  using block = std::tuple<const char*, const char*, int>;
  for (const auto& [P, R, m] : std::initializer_list<block>{
           {"Poooopq", "Roooopq", no}, {"Pvovopq", "Rvovopq", nv}, {"Pvvoopq", "Rvvoopq", nv}}) {
    const test_record p{P, m, m, no, no}, r{R, m, m, no, no};
    const vec x = gather_record(p), y = gather_record(r);
    for (std::size_t k = 0; k < x.size(); ++k) blocks += x[k] * y[k];
  }
  if (mp_master()) {
    const vec d = read_doubles("Dmo", std::size_t(packed_size(n))),
              e = read_doubles("ea", std::size_t(n));
    double one = 0.0;
    for (int p = Nc; p < n; ++p) one += 2.0 * e[p] * d[i64{p} * (p + 1) / 2 + p];
    EXPECT_NEAR(one + blocks + 2 * same + mixed, E, 1e-10);
    EXPECT_LT(E, -0.1);
  }
  if (mp_master()) dic_free("Dmo");
  for (const auto name : {"Poooopq", "Pvvoopq", "Pvovopq", "Svovopq", "Rnnoopq", "Rnonopq",
                          "Rnnnop", "Gvovopq", "Tvovopq", "Rvvoopq", "Rvovopq", "Roooopq"})
    dic_free(name);
}

} // namespace
} // namespace molvane
