// The potential of a density at points and nuclei: order 0 against the attraction matrices of
// unit charges (V(R) = -Tr(D V_R)), point and Gaussian; every first and second derivative
// against central differences of the next lower order in the point's position; a point nucleus
// and the same position given as a point; the small-component part against the component
// attraction matrix; values added to on node 0 while the other nodes' arrays stay untouched;
// refused orders. On 1, 2 and 3 processes.
#include "integrals/kernels/cart_tables.h"
#include "integrals/one_electron/int1e_potential.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using pair_test::full_trace;

// The mixed basis with a second coefficient column of its own.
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

// Three probe points: near a hydrogen, between the atoms, outside the molecule.
const std::vector<double> probes = {1.4, 0.8, -0.3, 0.2, 0.1, 0.9, -2.5, 2.0, 3.1};

class int1e_potential : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    s_ = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                relativistic_mixed_basis(), 1, false);
    n_ = s_.n();
    p_ = packed_size(n_);
    D_ = int1e_test::random_packed(n_, 11);
  }
  void TearDown() override {
    s_.basis.reset();
    s_.mol.reset();
    testing::store_test::TearDown();
  }
  // -Tr(D V_q) for unit charges (exponent g, 0 for points) at the given points.
  std::vector<double> reference(const std::vector<double>& points, double g) {
    const int np = static_cast<int>(points.size() / 3);
    pool_ptr<molecule> q(mol_alloc(np, 1));
    for (int i = 0; i < np; ++i) {
      q->charge[i] = 1.0;
      q->nuc_a[i] = g;
      for (int c = 0; c < 3; ++c) q->xyz[3 * i + c] = points[3 * i + c];
    }
    std::vector<double> M(np * p_);
    int1e_point_charge_attraction(*q, *s_.basis, M.data(), 0.0);
    std::vector<double> v(np);
    for (int i = 0; i < np; ++i) v[i] = -full_trace(D_.data(), M.data() + i * p_, n_);
    return v;
  }
  pair_test::system s_;
  int n_ = 0;
  std::int64_t p_ = 0;
  std::vector<double> D_;
};

TEST_F(int1e_potential, OrderZeroIsMinusTheTraceWithTheAttractionOfAUnitCharge) {
  std::vector<double> v(3, 0.0);
  int1e_potential_at_points(v.data(), probes.data(), D_.data(), *s_.basis, 0, 3, false, 0.0);
  const std::vector<double> ref = reference(probes, 0.0);
  if (!mp_master()) return;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], ref[i], 1e-12 * (1 + std::abs(ref[i]))) << i;
  EXPECT_GT(std::abs(ref[0]), 1e-2);
}

// Ten values per point at order 2; each derivative of order 1 and 2 equals the central
// difference (extrapolated from h = 1e-4 and 5e-5) of the component one order lower.
TEST_F(int1e_potential, DerivativesMatchFiniteDifferences) {
  const cart_component_tables& t = cart_tables();
  std::vector<double> v(30, 0.0), points = probes;
  int1e_potential_at_points(v.data(), points.data(), D_.data(), *s_.basis, 2, 3, false, 0.0);
  const auto values = [&] {
    std::vector<double> w(30, 0.0);
    int1e_potential_at_points(w.data(), points.data(), D_.data(), *s_.basis, 2, 3, false, 0.0);
    mp_bcast(w.data(), 30);
    return w;
  };
  for (int i = 0; i < 3; ++i)
    for (int d = 0; d < 3; ++d) {
      const auto central = [&](double h) {
        double& x = points[3 * i + d];
        const double x0 = x;
        x = x0 + h;
        std::vector<double> plus = values();
        x = x0 - h;
        const std::vector<double> minus = values();
        x = x0;
        for (std::size_t k = 0; k < plus.size(); ++k) plus[k] = (plus[k] - minus[k]) / (2 * h);
        return plus;
      };
      std::vector<double> fd = central(1e-4);
      const std::vector<double> half = central(5e-5);
      for (std::size_t k = 0; k < fd.size(); ++k) fd[k] = (4 * half[k] - fd[k]) / 3;
      if (!mp_master()) continue;
      // Every component k of order 0 or 1: d/dR_d of it is the component k + e_d.
      for (int k = 0; k < 4; ++k) {
        int e[3] = {t.x[k], t.y[k], t.z[k]};
        ++e[d];
        const int up = t.inverse[cart_inverse_index(e[0], e[1], e[2])];
        ASSERT_LT(up, 10);
        EXPECT_NEAR(v[10 * i + up], fd[10 * i + k], 1e-7 * (1 + std::abs(fd[10 * i + k])))
            << "point " << i << " component " << k << " direction " << d;
      }
    }
}

// A point nucleus equals its position given as a point; a Gaussian nucleus equals the
// attraction of a unit Gaussian charge; a second call adds on node 0 only.
TEST_F(int1e_potential, NucleiAgreeWithPointsAndValuesAreAdded) {
  const int atoms = s_.atoms();
  const std::vector<double> xyz(s_.mol->xyz, s_.mol->xyz + 3 * atoms);
  std::vector<double> nuc(4 * atoms, 0.5), pts(4 * atoms, 0.0), gauss(atoms, 0.0);
  int1e_density_at_nuclei(*s_.mol, *s_.basis, D_.data(), 1, nuc.data());
  int1e_density_at_nuclei(*s_.mol, *s_.basis, D_.data(), 1, nuc.data());
  int1e_potential_at_points(pts.data(), xyz.data(), D_.data(), *s_.basis, 1, atoms, false, 1e-12);
  for (int a = 0; a < atoms; ++a) s_.mol->nuc_a[a] = 3.0;
  int1e_density_at_nuclei(*s_.mol, *s_.basis, D_.data(), 0, gauss.data());
  const std::vector<double> ref = reference(xyz, 3.0);
  for (int a = 0; a < atoms; ++a) s_.mol->nuc_a[a] = 0.0;
  if (!mp_master()) {
    for (double v : nuc) ASSERT_EQ(v, 0.5);
    for (double v : gauss) ASSERT_EQ(v, 0.0);
    return;
  }
  for (int k = 0; k < 4 * atoms; ++k)
    EXPECT_NEAR(nuc[k] - 0.5, 2 * pts[k], 1e-12 * (1 + std::abs(pts[k]))) << k;
  for (int a = 0; a < atoms; ++a) {
    EXPECT_NEAR(gauss[a], ref[a], 1e-11 * (1 + std::abs(ref[a]))) << a;
    EXPECT_GT(std::abs(gauss[a] - pts[4 * a]), 1e-4) << a;
  }
}

// With the small-component part, sum_a Z_a V(R_a) = -Tr(D (V + G/4)) of the nuclei; the field
// at the nuclei and the flagged points agree.
TEST_F(int1e_potential, SmallComponentPartMatchesTheComponentAttraction) {
  const int atoms = s_.atoms();
  const std::vector<double> xyz(s_.mol->xyz, s_.mol->xyz + 3 * atoms);
  std::vector<double> field(atoms, 0.0), pts(atoms, 0.0), plain(atoms, 0.0), M(p_, 0.0);
  int1e_field_at_nuclei(*s_.mol, *s_.basis, D_.data(), 0, field.data());
  int1e_potential_at_points(pts.data(), xyz.data(), D_.data(), *s_.basis, 0, atoms, true, 1e-12);
  int1e_potential_at_points(plain.data(), xyz.data(), D_.data(), *s_.basis, 0, atoms, false, 1e-12);
  int1e_nuclear_attraction_comp(*s_.mol, *s_.basis, M.data(), 1, 1e-12);
  if (!mp_master()) return;
  double sum = 0;
  for (int a = 0; a < atoms; ++a) {
    EXPECT_NEAR(field[a], pts[a], 1e-13 * (1 + std::abs(pts[a])));
    sum += s_.mol->charge[a] * field[a];
  }
  const double ref = -full_trace(D_.data(), M.data(), n_);
  EXPECT_NEAR(sum, ref, 1e-10 * (1 + std::abs(ref)));
  EXPECT_GT(std::abs(field[0] - plain[0]), 1e-6);
}

TEST_F(int1e_potential, RefusesNegativeOrders) {
  std::vector<double> v(3);
  EXPECT_FATAL(
      int1e_potential_at_points(v.data(), probes.data(), D_.data(), *s_.basis, -1, 3, false, 0.0),
      "int1e_potential_at_points: order -1, 3 points");
}

} // namespace
} // namespace molvane
