/*
 * Gives the nodes what a grid walk needs in common: node 0 reads or sums the values and broadcasts
 * them, so those calls are collective and every node must make them in the same order. The checks
 * of functional and grid stop the run before a walk starts, because walk buffers are sized by the
 * record's point count.
 */
#include "dft/xc_integration/xc_common.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>
#include <span>

namespace molvane {

xc_settings xc_read_settings(std::span<std::int32_t> more) {
  if (more.size() > std::size_t(xc_settings_more))
    mp_fatal("\n xc_read_settings: %zu integers to send along, more than %d\n", more.size(),
             xc_settings_more);
  // Zeroed first, so that slots past `more` go out defined; the message has one fixed size
  // whatever the length of `more`.
  struct {
    xc_settings s;
    std::int32_t more[xc_settings_more];
  } message{};
  if (mp_master()) {
    message.s.functional = dic_get(rec::functional);
    message.s.closed = dic_get(rec::closed);
    message.s.fine = dic_get(rec::grid_fine);
    std::copy(more.begin(), more.end(), message.more);
  }
  mp(&message, sizeof message, mp_byte, 0, 'b');
  std::copy_n(message.more, more.size(), more.begin());
  return message.s;
}

xc_walk_inputs::xc_walk_inputs(xc_run_inputs* kept) {
  if (kept != nullptr && kept->mol != nullptr && kept->fit != nullptr) {
    kept_ = kept;
    mol_ = kept->mol;
    fit_ = kept->fit;
    grid_ = kept->grid.get();
    if (grid_ == nullptr) {
      // `read` is released at the end of this block, so grid_ takes the pointer that the kept grid
      // returns, not the pool's.
      const pool_ptr<grid_record> read(grid_read(true, rec::grid_record.name));
      grid_ = kept->grid.assign(*read);
    }
    return;
  }
  // The molecule comes first, since loading the basis needs it.
  own_mol_.reset(mol_load(true, rec::molecule.name));
  own_grid_.reset(grid_read(true, rec::grid_record.name));
  own_fit_.reset(basis_load(true, rec::basis2.name, *own_mol_));
  mol_ = own_mol_.get();
  grid_ = own_grid_.get();
  fit_ = own_fit_.get();
}

const double* xc_walk_inputs::weights(int g) const {
  std::vector<double>& w = kept_->weights[g];
  if (w.empty()) {
    const std::int64_t points = grid_->points[g];
    // At least one element even for a grid without points: an empty vector means not read yet, and
    // would be read and broadcast again at each call.
    w.assign(std::size_t(std::max<std::int64_t>(points, 1)), 0.0);
    if (mp_master())
      dic_read_at(g == 0 ? rec::grid_w : rec::grid_w1, 0, std::span<double>(w.data(), points));
    mp_bcast(w.data(), points);
  }
  return w.data();
}

int xc_components(const functional_record& functional, const char* who) {
  switch (functional.kind) {
  case 0:
    return 1;
  case 1:
    return 4;
  case 2:
    mp_fatal("\n %s: the functional \"VT2\" (kind 2) needs second derivatives of the density,"
             " which the grid integration does not form\n",
             who);
  default:
    mp_fatal("\n %s: functional of unknown kind %d\n", who, functional.kind);
  }
}

functional_record xc_slater_only(functional_record f) {
  f.exact_exchange = 0.0;
  f.exchange_scale = 1.0;
  f.exchange_code = static_cast<std::int32_t>(xc_exchange_code::slater);
  f.correlation_code = static_cast<std::int32_t>(xc_correlation_code::none);
  f.kind = static_cast<std::int32_t>(xc_kind::local);
  return f;
}

std::int64_t grid_walk_points(const grid_record& grid, int g) {
  for (int a = 0; a < grid.atoms; ++a) {
    const double* e = grid.frame + 9 * std::int64_t{a};
    if (std::all_of(e, e + 9, [](double x) { return x == 0.0; }))
      mp_fatal("\n grid: atom %d of 'Grid' has no frame; the adaptive construction builds the"
               " grid before it is walked\n",
               a + 1);
  }
  // shell_angular holds the sizes of both grids side by side: shell 3 has its grid 0 size at 6 and
  // its grid 1 size at 7.
  std::int64_t total = 0;
  for (std::int64_t s = 0; s < grid.shells; ++s) total += grid.shell_angular[2 * s + g];
  if (total > grid.points[g])
    mp_fatal("\n grid: %lld points on grid %d, more than the %d of the record 'Grid'\n",
             static_cast<long long>(total), g, grid.points[g]);
  return total;
}

void xc_plan_from_costs(grid_shell_plan& plan, std::vector<double>& cost, const grid_record& grid,
                        int g) {
  const std::int64_t shells = std::int64_t(cost.size());
  mp_sum(cost.data(), shells);
  // Every node makes the plan itself, so all need the same summed costs; differing plans would
  // leave points walked twice or not at all.
  mp_bcast(cost.data(), shells);
  plan = grid_plan_shells(cost, grid.points[g], mp_nodes());
}

} // namespace molvane
