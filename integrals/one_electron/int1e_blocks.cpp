/*
 * Multiplies entries of per-axis tables into one-electron integrals of a primitive pair and turns
 * them into spherical blocks. Each pair builder hands build a small function; build works out the
 * table offsets, calls it once per Cartesian component pair, stores its values as one array per
 * integral component and transforms the arrays at the end. The one-centre moment builder follows
 * the same steps on a stack array without build. The caller must have filled the raised, next-j
 * and derivative entries that the chosen builder reads.
 */
#include "integrals/one_electron/int1e_blocks.h"

#include "integrals/kernels/sph_transform.h"
#include "integrals/kernels/tables_1d.h"
#include "runtime/mem.h"

#include <cmath>

namespace molvane {
namespace {

constexpr int st = ovl1d_stride; // j stride of a table
constexpr int pl = ovl1d_plane;  // plane stride

// The entries of one axis for a Cartesian pair: the table position of (i, j).
struct axis {
  // Points straight at (i, j), so the accessors add fixed offsets with no bounds check. Kinetic
  // tables share the layout and are read through the same type.
  const double* t;                          // table at (i, j), plane 0
  double v() const { return t[0]; }         // (i, j)
  double up() const { return t[1]; }        // (i + 1, j)
  double up2() const { return t[2]; }       // (i + 2, j)
  double b() const { return t[st]; }        // (i, j + 1)
  double d() const { return t[pl]; }        // first derivative at (i, j)
  double d_up() const { return t[pl + 1]; } // first derivative at (i + 1, j)
  double d2() const { return t[2 * pl]; }   // second derivative at (i, j)
};

// The common frame: Cartesian products of every component pair (B component outer, A inner)
// into one pool block, NC components, then both indices to spherical functions.
// f(k_x, k_y, k_z, v) receives the table offsets of the pair on the three axes.
template <int NC, class F>
void build(double* out, int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb, F&& f) {
  const int nca = (la + 1) * (la + 2) / 2, ncb = (lb + 1) * (lb + 2) / 2;
  const int ncart = nca * ncb, nsph = (2 * la + 1) * (2 * lb + 1);
  mem_array<double> work(static_cast<std::int64_t>(NC) * ncart);
  const std::int32_t *ax = px[la], *ay = py[la], *az = pz[la];
  const std::int32_t *bx = px[lb], *by = py[lb], *bz = pz[lb];
  double* w = work.data();
  for (int j = 0; j < ncb; ++j) {
    // The B power counts st entries and the A power one: with A power 2 and B power 1 on x, the
    // offset is 23 + 2 = 25.
    const int ox = st * bx[j], oy = st * by[j], oz = st * bz[j];
    for (int k = 0; k < nca; ++k) {
      double v[NC];
      f(ox + ax[k], oy + ay[k], oz + az[k], v);
      const int at = j * nca + k;
      for (int c = 0; c < NC; ++c) w[c * ncart + at] = v[c];
    }
  }
  // The table below has rows for orders 0 and 1 alone, so a d function on either side must take
  // the general transform.
  if (la <= 1 && lb <= 1) {
    // s and p: the transform only reorders (x, y, z -> z, x, y) and scales by sqrt(3) per p
    // index, as sph_transform_block does (B index first).
    static const double sqrt3 = std::sqrt(3.0);
    // from[l][m] is the Cartesian index behind spherical index m: for la = 1, lb = 0 the outputs
    // 0, 1, 2 take w[2], w[0], w[1].
    static constexpr int from[2][3] = {{0, 0, 0}, {2, 0, 1}};
    const double fa = la ? sqrt3 : 1.0, fb = lb ? sqrt3 : 1.0;
    const int nsa = 2 * la + 1, nsb = 2 * lb + 1;
    // The parentheses apply fb first; regrouping the product could change the last bits of a p-p
    // value.
    for (int c = 0; c < NC; ++c)
      for (int m = 0; m < nsb; ++m)
        for (int i = 0; i < nsa; ++i)
          out[c * nsph + m * nsa + i] = fa * (fb * w[c * ncart + from[lb][m] * nca + from[la][i]]);
    return;
  }
  for (int c = 0; c < NC; ++c) sph_transform_block(w + c * ncart, out + c * nsph, la, lb, 0);
}

} // namespace

void int1e_blk_overlap(double* out, const double* sx, const double* sy, const double* sz,
                       int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb) {
  build<1>(out, px, py, pz, la, lb,
           [&](int kx, int ky, int kz, double* v) { v[0] = sx[kx] * sy[ky] * sz[kz]; });
}

// A coordinate of A enters only the factor of its own axis, so each component swaps one factor for
// its plane 1 entry. The derivative with respect to B is the negative of this one.
void int1e_blk_overlap_grad(double* out, const double* sx, const double* sy, const double* sz,
                            int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb) {
  build<3>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis x{sx + kx}, y{sy + ky}, z{sz + kz};
    v[0] = x.d() * y.v() * z.v();
    v[1] = x.v() * y.d() * z.v();
    v[2] = x.v() * y.v() * z.d();
  });
}

// The order is the upper triangle column by column; diagonal elements take plane 2 on one axis,
// mixed ones plane 1 on two axes.
void int1e_blk_overlap_hess(double* out, const double* sx, const double* sy, const double* sz,
                            int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb) {
  build<6>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis x{sx + kx}, y{sy + ky}, z{sz + kz};
    v[0] = x.d2() * y.v() * z.v();
    v[1] = x.d() * y.d() * z.v();
    v[2] = x.v() * y.d2() * z.v();
    v[3] = x.d() * y.v() * z.d();
    v[4] = x.v() * y.d() * z.d();
    v[5] = x.v() * y.v() * z.d2();
  });
}

// The moments are about A. A moment about the origin follows by adding A_x, A_y or A_z times
// component 0.
void int1e_blk_dipole(double* out, const double* sx, const double* sy, const double* sz,
                      int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb) {
  build<4>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis x{sx + kx}, y{sy + ky}, z{sz + kz};
    v[0] = x.v() * y.v() * z.v();
    v[1] = x.up() * y.v() * z.v();
    v[2] = x.v() * y.up() * z.v();
    v[3] = x.v() * y.v() * z.up();
  });
}

// The squares raise one axis twice, so the tables must reach i = la + 2; the mixed moments raise
// two axes once each.
void int1e_blk_quadrupole(double* out, const double* sx, const double* sy, const double* sz,
                          int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb) {
  build<10>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis x{sx + kx}, y{sy + ky}, z{sz + kz};
    v[0] = x.v() * y.v() * z.v();
    v[1] = x.up() * y.v() * z.v();
    v[2] = x.v() * y.up() * z.v();
    v[3] = x.v() * y.v() * z.up();
    v[4] = x.up2() * y.v() * z.v();
    v[5] = x.v() * y.up2() * z.v();
    v[6] = x.v() * y.v() * z.up2();
    v[7] = x.up() * y.up() * z.v();
    v[8] = x.up() * y.v() * z.up();
    v[9] = x.v() * y.up() * z.up();
  });
}

void int1e_blk_dipole_grad(double* out, const double* sx, const double* sy, const double* sz,
                           int1e_powers px, int1e_powers py, int1e_powers pz, int la, int lb) {
  build<16>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis ax[3] = {{sx + kx}, {sy + ky}, {sz + kz}};
    for (int d = 0; d < 4; ++d)
      for (int e = 0; e < 4; ++e) {
        // Index 0 of d and e means none, hence the comparisons with c + 1. For d = 1, e = 2 the
        // product is x.d() * y.up() * z.v() at v[6]; for d = e = 1 it is x.d_up() * y.v() * z.v()
        // at v[5].
        double p = 1;
        for (int c = 0; c < 3; ++c) {
          const bool raised = e == c + 1, derived = d == c + 1;
          p *= derived ? (raised ? ax[c].d_up() : ax[c].d()) : (raised ? ax[c].up() : ax[c].v());
        }
        v[4 * d + e] = p;
      }
  });
}

void int1e_blk_overlap_comps(double* out, const double* sx, const double* sy, const double* sz,
                             int1e_powers px, int1e_powers py, int1e_powers pz, double ax,
                             double ay, double az, double bx, double by, double bz, int la,
                             int lb) {
  // D is zero for a common centre, which makes all three components zero. For D = (0, 0, 2) they
  // are -my, mx and 0.
  const double dx = bx - ax, dy = by - ay, dz = bz - az;
  build<3>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis x{sx + kx}, y{sy + ky}, z{sz + kz};
    // Since x = A_x + (x - A_x), A_x times the plain entry plus the raised entry is the moment
    // about the origin.
    const double mx = (ax * x.v() + x.up()) * y.v() * z.v();
    const double my = x.v() * (ay * y.v() + y.up()) * z.v();
    const double mz = x.v() * y.v() * (az * z.v() + z.up());
    v[0] = 0.5 * (dy * mz - dz * my);
    v[1] = 0.5 * (dz * mx - dx * mz);
    v[2] = 0.5 * (dx * my - dy * mx);
  });
}

void int1e_blk_kinetic(double* out, const double* sx, const double* sy, const double* sz,
                       const double* tx, const double* ty, const double* tz, int1e_powers px,
                       int1e_powers py, int1e_powers pz, int la, int lb) {
  build<1>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    v[0] = tx[kx] * sy[ky] * sz[kz] + sx[kx] * ty[ky] * sz[kz] + sx[kx] * sy[ky] * tz[kz];
  });
}

// The derivative along an axis falls on that axis's factor in all three terms, whether it comes
// from the S or the T table.
void int1e_blk_kinetic_grad(double* out, const double* sx, const double* sy, const double* sz,
                            const double* tx, const double* ty, const double* tz, int1e_powers px,
                            int1e_powers py, int1e_powers pz, int la, int lb) {
  build<3>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis x{sx + kx}, y{sy + ky}, z{sz + kz}, X{tx + kx}, Y{ty + ky}, Z{tz + kz};
    v[0] = X.d() * y.v() * z.v() + x.d() * Y.v() * z.v() + x.d() * y.v() * Z.v();
    v[1] = X.v() * y.d() * z.v() + x.v() * Y.d() * z.v() + x.v() * y.d() * Z.v();
    v[2] = X.v() * y.v() * z.d() + x.v() * Y.v() * z.d() + x.v() * y.v() * Z.d();
  });
}

// Diagonal elements read plane 2 of the kinetic tables as well as of the overlap tables; mixed
// ones need only plane 1 of each.
void int1e_blk_kinetic_hess(double* out, const double* sx, const double* sy, const double* sz,
                            const double* tx, const double* ty, const double* tz, int1e_powers px,
                            int1e_powers py, int1e_powers pz, int la, int lb) {
  build<6>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis x{sx + kx}, y{sy + ky}, z{sz + kz}, X{tx + kx}, Y{ty + ky}, Z{tz + kz};
    v[0] = X.d2() * y.v() * z.v() + x.d2() * Y.v() * z.v() + x.d2() * y.v() * Z.v();
    v[1] = X.d() * y.d() * z.v() + x.d() * Y.d() * z.v() + x.d() * y.d() * Z.v();
    v[2] = X.v() * y.d2() * z.v() + x.v() * Y.d2() * z.v() + x.v() * y.d2() * Z.v();
    v[3] = X.d() * y.v() * z.d() + x.d() * Y.v() * z.d() + x.d() * y.v() * Z.d();
    v[4] = X.v() * y.d() * z.d() + x.v() * Y.d() * z.d() + x.v() * y.d() * Z.d();
    v[5] = X.v() * y.v() * z.d2() + x.v() * Y.v() * z.d2() + x.v() * y.v() * Z.d2();
  });
}

void int1e_blk_kinetic_comps(double* out, const double* sx, const double* sy, const double* sz,
                             const double* tx, const double* ty, const double* tz, int1e_powers px,
                             int1e_powers py, int1e_powers pz, double ax, double ay, double az,
                             double bx, double by, double bz, int la, int lb) {
  const double dx = bx - ax, dy = by - ay, dz = bz - az;
  build<3>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis x{sx + kx}, y{sy + ky}, z{sz + kz}, X{tx + kx}, Y{ty + ky}, Z{tz + kz};
    // y.up() + y.b() adds the moment about A to the moment about B. No other builder here reads j
    // + 1, so for this one the overlap tables must reach lb + 1.
    const double lx = x.v() * (z.d() * (y.up() + y.b()) - y.d() * (z.up() + z.b()));
    const double ly = y.v() * (x.d() * (z.up() + z.b()) - z.d() * (x.up() + x.b()));
    const double lz = z.v() * (y.d() * (x.up() + x.b()) - x.d() * (y.up() + y.b()));
    // The correction belongs only to the term whose derivative runs along x: there the derivative
    // of the raised function contains an extra plain function, whose overlap with d_x phi_B equals
    // the plane 1 entry. In the other two terms the x factor is not differentiated, so the plain
    // origin moment suffices.
    const double qx = (ax * X.v() + X.up() - 0.5 * x.d()) * y.v() * z.v() +
                      (ax * x.v() + x.up()) * (Y.v() * z.v() + y.v() * Z.v());
    const double qy = (ay * y.v() + y.up()) * (X.v() * z.v() + x.v() * Z.v()) +
                      x.v() * z.v() * (ay * Y.v() + Y.up() - 0.5 * y.d());
    const double qz = x.v() * y.v() * (az * Z.v() + Z.up() - 0.5 * z.d()) +
                      (az * z.v() + z.up()) * (X.v() * y.v() + x.v() * Y.v());
    v[0] = 0.25 * lx + 0.5 * (dy * qz - dz * qy);
    v[1] = 0.25 * ly + 0.5 * (dz * qx - dx * qz);
    v[2] = 0.25 * lz + 0.5 * (dx * qy - dy * qx);
  });
}

void int1e_blk_kinetic_dipole(double* out, const double* sx, const double* sy, const double* sz,
                              const double* tx, const double* ty, const double* tz,
                              const double* ux, const double* uy, const double* uz, int1e_powers px,
                              int1e_powers py, int1e_powers pz, int la, int lb) {
  build<4>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis x{sx + kx}, y{sy + ky}, z{sz + kz}, X{tx + kx}, Y{ty + ky}, Z{tz + kz};
    v[0] = X.v() * y.v() * z.v() + x.v() * Y.v() * z.v() + x.v() * y.v() * Z.v();
    // Where the moment and the kinetic factor share an axis, the u entry at (i, j) is used, not
    // raised; where they differ, the raised S entry stands beside a plain T entry.
    v[1] = ux[kx] * y.v() * z.v() + x.up() * Y.v() * z.v() + x.up() * y.v() * Z.v();
    v[2] = X.v() * y.up() * z.v() + x.v() * uy[ky] * z.v() + x.v() * y.up() * Z.v();
    v[3] = X.v() * y.v() * z.up() + x.v() * Y.v() * z.up() + x.v() * y.v() * uz[kz];
  });
}

void int1e_blk_kinetic_dipole_grad(double* out, const double* sx, const double* sy,
                                   const double* sz, const double* tx, const double* ty,
                                   const double* tz, int1e_powers px, int1e_powers py,
                                   int1e_powers pz, int la, int lb) {
  build<16>(out, px, py, pz, la, lb, [&](int kx, int ky, int kz, double* v) {
    const axis s[3] = {{sx + kx}, {sy + ky}, {sz + kz}}, t[3] = {{tx + kx}, {ty + ky}, {tz + kz}};
    for (int d = 0; d < 4; ++d)
      for (int e = 0; e < 4; ++e) {
        double sum = 0;
        for (int k = 0; k < 3; ++k) { // the kinetic factor on axis k
          double p = 1;
          for (int c = 0; c < 3; ++c) {
            const bool raised = e == c + 1, derived = d == c + 1;
            double f;
            // The subtraction applies only where moment and kinetic factor meet. For d = e = 1 and
            // k = 0 the x factor is t[0].d_up() - 0.5 * s[0].d2(), so the overlap tables need
            // plane 2; for k = 1 it is s[0].d_up(), beside t[1].v() on y.
            if (c == k)
              f = derived ? (raised ? t[c].d_up() - 0.5 * s[c].d2() : t[c].d())
                          : (raised ? t[c].up() - 0.5 * s[c].d() : t[c].v());
            else
              f = derived ? (raised ? s[c].d_up() : s[c].d()) : (raised ? s[c].up() : s[c].v());
            p *= f;
          }
          sum += p;
        }
        v[4 * d + e] = sum;
      }
  });
}

void int1e_blk_moment(double* out, const double* mx, const double* my, const double* mz,
                      int1e_powers px, int1e_powers py, int1e_powers pz, int l) {
  const int nc = (l + 1) * (l + 2) / 2, ns = 2 * l + 1;
  // Room for four vectors of order 9, each (9 + 1)(9 + 2) / 2 = 55 long; a larger l would write
  // past the end.
  double cart[4 * 55];
  const std::int32_t *x = px[l], *y = py[l], *z = pz[l];
  for (int k = 0; k < nc; ++k) {
    // The moment tables must reach index l + 1, because a component can put the whole power l on
    // one axis and the moment raises it once more.
    const int i = x[k], j = y[k], m = z[k];
    cart[k] = mx[i] * my[j] * mz[m];
    cart[nc + k] = mx[i + 1] * my[j] * mz[m];
    cart[2 * nc + k] = mx[i] * my[j + 1] * mz[m];
    cart[3 * nc + k] = mx[i] * my[j] * mz[m + 1];
  }
  for (int c = 0; c < 4; ++c) sph_transform(cart + c * nc, out + c * ns, l, 0);
}

} // namespace molvane
