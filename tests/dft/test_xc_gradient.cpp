// Tests of the exchange-correlation nuclear gradient on water/def2-SVP: the point kernels against
// central differences when one atom moves with the point held, the translation rule, the drivers
// against central differences of the integrated energy on the moving grid (frames fixed), zero
// sums over the atoms, a single atom, the closed-shell rule, independent sets, the excited form
// and results equal on 1, 2 and 3 processes.
#include "chem/basis.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/partition_weights.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc_integration/grid_construct.h"
#include "dft/xc_integration/xc_gradient.h"
#include "dft/xc_integration/xc_scf.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/dft/xc_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

class XcGradient : public store_test {};

// ---- Point kernels (node 0) --------------------------------------------------------------------

// Basis values up to second derivatives at a fixed point for every atom of the molecule.
struct point_values {
  std::vector<double> values;
  std::vector<int> functions, starts;
  int B = 0;
};

point_values values_at(const basis_record& basis, const double* point, int atoms) {
  point_values v;
  std::vector<int> neighbours(atoms + 1, -1);
  for (int a = 0; a < atoms; ++a) neighbours[a] = a;
  v.values.resize(10 * std::size_t(basis.nbasis) + 1);
  v.functions.resize(basis.nbasis + 1);
  v.starts.resize(atoms + 1);
  grid_basis_values_d2(basis, point, neighbours.data(), v.values, v.functions, v.starts);
  v.B = atoms;
  return v;
}

const double test_point[3] = {0.31, -0.42, 0.55};

// Spin variables and slots of one density at the point: the matrix kernel on `Basis` or the
// fitted kernel on `Basis2`.
struct density_case {
  const char* name;
  bool fitted;
  int kind;
};

TEST_F(XcGradient, DensitySlotsAreTheDerivativesWhenAnAtomMoves) {
  xc_store_setup(water(), pbe());
  if (!mp_master()) return;
  for (const density_case c :
       {density_case{"matrix, kind 0", false, 0}, density_case{"matrix, kind 1", false, 1},
        density_case{"fitted, kind 0", true, 0}, density_case{"fitted, kind 1", true, 1}}) {
    SCOPED_TRACE(c.name);
    const pool_ptr<molecule> mol = load_molecule();
    const pool_ptr<basis_record> basis(
        basis_load(false, c.fitted ? rec::basis2.name : rec::basis.name, *mol));
    basis_shell_extents(*basis, 1e-30);
    const std::size_t n = basis->nbasis;
    const double scale = c.fitted ? 1.0 : 0.3;
    const std::vector<double> coefficients =
        random_values(c.fitted ? n : n * (n + 1) / 2, 7, -scale, scale);
    const int atoms = mol->atoms;
    const auto variables = [&](double* var, double* slots) {
      const point_values v = values_at(*basis, test_point, atoms);
      if (c.fitted)
        grid_fit_density_nuclear_derivs(c.kind, coefficients.data(), v.values.data(), 10,
                                        v.functions.data(), v.starts.data(), v.B, var, slots);
      else
        grid_density_nuclear_derivs(c.kind, coefficients.data(), v.values.data(), 10,
                                    v.functions.data(), v.starts.data(), v.B, var, slots);
    };
    std::vector<double> slots(24 * atoms), scratch(24 * atoms);
    double var[4];
    variables(var, slots.data());
    // Fourth-order central differences.
    const double h = 1e-3;
    for (int k = 0; k < atoms; ++k)
      for (int d = 0; d < 3; ++d) {
        double at[4][4];
        const double steps[4] = {2 * h, h, -h, -2 * h};
        for (int j = 0; j < 4; ++j) {
          mol->xyz[3 * k + d] += steps[j];
          variables(at[j], scratch.data());
          mol->xyz[3 * k + d] -= steps[j];
        }
        for (int e = 0; e < (c.kind == 0 ? 1 : 4); ++e) {
          const double fd = (-at[0][e] + 8 * at[1][e] - 8 * at[2][e] + at[3][e]) / (12 * h);
          EXPECT_NEAR(slots[24 * k + 8 * d + e], fd, 1e-7 * std::max(1.0, std::fabs(fd)))
              << "atom " << k << " direction " << d << " slot " << e;
        }
      }
    if (c.kind == 0) {
      for (int e = 1; e < 4; ++e) EXPECT_EQ(var[e], 0.0);
    }
  }
}

// The weight derivatives of the atoms that do not own the point (point held), and the owner's
// entry after the translation rule: the owner moving together with the point.
TEST_F(XcGradient, PartitionWeightDerivativesAndTheTranslationRule) {
  xc_store_setup(water(), pbe());
  if (!mp_master()) return;
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> basis(basis_load(false, rec::basis.name, *mol));
  basis_shell_extents(*basis, 1e-30);
  const int atoms = mol->atoms;
  std::vector<int> neighbours(atoms + 1, -1);
  for (int a = 0; a < atoms; ++a) neighbours[a] = a;
  for (int o = 0; o < atoms; ++o) {
    SCOPED_TRACE("owner " + std::to_string(o));
    // The point 0.6 bohr from its owner.
    double point[3] = {mol->xyz[3 * o] + 0.2, mol->xyz[3 * o + 1] - 0.4, mol->xyz[3 * o + 2] + 0.4};
    const auto weight = [&](double* wgrad) {
      const point_values v = values_at(*basis, point, atoms);
      double w = 2.0;
      grid_partition_weight(w, *basis, v.values.data(), 10, neighbours.data(), v.starts.data(),
                            v.functions.data(), atoms, o, wgrad);
      return w;
    };
    std::vector<double> wgrad(3 * atoms), scratch(3 * atoms);
    const double w0 = weight(wgrad.data());
    EXPECT_GT(w0, 0.0);
    EXPECT_LT(w0, 2.0);
    grid_fill_owner_gradient(atoms, o, wgrad.data(), 1);
    const double h = 1e-5;
    for (int k = 0; k < atoms; ++k)
      for (int d = 0; d < 3; ++d) {
        const auto move = [&](double step) {
          mol->xyz[3 * k + d] += step;
          if (k == o) point[d] += step;
        };
        move(h);
        const double plus = weight(scratch.data());
        move(-2 * h);
        const double minus = weight(scratch.data());
        move(h);
        EXPECT_NEAR(wgrad[3 * k + d], (plus - minus) / (2 * h), 1e-8)
            << "atom " << k << " direction " << d;
      }
  }
}

TEST_F(XcGradient, TranslationRuleFillsTheOwnerAtAnyStride) {
  std::vector<double> a = {1, 2, 3, 99, 99, 99, 4, 5, 6, -1, -2, -7};
  grid_fill_owner_gradient(4, 1, a.data(), 1);
  EXPECT_EQ(std::vector<double>(a.begin() + 3, a.begin() + 6), (std::vector<double>{-4, -5, -2}));
  std::vector<double> slots(3 * 3 * 8, 0.0);
  for (int k = 0; k < 3; ++k)
    for (int d = 0; d < 3; ++d) slots[(3 * k + d) * 8] = 10 * k + d + 1;
  grid_fill_owner_gradient(3, 0, slots.data(), 8);
  for (int d = 0; d < 3; ++d) EXPECT_EQ(slots[8 * d], -(11 + d) - (21 + d));
  EXPECT_EQ(slots[1], 0.0);
}

// The excited-state point value f(d0) + f'.d1 + 1/4 d2.f''.d2 at a held point: its derivative
// when one atom moves.
TEST_F(XcGradient, ExcitedTermsAreTheDerivativesOfThePointValue) {
  xc_store_setup(water(), pbe());
  if (!mp_master()) return;
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> fit(basis_load(false, rec::basis2.name, *mol));
  basis_shell_extents(*fit, 1e-30);
  const std::size_t n = fit->nbasis;
  std::vector<double> atomic(n);
  dic_get_array(rec::atomic_d, std::span<double>(atomic));
  const int atoms = mol->atoms;
  for (const functional_record& functional : {slater(), pbe()}) {
    const int kind = functional.kind;
    SCOPED_TRACE("kind " + std::to_string(kind));
    // d0 alpha and beta near the atomic density; d1, d2 small random densities.
    std::vector<std::vector<double>> d(6, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
      d[0][i] = 0.5 * atomic[i];
      d[1][i] = 0.4 * atomic[i];
    }
    for (int j = 2; j < 6; ++j) d[j] = random_values(n, 20 + j, -0.02, 0.02);
    const auto point_value = [&](double* xgrad) {
      const point_values v = values_at(*fit, test_point, atoms);
      double u[6][4];
      std::vector<std::vector<double>> slots(6, std::vector<double>(24 * atoms));
      for (int j = 0; j < 6; ++j)
        grid_fit_density_nuclear_derivs(kind, d[j].data(), v.values.data(), 10, v.functions.data(),
                                        v.starts.data(), v.B, u[j], slots[j].data());
      xc_blocks f{};
      double ex, ec;
      xc_evaluate(functional, u[0], u[1], ex, ec, f.fa, f.fb, f.saa, f.sab, f.sbb, f.taaa, f.taab,
                  f.tabb, f.tbbb, 3, 1e-7);
      if (xgrad) {
        const double* s[6] = {slots[0].data(), slots[1].data(), slots[2].data(),
                              slots[3].data(), slots[4].data(), slots[5].data()};
        xc_excited_gradient_terms(kind, f, u[2], u[3], u[4], u[5], s, atoms, xgrad);
      }
      return xc_excited_energy_density(kind, ex, ec, f, u[2], u[3], u[4], u[5]);
    };
    std::vector<double> xgrad(3 * atoms);
    point_value(xgrad.data());
    const double h = 1e-4;
    for (int k = 0; k < 3 * atoms; ++k) {
      mol->xyz[k] += h;
      const double plus = point_value(nullptr);
      mol->xyz[k] -= 2 * h;
      const double minus = point_value(nullptr);
      mol->xyz[k] += h;
      const double fd = (plus - minus) / (2 * h);
      EXPECT_NEAR(xgrad[k], fd, 1e-7 * std::max(1.0, std::fabs(fd))) << "coordinate " << k;
    }
  }
}

// ---- Drivers (collective) --------------------------------------------------------------------

// Water on a small uniform grid with both kinds of point weights, psi4's PBE density as Da and a
// perturbed copy as Db, the fitted densities da (atomic) and db (perturbed).
struct water_state {
  int atoms = 0;
  std::size_t nbasis = 0, nfit = 0;
  std::vector<double> Da, Db, da, db;
};

water_state water_setup(const functional_record& functional) {
  xc_store_setup(water(), functional);
  set_uniform_grid(110, 50);
  water_state s;
  s.atoms = [] {
    int n = mp_master() ? dic_get_first(rec::natom) : 0;
    mp_bcast(&n, 1);
    return n;
  }();
  s.nbasis = std::size_t(shared_int(rec::nbasis));
  s.nfit = std::size_t(shared_int(rec::nfit));
  const std::size_t packed = s.nbasis * (s.nbasis + 1) / 2;
  s.Da.assign(packed, 0.0);
  if (mp_master()) s.Da = read_psi4_density().da;
  mp_bcast(s.Da.data(), std::int64_t(packed));
  s.Db = s.Da;
  const std::vector<double> noise = random_values(packed, 3, -0.002, 0.002);
  for (std::size_t k = 0; k < packed; ++k) s.Db[k] = 0.9 * s.Da[k] + noise[k];
  s.da = shared_doubles(rec::fit_da, s.nfit);
  s.db = s.da;
  const std::vector<double> fit_noise = random_values(s.nfit, 5, -0.01, 0.01);
  for (std::size_t k = 0; k < s.nfit; ++k) s.db[k] = 0.8 * s.da[k] + fit_noise[k];
  master_write(rec::da, s.Da);
  master_write(rec::db, s.Db);
  master_write(rec::fit_db, s.db);
  return s;
}

void set_closed(int closed) {
  if (mp_master()) dic_put(rec::closed, closed);
}

// Ex + Ec integrated by the SCF integrator of the route at the stored geometry, with the point
// weights rebuilt for it (the Grid's frames and sizes stay).
double route_energy(bool fitted, std::size_t packed) {
  if (fitted) {
    grid_construct_weights_fit();
    grid_xc_fit_scf();
  } else {
    grid_construct_weights();
    master_write(rec::fa, std::vector<double>(packed, 0.0));
    master_write(rec::fb, std::vector<double>(packed, 0.0));
    grid_xc_fock();
  }
  double e = mp_master() ? dic_get(rec::e_x) + dic_get(rec::e_c) : 0.0;
  mp_bcast(&e, 1);
  return e;
}

// The route's gradient added to a stored start vector, returned without it.
std::vector<double> route_gradient(bool fitted, int atoms) {
  const std::vector<double> start = random_values(3 * std::size_t(atoms), 9, -1.0, 1.0);
  master_write(rec::gradient, start);
  if (fitted)
    grid_xc_gradient_fit();
  else
    grid_xc_gradient();
  std::vector<double> g = shared_doubles(rec::gradient, start.size());
  for (std::size_t k = 0; k < g.size(); ++k) g[k] -= start[k];
  return g;
}

struct driver_case {
  const char* name;
  bool fitted;
  bool pbe;
  int closed;
};

TEST_F(XcGradient, DriversAreTheDerivativesOfTheIntegratedEnergy) {
  cross_run across("drivers");
  for (const driver_case c : {driver_case{"fitted-pbe-open", true, true, 0},
                              driver_case{"fitted-slater-closed", true, false, 1},
                              driver_case{"matrix-pbe-open", false, true, 0},
                              driver_case{"matrix-slater-closed", false, false, 1}}) {
    SCOPED_TRACE(c.name);
    const water_state s = water_setup(c.pbe ? pbe() : slater());
    set_closed(c.closed);
    const std::size_t packed = s.nbasis * (s.nbasis + 1) / 2;
    const std::vector<double> g = route_gradient(c.fitted, s.atoms);
    across.check(c.name, g, 1e-10);
    for (int d = 0; d < 3; ++d) {
      double sum = 0.0;
      for (int a = 0; a < s.atoms; ++a) sum += g[3 * a + d];
      EXPECT_NEAR(sum, 0.0, 1e-10) << "direction " << d;
    }
    // Oxygen z, hydrogen 1 y and z, hydrogen 2 x (zero by symmetry of the plane).
    const double h = 1e-4;
    for (const int k : {2, 4, 5, 6}) {
      double e[2];
      for (int side = 0; side < 2; ++side) {
        if (mp_master()) {
          pool_ptr<molecule> mol = load_molecule();
          mol->xyz[k] += side == 0 ? h : -h;
          mol_save(rec::molecule.name, *mol);
        }
        e[side] = route_energy(c.fitted, packed);
        if (mp_master()) {
          pool_ptr<molecule> mol = load_molecule();
          mol->xyz[k] -= side == 0 ? h : -h;
          mol_save(rec::molecule.name, *mol);
        }
      }
      EXPECT_NEAR(g[k], (e[0] - e[1]) / (2 * h), 2e-7) << "coordinate " << k;
    }
  }
}

// A closed-shell run evaluates one spin: the same gradient as the open-shell run whose beta
// density equals the alpha one.
TEST_F(XcGradient, ClosedShellEqualsEqualSpins) {
  for (const bool fitted : {true, false}) {
    SCOPED_TRACE(fitted ? "fitted" : "matrix");
    water_state s = water_setup(pbe());
    master_write(rec::db, s.Da);
    master_write(rec::fit_db, s.da);
    set_closed(1);
    const std::vector<double> closed = route_gradient(fitted, s.atoms);
    set_closed(0);
    const std::vector<double> open = route_gradient(fitted, s.atoms);
    for (std::size_t k = 0; k < closed.size(); ++k) EXPECT_NEAR(closed[k], open[k], 1e-12);
  }
}

TEST_F(XcGradient, SingleAtomHasExactlyZeroGradient) {
  xc_store_setup(xyz_molecule{{8}, {0.1, -0.2, 0.3}}, pbe());
  set_uniform_grid(50, 26);
  // A density matrix with a positive diagonal.
  const int n = shared_int(rec::nbasis);
  std::vector<double> D = random_values(std::size_t(n) * (n + 1) / 2, 13, -0.05, 0.05);
  for (int i = 0; i < n; ++i) D[i * (i + 1) / 2 + i] = 0.5 + 0.01 * i;
  master_write(rec::da, D);
  for (const bool fitted : {true, false}) {
    const std::vector<double> g = route_gradient(fitted, 1);
    for (const double x : g) EXPECT_EQ(x, 0.0);
  }
}

// Two sets in one call: each the gradient of its own densities, added to the caller's array;
// the excited form with d1 = d2 = 0 is the ground-state gradient.
TEST_F(XcGradient, SetsAreIndependentAndTheExcitedFormReduces) {
  const water_state s = water_setup(pbe());
  cross_run across("sets");
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const std::vector<double> partition = shared_doubles(rec::atomic_d, s.nfit);
  const std::size_t n = s.nfit, n3 = 3 * std::size_t(s.atoms);
  std::vector<double> alpha(2 * n), beta(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    alpha[k] = s.da[k];
    beta[k] = s.db[k];
    alpha[n + k] = s.db[k];
    beta[n + k] = 1.1 * s.da[k];
  }
  const functional_record f = pbe();
  std::vector<double> both = random_values(2 * n3, 4, -1.0, 1.0);
  const std::vector<double> start = both;
  grid_xc_gradient_fit_args(*mol, *fit, *grid, alpha.data(), beta.data(), partition.data(),
                            both.data(), f, 2, 0);
  for (int set = 0; set < 2; ++set) {
    std::vector<double> one(n3, 0.0);
    grid_xc_gradient_fit_args(*mol, *fit, *grid, alpha.data() + set * n, beta.data() + set * n,
                              partition.data(), one.data(), f, 1, 0);
    across.check("set" + std::to_string(set), one, 1e-10);
    if (mp_master()) {
      for (std::size_t k = 0; k < n3; ++k)
        EXPECT_NEAR(both[set * n3 + k] - start[set * n3 + k], one[k], 1e-13);
    }
    if (set == 0 && mp_master()) {
      double largest = 0.0;
      for (const double x : one) largest = std::max(largest, std::fabs(x));
      EXPECT_GT(largest, 1e-3);
    }
  }
  // Excited form: d1 = d2 = 0 gives the ground state; two sets of d1, d2 each their own.
  const std::vector<double> zero(2 * n, 0.0);
  std::vector<double> excited(2 * n3, 0.0), ground(2 * n3, 0.0);
  grid_xc_gradient_excited(*mol, *fit, *grid, alpha.data(), beta.data(), zero.data(), zero.data(),
                           zero.data(), zero.data(), partition.data(), excited.data(), f, 2, 0);
  grid_xc_gradient_fit_args(*mol, *fit, *grid, alpha.data(), beta.data(), partition.data(),
                            ground.data(), f, 2, 0);
  if (mp_master()) {
    for (std::size_t k = 0; k < 2 * n3; ++k) EXPECT_NEAR(excited[k], ground[k], 1e-13);
  }
  std::vector<double> d1 = random_values(2 * n, 31, -0.01, 0.01),
                      d2 = random_values(2 * n, 32, -0.01, 0.01);
  std::vector<double> pair(2 * n3, 0.0);
  grid_xc_gradient_excited(*mol, *fit, *grid, alpha.data(), beta.data(), d1.data(), d2.data(),
                           d2.data(), d1.data(), partition.data(), pair.data(), f, 2, 0);
  across.check("excited", pair, 1e-10);
  // Every set of both drivers sums to zero over the atoms.
  if (mp_master()) {
    for (const std::vector<double>* g : {&pair, &ground})
      for (int set = 0; set < 2; ++set)
        for (int d = 0; d < 3; ++d) {
          double sum = 0.0;
          for (int a = 0; a < s.atoms; ++a) sum += (*g)[set * n3 + 3 * a + d];
          EXPECT_NEAR(sum, 0.0, 1e-10) << "set " << set << " direction " << d;
        }
  }
  std::vector<double> second(n3, 0.0);
  grid_xc_gradient_excited(*mol, *fit, *grid, alpha.data() + n, beta.data() + n, d1.data() + n,
                           d2.data() + n, d2.data() + n, d1.data() + n, partition.data(),
                           second.data(), f, 1, 0);
  if (mp_master()) {
    double moved = 0.0;
    for (std::size_t k = 0; k < n3; ++k) {
      EXPECT_NEAR(pair[n3 + k], second[k], 1e-13);
      moved = std::max(moved, std::fabs(pair[n3 + k] - ground[n3 + k]));
    }
    EXPECT_GT(moved, 1e-6);
  }
}

// By record names, as the density-fitted path calls it: the same as the fitted driver.
TEST_F(XcGradient, ByRecordNamesEqualsTheFittedDriver) {
  const water_state s = water_setup(pbe());
  set_closed(0);
  const std::vector<double> g = route_gradient(true, s.atoms);
  master_write(rec::gradient, std::vector<double>(3 * std::size_t(s.atoms), 0.0));
  capture_stdout([] {
    xc_fit_gradient("Molecule", "Basis2", "Grid", "Gradient", "da", "db", "atomic_d", pbe(), 0);
  });
  const std::vector<double> named = shared_doubles(rec::gradient, g.size());
  for (std::size_t k = 0; k < g.size(); ++k) EXPECT_NEAR(named[k], g[k], 1e-13);
}

TEST_F(XcGradient, KindTwoIsRefused) {
  water_setup(pbe());
  functional_record vt2;
  vt2.exchange_code = 16;
  vt2.kind = 2;
  vt2.fitted = 1;
  vt2.n[4] = 2;
  if (mp_master()) dic_put(rec::functional, vt2);
  EXPECT_FATAL(grid_xc_gradient_fit(), "\"VT2\" (kind 2)");
  EXPECT_FATAL(grid_xc_gradient(), "\"VT2\" (kind 2)");
}

} // namespace
} // namespace molvane
