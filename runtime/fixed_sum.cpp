#include "runtime/fixed_sum.h"

#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Adding 1.5 2^52 to a double of magnitude at most 2^51 rounds it to an integer (to even on
// ties) in the last bits of the result; subtracting the constant's bits reads that integer.
constexpr double magic = 0x1.8p52;
constexpr double limb = 0x1p52;
// The entry of add j of a dense add: j itself.
constexpr auto in_order = [](i64 j) { return j; };

} // namespace

int fixed_sum_exponent(double bound) {
  if (!(bound > 0)) return fixed_sum_exponent_limit;
  if (!std::isfinite(bound)) return -fixed_sum_exponent_limit;
  const int q = fixed_sum_range_bits - 1 - std::ilogb(bound);
  return std::clamp(q, -fixed_sum_exponent_limit, fixed_sum_exponent_limit);
}

// hi_ keeps one slot beyond the sums, for the refusals of reduce_if_all_fit and gather.
fixed_sum::fixed_sum(i64 n, int q) : n_(n), q_(q), hi_((n > 0 ? n : 1) + 1), lo_(n > 0 ? n : 1) {
  std::fill(hi_.begin(), hi_.end(), i64{0});
  std::fill(lo_.begin(), lo_.end(), i64{0});
}

bool fixed_sum::add(const double* x) {
  return add_values<false>(const_cast<double*>(x), n_, in_order);
}

bool fixed_sum::take(double* x) {
  return add_values<true>(x, n_, in_order);
}

bool fixed_sum::take(double* x, i64 count) {
  return add_values<true>(x, count, in_order);
}

bool fixed_sum::take(double* x, std::span<const i64> entries) {
  const i64* list = entries.data();
  return add_values<true>(x, static_cast<i64>(entries.size()), [list](i64 j) { return list[j]; });
}

template <bool Clear, class At> bool fixed_sum::add_values(double* x, i64 count, At at) {
  const double scale = std::ldexp(1.0, q_);
  const double range = std::ldexp(1.0, fixed_sum_range_bits);
  const i64 bias = std::bit_cast<i64>(magic);
  i64* hi = hi_.data();
  i64* lo = lo_.data();
  i64 bad = 0; // an integer flag lets the loop run on vectors
  for (i64 j = 0; j < count; ++j) {
    const i64 e = at(j);
    const double y = x[e] * scale; // exact: a power of two
    bad |= !(std::fabs(y) < range);
    // y = a 2^52 + r with a = round(y 2^-52) and |r| <= 2^51, both exact (r is an integer
    // already when |y| >= 2^52); r is then rounded to an integer, the only rounding.
    const double ta = y * (1.0 / limb) + magic;
    const double a = ta - magic;
    const double r = y - a * limb;
    hi[e] += std::bit_cast<i64>(ta) - bias;
    lo[e] += std::bit_cast<i64>(r + magic) - bias;
    if constexpr (Clear) x[e] = 0.0;
  }
  if (++adds_ == fixed_sum_carry_interval) carry();
  return bad == 0;
}

void fixed_sum::carry() {
  // lo into [0, 2^52): the carry is floor(lo / 2^52).
  for (i64 e = 0; e < n_; ++e) {
    const i64 c = lo_[e] >> 52;
    hi_[e] += c;
    lo_[e] -= c * (i64{1} << 52);
  }
  adds_ = 0;
}

void fixed_sum::reduce() {
  carry(); // every node's low limbs below 2^52: a sum over the nodes stays far below 2^63
  mp(hi_.data(), n_, mp_int64, 0, '+');
  mp(lo_.data(), n_, mp_int64, 0, '+');
}

bool fixed_sum::reduce_if_all_fit(bool fits) {
  if (mp_nodes() == 1) return fits;
  // A refusing node sends zero sums (the limbs it left could carry the total beyond 64 bits)
  // and a 1 in the slot after its high limbs, so that node 0 counts the refusals with them.
  // The two limbs travel as two messages, each of them no longer than before.
  if (!fits) {
    std::fill(hi_.begin(), hi_.begin() + n_, i64{0});
    std::fill(lo_.begin(), lo_.begin() + n_, i64{0});
  }
  carry();
  hi_[n_] = fits ? 0 : 1;
  mp(hi_.data(), n_ + 1, mp_int64, 0, '+');
  mp(lo_.data(), n_, mp_int64, 0, '+');
  int refused = mp_master() && hi_[n_] != 0 ? 1 : 0;
  mp_bcast(&refused, 1);
  return refused == 0;
}

void fixed_sum::values(double* x) {
  carry();
  // hi 2^52 and lo (in [0, 2^52) after the carry) are exact doubles: their sum is rounded once,
  // to the nearest double, and the scaling by a power of two is exact as ldexp's.
  const double scale = std::ldexp(1.0, -q_);
  for (i64 e = 0; e < n_; ++e)
    x[e] = (static_cast<double>(hi_[e]) * limb + static_cast<double>(lo_[e])) * scale;
}

int fixed_sum_attempt_exponent(int attempt) {
  return std::max(fixed_sum_exponent(0x1p40) - 100 * attempt, -fixed_sum_exponent_limit);
}

bool fixed_sum_attempt_alone(fixed_sum& sums, bool fits, double* x, const char* who) {
  if (fits) {
    sums.values(x);
    return true;
  }
  if (sums.exponent() <= -fixed_sum_exponent_limit)
    mp_fatal("\n %s: sums that are not finite\n", who);
  return false;
}

bool fixed_sum_attempt_done(fixed_sum& sums, bool fits, double* x, const char* who) {
  const bool all_fit = sums.reduce_if_all_fit(fits);
  if (!mp_master() && all_fit) return true;
  return fixed_sum_attempt_alone(sums, all_fit, x, who);
}

fixed_sum_parts::fixed_sum_parts(i64 n)
    : n_(n), part_(n + 1), plain_(n + 1), sums_(n, fixed_sum_attempt_exponent(0)) {
  std::fill(part_.begin(), part_.begin() + n_, 0.0);
  std::fill(plain_.begin(), plain_.begin() + n_, 0.0);
}

void fixed_sum_parts::done() {
  double* x = part_.data();
  double* plain = plain_.data();
  for (i64 e = 0; e < n_; ++e) plain[e] += x[e];
  fits_ = sums_.take(x) && fits_;
}

// Every other node sends node 0 its limbs (whether they fitted in the slot after the high ones)
// and its plain sums, each in a message of its own (at the callers' sizes short enough to leave
// without waiting for node 0), and goes on at once: nothing waits for the slowest node but node 0,
// which needs its parts anyway. Node 0 adds them in node order: the limbs exactly (as 64-bit
// integers modulo 2^64: a refusing node's limbs may be anything), the plain sums as doubles.
bool fixed_sum::gather(bool fits, double* plain) {
  carry(); // every node's low limbs below 2^52: a sum over the nodes stays far below 2^63
  const int nodes = mp_nodes();
  if (nodes == 1) return fits;
  if (!mp_master()) {
    hi_[n_] = fits ? 0 : 1;
    mp(hi_.data(), n_ + 1, mp_int64, 0, 's');
    mp(lo_.data(), n_, mp_int64, 0, 's');
    if (plain) mp(plain, n_, mp_double, 0, 's');
    return true;
  }
  std::vector<i64> hi(static_cast<std::size_t>(n_ + 1)), lo(static_cast<std::size_t>(n_));
  std::vector<double> other(plain ? static_cast<std::size_t>(n_) : 0);
  const auto add = [](i64 a, i64 b) {
    return static_cast<i64>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  };
  for (int k = 1; k < nodes; ++k) {
    mp(hi.data(), n_ + 1, mp_int64, k, 'r');
    mp(lo.data(), n_, mp_int64, k, 'r');
    if (plain) mp(other.data(), n_, mp_double, k, 'r');
    for (i64 e = 0; e < n_; ++e) {
      hi_[e] = add(hi_[e], hi[std::size_t(e)]);
      lo_[e] = add(lo_[e], lo[std::size_t(e)]);
    }
    if (plain)
      for (i64 e = 0; e < n_; ++e) plain[e] += other[std::size_t(e)];
    fits = fits && hi[std::size_t(n_)] == 0;
  }
  return fits;
}

bool fixed_sum_attempt_gathered(fixed_sum& sums, bool fits, double* x) {
  if (!sums.gather(fits)) return false;
  if (mp_master()) sums.values(x);
  return true;
}

// Only node 0 chooses between the exact and the plain total, so no flag is agreed on first.
double* fixed_sum_parts::finish(const char*) {
  double* plain = plain_.data();
  if (sums_.gather(fits_, plain) && mp_master()) sums_.values(plain);
  return plain;
}

} // namespace molvane
