// mc_rotate_orbitals: the plane rotations of the MCSCF step on the orbital record (also without
// core orbitals).
#include "correlation/mcscf/mcscf.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

constexpr int n = 7, nc = 2, no = 3, nv = n - nc - no;

std::vector<double> start_orbitals() {
  std::vector<double> c(n * n);
  for (int k = 0; k < n * n; ++k) c[k] = std::sin(1.0 + 0.37 * k);
  return c;
}

// The orbitals after rotating by `angles` (node 0's result, broadcast).
std::vector<double> rotated(const std::vector<double>& angles, int flag, int core = nc) {
  const std::vector<double> c = start_orbitals();
  if (mp_master()) {
    dic_alloc("test.C", 8 * n * n);
    dic_write("test.C", 0, c.data(), 8 * n * n);
    dic_alloc("test.X", 8 * static_cast<std::int64_t>(angles.size()));
    dic_write("test.X", 0, angles.data(), 8 * static_cast<std::int64_t>(angles.size()));
  }
  mc_rotate_orbitals("test.X", "test.C", n, core, no, flag);
  std::vector<double> out(n * n);
  if (mp_master()) {
    dic_read("test.C", 0, out.data(), 8 * n * n);
    dic_free("test.X");
    dic_free("test.C");
  }
  mp_bcast(out.data(), n * n);
  return out;
}

using McRotateOrbitals = testing::store_test;

TEST_F(McRotateOrbitals, ZeroAnglesLeaveTheOrbitals) {
  for (int flag : {0, 1}) {
    const int count = no * nc + (flag == 0 ? no * (no + 1) / 2 : 0) + nv * nc + nv * no;
    EXPECT_EQ(rotated(std::vector<double>(count, 0.0), flag), start_orbitals()) << flag;
  }
}

TEST_F(McRotateOrbitals, OneVirtualCoreAngleMixesThatPairOnly) {
  // Virtual a = 1 against core c = 0: the angle at no nc + m2 + (a + nv c) with flag 0, without
  // the active-active block with flag 1.
  const double theta = 0.3;
  for (int flag : {0, 1}) {
    const int m2 = flag == 0 ? no * (no + 1) / 2 : 0;
    std::vector<double> angles(no * nc + m2 + nv * nc + nv * no, 0.0);
    const int a = 1, c = 0;
    angles[no * nc + m2 + a] = theta;
    const std::vector<double> before = start_orbitals(), after = rotated(angles, flag);
    const int va = nc + no + a;
    for (int p = 0; p < n; ++p)
      for (int m = 0; m < n; ++m) {
        double want = before[p * n + m];
        if (p == va)
          want = std::cos(theta) * before[va * n + m] - std::sin(theta) * before[c * n + m];
        if (p == c)
          want = std::cos(theta) * before[c * n + m] + std::sin(theta) * before[va * n + m];
        EXPECT_NEAR(after[p * n + m], want, 1e-14) << flag << " " << p << " " << m;
      }
  }
}

// Without core orbitals the active columns start where the core ones would: a virtual-active
// angle still mixes exactly its pair (no rotation within the active space).
TEST_F(McRotateOrbitals, NoCoreOrbitals) {
  const int nv0 = n - no, a = 2, t = 1;
  std::vector<double> angles(nv0 * no, 0.0);
  const double theta = 0.2;
  angles[t * nv0 + a] = theta;
  const std::vector<double> before = start_orbitals(), after = rotated(angles, 1, 0);
  const int va = no + a;
  for (int p = 0; p < n; ++p)
    for (int m = 0; m < n; ++m) {
      double want = before[p * n + m];
      if (p == va)
        want = std::cos(theta) * before[va * n + m] - std::sin(theta) * before[t * n + m];
      if (p == t) want = std::cos(theta) * before[t * n + m] + std::sin(theta) * before[va * n + m];
      EXPECT_NEAR(after[p * n + m], want, 1e-14) << p << " " << m;
    }
}

} // namespace
} // namespace molvane
