/*
 * Reports the density and the electric field gradient at each nucleus, working from one block of
 * ten numbers per atom: a value, three first and six second derivatives. prop_efg_esr combines two
 * packed densities on the master, adds the point-charge part through esp_nuclear_potential if
 * asked, then has every node enter the integral routine for the electronic part. The master
 * reduces each block to its trace, which gives the density, and to a traceless tensor, which it
 * diagonalises. The blocks are accumulated into, so they have to start at zero.
 */
#include "properties/prop_nuclei.h"

#include "chem/basis.h"
#include "chem/elements.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "integrals/one_electron/int1e_potential.h"
#include "linalg/jacobi.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {

void esp_nuclear_potential(double* blocks, const double* points, const double* nuclei,
                           const double* charges, int order, int npoints, int nnuclei) {
  // Gives 1, 4 or 10 entries per point for order 0, 1 or 2. The loops only add to them, so
  // clearing is up to the caller.
  const int size = (order + 1) * (order + 2) * (order + 3) / 6;
  for (int p = 0; p < npoints; ++p) {
    double* b = blocks + std::int64_t{p} * size;
    for (int a = 0; a < nnuclei; ++a) {
      const double dx = points[3 * p] - nuclei[3 * a], dy = points[3 * p + 1] - nuclei[3 * a + 1],
                   dz = points[3 * p + 2] - nuclei[3 * a + 2];
      const double r2 = dx * dx + dy * dy + dz * dz;
      // prop_efg_esr passes the same coordinates as points and as nuclei, so an atom's own
      // distance is exactly zero and would divide by zero below.
      if (r2 == 0) continue;
      const double z = charges[a], r = std::sqrt(r2);
      b[0] -= z / r;
      if (order < 1) continue;
      const double g1 = z / (r * r2);
      b[1] += g1 * dx;
      b[2] += g1 * dy;
      b[3] += g1 * dz;
      if (order < 2) continue;
      const double g2 = z / (r * r2 * r2);
      // These three diagonal terms sum to zero, so the nuclei leave the trace, and with it the
      // printed density, unchanged.
      b[4] -= g2 * (2 * dx * dx - dy * dy - dz * dz);
      b[5] -= g2 * (2 * dy * dy - dz * dz - dx * dx);
      b[6] -= g2 * (2 * dz * dz - dx * dx - dy * dy);
      b[7] -= g2 * 3 * dx * dy;
      b[8] -= g2 * 3 * dx * dz;
      b[9] -= g2 * 3 * dy * dz;
    }
  }
}

void prop_efg_esr(std::string_view molecule_record, std::string_view basis_record_name,
                  std::string_view d1, std::string_view d2, int kind, int four) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> basis(basis_load(true, basis_record_name, *mol));
  const int atoms = mol->atoms;
  const std::int64_t P = packed_size(basis->nbasis);
  mem_array<double> D(2 * P), blocks(10 * std::int64_t{atoms});
  std::fill(blocks.begin(), blocks.end(), 0.0);
  if (mp_master()) {
    dic_read(d1, 0, D.data(), 8 * P);
    dic_read(d2, 0, D.data() + P, 8 * P);
    // The result replaces the first half of D. When the caller names the same record twice, as for
    // a closed shell, the sum is twice that density.
    const double sign = kind < 0 ? -1.0 : 1.0;
    for (std::int64_t x = 0; x < P; ++x) D[x] += sign * D[P + x];
    if (kind > 0)
      esp_nuclear_potential(blocks.data(), mol->xyz, mol->xyz, mol->charge, 2, atoms, atoms);
  }
  if (four == 0)
    int1e_density_at_nuclei(*mol, *basis, D.data(), 2, blocks.data());
  else
    int1e_field_at_nuclei(*mol, *basis, D.data(), 2, blocks.data());
  if (mp_master()) {
    constexpr double four_pi = 12.566370614359172;
    std::printf("\n %s Density at the Nuclei:\n", kind < 0 ? "Spin" : "Total");
    for (int a = 0; a < atoms; ++a) {
      const double* f = blocks.data() + 10 * a;
      std::printf(" %3d  %2s    %10.6lf\n", a + 1, elem_symbol(mol->z[a]),
                  print_zero_unsigned(-(f[4] + f[5] + f[6]) / four_pi, 6));
    }
    std::printf("\n Electric Field Gradient Tensors:\n");
    for (int a = 0; a < atoms; ++a) {
      // Each diagonal element loses a third of the trace: xx, yy, zz of 6, 3, 0 become 3, 0, -3.
      const double* f = blocks.data() + 10 * a;
      // Packed lower triangle xx, xy, yy, xz, yz, zz of the traceless part.
      const double t[6] = {
          (2 * f[4] - f[5] - f[6]) / 3, f[7], (2 * f[5] - f[6] - f[4]) / 3, f[8], f[9],
          (2 * f[6] - f[4] - f[5]) / 3};
      double work[6], V[9], e[3];
      // jacobi gets a copy because t itself is still printed afterwards.
      std::copy(t, t + 6, work);
      jacobi(work, V, e, 3, 0);
      auto z = [](double v) { return print_zero_unsigned(v, 6); };
      // The axes are the columns of V, so V[0], V[3], V[6] are the x components of the three axes,
      // each under its own eigenvalue.
      std::printf(" atom %3d %3s:                     eigenvalues: %10.6lf %10.6lf %10.6lf\n"
                  " %10.6lf                           axes (x): %10.6lf %10.6lf %10.6lf\n"
                  " %10.6lf %10.6lf                axes (y): %10.6lf %10.6lf %10.6lf\n"
                  " %10.6lf %10.6lf %10.6lf     axes (z): %10.6lf %10.6lf %10.6lf\n",
                  a + 1, elem_symbol(mol->z[a]), z(e[0]), z(e[1]), z(e[2]), z(t[0]), z(V[0]),
                  z(V[3]), z(V[6]), z(t[1]), z(t[2]), z(V[1]), z(V[4]), z(V[7]), z(t[3]), z(t[4]),
                  z(t[5]), z(V[2]), z(V[5]), z(V[8]));
    }
    std::printf("\n");
  }
}

} // namespace molvane
