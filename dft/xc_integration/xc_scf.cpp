#include "dft/xc_integration/xc_scf.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>

namespace molvane {
namespace {

constexpr const char* timer_name = "Numerical Integration";
constexpr double matrix_route_scale = 1e-9;

using values_routine = int (*)(const basis_record&, const double*, const int*, std::span<double>,
                               std::span<int>, std::span<int>);

// What both drivers set up before the walk: molecule, grid, the chosen basis with its extents,
// the point weights of the grid in use and the buffers of one point's basis values. Members
// are pool blocks in allocation order, so they are released in reverse.
struct xc_walk_setup {
  xc_settings settings;
  int g = 0, ncomp = 1;
  pool_ptr<molecule> mol;
  pool_ptr<grid_record> grid;
  pool_ptr<basis_record> basis;
  std::int64_t points = 0;
  std::unique_ptr<mem_array<double>> weights, values;
  std::unique_ptr<mem_array<int>> functions, starts;

  xc_walk_setup(std::string_view basis_name, const char* who) {
    mol.reset(mol_load(true, rec::molecule.name));
    grid.reset(grid_read(true, rec::grid_record.name));
    settings = xc_read_settings();
    ncomp = xc_components(settings.functional, who);
    g = settings.fine ? 0 : 1;
    basis.reset(basis_load(true, basis_name, *mol));
    basis_shell_extents(*basis, grid->cutoff[g]);
    points = grid_walk_points(*grid, g);
    weights = std::make_unique<mem_array<double>>(std::max<std::int64_t>(grid->points[g], 1));
    if (mp_master())
      dic_read_at(g == 0 ? rec::grid_w : rec::grid_w1, 0,
                  std::span<double>(weights->data(), grid->points[g]));
    mp_bcast(weights->data(), grid->points[g]);
    const std::int64_t n = basis->nbasis;
    values = std::make_unique<mem_array<double>>(ncomp * n + 1);
    functions = std::make_unique<mem_array<int>>(n + 1);
    starts = std::make_unique<mem_array<int>>(std::int64_t{mol->atoms} + 1);
  }
  std::span<const double> extents() const {
    return {basis->atom_extent, static_cast<std::size_t>(mol->atoms)};
  }
  std::span<const double> xyz() const { return {mol->xyz, 3 * std::size_t(mol->atoms)}; }
  values_routine routine() const { return ncomp == 1 ? grid_basis_values : grid_basis_values_d1; }
  int evaluate(const double* point, const int* neighbours) const {
    return routine()(*basis, point, neighbours, std::span<double>(values->data(), values->size()),
                     std::span<int>(functions->data(), functions->size()),
                     std::span<int>(starts->data(), starts->size()));
  }
};

} // namespace

void grid_xc_fit_scf() {
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
  const xc_settings settings = xc_read_settings();
  const int g = settings.fine ? 0 : 1;
  const bool closed = settings.closed != 0;
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis2.name, *mol));
  const std::int64_t nfit = basis->nbasis, points = grid->points[g];
  // da, db, fa, fb, then the weights of the grid in use (node 0 reads them).
  mem_array<double> work(4 * nfit + points + 1);
  double* da = work.data();
  double* db = da + nfit;
  double* fa = db + nfit;
  double* fb = fa + nfit;
  double* weights = fb + nfit;
  if (mp_master()) {
    dic_get_array(rec::fit_da, std::span<double>(da, nfit));
    dic_get_array(rec::fit_db, std::span<double>(db, nfit));
    dic_read_at(g == 0 ? rec::grid_w : rec::grid_w1, 0, std::span<double>(weights, points));
  }
  double ex = 0, ec = 0;
  grid_xc_fit_vector(*mol, *basis, *grid, weights, da, db, fa, fb, &ex, &ec, settings.functional, 1,
                     closed ? 1 : 0, settings.fine);
  if (mp_master()) {
    dic_put(rec::e_x, ex);
    dic_put(rec::e_c, ec);
    dic_put_array(rec::fit_fa, std::span<const double>(fa, nfit));
    dic_put_array(rec::fit_fb, std::span<const double>(fb, nfit));
  }
}

void grid_xc_fock() {
  const timed_step timing(timer_name);
  xc_walk_setup setup(rec::basis.name, "grid_xc_fock");
  const int kind = setup.settings.functional.kind;
  const bool closed = setup.settings.closed != 0;
  const std::int64_t n = setup.basis->nbasis;
  const std::int64_t packed = n * (n + 1) / 2;
  const int spins = closed ? 1 : 2;

  // Da, Fa (and Db, Fb): node 0 holds the stored Fock matrices, the others start from zero.
  mem_array<double> matrices(2 * spins * packed + 1);
  double* D[2] = {matrices.data(), matrices.data() + packed};
  double* F[2] = {matrices.data() + spins * packed, matrices.data() + (spins + 1) * packed};
  const record_key<double, 0> d_keys[2] = {rec::da, rec::db}, f_keys[2] = {rec::fa, rec::fb};
  for (int s = 0; s < spins; ++s) {
    if (mp_master()) {
      dic_get_array(d_keys[s], std::span<double>(D[s], packed));
      dic_get_array(f_keys[s], std::span<double>(F[s], packed));
    } else {
      std::fill(F[s], F[s] + packed, 0.0);
    }
    mp_bcast(D[s], packed);
  }

  xc_sum ex_total, ec_total;
  const double* w = setup.weights->data();
  const double* values = setup.values->data();
  const int* functions = setup.functions->data();
  const int c = setup.ncomp;
  for (grid_walker walk(*setup.grid, setup.g, setup.xyz(), setup.extents()); walk.next();) {
    const grid_shell& s = walk.shell();
    for (int i = s.node_first; i < s.size; i += s.node_step) {
      const double weight = w[s.first + i];
      if (weight == 0.0) continue;
      const int m = setup.evaluate(s.points + 3 * i, s.neighbours);
      double var[2][4] = {}, v[2][4], ex, ec;
      for (int sp = 0; sp < spins; ++sp) {
        if (kind == 0)
          grid_density_from_matrix_local(D[sp], var[sp][0], values, functions, c, m);
        else
          grid_density_from_matrix(D[sp], var[sp], values, functions, c, m);
      }
      xc_evaluate(setup.settings.functional, var[0], var[closed ? 0 : 1], ex, ec, v[0], v[1],
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                  matrix_route_scale);
      ex_total.add(weight * ex);
      ec_total.add(weight * ec);
      for (int sp = 0; sp < spins; ++sp) {
        if (kind == 0)
          grid_potential_to_matrix_local(F[sp], v[sp], values, functions, weight, c, m);
        else
          grid_potential_to_matrix(F[sp], v[sp], values, functions, weight, c, m);
      }
    }
  }

  double energies[2] = {ex_total.value(), ec_total.value()};
  mp_sum(energies, 2);
  for (int s = 0; s < spins; ++s) mp_sum(F[s], packed);
  if (mp_master()) {
    dic_put(rec::e_x, energies[0]);
    dic_put(rec::e_c, energies[1]);
    for (int s = 0; s < spins; ++s) dic_put_array(f_keys[s], std::span<const double>(F[s], packed));
  }
}

} // namespace molvane
