/*
 * Rotates a packed list of two-electron integrals from basis functions to active orbitals, one
 * pair index at a time, and builds Fock matrices and the reference energy on the way.
 * spatial_transform does this for both entry points and leaves its results in a spatial_set.
 * incore_transform then reads single elements through small lambdas that map spin orbitals to that
 * set, while incore_transform_open copies the arrays out. The energy accumulates in *E across the
 * steps, so the caller must set it beforehand.
 */
#include "incore/reference/incore_transform.h"

#include "incore/reference/incore_scf.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/mem.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

i64 pk(i64 p, i64 q) {
  return p >= q ? packed_slot(p, q) : packed_slot(q, p);
}

// out (packed n) = C^T M C for the packed N x N matrix M and the N x n orbitals C.
void sandwich(const double* M, const double* C, double* out, double* work, int N, int n) {
  // work receives the N x n product M C, so it needs N n doubles. M is symmetric, hence so is the
  // result, and packed storage loses nothing.
  mat_mult_serial(M, C, work, N, N, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_serial(C, work, out, n, N, n, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
}

// The spatial integrals and Fock matrices of both spins over the n active orbitals.
struct spatial_set {
  int n, D;
  mem_array<double> fa, fb, ha, hb; // complete and frozen-core Fock matrices, packed n
  mem_array<double> Vaa, Vbb, Vab;  // dense D x D, element [P(r,s) D + P(p,q)] = (pq|rs)
  // D is declared before the arrays and so is set before they are sized. The product is widened
  // first because D * D leaves int range from n = 304 (D = 46360).
  spatial_set(int n_)
      : n(n_), D(static_cast<int>(packed_size(n_))), fa(D), fb(D), ha(D), hb(D), Vaa(i64{D} * D),
        Vbb(i64{D} * D), Vab(i64{D} * D) {}
  double aa(i64 p, i64 q, i64 r, i64 s) const { return Vaa[pk(r, s) * D + pk(p, q)]; }
  double bb(i64 p, i64 q, i64 r, i64 s) const { return Vbb[pk(r, s) * D + pk(p, q)]; }
  // The alpha pair must come first: unlike in aa and bb, swapping the two pairs here names a
  // different integral.
  double ab(i64 p, i64 q, i64 r, i64 s) const { return Vab[pk(r, s) * D + pk(p, q)]; }
};

// The frozen-core operators Fa, Fb = h + G(core) (packed N) and the core energy added to *E.
void frozen_core(double* E, double* Fa, double* Fb, const double* Ca, const double* Cb,
                 const double* H, const double* list, int nc, int N) {
  const i64 m = packed_size(N);
  // Without core orbitals G(core) is zero, so both operators are just H and *E stays as it was.
  if (nc < 1) {
    vec_copy(Fa, H, m);
    vec_copy(Fb, H, m);
    return;
  }
  mem_array<double> Da(m), Db(m), J(m);
  // The core orbitals are the nc N doubles before Ca, so the pointer steps back to reach them.
  mat_mult_serial(Ca - i64{nc} * N, Ca - i64{nc} * N, Da.data(), N, nc, N, mode_dense,
                  mode_transposed, mode_packed, 1.0, 0.0);
  mat_mult_serial(Cb - i64{nc} * N, Cb - i64{nc} * N, Db.data(), N, nc, N, mode_dense,
                  mode_transposed, mode_packed, 1.0, 0.0);
  *E += mat_trace_product(H, Da.data(), N, 0, 0) + mat_trace_product(H, Db.data(), N, 0, 0);
  incore_coulomb_exchange_open(J.data(), Fa, Fb, Da.data(), Db.data(), list, N);
  vec_axpy(Fa, J.data(), 1.0, m);
  vec_axpy(Fb, J.data(), 1.0, m);
  *E += 0.5 * mat_trace_product(Fa, Da.data(), N, 0, 0) +
        0.5 * mat_trace_product(Fb, Db.data(), N, 0, 0);
  // H goes in only after the energy: Fa and Fb must hold G(core) alone there, since the trace with
  // H was already added in full and only the two-electron part takes the factor 1/2.
  vec_axpy(Fa, H, 1.0, m);
  vec_axpy(Fb, H, 1.0, m);
}

// half[c D + x] = (x|c) for the orbital pairs x of C and the basis-function pairs c.
void first_pair(double* half, const double* C, const double* list, int N, int n) {
  const i64 m = packed_size(N), D = packed_size(n);
  mem_array<double> column(m), work(i64{N} * n);
  for (i64 c = 0; c < m; ++c) {
    // The list keeps one triangle over pairs of pairs, and r runs on both sides of c, so pk orders
    // the two.
    for (i64 r = 0; r < m; ++r) column[r] = list[pk(r, c)];
    sandwich(column.data(), C, half + c * D, work.data(), N, n);
  }
}

// V[y D + x] = (x|y) for the orbital pairs x of the first half and y of C.
void second_pair(double* V, const double* half, const double* C, int N, int n) {
  const i64 m = packed_size(N), D = packed_size(n);
  mem_array<double> column(m), row(D), work(i64{N} * n);
  for (i64 x = 0; x < D; ++x) {
    // Fixing x and stepping by D through half gathers a packed N x N matrix over the pairs not yet
    // transformed.
    for (i64 c = 0; c < m; ++c) column[c] = half[c * D + x];
    sandwich(column.data(), C, row.data(), work.data(), N, n);
    // For fixed x the targets lie D apart in V, so the contiguous result goes through row.
    for (i64 y = 0; y < D; ++y) V[y * D + x] = row[y];
  }
}

// Everything both transformations share: the frozen core, the integrals, the complete Fock
// matrices and the reference energy in *E.
void spatial_transform(spatial_set& s, double* E, const double* Ca, const double* Cb,
                       const double* H, const double* list, int nc, int na, int nb, int N) {
  const int n = s.n;
  const i64 m = packed_size(N);
  {
    mem_array<double> Fa(m), Fb(m), work(i64{N} * n);
    frozen_core(E, Fa.data(), Fb.data(), Ca, Cb, H, list, nc, N);
    sandwich(Fa.data(), Ca, s.ha.data(), work.data(), N, n);
    sandwich(Fb.data(), Cb, s.hb.data(), work.data(), N, n);
  }
  {
    mem_array<double> half(m * s.D);
    first_pair(half.data(), Ca, list, N, n);
    second_pair(s.Vaa.data(), half.data(), Ca, N, n);
    // This must precede the next first_pair call, which overwrites the alpha half. Alpha pairs
    // become the fast index of Vab, as ab() expects.
    second_pair(s.Vab.data(), half.data(), Cb, N, n);
    first_pair(half.data(), Cb, list, N, n);
    second_pair(s.Vbb.data(), half.data(), Cb, N, n);
  }
  vec_copy(s.fa.data(), s.ha.data(), s.D);
  vec_copy(s.fb.data(), s.hb.data(), s.D);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double fa = 0, fb = 0;
      for (int k = 0; k < na; ++k) {
        // For k = i = j the two terms cancel, so an electron does not repel itself.
        fa += s.aa(i, j, k, k) - s.aa(i, k, j, k);
        fb += s.ab(k, k, i, j);
      }
      for (int k = 0; k < nb; ++k) {
        fb += s.bb(i, j, k, k) - s.bb(i, k, j, k);
        fa += s.ab(i, j, k, k);
      }
      s.fa[packed_slot(i, j)] += fa;
      s.fb[packed_slot(i, j)] += fb;
    }
  // Averaging h and f counts each electron pair once. With one alpha and one beta electron in
  // orbital 0, fa = ha + (00|00) and fb = hb + (00|00), so the sum is ha + hb + (00|00).
  for (int i = 0; i < na; ++i) *E += 0.5 * (s.ha[packed_slot(i, i)] + s.fa[packed_slot(i, i)]);
  for (int i = 0; i < nb; ++i) *E += 0.5 * (s.hb[packed_slot(i, i)] + s.fb[packed_slot(i, i)]);
  std::printf("E[0] = %16.10lf\n", *E);
}

// A spin orbital: its spin (0 alpha, 1 beta) and its active spatial orbital.
struct spin_orbital {
  int spin, p;
};

} // namespace

// Apart from the Fock blocks, each block is filled through the running index x, so the loop
// nesting is its storage order and cannot be changed alone.
void incore_transform(double* E, double* Foo, double* Fvv, double* Fov, double* Woooo,
                      double* Wvvoo, double* Wovov, double* Wvvvv, double* Wooov, double* Wvvvo,
                      const double* Ca, const double* Cb, const double* H, const double* list,
                      int nc, int na, int nb, int N) {
  timer("Integral Transformation", '0');
  timer("Integral Transformation", '-');
  const int n = N - nc, va = n - na, vb = n - nb;
  const int O = na + nb, V = va + vb;
  {
    spatial_set s(n);
    spatial_transform(s, E, Ca, Cb, H, list, nc, na, nb, N);
    auto occ = [&](int i) { return i < na ? spin_orbital{0, i} : spin_orbital{1, i - na}; };
    // Beta virtuals start at nb, not na. With n = 6, na = 3, nb = 2: va = 3, so vir(0) is alpha
    // orbital 3 and vir(3) is beta orbital 2.
    auto vir = [&](int a) {
      return a < va ? spin_orbital{0, na + a} : spin_orbital{1, nb + a - va};
    };
    // (pq|rs) over spin orbitals, zero unless p, q and r, s share their spins.
    auto chem = [&](spin_orbital p, spin_orbital q, spin_orbital r, spin_orbital s_) {
      if (p.spin != q.spin || r.spin != s_.spin) return 0.0;
      if (p.spin == 0) return r.spin == 0 ? s.aa(p.p, q.p, r.p, s_.p) : s.ab(p.p, q.p, r.p, s_.p);
      // Beta-alpha integrals are read from Vab with the pairs exchanged, using (pq|rs) = (rs|pq).
      return r.spin == 1 ? s.bb(p.p, q.p, r.p, s_.p) : s.ab(r.p, s_.p, p.p, q.p);
    };
    // Swapping p and q flips the sign and p = q gives zero, which is why the pair loops below keep
    // only strict pairs such as j < i.
    auto anti = [&](spin_orbital p, spin_orbital q, spin_orbital r, spin_orbital s_) {
      return chem(p, r, q, s_) - chem(p, s_, q, r);
    };
    auto fock = [&](spin_orbital p, spin_orbital q) {
      if (p.spin != q.spin) return 0.0;
      return (p.spin == 0 ? s.fa : s.fb)[pk(p.p, q.p)];
    };
    for (int i = 0; i < O; ++i)
      for (int j = 0; j <= i; ++j) Foo[packed_slot(i, j)] = fock(occ(i), occ(j));
    for (int a = 0; a < V; ++a)
      for (int b = 0; b <= a; ++b) Fvv[packed_slot(a, b)] = fock(vir(a), vir(b));
    for (int i = 0; i < O; ++i)
      for (int a = 0; a < V; ++a) Fov[i64{i} * V + a] = fock(occ(i), vir(a));
    i64 x = 0;
    // The inner condition keeps pair (k,l) at or below pair (i,j). For O = 3 the pairs (1,0),
    // (2,0), (2,1) take 1, 2 and 3 elements, 6 in all.
    for (int i = 1; i < O; ++i)
      for (int j = 0; j < i; ++j)
        for (int k = 1; k < O; ++k)
          for (int l = 0; l < k && (k < i || (k == i && l <= j)); ++l)
            Woooo[x++] = anti(occ(i), occ(j), occ(k), occ(l));
    x = 0;
    // The two pairs are of different kinds, so the full rectangle is stored: O = 3 and V = 4 give
    // 3 * 6 = 18 elements.
    for (int i = 1; i < O; ++i)
      for (int j = 0; j < i; ++j)
        for (int a = 1; a < V; ++a)
          for (int b = 0; b < a; ++b) Wvvoo[x++] = anti(occ(i), occ(j), vir(a), vir(b));
    x = 0;
    // Here the compound index i V + a is packed, diagonal included. With V = 2, row (1,0) takes
    // (0,0), (0,1) and (1,0), three elements for compound index 2.
    for (int i = 0; i < O; ++i)
      for (int a = 0; a < V; ++a)
        for (int j = 0; j <= i; ++j)
          for (int b = 0; b < V && (j < i || b <= a); ++b)
            Wovov[x++] = anti(vir(a), occ(j), occ(i), vir(b));
    x = 0;
    // Same triangle as Woooo. x is 64-bit because V = 400 already gives 79800 pairs and over 3
    // billion elements.
    for (int a = 1; a < V; ++a)
      for (int b = 0; b < a; ++b)
        for (int c = 1; c < V; ++c)
          for (int d = 0; d < c && (c < a || (c == a && d <= b)); ++d)
            Wvvvv[x++] = anti(vir(a), vir(b), vir(c), vir(d));
    x = 0;
    for (int i = 0; i < O; ++i)
      for (int a = 0; a < V; ++a)
        for (int k = 1; k < O; ++k)
          for (int l = 0; l < k; ++l) Wooov[x++] = anti(occ(k), occ(l), occ(i), vir(a));
    x = 0;
    // The pair (i,a) stands first in the call, which equals <bc||ia> because the orbitals are
    // real.
    for (int i = 0; i < O; ++i)
      for (int a = 0; a < V; ++a)
        for (int b = 1; b < V; ++b)
          for (int c = 0; c < b; ++c) Wvvvo[x++] = anti(occ(i), vir(a), vir(b), vir(c));
  }
  timer("Integral Transformation", '+');
  timer("Integral Transformation", 'r');
}

void incore_transform_open(double* E, double* fa, double* fb, double* Vaa, double* Vbb, double* Vab,
                           const double* Ca, const double* Cb, const double* H, const double* list,
                           int nc, int n, int na, int nb, int N) {
  timer("Integral Transformation", '0');
  timer("Integral Transformation", '-');
  {
    spatial_set s(n);
    spatial_transform(s, E, Ca, Cb, H, list, nc, na, nb, N);
    const i64 D = s.D;
    vec_copy(fa, s.fa.data(), D);
    vec_copy(fb, s.fb.data(), D);
    vec_copy(Vab, s.Vab.data(), D * D);
    // Same-spin integrals are symmetric in the two pairs, so one triangle suffices; Vab lacks that
    // symmetry and is copied whole.
    for (i64 x = 0; x < D; ++x)
      for (i64 y = 0; y <= x; ++y) {
        Vaa[packed_slot(x, y)] = s.Vaa[x * D + y];
        Vbb[packed_slot(x, y)] = s.Vbb[x * D + y];
      }
  }
  timer("Integral Transformation", '+');
  timer("Integral Transformation", 'r');
}

} // namespace molvane
