/*
 * Gives one atom its orbitals, energies, occupations and fitted spherical density from its
 * element's shell counts and its basis block. atom_solve drives the steps: occupations first, then
 * orbitals from the radial-grid SCF, which also fills the fit coefficients, or from one
 * diagonalisation of a screened model Hamiltonian followed by a separate fit. Orbitals travel as
 * one small coefficient matrix per l, or per spinor component for four >= 2. Only the write-back
 * spreads them over the 2l+1 or 4l+2 degenerate columns, grouped as core, valence and virtual.
 */
#include "scf/atom_solve.h"

#include "chem/elements.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/fatal.h"
#include "scf/atom_integrals.h"
#include "scf/atoms_group.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

constexpr int max_occupied_l = 3;

int row_electrons(std::span<const std::int32_t> row, int l) {
  return row[atoms_electrons + l];
}

// The packed matrices of every l (or component) in one owner.
struct packed_set {
  std::vector<std::vector<double>> data;
  std::vector<double*> ptr;
  // ptr points into the buffers owned by data, so a copied set would still address the source's
  // matrices; hand it on by reference, as diagonalise_all takes it.
  packed_set(const basis_atom_block& b, int count, bool components) {
    for (int c = 0; c < count; ++c) {
      const int l = components ? atom_component_l(c) : c;
      data.emplace_back(atom_packed(atom_shells(b, l)), 0.0);
    }
    for (auto& d : data) ptr.push_back(d.data());
  }
};

// Steps 1-4 of the model: H += T, orthonormalise in S, diagonalise H.
void diagonalise_all(std::span<atom_orbitals> orbitals, const basis_atom_block& b, packed_set& S,
                     packed_set& T, packed_set& H, bool components) {
  for (std::size_t c = 0; c < orbitals.size(); ++c) {
    const int l = components ? atom_component_l(static_cast<int>(c)) : static_cast<int>(c);
    const int n = atom_shells(b, l);
    atom_orbitals& o = orbitals[c];
    o.n = n;
    o.coef.assign(static_cast<std::size_t>(n) * n, 0.0);
    o.e.assign(n, 0.0);
    // H gains its kinetic part here and the next call destroys S, so one filling of the three sets
    // serves a single diagonalisation.
    vec_axpy(H.ptr[c], T.ptr[c], 1.0, atom_packed(n));
    atom_orthonormal_eigen(S.ptr[c], H.ptr[c], o.coef.data(), o.e.data(), n);
  }
}

int screening_charges(double* alpha, double* q, int z, int atom) {
  const int terms = atom_screening_table(alpha, q, z);
  if (terms < 0)
    mp_fatal("\n atom %d: the model atom has screening charges up to element %d; element %d (%s) "
             "needs a core potential\n",
             atom, atom_screening_max_z, z, elem_symbol(z));
  return terms;
}

// Density matrix of l from the occupied orbitals up to the first empty one,
// orbital i weighted by weight(i).
template <class Weight>
void density(double* D, const atom_orbitals& o, int count, Weight&& weight) {
  vec_fill(D, 0.0, atom_packed(o.n));
  for (int i = 0; i < std::min(count, o.n); ++i) {
    const double wgt = weight(i);
    // The first zero weight ends the sum, so an occupied orbital behind an empty one would be
    // lost. atom_occupy fills from orbital 0 without gaps, which keeps this valid.
    if (wgt == 0.0) break;
    sym_rank2_update(D, o.coef.data() + i * o.n, o.coef.data() + i * o.n, o.n, o.n, mode_packed,
                     wgt, 1.0);
  }
}

// c = M^-1 b from the eigen-decomposition of the packed metric M.
void solve_fit(std::vector<double>& metric, const std::vector<double>& rhs, double* c, int ns) {
  if (ns == 0) return;
  std::vector<double> X(static_cast<std::size_t>(ns) * ns), e(ns);
  // With M = U s U^T, scaling column j of U by s_j^(-1/2) gives the X used below. This needs
  // positive eigenvalues, hence linearly independent fitting functions.
  jacobi(metric.data(), X.data(), e.data(), ns, 0);
  mat_scale_vectors(X.data(), e.data(), ns, ns, 1);
  // M^-1 = X X^T.
  for (int k = 0; k < ns; ++k) {
    double sum = 0.0;
    for (int l = 0; l < ns; ++l) {
      double m = 0.0;
      for (int j = 0; j < ns; ++j) m += X[j * ns + k] * X[j * ns + l];
      sum += m * rhs[l];
    }
    c[k] = sum;
  }
}

// b_k += 2 (k|pq)^T D with the diagonal of D halved (the full-square sum).
void add_fit_rhs(std::vector<double>& rhs, const double* three_centre, double* D, int n, int ns) {
  const std::int64_t p = atom_packed(n);
  if (p == 0) return;
  // D stores one triangle, so an off-diagonal element stands for two equal ones and a diagonal
  // element for one. For n = 2 the sum is 2 (d11/2 t11 + d12 t12 + d22/2 t22) = d11 t11 + 2 d12
  // t12 + d22 t22. The halving is undone afterwards.
  mat_scale_diagonal(D, 0.5, n);
  for (int k = 0; k < ns; ++k) rhs[k] += 2.0 * vec_dot(three_centre + k * p, D, p);
  mat_scale_diagonal(D, 2.0, n);
}

// Selection sort of the columns [first, last) by ascending energy.
void sort_range(double* vectors, double* energies, double* occupations, int rows, int first,
                int last) {
  // Energy, occupation and column move together, so an index keeps naming one orbital. Equal
  // energies can change order: 2a, 2b, 1 becomes 1, 2b, 2a, so the m order inside a shell is not
  // preserved.
  for (int i = first; i < last; ++i) {
    const int k = i + static_cast<int>(vec_argmin(energies + i, last - i));
    if (k == i) continue;
    std::swap(energies[i], energies[k]);
    std::swap(occupations[i], occupations[k]);
    vec_swap(vectors + std::int64_t{i} * rows, vectors + std::int64_t{k} * rows, rows);
  }
}

// The empty solution of a centre without a nucleus.
void empty_solution(basis_atom_block& b) {
  // A spinor block has twice as many rows and columns, and the 64-bit type keeps e * e from
  // overflowing.
  const std::int64_t e = b.four > 1 ? 2 * std::int64_t{b.nf} : b.nf;
  vec_fill(b.vectors, 0.0, e * e);
  vec_fill(b.energies, 0.0, e);
  vec_fill(b.occupations, 0.0, e);
  b.min_count = 0;
  b.core_count = 0;
  b.valence_l = -1;
}

} // namespace

// The search ends at the first l without electrons, so d electrons above an empty p count still
// give 0.
int atom_highest_occupied_l(std::span<const std::int32_t> row) {
  int lo = 0;
  while (lo < max_occupied_l && row_electrons(row, lo + 1) != 0) ++lo;
  return lo;
}

// Pass p takes one shell of each l up to min(p, lo). For ncore = 28 and lo = 2 the passes take 2,
// 8 and 18 electrons, giving 6, 12, 10, 0. For ncore = 5 the remainder runs 3, 1, -5, and the
// negative value stops the run.
void atom_core_electrons(int ncore, int lo, int* ncore_l) {
  for (int l = 0; l <= max_occupied_l; ++l) ncore_l[l] = 0;
  int left = ncore;
  for (int pass = 0; left > 0; ++pass)
    for (int l = 0; l <= std::min(pass, lo) && left > 0; ++l) {
      ncore_l[l] += 4 * l + 2;
      left -= 4 * l + 2;
    }
  if (left < 0) mp_fatal(" Ncore = %d?\n", ncore);
}

void atom_occupy(atom_occupations& occ, int electrons, int l, int n, int atom, int z) {
  const int m = 2 * l + 1;
  occ.P.assign(n, 0.0);
  occ.Q.assign(n, 0.0);
  occ.O.assign(n, 0.0);
  // With n = 0 the limit is zero, so an l without shells passes only if it has no electrons.
  if (electrons > 2 * m * n)
    mp_fatal("\n atom %d (%s): %d electrons of l=%d need more than the %d shell(s) of l=%d in its "
             "basis\n",
             atom, elem_symbol(z), electrons, l, n, l);
  int left = electrons;
  // Eight p electrons in two shells (m = 3) give the first P = 3, Q = 3, O = 2 and the second P =
  // 2, Q = 0, O = 2/3. Spreading the electrons evenly over m keeps the atom spherical.
  for (int i = 0; i < n && left > 0; ++i) {
    const int alpha = std::min(left, m);
    left -= alpha;
    const int beta = std::min(left, m);
    left -= beta;
    occ.P[i] = alpha;
    occ.Q[i] = beta;
    occ.O[i] = static_cast<double>(alpha + beta) / m;
  }
}

functional_record atom_functional(functional_record f) {
  f.exchange_scale = 1.0;
  // Kind, exchange code and correlation code are replaced together, so the atom never combines B88
  // with the correlation of the functional it stands in for.
  if (f.exchange_code == 0 || f.kind == static_cast<std::int32_t>(xc_kind::fitted_vt2) ||
      f.fitted != 0) {
    f.p[0] = 0.0;
    f.p[1] = 0.0;
    f.kind = static_cast<std::int32_t>(xc_kind::gradient);
    f.exchange_code = static_cast<std::int32_t>(xc_exchange_code::b88);
    f.correlation_code = 0;
  }
  return f;
}

// Expects coefficients from the same block, since each column is contracted with that block's
// shell values. The signed value of largest magnitude decides; an orbital that is zero at all
// radii keeps its sign.
void atom_orbital_signs(std::span<atom_orbitals> orbitals, const basis_atom_block& b) {
  constexpr int radii = 129;
  const int nl = b.lmax + 1;
  std::vector<std::vector<double>> value(nl);
  std::vector<double*> ptr(nl);
  std::vector<std::vector<double>> largest(nl);
  for (int l = 0; l < nl; ++l) {
    value[l].assign(atom_shells(b, l), 0.0);
    ptr[l] = value[l].data();
    largest[l].assign(atom_shells(b, l), 0.0);
  }
  // Radii run from 0 at j = 0 to 10 at j = 128, with steps growing from about 3e-6 to 0.95 bohr.
  // The 12.8 is 0.1 times the last index, so it must change along with radii.
  const double scale = 10.0 / (std::exp(12.8) - 1.0);
  for (int j = 0; j < radii; ++j) {
    const double r = scale * (std::exp(0.1 * j) - 1.0);
    atom_basis_radial_values(ptr, b, r);
    for (int l = 0; l < nl; ++l) {
      const atom_orbitals& o = orbitals[l];
      for (int k = 0; k < o.n; ++k) {
        const double v = r * vec_dot(o.coef.data() + k * o.n, ptr[l], o.n);
        if (std::fabs(v) > std::fabs(largest[l][k])) largest[l][k] = v;
      }
    }
  }
  for (int l = 0; l < nl; ++l) {
    atom_orbitals& o = orbitals[l];
    for (int k = 0; k < o.n; ++k)
      if (largest[l][k] < 0.0) vec_scale(o.coef.data() + k * o.n, -1.0, o.n);
  }
}

void atom_model_orbitals(std::span<atom_orbitals> orbitals, const basis_atom_block& b, int z,
                         double xi, int four, int atom) {
  const int nl = b.lmax + 1;
  packed_set S(b, nl, false), T(b, nl, false), H(b, nl, false);
  double alpha[atom_screening_max_terms], q[atom_screening_max_terms];
  const int terms = screening_charges(alpha, q, z, atom);
  if (four == 0) {
    atom_overlap(S.ptr, b);
    atom_kinetic(T.ptr, b);
    atom_nuclear(H.ptr, b, z, xi);
    atom_screening(H.ptr, b, alpha, q, terms);
  } else {
    atom_overlap_sr(S.ptr, b);
    atom_kinetic_sr(T.ptr, b);
    atom_nuclear_sr(H.ptr, b, z, xi);
    atom_screening_sr(H.ptr, b, alpha, q, terms);
  }
  // The model Hamiltonian does not depend on the orbitals, so one diagonalisation finishes the job
  // without iterating. The sign rule needs the finished coefficients and therefore follows.
  diagonalise_all(orbitals.first(nl), b, S, T, H, false);
  atom_orbital_signs(orbitals.first(nl), b);
}

void atom_model_spinors(std::span<atom_orbitals> components, const basis_atom_block& b, int z,
                        double xi, int atom) {
  // s has one component and each higher l two, so lmax = 2 gives five. atom_orbital_signs indexes
  // by l and cannot take this list; signs stay as the eigensolver left them.
  const int nc = 2 * b.lmax + 1;
  packed_set S(b, nc, true), T(b, nc, true), H(b, nc, true);
  double alpha[atom_screening_max_terms], q[atom_screening_max_terms];
  const int terms = screening_charges(alpha, q, z, atom);
  atom_overlap_2c(S.ptr, b);
  atom_kinetic_2c(T.ptr, b);
  atom_nuclear_2c(H.ptr, b, z, xi);
  atom_screening_2c(H.ptr, b, alpha, q, terms);
  diagonalise_all(components.first(nc), b, S, T, H, true);
}

void atom_fit_density(std::span<const atom_orbitals> orbitals,
                      std::span<const atom_occupations> occupations, double* coefficients,
                      const basis_atom_block& b, const basis_atom_block& fit, int four) {
  // A density averaged over m is spherical, so the s-type fitting functions are the only ones that
  // can contribute.
  const int ns = atom_fit_s_count(fit), nl = b.lmax + 1;
  std::vector<std::vector<double>> three_centre(nl);
  std::vector<double*> ptr(nl);
  for (int l = 0; l < nl; ++l) {
    three_centre[l].assign(ns * atom_packed(atom_shells(b, l)), 0.0);
    ptr[l] = three_centre[l].data();
  }
  if (four == 0)
    atom_fit_3c(ptr, b, fit);
  else
    atom_fit_3c_sr(ptr, b, fit);
  std::vector<double> metric(atom_packed(ns)), rhs(ns, 0.0);
  atom_fit_metric(fit, metric.data());
  for (int l = 0; l < nl; ++l) {
    const atom_orbitals& o = orbitals[l];
    std::vector<double> D(atom_packed(o.n));
    // One radial matrix stands for all m components, so the weight is the electron count of the
    // whole shell: a p shell with O = 2/3 weighs 2.
    density(D.data(), o, o.n, [&](int i) { return (2 * l + 1) * occupations[l].O[i]; });
    add_fit_rhs(rhs, ptr[l], D.data(), o.n, ns);
  }
  solve_fit(metric, rhs, coefficients, ns);
}

void atom_fit_density_spinor(std::span<const atom_orbitals> components,
                             std::span<const atom_occupations> occupations, double* coefficients,
                             const basis_atom_block& b, const basis_atom_block& fit) {
  const int ns = atom_fit_s_count(fit), nc = 2 * b.lmax + 1;
  std::vector<std::vector<double>> three_centre(nc);
  std::vector<double*> ptr(nc);
  for (int c = 0; c < nc; ++c) {
    three_centre[c].assign(ns * atom_packed(atom_shells(b, atom_component_l(c))), 0.0);
    ptr[c] = three_centre[c].data();
  }
  atom_fit_3c_2c(ptr, b, fit);
  std::vector<double> metric(atom_packed(ns)), rhs(ns, 0.0);
  atom_fit_metric(fit, metric.data());
  for (int c = 0; c < nc; ++c) {
    const int l = atom_component_l(c);
    // 2j+1 states: 2l+2 for s and j = l+1/2, 2l for j = l-1/2.
    const int states = (c == 0 || c == 2 * l) ? 2 * l + 2 : 2 * l;
    const atom_orbitals& o = components[c];
    std::vector<double> D(atom_packed(o.n));
    // O counts both spins of one m component, so O / 2 is the filling of a single spinor. A full p
    // shell, O = 2, puts 2 electrons in component 1 and 4 in component 2, together 6.
    density(D.data(), o, o.n, [&](int i) { return occupations[l].O[i] * states / 2.0; });
    add_fit_rhs(rhs, ptr[c], D.data(), o.n, ns);
  }
  solve_fit(metric, rhs, coefficients, ns);
}

void atom_store_orbitals(basis_atom_block& b, std::span<const atom_orbitals> orbitals,
                         std::span<const atom_occupations> occupations, const int* active,
                         const int* core) {
  const int nf = b.nf, nl = b.lmax + 1;
  vec_fill(b.vectors, 0.0, std::int64_t{nf} * nf);
  int c0 = 0, s0 = 0;
  for (int l = 0; l < nl; ++l) {
    c0 += (2 * l + 1) * core[l];
    s0 += (2 * l + 1) * active[l];
  }
  // Next free column of the core, valence and virtual classes. With active = {2, 1} and core = {1,
  // 0}, c0 = 1 and s0 = 5: 1s takes column 0, 2s column 1, 2p columns 2 to 4, and virtuals start
  // at 5. The ranges fit together only if core <= active <= shell count for each l.
  int next[3] = {0, c0, s0};
  for (int l = 0; l < nl; ++l) {
    const atom_orbitals& o = orbitals[l];
    const int first_shell = b.shells_cum[l];
    for (int j = 0; j < o.n; ++j) {
      const int cls = j < core[l] ? 0 : j < active[l] ? 1 : 2;
      const int pos = next[cls];
      next[cls] += 2 * l + 1;
      // The m copies share energy, occupation and radial coefficients and differ only in the row
      // offset k.
      for (int k = 0; k <= 2 * l; ++k) {
        b.energies[pos + k] = o.e[j];
        b.occupations[pos + k] = occupations[l].O[j];
        double* column = b.vectors + std::int64_t{pos + k} * nf;
        for (int s = 0; s < o.n; ++s)
          column[b.shell_first[first_shell + s] + k] = o.coef[j * o.n + s];
      }
    }
  }
  b.core_count = c0;
  b.min_count = s0;
  // Sorting each range on its own keeps core_count and min_count valid even where a valence energy
  // lies below a core one.
  sort_range(b.vectors, b.energies, b.occupations, nf, 0, c0);
  sort_range(b.vectors, b.energies, b.occupations, nf, c0, s0);
  sort_range(b.vectors, b.energies, b.occupations, nf, s0, nf);
}

void atom_store_spinors(basis_atom_block& b, std::span<const atom_orbitals> components,
                        std::span<const atom_occupations> occupations, const int* active,
                        const int* core) {
  const int nf2 = 2 * b.nf, nl = b.lmax + 1;
  vec_fill(b.vectors, 0.0, std::int64_t{nf2} * nf2);
  int c0 = 0, s0 = 0;
  for (int l = 0; l < nl; ++l) {
    c0 += (4 * l + 2) * core[l];
    s0 += (4 * l + 2) * active[l];
  }
  int next[3] = {0, c0, s0};
  for (int l = 0; l < nl; ++l) {
    const int first_shell = b.shells_cum[l];
    const int n = atom_shells(b, l);
    for (int j = 0; j < n; ++j) {
      const int cls = j < core[l] ? 0 : j < active[l] ? 1 : 2;
      const int pos = next[cls];
      next[cls] += 4 * l + 2;
      // k is both the spinor's column offset and its row offset inside each shell. For p, k = 0
      // and 1 read component 1, and k = 2 to 5 read component 2.
      for (int k = 0; k < 4 * l + 2; ++k) {
        // The first 2l positions from j = l-1/2, the next 2l+2 from j = l+1/2.
        const atom_orbitals& o = components[k < 2 * l ? 2 * l - 1 : (l == 0 ? 0 : 2 * l)];
        b.energies[pos + k] = o.e[j];
        b.occupations[pos + k] = occupations[l].O[j];
        double* column = b.vectors + std::int64_t{pos + k} * nf2;
        for (int s = 0; s < n; ++s)
          column[2 * b.shell_first[first_shell + s] + k] = o.coef[j * n + s];
      }
    }
  }
  // The block counts pairs of spinors, matching the numbers atom_store_orbitals gives. Both sums
  // consist of 4l+2 terms, so halving is exact; the sorts still need the undivided bounds.
  b.core_count = c0 / 2;
  b.min_count = s0 / 2;
  sort_range(b.vectors, b.energies, b.occupations, nf2, 0, c0);
  sort_range(b.vectors, b.energies, b.occupations, nf2, c0, s0);
  sort_range(b.vectors, b.energies, b.occupations, nf2, s0, nf2);
}

void atom_solve(basis_atom_block& b, const basis_atom_block* fit, const atom_solve_input& in,
                double* fit_slice) {
  const int z = in.z, four = in.four, lmax = b.lmax;
  if (z <= 0) {
    empty_solution(b);
    return;
  }
  const std::span<const std::int32_t> row = in.atoms_row;
  const int lo = atom_highest_occupied_l(row);
  // A potential that removes no electrons is accepted with four = 1. Since four > 1 is refused,
  // atom_scf always receives orbitals blocked by l.
  if (in.ecp && four != 0 && (in.ecp->ncore > 0 || four > 1))
    mp_fatal("\n atom %d (%s): core potentials with four=%d are not supported by the atomic "
             "calculations (the relativistic atom would drop the core potential)\n",
             in.atom, elem_symbol(z), four);

  int ncore_l[max_occupied_l + 1] = {};
  if (in.ecp && in.ecp->ncore > 0) atom_core_electrons(in.ecp->ncore, lo, ncore_l);

  // Occupations of l = 0..lmax; electrons of an l the basis lacks are refused.
  std::vector<atom_occupations> occ(lmax + 1);
  // Testing l <= lo first also keeps ncore_l within its four entries when lmax exceeds 3. For l
  // above lmax there is no entry in occ, so scratch takes the result.
  for (int l = 0; l <= std::max(lmax, lo); ++l) {
    const int electrons = l <= lo ? row_electrons(row, l) - ncore_l[l] : 0;
    if (electrons < 0)
      mp_fatal("\n atom %d (%s): the core potential removes %d electrons of l=%d, the element has "
               "%d\n",
               in.atom, elem_symbol(z), ncore_l[l], l, row_electrons(row, l));
    atom_occupations scratch;
    atom_occupy(l <= lmax ? occ[l] : scratch, electrons, l, atom_shells(b, l), in.atom, z);
  }

  const functional_record f = atom_functional(in.functional);
  const int ns = fit ? atom_fit_s_count(*fit) : 0;
  std::vector<double> coefficients(ns, 0.0);
  const int count = four >= 2 ? 2 * lmax + 1 : lmax + 1;
  std::vector<atom_orbitals> orbitals(count);
  // The presence of an entry decides, not its core size: an entry with ncore = 0 also goes through
  // the SCF.
  if (in.ecp) {
    atom_scf(z, in.xi, four, *in.ecp, f, b, fit, in.fitxc, orbitals, occ, coefficients.data());
  } else if (four < 2) {
    atom_model_orbitals(orbitals, b, z, in.xi, four, in.atom);
    if (fit) atom_fit_density(orbitals, occ, coefficients.data(), b, *fit, four);
  } else {
    atom_model_spinors(orbitals, b, z, in.xi, in.atom);
    if (fit) atom_fit_density_spinor(orbitals, occ, coefficients.data(), b, *fit);
  }

  // Class counts: core potentials remove whole shells from the row's counts.
  int la = 0;
  while (la < max_occupied_l && row[atoms_active + la + 1] != 0) ++la;
  const int lc = std::min(lmax, la);
  std::vector<int> core(lmax + 1, 0), active(lmax + 1, 0);
  for (int l = 0; l <= lc; ++l) {
    // ncore_l holds whole shells, so the division is exact. Silver with ncore = 28 loses 3, 2 and
    // 1 shells of s, p and d; default counts active 5, 4, 2 and core 3, 2, 1 become 2, 2, 1 and 0,
    // 0, 0.
    const int removed = ncore_l[l] / (4 * l + 2);
    core[l] = std::max(0, row[atoms_core + l] - removed);
    active[l] = std::max(0, std::min(atom_shells(b, l), row[atoms_active + l] - removed));
    // The basis may have cut active below the core count, so core is capped last; the write-back
    // relies on this order.
    core[l] = std::min(core[l], active[l]);
  }
  if (four < 2)
    atom_store_orbitals(b, orbitals, occ, active.data(), core.data());
  else
    atom_store_spinors(b, orbitals, occ, active.data(), core.data());
  b.valence_l = row[atoms_valence_l];

  if (fit) {
    // coefficients is dense over the s shells while fit_slice is indexed by function, so entries
    // of higher l stay untouched. The fit must number its s functions in shell order.
    for (int k = 0, next = 0; k < fit->nc && next < ns; ++k)
      if (fit->shell_l[k] == 0) fit_slice[fit->shell_first[k]] = coefficients[next++];
  }
}

} // namespace molvane
