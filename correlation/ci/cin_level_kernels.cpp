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
#include <string>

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

// The same particle operator on every row of a level block: rows gathered through m,
// multiplied by the symmetric matrix op (packed, of order m.width), scattered back.
void particle_operator(double* s, const double* c, i64 nh, i64 np, const insertions& m,
                       const double* op) {
  const i64 per_row = m.strings * m.width, b = batch_size(nh, 2 * per_row);
  mem_array<double> G(b * per_row), E(b * per_row);
  const int w = as_int(m.width);
  for (i64 r0 = 0; r0 < nh; r0 += b) {
    const i64 r1 = std::min(nh, r0 + b), cols = (r1 - r0) * m.strings;
    gather(G.data(), c, np, r0, r1, m, 0, m.strings);
    vec_fill(E.data(), 0.0, cols * m.width);
    gemm::multiply(E.data(), w, operand{op, w, w, mode_packed}, 0,
                   operand{G.data(), w, as_int(cols), mode_dense}, 0, w, w, as_int(cols), 1.0);
    scatter(s, E.data(), np, r0, r1, m, 0, m.strings);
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
// (D^T = O X, X the rows H'_j of c); down is the transpose.
template <class Sources>
void hole_source_coupling(double* s, const double* c, const level_tables& t, int L,
                          const insertions& m, i64 max_sources, bool down, Sources&& sources) {
  const i64 np = t.count(t.Nv, L), nS = m.strings, w = m.width;
  const i64 b = batch_size(nS, w + max_sources);
  mem_array<double> O(w * max_sources), D(b * w), X(b * max_sources);
  mem_array<i64> from(max_sources);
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
        vec_fill(D.data(), 0.0, n * w);
        gemm::multiply(D.data(), w, operand{O.data(), as_int(w), as_int(k), mode_dense}, 0,
                       operand{X.data(), as_int(k), n, mode_transposed}, 0, as_int(w), as_int(k), n,
                       1.0);
        scatter(s, D.data(), np, rh, rh + 1, m, s0, s1);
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
// Per hole string H of level L, over its L strings H' = H - x: F[S][(u, w)] = sum_{x, p}
// phase <xp||uw> G_H'[S][p] (up), G_H' the row H' of c gathered over S + p, as one product with
// the blocks of the x in H side by side; down is the transpose, its G_H' accumulated over every
// H before the scatter.
void ovvv_coupling(double* s, const double* ovvv, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 Pv = i64{Nv} * (Nv - 1) / 2, nh1 = t.count(No, L - 1), np = t.count(Nv, L),
            np1 = t.count(Nv, L - 1), nk = i64{L} * Nv, block = Nv * Pv;
  const insertions one(t, Nv, L - 2, false), two(t, Nv, L - 2, true);
  const i64 nS = one.strings, b = batch_size(nS, nh1 * Nv + nk + Pv);
  mem_array<double> G(nh1 * b * Nv), stack(nk * b), F(b * Pv), B(Pv * nk);
  mem_array<i64> from(L);
  int r[max_level];
  for (i64 s0 = 0; s0 < nS; s0 += b) {
    const i64 s1 = std::min(nS, s0 + b), w = (s1 - s0) * Nv;
    const int n = as_int(s1 - s0);
    if (down)
      vec_fill(G.data(), 0.0, nh1 * w);
    else
      gather(G.data(), c, np1, 0, nh1, one, s0, s1);
    for_each_string(No, L, [&](const int* H, i64 rh) {
      // B (Pv x L Nv, column-major): the blocks [p][(u, w)] of x = H[j], phase (-1)^j.
      for (int j = 0; j < L; ++j) {
        remove_at(H, L, j, r);
        from[j] = t.rank(r, L - 1);
        const double sign = parity(j), *x = ovvv + H[j] * block;
        for (i64 q = 0; q < block; ++q) B[j * block + q] = sign * x[q];
      }
      if (down) {
        gather(F.data(), c, np, rh, rh + 1, two, s0, s1);
        vec_fill(stack.data(), 0.0, nk * n);
        gemm::multiply(stack.data(), nk, operand{B.data(), as_int(nk), as_int(Pv), mode_transposed},
                       0, operand{F.data(), as_int(Pv), n, mode_dense}, 0, as_int(nk), as_int(Pv),
                       n, 1.0);
        for (int j = 0; j < L; ++j)
          for (int q = 0; q < n; ++q)
            vec_axpy(G.data() + from[j] * w + q * i64{Nv}, stack.data() + q * nk + j * i64{Nv}, 1.0,
                     Nv);
      } else {
        for (int j = 0; j < L; ++j)
          for (int q = 0; q < n; ++q)
            vec_copy(stack.data() + q * nk + j * i64{Nv}, G.data() + from[j] * w + q * i64{Nv}, Nv);
        vec_fill(F.data(), 0.0, n * Pv);
        gemm::multiply(F.data(), Pv, operand{B.data(), as_int(Pv), as_int(nk), mode_dense}, 0,
                       operand{stack.data(), as_int(nk), n, mode_dense}, 0, as_int(Pv), as_int(nk),
                       n, 1.0);
        scatter(s, F.data(), np, rh, rh + 1, two, s0, s1);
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
  const insertions m(t, Nv, L - 1, false);
  particle_operator(s, c, t.count(No, L), t.count(Nv, L), m, Fvv);
}

// Per batch of particle strings S of level L - 1: every row gathered over S + p, then for every
// hole replacement H -> H' (hole h out, x in) E_H' += phase A_xh G_H with the Nv x Nv block
// A_xh(b, p) = K[(x, b), (h, p)], and E scattered over S + b.
void cin_level_ring_term(double* s, const double* K, const double* c, int No, int Nv, int L) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 nh = t.count(No, L), np = t.count(Nv, L), nov = i64{No} * Nv, nvv = i64{Nv} * Nv;
  // Blocks x * No + h, then per hole string H the sum over h in H of the blocks (h, h): the
  // replacements that keep H go through one product.
  mem_array<double> blocks(nov * nov + nh * nvv);
  for (i64 x = 0; x < No; ++x)
    for (i64 h = 0; h < No; ++h) {
      double* A = blocks.data() + (x * No + h) * nvv;
      for (i64 p = 0; p < Nv; ++p)
        for (i64 b = 0; b < Nv; ++b) A[p * Nv + b] = K[sym(x * Nv + b, h * Nv + p)];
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
  const insertions m(t, Nv, L - 1, false);
  const i64 b = batch_size(m.strings, 2 * nh * Nv);
  mem_array<double> G(nh * b * Nv), E(nh * b * Nv);
  for (i64 s0 = 0; s0 < m.strings; s0 += b) {
    const i64 s1 = std::min(m.strings, s0 + b), w = (s1 - s0) * Nv;
    gather(G.data(), c, np, 0, nh, m, s0, s1);
    vec_fill(E.data(), 0.0, nh * w);
    for (i64 q = 0; q < count; ++q) {
      const replacement& r = steps[q];
      gemm::multiply(E.data() + r.to * w, Nv,
                     operand{blocks.data() + r.block * nvv, Nv, Nv, mode_dense}, 0,
                     operand{G.data() + r.from * w, Nv, as_int(s1 - s0), mode_dense}, 0, Nv, Nv,
                     as_int(s1 - s0), r.sign);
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
  const insertions m(t, Nv, L - 2, true);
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
