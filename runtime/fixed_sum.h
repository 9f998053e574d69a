// Sums of doubles that do not depend on their order: every value x enters as the integer
// round(x 2^q), held in two 64-bit limbs (hi 2^52 + lo), and integers add exactly in any order.
// So a sum split into parts in any way, the parts added in any order, on any number of nodes,
// gives the same bits; what is lost is only the rounding of each added value to the grid 2^-q.
//
// Values must stay below 2^fixed_sum_range_bits in units of 2^-q: fixed_sum_exponent picks q
// from a bound of the magnitudes (of the values and of every partial sum); an array added with a
// value at or beyond the range, or not finite, is refused (add returns false and leaves the sums
// unusable). The low limbs are carried into the high ones every fixed_sum_carry_interval adds, so
// any number of adds fits.
//
// Tests: tests/runtime/test_fixed_sum.cpp (partitions and orders of a sum, on 1, 2 and 3
// processes; extreme magnitudes, zeros, signs, the range guard; parts dealt to the nodes, the
// plain sum beyond the range, whichever node leaves it).
#pragma once

#include "runtime/mem.h"

#include <cstdint>
#include <span>

namespace molvane {

// Magnitudes stay below 2^fixed_sum_range_bits grid units (the high limb holds at most 2^49).
inline constexpr int fixed_sum_range_bits = 101;
// Adds between two carries of the low limbs (each add moves a low limb by at most 2^51).
inline constexpr int fixed_sum_carry_interval = 1024;
inline constexpr int fixed_sum_exponent_limit = 900;

// The grid exponent q for sums whose magnitudes (values and partial sums) stay at or below
// `bound`: the largest q with bound 2^q < 2^fixed_sum_range_bits, held within
// [-fixed_sum_exponent_limit, fixed_sum_exponent_limit] (a bound of 0 gives the upper limit, an
// infinite one the lower).
int fixed_sum_exponent(double bound);

// An array of n order-independent sums on the grid 2^-q, all zero at the start.
class fixed_sum {
public:
  fixed_sum(std::int64_t n, int q);
  fixed_sum(const fixed_sum&) = delete;
  fixed_sum& operator=(const fixed_sum&) = delete;

  // Adds round(x[e] 2^q) to sum e for every e < n; false (and the sums unusable) when some
  // |x[e]| 2^q is at or above 2^fixed_sum_range_bits or x[e] is not finite.
  [[nodiscard]] bool add(const double* x);
  // The same, and every x[e] set to 0 on the way (one pass over x for a caller that sums
  // into x again).
  [[nodiscard]] bool take(double* x);
  // take for the first `count` sums only (count <= size()): x[0..count-1].
  [[nodiscard]] bool take(double* x, std::int64_t count);
  // take for the listed sums only (each entry below size(), none twice): x[e] for every e in
  // `entries`; the other values of x are neither read nor cleared. For parts that touch few of
  // many sums.
  [[nodiscard]] bool take(double* x, std::span<const std::int64_t> entries);
  // Collective: every node's sums added onto node 0 (exact 64-bit integer sums).
  void reduce();
  // Collective: the same when every node's `fits` is true, and then true on every node; false on
  // every node otherwise (node 0's sums unusable). The refusals are counted in the reduction of
  // the sums, and one broadcast tells the nodes: three collectives where a separate vote on the
  // refusals took four.
  [[nodiscard]] bool reduce_if_all_fit(bool fits);
  // Every node's sums added onto node 0 with only node 0 waiting: every other node sends it its
  // limbs and whether its `fits` is true (with `plain`, also those n doubles) and goes on at
  // once, returning true; node 0 adds them in node order (the limbs exactly, `plain` as doubles
  // into its own) and returns whether every node's sums fitted (if not, its sums are unusable).
  // Not a collective: messages to node 0 alone, every node calling it at the same point.
  [[nodiscard]] bool gather(bool fits, double* plain = nullptr);
  // The sums as doubles (each the nearest double to its exact value), n of them into x.
  void values(double* x);

  std::int64_t size() const { return n_; }
  int exponent() const { return q_; }

private:
  // Adds x[at(j)] for j < count (and clears it with Clear).
  template <bool Clear, class At> bool add_values(double* x, std::int64_t count, At at);
  void carry();

  std::int64_t n_;
  int q_;
  int adds_ = 0;
  mem_array<std::int64_t> hi_, lo_;
};

// The grid exponent of attempt k of fixed_sum_over_nodes; after the attempt (collective): true
// when every node's sums fitted (their total then in node 0's x), false for another attempt.
int fixed_sum_attempt_exponent(int attempt);
bool fixed_sum_attempt_done(fixed_sum& sums, bool fits, double* x, const char* who);
// The same end with only node 0 waiting (fixed_sum::gather): true on every other node at once;
// on node 0 true with the total in x when every node's sums fitted, and false when they did not:
// then node 0 alone forms the whole sum again on the next attempt's grid (its parts must be ones
// that node 0 can form by itself), the other nodes having gone on.
bool fixed_sum_attempt_gathered(fixed_sum& sums, bool fits, double* x);
// The end of an attempt that one node made alone (no messages): true with the sums in x when
// they fitted, false for another attempt; sums that are not finite stop the run, naming `who`.
bool fixed_sum_attempt_alone(fixed_sum& sums, bool fits, double* x, const char* who);

// Sums of parts that nodes form in any split (collective): add(sums) adds this node's parts
// (fixed_sum::add or take) and returns whether they fitted; node 0's x (count doubles) ends as
// the total, the same bits whichever node formed which part and on any number of nodes. The
// grid comes from a bound far above the sums of the callers (2^40); a sum that leaves its range
// is made again on a coarser grid (add called again), and one that is not finite stops the run
// with a message naming `who`.
template <class Add>
void fixed_sum_over_nodes(double* x, std::int64_t count, const char* who, Add&& add) {
  for (int attempt = 0;; ++attempt) {
    fixed_sum sums(count, fixed_sum_attempt_exponent(attempt));
    const bool fits = add(sums);
    if (fixed_sum_attempt_done(sums, fits, x, who)) return;
  }
}

// Parts that the nodes form one at a time in a count-dependent split and cannot form again (e.g.
// from data streamed past once): each part is written into part() (n doubles, zero at the
// start and after every done()) and done() adds it exactly, on the grid of the first attempt of
// fixed_sum_over_nodes. finish() (collective, but only node 0 waits: every other node sends it
// its limbs and plain sums and goes on) leaves the total on node 0, the same bits whichever node
// formed which part and on any number of nodes, and returns it (n doubles, node 0). Should some
// part leave the grid's range (values near 2^40, far above the callers'), the total is the plain
// floating sum of the parts instead, kept beside the exact one (its bits then depend on the split);
// a part that is not finite carries into that sum.
class fixed_sum_parts {
public:
  explicit fixed_sum_parts(std::int64_t n);
  double* part() { return part_.data(); }
  void done();
  double* finish(const char* who);

private:
  std::int64_t n_;
  mem_array<double> part_, plain_;
  fixed_sum sums_;
  bool fits_ = true;
};

} // namespace molvane
