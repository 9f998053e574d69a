// The index-list and sparse-block utilities of the local methods: list merges, significance and
// overlap lists, the orbital union of a block, the star map, the packed sub-matrices and adds,
// the packed row buffers, and the adds over common entries of two lists; the expansion of the
// owned orbitals' lists over 1, 2 and 3 processes.
#include "correlation/local/loc_lists.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

std::vector<int> merged(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out(a.size() + b.size() + 1);
  int n = -1;
  index_list_union(out.data(), a.data(), b.data(), &n, int(a.size()), int(b.size()));
  out.resize(std::size_t(n));
  return out;
}

TEST(LocLists, UnionMergesOnceAndAppendsTheLongerRest) {
  struct Case {
    std::vector<int> a, b, expected;
  } cases[] = {{{1, 3, 5}, {1, 3, 5}, {1, 3, 5}},
               {{}, {2, 4}, {2, 4}},
               {{2, 4}, {}, {2, 4}},
               {{0, 4, 7, 9, 12}, {1, 4, 8}, {0, 1, 4, 7, 8, 9, 12}}};
  for (const Case& c : cases) EXPECT_EQ(merged(c.a, c.b), c.expected);
}

TEST(LocLists, SignificantListsAtTheThreshold) {
  // 3 x 3 packed: |M| = [[4, 1, 0.5], [1, 2, 3], [0.5, 3, 0.25]].
  const std::vector<double> M = {4, 1, 2, -0.5, 3, 0.25};
  std::vector<int> lists(9, 99), counts(3);
  loc_significant_lists(M.data(), lists.data(), counts.data(), 3, 0.0);
  EXPECT_EQ(lists, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2}));      // no -1
  loc_significant_lists(M.data(), lists.data(), counts.data(), 3, 1.0); // equal counts
  EXPECT_EQ(counts, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(std::vector<int>(lists.begin(), lists.begin() + 3), (std::vector<int>{0, 1, -1}));
  EXPECT_EQ(lists[6], 1);
  EXPECT_EQ(lists[7], -1);
  loc_significant_lists(M.data(), lists.data(), counts.data(), 3, 5.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(counts[i], 0);
    EXPECT_EQ(lists[3 * i], -1);
  }
}

TEST(LocLists, SegmentOverlapListsCompareTheBlockNorm) {
  // Two segments of 2 and 1 functions; the off-diagonal block has squares 0.09 + 0.16 = 0.25.
  const int first[] = {0, 2, 3};
  const std::vector<double> S = {1, 0, 1, 0.3, 0.4, 1};
  std::vector<int> lists(4, -7), counts(2);
  loc_segment_overlap_lists(S.data(), first, lists.data(), counts.data(), 2, 0.5);
  EXPECT_EQ(counts, (std::vector<int>{2, 2}));
  loc_segment_overlap_lists(S.data(), first, lists.data(), counts.data(), 2, 0.5000001);
  EXPECT_EQ(counts, (std::vector<int>{1, 1}));
  EXPECT_EQ(lists[0], 0);
  EXPECT_EQ(lists[2], 1);
}

TEST(LocLists, BlockOrbitalUnionOfTheMembersNeighbours) {
  // U = 5 values; neighbours of 0: {1, 2}, of 1: {1}, of 3: {4}.
  const std::vector<int> nbr = {1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<int> nbr_counts = {2, 1, 0, 1, 0};
  const std::vector<int> members = {0, 3, 1, 0}; // D = 2: row 0 {0, 3}, row 1 {1}
  const std::vector<int> member_counts = {2, 1};
  std::vector<int> out(10, -1), counts(2);
  loc_block_orbital_union(out.data(), counts.data(), nbr.data(), nbr_counts.data(), members.data(),
                          member_counts.data(), 5, 2, 2);
  EXPECT_EQ(counts, (std::vector<int>{3, 1}));
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 3), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(out[5], 1); // 1 is its own neighbour
}

TEST(LocLists, PrintDomainsMarksTheMembers) {
  const int lists[] = {0, 3, 0, 0, 0, 4, 0, 0, 0, 0};
  const int counts[] = {2, 1};
  const std::string out = capture_stdout([&] { loc_print_domains(lists, counts, 5, 2); });
  EXPECT_EQ(out, " '*  * '\n '    *'\n");
}

TEST(LocLists, PackedSubmatricesAndAdds) {
  // 4 functions in segments {0: 0-1, 1: 2, 2: 3}; M(r, c) = 10 r + c (r >= c).
  const int first[] = {0, 2, 3, 4};
  std::vector<double> M(10);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c <= r; ++c) M[packed_slot(r, c)] = 10 * r + c;
  const int segs[] = {0, 2};
  std::vector<double> sub(6);
  loc_packed_submatrix_segments(M.data(), sub.data(), first, segs, 2);
  EXPECT_EQ(sub, (std::vector<double>{0, 10, 11, 30, 31, 33}));
  const int list[] = {1, 3};
  std::vector<double> sub2(3);
  loc_packed_submatrix_indices(M.data(), sub2.data(), list, 2);
  EXPECT_EQ(sub2, (std::vector<double>{11, 31, 33}));
  // The dense form of the same M by runs of the list {0, 1, 3}: rows 0-1 and 3 of columns 0, 1, 3.
  std::vector<double> dense(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) dense[4 * c + r] = M[packed_slot(std::max(r, c), std::min(r, c))];
  const int runs[] = {0, 1, 3};
  std::vector<double> sub3(9);
  loc_dense_submatrix_indices(dense.data(), 4, sub3.data(), runs, 3);
  EXPECT_EQ(sub3, (std::vector<double>{0, 10, 30, 10, 11, 31, 30, 31, 33}));
  const int rows[] = {1}, cols[] = {0, 2};
  std::vector<double> rect(3);
  loc_rect_submatrix_segments(M.data(), rect.data(), first, rows, cols, 1, 2);
  EXPECT_EQ(rect, (std::vector<double>{20, 21, 32}));
  const std::vector<double> v = {5, 6, 7, 8};
  std::vector<double> g(3);
  loc_gather_vector_segments(v.data(), g.data(), first, segs, 2);
  EXPECT_EQ(g, (std::vector<double>{5, 6, 8}));
  std::vector<double> full(10, 0.0);
  loc_packed_add_segments(full.data(), sub.data(), first, segs, 2);
  EXPECT_EQ(full[packed_slot(3, 1)], 31);
  EXPECT_EQ(full[packed_slot(2, 2)], 0);
  // B + B^T: a 1 x 1 block on one function adds twice its value.
  std::vector<double> one(10, 0.0);
  const double b = 1.5;
  const int seg1[] = {1};
  loc_packed_add_rect_sym(one.data(), &b, first, seg1, seg1, 1, 1);
  EXPECT_EQ(one[packed_slot(2, 2)], 3.0);
  // A 2 x 2 block on segment 0 against itself: diagonal 2 B_kk, off-diagonal B_10 + B_01.
  const double B[] = {1, 2, 3, 4}; // column-major: B(0,0)=1, B(1,0)=2, B(0,1)=3, B(1,1)=4
  const int seg0[] = {0};
  std::vector<double> two(10, 0.0);
  loc_packed_add_rect_sym(two.data(), B, first, seg0, seg0, 1, 1);
  EXPECT_EQ(two[packed_slot(0, 0)], 2);
  EXPECT_EQ(two[packed_slot(1, 0)], 5);
  EXPECT_EQ(two[packed_slot(1, 1)], 8);
}

TEST(LocLists, GatherPackedListsBothWays) {
  std::vector<double> M(6);
  for (int k = 0; k < 6; ++k) M[k] = k + 1;
  const int lists[] = {0, 2, 0, 1, 0, 0, 0, 0, 0}; // row 0 {0, 2}, row 1 {1}, row 2 {0}
  const int counts[] = {2, 1, 1};
  std::vector<double> buffer(4);
  double* pointers[3] = {buffer.data(), nullptr, nullptr};
  loc_gather_packed_lists(M.data(), pointers, lists, counts, 3, 1);
  EXPECT_EQ(buffer, (std::vector<double>{1, 4, 3, 4}));
  EXPECT_EQ(pointers[1], buffer.data() + 2);
  EXPECT_EQ(pointers[2], buffer.data() + 3);
  // (0, 2) in row 0 and (2, 0) in row 2 with different values: the later row wins.
  buffer = {10, 20, 30, 40};
  pointers[0] = buffer.data();
  loc_gather_packed_lists(M.data(), pointers, lists, counts, 3, 0);
  EXPECT_EQ(M[packed_slot(2, 0)], 40);
  EXPECT_EQ(M[packed_slot(0, 0)], 10);
  EXPECT_EQ(M[packed_slot(1, 1)], 30);
}

TEST(LocLists, AddsOverCommonEntries) {
  const int dl[] = {1, 3, 4}, sl[] = {0, 3, 4, 6};
  // Columns: dest columns 1, 2 (values 3, 4) get src columns 1, 2.
  std::vector<double> dest(6, 0.0), src = {1, 1, 2, 2, 3, 3, 4, 4};
  loc_columns_add_indices(dest.data(), src.data(), dl, sl, 2, 3, 4);
  EXPECT_EQ(dest, (std::vector<double>{0, 0, 2, 2, 3, 3}));
  // Square blocks: dest 3 x 3 over dl, src 4 x 4 over sl, x = 2.
  std::vector<double> D(9, 0.0), S(16);
  for (int k = 0; k < 16; ++k) S[k] = k;
  loc_block_add_indices(D.data(), S.data(), dl, sl, 3, 4, 2.0);
  EXPECT_EQ(D, (std::vector<double>{0, 0, 0, 0, 10, 12, 0, 18, 20}));
  // Segments {0: 2 functions, 1: 1, 2: 1}: dest {0, 2} and src {1, 2} share segment 2.
  const int first[] = {0, 2, 3, 4}, ds[] = {0, 2}, ss[] = {1, 2};
  std::vector<double> dc(6, 0.0), sc = {7, 8};
  loc_columns_add_segments(dc.data(), sc.data(), first, ds, ss, 1, 2, 2);
  EXPECT_EQ(dc[2], 8);
  EXPECT_EQ(dc[0] + dc[1], 0);
  std::vector<double> db(9, 0.0), sb = {1, 2, 3, 4};
  loc_block_add_segments(db.data(), sb.data(), first, ds, ss, 2, 2, 1.0);
  EXPECT_EQ(db[8], 4);
  EXPECT_EQ(db[0], 0);
}

TEST(LocLists, ExpandOwnedListsOverTheNodes) {
  // 5 orbitals, W = 2; orbital o owned by node o % nodes, its list {o, o + 10}.
  const int No = 5, W = 2, nodes = mp_nodes(), node = mp_node();
  std::vector<int> lists(std::size_t(No) * W, 7), counts(No, 7), owned;
  for (int o = node; o < No; o += nodes) owned.push_back(o);
  for (std::size_t k = 0; k < owned.size(); ++k) {
    lists[k * W] = owned[k];
    lists[k * W + 1] = owned[k] + 10;
    counts[k] = owned[k] % 2 + 1;
  }
  loc_expand_block_lists(lists.data(), counts.data(), owned.data(), W, No, int(owned.size()));
  for (int o = 0; o < No; ++o) {
    EXPECT_EQ(lists[std::size_t(o) * W], o);
    EXPECT_EQ(lists[std::size_t(o) * W + 1], o + 10);
    EXPECT_EQ(counts[o], o % 2 + 1);
  }
}

} // namespace
} // namespace molvane
