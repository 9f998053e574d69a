// Derivatives of the one-electron matrices against central differences of the matrices
// (h = 1e-4 bohr) and translational invariance: the gradient contractions, the derivative
// matrices, the dipole derivatives and the overlap and kinetic Hessian terms; the distributed
// overlap-type gradient against the serial contraction on 1, 2 and 3 processes (also with more
// processes than atoms); a single atom.
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace int1e_test;

// sum_{mu nu} D_mu,nu M_mu,nu over the whole matrices, both packed symmetric.
double full_trace(const double* D, const double* M, int n) {
  // Packed storage holds only the lower triangle, so an off-diagonal element stands for two of the
  // full matrix and counts twice. For n = 2 the result is D00 M00 + 2 D10 M10 + D11 M11.
  double s = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c)
      s += (r == c ? 1 : 2) * D[packed_slot(r, c)] * M[packed_slot(r, c)];
  return s;
}

// Gives each test a fresh mixed system s_ and a reproducible random packed matrix D_ of the basis
// size. D_ stays fixed while atoms are displaced, so differences of a trace with it see only the
// change of the integrals.
class one_electron_derivatives : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    s_ = make_system(mixed_z, mixed_xyz, mixed_basis);
    n_ = s_.n();
    p_ = packed_size(n_);
    D_ = random_packed(n_, 11);
  }
  // Undoes SetUp in reverse: the basis and molecule records are released before the base fixture
  // shuts down.
  void TearDown() override {
    s_.basis.reset();
    s_.mol.reset();
    testing::store_test::TearDown();
  }
  // Runs a driver on s_ as it is at the moment of the call, so a lambda given to
  // central_difference picks up the displaced geometry. The count must equal the number of packed
  // matrices the driver writes, each p_ elements long and stored one after another.
  std::vector<double> matrix(void (*driver)(const basis_record&, double*, double), int count = 1) {
    std::vector<double> m(count * p_, 0.0);
    driver(*s_.basis, m.data(), 0.0);
    return m;
  }
  system s_;
  int n_ = 0;
  std::int64_t p_ = 0;
  std::vector<double> D_;
};

using matrix_driver = void (*)(const basis_record&, double*, double);
using contract_driver = void (*)(const basis_record&, const double*, double*, double);
using matrices_driver = void (*)(const basis_record&, int, int, double*, double);
using hessian_driver = void (*)(const basis_record&, const double*, double*, double);

// The drivers belonging to one operator, so that the same checks run for overlap and kinetic
// energy. The name only labels failures.
struct derivative_case {
  const char* name;
  matrix_driver matrix;
  contract_driver contract;
  matrices_driver matrices;
  hessian_driver hessian;
};

const derivative_case derivative_cases[] = {
    {"overlap", int1e_overlap, int1e_overlap_deriv_contract, int1e_overlap_deriv_matrices,
     int1e_2nd_derivatives_c},
    {"kinetic", int1e_kinetic, int1e_kinetic_deriv_contract, int1e_kinetic_deriv_matrices,
     int1e_2nd_derivatives_d},
};

TEST_F(one_electron_derivatives, GradientContractionsMatchFiniteDifferences) {
  for (const derivative_case& dc : derivative_cases) {
    SCOPED_TRACE(dc.name);
    const int A = s_.atoms();
    std::vector<double> g(3 * A, 0.5); // the contraction adds to what the gradient holds
    dc.contract(*s_.basis, D_.data(), g.data(), 0.0);
    // The drivers are collective: every node takes part in the differences.
    std::vector<double> fd(3 * A);
    // The lambda must return a vector, so the single trace is wrapped in one and taken out again
    // with [0].
    for (int k = 0; k < 3 * A; ++k)
      fd[k] = central_difference(s_, k, [&] {
        const std::vector<double> m = matrix(dc.matrix);
        return std::vector<double>{full_trace(D_.data(), m.data(), n_)};
      })[0];
    // Results arrive on the master only, and elsewhere the buffer must keep its exact start value.
    // The loop continues rather than returns because the next operator's collective calls still
    // need every node.
    if (!mp_master()) {
      for (double v : g) EXPECT_EQ(v, 0.5);
      continue;
    }
    double sum[3] = {};
    for (int k = 0; k < 3 * A; ++k) {
      // The tolerance is absolute for small derivatives and relative for large ones: a value of 20
      // may differ by 2.1e-6.
      EXPECT_NEAR(g[k] - 0.5, fd[k], 1e-7 * (1 + std::abs(fd[k]))) << "coordinate " << k;
      sum[k % 3] += g[k] - 0.5;
    }
    // Shifting all atoms together leaves the integrals unchanged, so the x, y and z sums vanish.
    // No finite difference enters here, hence the much tighter bound.
    for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-12);
  }
}

TEST_F(one_electron_derivatives, DerivativeMatricesMatchFiniteDifferences) {
  for (const derivative_case& dc : derivative_cases) {
    SCOPED_TRACE(dc.name);
    const int A = s_.atoms();
    // Atoms 1 and 2 only, then all atoms for the invariance.
    std::vector<double> part(6 * p_, 3.0), all(3 * A * p_, 3.0);
    // The two integers are the first atom and the number of atoms, giving three matrices per atom.
    // The results are later compared without subtracting 3.0, so this driver must overwrite its
    // output, unlike the contraction.
    dc.matrices(*s_.basis, 1, 2, part.data(), 0.0);
    dc.matrices(*s_.basis, 0, A, all.data(), 0.0);
    std::vector<std::vector<double>> fd(6);
    // The coordinates of atom 1 start at 3, hence the offset: k = 4 displaces coordinate 7, the y
    // of atom 2.
    for (int k = 0; k < 6; ++k)
      fd[k] = central_difference(s_, 3 + k, [&] { return matrix(dc.matrix); });
    if (!mp_master()) {
      for (double v : part) EXPECT_EQ(v, 3.0);
      continue;
    }
    for (int k = 0; k < 6; ++k) {
      EXPECT_LT(max_diff(part.data() + k * p_, fd[k].data(), p_), 1e-7) << "matrix " << k;
      EXPECT_LT(max_diff(part.data() + k * p_, all.data() + (3 + k) * p_, p_), 1e-15);
    }
    // Translational invariance holds element by element: for each direction d, the matrices of all
    // atoms add up to zero.
    for (int d = 0; d < 3; ++d)
      for (std::int64_t e = 0; e < p_; ++e) {
        double s = 0;
        for (int a = 0; a < A; ++a) s += all[(3 * a + d) * p_ + e];
        ASSERT_NEAR(s, 0.0, 1e-12);
      }
  }
}

TEST_F(one_electron_derivatives, HessianTermsMatchFiniteDifferencesOfTheGradient) {
  for (const derivative_case& dc : derivative_cases) {
    SCOPED_TRACE(dc.name);
    const int nc = 3 * s_.atoms();
    std::vector<double> h(packed_size(nc), 0.25);
    dc.hessian(*s_.basis, D_.data(), h.data(), 0.0);
    std::vector<std::vector<double>> fd(nc);
    // Differencing the whole gradient gives one row at a time: fd[k][l] is the change of gradient
    // component l with coordinate k. The gradient starts from zero in each call because the
    // contraction accumulates.
    for (int k = 0; k < nc; ++k)
      fd[k] = central_difference(s_, k, [&] {
        std::vector<double> g(nc, 0.0);
        dc.contract(*s_.basis, D_.data(), g.data(), 0.0);
        return g;
      });
    if (!mp_master()) {
      for (double v : h) EXPECT_EQ(v, 0.25);
      continue;
    }
    // Runs over the full square although h is a packed triangle, so both fd[k][l] and fd[l][k] are
    // held against the same element.
    for (int k = 0; k < nc; ++k)
      for (int l = 0; l < nc; ++l)
        EXPECT_NEAR(packed_at(h.data(), k, l) - 0.25, fd[k][l], 1e-7 * (1 + std::abs(fd[k][l])))
            << k << ", " << l;
  }
}

TEST_F(one_electron_derivatives, DipoleDerivativesMatchFiniteDifferences) {
  const int A = s_.atoms();
  // out holds three blocks of 3A values, one per dipole component e, addressed as e * 3A + k. F
  // holds one packed matrix per component.
  std::vector<double> out(9 * A, 1.0), F(3 * p_), g(3 * A, 0.0);
  for (int e = 0; e < 3; ++e) {
    const std::vector<double> r = random_packed(n_, 20 + e);
    std::copy(r.begin(), r.end(), F.begin() + e * p_);
  }
  int1e_2nd_derivatives(*s_.basis, D_.data(), out.data(), 0.0);
  int1e_2nd_derivatives_b(*s_.basis, F.data(), g.data(), 0.0);
  const std::vector<double> S = matrix(int1e_overlap);
  std::vector<std::vector<double>> fd(3 * A);
  for (int k = 0; k < 3 * A; ++k)
    fd[k] = central_difference(s_, k, [&] {
      const std::vector<double> M = matrix(int1e_multipoles, 3);
      // Slots 0 to 2 take the trace of D with each dipole component, slot 3 the sum of the F
      // traces, so one set of displacements serves both drivers.
      std::vector<double> v(4, 0.0);
      for (int e = 0; e < 3; ++e) {
        v[e] = full_trace(D_.data(), M.data() + e * p_, n_);
        v[3] += full_trace(F.data() + e * p_, M.data() + e * p_, n_);
      }
      return v;
    });
  if (!mp_master()) {
    for (double v : out) EXPECT_EQ(v, 1.0);
    for (double v : g) EXPECT_EQ(v, 0.0);
    return;
  }
  const double ds = full_trace(D_.data(), S.data(), n_);
  for (int k = 0; k < 3 * A; ++k) {
    for (int e = 0; e < 3; ++e)
      EXPECT_NEAR(out[e * 3 * A + k], fd[k][e], 1e-7 * (1 + std::abs(fd[k][e]))) << e << ", " << k;
    EXPECT_NEAR(g[k], fd[k][3], 1e-7 * (1 + std::abs(fd[k][3]))) << k;
  }
  // Moving the whole molecule along d changes <r_e> by delta_ed times the overlap.
  for (int e = 0; e < 3; ++e)
    for (int d = 0; d < 3; ++d) {
      double s = 0;
      for (int a = 0; a < A; ++a) s += out[e * 3 * A + 3 * a + d];
      EXPECT_NEAR(s, e == d ? ds : 0.0, 1e-11);
    }
}

// Serial reference: the contraction with D = (X Y^T + Y X^T) / 2.
std::vector<double> overlap_gradient_reference(const basis_record& basis, const double* X,
                                               const double* Y, int a) {
  const int n = basis.nbasis;
  // The half makes the full trace of D with a symmetric M equal the sum over k of X_k^T M Y_k. X
  // and Y store their a vectors one after another, n elements each.
  std::vector<double> D(packed_size(n), 0.0), g(3 * basis.atoms, 0.0);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c)
      for (int k = 0; k < a; ++k)
        D[packed_slot(r, c)] += 0.5 * (X[k * n + r] * Y[k * n + c] + Y[k * n + r] * X[k * n + c]);
  int1e_overlap_deriv_contract(basis, D.data(), g.data(), 0.0);
  return g;
}

TEST_F(one_electron_derivatives, DistributedOverlapGradientEqualsTheSerialContraction) {
  // The four-atom system, then a two-atom one (more processes than atoms with 3 processes).
  for (int atoms : {4, 2}) {
    SCOPED_TRACE(atoms);
    system two;
    // With four atoms this stays empty and the reference below binds to the fixture's basis
    // instead.
    if (atoms == 2)
      two = make_system({8, 1}, {0.0, 0.1, -0.2, 0.3, 1.4, 0.9}, mixed_basis, "Basis.two");
    const basis_record& basis = atoms == 2 ? *two.basis : *s_.basis;
    const int n = basis.nbasis, a = 3;
    // Only node 0's operands count: the others pass garbage.
    const unsigned seed = mp_master() ? 5 : 99 + mp_node();
    const std::vector<double> X = testing::random_values(std::size_t(n) * a, seed);
    const std::vector<double> Y = testing::random_values(std::size_t(n) * a, seed + 1);
    std::vector<double> g(3 * atoms, 0.125);
    int1e_overlap_gradient(basis, X.data(), Y.data(), g.data(), a, 0.0);
    const std::vector<double> ref = overlap_gradient_reference(basis, X.data(), Y.data(), a);
    if (!mp_master()) {
      for (double v : g) EXPECT_EQ(v, 0.125);
      continue;
    }
    for (int k = 0; k < 3 * atoms; ++k)
      EXPECT_NEAR(g[k] - 0.125, ref[k], 1e-12 * (1 + std::abs(ref[k]))) << k;
  }
}

TEST_F(one_electron_derivatives, SingleAtomKeepsOnlyTheOverlapTermsOfTheDipoleDerivatives) {
  system one = make_system({8}, {0.3, -0.4, 0.5}, mixed_basis, "Basis.one");
  const int n = one.n();
  const std::vector<double> D = random_packed(n, 3);
  std::vector<double> g(3, 0.0), h(packed_size(3), 0.0), dm(3 * packed_size(n), 1.0);
  std::vector<double> out(9, 0.0), F(3 * packed_size(n), 0.0), gb(3, 0.0);
  // F_e = (e + 1) D gives each component its own weight, so mixed-up components would show in gb.
  for (int e = 0; e < 3; ++e)
    for (std::int64_t k = 0; k < packed_size(n); ++k) F[e * packed_size(n) + k] = D[k] * (e + 1);
  // Overlap and kinetic terms share g, and likewise h below, since each contribution has to be
  // zero by itself.
  int1e_overlap_deriv_contract(*one.basis, D.data(), g.data(), 0.0);
  int1e_kinetic_deriv_contract(*one.basis, D.data(), g.data(), 0.0);
  int1e_2nd_derivatives_c(*one.basis, D.data(), h.data(), 0.0);
  int1e_2nd_derivatives_d(*one.basis, D.data(), h.data(), 0.0);
  int1e_overlap_deriv_matrices(*one.basis, 0, 1, dm.data(), 0.0);
  int1e_2nd_derivatives(*one.basis, D.data(), out.data(), 0.0);
  int1e_2nd_derivatives_b(*one.basis, F.data(), gb.data(), 0.0);
  std::vector<double> S(packed_size(n));
  int1e_overlap(*one.basis, S.data(), 0.0);
  // Leaves only after the last driver call, so that all nodes have taken part in each.
  if (!mp_master()) return;
  // Compared exactly, not within a tolerance: with one atom, all functions move together and
  // nothing may remain, not even rounding noise. dm started at 1.0, so its zeros must have been
  // written.
  for (double v : g) EXPECT_EQ(v, 0.0);
  for (double v : h) EXPECT_EQ(v, 0.0);
  for (double v : dm) EXPECT_EQ(v, 0.0);
  const double ds = full_trace(D.data(), S.data(), n);
  for (int e = 0; e < 3; ++e)
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(out[3 * e + d], e == d ? ds : 0.0, 1e-12);
  // Only component e = d responds to a shift along d, leaving the trace of F_d with the overlap:
  // ds, 2 ds and 3 ds for x, y and z.
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(gb[d], (d + 1) * ds, 1e-12);
}

} // namespace
} // namespace molvane
