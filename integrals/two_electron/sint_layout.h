// The shell-pair block layout of the Fock builds over four-index integrals, and the two index
// routines every reader of the stored integral record shares.
//
// Shell-pair block layout: an n x n matrix as ns^2 blocks, block (I, J) holding the
// s_I x s_J elements with row on shell I and column on shell J, rows slow, columns fast; block
// (I, J) starts at the pair offset off[I ns + J]. k matrices are interleaved element by element:
// value t (0 <= t < k) of layout element e lies at e k + t, so k matrices need k n^2 doubles.
//
// Storage modes of the matrices moved in and out of the layout:
//   sint_packed      packed symmetric lower triangle, (m, f) with f <= m at m(m+1)/2 + f
//   sint_dense       dense n x n, (r, c) at r n + c
//   sint_packed_anti packed antisymmetric: the lower triangle holds M(m, f), the upper M(f, m) =
//                    -M(m, f)
//
// Tests: tests/integrals/test_sint_fock.cpp (round trips of every mode, the offsets, the sums).
#pragma once

#include <cstdint>

namespace molvane {

inline constexpr int sint_packed = 0;
inline constexpr int sint_dense = 1;
inline constexpr int sint_packed_anti = 2;

// size[x] = first[x+1] - first[x]; off[0] = 0 and off[I ns + J + 1] = off[I ns + J] + size[I]
// size[J], I outer; off[ns^2] = n^2. `off` has ns^2 + 1 entries (64-bit: n^2 passes 2^31 at
// n = 46,341).
void sint_shell_pair_offsets(std::int64_t* off, std::int32_t* size, const std::int32_t* first,
                             int ns);

// Direction 1 (gather) copies matrix M into slot t of the k-interleaved layout B, direction 0
// (scatter) copies slot t back into M.
// Packed modes, shell pairs I >= J: gather puts M(m, f) (f <= m) at B_IJ[m, f] and at
// B_JI[f, m] (negated in the antisymmetric mode), so diagonal shell blocks receive the full
// square (in the antisymmetric mode with negated diagonal); scatter sets M(m, f) = B_IJ[m, f] and
// adds B_JI[f, m] (subtracts it in the antisymmetric mode): the packed result is the sum
// (difference) of the two triangles, a diagonal element twice its layout value in the symmetric
// mode.
// Dense mode: a plain copy of every element both ways. Any other mode does nothing.
void sint_gather_scatter(double* M, double* B, const std::int32_t* first, const std::int64_t* off,
                         int t, int ns, int k, int mode, int direction);

// Adds to S (packed over shell pairs, I(I+1)/2 + J for J <= I; the caller zeroes it) the sum of
// |elements| of every shell pair (I, J): flag 0, M packed symmetric, elements (m, f) with f <= m;
// flag 1, M dense, |M[m n + f]| + |M[f n + m]| for every m of I and f of J.
void sint_pair_abs_sums(const double* M, double* S, const std::int32_t* first, int ns, int flag);
// Adds to S (packed over shell pairs, as above) the largest |element| of every shell pair of the
// packed symmetric M.
void sint_pair_abs_largest(const double* M, double* S, const std::int32_t* first, int ns);

// ---- One quartet in the layout ----------------------------------------------------------------
// The pair offsets and shell sizes of a layout, as the block kernels take them.
struct sint_block_frame {
  const std::int64_t* off;
  const std::int32_t* size;
  int ns;
};

// Element positions of one function quartet (e, f, g, h) of a block (i j | k l) in the twelve
// shell-pair blocks a kernel may touch; the name says the block, e.g. jk = element (f, g) of
// block (j, k).
struct sint_quartet_index {
  std::int64_t ij, ji, kl, lk, ik, ki, il, li, jk, kj, jl, lj;
};

// Calls f(x, q) for every element x of a block of shells of sizes si, sj, sk, sl in value order
// (i slowest, l fastest).
template <class F> void sint_for_elements(int si, int sj, int sk, int sl, F&& f) {
  using i64 = std::int64_t;
  i64 x = 0;
  for (int e = 0; e < si; ++e)
    for (int ff = 0; ff < sj; ++ff)
      for (int g = 0; g < sk; ++g)
        for (int h = 0; h < sl; ++h, ++x) {
          const sint_quartet_index q{i64{e} * sj + ff, i64{ff} * si + e, i64{g} * sl + h,
                                     i64{h} * sk + g,  i64{e} * sk + g,  i64{g} * si + e,
                                     i64{e} * sl + h,  i64{h} * si + e,  i64{ff} * sk + g,
                                     i64{g} * sj + ff, i64{ff} * sl + h, i64{h} * sj + ff};
          f(x, q);
        }
}

// Pointers to the twelve blocks of one quartet in a layout of `slots` interleaved matrices.
template <class T> struct sint_quartet_blocks {
  T *ij, *ji, *kl, *lk, *ik, *ki, *il, *li, *jk, *kj, *jl, *lj;
  sint_quartet_blocks(const sint_block_frame& fr, T* X, int slots, int i, int j, int k, int l) {
    auto at = [&](int a, int b) { return X + fr.off[std::int64_t{a} * fr.ns + b] * slots; };
    ij = at(i, j), ji = at(j, i), kl = at(k, l), lk = at(l, k);
    ik = at(i, k), ki = at(k, i), il = at(i, l), li = at(l, i);
    jk = at(j, k), kj = at(k, j), jl = at(j, l), lj = at(l, j);
  }
};

} // namespace molvane
