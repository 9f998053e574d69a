/*
 * Adds to a quartet buffer the density factors that belong to each function quartet of four
 * shells. for_quartet walks the buffer in storage order and calls a lambda per element; the lambda
 * reads the one-particle values through pair_blocks, which finds the right block and offset. The
 * restricted and unrestricted entry points differ in the number of values per element and in how
 * they combine them.
 */
#include "integrals/two_electron/eri_quartet_density.h"

#include <cstdint>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Element access to the twelve pair blocks: value v of element (p, q) of the block of shells
// (s, t), with `width` values per element.
struct pair_blocks {
  // The block pointers and the shell sizes must describe the same four shells, as nothing here
  // checks block lengths.
  std::span<const double* const, 12> b;
  int n[4];
  int width;

  // Index of the ordered shell pair (s, t) (0-based shells) in the caller's order.
  static int slot(int s, int t) {
    // Reversed pairs sit next to each other: (0, 2) is slot 4 and (2, 0) slot 5. The diagonal is
    // -1 and must not be asked for.
    static constexpr int table[4][4] = {
        {-1, 0, 4, 8}, {1, -1, 6, 10}, {5, 7, -1, 2}, {9, 11, 3, -1}};
    return table[s][t];
  }
  double operator()(int s, int t, int p, int q, int v) const {
    // With n[s] = 3 and width 3, value 1 of element (2, 1) is at (1 * 3 + 2) * 3 + 1 = 16.
    return b[slot(s, t)][(i64{q} * n[s] + p) * width + v];
  }
};

// x follows the buffer only because m runs fastest and j slowest; reordering the loops would
// scatter the elements.
template <class F> void for_quartet(double* quartet, int n1, int n2, int n3, int n4, F&& f) {
  i64 x = 0;
  for (int j = 0; j < n4; ++j)
    for (int k = 0; k < n3; ++k)
      for (int l = 0; l < n2; ++l)
        for (int m = 0; m < n1; ++m, ++x) quartet[x] += f(m, l, k, j);
}

} // namespace

void eri_quartet_density_restricted(double* quartet, std::span<const double* const, 12> blocks,
                                    int n1, int n2, int n3, int n4) {
  const pair_blocks P{blocks, {n1, n2, n3, n4}, 3};
  for_quartet(quartet, n1, n2, n3, n4, [&](int m, int l, int k, int j) {
    auto D = [&](int s, int t, int p, int q) { return P(s, t, p, q, 0); };
    auto E = [&](int s, int t, int p, int q) { return P(s, t, p, q, 1); };
    auto X = [&](int s, int t, int p, int q) { return P(s, t, p, q, 2); };
    // This is the product (D + E)(D + E) without its E E term, which keeps E linear.
    const double coulomb = 16 * (D(0, 1, m, l) * D(2, 3, k, j) + E(0, 1, m, l) * D(2, 3, k, j) +
                                 D(0, 1, m, l) * E(2, 3, k, j)) +
                           8 * (X(0, 1, m, l) + X(1, 0, l, m)) * (X(2, 3, k, j) + X(3, 2, j, k));
    const double exchange = 4 * (D(0, 2, m, k) * D(1, 3, l, j) + E(0, 2, m, k) * D(1, 3, l, j) +
                                 D(0, 2, m, k) * E(1, 3, l, j)) +
                            4 * (D(1, 2, l, k) * D(0, 3, m, j) + E(1, 2, l, k) * D(0, 3, m, j) +
                                 D(1, 2, l, k) * E(0, 3, m, j)) +
                            4 * (X(0, 2, m, k) * X(1, 3, l, j) + X(2, 0, k, m) * X(3, 1, j, l) +
                                 X(1, 2, l, k) * X(0, 3, m, j) + X(2, 1, k, l) * X(3, 0, j, m));
    return coulomb - exchange;
  });
}

void eri_quartet_density_unrestricted(double* quartet, std::span<const double* const, 12> blocks,
                                      int n1, int n2, int n3, int n4) {
  const pair_blocks P{blocks, {n1, n2, n3, n4}, 6};
  for_quartet(quartet, n1, n2, n3, n4, [&](int m, int l, int k, int j) {
    // Values 0, 1: D alpha, beta; 2, 3: E; 4, 5: X.
    auto both = [&](int s, int t, int p, int q, int v) {
      return P(s, t, p, q, v) + P(s, t, p, q, v + 1);
    };
    // Coulomb factors use spin sums. With equal spins T = 2 D, so 4 T T becomes the 16 D D of the
    // restricted form.
    const double T_ml = both(0, 1, m, l, 0), T_kj = both(2, 3, k, j, 0);
    const double F_ml = both(0, 1, m, l, 2), F_kj = both(2, 3, k, j, 2);
    const double X_ml = both(0, 1, m, l, 4) + both(1, 0, l, m, 4);
    const double X_kj = both(2, 3, k, j, 4) + both(3, 2, j, k, 4);
    double v = 4 * T_ml * T_kj + 4 * (T_ml * F_kj + F_ml * T_kj) + 2 * X_ml * X_kj;
    // Exchange pairs values of one spin only, hence a loop over spins; two equal spins turn the
    // factor 2 into the restricted 4.
    for (int s = 0; s < 2; ++s) {
      auto D = [&](int a, int b, int p, int q) { return P(a, b, p, q, s); };
      auto E = [&](int a, int b, int p, int q) { return P(a, b, p, q, 2 + s); };
      auto X = [&](int a, int b, int p, int q) { return P(a, b, p, q, 4 + s); };
      v -= 2 * (D(0, 2, m, k) * D(1, 3, l, j) + D(1, 2, l, k) * D(0, 3, m, j));
      v -= 2 * (D(0, 2, m, k) * E(1, 3, l, j) + E(0, 2, m, k) * D(1, 3, l, j) +
                D(1, 2, l, k) * E(0, 3, m, j) + E(1, 2, l, k) * D(0, 3, m, j));
      v -= 2 * (X(0, 2, m, k) * X(1, 3, l, j) + X(2, 0, k, m) * X(3, 1, j, l) +
                X(1, 2, l, k) * X(0, 3, m, j) + X(2, 1, k, l) * X(3, 0, j, m));
    }
    return v;
  });
}

} // namespace molvane
