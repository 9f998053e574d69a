// The services of the chain paths: the per-structure copies of the
// orbitals and the grid (every node calls the swap; only node 0 acts), the
// rigid superposition, the principal-axes frame (never a mirror image) and
// the interpolation of a chain between two structures.
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_list.h"
#include "geometry/paths/path_store.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

template <class F> std::string captured(F&& f) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& head) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(head, 0) == 0) out.push_back(line);
  return out;
}

// ---- Per-structure records ---------------------------------------------------

class PathRecords : public ::testing::Test {
protected:
  static constexpr int n = 3;
  void SetUp() override { dic_open("", -64); }
  void TearDown() override { dic_close(); }

  // Node 0's orbitals: every value `base` + its index.
  void orbitals(int closed, double base) {
    if (!mp_master()) return;
    dic_put(rec::nbasis, n);
    dic_put(rec::closed, closed);
    put("Ca", n * n, base), put("ea", n, base + 100);
    if (closed == 0) put("Cb", n * n, base + 200), put("eb", n, base + 300);
  }
  static void put(const std::string& name, int count, double base) {
    std::vector<double> v(count);
    for (int i = 0; i < count; ++i) v[i] = base + i;
    dic_write(name, 0, v.data(), 8 * count);
  }
  static double first(const std::string& name) {
    double v = 0;
    dic_read(name, 0, &v, 8);
    return v;
  }
  static void grid(int atoms) {
    grid_record* g = grid_alloc(atoms, atoms);
    for (int a = 0; a < atoms; ++a) g->nradial[a] = 1;
    grid_set_views(*g);
    g->accuracy[0] = 1e-6 * atoms;
    g->atoms = atoms;
    g->shells = atoms;
    grid_write(rec::grid_record.name, *g);
    mem_free(g);
  }
};

TEST_F(PathRecords, FirstCycleKeepsPlainRecordsAndCopiesThem) {
  orbitals(0, 1.0);
  if (mp_master()) dic_put(rec::grid, 0);
  const std::string text = captured([] { path_swap_structure_records(4, 4); });
  if (!mp_master()) {
    EXPECT_EQ(text, "");
    EXPECT_FALSE(dic_exists("Ca:004"));
    return;
  }
  EXPECT_EQ(text, "\n inam=:004 jnam=:004\n");
  for (const char* name : {"Ca", "ea", "Cb", "eb"}) {
    EXPECT_EQ(first(std::string(name) + ":004"), first(name)) << name;
    EXPECT_EQ(dic_size(std::string(name) + ":004"), dic_size(name)) << name;
  }
  EXPECT_EQ(first("Ca"), 1.0);
  EXPECT_EQ(first("eb"), 301.0);
  EXPECT_FALSE(dic_exists("Grid:004"));
}

TEST_F(PathRecords, LaterCyclesSaveOneAndLoadTheNext) {
  orbitals(0, 1.0);
  if (mp_master()) dic_put(rec::grid, 0);
  path_swap_structure_records(0, 0);
  orbitals(0, 50.0);
  path_swap_structure_records(1, 1);
  orbitals(0, 70.0); // structure 0's orbitals of the next cycle
  captured([] { path_swap_structure_records(0, 1); });
  if (!mp_master()) return;
  EXPECT_EQ(first("Ca:000"), 70.0);
  EXPECT_EQ(first("Ca"), 50.0);
  EXPECT_EQ(first("eb"), 350.0);
  EXPECT_EQ(first("Cb:001"), 250.0);
}

TEST_F(PathRecords, ClosedShellCopiesOnlyAlphaAndGridWhenUsed) {
  orbitals(1, 1.0);
  if (mp_master()) {
    dic_put(rec::grid, 1);
    grid(2);
  }
  captured([] { path_swap_structure_records(7, 7); });
  if (!mp_master()) return;
  EXPECT_TRUE(dic_exists("Ca:007"));
  EXPECT_TRUE(dic_exists("ea:007"));
  EXPECT_FALSE(dic_exists("Cb:007"));
  EXPECT_FALSE(dic_exists("eb:007"));
  ASSERT_TRUE(dic_exists("Grid:007"));
  EXPECT_EQ(dic_size("Grid:007"), dic_size("Grid"));
  grid_record* g = grid_read(false, "Grid:007");
  EXPECT_EQ(g->atoms, 2);
  EXPECT_DOUBLE_EQ(g->accuracy[0], 2e-6);
  mem_free(g);
}

// Without an orbital basis (the external-program theory, force fields,
// NDDO) there are no orbitals to keep; a large index takes more digits.
TEST_F(PathRecords, NoBasisCopiesNoOrbitals) {
  if (mp_master()) {
    dic_put(rec::nbasis, 0);
    dic_put(rec::grid, 0);
  }
  const std::string text = captured([] { path_swap_structure_records(1000, 0); });
  if (!mp_master()) return;
  EXPECT_EQ(text, "\n inam=:1000 jnam=:000\n");
  EXPECT_FALSE(dic_exists("Ca:1000"));
}

// ---- Superposition and principal axes ----------------------------------------

// A chiral five-atom structure (bohr) and its weights (three per atom).
const std::vector<double> chiral = {0.1, 0.2,  -0.1, 2.1, 0.3,  0.2,  -0.8, 1.9,
                                    0.4, -0.6, -1.1, 1.5, -0.4, -0.9, -1.8};
const std::vector<double> weights = {12, 12, 12, 1, 1, 1, 16, 16, 16, 14, 14, 14, 19, 19, 19};

std::vector<double> turned(const std::vector<double>& x, double a, double b, double shift) {
  std::vector<double> y(x);
  for (std::size_t k = 0; k < x.size(); k += 3) {
    const double px = std::cos(a) * x[k] - std::sin(a) * x[k + 1];
    const double py = std::sin(a) * x[k] + std::cos(a) * x[k + 1];
    y[k] = px + shift;
    y[k + 1] = std::cos(b) * py - std::sin(b) * x[k + 2] - 0.5 * shift;
    y[k + 2] = std::sin(b) * py + std::cos(b) * x[k + 2] + 2.0 * shift;
  }
  return y;
}

// The torsion 0-1-2-3 in this program's sign convention.
double torsion(const std::vector<double>& x) {
  auto d = [&](int i, int j, int t) { return x[3 * i + t] - x[3 * j + t]; };
  double f[3], g[3], h[3];
  for (int t = 0; t < 3; ++t) f[t] = d(0, 1, t), g[t] = d(1, 2, t), h[t] = d(2, 3, t);
  const double c[3] = {f[1] * g[2] - f[2] * g[1], f[2] * g[0] - f[0] * g[2],
                       f[0] * g[1] - f[1] * g[0]};
  return c[0] * h[0] + c[1] * h[1] + c[2] * h[2];
}

TEST(PathAlign, IdenticalStructurePrintsOneLineAndStays) {
  std::vector<double> x = chiral;
  const std::string text =
      captured([&] { path_align_structure(chiral.data(), x.data(), weights.data(), 5); });
  EXPECT_EQ(text, " iter   0: d =   0.000000000000, g =   0.000000000000, x =   0.000000000000\n");
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], chiral[i], 1e-14);
}

// Turned by 0.5 rad about the centroid's z axis: the first step is cut to
// 0.1 rad, so the distance falls from 2 sin(0.25) rho to 2 sin(0.2) rho.
TEST(PathAlign, LargeStepIsCutAndCopyConverges) {
  // Planar: the fitted step is a pure turn about z.
  std::vector<double> ref = chiral;
  for (std::size_t k = 2; k < ref.size(); k += 3) ref[k] = 0.0;
  double c[3] = {0, 0, 0}, total = 0;
  for (int a = 0; a < 5; ++a) {
    total += weights[3 * a];
    for (int t = 0; t < 3; ++t) c[t] += weights[3 * a] * ref[3 * a + t];
  }
  for (int a = 0; a < 5; ++a)
    for (int t = 0; t < 3; ++t) ref[3 * a + t] -= c[t] / total;
  std::vector<double> x = turned(ref, 0.5, 0.0, 0.0);
  const std::string text =
      captured([&] { path_align_structure(ref.data(), x.data(), weights.data(), 5); });
  const auto iters = lines_starting(text, " iter ");
  ASSERT_GE(iters.size(), 6u);
  double d0 = 0, d1 = 0, g = 0, s = 0;
  int k = 0;
  ASSERT_EQ(std::sscanf(iters[0].c_str(), " iter %d: d = %lf, g = %lf, x = %lf", &k, &d0, &g, &s),
            4);
  EXPECT_GT(s, 0.1);
  ASSERT_EQ(std::sscanf(iters[1].c_str(), " iter %d: d = %lf, g = %lf, x = %lf", &k, &d1, &g, &s),
            4);
  EXPECT_NEAR(d1 / d0, std::sin(0.2) / std::sin(0.25), 1e-9);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], ref[i], 1e-9);

  // Turned about two axes and shifted: onto the reference all the same.
  x = turned(chiral, 2.5, -1.2, 3.0);
  captured([&] { path_align_structure(chiral.data(), x.data(), weights.data(), 5); });
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], chiral[i], 1e-8);
}

// The frame's axes e_k are read back from the result y = E (x - centroid).
TEST(PathAlign, PrincipalAxesAreAProperRotation) {
  for (const std::vector<double>& start :
       {chiral, turned(chiral, 1.0, 0.4, 0.3), turned(chiral, -2.0, 2.2, -1.0),
        turned(chiral, 0.3, -0.7, 0.0), turned(chiral, 2.9, 1.3, 0.5)}) {
    for (const double mirror : {1.0, -1.0}) {
      std::vector<double> x = start;
      for (std::size_t k = 2; k < x.size(); k += 3) x[k] *= mirror;
      std::vector<double> y = x;
      const std::string text =
          captured([&] { path_align_structure(nullptr, y.data(), weights.data(), 5); });
      EXPECT_EQ(text.rfind("d:\n", 0), 0u);
      EXPECT_NE(text.find("H:\n"), std::string::npos);
      // Weighted centroid at the origin and a diagonal inertia tensor.
      double c[3] = {0, 0, 0}, xy = 0, xz = 0, yz = 0, total = 0;
      for (int a = 0; a < 5; ++a) {
        const double w = weights[3 * a];
        total += w;
        for (int t = 0; t < 3; ++t) c[t] += w * y[3 * a + t];
        xy += w * y[3 * a] * y[3 * a + 1];
        xz += w * y[3 * a] * y[3 * a + 2];
        yz += w * y[3 * a + 1] * y[3 * a + 2];
      }
      for (double v : {c[0], c[1], c[2], xy, xz, yz}) EXPECT_NEAR(v, 0.0, 1e-9);
      // E from y = E u with u the centred input: E = (Y^T U)(U^T U)^-1,
      // through the 3 x 3 normal equations.
      double u[15], ytu[9] = {}, utu[9] = {};
      double cx[3] = {0, 0, 0};
      for (int a = 0; a < 5; ++a)
        for (int t = 0; t < 3; ++t) cx[t] += weights[3 * a] * x[3 * a + t] / total;
      for (int a = 0; a < 5; ++a)
        for (int t = 0; t < 3; ++t) u[3 * a + t] = x[3 * a + t] - cx[t];
      for (int a = 0; a < 5; ++a)
        for (int r = 0; r < 3; ++r)
          for (int s = 0; s < 3; ++s) {
            ytu[3 * r + s] += y[3 * a + r] * u[3 * a + s];
            utu[3 * r + s] += u[3 * a + r] * u[3 * a + s];
          }
      auto det3 = [](const double* m) {
        return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
               m[2] * (m[3] * m[7] - m[4] * m[6]);
      };
      // E = ytu * inv(utu); det E = det(ytu) / det(utu).
      const double det = det3(ytu) / det3(utu);
      EXPECT_NEAR(det, 1.0, 1e-9);
      // Rows of E: solve utu^T e_r = ytu row r by Cramer's rule.
      double e[9];
      for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) {
          double m[9];
          for (int i = 0; i < 9; ++i) m[i] = utu[i];
          for (int i = 0; i < 3; ++i) m[3 * i + col] = ytu[3 * r + i];
          e[3 * r + col] = det3(m) / det3(utu);
        }
      EXPECT_GE(e[0], -1e-12); // e1_x
      EXPECT_GE(e[4], -1e-12); // e2_y
      EXPECT_GE(e[8], -1e-12); // e3_z
      EXPECT_GT(torsion(x) * torsion(y), 0.0);
    }
  }
}

// ---- Interpolation -----------------------------------------------------------

// Ends of a bent triatomic (bohr): bonds and angle of each.
std::vector<double> triatomic(double r1, double r2, double degrees) {
  const double t = degrees * 3.141592653589793 / 180.0;
  return {r1, 0.0, 0.0, 0.0, 0.0, 0.0, r2 * std::cos(t), r2 * std::sin(t), 0.0};
}

TEST(PathInterpolate, TwoStructuresEndAtOnce) {
  const std::vector<int> z = {1, 6, 1};
  const std::vector<double> w = {1, 1, 1, 12, 12, 12, 1, 1, 1};
  std::vector<double> chain = triatomic(3.6, 3.0, 120.0);
  const std::vector<double> last = triatomic(2.9, 3.5, 115.0);
  chain.insert(chain.end(), last.begin(), last.end());
  const std::string text =
      captured([&] { path_interpolate_chain(chain.data(), w.data(), z.data(), nullptr, 9, 2, 0); });
  EXPECT_NE(text.find("\n iter =  0, ds(max) =  0.000000000000\n"), std::string::npos);
  EXPECT_EQ(text.find("iter =  1"), std::string::npos);
  EXPECT_EQ(text.find("not converged"), std::string::npos);
}

TEST(PathInterpolate, SpacingsEndEqualAndLastStructureIsReached) {
  const std::vector<int> z = {1, 6, 1};
  const std::vector<double> w = {1, 1, 1, 12, 12, 12, 1, 1, 1};
  const int m = 6;
  std::vector<double> chain(9 * m, 0.0);
  const std::vector<double> first = triatomic(3.62, 3.03, 120.0),
                            last = triatomic(2.95, 3.47, 120.0);
  std::copy(first.begin(), first.end(), chain.begin());
  std::copy(last.begin(), last.end(), chain.begin() + 9 * (m - 1));
  const std::string text =
      captured([&] { path_interpolate_chain(chain.data(), w.data(), z.data(), nullptr, 9, m, 0); });
  EXPECT_EQ(text.find("not converged"), std::string::npos);
  const auto rounds = lines_starting(text, " iter = ");
  ASSERT_FALSE(rounds.empty());
  double ds = 1;
  int it = 0;
  ASSERT_EQ(std::sscanf(rounds.back().c_str(), " iter = %d, ds(max) = %lf", &it, &ds), 2);
  EXPECT_LT(ds, 1e-8);
  std::vector<double> spacing;
  for (int i = 1; i < m; ++i) {
    double d2 = 0;
    for (int j = 0; j < 9; ++j) {
      const double d = chain[9 * i + j] - chain[9 * (i - 1) + j];
      d2 += w[j] * d * d;
    }
    spacing.push_back(d2);
  }
  for (double s : spacing) EXPECT_NEAR(s, spacing[0], 1e-8);
  // The last structure has the end's bonds and angle.
  auto bond = [&](int i, int a, int b) {
    double d2 = 0;
    for (int t = 0; t < 3; ++t) {
      const double d = chain[9 * i + 3 * a + t] - chain[9 * i + 3 * b + t];
      d2 += d * d;
    }
    return std::sqrt(d2);
  };
  EXPECT_NEAR(bond(m - 1, 0, 1), 2.95, 1e-8);
  EXPECT_NEAR(bond(m - 1, 1, 2), 3.47, 1e-8);
  EXPECT_NEAR(bond(0, 0, 1), 3.62, 1e-12);
}

} // namespace
} // namespace molvane
