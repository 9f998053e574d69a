/*
 * Solves the Hartree-Fock equations iteratively for one spin set or two. Both SCF entry points
 * wrap a Fock builder in a lambda and hand it to the same loop, which forms densities, calls the
 * builder, takes the energy, extrapolates with DIIS and diagonalises. The list builders work from
 * the densities, the fitted ones from the occupied orbitals. Exchange comes back with a negative
 * sign in both cases, so the loop simply adds it. The list builders and the list half transform
 * share one walk, whose order must match the storage of the list.
 */
#include "incore/reference/incore_scf.h"

#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/diis.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr int diis_slots = 4;
constexpr int max_passes = 48;
// Compared with the norm of the newest error, both spins summed, and not with the energy change.
constexpr double converged_error = 1e-6;

// sum_pq A_pq B_pq over the full symmetric matrices of two packed ones.
double packed_trace(const double* A, const double* B, int n) {
  double t = 0;
  for (int i = 0; i < n; ++i) {
    const double* a = A + packed_slot(i, 0);
    const double* b = B + packed_slot(i, 0);
    // The i elements left of the diagonal stand for two matrix entries each, the diagonal for one.
    // For n = 2, A = (1, 2, 3) and B = (1, 1, 1) give 1, then 2 * 2 + 3 = 7, in total 8.
    t += 2 * vec_dot(a, b, i) + a[i] * b[i];
  }
  return t;
}

// D = sum over the first nocc orbitals of c c^T (packed).
void occupied_density(double* D, const double* C, int n, int nocc) {
  mat_mult_serial(C, C, D, n, nocc, n, mode_dense, mode_transposed, mode_packed, 1.0, 0.0);
}

// The walk of the canonical integral list: f(c, i, j, k, l) for every stored (ij|kl).
template <class F> void walk_list(const double* list, int n, F&& f) {
  // x just counts upward, so the loops must follow the storage order exactly. For n = 2 they visit
  // (00|00), (10|00), (10|10), (11|00), (11|10), (11|11): packed_size(3) = 6 values.
  i64 x = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      for (int k = 0; k <= i; ++k) {
        const int top = k == i ? j : k;
        for (int l = 0; l <= top; ++l) f(list[x++], i, j, k, l);
      }
}

// Takes the indices in either order: P(1, 3) and P(3, 1) both give 7. The exchange updates need
// this because they pair an index of ij with one of kl, whose order is not fixed.
i64 P(int a, int b) {
  return a >= b ? packed_slot(a, b) : packed_slot(b, a);
}

// An off-diagonal element and its mirror share one packed slot and get one update for both. On the
// diagonal both mirrored terms belong to the same element, so the walk leaves half the sum there
// and this doubling completes it.
void double_diagonal(double* A, int n) {
  for (int i = 0; i < n; ++i) A[packed_slot(i, i)] *= 2;
}

// The four exchange updates of one weighted integral c = (ij|kl) with density D into K.
inline void exchange_updates(double* K, const double* D, double c, int i, int j, int k, int l) {
  K[P(l, j)] -= c * D[P(k, i)];
  K[P(k, j)] -= c * D[P(l, i)];
  K[P(l, i)] -= c * D[P(k, j)];
  K[P(k, i)] -= c * D[P(l, j)];
}

// c weighted so that the two Coulomb and four exchange updates count every index order once.
inline double weighted(double c, int i, int j, int k, int l) {
  // Each coincidence halves the number of distinct index orders. For (00|00) all three apply and c
  // becomes c / 8; the four exchange updates then subtract c / 2 * D_00 in total, and
  // double_diagonal brings that to c * D_00.
  if (k == l) c *= 0.5;
  if (i == j) c *= 0.5;
  if (i == k && j == l) c *= 0.5;
  return c;
}

// The Fock pieces of one pass: Coulomb into J, the exchange of each spin into K[s]; returns
// the Coulomb energy 1/2 tr(J Da) + 1/2 tr(J Db) when the builder prints it (fitted), else NaN.
using fock_build = std::function<void(double* J, double* const* K, const double* const* C,
                                      const double* const* D)>;

// With spins = 1 only index 0 of C, e and occ is used. The builder has to clear its outputs,
// because the slot it writes exchange into still holds the Fock matrix of the previous pass.
void incore_scf_loop(const double* S, const double* H, double* const* C, double* const* e,
                     double* E, int n, const int* occ, int spins, bool fitted,
                     const fock_build& build) {
  const i64 m = packed_size(n), nn = i64{n} * n;
  timer("SCF Equations", '0');
  timer("SCF Equations", '-');
  // History per spin: Fock and error slots, slot 0 the newest.
  mem_array<double> fock(i64{spins} * diis_slots * m), error(i64{spins} * diis_slots * m);
  mem_array<double> X(nn), D(spins * m), J(m), V(i64{n} * n), W(i64{n} * n), T(nn), U(nn), F(m);
  auto fock_slot = [&](int s, int k) { return fock.data() + (i64{s} * diis_slots + k) * m; };
  auto error_slot = [&](int s, int k) { return error.data() + (i64{s} * diis_slots + k) * m; };
  // With X^T S X = 1 the generalised eigenproblem becomes an ordinary one in the basis X.
  for (int s = 0; s < spins; ++s) orthonormalize_metric(S, C[s], n);
  vec_copy(X.data(), C[0], nn); // the fixed basis (the first spin's start)
  std::printf("\n it.       energy       energy change    gradient     time\n");
  double energy = 0, Bmat[diis_slots * (diis_slots + 1) / 2], coef[diis_slots];
  int count = 0;
  for (int it = 0;; ++it) {
    count = std::min(count + 1, diis_slots);
    for (int s = 0; s < spins; ++s)
      for (int k = count - 1; k >= 1; --k) {
        // Moves from the oldest slot towards the newest, so no matrix is overwritten before it has
        // been copied. Once count has reached 4, the oldest one drops out.
        vec_copy(fock_slot(s, k), fock_slot(s, k - 1), m);
        vec_copy(error_slot(s, k), error_slot(s, k - 1), m);
      }
    // With one spin the offset is 0 and the second pointer repeats the first, which keeps it
    // inside the allocation.
    double* Ds[2] = {D.data(), D.data() + (spins - 1) * m};
    for (int s = 0; s < spins; ++s) occupied_density(Ds[s], C[s], n, occ[s]);
    double* Ks[2] = {fock_slot(0, 0), fock_slot(spins - 1, 0)};
    const double* Cs[2] = {C[0], C[spins - 1]};
    const double* Dc[2] = {Ds[0], Ds[1]};
    build(J.data(), Ks, Cs, Dc);
    // Closed shell: the half density counts for both spins.
    const double weight = spins == 1 ? 2.0 : 1.0;
    // Has to run before H and J are added below, while slot 0 holds exchange alone and J holds no
    // H. For a closed shell the sum is 2 tr(H D) + tr(J D) + tr(K D), with K already negative.
    double coulomb = 0, rest = 0;
    for (int s = 0; s < spins; ++s) {
      coulomb += 0.5 * weight * packed_trace(J.data(), Ds[s], n);
      rest += weight * (packed_trace(H, Ds[s], n) + 0.5 * packed_trace(fock_slot(s, 0), Ds[s], n));
    }
    if (fitted) std::printf("EJ=%12.8lf\n", coulomb);
    const double change = it == 0 ? 0.0 : coulomb + rest - energy;
    energy = coulomb + rest;
    // Done once outside the spin loop, since both spins share H + J.
    vec_axpy(J.data(), H, 1.0, m);
    for (int s = 0; s < spins; ++s) {
      vec_axpy(fock_slot(s, 0), J.data(), 1.0, m);
      // v = X^T F C_occ, w = X^T S C_occ; error = v w^T - w v^T (lower triangle).
      const int o = occ[s];
      // Working with the o occupied columns avoids forming F D S. T is scratch, first for F C and
      // then for S C.
      mat_mult_serial(fock_slot(s, 0), C[s], T.data(), n, n, o, mode_packed, mode_dense, mode_dense,
                      1.0, 0.0);
      mat_mult_serial(X.data(), T.data(), V.data(), n, n, o, mode_transposed, mode_dense,
                      mode_dense, 1.0, 0.0);
      mat_mult_serial(S, C[s], T.data(), n, n, o, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
      mat_mult_serial(X.data(), T.data(), W.data(), n, n, o, mode_transposed, mode_dense,
                      mode_dense, 1.0, 0.0);
      double* err = error_slot(s, 0);
      for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q) {
          // The error is antisymmetric, so the lower triangle holds all of it and its diagonal is
          // zero. It vanishes when F no longer mixes occupied and virtual orbitals.
          double x = 0;
          for (int k = 0; k < o; ++k)
            x += V[i64{k} * n + p] * W[i64{k} * n + q] - W[i64{k} * n + p] * V[i64{k} * n + q];
          err[packed_slot(p, q)] = x;
        }
    }
    for (int a = 0; a < count; ++a)
      for (int b = 0; b <= a; ++b) {
        double x = 0;
        // Adding the spins gives one matrix and so one set of coefficients for both Fock matrices.
        for (int s = 0; s < spins; ++s) x += vec_dot(error_slot(s, a), error_slot(s, b), m);
        Bmat[packed_slot(a, b)] = x;
      }
    const double gradient = std::sqrt(Bmat[0]);
    std::printf(" %3d%18.10lf%15.10lf%13.8lf%9.1lf\n", it, energy, change, gradient,
                timer("SCF Equations", 't'));
    std::fflush(stdout);
    diis_solve(std::span<const double>(Bmat, packed_size(count)), std::span<double>(coef, count),
               count);
    // Pass 0 is excluded so that at least one diagonalisation fills e, even from a converged
    // start. On this exit C is still the set that gave the last energy.
    if (gradient < converged_error && it > 0) break;
    for (int s = 0; s < spins; ++s) {
      vec_fill(F.data(), 0.0, m);
      for (int k = 0; k < count; ++k) vec_axpy(F.data(), fock_slot(s, k), coef[k], m);
      mat_mult_serial(F.data(), X.data(), T.data(), n, n, n, mode_packed, mode_dense, mode_dense,
                      1.0, 0.0);
      // F can be overwritten here because T already holds F X.
      mat_mult_serial(X.data(), T.data(), F.data(), n, n, n, mode_transposed, mode_dense,
                      mode_packed, 1.0, 0.0);
      eigen_serial(F.data(), U.data(), e[s], n);
      // X is orthonormal in S and U is orthogonal, so the new C is orthonormal in S without
      // another Gram-Schmidt step.
      mat_mult_serial(X.data(), U.data(), C[s], n, n, n, mode_dense, mode_dense, mode_dense, 1.0,
                      0.0);
    }
    // Pass 47 is the last. It has diagonalised already, so on this exit C is one step newer than
    // the energy.
    if (it + 1 >= max_passes) {
      std::printf(" no convergence!\n");
      break;
    }
  }
  *E = energy;
  timer("SCF Equations", '+');
  timer("SCF Equations", 'r');
}

} // namespace

void incore_single_process(const char* what) {
  if (mp_nodes() > 1)
    mp_fatal_collective("\n %s runs on one process only: start it with mpiexec -n 1 (%d "
                        "processes were started)\n",
                        what, mp_nodes());
}

void incore_coulomb_exchange(double* J, double* K, const double* D, const double* list, int n) {
  const i64 m = packed_size(n);
  vec_fill(J, 0.0, m);
  vec_fill(K, 0.0, m);
  walk_list(list, n, [&](double value, int i, int j, int k, int l) {
    const double c = weighted(value, i, j, k, l);
    J[P(k, l)] += c * 2 * D[P(i, j)];
    J[P(i, j)] += c * 2 * D[P(k, l)];
    exchange_updates(K, D, c, i, j, k, l);
  });
  double_diagonal(K, n);
  double_diagonal(J, n);
  // The walk used the density of one spin; the factor 2 gives the Coulomb matrix of both.
  vec_scale(J, 2.0, m);
}

void incore_coulomb_exchange_open(double* J, double* Ka, double* Kb, const double* Da,
                                  const double* Db, const double* list, int n) {
  const i64 m = packed_size(n);
  vec_fill(J, 0.0, m);
  vec_fill(Ka, 0.0, m);
  vec_fill(Kb, 0.0, m);
  walk_list(list, n, [&](double value, int i, int j, int k, int l) {
    const double c = weighted(value, i, j, k, l);
    const i64 ij = P(i, j), kl = P(k, l);
    // The factor 2 covers D_ij and D_ji, and weighted() has halved c where i equals j. The density
    // already sums both spins, so J needs no final scaling here.
    J[kl] += c * 2 * (Da[ij] + Db[ij]);
    J[ij] += c * 2 * (Da[kl] + Db[kl]);
    exchange_updates(Ka, Da, c, i, j, k, l);
    exchange_updates(Kb, Db, c, i, j, k, l);
  });
  double_diagonal(J, n);
  double_diagonal(Ka, n);
  double_diagonal(Kb, n);
}

void eri_list_half_transform(double* out, const double* vectors, const double* list, int n,
                             int count) {
  const i64 m = packed_size(n);
  vec_fill(out, 0.0, i64{count} * n * m);
  walk_list(list, n, [&](double c, int i, int j, int k, int l) {
    const i64 ij = P(i, j), kl = P(k, l);
    // When k equals l, the first two updates hit the same element, so each takes half. When ij
    // equals kl, the last two would repeat the first two and get weight 0. For (11|11) with n = 2,
    // e is c / 2 and the element o[1 * 3 + 2] receives c * v[1].
    const double e = k == l ? 0.5 * c : c;
    const double d = ij == kl ? 0.0 : (i == j ? 0.5 * c : c);
    for (int q = 0; q < count; ++q) {
      const double* v = vectors + i64{q} * n;
      double* o = out + i64{q} * n * m;
      o[l * m + ij] += e * v[k];
      o[k * m + ij] += e * v[l];
      o[j * m + kl] += d * v[i];
      o[i * m + kl] += d * v[j];
    }
  });
}

void ri3c_half_transform(double* T, const double* B, const double* C, int n, int nocc, int m) {
  vec_fill(T, 0.0, i64{nocc} * n * m);
  for (int a = 0; a < n; ++a)
    for (int k = 0; k < n; ++k) {
      // The m fitting values of a pair lie together, so whole rows can be added. Both a and k run
      // over the full range because a pair is stored once but contributes to either index.
      const double* row = B + P(a, k) * m;
      for (int i = 0; i < nocc; ++i) vec_axpy(T + (i64{i} * n + a) * m, row, C[i64{i} * n + k], m);
    }
}

namespace {

// K := -sum_i T_i^T Vinv T_i over the first nocc orbitals, d += Vinv T_i c_i.
void fitted_exchange(double* K, double* d, const double* C, const double* B, const double* Vinv,
                     int n, int nocc, int m) {
  vec_fill(K, 0.0, packed_size(n));
  // A spin without electrons, such as beta in a hydrogen atom, leaves K at zero and adds nothing
  // to d.
  if (nocc == 0) return;
  mem_array<double> T(i64{nocc} * n * m), W(i64{n} * m);
  ri3c_half_transform(T.data(), B, C, n, nocc, m);
  for (int i = 0; i < nocc; ++i) {
    const double* Ti = T.data() + i64{i} * n * m;
    mat_mult_serial(Vinv, Ti, W.data(), m, m, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    // Accumulates over the orbitals, which is why K is cleared first.
    mat_mult_serial(Ti, W.data(), K, n, m, n, mode_transposed, mode_dense, mode_packed, -1.0, 1.0);
    // Summed over i, d becomes Vinv times the three-index integrals contracted with the density,
    // so the Coulomb part needs no density matrix.
    mat_mult_serial(W.data(), C + i64{i} * n, d, m, n, 1, mode_dense, mode_dense, mode_dense, 1.0,
                    1.0);
  }
}

} // namespace

void incore_ri_coulomb_exchange(double* J, double* K, const double* C, const double* B,
                                const double* Vinv, int n, int nocc, int m) {
  mem_array<double> d(m);
  vec_fill(d.data(), 0.0, m);
  fitted_exchange(K, d.data(), C, B, Vinv, n, nocc, m);
  // d is complete only after fitted_exchange has run. B is read as an m by packed_size(n) matrix,
  // and the factor 2 counts both spins.
  mat_mult_serial(B, d.data(), J, packed_size(n), m, 1, mode_transposed, mode_dense, mode_dense,
                  2.0, 0.0);
}

void incore_ri_coulomb_exchange_open(double* J, double* Ka, double* Kb, const double* Ca,
                                     const double* Cb, const double* B, const double* Vinv, int n,
                                     int na, int nb, int m) {
  mem_array<double> d(m);
  vec_fill(d.data(), 0.0, m);
  fitted_exchange(Ka, d.data(), Ca, B, Vinv, n, na, m);
  // Adds to the same d as the alpha call, so J below covers the total density with factor 1.
  fitted_exchange(Kb, d.data(), Cb, B, Vinv, n, nb, m);
  mat_mult_serial(B, d.data(), J, packed_size(n), m, 1, mode_transposed, mode_dense, mode_dense,
                  1.0, 0.0);
}

void incore_scf(const double* S, const double* H, const double* list, double* Ca, double* Cb,
                double* ea, double* eb, double* E, int n, int na, int nb, int closed) {
  incore_single_process("The in-core SCF");
  double* C[2] = {Ca, Cb};
  double* e[2] = {ea, eb};
  const int occ[2] = {na, nb};
  if (closed)
    incore_scf_loop(S, H, C, e, E, n, occ, 1, false,
                    [&](double* J, double* const* K, const double* const*, const double* const* D) {
                      incore_coulomb_exchange(J, K[0], D[0], list, n);
                    });
  else
    incore_scf_loop(S, H, C, e, E, n, occ, 2, false,
                    [&](double* J, double* const* K, const double* const*, const double* const* D) {
                      incore_coulomb_exchange_open(J, K[0], K[1], D[0], D[1], list, n);
                    });
}

void incore_scf_ri(const double* S, const double* H, const double* Vinv, const double* B,
                   double* Ca, double* Cb, double* ea, double* eb, double* E, int n, int na, int nb,
                   int closed, int m) {
  incore_single_process("The in-core SCF");
  double* C[2] = {Ca, Cb};
  double* e[2] = {ea, eb};
  const int occ[2] = {na, nb};
  if (closed)
    incore_scf_loop(
        S, H, C, e, E, n, occ, 1, true,
        [&](double* J, double* const* K, const double* const* Cs, const double* const*) {
          // Uses the orbitals and ignores the densities, which the loop still needs for the
          // energy.
          incore_ri_coulomb_exchange(J, K[0], Cs[0], B, Vinv, n, na, m);
        });
  else
    incore_scf_loop(
        S, H, C, e, E, n, occ, 2, true,
        [&](double* J, double* const* K, const double* const* Cs, const double* const*) {
          incore_ri_coulomb_exchange_open(J, K[0], K[1], Cs[0], Cs[1], B, Vinv, n, na, nb, m);
        });
}

} // namespace molvane
