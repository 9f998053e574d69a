/*
 * Computes the anharmonic levels of each vibrational mode on its own, without coupling between
 * modes. The energy along a mode is scanned, or taken from given points, then splined onto a grid
 * and turned into a small Hamiltonian in harmonic-oscillator functions, whose lowest level adds to
 * the zero-point energy. Modes come from the `surface` group or from the stored Hessian. Node 0
 * holds the tables, reads, prints and decides; the other nodes take part in the energy evaluations
 * and broadcasts, so every node must go through these in the same order.
 */
#include "geometry/vibrations/vib_anharmonic.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "geometry/vibrations/vib_modes.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/print.h"
#include "linalg/spline.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <span>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Also the stride between the blocks of two modes in x and v. A scan fills at most 7 + 1 + 7 = 15
// of the 100 places.
constexpr int table_capacity = 100;   // scan points per mode
constexpr int max_side_points = 7;    // scan points on each side
constexpr double enough_levels = 6.5; // a side ends above this many harmonic levels
// An odd number puts the middle grid point exactly at Q = 0.
constexpr int grid_points = 51;
// A natural length is 1/sqrt(omega). At 8 of them the Gaussian factor of the basis functions is
// exp(-32), about 1e-14, so little of the integral is cut off.
constexpr double grid_reach = 8; // the grid spans +-8 natural lengths
constexpr int basis_size = 8;
constexpr int levels_shown = 4;

// The `surface` group and what node 0 derives from it, sized for n
// Cartesian coordinates.
struct mode_tables {
  // x and v have one block more than there are modes, because the input numbers the blocks from 1.
  // On nodes other than 0, n is 0 and the tables stay almost empty.
  explicit mode_tables(i64 n)
      : reference(n), inv_sqrt_m(n), lambda(n), modes(n * n), count(n), x(table_capacity * (n + 1)),
        v(table_capacity * (n + 1)), omega(n), step(n), length(n) {}
  // Mode k (from 0) is the row of n elements at modes[k * n], the Cartesian displacement per unit
  // of Q; lambda is its squared frequency, negative for an imaginary one.
  mem_array<double> reference, inv_sqrt_m, lambda, modes;
  mem_array<std::int32_t> count; // points of each mode
  mem_array<double> x, v;        // mode t's points from element 100 t (t = 1 .. n)
  // For mode k: sqrt(|lambda|), the scan step 1/sqrt(omega), and the Cartesian norm of the
  // direction. For example, omega = 0.01 gives a step of 10.
  mem_array<double> omega, step, length;
};

// Node 0: reads `surface`; returns `nv` (-1: no modes given) and vo (NaN
// when not given).
int read_surface(std::FILE* input, mode_tables& t, i64 n, double* vo) {
  std::int32_t nv = -1;
  *vo = std::numeric_limits<double>::quiet_NaN();
  vec_fill(t.modes.data(), 0.0, t.modes.size());
  vec_fill(t.lambda.data(), 0.0, n);
  vec_fill(t.x.data(), 0.0, t.x.size());
  vec_fill(t.v.data(), 0.0, t.v.size());
  for (i64 i = 0; i < n; ++i) t.count[i] = 0;
  const int cn = static_cast<int>(n);
  const grp_key keys[] = {{"nv", grp_int, 1, &nv},
                          {"vo", grp_double, 1, vo},
                          {"h", grp_double, cn, t.lambda.data()},
                          {"r", grp_double, cn * cn, t.modes.data()},
                          {"nx", grp_int, cn, t.count.data()},
                          {"x", grp_double, table_capacity * (cn + 1), t.x.data()},
                          {"vx", grp_double, table_capacity * (cn + 1), t.v.data()}};
  grp_read(input, "surface", keys);
  // The range must be checked before the loop below, which reads nv rows of n elements from modes.
  if (nv < -1 || nv > n)
    mp_fatal("*** error in '$surface' : nv=%d outside 0 to %lld\n", nv, static_cast<long long>(n));
  // A scan along a mode needs a direction of finite length.
  for (int k = 0; k < nv; ++k) {
    const double* r = t.modes.data() + k * n;
    const double length2 = vec_dot(r, r, n);
    // Written as a negated comparison so that a NaN length is refused as well as zero.
    if (!(length2 > 0) || !std::isfinite(length2))
      mp_fatal("*** error in '$surface' : r of mode %d (elements %lld to %lld) has the length "
               "%g: a mode needs a direction\n",
               k + 1, static_cast<long long>(k * n + 1), static_cast<long long>(k * n + n),
               std::sqrt(length2));
  }
  return nv;
}

void print_modes(const mode_tables& t, int nvib, i64 n) {
  std::printf("\n\nsurf>$surface\nsurf> Nv=%2d\n", nvib);
  for (int k = 0; k < nvib; ++k) {
    const double* r = t.modes.data() + k * n;
    // Element numbers count from 1, as in the input: with n = 9, mode 2 starts at r(10).
    std::printf("surf> h(%2d)=%15.8e\nsurf> r(%4lld)=%15.8e %15.8e %15.8e\n", k + 1, t.lambda[k],
                static_cast<long long>(k * n + 1), r[0], r[1], r[2]);
    for (i64 a = 1; a < n / 3; ++a)
      std::printf("surf>         %15.8e %15.8e %15.8e\n", r[3 * a], r[3 * a + 1], r[3 * a + 2]);
  }
  std::printf("surf>$end\n");
}

// Node 0: the given point blocks of the modes 1, 2, ... that have points,
// moved down by one block; checks them. Returns the first mode (from 1)
// without points.
int take_given_points(mode_tables& t, int nvib) {
  for (int k = 0; k < nvib; ++k)
    if (t.count[k] < 0 || t.count[k] > table_capacity || t.count[k] == 1)
      mp_fatal("*** error in '$surface' : nx(%d)=%d (0, or 2 to %d points)\n", k + 1, t.count[k],
               table_capacity);
  // Stops at the first mode without points, so points given after a gap are not used: nx = 5, 0, 5
  // returns 2, and modes 2 and 3 are both scanned.
  int k = 0;
  for (; k < nvib && t.count[k] > 0; ++k) {
    double* x = t.x.data() + static_cast<i64>(k) * table_capacity;
    double* v = t.v.data() + static_cast<i64>(k) * table_capacity;
    // From here on mode k (from 0) is found at element 100 k. Rising k is needed: each pass
    // overwrites the block that the pass before has already moved.
    vec_copy(x, x + table_capacity, t.count[k]);
    vec_copy(v, v + table_capacity, t.count[k]);
    for (int p = 1; p < t.count[k]; ++p)
      if (!(x[p] > x[p - 1]))
        mp_fatal("*** error in '$surface' : x(%d) of mode %d does not increase\n",
                 (k + 1) * table_capacity + p + 1, k + 1);
  }
  // When all modes have points this is nvib + 1, and the caller's scan loop does not run.
  return k + 1;
}

// Node 0: the mode's points as a `surface` group, a table and a plot.
void print_scan(const mode_tables& t, int k) {
  const int count = t.count[k];
  const double* x = t.x.data() + static_cast<i64>(k) * table_capacity;
  const double* v = t.v.data() + static_cast<i64>(k) * table_capacity;
  std::printf("\n\nsurf>$surface\nsurf> nx(%2d)=%2d\n", k + 1, count);
  for (int p = 0; p < count; ++p) {
    // The printed number follows the input's numbering, not the storage: the first point of mode 1
    // is x(101) but lies at index 0.
    const int element = (k + 1) * table_capacity + p + 1;
    std::printf("surf>  x(%4d)=%15.8e  vx(%4d)=%17.10e\n", element, x[p], element, v[p]);
  }
  std::printf("surf>$end\n\n");
  for (int p = 0; p < count; ++p)
    std::printf(" x = %10.6lf  E = %11.8lf (%10.3lf cm^-1)\n", x[p], v[p], v[p] * vib_wavenumbers);
  print_scatter_plot(x, v, count);
}

// Every node: one side of mode k (direction -1 or +1); node 0 keeps the
// points (Q, V) in scan order.
int scan_side(mode_tables& t, molecule* mol, int k, int direction, double vo, double* q,
              double* energy) {
  const bool master = mp_master();
  const i64 n = master ? 3 * static_cast<i64>(mol->atoms) : 0;
  int points = 0;
  // Node 0 alone decides when to stop, and the broadcast at the end of each pass makes all nodes
  // leave together. Otherwise some would enter engine_evaluate without the rest.
  for (int more = 1; more;) {
    ++points;
    if (master) {
      const double* r = t.modes.data() + k * n;
      q[points - 1] = direction * points * t.step[k];
      // Each geometry is built from the reference and not from the previous point, so rounding
      // does not pile up.
      for (i64 i = 0; i < n; ++i) mol->xyz[i] = t.reference[i] + q[points - 1] * r[i];
      // The evaluation gets no geometry as an argument, so the displaced structure has to be in
      // the record before it.
      mol_save(rec::molecule.name, *mol);
      std::printf("\n\n mode %2d: cartesian displacement = %12.9lf\n\n", k + 1,
                  t.length[k] * q[points - 1]);
    }
    engine_evaluate(0);
    if (master) {
      const double e = dic_get(rec::energy) - vo;
      energy[points - 1] = e;
      // A harmonic mode has e = p * p * omega / 2 at p steps: level 5.0 at 3 steps and 8.5 at 4,
      // so such a side ends after 4 points.
      const double level = e / t.omega[k] + 0.5;
      std::printf("\n\n Energy = %11.8lf (%10.3lf cm^-1) = %5.2lf harmonic levels\n", e,
                  e * vib_wavenumbers, level);
      if (level > enough_levels) {
        std::printf(" sufficient.\n");
        // A flat or falling potential may not reach the level; the point limit ends such a side
        // and also keeps q and energy within their arrays.
        more = 0;
      } else if (points == max_side_points) {
        std::printf(" point number limit reached.\n");
        more = 0;
      }
    }
    mp_bcast(&more, 1);
  }
  return points;
}

// Node 0: the Hamiltonians of all modes, their levels and the zero-point
// energies.
void hamiltonian_stage(const mode_tables& t, int nvib, double harmonic) {
  const i64 packed = packed_size(basis_size);
  // The lower bound of 1 avoids an empty array when there are no modes. The first half of grid
  // holds positions, the second half potential values.
  mem_array<double> hamiltonians(std::max<i64>(1, nvib * packed)), grid(2 * grid_points);
  for (int k = 0; k < nvib; ++k) {
    std::printf(" mode %2d:\n", k + 1);
    // Scanned points reach at most 7 steps and the grid 8, so the outermost values depend on how
    // spline_value continues past the end points.
    vib_mode_potential_grid(grid.data(), grid.data() + grid_points,
                            t.x.data() + static_cast<i64>(k) * table_capacity,
                            t.v.data() + static_cast<i64>(k) * table_capacity,
                            grid_reach * t.step[k], grid_points, t.count[k]);
    std::printf("x,v:\n");
    print_matrix(grid.data(), grid_points, 2);
    print_scatter_plot(grid.data(), grid.data() + grid_points, grid_points);
    double* h = hamiltonians.data() + k * packed;
    vib_mode_hamiltonian(h, grid.data(), grid.data() + grid_points, t.lambda[k], grid_points,
                         basis_size);
    std::printf("H:\n");
    print_matrix(h, basis_size, 0);
  }
  double anharmonic = 0;
  double vectors[basis_size * basis_size], levels[basis_size];
  for (int k = 0; k < nvib; ++k) {
    double* h = hamiltonians.data() + k * packed;
    std::printf(" mode %2d:\n", k + 1);
    std::printf("H:\n");
    print_matrix(h, basis_size, 0);
    jacobi(h, vectors, levels, basis_size, 0);
    std::printf("e:\n");
    print_matrix(levels, 1, levels_shown);
    std::printf("C:\n");
    print_matrix(vectors, basis_size, levels_shown);
    // The value in brackets is the harmonic level (j + 1/2) omega, for comparison.
    for (int j = 0; j < levels_shown; ++j)
      std::printf(" %2d: e = %8.2lf (%8.2lf)\n", j, levels[j] * vib_wavenumbers,
                  (j + 0.5) * vib_wavenumbers * t.omega[k]);
    // Taking element 0 as the ground level relies on jacobi returning the levels in rising order.
    anharmonic += levels[0];
  }
  std::printf("\n Anharmonic = %10.7lf au = %10.5lf kcal/mol\n   Harmonic = %10.7lf au = %10.5lf "
              "kcal/mol\n Difference = %10.7lf au = %10.5lf kcal/mol",
              anharmonic, vib_kcal * anharmonic, harmonic, vib_kcal * harmonic,
              anharmonic - harmonic, vib_kcal * (anharmonic - harmonic));
  std::printf("\n");
}

} // namespace

void vib_mode_potential_grid(double* grid, double* values, const double* x, const double* v,
                             double half_width, int m, int count) {
  mem_array<double> sixths(count);
  spline_second_derivatives(x, v, sixths.data(), count - 1);
  for (int i = 0; i < m; ++i) {
    // With m = 51 the factor is -1 at i = 0, 0 at i = 25 and +1 at i = 50. m must be at least 2.
    grid[i] = half_width * (2 * i + 1 - m) / (m - 1);
    values[i] = spline_value(x, v, sixths.data(), count - 1, grid[i]);
  }
}

// Builds the packed matrix from two parts: the potential by quadrature over the grid, the kinetic
// energy from closed formulas. The basis belongs to the oscillator of frequency sqrt(lambda), so
// lambda must be positive.
void vib_mode_hamiltonian(double* h, const double* grid, const double* values, double lambda, int m,
                          int basis) {
  const double omega = std::sqrt(lambda);
  const double root = std::sqrt(omega);
  // The grid points add their shares one after another, so the matrix must start at zero.
  vec_fill(h, 0.0, packed_size(basis));
  mem_array<double> phi(basis);
  for (int i = 0; i < m; ++i) {
    // Trapezoid weights: half an interval at either end, half the distance between both neighbours
    // elsewhere, which also holds for uneven spacing.
    const double w = i == 0       ? (grid[1] - grid[0]) / 2
                     : i == m - 1 ? (grid[m - 1] - grid[m - 2]) / 2
                                  : (grid[i + 1] - grid[i - 1]) / 2;
    const double xi = root * grid[i];
    const double gauss = std::exp(-0.5 * xi * xi);
    double norm = std::pow(omega / std::numbers::pi, 0.25);
    double h_prev = 0, h_cur = 1; // H_{j-1}, H_j
    for (int j = 0; j < basis; ++j) {
      if (j > 0) {
        // Each step brings in 1/sqrt(2j), which keeps function j normalized without computing
        // factorials.
        norm *= std::sqrt(0.5 / j);
        // Hermite recurrence: j = 1 gives 2 xi, where the zero factor drops h_prev, and j = 2
        // gives 4 xi^2 - 2.
        const double next = 2 * xi * h_cur - 2 * (j - 1) * h_prev;
        h_prev = h_cur;
        h_cur = next;
      }
      phi[j] = norm * h_cur * gauss;
    }
    sym_rank2_update(h, phi.data(), phi.data(), basis, basis, mode_packed, w * values[i], 1.0);
  }
  for (int j = 0; j < basis; ++j) {
    // Kinetic energy of an oscillator function is half its level: omega / 4 for j = 0. Its only
    // other nonzero elements couple j with j - 2, and the packed triangle needs that pair just
    // once.
    h[packed_slot(j, j)] += omega * (0.5 * j + 0.25);
    if (j >= 2)
      h[packed_slot(j, j - 2)] -= 0.25 * omega * std::sqrt(static_cast<double>(j) * (j - 1));
  }
}

void vib_anharmonic_check_options(int atoms, std::FILE* input) {
  const i64 n = 3 * static_cast<i64>(atoms);
  mode_tables t(n);
  double vo = 0;
  const int nvib = read_surface(input, t, n, &vo);
  // With nv = -1 the number of modes is known only after the Hessian is diagonalized, so given
  // points are then checked in the run itself.
  if (nvib > 0) take_given_points(t, nvib);
}

void vib_anharmonic(std::FILE* input) {
  const bool master = mp_master();
  pool_ptr<molecule> mol;
  i64 n = 0;
  if (master) {
    mol.reset(mol_load(false, rec::molecule.name));
    n = 3 * static_cast<i64>(mol->atoms);
  }
  mode_tables t(n);
  int setup[4] = {0, table_capacity, 1, 0}; // modes, capacity, first mode to scan, evaluations
  double vo = 0, harmonic = 0;
  if (master) {
    std::printf("\n ==============================================\n Anharmonic Corrections to "
                "Vibrational Energies\n ==============================================\n");
    const double f = vib_mass_factor();
    for (i64 i = 0; i < n; ++i) {
      t.reference[i] = mol->xyz[i];
      t.inv_sqrt_m[i] = 1 / std::sqrt(f * mol->mass[i / 3]);
    }
    int nvib = read_surface(input, t, n, &vo);
    // Without given modes both modes and reference energy come from the records, and the stored
    // energy replaces a vo from the group.
    if (nvib == -1) {
      vo = dic_get(rec::energy);
      mem_array<double> h(packed_size(n));
      dic_read_at(rec::hessian, 0, std::span<double>(h.data(), h.size()));
      // The number of projected-out motions is taken off n, and later loops use just the first
      // nvib modes. The projection has to come before vib_diagonalize, which works on the matrix
      // it leaves in h.
      nvib = static_cast<int>(n) -
             vib_project_and_weight(h.data(), mol->xyz, t.inv_sqrt_m.data(), static_cast<int>(n));
      vib_diagonalize(h.data(), t.modes.data(), t.lambda.data(), static_cast<int>(n),
                      t.inv_sqrt_m.data());
    }
    print_modes(t, nvib, n);
    for (int k = 0; k < nvib; ++k) {
      // The absolute value lets an imaginary frequency be printed with its 'i' before the check
      // below stops the run.
      t.omega[k] = std::sqrt(std::fabs(t.lambda[k]));
      harmonic += 0.5 * t.omega[k];
      const double* r = t.modes.data() + k * n;
      t.length[k] = std::sqrt(vec_dot(r, r, n));
      t.step[k] = 1 / std::sqrt(t.omega[k]);
    }
    dic_alloc(rec::zmode, n * n);
    dic_write_at(rec::zmode, 0, std::span<const double>(t.modes.data(), n * n));
    for (int k = 0; k < nvib; ++k)
      std::printf(" mode %2d: harmonic frequency = %7.2lf%c cm^-1\n", k + 1,
                  t.omega[k] * vib_wavenumbers, t.lambda[k] < 0 ? 'i' : ' ');
    // The oscillator of a mode needs a minimum along it.
    for (int k = 0; k < nvib; ++k)
      if (!(t.lambda[k] > 0))
        mp_fatal("\n mode %2d has %s frequency: no anharmonic levels without a minimum along "
                 "it\n",
                 k + 1, t.lambda[k] < 0 ? "an imaginary" : "a zero");
    setup[0] = nvib;
    setup[2] = take_given_points(t, nvib);
    setup[3] = dic_get(rec::neval);
  }
  // After this all nodes share the same loop bounds and the same choice about the reference
  // evaluation, so their collective calls match.
  mp_bcast(setup, 4);
  const int nvib = setup[0], first = setup[2], neval = setup[3];

  // The reference energy is evaluated only if a mode is left to scan and the run has made no
  // evaluation yet. It then replaces a given vo.
  if (first <= nvib && neval == 0) {
    if (master) {
      std::printf("\n Energy at Equilibrium Geometry:\n");
      dic_put(rec::grid_adapt, 1);
    }
    engine_evaluate(0);
    if (master) vo = dic_get(rec::energy);
  }
  if (master) {
    if (std::isnan(vo))
      mp_fatal("*** error in '$surface' : no reference energy vo (it is not evaluated when the "
               "run has made evaluations before the scan)\n");
    std::printf("\n\nsurf>$surface\nsurf> vo=%17.10e\nsurf>$end\n\n\n", vo);
    dic_put(rec::grid_adapt, 0);
  }

  double q[2][max_side_points], e[2][max_side_points];
  for (int k = first - 1; k < nvib; ++k) {
    if (master) dic_read_at(rec::zmode, k * n, std::span<double>(t.modes.data() + k * n, n));
    const int below = scan_side(t, mol.get(), k, -1, vo, q[0], e[0]);
    const int above = scan_side(t, mol.get(), k, +1, vo, q[1], e[1]);
    // The other nodes skip the bookkeeping but stay in the loop, as the next mode's evaluations
    // need them.
    if (!master) continue;
    double* x = t.x.data() + static_cast<i64>(k) * table_capacity;
    double* v = t.v.data() + static_cast<i64>(k) * table_capacity;
    int p = 0;
    // The lower side was scanned outwards, so it is stored backwards to make x increase, as the
    // spline needs: Q = -1, -2, -3 steps become -3, -2, -1.
    for (int i = below - 1; i >= 0; --i, ++p) x[p] = q[0][i], v[p] = e[0][i];
    // The reference itself needs no evaluation: energies are relative to vo, so it is the point
    // (0, 0).
    x[p] = 0, v[p] = 0, ++p;
    for (int i = 0; i < above; ++i, ++p) x[p] = q[1][i], v[p] = e[1][i];
    t.count[k] = p;
    print_scan(t, k);
  }
  if (!master) return;
  hamiltonian_stage(t, nvib, harmonic);
  std::fflush(stdout);
}

} // namespace molvane
