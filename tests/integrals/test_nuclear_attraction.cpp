// The nuclear-attraction matrices over atom-pair lists: V against psi4 1.3.2 (water/def2-SVP,
// water/cc-pVTZ, benzene/cc-pVDZ) to 1e-10; against a serial sum over the atom pairs (1e-12
// relative, on 1, 2 and 3 processes, also with more processes than atoms); the point-charge
// matrices summing to V; the relativistic component forms against each other; a nearly
// constant potential (Gaussian nuclei of tiny exponent) turning V into the overlap, G into the
// kinetic energy and the magnetic terms into the overlap components; the refused counts.
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using pair_test::max_abs;
using pair_test::max_diff;

// The mixed basis of the one-electron tests with a second coefficient column: the first column
// times `factor` (1: the second set is the first divided by c), else times 1 + 0.1 k for the
// k-th primitive of the file (a second set of its own).
std::string with_second_set(const std::string& text, double factor) {
  std::istringstream in(text);
  std::ostringstream out;
  std::string line;
  int k = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    double e, c;
    std::string rest;
    if (line.find('.') != std::string::npos && (f >> e >> c) && !(f >> rest)) {
      const double c2 = factor > 0 ? c * factor : c * (1 + 0.1 * k++);
      out << "   " << e << " " << c << " " << c2 << "\n";
    } else {
      out << line << "\n";
    }
  }
  return out.str();
}

class nuclear_attraction : public testing::store_test {};

class nuclear_attraction_psi4 : public testing::store_test,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(nuclear_attraction_psi4, MatchesPsi4AndIsAdded) {
  const int1e_test::reference ref = int1e_test::read_reference(GetParam());
  pair_test::system s = pair_test::make_system(ref.z, ref.xyz, ref.basis, 0, false);
  const std::size_t p = packed_size(s.n());
  constexpr double prior = 1.5;
  std::vector<double> V(p, prior);
  int1e_nuclear_attraction(*s.mol, *s.basis, V.data(), 0.0);
  if (!mp_master()) {
    for (double v : V) ASSERT_EQ(v, prior);
    return;
  }
  for (double& v : V) v -= prior;
  EXPECT_LT(max_diff(V.data(), ref.matrix.at("V").data(), p), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(reference, nuclear_attraction_psi4,
                         ::testing::Values("h2o_def2-svp", "h2o_cc-pvtz", "benzene_cc-pvdz"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// The distributed sum equals the serial one up to the order of summation, with point and with
// Gaussian nuclei, on the mixed basis and on two atoms (more processes than atoms at 3).
TEST_F(nuclear_attraction, EqualsTheSerialSumOnAnyNumberOfProcesses) {
  struct case_t {
    const char* name;
    std::vector<int> z;
    std::vector<double> xyz;
    std::string basis;
  };
  const case_t cases[] = {
      {"mixed", int1e_test::mixed_z, int1e_test::mixed_xyz, int1e_test::mixed_basis},
      {"two atoms", pair_test::hf_z, pair_test::hf_xyz, "def2-svp.in"}};
  for (const case_t& c : cases)
    for (bool gaussian : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (gaussian ? ", Gaussian nuclei" : ", point nuclei"));
      pair_test::system s = pair_test::make_system(c.z, c.xyz, c.basis, 0, false);
      if (gaussian)
        for (int a = 0; a < s.atoms(); ++a) s.mol->nuc_a[a] = 3.0 + 40.0 * a;
      std::vector<double> V(packed_size(s.n()), 0.0);
      int1e_nuclear_attraction(*s.mol, *s.basis, V.data(), 1e-10);
      if (!mp_master()) continue;
      const std::vector<double> ref = pair_test::serial_attraction(s, 1e-10);
      EXPECT_LT(max_diff(V.data(), ref.data(), V.size()), 1e-12 * max_abs(ref.data(), ref.size()));
    }
}

// One matrix per charge, written over the output; with the nuclei as the charges they sum to V.
TEST_F(nuclear_attraction, PointChargeMatricesSumToV) {
  pair_test::system s = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                               int1e_test::mixed_basis, 0, false);
  const int A = s.atoms();
  const std::size_t p = packed_size(s.n());
  s.mol->nuc_a[1] = 7.5; // one Gaussian nucleus
  pool_ptr<molecule> charges(mol_alloc(A, 1));
  for (int a = 0; a < A; ++a) {
    charges->charge[a] = s.mol->charge[a];
    charges->nuc_a[a] = s.mol->nuc_a[a];
    for (int c = 0; c < 3; ++c) charges->xyz[3 * a + c] = s.mol->xyz[3 * a + c];
  }
  std::vector<double> out(A * p, 7.25), V(p, 0.0), scaled(A * p);
  int1e_point_charge_attraction(*charges, *s.basis, out.data(), 0.0);
  int1e_nuclear_attraction(*s.mol, *s.basis, V.data(), 0.0);
  // The charge of one nucleus scales its matrix.
  charges->charge[2] *= 3;
  int1e_point_charge_attraction(*charges, *s.basis, scaled.data(), 0.0);
  // No charge: nothing is written.
  pool_ptr<molecule> none(mol_alloc(0, 1));
  std::vector<double> untouched(p, 7.25);
  int1e_point_charge_attraction(*none, *s.basis, untouched.data(), 0.0);
  for (double v : untouched) ASSERT_EQ(v, 7.25);
  if (!mp_master()) {
    for (double v : out) ASSERT_EQ(v, 7.25);
    return;
  }
  std::vector<double> sum(p, 0.0);
  for (int a = 0; a < A; ++a)
    for (std::size_t e = 0; e < p; ++e) sum[e] += out[a * p + e];
  EXPECT_LT(max_diff(sum.data(), V.data(), p), 1e-12 * max_abs(V.data(), p));
  for (std::size_t e = 0; e < p; ++e) ASSERT_NEAR(scaled[2 * p + e], 3 * out[2 * p + e], 1e-13);
}

// ncomp = 1 adds V + G/4; 2 writes V and G/4; 5 writes V, G/4 and the cross components.
TEST_F(nuclear_attraction, ComponentFormsAgree) {
  pair_test::system s =
      pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                             with_second_set(int1e_test::mixed_basis, 0), 1, false);
  const std::size_t p = packed_size(s.n());
  std::vector<double> one(p, 2.0), two(2 * p, 9.0), five(5 * p, 9.0), V(p, 0.0);
  int1e_nuclear_attraction_comp(*s.mol, *s.basis, one.data(), 1, 1e-12);
  int1e_nuclear_attraction_comp(*s.mol, *s.basis, two.data(), 2, 1e-12);
  int1e_nuclear_attraction_comp(*s.mol, *s.basis, five.data(), 5, 1e-12);
  int1e_nuclear_attraction(*s.mol, *s.basis, V.data(), 1e-12);
  EXPECT_FATAL(int1e_nuclear_attraction_comp(*s.mol, *s.basis, one.data(), 3, 1e-12),
               "int1e_nuclear_attraction_comp: 3 components");
  if (!mp_master()) return;
  const double scale = max_abs(V.data(), p);
  for (std::size_t e = 0; e < p; ++e)
    ASSERT_NEAR(one[e] - 2.0, two[e] + two[p + e], 1e-12 * scale) << e;
  EXPECT_LT(max_diff(two.data(), V.data(), p), 1e-12 * scale);
  EXPECT_LT(max_diff(five.data(), two.data(), 2 * p), 1e-12 * scale);
  EXPECT_GT(max_abs(two.data() + p, p), 1e-8); // the gradient part is there
  EXPECT_GT(max_abs(five.data() + 2 * p, 3 * p), 1e-8);
}

// A Gaussian charge of tiny exponent g has the potential Z erf(sqrt(g) r)/r = Z 2 sqrt(g/pi)
// (1 - g r^2/3 + ...), constant to a relative 1e-8 over the molecule for g = 1e-10. With the
// charges chosen so that the constant is 1, V = -S, G = -<grad mu'|grad nu'> = -2T/c^2 (the
// second set being the first over c), the cross components vanish (the integral of
// grad mu x grad nu is zero) and the magnetic terms are minus the overlap components.
TEST_F(nuclear_attraction, ConstantPotentialGivesOverlapTypeMatrices) {
  pair_test::system s =
      pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                             with_second_set(int1e_test::mixed_basis, 1.0), 1, false);
  const int A = s.atoms();
  const std::size_t p = packed_size(s.n());
  constexpr double g = 1e-10;
  for (int a = 0; a < A; ++a) {
    s.mol->nuc_a[a] = g;
    s.mol->charge[a] = 1 / (A * 2 * std::sqrt(g / std::numbers::pi));
  }
  std::vector<double> five(5 * p), mag(3 * p, 0.0), S(p), T(p), C(3 * p);
  int1e_nuclear_attraction_comp(*s.mol, *s.basis, five.data(), 5, 0.0);
  int1e_nuclear_attraction_magnetic(*s.mol, *s.basis, mag.data(), 0.0);
  int1e_overlap(*s.basis, S.data(), 0.0);
  int1e_kinetic(*s.basis, T.data(), 0.0);
  int1e_overlap_components(*s.basis, C.data(), 0.0);
  if (!mp_master()) return;
  constexpr double c2 = speed_of_light * speed_of_light;
  for (std::size_t e = 0; e < p; ++e) {
    ASSERT_NEAR(five[e], -S[e], 1e-7) << e;
    ASSERT_NEAR(five[p + e], -T[e] / (2 * c2), 1e-7 / c2) << e;
  }
  EXPECT_LT(max_abs(five.data() + 2 * p, 3 * p), 1e-7 / c2);
  for (std::size_t e = 0; e < 3 * p; ++e) ASSERT_NEAR(mag[e], -C[e], 1e-7) << e;
  EXPECT_GT(max_abs(C.data(), 3 * p), 0.1);
}

// The magnetic terms are added to what the matrices hold.
TEST_F(nuclear_attraction, MagneticTermsAreAdded) {
  pair_test::system s = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                               int1e_test::mixed_basis, 0, false);
  const std::size_t p = packed_size(s.n());
  std::vector<double> once(3 * p, 0.0), twice(3 * p, 0.0);
  int1e_nuclear_attraction_magnetic(*s.mol, *s.basis, once.data(), 0.0);
  int1e_nuclear_attraction_magnetic(*s.mol, *s.basis, twice.data(), 0.0);
  int1e_nuclear_attraction_magnetic(*s.mol, *s.basis, twice.data(), 0.0);
  if (!mp_master()) return;
  for (std::size_t e = 0; e < 3 * p; ++e) ASSERT_NEAR(twice[e], 2 * once[e], 1e-13) << e;
}

} // namespace
} // namespace molvane
