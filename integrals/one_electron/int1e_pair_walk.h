// The primitive-pair walk shared by the one-electron atom-pair kernels (int1e_kernels.h, one
// coefficient set, int1e_rel_kernels.h, two sets, and int1e_dirac.h, four sets): for every
// primitive of B (outer) and of A (inner) that survives the cut-off -ln(threshold) (50 for a
// threshold <= 0) on g = a b |A - B|^2 / p, the one-dimensional tables of the three axes are built
// once (the z overlap table seeded with K = pi^(3/2) exp(-g) / p^(3/2)); then for every (LB, LA)
// the two primitives serve, with a shell of that L using them in some set, build(tables, powers,
// LA, LB) writes the spherical blocks and add(shell of A, shell of B, LA, LB, primitive of A,
// primitive of B) scatters them into the contracted output. A shell whose coefficients are zero in
// every set is skipped for that primitive.
#pragma once

#include "chem/basis.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/tables_1d.h"
#include "integrals/one_electron/int1e_blocks.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace molvane::int1e_walk {

constexpr int table_size = 3 * ovl1d_plane; // value, first and second derivative planes
constexpr int block_size = 19 * 19;         // one spherical block, L <= 9 on both sides

// Tables of one primitive pair: overlap tables to the primitives' highest L plus extra_a,
// extra_b with nder derivative planes; kinetic tables (when `kinetic`, built from the overlap
// tables, which then need one power more on both sides) to the highest L plus kin_extra_a,
// kin_extra_b with kin_nder planes; with `moment` the kinetic-type tables with the moment
// factor (x - A_x) between the derivatives (to the highest L, no planes).
struct plan {
  int extra_a, extra_b, nder;
  bool kinetic = false;
  int kin_extra_a = 0, kin_extra_b = 0, kin_nder = 0;
  bool moment = false;
};

struct tables {
  const double* s[3]; // overlap x, y, z
  const double* t[3]; // kinetic
  const double* u[3]; // kinetic with the moment factor
};

struct powers {
  int1e_powers x, y, z;
};

// True when any of the `sets` coefficient rows c[set] uses a shell of s0 .. s1-1.
inline bool shells_used(const double* const* c, int sets, int s0, int s1) {
  for (int s = s0; s < s1; ++s)
    for (int k = 0; k < sets; ++k)
      if (c[k][s] != 0) return true;
  return false;
}

template <class Build, class Add>
void walk(const plan& pl, int sets, const basis_atom_block& A, const basis_atom_block& B,
          const double* ca, const double* cb, double threshold, Build&& build, Add&& add) {
  const double X[3] = {ca[0] - cb[0], ca[1] - cb[1], ca[2] - cb[2]};
  const double r2 = X[0] * X[0] + X[1] * X[1] + X[2] * X[2];
  const double cut = threshold > 0 ? -std::log(threshold) : 50.0;
  const double pi_3_2 = std::numbers::pi * std::sqrt(std::numbers::pi);
  powers pw{};
  cart_tables_get(&pw.x, &pw.y, &pw.z, nullptr, nullptr);
  mem_array<double> work(9 * static_cast<std::int64_t>(table_size));
  double* s = work.data();
  double* t = s + 3 * table_size;
  double* u = t + 3 * table_size;
  const tables tab{{s, s + table_size, s + 2 * table_size},
                   {t, t + table_size, t + 2 * table_size},
                   {u, u + table_size, u + 2 * table_size}};
  const int nca = A.nc, ncb = B.nc;
  for (int q = 0; q < B.na; ++q) {
    const double b = B.exponent[q];
    const int hib = B.max_l[q], lob = B.min_l[q];
    const double* cq[4] = {};
    for (int k = 0; k < sets; ++k) cq[k] = B.coef[k] + static_cast<std::int64_t>(q) * ncb;
    for (int r = 0; r < A.na; ++r) {
      const double a = A.exponent[r], p = a + b, g = a * b * r2 / p;
      if (g > cut) continue;
      const int hia = A.max_l[r], loa = A.min_l[r];
      const double* cr[4] = {};
      for (int k = 0; k < sets; ++k) cr[k] = A.coef[k] + static_cast<std::int64_t>(r) * nca;
      for (int axis = 0; axis < 3; ++axis) {
        double* sa = s + axis * table_size;
        sa[0] = axis == 2 ? pi_3_2 * std::exp(-g) / (p * std::sqrt(p)) : 1.0;
        kern_ovl1d_table(sa, a, b, X[axis], hia + pl.extra_a, hib + pl.extra_b, pl.nder);
        if (pl.kinetic)
          kern_kin1d_table(t + axis * table_size, sa, a, b, 0, hia + pl.kin_extra_a,
                           hib + pl.kin_extra_b, pl.kin_nder);
        if (pl.moment) kern_kin1d_table(u + axis * table_size, sa, a, b, 1, hia, hib, 0);
      }
      for (int lb = lob; lb <= hib; ++lb) {
        const int sb0 = B.shells_cum[lb], sb1 = B.shells_cum[lb + 1];
        if (!shells_used(cq, sets, sb0, sb1)) continue;
        for (int la = loa; la <= hia; ++la) {
          const int sa0 = A.shells_cum[la], sa1 = A.shells_cum[la + 1];
          if (!shells_used(cr, sets, sa0, sa1)) continue;
          build(tab, pw, la, lb);
          for (int sb = sb0; sb < sb1; ++sb) {
            if (!shells_used(cq, sets, sb, sb + 1)) continue;
            for (int sa = sa0; sa < sa1; ++sa)
              if (shells_used(cr, sets, sa, sa + 1)) add(sa, sb, la, lb, r, q);
          }
        }
      }
    }
  }
}

} // namespace molvane::int1e_walk
