// The gradient of the pair-atomic two-centre fit on water (def2-SVP, def2-svp-jk fitting set):
// the two finite-difference checks, the coefficient planes of every kind of pair against central
// differences of fit2c_pair_coefficients, the constrained-solve derivative with the condition
// kept and dropped, the whole gradient of sum W Z against central differences over all atoms
// (zero sum, node 0's earlier content kept), the Coulomb-type gradient step with the pair-fit
// records, and the refusal of a second coefficient set; on 1, 2 and 3 processes.
#include "integrals/two_electron/fit2c_pair_fit.h"
#include "integrals/two_electron/fit2c_pair_fit_grad.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using int1e_test::make_system;
using int1e_test::reference_water_xyz;
using int1e_test::reference_water_z;

constexpr double tp = 1e-13, eps = 1e-10, h = 1e-4;

// A small fitting set whose pair metrics are well conditioned (the smallest eigenvalue of an
// O-H pair of def2-svp-jk is near 1e-6, which leaves central differences of Z with about 1e-9
// of rounding noise, 1e-5 after the division by the step).
const char* const small_fit = R"($basis2
 8 5
  0 1
   8.0 1.0
  0 1
   1.5 1.0
  1 1
   2.0 1.0
  1 1
   0.6 1.0
  2 1
   1.0 1.0
 1 3
  0 1
   2.0 1.0
  0 1
   0.5 1.0
  1 1
   1.0 1.0
$end
)";

double max_abs(const std::vector<double>& x) {
  double m = 0.0;
  for (double v : x) m = std::max(m, std::abs(v));
  return m;
}

class PairFitGrad : public testing::store_test {
protected:
  // The fitting basis: the small set above or a file of the library.
  virtual std::string fit_file() const { return small_fit; }
  void SetUp() override {
    testing::store_test::SetUp();
    orbital_ = make_system(reference_water_z, reference_water_xyz, "def2-svp.in", "Basis");
    fit_ = int1e_test::make_fit_basis(orbital_, fit_file());
  }
  void TearDown() override {
    fit_.reset();
    orbital_.basis.reset();
    orbital_.mol.reset();
    testing::store_test::TearDown();
  }
  const basis_atom_block& orb(int a) const { return *orbital_.basis->atom_block[a]; }
  const basis_atom_block& fb(int a) const { return *fit_->atom_block[a]; }
  double* centre(int a) const { return orbital_.mol->xyz + 3 * a; }
  int nb(int a) const { return orb(a).nf; }
  int nf(int a) const { return fb(a).nf; }

  // Both blocks of the ordered pair (i, j) one after another (neighbour fit, then own fit).
  std::vector<double> coefficients(int i, int j) const {
    const bool same = i == j;
    const i64 r = i64{nb(i)} * nb(j), l = nf(j), m = same ? 0 : nf(i);
    std::vector<double> out(std::size_t(r * (l + m)) + 1);
    fit2c_pair_coefficients(out.data(), out.data() + r * l, orb(j), orb(i), fb(j), fb(i), centre(j),
                            centre(i), same, 0, tp, eps);
    out.pop_back();
    return out;
  }
  // A weight for element e of the pair (i, j): the same on every node.
  static double weight(int i, int j, i64 e) { return std::sin(0.37 * e + 1.3 * i + 2.1 * j + 0.5); }
  // sum over all ordered pairs of sum W Z at the current positions.
  double weighted_sum() const {
    double E = 0.0;
    for (int i = 0; i < orbital_.atoms(); ++i)
      for (int j = 0; j < orbital_.atoms(); ++j) {
        const std::vector<double> Z = coefficients(i, j);
        for (std::size_t e = 0; e < Z.size(); ++e) E += weight(i, j, i64(e)) * Z[e];
      }
    return E;
  }

  int1e_test::system orbital_;
  pool_ptr<basis_record> fit_;
};

class PairFitGradJk : public PairFitGrad {
protected:
  std::string fit_file() const override { return "def2-svp-jk.in"; }
};

TEST_F(PairFitGradJk, ChecksOfTheMetricAndThreeIndexDerivatives) {
  testing::capture_stdout([&] {
    EXPECT_LT(fit2c_atom_pair_metric_check(fb(0), fb(1), centre(0), centre(1)), 1e-7);
    EXPECT_LT(fit2c_atom_pair_metric_check(fb(2), fb(0), centre(2), centre(0)), 1e-7);
    EXPECT_LT(ri3c_pair_fit_block_check(orb(1), orb(0), fb(1), fb(0), centre(1), centre(0), 0, tp),
              1e-7);
    EXPECT_LT(ri3c_pair_fit_block_check(orb(0), orb(2), fb(0), fb(2), centre(0), centre(2), 0, tp),
              1e-7);
  });
}

TEST_F(PairFitGrad, CoefficientPlanesMatchCentralDifferences) {
  const int pairs[][2] = {{0, 1}, {1, 0}, {1, 2}};
  for (const auto& p : pairs) {
    const int i = p[0], j = p[1];
    const i64 r = i64{nb(i)} * nb(j), l = nf(j), m = nf(i), n = r * (l + m);
    std::vector<double> dn(std::size_t(3 * r * l)), dow(std::size_t(3 * r * m));
    fit2c_pair_coefficients_grad(dn.data(), dow.data(), orb(j), orb(i), fb(j), fb(i), centre(j),
                                 centre(i), 0, tp, eps);
    for (int x = 0; x < 3; ++x) {
      const double saved = centre(j)[x];
      centre(j)[x] = saved + h;
      const std::vector<double> plus = coefficients(i, j);
      centre(j)[x] = saved - h;
      const std::vector<double> minus = coefficients(i, j);
      centre(j)[x] = saved;
      std::vector<double> analytic(static_cast<std::size_t>(n)), difference(analytic.size());
      std::copy_n(dn.begin() + x * r * l, r * l, analytic.begin());
      std::copy_n(dow.begin() + x * r * m, r * m, analytic.begin() + r * l);
      for (i64 e = 0; e < n; ++e) difference[e] = (plus[e] - minus[e]) / (2 * h) - analytic[e];
      EXPECT_LT(max_abs(difference), 1e-7 * max_abs(analytic)) << "pair " << i << j << " x " << x;
    }
  }
}

// Z(t) from V0 + t V1, D0 + t D1, s0 + t s1, q0 + t q1 (random, V positive definite): the
// analytic derivative at t = 0 against central differences, with the charge condition kept and
// with it dropped (q so small that M < eps: the derivative of the plain fit).
TEST_F(PairFitGrad, ConstrainedSolveDerivative) {
  const int u = 6, r = 4;
  const i64 P = packed_size(u);
  for (const double qscale : {1.0, 1e-9}) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    std::vector<double> A(u * u), V0(P), V1(P), D0(u * r), D1(u * r), s0(r), s1(r), q0(u), q1(u);
    for (double& a : A) a = U(gen);
    for (int a = 0; a < u; ++a)
      for (int b = 0; b <= a; ++b) {
        double x = a == b ? 1.0 : 0.0;
        for (int k = 0; k < u; ++k) x += A[a * u + k] * A[b * u + k];
        V0[packed_slot(a, b)] = x;
        V1[packed_slot(a, b)] = U(gen);
      }
    for (auto* v : {&D0, &D1, &s0, &s1})
      for (double& x : *v) x = U(gen);
    for (auto* v : {&q0, &q1})
      for (double& x : *v) x = qscale * U(gen);
    const auto solve = [&](double t) {
      std::vector<double> V(P), D(u * r), s(r), q(u), Z(u * r);
      for (i64 k = 0; k < P; ++k) V[k] = V0[k] + t * V1[k];
      for (int k = 0; k < u * r; ++k) D[k] = D0[k] + t * D1[k];
      for (int k = 0; k < r; ++k) s[k] = s0[k] + t * s1[k];
      for (int k = 0; k < u; ++k) q[k] = q0[k] + t * q1[k];
      fit2c_constrained_solve(Z.data(), D.data(), V.data(), s.data(), q.data(), u, r, 1e-6);
      return Z;
    };
    // Plane x carries the direction, planes y and z zero.
    std::vector<double> dV(3 * P, 0.0), dD(3 * u * r, 0.0), ds(3 * r, 0.0), dq(3 * u, 0.0),
        dZ(3 * u * r);
    std::copy(V1.begin(), V1.end(), dV.begin());
    std::copy(D1.begin(), D1.end(), dD.begin());
    std::copy(s1.begin(), s1.end(), ds.begin());
    std::copy(q1.begin(), q1.end(), dq.begin());
    fit2c_constrained_solve_grad(dZ.data(), D0.data(), dD.data(), V0.data(), dV.data(), s0.data(),
                                 ds.data(), q0.data(), dq.data(), u, r, 1e-6);
    const std::vector<double> plus = solve(1e-5), minus = solve(-1e-5);
    std::vector<double> analytic(dZ.begin(), dZ.begin() + u * r), difference(u * r);
    for (int k = 0; k < u * r; ++k) difference[k] = (plus[k] - minus[k]) / 2e-5 - analytic[k];
    EXPECT_LT(max_abs(difference), 1e-7 * max_abs(analytic)) << "q scale " << qscale;
    for (int k = u * r; k < 3 * u * r; ++k) EXPECT_EQ(dZ[k], 0.0);
  }
}

// The records of fit2c_pair_fit (atoms dealt round the nodes, every atom every atom's
// neighbour), the weights written over the coefficients, the gradient against central
// differences of sum W Z.
TEST_F(PairFitGrad, GradientOfTheWeightedCoefficients) {
  const int n = orbital_.atoms(), node = mp_node();
  std::vector<std::int32_t> plan(n), table(std::size_t(n) * n);
  for (int a = 0; a < n; ++a) plan[a] = a % mp_nodes();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) table[std::size_t(i) * n + j] = (i + j) % n;
  fit2c_pair_fit("Cmnn", "IC", *orbital_.basis, *fit_, plan, table, 0, tp * 1000, eps);
  dic_seek("Cmnn", 0, 0);
  for (int i = 0; i < n; ++i) {
    if (plan[i] != node) continue;
    for (int t = 0; t < n; ++t) {
      const int j = table[std::size_t(i) * n + t];
      const i64 r = i64{nb(i)} * nb(j), count = r * (nf(j) + (i == j ? 0 : nf(i)));
      std::vector<double> w(static_cast<std::size_t>(count));
      for (i64 e = 0; e < count; ++e) w[e] = weight(i, j, e);
      dic_write("Cmnn", -1, w.data(), 8 * count);
    }
  }
  std::vector<double> gradient(3 * n);
  for (int k = 0; k < 3 * n; ++k) gradient[k] = 0.25 * k;
  const std::vector<double> before = gradient;
  testing::capture_stdout([&] {
    fit2c_pair_fit_gradient("Cmnn", "IC", *orbital_.basis, *fit_, gradient.data(), 0, tp * 1000,
                            eps);
  });
  std::vector<double> reference(3 * n), analytic(3 * n), difference(3 * n);
  for (int k = 0; k < 3 * n; ++k) {
    double& x = orbital_.mol->xyz[k];
    const double saved = x;
    x = saved + h;
    const double plus = weighted_sum();
    x = saved - h;
    const double minus = weighted_sum();
    x = saved;
    reference[k] = (plus - minus) / (2 * h);
  }
  if (mp_master()) {
    for (int k = 0; k < 3 * n; ++k) {
      analytic[k] = gradient[k] - before[k];
      difference[k] = analytic[k] - reference[k];
    }
    EXPECT_LT(max_abs(difference), 1e-7 * max_abs(reference));
    for (int x = 0; x < 3; ++x)
      EXPECT_NEAR(analytic[x] + analytic[3 + x] + analytic[6 + x], 0.0, 1e-11);
  } else {
    for (int k = 0; k < 3 * n; ++k) EXPECT_EQ(gradient[k], before[k]);
  }
  dic_free("Cmnn");
  dic_free("IC");
}

TEST_F(PairFitGrad, SecondCoefficientSetIsRefused) {
  std::vector<double> gradient(9, 0.0);
  EXPECT_FATAL(
      fit2c_pair_fit_gradient("Cmnn", "IC", *orbital_.basis, *fit_, gradient.data(), 1, 0.1, eps),
      "not available for a basis with a second coefficient set");
}

} // namespace
} // namespace molvane
