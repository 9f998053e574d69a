/*
 * Counts and lists the configurations of the CI space, class by class, from one table. Each row of
 * the table gives the holes in the o orbitals and particles in the v orbitals of a class, and the
 * loops that run over them; the electrons left over are spread over the f orbitals as strings.
 * gci_configurations takes the sizes from that table and, when given a buffer, has write_class
 * fill it in the same order. Callers therefore count first, reserve NT times the two list lengths,
 * and call again.
 */
#include "correlation/detci/gci_space.h"

#include "correlation/ci/detci_strings.h"

#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// One loop inside the string loops: a single hole or particle, or a same-spin pair of them.
enum loop : char { ah, bh, ap, bp, ahh, bhh, app, bpp, end };

// The shape holds the alpha holes, beta holes, alpha particles and beta particles; it must agree
// with the loops, outermost first and closed by `end`. At most four loops fit.
struct class_row {
  gci_class_shape shape;
  loop loops[5];
};

// The row order is the class numbering and the loop order numbers the configurations inside a
// class. The solver relies on row 0, the reference, coming first.
constexpr class_row rows[gci_class_count] = {
    {{0, 0, 0, 0}, {end}},
    {{1, 0, 0, 0}, {ah, end}},
    {{0, 1, 0, 0}, {bh, end}},
    {{0, 0, 1, 0}, {ap, end}},
    {{0, 0, 0, 1}, {bp, end}},
    {{1, 0, 1, 0}, {ah, ap, end}},
    {{0, 1, 0, 1}, {bh, bp, end}},
    {{0, 1, 1, 0}, {bh, ap, end}},
    {{1, 0, 0, 1}, {ah, bp, end}},
    {{2, 0, 0, 0}, {ahh, end}},
    {{0, 2, 0, 0}, {bhh, end}},
    {{1, 1, 0, 0}, {bh, ah, end}},
    {{0, 0, 2, 0}, {app, end}},
    {{0, 0, 0, 2}, {bpp, end}},
    {{0, 0, 1, 1}, {bp, ap, end}},
    {{2, 0, 1, 0}, {ahh, ap, end}},
    {{0, 2, 0, 1}, {bhh, bp, end}},
    {{1, 1, 0, 1}, {bh, ah, bp, end}},
    {{1, 1, 1, 0}, {ah, bh, ap, end}},
    {{1, 0, 2, 0}, {ah, app, end}},
    {{0, 1, 0, 2}, {bh, bpp, end}},
    {{0, 1, 1, 1}, {bh, bp, ap, end}},
    {{1, 0, 1, 1}, {ah, ap, bp, end}},
    {{2, 0, 2, 0}, {ahh, app, end}},
    {{0, 2, 0, 2}, {bhh, bpp, end}},
    {{1, 1, 1, 1}, {bh, ah, bp, ap, end}},
};

// Products and sums of the counts stop growing at 2^62, far beyond any space that can be built
// (the driver refuses NT >= 2^31), so absurd inputs cannot wrap round.
constexpr i64 saturated = i64{1} << 62;

// Expects factors that are not negative; a product that overflows or passes the cap becomes the
// cap.
i64 saturating_product(i64 a, i64 b) {
  i64 p = 0;
  return __builtin_mul_overflow(a, b, &p) || p > saturated ? saturated : p;
}

i64 pairs_of(int n) {
  return n > 1 ? i64{n} * (n - 1) / 2 : 0;
}

i64 loop_size(loop l, const gci_dimensions& d) {
  switch (l) {
  case ah:
  case bh:
    return d.no;
  case ap:
  case bp:
    return d.nv;
  case ahh:
  case bhh:
    return pairs_of(d.no);
  case app:
  case bpp:
    return pairs_of(d.nv);
  default:
    return 1;
  }
}

// The holes or particles of one spin chosen by the loop indices of a combination.
struct picks {
  // Entries beyond nh and np are not set and must not be read.
  int holes[2], nh = 0, particles[2], np = 0;
};

// Pair t of the order (1,0), (2,0), (2,1), (3,0), ...: the smaller orbital first.
void pair_of(i64 t, int* two) {
  // t = 4 stops at hi = 3, because 3 <= 4 < 6, and gives the pair (1, 3).
  int hi = 1;
  while (i64{hi} * (hi + 1) / 2 <= t) ++hi;
  two[1] = hi;
  two[0] = static_cast<int>(t - i64{hi} * (hi - 1) / 2);
}

// One spin's list: o without the holes, the active string, the particles.
std::int32_t* write_list(std::int32_t* out, const picks& p, const int* string, int k,
                         const gci_dimensions& d) {
  // The blocks o, f and v follow each other, so orbital numbers rise from block to block. With No
  // = 3, Nf = 2, hole 1, active string {1} and particle 0 the list is 0, 2, 4, 5.
  for (int o = 0; o < d.no; ++o) {
    bool hole = false;
    for (int h = 0; h < p.nh; ++h) hole = hole || p.holes[h] == o;
    if (!hole) *out++ = o;
  }
  for (int i = 0; i < k; ++i) *out++ = d.no + string[i];
  for (int i = 0; i < p.np; ++i) *out++ = d.no + d.nf + p.particles[i];
  return out;
}

std::int32_t* write_class(std::int32_t* out, const class_row& row, const gci_dimensions& d) {
  const gci_class_shape& c = row.shape;
  // A hole in o sends its electron to the active orbitals and a particle takes one from them. Each
  // list thus keeps No + Na (or No + Nb) entries in every class, which gives the fixed stride of
  // the list.
  const int ka = d.na + c.ha - c.pa, kb = d.nb + c.hb - c.pb;
  if (ka < 0 || ka > d.nf || kb < 0 || kb > d.nf) return out;
  int nloops = 0;
  i64 sizes[4];
  while (row.loops[nloops] != end) {
    sizes[nloops] = loop_size(row.loops[nloops], d);
    // The loop below writes before it tests its indices, so an empty range must leave here or
    // orbital 0 would be used wrongly.
    if (sizes[nloops] == 0) return out;
    ++nloops;
  }
  std::vector<int> sb(static_cast<std::size_t>(kb + 2)), sa(static_cast<std::size_t>(ka + 2));
  int* b = detci_first_string(sb.data(), kb, d.nf);
  do {
    // The alpha strings restart for every beta string, so beta varies slowest and the hole and
    // particle loops fastest.
    int* a = detci_first_string(sa.data(), ka, d.nf);
    do {
      i64 at[4] = {0, 0, 0, 0};
      for (;;) {
        picks alpha, beta;
        for (int l = 0; l < nloops; ++l) {
          const loop kind = row.loops[l];
          picks& p = kind == ah || kind == ap || kind == ahh || kind == app ? alpha : beta;
          if (kind == ah || kind == bh) p.holes[p.nh++] = static_cast<int>(at[l]);
          if (kind == ap || kind == bp) p.particles[p.np++] = static_cast<int>(at[l]);
          if (kind == ahh || kind == bhh) {
            pair_of(at[l], p.holes);
            p.nh = 2;
          }
          if (kind == app || kind == bpp) {
            pair_of(at[l], p.particles);
            p.np = 2;
          }
        }
        out = write_list(out, alpha, a, ka, d);
        out = write_list(out, beta, b, kb, d);
        // Advances the indices like an odometer, last loop fastest: sizes 2 and 3 give (0,0),
        // (0,1), (0,2), (1,0). Without loops, l is -1 and the single configuration has been
        // written.
        int l = nloops - 1;
        while (l >= 0 && ++at[l] == sizes[l]) at[l--] = 0;
        if (l < 0) break;
      }
    } while (detci_next_string(a, ka));
  } while (detci_next_string(b, kb));
  return out;
}

} // namespace

gci_class_shape gci_class_of(int c) {
  return rows[c].shape;
}

gci_counts gci_configurations(std::int32_t* list, const gci_dimensions& d) {
  gci_counts counts{};
  for (int c = 0; c < gci_class_count; ++c) {
    const class_row& row = rows[c];
    const gci_class_shape& s = row.shape;
    // With Nf = 4, Na = Nb = 2 and No = 3, class 1 has 4 * 6 * 3 = 72 configurations.
    i64 size =
        saturating_product(binomial(d.nf, d.na + s.ha - s.pa), binomial(d.nf, d.nb + s.hb - s.pb));
    for (int l = 0; row.loops[l] != end; ++l)
      size = saturating_product(size, loop_size(row.loops[l], d));
    counts[c] = size;
    i64& nt = counts[gci_class_count];
    // Compares before adding, because two capped values would sum to 2^63, one more than the type
    // can hold.
    nt = size >= saturated - nt ? saturated : nt + size;
  }
  if (list != nullptr)
    for (const class_row& row : rows) list = write_class(list, row, d);
  return counts;
}

} // namespace molvane
