/*
 * Runs a self-consistent field calculation in which both the Coulomb and the exchange-correlation
 * potential are expanded in a fitting basis, with optional exact exchange. Each pass goes from
 * orbitals to densities, to fit coefficients, to potentials integrated on the grid in the fitting
 * basis, and back to Fock matrices and an orbital rotation. Data moves between the steps through
 * named records, and the record dJ is reused: it holds raw fit vectors first, then the total
 * coefficients, then the potential coefficients too, so the steps must keep their order.
 * Three-index integrals are read from stored records or recomputed, behind one small source type.
 * After the last pass the same fits and orbitals give the densities for the nuclear gradient.
 */
#include "scf/scf_ridft.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/ri_fit.h"
#include "scf/ri_transform.h"
#include "scf/scf_blocks.h"
#include "scf/scf_ri_direct.h"
#include "scf/scf_ri_kernels.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_coulomb = "Coulomb Matrix";
constexpr const char* timer_mno = "Transformation (m|nn) -> (m|no)";
constexpr const char* timer_moo = "Transformation (m|no) -> (m|oo)";
constexpr const char* timer_exchange = "Exchange Matrix";
constexpr const char* timer_grid = "Numerical Integration";
constexpr const char* timer_scf = "SCF Equations";
constexpr const char* ridft_timers[] = {timer_coulomb,  timer_mno,  timer_moo,
                                        timer_exchange, timer_grid, timer_scf};
// These two timers stay out of ridft_timers because only the gradient step uses them:
// scf_ri_gradient_densities resets them, and ridft_run reports them only when a gradient was asked
// for.
constexpr const char* timer_oo_back = "Transformation (m|oo) -> (m|no)";
constexpr const char* timer_nn_back = "Transformation (m|no) -> (m|nn)";

// Where the three-index integrals come from: the stored records (index, data) or, integral-
// direct, recomputed by every call.
struct ri_source {
  // Held by reference, so the names must outlive the source.
  const scf_ridft_names& r;
  scf_ri_integrals ints;
  scf_ri_direct_names direct_names() const {
    return {r.molecule, r.basis, r.fit_basis, r.plan, r.neighbours};
  }
  // Contracts the first k packed matrices of DJ into k raw fit vectors in dJ. The inverse metric
  // is not applied here; scf_ri_fit_densities does that next, in place in dJ.
  void density_to_fit(int k) const {
    if (ints.direct != 0)
      scf_ri_density_to_fit_direct(r.dJ, r.DJ, direct_names(), k, ints.four, ints.threshold);
    else
      scf_ri_density_to_fit(r.index, r.data, r.DJ, r.dJ, k);
  }
  // The reverse direction: k coefficient vectors from the start of dJ become k packed matrices in
  // FJ, in the same order.
  void fit_to_matrix(int k) const {
    if (ints.direct != 0)
      scf_ri_fit_to_matrix_direct(r.FJ, r.dJ, direct_names(), k, ints.four, ints.threshold);
    else
      scf_ri_fit_to_matrix(r.index, r.data, r.FJ, r.dJ, k);
  }
  // The (m|no) record of the first `count` orbitals of `orbitals` (integral-direct: with the fit
  // vectors of `fit`).
  void mno(std::string_view out, std::string_view orbitals, int count,
           const scf_ri_fit_out& fit = {}) const {
    // Only the recomputing branch can fill fit, since it sees every integral during the pass. The
    // stored branch ignores it, and scf_ri_mno_step never passes one there.
    if (ints.direct != 0)
      scf_ri_direct_pass(out, orbitals, direct_names(), 0, count, 1, ints.four, ints.threshold,
                         fit);
    else
      ri_transform_mnn_to_mno(out, r.index, r.data, orbitals, 0, count, 1);
  }
};

} // namespace

// Builds the two- and three-index densities for the gradient: integrals are taken to the
// occupied-pair basis, weighted there with Coulomb, exchange-correlation and exchange factors, and
// transformed back. PMM collects the two-index part throughout. With fitted_xc nonzero, the
// coefficients c, da, db and the potentials fa, fb must be those left by scf_ri_fit_densities and
// scf_ri_fit_potentials for the current orbitals; with zero, the Coulomb part is fitted again from
// the pair integrals.
void scf_ri_gradient_densities(const scf_ridft_names& r, int na, int nb, int restrict, int M,
                               double ax, int fitted_xc, const scf_ri_integrals& ints) {
  const ri_source source{r, ints};
  const bool closed = restrict != 0 && na == nb, unrestricted = restrict == 0;
  const bool rohf = !closed && !unrestricted, direct = ints.direct != 0;
  // The total fit coefficients: the first vector of dJ, or their copy d once dJ is released.
  const std::string_view c = direct ? r.d : r.dJ;
  timer(timer_oo_back, '0');
  if (!direct) timer(timer_nn_back, '0');
  timer(timer_mno, '-');
  source.mno(r.VmnoA, r.Ca, na);
  if (unrestricted) source.mno(r.VmnoB, r.Cb, nb);
  timer(timer_mno, '+');
  timer(timer_moo, '-');
  ri_transform_mno_to_mpo(r.VmooA, r.VmnoA, r.Ca, -na, na, na);
  if (unrestricted) ri_transform_mno_to_mpo(r.VmooB, r.VmnoB, r.Cb, -nb, nb, nb);
  timer(timer_moo, '+');

  timer(timer_exchange, '-');
  // The Coulomb (and fitted exchange-correlation) weights start the (m|oo) gradient records.
  if (fitted_xc == 0) {
    double coulomb = 0.0; // the fitted Coulomb energy again (not used)
    if (unrestricted)
      ri_coulomb_fit_open(r.VmooA, r.VmooB, r.metric, r.PmooA, r.PmooB, r.PMM, &coulomb, na, nb, M);
    else
      ri_coulomb_fit_closed(r.VmooA, r.metric, r.PmooA, r.PMM, &coulomb, na, nb, M);
  } else if (closed) {
    // A closed shell has equal spins, so one call with weight 2 stands for both.
    ri_add_fit_vector_to_mii(r.PmooA, r.PMM, c, r.da, r.fa, 2.0, na, na, M, 0, 0);
  } else if (rohf) {
    ri_add_fit_vector_to_mii(r.PmooA, r.PMM, c, r.da, r.fa, 1.0, na, na, M, 0, 0);
    // The last two flags follow which records the call shares with the one before it. Here both
    // PmooA and PMM were already started by the alpha call, hence 1, 1; the unrestricted beta call
    // below shares only PMM and starts its own PmooB, hence 1, 0.
    ri_add_fit_vector_to_mii(r.PmooA, r.PMM, c, r.db, r.fb, 1.0, nb, na, M, 1, 1);
  } else {
    ri_add_fit_vector_to_mii(r.PmooA, r.PMM, c, r.da, r.fa, 1.0, na, na, M, 0, 0);
    ri_add_fit_vector_to_mii(r.PmooB, r.PMM, c, r.db, r.fb, 1.0, nb, nb, M, 1, 0);
  }
  // The exchange calls come after the Coulomb part because they work on the Pmoo and PMM records
  // started above.
  double exchange = 0.0; // the exchange energy of the pairs again (not used)
  if (closed) {
    ri_exchange_fit_oo(r.VmooA, r.metric, r.PmooA, r.PMM, &exchange, 2.0 * ax, 1, na, na, M);
  } else if (rohf) {
    ri_exchange_fit_oo(r.VmooA, r.metric, r.PmooA, r.PMM, &exchange, ax, 1, na, na, M);
    // Beta occupies the first nb of the same orbitals, so its share goes into the alpha record. If
    // nb equalled na, the two calls with ax would amount to the single closed-shell call with 2
    // ax.
    ri_exchange_fit_oo(r.VmooA, r.metric, r.PmooA, r.PMM, &exchange, ax, 1, nb, na, M);
  } else {
    ri_exchange_fit_oo(r.VmooA, r.metric, r.PmooA, r.PMM, &exchange, ax, 1, na, na, M);
    ri_exchange_fit_oo(r.VmooB, r.metric, r.PmooB, r.PMM, &exchange, ax, 1, nb, nb, M);
  }
  timer(timer_exchange, '+');

  timer(timer_oo_back, '-');
  if (direct) { // written back into the (m|no) records, which stay for the gradient
    // Input and output are the same record, so the (m|no) integrals are replaced by the densities.
    // VmnoA, and VmnoB when unrestricted, are therefore left allocated for the caller.
    ri_transform_mpo_to_mno(r.PmooA, r.VmnoA, r.VmnoA, r.Ca, -na, na, na, 0);
    if (unrestricted) ri_transform_mpo_to_mno(r.PmooB, r.VmnoB, r.VmnoB, r.Cb, -nb, nb, nb, 0);
    timer(timer_oo_back, '+');
    if (unrestricted) dic_free(r.PmooB);
    dic_free(r.PmooA);
    if (unrestricted) dic_free(r.VmooB);
    dic_free(r.VmooA);
    return;
  }
  ri_transform_mpo_to_mno(r.PmooA, r.PmnoA, r.VmnoA, r.Ca, -na, na, na, 0);
  if (unrestricted) ri_transform_mpo_to_mno(r.PmooB, r.PmnoB, r.VmnoB, r.Cb, -nb, nb, nb, 0);
  timer(timer_oo_back, '+');
  timer(timer_nn_back, '-');
  // The result goes into r.data, the record that held the integrals, so they have to be made again
  // before any further use as integrals. The final flag is 0 for alpha and 1 for beta, which
  // shares the record.
  ri_transform_mno_to_mnn(r.PmnoA, r.index, r.data, r.Ca, 0, na, 0);
  if (unrestricted) ri_transform_mno_to_mnn(r.PmnoB, r.index, r.data, r.Cb, 0, nb, 1);
  timer(timer_nn_back, '+');
  if (unrestricted) dic_free(r.PmnoB);
  dic_free(r.PmnoA);
  if (unrestricted) dic_free(r.PmooB);
  dic_free(r.PmooA);
  if (unrestricted) dic_free(r.VmooB);
  dic_free(r.VmooA);
  if (unrestricted) dic_free(r.VmnoB);
  dic_free(r.VmnoA);
}

// Makes the (m|no) records and, when integrals are recomputed, the fit vectors of the densities in
// the same pass, by giving each occupied orbital a weight per vector. With stored integrals or
// fits none, gamma is left untouched and the caller must get its fit vectors elsewhere. gamma
// needs nfit doubles for total and, unless the shell is closed, 2 nfit for per_spin.
void scf_ri_mno_step(const scf_ridft_names& r, int na, int nb, int restrict,
                     const scf_ri_integrals& ints, scf_ri_fits fits, double* gamma, int nfit) {
  const ri_source source{r, ints};
  timer(timer_mno, '-');
  if (ints.direct == 0 || fits == scf_ri_fits::none) {
    source.mno(r.VmnoA, r.Ca, na);
    if (restrict == 0) source.mno(r.VmnoB, r.Cb, nb);
    timer(timer_mno, '+');
    return;
  }
  // Weights of the alpha pass (one or two sets over its na orbitals) and of the beta pass.
  const bool closed = restrict != 0 && na == nb, total = fits == scf_ri_fits::total;
  // The clamp keeps a negative nb from turning into a huge vector size.
  std::vector<double> wa, wb(std::size_t(std::max(nb, 0)), 1.0);
  int sets = 1;
  if (restrict == 0) {
    wa.assign(std::size_t(na), 1.0);
  } else if (closed) {
    wa.assign(std::size_t(na), total ? 2.0 : 1.0);
  } else if (total) {
    // Doubly occupied orbitals count twice in the total density: na = 3, nb = 2 gives the weights
    // 2, 2, 1.
    for (int o = 0; o < na; ++o) wa.push_back(o < nb ? 2.0 : 1.0);
  } else {
    // Both spins come from one pass over the alpha orbitals, as two weight sets one after the
    // other: na = 3, nb = 2 gives 1, 1, 1 for alpha and 1, 1, 0 for beta.
    sets = 2;
    for (int s = 0; s < 2; ++s)
      for (int o = 0; o < na; ++o) wa.push_back(s == 0 || o < nb ? 1.0 : 0.0);
  }
  source.mno(r.VmnoA, r.Ca, na, {sets, wa, gamma});
  // For the total, both passes are given the same vector; per spin, beta has its own one nfit
  // doubles further on.
  if (restrict == 0) source.mno(r.VmnoB, r.Cb, nb, {1, wb, total ? gamma : gamma + nfit});
  timer(timer_mno, '+');
}

void scf_ri_exchange_step(const scf_ridft_names& r, std::string_view Ka, std::string_view Kb, int n,
                          int na, int nb, int restrict, int full, const scf_ri_integrals& ints) {
  scf_ri_mno_step(r, na, nb, restrict, ints);
  scf_ri_exchange_from_mno(r, Ka, Kb, n, na, nb, restrict, full);
}

// Turns the (m|no) records into exchange matrices and then frees those records, so they must be
// rebuilt for every call. With full zero, only K applied to the occupied orbitals is formed, which
// fixes just the blocks of K that have an occupied index; full nonzero builds the whole matrix at
// higher cost. The coulomb coefficients reach only the occupied kernels, where the
// half-transformed result becomes (J - K) C.
void scf_ri_exchange_from_mno(const scf_ridft_names& r, std::string_view Ka, std::string_view Kb,
                              int n, int na, int nb, int restrict, int full,
                              std::span<const double> coulomb) {
  const bool rohf = restrict != 0 && na != nb;
  timer(timer_exchange, '-');
  if (full == 0) {
    if (rohf) {
      scf_ri_exchange_occ_rohf(r.FKna, r.FKnb, r.Ca, r.VmnoA, r.metric, na, nb, 0, coulomb);
      scf_exchange_from_half(Ka, r.S, r.FKna, r.Ca, n, na);
      // Uses na columns, not nb, because the open-shell kernel writes -Kb applied to all na
      // orbitals, the singly occupied ones included.
      scf_exchange_from_half(Kb, r.S, r.FKnb, r.Ca, n, na);
    } else {
      scf_ri_exchange_occ(r.FKna, r.Ca, r.VmnoA, r.metric, na, 0, coulomb);
      scf_exchange_from_half(Ka, r.S, r.FKna, r.Ca, n, na);
      if (restrict == 0) {
        scf_ri_exchange_occ(r.FKnb, r.Cb, r.VmnoB, r.metric, nb, 0, coulomb);
        scf_exchange_from_half(Kb, r.S, r.FKnb, r.Cb, n, nb);
      }
    }
  } else if (rohf) {
    scf_ri_exchange_full_rohf(Ka, Kb, r.VmnoA, r.metric, na, nb);
  } else {
    scf_ri_exchange_full(Ka, r.VmnoA, r.metric, na);
    if (restrict == 0) scf_ri_exchange_full(Kb, r.VmnoB, r.metric, nb);
  }
  timer(timer_exchange, '+');
  if (restrict == 0) dic_free(r.VmnoB);
  dic_free(r.VmnoA);
}

// Returns an empty string when the functional can be used, otherwise the message to print. The
// functional's name is looked up on node 0 only, so other nodes get the generic wording.
std::string scf_ridft_functional_refusal(const functional_record& f) {
  if (f.exchange_code != static_cast<std::int32_t>(xc_exchange_code::fitted) &&
      f.kind != static_cast<std::int32_t>(xc_kind::fitted_vt2) && f.fitted == 0)
    return {};
  std::string name = "The functional";
  if (mp_master() && dic_exists(rec::functional_name.name)) {
    // One byte longer than the 64 read and zeroed first, so the keyword is terminated even when it
    // fills the field.
    char keyword[65] = {};
    dic_get_array(rec::functional_name, std::span<char>(keyword, 64));
    if (keyword[0] != 0) name = std::string("The functional ") + keyword;
  }
  char text[320];
  std::snprintf(text, sizeof text,
                "\n %s is a set of fitted model potentials (exchange code %d, kind %d, form %d) "
                "without an energy functional: theory RIDFT cannot use it\n",
                name.c_str(), f.exchange_code, f.kind, f.n[4]);
  return text;
}

// Applies the inverse metric to k raw fit vectors in dJ, stores the spin coefficients in da and
// db, and overwrites the first vector of dJ with their sum. For k = 1 the one vector is the alpha
// density's, so beta is a copy and the sum is twice alpha. Works on node 0; other nodes return at
// once.
void scf_ri_fit_densities(std::string_view metric, std::string_view da, std::string_view db,
                          std::string_view dJ, int nfit, int k) {
  if (!mp_master()) return;
  const i64 M = nfit;
  const ri_inverse_metric V(metric, nfit);
  mem_array<double> g(2 * M + 1), d(2 * M + 1);
  dic_read(dJ, 0, g.data(), 8 * k * M);
  for (int s = 0; s < k; ++s) V.apply(g.data() + s * M, d.data() + s * M);
  if (k == 1) vec_copy(d.data() + M, d.data(), M);
  dic_write(da, 0, d.data(), 8 * M);
  dic_write(db, 0, d.data() + M, 8 * M);
  vec_axpy(d.data(), d.data() + M, 1.0, M);
  dic_write(dJ, 0, d.data(), 8 * M);
}

// Converts the grid's potential vectors fa and fb to coefficients and places them behind the total
// density coefficients in dJ, ready for scf_ri_fit_to_matrix. Must follow scf_ri_fit_densities,
// which leaves the total in the first vector of dJ.
void scf_ri_fit_potentials(std::string_view metric, std::string_view fa, std::string_view fb,
                           std::string_view dJ, int nfit, int k) {
  if (!mp_master()) return;
  const i64 M = nfit;
  const ri_inverse_metric V(metric, nfit);
  mem_array<double> c(M + 1), f(2 * M + 1), w(2 * M + 1);
  dic_read(dJ, 0, c.data(), 8 * M);
  dic_read(fa, 0, f.data(), 8 * M);
  dic_read(fb, 0, f.data() + M, 8 * M);
  for (int s = 0; s < k; ++s) V.apply(f.data() + s * M, w.data() + s * M);
  if (k == 1) vec_copy(w.data() + M, w.data(), M);
  // Written before c is added below, so that the Coulomb and exchange-correlation matrices come
  // out separately. fa and fb then receive the sum of both potentials, the form the gradient step
  // reads.
  dic_write(dJ, 8 * M, w.data(), 16 * M);
  for (int s = 0; s < 2; ++s) vec_axpy(w.data() + s * M, c.data(), 1.0, M);
  dic_write(fa, 0, w.data(), 8 * M);
  dic_write(fb, 0, w.data() + M, 8 * M);
}

// Order of energy: total, one-electron, Coulomb, exchange (fitted plus exact), correlation. The
// total adds exc here because scf_fock_energy is not given it.
void scf_ridft_energy_parts(const scf_energy_terms& terms, const double exc[2], double energy[5]) {
  energy[0] = terms.total + exc[0] + exc[1];
  energy[1] = terms.one_electron;
  energy[2] = terms.coulomb;
  energy[3] = exc[0] + terms.exchange;
  energy[4] = exc[1];
}

void scf_ridft_pass_line(int pass, double energy, double& previous, double g, double step,
                         double seconds) {
  // The first pass has nothing to compare with and prints zero; previous is updated at the end for
  // the next call.
  const double change = pass == 0 ? 0.0 : energy - previous;
  std::printf(" %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf\n", pass, energy, change, g, step, seconds);
  std::fflush(stdout);
  previous = energy;
}

// Integrates the functional with densities expanded in the fitting basis, returning the energies
// and leaving the raw potential vectors in fa and fb for scf_ri_fit_potentials. It reads the
// coefficients scf_ri_fit_densities left in da and db.
void scf_grid_xc_fit(const scf_ridft_names& r, const functional_record& functional, double& ex,
                     double& ec, int closed, int build, int first) {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, r.molecule));
  const pool_ptr<basis_record> fit(basis_load(true, r.fit_basis, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, r.grid));
  const i64 M = fit->nbasis;
  constexpr int fine = 1;
  // One block split into five vectors of M: alpha, beta and atomic densities, then the two
  // potentials.
  mem_array<double> vectors(5 * M + 1);
  double* da = vectors.data();
  double* db = da + M;
  double* atomic = db + M;
  double* fa = atomic + M;
  double* fb = fa + M;
  if (master) {
    dic_read(r.da, 0, da, 8 * M);
    dic_read(closed ? r.da : r.db, 0, db, 8 * M);
    dic_read(r.atomic, 0, atomic, 8 * M);
  }
  if (build) {
    grid_build_and_integrate_fit(*mol, *fit, *grid, da, db, atomic, functional, closed, fine);
    if (master) {
      std::printf(" grid: %8d\n", grid->points[0]);
      std::fflush(stdout);
      grid_write(r.grid, *grid);
    }
  }
  // Read only now, since building the grid may have changed the number of points.
  const i64 points = grid->points[0];
  mem_array<double> weights(master ? points + 1 : 1);
  // The weights belong to one particular grid, so they are recomputed when it was just built or on
  // the first pass, and otherwise read back on node 0, the only node with an array of full length.
  if (build || first) {
    grid_point_weights_fit(*mol, *fit, *grid, weights.data(), nullptr, atomic, fine);
    if (master) dic_write(r.grid_w, 0, weights.data(), 8 * points);
  } else if (master) {
    dic_read(r.grid_w, 0, weights.data(), 8 * points);
  }
  grid_xc_fit_vector(*mol, *fit, *grid, weights.data(), da, db, fa, fb, &ex, &ec, functional, 1,
                     closed, fine);
  if (master) {
    dic_write(r.fa, 0, fa, 8 * M);
    dic_write(r.fb, 0, fb, 8 * M);
  }
}

namespace {

// The pass loop shared by the stored and recomputing variants. It returns the convergence flag,
// broadcast so that every node gets the same answer.
int ridft_run(const scf_ridft_names& r, const scf_ridft_settings& set,
              const functional_record& functional, double nuclear, double energy[5], double* gmax) {
  const bool master = mp_master(), direct = set.direct != 0;
  const scf_ri_integrals ints{set.direct, set.four, set.threshold};
  const ri_source source{r, ints};
  const int n = set.n, na = set.na, nb = set.nb, restrict = set.restrict, M = set.nfit;
  const int closed = restrict != 0 && na == nb ? 1 : 0;
  const int k = closed ? 1 : 2;
  const double ax = functional.exact_exchange;
  const i64 m = scf_rotation_length(n, na, nb, restrict);
  const i64 p = packed_size(n);
  if (nb < 0 || na < nb || na > n)
    mp_fatal("\n RI-DFT: %d alpha and %d beta electrons do not fit %d basis functions "
             "(0 <= Nb <= Na <= N)\n",
             na, nb, n);

  for (const char* name : ridft_timers) timer(name, '0');
  timer(timer_scf, '-');
  if (master) {
    std::printf("\n ri-DFT: ax=%10.8lf\n", ax);
    std::printf(" it.       energy       energy change    g            x            time\n");
    std::fflush(stdout);
  }
  // The densities and orbital rotations below rely on orbitals that are orthonormal with respect
  // to S.
  scf_orthonormalize(r.S, r.Ca, n);
  if (restrict == 0) scf_orthonormalize(r.S, r.Cb, n);
  if (master) {
    dic_alloc(r.DJ, 16 * p);
    dic_alloc(r.FJ, 24 * p);
    dic_alloc(r.FKna, 8 * i64{n} * std::max(na, 1));
    // Sized with na columns for beta too: the open-shell kernel writes N x na for both spins, and
    // nb never exceeds na.
    dic_alloc(r.FKnb, 8 * i64{n} * std::max(na, 1));
    // Three vectors: the total density coefficients and up to two spin potentials, matching the
    // three matrices of FJ.
    dic_alloc(r.dJ, 24 * i64{M});
    dic_alloc(r.FKa, 8 * p);
    dic_alloc(r.FKb, 8 * p);
    // Room for two vectors of length m per allowed pass plus one; 30 iterations give 61. The lower
    // limits of 1 below keep the records non-empty when there are no rotations, m = 0.
    const i64 slots = 2 * i64{std::max(set.iterations, 0)} + 1;
    dic_alloc(r.G, 8 * std::max<i64>(3 * m, 1));
    dic_alloc(r.X, 8 * std::max<i64>(m, 1));
    dic_alloc(r.Hbfgs, 8 * std::max<i64>(slots * m, 1));
  }

  const scf_fock_records fock{r.H, {}, r.FJ, r.FKa, r.FKb, r.Fa, r.Fb, r.Da, r.Db, r.D};
  const scf_newton_records newton{r.Fa, r.Fb, r.Ca, r.Cb, r.ea, r.eb, r.G, r.X, r.Hbfgs};
  // Restricted beta electrons occupy the first nb alpha orbitals.
  const std::string_view spin_b = restrict != 0 ? r.Ca : r.Cb;
  // done marks the pass being entered as the last one. With iterations 0 or 1 the first pass is
  // already the last.
  bool done = set.iterations < 2, converged = false;
  int pairs = 0;
  double previous = 0.0, g = 0.0;
  for (int i = 0;; ++i) {
    scf_density(r.Da, {}, r.Ca, n, na);
    if (!closed) scf_density(r.Db, {}, spin_b, n, nb);
    if (master) {
      dic_copy(r.DJ, r.Da, 0, 0, 8 * p);
      if (!closed) dic_copy(r.DJ, r.Db, 8 * p, 0, 8 * p);
    }

    // Integral-direct with exact exchange: one pass over the integrals gives both the (m|no)
    // records and the fit vectors of the densities.
    const bool fused = direct && ax != 0.0;
    // The (m|no) records made here stay allocated through the grid step until
    // scf_ri_exchange_from_mno uses and frees them in this pass.
    if (fused) {
      mem_array<double> gamma(i64{k} * M + 1);
      vec_fill(gamma.data(), 0.0, i64{k} * M);
      scf_ri_mno_step(r, na, nb, restrict, ints, scf_ri_fits::per_spin, gamma.data(), M);
      if (master) dic_write(r.dJ, 0, gamma.data(), 8 * i64{k} * M);
    }
    timer(timer_coulomb, '-');
    if (!fused) source.density_to_fit(k);
    scf_ri_fit_densities(r.metric, r.da, r.db, r.dJ, M, k);
    // The recomputing path frees dJ before the gradient, so the total coefficients are kept in d,
    // where scf_ri_gradient_densities looks for them.
    if (direct && master) dic_copy(r.d, r.dJ, 0, 0, 8 * i64{M});
    timer(timer_coulomb, '+');
    double exc[2] = {0, 0};
    scf_grid_xc_fit(r, functional, exc[0], exc[1], closed, i == 0 && set.grid_adapt != 0, i == 0);
    timer(timer_coulomb, '-');
    scf_ri_fit_potentials(r.metric, r.fa, r.fb, r.dJ, M, k);
    // One vector for the Coulomb matrix plus k potentials: two matrices for a closed shell, three
    // otherwise. The first stays in FJ as the Coulomb matrix, and the others start Fa and Fb.
    source.fit_to_matrix(k + 1);
    if (master) {
      dic_copy(r.Fa, r.FJ, 0, 8 * p, 8 * p);
      if (!closed) dic_copy(r.Fb, r.FJ, 0, 16 * p, 8 * p);
    }
    timer(timer_coulomb, '+');

    if (fused) {
      // The last pass asks for the complete exchange matrix, the earlier ones for the cheaper
      // occupied form.
      scf_ri_exchange_from_mno(r, r.FKa, r.FKb, n, na, nb, restrict, done ? 1 : 0);
    } else if (ax != 0.0) {
      scf_ri_exchange_step(r, r.FKa, r.FKb, n, na, nb, restrict, done ? 1 : 0, ints);
    } else if (master) {
      // A functional without exact exchange: the exchange matrices are zero.
      mem_array<double> zero(p);
      vec_fill(zero.data(), 0.0, p);
      dic_write(r.FKa, 0, zero.data(), 8 * p);
      dic_write(r.FKb, 0, zero.data(), 8 * p);
    }

    scf_energy_terms terms;
    terms.nuclear = nuclear;
    scf_fock_energy(fock, terms, ax, n, closed);
    if (master) scf_ridft_energy_parts(terms, exc, energy);

    double step = set.xmax;
    g = scf_quasi_newton_pass(newton, n, na, nb, restrict, done || i == 0, i > 0, pairs, step);

    const double seconds = timer(timer_scf, 't');
    if (master) scf_ridft_pass_line(i, energy[0], previous, g, step, seconds);
    // Leaving before the rotation keeps the final orbitals consistent with the Fock matrices and
    // energy just computed.
    if (done) break;
    scf_rotate_orbitals(r.X, r.Ca, r.Cb, n, 0, na, nb, restrict);
    // Convergence does not stop the loop at once: the rotated orbitals get one more pass, with
    // full exchange.
    if (g < set.convergence) {
      done = true;
      converged = true;
      if (master) {
        std::printf(" converged!\n");
        std::fflush(stdout);
      }
    }
    // Bounds the number of passes by iterations: with 5, pass 3 sets done and pass 4, the fifth,
    // is the last.
    if (i + 2 == set.iterations) done = true;
  }
  // Also accepts a run whose last allowed pass was the first to fall below the threshold.
  converged = converged || g < set.convergence;
  if (!converged && master) {
    std::printf(" no convergence!\n");
    std::fflush(stdout);
  }

  scf_energy_weighted_density(r.W, r.Fa, r.Fb, r.Ca, r.Cb, n, na, nb, restrict);
  // The node-0 work records, released before the direct path's (m|no) records of the gradient
  // (which outlive the call) and after the stored path's gradient densities (which read dJ).
  const auto release = [&] {
    if (!master) return;
    for (const std::string_view name :
         {r.Hbfgs, r.X, r.G, r.FKb, r.FKa, r.dJ, r.FKnb, r.FKna, r.FJ, r.DJ})
      dic_free(name);
  };
  if (direct) release();
  if (set.gradient != 0) {
    scf_check_for_derivatives(g, converged, 1);
    scf_ri_gradient_densities(r, na, nb, restrict, M, ax, 1, ints);
  }
  if (gmax) *gmax = g;
  if (!direct) release();
  // Restricted runs work with the alpha orbitals alone, so beta records that exist are brought
  // into line for later readers.
  if (master&& restrict != 0) {
    if (dic_exists(r.Cb)) dic_copy(r.Cb, r.Ca, 0, 0, 8 * i64{n} * n);
    if (dic_exists(r.eb)) dic_copy(r.eb, r.ea, 0, 0, 8 * i64{n});
  }
  timer(timer_scf, '+');
  for (const char* name : ridft_timers) timer(name, 'r');
  if (set.gradient != 0) {
    timer(timer_oo_back, 'r');
    if (!direct) timer(timer_nn_back, 'r');
  }
  int flag = converged ? 1 : 0;
  mp_bcast(&flag, 1);
  return flag;
}

} // namespace

// Runs on the stored three-index records whatever settings.direct says; the caller's settings are
// not changed.
int scf_ridft_hybrid(const scf_ridft_names& names, const scf_ridft_settings& settings,
                     const functional_record& functional, double nuclear, double energy[5],
                     double* gmax) {
  scf_ridft_settings stored = settings;
  stored.direct = 0;
  return ridft_run(names, stored, functional, nuclear, energy, gmax);
}

// Recomputes the integrals in each pass whatever settings.direct says. With a gradient requested,
// the (m|no) records hold the gradient densities on return and are the caller's to free.
int scf_ridft_hybrid_direct(const scf_ridft_names& names, const scf_ridft_settings& settings,
                            const functional_record& functional, double nuclear, double energy[5],
                            double* gmax) {
  scf_ridft_settings direct = settings;
  direct.direct = 1;
  return ridft_run(names, direct, functional, nuclear, energy, gmax);
}

} // namespace molvane
