// Derivatives of the nuclear attraction against central differences of the matrices (h = 1e-4
// bohr) and translational invariance: the gradient (point and Gaussian nuclei, the nuclear
// terms by moving the charges alone, the point-nucleus flag), its relativistic form with one and
// two densities, both second-derivative members, the range derivative matrices; the NMR
// paramagnetic sums against mixed differences in a probe point and a basis centre, the
// diamagnetic sums by linearity in the points; refused counts and ranges. Every member adds to
// what its output holds; on nodes other than 0 the outputs stay untouched.
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using pair_test::full_trace;
using pair_test::max_abs;
using pair_test::max_diff;

// The mixed basis of the one-electron tests with a second coefficient column of its own.
std::string relativistic_mixed_basis() {
  std::istringstream in(int1e_test::mixed_basis);
  std::ostringstream out;
  std::string line;
  int k = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    double e, c;
    if (line.find('.') != std::string::npos && (f >> e >> c))
      out << "   " << e << " " << c << " " << c * (1 + 0.15 * k++) << "\n";
    else
      out << line << "\n";
  }
  return out.str();
}

// Central difference (h = 1e-4) of f() in one double (restored afterwards).
std::vector<double> difference(double& x, const std::function<std::vector<double>()>& f,
                               double h = 1e-4) {
  const double x0 = x;
  x = x0 + h;
  std::vector<double> plus = f();
  x = x0 - h;
  const std::vector<double> minus = f();
  x = x0;
  for (std::size_t i = 0; i < plus.size(); ++i) plus[i] = (plus[i] - minus[i]) / (2 * h);
  return plus;
}

// Agreement with a central difference: 1e-7 relative (absolute below 1).
double tolerance(double fd, double scale = 1e-7) {
  return scale * (1 + std::abs(fd));
}

class nuclear_attraction_derivatives : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    s_ = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                relativistic_mixed_basis(), 1, false);
    n_ = s_.n();
    p_ = packed_size(n_);
    D_ = int1e_test::random_packed(n_, 3);
    D1_ = int1e_test::random_packed(n_, 4);
  }
  void TearDown() override {
    s_.basis.reset(); // the basis before the molecule
    s_.mol.reset();
    testing::store_test::TearDown();
  }
  int coords() const { return 3 * s_.atoms(); }
  // sum D V, sum D (V + G/4), sum D V + sum D1 G/4.
  double energy() {
    std::vector<double> V(p_, 0.0);
    int1e_nuclear_attraction(*s_.mol, *s_.basis, V.data(), 0.0);
    return full_trace(D_.data(), V.data(), n_);
  }
  double energy_rel(int ndens) {
    std::vector<double> M(2 * p_, 0.0);
    int1e_nuclear_attraction_comp(*s_.mol, *s_.basis, M.data(), ndens == 1 ? 1 : 2, 0.0);
    return ndens == 1
               ? full_trace(D_.data(), M.data(), n_)
               : full_trace(D_.data(), M.data(), n_) + full_trace(D1_.data(), M.data() + p_, n_);
  }
  std::vector<double> fd_gradient(const std::function<double()>& e) {
    std::vector<double> g(coords());
    for (int k = 0; k < coords(); ++k)
      g[k] = difference(s_.mol->xyz[k], [&] { return std::vector<double>{e()}; })[0];
    return g;
  }
  std::vector<double> both_densities() const {
    std::vector<double> d(D_);
    d.insert(d.end(), D1_.begin(), D1_.end());
    return d;
  }
  pair_test::system s_;
  int n_ = 0;
  std::int64_t p_ = 0;
  std::vector<double> D_, D1_;
};

TEST_F(nuclear_attraction_derivatives, GradientMatchesFiniteDifferences) {
  for (bool gaussian : {false, true}) {
    SCOPED_TRACE(gaussian ? "Gaussian nuclei" : "point nuclei");
    for (int a = 0; a < s_.atoms(); ++a) s_.mol->nuc_a[a] = gaussian ? 2.0 + 30.0 * a : 0.0;
    std::vector<double> g(coords(), 0.5), nuc(coords(), -0.5);
    int1e_nuclear_attraction_gradient(*s_.mol, *s_.basis, D_.data(), g.data(), nuc.data(), 0.0);
    const std::vector<double> fd = fd_gradient([&] { return energy(); });
    // The nuclear terms: the charges move, the functions stay.
    pool_ptr<molecule> q(mol_alloc(s_.atoms(), 1));
    for (int a = 0; a < s_.atoms(); ++a) {
      q->charge[a] = s_.mol->charge[a];
      q->nuc_a[a] = s_.mol->nuc_a[a];
      for (int c = 0; c < 3; ++c) q->xyz[3 * a + c] = s_.mol->xyz[3 * a + c];
    }
    // A charge moving through the tight functions of its own atom: the difference is
    // extrapolated from steps h and h/2 (error of order h^4).
    const auto charge_energy = [&] {
      std::vector<double> M(s_.atoms() * p_);
      int1e_point_charge_attraction(*q, *s_.basis, M.data(), 0.0);
      double e = 0;
      for (int a = 0; a < s_.atoms(); ++a) e += full_trace(D_.data(), M.data() + a * p_, n_);
      return std::vector<double>{e};
    };
    std::vector<double> fd_nuc(coords());
    for (int k = 0; k < coords(); ++k)
      fd_nuc[k] = (4 * difference(q->xyz[k], charge_energy, 5e-5)[0] -
                   difference(q->xyz[k], charge_energy, 1e-4)[0]) /
                  3;
    if (!mp_master()) {
      for (double v : g) ASSERT_EQ(v, 0.5);
      continue;
    }
    double sum[3] = {};
    for (int k = 0; k < coords(); ++k) {
      EXPECT_NEAR(g[k] - 0.5, fd[k], tolerance(fd[k])) << k;
      EXPECT_NEAR(nuc[k] + 0.5, fd_nuc[k], tolerance(fd_nuc[k])) << k;
      sum[k % 3] += g[k] - 0.5;
    }
    for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-11);
  }
}

// With the point-nucleus flag the contractions take every nucleus as a point.
TEST_F(nuclear_attraction_derivatives, PointNucleusFlagOverridesExponents) {
  std::vector<double> point(coords(), 0.0), flagged(coords(), 0.0);
  int1e_nuclear_attraction_gradient(*s_.mol, *s_.basis, D_.data(), point.data(), nullptr, 0.0);
  for (int a = 0; a < s_.atoms(); ++a) s_.mol->nuc_a[a] = 5.0;
  s_.mol->point = 1;
  int1e_nuclear_attraction_gradient(*s_.mol, *s_.basis, D_.data(), flagged.data(), nullptr, 0.0);
  s_.mol->point = 0;
  std::vector<double> finite(coords(), 0.0);
  int1e_nuclear_attraction_gradient(*s_.mol, *s_.basis, D_.data(), finite.data(), nullptr, 0.0);
  if (!mp_master()) return;
  EXPECT_LT(max_diff(point.data(), flagged.data(), coords()), 1e-13);
  EXPECT_GT(max_diff(point.data(), finite.data(), coords()), 1e-6);
}

TEST_F(nuclear_attraction_derivatives, RelativisticGradientMatchesFiniteDifferences) {
  const std::vector<double> two = both_densities();
  for (int ndens : {1, 2}) {
    SCOPED_TRACE(ndens);
    std::vector<double> g(coords(), 0.25);
    int1e_nuclear_attraction_gradient_rel(*s_.mol, *s_.basis, two.data(), g.data(), ndens, 0.0);
    const std::vector<double> fd = fd_gradient([&] { return energy_rel(ndens); });
    if (!mp_master()) continue;
    for (int k = 0; k < coords(); ++k) EXPECT_NEAR(g[k] - 0.25, fd[k], tolerance(fd[k])) << k;
  }
  std::vector<double> g(coords());
  EXPECT_FATAL(
      int1e_nuclear_attraction_gradient_rel(*s_.mol, *s_.basis, two.data(), g.data(), 3, 0.0),
      "int1e_nuclear_attraction_gradient_rel: 3 densities");
}

TEST_F(nuclear_attraction_derivatives, SecondDerivativesMatchFiniteDifferencesOfTheGradient) {
  const int nc = coords();
  const std::vector<double> two = both_densities();
  s_.mol->nuc_a[0] = 12.0; // one Gaussian nucleus
  for (int member = 0; member < 3; ++member) {
    SCOPED_TRACE(member);
    const int ndens = member == 2 ? 2 : 1;
    const auto gradient = [&] {
      std::vector<double> g(nc, 0.0);
      if (member == 0)
        int1e_nuclear_attraction_gradient(*s_.mol, *s_.basis, D_.data(), g.data(), nullptr, 0.0);
      else
        int1e_nuclear_attraction_gradient_rel(*s_.mol, *s_.basis, two.data(), g.data(), ndens, 0.0);
      return g;
    };
    std::vector<double> h(packed_size(nc), 0.125);
    if (member == 0)
      int1e_nuclear_attraction_2nd_derivatives_b(*s_.mol, *s_.basis, D_.data(), h.data(), 0.0);
    else
      int1e_nuclear_attraction_2nd_derivatives(*s_.mol, *s_.basis, two.data(), h.data(), ndens,
                                               0.0);
    std::vector<std::vector<double>> fd(nc);
    for (int k = 0; k < nc; ++k) fd[k] = difference(s_.mol->xyz[k], gradient);
    if (!mp_master()) {
      for (double v : h) ASSERT_EQ(v, 0.125);
      continue;
    }
    for (int k = 0; k < nc; ++k)
      for (int l = 0; l < nc; ++l)
        EXPECT_NEAR(int1e_test::packed_at(h.data(), k, l) - 0.125, fd[k][l],
                    tolerance(fd[k][l], 2e-7))
            << k << ", " << l;
  }
}

TEST_F(nuclear_attraction_derivatives, RangeDerivativeMatricesMatchFiniteDifferences) {
  s_.mol->nuc_a[3] = 4.0;
  for (bool relativistic : {false, true}) {
    SCOPED_TRACE(relativistic ? "V + G/4" : "V");
    const auto driver = relativistic ? int1e_nuclear_attraction_1st_derivatives_b
                                     : int1e_nuclear_attraction_1st_derivatives;
    const auto matrix = [&] {
      std::vector<double> M(p_, 0.0);
      if (relativistic)
        int1e_nuclear_attraction_comp(*s_.mol, *s_.basis, M.data(), 1, 0.0);
      else
        int1e_nuclear_attraction(*s_.mol, *s_.basis, M.data(), 0.0);
      return M;
    };
    // Atoms 1 and 2, then all atoms for the invariance.
    std::vector<double> part(6 * p_, 3.0), all(coords() * p_, 0.0);
    driver(*s_.mol, *s_.basis, part.data(), 1, 2, 0.0);
    driver(*s_.mol, *s_.basis, all.data(), 0, s_.atoms(), 0.0);
    std::vector<std::vector<double>> fd(6);
    for (int k = 0; k < 6; ++k) fd[k] = difference(s_.mol->xyz[3 + k], matrix);
    if (!mp_master()) {
      for (double v : part) ASSERT_EQ(v, 3.0);
      continue;
    }
    for (int k = 0; k < 6; ++k) {
      for (std::int64_t e = 0; e < p_; ++e) part[k * p_ + e] -= 3.0;
      EXPECT_LT(max_diff(part.data() + k * p_, fd[k].data(), p_), 2e-7) << "matrix " << k;
      EXPECT_LT(max_diff(part.data() + k * p_, all.data() + (3 + k) * p_, p_), 1e-12);
    }
    for (int d = 0; d < 3; ++d)
      for (std::int64_t e = 0; e < p_; ++e) {
        double sum = 0;
        for (int a = 0; a < s_.atoms(); ++a) sum += all[(3 * a + d) * p_ + e];
        ASSERT_NEAR(sum, 0.0, 1e-11);
      }
  }
  std::vector<double> out(1);
  EXPECT_FATAL(int1e_nuclear_attraction_1st_derivatives(*s_.mol, *s_.basis, out.data(), 3, 2, 0.0),
               "atoms 4 to 5 are not all among the 4 atoms");
}

// Paramagnetic sums: with V_C the potential of a unit charge at C and both functions of a
// pair on different atoms, <grad mu x V_C grad nu>_c = -eps_cab d^2 V_C,mu nu / dC_a dB_b (B
// the centre of nu; by parts and grad_r V_C = -grad_C V_C, grad nu = -grad_B nu). A density
// confined to one atom pair (A, B) then gives out[3d + c] = 2 sum D_mu nu <...>_c.
TEST_F(nuclear_attraction_derivatives, ParamagneticSumsMatchMixedDifferences) {
  const int A = 1, B = 2; // atom pair (1, 2): rows on atom 1, columns on atom 2
  const int fa = s_.basis->atom_first[A], na = s_.basis->atom_first[A + 1] - fa;
  const int fb = s_.basis->atom_first[B], nb = s_.basis->atom_first[B + 1] - fb;
  std::vector<double> D(3 * p_, 0.0);
  for (int d = 0; d < 3; ++d)
    for (int i = 0; i < na; ++i)
      for (int j = 0; j < nb; ++j)
        D[d * p_ + packed_slot(fb + j, fa + i)] = std::sin(1.0 + d + 0.7 * i + 0.3 * j);
  double point[3] = {0.7, -0.4, 1.1};
  std::vector<double> out(9, 1.0);
  int1e_nmr_paramagnetic_sums(*s_.basis, point, nullptr, D.data(), out.data(), 1, 0.0);
  // d^2/dC_a dB_b of sum_d D_d,mu nu V_C,mu nu (mu on A, nu on B), for a, b = x, y, z.
  pool_ptr<molecule> q(mol_alloc(1, 1));
  q->charge[0] = -1; // a unit charge attracting with -1/r as the sums' probes do
  const auto contraction = [&] {
    std::vector<double> M(p_), v(3, 0.0);
    int1e_point_charge_attraction(*q, *s_.basis, M.data(), 0.0);
    for (int d = 0; d < 3; ++d)
      for (int i = 0; i < na; ++i)
        for (int j = 0; j < nb; ++j)
          v[d] += D[d * p_ + packed_slot(fb + j, fa + i)] * M[packed_slot(fb + j, fa + i)];
    return v;
  };
  double mixed[3][3][3]; // [a][b][d]
  for (int a = 0; a < 3; ++a) {
    for (int c = 0; c < 3; ++c) q->xyz[c] = point[c];
    for (int b = 0; b < 3; ++b) {
      const std::vector<double> m =
          difference(q->xyz[a], [&] { return difference(s_.mol->xyz[3 * B + b], contraction); });
      for (int d = 0; d < 3; ++d) mixed[a][b][d] = m[d];
    }
  }
  if (!mp_master()) {
    for (double v : out) ASSERT_EQ(v, 1.0);
    return;
  }
  // The probe attracts (charge +1, potential -1/r): V_C = -M above, so the sign turns.
  for (int d = 0; d < 3; ++d)
    for (int c = 0; c < 3; ++c) {
      const int a = (c + 1) % 3, b = (c + 2) % 3;
      const double expected = 2 * -(mixed[a][b][d] - mixed[b][a][d]);
      EXPECT_NEAR(out[3 * d + c] - 1.0, -expected, 1e-5 * (1 + std::abs(expected)))
          << "density " << d << ", component " << c;
    }
  EXPECT_GT(max_abs(out.data(), 9), 1e-3);
}

// Diamagnetic sums: linear in the probes (two points together give what each gives alone), and
// a Gaussian probe differs from a point probe.
TEST_F(nuclear_attraction_derivatives, DiamagneticSumsAreLinearInThePoints) {
  const double points[6] = {0.7, -0.4, 1.1, -1.0, 0.3, 0.2};
  const double exponents[2] = {0.0, 3.0};
  std::vector<double> both(18, 0.5), first(9, 0.0), second(9, 0.0), point2(9, 0.0);
  int1e_nmr_diamagnetic_sums(*s_.basis, points, exponents, D_.data(), both.data(), 2, 0.0);
  int1e_nmr_diamagnetic_sums(*s_.basis, points, exponents, D_.data(), first.data(), 1, 0.0);
  int1e_nmr_diamagnetic_sums(*s_.basis, points + 3, exponents + 1, D_.data(), second.data(), 1,
                             0.0);
  int1e_nmr_diamagnetic_sums(*s_.basis, points + 3, nullptr, D_.data(), point2.data(), 1, 0.0);
  if (!mp_master()) {
    for (double v : both) ASSERT_EQ(v, 0.5);
    return;
  }
  for (int j = 0; j < 9; ++j) {
    EXPECT_NEAR(both[j] - 0.5, first[j], 1e-12 * (1 + std::abs(first[j])));
    EXPECT_NEAR(both[9 + j] - 0.5, second[j], 1e-12 * (1 + std::abs(second[j])));
  }
  EXPECT_GT(max_abs(first.data(), 9), 1e-3);
  EXPECT_GT(max_diff(second.data(), point2.data(), 9), 1e-6);
}

} // namespace
} // namespace molvane
