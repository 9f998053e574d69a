// The vibrational tasks' pieces: Raman and Raman-optical-activity invariants
// with their zero guards, the thermochemistry terms (helium's Sackur-Tetrode
// entropy; no rotational term for an atom; no overflow for stiff modes), the
// mode potential and Hamiltonian (exact oscillator levels), vibrations
// without curvature kept apart from the rigid motions, the
// finite-difference Hessian assembled from steps given back in the input
// (exact on a quadratic surface in both schemes; collective, also on three
// processes) and the refusals of bad input.
#include "chem/molecule.h"
#include "chem/records.h"
#include "geometry/vibrations/vib_anharmonic.h"
#include "geometry/vibrations/vib_modes.h"
#include "geometry/vibrations/vib_second_derivatives.h"
#include "geometry/vibrations/vib_thermo.h"
#include "linalg/jacobi.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::capture_stdout;

constexpr double c_au = 137.0359895;

std::FILE* text_file(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fputs(text.c_str(), f);
  std::rewind(f);
  return f;
}

TEST(Vibrations, RamanInvariants) {
  struct row {
    double alpha[6], activity, ratio;
  };
  const row table[] = {
      {{1, 0, 2, 0, 0, 3}, 201, 3.0 / 64}, // a = 2, g^2 = 3
      {{0, 1, 0, 0, 0, 0}, 21, 0.75},      // anisotropic only: fully depolarised
      {{2, 0, 2, 0, 0, 2}, 180, 0},        // isotropic: polarised
      {{0, 0, 0, 0, 0, 0}, 0, 0},          // nothing: the zero guard
  };
  for (const row& t : table) {
    double activity = -1, ratio = -1;
    vib_raman_invariants(&activity, &ratio, t.alpha);
    EXPECT_NEAR(activity, t.activity, 1e-12) << t.activity;
    EXPECT_NEAR(ratio, t.ratio, 1e-15) << t.activity;
  }
}

TEST(Vibrations, RoaInvariants) {
  if (!mp_master()) return;
  // alpha_xy = 1 alone: aa = 3; G'(x, y) = 0.2: ab = 0.3; A(y, yz) = 1 is the
  // only term of the quadrupole sum: aq = 1.5 omega.
  const double alpha[6] = {0, 1, 0, 0, 0, 0};
  double g[9] = {}, a[18] = {};
  g[0 + 3 * 1] = 0.2;
  a[1 + 3 * 4] = 1;
  double r90 = 0, r180 = 0;
  const std::string out =
      capture_stdout([&] { vib_roa_invariants(&r90, &r180, alpha, g, a, 0.1); });
  EXPECT_NEAR(r90, -(6 * 0.3 - 2 * 0.15) / (9 * c_au), 1e-15);
  EXPECT_NEAR(r180, -(24 * 0.3 + 8 * 0.15) / (9 * c_au), 1e-15);
  EXPECT_EQ(out, "aa=  3.0000000000 ab=  0.3000000000 aq=  0.1500000000\n");
  // An isotropic alpha has aa = 0: both activities 0, no division.
  const double iso[6] = {1, 0, 1, 0, 0, 1};
  capture_stdout([&] { vib_roa_invariants(&r90, &r180, iso, g, a, 0.1); });
  EXPECT_EQ(r90, 0.0);
  EXPECT_EQ(r180, 0.0);
}

TEST(Vibrations, ThermoTerms) {
  const double f = vib_mass_factor();
  EXPECT_EQ(f, 1822.888486);
  // Helium at 298.15 K and 1 atm: S = 30.12 cal/(mol K) (126.15 J/(mol K)
  // at 1 bar), U = 3/2 RT, H = 5/2 RT.
  const double none[3] = {0, 0, 0};
  const vib_thermo_table he = vib_thermo_terms(298.15, 1, 4.0026 * f, none, 3, nullptr, 0, 0);
  EXPECT_NEAR(he.translational.s, 30.12, 0.01);
  EXPECT_NEAR(he.translational.u, 1.5 * 0.0019872158728366637 * 298.15, 1e-12);
  EXPECT_NEAR(he.translational.h, 2.5 * 0.0019872158728366637 * 298.15, 1e-12);
  for (const vib_thermo_row& r : {he.rotational, he.vibrational}) {
    EXPECT_EQ(r.lnq, 0.0);
    EXPECT_EQ(r.s, 0.0);
    EXPECT_EQ(r.g, 0.0);
  }
  EXPECT_EQ(he.total.s, he.translational.s);
  // An imaginary mode adds nothing; one far above kT adds nothing either,
  // and stays finite; a linear rotor uses I3 and sigma.
  const double moments[3] = {0, 5e4, 5e4}, omega[3] = {-0.01, 1.0, 0.01};
  const vib_thermo_table t = vib_thermo_terms(1.0, 2, 44 * f, moments, 5, omega, 2, 0.5);
  EXPECT_EQ(t.vibrational.lnq, 0.0);
  EXPECT_NEAR(t.vibrational.u, 0.5 * 627.5095515769344, 1e-9);
  const double tau = 1.380658e-23 / 4.3597482e-18;
  EXPECT_NEAR(t.rotational.lnq, std::log(2 * tau * 5e4 / 2), 1e-12);
  const vib_thermo_table warm = vib_thermo_terms(300, 1, 44 * f, moments, 5, omega + 2, 1, 0.005);
  const double x = 0.01 / (300 * tau);
  EXPECT_NEAR(warm.vibrational.lnq, -std::log(1 - std::exp(-x)), 1e-12);
  EXPECT_NEAR(warm.total.g, warm.translational.g + warm.rotational.g + warm.vibrational.g, 1e-9);
}

TEST(Vibrations, OscillatorLevels) {
  // A harmonic potential on the grid of the scans gives omega (j + 1/2) and
  // a diagonal Hamiltonian.
  const double lambda = 4e-4, omega = std::sqrt(lambda), s = 1 / std::sqrt(omega);
  const int m = 51, basis = 8;
  std::vector<double> x(9), v(9), grid(m), values(m), h(packed_size(basis));
  for (int p = 0; p < 9; ++p) {
    x[p] = (p - 4) * s;
    v[p] = 0.5 * lambda * x[p] * x[p];
  }
  vib_mode_potential_grid(grid.data(), values.data(), x.data(), v.data(), 8 * s, m, 9);
  EXPECT_NEAR(grid[0], -8 * s, 1e-12);
  EXPECT_NEAR(grid[25], 0, 1e-12);
  EXPECT_NEAR(grid[50], 8 * s, 1e-12);
  // The exact potential on the grid, then the Hamiltonian.
  for (int i = 0; i < m; ++i) values[i] = 0.5 * lambda * grid[i] * grid[i];
  vib_mode_hamiltonian(h.data(), grid.data(), values.data(), lambda, m, basis);
  for (int j = 0; j < basis; ++j)
    for (int k = 0; k <= j; ++k)
      EXPECT_NEAR(h[packed_slot(j, k)], j == k ? omega * (j + 0.5) : 0.0, 1e-10 * omega)
          << j << " " << k;
  // A straight line through the points is the spline, also beyond them.
  for (int p = 0; p < 9; ++p) v[p] = 2 * x[p] + 1;
  vib_mode_potential_grid(grid.data(), values.data(), x.data(), v.data(), 8 * s, m, 9);
  for (int i = 0; i < m; ++i) EXPECT_NEAR(values[i], 2 * grid[i] + 1, 1e-10);
}

TEST(Vibrations, ZeroCurvatureIsAVibration) {
  // A linear triatomic with stretching springs only: its two bends have no
  // curvature but are vibrations; the five rigid motions sort last.
  const int n = 9;
  const double xyz[n] = {0, 0, -2.2, 0, 0, 0, 0, 0, 2.2};
  std::vector<double> h(packed_size(n), 0.0), vectors(n * n), values(n), inv_sqrt_m(n);
  for (int i = 0; i < n; ++i) inv_sqrt_m[i] = 1 / std::sqrt((i / 3 == 1 ? 12.0 : 16.0) * 1822.0);
  // z-z springs of 0.5 between the neighbours (bohr, hartree).
  const int z0 = 2, z1 = 5, z2 = 8;
  h[packed_slot(z0, z0)] = h[packed_slot(z2, z2)] = 0.5;
  h[packed_slot(z1, z1)] = 1.0;
  h[packed_slot(z1, z0)] = h[packed_slot(z2, z1)] = -0.5;
  EXPECT_EQ(vib_project_and_weight(h.data(), xyz, inv_sqrt_m.data(), n), 5);
  vib_diagonalize(h.data(), vectors.data(), values.data(), n);
  EXPECT_EQ(values[0], 0.0);
  EXPECT_EQ(values[1], 0.0);
  EXPECT_GT(values[2], 1e-6);
  EXPECT_LT(values[3], 1e-3);
  for (int k = 4; k < n; ++k) EXPECT_NEAR(values[k], vib_projected_eigenvalue, 1e-9) << k;
  // The zero modes are the bends: no z component.
  for (int k = 0; k < 2; ++k)
    for (int i = 2; i < n; i += 3) EXPECT_NEAR(vectors[k * n + i], 0.0, 1e-12) << k;
}

// A store with a bent triatomic and the set-up records of a run.
class VibStore : public ::testing::Test {
protected:
  static constexpr int atoms = 3, n = 9;
  void SetUp() override {
    dic_open("", -64);
    molecule* mol = mol_alloc(atoms, 1);
    const int z[atoms] = {8, 1, 1};
    const double x[n] = {0, 0, 0.22, 0, 1.43, -0.89, 0, -1.43, -0.89};
    for (int a = 0; a < atoms; ++a) {
      mol->z[a] = z[a];
      mol->charge[a] = z[a];
      mol->mass[a] = z[a] == 8 ? 15.99491 : 1.007825;
    }
    for (int i = 0; i < n; ++i) mol->xyz[i] = reference[i] = x[i];
    mol->frag_mult[0] = 1;
    mol->frag_count[0] = mol->frag_count[1] = atoms;
    mol_save(rec::molecule.name, *mol);
    mem_free(mol);
    const std::int32_t natom[2] = {atoms, atoms}, have[3] = {0, 0, 0}, polariz[2] = {0, 0};
    dic_put_array(rec::natom, natom);
    dic_put_array(rec::have_e, have);
    dic_put_array(rec::polariz, polariz);
    dic_put(rec::nwave, 1);
    const double wave[1] = {0};
    dic_put_array(rec::wave, wave);
    dic_put(rec::grid_adapt, 0);
    dic_put(rec::neval, 0);
    dic_put(rec::energy, 0.0);
    const std::vector<double> zeros(33 * n, 0.0);
    dic_put_array(rec::gradient, std::span<const double>(zeros.data(), n));
    dic_put_array(rec::dipole, std::span<const double>(zeros.data(), 9));
    dic_put_array(rec::polarizability, std::span<const double>(zeros.data(), 33));
    dic_put_array(rec::dipole_x, std::span<const double>(zeros.data(), 3 * n));
    dic_put_array(rec::polarizability_x, std::span<const double>(zeros.data(), 33 * n));
    char print[128] = {};
    dic_put_array(rec::print, std::span<const char>(print, 128));
  }
  void TearDown() override { dic_close(); }

  void settings(int scheme, int first, int last, double h) {
    dic_put(rec::num_nd, scheme);
    const std::int32_t kd[2] = {first, last};
    dic_put_array(rec::num_kd, kd);
    dic_put(rec::num_dx, h);
  }

  // A quadratic surface E = b.y + y.A.y/2, y = x - reference, with the
  // dipole C y, as the groups `energy%03d` of every step.
  std::string step_groups(int scheme, double h, int skip = -1) {
    std::string text;
    char line[256];
    const int steps = scheme == 1 ? n : 2 * n;
    for (int step = 0; step <= steps; ++step) {
      if (step == skip) continue;
      double y[n] = {};
      if (step > 0) y[(step - 1) % n] = step <= n ? h : -h;
      double e = 0, g[n], d[3] = {};
      for (int i = 0; i < n; ++i) {
        g[i] = b(i);
        for (int j = 0; j < n; ++j) g[i] += a(i, j) * y[j];
        e += b(i) * y[i] + 0.5 * y[i] * (g[i] - b(i));
        for (int c = 0; c < 3; ++c) d[c] += dip(c, i) * y[i];
      }
      std::snprintf(line, sizeof line, "$energy%03d\n e=%.17g\n d=%.17g %.17g %.17g\n g=", step, e,
                    d[0], d[1], d[2]);
      text += line;
      for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, " %.17g", g[i]);
        text += line;
      }
      text += "\n$end\n";
    }
    return text;
  }
  static double a(int i, int j) { return (i == j ? 0.5 + 0.1 * i : 0.0) + 0.01 * (i + j); }
  static double b(int i) { return 0.001 * (i - 4); }
  static double dip(int c, int i) { return 0.1 * (c + 1) - 0.03 * i; }

  double reference[n];
};

TEST_F(VibStore, ReadBackHessianExactOnQuadraticSurface) {
  for (int scheme : {2, 1}) {
    settings(scheme, -1, -1, 0.001);
    const std::int32_t have[3] = {0, 0, 0};
    if (mp_master()) dic_put_array(rec::have_e, have);
    std::FILE* f = mp_master() ? text_file(step_groups(scheme, 0.001)) : nullptr;
    int result = -1;
    const std::string out = capture_stdout([&] { result = vib_second_derivatives(f); });
    EXPECT_EQ(result, 0);
    if (!mp_master()) continue;
    std::fclose(f);
    EXPECT_NE(out.find("\n NUMERICAL COMPUTATION OF SECOND DERIVATIVES\n"), std::string::npos);
    EXPECT_EQ(out.find(" steps "), std::string::npos);
    EXPECT_EQ(out.find("COmpute ENERGY"), std::string::npos); // nothing evaluated
    EXPECT_NE(out.find("\n Step 0.00100000 au FORWARD  for coordinate   9:\n"), std::string::npos);
    EXPECT_EQ(out.find("BACKWARD") != std::string::npos, scheme == 2);
    EXPECT_NE(out.find("eng>$Energy\n"), std::string::npos);
    std::vector<double> h(packed_size(n)), dx(3 * n), g(n);
    dic_read_at(rec::hessian, 0, std::span<double>(h));
    dic_read_at(rec::dipole_x, 0, std::span<double>(dx));
    dic_read_at(rec::gradient, 0, std::span<double>(g));
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(g[i], b(i), 1e-15);
      for (int j = 0; j <= i; ++j)
        EXPECT_NEAR(h[packed_slot(i, j)], a(i, j), 1e-10) << i << " " << j;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(dx[3 * i + c], dip(c, i), 1e-10);
    }
    std::int32_t after[3];
    dic_get_array(rec::have_e, after);
    EXPECT_EQ(after[2], 1);
    EXPECT_FALSE(dic_exists(rec::num_gradient0)); // work records released
    const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
    for (int i = 0; i < n; ++i) EXPECT_EQ(mol->xyz[i], reference[i]);
  }
}

TEST_F(VibStore, MissingStepGroupStops) {
  // Node 0 stops in the middle; with several nodes the others would go on.
  if (mp_nodes() > 1) GTEST_SKIP();
  settings(2, -1, -1, 0.001);
  std::FILE* f = text_file(step_groups(2, 0.001, 5));
  EXPECT_FATAL(capture_stdout([&] { vib_second_derivatives(f); }),
               "*** error in '$energy005' : step 5 needs its energy and gradient");
  std::fclose(f);
}

TEST_F(VibStore, RefusedSettings) {
  if (mp_nodes() > 1) GTEST_SKIP();
  settings(-1, 0, -1, 0.001);
  EXPECT_FATAL(vib_second_derivatives(), "*** error in '$d2edr2' : displace=-1");
  settings(2, 0, -1, 0.0);
  EXPECT_FATAL(vib_second_derivatives(), "*** error in '$d2edr2' : length=0 is not positive");
  settings(2, -2, 5, 0.001);
  EXPECT_FATAL(vib_second_derivatives(), "*** error in '$d2edr2' : steps=-2,5");
}

TEST_F(VibStore, ThermoRefusesZeroTemperatureAndSigma) {
  if (!mp_master()) return;
  const std::vector<double> h(packed_size(n), 0.0);
  dic_put_array(rec::hessian, std::span<const double>(h));
  std::FILE* f = text_file("$thermo temperature=300,0 $end\n");
  EXPECT_FATAL(capture_stdout([&] { vib_thermo_analysis(f); }),
               "*** error in '$thermo' : temperature(2)=0 K");
  std::fclose(f);
  f = text_file("$thermo sigma=0 $end\n");
  EXPECT_FATAL(capture_stdout([&] { vib_thermo_analysis(f); }),
               "*** error in '$thermo' : sigma=0 is not positive");
  std::fclose(f);
}

TEST_F(VibStore, SingleAtomHasOnlyTranslation) {
  if (!mp_master()) return;
  molecule* mol = mol_alloc(1, 1);
  mol->z[0] = 2;
  mol->charge[0] = 2;
  mol->mass[0] = 4.0026;
  mol->frag_mult[0] = 1;
  mol->frag_count[0] = mol->frag_count[1] = 1;
  dic_close();
  dic_open("", -64);
  mol_save(rec::molecule.name, *mol);
  mem_free(mol);
  const double zeros[33 * 3] = {};
  dic_put_array(rec::hessian, std::span<const double>(zeros, 6));
  dic_put_array(rec::dipole_x, std::span<const double>(zeros, 9));
  dic_put_array(rec::polarizability_x, std::span<const double>(zeros, 99));
  const double wave[1] = {0};
  dic_put_array(rec::wave, wave);
  dic_put(rec::energy, -2.9);
  char print[128] = {};
  dic_put_array(rec::print, std::span<const char>(print, 128));
  std::FILE* f = text_file("\n");
  const std::string out = capture_stdout([&] { vib_thermo_analysis(f); });
  std::fclose(f);
  EXPECT_NE(out.find(" Single atom: no rotations or vibrations\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("linear"), std::string::npos);
  EXPECT_EQ(out.find(" mode "), std::string::npos);
  EXPECT_EQ(out.find("nan"), std::string::npos) << out;
  EXPECT_EQ(out.find("inf"), std::string::npos) << out;
  EXPECT_NE(out.find(" rotational          0.0000     0.0000     0.0000     0.0000     0.0000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" ZPVE = 0.000000 a.u."), std::string::npos);
}

} // namespace
} // namespace molvane
