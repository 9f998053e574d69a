/*
 * Solves for the lowest states of the general CI, from the input's orbital counts to stored total
 * energies. gci_run_keyword turns the input into gci_settings and calls gci_run, which refuses
 * impossible spaces, transforms the integrals, builds the sparse Hamiltonian, runs gci_davidson
 * and prints the leading configurations. Vectors pass between the steps as named records rather
 * than in memory; trial, product and state vectors are handled on node 0, while the matrix rows
 * lie on every node. The nodes must therefore enter the collective calls in the same order, which
 * is why loop counts and settings are broadcast.
 */
#include "correlation/detci/gci_solve.h"

#include "chem/records.h"
#include "correlation/detci/gci_matrix.h"
#include "correlation/mcscf/mcscf_integrals.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// Offsets and lengths are in bytes: with nt = 1000, vector 2 starts at byte 16000.
vec read_vector(std::string_view name, i64 index, i64 nt) {
  vec v(static_cast<std::size_t>(nt));
  dic_read(name, 8 * nt * index, v.data(), 8 * nt);
  return v;
}

void write_vector(std::string_view name, i64 index, const vec& v) {
  dic_write(name, 8 * static_cast<i64>(v.size()) * index, v.data(), 8 * static_cast<i64>(v.size()));
}

double dot(const vec& a, const vec& b) {
  return vec_dot(a.data(), b.data(), static_cast<i64>(a.size()));
}

void axpy(double a, const vec& x, vec& y) {
  vec_axpy(y.data(), x.data(), a, static_cast<i64>(x.size()));
}

void scale(double a, vec& x) {
  vec_scale(x.data(), a, static_cast<i64>(x.size()));
}

// Node 0's part of one Davidson iteration after the products of the new trial vectors: the
// subspace matrix, the Ritz vectors and energies, the residuals and the accepted corrections.
struct davidson_state {
  // Held by reference, so the caller's gci_solver_records must outlive the state.
  const gci_solver_records& r;
  int d;
  i64 nt, limit;
  double threshold;
  // Kept across iterations: each step adds only the rows of its new vectors, at slots that do not
  // move as the subspace grows.
  vec s;    // packed subspace matrix
  vec e, g; // Ritz values and residual norms
};

// Takes a subspace of n trial vectors, the last `added` of them new, with the products of all n
// already in the record. It returns how many corrections it wrote after them as the next trial
// vectors; zero means that every state has converged or that no usable direction was left.
int davidson_step(davidson_state& st, i64 n, i64 added, int iteration) {
  const gci_solver_records& r = st.r;
  const i64 nt = st.nt;
  const int d = st.d;
  // The new columns of the subspace matrix.
  std::vector<vec> y;
  for (i64 v = n - added; v < n; ++v) y.push_back(read_vector(r.products, v, nt));
  // Only pairs with at least one new vector are computed. With n = 5 and added = 2, j = 0 fills
  // (3,0) and (4,0), while j = 4 fills only (4,4).
  for (i64 j = 0; j < n; ++j) {
    const vec x = read_vector(r.trials, j, nt);
    for (i64 v = std::max(j, n - added); v < n; ++v)
      st.s[static_cast<std::size_t>(packed_slot(v, j))] =
          dot(x, y[static_cast<std::size_t>(v - (n - added))]);
  }
  // The eigensolver works on a copy, so st.s stays intact for the next iteration to extend.
  vec copy(st.s.begin(), st.s.begin() + packed_size(n)), c(static_cast<std::size_t>(n * n)),
      e(static_cast<std::size_t>(n));
  eigen_serial(copy.data(), c.data(), e.data(), static_cast<int>(n));
  // Ritz vectors and their products.
  std::vector<vec> x(d, vec(static_cast<std::size_t>(nt))), h = x;
  // Ritz vector i has its coefficients at c[i n + k]. The same combination of the products gives H
  // times the Ritz vector without another pass over the matrix.
  for (i64 k = 0; k < n; ++k) {
    const vec xk = read_vector(r.trials, k, nt), yk = read_vector(r.products, k, nt);
    for (int i = 0; i < d; ++i) {
      axpy(c[static_cast<std::size_t>(i * n + k)], xk, x[i]);
      axpy(c[static_cast<std::size_t>(i * n + k)], yk, h[i]);
    }
  }
  // Written in every step, so the record holds the latest vectors whichever condition ends the
  // loop.
  for (int i = 0; i < d; ++i) write_vector(r.states, i, x[i]);
  // Residuals and preconditioned corrections.
  const vec a = read_vector(r.diagonal, 0, nt);
  // delta is another name for h: each product is overwritten by its residual and then by its
  // correction, so H x is gone after the next loop.
  std::vector<vec>& delta = h;
  for (int i = 0; i < d; ++i) {
    st.e[i] = e[i];
    vec& t = delta[i];
    axpy(-e[i], x[i], t);
    // The norm is taken before the preconditioner changes t, because convergence is judged on the
    // true residual H x - E x.
    st.g[i] = std::sqrt(dot(t, t));
    // The factor 1.000001 keeps the divisor from vanishing where a diagonal element equals the
    // energy: with both at -100 it is 1e-4 instead of 0.
    vec_div_shifted(t.data(), t.data(), a.data(), -1.000001 * e[i], nt);
    const double norm = std::sqrt(dot(t, t));
    // An exactly zero residual stays zero here instead of being divided by zero.
    if (norm > 0) scale(1 / norm, t);
  }
  // Takes the trial space out of the corrections, reading one trial vector at a time to keep
  // memory low. The subspace problem is solved without an overlap matrix, so the trial vectors
  // must stay orthonormal.
  for (i64 k = 0; k < n; ++k) {
    const vec xk = read_vector(r.trials, k, nt);
    for (int i = 0; i < d; ++i) axpy(-dot(xk, delta[i]), xk, delta[i]);
  }
  std::vector<int> accepted;
  for (int i = 0; i < d; ++i) {
    if (st.g[i] <= st.threshold) continue;
    // Corrections of different states can overlap, so each is also made orthogonal to those
    // already accepted in this step.
    for (int k : accepted) axpy(-dot(delta[k], delta[i]), delta[k], delta[i]);
    const double norm = std::sqrt(dot(delta[i], delta[i]));
    // The correction had unit length before the projections, so this norm is the share of it that
    // is new. A tiny remainder is mostly rounding error, and scaling it up would spoil the
    // orthogonality.
    if (norm < 1e-5) continue;
    scale(1 / norm, delta[i]);
    accepted.push_back(i);
  }
  for (std::size_t k = 0; k < accepted.size(); ++k)
    write_vector(r.trials, n + static_cast<i64>(k), delta[accepted[k]]);
  std::printf(" it. %2d, N=%3d: E=", iteration, static_cast<int>(n));
  for (int i = 0; i < d; ++i) std::printf("%14.8lf", st.e[i]);
  std::printf(", g=");
  for (int i = 0; i < d; ++i) std::printf("%8.6lf", st.g[i]);
  std::printf("\n");
  std::fflush(stdout);
  return static_cast<int>(accepted.size());
}

} // namespace

// Needs nt0 >= d, since the d start vectors come from the nt0 eigenvectors of the reference block,
// and the reference configurations must be numbered first.
std::vector<double> gci_davidson(const gci_solver_records& r, int d, i64 nt, i64 nt0,
                                 double threshold) {
  vec energies(static_cast<std::size_t>(d));
  // The start: the lowest eigenvectors of the reference block.
  {
    vec block(mp_master() ? static_cast<std::size_t>(packed_size(nt0)) : 0);
    gci_matrix_reference_block(r.matrix, block.data(), nt0);
    if (mp_master()) {
      vec c(static_cast<std::size_t>(nt0 * nt0)), e(static_cast<std::size_t>(nt0));
      eigen_serial(block.data(), c.data(), e.data(), static_cast<int>(nt0));
      dic_alloc(r.energies, 8 * i64{d});
      dic_alloc(r.states, 8 * nt * d);
      for (int i = 0; i < d; ++i) {
        // The vector starts as zeros, so the configurations beyond nt0 have no weight in the start
        // vector.
        vec v(static_cast<std::size_t>(nt));
        std::copy(c.begin() + i * nt0, c.begin() + (i + 1) * nt0, v.begin());
        write_vector(r.states, i, v);
        energies[i] = e[i];
      }
    }
  }
  // With nt equal to nt0 the reference block is the whole matrix, and the energies and states
  // stored above are final.
  if (nt > nt0) {
    const i64 limit = std::min<i64>(nt, 32 * i64{d});
    if (mp_master()) {
      dic_alloc(r.trials, 8 * nt * limit);
      dic_alloc(r.products, 8 * nt * limit);
      dic_alloc(r.diagonal, 8 * nt);
      // The start vectors are orthonormal eigenvectors padded with zeros, so they can serve as
      // trial vectors unchanged.
      for (int i = 0; i < d; ++i) write_vector(r.trials, i, read_vector(r.states, i, nt));
    }
    gci_matrix_diagonal(r.matrix, r.diagonal, nt);
    davidson_state st{r,
                      d,
                      nt,
                      limit,
                      threshold,
                      {},
                      vec(static_cast<std::size_t>(d)),
                      vec(static_cast<std::size_t>(d))};
    if (mp_master()) st.s.assign(static_cast<std::size_t>(packed_size(limit)), 0.0);
    i64 n = 0;
    int added = d;
    for (int iteration = 0;; ++iteration) {
      // Only the newest trial vectors are multiplied; the earlier products stay in the record.
      gci_sigma(r.matrix, r.trials, r.products, n, added, nt);
      n += added;
      if (mp_master()) added = davidson_step(st, n, added, iteration);
      // Every node needs the same count: it sets n and the exit from the loop, and a node that
      // left early would miss the next collective gci_sigma.
      mp_bcast(&added, 1);
      // davidson_step writes its corrections before the count is tested here, so the loop goes on
      // only if d free slots remain after the next vectors. With d = 2 and limit = 64 it continues
      // while n + added is at most 62. Corrections written just before such a stop are not used.
      if (added == 0 || n + added + d > limit) break;
    }
    if (mp_master()) {
      energies = st.e;
      // The norms are tested rather than `added`, because the count is also zero when unconverged
      // states had all their corrections dropped.
      if (std::any_of(st.g.begin(), st.g.end(), [&](double g) { return g > threshold; })) {
        std::printf(" no convergence!\n");
        std::fflush(stdout);
      }
      for (std::string_view name : {r.diagonal, r.products, r.trials}) dic_free(name);
    }
  }
  if (mp_master()) dic_write(r.energies, 0, energies.data(), 8 * i64{d});
  mp_bcast(energies.data(), d);
  return energies;
}

void gci_print_configurations(std::span<const double> vectors, std::span<const double> energies,
                              std::span<const std::int32_t> list, const gci_counts& counts,
                              const gci_dimensions& d, int states, double threshold) {
  const int m = d.m(), width = d.la() + d.lb();
  const i64 nt = counts[gci_class_count];
  static constexpr char codes[] = "0AB2";
  // The indent matches the row prefix below: 10 characters for the number and its bar, m codes and
  // 3 more bars, which is m + 13 when the f and v ranges are both non-empty.
  std::printf("\n%*s", m + 13, "");
  for (int s = 0; s < states; ++s) std::printf(" %11.5lf", energies[s]);
  std::printf("\n");
  std::vector<int> occupation(static_cast<std::size_t>(m));
  i64 i = 0;
  for (int c = 0; c < gci_class_count; ++c) {
    std::printf(" %2d:\n", c);
    // i runs on through all classes, so the printed number is the 0-based index in the whole list.
    for (const i64 end = i + counts[c]; i < end; ++i) {
      double largest = 0;
      for (int s = 0; s < states; ++s) largest = std::max(largest, std::fabs(vectors[s * nt + i]));
      if (largest < threshold) continue;
      std::fill(occupation.begin(), occupation.end(), 0);
      const std::int32_t* a = list.data() + i * width;
      for (int k = 0; k < d.la(); ++k) occupation[a[k]] += 1;
      // Alpha adds 1 and beta adds 2, so an orbital in both lists has 3, which selects the code
      // '2'.
      for (int k = 0; k < d.lb(); ++k) occupation[a[d.la() + k]] += 2;
      std::printf(" %7d |", static_cast<int>(i));
      for (int p = 0; p < m; ++p) {
        if (p == d.no || p == d.no + d.nf) std::printf("|");
        std::printf("%c", codes[occupation[p]]);
      }
      std::printf("|");
      for (int s = 0; s < states; ++s) std::printf("  %10.7lf", vectors[s * nt + i]);
      std::printf("\n");
    }
  }
  std::fflush(stdout);
}

std::string gci_space_refusal(const gci_settings& s, int ie) {
  const gci_dimensions d{s.no, s.nf, s.na, s.nb, s.n - s.nc - s.no - s.nf};
  char text[320];
  // Tested before the counting, which would otherwise use a negative orbital number as a loop
  // size. With n = 10, Nc = 2, No = 3 and Nf = 6, Nv would be -1.
  if (s.nc < 0 || s.no < 0 || s.nf < 0 || d.nv < 0) {
    std::snprintf(text, sizeof text,
                  "\n GCI: the core (%d), doubly occupied (%d) and active (%d) orbitals exceed "
                  "the %d orbitals\n",
                  s.nc, s.no, s.nf, s.n);
    return text;
  }
  const gci_counts counts = gci_configurations(nullptr, d);
  if (s.na < 0 || s.nb < 0 || counts[0] < s.states) {
    std::snprintf(text, sizeof text,
                  "\n GCI: %d states asked for ($control state), but the reference space holds "
                  "NT0=%lld configurations (Na=%d Nb=%d in Nf=%d orbitals)\n",
                  s.states, static_cast<long long>(counts[0]), s.na, s.nb, s.nf);
    return text;
  }
  if (ie < 0 || ie >= s.states) {
    std::snprintf(text, sizeof text,
                  "\n GCI: the selected state %d is not one of the %d states computed ($control "
                  "state)\n",
                  ie, s.states);
    return text;
  }
  // The counts saturate at 2^62 instead of wrapping, so even an absurdly large space is caught
  // here.
  if (counts[gci_class_count] >= (i64{1} << 31)) {
    std::snprintf(text, sizeof text,
                  "\n GCI: NT=%lld configurations, beyond the 2^31 - 1 the matrix indices hold\n",
                  static_cast<long long>(counts[gci_class_count]));
    return text;
  }
  return {};
}

// Every node evaluates the refusal itself, so the settings must be equal on all nodes.
std::vector<double> gci_run(const gci_records& r, double nuclear, const gci_settings& s) {
  if (const std::string refusal = gci_space_refusal(s, 0); !refusal.empty())
    mp_fatal_collective(refusal);
  const int n = s.n, m = n - s.nc;
  const gci_dimensions d{s.no, s.nf, s.na, s.nb, m - s.no - s.nf};
  const gci_counts counts = gci_configurations(nullptr, d);
  const i64 nt = counts[gci_class_count], nt0 = counts[0];
  if (mp_master()) {
    std::printf("\n Configuration Interaction:\n\n Nc=%2d No=%2d Nf=%2d Na=%2d Nb=%2d Nv=%2d "
                "NT=%7lld\n",
                s.nc, d.no, d.nf, d.na, d.nb, d.nv, static_cast<long long>(nt));
    std::printf("\n NT0=%7lld\n NT1=", static_cast<long long>(counts[0]));
    for (int c = 1; c <= 6; ++c)
      std::printf(c < 6 ? "%7lld," : "%7lld\n", static_cast<long long>(counts[c]));
    std::printf(" NT2=");
    for (int c = 7; c <= 25; ++c) {
      std::printf("%7lld", static_cast<long long>(counts[c]));
      if (c == 25)
        std::printf("\n");
      else if (c == 12 || c == 18)
        std::printf(",\n     ");
      else
        std::printf(",");
    }
    std::fflush(stdout);
  }
  // The integrals are packed twice, over orbital pairs and then over pairs of pairs: m = 10 gives
  // m2 = 55 and m4 = 1540.
  const i64 m2 = packed_size(m), m4 = packed_size(m2), nn = packed_size(n);
  if (mp_master()) {
    dic_alloc("mc.Dc", 8 * nn);
    dic_alloc("mc.Fc", 8 * nn);
    dic_alloc("ci.Fm", 8 * m2);
    dic_alloc("ci.Rmm", 8 * m4);
  }
  // Starts as the constant energy and is passed by pointer to mcscf_core_fock; the result is the
  // E0 of the diagonal elements.
  double e0 = nuclear;
  const mcscf_records orbitals{{}, r.one_electron, r.integrals, r.orbitals, {}, {}, {}, {}, {}};
  const mcscf_orbital_block block{n, s.nc, m};
  mcscf_core_fock("ci.Fm", orbitals, &e0, block);
  {
    // The block ends the life of the transformed rows before the matrix is built.
    mcscf_block_rows rows;
    mcscf_transform_third(rows, orbitals, block);
    mcscf_pack_active_integrals("ci.Rmm", rows, orbitals, block);
    mcscf_release_transform();
  }

  timer("CI Matrix", '0');
  timer("CI Matrix", '-');
  {
    // The list, F and R exist only on node 0 and are released at the end of this block, before the
    // solver needs its own memory. The list alone takes 4 nt (la + lb) bytes.
    std::vector<std::int32_t> list;
    vec f, rm;
    if (mp_master()) {
      list.resize(static_cast<std::size_t>(nt * (d.la() + d.lb())));
      gci_configurations(list.data(), d);
      f = vec(static_cast<std::size_t>(m2));
      rm = vec(static_cast<std::size_t>(m4));
      dic_read("ci.Fm", 0, f.data(), 8 * m2);
      dic_read("ci.Rmm", 0, rm.data(), 8 * m4);
    }
    gci_build_matrix("ci.HI", e0, f, rm, list, m, d.la(), d.lb(), nt);
  }
  i64 nii = gci_matrix_entries("ci.HI");
  // Each node counts only its own rows; the sum is needed on node 0 alone, which prints it.
  mp(&nii, 1, mp_int64, 0, '+');
  if (mp_master()) {
    std::printf(" NII = %lld\n", static_cast<long long>(nii));
    std::fflush(stdout);
  }
  timer("CI Matrix", '+');
  timer("CI Matrix", 'r');

  // The names follow the field order of gci_solver_records. All fields have the same type, so a
  // swapped pair would compile without complaint.
  const gci_solver_records solver{"ci.HI", "ci.T", "ci.E", "ci.X", "ci.Y", "ci.A"};
  const std::vector<double> energies = gci_davidson(solver, s.states, nt, nt0, s.convergence);
  if (mp_master()) {
    // The list is generated again rather than kept through the iteration; the order is the same,
    // so its entries match the vector elements.
    std::vector<std::int32_t> list(static_cast<std::size_t>(nt * (d.la() + d.lb())));
    gci_configurations(list.data(), d);
    vec t(static_cast<std::size_t>(nt * s.states));
    dic_read("ci.T", 0, t.data(), 8 * static_cast<i64>(t.size()));
    gci_print_configurations(t, energies, list, counts, d, s.states, 0.001);
    for (const char* name : {"ci.T", "ci.E"}) dic_free(name);
  }
  // Freed on every node, since each holds a record of its own rows; the records below were
  // reserved on node 0 only.
  dic_free("ci.HI");
  if (mp_master())
    for (const char* name : {"ci.Rmm", "ci.Fm", "mc.Fc", "mc.Dc"}) dic_free(name);
  return energies;
}

// The names shift here: the doubly occupied count of the CAS-SCF becomes `no`, and the count
// stored as MCSCF.No becomes `nf`. With 5 alpha electrons, Nc = 2 and Nd = 1, `na` is 2, the alpha
// electrons left for the active orbitals.
gci_settings gci_settings_of(const corr_settings& s) {
  int v[3] = {};
  if (mp_master())
    v[0] = dic_get(rec::mcscf_nc), v[1] = dic_get(rec::mcscf_nd), v[2] = dic_get(rec::mcscf_no);
  mp_bcast(v, 3);
  gci_settings g;
  g.nc = v[0], g.no = v[1], g.nf = v[2];
  g.na = s.na - v[0] - v[1], g.nb = s.nb - v[0] - v[1];
  g.n = s.nbasis, g.states = s.ne, g.convergence = s.conv[1];
  return g;
}

void gci_run_keyword(std::string_view) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const gci_settings g = gci_settings_of(s);
  // Stays zero on the other nodes, where the constant is not used for the matrix.
  double nuclear = 0;
  if (mp_master()) nuclear = dic_get(rec::enn);
  const std::vector<double> e = gci_run({rec::corr::h.name, rec::vnnnn.name, "Ca"}, nuclear, g);
  if (mp_master()) dic_put(rec::energy, e[static_cast<std::size_t>(s.ie)]);
}

} // namespace molvane
