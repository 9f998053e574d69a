/*
 * Computes a molecular force-field energy with its gradient, optional Hessian, dipole and point
 * potentials. Kernels for single terms work on the few points of a term: angles and torsions pass
 * dE/dq and d2E/dq2 through a chain rule, while bonds and pairs use closed distance formulas. One
 * evaluation object walks the connection lists, looks up parameters by atom type and bond slot,
 * and adds the small derivative arrays into those of the whole molecule. The bond pass must come
 * first, because it also finishes the charges that the dipole, the potentials and the pair terms
 * use.
 */
#include "semiempirical/forcefield/mm_energy.h"

#include "chem/molecule.h"
#include "chem/records.h"
#include "coordinates/ic_primitives.h"
#include "coordinates/ic_record.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

namespace molvane {
namespace {

// Index into a symmetric matrix stored as its lower triangle by rows. The larger index becomes the
// row, so the order of the arguments does not matter: (1, 2) and (2, 1) both give 2 * 3 / 2 + 1 =
// 4.
constexpr std::int64_t packed(std::int64_t r, std::int64_t c) {
  return r >= c ? r * (r + 1) / 2 + c : c * (c + 1) / 2 + r;
}

// An internal coordinate over up to four points with its first and second derivatives.
struct ic_value {
  double value;
  double row[4][3];
  // Blocks of point pairs in the order 00, 10, 11, 20 and so on: six numbers for a point with
  // itself, nine for two different points. Read them only if second derivatives were requested.
  double sub[ic_second_block_size];

  // d2q / dx_{P,a} dx_{Q,b}.
  double second(int p, int a, int q, int b) const {
    // Only p >= q is stored, and only a >= b within a point's own block, so other requests are
    // mirrored. For example (0, 0, 1, 2) becomes (1, 2, 0, 0) and reads element 3 * 2 + 0 = 6 of
    // block 10.
    if (p < q || (p == q && a < b)) {
      std::swap(p, q);
      std::swap(a, b);
    }
    const double* s = sub + ic_subblock_offset(p, q);
    return p == q ? s[a * (a + 1) / 2 + b] : s[3 * a + b];
  }
};

ic_value stretch(const double* p0, const double* p1, bool second) {
  ic_value q;
  double* s = q.sub;
  // Without second derivatives only the first block pointer becomes null. The offsets 6 and 15
  // place blocks 10 and 11 behind the six numbers of block 00.
  q.value = ic_stretch(p0, p1, q.row[0], q.row[1], second ? s : nullptr, s + 6, s + 15);
  return q;
}

ic_value bend(const double* p0, const double* p1, const double* p2, bool second) {
  ic_value q;
  double* s = q.sub;
  q.value = ic_bend(p0, p1, p2, q.row[0], q.row[1], q.row[2], second ? s : nullptr, s + 6, s + 15,
                    s + 21, s + 30, s + 39);
  return q;
}

ic_value torsion(const double* p0, const double* p1, const double* p2, const double* p3,
                 bool second) {
  ic_value q;
  double* s = q.sub;
  q.value = ic_torsion(p0, p1, p2, p3, q.row[0], q.row[1], q.row[2], q.row[3], second ? s : nullptr,
                       s + 6, s + 15, s + 21, s + 30, s + 39, s + 45, s + 54, s + 63, s + 72);
  return q;
}

// A term E(q_1 .. q_m) over n points: each coordinate with the term's points it runs over.
struct term_coordinate {
  const ic_value* q;
  // Maps the coordinate's own points to those of the term: {1, 2} makes the two ends of a stretch
  // the term's points 1 and 2.
  int points[4];
  int count;
};

// Chain rule: gradient (3n) and packed lower Hessian (3n) of the term from dE/dq and d2E/dq2
// (m x m, row-major).
void chain_rule(const term_coordinate* c, int m, const double* de, const double* d2e, int n,
                double* gradient, double* hessian) {
  std::fill(gradient, gradient + 3 * n, 0.0);
  for (int p = 0; p < m; ++p)
    for (int u = 0; u < c[p].count; ++u)
      for (int a = 0; a < 3; ++a) gradient[3 * c[p].points[u] + a] += de[p] * c[p].q->row[u][a];
  if (!hessian) return;
  // The fixed size limits a term to four points.
  double full[12][12] = {};
  for (int p = 0; p < m; ++p) {
    // First part, dE/dq times the curvature of the coordinate itself; it couples only points of
    // the same coordinate.
    for (int u = 0; u < c[p].count; ++u)
      for (int v = 0; v < c[p].count; ++v)
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b)
            full[3 * c[p].points[u] + a][3 * c[p].points[v] + b] +=
                de[p] * c[p].q->second(u, a, v, b);
    // Second part, the products of first derivatives. A mixed derivative enters once as (p, q) and
    // once as (q, p), so d2e has to be the full symmetric matrix with no factor of two put in.
    for (int q = 0; q < m; ++q) {
      const double k = d2e[p * m + q];
      if (k == 0) continue;
      for (int u = 0; u < c[p].count; ++u)
        for (int v = 0; v < c[q].count; ++v)
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
              full[3 * c[p].points[u] + a][3 * c[q].points[v] + b] +=
                  k * c[p].q->row[u][a] * c[q].q->row[v][b];
    }
  }
  for (int r = 0; r < 3 * n; ++r)
    for (int s = 0; s <= r; ++s) hessian[r * (r + 1) / 2 + s] = full[r][s];
}

// A function of the distance of two points with its first and second derivatives e1, e2:
// gradient (6) and packed Hessian (21).
void distance_derivatives(const double* u, double r, double e1, double e2, double* gradient,
                          double* hessian) {
  // The unit vector points from the second point to the first, so moving the first along it
  // lengthens r and moving the second shortens it. The two gradients therefore cancel in the sum.
  for (int a = 0; a < 3; ++a) {
    gradient[a] = e1 * u[a];
    gradient[3 + a] = -e1 * u[a];
  }
  if (!hessian) return;
  double block[3][3];
  // The curvature is e2 along the line and e1 / r across it: for u = (1, 0, 0) the block is
  // diagonal with e2, e1 / r, e1 / r.
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) block[a][b] = (e2 - e1 / r) * u[a] * u[b] + (a == b ? e1 / r : 0.0);
  for (int r1 = 0; r1 < 6; ++r1)
    for (int s = 0; s <= r1; ++s) {
      const double v = block[r1 % 3][s % 3];
      // The function depends only on p0 - p1, so elements that mix the two points have the
      // opposite sign.
      hessian[r1 * (r1 + 1) / 2 + s] = (r1 < 3) == (s < 3) ? v : -v;
    }
}

double distance(const double* p0, const double* p1, double* unit) {
  double d[3] = {p0[0] - p1[0], p0[1] - p1[1], p0[2] - p1[2]};
  const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // Coinciding points give 0 / 0 here, and the NaN travels into the gradient, where
  // mm_evaluation::check detects it.
  for (int a = 0; a < 3; ++a) unit[a] = d[a] / r;
  return r;
}

} // namespace

double mm_bond_term(const double* p0, const double* p1, double r0, double k, double* gradient,
                    double* hessian) {
  double u[3];
  const double r = distance(p0, p1, u);
  const double dr = r - r0;
  // The slope is k * dr and the curvature k. With r0 = 2, r = 2.1 and k = 0.5, the slope is 0.05
  // and the energy 0.0025.
  distance_derivatives(u, r, k * dr, k, gradient, hessian);
  return 0.5 * k * dr * dr;
}

double mm_angle_term(const double* pd, const double* pj, const double* pc,
                     const mm_angle_parameters& p, double* gradient, double* hessian) {
  const bool second = hessian != nullptr;
  const ic_value theta = bend(pd, pj, pc, second);
  const ic_value r1 = stretch(pd, pj, second);
  const ic_value r2 = stretch(pj, pc, second);
  const double dt = theta.value - p.theta0, d1 = r1.value - p.r1, d2 = r2.value - p.r2;
  // The order theta, r1, r2 fixes the order of de and d2e below. The centre, point 1, belongs to
  // all three coordinates and collects a share from each.
  const term_coordinate c[3] = {{&theta, {0, 1, 2}, 3}, {&r1, {0, 1}, 2}, {&r2, {1, 2}, 2}};
  const double de[3] = {p.k_theta * dt + p.k1 * d1 + p.k2 * d2, p.k1 * dt + p.k_rr * d2,
                        p.k2 * dt + p.k_rr * d1};
  // The zeros stand for r1 and r2 with themselves: this energy has no squared stretch, which is
  // left to the bond terms.
  const double d2e[9] = {p.k_theta, p.k1, p.k2, p.k1, 0, p.k_rr, p.k2, p.k_rr, 0};
  chain_rule(c, 3, de, d2e, 3, gradient, hessian);
  return 0.5 * p.k_theta * dt * dt + p.k_rr * d1 * d2 + dt * (p.k1 * d1 + p.k2 * d2);
}

double mm_torsion_term(const double* p0, const double* p1, const double* p2, const double* p3,
                       const double* phase_barrier, int n, double* gradient, double* hessian) {
  const ic_value phi = torsion(p0, p1, p2, p3, hessian != nullptr);
  // Since n is an integer, a jump of phi by 2 pi shifts x by whole turns and changes nothing. For
  // n = 3, phi0 = 0 and phi = pi / 3, x is pi: the energy is 2 V, the slope 0 and the curvature -9
  // V.
  const double x = n * (phi.value - phase_barrier[0]), v = phase_barrier[1];
  const term_coordinate c[1] = {{&phi, {0, 1, 2, 3}, 4}};
  const double de = n * v * std::sin(x), d2e = n * n * v * std::cos(x);
  chain_rule(c, 1, &de, &d2e, 4, gradient, hessian);
  return v * (1 - std::cos(x));
}

double mm_pair_term(const double* p0, const double* p1, const double* ab0, const double* ab1,
                    double qq, double* gradient, double* hessian) {
  double u[3];
  const double r = distance(p0, p1, u);
  const double sum = ab0[1] + ab1[1];
  // The harmonic mean of the two b values, 1.5 for 1 and 3. A zero sum would divide by zero, so x
  // is set to 0, and m is then 1 at every distance.
  const double x = sum != 0 ? 2 * ab0[1] * ab1[1] / sum : 0.0;
  const double m = std::exp(-x * (r - ab0[0] - ab1[0]));
  const double e = (m + qq) / r;
  // The derivative of m is -x * m, so the quotient rule on (m + qq) / r gives this line, and a
  // second use of it gives e2.
  const double e1 = -x * m / r - e / r;
  const double e2 = x * x * m / r + 2 * x * m / (r * r) + 2 * e / (r * r);
  distance_derivatives(u, r, e1, e2, gradient, hessian);
  return e;
}

double mm_inverse_distance(const double* p0, const double* p1) {
  const double d[3] = {p0[0] - p1[0], p0[1] - p1[1], p0[2] - p1[2]};
  return 1 / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

namespace {

// State of one evaluation. It borrows its arrays, and its passes only add to the outputs, so the
// caller zeroes those first. The caller also sets type and q before the first pass; bonds()
// changes q in place.
class mm_evaluation {
public:
  mm_evaluation(const mmdata_record& d, const double* xyz, const std::int32_t* connections,
                int atoms, int stride, double* gradient, double* hessian)
      : d_(d), x_(xyz), conn_(connections), n_(atoms), stride_(stride), g_(gradient), h_(hessian) {}

  std::int32_t* type = nullptr;
  double* q = nullptr;

  int partner(int atom, int k) const {
    // The bound on k ends a completely filled list, which has no negative entry to stop at.
    return k < stride_ ? conn_[static_cast<std::int64_t>(stride_) * atom + k] : -1;
  }
  // The argument order matters: this is the place of x's type among the bonds of y's type, not the
  // reverse.
  int slot(int x, int y) const { return d_.bond_slot[type[x] + d_.ntypes * type[y]]; }
  // Half of the result, rounded down, is the index of the bond entry; the torsion tables are keyed
  // by the undivided number.
  int bond_end(int x, int y) const {
    const int s = slot(x, y);
    return s < 0 ? -1 : d_.type_bonds[mm_slots * type[y] + s];
  }
  const double* at(int atom) const { return x_ + 3 * atom; }

  // Adds a term over `count` atoms; a term that is not finite names its atoms.
  // A term that is not finite names its atoms.
  static void check(const char* what, const int* atom, int count, double e, const double* g) {
    // A finite energy is not enough: for two coinciding bonded atoms the bond energy is 1/2 k
    // r0^2, yet the unit vector and with it the gradient are NaN.
    bool finite = std::isfinite(e);
    for (int k = 0; k < 3 * count; ++k) finite = finite && std::isfinite(g[k]);
    if (finite) return;
    char names[64] = {};
    int used = 0;
    for (int k = 0; k < count; ++k)
      used += std::snprintf(names + used, sizeof names - used, k ? ", %d" : "%d", atom[k] + 1);
    mp_fatal("\n the %s term of atoms %s is not defined: %s\n", what, names,
             count == 2 ? "the atoms coincide" : "its atoms coincide or lie on a straight line");
  }

  // Adds a term over `count` atoms.
  void add(const char* what, const int* atom, int count, double e, const double* g,
           const double* h) {
    check(what, atom, count, e, g);
    energy += e;
    for (int k = 0; k < count; ++k)
      for (int a = 0; a < 3; ++a) g_[3 * atom[k] + a] += g[3 * k + a];
    if (!h_) return;
    // Atom numbers need not rise with the term's points, so packed() mirrors where necessary. The
    // atoms must differ: with a repeated one, the diagonal elements of its cross block would be
    // counted once instead of twice.
    for (int r = 0; r < 3 * count; ++r) {
      const std::int64_t row = 3 * std::int64_t{atom[r / 3]} + r % 3;
      for (int s = 0; s <= r; ++s) {
        const std::int64_t col = 3 * std::int64_t{atom[s / 3]} + s % 3;
        h_[packed(row, col)] += h[r * (r + 1) / 2 + s];
      }
    }
  }

  void bonds() {
    double g[6], h[21];
    for (int i = 0; i < n_; ++i)
      for (int k = 0; partner(i, k) >= 0; ++k) {
        const int e = partner(i, k);
        // The lists are mutual, so e < i takes each bond once. A bond whose types have no
        // parameters adds neither energy nor charge.
        const int end = e < i ? bond_end(e, i) : -1;
        if (end < 0) continue;
        const mm_entry& b = d_.bond_entry[end / 2];
        // The increment moves charge from the atom of lower type index to the other, which keeps
        // the total. With types 2 and 5 and an increment of 0.1, they change by -0.1 and +0.1;
        // equal types exchange nothing.
        if (type[e] < type[i]) {
          q[e] -= b.values[2];
          q[i] += b.values[2];
        } else if (type[e] > type[i]) {
          q[e] += b.values[2];
          q[i] -= b.values[2];
        }
        const int pair[2] = {e, i};
        const double en = mm_bond_term(at(e), at(i), b.values[0], b.values[1], g, h_ ? h : nullptr);
        add("bond", pair, 2, en, g, h);
      }
  }

  void angles() {
    double g[9], h[45];
    for (int j = 0; j < n_; ++j)
      for (int k = 0; partner(j, k) >= 0; ++k) {
        const int c = partner(j, k);
        const int end_c = bond_end(c, j);
        if (end_c < 0) continue;
        // Taking l < k visits each pair of neighbours once, so four neighbours give at most six
        // angles.
        for (int l = 0; l < k; ++l) {
          const int dd = partner(j, l);
          const int end_d = bond_end(dd, j);
          if (end_d < 0) continue;
          const int a = d_.angle_index[(mm_slots * type[j] + slot(c, j)) * mm_slots + slot(dd, j)];
          if (a < 0) continue;
          const mm_entry& e = d_.angle_entry[a];
          // values[3] belongs to the end of lower type index and values[4] to the other, while k1
          // goes with dd and k2 with c. For type[dd] = 5 and type[c] = 2, k1 is therefore
          // values[4].
          const bool d_first = type[dd] <= type[c];
          const mm_angle_parameters p{e.values[0],
                                      d_.bond_entry[end_d / 2].values[0],
                                      d_.bond_entry[end_c / 2].values[0],
                                      e.values[1],
                                      e.values[2],
                                      d_first ? e.values[3] : e.values[4],
                                      d_first ? e.values[4] : e.values[3]};
          const int three[3] = {dd, j, c};
          const double en = mm_angle_term(at(dd), at(j), at(c), p, g, h_ ? h : nullptr);
          add("angle", three, 3, en, g, h);
        }
      }
  }

  // Shared by chains and impropers: the entry holds the phase and barrier in values[0] and
  // values[1], and the multiplicity in ints[0].
  void torsion_term(const mm_entry& t, int e, int a, int k, int b) {
    double g[12], h[78];
    const int four[4] = {e, a, k, b};
    const double en =
        mm_torsion_term(at(e), at(a), at(k), at(b), t.values, t.ints[0], g, h_ ? h : nullptr);
    add("torsion", four, 4, en, g, h);
  }

  // Chains e-a-k-b about the bond a-k, each bond once (a < k). A neighbour without bond
  // parameters forms no torsion but does not end the scan.
  void chain_torsions() {
    for (int k = 0; k < n_; ++k)
      for (int pa = 0; partner(k, pa) >= 0; ++pa) {
        const int a = partner(k, pa);
        const int m = a < k ? bond_end(a, k) : -1;
        if (m < 0) continue;
        for (int pb = 0; partner(k, pb) >= 0; ++pb) {
          const int b = partner(k, pb);
          if (b == a || slot(b, k) < 0) continue;
          for (int pe = 0; partner(a, pe) >= 0; ++pe) {
            const int e = partner(a, pe);
            // In a three-membered ring e and b are the same atom, which would leave the torsion
            // without two distinct ends.
            if (e == k || e == b || slot(e, a) < 0) continue;
            // The key combines the bond end of a at k, the slot of b at k and the slot of e at a.
            // select_entry in mm_fit.cpp builds the same key, so both must change together.
            const int t = d_.torsion1_index[(mm_slots * m + slot(b, k)) * mm_slots + slot(e, a)];
            if (t >= 0) torsion_term(d_.torsion1_entry[t], e, a, k, b);
          }
        }
      }
  }

  // Impropers: centre a, axis atom l, the other neighbours e before b in a's list.
  void improper_torsions() {
    // Unlike the chains, both directions of a bond count, because each neighbour of a centre can
    // be the axis. Three neighbours give up to three terms, four give up to 4 * 3 = 12.
    for (int l = 0; l < n_; ++l)
      for (int pa = 0; partner(l, pa) >= 0; ++pa) {
        const int a = partner(l, pa);
        const int m = bond_end(a, l);
        if (m < 0) continue;
        for (int pb = 0; partner(a, pb) >= 0; ++pb) {
          const int b = partner(a, pb);
          if (b == l || slot(b, a) < 0) continue;
          for (int pe = 0; pe < pb; ++pe) {
            const int e = partner(a, pe);
            if (e == l || slot(e, a) < 0) continue;
            const int t = d_.torsion2_index[(mm_slots * m + slot(b, a)) * mm_slots + slot(e, a)];
            if (t >= 0) torsion_term(d_.torsion2_entry[t], e, a, l, b);
          }
        }
      }
  }

  // Every pair neither bonded nor bonded to a common atom.
  // The Hessian blocks of atom pairs go straight into the rows of the later atom; the blocks of
  // an atom with itself are summed in `diagonal` (6 per atom) and added at the end, so that the
  // loop writes the Hessian row by row.
  void pairs(std::int32_t* mark, double* diagonal) {
    // Atom l stamps with l + 1, so 0 matches no atom and old stamps need no clearing between
    // atoms.
    std::fill(mark, mark + n_, 0);
    if (h_) std::fill(diagonal, diagonal + 6 * std::int64_t{n_}, 0.0);
    // Positions in the packed 6 x 6 Hessian of a pair. Row 4, for instance, starts at 4 * 5 / 2 =
    // 10: elements 10 to 12 are cross terms, 13 and 14 belong to the second atom's own block.
    constexpr int first[6] = {0, 1, 2, 3, 4, 5}, second[6] = {9, 13, 14, 18, 19, 20};
    constexpr int cross[3][3] = {{6, 7, 8}, {10, 11, 12}, {15, 16, 17}};
    double g[6], h[21];
    for (int l = 0; l < n_; ++l) {
      for (int k = 0; partner(l, k) >= 0; ++k) {
        const int b = partner(l, k);
        // Exclusion follows the connections alone, so a bond without parameters still removes its
        // pairs.
        mark[b] = l + 1;
        for (int k2 = 0; partner(b, k2) >= 0; ++k2) mark[partner(b, k2)] = l + 1;
      }
      const double* ab_l = d_.atom_entry[type[l]].values + 2;
      double* gl = g_ + 3 * std::int64_t{l};
      for (int m = 0; m < l; ++m) {
        if (mark[m] == l + 1) continue;
        const double* ab_m = d_.atom_entry[type[m]].values + 2;
        const double en = mm_pair_term(at(m), at(l), ab_m, ab_l, q[m] * q[l], g, h_ ? h : nullptr);
        // A quick test on one sum, enough because the second atom's gradient is the negative of
        // the first's. check() then examines each number and returns if only the sum overflowed.
        if (!std::isfinite(en) || !std::isfinite(g[0] + g[1] + g[2])) {
          const int two[2] = {m, l};
          check("pair", two, 2, en, g);
        }
        energy += en;
        double* gm = g_ + 3 * std::int64_t{m};
        for (int a = 0; a < 3; ++a) {
          gm[a] += g[a];
          gl[a] += g[3 + a];
        }
        if (!h_) continue;
        for (int a = 0; a < 3; ++a) {
          // As m < l, the cross block lies wholly below the diagonal, and its three columns are
          // adjacent in each row.
          double* row = h_ + packed(3 * std::int64_t{l} + a, 3 * std::int64_t{m});
          for (int b = 0; b < 3; ++b) row[b] += h[cross[a][b]];
        }
        for (int k = 0; k < 6; ++k) {
          diagonal[6 * m + k] += h[first[k]];
          diagonal[6 * l + k] += h[second[k]];
        }
      }
    }
    if (!h_) return;
    for (int i = 0; i < n_; ++i)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b <= a; ++b)
          h_[packed(3 * std::int64_t{i} + a, 3 * std::int64_t{i} + b)] +=
              diagonal[6 * i + a * (a + 1) / 2 + b];
  }

  double energy = 0;

private:
  const mmdata_record& d_;
  const double* x_;
  const std::int32_t* conn_;
  int n_, stride_;
  double* g_;
  double* h_;
};

} // namespace

void mm_evaluate(double* energy, double* dipole, double* gradient, double* hessian,
                 double* potentials, const double* points, const double* xyz,
                 const char (*type_names)[32], const std::int32_t* connections,
                 const mmdata_record& data, int atoms, int stride, int npoints) {
  mem_array<std::int32_t> type(atoms);
  mem_array<double> charge(atoms);
  mem_array<std::int32_t> mark(atoms);
  // Without a Hessian pairs() leaves this array alone, so one element will do.
  mem_array<double> diagonal(hessian ? 6 * std::int64_t{atoms} : 1);
  for (int i = 0; i < atoms; ++i) {
    int t = 0;
    while (t < data.ntypes && std::strncmp(data.type_name[t], type_names[i], 32) != 0) ++t;
    if (t == data.ntypes) mp_fatal("'%.32s'\n", type_names[i]);
    if (!data.atom_given[t])
      mp_fatal("\n type '%.32s' of atom %d has no atom line in the force field\n", type_names[i],
               i + 1);
    type[i] = t;
  }
  const std::int64_t n3 = 3 * std::int64_t{atoms};
  std::fill(gradient, gradient + n3, 0.0);
  if (hessian) std::fill(hessian, hessian + n3 * (n3 + 1) / 2, 0.0);
  std::fill(dipole, dipole + 3, 0.0);

  mm_evaluation run(data, xyz, connections, atoms, stride, gradient, hessian);
  run.type = type.data();
  run.q = charge.data();
  for (int i = 0; i < atoms; ++i) {
    // The atom entry supplies the atom's constant energy and base charge here, and a and b from
    // values[2] on in pairs().
    run.energy += data.atom_entry[type[i]].values[0];
    charge[i] = data.atom_entry[type[i]].values[1];
  }
  run.bonds();
  // The charges are final from here on; before bonds() they would lack the increments.
  for (int i = 0; i < atoms; ++i)
    for (int a = 0; a < 3; ++a) dipole[a] += charge[i] * xyz[3 * i + a];
  for (int p = 0; p < npoints; ++p) {
    double v = 0;
    for (int i = 0; i < atoms; ++i)
      v += charge[i] * mm_inverse_distance(points + 3 * p, xyz + 3 * i);
    potentials[p] = v;
  }
  run.angles();
  run.chain_torsions();
  run.improper_torsions();
  run.pairs(mark.data(), diagonal.data());
  *energy = run.energy;
}

void mm_energy() {
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  mem_array<mmdata_record> data(1);
  if (mp_master()) dic_read(mm_record_name, 0, data.data(), sizeof(mmdata_record));
  // The nodes that do not evaluate may return only after this broadcast, since each node has to
  // take part in it.
  mp(data.data(), sizeof(mmdata_record), mp_byte, 0, 'b');
  if (!mp_master()) return;
  const int n = mol->atoms;
  const std::int64_t n3 = 3 * std::int64_t{n};
  mem_array<double> gradient(n3);
  mem_array<double> hessian(n3 * (n3 + 1) / 2);
  // mm_evaluate writes three components; the other six stored with the dipole stay zero.
  double energy = 0, dipole[9] = {};
  mm_evaluate(&energy, dipole, gradient.data(), hessian.data(), nullptr, nullptr, mol->xyz,
              mol->type_name, mol->connect, data[0], n, mol_connections, 0);
  dic_put(rec::energy, energy);
  dic_put_array(rec::dipole, std::span<const double>(dipole, 9));
  dic_put_array(rec::gradient, std::span<const double>(gradient.data(), n3));
  dic_put_array(rec::hessian, std::span<const double>(hessian.data(), hessian.size()));
}

} // namespace molvane
