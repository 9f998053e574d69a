#include "integrals/one_electron/ecp_semilocal.h"

#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/hess_add.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/sph_transform.h"
#include "integrals/kernels/tables_1d.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace molvane {
namespace {

constexpr const char* timer_integrals = "ECP Integrals";
constexpr const char* timer_gradient = "ECP Gradient";
constexpr const char* timer_1st = "ECP 1st Derivatives";
constexpr const char* timer_2nd = "ECP 2nd Derivatives";
constexpr double four_pi = 12.566370614359172;
constexpr double exponent_cutoff = 40;
constexpr double screen_threshold = 1e-15;
constexpr double pair_estimate_threshold = 1e-8;
constexpr int max_order = 40;

int channels(const ecp_entry& e) {
  return e.ncore != 0 ? std::clamp(e.lmax, 0, ecp_max_channels) : 0;
}
int channel_terms(const ecp_entry& e, int l) {
  return std::clamp(e.nterms[l], 0, ecp_max_terms);
}

// T[i][k] of the sphere averages, built once.
struct average_table {
  double t[max_order + 1][max_order + 1] = {};
  average_table() {
    t[0][0] = 1;
    t[1][1] = 1;
    for (int i = 1; i < max_order; ++i) {
      for (int k = 1; k <= i; ++k) t[i + 1][k] = (2 * i - k) * t[i][k] + t[i][k - 1];
      t[i + 1][i + 1] = t[i][i];
    }
  }
};
const average_table& sphere_average_table() {
  static const average_table table;
  return table;
}

// Physicists' Hermite polynomials H_0..H_n at x.
void hermite_polynomials(double x, int n, double* h) {
  h[0] = 1;
  if (n >= 1) h[1] = 2 * x;
  for (int k = 1; k < n; ++k) h[k + 1] = 2 * (x * h[k] - k * h[k - 1]);
}

// Mean of xh^a yh^b zh^c over the unit sphere.
double sphere_mean(int a, int b, int c) {
  if (a % 2 || b % 2 || c % 2) return 0;
  double num = 1, den = 1;
  for (int k = a - 1; k > 0; k -= 2) num *= k;
  for (int k = b - 1; k > 0; k -= 2) num *= k;
  for (int k = c - 1; k > 0; k -= 2) num *= k;
  for (int k = a + b + c + 1; k > 0; k -= 2) den *= k;
  return num / den;
}

// The Cartesian block of one shell at one radius: work[ke * packed_count(top) + ki] for the
// shell's component ke and the unit-vector monomial ki of order <= top (packed order).
// Work arrays of the kernel in one pool block (every entry read is written first): the seeds,
// the cube and nine one-dimensional tables (values, first and second derivatives per axis).
struct kernel_scratch {
  mem_array<double> block{max_order + 1 + cube_size + 9 * std::int64_t{e1d_size}};
  double* G = block.data();
  double* cube = G + max_order + 1;
  double* ex = cube + cube_size;
  double* ey = ex + e1d_size;
  double* ez = ey + e1d_size;
  double* dx = ez + e1d_size;
  double* dy = dx + e1d_size;
  double* dz = dy + e1d_size;
  double* d2x = dz + e1d_size;
  double* d2y = d2x + e1d_size;
  double* d2z = d2y + e1d_size;
};

// Slabs of a derivative order: 1, 4 (value, x, y, z) or 10 (then xx, xy, yy, xz, yz, zz).
int slab_count(int order) {
  return order >= 2 ? 10 : order == 1 ? 4 : 1;
}

// With order 1 three more blocks follow (slabs 1..3): the derivatives with respect to A_x, A_y,
// A_z; with order 2 six more (slabs 4..9: xx, xy, yy, xz, yz, zz); they stay zero when A is the
// centre.
void projection_kernel(const shell_record& sh, const double D[3], double r, int top, int order,
                       double* work, kernel_scratch& scr) {
  const cart_component_tables& ct = cart_tables();
  const int L = sh.l, nce = packed_shell_size(L), nci = packed_count(top);
  const std::int64_t slab = static_cast<std::int64_t>(nce) * nci;
  vec_fill(work, 0.0, slab_count(order) * slab);
  const double d2 = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
  if (d2 < 1e-6) {
    for (int k = 0; k < sh.n; ++k) {
      const double a = sh.exponent[k];
      if (a * r * r > exponent_cutoff) continue;
      const double v = sh.coef[0][k] * std::pow(r, L) * std::exp(-a * r * r);
      for (int ke = 0; ke < nce; ++ke)
        for (int ki = 0; ki < nci; ++ki)
          work[ke * nci + ki] +=
              v * sphere_mean(ct.x_of_order[L][ke] + ct.x[ki], ct.y_of_order[L][ke] + ct.y[ki],
                              ct.z_of_order[L][ke] + ct.z[ki]);
    }
    return;
  }
  const int n = top + L + order;
  double *G = scr.G, *cube = scr.cube, *ex = scr.ex, *ey = scr.ey, *ez = scr.ez;
  double scale_of[max_order + 1]; // r^-k for the monomials of order k <= top
  for (int k = 0; k <= top; ++k) scale_of[k] = std::pow(r, -k);
  for (int k = 0; k < sh.n; ++k) {
    const double a = sh.exponent[k];
    ecp_sphere_average(G, a * d2, std::sqrt(a) * r, n);
    if (G[0] < 1e-15) continue;
    double f = sh.coef[0][k];
    for (int m = 0; m <= n; ++m, f *= -a) G[m] *= f;
    hermite_r_cube(n, D, G, cube);
    // (x - Q)^i (x - A)^e exp(-a (x - A)^2) about A: first index e (exponent a at A), second
    // index i (exponent 0 at Q).
    hermite_e1d_table(ex, L + order, top, 0.0, -D[0], a);
    hermite_e1d_table(ey, L + order, top, 0.0, -D[1], a);
    hermite_e1d_table(ez, L + order, top, 0.0, -D[2], a);
    if (order > 0) {
      hermite_e1d_dA(scr.dx, ex, L, top, a);
      hermite_e1d_dA(scr.dy, ey, L, top, a);
      hermite_e1d_dA(scr.dz, ez, L, top, a);
    }
    if (order > 1) {
      hermite_e1d_dA2(scr.d2x, ex, L, top, a);
      hermite_e1d_dA2(scr.d2y, ey, L, top, a);
      hermite_e1d_dA2(scr.d2z, ez, L, top, a);
    }
    for (int ke = 0; ke < nce; ++ke) {
      const int e[3] = {ct.x_of_order[L][ke], ct.y_of_order[L][ke], ct.z_of_order[L][ke]};
      for (int ki = 0; ki < nci; ++ki) {
        const int i[3] = {ct.x[ki], ct.y[ki], ct.z[ki]};
        const double scale = scale_of[i[0] + i[1] + i[2]];
        const double* Ex = ex + e1d_index(e[0], i[0], 0);
        const double* Ey = ey + e1d_index(e[1], i[1], 0);
        const double* Ez = ez + e1d_index(e[2], i[2], 0);
        // Orders (derivatives) dx, dy, dz of the three axis tables.
        const auto sum = [&](const double* X, const double* Y, const double* Z, int ox, int oy,
                             int oz) {
          double s = 0;
          for (int v = 0; v <= e[2] + i[2] + oz; ++v)
            for (int u = 0; u <= e[1] + i[1] + oy; ++u)
              for (int t = 0; t <= e[0] + i[0] + ox; ++t)
                s += X[t] * Y[u] * Z[v] * cube[t + 41 * u + 1681 * v];
          return s;
        };
        const std::int64_t at = ke * nci + ki;
        work[at] += scale * sum(Ex, Ey, Ez, 0, 0, 0);
        if (order > 0) {
          const double* Dx = scr.dx + e1d_index(e[0], i[0], 0);
          const double* Dy = scr.dy + e1d_index(e[1], i[1], 0);
          const double* Dz = scr.dz + e1d_index(e[2], i[2], 0);
          work[slab + at] += scale * sum(Dx, Ey, Ez, 1, 0, 0);
          work[2 * slab + at] += scale * sum(Ex, Dy, Ez, 0, 1, 0);
          work[3 * slab + at] += scale * sum(Ex, Ey, Dz, 0, 0, 1);
          if (order > 1) {
            const double* D2x = scr.d2x + e1d_index(e[0], i[0], 0);
            const double* D2y = scr.d2y + e1d_index(e[1], i[1], 0);
            const double* D2z = scr.d2z + e1d_index(e[2], i[2], 0);
            work[4 * slab + at] += scale * sum(D2x, Ey, Ez, 2, 0, 0);
            work[5 * slab + at] += scale * sum(Dx, Dy, Ez, 1, 1, 0);
            work[6 * slab + at] += scale * sum(Ex, D2y, Ez, 0, 2, 0);
            work[7 * slab + at] += scale * sum(Dx, Ey, Dz, 1, 0, 1);
            work[8 * slab + at] += scale * sum(Ex, Dy, Dz, 0, 1, 1);
            work[9 * slab + at] += scale * sum(Ex, Ey, D2z, 0, 0, 2);
          }
        }
      }
    }
  }
}

} // namespace

int ecp_radial_grid(int node, int nodes, double* radii, double* weights) {
  int count = 0;
  for (int i = node; i < ecp_radial_points; i += nodes) {
    const double x = (i + 1) / 65.0, x3 = x * x * x;
    radii[count] = -std::log(1 - x3);
    weights[count] = 3 * x * x / ((1 - x3) * 65);
    ++count;
  }
  return count;
}

void ecp_sphere_average(double* G, double s, double e, int n) {
  const average_table& T = sphere_average_table();
  const double d = std::sqrt(s);
  double u[max_order + 1];
  if (e / d > 1e-4) {
    const double g = d + e, l = d - e;
    const double ep = g * g < exponent_cutoff ? std::exp(-g * g) : 0.0;
    const double em = l * l < exponent_cutoff ? std::exp(-l * l) : 0.0;
    double hg[max_order + 1], hl[max_order + 1];
    hermite_polynomials(g, n, hg);
    hermite_polynomials(l, n, hl);
    const double q = 1 / (4 * e * d);
    u[0] = q * (em - ep);
    for (int k = 1; k <= n; ++k) u[k] = k / d * u[k - 1] + q * (em * hl[k] - ep * hg[k]);
  } else {
    double h[max_order + 1];
    hermite_polynomials(d, n, h);
    const double damp = s < exponent_cutoff ? std::exp(-s) : 0.0;
    for (int k = 0; k <= n; ++k) u[k] = damp * h[k];
  }
  double inverse[2 * max_order + 1]; // d^-j
  inverse[0] = 1;
  for (int j = 1; j <= 2 * n; ++j) inverse[j] = inverse[j - 1] / d;
  for (int m = 0; m <= n; ++m) {
    double sum = 0;
    for (int k = 0; k <= m; ++k) sum += T.t[m][k] * u[k] * inverse[2 * m - k];
    G[m] = sum;
  }
}

void ecp_pair_screen(std::span<const ecp_entry> entries, const basis_record& basis,
                     double threshold, int* table) {
  const int atoms = basis.atoms;
  for (int q = 0; q < atoms; ++q) {
    int* row = table + static_cast<std::int64_t>(q) * atoms;
    const ecp_entry* e = entries.empty() ? nullptr : &entries[q];
    if (!e || e->ncore == 0) {
      std::fill(row, row + atoms, 1);
      continue;
    }
    double b = 1e15, c = 0;
    for (int l = 0; l < channels(*e); ++l)
      for (int j = 0; j < channel_terms(*e, l); ++j)
        if (e->a[l][j] < b) {
          b = e->a[l][j];
          c = e->c[l][j];
        }
    const double* Q = basis.positions + 3 * q;
    for (int a = 0; a < atoms; ++a) {
      const basis_atom_block& blk = *basis.atom_block[a];
      double alpha = 1e300, f = 0;
      for (int i = 0; i < blk.na; ++i)
        if (blk.exponent[i] <= alpha) {
          alpha = blk.exponent[i];
          f = 0;
          for (int k = 0; k < blk.nc; ++k)
            f = std::max(f, std::abs(blk.coef[0][static_cast<std::int64_t>(i) * blk.nc + k]));
        }
      const double* A = basis.positions + 3 * a;
      double r2 = 0;
      for (int x = 0; x < 3; ++x) r2 += (A[x] - Q[x]) * (A[x] - Q[x]);
      const double h = alpha * b / (alpha + b) * r2;
      row[a] = blk.na == 0 || h > exponent_cutoff || std::abs(f * c * std::exp(-h)) < threshold;
    }
  }
}

namespace {

// The real-harmonic transform of order l as a dense (2l+1) x packed_shell_size(l) matrix, row after
// row.
std::vector<double> harmonic_matrix(int l) {
  const int nc = packed_shell_size(l), ns = 2 * l + 1;
  std::vector<double> T(static_cast<std::size_t>(ns) * nc), unit(nc, 0.0), column(ns);
  for (int k = 0; k < nc; ++k) {
    unit[k] = 1;
    sph_transform(unit.data(), column.data(), l, 0);
    unit[k] = 0;
    for (int m = 0; m < ns; ++m) T[static_cast<std::size_t>(m) * nc + k] = column[m];
  }
  return T;
}

} // namespace

void ecp_projections(const basis_record& basis, int atom, const double Q[3], int top, int npts,
                     const double* radii, int order, double* out) {
  const int cols_per_point = (top + 1) * (top + 1), cols = npts * cols_per_point;
  const int first = basis.atom_first[atom];
  const std::int64_t out_slab =
      static_cast<std::int64_t>(basis.atom_first[atom + 1] - first) * cols;
  const int slabs = slab_count(order), nci = packed_count(top);
  const double* A = basis.positions + 3 * atom;
  const double D[3] = {A[0] - Q[0], A[1] - Q[1], A[2] - Q[2]};
  std::vector<std::vector<double>> channel_transform(top + 1);
  for (int lam = 0; lam <= top; ++lam) channel_transform[lam] = harmonic_matrix(lam);
  std::vector<double> work, half;
  kernel_scratch scratch;
  for (const shell_record* sh = basis.atom_shell[atom]; sh != basis.atom_shell[atom + 1]; ++sh) {
    const int L = sh->l, nce = packed_shell_size(L), nsb = 2 * L + 1;
    const std::int64_t slab = static_cast<std::int64_t>(nce) * nci;
    const std::vector<double> TL = harmonic_matrix(L);
    work.resize(slabs * slab);
    half.resize(static_cast<std::size_t>(nsb) * nci);
    for (int i = 0; i < npts; ++i) {
      projection_kernel(*sh, D, radii[i], top, order, work.data(), scratch);
      for (int sl = 0; sl < slabs; ++sl) {
        // The function's index first: half[M nci + ki] = sum_ke TL(M, ke) work(ke, ki).
        const double* w = work.data() + sl * slab;
        std::fill(half.begin(), half.end(), 0.0);
        for (int M = 0; M < nsb; ++M)
          for (int ke = 0; ke < nce; ++ke) {
            const double t = TL[static_cast<std::size_t>(M) * nce + ke];
            if (t == 0) continue;
            double* h = half.data() + static_cast<std::size_t>(M) * nci;
            const double* wk = w + ke * nci;
            for (int ki = 0; ki < nci; ++ki) h[ki] += t * wk[ki];
          }
        // Then the channel's: out(M, lam, m) = sum_k T_lam(m, k) half(M, off + k).
        for (int M = 0; M < nsb; ++M) {
          double* o = out + sl * out_slab +
                      static_cast<std::int64_t>(sh->first - first + M) * cols + i * cols_per_point;
          const double* h = half.data() + static_cast<std::size_t>(M) * nci;
          for (int lam = 0; lam <= top; ++lam) {
            const int nl = packed_shell_size(lam), off = packed_count(lam - 1);
            const double* T = channel_transform[lam].data();
            for (int m = 0; m < 2 * lam + 1; ++m) {
              double sum = 0;
              for (int k = 0; k < nl; ++k) sum += T[m * nl + k] * h[off + k];
              o[lam * lam + m] = sum;
            }
          }
        }
      }
    }
  }
}

namespace {

// For every centre with channels and every atom pair (a <= b) of it that passes both screens:
// visit(q, a, b, P, WP, cols) with the projections P[a] (per atom, `order` slabs of na x cols,
// function after function) and the weighted projections WP[a] (slab 0 of every kept atom times
// W, and with order 2 also slabs 1..3). All arrays of a centre live in one block of the pool,
// reused from centre to centre and written before they are read; centre_done(q), when given,
// follows the last pair of centre q. Collective.
using atom_arrays = std::vector<const double*>;
using pair_visit =
    std::function<void(int q, int a, int b, const atom_arrays& P, const atom_arrays& WP, int cols)>;

void semilocal_pairs(std::span<const ecp_entry> entries, const basis_record& basis, int order,
                     const pair_visit& visit, const std::function<void(int q)>& centre_done = {}) {
  const int atoms = basis.atoms;
  std::vector<int> skip(static_cast<std::size_t>(atoms) * atoms);
  if (mp_master()) ecp_pair_screen(entries, basis, screen_threshold, skip.data());
  mp_bcast(skip.data(), static_cast<std::int64_t>(skip.size()));
  double radii[ecp_radial_points], weights[ecp_radial_points];
  const int npts = ecp_radial_grid(mp_node(), mp_nodes(), radii, weights);
  const int slabs = slab_count(order), weighted = order >= 2 ? 4 : 1;
  int top = 0;
  for (const ecp_entry& e : entries) top = std::max(top, channels(e));
  const std::int64_t most_cols = std::int64_t{npts} * top * top;
  // W, |W| and the P and WP of all atoms of a centre.
  mem_array<double> store(std::int64_t{basis.nbasis} * most_cols * (slabs + weighted) +
                          2 * most_cols + 2);
  double* const W = store.data();
  double* const absW = W + most_cols + 1;
  double* const arrays = absW + most_cols + 1;
  std::vector<double> Mmax(static_cast<std::size_t>(atoms) * (most_cols + 1));
  atom_arrays P(atoms, nullptr), WP(atoms, nullptr);
  std::vector<double> est(static_cast<std::size_t>(atoms) * (atoms + 1) / 2);
  for (int q = 0; q < atoms; ++q) {
    const ecp_entry& e = entries[q];
    const int lmax = channels(e);
    if (lmax == 0) continue;
    const int cpp = lmax * lmax, cols = npts * cpp;
    const double* Q = basis.positions + 3 * q;
    const auto skipped = [&](int a) { return skip[static_cast<std::size_t>(q) * atoms + a] != 0; };
    // Channel weights.
    for (int i = 0; i < npts; ++i) {
      const double r = radii[i];
      for (int l = 0; l < lmax; ++l) {
        double u = 0;
        for (int j = 0; j < channel_terms(e, l); ++j) {
          const double ar2 = e.a[l][j] * r * r;
          if (ar2 > exponent_cutoff) continue;
          u += e.c[l][j] * std::pow(r, e.n[l][j]) * std::exp(-ar2);
        }
        for (int m = 0; m < 2 * l + 1; ++m) W[i * cpp + l * l + m] = four_pi * weights[i] * u;
      }
    }
    // Projections, weighted projections and the largest magnitudes per column and atom.
    double* next = arrays;
    for (int a = 0; a < atoms; ++a) {
      P[a] = WP[a] = nullptr;
      if (skipped(a)) continue;
      const int na = basis.atom_first[a + 1] - basis.atom_first[a];
      const std::size_t size = static_cast<std::size_t>(na) * cols;
      double* pa = next;
      double* wa = pa + slabs * size;
      next = wa + weighted * size;
      P[a] = pa;
      WP[a] = wa;
      double* ma = Mmax.data() + static_cast<std::size_t>(a) * (most_cols + 1);
      std::fill(ma, ma + cols, 0.0);
      if (cols == 0) continue;
      ecp_projections(basis, a, Q, lmax - 1, npts, radii, order, pa);
      for (int f = 0; f < na; ++f) {
        const double* pf = pa + static_cast<std::size_t>(f) * cols;
        for (int c = 0; c < cols; ++c) ma[c] = std::max(ma[c], std::abs(pf[c]));
      }
      for (int w = 0; w < weighted; ++w)
        for (int f = 0; f < na; ++f) {
          const std::size_t at = w * size + static_cast<std::size_t>(f) * cols;
          for (int c = 0; c < cols; ++c) wa[at + c] = pa[at + c] * W[c];
        }
    }
    // The pair estimates of this centre from the own points, summed over the nodes in one
    // reduction and broadcast, so that every node takes the same decisions.
    for (int c = 0; c < cols; ++c) absW[c] = std::abs(W[c]);
    std::fill(est.begin(), est.end(), 0.0);
    for (int b = 0; b < atoms; ++b) {
      if (skipped(b)) continue;
      const double* mb = Mmax.data() + static_cast<std::size_t>(b) * (most_cols + 1);
      for (int a = 0; a <= b; ++a) {
        if (skipped(a)) continue;
        const double* ma = Mmax.data() + static_cast<std::size_t>(a) * (most_cols + 1);
        double sum = 0;
        for (int c = 0; c < cols; ++c) sum += ma[c] * absW[c] * mb[c];
        est[packed_slot(b, a)] = sum;
      }
    }
    mp_sum(est.data(), static_cast<std::int64_t>(est.size()));
    mp_bcast(est.data(), static_cast<std::int64_t>(est.size()));
    for (int b = 0; b < atoms; ++b) {
      if (skipped(b)) continue;
      for (int a = 0; a <= b; ++a)
        if (!skipped(a) && est[packed_slot(b, a)] >= pair_estimate_threshold)
          visit(q, a, b, P, WP, cols);
    }
    if (centre_done) centre_done(q);
  }
}

// out[g + nb f] = sum over the own columns of x[f] y[g] for the na x nb function pairs (x and y
// function after function, cols values each).
void column_products(const double* x, const double* y, int na, int nb, int cols, double* out) {
  mat_mult_serial(y, x, out, nb, cols, na, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
}

// The packed density of node 0 on every node.
std::vector<double> density_everywhere(const basis_record& basis, const double* D) {
  std::vector<double> all(packed_size(basis.nbasis));
  if (mp_master()) std::copy(D, D + all.size(), all.begin());
  mp_bcast(all.data(), static_cast<std::int64_t>(all.size()));
  return all;
}

// dens[mu + nb nu] = D(mu on b, nu on a), halved on the diagonal block.
void density_block(const basis_record& basis, const std::vector<double>& D, int a, int b,
                   double* dens) {
  const int fa = basis.atom_first[a], na = basis.atom_first[a + 1] - fa;
  const int fb = basis.atom_first[b], nb = basis.atom_first[b + 1] - fb;
  for (int nu = 0; nu < na; ++nu)
    for (int mu = 0; mu < nb; ++mu)
      dens[mu + static_cast<std::size_t>(nb) * nu] =
          D[fb + mu >= fa + nu ? packed_slot(fb + mu, fa + nu) : packed_slot(fa + nu, fb + mu)] *
          (a == b ? 0.5 : 1.0);
}

void check_entries(const char* who, std::span<const ecp_entry> entries, const basis_record& basis) {
  if (!entries.empty() && static_cast<int>(entries.size()) != basis.atoms)
    mp_fatal("\n %s: %d potential entries for %d atoms\n", who, static_cast<int>(entries.size()),
             basis.atoms);
}

int top_channels(std::span<const ecp_entry> entries) {
  int top = 0;
  for (const ecp_entry& e : entries) top = std::max(top, channels(e));
  return top;
}

} // namespace

void ecp_integrals(std::span<const ecp_entry> entries, const basis_record& basis, double* matrix) {
  check_entries("ecp_integrals", entries, basis);
  timed_step timer(timer_integrals);
  if (top_channels(entries) == 0) return;
  const int maxf = basis.max_atom_functions;
  // The own points' share of every kept pair, summed over the nodes once at the end.
  std::vector<double> U(packed_size(basis.nbasis), 0.0);
  std::vector<double> block(static_cast<std::size_t>(maxf) * maxf);
  semilocal_pairs(entries, basis, 0,
                  [&](int, int a, int b, const atom_arrays& P, const atom_arrays& WP, int cols) {
                    const int fa = basis.atom_first[a], na = basis.atom_first[a + 1] - fa;
                    const int fb = basis.atom_first[b], nb = basis.atom_first[b + 1] - fb;
                    // block[mu + nb nu]: mu on b, nu on a.
                    column_products(P[a], WP[b], na, nb, cols, block.data());
                    for (int nu = 0; nu < na; ++nu)
                      for (int mu = 0; mu < nb; ++mu)
                        if (a != b || fa + nu <= fb + mu)
                          U[packed_slot(fb + mu, fa + nu)] +=
                              block[mu + static_cast<std::size_t>(nb) * nu];
                  });
  mp_sum(U.data(), static_cast<std::int64_t>(U.size()));
  if (mp_master())
    for (std::size_t k = 0; k < U.size(); ++k) matrix[k] += U[k];
}

void ecp_gradient(std::span<const ecp_entry> entries, const basis_record& basis, const double* D,
                  double* gradient) {
  check_entries("ecp_gradient", entries, basis);
  timed_step timer(timer_gradient);
  if (top_channels(entries) == 0) return;
  const std::vector<double> Dall = density_everywhere(basis, D);
  const int maxf = basis.max_atom_functions;
  const std::int64_t n3 = 3 * static_cast<std::int64_t>(basis.atoms);
  std::vector<double> g(n3, 0.0), dens(static_cast<std::size_t>(maxf) * maxf), X, Y;
  semilocal_pairs(entries, basis, 1,
                  [&](int q, int a, int b, const atom_arrays& P, const atom_arrays& WP, int cols) {
                    const int na = basis.atom_first[a + 1] - basis.atom_first[a];
                    const int nb = basis.atom_first[b + 1] - basis.atom_first[b];
                    const std::size_t sa = static_cast<std::size_t>(na) * cols,
                                      sb = static_cast<std::size_t>(nb) * cols;
                    density_block(basis, Dall, a, b, dens.data());
                    // 2 sum D(mu, nu) dP_nu . W P_mu = 2 dP_a . X with X(nu) = sum_mu (W P_mu)
                    // D(mu, nu), and 2 sum D(mu, nu) W P_nu . dP_mu = 2 dP_b . Y with Y(mu) =
                    // sum_nu (W P_nu) D(mu, nu).
                    X.resize(sa);
                    Y.resize(sb);
                    mat_mult_serial(WP[b], dens.data(), X.data(), cols, nb, na, mode_dense,
                                    mode_dense, mode_dense, 1.0, 0.0);
                    mat_mult_serial(WP[a], dens.data(), Y.data(), cols, na, nb, mode_dense,
                                    mode_transposed, mode_dense, 1.0, 0.0);
                    for (int x = 0; x < 3; ++x) {
                      const double ga = 2 * vec_dot(P[a] + (1 + x) * sa, X.data(), sa);
                      const double gb = 2 * vec_dot(P[b] + (1 + x) * sb, Y.data(), sb);
                      g[3 * a + x] += ga;
                      g[3 * b + x] += gb;
                      g[3 * q + x] -= ga + gb;
                    }
                  });
  mp_sum(g.data(), n3);
  if (mp_master())
    for (std::int64_t k = 0; k < n3; ++k) gradient[k] += g[k];
}

void ecp_1st_derivatives(std::span<const ecp_entry> entries, const basis_record& basis, int first,
                         int count, double* out) {
  if (first < 0 || count < 0 || first > basis.atoms - count)
    mp_fatal("\n ecp_1st_derivatives: atoms %d to %d are not all among the %d atoms\n", first + 1,
             first + count, basis.atoms);
  check_entries("ecp_1st_derivatives", entries, basis);
  timed_step timer(timer_1st);
  if (count == 0 || top_channels(entries) == 0) return;
  const auto in_range = [&](int k) { return k >= first && k < first + count; };
  const std::int64_t P0 = packed_size(basis.nbasis);
  // The blocks of all kept pairs of one centre, summed over the nodes in one reduction when
  // the centre is done. The pair list is the same on every node (same decisions).
  struct staged {
    int a, b;
    std::int64_t at;
  };
  std::vector<staged> pairs;
  std::vector<double> blocks;
  semilocal_pairs(
      entries, basis, 1,
      [&](int q, int a, int b, const atom_arrays& P, const atom_arrays& WP, int cols) {
        if (!in_range(a) && !in_range(b) && !in_range(q)) return;
        const int na = basis.atom_first[a + 1] - basis.atom_first[a];
        const int nb = basis.atom_first[b + 1] - basis.atom_first[b];
        const std::size_t sa = static_cast<std::size_t>(na) * cols,
                          sb = static_cast<std::size_t>(nb) * cols;
        const std::int64_t bs = static_cast<std::int64_t>(na) * nb,
                           at = static_cast<std::int64_t>(blocks.size());
        pairs.push_back({a, b, at});
        blocks.resize(at + 6 * bs);
        // Blocks x, y, z of the motion of a (dP_a W P_b), then of b (W P_a dP_b): [mu + nb nu].
        double* blk = blocks.data() + at;
        for (int x = 0; x < 3; ++x) {
          column_products(P[a] + (1 + x) * sa, WP[b], na, nb, cols, blk + x * bs);
          column_products(WP[a], P[b] + (1 + x) * sb, na, nb, cols, blk + (3 + x) * bs);
        }
      },
      [&](int q) {
        if (pairs.empty()) return;
        mp_sum(blocks.data(), static_cast<std::int64_t>(blocks.size()));
        if (mp_master())
          for (const staged& pr : pairs) {
            const int a = pr.a, b = pr.b;
            const int fa = basis.atom_first[a], na = basis.atom_first[a + 1] - fa;
            const int fb = basis.atom_first[b], nb = basis.atom_first[b + 1] - fb;
            const std::int64_t bs = static_cast<std::int64_t>(na) * nb;
            const auto add = [&](int k, int which, double sign) {
              for (int x = 0; x < 3; ++x) {
                double* m = out + (3 * (k - first) + x) * P0;
                const double* blk = blocks.data() + pr.at + (3 * which + x) * bs;
                for (int nu = 0; nu < na; ++nu)
                  for (int mu = 0; mu < nb; ++mu)
                    if (a != b || fa + nu <= fb + mu)
                      m[packed_slot(fb + mu, fa + nu)] +=
                          sign * blk[mu + static_cast<std::size_t>(nb) * nu];
              }
            };
            if (in_range(a)) add(a, 0, 1.0);
            if (in_range(b)) add(b, 1, 1.0);
            if (in_range(q)) {
              add(q, 0, -1.0);
              add(q, 1, -1.0);
            }
          }
        pairs.clear();
        blocks.clear();
      });
}

void ecp_2nd_derivatives(std::span<const ecp_entry> entries, const basis_record& basis,
                         const double* D, double* hessian) {
  check_entries("ecp_2nd_derivatives", entries, basis);
  timed_step timer(timer_2nd);
  if (top_channels(entries) == 0) return;
  const std::vector<double> Dall = density_everywhere(basis, D);
  const int maxf = basis.max_atom_functions;
  const std::int64_t n3 = 3 * static_cast<std::int64_t>(basis.atoms);
  std::vector<double> h(packed_size(n3), 0.0), dens(static_cast<std::size_t>(maxf) * maxf), X, Y[4];
  semilocal_pairs(entries, basis, 2,
                  [&](int q, int a, int b, const atom_arrays& P, const atom_arrays& WP, int cols) {
                    const int na = basis.atom_first[a + 1] - basis.atom_first[a];
                    const int nb = basis.atom_first[b + 1] - basis.atom_first[b];
                    const std::size_t sa = static_cast<std::size_t>(na) * cols,
                                      sb = static_cast<std::size_t>(nb) * cols;
                    density_block(basis, Dall, a, b, dens.data());
                    // As in the gradient: X(nu) = sum_mu (W P_mu) D(mu, nu) meets the second
                    // derivatives of the functions of a, Y_0(mu) = sum_nu (W P_nu) D(mu, nu) those
                    // of b, and Y_j(mu) = sum_nu (W dP_nu/dA_j) D(mu, nu) the first derivatives of
                    // b.
                    X.resize(sa);
                    mat_mult_serial(WP[b], dens.data(), X.data(), cols, nb, na, mode_dense,
                                    mode_dense, mode_dense, 1.0, 0.0);
                    for (int j = 0; j < 4; ++j) {
                      Y[j].resize(sb);
                      mat_mult_serial(WP[a] + j * sa, dens.data(), Y[j].data(), cols, na, nb,
                                      mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
                    }
                    double v[21];
                    for (int k = 0; k < 6; ++k) {
                      v[k] = 2 * vec_dot(P[a] + (4 + k) * sa, X.data(), sa);
                      v[6 + k] = 2 * vec_dot(P[b] + (4 + k) * sb, Y[0].data(), sb);
                    }
                    for (int i = 0; i < 3; ++i)
                      for (int j = 0; j < 3; ++j)
                        v[12 + 3 * i + j] = 2 * vec_dot(P[b] + (1 + i) * sb, Y[1 + j].data(), sb);
                    hess_add_3c(h.data(), v, 3 * a, 3 * b, 3 * q);
                  });
  mp_sum(h.data(), static_cast<std::int64_t>(h.size()));
  if (mp_master())
    for (std::size_t k = 0; k < h.size(); ++k) hessian[k] += h[k];
}

} // namespace molvane
