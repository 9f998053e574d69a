/*
 * Relaxes a closed-shell correlation density and assembles the densities and energy-weighted
 * density that belong to it. The driver completes the occupied and virtual blocks, builds the
 * right-hand side of the Z-vector equations, solves them by conjugate gradients with one Fock
 * build per iteration, and folds the solution back into the density. State passes between the
 * steps through named records: D is in the AO basis throughout, whereas W stays in the MO basis
 * until one late step transforms it, so every MO update of W must come before that. Matrices and
 * vectors are held on node 0, but all nodes must make the same calls because the products and Fock
 * builds are collective.
 */
#include "correlation/relax/local_relax.h"

#include "integrals/two_electron/sint_fock.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// A buffer of `count` doubles on node 0 and a one-element stand-in elsewhere: mat_mult reads
// only node 0's operands.
vec master_buffer(i64 count) {
  return vec(mp_master() ? static_cast<std::size_t>(count) : 1, 0.0);
}
// Node 0 reads `count` doubles from element `offset`; the other nodes get the stand-in.
vec master_read(std::string_view name, i64 count, i64 offset = 0) {
  vec v = master_buffer(count);
  if (mp_master() && count > 0) dic_read(name, 8 * offset, v.data(), 8 * count);
  return v;
}
void master_write(std::string_view name, const vec& v, i64 count, i64 offset = 0) {
  if (mp_master() && count > 0) dic_write(name, 8 * offset, v.data(), 8 * count);
}
double dot(const vec& x, const vec& y, i64 count) {
  double s = 0.0;
  for (i64 k = 0; k < count; ++k) s += x[k] * y[k];
  return s;
}

// Collective: U_v^T F U_o of the packed AO matrix F as a vo vector on node 0.
vec vo_block(const vec& F, const vec& U, int N, int Nocc) {
  const int Nv = N - Nocc;
  vec T = master_buffer(i64{N} * Nocc), out = master_buffer(i64{Nocc} * Nv);
  mat_mult(F.data(), U.data(), T.data(), N, N, Nocc, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  // The virtual orbitals follow the occupied ones; other nodes hold a single element, so their
  // pointer must not be advanced.
  const double* Uv = mp_master() ? U.data() + i64{Nocc} * N : U.data();
  mat_mult(Uv, T.data(), out.data(), Nv, N, Nocc, mode_transposed, mode_dense, mode_dense, 1.0,
           0.0);
  return out;
}

// Collective: the packed AO matrix U_b^T X U_b of the packed (or dense row-major) MO matrix X
// over the n orbitals of the block starting at orbital `first`, added to node 0's C.
void block_to_ao(const vec& X, storage_mode mode, const vec& U, vec& C, int N, int first, int n,
                 double beta) {
  vec T = master_buffer(i64{n} * N);
  const double* Ub = mp_master() ? U.data() + i64{first} * N : U.data();
  // T holds X U_b^T row by row, and the next product forms U_b X U_b^T. Only one triangle is
  // stored, so X must be symmetric. The old C is scaled by beta: 1 adds to it, 0 replaces it.
  mat_mult(X.data(), Ub, T.data(), n, n, N, mode, mode_transposed, mode_transposed, 1.0, 0.0);
  mat_mult(Ub, T.data(), C.data(), N, n, N, mode_dense, mode_transposed, mode_packed, 1.0, beta);
}

} // namespace

void pair_block_terms(double* S, double* Q, const double* M, const double* e, int n,
                      double threshold) {
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) {
      // S is symmetric because numerator and gap both change sign when p and q swap. For M_pq =
      // 0.3, M_qp = 0.1, e_p = -0.5, e_q = -0.3: s = 0.2 / 0.4 = 0.5 and Q = -0.1 + 0.2 = 0.1. A
      // gap at or below the threshold gives s = 0, which avoids the division but keeps the
      // symmetric part of M in Q. M must not share storage with S or Q, since its mirrored
      // elements are read later.
      const double mpq = M[i64{p} * n + q], mqp = M[i64{q} * n + p], gap = e[q] - e[p];
      const double s = p == q || std::fabs(gap) <= threshold ? 0.0 : (mpq - mqp) / (2.0 * gap);
      S[i64{p} * n + q] = s;
      Q[i64{p} * n + q] = -0.25 * (mpq + mqp) - s * 0.5 * (e[p] + e[q]);
    }
}

void local_relax_pair_terms(std::string_view D, std::string_view W, std::string_view lagrangian,
                            std::string_view coefficients, std::string_view gradient,
                            std::string_view energies, int N, int Nocc) {
  const bool master = mp_master();
  const int Nv = N - Nocc;
  const i64 nn = i64{N} * N, oo = i64{Nocc} * Nocc, vv = i64{Nv} * Nv, vo = i64{Nocc} * Nv;
  const vec U = master_read(coefficients, nn), L = master_read(lagrangian, nn),
            e = master_read(energies, N);
  const auto rows = [&](const vec& x, int first) {
    return master ? x.data() + i64{first} * N : x.data();
  };
  // The four pieces of M: M_ij, M_ab, 1/2 M_ai and -1/2 M_ia (both in vo order).
  vec Moo = master_buffer(oo), Mvv = master_buffer(vv), Mai = master_buffer(vo),
      Mia = master_buffer(vo);
  mat_mult(rows(U, 0), rows(L, 0), Moo.data(), Nocc, N, Nocc, mode_transposed, mode_dense,
           mode_transposed, 1.0, 0.0);
  mat_mult(rows(U, Nocc), rows(L, Nocc), Mvv.data(), Nv, N, Nv, mode_transposed, mode_dense,
           mode_transposed, 1.0, 0.0);
  // This output has a fastest, and the M_ia product below is stored row by row, so both place the
  // pair (a, i) at i Nv + a and can be added element by element.
  mat_mult(rows(U, Nocc), rows(L, 0), Mai.data(), Nv, N, Nocc, mode_transposed, mode_dense,
           mode_dense, 0.5, 0.0);
  mat_mult(rows(U, 0), rows(L, Nocc), Mia.data(), Nocc, N, Nv, mode_transposed, mode_dense,
           mode_transposed, -0.5, 0.0);

  vec Soo = master_buffer(oo), Svv = master_buffer(vv), Qoo = master_buffer(oo),
      Qvv = master_buffer(vv);
  if (master) {
    pair_block_terms(Soo.data(), Qoo.data(), Moo.data(), e.data(), Nocc,
                     local_relax_degenerate_gap);
    pair_block_terms(Svv.data(), Qvv.data(), Mvv.data(), e.data() + Nocc, Nv,
                     local_relax_degenerate_gap);
  }
  // D must already hold the unrelaxed AO density; only the off-diagonal pair terms are added,
  // since S has a zero diagonal.
  vec d = master_read(D, packed_size(N));
  block_to_ao(Soo, mode_transposed, U, d, N, 0, Nocc, 1.0);
  block_to_ao(Svv, mode_transposed, U, d, N, Nocc, Nv, 1.0);
  // All collective products are finished, so the other nodes can leave; the rest is record work on
  // node 0.
  if (!master) return;
  dic_write(D, 0, d.data(), 8 * packed_size(N));

  // W starts from zero and replaces the record's contents, still in the MO basis.
  vec w(packed_size(N), 0.0), b(vo);
  for (int i = 0; i < Nocc; ++i)
    for (int j = 0; j <= i; ++j) w[packed_slot(i, j)] = Qoo[i64{i} * Nocc + j];
  for (int a = 0; a < Nv; ++a)
    for (int c = 0; c <= a; ++c) w[packed_slot(Nocc + a, Nocc + c)] = Qvv[i64{a} * Nv + c];
  for (int i = 0; i < Nocc; ++i)
    for (int a = 0; a < Nv; ++a) {
      const i64 k = i64{i} * Nv + a;
      w[packed_slot(Nocc + a, i)] = Mia[k];
      // The sum is (M_ai - M_ia) / 2, the negative of r_ai in hf_response; local_relax_cg matches
      // this by solving A x = -b.
      b[k] = Mai[k] + Mia[k];
    }
  dic_write(W, 0, w.data(), 8 * packed_size(N));
  dic_write(gradient, 0, b.data(), 8 * vo);
}

void local_relax_rhs_fock(std::string_view F1, std::string_view coefficients,
                          std::string_view gradient, int N, int Nocc) {
  const i64 vo = i64{Nocc} * (N - Nocc);
  const vec g =
      vo_block(master_read(F1, packed_size(N)), master_read(coefficients, i64{N} * N), N, Nocc);
  if (!mp_master()) return;
  vec b = master_read(gradient, vo);
  // Adds U_v^T F1 U_o to the vector left by local_relax_pair_terms, so that step and the Fock
  // build on its completed density must come first.
  for (i64 k = 0; k < vo; ++k) b[k] += g[k];
  dic_write(gradient, 0, b.data(), 8 * vo);
}

void vo_density_add(std::string_view out, std::string_view coefficients, std::string_view vectors,
                    int N, int Nocc, int slot, int accumulate) {
  const int Nv = N - Nocc;
  const i64 vo = i64{Nocc} * Nv;
  const vec U = master_read(coefficients, i64{N} * N), x = master_read(vectors, vo, slot * vo);
  const double* Uv = mp_master() ? U.data() + i64{Nocc} * N : U.data();
  // T(m, i) = sum_a U[a][m] x_ai, then Y = T U_o and D(x) = Y + Y^T.
  vec T = master_buffer(i64{N} * Nocc), Y = master_buffer(i64{N} * N);
  mat_mult(Uv, x.data(), T.data(), N, Nv, Nocc, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(T.data(), U.data(), Y.data(), N, Nocc, N, mode_dense, mode_transposed, mode_transposed,
           1.0, 0.0);
  if (!mp_master()) return;
  vec d = accumulate != 0 ? master_read(out, packed_size(N)) : vec(packed_size(N), 0.0);
  // Adding the transpose makes the density symmetric, and a diagonal element receives 2 Y_mm.
  // Without accumulation the old record is not read and is replaced.
  for (int m = 0; m < N; ++m)
    for (int n = 0; n <= m; ++n) d[packed_slot(m, n)] += Y[i64{m} * N + n] + Y[i64{n} * N + m];
  dic_write(out, 0, d.data(), 8 * packed_size(N));
}

void vo_fock_product(std::string_view F, std::string_view coefficients, std::string_view vectors,
                     int N, int Nocc, int slot) {
  const i64 vo = i64{Nocc} * (N - Nocc);
  const vec g =
      vo_block(master_read(F, packed_size(N)), master_read(coefficients, i64{N} * N), N, Nocc);
  // `slot` counts whole vo vectors, so slot 1 begins vo doubles into the record.
  master_write(vectors, g, vo, slot * vo);
}

hf_response_result local_relax_cg(std::string_view integrals, std::string_view F1,
                                  std::string_view D1, std::string_view coefficients,
                                  std::string_view energies, std::string_view solution,
                                  std::string_view gradient, std::string_view work, int N, int Nocc,
                                  int limit, double threshold) {
  const bool master = mp_master();
  const int Nv = N - Nocc;
  const i64 vo = i64{Nocc} * Nv;
  // A gradient or solution record too short for one vector stops the run on all nodes before
  // anything is written to it.
  relax_check_slots(gradient, vo, 1);
  relax_check_slots(solution, vo, 1);
  vec e, r, x, p, q, h, delta;
  if (master) {
    e = master_read(energies, N);
    r = master_read(gradient, vo);
    x.assign(vo, 0.0), p.assign(vo, 0.0), q.assign(vo, 0.0), h.assign(vo, 0.0);
    delta.resize(vo);
    // Energies run over all orbitals with the occupied ones first. These gaps are both the
    // diagonal part of the operator and the preconditioner, so none may be zero.
    for (int i = 0; i < Nocc; ++i)
      for (int a = 0; a < Nv; ++a) delta[i64{i} * Nv + a] = e[Nocc + a] - e[i];
    // The scratch record holds the direction in slot 0, the operator product in slot 1 and the
    // residual in slot 2; it is created and freed within this routine.
    dic_alloc(work, 8 * 3 * vo);
    dic_write(solution, 0, x.data(), 8 * vo);
    dic_write(work, 8 * 2 * vo, r.data(), 8 * vo);
  }

  hf_response_result result;
  int flag = 0; // 1 converged, 2 not a number
  // With limit <= 0 nothing is solved or printed: x stays zero and the result reports not
  // converged, 0 iterations and g = 0.
  if (limit > 0) {
    if (master) {
      result.g = std::sqrt(dot(r, r, vo));
      if (std::isnan(result.g)) {
        flag = 2;
      } else if (threshold >= result.g) {
        // Nothing to solve: x = 0 is the solution (a step would form 0/0).
        std::printf(" it. %2d: g=%7.1e\n", 0, result.g);
        std::fflush(stdout);
        flag = 1;
      }
    }
    // Only node 0 knows the residual; sharing the flag makes all nodes enter or skip the
    // collective loop together.
    mp_bcast(&flag, 1);
    if (flag == 1) result.converged = 1, result.iterations = 1;
  }
  double d_old = 0.0;
  for (int k = 0; flag == 0 && k < limit; ++k) {
    if (master) {
      for (i64 t = 0; t < vo; ++t) h[t] = r[t] / delta[t];
      // q and d_old still belong to the previous direction, so this ratio removes its component
      // and keeps the new p conjugate to it. In the first iteration there is none, and the ratio
      // is 0.
      const double ratio = k == 0 ? 0.0 : dot(q, h, vo) / d_old;
      for (i64 t = 0; t < vo; ++t) p[t] = h[t] - ratio * p[t];
      // The density step reads its vector from the record by name, so p must be written before the
      // call.
      dic_write(work, 0, p.data(), 8 * vo);
    }
    // D1 and F1 serve as scratch for the trial density and its Fock matrix, so whatever they held
    // before the solve is lost.
    vo_density_add(D1, coefficients, work, N, Nocc, 0, 0);
    sint_fock_closed(F1, D1, integrals, N, 1);
    vo_fock_product(F1, coefficients, work, N, Nocc, 1);
    if (master) {
      dic_read(work, 8 * vo, q.data(), 8 * vo);
      // The record holds only the two-electron part; adding the gap times p completes A p.
      for (i64 t = 0; t < vo; ++t) q[t] += delta[t] * p[t];
      dic_write(work, 8 * vo, q.data(), 8 * vo);
      // For one element with gap 2, residual 1 and no two-electron part: p = 0.5, q = 1, d = 0.5
      // and alpha = 1, so r = 0 and x = -0.5. Throughout, r = b + A x, hence the solution
      // satisfies A x = -b.
      const double d = dot(p, q, vo), alpha = dot(p, r, vo) / d;
      d_old = d;
      for (i64 t = 0; t < vo; ++t) r[t] -= alpha * q[t], x[t] -= alpha * p[t];
      dic_write(work, 8 * 2 * vo, r.data(), 8 * vo);
      dic_write(solution, 0, x.data(), 8 * vo);
      result.g = std::sqrt(dot(r, r, vo));
      std::printf(" it. %2d: g=%7.1e\n", k, result.g);
      std::fflush(stdout);
      flag = std::isnan(result.g) ? 2 : threshold >= result.g ? 1 : 0;
    }
    // A node left with an old flag would wait in a Fock build that the others never start, so the
    // flag is shared in each iteration.
    mp_bcast(&flag, 1);
    result.iterations = k + 1;
    if (flag == 1) result.converged = 1;
  }
  if (master) dic_free(work);
  // The norm was computed on node 0 only; after this, all nodes return the same value.
  mp_bcast(&result.g, 1);
  if (flag == 2)
    mp_fatal_collective(" The Z-vector equations diverge: the residual norm is not a number "
                        "after %d iterations\n",
                        result.iterations);
  // Running out of iterations is reported but does not stop the run; the last x stays in
  // `solution` and the caller decides what to do with it.
  if (limit > 0 && !result.converged && master) {
    std::printf(" Z-vector equations not converged after %d iterations: g=%7.1e\n",
                result.iterations, result.g);
    std::fflush(stdout);
  }
  return result;
}

void local_relax_vo_energy(std::string_view W, std::string_view solution, std::string_view energies,
                           int N, int Nocc) {
  if (!mp_master()) return;
  const int Nv = N - Nocc;
  const vec x = master_read(solution, i64{Nocc} * Nv), e = master_read(energies, N);
  vec w = master_read(W, packed_size(N));
  // Subtracts e_i x_ai from the virtual-occupied part, which is valid only while W is still in the
  // MO basis.
  for (int i = 0; i < Nocc; ++i)
    for (int a = 0; a < Nv; ++a) w[packed_slot(Nocc + a, i)] -= e[i] * x[i64{i} * Nv + a];
  dic_write(W, 0, w.data(), 8 * packed_size(N));
}

void local_relax_oo_fock(std::string_view F1, std::string_view coefficients, std::string_view W,
                         int N, int Nocc) {
  const vec F = master_read(F1, packed_size(N)), U = master_read(coefficients, i64{N} * N);
  vec T = master_buffer(i64{N} * Nocc), w = master_read(W, packed_size(Nocc));
  // W's occupied block is the leading packed matrix of order Nocc.
  mat_mult(F.data(), U.data(), T.data(), N, N, Nocc, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  // Computes W_oo - U_o^T F U_o. Packed rows of the occupied orbitals come first, so reading and
  // writing just that leading part leaves the other blocks untouched.
  mat_mult(U.data(), T.data(), w.data(), Nocc, N, Nocc, mode_transposed, mode_dense, mode_packed,
           -1.0, 1.0);
  master_write(W, w, packed_size(Nocc));
}

void local_relax_energy_weighted_ao(std::string_view W, std::string_view coefficients,
                                    std::string_view energies, int N, int Nocc) {
  vec w = master_read(W, packed_size(N));
  const vec U = master_read(coefficients, i64{N} * N), e = master_read(energies, N);
  // The reference determinant has two electrons in each occupied orbital, hence -2 e_i on its
  // diagonal.
  if (mp_master())
    for (int i = 0; i < Nocc; ++i) w[packed_slot(i, i)] -= 2.0 * e[i];
  vec ao = master_buffer(packed_size(N));
  // From here on the record holds U W U^T in the AO basis; a second call would transform it again.
  block_to_ao(w, mode_packed, U, ao, N, 0, N, 0.0);
  master_write(W, ao, packed_size(N));
}

void local_relax_final_densities(std::string_view D0, std::string_view D1, std::string_view D,
                                 std::string_view coefficients, int N, int Nocc) {
  const i64 np = packed_size(N);
  const vec U = master_read(coefficients, i64{N} * N);
  vec ref = master_buffer(np);
  mat_mult(U.data(), U.data(), ref.data(), N, Nocc, N, mode_dense, mode_transposed, mode_packed,
           1.0, 0.0);
  if (!mp_master()) return;
  vec d = master_read(D, np);
  // D arrives as the correlation density alone and becomes the total, so this step may run only
  // once. An element 0.1 with reference 0.4 gives D = 0.9, D1 = 0.45 and D0 = 0.4.
  for (i64 k = 0; k < np; ++k) d[k] += 2.0 * ref[k];
  dic_write(D, 0, d.data(), 8 * np);
  // Halving reuses the same buffer, so D has to be written before it.
  for (double& v : d) v *= 0.5;
  dic_write(D1, 0, d.data(), 8 * np);
  dic_write(D0, 0, ref.data(), 8 * np);
}

void local_block_density(std::string_view D, std::string_view coefficients, std::string_view P,
                         int first, int n, int N, int accumulate) {
  const vec U = master_read(coefficients, i64{N} * N);
  vec block = master_read(P, i64{n} * n);
  // The packed result keeps one triangle, so the block must be symmetric first: 0.2 and 0.4 both
  // become 0.3. The record P itself is not changed.
  if (mp_master()) // the symmetric part
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < r; ++c)
        block[i64{r} * n + c] = block[i64{c} * n + r] =
            0.5 * (block[i64{r} * n + c] + block[i64{c} * n + r]);
  vec d = accumulate != 0 ? master_read(D, packed_size(N)) : master_buffer(packed_size(N));
  block_to_ao(block, mode_transposed, U, d, N, first, n, accumulate != 0 ? 1.0 : 0.0);
  master_write(D, d, packed_size(N));
}

hf_response_result ccresp_local_relax(std::string_view D, std::string_view W,
                                      std::string_view lagrangian, std::string_view coefficients,
                                      std::string_view energies, std::string_view gradient,
                                      std::string_view solution, std::string_view integrals,
                                      std::string_view D0, std::string_view D1, std::string_view F1,
                                      int N, int Nocc, int limit, double threshold) {
  local_relax_pair_terms(D, W, lagrangian, coefficients, gradient, energies, N, Nocc);
  // F1 is built from the density including the pair terms, as the right-hand side needs it.
  sint_fock_closed(F1, D, integrals, N, 1);
  local_relax_rhs_fock(F1, coefficients, gradient, N, Nocc);
  const hf_response_result z =
      local_relax_cg(integrals, F1, D1, coefficients, energies, solution, gradient,
                     local_relax_work_record, N, Nocc, limit, threshold);
  local_relax_vo_energy(W, solution, energies, N, Nocc);
  // Adds the solution to D as its occupied-virtual part, in both orders.
  vo_density_add(D, coefficients, solution, N, Nocc, 0, 1);
  // The solver overwrote F1 with trial matrices, and D has changed since the first build, so the
  // Fock matrix is rebuilt before the occupied block of W uses it.
  sint_fock_closed(F1, D, integrals, N, 1);
  local_relax_oo_fock(F1, coefficients, W, N, Nocc);
  local_relax_energy_weighted_ao(W, coefficients, energies, N, Nocc);
  // The reference density goes in last: the Fock builds above must see the correlation density
  // alone, because the reference enters W separately through its orbital energies.
  local_relax_final_densities(D0, D1, D, coefficients, N, Nocc);
  return z;
}

} // namespace molvane
