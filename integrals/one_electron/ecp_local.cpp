/*
 * Computes what the local radial potentials of the ECP centres add to the one-electron matrix, to
 * the gradient and Hessian of a density, and to derivative matrices for a range of atoms. Two
 * paths meet in ecp_local_kernel. On the matrix path it adds potentials to the records' herm2,
 * which is then converted to blocks over basis functions. On the density path local_contractions
 * first expands the density block into Hermite vectors, and the kernel dots them with each
 * centre's potential. The drivers check the entries before any pair work, since later code indexes
 * them by atom.
 */
#include "integrals/one_electron/ecp_local.h"

#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/hess_add.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_matrix.h"
#include "integrals/one_electron/pair_frame.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

namespace molvane {
namespace {

constexpr const char* timer_integrals = "One-Electron Integrals";
constexpr const char* timer_gradient = "ECP Gradient";
constexpr const char* timer_2nd = "ECP 2nd Derivatives";
constexpr const char* timer_1st = "ECP 1st Derivatives";

constexpr double threshold_matrix = 1e-12;
constexpr double threshold_derivatives = 1e-16;

constexpr double pi = 3.141592653589793;
constexpr double two_pi_5_2 = 34.98683665524972; // 2 pi^(5/2)
// exp(-40) is about 4e-18, below the relative precision of a double, so dropping such a term does
// not show next to contributions of order one.
constexpr double exponent_cutoff = 40;

// Orders 0..boys_max_order; the seeds and the Boys values each take this many doubles, so a
// record's L must not exceed boys_max_order.
constexpr int work_seeds = boys_max_order + 1;

// The clamp keeps every loop over terms inside the entry's fixed arrays; a negative nlocal counts
// as no terms.
int local_terms(const ecp_entry& e) {
  return std::clamp(e.nlocal, 0, ecp_max_terms);
}

bool has_local(const ecp_entry& e) {
  return e.ncore != 0 && local_terms(e) > 0;
}

// Seeds G_0..G_L of term j of `e` for a record of exponent p at square distance r2; false when
// the term contributes nothing (mu R^2 >= 40). `boys` holds L + 1 scratch doubles.
bool term_seeds(const ecp_entry& e, int j, double p, double r2, int L, double* seeds,
                double* boys) {
  // For example a = 1 and p = 3 give ap = 4 and mu = 0.75; at r2 = 60, x = 45 and the term is
  // skipped with seeds left unwritten, so the caller must not use them after false.
  const double a = e.local_a[j], ap = a + p, mu = a * p / ap, x = mu * r2;
  if (x >= exponent_cutoff) return false;
  const double damp = std::exp(-x);
  switch (e.local_n[j]) {
  case 2: {
    // The Gaussian product integrates to a Gaussian in R^2, so each further seed is the previous
    // one times -2 mu.
    double v = std::pow(pi / ap, 1.5) * damp;
    for (int m = 0; m <= L; ++m, v *= -2 * mu) seeds[m] = v;
    return true;
  }
  // The potential is a product of a Gaussian and a Boys function of R^2, so its seeds follow from
  // the Leibniz rule. The scale -2h makes boys[j] the j-th derivative factor of the second part.
  case 1: {
    const double h = p * p / ap;
    boys_values(boys, h * r2, -2 * h, 1.0, L);
    // E_k in place in seeds, then G_m = sum_k C(m, k) E_k B_(m-k) from the top down so that
    // every E_k read is still in place.
    double v = 2 * pi / ap * damp;
    for (int m = 0; m <= L; ++m, v *= -2 * mu) seeds[m] = v;
    double binomial[boys_max_order + 1];
    for (int m = L; m >= 0; --m) {
      // Row m of Pascal's triangle.
      binomial[0] = 1;
      // Multiplying before dividing keeps each step a whole number: for m = 4 the row runs 1, 4,
      // 12/2 = 6, 12/3 = 4, 4/4 = 1.
      for (int k = 1; k <= m; ++k) binomial[k] = binomial[k - 1] * (m - k + 1) / k;
      double g = 0;
      for (int k = 0; k <= m; ++k) g += binomial[k] * seeds[k] * boys[m - k];
      seeds[m] = g;
    }
    return true;
  }
  // The drivers refuse such powers beforehand through check_entries; this stops a direct call of
  // the kernel.
  default:
    mp_fatal("\n ECP: a local term with power %d (1 or 2 are known)\n", e.local_n[j]);
  }
}

// An empty set is accepted and means no potential; any_local is then false and the drivers return
// before they index entries by atom.
void check_entries(const char* who, std::span<const ecp_entry> entries, const basis_record& basis) {
  if (!entries.empty() && static_cast<int>(entries.size()) != basis.atoms)
    mp_fatal("\n %s: %d potential entries for %d atoms\n", who, static_cast<int>(entries.size()),
             basis.atoms);
  ecp_check_local_powers(entries);
}

bool any_local(std::span<const ecp_entry> entries) {
  return std::any_of(entries.begin(), entries.end(), has_local);
}

// Matrix direction: every pair (t, s), t <= s, fills `outs` blocks (cleared) of n_t x n_s that
// node 0 adds into its matrices.
void matrix_frame(const basis_record& basis, double* out, int outs, const frame_pair_step& step) {
  frame_matrix_pairs(basis, out, outs, mode_packed, true, frame_pair_room(basis, outs), step);
}

// Density direction: every pair (t, s) gets its density block (n_t x n_s, doubled for t != s).
void density_frame(const basis_record& basis, const double* D, const frame_pair_step& step) {
  frame_density_pairs(basis, D, 1, mode_packed, frame_pair_room(basis, 1), step);
}

// The contractions: per pair the records' `vectors` derivative vectors from the density block,
// then every centre q with a local channel gives `vectors` values to use(t, s, q, values).
template <class Expand, class Use>
void local_contractions(std::span<const ecp_entry> entries, const basis_record& basis,
                        const double* D, int extra_l, int vectors, Expand&& expand, Use&& use) {
  // Room for the larger of the two uses: 6 values for the gradient, 21 for the second derivatives.
  double values[21];
  density_frame(basis, D, [&](const frame_pair& p, double* block) {
    frame_pair_list pl(p.B, p.A, extra_l, vectors, threshold_derivatives);
    if (pl.count == 0) return;
    // The Hermite vectors depend on the pair and its density but not on Q, so one expansion serves
    // every centre in the loop below.
    expand(pl.list, pl.count, p.B, p.A, block);
    for (int q = 0; q < basis.atoms; ++q) {
      if (!has_local(entries[q])) continue;
      // The kernel clears values on each call, so use receives the share of this centre alone. The
      // clear flag concerns herm2 and has no effect here.
      ecp_local_kernel(pl.list, pl.count, basis.positions + 3 * q, entries[q], vectors, values,
                       false);
      use(p.b, p.a, q, values);
    }
  });
}

} // namespace

void ecp_check_local_powers(std::span<const ecp_entry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ecp_entry& e = entries[i];
    if (e.ncore == 0) continue;
    for (int j = 0; j < local_terms(e); ++j)
      if (e.local_n[j] != 1 && e.local_n[j] != 2)
        mp_fatal("\n ECP of atom %d: a local term with power %d (1 or 2 are known)\n",
                 static_cast<int>(i) + 1, e.local_n[j]);
  }
}

// The count goes first so that the other nodes can size their vectors. The entries travel as raw
// bytes, so ecp_entry has to stay trivially copyable and free of pointers.
void ecp_broadcast_entries(std::vector<ecp_entry>& entries) {
  int n = static_cast<int>(entries.size());
  mp_bcast(&n, 1);
  entries.resize(n);
  if (n > 0)
    mp_bcast(reinterpret_cast<char*>(entries.data()),
             static_cast<std::int64_t>(n) * static_cast<std::int64_t>(sizeof(ecp_entry)));
  ecp_check_local_powers(entries);
}

std::vector<ecp_entry> ecp_load_entries(std::string_view record, int atoms) {
  std::vector<ecp_entry> entries;
  // Only node 0 reads the record; the others pass an empty vector, which the broadcast resizes.
  if (mp_master()) {
    entries.resize(static_cast<std::size_t>(atoms));
    dic_read(record, 0, entries.data(),
             static_cast<std::int64_t>(sizeof(ecp_entry)) * static_cast<std::int64_t>(atoms));
  }
  ecp_broadcast_entries(entries);
  return entries;
}

void ecp_local_kernel(prim_pair_record* list, int count, const double Q[3], const ecp_entry& entry,
                      int nvals, double* values, bool clear) {
  // Clearing comes before the early returns, so an empty list or an entry without terms still
  // leaves zeros rather than old values.
  if (nvals > 0) vec_fill(values, 0.0, nvals);
  if (count == 0) return;
  if (nvals == 0 && clear)
    for (int r = 0; r < count; ++r) vec_fill(list[r].herm2, 0.0, packed_count(list[r].L));
  if (entry.ncore == 0 || local_terms(entry) == 0) return;
  kern_check_list_l("ecp_local_kernel", list, count);
  // One allocation holds the seeds, the Boys values and the cube one after another; all three are
  // reused for each record and term.
  mem_array<double> work(2 * work_seeds + cube_size);
  double* seeds = work.data();
  double* boys = seeds + work_seeds;
  double* cube = boys + work_seeds;
  for (int r = 0; r < count; ++r) {
    const prim_pair_record& rec = list[r];
    const int L = rec.L, n = packed_count(L);
    // Turns K back into the bare factor exp(-(ab/p)|AB|^2). With both functions on one centre and
    // p = 4, K = 34.987/8 = 4.373 and e_ab = 2 * 4 * 4.373 / 34.987 = 1.
    const double e_ab = std::sqrt(rec.p) * rec.p * rec.K / two_pi_5_2;
    const double pq[3] = {rec.P[0] - Q[0], rec.P[1] - Q[1], rec.P[2] - Q[2]};
    const double r2 = pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2];
    for (int j = 0; j < local_terms(entry); ++j) {
      if (!term_seeds(entry, j, rec.p, r2, L, seeds, boys)) continue;
      const double f = entry.local_c[j] * e_ab;
      // The seeds depend on the term's exponent through mu, so the cube is rebuilt for each term.
      hermite_r_cube(L, pq, seeds, cube);
      // f is passed by address as a one-element coefficient vector of order 0, so herm2 gains f
      // times each Hermite derivative. Otherwise the vectors, n doubles each and back to back in
      // rec.herm, are dotted with the same cube.
      if (nvals == 0)
        hermite_contract_table[L](rec.herm2, cube, &f, hermite_gather_table[0]);
      else
        for (int i = 0; i < nvals; ++i)
          values[i] += f * hermite_gather_table[L](cube, rec.herm + std::int64_t{i} * n);
    }
  }
}

void ecp_local_integrals(std::span<const ecp_entry> entries, const basis_record& basis,
                         double* matrix) {
  check_entries("ecp_local_integrals", entries, basis);
  timed_step timer(timer_integrals);
  // The entries are the same on every node, so all nodes leave here together and none waits in the
  // collective frame.
  if (!any_local(entries)) return;
  matrix_frame(basis, matrix, 1, [&](const frame_pair& p, double* blocks) {
    frame_pair_list pl(p.B, p.A, 0, 1, threshold_matrix);
    if (pl.count == 0) return;
    // With clear false the potentials of all centres add up in herm2, which relies on a new list
    // starting at zero. One conversion then serves all centres.
    for (int q = 0; q < basis.atoms; ++q)
      ecp_local_kernel(pl.list, pl.count, basis.positions + 3 * q, entries[q], 0, nullptr, false);
    pair_hermite_to_matrix(pl.list, pl.count, nullptr, p.B.centre, p.A.centre, p.B.block, p.A.block,
                           blocks, 1);
  });
}

void ecp_local_gradient(std::span<const ecp_entry> entries, const basis_record& basis,
                        const double* D, double* gradient) {
  check_entries("ecp_local_gradient", entries, basis);
  timed_step timer(timer_gradient);
  if (!any_local(entries)) return;
  frame_node0_sum g(gradient, 3 * static_cast<std::int64_t>(basis.atoms));
  // Order 1 and six vectors: the x, y, z derivatives for t and for s. No values are computed for
  // q, whose share is minus their sum by translational invariance.
  local_contractions(
      entries, basis, D, 1, 6,
      [&](prim_pair_record* list, int count, const frame_atom& t, const frame_atom& s,
          const double* block) {
        pair_hermite_from_density_grad(list, count, nullptr, t.centre, s.centre, t.block, s.block,
                                       block, 1);
      },
      [&](int t, int s, int q, const double* v) { frame_gradient_add(g.data(), v, t, s, q); });
  g.sum();
}

void ecp_local_2nd_derivatives(std::span<const ecp_entry> entries, const basis_record& basis,
                               const double* D, double* hessian) {
  check_entries("ecp_local_2nd_derivatives", entries, basis);
  timed_step timer(timer_2nd);
  if (!any_local(entries)) return;
  frame_node0_sum h(hessian, packed_size(3 * static_cast<std::int64_t>(basis.atoms)));
  // The 21 values are 6 second derivatives for t, 6 for s and 9 mixed ones; the blocks that
  // involve q follow by translational invariance.
  local_contractions(
      entries, basis, D, 2, 21,
      [&](prim_pair_record* list, int count, const frame_atom& t, const frame_atom& s,
          const double* block) {
        pair_hermite_from_density_hess(list, count, t.centre, s.centre, t.block, s.block, block, 1);
      },
      [&](int t, int s, int q, const double* v) { hess_add_3c(h.data(), v, 3 * t, 3 * s, 3 * q); });
  h.sum();
}

void ecp_local_1st_derivatives(std::span<const ecp_entry> entries, const basis_record& basis,
                               int first, int count, double* out) {
  // Comparing with atoms - count avoids overflow in first + count. With 5 atoms, first = 3 and
  // count = 2 pass, since 3 > 3 is false.
  if (first < 0 || count < 0 || first > basis.atoms - count)
    mp_fatal("\n ecp_local_1st_derivatives: atoms %d to %d are not all among the %d atoms\n",
             first + 1, first + count, basis.atoms);
  check_entries("ecp_local_1st_derivatives", entries, basis);
  timed_step timer(timer_1st);
  if (count == 0 || !any_local(entries)) return;
  const auto in_range = [&](int a) { return a >= first && a < first + count; };
  const std::int64_t sq = frame_pair_room(basis, 1);
  // Holds the x, y, z blocks for t, then those for s, packed by the current pair's p.size and not
  // by the maximum sq.
  mem_array<double> six(6 * sq);
  bool centre_in_range = false;
  for (int k = first; k < first + count; ++k) centre_in_range |= has_local(entries[k]);
  matrix_frame(basis, out, 3 * count, [&](const frame_pair& p, double* blocks) {
    const bool slot_t = in_range(p.b), slot_s = in_range(p.a);
    // A pair with neither atom in the range matters only through a potential centre in the range
    // that moves.
    if (!slot_t && !slot_s && !centre_in_range) return;
    frame_pair_list pl(p.B, p.A, 1, 1, threshold_derivatives);
    if (pl.count == 0) return;
    // Adds `sign` times the derivative blocks of centre c (0: t, 1: s) to atom
    // k's set.
    const auto add = [&](int k, int c, double sign) {
      vec_axpy(blocks + 3 * (k - first) * p.size, six.data() + 3 * c * p.size, sign, 3 * p.size);
    };
    // Nothing clears six between calls, so the conversion has to overwrite it.
    const auto derivative_blocks = [&] {
      pair_hermite_to_matrix_grad(pl.list, pl.count, p.B.centre, p.A.centre, p.B.block, p.A.block,
                                  six.data(), 1);
    };
    // Centres outside the range matter only through the motion of t and s, so their potentials are
    // summed and converted once. This must precede the loop below, which clears herm2 for each
    // centre.
    if (slot_t || slot_s) {
      for (int q = 0; q < basis.atoms; ++q)
        if (!in_range(q))
          ecp_local_kernel(pl.list, pl.count, basis.positions + 3 * q, entries[q], 0, nullptr,
                           false);
      derivative_blocks();
      if (slot_t) add(p.b, 0, 1.0);
      if (slot_s) add(p.a, 1, 1.0);
    }
    for (int k = first; k < first + count; ++k) {
      if (!has_local(entries[k])) continue;
      // Centre k needs blocks of its own for its derivative, hence clear is true; otherwise the
      // potentials of earlier centres would be counted again.
      ecp_local_kernel(pl.list, pl.count, basis.positions + 3 * k, entries[k], 0, nullptr, true);
      derivative_blocks();
      if (slot_t) add(p.b, 0, 1.0);
      if (slot_s) add(p.a, 1, 1.0);
      // Moving k equals moving t and s the opposite way. If t, s and k are the same atom, the four
      // additions cancel to zero, as a one-centre integral requires.
      add(k, 0, -1.0);
      add(k, 1, -1.0);
    }
  });
}

} // namespace molvane
