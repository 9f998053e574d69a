/*
 * Fits products of orbital functions on two atoms in the fitting functions of the same atoms and
 * stores the coefficients. fit2c_pair_fit walks the atoms given to this node and their neighbour
 * rows; for each ordered pair fit2c_pair_coefficients builds the integrals D, the metric V and the
 * charges s and q, solves for Z and splits it into two blocks. The builders share one row order,
 * functions of j first and those of i from row l, so the solve combines them without index maps.
 * Blocks are stored in walk order, and the size counted beforehand must follow the same walk.
 */
#include "integrals/two_electron/fit2c_pair_fit.h"

#include "integrals/kernels/kern_ri3c.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/one_electron/int1e_kernels.h"
#include "integrals/one_electron/int1e_rel_kernels.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_records.h"
#include "integrals/two_electron/ri3c_groups.h"
#include "integrals/two_electron/ri3c_store.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_name = "Two-Center Fit";

// The neighbours of atom i: row i of the table up to the first negative entry or n entries.
int row_length(std::span<const std::int32_t> table, int i, int n) {
  // The bound is tested before the entry, so a full row, which has no negative end mark, does not
  // run on into the next row. With n = 3 the row {2, 0, -1} gives 2 and the row {0, 1, 2} gives 3.
  int k = 0;
  while (k < n && table[i64{i} * n + k] >= 0) ++k;
  return k;
}

// The integrals of one fitting set (atom block K at `centre`, rows from `offset`) against the
// shell-group pair (lj on j, li on i) whose primitive-pair list is given.
void place_fit_set(double* D, int u, int nbj, const basis_atom_block& K, const double* centre,
                   int offset, const prim_pair_record* list, int count, const basis_atom_block& J,
                   const basis_atom_block& I, int lj, int li, int oj, int oi, bool ls, double tp) {
  // The counts are shells of one angular momentum on one atom; a shell of momentum l has 2l + 1
  // components, so lj = 2 gives dP = 5.
  const int mP = ri3c_shells_of(J, lj), mO = ri3c_shells_of(I, li);
  const int dP = 2 * lj + 1, dO = 2 * li + 1;
  for (int lk = 0; lk <= K.lmax; ++lk) {
    const int mF = ri3c_shells_of(K, lk);
    // Groups without shells, and below those without records, are skipped; their rows of D keep
    // the zeros set by ri3c_pair_fit_block.
    if (mF == 0) continue;
    const ri3c_group_fit_records records(K, centre, lk);
    if (records.count() == 0) continue;
    const int dF = 2 * lk + 1;
    // One buffer takes all shell triples of the three groups: with one shell on i, two on j, three
    // in K and all momenta 1 it holds 1 * 2 * 3 * 27 = 162 doubles.
    mem_array<double> result(i64{mO} * mP * mF * dO * dP * dF);
    // The kernel must match the routine that put the Hermite coefficients into the pair list, so
    // ls has to be the flag the list was built with.
    if (ls)
      kern_ri3c_triplet_ls(result.data(), records.list(), list, K, J, I, records.count(), count, lk,
                           lj, li, tp);
    else
      kern_ri3c_triplet(result.data(), records.list(), list, K, J, I, records.count(), count, lk,
                        lj, li, tp);
    // The row is the set's offset plus the group's offset inside K: a group that starts at
    // function 4 of atom i lands at row l + 4, behind all functions of j.
    ri3c_block_place(D, result.data(), u, nbj, offset + ri3c_group_offset(K, lk), oj, oi, dF, dP,
                     dO, mF, mP, mO, tp);
  }
}

// The nX x nY metric block of two fitting atoms (column-major, leading dimension nX).
void atom_pair_metric(double* out, const basis_atom_block& X, const basis_atom_block& Y,
                      const double* cx, const double* cy) {
  const fit_type_records rx(X, cx), ry(Y, cy);
  fit2c_atom_pair_block(out, X, Y, rx.lists(), ry.lists(), rx.counts(), ry.counts());
}

} // namespace

void ri3c_pair_fit_block(double* D, const basis_atom_block& J, const basis_atom_block& I,
                         const basis_atom_block& Kj, const basis_atom_block& Ki, const double* cj,
                         const double* ci, bool same, int four, double tp) {
  // With one atom its fitting functions count once; listing them twice would give V equal rows and
  // make it singular.
  const int l = Kj.nf, u = l + (same ? 0 : Ki.nf);
  // Skipped groups and screened integrals are not written later, so their elements rely on this
  // fill.
  vec_fill(D, 0.0, i64{u} * J.nf * I.nf);
  const bool ls = four != 0;
  for (int li = 0; li <= I.lmax; ++li) {
    if (ri3c_shells_of(I, li) == 0) continue;
    for (int lj = 0; lj <= J.lmax; ++lj) {
      if (ri3c_shells_of(J, lj) == 0) continue;
      prim_pair_record* list = nullptr;
      int count = 0;
      pair_list_shell(&list, &count, J, I, cj, ci, lj, li, ls ? 2 : 0, ls ? 2 : 1, tp);
      // A null list leaves nothing to integrate and nothing to free for this group pair.
      if (!list) continue;
      if (ls)
        pair_hermite_coefs_shell_ls(list, J, I, cj, ci, count, lj, li);
      else
        pair_hermite_coefs_shell(list, J, I, cj, ci, count, lj, li);
      const int oj = ri3c_group_offset(J, lj), oi = ri3c_group_offset(I, li);
      place_fit_set(D, u, J.nf, Kj, cj, 0, list, count, J, I, lj, li, oj, oi, ls, tp);
      // The list depends on the orbital pair alone, so it serves both fitting atoms and may be
      // released only after this second call.
      if (!same) place_fit_set(D, u, J.nf, Ki, ci, l, list, count, J, I, lj, li, oj, oi, ls, tp);
      mem_free(list);
    }
  }
}

void fit2c_pseudo_inverse(double* Vp, const double* V, int u, double eps) {
  const i64 P = packed_size(u);
  mem_array<double> A(P + 1), vectors(i64{u} * u + 1), values(u + 1);
  // The eigensolver gets a copy because V is the caller's and stays unchanged.
  vec_copy(A.data(), V, P);
  eigen_serial(A.data(), vectors.data(), values.data(), u);
  // Over the eigenvalues >= eps.
  vec_fill(Vp, 0.0, i64{u} * u);
  for (int k = 0; k < u; ++k) {
    const double lambda = values[k];
    // Dropping small eigenvalues keeps near-dependent fitting functions from blowing up the
    // result: lambda = 1e-8 would enter with a factor 1e8. eps must be positive, as a zero
    // eigenvalue would pass a zero limit and be divided by. The negated test also drops a NaN.
    if (!(lambda >= eps)) continue;
    const double* v = vectors.data() + i64{k} * u;
    // Adds v v^T / lambda as a full square, not one triangle, since the callers use whole columns
    // of Vp.
    for (int c = 0; c < u; ++c) {
      const double x = v[c] / lambda;
      for (int a = 0; a < u; ++a) Vp[i64{c} * u + a] += v[a] * x;
    }
  }
}

void fit2c_constrained_solve(double* Z, const double* D, const double* V, const double* s,
                             const double* q, int u, int r, double eps) {
  mem_array<double> Vp(i64{u} * u + 1), g(u + 1);
  fit2c_pseudo_inverse(Vp.data(), V, u, eps);
  // The unconstrained fit Z = V+ D, each column summed from the columns of V+ with the elements of
  // d as weights.
  for (int p = 0; p < r; ++p) {
    double* z = Z + i64{p} * u;
    const double* d = D + i64{p} * u;
    vec_fill(z, 0.0, u);
    for (int c = 0; c < u; ++c) vec_axpy(z, Vp.data() + i64{c} * u, d[c], u);
  }
  vec_fill(g.data(), 0.0, u);
  for (int c = 0; c < u; ++c) vec_axpy(g.data(), Vp.data() + i64{c} * u, q[c], u);
  double M = 0.0;
  for (int a = 0; a < u; ++a) M += q[a] * g[a];
  // M = q^T V+ q is the charge that one unit of g carries. Below eps the correction would divide
  // by almost nothing, so zero marks the condition as dropped and Z stays the unconstrained fit.
  const double inverse = M >= eps ? 1.0 / M : 0.0;
  if (inverse == 0.0) return;
  for (int p = 0; p < r; ++p) {
    const double* d = D + i64{p} * u;
    // Since V+ is symmetric, d.g equals q.z, the charge of the unconstrained column, and e is what
    // it lacks. With s = 1, d.g = 0.98 and M = 4, e = 0.02 and g is added 0.005 times, which
    // brings 4 * 0.005 = 0.02.
    double e = s[p];
    for (int a = 0; a < u; ++a) e -= d[a] * g[a];
    vec_axpy(Z + i64{p} * u, g.data(), e * inverse, u);
  }
}

void fit2c_pair_metric(double* V, const basis_atom_block& Kj, const basis_atom_block& Ki,
                       const double* cj, const double* ci, bool same) {
  const int l = Kj.nf, m = same ? 0 : Ki.nf, u = l + m;
  // The buffer is reused for the l x l, m x m and l x m blocks, so it is sized by the larger atom.
  mem_array<double> block(i64{std::max(l, m)} * std::max(l, m) + 1);
  atom_pair_metric(block.data(), Kj, Kj, cj, cj);
  block_get_put(V, block.data(), u, u, mode_packed, 0, 0, l, l, 0);
  if (same) return;
  atom_pair_metric(block.data(), Ki, Ki, ci, ci);
  block_get_put(V, block.data(), u, u, mode_packed, l, l, m, m, 0);
  // One off-diagonal block is enough because packed storage keeps one triangle of the symmetric
  // matrix. For l = 2 and m = 3 the three blocks supply 3 + 6 + 6 = 15 elements, which is u(u+1)/2
  // for u = 5.
  atom_pair_metric(block.data(), Kj, Ki, cj, ci);
  block_get_put(V, block.data(), u, u, mode_packed, 0, l, l, m, 0);
}

void fit2c_pair_charges(double* s, double* q, const basis_atom_block& J, const basis_atom_block& I,
                        const basis_atom_block& Kj, const basis_atom_block& Ki, const double* cj,
                        const double* ci, bool same, int four, double tp) {
  const int r = J.nf * I.nf;
  if (four == 0) {
    int1e_kern_overlap(s, J, I, cj, ci, tp);
  } else {
    // The kernel fills three planes of r besides s; the last one alone is used. `four` must be the
    // value given to ri3c_pair_fit_block, or the charges would belong to other products than D.
    mem_array<double> x(3 * i64{r} + 1);
    int1e_kern_overlap_metric(s, x.data(), x.data() + r, x.data() + 2 * r, J, I, cj, ci, tp);
    vec_axpy(s, x.data() + 2 * r, 0.5, r);
  }
  int1e_kern_charge(Kj, q);
  if (!same) int1e_kern_charge(Ki, q + Kj.nf);
}

void fit2c_pair_coefficients(double* neighbour_block, double* own_block, const basis_atom_block& J,
                             const basis_atom_block& I, const basis_atom_block& Kj,
                             const basis_atom_block& Ki, const double* cj, const double* ci,
                             bool same, int four, double tp, double eps) {
  const int l = Kj.nf, m = same ? 0 : Ki.nf, u = l + m, r = J.nf * I.nf;
  mem_array<double> D(i64{u} * r + 1), Z(i64{u} * r + 1), V(packed_size(u) + 1), s(r + 1), q(u + 1);
  ri3c_pair_fit_block(D.data(), J, I, Kj, Ki, cj, ci, same, four, tp);
  fit2c_pair_metric(V.data(), Kj, Ki, cj, ci, same);
  fit2c_pair_charges(s.data(), q.data(), J, I, Kj, Ki, cj, ci, same, four, tp);
  fit2c_constrained_solve(Z.data(), D.data(), V.data(), s.data(), q.data(), u, r, eps);
  // Each column of Z is cut at row l. With l = 2 and m = 3, column p gives elements 0-1 to the
  // neighbour block at 2p and elements 2-4 to the own block at 3p. For one atom own_block is not
  // touched.
  for (int p = 0; p < r; ++p) {
    vec_copy(neighbour_block + i64{p} * l, Z.data() + i64{p} * u, l);
    if (!same) vec_copy(own_block + i64{p} * m, Z.data() + i64{p} * u + l, m);
  }
}

void fit2c_pair_fit(std::string_view coefficients, std::string_view index,
                    const basis_record& basis, const basis_record& fit,
                    std::span<const std::int32_t> plan, std::span<const std::int32_t> neighbours,
                    int four, double threshold, double eps) {
  timer(timer_name, '-');
  const double tp = threshold * 0.001;
  const int n = basis.atoms, node = mp_node();
  mem_array<std::int32_t> own(n + 1);
  int c = 0;
  // All n entries are written to the index record, so the unused tail must hold -1.
  for (int a = 0; a < n; ++a) own[a] = -1;
  for (int a = 0; a < n; ++a)
    if (plan[a] == node) own[c++] = a;
  const auto nb = [&](int a) { return basis.atom_first[a + 1] - basis.atom_first[a]; };
  const auto nf = [&](int a) { return fit.atom_first[a + 1] - fit.atom_first[a]; };
  // Counts the doubles of the coefficient record; the loops and the j != i case must stay in step
  // with the writing loops below, or the allocation no longer fits.
  i64 total = 0;
  for (int k = 0; k < c; ++k) {
    const int i = own[k];
    for (int t = 0; t < row_length(neighbours, i, n); ++t) {
      const int j = neighbours[i64{i} * n + t];
      total += i64{nb(i)} * nb(j) * nf(j);
      if (j != i) total += i64{nb(i)} * nb(j) * nf(i);
    }
  }
  int nbmax = 0, nfmax = 0;
  for (int a = 0; a < n; ++a) nbmax = std::max(nbmax, nb(a)), nfmax = std::max(nfmax, nf(a));
  const i64 work = i64{nbmax} * nbmax * nfmax + 1;
  mem_array<double> first(work), second(work);

  // For n = 3 this is 36 + 60 + 16 = 112 bytes, of which the fields below fill 88.
  dic_alloc(index, 4 * i64{n} * n + 20 * i64{n} + 16);
  dic_alloc(coefficients, 8 * total);
  const std::int32_t counts[2] = {n, c};
  // The order fixes the byte offsets by which fit2c_pair_fit_gradient finds c, the own atoms and
  // the table, so both places must change together.
  const dic_field fields[] = {{const_cast<std::int32_t*>(counts), 8},
                              {const_cast<std::int32_t*>(basis.atom_first), 4 * (i64{n} + 1)},
                              {const_cast<std::int32_t*>(fit.atom_first), 4 * (i64{n} + 1)},
                              {own.data(), 4 * i64{n}},
                              {const_cast<std::int32_t*>(neighbours.data()), 4 * i64{n} * n}};
  dic_write_fields(index, 0, fields);

  // The writes below give no position (-1) and follow one another from this start.
  dic_seek(coefficients, 0, 0);
  for (int k = 0; k < c; ++k) {
    const int i = own[k];
    for (int t = 0; t < row_length(neighbours, i, n); ++t) {
      const int j = neighbours[i64{i} * n + t];
      const bool same = j == i;
      fit2c_pair_coefficients(first.data(), second.data(), *basis.atom_block[j],
                              *basis.atom_block[i], *fit.atom_block[j], *fit.atom_block[i],
                              basis.positions + 3 * j, basis.positions + 3 * i, same, four, tp,
                              eps);
      const i64 neighbour_bytes = 8 * i64{nb(i)} * nb(j) * nf(j);
      const i64 own_bytes = same ? 0 : 8 * i64{nb(i)} * nb(j) * nf(i);
      // The neighbour block goes before the own block, the order in which the gradient reads the
      // weights back.
      if (neighbour_bytes > 0) dic_write(coefficients, -1, first.data(), neighbour_bytes);
      if (own_bytes > 0) dic_write(coefficients, -1, second.data(), own_bytes);
    }
  }
  timer(timer_name, '+');
}

} // namespace molvane
