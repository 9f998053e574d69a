/*
 * Enumerates the strings of one spin level by level, works out the occupation, sort parity and
 * single replacements of each, and refiles the replacements by orbital pair. The constructor fixes
 * the global index of a string by level, then hole set, then particle set, and list_moves computes
 * the index of a target by that same order, so the two must change together. The pair lists are
 * then dealt over the nodes without messages, which works because each node derives the same deal
 * from the same lists.
 */
#include "correlation/detci/detci_spin_strings.h"

#include "correlation/detci/casci_walk.h"
#include "runtime/fatal.h"

#include <algorithm>
#include <limits>

namespace molvane {

namespace {

using i64 = std::int64_t;

// The single replacements of every listed string (detci_spin_strings::moves).
void list_moves(detci_spin_strings& str, int n) {
  const int m = str.m, occupied = str.occupied, top = str.top;
  // The constructor must have sized parity by now, as the number of strings is taken from it;
  // first gets one entry more, so that the last string's moves have an end.
  const i64 total = static_cast<i64>(str.parity.size());
  str.first.assign(static_cast<std::size_t>(total + 1), 0);
  // At most one move per occupied orbital and empty orbital or itself: the list grows in place.
  str.moves.reserve(static_cast<std::size_t>(total * occupied * (m - occupied + 1)));
  // choose[p (m + 1) + j] = C(p, j)
  std::vector<i64> choose(static_cast<std::size_t>((m + 1) * (m + 1)));
  for (int p = 0; p <= m; ++p)
    for (int j = 0; j <= m; ++j) choose[static_cast<std::size_t>(p * (m + 1) + j)] = binomial(p, j);
  const auto c = [&](int p, int j) { return choose[static_cast<std::size_t>(p * (m + 1) + j)]; };
  // The colex rank of a sorted list with `removed` taken out and `inserted` put in (-1: none).
  const auto edited_rank = [&](const std::vector<int>& list, int removed, int inserted) {
    // The rank is the sum of C(x, j) over the ascending list, j counted from 1: holes {0, 2} with
    // 0 removed and 3 inserted become {2, 3}, and C(2, 1) + C(3, 2) = 5.
    i64 rank = 0;
    int j = 0;
    bool placed = inserted < 0;
    for (const int x : list) {
      if (x == removed) continue;
      if (!placed && inserted < x) {
        rank += c(inserted, ++j);
        placed = true;
      }
      rank += c(x, ++j);
    }
    // An orbital above all those kept, or one put into an empty list, is still waiting here.
    if (!placed) rank += c(inserted, ++j);
    return rank;
  };
  std::vector<int> holes, particles, below(static_cast<std::size_t>(m) + 1);
  for (i64 g = 0; g < total; ++g) {
    const int k = str.level_of(g);
    const char* o = str.occupation(g);
    holes.clear();
    particles.clear();
    for (int p = 0; p < m; ++p) {
      below[static_cast<std::size_t>(p) + 1] = below[static_cast<std::size_t>(p)] + o[p];
      if (p < occupied && !o[p]) holes.push_back(p);
      if (p >= occupied && o[p]) particles.push_back(p - occupied);
    }
    for (int l = 0; l < m; ++l) {
      if (!o[l]) continue;
      for (int i = 0; i < m; ++i) {
        if (o[i] && i != l) continue;
        // Emptying a reference orbital adds a hole, filling one removes it.
        const int level = k + (l < occupied) - (i < occupied);
        if (level > top || (k > n && level > n)) continue;
        const bool same = i == l;
        const i64 hole_rank =
            edited_rank(holes, !same && i < occupied ? i : -1, !same && l < occupied ? l : -1);
        const i64 particle_rank = edited_rank(particles, !same && l >= occupied ? l - occupied : -1,
                                              !same && i >= occupied ? i - occupied : -1);
        const int low = std::min(i, l), high = std::max(i, l);
        // The sign counts the occupied orbitals strictly between the two; o[low] is taken off
        // because below[high] includes low itself. With 0, 1 and 3 occupied, moving 0 to 2 gives 2
        // - 0 - 1 = 1, hence -1.
        const int between = same ? 0
                                 : below[static_cast<std::size_t>(high)] -
                                       below[static_cast<std::size_t>(low)] - o[low];
        // Holes run outermost in the constructor, so each hole set spans C(m - occupied, level)
        // consecutive ranks, with the level of the target and not of the source.
        const i64 rank = hole_rank * c(m - occupied, level) + particle_rank;
        str.moves.push_back({static_cast<std::int32_t>(rank), i * m + l,
                             static_cast<std::int32_t>(casci_pair(i, l)),
                             static_cast<std::int8_t>(level),
                             static_cast<std::int8_t>(between % 2 ? -1 : 1)});
      }
    }
    str.first[static_cast<std::size_t>(g + 1)] = static_cast<i64>(str.moves.size());
  }
}

} // namespace

detci_spin_strings::detci_spin_strings(int n_occ, int orbitals, int n)
    : occupied(n_occ), m(orbitals) {
  // No more orbitals can be excited than are occupied or empty. With 2 electrons in 6 orbitals and
  // n = 1, space_top is 1 and top is 2, the counts are 1, 8 and 6 and the starts 0, 1 and 9.
  const int highest = std::min(n_occ, orbitals - n_occ);
  space_top = std::min(n, highest);
  top = std::min(n + 1, highest);
  i64 total = 0;
  for (int k = 0; k <= top; ++k) {
    count.push_back(binomial(n_occ, k) * binomial(orbitals - n_occ, k));
    start.push_back(total);
    total += count.back();
  }
  // The moves store ranks and global indices in 32 bits, so this check comes before anything is
  // allocated per string.
  if (total > std::numeric_limits<std::int32_t>::max())
    mp_fatal("CI strings: %lld strings of one spin are more than this product can list",
             static_cast<long long>(total));
  occ.assign(static_cast<std::size_t>(total * m), 0);
  parity.assign(static_cast<std::size_t>(total), 1);
  std::vector<int> buffer(static_cast<std::size_t>(2 * top + 4));
  i64 g = 0;
  for (int k = 0; k <= top; ++k) {
    int* holes = detci_first_string(buffer.data(), k, n_occ);
    int* particles = detci_first_string(holes + k + 1, k, orbitals - n_occ);
    do {
      // The inner loop leaves the particles at their last set, so each hole set has to start them
      // over.
      detci_first_string(particles - 1, k, orbitals - n_occ);
      // Sorting particles that stand in the holes' places moves each past n_occ - 1 - hole places,
      // less the k (k - 1)/2 pairs of particles that keep their order. With n_occ = 3 and holes 0
      // and 1 this is 2 + 1 - 1 = 2, an even parity.
      i64 inversions = -i64{k} * (k - 1) / 2;
      for (int j = 0; j < k; ++j) inversions += n_occ - 1 - holes[j];
      do {
        char* o = occ.data() + g * m;
        for (int p = 0; p < n_occ; ++p) o[p] = 1;
        for (int j = 0; j < k; ++j) {
          o[holes[j]] = 0;
          o[n_occ + particles[j]] = 1;
        }
        parity[static_cast<std::size_t>(g)] = inversions % 2 ? -1 : 1;
        ++g;
      } while (detci_next_string(particles, k));
    } while (detci_next_string(holes, k));
  }
  // This comes last because it reads the occupations, the level starts and the parity size set
  // above.
  list_moves(*this, n);
}

void detci_string_matrices(double* ca, double* cb, const double* c, const detci_layout& lay,
                           const detci_spin_strings& alpha, const detci_spin_strings& beta) {
  detci_for_each_element(
      lay, alpha, beta, [&](i64 index, int ka, int kb, i64 ra, i64 rb, i64 at_a, i64 at_b) {
        // One signed value serves both matrices; c must not overlap them, since it is still being
        // read while they fill in another order.
        const double x = alpha.parity[static_cast<std::size_t>(alpha.global(ka, ra))] *
                         beta.parity[static_cast<std::size_t>(beta.global(kb, rb))] * c[index];
        ca[at_a] = x;
        cb[at_b] = x;
      });
}

detci_pair_lists detci_moves_by_pair(const detci_spin_strings& str, int n) {
  detci_pair_lists by_pair(static_cast<std::size_t>(str.m * str.m));
  // The lengths first, so that every list is made at its size.
  std::vector<std::size_t> length(by_pair.size(), 0);
  for (i64 g = 0; g < str.listed(); ++g)
    for (const detci_string_move* b = str.moves_begin(g); b != str.moves_end(g); ++b)
      if (b->level <= n) ++length[static_cast<std::size_t>(b->ij)];
  for (std::size_t p = 0; p < by_pair.size(); ++p) by_pair[p].reserve(length[p]);
  for (int k = 0; k <= str.space_top; ++k)
    for (i64 r = 0; r < str.count[static_cast<std::size_t>(k)]; ++r) {
      // Global indices ascend here, so each list is sorted by its source string; detci_pair_groups
      // relies on that to find the runs of one level.
      const i64 g = str.global(k, r);
      for (const detci_string_move* b = str.moves_begin(g); b != str.moves_end(g); ++b)
        if (b->level <= n)
          by_pair[static_cast<std::size_t>(b->ij)].push_back(
              {static_cast<std::int32_t>(g),
               static_cast<std::int32_t>(str.global(b->level, b->rank)), b->sign});
    }
  return by_pair;
}

std::vector<int> detci_pairs_of_node(const detci_pair_lists& by_pair, int nodes, int node) {
  const int pairs = static_cast<int>(by_pair.size());
  std::vector<int> order(static_cast<std::size_t>(pairs));
  for (int p = 0; p < pairs; ++p) order[static_cast<std::size_t>(p)] = p;
  // Equal lengths must keep their index order, or nodes could disagree on who owns a pair.
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    return by_pair[static_cast<std::size_t>(x)].size() >
           by_pair[static_cast<std::size_t>(y)].size();
  });
  std::vector<i64> load(static_cast<std::size_t>(nodes), 0);
  std::vector<int> mine;
  for (const int kl : order) {
    const std::size_t length = by_pair[static_cast<std::size_t>(kl)].size();
    if (length == 0) continue;
    // Ties go to the lowest node. Lengths 5, 4, 3, 3 on two nodes are dealt 0, 1, 1, 0, for loads
    // of 8 and 7.
    const auto least = std::min_element(load.begin(), load.end()) - load.begin();
    load[static_cast<std::size_t>(least)] += static_cast<i64>(length);
    if (least == node) mine.push_back(kl);
  }
  return mine;
}

// The pair lists read alpha and beta, so those must stay declared before them in the struct.
detci_string_space::detci_string_space(int na, int nb, int m, int n)
    : lay(count_strings_by_level(na, nb, m, n)), alpha(na, m, n), beta(nb, m, n),
      alpha_pairs(detci_moves_by_pair(alpha, n)), beta_pairs(detci_moves_by_pair(beta, n)) {}

} // namespace molvane
