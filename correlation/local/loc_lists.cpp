/*
 * Builds, merges and prints index lists, and moves matrix elements between full arrays and the
 * small blocks those lists select. Lists name either single indices or segments, where segment s
 * covers the functions first[s] up to first[s + 1] - 1; the segment forms translate to functions
 * and then work like the index forms. Routines that match two lists walk both in step, so these
 * lists must ascend. Symmetric matrices are stored as a packed lower triangle, and tables of lists
 * have a fixed row width with the used lengths in a separate count array.
 */
#include "correlation/local/loc_lists.h"

#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Reads a symmetric matrix at any index pair by swapping the indices into the stored triangle.
double packed_at(const double* M, int r, int c) {
  return M[packed_slot(std::max(r, c), std::min(r, c))];
}

// `first` needs one entry beyond the last segment, as each length is a difference of neighbours.
int functions_of(const int* first, const int* segments, int ns) {
  int total = 0;
  for (int k = 0; k < ns; ++k) total += first[segments[k] + 1] - first[segments[k]];
  return total;
}

// The global function numbers of a segment list, in list order.
std::vector<int> function_indices(const int* first, const int* segments, int ns) {
  // With first = 0, 2, 5, 6 the segments 0 and 2 give 0 1 5. The position in the result is the
  // local function number in a block.
  std::vector<int> out;
  out.reserve(std::size_t(functions_of(first, segments, ns)));
  for (int k = 0; k < ns; ++k)
    for (int f = first[segments[k]]; f < first[segments[k] + 1]; ++f) out.push_back(f);
  return out;
}

// visit(p, q) for every value at position p of a and q of b (both ascending).
template <class Visit>
void common_positions(const int* a, int na, const int* b, int nb, Visit visit) {
  // The smaller value is passed over, since an ascending other list can no longer contain it. Each
  // list must be free of repeats for every match to be visited once.
  int p = 0, q = 0;
  while (p < na && q < nb) {
    if (a[p] < b[q]) {
      ++p;
    } else if (b[q] < a[p]) {
      ++q;
    } else {
      visit(p++, q++);
    }
  }
}

// The local function offsets of a segment list: offsets[k] = first local function of entry k.
std::vector<int> local_offsets(const int* first, const int* segments, int ns) {
  // The extra last entry is the total number of functions. With first = 0, 3, 5, 9 the list 0, 2
  // gives 0, 3, 7.
  std::vector<int> offsets(std::size_t(ns) + 1, 0);
  for (int k = 0; k < ns; ++k)
    offsets[k + 1] = offsets[k] + first[segments[k] + 1] - first[segments[k]];
  return offsets;
}

// visit(dest local function, src local function) for every function of the common segments.
template <class Visit>
void common_functions(const int* first, const int* dest, int nd, const int* src, int ns,
                      Visit visit) {
  // A common segment usually starts at different local functions in the two blocks. With the
  // offsets 0, 3, 7 of the list 0, 2 as destination and the list 2 as source, the visits are (3,
  // 0) to (6, 3).
  const std::vector<int> od = local_offsets(first, dest, nd), os = local_offsets(first, src, ns);
  common_positions(dest, nd, src, ns, [&](int p, int q) {
    for (int f = 0; f < od[p + 1] - od[p]; ++f) visit(od[p] + f, os[q] + f);
  });
}

} // namespace

// `out` needs room for na + nb entries and must not overlap a or b, as it can run ahead of the
// reading position. A value in both lists is written once: 1 4 and 2 4 give 1 2 4.
void index_list_union(int* out, const int* a, const int* b, int* count, int na, int nb) {
  int p = 0, q = 0, n = 0;
  while (p < na && q < nb) {
    if (a[p] < b[q]) {
      out[n++] = a[p++];
    } else if (b[q] < a[p]) {
      out[n++] = b[q++];
    } else {
      out[n++] = a[p++];
      ++q;
    }
  }
  while (p < na) out[n++] = a[p++];
  while (q < nb) out[n++] = b[q++];
  *count = n;
}

// The comparison includes equality, so t = 0 lists every index. Each row of `lists` has n places.
void loc_significant_lists(const double* M, int* lists, int* counts, int n, double t) {
  for (int i = 0; i < n; ++i) {
    int* row = lists + i64{i} * n;
    int c = 0;
    for (int k = 0; k < n; ++k)
      if (std::fabs(packed_at(M, i, k)) >= t) row[c++] = k;
    // The end mark fits only into a row that is not full, so readers must rely on the count.
    if (c < n) row[c] = -1;
    counts[i] = c;
  }
}

void loc_segment_overlap_lists(const double* S, const int* first, int* lists, int* counts, int ns,
                               double t) {
  for (int i = 0; i < ns; ++i) {
    int c = 0;
    for (int j = 0; j < ns; ++j) {
      double sum = 0;
      for (int mu = first[i]; mu < first[i + 1]; ++mu)
        for (int nu = first[j]; nu < first[j + 1]; ++nu) {
          const double s = packed_at(S, mu, nu);
          sum += s * s;
        }
      // Compares the squared norm of the whole segment block with t^2, which saves the root.
      // Elements 0.03 and 0.04 give 0.0025, so t = 0.04 keeps the block although neither element
      // exceeds it.
      if (sum >= t * t) lists[i64{i} * ns + c++] = j;
    }
    counts[i] = c;
  }
}

void loc_block_orbital_union(int* out, int* out_counts, const int* neighbours,
                             const int* neighbour_counts, const int* members,
                             const int* member_counts, int U, int D, int rows) {
  // One flag per orbital removes repeats and makes each output row ascend, whatever the order of
  // the inputs. Members 0 and 2 with neighbours 1 3 and 3 4 give 1 3 4. Rows of `members` are D
  // wide, those of the other two tables U.
  std::vector<char> flag(std::size_t(std::max(U, 1)));
  for (int r = 0; r < rows; ++r) {
    std::fill(flag.begin(), flag.end(), 0);
    for (int k = 0; k < member_counts[r]; ++k) {
      const int m = members[i64{r} * D + k];
      for (int j = 0; j < neighbour_counts[m]; ++j) flag[neighbours[i64{m} * U + j]] = 1;
    }
    int c = 0;
    for (int v = 0; v < U; ++v)
      if (flag[v]) out[i64{r} * U + c++] = v;
    out_counts[r] = c;
  }
}

// On entry the first nown rows hold the owned lists; on return all No rows are filled on every
// node, so the arrays need room for No rows. `owned` must ascend, which makes owned[k] >= k and
// lets rows move only upwards. For owned = 1, 3, row 1 moves to 3 and then row 0 to 1.
void loc_expand_block_lists(int* lists, int* counts, const int* owned, int W, int No, int nown) {
  // From the last owned orbital down, so that no row is overwritten before it moves.
  for (int k = nown - 1; k >= 0; --k) {
    const int o = owned[k];
    if (o == k) continue;
    std::copy(lists + i64{k} * W, lists + i64{k + 1} * W, lists + i64{o} * W);
    counts[o] = counts[k];
  }
  // Rows of orbitals owned elsewhere may still hold numbers from before the move. They must be
  // zero, because the sum below adds the rows of all nodes, and each orbital must have one owner
  // for the same reason.
  std::vector<char> keep(std::size_t(std::max(No, 1)), 0);
  for (int k = 0; k < nown; ++k) keep[owned[k]] = 1;
  for (int o = 0; o < No; ++o)
    if (!keep[o]) {
      std::fill(lists + i64{o} * W, lists + i64{o + 1} * W, 0);
      counts[o] = 0;
    }
  mp(lists, i64{W} * No, mp_int, 0, '+');
  mp(counts, No, mp_int, 0, '+');
  mp_bcast(lists, i64{W} * No);
  mp_bcast(counts, No);
}

// Each list entry must be below `width`, as it is the position of the star in the line. For width
// 5 the list 0 3 gives a star, two blanks, a star and a blank.
void loc_print_domains(const int* lists, const int* counts, int width, int rows) {
  for (int r = 0; r < rows; ++r) {
    std::string line(std::size_t(std::max(width, 0)), ' ');
    for (int k = 0; k < counts[r]; ++k) line[std::size_t(lists[i64{r} * width + k])] = '*';
    std::printf(" '%s'\n", line.c_str());
  }
  std::fflush(stdout);
}

// The list may be in any order, since packed_at sorts each index pair.
void loc_packed_submatrix_indices(const double* M, double* out, const int* list, int n) {
  for (int p = 0; p < n; ++p)
    for (int q = 0; q <= p; ++q) out[packed_slot(p, q)] = packed_at(M, list[p], list[q]);
}

void loc_packed_submatrix_segments(const double* M, double* out, const int* first,
                                   const int* segments, int ns) {
  const std::vector<int> f = function_indices(first, segments, ns);
  loc_packed_submatrix_indices(M, out, f.data(), int(f.size()));
}

void loc_dense_submatrix_indices(const double* M, i64 ld, double* out, const int* list, int n) {
  // Start positions of the runs of consecutive indices, closed by n. The list 2 3 4 7 gives 0, 3,
  // 4: one copy of three elements and one of a single element per column.
  std::vector<int> starts;
  for (int p = 0; p < n; ++p)
    if (p == 0 || list[p] != list[p - 1] + 1) starts.push_back(p);
  starts.push_back(n);
  for (int q = 0; q < n; ++q)
    for (std::size_t t = 0; t + 1 < starts.size(); ++t)
      vec_copy(out + i64{q} * n + starts[t], M + list[q] * ld + list[starts[t]],
               starts[t + 1] - starts[t]);
}

// Rows and columns have lists of their own, so the result is a full rectangle stored by columns.
void loc_rect_submatrix_segments(const double* M, double* out, const int* first,
                                 const int* row_segments, const int* column_segments, int nr,
                                 int nc) {
  const std::vector<int> r = function_indices(first, row_segments, nr),
                         c = function_indices(first, column_segments, nc);
  const i64 rows = i64(r.size());
  for (std::size_t q = 0; q < c.size(); ++q)
    for (i64 p = 0; p < rows; ++p) out[i64(q) * rows + p] = packed_at(M, r[p], c[q]);
}

// `out` follows the local function order of a block with the same segment list, so the two can be
// added element by element.
void loc_gather_vector_segments(const double* v, double* out, const int* first, const int* segments,
                                int ns) {
  int n = 0;
  for (int k = 0; k < ns; ++k)
    for (int f = first[segments[k]]; f < first[segments[k] + 1]; ++f) out[n++] = v[f];
}

// Reverse of loc_packed_submatrix_segments, but adding. The pair is sorted again for the full
// matrix because p >= q does not order f[p] and f[q] if the segments do not ascend.
void loc_packed_add_segments(double* full, const double* block, const int* first,
                             const int* segments, int ns) {
  const std::vector<int> f = function_indices(first, segments, ns);
  for (std::size_t p = 0; p < f.size(); ++p)
    for (std::size_t q = 0; q <= p; ++q)
      full[packed_slot(std::max(f[p], f[q]), std::min(f[p], f[q]))] += block[packed_slot(p, q)];
}

// Adds B + B^T to the packed matrix. An off-diagonal pair present both ways meets in one slot,
// while a diagonal element comes only once and is doubled. For B with rows 1 2 and 3 4 over the
// same two functions the slots get 2, 5, 8.
void loc_packed_add_rect_sym(double* full, const double* B, const int* first,
                             const int* row_segments, const int* column_segments, int nr, int nc) {
  const std::vector<int> r = function_indices(first, row_segments, nr),
                         c = function_indices(first, column_segments, nc);
  const i64 rows = i64(r.size());
  for (std::size_t l = 0; l < c.size(); ++l)
    for (i64 k = 0; k < rows; ++k) {
      const double v = B[i64(l) * rows + k];
      const int a = r[k], b = c[l];
      full[packed_slot(std::max(a, b), std::min(a, b))] += a == b ? 2 * v : v;
    }
}

// The caller sets only pointers[0]; the rows are laid end to end from there, so counts 2, 0, 3
// start them at 0, 2 and 5 - 3 = 2. A positive mode gathers from M, any other writes back. If i
// and j list each other, their element is written twice and the later row decides.
void loc_gather_packed_lists(double* M, double** pointers, const int* lists, const int* counts,
                             int n, int mode) {
  double* at = pointers[0];
  for (int i = 0; i < n; ++i) {
    pointers[i] = at;
    for (int k = 0; k < counts[i]; ++k) {
      const int j = lists[i64{i} * n + k];
      double& element = M[packed_slot(std::max(i, j), std::min(i, j))];
      if (mode > 0)
        at[k] = element;
      else
        element = at[k];
    }
    at += counts[i];
  }
}

// Source columns without a partner in dest are dropped, and dest columns without one keep their
// values.
void loc_columns_add_indices(double* dest, const double* src, const int* dest_list,
                             const int* src_list, int rows, int dest_count, int src_count) {
  common_positions(dest_list, dest_count, src_list, src_count, [&](int p, int q) {
    for (int r = 0; r < rows; ++r) dest[i64{p} * rows + r] += src[i64{q} * rows + r];
  });
}

// The two counts are numbers of segments, while the columns moved are single functions.
void loc_columns_add_segments(double* dest, const double* src, const int* first,
                              const int* dest_segments, const int* src_segments, int rows,
                              int dest_count, int src_count) {
  common_functions(first, dest_segments, dest_count, src_segments, src_count, [&](int p, int q) {
    for (int r = 0; r < rows; ++r) dest[i64{p} * rows + r] += src[i64{q} * rows + r];
  });
}

void loc_block_add_indices(double* dest, const double* src, const int* dest_list,
                           const int* src_list, int dest_count, int src_count, double x) {
  // The matches are collected first because the same list serves both rows and columns of the
  // square blocks.
  std::vector<std::pair<int, int>> common;
  common_positions(dest_list, dest_count, src_list, src_count,
                   [&](int p, int q) { common.emplace_back(p, q); });
  for (const auto& [pc, qc] : common)
    for (const auto& [pr, qr] : common)
      dest[i64{pc} * dest_count + pr] += x * src[i64{qc} * src_count + qr];
}

void loc_block_add_segments(double* dest, const double* src, const int* first,
                            const int* dest_segments, const int* src_segments, int dest_count,
                            int src_count, double x) {
  // The column lengths of the blocks are numbers of functions, not of segments, so they must be
  // summed up before addressing.
  const int nd = functions_of(first, dest_segments, dest_count),
            ns = functions_of(first, src_segments, src_count);
  std::vector<std::pair<int, int>> common;
  common_functions(first, dest_segments, dest_count, src_segments, src_count,
                   [&](int p, int q) { common.emplace_back(p, q); });
  for (const auto& [pc, qc] : common)
    for (const auto& [pr, qr] : common) dest[i64{pc} * nd + pr] += x * src[i64{qc} * ns + qr];
}

} // namespace molvane
