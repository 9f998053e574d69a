// Model force constants and the Cartesian model Hessian.
#include "coordinates/ic_generate.h"
#include "coordinates/ic_linear_bend.h"
#include "coordinates/ic_model_hessian.h"
#include "coordinates/ic_values.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "tests/coordinates/ic_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace ic_test;

TEST(IcModelHessian, ElementRule) {
  // Unused trailing entries of z and r stay 0: a stretch fills two atoms and one distance, a bend
  // three and two, a torsion or out-of-plane term four and three.
  struct row {
    const char* what;
    int z[4];
    double r[3];
    int kind;
    double expected;
  };
  const row table[] = {
      {"stretch C-H at 2.0", {6, 1, 0, 0}, {2.0, 0, 0}, 1, 0.404803},
      {"stretch C-C at 2.9", {6, 6, 0, 0}, {2.9, 0, 0}, 1, 0.273836},
      {"bend H-C-H", {1, 6, 1, 0}, {2.05, 2.05, 0}, 2, 0.125675},
      {"torsion H-C-C-H", {1, 6, 6, 1}, {2.05, 2.9, 2.05}, 3, 0.030948},
      {"out of plane", {1, 6, 6, 8}, {2.05, 2.9, 2.3}, -3, 0.089843},
      {"floor: C-C at 9.0", {6, 6, 0, 0}, {9.0, 0, 0}, 1, 0.001},
      {"floor: unknown kind", {6, 6, 0, 0}, {2.9, 0, 0}, 7, 0.001},
      {"floor: two atoms of number 0", {0, 0, 0, 0}, {1.0, 0, 0}, 1, 0.001},
      {"floor: bend over number-0 atoms", {0, 0, 0, 0}, {1.0, 1.0, 0}, 2, 0.001},
  };
  // The expected values carry six decimals, so the tolerance is half a unit in the last one. The
  // label t.what names the failing row.
  for (const row& t : table)
    EXPECT_NEAR(ic_force_constant(t.z[0], t.z[1], t.z[2], t.z[3], t.r[0], t.r[1], t.r[2], t.kind),
                t.expected, 5e-7)
        << t.what;
  // An atomic number of 108 is refused with a message naming it, whereas number 0 and an unknown
  // kind in the table fall back to the floor 0.001.
  EXPECT_FATAL(ic_force_constant(108, 6, 0, 0, 2.0, 0, 0, 1), "atomic number 108");
}

TEST(IcModelHessian, ConstantsPerCoordinate) {
  // Formaldehyde's list: stretches and bends by the rule, the out-of-plane
  // torsions as kind -3 with the ends chosen by distance.
  const molecule m = formaldehyde();
  // The calls below that read the list get no count, so it must mark its own end. The limit of 99
  // leaves one of the 100 records spare.
  std::vector<ic_record> list(100);
  const int n = ic_build_coordinates(list.data(), m.x.data(), m.z.data(), 4, 99);
  std::vector<double> k(n);
  ic_model_force_constants(list.data(), m.x.data(), m.z.data(), k.data());
  auto r = [&](int a, int b) { return ic_stretch_value(&m.x[3 * a], &m.x[3 * b]); };
  EXPECT_DOUBLE_EQ(k[0], ic_force_constant(6, 8, 0, 0, r(0, 1), 0, 0, 1));
  // The indices into k depend on the generator's order. These two checks pin entry 3 to the O-C-H
  // bend, so a changed order stops the test here instead of comparing the wrong constants.
  ASSERT_EQ(list[3].type, 2); // (2, 1, 0, 2): O-C-H
  ASSERT_EQ(list[3].i, 1);
  EXPECT_DOUBLE_EQ(k[3], ic_force_constant(8, 6, 1, 0, r(1, 0), r(0, 2), 0, 2));
  // (3, 3, 0, 1, 2): i = 3, j = 0, k = 1, l = 2; r_ik > r_ij and r_kl >= r_jl.
  EXPECT_DOUBLE_EQ(k[6], ic_force_constant(1, 6, 8, 1, r(3, 0), r(0, 1), r(0, 2), -3));
  // Linear-bend components: a tenth of the stretch k-l, floor 0.0001.
  const molecule co2 = carbon_dioxide();
  const auto far = make_list({{4, 0, 0, 1, 2}, {5, 0, 0, 1, 2}});
  std::vector<double> spread = co2.x;
  // Index 6 is the x coordinate of atom 2, the l of both records. At such a distance the stretch
  // constant is at its floor 0.001, and a tenth of that gives the 0.0001 expected below.
  spread[6] = 40.0;
  double kl[2];
  ic_model_force_constants(far.data(), co2.x.data(), co2.z.data(), kl);
  EXPECT_DOUBLE_EQ(kl[0], 0.1 * ic_force_constant(6, 8, 0, 0, 1.16 * bohr, 0, 0, 1));
  ic_model_force_constants(far.data(), spread.data(), co2.z.data(), kl);
  EXPECT_DOUBLE_EQ(kl[0], 0.0001);
  EXPECT_DOUBLE_EQ(kl[1], 0.0001);
}

std::vector<double> model(const molecule& m) {
  std::vector<double> h(packed_size(3 * m.atoms()));
  opt_model_hessian(h.data(), m.x.data(), m.z.data(), m.atoms());
  return h;
}

// The matrix is taken by value because the solver gets a writable pointer, so the caller's copy
// stays intact. Returning e[0] relies on the eigenvalues coming back in ascending order.
double min_eigenvalue(std::vector<double> h, int n) {
  std::vector<double> v(static_cast<size_t>(n) * n), e(n);
  eigen_serial(h.data(), v.data(), e.data(), n);
  return e[0];
}

TEST(IcModelHessian, CartesianModelHessian) {
  // One atom: 0.001 times the unit matrix.
  const molecule one{{6}, {0.3, -0.2, 0.1}};
  const auto h1 = model(one);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(h1[packed_slot(i, j)], i == j ? 0.001 : 0.0);

  // The cut-off: 10.0 bohr still interacts, 10.000001 does not.
  const molecule in{{6, 6}, {0, 0, 0, 10.0, 0, 0}};
  const molecule out{{6, 6}, {0, 0, 0, 10.000001, 0, 0}};
  EXPECT_NEAR(model(in)[packed_slot(0, 0)], 0.002, 1e-15); // 0.001 + floor 0.001
  // The stretch row is (-1, 0, 0) on atom 0 and (1, 0, 0) on atom 1, so k = 0.001 adds 0.001 to
  // both x diagonals and -0.001 between the atoms.
  EXPECT_NEAR(model(in)[packed_slot(3, 0)], -0.001, 1e-15);
  // Beyond the cut-off no term is added at all, so the entries are compared exactly, without the
  // rounding allowance used above.
  EXPECT_EQ(model(out)[packed_slot(0, 0)], 0.001);
  EXPECT_EQ(model(out)[packed_slot(3, 0)], 0.0);

  // Positive semidefinite (the diagonal 0.001 added) for molecules with
  // bends, torsions and out-of-plane terms, and finite for atoms of number 0.
  for (const molecule& m : {water(), formaldehyde(), methane(), water_dimer(), acetylene(),
                            molecule{{0, 0, 6}, {0, 0, 0, 1.0, 0, 0, 0, 2.0, 0.5}}}) {
    const auto h = model(m);
    for (double v : h) ASSERT_TRUE(std::isfinite(v));
    // A term k g g^T with k > 0 can only raise eigenvalues, and a uniform translation feels none
    // of them. The smallest therefore stays at the added 0.001, and 1e-12 allows for rounding.
    EXPECT_GT(min_eigenvalue(h, 3 * m.atoms()), 0.001 - 1e-12);
  }
}

TEST(IcModelHessian, LinearTriatomicUsesLinearBends) {
  // CO2: three stretches and, at each of the three vertices, the two
  // fixed-axis linear-bend components in place of the (undefined) bend.
  for (bool diagonal : {false, true}) {
    molecule m = carbon_dioxide();
    if (diagonal) // along (1, 1, 1), where all three axes tie
      for (int a = 0; a < 3; ++a) {
        // The molecule starts on the x axis. Dividing by sqrt(3) keeps its distances: x = 3
        // becomes (1.732, 1.732, 1.732), again of length 3. The value is read before the loop body
        // overwrites it.
        const double s = m.x[3 * a] / std::sqrt(3.0);
        m.x[3 * a] = m.x[3 * a + 1] = m.x[3 * a + 2] = s;
      }
    const auto h = model(m);
    std::vector<double> ref(h.size(), 0.0);
    for (int c = 0; c < 9; ++c) ref[packed_slot(c, c)] = 0.001;
    // Adds k g g^T atom block by atom block. Both orders of an atom pair are visited and c <= r
    // keeps the lower triangle, so unsorted lists such as {1, 0, 2} still fill each stored element
    // once per term.
    auto add = [&](double k, const std::vector<int>& atoms,
                   const std::vector<const double*>& rows) {
      for (size_t p = 0; p < atoms.size(); ++p)
        for (size_t q = 0; q < atoms.size(); ++q)
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
              const int r = 3 * atoms[p] + a, c = 3 * atoms[q] + b;
              if (c <= r) ref[packed_slot(r, c)] += k * rows[p][a] * rows[q][b];
            }
    };
    const double* x = m.x.data();
    // The pairs include the two outer atoms, which are not bonded but lie within the cut-off.
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < j; ++i) {
        double ri[3], rj[3];
        const double r = ic_stretch_first(x + 3 * i, x + 3 * j, ri, rj);
        add(ic_force_constant(m.z[i], m.z[j], 0, 0, r, 0, 0, 1), {i, j}, {ri, rj});
      }
    const int ends[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    for (int v = 0; v < 3; ++v) {
      const int e1 = ends[v][0], e2 = ends[v][1];
      // This is the full bend constant of kind 2, not the tenth of a stretch that list records of
      // types 4 and 5 receive.
      const double k =
          ic_force_constant(m.z[e1], m.z[v], m.z[e2], 0, ic_stretch_value(x + 3 * e1, x + 3 * v),
                            ic_stretch_value(x + 3 * v, x + 3 * e2), 0, 2);
      double unused[3], rj[3], rk[3], rl[3];
      // Atom e1 serves both as reference and as first arm, like the repeated 0 in the record {4,
      // 0, 0, 1, 2}. The reference row is discarded, and only the rows of e1, v and e2 enter the
      // sum.
      ic_bend1_first(x + 3 * e1, x + 3 * e1, x + 3 * v, x + 3 * e2, unused, rj, rk, rl);
      add(k, {e1, v, e2}, {rj, rk, rl});
      ic_bend2_first(x + 3 * e1, x + 3 * e1, x + 3 * v, x + 3 * e2, unused, rj, rk, rl);
      add(k, {e1, v, e2}, {rj, rk, rl});
    }
    for (size_t t = 0; t < h.size(); ++t) EXPECT_NEAR(h[t], ref[t], 1e-14) << t;
    EXPECT_GT(min_eigenvalue(h, 9), 0.0);
  }
}

TEST(IcModelHessian, AddBlock) {
  // Adding k u v^T for both orders of a pair stores the same block.
  std::vector<double> a(packed_size(6), 0.0), b(packed_size(6), 0.0);
  const double u[3] = {1, 2, 3}, v[3] = {-1, 0.5, 2};
  opt_hessian_add_block(a.data(), u, v, 0.5, 1, 0);
  opt_hessian_add_block(b.data(), v, u, 0.5, 0, 1);
  for (size_t t = 0; t < a.size(); ++t) EXPECT_EQ(a[t], b[t]);
  // Slot (4, 0) pairs y of atom 1 with x of atom 0: 0.5 * 2 * -1 = -1.
  EXPECT_EQ(a[packed_slot(4, 0)], 0.5 * u[1] * v[0]);
  // A null second vector means u is used twice, as a diagonal block needs. The earlier call
  // touched only the block between the atoms, so slot (5, 4) holds exactly 2 * 3 * 2 = 12.
  opt_hessian_add_block(a.data(), u, nullptr, 2.0, 1, 1);
  EXPECT_EQ(a[packed_slot(5, 4)], 2.0 * u[2] * u[1]);
}

} // namespace
} // namespace molvane
