/*
 * Keeps the per-structure records of a chain apart by numbered suffixes, puts structures into a
 * common position and orientation, and fills a chain between two end structures. Interpolation
 * builds on alignment: each structure is made from internal coordinates, superposed on its
 * predecessor, and only then is their weighted distance measured. Those distances drive an
 * iteration that shifts the path parameters until neighbours are equally spaced. Coordinates are
 * changed in place throughout, and weights come three per atom, one for each Cartesian component.
 */
#include "geometry/paths/path_store.h"

#include "chem/print.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "coordinates/ic_bmatrix.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_list.h"
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr int superposition_limit = 512;
constexpr int interpolation_limit = 24;

std::string suffixed(std::string_view name, const char* suffix) {
  return std::string(name) + suffix;
}

// Copies `record` to its copy with the save suffix, then its load copy back
// to it; `count` doubles each, through `buffer`.
void swap_record(std::string_view record, const char* save, const char* load, double* buffer,
                 i64 count) {
  // The save has to come before the load, because the last write replaces the current contents.
  // With equal suffixes the record gets back what it held.
  dic_read(record, 0, buffer, 8 * count);
  dic_write(suffixed(record, save), 0, buffer, 8 * count);
  dic_read(suffixed(record, load), 0, buffer, 8 * count);
  dic_write(record, 0, buffer, 8 * count);
}

// The block returned by grid_read belongs to this function, which frees it once the copy is
// written.
void copy_grid(std::string_view from, std::string_view to) {
  grid_record* grid = grid_read(false, from);
  grid_write(to, *grid);
  mem_free(grid);
}

// Superposition of x on r (N x 3 each, one weight per atom at w[3a]);
// returns true when the step fell below 1e-10.
bool superpose(const double* r, double* x, const double* w, int atoms, bool print) {
  double total = 0.0, shift[3] = {0, 0, 0}, centre[3] = {0, 0, 0};
  for (int a = 0; a < atoms; ++a) {
    const double wa = w[3 * a];
    total += wa;
    for (int t = 0; t < 3; ++t) {
      shift[t] += wa * (x[3 * a + t] - r[3 * a + t]);
      centre[t] += wa * r[3 * a + t];
    }
  }
  // Removing the weighted mean displacement brings both centroids together. The rotations below
  // turn about the centroid of r, so little is left for the shifts to do. The weights must not sum
  // to zero.
  for (int a = 0; a < atoms; ++a)
    for (int t = 0; t < 3; ++t) x[3 * a + t] -= shift[t] / total;
  for (double& c : centre) c /= total;

  for (int it = 0; it < superposition_limit; ++it) {
    // With d the weighted squared distance, g is half its gradient and h the packed Gauss-Newton
    // matrix, both in six parameters: three rotations about `centre`, then three shifts.
    double d = 0.0, g[6] = {0, 0, 0, 0, 0, 0}, h[21] = {};
    for (int a = 0; a < atoms; ++a) {
      const double wa = w[3 * a];
      const double u[3] = {x[3 * a] - centre[0], x[3 * a + 1] - centre[1],
                           x[3 * a + 2] - centre[2]};
      const double e[3] = {x[3 * a] - r[3 * a], x[3 * a + 1] - r[3 * a + 1],
                           x[3 * a + 2] - r[3 * a + 2]};
      d += wa * (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
      // Row k is the derivative of an atom's position by parameter k at zero. Order and signs must
      // match the rotations applied at the end of the pass: the first row, (u1, -u0, 0), belongs
      // to x1 = c1 u0 + s1 u1 and y1 = c1 u1 - s1 u0.
      const double j[6][3] = {{u[1], -u[0], 0}, {u[2], 0, -u[0]}, {0, u[2], -u[1]},
                              {1, 0, 0},        {0, 1, 0},        {0, 0, 1}};
      for (int k = 0; k < 6; ++k) {
        g[k] += wa * (e[0] * j[k][0] + e[1] * j[k][1] + e[2] * j[k][2]);
        for (int l = 0; l <= k; ++l)
          h[packed_slot(k, l)] += wa * (j[k][0] * j[l][0] + j[k][1] * j[l][1] + j[k][2] * j[l][2]);
      }
    }
    double vectors[36], values[6], s[6] = {0, 0, 0, 0, 0, 0};
    jacobi(h, vectors, values, 6, 0);
    for (int k = 0; k < 6; ++k) {
      // A motion that moves no atom has a zero eigenvalue, such as turning a linear molecule about
      // its own axis. Leaving it out avoids the division by zero and adds no arbitrary rotation.
      if (std::fabs(values[k]) < 1e-12) continue;
      const double* v = vectors + 6 * k;
      vec_axpy(s, v, -vec_dot(g, v, 6) / values[k], 6);
    }
    double smax = vec_max_abs(s, 6);
    if (print)
      std::printf(" iter %3d: d = %16.12lf, g = %16.12lf, x = %16.12lf\n", it, std::sqrt(d),
                  vec_max_abs(g, 6), smax);
    // The test looks at the step before it is shortened or applied, so x stays as the previous
    // pass left it.
    if (smax < 1e-10) return true;
    // Long steps leave the range where the linearised rotation holds. The whole vector is scaled,
    // which keeps its direction: a largest component of 0.4 multiplies all six by 0.25.
    if (smax > 0.1) {
      vec_scale(s, 0.1 / smax, 6);
      smax = 0.1;
    }
    // Full sines and cosines are used instead of the linear form, so every pass is a rigid motion
    // and bond lengths do not drift.
    const double c1 = std::cos(s[0]), s1 = std::sin(s[0]);
    const double c2 = std::cos(s[1]), s2 = std::sin(s[1]);
    const double c3 = std::cos(s[2]), s3 = std::sin(s[2]);
    for (int a = 0; a < atoms; ++a) {
      double* p = x + 3 * a;
      const double u[3] = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
      const double x1 = c1 * u[0] + s1 * u[1];
      const double y1 = c1 * u[1] - s1 * u[0];
      const double x2 = c2 * x1 + s2 * u[2];
      const double z1 = c2 * u[2] - s2 * x1;
      const double y2 = c3 * y1 + s3 * z1;
      const double z2 = c3 * z1 - s3 * y1;
      p[0] = centre[0] + s[3] + x2;
      p[1] = centre[1] + s[4] + y2;
      p[2] = centre[2] + s[5] + z2;
    }
  }
  return false;
}

// Moves the weighted centroid to the origin and turns the structure into the eigenvectors of its
// inertia tensor, printing the intermediate matrices.
void principal_axes(double* x, const double* w, int atoms) {
  double sum[3] = {0, 0, 0}, total = 0.0;
  for (int a = 0; a < atoms; ++a) {
    total += w[3 * a];
    for (int t = 0; t < 3; ++t) sum[t] += w[3 * a] * x[3 * a + t];
  }
  std::printf("d:\n");
  print_matrix(sum, 1, 3);
  for (int a = 0; a < atoms; ++a)
    for (int t = 0; t < 3; ++t) x[3 * a + t] -= sum[t] / total;

  // Packed lower triangle in the order xx, xy, yy, xz, yz, zz.
  double tensor[6] = {0, 0, 0, 0, 0, 0};
  for (int a = 0; a < atoms; ++a) {
    const double wa = w[3 * a], px = x[3 * a], py = x[3 * a + 1], pz = x[3 * a + 2];
    tensor[0] += wa * (py * py + pz * pz);
    tensor[1] -= wa * px * py;
    tensor[2] += wa * (pz * pz + px * px);
    tensor[3] -= wa * px * pz;
    tensor[4] -= wa * py * pz;
    tensor[5] += wa * (px * px + py * py);
  }
  std::printf("H:\n");
  print_matrix(tensor, 3, 0);

  double e[9], values[3];
  jacobi(tensor, e, values, 3, 0);
  double* e1 = e;
  double* e2 = e + 3;
  double* e3 = e + 6;
  // Axes are ordered by their overlap with x, then y, not by eigenvalue, and their signs are
  // chosen to point along the old axes. A structure already lying along its principal axes thus
  // keeps its orientation: eigenvectors (0,1,0), (1,0,0), (0,0,1) are swapped back to the
  // identity.
  if (std::fabs(e2[0]) > std::fabs(e1[0])) vec_swap(e1, e2, 3);
  if (std::fabs(e3[0]) > std::fabs(e1[0])) vec_swap(e1, e3, 3);
  if (std::fabs(e3[1]) > std::fabs(e2[1])) vec_swap(e2, e3, 3);
  if (e1[0] < 0.0) vec_scale(e1, -1.0, 3);
  if (e2[1] < 0.0) vec_scale(e2, -1.0, 3);
  if (e3[2] < 0.0) vec_scale(e3, -1.0, 3);
  // A left-handed frame would mirror the structure (every torsion changes
  // sign): the third axis is then turned round.
  const double det = e3[0] * (e1[1] * e2[2] - e1[2] * e2[1]) -
                     e3[1] * (e1[0] * e2[2] - e1[2] * e2[0]) +
                     e3[2] * (e1[0] * e2[1] - e1[1] * e2[0]);
  if (det < 0.0) vec_scale(e3, -1.0, 3);
  print_matrix(e, 3, 3);

  for (int a = 0; a < atoms; ++a) {
    double* p = x + 3 * a;
    // All three projections are taken before p is overwritten, since each needs the old position.
    const double v[3] = {vec_dot(e1, p, 3), vec_dot(e2, p, 3), vec_dot(e3, p, 3)};
    p[0] = v[0], p[1] = v[1], p[2] = v[2];
  }
}

} // namespace

// Stores the current orbitals and grid under suffix `save` and makes those under `load` current;
// save = 3 gives ":003". Nodes other than the master return at once. Orbitals are skipped without
// basis functions, and the cb and eb records take part only when `closed` is zero.
void path_swap_structure_records(int save, int load) {
  if (!mp_master()) return;
  char save_suffix[16], load_suffix[16];
  std::snprintf(save_suffix, sizeof save_suffix, ":%03d", save);
  std::snprintf(load_suffix, sizeof load_suffix, ":%03d", load);
  std::printf("\n inam=%s jnam=%s\n", save_suffix, load_suffix);

  const i64 n = dic_get(rec::nbasis);
  if (n > 0) {
    const int closed = dic_get(rec::closed);
    mem_array<double> buffer(n * n + n);
    swap_record(rec::orbitals_ca.name, save_suffix, load_suffix, buffer.data(), n * n);
    swap_record(rec::orbitals_ea.name, save_suffix, load_suffix, buffer.data(), n);
    if (closed == 0) {
      swap_record(rec::orbitals_cb.name, save_suffix, load_suffix, buffer.data(), n * n);
      swap_record(rec::orbitals_eb.name, save_suffix, load_suffix, buffer.data(), n);
    }
  }
  if (dic_get(rec::grid) != 0) {
    const std::string_view grid = rec::grid_record.name;
    copy_grid(grid, suffixed(grid, save_suffix));
    copy_grid(suffixed(grid, load_suffix), grid);
  }
}

// A null reference selects the principal axes, otherwise the structure is superposed on the
// reference. Running out of steps is only reported, and the structure keeps the position reached.
void path_align_structure(const double* reference, double* structure, const double* weights,
                          int atoms) {
  if (reference == nullptr) {
    principal_axes(structure, weights, atoms);
    return;
  }
  if (!superpose(reference, structure, weights, atoms, true))
    std::printf(" superposition not converged after %d steps\n", superposition_limit);
}

void path_superpose_quiet(const double* reference, double* structure, const double* weights,
                          int atoms) {
  superpose(reference, structure, weights, atoms, false);
}

// Only the first and last of the m structures are read as input; m must be at least 2. The inner
// ones are overwritten, and the last is rebuilt too, so that it joins on to its neighbour in
// orientation. With k = 0 the coordinate list is generated here.
void path_interpolate_chain(double* chain, const double* weights, const int* z,
                            const ic_record* list, int nx, int m, int k) {
  const int atoms = nx / 3;
  const i64 n = nx;
  double* first = chain;
  double* last = chain + static_cast<i64>(m - 1) * n;

  // The coordinates of both ends when none are given.
  std::unique_ptr<mem_array<ic_record>> generated;
  // Declared at function level because `list` points into it until the end.
  if (k == 0) {
    generated = std::make_unique<mem_array<ic_record>>(64 * n + 1);
    k = ic_build_coordinates_pair(generated->data(), first, last, z, atoms,
                                  static_cast<int>(64 * n));
    list = generated->data();
  }
  const int inner = m - 2;
  const i64 mm = inner > 0 ? inner : 0;
  // One block holds all work arrays. Its size must equal the sum of the pieces cut from it below,
  // so a change to one needs the same change to the other.
  mem_array<double> work(static_cast<i64>(m) * k + 2 * static_cast<i64>(k) +
                         ic_block_size * static_cast<i64>(k) + k + 4 * static_cast<i64>(m) +
                         3 * mm * mm + mm + static_cast<i64>(m) * n + n);
  double* q = work.data();                                        // M x K internal values
  double* w = q + static_cast<i64>(m) * k;                        // coordinate weights
  double* blocks = w + k;                                         // first-derivative blocks
  double* reached = blocks + ic_block_size * static_cast<i64>(k); // values at a structure
  double* dr = reached + k;
  double* s = dr + k;             // parameters
  double* spacing = s + m;        // squared spacings
  double* delta = spacing + m;    // spacing differences
  double* u = delta + m;          // update
  double* jac = u + m;            // inner x inner, column-major
  double* normal = jac + mm * mm; // packed inner x inner
  double* vectors = normal + mm * mm;
  double* values = vectors + mm * mm;
  double* grad = values + mm;                 // spacing gradients, M x 3N
  double* t = grad + static_cast<i64>(m) * n; // Cartesian work vector

  path_align_structure(nullptr, first, weights, atoms);
  ic_fill_by_type(list, w, 1.0, 0.125, 0.03125);
  double* q0 = q;
  double* qn = q + static_cast<i64>(m - 1) * k;
  ic_evaluate(list, first, q0, nullptr, nullptr);
  ic_evaluate(list, last, qn, nullptr, nullptr);
  // Torsions are periodic, so a plain difference may go the long way round: from 170 to -170
  // degrees it is -340, while adding a full turn gives 20. The wrap must precede every use of dr.
  for (int c = 0; c < k; ++c) dr[c] = qn[c] - q0[c];
  ic_wrap_torsions(list, dr);
  const ic_column columns[3] = {{"R0", q0, true}, {"RN", qn, true}, {"dR", dr, true}};
  print_internal_coordinates(k, reinterpret_cast<const std::int32_t*>(list), columns);

  // Evenly spread start; m = 5 gives 0, 0.25, 0.5, 0.75, 1. The updates touch only the inner
  // entries, so the ends stay at 0 and 1.
  for (int i = 0; i < m; ++i) s[i] = static_cast<double>(i) / (m - 1);
  double dmax = 0.0;
  bool converged = false;
  for (int it = 0; it < interpolation_limit; ++it) {
    spacing[0] = 0.0;
    // Runs upwards because each structure is aligned on the one before it, which must already be
    // in its final place for this pass.
    for (int i = 1; i < m; ++i) {
      double* qi = q + static_cast<i64>(i) * k;
      for (int c = 0; c < k; ++c) qi[c] = q0[c] + s[i] * dr[c];
      double* xi = chain + static_cast<i64>(i) * n;
      const double* prev = xi - n;
      // The first pass starts each back-transformation from the finished neighbour, later passes
      // from the structure's own previous geometry.
      if (it == 0) vec_copy(xi, prev, n);
      ic_to_cartesian(xi, qi, w, list, nx, k, 1);
      path_align_structure(prev, xi, weights, atoms);
      double* gi = grad + static_cast<i64>(i) * n;
      double d2 = 0.0;
      for (i64 j = 0; j < n; ++j) {
        const double dx = xi[j] - prev[j];
        // Gradient of the squared spacing by structure i; by structure i - 1 it is the same with
        // opposite sign, which the Jacobian below relies on.
        gi[j] = 2.0 * weights[j] * dx;
        d2 += weights[j] * dx * dx;
      }
      spacing[i] = d2;
    }

    vec_fill(jac, 0.0, mm * mm);
    for (int j = 1; j <= inner; ++j) {
      const double* xj = chain + static_cast<i64>(j) * n;
      ic_evaluate(list, xj, reached, blocks, nullptr);
      // t is the Cartesian displacement belonging to dr at structure j, that is, the derivative of
      // its position by s[j].
      ic_cartesian_step(t, dr, xj, blocks, w, list, nx, k);
      delta[j - 1] = spacing[j + 1] - spacing[j];
      const double gj = vec_dot(grad + static_cast<i64>(j) * n, t, n);
      const double gj1 = vec_dot(grad + static_cast<i64>(j + 1) * n, t, n);
      // Column j - 1 belongs to s[j]. Raising it changes spacing[j] by gj and spacing[j + 1] by
      // -gj1, so its own difference changes by -(gj + gj1), the one before by gj and the one after
      // by gj1.
      jac[(j - 1) + (j - 1) * mm] -= gj + gj1;
      if (j >= 2) jac[(j - 2) + (j - 1) * mm] += gj;
      if (j < inner) jac[j + (j - 1) * mm] += gj1;
    }
    dmax = vec_max_abs(delta, mm);
    std::printf("\n iter = %2d, ds(max) = %15.12lf\n", it, dmax);
    if (dmax < 1e-8) {
      converged = true;
      break;
    }

    // Gauss-Newton: u = -(J^T J)^+ J^T delta.
    mat_mult_serial(jac, jac, normal, inner, inner, inner, mode_transposed, mode_dense, mode_packed,
                    1.0, 0.0);
    double* b = u;
    mat_vec(jac, delta, b, inner, inner, mode_transposed, 1.0, 0.0);
    eigen_serial(normal, vectors, values, inner);
    const double largest = vec_max_abs(values, mm);
    for (int e = 0; e < inner; ++e) {
      const double lambda = std::fabs(values[e]);
      // Near-singular directions are dropped relative to the largest eigenvalue, which also covers
      // a matrix of zeros.
      if (lambda <= 1e-12 * largest) continue;
      const double* v = vectors + static_cast<i64>(e) * mm;
      const double f = -vec_dot(v, b, mm) / lambda;
      for (int c = 0; c < inner; ++c) s[c + 1] += f * v[c];
    }
  }
  // The last pass still updates s but rebuilds nothing, so the printed value describes the chain
  // as returned.
  if (!converged) std::printf(" interpolation not converged: ds(max) = %15.12lf\n", dmax);
}

} // namespace molvane
