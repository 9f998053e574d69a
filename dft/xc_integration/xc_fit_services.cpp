/*
 * Integrates over the molecular grid with densities expanded in fitting functions: point weights,
 * densities at points, exchange-correlation energies and potentials, products with the second and
 * third derivatives of the functional, and a response matrix. The routines are collective and
 * follow one path: set the basis extents for the grid's cutoff, check the grid, broadcast node 0's
 * input, walk the points, and bring the result to node 0, which alone writes the caller's output.
 * The extents must be set before the walk, which uses them to list the atoms near each shell. Most
 * walks split the points between nodes; the response matrix splits its rows instead.
 */
#include "dft/xc_integration/xc_fit_services.h"

#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/partition_weights.h"
#include "dft/xc/xc_contract.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc/xc_layout.h"
#include "dft/xc_integration/grid_pieces.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "dft/xc_integration/xc_response.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <span>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
constexpr const char* timer_name = "Numerical Integration";

// Basis values of one point: the buffers and the routine of the functional's kind.
struct point_values {
  // Held by reference, so the basis must outlive this object.
  const basis_record& basis;
  int ncomp;
  mem_array<double> values;
  mem_array<int> functions, starts;
  // Sized for a point that reaches every function of the basis; the extra element keeps the arrays
  // from being empty.
  point_values(const basis_record& b, int atoms, int components)
      : basis(b), ncomp(components), values(components * i64{b.nbasis} + 1),
        functions(i64{b.nbasis} + 1), starts(i64{atoms} + 1) {}
  // Returns the number m of functions listed at the point. The buffers are overwritten by the next
  // call, so what a caller needs of a point must be used before it evaluates another.
  int evaluate(const double* point, const int* neighbours) {
    const auto routine = ncomp == 1 ? grid_basis_values : grid_basis_values_d1;
    return routine(basis, point, neighbours, std::span<double>(values.data(), values.size()),
                   std::span<int>(functions.data(), functions.size()),
                   std::span<int>(starts.data(), starts.size()));
  }
};

std::span<const double> xyz_of(const molecule& mol) {
  return {mol.xyz, 3 * std::size_t(mol.atoms)};
}
// To be taken after basis_shell_extents, so that the extents belong to the cutoff of the grid
// being walked.
std::span<const double> extents_of(const molecule& mol, const basis_record& b) {
  return {b.atom_extent, std::size_t(mol.atoms)};
}

// Walks the points of grid g that this node owns: visit(shell, i) for point i of each shell;
// whole shells by `plan` when it is usable for grid g, else the points dealt by running index. With
// `cost` (one number per shell) adds an estimate of each shell's work to it: its points walked here
// times the atoms listed near it (a count, not a time, so that the dealing it plans is the same in
// every run). Returns the number of points of the grid.
template <class Visit>
i64 walk_own_points(const molecule& mol, const basis_record& fit, const grid_record& grid, int g,
                    Visit&& visit, const grid_shell_plan* plan = nullptr,
                    std::vector<double>* cost = nullptr) {
  grid_walker walk(grid, g, xyz_of(mol), extents_of(mol, fit), plan);
  const int node = mp_node();
  while (walk.next()) {
    const grid_shell& s = walk.shell();
    int walked = 0;
    // With a step of 1 this node's points are consecutive from node_first on. Otherwise the start
    // comes from the shell's running index, so the dealing carries on from shell to shell instead
    // of starting anew at each one.
    const int first =
        s.node_step == 1 ? s.node_first : grid_running_first(s.first, node, s.node_step);
    for (int i = first; i < s.size; i += s.node_step, ++walked) visit(s, i);
    // 50 points walked here with 12 atoms listed add 600. The entry stays zero for a shell of
    // which this node walks no point, so the sum over nodes gives the whole shell's work.
    if (cost) (*cost)[std::size_t(s.index)] += double(walked) * s.neighbour_count;
  }
  return walk.count();
}

// Two forms, so that one point routine serves both walks of grid_xc_fit_vector: carried sums where
// a node adds many points, plain doubles where a piece's terms are later added exactly.
void add_energy(xc_sum& sum, double x) {
  sum.add(x);
}
void add_energy(double& sum, double x) {
  sum += x;
}

// A copy of node 0's n doubles on every node.
void broadcast_copy(const double* x, i64 n, const mem_array<double>& copy) {
  // x is read on node 0 alone; the other nodes may pass anything there.
  if (mp_master()) std::copy(x, x + n, copy.data());
  mp_bcast(copy.data(), n);
}

} // namespace

void grid_point_weights_fit(const molecule& mol, basis_record& fit, const grid_record& grid,
                            double* weights, double* coordinates, const double* atomic, int fine) {
  const timed_step timing(timer_name);
  const int g = fine ? 0 : 1;
  basis_shell_extents(fit, grid.cutoff[g]);
  const i64 points = grid_walk_points(grid, g);
  // Node 0 decides for all nodes whether coordinates are formed. The sum over nodes below is
  // collective, so a node going by its own pointer could leave the others waiting.
  int want = mp_master() && coordinates != nullptr ? 1 : 0;
  mp_bcast(&want, 1);
  const mem_array<double> a(i64{fit.nbasis} + 1);
  broadcast_copy(atomic, fit.nbasis, a);
  mem_array<double> w(points + 1), xyz(want ? 3 * points + 1 : 1);
  // Each node fills only its own points and leaves the rest zero, so the sum over nodes puts the
  // whole array together.
  vec_fill(w.data(), 0.0, points);
  if (want) vec_fill(xyz.data(), 0.0, 3 * points);
  point_values pv(fit, mol.atoms, 1);
  const i64 count = walk_own_points(mol, fit, grid, g, [&](const grid_shell& s, int i) {
    pv.evaluate(s.points + 3 * i, s.neighbours);
    // Starts as the point's weight on its sphere; the partition routine changes it in place, using
    // the fitting functions' values and the coefficients in `a`.
    double weight = s.weights[i];
    grid_partition_weight_fit(weight, a.data(), pv.values.data(), 1, pv.starts.data(),
                              pv.functions.data(), s.neighbour_count, s.owner, nullptr, nullptr);
    w[s.first + i] = weight;
    if (want) std::copy(s.points + 3 * i, s.points + 3 * i + 3, xyz.data() + 3 * (s.first + i));
  });
  // Each point has one node's value and zeros from the others, so the summing adds no rounding
  // error.
  mp_sum(w.data(), count);
  if (want) mp_sum(xyz.data(), 3 * count);
  if (mp_master()) {
    std::copy(w.data(), w.data() + count, weights);
    if (want) std::copy(xyz.data(), xyz.data() + 3 * count, coordinates);
  }
}

void grid_xc_fit_vector(const molecule& mol, basis_record& fit, const grid_record& grid,
                        const double* weights, const double* da, const double* db, double* fa,
                        double* fb, double* Ex, double* Ec, const functional_record& functional,
                        int nsets, int restricted, int fine, grid_shell_plan* plan,
                        bool weights_on_every_node) {
  const timed_step timing(timer_name);
  const int ncomp = xc_components(functional, "grid_xc_fit_vector");
  const int kind = functional.kind;
  const int g = fine ? 0 : 1;
  const bool closed = restricted != 0;
  basis_shell_extents(fit, grid.cutoff[g]);
  const i64 n = fit.nbasis, sets = nsets;
  grid_walk_points(grid, g); // stops on a grid without frames or beyond its counts
  // The broadcast takes the record's count of weights, not the number of points walked, so node
  // 0's array must hold that many. When every node has the weights already, the caller's array is
  // used directly and this one is a placeholder.
  const mem_array<double> node_0_weights(weights_on_every_node ? 1 : i64{grid.points[g]} + 1);
  if (!weights_on_every_node) broadcast_copy(weights, grid.points[g], node_0_weights);
  const double* w = weights_on_every_node ? weights : node_0_weights.data();
  // Laid out as all sets of the alpha spin, then all sets of the beta spin, n numbers to a set.
  // For closed shells the beta half of `d` is neither filled nor broadcast; the null pointers
  // passed below keep it from being read.
  mem_array<double> d(2 * sets * n + 1), f(2 * sets * n + 1);
  if (mp_master()) {
    std::copy(da, da + sets * n, d.data());
    if (!closed) std::copy(db, db + sets * n, d.data() + sets * n);
  }
  mp_bcast(d.data(), (closed ? 1 : 2) * sets * n);
  vec_fill(f.data(), 0.0, 2 * sets * n);
  const double* D[2] = {d.data(), d.data() + sets * n};
  double* P[2] = {f.data(), f.data() + sets * n};
  std::vector<xc_sum> ex(static_cast<std::size_t>(sets)), ec(static_cast<std::size_t>(sets));
  const double small = grid.small[0];
  point_values pv(fit, mol.atoms, ncomp);
  // One point's terms (weight its point weight): energies into e_x[k], e_c[k] (xc_sum or plain
  // doubles), potentials into P.
  const auto point = [&](const grid_shell& s, int i, double weight, double* const* P, auto* e_x,
                         auto* e_c) {
    // Such a point adds nothing, and leaving here saves its basis values, the costly part shared
    // by all sets.
    if (weight == 0.0) return;
    const int m = pv.evaluate(s.points + 3 * i, s.neighbours);
    const int* functions = pv.functions.data();
    const double* values = pv.values.data();
    for (i64 k = 0; k < sets; ++k) {
      double alpha[4], beta[4], va[4], vb[4], ex_k, ec_k;
      grid_density_from_fit_spins(kind, m, functions, values, ncomp, D[0] + k * n,
                                  closed ? nullptr : D[1] + k * n, alpha, beta);
      // A closed shell passes the alpha variables for both spins, so the functional is evaluated
      // in the same way in both cases.
      xc_evaluate(functional, alpha, closed ? alpha : beta, ex_k, ec_k, va, vb, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, 1, small);
      add_energy(e_x[k], weight * ex_k);
      add_energy(e_c[k], weight * ec_k);
      grid_potential_to_fit_spins(kind, m, functions, values, ncomp, P[0] + k * n,
                                  closed ? nullptr : P[1] + k * n, va, vb, weight);
    }
  };
  mem_array<double> energies(2 * sets + 1);
  const i64 spins_n = (closed ? 1 : 2) * sets * n;
  if (grid_pieces_drawn()) {
    // Drawn pieces: each piece's potentials and energies formed alone (in one array, the energies
    // after the potentials) and added exactly, the same bits whichever node drew it.
    mem_array<double> x(spins_n + 2 * sets + 1);
    // Must be zero before the drawn sum. With 2 sets, 100 functions and two spins, the potentials
    // take 0-399, the exchange energies 400-401 and the correlation energies 402-403.
    vec_fill(x.data(), 0.0, spins_n + 2 * sets);
    // For closed shells the second pointer repeats the first, and the point routine passes null in
    // its place.
    double* Px[2] = {x.data(), x.data() + (closed ? 0 : sets * n)};
    double* e = x.data() + spins_n;
    // The visitor ignores the array it is handed, because Px and e already point into that same x.
    grid_walk_drawn_sum(grid, g, xyz_of(mol), extents_of(mol, fit), x.data(), spins_n + 2 * sets,
                        "grid_xc_fit_vector",
                        [&](const grid_shell& part, const int* index, i64 first, double*) {
                          // The points of a piece are in piece order but the weights in shell
                          // order, so index leads back: point 3 of a piece with index[3] = 17, in
                          // a shell starting at 1000, takes w[1017].
                          for (int i = 0; i < part.size; ++i)
                            point(part, i, w[first + index[i]], Px, e, e + sets);
                        });
    // Only node 0 has the sums now; x ends zero on the other nodes, and no further summing over
    // nodes may follow.
    std::copy(x.data(), x.data() + spins_n, f.data());
    std::copy(e, e + 2 * sets, energies.data());
  } else {
    // Without a usable plan the costs of this walk make one (on several nodes).
    if (mp_nodes() == 1) plan = nullptr;
    // `cost` gets a size only when a plan was passed that does not fit this grid. This walk is
    // then dealt by running index, and the plan made from its costs serves later walks.
    const bool planned = plan != nullptr && plan->usable(grid, g);
    std::vector<double> cost(plan != nullptr && !planned ? std::size_t(grid.shells) : 0, 0.0);
    walk_own_points(
        mol, fit, grid, g,
        [&](const grid_shell& s, int i) { point(s, i, w[s.first + i], P, ex.data(), ec.data()); },
        planned ? plan : nullptr, cost.empty() ? nullptr : &cost);
    // Collective, so all nodes must agree on whether a plan was passed and whether it was usable.
    if (!cost.empty()) xc_plan_from_costs(*plan, cost, grid, g);
    // The carried rounding error is folded in on each node first; the sum over nodes is a plain
    // one.
    for (i64 k = 0; k < sets; ++k) {
      energies[k] = ex[k].value();
      energies[sets + k] = ec[k].value();
    }
    mp_sum(energies.data(), 2 * sets);
    mp_sum(f.data(), (closed ? 1 : 2) * sets * n);
  }
  if (mp_master()) {
    std::copy(P[0], P[0] + sets * n, fa);
    // A closed shell gives the caller the alpha potential again as the beta one, so fb is filled
    // in both cases.
    std::copy(P[closed ? 0 : 1], P[closed ? 0 : 1] + sets * n, fb);
    std::copy(energies.data(), energies.data() + sets, Ex);
    std::copy(energies.data() + sets, energies.data() + 2 * sets, Ec);
  }
}

void grid_fit_density_points(const molecule& mol, basis_record& fit, const grid_record& grid,
                             double* density, const double* coefficients, int fine) {
  const timed_step timing(timer_name);
  const int g = fine ? 0 : 1;
  basis_shell_extents(fit, grid.cutoff[g]);
  const i64 points = grid_walk_points(grid, g);
  const mem_array<double> c(i64{fit.nbasis} + 1);
  broadcast_copy(coefficients, fit.nbasis, c);
  mem_array<double> rho(points + 1);
  vec_fill(rho.data(), 0.0, points);
  point_values pv(fit, mol.atoms, 1);
  const i64 count = walk_own_points(mol, fit, grid, g, [&](const grid_shell& s, int i) {
    const int m = pv.evaluate(s.points + 3 * i, s.neighbours);
    double var[4];
    // Kind 0 with one component needs only the function values, whatever functional the run uses;
    // var[0] is the density itself.
    grid_density_from_fit(0, m, pv.functions.data(), pv.values.data(), 1, c.data(), var);
    rho[s.first + i] = var[0];
  });
  mp_sum(rho.data(), count);
  // The densities come out by running index, the same numbering as the weights of
  // grid_point_weights_fit.
  if (mp_master()) std::copy(rho.data(), rho.data() + count, density);
}

namespace {

// A NaN does not compare equal to zero, so a block holding one is not taken for an empty one.
bool all_zero(const double* x, int n) {
  return std::all_of(x, x + n, [](double v) { return v == 0.0; });
}

// The second derivatives of a point as one array: aa, ab, bb one after another.
constexpr int held = 2 * xc_second_same_size + xc_second_mixed_size;

// The spin floor of the second-order kernel: a spin below the floor takes no part (its block
// and the mixed one are cleared).
void kernel_floor(bool below_a, bool below_b, double* second) {
  // With only alpha below the floor, aa and ab are cleared and bb stays; with both below, all
  // three blocks are zero, which the walk takes as a sign to skip the point.
  double* s_ab = second + xc_second_same_size;
  if (below_a || below_b) std::fill(s_ab, s_ab + xc_second_mixed_size, 0.0);
  if (below_a) std::fill(second, second + xc_second_same_size, 0.0);
  if (below_b) std::fill(s_ab + xc_second_mixed_size, second + held, 0.0);
}

// s = w F3[u, u] for the first nvec densities of a set, laid out as for xc_kernel_apply_lanes.
void kernel3_lanes(const double* third_aaa, const double* third_aab, const double* third_abb,
                   const double* third_bbb, int kind, bool closed, const double* ua,
                   const double* ub, double* sa, double* sb, int nvec, int width, double w) {
  // Component c of density k lies at c * width + k: with width 8, component 2 of density 3 is at
  // 19. Only the first nvec columns are handled, so a ground density riding in column nvec is left
  // out. For kind 0 the gradient components stay at the zeros set below.
  const int nc = kind == 0 ? 1 : 4;
  for (int k = 0; k < nvec; ++k) {
    double va[4] = {0.0, 0.0, 0.0, 0.0}, vb[4] = {0.0, 0.0, 0.0, 0.0}, ta[4], tb[4];
    for (int c = 0; c < nc; ++c) {
      va[c] = ua[c * width + k];
      vb[c] = (closed ? ua : ub)[c * width + k];
    }
    xc_kernel3_apply(third_aaa, third_aab, third_abb, third_bbb, va, vb, ta, tb, kind, 1);
    for (int c = 0; c < nc; ++c) {
      sa[c * width + k] = w * ta[c];
      if (!closed) sb[c * width + k] = w * tb[c];
    }
  }
}

// The walk of grid_xc_kernel_fit (order 2) and grid_xc_kernel3_fit (order 3). The first-order
// densities and the results are held function by function (all vectors of a fit function side
// by side), so that each point reads and writes them in one pass over its functions, four
// densities to a register.
void kernel_fit(const char* who, int order, const molecule& mol, basis_record& fit,
                const grid_record& grid, const double* weights, const double* ground_a,
                const double* ground_b, const double* first_a, const double* first_b,
                double* result_a, double* result_b, const functional_record& functional, int nsets,
                int nvec, int closed, int fine, xc_kernel_cache* cache) {
  const timed_step timing(timer_name);
  const int ncomp = xc_components(functional, who);
  const int kind = functional.kind;
  const int g = fine ? 0 : 1;
  const bool restricted = closed != 0;
  const int spins = restricted ? 1 : 2;
  basis_shell_extents(fit, grid.cutoff[g]);
  // With vecs zero the walk is skipped and the cache left unfilled, but the broadcasts and the
  // final sum still run, so the nodes stay in step.
  const i64 n = fit.nbasis, sets = nsets, vecs = i64{nsets} * nvec;
  // The lanes of one set, at least nvec wide. With nvec 6, width 8 and 2 sets, a function's row
  // has ld = 16 numbers, set 1 starts at 8 and its ground density rides at 8 + 6 = 14.
  const int width = grid_lane_width(nvec);
  const i64 ld = sets * width;
  const i64 points = grid_walk_points(grid, g);
  const mem_array<double> w(i64{grid.points[g]} + 1);
  broadcast_copy(weights, grid.points[g], w);
  // Ground (sets x n per spin); first-order densities and results (n rows of ld per spin). When
  // a set's lanes have room (nvec not a multiple of 4), its ground density rides in column nvec:
  // the lanes that form the first-order densities form it too, with the same sums as
  // grid_density_from_fit, at no extra cost.
  const bool ground_lane = nvec < width;
  mem_array<double> d(2 * sets * n + 1), u(2 * ld * n + 1), f(2 * ld * n + 1);
  if (mp_master()) {
    const double* first[2] = {first_a, first_b};
    const double* ground[2] = {ground_a, ground_b};
    for (int spin = 0; spin < spins; ++spin) {
      std::copy(ground[spin], ground[spin] + sets * n, d.data() + spin * sets * n);
      double* rows = u.data() + spin * ld * n;
      // Turns the caller's vectors, one after another, into rows by function;
      // grid_vectors_from_lanes undoes this for the results.
      grid_lanes_from_vectors(first[spin], sets, nvec, width, n, rows);
      if (ground_lane)
        for (i64 set = 0; set < sets; ++set)
          for (i64 mu = 0; mu < n; ++mu)
            rows[mu * ld + set * width + nvec] = ground[spin][set * n + mu];
    }
  }
  mp_bcast(d.data(), spins * sets * n);
  mp_bcast(u.data(), spins * ld * n);
  vec_fill(f.data(), 0.0, 2 * ld * n);
  const double* D[2] = {d.data(), d.data() + sets * n};
  const double* U[2] = {u.data(), u.data() + ld * n};
  double* R[2] = {f.data(), f.data() + ld * n};
  // The point variables of one set's densities and their potentials, by component.
  mem_array<double> point(16 * i64{width} + 1);
  // Some entries are never written later and must read as zero: the gradient components for kind
  // 0, the beta variables of a closed shell, and for order 3 the result columns from nvec on,
  // which are still added over the full width.
  vec_fill(point.data(), 0.0, 16 * i64{width});
  double* ua = point.data();
  double* ub = ua + 4 * width;
  double* sa = ub + 4 * width;
  double* sb = sa + 4 * width;
  const double small = grid.small[0];
  // Only the shape of the response, the functional's kind and the floor are compared. Ground
  // density, weights, grid and the rest of the functional must be the same as when the cache was
  // filled, and that is up to the caller.
  if (cache && cache->filled &&
      (cache->sets != nsets || cache->closed != closed || cache->fine != fine ||
       cache->kind != kind || cache->floored != cache->spin_floor))
    mp_fatal("\n %s: the kernel cache was filled for another response\n", who);
  const bool floored = cache && cache->spin_floor;
  const bool reading = cache && cache->filled;
  const bool filling = cache && !cache->filled && vecs > 0;
  if (filling) {
    // Marked as filled before the walk, but `filling` was fixed above and `reading` stays false,
    // so this call still evaluates and stores every block that fits.
    cache->blocks.clear();
    cache->filled = true;
    cache->sets = nsets;
    cache->closed = closed;
    cache->fine = fine;
    cache->kind = kind;
    cache->floored = cache->spin_floor;
    // Room for every point this node may visit, within the capacity: the blocks never move.
    const i64 own = points / mp_nodes() + grid.shells + 1;
    cache->blocks.reserve(std::size_t(std::min(cache->capacity, held * sets * own)));
  }
  // Counts through all blocks in walk order, also those past the capacity. Points without weight
  // or functions do not move it, so a reading walk must skip the same points as the filling one.
  i64 next = 0; // position of the next point's blocks in the cache
  point_values pv(fit, mol.atoms, ncomp);
  if (vecs > 0)
    walk_own_points(mol, fit, grid, g, [&](const grid_shell& s, int i) {
      const double weight = w[s.first + i];
      if (weight == 0.0) return;
      const int m = pv.evaluate(s.points + 3 * i, s.neighbours);
      if (m == 0) return;
      const int* functions = pv.functions.data();
      const double* values = pv.values.data();
      // The position moves in the loop header so that the `continue` for floored points counts
      // their blocks too.
      for (i64 set = 0; set < sets; ++set, next += held) {
        double alpha[4], beta[4], va[4], vb[4], e_x, e_c;
        double second[held];
        double t_aaa[xc_third_same_size], t_aab[xc_third_mixed_size], t_abb[xc_third_mixed_size],
            t_bbb[xc_third_same_size];
        const i64 first = set * width;
        const auto densities = [&] {
          grid_density_from_fit_lanes(kind, m, functions, values, ncomp, U[0] + first, ld, width,
                                      ua);
          if (!restricted)
            grid_density_from_fit_lanes(kind, m, functions, values, ncomp, U[1] + first, ld, width,
                                        ub);
        };
        // The cache holds an unbroken run of blocks from the start of the walk. With room for two
        // and a half blocks, two are stored, and every later one is evaluated anew at each call.
        const bool cached = reading && next + held <= i64(cache->blocks.size());
        // The first-order densities come first only when the ground density has to be taken from
        // their lanes. Otherwise they wait until the floor has been tested, so a skipped point
        // does not pay for them.
        const bool lanes_first = ground_lane && !cached;
        if (lanes_first) densities();
        if (cached) {
          std::copy_n(cache->blocks.data() + next, held, second);
        } else {
          if (ground_lane) {
            // Components past the values stay zero for kind 0, as grid_density_from_fit gives.
            for (int c = 0; c < 4; ++c) {
              alpha[c] = ua[c * width + nvec];
              beta[c] = ub[c * width + nvec];
            }
          } else {
            grid_density_from_fit_spins(kind, m, functions, values, ncomp, D[0] + set * n,
                                        restricted ? nullptr : D[1] + set * n, alpha, beta);
          }
          // `order` sets how far the derivatives go; the third ones are used below for order 3
          // alone.
          xc_evaluate(functional, alpha, restricted ? alpha : beta, e_x, e_c, va, vb, second,
                      second + xc_second_same_size,
                      second + xc_second_same_size + xc_second_mixed_size, t_aaa, t_aab, t_abb,
                      t_bbb, order, small);
          // The test is on the density itself, component 0. In a closed shell both spins have the
          // same value, so either all blocks are cleared or none.
          if (floored)
            kernel_floor(alpha[0] < small, (restricted ? alpha[0] : beta[0]) < small, second);
          // Stored after the floor has been applied, so the blocks carry it with them; that is why
          // a cache filled with the other floor setting is refused above. While blocks still fit,
          // the cache's size equals `next`, and appending puts each in its place.
          if (filling && next + held <= cache->capacity)
            cache->blocks.insert(cache->blocks.end(), second, second + held);
        }
        // A point whose spins are both below the floor adds nothing (held as zero blocks).
        if (floored && all_zero(second, held)) continue;
        if (!lanes_first) densities();
        // The cache holds second derivatives only, so order 3 must run without one, as its caller
        // does.
        if (order == 3)
          kernel3_lanes(t_aaa, t_aab, t_abb, t_bbb, kind, restricted, ua, ub, sa, sb, nvec, width,
                        weight);
        else
          xc_kernel_apply_lanes(second, kind, restricted, ua, ub, sa, sb, width, weight);
        grid_potential_to_fit_lanes(kind, m, functions, values, ncomp, R[0] + first, ld, width, sa);
        if (!restricted)
          grid_potential_to_fit_lanes(kind, m, functions, values, ncomp, R[1] + first, ld, width,
                                      sb);
      }
    });
  mp_sum(f.data(), spins * ld * n);
  if (mp_master()) {
    grid_vectors_from_lanes(R[0], sets, nvec, width, n, result_a);
    // In a closed shell result_b receives the alpha results as well.
    grid_vectors_from_lanes(R[restricted ? 0 : 1], sets, nvec, width, n, result_b);
  }
}

} // namespace

void grid_xc_kernel_fit(const molecule& mol, basis_record& fit, const grid_record& grid,
                        const double* weights, const double* ground_a, const double* ground_b,
                        const double* first_a, const double* first_b, double* result_a,
                        double* result_b, const functional_record& functional, int nsets, int nvec,
                        int closed, int fine) {
  // Without a cache the derivatives are formed anew at each call, and the spin floor is not
  // applied.
  kernel_fit("grid_xc_kernel_fit", 2, mol, fit, grid, weights, ground_a, ground_b, first_a, first_b,
             result_a, result_b, functional, nsets, nvec, closed, fine, nullptr);
}

void grid_xc_kernel_fit_cached(const molecule& mol, basis_record& fit, const grid_record& grid,
                               const double* weights, const double* ground_a,
                               const double* ground_b, const double* first_a, const double* first_b,
                               double* result_a, double* result_b,
                               const functional_record& functional, int nsets, int nvec, int closed,
                               int fine, xc_kernel_cache& cache) {
  // The first call with vectors fills the cache and later ones read from it. Ground densities and
  // weights are still needed then: weights scale every point, and blocks beyond the capacity are
  // evaluated again. With cache.spin_floor set, results can differ from grid_xc_kernel_fit's.
  kernel_fit("grid_xc_kernel_fit", 2, mol, fit, grid, weights, ground_a, ground_b, first_a, first_b,
             result_a, result_b, functional, nsets, nvec, closed, fine, &cache);
}

void grid_xc_kernel3_fit(const molecule& mol, basis_record& fit, const grid_record& grid,
                         const double* weights, const double* ground_a, const double* ground_b,
                         const double* first_a, const double* first_b, double* result_a,
                         double* result_b, const functional_record& functional, int nsets, int nvec,
                         int closed, int fine) {
  // Multiplies the third derivatives twice by the same first-order density, so the result is
  // quadratic in first_a and first_b, unlike the second-order products above.
  kernel_fit("grid_xc_kernel3_fit", 3, mol, fit, grid, weights, ground_a, ground_b, first_a,
             first_b, result_a, result_b, functional, nsets, nvec, closed, fine, nullptr);
}

void grid_xc_response_hessian(const molecule& mol, basis_record& fit, const grid_record& grid,
                              const double* ground_a, const double* ground_b,
                              const double* partition, double* matrix,
                              const functional_record& functional, int block, int closed) {
  const timed_step timing("Ex. - Corr.  Response");
  const int ncomp = xc_components(functional, "grid_xc_response_hessian");
  const int kind = functional.kind;
  const bool restricted = closed != 0;
  // The alpha-beta block is not symmetric in its two functions, so it needs all n columns; the
  // other cases are symmetric and keep the lower triangle.
  const bool square = !restricted && block == 0;
  basis_shell_extents(fit, grid.cutoff[0]);
  grid_walk_points(grid, 0);
  const i64 n = fit.nbasis;
  const int nodes = mp_nodes(), node = mp_node();
  mem_array<double> d(3 * n + 1);
  if (mp_master()) {
    // Three vectors of n in one message: alpha density, beta density, partition coefficients. A
    // closed shell repeats alpha in the second place, so that ground_b is not read.
    std::copy(ground_a, ground_a + n, d.data());
    std::copy(restricted ? ground_a : ground_b, (restricted ? ground_a : ground_b) + n,
              d.data() + n);
    std::copy(partition, partition + n, d.data() + 2 * n);
  }
  mp_bcast(d.data(), 3 * n);
  // Row mu: mu + 1 elements (lower triangle) or n (square), rows of this node one after another
  // (in the caller's matrix on node 0, in a local block elsewhere).
  const auto row_length = [&](i64 mu) { return square ? n : mu + 1; };
  std::vector<double*> row(static_cast<std::size_t>(n), nullptr);
  i64 local = 0;
  for (i64 mu = 0; mu < n; ++mu)
    if (mp_master() || mu % nodes == node) local += row_length(mu);
  mem_array<double> block_rows(mp_master() ? 1 : local + 1);
  {
    double* next = mp_master() ? matrix : block_rows.data();
    i64 at = 0;
    for (i64 mu = 0; mu < n; ++mu) {
      // Node 0 places every row, since it receives the others' directly into the matrix. In a
      // triangle its row 4 starts at 1 + 2 + 3 + 4 = 10; on node 1 of 3, which packs rows 1, 4 and
      // 7 of lengths 2, 5 and 8, row 7 starts at 7.
      if (!mp_master() && mu % nodes != node) continue;
      row[mu] = next + at;
      at += row_length(mu);
    }
    // Only a node's own rows are added to and need clearing; on node 0 the rest are overwritten by
    // what arrives.
    for (i64 mu = 0; mu < n; ++mu)
      if (mu % nodes == node) vec_fill(row[mu], 0.0, row_length(mu));
  }
  // A threshold of its own: the other walks here use small[0].
  const double small = grid.small[1];
  point_values pv(fit, mol.atoms, std::max(ncomp, 1));
  grid_walker walk(grid, 0, xyz_of(mol), extents_of(mol, fit));
  constexpr double zero[4] = {0.0, 0.0, 0.0, 0.0};
  while (walk.next()) {
    const grid_shell& s = walk.shell();
    // Every node visits all points and adds only to its own rows. Each row is thus complete on its
    // owner, and no sum of the matrix over nodes is needed.
    for (int i = 0; i < s.size; ++i) {
      const int m = pv.evaluate(s.points + 3 * i, s.neighbours);
      if (m == 0) continue;
      const int* functions = pv.functions.data();
      const double* values = pv.values.data();
      double weight = s.weights[i];
      // The weight is formed here from the partition coefficients, not read from a record. The
      // stride ncomp lets the routine find the function values among the derivatives.
      grid_partition_weight_fit(weight, d.data() + 2 * n, values, ncomp, pv.starts.data(),
                                functions, s.neighbour_count, s.owner, nullptr, nullptr);
      if (weight == 0.0) continue;
      double alpha[4], beta[4], va[4], vb[4], e_x, e_c;
      double s_aa[xc_second_same_size], s_ab[xc_second_mixed_size], s_bb[xc_second_same_size];
      grid_density_from_fit_spins(kind, m, functions, values, ncomp, d.data(),
                                  restricted ? nullptr : d.data() + n, alpha, beta);
      xc_evaluate(functional, alpha, restricted ? alpha : beta, e_x, e_c, va, vb, s_aa, s_ab, s_bb,
                  nullptr, nullptr, nullptr, nullptr, 2, small);
      for (int p = 0; p < m; ++p) {
        const int mu = functions[p];
        if (mu % nodes != node) continue;
        // The perturbation phi_mu in the spin the case asks for; the response of the other.
        double u[4] = {0.0, 0.0, 0.0, 0.0}, ta[4], tb[4];
        const double* phi = values + i64{p} * ncomp;
        for (int c = 0; c < ncomp; ++c) u[c] = phi[c];
        // Closed: both spins are perturbed and the alpha response is taken. Open: block -1 is
        // alpha in, alpha out; block 0 is beta in, alpha out, so its rows belong to beta and its
        // columns to alpha; block 1 is beta in, beta out.
        const bool alpha_in = restricted || block == -1;
        const bool beta_in = restricted || block >= 0;
        xc_kernel_times(ta, tb, s_aa, s_ab, s_bb, alpha_in ? u : zero, beta_in ? u : zero,
                        kind != 0 ? 1 : 0);
        const double* t = (!restricted && block == 1) ? tb : ta;
        // The triangle relies on `functions` being in rising order: then q <= p means functions[q]
        // <= mu, and the write stays within the row's mu + 1 elements.
        const int last = square ? m : p + 1;
        double* r = row[mu];
        for (int q = 0; q < last; ++q) {
          const double* chi = values + i64{q} * ncomp;
          // The response variables times the second function's value and, for a functional with
          // derivatives, its gradient.
          double v = t[0] * chi[0];
          if (kind != 0) v += t[1] * chi[1] + t[2] * chi[2] + t[3] * chi[3];
          r[functions[q]] += weight * v;
        }
      }
    }
  }
  // Rows of the other nodes to node 0, in row order.
  if (nodes > 1)
    for (i64 mu = 0; mu < n; ++mu) {
      // Sender and receiver go through the rows in the same order, so each message meets its row
      // without a label; node 0's own rows are already in place.
      const int owner = static_cast<int>(mu % nodes);
      if (owner == 0) continue;
      if (node == owner) mp(row[mu], row_length(mu), mp_double, 0, 's');
      if (mp_master()) mp(row[mu], row_length(mu), mp_double, owner, 'r');
    }
}

} // namespace molvane
