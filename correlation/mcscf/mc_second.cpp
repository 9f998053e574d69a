/*
 * Runs two calculations that start from finished MCSCF orbitals: the CAS states with their
 * couplings to the active-to-virtual classes, and CIS states with a second-order correction from
 * double and triple excitations. Keyword entry points collect the sizes and record names, a shared
 * wrapper builds the transformed integrals as two records, the numerical function reads them back,
 * and the wrapper frees them afterwards. Node 0 reads the integrals, diagonalises and prints,
 * while the other processes go through the shared kernel calls with zero-filled arrays. For that
 * reason all processes must follow the same path through these functions.
 */
#include "correlation/mcscf/mc_second.h"

#include "chem/records.h"
#include "correlation/ci/detci_strings.h"
#include "correlation/detci/casci_kernels.h"
#include "correlation/detci/cispt2_cis.h"
#include "correlation/detci/detci_blocks.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_sigma.h"
#include "correlation/detci/detci_solve.h"
#include "correlation/detci/mrci_couplings.h"
#include "correlation/dispatch/corr_settings.h"
#include "linalg/eigen.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

// The two records live only between the transformation and the frees in with_correlated_operators;
// the steps receive them by name.
constexpr std::string_view r_hm = "mc.Hm";
constexpr std::string_view r_rmm = "mc.Rmm";

// Node 0: the whole record (others: zeros of the same length).
vec read_all(std::string_view name, i64 count) {
  // Every process allocates the full length, because the arrays go into kernels that all processes
  // call. dic_read takes its length in bytes, hence the 8 per double.
  vec v(static_cast<std::size_t>(count));
  if (mp_master() && count > 0) dic_read(name, 0, v.data(), 8 * count);
  return v;
}

double dot(const double* x, const double* y, i64 n) {
  double s = 0;
  for (i64 k = 0; k < n; ++k) s += x[k] * y[k];
  return s;
}

// Node 0: "title" on its own line, then the matrix in print_matrix's layout (nothing when
// empty).
void print_titled(const char* title, const double* a, i64 rows, i64 layout) {
  std::printf("%s\n", title);
  if (rows > 0 && layout != 0) print_matrix(a, static_cast<int>(rows), static_cast<int>(layout));
  std::fflush(stdout);
}

// The opening both steps share and their closing, around `step`.
template <class Step>
void with_correlated_operators(const mcscf_records& r, double nuclear, int n, int nc, Step&& step) {
  double e_core = 0;
  timer_titled_step("Integral Transformation",
                    [&] { e_core = mcscf_correlated_operators(r_hm, r_rmm, r, nuclear, n, nc); });
  step(e_core);
  // The step reads both records by name, so they can go only after it has returned.
  if (mp_master()) {
    dic_free(r_rmm);
    dic_free(r_hm);
  }
}

} // namespace

// Solves the CAS problem in the field of nd doubly occupied orbitals, then couples its lowest
// vector to the determinants with one active electron moved to a virtual orbital. Energies and
// vectors are filled on node 0 and stay empty elsewhere; the class sizes and the lengths of gvfa
// and gvfb are the same on all processes.
mrcisd_report mrcisd_coupling_report(std::string_view hm, std::string_view rmm, double e_core,
                                     int nd, int no, int na, int nb, int nv, int states) {
  mrcisd_report out;
  // Determinants are pairs of an alpha and a beta string. With no = 2, na = nb = 1, nd = 1 and nv
  // = 3: nt = 2 x 2 = 4, c[1] = 3 x 1 x 2 = 6 (one alpha electron has left the active space), c[3]
  // = 1 x 3 x 4 = 12, and c[5] = 1 x 1 x 2 = 2 (one alpha electron has entered it).
  const i64 nt = binomial(no, na) * binomial(no, nb);
  i64* c = out.classes;
  c[0] = nt;
  c[1] = nv * binomial(no, na - 1) * binomial(no, nb);
  c[2] = nv * binomial(no, na) * binomial(no, nb - 1);
  c[3] = c[4] = i64{nd} * nv * nt;
  c[5] = nd * binomial(no, na + 1) * binomial(no, nb);
  c[6] = nd * binomial(no, na) * binomial(no, nb + 1);
  if (mp_master()) {
    std::printf("NT    = %8d\nNTvfa = %8d\nNTvfb = %8d\nNTvoa = %8d\nNTvob = %8d\nNTfoa = %8d\n"
                "NTfob = %8d\n",
                static_cast<int>(c[0]), static_cast<int>(c[1]), static_cast<int>(c[2]),
                static_cast<int>(c[3]), static_cast<int>(c[4]), static_cast<int>(c[5]),
                static_cast<int>(c[6]));
    std::fflush(stdout);
  }
  const int m = nd + no + nv;
  // Two-electron integrals are packed twice, over pairs of orbital pairs: m = 4 gives m2 = 10 and
  // m4 = 55.
  const i64 m2 = packed_size(m), m4 = packed_size(m2);
  const vec h = read_all(hm, m2), v = read_all(rmm, m4);
  // The Fock operator of the closed inactive determinant and its energy.
  vec f(static_cast<std::size_t>(m2)), fb(f);
  double e_ref = 0;
  // With nd electrons of each spin the alpha and beta operators coincide, so f alone serves the
  // calls below.
  detci_reference_fock(f.data(), fb.data(), &e_ref, h.data(), v.data(), nd, nd, m);
  vec hcas(static_cast<std::size_t>(mp_master() ? packed_size(nt) : 0));
  casci_hamiltonian(mp_master() ? hcas.data() : nullptr, f.data(), v.data(), nd, na, nb, no);
  const int k = static_cast<int>(std::min<i64>(states, nt));
  vec vectors(static_cast<std::size_t>(nt * nt)), values(static_cast<std::size_t>(nt));
  if (mp_master()) {
    const double e = e_core + e_ref;
    // A constant on the diagonal shifts all eigenvalues by that amount and leaves the vectors
    // unchanged, so the printed energies are total energies.
    for (i64 i = 0; i < nt; ++i) hcas[packed_slot(i, i)] += e;
    eigen_serial(hcas.data(), vectors.data(), values.data(), static_cast<int>(nt));
    out.energies.assign(values.begin(), values.begin() + k);
    // Vectors lie one after another with nt elements each, so the first k nt numbers are the first
    // k states.
    out.vectors.assign(vectors.begin(), vectors.begin() + k * nt);
    print_titled("E:", out.energies.data(), 1, -k);
    print_titled("T:", out.vectors.data(), nt, k);
  }
  // The couplings of the lowest CAS vector to the active-to-virtual classes.
  out.gvfa.assign(static_cast<std::size_t>(c[1]), 0.0);
  out.gvfb.assign(static_cast<std::size_t>(c[2]), 0.0);
  // The kernel gets the start of `vectors`, which is the first state. Outside node 0 that array is
  // still zero, since it is not broadcast.
  mrci_external_couplings(out.gvfa.data(), out.gvfb.data(), vectors.data(), f.data(), v.data(), nd,
                          na, nb, no, nv);
  if (mp_master()) {
    // One row per virtual orbital; the test on nv also keeps the division from running with nv =
    // 0.
    print_titled("Gvfa:", out.gvfa.data(), nv, nv > 0 ? c[1] / nv : 0);
    print_titled("Gvfb:", out.gvfb.data(), nv, nv > 0 ? c[2] / nv : 0);
  }
  return out;
}

// Diagonalises the singles block, applies the Hamiltonian to each wanted vector to reach the
// doubles and triples, and sums their second-order contributions class by class. The result has
// `states` entries; when there are fewer single excitations than that, the surplus entries stay as
// constructed.
std::vector<cispt2_state> cispt2_energies(std::string_view hm, std::string_view rmm, double e_core,
                                          int na, int nb, int m, int states) {
  std::vector<cispt2_state> out(static_cast<std::size_t>(std::max(states, 0)));
  const i64 m2 = packed_size(m), m4 = packed_size(m2);
  const vec h = read_all(hm, m2), v = read_all(rmm, m4);
  vec fa(static_cast<std::size_t>(m2)), fb(fa);
  double e_ref = 0;
  detci_reference_fock(fa.data(), fb.data(), &e_ref, h.data(), v.data(), na, nb, m);
  const double e0 = e_core + e_ref;
  const detci_layout lay = count_strings_by_level(na, nb, m, 3);
  // A CIS vector holds the sa alpha excitations first, then the sb beta ones; the pointers ca and
  // cb below rely on this order.
  const i64 sa = lay.block_size(1, 0), sb = lay.block_size(0, 1), s = sa + sb;
  const int k = static_cast<int>(std::min<i64>(states, s));
  vec values(static_cast<std::size_t>(s)), vectors(static_cast<std::size_t>(s * s));
  if (mp_master()) {
    std::printf(" E0 = %12.8lf\n", e0);
    vec cis(static_cast<std::size_t>(packed_size(s)));
    cispt2_cis_matrix(cis.data(), fa.data(), fb.data(), v.data(), na, nb, m);
    eigen_serial(cis.data(), vectors.data(), values.data(), static_cast<int>(s));
    print_titled("E1:", values.data(), 1, -k);
    print_titled("C11:", vectors.data(), s, k);
  }
  // Every process needs eps for the denominators, so the eigenvalues are broadcast; the vectors
  // stay zero outside node 0.
  mp_bcast(values.data(), s);

  // The classes (ka, kb) of the second-order correction, in printing order.
  constexpr int kinds[7][2] = {{2, 0}, {0, 2}, {1, 1}, {3, 0}, {0, 3}, {2, 1}, {1, 2}};
  for (int q = 0; q < k; ++q) {
    const double eps = values[static_cast<std::size_t>(q)];
    if (mp_master()) {
      std::printf(" STATE %2d:\n", q + 1);
      std::fflush(stdout);
    }
    const double* ca = vectors.data() + q * s;
    const double* cb = ca + sa;
    vec sig_a(static_cast<std::size_t>(sa)), sig_b(static_cast<std::size_t>(sb));
    vec g[7];
    for (int x = 0; x < 7; ++x)
      g[x].assign(static_cast<std::size_t>(lay.block_size(kinds[x][0], kinds[x][1])), 0.0);
    // Each kernel only between non-empty blocks (walked and target).
    const auto both = [&](int ka, int kb, int la, int lb) {
      return lay.block_size(ka, kb) > 0 && lay.block_size(la, lb) > 0;
    };
    if (both(1, 0, 1, 0))
      detci_sigma_diag(sig_a.data(), ca, fa.data(), fb.data(), v.data(), na, nb, m, 1, 0);
    if (both(0, 1, 0, 1))
      detci_sigma_diag(sig_b.data(), cb, fa.data(), fb.data(), v.data(), na, nb, m, 0, 1);
    if (both(0, 1, 1, 0)) {
      // These two calls name the levels of the block they read, (0, 1) and then (1, 0), unlike the
      // pulls below, which name the block they write.
      detci_sigma_up_a_down_b(sig_a.data(), cb, v.data(), na, nb, m, 0, 1);
      detci_sigma_down_a_up_b(sig_b.data(), ca, v.data(), na, nb, m, 1, 0);
    }
    // Pulls into the higher blocks (levels of the target).
    if (both(1, 0, 2, 0)) detci_sigma_up_a(g[0].data(), ca, fa.data(), v.data(), na, nb, m, 2, 0);
    if (both(0, 1, 0, 2)) detci_sigma_up_b(g[1].data(), cb, fb.data(), v.data(), na, nb, m, 0, 2);
    if (both(0, 1, 1, 1)) detci_sigma_up_a(g[2].data(), cb, fa.data(), v.data(), na, nb, m, 1, 1);
    if (both(1, 0, 1, 1)) detci_sigma_up_b(g[2].data(), ca, fb.data(), v.data(), na, nb, m, 1, 1);
    if (both(1, 0, 3, 0)) detci_sigma_up_aa(g[3].data(), ca, v.data(), na, nb, m, 3, 0);
    if (both(0, 1, 0, 3)) detci_sigma_up_bb(g[4].data(), cb, v.data(), na, nb, m, 0, 3);
    if (both(1, 0, 2, 1)) detci_sigma_up_ab(g[5].data(), ca, v.data(), na, nb, m, 2, 1);
    if (both(0, 1, 2, 1)) detci_sigma_up_aa(g[5].data(), cb, v.data(), na, nb, m, 2, 1);
    if (both(0, 1, 1, 2)) detci_sigma_up_ab(g[6].data(), cb, v.data(), na, nb, m, 1, 2);
    if (both(1, 0, 1, 2)) detci_sigma_up_bb(g[6].data(), ca, v.data(), na, nb, m, 1, 2);

    cispt2_state& st = out[static_cast<std::size_t>(q)];
    st.epsilon = eps;
    // Norms of sigma - eps c for the two spin parts. They vanish for an exact eigenvector, so they
    // show whether the sigma kernels agree with the separately built CIS matrix.
    double ra = 0, rb = 0;
    for (i64 i = 0; i < sa; ++i) ra += std::pow(sig_a[i] - eps * ca[i], 2);
    for (i64 i = 0; i < sb; ++i) rb += std::pow(sig_b[i] - eps * cb[i], 2);
    st.ra = std::sqrt(ra), st.rb = std::sqrt(rb);
    if (mp_master()) std::printf(" ra   = %15.8lf\n rb   = %15.8lf\n", st.ra, st.rb);
    for (int x = 0; x < 7; ++x) {
      const int ka = kinds[x][0], kb = kinds[x][1];
      if (g[x].empty()) continue;
      // t starts at zero and is filled from g and the denominators, which depend on this state's
      // eps; it therefore has to be formed anew for each state.
      vec t(g[x].size(), 0.0);
      detci_denominator_update(t.data(), g[x].data(), fa.data(), fb.data(), eps, na, nb, m, ka, kb);
      st.classes[x] = -dot(g[x].data(), t.data(), static_cast<i64>(t.size()));
    }
    const double* e = st.classes;
    // The first three kinds have ka + kb = 2 and the last four ka + kb = 3. Reordering `kinds`
    // would change these sums and the printed labels.
    const double evv = e[0] + e[1] + e[2], evvv = e[3] + e[4] + e[5] + e[6];
    st.e2 = evv + evvv;
    // eps is measured from the reference determinant, so e0, which already contains the core
    // energy, is added here.
    st.energy = e0 + eps + st.e2;
    if (mp_master()) {
      std::printf(" Eaa  = %15.8lf\n Ebb  = %15.8lf\n Eab  = %15.8lf\n Eaaa = %15.8lf\n"
                  " Ebbb = %15.8lf\n Eaab = %15.8lf\n Eabb = %15.8lf\n Evv  = %15.8lf\n"
                  " Evvv = %15.8lf\n E2   = %15.8lf\n E    = %15.8lf\n",
                  e[0], e[1], e[2], e[3], e[4], e[5], e[6], evv, evvv, st.e2, st.energy);
      std::fflush(stdout);
    }
  }
  // The other processes worked on zeros; resetting their entries leaves results on node 0 alone,
  // with the length kept.
  if (!mp_master()) out.assign(out.size(), cispt2_state{});
  return out;
}

void mrcisd_run(const mcscf_records& r, double nuclear, int nc, int nd, int no, int na, int nb,
                int n, int states) {
  with_correlated_operators(r, nuclear, n, nc, [&](double e_core) {
    // What remains after the core, inactive and active orbitals is virtual: n = 20, nc = 2, nd = 3
    // and no = 4 leave 11.
    mrcisd_coupling_report(r_hm, r_rmm, e_core, nd, no, na, nb, n - nc - nd - no, states);
  });
}

// na and nb count the electrons outside the nc core orbitals, matching the n - nc orbitals handed
// on. `energies` is written on node 0 only, up to the shorter of the two lengths.
void cispt2_run(const mcscf_records& r, double nuclear, std::span<double> energies, int nc, int na,
                int nb, int n, int states) {
  with_correlated_operators(r, nuclear, n, nc, [&](double e_core) {
    const std::vector<cispt2_state> st =
        cispt2_energies(r_hm, r_rmm, e_core, na, nb, n - nc, states);
    if (mp_master())
      for (std::size_t q = 0; q < st.size() && q < energies.size(); ++q) energies[q] = st[q].energy;
  });
}

namespace {

mcscf_records second_step_records() {
  mcscf_records r;
  r.overlap = rec::s.name;
  r.one_electron = rec::corr::h.name;
  r.integrals = rec::vnnnn.name;
  r.orbitals = "Ca";
  return r;
}

// Contains a broadcast, so all processes must call it; they all return node 0's value.
double nuclear_repulsion() {
  double e = 0;
  if (mp_master()) e = dic_get(rec::enn);
  mp_bcast(&e, 1);
  return e;
}

} // namespace

void mrcisd_run_keyword(std::string_view keyword) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  // The order nc, nd, no, na, nb is that of the arguments of mrcisd_run. Only node 0 reads the
  // records, hence the broadcast.
  int v[5] = {};
  if (mp_master()) {
    v[0] = dic_get(rec::mcscf_nc), v[1] = dic_get(rec::mcscf_nd), v[2] = dic_get(rec::mcscf_no);
    v[3] = dic_get(rec::mcscf_na), v[4] = dic_get(rec::mcscf_nb);
  }
  mp_bcast(v, 5);
  mrcisd_run(second_step_records(), nuclear_repulsion(), v[0], v[1], v[2], v[3], v[4], s.nbasis,
             s.ne);
  // There is no energy to store for this keyword, so the run stops here, after the report is
  // printed and the temporary records are freed.
  mp_fatal_collective("\n theory " + std::string(keyword) +
                      " reports the CAS states and their couplings to the singly external "
                      "classes; it computes no MRCI energy (theory MCSCF gives the reference "
                      "energy)\n");
}

void cispt2_run_keyword(std::string_view) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  std::vector<double> energies(static_cast<std::size_t>(s.ne));
  // Each core orbital holds one alpha and one beta electron, so ncore comes off both counts: na =
  // nb = 5 with ncore = 1 gives 4 and 4.
  cispt2_run(second_step_records(), nuclear_repulsion(), energies, s.ncore, s.na - s.ncore,
             s.nb - s.ncore, s.nbasis, s.ne);
  // s.ie counts states from zero and must stay below s.ne, the length of `energies`.
  if (mp_master()) dic_put(rec::energy, energies[static_cast<std::size_t>(s.ie)]);
}

} // namespace molvane
