/*
 * Finds the points where the electron density has a chosen value, evaluates the electrostatic
 * potential there and fits atomic charges to it. esp_map runs the chain, and its stages hand data
 * on through named records: the surface must be written before the potential is computed, and both
 * must exist before the block is printed and the charges are fitted. In the surface step the
 * directions are dealt over the nodes and the results summed, after which node 0 alone derives
 * normals, weights, area and volume.
 */
#include "properties/prop_esp.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/lebedev.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "integrals/one_electron/int1e_potential.h"
#include "linalg/esp_fit.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "properties/prop_groups.h"
#include "properties/prop_nuclei.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
constexpr double four_pi = 12.566370614359172;

} // namespace

// The end test stands between the evaluation and the move, so `gradient` and the printed density
// belong to the point that is returned. A result of 64 means the allowed moves were used up,
// whether or not the last step was already small enough.
int prop_isodensity_search(const basis_record& basis, const double* density, double* point,
                           const double* direction, double* gradient, double f, double tolerance) {
  const int n = basis.nbasis, atoms = basis.atoms;
  // The neighbour list names every atom and is closed by -1, so the atom list itself excludes no
  // centre.
  std::vector<int> neighbours(atoms + 1), functions(n), starts(atoms + 1);
  for (int a = 0; a < atoms; ++a) neighbours[a] = a;
  neighbours[atoms] = -1;
  std::vector<double> values(4 * i64{n});
  int moves = 0;
  double rho = 0, step = 0;
  for (;;) {
    const int m = grid_basis_values_d1(basis, point, neighbours.data(), values, functions, starts);
    double out[4] = {0, 0, 0, 0};
    // Where no function reaches the point, m is 0 and `out` stays zero. The slope test then yields
    // a step of -0.1, so a search that starts too far out walks inward until it meets density.
    if (m > 0) grid_density_from_matrix(density, out, values.data(), functions.data(), 4, m);
    rho = out[0];
    for (int k = 0; k < 3; ++k) gradient[k] = out[1 + k];
    const double s =
        gradient[0] * direction[0] + gradient[1] * direction[1] + gradient[2] * direction[2];
    // Outside the molecule the density falls along the ray, so s is negative and too little
    // density gives an inward step. With f = 1e-4, rho = 2e-4 and s = -4e-3 the step is +0.025;
    // with rho = 0.5e-4 and s = -2e-4 the raw step of -0.25 is cut to -0.1.
    step = std::abs(s) <= 1e-8 ? -0.1 : std::clamp((f - rho) / s, -0.1, 0.1);
    if (std::abs(step) <= tolerance || moves == 64) break;
    for (int k = 0; k < 3; ++k) point[k] += step * direction[k];
    ++moves;
  }
  if (mp_nodes() == 1) std::printf("it=%2d f=%12.10lf d=%13.10lf\n", moves, rho, step);
  return moves;
}

void prop_isodensity_surface(std::string_view molecule_record, std::string_view basis_record_name,
                             std::string_view density, std::string_view output, int n, double f,
                             double extent, double tolerance) {
  timer("isodensity", '0');
  timer("isodensity", '-');
  const bool master = mp_master();
  if (master) {
    std::printf("\n Isodensity Surface: f=%10.8lf N=%d\n", f, n);
    std::fflush(stdout);
  }
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_record_name, *mol));
  basis_shell_extents(*basis, extent);
  const int atoms = mol->atoms;
  double frame[13] = {}; // centre, axes, R
  // Node 0 computes the frame and shares it, so that all nodes build the same directions.
  // Otherwise the summed points would not match the directions and weights that node 0 combines
  // them with.
  if (master) {
    mol_principal_axes(mol->xyz, nullptr, frame, frame + 3, frame + 12, atoms);
    frame[12] += 4;
  }
  mp_bcast(frame, 13);
  const double* c = frame;
  const double R = frame[12];
  std::vector<double> d(3 * i64{n}), w(n);
  grid_lebedev_shell(n, d, w, nullptr, std::span<const double, 9>(frame + 3, 9), 1.0, 1.0);
  const i64 P = packed_size(basis->nbasis);
  mem_array<double> D(P);
  if (master) dic_read(density, 0, D.data(), 8 * P);
  mp_bcast(D.data(), P);
  // The buffer must start at zero because mp_sum adds the copies of all nodes and each point is
  // filled on one node only. With 3 nodes, node 1 handles points 1, 4, 7 and so on.
  std::vector<double> pg(6 * i64{n}, 0.0); // points, then gradients
  for (int i = mp_node(); i < n; i += mp_nodes()) {
    double* p = pg.data() + 3 * i64{i};
    for (int k = 0; k < 3; ++k) p[k] = c[k] + R * d[3 * i64{i} + k];
    prop_isodensity_search(*basis, D.data(), p, d.data() + 3 * i64{i}, pg.data() + 3 * (n + i64{i}),
                           f, tolerance);
  }
  mp_sum(pg.data(), 6 * i64{n});
  if (master) {
    std::vector<double> rec(7 * i64{n});
    double area = 0, volume = 0;
    for (int i = 0; i < n; ++i) {
      const double* p = pg.data() + 3 * i64{i};
      const double* g = pg.data() + 3 * (n + i64{i});
      const double* di = d.data() + 3 * i64{i};
      const double gn = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
      double normal[3], r2 = 0, nd = 0;
      for (int k = 0; k < 3; ++k) {
        // A zero gradient defines no normal, so the ray direction takes its place and the division
        // by zero is avoided.
        normal[k] = gn > 0 ? -g[k] / gn : di[k];
        r2 += (p[k] - c[k]) * (p[k] - c[k]);
        nd += normal[k] * di[k];
      }
      const double r = std::sqrt(r2);
      // Each ray stands for a cone of solid angle w[i] and height r, hence w r^3 / 3. A sphere of
      // radius 2 around c sums to 32 pi / 3, about 33.51.
      volume += r * r2 * w[i] / 3;
      // Dividing by nd corrects for the tilt of the surface against the ray: at 60 degrees nd is
      // 0.5 and the patch counts double. On a sphere around c nd is 1, so radius 2 gives the area
      // 16 pi.
      const double weight = w[i] * r2 / nd;
      area += weight;
      for (int k = 0; k < 3; ++k) {
        rec[3 * i64{i} + k] = p[k];
        rec[4 * i64{n} + 3 * i64{i} + k] = normal[k];
      }
      rec[3 * i64{n} + i] = weight;
    }
    std::printf(" surface area = %8.6lf, volume = %8.6lf\n", area, volume);
    dic_write(output, 0, rec.data(), 8 * 7 * i64{n});
    std::printf("\n Atomic Coordinates:\n");
    for (int a = 0; a < atoms; ++a)
      std::printf("  %2d   %12.8lf %12.8lf %12.8lf\n", mol->z[a],
                  mol->xyz[3 * a] * angstrom_per_bohr, mol->xyz[3 * a + 1] * angstrom_per_bohr,
                  mol->xyz[3 * a + 2] * angstrom_per_bohr);
    for (int i = 0; i < n; ++i)
      std::printf("  %2d   %12.8lf %12.8lf %12.8lf\n", 0, rec[3 * i64{i}] * angstrom_per_bohr,
                  rec[3 * i64{i} + 1] * angstrom_per_bohr, rec[3 * i64{i} + 2] * angstrom_per_bohr);
    std::printf(" #\n");
  }
  timer("isodensity", '+');
  timer("isodensity", 'r');
}

void esp_potential(std::string_view molecule_record, std::string_view basis_record_name,
                   std::string_view density, std::string_view points, std::string_view values,
                   int n, bool small_component, double threshold) {
  timer("electrostatic potential", '0');
  timer("electrostatic potential", '-');
  const bool master = mp_master();
  if (master) std::printf("\n Electrostatic Potential: N=%d\n", n);
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_record_name, *mol));
  const i64 P = packed_size(basis->nbasis);
  mem_array<double> D(P), r(3 * i64{n}), v(n);
  std::fill(v.begin(), v.end(), 0.0);
  // The records are read and the nuclear term is added on node 0 alone. The other nodes enter the
  // integral call with zeros in v, so the nuclei are counted once.
  if (master) {
    dic_read(density, 0, D.data(), 8 * P);
    dic_read(points, 0, r.data(), 8 * 3 * i64{n});
    esp_nuclear_potential(v.data(), r.data(), mol->xyz, mol->charge, 0, n, mol->atoms);
  }
  int1e_potential_at_points(v.data(), r.data(), D.data(), *basis, 0, n, small_component, threshold);
  if (master) {
    // Up to here v has the sign of an electron's energy. A bare unit charge at distance 2 stands
    // as -0.5 and is written as +0.5.
    for (i64 i = 0; i < n; ++i) v[i] = -v[i];
    dic_write(values, 0, v.data(), 8 * i64{n});
  }
  timer("electrostatic potential", '+');
  timer("electrostatic potential", 'r');
}

void esp_map_charges(std::string_view molecule_record, std::string_view points,
                     std::string_view values, int n) {
  pool_ptr<molecule> mol(mol_load(false, molecule_record));
  std::vector<double> rw(4 * i64{n}), v(n), q(mol->atoms);
  dic_read(points, 0, rw.data(), 8 * 4 * i64{n});
  dic_read(values, 0, v.data(), 8 * i64{n});
  std::printf("v:\n");
  print_matrix(v.data(), n, 1);
  esp_fit_charges(v.data(), rw.data(), rw.data() + 3 * i64{n}, mol->xyz, q.data(), n, mol->atoms);
}

void esp_map() {
  double d = 0.0001;
  int n = 302;
  if (mp_master()) {
    const grp_key keys[] = {{"d", grp_double, 1, &d}, {"n", grp_int, 1, &n}};
    grp_read(stdin, "espmap", keys);
  }
  // Only node 0 reads the group, so both values are shared before the size test: every node must
  // take the same branch into the collective stop.
  mp_bcast(&d, 1);
  mp_bcast(&n, 1);
  if (lebedev_set_index(n) < 0)
    mp_fatal_collective("\n $espmap: n=%d is not the size of a Lebedev sphere (6, 14, 26, ..., "
                        "302, ..., 5810)\n",
                        n);
  // The same n must go to all the steps from here on, because the offsets of points, weights and
  // normals in the records are computed from it.
  prop_isodensity_surface(rec::molecule.name, rec::basis.name, rec::d.name, "iso_rwg", n, d, 1e-10,
                          1e-16);
  esp_potential(rec::molecule.name, rec::basis.name, rec::d.name, "iso_rwg", "iso_v", n, false,
                1e-16);
  esp_write_block("iso_rwg", "iso_v", n);
  if (mp_master()) esp_map_charges(rec::molecule.name, "iso_rwg", "iso_v", n);
}

} // namespace molvane
