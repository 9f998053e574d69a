/*
 * Builds overlap-type and kinetic-type matrices of a basis with two coefficient sets, and
 * contracts their derivatives with densities. A kernel fills four groups of blocks for one atom
 * pair: groups 0 and 3 make the metric, groups 1 to 3 the kinetic-type matrix with its factors of
 * the speed of light. Where a mode is taken, 1 combines the groups into one matrix, while other
 * values keep the parts apart and expect densities split the same way. The master node does the
 * work; the others return once their timer has started.
 */
#include "integrals/one_electron/int1e_rel.h"

#include "integrals/kernels/hess_add.h"
#include "integrals/one_electron/int1e_rel_kernels.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdint>

namespace molvane {
namespace {

constexpr const char* timer_integrals = "One-Electron Integrals";
constexpr const char* timer_gradient = "One-Electron Gradient";
constexpr const char* timer_1st = "One-Electron 1st Derivatives";
constexpr const char* timer_2nd = "One-Electron 2nd Derivatives";

// The four groups of one atom pair, each of up to `ncomp` components of n_max^2 doubles, and
// up to three density blocks.
struct pair_scratch {
  mem_array<double> work;
  // Distance between groups, sized for the largest atom pair. Components inside a group are packed
  // by the current pair's size instead: for blocks of 3 x 5, component 2 starts 30 doubles into
  // its group whatever group_size is.
  std::int64_t group_size;
  double* group[4];
  double* w[3];
  // With nmax 10 on both sides and 3 components, a group has 300 doubles and the whole array 4 *
  // 300 + 3 * 100 = 1500.
  pair_scratch(int nmax_a, int nmax_b, int ncomp)
      : work(4 * static_cast<std::int64_t>(ncomp) * nmax_a * nmax_b +
             3 * static_cast<std::int64_t>(nmax_a) * nmax_b),
        group_size(static_cast<std::int64_t>(ncomp) * nmax_a * nmax_b) {
    for (int g = 0; g < 4; ++g) group[g] = work.data() + g * group_size;
    for (int k = 0; k < 3; ++k)
      w[k] = work.data() + 4 * group_size + k * static_cast<std::int64_t>(nmax_a) * nmax_b;
  }
};

void put_packed(double* M, const double* block, int n, const frame_atom& j, const frame_atom& i) {
  frame_blocks_put(M, block, 1, n, mode_packed, j, i);
}

// Densities of one pair for the metric-type contractions: w0 pairs with group 0, w1 with
// group 3 (mode 1: 2 D and D; otherwise 2 D0 and D1).
void metric_weights(const double* D, int mode, int n, pair_scratch& s, const frame_atom& j,
                    const frame_atom& i) {
  const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
  frame_block_get(D, s.w[0], n, mode_packed, j, i);
  // The combined metric is group 0 plus half of group 3, and a pair of different atoms counts
  // twice, so the weights are 2 D and 2 * 1/2 D = D. The copy has to come before the scaling
  // below.
  if (mode == 1)
    vec_copy(s.w[1], s.w[0], size);
  else
    frame_block_get(D + packed_size(n), s.w[1], n, mode_packed, j, i);
  vec_scale(s.w[0], 2.0, size);
}

// Densities for the kinetic-type contractions: w0, w1, w2 pair with groups 1, 2, 3 (mode 1:
// 2c D, 2c D, -2c^2 D; otherwise 2c M^T, 2c M and zero for the dense coupling density M).
void kinetic_weights(const double* D, int mode, int n, pair_scratch& s, const frame_atom& j,
                     const frame_atom& i) {
  const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
  const double c = rel_light_speed();
  // The factor 2 again stands for the transposed atom pair. The copies are taken from the unscaled
  // block, so group 3 gets its own -2 c^2 and the other two get 2 c further down.
  if (mode == 1) {
    frame_block_get(D, s.w[0], n, mode_packed, j, i);
    vec_copy(s.w[1], s.w[0], size);
    vec_copy(s.w[2], s.w[0], size);
    vec_scale(s.w[2], -2.0 * c * c, size);
  } else {
    // M need not be symmetric: group 1 pairs with the transposed element and group 2 with M
    // itself, as in int1e_rel_terms_b. Zero weights for group 3 let kinetic_contract serve both
    // modes.
    frame_block_get(D, s.w[0], n, mode_transposed, j, i);
    frame_block_get(D, s.w[1], n, mode_dense, j, i);
    vec_fill(s.w[2], 0.0, size);
  }
  vec_scale(s.w[0], 2.0 * c, size);
  vec_scale(s.w[1], 2.0 * c, size);
}

// Component k of the metric-type and kinetic-type contractions of one pair.
double metric_contract(const pair_scratch& s, std::int64_t size, int k) {
  return vec_dot(s.w[0], s.group[0] + k * size, size) +
         vec_dot(s.w[1], s.group[3] + k * size, size);
}
double kinetic_contract(const pair_scratch& s, std::int64_t size, int k) {
  return vec_dot(s.w[0], s.group[1] + k * size, size) +
         vec_dot(s.w[1], s.group[2] + k * size, size) +
         vec_dot(s.w[2], s.group[3] + k * size, size);
}

// Group 0 := group 0 + 1/2 group 3 (the metric), ncomp components.
void combine_metric(pair_scratch& s, std::int64_t size, int ncomp) {
  vec_axpy(s.group[0], s.group[3], 0.5, ncomp * size);
}

// Group 0 := c (group 1 + group 2) - c^2 group 3 (the kinetic-type matrix).
void combine_kinetic(pair_scratch& s, std::int64_t size, int ncomp) {
  // What the kernel left in group 0 is discarded first. Elements 0.5, 0.5 and 0.01 of groups 1, 2
  // and 3 give c - 0.01 c^2.
  const std::int64_t m = ncomp * size;
  const double c = rel_light_speed();
  vec_fill(s.group[0], 0.0, m);
  vec_axpy(s.group[0], s.group[1], c, m);
  vec_axpy(s.group[0], s.group[2], c, m);
  vec_axpy(s.group[0], s.group[3], -c * c, m);
}

const auto metric_kernel = [](double* const* g, const frame_atom& j, const frame_atom& i,
                              double threshold) {
  int1e_kern_overlap_metric(g[0], g[1], g[2], g[3], j.block, i.block, j.centre, i.centre,
                            threshold);
};
const auto grad_kernel = [](double* const* g, const frame_atom& j, const frame_atom& i,
                            double threshold) {
  int1e_kern_overlap_metric_grad(g[0], g[1], g[2], g[3], j.block, i.block, j.centre, i.centre,
                                 threshold);
};
// The second-derivative kernel takes the centres first and the groups last; the wrapper gives it
// the signature of the gradient one, so rel_density_contractions can take either.
const auto hess_kernel = [](double* const* g, const frame_atom& j, const frame_atom& i,
                            double threshold) {
  int1e_kern_overlap_metric_hess(j.centre, i.centre, j.block, i.block, g[0], g[1], g[2], g[3],
                                 threshold);
};

} // namespace

void int1e_rel_terms(const basis_record& basis, double* out, int mode, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int n = basis.nbasis, nmax = basis.max_atom_functions;
  pair_scratch s(nmax, nmax, 1);
  // The false flag keeps same-atom pairs in the walk; the gradient routines pass true to leave
  // them out.
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int, int) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    metric_kernel(s.group, j, i, threshold);
    if (mode == 1) {
      combine_metric(s, size, 1);
      put_packed(out, s.group[0], n, j, i);
    } else {
      // The half goes into the stored matrix, so the two outputs of this mode add up to the single
      // one of mode 1.
      vec_scale(s.group[3], 0.5, size);
      put_packed(out, s.group[0], n, j, i);
      put_packed(out + packed_size(n), s.group[3], n, j, i);
    }
  });
}

void int1e_rel_terms_dual(const basis_record& basis_a, const basis_record& basis_b, double* out,
                          int mode, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int na = basis_a.nbasis, nb = basis_b.nbasis;
  // The second matrix starts behind the na x nb elements of the first and is written outside mode
  // 1, so out needs twice the room there.
  const std::int64_t second = static_cast<std::int64_t>(na) * nb;
  pair_scratch s(basis_a.max_atom_functions, basis_b.max_atom_functions, 1);
  // Two different bases give no symmetry to use, so the full rectangle of atom pairs is visited
  // and stored dense.
  for (int i = 0; i < basis_b.atoms; ++i) {
    const frame_atom bi = frame_atom_of(basis_b, i);
    for (int j = 0; j < basis_a.atoms; ++j) {
      const frame_atom bj = frame_atom_of(basis_a, j);
      const std::int64_t size = static_cast<std::int64_t>(bj.n) * bi.n;
      metric_kernel(s.group, bj, bi, threshold);
      if (mode == 1) {
        combine_metric(s, size, 1);
      } else {
        vec_scale(s.group[3], 0.5, size);
        block_get_put(out + second, s.group[3], na, nb, mode_dense, bj.first, bi.first, bj.n, bi.n,
                      0);
      }
      block_get_put(out, s.group[0], na, nb, mode_dense, bj.first, bi.first, bj.n, bi.n, 0);
    }
  }
}

void int1e_rel_terms_b(const basis_record& basis, double* out, int mode, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int n = basis.nbasis, nmax = basis.max_atom_functions;
  pair_scratch s(nmax, nmax, 1);
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int, int) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    metric_kernel(s.group, j, i, threshold);
    // Mode 1 gives one packed matrix including the group 3 term; otherwise the coupling matrix is
    // stored dense and group 3 is left out.
    if (mode == 1) {
      combine_kinetic(s, size, 1);
      put_packed(out, s.group[0], n, j, i);
    } else {
      // Group 1 holds c <phi1_nu(i)| T |phi2_mu(j)> = M(nu, mu); group 2 holds M(mu, nu).
      vec_scale(s.group[1], rel_light_speed(), size);
      vec_scale(s.group[2], rel_light_speed(), size);
      // An atom pair is visited once, but the dense matrix has no symmetry to rely on, so the
      // blocks on both sides of the diagonal are written from this one visit.
      block_get_put(out, s.group[1], n, n, mode_transposed, j.first, i.first, j.n, i.n, 0);
      block_get_put(out, s.group[2], n, n, mode_dense, j.first, i.first, j.n, i.n, 0);
    }
  });
}

void int1e_rel_terms_c(const basis_record& basis, double* out, int mode, double threshold) {
  timed_step timer(timer_integrals);
  if (!mp_master()) return;
  const int n = basis.nbasis, nmax = basis.max_atom_functions;
  const std::int64_t p = packed_size(n);
  pair_scratch s(nmax, nmax, 4);
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int, int) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    int1e_kern_overlap_metric_b(s.group[0], s.group[1], s.group[2], s.group[3], j.block, i.block,
                                j.centre, i.centre, threshold);
    vec_scale(s.group[3], 0.5, 4 * size);
    // Moves the moments from the centre of atom j to the coordinate origin: <r_e> = <(r - A)_e> +
    // A_e S. With A_x = 2, S = 0.5 and a moment of 0.1 the x element becomes 1.1. Component 0 is
    // read and not changed, so the three axes are independent.
    for (const int g : {0, 3})
      for (int e = 0; e < 3; ++e)
        vec_axpy(s.group[g] + (e + 1) * size, s.group[g], j.centre[e], size);
    if (mode == 1) vec_axpy(s.group[0], s.group[3], 1.0, 4 * size);
    // Component 0 is not stored: out gets x, y and z of group 0 and, outside mode 1, three more
    // matrices from group 3, six in total.
    for (int e = 0; e < 3; ++e) {
      put_packed(out + e * p, s.group[0] + (e + 1) * size, n, j, i);
      if (mode != 1) put_packed(out + (3 + e) * p, s.group[3] + (e + 1) * size, n, j, i);
    }
  });
}

// ---- Gradient contractions -------------------------------------------------------------------

namespace {

// Per atom pair (j above i): the weights of D, the derivative kernel and the ncomp contractions,
// handed to add(ja, ia, values). Shared by the gradients and the second derivatives of both
// forms.
template <class Weights, class Kernel, class Contract, class Add>
void rel_density_contractions(const basis_record& basis, const double* D, int mode,
                              double threshold, int ncomp, Weights&& weights, Kernel&& kernel,
                              Contract&& contract, Add&& add) {
  const int n = basis.nbasis, nmax = basis.max_atom_functions;
  pair_scratch s(nmax, nmax, ncomp);
  // Same-atom pairs are left out: their integrals do not change when the atom moves, so they have
  // no derivative.
  frame_serial_pairs(basis, true, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    weights(D, mode, n, s, j, i);
    kernel(s.group, j, i, threshold);
    // Six values are the limit, so ncomp may be 3 (gradient) or 6 (second derivatives) but not
    // more.
    double v[6];
    for (int k = 0; k < ncomp; ++k) v[k] = contract(s, size, k);
    add(ja, ia, v);
  });
}

// gradient: atom j gains the pair's derivative, atom i loses it.
auto add_gradient(double* gradient) {
  // Pair integrals depend on the difference of the two centres alone, hence the opposite signs.
  // With ja = 2, ia = 0 and g[0] = 0.3, element 6 gains 0.3 and element 0 loses it. The caller's
  // array is added to, not cleared.
  return [gradient](int ja, int ia, const double* g) {
    for (int d = 0; d < 3; ++d) {
      gradient[3 * ja + d] += g[d];
      gradient[3 * ia + d] -= g[d];
    }
  };
}

auto add_hessian(double* hessian) {
  // The six second derivatives with respect to atom j are enough: by the same invariance the i-i
  // block equals the j-j block and the mixed block is its negative.
  return [hessian](int ja, int ia, const double* h) { hess_add_2c(hessian, h, 3 * ja, 3 * ia); };
}

} // namespace

void int1e_rel_gradient(const basis_record& basis, const double* D, double* gradient, int mode,
                        double threshold) {
  timed_step timer(timer_gradient);
  if (!mp_master()) return;
  rel_density_contractions(basis, D, mode, threshold, 3, metric_weights, grad_kernel,
                           metric_contract, add_gradient(gradient));
}

void int1e_rel_gradient_b(const basis_record& basis, const double* D, double* gradient, int mode,
                          double threshold) {
  timed_step timer(timer_gradient);
  if (!mp_master()) return;
  // Outside mode 1, D is read as one dense n x n coupling matrix, not as packed matrices.
  rel_density_contractions(basis, D, mode, threshold, 3, kinetic_weights, grad_kernel,
                           kinetic_contract, add_gradient(gradient));
}

void int1e_rel_dipole_derivatives(const basis_record& basis, const double* D, double* out,
                                  double threshold) {
  timed_step timer(timer_2nd);
  if (!mp_master()) return;
  const int atoms = basis.atoms, n = basis.nbasis, nmax = basis.max_atom_functions;
  vec_fill(out, 0.0, 9 * static_cast<std::int64_t>(atoms));
  pair_scratch s(nmax, nmax, 16);
  // Same-atom pairs stay in here: their moment about the origin still changes, by the integral,
  // when the atom moves.
  frame_serial_pairs(basis, false, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    frame_block_get(D, s.w[0], n, mode_packed, j, i);
    // A pair of different atoms comes once, so its transposed partner is counted by doubling; a
    // same-atom block already contains both orders.
    if (ja != ia) vec_scale(s.w[0], 2.0, size);
    int1e_kern_overlap_metric_dipole_grad(s.group[0], s.group[1], s.group[2], s.group[3], j.block,
                                          i.block, j.centre, i.centre, threshold);
    // The combined dipoles: set 1 plus half the kinetic-type moments of set 2.
    double m[16];
    // Index 4 d + e holds derivative d (0 for none) of moment e (0 for the integral), so m[0] is
    // the plain contracted integral and m[6] the x derivative of the y moment.
    for (int b = 0; b < 16; ++b)
      m[b] = vec_dot(s.w[0], s.group[0] + b * size, size) +
             0.5 * vec_dot(s.w[0], s.group[3] + b * size, size);
    // About the origin: A_e times the integral plus the moment about A; both depend on B - A
    // alone, so atom i takes the negative of their derivatives, and atom j also gains the
    // integral when d = e.
    for (int e = 1; e <= 3; ++e)
      for (int d = 1; d <= 3; ++d) {
        // For d = 1 and e = 2 this is A_y m[4] + m[6]. On a same-atom pair the two updates with v
        // cancel, leaving m[0] where d = e.
        const double v = j.centre[e - 1] * m[4 * d] + m[4 * d + e];
        // One row of 3 * atoms per dipole component: with 3 atoms, e = 2 begins at element 9, and
        // atom 1 with d = 3 is element 14.
        double* row = out + (e - 1) * 3 * static_cast<std::int64_t>(atoms);
        row[3 * ja + d - 1] += v + (d == e ? m[0] : 0.0);
        row[3 * ia + d - 1] -= v;
      }
  });
}

// ---- Derivative matrices ---------------------------------------------------------------------

namespace {

// combine(scratch, size) leaves the three derivative blocks of the pair in group 0.
template <class Combine>
void rel_deriv_matrices(const basis_record& basis, int first, int count, double* out,
                        double threshold, Combine&& combine) {
  const int n = basis.nbasis, nmax = basis.max_atom_functions;
  const std::int64_t p = packed_size(n);
  // Clearing also settles the same-atom blocks, which the walk below does not visit.
  vec_fill(out, 0.0, 3 * static_cast<std::int64_t>(count) * p);
  pair_scratch s(nmax, nmax, 3);
  const auto in_range = [&](int atom) { return atom >= first && atom < first + count; };
  frame_serial_pairs(basis, true, [&](const frame_atom& j, const frame_atom& i, int ja, int ia) {
    // Skips the kernel for pairs that touch no requested atom; a pair with both atoms in range
    // serves two sets of matrices.
    if (!in_range(ja) && !in_range(ia)) return;
    const std::int64_t size = static_cast<std::int64_t>(j.n) * i.n;
    grad_kernel(s.group, j, i, threshold);
    combine(s, size);
    // With first = 2, the y derivative (d = 1) of atom 3 goes to matrix 3 * 1 + 1 = 4.
    if (in_range(ja))
      for (int d = 0; d < 3; ++d)
        put_packed(out + (3 * (ja - first) + d) * p, s.group[0] + d * size, n, j, i);
    if (in_range(ia)) {
      // The sign flip is done in place, so the blocks for atom j must have been stored before it.
      vec_scale(s.group[0], -1.0, 3 * size);
      for (int d = 0; d < 3; ++d)
        put_packed(out + (3 * (ia - first) + d) * p, s.group[0] + d * size, n, j, i);
    }
  });
}

} // namespace

void int1e_rel_1st_derivatives(const basis_record& basis, int first, int count, double* out,
                               double threshold) {
  timed_step timer(timer_1st);
  if (!mp_master()) return;
  rel_deriv_matrices(basis, first, count, out, threshold,
                     [](pair_scratch& s, std::int64_t size) { combine_metric(s, size, 3); });
}

void int1e_rel_1st_derivatives_b(const basis_record& basis, int first, int count, double* out,
                                 double threshold) {
  timed_step timer(timer_1st);
  if (!mp_master()) return;
  rel_deriv_matrices(basis, first, count, out, threshold,
                     [](pair_scratch& s, std::int64_t size) { combine_kinetic(s, size, 3); });
}

// ---- Second derivatives ----------------------------------------------------------------------

void int1e_rel_2nd_derivatives(const basis_record& basis, const double* D, double* hessian,
                               int mode, double threshold) {
  timed_step timer(timer_2nd);
  if (!mp_master()) return;
  // The weights and the contraction are those of the gradient, so D has the same layout as there.
  rel_density_contractions(basis, D, mode, threshold, 6, metric_weights, hess_kernel,
                           metric_contract, add_hessian(hessian));
}

void int1e_rel_2nd_derivatives_b(const basis_record& basis, const double* D, double* hessian,
                                 int mode, double threshold) {
  timed_step timer(timer_2nd);
  if (!mp_master()) return;
  rel_density_contractions(basis, D, mode, threshold, 6, kinetic_weights, hess_kernel,
                           kinetic_contract, add_hessian(hessian));
}

} // namespace molvane
