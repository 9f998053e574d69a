/*
 * Samples an electron density on a box of regularly spaced points aligned with the molecule's
 * principal axes and prints five functions of it per point. The driver loads molecule, basis and
 * density on node 0 and broadcasts them, so that the nodes agree on the box and on the split of
 * points. For each point the basis functions of nearby atoms are evaluated into reusable buffers,
 * contracted with fit coefficients or a density matrix into an 11-entry record, and reduced to the
 * printed values. The shell extents must be set before any point is evaluated, because they decide
 * which atoms contribute.
 */
#include "dft/xc_integration/density_plot.h"

#include "chem/molecule.h"
#include "dft/grid/basis_values.h"
#include "linalg/jacobi.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;
// Used both for counting steps and for placing points, so the two stay consistent when it changes.
constexpr double plot_step = 0.005;
// Basis values component -> point record position (value, x, y, z, xx, yy, zz, xy, xz, yz to
// value, x, y, z, xx, xy, yy, xz, yz, zz).
constexpr int record_of_component[10] = {0, 1, 2, 3, 4, 6, 9, 5, 7, 8};

// h / 0.005 truncated toward zero, the quotient taken in extended precision so that 8.0 gives
// 1599 (0.005 as a double lies slightly above 0.005). Kept in extended precision: atoms far
// apart give counts beyond any integer type, which the point limit refuses before conversion.
long double step_count(double h) {
  return std::trunc(static_cast<long double>(h) / static_cast<long double>(plot_step));
}

// Appends " %14.7e" of x to `line`: std::to_chars gives printf's correctly rounded digits at a
// fraction of its cost, which matters for millions of plot lines.
void append_e14_7(std::string& line, double x) {
  // The longest finite result, such as -1.2345678e-308, has 15 characters.
  char text[40];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, x, std::chars_format::scientific, 7);
  const std::size_t length = error == std::errc() ? static_cast<std::size_t>(end - text) : 0;
  // Right-aligns to 14 columns after one separating space: 1.0000000e+00 has 13 characters and
  // gets two spaces, its negative has 14 and gets one. A 15-character number still gets one space,
  // so columns widen but never run together.
  line.append(length < 14 ? 15 - length : 1, ' ');
  line.append(text, length);
}

// The atoms whose squared extent reaches the point, ended by -1; returns the count.
int reaching_atoms(const basis_record& basis, const double* p, int* list) {
  // The list needs room for atoms + 1 entries, since every atom may reach the point and the
  // terminator follows.
  int n = 0;
  for (int a = 0; a < basis.atoms; ++a) {
    const double* r = basis.positions + 3 * a;
    const double dx = p[0] - r[0], dy = p[1] - r[1], dz = p[2] - r[2];
    if (dx * dx + dy * dy + dz * dz <= basis.atom_extent[a]) list[n++] = a;
  }
  list[n] = -1;
  return n;
}

// Fills `w` for one point and returns how many functions were listed; entry a of w.functions owns
// the ten doubles from w.values + 10 a. The span lengths repeat the allocations in the
// plot_point_buffers constructor, so change both together.
int point_values(const basis_record& basis, const double* p, plot_point_buffers& w) {
  reaching_atoms(basis, p, w.atoms);
  const i64 n = basis.nbasis;
  return grid_basis_values_d2(basis, p, w.atoms, std::span<double>(w.values, 10 * n + 10),
                              std::span<int>(w.functions, n + 1),
                              std::span<int>(w.starts, i64{basis.atoms} + 1));
}

// The five printed functions of a point record.
void plot_functions(const double* q, bool fitted, double* f) {
  const double rho = q[0];
  f[0] = rho;
  f[1] = f[2] = f[3] = f[4] = 0.0;
  // Written as a negated comparison so that a NaN density also leaves the other four columns at 0,
  // and the negative powers below never see zero.
  if (!(rho > 0.0)) return;
  const double gx = q[1], gy = q[2], gz = q[3];
  const double g2 = gx * gx + gy * gy + gz * gz;
  const double xx = q[4], xy = q[5], yy = q[6], xz = q[7], yz = q[8], zz = q[9];
  // Hessian times gradient, with the symmetric matrix expanded from its packed entries; its dot
  // product with the gradient gives f[3].
  const double hg[3] = {xx * gx + xy * gy + xz * gz, xy * gx + yy * gy + yz * gz,
                        xz * gx + yz * gy + zz * gz};
  f[1] = std::sqrt(g2) * std::pow(rho, -4.0 / 3.0);
  f[2] = (xx + yy + zz) * std::pow(rho, -5.0 / 3.0);
  f[3] = (gx * hg[0] + gy * hg[1] + gz * hg[2]) * std::pow(rho, -13.0 / 3.0);
  if (!fitted) f[4] = g2 / (rho * q[10] + 1e-30);
}

} // namespace

void prop_principal_axes(const double* points, double* centre, double* axes, double* half,
                         int count) {
  double c[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < 3; ++k) c[k] += points[3 * i + k];
  // With no points the divisor is 1, which leaves the mean at the origin instead of dividing by
  // zero.
  for (double& x : c) x /= count > 0 ? count : 1;
  double t[6] = {0, 0, 0, 0, 0, 0}; // packed xx, xy, yy, xz, yz, zz
  for (int i = 0; i < count; ++i) {
    const double dx = points[3 * i] - c[0], dy = points[3 * i + 1] - c[1],
                 dz = points[3 * i + 2] - c[2];
    t[0] += dy * dy + dz * dz;
    t[2] += dx * dx + dz * dz;
    t[5] += dx * dx + dy * dy;
    t[1] -= dx * dy;
    t[3] -= dx * dz;
    t[4] -= dy * dz;
  }
  double e[3];
  jacobi(t, axes, e, 3, 0);
  // Starting from 0 loses nothing: displacements from the mean sum to zero, so their projections
  // lie on both sides of 0 or all vanish.
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < 3; ++k) {
      double p = 0.0;
      for (int x = 0; x < 3; ++x) p += (points[3 * i + x] - c[x]) * axes[3 * k + x];
      lo[k] = std::min(lo[k], p);
      hi[k] = std::max(hi[k], p);
    }
  for (int k = 0; k < 3; ++k) {
    half[k] = (hi[k] - lo[k]) / 2;
    // Moves from the mean to the middle of the box. Projections from -1 to 3 give a half-extent of
    // 2 and a shift of +1 along that axis. Changing c here is harmless to the later axes because
    // all bounds are already taken.
    for (int x = 0; x < 3; ++x) c[x] += (hi[k] + lo[k]) / 2 * axes[3 * k + x];
  }
  std::copy(c, c + 3, centre);
}

// Works in two passes: the first contracts D with each function's value and gradient, at a cost
// quadratic in `count`; the second combines those products with the values and derivatives in
// linear time.
void prop_density_at_point(double& rho, double* gradient, double* hessian, double* tau,
                           const double* D, const double* values, const int* functions, int count) {
  // second-derivative component of the pair (c, d) among the 10 basis values
  constexpr int second[3][3] = {{4, 7, 8}, {7, 5, 9}, {8, 9, 6}};
  mem_array<double> dv(4 * i64{count} + 1); // D phi, D phi_x, D phi_y, D phi_z per function
  for (int a = 0; a < count; ++a) {
    const i64 mu = functions[a];
    double s[4] = {0, 0, 0, 0};
    for (int b = 0; b < count; ++b) {
      const i64 nu = functions[b];
      // D stores the lower triangle by rows, so the larger index must select the row whatever
      // order the functions are listed in: the pair (2, 1) and the pair (1, 2) both read entry
      // 2*3/2 + 1 = 4.
      const double d = mu >= nu ? D[mu * (mu + 1) / 2 + nu] : D[nu * (nu + 1) / 2 + mu];
      const double* v = values + 10 * i64{b};
      for (int k = 0; k < 4; ++k) s[k] += d * v[k];
    }
    for (int k = 0; k < 4; ++k) dv[4 * i64{a} + k] = s[k];
  }
  double r = 0.0, g[3] = {0, 0, 0}, h[3][3] = {}, t = 0.0;
  for (int a = 0; a < count; ++a) {
    const double* v = values + 10 * i64{a};
    const double* w = dv.data() + 4 * i64{a};
    r += v[0] * w[0];
    for (int c = 0; c < 3; ++c) {
      g[c] += 2.0 * v[1 + c] * w[0];
      t += v[1 + c] * w[1 + c];
      // Only d <= c is accumulated, since the symmetry of D makes the summed Hessian symmetric. A
      // single term is not symmetric in c and d; only the sum over all functions is.
      for (int d = 0; d <= c; ++d) h[c][d] += 2.0 * (v[second[c][d]] * w[0] + v[1 + c] * w[1 + d]);
    }
  }
  rho = r;
  std::copy(g, g + 3, gradient);
  hessian[0] = h[0][0];
  hessian[1] = h[1][0];
  hessian[2] = h[1][1];
  hessian[3] = h[2][0];
  hessian[4] = h[2][1];
  hessian[5] = h[2][2];
  if (tau) *tau = t;
}

plot_point_buffers::plot_point_buffers(const basis_record& basis) {
  const i64 n = basis.nbasis, atoms = basis.atoms;
  // Sizes are in bytes: ten doubles per function plus ten spare, and 4-byte ints with one extra
  // entry per list.
  values = static_cast<double*>(mem_alloc(8 * (10 * n + 10)));
  functions = static_cast<int*>(mem_alloc(4 * (n + 1)));
  starts = static_cast<int*>(mem_alloc(4 * (atoms + 1)));
  this->atoms = static_cast<int*>(mem_alloc(4 * (atoms + 1)));
}

plot_point_buffers::~plot_point_buffers() {
  mem_free(atoms);
  mem_free(starts);
  mem_free(functions);
  mem_free(values);
}

// The density is linear in the coefficients, so one weighted sum serves the value and all nine
// derivatives. If no atom reaches the point, the record is all zeros.
void grid_plot_point_fit(const basis_record& basis, const double* coefficients, const double* point,
                         double* out, plot_point_buffers& work) {
  const int m = point_values(basis, point, work);
  double s[10] = {};
  for (int a = 0; a < m; ++a) {
    const double c = coefficients[work.functions[a]];
    const double* v = work.values + 10 * i64{a};
    for (int k = 0; k < 10; ++k) s[k] += c * v[k];
  }
  // Reorders from basis-value order to record order; for example component 5, yy, lands in entry
  // 6.
  for (int k = 0; k < 10; ++k) out[record_of_component[k]] = s[k];
  out[10] = 0.0;
}

void grid_plot_point_matrix(const basis_record& basis, const double* D, const double* point,
                            double* out, plot_point_buffers& work) {
  const int m = point_values(basis, point, work);
  // The four output slices tile the record: density at 0, gradient at 1 to 3, Hessian at 4 to 9, t
  // at 10.
  prop_density_at_point(out[0], out + 1, out + 4, out + 10, D, work.values, work.functions, m);
}

void grid_density_plot(std::string_view molecule_name, std::string_view basis_name,
                       std::string_view first, std::string_view second, int mode) {
  timer("plot", '0');
  timer("plot", '-');
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, molecule_name));
  const pool_ptr<basis_record> basis(basis_load(true, basis_name, *mol));
  basis_shell_extents(*basis, 1e-20);
  const bool fitted = mode == 1;
  const i64 n = basis->nbasis;
  const i64 size = fitted ? n : n * (n + 1) / 2;
  // The second half holds the second fit vector until it is added to the first; only the first
  // `size` entries are broadcast.
  mem_array<double> data(2 * size + 1);
  if (master) {
    dic_read(first, 0, data.data(), 8 * size);
    if (fitted) {
      dic_read(second, 0, data.data() + size, 8 * size);
      for (i64 i = 0; i < size; ++i) data[i] += data[size + i];
    }
  }
  mp_bcast(data.data(), size);

  double box[15] = {}; // centre, axes, half-extents
  const int atoms = mol->atoms;
  if (master) {
    if (atoms > 1) {
      prop_principal_axes(mol->xyz, box, box + 3, box + 12, atoms);
      for (int k = 0; k < 3; ++k)
        if (box[12 + k] > 0.0) box[12 + k] += 2.0;
    } else {
      // A single atom has no principal axes, so unit axes are set, and the two zero half-extents
      // reduce the box to a line.
      box[3] = box[7] = box[11] = 1.0;
      box[12] = 8.0;
    }
  }
  // Every node must derive the same step counts, because the collective refusal below and the
  // block sizes depend on them.
  mp_bcast(box, 15);
  const double* centre = box;
  const double* axis = box + 3;
  const long double steps[3] = {step_count(box[12]), step_count(box[13]), step_count(box[14])};
  const long double points = (2 * steps[0] + 1) * (2 * steps[1] + 1) * (2 * steps[2] + 1);
  // Half-extents of 1 along all three axes already give 399^3, about 63.5 million points. The
  // negated test also refuses a NaN count.
  if (!(points <= plot_point_limit))
    mp_fatal_collective(" density plot: nx=%.0Lf ny=%.0Lf nz=%.0Lf give %.0Lf points, more than "
                        "%lld; PLOT is refused\n",
                        steps[0], steps[1], steps[2], points, plot_point_limit);
  // Each factor of the product is at least 1, so passing the limit also bounds each count and
  // makes it fit an int.
  const int nx = static_cast<int>(steps[0]), ny = static_cast<int>(steps[1]),
            nz = static_cast<int>(steps[2]);
  const i64 row = 2 * i64{nx} + 1;
  if (master) {
    std::printf("\n DeNSiTy PLoT:\n");
    std::printf("f># nx=%d ny=%d nz=%d nf=%d\n", nx, ny, nz, 5);
    std::fflush(stdout);
  }

  // Rows of a plane are computed and summed in blocks of at most about 10^5 points.
  const i64 block_rows = std::max<i64>(1, 100000 / row);
  // Five doubles per point. With nx = 1599 a row has 3199 points and a block 31 rows, 99169
  // points; a row longer than 100000 points forms a block by itself.
  mem_array<double> buffer(5 * row * block_rows + 1);
  plot_point_buffers work(*basis);
  const int node = mp_node(), nodes = mp_nodes();
  // For one atom only the half-line from i = 0 is computed and printed; the buffer keeps its full
  // row layout, so the same offsets apply.
  const int i_first = atoms == 1 ? 0 : -nx;
  double q[11], f[5];
  std::string text; // node 0: the f> lines of one block
  for (int k = -nz; k <= nz; ++k)
    for (int j0 = -ny; j0 <= ny; j0 += static_cast<int>(block_rows)) {
      const int j1 = static_cast<int>(std::min<i64>(ny, j0 + block_rows - 1));
      const i64 count = 5 * row * (j1 - j0 + 1);
      // Clearing is required for the sum: each node writes only its own points, and values left
      // from the previous block would be added in.
      std::fill(buffer.data(), buffer.data() + count, 0.0);
      for (int j = j0; j <= j1; ++j)
        for (int i = i_first; i <= nx; ++i) {
          // Deals columns of i in turn; adding nx keeps the remainder non-negative. With three
          // nodes, node 0 takes i = -nx, -nx + 3 and so on.
          if ((i + nx) % nodes != node) continue;
          double p[3];
          for (int x = 0; x < 3; ++x)
            p[x] = centre[x] + plot_step * (i * axis[x] + j * axis[3 + x] + k * axis[6 + x]);
          if (fitted)
            grid_plot_point_fit(*basis, data.data(), p, q, work);
          else
            grid_plot_point_matrix(*basis, data.data(), p, q, work);
          plot_functions(q, fitted, f);
          std::copy(f, f + 5, buffer.data() + 5 * ((j - j0) * row + i + nx));
        }
      mp_sum(buffer.data(), count);
      // Other nodes may skip ahead only after the sum, in which every node takes part for every
      // block.
      if (!master) continue;
      text.clear();
      for (int j = j0; j <= j1; ++j)
        for (int i = i_first; i <= nx; ++i) {
          const double* v = buffer.data() + 5 * ((j - j0) * row + i + nx);
          text += "f>";
          for (int c = 0; c < 5; ++c) append_e14_7(text, v[c]);
          text += '\n';
        }
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
  timer("plot", '+');
  timer("plot", 'r');
}

} // namespace molvane
