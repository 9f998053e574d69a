/*
 * Evaluates one-electron integrals between the contracted functions of two atoms, and moments and
 * charges of a single atom's functions. The pair kernels differ only in their table plan and block
 * builder; one template clears the output, walks the primitive pairs, has the builder fill a
 * scratch block and adds it to the contracted shell pairs. The single-atom routines loop over
 * primitives themselves. All of them overwrite their output and use the first coefficient set.
 */
#include "integrals/one_electron/int1e_kernels.h"

#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/tables_1d.h"
#include "integrals/one_electron/int1e_blocks.h"
#include "integrals/one_electron/int1e_pair_walk.h"
#include "linalg/matvec.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <numbers>

namespace molvane {
namespace {

using int1e_walk::block_size;
using int1e_walk::powers;
using int1e_walk::tables;

// The components of one kernel and its tables.
struct table_plan {
  // Number of spherical blocks the builder writes and of matrices in the output. It must agree
  // with the builder, and the caller's array must hold ncomp * nA * nB doubles.
  int ncomp;
  int1e_walk::plan tables;
};

// Fetches the Cartesian power tables; the two null arguments are outputs not wanted here.
powers cart_powers() {
  powers p{};
  cart_tables_get(&p.x, &p.y, &p.z, nullptr, nullptr);
  return p;
}

// The atom-pair kernel over set 1. build(block, tables, powers, LA, LB) writes plan.ncomp
// spherical blocks, added into every contracted shell pair with c_A c_B.
template <class Build>
void pair_kernel(double* out, const table_plan& plan, const basis_atom_block& A,
                 const basis_atom_block& B, const double* ca, const double* cb, double threshold,
                 Build&& build) {
  const int na = A.nf, ncomp = plan.ncomp;
  const std::int64_t nab = static_cast<std::int64_t>(na) * B.nf;
  // Clearing comes first because contributions are accumulated over primitives, and a shell pair
  // that receives none has to read as zero.
  vec_fill(out, 0.0, ncomp * nab);
  mem_array<double> work(static_cast<std::int64_t>(ncomp) * block_size);
  double* blk = work.data();
  // The two callbacks share blk: the first fills it for a pair (la, lb), and the second adds its
  // present content to one contracted pair. The second is therefore only valid after the first has
  // run for the same la and lb. The set number 1 goes with coef[0] below.
  int1e_walk::walk(
      plan.tables, 1, A, B, ca, cb, threshold,
      [&](const tables& tab, const powers& pw, int la, int lb) { build(blk, tab, pw, la, lb); },
      [&](int sa, int sb, int la, int lb, int r, int q) {
        // Components lie nsph apart in the scratch block, not block_size apart. For a d-p pair
        // nsph = 15, so component 2 starts at 30, whereas in the output it starts at 2 * nab.
        const int nsa = 2 * la + 1, nsb = 2 * lb + 1, nsph = nsa * nsb;
        // Index r is the primitive of A and q that of B; each selects a row of nc coefficients.
        const double f = A.coef[0][static_cast<std::int64_t>(r) * A.nc + sa] *
                         B.coef[0][static_cast<std::int64_t>(q) * B.nc + sb];
        for (int c = 0; c < ncomp; ++c)
          mat_add_block(out + c * nab, blk + c * nsph, f, na, A.shell_first[sa], B.shell_first[sb],
                        nsa, nsb);
      });
}

} // namespace

// Gives one nA x nB matrix with A's function fastest. The two centres may coincide and the blocks
// may be the same, which yields a full symmetric matrix, not a packed one.
void int1e_kern_overlap(double* out, const basis_atom_block& a, const basis_atom_block& b,
                        const double* ca, const double* cb, double threshold) {
  pair_kernel(out, {1, {0, 0, 0, false, 0, 0, 0}}, a, b, ca, cb, threshold,
              [](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_overlap(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

// Writes three matrices, nA * nB doubles apart. Compared with the plain overlap only the third
// plan entry changes, from 0 to 1; the second derivatives use 2.
void int1e_kern_overlap_grad(double* out, const basis_atom_block& a, const basis_atom_block& b,
                             const double* ca, const double* cb, double threshold) {
  pair_kernel(out, {3, {0, 0, 1, false, 0, 0, 0}}, a, b, ca, cb, threshold,
              [](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_overlap_grad(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

// Writes four matrices, so a caller reserving room for three would be overrun.
void int1e_kern_multipole(double* out, const basis_atom_block& a, const basis_atom_block& b,
                          const double* ca, const double* cb, double threshold) {
  pair_kernel(out, {4, {1, 0, 0, false, 0, 0, 0}}, a, b, ca, cb, threshold,
              [](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_dipole(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

// Joins the plan entries of the multipole and gradient kernels and writes sixteen matrices.
void int1e_kern_dipole_grad(double* out, const basis_atom_block& a, const basis_atom_block& b,
                            const double* ca, const double* cb, double threshold) {
  pair_kernel(out, {16, {1, 0, 1, false, 0, 0, 0}}, a, b, ca, cb, threshold,
              [](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_dipole_grad(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

// From here on the pair kernels take the centres first and the output after the blocks. The
// overlap, its gradient and the two dipole kernels above take the output first.
void int1e_kern_overlap_hess(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {6, {0, 0, 2, false, 0, 0, 0}}, a, b, ca, cb, threshold,
              [](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_overlap_hess(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

void int1e_kern_quadrupole(const double* ca, const double* cb, const basis_atom_block& a,
                           const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {10, {2, 0, 0, false, 0, 0, 0}}, a, b, ca, cb, threshold,
              [](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_quadrupole(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

// This builder needs the centres themselves, so the lambda captures the two pointers. They are
// used only while the walk runs and need not outlive the call.
void int1e_kern_overlap_comps(const double* ca, const double* cb, const basis_atom_block& a,
                              const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {3, {1, 0, 0, false, 0, 0, 0}}, a, b, ca, cb, threshold,
              [ca, cb](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_overlap_comps(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, ca[0], ca[1],
                                        ca[2], cb[0], cb[1], cb[2], la, lb);
              });
}

// The builder reads the second family of tables, t.t, besides the overlap tables. The kernels that
// use it have true in their plan; the others have false.
void int1e_kern_kinetic(const double* ca, const double* cb, const basis_atom_block& a,
                        const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {1, {1, 1, 0, true, 0, 0, 0}}, a, b, ca, cb, threshold,
              [](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_kinetic(blk, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y,
                                  p.z, la, lb);
              });
}

// The third and the last plan entries rise together from 0 for the kinetic matrix to 1 here and 2
// for the second derivatives, as both table families are used by the builder.
void int1e_kern_kinetic_grad(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {3, {1, 1, 1, true, 0, 0, 1}}, a, b, ca, cb, threshold,
              [](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_kinetic_grad(blk, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x,
                                       p.y, p.z, la, lb);
              });
}

void int1e_kern_kinetic_hess(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {6, {1, 1, 2, true, 0, 0, 2}}, a, b, ca, cb, threshold,
              [](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_kinetic_hess(blk, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x,
                                       p.y, p.z, la, lb);
              });
}

// Needs both the kinetic tables and the centres, and has a plan of its own; it cannot share that
// of the plain kinetic kernel.
void int1e_kern_kinetic_comps(const double* ca, const double* cb, const basis_atom_block& a,
                              const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {3, {2, 2, 1, true, 1, 1, 0}}, a, b, ca, cb, threshold,
              [ca, cb](double* blk, const tables& t, const powers& p, int la, int lb) {
                int1e_blk_kinetic_comps(blk, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x,
                                        p.y, p.z, ca[0], ca[1], ca[2], cb[0], cb[1], cb[2], la, lb);
              });
}

// Writes four vectors of length n one after another. No centre is passed, so the moments refer to
// the atom's own centre.
void int1e_kern_moment(double* out, const basis_atom_block& a) {
  const int n = a.nf, nc = a.nc;
  vec_fill(out, 0.0, 4 * static_cast<std::int64_t>(n));
  const powers pw = cart_powers();
  // The vector buffer holds four components of at most 19 functions, which is the size for L = 9.
  double m[24], vec[4 * 19];
  for (int r = 0; r < a.na; ++r) {
    const double e = a.exponent[r];
    const int hi = a.max_l[r], lo = a.min_l[r];
    // The one-dimensional integral of exp(-e x^2) starts the table. It runs one power beyond hi
    // because a first moment raises a power by one.
    m[0] = std::sqrt(std::numbers::pi / e);
    kern_moment1d_table(m, e, hi + 1);
    const double* coef = a.coef[0] + static_cast<std::int64_t>(r) * nc;
    for (int l = lo; l <= hi; ++l) {
      // Looks for a shell of this l that contains the primitive, so that no block is built for
      // nothing.
      bool used = false;
      for (int s = a.shells_cum[l]; s < a.shells_cum[l + 1] && !used; ++s) used = coef[s] != 0;
      if (!used) continue;
      const int ns = 2 * l + 1;
      // The same table serves x, y and z, since the exponent and the centre are common to the
      // three axes.
      int1e_blk_moment(vec, m, m, m, pw.x, pw.y, pw.z, l);
      for (int s = a.shells_cum[l]; s < a.shells_cum[l + 1]; ++s) {
        if (coef[s] == 0) continue;
        for (int k = 0; k < 4; ++k)
          vec_axpy(out + k * n + a.shell_first[s], vec + k * ns, coef[s], ns);
      }
    }
  }
}

// Only s shells receive a value, because functions of higher l integrate to zero by symmetry. The
// others keep the zero set at the start.
void int1e_kern_charge(const basis_atom_block& a, double* out) {
  const int nc = a.nc;
  vec_fill(out, 0.0, a.nf);
  for (int r = 0; r < a.na; ++r) {
    const double q = std::numbers::pi / a.exponent[r];
    // This is (pi / e)^(3/2), the integral of exp(-e r^2); an exponent of pi gives 1.
    const double w = std::sqrt(q) * q;
    const double* coef = a.coef[0] + static_cast<std::int64_t>(r) * nc;
    int f = 0;
    for (int s = 0; s < nc; ++s) {
      if (a.shell_l[s] == 0) out[f] += w * coef[s];
      // The offset advances past every shell, contributing or not. For shells s, p, s the values
      // go to out[0] and out[4]. This relies on functions being stored in shell order without
      // gaps.
      f += 2 * a.shell_l[s] + 1;
    }
  }
}

} // namespace molvane
