/*
 * Builds the index lists that confine localised occupied orbitals to a few virtual orbitals or
 * atoms, and prepares orbital blocks and projected metrics for such local treatments. Routines
 * pass data through named records: the pair integrals give the table from which the orbital
 * domains are cut, and the orbital domains are then merged into pair domains, so they must run in
 * that order. Domain records share one layout, the list lengths first and then lists of fixed
 * width. Node 0 holds the matrices and does the printing; the other processes join only in
 * distributed reads, sums and matrix products.
 */
#include "correlation/amplitudes/local_domains.h"

#include "correlation/records/dist_record.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Reads n doubles from the start of the record; record offsets and lengths are in bytes, hence the
// factor 8.
std::vector<double> read_doubles(std::string_view name, i64 n) {
  std::vector<double> v(static_cast<std::size_t>(n));
  dic_read(name, 0, v.data(), 8 * n);
  return v;
}

// One picture row per list: a '*' at each member of the first counts[k] entries of list k.
void print_domains(const int* lists, const int* counts, int width, int rows) {
  // List k starts at k * width whatever its length, so only counts[k] decides which entries are
  // real.
  for (int k = 0; k < rows; ++k) {
    std::string row(static_cast<std::size_t>(width), ' ');
    for (int m = 0; m < counts[k]; ++m)
      row[static_cast<std::size_t>(lists[i64{k} * width + m])] = '*';
    std::printf(" '%s'\n", row.c_str());
  }
  std::fflush(stdout);
}

} // namespace

// Collects the integrals R_jj^aa, the diagonal elements of the diagonal pair blocks, into an Nv x
// No table on node 0. Collective, because the pair blocks are distributed by the first occupied
// index.
void corr_local_pair_integrals(std::string_view R, std::string_view q, int No, int Nv) {
  const dist_shape shape = dist_record_shape(Nv, Nv, No, No, 1);
  std::vector<double> out(static_cast<std::size_t>(i64{No} * Nv), 0.0);
  std::vector<double> block(static_cast<std::size_t>(shape.block));
  for (i64 l = 0; l < shape.local_rows; ++l) {
    const int j = shape.global_row(l);
    // Within the row of j the blocks run over the second occupied index, so skipping j blocks
    // lands on the pair (j, j). Its diagonal then has stride Nv + 1: with Nv = 4, a = 2 is element
    // 10.
    dist_read(R, shape.local_offset(l) + j * shape.block, block.data(), shape.block);
    for (int a = 0; a < Nv; ++a)
      out[static_cast<std::size_t>(i64{j} * Nv + a)] = block[a * (Nv + 1)];
  }
  // Rows held by other processes are still zero here, so the sum assembles the table without
  // double counting.
  mp(out.data(), static_cast<i64>(out.size()), mp_double, 0, '+');
  if (!mp_master()) return;
  dic_write(q, 0, out.data(), 8 * static_cast<i64>(out.size()));
  std::printf("%.*s:\n", static_cast<int>(q.size()), q.data());
  print_matrix(out.data(), Nv, No);
  std::fflush(stdout);
}

namespace {

// The domains from q and the orbital energies (node 0). A zero denominator stops the run with
// the two orbitals named: its estimate would be infinite or undefined.
void orbital_domains(const std::vector<double>& q, const std::vector<double>& eo,
                     const std::vector<double>& ev, std::string_view K, int No, int Nv,
                     double cutoff) {
  std::vector<double> e(q.size());
  // No counts come first, then No lists of width Nv; the list of orbital i starts at No + i * Nv.
  std::vector<int> k(static_cast<std::size_t>(No + i64{No} * Nv), 0);
  for (int i = 0; i < No; ++i) {
    int* list = k.data() + No + i64{i} * Nv;
    int n = 0;
    for (int a = 0; a < Nv; ++a) {
      const double qa = q[static_cast<std::size_t>(i64{i} * Nv + a)];
      if (ev[a] - eo[i] == 0)
        mp_fatal("\n local domains: virtual orbital %d and occupied orbital %d have the same "
                 "energy %.10lf (no pair-energy estimate)\n",
                 a, i, ev[a]);
      // Second-order estimate of the pair energy: q = 0.1 and a gap of 0.5 give 0.02, which a
      // cutoff of 0.01 keeps. A virtual orbital below the occupied one gives a negative value,
      // which a positive cutoff drops.
      const double eia = qa * qa / (ev[a] - eo[i]);
      e[static_cast<std::size_t>(i64{i} * Nv + a)] = eia;
      if (eia >= cutoff) list[n++] = a;
    }
    // The end mark is written only if the list has room; a full list has none, and entries after
    // the mark are 0, a valid orbital index. Readers must therefore go by the count.
    if (n < Nv) list[n] = -1;
    k[i] = n;
  }
  dic_write(K, 0, k.data(), 4 * static_cast<i64>(k.size()));
  std::printf("Evo:\n");
  print_matrix(e.data(), Nv, No);
  std::printf("Lv:\n");
  print_matrix_int(k.data(), No, 1);
  std::printf("Kvo:\n");
  print_domains(k.data() + No, k.data(), Nv, No);
}

std::vector<double> packed_diagonal(std::string_view name, int n) {
  const std::vector<double> p = read_doubles(name, i64{n} * (n + 1) / 2);
  std::vector<double> d(static_cast<std::size_t>(n));
  // Row i of the packed triangle starts at i(i+1)/2 and its diagonal lies i further on, at
  // i(i+3)/2: i = 2 gives element 5.
  for (int i = 0; i < n; ++i) d[i] = p[static_cast<std::size_t>(i64{i} * (i + 3) / 2)];
  return d;
}

} // namespace

void corr_local_orbital_domains(std::string_view q_name, std::string_view eo_name,
                                std::string_view ev_name, std::string_view K, int No, int Nv,
                                double cutoff) {
  if (!mp_master()) return;
  orbital_domains(read_doubles(q_name, i64{No} * Nv), read_doubles(eo_name, No),
                  read_doubles(ev_name, Nv), K, No, Nv, cutoff);
}

// Same selection, with the diagonals of the packed Fock blocks standing in for the orbital
// energies.
void corr_local_orbital_domains_ri(std::string_view q_name, std::string_view Foo,
                                   std::string_view Fvv, std::string_view K, int No, int Nv,
                                   double cutoff) {
  if (!mp_master()) return;
  orbital_domains(read_doubles(q_name, i64{No} * Nv), packed_diagonal(Foo, No),
                  packed_diagonal(Fvv, Nv), K, No, Nv, cutoff);
}

// Z = U^T A U for m columns of U from column `first`, with A and Z packed. Other processes enter
// the products with empty arrays, so the call must be made on all of them.
void corr_transform_packed_block(std::string_view Z, std::string_view A, std::string_view U, int N,
                                 int first, int m) {
  const bool master = mp_master();
  std::vector<double> a, u, t, z;
  if (master) {
    a = read_doubles(A, i64{N} * (N + 1) / 2);
    u.resize(static_cast<std::size_t>(i64{N} * m));
    dic_read(U, 8 * i64{N} * first, u.data(), 8 * i64{N} * m);
    t.resize(u.size());
    z.resize(static_cast<std::size_t>(i64{m} * (m + 1) / 2));
  }
  mat_mult(a.data(), u.data(), t.data(), N, N, m, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(u.data(), t.data(), z.data(), m, N, m, mode_transposed, mode_dense, mode_packed, 1.0,
           0.0);
  if (master) dic_write(Z, 0, z.data(), 8 * static_cast<i64>(z.size()));
}

// Assigns atoms to each of No orbitals by the weight q_iA, the sum of (S C)_mu,i squared over the
// functions mu of atom A. `offsets` needs M + 1 ascending entries, atom A owning offsets[A] up to
// but not including offsets[A + 1].
void corr_local_domains_ri(std::string_view S_name, std::string_view V, const int* offsets,
                           std::string_view K, int N, int first, int No, int M, double threshold) {
  const bool master = mp_master();
  std::vector<double> S, C, P;
  if (master) {
    S = read_doubles(S_name, i64{N} * (N + 1) / 2);
    C.resize(static_cast<std::size_t>(i64{N} * No));
    if (!C.empty()) dic_read(V, 8 * i64{N} * first, C.data(), 8 * i64{N} * No);
    P.resize(C.size());
  }
  mat_mult(S.data(), C.data(), P.data(), N, N, No, mode_packed, mode_dense, mode_dense, 1, 0);
  if (!master) return;
  std::vector<double> q(static_cast<std::size_t>(i64{No} * M), 0.0);
  std::vector<int> k(static_cast<std::size_t>(No + i64{No} * M), 0);
  for (int i = 0; i < No; ++i) {
    double* qi = q.data() + i64{i} * M;
    double largest = 0;
    for (int A = 0; A < M; ++A) {
      for (int mu = offsets[A]; mu < offsets[A + 1]; ++mu) {
        const double p = P[static_cast<std::size_t>(i64{i} * N + mu)];
        qi[A] += p * p;
      }
      largest = std::max(largest, qi[A]);
    }
    int n = 0;
    // The threshold is relative to the orbital's own largest weight: with 0.8 as largest and a
    // threshold of 0.1, atoms from 0.08 up stay. For thresholds up to 1 the heaviest atom always
    // qualifies. No end mark follows the list, and unused entries are 0.
    for (int A = 0; A < M; ++A)
      if (qi[A] >= threshold * largest) k[static_cast<std::size_t>(No + i64{i} * M + n++)] = A;
    k[i] = n;
  }
  dic_write(K, 0, k.data(), 4 * static_cast<i64>(k.size()));
  std::printf("Qro:\n");
  print_matrix(q.data(), M, No);
  std::printf("kro:\n");
  print_matrix_int(k.data() + No, M, No);
  std::fflush(stdout);
}

// Removes the space of the first m columns of U from the basis: P = 1 - U U^T S, S_out = S - S U
// U^T S and F_out = P^T F P. S_out equals P^T S P only if those columns are orthonormal in S. With
// m = 0 the results are the identity and unchanged S and F.
void corr_project_orbital_space(std::string_view S_name, std::string_view F_name,
                                std::string_view U_name, std::string_view S_out,
                                std::string_view F_out, std::string_view P_out, int N, int m) {
  const bool master = mp_master();
  const i64 np = i64{N} * (N + 1) / 2, nm = i64{N} * m;
  std::vector<double> S, F, U, A, B, T, W, P;
  if (master) {
    S = read_doubles(S_name, np), F = read_doubles(F_name, np);
    U.resize(static_cast<std::size_t>(nm));
    if (nm > 0) dic_read(U_name, 0, U.data(), 8 * nm);
    A.resize(U.size()), B.resize(U.size()), T.resize(U.size());
    W.resize(static_cast<std::size_t>(i64{m} * m));
    P.assign(static_cast<std::size_t>(i64{N} * N), 0.0);
    for (int k = 0; k < N; ++k) P[static_cast<std::size_t>(i64{k} * N + k)] = 1;
  }
  if (m > 0) {
    // A = S U and B = F U are formed first, since S and F are updated in place below.
    mat_mult(S.data(), U.data(), A.data(), N, N, m, mode_packed, mode_dense, mode_dense, 1, 0);
    mat_mult(F.data(), U.data(), B.data(), N, N, m, mode_packed, mode_dense, mode_dense, 1, 0);
    mat_mult(U.data(), B.data(), W.data(), m, N, m, mode_transposed, mode_dense, mode_dense, 1, 0);
    mat_mult(U.data(), A.data(), P.data(), N, m, N, mode_dense, mode_transposed, mode_dense, -1, 1);
    mat_mult(A.data(), A.data(), S.data(), N, m, N, mode_dense, mode_transposed, mode_packed, -1,
             1);
    // F - A B^T - B A^T + A W A^T = F - (B - A W / 2) A^T - A (B - A W / 2)^T.
    mat_mult(A.data(), W.data(), T.data(), N, m, m, mode_dense, mode_dense, mode_dense, 1, 0);
    // W = U^T F U is symmetric, so giving half of A W to each of the two mirrored products
    // restores the whole A W A^T.
    if (master)
      for (std::size_t k = 0; k < T.size(); ++k) T[k] = B[k] - 0.5 * T[k];
    // T A^T alone is not symmetric, so it is kept dense; the packed update below subtracts it
    // together with its transpose.
    std::vector<double> G(master ? static_cast<std::size_t>(i64{N} * N) : 0);
    mat_mult(T.data(), A.data(), G.data(), N, m, N, mode_dense, mode_transposed, mode_dense, 1, 0);
    if (master)
      for (int r = 0; r < N; ++r)
        for (int c = 0; c <= r; ++c)
          F[static_cast<std::size_t>(i64{r} * (r + 1) / 2 + c)] -=
              G[static_cast<std::size_t>(i64{c} * N + r)] +
              G[static_cast<std::size_t>(i64{r} * N + c)];
  }
  if (!master) return;
  dic_write(P_out, 0, P.data(), 8 * i64{N} * N);
  dic_write(S_out, 0, S.data(), 8 * np);
  dic_write(F_out, 0, F.data(), 8 * np);
}

// Forms the domain of each pair (i, j) as the union of the two orbital domains in K. The output
// has No * No counts, then one list of width Nv per pair, at pairs + (i * No + j) * Nv.
void corr_local_pair_domains(std::string_view P, std::string_view K, int No, int Nv) {
  if (!mp_master()) return;
  const i64 pairs = i64{No} * No;
  std::vector<int> k(static_cast<std::size_t>(No + i64{No} * Nv));
  dic_read(K, 0, k.data(), 4 * static_cast<i64>(k.size()));
  std::vector<int> p(static_cast<std::size_t>(pairs + pairs * Nv), 0);
  for (int i = 0; i < No; ++i)
    for (int j = 0; j < No; ++j) {
      const int* a = k.data() + No + i64{i} * Nv;
      const int* b = k.data() + No + i64{j} * Nv;
      int* out = p.data() + pairs + (i64{i} * No + j) * Nv;
      // set_union needs ascending input, which holds because the orbital domains are filled in
      // index order. Lists {0, 2} and {2, 5} give {0, 2, 5} and the count 3; shared members appear
      // once, so a union of distinct virtual indices fits in Nv entries.
      p[static_cast<std::size_t>(i64{i} * No + j)] =
          static_cast<int>(std::set_union(a, a + k[i], b, b + k[j], out) - out);
    }
  dic_write(P, 0, p.data(), 4 * static_cast<i64>(p.size()));
  std::printf("Lvoo:\n");
  print_matrix_int(p.data(), No, No);
  std::printf("Kvoo:\n");
  print_domains(p.data() + pairs, p.data(), Nv, static_cast<int>(pairs));
}

// Reorders k columns of C, from column `first`, by falling population on the basis functions 0 to
// M - 1, rewriting the record in place. Anything indexed by these orbitals must be computed after
// this call.
void corr_sort_by_population(std::string_view S, std::string_view C, int N, int M, int first,
                             int k) {
  if (k <= 0) return;
  const i64 nk = i64{N} * k;
  std::vector<double> s(static_cast<std::size_t>(packed_size(N))), c(static_cast<std::size_t>(nk)),
      sc(static_cast<std::size_t>(nk));
  const bool master = mp_master();
  if (master) {
    dic_read(S, 0, s.data(), 8 * packed_size(N));
    dic_read(C, 8 * i64{first} * N, c.data(), 8 * nk);
  }
  mat_mult(s.data(), c.data(), sc.data(), N, N, k, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  if (!master) return;
  std::vector<double> p(static_cast<std::size_t>(k), 0.0);
  // The population is the sum of C_mu (S C)_mu over mu < M; over all N functions it would be the
  // orbital's norm, 1 if normalised.
  for (int l = 0; l < k; ++l)
    for (int mu = 0; mu < M; ++mu)
      p[l] += c[static_cast<std::size_t>(i64{l} * N + mu)] *
              sc[static_cast<std::size_t>(i64{l} * N + mu)];
  std::vector<int> order(static_cast<std::size_t>(k));
  for (int l = 0; l < k; ++l) order[l] = l;
  // Exchange sort on indices, not stable for ties: populations 1, 1, 2 give the order 2, 1, 0.
  for (int i = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j)
      if (p[order[j]] > p[order[i]]) std::swap(order[i], order[j]);
  std::vector<double> sorted(static_cast<std::size_t>(k));
  // Columns come from the copy in memory, which keeps the old order, so overwriting the record
  // cannot destroy a column still to be moved.
  for (int l = 0; l < k; ++l) {
    sorted[l] = p[order[l]];
    dic_write(C, 8 * (i64{first + l} * N), &c[static_cast<std::size_t>(i64{order[l]} * N)],
              8 * i64{N});
  }
  std::printf("N=%d, M=%d\n", N, M);
  std::printf("pop:\n");
  print_matrix(sorted.data(), k, 1);
  std::fflush(stdout);
}

} // namespace molvane
