#include "integrals/one_electron/int3c_coulomb.h"

#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/kernels/pair_matrix.h"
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

constexpr const char* timer_coulomb = "Coulomb-type Integrals";

std::int64_t square(int n) {
  return static_cast<std::int64_t>(n) * n;
}

int fit_atom_max(const basis_record& fit) {
  int m = 0;
  for (int k = 0; k < fit.atoms; ++k) m = std::max(m, fit.atom_first[k + 1] - fit.atom_first[k]);
  return m;
}

void check_components(const char* who, int components) {
  if (components != 1 && components != 2 && components != 5)
    mp_fatal("\n %s: %d components (1, 2 or 5 are known)\n", who, components);
}

// The primitive lists of every fitting atom, built at construction (empty, or from `count`
// coefficient vectors of Nfit doubles) and released from the last atom to the first. `cut`
// holds count x (largest fitting-atom function count) doubles for the coefficients of one atom.
class fit_atom_lists {
public:
  fit_atom_lists(const basis_record& fit, const double* coefficients, int count, double* cut)
      : atoms_(fit.atoms), lists_(2 * static_cast<std::int64_t>(fit.atoms)), counts_(fit.atoms) {
    for (int k = 0; k < atoms_; ++k) {
      const int first = fit.atom_first[k], nk = fit.atom_first[k + 1] - first;
      if (coefficients)
        block_get_put(const_cast<double*>(coefficients), cut, fit.nbasis, count, mode_dense, first,
                      0, nk, count, 1);
      fit_prim_lists_build(&lists_[2 * k], &lists_[2 * k + 1], &counts_[k], fit.positions + 3 * k,
                           *fit.atom_block[k], coefficients ? cut : nullptr, count);
    }
  }
  ~fit_atom_lists() {
    for (int k = atoms_ - 1; k >= 0; --k) mem_free(lists_[2 * k]);
  }
  fit_atom_lists(const fit_atom_lists&) = delete;
  fit_atom_lists& operator=(const fit_atom_lists&) = delete;

  int atoms() const { return atoms_; }
  prim_pair_record* list1(int k) const { return lists_[2 * k]; }
  prim_pair_record* list2(int k) const { return lists_[2 * k + 1]; }
  int primitives(int k) const { return counts_[k]; }

private:
  int atoms_;
  mem_array<prim_pair_record*> lists_;
  mem_array<int> counts_;
};

// ---- Vector direction ------------------------------------------------------------------------

// The common frame of the fit-vector drivers: `mats` packed matrices per vector go out in
// strips; expand(list, count, B, A, pair blocks) fills the pair records' Hermite vectors from
// the pair blocks (mats blocks per vector, [vector][matrix][n_B x n_A], doubled for B != A).
template <class Expand>
void fit_vectors(const basis_record& basis, const basis_record& fit, const double* densities,
                 double* out, int count, int mats, int extra_l, double threshold, Expand&& expand) {
  const std::vector<storage_mode> modes = frame_component_modes(count, mats);
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const std::int64_t nfit = static_cast<std::int64_t>(count) * fit.nbasis;
  const std::int64_t strip_doubles = count * mats * frame_strip_max(basis);
  const std::int64_t block_doubles = count * std::max(mats, 2) * square(mA);
  mem_array<double> work(strip_doubles + block_doubles + count * static_cast<std::int64_t>(mF));
  double* strips = work.data();
  double* blocks = strips + strip_doubles;
  double* values = blocks + block_doubles;
  {
    fit_atom_lists lists(fit, nullptr, count, values);
    frame_density_cycles(basis, densities, count * mats, modes.data(), strips,
                         [&](int a, double* s) {
                           const frame_atom A = frame_atom_of(basis, a);
                           const std::int64_t size = frame_strip_size(basis, a);
                           for (int b = 0; b <= a; ++b) {
                             const frame_atom B = frame_atom_of(basis, b);
                             const std::int64_t bsize = static_cast<std::int64_t>(A.n) * B.n;
                             frame_pair_list pl(B, A, extra_l, count, threshold);
                             if (pl.count == 0) continue;
                             for (int m = 0; m < count * mats; ++m)
                               frame_pair_get(basis, s + m * size, a, b, blocks + m * bsize);
                             if (b != a) vec_scale(blocks, 2.0, count * mats * bsize);
                             expand(pl.list, pl.count, B, A, blocks, bsize);
                             for (int k = 0; k < lists.atoms(); ++k)
                               kern_coulomb_fit(lists.list1(k), lists.list2(k), pl.list,
                                                lists.primitives(k), pl.count, count, threshold);
                           }
                         });
    // Node 0 writes the caller's vectors; the others a private array (released before the
    // fitting lists, which were allocated before it).
    mem_array<double> own(mp_master() ? 0 : nfit);
    double* target = mp_master() ? out : own.data();
    for (int k = lists.atoms() - 1; k >= 0; --k) {
      const int first = fit.atom_first[k], nk = fit.atom_first[k + 1] - first;
      fit_prim_lists_fill(lists.list1(k), lists.list2(k), *fit.atom_block[k], values, count);
      block_get_put(target, values, fit.nbasis, count, mode_dense, first, 0, nk, count, 0);
    }
    mp_sum(target, nfit);
  }
}

} // namespace

void int3c_coulomb_fit_rhs(const basis_record& basis, const basis_record& fit,
                           const double* densities, double* out, int count, double threshold) {
  timed_step timer(timer_coulomb);
  fit_vectors(basis, fit, densities, out, count, 1, 0, threshold,
              [&](prim_pair_record* list, int n, const frame_atom& B, const frame_atom& A,
                  const double* blocks, std::int64_t) {
                pair_hermite_from_density(list, n, nullptr, B.centre, A.centre, B.block, A.block,
                                          blocks, count);
              });
}

void int3c_coulomb_fit_rhs_comp(const basis_record& basis, const basis_record& fit,
                                const double* densities, double* out, int count, int components,
                                double threshold) {
  check_components("int3c_coulomb_fit_rhs_comp", components);
  timed_step timer(timer_coulomb);
  const int parts = std::max(components, 2);
  // Pair blocks [vector][part][n_B x n_A]: part 0 the product's density, parts 1.. a quarter
  // of the further components' (with one component, a quarter of the same density).
  fit_vectors(basis, fit, densities, out, count, components, 2, threshold,
              [&](prim_pair_record* list, int n, const frame_atom& B, const frame_atom& A,
                  double* blocks, std::int64_t bsize) {
                if (components == 1) {
                  for (int v = count - 1; v >= 0; --v) {
                    double* d = blocks + 2 * v * bsize;
                    if (v > 0) vec_copy(d, blocks + v * bsize, bsize);
                    vec_copy(d + bsize, d, bsize);
                  }
                }
                for (int v = 0; v < count; ++v)
                  vec_scale(blocks + (v * parts + 1) * bsize, 0.25, (parts - 1) * bsize);
                pair_hermite_from_density_comp(list, n, nullptr, B.centre, A.centre, B.block,
                                               A.block, blocks, parts, count);
              });
}

void int3c_coulomb_fit_rhs_4c(const basis_record& basis, const basis_record& fit,
                              const cdouble* densities, double* out, int count, double threshold) {
  timed_step timer(timer_coulomb);
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const std::int64_t nfit = static_cast<std::int64_t>(count) * fit.nbasis;
  // Complex strips (4 count N mA) and pair blocks ([vector][large, small][2 n_B x 2 n_A]).
  const std::int64_t strip_elements = 4 * count * frame_strip_max(basis);
  mem_array<cdouble> work(strip_elements + 8 * count * square(mA));
  mem_array<double> values(count * static_cast<std::int64_t>(mF));
  cdouble* strips = work.data();
  cdouble* blocks = strips + strip_elements;
  fit_atom_lists lists(fit, nullptr, count, values.data());
  frame_density_cycles_4c(basis, densities, count, strips, [&](int a, cdouble* s) {
    const frame_atom A = frame_atom_of(basis, a);
    const std::int64_t size = 4 * frame_strip_size(basis, a);
    for (int b = 0; b <= a; ++b) {
      const frame_atom B = frame_atom_of(basis, b);
      const std::int64_t bsize = 4 * static_cast<std::int64_t>(A.n) * B.n;
      frame_pair_list pl(B, A, 2, count, threshold);
      if (pl.count == 0) continue;
      for (int v = 0; v < count; ++v) {
        cdouble* large = blocks + 2 * v * bsize;
        frame_pair_get_4c(basis, s + v * size, a, b, large);
        vec_copy_complex(large + bsize, large, bsize);
        vec_scale_complex(large + bsize, 0.25, 0.0, bsize);
      }
      if (b != a) vec_scale_complex(blocks, 2.0, 0.0, 2 * count * bsize);
      pair_hermite_from_density_4c(pl.list, pl.count, B.centre, A.centre, B.block, A.block, blocks,
                                   count);
      for (int k = 0; k < lists.atoms(); ++k)
        kern_coulomb_fit(lists.list1(k), lists.list2(k), pl.list, lists.primitives(k), pl.count,
                         count, threshold);
    }
  });
  mem_array<double> own(mp_master() ? 0 : nfit);
  double* target = mp_master() ? out : own.data();
  for (int k = lists.atoms() - 1; k >= 0; --k) {
    const int first = fit.atom_first[k], nk = fit.atom_first[k + 1] - first;
    fit_prim_lists_fill(lists.list1(k), lists.list2(k), *fit.atom_block[k], values.data(), count);
    block_get_put(target, values.data(), fit.nbasis, count, mode_dense, first, 0, nk, count, 0);
  }
  mp_sum(target, nfit);
}

// ---- Matrix direction ------------------------------------------------------------------------

namespace {

// The common frame of the Coulomb-matrix drivers: `outs` output matrices per coefficient
// vector, `parts` kernel blocks per vector; to_matrix(list, count, B, A, blocks) turns the pair
// records' potentials into the blocks, combine(blocks, bsize) forms the `outs` blocks per vector
// at the front of the block area ([vector][output][n_B x n_A]).
template <class ToMatrix, class Combine>
void coulomb_matrices(const basis_record& basis, const basis_record& fit, double* matrices,
                      const double* coefficients, int count, int outs, int parts, int extra_l,
                      const std::vector<storage_mode>& modes, bool add, double threshold,
                      ToMatrix&& to_matrix, Combine&& combine) {
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const std::int64_t nfit = static_cast<std::int64_t>(count) * fit.nbasis;
  const std::int64_t strip_max = frame_strip_max(basis);
  const std::int64_t strip_doubles = count * outs * strip_max;
  const std::int64_t block_doubles = count * parts * square(mA);
  mem_array<double> work(strip_doubles + strip_max + block_doubles +
                         count * static_cast<std::int64_t>(mF));
  double* strips = work.data();
  double* scratch = strips + strip_doubles;
  double* blocks = scratch + strip_max;
  double* cut = blocks + block_doubles;
  mem_array<double> own(mp_master() ? 0 : nfit);
  double* c = mp_master() ? const_cast<double*>(coefficients) : own.data();
  mp_bcast(c, nfit);
  fit_atom_lists lists(fit, c, count, cut);
  frame_matrix_cycles(
      basis, matrices, count * outs, modes.data(), add, strips, scratch, [&](int a, double* s) {
        const frame_atom A = frame_atom_of(basis, a);
        const std::int64_t size = frame_strip_size(basis, a);
        for (int b = 0; b <= a; ++b) {
          const frame_atom B = frame_atom_of(basis, b);
          const std::int64_t bsize = static_cast<std::int64_t>(A.n) * B.n;
          {
            frame_pair_list pl(B, A, extra_l, count, threshold);
            if (pl.count == 0) continue;
            for (int k = 0; k < lists.atoms(); ++k)
              kern_coulomb_fit_deriv(pl.list, lists.list1(k), lists.list2(k), pl.count,
                                     lists.primitives(k), count, false, threshold);
            to_matrix(pl.list, pl.count, B, A, blocks);
          }
          combine(blocks, bsize);
          for (int m = 0; m < count * outs; ++m)
            frame_pair_put(basis, s + m * size, a, b, blocks + m * bsize);
        }
      });
}

} // namespace

void int3c_coulomb_matrix(const basis_record& basis, const basis_record& fit, double* matrices,
                          const double* coefficients, int count, double threshold) {
  timed_step timer(timer_coulomb);
  coulomb_matrices(
      basis, fit, matrices, coefficients, count, 1, 1, 0,
      std::vector<storage_mode>(count, mode_packed), true, threshold,
      [&](prim_pair_record* list, int n, const frame_atom& B, const frame_atom& A, double* blocks) {
        pair_hermite_to_matrix(list, n, nullptr, B.centre, A.centre, B.block, A.block, blocks,
                               count);
      },
      [](double*, std::int64_t) {});
}

void int3c_coulomb_matrix_comp(const basis_record& basis, const basis_record& fit, double* matrices,
                               const double* coefficients, int count, int components,
                               double threshold) {
  check_components("int3c_coulomb_matrix_comp", components);
  timed_step timer(timer_coulomb);
  const int parts = std::max(components, 2);
  coulomb_matrices(
      basis, fit, matrices, coefficients, count, components, parts, 2,
      frame_component_modes(count, components), components == 1, threshold,
      [&](prim_pair_record* list, int n, const frame_atom& B, const frame_atom& A, double* blocks) {
        pair_hermite_to_matrix_comp(list, n, nullptr, B.centre, A.centre, B.block, A.block, blocks,
                                    parts, count);
      },
      [&](double* blocks, std::int64_t bsize) {
        for (int v = 0; v < count; ++v) {
          double* b = blocks + v * parts * bsize;
          if (components == 1) {
            vec_axpy(b, b + bsize, 0.25, bsize);
            if (v > 0) vec_copy(blocks + v * bsize, b, bsize);
          } else {
            vec_scale(b + bsize, 0.25, (parts - 1) * bsize);
          }
        }
      });
}

void int3c_coulomb_matrix_4c(const basis_record& basis, const basis_record& fit, cdouble* matrices,
                             const double* coefficients, int count, double threshold) {
  timed_step timer(timer_coulomb);
  const int mA = basis.max_atom_functions, mF = fit_atom_max(fit);
  const std::int64_t nfit = static_cast<std::int64_t>(count) * fit.nbasis;
  const std::int64_t strip_max = 4 * frame_strip_max(basis);
  mem_array<cdouble> work(count * strip_max + strip_max + 8 * count * square(mA));
  mem_array<double> cut(count * static_cast<std::int64_t>(mF));
  cdouble* strips = work.data();
  cdouble* scratch = strips + count * strip_max;
  cdouble* blocks = scratch + strip_max;
  mem_array<double> own(mp_master() ? 0 : nfit);
  double* c = mp_master() ? const_cast<double*>(coefficients) : own.data();
  mp_bcast(c, nfit);
  fit_atom_lists lists(fit, c, count, cut.data());
  frame_matrix_cycles_4c(basis, matrices, count, strips, scratch, [&](int a, cdouble* s) {
    const frame_atom A = frame_atom_of(basis, a);
    const std::int64_t size = 4 * frame_strip_size(basis, a);
    for (int b = 0; b <= a; ++b) {
      const frame_atom B = frame_atom_of(basis, b);
      const std::int64_t bsize = 4 * static_cast<std::int64_t>(A.n) * B.n;
      {
        frame_pair_list pl(B, A, 2, count, threshold);
        if (pl.count == 0) continue;
        for (int k = 0; k < lists.atoms(); ++k)
          kern_coulomb_fit_deriv(pl.list, lists.list1(k), lists.list2(k), pl.count,
                                 lists.primitives(k), count, false, threshold);
        // The kernel clears only the first half of its output (the large-component
        // matrices): cleared here whole.
        vec_fill_complex(blocks, 0.0, 0.0, 2 * count * bsize);
        pair_hermite_to_matrix_4c(pl.list, pl.count, B.centre, A.centre, B.block, A.block, blocks,
                                  count);
      }
      for (int v = 0; v < count; ++v) {
        cdouble* large = blocks + 2 * v * bsize;
        vec_axpy_complex(large, large + bsize, 0.25, 0.0, bsize);
        frame_pair_put_4c(basis, s + v * size, a, b, large);
      }
    }
  });
}

void int3c_coulomb_matrix_magnetic(const basis_record& basis, const basis_record& fit,
                                   double* matrices, const double* coefficients, int count,
                                   double threshold) {
  timed_step timer(timer_coulomb);
  coulomb_matrices(
      basis, fit, matrices, coefficients, count, 3, 3, 1,
      std::vector<storage_mode>(3 * count, mode_antisymmetric), true, threshold,
      [&](prim_pair_record* list, int n, const frame_atom& B, const frame_atom& A, double* blocks) {
        pair_hermite_to_matrix_b(list, n, B.centre, A.centre, B.block, A.block, blocks, count);
      },
      [](double*, std::int64_t) {});
}

} // namespace molvane
