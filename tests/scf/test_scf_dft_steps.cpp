// The quasi-Newton and Newton steps of the Kohn-Sham SCF: the BFGS step on model records (first
// step, stored pairs, the update with its secant condition, the skipped updates), the Newton
// subspace algebra (plain Newton step, level shift to the step length, reflected eigenvalues,
// the report lines, the next trial vector), the refusals of the Newton step, and the Hessian
// products of a Newton step on water and an open shell against central differences of the
// rotation gradient on a fixed grid.
#include "chem/records.h"
#include "control/setup.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "scf/guess.h"
#include "scf/scf_dft_fock.h"
#include "scf/scf_dft_setup.h"
#include "scf/scf_dft_steps.h"
#include "scf/scf_orbital_steps.h"
#include "tests/control/control_test_support.h"
#include "tests/dft/xc_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

vec get(const record_key<double, 0>& key, std::size_t n, std::size_t first = 0) {
  vec v(n);
  dic_read_at(key, static_cast<i64>(first), std::span<double>(v));
  return v;
}
void put(const record_key<double, 0>& key, const vec& v, std::size_t first = 0) {
  dic_write_at(key, static_cast<i64>(first), std::span<const double>(v));
}

// ---- BFGS -----------------------------------------------------------------------------------

// An unrestricted model: n = 5, Na = 2, Nb = 1, so nrot = 2*3 + 1*4 = 10; `slots` update pairs.
constexpr std::size_t nrot = 10;

class BfgsStep : public store_test {
protected:
  vec p0 = random_values(nrot, 1, 0.2, 2.0);
  void model(int slots) {
    if (!mp_master()) return;
    dic_put(rec::nbasis, 5);
    const std::int32_t na[2] = {2, 0}, nb[2] = {1, 0};
    dic_put_array(rec::na, std::span<const std::int32_t>(na));
    dic_put_array(rec::nb, std::span<const std::int32_t>(nb));
    dic_put(rec::restrict, 0);
    dic_put(rec::closed, 0);
    dic_put(rec::scf_nh, 0);
    dic_put(rec::scf_iter, 0);
    dic_put(rec::grid_new, 0);
    dic_alloc(rec::scf_g, nrot);
    dic_alloc(rec::scf_x, nrot);
    dic_alloc(rec::scf_h, nrot * (2 * slots + 1));
    dic_put(rec::scf_xg0, 0.0);
    put(rec::scf_h, p0);
  }
  // One step at iteration `iter` with gradient g; returns the step.
  vec step(const vec& g, int iter, int grid_new) {
    dic_put(rec::scf_iter, iter);
    dic_put(rec::grid_new, grid_new);
    put(rec::scf_g, g);
    scf_dft_bfgs_step();
    return get(rec::scf_x, nrot);
  }
  // The inverse Hessian diag(p0) + sum_j (a_j a_j^T + a_j b_j^T + b_j a_j^T) of the stored
  // pairs, applied to g by full matrices.
  vec apply_stored(const vec& g) {
    const int pairs = dic_get(rec::scf_nh);
    std::vector<vec> H(nrot, vec(nrot, 0.0));
    for (std::size_t i = 0; i < nrot; ++i) H[i][i] = p0[i];
    for (int j = 0; j < pairs; ++j) {
      const vec a = get(rec::scf_h, nrot, (2 * j + 1) * nrot);
      const vec b = get(rec::scf_h, nrot, (2 * j + 2) * nrot);
      for (std::size_t i = 0; i < nrot; ++i)
        for (std::size_t k = 0; k < nrot; ++k) H[i][k] += a[i] * a[k] + a[i] * b[k] + b[i] * a[k];
    }
    vec r(nrot, 0.0);
    for (std::size_t i = 0; i < nrot; ++i) r[i] = dot_product(H[i], g);
    return r;
  }
};

TEST_F(BfgsStep, FirstStepIsThePreconditionedGradient) {
  model(4);
  scf_dft_bfgs_step(); // other nodes return at once
  if (!mp_master()) return;
  const vec g = random_values(nrot, 2, -1, 1);
  const vec x = step(g, 0, 0);
  for (std::size_t k = 0; k < nrot; ++k) EXPECT_DOUBLE_EQ(x[k], -p0[k] * g[k]) << k;
  EXPECT_EQ(dic_get(rec::scf_nh), 0);
  EXPECT_NEAR(dic_get(rec::scf_xg0), dot_product(x, g), 1e-15);
}

// Two stored pairs: the step is -H g with H written out; iteration 0 adds no pair.
TEST_F(BfgsStep, StoredPairsAreApplied) {
  model(4);
  if (!mp_master()) return;
  for (int j = 0; j < 2; ++j) {
    put(rec::scf_h, random_values(nrot, 10 + j, -0.3, 0.3), (2 * j + 1) * nrot);
    put(rec::scf_h, random_values(nrot, 20 + j, -0.3, 0.3), (2 * j + 2) * nrot);
  }
  dic_put(rec::scf_nh, 2);
  const vec g = random_values(nrot, 3, -1, 1);
  const vec x = step(g, 0, 0);
  const vec hg = apply_stored(g);
  for (std::size_t k = 0; k < nrot; ++k) EXPECT_NEAR(x[k], -hg[k], 1e-14) << k;
  EXPECT_EQ(dic_get(rec::scf_nh), 2);
}

// After a step along -H g_prev, a gradient that fell along the step (positive curvature) adds
// one pair, and the new inverse Hessian maps the gradient change onto the step taken (the
// secant condition); the step is -H_new g.
TEST_F(BfgsStep, UpdateMeetsTheSecantCondition) {
  model(4);
  if (!mp_master()) return;
  const vec g0 = random_values(nrot, 4, -1, 1);
  const vec s = step(g0, 0, 0);
  vec g1(nrot);
  const vec noise = random_values(nrot, 5, -0.05, 0.05);
  for (std::size_t k = 0; k < nrot; ++k) g1[k] = 0.3 * g0[k] + noise[k];
  const vec x = step(g1, 1, 0);
  ASSERT_EQ(dic_get(rec::scf_nh), 1);
  vec y(nrot);
  for (std::size_t k = 0; k < nrot; ++k) y[k] = g1[k] - g0[k];
  EXPECT_LT(max_difference(apply_stored(y), s), 1e-13);
  const vec hg = apply_stored(g1);
  for (std::size_t k = 0; k < nrot; ++k) EXPECT_NEAR(x[k], -hg[k], 1e-14) << k;
  EXPECT_NEAR(dic_get(rec::scf_xg0), dot_product(x, g1), 1e-14);
}

// Cases that keep the stored pairs as they are; the step is then -H g with the old pairs.
TEST_F(BfgsStep, UpdateSkipped) {
  struct skip_case {
    const char* name;
    double scale; // g1 = scale g0
    int iter, grid_new, slots;
  };
  const skip_case cases[] = {
      {"grid rebuilt", 0.3, 1, 1, 4},
      {"iteration 0", 0.3, 0, 0, 4},
      {"gradient grew along the step (mu <= 0)", 1.5, 1, 0, 4},
      {"no free slot", 0.3, 1, 0, 0},
  };
  for (const skip_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    model(c.slots);
    if (!mp_master()) continue;
    const vec g0 = random_values(nrot, 6, -1, 1);
    step(g0, 0, 0);
    vec g1(g0);
    for (double& v : g1) v *= c.scale;
    const vec x = step(g1, c.iter, c.grid_new);
    EXPECT_EQ(dic_get(rec::scf_nh), 0);
    for (std::size_t k = 0; k < nrot; ++k) EXPECT_DOUBLE_EQ(x[k], -p0[k] * g1[k]) << k;
  }
}

// ---- Newton subspace --------------------------------------------------------------------------

// B = R diag(lambda) R^T with a fixed rotation R of the plane (0, 1) and the identity elsewhere.
vec model_subspace(const vec& lambda, double angle) {
  const int k = static_cast<int>(lambda.size());
  std::vector<vec> R(k, vec(k, 0.0));
  for (int i = 0; i < k; ++i) R[i][i] = 1.0;
  R[0][0] = R[1][1] = std::cos(angle);
  R[0][1] = -std::sin(angle);
  R[1][0] = std::sin(angle);
  vec B(packed_size(k), 0.0);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j)
      for (int m = 0; m < k; ++m) B[packed_slot(i, j)] += R[i][m] * lambda[m] * R[j][m];
  return B;
}
// (B + mu) c + b, the residual of the shifted subspace equations.
vec shifted_residual(const vec& B, const vec& b, const vec& c, double mu) {
  const int k = static_cast<int>(b.size());
  vec r(b);
  for (int i = 0; i < k; ++i) {
    r[i] += mu * c[i];
    for (int j = 0; j < k; ++j) r[i] += B[packed_slot(std::max(i, j), std::min(i, j))] * c[j];
  }
  return r;
}
double norm(const vec& v) {
  return std::sqrt(dot_product(v, v));
}

struct subspace_case {
  const char* name;
  vec lambda, b;
  bool shifted;   // a level shift is needed
  bool reflected; // an eigenvalue below -4 changes sign
  bool warning;   // lambda_0 <= 0
  bool announced; // lambda_0 < -10
};

TEST(NewtonSubspace, Cases) {
  const subspace_case cases[] = {
      {"short Newton step", {0.8, 1.5, 3.0}, {0.1, -0.2, 0.05}, false, false, false, false},
      {"long step, positive curvature",
       {0.05, 1.5, 3.0},
       {0.3, 0.1, 0.0},
       true,
       false,
       false,
       false},
      {"negative curvature", {-1.0, 0.5, 2.0}, {0.01, 0.02, -0.03}, true, false, true, false},
      {"reflected eigenvalue", {-6.0, 0.7, 2.0}, {0.1, 0.2, 0.0}, false, true, true, false},
      {"strongly negative, announced", {-12.0, 0.7, 2.0}, {0.1, 0.2, 0.0}, false, true, true, true},
  };
  for (const subspace_case& c : cases) {
    SCOPED_TRACE(c.name);
    const vec B = model_subspace(c.lambda, 0.4);
    const int k1 = static_cast<int>(c.b.size());
    const scf_newton_subspace_result sub = scf_newton_subspace(B, c.b, k1);
    EXPECT_NEAR(sub.lambda0, c.lambda[0], 1e-12);
    if (c.shifted) {
      EXPECT_GT(sub.mu, std::max(0.0, -c.lambda[0]));
      EXPECT_NEAR(norm(sub.c), 0.5, 1e-8);
      EXPECT_LT(norm(shifted_residual(B, c.b, sub.c, sub.mu)), 1e-8);
    } else {
      EXPECT_EQ(sub.mu, 0.0);
      EXPECT_LE(norm(sub.c), 0.5);
    }
    if (!c.shifted && !c.reflected) {
      EXPECT_LT(norm(shifted_residual(B, c.b, sub.c, 0.0)), 1e-12);
    }
    if (c.reflected) {
      // The step of |B|: the reflected eigenvalue's component has the opposite sign of the one
      // B itself would give, and the rest is the Newton step.
      vec reflected(c.lambda);
      reflected[0] = -reflected[0];
      EXPECT_LT(norm(shifted_residual(model_subspace(reflected, 0.4), c.b, sub.c, 0.0)), 1e-12);
    }
    const std::string line = scf_newton_line(k1, sub.lambda0, 1.25e-3, 0.5);
    EXPECT_EQ(line.find("warning") != std::string::npos, c.warning) << line;
    EXPECT_EQ(line.find("lowest eigenvalue =") != std::string::npos, c.announced) << line;
  }
}

TEST(NewtonSubspace, ReportLines) {
  EXPECT_EQ(scf_newton_line(3, 0.25, 1.5e-4, 12.34),
            "   3                                    0.00015000     12.3\n");
  EXPECT_EQ(scf_newton_line(1, -0.5, 0.02, 1.0),
            "   1  warning:   eigenvalue -0.500      0.02000000      1.0\n");
  EXPECT_EQ(scf_newton_line(2, -12.5, 0.02, 1.0),
            "\n lowest eigenvalue =   -12.50!!!\n"
            "   2  warning:   eigenvalue -12.500      0.02000000      1.0\n");
}

// The next trial vector: p0 o r normalised, made orthogonal to the subspace; nu is what is left
// of its squared length. A direction almost inside the subspace gives nu < 0.1.
TEST(NewtonSubspace, NextTrialVector) {
  const std::size_t n = 4;
  const std::vector<vec> basis = {{1, 0, 0, 0}, {0, 0.6, 0.8, 0}};
  const auto read = [&](int j, std::span<double> v) {
    std::copy(basis[j].begin(), basis[j].end(), v.begin());
  };
  const vec p0 = {2.0, 1.0, 1.0, 0.5};
  struct trial_case {
    vec r;
    double nu;
  };
  const trial_case cases[] = {
      {{0.5, 0.3, 0.4, 0.0}, 0.0}, // inside the subspace
      {{0.5, 0.3, 0.4, 0.1}, 0.05 * 0.05 / (1 + 0.25 + 0.0025)},
      {{0.0, 0.0, 0.0, 2.0}, 1.0}, // orthogonal to it
  };
  for (const trial_case& c : cases) {
    vec t(n);
    const double nu = scf_newton_next_trial(p0, c.r, 2, read, t);
    EXPECT_NEAR(nu, c.nu, 1e-14);
    if (nu > 1e-20) {
      EXPECT_NEAR(norm(t), 1.0, 1e-13);
      for (const vec& v : basis) EXPECT_NEAR(dot_product(t, v), 0.0, 1e-8);
    }
  }
}

// ---- Newton step: refusals --------------------------------------------------------------------

class NewtonStep : public store_test {};

TEST_F(NewtonStep, Refusals) {
  struct refusal {
    const char* name;
    int restrict, closed, inner, slots;
    const char* text;
  };
  const refusal cases[] = {
      {"restricted open shell", 1, 0, 10, 11, "procedure=bfgs"},
      {"no inner iteration", 0, 1, 0, 1, "iterations = 0"},
      {"negative inner count", 0, 0, -2, 1, "iterations = -2"},
      {"work records without slots", 0, 0, 4, 0, "no update slots"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    if (mp_master()) {
      dic_put(rec::nbasis, 5);
      const std::int32_t na[2] = {2, 0}, nb[2] = {1, 0}, it[2] = {16, c.inner}, diag[2] = {0, 1};
      dic_put_array(rec::na, std::span<const std::int32_t>(na));
      dic_put_array(rec::nb, std::span<const std::int32_t>(c.closed ? na : nb));
      dic_put(rec::restrict, c.restrict);
      dic_put(rec::closed, c.closed);
      dic_put_array(rec::iterations, std::span<const std::int32_t>(it));
      dic_put_array(rec::scf_diag, std::span<const std::int32_t>(diag));
      const double conv[2] = {1e-6, 0};
      dic_put_array(rec::convergence, std::span<const double>(conv));
      const i64 rot = scf_spin_sizes{5, 2, c.closed ? 2 : 1, c.restrict, c.closed}.nrot();
      dic_alloc(rec::scf_g, rot);
      dic_alloc(rec::scf_x, rot);
      dic_alloc(rec::scf_h, rot * (2 * c.slots + 1));
    }
    expect_collective_stop(scf_dft_newton_step, c.text);
  }
}

// ---- Newton step on a molecule ----------------------------------------------------------------

class NewtonOnMolecule : public store_test {
protected:
  // Set-up from input text, the guess orbitals, the SCF set-up, one Fock build that builds the
  // grid (later builds keep it), the diagonalisation step with `diag_flag`, the work records
  // for `inner` Newton iterations and the rotation gradient. Collective.
  void prepare(const std::string& mol, int diag_flag, int inner, const std::string& groups = "") {
    if (mp_master()) {
      setup_from_input("$control task=energy basis=" + basis_library_file("def2-svp.in") +
                       " $end\n$scf iterations(2)=" + std::to_string(inner) + " $end\n" + groups +
                       mol);
    }
    node0_output([] {
      guess_initial();
      scf_dft_setup();
      scf_dft_orthonormalize();
      scf_dft_density();
      scf_dft_fock();
    });
    if (mp_master()) {
      dic_put(rec::grid_new, 0);
      dic_put(rec::scf_iter, 1);
      std::int32_t diag[2];
      dic_get_array(rec::scf_diag, diag);
      diag[1] = diag_flag;
      dic_put_array(rec::scf_diag, std::span<const std::int32_t>(diag));
      nrot_ = scf_read_spin_sizes().nrot();
    }
    node0_output([] { scf_dft_diagonalize(); });
    scf_dft_work_records(inner + 1);
    node0_output([] { scf_dft_rotation_gradient(); });
  }
  // The rotation gradient after rotating the orbitals by t v (the orbitals are restored).
  std::vector<double> gradient_at(double t, const std::vector<double>& v) {
    std::vector<double> ca, cb;
    if (mp_master()) {
      ca = read_doubles("Ca");
      cb = read_doubles("Cb");
      std::vector<double> x(v);
      for (double& e : x) e *= t;
      put(rec::scf_x, x);
    }
    node0_output([] {
      scf_dft_rotate();
      scf_dft_density();
      scf_dft_fock();
      scf_dft_rotation_gradient();
    });
    std::vector<double> g;
    if (mp_master()) {
      g = get(rec::scf_g, nrot_);
      write_doubles("Ca", ca);
      write_doubles("Cb", cb);
    }
    node0_output([] { scf_dft_density(); });
    return g;
  }
  std::size_t nrot_ = 0;
};

// One inner iteration: its Hessian product w_0 = H v_0 (slot b_0 of `scf_H`) is the central
// difference of the rotation gradient along the trial vector v_0 (slot a_0) on the fixed grid,
// with canonical orbitals (orbital-energy gaps) and with the block Fock matrices.
TEST_F(NewtonOnMolecule, HessianProductIsTheGradientDerivative) {
  cross_run across("hessian_product");
  struct product_case {
    const char* name;
    const std::string* molecule;
    int diag_flag;
  };
  const product_case cases[] = {{"water_canonical", &psi4_water_group, 1},
                                {"water_blocks", &psi4_water_group, 0},
                                {"cation_canonical", &psi4_water_cation_group, 1}};
  for (const product_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    // The first-order builds screen their integrals at cutij(2), by default 1e4 times the
    // threshold of the Fock build; here both use the same.
    prepare(*c.molecule, c.diag_flag, 1, "$integral cutij(2)=1e-10 $end\n");
    // The exchange-correlation response on the grid of the Fock build (by default the
    // first-order builds take the coarse grid).
    if (mp_master()) dic_put(rec::grid_spare, 0);
    const std::string out = node0_output(scf_dft_newton_step);
    std::vector<double> v, w;
    if (mp_master()) {
      v = get(rec::scf_h, nrot_, nrot_);
      w = get(rec::scf_h, nrot_, 2 * nrot_);
      EXPECT_NE(out.find("   1 "), std::string::npos) << out;
    }
    across.check(std::string(c.name) + "_w", w, 1e-9);
    const double h = 1e-4; // truncation error ~1e-8 relative
    const std::vector<double> plus = gradient_at(h, v), minus = gradient_at(-h, v);
    if (!mp_master()) continue;
    std::vector<double> fd(nrot_);
    for (std::size_t k = 0; k < nrot_; ++k) fd[k] = (plus[k] - minus[k]) / (2 * h);
    double size = 0;
    for (double x : fd) size = std::max(size, std::fabs(x));
    std::printf(" %s: |H v - central difference| / |H v| = %.2e\n", c.name,
                max_difference(w, fd) / size);
    EXPECT_LT(max_difference(w, fd), 1e-5 * size);
  }
}

// A full Newton step from the guess: one line per inner iteration, no line after the predicted
// gradient fell below the tolerance, the step within the subspace's length limit, `scf_Gmax` the
// predicted gradient of the last line, one first-order build per line, and the step's own records
// gone.
TEST_F(NewtonOnMolecule, StepReportsAndLimitsItself) {
  prepare(psi4_water_group, 1, 6);
  std::int32_t before[2] = {0, 0};
  double tol = 0;
  if (mp_master()) {
    dic_get_array(rec::neval_f, before);
    const std::vector<double> g = get(rec::scf_g, nrot_);
    double g0 = 0;
    for (double x : g) g0 = std::max(g0, std::fabs(x));
    tol = std::max(std::min(g0 * g0, 0.01), 0.5 * dic_get_first(rec::convergence));
  }
  const std::string out = node0_output(scf_dft_newton_step);
  if (!mp_master()) return;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    if (end > at) lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_LE(lines.size(), 6u) << out;
  double last = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    int it = 0;
    double g = 0, t = 0;
    const bool plain =
        std::sscanf(lines[k].c_str(), "%d %lf %lf", &it, &g, &t) == 3 && lines[k].size() == 59;
    double lambda = 0;
    const bool warning = std::sscanf(lines[k].c_str(), "%d  warning:   eigenvalue %lf %lf %lf", &it,
                                     &lambda, &g, &t) == 4;
    EXPECT_TRUE(plain || warning) << lines[k];
    EXPECT_EQ(it, int(k) + 1);
    // The loop goes on while the predicted gradient is above the tolerance.
    if (k + 1 < lines.size()) {
      EXPECT_GE(g, tol) << lines[k];
    }
    last = g;
  }
  EXPECT_NEAR(dic_get_first(rec::scf_gmax), last, 5e-9);
  std::int32_t after[2];
  dic_get_array(rec::neval_f, after);
  EXPECT_EQ(after[1] - before[1], int(lines.size()));
  const std::vector<double> x = get(rec::scf_x, nrot_);
  EXPECT_LE(std::sqrt(dot_product(x, x)), 0.5 * (1 + 1e-8));
  EXPECT_GT(std::sqrt(dot_product(x, x)), 0.0);
  EXPECT_FALSE(dic_exists(rec::ca1));
  EXPECT_FALSE(dic_exists(rec::f1cb));
}

// A whole Newton step with the block Fock matrices, its first-order builds sharing the host area
// (the orbitals written once, each next trial's C1 ahead of the message that lets the nodes read
// it, D1 and the nodes' F1 elements in regions of their own): the area filled with NaN before the
// step, the trial vectors, their products and the step are those of the one-process run, and the
// fit records of the products are neither left behind nor needed.
TEST_F(NewtonOnMolecule, StepOnAnyNodeCountWhateverTheAreaHeld) {
  cross_run across("newton_step");
  prepare(psi4_water_group, 0, 4);
  if (mp_nodes() > 1) {
    double* area = mp_host_area(1 << 20);
    if (mp_master()) std::fill(area, area + (1 << 20), std::nan(""));
    mp_host_area_fence();
  }
  const std::string out = node0_output(scf_dft_newton_step);
  if (!mp_master()) return;
  int lines = 0;
  for (char c : out) lines += c == '\n' ? 1 : 0;
  ASSERT_GE(lines, 2) << out;
  across.check("lines", double(lines), 0.0);
  across.check("x", get(rec::scf_x, nrot_), 1e-10);
  const vec slots = get(rec::scf_h, std::size_t(2 * lines) * nrot_, nrot_);
  across.check("slots", slots, 1e-10);
  // Each product belongs to its own trial: the subspace matrix v_i . H v_j is symmetric.
  const auto trial = [&](int j) { return vec(&slots[2 * j * nrot_], &slots[(2 * j + 1) * nrot_]); };
  const auto product = [&](int j) {
    return vec(&slots[(2 * j + 1) * nrot_], &slots[(2 * j + 2) * nrot_]);
  };
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < i; ++j) {
      const double a = dot_product(trial(i), product(j)), b = dot_product(trial(j), product(i));
      EXPECT_NEAR(a, b, 1e-7 * std::fabs(dot_product(trial(i), product(i)))) << i << " " << j;
    }
  EXPECT_FALSE(dic_exists(rec::fit_da1));
  EXPECT_FALSE(dic_exists(rec::fit_fa1));
}

} // namespace
} // namespace molvane
