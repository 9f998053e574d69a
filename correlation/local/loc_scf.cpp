#include "correlation/local/loc_scf.h"

#include "correlation/local/loc_chain.h"
#include "correlation/local/loc_exchange.h"
#include "correlation/local/loc_records.h"
#include "correlation/local/loc_sort.h"
#include "correlation/local/ri_pair.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/boys_localize.h"
#include "scf/scf_ri_kernels.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_scf = "SCF Equations";
constexpr double step_limit = 0.25;

// The records of one forward chain of a set of localised orbitals: block-major, orbital-major,
// owner and orbital-pair records, each an index and a data record (created in that order).
struct chain_names {
  std::string Iman, Rman, Imna, Rmna, IMNa, RMNa, Imaa, Rmaa;
};
chain_names chain(const std::string& role, const std::string& index_prefix) {
  const auto both = [&](const char* tail) { return index_prefix + role + tail; };
  return {both("man"), role + "man", both("mna"), role + "mna",
          both("MNa"), role + "MNa", both("maa"), role + "maa"};
}

// What a pass does with every owned chunk of a forward chain and its (m|oo) block instead of
// writing them: begin(w, pair) with the owner and orbital-pair headers, chunk(k, R_k, X_k).
struct chunk_use {
  std::function<void(const loc_orbital_header&, const loc_pair_header&)> begin;
  std::function<void(int, const double*, const double*)> chunk;
};

// The forward chain: (m|nn) -> (m|on) of the block records `data`/`index` (integrals, or the
// pair fit with `pair`), the two sorts (on the owners of `owners` when given), (m|on) -> (m|oo).
// Without `keep_blocks` the transformed blocks go from memory straight into the owner sort when
// the pool holds this node's orbital-major record, neither the block-major nor the
// orbital-major record is made (only the gradient reads them), and (m|on) -> (m|oo) runs on
// every owned chunk as the sort completes it; with `use` the chunks and their (m|oo) blocks go
// to it and neither the owner nor the orbital-pair data record is written (their indexes are).
// A tap sees every integral row read (not for the pair fit).
void forward_chain(const chain_names& c, std::string_view data, std::string_view index, bool pair,
                   std::string_view C, int no, double tau, bool keep_blocks,
                   std::string_view owners = {}, const loc_row_tap& tap = {},
                   const chunk_use* use = nullptr) {
  if (keep_blocks) {
    if (pair)
      loc_transform_CmnnCno(c.Rman, c.Iman, data, index, C, 0, no, tau);
    else
      loc_transform_RmnnCno(c.Rman, c.Iman, data, index, C, 0, no, tau, tap);
    loc_sort_Rmon(c.Rmna, c.Imna, c.Rman, c.Iman);
    loc_sort_Rmno(c.RMNa, c.IMNa, c.Rmna, c.Imna, owners);
    loc_transform_RmnoCnv(c.Rmaa, c.Imaa, c.RMNa, c.IMNa, C, 0, no, tau);
    return;
  }
  const loc_block_rows rows = pair ? loc_rows_CmnnCno(data, index, C, 0, no, tau)
                                   : loc_rows_RmnnCno(data, index, C, 0, no, tau, tap);
  const loc_block_header& h = rows.header;
  loc_cnv_step cnv(C, 0, no, tau, h.boff[h.nbs], h.foff[h.nfs]);
  const loc_orbital_header* w = nullptr;
  loc_owner_sink sink;
  sink.record = use == nullptr;
  sink.begin = [&](const loc_orbital_header& owner) {
    w = &owner;
    cnv.begin(owner);
    const loc_pair_header& p = cnv.pair();
    loc_write_pair_header(c.Imaa, p);
    if (use != nullptr) {
      use->begin(owner, p);
      return;
    }
    dic_alloc(c.Rmaa, 8 * std::max<i64>(p.off[owner.rows], 1));
    dic_seek(c.Rmaa, 0, 0);
  };
  sink.chunk = [&](int k, const double* chunk) {
    const double* X = cnv.product(k, chunk);
    if (use != nullptr) {
      use->chunk(k, chunk, X);
      return;
    }
    const i64 size = i64{w->chunk_rows(k)} * cnv.pair().vlist.count[k];
    if (size > 0) dic_write(c.Rmaa, -1, X, 8 * size);
  };
  loc_sort_Rmno_rows(c.RMNa, c.IMNa, rows, owners, c.Rmna, c.Imna, c.Rman, c.Iman, &sink);
}

// The beta records of the unrestricted reference.
chain_names chain_b() {
  return {"Imbn", "Rmbn", "Imnb", "Rmnb", "IMNb", "RMNb", "Imbb", "Rmbb"};
}

void free_chain(const chain_names& c) {
  for (const std::string* name :
       {&c.Rmaa, &c.Imaa, &c.RMNa, &c.IMNa, &c.Rmna, &c.Imna, &c.Rman, &c.Iman})
    if (dic_exists(*name)) dic_free(*name);
}

// The fit vector gamma of the packed density A + B (B empty: A alone; added on node 0 as
// scf_ri_coulomb adds them) from the integral rows that a forward chain reads (tap()); after the
// chain, sum() leaves the complete gamma on node 0.
struct fit_on_the_way {
  mem_array<double> D;
  scf_ri_rows_to_fit rows;
  fit_on_the_way(std::string_view A, std::string_view B, int n, int M)
      : D(2 * packed_size(n) + 1), rows(n, M) {
    const i64 p = packed_size(n);
    if (mp_master()) {
      dic_read(A, 0, D.data(), 8 * p);
      if (!B.empty()) {
        dic_read(B, 0, D.data() + p, 8 * p);
        vec_axpy(D.data(), D.data() + p, 1.0, p);
      }
    }
    mp_bcast(D.data(), p);
  }
  loc_row_tap tap() {
    return [this](const scf_ri_row& row) { rows.add(row, D.data()); };
  }
  // A share beyond the exact sums' range (not seen in practice): gamma from a walk of its own.
  void sum(std::string_view index, std::string_view data) {
    if (!rows.finish()) scf_ri_density_to_fit_values(index, data, D.data(), 1, rows.gamma());
  }
  double* gamma() { return rows.gamma(); }
};

void say(const char* line) {
  if (!mp_master()) return;
  std::printf("%s", line);
  std::fflush(stdout);
}

// Stops before any SCF work unless the reference is a closed shell (or, with `unrestricted`, an
// unrestricted one).
void require_closed(const loc_scf_settings& set, const char* driver, bool unrestricted = false) {
  if ((set.restrict == 0 && !unrestricted) || (set.restrict != 0 && set.na != set.nb))
    mp_fatal_collective(std::string("\n the ") + driver +
                        " reference has closed shells only (restricted, as many alpha as beta "
                        "electrons)\n");
  if (set.na > set.n || set.nb > set.n)
    mp_fatal_collective("\n %s: %d occupied orbitals do not fit %d basis functions\n", driver,
                        set.na, set.n);
}

// Node 0: the quasi-Newton records scfG, scfX, scfZ.
void create_bfgs(const loc_scf_names& r, const loc_scf_settings& set) {
  if (!mp_master()) return;
  const i64 m = scf_rotation_length(set.n, set.na, set.nb, set.restrict);
  dic_alloc(r.G, 8 * std::max<i64>(3 * m, 1));
  dic_alloc(r.X, 8 * std::max<i64>(m, 1));
  dic_alloc(r.Hbfgs, 8 * std::max<i64>((2 * i64{std::max(set.iterations, 0)} + 1) * m, 1));
}
void free_bfgs(const loc_scf_names& r) {
  if (mp_master())
    for (const std::string_view name : {r.Hbfgs, r.X, r.G}) dic_free(name);
}

// The loop shared by both drivers: `fock(pass, last)` builds Fa (and the Coulomb record) and the
// energy of the orbitals in Ca; the rest is the quasi-Newton pass, the line and the convergence
// test; then W. Returns whether it converged; g is the last pass's.
bool scf_loop(const loc_scf_names& r, const loc_scf_settings& set, scf_energy_terms& energy,
              const std::function<void(int, bool)>& fock, const char* title, double& g) {
  const bool master = mp_master(), open = set.restrict == 0;
  const int n = set.n, na = set.na, nb = set.nb;
  say(title);
  say(" it.      E        dE    g   x    time\n");
  const std::string_view Fb = open ? r.Fb : r.Fa, Cb = open ? r.Cb : r.Ca, eb = open ? r.eb : r.ea;
  const scf_newton_records newton{r.Fa, Fb, r.Ca, Cb, r.ea, eb, r.G, r.X, r.Hbfgs};
  bool done = set.iterations <= 0, converged = false;
  int pairs = 0;
  double previous = 0;
  for (int it = 0;; ++it) {
    fock(it, done);
    double step = step_limit;
    g = scf_quasi_newton_pass(newton, n, na, nb, set.restrict, done || it == 0, it > 0, pairs,
                              step);
    const double seconds = timer(timer_scf, 't');
    if (master) {
      std::printf(" %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf\n", it, energy.total,
                  it == 0 ? 0.0 : energy.total - previous, g, step, seconds);
      std::fflush(stdout);
    }
    previous = energy.total;
    if (done) break;
    scf_rotate_orbitals(r.X, r.Ca, Cb, n, 0, na, nb, set.restrict);
    if (g < set.convergence) {
      done = converged = true;
      say(" converged!\n");
    }
    if (it + 1 >= set.iterations) done = true;
  }
  if (!converged && !(g < set.convergence)) say(" no convergence!\n");
  converged = converged || g < set.convergence;
  scf_energy_weighted_density(r.W, r.Fa, Fb, r.Ca, Cb, n, na, nb, set.restrict);
  return converged;
}

// Node 0: the restricted orbitals, energies and Fock matrix serve both spins.
void copy_to_beta(const loc_scf_names& r, int n) {
  if (!mp_master()) return;
  if (dic_exists(r.Cb)) dic_copy(r.Cb, r.Ca, 0, 0, 8 * i64{n} * n);
  if (dic_exists(r.eb)) dic_copy(r.eb, r.ea, 0, 0, 8 * i64{n});
  if (dic_exists(r.Fb)) dic_copy(r.Fb, r.Fa, 0, 0, 8 * packed_size(n));
}

int flag_of(bool converged) {
  int flag = converged ? 1 : 0;
  mp_bcast(&flag, 1);
  return flag;
}

} // namespace

int loc_rihf_scf(const loc_scf_names& r, const loc_scf_settings& set, scf_energy_terms& energy) {
  require_closed(set, "localised-orbital density-fitted Hartree-Fock (RILHF)", true);
  const bool open = set.restrict == 0;
  if (open && set.gradient != 0)
    mp_fatal_collective("\n the localised-orbital density-fitted Hartree-Fock reference (RILHF) "
                        "has no gradient for an open shell\n");
  const int n = set.n, na = set.na, nb = set.nb, M = set.nfit;
  for (const char* name : {"Coulomb", "Exchange", timer_scf}) timer(name, '0');
  timer(timer_scf, '-');
  scf_orthonormalize(r.S, r.Ca, n);
  if (open) scf_orthonormalize(r.S, r.Cb, n);
  // Per spin: orbitals, their count, the localised copy, X, the exchange record, pair energies,
  // the local records.
  struct spin {
    std::string_view C, loc, Fn, F, pairs;
    int count;
    chain_names c;
    std::string P;
  };
  std::vector<spin> spins{{r.Ca, r.loc_C, r.Fna, r.Fa, r.pairs, na, chain("R", "I"), "Pmaa"}};
  if (open) spins.push_back({r.Cb, r.loc_Cb, r.Fnb, r.Fb, r.pairs_b, nb, chain_b(), "Pmbb"});
  bool built = false; // the local records of a pass exist
  const scf_fock_records fock{
      r.H, {}, r.FJ, r.Fa, open ? r.Fb : r.Fa, r.Fa, open ? r.Fb : r.Fa, r.Da, open ? r.Db : r.Da,
      r.D};
  const auto free_local = [&] {
    for (auto x = spins.rbegin(); x != spins.rend(); ++x)
      if (x->count > 0) {
        if (dic_exists(x->P)) dic_free(x->P);
        free_chain(x->c);
      }
  };
  const auto pass = [&](int it, bool last) {
    for (const spin& x : spins)
      if (x.count > 0) localize_orbitals(x.loc, {}, x.C, r.Sxyz, 0, x.count, n);
    scf_density(r.Da, {}, r.Ca, n, na);
    if (open) scf_density(r.Db, {}, r.Cb, n, nb);
    // The fit vector of Da + Db is added up from the integral rows that the first exchange chain
    // reads; J follows the exchange (one pass over the integrals fewer).
    const spin* first = nullptr;
    for (const spin& x : spins)
      if (first == nullptr && x.count > 0) first = &x;
    fit_on_the_way fit(r.Da, open ? r.Db : r.Da, n, M);
    timer("Exchange", '-');
    if (built) free_local();
    if (it == 0 && !open) loc_shell_orbital_estimate(r.Qna, r.estimates, r.loc_C, r.index, na);
    for (const spin& x : spins) {
      if (x.count == 0) {
        // No orbital of this spin: no exchange.
        if (mp_master()) {
          const std::vector<double> zero(std::size_t(packed_size(n)), 0.0);
          dic_write(x.F, 0, zero.data(), 8 * packed_size(n));
        }
        continue;
      }
      const loc_row_tap tap = &x == first ? fit.tap() : loc_row_tap{};
      double ek = 0;
      if (!last) {
        // EKoo and RmnoYnv on every owned chunk as the owner sort completes it: no owner,
        // orbital-pair or P data record.
        loc_ekoo_step koo(r.metric, M, x.count, x.count, i64{M} * M, false);
        loc_ynv_sum half(n, x.count);
        const loc_orbital_header* w = nullptr;
        const loc_pair_header* h = nullptr;
        const chunk_use use{[&](const loc_orbital_header& owner, const loc_pair_header& pair) {
                              w = &owner, h = &pair;
                            },
                            [&](int k, const double* R, const double* X) {
                              half.add(*w, *h, k, R, koo.pair(*h, k, X));
                            }};
        forward_chain(x.c, r.data, r.index, false, x.loc, x.count, set.tau, false, {}, tap, &use);
        koo.finish(x.pairs, &ek);
        half.write(x.Fn, 0, 0);
        scf_exchange_from_half(x.F, r.S, x.Fn, x.loc, n, x.count);
      } else {
        forward_chain(x.c, r.data, r.index, false, x.loc, x.count, set.tau, set.gradient != 0, {},
                      tap);
        loc_exchange_EKoo(x.c.Rmaa, x.P, x.c.Imaa, r.metric, x.pairs, &ek);
        loc_fock_ri_FKnn(x.c.RMNa, x.c.IMNa, r.metric, x.F);
      }
    }
    built = true;
    timer("Exchange", '+');
    timer("Coulomb", '-');
    if (first != nullptr) {
      fit.sum(r.index, r.data);
      scf_ri_coulomb_of_fit(r.FJ, fit.gamma(), r.index, r.data, r.metric, r.fit);
    } else {
      scf_ri_coulomb(r.FJ, r.Da, open ? r.Db : r.Da, r.index, r.data, r.metric, r.fit);
    }
    timer("Coulomb", '+');
    scf_fock_energy(fock, energy, std::nullopt, n, open ? 0 : 1);
  };
  if (mp_master()) {
    dic_alloc(r.loc_C, 8 * std::max<i64>(i64{n} * na, 1));
    dic_alloc(r.loc_Cb, 8 * std::max<i64>(i64{n} * nb, 1));
    dic_alloc(r.Fna, 8 * std::max<i64>(i64{n} * na, 1));
    dic_alloc(r.Fnb, 8 * std::max<i64>(i64{n} * nb, 1));
    dic_alloc(r.Qna, 8 * std::max<i64>(i64{n} * na, 1));
    dic_alloc(r.fit, 8 * i64{M});
  }
  create_bfgs(r, set);
  // The local records of the last pass outlive the loop: the gradient densities use them.
  double g = 0;
  const bool converged = scf_loop(r, set, energy, pass, "\n ri-HF:\n", g);
  if (set.gradient != 0) {
    const spin& x = spins[0];
    scf_check_for_derivatives(g, converged, 1);
    loc_exchange_PKoo(x.P, x.c.Imaa, r.PMM, r.fit, 1.0, 2.0);
    loc_transform_PmvoCnv(x.P, x.c.Imaa, x.c.RMNa, x.c.IMNa, r.loc_C, 0);
    loc_sort_Pmno(x.c.RMNa, x.c.IMNa, x.c.Rmna, x.c.Imna);
    loc_sort_Pmon(x.c.Rmna, x.c.Imna, x.c.Rman, x.c.Iman);
    loc_transform_PmonCno(x.c.Rman, x.c.Iman, r.data, r.index, r.loc_C, 0);
  }
  if (built) free_local();
  free_bfgs(r);
  if (mp_master())
    for (const std::string_view name : {r.fit, r.Qna, r.Fnb, r.Fna, r.loc_Cb, r.loc_C})
      dic_free(name);
  if (!open) copy_to_beta(r, n);
  timer(timer_scf, '+');
  for (const char* name : {"Coulomb", "Exchange", timer_scf}) timer(name, 'r');
  return flag_of(converged);
}

int loc_hf_scf(const loc_scf_names& r, const loc_scf_settings& set, scf_energy_terms& energy) {
  require_closed(set, "localised-orbital Hartree-Fock (LE)");
  const int n = set.n, na = set.na, M = set.nfit;
  const i64 p = packed_size(n);
  for (const char* name : {"Coulomb Matrix", timer_scf}) timer(name, '0');
  timer(timer_scf, '-');
  scf_orthonormalize(r.S, r.Ca, n);
  const chain_names cq = chain("Q", "IQ"), cr = chain("R", "IR");
  const scf_fock_records fock{r.H, {}, r.Fnn, r.Fa, r.Fa, r.Fa, r.Fa, r.Da, r.Da, r.D};
  const auto pass = [&](int, bool) {
    localize_orbitals(r.loc_C, {}, r.Ca, r.Sxyz, 0, na, n);
    scf_density(r.Da, {}, r.loc_C, n, na);
    if (mp_master()) record_lincomb(r.D, r.Da, r.Da, 1.0, 1.0, 0, 0, 0, p);
    // The integral chain first: it reads the integral rows, and gamma, the fit vector of D
    // (scf_ri_density_to_fit), is added up from them on the way.
    {
      fit_on_the_way fit(r.D, {}, n, M);
      forward_chain(cr, r.data, r.index, false, r.loc_C, na, set.tau, false, {}, fit.tap());
      fit.sum(r.index, r.data);
      if (mp_master()) dic_write(r.vm, 0, fit.gamma(), 8 * i64{M});
    }
    // The robust Coulomb matrix: Cf (gamma - V d) saved in the second half, then (m|nn) d.
    timer("Coulomb Matrix", '-');
    ri_pair_density_to_fit(r.pair_index, r.pair_data, r.D, r.dm, 1);
    ri_fit_residual(r.metric, r.dm, r.vm, M, 1);
    ri_pair_fit_to_matrix(r.pair_index, r.pair_data, r.Fnn, r.vm, 1);
    if (mp_master()) dic_copy(r.Fnn, r.Fnn, 8 * p, 0, 8 * p);
    scf_ri_fit_to_matrix(r.index, r.data, r.Fnn, r.dm, 1);
    if (mp_master()) record_lincomb(r.Fnn, r.Fnn, r.Fnn, 1.0, 1.0, 0, 0, p, p);
    timer("Coulomb Matrix", '+');
    // The local robust exchange; the pair-fit chain keeps the owners of the integral chain.
    forward_chain(cq, r.pair_data, r.pair_index, true, r.loc_C, na, set.tau, false, cr.IMNa);
    double ek = 0;
    loc_exchange_robust_Koo(cr.Rmaa, "Pmaa", cr.Imaa, cq.Rmaa, "Vmaa", cq.Imaa, r.metric, &ek);
    loc_transform_RmnoYnv("Pmaa", cr.Imaa, cr.RMNa, cr.IMNa, r.Fna, 0, 0);
    loc_transform_RmnoYnv("Vmaa", cq.Imaa, cq.RMNa, cq.IMNa, r.Fna, 0, 1);
    dic_free("Vmaa");
    dic_free("Pmaa");
    free_chain(cq);
    free_chain(cr);
    scf_exchange_from_half(r.Fa, r.S, r.Fna, r.loc_C, n, na);
    scf_fock_energy(fock, energy, std::nullopt, n, 1);
  };
  if (mp_master()) {
    dic_alloc(r.loc_C, 8 * i64{n} * na);
    dic_alloc(r.Fnn, 8 * 2 * p);
    dic_alloc(r.Fna, 8 * std::max<i64>(i64{n} * na, 1));
  }
  create_bfgs(r, set);
  if (mp_master()) {
    dic_alloc(r.dm, 8 * i64{M});
    dic_alloc(r.vm, 8 * i64{M});
  }
  double g = 0;
  const bool converged = scf_loop(r, set, energy, pass, "\n    HF:\n", g);
  if (mp_master()) {
    dic_free(r.vm);
    dic_free(r.dm);
  }
  free_bfgs(r);
  if (mp_master())
    for (const std::string_view name : {r.Fna, r.Fnn, r.loc_C}) dic_free(name);
  copy_to_beta(r, n);
  timer(timer_scf, '+');
  for (const char* name : {"Coulomb Matrix", timer_scf}) timer(name, 'r');
  return flag_of(converged);
}

} // namespace molvane
