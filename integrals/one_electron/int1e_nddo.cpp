/*
 * Sums the one-dimensional Gaussian tables of two single shells into spherical blocks of overlap,
 * moment or kinetic integrals. The public kernels differ in the component count, the extra powers
 * and the derivative planes they request, and in the callback that picks a block builder. The
 * shared loop nddo_pairs drops negligible primitive pairs, fills the axis tables, lets the
 * callback write one scratch block and adds that block to the output, scaled by the two
 * contraction coefficients.
 */
#include "integrals/one_electron/int1e_nddo.h"

#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/tables_1d.h"
#include "integrals/one_electron/int1e_blocks.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Three planes per axis are reserved whatever the order, so the axis offsets are the same in the
// loop and in the callbacks.
constexpr int table_size = 3 * ovl1d_plane;

struct shells {
  const double *A, *B, *ea, *eb, *ca, *cb;
  int na, nb, la, lb;
};

// The primitive-pair loop: overlap tables to (l_A + extra, l_B + extra) with `nder` derivative
// planes, with `kinetic` also the kinetic tables to (l_A, l_B) with `nder` planes; `build`
// writes the `count` components of one pair into its block, which is added to out with d c.
template <class Build>
void nddo_pairs(double* out, const shells& sh, int count, int extra_a, int extra_b, int nder,
                bool kinetic, double threshold, Build&& build) {
  const double X[3] = {sh.A[0] - sh.B[0], sh.A[1] - sh.B[1], sh.A[2] - sh.B[2]};
  const double r2 = X[0] * X[0] + X[1] * X[1] + X[2] * X[2];
  // A threshold of 1e-12 gives a cut of 27.6: with a = b = 1, g is r2 / 2, so pairs more than
  // about 7.4 bohr apart are dropped. The coefficients play no part in the test.
  const double cut = threshold > 0 ? -std::log(threshold) : 50.0;
  const double pi_3_2 = std::numbers::pi * std::sqrt(std::numbers::pi);
  const std::int32_t *const *px, *const *py, *const *pz;
  cart_tables_get(&px, &py, &pz, nullptr, nullptr);
  const i64 size = i64{count} * (2 * sh.la + 1) * (2 * sh.lb + 1);
  mem_array<double> work(6 * i64{table_size} + size);
  double* s = work.data();
  double* t = s + 3 * table_size;
  double* block = t + 3 * table_size;
  // The output is overwritten, not accumulated, and stays zero when no pair survives the cut.
  vec_fill(out, 0.0, size);
  for (int i = 0; i < sh.nb; ++i) {
    const double b = sh.eb[i];
    for (int j = 0; j < sh.na; ++j) {
      const double a = sh.ea[j], p = a + b, g = a * b * r2 / p;
      if (g > cut) continue;
      for (int axis = 0; axis < 3; ++axis) {
        double* sa = s + axis * table_size;
        // The blocks are sums of products of an x, a y and a z factor, so the prefactor sits in
        // the z seed alone; in a second axis it would be counted twice.
        sa[0] = axis == 2 ? pi_3_2 * std::exp(-g) / (p * std::sqrt(p)) : 1.0;
        kern_ovl1d_table(sa, a, b, X[axis], sh.la + extra_a, sh.lb + extra_b, nder);
        if (kinetic) kern_kin1d_table(t + axis * table_size, sa, a, b, 0, sh.la, sh.lb, nder);
      }
      // The block is not cleared between pairs, so build must set all of its elements rather than
      // add to them.
      build(block, s, t, px, py, pz);
      vec_axpy(out, block, sh.cb[i] * sh.ca[j], size);
    }
  }
}

// Orders other than 0 and 1, negative ones included, mean second derivatives; the component count
// (nder + 1)(nder + 2) / 2 is then 1, 3 or 6.
int planes(int order) {
  return order == 0 || order == 1 ? order : 2;
}

} // namespace

void int1e_kern_nddo_overlap(double* out, const double* A, const double* B, const double* ea,
                             const double* eb, const double* ca, const double* cb, int na, int nb,
                             int la, int lb, int order, double threshold) {
  const shells sh{A, B, ea, eb, ca, cb, na, nb, la, lb};
  const int nder = planes(order);
  nddo_pairs(out, sh, (nder + 1) * (nder + 2) / 2, 0, 0, nder, false, threshold,
             [&](double* blk, const double* s, const double*, auto px, auto py, auto pz) {
               const double *sx = s, *sy = s + table_size, *sz = s + 2 * table_size;
               if (nder == 0)
                 int1e_blk_overlap(blk, sx, sy, sz, px, py, pz, la, lb);
               else if (nder == 1)
                 int1e_blk_overlap_grad(blk, sx, sy, sz, px, py, pz, la, lb);
               else
                 int1e_blk_overlap_hess(blk, sx, sy, sz, px, py, pz, la, lb);
             });
}

void int1e_kern_nddo_overlap_b(double* out, const double* A, const double* B, const double* ea,
                               const double* eb, const double* ca, const double* cb, int na, int nb,
                               int la, int lb, double threshold) {
  const shells sh{A, B, ea, eb, ca, cb, na, nb, la, lb};
  // Second moments about A multiply the function of A by up to (x - A_x)^2, hence two extra powers
  // on A and none on B.
  nddo_pairs(out, sh, 10, 2, 0, 0, false, threshold,
             [&](double* blk, const double* s, const double*, auto px, auto py, auto pz) {
               int1e_blk_quadrupole(blk, s, s + table_size, s + 2 * table_size, px, py, pz, la, lb);
             });
}

void int1e_kern_nddo_kinetic(double* out, const double* A, const double* B, const double* ea,
                             const double* eb, const double* ca, const double* cb, int na, int nb,
                             int la, int lb, int order, double threshold) {
  const shells sh{A, B, ea, eb, ca, cb, na, nb, la, lb};
  const int nder = planes(order);
  // The kinetic tables are made from overlap tables one power higher on both sides, hence the two
  // extras of 1.
  nddo_pairs(out, sh, (nder + 1) * (nder + 2) / 2, 1, 1, nder, true, threshold,
             [&](double* blk, const double* s, const double* t, auto px, auto py, auto pz) {
               const double *sx = s, *sy = s + table_size, *sz = s + 2 * table_size;
               const double *tx = t, *ty = t + table_size, *tz = t + 2 * table_size;
               if (nder == 0)
                 int1e_blk_kinetic(blk, sx, sy, sz, tx, ty, tz, px, py, pz, la, lb);
               else if (nder == 1)
                 int1e_blk_kinetic_grad(blk, sx, sy, sz, tx, ty, tz, px, py, pz, la, lb);
               else
                 int1e_blk_kinetic_hess(blk, sx, sy, sz, tx, ty, tz, px, py, pz, la, lb);
             });
}

} // namespace molvane
