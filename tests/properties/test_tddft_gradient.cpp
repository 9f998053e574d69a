// The relaxed-density stage and the gradient of a TDDFT excited state on the converged Kohn-Sham
// SCF of water (restricted) and of the water cation (unrestricted): a zero state (Omega = 0, u =
// 0) gives back the ground state (no Z-vector iteration, W and D of the SCF, the Kohn-Sham
// gradient); the Z vector solves (A + B) Z = -R (a zero R gives Z = 0 without a kernel
// evaluation, a subspace limit stops with one line); the stage of water S1 writes only alpha
// records and slots, D = 2 alpha, and leaves no `td.` record; tddft_rhs_kernel sets the vo
// block of W. On 1 and 3 processes. The gradient against central differences of the energy is
// tests/engine/test_tddft_fixed_grid.cpp.
#include "chem/records.h"
#include "linalg/storage.h"
#include "properties/resp_kernel.h"
#include "properties/tddft.h"
#include "properties/tddft_gradient.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_dft_gradient.h"
#include "tests/properties/response_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

// Vectors of different length start at 1e300, so a record of the wrong size fails every upper
// bound below instead of being compared over its common part.
double largest_difference(const vec& a, const vec& b) {
  double worst = a.size() == b.size() ? 0.0 : 1e300;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

double norm(const vec& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// Each test calls start first: the sizes n_, na_, nb_, m_, nf_ and the flag closed_ used here
// describe the molecule converged last.
class TddftGradient : public ConvergedKohnSham {
protected:
  // The tests loop over two molecules, and a record name cannot be allocated again with another
  // size, so the store is emptied before each SCF.
  void start(const std::string& molecule) {
    reset_store();
    converge(molecule, "$scf convergence=1e-9 $end\n", basis_library_file("def2-svp.in"),
             "theory=tddft");
  }
  // Number of virtual-occupied pairs: alpha, then beta for an open shell only. With n_ = 24, na_ =
  // 5 and nb_ = 4 this is 19 * 5 = 95 closed and 95 + 20 * 4 = 175 open. The i64 casts widen the
  // factors before the products are formed.
  i64 length() const { return i64{n_ - na_} * na_ + (closed_ ? 0 : i64{n_ - nb_} * nb_); }
  // Energies, moments and the gradient flag are left at their defaults; a test that runs tddft_run
  // sets them itself.
  tddft_settings settings() const {
    tddft_settings s;
    s.functional = functional_;
    s.escf = escf_;
    s.threshold = 1e-12;
    s.na = na_, s.nb = nb_, s.nbasis = n_, s.nfit = nf_;
    s.nstates = 4, s.followed = 1, s.restrict = closed_ ? 1 : 0;
    s.convergence = 1e-8;
    return s;
  }
  tddft_gradient_settings gradient_settings() const {
    tddft_gradient_settings g;
    g.functional = functional_;
    g.threshold = 1e-12;
    g.restrict = closed_ ? 1 : 0;
    return g;
  }
  // Only the master looks at the store, so this may be called on every node, before the other
  // nodes leave the test.
  void expect_no_work_records() {
    if (!mp_master()) return;
    for (const char* name : {"td.XI", "td.X", "td.Y", "td.Wa", "td.Wb", "td.Xa", "td.Xb", "td.Ya",
                             "td.Yb", "td.dax", "td.fax", "td.H", "td.XK", "td.YK", "td.E0"})
      EXPECT_EQ(dic_exists(name), 0) << name << " is left behind";
  }
};

TEST_F(TddftGradient, ZeroStateGivesTheGroundState) {
  for (const std::string* molecule : {&psi4_water_group, &psi4_water_cation_group}) {
    start(*molecule);
    SCOPED_TRACE(closed_ ? "water" : "water cation");
    node0_output(scf_dft_gradient);
    // These copies must be taken before the excited-state stage, which leaves its own results
    // under the same record names.
    vec g0, w0, d0;
    if (mp_master()) {
      g0 = read_doubles("Gradient", 9);
      w0 = read_doubles("W", m_);
      d0 = read_doubles("D", m_);
      write_doubles("td.XI", vec(length(), 0.0));
    }
    const std::string out = node0_output([&] { tddft_relaxed_density(settings(), 0.0, 40); });
    node0_output([&] { tddft_gradient(gradient_settings()); });
    expect_no_work_records();
    // The other nodes skip the checks but not the loop: they still have to take part in the runs
    // of the second molecule.
    if (!mp_master()) continue;
    EXPECT_EQ(out.find(" iter="), std::string::npos) << "no Z-vector iteration for R = 0\n" << out;
    EXPECT_NE(out.find(" Energy Gradient for State  1, E= 0.00000000\n"), std::string::npos) << out;
    EXPECT_LT(largest_difference(read_doubles("W", m_), w0), 1e-7);
    EXPECT_LT(largest_difference(read_doubles("D", m_), d0), 1e-10);
    // Da holds three packed triangles of m_ values: the relaxed density, the ground state and the
    // transition density, which starts at 2 * m_.
    const vec slot2 = read_doubles("Da", 3 * m_);
    EXPECT_LT(largest_difference(vec(slot2.begin() + 2 * m_, slot2.end()), vec(m_, 0.0)), 1e-14)
        << "a zero transition density";
    EXPECT_LT(largest_difference(read_doubles("Gradient", 9), g0), 1e-7)
        << "the Kohn-Sham gradient";
  }
}

TEST_F(TddftGradient, ZVectorSolvesTheLinearEquations) {
  for (const std::string* molecule : {&psi4_water_group, &psi4_water_cation_group}) {
    start(*molecule);
    SCOPED_TRACE(closed_ ? "water" : "water cation");
    const i64 l = length();
    const tddft_settings s = settings();
    vec r;
    if (mp_master()) {
      // The solver and the product check below work in these four packed matrices, so they are
      // allocated before either runs.
      for (const char* name : {"td.Xa", "td.Xb", "td.Ya", "td.Yb"}) dic_alloc(name, 8 * m_);
      r = random_values(l, 11, 0.05);
      write_doubles("t.R", r);
      write_doubles("t.Zero", vec(l, 0.0));
    }
    int evaluations = 0;
    const std::string out = node0_output([&] { evaluations = tddft_z_solve(s, 60, "t.R", "t.Z"); });
    // (A + B) Z by the same operations, for comparison with -R.
    resp_kernel_records k;
    // A closed shell names the alpha record for both spins.
    k.out_a = "td.Ya", k.out_b = closed_ ? "td.Ya" : "td.Yb";
    k.trial_a = "td.Xa", k.trial_b = closed_ ? "td.Xa" : "td.Xb";
    // The order matters: the trial density is built from t.Z, the kernel turns it into the out
    // records, and the products read those to form t.P.
    node0_output([&] {
      tddft_z_trial_density(k.trial_a, k.trial_b, {}, "t.Z", n_, na_, nb_, closed_, 0);
      resp_kernel_fit(k, functional_, 1e-12, 0, closed_ ? 1 : 0, 1, 1);
      tddft_z_products(k.out_a, k.out_b, {}, "t.P", "t.Z", n_, na_, nb_, closed_, 0);
    });
    // Starting at -1 keeps the expected count of 0 from being met by a variable that was never
    // assigned.
    int zero_evaluations = -1, limited = -1;
    const std::string zero_out =
        node0_output([&] { zero_evaluations = tddft_z_solve(s, 60, "t.Zero", "t.Z0"); });
    const std::string limited_out =
        node0_output([&] { limited = tddft_z_solve(s, 2, "t.R", "t.Z2"); });
    if (!mp_master()) continue;
    // At the solution t.P = -R, so the sum of t.P and R is the residual; it is judged relative to
    // the norm of R.
    vec residual = read_doubles("t.P", l);
    for (i64 i = 0; i < l; ++i) residual[i] += r[i];
    EXPECT_LT(norm(residual), 1e-7 * norm(r)) << out;
    EXPECT_GT(evaluations, 2);
    EXPECT_NE(out.find(" iter= 1: g="), std::string::npos) << out;
    EXPECT_EQ(zero_evaluations, 0);
    EXPECT_EQ(zero_out.find(" iter="), std::string::npos);
    EXPECT_EQ(norm(read_doubles("t.Z0", l)), 0.0);
    EXPECT_EQ(limited, 2);
    EXPECT_NE(limited_out.find(" relaxed density not converged: residual norm "), std::string::npos)
        << limited_out;
    EXPECT_EQ(dic_exists("td.XK") + dic_exists("td.H"), 0);

    // tddft_rhs_kernel sets the vo block of W (here from a zero kernel) and keeps the others.
    write_doubles("td.Ya", vec(m_, 0.0));
    if (!closed_) write_doubles("td.Yb", vec(m_, 0.0));
    // The value 1.0 marks elements that were not written, since the zero kernel can only put 0.0
    // into W.
    write_doubles("t.Wa", vec(m_, 1.0));
    write_doubles("t.Wb", vec(m_, 1.0));
    tddft_rhs_kernel("td.Ya", "td.Yb", {}, "t.Wa", "t.Wb", "t.R", "t.R", n_, na_, nb_, closed_);
    // With a zero kernel nothing is added to R, so it must come back exactly, without a tolerance.
    EXPECT_EQ(largest_difference(read_doubles("t.R", l), r), 0.0);
    for (int spin = 0; spin < 2; ++spin) {
      const vec w = read_doubles(spin == 0 ? "t.Wa" : "t.Wb", m_);
      const int no = spin == 0 ? na_ : nb_;
      // For no = 5, element (5, 4) is in the vo block and becomes 0, while (5, 5) and (4, 4) keep
      // 1. In a closed shell all of t.Wb keeps 1.
      const bool written = spin == 0 || !closed_;
      for (int i = 0; i < n_; ++i)
        for (int j = 0; j <= i; ++j)
          EXPECT_EQ(w[packed_slot(i, j)], written && i >= no && j < no ? 0.0 : 1.0)
              << "spin " << spin << ": " << i << " " << j;
    }
  }
}

TEST_F(TddftGradient, RestrictedStageWritesAlphaRecordsOnly) {
  start(psi4_water_group);
  vec db, fb, Db, d_ground;
  // Beta records as the SCF left them, compared below without a tolerance because the stage must
  // not touch them.
  if (mp_master()) {
    db = read_doubles("db");
    fb = read_doubles("fb");
    Db = read_doubles("Db");
    d_ground = read_doubles("D", m_);
  }
  tddft_settings s = settings();
  s.gradient = true;
  // The run fills these through the settings, so both must outlive it; omega[0] is the followed
  // state.
  vec omega(4), moments(12);
  s.energies = omega, s.moments = moments;
  const std::string out = node0_output([&] { tddft_run(s); });
  expect_no_work_records();
  if (!mp_master()) return;
  char head[64];
  // The Z-vector iterations must follow the heading directly, and the energy in it must be that of
  // state 1.
  std::snprintf(head, sizeof head,
                "\n Energy Gradient for State  1, E=%11.8f\n iter= 1: g=", omega[0]);
  EXPECT_NE(out.find(head), std::string::npos) << out;
  EXPECT_EQ(read_doubles("db"), db);
  EXPECT_EQ(read_doubles("fb"), fb);
  EXPECT_EQ(read_doubles("Db"), Db);
  const vec da = read_doubles("Da", 3 * m_), d = read_doubles("D", m_);
  vec twice(m_), ground(m_);
  for (i64 i = 0; i < m_; ++i) {
    twice[i] = 2 * da[i];
    ground[i] = 2 * da[m_ + i];
  }
  EXPECT_LT(largest_difference(d, twice), 1e-14) << "D = 2 alpha";
  EXPECT_LT(largest_difference(ground, d_ground), 1e-10) << "slot 1: the ground state";
  // A lower bound: a stage that left the ground-state density in place would still pass the two
  // checks above.
  EXPECT_GT(largest_difference(d, d_ground), 1e-2) << "an excited-state density";
}

} // namespace
} // namespace molvane
