/*
 * Derives a redundant list of internal coordinates from atomic positions and numbers.
 * ic_connectivity turns distances into symmetric bond rows and joins separate fragments until the
 * graph is connected; the generator then walks those rows to emit stretches, bends, torsions and
 * records for linear chains, dropping candidates by the collinearity and triple-product tests. The
 * rows must be complete before run() starts, which the constructor ensures, and linear_chains also
 * uses marks that it sets and clears itself. With two structures the rows hold the bonds of both
 * and the tests look at both. The list ends with a record of type 0.
 */
#include "coordinates/ic_generate.h"

#include "coordinates/ic_detail.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace molvane {

using namespace ic_detail;

namespace {

constexpr double bohr_per_angstrom = 1.8897259885789233;
constexpr int max_z = 105;

// Covalent radii in Angstrom, Z = 0..105.
constexpr std::array<double, max_z + 1> covalent_angstrom = {
    0.00, 0.35, 0.20, 1.45, 1.05, 0.85, 0.70, 0.65, 0.60, 0.50, // 0
    0.40, 1.80, 1.50, 1.25, 1.10, 1.00, 1.00, 1.00, 0.90, 2.20, // 10
    1.80, 1.60, 1.40, 1.35, 1.40, 1.40, 1.40, 1.35, 1.35, 1.35, // 20
    1.35, 1.30, 1.25, 1.15, 1.15, 1.15, 1.00, 2.35, 2.00, 1.80, // 30
    1.55, 1.45, 1.45, 1.35, 1.30, 1.35, 1.40, 1.60, 1.55, 1.55, // 40
    1.45, 1.45, 1.40, 1.40, 1.30, 2.35, 1.98, 1.69, 1.65, 1.65, // 50
    1.64, 1.65, 1.66, 1.85, 1.61, 1.59, 1.59, 1.58, 1.57, 1.56, // 60
    1.70, 1.56, 1.44, 1.34, 1.30, 1.28, 1.26, 1.26, 1.29, 1.34, // 70
    1.44, 1.55, 1.54, 1.52, 1.53, 1.53, 1.50, 2.70, 2.23, 1.87, // 80
    1.78, 1.61, 1.40, 1.40, 1.40, 1.40, 1.40, 1.40, 1.40, 1.40, // 90
    1.40, 1.40, 1.40, 1.40, 1.40, 1.40};                        // 100

double hbond_angstrom(int z) {
  switch (z) {
  case 7:
    return 1.91;
  case 8:
    return 1.89;
  case 9:
    return 1.78;
  case 16:
    return 2.44;
  default:
    return 0.0;
  }
}

void check_atomic_numbers(const int* z, int n) {
  for (int a = 0; a < n; ++a)
    if (z[a] < 0 || z[a] > max_z)
      mp_fatal(" atom %d: atomic number %d has no covalent radius (0 to %d)\n", a + 1, z[a], max_z);
}

double distance(const double* x, int a, int b) {
  return norm(diff(x + 3 * a, x + 3 * b));
}

int occurrences(const int* row, int count, int atom) {
  int c = 0;
  for (int p = 0; p < count; ++p) c += row[p] == atom;
  return c;
}

// Adds the bond a-b unless present; stops on a half bond or a full row.
void add_bond(int* rows, int* counts, int capacity, int l, int k) {
  int* row_l = rows + static_cast<long>(l) * capacity;
  int* row_k = rows + static_cast<long>(k) * capacity;
  const int c = occurrences(row_l, counts[l], k) + occurrences(row_k, counts[k], l);
  // The bond stands in both rows already, as when a covalent pair also passes the hydrogen-bond
  // limit or a second structure is added to the same rows.
  if (c == 2) return;
  if (c == 1) mp_fatal("connect?\n");
  if (counts[l] == capacity || counts[k] == capacity) mp_fatal(" too many bonds.\n");
  row_k[counts[k]++] = l;
  row_l[counts[l]++] = k;
}

} // namespace

double ic_covalent_radius(int z) {
  return covalent_angstrom[z] * bohr_per_angstrom;
}

double ic_hbond_distance(int z) {
  return hbond_angstrom(z) * bohr_per_angstrom;
}

double ic_bond_threshold(int za, int zb, int kind, double x) {
  if (kind == 1) {
    const double ra = ic_covalent_radius(za), rb = ic_covalent_radius(zb);
    if (ra + rb <= 0.0) return 0.0;
    // For equal radii r this is 2 r (1 + x): two carbons of 0.70 Angstrom at x = 0.3 give 1.40 +
    // 0.42 = 1.82 Angstrom. Two zero radii are caught above because the quotient would be 0 / 0.
    return (ra + rb) + 4.0 * x * ra * rb / (ra + rb);
  }
  const int lo = std::min(za, zb), hi = std::max(za, zb);
  // Exactly one partner must be hydrogen. With oxygen and x = 0.3 the limit is 2 * 0.3 * 0.35 +
  // 1.89 = 2.10 Angstrom.
  if (lo == 1 && hi > 1) return 2.0 * x * ic_covalent_radius(1) + ic_hbond_distance(hi);
  return 0.0;
}

int ic_collinear_test(const double* a, const double* b, const double* c, double x) {
  const v3 u = diff(b, a), v = diff(c, b);
  const double cosine = dot(u, v) / std::sqrt(dot(u, u) * dot(v, v));
  // 1 - cosine^2 is the squared sine of the bend, so x = 0.25 accepts up to about 14.5 degrees
  // from a line. The result is 1 when b lies between a and c and -1 when the path folds back.
  // Coinciding neighbours make the cosine NaN, both comparisons fail and -1 comes out.
  if (1.0 - cosine * cosine > x * x) return 0;
  return cosine > 0.0 ? 1 : -1;
}

int ic_triple_product_test(const double* a, const double* b, const double* c, const double* d,
                           double x) {
  const v3 u = diff(b, a), v = diff(c, b), w = diff(d, c);
  const double t = dot(u, cross(v, w)) / (norm(u) * norm(v) * norm(w));
  if (t > x) return 0;
  return t > 0.0 ? 1 : -1;
}

// Adds to the rows and counts it is given, so the caller zeroes counts before the first call; a
// second call on another structure yields the union of the bonds.
void ic_connectivity(int* rows, int* counts, const double* x, const int* z, int n, int capacity) {
  check_atomic_numbers(z, n);
  // Covalent bonds.
  for (int k = 0; k < n; ++k)
    for (int l = 0; l < k; ++l) {
      const double t = ic_bond_threshold(z[l], z[k], 1, 0.3);
      if (t <= 0.0 || distance(x, l, k) > t) continue;
      add_bond(rows, counts, capacity, l, k);
    }
  // Hydrogen bonds between partners that share no neighbour.
  for (int k = 0; k < n; ++k)
    for (int l = 0; l < k; ++l) {
      const double t = ic_bond_threshold(z[l], z[k], 0, 0.3);
      if (t <= 0.0 || distance(x, l, k) > t) continue;
      const int* row_l = rows + static_cast<long>(l) * capacity;
      const int* row_k = rows + static_cast<long>(k) * capacity;
      int common = 0;
      for (int p = 0; p < counts[l]; ++p) common += occurrences(row_k, counts[k], row_l[p]);
      // This keeps out 1,3 contacts, such as H and N on the same carbon. The rows already hold
      // hydrogen bonds found earlier in this pass, so the order of the pairs can matter.
      if (common > 0) continue;
      add_bond(rows, counts, capacity, l, k);
    }
  // Fragments, then joins until one remains.
  mem_array<int> label(n);
  std::fill(label.begin(), label.end(), -1);
  int fragments = 0;
  for (int start = 0; start < n; ++start) {
    if (label[start] >= 0) continue;
    const int j = fragments++;
    label[start] = j;
    // One ascending sweep can miss atoms: in the chain 0-2-1 atom 1 is visited before atom 2 has
    // its label and is caught by the second sweep.
    for (bool changed = true; changed;) {
      changed = false;
      for (int a = 0; a < n; ++a) {
        if (label[a] == j) continue;
        const int* row = rows + static_cast<long>(a) * capacity;
        for (int p = 0; p < counts[a]; ++p)
          if (label[row[p]] == j) {
            label[a] = j;
            changed = true;
            break;
          }
      }
    }
  }
  // Each pass merges the two closest fragments. Every pair between them up to 1.3 times the
  // shortest distance is bonded, so a best of 4.0 bohr takes in pairs up to 5.2.
  for (; fragments > 1; --fragments) {
    double best = 1e10;
    int bk = -1, bl = -1;
    for (int k = 0; k < n; ++k)
      for (int l = 0; l < k; ++l) {
        if (label[k] == label[l]) continue;
        const double d = distance(x, l, k);
        if (d < best) best = d, bk = k, bl = l;
      }
    const int A = label[bl], B = label[bk];
    for (int k2 = 0; k2 < n; ++k2) {
      if (label[k2] != B) continue;
      for (int l2 = 0; l2 < n; ++l2) {
        if (label[l2] != A || distance(x, l2, k2) > 1.3 * best) continue;
        if (counts[l2] == capacity || counts[k2] == capacity) mp_fatal(" too many bonds.\n");
        rows[static_cast<long>(k2) * capacity + counts[k2]++] = l2;
        rows[static_cast<long>(l2) * capacity + counts[l2]++] = k2;
      }
    }
    for (int a = 0; a < n; ++a)
      if (label[a] == B) label[a] = A;
  }
}

namespace {

// The generator over one structure, or over two at once (every geometric
// test made in both).
class generator {
public:
  // The 67 ints per atom are one each for count, mark and chain entry plus 64 bond slots, so
  // ic_bond_capacity must not exceed 64.
  generator(ic_record* list, const double* x1, const double* x2, const int* z, int n, int max_k)
      : list_(list), x1_(x1), x2_(x2), n_(n), max_k_(max_k), work_(67 * static_cast<long>(n)) {
    counts_ = work_.data();
    rows_ = counts_ + n;
    marks_ = rows_ + static_cast<long>(ic_bond_capacity) * n;
    chain_ = marks_ + n;
    std::fill(counts_, counts_ + n, 0);
    ic_connectivity(rows_, counts_, x1, z, n, ic_bond_capacity);
    if (x2) ic_connectivity(rows_, counts_, x2, z, n, ic_bond_capacity);
  }

  int run() {
    // With two structures a bend is given up only within about 0.06 degrees of a line in either
    // one, against about 5.7 degrees for a single structure.
    const double bend_x = x2_ ? 0.001 : 0.1;
    for (int l = 0; l < n_; ++l)
      for (int e : row(l))
        if (e < l) add(1, e, l, -1, -1);
    for (int m = 0; m < n_; ++m) {
      const auto r = row(m);
      for (int p = 0; p < static_cast<int>(r.size()); ++p)
        for (int q = 0; q < p; ++q)
          if (!collinear(r[q], m, r[p], bend_x)) add(2, r[q], m, r[p], -1);
    }
    // Torsions t-f-m-h about each bond, taken once through f < m. An angle near a line leaves the
    // torsion undefined, and the tests on t and h leave out torsions closed by a three- or
    // four-membered ring.
    for (int m = 0; m < n_; ++m)
      for (int f : row(m)) {
        if (f >= m) continue;
        for (int h : row(m)) {
          if (h == f || collinear(f, m, h)) continue;
          for (int t : row(f))
            if (t != m && t != h && !collinear(t, f, m) && !bonded(t, h)) add(3, t, f, m, h);
        }
      }
    // Records at a centre m with three of its neighbours, stored as type 3 like the torsions;
    // three neighbours offer 3 * 2 * 1 = 6 ordered candidates before the geometric tests.
    for (int m = 0; m < n_; ++m)
      for (int f : row(m))
        for (int h : row(m)) {
          if (h == f || collinear(h, m, f)) continue;
          for (int t : row(m))
            if (t != f && t != h && !collinear(t, m, f) && !flat(t, m, f, h)) add(3, t, m, f, h);
        }
    linear_chains();
    // count_ can have reached max_k_, so the list needs room for max_k_ + 1 records.
    list_[count_].type = 0;
    return count_;
  }

private:
  struct span {
    const int* b;
    int n;
    const int* begin() const { return b; }
    const int* end() const { return b + n; }
    int size() const { return n; }
    int operator[](int p) const { return b[p]; }
  };
  span row(int a) const { return {rows_ + static_cast<long>(a) * ic_bond_capacity, counts_[a]}; }
  const double* at(const double* x, int a) const { return x + 3 * static_cast<long>(a); }
  bool bonded(int a, int b) const { return occurrences(row(a).b, counts_[a], b) > 0; }
  bool collinear(int a, int b, int c, double x = 0.25) const {
    if (ic_collinear_test(at(x1_, a), at(x1_, b), at(x1_, c), x) != 0) return true;
    return x2_ && ic_collinear_test(at(x2_, a), at(x2_, b), at(x2_, c), x) != 0;
  }
  // The triple-product test fails (is zero) in either structure.
  bool flat(int t, int m, int f, int h) const {
    if (ic_triple_product_test(at(x1_, t), at(x1_, m), at(x1_, f), at(x1_, h), 0.5) == 0)
      return true;
    return x2_ && ic_triple_product_test(at(x2_, t), at(x2_, m), at(x2_, f), at(x2_, h), 0.5) == 0;
  }
  void add(int type, int i, int j, int k, int l) {
    if (count_ >= max_k_) mp_fatal("MaxK=%d\n", max_k_);
    list_[count_++] = {type, i, j, k, l};
  }
  // The partner of a two-neighbour atom that is not `from`.
  int other(int atom, int from) const {
    const auto r = row(atom);
    return r[0] == from ? r[1] : r[0];
  }

  void linear_chains() {
    for (int m = 0; m < n_; ++m) {
      const auto r = row(m);
      marks_[m] = r.size() == 2 && collinear(r[0], m, r[1]) && !bonded(r[0], r[1]);
    }
    for (;;) {
      int d = 0;
      while (d < n_ && !marks_[d]) ++d;
      if (d == n_) break;
      // Step to the end A: the first unmarked atom from d's first neighbour
      // (a walk of more than N steps would be a closed loop of linear atoms,
      // which no geometry makes; it ends there).
      int e = row(d)[0];
      for (int steps = 0; marks_[e] && steps < n_; ++steps) {
        const int next = other(e, d);
        d = e;
        e = next;
      }
      const int A = e;
      // Walk from d away from A, collecting L1..Lm and clearing their marks.
      int m = 0, prev = A, cur = d;
      // The walk stops at the first unmarked atom, which becomes B; clearing marks on the way lets
      // the outer loop take each chain once.
      while (marks_[cur]) {
        marks_[cur] = 0;
        chain_[m++] = cur;
        const int next = other(cur, prev);
        prev = cur;
        cur = next;
      }
      const int B = cur;
      // Positions along the chain: with m = 2 they run A, chain_[0], chain_[1], B for s = 0 to 3,
      // so L(s - 1) and L(s + 1) exist for each inner s.
      auto L = [&](int s) { return s == 0 ? A : s == m + 1 ? B : chain_[s - 1]; };
      // These torsions span the chain as if A and B were bonded, in place of those lost to
      // collinear angles; in 2-butyne they link the hydrogens of the two methyl groups.
      for (int g : row(B)) {
        if (collinear(A, B, g)) continue;
        for (int o : row(A))
          if (o != g && !collinear(o, A, B)) add(3, o, A, B, g);
      }
      for (int s = 1; s <= m; ++s)
        for (int u : row(A))
          if (!collinear(u, A, L(s))) {
            add(4, u, A, L(s), L(s + 1));
            add(5, u, A, L(s), L(s + 1));
          }
      for (int s = m; s >= 1; --s)
        for (int v : row(B))
          if (!collinear(v, B, L(s))) {
            add(4, v, B, L(s), L(s - 1));
            add(5, v, B, L(s), L(s - 1));
          }
      // Bare ends offer no side atom as reference, so A fills both of the first two places. In
      // carbon dioxide m = 1 and L(2) is B, giving (A, A, carbon, B) once for type 4 and once for
      // type 5.
      if (counts_[A] == 1 && counts_[B] == 1)
        for (int s = 1; s <= m; ++s) {
          add(4, A, A, L(s), L(s + 1));
          add(5, A, A, L(s), L(s + 1));
        }
    }
  }

  ic_record* list_;
  const double* x1_;
  const double* x2_;
  int n_, max_k_, count_ = 0;
  mem_array<int> work_;
  int* counts_;
  int* rows_;
  int* marks_;
  int* chain_;
};

} // namespace

int ic_build_coordinates(ic_record* list, const double* x, const int* z, int n, int max_k) {
  generator g(list, x, nullptr, z, n, max_k);
  return g.run();
}

int ic_build_coordinates_pair(ic_record* list, const double* x1, const double* x2, const int* z,
                              int n, int max_k) {
  generator g(list, x1, x2, z, n, max_k);
  return g.run();
}

void ic_print_coordinates(const ic_record* list) {
  const int nq = ic_count(list);
  int n = 0;
  for (int q = 0; q < nq; ++q) {
    const ic_record& r = list[q];
    const int used = r.type == 1 ? 2 : r.type == 2 ? 3 : 4;
    for (int s = 0; s < used; ++s) n = std::max(n, ic_atom(r, s) + 1);
  }
  int width = 1;
  for (int v = n; v >= 10; v /= 10) ++width;
  std::printf(" coord=\n");
  if (nq == 0) return;
  // Counting sort of each section by its key.
  mem_array<int> start(n + 1), fill(n + 1), order(nq);
  // start[a] to start[a + 1] bounds the records of key a, and list order survives within a key.
  // Keys 2, 0, 2 with n = 3 give start = 0, 1, 1, 3, so key 2 takes places 1 and 2.
  auto section = [&](auto in_section, auto key) {
    std::fill(start.begin(), start.end(), 0);
    for (int q = 0; q < nq; ++q)
      if (in_section(list[q])) ++start[key(list[q]) + 1];
    for (int a = 0; a < n; ++a) start[a + 1] += start[a];
    std::copy(start.begin(), start.end(), fill.begin());
    for (int q = 0; q < nq; ++q)
      if (in_section(list[q])) order[fill[key(list[q])]++] = q;
    for (int a = 0; a < n; ++a)
      for (int p = start[a]; p < start[a + 1]; ++p) {
        const ic_record& r = list[order[p]];
        if (p > start[a] && (p - start[a]) % 6 == 0) std::printf("\n");
        // Atoms print from 1, so 0 can mark a place the type does not use.
        const int k = r.type >= 2 ? r.k + 1 : 0, l = r.type >= 3 ? r.l + 1 : 0;
        std::printf("  %1d,%*d,%*d,%*d,%*d,", r.type, width, r.i + 1, width, r.j + 1, width, k,
                    width, l);
        if (p == start[a + 1] - 1) std::printf("\n");
      }
  };
  section([](const ic_record& r) { return r.type == 1; },
          [](const ic_record& r) { return std::max(r.i, r.j); });
  section([](const ic_record& r) { return r.type == 2; }, [](const ic_record& r) { return r.j; });
  section([](const ic_record& r) { return r.type > 2; },
          [](const ic_record& r) { return std::max(r.j, r.k); });
}

} // namespace molvane
