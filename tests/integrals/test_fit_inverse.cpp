// The fit metric step: V^-1 and V^-1/2 of a well-conditioned metric (V^-1 V = I, V^-1/2 V^-1/2 V
// = I, M=0 printed), of a metric with one null direction from two identical functions (M=1,
// V^-1 V the projector onto the complement, vmin/vmax printed from the dropped eigenvalue), the
// moment record, shell table and inverted metric of invert_v_matrix.
// The overlap matrix stands in for the Coulomb metric: the inverse step does not depend on which
// symmetric positive (semi-)definite matrix it receives. On 1, 2 and 3 processes.
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/two_electron/fit_inverse.h"
#include "integrals/two_electron/fit_metric.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace int1e_test;

// Hydrogen carries the same contracted s function twice (an orbital basis
// with twins is refused, so it is read as a fitting set).
constexpr const char* twin_basis = R"($basis
 8 3
  0 2
   8.0 0.6
   1.5 0.4
  0 1
   0.4 1.0
  1 1
   0.9 1.0
 1 3
  0 2
   3.0 0.4
   0.5 0.8
  0 2
   3.0 0.4
   0.5 0.8
  1 1
   0.8 1.0
$end
)";

// Dense n x n from packed.
std::vector<double> unpack(const double* p, int n) {
  std::vector<double> d(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) d[c * n + r] = p[packed_slot(std::max(r, c), std::min(r, c))];
  return d;
}

std::vector<double> multiply(const std::vector<double>& a, const std::vector<double>& b, int n) {
  std::vector<double> c(static_cast<std::size_t>(n) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < n; ++i) c[j * n + i] += a[k * n + i] * b[j * n + k];
  return c;
}

class fit_inverse : public testing::store_test {
protected:
  // Runs the inverse on the overlap of the basis; returns the printed text, fills the three
  // dense matrices on node 0.
  std::string run(const char* basis_text, double threshold,
                  const std::vector<int>& z = reference_water_z,
                  const std::vector<double>& xyz = reference_water_xyz) {
    system s = make_system(z, xyz, basis_text, "Basis", basis_text == twin_basis ? 1 : 0);
    n_ = s.n();
    const std::int64_t q = packed_size(n_);
    std::vector<double> S(q, 0.0);
    int1e_overlap(*s.basis, S.data(), 0.0);
    s.basis.reset();
    s.mol.reset();
    V_ = unpack(S.data(), n_);
    if (mp_master()) dic_alloc("VMM", 24 * q);
    const std::string out =
        testing::capture_stdout([&] { fit_metric_invert(S.data(), n_, "VMM", threshold); });
    if (mp_master()) {
      std::vector<double> rec(2 * q);
      dic_read("VMM", 0, rec.data(), 16 * q);
      inv_ = unpack(rec.data(), n_);
      half_ = unpack(rec.data() + q, n_);
    }
    return out;
  }
  int n_ = 0;
  std::vector<double> V_, inv_, half_;
};

double max_from_identity(const std::vector<double>& a, int n, double diag = 1.0) {
  double d = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) d = std::max(d, std::abs(a[c * n + r] - (r == c ? diag : 0.0)));
  return d;
}

TEST_F(fit_inverse, WellConditionedMetricIsInvertedWhole) {
  const std::string out = run("def2-svp.in", 1e-8);
  if (!mp_master()) {
    EXPECT_EQ(out, "");
    return;
  }
  // The printed line from an independent decomposition.
  std::vector<double> a(packed_size(n_)), vec(static_cast<std::size_t>(n_) * n_), e(n_);
  for (int r = 0; r < n_; ++r)
    for (int c = 0; c <= r; ++c) a[packed_slot(r, c)] = V_[c * n_ + r];
  eigen_serial(a.data(), vec.data(), e.data(), n_);
  char line[128];
  std::snprintf(line, sizeof line, " vmax=%8.1e, vmin/vmax=%8.1e, M=%d\n", e[n_ - 1],
                e[0] / e[n_ - 1], 0);
  EXPECT_EQ(out, line);
  EXPECT_LT(max_from_identity(multiply(inv_, V_, n_), n_), 1e-10);
  EXPECT_LT(max_from_identity(multiply(multiply(half_, half_, n_), V_, n_), n_), 1e-10);
  EXPECT_LT(max_from_identity(multiply(multiply(half_, V_, n_), half_, n_), n_), 1e-10);
}

TEST_F(fit_inverse, TwinFunctionsDropOneDirection) {
  // OH: one hydrogen, one pair of twins.
  const std::string out = run(twin_basis, 1e-8, {8, 1}, {0.0, 0.0, 0.0, 0.3, 0.4, 1.7});
  if (!mp_master()) return;
  double vmax = 0, ratio = 1;
  int dropped = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), " vmax=%le, vmin/vmax=%le, M=%d", &vmax, &ratio, &dropped), 3)
      << out;
  EXPECT_EQ(dropped, 1);
  EXPECT_LT(std::abs(ratio), 1e-12); // the dropped eigenvalue is the one printed
  const std::vector<double> P = multiply(inv_, V_, n_);
  EXPECT_LT(max_diff(multiply(P, P, n_), P), 1e-10);
  double trace = 0;
  for (int k = 0; k < n_; ++k) trace += P[k * n_ + k];
  EXPECT_NEAR(trace, n_ - 1, 1e-10);
  // The twin direction (the hydrogen's first s function minus its copy) is annihilated.
  std::vector<double> u(n_, 0.0);
  int f = -1;
  for (int k = 1; k < n_ && f < 0; ++k)
    if (std::abs(V_[k * n_ + k - 1] - V_[k * n_ + k]) < 1e-12 * V_[k * n_ + k] &&
        std::abs(V_[(k - 1) * n_ + k - 1] - V_[k * n_ + k]) < 1e-12 * V_[k * n_ + k])
      f = k - 1;
  ASSERT_GE(f, 0);
  u[f] = 1;
  u[f + 1] = -1;
  for (int r = 0; r < n_; ++r) {
    double pu = 0;
    for (int c = 0; c < n_; ++c) pu += P[c * n_ + r] * u[c];
    EXPECT_NEAR(pu, 0.0, 1e-9) << r;
  }
}

TEST_F(fit_inverse, InvertVMatrixWritesMomentsShellTableAndTheInverse) {
  system s = make_system(reference_water_z, reference_water_xyz, "def2-svp.in", "Basis2");
  if (mp_master()) mol_save("Molecule", *s.mol);
  const int m = s.n();
  if (mp_master()) dic_alloc("VMM", 24 * packed_size(m));
  testing::capture_stdout([&] { invert_v_matrix("Molecule", "Basis2", "mm_b", "VMM", "s", 1e-7); });
  std::vector<int> table(s.basis->shells + 1);
  EXPECT_EQ(dic_size("mm_b"), 4 * (s.basis->shells + 1));
  dic_read("mm_b", 0, table.data(), 4 * table.size());
  for (int k = 0; k <= s.basis->shells; ++k) EXPECT_EQ(table[k], s.basis->shell_first_block[k]);
  std::vector<double> expect(4 * m);
  int1e_fit_dipoles(*s.basis, expect.data());
  std::vector<double> charges(m);
  int1e_fit_charges(*s.basis, charges.data());
  if (mp_master()) {
    EXPECT_EQ(dic_size("s"), 32 * m);
    std::vector<double> got(4 * m);
    dic_read("s", 0, got.data(), 32 * m);
    EXPECT_EQ(max_diff(got, expect), 0.0);
    EXPECT_LT(max_diff(got.data(), charges.data(), m), 1e-15); // charges first
  }
  // The metric itself is kept behind the two inverses.
  std::vector<double> V(packed_size(m));
  fit2c_metric(*s.basis, mp_master() ? V.data() : nullptr);
  if (mp_master()) {
    std::vector<double> stored(V.size());
    dic_read("VMM", 16 * packed_size(m), stored.data(), 8 * static_cast<std::int64_t>(V.size()));
    EXPECT_EQ(max_diff(stored, V), 0.0);
  }
  s.basis.reset();
  s.mol.reset();
}

} // namespace
} // namespace molvane
