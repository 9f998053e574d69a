/*
 * Projects the SCF orbitals onto a small set of core and valence vectors, builds a Fock matrix in
 * the valence part and prints its eigenvectors as orbitals. prop_minimal_basis_orbitals prepares
 * the block vectors once, then runs the projection for each spin and prints each result. Within
 * the projection the two matrix products are collective, and everything after them is serial work
 * on node 0. Results pass through temporary records that are freed at the end.
 */
#include "properties/prop_minimal.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/prop_groups.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/block_orthonormalize.h"
#include "scf/guess_minimal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Node 0 alone: M := A^T A (k x k), A (rows x k) := A M^(-1/2).
void loewdin_unit(double* A, int rows, int k) {
  std::vector<double> M(packed_size(k)), U(i64{k} * k), e(k), X(i64{k} * k), out(i64{rows} * k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j)
      M[packed_slot(i, j)] = vec_dot(A + i64{i} * rows, A + i64{j} * rows, rows);
  eigen_serial(M.data(), U.data(), e.data(), k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      // X is M^(-1/2), built from the eigenpairs of M. The columns of A must be linearly
      // independent, since an eigenvalue of zero would be divided by here. For a single column of
      // length 0.8, M is 0.64 and X is 1.25, which restores unit length.
      double s = 0.0;
      for (int l = 0; l < k; ++l)
        s += U[i64{l} * k + i] * U[i64{l} * k + j] / std::sqrt(std::fabs(e[l]));
      X[i64{j} * k + i] = s;
    }
  for (int j = 0; j < k; ++j)
    for (int r = 0; r < rows; ++r) {
      // The new columns are gathered in `out` because each of them needs all the old columns of A.
      double s = 0.0;
      for (int i = 0; i < k; ++i) s += A[i64{i} * rows + r] * X[i64{j} * k + i];
      out[i64{j} * rows + r] = s;
    }
  std::copy(out.begin(), out.end(), A);
}

} // namespace

void minimal_basis_projection(std::string_view out_vectors, std::string_view out_energies,
                              std::string_view orbitals, std::string_view energies,
                              std::string_view blocks, std::string_view metric, int n, int nc,
                              int no, int nval) {
  const bool master = mp_master();
  const int m = nc + no;
  const i64 N = n;
  mem_array<double> proj(master ? i64{m} * N + 1 : 1), e(master ? N + 1 : 1);
  {
    mem_array<double> S(master ? packed_size(N) + 1 : 1), X(master ? N * m + 1 : 1),
        SX(master ? N * m + 1 : 1), C(master ? N * N + 1 : 1);
    if (master) {
      dic_read(metric, 0, S.data(), 8 * packed_size(N));
      dic_read(blocks, 0, X.data(), 8 * N * m);
      dic_read(orbitals, 0, C.data(), 8 * N * N);
      dic_read(energies, 0, e.data(), 8 * N);
    }
    // S X is formed first and then multiplied, transposed, with C. All nodes take part in both
    // products, the others with one-element placeholders, so the early return must stay behind
    // them.
    mat_mult(S.data(), X.data(), SX.data(), n, n, m, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    // proj (m x N, column-major): row r < nc is T, row nc + i is P.
    mat_mult(SX.data(), C.data(), proj.data(), m, n, n, mode_transposed, mode_dense, mode_dense,
             1.0, 0.0);
  }
  if (!master) return;
  const int nocc = nc + nval, nvirt = n - nocc;
  // Core orbitals: the nc occupied ones with the largest core projections.
  std::vector<double> core(nocc);
  // The squared length of the first nc entries of a column measures how much of that orbital lies
  // in the core space.
  for (int k = 0; k < nocc; ++k) {
    const double* t = proj.data() + i64{k} * m;
    core[k] = vec_dot(t, t, nc);
  }
  std::vector<int> order(nocc);
  std::iota(order.begin(), order.end(), 0);
  // The stable sort keeps the lower orbital index first when two core projections are equal.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return core[a] > core[b]; });
  std::vector<char> is_core(nocc, 0);
  for (int k = 0; k < nc && k < nocc; ++k) is_core[order[k]] = 1;
  std::vector<double> A(i64{no} * nval), ea(nval);
  int at = 0;
  // Removing nc of the nc + nval occupied orbitals leaves exactly the nval columns for which A and
  // `ea` are sized. They keep their original order, so ea[k] remains the energy of column k.
  for (int k = 0; k < nocc; ++k) {
    if (is_core[k]) continue;
    std::copy(proj.data() + i64{k} * m + nc, proj.data() + i64{k} * m + m, A.data() + i64{at} * no);
    ea[at++] = e[k];
  }
  loewdin_unit(A.data(), no, nval);

  // F_v = sum_a e_a V_a V_a^T, dense no x no.
  std::vector<double> Fv(i64{no} * no, 0.0);
  for (int a = 0; a < nvirt; ++a) {
    const double* v = proj.data() + i64{nocc + a} * m + nc;
    const double ev = e[nocc + a];
    for (int j = 0; j < no; ++j)
      for (int i = 0; i < no; ++i) Fv[i64{j} * no + i] += ev * v[i] * v[j];
  }
  // W = F_v A - 1/2 A (A^T F_v A); F = F_v - W A^T - A W^T + sum_k e_k A_k A_k^T.
  std::vector<double> FA(i64{no} * nval, 0.0), AFA(i64{nval} * nval, 0.0), W(i64{no} * nval);
  for (int k = 0; k < nval; ++k)
    for (int j = 0; j < no; ++j)
      for (int i = 0; i < no; ++i) FA[i64{k} * no + i] += Fv[i64{j} * no + i] * A[i64{k} * no + j];
  for (int k = 0; k < nval; ++k)
    for (int l = 0; l < nval; ++l)
      AFA[i64{l} * nval + k] = vec_dot(A.data() + i64{k} * no, FA.data() + i64{l} * no, no);
  for (int k = 0; k < nval; ++k)
    for (int i = 0; i < no; ++i) {
      double s = 0.0;
      for (int l = 0; l < nval; ++l) s += A[i64{l} * no + i] * AFA[i64{k} * nval + l];
      // The factor 1/2 is needed because W enters F twice, as W A^T and A W^T: together they
      // remove Q F_v + F_v Q - Q F_v Q. With one function, A = 1 and F_v = 2, W is 1 and F = 2 - 1
      // - 1 + e, leaving just the orbital energy.
      W[i64{k} * no + i] = FA[i64{k} * no + i] - 0.5 * s;
    }
  std::vector<double> F(packed_size(no));
  for (int i = 0; i < no; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = Fv[i64{j} * no + i];
      for (int k = 0; k < nval; ++k) {
        const double ai = A[i64{k} * no + i], aj = A[i64{k} * no + j];
        s += -W[i64{k} * no + i] * aj - ai * W[i64{k} * no + j] + ea[k] * ai * aj;
      }
      F[packed_slot(i, j)] = s;
    }
  std::vector<double> Y(i64{no} * no), ey(no), weight(no);
  eigen_serial(F.data(), Y.data(), ey.data(), no);
  for (int j = 0; j < no; ++j) {
    // F does not couple the occupied space to its complement, so these weights are 1 or 0 up to
    // rounding, unless equal eigenvalues let the two mix.
    double w = 0.0;
    for (int k = 0; k < nval; ++k) {
      const double d = vec_dot(A.data() + i64{k} * no, Y.data() + i64{j} * no, no);
      w += d * d;
    }
    weight[j] = w;
  }
  std::vector<int> by_weight(no);
  std::iota(by_weight.begin(), by_weight.end(), 0);
  std::stable_sort(by_weight.begin(), by_weight.end(),
                   [&](int a, int b) { return weight[a] > weight[b]; });
  // Occupied vectors are chosen by weight and not by energy, so one stays in front even if a
  // virtual eigenvalue lies below it.
  std::vector<char> occupied(no, 0);
  for (int k = 0; k < nval && k < no; ++k) occupied[by_weight[k]] = 1;
  std::vector<double> out(i64{no} * no), eo(no);
  int next = 0;
  // The first pass copies the occupied vectors and the second the rest, each in the order of the
  // eigensolver. Flags 1, 0, 1 give the output order 0, 2, 1.
  for (int pass = 1; pass >= 0; --pass)
    for (int j = 0; j < no; ++j)
      if (occupied[j] == pass) {
        std::copy(Y.data() + i64{j} * no, Y.data() + i64{j + 1} * no, out.data() + i64{next} * no);
        eo[next++] = ey[j];
      }
  dic_write(out_vectors, 0, out.data(), 8 * i64{no} * no);
  dic_write(out_energies, 0, eo.data(), 8 * i64{no});
}

void prop_minimal_basis_orbitals(int na, int nb, int n, int restrict) {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  int no = 0;
  const int nc = guess_atomic_orbital_matrix(*basis, rec::cnf.name, no);
  // The projection relies on block vectors orthonormal in S, so this must come before it. It also
  // needs `nc` and `no` from the call above.
  orthonormalize_by_blocks(rec::cnf.name, rec::s.name, n, nc, no);
  const bool unrestricted = restrict == 0;
  // The valence count is the occupied count less the core: 5 occupied orbitals and 1 core vector
  // leave 4.
  minimal_basis_projection("Cma", "ema", rec::orbitals_ca.name, rec::orbitals_ea.name,
                           rec::cnf.name, rec::s.name, n, nc, no, na - nc);
  prop_write_ce_block("Cma", "ema", "ce>", unrestricted ? "a" : "", no);
  if (unrestricted) {
    minimal_basis_projection("Cmb", "emb", rec::orbitals_cb.name, rec::orbitals_eb.name,
                             rec::cnf.name, rec::s.name, n, nc, no, nb - nc);
    prop_write_ce_block("Cmb", "emb", "ce>", "b", no);
  }
  // The records are released only after printing, and the block vectors last because both spins
  // use them.
  if (master) {
    if (unrestricted) {
      dic_free("emb");
      dic_free("Cmb");
    }
    dic_free("ema");
    dic_free("Cma");
    dic_free(rec::cnf.name);
  }
}

} // namespace molvane
