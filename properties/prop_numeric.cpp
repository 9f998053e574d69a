/*
 * Expands occupied orbitals on radial grids around the atoms and measures the rebuilt orbitals on
 * spheres. prop_numeric_radial drives it: the master builds and stores the grids, all nodes load
 * them back, the master fills the expansion from the orbital coefficients, and
 * numeric_shell_overlaps shares it out and integrates. The link between filling and rebuilding is
 * the block layout (first[a] + k) * slots * na, which numeric_orbital_projections writes and
 * numeric_orbital_values reads, so a change to one needs the same change in the other.
 */
#include "properties/prop_numeric.h"

#include "chem/records.h"
#include "dft/grid/grid_points.h"
#include "dft/harmonics/solid_harmonics.h"
#include "linalg/matvec.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Gives 16 harmonics per radius. The fixed array harm in numeric_orbital_values has just that size
// and must grow with this limit.
constexpr int numeric_lmax = 3;
// The 26-point Lebedev rule is exact up to degree 7, which covers the product of two l = 3
// harmonics (degree 6) about the same centre.
constexpr int sphere_points = 26;

// Derives the offsets and the total from the headers, so it must run after these are filled and
// before first is used. An atom with n intervals has n + 1 radii: n = 2 and n = 3 give first = 0,
// 3, 7.
void set_first(numeric_radial& grids) {
  const std::size_t atoms = grids.header.size();
  grids.first.assign(atoms + 1, 0);
  grids.functions = 0;
  for (std::size_t a = 0; a < atoms; ++a) {
    grids.first[a + 1] = grids.first[a] + grids.header[a].n + 1;
    grids.functions += grids.header[a].functions;
  }
}

} // namespace

numeric_radial numeric_radial_build(std::span<const std::int32_t> z, double a, double R, double c,
                                    int L, int h) {
  numeric_radial grids;
  for (const std::int32_t charge : z) {
    const double zeff = std::max(charge, 1);
    // Rounding up keeps the first step at or below a / zeff. With the task's values and Z = 1,
    // ln(2001) / ln(1.1) is about 79.8, so n = 80, with 81 radii and 16 * 81 = 1296 functions.
    const int n = static_cast<int>(std::ceil(std::log(R * (c - 1) * zeff / a + 1) / std::log(c)));
    grids.header.push_back({n, h, L, (L + 1) * (L + 1) * (n + 1), {0, 0}});
    const double top = std::pow(c, n) - 1;
    for (int k = 0; k <= n; ++k) grids.radii.push_back(R * (std::pow(c, k) - 1) / top);
  }
  set_first(grids);
  return grids;
}

void numeric_radial_store(std::string_view record, const numeric_radial& grids) {
  if (!mp_master()) return;
  // Each header takes 24 bytes and each radius 8 bytes plus a reserved 4, hence 12 per radius: one
  // atom with 81 radii needs 24 + 972 = 996 bytes.
  const i64 head = 24 * static_cast<i64>(grids.header.size()),
            radii = static_cast<i64>(grids.radii.size());
  dic_alloc(record, head + 12 * radii);
  dic_write(record, 0, grids.header.data(), head);
  dic_write(record, head, grids.radii.data(), 8 * radii);
  const std::vector<std::int32_t> reserved(radii, 0);
  dic_write(record, head + 8 * radii, reserved.data(), 4 * radii);
}

numeric_radial numeric_radial_load(std::string_view record, int atoms) {
  numeric_radial grids;
  grids.header.resize(atoms);
  if (mp_master()) dic_read(record, 0, grids.header.data(), 24 * i64{atoms});
  mp(grids.header.data(), 6 * i64{atoms}, mp_int, 0, 'b');
  // Every node needs the offsets before it can size radii, so the headers are broadcast first and
  // the radii in a second step.
  set_first(grids);
  grids.radii.resize(grids.first[atoms]);
  if (mp_master()) dic_read(record, 24 * i64{atoms}, grids.radii.data(), 8 * grids.first[atoms]);
  mp_bcast(grids.radii.data(), grids.first[atoms]);
  return grids;
}

void numeric_radial_print(const numeric_radial& grids, const molecule& mol) {
  if (!mp_master()) return;
  std::printf("\n Numeric Parameters: %6d\n", static_cast<int>(grids.functions));
  std::printf("\n Numeric Functions:");
  for (int a = 0; a < mol.atoms; ++a) {
    const double* x = mol.xyz + 3 * a;
    std::printf(" center %2d: atom = %3d, origin = %10.6lf,%10.6lf,%10.6lf\n", a + 1, mol.z[a],
                x[0], x[1], x[2]);
    for (i64 k = grids.first[a]; k < grids.first[a + 1]; ++k)
      std::printf(" r=%10.6lf\n", grids.radii[k]);
  }
}

void numeric_check_basis(std::string_view molecule_record, std::string_view basis_name) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  for (int s = 0; s < basis->shells; ++s) {
    const shell_record& sh = basis->shell[s];
    // An l = 4 shell would start at slot 16, which is already the block of the next radius.
    // numeric_orbital_projections makes no such test itself and relies on this one.
    if (sh.l > numeric_lmax)
      mp_fatal_collective("\n NUMERIC: shell %d of atom %d has l = %d; the numeric expansion "
                          "holds l <= %d only: use a basis without g or higher functions\n",
                          s + 1, sh.atom + 1, sh.l, numeric_lmax);
  }
}

void numeric_orbital_projections(const numeric_radial& grids, const basis_record& basis,
                                 double* expansion, const double* c, int na) {
  const int n = basis.nbasis, slots = grids.slots();
  std::printf("C:\n");
  print_matrix(c, n, na);
  vec_fill(expansion, 0.0, grids.functions * na);
  for (int a = 0; a < basis.atoms; ++a) {
    const int f0 = basis.atom_first[a], nf = basis.atom_first[a + 1] - f0;
    std::printf("C(%d):\n", a + 1);
    {
      mem_array<double> block(std::max<i64>(1, i64{nf} * na));
      // Gathers the atom's own rows of each vector into a contiguous nf by na matrix for printing.
      for (int i = 0; i < na; ++i) vec_copy(block.data() + i64{i} * nf, c + i64{i} * n + f0, nf);
      print_matrix(block.data(), nf, na);
    }
    for (int k = 0; k <= grids.header[a].n; ++k) {
      const double r = grids.radii[grids.first[a] + k];
      double* out = expansion + (grids.first[a] + k) * slots * na;
      for (const shell_record* sh = basis.atom_shell[a]; sh != basis.atom_shell[a + 1]; ++sh) {
        double radial = 0.0;
        for (int p = 0; p < sh->n; ++p)
          radial += sh->coef[0][p] * std::exp(-sh->exponent[p] * r * r);
        // At r = 0 the power is 1 for l = 0 and 0 otherwise, so only s functions have a value at
        // the nucleus.
        radial *= std::pow(r, sh->l);
        for (int m = 0; m < 2 * sh->l + 1; ++m) {
          double* slot = out + i64{sh->l * sh->l + m} * na;
          // Adds rather than assigns, because shells of equal l on one atom share their slots: two
          // s shells both go to slot 0, two p shells to slots 1 to 3.
          for (int i = 0; i < na; ++i) slot[i] += radial * c[i64{i} * n + sh->first + m];
        }
      }
      std::printf("%12.8lf      ", r);
      print_matrix(out, slots, -na);
    }
  }
}

void numeric_orbital_values(const numeric_radial& grids, std::span<const double> xyz,
                            const double* point, const double* expansion, double* values, int na) {
  const int slots = grids.slots();
  vec_fill(values, 0.0, na);
  std::array<double, solid_harm_point_record_size> record{};
  std::array<double, 16> harm{};
  for (std::size_t a = 0; a < grids.header.size(); ++a) {
    const numeric_radial_header& g = grids.header[a];
    double d[3] = {point[0] - xyz[3 * a], point[1] - xyz[3 * a + 1], point[2] - xyz[3 * a + 2]};
    const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double* r = grids.radii.data() + grids.first[a];
    // The strict test also drops a point exactly on the last radius, which keeps the interval
    // index k below at most n - 1.
    if (!(rho < r[g.n])) continue;
    // At the nucleus there is no direction, so z is taken. The choice has no effect there, as only
    // the s slot is nonzero at radius 0.
    if (rho > 0)
      for (double& x : d) x /= rho;
    else
      d[0] = d[1] = 0.0, d[2] = 1.0;
    record[1] = d[0], record[2] = d[1], record[3] = d[2];
    solid_harm_values(harm, record, g.L);
    const int k = static_cast<int>(std::upper_bound(r, r + g.n + 1, rho) - r) - 1;
    // The window of 2h + 2 radii is centred on the interval and shifted inwards at the ends. For n
    // = 80 and h = 1, k = 40 uses radii 39 to 42, k = 0 uses 0 to 3 and k = 79 uses 77 to 80. The
    // grid must have n >= 2h + 1.
    const int s = std::min(std::max(0, k - g.h), g.n - 2 * g.h - 1);
    for (int q = s; q <= s + 2 * g.h + 1; ++q) {
      // Lagrange weight of radius q: 1 at r[q] and 0 at the other radii of the window, so
      // tabulated values are reproduced.
      double lambda = 1.0;
      for (int m = s; m <= s + 2 * g.h + 1; ++m)
        if (m != q) lambda *= (rho - r[m]) / (r[q] - r[m]);
      const double* block = expansion + (grids.first[a] + q) * slots * na;
      mat_vec(block, harm.data(), values, na, slots, mode_dense, lambda, 1.0);
    }
  }
}

void numeric_shell_overlaps(const numeric_radial& grids, std::span<const double> xyz,
                            std::span<double> expansion, int na, std::vector<double>* overlaps) {
  mp_bcast(expansion.data(), static_cast<i64>(expansion.size()));
  const int atoms = static_cast<int>(grids.header.size()), nodes = mp_nodes(), node = mp_node();
  const i64 packed = packed_size(na);
  int most = 0;
  // Only radii 1 to n - 1 are integrated: the first sphere has no area, and on the last one the
  // atom's own expansion is already cut off.
  for (const auto& g : grids.header) most = std::max(most, g.n - 1);
  // One round deals one atom to each node; node 0 gathers the round's matrices and prints them.
  mem_array<double> round(std::max<i64>(1, i64{nodes} * most * packed));
  mem_array<double> values(std::max(na, 1));
  std::array<double, 3 * sphere_points> points{};
  std::array<double, sphere_points> weights{};
  const std::array<double, 9> frame = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int first = 0; first < atoms; first += nodes) {
    vec_fill(round.data(), 0.0, round.size());
    // With 5 atoms on 2 nodes the third round has atom 4 for node 0 and none for node 1, whose
    // part stays zero. That node must still join the sum below.
    const int a = first + node;
    if (a < atoms) {
      double* acc = round.data() + i64{node} * most * packed;
      for (int k = 1; k < grids.header[a].n; ++k, acc += packed) {
        grid_lebedev_shell(sphere_points, points, weights, xyz.data() + 3 * a, frame,
                           grids.radii[grids.first[a] + k], 1.0);
        for (int p = 0; p < sphere_points; ++p) {
          numeric_orbital_values(grids, xyz, points.data() + 3 * p, expansion.data(), values.data(),
                                 na);
          sym_rank2_update(acc, values.data(), values.data(), na, na, mode_packed, weights[p], 1.0);
        }
      }
    }
    // Each node has filled only its own section of a cleared buffer, so the sum merely collects
    // the sections.
    mp_sum(round.data(), round.size());
    if (!mp_master()) continue;
    for (int b = first; b < std::min(atoms, first + nodes); ++b) {
      const double* acc = round.data() + i64{b - first} * most * packed;
      for (int k = 1; k < grids.header[b].n; ++k, acc += packed) {
        std::printf("r=%12.8lf\n", grids.radii[grids.first[b] + k]);
        print_matrix(acc, na, 0);
        if (overlaps) overlaps->insert(overlaps->end(), acc, acc + packed);
      }
    }
  }
  if (mp_master()) std::fflush(stdout);
}

void prop_numeric_radial() {
  pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  {
    numeric_radial built;
    // The master's copy ends with this scope. All nodes, the master included, go on with the grids
    // read from the record.
    if (mp_master()) {
      built = numeric_radial_build(std::span<const std::int32_t>(mol->z, mol->atoms), 0.001, 20.0,
                                   1.1, numeric_lmax, 1);
      numeric_radial_store(rec::radial.name, built);
    }
  }
  const numeric_radial grids = numeric_radial_load(rec::radial.name, mol->atoms);
  numeric_radial_print(grids, *mol);
  int na = mp_master() ? dic_get_first(rec::na) : 0;
  mp_bcast(&na, 1);
  pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  // Allocated in full on every node, since numeric_shell_overlaps broadcasts into it, while the
  // coefficients are needed on the master alone.
  mem_array<double> expansion(std::max<i64>(1, grids.functions * na));
  if (mp_master()) {
    const int n = basis->nbasis;
    mem_array<double> c(std::max<i64>(1, i64{n} * na));
    dic_read(rec::orbitals_ca.name, 0, c.data(), 8 * i64{n} * na);
    numeric_orbital_projections(grids, *basis, expansion.data(), c.data(), na);
  }
  numeric_shell_overlaps(grids, std::span<const double>(mol->xyz, 3 * i64{mol->atoms}),
                         std::span<double>(expansion.data(), grids.functions * na), na);
}

} // namespace molvane
