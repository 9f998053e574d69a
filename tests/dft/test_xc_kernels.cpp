// Tests of the point-level steps of the exchange-correlation integration: the atomic partition
// weights (the cases of equal shares, the lower block triangle, and the derivative arrays
// against central differences of weight P_o / S) and the density and potential kernels against
// the same sums written out over all function pairs.
#include "chem/basis.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/partition_weights.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/dft/xc_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

// Water's bases and fitted atomic densities, and one point's basis values.
class PartitionWeights : public store_test {
protected:
  // The store setup runs on each process before a test body returns early off the master, so the
  // calls that processes may share stay matched. The molecule is loaded first because both bases
  // are built on it.
  void SetUp() override {
    store_test::SetUp();
    xc_store_setup(water(), pbe());
    mol = load_molecule();
    orbital.reset(basis_load(false, rec::basis.name, *mol));
    fit.reset(basis_load(false, rec::basis2.name, *mol));
    // A threshold of 1e-300 leaves the shell extents practically without effect. Values then vary
    // smoothly when an atom moves, which the central differences below need: a shell dropping out
    // between two displaced positions would show up as a jump.
    basis_shell_extents(*orbital, 1e-300);
    basis_shell_extents(*fit, 1e-300);
    atomic_d.resize(fit->nbasis);
    dic_get_array(rec::atomic_d, std::span<double>(atomic_d));
  }
  // The records go back in the reverse of their loading order, the bases before the molecule they
  // were built on, and before the base class takes down the store.
  void TearDown() override {
    fit.reset();
    orbital.reset();
    mol.reset();
    store_test::TearDown();
  }

  // Values (10 components) of `basis` at `point` for the neighbours `list` (ended by -1).
  struct point_values {
    // Ten components per listed function, so component c of the i-th listed function is values[10
    // * i + c]. Component 0 is the value, 1 to 3 the gradient and 4 to 9 the second derivatives.
    std::vector<double> values;
    // `functions` maps a listed position to the function's index in the basis. `starts` has one
    // entry per neighbour and a closing one, which is why it is as long as the list with its -1.
    std::vector<int> functions, starts;
    int n = 0;
  };
  // The buffers are sized for the whole basis because the number of functions listed at the point
  // is not known beforehand. The list must end in -1; {0, 1, 2, -1} gives n = 3. Positions are
  // read through the basis from the fixture's molecule, so a changed `mol->xyz` affects the next
  // call.
  point_values evaluate(const basis_record& basis, const double* point,
                        const std::vector<int>& list) const {
    point_values p;
    p.values.resize(10 * std::size_t(basis.nbasis));
    p.functions.resize(basis.nbasis);
    p.starts.resize(list.size());
    grid_basis_values_d2(basis, point, list.data(), p.values, p.functions, p.starts);
    p.n = int(list.size()) - 1;
    return p;
  }
  // Since the weight enters as 1, what comes back is the bare share P_owner / S. `owner` is a
  // position in `list`, not an atom number: with the list {1, 2, -1}, owner 0 means atom 1. The
  // null arrays ask for no derivatives.
  double fit_weight(const double* point, const std::vector<int>& list, int owner,
                    const std::vector<double>& d) const {
    const point_values p = evaluate(*fit, point, list);
    double w = 1.0;
    grid_partition_weight_fit(w, d.data(), p.values.data(), 10, p.starts.data(), p.functions.data(),
                              p.n, owner, nullptr, nullptr);
    return w;
  }
  // The counterpart of fit_weight for the partition by occupied atomic orbitals. The occupations
  // come from the basis record itself, so a test can change them there before calling.
  double orbital_weight(const basis_record& basis, const double* point,
                        const std::vector<int>& list, int owner) const {
    point_values p = evaluate(basis, point, list);
    // Stride 1: the values alone, as the weight builder passes them.
    std::vector<double> v(p.functions.size());
    // Picks component 0 out of each group of ten. Entries past the listed functions are copied
    // too, but `starts` keeps the routine from reaching them.
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = p.values[10 * k];
    double w = 1.0;
    grid_partition_weight(w, basis, v.data(), 1, list.data(), p.starts.data(), p.functions.data(),
                          p.n, owner);
    return w;
  }

  // The molecule is declared before the bases, so that member destruction, which runs backwards,
  // would also release the bases first. It is not const because the derivative test moves its
  // atoms in place.
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> orbital, fit;
  std::vector<double> atomic_d;
};

TEST_F(PartitionWeights, SingleNeighbourKeepsTheWeight) {
  // The weights are plain local arithmetic on records already loaded, so one process is enough and
  // the others leave here.
  if (!mp_master()) return;
  const double point[3] = {0.4, 1.1, -0.3};
  // With one neighbour the sum S has the single term P_o, and P_o / S is 1 whatever the density
  // is. Atom 0 is the oxygen and atom 1 a hydrogen, so both kinds of basis block are used.
  for (int atom : {0, 1}) {
    const std::vector<int> list = {atom, -1};
    EXPECT_DOUBLE_EQ(fit_weight(point, list, 0, atomic_d), 1.0);
    EXPECT_DOUBLE_EQ(orbital_weight(*orbital, point, list, 0), 1.0);
  }
}

// The hydrogens are mirror images in the plane y = 0: a point there is shared equally.
TEST_F(PartitionWeights, MirrorPlaneOfTwoEqualAtomsHalves) {
  if (!mp_master()) return;
  // With y = 0 both hydrogens lie at the same distance, so P_1 = P_2 and each share is P / (P + P)
  // = 0.5. The x and z coordinates do not matter for this.
  const double point[3] = {0.35, 0.0, -1.7};
  const std::vector<int> list = {1, 2, -1};
  for (int owner : {0, 1}) {
    EXPECT_DOUBLE_EQ(fit_weight(point, list, owner, atomic_d), 0.5);
    EXPECT_DOUBLE_EQ(orbital_weight(*orbital, point, list, owner), 0.5);
  }
}

// When no atom has a usable density, each one is lifted to the same small floor e, and the share
// is e / (e + e + e) = 1/3. Without the floor the zero case would be 0 / 0.
TEST_F(PartitionWeights, DensitiesAtTheFloorShareEqually) {
  if (!mp_master()) return;
  const double point[3] = {0.2, -0.6, 0.9};
  const std::vector<int> list = {0, 1, 2, -1};
  // Fitted densities all zero, or all negative.
  std::vector<double> zero(atomic_d.size(), 0.0), negative(atomic_d);
  for (double& c : negative) c = -std::fabs(c);
  for (int owner = 0; owner < 3; ++owner) {
    EXPECT_DOUBLE_EQ(fit_weight(point, list, owner, zero), 1.0 / 3);
    EXPECT_DOUBLE_EQ(fit_weight(point, list, owner, negative), 1.0 / 3);
  }
  // No occupied atomic orbital anywhere.
  for (int a = 0; a < orbital->atoms; ++a) {
    // This overwrites the loaded record in place. That is harmless to other tests because SetUp
    // loads a new basis for each of them, but orbital weights later in this test would see the
    // empty occupations.
    basis_atom_block& b = *orbital->atom_block[a];
    std::fill(b.occupations, b.occupations + b.nf, 0.0);
  }
  for (int owner = 0; owner < 3; ++owner)
    EXPECT_DOUBLE_EQ(orbital_weight(*orbital, point, list, owner), 1.0 / 3);
}

TEST_F(PartitionWeights, SecondDerivativesFillTheLowerBlockTriangle) {
  if (!mp_master()) return;
  const double point[3] = {0.2, 0.6, -0.4};
  const std::vector<int> list = {0, 1, 2, -1};
  const point_values p = evaluate(*fit, point, list);
  constexpr double untouched = 7.25;
  // Three neighbours with three axes each give 9 gradient elements and a 9 x 9 matrix of second
  // derivatives. The matrix starts at a marker value, so an element the routine skips can be told
  // from one it writes.
  std::vector<double> g(9), h(81, untouched);
  double w = 0.8;
  grid_partition_weight_fit(w, atomic_d.data(), p.values.data(), 10, p.starts.data(),
                            p.functions.data(), 3, 1, g.data(), h.data(),
                            partition_derivatives::hessian);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) {
      // Rows and columns are numbered 3 * neighbour + axis. Row 3, column 2 lies in a lower block
      // and is written; row 4, column 5 lies in a diagonal block but above its diagonal, so it
      // keeps the marker. A caller that needs the full matrix has to mirror it.
      const bool lower = c / 3 < r / 3 || (c / 3 == r / 3 && c <= r);
      if (lower)
        EXPECT_NE(h[9 * r + c], untouched) << r << ", " << c;
      else
        EXPECT_EQ(h[9 * r + c], untouched) << r << ", " << c;
    }
  // The weight is multiplied by a share, and with three atoms of positive density that share lies
  // strictly between 0 and 1, so the result stays strictly between 0 and 0.8.
  EXPECT_GT(w, 0.0);
  EXPECT_LT(w, 0.8);
}

// The derivative arrays are derivatives of f = w P_o(R0) / S(R) with respect to the neighbours'
// positions R, the point fixed. f is read off the weight routine itself: with a neighbour j that
// does not move, P_j is fixed and f(R) = share_j(R) share_o(R0) / share_j(R0).
TEST_F(PartitionWeights, DerivativeArraysAgainstCentralDifferences) {
  if (!mp_master()) return;
  const std::vector<int> list = {0, 1, 2, -1};
  // Near the molecule, and far out where the hydrogens' densities are regularised.
  const double points[2][3] = {{0.3, 0.5, -0.2}, {1.5, -5.5, 3.5}};
  // A central difference has an error of order h^2, here 1e-8, which leaves room below the
  // relative tolerances of 1e-7 and 1e-6. A much smaller step would lose digits to cancellation
  // instead.
  const double h = 1e-4, w0 = 0.7;
  for (const auto& point : points)
    for (int owner = 0; owner < 3; ++owner) {
      SCOPED_TRACE("owner " + std::to_string(owner) + ", point y " + std::to_string(point[1]));
      const point_values p = evaluate(*fit, point, list);
      std::vector<double> g(9), hess(81, 0.0), g1(9);
      double w = w0, w1 = w0;
      grid_partition_weight_fit(w, atomic_d.data(), p.values.data(), 10, p.starts.data(),
                                p.functions.data(), 3, owner, g.data(), hess.data(),
                                partition_derivatives::hessian);
      // Asking for the gradient alone must not change the weight or the gradient in any bit, so
      // callers may choose the cheaper mode freely.
      grid_partition_weight_fit(w1, atomic_d.data(), p.values.data(), 10, p.starts.data(),
                                p.functions.data(), 3, owner, g1.data(), nullptr,
                                partition_derivatives::gradient);
      EXPECT_EQ(w, w1);
      EXPECT_EQ(g, g1);
      std::vector<double> share0(3);
      // The shares at the undisplaced geometry are needed for all three neighbours, because each
      // of them takes a turn as the fixed one below.
      for (int j = 0; j < 3; ++j) share0[j] = fit_weight(point, list, j, atomic_d);
      EXPECT_NEAR(w, w0 * share0[owner], 1e-15);

      // f and the type-1 gradient (rescaled to P_o(R0)) at displaced positions.
      const auto at = [&](int atom, int axis, double step, int fixed, std::vector<double>* grad) {
        // The atom is moved in the shared molecule, the basis values are formed, and the step is
        // taken back before returning, so each call starts from the undisplaced geometry.
        mol->xyz[3 * atom + axis] += step;
        const point_values q = evaluate(*fit, point, list);
        // `share` becomes P_fixed / S and `own` becomes P_o / S, both at the displaced positions.
        // They start at 1 and not at w0; the factor w0 enters through f. The gradient gq belongs
        // to `own`, whose numerator has moved along with the atom, hence the rescaling below to
        // the undisplaced numerator.
        double share = 1.0, own = 1.0;
        std::vector<double> gq(9);
        grid_partition_weight_fit(share, atomic_d.data(), q.values.data(), 10, q.starts.data(),
                                  q.functions.data(), 3, fixed, nullptr, nullptr);
        grid_partition_weight_fit(own, atomic_d.data(), q.values.data(), 10, q.starts.data(),
                                  q.functions.data(), 3, owner, gq.data(), nullptr,
                                  partition_derivatives::gradient);
        mol->xyz[3 * atom + axis] -= step;
        const double f = w0 * share * share0[owner] / share0[fixed];
        if (grad)
          for (int k = 0; k < 9; ++k) (*grad)[k] = gq[k] * f / own; // w0 P_o(R0) / (w0 P_o(R))
        return f;
      };
      // Errors are measured against the largest element of each array, since tiny elements carry
      // the rounding of the large ones. The assertion on scale1 keeps the comparison from passing
      // on a gradient of zeros.
      double scale1 = 0, scale2 = 0;
      for (double v : g) scale1 = std::max(scale1, std::fabs(v));
      for (double v : hess) scale2 = std::max(scale2, std::fabs(v));
      ASSERT_GT(scale1, 0.0);
      for (int b = 0; b < 3; ++b)
        for (int a = 0; a < 3; ++a) {
          // Any neighbour other than b will do; b = 2 takes neighbour 0. It may coincide with the
          // owner, in which case the two undisplaced shares cancel and f is simply w0 * share.
          const int fixed = (b + 1) % 3; // does not move
          std::vector<double> gp(9), gm(9);
          // The two calls may run in either order, as each restores the molecule. Besides f they
          // leave the gradients at both displaced positions in gp and gm, which the second
          // derivatives use.
          const double fd = (at(b, a, h, fixed, &gp) - at(b, a, -h, fixed, &gm)) / (2 * h);
          EXPECT_NEAR(g[3 * b + a], fd, 1e-7 * scale1) << "atom " << b << " axis " << a;
          // Row 3b + a of the second derivatives, on and below the block diagonal.
          for (int c = 0; c <= 3 * b + a; ++c) {
            // Differencing gradient element c along coordinate 3b + a gives that row and column of
            // the second derivatives. For b = 1, a = 2 this is row 5 with columns 0 to 5; the
            // elements above the diagonal are not filled and so not compared.
            const double fd2 = (gp[c] - gm[c]) / (2 * h);
            EXPECT_NEAR(hess[9 * (3 * b + a) + c], fd2, 1e-6 * scale2)
                << "row " << 3 * b + a << " column " << c;
          }
        }
    }
}

// --- Point kernels -----------------------------------------------------------------------------

struct random_point {
  // `functions` is in ascending order, which the packed lower triangle relies on. Each listed
  // function has four values, the function and its x, y and z derivatives. Row i, column j <= i of
  // D is at i * (i + 1) / 2 + j.
  int n, size; // listed functions, matrix order
  std::vector<int> functions;
  std::vector<double> values; // stride 4
  std::vector<double> D;      // packed
};

// The values are random numbers, not real basis functions: the kernels only do sums of products,
// so any numbers test them. A fixed seed gives the same point on each run.
random_point make_point(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  random_point p;
  p.size = 23;
  for (int mu = 0; mu < p.size; ++mu)
    if (u(rng) > -0.3) p.functions.push_back(mu);
  p.n = int(p.functions.size());
  p.values.resize(4 * std::size_t(p.n));
  for (double& v : p.values) v = u(rng);
  p.D.resize(std::size_t(p.size) * (p.size + 1) / 2);
  for (double& v : p.D) v = u(rng);
  return p;
}

TEST(PointKernels, DensityFromMatrix) {
  const random_point p = make_point(3);
  double rho = 0, g[3] = {};
  for (int i = 0; i < p.n; ++i)
    for (int j = 0; j < p.n; ++j) {
      const double d = packed_element(p.D, p.functions[i], p.functions[j]);
      rho += d * p.values[4 * i] * p.values[4 * j];
      // The gradient of a product has two terms, but D is symmetric, so over the full double sum
      // both contribute the same and the factor 2 replaces one of them.
      for (int k = 0; k < 3; ++k) g[k] += 2 * d * p.values[4 * i + 1 + k] * p.values[4 * j];
    }
  // `out` goes in uninitialised, so grid_density_from_matrix has to set its four elements and not
  // add to them.
  double local = 0, out[4];
  grid_density_from_matrix_local(p.D.data(), local, p.values.data(), p.functions.data(), 4, p.n);
  grid_density_from_matrix(p.D.data(), out, p.values.data(), p.functions.data(), 4, p.n);
  EXPECT_NEAR(local, rho, 1e-13);
  EXPECT_NEAR(out[0], rho, 1e-13);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[1 + k], g[k], 1e-13);
}

TEST(PointKernels, PotentialToMatrix) {
  const random_point p = make_point(5);
  const double v[4] = {0.7, -0.3, 0.45, 0.2}, w = 1.3;
  // Starting from a copy of D instead of zeros shows that the kernels add to the matrix they are
  // given and leave elements of unlisted functions alone.
  std::vector<double> local(p.D), full(p.D), ref_local(p.D), ref_full(p.D);
  for (int i = 0; i < p.n; ++i)
    for (int j = 0; j <= i; ++j) {
      // Since the list ascends, j <= i means the column does not exceed the row. Functions 4 and 2
      // give 4 * 5 / 2 + 2 = 12.
      const std::size_t at =
          std::size_t(p.functions[i]) * (p.functions[i] + 1) / 2 + p.functions[j];
      const double* a = &p.values[4 * i];
      const double* b = &p.values[4 * j];
      ref_local[at] += w * v[0] * a[0] * b[0];
      double grad = 0;
      // The gradient part is symmetrised over the two functions. Each packed element stands for
      // the matrix element itself, so off-diagonal ones get no factor 2 here, unlike in the
      // density sum.
      for (int k = 0; k < 3; ++k) grad += v[1 + k] * (a[1 + k] * b[0] + a[0] * b[1 + k]);
      ref_full[at] += w * (v[0] * a[0] * b[0] + grad);
    }
  grid_potential_to_matrix_local(local.data(), v, p.values.data(), p.functions.data(), w, 4, p.n);
  grid_potential_to_matrix(full.data(), v, p.values.data(), p.functions.data(), w, 4, p.n);
  for (std::size_t k = 0; k < p.D.size(); ++k) {
    EXPECT_NEAR(local[k], ref_local[k], 1e-14) << k;
    EXPECT_NEAR(full[k], ref_full[k], 1e-14) << k;
  }
}

// A block of three points with different function lists, laid out over the union of the lists
// (zeros where a function is not listed): the block kernels against the point kernels point by
// point, for both kinds.
TEST(PointKernels, BlockAgainstPoints) {
  std::vector<random_point> points;
  for (unsigned seed : {11u, 12u, 13u}) points.push_back(make_point(seed));
  const int np = 3, size = points[0].size;
  // One matrix serves the three points; the matrices drawn with the other two are not used.
  const std::vector<double>& D = points[0].D;
  std::vector<int> functions;
  for (const random_point& p : points)
    functions.insert(functions.end(), p.functions.begin(), p.functions.end());
  std::sort(functions.begin(), functions.end());
  // `unique` only removes neighbouring duplicates, so the sort must come first. The ascending
  // union also allows the binary search below and keeps the packed indices in the lower triangle.
  functions.erase(std::unique(functions.begin(), functions.end()), functions.end());
  const int nb = int(functions.size());
  // Points run fastest, then functions, then components. With np = 3 and, say, nb = 20, component
  // 1 of function 2 at point 1 is at (20 + 2) * 3 + 1 = 67. Functions missing from a point's list
  // keep zeros and so contribute nothing there.
  std::vector<double> phi(4 * std::size_t(np) * nb, 0.0);
  for (int p = 0; p < np; ++p)
    for (int i = 0; i < points[p].n; ++i) {
      const int j =
          int(std::lower_bound(functions.begin(), functions.end(), points[p].functions[i]) -
              functions.begin());
      for (int c = 0; c < 4; ++c)
        phi[(c * std::size_t(nb) + j) * np + p] = points[p].values[4 * i + c];
    }
  const double v[np * 4] = {0.7, -0.3, 0.45, 0.2, -0.2, 0.1, 0.6, -0.8, 1.1, 0.3, -0.4, 0.5};
  const double w[np] = {1.3, 0.4, 2.1};
  for (int kind : {0, 1}) {
    double out[4 * np];
    grid_block_density_from_matrix(D.data(), kind, phi.data(), functions.data(), np, nb, out);
    // `expected` collects the three points one after another, while F receives them in a single
    // block call, so the two are compared only after the loop. The start value 0.5 checks that the
    // block kernel adds.
    std::vector<double> F(size * std::size_t(size + 1) / 2, 0.5), expected(F);
    for (int p = 0; p < np; ++p) {
      const random_point& q = points[p];
      // For kind 0 only ref[0] is formed and the rest stays zero. As all four elements are
      // compared, the block kernel must write zeros into its gradient slots.
      double ref[4] = {};
      if (kind == 0) {
        grid_density_from_matrix_local(D.data(), ref[0], q.values.data(), q.functions.data(), 4,
                                       q.n);
        grid_potential_to_matrix_local(expected.data(), v + 4 * p, q.values.data(),
                                       q.functions.data(), w[p], 4, q.n);
      } else {
        grid_density_from_matrix(D.data(), ref, q.values.data(), q.functions.data(), 4, q.n);
        grid_potential_to_matrix(expected.data(), v + 4 * p, q.values.data(), q.functions.data(),
                                 w[p], 4, q.n);
      }
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(out[4 * p + c], ref[c], 1e-13) << kind << p << c;
    }
    grid_block_potential_to_matrix(F.data(), kind, v, w, phi.data(), functions.data(), np, nb);
    for (std::size_t k = 0; k < F.size(); ++k) EXPECT_NEAR(F[k], expected[k], 1e-13) << kind << k;
  }
}

// The model potentials' block kernels (values laid out by function) against the point kernels:
// the variables from 1, 4 and 5 value columns, with and without t, and the local potential.
TEST(PointKernels, ModelBlockAgainstPoints) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(-1, 1);
  constexpr int np = 3, size = 23;
  std::vector<double> D(size * (size + 1) / 2);
  for (double& x : D) x = u(rng);
  struct listed_point {
    std::vector<int> functions;
    std::vector<double> values; // 10 per function
  };
  std::vector<listed_point> points(np);
  std::vector<int> functions;
  for (listed_point& p : points) {
    for (int mu = 0; mu < size; ++mu)
      if (u(rng) > -0.3) p.functions.push_back(mu);
    p.values.resize(10 * p.functions.size());
    for (double& x : p.values) x = u(rng);
    functions.insert(functions.end(), p.functions.begin(), p.functions.end());
  }
  std::sort(functions.begin(), functions.end());
  functions.erase(std::unique(functions.begin(), functions.end()), functions.end());
  const int nb = int(functions.size());
  // Here functions run fastest, then points, then columns, the reverse of the previous test. With
  // np = 3 and, say, nb = 20, column 1 of point 2, function 4 is at (3 + 2) * 20 + 4 = 104. The
  // fifth column holds the sum of components 4 to 6, the Laplacian.
  std::vector<double> phi(5 * std::size_t(np) * nb, 0.0);
  for (int p = 0; p < np; ++p)
    for (std::size_t i = 0; i < points[p].functions.size(); ++i) {
      const auto j = std::lower_bound(functions.begin(), functions.end(), points[p].functions[i]) -
                     functions.begin();
      const double* x = &points[p].values[10 * i];
      for (int c = 0; c < 5; ++c)
        phi[(c * std::size_t(np) + p) * nb + j] = c < 4 ? x[c] : x[4] + x[5] + x[6];
    }
  // One column allows the density, four add its gradient, the flag adds the fifth variable, and
  // the last two need the Laplacian column as well.
  const struct {
    int columns;
    bool tau;
    int formed; // leading variables formed, the rest zero
  } cases[] = {{1, false, 1}, {4, false, 4}, {4, true, 5}, {5, true, 7}};
  for (const auto& c : cases) {
    // Left uninitialised, so the zeros expected in the variables that are not formed must be
    // written by the kernel.
    double out[7 * np];
    grid_block_model_variables(D.data(), c.columns, c.tau, phi.data(), functions.data(), np, nb,
                               out);
    for (int p = 0; p < np; ++p) {
      double ref[7];
      // The point kernel forms all seven variables each time; those beyond `formed` are ignored in
      // the comparison.
      grid_density_lap_from_matrix(D.data(), ref, points[p].values.data(),
                                   points[p].functions.data(), 10, int(points[p].functions.size()));
      for (int k = 0; k < 7; ++k)
        EXPECT_NEAR(out[7 * p + k], k < c.formed ? ref[k] : 0.0, 1e-13) << c.columns << p << k;
    }
  }
  const double v[np] = {0.7, -0.3, 0.45}, w[np] = {1.3, 0.4, 2.1};
  std::vector<double> F(D.size(), 0.5), expected(F);
  for (int p = 0; p < np; ++p)
    grid_potential_to_matrix_local(expected.data(), v + p, points[p].values.data(),
                                   points[p].functions.data(), w[p], 10,
                                   int(points[p].functions.size()));
  // The local potential needs the function values only. They are column 0, the first np * nb
  // elements of phi, so the five-column array can be passed as it is.
  grid_block_local_potential_to_matrix(F.data(), v, 1, w, phi.data(), functions.data(), np, nb);
  for (std::size_t k = 0; k < F.size(); ++k) EXPECT_NEAR(F[k], expected[k], 1e-13) << k;
}

// Kind 0 reads the values only: the derivative slots may hold anything.
TEST(PointKernels, FitDensityAndPotential) {
  const random_point p = make_point(7);
  std::vector<double> d(p.size);
  // The coefficients run from -0.25 to 0.35 and have both signs; k = 9 gives 0.1 * 2 - 0.25 =
  // -0.05.
  for (int k = 0; k < p.size; ++k) d[k] = 0.1 * (k % 7) - 0.25;
  for (int kind : {0, 1}) {
    // `out` starts at 9 and ref at 0. For kind 0 the gradient slots of `out` must therefore come
    // back as zeros, not as they went in.
    double ref[4] = {}, out[4] = {9, 9, 9, 9};
    for (int i = 0; i < p.n; ++i)
      for (int c = 0; c < (kind ? 4 : 1); ++c) ref[c] += d[p.functions[i]] * p.values[4 * i + c];
    grid_density_from_fit(kind, p.n, p.functions.data(), p.values.data(), 4, d.data(), out);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(out[c], ref[c], 1e-14) << kind << " " << c;

    const double v[4] = {0.6, 0.2, -0.5, 0.9}, w = 0.75;
    // Starting at 1 shows that the kernel adds, and that functions not listed at the point keep
    // their element.
    std::vector<double> f(p.size, 1.0), expected(p.size, 1.0);
    for (int i = 0; i < p.n; ++i)
      for (int c = 0; c < (kind ? 4 : 1); ++c)
        expected[p.functions[i]] += w * v[c] * p.values[4 * i + c];
    grid_potential_to_fit(kind, p.n, p.functions.data(), p.values.data(), 4, f.data(), v, w);
    for (int k = 0; k < p.size; ++k) EXPECT_NEAR(f[k], expected[k], 1e-14) << kind << " " << k;
  }
}

// The two-spin kernels give exactly what the one-spin kernels give per spin, for both kinds and
// with the beta arrays absent (closed shells: alpha only, beta left alone).
TEST(PointKernels, FitSpinPairsMatchOneSpinBitForBit) {
  const random_point p = make_point(11);
  std::vector<double> da(p.size), db(p.size);
  for (int k = 0; k < p.size; ++k) {
    da[k] = 0.1 * (k % 7) - 0.25;
    db[k] = 0.03 * (k % 5) + 0.1 / (k + 1);
  }
  const double va[4] = {0.6, 0.2, -0.5, 0.9}, vb[4] = {-0.4, 0.7, 0.1, -0.3}, w = 0.75;
  for (int kind : {0, 1}) {
    // The 9s in b2 tell whether the call with a null beta density writes there.
    double a1[4], b1[4], a2[4], b2[4] = {9, 9, 9, 9};
    grid_density_from_fit(kind, p.n, p.functions.data(), p.values.data(), 4, da.data(), a1);
    grid_density_from_fit(kind, p.n, p.functions.data(), p.values.data(), 4, db.data(), b1);
    grid_density_from_fit_spins(kind, p.n, p.functions.data(), p.values.data(), 4, da.data(),
                                nullptr, a2, b2);
    // Exact equality, not a tolerance: the paired kernel has to round as the single one does, so a
    // change in its order of summation can fail here.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(a2[c], a1[c]) << kind << " " << c;
    EXPECT_EQ(b2[0], 9.0);
    grid_density_from_fit_spins(kind, p.n, p.functions.data(), p.values.data(), 4, da.data(),
                                db.data(), a2, b2);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(a2[c], a1[c]) << kind << " " << c;
      EXPECT_EQ(b2[c], b1[c]) << kind << " " << c;
    }

    // The two spins start from different values and have different potentials, so exchanging them
    // would be noticed.
    std::vector<double> fa1(p.size, 1.0), fb1(p.size, 2.0), fa2(fa1), fb2(fb1);
    grid_potential_to_fit(kind, p.n, p.functions.data(), p.values.data(), 4, fa1.data(), va, w);
    grid_potential_to_fit(kind, p.n, p.functions.data(), p.values.data(), 4, fb1.data(), vb, w);
    grid_potential_to_fit_spins(kind, p.n, p.functions.data(), p.values.data(), 4, fa2.data(),
                                fb2.data(), va, vb, w);
    EXPECT_EQ(fa2, fa1) << kind;
    EXPECT_EQ(fb2, fb1) << kind;
  }
}

// Many densities held function by function (rows of 20, 16 of them used): the lane kernels
// against the one-density kernels for both kinds and 4, 12 and 16 densities; a density's
// numbers are the same bits whichever count it is formed in; the rest of each row is left alone.
TEST(PointKernels, FitLanesAgainstOneDensity) {
  const random_point p = make_point(17);
  constexpr int ld = 20;
  std::mt19937 rng(18);
  std::uniform_real_distribution<double> u(-1, 1);
  // Row mu holds function mu for the different densities, so density k is column k with a spacing
  // of 20. The array is drawn once and reused for each count, which the bitwise comparison at the
  // end depends on.
  std::vector<double> ut(std::size_t(p.size) * ld);
  for (double& x : ut) x = u(rng);
  for (int kind : {0, 1}) {
    const int nc = kind ? 4 : 1;
    std::vector<double> first;
    for (int count : {4, 12, 16}) {
      std::vector<double> out(4 * std::size_t(count), 9.0);
      grid_density_from_fit_lanes(kind, p.n, p.functions.data(), p.values.data(), 4, ut.data(), ld,
                                  count, out.data());
      std::vector<double> s(out.size());
      for (double& x : s) x = u(rng);
      // Whole rows are compared below, so columns from `count` to 19 must still hold 0.5 after the
      // call.
      std::vector<double> rt(ut.size(), 0.5), expected(rt);
      grid_potential_to_fit_lanes(kind, p.n, p.functions.data(), p.values.data(), 4, rt.data(), ld,
                                  count, s.data());
      for (int k = 0; k < count; ++k) {
        std::vector<double> d(p.size), f(p.size, 0.5);
        for (int mu = 0; mu < p.size; ++mu) d[mu] = ut[std::size_t(mu) * ld + k];
        double ref[4];
        grid_density_from_fit(kind, p.n, p.functions.data(), p.values.data(), 4, d.data(), ref);
        for (int c = 0; c < nc; ++c)
          EXPECT_NEAR(out[std::size_t(c) * count + k], ref[c], 1e-14) << kind << count << k << c;
        // Potentials are laid out component by component, element c of density k at c * count + k.
        // The lane kernel takes no weight, so the one-density kernel is called with weight 1.
        const double v[4] = {s[k], nc > 1 ? s[count + k] : 0.0, nc > 1 ? s[2 * count + k] : 0.0,
                             nc > 1 ? s[3 * count + k] : 0.0};
        grid_potential_to_fit(kind, p.n, p.functions.data(), p.values.data(), 4, f.data(), v, 1.0);
        for (int mu = 0; mu < p.size; ++mu) expected[std::size_t(mu) * ld + k] = f[mu];
      }
      for (std::size_t k = 0; k < rt.size(); ++k) EXPECT_NEAR(rt[k], expected[k], 1e-14) << k;
      // Densities 0 .. 3, formed among 4, 12 and 16.
      if (first.empty())
        first = out;
      else
        for (int c = 0; c < nc; ++c)
          for (int k = 0; k < 4; ++k)
            EXPECT_EQ(out[std::size_t(c) * count + k], first[std::size_t(c) * 4 + k]);
    }
  }
}

} // namespace
} // namespace molvane
