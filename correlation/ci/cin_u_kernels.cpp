// The UCI(n) kernels. Every coupling is one pass over the states M of a base block (the lower
// block of a level-changing pair, the c block of a same-block term, the common part of the two
// blocks of the alpha-for-beta pair): each of the four strings of M (alpha holes, alpha
// particles, beta holes, beta particles) is kept or edited (one or two orbitals inserted, one
// replaced by one or two, two replaced by two), every edit giving the rank of the string in the
// c state and in the sigma state, its sign and the orbitals it moved. The lists of edits are
// formed once per string, outside the loops that add one product per pair of states.
#include "correlation/ci/cin_u_kernels.h"
#include "correlation/ci/detci_strings.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The longest string a kernel edits (levels beyond it would need more than 2^31 strings).
constexpr int max_level = 60;

i64 pk(i64 p, i64 q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
}

enum class edit_kind { keep, insert1, insert2, replace1, replace1by2, replace2 };

// One edit of a string: its rank in the c state and in the sigma state, its sign and the
// orbitals it moved (insert1: x; insert2: x > y; replace1: removed h, inserted x; replace1by2:
// h, then k > l; replace2: h1 < h2, then k > m).
struct edit {
  i64 c_rank, s_rank;
  double sign;
  i64 key; // replace1: pk of the shifted orbitals (h, x); insert1: the shifted x
  int o[4];
};

// How one of the four strings of M is treated, and whether the c state keeps M's string (the
// sigma state getting the edited one) or the other way round.
struct slot {
  edit_kind kind = edit_kind::keep;
  bool c_is_base = true;
  int shift = 0; // of the string's space in the operator arrays (particles: Noa or Nob)
};

// The largest number of edits of a string of length k over n orbitals.
i64 max_edits(edit_kind kind, int k, int n) {
  switch (kind) {
  case edit_kind::keep:
    return 1;
  case edit_kind::insert1:
    return n - k;
  case edit_kind::insert2:
    return binomial(n - k, 2);
  case edit_kind::replace1:
    return i64{k} * (n - k + 1);
  case edit_kind::replace1by2:
    return i64{k} * binomial(n - k + 1, 2);
  case edit_kind::replace2:
    return binomial(k, 2) * binomial(n - k + 2, 2);
  }
  return 0;
}

// Levels and counts of the blocks of one call.
struct shape {
  int Noa, Nob, Nva, Nvb;
  bool fits(int ka, int kb) const {
    return ka >= 0 && kb >= 0 && ka <= Noa && ka <= Nva && kb <= Nob && kb <= Nvb;
  }
};

// The pool block of a call: the string address table, then the four edit lists.
struct work {
  mem_array<i64> block;
  int width, rows;
  std::int32_t* table;
  edit* lists[4];

  static i64 words(int width, int rows, const i64 (&sizes)[4]) {
    i64 n = (i64{width} * rows + 1) / 2;
    for (const i64 s : sizes) n += s * static_cast<i64>(sizeof(edit) / sizeof(i64));
    return n;
  }
  work(const shape& sh, int rows_, const i64 (&sizes)[4])
      : block(words(std::max({sh.Noa, sh.Nob, sh.Nva, sh.Nvb}) + 1, std::max(rows_, 1), sizes)),
        width(std::max({sh.Noa, sh.Nob, sh.Nva, sh.Nvb}) + 1), rows(std::max(rows_, 1)) {
    if (rows > max_level)
      mp_fatal("\n UCI kernels: excitation level %d is above %d\n", rows, max_level);
    table = reinterpret_cast<std::int32_t*>(block.data());
    detci_build_address_table({table, static_cast<std::size_t>(i64{width} * rows)}, width, rows);
    i64* at = block.data() + (i64{width} * rows + 1) / 2;
    for (int s = 0; s < 4; ++s) {
      lists[s] = reinterpret_cast<edit*>(at);
      at += sizes[s] * static_cast<i64>(sizeof(edit) / sizeof(i64));
    }
  }
  // C(n, k): the number of strings of length k over n orbitals (1 for k = 0).
  i64 count(int n, int k) const {
    if (k == 0) return 1;
    if (k < 0 || k > n) return 0;
    return table[i64{k - 1} * width + n];
  }
  i64 rank(const int* s, int k) const { return detci_string_rank(table, width, s, k); }
};

// The counts that place a state inside a block: (rank(Hb) NHa + rank(Ha)) NP + rank(Pb) NPa +
// rank(Pa).
struct block_dims {
  i64 NHa, NPa, NP;
};
block_dims dims(const work& w, const shape& sh, int ka, int kb) {
  return {w.count(sh.Noa, ka), w.count(sh.Nva, ka), w.count(sh.Nva, ka) * w.count(sh.Nvb, kb)};
}

// Inserts x into the sorted r[0 .. len-1], writing out; returns the position of x.
int insert_sorted(const int* r, int len, int x, int* out) {
  int p = 0;
  while (p < len && r[p] < x) ++p;
  for (int i = 0; i < p; ++i) out[i] = r[i];
  out[p] = x;
  for (int i = p; i < len; ++i) out[i + 1] = r[i];
  return p;
}

// Every orbital x of 0 .. n-1 outside r (length len), in the gaps of r: f(x, pos, rank of r + x).
template <class F> void insert_ones(const work& w, const int* r, int len, int n, F&& f) {
  int out[max_level + 2];
  for (int m = 0; m <= len; ++m) {
    const int lo = m == 0 ? 0 : r[m - 1] + 1, hi = m == len ? n : r[m];
    for (int x = lo; x < hi; ++x) {
      insert_sorted(r, len, x, out);
      f(x, m, w.rank(out, len + 1));
    }
  }
}

// Every pair y < x outside r: f(x, y, pos(x) + pos(y) in the new string, rank).
template <class F> void insert_pairs(const work& w, const int* r, int len, int n, F&& f) {
  int one[max_level + 2], two[max_level + 3];
  for (int m2 = 0; m2 <= len; ++m2) {
    const int lo2 = m2 == 0 ? 0 : r[m2 - 1] + 1, hi2 = m2 == len ? n : r[m2];
    for (int x = lo2; x < hi2; ++x) {
      insert_sorted(r, len, x, one); // x at position m2 of one
      for (int m1 = 0; m1 <= m2; ++m1) {
        const int lo1 = m1 == 0 ? 0 : one[m1 - 1] + 1, hi1 = one[m1];
        for (int y = lo1; y < hi1; ++y) {
          insert_sorted(one, len + 1, y, two); // y at m1, x moves to m2 + 1
          f(x, y, m1 + m2 + 1, w.rank(two, len + 2));
        }
      }
    }
  }
}

// out = s without the entries at positions j1 and j2 (j2 < 0: only j1).
void remove_at(const int* s, int k, int j1, int j2, int* out) {
  for (int i = 0, o = 0; i < k; ++i)
    if (i != j1 && i != j2) out[o++] = s[i];
}

double parity(int n) {
  return n % 2 ? -1.0 : 1.0;
}

// The edits of kind `kind` of the string s (length k over n orbitals, rank rb) into out;
// returns their number.
i64 make_edits(const work& w, slot sl, const int* s, int k, int n, i64 rb, edit* out) {
  i64 count = 0;
  auto push = [&](i64 rank, int sign_power, int o0, int o1, int o2, int o3) {
    edit& e = out[count++];
    e.c_rank = sl.c_is_base ? rb : rank;
    e.s_rank = sl.c_is_base ? rank : rb;
    e.sign = parity(sign_power);
    e.key = sl.kind == edit_kind::replace1  ? pk(sl.shift + o0, sl.shift + o1)
            : sl.kind == edit_kind::insert1 ? sl.shift + o0
                                            : 0;
    e.o[0] = o0, e.o[1] = o1, e.o[2] = o2, e.o[3] = o3;
  };
  int r[max_level + 1];
  switch (sl.kind) {
  case edit_kind::keep:
    push(rb, 0, 0, 0, 0, 0);
    break;
  case edit_kind::insert1:
    insert_ones(w, s, k, n, [&](int x, int p, i64 rank) { push(rank, p, x, 0, 0, 0); });
    break;
  case edit_kind::insert2:
    insert_pairs(w, s, k, n, [&](int x, int y, int p, i64 rank) { push(rank, p, x, y, 0, 0); });
    break;
  case edit_kind::replace1:
    for (int j = 0; j < k; ++j) {
      remove_at(s, k, j, -1, r);
      insert_ones(w, r, k - 1, n,
                  [&](int x, int p, i64 rank) { push(rank, j + p, s[j], x, 0, 0); });
    }
    break;
  case edit_kind::replace1by2:
    for (int j = 0; j < k; ++j) {
      remove_at(s, k, j, -1, r);
      insert_pairs(w, r, k - 1, n,
                   [&](int x, int y, int p, i64 rank) { push(rank, j + p, s[j], x, y, 0); });
    }
    break;
  case edit_kind::replace2:
    for (int j2 = 1; j2 < k; ++j2)
      for (int j1 = 0; j1 < j2; ++j1) {
        remove_at(s, k, j1, j2, r);
        insert_pairs(w, r, k - 2, n, [&](int x, int y, int p, i64 rank) {
          push(rank, j1 + j2 + p, s[j1], s[j2], x, y);
        });
      }
    break;
  }
  return count;
}

// All strings of length k over n orbitals in rank order: f(string, rank).
template <class F> void for_each_string(int n, int k, F&& f) {
  if (k < 0 || k > n) return;
  int buffer[max_level + 2];
  int* s = detci_first_string(buffer, k, n);
  i64 rank = 0;
  do f(static_cast<const int*>(s), rank++);
  while (detci_next_string(s, k));
}

// One coupling: for every state M of block (mka, mkb) and every combination of the edits of
// its four strings (order Ha, Pa, Hb, Pb), sigma(edited) += sign f(ea, pa, eb, pb) c(edited).
// (cka, ckb) and (ska, skb) are the levels of the c and sigma blocks.
template <class F>
void couple(double* sigma, const double* c, const shape& sh, int mka, int mkb, int cka, int ckb,
            int ska, int skb, const slot (&slots)[4], F&& f) {
  if (!sh.fits(mka, mkb) || !sh.fits(cka, ckb) || !sh.fits(ska, skb)) return;
  const int spaces[4] = {sh.Noa, sh.Nva, sh.Nob, sh.Nvb};
  const int lengths[4] = {mka, mka, mkb, mkb};
  i64 sizes[4];
  for (int s = 0; s < 4; ++s) sizes[s] = max_edits(slots[s].kind, lengths[s], spaces[s]);
  for (const i64 size : sizes)
    if (size <= 0) return;
  const work w(sh, std::max({cka, ckb, ska, skb}), sizes);
  slot sl[4] = {slots[0], slots[1], slots[2], slots[3]};
  sl[1].shift = sh.Noa, sl[3].shift = sh.Nob;
  const block_dims cd = dims(w, sh, cka, ckb), sd = dims(w, sh, ska, skb);
  edit *const ha = w.lists[0], *const pa = w.lists[1], *const hb = w.lists[2],
              *const pb = w.lists[3];
  const edit kept{0, 0, 1.0, 0, {0, 0, 0, 0}};
  if (slots[1].kind == edit_kind::keep && slots[3].kind == edit_kind::keep) {
    // Only hole strings change: every term is one scaled run over the NP elements that share
    // the hole strings (the particle counts of the two blocks agree).
    for_each_string(sh.Nob, mkb, [&](const int* Hb, i64 rHb) {
      const i64 nhb = make_edits(w, sl[2], Hb, mkb, sh.Nob, rHb, hb);
      for_each_string(sh.Noa, mka, [&](const int* Ha, i64 rHa) {
        const i64 nha = make_edits(w, sl[0], Ha, mka, sh.Noa, rHa, ha);
        for (i64 u = 0; u < nhb; ++u)
          for (i64 v = 0; v < nha; ++v) {
            const edit &eb = hb[u], &ea = ha[v];
            const double value = eb.sign * ea.sign * f(ea, kept, eb, kept);
            const double* cx = c + (eb.c_rank * cd.NHa + ea.c_rank) * cd.NP;
            double* sx = sigma + (eb.s_rank * sd.NHa + ea.s_rank) * sd.NP;
            for (i64 p = 0; p < cd.NP; ++p) sx[p] += value * cx[p];
          }
      });
    });
    return;
  }
  const bool holes_kept = slots[0].kind == edit_kind::keep && slots[2].kind == edit_kind::keep;
  if (holes_kept && slots[3].kind == edit_kind::keep) {
    // Only alpha particles change: each term is applied to every hole compound and beta
    // particle string, with stride NPa.
    const i64 runs = w.count(sh.Noa, mka) * w.count(sh.Nob, mkb) * w.count(sh.Nvb, mkb);
    for_each_string(sh.Nva, mka, [&](const int* Pa, i64 rPa) {
      const i64 npa = make_edits(w, sl[1], Pa, mka, sh.Nva, rPa, pa);
      for (i64 y = 0; y < npa; ++y) {
        const edit& qa = pa[y];
        const double value = qa.sign * f(kept, qa, kept, kept);
        const double* cx = c + qa.c_rank;
        double* sx = sigma + qa.s_rank;
        for (i64 r = 0; r < runs; ++r) sx[r * sd.NPa] += value * cx[r * cd.NPa];
      }
    });
    return;
  }
  if (holes_kept && slots[1].kind == edit_kind::keep) {
    // Only beta particles change: each term is a contiguous run over the alpha particle
    // strings, for every hole compound.
    const i64 holes = w.count(sh.Noa, mka) * w.count(sh.Nob, mkb), npa = w.count(sh.Nva, mka);
    for_each_string(sh.Nvb, mkb, [&](const int* Pb, i64 rPb) {
      const i64 npb = make_edits(w, sl[3], Pb, mkb, sh.Nvb, rPb, pb);
      for (i64 x = 0; x < npb; ++x) {
        const edit& qb = pb[x];
        const double value = qb.sign * f(kept, kept, kept, qb);
        for (i64 h = 0; h < holes; ++h) {
          const double* cx = c + h * cd.NP + qb.c_rank * cd.NPa;
          double* sx = sigma + h * sd.NP + qb.s_rank * sd.NPa;
          for (i64 y = 0; y < npa; ++y) sx[y] += value * cx[y];
        }
      }
    });
    return;
  }
  if (holes_kept) {
    // Only particle strings change: every term is applied to all hole compounds at once, with
    // stride NP.
    const i64 holes = w.count(sh.Noa, mka) * w.count(sh.Nob, mkb);
    for_each_string(sh.Nvb, mkb, [&](const int* Pb, i64 rPb) {
      const i64 npb = make_edits(w, sl[3], Pb, mkb, sh.Nvb, rPb, pb);
      for_each_string(sh.Nva, mka, [&](const int* Pa, i64 rPa) {
        const i64 npa = make_edits(w, sl[1], Pa, mka, sh.Nva, rPa, pa);
        for (i64 x = 0; x < npb; ++x)
          for (i64 y = 0; y < npa; ++y) {
            const edit &qb = pb[x], &qa = pa[y];
            const double value = qb.sign * qa.sign * f(kept, qa, kept, qb);
            const double* cx = c + qb.c_rank * cd.NPa + qa.c_rank;
            double* sx = sigma + qb.s_rank * sd.NPa + qa.s_rank;
            for (i64 h = 0; h < holes; ++h) sx[h * sd.NP] += value * cx[h * cd.NP];
          }
      });
    });
    return;
  }
  const bool beta_kept = slots[2].kind == edit_kind::keep && slots[3].kind == edit_kind::keep;
  if (beta_kept || (slots[0].kind == edit_kind::keep && slots[1].kind == edit_kind::keep)) {
    // Only the strings of one spin change: each term is applied to every pair of strings of
    // the other spin at once. An element sits at (rHb NHa + rHa) NP + rPb NPa + rPa: the
    // changed strings give one offset, the kept ones runs of `outer` x `inner` elements.
    const bool alpha = beta_kept;
    const int h = alpha ? 0 : 2, p = alpha ? 1 : 3, k = alpha ? mka : mkb;
    const int No = alpha ? sh.Noa : sh.Nob, Nv = alpha ? sh.Nva : sh.Nvb;
    const i64 outer = alpha ? w.count(sh.Nob, mkb) : w.count(sh.Noa, mka),
              inner = alpha ? w.count(sh.Nvb, mkb) : w.count(sh.Nva, mka);
    auto place = [&](const block_dims& d, const edit& eh, const edit& ep, bool c_side) {
      const i64 rh = c_side ? eh.c_rank : eh.s_rank, rp = c_side ? ep.c_rank : ep.s_rank;
      return alpha ? rh * d.NP + rp : rh * d.NHa * d.NP + rp * d.NPa;
    };
    const i64 c_outer = alpha ? cd.NHa * cd.NP : cd.NP, s_outer = alpha ? sd.NHa * sd.NP : sd.NP;
    const i64 c_inner = alpha ? cd.NPa : 1, s_inner = alpha ? sd.NPa : 1;
    edit *const hl = w.lists[h], *const pl = w.lists[p];
    for_each_string(Nv, k, [&](const int* P, i64 rP) {
      const i64 np = make_edits(w, sl[p], P, k, Nv, rP, pl);
      for_each_string(No, k, [&](const int* H, i64 rH) {
        const i64 nh = make_edits(w, sl[h], H, k, No, rH, hl);
        for (i64 u = 0; u < nh; ++u)
          for (i64 v = 0; v < np; ++v) {
            const edit &eh = hl[u], &ep = pl[v];
            const double value =
                eh.sign * ep.sign * (alpha ? f(eh, ep, kept, kept) : f(kept, kept, eh, ep));
            const double* cx = c + place(cd, eh, ep, true);
            double* sx = sigma + place(sd, eh, ep, false);
            for (i64 o = 0; o < outer; ++o)
              for (i64 x = 0; x < inner; ++x)
                sx[o * s_outer + x * s_inner] += value * cx[o * c_outer + x * c_inner];
          }
      });
    });
    return;
  }
  if (slots[1].kind == edit_kind::keep || slots[3].kind == edit_kind::keep) {
    // The particles of one spin are kept: each term is a run over all their strings, the
    // alpha particles contiguous, the beta particles with stride NPa.
    const bool alpha = slots[1].kind == edit_kind::keep;
    const int p = alpha ? 3 : 1, k = alpha ? mkb : mka, Nv = alpha ? sh.Nvb : sh.Nva;
    const i64 runs = alpha ? w.count(sh.Nva, mka) : w.count(sh.Nvb, mkb);
    const i64 c_step = alpha ? 1 : cd.NPa, s_step = alpha ? 1 : sd.NPa;
    edit* const pl = w.lists[p];
    for_each_string(Nv, k, [&](const int* P, i64 rP) {
      const i64 np = make_edits(w, sl[p], P, k, Nv, rP, pl);
      for_each_string(sh.Nob, mkb, [&](const int* Hb, i64 rHb) {
        const i64 nhb = make_edits(w, sl[2], Hb, mkb, sh.Nob, rHb, hb);
        for_each_string(sh.Noa, mka, [&](const int* Ha, i64 rHa) {
          const i64 nha = make_edits(w, sl[0], Ha, mka, sh.Noa, rHa, ha);
          for (i64 u = 0; u < nhb; ++u)
            for (i64 v = 0; v < nha; ++v)
              for (i64 x = 0; x < np; ++x) {
                const edit &eb = hb[u], &ea = ha[v], &q = pl[x];
                const double value =
                    eb.sign * ea.sign * q.sign * (alpha ? f(ea, kept, eb, q) : f(ea, q, eb, kept));
                const i64 co = (eb.c_rank * cd.NHa + ea.c_rank) * cd.NP +
                               (alpha ? q.c_rank * cd.NPa : q.c_rank);
                const i64 so = (eb.s_rank * sd.NHa + ea.s_rank) * sd.NP +
                               (alpha ? q.s_rank * sd.NPa : q.s_rank);
                const double* cx = c + co;
                double* sx = sigma + so;
                for (i64 r = 0; r < runs; ++r) sx[r * s_step] += value * cx[r * c_step];
              }
        });
      });
    });
    return;
  }
  // Both change: the particle strings outside, so that their (longer) lists of edits are
  // formed once for all hole strings.
  for_each_string(sh.Nvb, mkb, [&](const int* Pb, i64 rPb) {
    const i64 npb = make_edits(w, sl[3], Pb, mkb, sh.Nvb, rPb, pb);
    for_each_string(sh.Nva, mka, [&](const int* Pa, i64 rPa) {
      const i64 npa = make_edits(w, sl[1], Pa, mka, sh.Nva, rPa, pa);
      for_each_string(sh.Nob, mkb, [&](const int* Hb, i64 rHb) {
        const i64 nhb = make_edits(w, sl[2], Hb, mkb, sh.Nob, rHb, hb);
        for_each_string(sh.Noa, mka, [&](const int* Ha, i64 rHa) {
          const i64 nha = make_edits(w, sl[0], Ha, mka, sh.Noa, rHa, ha);
          for (i64 u = 0; u < nhb; ++u) {
            const edit& eb = hb[u];
            for (i64 v = 0; v < nha; ++v) {
              const edit& ea = ha[v];
              const i64 c_holes = (eb.c_rank * cd.NHa + ea.c_rank) * cd.NP;
              const i64 s_holes = (eb.s_rank * sd.NHa + ea.s_rank) * sd.NP;
              const double hole_sign = eb.sign * ea.sign;
              for (i64 x = 0; x < npb; ++x) {
                const edit& qb = pb[x];
                const double* cx = c + c_holes + qb.c_rank * cd.NPa;
                double* sx = sigma + s_holes + qb.s_rank * sd.NPa;
                const double sign = hole_sign * qb.sign;
                for (i64 y = 0; y < npa; ++y) {
                  const edit& qa = pa[y];
                  sx[qa.s_rank] += sign * qa.sign * f(ea, qa, eb, qb) * cx[qa.c_rank];
                }
              }
            }
          }
        });
      });
    });
  });
}

constexpr edit_kind K = edit_kind::keep, I1 = edit_kind::insert1, I2 = edit_kind::insert2,
                    R1 = edit_kind::replace1, R12 = edit_kind::replace1by2,
                    R2 = edit_kind::replace2;

// The four slots (Ha, Pa, Hb, Pb) of one kind each, all with c keeping M's strings or all
// with sigma keeping them.
struct kinds {
  edit_kind ha = K, pa = K, hb = K, pb = K;
};

// A coupling between block (ka, kb) and the block (ka - da, kb - db) below it: the down
// direction reads c in the higher block and adds into the lower one.
template <class F>
void between(double* sigma, const double* c, const shape& sh, int ka, int kb, int da, int db,
             bool down, kinds k, F&& f) {
  const slot slots[4] = {{k.ha, !down}, {k.pa, !down}, {k.hb, !down}, {k.pb, !down}};
  if (down)
    couple(sigma, c, sh, ka - da, kb - db, ka, kb, ka - da, kb - db, slots, f);
  else
    couple(sigma, c, sh, ka - da, kb - db, ka - da, kb - db, ka, kb, slots, f);
}

template <class F>
void within(double* sigma, const double* c, const shape& sh, int ka, int kb, kinds k, F&& f) {
  const slot slots[4] = {{k.ha, true}, {k.pa, true}, {k.hb, true}, {k.pb, true}};
  couple(sigma, c, sh, ka, kb, ka, kb, ka, kb, slots, f);
}

// The operator arrays with virtual orbitals shifted past the occupied ones of their spin.
struct operators {
  const double *fa = nullptr, *fb = nullptr, *aa = nullptr, *bb = nullptr, *ab = nullptr;
  int Noa, Nob;
  i64 Npa;
  operators(const shape& sh)
      : Noa(sh.Noa), Nob(sh.Nob), Npa(i64{sh.Noa + sh.Nva} * (sh.Noa + sh.Nva + 1) / 2) {}
  int va(int a) const { return Noa + a; }
  int vb(int a) const { return Nob + a; }
  double Fa(int p, int q) const { return fa[pk(p, q)]; }
  double Fb(int p, int q) const { return fb[pk(p, q)]; }
  double Iaa(int p, int q, int r, int s) const { return aa[pk(pk(p, q), pk(r, s))]; }
  double Ibb(int p, int q, int r, int s) const { return bb[pk(pk(p, q), pk(r, s))]; }
  double Iab(int p, int q, int r, int s) const { return ab[pk(r, s) * Npa + pk(p, q)]; }
  // The same from packed pair indices (the keys of the edits).
  double Iaa_pairs(i64 P, i64 Q) const { return aa[pk(P, Q)]; }
  double Ibb_pairs(i64 P, i64 Q) const { return bb[pk(P, Q)]; }
  double Iab_pairs(i64 alpha, i64 beta) const { return ab[beta * Npa + alpha]; }
};

// The one-body coupling of one spin between (ka, kb) and the block one level lower in it.
void one_body(double* sigma, const double* fock, const double* c, const shape& sh, int ka, int kb,
              bool alpha, bool down) {
  operators op(sh);
  if (alpha) {
    op.fa = fock;
    between(sigma, c, sh, ka, kb, 1, 0, down, {I1, I1, K, K},
            [&](auto& h, auto& p, auto&, auto&) { return op.Fa(op.va(p.o[0]), h.o[0]); });
  } else {
    op.fb = fock;
    between(sigma, c, sh, ka, kb, 0, 1, down, {K, K, I1, I1},
            [&](auto&, auto&, auto& h, auto& p) { return op.Fb(op.vb(p.o[0]), h.o[0]); });
  }
}

// Alpha one-level two-body terms: ooov (an alpha hole replaced by two, or a beta hole
// rotated) or ovvv (an alpha particle replaced by two, or a beta particle rotated).
void alpha_one_level(double* sigma, const double* eri_aa, const double* eri_ab, const double* c,
                     const shape& sh, int ka, int kb, bool ooov, bool down) {
  operators op(sh);
  op.aa = eri_aa, op.ab = eri_ab;
  if (ooov) {
    between(sigma, c, sh, ka, kb, 1, 0, down, {R12, I1, K, K}, [&](auto& h, auto& p, auto&, auto&) {
      const int j = h.o[0], k = h.o[1], l = h.o[2], a = op.va(p.o[0]);
      return op.Iaa(a, l, j, k) - op.Iaa(a, k, j, l);
    });
    between(
        sigma, c, sh, ka, kb, 1, 0, down, {I1, I1, R1, K},
        [&](auto& h, auto& p, auto& H, auto&) { return -op.Iab_pairs(pk(p.key, h.key), H.key); });
  } else {
    between(sigma, c, sh, ka, kb, 1, 0, down, {I1, R12, K, K}, [&](auto& h, auto& p, auto&, auto&) {
      const int i = h.o[0], b = op.va(p.o[0]), cc = op.va(p.o[1]), d = op.va(p.o[2]);
      return -(op.Iaa(d, i, b, cc) - op.Iaa(cc, i, b, d));
    });
    between(
        sigma, c, sh, ka, kb, 1, 0, down, {I1, I1, K, R1},
        [&](auto& h, auto& p, auto&, auto& P) { return op.Iab_pairs(pk(p.key, h.key), P.key); });
  }
}

void beta_one_level(double* sigma, const double* eri_bb, const double* eri_ab, const double* c,
                    const shape& sh, int ka, int kb, bool ooov, bool down) {
  operators op(sh);
  op.bb = eri_bb, op.ab = eri_ab;
  if (ooov) {
    between(sigma, c, sh, ka, kb, 0, 1, down, {K, K, R12, I1}, [&](auto&, auto&, auto& H, auto& P) {
      const int J = H.o[0], Kk = H.o[1], L = H.o[2], A = op.vb(P.o[0]);
      return op.Ibb(A, L, J, Kk) - op.Ibb(A, Kk, J, L);
    });
    between(
        sigma, c, sh, ka, kb, 0, 1, down, {R1, K, I1, I1},
        [&](auto& h, auto&, auto& H, auto& P) { return -op.Iab_pairs(h.key, pk(P.key, H.key)); });
  } else {
    between(sigma, c, sh, ka, kb, 0, 1, down, {K, K, I1, R12}, [&](auto&, auto&, auto& H, auto& P) {
      const int I = H.o[0], B = op.vb(P.o[0]), D = op.vb(P.o[1]), E = op.vb(P.o[2]);
      return -(op.Ibb(E, I, B, D) - op.Ibb(D, I, B, E));
    });
    between(
        sigma, c, sh, ka, kb, 0, 1, down, {K, R1, I1, I1},
        [&](auto&, auto& p, auto& H, auto& P) { return op.Iab_pairs(p.key, pk(P.key, H.key)); });
  }
}

void two_levels(double* sigma, const double* eri, const double* c, const shape& sh, int ka, int kb,
                int da, bool down) {
  operators op(sh);
  if (da == 2) {
    op.aa = eri;
    between(sigma, c, sh, ka, kb, 2, 0, down, {I2, I2, K, K}, [&](auto& h, auto& p, auto&, auto&) {
      const int i = h.o[0], j = h.o[1], a = op.va(p.o[0]), b = op.va(p.o[1]);
      return op.Iaa(a, i, b, j) - op.Iaa(b, i, a, j);
    });
  } else if (da == 1) {
    op.ab = eri;
    between(sigma, c, sh, ka, kb, 1, 1, down, {I1, I1, I1, I1},
            [&](auto& h, auto& p, auto& H, auto& P) {
              return op.Iab_pairs(pk(p.key, h.key), pk(P.key, H.key));
            });
  } else {
    op.bb = eri;
    between(sigma, c, sh, ka, kb, 0, 2, down, {K, K, I2, I2}, [&](auto&, auto&, auto& H, auto& P) {
      const int I = H.o[0], J = H.o[1], A = op.vb(P.o[0]), B = op.vb(P.o[1]);
      return op.Ibb(A, I, B, J) - op.Ibb(B, I, A, J);
    });
  }
}

// The alpha-for-beta pair through the common state M: alpha_up inserts i, a into M's alpha
// strings for sigma and J, B into its beta strings for c; the other direction swaps the roles.
void alpha_for_beta(double* sigma, const double* eri_ab, const double* c, const shape& sh, int ka,
                    int kb, bool alpha_up) {
  operators op(sh);
  op.ab = eri_ab;
  const auto f = [&](auto& h, auto& p, auto& H, auto& P) {
    return op.Iab_pairs(pk(p.key, h.key), pk(P.key, H.key));
  };
  if (alpha_up) {
    const slot slots[4] = {{I1, true}, {I1, true}, {I1, false}, {I1, false}};
    couple(sigma, c, sh, ka, kb - 1, ka, kb, ka + 1, kb - 1, slots, f);
  } else {
    const slot slots[4] = {{I1, false}, {I1, false}, {I1, true}, {I1, true}};
    couple(sigma, c, sh, ka - 1, kb, ka, kb, ka - 1, kb + 1, slots, f);
  }
}

std::string orbital_text(const int* s, int k) {
  std::string text;
  for (int i = 0; i < k; ++i) {
    text += ' ';
    text += std::to_string(s[i] + 1);
  }
  return text.empty() ? std::string(" none") : text;
}

} // namespace

void cin_u_alpha_one_body_term(double* sigma, const double* fock_alpha, const double* c, int Noa,
                               int Nob, int Nva, int Nvb, int ka, int kb) {
  one_body(sigma, fock_alpha, c, {Noa, Nob, Nva, Nvb}, ka, kb, true, true);
}
void cin_u_alpha_up1_fov(double* sigma, const double* fock_alpha, const double* c, int Noa, int Nob,
                         int Nva, int Nvb, int ka, int kb) {
  one_body(sigma, fock_alpha, c, {Noa, Nob, Nva, Nvb}, ka, kb, true, false);
}
void cin_u_beta_one_body_term(double* sigma, const double* fock_beta, const double* c, int Noa,
                              int Nob, int Nva, int Nvb, int ka, int kb) {
  one_body(sigma, fock_beta, c, {Noa, Nob, Nva, Nvb}, ka, kb, false, true);
}
void cin_u_beta_up1_fov(double* sigma, const double* fock_beta, const double* c, int Noa, int Nob,
                        int Nva, int Nvb, int ka, int kb) {
  one_body(sigma, fock_beta, c, {Noa, Nob, Nva, Nvb}, ka, kb, false, false);
}

void cin_u_oo_term(double* sigma, const double* fock_alpha, const double* fock_beta,
                   const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  const shape sh{Noa, Nob, Nva, Nvb};
  operators op(sh);
  op.fa = fock_alpha, op.fb = fock_beta;
  within(sigma, c, sh, ka, kb, {R1, K, K, K},
         [&](auto& h, auto&, auto&, auto&) { return -op.Fa(h.o[0], h.o[1]); });
  within(sigma, c, sh, ka, kb, {K, K, R1, K},
         [&](auto&, auto&, auto& H, auto&) { return -op.Fb(H.o[0], H.o[1]); });
}

void cin_u_vv_term(double* sigma, const double* fock_alpha, const double* fock_beta,
                   const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  const shape sh{Noa, Nob, Nva, Nvb};
  operators op(sh);
  op.fa = fock_alpha, op.fb = fock_beta;
  within(sigma, c, sh, ka, kb, {K, R1, K, K},
         [&](auto&, auto& p, auto&, auto&) { return op.Fa(op.va(p.o[0]), op.va(p.o[1])); });
  within(sigma, c, sh, ka, kb, {K, K, K, R1},
         [&](auto&, auto&, auto&, auto& P) { return op.Fb(op.vb(P.o[0]), op.vb(P.o[1])); });
}

void cin_u_level_denominators(double* x, const double* y, const double* fock_alpha,
                              const double* fock_beta, double shift, int Noa, int Nob, int Nva,
                              int Nvb, int ka, int kb) {
  const shape sh{Noa, Nob, Nva, Nvb};
  if (!sh.fits(ka, kb)) return;
  mem_array<double> energies(i64{Noa} + Nva + Nob + Nvb);
  double* ea = energies.data();
  double* eb = ea + Noa + Nva;
  for (int p = 0; p < Noa + Nva; ++p) ea[p] = fock_alpha[pk(p, p)];
  for (int p = 0; p < Nob + Nvb; ++p) eb[p] = fock_beta[pk(p, p)];
  const i64 none[4] = {0, 0, 0, 0};
  const work w(sh, std::max(ka, kb), none);
  const block_dims d = dims(w, sh, ka, kb);
  for_each_string(Nob, kb, [&](const int* Hb, i64 rHb) {
    double hb = 0.0;
    for (int k = 0; k < kb; ++k) hb += eb[Hb[k]];
    for_each_string(Noa, ka, [&](const int* Ha, i64 rHa) {
      double ha = 0.0;
      for (int k = 0; k < ka; ++k) ha += ea[Ha[k]];
      for_each_string(Nvb, kb, [&](const int* Pb, i64 rPb) {
        double pb = 0.0;
        for (int k = 0; k < kb; ++k) pb += eb[Nob + Pb[k]];
        for_each_string(Nva, ka, [&](const int* Pa, i64 rPa) {
          double pa = 0.0;
          for (int k = 0; k < ka; ++k) pa += ea[Noa + Pa[k]];
          const double D = (pa + pb) - ha - hb - shift;
          if (D == 0.0 || !std::isfinite(D))
            mp_fatal("\n UCI update of block (%d, %d): orbital-energy difference %g for alpha "
                     "holes%s, particles%s, beta holes%s, particles%s\n",
                     ka, kb, D, orbital_text(Ha, ka).c_str(), orbital_text(Pa, ka).c_str(),
                     orbital_text(Hb, kb).c_str(), orbital_text(Pb, kb).c_str());
          const i64 at = (rHb * d.NHa + rHa) * d.NP + rPb * d.NPa + rPa;
          x[at] -= y[at] / D;
        });
      });
    });
  });
}

void cin_u_alpha_down1_ooov(double* sigma, const double* eri_aa, const double* eri_ab,
                            const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  alpha_one_level(sigma, eri_aa, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, true, true);
}
void cin_u_alpha_up1_ooov(double* sigma, const double* eri_aa, const double* eri_ab,
                          const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  alpha_one_level(sigma, eri_aa, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, true, false);
}
void cin_u_alpha_down1_ovvv(double* sigma, const double* eri_aa, const double* eri_ab,
                            const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  alpha_one_level(sigma, eri_aa, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, false, true);
}
void cin_u_alpha_up1_ovvv(double* sigma, const double* eri_aa, const double* eri_ab,
                          const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  alpha_one_level(sigma, eri_aa, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, false, false);
}
void cin_u_beta_down1_ooov(double* sigma, const double* eri_bb, const double* eri_ab,
                           const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  beta_one_level(sigma, eri_bb, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, true, true);
}
void cin_u_beta_up1_ooov(double* sigma, const double* eri_bb, const double* eri_ab, const double* c,
                         int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  beta_one_level(sigma, eri_bb, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, true, false);
}
void cin_u_beta_down1_ovvv(double* sigma, const double* eri_bb, const double* eri_ab,
                           const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  beta_one_level(sigma, eri_bb, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, false, true);
}
void cin_u_beta_up1_ovvv(double* sigma, const double* eri_bb, const double* eri_ab, const double* c,
                         int Noa, int Nob, int Nva, int Nvb, int ka, int kb) {
  beta_one_level(sigma, eri_bb, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, false, false);
}

void cin_u_alpha_alpha_down2(double* sigma, const double* eri_aa, const double* c, int Noa, int Nob,
                             int Nva, int Nvb, int ka, int kb) {
  two_levels(sigma, eri_aa, c, {Noa, Nob, Nva, Nvb}, ka, kb, 2, true);
}
void cin_u_alpha_alpha_up2(double* sigma, const double* eri_aa, const double* c, int Noa, int Nob,
                           int Nva, int Nvb, int ka, int kb) {
  two_levels(sigma, eri_aa, c, {Noa, Nob, Nva, Nvb}, ka, kb, 2, false);
}
void cin_u_alpha_beta_down2(double* sigma, const double* eri_ab, const double* c, int Noa, int Nob,
                            int Nva, int Nvb, int ka, int kb) {
  two_levels(sigma, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, 1, true);
}
void cin_u_alpha_beta_up2(double* sigma, const double* eri_ab, const double* c, int Noa, int Nob,
                          int Nva, int Nvb, int ka, int kb) {
  two_levels(sigma, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, 1, false);
}
void cin_u_beta_beta_down2(double* sigma, const double* eri_bb, const double* c, int Noa, int Nob,
                           int Nva, int Nvb, int ka, int kb) {
  two_levels(sigma, eri_bb, c, {Noa, Nob, Nva, Nvb}, ka, kb, 0, true);
}
void cin_u_beta_beta_up2(double* sigma, const double* eri_bb, const double* c, int Noa, int Nob,
                         int Nva, int Nvb, int ka, int kb) {
  two_levels(sigma, eri_bb, c, {Noa, Nob, Nva, Nvb}, ka, kb, 0, false);
}

void cin_u_oooo_term(double* sigma, const double* eri_aa, const double* eri_bb,
                     const double* eri_ab, const double* c, int Noa, int Nob, int Nva, int Nvb,
                     int ka, int kb) {
  const shape sh{Noa, Nob, Nva, Nvb};
  operators op(sh);
  op.aa = eri_aa, op.bb = eri_bb, op.ab = eri_ab;
  within(sigma, c, sh, ka, kb, {R2, K, K, K}, [&](auto& h, auto&, auto&, auto&) {
    const int j1 = h.o[0], j2 = h.o[1], k = h.o[2], m = h.o[3];
    return op.Iaa(j2, k, j1, m) - op.Iaa(j1, k, j2, m);
  });
  within(sigma, c, sh, ka, kb, {K, K, R2, K}, [&](auto&, auto&, auto& H, auto&) {
    const int j1 = H.o[0], j2 = H.o[1], k = H.o[2], m = H.o[3];
    return op.Ibb(j2, k, j1, m) - op.Ibb(j1, k, j2, m);
  });
  within(sigma, c, sh, ka, kb, {R1, K, R1, K},
         [&](auto& h, auto&, auto& H, auto&) { return op.Iab_pairs(h.key, H.key); });
}

void cin_u_vvvv_term(double* sigma, const double* eri_aa, const double* eri_bb,
                     const double* eri_ab, const double* c, int Noa, int Nob, int Nva, int Nvb,
                     int ka, int kb) {
  const shape sh{Noa, Nob, Nva, Nvb};
  operators op(sh);
  op.aa = eri_aa, op.bb = eri_bb, op.ab = eri_ab;
  within(sigma, c, sh, ka, kb, {K, R2, K, K}, [&](auto&, auto& p, auto&, auto&) {
    const int b1 = op.va(p.o[0]), b2 = op.va(p.o[1]), cc = op.va(p.o[2]), d = op.va(p.o[3]);
    return op.Iaa(b2, cc, b1, d) - op.Iaa(b2, d, b1, cc);
  });
  within(sigma, c, sh, ka, kb, {K, K, K, R2}, [&](auto&, auto&, auto&, auto& P) {
    const int b1 = op.vb(P.o[0]), b2 = op.vb(P.o[1]), cc = op.vb(P.o[2]), d = op.vb(P.o[3]);
    return op.Ibb(b2, cc, b1, d) - op.Ibb(b2, d, b1, cc);
  });
  within(sigma, c, sh, ka, kb, {K, R1, K, R1},
         [&](auto&, auto& p, auto&, auto& P) { return op.Iab_pairs(p.key, P.key); });
}

void cin_u_ring_term(double* sigma, const double* eri_aa, const double* eri_bb,
                     const double* eri_ab, const double* c, int Noa, int Nob, int Nva, int Nvb,
                     int ka, int kb) {
  const shape sh{Noa, Nob, Nva, Nvb};
  operators op(sh);
  op.aa = eri_aa, op.bb = eri_bb, op.ab = eri_ab;
  within(sigma, c, sh, ka, kb, {R1, R1, K, K}, [&](auto& h, auto& p, auto&, auto&) {
    const int j = h.o[0], k = h.o[1], b = op.va(p.o[0]), cc = op.va(p.o[1]);
    return op.Iaa(b, j, cc, k) - op.Iaa_pairs(p.key, h.key);
  });
  within(sigma, c, sh, ka, kb, {R1, K, K, R1},
         [&](auto& h, auto&, auto&, auto& P) { return -op.Iab_pairs(h.key, P.key); });
  within(sigma, c, sh, ka, kb, {K, R1, R1, K},
         [&](auto&, auto& p, auto& H, auto&) { return -op.Iab_pairs(p.key, H.key); });
  within(sigma, c, sh, ka, kb, {K, K, R1, R1}, [&](auto&, auto&, auto& H, auto& P) {
    const int J = H.o[0], Kk = H.o[1], B = op.vb(P.o[0]), D = op.vb(P.o[1]);
    return op.Ibb(B, J, D, Kk) - op.Ibb_pairs(P.key, H.key);
  });
}

void cin_u_alpha_up_beta_down(double* sigma, const double* eri_ab, const double* c, int Noa,
                              int Nob, int Nva, int Nvb, int ka, int kb) {
  alpha_for_beta(sigma, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, true);
}
void cin_u_alpha_down_beta_up(double* sigma, const double* eri_ab, const double* c, int Noa,
                              int Nob, int Nva, int Nvb, int ka, int kb) {
  alpha_for_beta(sigma, eri_ab, c, {Noa, Nob, Nva, Nvb}, ka, kb, false);
}

} // namespace molvane
