/*
 * Finds stationary points of the electron density by starting a Newton search from every node of a
 * 0.1 bohr lattice around the molecule. The lattice is dealt out over the processes, each keeping
 * a list of distinct points that node 0 then merges, strips of points at nuclei and prints. A
 * point travels as ten doubles: position, density and packed Hessian. The density and the box are
 * broadcast first, because all processes must walk the same lattice with the same data.
 */
#include "properties/prop_critical_points.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "dft/xc_integration/density_plot.h"
#include "linalg/jacobi.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

double distance(const double* a, const double* b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// Adds the entry unless one of the list lies within 1e-6 bohr; stops at the capacity.
void add_point(std::vector<double>& list, const double* entry, i64 capacity) {
  for (std::size_t p = 0; p < list.size(); p += 10)
    if (distance(list.data() + p, entry) <= 1e-6) return;
  if (i64(list.size() / 10) >= capacity)
    mp_fatal("\n Critical Points of the Density: more than %lld distinct points\n",
             static_cast<long long>(capacity));
  list.insert(list.end(), entry, entry + 10);
}

} // namespace

// Newton search that moves entry[0..2] in place and fills entry[3..9] with the density and packed
// Hessian there. It returns true once a step is no longer than tolerance; on false, entry holds
// wherever the search stopped.
bool prop_cp_search(const basis_record& basis, const double* density, bool fitted, double* entry,
                    double tolerance, double limit) {
  plot_point_buffers work(basis);
  const double start[3] = {entry[0], entry[1], entry[2]};
  double p[11];
  bool converged = false;
  for (int moves = 0;; ++moves) {
    if (fitted)
      grid_plot_point_fit(basis, density, entry, p, work);
    else
      grid_plot_point_matrix(basis, density, entry, p, work);
    entry[3] = p[0];
    for (int k = 0; k < 6; ++k) entry[4 + k] = p[4 + k];
    // Convergence is tested only after the new evaluation, so the stored density and Hessian
    // belong to the final position and not to the one before the last step.
    if (converged) return true;
    // Written as a negation so that a NaN density also ends the search. At most 16 steps are made,
    // and a 16th step that converges is still accepted above.
    if (!(p[0] > 0) || moves == 16) return false;
    double H[6], V[9], l[3];
    std::copy(p + 4, p + 10, H);
    jacobi(H, V, l, 3, 0);
    double u[3], s = 0;
    for (int k = 0; k < 3; ++k) {
      if (l[k] == 0) return false;
      // Component of the Newton step H^-1 g along eigenvector k. A gradient of 0.02 along an axis
      // of curvature -0.5 gives u = -0.04, and the subtraction below moves the point by +0.04. The
      // sign of the curvature is kept, so saddle points and minima are reached as well as maxima.
      u[k] = (V[3 * k] * p[1] + V[3 * k + 1] * p[2] + V[3 * k + 2] * p[3]) / l[k];
      s += u[k] * u[k];
    }
    s = std::sqrt(s);
    if (s > limit) return false;
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c) entry[c] -= u[k] * V[3 * k + c];
    // The total displacement is bounded as well as the single step, so a search cannot wander off
    // through many short moves.
    if (distance(entry, start) > limit) return false;
    converged = s <= tolerance;
  }
}

void prop_critical_points(std::string_view molecule_record, std::string_view basis_record_name,
                          std::string_view first, std::string_view second, int mode) {
  timer("Density", '0');
  timer("Density", '-');
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, molecule_record));
  const pool_ptr<basis_record> basis(basis_load(true, basis_record_name, *mol));
  basis_shell_extents(*basis, 1e-20);
  // Mode 1 takes n fitting coefficients from each of the two records and adds them; otherwise a
  // packed density matrix is read from the first record and the second is ignored.
  const bool fitted = mode == 1;
  const i64 n = basis->nbasis, size = fitted ? n : packed_size(n);
  const int atoms = mol->atoms;
  mem_array<double> density(2 * size);
  if (master) {
    dic_read(first, 0, density.data(), 8 * size);
    if (fitted) {
      dic_read(second, 0, density.data() + size, 8 * size);
      for (i64 x = 0; x < size; ++x) density[x] += density[size + x];
    }
  }
  mp_bcast(density.data(), size);
  double box[15]; // centre, axes, half-extents
  if (master) {
    prop_principal_axes(mol->xyz, box, box + 3, box + 12, atoms);
    // Extends the box 2 bohr beyond the half-extents, so that a flat or linear molecule is also
    // searched off its plane or axis.
    for (int k = 0; k < 3; ++k) box[12 + k] += 2;
  }
  mp_bcast(box, 15);
  // Steps on each side of the centre: a half-extent of 3.55 gives 35, hence 71 starting points
  // along that axis.
  const int nx = int(box[12] / 0.1), ny = int(box[13] / 0.1), nz = int(box[14] / 0.1);
  if (master) {
    std::printf("\n Critical Points of the Density\n nx=%d, ny=%d, nz=%d\n", nx, ny, nz);
    std::fflush(stdout);
  }
  // Bounds the list against a flood of spurious points; three atoms allow 27 * 9 + 1000 = 1243.
  const i64 capacity = 27 * i64{atoms} * atoms + 1000;
  std::vector<double> list;
  const int nodes = mp_nodes(), node = mp_node();
  i64 t = 0;
  for (int k = -nz; k <= nz; ++k) {
    for (int j = -ny; j <= ny; ++j)
      for (int i = -nx; i <= nx; ++i, ++t) {
        // t advances in the loop header, so skipped points count too and each lattice point
        // belongs to exactly one process.
        if (t % nodes != node) continue;
        double entry[10];
        for (int c = 0; c < 3; ++c)
          entry[c] = box[c] + 0.1 * (i * box[3 + c] + j * box[6 + c] + k * box[9 + c]);
        // The 0.2 bohr limit exceeds the lattice spacing, so neighbouring starts often reach the
        // same point; add_point keeps one copy.
        if (prop_cp_search(*basis, density.data(), fitted, entry, 1e-6, 0.2))
          add_point(list, entry, capacity);
      }
    if (master) {
      std::printf(".");
      std::fflush(stdout);
    }
  }
  if (master) std::printf("\n Np=%d\n", int(list.size() / 10));
  // Node 0 takes the lists one process at a time, the count first so that it can size the buffer.
  // An empty list sends no second message, and both sides test the same count.
  for (int q = 1; q < nodes; ++q) {
    int count = int(list.size() / 10);
    if (master) {
      mp(&count, 1, mp_int, q, 'r');
      std::vector<double> theirs(10 * i64{count});
      if (count > 0) mp(theirs.data(), 10 * i64{count}, mp_double, q, 'r');
      for (int p = 0; p < count; ++p) add_point(list, theirs.data() + 10 * i64{p}, capacity);
      std::printf(" Np=%d\n", int(list.size() / 10));
    } else if (node == q) {
      mp(&count, 1, mp_int, 0, 's');
      if (count > 0) mp(list.data(), 10 * i64{count}, mp_double, 0, 's');
    }
  }
  if (master) {
    std::vector<double> kept;
    for (std::size_t p = 0; p < list.size(); p += 10) {
      bool near = false;
      // Drops points within 0.1 bohr of a nucleus, where the density peaks at the atom itself.
      for (int a = 0; a < atoms && !near; ++a)
        near = distance(list.data() + p, mol->xyz + 3 * a) <= 0.1;
      if (!near) kept.insert(kept.end(), list.begin() + p, list.begin() + p + 10);
    }
    std::printf(" Np=%d\n", int(kept.size() / 10));
    for (std::size_t p = 0; p < kept.size(); p += 10) {
      double H[6], V[9], l[3];
      std::copy(kept.begin() + p + 4, kept.begin() + p + 10, H);
      jacobi(H, V, l, 3, 0);
      // Only lengths are converted to Angstrom; the density and the Hessian eigenvalues print in
      // atomic units.
      auto z = [](double v) { return print_zero_unsigned(v * angstrom_per_bohr, 6); };
      std::printf(" r=%10.6lf,%10.6lf,%10.6lf f=%8.6lf h=%8.5lf,%8.5lf,%8.5lf\n", z(kept[p]),
                  z(kept[p + 1]), z(kept[p + 2]), kept[p + 3], l[0], l[1], l[2]);
    }
    std::printf(" Atomic Coordinates:\n");
    for (int a = 0; a < atoms; ++a)
      std::printf(" %3d %12.8lf %12.8lf %12.8lf\n", mol->z[a], mol->xyz[3 * a] * angstrom_per_bohr,
                  mol->xyz[3 * a + 1] * angstrom_per_bohr, mol->xyz[3 * a + 2] * angstrom_per_bohr);
    // The points follow the atoms in the same layout with atomic number 0, which tells them apart
    // from nuclei.
    for (std::size_t p = 0; p < kept.size(); p += 10)
      std::printf(" %3d %12.8lf %12.8lf %12.8lf\n", 0,
                  print_zero_unsigned(kept[p] * angstrom_per_bohr, 8),
                  print_zero_unsigned(kept[p + 1] * angstrom_per_bohr, 8),
                  print_zero_unsigned(kept[p + 2] * angstrom_per_bohr, 8));
    std::printf(" #\n");
  }
  timer("Density", '+');
  timer("Density", 'r');
}

} // namespace molvane
