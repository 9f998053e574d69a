// The excitation-class CI vector against brute-force enumeration of every determinant of small
// spaces (counts, offsets, the canonical walk, the element lists), the orbital-list comparison
// and sort against permutation parities counted by inversions, and the block operations
// (Davidson denominators on 1, 2 and 3 processes, pair occupations, the listing).
#include "correlation/detci/casci_space.h"
#include "correlation/detci/detci_blocks.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/orbital_lists.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using ints = std::vector<int>;

// Every k-subset of 0 .. n-1 as a bit mask.
std::vector<unsigned> subsets(int n, int k) {
  // The loop runs over all 2^n masks, so n has to stay below the width of unsigned; the callers
  // here go no higher than 7. The masks come out in ascending order, and k = 0 gives the single
  // mask 0.
  std::vector<unsigned> out;
  for (unsigned mask = 0; mask < (1u << n); ++mask)
    if (std::popcount(mask) == k) out.push_back(mask);
  return out;
}

// Excitation level of a string: its occupied orbitals at or above N.
int level_of(unsigned mask, int n_occ) {
  // The reference fills orbitals 0 .. N-1, so the electrons found above it equal the holes left
  // below. With N = 2 the mask 1010 (orbitals 1 and 3) shifts to 10 and has level 1.
  return std::popcount(mask >> n_occ);
}

// Counts the pairs that stand in the wrong order: {2, 1} has one and gives -1, {5, 1, 2} has two
// and gives 1. An empty list gives 1. The entries must be distinct for this to be the sign of a
// sorting permutation.
int inversion_parity(const ints& list) {
  int inversions = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    for (std::size_t j = i + 1; j < list.size(); ++j) inversions += list[i] > list[j];
  return inversions % 2 == 0 ? 1 : -1;
}

// Worked by hand for two alpha and two beta electrons in four orbitals: one spin has 1, 4 and 1
// strings at levels 0, 1 and 2. Level 1 then holds 4 + 4 = 8 elements and level 2 holds 1 + 16 + 1
// = 18, in all 27 with the largest block 16.
TEST(DetciLayout, LiteralSpaces) {
  const detci_layout s = count_strings_by_level(2, 2, 4, 2);
  EXPECT_EQ(s.nk, 27);
  EXPECT_EQ(s.mt, 16);
  EXPECT_EQ(s.nt, (std::vector<i64>{1, 8, 18}));
  // Negative levels are asked for on purpose: they must count zero strings, not read out of range.
  for (int k = -2; k <= 2; ++k) {
    const i64 want = k < 0 ? 0 : k == 1 ? 4 : 1;
    EXPECT_EQ(s.nta(k), want) << k;
    EXPECT_EQ(s.ntb(k), want) << k;
  }
  struct block {
    int ka, kb;
    i64 offset;
  };
  // Blocks are stored by rising total level and, within a level, by rising beta level. Level 2
  // therefore starts at 1 + 8 = 9 with (2,0), followed by the 16 elements of (1,1) at 10 and by
  // (0,2) at 26.
  for (const block& b : {block{0, 0, 0}, block{1, 0, 1}, block{0, 1, 5}, block{2, 0, 9},
                         block{1, 1, 10}, block{0, 2, 26}})
    EXPECT_EQ(s.block_offset(b.ka, b.kb), b.offset) << b.ka << "," << b.kb;

  // Level 4 is the highest that two electrons and two virtuals per spin allow, so the vector is
  // the full space of 6 * 6 = 36 determinants.
  const detci_layout full = count_strings_by_level(2, 2, 4, 4);
  EXPECT_EQ(full.nk, 36);
  EXPECT_EQ(full.block_size(2, 1), 4);
  EXPECT_EQ(full.block_size(1, 2), 4);
  EXPECT_EQ(full.block_size(2, 2), 1);
  EXPECT_EQ(full.nta(3), 0);
  EXPECT_EQ(full.block_offset(3, 0), full.block_offset(2, 1)); // empty blocks keep an offset

  // At level 0 only the reference determinant remains, whatever the electron counts.
  const detci_layout none = count_strings_by_level(3, 2, 6, 0);
  EXPECT_EQ(none.nk, 1);
  EXPECT_EQ(none.mt, 1);
  EXPECT_EQ(none.block_offset(0, 0), 0);

  // Without alpha electrons the levels come from beta alone: 1 + 6 + 3 = 10 strings, which is all
  // of C(5, 2), although level 3 is admitted and empty.
  const detci_layout empty_alpha = count_strings_by_level(0, 2, 5, 3);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(empty_alpha.nta(k), 0);
  EXPECT_EQ(empty_alpha.nk, binomial(5, 2));
}

// Counts, level totals, offsets and the largest block of every space up to 7 orbitals and every
// level against the determinants enumerated one by one; at a level that admits every
// determinant the vector is the full CI space.
TEST(DetciLayout, CountsAgainstEnumeration) {
  for (int m = 0; m <= 7; ++m)
    for (int na = 0; na <= m; ++na)
      for (int nb = 0; nb <= m; ++nb)
        for (int n = 0; n <= 7; ++n) {
          const detci_layout s = count_strings_by_level(na, nb, m, n);
          // Tallies indexed by kb (n + 1) + ka; pairs whose levels add up to more than n are left
          // out, as in the truncated vector.
          std::vector<i64> block(static_cast<std::size_t>((n + 1) * (n + 1)), 0);
          for (const unsigned a : subsets(m, na))
            for (const unsigned b : subsets(m, nb)) {
              const int ka = level_of(a, na), kb = level_of(b, nb);
              if (ka + kb <= n) ++block[static_cast<std::size_t>(kb * (n + 1) + ka)];
            }
          // The offset is a running sum in storage order, so empty blocks are checked too.
          // Starting the largest size at 1 is exact, because block (0,0) holds the reference
          // determinant in every space.
          i64 offset = 0, largest = 1;
          for (int level = 0; level <= n; ++level) {
            i64 total = 0;
            for (int kb = 0; kb <= level; ++kb) {
              const i64 size = block[static_cast<std::size_t>(kb * (n + 1) + level - kb)];
              ASSERT_EQ(s.block_offset(level - kb, kb), offset);
              ASSERT_EQ(s.block_size(level - kb, kb), size);
              offset += size;
              total += size;
              largest = std::max(largest, size);
            }
            ASSERT_EQ(s.nt[static_cast<std::size_t>(level)], total);
          }
          ASSERT_EQ(s.nk, offset) << m << " " << na << " " << nb << " " << n;
          ASSERT_EQ(s.mt, largest);
          // A spin can excite no more electrons than it has, nor more than there are virtuals,
          // hence the two minima. From their sum upwards the truncation removes nothing.
          if (n >= std::min(na, m - na) + std::min(nb, m - nb)) {
            ASSERT_EQ(s.nk, binomial(m, na) * binomial(m, nb));
          }
        }
}

// A space whose counts leave 62 bits stops; one that fits in 64 bits but not in 32 does not.
TEST(DetciLayout, SixtyFourBitCounts) {
  // C(18, 9) is 48620 and its square 2363904400, just above 2^31 = 2147483648, so a count held in
  // a signed 32-bit integer would overflow here.
  const detci_layout big = count_strings_by_level(9, 9, 18, 18);
  EXPECT_EQ(big.nk, binomial(18, 9) * binomial(18, 9));
  EXPECT_GT(big.nk, i64{1} << 31);
  EXPECT_FATAL(count_strings_by_level(60, 60, 120, 120), "exceed 62 bits");
}

// The canonical walk visits every element of every block in index order, each element a
// distinct determinant of the block's levels, at the index its hole and particle ranks give.
TEST(DetciLayout, CanonicalWalk) {
  for (const auto& [na, nb, m] :
       {std::tuple{2, 2, 4}, std::tuple{3, 1, 6}, std::tuple{2, 0, 5}, std::tuple{4, 3, 7}})
    for (int ka = 0; ka <= std::min(na, m - na); ++ka)
      for (int kb = 0; kb <= std::min(nb, m - nb); ++kb) {
        const i64 size =
            binomial(na, ka) * binomial(m - na, ka) * binomial(nb, kb) * binomial(m - nb, kb);
        // Counts the visits. A failed ASSERT inside the callback leaves only that one call, so the
        // total is compared with the block size once the walk is over; that comparison also
        // catches a walk that ends early.
        i64 expected = 0;
        std::set<std::pair<unsigned, unsigned>> seen;
        ints a(static_cast<std::size_t>(na)), b(static_cast<std::size_t>(nb));
        detci_walk_block(
            na, nb, m, ka, kb, [](i64) { return true; },
            [&](i64 index, const int* ha, const int* hb, const int* pa, const int* pb) {
              ASSERT_EQ(index, expected++);
              // Colexicographic rank of an ascending combination: {0, 1} gives 0, {0, 2} gives 0 +
              // C(2, 2) = 1 and {1, 2} gives 1 + 1 = 2. An empty combination has rank 0.
              const auto rank = [](const int* c, int k) {
                i64 r = 0;
                for (int j = 0; j < k; ++j) r += binomial(c[j], j + 1);
                return r;
              };
              // Alpha particles run fastest, then beta particles, alpha holes and beta holes. In
              // block (1,1) of two plus two electrons in four orbitals each factor is 2, so
              // element 4 has alpha hole rank 1 and the other ranks 0.
              const i64 want =
                  ((rank(hb, kb) * binomial(na, ka) + rank(ha, ka)) * binomial(m - nb, kb) +
                   rank(pb, kb)) *
                      binomial(m - na, ka) +
                  rank(pa, ka);
              ASSERT_EQ(index, want);
              detci_string_list(a.data(), na, ka, ha, pa);
              detci_string_list(b.data(), nb, kb, hb, pb);
              unsigned ma = 0, mb = 0;
              for (const int p : a) ma |= 1u << p;
              for (const int p : b) mb |= 1u << p;
              // A repeated orbital would set the same bit twice and lower the count, so this shows
              // that the alpha list has no duplicates.
              ASSERT_EQ(std::popcount(ma), na);
              ASSERT_EQ(level_of(ma, na), ka);
              ASSERT_EQ(level_of(mb, nb), kb);
              // The masks forget the order inside the lists, so two elements that differ only by a
              // permutation of the same orbitals would be caught as duplicates.
              ASSERT_TRUE(seen.insert({ma, mb}).second);
            });
        EXPECT_EQ(expected, size) << na << " " << nb << " " << m << " " << ka << " " << kb;
      }
}

TEST(DetciLayout, BlockOccupations) {
  // Sixteen elements of four entries each. The fill of -1, which is no orbital, lets the other
  // nodes show that their buffers are not written.
  ints lists(16 * 4, -1);
  detci_block_occupations(lists.data(), 2, 2, 4, 1, 1);
  if (!mp_master()) {
    EXPECT_EQ(lists, ints(16 * 4, -1));
    return;
  }
  // Element: alpha list, beta list (the holes replaced in place).
  EXPECT_EQ(ints(lists.begin(), lists.begin() + 4), (ints{2, 1, 2, 1}));
  // Element 1 moves the alpha particle on, from orbital 2 to 3; element 2 moves the beta particle;
  // element 4 moves the alpha hole from orbital 0 to 1, so the new orbital 2 then stands in the
  // second place.
  EXPECT_EQ(ints(lists.begin() + 4, lists.begin() + 8), (ints{3, 1, 2, 1}));
  EXPECT_EQ(ints(lists.begin() + 8, lists.begin() + 12), (ints{2, 1, 3, 1}));
  EXPECT_EQ(ints(lists.begin() + 16, lists.begin() + 20), (ints{0, 2, 2, 1}));
  // Over all blocks of the full space, sorted, the lists are every determinant once.
  const int na = 3, nb = 2, m = 6;
  // Level 5 is min(3, 3) + min(2, 4), the full space of 20 * 15 = 300 determinants.
  const detci_layout s = count_strings_by_level(na, nb, m, 5);
  ints all(static_cast<std::size_t>(s.nk * (na + nb)));
  for (int level = 0; level <= 5; ++level)
    for (int kb = 0; kb <= level; ++kb)
      if (s.block_size(level - kb, kb) > 0)
        detci_block_occupations(all.data() + s.block_offset(level - kb, kb) * (na + nb), na, nb, m,
                                level - kb, kb);
  std::set<ints> seen;
  for (i64 i = 0; i < s.nk; ++i) {
    int* e = all.data() + i * (na + nb);
    // Copies taken before the call below, which sorts the lists in place; the expected sign needs
    // the unsorted order, while the set needs the sorted one.
    ints a(e, e + na), b(e + na, e + na + nb);
    const int sign = orbital_list_sort_parity(e, e + na, na, nb);
    EXPECT_EQ(sign, inversion_parity(a) * inversion_parity(b));
    EXPECT_TRUE(seen.insert(ints(e, e + na + nb)).second);
  }
  EXPECT_EQ(i64(seen.size()), binomial(m, na) * binomial(m, nb));
  // ... the determinants of the CAS space.
  ints cas(all.size());
  casci_occupation_lists(cas.data(), na, nb, m);
  std::set<ints> cas_set;
  // Both sets hold an ascending alpha list followed by an ascending beta list, so they can be
  // compared although the two codes number the determinants differently.
  for (std::size_t i = 0; i < cas.size(); i += na + nb)
    cas_set.insert(ints(cas.begin() + i, cas.begin() + i + na + nb));
  EXPECT_EQ(seen, cas_set);
}

// The signs can be checked by replacement in place: {0, 1, 2} with 1 replaced by 3 is {0, 3, 2},
// one inversion, so -1; with 0 replaced by 3 it is {3, 1, 2}, two inversions, so 1.
TEST(OrbitalLists, Phase) {
  struct row {
    ints a, b, a_only, b_only;
    int count, phase;
  };
  for (const row& r :
       {row{{0, 1, 2}, {0, 1, 2}, {}, {}, 0, 1}, row{{0, 1, 2}, {0, 1, 3}, {2}, {3}, 1, 1},
        row{{0, 1, 2}, {0, 2, 3}, {1}, {3}, 1, -1}, row{{0, 1, 2}, {1, 2, 3}, {0}, {3}, 1, 1},
        row{{0, 5}, {0, 3}, {5}, {3}, 1, 1}, row{{0, 1}, {2, 3}, {0, 1}, {2, 3}, 2, 1}}) {
    const int n = static_cast<int>(r.a.size());
    // The marker -9 is no orbital. Only the first count entries are compared as results, and equal
    // input lists must leave both arrays as they were.
    ints a_only(static_cast<std::size_t>(n), -9), b_only(static_cast<std::size_t>(n), -9);
    const orbital_list_difference d =
        orbital_list_phase(r.a.data(), r.b.data(), a_only.data(), b_only.data(), n);
    EXPECT_EQ(d.count, r.count);
    EXPECT_EQ(d.phase, r.phase);
    EXPECT_EQ(ints(a_only.begin(), a_only.begin() + d.count), r.a_only);
    EXPECT_EQ(ints(b_only.begin(), b_only.begin() + d.count), r.b_only);
    if (d.count == 0) {
      EXPECT_EQ(a_only, ints(static_cast<std::size_t>(n), -9));
    }
  }
  // Empty lists have no difference and phase 1, and null pointers are accepted when n is 0.
  const orbital_list_difference none = orbital_list_phase(nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.phase, 1);
}

// On random pairs of lists the phase is the parity of the permutation that sorts A with its
// c-th A-only orbital replaced in place by the c-th B-only orbital.
TEST(OrbitalLists, PhaseAgainstParity) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 2000; ++trial) {
    // Gives m from 2 to 10 and n from 1 to m - 1, so a list is neither empty nor the whole pool.
    const int m = 2 + static_cast<int>(random() % 9);
    const int n = 1 + static_cast<int>(random() % (m - 1));
    ints pool(static_cast<std::size_t>(m));
    for (int p = 0; p < m; ++p) pool[static_cast<std::size_t>(p)] = p;
    std::shuffle(pool.begin(), pool.end(), random);
    // A prefix of a shuffled pool has no repeated orbital; it is sorted below because the
    // comparison is tested on ascending lists.
    ints a(pool.begin(), pool.begin() + n);
    std::shuffle(pool.begin(), pool.end(), random);
    ints b(pool.begin(), pool.begin() + n);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ints a_only(static_cast<std::size_t>(n)), b_only(static_cast<std::size_t>(n));
    const orbital_list_difference d =
        orbital_list_phase(a.data(), b.data(), a_only.data(), b_only.data(), n);
    ints substituted = a;
    int c = 0;
    for (int& p : substituted)
      if (!std::binary_search(b.begin(), b.end(), p)) p = b_only[static_cast<std::size_t>(c++)];
    ASSERT_EQ(c, d.count);
    ASSERT_TRUE(std::is_sorted(a_only.begin(), a_only.begin() + c));
    ASSERT_TRUE(std::is_sorted(b_only.begin(), b_only.begin() + c));
    ints sorted = substituted;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, b);
    ASSERT_EQ(d.phase, inversion_parity(substituted)) << trial;
  }
}

TEST(OrbitalLists, SortParity) {
  struct row {
    ints alpha, beta;
    int sign;
  };
  for (const row& r : {row{{2, 1}, {}, -1}, row{{5, 1, 2}, {}, 1}, row{{2, 1}, {3, 1}, 1},
                       row{{1, 0}, {4, 0, 2}, -1}}) {
    // Working copies, since the routine sorts its arguments in place and the rows are const. The
    // sign is the product over both spins: {1, 0} gives -1 and {4, 0, 2} gives 1, together -1.
    ints a = r.alpha, b = r.beta;
    EXPECT_EQ(orbital_list_sort_parity(a.data(), b.data(), static_cast<int>(a.size()),
                                       static_cast<int>(b.size())),
              r.sign);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  }
  std::mt19937 random(3);
  for (int trial = 0; trial < 500; ++trial) {
    ints a(1 + random() % 8), b(random() % 8);
    for (int& p : a) p = static_cast<int>(random() % 50);
    for (int& p : b) p = static_cast<int>(random() % 50);
    // Sorting brings equal draws together so that unique can drop them; with a repeated orbital
    // the parity would not be defined. The shuffles then restore a random order, and beta may be
    // empty.
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    std::shuffle(a.begin(), a.end(), random);
    std::shuffle(b.begin(), b.end(), random);
    // Must be taken before the call, which leaves both lists sorted.
    const int want = inversion_parity(a) * inversion_parity(b);
    ASSERT_EQ(orbital_list_sort_parity(a.data(), b.data(), static_cast<int>(a.size()),
                                       static_cast<int>(b.size())),
              want);
  }
}

// Excitation energy of each element from its occupation lists, as a plain loop: occupied
// orbital energies of the determinant less those of the reference.
std::vector<double> plain_deltas(const std::vector<double>& ea, const std::vector<double>& eb,
                                 int na, int nb, int m, int ka, int kb, i64 size) {
  // Only node 0 gets its lists filled; elsewhere they stay zero and the energies returned mean
  // nothing, so callers use the result on node 0 alone.
  ints lists(static_cast<std::size_t>(size * (na + nb)));
  detci_block_occupations(lists.data(), na, nb, m, ka, kb);
  std::vector<double> d(static_cast<std::size_t>(size));
  for (i64 i = 0; i < size; ++i) {
    // Particles stand in the places of their holes, so an untouched place k adds e[k] - e[k] = 0
    // and an excited one adds particle less hole energy.
    double delta = 0;
    for (int k = 0; k < na; ++k)
      delta += ea[static_cast<std::size_t>(lists[i * (na + nb) + k])] - ea[k];
    for (int k = 0; k < nb; ++k)
      delta += eb[static_cast<std::size_t>(lists[i * (na + nb) + na + k])] - eb[k];
    d[static_cast<std::size_t>(i)] = delta;
  }
  return d;
}

// The update on every process count equals the plain loop; an element whose denominator
// vanishes gains nothing.
TEST(DetciBlocks, DenominatorUpdate) {
  const int na = 3, nb = 2, m = 7;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> ea(m), eb(m), fa(m * (m + 1) / 2), fb(fa.size());
  // Steps of 0.4 with a jitter of at most 0.05 keep the energies ascending, while the jitter and
  // the separate alpha and beta draws keep a mix-up of orbitals or spins from passing unnoticed.
  for (int p = 0; p < m; ++p) {
    ea[p] = -1.0 + 0.4 * p + 0.05 * u(random);
    eb[p] = -0.9 + 0.4 * p + 0.05 * u(random);
  }
  for (auto& f : fa) f = u(random);
  for (auto& f : fb) f = u(random);
  for (int p = 0; p < m; ++p) {
    // The diagonal of a packed lower triangle lies at p (p + 1) / 2 + p = p (p + 3) / 2, that is
    // 0, 2, 5 and so on. The other elements stay random, so an update that used them would give
    // wrong results.
    fa[p * (p + 3) / 2] = ea[p];
    fb[p * (p + 3) / 2] = eb[p];
  }
  for (const auto& [ka, kb] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{2, 1},
                               std::pair{3, 2}, std::pair{2, 2}}) {
    const i64 size =
        binomial(na, ka) * binomial(m - na, ka) * binomial(nb, kb) * binomial(m - nb, kb);
    std::vector<double> in(size), out(size), start(size);
    for (auto& x : in) x = u(random);
    for (auto& x : start) x = u(random);
    const std::vector<double> delta = plain_deltas(ea, eb, na, nb, m, ka, kb, size);
    // The shift of element 0 makes its denominator vanish.
    const double shift = mp_master() ? delta[0] : 0;
    // Starting from random values shows that the update adds to the output and does not overwrite
    // it.
    out = start;
    // The other nodes pass null vectors and a zero shift, so the vectors and the shift that count
    // are those of node 0.
    detci_denominator_update(mp_master() ? out.data() : nullptr, mp_master() ? in.data() : nullptr,
                             fa.data(), fb.data(), shift, na, nb, m, ka, kb);
    if (!mp_master()) continue;
    EXPECT_EQ(out[0], start[0]);
    // Element 0 is left out because the plain formula would divide by zero there.
    for (i64 i = 1; i < size; ++i)
      EXPECT_NEAR(out[i], start[i] + in[i] / (delta[i] - shift), 1e-12 * (1 + std::fabs(out[i])))
          << ka << "," << kb << " element " << i;
  }
}

TEST(DetciBlocks, PairOccupations) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const auto& [na, nb, m, ka, kb] :
       {std::tuple{3, 2, 6, 1, 1}, std::tuple{2, 0, 5, 2, 0}, std::tuple{3, 3, 6, 2, 1}}) {
    const i64 size =
        binomial(na, ka) * binomial(m - na, ka) * binomial(nb, kb) * binomial(m - nb, kb);
    // The 0.5 in every slot must survive beneath the sums, since the routine accumulates over
    // blocks. The same-spin arrays are packed triangles; the mixed one is a full m by m square.
    std::vector<double> c(size), paa(m * (m + 1) / 2, 0.5), pbb(paa.size(), 0.5), pab(m * m, 0.5);
    for (auto& x : c) x = u(random);
    std::vector<double> want_aa = paa, want_bb = pbb, want_ab = pab;
    ints lists(static_cast<std::size_t>(size * (na + nb)));
    detci_block_occupations(lists.data(), na, nb, m, ka, kb);
    detci_block_pair_occupations(c.data(), paa.data(), pbb.data(), pab.data(), na, nb, m, ka, kb);
    if (!mp_master()) continue;
    // The lists are not ascending, for example {2, 1}, so the larger orbital has to be picked out
    // first: the pair (1, 2) goes to 3 + 1 = 4 in either order.
    const auto slot = [](int p, int q) {
      return std::max(p, q) * (std::max(p, q) + 1) / 2 + std::min(p, q);
    };
    for (i64 i = 0; i < size; ++i) {
      const int* a = &lists[i * (na + nb)];
      const int* b = a + na;
      const double w = c[i] * c[i];
      for (int k = 0; k < na; ++k)
        for (int l = 0; l <= k; ++l) want_aa[slot(a[k], a[l])] += w;
      for (int k = 0; k < nb; ++k)
        for (int l = 0; l <= k; ++l) want_bb[slot(b[k], b[l])] += w;
      // The mixed array has the beta orbital as its row and the alpha orbital as its column; it is
      // not symmetric, so the two may not be swapped.
      for (int k = 0; k < nb; ++k)
        for (int l = 0; l < na; ++l) want_ab[b[k] * m + a[l]] += w;
    }
    for (std::size_t k = 0; k < paa.size(); ++k) EXPECT_NEAR(paa[k], want_aa[k], 1e-13);
    for (std::size_t k = 0; k < pbb.size(); ++k) EXPECT_NEAR(pbb[k], want_bb[k], 1e-13);
    for (std::size_t k = 0; k < pab.size(); ++k) EXPECT_NEAR(pab[k], want_ab[k], 1e-13);
    // Without beta electrons there are no pairs to add, so these arrays must come back exactly
    // equal, not merely close.
    if (nb == 0) {
      EXPECT_EQ(pbb, std::vector<double>(pbb.size(), 0.5));
      EXPECT_EQ(pab, std::vector<double>(pab.size(), 0.5));
    }
  }
}

TEST(DetciBlocks, PrintBlock) {
  const double reference = 0.9;
  const std::string top =
      testing::capture_stdout([&] { detci_print_block(&reference, 0.05, 2, 2, 4, 0, 0); });
  if (!mp_master()) return;
  EXPECT_EQ(top, " |1100|1100|   0.9000000\n");
  // Block (1,1): element 4 has alpha list (0, 2) and beta list (2, 1).
  std::vector<double> c(16, 0.0);
  // The three values probe the cutoff of 0.05: a negative one counts by its magnitude, one equal
  // to the cutoff is listed, and one just below it is dropped.
  c[4] = -0.25;
  c[5] = 0.05;
  c[6] = 0.0499999;
  const std::string listed =
      testing::capture_stdout([&] { detci_print_block(c.data(), 0.05, 2, 2, 4, 1, 1); });
  EXPECT_EQ(listed, " |1010|0110|  -0.2500000\n |1001|0110|   0.0500000\n");
  const std::string every =
      testing::capture_stdout([&] { detci_print_block(c.data(), 0.0, 2, 2, 4, 1, 1); });
  // With a cutoff of 0 even zero coefficients are listed, one line for each of the 16 elements;
  // the line looked for below is element 0, both lists (2, 1). Orbital 0 is the leftmost digit.
  EXPECT_EQ(std::count(every.begin(), every.end(), '\n'), 16);
  EXPECT_NE(every.find(" |0110|0110|   0.0000000\n"), std::string::npos);
}

} // namespace
} // namespace molvane
