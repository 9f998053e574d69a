#include "dft/xc_integration/xc_response.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/basis_values.h"
#include "dft/grid/grid_points.h"
#include "dft/grid/grid_record.h"
#include "dft/xc/xc_contract.h"
#include "dft/xc/xc_evaluate.h"
#include "dft/xc/xc_layout.h"
#include "dft/xc_integration/grid_pieces.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_point_kernels.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "runtime/timer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Point variables of one set lie this many doubles apart (the first four used).
constexpr int set_stride = 8;

// Element (i, j) of the 8 x 8 second derivatives in the blocks aa, ab, bb one after another.
constexpr auto second_index = [] {
  std::array<std::array<int, 8>, 8> t{};
  constexpr int base[3] = {0, xc_second_same_size, xc_second_same_size + xc_second_mixed_size};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      const xc_position p = xc_second_position(i, j);
      t[i][j] = base[p.block] + p.offset;
    }
  return t;
}();

static_assert(
    [] {
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
          if (second_index[i][j] != second_index[j][i]) return false;
      return true;
    }(),
    "the open shell's weighted kernel is kept as a triangle");

using four = double __attribute__((vector_size(32)));

// A point's kernel weighted as the lanes apply it, with nc components per spin: closed, the
// nc x nc matrix w (F_aa + F_ab) by rows; open, the 2nc x 2nc matrix w F (alpha's variables
// first), symmetric, its upper triangle by rows.
constexpr int kernel_doubles(int nc, bool closed) {
  return closed ? nc * nc : nc * (2 * nc + 1);
}
constexpr int weighted_kernel_largest = kernel_doubles(4, false);

template <int nc> void weigh_kernel(const double* second, bool closed, double w, double* k) {
  if (closed) {
    for (int c = 0; c < nc; ++c)
      for (int d = 0; d < nc; ++d)
        k[c * nc + d] = w * (second[second_index[c][d]] + second[second_index[c][4 + d]]);
    return;
  }
  // Variables 0 .. nc-1 alpha, nc .. 2nc-1 beta.
  constexpr int nv = 2 * nc;
  for (int i = 0, at = 0; i < nv; ++i)
    for (int j = i; j < nv; ++j)
      k[at++] = w * second[second_index[i < nc ? i : 4 + i - nc][j < nc ? j : 4 + j - nc]];
}

// s = k u for `width` vectors (xc_kernel_apply_lanes), k from weigh_kernel.
template <int nc>
void apply_kernel(const double* k, bool closed, const double* ua, const double* ub, double* sa,
                  double* sb, int width) {
  if (closed) {
    for (int k0 = 0; k0 < width; k0 += 4) {
      four u[nc];
      for (int d = 0; d < nc; ++d) std::memcpy(&u[d], ua + d * width + k0, sizeof(four));
      for (int c = 0; c < nc; ++c) {
        four t = k[c * nc] * u[0];
        for (int d = 1; d < nc; ++d) t += k[c * nc + d] * u[d];
        std::memcpy(sa + c * width + k0, &t, sizeof(four));
      }
    }
    return;
  }
  constexpr int nv = 2 * nc;
  double m[nv][nv];
  for (int i = 0, at = 0; i < nv; ++i)
    for (int j = i; j < nv; ++j, ++at) m[i][j] = m[j][i] = k[at];
  for (int k0 = 0; k0 < width; k0 += 4) {
    four u[nv];
    for (int d = 0; d < nc; ++d) {
      std::memcpy(&u[d], ua + d * width + k0, sizeof(four));
      std::memcpy(&u[nc + d], ub + d * width + k0, sizeof(four));
    }
    for (int i = 0; i < nv; ++i) {
      four t = m[i][0] * u[0];
      for (int j = 1; j < nv; ++j) t += m[i][j] * u[j];
      double* out = i < nc ? sa + i * width : sb + (i - nc) * width;
      std::memcpy(out + k0, &t, sizeof(four));
    }
  }
}

int kernel_components(int kind) {
  return kind == 0 ? 1 : 4;
}

int weighted_kernel_size(int kind, bool closed) {
  return kernel_doubles(kernel_components(kind), closed);
}

void weigh_kernel(int kind, const double* second, bool closed, double w, double* k) {
  if (kind == 0)
    weigh_kernel<1>(second, closed, w, k);
  else
    weigh_kernel<4>(second, closed, w, k);
}

void apply_kernel(int kind, const double* k, bool closed, const double* u_a, const double* u_b,
                  double* s_a, double* s_b, int width) {
  if (kind == 0)
    apply_kernel<1>(k, closed, u_a, u_b, s_a, s_b, width);
  else
    apply_kernel<4>(k, closed, u_a, u_b, s_a, s_b, width);
}

// The host store of the drawn walks' kernels: the weighted kernel of every point (weigh_kernel),
// then the weights, each in the order of the pieces (grid_piece_position), refused beyond
// `store_limit` doubles.
// store_fills counts the walks that filled it (every node alike), so that kernels taken by one
// record and overwritten by another's walk are not read.
std::int64_t store_limit = std::int64_t{1} << 28;
std::int64_t store_fills = 0;

double* response_store(std::int64_t doubles, bool& kept) {
  kept = false;
  if (doubles > store_limit) return nullptr;
  return mp_host_store(doubles, kept);
}

} // namespace

void xc_kernel_apply(const double* second_aa, const double* second_ab, const double* second_bb,
                     const double* u_a, const double* u_b, double* t_a, double* t_b, int kind,
                     int n) {
  const int gradient = kind != 0 ? 1 : 0;
  for (int k = 0; k < n; ++k)
    xc_kernel_times(t_a + set_stride * k, t_b + set_stride * k, second_aa, second_ab, second_bb,
                    u_a + set_stride * k, u_b + set_stride * k, gradient);
}

void xc_kernel3_apply(const double* third_aaa, const double* third_aab, const double* third_abb,
                      const double* third_bbb, const double* u_a, const double* u_b, double* t_a,
                      double* t_b, int kind, int n) {
  const int gradient = kind != 0 ? 1 : 0;
  for (int k = 0; k < n; ++k) {
    const double* va = u_a + set_stride * k;
    const double* vb = u_b + set_stride * k;
    double g_aa[xc_second_same_size], g_ab[xc_second_mixed_size], g_bb[xc_second_same_size];
    xc_kernel3_times(g_aa, g_ab, g_bb, third_aaa, third_aab, third_abb, third_bbb, va, vb,
                     gradient);
    xc_kernel_times(t_a + set_stride * k, t_b + set_stride * k, g_aa, g_ab, g_bb, va, vb, gradient);
  }
}

void xc_kernel_apply_lanes(const double* second, int kind, bool closed, const double* u_a,
                           const double* u_b, double* s_a, double* s_b, int width, double w) {
  double k[weighted_kernel_largest];
  weigh_kernel(kind, second, closed, w, k);
  apply_kernel(kind, k, closed, u_a, u_b, s_a, s_b, width);
}

xc_response_kernels::~xc_response_kernels() {
  if (store != nullptr && filled == store_fills) mp_host_store_release();
}

void xc_response_store_limit_for_tests(std::int64_t doubles) {
  store_limit = doubles < 0 ? std::int64_t{1} << 28 : doubles;
}

void grid_xc_response_fit() {
  grid_xc_response_fit_kept(nullptr);
}

xc_response_settings xc_response_read_settings(bool kernels) {
  xc_response_settings out;
  std::int32_t* flags = out.flags;
  if (mp_master()) {
    flags[0] = dic_get(rec::d2loc);
    flags[1] = dic_get(rec::nd1);
    if (kernels) {
      std::int32_t counts[2];
      dic_get_array(rec::neval_f, counts);
      flags[2] = counts[0];
    }
  }
  out.settings = xc_read_settings(std::span<std::int32_t>(flags, 3));
  return out;
}

void grid_xc_response_fit_kept(xc_response_kernels* kernels, grid_shell_plans* plans,
                               xc_run_inputs* kept, const xc_response_held& given) {
  const timed_step response_timing("Ex. - Corr.  Response");
  const timed_step timing("Numerical Integration");
  const bool master = mp_master();

  const xc_walk_inputs in(kept);
  const molecule* mol = &in.mol();
  const grid_record* grid = &in.grid();
  const xc_response_settings read =
      given.read != nullptr ? *given.read : xc_response_read_settings(kernels != nullptr);
  const std::int32_t* flags = read.flags;
  const xc_settings& settings = read.settings;
  const bool local_off = flags[0] != 0;
  const int sets = flags[1];
  if (sets < 0)
    mp_fatal_collective("\n grid_xc_response_fit: %d first-order densities (ND1)\n", sets);
  const int g = settings.fine ? 0 : 1;
  const bool closed = settings.closed != 0;
  const int kind = settings.functional.kind;
  const int ncomp = local_off ? 1 : xc_components(settings.functional, "grid_xc_response_fit");
  basis_record* basis = &in.fit();
  const i64 nfit = basis->nbasis;
  const i64 total = nfit * sets;

  // Ground densities da, db; first-order da1, db1; results fa1, fb1.
  mem_array<double> vectors(2 * nfit + 4 * total + 1);
  double* da = vectors.data();
  double* db = da + nfit;
  double* da1 = db + nfit;
  double* db1 = da1 + total;
  double* fa1 = db1 + total;
  double* fb1 = fa1 + total;
  std::fill(fa1, fa1 + 2 * total, 0.0);

  if (!local_off && sets > 0) {
    basis_shell_extents(*basis, grid->cutoff[g]);
    grid_walk_points(*grid, g);

    // The kept kernels serve this call when they belong to the same ground state, grid and
    // walk; they come with the weights of the points, so that neither the weights nor the ground
    // densities are read again. Drawn pieces keep them in the host store (whichever node of the
    // host draws a piece next time finds its points' kernels there), dealt points in `kernels`.
    // A point's kernel is kept weighted, as the lanes apply it (weigh_kernel).
    constexpr int block = xc_second_same_size + xc_second_mixed_size + xc_second_same_size;
    const i64 walked = grid->points[g];
    const bool drawn = grid_pieces_drawn();
    const int held = weighted_kernel_size(kind, closed);
    const int stride = held + 1;
    bool store_kept = false;
    double* store = drawn && kernels ? response_store(stride * walked, store_kept) : nullptr;
    grid_shell_plan* plan = !drawn && plans && mp_nodes() > 1 ? &plans->grid[g] : nullptr;
    const bool planned = plan != nullptr && plan->usable(*grid, g);
    // The walk's form: dealt (1 by a plan), drawn (2 with the store).
    const int form = drawn ? (store ? 2 : -2) : int(planned);
    const bool reuse = kernels && kernels->fock_builds == flags[2] && kernels->grid == g &&
                       kernels->points == walked && kernels->closed == int(closed) &&
                       kernels->stride == stride && kernels->planned == form &&
                       (!drawn || (store_kept && kernels->filled == store_fills));
    // The plan is made from the costs of a walk that reads kept kernels (or of one without
    // them), as most walks do; the next walk then takes the kernels again for its own points.
    const bool measure = plan != nullptr && !planned && (reuse || !kernels);
    std::vector<double> cost(measure ? std::size_t(grid->shells) : 0, 0.0);
    if (kernels && !reuse) {
      kernels->fock_builds = -1;
      kernels->blocks.clear();
      kernels->weights.clear();
      kernels->store = nullptr;
    }

    // The weights of the walk: the run's kept ones, else read by node 0 and broadcast.
    const bool read_weights = !reuse && !in.kept();
    mem_array<double> weights(read_weights ? std::max<i64>(walked, 1) : 1);
    const double* walk_weights = reuse ? nullptr : in.kept() ? in.weights(g) : weights.data();
    if (master) {
      if (read_weights)
        dic_read_at(g == 0 ? rec::grid_w : rec::grid_w1, 0,
                    std::span<double>(weights.data(), walked));
      if (!reuse) {
        dic_get_array(rec::fit_da, std::span<double>(da, nfit));
        dic_get_array(rec::fit_db, std::span<double>(db, nfit));
      }
      if (given.da1 != nullptr) {
        std::copy(given.da1, given.da1 + total, da1);
        std::copy(given.db1, given.db1 + total, db1);
      } else {
        dic_get_array(rec::fit_da1, std::span<double>(da1, total));
        dic_get_array(rec::fit_db1, std::span<double>(db1, total));
      }
    }
    if (read_weights) mp_bcast(weights.data(), walked);
    // da, db, da1, db1 lie one after another.
    mp_bcast(reuse ? da1 : da, (reuse ? 0 : 2 * nfit) + 2 * total);

    mem_array<double> values(ncomp * nfit + 1);
    mem_array<int> functions(nfit + 1);
    mem_array<int> starts(i64{mol->atoms} + 1);
    // The first-order densities and the results by function (grid_lanes_from_vectors), and the
    // point variables u_a, u_b and potentials s_a, s_b of all of them by component.
    const int width = grid_lane_width(sets);
    const i64 lanes = i64{width} * nfit;
    mem_array<double> rows(4 * lanes + 1);
    double* rows_a = rows.data();
    double* rows_b = rows_a + lanes;
    double* out_a = rows_b + lanes;
    double* out_b = out_a + lanes;
    grid_lanes_from_vectors(da1, 1, sets, width, nfit, rows_a);
    if (!closed) grid_lanes_from_vectors(db1, 1, sets, width, nfit, rows_b);
    // When this walk forms the ground densities and the lanes have room (sets not a multiple of
    // 4), they ride in column `sets`: the lanes form them with the first-order densities, the
    // same sums as grid_density_from_fit, at no extra cost.
    const bool ground_lane = !reuse && sets < width;
    if (ground_lane)
      for (i64 mu = 0; mu < nfit; ++mu) {
        rows_a[mu * width + sets] = da[mu];
        if (!closed) rows_b[mu * width + sets] = db[mu];
      }
    std::fill(out_a, out_a + 2 * lanes, 0.0);
    mem_array<double> point_work(16 * i64{width});
    double* u_a = point_work.data();
    double* u_b = u_a + 4 * width;
    double* s_a = u_b + 4 * width;
    double* s_b = s_a + 4 * width;
    std::fill(point_work.data(), point_work.data() + 16 * width, 0.0);

    const auto evaluate = ncomp == 1 ? grid_basis_values : grid_basis_values_d1;
    const double small = grid->small[1];
    // One point of weight w: its terms added into out_a, out_b, with the kept weighted kernel
    // `kept_kernel` or, when null, the kernel formed from the ground densities into `kernel`.
    // Returns the number of basis functions evaluated there (0: no terms).
    const auto point = [&](const double* at, const int* neighbours, double w,
                           const double* kept_kernel, double* kernel) {
      const int m =
          evaluate(*basis, at, neighbours, std::span<double>(values.data(), values.size()),
                   std::span<int>(functions.data(), functions.size()),
                   std::span<int>(starts.data(), starts.size()));
      if (m == 0) return 0;
      const auto densities = [&] {
        grid_density_from_fit_lanes(kind, m, functions.data(), values.data(), ncomp, rows_a, width,
                                    width, u_a);
        if (!closed)
          grid_density_from_fit_lanes(kind, m, functions.data(), values.data(), ncomp, rows_b,
                                      width, width, u_b);
      };
      if (ground_lane) densities();
      if (!kept_kernel) {
        double second[block] = {};
        double* const second_aa = second;
        double* const second_ab = second + xc_second_same_size;
        double* const second_bb = second_ab + xc_second_mixed_size;
        double alpha[4], beta[4], first_a[4], first_b[4], ex, ec;
        if (ground_lane) {
          for (int c = 0; c < 4; ++c) {
            alpha[c] = u_a[c * width + sets];
            beta[c] = u_b[c * width + sets];
          }
        } else {
          grid_density_from_fit(kind, m, functions.data(), values.data(), ncomp, da, alpha);
          if (!closed)
            grid_density_from_fit(kind, m, functions.data(), values.data(), ncomp, db, beta);
        }
        xc_evaluate(settings.functional, alpha, closed ? alpha : beta, ex, ec, first_a, first_b,
                    second_aa, second_ab, second_bb, nullptr, nullptr, nullptr, nullptr, 2, small);
        weigh_kernel(kind, second, closed, w, kernel);
        kept_kernel = kernel;
      }
      if (!ground_lane) densities();
      apply_kernel(kind, kept_kernel, closed, u_a, u_b, s_a, s_b, width);
      grid_potential_to_fit_lanes(kind, m, functions.data(), values.data(), ncomp, out_a, width,
                                  width, s_a);
      if (!closed)
        grid_potential_to_fit_lanes(kind, m, functions.data(), values.data(), ncomp, out_b, width,
                                    width, s_b);
      return m;
    };

    const std::span<const double> xyz(mol->xyz, 3 * std::size_t(mol->atoms));
    const std::span<const double> extents(basis->atom_extent, std::size_t(mol->atoms));
    if (drawn) {
      // Each piece's terms added exactly (the same bits whichever node drew it), only the used
      // columns of the lanes: node 0's sums are fa1 and fb1 themselves. The kept kernels, then
      // the weights, in the order of the pieces, so that a piece reads one stretch of each.
      double* const store_weights = store ? store + held * walked : nullptr;
      grid_walk_drawn_sum(
          *grid, g, xyz, extents, fa1, (closed ? 1 : 2) * total, "grid_xc_response_fit",
          [&](const grid_shell& part, const int* index, i64 first, double* x) {
            const i64 at = store ? grid_piece_position(
                                       grid->angular[part.atom][2 * part.radial + g], index, first)
                                 : 0;
            for (int i = 0; i < part.size; ++i) {
              double* kept_kernel = store ? store + held * (at + i) : nullptr;
              const double w = reuse ? store_weights[at + i] : walk_weights[first + index[i]];
              if (store && !reuse) store_weights[at + i] = w;
              if (w == 0.0) continue;
              double kernel[weighted_kernel_largest];
              point(part.points + 3 * i, part.neighbours, w, reuse ? kept_kernel : nullptr,
                    store ? kept_kernel : kernel);
            }
            grid_vectors_from_lanes(out_a, 1, sets, width, nfit, x);
            if (!closed) grid_vectors_from_lanes(out_b, 1, sets, width, nfit, x + total);
            std::fill(out_a, out_a + 2 * lanes, 0.0);
          });
      if (store && !reuse) ++store_fills;
    } else {
      i64 visited = 0, own = 0;
      for (grid_walker walk(*grid, g, xyz, extents, planned ? plan : nullptr); walk.next();) {
        const grid_shell& s = walk.shell();
        double work = 0.0; // basis functions evaluated over the shell's points
        for (int i = s.node_first; i < s.size; i += s.node_step) {
          const double w = reuse ? kernels->weights[std::size_t(own++)] : walk_weights[s.first + i];
          if (kernels && !reuse) kernels->weights.push_back(w);
          if (w == 0.0) continue;
          double kernel[weighted_kernel_largest];
          const int m = point(s.points + 3 * i, s.neighbours, w,
                              reuse ? kernels->blocks.data() + held * visited : nullptr, kernel);
          if (m == 0) continue;
          work += m;
          ++visited;
          if (kernels && !reuse)
            kernels->blocks.insert(kernels->blocks.end(), kernel, kernel + held);
        }
        if (measure) cost[std::size_t(s.index)] += work;
      }
      mp_sum(out_a, closed ? lanes : 2 * lanes);
      if (master) {
        grid_vectors_from_lanes(out_a, 1, sets, width, nfit, fa1);
        if (!closed) grid_vectors_from_lanes(out_b, 1, sets, width, nfit, fb1);
      }
    }
    if (kernels && !reuse && form != -2) {
      kernels->fock_builds = flags[2];
      kernels->grid = g;
      kernels->points = walked;
      kernels->closed = int(closed);
      kernels->planned = form;
      kernels->filled = store_fills;
    }
    if (kernels) {
      kernels->store = form == 2 ? store : nullptr;
      kernels->stride = stride;
    }
    if (measure) xc_plan_from_costs(*plan, cost, *grid, g);
  }

  if (master) {
    if (closed) std::copy(fa1, fa1 + total, fb1);
    if (given.fa1 != nullptr) {
      std::copy(fa1, fa1 + total, given.fa1);
      std::copy(fb1, fb1 + total, given.fb1);
    } else {
      dic_put_array(rec::fit_fa1, std::span<const double>(fa1, total));
      dic_put_array(rec::fit_fb1, std::span<const double>(fb1, total));
    }
  }
}

} // namespace molvane
