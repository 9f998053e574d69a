/*
 * Fills four groups of integral blocks for a pair of atoms, one for each product of the two
 * coefficient sets of the left and right function. The public functions hand rel_kernel a
 * component count, a table plan and two block builders. That template clears the output, lets the
 * pair walk run the builders into a scratch buffer, and adds the scratch to all four groups, one
 * shell pair at a time. The scratch is shared by both callbacks, so a build has to come before the
 * adds that read it.
 */
#include "integrals/one_electron/int1e_rel_kernels.h"

#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/tables_1d.h"
#include "integrals/one_electron/int1e_blocks.h"
#include "integrals/one_electron/int1e_pair_walk.h"
#include "linalg/matvec.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace molvane {
namespace {

using int1e_walk::block_size;
using int1e_walk::powers;
using int1e_walk::tables;

// The components of one kernel and its tables (kinetic tables always, to the primitives'
// highest L; the moment tables when asked).
struct rel_plan {
  // Must equal the number of blocks that each builder writes, since it sizes the scratch and sets
  // how many components are cleared and added.
  int ncomp;
  int1e_walk::plan tables;
};

// build(overlap blocks, kinetic blocks, tables, powers, LA, LB) writes plan.ncomp blocks each;
// the overlap-type blocks go into group 0, the kinetic-type ones into groups 1..3, with the
// products of the set-1 and set-2 coefficients.
template <class Build>
void rel_kernel(double* const out[4], const rel_plan& plan, const basis_atom_block& A,
                const basis_atom_block& B, const double* ca, const double* cb, double threshold,
                Build&& build) {
  const int na = A.nf, ncomp = plan.ncomp;
  // Held in 64 bits so that the component offsets are too. For 5 by 4 functions nab is 20, and
  // component 2 of a group starts at element 40.
  const std::int64_t nab = static_cast<std::int64_t>(na) * B.nf;
  // Shell blocks are only added later, so without this clearing old contents would stay in the
  // sums; an atom pair with no contribution returns zeros.
  for (int g = 0; g < 4; ++g) vec_fill(out[g], 0.0, ncomp * nab);
  // The kinetic half starts after ncomp full-size blocks whatever la and lb are; within each half
  // the components are packed at the actual block size.
  mem_array<double> work(2 * static_cast<std::int64_t>(ncomp) * block_size);
  double* sblk = work.data();
  double* tblk = sblk + ncomp * block_size;
  int1e_walk::walk(
      plan.tables, 2, A, B, ca, cb, threshold,
      [&](const tables& tab, const powers& pw, int la, int lb) {
        build(sblk, tblk, tab, pw, la, lb);
      },
      [&](int sa, int sb, int la, int lb, int r, int q) {
        // Reads what the latest build left in the scratch. With la = 1 and lb = 2 a block has 3 x
        // 5 = 15 elements, so component 2 is read from offset 30.
        const int nsa = 2 * la + 1, nsb = 2 * lb + 1, nsph = nsa * nsb;
        const std::int64_t ia = static_cast<std::int64_t>(r) * A.nc + sa;
        const std::int64_t ib = static_cast<std::int64_t>(q) * B.nc + sb;
        const double a1 = A.coef[0][ia], a2 = A.coef[1][ia], b1 = B.coef[0][ib], b2 = B.coef[1][ib];
        const int r0 = A.shell_first[sa], c0 = B.shell_first[sb];
        // The order fixes the groups: f[1] takes set 2 of A with set 1 of B, f[2] the reverse.
        // With a1 = 2, a2 = 0.5, b1 = 1, b2 = 0 the factors are {2, 0.5, 0, 0}, so groups 2 and 3
        // gain nothing.
        const double f[4] = {a1 * b1, a2 * b1, a1 * b2, a2 * b2};
        for (int c = 0; c < ncomp; ++c) {
          mat_add_block(out[0] + c * nab, sblk + c * nsph, f[0], na, r0, c0, nsa, nsb);
          for (int grp = 1; grp < 4; ++grp)
            mat_add_block(out[grp] + c * nab, tblk + c * nsph, f[grp], na, r0, c0, nsa, nsb);
        }
      });
}

} // namespace

void int1e_kern_overlap_metric(double* out0, double* out1, double* out2, double* out3,
                               const basis_atom_block& a, const basis_atom_block& b,
                               const double* ca, const double* cb, double threshold) {
  double* const out[4] = {out0, out1, out2, out3};
  rel_kernel(out, {1, {1, 1, 0, true, 0, 0, 0, false}}, a, b, ca, cb, threshold,
             [](double* sb, double* tb, const tables& t, const powers& p, int la, int lb) {
               int1e_blk_overlap(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
               int1e_blk_kinetic(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y, p.z,
                                 la, lb);
             });
}

void int1e_kern_overlap_metric_b(double* out0, double* out1, double* out2, double* out3,
                                 const basis_atom_block& a, const basis_atom_block& b,
                                 const double* ca, const double* cb, double threshold) {
  double* const out[4] = {out0, out1, out2, out3};
  // The last plan flag is true only in this kernel, the one whose builder reads the t.u tables.
  rel_kernel(out, {4, {2, 1, 0, true, 0, 0, 0, true}}, a, b, ca, cb, threshold,
             [](double* sb, double* tb, const tables& t, const powers& p, int la, int lb) {
               int1e_blk_dipole(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
               int1e_blk_kinetic_dipole(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], t.u[0],
                                        t.u[1], t.u[2], p.x, p.y, p.z, la, lb);
             });
}

void int1e_kern_overlap_metric_grad(double* out0, double* out1, double* out2, double* out3,
                                    const basis_atom_block& a, const basis_atom_block& b,
                                    const double* ca, const double* cb, double threshold) {
  double* const out[4] = {out0, out1, out2, out3};
  rel_kernel(out, {3, {1, 1, 1, true, 0, 0, 1, false}}, a, b, ca, cb, threshold,
             [](double* sb, double* tb, const tables& t, const powers& p, int la, int lb) {
               int1e_blk_overlap_grad(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
               int1e_blk_kinetic_grad(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y,
                                      p.z, la, lb);
             });
}

void int1e_kern_overlap_metric_dipole_grad(double* out0, double* out1, double* out2, double* out3,
                                           const basis_atom_block& a, const basis_atom_block& b,
                                           const double* ca, const double* cb, double threshold) {
  double* const out[4] = {out0, out1, out2, out3};
  // Both builders must number their 16 blocks alike: the x derivative of the z moment, d = 1 and e
  // = 3, is component 7.
  rel_kernel(out, {16, {1, 1, 2, true, 1, 0, 1, false}}, a, b, ca, cb, threshold,
             [](double* sb, double* tb, const tables& t, const powers& p, int la, int lb) {
               int1e_blk_dipole_grad(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
               int1e_blk_kinetic_dipole_grad(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2],
                                             p.x, p.y, p.z, la, lb);
             });
}

// Takes the centres and atom blocks before the outputs, unlike the other kernels here; the call to
// rel_kernel restores the common order.
void int1e_kern_overlap_metric_hess(const double* ca, const double* cb, const basis_atom_block& a,
                                    const basis_atom_block& b, double* out0, double* out1,
                                    double* out2, double* out3, double threshold) {
  double* const out[4] = {out0, out1, out2, out3};
  rel_kernel(out, {6, {1, 1, 2, true, 0, 0, 2, false}}, a, b, ca, cb, threshold,
             [](double* sb, double* tb, const tables& t, const powers& p, int la, int lb) {
               int1e_blk_overlap_hess(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
               int1e_blk_kinetic_hess(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y,
                                      p.z, la, lb);
             });
}

} // namespace molvane
