/*
 * Builds the Hamiltonian over a list of determinants as a sparse lower triangle spread over the
 * nodes, and reads it back for a leading block, the diagonal and products with trial vectors. Each
 * node keeps the rows dealt to it in its own record, an 8-byte count followed by 16-byte entries
 * in ascending row order. The readers work through that record locally and finish with a sum over
 * the nodes, so they must be called on all nodes together and after gci_build_matrix has written
 * the record. Results reach node 0 only.
 */
#include "correlation/detci/gci_matrix.h"

#include "correlation/detci/orbital_lists.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Puts the larger index first, so callers may give orbitals, or pairs of them, in either order.
i64 pair(i64 p, i64 q) {
  return p >= q ? packed_slot(p, q) : packed_slot(q, p);
}

// The Slater-Condon elements over one node's copy of F, R and E0.
struct elements {
  const double* f;
  const double* r;
  double e0;

  double v(int p, int q, int s, int t) const { return r[pair(pair(p, q), pair(s, t))]; }

  // E0 plus the one-electron terms, with each pair of electrons counted once: k < i within a spin,
  // and the alpha-beta pairs in the alpha loop alone, which is why the beta loop has no cross
  // term.
  double diagonal(const int* a, int la, const int* b, int lb) const {
    double e = e0;
    for (int i = 0; i < la; ++i) {
      e += f[pair(a[i], a[i])];
      for (int k = 0; k < i; ++k) e += v(a[i], a[i], a[k], a[k]) - v(a[i], a[k], a[i], a[k]);
      for (int k = 0; k < lb; ++k) e += v(a[i], a[i], b[k], b[k]);
    }
    for (int i = 0; i < lb; ++i) {
      e += f[pair(b[i], b[i])];
      for (int k = 0; k < i; ++k) e += v(b[i], b[i], b[k], b[k]) - v(b[i], b[k], b[i], b[k]);
    }
    return e;
  }

  // One orbital q of `same` (the row's list of the moving spin) replaced by p.
  double single(int p, int q, const int* same, int ls, const int* other, int lo) const {
    // The list still contains q, but its term cancels itself, (pq|qq) - (pq|qq) = 0, so the loop
    // needs no test for it.
    double e = f[pair(p, q)];
    for (int i = 0; i < ls; ++i) e += v(p, q, same[i], same[i]) - v(p, same[i], q, same[i]);
    for (int i = 0; i < lo; ++i) e += v(p, q, other[i], other[i]);
    return e;
  }

  double same_spin_double(const int* p, const int* q) const {
    return v(p[0], q[0], p[1], q[1]) - v(p[1], q[0], p[0], q[1]);
  }
};

// Reads the node's entries of `name` in chunks of at most max(limit, 1024) and hands each to
// `take` until it returns false.
template <class F> void read_entries(std::string_view name, i64 limit, F&& take) {
  // The larger index of the entries never falls along a node's record, so the first entry outside
  // `limit` ends the search: a small leading block costs only the start of the record. The offset
  // -1 continues from the previous transfer, so the count has to be read first and `take` must
  // leave the record alone.
  i64 n = 0;
  dic_read(name, 0, &n, 8);
  const i64 chunk = std::max<i64>(limit, 1024);
  std::vector<gci_matrix_entry> buffer(
      static_cast<std::size_t>(std::min(chunk, std::max<i64>(n, 1))));
  for (i64 done = 0; done < n;) {
    const i64 now = std::min<i64>(static_cast<i64>(buffer.size()), n - done);
    dic_read(name, -1, buffer.data(), 16 * now);
    for (i64 e = 0; e < now; ++e) {
      const gci_matrix_entry& x = buffer[static_cast<std::size_t>(e)];
      if (x.row >= limit || x.column >= limit || !take(x)) return;
    }
    done += now;
  }
}

} // namespace

void gci_build_matrix(std::string_view name, double e0, std::span<const double> f,
                      std::span<const double> r, std::span<const std::int32_t> list, int m, int la,
                      int lb, i64 nt) {
  const i64 width = la + lb, m2 = packed_size(m), m4 = packed_size(m2);
  std::vector<int> lists(static_cast<std::size_t>(nt * width));
  vec fm(static_cast<std::size_t>(m2)), rm(static_cast<std::size_t>(m4));
  // Only node 0 has to supply the list, F, R and E0; the other nodes take them from the
  // broadcasts.
  if (mp_master()) {
    std::copy(list.begin(), list.begin() + nt * width, lists.begin());
    std::copy(f.begin(), f.begin() + m2, fm.begin());
    std::copy(r.begin(), r.begin() + m4, rm.begin());
  }
  mp_bcast(lists.data(), static_cast<i64>(lists.size()));
  mp_bcast(fm.data(), m2);
  mp_bcast(rm.data(), m4);
  mp_bcast(&e0, 1);
  const elements h{fm.data(), rm.data(), e0};

  // Occupation masks (alpha words, then beta words): the orbitals of k missing from j, counted
  // by bits, are the differences of the two determinants.
  const int words = (m + 63) / 64;
  std::vector<std::uint64_t> masks(static_cast<std::size_t>(nt * 2 * words));
  for (i64 i = 0; i < nt; ++i) {
    std::uint64_t* w = masks.data() + i * 2 * words;
    const int* l = lists.data() + i * width;
    for (int e = 0; e < la; ++e) w[l[e] / 64] |= std::uint64_t{1} << (l[e] % 64);
    for (int e = la; e < la + lb; ++e) w[words + l[e] / 64] |= std::uint64_t{1} << (l[e] % 64);
  }
  // Blocks of 32 consecutive configurations keep the orbitals every member holds (and) and any
  // member holds (or), per word: a row that misses more than two of the first, or holds more
  // than two outside the second, summed over the spins, couples to no member.
  constexpr i64 block = 32;
  // The last block may be short; starting `all` from ones and `any` from zeros keeps both masks
  // exact for however many members it has.
  const i64 blocks = (nt + block - 1) / block;
  std::vector<std::uint64_t> all(static_cast<std::size_t>(blocks * 2 * words), ~std::uint64_t{0}),
      any(static_cast<std::size_t>(blocks * 2 * words), 0);
  for (i64 i = 0; i < nt; ++i)
    for (int w = 0; w < 2 * words; ++w) {
      all[(i / block) * 2 * words + w] &= masks[i * 2 * words + w];
      any[(i / block) * 2 * words + w] |= masks[i * 2 * words + w];
    }
  const auto spin_bound = [&](const std::uint64_t* a, const std::uint64_t* o,
                              const std::uint64_t* mj) {
    // Both counts bound the difference from below for each member of the block. They are
    // comparable because two determinants hold equally many electrons of a spin, so as many
    // orbitals are missing on one side as on the other; the larger count is the sharper bound.
    int missing = 0, extra = 0;
    for (int w = 0; w < words; ++w) {
      missing += std::popcount(a[w] & ~mj[w]);
      extra += std::popcount(mj[w] & ~o[w]);
    }
    return std::max(missing, extra);
  };
  // The coupled pairs of this node's rows, k <= j (the mask count is dalpha + dbeta exactly).
  const auto each_coupled = [&](auto&& take) {
    // Rows are dealt in turn, which spreads the longer late rows over the nodes. Row 40 visits
    // block 0 for k = 0 .. 31 and block 1 for k = 32 .. 40; k = j differs in nothing, so the
    // diagonal entry is present in every row.
    for (i64 j = mp_node(); j < nt; j += mp_nodes()) {
      const std::uint64_t* mj = masks.data() + j * 2 * words;
      for (i64 b = 0; b <= j / block; ++b) {
        const std::uint64_t* a = all.data() + b * 2 * words;
        const std::uint64_t* o = any.data() + b * 2 * words;
        if (spin_bound(a, o, mj) + spin_bound(a + words, o + words, mj + words) > 2) continue;
        for (i64 k = b * block, end = std::min(j, b * block + block - 1); k <= end; ++k) {
          const std::uint64_t* mk = masks.data() + k * 2 * words;
          int missing = 0;
          for (int w = 0; w < 2 * words; ++w) missing += std::popcount(mk[w] & ~mj[w]);
          if (missing <= 2) take(j, k);
        }
      }
    }
  };
  // A counting pass reserves the record at its real size.
  i64 n = 0;
  // Both passes must accept the same pairs, since this count fixes the size of the record and
  // tells the readers where to stop.
  each_coupled([&](i64, i64) { ++n; });
  dic_alloc(name, 8 + 16 * n);
  dic_write(name, 0, &n, 8);
  std::vector<gci_matrix_entry> buffer;
  // Flushing as soon as the size meets the capacity means the buffer never grows; clear() keeps
  // its storage.
  buffer.reserve(static_cast<std::size_t>(std::max<i64>(std::min(nt, n), 1024)));
  const auto flush = [&] {
    if (!buffer.empty()) dic_write(name, -1, buffer.data(), 16 * static_cast<i64>(buffer.size()));
    buffer.clear();
  };
  // At least one element, so that a spin without electrons still gives valid arrays.
  const int longest = std::max(std::max(la, lb), 1);
  std::vector<int> ka(longest), ja(longest), kb(longest), jb(longest);
  each_coupled([&](i64 j, i64 k) {
    const int* aj = lists.data() + j * width;
    const int* bj = aj + la;
    const int* ak = lists.data() + k * width;
    const int* bk = ak + la;
    const orbital_list_difference da = orbital_list_phase(ak, aj, ka.data(), ja.data(), la);
    const orbital_list_difference db = orbital_list_phase(bk, bj, kb.data(), jb.data(), lb);
    // The orbital lists give the sign for bringing the two determinants into line, one factor per
    // spin; the diagonal needs none.
    const double s = da.phase * db.phase;
    double value = 0;
    // The filter allows at most two differences in all, so the last branch can only be one alpha
    // and one beta replacement, which has no exchange term.
    if (da.count + db.count == 0)
      value = h.diagonal(aj, la, bj, lb);
    else if (da.count == 1 && db.count == 0)
      value = s * h.single(ka[0], ja[0], aj, la, bj, lb);
    else if (da.count == 0 && db.count == 1)
      value = s * h.single(kb[0], jb[0], bj, lb, aj, la);
    else if (da.count == 2)
      value = s * h.same_spin_double(ka.data(), ja.data());
    else if (db.count == 2)
      value = s * h.same_spin_double(kb.data(), jb.data());
    else
      value = s * h.v(ka[0], ja[0], kb[0], jb[0]);
    buffer.push_back({value, static_cast<std::int32_t>(k), static_cast<std::int32_t>(j)});
    if (buffer.size() == buffer.capacity()) flush();
  });
  flush();
}

// The count is this node's own; the size of the whole matrix is the sum over the nodes.
i64 gci_matrix_entries(std::string_view name) {
  i64 n = 0;
  dic_read(name, 0, &n, 8);
  return n;
}

void gci_matrix_reference_block(std::string_view name, double* block, i64 nt0) {
  vec mine(static_cast<std::size_t>(packed_size(nt0)));
  read_entries(name, nt0, [&](const gci_matrix_entry& x) {
    // Each pair lives on one node and the array starts at zero, so the sum merges the shares
    // without counting twice and pairs that do not couple stay zero.
    mine[static_cast<std::size_t>(packed_slot(x.row, x.column))] = x.value;
    return true;
  });
  mp_sum(mine.data(), static_cast<i64>(mine.size()));
  if (mp_master()) std::copy(mine.begin(), mine.end(), block);
}

// Each diagonal element is held by the node that owns its row, so the others add zero to it in the
// sum.
void gci_matrix_diagonal(std::string_view name, std::string_view diagonal, i64 nt) {
  vec d(static_cast<std::size_t>(nt));
  read_entries(name, nt, [&](const gci_matrix_entry& x) {
    if (x.row == x.column) d[static_cast<std::size_t>(x.row)] = x.value;
    return true;
  });
  mp_sum(d.data(), nt);
  if (mp_master()) dic_write(diagonal, 0, d.data(), 8 * nt);
}

void gci_sigma(std::string_view name, std::string_view trials, std::string_view products, i64 first,
               i64 count, i64 nt) {
  // `count` has to agree on all nodes, or some would return here while others wait in the
  // broadcast.
  if (count <= 0) return;
  const std::size_t size = static_cast<std::size_t>(nt * count);
  vec x(size), y(size);
  if (mp_master()) {
    vec v(static_cast<std::size_t>(nt));
    for (i64 i = 0; i < count; ++i) {
      dic_read(trials, 8 * nt * (first + i), v.data(), 8 * nt);
      // The vectors are interleaved, all trials of one determinant side by side, so that the inner
      // loop over trials runs through contiguous memory for each matrix entry.
      for (i64 c = 0; c < nt; ++c) x[static_cast<std::size_t>(c * count + i)] = v[c];
    }
  }
  mp_bcast(x.data(), static_cast<i64>(size));
  read_entries(name, nt, [&](const gci_matrix_entry& e) {
    // Each stored entry acts for itself and its mirror image. On the diagonal both updates hit the
    // same element, so the value is halved: 4 contributes 2 x + 2 x = 4 x.
    const double v = e.row == e.column ? 0.5 * e.value : e.value;
    double* yk = y.data() + i64{e.column} * count;
    double* yj = y.data() + i64{e.row} * count;
    const double* xk = x.data() + i64{e.column} * count;
    const double* xj = x.data() + i64{e.row} * count;
    for (i64 i = 0; i < count; ++i) {
      yk[i] += v * xj[i];
      yj[i] += v * xk[i];
    }
    return true;
  });
  mp_sum(y.data(), static_cast<i64>(size));
  if (!mp_master()) return;
  vec v(static_cast<std::size_t>(nt));
  // The products go back to one vector per slot, in the same slots as their trials.
  for (i64 i = 0; i < count; ++i) {
    for (i64 c = 0; c < nt; ++c) v[c] = y[static_cast<std::size_t>(c * count + i)];
    dic_write(products, 8 * nt * (first + i), v.data(), 8 * nt);
  }
}

} // namespace molvane
