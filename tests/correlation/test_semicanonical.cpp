// Block semicanonicalisation on water/cc-pVDZ: orbitals rotated at random within the core,
// occupied and virtual blocks come back diagonalising the Hartree-Fock Fock matrix block by
// block with the canonical energies, other rows and energies untouched; a canonical block keeps
// its orbitals; a second application changes nothing; an empty block makes no message. On 1, 2
// and 3 processes.
#include "correlation/relax/semicanonical.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class Semicanonical : public store_test {};

// f_rs = U_r^T F U_s over the orbitals k .. k+b-1.
vec block_fock(const vec& U, const vec& F, int n, int k, int b) {
  vec f(i64{b} * b, 0.0);
  for (int r = 0; r < b; ++r)
    for (int s = 0; s < b; ++s)
      for (int m = 0; m < n; ++m)
        for (int v = 0; v < n; ++v)
          f[i64{r} * b + s] += U[i64{k + r} * n + m] *
                               F[packed_slot(std::max(m, v), std::min(m, v))] *
                               U[i64{k + s} * n + v];
  return f;
}

// Rows k .. k+b-1 of U mixed by a random orthogonal matrix (Gram-Schmidt of random rows).
void rotate_block(vec& U, int n, int k, int b, unsigned seed) {
  vec Q = random_values(i64{b} * b, seed);
  for (int r = 0; r < b; ++r) {
    for (int s = 0; s < r; ++s) {
      double d = 0;
      for (int t = 0; t < b; ++t) d += Q[i64{r} * b + t] * Q[i64{s} * b + t];
      for (int t = 0; t < b; ++t) Q[i64{r} * b + t] -= d * Q[i64{s} * b + t];
    }
    double norm = 0;
    for (int t = 0; t < b; ++t) norm += Q[i64{r} * b + t] * Q[i64{r} * b + t];
    for (int t = 0; t < b; ++t) Q[i64{r} * b + t] /= std::sqrt(norm);
  }
  vec old(U.begin() + i64{k} * n, U.begin() + i64{k + b} * n);
  for (int r = 0; r < b; ++r)
    for (int m = 0; m < n; ++m) {
      double s = 0;
      for (int t = 0; t < b; ++t) s += Q[i64{r} * b + t] * old[i64{t} * n + m];
      U[i64{k + r} * n + m] = s;
    }
}

TEST_F(Semicanonical, RotatedBlocksComeBackCanonical) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n();
  const int blocks[3][2] = {{0, 1}, {1, 4}, {5, n - 5}};
  vec U0, e0, F;
  if (mp_master()) {
    U0 = read_doubles("Ca"), e0 = read_doubles("ea"), F = read_doubles("Fa");
    // The reference: the canonical orbitals diagonalise Fa.
    const vec f = block_fock(U0, F, n, 5, n - 5);
    for (int r = 0; r < n - 5; ++r) EXPECT_NEAR(f[i64{r} * (n - 5) + r], e0[5 + r], 1e-8);
    vec U = U0;
    rotate_block(U, n, 1, 4, 3);
    rotate_block(U, n, 5, n - 5, 4);
    write_doubles("C", U);
    vec e(n);
    for (int p = 0; p < n; ++p) e[p] = 100.0 + p; // to be replaced block by block
    write_doubles("e", e);
  }
  for (const auto& [k, b] : blocks) {
    const vec before = mp_master() ? read_doubles("C") : vec{},
              e_before = mp_master() ? read_doubles("e") : vec{};
    semicanonicalize_block("Fa", "C", k == 5 ? "V" : "", "e", n, k, b);
    if (!mp_master()) continue;
    const vec U = read_doubles("C"), e = read_doubles("e");
    const vec f = block_fock(U, F, n, k, b);
    for (int r = 0; r < b; ++r)
      for (int s = 0; s < b; ++s)
        EXPECT_NEAR(f[i64{r} * b + s], r == s ? e[k + r] : 0.0, 1e-10) << k << " " << r << " " << s;
    for (int r = 0; r < b; ++r) EXPECT_NEAR(e[k + r], e0[k + r], 1e-8) << "energy " << k + r;
    // Rows and energies outside the block are untouched.
    for (int p = 0; p < n; ++p) {
      if (p >= k && p < k + b) continue;
      EXPECT_EQ(e[p], e_before[p]);
      for (int m = 0; m < n; ++m) EXPECT_EQ(U[i64{p} * n + m], before[i64{p} * n + m]);
    }
    if (k == 5) {
      // The rotation record: new orbital r = sum_s V_r[s] old orbital s.
      const vec V = read_doubles("V");
      ASSERT_EQ(V.size(), static_cast<std::size_t>(b) * b);
      double worst = 0;
      for (int r = 0; r < b; ++r)
        for (int m = 0; m < n; ++m) {
          double s = 0;
          for (int t = 0; t < b; ++t) s += V[i64{r} * b + t] * before[i64{k + t} * n + m];
          worst = std::max(worst, std::fabs(s - U[i64{k + r} * n + m]));
        }
      EXPECT_LT(worst, 1e-12);
    }
  }
  // Once more: nothing changes.
  const vec once = mp_master() ? read_doubles("C") : vec{};
  for (const auto& [k, b] : blocks) semicanonicalize_block("Fa", "C", "", "e", n, k, b);
  if (mp_master()) EXPECT_LT(max_difference(read_doubles("C"), once), 1e-10);
  // A canonical block keeps its orbitals and takes their diagonal Fock elements as energies.
  semicanonicalize_block("Fa", "Ca", "", "ea", n, 5, n - 5);
  if (mp_master()) {
    EXPECT_LT(max_difference(read_doubles("Ca"), U0), 1e-8);
    EXPECT_LT(max_difference(read_doubles("ea"), e0), 1e-8);
  }
}

// b = 0 (an empty core block): no message on any node, nothing written.
TEST_F(Semicanonical, EmptyBlockMakesNoCall) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n();
  mp_statistics before{}, after{};
  mp(&before, sizeof before, mp_byte, 0, 'i');
  const vec c = mp_master() ? read_doubles("Ca") : vec{};
  semicanonicalize_block("Fa", "Ca", "V", "ea", n, 0, 0);
  mp(&after, sizeof after, mp_byte, 0, 'i');
  EXPECT_EQ(after.sent, before.sent);
  EXPECT_EQ(after.received, before.received);
  EXPECT_FALSE(dic_exists("V"));
  if (mp_master()) EXPECT_EQ(read_doubles("Ca"), c);
}

} // namespace
} // namespace molvane
