// The Coulomb-type Hermite kernel and its variants: closed forms for s functions, centre
// derivatives of the closed form for p functions, finite differences for the gradient, the
// relations between the variants, and the sign-flip contract.
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/hermite_assemble.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/tables_1d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace molvane {
namespace {

using real = long double;
constexpr real pi = std::numbers::pi_v<long double>;
constexpr double two_pi_5_2 = 34.98683665524972;

// A list of records with their Hermite data, the end record included.
struct record_list {
  std::vector<prim_pair_record> records;
  std::vector<std::vector<double>> data;
  int count() const { return static_cast<int>(records.size()) - 1; }
  const prim_pair_record* list() const { return records.data(); }
  std::vector<std::vector<double>> snapshot() const { return data; }
};

// Appends a record whose vectors are `values` (nvec * blocks * n(L) doubles).
void add_record(record_list& r, double p, double K, const double (&P)[3], int L,
                std::vector<double> values) {
  if (!r.records.empty()) r.records.pop_back();
  r.data.push_back(std::move(values));
  prim_pair_record rec{p, K, {P[0], P[1], P[2]}, L, 0, 0, nullptr, nullptr};
  r.records.push_back(rec);
  for (std::size_t i = 0; i < r.data.size(); ++i)
    r.records[i].herm = r.records[i].herm2 = r.data[i].data();
  r.records.push_back(prim_pair_record{});
}

// ---- Physical records -----------------------------------------------------------------------

struct primitive {
  double exponent;
  double centre[3];
  int power[3];
};

// The record of the product of primitives a and b with one vector: `blocks` = 1 the product
// (record order l), 7 the product and its six centre derivatives (record order l + 1).
void add_pair(record_list& r, const primitive& a, const primitive& b, int blocks,
              double weight = 1) {
  const double p = a.exponent + b.exponent;
  double P[3], ab2 = 0;
  for (int c = 0; c < 3; ++c) {
    P[c] = (a.exponent * a.centre[c] + b.exponent * b.centre[c]) / p;
    ab2 += (a.centre[c] - b.centre[c]) * (a.centre[c] - b.centre[c]);
  }
  const double K = two_pi_5_2 * std::exp(-a.exponent * b.exponent / p * ab2) / (p * std::sqrt(p));
  std::vector<double> E[3], dA[3], dB[3];
  int l = 0;
  for (int c = 0; c < 3; ++c) {
    E[c].assign(e1d_size, 0.0), dA[c].assign(e1d_size, 0.0), dB[c].assign(e1d_size, 0.0);
    hermite_e1d_table(E[c].data(), a.power[c] + 1, b.power[c] + 1, a.centre[c] - P[c],
                      b.centre[c] - P[c], p);
    hermite_e1d_dA(dA[c].data(), E[c].data(), a.power[c], b.power[c], a.exponent);
    kern_ovl1d_deriv(dB[c].data(), E[c].data(), a.power[c], b.power[c], b.exponent);
    l += a.power[c] + b.power[c];
  }
  auto at = [&](const std::vector<double>* t) {
    return e1d_axes{t[0].data() + e1d_index(a.power[0], b.power[0], 0),
                    t[1].data() + e1d_index(a.power[1], b.power[1], 0),
                    t[2].data() + e1d_index(a.power[2], b.power[2], 0)};
  };
  const int L = blocks == 7 ? l + 1 : l, n = packed_count(L);
  std::vector<double> v(blocks * n);
  const std::int32_t* inverse = cart_tables().inverse.data();
  hermite_assemble(v.data(), at(E), inverse, a.power[0] + b.power[0], a.power[1] + b.power[1],
                   a.power[2] + b.power[2], n);
  if (blocks == 7)
    hermite_assemble_grad(v.data() + n, at(E), at(dA), at(dB), inverse, a.power[0] + b.power[0],
                          a.power[1] + b.power[1], a.power[2] + b.power[2], n);
  for (double& x : v) x *= weight;
  add_record(r, p, K, P, L, std::move(v));
}

// ---- Closed form for s primitives -------------------------------------------------------------

real boys0(real x) {
  return x < 1e-30L ? 1 : 0.5L * std::sqrt(pi / x) * std::erf(std::sqrt(x));
}

// (ab|cd) over s primitives with the kernels' normalisation (2 pi^(5/2) / (p q sqrt(p+q)) times
// the Gaussian factors and F_0).
real eri_ssss(real a, const real* A, real b, const real* B, real c, const real* C, real d,
              const real* D) {
  const real p = a + b, q = c + d, rho = p * q / (p + q);
  real ab2 = 0, cd2 = 0, pq2 = 0;
  for (int k = 0; k < 3; ++k) {
    ab2 += (A[k] - B[k]) * (A[k] - B[k]);
    cd2 += (C[k] - D[k]) * (C[k] - D[k]);
    const real P = (a * A[k] + b * B[k]) / p, Q = (c * C[k] + d * D[k]) / q;
    pq2 += (P - Q) * (P - Q);
  }
  return 2 * std::pow(pi, 2.5L) / (p * q * std::sqrt(p + q)) * std::exp(-a * b / p * ab2) *
         std::exp(-c * d / q * cd2) * boys0(rho * pq2);
}

TEST(KernCoulomb, SFunctionsOnOneCentre) {
  record_list a, b;
  const double P[3] = {0.2, 0.2, 0.2};
  const double pa = 1.7, pb = 0.9;
  add_record(a, pa, two_pi_5_2 / std::pow(pa, 1.5), P, 0, {1.0});
  add_record(b, pb, two_pi_5_2 / std::pow(pb, 1.5), P, 0, {1.0});
  double out = -1;
  kern_coulomb_hermite(&out, a.list(), b.list(), 1, 1, 1, 1, 0.0);
  const double rho = pa * pb / (pa + pb);
  const double pref = std::sqrt(rho) * a.records[0].K * b.records[0].K / two_pi_5_2;
  EXPECT_NEAR(out, pref, 1e-15 * pref);
  EXPECT_NEAR(out, two_pi_5_2 / (pa * pb * std::sqrt(pa + pb)), 1e-14 * out);
}

// Contracted s functions on four centres: every record pair, two vectors per record, against
// the closed form; the loop over either list outside gives the same numbers.
TEST(KernCoulomb, ContractedSFunctionsMatchClosedForm) {
  const primitive bra[] = {{0.8, {0, 0, 0}, {0, 0, 0}}, {2.1, {0, 0, 0}, {0, 0, 0}}};
  const primitive bra_b[] = {{0.5, {0.3, -0.4, 0.5}, {0, 0, 0}},
                             {1.4, {0.3, -0.4, 0.5}, {0, 0, 0}}};
  const primitive ket[] = {{1.1, {1.0, 0.6, -0.2}, {0, 0, 0}}, {0.35, {1.0, 0.6, -0.2}, {0, 0, 0}}};
  const primitive ket_d = {0.7, {0.4, 1.3, 0.1}, {0, 0, 0}};
  const double wa[2][2] = {{0.7, -0.2}, {0.3, 0.9}}; // weights of vector 0 and 1 per bra pair
  record_list A, B;
  std::vector<std::pair<int, int>> bra_pairs;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) bra_pairs.push_back({i, j});
  for (const auto& [i, j] : bra_pairs) {
    const double w0 = wa[0][i] * (j + 1), w1 = wa[1][i] - j;
    const double p = bra[i].exponent + bra_b[j].exponent;
    record_list tmp;
    add_pair(tmp, bra[i], bra_b[j], 1);
    add_record(A, p, tmp.records[0].K, tmp.records[0].P, 0, {w0, w1});
  }
  for (int k = 0; k < 2; ++k) add_pair(B, ket[k], ket_d, 1, 1.0 + k);
  double out[2], swapped[2];
  kern_coulomb_hermite(out, A.list(), B.list(), A.count(), B.count(), 2, 1, 0.0);     // B outside
  kern_coulomb_hermite(swapped, B.list(), A.list(), B.count(), A.count(), 1, 2, 0.0); // A outside
  for (int v = 0; v < 2; ++v) {
    real sum = 0;
    for (const auto& [i, j] : bra_pairs) {
      const double w = v == 0 ? wa[0][i] * (j + 1) : wa[1][i] - j;
      for (int k = 0; k < 2; ++k) {
        real Ai[3], Bj[3], Ck[3], D[3];
        for (int c = 0; c < 3; ++c)
          Ai[c] = bra[i].centre[c], Bj[c] = bra_b[j].centre[c], Ck[c] = ket[k].centre[c],
          D[c] = ket_d.centre[c];
        sum += w * (1.0 + k) *
               eri_ssss(bra[i].exponent, Ai, bra_b[j].exponent, Bj, ket[k].exponent, Ck,
                        ket_d.exponent, D);
      }
    }
    EXPECT_NEAR(out[v], static_cast<double>(sum), 1e-14 * std::fabs(static_cast<double>(sum))) << v;
    EXPECT_NEAR(swapped[v], out[v], 1e-15 * std::fabs(out[v])) << v;
  }
}

// p functions are centre derivatives of s functions: x_A exp(-a r_A^2) = (1/2a) d/dA_x of the
// s function. Both sides, both loop orders, and one with the other.
TEST(KernCoulomb, PFunctionsAreCentreDerivatives) {
  const double a = 0.9, b = 1.3, c = 0.7, d = 1.6;
  const real A[3] = {0.1, -0.3, 0.2}, B[3] = {0.6, 0.4, -0.5}, C[3] = {-0.8, 0.5, 0.9},
             D[3] = {0.2, 1.1, 0.3};
  auto prim = [](double e, const real(&X)[3], int px, int py, int pz) {
    return primitive{e, {double(X[0]), double(X[1]), double(X[2])}, {px, py, pz}};
  };
  // Derivative of the closed form with respect to A_ia and C_ic (-1: none), 4-point stencils.
  auto derivative = [&](int ia, int ic) {
    const real h = 1e-3L;
    auto f = [&](real sa, real sc) {
      real Ad[3] = {A[0], A[1], A[2]}, Cd[3] = {C[0], C[1], C[2]};
      if (ia >= 0) Ad[ia] += sa;
      if (ic >= 0) Cd[ic] += sc;
      return eri_ssss(a, Ad, b, B, c, Cd, d, D);
    };
    const real w[4] = {1, -8, 8, -1}, s[4] = {-2, -1, 1, 2};
    real sum = 0;
    if (ia >= 0 && ic >= 0) {
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) sum += w[i] * w[j] * f(s[i] * h, s[j] * h);
      return sum / (144 * h * h);
    }
    for (int i = 0; i < 4; ++i) sum += w[i] * (ia >= 0 ? f(s[i] * h, 0) : f(0, s[i] * h));
    return sum / (12 * h);
  };
  for (int axis_a = -1; axis_a < 3; ++axis_a)
    for (int axis_c = -1; axis_c < 3; ++axis_c) {
      if (axis_a < 0 && axis_c < 0) continue;
      int pa[3] = {0, 0, 0}, pc[3] = {0, 0, 0};
      if (axis_a >= 0) pa[axis_a] = 1;
      if (axis_c >= 0) pc[axis_c] = 1;
      record_list bra, ket;
      add_pair(bra, prim(a, A, pa[0], pa[1], pa[2]), prim(b, B, 0, 0, 0), 1);
      add_pair(ket, prim(c, C, pc[0], pc[1], pc[2]), prim(d, D, 0, 0, 0), 1);
      real exact = derivative(axis_a, axis_c);
      if (axis_a >= 0) exact /= 2 * a;
      if (axis_c >= 0) exact /= 2 * c;
      double a_outside, b_outside;
      kern_coulomb_hermite(&a_outside, bra.list(), ket.list(), 1, 1, 1, 1, 0.0);
      // A second bra record of weight zero puts the loop over the ket outside.
      add_pair(bra, prim(a, A, pa[0], pa[1], pa[2]), prim(b, B, 0, 0, 0), 1, 0.0);
      kern_coulomb_hermite(&b_outside, bra.list(), ket.list(), 2, 1, 1, 1, 0.0);
      EXPECT_NEAR(a_outside, static_cast<double>(exact), 1e-9) << axis_a << " " << axis_c;
      EXPECT_NEAR(b_outside, a_outside, 1e-15 * std::fabs(a_outside) + 1e-18);
    }
}

// ---- Random records for the relations between the variants ----------------------------------

record_list random_list(std::mt19937_64& rng, int count, int L, int nvec, int blocks) {
  std::uniform_real_distribution<double> expo(0.3, 2.5), coord(-1.0, 1.0), uniform(-1.0, 1.0);
  record_list r;
  for (int i = 0; i < count; ++i) {
    const double P[3] = {coord(rng), coord(rng), coord(rng)};
    const double p = expo(rng);
    std::vector<double> v(nvec * blocks * packed_count(L));
    for (double& x : v) x = uniform(rng);
    add_record(r, p, 5 + 20 * std::fabs(uniform(rng)), P, L, std::move(v));
  }
  return r;
}

// A list whose vectors are block `block` of vector 0 of another list's records.
record_list block_view(const record_list& r, int block) {
  record_list v;
  for (int i = 0; i < r.count(); ++i) {
    const prim_pair_record& rec = r.records[i];
    const int n = packed_count(rec.L);
    std::vector<double> data(rec.herm + block * n, rec.herm + (block + 1) * n);
    add_record(v, rec.p, rec.K, rec.P, rec.L, std::move(data));
  }
  return v;
}

void expect_unchanged(const record_list& r, const std::vector<std::vector<double>>& before) {
  for (std::size_t i = 0; i < before.size(); ++i)
    for (std::size_t k = 0; k < before[i].size(); ++k) {
      const double x = r.data[i][k], y = before[i][k];
      ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "record " << i << " value " << k;
    }
}

// Swapping the lists transposes the result (and the loop order), to rounding; every input is
// bit for bit unchanged afterwards.
TEST(KernCoulomb, SwappedListsTransposeAndInputsStayUnchanged) {
  std::mt19937_64 rng(12);
  for (auto [la, lb] : {std::pair{0, 3}, {2, 2}, {5, 1}, {4, 6}, {11, 9}}) {
    const record_list A = random_list(rng, 3, la, 2, 1), B = random_list(rng, 2, lb, 3, 1);
    const auto a0 = A.snapshot(), b0 = B.snapshot();
    double out[6], swapped[6];
    kern_coulomb_hermite(out, A.list(), B.list(), 3, 2, 2, 3, 0.0);     // B outside
    kern_coulomb_hermite(swapped, B.list(), A.list(), 2, 3, 3, 2, 0.0); // A outside
    expect_unchanged(A, a0);
    expect_unchanged(B, b0);
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 2; ++k) {
        const double x = out[j * 2 + k], y = swapped[k * 3 + j];
        EXPECT_NEAR(x, y, 1e-12 * (std::fabs(x) + 1e-3)) << la << " " << lb;
      }
  }
}

// The same list on both sides: the flips of the second side must not disturb the first.
TEST(KernCoulomb, OneListOnBothSides) {
  std::mt19937_64 rng(13);
  const record_list A = random_list(rng, 2, 3, 1, 1);
  record_list copy = A;
  for (std::size_t i = 0; i < copy.data.size(); ++i)
    copy.records[i].herm = copy.records[i].herm2 = copy.data[i].data();
  const auto before = A.snapshot();
  double same, separate;
  kern_coulomb_hermite(&same, A.list(), A.list(), 2, 2, 1, 1, 0.0);
  kern_coulomb_hermite(&separate, A.list(), copy.list(), 2, 2, 1, 1, 0.0);
  EXPECT_EQ(same, separate);
  expect_unchanged(A, before);
}

TEST(KernCoulomb, ThresholdIsInclusive) {
  record_list a, b;
  const double P[3] = {0, 0, 0}, Q[3] = {0.5, 0, 0};
  add_record(a, 1.0, 2.0, P, 0, {1.0});
  add_record(b, 3.0, 5.0, Q, 0, {1.0});
  const double pref = std::sqrt(0.75) * 2.0 * 5.0 * 0.028582178201868143;
  double out;
  kern_coulomb_hermite(&out, a.list(), b.list(), 1, 1, 1, 1, pref);
  EXPECT_NE(out, 0.0);
  kern_coulomb_hermite(&out, a.list(), b.list(), 1, 1, 1, 1, std::nextafter(pref, HUGE_VAL));
  EXPECT_EQ(out, 0.0);
}

TEST(KernCoulomb, EmptyListsGiveZeros) {
  std::mt19937_64 rng(14);
  const record_list A = random_list(rng, 2, 2, 1, 7);
  const auto before = A.snapshot();
  std::vector<double> out(13, 7.0);
  kern_coulomb_hermite(out.data(), A.list(), A.list(), 2, 0, 1, 1, 0.0);
  EXPECT_EQ(out[0], 0.0);
  std::fill(out.begin(), out.end(), 7.0);
  kern_coulomb_hermite_nddo_a(out.data(), A.list(), A.list(), 0, 2, 1, 1, 0.0);
  for (double v : out) EXPECT_EQ(v, 0.0);
  std::fill(out.begin(), out.end(), 7.0);
  kern_coulomb_hermite_grad(out.data(), A.list(), A.list(), 2, 0, 1, 1, 0.0);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(out[k], 0.0);
  EXPECT_EQ(out[12], 7.0);
  expect_unchanged(A, before);
}

// Centre derivatives by the gradient kernel against central differences of the base kernel,
// and translational invariance of their sum.
TEST(KernCoulombGrad, MatchesFiniteDifferences) {
  const primitive a0{0.9, {0.1, -0.3, 0.2}, {1, 0, 0}}, b0{1.3, {0.6, 0.4, -0.5}, {0, 0, 1}};
  const primitive c0{0.7, {-0.8, 0.5, 0.9}, {0, 1, 0}}, d0{1.6, {0.2, 1.1, 0.3}, {1, 1, 0}};
  record_list bra7, ket7;
  add_pair(bra7, a0, b0, 7);
  add_pair(ket7, c0, d0, 7);
  double grad[12];
  const auto bra_before = bra7.snapshot(), ket_before = ket7.snapshot();
  kern_coulomb_hermite_grad(grad, bra7.list(), ket7.list(), 1, 1, 1, 1, 0.0);
  expect_unchanged(bra7, bra_before);
  expect_unchanged(ket7, ket_before);
  auto value = [&](int centre, int axis, double shift) {
    primitive p[4] = {a0, b0, c0, d0};
    p[centre].centre[axis] += shift;
    record_list bra, ket;
    add_pair(bra, p[0], p[1], 1);
    add_pair(ket, p[2], p[3], 1);
    double v;
    kern_coulomb_hermite(&v, bra.list(), ket.list(), 1, 1, 1, 1, 0.0);
    return v;
  };
  const double h = 1e-4;
  double sum[3] = {0, 0, 0};
  for (int centre = 0; centre < 4; ++centre)
    for (int axis = 0; axis < 3; ++axis) {
      const double fd = (value(centre, axis, -2 * h) - 8 * value(centre, axis, -h) +
                         8 * value(centre, axis, h) - value(centre, axis, 2 * h)) /
                        (12 * h);
      const double g = grad[3 * centre + axis];
      EXPECT_NEAR(g, fd, 1e-8) << "centre " << centre << " axis " << axis;
      sum[axis] += g;
    }
  for (double s : sum) EXPECT_NEAR(s, 0.0, 1e-12);
}

// The tabled kernel equals the base kernel to rounding: fixed and general outer sizes, either list
// outside, vector counts around the register blocks, record pairs dropped by the threshold;
// inputs untouched, empty lists give zeros. So does the low-order kernel (in the caller's
// workspace) for every pair of orders 0..2, up to 16 records a side, passing higher orders on.
TEST(KernCoulombTabled, EqualsTheBaseKernel) {
  struct shape {
    int la, lb, count_a, count_b, nvec_a, nvec_b;
  };
  const shape shapes[] = {
      {0, 0, 3, 5, 1, 1}, {0, 1, 4, 2, 3, 2}, {1, 0, 2, 4, 5, 3},   {2, 2, 3, 3, 9, 7},
      {2, 3, 5, 2, 4, 6}, {3, 2, 2, 6, 2, 9}, {4, 1, 3, 4, 1, 5},   {4, 4, 4, 3, 3, 2},
      {5, 2, 2, 3, 2, 3}, {2, 6, 4, 2, 1, 2}, {8, 7, 1, 2, 2, 1},   {11, 9, 2, 2, 1, 1},
      {0, 2, 9, 9, 1, 9}, {2, 0, 2, 3, 9, 1}, {1, 1, 16, 16, 9, 9}, {1, 2, 3, 5, 3, 9},
      {2, 1, 5, 3, 9, 3},
  };
  std::mt19937_64 rng(17);
  for (const shape& c : shapes) {
    SCOPED_TRACE(testing::Message()
                 << "L " << c.la << " " << c.lb << ", counts " << c.count_a << " " << c.count_b
                 << ", vectors " << c.nvec_a << " " << c.nvec_b);
    const record_list A = random_list(rng, c.count_a, c.la, c.nvec_a, 1);
    const record_list B = random_list(rng, c.count_b, c.lb, c.nvec_b, 1);
    const auto a0 = A.snapshot(), b0 = B.snapshot();
    const int N = c.nvec_a * c.nvec_b;
    std::vector<double> work(kern_coulomb_low_room(c.count_a, c.count_b, c.nvec_b));
    for (const double threshold : {0.0, 2.0}) {
      std::vector<double> base(N), tabled(N, 7.0), low(N, 7.0);
      kern_coulomb_hermite(base.data(), A.list(), B.list(), c.count_a, c.count_b, c.nvec_a,
                           c.nvec_b, threshold);
      kern_coulomb_hermite_tabled(tabled.data(), A.list(), B.list(), c.count_a, c.count_b, c.nvec_a,
                                  c.nvec_b, threshold);
      kern_coulomb_hermite_low(low.data(), A.list(), B.list(), c.count_a, c.count_b, c.nvec_a,
                               c.nvec_b, threshold, work.data());
      double scale = 0;
      for (double x : base) scale = std::max(scale, std::fabs(x));
      EXPECT_GT(scale, 0.0) << threshold;
      for (int x = 0; x < N; ++x) {
        EXPECT_NEAR(tabled[x], base[x], 1e-13 * scale) << x;
        EXPECT_NEAR(low[x], base[x], 1e-14 * scale) << x;
      }
    }
    expect_unchanged(A, a0);
    expect_unchanged(B, b0);
  }
  // A threshold that drops some record pairs drops the same ones.
  record_list a, b;
  const double P[3] = {0, 0, 0}, Q[3] = {0.5, 0, 0};
  add_record(a, 1.0, 2.0, P, 0, {1.0});
  add_record(b, 3.0, 5.0, Q, 0, {1.0});
  add_record(b, 3.0, 50.0, Q, 0, {1.0});
  const double pref = std::sqrt(0.75) * 2.0 * 50.0 * 0.028582178201868143;
  double base, tabled;
  kern_coulomb_hermite(&base, a.list(), b.list(), 1, 2, 1, 1, pref);
  kern_coulomb_hermite_tabled(&tabled, a.list(), b.list(), 1, 2, 1, 1, pref);
  EXPECT_NE(base, 0.0);
  EXPECT_EQ(tabled, base);
  std::vector<double> out(4, 7.0), low(4, 7.0), work(kern_coulomb_low_room(1, 2, 2));
  kern_coulomb_hermite_tabled(out.data(), a.list(), b.list(), 0, 2, 2, 2, 0.0);
  kern_coulomb_hermite_low(low.data(), a.list(), b.list(), 0, 2, 2, 2, 0.0, work.data());
  for (double v : out) EXPECT_EQ(v, 0.0);
  for (double v : low) EXPECT_EQ(v, 0.0);
}

// Twin A lists (the same p, P and L record by record, K and vectors of their own) in one call
// give the blocks of the single calls, with the twins on the outer side (shorter A list) and on
// the inner side; the inputs stay unchanged. With a threshold that drops a pair for one twin only,
// that twin's block keeps the pair (it passes with the largest K).
TEST(KernCoulombTabled, TwinsGiveTheSingleCallsBlocks) {
  struct shape {
    int la, lb, count_a, count_b, nvec_a, nvec_b;
  };
  const shape shapes[] = {{0, 0, 2, 5, 1, 1}, {0, 0, 5, 2, 1, 1}, {1, 2, 3, 4, 3, 5},
                          {2, 1, 4, 3, 5, 3}, {3, 0, 2, 3, 7, 1}, {6, 1, 3, 2, 2, 3}};
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> scale(0.1, 3.0), uniform(-1.0, 1.0);
  for (const shape& c : shapes)
    for (const int variants : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "L " << c.la << " " << c.lb << ", counts " << c.count_a
                                      << " " << c.count_b << ", twins " << variants);
      const record_list B = random_list(rng, c.count_b, c.lb, c.nvec_b, 1);
      std::vector<record_list> A(variants, random_list(rng, c.count_a, c.la, c.nvec_a, 1));
      for (int v = 0; v < variants; ++v)
        for (int i = 0; i < c.count_a; ++i) {
          if (v > 0) {
            A[v].records[i].K *= scale(rng);
            for (double& x : A[v].data[i]) x = uniform(rng);
          }
          A[v].records[i].herm = A[v].records[i].herm2 = A[v].data[i].data();
        }
      std::vector<std::vector<std::vector<double>>> before;
      for (const record_list& a : A) before.push_back(a.snapshot());
      const int N = c.nvec_a * c.nvec_b;
      std::vector<std::vector<double>> out(variants, std::vector<double>(N, 7.0));
      std::vector<double*> outs;
      std::vector<const prim_pair_record*> lists;
      for (int v = 0; v < variants; ++v)
        outs.push_back(out[v].data()), lists.push_back(A[v].list());
      kern_coulomb_hermite_tabled_twins(outs.data(), lists.data(), variants, B.list(), c.count_a,
                                        c.count_b, c.nvec_a, c.nvec_b, 0.0);
      for (int v = 0; v < variants; ++v) {
        std::vector<double> single(N);
        kern_coulomb_hermite_tabled(single.data(), A[v].list(), B.list(), c.count_a, c.count_b,
                                    c.nvec_a, c.nvec_b, 0.0);
        double size = 0;
        for (double x : single) size = std::max(size, std::fabs(x));
        EXPECT_GT(size, 0.0);
        for (int x = 0; x < N; ++x) {
          if (variants == 1)
            EXPECT_EQ(out[v][x], single[x]) << x;
          else
            EXPECT_NEAR(out[v][x], single[x], 1e-14 * size) << "twin " << v << " value " << x;
        }
        expect_unchanged(A[v], before[v]);
      }
      expect_unchanged(B, B.snapshot());
    }
  // Two s twins against one s record: the pair passes with the first twin's K and not with the
  // second's, which still receives it.
  record_list a0, a1, b;
  const double P[3] = {0, 0, 0}, Q[3] = {0.5, 0, 0};
  add_record(a0, 1.0, 2.0, P, 0, {1.0});
  add_record(a1, 1.0, 0.5, P, 0, {1.0});
  add_record(b, 3.0, 5.0, Q, 0, {1.0});
  const double pref = std::sqrt(0.75) * 2.0 * 5.0 * 0.028582178201868143;
  double first, second, alone;
  double* outs[2] = {&first, &second};
  const prim_pair_record* lists[2] = {a0.list(), a1.list()};
  kern_coulomb_hermite_tabled_twins(outs, lists, 2, b.list(), 1, 1, 1, 1, pref);
  kern_coulomb_hermite_tabled(&alone, a1.list(), b.list(), 1, 1, 1, 1, pref);
  EXPECT_EQ(alone, 0.0);
  EXPECT_NE(first, 0.0);
  EXPECT_NEAR(second, first * 0.25, 1e-15 * std::fabs(first));
}

// nddo_a: component 0 is the base kernel over the block-0 vectors, components 1..12 the
// gradient kernel's. nddo_b: component d is the base kernel over A's block d.
TEST(KernCoulombVariants, SemiEmpiricalVariantsAgreeWithTheBaseKernel) {
  std::mt19937_64 rng(15);
  record_list A = random_list(rng, 2, 3, 2, 7), B = random_list(rng, 3, 2, 1, 7);
  // Block 0 holds the undifferentiated product, one order below the record's L.
  for (record_list* r : {&A, &B})
    for (std::size_t i = 0; i < r->data.size(); ++i) {
      const int L = r->records[i].L, n = packed_count(L);
      for (int v = 0; v < (r == &A ? 2 : 1); ++v)
        for (int k = packed_count(L - 1); k < n; ++k) r->data[i][v * 7 * n + k] = 0;
    }
  const auto a0 = A.snapshot(), b0 = B.snapshot();
  std::vector<double> nddo(13 * 2), grad(12 * 2);
  kern_coulomb_hermite_nddo_a(nddo.data(), A.list(), B.list(), 2, 3, 2, 1, 0.0);
  kern_coulomb_hermite_grad(grad.data(), A.list(), B.list(), 2, 3, 2, 1, 0.0);
  expect_unchanged(A, a0);
  expect_unchanged(B, b0);
  for (int k = 0; k < 24; ++k) EXPECT_EQ(nddo[2 + k], grad[k]) << k;
  // Component 0 of vector pair (0, 0) against the base kernel over the block-0 vectors.
  const record_list A0 = block_view(A, 0), B0 = block_view(B, 0);
  double base;
  kern_coulomb_hermite(&base, A0.list(), B0.list(), 2, 3, 1, 1, 0.0);
  EXPECT_NEAR(nddo[0], base, 1e-12 * (std::fabs(base) + 1));

  const record_list C = random_list(rng, 3, 4, 1, 7), D = random_list(rng, 2, 3, 1, 1);
  double seven[7];
  kern_coulomb_hermite_nddo_b(seven, C.list(), D.list(), 3, 2, 1, 1, 0.0);
  for (int d = 0; d < 7; ++d) {
    const record_list Cd = block_view(C, d);
    double base_d;
    kern_coulomb_hermite(&base_d, Cd.list(), D.list(), 3, 2, 1, 1, 0.0);
    EXPECT_NEAR(seven[d], base_d, 1e-12 * (std::fabs(base_d) + 1)) << d;
  }
}

// magnetic component c is the base kernel with B's block 1 + c as the first list and A second;
// no record pair is screened.
TEST(KernCoulombVariants, MagneticIsTheSwappedBaseKernel) {
  std::mt19937_64 rng(16);
  const record_list A = random_list(rng, 3, 2, 1, 1), B = random_list(rng, 2, 3, 1, 4);
  const auto a0 = A.snapshot(), b0 = B.snapshot();
  double mag[3];
  kern_coulomb_hermite_magnetic(mag, A.list(), B.list(), 3, 2, 1, 1);
  expect_unchanged(A, a0);
  expect_unchanged(B, b0);
  for (int c = 0; c < 3; ++c) {
    const record_list Bc = block_view(B, 1 + c);
    double base;
    kern_coulomb_hermite(&base, Bc.list(), A.list(), 2, 3, 1, 1, 0.0);
    EXPECT_NEAR(mag[c], base, 1e-12 * (std::fabs(base) + 1)) << c;
  }
  // A pair whose prefactor would fail any threshold still counts.
  record_list tiny_a, tiny_b;
  const double P[3] = {0, 0, 0};
  add_record(tiny_a, 1.0, 1e-30, P, 0, {1.0});
  add_record(tiny_b, 1.0, 1e-30, P, 1, {0, 0, 0, 0, 1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  kern_coulomb_hermite_magnetic(mag, tiny_a.list(), tiny_b.list(), 1, 1, 1, 1);
  EXPECT_NE(mag[0], 0.0);
}

} // namespace
} // namespace molvane
