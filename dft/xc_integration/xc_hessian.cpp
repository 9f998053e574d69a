/*
 * Second derivatives of the integrated exchange-correlation energy with respect to the nuclear
 * positions, for densities given by fit coefficients. At each grid point the density's first and
 * second derivative slots are built, the functional is evaluated to second order, and the two are
 * contracted into a point gradient and a point matrix over the neighbour atoms. Derivatives of the
 * owner atom are then replaced through the translation rule, and the product rule with the weight
 * derivatives adds the point to a packed lower triangle over all atoms. The contraction writes
 * only the lower triangle of the point matrix, so the owner fill, which mirrors it, has to run
 * before the accumulation.
 */
#include "dft/xc_integration/xc_hessian.h"

#include "dft/xc/xc_evaluate.h"
#include "dft/xc/xc_layout.h"
#include "dft/xc_integration/xc_common.h"
#include "dft/xc_integration/xc_gradient.h"
#include "dft/xc_integration/xc_nuclear_walk.h"
#include "dft/xc_integration/xc_response.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Basis-value components of the second (xx, yy, zz, xy, xz, yz: 4..9) and third derivatives
// (xxx, yyy, zzz, xxy, xxz, xyy, yyz, xzz, yzz, xyz: 10..19).
constexpr int second_index[3][3] = {{4, 7, 8}, {7, 5, 9}, {8, 9, 6}};
// Symmetric in all three directions, so any order of the same derivatives finds the same
// component: (0,2,2), (2,0,2) and (2,2,0) all give 17, xzz.
constexpr int third_index[3][3][3] = {
    {{10, 13, 14}, {13, 15, 19}, {14, 19, 17}},
    {{13, 15, 19}, {15, 11, 16}, {19, 16, 18}},
    {{14, 19, 17}, {19, 16, 18}, {17, 18, 12}},
};
constexpr int slot_size = 24;  // first-derivative slots per neighbour: 3 directions x 8
constexpr int slot2_size = 36; // second-derivative slots per neighbour: 3 x 3 directions x 4

} // namespace

// Entry 4(3d+e) of neighbour a holds the second derivatives of (rho, grad rho) with respect to
// R(a,d) and R(a,e). Moving a centre flips the sign of each basis derivative, so two moves give a
// plus sign where the first-derivative slots have a minus. The stride must be at least 10 for kind
// 0 and 20 otherwise, since component 19 is read.
void grid_fit_density_nuclear_derivs2(int kind, const double* c, const double* values, int stride,
                                      const int* functions, const int* starts, int B,
                                      double* variables, double* slots, double* slots2) {
  grid_fit_density_nuclear_derivs(kind, c, values, stride, functions, starts, B, variables, slots);
  // The loop below accumulates, so old values must go; for kind 0 this also leaves the three
  // gradient entries at zero.
  std::fill(slots2, slots2 + slot2_size * i64{B}, 0.0);
  for (int a = 0; a < B; ++a) {
    double* sa = slots2 + slot2_size * a;
    for (int i = starts[a]; i < starts[a + 1]; ++i) {
      const double ci = c[functions[i]];
      const double* v = values + i64{i} * stride;
      for (int d = 0; d < 3; ++d)
        for (int e = 0; e < 3; ++e) {
          double* s = sa + 4 * (3 * d + e);
          s[0] += ci * v[second_index[d][e]];
          if (kind != 0)
            for (int g = 0; g < 3; ++g) s[1 + g] += ci * v[third_index[d][e][g]];
        }
    }
  }
}

// Needs t = F2 slots from xc_kernel_apply for the same point. Element (k,l) is slot(k) . t(l)
// plus, within one atom, f' times the second derivative of the variables. Only l <= k is written;
// the upper triangle keeps stale values until grid_fill_owner_hessian mirrors the matrix.
void xc_hessian_contract(int kind, const double* fa, const double* fb, const double* slots_a,
                         const double* slots_b, const double* t_a, const double* t_b,
                         const double* slots2_a, const double* slots2_b, int B, double* xgrad,
                         double* xhess) {
  const int nc = kind == 0 ? 1 : 4, m = 3 * B;
  for (int k = 0; k < m; ++k) {
    const double* sa = slots_a + 8 * k;
    const double* sb = slots_b + 8 * k;
    double g = 0.0;
    for (int c = 0; c < nc; ++c) g += fa[c] * sa[c] + fb[c] * sb[c];
    xgrad[k] = g;
    double* row = xhess + i64{k} * m;
    for (int l = 0; l <= k; ++l) {
      const double* ua = t_a + 8 * l;
      const double* ub = t_b + 8 * l;
      double h = 0.0;
      for (int c = 0; c < nc; ++c) h += sa[c] * ua[c] + sb[c] * ub[c];
      row[l] = h;
    }
    // The second derivatives of the variables: only within one atom's block.
    const int a = k / 3, d = k % 3;
    // A fit function depends on one centre only and the density is linear in the functions, so
    // mixed-atom second derivatives vanish. With k = 7, a = 2 and d = 1, columns 6 and 7 receive
    // the term, which stays inside the lower triangle.
    for (int e = 0; e <= d; ++e) {
      const double* s2a = slots2_a + slot2_size * a + 4 * (3 * d + e);
      const double* s2b = slots2_b + slot2_size * a + 4 * (3 * d + e);
      double h = 0.0;
      for (int c = 0; c < nc; ++c) h += fa[c] * s2a[c] + fb[c] * s2b[c];
      row[3 * a + e] += h;
    }
  }
}

// Reads the lower triangle and returns the full symmetric matrix, whose rows and columns each sum
// to zero over the atoms. Whatever stood in the owner's rows and columns is overwritten. With B =
// 1 the sums are empty and the whole matrix becomes zero.
void grid_fill_owner_hessian(int B, int o, double* matrix) {
  const int m = 3 * B;
  const auto at = [&](int r, int c) -> double& { return matrix[i64{r} * m + c]; };
  // Mirroring comes first because the row sums below run over atoms on both sides of the diagonal.
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < r; ++c) at(c, r) = at(r, c);
  for (int a = 0; a < B; ++a) {
    if (a == o) continue;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double sum = 0.0;
        for (int b = 0; b < B; ++b)
          if (b != o) sum += at(3 * a + i, 3 * b + j);
        at(3 * a + i, 3 * o + j) = -sum;
        at(3 * o + j, 3 * a + i) = -sum;
      }
  }
  // The owner's diagonal block sums the owner rows filled just above, so this loop cannot move
  // ahead of that one.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int b = 0; b < B; ++b)
        if (b != o) sum += at(3 * o + i, 3 * b + j);
      at(3 * o + i, 3 * o + j) = -sum;
    }
}

// Adds the second derivative of w e by the product rule. The matrices must be full and the owner
// entries of both gradients already set.
void grid_hessian_accumulate(int B, const int* neighbours, double e, double w, const double* wgrad,
                             const double* whess, const double* xgrad, const double* xhess,
                             double* hessian) {
  const int m = 3 * B;
  for (int k = 0; k < m; ++k) {
    const i64 r = 3 * i64{neighbours[k / 3]} + k % 3;
    double* row = hessian + r * (r + 1) / 2;
    const double* wk = whess + i64{k} * m;
    const double* xk = xhess + i64{k} * m;
    for (int l = 0; l < m; ++l) {
      const i64 c = 3 * i64{neighbours[l / 3]} + l % 3;
      // Neighbour order need not follow global order, so both (k,l) and (l,k) are visited and the
      // one in the global lower triangle is kept. Atom 2, direction 1 is row 7, which starts at
      // packed offset 28.
      if (c > r) continue;
      row[c] += e * wk[l] + wgrad[k] * xgrad[l] + xgrad[k] * wgrad[l] + w * xk[l];
    }
  }
}

void grid_xc_second_derivatives(const molecule& mol, basis_record& fit, const grid_record& grid,
                                const double* alpha, const double* beta, const double* partition,
                                double* hessian, functional_record functional, int nsets,
                                int closed) {
  const timed_step timing("Ex. - Corr.  2nd Derivatives");
  xc_components(functional, "grid_xc_second_derivatives");
  const int kind = functional.kind;
  const int ncomp = kind == 0 ? 10 : 20;
  const bool open = closed == 0;
  const int spins = open ? 2 : 1;
  const double small = grid.small[0];
  const i64 nfit = fit.nbasis, atoms = mol.atoms, n3 = 3 * atoms;
  const i64 packed = n3 * (n3 + 1) / 2;

  mem_array<double> coefficients(spins * nsets * nfit + nfit + 1);
  double* a = coefficients.data();
  // Closed shell: beta shares alpha's storage, and the caller's beta is not read.
  double* b = open ? a + nsets * nfit : a;
  double* p = a + spins * nsets * nfit;
  xc_walk::broadcast_copy(alpha, a, nsets * nfit);
  if (open) xc_walk::broadcast_copy(beta, b, nsets * nfit);
  xc_walk::broadcast_copy(partition, p, nfit);
  mem_array<double> sum(nsets * packed + 1);
  std::fill(sum.begin(), sum.end(), 0.0);

  // Per spin: first-derivative slots, their responses and the second-derivative slots; then
  // the point matrices (3B x 3B) and xgrad.
  const i64 per_spin = (2 * slot_size + slot2_size) * atoms;
  // Sized for all atoms so that one allocation serves every point, while the point matrices use
  // row length 3B, not n3. Both spin blocks exist even for closed shells, because xc_kernel_apply
  // is handed responses(1) in either case.
  mem_array<double> slot_block(2 * per_spin + 2 * n3 * n3 + n3 + 1);
  std::fill(slot_block.begin(), slot_block.end(), 0.0);
  double* spin_block[2] = {slot_block.data(), slot_block.data() + per_spin};
  double* whess = slot_block.data() + 2 * per_spin;
  double* xhess = whess + n3 * n3;
  double* xgrad = xhess + n3 * n3;
  const auto slots = [&](int sp) { return spin_block[sp]; };
  const auto responses = [&](int sp) { return spin_block[sp] + slot_size * atoms; };
  const auto slots2 = [&](int sp) { return spin_block[sp] + 2 * slot_size * atoms; };
  const int sb = open ? 1 : 0; // the spin whose slots stand for beta

  xc_walk::walk(mol, fit, grid, ncomp, xc_walk::fit_weigh{p, whess}, [&](const xc_walk::point& q) {
    // The weight derivatives are common to all sets, so their owner fill is done once per point,
    // outside the set loop.
    grid_fill_owner_hessian(q.B, q.o, whess);
    for (int s = 0; s < nsets; ++s) {
      double va[4], vb[4], fa[4] = {}, fb[4] = {}, ex, ec;
      double saa[xc_second_same_size], sab[xc_second_mixed_size], sbb[xc_second_same_size];
      grid_fit_density_nuclear_derivs2(kind, a + s * nfit, q.values, ncomp, q.functions, q.starts,
                                       q.B, va, slots(0), slots2(0));
      if (open)
        grid_fit_density_nuclear_derivs2(kind, b + s * nfit, q.values, ncomp, q.functions, q.starts,
                                         q.B, vb, slots(1), slots2(1));
      // Order 2 supplies f' and the F2 blocks that the next two calls consume. For a closed shell
      // alpha's variables are passed twice, and the beta terms of the contraction reuse alpha's
      // slots.
      xc_evaluate(functional, va, open ? vb : va, ex, ec, fa, fb, saa, sab, sbb, nullptr, nullptr,
                  nullptr, nullptr, 2, small);
      xc_kernel_apply(saa, sab, sbb, slots(0), slots(sb), responses(0), responses(1), kind,
                      3 * q.B);
      xc_hessian_contract(kind, fa, fb, slots(0), slots(sb), responses(0), responses(1), slots2(0),
                          slots2(sb), q.B, xgrad, xhess);
      grid_fill_owner_gradient(q.B, q.o, xgrad, 1);
      grid_fill_owner_hessian(q.B, q.o, xhess);
      grid_hessian_accumulate(q.B, q.neighbours, ex + ec, q.w, q.wgrad, whess, xgrad, xhess,
                              sum.data() + s * packed);
    }
  });

  mp_sum(sum.data(), nsets * packed);
  // The result is added, so the caller must initialise hessian on node 0; this function does not
  // touch it on other nodes.
  if (mp_master())
    for (i64 k = 0; k < nsets * packed; ++k) hessian[k] += sum[k];
}

} // namespace molvane
