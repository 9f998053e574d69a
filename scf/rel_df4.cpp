/*
 * Iterates a closed-shell four-component Kohn-Sham calculation with a fitted density to
 * self-consistency, and then forms its nuclear gradient. Each cycle builds the density from the
 * occupied spinors, fits it, gets the exchange-correlation part on the grid, extrapolates the Fock
 * matrix by DIIS and diagonalises it. Node 0 holds the matrices and does the linear algebra, while
 * the integral and grid services are entered by all nodes. The SCF leaves the density, the
 * weighted density and the two fit vectors in records; the gradient reads these, so the SCF has to
 * come first.
 */
#include "scf/rel_df4.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "dft/xc_integration/xc_gradient.h"
#include "integrals/one_electron/int1e_dirac.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/ortho.h"
#include "linalg/print.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/dhf_integrals.h"
#include "scf/dhf_scf.h"
#include "scf/diis.h"
#include "scf/scf_dft_fit.h"
#include "scf/scf_dft_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr int diis_slots = 8;
constexpr const char* metric_timer = "Inversion of V-Matrix";
constexpr const char* diagonal_timer = "Diagonalization";
constexpr const char* scf_timer = "SCF Equations";

// Node 0 sizes its arrays, the other nodes hold one element (the collective services read node
// 0's arrays only).
i64 on_master(i64 count) {
  return mp_master() ? std::max<i64>(count, 1) : 1;
}

// What every Fock build of one SCF shares: the loaded records, the one-electron matrices, the
// factor of the fit metric and the reference density of the grid (node 0's arrays).
struct df4_model {
  // Declaration order matters: members are initialised in this order, the basis sets need `mol`,
  // `nf` needs `fit`, and the array sizes need `m` and `nf`.
  pool_ptr<molecule> mol;
  pool_ptr<basis_record> basis, fit;
  pool_ptr<grid_record> grid;
  int n = 0, nf = 0;
  i64 m = 0;
  double enn = 0;
  mem_array<cdouble> S, T, H; // S~, T~, T~ + V
  mem_array<double> factor, atomic;

  df4_model(const rel_df4_names& r, int spinors)
      : mol(mol_load(true, r.molecule)), basis(basis_load(true, r.basis, *mol)),
        fit(basis_load(true, r.fit, *mol)), grid(grid_read(true, r.grid)), n(spinors),
        nf(fit->nbasis), m(packed_size(spinors)), S(on_master(m)), T(on_master(m)), H(on_master(m)),
        factor(on_master(packed_size(nf))), atomic(on_master(nf)) {}
};

// The energy terms of one Fock build: [0] total, [1] Re tr(D H), [2] 1/2 c.b, [3] exchange,
// [4] correlation, [5] nuclear repulsion; et = Re tr(D T~).
struct df4_terms {
  // The trace, Coulomb, repulsion and total terms are set on node 0 only and stay zero elsewhere,
  // so the total must be broadcast before other nodes use it.
  double e[6] = {};
  double et = 0;
};

void df4_setup(df4_model& x, const rel_df4_names& r, double threshold) {
  const bool master = mp_master();
  int1e_dirac_terms(*x.basis, x.S.data(), threshold);
  int1e_dirac_terms_b(*x.basis, x.T.data(), threshold);
  // H starts as a copy of T~ and the nuclear attraction is then added to it; T itself stays
  // unchanged for the separate kinetic trace.
  if (master) vec_copy_complex(x.H.data(), x.T.data(), x.m);
  int1e_nuclear_attraction_4c(*x.mol, *x.basis, x.H.data(), threshold);
  timer(metric_timer, '0');
  timer(metric_timer, '-');
  // `factor` first receives the packed metric itself; scf_fit_factor then replaces it with the
  // factor that packed_solve uses in every Fock build.
  fit2c_metric(*x.fit, x.factor.data());
  if (master) {
    scf_fit_factor(x.factor.data(), *x.fit, "Coulomb");
    dic_read(r.atomic, 0, x.atomic.data(), 8 * i64{x.nf});
    x.enn = nuc_repulsion(nullptr, nullptr, x.mol->xyz, x.mol->charge, x.mol->atoms);
  }
  timer(metric_timer, '+');
}

// One Fock build from node 0's density D: F = H + sum_k f_k J_k, the terms, `d` and `fa`, the
// adapted grid and its weights.
void df4_fock(df4_model& x, const rel_df4_names& r, const rel_df4_settings& s, const cdouble* D,
              cdouble* F, df4_terms& t) {
  const bool master = mp_master();
  const int nf = x.nf;
  mem_array<double> b(on_master(nf)), c(on_master(nf)), half(on_master(nf)), wa(on_master(nf)),
      wb(on_master(nf)), f(on_master(nf));
  if (master) {
    t.e[1] = mat_trace_product_complex(D, x.H.data(), x.n);
    t.et = mat_trace_product_complex(D, x.T.data(), x.n);
    std::printf("H=%14.8lf\n", t.e[1]);
  }
  int3c_coulomb_fit_rhs_4c(*x.basis, *x.fit, D, b.data(), 1, s.threshold);
  if (master) {
    // Solves V c = b for the fit coefficients, V being the Coulomb metric. The fitted repulsion is
    // then 1/2 c.b, as V^-1 b is already contained in c.
    packed_solve(x.factor.data(), c.data(), b.data(), nf, 1);
    t.e[2] = 0.5 * vec_dot(c.data(), b.data(), nf);
    std::printf("J=%14.8lf\n", t.e[2]);
    // A closed shell has equal spin densities, so each spin gets half of the fitted density, and
    // `half` is passed twice to the grid routines below.
    vec_copy(half.data(), c.data(), nf);
    vec_scale(half.data(), 0.5, nf);
  }
  constexpr int restricted = 1, fine = 1;
  if (s.adapt != 0)
    grid_build_and_integrate_fit(*x.mol, *x.fit, *x.grid, half.data(), half.data(), x.atomic.data(),
                                 s.functional, restricted, fine);
  // Read after the optional rebuild, since adapting the grid can change its number of points; the
  // weights are sized and written by this count.
  const int points = x.grid->points[0];
  if (master) {
    std::printf(" grid: %8d\n", points);
    std::fflush(stdout);
    if (s.adapt != 0) grid_write(r.grid, *x.grid);
  }
  {
    // The extra element keeps the array non-empty on a grid without points. The block frees the
    // weights before the three-centre step.
    mem_array<double> weights(i64{points} + 1);
    grid_point_weights_fit(*x.mol, *x.fit, *x.grid, weights.data(), nullptr, x.atomic.data(), fine);
    if (master) dic_write(r.weights, 0, weights.data(), 8 * i64{points});
    double ex = 0, ec = 0;
    grid_xc_fit_vector(*x.mol, *x.fit, *x.grid, weights.data(), half.data(), half.data(), wa.data(),
                       wb.data(), &ex, &ec, s.functional, 1, restricted, fine);
    t.e[3] = ex, t.e[4] = ec;
  }
  if (master) {
    t.e[5] = x.enn;
    // The trace is taken with H alone, not with the Fock matrix, so no repulsion is counted twice
    // and the terms simply add up.
    t.e[0] = t.e[5] + t.e[1] + t.e[2] + t.e[3] + t.e[4];
    std::printf("E=%14.8lf\n", t.e[0]);
    std::fflush(stdout);
    // With v = V^-1 wa the exchange-correlation potential becomes a fit vector too. Adding c gives
    // f = c + v, so one three-centre contraction yields both parts of the Fock matrix. Both c and
    // f are stored because the gradient needs them separately.
    packed_solve(x.factor.data(), f.data(), wa.data(), nf, 1);
    vec_axpy(f.data(), c.data(), 1.0, nf);
    dic_write(r.d, 0, c.data(), 8 * i64{nf});
    dic_write(r.f, 0, f.data(), 8 * i64{nf});
    vec_copy_complex(F, x.H.data(), x.m);
  }
  // Adds to F, which therefore must already hold H on node 0.
  int3c_coulomb_matrix_4c(*x.basis, *x.fit, F, f.data(), 1, s.threshold);
}

// Node 0: the DIIS weights of the k stored pairs (B over the error slots, its row of the newest
// slot l renewed), "w:" and the weights, F = sum w_i F_i.
void df4_extrapolate(const rel_df4_names& r, double* B, int k, int l, i64 m, cdouble* F) {
  mem_array<cdouble> Gl(m), Gj(m);
  // Slot l is the only one that changed since the last call, so only its row and column of B are
  // recomputed; the other products remain valid from earlier iterations. A slot takes 16 m bytes,
  // as the elements are complex doubles.
  dic_read(r.error_slots, 16 * m * l, Gl.data(), 16 * m);
  for (int j = 0; j < k; ++j) {
    if (j != l) dic_read(r.error_slots, 16 * m * j, Gj.data(), 16 * m);
    const double v = vec_dot_complex_real(j == l ? Gl.data() : Gj.data(), Gl.data(), m);
    // The packed triangle stores the larger index first. After the ring has wrapped, l can be
    // smaller than j: l = 1, j = 5 belongs to slot (5, 1).
    B[packed_slot(std::max(j, l), std::min(j, l))] = v;
  }
  double w[diis_slots] = {};
  diis_solve(std::span<const double>(B, packed_size(k)), std::span<double>(w, k), k);
  std::printf("w:\n");
  print_matrix(w, 1, -k);
  // F is overwritten by the weighted sum. The unextrapolated matrix is not lost, as the caller has
  // already stored it in slot l.
  vec_fill_complex(F, 0.0, 0.0, m);
  for (int j = 0; j < k; ++j) {
    dic_read(r.fock_slots, 16 * m * j, Gj.data(), 16 * m);
    vec_axpy_real_complex(F, Gj.data(), w[j], m);
  }
}

void write_results(const df4_terms& t, double gmax) {
  dic_put(rec::energy, t.e[0]);
  dic_put(rec::escf, t.e[0]);
  dic_put(rec::e_j, t.e[2]);
  dic_put(rec::e_x, t.e[3]);
  dic_put(rec::e_c, t.e[4]);
  dic_put(rec::enn, t.e[5]);
  dic_put(rec::e_t, t.et);
  // The trace with H contains T~ and the attraction V, so taking off the T~ part leaves Re tr(D
  // V).
  dic_put(rec::e_v, t.e[1] - t.et);
  double g[2];
  // The record has two entries; reading it first preserves the second when only the first is
  // replaced.
  dic_get_array(rec::scf_gmax, g);
  g[0] = gmax;
  dic_put_array(rec::scf_gmax, g);
}

} // namespace

// The refusals are collective, so every node has to call this with the same arguments. `n` counts
// spinors, and at least one must stay empty: n = 10 allows at most 9 electrons.
void rel_df4_check(const functional_record& functional, int necp, int fit, int nfit, bool field,
                   int iterations, int na, int nb, int n) {
  if (std::string why = scf_dft_functional_refusal(functional); !why.empty())
    mp_fatal_collective(why);
  if (necp != 0)
    mp_fatal_collective("\n the four-component Kohn-Sham model (four=3) has no form with core "
                        "potentials: give an all-electron basis\n");
  if (fit != 'V' || nfit <= 0)
    mp_fatal_collective("\n the four-component Kohn-Sham model (four=3) fits the density in the "
                        "Coulomb metric: give a fitting basis and fit=v\n");
  if (field)
    mp_fatal_collective("\n the four-component Kohn-Sham model (four=3) has no applied field "
                        "term: leave the field out\n");
  if (iterations < 1)
    mp_fatal_collective("\n the four-component Kohn-Sham SCF (four=3) needs at least one "
                        "iteration: iterations=%d\n",
                        iterations);
  if (na != nb)
    mp_fatal_collective("\n the four-component Kohn-Sham model (four=3) takes the exchange-"
                        "correlation of a closed shell (no spin density): Na = %d and Nb = %d "
                        "must be equal\n",
                        na, nb);
  const int nel = na + nb;
  if (nel < 1 || nel >= n)
    mp_fatal_collective("\n the four-component Kohn-Sham model (four=3) occupies %d of %d "
                        "spinors: it needs at least one electron and one virtual spinor\n",
                        nel, n);
}

// Scales each occupied spinor by -e[i] and multiplies by the unscaled ones, so W is minus the
// energy-weighted density. An occupied spinor at e = -0.5 enters with weight +0.5. Q and e are not
// modified.
void rel_df4_weighted_density(const cdouble* Q, const double* e, cdouble* W, int n, int nel) {
  if (nel <= 0) return vec_fill_complex(W, 0.0, 0.0, packed_size(n));
  mem_array<cdouble> scaled(i64{n} * nel);
  for (int i = 0; i < nel; ++i) {
    vec_copy_complex(scaled.data() + i64{i} * n, Q + i64{i} * n, n);
    vec_scale_complex(scaled.data() + i64{i} * n, -e[i], 0.0, n);
  }
  mat_mult_complex(scaled.data(), Q, W, n, nel, n, mode_dense, mode_transposed, mode_packed, 1.0,
                   0.0);
}

// Transforms S Q and F Q of the occupied spinors to the basis Q0, giving X and Y, and forms X Y^H
// - Y X^H. This is S D F - F D S in that basis, which vanishes at self-consistency. Working with n
// x nel blocks avoids forming D as a square matrix. Q0 must stay the same for the whole SCF,
// because DIIS combines errors from different iterations, which are comparable only in one common
// basis.
double rel_df4_commutator(const cdouble* Q0, const cdouble* Q, const cdouble* S, const cdouble* F,
                          cdouble* G, int n, int nel) {
  const i64 block = i64{n} * nel;
  mem_array<cdouble> T(block), X(block), Y(block), R(i64{n} * n);
  mat_mult_complex(S, Q, T.data(), n, n, nel, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_complex(Q0, T.data(), X.data(), n, n, nel, mode_transposed, mode_dense, mode_dense, 1.0,
                   0.0);
  mat_mult_complex(F, Q, T.data(), n, n, nel, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_complex(Q0, T.data(), Y.data(), n, n, nel, mode_transposed, mode_dense, mode_dense, 1.0,
                   0.0);
  mat_mult_complex(X.data(), Y.data(), R.data(), n, nel, n, mode_dense, mode_transposed, mode_dense,
                   1.0, 0.0);
  mat_mult_complex(Y.data(), X.data(), R.data(), n, nel, n, mode_dense, mode_transposed, mode_dense,
                   -1.0, 1.0);
  double sum = 0;
  for (int i = 0; i < n; ++i)
    for (int k = 0; k <= i; ++k) {
      const cdouble v = R[i64{i} * n + k]; // element (k, i), above the diagonal
      G[packed_slot(i, k)] = v;
      // The matrix is anti-Hermitian, so one triangle carries it all. Each off-diagonal pair
      // counts once, which makes the returned value smaller than the norm of the full matrix.
      sum += std::norm(v);
    }
  return std::sqrt(sum);
}

// Collective. Once the error is small enough, the spinors are still updated and one further Fock
// build follows, so the final energy, density and fit vectors belong to the final spinors. For
// example, convergence at it = 11 ends the run in it = 12, before another diagonalisation. At the
// iteration limit the loop stops at the same point.
rel_df4_result rel_df4_scf(const rel_df4_names& r, const rel_df4_settings& s) {
  const bool master = mp_master();
  const int n = s.n, nel = s.nel;
  timer(scf_timer, '0');
  timer(scf_timer, '-');
  df4_model x(r, n);
  const i64 m = x.m, nsq = i64{n} * n;
  timer(diagonal_timer, '0');
  df4_setup(x, r, s.threshold);

  mem_array<cdouble> Q(on_master(nsq)), Q0(on_master(nsq)), D(on_master(m)), F(on_master(m)),
      G(on_master(m));
  // B lives across iterations, since each extrapolation renews just one row of it; for 8 slots it
  // has 8 * 9 / 2 = 36 elements.
  mem_array<double> e(on_master(n)), B(packed_size(diis_slots));
  if (master) {
    // Kept for the gradient, and from one evaluation to the next (the size does not change).
    for (std::string_view name : {r.D, r.W})
      if (dic_exists(name) == 0) dic_alloc(name, 16 * m);
    dic_alloc(r.fock_slots, 16 * m * diis_slots);
    dic_alloc(r.error_slots, 16 * m * diis_slots);
    dic_read(r.orbitals, 0, Q.data(), 16 * nsq);
    dic_read(r.energies, 0, e.data(), 8 * i64{n});
    // The starting spinors are made orthonormal in this S~, as the density and the commutator
    // assume; the copy Q0 is taken afterwards and never updated.
    orthonormalize_metric_complex(x.S.data(), Q.data(), n);
    vec_copy_complex(Q0.data(), Q.data(), nsq);
  }

  rel_df4_result result;
  df4_terms terms;
  // k counts the filled slots and l names the slot being written. In it = 7 they are 8 and 7; in
  // it = 8 k stays 8 and l is back at 0, replacing the oldest pair.
  int converged = 0, k = 0, l = 0;
  double g = 0;
  for (int it = 0;; ++it) {
    k = std::min(k + 1, diis_slots);
    if (master) {
      dhf_density(Q.data(), D.data(), n, nel);
      dic_write(r.D, 0, D.data(), 16 * m);
    }
    df4_fock(x, r, s, D.data(), F.data(), terms);
    if (master) {
      // Stored before the extrapolation below overwrites F; DIIS has to combine the matrices as
      // built, each paired with its own error.
      dic_write(r.fock_slots, 16 * m * l, F.data(), 16 * m);
      g = rel_df4_commutator(Q0.data(), Q.data(), x.S.data(), F.data(), G.data(), n, nel);
      dic_write(r.error_slots, 16 * m * l, G.data(), 16 * m);
      dic_put(rec::energy, terms.e[0]);
      std::printf(" It=%2d: E=%22.15e g=%8.1e\n", it, terms.e[0], g);
      std::fflush(stdout);
    }
    // All nodes need the same g, because each one evaluates the iteration-limit test below for
    // itself.
    mp_bcast(&g, 1);
    // Set in the previous pass. Leaving here, after the Fock build but before the diagonalisation,
    // keeps the spinors and the density that was just evaluated in step.
    if (converged != 0) break;
    // The last iteration allowed ends here, its records those of the spinors in `Ca`.
    if (it + 1 >= s.iterations) {
      // An unordered comparison (a NaN) does not converge.
      converged = g <= s.convergence ? 1 : 0;
      if (master && converged != 0) std::printf(" converged!\n");
      break;
    }
    if (master) df4_extrapolate(r, B.data(), k, l, m, F.data());
    timer(diagonal_timer, '-');
    if (master) {
      // Uses the extrapolated F, and the range 0..n covers the occupied and the virtual spinors
      // together, so the two sets can mix.
      dhf_subspace_canonicalise(F.data(), Q.data(), e.data(), n, 0, n);
      dic_write(r.orbitals, 0, Q.data(), 16 * nsq);
      dic_write(r.energies, 0, e.data(), 8 * i64{n});
      std::printf("e:\n");
      print_matrix(e.data(), n, 1);
    }
    timer(diagonal_timer, '+');
    l = (l + 1) % diis_slots;
    // Only node 0 decides, and the broadcast passes the result on, so all nodes leave the loop in
    // the same pass. A NaN fails this comparison as well.
    if (master && g <= s.convergence) {
      converged = 1;
      std::printf(" converged!\n");
    }
    mp_bcast(&converged, 1);
  }
  mp_bcast(&converged, 1);
  if (master) {
    if (converged == 0) std::printf(" no convergence!\n");
    std::fflush(stdout);
    // G serves as scratch here: its last error matrix is already in its slot and is not needed
    // again.
    rel_df4_weighted_density(Q.data(), e.data(), G.data(), n, nel);
    dic_write(r.W, 0, G.data(), 16 * m);
    write_results(terms, g);
    dic_free(r.error_slots);
    dic_free(r.fock_slots);
  }
  timer(scf_timer, '+');
  timer(metric_timer, 'r');
  timer(diagonal_timer, 'r');
  timer(scf_timer, 'r');
  // Other nodes hold no valid total until the broadcast; g was already shared inside the loop.
  result.energy = terms.e[0];
  mp_bcast(&result.energy, 1);
  result.gmax = g;
  result.converged = converged != 0;
  return result;
}

// Adds the one-electron, Coulomb and exchange-correlation parts into a single G on node 0. It
// reads D, W, d and f as the SCF left them, and the grid record, so all must belong to the current
// geometry and to the same s.n.
void rel_df4_gradient(const rel_df4_names& r, const rel_df4_settings& s) {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, r.molecule));
  const pool_ptr<basis_record> basis(basis_load(true, r.basis, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, r.fit, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, r.grid));
  const int nf = fit->nbasis;
  const i64 m = packed_size(s.n), atoms3 = 3 * i64{mol->atoms};
  mem_array<double> G(on_master(atoms3)), c(on_master(nf)), u(on_master(nf)), atomic(on_master(nf));
  if (master) vec_fill(G.data(), 0.0, atoms3);
  {
    // This scope releases the two spinor matrices before the grid step, which works with the
    // fitted density alone.
    mem_array<cdouble> D(on_master(m)), W(on_master(m));
    if (master) {
      dic_read(r.D, 0, D.data(), 16 * m);
      dic_read(r.W, 0, W.data(), 16 * m);
      dic_read(r.d, 0, c.data(), 8 * i64{nf});
      dic_read(r.f, 0, u.data(), 8 * i64{nf});
      dic_read(r.atomic, 0, atomic.data(), 8 * i64{nf});
    }
    dhf_one_electron_gradient(*mol, *basis, D.data(), W.data(), G.data(), s.threshold);

    const char* coulomb = "Coulomb-type Gradient";
    timer(coulomb, '0');
    // Here u still holds f = c + v, the weight of the three-centre derivatives; it is changed for
    // the metric term only afterwards.
    int3c_coulomb_fit_gradient_4c(*basis, *fit, G.data(), D.data(), u.data(), 1, s.threshold);
    if (master) { // u = c/2 - f
      // The metric term needs weight -(c/2 + v), and as f = c + v this equals c/2 - f. With c = 2
      // and v = -0.3, f is 1.7 and u becomes 1 - 1.7 = -0.7.
      vec_scale(u.data(), -1.0, nf);
      vec_axpy(u.data(), c.data(), 0.5, nf);
    }
    fit2c_metric_gradient(*fit, u.data(), c.data(), G.data(), 1);
    timer(coulomb, 'r');
  }
  // Halved to the density of one spin, as in the Fock build, and only now, because the metric term
  // above needs the full c.
  if (master) vec_scale(c.data(), 0.5, nf);
  const char* xc = "Ex. - Corr.  Gradient";
  timer(xc, '0');
  grid_xc_gradient_fit_args(*mol, *fit, *grid, c.data(), c.data(), atomic.data(), G.data(),
                            s.functional, 1, 1);
  timer(xc, 'r');
  if (master) dic_write(r.gradient, 0, G.data(), 8 * atoms3);
}

} // namespace molvane
