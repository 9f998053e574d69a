// OMP2: MP2 with the u-v rotations of the virtual space optimised (ovs.h).
#include "correlation/stored_doubles/ovs.h"

#include "chem/records.h"
#include "correlation/densities/pair_density.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/records/dist_record.h"
#include "correlation/relax/semicanonical.h"
#include "correlation/stored_doubles/ovs_support.h"
#include "correlation/stored_doubles/sbd.h"
#include "correlation/stored_doubles/sbd_support.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/mult.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/resp_solvers.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Bounds three things at once: the trial vectors of one linear solve, the slots of the linear
// records (one more, 33), and the cycles of omp2_run. That loop sets its stop flag at cycle 30 at
// the latest, so cycle 31 is the last it can need.
constexpr int max_vectors = 32;
constexpr double trust_radius = 0.5;
// Lower bound for the diagonal density in the divisor of ovs_preconditioner, so that a nearly
// empty v orbital gives a large but finite weight.
constexpr double density_floor = 1e-4;

// The sizes of one run.
struct ovs_counts {
  int n, Nc, No, Nf, Nva, Nu;
  i64 NR() const { return i64{Nu} * Nva; }
};

// Nact counts the core too, and columns of C run core, occupied, v, u. With n = 24, Nc = 1, No =
// 4, Nact = 15: Nf = 5, Nva = 15 - 5 = 10, Nu = 24 - 15 = 9, hence NR = 90 rotation angles.
ovs_counts counts_of(const ovs_args& a) {
  const int Nf = a.Nc + a.No, Nva = a.Nact - Nf;
  return {a.n, a.Nc, a.No, Nf, Nva, a.n - a.Nact};
}

// Node 0: count columns of C from column first.
vec read_columns(std::string_view C, int n, int first, int count) {
  // Sized on all nodes, filled on node 0 alone; elsewhere the columns stay zero, so later steps
  // must broadcast them or work on node 0.
  vec out(static_cast<std::size_t>(i64{n} * count));
  if (mp_master() && count > 0) dic_read(C, 8 * i64{n} * first, out.data(), 8 * i64{n} * count);
  return out;
}

} // namespace

// Node 0: the vv block of the packed MO density (Nact x Nact) as a dense Nva x Nva matrix.
vec ovs_density_vv(std::string_view D, int Nf, int Nva) {
  const int N = Nf + Nva;
  vec packed(static_cast<std::size_t>(packed_size(N))),
      out(static_cast<std::size_t>(i64{Nva} * Nva));
  dic_read(D, 0, packed.data(), 8 * packed_size(N));
  // The packed record holds p >= q only, so the larger index goes first and both triangles of the
  // output get the same element. With Nf = 5, a = 0 and b = 1 the pair (6, 5) is read from slot 6
  // * 7 / 2 + 5 = 26.
  for (int a = 0; a < Nva; ++a)
    for (int b = 0; b < Nva; ++b)
      out[std::size_t(i64{b} * Nva + a)] =
          packed[std::size_t(packed_slot(std::max(Nf + a, Nf + b), std::min(Nf + a, Nf + b)))];
  return out;
}

// Adds 2 F C1 Dvv to W and keeps what W holds, so ovs_lagrangian, which overwrites its output, has
// to come first. Node 0 only: F and Dvv are empty on the others.
void ovs_add_fock(vec& W, const vec& F, const vec& C1, const vec& Dvv, int n, int Nva) {
  vec FC(static_cast<std::size_t>(i64{n} * Nva));
  mat_mult_serial(F.data(), C1.data(), FC.data(), n, n, Nva, mode_packed, mode_dense, mode_dense,
                  1.0, 0.0);
  mat_mult_serial(FC.data(), Dvv.data(), W.data(), n, Nva, Nva, mode_dense, mode_dense, mode_dense,
                  2.0, 1.0);
}

ovs_state ovs_state_columns(const ovs_args& a, int Nf, int Nva) {
  ovs_state s;
  s.Cv = read_columns(a.C, a.n, Nf, Nva);
  s.Cu = read_columns(a.C, a.n, Nf + Nva, a.n - Nf - Nva);
  return s;
}

namespace {

// The MP2 state: W = Y(Cv) + 2 F Cv Dvv, the response the same with C1 for Cv.
ovs_state state_of(const ovs_args& a, const ovs_counts& c, std::string_view D) {
  // D and Pvovopq must already belong to the current orbitals, as ovs_cycle_densities leaves them;
  // both W and the response are built from them.
  ovs_state s = ovs_state_columns(a, c.Nf, c.Nva);
  vec F, Dvv;
  if (mp_master()) {
    F.resize(std::size_t(packed_size(c.n)));
    dic_read(a.F, 0, F.data(), 8 * packed_size(c.n));
    Dvv = ovs_density_vv(D, c.Nf, c.Nva);
  }
  const int n = c.n, No = c.No, Nva = c.Nva;
  // Captures by value because the function outlives this scope inside the returned state. It is
  // linear in C1 with P and Dvv held fixed, so a Hessian product carries no change of the
  // amplitudes. All nodes must call it, since ovs_lagrangian broadcasts and sums; the result is
  // meaningful on node 0.
  s.response = [F, Dvv, n, No, Nva](const vec& C1) {
    vec W(static_cast<std::size_t>(i64{n} * Nva), 0.0);
    ovs_lagrangian("Pvovopq", "Rnonopq", C1.data(), W.data(), n, No, Nva);
    if (mp_master()) ovs_add_fock(W, F, C1, Dvv, n, Nva);
    return W;
  };
  s.W = s.response(s.Cv);
  return s;
}

// The second-order energy of the v space of the current orbitals: the (vo|vo) integrals, T and
// the densities of the cycle; rt, tt the same-spin, same-spin and mixed parts of <R|T>, <T|T>.
void second_order(const ovs_args& a, const ovs_counts& c, double rt[3], double tt[3]) {
  // The v columns of C enter here, on top of the half-transformed (no|no) integrals that
  // ovs_prepare makes once. The denominators take the energies in e, so semicanonicalize must have
  // run since the last rotation.
  sbd_transform_aibj("Rvovopq", {}, {}, "Rnonopq", {}, a.C, c.n, c.Nc, c.No, c.Nva);
  sbd_denominators("Tvovopq", "Rvovopq", a.e, 0.0, -1.0, c.Nc, c.No, c.Nva, -1);
  sbd_closed_dot("Rvovopq", "Tvovopq", rt, c.No, c.Nva);
  sbd_closed_dot("Tvovopq", "Tvovopq", tt, c.No, c.Nva);
}

void semicanonicalize(const ovs_args& a, const ovs_counts& c) {
  ovs_semicanonicalize(a, c.Nf, c.Nva);
}

// The records of the linear equations, node 0, created in this order and freed in reverse.
constexpr std::string_view linear_records[] = {"ociXY", "ociXG", "Guv", "Xuv",
                                               "Auv",   "Y1uv",  "X1uv"};

} // namespace

void ovs_alloc_linear_records(i64 NR) {
  if (!mp_master()) return;
  const i64 slots = max_vectors + 1;
  // In the order of linear_records, counted in doubles. With 33 slots the packed subspace matrix
  // gets 34 * 35 / 2 = 595 and its right-hand side 33; gradient, solution and preconditioner hold
  // one vector each, Y1uv and X1uv 33 each. The floor of 1 below keeps records non-empty when NR =
  // 0.
  const i64 sizes[] = {packed_size(slots + 1), slots + 1, NR, NR, NR, slots * NR, slots * NR};
  for (std::size_t k = 0; k < std::size(linear_records); ++k)
    dic_alloc(linear_records[k], 8 * std::max<i64>(sizes[k], 1));
}

void ovs_free_linear_records() {
  if (!mp_master()) return;
  // The index is unsigned, so the test comes before the decrement and the loop ends after k = 0
  // without wrapping.
  for (std::size_t k = std::size(linear_records); k-- > 0;) dic_free(linear_records[k]);
}

// Derivative of the gradient Cu^T W along the trial rotation in the given slot of X1uv, written to
// the same slot of Y1uv. The product rule gives two terms: Cu^T times the response of W to the
// changed v orbitals, and the changed u orbitals times the present W.
void ovs_hessian_product(const ovs_state& s, int n, int Nf, int Nva, int slot) {
  const int Nu = n - Nf - Nva;
  const i64 NR = i64{Nu} * Nva;
  vec X(static_cast<std::size_t>(NR)), C1v(static_cast<std::size_t>(i64{n} * Nva)),
      C1u(static_cast<std::size_t>(i64{n} * Nu));
  if (mp_master()) {
    // First-order orbital changes: v gains Cu X and u gains -Cv X^T. The opposite sign and the
    // transpose keep the two sets orthogonal to first order; X is Nu x Nva with u running fastest.
    dic_read("X1uv", 8 * NR * slot, X.data(), 8 * NR);
    mat_mult_serial(s.Cu.data(), X.data(), C1v.data(), n, Nu, Nva, mode_dense, mode_dense,
                    mode_dense, 1.0, 0.0);
    mat_mult_serial(s.Cv.data(), X.data(), C1u.data(), n, Nva, Nu, mode_dense, mode_transposed,
                    mode_dense, -1.0, 0.0);
  }
  // Collective, so it stands outside the node 0 branches; returning earlier on the other nodes
  // would leave node 0 waiting in the broadcast.
  const vec W1 = s.response(C1v);
  if (!mp_master()) return;
  vec H(static_cast<std::size_t>(NR));
  mat_mult_serial(s.Cu.data(), W1.data(), H.data(), Nu, n, Nva, mode_transposed, mode_dense,
                  mode_dense, 1.0, 0.0);
  mat_mult_serial(C1u.data(), s.W.data(), H.data(), Nu, n, Nva, mode_transposed, mode_dense,
                  mode_dense, 1.0, 1.0);
  dic_write("Y1uv", 8 * NR * slot, H.data(), 8 * NR);
}

double ovs_newton_step(const ovs_state& s, int n, int Nf, int Nva, double threshold) {
  const i64 NR = i64{n - Nf - Nva} * Nva;
  if (mp_master()) {
    const vec zero(static_cast<std::size_t>(std::max<i64>(NR, 1)), 0.0);
    // ovs_rotate reads Xuv after the solve, so it starts as the null rotation.
    dic_write("Xuv", 0, zero.data(), 8 * NR);
  }
  int m_old = 0, m_new = 0;
  double x_norm = 0, r_norm = 0;
  const double radius = trust_radius;
  const auto solve = [&] {
    resp_subspace_linear("Xuv", "Guv", "X1uv", "Y1uv", "Auv", "ociXY", "ociXG",
                         std::span<double>(&x_norm, 1), std::span<double>(&r_norm, 1), threshold,
                         &radius, m_old, m_new, 1, NR);
  };
  // The first call, with no vectors yet, proposes the starting one. Each round then forms the
  // product for slot m_old and solves again, until no new vector is offered or 32 are in use.
  solve();
  while (m_new > 0 && m_old < max_vectors) {
    ovs_hessian_product(s, n, Nf, Nva, m_old);
    solve();
    if (mp_master())
      std::printf(" subspace %2d: g = %11.8lf, x = %11.8lf\n", m_old, r_norm, x_norm);
  }
  // Without a single product there is no subspace solution, so the step length is reported as
  // zero.
  if (mp_master() && m_old == 0) x_norm = 0.0;
  return x_norm;
}

namespace {

void print_cycle_energy(double E_ref, double E2, double tt, double* energy) {
  if (!mp_master()) return;
  // Weight of the reference in the normalised wave function, with tt the squared norm of the
  // amplitudes: tt = 0.05 gives sqrt(1 / 1.05) = 0.9759.
  std::printf(" T0  = %12.8lf\n", std::sqrt(1.0 / (1.0 + tt)));
  *energy = E_ref + E2;
  std::printf(" Total Energy = %16.10lf\n", *energy);
  std::fflush(stdout);
}

void step(std::string_view name, bool print, const std::function<void()>& body) {
  ovs_timed(name, print, body);
}

} // namespace

// One Newton step of the orbital optimisation. The records are allocated before the gradient and
// the preconditioner are written into them, and freed after the rotation has read Xuv. The
// gradient norm belongs to the current orbitals, before the rotation.
ovs_step ovs_linear_step(const ovs_args& a, const ovs_state& s, std::string_view D, int cycle,
                         bool done, double solve_threshold, bool strict) {
  const int n = a.n, Nf = a.Nc + a.No, Nva = a.Nact - Nf, Nu = n - a.Nact;
  timer("Linear Equations", '0');
  timer("Linear Equations", '-');
  ovs_alloc_linear_records(i64{Nu} * Nva);
  ovs_step out;
  out.g = ovs_gradient("Guv", s.W.data(), a.C, n, Nf, Nva);
  ovs_preconditioner("Auv", a.e, D, n, Nf, Nva);
  out.x = Nu > 0 ? ovs_newton_step(s, n, Nf, Nva, solve_threshold) : 0.0;
  int converged = 0;
  if (mp_master()) {
    // Decided on node 0 and broadcast, because ovs_gradient returns 0 elsewhere and those nodes
    // would otherwise see convergence. The non-strict test also accepts g = 0 with a threshold of
    // 0, as without u orbitals.
    converged = (strict ? out.g < a.threshold : out.g <= a.threshold) ? 1 : 0;
    std::printf(" Cycle    %2d: g = %11.8lf, x = %11.8lf\n", cycle, out.g, out.x);
    if (converged && done) std::printf(" converged!\n");
    std::fflush(stdout);
  }
  mp_bcast(&converged, 1);
  out.converged = converged != 0;
  // The final pass leaves C alone, so orbitals, energies, amplitudes and densities still describe
  // the same state afterwards. A converged pass that is not final does rotate.
  if (!done && Nu > 0) ovs_rotate("Xuv", a.C, n, Nf, Nva);
  ovs_free_linear_records();
  timer("Linear Equations", '+');
  timer("Linear Equations", 'r');
  return out;
}

// Diagonalises v and u separately, so neither space changes, only the orbitals within it. It
// rewrites C and e, leaving the energies ascending in each block; an empty u block returns at
// once.
void ovs_semicanonicalize(const ovs_args& a, int Nf, int Nva) {
  semicanonicalize_block(a.F, a.C, {}, a.e, a.n, Nf, Nva);
  semicanonicalize_block(a.F, a.C, {}, a.e, a.n, Nf + Nva, a.n - Nf - Nva);
}

void ovs_timed(std::string_view name, bool print, const std::function<void()>& body) {
  timer(name, '0');
  timer(name, '-');
  body();
  timer(name, '+');
  if (print) timer(name, 'r');
}

void ovs_lagrangian(std::string_view P, std::string_view Rnono, const double* C1, double* Y, int n,
                    int no, int nv) {
  const i64 nn = i64{n} * n, vv = i64{nv} * nv, nC = i64{n} * nv;
  vec C(static_cast<std::size_t>(nC)), acc(static_cast<std::size_t>(nC), 0.0),
      h(static_cast<std::size_t>(nn * no)), p(std::size_t(vv * no)),
      W(static_cast<std::size_t>(nC));
  if (mp_master()) vec_copy(C.data(), C1, nC);
  // The caller's C1 counts on node 0 only, yet each node needs it for its own rows.
  mp_bcast(C.data(), nC);
  // The local row number l addresses both records, so P and Rnono have to be dealt over the nodes
  // by the same occupied index. One row of each, no blocks, is in memory at a time.
  const dist_shape s = dist_record_shape(nv, nv, no, no, 1);
  for (i64 l = 0; l < s.local_rows; ++l) {
    dist_read(Rnono, l * nn * no, h.data(), nn * no);
    dist_read(P, s.local_offset(l), p.data(), vv * no);
    // Row j: block k of Rnono is h^kj column-major; block k of P holds P_jk^ab at a nv + b,
    // column-major S(b, a), and P_kj^ab = P_jk^ba = S(a, b): the pair's term h^kj C S^T.
    for (int k = 0; k < no; ++k) {
      mat_mult_serial(h.data() + k * nn, C.data(), W.data(), n, n, nv, mode_dense, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(W.data(), p.data() + k * vv, acc.data(), n, nv, nv, mode_dense,
                      mode_transposed, mode_dense, 1.0, 1.0);
    }
  }
  // Each node has summed its own rows j; the total is formed over all nodes and handed out in Y on
  // node 0 alone.
  mp_sum(acc.data(), nC);
  if (mp_master()) vec_copy(Y, acc.data(), nC);
}

double ovs_gradient(std::string_view G, const double* W, std::string_view C, int n, int Nf,
                    int Nva) {
  const int Nu = n - Nf - Nva;
  const vec Cu = read_columns(C, n, Nf + Nva, Nu);
  if (!mp_master()) return 0.0;
  vec g(static_cast<std::size_t>(std::max<i64>(i64{Nu} * Nva, 1)), 0.0);
  mat_mult_serial(Cu.data(), W, g.data(), Nu, n, Nva, mode_transposed, mode_dense, mode_dense, 1.0,
                  0.0);
  dic_write(G, 0, g.data(), 8 * i64{Nu} * Nva);
  return std::sqrt(vec_dot(g.data(), g.data(), i64{Nu} * Nva));
}

void ovs_preconditioner(std::string_view A, std::string_view e, std::string_view D, int n, int Nf,
                        int Nva) {
  if (!mp_master()) return;
  const int Nu = n - Nf - Nva;
  vec energies(static_cast<std::size_t>(n));
  dic_read(e, 0, energies.data(), 8 * i64{n});
  const vec Dvv = ovs_density_vv(D, Nf, Nva);
  // Lowest u minus highest v energy, which relies on the ascending order left by
  // ovs_semicanonicalize. With either space empty the fallback avoids an index outside the
  // energies.
  const double gap = Nu > 0 && Nva > 0
                         ? energies[std::size_t(Nf + Nva)] - energies[std::size_t(Nf + Nva - 1)]
                         : 1.0;
  // Raises the smallest energy difference to at least 0.25, also when the spaces overlap: a gap of
  // 0.05 gives a shift of 0.20, a gap of -0.10 one of 0.35. The divisors below therefore stay
  // positive.
  const double shift = std::max(0.0, 0.25 - gap);
  vec out(static_cast<std::size_t>(std::max<i64>(i64{Nu} * Nva, 1)));
  for (int v = 0; v < Nva; ++v) {
    // The stored value is a reciprocal: d = 0.02 with a shifted difference of 0.5 gives 0.25 /
    // 0.01 = 25.
    const double d = std::max(Dvv[std::size_t(i64{v} * Nva + v)], density_floor);
    for (int u = 0; u < Nu; ++u)
      out[std::size_t(i64{v} * Nu + u)] =
          0.25 /
          (d * (shift + energies[std::size_t(Nf + Nva + u)] - energies[std::size_t(Nf + v)]));
  }
  dic_write(A, 0, out.data(), 8 * i64{Nu} * Nva);
}

// Turns the v and u columns into each other by the angles in X and writes both blocks back. The
// energies in e no longer match the new orbitals until ovs_semicanonicalize runs again.
void ovs_rotate(std::string_view X, std::string_view C, int n, int Nf, int Nva) {
  const int Nu = n - Nf - Nva;
  const i64 NR = i64{Nu} * Nva;
  vec Cv = read_columns(C, n, Nf, Nva), Cu = read_columns(C, n, Nf + Nva, Nu),
      x(std::size_t(std::max<i64>(NR, 1)));
  if (mp_master()) dic_read(X, 0, x.data(), 8 * NR);
  rotate_by_angles(Cu.data(), Cv.data(), x.data(), n, Nu, Nva);
  if (!mp_master()) return;
  dic_write(C, 8 * i64{n} * Nf, Cv.data(), 8 * i64{n} * Nva);
  dic_write(C, 8 * i64{n} * (Nf + Nva), Cu.data(), 8 * i64{n} * Nu);
}

// Both transformations use occupied orbitals only. The u-v rotations leave these untouched, so the
// integrals serve all cycles and only the (vo|vo) step is repeated.
void ovs_prepare(const ovs_args& a, bool report) {
  const ovs_counts c = counts_of(a);
  sbd_alloc("Rvovopq", c.No, c.Nva, 1);
  sbd_alloc("Tvovopq", c.No, c.Nva, 1);
  sbd_alloc("Pvovopq", c.No, c.Nva, 1);
  step("integral transformation (nn|no)", report,
       [&] { sint_transform_nnnj("Rnnnop", a.integrals, a.C, c.n, c.Nc, c.No); });
  step("integral transformation (no|no)", report,
       [&] { sint_transform_second("Rnonopq", {}, "Rnnnop", a.C, c.n, c.Nc, c.No); });
}

void ovs_release() {
  for (const std::string_view name : {"Rnonopq", "Rnnnop", "Pvovopq", "Tvovopq", "Rvovopq"})
    dic_free(name);
}

// Needs the amplitudes of second_order for the current orbitals, and fills the two densities that
// state_of reads.
void ovs_cycle_densities(const ovs_args& a, std::string_view D) {
  const ovs_counts c = counts_of(a);
  doubles_one_particle_density("Tvovopq", "Tvovopq", D, c.Nc, c.No, c.Nva);
  sbd_axpy("Pvovopq", "Tvovopq", 0.0, 2.0, 0, 0, c.No, c.Nva, 1);
}

double ovs_cycle_gradient(const ovs_args& a, std::string_view D, std::string_view G) {
  const ovs_counts c = counts_of(a);
  const ovs_state s = state_of(a, c, D);
  return ovs_gradient(G, s.W.data(), a.C, c.n, c.Nf, c.Nva);
}

// Rebuilds the whole state at each call; X1uv and Y1uv must exist, as ovs_alloc_linear_records
// creates them.
void ovs_cycle_hessian_product(const ovs_args& a, std::string_view D, int slot) {
  const ovs_counts c = counts_of(a);
  ovs_hessian_product(state_of(a, c, D), c.n, c.Nf, c.Nva, slot);
}

// Needs the integrals of ovs_prepare. It changes C and e through the semicanonicalisation, though
// not the v space and so not the energy.
double ovs_mp2_energy(const ovs_args& a) {
  const ovs_counts c = counts_of(a);
  semicanonicalize(a, c);
  double rt[3] = {}, tt[3] = {};
  second_order(a, c, rt, tt);
  return rt[0] + rt[1] + rt[2];
}

void omp2_run(const ovs_args& a, double* energy) {
  const ovs_counts c = counts_of(a);
  const int n = c.n, No = c.No, Nva = c.Nva, Nu = c.Nu;
  // Nu = 0 is allowed: the gradient is then empty, cycle 0 converges at g = 0 and cycle 1 ends the
  // run with the plain MP2 energy.
  if (Nva < 1 || Nu < 0)
    mp_fatal_collective("\n OMP2: %d active orbitals leave no active virtual orbital (Nc=%d, "
                        "No=%d, n=%d)\n",
                        a.Nact, c.Nc, No, n);
  double E_ref = 0;
  if (mp_master()) {
    std::printf("\n\n Second-Order Correlation Energy with Optimized Virtual Space:\n Nc= %2d, "
                "Noa= %2d, Nob= %2d, Nva= %3d, Nvb= %3d, NT= %lld\n",
                c.Nc, No, No, Nva, Nva, static_cast<long long>(i64{No} * No * Nva * Nva));
    std::fflush(stdout);
    // Saved because print_cycle_energy overwrites *energy in each cycle; adding to that would pile
    // up the correlation energies.
    E_ref = *energy;
  }
  constexpr std::string_view title = "Optimized Virtual Space";
  timer(title, '0');
  timer(title, '-');
  const std::string_view D = "ovs.Dmo"; // the second-order MO density (Nact, packed)
  if (mp_master()) dic_alloc(D, 8 * packed_size(a.Nact));
  ovs_prepare(a, true);

  const double threshold = a.threshold;
  int done = 0;
  for (int cycle = 0; cycle < max_vectors; ++cycle) {
    semicanonicalize(a, c);
    double rt[3] = {}, tt[3] = {};
    step("integral transformation (vo|vo)", cycle > 0, [&] { second_order(a, c, rt, tt); });
    sbd_print_second_order(rt, tt);
    const double E2 = rt[0] + rt[1] + rt[2];
    print_cycle_energy(E_ref, E2, tt[0] + tt[1] + tt[2], energy);
    ovs_cycle_densities(a, D);

    // The linear equations are solved a hundred times tighter than the gradient test, for instance
    // to 1e-6 for a threshold of 1e-4.
    const ovs_step st =
        ovs_linear_step(a, state_of(a, c, D), D, cycle, done != 0, 0.01 * threshold, false);
    if (done) break;
    // Convergence requests one more cycle instead of leaving at once: the step has just rotated
    // the orbitals, and the extra pass evaluates energy and densities for them without rotating
    // again.
    if (mp_master()) done = st.converged || cycle == 30 ? 1 : 0;
    mp_bcast(&done, 1);
  }

  double e_vv = 0, e_vu = 0, e_uu = 0;
  // Splits the energy over the full virtual space by pairs from v and u; it is printed only and
  // does not alter *energy. It reads Rnonopq, so it precedes ovs_release.
  mp2_energy_by_virtual_space("Rnonopq", a.C, a.e, &e_vv, &e_vu, &e_uu, n, c.Nc, No, Nva + Nu, Nva);
  if (mp_master()) {
    std::printf("  E2vv = %12.8lf\n  E2vu = %12.8lf\n  E2uu = %12.8lf\n  E2   = %12.8lf\n", e_vv,
                e_vu, e_uu, e_vv + e_vu + e_uu);
    std::fflush(stdout);
  }
  ovs_release();
  if (mp_master()) dic_free(D);
  timer(title, '+');
  timer(title, 'r');
}

void ovs_run_keyword(const std::function<void(const ovs_args&, int, double*)>& run) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  ovs_args a;
  a.n = s.nbasis, a.Nc = s.ncore, a.No = s.na - s.ncore, a.Nact = s.nactive;
  a.threshold = s.conv[1];
  // Node 0's threshold replaces the local ones, so the nodes take the same decisions.
  mp_bcast(&a.threshold, 1);
  double escf = 0.0, energy = 0.0;
  // The run receives the reference energy in the variable it overwrites with the total, so escf is
  // kept apart for the difference stored as e_c.
  if (mp_master()) energy = escf = dic_get(rec::escf);
  run(a, std::max(s.iterations, 1), &energy);
  if (mp_master()) {
    dic_put(rec::energy, energy);
    dic_put(rec::e_c, energy - escf);
  }
}

void omp2_run(std::string_view) {
  ovs_run_keyword([](const ovs_args& a, int, double* energy) { omp2_run(a, energy); });
}

} // namespace molvane
