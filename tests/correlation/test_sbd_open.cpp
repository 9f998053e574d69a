// The open-shell spin-blocked kernels (sbd_open.h) against the spin-orbital formulas on a tiny
// random case: integrals from a random two-electron tensor over the spin orbitals of both spins
// (so that every record's relation to the others holds), amplitudes antisymmetric and
// spin-conserving, 3 + 2 occupied and 3 + 4 virtual orbitals (fewer beta rows than three
// processes). One table row per kernel: the records it changes against a dense reference. The
// transformation of water's stored integrals (4 alpha, 3 beta occupied, the beta coefficients
// random) against the integrals of the dense AO tensor. On 1, 2 and 3 processes.
#include "correlation/stored_doubles/sbd_open.h"
#include "integrals/two_electron/sint_transform.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class StoredDoublesOpen : public store_test {};

constexpr int noa = 3, nob = 2, nva = 3, nvb = 4;
constexpr int O = noa + nob, V = nva + nvb, N = O + V;

// Spin orbitals: occupied I < O (alpha first), virtual A < V (alpha first); as one index set of
// N orbitals, the occupied first.
int spin_o(int I) {
  return I >= noa;
}
int spin_v(int A) {
  return A >= nva;
}
int spin_n(int p) {
  return p < O ? spin_o(p) : spin_v(p - O);
}

// A random tensor (pq|rs) over the N orbitals: real, with the eight-fold symmetry, zero unless
// s_p = s_q and s_r = s_s.
vec random_integrals(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  vec x(static_cast<std::size_t>(N) * N * N * N), g(x.size(), 0.0);
  for (double& v : x) v = u(gen);
  const auto at = [](int p, int q, int r, int s) { return ((i64{p} * N + q) * N + r) * N + s; };
  for (int p = 0; p < N; ++p)
    for (int q = 0; q < N; ++q)
      for (int r = 0; r < N; ++r)
        for (int s = 0; s < N; ++s) {
          if (spin_n(p) != spin_n(q) || spin_n(r) != spin_n(s)) continue;
          g[at(p, q, r, s)] =
              (x[at(p, q, r, s)] + x[at(q, p, r, s)] + x[at(p, q, s, r)] + x[at(q, p, s, r)] +
               x[at(r, s, p, q)] + x[at(s, r, p, q)] + x[at(r, s, q, p)] + x[at(s, r, q, p)]) /
              8.0;
        }
  return g;
}

// Dense spin-orbital doubles x[I][J][A][B] (occupied pair, virtual pair).
struct doubles {
  vec x = vec(static_cast<std::size_t>(O) * O * V * V, 0.0);
  double& operator()(int I, int J, int A, int B) { return x[((i64{I} * O + J) * V + A) * V + B]; }
  double operator()(int I, int J, int A, int B) const {
    return x[((i64{I} * O + J) * V + A) * V + B];
  }
};

doubles random_amplitudes(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  doubles t;
  for (int I = 0; I < O; ++I)
    for (int J = I + 1; J < O; ++J)
      for (int A = 0; A < V; ++A)
        for (int B = A + 1; B < V; ++B) {
          if (spin_o(I) != spin_v(A) || spin_o(J) != spin_v(B)) continue;
          const double v = u(gen);
          t(I, J, A, B) = v, t(J, I, A, B) = -v, t(I, J, B, A) = -v, t(J, I, B, A) = v;
        }
  return t;
}

// The record's values (global order) for rows r < R of B blocks of P x Q: f(r, j, x, y).
vec record_values(int R, int B, int P, int Q, const std::function<double(int, int, int, int)>& f) {
  vec v;
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < B; ++j)
      for (int x = 0; x < P; ++x)
        for (int y = 0; y < Q; ++y) v.push_back(f(r, j, x, y));
  return v;
}

// The three blocks of doubles as records: pp [i][j][a][b], qq [I][J][A][B], pq [J][i][B][a].
const test_record pp_shape(std::string name) {
  return {std::move(name), nva, nva, noa, noa, 1};
}
const test_record qq_shape(std::string name) {
  return {std::move(name), nvb, nvb, nob, nob, 1};
}
const test_record pq_shape(std::string name) {
  return {std::move(name), nvb, nva, noa, nob, 1};
}
const test_record qp_shape(std::string name) {
  return {std::move(name), nva, nvb, nob, noa, 1};
}
// Block k of d: pp, qq, pq ([J][i][B][a]) or qp ([i][J][a][B]).
vec block_values(const doubles& d, int k) {
  if (k == 0)
    return record_values(noa, noa, nva, nva,
                         [&](int i, int j, int a, int b) { return d(i, j, a, b); });
  if (k == 1)
    return record_values(nob, nob, nvb, nvb, [&](int I, int J, int A, int B) {
      return d(noa + I, noa + J, nva + A, nva + B);
    });
  if (k == 2)
    return record_values(nob, noa, nvb, nva,
                         [&](int J, int i, int B, int a) { return d(i, noa + J, a, nva + B); });
  return record_values(noa, nob, nva, nvb,
                       [&](int i, int J, int a, int B) { return d(i, noa + J, a, nva + B); });
}
// The blocks pp, qq, pq and, with a name for it, qp.
std::vector<test_record> block_shapes(const sbd_spin_names& X, std::string_view qp) {
  std::vector<test_record> r = {pp_shape(std::string(X.pp)), qq_shape(std::string(X.qq)),
                                pq_shape(std::string(X.pq))};
  if (!qp.empty()) r.push_back(qp_shape(std::string(qp)));
  return r;
}
void put_doubles(const sbd_spin_names& X, const doubles& d, std::string_view qp = "") {
  const std::vector<test_record> shapes = block_shapes(X, qp);
  for (std::size_t k = 0; k < shapes.size(); ++k)
    put_record(shapes[k], block_values(d, static_cast<int>(k)));
}
// The largest difference of the records from the blocks of d.
double doubles_error(const sbd_spin_names& X, const doubles& d, std::string_view qp = "") {
  const std::vector<test_record> shapes = block_shapes(X, qp);
  double e = 0.0;
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    const vec got = gather_record(shapes[k]), want = block_values(d, static_cast<int>(k));
    for (std::size_t q = 0; q < got.size(); ++q) e = std::max(e, std::abs(got[q] - want[q]));
  }
  return e;
}

struct counts {
  int noa, nob, nva, nvb;
};

// The ten integral records of sbd_transform_aibj_u, in their order of creation, from the
// integrals c(p, q, r, s) over one index set of the alpha and beta occupied, then the alpha and
// beta virtual orbitals.
std::vector<std::pair<test_record, vec>>
integral_records(const counts& k, const std::function<double(int, int, int, int)>& c) {
  const int o = k.noa + k.nob;
  const auto oa = [&](int i) { return i; };
  const auto ob = [&](int I) { return k.noa + I; };
  const auto va = [&](int a) { return o + a; };
  const auto vb = [&](int A) { return o + k.nva + A; };
  const auto anti = [&](int p, int q, int r, int s) { return c(p, r, q, s) - c(p, s, q, r); };
  const int na = k.noa, nb = k.nob, ua = k.nva, ub = k.nvb;
  std::vector<std::pair<test_record, vec>> r;
  const auto add = [&](const char* name, int P, int Q, int B, int R,
                       const std::function<double(int, int, int, int)>& f) {
    r.emplace_back(test_record{name, P, Q, B, R, 1}, record_values(R, B, P, Q, f));
  };
  add("Roooopp", na, na, na, na,
      [&](int i, int j, int x, int y) { return anti(oa(x), oa(y), oa(i), oa(j)); });
  add("Rooooqq", nb, nb, nb, nb,
      [&](int i, int j, int x, int y) { return anti(ob(x), ob(y), ob(i), ob(j)); });
  add("Roooopq", nb, na, na, nb,
      [&](int J, int i, int L, int x) { return c(oa(x), oa(i), ob(L), ob(J)); });
  add("Rvovopp", ua, ua, na, na,
      [&](int i, int j, int a, int b) { return anti(va(a), va(b), oa(i), oa(j)); });
  add("Rvovoqq", ub, ub, nb, nb,
      [&](int i, int j, int a, int b) { return anti(vb(a), vb(b), ob(i), ob(j)); });
  add("Rvovopq", ub, ua, na, nb,
      [&](int J, int i, int B, int a) { return c(va(a), oa(i), vb(B), ob(J)); });
  add("Rvvoopp", ua, ua, na, na, [&](int i, int j, int a, int b) {
    return c(va(a), va(b), oa(i), oa(j)) - c(va(a), oa(i), va(b), oa(j));
  });
  add("Rvvooqp", ub, ub, na, na,
      [&](int i, int j, int A, int B) { return c(vb(A), vb(B), oa(i), oa(j)); });
  add("Rvvooqq", ub, ub, nb, nb, [&](int i, int j, int a, int b) {
    return c(vb(a), vb(b), ob(i), ob(j)) - c(vb(a), ob(i), vb(b), ob(j));
  });
  add("Rvvoopq", ua, ua, nb, nb,
      [&](int J, int I, int a, int b) { return c(va(a), va(b), ob(I), ob(J)); });
  return r;
}

// The alpha-row twins of the mixed (oo|oo) and (vo|vo) records (sbd_transform_aibj_u2):
// Rooooqp [i][J][k][L] = (ki|LJ), Rvovoqp [i][J][a][B] = (ai|BJ).
std::vector<std::pair<test_record, vec>>
twin_records(const counts& k, const std::function<double(int, int, int, int)>& c) {
  const int o = k.noa + k.nob;
  std::vector<std::pair<test_record, vec>> r;
  r.emplace_back(test_record{"Rooooqp", k.noa, k.nob, k.nob, k.noa, 1},
                 record_values(k.noa, k.nob, k.noa, k.nob, [&](int i, int J, int x, int L) {
                   return c(x, i, k.noa + L, k.noa + J);
                 }));
  r.emplace_back(test_record{"Rvovoqp", k.nva, k.nvb, k.nob, k.noa, 1},
                 record_values(k.noa, k.nob, k.nva, k.nvb, [&](int i, int J, int a, int B) {
                   return c(o + a, i, o + k.nva + B, k.noa + J);
                 }));
  return r;
}

struct random_system {
  vec g = random_integrals(5);
  static i64 at(int p, int q, int r, int s) { return ((i64{p} * N + q) * N + r) * N + s; }
  // (pq|rs) over the one index set, <PQ||RS> = (PR|QS) - (PS|QR).
  double c(int p, int q, int r, int s) const { return g[at(p, q, r, s)]; }
  double anti(int p, int q, int r, int s) const { return c(p, r, q, s) - c(p, s, q, r); }
  void put() const {
    const auto f = [&](int p, int q, int r, int s) { return c(p, q, r, s); };
    for (const auto& [record, values] : integral_records({noa, nob, nva, nvb}, f))
      put_record(record, values);
    for (const auto& [record, values] : twin_records({noa, nob, nva, nvb}, f))
      put_record(record, values);
  }
  // <IJ||AB>, <IJ||KL>, <KB||CJ> over the spin orbitals.
  static int O_(int I) { return I; }
  static int V_(int A) { return O + A; }
  double oovv(int I, int J, int A, int B) const { return anti(O_(I), O_(J), V_(A), V_(B)); }
  double oooo(int I, int J, int K, int L) const { return anti(O_(I), O_(J), O_(K), O_(L)); }
  double ovvo(int K, int B, int C, int J) const { return anti(O_(K), V_(B), V_(C), O_(J)); }
};

const sbd_spin_names Rn{"Rvovopp", "Rvovoqq", "Rvovopq"}, Tn{"Tvovopp", "Tvovoqq", "Tvovopq"},
    Gn{"Gvovopp", "Gvovoqq", "Gvovopq"};

// The quadratic terms of CCD over the spin orbitals: the ring W_mbej, F_mj, F_be and tau t in
// the result, 1/4 sum_klcd <kl||cd> t_ij^cd t_kl^ab in `ladder`.
doubles quadratic(const random_system& s, const doubles& t, doubles& ladder) {
  doubles g, w; // w[m][j][b][e] = W_mbej
  vec Foo(O * O, 0.0), Fvv(V * V, 0.0);
  double tau = 0.0;
  for (int m = 0; m < O; ++m)
    for (int n = 0; n < O; ++n)
      for (int e = 0; e < V; ++e)
        for (int f = 0; f < V; ++f) tau += 0.25 * s.oovv(m, n, e, f) * t(m, n, e, f);
  for (int m = 0; m < O; ++m)
    for (int j = 0; j < O; ++j)
      for (int n = 0; n < O; ++n)
        for (int e = 0; e < V; ++e)
          for (int f = 0; f < V; ++f) Foo[m * O + j] += 0.5 * s.oovv(m, n, e, f) * t(j, n, e, f);
  for (int b = 0; b < V; ++b)
    for (int e = 0; e < V; ++e)
      for (int m = 0; m < O; ++m)
        for (int n = 0; n < O; ++n)
          for (int f = 0; f < V; ++f) Fvv[b * V + e] -= 0.5 * t(m, n, b, f) * s.oovv(m, n, e, f);
  for (int m = 0; m < O; ++m)
    for (int j = 0; j < O; ++j)
      for (int b = 0; b < V; ++b)
        for (int e = 0; e < V; ++e) {
          double x = 0.0;
          for (int n = 0; n < O; ++n)
            for (int f = 0; f < V; ++f) x -= 0.5 * t(j, n, f, b) * s.oovv(m, n, e, f);
          w(m, j, b, e) = x;
        }
  doubles ring;
  for (int i = 0; i < O; ++i)
    for (int j = 0; j < O; ++j)
      for (int a = 0; a < V; ++a)
        for (int b = 0; b < V; ++b) {
          double x = 0.0;
          for (int m = 0; m < O; ++m)
            for (int e = 0; e < V; ++e) x += t(i, m, a, e) * w(m, j, b, e);
          ring(i, j, a, b) = x;
        }
  for (int i = 0; i < O; ++i)
    for (int j = 0; j < O; ++j)
      for (int a = 0; a < V; ++a)
        for (int b = 0; b < V; ++b) {
          double x = tau * t(i, j, a, b) + ring(i, j, a, b) - ring(j, i, a, b) - ring(i, j, b, a) +
                     ring(j, i, b, a);
          for (int m = 0; m < O; ++m)
            x -= t(i, m, a, b) * Foo[m * O + j] - t(j, m, a, b) * Foo[m * O + i];
          for (int e = 0; e < V; ++e)
            x += t(i, j, a, e) * Fvv[b * V + e] - t(i, j, b, e) * Fvv[a * V + e];
          double y = 0.0;
          for (int k = 0; k < O; ++k)
            for (int l = 0; l < O; ++l)
              for (int c = 0; c < V; ++c)
                for (int d = 0; d < V; ++d)
                  y += 0.25 * s.oovv(k, l, c, d) * t(i, j, c, d) * t(k, l, a, b);
          g(i, j, a, b) = x;
          ladder(i, j, a, b) = y;
        }
  return g;
}

TEST_F(StoredDoublesOpen, KernelsAgainstSpinOrbitalFormulas) {
  // Orbital energies: alpha from index 1 (Nc = 1) noa + nva values, beta nob + nvb.
  vec ea(1 + noa + nva), eb(1 + nob + nvb);
  for (std::size_t k = 0; k < ea.size(); ++k) ea[k] = -1.0 + 0.31 * k;
  for (std::size_t k = 0; k < eb.size(); ++k) eb[k] = -0.9 + 0.27 * k;
  if (mp_master()) {
    dic_alloc("ea", 8 * i64(ea.size()));
    dic_write("ea", 0, ea.data(), 8 * i64(ea.size()));
    dic_alloc("eb", 8 * i64(eb.size()));
    dic_write("eb", 0, eb.data(), 8 * i64(eb.size()));
  }
  const random_system s;
  s.put();
  const doubles t = random_amplitudes(7), g0 = random_amplitudes(8);
  put_doubles(Tn, t, "Tvovoqp");
  const auto e_o = [&](int I) { return I < noa ? ea[1 + I] : eb[1 + I - noa]; };
  const auto e_v = [&](int A) { return A < nva ? ea[1 + noa + A] : eb[1 + nob + A - nva]; };
  const auto delta = [&](int I, int J, int A, int B) { return e_v(A) + e_v(B) - e_o(I) - e_o(J); };
  const auto each = [](auto&& f) {
    for (int I = 0; I < O; ++I)
      for (int J = 0; J < O; ++J)
        for (int A = 0; A < V; ++A)
          for (int B = 0; B < V; ++B) f(I, J, A, B);
  };
  struct kernel_case {
    const char* name;
    std::function<void()> run;
    std::function<double(int, int, int, int)> added; // to g0
    double scale = 1.0;                              // of g0
    bool twins = false;                              // G and T with their qp blocks
  };
  doubles quad_ladder;
  const doubles quad = quadratic(s, t, quad_ladder);
  const auto ijkl = [&](int i, int j, int a, int b) {
    double x = 0.0;
    for (int k = 0; k < O; ++k)
      for (int l = 0; l < O; ++l) x += 0.5 * s.oooo(i, j, k, l) * t(k, l, a, b);
    return x;
  };
  const auto acik = [&](int i, int j, int a, int b) {
    const auto X = [&](int i_, int j_, int a_, int b_) {
      double x = 0.0;
      for (int k = 0; k < O; ++k)
        for (int c = 0; c < V; ++c) x += s.ovvo(k, b_, c, j_) * t(i_, k, a_, c);
      return x;
    };
    return X(i, j, a, b) - X(j, i, a, b) - X(i, j, b, a) + X(j, i, b, a);
  };
  const auto times_delta = [&](int i, int j, int a, int b) {
    return 2.0 * delta(i, j, a, b) * t(i, j, a, b);
  };
  const auto over_delta = [&](int i, int j, int a, int b) {
    return -t(i, j, a, b) / delta(i, j, a, b);
  };
  const auto three_t = [&](int i, int j, int a, int b) { return 3.0 * t(i, j, a, b); };
  const std::vector<kernel_case> cases = {
      {"sbd_term_ijkl_u",
       [] { sbd_term_ijkl_u(Gn, Tn, "Roooopp", "Rooooqq", "Roooopq", noa, nob, nva, nvb); }, ijkl},
      {"sbd_term_acik_u",
       [] {
         sbd_term_acik_u(Gn, Tn, "Rvvoopp", "Rvvooqq", "Rvvoopq", "Rvvooqp", "Rvovopq", noa, nob,
                         nva, nvb);
       },
       acik},
      {"sbd_cc_oooo_u, sbd_cc_term_oooo_u",
       [] {
         sbd_cc_oooo_u("Qoooopp", "Qooooqq", "Qoooopq", Rn, Tn, noa, nob, nva, nvb);
         sbd_cc_term_oooo_u(Gn, Tn, "Qoooopp", "Qooooqq", "Qoooopq", noa, nob, nva, nvb);
         for (const auto q : {"Qoooopq", "Qooooqq", "Qoooopp"}) dic_free(q);
       },
       [&](int i, int j, int a, int b) { return quad_ladder(i, j, a, b); }},
      {"sbd_cc_vovo_u, sbd_cc_term_vovo_u",
       [] {
         sbd_cc_vovo_u("Qvovopp", "Qvovoqq", "Qvovopq", "Qvovoqp", "Qvovop", "Qvovoq", Rn, Tn, noa,
                       nob, nva, nvb);
         sbd_cc_term_vovo_u(Gn, Tn, "Qvovopp", "Qvovoqq", "Qvovopq", "Qvovoqp", "Qvovop", "Qvovoq",
                            noa, nob, nva, nvb);
         for (const auto q : {"Qvovoq", "Qvovop", "Qvovoqp", "Qvovopq", "Qvovoqq", "Qvovopp"})
           dic_free(q);
       },
       [&](int i, int j, int a, int b) { return quad(i, j, a, b); }},
      {"sbd_denominators_u mode 1",
       [] { sbd_denominators_u(Gn, Tn, "ea", "eb", 1, noa, nob, nva, nvb, 1, 0.5, 2.0); },
       times_delta, 0.5},
      {"sbd_denominators_u mode -1",
       [] { sbd_denominators_u(Gn, Tn, "ea", "eb", 1, noa, nob, nva, nvb, -1, 1.0, -1.0); },
       over_delta},
      {"sbd_axpy_u", [] { sbd_axpy_u(Gn, Tn, -0.5, 3.0, noa, nob, nva, nvb); }, three_t, -0.5},
      // The twins, on the rows of each spin (alpha: the qp blocks, beta: pq).
      {"sbd_term_ijkl_u2",
       [] {
         sbd_term_ijkl_u2("Gvovopp", "Gvovoqp", "Tvovopp", "Tvovoqp", "Roooopp", "Rooooqp", nob,
                          noa, nvb, nva);
         sbd_term_ijkl_u2("Gvovoqq", "Gvovopq", "Tvovoqq", "Tvovopq", "Rooooqq", "Roooopq", noa,
                          nob, nva, nvb);
       },
       ijkl, 1.0, true},
      {"sbd_term_acik_u2",
       [] {
         sbd_term_acik_u2("Gvovopp", "Gvovoqp", "Tvovoqq", "Tvovopp", "Tvovoqp", "Rvvooqq",
                          "Rvvoopp", "Rvvooqp", "Rvvoopq", "Rvovoqp", nob, noa, nvb, nva);
         sbd_term_acik_u2("Gvovoqq", "Gvovopq", "Tvovopp", "Tvovoqq", "Tvovopq", "Rvvoopp",
                          "Rvvooqq", "Rvvoopq", "Rvvooqp", "Rvovopq", noa, nob, nva, nvb);
       },
       acik, 1.0, true},
      {"sbd_denominators_u2",
       [] {
         sbd_denominators_u2("Gvovopp", "Gvovoqp", "Tvovopp", "Tvovoqp", "eb", "ea", 1, nob, noa,
                             nvb, nva, 1, 0.5, 2.0);
         sbd_denominators_u2("Gvovoqq", "Gvovopq", "Tvovoqq", "Tvovopq", "ea", "eb", 1, noa, nob,
                             nva, nvb, 1, 0.5, 2.0);
       },
       times_delta, 0.5, true},
      {"sbd_axpy_u2",
       [] {
         sbd_axpy_u2("Gvovopp", "Gvovoqp", "Tvovopp", "Tvovoqp", -0.5, 3.0, nob, noa, nvb, nva);
         sbd_axpy_u2("Gvovoqq", "Gvovopq", "Tvovoqq", "Tvovopq", -0.5, 3.0, noa, nob, nva, nvb);
       },
       three_t, -0.5, true},
  };
  for (const kernel_case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string_view qp = k.twins ? "Gvovoqp" : "";
    put_doubles(Gn, g0, qp);
    k.run();
    doubles want;
    each([&](int i, int j, int a, int b) {
      want(i, j, a, b) = k.scale * g0(i, j, a, b) + k.added(i, j, a, b);
    });
    double big = 0.0;
    for (double v : want.x) big = std::max(big, std::abs(v));
    EXPECT_GT(big, 0.1);
    EXPECT_LE(doubles_error(Gn, want, qp), 1e-12 * std::max(1.0, big));
    if (k.twins) dic_free("Gvovoqp");
    for (const auto name : {"Gvovopq", "Gvovoqq", "Gvovopp"}) dic_free(name);
  }
  // Z := -X / D over a record that does not exist yet (created, never read), and the dots:
  // 1/4 over the same-spin blocks, the whole alpha-beta block once.
  sbd_denominators_u(Gn, Tn, "ea", "eb", 1, noa, nob, nva, nvb, -1, 0.0, -1.0);
  doubles first;
  each([&](int i, int j, int a, int b) { first(i, j, a, b) = -t(i, j, a, b) / delta(i, j, a, b); });
  EXPECT_LE(doubles_error(Gn, first), 1e-13);
  double d[3] = {-1, -1, -1};
  sbd_dot_u(Gn, Tn, &d[0], &d[1], &d[2], noa, nob, nva, nvb);
  double want[3] = {};
  each([&](int i, int j, int a, int b) {
    const int k = spin_o(i) == spin_o(j) ? spin_o(i) : 2;
    want[k] += 0.25 * first(i, j, a, b) * t(i, j, a, b);
  });
  if (mp_master())
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[k], want[k], 1e-13) << k;
  // The twins' dots: 1/4 over the same block, 1/2 over each copy of the mixed one.
  double same[2] = {-1, -1}, half[2] = {-1, -1};
  put_doubles(Gn, first, "Gvovoqp");
  sbd_dot_u2("Gvovopp", "Gvovoqp", "Tvovopp", "Tvovoqp", &same[0], &half[0], nob, noa, nvb, nva);
  sbd_dot_u2("Gvovoqq", "Gvovopq", "Tvovoqq", "Tvovopq", &same[1], &half[1], noa, nob, nva, nvb);
  if (mp_master()) {
    EXPECT_NEAR(same[0], want[0], 1e-13);
    EXPECT_NEAR(same[1], want[1], 1e-13);
    EXPECT_NEAR(half[0], 0.5 * want[2], 1e-13);
    EXPECT_NEAR(half[1], 0.5 * want[2], 1e-13);
  }
  dic_free("Gvovoqp");
  for (const auto name : {"Gvovopq", "Gvovoqq", "Gvovopp", "Tvovoqp", "Tvovopq", "Tvovoqq",
                          "Tvovopp", "Rvovoqp", "Rooooqp"})
    dic_free(name);
  for (const auto name : {"Rvvoopq", "Rvvooqq", "Rvvooqp", "Rvvoopp", "Rvovopq", "Rvovoqq",
                          "Rvovopp", "Roooopq", "Rooooqq", "Roooopp"})
    dic_free(name);
  if (mp_master()) {
    dic_free("eb");
    dic_free("ea");
  }
}

// The ten records from the stored integrals of water/cc-pVDZ against the dense AO tensor
// transformed with the same columns (the beta coefficients random, so that no spin mix-up of
// the columns can pass).
TEST_F(StoredDoublesOpen, TransformationAgainstDenseIntegrals) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n(), Nc = 1;
  const counts k{4, 3, n - Nc - 4, n - Nc - 3};
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  vec cb(static_cast<std::size_t>(n) * n);
  for (double& v : cb) v = u(gen);
  if (mp_master()) dic_write("Cb", 0, cb.data(), 8 * i64(cb.size())); // the SCF's record
  sint_transform_nnnj("Rnnnop", "VNNNN", "Ca", n, Nc, k.noa);
  sint_transform_nnnj("Rnnnoq", "VNNNN", "Cb", n, Nc, k.nob);
  sbd_transform_aibj_u("Roooopp", "Rooooqq", "Roooopq", "Rvovopp", "Rvovoqq", "Rvovopq", "Rvvoopp",
                       "Rvvooqq", "Rvvoopq", "Rvvooqp", "Rnnnop", "Rnnnoq", "Ca", "Cb", n, Nc,
                       k.noa, k.nob, k.nva, k.nvb);
  const eri_store_test::expanded ao = eri_store_test::expand_record("VNNNN", n, false);
  // The MO columns of the one index set (alpha, beta occupied; alpha, beta virtual) and the
  // dense MO tensor, by quarters (node 0).
  const int m = k.noa + k.nob + k.nva + k.nvb;
  vec C(static_cast<std::size_t>(m) * n), ca(static_cast<std::size_t>(n) * n);
  if (mp_master()) dic_read("Ca", 0, ca.data(), 8 * i64(ca.size()));
  const auto column = [&](int x) -> const double* {
    const int o = k.noa + k.nob;
    if (x < k.noa) return ca.data() + i64{Nc + x} * n;
    if (x < o) return cb.data() + i64{Nc + x - k.noa} * n;
    if (x < o + k.nva) return ca.data() + i64{Nc + k.noa + x - o} * n;
    return cb.data() + i64{Nc + k.nob + x - o - k.nva} * n;
  };
  for (int x = 0; x < m; ++x) std::copy_n(column(x), n, C.data() + i64{x} * n);
  vec g;
  if (mp_master()) {
    // Four quarters: the last index first, each step moving the new index to the front.
    vec a(ao.value.v), b;
    i64 d[4] = {n, n, n, n};
    for (int q = 0; q < 4; ++q) {
      const i64 rest = d[0] * d[1] * d[2];
      b.assign(static_cast<std::size_t>(m * rest), 0.0);
      for (int x = 0; x < m; ++x)
        for (i64 r = 0; r < rest; ++r) {
          double s = 0.0;
          for (int mu = 0; mu < n; ++mu) s += C[i64{x} * n + mu] * a[r * n + mu];
          b[x * rest + r] = s;
        }
      a.swap(b);
      d[3] = d[2], d[2] = d[1], d[1] = d[0], d[0] = m;
    }
    g.swap(a);
  }
  // (node 0 only: the others compare nothing)
  const auto c = [&](int p, int q, int r, int s) {
    return g.empty() ? 0.0 : g[((i64{p} * m + q) * m + r) * m + s];
  };
  std::vector<std::pair<test_record, vec>> want = integral_records(k, c);
  for (auto& r : twin_records(k, c)) want.push_back(std::move(r));
  const auto check = [&](const std::string& name) {
    for (const auto& [record, values] : want) {
      if (record.name != name) continue;
      const vec got = gather_record(record);
      if (!mp_master()) return;
      double e = 0.0, big = 0.0;
      for (std::size_t q = 0; q < got.size(); ++q) {
        e = std::max(e, std::abs(got[q] - values[q]));
        big = std::max(big, std::abs(values[q]));
      }
      EXPECT_GT(big, 1e-3) << name;
      EXPECT_LE(e, 1e-10) << name;
    }
  };
  const char* made[10] = {"Roooopp", "Rooooqq", "Roooopq", "Rvovopp", "Rvovoqq",
                          "Rvovopq", "Rvvoopp", "Rvvooqp", "Rvvooqq", "Rvvoopq"};
  for (const char* name : made) check(name);
  for (int q = 9; q >= 0; --q) dic_free(made[q]);
  // The twins by the spin of the rows.
  sbd_transform_aibj_u2("Roooopp", "Rooooqp", "Rvovopp", "Rvovoqp", "Rvvoopp", "Rvvooqp", "Rnnnop",
                        "Cb", "Ca", n, Nc, k.nob, k.noa, k.nvb, k.nva);
  sbd_transform_aibj_u2("Rooooqq", "Roooopq", "Rvovoqq", "Rvovopq", "Rvvooqq", "Rvvoopq", "Rnnnoq",
                        "Ca", "Cb", n, Nc, k.noa, k.nob, k.nva, k.nvb);
  const char* twins[12] = {"Roooopp", "Rooooqp", "Rvovopp", "Rvovoqp", "Rvvoopp", "Rvvooqp",
                           "Rooooqq", "Roooopq", "Rvovoqq", "Rvovopq", "Rvvooqq", "Rvvoopq"};
  for (const char* name : twins) check(name);
  for (int q = 11; q >= 0; --q) dic_free(twins[q]);
  for (const auto name : {"Rnnnoq", "Rnnnop"}) dic_free(name);
}

} // namespace
} // namespace molvane
