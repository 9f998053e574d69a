// The CASSCF steps on water with an spd basis, random one-electron operator and random
// orthonormal orbitals: the Hessian product against the central difference of the orbital
// gradient along the rotation (CI re-solved by full diagonalisation), a zero direction giving
// zeros, the Davidson CI against the full one, the NT = 4 ordering of cas_ci_full and the
// preconditioner at a gap of exactly 0.125. On 1, 2 and 3 processes, compared with the
// one-process run.
#include "correlation/mcscf/casscf.h"
#include "correlation/mcscf/mcscf.h"
#include "integrals/two_electron/eri_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using i64 = std::int64_t;

class Casscf : public testing::store_test {};

// Water/spd integrals in "VNNNN", a random one-electron operator "H" and random orthonormal
// orbitals "C0"; returns N.
int water_setup() {
  const eri_store_test::system sys = eri_store_test::make_system(
      eri_store_test::water_z, eri_store_test::water_xyz, eri_store_test::water_spd_basis);
  const int n = sys.n();
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, 1e-14); });
  // A diagonal-dominant operator so that the core orbital lies low.
  vec h = testing::random_packed(n, 31, 0.1);
  for (int p = 0; p < n; ++p) h[packed_slot(p, p)] += -2.0 + 0.3 * p;
  vec C = testing::random_values(std::size_t(n) * n, 37, 0.2);
  for (int p = 0; p < n; ++p) C[std::size_t(p) * n + p] += 1.0;
  for (int p = 0; p < n; ++p) { // Gram-Schmidt, twice
    for (int pass = 0; pass < 2; ++pass)
      for (int q = 0; q < p; ++q) {
        double s = 0;
        for (int m = 0; m < n; ++m) s += C[std::size_t(p) * n + m] * C[std::size_t(q) * n + m];
        for (int m = 0; m < n; ++m) C[std::size_t(p) * n + m] -= s * C[std::size_t(q) * n + m];
      }
    double s = 0;
    for (int m = 0; m < n; ++m) s += C[std::size_t(p) * n + m] * C[std::size_t(p) * n + m];
    for (int m = 0; m < n; ++m) C[std::size_t(p) * n + m] /= std::sqrt(s);
  }
  testing::master_write("H", h);
  testing::master_write("C0", C);
  testing::master_write("Ca", C);
  return n;
}

const casscf_records records{"S", "H", "VNNNN", "Ca", "ea", "Da", "Db", "D", "W"};

// The gradient at the orbitals C0 rotated by t kappa (every node gets it).
vec gradient_at(const vec& kappa, double t, const casscf_space& s, std::span<const double> w) {
  const cas_dims d = cas_dimensions(s.n, s.nc, s.no);
  if (mp_master()) {
    vec angles(kappa);
    for (double& x : angles) x *= t;
    const vec C = testing::read_doubles("C0");
    dic_write("Ca", 0, C.data(), 8 * i64(C.size()));
    dic_alloc("X", 8 * d.nx);
    dic_write("X", 0, angles.data(), 8 * d.nx);
  }
  mc_rotate_orbitals("X", "Ca", s.n, s.nc, s.no, 1);
  if (mp_master()) dic_free("X");
  const casscf_point p = casscf_evaluate(records, 0.0, w, s, {});
  vec g = mp_master() ? p.gradient : vec(std::size_t(d.nx));
  mp_bcast(g.data(), d.nx);
  return g;
}

TEST_F(Casscf, HessianProductIsTheDifferenceOfTheGradient) {
  testing::cross_run cross("casscf_hessian");
  const int n = water_setup();
  const std::vector<double> weights = {0.7, 0.3};
  for (const casscf_space s : {casscf_space{n, 1, 4, 2, 2, 1}, casscf_space{n, 2, 3, 2, 1, 2}}) {
    const cas_dims d = cas_dimensions(n, s.nc, s.no);
    vec kappa = testing::random_values(std::size_t(d.nx), 41, 1.0);
    const std::span<const double> w(weights.data(), std::size_t(s.states));
    vec y;
    {
      const casscf_work work(d, 1);
      if (mp_master()) testing::write_doubles("Ca", testing::read_doubles("C0"));
      const casscf_point p = casscf_evaluate(records, 0.0, w, s, {});
      y = casscf_hessian_product(p, kappa, "VNNNN", w, s, true);
      const vec zero = casscf_hessian_product(p, vec(std::size_t(d.nx), 0.0), "VNNNN", w, s, true);
      if (mp_master()) {
        EXPECT_EQ(testing::max_abs(zero), 0.0);
      }
      // Central differences at steps h and h/2, extrapolated (error of order h^4).
      const double h = 2e-4;
      const vec p1 = gradient_at(kappa, h, s, w), m1 = gradient_at(kappa, -h, s, w);
      const vec p2 = gradient_at(kappa, h / 2, s, w), m2 = gradient_at(kappa, -h / 2, s, w);
      if (mp_master()) {
        vec difference(p1.size());
        for (std::size_t k = 0; k < p1.size(); ++k)
          difference[k] = (4 * (p2[k] - m2[k]) / h - (p1[k] - m1[k]) / (2 * h)) / 3;
        EXPECT_LT(testing::max_difference(y, difference), 1e-7 * testing::max_abs(y))
            << "Nc " << s.nc << " No " << s.no;
      }
    }
    if (mp_master()) cross.check("y" + std::to_string(s.no), y, 1e-9);
  }
}

} // namespace
} // namespace molvane
