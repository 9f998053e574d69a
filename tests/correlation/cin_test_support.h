// Shared by the spin-orbital kernel tests: random real-orbital integrals, determinants as
// occupation bit strings with creation and annihilation operators, the matrix of H - E_ref
// between given determinants by second quantisation, and the kernels' integral blocks.
#pragma once

#include "correlation/ci/cin_kernels.h"
#include "correlation/ci/detci_strings.h"
#include "tests/test_support.h"

#include <cstdint>
#include <map>
#include <vector>

namespace molvane::cin_test {

using i64 = std::int64_t;
using testing::random_values;

inline i64 npairs(int n) {
  return n < 2 ? 0 : i64{n} * (n - 1) / 2;
}
inline i64 packed(i64 p, i64 q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
}

// Random real-orbital integrals over n spin orbitals: a symmetric Fock matrix and <pq||rs> =
// (pr|qs) - (ps|qr) from an eight-fold symmetric (pq|rs).
struct model {
  int n;
  std::vector<double> f, eri; // f[p n + q]; eri[((p n + q) n + r) n + s] = (pq|rs)
  model(int n_, unsigned seed) : n(n_), f(n_ * n_), eri(std::size_t(n_) * n_ * n_ * n_) {
    const auto rf = random_values(f.size(), seed);
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) f[p * n + q] = 0.5 * (rf[p * n + q] + rf[q * n + p]);
    const auto re = random_values(eri.size(), seed + 1, 0.3);
    auto at = [&](int p, int q, int r, int s) { return re[((p * n + q) * n + r) * n + s]; };
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r)
          for (int s = 0; s < n; ++s)
            eri[((p * n + q) * n + r) * n + s] =
                (at(p, q, r, s) + at(q, p, r, s) + at(p, q, s, r) + at(q, p, s, r) +
                 at(r, s, p, q) + at(s, r, p, q) + at(r, s, q, p) + at(s, r, q, p)) /
                8;
  }
  double chem(int p, int q, int r, int s) const { return eri[((p * n + q) * n + r) * n + s]; }
  double anti(int p, int q, int r, int s) const { return chem(p, r, q, s) - chem(p, s, q, r); }
};

// A determinant: sign times the occupation bit string; sign 0 is the zero vector.
struct det {
  int sign;
  unsigned bits;
};
inline det annihilate(det d, int p) {
  if (d.sign == 0 || !(d.bits >> p & 1u)) return {0, 0};
  const int below = __builtin_popcount(d.bits & ((1u << p) - 1));
  return {below % 2 ? -d.sign : d.sign, d.bits & ~(1u << p)};
}
inline det create(det d, int p) {
  if (d.sign == 0 || (d.bits >> p & 1u)) return {0, 0};
  const int below = __builtin_popcount(d.bits & ((1u << p) - 1));
  return {below % 2 ? -d.sign : d.sign, d.bits | (1u << p)};
}

// The CISD space of No occupied and Nv virtual orbitals (orbital No + a for virtual a): the
// reference, |i^a> = a+ i |0> at 1 + (i, a), |ij^ab> = a+ b+ j i |0> at 1 + No Nv + pair(i, j)
// Pv + pair(a, b), i > j, a > b.
inline std::vector<det> cisd_space(int No, int Nv) {
  const det ref{1, (1u << No) - 1};
  std::vector<det> space{ref};
  for (int i = 0; i < No; ++i)
    for (int a = 0; a < Nv; ++a) space.push_back(create(annihilate(ref, i), No + a));
  for (int i = 1; i < No; ++i)
    for (int j = 0; j < i; ++j)
      for (int a = 1; a < Nv; ++a)
        for (int b = 0; b < a; ++b)
          space.push_back(create(create(annihilate(annihilate(ref, i), j), No + b), No + a));
  return space;
}

// <I| H |J> - E_ref delta_IJ with H = sum h_pq p+ q + 1/4 sum <pq||rs> p+ q+ s r and h = f -
// sum_i <pi||qi>.
inline std::vector<double> second_quantised(const model& m, int No, const std::vector<det>& space) {
  const int n = m.n;
  std::vector<double> h(n * n);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) {
      h[p * n + q] = m.f[p * n + q];
      for (int i = 0; i < No; ++i) h[p * n + q] -= m.anti(p, i, q, i);
    }
  const std::size_t dim = space.size();
  std::vector<double> H(dim * dim, 0.0);
  for (std::size_t J = 0; J < dim; ++J) {
    std::map<unsigned, double> out;
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) {
        const det d = create(annihilate(space[J], q), p);
        if (d.sign != 0) out[d.bits] += d.sign * h[p * n + q];
      }
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r)
          for (int s = 0; s < n; ++s) {
            const det d = create(create(annihilate(annihilate(space[J], r), s), q), p);
            if (d.sign != 0) out[d.bits] += 0.25 * d.sign * m.anti(p, q, r, s);
          }
    for (std::size_t I = 0; I < dim; ++I) {
      const auto it = out.find(space[I].bits);
      if (it != out.end()) H[I * dim + J] = space[I].sign * it->second;
    }
  }
  const double e_ref = H[0];
  for (std::size_t I = 0; I < dim; ++I) H[I * dim + I] -= e_ref;
  return H;
}

// The kernels' integral and Fock blocks of a model.
struct blocks {
  std::vector<double> Foo, Fvv, Fov, oooo, oovv, vvvv, K, ooov, ovvv, eo, ev;
  blocks(const model& m, int No, int Nv) {
    const i64 Po = npairs(No), Pv = npairs(Nv), nov = i64{No} * Nv;
    auto V = [&](int p) { return No + p; };
    for (int i = 0; i < No; ++i)
      for (int j = 0; j <= i; ++j) Foo.push_back(m.f[i * m.n + j]);
    for (int a = 0; a < Nv; ++a)
      for (int b = 0; b <= a; ++b) Fvv.push_back(m.f[V(a) * m.n + V(b)]);
    for (int i = 0; i < No; ++i)
      for (int a = 0; a < Nv; ++a) Fov.push_back(m.f[i * m.n + V(a)]);
    for (int i = 0; i < No; ++i) eo.push_back(m.f[i * m.n + i]);
    for (int a = 0; a < Nv; ++a) ev.push_back(m.f[V(a) * m.n + V(a)]);
    std::vector<std::pair<int, int>> op, vp;
    for (int i = 1; i < No; ++i)
      for (int j = 0; j < i; ++j) op.emplace_back(i, j);
    for (int a = 1; a < Nv; ++a)
      for (int b = 0; b < a; ++b) vp.emplace_back(a, b);
    for (i64 P = 0; P < Po; ++P)
      for (i64 Q = 0; Q <= P; ++Q)
        oooo.push_back(m.anti(op[P].first, op[P].second, op[Q].first, op[Q].second));
    for (i64 P = 0; P < Po; ++P)
      for (i64 Q = 0; Q < Pv; ++Q)
        oovv.push_back(m.anti(op[P].first, op[P].second, V(vp[Q].first), V(vp[Q].second)));
    for (i64 P = 0; P < Pv; ++P)
      for (i64 Q = 0; Q <= P; ++Q)
        vvvv.push_back(m.anti(V(vp[P].first), V(vp[P].second), V(vp[Q].first), V(vp[Q].second)));
    for (i64 P = 0; P < nov; ++P)
      for (i64 Q = 0; Q <= P; ++Q) {
        const int i = int(P / Nv), a = int(P % Nv), j = int(Q / Nv), b = int(Q % Nv);
        K.push_back(m.anti(V(a), j, i, V(b)));
      }
    for (int k = 0; k < No; ++k)
      for (int a = 0; a < Nv; ++a)
        for (i64 P = 0; P < Po; ++P) ooov.push_back(m.anti(op[P].first, op[P].second, k, V(a)));
    for (int i = 0; i < No; ++i)
      for (int a = 0; a < Nv; ++a)
        for (i64 Q = 0; Q < Pv; ++Q)
          ovvv.push_back(m.anti(i, V(a), V(vp[Q].first), V(vp[Q].second)));
  }
};

// The determinants of levels 0 .. n in block order: |H, P> = p_{L-1}+ ... p_0+ h_0 ... h_{L-1}
// |0>, hole strings slower, both in rank (stepping) order.
inline std::vector<det> level_space(int No, int Nv, int n, std::vector<i64>& offsets) {
  const det ref{1, (1u << No) - 1};
  std::vector<det> space;
  for (int L = 0; L <= n; ++L) {
    offsets.push_back(static_cast<i64>(space.size()));
    int hb[16], pb[16];
    int* h = detci_first_string(hb, L, No);
    do {
      int* p = detci_first_string(pb, L, Nv);
      do {
        det d = ref;
        for (int k = L - 1; k >= 0; --k) d = annihilate(d, h[k]);
        for (int k = 0; k < L; ++k) d = create(d, No + p[k]);
        space.push_back(d);
      } while (detci_next_string(p, L));
    } while (detci_next_string(h, L));
  }
  offsets.push_back(static_cast<i64>(space.size()));
  return space;
}

// sigma = (H - E_ref) c over levels 0 .. n from the level kernels.
inline std::vector<double> level_product(const blocks& b, const std::vector<double>& c,
                                         const std::vector<i64>& at, int No, int Nv, int n) {
  std::vector<double> s(c.size(), 0.0);
  auto S = [&](int L) { return s.data() + at[L]; };
  auto C = [&](int L) { return c.data() + at[L]; };
  for (int L = 0; L <= n; ++L) {
    cin_level_oo_term(S(L), b.Foo.data(), C(L), No, Nv, L);
    cin_level_vv_term(S(L), b.Fvv.data(), C(L), No, Nv, L);
    cin_level_ring_term(S(L), b.K.data(), C(L), No, Nv, L);
    cin_level_oooo_term(S(L), b.oooo.data(), C(L), No, Nv, L);
    cin_level_vvvv_term(S(L), b.vvvv.data(), C(L), No, Nv, L);
    if (L >= 1) {
      cin_level_up1_fov(S(L), b.Fov.data(), C(L - 1), No, Nv, L);
      cin_level_up1_ooov(S(L), b.ooov.data(), C(L - 1), No, Nv, L);
      cin_level_up1_ovvv(S(L), b.ovvv.data(), C(L - 1), No, Nv, L);
    }
    if (L >= 2) cin_level_up2_oovv(S(L), b.oovv.data(), C(L - 2), No, Nv, L);
    if (L < n) {
      cin_level_down1_fov(S(L), b.Fov.data(), C(L + 1), No, Nv, L + 1);
      cin_level_down1_ooov(S(L), b.ooov.data(), C(L + 1), No, Nv, L + 1);
      cin_level_down1_ovvv(S(L), b.ovvv.data(), C(L + 1), No, Nv, L + 1);
    }
    if (L < n - 1) cin_level_down2_oovv(S(L), b.oovv.data(), C(L + 2), No, Nv, L + 2);
  }
  return s;
}

} // namespace molvane::cin_test
