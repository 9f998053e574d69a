// The excitation-level kernels. Strings are edited (orbitals removed, new ones inserted into
// the gaps) and ranked with the string address table, rebuilt per call from the pool.
//
// The particle side of a coupling goes through strings one or two orbitals shorter: a level
// block is gathered, with the phases of the insertions, into rows of (shorter string, inserted
// orbital or pair), multiplied there by the Fock or integral block as dense matrix products
// (linalg/gemm_core.h), and scattered back the same way. The hole side (short strings over few
// orbitals) is walked directly; the same-level hole terms are one hole-string matrix applied to
// whole rows. Scratch beyond the insertion tables is split into batches of at most
// `scratch_doubles` (less when the pool is short), which changes no result.
//
// The particle-side products go group by group over orbitals or pairs that the integral block
// never couples (found from its zeros: with spin orbitals, the spins and the spin cases of the
// pairs), and skip the blocks of the integrals and the gathered columns of the vector that are
// exactly zero. The work of a vector that is zero outside one M_s sector, as the CI vectors of
// a closed-shell ground state are, is then about that of its sector alone.
#include "correlation/ci/cin_kernels.h"
#include "correlation/ci/detci_strings.h"
#include "linalg/gemm_core.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using gemm::operand;

// The longest string a kernel edits: levels beyond it would need more than 2^31 strings of a
// realistic width anyway.
constexpr int max_level = 60;

// Doubles of gathered scratch one kernel call holds at most.
constexpr i64 scratch_doubles = i64{1} << 22;

i64 sym(i64 p, i64 q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
}

int as_int(i64 n) {
  return static_cast<int>(n);
}

// How many units of `per_unit` doubles one batch holds: what the budget and a quarter of the
// free pool allow, at least one and at most `units`.
i64 batch_size(i64 units, i64 per_unit) {
  const i64 room = std::min(scratch_doubles, mem_available() / (4 * i64{sizeof(double)}));
  return std::clamp(room / std::max<i64>(per_unit, 1), i64{1}, std::max<i64>(units, 1));
}

// A partition of 0 .. n - 1, listed group by group: group g is order[start[g] .. start[g + 1]).
// The kernels skip the products of an operator block between two groups that is exactly zero
// and of vector columns that are exactly zero over a group, so the grouping decides only the
// speed, never the result. Spin orbitals of one spin form such groups: the Hamiltonian
// conserves M_s and a CI vector of one M_s is zero in the other sectors.
struct index_groups {
  std::vector<int> order, start;
  int count() const { return static_cast<int>(start.size()) - 1; }
  int first(int g) const { return start[g]; }
  int size(int g) const { return start[g + 1] - start[g]; }
};

// More groups than this make one: the bookkeeping would outweigh what they save.
constexpr int max_groups = 64;

// Classes of 0 .. n - 1 joined pair by pair (union-find), each root its smallest member.
struct joins {
  std::vector<int> up;
  explicit joins(int n) : up(n) { std::iota(up.begin(), up.end(), 0); }
  int root(int i) {
    while (up[i] != i) i = up[i] = up[up[i]];
    return i;
  }
  void join(int a, int b) {
    a = root(a), b = root(b);
    if (a != b) up[std::max(a, b)] = std::min(a, b);
  }
  // The classes ordered by their smallest member, members ascending.
  index_groups groups() {
    const int n = static_cast<int>(up.size());
    std::vector<int> id(n, -1), size;
    for (int i = 0; i < n; ++i) {
      const int r = root(i);
      if (id[r] < 0) {
        id[r] = static_cast<int>(size.size());
        size.push_back(0);
      }
      ++size[id[r]];
    }
    if (size.size() > max_groups) size.assign(1, n), std::fill(id.begin(), id.end(), 0);
    index_groups g;
    g.start.assign(size.size() + 1, 0);
    for (std::size_t k = 0; k < size.size(); ++k) g.start[k + 1] = g.start[k] + size[k];
    g.order.resize(n);
    std::vector<int> next(g.start.begin(), g.start.end() - 1);
    for (int i = 0; i < n; ++i) g.order[next[id[root(i)]]++] = i;
    return g;
  }
};

// The string address table of a call and the block shapes it gives.
struct level_tables {
  mem_array<std::int32_t> table;
  int width;
  int No, Nv;
  level_tables(int No_, int Nv_, int L)
      : table(i64{std::max(L, 1)} * (std::max(No_, Nv_) + 1)), width(std::max(No_, Nv_) + 1),
        No(No_), Nv(Nv_) {
    if (L > max_level) mp_fatal("\n CI kernels: excitation level %d is above %d\n", L, max_level);
    detci_build_address_table({table.data(), static_cast<std::size_t>(table.size())}, width,
                              std::max(L, 1));
  }
  // C(n, k) strings of length k over n orbitals (1 for k = 0).
  i64 count(int n, int k) const {
    if (k == 0) return 1;
    if (k > n) return 0;
    return table[i64{k - 1} * width + n];
  }
  i64 rank(const int* s, int k) const { return detci_string_rank(table.data(), width, s, k); }
};

// out = S with entry j removed.
void remove_at(const int* s, int k, int j, int* out) {
  for (int i = 0, o = 0; i < k; ++i)
    if (i != j) out[o++] = s[i];
}

// out = S with x inserted (x not in S); returns the position of x.
int insert_sorted(const int* s, int k, int x, int* out) {
  int p = 0;
  while (p < k && s[p] < x) ++p;
  for (int i = 0; i < p; ++i) out[i] = s[i];
  out[p] = x;
  for (int i = p; i < k; ++i) out[i + 1] = s[i];
  return p;
}

bool contains(const int* s, int k, int x) {
  for (int i = 0; i < k; ++i)
    if (s[i] == x) return true;
  return false;
}

double parity(int n) {
  return n % 2 ? -1.0 : 1.0;
}

// All strings of length k over n orbitals in rank order: f(string, rank).
template <class F> void for_each_string(int n, int k, F&& f) {
  if (k > n) return;
  int buffer[max_level + 2];
  int* s = detci_first_string(buffer, k, n);
  i64 rank = 0;
  do f(static_cast<const int*>(s), rank++);
  while (detci_next_string(s, k));
}

// One insertion of orbital x into string S (length k): the new string's rank and the position
// of x in it.
struct inserted {
  i64 rank;
  int pos;
};
inserted insert_one(const level_tables& t, const int* s, int k, int x) {
  int out[max_level + 1];
  const int p = insert_sorted(s, k, x, out);
  return {t.rank(out, k + 1), p};
}

// Two insertions y < x into S: the rank and the positions of y and x in the new string.
struct inserted_two {
  i64 rank;
  int pos_y, pos_x;
};
inserted_two insert_two(const level_tables& t, const int* s, int k, int y, int x) {
  int one[max_level + 1], two[max_level + 2];
  insert_sorted(s, k, y, one);
  const int px = insert_sorted(one, k + 1, x, two);
  int py = 0;
  while (two[py] != y) ++py;
  return {t.rank(two, k + 2), py, px};
}

// One-orbital replacements of a string S of length k over n orbitals: for every position j
// (orbital h = S[j]) and every orbital x outside S - h (x = h included), f(h, x, sign, rank of
// S - h + x) with sign (-1)^(j + pos(x, S - h + x)).
template <class F>
void for_each_replacement(const level_tables& t, const int* s, int k, int n, F&& f) {
  int r[max_level];
  for (int j = 0; j < k; ++j) {
    remove_at(s, k, j, r);
    for (int x = 0; x < n; ++x) {
      if (contains(r, k - 1, x)) continue;
      const inserted S = insert_one(t, r, k - 1, x);
      f(s[j], x, parity(j + S.pos), S.rank);
    }
  }
}

// Two-orbital replacements: holes h1 < h2 at positions j1 < j2, y < x outside S - h1 - h2;
// f(h1, h2, y, x, sign, rank) with sign (-1)^(j1 + j2 + pos(y) + pos(x)) in the new string.
template <class F>
void for_each_pair_replacement(const level_tables& t, const int* s, int k, int n, F&& f) {
  int r1[max_level], r2[max_level];
  for (int j2 = 1; j2 < k; ++j2)
    for (int j1 = 0; j1 < j2; ++j1) {
      remove_at(s, k, j2, r1);
      remove_at(r1, k - 1, j1, r2);
      for (int x = 1; x < n; ++x) {
        if (contains(r2, k - 2, x)) continue;
        for (int y = 0; y < x; ++y) {
          if (contains(r2, k - 2, y)) continue;
          const inserted_two S = insert_two(t, r2, k - 2, y, x);
          f(s[j1], s[j2], y, x, parity(j1 + j2 + S.pos_y + S.pos_x), S.rank);
        }
      }
    }
}

// Insertions into every string S of length k over n orbitals (rows in rank order of S): of
// one orbital x (column x) or of a pair w < u (column pair(u, w)). An entry is the rank of the
// longer string plus one, negated when the inserted orbitals stand at an odd sum of positions
// in it, or 0 where an inserted orbital is already in S.
struct insertions {
  i64 strings, width;
  mem_array<std::int32_t> entry;
  insertions(const level_tables& t, int n, int k, bool pairs)
      : strings(t.count(n, k)), width(pairs ? i64{n} * (n - 1) / 2 : n), entry(strings * width) {
    auto code = [](i64 rank, int positions) {
      return static_cast<std::int32_t>(positions % 2 ? -(rank + 1) : rank + 1);
    };
    for_each_string(n, k, [&](const int* s, i64 r) {
      std::int32_t* e = entry.data() + r * width;
      for (int u = 0; u < n; ++u) {
        if (!pairs) {
          if (contains(s, k, u)) {
            e[u] = 0;
          } else {
            const inserted I = insert_one(t, s, k, u);
            e[u] = code(I.rank, I.pos);
          }
          continue;
        }
        for (int w = 0; w < u; ++w) {
          std::int32_t& slot = e[cin_pair(u, w)];
          if (contains(s, k, u) || contains(s, k, w)) {
            slot = 0;
            continue;
          }
          const inserted_two I = insert_two(t, s, k, w, u);
          slot = code(I.rank, I.pos_y + I.pos_x);
        }
      }
    });
  }
  // Reorders the columns group by group: column k becomes the old column g.order[k].
  void group_columns(const index_groups& g) {
    std::vector<std::int32_t> row(width);
    for (i64 r = 0; r < strings; ++r) {
      std::int32_t* e = entry.data() + r * width;
      std::copy(e, e + width, row.begin());
      for (i64 k = 0; k < width; ++k) e[k] = row[g.order[k]];
    }
  }
};

i64 target(std::int32_t e) {
  return (e > 0 ? i64{e} : -i64{e}) - 1;
}
double phase(std::int32_t e) {
  return e > 0 ? 1.0 : -1.0;
}

// out[(row, S)][x] = phase c[row][S + x] for the rows r0 .. r1 - 1 of a block of np columns and
// the strings s0 .. s1 - 1 of the insertions m; zero where x is in S.
void gather(double* out, const double* c, i64 np, i64 r0, i64 r1, const insertions& m, i64 s0,
            i64 s1) {
  for (i64 r = r0; r < r1; ++r) {
    const double* row = c + r * np;
    const std::int32_t* e = m.entry.data() + s0 * m.width;
    for (i64 x = 0; x < (s1 - s0) * m.width; ++x)
      *out++ = e[x] ? phase(e[x]) * row[target(e[x])] : 0.0;
  }
}

// The transpose of gather: s[row][S + x] += phase in[(row, S)][x].
void scatter(double* s, const double* in, i64 np, i64 r0, i64 r1, const insertions& m, i64 s0,
             i64 s1) {
  for (i64 r = r0; r < r1; ++r) {
    double* row = s + r * np;
    const std::int32_t* e = m.entry.data() + s0 * m.width;
    for (i64 x = 0; x < (s1 - s0) * m.width; ++x, ++in)
      if (e[x]) row[target(e[x])] += phase(e[x]) * *in;
  }
}

// The columns (row r, string S) of rows r0 .. r1 - 1 and strings s0 .. s1 - 1 over the table
// columns k0 .. k1 - 1 of m that hold a nonzero value: out gets phase c[r][S + x] column after
// column, keep their numbers (r - r0) (s1 - s0) + S - s0; returns how many.
i64 gather_nonzero(double* out, i64* keep, const double* c, i64 np, i64 r0, i64 r1,
                   const insertions& m, i64 s0, i64 s1, i64 k0, i64 k1) {
  const i64 n = k1 - k0;
  i64 kept = 0;
  for (i64 r = r0; r < r1; ++r) {
    const double* row = c + r * np;
    for (i64 S = s0; S < s1; ++S) {
      const std::int32_t* e = m.entry.data() + S * m.width + k0;
      bool nonzero = false;
      for (i64 x = 0; x < n; ++x) {
        const double v = e[x] ? phase(e[x]) * row[target(e[x])] : 0.0;
        out[x] = v;
        nonzero |= v != 0.0;
      }
      if (nonzero) {
        keep[kept++] = (r - r0) * (s1 - s0) + S - s0;
        out += n;
      }
    }
  }
  return kept;
}

// The transpose of gather_nonzero for its kept columns.
void scatter_kept(double* s, const double* in, const i64* keep, i64 kept, i64 np, i64 r0,
                  const insertions& m, i64 s0, i64 s1, i64 k0, i64 k1) {
  const i64 n = k1 - k0, ns = s1 - s0;
  for (i64 q = 0; q < kept; ++q, in += n) {
    double* row = s + (r0 + keep[q] / ns) * np;
    const std::int32_t* e = m.entry.data() + (s0 + keep[q] % ns) * m.width + k0;
    for (i64 x = 0; x < n; ++x)
      if (e[x]) row[target(e[x])] += phase(e[x]) * in[x];
  }
}

// The group of every position of the order.
std::vector<int> group_of_positions(const index_groups& g) {
  std::vector<int> group(g.order.size());
  for (int k = 0; k < g.count(); ++k)
    std::fill(group.begin() + g.first(k), group.begin() + g.first(k) + g.size(k), k);
  return group;
}

// The same particle operator on every row of a level block: rows gathered through m,
// multiplied by the symmetric matrix op (packed, of order m.width), scattered back. The columns
// of m go group by group, the groups being the components of op's nonzero pattern (the pair
// spin cases of <vv||vv>): a group's block of op multiplies only the gathered columns that are
// nonzero over the group.
void particle_operator(double* s, const double* c, i64 nh, i64 np, insertions& m,
                       const double* op) {
  const int w = as_int(m.width);
  joins links(w);
  for (int p = 1; p < w; ++p)
    for (int q = 0; q < p; ++q)
      if (op[sym(p, q)] != 0.0) links.join(p, q);
  const index_groups g = links.groups();
  m.group_columns(g);
  std::vector<i64> at(g.count() + 1, 0);
  for (int k = 0; k < g.count(); ++k) at[k + 1] = at[k] + i64{g.size(k)} * g.size(k);
  mem_array<double> V(at.back());
  std::vector<char> used(g.count(), 0);
  for (int k = 0; k < g.count(); ++k) {
    const int n = g.size(k), *o = g.order.data() + g.first(k);
    double* v = V.data() + at[k];
    for (int b = 0; b < n; ++b)
      for (int a = 0; a < n; ++a) {
        v[i64{b} * n + a] = op[sym(o[a], o[b])];
        if (v[i64{b} * n + a] != 0.0) used[k] = 1;
      }
  }
  const i64 per_row = m.strings * w, b = batch_size(nh, 2 * per_row + m.strings);
  mem_array<double> G(b * per_row), E(b * per_row);
  mem_array<i64> keep(b * m.strings);
  for (i64 r0 = 0; r0 < nh; r0 += b) {
    const i64 r1 = std::min(nh, r0 + b);
    for (int k = 0; k < g.count(); ++k) {
      if (!used[k]) continue;
      const int n = g.size(k), k0 = g.first(k);
      const i64 kept =
          gather_nonzero(G.data(), keep.data(), c, np, r0, r1, m, 0, m.strings, k0, k0 + n);
      if (kept == 0) continue;
      vec_fill(E.data(), 0.0, kept * n);
      gemm::multiply(E.data(), n, operand{V.data() + at[k], n, n, mode_dense}, 0,
                     operand{G.data(), n, as_int(kept), mode_dense}, 0, n, n, as_int(kept), 1.0);
      scatter_kept(s, E.data(), keep.data(), kept, np, r0, m, 0, m.strings, k0, k0 + n);
    }
  }
}

// One change of hole string applied to a whole row: s[to][.] += value c[from][.].
struct hole_step {
  i64 from, to;
  double value;
};

// The hole-string operator given by its steps on every column of a level block: one product
// with the nh x nh matrix when that fits the scratch budget, else row by row.
void hole_operator(double* s, const double* c, const mem_array<hole_step>& steps, i64 count, i64 nh,
                   i64 np) {
  if (nh * nh <= batch_size(nh * nh, 1)) {
    mem_array<double> A(nh * nh);
    vec_fill(A.data(), 0.0, nh * nh);
    for (i64 q = 0; q < count; ++q) A[steps[q].to * nh + steps[q].from] += steps[q].value;
    gemm::multiply(s, np, operand{c, as_int(np), as_int(nh), mode_dense}, 0,
                   operand{A.data(), as_int(nh), as_int(nh), mode_dense}, 0, as_int(np), as_int(nh),
                   as_int(nh), 1.0);
    return;
  }
  for (i64 q = 0; q < count; ++q) {
    const double* from = c + steps[q].from * np;
    double* to = s + steps[q].to * np;
    for (i64 p = 0; p < np; ++p) to[p] += steps[q].value * from[p];
  }
}

// Couplings that insert one particle (m over strings of level L - 1) or a pair (m over level
// L - 2) and change the hole string from H' of the lower level to H of level L. For every H,
// sources(H, O, from) lists the lower hole strings H'_j (from[j]) and writes the coefficients
// over the inserted particles as column j of O (m.width long, phases included); it returns
// how many. Up: s_L[H][S + inserted] += phase sum_j O[.][j] c_low[H'_j][S], one product per H
// (D^T = O X, X the rows H'_j of c); down is the transpose. Up multiplies and scatters only the
// columns S of X that hold a nonzero.
template <class Sources>
void hole_source_coupling(double* s, const double* c, const level_tables& t, int L,
                          const insertions& m, i64 max_sources, bool down, Sources&& sources) {
  const i64 np = t.count(t.Nv, L), nS = m.strings, w = m.width;
  const i64 b = batch_size(nS, w + 2 * max_sources + 1);
  mem_array<double> O(w * max_sources), D(b * w), X(b * max_sources), Xc(b * max_sources);
  mem_array<i64> from(max_sources), keep(b);
  for_each_string(t.No, L, [&](const int* H, i64 rh) {
    const i64 k = sources(H, O.data(), from.data());
    for (i64 s0 = 0; s0 < nS; s0 += b) {
      const i64 s1 = std::min(nS, s0 + b);
      const int n = as_int(s1 - s0);
      if (down) {
        // X (n x k, column-major) = D^T O; column j adds into row H'_j.
        gather(D.data(), c, np, rh, rh + 1, m, s0, s1);
        vec_fill(X.data(), 0.0, n * k);
        gemm::multiply(X.data(), n, operand{D.data(), n, as_int(w), mode_transposed}, 0,
                       operand{O.data(), as_int(w), as_int(k), mode_dense}, 0, n, as_int(w),
                       as_int(k), 1.0);
        for (i64 j = 0; j < k; ++j) {
          double* row = s + from[j] * nS + s0;
          for (int p = 0; p < n; ++p) row[p] += X[j * n + p];
        }
      } else {
        for (i64 j = 0; j < k; ++j)
          for (int p = 0; p < n; ++p) X[j * n + p] = c[from[j] * nS + s0 + p];
        i64 kept = 0;
        for (int p = 0; p < n; ++p) {
          bool nonzero = false;
          for (i64 j = 0; j < k; ++j) nonzero |= X[j * n + p] != 0.0;
          if (nonzero) keep[kept++] = p;
        }
        if (kept == 0) continue;
        const double* B = X.data();
        if (kept < n) {
          for (i64 j = 0; j < k; ++j)
            for (i64 q = 0; q < kept; ++q) Xc[j * kept + q] = X[j * n + keep[q]];
          B = Xc.data();
        }
        vec_fill(D.data(), 0.0, kept * w);
        gemm::multiply(D.data(), w, operand{O.data(), as_int(w), as_int(k), mode_dense}, 0,
                       operand{B, as_int(k), as_int(kept), mode_transposed}, 0, as_int(w),
                       as_int(k), as_int(kept), 1.0);
        scatter_kept(s, D.data(), keep.data(), kept, np, rh, m, s0, s1, 0, w);
      }
    }
  });
}

// Fov: an occupied x of H removed (H' = H - x), a particle inserted.
void fov_coupling(double* s, const double* Fov, const double* c, int No, int Nv, int L, bool down) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const insertions m(t, Nv, L - 1, false);
  int r[max_level];
  hole_source_coupling(s, c, t, L, m, L, down, [&](const int* H, double* O, i64* from) {
    for (int j = 0; j < L; ++j) {
      remove_at(H, L, j, r);
      from[j] = t.rank(r, L - 1);
      const double sign = parity(j);
      for (int a = 0; a < Nv; ++a) O[i64{j} * Nv + a] = sign * Fov[i64{H[j]} * Nv + a];
    }
    return i64{L};
  });
}

// <oo||ov>: a pair y < x of H replaced by one hole h outside R = H - x - y (H' = R + h), a
// particle a inserted.
void ooov_coupling(double* s, const double* ooov, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const insertions m(t, Nv, L - 1, false);
  const i64 Po = i64{No} * (No - 1) / 2, most = i64{L} * (L - 1) / 2 * (No - L + 2);
  int r1[max_level], r2[max_level];
  hole_source_coupling(s, c, t, L, m, most, down, [&](const int* H, double* O, i64* from) {
    i64 k = 0;
    for (int j2 = 1; j2 < L; ++j2)
      for (int j1 = 0; j1 < j2; ++j1) {
        remove_at(H, L, j2, r1);
        remove_at(r1, L - 1, j1, r2);
        const i64 xy = cin_pair(H[j2], H[j1]);
        for (int h = 0; h < No; ++h) {
          if (contains(r2, L - 2, h)) continue;
          const inserted I = insert_one(t, r2, L - 2, h);
          from[k] = I.rank;
          const double sign = parity(I.pos + j1 + j2);
          for (int a = 0; a < Nv; ++a) O[k * Nv + a] = sign * ooov[(i64{h} * Nv + a) * Po + xy];
          ++k;
        }
      }
    return k;
  });
}

// <oo||vv>: a pair y < x of H removed (H'' = H - x - y), a pair w < u inserted.
void oovv_coupling(double* s, const double* oovv, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const insertions m(t, Nv, L - 2, true);
  const i64 Pv = m.width;
  int r1[max_level], r2[max_level];
  hole_source_coupling(s, c, t, L, m, i64{L} * (L - 1) / 2, down,
                       [&](const int* H, double* O, i64* from) {
                         i64 k = 0;
                         for (int j2 = 1; j2 < L; ++j2)
                           for (int j1 = 0; j1 < j2; ++j1, ++k) {
                             remove_at(H, L, j2, r1);
                             remove_at(r1, L - 1, j1, r2);
                             from[k] = t.rank(r2, L - 2);
                             const double sign = parity(j1 + j2);
                             const double* row = oovv + cin_pair(H[j2], H[j1]) * Pv;
                             for (i64 uw = 0; uw < Pv; ++uw) O[k * Pv + uw] = sign * row[uw];
                           }
                         return k;
                       });
}

// <ov||vv>: a hole x inserted into H', a particle p of P' = S + p replaced by a pair w < u.
// Per hole string H of level L, over its L strings H' = H - x: F[S][(u, w)] += phase
// <xp||uw> G_H'[S][p] (up), G_H' the row H' of c gathered over S + p; down is the transpose,
// its G_H' accumulated over every H before the scatter. The virtual orbitals go class by class
// (a and a' joined when <ia||bc> and <ia'||bc> are both nonzero) and the pairs group by group
// (joined when one row (i, a) holds both): with spin orbitals the two spins and the three pair
// spin cases. A block (pair group, class) of <x.||..> multiplies only the columns that are
// nonzero over its side.
void ovvv_coupling(double* s, const double* ovvv, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 Pv = i64{Nv} * (Nv - 1) / 2, nh1 = t.count(No, L - 1), np = t.count(Nv, L),
            np1 = t.count(Nv, L - 1), block = Nv * Pv;
  joins vlinks(Nv), plinks(as_int(Pv));
  for (i64 i = 0; i < No; ++i) {
    for (i64 a = 0; a < Nv; ++a) {
      const double* row = ovvv + (i * Nv + a) * Pv;
      int first = -1;
      for (int q = 0; q < Pv; ++q) {
        if (row[q] == 0.0) continue;
        if (first < 0) first = q;
        plinks.join(first, q);
      }
    }
    for (i64 q = 0; q < Pv; ++q) {
      int first = -1;
      for (int a = 0; a < Nv; ++a) {
        if (ovvv[(i * Nv + a) * Pv + q] == 0.0) continue;
        if (first < 0) first = a;
        vlinks.join(first, a);
      }
    }
  }
  const index_groups v = vlinks.groups(), pg = plinks.groups();
  const int nvg = v.count(), npg = pg.count();
  const std::vector<int> vgroup = group_of_positions(v), pgroup = group_of_positions(pg);
  // B_x (Pv x Nv, column-major, pairs and virtuals in group order) = <x a||u w>, and which of
  // its (pair group, class) blocks hold a nonzero.
  mem_array<double> B(No * block);
  std::vector<char> live(i64{No} * npg * nvg, 0);
  for (i64 x = 0; x < No; ++x)
    for (i64 a = 0; a < Nv; ++a) {
      const double* row = ovvv + (x * Nv + v.order[a]) * Pv;
      double* col = B.data() + x * block + a * Pv;
      for (i64 q = 0; q < Pv; ++q) {
        col[q] = row[pg.order[q]];
        if (col[q] != 0.0) live[(x * npg + pgroup[q]) * nvg + vgroup[a]] = 1;
      }
    }
  auto is_live = [&](int x, int gp, int gv) { return live[(i64{x} * npg + gp) * nvg + gv] != 0; };
  insertions one(t, Nv, L - 2, false), two(t, Nv, L - 2, true);
  one.group_columns(v);
  two.group_columns(pg);
  const i64 nS = one.strings, b = batch_size(nS, nh1 * (Nv + nvg) + 2 * Pv + npg + Nv);
  mem_array<double> G(nh1 * b * Nv), F(b * Pv), T(b * std::max(Pv, i64{Nv}));
  mem_array<i64> keep(std::max(nh1 * nvg, i64{npg}) * b);
  std::vector<i64> g_at(std::max(nh1 * nvg, i64{npg})), k_at(g_at.size()), kept(g_at.size());
  std::vector<char> touched(b * npg, 0);
  std::vector<i64> from(L);
  int r[max_level];
  // C (rows x cols at ld, rows from row0) += sign A X, X of `cols` columns kept as `col`: straight
  // into C when every column of the batch is kept, else through T.
  auto add = [&](double* C, i64 ld, const operand& A, int row0, int rows, const operand& X,
                 i64 cols, i64 n, const i64* col, double sign) {
    if (cols == n) {
      gemm::multiply(C, ld, A, row0, X, 0, rows, X.rows, as_int(cols), sign);
      return;
    }
    vec_fill(T.data(), 0.0, rows * cols);
    gemm::multiply(T.data(), rows, A, row0, X, 0, rows, X.rows, as_int(cols), sign);
    for (i64 j = 0; j < cols; ++j) vec_axpy(C + col[j] * ld, T.data() + j * rows, 1.0, rows);
  };
  for (i64 s0 = 0; s0 < nS; s0 += b) {
    const i64 s1 = std::min(nS, s0 + b), n = s1 - s0, w = n * Nv;
    if (down) {
      vec_fill(G.data(), 0.0, nh1 * w);
    } else {
      i64 gpos = 0, kpos = 0;
      for (i64 rh = 0; rh < nh1; ++rh)
        for (int gv = 0; gv < nvg; ++gv) {
          const i64 q = rh * nvg + gv;
          g_at[q] = gpos, k_at[q] = kpos;
          kept[q] = gather_nonzero(G.data() + gpos, keep.data() + kpos, c, np1, rh, rh + 1, one, s0,
                                   s1, v.first(gv), v.first(gv) + v.size(gv));
          gpos += kept[q] * v.size(gv), kpos += kept[q];
        }
      vec_fill(F.data(), 0.0, n * Pv);
    }
    for_each_string(No, L, [&](const int* H, i64 rh) {
      for (int j = 0; j < L; ++j) {
        remove_at(H, L, j, r);
        from[j] = t.rank(r, L - 1);
      }
      if (down) {
        // F: the row H over S + pair, per pair group its nonzero columns.
        i64 fpos = 0, kpos = 0;
        for (int gp = 0; gp < npg; ++gp) {
          g_at[gp] = fpos, k_at[gp] = kpos;
          kept[gp] = gather_nonzero(F.data() + fpos, keep.data() + kpos, c, np, rh, rh + 1, two, s0,
                                    s1, pg.first(gp), pg.first(gp) + pg.size(gp));
          fpos += kept[gp] * pg.size(gp), kpos += kept[gp];
        }
        for (int j = 0; j < L; ++j)
          for (int gp = 0; gp < npg; ++gp) {
            if (kept[gp] == 0) continue;
            const operand X{F.data() + g_at[gp], pg.size(gp), as_int(kept[gp]), mode_dense};
            for (int gv = 0; gv < nvg; ++gv) {
              if (!is_live(H[j], gp, gv)) continue;
              const operand A{B.data() + H[j] * block + v.first(gv) * Pv + pg.first(gp), v.size(gv),
                              as_int(Pv), mode_transposed};
              add(G.data() + from[j] * w + v.first(gv), Nv, A, 0, v.size(gv), X, kept[gp], n,
                  keep.data() + k_at[gp], parity(j));
            }
          }
        return;
      }
      for (int j = 0; j < L; ++j)
        for (int gv = 0; gv < nvg; ++gv) {
          const i64 src = from[j] * nvg + gv;
          if (kept[src] == 0) continue;
          const operand X{G.data() + g_at[src], v.size(gv), as_int(kept[src]), mode_dense};
          const operand A{B.data() + H[j] * block + v.first(gv) * Pv, as_int(Pv), v.size(gv),
                          mode_dense};
          for (int gp = 0; gp < npg; ++gp) {
            if (!is_live(H[j], gp, gv)) continue;
            add(F.data() + pg.first(gp), Pv, A, pg.first(gp), pg.size(gp), X, kept[src], n,
                keep.data() + k_at[src], parity(j));
            if (kept[src] == n) {
              for (i64 q = 0; q < n; ++q) touched[q * npg + gp] = 1;
            } else {
              for (i64 q = 0; q < kept[src]; ++q) touched[keep[k_at[src] + q] * npg + gp] = 1;
            }
          }
        }
      // The touched pair groups of every column into the row H, then cleared.
      double* row = s + rh * np;
      for (i64 q = 0; q < n; ++q)
        for (int gp = 0; gp < npg; ++gp) {
          if (!touched[q * npg + gp]) continue;
          touched[q * npg + gp] = 0;
          double* in = F.data() + q * Pv + pg.first(gp);
          const std::int32_t* e = two.entry.data() + (s0 + q) * two.width + pg.first(gp);
          for (int x = 0; x < pg.size(gp); ++x) {
            if (e[x]) row[target(e[x])] += phase(e[x]) * in[x];
            in[x] = 0.0;
          }
        }
    });
    if (down) scatter(s, G.data(), np1, 0, nh1, one, s0, s1);
  }
}

} // namespace

void cin_level_down1_fov(double* s, const double* Fov, const double* c, int No, int Nv, int L) {
  fov_coupling(s, Fov, c, No, Nv, L, true);
}
void cin_level_up1_fov(double* s, const double* Fov, const double* c, int No, int Nv, int L) {
  fov_coupling(s, Fov, c, No, Nv, L, false);
}
void cin_level_down1_ooov(double* s, const double* ooov, const double* c, int No, int Nv, int L) {
  ooov_coupling(s, ooov, c, No, Nv, L, true);
}
void cin_level_up1_ooov(double* s, const double* ooov, const double* c, int No, int Nv, int L) {
  ooov_coupling(s, ooov, c, No, Nv, L, false);
}
void cin_level_down1_ovvv(double* s, const double* ovvv, const double* c, int No, int Nv, int L) {
  ovvv_coupling(s, ovvv, c, No, Nv, L, true);
}
void cin_level_up1_ovvv(double* s, const double* ovvv, const double* c, int No, int Nv, int L) {
  ovvv_coupling(s, ovvv, c, No, Nv, L, false);
}
void cin_level_down2_oovv(double* s, const double* oovv, const double* c, int No, int Nv, int L) {
  oovv_coupling(s, oovv, c, No, Nv, L, true);
}
void cin_level_up2_oovv(double* s, const double* oovv, const double* c, int No, int Nv, int L) {
  oovv_coupling(s, oovv, c, No, Nv, L, false);
}

void cin_level_oo_term(double* s, const double* Foo, const double* c, int No, int Nv, int L) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 nh = t.count(No, L);
  mem_array<hole_step> steps(nh * L * (No - L + 1));
  i64 n = 0;
  for_each_string(No, L, [&](const int* H, i64 rh) {
    for_each_replacement(t, H, L, No, [&](int h, int x, double sign, i64 rh2) {
      steps[n++] = {rh, rh2, -sign * Foo[sym(x, h)]};
    });
  });
  hole_operator(s, c, steps, n, nh, t.count(Nv, L));
}

void cin_level_vv_term(double* s, const double* Fvv, const double* c, int No, int Nv, int L) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  insertions m(t, Nv, L - 1, false);
  particle_operator(s, c, t.count(No, L), t.count(Nv, L), m, Fvv);
}

// Per batch of particle strings S of level L - 1: every row gathered over S + p, then for every
// hole replacement H -> H' (hole h out, x in) E_H' += phase A_xh G_H with the Nv x Nv block
// A_xh(b, p) = K[(x, b), (h, p)], and E scattered over S + b. The virtual orbitals go class by
// class (a and b in one class when K[(i, a), (i, b)] != 0 for some i: the spins), and a class
// block of A_xh multiplies only the columns of G_H that are nonzero over its class of p.
void cin_level_ring_term(double* s, const double* K, const double* c, int No, int Nv, int L) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 nh = t.count(No, L), np = t.count(Nv, L), nvv = i64{Nv} * Nv;
  joins links(Nv);
  for (i64 i = 0; i < No; ++i)
    for (int a = 1; a < Nv; ++a)
      for (int b = 0; b < a; ++b)
        if (K[sym(i * Nv + a, i * Nv + b)] != 0.0) links.join(a, b);
  const index_groups v = links.groups();
  const int ng = v.count(), *o = v.order.data();
  const std::vector<int> group = group_of_positions(v);
  // Blocks x * No + h (rows and columns in class order), then per hole string H the sum over h
  // in H of the blocks (h, h): the replacements that keep H go through one product.
  const i64 nblocks = i64{No} * No + nh;
  mem_array<double> blocks(nblocks * nvv);
  for (i64 x = 0; x < No; ++x)
    for (i64 h = 0; h < No; ++h) {
      double* A = blocks.data() + (x * No + h) * nvv;
      for (i64 p = 0; p < Nv; ++p)
        for (i64 b = 0; b < Nv; ++b) A[p * Nv + b] = K[sym(x * Nv + o[b], h * Nv + o[p])];
    }
  struct replacement {
    i64 from, to, block;
    double sign;
  };
  mem_array<replacement> steps(nh * (i64{L} * (No - L) + 1));
  i64 count = 0;
  for_each_string(No, L, [&](const int* H, i64 rh) {
    const i64 kept = i64{No} * No + rh;
    double* A = blocks.data() + kept * nvv;
    vec_fill(A, 0.0, nvv);
    for (int j = 0; j < L; ++j)
      vec_axpy(A, blocks.data() + (i64{H[j]} * No + H[j]) * nvv, 1.0, nvv);
    steps[count++] = {rh, rh, kept, 1.0};
    for_each_replacement(t, H, L, No, [&](int h, int x, double sign, i64 rh2) {
      if (x != h) steps[count++] = {rh, rh2, i64{x} * No + h, sign};
    });
  });
  // live[(block ng + class of b) ng + class of p]: the class block holds a nonzero.
  std::vector<char> live(nblocks * ng * ng, 0);
  for (i64 k = 0; k < nblocks; ++k)
    for (i64 p = 0; p < Nv; ++p)
      for (i64 b = 0; b < Nv; ++b)
        if (blocks[k * nvv + p * Nv + b] != 0.0) live[(k * ng + group[b]) * ng + group[p]] = 1;
  insertions m(t, Nv, L - 1, false);
  m.group_columns(v);
  const i64 b = batch_size(m.strings, nh * (2 * Nv + ng) + Nv);
  mem_array<double> G(nh * b * Nv), E(nh * b * Nv), T(b * Nv);
  mem_array<i64> keep(nh * ng * b);
  std::vector<i64> g_at(nh * ng), k_at(nh * ng), kept(nh * ng);
  for (i64 s0 = 0; s0 < m.strings; s0 += b) {
    const i64 s1 = std::min(m.strings, s0 + b), n = s1 - s0, w = n * Nv;
    // G: per hole row and class of p, the nonzero columns.
    i64 gpos = 0, kpos = 0;
    for (i64 r = 0; r < nh; ++r)
      for (int cp = 0; cp < ng; ++cp) {
        const i64 q = r * ng + cp;
        g_at[q] = gpos, k_at[q] = kpos;
        kept[q] = gather_nonzero(G.data() + gpos, keep.data() + kpos, c, np, r, r + 1, m, s0, s1,
                                 v.first(cp), v.first(cp) + v.size(cp));
        gpos += kept[q] * v.size(cp), kpos += kept[q];
      }
    vec_fill(E.data(), 0.0, nh * w);
    for (i64 q = 0; q < count; ++q) {
      const replacement& r = steps[q];
      for (int cp = 0; cp < ng; ++cp) {
        const i64 src = r.from * ng + cp, cols = kept[src];
        if (cols == 0) continue;
        const int kp = v.size(cp);
        const operand A{blocks.data() + r.block * nvv + i64{v.first(cp)} * Nv, Nv, kp, mode_dense};
        const operand X{G.data() + g_at[src], kp, as_int(cols), mode_dense};
        for (int cb = 0; cb < ng; ++cb) {
          if (!live[(r.block * ng + cb) * ng + cp]) continue;
          const int nb = v.size(cb);
          double* to = E.data() + r.to * w + v.first(cb);
          if (cols == n) { // every column: straight into E
            gemm::multiply(to, Nv, A, v.first(cb), X, 0, nb, kp, as_int(cols), r.sign);
            continue;
          }
          vec_fill(T.data(), 0.0, nb * cols);
          gemm::multiply(T.data(), nb, A, v.first(cb), X, 0, nb, kp, as_int(cols), r.sign);
          const i64* col = keep.data() + k_at[src];
          for (i64 j = 0; j < cols; ++j) vec_axpy(to + col[j] * Nv, T.data() + j * nb, 1.0, nb);
        }
      }
    }
    scatter(s, E.data(), np, 0, nh, m, s0, s1);
  }
}

void cin_level_oooo_term(double* s, const double* oooo, const double* c, int No, int Nv, int L) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 nh = t.count(No, L);
  mem_array<hole_step> steps(nh * (i64{L} * (L - 1) / 2) * (i64{No - L + 2} * (No - L + 1) / 2));
  i64 n = 0;
  for_each_string(No, L, [&](const int* H, i64 rh) {
    for_each_pair_replacement(t, H, L, No, [&](int h1, int h2, int y, int x, double sign, i64 rh2) {
      steps[n++] = {rh, rh2, sign * oooo[sym(cin_pair(x, y), cin_pair(h2, h1))]};
    });
  });
  hole_operator(s, c, steps, n, nh, t.count(Nv, L));
}

void cin_level_vvvv_term(double* s, const double* vvvv, const double* c, int No, int Nv, int L) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  insertions m(t, Nv, L - 2, true);
  particle_operator(s, c, t.count(No, L), t.count(Nv, L), m, vvvv);
}

void cin_level_denominators(double* c, const double* s, const double* Foo, const double* Fvv,
                            double shift, int No, int Nv, int L) {
  if (L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 np = t.count(Nv, L);
  for_each_string(No, L, [&](const int* H, i64 rh) {
    double holes = shift;
    for (int k = 0; k < L; ++k) holes += Foo[sym(H[k], H[k])];
    for_each_string(Nv, L, [&](const int* P, i64 rp) {
      double d = holes;
      for (int k = 0; k < L; ++k) d -= Fvv[sym(P[k], P[k])];
      if (d == 0.0 || !std::isfinite(d)) {
        std::string holes_text, particles_text;
        for (int k = 0; k < L; ++k) {
          holes_text += " " + std::to_string(H[k] + 1);
          particles_text += " " + std::to_string(P[k] + 1);
        }
        mp_fatal("\n CI update at level %d: orbital-energy difference %g for holes%s, "
                 "particles%s\n",
                 L, d, holes_text.c_str(), particles_text.c_str());
      }
      c[rh * np + rp] += s[rh * np + rp] / d;
    });
  });
}

void cin_print_level_coefficients(const double* block, int No, int Nv, int L, double threshold) {
  if (L < 0 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 np = t.count(Nv, L);
  std::string holes(No, '1'), particles(Nv, '0');
  for_each_string(No, L, [&](const int* H, i64 rh) {
    for (int k = 0; k < L; ++k) holes[H[k]] = '0';
    for_each_string(Nv, L, [&](const int* P, i64 rp) {
      const double v = block[rh * np + rp];
      if (std::abs(v) > threshold) {
        for (int k = 0; k < L; ++k) particles[P[k]] = '1';
        std::printf(" |%s %s|  %9.6lf\n", holes.c_str(), particles.c_str(), v);
        for (int k = 0; k < L; ++k) particles[P[k]] = '0';
      }
    });
    for (int k = 0; k < L; ++k) holes[H[k]] = '1';
  });
}

} // namespace molvane
