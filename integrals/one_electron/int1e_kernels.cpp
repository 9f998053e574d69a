#include "integrals/one_electron/int1e_kernels.h"

#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/tables_1d.h"
#include "integrals/one_electron/int1e_blocks.h"
#include "linalg/matvec.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <numbers>

namespace molvane {
namespace {

constexpr int table_size = 3 * ovl1d_plane; // value, first and second derivative planes
constexpr int block_size = 19 * 19;         // one spherical block, L <= 9 on both sides
const double pi_3_2 = std::numbers::pi * std::sqrt(std::numbers::pi);

// Tables of one primitive pair: the highest powers on A and B are the primitives' highest L
// plus the extras; `nder` derivative planes. Kinetic tables (kin) are built from the overlap
// tables, which then need one more power on both sides than the kinetic ones.
struct table_plan {
  int ncomp;
  int extra_a, extra_b, nder;             // overlap tables
  bool kinetic;                           // kinetic tables too
  int kin_extra_a, kin_extra_b, kin_nder; // kinetic tables
};

struct pair_tables {
  const double* s[3]; // overlap tables x, y, z
  const double* t[3]; // kinetic tables x, y, z (when planned)
};

struct powers {
  int1e_powers x, y, z;
};

powers cart_powers() {
  powers p{};
  cart_tables_get(&p.x, &p.y, &p.z, nullptr, nullptr);
  return p;
}

// The atom-pair frame. build(block, tables, powers, LA, LB) writes plan.ncomp spherical blocks.
template <class Build>
void pair_kernel(double* out, const table_plan& plan, const basis_atom_block& A,
                 const basis_atom_block& B, const double* ca, const double* cb, double threshold,
                 Build&& build) {
  const int na = A.nf, nb = B.nf, ncomp = plan.ncomp;
  const std::int64_t nab = static_cast<std::int64_t>(na) * nb;
  vec_fill(out, 0.0, ncomp * nab);
  const double X[3] = {ca[0] - cb[0], ca[1] - cb[1], ca[2] - cb[2]};
  const double r2 = X[0] * X[0] + X[1] * X[1] + X[2] * X[2];
  const double cut = threshold > 0 ? -std::log(threshold) : 50.0;
  const powers pw = cart_powers();

  mem_array<double> work(static_cast<std::int64_t>(ncomp) * block_size + 6 * table_size);
  double* blk = work.data();
  double* s = blk + ncomp * block_size;
  double* t = s + 3 * table_size;
  const pair_tables tab{{s, s + table_size, s + 2 * table_size},
                        {t, t + table_size, t + 2 * table_size}};

  const int nca = A.nc, ncb = B.nc;
  for (int q = 0; q < B.na; ++q) {
    const double b = B.exponent[q];
    const int hib = B.max_l[q], lob = B.min_l[q];
    const double* coef_b = B.coef[0] + static_cast<std::int64_t>(q) * ncb;
    for (int r = 0; r < A.na; ++r) {
      const double a = A.exponent[r], p = a + b, g = a * b * r2 / p;
      if (g > cut) continue;
      const int hia = A.max_l[r], loa = A.min_l[r];
      const double* coef_a = A.coef[0] + static_cast<std::int64_t>(r) * nca;
      for (int axis = 0; axis < 3; ++axis) {
        double* sa = s + axis * table_size;
        sa[0] = axis == 2 ? pi_3_2 * std::exp(-g) / (p * std::sqrt(p)) : 1.0;
        kern_ovl1d_table(sa, a, b, X[axis], hia + plan.extra_a, hib + plan.extra_b, plan.nder);
        if (plan.kinetic)
          kern_kin1d_table(t + axis * table_size, sa, a, b, 0, hia + plan.kin_extra_a,
                           hib + plan.kin_extra_b, plan.kin_nder);
      }
      for (int lb = lob; lb <= hib; ++lb) {
        const int sb0 = B.shells_cum[lb], sb1 = B.shells_cum[lb + 1];
        bool used_b = false;
        for (int sb = sb0; sb < sb1 && !used_b; ++sb) used_b = coef_b[sb] != 0;
        if (!used_b) continue;
        const int nsb = 2 * lb + 1;
        for (int la = loa; la <= hia; ++la) {
          const int sa0 = A.shells_cum[la], sa1 = A.shells_cum[la + 1];
          bool used_a = false;
          for (int sa = sa0; sa < sa1 && !used_a; ++sa) used_a = coef_a[sa] != 0;
          if (!used_a) continue;
          const int nsa = 2 * la + 1, nsph = nsa * nsb;
          build(blk, tab, pw, la, lb);
          for (int sb = sb0; sb < sb1; ++sb) {
            if (coef_b[sb] == 0) continue;
            for (int sa = sa0; sa < sa1; ++sa) {
              if (coef_a[sa] == 0) continue;
              const double f = coef_a[sa] * coef_b[sb];
              for (int c = 0; c < ncomp; ++c)
                mat_add_block(out + c * nab, blk + c * nsph, f, na, A.shell_first[sa],
                              B.shell_first[sb], nsa, nsb);
            }
          }
        }
      }
    }
  }
}

} // namespace

void int1e_kern_overlap(double* out, const basis_atom_block& a, const basis_atom_block& b,
                        const double* ca, const double* cb, double threshold) {
  pair_kernel(out, {1, 0, 0, 0, false, 0, 0, 0}, a, b, ca, cb, threshold,
              [](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_overlap(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

void int1e_kern_overlap_grad(double* out, const basis_atom_block& a, const basis_atom_block& b,
                             const double* ca, const double* cb, double threshold) {
  pair_kernel(out, {3, 0, 0, 1, false, 0, 0, 0}, a, b, ca, cb, threshold,
              [](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_overlap_grad(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

void int1e_kern_multipole(double* out, const basis_atom_block& a, const basis_atom_block& b,
                          const double* ca, const double* cb, double threshold) {
  pair_kernel(out, {4, 1, 0, 0, false, 0, 0, 0}, a, b, ca, cb, threshold,
              [](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_dipole(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

void int1e_kern_dipole_grad(double* out, const basis_atom_block& a, const basis_atom_block& b,
                            const double* ca, const double* cb, double threshold) {
  pair_kernel(out, {16, 1, 0, 1, false, 0, 0, 0}, a, b, ca, cb, threshold,
              [](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_dipole_grad(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

void int1e_kern_overlap_hess(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {6, 0, 0, 2, false, 0, 0, 0}, a, b, ca, cb, threshold,
              [](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_overlap_hess(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

void int1e_kern_quadrupole(const double* ca, const double* cb, const basis_atom_block& a,
                           const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {10, 2, 0, 0, false, 0, 0, 0}, a, b, ca, cb, threshold,
              [](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_quadrupole(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, la, lb);
              });
}

void int1e_kern_overlap_comps(const double* ca, const double* cb, const basis_atom_block& a,
                              const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {3, 1, 0, 0, false, 0, 0, 0}, a, b, ca, cb, threshold,
              [ca, cb](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_overlap_comps(blk, t.s[0], t.s[1], t.s[2], p.x, p.y, p.z, ca[0], ca[1],
                                        ca[2], cb[0], cb[1], cb[2], la, lb);
              });
}

void int1e_kern_kinetic(const double* ca, const double* cb, const basis_atom_block& a,
                        const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {1, 1, 1, 0, true, 0, 0, 0}, a, b, ca, cb, threshold,
              [](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_kinetic(blk, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x, p.y,
                                  p.z, la, lb);
              });
}

void int1e_kern_kinetic_grad(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {3, 1, 1, 1, true, 0, 0, 1}, a, b, ca, cb, threshold,
              [](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_kinetic_grad(blk, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x,
                                       p.y, p.z, la, lb);
              });
}

void int1e_kern_kinetic_hess(const double* ca, const double* cb, const basis_atom_block& a,
                             const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {6, 1, 1, 2, true, 0, 0, 2}, a, b, ca, cb, threshold,
              [](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_kinetic_hess(blk, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x,
                                       p.y, p.z, la, lb);
              });
}

void int1e_kern_kinetic_comps(const double* ca, const double* cb, const basis_atom_block& a,
                              const basis_atom_block& b, double* out, double threshold) {
  pair_kernel(out, {3, 2, 2, 1, true, 1, 1, 0}, a, b, ca, cb, threshold,
              [ca, cb](double* blk, const pair_tables& t, const powers& p, int la, int lb) {
                int1e_blk_kinetic_comps(blk, t.s[0], t.s[1], t.s[2], t.t[0], t.t[1], t.t[2], p.x,
                                        p.y, p.z, ca[0], ca[1], ca[2], cb[0], cb[1], cb[2], la, lb);
              });
}

void int1e_kern_moment(double* out, const basis_atom_block& a) {
  const int n = a.nf, nc = a.nc;
  vec_fill(out, 0.0, 4 * static_cast<std::int64_t>(n));
  const powers pw = cart_powers();
  double m[24], vec[4 * 19];
  for (int r = 0; r < a.na; ++r) {
    const double e = a.exponent[r];
    const int hi = a.max_l[r], lo = a.min_l[r];
    m[0] = std::sqrt(std::numbers::pi / e);
    kern_moment1d_table(m, e, hi + 1);
    const double* coef = a.coef[0] + static_cast<std::int64_t>(r) * nc;
    for (int l = lo; l <= hi; ++l) {
      bool used = false;
      for (int s = a.shells_cum[l]; s < a.shells_cum[l + 1] && !used; ++s) used = coef[s] != 0;
      if (!used) continue;
      const int ns = 2 * l + 1;
      int1e_blk_moment(vec, m, m, m, pw.x, pw.y, pw.z, l);
      for (int s = a.shells_cum[l]; s < a.shells_cum[l + 1]; ++s) {
        if (coef[s] == 0) continue;
        for (int k = 0; k < 4; ++k)
          vec_axpy(out + k * n + a.shell_first[s], vec + k * ns, coef[s], ns);
      }
    }
  }
}

void int1e_kern_charge(const basis_atom_block& a, double* out) {
  const int nc = a.nc;
  vec_fill(out, 0.0, a.nf);
  for (int r = 0; r < a.na; ++r) {
    const double q = std::numbers::pi / a.exponent[r];
    const double w = std::sqrt(q) * q;
    const double* coef = a.coef[0] + static_cast<std::int64_t>(r) * nc;
    int f = 0;
    for (int s = 0; s < nc; ++s) {
      if (a.shell_l[s] == 0) out[f] += w * coef[s];
      f += 2 * a.shell_l[s] + 1;
    }
  }
}

} // namespace molvane
