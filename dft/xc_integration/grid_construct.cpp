#include "dft/xc_integration/grid_construct.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"
#include "dft/grid/lebedev.h"
#include "dft/grid/partition_weights.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc_integration/grid_pieces.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_point_block.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace molvane {
namespace {

constexpr const char* timer_name = "Grid Construction";
constexpr int levels = int(grid_ladder.size());
// Point energies handed to node 0 at once: whole shells, at least one of the largest size.
constexpr std::int64_t chunk_points = std::int64_t{1} << 16;
static_assert(chunk_points >= lebedev_max_size);
// Points of a sphere taken together by the scan on density matrices.
constexpr int scan_block = 128;

std::span<const double> atom_span(const double* data, const molecule& mol, int per_atom) {
  return {data, static_cast<std::size_t>(per_atom) * std::size_t(mol.atoms)};
}

} // namespace

namespace {

// The level loop of the adaptive construction on grid g: frames, sizes and point counts of
// `grid`. shell_energies(shell, e) sets e[i] to the weighted exchange-correlation energy density of
// this node's points i = shell.node_first, + shell.node_step ... of a placed sphere (`weights`
// its sphere weights, `first` 0). With `progress` node 0 prints one line per level from level 1
// on (" ns = ...") and the shells still open after the last level.
template <class ShellEnergies>
void adaptive_levels(const molecule& mol, grid_record& grid, std::span<const double> extents, int g,
                     bool progress, ShellEnergies&& shell_energies) {
  const int atoms = mol.atoms;
  const std::int64_t shells = grid.shells;

  const std::span<const double> xyz = atom_span(mol.xyz, mol, 3);
  if (mp_master())
    for (int a = 0; a < atoms; ++a)
      grid_orientation(std::span<double, 9>(grid.frame + 9 * a, 9), xyz, a);
  mp_bcast(grid.frame, 9 * std::int64_t{atoms});

  // Every shell open with 26 points on both grids.
  std::int32_t* sizes = grid.shell_angular;
  for (std::int64_t s = 0; s < 2 * shells; ++s) sizes[s] = grid_ladder[0];

  mem_array<double> energies(2 * shells + 1);
  double* e_new = energies.data();
  double* e_old = e_new + shells;
  std::fill(e_new, e_new + shells, 0.0);
  mem_array<double> sphere(4 * std::int64_t{lebedev_max_size});
  double* points = sphere.data();
  double* weights = points + 3 * lebedev_max_size;
  mem_array<int> neighbours(std::int64_t{atoms} + 1);
  mem_array<double> chunk(chunk_points);
  const int node = mp_node(), nodes = mp_nodes();
  mem_array<double> own(nodes > 1 ? chunk_points : 1);
  // The atom and radial index of every shell.
  mem_array<std::int32_t> shell_of(2 * shells + 1);
  for (std::int64_t s = 0, a = 0; a < atoms; ++a)
    for (int j = 0; j < grid.nradial[a]; ++j, ++s) {
      shell_of[2 * s] = static_cast<std::int32_t>(a);
      shell_of[2 * s + 1] = j;
    }
  // Shell s located with n points (its radius, weight and neighbours), and placed (its points).
  grid_shell shell{};
  shell.points = points;
  shell.weights = weights;
  shell.neighbours = neighbours.data();
  const auto locate = [&](std::int64_t s, int n) {
    const int a = shell_of[2 * s], j = shell_of[2 * s + 1];
    const grid_radial rw = grid_radial_point(grid.size[a], grid.nradial[a], j);
    shell.neighbour_count = grid_neighbour_atoms(
        xyz, extents, a, rw.r, std::span<int>(neighbours.data(), neighbours.size()), shell.owner);
    shell.atom = a;
    shell.radial = j;
    shell.r = rw.r;
    shell.wr = rw.w;
    shell.size = n;
  };
  const auto place = [&](std::int64_t s, int n) {
    locate(s, n);
    grid_lebedev_shell(n, std::span<double>(points, 3 * lebedev_max_size),
                       std::span<double>(weights, lebedev_max_size), mol.xyz + 3 * shell.atom,
                       std::span<const double, 9>(grid.frame + 9 * shell.atom, 9), shell.r,
                       shell.wr);
  };

  // Drawn: the open shells of a level cut into pieces (grid_pieces.h) that the nodes draw, in
  // rounds of whole shells of at most chunk_points points. Each point's energy is formed by one
  // node and written to the host area (across hosts: to this node's copy of the round, zero
  // elsewhere, summed onto node 0) in piece order, so that a piece fills a range of its own
  // (written by point index, nodes would share cache lines all over a shell), and each shell is
  // summed in point order as in the dealt form.
  //
  // With the host area a round costs two barriers, and a level nothing more:
  // - The area is taken once for the scan, before the first level: its fence orders every
  //   earlier use of the area before this one, and is the barrier since the last draw that the
  //   first round's counter reset asks for.
  // - The counter reset that opens a round (grid_piece_round, drawn_out): each node's last draw
  //   came before the previous round's fence (or the area's) in its own order, so one barrier
  //   suffices; and each node's reads of the previous round's area came before the reset in its
  //   own order, while the round's writes come after it, so no node overwrites a round that
  //   another still reads (the reset's barrier orders the area's memory too, mp_host.h). A fence
  //   at the start of each level would only repeat this barrier.
  // - The fence after the round's writes: then every node reads every point's energy and sums
  //   the round's shells itself, in the same order and so to the same bits on every node, instead
  //   of node 0 summing and broadcasting the sums of the level.
  // After the last round the area is still read until the next mp_host_area, whose fence waits
  // for every node. Across hosts node 0 sums the round and broadcasts the level's sums.
  const bool drawn = grid_pieces_drawn();
  mem_array<std::int64_t> open_shells(drawn ? shells + 1 : 1);
  grid_piece_view view(mol.xyz, grid.frame);
  double* area = drawn ? mp_host_area(chunk_points) : nullptr;
  std::vector<double> by_point(drawn && (area || mp_master()) ? lebedev_max_size : 0);
  const auto drawn_level = [&](int n, std::int64_t open) {
    for (std::int64_t s = 0, m = 0; s < shells; ++s)
      if (sizes[2 * s] >= 0) open_shells[m++] = s;
    std::copy(e_new, e_new + open, e_old);
    const int cut = grid_shell_pieces(n);
    const std::int64_t per_round = chunk_points / n;
    for (std::int64_t first = 0; first < open; first += per_round) {
      const std::int64_t held = std::min(per_round, open - first);
      double* round_energies = area ? area : chunk.data();
      if (!area) std::fill(chunk.data(), chunk.data() + held * n, 0.0);
      grid_piece_round round(held * cut, area != nullptr);
      std::int64_t located = -1;
      for (std::int64_t piece; round.next(piece);) {
        const std::int64_t q = piece / cut;
        if (q != located) locate(open_shells[first + q], n);
        located = q;
        const int k = static_cast<int>(piece % cut);
        const grid_shell& part = view.cut(shell, k);
        double* e = round_energies + q * n + grid_shell_piece(n, k).first;
        std::fill(e, e + part.size, 0.0);
        shell_energies(part, e);
      }
      if (area)
        mp_host_area_fence();
      else
        mp_sum(chunk.data(), held * n);
      if (area || mp_master()) {
        const int* index = grid_piece_order(n);
        for (std::int64_t q = 0; q < held; ++q) {
          const double* e = round_energies + q * n;
          for (int i = 0; i < n; ++i) by_point[std::size_t(index[i])] = e[i];
          double sum = 0.0;
          for (int i = 0; i < n; ++i) sum += by_point[std::size_t(i)];
          e_new[first + q] = sum;
        }
      }
    }
  };

  std::int64_t open = shells;
  for (int k = 0; k < levels && open > 0; ++k) {
    const int n = grid_ladder[k];
    const std::int64_t per_chunk = chunk_points / n;
    std::int64_t m = 0, held = 0, dealt = 0; // open shells walked; shells held; points dealt
    // Node 0 receives the point energies of the held shells and sums each shell in point order.
    // Each node sends only its own points (every point has one node), in walk order.
    const auto node_points = [&](int who, std::int64_t first_dealt, auto&& f) {
      std::int64_t d = first_dealt, e = 0;
      for (std::int64_t q = 0; q < held; ++q, d += n)
        for (int i = grid_running_first(d, who, nodes); i < n; i += nodes, ++e) f(q * n + i, e);
      return e;
    };
    const auto flush = [&] {
      const std::int64_t first_dealt = dealt - held * n;
      if (nodes > 1 && !mp_master()) {
        const std::int64_t count = node_points(
            node, first_dealt, [&](std::int64_t p, std::int64_t e) { own[e] = chunk[p]; });
        mp(own.data(), count, mp_double, 0, 's');
      }
      for (int other = 1; other < nodes && mp_master(); ++other) {
        const std::int64_t count =
            node_points(other, first_dealt, [](std::int64_t, std::int64_t) {});
        mp(own.data(), count, mp_double, other, 'r');
        node_points(other, first_dealt, [&](std::int64_t p, std::int64_t e) { chunk[p] = own[e]; });
      }
      if (mp_master())
        for (std::int64_t q = 0; q < held; ++q) {
          const double* e = chunk.data() + q * n;
          double sum = 0.0;
          for (int i = 0; i < n; ++i) sum += e[i];
          e_new[m - held + q] = sum;
        }
      held = 0;
    };

    if (drawn) {
      drawn_level(n, open);
    } else {
      for (std::int64_t s = 0; s < shells; ++s) {
        if (sizes[2 * s] < 0) continue;
        if (held == per_chunk) flush();
        place(s, n);
        e_old[m] = e_new[m];
        double* e = chunk.data() + held * n;
        std::fill(e, e + n, 0.0);
        // The points of the level dealt in turn across the shells (point q of the level to
        // node q mod nodes), so that small spheres do not all load the first nodes.
        grid_shell dealt_shell = shell;
        dealt_shell.node_first = grid_running_first(dealt, node, nodes);
        dealt_shell.node_step = nodes;
        shell_energies(dealt_shell, e);
        dealt += n;
        ++held;
        ++m;
      }
      flush();
    }
    // Drawn on the host area every node summed the level itself.
    if (!(drawn && area)) mp_bcast(e_new, open);

    // Decisions, on every node alike.
    std::int64_t kept = 0, closed = 0;
    double largest = 0.0;
    m = 0;
    for (std::int64_t s = 0; s < shells; ++s) {
      if (sizes[2 * s] < 0) continue;
      const double d = std::fabs(e_new[m] - e_old[m]);
      largest = std::max(largest, d);
      if (d > grid.accuracy[1]) sizes[2 * s + 1] = n;
      if (d > grid.accuracy[g]) {
        sizes[2 * s] = n;
        e_new[kept++] = e_new[m];
      } else {
        sizes[2 * s] = -grid_ladder[k > 0 ? k - 1 : 0];
        ++closed;
      }
      ++m;
    }
    open = kept;
    if (progress && mp_master()) {
      if (k >= 1)
        std::printf(" ns = %4d: nr =%6lld, e = %12.10lf\n", grid_ladder[k - 1],
                    static_cast<long long>(closed), largest);
      if (k == levels - 1 && open > 0)
        std::printf(" ns = %4d: nr =%6lld, e =  ?      \n", grid_ladder[levels - 1],
                    static_cast<long long>(open));
      std::fflush(stdout);
    }
  }

  std::int64_t totals[2] = {0, 0};
  std::int64_t s = 0;
  for (int a = 0; a < atoms; ++a) {
    std::int64_t atom_total[2] = {0, 0};
    for (int j = 0; j < grid.nradial[a]; ++j, ++s)
      for (int h = 0; h < 2; ++h) {
        sizes[2 * s + h] = std::abs(sizes[2 * s + h]);
        atom_total[h] += sizes[2 * s + h];
      }
    for (int h = 0; h < 2; ++h) {
      grid.atom_points[2 * a + h] = static_cast<std::int32_t>(atom_total[h]);
      totals[h] += atom_total[h];
    }
  }
  // Never above the set-up's bound of 5810 points per shell, which it checked against 2^31 - 1.
  for (int h = 0; h < 2; ++h) {
    if (totals[h] > 0x7fffffff)
      mp_fatal("\n grid: %lld points are too many\n", static_cast<long long>(totals[h]));
    grid.points[h] = static_cast<std::int32_t>(totals[h]);
  }
}

// The adaptive construction from fitted densities (broadcast already) on the fitting basis
// `basis` (extents set), partition weights from the fitted atomic densities `atomic`.
void adaptive_levels_fit(const molecule& mol, const basis_record& basis, grid_record& grid,
                         const functional_record& run_functional, const double* atomic,
                         const double* da, const double* db, bool closed, int g) {
  const functional_record f = grid.use43 ? xc_slater_only(run_functional) : run_functional;
  const int ncomp = xc_components(f, "grid_construct_adaptive");
  const int kind = f.kind;
  const double small = grid.small[0];
  const std::int64_t nfit = basis.nbasis;
  mem_array<double> values(ncomp * nfit + 1);
  mem_array<int> functions(nfit + 1), starts(std::int64_t{mol.atoms} + 1);
  const auto values_of = kind == 0 ? grid_basis_values : grid_basis_values_d1;
  adaptive_levels(
      mol, grid, atom_span(basis.atom_extent, mol, 1), g, false,
      [&](const grid_shell& s, double* e) {
        for (int i = s.node_first; i < s.size; i += s.node_step) {
          const int listed = values_of(basis, s.points + 3 * i, s.neighbours,
                                       std::span<double>(values.data(), values.size()),
                                       std::span<int>(functions.data(), functions.size()),
                                       std::span<int>(starts.data(), starts.size()));
          double weight = s.weights[i];
          grid_partition_weight_fit(weight, atomic, values.data(), ncomp, starts.data(),
                                    functions.data(), s.neighbour_count, s.owner, nullptr, nullptr);
          if (weight == 0.0) continue;
          double alpha[4], beta[4], ex, ec;
          grid_density_from_fit_spins(kind, listed, functions.data(), values.data(), ncomp, da,
                                      closed ? nullptr : db, alpha, beta);
          xc_evaluate(f, alpha, closed ? alpha : beta, ex, ec, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, 0, small);
          e[i] = (ex + ec) * weight;
        }
      });
}

} // namespace

namespace {

// The molecule and one basis of a construction (collective): the run's kept ones where `kept`
// holds them (the fitting basis only for `Basis2`), else read into the pool for the call. The
// grid is read between the two, as the constructions always read them.
struct construction_inputs {
  pool_ptr<molecule> own_mol;
  pool_ptr<grid_record> grid;
  pool_ptr<basis_record> own_basis;
  const molecule* mol = nullptr;
  basis_record* basis = nullptr;

  construction_inputs(const xc_run_inputs* kept, bool fitted) {
    mol = kept != nullptr && kept->mol != nullptr ? kept->mol : nullptr;
    if (mol == nullptr) {
      own_mol.reset(mol_load(true, rec::molecule.name));
      mol = own_mol.get();
    }
    grid.reset(grid_read(true, rec::grid_record.name));
    basis = fitted && kept != nullptr && kept->mol != nullptr ? kept->fit : nullptr;
    if (basis == nullptr) {
      own_basis.reset(basis_load(true, fitted ? rec::basis2.name : rec::basis.name, *mol));
      basis = own_basis.get();
    }
  }
};

} // namespace

void grid_construct_adaptive(const xc_run_inputs* kept) {
  const timed_step timing(timer_name);
  const construction_inputs in(kept, true);
  const molecule* mol = in.mol;
  grid_record* grid = in.grid.get();
  const xc_settings settings = xc_read_settings();
  const int g = settings.fine ? 0 : 1;
  basis_record* basis = in.basis;
  basis_shell_extents(*basis, grid->cutoff[g]);
  const std::int64_t nfit = basis->nbasis;

  // atomic_d, da, db.
  mem_array<double> fit(3 * nfit + 1);
  double* atomic = fit.data();
  double* da = atomic + nfit;
  double* db = da + nfit;
  if (mp_master()) {
    dic_get_array(rec::atomic_d, std::span<double>(atomic, nfit));
    dic_get_array(rec::fit_da, std::span<double>(da, nfit));
    dic_get_array(rec::fit_db, std::span<double>(db, nfit));
  }
  mp_bcast(atomic, 3 * nfit);
  adaptive_levels_fit(*mol, *basis, *grid, settings.functional, atomic, da, db,
                      settings.closed != 0, g);
  if (mp_master()) {
    std::printf(" Grid: %8d points\n", grid->points[0]);
    std::fflush(stdout);
    dic_put_array(rec::ngrid, std::span<const std::int32_t>(grid->points, 2));
    grid_write(rec::grid_record.name, *grid);
  }
}

void grid_build_and_integrate_fit(const molecule& mol, basis_record& fit, grid_record& grid,
                                  const double* da, const double* db, const double* atomic,
                                  const functional_record& functional, int restricted, int fine) {
  const timed_step construction(timer_name), integration("Numerical Integration");
  const int g = fine ? 0 : 1;
  basis_shell_extents(fit, grid.cutoff[g]);
  const std::int64_t nfit = fit.nbasis;
  mem_array<double> vectors(3 * nfit + 1);
  if (mp_master()) {
    std::copy(atomic, atomic + nfit, vectors.data());
    std::copy(da, da + nfit, vectors.data() + nfit);
    std::copy(restricted ? da : db, (restricted ? da : db) + nfit, vectors.data() + 2 * nfit);
  }
  mp_bcast(vectors.data(), 3 * nfit);
  adaptive_levels_fit(mol, fit, grid, functional, vectors.data(), vectors.data() + nfit,
                      vectors.data() + 2 * nfit, restricted != 0, g);
}

namespace {

// Partition weights from the atomic solutions need scalar ones.
void check_atomic_solutions(const basis_record& basis, int atoms, const char* who) {
  for (int a = 0; a < atoms; ++a)
    if (basis.atom_block[a]->four > 1)
      mp_fatal("\n %s: the atomic solutions of atom %d are spinors (four = %d); its partition"
               " weights come from the fitted densities only\n",
               who, a + 1, basis.atom_block[a]->four);
}

// The point weights of grid g (basis extents set) into `buffer` on node 0: sphere weight times
// the partition weight from the fitted densities `atomic` on the fitting basis, or (atomic null)
// from the atomic solutions on the orbital basis. Each weight is formed whole by one node, the
// points drawn by pieces (grid_pieces.h) or dealt by running index. With `shared` the buffer is
// the host area, which every node writes its weights into and reads them all from, in place of
// the sum of the nodes' buffers onto node 0 (the same bits: every other node adds a zero).
// Returns the number of points.
std::int64_t point_weights(const molecule& mol, const basis_record& basis, const grid_record& grid,
                           int g, const double* atomic, double* buffer, bool shared = false) {
  const std::int64_t nbasis = basis.nbasis;
  const std::int64_t points = grid_walk_points(grid, g);
  if (shared) {
    // Each node clears its share, all of it cleared before any node writes a weight.
    const std::int64_t node = mp_node(), nodes = mp_nodes();
    std::fill(buffer + points * node / nodes, buffer + points * (node + 1) / nodes, 0.0);
    mp_host_area_fence();
  } else {
    std::fill(buffer, buffer + points, 0.0);
  }
  mem_array<double> values(nbasis + 1);
  mem_array<int> functions(nbasis + 1), starts(std::int64_t{mol.atoms} + 1);
  // The weight of point i of shell s.
  const auto weight_of = [&](const grid_shell& s, int i) {
    grid_basis_values(basis, s.points + 3 * i, s.neighbours,
                      std::span<double>(values.data(), values.size()),
                      std::span<int>(functions.data(), functions.size()),
                      std::span<int>(starts.data(), starts.size()));
    double weight = s.weights[i];
    if (atomic)
      grid_partition_weight_fit(weight, atomic, values.data(), 1, starts.data(), functions.data(),
                                s.neighbour_count, s.owner, nullptr, nullptr);
    else
      grid_partition_weight(weight, basis, values.data(), 1, s.neighbours, starts.data(),
                            functions.data(), s.neighbour_count, s.owner);
    return weight;
  };
  const std::span<const double> xyz = atom_span(mol.xyz, mol, 3),
                                extents = atom_span(basis.atom_extent, mol, 1);
  if (grid_pieces_drawn()) {
    grid_walk_drawn(grid, g, xyz, extents,
                    [&](const grid_shell& part, const int* index, std::int64_t first) {
                      for (int i = 0; i < part.size; ++i)
                        buffer[first + index[i]] = weight_of(part, i);
                    });
  } else {
    const int node = mp_node(), nodes = mp_nodes();
    for (grid_walker walk(grid, g, xyz, extents); walk.next();) {
      const grid_shell& s = walk.shell();
      for (int i = grid_running_first(s.first, node, nodes); i < s.size; i += nodes)
        buffer[s.first + i] = weight_of(s, i);
    }
  }
  if (shared)
    mp_host_area_fence();
  else
    mp_sum(buffer, points);
  return points;
}

// The weights of both grids with partition weights from `fitted` densities (Basis2, atomic_d)
// or from the atomic solutions (Basis).
void construct_weights(bool fitted, const char* who, xc_run_inputs* kept) {
  const timed_step timing(timer_name);
  const construction_inputs in(kept, fitted);
  const molecule* mol = in.mol;
  const grid_record* grid = in.grid.get();
  basis_record* basis = in.basis;
  basis_shell_extents(*basis, grid->cutoff[0]);
  const int atoms = mol->atoms;
  const std::int64_t nbasis = basis->nbasis;
  if (!fitted) check_atomic_solutions(*basis, atoms, who);

  mem_array<double> atomic(fitted ? nbasis + 1 : 1);
  if (fitted) {
    if (mp_master()) dic_get_array(rec::atomic_d, std::span<double>(atomic.data(), nbasis));
    mp_bcast(atomic.data(), nbasis);
  }
  const std::int64_t counts[2] = {grid_walk_points(*grid, 0), grid_walk_points(*grid, 1)};
  mem_array<double> buffer(std::max(counts[0], counts[1]) + 1);
  for (int g : {1, 0}) {
    // A run's kept inputs take the weights on every node, so that its walks need not read and
    // broadcast them: on one host every node writes its weights into the host area and takes
    // them all from there; across hosts node 0 broadcasts the sum.
    double* area = kept ? mp_host_area(counts[g] + 1) : nullptr;
    double* out = area ? area : buffer.data();
    const std::int64_t count = point_weights(
        *mol, *basis, *grid, g, fitted ? atomic.data() : nullptr, out, area != nullptr);
    if (mp_master())
      dic_write_at(g == 0 ? rec::grid_w : rec::grid_w1, 0, std::span<const double>(out, count));
    if (kept) {
      if (!area) mp_bcast(out, count);
      kept->weights[g].assign(out, out + count);
      kept->weights[g].resize(std::size_t(std::max<std::int64_t>(grid->points[g], 1)), 0.0);
    }
  }
}

} // namespace

void grid_construct_weights_fit(xc_run_inputs* kept) {
  construct_weights(true, "grid_construct_weights_fit", kept);
}

void grid_construct_weights(xc_run_inputs* kept) {
  construct_weights(false, "grid_construct_weights", kept);
}

void grid_scan_xc(const molecule& mol, basis_record& basis, grid_record& grid, const double* Da,
                  const double* Db, const functional_record& functional, int restricted, int fine) {
  const timed_step construction(timer_name), integration("Numerical Integration");
  const functional_record f = grid.use43 ? xc_slater_only(functional) : functional;
  const int ncomp = xc_components(f, "grid_scan_xc");
  check_atomic_solutions(basis, mol.atoms, "grid_scan_xc");
  const bool closed = restricted != 0;
  const std::int64_t n = basis.nbasis, N = n * (n + 1) / 2;
  mem_array<double> D((closed ? 1 : 2) * N + 1);
  if (mp_master()) {
    std::copy(Da, Da + N, D.data());
    if (!closed) std::copy(Db, Db + N, D.data() + N);
  }
  mp_bcast(D.data(), (closed ? 1 : 2) * N);
  const int g = fine ? 0 : 1;
  basis_shell_extents(basis, grid.cutoff[g]);
  const double small = grid.small[0];
  // Blocks of a sphere's points of this node: the densities as matrix products over the
  // functions of the block, the partition weights from the atomic solutions point by point.
  const int spins = closed ? 1 : 2;
  mem_array<double> phi(ncomp * std::int64_t{scan_block} * n + 1), var(8 * scan_block);
  grid_point_block block(basis, mol.atoms, ncomp, scan_block, false, mol.xyz);
  const grid_shell* shell = nullptr;
  const grid_point_block::partition_hook partition =
      [&](double& weight, const double* values, const int* functions, const int* starts, int) {
        grid_partition_weight(weight, basis, values, ncomp, shell->neighbours, starts, functions,
                              shell->neighbour_count, shell->owner);
      };
  adaptive_levels(mol, grid, atom_span(basis.atom_extent, mol, 1), g, true,
                  [&](const grid_shell& s, double* e) {
                    shell = &s;
                    for (int i = s.node_first; block.gather(s, i, s.weights, &partition);) {
                      const int np = block.points(), nb = block.count();
                      block.by_component(phi.data(), ncomp);
                      for (int spin = 0; spin < spins; ++spin)
                        grid_block_density_from_matrix(D.data() + spin * N, f.kind, phi.data(),
                                                       block.functions(), np, nb,
                                                       var.data() + 4 * scan_block * spin);
                      for (int p = 0; p < np; ++p) {
                        const double* alpha = var.data() + 4 * p;
                        const double* beta = closed ? alpha : alpha + 4 * scan_block;
                        double ex, ec;
                        xc_evaluate(f, alpha, beta, ex, ec, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, 0, small);
                        e[block.index(p)] = (ex + ec) * block.weight(p);
                      }
                    }
                  });
}

void grid_scan_weights(const molecule& mol, basis_record& basis, const grid_record& grid,
                       double* weights, int fine) {
  const timed_step construction(timer_name), integration("Numerical Integration");
  const int g = fine ? 0 : 1;
  check_atomic_solutions(basis, mol.atoms, "grid_scan_weights");
  basis_shell_extents(basis, grid.cutoff[g]);
  mem_array<double> buffer(grid_walk_points(grid, g) + 1);
  const std::int64_t count = point_weights(mol, basis, grid, g, nullptr, buffer.data());
  if (mp_master()) std::copy(buffer.data(), buffer.data() + count, weights);
}

} // namespace molvane
