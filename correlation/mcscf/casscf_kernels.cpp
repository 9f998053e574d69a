/*
 * Carries out the matrix algebra behind a CASSCF pass and its Newton step, keeping no state
 * between calls. Dense matrices are column-major, symmetric ones packed lower triangles, and the
 * columns of C run core, active, virtual. For a pass, AO integrals are half transformed, turned
 * into occupied-pair blocks and then into Fock matrices, active integrals and the generalised Fock
 * columns gno, which give the gradient. A Hessian product goes from kappa to C1, from there to
 * first-order Fock columns and integrals, then to g1no, and ends in casscf_hessian_vector.
 * Rotation vectors share one block order throughout: active-core, virtual-core, virtual-active.
 */
#include "correlation/mcscf/casscf_kernels.h"

#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Puts the larger index first, so (p,q) and (q,p) reach the same stored slot; the indices may be
// orbitals or pair numbers.
i64 pair(i64 p, i64 q) {
  return p >= q ? packed_slot(p, q) : packed_slot(q, p);
}

// Sums over i >= j stand for full symmetric sums, so an off-diagonal pair counts twice.
double weight(int i, int j) {
  return i == j ? 1.0 : 2.0;
}

cas_vec zeros(i64 count) {
  return cas_vec(static_cast<std::size_t>(count), 0.0);
}

// out := alpha op(A) op(B) + beta out on this node (modes of linalg/storage.h).
void mult(double* out, const double* A, const double* B, int n, int k, int m, storage_mode ma,
          storage_mode mb, storage_mode mo, double alpha = 1.0, double beta = 0.0) {
  // An empty core, active or virtual space is legal, and its blocks simply have no elements to
  // write.
  if (n == 0 || m == 0) return;
  // An empty inner dimension makes the product zero: beta 0 must still clear out, while the beta 1
  // used elsewhere in this file leaves the accumulated values as they are.
  if (k == 0) {
    if (beta == 0) vec_fill(out, 0.0, mo == mode_packed ? packed_size(n) : i64{n} * m);
    return;
  }
  mat_mult_serial(A, B, out, n, k, m, ma, mb, mo, alpha, beta);
}

const double* core(const cas_vec& C, const cas_dims&) {
  return C.data();
}
const double* active(const cas_vec& C, const cas_dims& d) {
  return C.data() + i64{d.n} * d.nc;
}
const double* virt(const cas_vec& C, const cas_dims& d) {
  return C.data() + i64{d.n} * (d.nc + d.no);
}

// (m t|n u) for any active t, u from the exchange blocks.
double exchange(const cas_vec& rnono, int t, int u, int m, int nu, const cas_dims& d) {
  // Only blocks with t >= u are stored, (m t|n u) at m N + n. For t < u the equality (m t|n u) =
  // (n u|m t) lets the stored block serve with its AO indices swapped.
  const i64 nsq = i64{d.n} * d.n;
  if (t >= u) return rnono[pair(t, u) * nsq + i64{m} * d.n + nu];
  return rnono[pair(t, u) * nsq + i64{nu} * d.n + m];
}

// Dense No x No of a packed active matrix.
cas_vec unpack(const cas_vec& p, int k) {
  // Fills both triangles, since the dense products that follow read the whole square.
  cas_vec out = zeros(i64{k} * k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) out[i64{j} * k + i] = p[pair(i, j)];
  return out;
}

// P_ij(k, t) = f_ij Pi(kt, ij) as a dense No x No.
cas_vec pi_block(const cas_vec& pi, int i, int j, const cas_dims& d) {
  const int no = d.no;
  cas_vec out = zeros(i64{no} * no);
  // The factor f_ij is folded in here, so a caller loops over i >= j only and must not weight the
  // pair again.
  const i64 ij = pair(i, j);
  for (int t = 0; t < no; ++t)
    for (int k = 0; k < no; ++k) out[i64{t} * no + k] = weight(i, j) * pi[pair(pair(k, t), ij)];
  return out;
}

} // namespace

cas_dims cas_dimensions(int n, int nc, int no) {
  cas_dims d;
  // For N = 10, Nc = 2, No = 4 this gives nv = 4, np = 10, npp = 55, nn = 55 and nx = 8*2 + 4*4 =
  // 32. The caller must keep nc + no <= n, or nv turns negative.
  d.n = n, d.nc = nc, d.no = no, d.nv = n - nc - no;
  d.np = packed_size(no), d.npp = packed_size(d.np), d.nn = packed_size(n);
  d.nx = i64{no + d.nv} * nc + i64{d.nv} * no;
  return d;
}

double casscf_active_hamiltonian(cas_vec& hoo, cas_vec& fock, const cas_vec& h, const cas_vec& dc,
                                 const cas_vec& C, double nuclear, const cas_dims& d) {
  const int n = d.n;
  // The trace with h is taken before h is added to fock, so h enters the energy twice, once here
  // and once inside F^I.
  double e = nuclear + mat_trace_product(h.data(), dc.data(), n, 0, 0);
  // fock arrives as the two-electron part alone and leaves as F^I. A second call on the same array
  // would add h again.
  for (i64 k = 0; k < d.nn; ++k) fock[k] += h[k];
  e += mat_trace_product(fock.data(), dc.data(), n, 0, 0);
  hoo = casscf_active_operator(fock, C, d);
  return e;
}

cas_vec casscf_active_operator(const cas_vec& f, const cas_vec& C, const cas_dims& d) {
  const int n = d.n;
  // Two steps, t = f C_act and then C_act^T t. Packing the result loses nothing because f is
  // symmetric.
  cas_vec t = zeros(i64{n} * d.no), out = zeros(d.np);
  mult(t.data(), f.data(), active(C, d), n, n, d.no, mode_packed, mode_dense, mode_dense);
  mult(out.data(), active(C, d), t.data(), d.no, n, d.no, mode_transposed, mode_dense, mode_packed);
  return out;
}

cas_vec casscf_transform_third_index(const cas_vec& rnnoo, const cas_vec& C, const cas_dims& d) {
  const int n = d.n, no = d.no;
  // For each active pair ij the packed (mn|ij) becomes an N x No block (m r|ij). The index m stays
  // in the AO basis because the generalised Fock columns need it there.
  cas_vec out = zeros(d.np * no * n);
  for (i64 ij = 0; ij < d.np; ++ij)
    mult(out.data() + ij * no * n, rnnoo.data() + ij * d.nn, active(C, d), n, n, no, mode_packed,
         mode_dense, mode_dense);
  return out;
}

cas_vec casscf_active_integrals(const cas_vec& rnooo, const cas_vec& C, const cas_dims& d) {
  const int n = d.n, no = d.no;
  cas_vec out = zeros(d.npp), block = zeros(i64{no} * no);
  for (int k = 0; k < no; ++k)
    for (int l = 0; l <= k; ++l) {
      // kl labels the ket pair, whose N x No block starts at kl No N in rnooo.
      const i64 kl = pair(k, l);
      // block(i, j) = sum_m C_mi (m j|kl)
      mult(block.data(), active(C, d), rnooo.data() + kl * no * n, no, n, no, mode_transposed,
           mode_dense, mode_dense);
      for (int i = 0; i < no; ++i)
        for (int j = 0; j <= i; ++j) {
          const i64 ij = pair(i, j);
          // Each element is symmetric under exchange of its two pairs, so one triangle is enough.
          // With No = 2 the pair kl = 1 writes ij = 0 and 1, and (11|10) is written later as ij =
          // 1 under kl = 2.
          if (ij <= kl) out[pair(kl, ij)] = block[i64{j} * no + i];
        }
    }
  return out;
}

cas_vec casscf_active_fock(const cas_vec& rnnoo, const cas_vec& rnono, const cas_vec& gamma,
                           const cas_dims& d) {
  const int n = d.n, no = d.no;
  const i64 nsq = i64{n} * n;
  cas_vec out = zeros(d.nn), k = zeros(nsq);
  for (int i = 0; i < no; ++i)
    for (int j = 0; j <= i; ++j) {
      const i64 ij = pair(i, j);
      // Together with the symmetrisation below, a doubly occupied orbital (gamma_ii = 2) gives g =
      // 2, so J enters as 2 (mn|ii) and k as -0.5 X; k + k^T is then -X, the usual 2J - K.
      const double g = weight(i, j) * gamma[ij];
      // Skipping pairs with zero density saves two long vector additions and changes nothing in
      // the sum.
      if (g == 0) continue;
      vec_axpy(out.data(), rnnoo.data() + ij * d.nn, g, d.nn);
      vec_axpy(k.data(), rnono.data() + ij * nsq, -0.25 * g, nsq);
    }
  // F^A = J + (K + K^T)/2 with K = -1/2 sum f gamma X.
  for (int m = 0; m < n; ++m)
    for (int l = 0; l <= m; ++l) out[packed_slot(m, l)] += k[i64{m} * n + l] + k[i64{l} * n + m];
  return out;
}

void casscf_generalized_fock_two_electron(double* gact, const cas_vec& rnooo, const cas_vec& pi,
                                          const cas_dims& d) {
  const int n = d.n, no = d.no;
  for (int i = 0; i < no; ++i)
    for (int j = 0; j <= i; ++j) {
      // Adds sum_k (m k|ij) P_ij(k,t) to column t. Since gact is accumulated into, the caller has
      // to zero it or fill it with the one-electron part first.
      const cas_vec p = pi_block(pi, i, j, d);
      mult(gact, rnooo.data() + pair(i, j) * no * n, p.data(), n, no, no, mode_dense, mode_dense,
           mode_dense, 1.0, 1.0);
    }
}

cas_vec casscf_generalized_fock_active(const cas_vec& fock_i, const cas_vec& C,
                                       const cas_vec& gamma, const cas_vec& rnooo,
                                       const cas_vec& pi, const cas_dims& d) {
  const int n = d.n, no = d.no;
  cas_vec t = zeros(i64{n} * no), out = zeros(i64{n} * no);
  mult(t.data(), fock_i.data(), active(C, d), n, n, no, mode_packed, mode_dense, mode_dense);
  // gamma is made dense because it multiplies from the right as a full No x No matrix.
  const cas_vec g = unpack(gamma, no);
  // The factor 1/2 sets the scale of the generalised Fock columns: an active orbital with
  // occupation 2 gets F^I C_t unscaled, matching the core columns F C_c, which carry no occupation
  // factor.
  mult(out.data(), t.data(), g.data(), n, no, no, mode_dense, mode_dense, mode_dense, 0.5);
  casscf_generalized_fock_two_electron(out.data(), rnooo, pi, d);
  return out;
}

double casscf_orbital_gradient(cas_vec& g, cas_vec& gno, const cas_vec& f, const cas_vec& C,
                               const cas_dims& d) {
  const int n = d.n, nc = d.nc, no = d.no, nv = d.nv;
  // Only the core columns of gno are formed here. Its active columns must already hold the result
  // of casscf_generalized_fock_active for the same orbitals, and gno must have room for N (Nc +
  // No) elements.
  mult(gno.data(), f.data(), core(C, d), n, n, nc, mode_packed, mode_dense, mode_dense);
  const double* gact = gno.data() + i64{n} * nc;
  g = zeros(d.nx);
  double* tc = g.data();
  // The blocks follow one another as No x Nc, Nv x Nc and Nv x No, each with its first index
  // running fastest. Rotations inside the core, active or virtual space have no entry, since they
  // leave the energy of a full active CI unchanged.
  double* ac = tc + i64{no} * nc;
  double* at = ac + i64{nv} * nc;
  // g(t,c) = C_t^T F C_c - G_t^T C_c
  mult(tc, active(C, d), gno.data(), no, n, nc, mode_transposed, mode_dense, mode_dense);
  mult(tc, gact, core(C, d), no, n, nc, mode_transposed, mode_dense, mode_dense, -1.0, 1.0);
  // Virtual orbitals are empty and have no generalised Fock column, so the virtual-core and
  // virtual-active elements have one term only, unlike g(t,c).
  mult(ac, virt(C, d), gno.data(), nv, n, nc, mode_transposed, mode_dense, mode_dense);
  mult(at, virt(C, d), gact, nv, n, no, mode_transposed, mode_dense, mode_dense);
  // With no rotations at all the largest element stays 0, which reads as a vanished gradient.
  double largest = 0;
  for (double x : g) largest = std::max(largest, std::fabs(x));
  return largest;
}

cas_vec casscf_gradient_preconditioner(std::span<const double> e, const cas_dims& d) {
  const int nc = d.nc, no = d.no, nv = d.nv;
  cas_vec gap = zeros(d.nx);
  // x runs through the three blocks in the order of casscf_orbital_gradient, so the result can
  // multiply a gradient element by element.
  i64 x = 0;
  for (int c = 0; c < nc; ++c)
    for (int t = 0; t < no; ++t) gap[x++] = e[nc + t] - e[c];
  for (int c = 0; c < nc; ++c)
    for (int a = 0; a < nv; ++a) gap[x++] = e[nc + no + a] - e[c];
  for (int t = 0; t < no; ++t)
    for (int a = 0; a < nv; ++a) gap[x++] = e[nc + no + a] - e[nc + t];
  // min_element of an empty range has no element to dereference, so this return must come first.
  if (gap.empty()) return gap;
  const double smallest = *std::min_element(gap.begin(), gap.end());
  // Raises all gaps together until the smallest is at least 0.125, which keeps every factor
  // positive and at most 8. A smallest gap of -0.075 gives a shift of 0.2: that element becomes
  // 1/0.125 = 8, and a gap of 0.5 becomes 1/0.7.
  const double shift = smallest > 0.125 ? 0.0 : 0.125 - smallest;
  for (double& v : gap) v = 1.0 / (v + shift);
  return gap;
}

void casscf_canonicalize(cas_vec& C, std::span<double> e, const cas_vec& f, const cas_vec* gamma,
                         const cas_dims& d) {
  const int n = d.n, no = d.no;
  // Without gamma the active orbitals stay as they are. With it they are replaced while gamma
  // itself is not transformed, so gamma and CI vectors from before the call refer to the old
  // active orbitals.
  if (gamma && no > 0) {
    // Natural active orbitals, most occupied first.
    cas_vec p = *gamma, V = zeros(i64{no} * no), occ = zeros(no);
    eigen_serial(p.data(), V.data(), occ.data(), no);
    eigen_sort(V.data(), occ.data(), no, no, -1);
    cas_vec out = zeros(i64{n} * no);
    mult(out.data(), active(C, d), V.data(), n, no, no, mode_dense, mode_dense, mode_dense);
    std::copy(out.begin(), out.end(), C.begin() + i64{n} * d.nc);
  }
  // The diagonal blocks of C^T F C: eigenvectors of the core and virtual blocks.
  cas_vec fc = zeros(i64{n} * n);
  // Must follow the natural-orbital step, because the active energies below are taken in the new
  // orbitals. One product serves the three blocks, as each block reads and replaces only its own
  // columns of C.
  mult(fc.data(), f.data(), C.data(), n, n, n, mode_packed, mode_dense, mode_dense);
  const auto block = [&](int first, int k, bool diagonalise) {
    if (k == 0) return;
    cas_vec b = zeros(packed_size(k));
    mult(b.data(), C.data() + i64{n} * first, fc.data() + i64{n} * first, k, n, k, mode_transposed,
         mode_dense, mode_packed);
    if (!diagonalise) {
      // Active orbitals are not eigenvectors of F; their energies are its diagonal elements.
      for (int t = 0; t < k; ++t) e[first + t] = b[packed_slot(t, t)];
      return;
    }
    cas_vec V = zeros(i64{k} * k), out = zeros(i64{n} * k);
    // The eigenvalues go straight into the slice of e that belongs to this block.
    eigen_serial(b.data(), V.data(), e.data() + first, k);
    mult(out.data(), C.data() + i64{n} * first, V.data(), n, k, k, mode_dense, mode_dense,
         mode_dense);
    std::copy(out.begin(), out.end(), C.begin() + i64{n} * first);
  };
  block(0, d.nc, true);
  block(d.nc, no, false);
  block(d.nc + no, d.nv, true);
}

cas_vec casscf_first_order_orbitals(std::span<const double> kappa, const cas_vec& C,
                                    const cas_dims& d) {
  const int n = d.n, nc = d.nc, no = d.no, nv = d.nv;
  // C1 = C K with K antisymmetric, which keeps the orbitals orthonormal to first order; hence each
  // kappa block appears once as it is and once transposed with a minus sign. C1 has the column
  // layout of C, so core(), active() and virt() work on it too.
  cas_vec c1 = zeros(i64{n} * n);
  const double* tc = kappa.data();
  const double* ac = tc + i64{no} * nc;
  const double* at = ac + i64{nv} * nc;
  double* c1c = c1.data();
  double* c1t = c1c + i64{n} * nc;
  double* c1a = c1t + i64{n} * no;
  // C1_core = C_act k_tc + C_virt k_ac
  mult(c1c, active(C, d), tc, n, no, nc, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
  mult(c1c, virt(C, d), ac, n, nv, nc, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
  // C1_act = -C_core k_tc^T + C_virt k_at
  mult(c1t, core(C, d), tc, n, nc, no, mode_dense, mode_transposed, mode_dense, -1.0, 1.0);
  mult(c1t, virt(C, d), at, n, nv, no, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
  // C1_virt = -C_core k_ac^T - C_act k_at^T
  mult(c1a, core(C, d), ac, n, nc, nv, mode_dense, mode_transposed, mode_dense, -1.0, 1.0);
  mult(c1a, active(C, d), at, n, no, nv, mode_dense, mode_transposed, mode_dense, -1.0, 1.0);
  return c1;
}

cas_vec casscf_first_order_densities(const cas_vec& C, const cas_vec& C1, const cas_vec& gamma,
                                     const cas_dims& d) {
  const int n = d.n, nc = d.nc, no = d.no;
  // Two packed matrices lie end to end: the core part at 0 and the active part at nn.
  cas_vec out = zeros(2 * d.nn), dense = zeros(i64{n} * n), t = zeros(i64{n} * no);
  // C_core C1_core^T is only half of the change of C_core C_core^T; adding the transpose supplies
  // the other half. Diagonal elements therefore come out as twice dense(m,m).
  mult(dense.data(), core(C, d), core(C1, d), n, nc, n, mode_dense, mode_transposed, mode_dense);
  for (int m = 0; m < n; ++m)
    for (int l = 0; l <= m; ++l)
      out[packed_slot(m, l)] = dense[i64{l} * n + m] + dense[i64{m} * n + l];
  const cas_vec g = unpack(gamma, no);
  // The factor 1/2 puts the active density on the scale of the core one: gamma = 2 on the diagonal
  // gives the same form as a core orbital.
  mult(t.data(), active(C, d), g.data(), n, no, no, mode_dense, mode_dense, mode_dense, 0.5);
  mult(dense.data(), t.data(), active(C1, d), n, no, n, mode_dense, mode_transposed, mode_dense);
  for (int m = 0; m < n; ++m)
    for (int l = 0; l <= m; ++l)
      out[d.nn + packed_slot(m, l)] = dense[i64{l} * n + m] + dense[i64{m} * n + l];
  return out;
}

void casscf_occupied_half(double* w, const double* unfolded, const cas_vec& C, const cas_dims& d,
                          std::span<const int> rows, cas_vec& v) {
  // For pair x the result is a k x N block, element (mn|i l) at i + l k, with i over core and
  // active orbitals. casscf_occupied_coulomb and casscf_occupied_exchange both rely on this
  // layout.
  const int n = d.n, k = d.nc + d.no;
  const i64 nsq = i64{n} * n, nk = i64{n} * k;
  if (k == 0 || rows.empty()) return;
  // The pairs m l (l <= m) of the rows, ascending; W of pair x at x N k.
  std::vector<i64> pairs;
  // rows must be ascending, because the batch loop below relies on sorted pair numbers for its
  // early exits.
  for (const int m : rows)
    for (int l = 0; l <= m; ++l) pairs.push_back(packed_slot(m, l));
  const i64 total = static_cast<i64>(pairs.size());
  // (mn|i l) = sum_s C_si (mn|ls), the pairs in batches of squares (mn|ls) that may span rows:
  // each batch reads every later row of the stored triangle once.
  const i64 batch = std::max<i64>(1, std::min<i64>(total, (i64{1} << 21) / nsq));
  // Every element of a pair's square is written below.
  if (static_cast<i64>(v.size()) < batch * nsq) v.resize(static_cast<std::size_t>(batch * nsq));
  // A batch holds about 2^21 doubles of squares, at least one pair and at most all of them. For N
  // = 100 that is 2097152 / 10000 = 209 pairs. v only grows, so it can be reused between calls.
  for (i64 start = 0; start < total; start += batch) {
    const i64 count = std::min(batch, total - start);
    const i64* mns = pairs.data() + start;
    // Row mn of the stored triangle holds (mn|ls) for ls <= mn; the rest of the pair's row is
    // column mn of the later rows, read for the whole batch at once.
    for (i64 x = 0; x < count; ++x) {
      // Both triangles of the square are written, because the product below reads it as a dense
      // matrix. In a basis with N = 3, pair mn = 2 takes ls = 0 to 2 from this row and ls = 3 to 5
      // from the loop after it.
      const i64 mn = mns[x];
      const double* row = unfolded + packed_slot(mn, 0);
      double* vb = v.data() + x * nsq;
      for (int l = 0, ls = 0; l < n && ls <= mn; ++l)
        for (int s = 0; s <= l && ls <= mn; ++s, ++ls) {
          vb[i64{s} * n + l] = row[ls];
          vb[i64{l} * n + s] = row[ls];
        }
    }
    for (int l = 0, ls = 0; l < n; ++l)
      for (int s = 0; s <= l; ++s, ++ls) {
        // mns[0] is the smallest pair of the batch, so up to it no pair lacks this element and the
        // row need not be touched.
        if (ls <= mns[0]) continue;
        const double* row = unfolded + packed_slot(ls, 0);
        // Stops at the first pair with mn >= ls. The comparison is strict because ls = mn was
        // already copied from the pair's own row.
        for (i64 x = 0; x < count && mns[x] < ls; ++x) {
          double* vb = v.data() + x * nsq;
          vb[i64{s} * n + l] = row[mns[x]];
          vb[i64{l} * n + s] = row[mns[x]];
        }
      }
    // The squares stand side by side as one N x (count N) matrix, so a single product transforms
    // the whole batch.
    mult(w + start * nk, C.data(), v.data(), k, n, static_cast<int>(count * n), mode_transposed,
         mode_dense, mode_dense);
  }
}

void casscf_occupied_coulomb(cas_vec& rnnqq, const double* w, const cas_vec& C, const cas_dims& d,
                             i64 first, i64 last) {
  // w starts at pair first, not at pair 0. Only the columns first to last - 1 of rnnqq are
  // written, so disjoint ranges can be filled independently.
  const int n = d.n, k = d.nc + d.no;
  const i64 nk = i64{n} * k;
  cas_vec block = zeros(i64{k} * k);
  // (mn|ij) = sum_l (mn|i l) C_lj
  for (i64 mn = first; mn < last; ++mn) {
    mult(block.data(), w + (mn - first) * nk, C.data(), k, n, k, mode_dense, mode_dense,
         mode_dense);
    // block is symmetric in i and j up to rounding; the element with i >= j is the one kept.
    for (int i = 0; i < k; ++i)
      for (int j = 0; j <= i; ++j) rnnqq[pair(i, j) * d.nn + mn] = block[i64{j} * k + i];
  }
}

void casscf_occupied_exchange(cas_vec& rnqnq, std::span<const double* const> w, const cas_vec& C,
                              const cas_dims& d, int m, cas_vec& scratch) {
  const int n = d.n, k = d.nc + d.no;
  const i64 nsq = i64{n} * n, nk = i64{n} * k;
  if (k == 0) return;
  // (m i|n j) = sum_l C_li (m l|n j): the N blocks (m l|j n) side by side times the first
  // columns of C.
  scratch.resize(static_cast<std::size_t>(nk * n + nk * k));
  double* g = scratch.data();
  double* r = g + nk * n;
  // w needs N pointers, one for each l, including l > m, where the block is that of pair (l m).
  // The copy makes blocks from different places in memory contiguous, as the product needs them.
  for (int l = 0; l < n; ++l) std::copy_n(w[static_cast<std::size_t>(l)], nk, g + i64{l} * nk);
  mult(r, g, C.data(), static_cast<int>(nk), n, k, mode_dense, mode_dense, mode_dense);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      // r holds (m i|n j) at j + n k in column i, so with i and j fixed the step over n is k. Only
      // row m of each pair block is written.
      double* e = rnqnq.data() + pair(i, j) * nsq + i64{m} * n;
      const double* x = r + i64{i} * nk + j;
      for (int nu = 0; nu < n; ++nu) e[nu] = x[i64{nu} * k];
    }
}

cas_vec casscf_core_fock_two_electron(const cas_vec& rnnqq, const cas_vec& rnqnq,
                                      const cas_dims& d) {
  const int n = d.n;
  const i64 nsq = i64{n} * n;
  // Holds no one-electron part; casscf_active_hamiltonian adds h. Without core orbitals it stays
  // zero.
  cas_vec out = zeros(d.nn);
  for (int c = 0; c < d.nc; ++c) {
    const double* j = rnnqq.data() + pair(c, c) * d.nn;
    const double* x = rnqnq.data() + pair(c, c) * nsq;
    // With both orbitals equal to c the exchange block is symmetric in m and l, so its lower
    // triangle is sufficient.
    for (int m = 0; m < n; ++m)
      for (int l = 0; l <= m; ++l)
        out[packed_slot(m, l)] += 2 * j[packed_slot(m, l)] - x[i64{m} * n + l];
  }
  return out;
}

void casscf_active_pair_blocks(cas_vec& rnnoo, cas_vec& rnono, const cas_vec& rnnqq,
                               const cas_vec& rnqnq, const cas_dims& d) {
  const i64 nsq = i64{d.n} * d.n;
  rnnoo = zeros(d.np * d.nn);
  rnono = zeros(d.np * nsq);
  for (int t = 0; t < d.no; ++t)
    for (int u = 0; u <= t; ++u) {
      // Active orbital t is occupied orbital nc + t. With nc = 2 the active pair (1,0) is the
      // occupied pair (3,2), so block 3*4/2 + 2 = 8 is copied to block 1.
      const i64 q = pair(d.nc + t, d.nc + u), p = pair(t, u);
      std::copy_n(rnnqq.begin() + q * d.nn, d.nn, rnnoo.begin() + p * d.nn);
      std::copy_n(rnqnq.begin() + q * nsq, nsq, rnono.begin() + p * nsq);
    }
}

cas_vec casscf_fock_columns(const cas_vec& g1, const cas_vec& C, const cas_dims& d) {
  const int n = d.n, nc = d.nc, no = d.no;
  cas_vec out = zeros(i64{n} * (nc + no)), sum = zeros(d.nn);
  // Core columns feel the change of both densities, while the active columns take only the core
  // density's G, because their one-electron part is built on F^I.
  for (i64 k = 0; k < d.nn; ++k) sum[k] = g1[k] + g1[d.nn + k];
  mult(out.data(), sum.data(), core(C, d), n, n, nc, mode_packed, mode_dense, mode_dense);
  mult(out.data() + i64{n} * nc, g1.data(), active(C, d), n, n, no, mode_packed, mode_dense,
       mode_dense);
  return out;
}

std::vector<std::pair<int, int>> casscf_fock_column_blocks(const cas_dims& d) {
  std::vector<std::pair<int, int>> out;
  // Lists the pairs with at least one core orbital, since two active orbitals do not couple here.
  // For nc = 2 and no = 2 there are 1 + 2 + 2 + 2 = 7 pairs; without a core the list is empty.
  for (int i = 0; i < d.nc + d.no; ++i)
    for (int j = 0; j <= std::min(i, d.nc - 1); ++j) out.emplace_back(i, j);
  return out;
}

cas_vec casscf_first_order_fock_blocks(const cas_vec& rnnqq, const cas_vec& rnqnq,
                                       const cas_vec& C1, const cas_vec& gamma,
                                       const cas_vec& rotation, const cas_dims& d, int part,
                                       int parts) {
  const int n = d.n, nc = d.nc, no = d.no, k = nc + no;
  const i64 nsq = i64{n} * n;
  // y_c = C1_c (in the orbitals B: C1_core R^T), then y_t = 1/2 sum_u C1_u gamma_ut.
  cas_vec y = zeros(i64{n} * k);
  if (rotation.empty())
    std::copy_n(C1.begin(), i64{n} * nc, y.begin());
  else
    mult(y.data(), C1.data(), rotation.data(), n, nc, nc, mode_dense, mode_transposed, mode_dense);
  const cas_vec g = unpack(gamma, no);
  mult(y.data() + i64{n} * nc, active(C1, d), g.data(), n, no, no, mode_dense, mode_dense,
       mode_dense, 0.5);
  // out_q += (4 (m q|n s) - (m s|n q) - (mn|qs)) y_s for s in the core, and for s active when q
  // is core: every pair i >= j with j in the core, in both directions (once for i = j). Each
  // block is read once: E = (m i|n j) at m N + n, so that (m i|n j) y_j is E's rows dotted with
  // y_j and (m j|n i) y_i is the sum of its rows scaled by y_i.
  const std::vector<std::pair<int, int>> blocks = casscf_fock_column_blocks(d);
  // Every pair has its own 2 N slots, N for column i and N for column j. Shares leave the slots of
  // other parts zero, so adding the terms later in list order gives a sum that does not depend on
  // parts.
  cas_vec out = zeros(static_cast<i64>(blocks.size()) * 2 * n);
  // Deals the pairs out in turn: of 7 pairs, part 1 of 3 computes pairs 1 and 4.
  for (std::size_t t = static_cast<std::size_t>(part); t < blocks.size();
       t += static_cast<std::size_t>(parts)) {
    const auto [i, j] = blocks[t];
    const double* e = rnqnq.data() + pair(i, j) * nsq;
    const double* pp = rnnqq.data() + pair(i, j) * d.nn;
    const double *yi = y.data() + i64{i} * n, *yj = y.data() + i64{j} * n;
    double* oi = out.data() + static_cast<i64>(t) * 2 * n;
    double* oj = oi + n;
    // For i = j both directions are the same term, which must count once; the second half of the
    // slot then stays zero.
    const bool both = i != j;
    for (int m = 0; m < n; ++m) {
      const double* row = e + i64{m} * n;
      const double* prow = pp + packed_slot(m, 0);
      double a = 0, b = 0;
      for (int nu = 0; nu < n; ++nu) a += row[nu] * yj[nu];
      // In direction i the rows of E dotted with y_j give the Coulomb term, hence the factor 4,
      // and the scaled rows give an exchange term. In direction j the roles are reversed: scaled
      // rows carry the 4 and the dot product is subtracted.
      oi[m] += 4 * a;
      const double sj = yj[m], si = yi[m];
      for (int nu = 0; nu < n; ++nu) oi[nu] -= sj * row[nu];
      // (mn|ij) packed: row m up to the diagonal, the rest by symmetry.
      double c = 0, cc = 0;
      for (int nu = 0; nu < m; ++nu) {
        c += prow[nu] * yj[nu];
        oi[nu] -= prow[nu] * sj;
      }
      // The diagonal element of (mn|ij) belongs to both triangles but may enter once, so it is
      // added outside the loop.
      oi[m] -= c + prow[m] * sj;
      if (!both) continue;
      for (int nu = 0; nu < n; ++nu) b += row[nu] * yi[nu];
      oj[m] -= b;
      for (int nu = 0; nu < n; ++nu) oj[nu] += 4 * si * row[nu];
      for (int nu = 0; nu < m; ++nu) {
        cc += prow[nu] * yi[nu];
        oj[nu] -= prow[nu] * si;
      }
      oj[m] -= cc + prow[m] * si;
    }
  }
  return out;
}

cas_vec casscf_first_order_fock_sum(const cas_vec& blocks, const cas_vec& rotation,
                                    const cas_dims& d) {
  const int n = d.n, nc = d.nc, k = d.nc + d.no;
  cas_vec out = zeros(i64{n} * k);
  const std::vector<std::pair<int, int>> list = casscf_fock_column_blocks(d);
  // The order of this loop is part of the result: floating-point sums depend on it, so it must
  // stay the list order.
  for (std::size_t t = 0; t < list.size(); ++t) {
    const auto [i, j] = list[t];
    const double* oi = blocks.data() + static_cast<i64>(t) * 2 * n;
    for (int m = 0; m < n; ++m) out[i64{i} * n + m] += oi[m];
    if (i == j) continue;
    for (int m = 0; m < n; ++m) out[i64{j} * n + m] += oi[n + m];
  }
  if (!rotation.empty()) { // G C_core = (G B) R
    // The product cannot read and write the same columns, so G B is copied first. Active columns
    // were not turned and stay as summed.
    const cas_vec b(out.begin(), out.begin() + i64{n} * nc);
    mult(out.data(), b.data(), rotation.data(), n, nc, nc, mode_dense, mode_dense, mode_dense);
  }
  return out;
}

cas_vec casscf_first_order_fock_columns(const cas_vec& rnnqq, const cas_vec& rnqnq,
                                        const cas_vec& C1, const cas_vec& gamma,
                                        const cas_vec& rotation, const cas_dims& d) {
  // One part out of one means all pairs are computed here; the layout is that of
  // casscf_fock_columns, N x (Nc + No).
  return casscf_first_order_fock_sum(
      casscf_first_order_fock_blocks(rnnqq, rnqnq, C1, gamma, rotation, d, 0, 1), rotation, d);
}

cas_vec casscf_core_rotation(const cas_vec& s, const cas_vec& B, const cas_vec& C,
                             const cas_dims& d) {
  const int n = d.n, nc = d.nc;
  // R = B_core^T S C_core. It satisfies C_core = B_core R only if B is orthonormal in the metric s
  // and both sets span the same core space.
  cas_vec sc = zeros(i64{n} * nc), out = zeros(i64{nc} * nc);
  mult(sc.data(), s.data(), core(C, d), n, n, nc, mode_packed, mode_dense, mode_dense);
  mult(out.data(), core(B, d), sc.data(), nc, n, nc, mode_transposed, mode_dense, mode_dense);
  return out;
}

cas_vec casscf_first_order_hamiltonian(const cas_vec& fock_i, const cas_vec& g1, const cas_vec& C,
                                       const cas_vec& C1, const cas_dims& d) {
  const int n = d.n, no = d.no;
  cas_vec t = zeros(i64{n} * no), dense = zeros(i64{no} * no), out = zeros(d.np);
  mult(t.data(), fock_i.data(), active(C1, d), n, n, no, mode_packed, mode_dense, mode_dense);
  mult(dense.data(), active(C, d), t.data(), no, n, no, mode_transposed, mode_dense, mode_dense);
  // The factor 1/2 offsets the symmetrisation below, which would otherwise count the symmetric G
  // term twice; the C1 term needs both halves as they are. g1 is the column array of
  // casscf_fock_columns, not the packed matrices.
  mult(dense.data(), active(C, d), g1.data() + i64{n} * d.nc, no, n, no, mode_transposed,
       mode_dense, mode_dense, 0.5, 1.0);
  for (int i = 0; i < no; ++i)
    for (int j = 0; j <= i; ++j) out[pair(i, j)] = dense[i64{j} * no + i] + dense[i64{i} * no + j];
  return out;
}

cas_vec casscf_first_order_mixed_integrals(const cas_vec& rnnoo, const cas_vec& rnono,
                                           const cas_vec& C1, const cas_dims& d) {
  const int n = d.n, no = d.no;
  cas_vec out = zeros(d.np * no * n);
  // Differentiates (m r|pq) in r, p and q; m is an AO index and has no first-order change.
  const double* c1t = active(C1, d);
  for (int p = 0; p < no; ++p)
    for (int q = 0; q <= p; ++q) {
      const i64 pq = pair(p, q);
      double* block = out.data() + pq * no * n;
      // (m r'|pq)
      mult(block, rnnoo.data() + pq * d.nn, c1t, n, n, no, mode_packed, mode_dense, mode_dense);
      // (m r|p'q) + (m r|pq') = sum_n (m r|n q) C1_np + (m r|n p) C1_nq
      for (int r = 0; r < no; ++r) {
        double* col = block + i64{r} * n;
        for (int m = 0; m < n; ++m) {
          // For p = q the two terms are equal and both are needed, being the derivatives of the
          // two factors.
          double s = 0;
          for (int l = 0; l < n; ++l)
            s += exchange(rnono, r, q, m, l, d) * c1t[i64{p} * n + l] +
                 exchange(rnono, r, p, m, l, d) * c1t[i64{q} * n + l];
          col[m] += s;
        }
      }
    }
  return out;
}

cas_vec casscf_first_order_active_integrals(const cas_vec& rnooo, const cas_vec& C1,
                                            const cas_dims& d) {
  const int n = d.n, no = d.no;
  const double* c1t = active(C1, d);
  // t(ij, kl) = (i'j|kl) = sum_m C1_mi (m j|kl)
  cas_vec t = zeros(i64{no} * no * d.np);
  for (i64 kl = 0; kl < d.np; ++kl)
    mult(t.data() + kl * no * no, c1t, rnooo.data() + kl * no * n, no, n, no, mode_transposed,
         mode_dense, mode_dense);
  // Reads (i'j|kl), where the primed index is the first one; i and j are therefore not
  // interchangeable here.
  const auto prime = [&](int i, int j, i64 kl) { return t[kl * no * no + i64{j} * no + i]; };
  cas_vec out = zeros(d.npp);
  for (int i = 0; i < no; ++i)
    for (int j = 0; j <= i; ++j)
      for (int k = 0; k < no; ++k)
        for (int l = 0; l <= k; ++l) {
          const i64 ij = pair(i, j), kl = pair(k, l);
          if (kl > ij) continue;
          // One term for each of the four indices that can carry the change, using (ij|kl) =
          // (kl|ij) for the last two. When all indices are equal the sum is 4 (i'i|ii), as for the
          // derivative of a fourth power.
          out[pair(ij, kl)] = prime(i, j, kl) + prime(j, i, kl) + prime(k, l, ij) + prime(l, k, ij);
        }
  return out;
}

cas_vec casscf_first_order_generalized_fock(const cas_vec& fock_i, const cas_vec& f,
                                            const cas_vec& g1, const cas_vec& fa1, const cas_vec& C,
                                            const cas_vec& C1, const cas_vec& gamma,
                                            const cas_vec& gamma1, const cas_vec& rnooo,
                                            const cas_vec& r1nooo, const cas_vec& pi,
                                            const cas_vec& pi1, const cas_dims& d) {
  const int n = d.n, nc = d.nc, no = d.no;
  cas_vec out = zeros(i64{n} * (nc + no));
  // Core columns: F C1_core + (G(D1a) + G(D1b) + F^A[gamma1]) C_core.
  std::copy(g1.begin(), g1.begin() + i64{n} * nc, out.begin());
  mult(out.data(), f.data(), core(C1, d), n, n, nc, mode_packed, mode_dense, mode_dense, 1.0, 1.0);
  mult(out.data(), fa1.data(), core(C, d), n, n, nc, mode_packed, mode_dense, mode_dense, 1.0, 1.0);
  // Active columns.
  double* gact = out.data() + i64{n} * nc;
  // t collects the full first-order change of F^I C_act: the G part from g1 plus F^I C1_act.
  cas_vec t(g1.begin() + i64{n} * nc, g1.begin() + i64{n} * (nc + no));
  mult(t.data(), fock_i.data(), active(C1, d), n, n, no, mode_packed, mode_dense, mode_dense, 1.0,
       1.0);
  const cas_vec g = unpack(gamma, no), g1d = unpack(gamma1, no);
  mult(gact, t.data(), g.data(), n, no, no, mode_dense, mode_dense, mode_dense, 0.5);
  // t is reused and overwritten here, so the product with gamma must have been taken before. The
  // terms with gamma1, pi1 and fa1 are the CI response; passing them as zeros holds the CI fixed.
  mult(t.data(), fock_i.data(), active(C, d), n, n, no, mode_packed, mode_dense, mode_dense);
  mult(gact, t.data(), g1d.data(), n, no, no, mode_dense, mode_dense, mode_dense, 0.5, 1.0);
  // Product rule for the two-electron part: changed integrals with pi, then unchanged integrals
  // with pi1.
  casscf_generalized_fock_two_electron(gact, r1nooo, pi, d);
  casscf_generalized_fock_two_electron(gact, rnooo, pi1, d);
  return out;
}

cas_vec casscf_hessian_vector(const cas_vec& gno, const cas_vec& g1no, const cas_vec& C,
                              const cas_vec& C1, const cas_dims& d) {
  const int n = d.n, nc = d.nc, no = d.no, nv = d.nv;
  cas_vec y = zeros(d.nx);
  double* tc = y.data();
  double* ac = tc + i64{no} * nc;
  double* at = ac + i64{nv} * nc;
  const double* gc = gno.data();
  const double* ga = gno.data() + i64{n} * nc;
  const double* g1c = g1no.data();
  const double* g1a = g1no.data() + i64{n} * nc;
  const auto tn = mode_transposed, dn = mode_dense;
  // Each gradient product is differentiated by the product rule, once with C1 and the zeroth-order
  // columns gno and once with C and the first-order columns g1no. Signs follow g(t,c) = C_t^T F
  // C_c - G_t^T C_c, so gno must include the core columns set by casscf_orbital_gradient.
  mult(tc, active(C1, d), gc, no, n, nc, tn, dn, dn, 1.0, 1.0);
  mult(tc, ga, core(C1, d), no, n, nc, tn, dn, dn, -1.0, 1.0);
  mult(tc, active(C, d), g1c, no, n, nc, tn, dn, dn, 1.0, 1.0);
  mult(tc, g1a, core(C, d), no, n, nc, tn, dn, dn, -1.0, 1.0);
  mult(ac, virt(C1, d), gc, nv, n, nc, tn, dn, dn, 1.0, 1.0);
  mult(ac, virt(C, d), g1c, nv, n, nc, tn, dn, dn, 1.0, 1.0);
  mult(at, virt(C1, d), ga, nv, n, no, tn, dn, dn, 1.0, 1.0);
  mult(at, virt(C, d), g1a, nv, n, no, tn, dn, dn, 1.0, 1.0);
  return y;
}

cas_vec casscf_total_density(const cas_vec& C, const cas_vec& gamma, const cas_dims& d) {
  const int n = d.n, nc = d.nc, no = d.no;
  cas_vec out = zeros(d.nn), t = zeros(i64{n} * no);
  // Core orbitals hold two electrons each, hence the factor 2; gamma already carries the
  // occupations of the active part and enters unscaled.
  mult(out.data(), core(C, d), core(C, d), n, nc, n, mode_dense, mode_transposed, mode_packed, 2.0);
  const cas_vec g = unpack(gamma, no);
  mult(t.data(), active(C, d), g.data(), n, no, no, mode_dense, mode_dense, mode_dense);
  mult(out.data(), t.data(), active(C, d), n, no, n, mode_dense, mode_transposed, mode_packed, 1.0,
       1.0);
  return out;
}

cas_vec casscf_energy_weighted_density(const cas_vec& gno, const cas_vec& C, const cas_dims& d) {
  const int n = d.n, k = d.nc + d.no;
  cas_vec m = zeros(i64{k} * k), sym = zeros(i64{k} * k), t = zeros(i64{n} * k), out = zeros(d.nn);
  // m holds C_p^T G_q over core and active orbitals only. Where the active-core gradient vanishes,
  // the active-core part of m is already symmetric.
  mult(m.data(), C.data(), gno.data(), k, n, k, mode_transposed, mode_dense, mode_dense);
  for (int p = 0; p < k; ++p)
    for (int q = 0; q < k; ++q) sym[i64{q} * k + p] = -(m[i64{q} * k + p] + m[i64{p} * k + q]);
  mult(t.data(), C.data(), sym.data(), n, k, k, mode_dense, mode_dense, mode_dense);
  mult(out.data(), t.data(), C.data(), n, k, n, mode_dense, mode_transposed, mode_packed);
  return out;
}

} // namespace molvane
