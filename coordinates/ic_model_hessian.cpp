/*
 * Estimates force constants from atomic numbers and distances alone, and builds a starting Hessian
 * from them. Two tables feed a distance decay, and ic_force_constant multiplies decays into one
 * constant. That constant is used in two ways: ic_model_force_constants assigns one to each record
 * of a given list, while opt_model_hessian needs no list and finds its own stretches, bends and
 * torsions by looping over atoms within a cutoff. Each term found there passes through add_term
 * and opt_hessian_add_block into the packed lower triangle.
 */
#include "coordinates/ic_model_hessian.h"

#include "coordinates/ic_detail.h"
#include "coordinates/ic_linear_bend.h"
#include "coordinates/ic_values.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace molvane {

using namespace ic_detail;

namespace {

constexpr int table_size = 108;
constexpr double exponent = 5.64;
constexpr double floor_value = 0.001;
constexpr double cutoff = 10.0;
// Compared with the sine of an angle, so it catches angles within about 5.7 degrees of 0 as well
// as of 180.
constexpr double near_linear = 0.1;

// Radii in Angstrom and stiffnesses for Z = 1..56; 57..105 use 3.00 (4.70
// for 87, 4.50 for 88) and 0.1.
constexpr std::array<double, 57> radius_angstrom = {
    0.0,  0.75, 1.00, 2.75, 2.14, 1.62, 1.53, 1.45, 1.47, 1.42, 2.60, 3.09, 2.91, 2.60, 2.35,
    2.25, 2.09, 2.04, 2.73, 4.00, 3.85, 2.60, 2.45, 2.52, 2.74, 2.27, 2.01, 1.99, 2.11, 2.25,
    2.44, 2.46, 2.44, 2.50, 2.37, 2.33, 2.82, 4.33, 4.28, 2.94, 2.67, 2.69, 2.97, 2.43, 2.27,
    2.34, 2.54, 2.66, 2.80, 2.85, 2.84, 2.90, 2.76, 2.73, 3.09, 4.70, 4.50};
constexpr std::array<double, 57> stiffness_table = {
    0.0,   0.355, 0.1,   0.015, 0.07,  0.201, 0.278, 0.32,  0.286, 0.36,  0.004, 0.01,
    0.03,  0.059, 0.102, 0.115, 0.16,  0.186, 0.021, 0.006, 0.015, 0.038, 0.053, 0.06,
    0.039, 0.1,   0.177, 0.172, 0.118, 0.08,  0.063, 0.07,  0.093, 0.089, 0.126, 0.148,
    0.033, 0.005, 0.011, 0.051, 0.088, 0.076, 0.041, 0.113, 0.175, 0.118, 0.071, 0.051,
    0.05,  0.054, 0.069, 0.066, 0.095, 0.107, 0.041, 0.005, 0.01};

void check_z(int z) {
  // Both table lookups call this first, so a bad atomic number stops the run before it can index
  // outside the arrays.
  if (z < 0 || z >= table_size)
    mp_fatal(" model force constants: atomic number %d outside 0 to %d\n", z, table_size - 1);
}

double radius(int z) {
  check_z(z);
  double angstrom = 0.0;
  if (z <= 56)
    angstrom = radius_angstrom[z];
  else if (z <= 105)
    angstrom = z == 87 ? 4.70 : z == 88 ? 4.50 : 3.00;
  // The tables are in Angstrom but the coordinates in bohr. Carbon, for example, gives 1.53 /
  // 0.529 = 2.892. Z = 0, 106 and 107 keep a radius of 0.
  return angstrom / 0.529;
}

double stiffness(int z) {
  check_z(z);
  if (z <= 56) return stiffness_table[z];
  return z <= 105 ? 0.1 : 0.0;
}

// (r0(A, B)/r)^5.64; 0 when both radii are 0 (no bond length to compare with).
double decay(int za, int zb, double r) {
  // For C-H at 2.0 bohr the radii are 2.892 and 1.418, so r0 is 2.092 and the result (2.092 /
  // 2.0)^5.64 = 1.289. With sqrt(0.355 * 0.278) = 0.3142 as the stiffness this makes the stretch
  // constant 0.4048. If just one radius is 0, r0 is 0.375 times the other.
  const double ra = radius(za), rb = radius(zb), sum = ra + rb;
  if (sum <= 0.0) return 0.0;
  const double r0 = 0.5 * (sum - (ra - rb) * (ra - rb) / (4.0 * sum));
  return std::pow(r0 / r, exponent);
}

double dist(const double* x, int a, int b) {
  return norm(diff(x + 3 * a, x + 3 * b));
}

// Adds k b b^T for the atoms with the given rows.
void add_term(double* H, double k, const int* atoms, const double* const* rows, int count) {
  // Visits each pair of slots once, with q <= p. The atoms may come in any order, because
  // opt_hessian_add_block turns the block round when needed, but they must be distinct or cross
  // terms would be lost.
  for (int p = 0; p < count; ++p)
    for (int q = 0; q <= p; ++q) opt_hessian_add_block(H, rows[p], rows[q], k, atoms[p], atoms[q]);
}

// The two fixed-axis linear-bend components e1-v-e2 (vertex v).
void add_linear_axis_pair(double* H, double k, const double* x, int e1, int v, int e2) {
  const double* p1 = x + 3 * e1;
  const double* pv = x + 3 * v;
  const double* p2 = x + 3 * e2;
  double rj[3], rk[3], rl[3];
  const int atoms[3] = {e1, v, e2};
  const double* rows[3] = {rj, rk, rl};
  // Passing p1 as both reference and end selects the fixed axis. The first two rows share the
  // buffer rj, and e1 is listed once in atoms, so its contribution is not counted twice.
  ic_bend1_first(p1, p1, pv, p2, rj, rj, rk, rl);
  add_term(H, k, atoms, rows, 3);
  // Reuses the row buffers of the first component, which is why that term is added to H before
  // this call.
  ic_bend2_first(p1, p1, pv, p2, rj, rj, rk, rl);
  add_term(H, k, atoms, rows, 3);
}

// The two linear-bend components with reference i, end j, vertex k, end l.
void add_linear_pair(double* H, double k, const double* x, int i, int j, int vk, int l) {
  double r[4][3];
  const int atoms[4] = {i, j, vk, l};
  const double* rows[4] = {r[0], r[1], r[2], r[3]};
  ic_bend1_first(x + 3 * i, x + 3 * j, x + 3 * vk, x + 3 * l, r[0], r[1], r[2], r[3]);
  add_term(H, k, atoms, rows, 4);
  ic_bend2_first(x + 3 * i, x + 3 * j, x + 3 * vk, x + 3 * l, r[0], r[1], r[2], r[3]);
  add_term(H, k, atoms, rows, 4);
}

} // namespace

double ic_force_constant(int z1, int z2, int z3, int z4, double r1, double r2, double r3,
                         int kind) {
  // Kinds 3 and -3 differ in the last factor: r3 is the distance 3-4 for a chain, but 2-4 when
  // atom 2 is the centre. Unused atoms can be passed as 0, since a kind reads only the atoms in
  // its own formula.
  double k = 0.0;
  switch (kind) {
  case 1:
    k = std::sqrt(stiffness(z1) * stiffness(z2)) * decay(z1, z2, r1);
    break;
  case 2:
    k = 0.1 * decay(z1, z2, r1) * decay(z2, z3, r2);
    break;
  case 3:
    k = 0.025 * decay(z1, z2, r1) * decay(z2, z3, r2) * decay(z3, z4, r3);
    break;
  case -3:
    k = 0.025 * decay(z1, z2, r1) * decay(z2, z3, r2) * decay(z2, z4, r3);
    break;
  default:
    break;
  }
  // Keeps every constant positive at long range, where the decays go to zero, and for elements
  // whose stiffness is 0.
  return std::max(k, floor_value);
}

void ic_model_force_constants(const ic_record* list, const double* x, const int* z, double* k) {
  for (int n = 0; list[n].type != 0; ++n) {
    const ic_record& r = list[n];
    switch (r.type) {
    case ic_stretch_type:
      k[n] = ic_force_constant(z[r.i], z[r.j], 0, 0, dist(x, r.i, r.j), 0, 0, 1);
      break;
    case ic_bend_type:
      k[n] =
          ic_force_constant(z[r.i], z[r.j], z[r.k], 0, dist(x, r.i, r.j), dist(x, r.j, r.k), 0, 2);
      break;
    case ic_bend1_type:
    case ic_bend2_type:
      // The factor is applied after the floor inside ic_force_constant, so these constants can go
      // down to 0.0001. Only the bond k-l counts; the reference atom i has no influence.
      k[n] = 0.1 * ic_force_constant(z[r.k], z[r.l], 0, 0, dist(x, r.k, r.l), 0, 0, 1);
      break;
    case ic_torsion_type: {
      const double rij = dist(x, r.i, r.j), rik = dist(x, r.i, r.k), rjk = dist(x, r.j, r.k);
      const double rkl = dist(x, r.k, r.l), rjl = dist(x, r.j, r.l);
      // The distances decide which atoms are bonded to which. With i nearer to j than to k, an l
      // nearer to k gives the chain i-j-k-l, while an l nearer to j, or equally near, puts i, k
      // and l all on j and selects kind -3 with r3 = rjl.
      if (rik > rij)
        k[n] = rkl < rjl ? ic_force_constant(z[r.i], z[r.j], z[r.k], z[r.l], rij, rjk, rkl, 3)
                         : ic_force_constant(z[r.i], z[r.j], z[r.k], z[r.l], rij, rjk, rjl, -3);
      else
        k[n] = rkl > rjl ? ic_force_constant(z[r.l], z[r.k], z[r.j], z[r.i], rjl, rjk, rik, 3)
                         : ic_force_constant(z[r.l], z[r.k], z[r.j], z[r.i], rkl, rjk, rik, -3);
      break;
    }
    default:
      k[n] = floor_value;
      break;
    }
  }
}

void opt_hessian_add_block(double* H, const double* u, const double* v, double k, int a, int b) {
  // A diagonal block is its own mirror image, so only q <= p is stored; writing all nine products
  // would count the off-diagonal ones twice.
  if (a == b) {
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q <= p; ++q) H[packed_slot(3 * a + p, 3 * a + q)] += k * u[p] * u[q];
  } else if (a > b) {
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) H[packed_slot(3 * a + p, 3 * b + q)] += k * u[p] * v[q];
  } else {
    // Here block (a, b) lies above the diagonal, so its transpose is written at (b, a). With a = 0
    // and b = 2, the product u[0] * v[1] goes to row 7, column 0.
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) H[packed_slot(3 * b + q, 3 * a + p)] += k * u[p] * v[q];
  }
}

void opt_model_hessian(double* H, const double* x, const int* z, int n) {
  const int nx = 3 * n;
  vec_fill(H, 0.0, packed_size(nx));
  // The later terms are k b b^T with positive k and cannot lower any curvature, so this diagonal
  // keeps directions that no term covers, such as a translation of the whole molecule, from having
  // zero curvature.
  for (int c = 0; c < nx; ++c) H[packed_slot(c, c)] = floor_value;
  auto at = [&](int a) { return x + 3 * a; };
  // One set of row buffers serves all the loops below, so each term has to be added to H before
  // the next derivative call.
  double r[4][3];
  const double* rows[4] = {r[0], r[1], r[2], r[3]};

  // Stretches.
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) {
      const double rij = dist(x, i, j);
      if (rij > cutoff) continue;
      const double k = ic_force_constant(z[i], z[j], 0, 0, rij, 0, 0, 1);
      ic_stretch_first(at(i), at(j), r[0], r[1]);
      const int atoms[2] = {i, j};
      add_term(H, k, atoms, rows, 2);
    }

  // Bends, near-linear ones as two fixed-axis components.
  for (int v = 0; v < n; ++v)
    for (int e2 = 0; e2 < n; ++e2) {
      if (e2 == v) continue;
      const double r2 = dist(x, v, e2);
      if (r2 > cutoff) continue;
      // Keeping e1 below e2 counts each angle once, as e1-v-e2 and e2-v-e1 are the same bend.
      for (int e1 = 0; e1 < e2; ++e1) {
        if (e1 == v) continue;
        const double r1 = dist(x, e1, v);
        if (r1 > cutoff) continue;
        const double k = ic_force_constant(z[e1], z[v], z[e2], 0, r1, r2, 0, 2);
        const double theta = ic_bend_first(at(e1), at(v), at(e2), r[0], r[1], r[2]);
        // The direction in which a bend opens is undefined at a straight angle, so the rows just
        // computed are used only away from it; the other branch computes its own.
        if (std::sin(theta) > near_linear) {
          const int atoms[3] = {e1, v, e2};
          add_term(H, k, atoms, rows, 3);
        } else {
          add_linear_axis_pair(H, k, x, e1, v, e2);
        }
      }
    }

  // Torsions o-p-q-i about p-q; a near-linear end angle becomes a linear bend.
  for (int q = 0; q < n; ++q)
    for (int p = 0; p < q; ++p) {
      const double rpq = dist(x, p, q);
      if (rpq > cutoff) continue;
      for (int i = 0; i < n; ++i) {
        if (i == p || i == q) continue;
        const double rqi = dist(x, q, i);
        if (rqi > cutoff) continue;
        // Depends on p, q and i alone, so it is computed once, outside the loop over o.
        const double sin_b = std::sin(ic_bend_value(at(p), at(q), at(i)));
        for (int o = 0; o < n; ++o) {
          if (o == p || o == q || o == i) continue;
          const double rop = dist(x, o, p);
          if (rop > cutoff) continue;
          const double sin_a = std::sin(ic_bend_value(at(o), at(p), at(q)));
          // With both end angles near-linear, neither end atom can serve as an off-axis reference
          // for the other, so nothing is added.
          if (sin_a <= near_linear && sin_b <= near_linear) continue;
          const double k = ic_force_constant(z[o], z[p], z[q], z[i], rop, rpq, rqi, 3);
          // The angle that is not near-linear supplies the reference atom. If p-q-i is straight, o
          // is the reference for the bend at q; if o-p-q is straight, i is the reference for the
          // bend at p. The constant k stays that of the torsion chain.
          if (sin_a > near_linear && sin_b > near_linear) {
            ic_torsion_first(at(o), at(p), at(q), at(i), r[0], r[1], r[2], r[3]);
            const int atoms[4] = {o, p, q, i};
            add_term(H, k, atoms, rows, 4);
          } else if (sin_a > near_linear) {
            add_linear_pair(H, k, x, o, p, q, i);
          } else {
            add_linear_pair(H, k, x, i, q, p, o);
          }
        }
      }
    }

  // Out-of-plane torsions p-a-c-i about the centre c.
  for (int c = 0; c < n; ++c)
    for (int a = 0; a < n; ++a) {
      if (a == c) continue;
      const double rac = dist(x, a, c);
      if (rac > cutoff) continue;
      for (int i = 0; i < n; ++i) {
        if (i == a || i == c) continue;
        const double rci = dist(x, c, i);
        if (rci > cutoff || std::sin(ic_bend_value(at(a), at(c), at(i))) < near_linear) continue;
        // For three neighbours of c, each takes a turn as a, and p < i fixes the order of the
        // other two. Neighbours 1, 2 and 3 therefore give three terms: 2-1-c-3, 1-2-c-3 and
        // 1-3-c-2.
        for (int p = 0; p < i; ++p) {
          if (p == a || p == c) continue;
          const double rpc = dist(x, p, c);
          if (rpc > cutoff || std::sin(ic_bend_value(at(p), at(c), at(a))) < near_linear) continue;
          // The centre goes second here because kind -3 measures all three distances from atom 2,
          // whereas the torsion call and the atoms array below use the order p, a, c, i.
          const double k = ic_force_constant(z[p], z[c], z[a], z[i], rpc, rac, rci, -3);
          ic_torsion_first(at(p), at(a), at(c), at(i), r[0], r[1], r[2], r[3]);
          const int atoms[4] = {p, a, c, i};
          add_term(H, k, atoms, rows, 4);
        }
      }
    }
}

} // namespace molvane
