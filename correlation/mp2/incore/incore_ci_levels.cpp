// CI(n) and UCI(n), truncated CI of several states one excitation level at a time, and the
// CISD and CISDT drivers on the same level products.
#include "chem/print.h"
#include "correlation/ci/cin_kernels.h"
#include "correlation/ci/cin_u_kernels.h"
#include "correlation/ci/detci_strings.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/mp2/incore/incore_ci.h"
#include "correlation/mp2/incore/incore_subspace.h"
#include "linalg/eigen.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double level_residual = 1e-4; // a state above it adds a vector

// Spin-orbital levels: level L at at[L], C(O, L) C(V, L) values.
struct so_space {
  const incore_so_blocks& b;
  int K;
  std::vector<i64> at;
  // at has K + 2 entries so that at[K + 1] is the full vector length. With O = V = 2 and K = 2 the
  // levels hold 1, 4 and 1 values and at = {0, 1, 5, 6}. The space keeps a reference to the
  // blocks, which must outlive it.
  so_space(const incore_so_blocks& b_, int K_) : b(b_), K(K_), at(K_ + 2, 0) {
    for (int L = 0; L <= K; ++L) at[L + 1] = at[L] + binomial(b.O, L) * binomial(b.V, L);
  }
  // s_target += the block of H - E_ref from level `source` of c.
  void couple(double* s, const double* c, int target, int source) const {
    // Callers may name levels below 0 or above K, which simply contribute nothing. Levels more
    // than two apart match no branch below, since a two-body operator cannot connect them. The
    // result is added to s, so a caller wanting a plain product clears s first.
    if (target < 0 || source < 0 || target > K || source > K) return;
    double* st = s + at[target];
    const double* cs = c + at[source];
    const int O = b.O, V = b.V, L = target;
    if (source == target && L == 2) {
      // The packed doubles kernels are the faster form of level 2.
      cin_doubles_oo_term(st, b.Foo, cs, O, V);
      cin_doubles_vv_term(st, b.Fvv, cs, O, V);
      cin_doubles_oooo_term(st, b.Woooo, cs, O, V);
      cin_doubles_ring_term(st, b.Wovov, cs, O, V);
      cin_doubles_vvvv_term(st, b.Wvvvv, cs, O, V);
    } else if (source == target) {
      cin_level_oo_term(st, b.Foo, cs, O, V, L);
      cin_level_vv_term(st, b.Fvv, cs, O, V, L);
      cin_level_oooo_term(st, b.Woooo, cs, O, V, L);
      cin_level_ring_term(st, b.Wovov, cs, O, V, L);
      cin_level_vvvv_term(st, b.Wvvvv, cs, O, V, L);
    } else if (source == target - 1) {
      // The up kernels receive the target level and the down kernels the source level: in both
      // cases the higher of the two levels being coupled.
      cin_level_up1_fov(st, b.Fov, cs, O, V, L);
      cin_level_up1_ooov(st, b.Wooov, cs, O, V, L);
      cin_level_up1_ovvv(st, b.Wvvvo, cs, O, V, L);
    } else if (source == target - 2) {
      cin_level_up2_oovv(st, b.Wvvoo, cs, O, V, L);
    } else if (source == target + 1) {
      cin_level_down1_fov(st, b.Fov, cs, O, V, source);
      cin_level_down1_ooov(st, b.Wooov, cs, O, V, source);
      cin_level_down1_ovvv(st, b.Wvvvo, cs, O, V, source);
    } else if (source == target + 2) {
      cin_level_down2_oovv(st, b.Wvvoo, cs, O, V, source);
    }
  }
  // Adds the residual divided by the orbital-energy denominators to level L of x. Because it
  // accumulates, callers clear x first when they want the bare correction, while incore_cisdt uses
  // it to improve its amplitudes in place.
  void update(double* x, const double* r, double shift, int L) const {
    cin_level_denominators(x + at[L], r + at[L], b.Foo, b.Fvv, shift, b.O, b.V, L);
  }
  void print_levels(const double* x, int L, double threshold, int first = 0) const {
    for (int l = first; l <= L; ++l)
      cin_print_level_coefficients(x + at[l], b.O, b.V, l, threshold);
  }
  void print_coefficients(const double* x, int L) const { print_levels(x, L, 0.03); }
};

// Alpha and beta strings: level L is the run of blocks (L - kb, kb), kb = 0 .. L.
struct ab_space {
  const incore_ab_blocks& b;
  int K;
  detci_layout lay;
  std::vector<i64> at;
  // Level L starts at block (L, 0), because kb ascends within a level; level 1, for example, is
  // block (1, 0) followed by block (0, 1). The entry after the last level is set by hand to the
  // total length, as no further block exists to ask for.
  ab_space(const incore_ab_blocks& b_, int K_)
      : b(b_), K(K_), lay(count_strings_by_level(b.na, b.nb, b.na + b.nva, K_)), at(K_ + 2, 0) {
    for (int L = 0; L <= K; ++L) at[L] = lay.block_offset(L, 0);
    at[K + 1] = lay.nk;
  }
  template <class P> P block(P v, int ka, int kb) const { return v + lay.block_offset(ka, kb); }
  void couple(double* s, const double* c, int target, int source) const {
    if (target < 0 || source < 0 || target > K || source > K) return;
    const int Noa = b.na, Nob = b.nb, Nva = b.nva, Nvb = b.nvb;
    const double *fa = b.fa, *fb = b.fb, *aa = b.Vaa, *bb = b.Vbb, *ab = b.Vab;
    // A target level is assembled block by block, each from the source blocks that one or two
    // electron replacements can reach. For target 1 and source 3, block (1, 0) draws on (3, 0),
    // (2, 1) and (1, 2). The guards on ka and kb keep the upward cases from addressing a block
    // with a negative level; the downward cases need none, since source <= K ensures that the
    // higher blocks are in the layout.
    for (int kb = 0; kb <= target; ++kb) {
      const int ka = target - kb;
      double* st = block(s, ka, kb);
      auto C = [&](int a, int bb_) { return block(c, a, bb_); };
      if (source == target) {
        cin_u_oo_term(st, fa, fb, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
        cin_u_vv_term(st, fa, fb, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
        cin_u_oooo_term(st, aa, bb, ab, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
        cin_u_vvvv_term(st, aa, bb, ab, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
        cin_u_ring_term(st, aa, bb, ab, C(ka, kb), Noa, Nob, Nva, Nvb, ka, kb);
        // Blocks of the same total level also mix when the alpha level rises as the beta level
        // falls, or the reverse. Block (1, 1) thus receives from (0, 2) and from (2, 0); the
        // kernels are given the levels of the source block.
        if (ka >= 1)
          cin_u_alpha_up_beta_down(st, ab, C(ka - 1, kb + 1), Noa, Nob, Nva, Nvb, ka - 1, kb + 1);
        if (kb >= 1)
          cin_u_alpha_down_beta_up(st, ab, C(ka + 1, kb - 1), Noa, Nob, Nva, Nvb, ka + 1, kb - 1);
      } else if (source == target - 1) {
        if (ka >= 1) {
          cin_u_alpha_up1_fov(st, fa, C(ka - 1, kb), Noa, Nob, Nva, Nvb, ka, kb);
          cin_u_alpha_up1_ooov(st, aa, ab, C(ka - 1, kb), Noa, Nob, Nva, Nvb, ka, kb);
          cin_u_alpha_up1_ovvv(st, aa, ab, C(ka - 1, kb), Noa, Nob, Nva, Nvb, ka, kb);
        }
        if (kb >= 1) {
          cin_u_beta_up1_fov(st, fb, C(ka, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
          cin_u_beta_up1_ooov(st, bb, ab, C(ka, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
          cin_u_beta_up1_ovvv(st, bb, ab, C(ka, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
        }
      } else if (source == target - 2) {
        if (ka >= 2) cin_u_alpha_alpha_up2(st, aa, C(ka - 2, kb), Noa, Nob, Nva, Nvb, ka, kb);
        if (ka >= 1 && kb >= 1)
          cin_u_alpha_beta_up2(st, ab, C(ka - 1, kb - 1), Noa, Nob, Nva, Nvb, ka, kb);
        if (kb >= 2) cin_u_beta_beta_up2(st, bb, C(ka, kb - 2), Noa, Nob, Nva, Nvb, ka, kb);
      } else if (source == target + 1) {
        cin_u_alpha_one_body_term(st, fa, C(ka + 1, kb), Noa, Nob, Nva, Nvb, ka + 1, kb);
        cin_u_alpha_down1_ooov(st, aa, ab, C(ka + 1, kb), Noa, Nob, Nva, Nvb, ka + 1, kb);
        cin_u_alpha_down1_ovvv(st, aa, ab, C(ka + 1, kb), Noa, Nob, Nva, Nvb, ka + 1, kb);
        cin_u_beta_one_body_term(st, fb, C(ka, kb + 1), Noa, Nob, Nva, Nvb, ka, kb + 1);
        cin_u_beta_down1_ooov(st, bb, ab, C(ka, kb + 1), Noa, Nob, Nva, Nvb, ka, kb + 1);
        cin_u_beta_down1_ovvv(st, bb, ab, C(ka, kb + 1), Noa, Nob, Nva, Nvb, ka, kb + 1);
      } else if (source == target + 2) {
        cin_u_alpha_alpha_down2(st, aa, C(ka + 2, kb), Noa, Nob, Nva, Nvb, ka + 2, kb);
        cin_u_alpha_beta_down2(st, ab, C(ka + 1, kb + 1), Noa, Nob, Nva, Nvb, ka + 1, kb + 1);
        cin_u_beta_beta_down2(st, bb, C(ka, kb + 2), Noa, Nob, Nva, Nvb, ka, kb + 2);
      }
    }
  }
  void update(double* x, const double* r, double shift, int L) const {
    for (int kb = 0; kb <= L; ++kb)
      cin_u_level_denominators(block(x, L - kb, kb), block(r, L - kb, kb), b.fa, b.fb, shift, b.na,
                               b.nb, b.nva, b.nvb, L - kb, kb);
  }
  void print_coefficients(const double*, int) const {}
};

// sigma = (H - E_ref) c over levels 0 .. L.
template <class Space> void level_sigma(const Space& sp, double* s, const double* c, int L) {
  // The couplings below add, so s must start at zero. Only the prefix up to level L is cleared and
  // written; higher levels of s keep what they held.
  vec_fill(s, 0.0, sp.at[L + 1]);
  for (int l = 0; l <= L; ++l) {
    sp.couple(s, c, l, l);
    sp.couple(s, c, l, l - 1);
    sp.couple(s, c, l, l - 2);
    // couple rejects only levels above K, so while L < K it would accept levels beyond L. These
    // two guards confine the product to levels 0 .. L; the sources l - 1 and l - 2 below zero are
    // dropped by couple itself.
    if (l < L) sp.couple(s, c, l, l + 1);
    if (l < L - 1) sp.couple(s, c, l, l + 2);
  }
}

// The basis and sigma vectors of the iteration, `cap` of each over the whole length.
struct level_work {
  int nstates, cap;
  i64 len;
  mem_array<double> X, S;
  level_work(int nstates_, int cap_, i64 len_)
      : nstates(nstates_), cap(cap_), len(len_), X(cap * len_), S(cap * len_) {}
  double* x(int k) const { return X.data() + k * len; }
  double* s(int k) const { return S.data() + k * len; }
};

// The eigenpairs of the packed symmetric A of order d, eigenvalues ascending (ties in the order
// of their blocks), solved block by block over the connected components of its nonzero pattern.
// The eigenvectors of a block are then exactly zero outside it: in spin orbitals the blocks are
// the M_s sectors, and the level kernels skip the zero sectors of a vector, where one solve over
// the whole matrix would leave rounding noise in them.
void eigen_by_blocks(const double* A, double* V, double* lam, i64 d) {
  std::vector<i64> up(d);
  for (i64 i = 0; i < d; ++i) up[i] = i;
  // Finds the representative of i and shortens the path on the way. Unions hang the larger root
  // under the smaller, so a representative is the smallest index of its component. With d = 3 and
  // A(2, 0) the only nonzero coupling, the blocks become {0, 2} and {1}.
  auto root = [&](i64 i) {
    while (up[i] != i) i = up[i] = up[up[i]];
    return i;
  };
  for (i64 i = 0; i < d; ++i)
    for (i64 j = 0; j < i; ++j)
      if (A[packed_slot(i, j)] != 0.0) {
        const i64 a = root(i), b = root(j);
        if (a != b) up[std::max(a, b)] = std::min(a, b);
      }
  std::vector<std::vector<i64>> blocks;
  std::vector<i64> block_of(d, -1);
  for (i64 i = 0; i < d; ++i) {
    const i64 r = root(i);
    if (block_of[r] < 0) {
      block_of[r] = static_cast<i64>(blocks.size());
      blocks.emplace_back();
    }
    blocks[block_of[r]].push_back(i);
  }
  struct pair {
    double value;
    i64 block, k;
  };
  std::vector<pair> pairs;
  std::vector<std::vector<double>> vectors(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::vector<i64>& idx = blocks[b];
    const i64 m = static_cast<i64>(idx.size());
    mem_array<double> Ab(packed_size(m)), e(m);
    vectors[b].resize(m * m);
    // Indices entered each block in ascending order, so idx[p] >= idx[q] for q <= p and the packed
    // lower triangle can be read directly.
    for (i64 p = 0; p < m; ++p)
      for (i64 q = 0; q <= p; ++q) Ab[packed_slot(p, q)] = A[packed_slot(idx[p], idx[q])];
    eigen_serial(Ab.data(), vectors[b].data(), e.data(), static_cast<int>(m));
    for (i64 k = 0; k < m; ++k) pairs.push_back({e[k], static_cast<i64>(b), k});
  }
  // Pairs were appended block by block, so a stable sort leaves equal eigenvalues in block order
  // instead of an arbitrary one. Degenerate states are then ordered reproducibly, and none mixes
  // two blocks.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const pair& x, const pair& y) { return x.value < y.value; });
  vec_fill(V, 0.0, d * d);
  for (i64 s = 0; s < d; ++s) {
    const pair& p = pairs[s];
    const std::vector<i64>& idx = blocks[p.block];
    const i64 m = static_cast<i64>(idx.size());
    lam[s] = p.value;
    for (i64 a = 0; a < m; ++a) V[s * d + idx[a]] = vectors[p.block][p.k * m + a];
  }
}

// The reference-and-singles problem solved exactly; the first nstates eigenvectors start the
// states. Returns the eigenvalues.
template <class Space> std::vector<double> singles_start(const Space& sp, level_work& w) {
  const i64 d = sp.at[2];
  std::vector<double> lam(d);
  {
    mem_array<double> A(packed_size(d)), V(d * d);
    // The matrix is built by applying the operator to unit vectors. By symmetry the first j + 1
    // values of product j are row j of the packed triangle. Column 0 of X and S serves as scratch
    // here, which is why both arrays are cleared before the states are stored.
    for (i64 j = 0; j < d; ++j) {
      vec_fill(w.x(0), 0.0, d);
      w.x(0)[j] = 1.0;
      level_sigma(sp, w.s(0), w.x(0), 1);
      vec_copy(A.data() + packed_slot(j, 0), w.s(0), j + 1);
    }
    eigen_by_blocks(A.data(), V.data(), lam.data(), d);
    vec_fill(w.X.data(), 0.0, w.cap * w.len);
    vec_fill(w.S.data(), 0.0, w.cap * w.len);
    // The start vectors are exact eigenvectors of this space, so their products are lam[s] times
    // the vector and need no call of level_sigma. level_iterations relies on these products being
    // present when it extends the states to level 2.
    for (int s = 0; s < w.nstates; ++s) {
      vec_copy(w.x(s), V.data() + s * d, d);
      vec_axpy(w.s(s), w.x(s), lam[s], d);
    }
  }
  return lam;
}

// Levels 2 .. K: extension of every state by its first-order part, then the Davidson iteration.
template <class Space>
void level_iterations(const Space& sp, level_work& w, std::vector<double>& E, double e_ref,
                      int max_passes, bool count_in_heading) {
  const int ns = w.nstates;
  std::vector<double> E0(ns), E2(ns), Eprev(ns), g(ns);
  for (int L = 2; L <= sp.K; ++L) {
    const i64 len = sp.at[L + 1], lo = sp.at[L], nl = len - lo;
    if (count_in_heading)
      std::printf("\n excitation level = %2d, N = %7lld\n", L, static_cast<long long>(len));
    else
      std::printf("\n excitation level = %2d\n", L);
    // On entry x is a unit vector over the levels below L and sg its exact product there. Level L
    // of sg is filled first from the lower levels, then x gets its first-order part from it, so E2
    // is the second-order energy of that level.
    for (int s = 0; s < ns; ++s) {
      double *x = w.x(s), *sg = w.s(s);
      E0[s] = E[s];
      vec_fill(x + lo, 0.0, nl);
      vec_fill(sg + lo, 0.0, nl);
      sp.couple(sg, x, L, L - 1);
      sp.couple(sg, x, L, L - 2);
      sp.update(x, sg, E0[s], L);
      E2[s] = vec_dot(x + lo, sg + lo, nl);
      // The lower part has norm 1, so the whole has norm squared 1 + |x_L|^2; |x_L|^2 = 0.21 gives
      // f = 1/1.1. Scaling sg alike and then adding what level L sends to levels L - 2, L - 1 and
      // L completes the product without recomputing the couplings among the lower levels. Calling
      // these three before the scaling would scale them wrongly only if x and sg were not scaled
      // together.
      const double f = 1.0 / std::sqrt(1.0 + vec_dot(x + lo, x + lo, nl));
      vec_scale(x, f, len);
      vec_scale(sg, f, len);
      sp.couple(sg, x, L - 2, L);
      sp.couple(sg, x, L - 1, L);
      sp.couple(sg, x, L, L);
      E[s] = vec_dot(x, sg, len);
    }
    std::puts("    E0          E2          E0+ E2      E          dE0         dE2         "
              "dE0+dE2     dE       ");
    for (int s = 0; s < ns; ++s)
      std::printf("%12.8lf%12.8lf%12.8lf%12.8lf%12.8lf%12.8lf%12.8lf%12.8lf\n", E0[s], E2[s],
                  E0[s] + E2[s], E[s], E0[s] - E0[0], E2[s] - E2[0], E0[s] + E2[s] - E0[0] - E2[0],
                  E[s] - E[0]);
    // Extending the states separately spoils their mutual orthogonality. Gram-Schmidt restores it,
    // and applying the same combinations to sg keeps the products valid.
    for (int s = 0; s < ns; ++s) {
      for (int t = 0; t < s; ++t) {
        const double p = vec_dot(w.x(t), w.x(s), len);
        vec_axpy(w.x(s), w.x(t), -p, len);
        vec_axpy(w.s(s), w.s(t), -p, len);
      }
      const double f = 1.0 / std::sqrt(vec_dot(w.x(s), w.x(s), len));
      vec_scale(w.x(s), f, len);
      vec_scale(w.s(s), f, len);
    }
    // The products of the start vectors are already complete, so known = ns and the first pass
    // only diagonalises. Later passes compute products just for the vectors appended by the pass
    // before.
    int m = ns, known = ns;
    bool converged = false;
    for (int pass = 0; pass < max_passes && !converged; ++pass) {
      std::printf(" iteration %2d:\n", pass);
      Eprev = E;
      for (int j = known; j < m; ++j) level_sigma(sp, w.s(j), w.x(j), L);
      {
        mem_array<double> H(packed_size(m)), W(i64{m} * m), lam(m);
        incore_subspace_matrix(H.data(), w.X.data(), w.S.data(), m, w.len);
        eigen_serial(H.data(), W.data(), lam.data(), m);
        for (int s = 0; s < ns; ++s) E[s] = lam[s];
        incore_subspace_rotate(w.X.data(), W.data(), m, m, w.len);
        incore_subspace_rotate(w.S.data(), W.data(), m, m, w.len);
      }
      // Columns are now Ritz vectors by ascending eigenvalue, so reducing m drops the highest. The
      // cut leaves room for one new vector per state: with ns = 2 and cap = 8, m = 6 stays because
      // 6 + 2 fits, while m = 8 falls back to 6.
      if (m + ns > w.cap) m = 3 * ns;
      known = m;
      int added = 0;
      for (int s = 0; s < ns; ++s) {
        // The first free column of S holds the residual and that of X the correction. If the
        // correction is accepted, the next pass overwrites the residual with the true product; if
        // not, the next state reuses both columns.
        double *r = w.s(m), *t = w.x(m);
        vec_copy(r, w.s(s), len);
        vec_axpy(r, w.x(s), -E[s], len);
        g[s] = std::sqrt(vec_dot(r, r, len));
        if (g[s] <= level_residual) continue;
        vec_fill(t, 0.0, len);
        // Corrections start at level 1, as the reference coefficient has no orbital-energy
        // denominator; it still changes through the orthogonalisation and the subspace solution.
        for (int l = 1; l <= L; ++l) sp.update(t, r, E[s], l);
        const double size = std::sqrt(vec_dot(t, t, len));
        if (!(size > 0)) continue; // a residual in the reference coefficient alone
        vec_scale(t, 1.0 / size, len);
        // t has length 1 here, so the returned norm is the share of the correction lying outside
        // the subspace. A vector with almost nothing new is refused, since dividing by a tiny norm
        // would amplify rounding errors into the basis.
        const double norm = incore_orthonormalise_against(t, w.X.data(), m, w.len);
        if (norm > level_residual) {
          vec_scale(t, 1.0 / norm, len);
          ++m, ++added;
        }
      }
      std::puts("    E          dE           g       ");
      for (int s = 0; s < ns; ++s)
        std::printf("%12.8lf%12.8lf%12.8lf\n", E[s], E[s] - Eprev[s], g[s]);
      std::fflush(stdout);
      // The level ends when no state contributed a vector, whether through a small residual or
      // because its correction already lies in the subspace; another pass would repeat the same
      // subspace.
      converged = added == 0;
    }
    if (!converged) incore_report_no_convergence(max_passes, *std::max_element(g.begin(), g.end()));
    for (int s = 0; s < ns; ++s) {
      std::printf("   E = %15.10lf, dE = %13.10lf\n", e_ref + E[s], E[s] - E[0]);
      sp.print_coefficients(w.x(s), L);
    }
    std::fflush(stdout);
  }
}

// Clamps the request to the range 1 .. d, because the start vectors are eigenvectors of the
// d-dimensional reference-and-singles space. With d = 9 a request for 0 states follows 1, and a
// request for 50 follows 9.
int followed_states(int requested, i64 d) {
  const int ns = static_cast<int>(std::clamp<i64>(requested, 1, d));
  std::printf(" states followed: %d\n", ns);
  return ns;
}

std::vector<double> totals(const std::vector<double>& E, double e_ref) {
  std::vector<double> out(E);
  for (double& e : out) e += e_ref;
  return out;
}

} // namespace

std::vector<double> incore_ci(double e_ref, const incore_so_blocks& b, int n, int nstates) {
  // No determinant can be excited beyond its O electrons or V empty orbitals: n = 4 with O = 2 and
  // V = 6 gives K = 2. K is at least 1 because the start needs the singles level and reads at[2].
  const int K = std::max(1, std::min({n, b.O, b.V}));
  const so_space sp(b, K);
  std::puts("\n Configuration Interaction:");
  for (int L = 1; L <= K; ++L) {
    const i64 no = binomial(b.O, L), nv = binomial(b.V, L);
    std::printf(" N = %2d: No = %4lld, Nv = %4lld, No*Nv = %8lld\n", L, static_cast<long long>(no),
                static_cast<long long>(nv), static_cast<long long>(no * nv));
  }
  std::printf("         NT = %8lld\n", static_cast<long long>(sp.at[K + 1]));
  const int ns = followed_states(nstates, sp.at[2]);
  level_work w(ns, 4 * ns, sp.at[K + 1]);
  const std::vector<double> lam = singles_start(sp, w);
  std::puts(" E(CIS):");
  print_matrix(lam.data(), 1, 1);
  // The lowest eigenvalue is printed alone, and the remaining O V are laid out as a V by O table.
  // They are in ascending order, so a position in the table does not name an orbital pair.
  print_matrix(lam.data() + 1, b.V, b.O);
  std::vector<double> E(ns);
  for (int s = 0; s < ns; ++s) {
    std::printf("  E(%2d) = %12.8lf\n", s, lam[s]);
    sp.print_coefficients(w.x(s), 1);
    E[s] = vec_dot(w.x(s), w.s(s), sp.at[2]);
  }
  level_iterations(sp, w, E, e_ref, 64, false);
  return totals(E, e_ref);
}

std::vector<double> incore_ci_open(double e_ref, const incore_ab_blocks& b, int n, int nstates) {
  // Levels beyond the electrons and holes of both spins are empty.
  const int K = std::max(1, std::min(n, std::min(b.na, b.nva) + std::min(b.nb, b.nvb)));
  const ab_space sp(b, K);
  std::printf("\n Configuration Interaction:\n No = %2d, %2d  Nv = %2d, %2d\n", b.na, b.nb, b.nva,
              b.nvb);
  for (int k = 0; k <= K; ++k)
    std::printf(" K = %2d: NAA = %6lld, NBB = %6lld, NT = %8lld\n", k,
                static_cast<long long>(sp.lay.nta(k)), static_cast<long long>(sp.lay.ntb(k)),
                static_cast<long long>(sp.at[k + 1] - sp.at[k]));
  std::printf(" NK = %8lld\n", static_cast<long long>(sp.lay.nk));
  const int ns = followed_states(nstates, sp.at[2]);
  level_work w(ns, 4 * ns, sp.lay.nk);
  const std::vector<double> lam = singles_start(sp, w);
  std::puts(" E(CIS):");
  print_matrix(lam.data(), 1, 1);
  print_matrix(lam.data() + 1, b.nva, b.na);
  print_matrix(lam.data() + 1 + i64{b.na} * b.nva, b.nvb, b.nb);
  std::vector<double> E(ns);
  for (int s = 0; s < ns; ++s) {
    std::printf("  E(%2d) = %12.8lf\n", s, lam[s]);
    E[s] = vec_dot(w.x(s), w.s(s), sp.at[2]);
  }
  level_iterations(sp, w, E, e_ref, 32, true);
  return totals(E, e_ref);
}

std::vector<double> incore_cisd(double e_ref, const incore_so_blocks& b, int print) {
  const int O = b.O, V = b.V;
  const i64 nov = i64{O} * V;
  // With fewer than 15 singles the CIS vectors give fewer start vectors and roots.
  const int roots = static_cast<int>(std::min<i64>(16, 1 + nov)), ncis = roots - 1;
  if (roots < 16)
    std::printf(" %d singles: CISD follows %d roots from %d CIS vectors\n", static_cast<int>(nov),
                roots, ncis);
  // With a single electron or a single empty spin orbital there are no doubles and K is 1; the
  // later test of sp.K before the doubles denominators depends on this.
  const so_space sp(b, std::min({2, O, V}));
  const i64 len = sp.at[sp.K + 1];
  level_work w(roots, 3 * roots, len);
  std::vector<double> eo(O), ev(V);
  for (int i = 0; i < O; ++i) eo[i] = b.Foo[packed_slot(i, i)];
  for (int a = 0; a < V; ++a) ev[a] = b.Fvv[packed_slot(a, a)];
  vec_fill(w.X.data(), 0.0, w.X.size());
  vec_fill(w.S.data(), 0.0, w.S.size());
  {
    // The singles matrix and its lowest eigenvectors.
    mem_array<double> A(packed_size(nov)), U(nov * nov), lam(nov);
    double *u = w.x(0), *s = w.s(0);
    // Only the singles-singles block is wanted, so couple is called for that pair of levels alone.
    // Singles sit at offset 1, behind the reference coefficient. Column 0 is scratch during the
    // loop and becomes the reference vector afterwards.
    for (i64 k = 0; k < nov; ++k) {
      vec_fill(u, 0.0, len);
      vec_fill(s, 0.0, len);
      u[1 + k] = 1.0;
      sp.couple(s, u, 1, 1);
      vec_copy(A.data() + packed_slot(k, 0), s + 1, k + 1);
    }
    eigen_serial(A.data(), U.data(), lam.data(), static_cast<int>(nov));
    vec_fill(u, 0.0, len);
    vec_fill(s, 0.0, len);
    u[0] = 1.0;
    for (int k = 0; k < ncis; ++k) {
      vec_copy(w.x(k + 1) + 1, U.data() + k * nov, nov);
      std::printf(" E = %11.8lf:\n", e_ref + lam[k]);
      cin_print_level_coefficients(w.x(k + 1) + 1, O, V, 1, 0.01);
    }
  }
  std::vector<double> E(roots);
  // Unlike level_iterations, no products exist yet, so known = 0 makes the first pass compute one
  // for every start vector.
  int m = roots, known = 0;
  bool converged = false;
  double gmax = 0;
  constexpr double threshold = 1e-8;
  for (int pass = 0; pass < 256 && !converged; ++pass) {
    std::printf("\nITERATION %3d:\n", pass);
    for (int j = known; j < m; ++j) {
      level_sigma(sp, w.s(j), w.x(j), sp.K);
      if (print >= 2) {
        std::puts("T:");
        sp.print_levels(w.x(j), sp.K, 0.01);
        std::puts("G:");
        sp.print_levels(w.s(j), sp.K, 0.01);
      }
    }
    {
      mem_array<double> H(packed_size(m)), W(i64{m} * m), lam(m);
      incore_subspace_matrix(H.data(), w.X.data(), w.S.data(), m, len);
      if (print >= 2) {
        std::puts("H:");
        print_matrix(H.data(), m, mode_packed);
      }
      eigen_serial(H.data(), W.data(), lam.data(), m);
      if (print >= 2) print_vectors(W.data(), lam.data(), m, m);
      for (int r = 0; r < roots; ++r) E[r] = lam[r];
      // The subspace becomes its Ritz vectors; it collapses to the roots only when the next
      // pass could overflow its room.
      const int keep = m + roots > w.cap ? roots : m;
      // With 16 roots there is room for 48 vectors: 32 are all kept, since 32 + 16 just fits,
      // whereas 48 are cut to 16. Rotating X and S with the same eigenvectors keeps the products
      // valid, so the kept vectors need no new ones and known can equal m.
      incore_subspace_rotate(w.X.data(), W.data(), m, keep, len);
      incore_subspace_rotate(w.S.data(), W.data(), m, keep, len);
      m = known = keep;
    }
    gmax = 0;
    int added = 0;
    for (int r = 0; r < roots; ++r) {
      double *res = w.s(m), *t = w.x(m);
      vec_copy(res, w.s(r), len);
      vec_axpy(res, w.x(r), -E[r], len);
      const double g = std::sqrt(vec_dot(res, res, len));
      gmax = std::max(gmax, g);
      std::printf(" g=%10.8lf\n", g);
      if (g < threshold) continue;
      // The preconditioner uses bare orbital energies without the root's energy as a shift. The
      // reference element of t stays zero until the orthogonalisation. The correction is not
      // scaled to length 1 first, so the norm tested below is its absolute size outside the
      // subspace.
      vec_fill(t, 0.0, len);
      cin_singles_denominators(t + sp.at[1], res + sp.at[1], eo.data(), ev.data(), O, V);
      if (sp.K >= 2)
        cin_doubles_denominators(t + sp.at[2], res + sp.at[2], eo.data(), ev.data(), O, V);
      const double norm = incore_orthonormalise_against(t, w.X.data(), m, len);
      if (norm >= threshold) {
        vec_scale(t, 1.0 / norm, len);
        ++m, ++added;
      }
    }
    std::fflush(stdout);
    converged = added == 0;
  }
  if (!converged) incore_report_no_convergence(256, gmax);
  for (int r = 0; r < roots; ++r) {
    std::printf(" E = %15.10lf\n", e_ref + E[r]);
    sp.print_levels(w.x(r), sp.K, 0.01);
  }
  std::fflush(stdout);
  return totals(E, e_ref);
}

std::vector<double> incore_cisdt(double e_ref, const incore_so_blocks& b, int print) {
  const so_space sp(b, std::min({3, b.O, b.V}));
  const int K = sp.K;
  const i64 len = sp.at[K + 1], n1 = len - 1;
  // T (the reference coefficient fixed at 1) and the residual G = (H - E_ref) T.
  mem_array<double> T(len), G(len);
  vec_fill(T.data(), 0.0, len);
  vec_fill(G.data(), 0.0, len);
  T[0] = 1.0;
  // The reference couples to doubles through the two-electron integrals, and dividing that
  // coupling by the denominators gives the starting amplitudes. G still holds the bare coupling at
  // this point, so its product with T is the second-order energy.
  if (K >= 2) {
    sp.couple(G.data(), T.data(), 2, 0);
    sp.update(T.data(), G.data(), 0.0, 2);
    std::printf("E2        = %12.8lf\n",
                vec_dot(T.data() + sp.at[2], G.data() + sp.at[2], sp.at[3] - sp.at[2]));
  }
  double E = 0, g = 0;
  bool converged = false;
  for (int pass = 0; pass < 64 && !converged; ++pass) {
    if (print >= 2) {
      std::puts("T:");
      sp.print_levels(T.data(), K, 0.01, 1);
    }
    level_sigma(sp, G.data(), T.data(), K);
    if (print >= 2) {
      std::puts("G:");
      sp.print_levels(G.data(), K, 0.01, 1);
    }
    // This is T.G / T.T with T[0] = 1 written out. If G[0] = -0.1, the remaining product is -0.15
    // and the remaining squared norm 0.25, E = -0.25 / 1.25 = -0.2.
    E = (G[0] + vec_dot(T.data() + 1, G.data() + 1, n1)) /
        (1.0 + vec_dot(T.data() + 1, T.data() + 1, n1));
    // The residual leaves out the reference element, which is not varied. Once the other elements
    // vanish, G = E T there, and the quotient above reduces to E = G[0], so the reference equation
    // holds as well.
    vec_axpy(G.data() + 1, T.data() + 1, -E, n1);
    g = std::sqrt(vec_dot(G.data() + 1, G.data() + 1, n1));
    std::printf(" iter = %2d  E = %12.8lf  g = %10.7lf\n", pass, E, g);
    std::fflush(stdout);
    converged = g < 1e-8;
    // The amplitudes are left alone after convergence, so T remains the vector that gave the
    // reported energy. Otherwise each level is corrected with zero shift, and level_sigma rebuilds
    // G from scratch in the next pass.
    if (!converged)
      for (int l = 1; l <= K; ++l) sp.update(T.data(), G.data(), 0.0, l);
  }
  if (!converged) incore_report_no_convergence(64, g);
  std::printf("\n E = %15.10lf\n\n", e_ref + E);
  return {e_ref + E};
}

} // namespace molvane
