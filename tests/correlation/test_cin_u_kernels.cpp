// The UCI(n) kernels: the matrix of H - E_ref assembled from every kernel on unit vectors, in the
// block pattern of the in-core driver, against Slater-Condon rules over random integrals; the
// down/up transposes; the explicit elements of the layout and sign conventions; full CI of OH
// and triplet CH2 and CI(2), CI(3) of water from the program's unrestricted orbitals against
// psi4 detci; the update and its stop; the pool.
#include "correlation/ci/cin_kernels.h"
#include "correlation/ci/cin_u_kernels.h"
#include "correlation/ci/detci_strings.h"
#include "correlation/detci/detci_layout.h"
#include "incore/reference/incore_run.h"
#include "incore/reference/incore_scf.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/correlation/cin_test_support.h"
#include "tests/incore/incore_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace molvane {
namespace {

using cin_test::det;
using cin_test::i64;
using cin_test::packed;

// The operator arrays of one UCI problem and the dense spatial integrals and Fock matrices
// they hold (Ia, Ib: (pq|rs) at ((p m + q) m + r) m + s; Iab: (pq|RS), alpha pair first).
struct uci_problem {
  int Noa = 0, Nob = 0, Nva = 0, Nvb = 0;
  std::vector<double> Fa, Fb, Ia, Ib, Iab;
  std::vector<double> fock_alpha, fock_beta, eri_aa, eri_bb, eri_ab;
  int m() const { return Noa + Nva; }
  double ia(int p, int q, int r, int s) const {
    return Ia[((i64(p) * m() + q) * m() + r) * m() + s];
  }
  double ib(int p, int q, int r, int s) const {
    return Ib[((i64(p) * m() + q) * m() + r) * m() + s];
  }
  double iab(int p, int q, int r, int s) const {
    return Iab[((i64(p) * m() + q) * m() + r) * m() + s];
  }
  double fa(int p, int q) const { return Fa[p * m() + q]; }
  double fb(int p, int q) const { return Fb[p * m() + q]; }
};

// From dense h and integrals over n orbitals with na, nb occupied: the Fock matrices of the
// reference over every occupied orbital, restricted with the integrals to the orbitals from
// nc on (the frozen core).
uci_problem make_problem(const std::vector<double>& ha, const std::vector<double>& hb,
                         const std::vector<double>& Ia, const std::vector<double>& Ib,
                         const std::vector<double>& Iab, int n, int na, int nb, int nc) {
  auto I = [n](const std::vector<double>& v, int p, int q, int r, int s) {
    return v[((i64(p) * n + q) * n + r) * n + s];
  };
  uci_problem u;
  u.Noa = na - nc, u.Nob = nb - nc, u.Nva = n - na, u.Nvb = n - nb;
  const int m = n - nc;
  u.Fa.resize(m * m), u.Fb.resize(m * m);
  const std::size_t m4 = std::size_t(m) * m * m * m;
  u.Ia.resize(m4), u.Ib.resize(m4), u.Iab.resize(m4);
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q) {
      const int P = p + nc, Q = q + nc;
      double fa = ha[P * n + Q], fb = hb[P * n + Q];
      for (int j = 0; j < na; ++j) fa += I(Ia, P, Q, j, j) - I(Ia, P, j, j, Q);
      for (int J = 0; J < nb; ++J) fa += I(Iab, P, Q, J, J);
      for (int J = 0; J < nb; ++J) fb += I(Ib, P, Q, J, J) - I(Ib, P, J, J, Q);
      for (int j = 0; j < na; ++j) fb += I(Iab, j, j, P, Q);
      u.Fa[p * m + q] = fa, u.Fb[p * m + q] = fb;
      for (int r = 0; r < m; ++r)
        for (int s = 0; s < m; ++s) {
          const std::size_t at = ((std::size_t(p) * m + q) * m + r) * m + s;
          u.Ia[at] = I(Ia, P, Q, r + nc, s + nc);
          u.Ib[at] = I(Ib, P, Q, r + nc, s + nc);
          u.Iab[at] = I(Iab, P, Q, r + nc, s + nc);
        }
    }
  const i64 np = packed(m - 1, m - 1) + 1;
  u.fock_alpha.resize(np), u.fock_beta.resize(np);
  u.eri_aa.resize(packed(np - 1, np - 1) + 1), u.eri_bb.resize(u.eri_aa.size());
  u.eri_ab.resize(np * np);
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q) {
      u.fock_alpha[packed(p, q)] = u.fa(p, q), u.fock_beta[packed(p, q)] = u.fb(p, q);
      for (int r = 0; r < m; ++r)
        for (int s = 0; s <= r; ++s) {
          const i64 P = packed(p, q), Q = packed(r, s);
          u.eri_aa[packed(P, Q)] = u.ia(p, q, r, s);
          u.eri_bb[packed(P, Q)] = u.ib(p, q, r, s);
          u.eri_ab[Q * np + P] = u.iab(p, q, r, s);
        }
    }
  return u;
}

// Random symmetric h of both spins and integrals (8-fold symmetric same-spin, (pq|RS) symmetric
// in each pair) over Noa + Nva orbitals, Nob of them occupied for beta.
uci_problem random_problem(int Noa, int Nob, int Nva, unsigned seed) {
  const int n = Noa + Nva;
  std::vector<double> ha(n * n), hb(n * n);
  const auto ra = cin_test::random_values(n * n, seed),
             rb = cin_test::random_values(n * n, seed + 1);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) {
      ha[p * n + q] = 0.5 * (ra[p * n + q] + ra[q * n + p]);
      hb[p * n + q] = 0.5 * (rb[p * n + q] + rb[q * n + p]);
    }
  const cin_test::model a(n, seed + 2), b(n, seed + 4);
  const auto r = cin_test::random_values(std::size_t(n) * n * n * n, seed + 6, 0.3);
  auto at = [n](int p, int q, int s, int t) { return ((std::size_t(p) * n + q) * n + s) * n + t; };
  std::vector<double> Iab(r.size());
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int s = 0; s < n; ++s)
        for (int t = 0; t < n; ++t)
          Iab[at(p, q, s, t)] = 0.25 * (r[at(p, q, s, t)] + r[at(q, p, s, t)] + r[at(p, q, t, s)] +
                                        r[at(q, p, t, s)]);
  return make_problem(ha, hb, a.eri, b.eri, Iab, n, Noa, Nob, 0);
}

// The UCI vector of levels 0 .. n: the excitation-class layout with Noa + Nva orbitals.
detci_layout uci_layout(const uci_problem& u, int n) {
  return count_strings_by_level(u.Noa, u.Nob, u.m(), n);
}

// sigma = (H - E_ref) c from the kernels, block by block as the in-core driver couples them.
std::vector<double> uci_product(const uci_problem& u, const detci_layout& lay,
                                const std::vector<double>& cv, int n) {
  std::vector<double> sv(cv.size(), 0.0);
  auto block = [&](auto* v, int ka, int kb) -> decltype(v) {
    if (ka < 0 || kb < 0 || ka + kb > n) return nullptr;
    return v + lay.block_offset(ka, kb);
  };
  const int Noa = u.Noa, Nob = u.Nob, Nva = u.Nva, Nvb = u.Nvb;
  const double *fa = u.fock_alpha.data(), *fb = u.fock_beta.data(), *aa = u.eri_aa.data(),
               *bb = u.eri_bb.data(), *ab = u.eri_ab.data();
  for (int L = 0; L <= n; ++L)
    for (int kb = 0; kb <= L; ++kb) {
      const int ka = L - kb;
      double* s = block(sv.data(), ka, kb);
      const double* c = cv.data();
      auto C = [&](int a, int b) { return block(c, a, b); };
      cin_u_oo_term(s, fa, fb, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
      cin_u_vv_term(s, fa, fb, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
      cin_u_oooo_term(s, aa, bb, ab, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
      cin_u_vvvv_term(s, aa, bb, ab, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
      cin_u_ring_term(s, aa, bb, ab, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
      if (ka >= 1) {
        cin_u_alpha_up_beta_down(s, ab, C(ka - 1, kb + 1), Noa, Nob, Nva, Nvb, ka - 1, kb + 1);
        cin_u_alpha_up1_fov(s, fa, C(ka - 1, kb), Noa, Nob, Nva, Nvb, ka, kb);
        cin_u_alpha_up1_ooov(s, aa, ab, C(ka - 1, kb), Noa, Nob, Nva, Nvb, ka, kb);
        cin_u_alpha_up1_ovvv(s, aa, ab, C(ka - 1, kb), Noa, Nob, Nva, Nvb, ka, kb);
      }
      if (kb >= 1) {
        cin_u_alpha_down_beta_up(s, ab, C(ka + 1, kb - 1), Noa, Nob, Nva, Nvb, ka + 1, kb - 1);
        cin_u_beta_up1_fov(s, fb, C(ka, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
        cin_u_beta_up1_ooov(s, bb, ab, C(ka, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
        cin_u_beta_up1_ovvv(s, bb, ab, C(ka, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
      }
      if (ka >= 2) cin_u_alpha_alpha_up2(s, aa, C(ka - 2, kb), Noa, Nob, Nva, Nvb, ka, kb);
      if (ka >= 1 && kb >= 1)
        cin_u_alpha_beta_up2(s, ab, C(ka - 1, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
      if (kb >= 2) cin_u_beta_beta_up2(s, bb, C(ka, kb - 2), Noa, Nob, Nva, Nvb, ka, kb);
      if (L < n) {
        cin_u_alpha_one_body_term(s, fa, C(ka + 1, kb), Noa, Nob, Nva, Nvb, ka + 1, kb);
        cin_u_alpha_down1_ooov(s, aa, ab, C(ka + 1, kb), Noa, Nob, Nva, Nvb, ka + 1, kb);
        cin_u_alpha_down1_ovvv(s, aa, ab, C(ka + 1, kb), Noa, Nob, Nva, Nvb, ka + 1, kb);
        cin_u_beta_one_body_term(s, fb, C(ka, kb + 1), Noa, Nob, Nva, Nvb, ka, kb + 1);
        cin_u_beta_down1_ooov(s, bb, ab, C(ka, kb + 1), Noa, Nob, Nva, Nvb, ka, kb + 1);
        cin_u_beta_down1_ovvv(s, bb, ab, C(ka, kb + 1), Noa, Nob, Nva, Nvb, ka, kb + 1);
      }
      if (L < n - 1) {
        cin_u_alpha_alpha_down2(s, aa, C(ka + 2, kb), Noa, Nob, Nva, Nvb, ka + 2, kb);
        cin_u_alpha_beta_down2(s, ab, C(ka + 1, kb + 1), Noa, Nob, Nva, Nvb, ka + 1, kb + 1);
        cin_u_beta_beta_down2(s, bb, C(ka, kb + 2), Noa, Nob, Nva, Nvb, ka, kb + 2);
      }
    }
  return sv;
}

// The whole matrix of H - E_ref from the kernels, column by column on unit vectors.
std::vector<double> uci_matrix(const uci_problem& u, int n) {
  const detci_layout lay = uci_layout(u, n);
  const i64 dim = lay.nk;
  std::vector<double> H(dim * dim);
  for (i64 J = 0; J < dim; ++J) {
    std::vector<double> unit(dim, 0.0);
    unit[J] = 1.0;
    const auto s = uci_product(u, lay, unit, n);
    for (i64 I = 0; I < dim; ++I) H[I * dim + J] = s[I];
  }
  return H;
}

std::vector<double> lowest_eigenvalues(const std::vector<double>& H, i64 dim) {
  std::vector<double> A;
  for (i64 I = 0; I < dim; ++I)
    for (i64 J = 0; J <= I; ++J) A.push_back(0.5 * (H[I * dim + J] + H[J * dim + I]));
  std::vector<double> V(dim * dim), e(dim);
  eigen_serial(A.data(), V.data(), e.data(), static_cast<int>(dim));
  return e;
}

// The determinants of the UCI vector in its order, as spin-orbital bit strings over alpha
// occupied, beta occupied, alpha virtual, beta virtual orbitals, each with the phase of
// (a+_{Pa0} a_{Ha0}) ... (a+_{Pb0} a_{Hb0}) ... |ref>.
std::vector<det> uci_determinants(const uci_problem& u, const detci_layout& lay, int n) {
  const int No = u.Noa + u.Nob;
  auto ao = [&](int i) { return i; };
  auto bo = [&](int i) { return u.Noa + i; };
  auto av = [&](int a) { return No + a; };
  auto bv = [&](int a) { return No + u.Nva + a; };
  std::vector<det> space(lay.nk);
  for (int L = 0; L <= n; ++L)
    for (int kb = 0; kb <= L; ++kb) {
      const int ka = L - kb;
      const i64 offset = lay.block_offset(ka, kb);
      detci_walk_block(
          u.Noa, u.Nob, u.m(), ka, kb, [](i64) { return true; },
          [&](i64 index, const int* ha, const int* hb, const int* pa, const int* pb) {
            det d{1, (1u << No) - 1};
            for (int k = kb - 1; k >= 0; --k)
              d = cin_test::create(cin_test::annihilate(d, bo(hb[k])), bv(pb[k]));
            for (int k = ka - 1; k >= 0; --k)
              d = cin_test::create(cin_test::annihilate(d, ao(ha[k])), av(pa[k]));
            space[offset + index] = d;
          });
    }
  return space;
}

// The spin-orbital model of a problem in the order of uci_determinants: Fock matrix and (pq|rs).
cin_test::model spin_model(const uci_problem& u) {
  const int No = u.Noa + u.Nob, n = 2 * u.m();
  std::vector<int> spatial(n), spin(n);
  for (int p = 0; p < n; ++p) {
    if (p < u.Noa)
      spatial[p] = p, spin[p] = 0;
    else if (p < No)
      spatial[p] = p - u.Noa, spin[p] = 1;
    else if (p < No + u.Nva)
      spatial[p] = u.Noa + p - No, spin[p] = 0;
    else
      spatial[p] = u.Nob + p - No - u.Nva, spin[p] = 1;
  }
  cin_test::model m(n, 1);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      m.f[p * n + q] = spin[p] != spin[q] ? 0.0
                       : spin[p] == 0     ? u.fa(spatial[p], spatial[q])
                                          : u.fb(spatial[p], spatial[q]);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s) {
          double v = 0.0;
          if (spin[p] == spin[q] && spin[r] == spin[s]) {
            const int P = spatial[p], Q = spatial[q], R = spatial[r], S = spatial[s];
            if (spin[p] == 0 && spin[r] == 0)
              v = u.ia(P, Q, R, S);
            else if (spin[p] == 1 && spin[r] == 1)
              v = u.ib(P, Q, R, S);
            else if (spin[p] == 0)
              v = u.iab(P, Q, R, S);
            else
              v = u.iab(R, S, P, Q);
          }
          m.eri[((std::size_t(p) * n + q) * n + r) * n + s] = v;
        }
  return m;
}

class CinUKernels : public testing::store_test {};

TEST_F(CinUKernels, HamiltonianAgainstSlaterCondon) {
  struct shape {
    int Noa, Nob, Nva, Nvb, n;
  };
  for (const shape sh : {shape{2, 1, 2, 3, 3}, shape{2, 1, 2, 3, 2}, shape{2, 1, 2, 3, 1},
                         shape{3, 2, 2, 3, 5}, shape{3, 2, 2, 3, 3}}) {
    const uci_problem u = random_problem(sh.Noa, sh.Nob, sh.Nva, 11 + sh.n);
    const detci_layout lay = uci_layout(u, sh.n);
    const auto space = uci_determinants(u, lay, sh.n);
    const auto reference = cin_test::second_quantised(spin_model(u), u.Noa + u.Nob, space);
    const auto H = uci_matrix(u, sh.n);
    const i64 dim = lay.nk;
    double worst = 0.0, asymmetry = 0.0;
    for (i64 I = 0; I < dim; ++I)
      for (i64 J = 0; J < dim; ++J) {
        worst = std::max(worst, std::abs(H[I * dim + J] - reference[I * dim + J]));
        asymmetry = std::max(asymmetry, std::abs(H[I * dim + J] - H[J * dim + I]));
      }
    EXPECT_LT(worst, 1e-12) << sh.Noa << sh.Nob << sh.Nva << sh.Nvb << " n = " << sh.n;
    EXPECT_LT(asymmetry, 1e-12) << sh.Noa << sh.Nob << sh.Nva << sh.Nvb << " n = " << sh.n;
  }
}

// Every down kernel is the transpose of its up partner, the alpha-for-beta pair likewise:
// <x|down(y)> = <y|up(x)> for random x in the lower and y in the higher block.
TEST_F(CinUKernels, DownAndUpAreTransposes) {
  const uci_problem u = random_problem(3, 2, 2, 5);
  const detci_layout lay = uci_layout(u, 5);
  const int Noa = u.Noa, Nob = u.Nob, Nva = u.Nva, Nvb = u.Nvb;
  const double *fa = u.fock_alpha.data(), *fb = u.fock_beta.data(), *aa = u.eri_aa.data(),
               *bb = u.eri_bb.data(), *ab = u.eri_ab.data();
  using fock_kernel = void (*)(double*, const double*, const double*, int, int, int, int, int, int);
  using two_kernel =
      void (*)(double*, const double*, const double*, const double*, int, int, int, int, int, int);
  using one_kernel = fock_kernel;
  struct pair_case {
    const char* name;
    // sigma of the lower block from c of the higher one, and back; levels of the two blocks.
    std::function<void(double*, const double*)> down, up;
    int ka, kb, la, lb;
  };
  auto fock = [&](fock_kernel d, fock_kernel up_, const double* F, int ka, int kb) {
    return std::pair{std::function<void(double*, const double*)>([=](double* s, const double* c) {
                       d(s, F, c, Noa, Nob, Nva, Nvb, ka, kb);
                     }),
                     std::function<void(double*, const double*)>([=](double* s, const double* c) {
                       up_(s, F, c, Noa, Nob, Nva, Nvb, ka, kb);
                     })};
  };
  auto two = [&](two_kernel d, two_kernel up_, const double* X, int ka, int kb) {
    return std::pair{std::function<void(double*, const double*)>([=](double* s, const double* c) {
                       d(s, X, ab, c, Noa, Nob, Nva, Nvb, ka, kb);
                     }),
                     std::function<void(double*, const double*)>([=](double* s, const double* c) {
                       up_(s, X, ab, c, Noa, Nob, Nva, Nvb, ka, kb);
                     })};
  };
  auto one = [&](one_kernel d, one_kernel up_, const double* X, int ka, int kb) {
    return fock(d, up_, X, ka, kb);
  };
  std::vector<pair_case> cases;
  auto add = [&](const char* name, auto pr, int ka, int kb, int la, int lb) {
    cases.push_back({name, pr.first, pr.second, ka, kb, la, lb});
  };
  add("alpha one-body", fock(cin_u_alpha_one_body_term, cin_u_alpha_up1_fov, fa, 2, 1), 2, 1, 1, 1);
  add("beta one-body", fock(cin_u_beta_one_body_term, cin_u_beta_up1_fov, fb, 1, 2), 1, 2, 1, 1);
  add("alpha ooov", two(cin_u_alpha_down1_ooov, cin_u_alpha_up1_ooov, aa, 2, 1), 2, 1, 1, 1);
  add("alpha ovvv", two(cin_u_alpha_down1_ovvv, cin_u_alpha_up1_ovvv, aa, 2, 2), 2, 2, 1, 2);
  add("beta ooov", two(cin_u_beta_down1_ooov, cin_u_beta_up1_ooov, bb, 1, 2), 1, 2, 1, 1);
  add("beta ovvv", two(cin_u_beta_down1_ovvv, cin_u_beta_up1_ovvv, bb, 2, 2), 2, 2, 2, 1);
  add("alpha alpha", one(cin_u_alpha_alpha_down2, cin_u_alpha_alpha_up2, aa, 2, 1), 2, 1, 0, 1);
  add("alpha beta", one(cin_u_alpha_beta_down2, cin_u_alpha_beta_up2, ab, 2, 2), 2, 2, 1, 1);
  add("beta beta", one(cin_u_beta_beta_down2, cin_u_beta_beta_up2, bb, 1, 2), 1, 2, 1, 0);
  // U = (2, 1) and V = (1, 2): alpha down beta up takes c in U to V, alpha up beta down back.
  cases.push_back({"alpha for beta",
                   [&](double* s, const double* c) {
                     cin_u_alpha_down_beta_up(s, ab, c, Noa, Nob, Nva, Nvb, 2, 1);
                   },
                   [&](double* s, const double* c) {
                     cin_u_alpha_up_beta_down(s, ab, c, Noa, Nob, Nva, Nvb, 1, 2);
                   },
                   2, 1, 1, 2});
  for (const pair_case& k : cases) {
    const i64 nh = lay.block_size(k.ka, k.kb), nl = lay.block_size(k.la, k.lb);
    ASSERT_GT(nh * nl, 0) << k.name;
    const auto y = cin_test::random_values(nh, 3), x = cin_test::random_values(nl, 4);
    std::vector<double> down(nl, 0.0), up(nh, 0.0);
    k.down(down.data(), y.data());
    k.up(up.data(), x.data());
    double a = 0, b = 0, scale = 0;
    for (i64 i = 0; i < nl; ++i) a += x[i] * down[i], scale += std::abs(down[i]);
    for (i64 i = 0; i < nh; ++i) b += y[i] * up[i];
    EXPECT_GT(scale, 0.1) << k.name;
    EXPECT_NEAR(a, b, 1e-12) << k.name;
  }
}

// The explicit elements of the layout and sign conventions.
TEST_F(CinUKernels, ExplicitElements) {
  const uci_problem u = random_problem(2, 1, 2, 21);
  const int Noa = 2, Nob = 1, Nva = 2, Nvb = 3;
  const double *fa = u.fock_alpha.data(), *fb = u.fock_beta.data(), *aa = u.eri_aa.data(),
               *bb = u.eri_bb.data(), *ab = u.eri_ab.data();
  auto A = [&](int a) { return Noa + a; };
  auto B = [&](int b) { return Nob + b; };
  // Block (0, 0): the same-block kernels add nothing to the reference.
  {
    double s = 0.0;
    const double c = 1.0;
    cin_u_oo_term(&s, fa, fb, &c, Noa, Nob, Nva, Nvb, 0, 0);
    cin_u_vv_term(&s, fa, fb, &c, Noa, Nob, Nva, Nvb, 0, 0);
    cin_u_oooo_term(&s, aa, bb, ab, &c, Noa, Nob, Nva, Nvb, 0, 0);
    cin_u_vvvv_term(&s, aa, bb, ab, &c, Noa, Nob, Nva, Nvb, 0, 0);
    cin_u_ring_term(&s, aa, bb, ab, &c, Noa, Nob, Nva, Nvb, 0, 0);
    EXPECT_EQ(s, 0.0);
  }
  // The alpha one-body pair at (1, 0): F(a, i) c_ref into i -> a (at i Nva + a), and back.
  const auto c1 = cin_test::random_values(Noa * Nva, 5);
  {
    const double c0 = 0.7;
    std::vector<double> s1(Noa * Nva, 0.0);
    cin_u_alpha_up1_fov(s1.data(), fa, &c0, Noa, Nob, Nva, Nvb, 1, 0);
    double s0 = 0.0, expected = 0.0;
    cin_u_alpha_one_body_term(&s0, fa, c1.data(), Noa, Nob, Nva, Nvb, 1, 0);
    for (int i = 0; i < Noa; ++i)
      for (int a = 0; a < Nva; ++a) {
        EXPECT_NEAR(s1[i * Nva + a], c0 * u.fa(A(a), i), 1e-15);
        expected += u.fa(A(a), i) * c1[i * Nva + a];
      }
    EXPECT_NEAR(s0, expected, 1e-14);
  }
  // Within (1, 0) every position factor is +1.
  {
    std::vector<double> s1(Noa * Nva, 0.0);
    cin_u_oo_term(s1.data(), fa, fb, c1.data(), Noa, Nob, Nva, Nvb, 1, 0);
    cin_u_vv_term(s1.data(), fa, fb, c1.data(), Noa, Nob, Nva, Nvb, 1, 0);
    for (int i = 0; i < Noa; ++i)
      for (int a = 0; a < Nva; ++a) {
        double expected = 0.0;
        for (int k = 0; k < Noa; ++k) expected -= u.fa(i, k) * c1[k * Nva + a];
        for (int c = 0; c < Nva; ++c) expected += u.fa(A(a), A(c)) * c1[i * Nva + c];
        EXPECT_NEAR(s1[i * Nva + a], expected, 1e-14);
      }
  }
  // Alpha holes {0, 2} -> {0, 1} (j = 2 -> k = 1): -F(2, 1); with Nva = ka only the diagonal
  // particle terms. Block (2, 0) of three holes: hole strings 01, 02, 12 at 0, 1, 2.
  {
    const uci_problem w = random_problem(3, 2, 2, 23);
    const double one = 1.0;
    std::vector<double> s(3, 0.0), c(3, 0.0);
    c[1] = one;
    cin_u_oo_term(s.data(), w.fock_alpha.data(), w.fock_beta.data(), c.data(), 3, 2, 2, 3, 2, 0);
    EXPECT_NEAR(s[0], -w.fa(2, 1), 1e-15);
    const auto r = cin_test::random_values(3, 8);
    std::fill(s.begin(), s.end(), 0.0);
    cin_u_vv_term(s.data(), w.fock_alpha.data(), w.fock_beta.data(), r.data(), 3, 2, 2, 3, 2, 0);
    for (int h = 0; h < 3; ++h) EXPECT_NEAR(s[h], (w.fa(3, 3) + w.fa(4, 4)) * r[h], 1e-14);
  }
  // Two alpha levels from the reference at (2, 0): (ai|bj) - (bi|aj), holes 0 < 1, particles
  // 0 < 1 (i = 1, j = 0, a = 1, b = 0).
  {
    const double c0 = 1.0;
    double s = 0.0;
    cin_u_alpha_alpha_up2(&s, aa, &c0, Noa, Nob, Nva, Nvb, 2, 0);
    EXPECT_NEAR(s, u.ia(A(1), 1, A(0), 0) - u.ia(A(0), 1, A(1), 0), 1e-15);
  }
  // One alpha and one beta level from the reference at (1, 1): (ai|BJ) at ((J Noa + i) Nva
  // Nvb + B Nva + a); the two-body diagonal of that state.
  {
    const double c0 = 1.0;
    const i64 size = i64{Noa} * Nva * Nob * Nvb;
    std::vector<double> s(size, 0.0);
    cin_u_alpha_beta_up2(s.data(), ab, &c0, Noa, Nob, Nva, Nvb, 1, 1);
    auto at = [&](int i, int a, int J, int b) {
      return (i64{J} * Noa + i) * Nva * Nvb + b * Nva + a;
    };
    for (int i = 0; i < Noa; ++i)
      for (int a = 0; a < Nva; ++a)
        for (int J = 0; J < Nob; ++J)
          for (int b = 0; b < Nvb; ++b)
            EXPECT_NEAR(s[at(i, a, J, b)], u.iab(A(a), i, B(b), J), 1e-15);
    const int i = 1, a = 0, J = 0, b = 2;
    std::vector<double> c(size, 0.0), d(size, 0.0);
    c[at(i, a, J, b)] = 1.0;
    cin_u_oooo_term(d.data(), aa, bb, ab, c.data(), Noa, Nob, Nva, Nvb, 1, 1);
    cin_u_vvvv_term(d.data(), aa, bb, ab, c.data(), Noa, Nob, Nva, Nvb, 1, 1);
    cin_u_ring_term(d.data(), aa, bb, ab, c.data(), Noa, Nob, Nva, Nvb, 1, 1);
    const double expected = u.iab(i, i, J, J) + u.iab(A(a), A(a), B(b), B(b)) +
                            (u.ia(A(a), i, A(a), i) - u.ia(A(a), A(a), i, i)) -
                            u.iab(i, i, B(b), B(b)) - u.iab(A(a), A(a), J, J) +
                            (u.ib(B(b), J, B(b), J) - u.ib(B(b), B(b), J, J));
    EXPECT_NEAR(d[at(i, a, J, b)], expected, 1e-14);
  }
  // The same two holes reinserted: (j2 j2|j1 j1) - (j1 j2|j2 j1), the only two-hole term of
  // block (2, 0).
  {
    const double c0 = 1.0;
    double s = 0.0;
    cin_u_oooo_term(&s, aa, bb, ab, &c0, Noa, Nob, Nva, Nvb, 2, 0);
    EXPECT_NEAR(s, u.ia(1, 1, 0, 0) - u.ia(0, 1, 1, 0), 1e-15);
  }
  // Alpha up, beta down from (0, 1) into (1, 0): (ai|BJ) c(J -> B); from (0, 0) nothing.
  {
    const int J = 0, b = 1;
    std::vector<double> c(Nob * Nvb, 0.0), s(Noa * Nva, 0.0);
    c[J * Nvb + b] = 1.0;
    cin_u_alpha_up_beta_down(s.data(), ab, c.data(), Noa, Nob, Nva, Nvb, 0, 1);
    for (int i = 0; i < Noa; ++i)
      for (int a = 0; a < Nva; ++a) EXPECT_NEAR(s[i * Nva + a], u.iab(A(a), i, B(b), J), 1e-15);
    std::vector<double> t(Noa * Nva, 0.0);
    cin_u_alpha_up_beta_down(t.data(), ab, c.data(), Noa, Nob, Nva, Nvb, 0, 0);
    for (const double v : t) EXPECT_EQ(v, 0.0);
  }
  // The update: y = 0 changes nothing; at (1, 0) with shift 0, y / (F(i,i) - F(a,a)).
  {
    std::vector<double> x(Noa * Nva, 0.25), zero(Noa * Nva, 0.0);
    cin_u_level_denominators(x.data(), zero.data(), fa, fb, 0.3, Noa, Nob, Nva, Nvb, 1, 0);
    for (const double v : x) EXPECT_EQ(v, 0.25);
    cin_u_level_denominators(x.data(), c1.data(), fa, fb, 0.0, Noa, Nob, Nva, Nvb, 1, 0);
    for (int i = 0; i < Noa; ++i)
      for (int a = 0; a < Nva; ++a)
        EXPECT_NEAR(x[i * Nva + a], 0.25 + c1[i * Nva + a] / (u.fa(i, i) - u.fa(A(a), A(a))),
                    1e-14);
  }
}

// Every kernel called with a level above an orbital count (ka = 3 with Noa = 2), or with a
// lower block below level 0, writes nothing; every call gives its pool block back.
TEST_F(CinUKernels, GuardsAndPool) {
  const uci_problem u = random_problem(2, 1, 2, 31);
  const int Noa = 2, Nob = 1, Nva = 2, Nvb = 3;
  const double *fa = u.fock_alpha.data(), *fb = u.fock_beta.data(), *aa = u.eri_aa.data(),
               *bb = u.eri_bb.data(), *ab = u.eri_ab.data();
  const std::vector<double> c(256, 1.0);
  std::vector<double> s(256, 0.0);
  auto all = [&](int ka, int kb) {
    double* S = s.data();
    const double* C = c.data();
    const std::vector<std::function<void()>> calls = {
        [&] { cin_u_alpha_one_body_term(S, fa, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_up1_fov(S, fa, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_beta_one_body_term(S, fb, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_beta_up1_fov(S, fb, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_oo_term(S, fa, fb, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_vv_term(S, fa, fb, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_down1_ooov(S, aa, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_up1_ooov(S, aa, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_down1_ovvv(S, aa, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_up1_ovvv(S, aa, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_beta_down1_ooov(S, bb, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_beta_up1_ooov(S, bb, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_beta_down1_ovvv(S, bb, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_beta_up1_ovvv(S, bb, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_alpha_down2(S, aa, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_alpha_up2(S, aa, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_beta_down2(S, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_beta_up2(S, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_beta_beta_down2(S, bb, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_beta_beta_up2(S, bb, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_oooo_term(S, aa, bb, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_vvvv_term(S, aa, bb, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_ring_term(S, aa, bb, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_up_beta_down(S, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_alpha_down_beta_up(S, ab, C, Noa, Nob, Nva, Nvb, ka, kb); },
        [&] { cin_u_level_denominators(S, C, fa, fb, 0.5, Noa, Nob, Nva, Nvb, ka, kb); }};
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const std::int64_t before = mem_available();
      calls[k]();
      EXPECT_EQ(mem_available(), before) << "kernel " << k << " at (" << ka << ", " << kb << ")";
    }
  };
  for (const auto& [ka, kb] : {std::pair{3, 0}, std::pair{0, 2}, std::pair{3, 1}, std::pair{-1, 0}})
    all(ka, kb);
  for (const double v : s) EXPECT_EQ(v, 0.0);
  // Levels in range: the pool is given back all the same (s is not checked there).
  for (const auto& [ka, kb] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{0, 0}, std::pair{1, 0}})
    all(ka, kb);
}

TEST_F(CinUKernels, UpdateStopsOnAVanishingDifference) {
  // One alpha and one beta orbital of each kind; F(0,0) = F(1,1) for alpha.
  const std::vector<double> fa{-0.5, 0.1, -0.5}, fb{-0.7, 0.0, 0.4};
  std::vector<double> x(1, 0.0), y(1, 1.0);
  cin_u_level_denominators(x.data(), y.data(), fa.data(), fb.data(), 0.0, 1, 1, 1, 1, 0, 1);
  EXPECT_DOUBLE_EQ(x[0], 1.0 / (-0.7 - 0.4));
  EXPECT_FATAL(
      cin_u_level_denominators(x.data(), y.data(), fa.data(), fb.data(), 0.0, 1, 1, 1, 1, 1, 0),
      "UCI update of block (1, 0): orbital-energy difference 0 for alpha holes 1, particles 1, "
      "beta holes none, particles none");
  EXPECT_FATAL(
      cin_u_level_denominators(x.data(), y.data(), fa.data(), fb.data(), NAN, 1, 1, 1, 1, 0, 1),
      "UCI update of block (0, 1): orbital-energy difference");
}

// A molecule's unrestricted orbitals from the in-core SCF, its MO integrals and the energy of
// the reference determinant.
struct molecule_case {
  int n = 0;
  double e_ref = 0;
  std::vector<double> ha, hb, Ia, Ib, Iab, Ca, Cb;
};

// (pq|rs) with C1 for p, q and C2 for r, s (orbital k of C at k n).
std::vector<double> mo_integrals(const std::vector<double>& I, const std::vector<double>& C1,
                                 const std::vector<double>& C2, int n) {
  const std::size_t n4 = std::size_t(n) * n * n * n;
  std::vector<double> a(n4), b(n4, 0.0);
  a = I;
  // One index at a time, the transformed index moved to the back: x[pqrs] -> y[qrs p'].
  const std::vector<double>* Cs[4] = {&C1, &C1, &C2, &C2};
  for (int step = 0; step < 4; ++step) {
    const std::vector<double>& C = *Cs[step];
    std::fill(b.begin(), b.end(), 0.0);
    for (int p = 0; p < n; ++p)
      for (std::size_t rest = 0; rest < n4 / n; ++rest) {
        const double v = a[p * (n4 / n) + rest];
        if (v == 0.0) continue;
        for (int k = 0; k < n; ++k) b[rest * n + k] += C[std::size_t(k) * n + p] * v;
      }
    std::swap(a, b);
  }
  return a;
}

std::vector<double> mo_one_electron(const std::vector<double>& H, const std::vector<double>& C,
                                    int n) {
  std::vector<double> h(n * n, 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int u = 0; u < n; ++u)
        for (int v = 0; v < n; ++v)
          h[p * n + q] +=
              C[p * n + u] * C[q * n + v] * H[packed_slot(std::max(u, v), std::min(u, v))];
  return h;
}

molecule_case run_molecule(const std::vector<int>& z, const std::vector<double>& xyz, int na,
                           int nb, bool closed) {
  pair_test::system sys = pair_test::make_system(z, xyz, "sto-3g.in", 0, false);
  incore_test::water_set w; // the integral set of this molecule
  w.n = sys.n();
  const int n = w.n;
  const std::size_t pairs = packed_size(n);
  w.S.resize(pairs), w.T.resize(pairs), w.H.resize(pairs), w.list.resize(packed_size(pairs));
  molecule_case m;
  m.n = n;
  std::vector<double> Ca, Cb, ea(n), eb(n);
  testing::capture_stdout([&] {
    incore_integrals(*sys.mol, *sys.basis, &w.enuc, w.S.data(), w.T.data(), w.H.data(),
                     w.list.data());
    Ca = incore_test::core_orbitals(w.H, n), Cb = Ca;
    double E = 0;
    incore_scf(w.S.data(), w.H.data(), w.list.data(), Ca.data(), closed ? Ca.data() : Cb.data(),
               ea.data(), closed ? ea.data() : eb.data(), &E, n, na, nb, closed ? 1 : 0);
  });
  const std::vector<double> I = w.dense_exact();
  if (closed) {
    // Roothaan steps in the orbital basis until the occupied-virtual Fock block vanishes, so
    // that the truncated CI sees converged orbitals.
    for (int pass = 0; pass < 100; ++pass) {
      std::vector<double> D(pairs, 0.0);
      for (int k = 0; k < na; ++k)
        for (int p = 0; p < n; ++p)
          for (int q = 0; q <= p; ++q) D[packed_slot(p, q)] += Ca[k * n + p] * Ca[k * n + q];
      const auto J = incore_test::dense_J(I, D, n), K = incore_test::dense_K(I, D, n);
      std::vector<double> F(pairs);
      for (std::size_t x = 0; x < pairs; ++x) F[x] = w.H[x] + 2 * J[x] - K[x];
      const auto f = mo_one_electron(F, Ca, n);
      double off = 0;
      for (int i = 0; i < na; ++i)
        for (int a = na; a < n; ++a) off = std::max(off, std::abs(f[i * n + a]));
      if (off < 1e-12) break;
      std::vector<double> A, V(n * n), e(n);
      for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q) A.push_back(f[p * n + q]);
      eigen_serial(A.data(), V.data(), e.data(), n);
      std::vector<double> C(n * n, 0.0);
      for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
          for (int u = 0; u < n; ++u) C[k * n + u] += V[k * n + j] * Ca[j * n + u];
      Ca = C;
    }
    Cb = Ca;
  }
  m.Ca = Ca, m.Cb = Cb;
  m.ha = mo_one_electron(w.H, Ca, n), m.hb = mo_one_electron(w.H, Cb, n);
  m.Ia = mo_integrals(I, Ca, Ca, n), m.Ib = mo_integrals(I, Cb, Cb, n);
  m.Iab = mo_integrals(I, Ca, Cb, n);
  auto at = [n](const std::vector<double>& v, int p, int q, int r, int s) {
    return v[((std::size_t(p) * n + q) * n + r) * n + s];
  };
  m.e_ref = w.enuc;
  for (int i = 0; i < na; ++i) m.e_ref += m.ha[i * n + i];
  for (int i = 0; i < nb; ++i) m.e_ref += m.hb[i * n + i];
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) m.e_ref += 0.5 * (at(m.Ia, i, i, j, j) - at(m.Ia, i, j, j, i));
  for (int i = 0; i < nb; ++i)
    for (int j = 0; j < nb; ++j) m.e_ref += 0.5 * (at(m.Ib, i, i, j, j) - at(m.Ib, i, j, j, i));
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j) m.e_ref += at(m.Iab, i, i, j, j);
  return m;
}

// Full CI is invariant under orbital rotations: from the program's UHF orbitals it equals
// psi4 1.3.2 detci energy('fci') from ROHF orbitals (reference/uci_psi4.py, STO-3G, bohr, no
// frozen core).
TEST_F(CinUKernels, FullCiOfOhAndTripletCh2AgainstPsi4) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  struct fci_case {
    const char* name;
    std::vector<int> z;
    std::vector<double> xyz;
    int na, nb;
    double psi4;
  };
  const std::vector<fci_case> cases = {
      {"OH", {8, 1}, {0.0, 0.0, 0.0, 0.0, 0.0, 1.85}, 5, 4, -74.38859494104581},
      {"CH2",
       {6, 1, 1},
       {0.0, 0.0, 0.0, 0.0, 1.80, 1.20, 0.0, -1.80, 1.20},
       5,
       3,
       -38.46973403683822}};
  for (const fci_case& k : cases) {
    const molecule_case m = run_molecule(k.z, k.xyz, k.na, k.nb, false);
    const uci_problem u = make_problem(m.ha, m.hb, m.Ia, m.Ib, m.Iab, m.n, k.na, k.nb, 0);
    const int levels = k.na + k.nb;
    const auto H = uci_matrix(u, levels);
    const i64 dim = uci_layout(u, levels).nk;
    EXPECT_EQ(dim, binomial(m.n, k.na) * binomial(m.n, k.nb)) << k.name;
    const auto e = lowest_eigenvalues(H, dim);
    EXPECT_NEAR(e[0] + m.e_ref, k.psi4, 1e-9) << k.name;
  }
}

// Closed-shell water run unrestricted, frozen O 1s: the lowest root of UCI(2) and UCI(3)
// equals psi4 1.3.2 detci energy('detci') with ex_level 2 and 3 (freeze_core true, scf_type
// pk, STO-3G, bohr; reference/uci_psi4.py), and every root is a root of the spin-orbital
// CI(n) kernels on the same orbitals.
TEST_F(CinUKernels, WaterCi2AndCi3AgainstPsi4) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const molecule_case m = run_molecule(
      {8, 1, 1}, {0.0, 0.0, 0.2225, 0.0, 1.4276, -0.8900, 0.0, -1.4276, -0.8900}, 5, 5, true);
  EXPECT_NEAR(m.e_ref, -74.96311930284818, 1e-9);
  const uci_problem u = make_problem(m.ha, m.hb, m.Ia, m.Ib, m.Iab, m.n, 5, 5, 1);
  for (const auto& [levels, psi4] :
       {std::pair{2, -75.01194244121717}, std::pair{3, -75.01203211123845}}) {
    const i64 dim = uci_layout(u, levels).nk;
    const auto e = lowest_eigenvalues(uci_matrix(u, levels), dim);
    EXPECT_NEAR(e[0] + m.e_ref, psi4, 1e-9) << "UCI(" << levels << ")";
    // The spin-orbital CI(n) of the same orbitals holds every M_s sector: each UCI root is
    // one of its roots.
    const int No = u.Noa + u.Nob, Nv = u.Nva + u.Nvb;
    const cin_test::blocks b(spin_model(u), No, Nv);
    std::vector<i64> at;
    const i64 so_dim = static_cast<i64>(cin_test::level_space(No, Nv, levels, at).size());
    std::vector<double> Hso(so_dim * so_dim);
    for (i64 J = 0; J < so_dim; ++J) {
      std::vector<double> unit(so_dim, 0.0);
      unit[J] = 1.0;
      const auto col = cin_test::level_product(b, unit, at, No, Nv, levels);
      for (i64 I = 0; I < so_dim; ++I) Hso[I * so_dim + J] = col[I];
    }
    const auto eso = lowest_eigenvalues(Hso, so_dim);
    double worst = 0.0;
    for (const double x : e) {
      double nearest = INFINITY;
      for (const double y : eso) nearest = std::min(nearest, std::abs(x - y));
      worst = std::max(worst, nearest);
    }
    EXPECT_LT(worst, 1e-9) << "UCI(" << levels << ") roots among the CI(" << levels << ") roots";
    EXPECT_NEAR(eso[0], e[0], 1e-9);
  }
}

} // namespace
} // namespace molvane
