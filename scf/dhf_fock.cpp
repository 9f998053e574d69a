/*
 * Works on a record of four-component two-electron integrals, scanned shell block by shell block:
 * contracts it with a density to a Fock-type matrix, overwrites it with products of two densities,
 * or expands it to a full four-index array. Matrices enter and leave as packed Hermitian triangles
 * on node 0, are broadcast, and are unfolded to dense or shell-blocked form for the loops.
 * Contraction and expansion gather each node's contribution by a sum to node 0, so every node has
 * to call them. Each stored element is a pair of complex numbers for one index quadruple, the
 * second with the first index pair swapped.
 */
#include "scf/dhf_fock.h"

#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/sint_layout.h"
#include "linalg/storage.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Node 0's packed matrix, broadcast, as a dense full matrix on every node.
void broadcast_dense(const cdouble* packed, cdouble* dense, int n) {
  // The message length is counted in doubles, two for each complex element.
  mem_array<cdouble> p(packed_size(n));
  if (mp_master()) vec_copy_complex(p.data(), packed, packed_size(n));
  mp(p.data(), 2 * packed_size(n), mp_double, 0, 'b');
  dhf_packed_to_dense(p.data(), dense, n);
}

} // namespace

dhf_spinor_ranges dhf_block_spinors(const eri_record_block& b,
                                    const std::vector<std::int32_t>& first) {
  // Entry x of `first` is the first spinor of shell x, and the next entry ends it, so `first`
  // needs one entry more than there are shells.
  return {first[b.i], first[b.i + 1] - first[b.i], first[b.j], first[b.j + 1] - first[b.j],
          first[b.k], first[b.k + 1] - first[b.k], first[b.l], first[b.l + 1] - first[b.l]};
}

void dhf_packed_to_dense(const cdouble* A, cdouble* dense, int n) {
  for (i64 c = 0; c < n; ++c)
    for (i64 r = 0; r <= c; ++r) {
      // The slot holds element (r, c) of the upper triangle, r <= c. The diagonal is written twice
      // and ends as the conjugate, which changes nothing as long as it is real.
      const cdouble a = A[packed_slot(c, r)];
      dense[r + c * n] = a;
      dense[c + r * n] = std::conj(a);
    }
}

// With `get` the packed triangle is unfolded into both triangles of the blocked array. Without it
// the way back is not a plain inverse: the packed matrix becomes B + B^H, so a contraction may add
// each term to just one of the two mirrored places. `slot` and `stride` allow several matrices to
// be interleaved in one array.
void dhf_blocked_layout(cdouble* packed, cdouble* blocked, const std::int32_t* first,
                        const std::int64_t* off, int S, int slot, int stride, bool get) {
  const i64 n = first[S];
  std::vector<int> shell(static_cast<std::size_t>(n));
  for (int x = 0; x < S; ++x)
    for (i64 r = first[x]; r < first[x + 1]; ++r) shell[r] = x;
  // Position of element (r, c) in the blocked array.
  auto at = [&](i64 r, i64 c) {
    // Blocks are stored column by column. With first = {0, 2, 5}, element (3, 1) lies in block (1,
    // 0) of three rows, at off[1] + 1 + 1 * 3 = off[1] + 4.
    const int x = shell[r], y = shell[c];
    return (off[x + i64{y} * S] + (r - first[x]) + (c - first[y]) * (first[x + 1] - first[x])) *
               stride +
           slot;
  };
  for (i64 c = 0; c < n; ++c)
    for (i64 r = 0; r <= c; ++r) {
      cdouble& a = packed[packed_slot(c, r)];
      if (get) {
        blocked[at(r, c)] = a;
        blocked[at(c, r)] = std::conj(a);
      } else {
        // For B(r,c) = 1+2i and B(c,r) = 3+i the packed element is 4+i. On the diagonal the sum
        // with its conjugate is twice the real part, and the imaginary part is set to exactly
        // zero.
        a = r == c ? cdouble(2 * blocked[at(r, r)].real(), 0.0)
                   : blocked[at(r, c)] + std::conj(blocked[at(c, r)]);
      }
    }
}

// D is read and G written on node 0 only. Every node contracts the blocks its scan delivers into
// its own `acc`.
void dhf_two_electron_matrix(std::string_view record, const cdouble* D, cdouble* G, int n) {
  const i64 nn = i64{n} * n;
  std::vector<std::int32_t> first;
  eri_record_read_tables(record, n, first);
  const int S = static_cast<int>(first.size()) - 1;
  std::vector<i64> off(static_cast<std::size_t>(S) * S + 1);
  std::vector<std::int32_t> size(static_cast<std::size_t>(S));
  sint_shell_pair_offsets(off.data(), size.data(), first.data(), S);
  mem_array<cdouble> p(packed_size(n)), d(nn), acc(nn);
  if (mp_master()) vec_copy_complex(p.data(), D, packed_size(n));
  mp(p.data(), 2 * packed_size(n), mp_double, 0, 'b');
  dhf_blocked_layout(p.data(), d.data(), first.data(), off.data(), S, 0, 1, true);
  vec_fill_complex(acc.data(), 0.0, 0.0, nn);
  // Block (X, Y) of a blocked matrix; element (r, c) at (r - first[X]) + (c - first[Y]) n_X.
  auto block = [&](auto* M, int X, int Y) { return M + off[X + i64{Y} * S]; };
  // With (p, q, r, s) = (j, i, l, k), X1 = w (pq|rs) and X2 = w (qp|rs), G = B + B^H of
  //   B(p,q) += X1 conj(D(r,s)) + conj(X2) D(r,s),  B(r,s) += X1 conj(D(p,q)) + X2 D(p,q),
  //   B(p,r) -= conj(X2) D(q,s),  B(q,r) -= conj(X1) D(p,s),  B(p,s) -= X1 D(q,r),
  //   B(q,s) -= X2 D(p,r);
  // the updates of B(p,r) and B(q,r) go as their conjugates to B(r,p) and B(r,q) (the same G),
  // so that the inner loop over l runs down the columns of blocks (L, *).
  eri_record_scan(record, eri_record_kind::four_component, [&](const eri_record_block& b) {
    const dhf_spinor_ranges s = dhf_block_spinors(b, first);
    const auto* v = reinterpret_cast<const cdouble*>(b.values);
    const cdouble* Dd = d.data();
    cdouble* B = acc.data();
    const cdouble *DJI = block(Dd, b.j, b.i), *DLI = block(Dd, b.l, b.i),
                  *DLJ = block(Dd, b.l, b.j), *DLK = block(Dd, b.l, b.k),
                  *DKI = block(Dd, b.k, b.i), *DKJ = block(Dd, b.k, b.j);
    // Some of these target blocks coincide when shells are equal. The loops only add to or
    // subtract from them and read densities from a separate array, so no update is lost.
    cdouble *BLI = block(B, b.l, b.i), *BLJ = block(B, b.l, b.j), *BLK = block(B, b.l, b.k),
            *BJK = block(B, b.j, b.k), *BIK = block(B, b.i, b.k), *BJI = block(B, b.j, b.i);
    for (int si = 0; si < s.ni; ++si) {
      cdouble* Bi = BLI + i64{si} * s.nl;
      const cdouble *Di = DLI + i64{si} * s.nl, *Dik = DKI + i64{si} * s.nk;
      for (int sj = 0; sj < s.nj; ++sj) {
        cdouble* Bj = BLJ + i64{sj} * s.nl;
        const cdouble *Dj = DLJ + i64{sj} * s.nl, *Djk = DKJ + i64{sj} * s.nk;
        const cdouble dji = DJI[sj + i64{si} * s.nj];
        cdouble bji = 0;
        for (int sk = 0; sk < s.nk; ++sk) {
          cdouble* Bk = BLK + i64{sk} * s.nl;
          const cdouble* Dk = DLK + i64{sk} * s.nl;
          // conj(D(i, k)) = D(k, i) and conj(D(j, k)) = D(k, j).
          const cdouble cdik = Dik[sk], cdjk = Djk[sk];
          // Elements of blocks (J, K) and (I, K) stay fixed while l runs, so their sums are kept
          // in locals and stored once after the inner loop; `bji` does the same over both k and l.
          cdouble bjk = 0, bik = 0;
          // The values are consumed strictly in the order i, j, k, l with l fastest, so v has to
          // advance on every pass.
          for (int sl = 0; sl < s.nl; ++sl, v += 2) {
            const cdouble x1 = v[0], x2 = v[1], dlk = Dk[sl];
            bji += x1 * std::conj(dlk) + std::conj(x2) * dlk;
            Bk[sl] += x1 * std::conj(dji) + x2 * dji;
            Bj[sl] -= x2 * cdik;
            Bi[sl] -= x1 * cdjk;
            bjk += x1 * std::conj(Di[sl]);
            bik += x2 * std::conj(Dj[sl]);
          }
          BJK[sj + i64{sk} * s.nj] -= bjk;
          BIK[si + i64{sk} * s.ni] -= bik;
        }
        BJI[sj + i64{si} * s.nj] += bji;
      }
    }
  });
  // Forming B + B^H is linear, so it can be done on each node before the sum over nodes, and only
  // the packed triangle has to be sent. `p` held the density and is reused here.
  dhf_blocked_layout(p.data(), acc.data(), first.data(), off.data(), S, 0, 1, false);
  mp(p.data(), 2 * packed_size(n), mp_double, 0, '+');
  if (mp_master()) vec_copy_complex(G, p.data(), packed_size(n));
}

// Replaces the integrals by direct minus exchange products of X and Y; the old values are not
// used. The result is unchanged when X and Y are swapped. For a single spinor with X = 2 and Y = 3
// the direct part 12 cancels against the exchange part 6 + 6.
void dhf_pair_density_into_integrals(std::string_view record, const cdouble* X, const cdouble* Y,
                                     int n) {
  const i64 nn = i64{n} * n;
  mem_array<cdouble> x(nn), y(nn);
  broadcast_dense(X, x.data(), n);
  broadcast_dense(Y, y.data(), n);
  const cdouble *Xd = x.data(), *Yd = y.data();
  std::vector<std::int32_t> first;
  eri_record_read_tables(record, n, first);
  auto at = [n](const cdouble* M, i64 r, i64 c) { return M[r + c * n]; };
  eri_record_rewrite(record, eri_record_kind::four_component, eri_record_rewrite_units,
                     [&](const eri_record_block& b, double* values) {
                       dhf_for_each_element(dhf_block_spinors(b, first),
                                            reinterpret_cast<cdouble*>(values),
                                            [&](i64 q, i64 p, i64 s_, i64 r, cdouble* v) {
                                              const cdouble xpq = at(Xd, p, q), ypq = at(Yd, p, q),
                                                            xrs = at(Xd, r, s_),
                                                            yrs = at(Yd, r, s_);
                                              v[0] = std::conj(xpq * yrs + ypq * xrs) -
                                                     at(Yd, q, r) * std::conj(at(Xd, p, s_)) -
                                                     at(Xd, q, r) * std::conj(at(Yd, p, s_));
                                              // This is the formula of v[0] with p and q
                                              // exchanged, where X(q,p) = conj(X(p,q)) turns the
                                              // conjugates around.
                                              v[1] = xpq * std::conj(yrs) + ypq * std::conj(xrs) -
                                                     at(Yd, p, r) * std::conj(at(Xd, q, s_)) -
                                                     at(Xd, p, r) * std::conj(at(Yd, q, s_));
                                            });
                     });
}

std::int64_t dhf_unpack_bytes(int n) {
  const i64 n2 = i64{n} * n;
  // A complex element takes 16 bytes, so n = 50 gives 6,250,000 elements and 100,000,000 bytes
  // before anything mem_bytes may add.
  const i64 bytes = mem_bytes(n2 * n2, 16);
  i64 room = mem_available();
  // The smallest free amount is found on node 0 and then broadcast, so that all nodes compare the
  // same number and reach the collective stop together.
  mp(&room, 1, mp_int64, 0, '<');
  mp(&room, 1, mp_int64, 0, 'b');
  if (bytes > room)
    mp_fatal_collective("\n the dense spinor integrals of %d functions need %lld bytes of memory "
                        "on every node, but only %lld are free\n",
                        n, static_cast<long long>(bytes), static_cast<long long>(room));
  return bytes;
}

void dhf_unpack_integrals(std::string_view record, cdouble* out, int n) {
  const i64 n2 = i64{n} * n, count = n2 * n2;
  // The memory check comes before the allocation, as every node holds the whole n^4 array.
  dhf_unpack_bytes(n);
  mem_array<cdouble> a(count);
  // Places that no block on this node fills must be zero, or the sum over nodes would be wrong.
  vec_fill_complex(a.data(), 0.0, 0.0, count);
  std::vector<std::int32_t> first;
  eri_record_read_tables(record, n, first);
  // The last index runs fastest: for n = 3, (1, 0, 2, 1) is at ((1 * 3 + 0) * 3 + 2) * 3 + 1 = 34.
  auto pos = [n](i64 w, i64 x, i64 y, i64 z) { return ((w * n + x) * n + y) * n + z; };
  eri_record_scan(record, eri_record_kind::four_component, [&](const eri_record_block& b) {
    // The stored values carry the weight of their shell quadruple, which is divided out here
    // because every permuted place is filled explicitly below.
    const double f = 1.0 / eri_weight_unique(b.i, b.j, b.k, b.l);
    // (p, q, r, t) = (j, i, l, k): Y1 = (pq|rt), Y2 = (qp|rt).
    dhf_for_each_element(dhf_block_spinors(b, first), reinterpret_cast<const cdouble*>(b.values),
                         [&](i64 q, i64 p, i64 t, i64 r, const cdouble* v) {
                           const cdouble y1 = f * v[0], y2 = f * v[1];
                           // The array receives the conjugate of (pq|rt) at (p, q, r, t). The
                           // eight places follow from swapping the two pairs and from reversing
                           // both pairs, which conjugates. They are assigned, not added, so a
                           // place reached twice when indices coincide is not counted double.
                           a[pos(p, q, r, t)] = std::conj(y1);
                           a[pos(q, p, t, r)] = y1;
                           a[pos(t, r, q, p)] = y1;
                           a[pos(r, t, p, q)] = std::conj(y1);
                           a[pos(p, q, t, r)] = y2;
                           a[pos(q, p, r, t)] = std::conj(y2);
                           a[pos(t, r, p, q)] = y2;
                           a[pos(r, t, q, p)] = std::conj(y2);
                         });
  });
  mp(a.data(), 2 * count, mp_double, 0, '+');
  if (mp_master()) vec_copy_complex(out, a.data(), count);
}

} // namespace molvane
