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

// A coupling between (H', P') of a lower level and (H, P) of level L, whose hole and particle
// parts are independent: for every lower hole string the hole operations (the new hole string's
// rank, a sign and the hole part of the integral index), for every lower particle string the
// particle operations; every pair of them adds one product. The particle list of a lower
// particle string is formed once per hole string and serves all its hole operations.
struct operation {
  i64 index, extra; // parts of the integral index
  double sign;
  i64 rank;
};
template <class HoleOps, class ParticleOps, class Integral>
void level_coupling(double* s, const double* c, int No, int Nv, int L, int step, bool down,
                    i64 max_hole_ops, i64 max_particle_ops, HoleOps&& hole_ops,
                    ParticleOps&& particle_ops, Integral&& integral) {
  const level_tables t(No, Nv, L);
  const i64 npl = t.count(Nv, L - step), nph = t.count(Nv, L);
  mem_array<operation> holes(max_hole_ops), particles(max_particle_ops);
  for_each_string(No, L - step, [&](const int* hl, i64 rhl) {
    i64 nh = 0;
    hole_ops(t, hl, [&](const operation& o) { holes[nh++] = o; });
    if (nh == 0) return;
    for_each_string(Nv, L - step, [&](const int* pl, i64 rpl) {
      i64 np = 0;
      particle_ops(t, pl, [&](const operation& o) { particles[np++] = o; });
      const i64 low = rhl * npl + rpl;
      if (down) {
        double sum = 0.0;
        for (i64 r = 0; r < nh; ++r) {
          const operation& h = holes[r];
          const double* row = c + h.rank * nph;
          double part = 0.0;
          for (i64 q = 0; q < np; ++q)
            part += particles[q].sign * integral(h, particles[q]) * row[particles[q].rank];
          sum += h.sign * part;
        }
        s[low] += sum;
      } else {
        const double cl = c[low];
        if (cl == 0.0) return;
        for (i64 r = 0; r < nh; ++r) {
          const operation& h = holes[r];
          double* row = s + h.rank * nph;
          const double f = h.sign * cl;
          for (i64 q = 0; q < np; ++q)
            row[particles[q].rank] += f * particles[q].sign * integral(h, particles[q]);
        }
      }
    });
  });
}

// Insertions of one orbital into a string of length k over n orbitals: index = x times
// `scale`, the sign of its position in the new string.
template <class Push>
void single_insertions(const level_tables& t, const int* s, int k, int n, i64 scale, Push&& push) {
  for (int x = 0; x < n; ++x) {
    if (contains(s, k, x)) continue;
    const inserted I = insert_one(t, s, k, x);
    push(operation{x * scale, 0, parity(I.pos), I.rank});
  }
}

// Insertions of two orbitals y < x: index = pair(x, y) times `scale`.
template <class Push>
void pair_insertions(const level_tables& t, const int* s, int k, int n, i64 scale, Push&& push) {
  for (int x = 1; x < n; ++x) {
    if (contains(s, k, x)) continue;
    for (int y = 0; y < x; ++y) {
      if (contains(s, k, y)) continue;
      const inserted_two I = insert_two(t, s, k, y, x);
      push(operation{cin_pair(x, y) * scale, 0, parity(I.pos_y + I.pos_x), I.rank});
    }
  }
}

// Removal of the orbital at position j and insertion of a pair y < x into what is left:
// index = removed orbital times `scale`, extra = pair(x, y); sign (-1)^(j + pos(y) + pos(x)).
template <class Push>
void pair_replacements(const level_tables& t, const int* s, int k, int n, i64 scale, Push&& push) {
  int r[max_level];
  for (int j = 0; j < k; ++j) {
    remove_at(s, k, j, r);
    for (int x = 1; x < n; ++x) {
      if (contains(r, k - 1, x)) continue;
      for (int y = 0; y < x; ++y) {
        if (contains(r, k - 1, y)) continue;
        const inserted_two I = insert_two(t, r, k - 1, y, x);
        push(operation{s[j] * scale, cin_pair(x, y), parity(j + I.pos_y + I.pos_x), I.rank});
      }
    }
  }
}

void fov_coupling(double* s, const double* Fov, const double* c, int No, int Nv, int L, bool down) {
  if (L < 1 || L > No || L > Nv) return;
  level_coupling(
      s, c, No, Nv, L, 1, down, No, Nv,
      [&](const level_tables& t, const int* h, auto push) {
        single_insertions(t, h, L - 1, No, Nv, push);
      },
      [&](const level_tables& t, const int* p, auto push) {
        single_insertions(t, p, L - 1, Nv, 1, push);
      },
      [&](const operation& h, const operation& p) { return Fov[h.index + p.index]; });
}

// <oo||ov>: a hole h of H' replaced by a pair y < x, a particle a inserted into P'.
void ooov_coupling(double* s, const double* ooov, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const i64 Po = i64{No} * (No - 1) / 2;
  level_coupling(
      s, c, No, Nv, L, 1, down, i64{L} * Po, Nv,
      [&](const level_tables& t, const int* h, auto push) {
        pair_replacements(t, h, L - 1, No, Nv, push);
      },
      [&](const level_tables& t, const int* p, auto push) {
        single_insertions(t, p, L - 1, Nv, 1, push);
      },
      [&](const operation& h, const operation& p) {
        return ooov[(h.index + p.index) * Po + h.extra];
      });
}

// <ov||vv>: a hole x inserted into H', a particle p of P' replaced by a pair w < u.
void ovvv_coupling(double* s, const double* ovvv, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const i64 Pv = i64{Nv} * (Nv - 1) / 2;
  level_coupling(
      s, c, No, Nv, L, 1, down, No, i64{L} * Pv,
      [&](const level_tables& t, const int* h, auto push) {
        single_insertions(t, h, L - 1, No, Nv, push);
      },
      [&](const level_tables& t, const int* p, auto push) {
        pair_replacements(t, p, L - 1, Nv, 1, push);
      },
      [&](const operation& h, const operation& p) {
        return ovvv[(h.index + p.index) * Pv + p.extra];
      });
}

// <oo||vv>: pairs y < x and w < u inserted into H'' and P''.
void oovv_coupling(double* s, const double* oovv, const double* c, int No, int Nv, int L,
                   bool down) {
  if (L < 2 || L > No || L > Nv) return;
  const i64 Po = i64{No} * (No - 1) / 2, Pv = i64{Nv} * (Nv - 1) / 2;
  level_coupling(
      s, c, No, Nv, L, 2, down, Po, Pv,
      [&](const level_tables& t, const int* h, auto push) {
        pair_insertions(t, h, L - 2, No, Pv, push);
      },
      [&](const level_tables& t, const int* p, auto push) {
        pair_insertions(t, p, L - 2, Nv, 1, push);
      },
      [&](const operation& h, const operation& p) { return oovv[h.index + p.index]; });
}

// One replacement of a string: the orbital put in (to) and taken out (from), or the parts of an
// integral index they give; the sign, or the sign times a coefficient; the rank (or row
// offset) of the new string.
struct replacement {
  i64 to, from;
  double sign;
  i64 rank;
};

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

// Applies, for every particle string P, the list of (value, new rank) formed once for P to the
// column of P in every hole row.
template <class Ops>
void particle_columns(double* s, const double* c, const level_tables& t, int L, i64 max_ops,
                      Ops&& ops) {
  const i64 nh = t.count(t.No, L), np = t.count(t.Nv, L);
  mem_array<operation> list(max_ops);
  for_each_string(t.Nv, L, [&](const int* P, i64 rp) {
    i64 n = 0;
    ops(P, [&](double value, i64 rank) { list[n++] = {0, 0, value, rank}; });
    for (i64 h = 0; h < nh; ++h) {
      const double ch = c[h * np + rp];
      if (ch == 0.0) continue;
      double* row = s + h * np;
      for (i64 q = 0; q < n; ++q) row[list[q].rank] += list[q].sign * ch;
    }
  });
}

void cin_level_vv_term(double* s, const double* Fvv, const double* c, int No, int Nv, int L) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  particle_columns(s, c, t, L, i64{L} * (Nv - L + 1), [&](const int* P, auto push) {
    for_each_replacement(t, P, L, Nv, [&](int p, int b, double sign, i64 rank) {
      push(sign * Fvv[sym(b, p)], rank);
    });
  });
}

void cin_level_ring_term(double* s, const double* K, const double* c, int No, int Nv, int L) {
  if (L < 1 || L > No || L > Nv) return;
  const level_tables t(No, Nv, L);
  const i64 np = t.count(Nv, L), nov = i64{No} * Nv;
  // K unpacked once: element ((x, b), (h, p)) at (x Nv + b) nov + h Nv + p, so that a hole
  // replacement fixes a row offset x Nv nov + h Nv and a particle one a column b nov + p.
  mem_array<double> dense(nov * nov);
  for (i64 u = 0; u < nov; ++u)
    for (i64 v = 0; v <= u; ++v) dense[u * nov + v] = dense[v * nov + u] = K[u * (u + 1) / 2 + v];
  const i64 holes = i64{L} * (No - L + 1), particles = i64{L} * (Nv - L + 1);
  mem_array<replacement> hole_list(holes), particle_list(particles);
  for_each_string(No, L, [&](const int* H, i64 rh) {
    i64 nh = 0;
    for_each_replacement(t, H, L, No, [&](int h, int x, double sign, i64 rank) {
      hole_list[nh++] = {i64{x} * Nv * nov + i64{h} * Nv, 0, sign, rank * np};
    });
    for_each_string(Nv, L, [&](const int* P, i64 rp) {
      const double ch = c[rh * np + rp];
      if (ch == 0.0) return;
      i64 nq = 0;
      for_each_replacement(t, P, L, Nv, [&](int p, int b, double sign, i64 rank) {
        particle_list[nq++] = {i64{b} * nov + p, 0, sign * ch, rank};
      });
      for (i64 r = 0; r < nh; ++r) {
        const replacement& hr = hole_list[r];
        double* row = s + hr.rank;
        const double* k = dense.data() + hr.to;
        const double f = hr.sign;
        for (i64 q = 0; q < nq; ++q) {
          const replacement& pq = particle_list[q];
          row[pq.rank] += f * pq.sign * k[pq.to];
        }
      }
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
  const i64 max_ops = i64{L} * (L - 1) / 2 * (i64{Nv - L + 2} * (Nv - L + 1) / 2);
  particle_columns(s, c, t, L, max_ops, [&](const int* P, auto push) {
    for_each_pair_replacement(t, P, L, Nv,
                              [&](int p1, int p2, int w, int u, double sign, i64 rank) {
                                push(sign * vvvv[sym(cin_pair(u, w), cin_pair(p2, p1))], rank);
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
