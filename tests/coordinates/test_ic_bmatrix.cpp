// B-matrix operations: the external-motion basis, the metric solve, the
// gradient and step transformations, the explicit matrices and the
// back-transformation.
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_list.h"
#include "linalg/storage.h"
#include "tests/coordinates/ic_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace ic_test;

// A structure with its generated list, values and blocks.
struct system {
  molecule m;
  std::vector<ic_record> list;
  // Per coordinate, b has 12 numbers (four atoms times x, y, z) and h has 78 = 12 * 13 / 2, enough
  // for one triangle of a symmetric 12 by 12 block.
  std::vector<double> q, b, h, w;
  int nx = 0, nq = 0;
  explicit system(molecule mol) : m(std::move(mol)) {
    nx = 3 * m.atoms();
    // Room for the largest list allowed plus the terminator; for five atoms that is 15361 records.
    // The second resize cuts the list to the nq records found and keeps the terminator, which the
    // list walkers are given no other sign of in ic_evaluate.
    list.resize(3072 * m.atoms() + 1);
    nq = ic_build_coordinates(list.data(), m.x.data(), m.z.data(), m.atoms(), 3072 * m.atoms());
    list.resize(nq + 1);
    w.resize(nq);
    ic_fill_by_type(list.data(), w.data(), 1.0, 0.5, 0.125);
    evaluate();
  }
  // Values and blocks belong to the present m.x, so this has to run again if the coordinates
  // change. The list and the weights stay as they were built.
  void evaluate() {
    q.resize(nq);
    b.resize(12 * nq);
    h.resize(78 * nq);
    ic_evaluate(list.data(), m.x.data(), q.data(), b.data(), h.data());
  }
};

molecule bmatrix_peroxide() {
  std::vector<double> x = {0, 0, 0, 1.45 * bohr, 0, 0};
  // A made-up reference point for the first torsion, since only two atoms exist yet. It must lie
  // off the O-O line, or the cross product in place() would vanish and its normalisation divide by
  // zero.
  const double up[3] = {0, 1, 0};
  add_point(x, place(up, x.data() + 3, x.data(), 0.97 * bohr, 100 * deg, 0)); // H on O0
  // The first hydrogen, at offset 6, is the torsion reference here, so it has to be added before
  // this one. place() returns its own vector, so the pointers into x are no longer needed when
  // add_point makes it grow.
  add_point(x, place(x.data() + 6, x.data(), x.data() + 3, 0.97 * bohr, 100 * deg, 115 * deg));
  return {{8, 8, 1, 1}, x};
}

molecule skewed_methane() {
  molecule m = methane();
  const double shift[15] = {0.02, -0.01, 0.03, 0.05, 0.0,  -0.04, 0.0,  0.03,
                            0.02, -0.06, 0.01, 0.0,  0.02, 0.04,  -0.03};
  // The shifts are in bohr, at most 0.06 for a coordinate, and break the tetrahedral symmetry
  // without changing the order of atoms.
  for (int t = 0; t < 15; ++t) m.x[t] += shift[t];
  return m;
}

std::vector<double> bmatrix_random_vector(int n, unsigned seed) {
  // A fixed seed repeats the same vector in each run. The mapping to real numbers is left to the
  // standard library, so another library may give other values and the checks must not depend on
  // particular ones.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> v(n);
  for (double& e : v) e = u(rng);
  return v;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0;
  for (size_t t = 0; t < a.size(); ++t) d = std::max(d, std::fabs(a[t] - b[t]));
  return d;
}

TEST(IcBmatrix, ExternalMotionsAndTheSolve) {
  struct row {
    const char* what;
    molecule m;
    int count;
  };
  // Three translations and three rotations in general; a linear molecule has no rotation about its
  // axis, and a single atom has translations only.
  const row table[] = {{"methane", skewed_methane(), 6},
                       {"carbon dioxide", carbon_dioxide(), 5},
                       {"one atom", {{6}, {0.4, -0.3, 1.2}}, 3}};
  for (const row& t : table) {
    SCOPED_TRACE(t.what);
    const int nx = 3 * t.m.atoms();
    // Space for six vectors is needed whatever the count turns out to be. The fill of 9.0 would
    // spoil the orthonormality check if a returned vector were not fully written.
    std::vector<double> basis(6 * nx, 9.0);
    int count = 0;
    EXPECT_EQ(ic_external_motions(basis.data(), t.m.x.data(), &count, nx), t.count);
    EXPECT_EQ(count, t.count);
    for (int a = 0; a < count; ++a)
      for (int c = 0; c <= a; ++c) {
        double s = 0;
        for (int i = 0; i < nx; ++i) s += basis[a * nx + i] * basis[c * nx + i];
        EXPECT_NEAR(s, a == c ? 1.0 : 0.0, 1e-12);
      }
  }
  // Rigid motions come back unchanged from the solve; y may be p.
  system s(skewed_methane());
  std::vector<double> basis(6 * s.nx);
  int count = 0;
  ic_external_motions(basis.data(), s.m.x.data(), &count, s.nx);
  for (int e = 0; e < count; ++e) {
    std::vector<double> p(basis.begin() + e * s.nx, basis.begin() + (e + 1) * s.nx), y(s.nx);
    // Internal coordinates do not change under rigid motion, so B alone maps these vectors to
    // zero. Getting 3 times a unit vector back shows that the solve treats this space as the
    // identity and does not rescale it.
    for (double& v : p) v *= 3.0;
    ic_coordinv(y.data(), p.data(), s.m.x.data(), s.b.data(), s.w.data(), s.list.data(), s.nx,
                s.nq);
    EXPECT_LT(max_diff(y, p), 1e-10) << e;
    ic_coordinv(p.data(), p.data(), s.m.x.data(), s.b.data(), s.w.data(), s.list.data(), s.nx,
                s.nq);
    EXPECT_LT(max_diff(y, p), 1e-14) << e;
  }
  // A zero right-hand side: zero at once, nothing printed.
  std::vector<double> zero(s.nx, 0.0), y(s.nx, 5.0);
  EXPECT_EQ(captured([&] {
              ic_coordinv(y.data(), zero.data(), s.m.x.data(), s.b.data(), s.w.data(),
                          s.list.data(), s.nx, s.nq);
            }),
            "");
  // y started at 5.0, so this passes only if the solve has written the zeros.
  EXPECT_EQ(max_diff(y, zero), 0.0);
}

TEST(IcBmatrix, GradientAndStepTransformations) {
  for (const molecule& m : {skewed_methane(), bmatrix_peroxide(), acetylene()}) {
    system s(m);
    // A gradient free of rigid motion: B^T g_q = g_x.
    auto g = bmatrix_random_vector(s.nx, 7);
    std::vector<double> basis(6 * s.nx);
    int count = 0;
    ic_external_motions(basis.data(), s.m.x.data(), &count, s.nx);
    // Subtracting one projection after another is enough because the basis is orthonormal. B^T
    // times any vector has no rigid part, so a gradient that kept one could not be reproduced
    // below.
    for (int e = 0; e < count; ++e) {
      double dot = 0;
      for (int i = 0; i < s.nx; ++i) dot += basis[e * s.nx + i] * g[i];
      for (int i = 0; i < s.nx; ++i) g[i] -= dot * basis[e * s.nx + i];
    }
    std::vector<double> gq(s.nq), back(s.nx, 0.0);
    ic_gradient_to_internal(gq.data(), g.data(), s.m.x.data(), s.b.data(), s.w.data(),
                            s.list.data(), s.nx, s.nq);
    ic_bt_times(s.list.data(), s.b.data(), gq.data(), back.data(), s.nq);
    EXPECT_LT(max_diff(back, g), 1e-9);
    // A change of internal coordinates that a displacement makes: the
    // least-squares step reproduces it.
    const auto d = bmatrix_random_vector(s.nx, 11);
    std::vector<double> dq(s.nq, 0.0), dx(s.nx), again(s.nq, 0.0);
    // Taking dq from a real displacement makes it consistent even where there are more coordinates
    // than degrees of freedom. The step dx may differ from d by a rigid motion, so the comparison
    // is made in dq and not in Cartesians.
    ic_b_times(s.list.data(), s.b.data(), d.data(), dq.data(), s.nq);
    ic_cartesian_step(dx.data(), dq.data(), s.m.x.data(), s.b.data(), s.w.data(), s.list.data(),
                      s.nx, s.nq);
    ic_b_times(s.list.data(), s.b.data(), dx.data(), again.data(), s.nq);
    EXPECT_LT(max_diff(again, dq), 1e-9);
  }
}

TEST(IcBmatrix, ExplicitMatrices) {
  system s(bmatrix_peroxide());
  const int nx = s.nx;
  // Dense and packed agree; a packed call adds (twice doubles).
  std::vector<double> dense(nx * nx, 0.0), packed(packed_size(nx), 0.0);
  // The last argument selects the storage: 1 fills the full square, 0 the packed triangle.
  ic_btwb_matrix(dense.data(), s.b.data(), s.b.data(), s.w.data(), s.list.data(), nx, s.nq, 1);
  ic_btwb_matrix(packed.data(), s.b.data(), s.b.data(), s.w.data(), s.list.data(), nx, s.nq, 0);
  for (int r = 0; r < nx; ++r)
    for (int c = 0; c <= r; ++c) {
      EXPECT_NEAR(packed[packed_slot(r, c)], dense[c * nx + r], 1e-14);
      EXPECT_NEAR(dense[c * nx + r], dense[r * nx + c], 1e-14);
    }
  const auto once = packed;
  ic_btwb_matrix(packed.data(), s.b.data(), s.b.data(), s.w.data(), s.list.data(), nx, s.nq, 0);
  for (size_t t = 0; t < packed.size(); ++t) EXPECT_NEAR(packed[t], 2 * once[t], 1e-14);
  // Element (r, c) of B^T W B from the blocks directly.
  std::vector<double> col(s.nq);
  // Applying B, then the weights, then B^T to the unit vector of c gives column c of the matrix
  // without using the explicit build.
  for (int c = 0; c < nx; ++c) {
    std::vector<double> e(nx, 0.0), u(nx, 0.0), t(s.nq, 0.0);
    e[c] = 1;
    ic_b_times(s.list.data(), s.b.data(), e.data(), t.data(), s.nq);
    for (int k = 0; k < s.nq; ++k) t[k] *= s.w[k];
    ic_bt_times(s.list.data(), s.b.data(), t.data(), u.data(), s.nq);
    for (int r = 0; r < nx; ++r) EXPECT_NEAR(dense[c * nx + r], u[r], 1e-14);
  }

  // The curvature matrix and the second-derivative products against central
  // differences of the blocks.
  const auto g = bmatrix_random_vector(s.nq, 3);
  std::vector<double> curv(nx * nx, 0.0);
  ic_curvature_matrix(curv.data(), s.h.data(), g.data(), s.list.data(), nx, s.nq, 1);
  const auto dir = bmatrix_random_vector(nx, 5);
  std::vector<double> prod(12 * s.nq, 0.0);
  ic_second_derivative_apply(s.list.data(), s.h.data(), dir.data(), prod.data(), nx, s.nq);
  // The truncation error goes as h squared, about 1e-10, and rounding as 1e-16 / h, about 1e-11,
  // for values near one. Both stay well below the tolerance of 1e-6.
  const double h = 1e-5;
  auto blocks_at = [&](const std::vector<double>& x) {
    std::vector<double> q(s.nq), b(12 * s.nq);
    ic_evaluate(s.list.data(), x.data(), q.data(), b.data(), nullptr);
    return b;
  };
  for (int c = 0; c < nx; ++c) {
    auto xp = s.m.x, xm = s.m.x;
    xp[c] += h;
    xm[c] -= h;
    const auto bp = blocks_at(xp), bm = blocks_at(xm);
    std::vector<double> up(nx, 0.0), um(nx, 0.0);
    // g is held fixed while the structure moves, so the difference of B^T g contains only the
    // second derivatives of the coordinates weighted by g.
    ic_bt_times(s.list.data(), bp.data(), g.data(), up.data(), s.nq);
    ic_bt_times(s.list.data(), bm.data(), g.data(), um.data(), s.nq);
    for (int r = 0; r < nx; ++r) EXPECT_NEAR(curv[c * nx + r], (up[r] - um[r]) / (2 * h), 1e-6);
  }
  auto xp = s.m.x, xm = s.m.x;
  // All atoms move together along dir, so one pair of evaluations gives the directional derivative
  // of every block, in the same layout of 12 per coordinate as b.
  for (int i = 0; i < nx; ++i) xp[i] += h * dir[i], xm[i] -= h * dir[i];
  const auto bp = blocks_at(xp), bm = blocks_at(xm);
  for (size_t t = 0; t < prod.size(); ++t) EXPECT_NEAR(prod[t], (bp[t] - bm[t]) / (2 * h), 1e-6);
}

TEST(IcBmatrix, BackTransformation) {
  struct row {
    const char* what;
    molecule m;
  };
  const row table[] = {{"methane", skewed_methane()},
                       {"peroxide", bmatrix_peroxide()},
                       {"propyne (linear bends near pi/2)", propyne()}};
  for (const row& t : table) {
    SCOPED_TRACE(t.what);
    system s(t.m);
    if (std::string(t.what).starts_with("propyne")) {
      int linear = 0;
      // Linear bends without a reference atom have i equal to j, as in {4, 0, 0, 1, 2}, and are
      // left out. Two straight angles, three methyl hydrogens and two types give 12.
      for (const ic_record& r : s.list) linear += (r.type == 4 || r.type == 5) && r.i != r.j;
      EXPECT_EQ(linear, 12);
    }
    // Targets of a perturbed structure are reached to 1e-10, and so are the
    // original values from the perturbed structure (for propyne: linear
    // bends at exactly pi/2).
    auto moved = s.m.x;
    const auto d = bmatrix_random_vector(s.nx, 17);
    for (int i = 0; i < s.nx; ++i) moved[i] += 0.05 * d[i];
    for (bool back : {false, true}) {
      // Targets are evaluated from a real structure because a redundant list, such as methane's,
      // cannot take arbitrary values. The second pass swaps the start and the goal.
      std::vector<double> target(s.nq);
      ic_evaluate(s.list.data(), back ? s.m.x.data() : moved.data(), target.data(), nullptr,
                  nullptr);
      auto x = back ? moved : s.m.x;
      bool done = false;
      captured([&] {
        done = ic_to_cartesian(x.data(), target.data(), s.w.data(), s.list.data(), s.nx, s.nq, 1);
      });
      EXPECT_TRUE(done) << back;
      std::vector<double> q(s.nq);
      ic_evaluate(s.list.data(), x.data(), q.data(), nullptr, nullptr);
      // The remainder folds the difference into -pi to pi, so torsions a full turn apart count as
      // equal.
      for (int k = 0; k < s.nq; ++k)
        EXPECT_NEAR(std::remainder(q[k] - target[k], 2 * pi), 0.0, 1e-10) << k << " " << back;
    }
  }

  system s(bmatrix_peroxide());
  // Six coordinates equal 3 * 4 - 6 degrees of freedom, so there is no redundancy and the cases
  // below can change one target on its own.
  ASSERT_EQ(s.nq, 6); // three stretches, two bends, one torsion
  int torsion = -1;
  for (int k = 0; k < s.nq; ++k)
    if (s.list[k].type == 3) torsion = k;
  ASSERT_GE(torsion, 0);
  // A torsion target nearly a full turn away is a small step.
  auto target = s.q;
  // The plain difference is about 6.26, but modulo a full turn it is -0.02. The checks that follow
  // would fail if the long way round were taken, since steps would then be cut to 0.1.
  target[torsion] = s.q[torsion] + 2 * pi - 0.02;
  auto x = s.m.x;
  std::string out = captured([&] {
    EXPECT_TRUE(ic_to_cartesian(x.data(), target.data(), s.w.data(), s.list.data(), s.nx, s.nq, 1));
  });
  EXPECT_LT(max_diff(x, s.m.x), 0.05);
  EXPECT_EQ(out.find("xmax = 0.1000000000"), std::string::npos);
  std::vector<double> q(s.nq);
  ic_evaluate(s.list.data(), x.data(), q.data(), nullptr, nullptr);
  EXPECT_NEAR(q[torsion], s.q[torsion] - 0.02, 1e-9);

  // Targets equal to the values: one line, no move.
  x = s.m.x;
  out = captured(
      [&] { ic_to_cartesian(x.data(), s.q.data(), s.w.data(), s.list.data(), s.nx, s.nq, 1); });
  EXPECT_EQ(out, " iter   0: rmax = 0.0000000000, xmax = 0.0000000000\n");
  EXPECT_EQ(x, s.m.x);

  // A first step above 0.1 bohr is cut to exactly 0.1.
  target = s.q;
  // rmax reports the full residual of 0.5 while xmax reports the step after the cut.
  target[0] += 0.5;
  out = captured(
      [&] { ic_to_cartesian(x.data(), target.data(), s.w.data(), s.list.data(), s.nx, s.nq, 1); });
  EXPECT_EQ(out.substr(0, out.find('\n')), " iter   0: rmax = 0.5000000000, xmax = 0.1000000000");

  // Unreachable in 64 steps of at most 0.1 bohr: reported, and false.
  x = s.m.x;
  target = s.q;
  // Two atoms moving apart along one axis gain at most 0.2 bohr a step, or 12.8 in 64 steps, which
  // falls short of 20.
  target[0] += 20.0;
  bool done = true;
  out = captured([&] {
    done = ic_to_cartesian(x.data(), target.data(), s.w.data(), s.list.data(), s.nx, s.nq, 0);
  });
  EXPECT_FALSE(done);
  // rfind with position 0 tests for a prefix. With the last argument 0 the message comes first,
  // with no iteration lines before it.
  EXPECT_EQ(out.rfind(" back-transformation not converged: rmax = ", 0), 0u) << out;
}

} // namespace
} // namespace molvane
