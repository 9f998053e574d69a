/*
 * Evaluates the three components of the magnetic three-index integrals for the own shells of this
 * node's atoms and writes the significant blocks, with an index of them, to two records. Shared
 * shell-pair estimates first fix the atom plan and the pair-list cut. A counting pass over the
 * pair lists then sizes the data record, and a second pass computes one own shell at a time into a
 * dense buffer, decides which partner and fitting shells to list, and copies out only those. Both
 * records are written front to back, so the order of the writes is their layout.
 */
#include "integrals/two_electron/ri3c_magnetic.h"

#include "integrals/kernels/fit_records.h"
#include "integrals/kernels/kern_coulomb.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/two_electron/ri3c_plan.h"
#include "integrals/two_electron/ri3c_step.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_name = "Coulomb-type Integrals";

// The pair lists of every partner atom b with own atom A (one list per contracted shell pair,
// partner shells first), filled with the field vectors; released in reverse order of building.
class own_atom_lists {
public:
  // With fill false the lists get no field vectors and serve only for their counts, which is
  // enough for sizing. An atom b without lists leaves starts_[b] null, which the accessors report
  // as a null list of count 0.
  own_atom_lists(const basis_record& basis, int A, double cut, bool fill)
      : basis_(basis), A_(A), starts_(basis.atoms, nullptr), counts_(basis.atoms, nullptr) {
    const basis_atom_block& own = *basis.atom_block[A];
    const double* cA = basis.positions + 3 * A;
    for (int b = 0; b < basis.atoms; ++b) {
      const basis_atom_block& partner = *basis.atom_block[b];
      const double* cb = basis.positions + 3 * b;
      pair_lists_by_contraction(&starts_[b], &counts_[b], partner, own, cb, cA, 1, 4, cut);
      if (fill && starts_[b]) pair_hermite_coefs_magnetic(starts_[b], partner, own, cb, cA);
    }
  }
  ~own_atom_lists() {
    for (int b = basis_.atoms - 1; b >= 0; --b)
      if (starts_[b]) mem_free(starts_[b]);
  }
  // The destructor releases the lists, so a copy would release them twice.
  own_atom_lists(const own_atom_lists&) = delete;
  own_atom_lists& operator=(const own_atom_lists&) = delete;
  // The list of own shell s (index within A) with partner shell t of atom b (index within b).
  const prim_pair_record* list(int b, int s, int t) const {
    // Partner shells run fastest: with 3 shells on atom b, own shell 2 and partner shell 1 are at
    // entry 2 * 3 + 1 = 7.
    return starts_[b] ? starts_[b][s * basis_.atom_block[b]->nc + t] : nullptr;
  }
  int count(int b, int s, int t) const {
    return starts_[b] ? counts_[b][s * basis_.atom_block[b]->nc + t] : 0;
  }

private:
  const basis_record& basis_;
  int A_;
  std::vector<prim_pair_record**> starts_;
  std::vector<int*> counts_;
};

// The contracted fit lists of every fitting atom (one per fitting shell).
class fit_atom_lists {
public:
  explicit fit_atom_lists(const basis_record& fit)
      : starts_(fit.atoms, nullptr), counts_(fit.atoms, nullptr) {
    for (int a = 0; a < fit.atoms; ++a) {
      const basis_atom_block& block = *fit.atom_block[a];
      fit_shell_lists_contracted(&starts_[a], &counts_[a], block, fit.positions + 3 * a, 0, 1);
      fit_shell_lists_contracted_fill(starts_[a], block);
    }
  }
  ~fit_atom_lists() {
    if (!starts_.empty() && starts_[0]) mem_free(starts_[0]);
  }
  fit_atom_lists(const fit_atom_lists&) = delete;
  fit_atom_lists& operator=(const fit_atom_lists&) = delete;
  const prim_pair_record* list(int a, int s) const { return starts_[a][s]; }
  int count(int a, int s) const { return counts_[a][s]; }

private:
  std::vector<prim_pair_record**> starts_;
  std::vector<int*> counts_;
};

// A listed partner shell: its atom, its index within that atom, and its index in the whole basis.
struct shell_ref {
  int atom, local, global;
};

} // namespace

void ri3c_store_magnetic(const ri3c_magnetic_call& c) {
  timer(timer_name, '-');
  const basis_record &basis = c.basis, &fit = c.fit;
  const int S = basis.shells, F = fit.shells, N = basis.nbasis, M = fit.nbasis;
  const int atoms = basis.atoms, nodes = mp_nodes(), node = mp_node();
  const double t = c.threshold;
  const i64 P = packed_size(S);

  // Estimates on every node, the plan.
  mem_array<double> Q(P + 1);
  vec_fill(Q.data(), 0.0, P + 1);
  const double scale = std::max(1.0, ri3c_fit_largest_self(fit));
  eri_pair_estimates(basis, std::span<double>(Q.data(), std::size_t(P)), t / scale);
  if (!c.estimates.empty() && mp_master()) dic_write(c.estimates, 0, Q.data(), 8 * P);
  // The cut and the plan are derived from these values on each node separately, so the nodes must
  // hold identical estimates before going on.
  mp_bcast(Q.data(), P);
  // For t = 1e-10 and a largest estimate of 2.5 the cut is 1e-10 / 20 = 5e-12.
  const double cut = t / (8 * eri_estimates_largest(std::span<const double>(Q.data(), P)));
  mem_array<std::int32_t> plan(atoms + 1);
  ri3c_atom_plan(std::span<const double>(Q.data(), std::size_t(P)),
                 std::span<const std::int32_t>(basis.shell_first_block, std::size_t(S) + 1),
                 std::span<const std::int32_t>(basis.atom_shell_cum, std::size_t(atoms) + 1),
                 std::span<std::int32_t>(plan.data(), std::size_t(atoms)), c.counters, S, t);

  // Own shells and the header of the index record.
  std::vector<std::int32_t> own(std::size_t(S) + 1, 0);
  int n = 0;
  // Ascending atoms and shells, the same order in which the main loop writes its rows; entry i of
  // this list therefore names the own shell of row i.
  for (int a = 0; a < atoms; ++a)
    if (plan[a] == node)
      for (int s = basis.atom_shell_cum[a]; s < basis.atom_shell_cum[a + 1]; ++s) own[n++] = s;
  // The header takes 2 + (S + 1) + (F + 1) + 1 + S integers and a row 1 + S + 1 + F. For S = 3, F
  // = 2, n = 2 that is 13 + 2 * 7 = 27 integers, or 108 bytes, as the formula gives.
  dic_alloc(c.index, 4 * (2 * i64{S} + F + i64{n} * (S + F + 2)) + 20);
  const std::int32_t counts2[2] = {S, F};
  dic_write(c.index, 0, counts2, 8);
  dic_write(c.index, -1, basis.shell_first_block, 4 * (i64{S} + 1));
  dic_write(c.index, -1, fit.shell_first_block, 4 * (i64{F} + 1));
  dic_write(c.index, -1, &n, 4);
  dic_write(c.index, -1, own.data(), 4 * i64{S});

  // The data record's size: every partner shell with a pair list, for every own function.
  i64 room = 0;
  for (int a = 0; a < atoms; ++a) {
    if (plan[a] != node) continue;
    // Built with the same cut as in the main loop, so both passes see the same non-empty lists; a
    // different cut here could make the record too small.
    const own_atom_lists lists(basis, a, cut, false);
    const basis_atom_block& A = *basis.atom_block[a];
    for (int s = 0; s < A.nc; ++s)
      for (int b = 0; b < atoms; ++b) {
        const basis_atom_block& B = *basis.atom_block[b];
        for (int u = 0; u < B.nc; ++u)
          if (lists.count(b, s, u) > 0) room += i64{2 * A.shell_l[s] + 1} * (2 * B.shell_l[u] + 1);
      }
  }
  // 24 is three components of 8 bytes. An s own shell with one p partner gives room = 3, so 10
  // fitting functions need 720 bytes. Listing can only drop shells from this bound.
  dic_alloc(c.data, 24 * M * room);
  dic_seek(c.data, 0, 0);

  for (int p = 0; p < nodes; ++p) c.counters.blocks[p] = c.counters.values[p] = 0;
  const int Lmax = basis.lmax, dmax = 2 * Lmax + 1;
  int lfit = 0;
  for (int a = 0; a < fit.atoms; ++a) lfit = std::max(lfit, fit.atom_block[a]->lmax);
  // gather holds one own shell against the whole orbital and fitting bases, out the three planes
  // of one own function, and scratch one shell triple.
  mem_array<double> gather(3 * i64{M} * N * dmax + 1), out(3 * i64{M} * N + 1),
      scratch(3 * i64{dmax} * dmax * (2 * lfit + 1) + 1);
  std::vector<std::int32_t> partners(std::size_t(S) + 1), fits(std::size_t(F) + 1),
      flags(std::size_t(F) + 1);
  std::vector<shell_ref> listed;
  const fit_atom_lists fit_lists(fit);

  for (int a = 0; a < atoms; ++a) {
    if (plan[a] != node) continue;
    const own_atom_lists lists(basis, a, cut, true);
    const basis_atom_block& A = *basis.atom_block[a];
    for (int s = 0; s < A.nc; ++s) {
      const int D = 2 * A.shell_l[s] + 1;
      std::fill(flags.begin(), flags.end(), 0);
      listed.clear();
      int W = 0;
      for (int b = 0; b < atoms; ++b) {
        const basis_atom_block& B = *basis.atom_block[b];
        for (int u = 0; u < B.nc; ++u) {
          const int count = lists.count(b, s, u);
          // A skipped partner leaves old values in its part of gather; they are never read,
          // because it is not listed either.
          if (count == 0) continue;
          const int J = 2 * B.shell_l[u] + 1, K = basis.atom_first[b] + B.shell_first[u];
          bool significant = false;
          for (int f = 0; f < fit.atoms; ++f) {
            const basis_atom_block& Kf = *fit.atom_block[f];
            for (int j = 0; j < Kf.nc; ++j) {
              const int nfj = 2 * Kf.shell_l[j] + 1, row = fit.atom_first[f] + Kf.shell_first[j];
              const int fcount = fit_lists.count(f, j);
              const i64 values = 3 * i64{nfj} * J * D;
              // Zeros must be written here, since scratch still holds the previous block and is
              // tested and copied below.
              if (fcount == 0)
                vec_fill(scratch.data(), 0.0, values);
              else
                kern_coulomb_hermite_magnetic(scratch.data(), fit_lists.list(f, j),
                                              lists.list(b, s, u), fcount, count, nfj, J * D);
              // One value above t lists both shells, but a value equal to t does not. The block is
              // gathered even when it is small, because another partner may list this fitting
              // shell, or another fitting shell this partner, and listed pairs are stored whole.
              if (vec_max_abs(scratch.data(), values) > t) {
                significant = true;
                flags[std::size_t(fit.atom_shell_cum[f] + j)] = 1;
              }
              // Columns of M fitting values: 3 K D columns belong to the functions before this
              // partner, then come x, y and z with J D columns each. For D = 1, K = 2, J = 3 the
              // first y column is 6 + 3 = 9.
              for (int comp = 0; comp < 3; ++comp)
                for (int p = 0; p < J * D; ++p)
                  vec_copy(gather.data() + (3 * i64{K} * D + i64{comp} * J * D + p) * M + row,
                           scratch.data() + (i64{comp} * J * D + p) * nfj, nfj);
            }
          }
          if (significant) {
            listed.push_back({b, u, basis.atom_shell_cum[b] + u});
            W += J;
          }
        }
      }
      int nf = 0, R = 0;
      // Turns the flags into an ascending list of fitting shells and counts their functions in R,
      // the column length of the stored planes.
      for (int j = 0; j < F; ++j)
        if (flags[std::size_t(j)]) {
          fits[std::size_t(nf++)] = j;
          R += fit.shell_first_block[j + 1] - fit.shell_first_block[j];
        }
      const std::int32_t np = static_cast<std::int32_t>(listed.size());
      std::fill(partners.begin(), partners.end(), 0);
      for (int k = 0; k < np; ++k) partners[std::size_t(k)] = listed[std::size_t(k)].global;
      // Both lists are written at full length S and F whatever the counts, so index rows have a
      // fixed size; np and nf tell how many entries are valid.
      dic_write(c.index, -1, &np, 4);
      dic_write(c.index, -1, partners.data(), 4 * i64{S});
      dic_write(c.index, -1, &nf, 4);
      dic_write(c.index, -1, fits.data(), 4 * i64{F});
      const i64 plane = i64{R} * W;
      for (int l = 0; l < D; ++l) {
        int w = 0;
        for (const shell_ref& x : listed) {
          const int J = basis.shell_first_block[x.global + 1] - basis.shell_first_block[x.global];
          const int K = basis.shell_first_block[x.global];
          for (int comp = 0; comp < 3; ++comp)
            for (int k = 0; k < J; ++k) {
              // The own function l selects a run of J columns within the component. In the target,
              // R = 4 and W = 3 give planes of 12 values, so component 1 at partner function 1
              // starts at 12 + 4 = 16.
              const double* column =
                  gather.data() + (3 * i64{K} * D + i64{comp} * J * D + i64{l} * J + k) * M;
              double* target = out.data() + comp * plane + (i64{w} + k) * R;
              // Closes the gaps of the unlisted fitting shells, so r ends at R for each column.
              int r = 0;
              for (int q = 0; q < nf; ++q) {
                const int f0 = fit.shell_first_block[fits[std::size_t(q)]];
                const int nq = fit.shell_first_block[fits[std::size_t(q)] + 1] - f0;
                vec_copy(target + r, column + f0, nq);
                r += nq;
              }
            }
          w += J;
        }
        // An own shell with nothing listed still has its index row, with both counts 0, but takes
        // no space in the data record.
        if (plane > 0) dic_write(c.data, -1, out.data(), 8 * 3 * plane);
      }
      c.counters.blocks[node] += i64{np} * nf;
      c.counters.values[node] += 3 * plane * D;
    }
  }
  // The other nodes' entries are zero here, so one sum yields both the values per node and the
  // total: 5 blocks on node 0 and 7 on node 1 add as (5, 0, 5) + (0, 7, 7) = (5, 7, 12).
  c.counters.blocks[nodes] = c.counters.blocks[node];
  c.counters.values[nodes] = c.counters.values[node];
  mp(c.counters.blocks.data(), nodes + 1, mp_int64, 0, '+');
  mp(c.counters.values.data(), nodes + 1, mp_int64, 0, '+');
  timer(timer_name, '+');
}

} // namespace molvane
