// Tests of the basis functions at grid points: values against a direct evaluation of the
// contracted functions, derivatives against central differences, the component order, the
// screening and the function list, and the one-centre overlap of oxygen integrated on its grid.
//
// The direct evaluation reads the shell records (exponents and coefficients per shell), not the
// atom blocks that the routines use, and the harmonics from the explicit polynomials of
// tests/dft/data/solid_harmonics_polynomials.txt.
#include "chem/basis.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_exp.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"
#include "dft/harmonics/solid_harmonics.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::basis_library_file;
using testing::capture_stdout;

using basis_routine = int (*)(const basis_record&, const double*, const int*, std::span<double>,
                              std::span<int>, std::span<int>);
constexpr basis_routine routines[4] = {grid_basis_values, grid_basis_values_d1,
                                       grid_basis_values_d2, grid_basis_values_d3};
constexpr int components[4] = {1, 4, 10, 20};

// Derivative exponents of the 20 components in their order, and their names.
using exponents = std::array<int, 3>;
constexpr std::array<exponents, 20> component_exponents = {
    {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2},
     {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3}, {2, 1, 0},
     {2, 0, 1}, {1, 2, 0}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {1, 1, 1}}};
const char* const component_names[20] = {"",    "x",   "y",   "z",   "xx",  "yy",  "zz",
                                         "xy",  "xz",  "yz",  "xxx", "yyy", "zzz", "xxy",
                                         "xxz", "xyy", "yyz", "xzz", "yzz", "xyz"};

int component_of(const exponents& e) {
  return int(std::find(component_exponents.begin(), component_exponents.end(), e) -
             component_exponents.begin());
}

// --- The direct evaluation ---------------------------------------------------------------------

struct term {
  exponents e;
  long double c;
};

const std::vector<std::vector<term>>& harmonic_polynomials() {
  static const auto table = [] {
    std::vector<std::vector<term>> t(solid_harm_count(basis_max_l));
    std::ifstream in(MOLVANE_HARMONICS_REFERENCE);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      int l, m, a, b, c;
      std::string coefficient;
      fields >> l >> m >> a >> b >> c >> coefficient;
      if (l <= basis_max_l)
        t[solid_harm_index(l, m)].push_back(
            {{a, b, c}, std::strtold(coefficient.c_str(), nullptr)});
    }
    return t;
  }();
  return table;
}

long double power(long double v, int n) {
  long double p = 1;
  while (n-- > 0) p *= v;
  return p;
}

// Value of function `f` of the basis at `p`, and the size against which rounding is measured:
// the sum of the magnitudes of its terms, each primitive weighted by the condition of its
// exponential.
struct direct_value {
  long double value = 0, size = 0;
};

direct_value direct(const basis_record& basis, int f, const double* p) {
  const shell_record* sh = basis.shell;
  while (sh[1].first <= f) ++sh;
  const double* c = sh->position;
  const long double d[3] = {(long double)p[0] - c[0], (long double)p[1] - c[1],
                            (long double)p[2] - c[2]};
  const long double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  long double radial = 0, radial_size = 0;
  for (int k = 0; k < sh->n; ++k) {
    const long double e = sh->coef[0][k] * std::exp(-(long double)sh->exponent[k] * r2);
    radial += e;
    // exp(-alpha r^2) carries the rounding of its argument, relative alpha r^2 eps.
    radial_size += std::fabs(e) * (1 + sh->exponent[k] * r2);
  }
  long double s = 0, s_size = 0;
  for (const term& t : harmonic_polynomials()[sh->l * sh->l + (f - sh->first)]) {
    const long double v = t.c * power(d[0], t.e[0]) * power(d[1], t.e[1]) * power(d[2], t.e[2]);
    s += v;
    s_size += std::fabs(v);
  }
  return {radial * s, radial_size * s_size};
}

// --- Fixture: water and a scandium atom with def2-SVP and its JK fitting basis ------------------

// Bohr; scandium's fitting functions run to L = 6.
const std::vector<double> atoms_xyz = {0, 0,       0.2226,  0,   1.4309, -0.8867,
                                       0, -1.4309, -0.8867, 3.1, 0.4,    1.2};
const int atoms_z[] = {8, 1, 1, 21};

class BasisValuesTest : public testing::store_test {
protected:
  void SetUp() override {
    testing::store_test::SetUp();
    mol_.reset(mol_alloc(4, 1));
    for (int a = 0; a < 4; ++a) {
      mol_->z[a] = atoms_z[a];
      mol_->charge[a] = atoms_z[a];
      std::copy(atoms_xyz.begin() + 3 * a, atoms_xyz.begin() + 3 * a + 3, mol_->xyz + 3 * a);
    }
    const std::string file = basis_library_file("def2-svp-jk.in");
    capture_stdout([&] {
      orbital_ = basis_setup(file, "basis", *mol_, 0, 0, 0);
      fit_ = basis_setup(file, "basis2", *mol_, 0, 0, 1);
    });
  }
  void TearDown() override {
    fit_.reset();
    orbital_.reset();
    mol_.reset();
    testing::store_test::TearDown();
  }

  pool_ptr<molecule> mol_;
  pool_ptr<basis_record> orbital_, fit_;
};

// The output of one call.
struct point_values {
  int count = 0, c = 0;
  std::vector<double> values;
  std::vector<int> functions, starts;
  const double* of(int entry) const { return values.data() + c * entry; }
};

point_values evaluate(const basis_record& basis, int order, const double* p,
                      const std::vector<int>& neighbours) {
  point_values out;
  out.c = components[order];
  out.values.assign(std::size_t(out.c) * basis.nbasis, 0.0);
  out.functions.assign(basis.nbasis, -1);
  out.starts.assign(neighbours.size(), -1);
  out.count = routines[order](basis, p, neighbours.data(), out.values, out.functions, out.starts);
  return out;
}

std::vector<int> all_atoms(int atoms) {
  std::vector<int> list(atoms + 1);
  for (int a = 0; a < atoms; ++a) list[a] = a;
  list[atoms] = -1;
  return list;
}

std::vector<std::array<double, 3>> random_points(int count, double spread, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-spread, spread);
  std::uniform_int_distribution<int> atom(0, 3);
  std::vector<std::array<double, 3>> points(count);
  for (auto& p : points) {
    const int a = atom(gen);
    for (int k = 0; k < 3; ++k) p[k] = atoms_xyz[3 * a + k] + u(gen);
  }
  return points;
}

// The block exponential against std::exp: within 2 ulp over its domain [-708, 0], with the ends,
// zero and the points where the reduction changes its integer; arguments below -708 give
// exp(-708). Odd block lengths take the loops' remainders.
TEST(GridExpBlock, AgreesWithStdExp) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> wide(-708.0, 0.0), near(-40.0, 0.0);
  std::vector<double> x = {0.0,
                           -0.0,
                           -708.0,
                           -1e-300,
                           -0.5 * std::log(2.0),
                           -1.5 * std::log(2.0),
                           -30.5 * std::log(2.0),
                           -707.99999};
  for (int i = 0; i < 200001; ++i) x.push_back(i % 2 ? wide(rng) : near(rng));
  std::vector<double> y(x.size());
  grid_exp_block(x.data(), y.data(), int(x.size()));
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double e = std::exp(x[i]);
    worst = std::max(worst, std::fabs(y[i] - e) / e);
  }
  EXPECT_LE(worst, 4.5e-16);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[1], 1.0);
  const double below[3] = {-709.0, -1e6, -745.5};
  double out[3];
  grid_exp_block(below, out, 3);
  for (double v : out) EXPECT_EQ(v, y[2]);
  std::vector<double> in_place(x.begin(), x.begin() + 7);
  grid_exp_block(in_place.data(), in_place.data(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(in_place[i], y[i]);
}

// Every listed value equals the direct evaluation of its contracted function, for every L the
// two basis sets hold (0 to 6), from every routine.
TEST_F(BasisValuesTest, ValuesEqualTheContractedFunctions) {
  if (!mp_master()) return;
  const std::vector<int> neighbours = all_atoms(4);
  for (basis_record* basis : {orbital_.get(), fit_.get()}) {
    basis_shell_extents(*basis, 1e-300); // every primitive, as in the direct sum
    std::set<int> seen_l;
    for (const auto& p : random_points(40, 2.5, 3)) {
      for (int order = 0; order < 4; ++order) {
        const point_values v = evaluate(*basis, order, p.data(), neighbours);
        ASSERT_GT(v.count, 0);
        for (int k = 0; k < v.count; ++k) {
          const direct_value ref = direct(*basis, v.functions[k], p.data());
          EXPECT_NEAR(v.of(k)[0], double(ref.value), 2e-14 * double(ref.size) + 1e-300)
              << "function " << v.functions[k] << " order " << order;
          const shell_record* sh = basis->shell;
          while (sh[1].first <= v.functions[k]) ++sh;
          seen_l.insert(sh->l);
        }
      }
    }
    EXPECT_EQ(*seen_l.rbegin(), basis->lmax);
    EXPECT_EQ(basis->lmax, basis == fit_.get() ? 6 : 3);
    EXPECT_EQ(int(seen_l.size()), basis->lmax + 1);
  }
}

// Each derivative component is the central difference (fourth order) of the component one order
// lower, taken from the next routine down, and the lower components of every routine agree.
TEST_F(BasisValuesTest, DerivativesAreCentralDifferences) {
  if (!mp_master()) return;
  const std::vector<int> neighbours = all_atoms(4);
  for (basis_record* basis : {orbital_.get(), fit_.get()}) {
    basis_shell_extents(*basis, 1e-300); // nothing screened
    const double h = 2e-4;
    for (const auto& p : random_points(12, 2.0, 5)) {
      const point_values top = evaluate(*basis, 3, p.data(), neighbours);
      // The size of each function's components, against which rounding is measured.
      std::vector<double> scale(top.count, 0.0);
      for (int k = 0; k < top.count; ++k)
        for (int c = 0; c < 20; ++c) scale[k] = std::max(scale[k], std::fabs(top.of(k)[c]));
      for (int order = 0; order < 3; ++order) {
        const point_values low = evaluate(*basis, order, p.data(), neighbours);
        ASSERT_EQ(low.count, top.count);
        for (int k = 0; k < top.count; ++k)
          for (int c = 0; c < low.c; ++c) EXPECT_NEAR(low.of(k)[c], top.of(k)[c], 1e-13 * scale[k]);
      }
      for (int order = 1; order <= 3; ++order) {
        // Components of this order from the routine one order down, at p +- h, p +- 2h.
        std::array<point_values, 4> moved[3];
        for (int a = 0; a < 3; ++a)
          for (int s = 0; s < 4; ++s) {
            std::array<double, 3> q = p;
            q[a] += (s < 2 ? -1 : 1) * (s == 0 || s == 3 ? 2 : 1) * h;
            moved[a][s] = evaluate(*basis, order - 1, q.data(), neighbours);
            ASSERT_EQ(moved[a][s].count, top.count);
          }
        const int first = order == 1   ? 1
                          : order == 2 ? 4
                                       : 10,
                  last = first + (order + 1) * (order + 2) / 2;
        for (int k = 0; k < top.count; ++k) {
          // Far out in a tight function's tail the differences lose all precision; what is
          // below 1e-14 there plays no part.
          const double tolerance = 1e-7 * scale[k] + 1e-14;
          for (int c = first; c < last; ++c) {
            const exponents e = component_exponents[c];
            for (int a = 0; a < 3; ++a) {
              if (e[a] == 0) continue;
              exponents lower = e;
              --lower[a];
              const int lc = component_of(lower);
              const double fd = (moved[a][0].of(k)[lc] - 8 * moved[a][1].of(k)[lc] +
                                 8 * moved[a][2].of(k)[lc] - moved[a][3].of(k)[lc]) /
                                (12 * h);
              EXPECT_NEAR(top.of(k)[c], fd, tolerance)
                  << "function " << top.functions[k] << " component " << component_names[c];
            }
          }
        }
      }
    }
  }
}

// One s primitive, phi = a exp(-alpha r^2): every component in the documented order against the
// closed forms of the Gaussian's derivatives.
TEST_F(BasisValuesTest, ComponentOrderOfAnSPrimitive) {
  if (!mp_master()) return;
  // Hydrogen 1's second s shell has one primitive.
  const shell_record* sh = orbital_->atom_shell[1];
  while (!(sh->l == 0 && sh->n == 1)) ++sh;
  ASSERT_LT(sh, orbital_->atom_shell[2]);
  const double alpha = sh->exponent[0], a = sh->coef[0][0];
  const double d[3] = {0.31, -0.47, 0.83};
  const double p[3] = {atoms_xyz[3] + d[0], atoms_xyz[4] + d[1], atoms_xyz[5] + d[2]};
  const point_values v = evaluate(*orbital_, 3, p, all_atoms(4));
  const int k =
      int(std::find(v.functions.begin(), v.functions.end(), sh->first) - v.functions.begin());
  ASSERT_LT(k, v.count);
  const double phi = a * std::exp(-alpha * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
  for (int c = 0; c < 20; ++c) {
    // d/dx_i d/dx_j ... of exp(-alpha r^2) from the derivative exponents of the component.
    const exponents e = component_exponents[c];
    std::vector<int> axes;
    for (int ax = 0; ax < 3; ++ax)
      for (int t = 0; t < e[ax]; ++t) axes.push_back(ax);
    double expected = phi;
    const double m2a = -2 * alpha;
    if (axes.size() == 1) expected *= m2a * d[axes[0]];
    if (axes.size() == 2)
      expected *= m2a * m2a * d[axes[0]] * d[axes[1]] + (axes[0] == axes[1] ? m2a : 0.0);
    if (axes.size() == 3) {
      const int i = axes[0], j = axes[1], l = axes[2];
      const double delta = (i == j ? d[l] : 0.0) + (i == l ? d[j] : 0.0) + (j == l ? d[i] : 0.0);
      expected *= m2a * m2a * m2a * d[i] * d[j] * d[l] + m2a * m2a * delta;
    }
    EXPECT_NEAR(v.of(k)[c], expected, 1e-15 * std::fabs(phi) * 8) << component_names[c];
  }
}

// At an atom's centre everything is finite, the s functions have zero gradient and the p
// functions vanish.
TEST_F(BasisValuesTest, PointAtACentre) {
  if (!mp_master()) return;
  for (const basis_record* basis : {orbital_.get(), fit_.get()}) {
    const point_values v = evaluate(*basis, 3, atoms_xyz.data(), all_atoms(4));
    for (int k = 0; k < v.count; ++k) {
      for (int c = 0; c < 20; ++c) EXPECT_TRUE(std::isfinite(v.of(k)[c]));
      const shell_record* sh = basis->shell;
      while (sh[1].first <= v.functions[k]) ++sh;
      if (sh->atom != 0) continue;
      if (sh->l == 0) {
        for (int c = 1; c < 4; ++c) EXPECT_EQ(v.of(k)[c], 0.0);
      }
      if (sh->l == 1) {
        EXPECT_EQ(v.of(k)[0], 0.0);
      }
    }
  }
}

TEST_F(BasisValuesTest, PointBeyondEveryExtentListsNothing) {
  if (!mp_master()) return;
  const double p[3] = {60, -40, 50};
  for (int order = 0; order < 4; ++order) {
    const point_values v = evaluate(*fit_, order, p, all_atoms(4));
    EXPECT_EQ(v.count, 0);
    EXPECT_EQ(v.starts, std::vector<int>(5, 0));
  }
}

// With a threshold t, a function is listed exactly when one of its primitives reaches the point
// (exp(-alpha r^2) >= t); the list is ascending, grouped by neighbour with the start offsets, and
// holds only the neighbours' functions.
TEST_F(BasisValuesTest, ScreeningAndTheFunctionList) {
  if (!mp_master()) return;
  for (basis_record* basis : {orbital_.get(), fit_.get()}) {
    const double threshold = 1e-8;
    basis_shell_extents(*basis, threshold);
    const std::vector<double> extents(basis->atom_extent, basis->atom_extent + 4);
    int listed = 0, left_out = 0;
    for (const auto& p : random_points(300, 9.0, 7)) {
      // A neighbour list as the walker makes it: atom 0's shell through the point.
      const double r = std::hypot(p[0] - atoms_xyz[0], p[1] - atoms_xyz[1], p[2] - atoms_xyz[2]);
      std::vector<int> neighbours(5);
      int owner = 0;
      const int n = grid_neighbour_atoms(atoms_xyz, extents, 0, r, neighbours, owner);
      for (int order = 0; order < 4; order += 3) {
        const point_values v = evaluate(*basis, order, p.data(), neighbours);
        EXPECT_TRUE(std::is_sorted(v.functions.begin(), v.functions.begin() + v.count));
        EXPECT_EQ(v.starts[n], v.count);
        std::set<int> in_list(v.functions.begin(), v.functions.begin() + v.count);
        EXPECT_EQ(int(in_list.size()), v.count);
        for (int j = 0; j < n; ++j) {
          const int atom = neighbours[j];
          for (int e = v.starts[j]; e < v.starts[j + 1]; ++e) {
            EXPECT_GE(v.functions[e], basis->atom_first[atom]);
            EXPECT_LT(v.functions[e], basis->atom_first[atom + 1]);
          }
          for (const shell_record* sh = basis->atom_shell[atom]; sh < basis->atom_shell[atom + 1];
               ++sh) {
            const double r2 = std::pow(p[0] - sh->position[0], 2) +
                              std::pow(p[1] - sh->position[1], 2) +
                              std::pow(p[2] - sh->position[2], 2);
            bool reaches = false;
            for (int k = 0; k < sh->n; ++k) reaches |= std::exp(-sh->exponent[k] * r2) >= threshold;
            for (int q = 0; q <= 2 * sh->l; ++q) {
              EXPECT_EQ(in_list.count(sh->first + q) == 1, reaches)
                  << "function " << sh->first + q << " at r^2 = " << r2;
              (reaches ? listed : left_out) += 1;
            }
          }
        }
      }
    }
    EXPECT_GT(listed, 1000);
    EXPECT_GT(left_out, 1000);
  }
}

// The one-centre overlap block of oxygen in water/def2-SVP integrated on oxygen's product grid
// (200 radial shells x 5810 points, no partition), with the points dealt to the nodes and the
// sums collected, equals the analytic block.
TEST_F(BasisValuesTest, OxygenOverlapOnItsGridEqualsTheAnalyticBlock) {
  constexpr int nf = 14;
  std::vector<double> reference;
  {
    std::ifstream in(MOLVANE_GRID_OVERLAP_REFERENCE);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      double v;
      while (fields >> v) reference.push_back(v);
    }
  }
  ASSERT_EQ(reference.size(), std::size_t(nf * nf));

  // Water alone, its orbital basis on every node.
  pool_ptr<molecule> water(mol_alloc(3, 1));
  for (int a = 0; a < 3; ++a) {
    water->z[a] = atoms_z[a];
    water->charge[a] = atoms_z[a];
    std::copy(atoms_xyz.begin() + 3 * a, atoms_xyz.begin() + 3 * a + 3, water->xyz + 3 * a);
  }
  if (mp_master()) {
    capture_stdout([&] {
      pool_ptr<basis_record> b =
          basis_setup(basis_library_file("def2-svp.in"), "basis", *water, 0, 0, 0);
      basis_save("Basis", *b);
    });
  }
  pool_ptr<basis_record> basis(basis_load(true, "Basis", *water));
  ASSERT_EQ(basis->atom_first[1], nf);
  basis_shell_extents(*basis, 1e-20);

  pool_ptr<grid_record> grid(grid_alloc(3, 200));
  grid->nradial[0] = 200;
  grid->size[0] = 5.0;
  const std::vector<double> xyz(water->xyz, water->xyz + 9);
  grid_orientation(std::span<double, 9>(grid->frame, 9), xyz, 0);
  for (int s = 0; s < 200; ++s) grid->shell_angular[2 * s] = grid->shell_angular[2 * s + 1] = 5810;
  grid_set_views(*grid);

  std::vector<double> overlap(nf * nf, 0.0), values(basis->nbasis);
  std::vector<int> functions(basis->nbasis), starts(4);
  const std::vector<double> extents(basis->atom_extent, basis->atom_extent + 3);
  for (grid_walker walk(*grid, 0, xyz, extents); walk.next();) {
    const grid_shell& s = walk.shell();
    for (int i = s.node_first; i < s.size; i += s.node_step) {
      grid_basis_values(*basis, s.points + 3 * i, s.neighbours, values, functions, starts);
      const double w = s.weights[i];
      for (int k = starts[s.owner]; k < starts[s.owner + 1]; ++k)
        for (int l = starts[s.owner]; l <= k; ++l)
          overlap[functions[k] * nf + functions[l]] += w * values[k] * values[l];
    }
  }
  mp_sum(overlap.data(), nf * nf);
  if (!mp_master()) return;
  for (int k = 0; k < nf; ++k)
    for (int l = 0; l <= k; ++l)
      EXPECT_NEAR(overlap[k * nf + l], reference[k * nf + l], 1e-9) << k << ", " << l;
}

} // namespace
} // namespace molvane
