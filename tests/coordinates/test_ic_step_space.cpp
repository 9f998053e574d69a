// The non-redundant step space: its size, metric normalisation, the split
// of a constrained direction, dependent constraints and the 1e-8 cut.
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_list.h"
#include "coordinates/ic_step_space.h"
#include "linalg/storage.h"
#include "tests/coordinates/ic_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace ic_test;

struct space {
  std::vector<ic_record> list;
  std::vector<double> q, b, w, basis, G;
  int nx, nq, count = 0;
  space(const molecule& m, const std::vector<double>& constraints, int c, double weight = 0) {
    nx = 3 * m.atoms();
    list.resize(3072 * m.atoms() + 1);
    nq = ic_build_coordinates(list.data(), m.x.data(), m.z.data(), m.atoms(), 3072 * m.atoms());
    q.resize(nq);
    b.resize(12 * nq);
    w.resize(nq);
    ic_fill_by_type(list.data(), w.data(), 1.0, 0.5, 0.125);
    if (weight > 0) std::fill(w.begin(), w.end(), weight);
    ic_evaluate(list.data(), m.x.data(), q.data(), b.data(), nullptr);
    basis.assign(nx * nx, 0.0);
    ic_active_space(basis.data(), b.data(), w.data(), constraints.data(), list.data(), &count, nx,
                    nq, c);
    G.assign(packed_size(nx), 0.0);
    ic_btwb_matrix(G.data(), b.data(), b.data(), w.data(), list.data(), nx, nq, 0);
  }
  double metric(int i, int j) const {
    double s = 0;
    for (int r = 0; r < nx; ++r)
      for (int c = 0; c < nx; ++c)
        s += basis[i * nx + r] * G[packed_slot(std::max(r, c), std::min(r, c))] * basis[j * nx + c];
    return s;
  }
  std::vector<double> image(int k) const { // B^T e_k
    std::vector<double> e(nq, 0.0), s(nx, 0.0);
    e[k] = 1;
    ic_bt_times(list.data(), b.data(), e.data(), s.data(), nq);
    return s;
  }
  double dot(const std::vector<double>& u, int j) const {
    double s = 0;
    for (int r = 0; r < nx; ++r) s += u[r] * basis[j * nx + r];
    return s;
  }
};

TEST(IcStepSpace, Unconstrained) {
  struct row {
    const char* what;
    molecule m;
    int count;
  };
  const row table[] = {{"water", water(), 3},
                       {"formaldehyde", formaldehyde(), 6},
                       {"methane", methane(), 9},
                       {"water dimer", water_dimer(), 12}};
  for (const row& t : table) {
    SCOPED_TRACE(t.what);
    const space s(t.m, {}, 0);
    EXPECT_EQ(s.count, t.count);
    for (int i = 0; i < s.count; ++i)
      for (int j = 0; j <= i; ++j) EXPECT_NEAR(s.metric(i, j), i == j ? 1.0 : 0.0, 1e-10);
  }
}

TEST(IcStepSpace, OneBondConstraint) {
  const molecule m = methane();
  std::vector<double> u(34, 0.0);
  u[1] = 1.0; // the second stretch
  const space s(m, u, 1);
  ASSERT_EQ(s.count, 9);
  const auto img = s.image(1);
  double ni = 0;
  for (double v : img) ni += v * v;
  ni = std::sqrt(ni);
  for (int j = 0; j < s.count; ++j) {
    double nv = 0;
    for (int r = 0; r < s.nx; ++r) nv += s.basis[j * s.nx + r] * s.basis[j * s.nx + r];
    const double cosine = s.dot(img, j) / (ni * std::sqrt(nv));
    if (j == s.count - 1)
      EXPECT_NEAR(std::fabs(cosine), 1.0, 1e-10);
    else
      EXPECT_NEAR(cosine, 0.0, 1e-10) << j;
  }
}

TEST(IcStepSpace, DependentConstraints) {
  const molecule m = methane();
  // Two identical constraint coordinates: the message and both dumps; the
  // computation goes on and every vector stays finite.
  std::vector<double> u(2 * 34, 0.0);
  u[1] = 1.0;
  u[34 + 1] = 1.0;
  int count = 0;
  std::string out = captured([&] { count = space(m, u, 2).count; });
  EXPECT_EQ(out.rfind("\n Constraints are not independent!\ns:\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nc:\n"), std::string::npos);
  EXPECT_LE(count, 9);

  // A zero constraint direction has overlap eigenvalue exactly 0: it is
  // never inverted and stays out; the other constraint is split off as
  // before.
  std::vector<double> z(2 * 34, 0.0);
  z[34 + 1] = 1.0;
  std::unique_ptr<space> s;
  out = captured([&] { s = std::make_unique<space>(m, z, 2); });
  EXPECT_NE(out.find("Constraints are not independent!"), std::string::npos);
  ASSERT_EQ(s->count, 9);
  for (double v : s->basis) ASSERT_TRUE(std::isfinite(v));
  const auto img = s->image(1);
  for (int j = 0; j + 1 < s->count; ++j) EXPECT_NEAR(s->dot(img, j), 0.0, 1e-10);
}

TEST(IcStepSpace, CutAtOneInTenMillion) {
  // H2 with its stretch weighted so that the one eigenvalue of B^T W B,
  // 2 w, sits just above or just below 1e-8.
  const molecule h2{{1, 1}, {0, 0, 0, 1.4, 0, 0}};
  EXPECT_EQ(space(h2, {}, 0, 0.5e-8 * (1 + 1e-6)).count, 1);
  EXPECT_EQ(space(h2, {}, 0, 0.5e-8 * (1 - 1e-6)).count, 0);
}

} // namespace
} // namespace molvane
