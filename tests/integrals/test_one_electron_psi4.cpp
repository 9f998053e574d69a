// Overlap, kinetic-energy and dipole matrices and the nuclear repulsion against psi4 1.3.2
// (tests/integrals/data/one_electron_*.txt, made by tools/one_electron_reference.py from the
// shared reference numbers): water/def2-SVP, water/cc-pVTZ and benzene/cc-pVDZ to 1e-10.
// On nodes other than 0 the drivers leave the caller's arrays untouched.
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/nuclear.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace int1e_test;

class one_electron_psi4 : public testing::store_test,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(one_electron_psi4, MatricesAndNuclearRepulsion) {
  const reference ref = read_reference(GetParam());
  system s = make_system(ref.z, ref.xyz, ref.basis);
  const int n = s.n();
  ASSERT_EQ(n, ref.n);
  const std::size_t p = packed_size(n);
  constexpr double untouched = 7.25;
  std::vector<double> S(p, untouched), T(p, untouched), M(3 * p, untouched);
  int1e_overlap(*s.basis, S.data(), 0.0);
  int1e_kinetic(*s.basis, T.data(), 0.0);
  int1e_multipoles(*s.basis, M.data(), 0.0);
  const double enuc = nuc_repulsion(nullptr, nullptr, s.mol->xyz, s.mol->charge, s.atoms());
  if (!mp_master()) {
    for (const auto* m : {&S, &T, &M})
      for (double v : *m) ASSERT_EQ(v, untouched);
    EXPECT_EQ(enuc, 0.0);
    return;
  }
  EXPECT_LT(max_diff(S, ref.matrix.at("S")), 1e-10);
  EXPECT_LT(max_diff(T, ref.matrix.at("T")), 1e-10);
  // psi4's dipole matrices carry the electron's charge: they are -<mu| r |nu> (the diagonal
  // element of the oxygen 1s function is minus the oxygen's z coordinate).
  const char* names[3] = {"X", "Y", "Z"};
  for (int e = 0; e < 3; ++e) {
    std::vector<double> minus = ref.matrix.at(names[e]);
    for (double& v : minus) v = -v;
    EXPECT_LT(max_diff(M.data() + e * p, minus.data(), p), 1e-10) << names[e];
  }
  EXPECT_NEAR(enuc, ref.enuc, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(reference, one_electron_psi4,
                         ::testing::Values("h2o_def2-svp", "h2o_cc-pvtz", "benzene_cc-pvdz"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

} // namespace
} // namespace molvane
