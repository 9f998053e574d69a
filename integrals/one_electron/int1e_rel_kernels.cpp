#include "integrals/one_electron/int1e_rel_kernels.h"

#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/tables_1d.h"
#include "integrals/one_electron/int1e_blocks.h"
#include "linalg/matvec.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace molvane {
namespace {

constexpr int table_size = 3 * ovl1d_plane; // value, first and second derivative planes
constexpr int block_size = 19 * 19;         // one spherical block, L <= 9 on both sides
const double pi_3_2 = std::numbers::pi * std::sqrt(std::numbers::pi);

// Tables of one primitive pair: overlap tables to the primitives' highest L plus extra_a,
// extra_b with nder derivative planes; kinetic tables (plain, and with the A power shifted by
// one when `moment`) with kin_nder planes.
struct rel_plan {
  int ncomp;
  int extra_a, extra_b, nder;
  int kin_nder;
  bool moment;
};

struct rel_tables {
  const double* s[3]; // overlap
  const double* t[3]; // kinetic
  const double* u[3]; // kinetic with the moment factor (x - A_x) between the derivatives
};

struct powers {
  int1e_powers x, y, z;
};

bool shell_used(const double* c1, const double* c2, int s0, int s1) {
  for (int s = s0; s < s1; ++s)
    if (c1[s] != 0 || c2[s] != 0) return true;
  return false;
}

// build(overlap blocks, kinetic blocks, tables, powers, LA, LB) writes plan.ncomp blocks each.
template <class Build>
void rel_kernel(double* const out[4], const rel_plan& plan, const basis_atom_block& A,
                const basis_atom_block& B, const double* ca, const double* cb, double threshold,
                Build&& build) {
  const int na = A.nf, nb = B.nf, ncomp = plan.ncomp;
  const std::int64_t nab = static_cast<std::int64_t>(na) * nb;
  for (int g = 0; g < 4; ++g) vec_fill(out[g], 0.0, ncomp * nab);
  const double X[3] = {ca[0] - cb[0], ca[1] - cb[1], ca[2] - cb[2]};
  const double r2 = X[0] * X[0] + X[1] * X[1] + X[2] * X[2];
  const double cut = threshold > 0 ? -std::log(threshold) : 50.0;
  powers pw{};
  cart_tables_get(&pw.x, &pw.y, &pw.z, nullptr, nullptr);

  mem_array<double> work(2 * static_cast<std::int64_t>(ncomp) * block_size + 9 * table_size);
  double* sblk = work.data();
  double* tblk = sblk + ncomp * block_size;
  double* s = tblk + ncomp * block_size;
  double* t = s + 3 * table_size;
  double* u = t + 3 * table_size;
  const rel_tables tab{{s, s + table_size, s + 2 * table_size},
                       {t, t + table_size, t + 2 * table_size},
                       {u, u + table_size, u + 2 * table_size}};

  const int nca = A.nc, ncb = B.nc;
  for (int q = 0; q < B.na; ++q) {
    const double b = B.exponent[q];
    const int hib = B.max_l[q], lob = B.min_l[q];
    const double* b1 = B.coef[0] + static_cast<std::int64_t>(q) * ncb;
    const double* b2 = B.coef[1] + static_cast<std::int64_t>(q) * ncb;
    for (int r = 0; r < A.na; ++r) {
      const double a = A.exponent[r], p = a + b, g = a * b * r2 / p;
      if (g > cut) continue;
      const int hia = A.max_l[r], loa = A.min_l[r];
      const double* a1 = A.coef[0] + static_cast<std::int64_t>(r) * nca;
      const double* a2 = A.coef[1] + static_cast<std::int64_t>(r) * nca;
      for (int axis = 0; axis < 3; ++axis) {
        double* sa = s + axis * table_size;
        sa[0] = axis == 2 ? pi_3_2 * std::exp(-g) / (p * std::sqrt(p)) : 1.0;
        kern_ovl1d_table(sa, a, b, X[axis], hia + plan.extra_a, hib + plan.extra_b, plan.nder);
        kern_kin1d_table(t + axis * table_size, sa, a, b, 0, hia, hib, plan.kin_nder);
        if (plan.moment) kern_kin1d_table(u + axis * table_size, sa, a, b, 1, hia, hib, 0);
      }
      for (int lb = lob; lb <= hib; ++lb) {
        const int sb0 = B.shells_cum[lb], sb1 = B.shells_cum[lb + 1];
        if (!shell_used(b1, b2, sb0, sb1)) continue;
        const int nsb = 2 * lb + 1;
        for (int la = loa; la <= hia; ++la) {
          const int sa0 = A.shells_cum[la], sa1 = A.shells_cum[la + 1];
          if (!shell_used(a1, a2, sa0, sa1)) continue;
          const int nsa = 2 * la + 1, nsph = nsa * nsb;
          build(sblk, tblk, tab, pw, la, lb);
          for (int sb = sb0; sb < sb1; ++sb) {
            if (b1[sb] == 0 && b2[sb] == 0) continue;
            for (int sa = sa0; sa < sa1; ++sa) {
              if (a1[sa] == 0 && a2[sa] == 0) continue;
              const int r0 = A.shell_first[sa], c0 = B.shell_first[sb];
              const double f[4] = {a1[sa] * b1[sb], a2[sa] * b1[sb], a1[sa] * b2[sb],
                                   a2[sa] * b2[sb]};
              for (int c = 0; c < ncomp; ++c) {
                mat_add_block(out[0] + c * nab, sblk + c * nsph, f[0], na, r0, c0, nsa, nsb);
                for (int grp = 1; grp < 4; ++grp)
                  mat_add_block(out[grp] + c * nab, tblk + c * nsph, f[grp], na, r0, c0, nsa, nsb);
              }
            }
          }
        }
      }
    }
  }
}

} // namespace

void int1e_kern_overlap_metric(double* out0, double* out1, double* out2, double* out3,
                               const basis_atom_block& a, const basis_atom_block& b,
                               const double* ca, const double* cb, double threshold) {
  double* const out[4] = {out0, out1, out2, out3};
  rel_kernel(out, {1, 1, 1, 0, 0, false}, a, b, ca, cb, threshold,
             [](double* sb, double* tb, const rel_tables& t, const powers& p, int la, int lb) {
               int1e_blk_overlap(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
               int1e_blk_kinetic(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y, p.z,
                                 la, lb);
             });
}

void int1e_kern_overlap_metric_b(double* out0, double* out1, double* out2, double* out3,
                                 const basis_atom_block& a, const basis_atom_block& b,
                                 const double* ca, const double* cb, double threshold) {
  double* const out[4] = {out0, out1, out2, out3};
  rel_kernel(out, {4, 2, 1, 0, 0, true}, a, b, ca, cb, threshold,
             [](double* sb, double* tb, const rel_tables& t, const powers& p, int la, int lb) {
               int1e_blk_dipole(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
               int1e_blk_kinetic_dipole(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], t.u[0],
                                        t.u[1], t.u[2], p.x, p.y, p.z, la, lb);
             });
}

void int1e_kern_overlap_metric_grad(double* out0, double* out1, double* out2, double* out3,
                                    const basis_atom_block& a, const basis_atom_block& b,
                                    const double* ca, const double* cb, double threshold) {
  double* const out[4] = {out0, out1, out2, out3};
  rel_kernel(out, {3, 1, 1, 1, 1, false}, a, b, ca, cb, threshold,
             [](double* sb, double* tb, const rel_tables& t, const powers& p, int la, int lb) {
               int1e_blk_overlap_grad(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
               int1e_blk_kinetic_grad(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y,
                                      p.z, la, lb);
             });
}

void int1e_kern_overlap_metric_hess(const double* ca, const double* cb, const basis_atom_block& a,
                                    const basis_atom_block& b, double* out0, double* out1,
                                    double* out2, double* out3, double threshold) {
  double* const out[4] = {out0, out1, out2, out3};
  rel_kernel(out, {6, 1, 1, 2, 2, false}, a, b, ca, cb, threshold,
             [](double* sb, double* tb, const rel_tables& t, const powers& p, int la, int lb) {
               int1e_blk_overlap_hess(sb, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
               int1e_blk_kinetic_hess(tb, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y,
                                      p.z, la, lb);
             });
}

} // namespace molvane
