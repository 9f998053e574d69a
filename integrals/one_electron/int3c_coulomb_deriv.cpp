#include "integrals/one_electron/int3c_coulomb_deriv.h"

#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/hess_add.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/kernels/pair_matrix.h"
#include "integrals/one_electron/fit_frame.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

constexpr const char* timer_gradient = "Coulomb-type Gradient";
constexpr const char* timer_second = "Coulomb-type 2nd Derivatives";
constexpr const char* timer_first = "Coulomb-type 1st Derivatives";

std::int64_t square(int n) {
  return static_cast<std::int64_t>(n) * n;
}

void check_components(const char* who, int components) {
  if (components != 1 && components != 2)
    mp_fatal("\n %s: %d components (1 or 2 are known)\n", who, components);
}

// Pair blocks of the component forms, [vector][part][n_B x n_A] with two parts: one component
// (D) becomes (D, D/4), two (D0, D1) become (D0, D1/4). The blocks of `count` vectors of
// `components` blocks each stand at the front of the area on entry.
void component_blocks(double* blocks, std::int64_t bsize, int count, int components) {
  if (components == 1) {
    for (int v = count - 1; v >= 0; --v) {
      double* d = blocks + 2 * v * bsize;
      if (v > 0) vec_copy(d, blocks + v * bsize, bsize);
      vec_copy(d + bsize, d, bsize);
    }
  }
  for (int v = 0; v < count; ++v) vec_scale(blocks + (2 * v + 1) * bsize, 0.25, bsize);
}

// ---- Density direction -------------------------------------------------------------------------

// The frame of the density-direction derivative drivers: `mats` packed matrices per density go
// out in strips; per atom pair (B, A), b <= a, the pair blocks ([vector][matrix][n_B x n_A],
// doubled for B != A) reach expand(list, count, B, A, blocks, bsize), which fills the
// derivative expansions of a pair list of `vectors` vectors per record, and then
// per_pair(list, count, b, a) runs with the filled list.
template <class Expand, class PerPair>
void density_pairs(const basis_record& basis, const double* densities, int count, int mats,
                   int extra_l, int vectors, double threshold, double* work_blocks, double* strips,
                   Expand&& expand, PerPair&& per_pair) {
  const std::vector<storage_mode> modes(static_cast<std::size_t>(count) * mats, mode_packed);
  frame_density_cycles(basis, densities, count * mats, modes.data(), strips, [&](int a, double* s) {
    const frame_atom A = frame_atom_of(basis, a);
    const std::int64_t size = frame_strip_size(basis, a);
    for (int b = 0; b <= a; ++b) {
      const frame_atom B = frame_atom_of(basis, b);
      const std::int64_t bsize = static_cast<std::int64_t>(A.n) * B.n;
      frame_pair_list pl(B, A, extra_l, vectors, threshold);
      if (pl.count == 0) continue;
      for (int m = 0; m < count * mats; ++m)
        frame_pair_get(basis, s + m * size, a, b, work_blocks + m * bsize);
      if (b != a) vec_scale(work_blocks, 2.0, count * mats * bsize);
      expand(pl.list, pl.count, B, A, work_blocks, bsize);
      per_pair(pl.list, pl.count, b, a);
    }
  });
}

// Gradient (nres = 6) and second derivatives (nres = 21) of sum_i c_i . b(D_i): the fit lists
// carry the coefficients, every pair list meets every fitting atom, and add(result, b, a, k)
// takes the kernel's sums.
template <class Expand, class Add>
void fit_contractions(const basis_record& basis, const basis_record& fit, const double* densities,
                      const double* coefficients, int count, int mats, int parts, int extra_l,
                      int nres, double threshold, Expand&& expand, Add&& add) {
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const std::int64_t strip_doubles = count * mats * frame_strip_max(basis);
  const std::int64_t block_doubles = count * std::max(mats, parts) * square(mA);
  mem_array<double> work(strip_doubles + block_doubles + count * static_cast<std::int64_t>(mF));
  double* strips = work.data();
  double* blocks = strips + strip_doubles;
  double* cut = blocks + block_doubles;
  node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  fit_lists lists(fit, c.data(), count, cut);
  double result[21];
  density_pairs(basis, densities, count, mats, extra_l, nres * count, threshold, blocks, strips,
                expand, [&](prim_pair_record* list, int n, int b, int a) {
                  for (int k = 0; k < lists.atoms(); ++k) {
                    kern_coulomb_fit_grad(lists.list1(k), lists.list2(k), list, result,
                                          lists.primitives(k), n, count, nres, threshold);
                    add(result, b, a, k);
                  }
                });
}

// The gradient drivers: results 0..2 to atom B, 3..5 to atom A, both taken from the fitting atom.
template <class Expand>
void fit_gradient(const basis_record& basis, const basis_record& fit, double* gradient,
                  const double* densities, const double* coefficients, int count, int mats,
                  int parts, int extra_l, double threshold, Expand&& expand) {
  frame_node0_sum g(gradient, 3 * static_cast<std::int64_t>(basis.atoms));
  fit_contractions(basis, fit, densities, coefficients, count, mats, parts, extra_l, 6, threshold,
                   expand, [&](const double* r, int b, int a, int k) {
                     for (int d = 0; d < 3; ++d) {
                       g.data()[3 * b + d] += r[d];
                       g.data()[3 * a + d] += r[3 + d];
                       g.data()[3 * k + d] -= r[d] + r[3 + d];
                     }
                   });
  g.sum();
}

template <class Expand>
void fit_hessian(const basis_record& basis, const basis_record& fit, double* hessian,
                 const double* densities, const double* coefficients, int count, int mats,
                 int parts, int extra_l, double threshold, Expand&& expand) {
  frame_node0_sum h(hessian, packed_size(3 * basis.atoms));
  fit_contractions(
      basis, fit, densities, coefficients, count, mats, parts, extra_l, 21, threshold, expand,
      [&](const double* r, int b, int a, int k) { hess_add_3c(h.data(), r, 3 * b, 3 * a, 3 * k); });
  h.sum();
}

// The derivative fit vectors: fit lists of 3 atoms count vectors, starting at zero.
template <class Expand>
void fit_first_derivatives(const basis_record& basis, const basis_record& fit, double* out,
                           const double* densities, int count, int mats, int parts, int extra_l,
                           double threshold, Expand&& expand) {
  const int atoms = basis.atoms, vectors = 3 * atoms * count;
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const std::int64_t strip_doubles = count * mats * frame_strip_max(basis);
  const std::int64_t block_doubles = count * std::max(mats, parts) * square(mA);
  mem_array<double> work(strip_doubles + block_doubles + vectors * static_cast<std::int64_t>(mF));
  double* strips = work.data();
  double* blocks = strips + strip_doubles;
  double* values = blocks + block_doubles;
  fit_lists lists(fit, nullptr, vectors, values);
  density_pairs(basis, densities, count, mats, extra_l, 6 * count, threshold, blocks, strips,
                expand, [&](prim_pair_record* list, int n, int b, int a) {
                  for (int k = 0; k < lists.atoms(); ++k)
                    kern_coulomb_fit_1st(lists.list1(k), lists.list2(k), list, lists.primitives(k),
                                         n, count, 3 * b, 3 * a, 3 * k, 3 * atoms, threshold);
                });
  const std::int64_t total = static_cast<std::int64_t>(vectors) * fit.nbasis;
  mem_array<double> own(mp_master() ? 0 : total);
  double* target = mp_master() ? out : own.data();
  for (int k = lists.atoms() - 1; k >= 0; --k) {
    const int f = fit.atom_first[k], nk = fit.atom_first[k + 1] - f;
    fit_prim_lists_fill(lists.list1(k), lists.list2(k), *fit.atom_block[k], values, vectors);
    block_get_put(target, values, fit.nbasis, vectors, mode_dense, f, 0, nk, vectors, 0);
  }
  mp_sum(target, total);
}

// The pair expansions of the three forms.
auto plain_gradient_expansion(int count) {
  return [count](prim_pair_record* list, int n, const frame_atom& B, const frame_atom& A,
                 double* blocks, std::int64_t) {
    pair_hermite_from_density_grad(list, n, nullptr, B.centre, A.centre, B.block, A.block, blocks,
                                   count);
  };
}
auto component_gradient_expansion(int count, int components) {
  return [count, components](prim_pair_record* list, int n, const frame_atom& B,
                             const frame_atom& A, double* blocks, std::int64_t bsize) {
    component_blocks(blocks, bsize, count, components);
    pair_hermite_from_density_comp_grad(list, n, nullptr, B.centre, A.centre, B.block, A.block,
                                        blocks, count);
  };
}

// ---- Matrix direction --------------------------------------------------------------------------

// The derivative-matrix frame: per atom pair, 3 batch n blocks (slot of batch atom X, vector j,
// direction d at (j batch + X - first) 3 + d) collect the derivatives of the pair's matrix
// elements; to_blocks(list, count, B, A, out) turns the pair records' potentials into six
// blocks per vector (d/dB x, y, z, d/dA x, y, z) at `out`.
template <class ToBlocks>
void matrix_derivatives(const basis_record& basis, const basis_record& fit, double* matrices,
                        const double* coefficients, int first, int batch, int count, int extra_l,
                        int kernel_blocks, double threshold, ToBlocks&& to_blocks) {
  const int atoms = basis.atoms, mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const int outs = 3 * batch * count;
  const std::int64_t strip_max = frame_strip_max(basis);
  const std::int64_t strip_doubles = outs * strip_max;
  const std::int64_t slot_doubles = outs * square(mA);
  const std::int64_t kernel_doubles = count * kernel_blocks * square(mA);
  mem_array<double> work(strip_doubles + strip_max + slot_doubles + kernel_doubles +
                         count * static_cast<std::int64_t>(mF));
  double* strips = work.data();
  double* scratch = strips + strip_doubles;
  double* slots = scratch + strip_max;
  double* kblocks = slots + slot_doubles;
  double* cut = kblocks + kernel_doubles;
  node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  fit_lists lists(fit, c.data(), count, cut);
  const auto in_batch = [&](int x) { return x >= first && x < first + batch; };
  const std::vector<storage_mode> modes(outs, mode_packed);
  frame_matrix_cycles(
      basis, matrices, outs, modes.data(), true, strips, scratch, [&](int a, double* s) {
        const frame_atom A = frame_atom_of(basis, a);
        const std::int64_t size = frame_strip_size(basis, a);
        for (int b = 0; b <= a; ++b) {
          const frame_atom B = frame_atom_of(basis, b);
          const std::int64_t bsize = static_cast<std::int64_t>(A.n) * B.n;
          {
            frame_pair_list pl(B, A, extra_l, count, threshold);
            if (pl.count == 0) continue;
            vec_fill(slots, 0.0, outs * bsize);
            // Adds the six blocks of every vector: d/dB to B's slot, d/dA to A's, and with a
            // fitting atom k of the batch both taken from k's slot.
            const auto scatter = [&](int k) {
              for (int j = 0; j < count; ++j) {
                const double* d = kblocks + 6 * j * bsize;
                for (int x = 0; x < 3; ++x) {
                  if (in_batch(b))
                    vec_axpy(slots + ((j * batch + b - first) * 3 + x) * bsize, d + x * bsize, 1.0,
                             bsize);
                  if (in_batch(a))
                    vec_axpy(slots + ((j * batch + a - first) * 3 + x) * bsize, d + (3 + x) * bsize,
                             1.0, bsize);
                  if (k >= 0) {
                    double* kslot = slots + ((j * batch + k - first) * 3 + x) * bsize;
                    vec_axpy(kslot, d + x * bsize, -1.0, bsize);
                    vec_axpy(kslot, d + (3 + x) * bsize, -1.0, bsize);
                  }
                }
              }
            };
            if (in_batch(b) || in_batch(a)) {
              bool any = false;
              for (int k = 0; k < atoms; ++k) {
                if (in_batch(k)) continue;
                kern_coulomb_fit_deriv(pl.list, lists.list1(k), lists.list2(k), pl.count,
                                       lists.primitives(k), count, false, threshold);
                any = true;
              }
              if (any) {
                to_blocks(pl.list, pl.count, B, A, kblocks, bsize);
                scatter(-1);
              }
            }
            for (int k = first; k < first + batch; ++k) {
              kern_coulomb_fit_deriv(pl.list, lists.list1(k), lists.list2(k), pl.count,
                                     lists.primitives(k), count, true, threshold);
              to_blocks(pl.list, pl.count, B, A, kblocks, bsize);
              scatter(k);
            }
          }
          for (int m = 0; m < outs; ++m)
            frame_pair_put(basis, s + m * size, a, b, slots + m * bsize);
        }
      });
}

void check_batch(const char* who, const basis_record& basis, int first, int batch, int count) {
  if (first < 0 || batch < 1 || first + batch > basis.atoms || count < 1)
    mp_fatal("\n %s: atoms %d .. %d of %d, %d vectors: not a batch of this molecule\n", who, first,
             first + batch - 1, basis.atoms, count);
}

} // namespace

// ---- Gradients ---------------------------------------------------------------------------------

void int3c_coulomb_fit_gradient_b(const basis_record& basis, const basis_record& fit,
                                  double* gradient, const double* densities,
                                  const double* coefficients, int count, double threshold) {
  timed_step timer(timer_gradient);
  fit_gradient(basis, fit, gradient, densities, coefficients, count, 1, 1, 1, threshold,
               plain_gradient_expansion(count));
}

void int3c_coulomb_fit_gradient(const basis_record& basis, const basis_record& fit,
                                double* gradient, const double* densities,
                                const double* coefficients, int count, int components,
                                double threshold) {
  check_components("int3c_coulomb_fit_gradient", components);
  timed_step timer(timer_gradient);
  fit_gradient(basis, fit, gradient, densities, coefficients, count, components, 2, 3, threshold,
               component_gradient_expansion(count, components));
}

void int3c_coulomb_fit_gradient_4c(const basis_record& basis, const basis_record& fit,
                                   double* gradient, const cdouble* densities,
                                   const double* coefficients, int count, double threshold) {
  timed_step timer(timer_gradient);
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  frame_node0_sum g(gradient, 3 * static_cast<std::int64_t>(basis.atoms));
  // Complex strips (4 count N mA) and pair blocks ([vector][large, small][2 n_B x 2 n_A]).
  const std::int64_t strip_elements = 4 * count * frame_strip_max(basis);
  mem_array<cdouble> work(strip_elements + 8 * count * square(mA));
  mem_array<double> cut(count * static_cast<std::int64_t>(mF));
  cdouble* strips = work.data();
  cdouble* blocks = strips + strip_elements;
  node0_broadcast c(coefficients, static_cast<std::int64_t>(count) * fit.nbasis);
  fit_lists lists(fit, c.data(), count, cut.data());
  double r[6];
  frame_density_cycles_4c(basis, densities, count, strips, [&](int a, cdouble* s) {
    const frame_atom A = frame_atom_of(basis, a);
    const std::int64_t size = 4 * frame_strip_size(basis, a);
    for (int b = 0; b <= a; ++b) {
      const frame_atom B = frame_atom_of(basis, b);
      const std::int64_t bsize = 4 * static_cast<std::int64_t>(A.n) * B.n;
      frame_pair_list pl(B, A, 3, 6 * count, threshold);
      if (pl.count == 0) continue;
      for (int v = 0; v < count; ++v) {
        cdouble* large = blocks + 2 * v * bsize;
        frame_pair_get_4c(basis, s + v * size, a, b, large);
        vec_copy_complex(large + bsize, large, bsize);
        vec_scale_complex(large + bsize, 0.25, 0.0, bsize);
      }
      if (b != a) vec_scale_complex(blocks, 2.0, 0.0, 2 * count * bsize);
      pair_hermite_from_density_4c_grad(pl.list, pl.count, B.centre, A.centre, B.block, A.block,
                                        blocks, count);
      for (int k = 0; k < lists.atoms(); ++k) {
        kern_coulomb_fit_grad(lists.list1(k), lists.list2(k), pl.list, r, lists.primitives(k),
                              pl.count, count, 6, threshold);
        for (int d = 0; d < 3; ++d) {
          g.data()[3 * b + d] += r[d];
          g.data()[3 * a + d] += r[3 + d];
          g.data()[3 * k + d] -= r[d] + r[3 + d];
        }
      }
    }
  });
  g.sum();
}

// ---- Second derivatives ------------------------------------------------------------------------

void int3c_coulomb_fit_2nd_derivatives_b(const basis_record& basis, const basis_record& fit,
                                         double* hessian, const double* densities,
                                         const double* coefficients, int count, double threshold) {
  timed_step timer(timer_second);
  fit_hessian(basis, fit, hessian, densities, coefficients, count, 1, 1, 2, threshold,
              [count](prim_pair_record* list, int n, const frame_atom& B, const frame_atom& A,
                      double* blocks, std::int64_t) {
                pair_hermite_from_density_hess(list, n, B.centre, A.centre, B.block, A.block,
                                               blocks, count);
              });
}

void int3c_coulomb_fit_2nd_derivatives(const basis_record& basis, const basis_record& fit,
                                       double* hessian, const double* densities,
                                       const double* coefficients, int count, int components,
                                       double threshold) {
  check_components("int3c_coulomb_fit_2nd_derivatives", components);
  timed_step timer(timer_second);
  fit_hessian(basis, fit, hessian, densities, coefficients, count, components, 2, 4, threshold,
              [count, components](prim_pair_record* list, int n, const frame_atom& B,
                                  const frame_atom& A, double* blocks, std::int64_t bsize) {
                component_blocks(blocks, bsize, count, components);
                pair_hermite_from_density_comp_hess(list, n, nullptr, B.centre, A.centre, B.block,
                                                    A.block, blocks, count);
              });
}

// ---- Derivative fit vectors --------------------------------------------------------------------

void int3c_coulomb_fit_1st_derivatives_b(const basis_record& basis, const basis_record& fit,
                                         double* out, const double* densities, int count,
                                         double threshold) {
  timed_step timer(timer_first);
  fit_first_derivatives(basis, fit, out, densities, count, 1, 1, 1, threshold,
                        plain_gradient_expansion(count));
}

void int3c_coulomb_fit_1st_derivatives(const basis_record& basis, const basis_record& fit,
                                       double* out, const double* densities, int count,
                                       int components, double threshold) {
  check_components("int3c_coulomb_fit_1st_derivatives", components);
  timed_step timer(timer_first);
  fit_first_derivatives(basis, fit, out, densities, count, components, 2, 3, threshold,
                        component_gradient_expansion(count, components));
}

// ---- Derivative Coulomb matrices ---------------------------------------------------------------

void int3c_coulomb_matrix_1st_derivatives(const basis_record& basis, const basis_record& fit,
                                          double* matrices, const double* coefficients, int first,
                                          int atoms, int count, double threshold) {
  check_batch("int3c_coulomb_matrix_1st_derivatives", basis, first, atoms, count);
  timed_step timer(timer_first);
  matrix_derivatives(basis, fit, matrices, coefficients, first, atoms, count, 1, 6, threshold,
                     [count](prim_pair_record* list, int n, const frame_atom& B,
                             const frame_atom& A, double* out, std::int64_t) {
                       pair_hermite_to_matrix_grad(list, n, B.centre, A.centre, B.block, A.block,
                                                   out, count);
                     });
}

void int3c_coulomb_matrix_1st_derivatives_b(const basis_record& basis, const basis_record& fit,
                                            double* matrices, const double* coefficients, int first,
                                            int atoms, int count, double threshold) {
  check_batch("int3c_coulomb_matrix_1st_derivatives_b", basis, first, atoms, count);
  timed_step timer(timer_first);
  // Twelve kernel blocks per vector (per coordinate the product and the gradient block), folded
  // into six: product + 1/4 gradient.
  matrix_derivatives(basis, fit, matrices, coefficients, first, atoms, count, 3, 12, threshold,
                     [count](prim_pair_record* list, int n, const frame_atom& B,
                             const frame_atom& A, double* out, std::int64_t bsize) {
                       pair_hermite_to_matrix_comp_grad(list, n, B.centre, A.centre, B.block,
                                                        A.block, out, count);
                       for (int j = 0; j < count; ++j)
                         for (int d = 0; d < 6; ++d) {
                           double* dst = out + (6 * j + d) * bsize;
                           const double* src = out + (12 * j + 2 * d) * bsize;
                           if (dst != src) vec_copy(dst, src, bsize);
                           vec_axpy(dst, src + bsize, 0.25, bsize);
                         }
                     });
}

} // namespace molvane
