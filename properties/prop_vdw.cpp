/*
 * Evaluates a pairwise sum over the points of a molecular grid, with an R^-6 term damped at short
 * range, and prints it beside the grid integral of the density. Node 0 reads the fit vectors in
 * prop_vdw_6d_integral, the grid services turn them into points, weights and densities, and
 * prop_6d_integral sums over those arrays. Every node must enter both functions, because they
 * broadcast and reduce.
 */
#include "properties/prop_vdw.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {

// The broadcasts overwrite the arrays of the other nodes, so every node needs room for n points.
double prop_6d_integral(double* points, double* weights, double* densities, int n) {
  timer("6-Dimensional Integral", '-');
  mp_bcast(points, 3 * std::int64_t{n});
  mp_bcast(weights, n);
  mp_bcast(densities, n);
  double sum = 0;
  // Row 0 has no partner j < 0, so rows start at 1; with three nodes, node 0 takes rows 1, 4, 7
  // and node 1 takes 2, 5, 8.
  for (int i = 1 + mp_node(); i < n; i += mp_nodes()) {
    const double ri = densities[i];
    // The negated test also drops a NaN density, and it keeps si + sj above zero.
    if (!(ri >= 1e-20)) continue;
    const double si = std::sqrt(ri), *pi = points + 3 * std::int64_t{i};
    for (int j = 0; j < i; ++j) {
      const double rj = densities[j];
      if (!(rj >= 1e-20)) continue;
      const double* pj = points + 3 * std::int64_t{j};
      const double dx = pi[0] - pj[0], dy = pi[1] - pj[1], dz = pi[2] - pj[2];
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (r2 == 0) continue; // the damped term vanishes at R = 0
      const double r6 = r2 * r2 * r2, sj = std::sqrt(rj);
      sum -= weights[i] * weights[j] * si * sj / (si + sj) * std::exp(-1000 / r6) / r6;
    }
  }
  mp_sum(&sum, 1);
  timer("6-Dimensional Integral", '+');
  return sum;
}

void prop_vdw_6d_integral(std::string_view molecule_record, std::string_view fit_basis,
                          std::string_view grid_record_name, std::string_view atomic,
                          std::string_view da, std::string_view db) {
  pool_ptr<molecule> mol(mol_load(true, molecule_record));
  pool_ptr<basis_record> fit(basis_load(true, fit_basis, *mol));
  pool_ptr<grid_record> grid(grid_read(true, grid_record_name));
  const bool master = mp_master();
  const int nfit = fit->nbasis, n = grid->points[1];
  mem_array<double> c(2 * std::int64_t{nfit}), part(nfit), r(3 * std::int64_t{n}), w(n), rho(n);
  if (master) {
    dic_read(da, 0, c.data(), 8 * std::int64_t{nfit});
    dic_read(db, 0, c.data() + nfit, 8 * std::int64_t{nfit});
    // The first half becomes the total density's fit vector; the beta half is not used again.
    for (int k = 0; k < nfit; ++k) c[k] += c[nfit + k];
    dic_read(atomic, 0, part.data(), 8 * std::int64_t{nfit});
  }
  grid_point_weights_fit(*mol, *fit, *grid, w.data(), r.data(), part.data(), 0);
  grid_fit_density_points(*mol, *fit, *grid, rho.data(), c.data(), 0);
  timer("6-Dimensional Integral", '0');
  const double e6 = prop_6d_integral(r.data(), w.data(), rho.data(), n);
  timer("6-Dimensional Integral", 'r');
  if (master) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += w[i] * rho[i];
    std::printf("E6=%12.8lf\nsum=%12.8lf\n", e6, sum);
  }
}

} // namespace molvane
