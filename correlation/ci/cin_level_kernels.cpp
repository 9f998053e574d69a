// The excitation-level kernels: every coupling is reached by editing strings (removing holes or
// particles and inserting new orbitals into the gaps) and ranking the result with the string
// address table, rebuilt per call from the pool.
#include "correlation/ci/cin_kernels.h"
#include "correlation/ci/detci_strings.h"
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

// The longest string a kernel edits: levels beyond it would need more than 2^31 strings of a
// realistic width anyway.
constexpr int max_level = 60;

i64 sym(i64 p, i64 q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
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

// Fov coupling between (H', P') of level L - 1 and (H' + x, P' + a) of level L.
void fov_coupling(double* s, const double* Fov, const double* c, int No, int Nv, int L, bool down) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 npl = t.count(Nv, L - 1), nph = t.count(Nv, L);
  for_each_string(No, L - 1, [&](const int* hl, i64 rhl) {
    for (int x = 0; x < No; ++x) {
      if (contains(hl, L - 1, x)) continue;
      const inserted H = insert_one(t, hl, L - 1, x);
      for_each_string(Nv, L - 1, [&](const int* pl, i64 rpl) {
        for (int a = 0; a < Nv; ++a) {
          if (contains(pl, L - 1, a)) continue;
          const inserted P = insert_one(t, pl, L - 1, a);
          const double v = parity(H.pos + P.pos) * Fov[i64{x} * Nv + a];
          const i64 low = rhl * npl + rpl, high = H.rank * nph + P.rank;
          if (down)
            s[low] += v * c[high];
          else
            s[high] += v * c[low];
        }
      });
    }
  });
}

// <oo||ov> coupling: (H', P') of level L - 1, hole h = H'[j], R = H' - h, y < x outside R,
// a outside P'; (H, P) = (R + x + y, P' + a).
void ooov_coupling(double* s, const double* ooov, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 npl = t.count(Nv, L - 1), nph = t.count(Nv, L);
  const i64 Po = i64{No} * (No - 1) / 2;
  for_each_string(No, L - 1, [&](const int* hl, i64 rhl) {
    for (int j = 0; j < L - 1; ++j) {
      const int h = hl[j];
      int r[max_level];
      remove_at(hl, L - 1, j, r);
      for (int x = 1; x < No; ++x) {
        if (contains(r, L - 2, x)) continue;
        for (int y = 0; y < x; ++y) {
          if (contains(r, L - 2, y)) continue;
          const inserted_two H = insert_two(t, r, L - 2, y, x);
          const i64 xy = cin_pair(x, y);
          for_each_string(Nv, L - 1, [&](const int* pl, i64 rpl) {
            for (int a = 0; a < Nv; ++a) {
              if (contains(pl, L - 1, a)) continue;
              const inserted P = insert_one(t, pl, L - 1, a);
              const double v =
                  parity(j + H.pos_y + H.pos_x + P.pos) * ooov[(i64{h} * Nv + a) * Po + xy];
              const i64 low = rhl * npl + rpl, high = H.rank * nph + P.rank;
              if (down)
                s[low] += v * c[high];
              else
                s[high] += v * c[low];
            }
          });
        }
      }
    }
  });
}

// <ov||vv> coupling: (H', P') of level L - 1, x outside H', particle p = P'[q], S = P' - p,
// w < u outside S; (H, P) = (H' + x, S + u + w).
void ovvv_coupling(double* s, const double* ovvv, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 npl = t.count(Nv, L - 1), nph = t.count(Nv, L);
  const i64 Pv = i64{Nv} * (Nv - 1) / 2;
  for_each_string(No, L - 1, [&](const int* hl, i64 rhl) {
    for (int x = 0; x < No; ++x) {
      if (contains(hl, L - 1, x)) continue;
      const inserted H = insert_one(t, hl, L - 1, x);
      for_each_string(Nv, L - 1, [&](const int* pl, i64 rpl) {
        for (int q = 0; q < L - 1; ++q) {
          const int p = pl[q];
          int r[max_level];
          remove_at(pl, L - 1, q, r);
          for (int u = 1; u < Nv; ++u) {
            if (contains(r, L - 2, u)) continue;
            for (int w = 0; w < u; ++w) {
              if (contains(r, L - 2, w)) continue;
              const inserted_two P = insert_two(t, r, L - 2, w, u);
              const double v = parity(H.pos + q + P.pos_y + P.pos_x) *
                               ovvv[(i64{x} * Nv + p) * Pv + cin_pair(u, w)];
              const i64 low = rhl * npl + rpl, high = H.rank * nph + P.rank;
              if (down)
                s[low] += v * c[high];
              else
                s[high] += v * c[low];
            }
          }
        }
      });
    }
  });
}

// <oo||vv> coupling between (H'', P'') of level L - 2 and (H'' + x + y, P'' + u + w).
void oovv_coupling(double* s, const double* oovv, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 npl = t.count(Nv, L - 2), nph = t.count(Nv, L);
  const i64 Pv = i64{Nv} * (Nv - 1) / 2;
  for_each_string(No, L - 2, [&](const int* hl, i64 rhl) {
    for (int x = 1; x < No; ++x) {
      if (contains(hl, L - 2, x)) continue;
      for (int y = 0; y < x; ++y) {
        if (contains(hl, L - 2, y)) continue;
        const inserted_two H = insert_two(t, hl, L - 2, y, x);
        const double* v_row = oovv + cin_pair(x, y) * Pv;
        for_each_string(Nv, L - 2, [&](const int* pl, i64 rpl) {
          for (int u = 1; u < Nv; ++u) {
            if (contains(pl, L - 2, u)) continue;
            for (int w = 0; w < u; ++w) {
              if (contains(pl, L - 2, w)) continue;
              const inserted_two P = insert_two(t, pl, L - 2, w, u);
              const double v =
                  parity(H.pos_y + H.pos_x + P.pos_y + P.pos_x) * v_row[cin_pair(u, w)];
              const i64 low = rhl * npl + rpl, high = H.rank * nph + P.rank;
              if (down)
                s[low] += v * c[high];
              else
                s[high] += v * c[low];
            }
          }
        });
      }
    }
  });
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
  const i64 np = t.count(Nv, L);
  for_each_string(No, L, [&](const int* H, i64 rh) {
    for_each_replacement(t, H, L, No, [&](int h, int x, double sign, i64 rh2) {
      const double v = -sign * Foo[sym(x, h)];
      const double* from = c + rh * np;
      double* to = s + rh2 * np;
      for (i64 p = 0; p < np; ++p) to[p] += v * from[p];
    });
  });
}

void cin_level_vv_term(double* s, const double* Fvv, const double* c, int No, int Nv, int L) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 nh = t.count(No, L), np = t.count(Nv, L);
  for_each_string(Nv, L, [&](const int* P, i64 rp) {
    for_each_replacement(t, P, L, Nv, [&](int p, int b, double sign, i64 rp2) {
      const double v = sign * Fvv[sym(b, p)];
      for (i64 h = 0; h < nh; ++h) s[h * np + rp2] += v * c[h * np + rp];
    });
  });
}

void cin_level_ring_term(double* s, const double* K, const double* c, int No, int Nv, int L) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 np = t.count(Nv, L);
  for_each_string(No, L, [&](const int* H, i64 rh) {
    for_each_replacement(t, H, L, No, [&](int h, int x, double hsign, i64 rh2) {
      for_each_string(Nv, L, [&](const int* P, i64 rp) {
        const double ch = c[rh * np + rp];
        if (ch == 0.0) return;
        for_each_replacement(t, P, L, Nv, [&](int p, int b, double psign, i64 rp2) {
          s[rh2 * np + rp2] += hsign * psign * K[sym(i64{x} * Nv + b, i64{h} * Nv + p)] * ch;
        });
      });
    });
  });
}

void cin_level_oooo_term(double* s, const double* oooo, const double* c, int No, int Nv, int L) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 np = t.count(Nv, L);
  for_each_string(No, L, [&](const int* H, i64 rh) {
    for_each_pair_replacement(t, H, L, No, [&](int h1, int h2, int y, int x, double sign, i64 rh2) {
      const double v = sign * oooo[sym(cin_pair(x, y), cin_pair(h2, h1))];
      const double* from = c + rh * np;
      double* to = s + rh2 * np;
      for (i64 p = 0; p < np; ++p) to[p] += v * from[p];
    });
  });
}

void cin_level_vvvv_term(double* s, const double* vvvv, const double* c, int No, int Nv, int L) {
  if (L < 2 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 nh = t.count(No, L), np = t.count(Nv, L);
  for_each_string(Nv, L, [&](const int* P, i64 rp) {
    for_each_pair_replacement(t, P, L, Nv, [&](int p1, int p2, int w, int u, double sign, i64 rp2) {
      const double v = sign * vvvv[sym(cin_pair(u, w), cin_pair(p2, p1))];
      for (i64 h = 0; h < nh; ++h) s[h * np + rp2] += v * c[h * np + rp];
    });
  });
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
