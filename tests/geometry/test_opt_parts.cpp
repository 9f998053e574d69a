// Pieces of the optimiser on one node: the cubic line fit, the rigid-motion
// basis, the energy profile, the coordinate search, the options reader's
// stored values, the grid rule, and internal steps driven by a stub engine
// (a grid re-adaptation skips the next update and trust test; a rise of the
// energy with a good prediction halves the radius and then widens it by
// sqrt 2).
#include "chem/molecule.h"
#include "chem/records.h"
#include "geometry/optimizer/opt_cartesian_step.h"
#include "geometry/optimizer/opt_common.h"
#include "geometry/optimizer/opt_internal_step.h"
#include "geometry/optimizer/opt_options.h"
#include "geometry/paths/path_plot_table.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::capture_stdout;

constexpr double bohr = 1.8897259885789233;

TEST(OptParts, CubicFit) {
  struct row {
    double s, de, g0, g1, x, change;
  };
  const row table[] = {
      {1, -0.5, -1, 0.2, (std::sqrt(0.69) - 0.3) / 0.6, -0.511402}, // a minimum inside
      {1, -2, -1, -4, 1, 0},                                        // no minimum, energy fell
      {1, 0.5, 1, 1, 0, 0},                                         // no minimum, energy rose
      {2, -1, -1, 0, 2, -1},                                        // exactly quadratic
  };
  for (const row& t : table) {
    double x = -1, change = -1;
    opt_cubic_fit(&x, &change, t.s, t.de, t.g0, t.g1);
    EXPECT_NEAR(x, t.x, 1e-12) << t.s << " " << t.de;
    EXPECT_NEAR(change, t.change, 1e-6) << t.s << " " << t.de;
  }
  double x = 0, change = 0;
  opt_cubic_fit(&x, &change, 1, -0.5, -1, 0.2);
  EXPECT_NEAR(x, 0.884437, 5e-7);
}

TEST(OptParts, ExternalMotions) {
  std::vector<double> basis(6 * 9, 7.0);
  const double bent[9] = {0, 0, 0, 1.8, 0, 0, -0.5, 1.7, 0.2};
  EXPECT_EQ(opt_external_motions(bent, basis.data(), 9), 6);
  const double linear[9] = {0.1, 0.2, 0.3, 1.1, 1.2, 1.3, -0.9, -0.8, -0.7};
  EXPECT_EQ(opt_external_motions(linear, basis.data(), 9), 5);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(basis[5 * 9 + i], 0.0);
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b <= a; ++b) {
      double dot = 0;
      for (int i = 0; i < 9; ++i) dot += basis[a * 9 + i] * basis[b * 9 + i];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
    }
  std::vector<double> one(18, 7.0);
  const double atom[3] = {0.3, -0.4, 2.0};
  EXPECT_EQ(opt_external_motions(atom, one.data(), 3), 3);
  for (int i = 9; i < 18; ++i) EXPECT_EQ(one[i], 0.0);
}

TEST(OptParts, ProfileTable) {
  const double s[3] = {0, 0.5, 1}, e[3] = {0, 1, 2};
  const std::string out = capture_stdout([&] { path_plot_table(3, s, e); });
  EXPECT_NE(out.find("       s     |       E(s)     | E(s) - E(0) \n"), std::string::npos);
  const std::string plot = out.substr(out.find("\n PLOT\n") + 7);
  EXPECT_EQ(plot, "*" + std::string(75, '-') + "\n|" + std::string(36, ' ') + "*\n|" +
                      std::string(74, ' ') + "*\n");
  EXPECT_EQ(capture_stdout([&] { path_plot_table(1, s, e); }), "");
  const double flat[2] = {-1.5, -1.5};
  const std::string two = capture_stdout([&] { path_plot_table(2, s, flat); });
  EXPECT_EQ(two.find("PLOT"), std::string::npos);
  EXPECT_NE(two.find("    0.500000        -1.500000      0.000000 \n"), std::string::npos);
  // A coordinate ending at or below 0 lists the rows from the last one.
  const double back[3] = {0, -1, -2}, eb[3] = {5, 6, 7};
  const std::string rev = capture_stdout([&] { path_plot_table(3, back, eb); });
  EXPECT_LT(rev.find("   -2.000000"), rev.find("    0.000000"));
}

TEST(OptParts, FindCoordinate) {
  std::vector<ic_record> list = {{1, 0, 1, -1, -1}, {2, 1, 0, 2, -1}, {3, 0, 1, 2, 3}, {0}, {0}};
  EXPECT_EQ(ic_find_coordinate(list.data(), 1, 1, 0, -1, -1), 0); // either order
  EXPECT_EQ(ic_find_coordinate(list.data(), 2, 2, 0, 1, -1), 1);  // ends swapped
  EXPECT_EQ(ic_find_coordinate(list.data(), 3, 3, 2, 1, 0), 2);   // reversed
  EXPECT_EQ(ic_find_coordinate(list.data(), 7, 0, 1, -1, -1), -1);
  EXPECT_EQ(ic_find_coordinate(list.data(), 0, 0, 1, -1, -1), -1);
  EXPECT_EQ(ic_find_coordinate(list.data(), -1, 0, 2, -1, -1), 3); // absent: count
  EXPECT_EQ(ic_find_coordinate(list.data(), 1, 0, 2, -1, -1), 3);  // appended
  EXPECT_EQ(list[3].type, 1);
  EXPECT_EQ(list[4].type, 0);
  EXPECT_EQ(ic_find_coordinate(list.data(), -2, 2, 0, 1, -1), 1); // removed
  EXPECT_EQ(list[1].type, 3);
  EXPECT_EQ(list[2].type, 1);
  EXPECT_EQ(list[3].type, 0);
}

// A store of its own and a water molecule; the harness of the tests below.
class OptStore : public ::testing::Test {
protected:
  void SetUp() override {
    dic_open("", -64);
    char task[64] = {};
    std::strcpy(task, "OPTIMIZE");
    dic_put_array(rec::task, std::span<const char>(task, 64));
    molecule* mol = mol_alloc(3, 1);
    const int z[3] = {8, 1, 1};
    const double x[9] = {0, 0, 0.2, 0, 0.9, -0.4, 0, -0.7, -0.5};
    for (int a = 0; a < 3; ++a) {
      mol->z[a] = z[a];
      mol->charge[a] = z[a];
      mol->mass[a] = z[a] == 8 ? 15.99491 : 1.007825;
    }
    for (int i = 0; i < 9; ++i) mol->xyz[i] = x[i] * bohr;
    mol->frag_mult[0] = 1;
    mol->frag_count[0] = mol->frag_count[1] = 3;
    mol_save(rec::molecule.name, *mol);
    mem_free(mol);
    const std::int32_t natom[2] = {3, 3}, have[3] = {0, 0, 0};
    dic_put_array(rec::natom, natom);
    dic_put_array(rec::have_e, have);
    dic_put(rec::grid, 0);
    dic_put(rec::grid_adapt, 0);
  }
  void TearDown() override { dic_close(); }

  // Reads an `optimize` group (the text between "$optimize" and "$end").
  std::string read_options(const std::string& keys) {
    const std::string text = "$optimize " + keys + " $end\n";
    std::FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    std::rewind(f);
    const std::string out = capture_stdout([&] { opt_read_options(f); });
    std::fclose(f);
    return out;
  }

  // A stub engine: all-pairs springs about a reference water (bohr),
  // E = sum k (r - r0)^2 + offset, with its gradient and Hessian.
  void evaluate(double offset) {
    const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
    const double ref[9] = {0, 0, 0, 0, 1.43, -1.11, 0, -1.43, -1.11};
    const double k = 0.1;
    double e = offset;
    std::vector<double> g(9, 0.0), h(packed_size(9), 0.0);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < i; ++j) {
        double d[3], d0[3], r = 0, r0 = 0;
        for (int t = 0; t < 3; ++t) {
          d[t] = mol->xyz[3 * i + t] - mol->xyz[3 * j + t];
          d0[t] = ref[3 * i + t] - ref[3 * j + t];
          r += d[t] * d[t];
          r0 += d0[t] * d0[t];
        }
        r = std::sqrt(r), r0 = std::sqrt(r0);
        e += k * (r - r0) * (r - r0);
        for (int a = 0; a < 3; ++a) {
          g[3 * i + a] += 2 * k * (r - r0) * d[a] / r;
          g[3 * j + a] -= 2 * k * (r - r0) * d[a] / r;
          for (int b = 0; b < 3; ++b) {
            const double ua = d[a] / r, ub = d[b] / r;
            const double v = 2 * k * (ua * ub + (r - r0) / r * ((a == b) - ua * ub));
            for (int p : {i, j})
              for (int q : {i, j}) {
                const int row = 3 * p + a, col = 3 * q + b;
                if (row >= col) h[packed_slot(row, col)] += (p == q ? v : -v);
              }
          }
        }
      }
    dic_put(rec::energy, e);
    dic_alloc(rec::gradient, 9);
    dic_put_array(rec::gradient, std::span<const double>(g));
    dic_alloc(rec::hessian, static_cast<std::int64_t>(h.size()));
    dic_put_array(rec::hessian, std::span<const double>(h));
  }

  // Runs the internal steps; returns each call's output (the set-up first).
  std::vector<std::string> optimise(const std::function<double(int)>& offset,
                                    std::vector<int>* newgrid = nullptr) {
    std::vector<std::string> steps;
    dic_put(rec::opt_step, -1);
    for (int call = 0; call < 60; ++call) {
      steps.push_back(capture_stdout([] { opt_internal_step(); }));
      if (newgrid) newgrid->push_back(dic_get(rec::opt_newgrid));
      if (dic_get(rec::opt_exits)) break;
      evaluate(offset(call));
    }
    return steps;
  }
};

TEST_F(OptStore, StoredTargets) {
  const std::string out = read_options("fix=1,1,2,0,0,2,2,1,3,0 value=1.5,120");
  EXPECT_NE(out.find(" constrained variable: type=1 i=  1 j=  2 k=  0 l=  0, value=    1.500000, "
                     "    1.500000\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(dic_get(rec::opt_nfix), 2);
  double rfix[4];
  dic_read_at(rec::opt_rfix, 0, std::span<double>(rfix));
  EXPECT_EQ(rfix[0], 2.834588982868385);
  EXPECT_EQ(rfix[1], 2.0943951023931953);
  EXPECT_EQ(rfix[2], rfix[0]); // second values default to the targets
  ic_record kfix[2];
  dic_read_at(rec::opt_kfix, 0, std::span<ic_record>(kfix));
  EXPECT_EQ(kfix[1].type, 2);
  EXPECT_EQ(kfix[1].i, 1);
  EXPECT_EQ(kfix[1].j, 0);
  EXPECT_EQ(kfix[1].k, 2);
  EXPECT_EQ(kfix[1].l, -1);
  double trust[3];
  dic_get_array(rec::opt_trust, trust);
  EXPECT_EQ(trust[0], 0.2);
  EXPECT_EQ(trust[1], 0.0125);
  EXPECT_EQ(trust[2], 0.05);
}

TEST_F(OptStore, RefusedInput) {
  EXPECT_FATAL(read_options("fix=1,1,4,0,0"), "atom 4 outside the molecule of 3 atoms");
  EXPECT_FATAL(read_options("coordinates=6,1,2,0,0"), "type outside 1 to 5");
  EXPECT_FATAL(read_options("weight=1,0,1"), "weight 0 is not positive");
}

TEST_F(OptStore, GridRule) {
  dic_put(rec::grid, 1);
  opt_grid_rule(2e-3, 0);
  EXPECT_EQ(dic_get(rec::opt_loggmin), -2);
  EXPECT_EQ(dic_get(rec::opt_newgrid), 0);
  opt_grid_rule(9e-4, 1);
  EXPECT_EQ(dic_get(rec::opt_loggmin), -3);
  EXPECT_EQ(dic_get(rec::opt_newgrid), 1);
  EXPECT_EQ(dic_get(rec::grid_adapt), 1);
  opt_grid_rule(5e-4, 2); // the same decade
  EXPECT_EQ(dic_get(rec::opt_newgrid), 0);
  opt_grid_rule(0.5, 3); // more than a decade up: the bar is raised
  EXPECT_EQ(dic_get(rec::opt_loggmin), 0);
  EXPECT_EQ(dic_get(rec::grid_adapt), 0);
  dic_put(rec::grid, 0);
  opt_grid_rule(1e-6, 4); // a lower decade without a grid: nothing to adapt
  EXPECT_EQ(dic_get(rec::opt_newgrid), 0);
}

TEST_F(OptStore, NewGridSkipsUpdateAndTrustTest) {
  read_options("tolerance=1e-6");
  dic_put(rec::grid, 1);
  std::vector<int> newgrid;
  const auto steps = optimise([](int) { return 0.0; }, &newgrid);
  ASSERT_GE(steps.size(), 5u);
  int checked = 0;
  // newgrid[c] is what call c left: the evaluation after it used a new grid.
  for (std::size_t call = 2; call < steps.size(); ++call) {
    const bool after_new_grid = newgrid[call - 1] == 1;
    EXPECT_EQ(steps[call].find(" Hessian update:") == std::string::npos, after_new_grid) << call;
    EXPECT_EQ(steps[call].find(" trust test =") == std::string::npos, after_new_grid) << call;
    checked += after_new_grid;
  }
  EXPECT_GE(checked, 1);
  // The set-up asks the first evaluation for a grid.
  EXPECT_EQ(newgrid[0], 1);
}

TEST_F(OptStore, RiseHalvesThenWidens) {
  read_options("exact=1 tolerance=1e-6");
  // Exact Hessians predict the gradient well (|rho| < 0.25); the energy
  // rises at every evaluation.
  std::vector<double> radius;
  std::vector<std::string> steps;
  dic_put(rec::opt_step, -1);
  for (int call = 0; call < 6; ++call) {
    steps.push_back(capture_stdout([] { opt_internal_step(); }));
    double trust[3];
    dic_get_array(rec::opt_trust, trust);
    radius.push_back(trust[2]);
    if (dic_get(rec::opt_exits)) break;
    evaluate(0.1 * call);
  }
  ASSERT_GE(steps.size(), 4u);
  int checked = 0;
  for (std::size_t call = 2; call < steps.size(); ++call) {
    const auto at = steps[call].find(" trust test =");
    if (at == std::string::npos) continue;
    double rho = 0, r = 0;
    ASSERT_EQ(
        std::sscanf(steps[call].c_str() + at, " trust test =%lf, trust radius =%lf", &rho, &r), 2);
    if (std::fabs(rho) >= 0.25) continue;
    const double expected =
        std::min(std::max(radius[call - 1] * 0.5 * std::sqrt(2.0), 0.0125), 0.2);
    EXPECT_NEAR(r, expected, 1e-7) << call;
    ++checked;
  }
  EXPECT_GE(checked, 1);
}

} // namespace
} // namespace molvane
