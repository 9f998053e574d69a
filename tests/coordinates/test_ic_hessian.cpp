// Hessian product, quasi-Newton updates and Hessian transfer. The reference
// surface V = 1/2 sum_i k_i (q_i - q0_i)^2 over a non-redundant set of
// hydrogen peroxide is written here with its own geometry, and its exact
// Cartesian Hessian is taken by central differences of V.
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_hessian.h"
#include "coordinates/ic_list.h"
#include "coordinates/ic_step_space.h"
#include "linalg/storage.h"
#include "tests/coordinates/ic_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace ic_test;
using vec = std::vector<double>;

molecule peroxide(double torsion = 115) {
  vec x = {0, 0, 0, 1.45 * bohr, 0, 0};
  const double up[3] = {0, 1, 0};
  add_point(x, place(up, x.data() + 3, x.data(), 0.97 * bohr, 100 * deg, 0));
  add_point(x, place(x.data() + 6, x.data(), x.data() + 3, 0.97 * bohr, 100 * deg, torsion * deg));
  return {{8, 8, 1, 1}, x};
}

// The peroxide list (O-O, O-H, O-H, two bends, the torsion) and its values
// and blocks at a structure.
const std::vector<ic_record> list = make_list({{1, 0, 1, -1, -1},
                                               {1, 0, 2, -1, -1},
                                               {1, 1, 3, -1, -1},
                                               {2, 2, 0, 1, -1},
                                               {2, 0, 1, 3, -1},
                                               {3, 2, 0, 1, 3}});
constexpr int nq = 6, nx = 12;
const vec weights = {1.0, 1.0, 1.0, 0.5, 0.5, 0.125};

struct at {
  vec q = vec(nq), b = vec(12 * nq), h = vec(78 * nq);
  explicit at(const vec& x) { ic_evaluate(list.data(), x.data(), q.data(), b.data(), h.data()); }
};

// Independent geometry: distances, angles by acos, the torsion by atan2
// with this program's sign.
double V(const vec& x, const vec& q0, const vec& k) {
  auto p = [&](int a) { return x.data() + 3 * a; };
  auto sub = [](const double* u, const double* v) {
    return std::array<double, 3>{u[0] - v[0], u[1] - v[1], u[2] - v[2]};
  };
  auto dot = [](auto u, auto v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  auto cross = [](auto u, auto v) {
    return std::array<double, 3>{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                 u[0] * v[1] - u[1] * v[0]};
  };
  auto len = [&](auto u) { return std::sqrt(dot(u, u)); };
  auto angle = [&](int i, int j, int l) {
    const auto u = sub(p(i), p(j)), v = sub(p(l), p(j));
    return std::acos(dot(u, v) / (len(u) * len(v)));
  };
  const auto a = sub(p(2), p(0)), b = sub(p(0), p(1)), c = sub(p(1), p(3));
  const auto m = cross(a, b), n = cross(b, c);
  const double tau = std::atan2(len(b) * dot(a, cross(b, c)), dot(m, n));
  const double q[nq] = {len(sub(p(0), p(1))), len(sub(p(0), p(2))), len(sub(p(1), p(3))),
                        angle(2, 0, 1),       angle(0, 1, 3),       tau};
  double e = 0;
  for (int i = 0; i < nq; ++i) {
    double d = q[i] - q0[i];
    if (i == 5) d = std::remainder(d, 2 * pi);
    e += 0.5 * k[i] * d * d;
  }
  return e;
}

struct surface {
  vec q0, k = {0.45, 0.5, 0.5, 0.16, 0.16, 0.02};
  surface() { q0 = at(peroxide(100).x).q; }
  vec gradient(const vec& x) const {
    vec g(nx);
    const double h = 1e-5;
    for (int i = 0; i < nx; ++i) {
      vec p = x, m = x;
      p[i] += h, m[i] -= h;
      g[i] = (V(p, q0, k) - V(m, q0, k)) / (2 * h);
    }
    return g;
  }
  vec hessian(const vec& x) const { // packed
    vec H(packed_size(nx));
    const double h = 1e-4;
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0;
        for (int si : {1, -1})
          for (int sj : {1, -1}) {
            vec y = x;
            y[i] += si * h, y[j] += sj * h;
            s += si * sj * V(y, q0, k);
          }
        H[packed_slot(i, j)] = s / (4 * h * h);
      }
    return H;
  }
};

vec random_vector(int n, unsigned seed, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-scale, scale);
  vec v(n);
  for (double& e : v) e = u(rng);
  return v;
}

double max_abs_diff(const vec& a, const vec& b) {
  double d = 0;
  for (size_t t = 0; t < a.size(); ++t) d = std::max(d, std::fabs(a[t] - b[t]));
  return d;
}

vec internal_gradient(const vec& g, const vec& x) {
  const at s(x);
  vec gq(nq);
  ic_gradient_to_internal(gq.data(), g.data(), x.data(), s.b.data(), weights.data(), list.data(),
                          nx, nq);
  return gq;
}

TEST(IcHessian, ProductIsTheChangeOfTheInternalGradient) {
  // A redundant set (methane, skewed) and the non-redundant peroxide set.
  for (bool redundant : {true, false}) {
    molecule m = redundant ? methane() : peroxide();
    if (redundant)
      for (int t = 0; t < 15; ++t) m.x[t] += 0.03 * std::sin(1.7 * t);
    std::vector<ic_record> l = list;
    vec w = weights;
    if (redundant) {
      l.resize(200);
      const int n = ic_build_coordinates(l.data(), m.x.data(), m.z.data(), 5, 199);
      l.resize(n + 1);
      w.resize(n);
      ic_fill_by_type(l.data(), w.data(), 1.0, 0.5, 0.125);
    }
    const int n = static_cast<int>(l.size()) - 1, mx = 3 * m.atoms();
    auto blocks = [&](const vec& x, vec& b, vec& h) {
      vec q(n);
      b.resize(12 * n), h.resize(78 * n);
      ic_evaluate(l.data(), x.data(), q.data(), b.data(), h.data());
    };
    vec b, h;
    blocks(m.x, b, h);
    // A symmetric H and a gradient; dq made by a displacement.
    vec H(packed_size(mx));
    const vec r = random_vector(H.size(), 3, 0.3);
    for (size_t t = 0; t < H.size(); ++t) H[t] = r[t];
    // A gradient free of rigid motion, as every energy gradient is (the
    // change of the external projector then drops out).
    vec g = random_vector(mx, 5, 0.05);
    const vec d0 = random_vector(mx, 9);
    vec ext(6 * mx);
    int next = 0;
    ic_external_motions(ext.data(), m.x.data(), &next, mx);
    for (int e = 0; e < next; ++e) {
      double c = 0;
      for (int i = 0; i < mx; ++i) c += ext[e * mx + i] * g[i];
      for (int i = 0; i < mx; ++i) g[i] -= c * ext[e * mx + i];
    }
    vec dq(n, 0.0), d(mx);
    ic_b_times(l.data(), b.data(), d0.data(), dq.data(), n);
    ic_cartesian_step(d.data(), dq.data(), m.x.data(), b.data(), w.data(), l.data(), mx, n);
    vec p(n);
    ic_hessian_product(p.data(), dq.data(), H.data(), g.data(), m.x.data(), b.data(), h.data(),
                       w.data(), l.data(), mx, n);
    // g_q at x +- e d with the gradient g +- e H d.
    vec Hd(mx, 0.0);
    for (int i = 0; i < mx; ++i)
      for (int j = 0; j < mx; ++j) Hd[i] += H[packed_slot(std::max(i, j), std::min(i, j))] * d[j];
    const double e = 1e-5;
    vec gq[2];
    for (int s = 0; s < 2; ++s) {
      const double sign = s == 0 ? 1 : -1;
      vec x = m.x, gs = g, bs, hs;
      for (int i = 0; i < mx; ++i) x[i] += sign * e * d[i], gs[i] += sign * e * Hd[i];
      blocks(x, bs, hs);
      gq[s].resize(n);
      ic_gradient_to_internal(gq[s].data(), gs.data(), x.data(), bs.data(), w.data(), l.data(), mx,
                              n);
    }
    double pmax = 0;
    for (double v : p) pmax = std::max(pmax, std::fabs(v));
    for (int k = 0; k < n; ++k)
      EXPECT_NEAR(p[k], (gq[0][k] - gq[1][k]) / (2 * e), 1e-6 * pmax) << redundant << " " << k;
  }
}

// Runs the update and returns its output.
std::string update(vec& H, const std::vector<vec>& xs, const std::vector<vec>& gs, int form) {
  vec x, g;
  for (const vec& r : xs) x.insert(x.end(), r.begin(), r.end());
  for (const vec& r : gs) g.insert(g.end(), r.begin(), r.end());
  return captured([&] {
    opt_hessian_update(H.data(), x.data(), g.data(), weights.data(), list.data(), nx, nq,
                       static_cast<int>(xs.size()), form);
  });
}

TEST(IcHessian, Updates) {
  const surface pes;
  const vec x1 = peroxide(115).x;
  vec x0 = x1;
  const vec shift = random_vector(nx, 21, 0.03);
  for (int i = 0; i < nx; ++i) x0[i] += shift[i];
  const vec H0 = pes.hessian(x1), g1 = pes.gradient(x1);
  const at a0(x0), a1(x1);

  // An observed gradient change equal to the predicted one (y = p): both
  // forms leave H as it is.
  vec s(nq), p(nq);
  for (int k = 0; k < nq; ++k) s[k] = a1.q[k] - a0.q[k];
  ic_wrap_torsions(list.data(), s.data());
  ic_hessian_product(p.data(), s.data(), H0.data(), g1.data(), x1.data(), a1.b.data(), a1.h.data(),
                     weights.data(), list.data(), nx, nq);
  vec t = internal_gradient(g1, x1);
  for (int k = 0; k < nq; ++k) t[k] -= p[k];
  vec g0(nx, 0.0); // the non-redundant set reproduces t from B^T t
  ic_bt_times(list.data(), a0.b.data(), t.data(), g0.data(), nq);
  for (int form : {0, 1}) {
    vec H = H0;
    const std::string out = update(H, {x0, x1}, {g0, g1}, form);
    EXPECT_NE(out.find("|dG - HdX| = 0.00000000\n"), std::string::npos) << out;
    EXPECT_LT(max_abs_diff(H, H0), 1e-9) << form;
  }

  // Three rows: two lines, the older pair first.
  vec x2 = x1;
  for (int i = 0; i < nx; ++i) x2[i] -= 0.5 * shift[i] + 0.01 * std::cos(i);
  const vec g0s = pes.gradient(x0), g2 = pes.gradient(x2);
  vec H = H0;
  const std::string out = update(H, {x0, x1, x2}, {g0s, g1, g2}, 0);
  const vec q0 = internal_gradient(g0s, x0), q1 = internal_gradient(g1, x1);
  double dg = 0;
  for (int k = 0; k < nq; ++k) dg += (q1[k] - q0[k]) * (q1[k] - q0[k]);
  char first[80];
  std::snprintf(first, sizeof first,
                " Hessian update: |dG| = %8.6lf, |dG - HdX| = ", std::sqrt(dg));
  EXPECT_EQ(out.rfind(first, 0), 0u) << out;
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    count += line.rfind(" Hessian update:", 0) == 0;
  EXPECT_EQ(count, 2);
  for (double v : H) ASSERT_TRUE(std::isfinite(v));

  // A history of one row: nothing. Two identical rows: every denominator
  // is zero; the pair is skipped and H kept.
  H = H0;
  EXPECT_EQ(update(H, {x1}, {g1}, 0), "");
  for (int form : {0, 1}) {
    H = H0;
    const std::string skipped = update(H, {x1, x1}, {g1, g1}, form);
    EXPECT_EQ(skipped, " Hessian update: |dG| = 0.000000, |dG - HdX| = 0.00000000\n"
                       " Hessian update skipped\n");
    EXPECT_EQ(H, H0);
  }
}

// Transfers the exact Hessian of V at x' to x through a coordinate list
// (weights by type); returns the largest deviation from the exact Hessian at
// x.
double transfer_error(const surface& pes, const std::vector<ic_record>& l, const vec& xp,
                      const vec& x) {
  const int n = static_cast<int>(l.size()) - 1;
  vec w(n);
  ic_fill_by_type(l.data(), w.data(), 1.0, 0.5, 0.125);
  auto eval = [&](const vec& y, vec& q, vec& b, vec& h) {
    q.resize(n), b.resize(12 * n), h.resize(78 * n);
    ic_evaluate(l.data(), y.data(), q.data(), b.data(), h.data());
  };
  vec qp, bp, hp, q, b, h;
  eval(xp, qp, bp, hp);
  eval(x, q, b, h);
  // P = sum_k v_k v_k^T over the step space of x'.
  vec basis(nx * nx);
  int count = 0;
  ic_active_space(basis.data(), bp.data(), w.data(), nullptr, l.data(), &count, nx, n, 0);
  EXPECT_EQ(count, 6);
  vec P(packed_size(nx), 0.0);
  for (int k = 0; k < count; ++k)
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j <= i; ++j) P[packed_slot(i, j)] += basis[k * nx + i] * basis[k * nx + j];
  const vec Hp = pes.hessian(xp), gp = pes.gradient(xp);
  vec Hn(packed_size(nx));
  ic_hessian_transfer(Hn.data(), Hp.data(), gp.data(), P.data(), qp.data(), bp.data(), hp.data(),
                      q.data(), b.data(), h.data(), w.data(), l.data(), nx, n);
  return max_abs_diff(Hn, pes.hessian(x));
}

TEST(IcHessian, TransferAgainstTheExactHessian) {
  const surface pes;
  const vec xp = peroxide(115).x;
  double scale = 0;
  for (double v : pes.hessian(xp)) scale = std::max(scale, std::fabs(v));
  // The same list with two redundant stretches added.
  std::vector<ic_record> redundant(list.begin(), list.end() - 1);
  redundant.push_back({1, 1, 2, -1, -1});
  redundant.push_back({1, 0, 3, -1, -1});
  redundant.push_back({0});

  // Over a zero step the Hessian comes back.
  EXPECT_LT(transfer_error(pes, list, xp, xp), 1e-6 * scale);
  EXPECT_LT(transfer_error(pes, redundant, xp, xp), 1e-6 * scale);

  // Over a step the transfer through the set in which V is quadratic is
  // exact (the predicted internal gradient is exact there, so the error is
  // far below the O(|dx|^2) bound), at two step sizes; through the redundant
  // set it stays close.
  const vec dir = random_vector(nx, 33);
  for (double t : {0.08, 0.04}) {
    vec x = xp;
    for (int i = 0; i < nx; ++i) x[i] += t * dir[i];
    EXPECT_LT(transfer_error(pes, list, xp, x), 1e-6 * scale) << t;
    EXPECT_LT(transfer_error(pes, redundant, xp, x), 0.2 * t * scale) << t;
  }
}

} // namespace
} // namespace molvane
