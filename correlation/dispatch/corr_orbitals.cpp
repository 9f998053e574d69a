/*
 * Builds and reshapes orbital records for the correlated methods: overlap roots, core-first
 * ordering, natural orbitals, exponential rotations and a virtual space split by a second basis,
 * plus traces and the spin expectation value. The functions share no state beyond the named
 * records of the store. In the usual pattern node 0 reads the inputs into one work array, every
 * node takes part in the products and eigenproblems, and node 0 writes the results. Returns and
 * stops ahead of a collective call therefore rest on arguments or broadcast numbers, so that the
 * nodes stay in step. Dense matrices are column-major with one orbital per column, and record
 * offsets count bytes, 8 per double.
 */
#include "correlation/dispatch/corr_orbitals.h"

#include "correlation/relax/semicanonical.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Relative size below which an overlap eigenvalue is taken as zero.
constexpr double zero_eigenvalue = 1e-14;

// Stops all nodes with `what` and the eigenvalue when `smallest` is not positive beyond the
// rounding of `largest` (the same on every node).
void stop_unless_positive(double smallest, double largest, const char* what) {
  // The limit grows with `largest` but does not fall below 1e-14: 5 gives 5e-14, 0.3 gives 1e-14.
  // A NaN eigenvalue fails the comparison and so stops the run too.
  if (smallest > zero_eigenvalue * std::max(largest, 1.0)) return;
  char text[200];
  // `what` is itself the printf format, so it must hold exactly one floating-point conversion.
  std::snprintf(text, sizeof text, what, smallest);
  mp_fatal_collective(text);
}

} // namespace

// One eigenproblem S = U L U^T yields both roots: S^-1/2 from the scaled eigenvectors, then S^1/2
// as S times S^-1/2. The record `out` holds S^1/2 first and S^-1/2 from byte 8 P on.
void corr_overlap_roots(std::string_view S, std::string_view out, int n) {
  const i64 P = packed_size(n), nn = i64{n} * n;
  mem_array<double> work(3 * P + nn + n);
  double *s = work.data(), *a = s + P, *b = a + P, *u = b + P, *lambda = u + nn;
  if (mp_master()) {
    dic_read(S, 0, s, 8 * P);
    // The eigenproblem gets a copy because s is needed again for the product that gives S^1/2.
    vec_copy(a, s, P);
  }
  eigen(a, u, lambda, n);
  double smallest = mp_master() ? lambda[0] : 0.0, largest = mp_master() ? lambda[n - 1] : 0.0;
  // Without these broadcasts the other nodes would test the zeros set above and stop while node 0
  // goes on.
  mp_bcast(&smallest, 1);
  mp_bcast(&largest, 1);
  if (mp_master()) {
    std::printf(" s=%7.1e\n", smallest);
    std::fflush(stdout);
  }
  // Zero within the rounding of the eigen-solver counts as zero.
  stop_unless_positive(smallest, largest,
                       "\n the overlap matrix is singular (smallest eigenvalue %.3e): the basis "
                       "functions are linearly dependent\n");
  // Each vector enters U U^T twice, so each side carries half the exponent: an eigenvalue of 16
  // gives the factor 0.5, and the product carries 0.25 = 16^-1/2. The check above has to come
  // first, since zero or a negative eigenvalue would give infinity or NaN here.
  if (mp_master())
    for (int k = 0; k < n; ++k) vec_scale(u + i64{k} * n, std::pow(lambda[k], -0.25), n);
  mat_mult(u, u, a, n, n, n, mode_dense, mode_transposed, mode_packed, 1.0, 0.0); // S^-1/2
  mat_mult(s, a, b, n, n, n, mode_packed, mode_packed, mode_packed, 1.0, 0.0);    // S^1/2
  if (mp_master()) {
    dic_alloc(out, 16 * P);
    dic_write(out, 0, b, 8 * P);
    dic_write(out, 8 * P, a, 8 * P);
  }
}

// Sets values[i] = Tr(X_a Y_i) for i < count, where X_a is the packed matrix number a of X and the
// Y_i are read from the start of Y. The other nodes leave `values` untouched, so a caller that
// needs the numbers there must broadcast them. The span needs room for count entries.
void packed_expectation_values(std::string_view X, std::string_view Y, std::span<double> values,
                               int a, int count, int n) {
  if (!mp_master()) return;
  const i64 P = packed_size(n);
  mem_array<double> work(2 * P);
  dic_read(X, 8 * P * a, work.data(), 8 * P);
  for (int i = 0; i < count; ++i) {
    dic_read(Y, 8 * P * i, work.data() + P, 8 * P);
    values[static_cast<std::size_t>(i)] = mat_trace_product(work.data(), work.data() + P, n, 0, 0);
  }
}

// Finds the occupied orbitals by their overlap with the atomic core orbitals, not by their energy,
// and moves them to the front. Orbitals beyond nocc keep their place. The energies move with their
// orbitals, so they need not ascend afterwards.
void corr_reorder_core_orbitals(std::string_view S, std::string_view Ccore, std::string_view Cmo,
                                std::string_view e, int n, int ncore, int nocc) {
  if (ncore == 0) return;
  if (ncore > nocc) {
    char text[120];
    std::snprintf(text, sizeof text, "\n cannot put %d core orbitals first: %d occupied orbitals\n",
                  ncore, nocc);
    mp_fatal_collective(text);
  }
  // More frozen orbitals than the atoms' core orbitals: the atomic ones are matched, the rest
  // stay in their order (the lowest of the canonical occupied orbitals).
  int available = 0;
  // Each core orbital takes n doubles: with n = 10, a record of 240 bytes holds 3 orbitals, and a
  // larger ncore is cut to 3.
  if (mp_master()) available = static_cast<int>(dic_size(Ccore) / (8 * i64{n}));
  mp_bcast(&available, 1);
  ncore = std::min(ncore, available);
  if (ncore == 0) return;
  const i64 P = packed_size(n);
  mem_array<double> work(P + 2 * i64{n} * ncore + i64{n} * nocc + i64{ncore} * nocc + nocc);
  double *s = work.data(), *core = s + P, *x = core + i64{n} * ncore, *c = x + i64{n} * ncore,
         *w = c + i64{n} * nocc, *energies = w + i64{ncore} * nocc;
  if (mp_master()) {
    dic_read(S, 0, s, 8 * P);
    dic_read(Ccore, 0, core, 8 * i64{n} * ncore);
    dic_read(Cmo, 0, c, 8 * i64{n} * nocc);
    dic_read(e, 0, energies, 8 * i64{nocc});
  }
  mat_mult(s, core, x, n, n, ncore, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  // w has ncore rows and nocc columns; column i holds the overlaps of occupied orbital i with
  // every core orbital.
  mat_mult(x, c, w, ncore, n, nocc, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  if (!mp_master()) return;

  // Summing squares makes the weight independent of orbital signs and of which core orbital is
  // matched.
  std::vector<double> weight(static_cast<std::size_t>(nocc), 0.0);
  for (int i = 0; i < nocc; ++i)
    for (int k = 0; k < ncore; ++k) weight[i] += w[i64{i} * ncore + k] * w[i64{i} * ncore + k];
  std::vector<int> index(static_cast<std::size_t>(nocc));
  vec_sort_index_desc(weight.data(), index.data(), nocc);
  std::vector<char> marked(static_cast<std::size_t>(nocc), 0);
  // Weights 0.1, 0.9, 0.0, 0.95 with ncore = 2 mark orbitals 1 and 3; the two passes below then
  // give the order 1, 3, 0, 2, so each group keeps its former sequence.
  for (int k = 0; k < ncore; ++k) marked[static_cast<std::size_t>(index[k])] = 1;
  std::vector<int> order;
  for (const int pass : {1, 0})
    for (int i = 0; i < nocc; ++i)
      if (marked[static_cast<std::size_t>(i)] == pass) order.push_back(i);

  // The permuted columns need their own buffer, since moving them within c would overwrite columns
  // still to be read.
  std::vector<double> columns(static_cast<std::size_t>(n) * nocc), sorted(nocc);
  for (int j = 0; j < nocc; ++j) {
    vec_copy(columns.data() + i64{j} * n, c + i64{order[j]} * n, n);
    sorted[static_cast<std::size_t>(j)] = energies[order[j]];
  }
  dic_write(Cmo, 0, columns.data(), 8 * i64{n} * nocc);
  dic_write(e, 0, sorted.data(), 8 * i64{nocc});
}

// Diagonalizes the density in the basis of the orbitals Cmo and transforms the eigenvectors back
// as C U. The eigenvalues are occupation numbers only if Cmo holds n columns orthonormal over S. A
// non-empty D2 is added to D first, for example to join two spin densities.
void corr_natural_orbitals(std::string_view D, std::string_view D2, std::string_view S,
                           std::string_view Cmo, std::string_view Cout,
                           std::string_view occupations, int n) {
  const i64 P = packed_size(n), nn = i64{n} * n;
  mem_array<double> work(3 * P + 3 * nn + n);
  double *d = work.data(), *s = d + P, *x = s + P, *c = x + P, *z = c + nn, *u = z + nn,
         *occ = u + nn;
  if (mp_master()) {
    dic_read(D, 0, d, 8 * P);
    if (!D2.empty()) {
      dic_read(D2, 0, x, 8 * P);
      vec_axpy(d, x, 1.0, P);
    }
    dic_read(S, 0, s, 8 * P);
    dic_read(Cmo, 0, c, 8 * nn);
  }
  // The density in the orbital basis: C^T S D S C.
  mat_mult(d, s, z, n, n, n, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
  // D S is not symmetric and needs the dense z, while S D S is symmetric and fits the packed x.
  mat_mult(s, z, x, n, n, n, mode_packed, mode_dense, mode_packed, 1.0, 0.0);
  mat_mult(x, c, z, n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(c, z, x, n, n, n, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
  eigen(x, u, occ, n);
  if (mp_master()) { // largest occupation first
    // The eigenvalues arrive in ascending order, so vectors and occupations are mirrored together;
    // for odd n the middle pair stays put.
    for (int k = 0; k < n / 2; ++k) {
      vec_swap(u + i64{k} * n, u + i64{n - 1 - k} * n, n);
      std::swap(occ[k], occ[n - 1 - k]);
    }
  }
  mat_mult(c, u, z, n, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  if (mp_master()) {
    dic_write(Cout, 0, z, 8 * nn);
    dic_write(occupations, 0, occ, 8 * i64{n});
  }
}

// Computes (na - nb)^2/4 + (na + nb)/2 minus the sum of squared alpha-beta overlaps. For na = 2,
// nb = 1 the first part is 1.75; a beta orbital lying wholly in the alpha space subtracts 1 and
// leaves 0.75, the value of a pure doublet. Node 0 gets the result, the others 0.
double corr_spin_squared(std::string_view S, std::string_view Ca, std::string_view Cb, int n,
                         int na, int nb) {
  const double exact = 0.25 * (na - nb) * (na - nb) + 0.5 * (na + nb);
  // With one spin empty there are no overlaps to subtract, and the products with a zero dimension
  // are avoided.
  if (na == 0 || nb == 0) return mp_master() ? exact : 0.0;
  const i64 P = packed_size(n);
  mem_array<double> work(P + 2 * i64{n} * nb + i64{n} * na + i64{na} * nb);
  double *s = work.data(), *cb = s + P, *x = cb + i64{n} * nb, *ca = x + i64{n} * nb,
         *y = ca + i64{n} * na;
  if (mp_master()) {
    dic_read(S, 0, s, 8 * P);
    dic_read(Ca, 0, ca, 8 * i64{n} * na);
    dic_read(Cb, 0, cb, 8 * i64{n} * nb);
  }
  mat_mult(s, cb, x, n, n, nb, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(ca, x, y, na, n, nb, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  if (!mp_master()) return 0.0;
  return exact - vec_dot(y, y, i64{na} * nb);
}

// Writes C exp(K) for an antisymmetric K assembled from three blocks. K^2 is symmetric, so K^2 = V
// L V^T needs only the real eigen-solver, and exp(K) = V c V^T + K V d V^T with c = cosh(sqrt(L))
// and d = sinh(sqrt(L))/sqrt(L). As exp(K) is orthogonal, orthonormal input orbitals stay
// orthonormal.
void corr_rotate_orbitals(std::string_view out, std::string_view in, std::string_view Koc,
                          std::string_view Kvc, std::string_view Kvo, int n, int nc, int no,
                          int nv) {
  if (nc + no + nv != n)
    mp_fatal_collective("\n orbital rotation: %d + %d + %d orbitals in blocks, %d in all\n", nc, no,
                        nv, n);
  const i64 nn = i64{n} * n, P = packed_size(n);
  mem_array<double> work(4 * nn + P + n);
  double *k = work.data(), *v = k + nn, *f = v + nn, *c = f + nn, *a = c + nn, *lambda = a + P;
  if (mp_master()) {
    vec_fill(k, 0.0, nn);
    // Block (rows first.., columns from..) of K from a column-major rows x columns record.
    std::vector<double> block;
    const auto put = [&](std::string_view name, int first, int rows, int from, int columns) {
      // An empty name stands for a zero block, since k was cleared beforehand.
      if (name.empty() || rows == 0 || columns == 0) return;
      block.resize(std::size_t(rows) * columns);
      dic_read(name, 0, block.data(), 8 * i64{rows} * columns);
      for (int q = 0; q < columns; ++q)
        for (int p = 0; p < rows; ++p) {
          const double x = block[std::size_t(q) * rows + p];
          k[i64{from + q} * n + first + p] = x;  // K[first + p][from + q]
          // The mirrored element with opposite sign keeps K antisymmetric; without it exp(K) would
          // not be orthogonal.
          k[i64{first + p} * n + from + q] = -x; // K[from + q][first + p]
        }
    };
    // With nc = 1, no = 2, nv = 3 the last of these calls fills rows 3 to 5 of columns 1 and 2.
    put(Koc, nc, no, 0, nc);
    put(Kvc, nc + no, nv, 0, nc);
    put(Kvo, nc + no, nv, nc, no);
  }
  mat_mult(k, k, a, n, n, n, mode_dense, mode_dense, mode_packed, 1.0, 0.0);
  eigen(a, v, lambda, n);
  mat_mult(k, v, f, n, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  if (mp_master()) {
    for (int j = 0; j < n; ++j) {
      // A plane rotation by the angle t has l = -t^2, which gives the factors cos t and sin t / t
      // below.
      const double l = lambda[j], s = std::sqrt(std::abs(l));
      double cj = 0, dj = 0;
      // The quotient would be 0/0 at l = 0, so the series takes over; at |l| = 1e-8 the first
      // dropped term, l^2/24, is about 4e-18, below double rounding.
      if (std::abs(l) <= 1e-8) {
        cj = 1 + l / 2, dj = 1 + l / 6;
      } else if (l > 0) {
        cj = std::cosh(s), dj = std::sinh(s) / s;
      } else {
        cj = std::cos(s), dj = std::sin(s) / s;
      }
      double *fj = f + i64{j} * n, *vj = v + i64{j} * n;
      // f holds K V, so column j becomes d K v_j + c v_j, and the product with V^T below completes
      // exp(K).
      vec_scale(fj, dj, n);
      vec_axpy(fj, vj, cj, n);
    }
  }
  mat_mult(f, v, k, n, n, n, mode_dense, mode_transposed, mode_dense, 1.0, 0.0); // exp(K)
  if (mp_master()) dic_read(in, 0, c, 8 * nn);
  mat_mult(c, k, f, n, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  if (mp_master()) dic_write(out, 0, f, 8 * nn);
}

// Does no work of its own, so a change to semicanonicalize_block changes this result too.
void corr_subspace_diagonalization(std::string_view M, std::string_view V, std::string_view values,
                                   int a, int b) {
  semicanonicalize_block(M, V, {}, values, a, b, a - b, "Diagonalization");
}

// Splits the virtual orbitals into the nu = m - nocc directions that the second basis spans best
// (the v space) and the remainder (the u space), and makes F diagonal within each. With n = 10,
// nocc = 3, m = 7 the record `out` holds the occupied orbitals in columns 0 to 2, the v space in 3
// to 6 and the u space in 7 to 9.
void corr_second_virtual_space(std::string_view out, std::string_view Cmo, std::string_view F,
                               std::string_view Sfp, std::string_view Spp, int nocc, int n, int m) {
  const int nv = n - nocc, nu = m - nocc;
  if (nocc < 0 || nu < 0 || nu > nv)
    mp_fatal_collective("\n the second basis (" + std::to_string(m) +
                        " functions) must hold between the " + std::to_string(nocc) +
                        " occupied orbitals and all " + std::to_string(n) + " orbitals\n");
  const i64 nn = i64{n} * n, nm = i64{n} * m, mm = i64{m} * m, vm = i64{nv} * m;
  const i64 vu = i64{nv} * nu, vv = i64{nv} * nv, nvv = i64{n} * nv;
  mem_array<double> work(nn + packed_size(n) + 2 * nm + packed_size(m) + 2 * mm + m + vm + 2 * vu +
                         i64{nu} * nu + packed_size(nv) + 3 * vv + nv + nvv);
  double *c = work.data(), *f = c + nn, *sfp = f + packed_size(n), *x = sfp + nm, *spp = x + nm,
         *q = spp + packed_size(m), *r = q + mm, *lambda = r + mm, *b = lambda + m, *t = b + vm,
         *r1 = t + vu, *w2 = r1 + vu, *g = w2 + i64{nu} * nu, *z = g + packed_size(nv), *d = z + vv,
         *tz = d + vv, *e = tz + vv, *cv = e + nv;
  const double* v = c + i64{n} * nocc; // the virtual orbitals of Cmo
  const bool master = mp_master();
  if (master) {
    dic_read(Cmo, 0, c, 8 * nn);
    dic_read(F, 0, f, 8 * packed_size(n));
    dic_read(Sfp, 0, sfp, 8 * nm);
    dic_read(Spp, 0, spp, 8 * packed_size(m));
    // The occupied orbitals go out unchanged before the return for nv = 0, so the record is
    // complete in that case too.
    dic_write(out, 0, c, 8 * i64{n} * nocc);
  }
  if (nv == 0) return;
  // An orthonormal basis of the second basis: its overlap's eigenvectors over |q|^1/2.
  eigen(spp, q, lambda, m);
  double ends[2] = {master ? lambda[0] : 0.0, master ? lambda[m - 1] : 0.0};
  mp_bcast(ends, 2);
  stop_unless_positive(ends[0], ends[1],
                       "\n the overlap matrix of the second basis is singular (smallest "
                       "eigenvalue %.3e): its functions are linearly dependent\n");
  if (master)
    for (int k = 0; k < m; ++k) vec_scale(q + i64{k} * m, 1.0 / std::sqrt(std::fabs(lambda[k])), m);
  // B = V^T Sfp Q; the nu directions of the virtual space it spans best, orthonormal: T.
  mat_mult(sfp, q, x, n, m, m, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(v, x, b, nv, n, m, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  // The eigenvalues of B^T B are squared overlaps between the two spaces: near 1 for a direction
  // that both contain, near 0 for one that the virtual space lacks.
  mat_mult(b, b, spp, m, nv, m, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
  eigen(spp, r, lambda, m);
  if (nu > 0) {
    // Eigenvalues ascend, so the nu largest start at m - nu; the smallest of them is tested
    // because its root is a divisor below.
    ends[0] = master ? lambda[m - nu] : 0.0, ends[1] = master ? lambda[m - 1] : 0.0;
    mp_bcast(ends, 2);
    stop_unless_positive(ends[0], ends[1],
                         "\n the second basis does not span as many virtual directions as it has "
                         "functions beyond the occupied orbitals (eigenvalue %.3e)\n");
  }
  if (master) // the largest eigenvalues first, each vector over its root
    for (int k = 0; k < nu; ++k) {
      const int from = m - 1 - k;
      // q can be overwritten here, as its former contents already went into x and B.
      vec_copy(q + i64{k} * m, r + i64{from} * m, m);
      vec_scale(q + i64{k} * m, 1.0 / std::sqrt(std::fabs(lambda[from])), m);
    }
  if (nu > 0) mat_mult(b, q, t, nv, m, nu, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  // G = V^T F V less its couplings between the v space (P = T T^T) and the rest:
  // R1 = G T - T (T^T G T), G := G - T R1^T - R1 T^T = PGP + (1 - P) G (1 - P).
  mat_mult(f, v, cv, n, n, nv, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(v, cv, g, nv, n, nv, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
  if (nu > 0) {
    mat_mult(g, t, r1, nv, nv, nu, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    mat_mult(t, r1, w2, nu, nv, nu, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
    // The factors -1 and 1 make this an update of r1, leaving (1 - P) G T, the part of G T outside
    // the v space.
    mat_mult(t, w2, r1, nv, nu, nu, mode_dense, mode_dense, mode_dense, -1.0, 1.0);
    // T R1^T is not symmetric, so d stays dense and the loop below subtracts both d(i,j) and
    // d(j,i) from the packed g.
    mat_mult(t, r1, d, nv, nu, nv, mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
    if (master)
      for (int i = 0; i < nv; ++i)
        for (int j = 0; j <= i; ++j)
          g[packed_slot(i, j)] -= d[i64{j} * nv + i] + d[i64{i} * nv + j];
  }
  // With the couplings gone one eigenproblem serves both spaces, but its ascending eigenvalues
  // interleave them; the weights below sort them out.
  eigen(g, z, e, nv);
  if (nu > 0) mat_mult(t, z, tz, nu, nv, nv, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(v, z, cv, n, nv, nv, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  if (!master) return;
  // The v space by ascending eigenvalue, then the u space.
  std::vector<int> order;
  for (int pass = 0; pass < 2; ++pass)
    for (int j = 0; j < nv; ++j) {
      // The weight is the squared length of the eigenvector's part in the v space. For an
      // eigenvalue found in only one block it is 1 or 0 up to rounding, so 0.5 separates them.
      // With nu = 0 each weight is 0 and all vectors go to the u space.
      double weight = 0;
      for (int i = 0; i < nu; ++i) weight += tz[i64{j} * nu + i] * tz[i64{j} * nu + i];
      if ((weight >= 0.5) == (pass == 0)) order.push_back(j);
    }
  for (int k = 0; k < nv; ++k)
    dic_write(out, 8 * (i64{n} * (nocc + k)), cv + i64{order[k]} * n, 8 * i64{n});
}

} // namespace molvane
