// The pair records of local MP2 in orbital domains: the pair index record and the pair integrals
// of hand-made three-index chunks against the dense fitted formula (a process without occupied
// orbitals, disjoint domains), and the six kernels against their formulas on blocks whose values
// are a function of (i, j, u, w), so every node can check its own blocks; the projected-AO
// kernels, densities and three-index steps; the projector's part of the orbital gradient against
// central differences of plane rotations; on 1, 2 and 3 processes.
#include "correlation/amplitudes/local_matrices.h"
#include "correlation/local/loc_lists.h"
#include "correlation/local/loc_mp2.h"
#include "correlation/local/loc_mp2_pao.h"
#include "correlation/local/loc_records.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using testing::store_test;
using vec = std::vector<double>;
using i64 = std::int64_t;

// Domains of four orbitals over six virtuals: 0 and 3 disjoint, 1 empty, 2 everything.
const std::vector<std::vector<int>> domains4 = {{0, 2}, {}, {0, 1, 2, 3, 4, 5}, {4, 5}};
constexpr int Nv = 6;

double value(int seed, int i, int j, int u, int w) {
  return std::sin(0.7 * seed + 1.3 * i + 0.9 * j + 0.37 * u + 0.61 * w * (seed + 1));
}

std::vector<int> union_of(int i, int j, const std::vector<std::vector<int>>& d) {
  std::vector<int> out(d[i].size() + d[j].size());
  int n = 0;
  index_list_union(out.data(), d[i].data(), d[j].data(), &n, static_cast<int>(d[i].size()),
                   static_cast<int>(d[j].size()));
  out.resize(n);
  return out;
}

// The pair index record of the orbitals j with j mod nodes = node.
// Wide domains over 44 virtuals: overlapping, nested, disjoint and empty ones, blocks of up to
// 40 x 40.
constexpr int wide_virtuals = 44;
std::vector<std::vector<int>> wide_domains() {
  const auto range = [](int from, int to, int step) {
    std::vector<int> d;
    for (int a = from; a < to; a += step) d.push_back(a);
    return d;
  };
  return {range(0, 30, 1), range(10, 44, 1), {},
          range(0, 44, 2), range(25, 40, 1), range(3, 44, 3)};
}

loc_pair_index make_index(const std::vector<std::vector<int>>& d, int W = Nv) {
  loc_pair_index p;
  p.No = static_cast<int>(d.size()), p.W = W;
  for (int j = 0; j < p.No; ++j)
    if (j % mp_nodes() == mp_node()) p.owned.push_back(j);
  p.nown = static_cast<int>(p.owned.size());
  p.list.assign(static_cast<std::size_t>(p.No * W), 0);
  for (int i = 0; i < p.No; ++i) {
    p.size.push_back(static_cast<int>(d[i].size()));
    for (std::size_t m = 0; m < d[i].size(); ++m) p.list[i * W + m] = d[i][m];
    if (static_cast<int>(d[i].size()) < W) p.list[i * W + d[i].size()] = -1;
  }
  p.offset.assign(1, 0);
  for (int j : p.owned)
    for (int i = 0; i < p.No; ++i) {
      const int n = static_cast<int>(union_of(i, j, d).size());
      p.offset.push_back(p.offset.back() + n * n);
    }
  loc_write_pair_index("Innoo", p);
  return p;
}

// Writes the blocks value(seed, i, j, u, w) over [ij] into the pair record `name`.
void fill(const char* name, const loc_pair_index& p, int seed,
          const std::vector<std::vector<int>>& domains = domains4) {
  vec all(static_cast<std::size_t>(std::max<i64>(p.doubles(), 1)), 0.0);
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < p.No; ++i) {
      const std::vector<int> dom = union_of(i, p.owned[c], domains);
      const int n = static_cast<int>(dom.size());
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r)
          all[p.block(i, c) + r + n * q] = value(seed, i, p.owned[c], dom[r], dom[q]);
    }
  if (dic_exists(name)) dic_free(name);
  dic_alloc(name, 8 * static_cast<i64>(all.size()));
  dic_write(name, 0, all.data(), 8 * static_cast<i64>(all.size()));
}

vec read_all(const char* name, const loc_pair_index& p) {
  vec v(static_cast<std::size_t>(p.doubles()));
  if (!v.empty()) dic_read(name, 0, v.data(), 8 * static_cast<i64>(v.size()));
  return v;
}

vec read_all_pao(const char* name, std::int64_t n) {
  vec v(static_cast<std::size_t>(n));
  if (n > 0) dic_read(name, 0, v.data(), 8 * n);
  return v;
}

// Master-only packed matrix of order n with elements f(r, c).
template <class F> void put_packed(const char* name, int n, F f) {
  if (!mp_master()) return;
  vec m(static_cast<std::size_t>(packed_size(n)));
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) m[packed_slot(r, c)] = f(r, c);
  dic_alloc(name, 8 * static_cast<i64>(m.size()));
  dic_write(name, 0, m.data(), 8 * static_cast<i64>(m.size()));
}

double foo(int r, int c) {
  return r == c ? -1.0 - 0.3 * r : 0.05 * (r + c + 1) * (r % 2 == 0 ? 1 : -1);
}
double fvv(int r, int c) {
  return r == c ? 0.5 + 0.2 * r : 0.02 * (r - c + 0.5);
}

// Calls f(i, j, c, dom) for every owned block.
template <class F> void each_block(const loc_pair_index& p, F f) {
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < p.No; ++i) f(i, p.owned[c], c, union_of(i, p.owned[c], domains4));
}

TEST_F(store_test, PairIntegralsAgainstTheDenseFit) {
  // Three fitting segments of 2, 1, 2 functions; chunk k holds the fits of segments
  // {0, 2} or {1, 2} and the virtuals of an own list, or (every_fit) all segments: then the
  // chunks are multiplied by the triangular root of V^-1 first, unless V^-1 is indefinite.
  const std::vector<int> foff = {0, 2, 3, 5};
  const int M = 5;
  const std::vector<std::vector<int>> vlists = {{0, 1, 2}, {0, 5}, {0, 1, 2, 3, 4, 5}, {3, 4, 5}};
  struct pair_case {
    int No;
    bool small_pool, every_fit, indefinite;
  };
  // A small pool leaves room for about one chunk, so the chunks come in three batches (12 + 6,
  // 30, 12 doubles; with every fit 15 + 10, 30, 15) and C_j of the owned orbitals is kept from
  // the first batch (with every fit the triangular products are formed before the batches).
  const pair_case cases[] = {{4, false, false, false}, {2, false, false, false},
                             {4, true, false, false},  {4, false, true, false},
                             {4, true, true, false},   {4, false, true, true}};
  for (const pair_case& one : cases) {
    const int No = one.No;
    const bool small_pool = one.small_pool, indefinite = one.indefinite;
    const std::vector<std::vector<int>> mlists =
        one.every_fit ? std::vector<std::vector<int>>(4, {0, 1, 2})
                      : std::vector<std::vector<int>>{{0, 2}, {1, 2}, {0, 1, 2}, {0, 2}};
    const auto fit_functions = [&](int k) {
      std::vector<int> f;
      for (int s : mlists[k])
        for (int m = foff[s]; m < foff[s + 1]; ++m) f.push_back(m);
      return f;
    };
    const auto V = [&](int r, int c) {
      return r == c ? (indefinite && r == M - 1 ? -0.5 : 2.0 + r) : 0.1 / (1 + r + c);
    };
    SCOPED_TRACE("No=" + std::to_string(No) + (small_pool ? ", small pool" : "") +
                 (one.every_fit ? ", every fit" : "") + (indefinite ? ", indefinite" : ""));
    const std::vector<std::vector<int>> d(domains4.begin(), domains4.begin() + No);
    loc_pair_header h;
    h.No = No, h.Nv = Nv, h.nfs = 3, h.foff = foff;
    h.vlist.resize(No, Nv);
    h.mlist.resize(No, 3);
    h.off.push_back(0);
    vec data;
    for (int k = 0; k < No; ++k) {
      if (k % mp_nodes() != mp_node()) continue;
      const int r = h.nown++;
      h.orb.push_back(k);
      h.vlist.count[r] = static_cast<int>(vlists[k].size());
      h.mlist.count[r] = static_cast<int>(mlists[k].size());
      std::copy(vlists[k].begin(), vlists[k].end(), h.vlist.row(r));
      std::copy(mlists[k].begin(), mlists[k].end(), h.mlist.row(r));
      for (int a : vlists[k])
        for (int m : fit_functions(k)) data.push_back(value(5, k, 0, m, a));
      h.off.push_back(static_cast<int>(data.size()));
    }
    h.orb.resize(No), h.off.resize(No + 1, h.off.back());
    loc_write_pair_header("Imva", h);
    dic_alloc("Rmva", 8 * std::max<i64>(static_cast<i64>(data.size()), 1));
    if (!data.empty()) dic_write("Rmva", 0, data.data(), 8 * static_cast<i64>(data.size()));
    put_packed("VMM", M, V);
    if (mp_master()) {
      std::vector<int> k(static_cast<std::size_t>(No + No * Nv), 0);
      for (int i = 0; i < No; ++i) {
        k[i] = static_cast<int>(d[i].size());
        std::copy(d[i].begin(), d[i].end(), k.begin() + No + i * Nv);
        if (k[i] < Nv) k[No + i * Nv + k[i]] = -1;
      }
      dic_alloc("loc_Kvo", 4 * static_cast<i64>(k.size()));
      dic_write("loc_Kvo", 0, k.data(), 4 * static_cast<i64>(k.size()));
    }
    const auto dense_K = [&](int i, int a, int j, int b) {
      double sum = 0;
      for (int P : fit_functions(i))
        for (int Q : fit_functions(j))
          sum += value(5, i, 0, P, a) * (P >= Q ? V(P, Q) : V(Q, P)) * value(5, j, 0, Q, b);
      return sum;
    };
    // The chunks as G^T B once (every fit, V^-1 positive definite): the estimates (ai|ai) of the
    // chunk columns (zero elsewhere), then the pair integrals from them in place of R; with the
    // small pool into a record of their own, and the pair integrals from R (factored inside).
    if (mp_master()) dic_alloc("Rvo", 8 * Nv * No);
    const char* L = small_pool ? "Lmva" : "Rmva";
    const bool factored = loc_pair_factored_chunks(L, "Rmva", "Imva", "VMM", "Rvo");
    EXPECT_EQ(factored, one.every_fit && !indefinite);
    EXPECT_EQ(dic_exists("Lmva"), factored && small_pool);
    if (factored && mp_master()) {
      vec kvo(static_cast<std::size_t>(Nv * No));
      dic_read("Rvo", 0, kvo.data(), 8 * Nv * No);
      for (int i = 0; i < No; ++i)
        for (int a = 0; a < Nv; ++a) {
          const bool held = std::find(vlists[i].begin(), vlists[i].end(), a) != vlists[i].end();
          EXPECT_NEAR(kvo[a + Nv * i], held ? dense_K(i, a, i, a) : 0.0, 1e-13) << i << a;
        }
    }
    void* ballast = small_pool ? mem_alloc(mem_available() - 8 * (M + Nv + 40)) : nullptr;
    loc_pair_integrals("Rnnoo", "Innoo", "Rmva", "Imva", "VMM", "loc_Kvo",
                       factored && !small_pool ? "Rmva" : "");
    if (ballast) mem_free(ballast);
    const loc_pair_index p = loc_read_pair_index("Innoo");
    EXPECT_EQ(p.nown, h.nown);
    EXPECT_EQ(p.offset.size(), static_cast<std::size_t>(No * p.nown + 1));
    const vec K = read_all("Rnnoo", p);
    for (int c = 0; c < p.nown; ++c)
      for (int i = 0; i < No; ++i) {
        const int j = p.owned[c];
        const std::vector<int> dom = union_of(i, j, d);
        const int n = static_cast<int>(dom.size());
        ASSERT_EQ(p.block(i, c) + n * n, p.offset[i + No * c + 1]);
        if (i + j == 3 && i * j == 0) {
          EXPECT_EQ(n, 4); // the disjoint domains of 0 and 3
        }
        for (int q = 0; q < n; ++q)
          for (int r = 0; r < n; ++r) {
            const auto held = [&](int o, int a) {
              return std::find(vlists[o].begin(), vlists[o].end(), a) != vlists[o].end();
            };
            const double want =
                held(i, dom[r]) && held(j, dom[q]) ? dense_K(i, dom[r], j, dom[q]) : 0.0;
            EXPECT_NEAR(K[p.block(i, c) + r + n * q], want, 1e-13) << i << j << r << q;
          }
      }
    for (const char* name : {"Rnnoo", "Innoo"}) dic_free(name);
    if (dic_exists("Lmva")) dic_free("Lmva");
    if (mp_master())
      for (const char* name : {"Rvo", "loc_Kvo", "VMM"}) dic_free(name);
    for (const char* name : {"Rmva", "Imva"}) dic_free(name);
  }
}

TEST_F(store_test, PairKernelsAgainstTheirFormulas) {
  const loc_pair_index p = make_index(domains4);
  const int No = p.No;
  put_packed("loc_Foo", No, foo);
  put_packed("loc_Fvv", Nv, fvv);
  fill("X", p, 1);
  fill("G", p, 2);

  // a = b = 0 on a new record: zeros, X not read (even a record of the wrong size would do).
  loc_pair_axpby("Z", "X", "Innoo", 0, 0);
  for (double v : read_all("Z", p)) EXPECT_EQ(v, 0.0);
  loc_pair_axpby("Z", "G", "Innoo", 1, 0);
  loc_pair_axpby("Z", "X", "Innoo", 0.5, -2);
  const vec z = read_all("Z", p);
  each_block(p, [&](int i, int j, int c, const std::vector<int>& dom) {
    const int n = static_cast<int>(dom.size());
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        EXPECT_NEAR(z[p.block(i, c) + r + n * q],
                    -2 * value(2, i, j, dom[r], dom[q]) + 0.5 * value(1, i, j, dom[r], dom[q]),
                    1e-15);
  });

  loc_pair_precondition("P", "X", "Innoo", "loc_Foo", "loc_Fvv", 3, 0);
  const vec pre = read_all("P", p);
  each_block(p, [&](int i, int j, int c, const std::vector<int>& dom) {
    const int n = static_cast<int>(dom.size());
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r) {
        const double D = fvv(dom[r], dom[r]) + fvv(dom[q], dom[q]) - foo(i, i) - foo(j, j);
        EXPECT_NEAR(pre[p.block(i, c) + r + n * q], 3 * value(1, i, j, dom[r], dom[q]) / D, 1e-14);
      }
  });

  // Occupied coupling with a threshold between the couplings (0.05 (r + c + 1) >= 0.2 only for
  // r + c >= 3) and above all of them; then the virtual coupling on top.
  for (const double t : {0.2, 10.0}) {
    fill("Y", p, 4);
    loc_pair_occupied_coupling("Y", "X", "Innoo", "loc_Foo", t);
    if (t < 1) loc_pair_virtual_coupling("Y", "X", "Innoo", "loc_Fvv");
    const vec y = read_all("Y", p);
    each_block(p, [&](int h, int j, int c, const std::vector<int>& dom) {
      const int n = static_cast<int>(dom.size());
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r) {
          double want = 0;
          for (int k = 0; k < No; ++k) {
            const std::vector<int> dk = union_of(k, j, domains4);
            const bool in = std::find(dk.begin(), dk.end(), dom[r]) != dk.end() &&
                            std::find(dk.begin(), dk.end(), dom[q]) != dk.end();
            if (in && std::fabs(foo(std::max(k, h), std::min(k, h))) >= t)
              want -= 2 * foo(std::max(k, h), std::min(k, h)) * value(1, k, j, dom[r], dom[q]);
          }
          if (t < 1)
            for (int s = 0; s < n; ++s) {
              const auto F = [](int a, int b) { return fvv(std::max(a, b), std::min(a, b)); };
              want += F(dom[r], dom[s]) * value(1, h, j, dom[s], dom[q]) +
                      value(1, h, j, dom[r], dom[s]) * F(dom[s], dom[q]);
            }
          EXPECT_NEAR(y[p.block(h, c) + r + n * q], want, 1e-13) << "t=" << t;
        }
    });
  }

  // Symmetrised: Y_ij = (X_ij + X_ji^T) / 2 for every block, both owners on the same node or not.
  fill("Y", p, 1);
  loc_pair_symmetrize("Y", "Innoo");
  const vec s = read_all("Y", p);
  each_block(p, [&](int i, int j, int c, const std::vector<int>& dom) {
    const int n = static_cast<int>(dom.size());
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        EXPECT_NEAR(s[p.block(i, c) + r + n * q],
                    0.5 * (value(1, i, j, dom[r], dom[q]) + value(1, j, i, dom[q], dom[r])), 1e-15);
  });

  // <A|2B - B^T> over all blocks; one record or two with the same numbers.
  double xx = 0, xy = 0, xg = 0;
  fill("X2", p, 1);
  loc_pair_dot("X", "X", "Innoo", &xx);
  loc_pair_dot("X", "X2", "Innoo", &xy);
  loc_pair_dot("X", "G", "Innoo", &xg);
  double want = 0;
  for (int j = 0; j < No; ++j)
    for (int i = 0; i < No; ++i)
      for (int u : union_of(i, j, domains4))
        for (int w : union_of(i, j, domains4))
          want += value(1, i, j, u, w) * (2 * value(2, i, j, u, w) - value(2, i, j, w, u));
  if (mp_master()) {
    EXPECT_EQ(xx, xy);
    EXPECT_NEAR(xg, want, 1e-12);
  }
  for (const char* name : {"X2", "Y", "P", "Z", "G", "X"}) dic_free(name);
  if (mp_master())
    for (const char* name : {"loc_Fvv", "loc_Foo"}) dic_free(name);
  dic_free("Innoo");
}

// The occupied coupling on wide domains (blocks of up to 40 x 40 over 44 virtuals): the part
// common to every block of a column, dom(j) x dom(j), is summed in several slices, and the
// indices of dom(k) and dom(h) outside dom(j) element by element (overlapping, nested, disjoint
// and empty domains); against the formula, in the kernel and in the fused pass.
TEST_F(store_test, OccupiedCouplingOnWideDomains) {
  constexpr int W = wide_virtuals;
  const std::vector<std::vector<int>> d = wide_domains();
  const loc_pair_index p = make_index(d, W);
  const int No = p.No;
  put_packed("loc_Foo", No, foo);
  put_packed("loc_Fvv", W, fvv);
  fill("X", p, 1, d);
  fill("G", p, 2, d);
  const double t = 0.2;
  loc_pair_occupied_coupling("Y", "X", "Innoo", "loc_Foo", t);
  // The fused pass with beta = 0 and P = G / D, against the same formula plus F P + P F.
  loc_pair_precondition("X2", "G", "Innoo", "loc_Foo", "loc_Fvv", 1, 0);
  loc_pair_image("Yf", "P", "G", "Innoo", "loc_Foo", "loc_Fvv", t, 0.0);
  const vec y = read_all("Y", p), yf = read_all("Yf", p), x2 = read_all("X2", p);
  for (int c = 0; c < p.nown; ++c) {
    const int j = p.owned[c];
    for (int h = 0; h < No; ++h) {
      const std::vector<int> dom = union_of(h, j, d);
      const int n = static_cast<int>(dom.size());
      vec want(static_cast<std::size_t>(n) * n, 0.0), wantf(want.size(), 0.0);
      for (int k = 0; k < No; ++k) {
        const double f = foo(std::max(k, h), std::min(k, h));
        if (std::fabs(f) < t) continue;
        const std::vector<int> dk = union_of(k, j, d);
        const int nk = static_cast<int>(dk.size());
        const auto at = [&](int a) {
          return static_cast<int>(std::find(dk.begin(), dk.end(), a) - dk.begin());
        };
        const i64 kk = p.block(k, c);
        for (int q = 0; q < n; ++q)
          for (int r = 0; r < n; ++r) {
            const int rk = at(dom[r]), qk = at(dom[q]);
            if (rk == nk || qk == nk) continue;
            want[r + n * q] -= 2 * f * value(1, k, j, dom[r], dom[q]);
            wantf[r + n * q] -= 2 * f * x2[kk + rk + nk * qk];
          }
      }
      const i64 hh = p.block(h, c);
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r) {
          for (int s = 0; s < n; ++s) {
            const auto F = [](int a, int b) { return fvv(std::max(a, b), std::min(a, b)); };
            wantf[r + n * q] +=
                F(dom[r], dom[s]) * x2[hh + s + n * q] + x2[hh + r + n * s] * F(dom[s], dom[q]);
          }
          EXPECT_NEAR(y[hh + r + n * q], want[r + n * q], 1e-12) << h << " " << j;
          EXPECT_NEAR(yf[hh + r + n * q], wantf[r + n * q], 1e-11) << h << " " << j;
        }
    }
  }
  for (const char* name : {"Yf", "P", "X2", "Y", "G", "X"}) dic_free(name);
  if (mp_master())
    for (const char* name : {"loc_Fvv", "loc_Foo"}) dic_free(name);
  dic_free("Innoo");
}

// The solver's fused pass: P := G / D + beta P and Y := the couplings of P equal the kernels one
// after another, and <X|G> with X = G / D formed on the fly equals loc_pair_dot.
TEST_F(store_test, FusedImageAgainstTheKernels) {
  const loc_pair_index p = make_index(domains4);
  put_packed("loc_Foo", p.No, foo);
  put_packed("loc_Fvv", Nv, fvv);
  fill("G", p, 2);
  for (const double beta : {0.0, 0.7}) {
    SCOPED_TRACE("beta=" + std::to_string(beta));
    fill("P", p, 3);
    fill("P0", p, 3);
    loc_pair_precondition("X", "G", "Innoo", "loc_Foo", "loc_Fvv", 1, 0);
    loc_pair_axpby("X", "P0", "Innoo", beta, 1);
    loc_pair_occupied_coupling("Y", "X", "Innoo", "loc_Foo", 0.2);
    loc_pair_virtual_coupling("Y", "X", "Innoo", "loc_Fvv");
    double dots[2];
    loc_pair_image("Yf", "P", "G", "Innoo", "loc_Foo", "loc_Fvv", 0.2, beta, dots);
    const vec x = read_all("X", p), y = read_all("Y", p), pf = read_all("P", p),
              yf = read_all("Yf", p);
    for (std::size_t e = 0; e < x.size(); ++e) {
      EXPECT_NEAR(pf[e], x[e], 1e-15 * (1 + std::fabs(x[e])));
      EXPECT_NEAR(yf[e], y[e], 1e-14 * (1 + std::fabs(y[e])));
    }
    // The pass's sums <P|Y> and <P|G> on node 0.
    double py = 0, pg = 0;
    loc_pair_dot("X", "Y", "Innoo", &py);
    loc_pair_dot("X", "G", "Innoo", &pg);
    if (mp_master()) {
      EXPECT_NEAR(dots[0], py, 1e-13 * (1 + std::fabs(py)));
      EXPECT_NEAR(dots[1], pg, 1e-13 * (1 + std::fabs(pg)));
    }
    for (const char* name : {"Yf", "Y", "X", "P0", "P"}) dic_free(name);
  }
  loc_pair_precondition("X", "G", "Innoo", "loc_Foo", "loc_Fvv", 1, 0);
  double want = 0;
  loc_pair_dot("X", "G", "Innoo", &want);
  const double got = loc_pair_preconditioned_dot("G", "Innoo", "loc_Foo", "loc_Fvv");
  if (mp_master()) EXPECT_NEAR(got, want, 1e-13 * (1 + std::fabs(want)));
  for (const char* name : {"X", "G"}) dic_free(name);
  if (mp_master())
    for (const char* name : {"loc_Fvv", "loc_Foo"}) dic_free(name);
  dic_free("Innoo");
}

// With symmetric G and P the pass that puts each pair's virtual coupling into one of its two
// blocks gives the kernels' Y once both are symmetrised.
TEST_F(store_test, FusedImageOncePerPair) {
  const loc_pair_index p = make_index(domains4);
  put_packed("loc_Foo", p.No, foo);
  put_packed("loc_Fvv", Nv, fvv);
  fill("G", p, 2);
  fill("P", p, 3);
  fill("P0", p, 3);
  for (const char* name : {"G", "P", "P0"}) loc_pair_symmetrize(name, "Innoo");
  loc_pair_precondition("X", "G", "Innoo", "loc_Foo", "loc_Fvv", 1, 0);
  loc_pair_axpby("X", "P0", "Innoo", 0.7, 1);
  loc_pair_occupied_coupling("Y", "X", "Innoo", "loc_Foo", 0.2);
  loc_pair_virtual_coupling("Y", "X", "Innoo", "loc_Fvv");
  loc_pair_image("Yf", "P", "G", "Innoo", "loc_Foo", "loc_Fvv", 0.2, 0.7, nullptr, true);
  for (const char* name : {"Y", "Yf"}) loc_pair_symmetrize(name, "Innoo");
  const vec y = read_all("Y", p), yf = read_all("Yf", p);
  for (std::size_t e = 0; e < y.size(); ++e)
    EXPECT_NEAR(yf[e], y[e], 1e-13 * (1 + std::fabs(y[e])));
  for (const char* name : {"Yf", "Y", "X", "P0", "P", "G"}) dic_free(name);
  if (mp_master())
    for (const char* name : {"loc_Fvv", "loc_Foo"}) dic_free(name);
  dic_free("Innoo");
}

// The solve of RILMP2 with its pair records G, P and Y held in the pool (all three, two, one) or
// in the store (a pool too full for any): the same energy bit for bit, on domains of every kind.
TEST_F(store_test, SolveWithPairRecordsHeldOrStored) {
  constexpr int W = wide_virtuals;
  const std::vector<std::vector<int>> d = wide_domains();
  const loc_pair_index p = make_index(d, W);
  put_packed("loc_Foo", p.No, foo);
  put_packed("loc_Fvv", W, fvv);
  fill("Rnnoo", p, 2, d);
  loc_pair_symmetrize("Rnnoo", "Innoo");
  vec eo(static_cast<std::size_t>(p.No)), ev(static_cast<std::size_t>(W));
  for (int i = 0; i < p.No; ++i) eo[i] = foo(i, i);
  for (int a = 0; a < W; ++a) ev[a] = fvv(a, a);
  loc_mp2_steps steps;
  steps.layout = loc_pair_layout_of(p);
  steps.direction_image_dots = [](double beta, double* dots, const loc_pair_held& held) {
    loc_pair_image("Ynnoo", "Pnnoo", "Gnnoo", "Innoo", "loc_Foo", "loc_Fvv", 0.2, beta, dots, true,
                   &held);
  };
  std::vector<int> dom(static_cast<std::size_t>(W));
  steps.precondition = [&](int i, int c, int n, const double* g, double* x) {
    p.pair_domain(i, p.owned[c], dom.data());
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        x[r + i64{n} * q] = g[r + i64{n} * q] / (ev[dom[r]] + ev[dom[q]] - eo[i] - eo[p.owned[c]]);
  };
  steps.amplitudes = false;
  // The pool left with the reserve and room for `held` of the three records.
  const i64 record = 8 * std::max<i64>(p.doubles(), 1) + 64;
  std::vector<double> energies;
  for (const int held : {3, 2, 1, 0}) {
    SCOPED_TRACE("held=" + std::to_string(held));
    const i64 keep = (i64{16} << 20) + held * record + 64;
    mem_array<char> filler(std::max<i64>(mem_available() - keep, 0));
    energies.push_back(loc_mp2_iterate(steps, 12, 1e-9));
    // The records not held were made in the store (G first, then P and Y).
    const char* names[] = {"Gnnoo", "Pnnoo", "Ynnoo"};
    for (int r = 0; r < 3; ++r) EXPECT_EQ(dic_exists(names[r]), r >= held ? 1 : 0) << names[r];
    for (int r = 2; r >= held; --r) dic_free(names[r]);
  }
  if (mp_master()) {
    EXPECT_LT(energies[0], 0.0);
    for (const double e : energies) EXPECT_EQ(e, energies[0]);
  }
  dic_free("Rnnoo");
  if (mp_master())
    for (const char* name : {"loc_Fvv", "loc_Foo"}) dic_free(name);
  dic_free("Innoo");
}

// The projected-function fixture: three atoms of 2, 1 and 2 functions, two orbitals with the
// atom domains {0, 1} and {1, 2} (functions {0, 1, 2} and {2, 3, 4}), the orbitals j with
// j mod nodes = node owned; the pair index record written as "Innoo".
std::vector<int> pao_pair_functions(int i, int j) {
  return i == j ? (i == 0 ? std::vector<int>{0, 1, 2} : std::vector<int>{2, 3, 4})
                : std::vector<int>{0, 1, 2, 3, 4};
}
loc_pao_pair_index pao_pair_index() {
  const int No = 2;
  loc_pao_pair_index p;
  p.No = No, p.W = 3, p.first = {0, 2, 3, 5};
  for (int j = 0; j < No; ++j)
    if (j % mp_nodes() == mp_node()) p.owned.push_back(j);
  p.nown = static_cast<int>(p.owned.size());
  p.size = {2, 2};
  p.list = {0, 1, -1, 1, 2, -1};
  p.offset = {0};
  for (int j : p.owned)
    for (int i = 0; i < No; ++i) {
      const int n = static_cast<int>(pao_pair_functions(i, j).size());
      p.offset.push_back(p.offset.back() + n * n);
    }
  loc_write_pao_pair_index("Innoo", p);
  return p;
}
// Overlap of rank 4 and a Fock matrix of the five functions (lower triangle, r >= c).
double pao_overlap(int r, int c) {
  double x = 0;
  for (int k = 0; k < 4; ++k)
    x += std::sin(1.0 + 2.1 * k * k + 0.77 * r * r + 0.3 * k * r) *
         std::sin(1.0 + 2.1 * k * k + 0.77 * c * c + 0.3 * k * c);
  return x;
}
double pao_fock(int r, int c) {
  return (r == c ? 1.0 + r : 0.0) + 0.1 * value(8, 0, 0, r + c, 0);
}

// Pair virtual spaces of projected functions: three atoms of 2, 1 and 2 functions whose overlap
// has rank 4, so the pair over all five functions keeps 4 and the pairs of three functions 3;
// Q^T S Q = 1 and Q^T F Q = diag(e) ascending; the nv table read back after the offsets.
TEST_F(store_test, PairVirtualSpacesOfProjectedFunctions) {
  const int N = 5, No = 2;
  const loc_pao_pair_index p = pao_pair_index();
  const auto pair_functions = pao_pair_functions;
  const auto S = pao_overlap;
  const auto F = pao_fock;
  put_packed("loc_Snn", N, S);
  put_packed("loc_Fnn", N, F);
  const std::string out = testing::capture_stdout(
      [&] { loc_pair_virtual_spaces("Cnnoo", "Innoo", "loc_Snn", "loc_Fnn", 1e-8); });
  EXPECT_EQ(out.rfind("nv:\n", 0), 0u) << out;
  const loc_pao_pair_index back = loc_read_pao_pair_index("Innoo", true);
  ASSERT_EQ(back.nv.size(), static_cast<std::size_t>(No * p.nown));
  std::int64_t at = 0;
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < No; ++i) {
      const int j = p.owned[c];
      const std::vector<int> fn = pair_functions(i, j);
      const int n = static_cast<int>(fn.size()), nv = back.nv[i + No * c];
      EXPECT_EQ(nv, i == j ? 3 : 4) << i << "," << j;
      vec block(static_cast<std::size_t>(n + n * n));
      dic_read("Cnnoo", 8 * at, block.data(), 8 * static_cast<std::int64_t>(block.size()));
      at += static_cast<std::int64_t>(block.size());
      const double* e = block.data();
      const double* Q = block.data() + n;
      for (int u = 0; u < n; ++u)
        for (int w = 0; w < n; ++w) {
          double qs = 0, qf = 0;
          for (int r = 0; r < n; ++r)
            for (int t = 0; t < n; ++t) {
              const int a = std::max(fn[r], fn[t]), b = std::min(fn[r], fn[t]);
              qs += Q[u * n + r] * S(a, b) * Q[w * n + t];
              qf += Q[u * n + r] * F(a, b) * Q[w * n + t];
            }
          const bool kept = u < nv && w < nv;
          EXPECT_NEAR(qs, kept && u == w ? 1.0 : 0.0, 1e-10) << i << j << u << w;
          EXPECT_NEAR(qf, kept && u == w ? e[u] : 0.0, 1e-10) << i << j << u << w;
        }
      for (int u = 1; u < nv; ++u) EXPECT_LE(e[u - 1], e[u]);
      for (int u = nv; u < n; ++u) EXPECT_EQ(e[u], 0.0);
    }

  // The preconditioner inverts the pair operator F Z S + S Z F - (F_ii + F_jj) S Z S in the kept
  // pair space: Q^T (that operator on Z) Q = -Q^T X Q.
  const auto foo2 = [](int r, int c) { return r == c ? -1.0 - 0.5 * r : 0.1; };
  put_packed("loc_Foo", No, foo2);
  const std::int64_t size = p.offset.back();
  vec x(static_cast<std::size_t>(std::max<std::int64_t>(size, 1)));
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::sin(0.3 + 1.7 * k + 0.2 * mp_node());
  for (const char* name : {"X", "Y"}) {
    dic_alloc(name, 8 * static_cast<std::int64_t>(x.size()));
    const vec v = std::string(name) == "X" ? x : vec(x.size(), 0.0);
    dic_write(name, 0, v.data(), 8 * static_cast<std::int64_t>(v.size()));
  }
  loc_pao_precondition("Z", "X", "Cnnoo", "Innoo", "loc_Foo");
  loc_pao_virtual_coupling("Y", "Z", "Innoo", "loc_Snn", "loc_Fnn");
  const vec z = read_all_pao("Z", size), y = read_all_pao("Y", size);
  at = 0;
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < No; ++i) {
      const int j = p.owned[c];
      const std::vector<int> fn = pair_functions(i, j);
      const int n = static_cast<int>(fn.size()), nv = back.nv[i + No * c];
      vec block(static_cast<std::size_t>(n + n * n));
      dic_read("Cnnoo", 8 * at, block.data(), 8 * static_cast<std::int64_t>(block.size()));
      at += static_cast<std::int64_t>(block.size());
      const double* Q = block.data() + n;
      const std::int64_t o = p.offset[i + No * c];
      const auto Sb = [&](int r, int t) {
        return S(std::max(fn[r], fn[t]), std::min(fn[r], fn[t]));
      };
      const double fij = foo2(i, i) + foo2(j, j);
      vec op(static_cast<std::size_t>(n * n));
      for (int r = 0; r < n; ++r)
        for (int t = 0; t < n; ++t) {
          double szs = 0;
          for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) szs += Sb(r, a) * z[o + a + n * b] * Sb(b, t);
          op[r + n * t] = y[o + r + n * t] - fij * szs;
        }
      for (int u = 0; u < nv; ++u)
        for (int w = 0; w < nv; ++w) {
          double lhs = 0, rhs = 0;
          for (int r = 0; r < n; ++r)
            for (int t = 0; t < n; ++t) {
              lhs += Q[u * n + r] * op[r + n * t] * Q[w * n + t];
              rhs -= Q[u * n + r] * x[o + r + n * t] * Q[w * n + t];
            }
          EXPECT_NEAR(lhs, rhs, 1e-10) << i << j << u << w;
        }
    }
  // The occupied coupling with every atom near every other (t = 0): Y_hj = -2 sum_k F_kh
  // S_{[hj],[kj]} X_kj S_{[kj],[hj]}.
  loc_pao_occupied_coupling("Y", "X", "Innoo", "loc_Snn", "loc_Foo", 0.0);
  const vec yo = read_all_pao("Y", size);
  for (int c = 0; c < p.nown; ++c)
    for (int h = 0; h < No; ++h) {
      const int j = p.owned[c];
      const std::vector<int> fh = pair_functions(h, j);
      const int n = static_cast<int>(fh.size());
      for (int r = 0; r < n; ++r)
        for (int q = 0; q < n; ++q) {
          double want = 0;
          for (int k = 0; k < No; ++k) {
            const std::vector<int> fk = pair_functions(k, j);
            const int nk = static_cast<int>(fk.size());
            const std::int64_t o = p.offset[k + No * c];
            for (int a = 0; a < nk; ++a)
              for (int b = 0; b < nk; ++b)
                want -= 2 * foo2(std::max(k, h), std::min(k, h)) *
                        S(std::max(fh[r], fk[a]), std::min(fh[r], fk[a])) * x[o + a + nk * b] *
                        S(std::max(fk[b], fh[q]), std::min(fk[b], fh[q]));
          }
          EXPECT_NEAR(yo[p.offset[h + No * c] + r + n * q], want, 1e-12) << h << j << r << q;
        }
    }

  // The layout kernels on the atom form: W := X, <W|X> = <X|X>; the symmetrised W gives
  // <W|W> = <W|X> (2 W - W^T is symmetric exactly when W is), on every process count.
  loc_pao_pair_axpby("W", "X", "Innoo", 1, 0);
  double wx = 0, xx = 0, ww = 0, wsx = 0;
  loc_pao_pair_dot("W", "X", "Innoo", &wx);
  loc_pao_pair_dot("X", "X", "Innoo", &xx);
  loc_pao_pair_symmetrize("W", "Innoo");
  loc_pao_pair_dot("W", "W", "Innoo", &ww);
  loc_pao_pair_dot("W", "X", "Innoo", &wsx);
  if (mp_master()) {
    EXPECT_EQ(wx, xx);
    EXPECT_NEAR(ww, wsx, 1e-12);
  }
  for (const char* name : {"W", "Z", "Y", "X"}) dic_free(name);
  if (mp_master()) dic_free("loc_Foo");
  dic_free("Cnnoo");
  if (mp_master())
    for (const char* name : {"loc_Fnn", "loc_Snn"}) dic_free(name);
  dic_free("Innoo");
}

// The two pair densities of projected functions on the same three atoms (rank-4 overlap), the
// amplitudes a function of (i, j, function, function) so node 0 knows every block: the virtual
// density's lower triangles of 2 T~^T S T and 2 T~^T F T, and with t = 0 (every atom near every
// other, every occupied pair significant) the occupied density D_ik = -2 sum_j <T_kj, S T~_ij S>
// and W += R + R^T, R = A^T S T~_ij + A S T~_ij^T, A = -sum_k F_ik T_kj; 1 to 3 processes.
TEST_F(store_test, PairDensitiesOfProjectedFunctions) {
  const int N = 5, No = 2;
  const loc_pao_pair_index p = pao_pair_index();
  const auto fn = pao_pair_functions;
  const auto S = pao_overlap;
  const auto F = pao_fock;
  const auto Fo = [](int r, int c) { return r == c ? -1.0 - 0.5 * r : 0.1; };
  put_packed("loc_Snn", N, S);
  put_packed("loc_Fnn", N, F);
  put_packed("loc_Foo", No, Fo);
  // T_ij as an N x N matrix, zero outside [ij].
  const auto Tfull = [&](int i, int j) {
    vec t(N * N, 0.0);
    for (int a : fn(i, j))
      for (int b : fn(i, j)) t[a + N * b] = value(3, i, j, a, b);
    return t;
  };
  {
    vec all(static_cast<std::size_t>(std::max(p.offset.back(), 1)), 0.0);
    for (int c = 0; c < p.nown; ++c)
      for (int i = 0; i < No; ++i) {
        const std::vector<int> f = fn(i, p.owned[c]);
        const int n = static_cast<int>(f.size());
        for (int q = 0; q < n; ++q)
          for (int r = 0; r < n; ++r)
            all[p.offset[i + No * c] + r + n * q] = value(3, i, p.owned[c], f[r], f[q]);
      }
    dic_alloc("T", 8 * static_cast<std::int64_t>(all.size()));
    dic_write("T", 0, all.data(), 8 * static_cast<std::int64_t>(all.size()));
  }
  const auto sym = [](auto f) {
    return [f](int r, int c) { return f(std::max(r, c), std::min(r, c)); };
  };
  const auto Sf = sym(S);
  const auto Ff = sym(F);
  const auto Fof = sym(Fo);
  testing::capture_stdout(
      [&] { loc_pao_virtual_density("T", "Innoo", "loc_Snn", "loc_Fnn", "loc_Wnn", "loc_Dnn"); });
  vec Wv(packed_size(N)), Dv(packed_size(N));
  if (mp_master()) {
    dic_read("loc_Wnn", 0, Wv.data(), 8 * static_cast<std::int64_t>(Wv.size()));
    dic_read("loc_Dnn", 0, Dv.data(), 8 * static_cast<std::int64_t>(Dv.size()));
    vec wd(Dv.size(), 0.0), wf(Dv.size(), 0.0);
    for (int i = 0; i < No; ++i)
      for (int j = 0; j < No; ++j) {
        const vec t = Tfull(i, j);
        const std::vector<int> f = fn(i, j);
        for (int a : f)
          for (int b : f) {
            if (a < b) continue;
            for (int x = 0; x < N; ++x)
              for (int y : f) {
                const double tt = 2 * t[x + N * a] - t[a + N * x];
                wd[packed_slot(a, b)] +=
                    std::count(f.begin(), f.end(), x) ? 2 * tt * Sf(x, y) * t[y + N * b] : 0.0;
                wf[packed_slot(a, b)] +=
                    std::count(f.begin(), f.end(), x) ? 2 * tt * Ff(x, y) * t[y + N * b] : 0.0;
              }
          }
      }
    for (std::size_t e = 0; e < Dv.size(); ++e) {
      EXPECT_NEAR(Dv[e], wd[e], 1e-12) << e;
      EXPECT_NEAR(Wv[e], wf[e], 1e-12) << e;
    }
  }

  loc_pao_occupied_density("T", "Innoo", "loc_Snn", "loc_Foo", "loc_Wnn", "loc_Doo", 0.0);
  if (mp_master()) {
    vec Do(packed_size(No)), Wo(packed_size(N));
    dic_read("loc_Doo", 0, Do.data(), 8 * static_cast<std::int64_t>(Do.size()));
    dic_read("loc_Wnn", 0, Wo.data(), 8 * static_cast<std::int64_t>(Wo.size()));
    const auto mul = [&](const vec& A, const vec& B) {
      vec C(N * N, 0.0);
      for (int a = 0; a < N; ++a)
        for (int b = 0; b < N; ++b)
          for (int x = 0; x < N; ++x) C[a + N * b] += A[a + N * x] * B[x + N * b];
      return C;
    };
    const auto tr = [&](const vec& A) {
      vec B(N * N);
      for (int a = 0; a < N; ++a)
        for (int b = 0; b < N; ++b) B[b + N * a] = A[a + N * b];
      return B;
    };
    vec Sm(N * N);
    for (int a = 0; a < N; ++a)
      for (int b = 0; b < N; ++b) Sm[a + N * b] = Sf(a, b);
    vec wantD(No * No, 0.0), Wfull(N * N, 0.0);
    for (int j = 0; j < No; ++j)
      for (int i = 0; i < No; ++i) {
        const vec t = Tfull(i, j), tt = [&] {
          vec u = t;
          for (int a = 0; a < N; ++a)
            for (int b = 0; b < N; ++b) u[a + N * b] = 2 * t[a + N * b] - t[b + N * a];
          return u;
        }();
        const vec P = mul(mul(Sm, tt), Sm);
        vec A(N * N, 0.0);
        for (int k = 0; k < No; ++k) {
          const vec tk = Tfull(k, j);
          for (int e = 0; e < N * N; ++e) {
            wantD[i * No + k] -= 2 * tk[e] * P[e];
            A[e] -= Fof(i, k) * tk[e];
          }
        }
        const vec R1 = mul(tr(A), mul(Sm, tt)), R2 = mul(A, mul(Sm, tr(tt)));
        for (int a = 0; a < N; ++a)
          for (int b = 0; b < N; ++b) {
            const double r = R1[a + N * b] + R2[a + N * b];
            Wfull[a + N * b] += r;
            Wfull[b + N * a] += r;
          }
      }
    for (int a = 0; a < N; ++a)
      for (int b = 0; b <= a; ++b)
        EXPECT_NEAR(Wo[packed_slot(a, b)] - Wv[packed_slot(a, b)], Wfull[a + N * b], 1e-12)
            << a << "," << b;
    for (int i = 0; i < No; ++i)
      for (int k = 0; k <= i; ++k) {
        EXPECT_NEAR(Do[packed_slot(i, k)], wantD[i * No + k], 1e-12) << i << "," << k;
        EXPECT_NEAR(wantD[i * No + k], wantD[k * No + i], 1e-12) << i << "," << k;
      }
    for (const char* name : {"loc_Doo", "loc_Dnn", "loc_Wnn"}) dic_free(name);
  }
  dic_free("T");
  if (mp_master())
    for (const char* name : {"loc_Foo", "loc_Fnn", "loc_Snn"}) dic_free(name);
  dic_free("Innoo");
}

// The three-index steps of projected functions on hand-made chunks (three atoms of 2, 1 and 2
// functions; orbital 0 on atoms {0, 1} with fitting segments {0, 1}, orbital 1 on atoms {1, 2}
// with segment {1}): the pair integrals K, the three-index density Gamma, PMM and Y = R^T Gamma
// satisfy sum_j <Gamma_j, R_j> = sum_kj <T~_kj, K_kj> = tr Y = (PMM : V^-1) / 2; 1 to 3
// processes.
TEST_F(store_test, ProjectedThreeIndexDensityIdentities) {
  const int No = 2, Natom = 3, M = 3;
  loc_orbital_header h;
  h.owner = true, h.No = No, h.nbs = Natom, h.nfs = 2;
  h.boff = {0, 2, 3, 5}, h.foff = {0, 2, 3};
  const std::vector<std::vector<int>> atoms = {{0, 1}, {1, 2}}, fits = {{0, 1}, {1}};
  for (int o = 0; o < No; ++o)
    if (o % mp_nodes() == mp_node()) h.orb.push_back(o);
  h.rows = static_cast<int>(h.orb.size());
  h.nlist.resize(std::max(h.rows, 0), Natom);
  h.mlist.resize(std::max(h.rows, 0), 2);
  h.off = {0};
  for (int c = 0; c < h.rows; ++c) {
    const int o = h.orb[c];
    for (int a : atoms[o]) h.nlist.row(c)[h.nlist.count[c]++] = a;
    for (int f : fits[o]) h.mlist.row(c)[h.mlist.count[c]++] = f;
    h.off.push_back(h.off.back() + h.chunk_rows(c) * h.chunk_cols(c));
  }
  loc_write_orbital_header("Imva", h);
  vec R(static_cast<std::size_t>(std::max(h.off.back(), 1)), 0.0);
  for (int c = 0; c < h.rows; ++c)
    for (int e = h.off[c]; e < h.off[c + 1]; ++e) R[e] = value(5, h.orb[c], 0, e - h.off[c], 0);
  dic_alloc("Rmva", 8 * static_cast<std::int64_t>(R.size()));
  dic_write("Rmva", 0, R.data(), 8 * static_cast<std::int64_t>(R.size()));
  const auto vinv = [](int r, int c) { return r == c ? 2.0 + r : 0.3; };
  put_packed("VMM", M, vinv);
  if (mp_master()) {
    const std::vector<int> k = {2, 2, 0, 1, -1, 1, 2, -1};
    dic_alloc("loc_Kro", 4 * static_cast<std::int64_t>(k.size()));
    dic_write("loc_Kro", 0, k.data(), 4 * static_cast<std::int64_t>(k.size()));
  }
  testing::capture_stdout(
      [&] { loc_pao_pair_integrals("Rnnoo", "Innoo", "Rmva", "Imva", "VMM", "loc_Kro"); });
  const loc_pao_pair_index p = loc_read_pao_pair_index("Innoo", false);
  const std::int64_t size = p.offset.back();
  vec T(static_cast<std::size_t>(std::max<std::int64_t>(size, 1)));
  for (std::size_t e = 0; e < T.size(); ++e) T[e] = std::sin(0.4 + 0.9 * e + 0.5 * mp_node());
  dic_alloc("Tnnoo", 8 * static_cast<std::int64_t>(T.size()));
  dic_write("Tnnoo", 0, T.data(), 8 * static_cast<std::int64_t>(T.size()));
  const vec K = read_all_pao("Rnnoo", size);
  double tk = 0;
  for (int c = 0; c < p.nown; ++c)
    for (int i = 0; i < No; ++i) {
      const std::int64_t o = p.offset[i + No * c];
      const int n = static_cast<int>(std::lround(std::sqrt(p.offset[i + No * c + 1] - o)));
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r)
          tk += (2 * T[o + r + n * q] - T[o + q + n * r]) * K[o + r + n * q];
    }
  loc_pao_three_index_density("Tnnoo", "Pmva", "Rmva", "Imva", "PMM", "VMM", "loc_Kro");
  const vec G = read_all_pao("Pmva", h.off.back());
  double gr = 0;
  for (int e = 0; e < h.off.back(); ++e) gr += G[e] * R[e];
  testing::capture_stdout([&] { loc_gradient_Ynv("Pmva", "Imva", "Rmva", "Imva", "loc_Yvv"); });
  mp_sum(&tk, 1);
  mp_sum(&gr, 1);
  if (mp_master()) {
    EXPECT_GT(std::fabs(tk), 1e-3);
    EXPECT_NEAR(gr, tk, 1e-12);
    vec Y(25), P(packed_size(M));
    dic_read("loc_Yvv", 0, Y.data(), 8 * 25);
    dic_read("PMM", 0, P.data(), 8 * static_cast<std::int64_t>(P.size()));
    double trace = 0, pv = 0;
    for (int m = 0; m < 5; ++m) trace += Y[m + 5 * m];
    for (int r = 0; r < M; ++r)
      for (int c = 0; c <= r; ++c) pv += (r == c ? 1 : 2) * P[packed_slot(r, c)] * vinv(r, c);
    EXPECT_NEAR(trace, tk, 1e-12);
    EXPECT_NEAR(pv / 2, tk, 1e-12);
    for (const char* name : {"loc_Yvv", "PMM"}) dic_free(name);
  }
  dic_free("Pmva");
  dic_free("Tnnoo");
  dic_free("Rnnoo");
  dic_free("Innoo");
  if (mp_master())
    for (const char* name : {"loc_Kro", "VMM"}) dic_free(name);
  dic_free("Rmva");
  dic_free("Imva");
}

// E(C) = 4 <P, Y> + <P^T S P, W> + <P^T F P, D> with P = 1 - C_o C_o^T S: the rotation of
// occupied i into virtual a by t changes E by 4 t C_a^T (G_i) with G = corr_local_matrices of
// Z' = loc_pao_projector_gradient. N = 40 takes the products of mat_mult over every node.
TEST_F(store_test, ProjectorGradientAgainstRotations) {
  const int N = 40, Na = 7;
  const auto at = [N](int r, int c) { return static_cast<std::size_t>(r + i64{N} * c); };
  // S positive definite, F, W, D symmetric, Y general; C S-orthonormal (Gram-Schmidt).
  vec S(N * N), F(N * N), W(N * N), D(N * N), Y(N * N), C(N * N);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) {
      const int hi = std::max(r, c), lo = std::min(r, c);
      S[at(r, c)] = (r == c ? 2.0 : 0.0) + 0.3 * std::exp(-0.2 * (hi - lo)) * std::cos(0.1 * lo);
      F[at(r, c)] = value(1, 0, 0, hi, lo);
      W[at(r, c)] = value(2, 0, 0, hi, lo);
      D[at(r, c)] = value(3, 0, 0, hi, lo);
      Y[at(r, c)] = value(4, 0, 0, r, c);
      C[at(r, c)] = (r == c ? 1.0 : 0.0) + 0.2 * value(5, 0, 0, r, c);
    }
  const auto sdot = [&](const double* u, const double* v) {
    double sum = 0;
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) sum += u[r] * S[at(r, c)] * v[c];
    return sum;
  };
  for (int k = 0; k < N; ++k) {
    double* ck = C.data() + i64{N} * k;
    for (int l = 0; l < k; ++l) {
      const double* cl = C.data() + i64{N} * l;
      const double o = sdot(cl, ck);
      for (int r = 0; r < N; ++r) ck[r] -= o * cl[r];
    }
    const double norm = std::sqrt(sdot(ck, ck));
    for (int r = 0; r < N; ++r) ck[r] /= norm;
  }
  const auto projector = [&](const vec& U) {
    vec P(N * N);
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) {
        double sum = 0;
        for (int k = 0; k < Na; ++k)
          for (int q = 0; q < N; ++q) sum += U[at(r, k)] * U[at(q, k)] * S[at(q, c)];
        P[at(r, c)] = (r == c ? 1.0 : 0.0) - sum;
      }
    return P;
  };
  const auto energy = [&](const vec& U) {
    const vec P = projector(U);
    vec SP(N * N, 0.0), FP(N * N, 0.0);
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c)
        for (int q = 0; q < N; ++q) {
          SP[at(r, c)] += S[at(r, q)] * P[at(q, c)];
          FP[at(r, c)] += F[at(r, q)] * P[at(q, c)];
        }
    double e = 0;
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) {
        e += 4 * P[at(r, c)] * Y[at(r, c)];
        for (int q = 0; q < N; ++q)
          e += P[at(q, r)] * (SP[at(q, c)] * W[at(r, c)] + FP[at(q, c)] * D[at(r, c)]);
      }
    return e;
  };
  const auto packed = [&](const char* name, const vec& M) {
    vec p(packed_size(N));
    for (int r = 0; r < N; ++r)
      for (int c = 0; c <= r; ++c) p[packed_slot(r, c)] = M[at(r, c)];
    dic_alloc(name, 8 * i64{packed_size(N)});
    dic_write(name, 0, p.data(), 8 * i64{packed_size(N)});
  };
  if (mp_master()) {
    packed("S", S), packed("F", F), packed("W", W), packed("D", D);
    const vec P = projector(C);
    for (const auto& [name, M] :
         {std::pair<const char*, const vec*>{"Y", &Y}, {"C", &C}, {"P", &P}}) {
      dic_alloc(name, 8 * i64{N} * N);
      dic_write(name, 0, M->data(), 8 * i64{N} * N);
    }
  }
  loc_pao_projector_gradient("Znv", "Y", "S", "F", "P", "W", "D", N);
  testing::capture_stdout([&] { corr_local_matrices("Zno", "C", "S", "Znv", N, Na); });
  if (!mp_master()) return;
  vec G(static_cast<std::size_t>(i64{N} * Na));
  dic_read("Zno", 0, G.data(), 8 * i64{N} * Na);
  const double h = 1e-4;
  double worst = 0, largest = 0;
  for (int i : {0, 3, Na - 1})
    for (int a : {Na, Na + 5, N - 1}) {
      const auto rotated = [&](double t) {
        vec U = C;
        for (int r = 0; r < N; ++r) {
          U[at(r, i)] = std::cos(t) * C[at(r, i)] + std::sin(t) * C[at(r, a)];
          U[at(r, a)] = std::cos(t) * C[at(r, a)] - std::sin(t) * C[at(r, i)];
        }
        return energy(U);
      };
      const double d = (rotated(h) - rotated(-h)) / (2 * h);
      double y = 0;
      for (int r = 0; r < N; ++r) y += C[at(r, a)] * G[static_cast<std::size_t>(r + i64{N} * i)];
      worst = std::max(worst, std::abs(4 * y - d));
      largest = std::max(largest, std::abs(d));
    }
  EXPECT_GT(largest, 1.0);
  EXPECT_LT(worst, 1e-6 * largest);
}

} // namespace
} // namespace molvane
