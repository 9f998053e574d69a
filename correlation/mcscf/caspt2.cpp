/*
 * Computes state energies by second-order perturbation theory on a CASSCF reference. caspt2_run
 * builds the Fock matrices, canonicalises the orbitals, solves the full CI of the active space,
 * and then transforms the integrals to the orbitals left after the first nc. The inactive pair
 * energy is one number common to all states, while the classes that involve the active space go
 * through caspt2_second_order, whose small matrix over the states is diagonalised at the end.
 * Steps pass their data by named records, so their order matters: the CI and both transformations
 * read the orbitals that the canonicalisation leaves. Integral rows are dealt over the nodes by
 * their last orbital index, and results are summed or broadcast so that every node continues with
 * the same numbers.
 */
#include "correlation/mcscf/caspt2.h"

#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_solve.h"
#include "correlation/mcscf/mcscf_integrals.h"
#include "integrals/two_electron/sint_fock.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/eigen.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/scf_blocks.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Offset and count are in doubles, while dic_read is given bytes, hence the factors of 8. A count
// of zero returns an empty vector without touching the record.
vec read(std::string_view name, i64 offset, i64 count) {
  vec v(static_cast<std::size_t>(count));
  if (count > 0) dic_read(name, 8 * offset, v.data(), 8 * count);
  return v;
}

// The orbital columns Nc .. n - 1 (node 0's record), on every node.
vec correlated_orbitals(std::string_view orbitals, const caspt2_space& s) {
  // Each column holds n coefficients, so starting at n nc skips the first nc orbitals; column 0 of
  // the result is orbital nc. Every index p, q, r below counts from there.
  const i64 n = s.n, m = s.n - s.nc;
  vec c(static_cast<std::size_t>(n * m));
  if (mp_master()) c = read(orbitals, n * s.nc, n * m);
  mp_bcast(c.data(), n * m);
  return c;
}

// The slots of a first-quarter record over `count` orbitals: slot u holds orbital u nodes + node.
std::vector<int> local_rows(int count) {
  // With 2 nodes and 5 orbitals, node 0 gets 0, 2, 4 and node 1 gets 1, 3. A node whose number is
  // not below count gets an empty list and simply does no row work.
  std::vector<int> rows;
  for (int j = mp_node(); j < count; j += mp_nodes()) rows.push_back(j);
  return rows;
}

// One slot of a first-quarter record (n packed blocks (mu nu|lambda j)) transformed to (p q|r j)
// over the m columns of c for p and r and the first mq columns for q, at out[(r mq + q) m + p].
void transform_row(const vec& quarter, const vec& c, int n, int m, int mq, double* out) {
  // Three quarter transformations, nu to q, mu to p and lambda to r, run one after the other to
  // avoid a combined sum over all indices. The index q is restricted first because mq is the
  // smallest range, which shrinks the later steps. With m = 5 and mq = 3, the element p = 1, q =
  // 2, r = 4 lands at (4 * 3 + 2) * 5 + 1 = 71.
  const i64 np = packed_size(n);
  // The array a must start at zero because its loop accumulates; the vector constructor provides
  // that.
  vec dense(static_cast<std::size_t>(n) * n), a(static_cast<std::size_t>(n) * n * mq),
      b(static_cast<std::size_t>(n) * mq * m);
  for (int l = 0; l < n; ++l) {
    const double* block = quarter.data() + l * np;
    for (int mu = 0; mu < n; ++mu)
      for (int nu = 0; nu <= mu; ++nu)
        dense[mu * n + nu] = dense[nu * n + mu] = block[packed_slot(mu, nu)];
    // a[l][q][mu] = sum_nu (mu nu|l) c[q][nu]
    for (int q = 0; q < mq; ++q) {
      double* aq = a.data() + (i64{l} * mq + q) * n;
      const double* cq = c.data() + i64{q} * n;
      for (int nu = 0; nu < n; ++nu) {
        const double x = cq[nu];
        if (x == 0) continue;
        const double* row = dense.data() + i64{nu} * n;
        for (int mu = 0; mu < n; ++mu) aq[mu] += x * row[mu];
      }
      // b[l][q][p] = sum_mu c[p][mu] a[l][q][mu]
      double* bq = b.data() + (i64{l} * mq + q) * m;
      for (int p = 0; p < m; ++p) {
        const double* cp = c.data() + i64{p} * n;
        double sum = 0;
        for (int mu = 0; mu < n; ++mu) sum += cp[mu] * aq[mu];
        bq[p] = sum;
      }
    }
  }
  const i64 m2 = i64{mq} * m;
  // The sum over lambda accumulates into out, so it is cleared here and callers may pass the same
  // buffer for row after row.
  std::fill(out, out + m2 * m, 0.0);
  for (int r = 0; r < m; ++r)
    for (int l = 0; l < n; ++l) {
      const double x = c[i64{r} * n + l];
      if (x == 0) continue;
      const double* bl = b.data() + i64{l} * m2;
      double* o = out + i64{r} * m2;
      for (i64 k = 0; k < m2; ++k) o[k] += x * bl[k];
    }
}

} // namespace

ci_occupation_rows ci_occupation_table(int na, int nb, int no, int level) {
  ci_occupation_rows t;
  t.na = na, t.nb = nb;
  if (na < 0 || na > no || nb < 0 || nb > no) return t;
  // A negative level asks for every determinant. The highest possible excitation is limited in
  // each spin by the electrons or by the holes, whichever are fewer: na = 3, nb = 1, no = 4 gives
  // 1 + 1 = 2.
  if (level < 0) level = std::min(na, no - na) + std::min(nb, no - nb);
  const detci_layout layout = count_strings_by_level(na, nb, no, level);
  t.count = layout.nk;
  // Each determinant takes na + nb consecutive entries, so with na = 2 and nb = 1 determinant 4
  // starts at entry 12. Without active electrons the width is zero and the list stays empty
  // although the count is set.
  const int width = na + nb;
  t.lists.assign(static_cast<std::size_t>(t.count * width), 0);
  // Blocks are placed at the offsets of the layout, which keeps the table in the same determinant
  // order as the CI vectors built on that layout.
  for (int total = 0; total <= level; ++total)
    for (int kb = 0; kb <= total; ++kb) {
      const int ka = total - kb;
      if (layout.block_size(ka, kb) > 0)
        detci_block_occupations(t.lists.data() + layout.block_offset(ka, kb) * width, na, nb, no,
                                ka, kb);
    }
  // Every node takes the table node 0 wrote.
  if (!t.lists.empty()) mp_bcast(t.lists.data(), static_cast<i64>(t.lists.size()));
  return t;
}

double caspt2_pair_energy(std::string_view inactive_rows, std::string_view orbitals,
                          std::span<const double> eps, const caspt2_space& s) {
  // Each node handles its own i with all j, a and b, so every ordered pair (i, j) is counted
  // exactly once over the nodes and no factor for i = j is needed. eps must be indexed like the
  // columns of c: inactive, then active, then external.
  const int n = s.n, nd = s.nd, no = s.no, nv = s.nv(), m = n - s.nc;
  const vec c = correlated_orbitals(orbitals, s);
  const i64 np = packed_size(n);
  const std::vector<int> rows = local_rows(nd);
  vec g(static_cast<std::size_t>(i64{m} * nd * m));
  double e2 = 0;
  // For the current i this is the integral (p q|r i), with q inactive.
  const auto v = [&](int p, int q, int r) { return g[(static_cast<i64>(r) * nd + q) * m + p]; };
  for (std::size_t u = 0; u < rows.size(); ++u) {
    const int i = rows[u];
    transform_row(read(inactive_rows, static_cast<i64>(u) * n * np, n * np), c, n, m, nd, g.data());
    for (int j = 0; j < nd; ++j)
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          const int pa = nd + no + a, pb = nd + no + b;
          // (a i|b j) = (b j|a i) and (a j|b i) from the row of i.
          const double x = v(pb, j, pa), y = v(pa, j, pb);
          // The denominator is occupied minus external energies, negative when the externals lie
          // higher. With x = y = 0.1, both occupied at -0.5 and both external at 0.5, the term is
          // 0.1 * 0.1 / -2 = -0.005.
          e2 += x * (2 * x - y) / (eps[i] + eps[j] - eps[pa] - eps[pb]);
        }
  }
  // The partial sums are combined first and the total is then broadcast, so that all nodes return
  // the same value.
  mp_sum(&e2, 1);
  mp_bcast(&e2, 1);
  return e2;
}

caspt2_blocks caspt2_integral_blocks(std::string_view active_rows, std::string_view fock,
                                     std::string_view orbitals, const caspt2_space& s) {
  const int n = s.n, m = n - s.nc;
  caspt2_blocks b;
  b.m = m;
  // The second index runs over inactive and active orbitals only, never external ones.
  b.mq = s.nd + s.no;
  const vec c = correlated_orbitals(orbitals, s);
  b.fc.assign(static_cast<std::size_t>(m) * m, 0.0);
  if (mp_master()) {
    const vec f = read(fock, 0, packed_size(n));
    vec fcq(static_cast<std::size_t>(n));
    for (int q = 0; q < m; ++q) {
      std::fill(fcq.begin(), fcq.end(), 0.0);
      // First half of the transformation, F times column q. The record stores one triangle, so the
      // larger index has to go first in packed_slot.
      for (int mu = 0; mu < n; ++mu)
        for (int nu = 0; nu < n; ++nu)
          fcq[mu] += f[packed_slot(std::max(mu, nu), std::min(mu, nu))] * c[i64{q} * n + nu];
      for (int p = 0; p < m; ++p) {
        double sum = 0;
        for (int mu = 0; mu < n; ++mu) sum += c[i64{p} * n + mu] * fcq[mu];
        b.fc[i64{q} * m + p] = sum;
      }
    }
  }
  mp_bcast(b.fc.data(), i64{m} * m);
  // m3 is the number of doubles in the full block of one active orbital j; block j starts at j m3
  // on every node.
  const i64 np = packed_size(n), m3 = i64{m} * b.mq * m;
  // Every node transforms the rows of its slots; the owners then broadcast them, so that the
  // classes run over their share of the external occupations without messages.
  const std::vector<int> mine = local_rows(s.no);
  b.rows.resize(static_cast<std::size_t>(s.no));
  for (int j = 0; j < s.no; ++j) b.rows[j] = j;
  b.g.assign(static_cast<std::size_t>(m3 * s.no), 0.0);
  for (std::size_t u = 0; u < mine.size(); ++u)
    transform_row(read(active_rows, static_cast<i64>(u) * n * np, n * np), c, n, m, b.mq,
                  b.g.data() + mine[u] * m3);
  // The root j % nodes is the owner under the dealing of local_rows; the two must change together,
  // or a node would broadcast a block it left at zero. Afterwards each node holds all m3 no
  // doubles.
  for (int j = 0; j < s.no; ++j) mp_bcast(b.g.data() + j * m3, m3, j % mp_nodes());
  return b;
}

caspt2_result caspt2_run(const caspt2_records& r, double nuclear, std::span<const double> weights,
                         const caspt2_space& s, int ns, double threshold) {
  const int n = s.n, nc = s.nc, nd = s.nd, no = s.no, na = s.na, nb = s.nb, ncd = nc + nd;
  const int level = std::min(na, no - na) + std::min(nb, no - nb);
  const i64 m2 = packed_size(no), m4 = packed_size(m2), nn = packed_size(n);
  const detci_layout layout = count_strings_by_level(na, nb, no, level);
  const i64 nt = layout.nk;
  caspt2_result result;

  // Node 0's records, freed in reverse order at the end.
  const char* names[] = {"ci.Dw", "ci.Pw", "ci.D",  "ci.P",  "ci.H",  "ci.R",  "ci.wDa", "ci.wDb",
                         "ci.Da", "ci.Db", "mc.FJ", "mc.Fc", "mc.Dc", "mc.eb", "ci.T"};
  const i64 sizes[] = {m2,      m4,      ns * m2, ns * m4, m2, m4, m2,     m2,
                       ns * m2, ns * m2, nn,      nn,      nn, n,  ns * nt};
  constexpr int records = 15;
  if (mp_master()) {
    std::printf("\n Second Order Correlation Energy with MCSCF Reference:\n");
    std::fflush(stdout);
    for (int k = 0; k < records; ++k) dic_alloc(names[k], 8 * std::max<i64>(sizes[k], 1));
  }

  // Fock matrices of the reference densities and the pseudo-canonical orbitals.
  sint_fock_two_density("mc.FJ", r.fa, r.fb, r.da, r.db, r.integrals, n);
  // Only the Fock matrices are wanted from the next call; its energy terms are discarded.
  scf_energy_terms unused;
  scf_fock_energy({r.one_electron, {}, "mc.FJ", r.fa, r.fb, r.fa, r.fb, r.da, r.db, r.d}, unused,
                  std::nullopt, n, 0);
  // This has to come before the core Fock matrix, the CI and the transformations, which all take
  // r.orbitals. The energies are read back from the records right after it.
  scf_canonicalize(r.fa, r.fb, r.orbitals, r.orbital_energies, "mc.eb", n, ncd, no);
  vec ea(static_cast<std::size_t>(n)), eb(static_cast<std::size_t>(n));
  if (mp_master()) {
    ea = read(r.orbital_energies, 0, n);
    eb = read("mc.eb", 0, n);
    vec table(static_cast<std::size_t>(3 * n));
    for (int p = 0; p < n; ++p) {
      table[3 * p] = ea[p];
      table[3 * p + 1] = ea[p] + eb[p];
      table[3 * p + 2] = ea[p] - eb[p];
    }
    std::printf("e,ea,eb:\n");
    print_matrix(table.data(), n, -3);
    std::fflush(stdout);
  }
  mp_bcast(ea.data(), n);
  mp_bcast(eb.data(), n);

  // The active-space Hamiltonian and its full CI.
  double e_core = nuclear;
  const mcscf_records mr{{},   r.one_electron, r.integrals, r.orbitals, r.orbital_energies,
                         r.da, r.db,           r.d,         {}};
  const mcscf_orbital_block block{n, ncd, no};
  mcscf_core_fock("ci.H", mr, &e_core, block);
  {
    // The rows live only in this scope and are gone before mcscf_release_transform runs.
    mcscf_block_rows rows;
    mcscf_transform_third(rows, mr, block);
    mcscf_pack_active_integrals("ci.R", rows, mr, block);
  }
  mcscf_release_transform();
  const detci_records ci{"ci.H", "ci.R",   "ci.T",   "ci.Da", "ci.Db", "ci.D",
                         "ci.P", "ci.wDa", "ci.wDb", "ci.Dw", "ci.Pw"};
  result.e_ci.assign(static_cast<std::size_t>(ns), 0.0);
  detci_solve(ci, e_core, result.e_ci, weights, {na, nb, no, level}, ns, false, threshold, true);
  mp_bcast(result.e_ci.data(), ns);

  // The inactive pair energy and the integral blocks.
  constexpr std::string_view t_blocks = "CASPT2 Integrals", t_classes = "CASPT2 Classes";
  for (std::string_view t : {t_blocks, t_classes}) timer(t, '0');
  timer(t_blocks, '-');
  if (nd > 0) sint_transform_nnnj("mc.Rnnnd", r.integrals, r.orbitals, n, nc, nd);
  sint_transform_nnnj("mc.Rnnno", r.integrals, r.orbitals, n, ncd, no);
  // Shifted by nc so that eps[0] belongs to column 0 of the correlated orbitals; delta further
  // down starts at ncd and covers the active orbitals alone.
  const std::span<const double> eps(ea.data() + nc, static_cast<std::size_t>(n - nc));
  result.e2_vvoo = nd > 0 ? caspt2_pair_energy("mc.Rnnnd", r.orbitals, eps, s) : 0.0;
  if (mp_master()) {
    std::printf("E2(vvoo) = %12.8lf\n", result.e2_vvoo);
    std::fflush(stdout);
  }
  const caspt2_blocks blocks = caspt2_integral_blocks("mc.Rnnno", "mc.Fc", r.orbitals, s);
  // Both transformed records are freed in the reverse order of their creation, on every node, and
  // the second under the same nd > 0 condition that created it.
  dic_free("mc.Rnnno");
  if (nd > 0) dic_free("mc.Rnnnd");
  timer(t_blocks, '+');

  vec vectors(static_cast<std::size_t>(ns * nt));
  if (mp_master()) vectors = read("ci.T", 0, ns * nt);
  mp_bcast(vectors.data(), ns * nt);
  vec e2arr(static_cast<std::size_t>(ns));
  // The inactive pair energy is the same for each state, so it shifts all reference energies
  // equally and leaves their differences unchanged.
  for (int k = 0; k < ns; ++k) e2arr[k] = result.e_ci[k] + result.e2_vvoo;
  const std::span<const double> delta(eb.data() + ncd, static_cast<std::size_t>(no));
  timer(t_classes, '-');
  // Level -1 makes the table work out the same highest level as `level` above, so its rows match
  // the nt coefficients of each CI vector one to one.
  result.pt = caspt2_second_order(blocks, eps, delta, vectors, ci_occupation_table(na, nb, no, -1),
                                  e2arr, s, ns);
  timer(t_classes, '+');
  for (std::string_view t : {t_blocks, t_classes}) timer(t, 'r');

  // The state energies: the eigenvalues of H2.
  vec h2 = result.pt.h2, vectors_h2(static_cast<std::size_t>(ns) * ns);
  result.energies.assign(static_cast<std::size_t>(ns), 0.0);
  eigen_serial(h2.data(), vectors_h2.data(), result.energies.data(), ns);
  std::sort(result.energies.begin(), result.energies.end());
  if (mp_master()) {
    for (int k = 0; k < ns; ++k)
      std::printf(" CASPT2 State %2d: Energy = %18.10lf\n", k, result.energies[k]);
    std::fflush(stdout);
    for (int k = records - 1; k >= 0; --k) dic_free(names[k]);
  }
  return result;
}

} // namespace molvane
