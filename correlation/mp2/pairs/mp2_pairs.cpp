/*
 * Computes the closed-shell MP2 correlation energy from half-transformed integrals kept on disk by
 * orbital pair. Control runs from a keyword routine through the setup, which bounds, sizes and
 * writes this node's blocks to Ronon, then the sort into Rnono, the gathering into Rpair and a
 * pair loop that reads Rpair front to back. The stages hand their blocks on through these named
 * records, so their order is fixed and the records are freed only at the end. Orbitals and
 * energies are read on node 0 and broadcast; the finished energy exists on node 0 only.
 */
#include "correlation/mp2/pairs/mp2_pairs.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/mp2/pairs/mp2_pair_sort.h"
#include "correlation/mp2/stored/mp2_dense.h"
#include "integrals/two_electron/eri_mo_pairs.h"
#include "integrals/two_electron/eri_plan.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Transformation and sort shared by the energy and the LMP2 route; the caller frees Rnono and
// Ronon.
void transform_and_sort(std::string_view molecule, std::string_view basis,
                        std::string_view estimates, std::string_view orbitals, int nc, int no,
                        double threshold, bool report) {
  const int nodes = mp_nodes();
  eri_counts counts(nodes);
  const auto transform = [&] {
    mp2_pair_transform_setup(molecule, basis, "Ronon", orbitals, estimates, counts.blocks,
                             counts.values, nc, no, threshold);
    if (report) eri_print_counts(counts);
  };
  // Both branches do the same work in the same order, because the sort reads the Ronon that the
  // transformation has just written. The silent branch leaves out only the timers and the count
  // lines.
  if (report) {
    timer_titled_step("Integral Transformation (ij)", transform);
    timer_titled_step("Pair Block Sort",
                      [&] { mp2_sort_pair_integrals("Rnono", "Ronon", "R_tmp", no); });
  } else {
    transform();
    mp2_sort_pair_integrals("Rnono", "Ronon", "R_tmp", no);
  }
}

} // namespace

// Reads orbital-major coefficients but stores shell-major, so that all orbitals of one shell lie
// together for the bound loop of mp2_pair_transform_setup.
void shell_coef_abs_sums(std::span<const double> orbitals, std::span<double> out,
                         std::span<const std::int32_t> first, int nsh, int no) {
  const i64 n = first[nsh];
  for (int s = 0; s < nsh; ++s)
    for (int j = 0; j < no; ++j) {
      double sum = 0;
      // Absolute values keep cancellation out of the bound: coefficients 0.5 and -0.3 give 0.8,
      // not 0.2.
      for (int f = first[s]; f < first[s + 1]; ++f) sum += std::abs(orbitals[j * n + f]);
      out[i64{s} * no + j] = sum;
    }
}

void mp2_pair_transform_setup(std::string_view molecule_name, std::string_view basis_name,
                              std::string_view out, std::string_view orbitals,
                              std::string_view estimates, std::span<std::int64_t> blocks,
                              std::span<std::int64_t> integrals, int nc, int no, double threshold) {
  const int nodes = mp_nodes(), node = mp_node();
  pool_ptr<molecule> mol(mol_load(true, molecule_name));
  pool_ptr<basis_record> loaded(basis_load(true, basis_name, *mol));
  const basis_record& basis = *loaded;
  const int S = basis.shells, A = basis.atoms, N = basis.nbasis;
  // Packed triangle of shell pairs with its diagonal: three shells give 3 * 4 / 2 = 6 estimates.
  const i64 npair = i64{S} * (S + 1) / 2;
  std::vector<double> C(i64{no} * N), Q(npair);
  if (mp_master()) {
    // The offset skips the nc frozen-core orbitals, so orbital 0 of C is the first correlated one
    // and the pair keys need no shift.
    dic_read(orbitals, 8 * i64{nc} * N, C.data(), 8 * i64(C.size()));
    dic_read(estimates, 0, Q.data(), 8 * npair);
  }
  mp_bcast(C.data(), i64(C.size()));
  mp_bcast(Q.data(), npair);

  // Function-major copy for the transformation; per shell the bound of every orbital.
  std::vector<double> occupied(i64{N} * no);
  for (int i = 0; i < no; ++i)
    for (int mu = 0; mu < N; ++mu) occupied[i64{mu} * no + i] = C[i64{i} * N + mu];
  const std::span<const std::int32_t> first{basis.shell_first_block, std::size_t(S) + 1};
  std::vector<double> sums(i64{S} * no), E(i64{S} * no, 0.0);
  shell_coef_abs_sums(C, sums, first, S, no);
  for (int s = 0; s < S; ++s)
    for (int t = 0; t < S; ++t) {
      // Q is packed for one order of s and t, yet t must run over all shells: each of them
      // contributes to orbital j, and leaving one out would make E too small to be a bound.
      const double q = Q[eri_pair_index(s, t)];
      for (int j = 0; j < no; ++j) E[i64{s} * no + j] += q * sums[i64{t} * no + j];
    }

  eri_plan plan(A);
  eri_counts predicted(nodes);
  // Counting precedes the allocation because the record is sized once. The transformation below
  // has to get the same plan and threshold, or its blocks need not match the space reserved here.
  eri_pair_quartet_counts(E, no, first, {basis.atom_shell_cum, std::size_t(A) + 1}, threshold, plan,
                          predicted);
  dic_alloc(out, eri_mo_pairs_bytes(S, no, predicted.blocks[node], predicted.values[node]));
  // The sums at the end add these slots over all nodes, so values left by the caller would be
  // counted in.
  std::fill(blocks.begin(), blocks.end(), 0);
  std::fill(integrals.begin(), integrals.end(), 0);
  eri_transform_mo_pairs(out, basis, occupied, no, Q,
                         {plan.node.data(), std::size_t(plan.node.size())}, blocks, integrals,
                         threshold);
  // Repeating the own count in the extra slot lets one sum give both the list and the total:
  // counts 5 and 7 on two nodes arrive on node 0 as 5, 7, 12.
  blocks[nodes] = blocks[node];
  integrals[nodes] = integrals[node];
  mp(blocks.data(), nodes + 1, mp_int64, 0, '+');
  mp(integrals.data(), nodes + 1, mp_int64, 0, '+');
}

void mp2_pair_energy(std::string_view record, std::string_view orbitals, std::string_view energies,
                     double* E2, int nc, int no) {
  const int nodes = mp_nodes(), node = mp_node();
  const mp2_pair_header h = mp2_pair_header_read(record, no);
  const int N = h.first[h.shells], nv = N - nc - no;
  std::vector<double> Cv(i64{nv} * N), e(i64{no} + nv);
  if (mp_master()) {
    // Starts at the first virtual orbital, whereas the energies start at the first correlated one:
    // e[i] is occupied and e[no + a] virtual.
    dic_read(orbitals, 8 * i64{nc + no} * N, Cv.data(), 8 * i64(Cv.size()));
    dic_read(energies, 8 * i64{nc}, e.data(), 8 * i64(e.size()));
  }
  mp_bcast(Cv.data(), i64(Cv.size()));
  mp_bcast(e.data(), i64(e.size()));
  double sum = 0;
  std::vector<double> T(i64{N} * N), X(i64{N} * nv), K(i64{nv} * nv), words;
  // The read position only moves forward by counted words, so the loops must visit the keys in
  // exactly the order in which mp2_pair_distribute laid them out.
  i64 position = h.bytes();
  // With 3 nodes and no = 8, node 1 takes i = 1, 4 and 7, each with every j, so each ordered pair
  // is handled once over all nodes.
  for (int i = node; i < no; i += nodes)
    for (int j = 0; j < no; ++j) {
      const i64 ij = i64{i} * no + j, ji = i64{j} * no + i;
      // For no = 4, pair (1, 2) joins the adjacent blocks of keys 6 and 9. Key (i, i) is stored
      // once, and counting it twice would run into the next pair.
      const i64 count = h.key_words(ij) + (j != i ? h.key_words(ji) : 0);
      words.resize(count);
      if (count > 0) dic_read(record, position, words.data(), 8 * count);
      position += 8 * count;
      // Integrals without a stored block count as zero; without this the previous pair's values
      // would remain in their places.
      std::fill(T.begin(), T.end(), 0.0);
      for (i64 at = 0; at < count;) {
        const mp2_pair_tag t = mp2_pair_tag_of(words[at]);
        const int nl = h.first[t.l + 1] - h.first[t.l], nk = h.first[t.k + 1] - h.first[t.k];
        const double* v = words.data() + at + 1;
        // (mu i | nu j) of the block, mu in shell l and nu in shell k; a block of (j, i) holds
        // (mu j | nu i) = (nu i | mu j).
        const bool direct = t.i == i && t.j == j, swapped = t.i == j && t.j == i;
        for (int x = 0; x < nl; ++x)
          for (int y = 0; y < nk; ++y) {
            const i64 mu = h.first[t.l] + x, nu = h.first[t.k] + y;
            // For i == j both tests hold, and the block fills its own place and the transposed
            // one, which agree by symmetry.
            if (direct) T[mu * N + nu] = v[i64{x} * nk + y];
            if (swapped) T[nu * N + mu] = v[i64{x} * nk + y];
          }
        // Steps over the tag and the values: a block of 3 by 1 functions advances by 4 words to
        // the next tag.
        at += 1 + i64{nl} * nk;
      }
      // X = T Cv^T (N x nv), K = Cv X (nv x nv): K(a, b) = (ai|bj).
      mp2_dense::gemm(false, true, N, nv, N, 1.0, T.data(), Cv.data(), 0.0, X.data());
      mp2_dense::gemm(false, false, nv, nv, N, 1.0, Cv.data(), X.data(), 0.0, K.data());
      const double eij = e[i] + e[j];
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b) {
          const double k = K[i64{a} * nv + b];
          // Both (i, j) and (j, i) are summed, so no factor 2 is applied for distinct orbitals.
          // With K(a, b) = K(b, a) = 0.1 and a denominator of -2 the term is 0.1 * (0.2 - 0.1) /
          // -2 = -0.005.
          sum += k * (2 * k - K[i64{b} * nv + a]) / (eij - e[no + a] - e[no + b]);
        }
    }
  mp_sum(&sum, 1);
  // The reduced sum is valid on node 0 only; elsewhere *E2 keeps the caller's value.
  if (mp_master()) *E2 = sum;
}

void mp2_energy_pairs(std::string_view molecule, std::string_view basis, std::string_view estimates,
                      std::string_view orbitals, std::string_view energies, double* E, int nc,
                      int no, double threshold) {
  if (mp_master()) {
    std::printf("\n\n Second Order Correlation Energy:\n");
    std::fflush(stdout);
  }
  transform_and_sort(molecule, basis, estimates, orbitals, nc, no, threshold, true);
  double E2 = 0;
  timer_titled_step("Integral Transformation (ab)", [&] {
    mp2_pair_distribute("Rpair", "Rnono", no);
    mp2_pair_energy("Rpair", orbitals, energies, &E2, nc, no);
  });
  if (mp_master()) {
    *E += E2;
    std::printf("\n E2 = %15.8lf\n E  = %15.8lf\n\n", E2, *E);
    std::fflush(stdout);
  }
  dic_free("Rpair");
  dic_free("Rnono");
  dic_free("Ronon");
}

void mp2_energy_pairs_keyword(std::string_view) {
  corr_settings c = corr_read_settings();
  corr_classify(c);
  double escf = 0, energy = 0;
  // Only node 0 starts from escf, since E2 is added there alone.
  if (mp_master()) energy = escf = dic_get(rec::escf);
  mp2_energy_pairs(rec::molecule.name, rec::basis.name, rec::qnn.name, "Ca", "ea", &energy, c.ncore,
                   c.na - c.ncore, c.cutij[0]);
  if (mp_master()) {
    dic_put(rec::energy, energy);
    // The energy routine adds E2 to the value passed in, so the difference gives back the
    // correlation part.
    dic_put(rec::e_c, energy - escf);
  }
}

void mp2_local_lmp2_keyword(std::string_view keyword) {
  corr_settings c = corr_read_settings();
  corr_classify(c);
  transform_and_sort(rec::molecule.name, rec::basis.name, rec::qnn.name, "Ca", c.ncore,
                     c.na - c.ncore, c.cutij[0], false);
  // Freed before the fatal call, which ends the run on every node.
  dic_free("Rnono");
  dic_free("Ronon");
  mp_fatal_collective("\n theory " + std::string(keyword) +
                      " transforms and sorts the orbital-pair integrals but computes no energy "
                      "in this build: use theory MP2 with $integral direct=1 for the pair-sorted "
                      "MP2 energy\n");
}

} // namespace molvane
