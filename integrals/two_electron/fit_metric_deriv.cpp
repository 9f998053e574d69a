/*
 * Contracts first and second derivatives of the two-centre metric with fit vectors or a packed
 * matrix, one atom pair at a time, so that no full derivative matrix is stored. Three of the
 * routines pass callbacks to metric_deriv_frame, which distributes the vectors, evaluates the
 * blocks and sums the results; the packed gradient has its own loop because node 0 must deal out
 * its matrix in strips. Pairs on one atom are left out: their integrals do not change when the
 * atom moves. Moving both atoms together changes nothing either, so derivatives on atom j also
 * give those on i. All nodes must enter each routine together.
 */
#include "integrals/two_electron/fit_metric_deriv.h"

#include "integrals/kernels/hess_add.h"
#include "integrals/kernels/kern_fit_blocks.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_records.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>

namespace molvane {
namespace {

constexpr const char* timer_gradient = "Coulomb-type Gradient";
constexpr const char* timer_first = "Coulomb-type 1st Derivatives";
constexpr const char* timer_second = "Coulomb-type 2nd Derivatives";

// One atom pair (j < i) of the common frame: the rows of X (and Y) of both atoms and, for the
// current plane D of the block (j, i), T1 = D Xi (nj x k) and T2 = D^T Xj (ni x k).
struct pair_view {
  int i, j, fi, ni, fj, nj, k, nfit;
  // These point into the frame's scratch. T1 and T2 are overwritten for the next plane, so a step
  // must use them before it returns. Yi and Yj are null when the frame runs without Y, and
  // contraction() may not be called then.
  const double *Xi, *Xj, *Yi, *Yj, *T1, *T2;
  // sum over the k vectors of Yi . T2 + Yj . T1: the plane's term of sum_v X_v^T dV Y_v.
  double contraction() const {
    // The two products cover the block (j, i) and its transpose (i, j), so both triangles are
    // counted and callers apply no factor of 2.
    return vec_dot(Yi, T2, static_cast<std::int64_t>(ni) * k) +
           vec_dot(Yj, T1, static_cast<std::int64_t>(nj) * k);
  }
};

// The frame of the routines over X (and Y): X (then Y) broadcast, atoms i dealt by index modulo
// the node count, every pair j < i evaluated once, step(view, plane) per derivative plane,
// after(view) once per pair, the result summed onto node 0 (node 0 adds to the caller's array,
// the others to a zeroed temporary).
template <class Step, class After>
void metric_deriv_frame(const basis_record& fit, const double* X, const double* Y, int k,
                        bool second, double* result, std::int64_t result_size, Step&& step,
                        After&& after) {
  const int planes = second ? 6 : 3;
  const int nfit = fit.nbasis, nmax = fit2c_atom_max(fit);
  const std::int64_t size = static_cast<std::int64_t>(nfit) * k;
  const std::int64_t strip = static_cast<std::int64_t>(nmax) * k;
  const std::int64_t square = static_cast<std::int64_t>(nmax) * nmax;
  const int strips = Y ? 6 : 4;
  // One allocation holds the derivative planes followed by the strips, sized for the largest atom
  // so that every pair fits. With nmax = 10, k = 2, first derivatives and a Y, that is 3 * 100 + 6
  // * 20 = 420 doubles.
  mem_array<double> work(planes * square + strips * strip);
  double* D = work.data();
  double* Xi = D + planes * square;
  double* Xj = Xi + strip;
  double* T1 = Xj + strip;
  double* T2 = T1 + strip;
  double* Yi = Y ? T2 + strip : nullptr;
  double* Yj = Y ? Yi + strip : nullptr;
  const bool master = mp_master();
  const int inputs = Y ? 2 : 1;
  mem_array<double> own(master ? 0 : inputs * size + result_size);
  double* x = master ? const_cast<double*>(X) : own.data();
  double* y = !Y ? nullptr : master ? const_cast<double*>(Y) : own.data() + size;
  // Node 0 does not clear the caller's array, so the result is added to what it already holds.
  double* r = master ? result : own.data() + inputs * size;
  if (!master) vec_fill(r, 0.0, result_size);
  mp_bcast(x, size);
  if (Y) mp_bcast(y, size);

  // With 3 nodes and 7 atoms, node 0 takes atoms 0, 3 and 6, node 1 takes 1 and 4, node 2 takes 2
  // and 5. An atom without functions is skipped, but its node still reaches the closing sum.
  for (int i = mp_node(); i < fit.atoms; i += mp_nodes()) {
    const basis_atom_block& bi = *fit.atom_block[i];
    const int fi = fit.atom_first[i], ni = fit.atom_first[i + 1] - fi;
    if (ni == 0) continue;
    const fit_prim_records ri(bi, fit.positions + 3 * i);
    block_get_put(x, Xi, nfit, k, mode_dense, fi, 0, ni, k, 1);
    if (Y) block_get_put(y, Yi, nfit, k, mode_dense, fi, 0, ni, k, 1);
    for (int j = 0; j < i; ++j) {
      const basis_atom_block& bj = *fit.atom_block[j];
      const int fj = fit.atom_first[j], nj = fit.atom_first[j + 1] - fj;
      if (nj == 0) continue;
      const fit_prim_records rj(bj, fit.positions + 3 * j);
      if (second)
        kern_fit_metric_block_hess(D, rj.list(), ri.list(), bj, bi);
      else
        kern_fit_metric_block_grad(D, rj.list(), ri.list(), bj, bi);
      block_get_put(x, Xj, nfit, k, mode_dense, fj, 0, nj, k, 1);
      if (Y) block_get_put(y, Yj, nfit, k, mode_dense, fj, 0, nj, k, 1);
      const pair_view view{i, j, fi, ni, fj, nj, k, nfit, Xi, Xj, Yi, Yj, T1, T2};
      // Planes follow each other at the size of the current block, not at the nmax * nmax spacing
      // the scratch was sized for.
      const std::int64_t plane = static_cast<std::int64_t>(nj) * ni;
      for (int c = 0; c < planes; ++c) {
        mat_mult_serial(D + c * plane, Xi, T1, nj, ni, k, mode_dense, mode_dense, mode_dense, 1.0,
                        0.0);
        mat_mult_serial(D + c * plane, Xj, T2, ni, nj, k, mode_transposed, mode_dense, mode_dense,
                        1.0, 0.0);
        step(view, c, r);
      }
      after(view, r);
    }
  }
  mp_sum(r, result_size);
}

} // namespace

void fit2c_metric_gradient(const basis_record& fit, const double* X, const double* Y,
                           double* gradient, int k) {
  timed_step timer(timer_gradient);
  metric_deriv_frame(
      fit, X, Y, k, false, gradient, 3 * static_cast<std::int64_t>(fit.atoms),
      [](const pair_view& p, int c, double* g) {
        // Plane c is the derivative along axis c of atom j; atom i gets the opposite sign, so each
        // pair adds zero net force.
        const double s = p.contraction();
        g[3 * p.j + c] += s;
        g[3 * p.i + c] -= s;
      },
      [](const pair_view&, double*) {});
}

void fit2c_metric_deriv_apply(const basis_record& fit, const double* X, double* out, int k) {
  timed_step timer(timer_first);
  const std::int64_t coords = 3 * static_cast<std::int64_t>(fit.atoms), nfit = fit.nbasis;
  // The output is nfit x coords x k, with the fit function running fastest. For 2 atoms and nfit =
  // 10, vector 1, atom 1, axis 2 starts at (6 + 3 + 2) * 10 = 110. Each node other than 0 holds a
  // full temporary of this size.
  metric_deriv_frame(
      fit, X, nullptr, k, false, out, k * coords * nfit,
      [&](const pair_view& p, int c, double* o) {
        for (int v = 0; v < p.k; ++v) {
          double* at_j = o + (v * coords + 3 * p.j + c) * nfit;
          double* at_i = o + (v * coords + 3 * p.i + c) * nfit;
          const double* t1 = p.T1 + static_cast<std::int64_t>(v) * p.nj;
          const double* t2 = p.T2 + static_cast<std::int64_t>(v) * p.ni;
          // Moving atom j changes the product in the rows of both atoms: D Xi lands on the
          // functions of j, D^T Xj on those of i. Moving atom i gives the same two pieces negated.
          vec_axpy(at_j + p.fj, t1, 1.0, p.nj);
          vec_axpy(at_j + p.fi, t2, 1.0, p.ni);
          vec_axpy(at_i + p.fj, t1, -1.0, p.nj);
          vec_axpy(at_i + p.fi, t2, -1.0, p.ni);
        }
      },
      [](const pair_view&, double*) {});
}

void fit2c_metric_hessian(const basis_record& fit, const double* X, const double* Y,
                          double* hessian, int k) {
  timed_step timer(timer_second);
  const std::int64_t coords = 3 * static_cast<std::int64_t>(fit.atoms);
  // Shared by the two callbacks: the six planes of a pair fill s one by one, and only then does
  // the second callback add them to the packed Hessian, once per pair.
  double s[6] = {};
  metric_deriv_frame(
      fit, X, Y, k, true, hessian, packed_size(coords),
      [&](const pair_view& p, int c, double*) { s[c] = p.contraction(); },
      [&](const pair_view& p, double* h) { hess_add_2c(h, s, 3 * p.j, 3 * p.i); });
}

void fit2c_metric_gradient_packed(const basis_record& fit, const double* M, double* gradient) {
  timed_step timer(timer_gradient);
  const int nfit = fit.nbasis, nmax = fit2c_atom_max(fit), atoms = fit.atoms;
  const int nodes = mp_nodes(), node = mp_node();
  const std::int64_t square = static_cast<std::int64_t>(nmax) * nmax;
  mem_array<double> work(3 * square + static_cast<std::int64_t>(nfit) * nmax);
  double* D = work.data();
  double* strip = D + 3 * square;
  const bool master = mp_master();
  mem_array<double> own(master ? 0 : 3 * static_cast<std::int64_t>(atoms));
  double* g = master ? gradient : own.data();
  if (!master) vec_fill(g, 0.0, 3 * static_cast<std::int64_t>(atoms));
  auto functions = [&](int a) { return fit.atom_first[a + 1] - fit.atom_first[a]; };
  // The strip of atom a: its columns, rows 0 .. its last function (dense, column-major).
  auto rows_of = [&](int a) { return fit.atom_first[a + 1]; };

  for (int turn = 0; turn * nodes < atoms; ++turn) {
    if (master) {
      // Node 0 serves itself last, because all strips pass through the same buffer and its own
      // must still be there when the work below starts. With 3 nodes and 5 atoms the order is 2,
      // 1, 0, then 4, 3.
      for (int q = nodes - 1; q >= 0; --q) {
        const int a = turn * nodes + q;
        if (a >= atoms || functions(a) == 0) continue;
        block_get_put(const_cast<double*>(M), strip, nfit, nfit, mode_packed, 0, fit.atom_first[a],
                      rows_of(a), functions(a), 1);
        if (q > 0)
          mp(strip, static_cast<std::int64_t>(rows_of(a)) * functions(a), mp_double, q, 's');
      }
    }
    const int i = turn * nodes + node;
    // This test matches the one node 0 applies before sending, so every receive has its send.
    // Changing only one of them would leave a node waiting.
    if (i >= atoms || functions(i) == 0) continue;
    const int ni = functions(i), ld = rows_of(i);
    if (!master) mp(strip, static_cast<std::int64_t>(ld) * ni, mp_double, 0, 'r');
    const basis_atom_block& bi = *fit.atom_block[i];
    const fit_prim_records ri(bi, fit.positions + 3 * i);
    for (int j = 0; j < i; ++j) {
      const basis_atom_block& bj = *fit.atom_block[j];
      const int fj = fit.atom_first[j], nj = functions(j);
      if (nj == 0) continue;
      const fit_prim_records rj(bj, fit.positions + 3 * j);
      kern_fit_metric_block_grad(D, rj.list(), ri.list(), bj, bi);
      const std::int64_t plane = static_cast<std::int64_t>(nj) * ni;
      for (int c = 0; c < 3; ++c) {
        double s = 0;
        // Column col of the strip starts at col * ld and atom j's rows lie fj further down, which
        // lines them up with column col of the nj x ni plane.
        for (int col = 0; col < ni; ++col)
          s += vec_dot(strip + static_cast<std::int64_t>(col) * ld + fj,
                       D + c * plane + static_cast<std::int64_t>(col) * nj, nj);
        // Only pairs j < i are visited, and the factor 2 stands for the mirrored block of the
        // symmetric matrix.
        g[3 * j + c] += 2 * s;
        g[3 * i + c] -= 2 * s;
      }
    }
  }
  mp_sum(g, 3 * static_cast<std::int64_t>(atoms));
}

} // namespace molvane
