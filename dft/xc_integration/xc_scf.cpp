#include "dft/xc_integration/xc_scf.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc_integration/grid_pieces.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "dft/xc_integration/xc_point_block.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace molvane {
namespace {

constexpr const char* timer_name = "Numerical Integration";
constexpr double matrix_route_scale = 1e-9;
constexpr int block_points = 128;

// What the density-matrix driver sets up before the walk: molecule, grid, the chosen basis with
// its extents and the point weights of the grid in use; the run's (`kept` with a molecule, a
// fitting basis and an orbital basis) or else read for the walk into the pool. Pool members are
// in allocation order, so they are released in reverse.
struct xc_walk_setup {
  xc_settings settings;
  int g = 0, ncomp = 1;
  std::optional<xc_walk_inputs> run;
  pool_ptr<molecule> own_mol;
  pool_ptr<grid_record> own_grid;
  pool_ptr<basis_record> own_basis;
  std::unique_ptr<mem_array<double>> own_weights;
  const molecule* mol = nullptr;
  const grid_record* grid = nullptr;
  basis_record* basis = nullptr;
  const double* weights = nullptr;
  std::int64_t points = 0;

  xc_walk_setup(std::string_view basis_name, const char* who, xc_run_inputs* kept) {
    if (kept != nullptr && kept->basis != nullptr && kept->mol != nullptr && kept->fit != nullptr) {
      run.emplace(kept);
      mol = &run->mol();
      grid = &run->grid();
      basis = kept->basis;
    } else {
      own_mol.reset(mol_load(true, rec::molecule.name));
      own_grid.reset(grid_read(true, rec::grid_record.name));
      mol = own_mol.get();
      grid = own_grid.get();
    }
    settings = xc_read_settings();
    ncomp = xc_components(settings.functional, who);
    g = settings.fine ? 0 : 1;
    if (basis == nullptr) {
      own_basis.reset(basis_load(true, basis_name, *mol));
      basis = own_basis.get();
    }
    basis_shell_extents(*basis, grid->cutoff[g]);
    points = grid_walk_points(*grid, g);
    if (run) {
      weights = run->weights(g);
      return;
    }
    own_weights = std::make_unique<mem_array<double>>(std::max<std::int64_t>(grid->points[g], 1));
    if (mp_master())
      dic_read_at(g == 0 ? rec::grid_w : rec::grid_w1, 0,
                  std::span<double>(own_weights->data(), grid->points[g]));
    mp_bcast(own_weights->data(), grid->points[g]);
    weights = own_weights->data();
  }
  std::span<const double> extents() const {
    return {basis->atom_extent, static_cast<std::size_t>(mol->atoms)};
  }
  std::span<const double> xyz() const { return {mol->xyz, 3 * std::size_t(mol->atoms)}; }
};

} // namespace

void grid_xc_fit_scf(grid_shell_plans* plans, xc_run_inputs* kept) {
  const xc_walk_inputs in(kept);
  const grid_record& grid = in.grid();
  const xc_settings settings = xc_read_settings();
  const int g = settings.fine ? 0 : 1;
  const bool closed = settings.closed != 0;
  const std::int64_t nfit = in.fit().nbasis, points = grid.points[g];
  // da, db, fa, fb, then the weights of the grid in use (node 0 reads them) unless kept.
  mem_array<double> work(4 * nfit + (in.kept() ? 0 : points) + 1);
  double* da = work.data();
  double* db = da + nfit;
  double* fa = db + nfit;
  double* fb = fa + nfit;
  const double* weights = in.kept() ? in.weights(g) : fb + nfit;
  if (mp_master()) {
    dic_get_array(rec::fit_da, std::span<double>(da, nfit));
    dic_get_array(rec::fit_db, std::span<double>(db, nfit));
    if (!in.kept())
      dic_read_at(g == 0 ? rec::grid_w : rec::grid_w1, 0, std::span<double>(fb + nfit, points));
  }
  double ex = 0, ec = 0;
  grid_xc_fit_vector(in.mol(), in.fit(), grid, weights, da, db, fa, fb, &ex, &ec,
                     settings.functional, 1, closed ? 1 : 0, settings.fine,
                     plans ? &plans->grid[g] : nullptr, in.kept());
  if (mp_master()) {
    dic_put(rec::e_x, ex);
    dic_put(rec::e_c, ec);
    dic_put_array(rec::fit_fa, std::span<const double>(fa, nfit));
    dic_put_array(rec::fit_fb, std::span<const double>(fb, nfit));
  }
}

void grid_xc_fock(xc_run_inputs* kept) {
  const timed_step timing(timer_name);
  xc_walk_setup setup(rec::basis.name, "grid_xc_fock", kept);
  const int kind = setup.settings.functional.kind;
  const bool closed = setup.settings.closed != 0;
  const std::int64_t n = setup.basis->nbasis;
  const std::int64_t packed = n * (n + 1) / 2;
  const int spins = closed ? 1 : 2;

  // Da, Fa (and Db, Fb): node 0 holds the stored Fock matrices; the walk's sums start from zero
  // on every node, in x (the matrices, then Ex and Ec), and node 0 adds the stored part at the
  // end, so that it is counted once.
  mem_array<double> matrices(2 * spins * packed + 2);
  double* D[2] = {matrices.data(), matrices.data() + packed};
  double* F[2] = {matrices.data() + spins * packed, matrices.data() + (spins + 1) * packed};
  double* x = F[0];
  const record_key<double, 0> d_keys[2] = {rec::da, rec::db}, f_keys[2] = {rec::fa, rec::fb};
  for (int s = 0; s < spins; ++s) {
    if (mp_master()) dic_get_array(d_keys[s], std::span<double>(D[s], packed));
    mp_bcast(D[s], packed);
  }
  std::fill(x, x + spins * packed + 2, 0.0);

  // Blocks of up to block_points of this node's points of one shell (they share the neighbour
  // list), their values as matrices over the functions listed at any of them, then the density
  // and the Fock contribution as matrix products over the block.
  const int c = setup.ncomp;
  grid_point_block points(*setup.basis, setup.mol->atoms, c, block_points, false);
  mem_array<double> phi(c * block_points * n + 1), point_data(block_points * (9 + 4 * spins));
  double* weight = point_data.data();
  double* var[2] = {weight + block_points, weight + block_points * 5};
  double* v[2] = {weight + block_points * (1 + 4 * spins),
                  weight + block_points * (5 + 4 * spins)}; // v[1]: beta's, also when closed
  // The functions that the blocks since the last clear listed (each once), with their marks.
  std::vector<int> touched;
  std::vector<char> marked(std::size_t(n), 0);
  // The points of shell s that this node handles (their weights at wt[s.first + i]): Fock terms
  // into out, energies into ex_sum and ec_sum.
  const auto shell_into = [&](const grid_shell& s, const double* wt, double* const out[2],
                              xc_sum& ex_sum, xc_sum& ec_sum) {
    for (int i = s.node_first; points.gather(s, i, wt);) {
      const int np = points.points(), nb = points.count();
      for (int p = 0; p < np; ++p) weight[p] = points.weight(p);
      points.by_component(phi.data(), c);
      const int* block_functions = points.functions();
      for (int j = 0; j < nb; ++j)
        if (!marked[block_functions[j]]) {
          marked[block_functions[j]] = 1;
          touched.push_back(block_functions[j]);
        }
      for (int sp = 0; sp < spins; ++sp)
        grid_block_density_from_matrix(D[sp], kind, phi.data(), block_functions, np, nb, var[sp]);
      for (int p = 0; p < np; ++p) {
        double ex, ec;
        const double* va = var[0] + 4 * p;
        xc_evaluate(setup.settings.functional, va, closed ? va : var[1] + 4 * p, ex, ec,
                    v[0] + 4 * p, v[1] + 4 * p, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, 1, matrix_route_scale);
        ex_sum.add(weight[p] * ex);
        ec_sum.add(weight[p] * ec);
      }
      for (int sp = 0; sp < spins; ++sp)
        grid_block_potential_to_matrix(out[sp], kind, v[sp], weight, phi.data(), block_functions,
                                       np, nb);
    }
  };

  const double* w = setup.weights;
  if (grid_pieces_drawn()) {
    // Each drawn piece's terms added exactly, over the pairs of the functions its blocks list
    // (and the two energies): the same bits on any number of nodes.
    double piece_weights[grid_piece_points];
    std::vector<std::int64_t> entries;
    grid_walk_drawn_sum_listed(
        *setup.grid, setup.g, setup.xyz(), setup.extents(), x, spins * packed + 2, "grid_xc_fock",
        [&](const grid_shell& part, const int* index, std::int64_t first, double* out) {
          for (int i = 0; i < part.size; ++i) piece_weights[i] = w[first + index[i]];
          xc_sum ex_piece, ec_piece;
          double* const piece_out[2] = {out, out + packed};
          shell_into(part, piece_weights, piece_out, ex_piece, ec_piece);
          out[spins * packed] = ex_piece.value();
          out[spins * packed + 1] = ec_piece.value();
          std::sort(touched.begin(), touched.end());
          entries.clear();
          for (int sp = 0; sp < spins; ++sp)
            for (std::size_t a = 0; a < touched.size(); ++a) {
              const std::int64_t row = sp * packed + packed_slot(touched[a], 0);
              for (std::size_t b = 0; b <= a; ++b) entries.push_back(row + touched[b]);
            }
          entries.push_back(spins * packed);
          entries.push_back(spins * packed + 1);
          for (const int f : touched) marked[f] = 0;
          touched.clear();
          return std::span<const std::int64_t>(entries);
        });
  } else {
    xc_sum ex_total, ec_total;
    for (grid_walker walk(*setup.grid, setup.g, setup.xyz(), setup.extents()); walk.next();)
      shell_into(walk.shell(), w, F, ex_total, ec_total);
    x[spins * packed] = ex_total.value();
    x[spins * packed + 1] = ec_total.value();
    mp_sum(x, spins * packed + 2);
  }

  if (mp_master()) {
    mem_array<double> stored(packed + 1);
    for (int s = 0; s < spins; ++s) {
      dic_get_array(f_keys[s], std::span<double>(stored.data(), packed));
      for (std::int64_t e = 0; e < packed; ++e) F[s][e] += stored[e];
      dic_put_array(f_keys[s], std::span<const double>(F[s], packed));
    }
    dic_put(rec::e_x, x[spins * packed]);
    dic_put(rec::e_c, x[spins * packed + 1]);
  }
}

} // namespace molvane
