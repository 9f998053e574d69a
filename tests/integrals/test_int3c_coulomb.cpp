// The fitted Coulomb term over atom-pair lists: fit vectors and Coulomb matrices against serial
// sums over the atom pairs (1e-12 relative, on 1, 2 and 3 processes, also with more processes
// than atoms), the two directions adjoint to each other (c . b(D) = sum D J(c)), densities
// confined to one atom pair, one or two vectors per call, a fitting function of tiny exponent
// (a nearly constant potential turning J into the overlap and the magnetic matrices into the
// overlap components), pair lists screened away, the component forms against each other, and
// the refused counts; the fit vectors of every form the same bits on 1, 2 and 3 processes. The
// absolute values against libint2 are in test_pair_drivers_libint.cpp.
#include "integrals/one_electron/fit_frame.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/int3c_overlap.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/integrals/pair_driver_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using pair_test::dot;
using pair_test::full_trace;
using pair_test::max_abs;
using pair_test::max_diff;
using testing::random_values;

using pair_test::mixed_basis_with_fit;

class int3c_coulomb : public testing::store_test {};

// Fit vectors and Coulomb matrices of two vectors at once equal the serial sums; the matrices are
// added to what they hold.
TEST_F(int3c_coulomb, EqualsTheSerialSumsOnAnyNumberOfProcesses) {
  struct case_t {
    const char* name;
    std::vector<int> z;
    std::vector<double> xyz;
    std::string basis;
    double threshold;
  };
  const int1e_test::reference water = int1e_test::read_reference("h2o_def2-svp");
  const case_t cases[] = {{"water", water.z, water.xyz, "def2-svp.in", 1e-10},
                          {"mixed, no far field", int1e_test::mixed_z, int1e_test::mixed_xyz,
                           mixed_basis_with_fit(1), 0.0},
                          {"two atoms", pair_test::hf_z, pair_test::hf_xyz, "def2-svp.in", 1e-10}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    pair_test::system s = pair_test::make_system(c.z, c.xyz, c.basis, 0, true);
    const int n = s.n(), nfit = s.nfit();
    const std::size_t p = packed_size(n);
    std::vector<double> D = int1e_test::random_packed(n, 1), D2 = int1e_test::random_packed(n, 2);
    D.insert(D.end(), D2.begin(), D2.end());
    const std::vector<double> coef = random_values(2 * nfit, 3);
    std::vector<double> b(2 * nfit, 5.0), J(2 * p, 0.75);
    int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data(), b.data(), 2, c.threshold);
    int3c_coulomb_matrix(*s.basis, *s.fit, J.data(), coef.data(), 2, c.threshold);
    if (mp_master()) {
      const std::vector<double> rb = pair_test::serial_fit_rhs(s, D.data(), 2, c.threshold);
      const std::vector<double> rJ =
          pair_test::serial_coulomb_matrix(s, coef.data(), 2, c.threshold);
      for (double& v : J) v -= 0.75;
      EXPECT_LT(max_diff(b.data(), rb.data(), b.size()), 1e-12 * max_abs(rb.data(), rb.size()));
      EXPECT_LT(max_diff(J.data(), rJ.data(), J.size()), 1e-12 * max_abs(rJ.data(), rJ.size()));
    } else {
      for (double v : J) ASSERT_EQ(v, 0.75);
    }
  }
}

// With little free pool the pair walks take the atoms in rounds (the strips of a round fit in a
// quarter of the smallest free pool): on a chain of 40 atoms (carbon every fourth, hydrogen
// between) with a free pool of 16 bytes per strip element at the walks, fit vectors and Coulomb
// matrices of three vectors are the serial sums all the same.
TEST_F(int3c_coulomb, RoundsOfAFullPoolGiveTheSameSums) {
  constexpr int atoms = 40, count = 3;
  std::vector<int> z;
  std::vector<double> xyz;
  for (int a = 0; a < atoms; ++a) {
    z.push_back(a % 4 == 0 ? 6 : 1);
    xyz.insert(xyz.end(), {0.4 * (a % 2), 0.1 * (a % 3), 1.6 * a});
  }
  pair_test::system s = pair_test::make_system(z, xyz, "def2-svp.in", 0, true);
  const int n = s.n(), nfit = s.nfit();
  const std::size_t p = packed_size(n);
  std::vector<double> D;
  for (int m = 0; m < count; ++m) {
    const std::vector<double> Dm = int1e_test::random_packed(n, 4 + m);
    D.insert(D.end(), Dm.begin(), Dm.end());
  }
  const std::vector<double> coef = random_values(count * nfit, 9);
  std::vector<double> b(count * nfit), J(count * p, 0.0);
  // The strip elements of all matrices, and what the drivers take before their walks: the fit
  // lists, the private arrays of the coefficients, and those of the fit vectors with their exact
  // sums (32 bytes per element at most).
  std::int64_t strips = 0;
  for (int a = 0; a < s.atoms(); ++a) strips += count * frame_strip_size(*s.basis, a);
  std::int64_t before = mem_available();
  {
    const fit_lists l(*s.fit, coef.data(), count);
    before -= mem_available();
  }
  before += 32 * static_cast<std::int64_t>(count) * nfit;
  {
    mem_array<char> hog(mem_available() - 16 * strips - before);
    int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data(), b.data(), count, 1e-10);
    int3c_coulomb_matrix(*s.basis, *s.fit, J.data(), coef.data(), count, 1e-10);
  }
  if (mp_master()) {
    const std::vector<double> rb = pair_test::serial_fit_rhs(s, D.data(), count, 1e-10);
    const std::vector<double> rJ = pair_test::serial_coulomb_matrix(s, coef.data(), count, 1e-10);
    EXPECT_LT(max_diff(b.data(), rb.data(), b.size()), 1e-12 * max_abs(rb.data(), rb.size()));
    EXPECT_LT(max_diff(J.data(), rJ.data(), J.size()), 1e-12 * max_abs(rJ.data(), rJ.size()));
  }
}

// c . b(D) = sum_{mu nu} D_mu,nu J(c)_mu,nu for a full density, a density on one pair of
// functions of two atoms (counted once, through the pair, with the factor 2) and one on a pair
// of functions of one atom (through the diagonal block, unscaled); one vector per call gives
// what two per call give.
TEST_F(int3c_coulomb, DirectionsAreAdjointAndCountsAgree) {
  pair_test::system s = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                               mixed_basis_with_fit(1), 0, true);
  const int n = s.n(), nfit = s.nfit();
  const std::size_t p = packed_size(n);
  const int f1 = s.basis->atom_first[1], f2 = s.basis->atom_first[2];
  std::vector<double> D(3 * p, 0.0);
  const std::vector<double> full = int1e_test::random_packed(n, 7);
  std::copy(full.begin(), full.end(), D.begin());
  D[p + packed_slot(f2 + 1, f1)] = 1.0;         // functions on atoms 1 and 2
  D[2 * p + packed_slot(f1 + 2, f1 + 1)] = 1.0; // two functions on atom 1
  const std::vector<double> c = random_values(nfit, 8);
  std::vector<double> b(3 * nfit), one(nfit), J(p, 0.0), Jone(p, 0.0), J3(3 * p, 0.0);
  std::vector<double> c3(3 * nfit);
  for (int v = 0; v < 3; ++v) std::copy(c.begin(), c.end(), c3.begin() + v * nfit);
  for (double threshold : {0.0, 1e-10}) {
    SCOPED_TRACE(threshold);
    int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data(), b.data(), 3, threshold);
    int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data() + p, one.data(), 1, threshold);
    std::fill(J.begin(), J.end(), 0.0);
    int3c_coulomb_matrix(*s.basis, *s.fit, J.data(), c.data(), 1, threshold);
    std::fill(J3.begin(), J3.end(), 0.0);
    int3c_coulomb_matrix(*s.basis, *s.fit, J3.data(), c3.data(), 3, threshold);
    if (!mp_master()) continue;
    const double scale = max_abs(J.data(), p);
    for (int v = 0; v < 3; ++v) {
      EXPECT_NEAR(dot(c.data(), b.data() + v * nfit, nfit),
                  full_trace(D.data() + v * p, J.data(), n), 1e-12 * scale * (v == 0 ? n * n : 1))
          << "density " << v;
      EXPECT_LT(max_diff(J3.data() + v * p, J.data(), p), 1e-15 * scale);
    }
    EXPECT_NEAR(dot(c.data(), b.data() + nfit, nfit), 2 * J[packed_slot(f2 + 1, f1)],
                1e-12 * scale);
    EXPECT_NEAR(dot(c.data(), b.data() + 2 * nfit, nfit), 2 * J[packed_slot(f1 + 2, f1 + 1)],
                1e-12 * scale);
    EXPECT_LT(max_diff(one.data(), b.data() + nfit, nfit), 1e-15 * max_abs(one.data(), nfit));
  }
}

// A normalised s fitting function of exponent a = 1e-9 has the potential
// N (pi/a)^(3/2) erf(sqrt(a) r)/r = (2 pi N / a)(1 - a r^2/3 + ...), N = (2a/pi)^(3/4): constant
// to a relative 1e-7 over the molecule. So with coefficient 1 on it, J = k S, b = k Tr(D S) and
// the magnetic matrices are k times the overlap components, k = 2 pi N / a.
TEST_F(int3c_coulomb, NearlyConstantFitPotentialGivesOverlapTypeMatrices) {
  constexpr double a = 1e-9;
  std::ostringstream text;
  text << int1e_test::mixed_basis << "$basis2\n 8 1\n  0 1\n   " << a
       << " 1.0\n 1 1\n  0 1\n   1.0 1.0\n$end\n";
  pair_test::system s =
      pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz, text.str(), 0, true);
  const int n = s.n(), nfit = s.nfit();
  const std::size_t p = packed_size(n);
  ASSERT_EQ(nfit, 4);
  const std::vector<double> c = {1.0, 0.0, 0.0, 0.0};
  std::vector<double> J(p, 0.0), mag(3 * p, 0.0), S(p), C(3 * p), b(nfit);
  const std::vector<double> D = int1e_test::random_packed(n, 5);
  int3c_coulomb_matrix(*s.basis, *s.fit, J.data(), c.data(), 1, 1e-10);
  int3c_coulomb_matrix_magnetic(*s.basis, *s.fit, mag.data(), c.data(), 1, 1e-10);
  int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data(), b.data(), 1, 1e-10);
  int1e_overlap(*s.basis, S.data(), 0.0);
  int1e_overlap_components(*s.basis, C.data(), 0.0);
  if (mp_master()) {
    const double k = 2 * std::numbers::pi * std::pow(2 * a / std::numbers::pi, 0.75) / a;
    for (std::size_t e = 0; e < p; ++e) ASSERT_NEAR(J[e], k * S[e], 1e-6 * k) << e;
    for (std::size_t e = 0; e < 3 * p; ++e) ASSERT_NEAR(mag[e], k * C[e], 1e-6 * k) << e;
    EXPECT_NEAR(b[0], k * full_trace(D.data(), S.data(), n), 1e-6 * k * n);
    EXPECT_GT(max_abs(C.data(), 3 * p), 0.1);
  }
}

// Oxygen and hydrogen 60 bohr apart: the pair list of the two atoms is empty. The added
// matrices keep their contents in the cross block, the overwritten two-component matrices
// become zero there.
TEST_F(int3c_coulomb, EmptyPairListsLeaveTheCrossBlock) {
  pair_test::system s =
      pair_test::make_system({8, 1}, {0, 0, 0, 0, 0, 60.0}, mixed_basis_with_fit(2), 1, true);
  const int n = s.n(), nfit = s.nfit(), h = s.basis->atom_first[1];
  const std::size_t p = packed_size(n);
  const std::vector<double> c = random_values(nfit, 4);
  std::vector<double> J(p, 0.5), one(p, 0.5), two(2 * p, 0.5);
  int3c_coulomb_matrix(*s.basis, *s.fit, J.data(), c.data(), 1, 1e-10);
  int3c_coulomb_matrix_comp(*s.basis, *s.fit, one.data(), c.data(), 1, 1, 1e-10);
  int3c_coulomb_matrix_comp(*s.basis, *s.fit, two.data(), c.data(), 1, 2, 1e-10);
  if (mp_master()) {
    for (int i = h; i < n; ++i)
      for (int j = 0; j < h; ++j) {
        const std::size_t e = packed_slot(i, j);
        ASSERT_EQ(J[e], 0.5);
        ASSERT_EQ(one[e], 0.5);
        ASSERT_EQ(two[e], 0.0);
        ASSERT_EQ(two[p + e], 0.0);
      }
    EXPECT_GT(max_abs(two.data(), p), 1e-3);
  }
}

// Component forms: one component equals two with the same density twice (and a zero second
// density the plain form), five with zero cross densities equal two; the matrices of one
// component are the sum of the two the two-component form writes (over the previous contents,
// which the one-component form adds to); the directions are adjoint over all five components,
// the three cross components antisymmetric (one-centre blocks included); other counts are
// refused.
TEST_F(int3c_coulomb, ComponentFormsAgree) {
  pair_test::system s = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                               mixed_basis_with_fit(2), 1, true);
  const int n = s.n(), nfit = s.nfit();
  const std::size_t p = packed_size(n);
  const double thr = 1e-10;
  const std::vector<double> D = int1e_test::random_packed(n, 9);
  std::vector<double> DD(2 * p), D5(5 * p, 0.0), R5(5 * p);
  for (std::size_t e = 0; e < p; ++e) DD[e] = DD[p + e] = D5[e] = D5[p + e] = D[e];
  std::vector<double> D0(2 * p, 0.0);
  std::copy(D.begin(), D.end(), D0.begin());
  for (int k = 0; k < 5; ++k) {
    std::vector<double> r = int1e_test::random_packed(n, 20 + k);
    if (k >= 2) // the cross components are antisymmetric (storage mode 2)
      for (int i = 0; i < n; ++i) r[packed_slot(i, i)] = 0.0;
    std::copy(r.begin(), r.end(), R5.begin() + k * p);
  }
  const std::vector<double> c = random_values(nfit, 10);
  std::vector<double> b1(nfit), b2(nfit), b5(nfit), bplain(nfit), bzero(nfit), br(nfit);
  int3c_coulomb_fit_rhs_comp(*s.basis, *s.fit, D.data(), b1.data(), 1, 1, thr);
  int3c_coulomb_fit_rhs_comp(*s.basis, *s.fit, DD.data(), b2.data(), 1, 2, thr);
  int3c_coulomb_fit_rhs_comp(*s.basis, *s.fit, D5.data(), b5.data(), 1, 5, thr);
  int3c_coulomb_fit_rhs_comp(*s.basis, *s.fit, D0.data(), bzero.data(), 1, 2, thr);
  int3c_coulomb_fit_rhs_comp(*s.basis, *s.fit, R5.data(), br.data(), 1, 5, thr);
  int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data(), bplain.data(), 1, thr);
  std::vector<double> J1(p, 0.5), J2(2 * p, 0.5), J5(5 * p, 0.5), J(p, 0.0);
  int3c_coulomb_matrix_comp(*s.basis, *s.fit, J1.data(), c.data(), 1, 1, thr);
  int3c_coulomb_matrix_comp(*s.basis, *s.fit, J2.data(), c.data(), 1, 2, thr);
  int3c_coulomb_matrix_comp(*s.basis, *s.fit, J2.data(), c.data(), 1, 2, thr); // overwritten
  int3c_coulomb_matrix_comp(*s.basis, *s.fit, J5.data(), c.data(), 1, 5, thr);
  int3c_coulomb_matrix(*s.basis, *s.fit, J.data(), c.data(), 1, thr);
  EXPECT_FATAL(int3c_coulomb_fit_rhs_comp(*s.basis, *s.fit, D5.data(), b5.data(), 1, 3, thr),
               "int3c_coulomb_fit_rhs_comp: 3 components");
  EXPECT_FATAL(int3c_coulomb_matrix_comp(*s.basis, *s.fit, J5.data(), c.data(), 1, 0, thr),
               "int3c_coulomb_matrix_comp: 0 components");
  if (mp_master()) {
    const double sb = max_abs(b1.data(), nfit), sj = max_abs(J.data(), p);
    EXPECT_LT(max_diff(b1.data(), b2.data(), nfit), 1e-12 * sb);
    EXPECT_LT(max_diff(b5.data(), b2.data(), nfit), 1e-12 * sb);
    EXPECT_LT(max_diff(bzero.data(), bplain.data(), nfit), 1e-12 * sb);
    EXPECT_GT(max_diff(b1.data(), bplain.data(), nfit), 1e-9 * sb); // the gradient part
    for (std::size_t e = 0; e < p; ++e) ASSERT_NEAR(J1[e] - 0.5, J2[e] + J2[p + e], 1e-12 * sj);
    EXPECT_LT(max_diff(J5.data(), J2.data(), 2 * p), 1e-12 * sj);
    EXPECT_LT(max_diff(J2.data(), J.data(), p), 1e-12 * sj);
    double trace = 0;
    for (int k = 0; k < 5; ++k)
      trace += full_trace(R5.data() + k * p, J5.data() + k * p, n, k >= 2 ? -1 : 1);
    EXPECT_NEAR(dot(c.data(), br.data(), nfit), trace, 1e-11 * sj * n);
  }
}

// Fit vectors sum over atom pairs that the nodes hold in a split that depends on their number:
// the plain, five-component, four-component and overlap-metric vectors (with the electron
// counts) and the derivative fit vectors have the bits of the one-process run on 2 and 3
// processes (water: one atom per node on 3; the mixed molecule: four atoms on 2 or 3 nodes).
TEST_F(int3c_coulomb, FitVectorsHaveTheSameBitsOnAnyCount) {
  testing::cross_run across("fit_vectors");
  const int1e_test::reference water = int1e_test::read_reference("h2o_def2-svp");
  const struct {
    const char* name;
    std::vector<int> z;
    std::vector<double> xyz;
    std::string basis;
  } cases[] = {{"water", water.z, water.xyz, "def2-svp.in"},
               {"mixed", int1e_test::mixed_z, int1e_test::mixed_xyz, mixed_basis_with_fit(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair_test::system s = pair_test::make_system(c.z, c.xyz, c.basis, 0, true);
    const int n = s.n(), nfit = s.nfit();
    std::vector<double> D;
    for (int m = 0; m < 5; ++m) {
      const std::vector<double> Dm = int1e_test::random_packed(n, 11 + m);
      D.insert(D.end(), Dm.begin(), Dm.end());
    }
    std::vector<double> plain(2 * nfit), comp(nfit), overlap(2 * nfit), electrons(2),
        derivs(3 * static_cast<std::size_t>(s.atoms()) * nfit);
    int3c_coulomb_fit_rhs(*s.basis, *s.fit, D.data(), plain.data(), 2, 1e-10);
    int3c_coulomb_fit_rhs_comp(*s.basis, *s.fit, D.data(), comp.data(), 1, 5, 1e-10);
    int3c_overlap_fit_rhs(*s.basis, *s.fit, D.data(), overlap.data(), electrons.data(), 2, 1e-10);
    int3c_coulomb_fit_1st_derivatives(*s.basis, *s.fit, derivs.data(), D.data(), 1, 1, 1e-10);
    if (!mp_master()) continue;
    const std::string name = c.name;
    across.check(name + "_plain", plain, 0.0);
    across.check(name + "_components", comp, 0.0);
    across.check(name + "_overlap", overlap, 0.0);
    across.check(name + "_electrons", electrons, 0.0);
    across.check(name + "_derivatives", derivs, 0.0);
  }
  pair_test::system s4 = pair_test::make_system(int1e_test::mixed_z, int1e_test::mixed_xyz,
                                                mixed_basis_with_fit(4, false), 3, true);
  const std::vector<cdouble> D4 = pair_test::random_hermitian(2 * s4.n(), 9);
  std::vector<double> spinor(s4.nfit());
  int3c_coulomb_fit_rhs_4c(*s4.basis, *s4.fit, D4.data(), spinor.data(), 1, 0.0);
  if (mp_master()) across.check("mixed_four_component", spinor, 0.0);
}

} // namespace
} // namespace molvane
