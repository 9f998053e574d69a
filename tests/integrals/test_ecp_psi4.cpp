// The complete core-potential matrix (local channel plus semi-local projectors) of HI and CH3I in
// def2-SVP against psi4 1.3.2 (tests/integrals/data/ecp_psi4_reference.txt, made once by
// tools/ecp_psi4_reference.py), with the orbital basis and the `$ecp` group of our
// data/basis/def2-svp.in. psi4's spherical order m = 0, +1, -1, +2, -2 and its signs are ours
// (no map): the overlap matrices of the same file agree to 1e-10 on every p and d shell of the
// tilted molecules, which the test checks first.
//
// Iodine alone: its one-centre semi-local matrix has a closed form (every projector term is a
// Gaussian in r), against which the fixed 64-point radial grid is checked for the def2 channels
// (the d function of exponent 0.309, the most diffuse d of the basis, and the whole atom) and
// measured for diffuse projector terms (exponents 0.3 to 0.8), whose tails the grid, ending at
// 3.09 bohr, does not reach. All on 1, 2 and 3 processes; results are read on node 0.
#include "chem/records.h"
#include "control/setup.h"
#include "integrals/one_electron/ecp_local.h"
#include "integrals/one_electron/ecp_semilocal.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using int1e_test::max_diff;

struct psi4_case {
  std::vector<int> z;
  std::vector<double> xyz; // bohr
  int n = 0;
  std::vector<double> S, U; // packed
};

psi4_case read_case(const std::string& name) {
  testing::reference_table t = testing::read_reference_table(
      std::string(MOLVANE_ONE_ELECTRON_DATA) + "/ecp_psi4_reference.txt", name);
  psi4_case c{t.z, t.xyz, t.n, t.arrays["S"], t.arrays["U"]};
  EXPECT_EQ(c.S.size(), static_cast<std::size_t>(packed_size(c.n))) << name;
  EXPECT_EQ(c.U.size(), c.S.size()) << name;
  return c;
}

// The def2-SVP potentials of the molecule as the set-up stores them, on every node.
std::vector<ecp_entry> def2_entries(const molecule& mol) {
  std::vector<ecp_entry> entries;
  if (mp_master()) {
    setup_save_molecule(mol);
    testing::read_ecp_and_save(testing::basis_library_file("def2-svp.in"));
    entries.resize(mol.atoms);
    dic_get_array(rec::ecp, std::span<ecp_entry>(entries));
  }
  ecp_broadcast_entries(entries);
  return entries;
}

class ecp_psi4 : public testing::store_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(ecp_psi4, CorePotentialMatrixMatchesPsi4) {
  const psi4_case ref = read_case(GetParam());
  int1e_test::system s = int1e_test::make_system(ref.z, ref.xyz, "def2-svp.in");
  ASSERT_EQ(s.n(), ref.n);
  const std::vector<ecp_entry> entries = def2_entries(*s.mol);
  ASSERT_EQ(entries.size(), ref.z.size());
  const std::size_t p = packed_size(ref.n);
  std::vector<double> S(p, 0.0), U(p, 0.0);
  int1e_overlap(*s.basis, S.data(), 0.0);
  ecp_local_integrals(entries, *s.basis, U.data());
  ecp_integrals(entries, *s.basis, U.data());
  if (!mp_master()) return;
  EXPECT_LT(max_diff(S, ref.S), 1e-10) << "function order, signs or basis data differ";
  double largest = 0;
  for (double v : ref.U) largest = std::max(largest, std::abs(v));
  const double worst = max_diff(U, ref.U);
  std::printf(" %s: core-potential matrix against psi4: %.3e (largest element %.3e)\n", GetParam(),
              worst, largest);
  EXPECT_LT(worst, 1e-7);
  EXPECT_GT(largest, 1.0);
}

INSTANTIATE_TEST_SUITE_P(reference, ecp_psi4, ::testing::Values("HI", "CH3I"));

// integral_0^inf r^q exp(-p r^2) dr.
double radial_moment(int q, double p) {
  return std::tgamma(0.5 * (q + 1)) / (2 * std::pow(p, 0.5 * (q + 1)));
}

// The exact one-centre semi-local matrix of the atom's functions (dense, column-major): a
// function is R(r) S_lm with R = r^l sum_i c_i exp(-alpha_i r^2) and S_lm of unit mean square,
// so U(mu, nu) = 4 pi sum_k c_k int r^(n_k) exp(-a_k r^2) R_mu R_nu dr for equal l and m.
// `norms` receives 4 pi int r^2 R_mu^2 dr (1 for normalised functions).
std::vector<double> one_centre_exact(const basis_record& basis, const ecp_entry& e,
                                     std::vector<double>& norms) {
  const int n = basis.nbasis;
  std::vector<double> out(static_cast<std::size_t>(n) * n, 0.0);
  norms.assign(n, 0.0);
  for (int s = 0; s < basis.shells; ++s)
    for (int t = 0; t < basis.shells; ++t) {
      const shell_record &a = basis.shell[s], &b = basis.shell[t];
      if (a.l != b.l) continue;
      const int l = a.l;
      double u = 0, overlap = 0;
      for (int i = 0; i < a.n; ++i)
        for (int j = 0; j < b.n; ++j) {
          const double cc = a.coef[0][i] * b.coef[0][j], p = a.exponent[i] + b.exponent[j];
          overlap += cc * radial_moment(2 * l + 2, p);
          if (l < e.lmax)
            for (int k = 0; k < e.nterms[l]; ++k)
              u += cc * e.c[l][k] * radial_moment(2 * l + e.n[l][k], p + e.a[l][k]);
        }
      for (int m = 0; m < 2 * l + 1; ++m) {
        out[static_cast<std::size_t>(b.first + m) * n + a.first + m] = 4 * M_PI * u;
        if (s == t) norms[a.first + m] = 4 * M_PI * overlap;
      }
    }
  return out;
}

// Largest |got - exact| over the packed lower triangle and the largest |exact|.
std::pair<double, double> packed_error(const std::vector<double>& got,
                                       const std::vector<double>& exact, int n) {
  double worst = 0, largest = 0;
  for (int b = 0; b < n; ++b)
    for (int a = 0; a <= b; ++a) {
      const double want = exact[static_cast<std::size_t>(b) * n + a];
      worst = std::max(worst, std::abs(got[packed_slot(b, a)] - want));
      largest = std::max(largest, std::abs(want));
    }
  return {worst, largest};
}

class ecp_iodine : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    s_ = int1e_test::make_system({53}, {0.3, -0.2, 0.1}, "def2-svp.in");
    entries_ = def2_entries(*s_.mol);
  }
  void TearDown() override {
    s_.basis.reset();
    s_.mol.reset();
    testing::store_test::TearDown();
  }
  // The semi-local matrix of the entries on node 0 (empty elsewhere).
  std::vector<double> semilocal(const std::vector<ecp_entry>& entries) {
    std::vector<double> U(packed_size(s_.n()), 0.0);
    ecp_integrals(entries, *s_.basis, U.data());
    return U;
  }
  // The first function of the d shell of exponent `alpha`.
  int d_function(double alpha) const {
    for (int s = 0; s < s_.basis->shells; ++s) {
      const shell_record& sh = s_.basis->shell[s];
      if (sh.l == 2 && sh.n == 1 && sh.exponent[0] == alpha) return sh.first;
    }
    ADD_FAILURE() << "no d shell of exponent " << alpha;
    return 0;
  }
  int1e_test::system s_;
  std::vector<ecp_entry> entries_;
};

TEST_F(ecp_iodine, Def2ChannelsMatchTheOneCentreClosedForm) {
  ASSERT_EQ(entries_[0].ncore, 28);
  ASSERT_EQ(entries_[0].lmax, 3);
  const std::vector<double> U = semilocal(entries_);
  if (!mp_master()) return;
  const int n = s_.n(), d = d_function(0.309);
  std::vector<double> norms;
  const std::vector<double> exact = one_centre_exact(*s_.basis, entries_[0], norms);
  for (int f = 0; f < n; ++f) ASSERT_NEAR(norms[f], 1.0, 1e-12) << f;
  // The d function of exponent 0.309: its five diagonal elements.
  double d_error = 0;
  for (int m = 0; m < 5; ++m)
    d_error = std::max(d_error, std::abs(U[packed_slot(d + m, d + m)] -
                                         exact[static_cast<std::size_t>(d + m) * n + d + m]));
  const auto [worst, largest] = packed_error(U, exact, n);
  std::printf(" iodine d channel, d function of exponent 0.309: fixed grid against the closed "
              "form %.3e (element %.6e)\n whole atom: %.3e (largest element %.3e)\n",
              d_error, exact[static_cast<std::size_t>(d) * n + d], worst, largest);
  EXPECT_LT(d_error, 1e-7);
  EXPECT_LT(worst, 1e-6);
  EXPECT_GT(largest, 1.0);
}

// Diffuse projector terms: one term c = 1, n = 2 of exponent a in each channel. A measurement of
// the fixed grid, not a requirement: the figures are printed and bounded loosely (the grid's
// last point is 3.09 bohr; with a = 0.3 a large part of the d function's weight lies beyond).
TEST_F(ecp_iodine, DiffuseProjectorTermsOnTheFixedGrid) {
  const int n = s_.n();
  for (const double a : {0.3, 0.5, 0.8}) {
    std::vector<ecp_entry> diffuse = entries_;
    ecp_entry& e = diffuse[0];
    for (int l = 0; l < e.lmax; ++l) {
      e.nterms[l] = 1;
      e.n[l][0] = 2;
      e.c[l][0] = 1.0;
      e.a[l][0] = a;
    }
    const std::vector<double> U = semilocal(diffuse);
    if (!mp_master()) continue;
    std::vector<double> norms;
    const std::vector<double> exact = one_centre_exact(*s_.basis, e, norms);
    const int d = d_function(0.309);
    const double want = exact[static_cast<std::size_t>(d) * n + d];
    const double relative = std::abs(U[packed_slot(d, d)] - want) / want;
    const auto [worst, largest] = packed_error(U, exact, n);
    double worst_relative = 0; // over the diagonal: the most diffuse functions suffer most
    for (int f = 0; f < n; ++f) {
      const double x = exact[static_cast<std::size_t>(f) * n + f];
      worst_relative = std::max(worst_relative, std::abs(U[packed_slot(f, f)] - x) / x);
    }
    std::printf(" diffuse term a = %.1f: relative error of the d function 0.309 %.3e, largest "
                "relative error on the diagonal %.3e; whole atom %.3e (largest element %.3e)\n",
                a, relative, worst_relative, worst, largest);
    EXPECT_LT(relative, 0.1) << a;
    EXPECT_LT(worst_relative, 0.1) << a;
    EXPECT_LT(worst / largest, 0.1) << a;
  }
}

} // namespace
} // namespace molvane
