/*
 * Iterates a spherical atom to self-consistency at fixed occupations, with one set of orbitals per
 * angular momentum shared by both spins. Each pass of atom_scf turns the orbitals into damped
 * densities, evaluates the energy and two spin Fock matrices, and rotates the orbitals by
 * diagonalising one coupled matrix. Coulomb and exchange-correlation terms come either from
 * four-index blocks and the orbitals on a radial grid, or from a density fitted in s-type
 * functions. Matrices are packed lower triangles, so off-diagonal elements are stored once and
 * contractions must weight them twice.
 */
#include "scf/atom_scf.h"

#include "dft/xc/xc_evaluate.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "scf/atom_integrals.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace molvane {
namespace {

constexpr double energy_tolerance = 1e-8;
constexpr int pass_limit = 256;
constexpr int rises_before_shift = 5;
constexpr double level_shift = 2.0;
constexpr double damping_new = 0.75; // weight of the new density from the second pass on
constexpr double xc_smoothing = 1e-7;

double packed_at(const double* a, int i, int j) {
  return i >= j ? a[packed_slot(i, j)] : a[packed_slot(j, i)];
}

// F := C^T F C for a packed F of order n and dense C (column k orbital k);
// `work` holds n*n doubles.
void transform_packed(double* F, const double* C, double* work, int n) {
  // F is read in full before the second loop overwrites it, which is why the half-transformed
  // product goes to separate storage.
  for (int k = 0; k < n; ++k)
    for (int s = 0; s < n; ++s) {
      double sum = 0.0;
      for (int t = 0; t < n; ++t) sum += packed_at(F, s, t) * C[k * n + t];
      work[k * n + s] = sum; // (F C)(s, k)
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) F[packed_slot(i, j)] = vec_dot(C + i * n, work + j * n, n);
}

// Halves (factor 0.5) or doubles (2) the diagonal of a packed matrix.
void scale_diagonal(double* a, double factor, int n) {
  mat_scale_diagonal(a, factor, n);
}

// Per-l arrays of one atom.
struct l_block {
  int n = 0;
  // D is the damped density summed over both spins, Fa and Fb are the Fock matrices of the P and Q
  // electrons, and F is their coupled form. These are packed; W is n*n because it serves both as
  // transformation scratch and as the store of the previous density.
  std::vector<double> S, T, H, D, Fa, Fb, F, W;
  std::vector<double> three_centre; // nf_s packed blocks
  std::vector<double> value, slope; // radial values at one radius
};

} // namespace

int atom_radial_points(int z) {
  if (z < 3) return 30;
  if (z <= 10) return 40;
  if (z <= 18) return 60;
  if (z <= 36) return 80;
  if (z <= 54) return 110;
  if (z <= 86) return 150;
  return 200;
}

void atom_radial_grid(int z, std::vector<double>& r, std::vector<double>& w) {
  const int nr = atom_radial_points(z);
  r.resize(nr);
  w.resize(nr);
  for (int i = 0; i < nr; ++i) {
    // x runs over the interior points of (0, 1): x = 1 would make the logarithm diverge and x = 0
    // would carry no weight. With 80 points, i = 53 gives x = 54/81 = 2/3 and r = -5 ln(19/27),
    // about 1.757.
    const double x = (i + 1.0) / (nr + 1.0), x3 = x * x * x;
    r[i] = -5.0 * std::log(1.0 - x3);
    // The weight is 4 pi r^2 dr, with dr/dx = 15 x^2 / (1 - x^3) and a step in x of 1/(nr + 1).
    w[i] = 4.0 * std::numbers::pi * r[i] * r[i] * 15.0 * x * x / ((1.0 - x3) * (nr + 1.0));
  }
}

// Solves H C = S C e by first building orthonormal vectors X from the eigenvectors of S. H is left
// untouched, while S is handed to the Jacobi routine as working storage, so pass a copy if it is
// still needed.
void atom_orthonormal_eigen(double* S, const double* H, double* coef, double* e, int n) {
  if (n <= 0) return;
  jacobi(S, coef, e, n, 0);
  mat_scale_vectors(coef, e, n, n, 1);
  // F = X^T H X, then its eigenvectors applied to X.
  std::vector<double> F(packed_size(n)), work(static_cast<std::size_t>(n) * n);
  for (std::int64_t k = 0; k < packed_size(n); ++k) F[k] = H[k];
  transform_packed(F.data(), coef, work.data(), n);
  jacobi(F.data(), coef, e, n, n);
}

// Both spans need lmax + 1 entries, with P and Q covering each shell of their l. When a fit block
// is given, fit_coefficients must hold one double per s-type fitting function.
double atom_scf(int z, double xi, int four, const ecp_entry& entry, const functional_record& f,
                const basis_atom_block& b, const basis_atom_block* fit, int fitxc,
                std::span<atom_orbitals> orbitals, std::span<const atom_occupations> occupations,
                double* fit_coefficients) {
  const int lmax = b.lmax;
  const int nl = lmax + 1;
  const double zeff = z - entry.ncore;
  // The fitted route needs both a fit block and a nonzero fitxc. A fit block with fitxc = 0 still
  // gets its integrals, for the fit of the final density after the loop.
  const bool exact = fitxc == 0 || fit == nullptr;
  const int ns = fit ? atom_fit_s_count(*fit) : 0;

  std::vector<l_block> blk(nl);
  std::vector<double*> s_ptr(nl), t_ptr(nl), h_ptr(nl), tc_ptr(nl), v_ptr(nl), d_ptr(nl);
  for (int l = 0; l < nl; ++l) {
    l_block& x = blk[l];
    x.n = atom_shells(b, l);
    const std::int64_t p = atom_packed(x.n);
    for (auto* m : {&x.S, &x.T, &x.H, &x.D, &x.Fa, &x.Fb, &x.F}) m->assign(p, 0.0);
    x.W.assign(static_cast<std::size_t>(x.n) * x.n, 0.0);
    x.value.assign(x.n, 0.0);
    x.slope.assign(x.n, 0.0);
    if (fit) x.three_centre.assign(ns * p, 0.0);
    // The kernels write through these pointers, so the vectors behind them must not be reallocated
    // from here on.
    s_ptr[l] = x.S.data();
    t_ptr[l] = x.T.data();
    h_ptr[l] = x.H.data();
    tc_ptr[l] = x.three_centre.data();
    v_ptr[l] = x.value.data();
    d_ptr[l] = x.slope.data();
  }

  // Set-up: one-electron matrices, fitting integrals, four-index blocks.
  if (four == 0) {
    atom_overlap(s_ptr, b);
    atom_kinetic(t_ptr, b);
    atom_nuclear(h_ptr, b, zeff, xi);
    atom_ecp_matrix(h_ptr, b, entry);
  } else {
    atom_overlap_sr(s_ptr, b);
    atom_kinetic_sr(t_ptr, b);
    atom_nuclear_sr(h_ptr, b, zeff, xi);
  }
  // H now holds kinetic plus potential terms and stays fixed through the iterations.
  for (l_block& x : blk) vec_axpy(x.H.data(), x.T.data(), 1.0, atom_packed(x.n));

  std::vector<double> metric, c(ns, 0.0), rhs(ns, 0.0), u(ns, 0.0), g(ns), gp(ns);
  if (fit) {
    if (four == 0)
      atom_fit_3c(tc_ptr, b, *fit);
    else
      atom_fit_3c_sr(tc_ptr, b, *fit);
    metric.assign(atom_packed(ns), 0.0);
    atom_fit_metric(*fit, metric.data());
    // Factored once; the solves in each pass and after the loop reuse it.
    packed_factor(metric.data(), ns);
  }
  std::vector<std::vector<double>> four_index;
  std::vector<double*> four_ptr;
  if (exact) {
    // The order of creation gives pair (l, l') the index l(l+1)/2 + l' that the kernel expects, so
    // (2, 1) is block 4.
    for (int l = 0; l < nl; ++l)
      for (int lp = 0; lp <= l; ++lp) four_index.emplace_back(atom_coulomb_4c_size(b, l, lp));
    for (auto& v : four_index) four_ptr.push_back(v.data());
    atom_coulomb_4c(four_ptr, b);
  }

  std::vector<double> r, w;
  atom_radial_grid(z, r, w);

  // Core-Hamiltonian start.
  for (int l = 0; l < nl; ++l) {
    l_block& x = blk[l];
    atom_orbitals& o = orbitals[l];
    o.n = x.n;
    o.coef.assign(static_cast<std::size_t>(x.n) * x.n, 0.0);
    o.e.assign(x.n, 0.0);
    // The overlap matters only for this start: later passes rotate orbitals that are already
    // orthonormal.
    std::vector<double> s = x.S;
    atom_orthonormal_eigen(s.data(), x.H.data(), o.coef.data(), o.e.data(), x.n);
  }

  // b_k = (k|rho) from the current densities.
  auto fit_rhs = [&](std::vector<double>& out) {
    vec_fill(out.data(), 0.0, ns);
    for (l_block& x : blk) {
      const std::int64_t p = atom_packed(x.n);
      if (p == 0) continue;
      // With the diagonal halved, twice the packed dot product counts diagonal elements once and
      // off-diagonal ones twice, as the full double sum does. The diagonal is restored afterwards.
      scale_diagonal(x.D.data(), 0.5, x.n);
      for (int k = 0; k < ns; ++k)
        out[k] += 2.0 * vec_dot(x.three_centre.data() + k * p, x.D.data(), p);
      scale_diagonal(x.D.data(), 2.0, x.n);
    }
  };

  double energy = 0.0, previous = 0.0;
  int pass = 0, rises = 0;
  double shift = 0.0;
  for (;;) {
    previous = energy;
    double e1 = 0.0;
    for (int l = 0; l < nl; ++l) {
      l_block& x = blk[l];
      const atom_orbitals& o = orbitals[l];
      const atom_occupations& q = occupations[l];
      const std::int64_t p = atom_packed(x.n);
      // Saves the previous damped density for the mixing below; W is overwritten later in the pass
      // by the Fock transformation.
      vec_copy(x.W.data(), x.D.data(), p);
      vec_fill(x.D.data(), 0.0, p);
      for (int i = 0; i < x.n; ++i) {
        const double occ = q.P[i] + q.Q[i];
        if (occ > 0.0)
          sym_rank2_update(x.D.data(), o.coef.data() + i * x.n, o.coef.data() + i * x.n, x.n, x.n,
                           mode_packed, occ, 1.0);
      }
      // The first pass has no earlier density to mix with. Later ones use 0.75 new + 0.25 old, so
      // a density's share falls to 0.25, then 0.0625, in the following passes.
      if (pass != 0) {
        vec_scale(x.D.data(), damping_new, p);
        vec_axpy(x.D.data(), x.W.data(), 1.0 - damping_new, p);
      }
      e1 += mat_trace_product(x.H.data(), x.D.data(), x.n, 0, 0);
      vec_fill(x.Fa.data(), 0.0, p);
    }

    double ej = 0.0, exc = 0.0;
    if (exact) {
      for (l_block& x : blk) {
        // Doubles the off-diagonal elements and leaves the diagonal as it was, so that plain sums
        // over packed pairs below equal full sums. Undone after the contraction.
        vec_scale(x.D.data(), 2.0, atom_packed(x.n));
        scale_diagonal(x.D.data(), 0.5, x.n);
      }
      for (int l = 0, block = 0; l < nl; ++l)
        for (int lp = 0; lp <= l; ++lp, ++block) {
          const double* B = four_ptr[block];
          const std::int64_t rows = atom_packed(blk[l].n), cols = atom_packed(blk[lp].n);
          for (std::int64_t pq = 0; pq < rows; ++pq) {
            vec_axpy(blk[lp].Fa.data(), B + pq * cols, blk[l].D[pq], cols);
            // A block with l > l' is stored once but acts both ways, giving the potential of l on
            // l' and of l' on l. A block with l = l' already holds each ordered pair of pairs, so
            // a second update would double it.
            if (l != lp) blk[l].Fa[pq] += vec_dot(B + pq * cols, blk[lp].D.data(), cols);
          }
        }
      for (l_block& x : blk) {
        scale_diagonal(x.D.data(), 2.0, x.n);
        vec_scale(x.D.data(), 0.5, atom_packed(x.n));
      }
      for (l_block& x : blk) {
        // Fa must still be the bare Coulomb matrix here, before H is added; the half avoids
        // counting each electron pair twice.
        ej += 0.5 * mat_trace_product(x.Fa.data(), x.D.data(), x.n, 0, 0);
        vec_axpy(x.Fa.data(), x.H.data(), 1.0, atom_packed(x.n));
        x.Fb = x.Fa;
      }
      for (std::size_t i = 0; i < r.size(); ++i) {
        atom_basis_values(b, v_ptr, d_ptr, r[i]);
        // Slot 0 is the spin density and slot 1 its radial derivative; the others stay zero
        // because a spherical density varies only along r. D holds just the spin sum, so the two
        // spin densities are built from the orbitals.
        double alpha[4] = {0, 0, 0, 0}, beta[4] = {0, 0, 0, 0};
        for (int l = 0; l < nl; ++l) {
          const l_block& x = blk[l];
          const atom_orbitals& o = orbitals[l];
          const atom_occupations& q = occupations[l];
          for (int k = 0; k < x.n; ++k) {
            if (q.P[k] + q.Q[k] == 0.0) continue;
            const double uk = vec_dot(o.coef.data() + k * x.n, x.value.data(), x.n);
            const double vk = vec_dot(o.coef.data() + k * x.n, x.slope.data(), x.n);
            alpha[0] += q.P[k] * uk * uk;
            alpha[1] += 2.0 * q.P[k] * uk * vk;
            beta[0] += q.Q[k] * uk * uk;
            beta[1] += 2.0 * q.Q[k] * uk * vk;
          }
        }
        double ex = 0.0, ec = 0.0, first_a[4] = {}, first_b[4] = {};
        xc_evaluate(f, alpha, beta, ex, ec, first_a, first_b, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, 1, xc_smoothing);
        exc += w[i] * (ex + ec);
        for (int l = 0; l < nl; ++l) {
          l_block& x = blk[l];
          const double* phi = x.value.data();
          const double* dphi = x.slope.data();
          for (int p = 0, pq = 0; p < x.n; ++p)
            for (int q = 0; q <= p; ++q, ++pq) {
              const double vv = phi[p] * phi[q], vd = phi[p] * dphi[q] + dphi[p] * phi[q];
              x.Fa[pq] += w[i] * (first_a[1] * vd + first_a[0] * vv);
              x.Fb[pq] += w[i] * (first_b[1] * vd + first_b[0] * vv);
            }
        }
      }
    } else {
      fit_rhs(rhs);
      packed_solve(metric.data(), c.data(), rhs.data(), ns, 1);
      // Since the coefficients solve metric c = rhs, this is the Coulomb self-energy of the fitted
      // density.
      ej = 0.5 * vec_dot(c.data(), rhs.data(), ns);
      vec_fill(rhs.data(), 0.0, ns);
      for (std::size_t i = 0; i < r.size(); ++i) {
        atom_fit_values(*fit, g.data(), gp.data(), r[i]);
        // The fitted density carries no spin, so each spin gets half of it and the derivatives for
        // one spin suffice.
        double alpha[4] = {0.5 * vec_dot(c.data(), g.data(), ns),
                           0.5 * vec_dot(c.data(), gp.data(), ns), 0.0, 0.0};
        double ex = 0.0, ec = 0.0, first_a[4] = {}, first_b[4] = {};
        xc_evaluate(f, alpha, alpha, ex, ec, first_a, first_b, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, 1, xc_smoothing);
        exc += w[i] * (ex + ec);
        vec_axpy(rhs.data(), g.data(), w[i] * first_a[0], ns);
        vec_axpy(rhs.data(), gp.data(), w[i] * first_a[1], ns);
      }
      // Solving for the projected exchange-correlation potential and adding c lets one contraction
      // with the three-centre integrals give Coulomb and exchange-correlation terms together.
      packed_solve(metric.data(), u.data(), rhs.data(), ns, 1);
      vec_axpy(u.data(), c.data(), 1.0, ns);
      for (l_block& x : blk) {
        const std::int64_t p = atom_packed(x.n);
        vec_copy(x.Fa.data(), x.H.data(), p);
        for (int k = 0; k < ns; ++k) vec_axpy(x.Fa.data(), x.three_centre.data() + k * p, u[k], p);
        x.Fb = x.Fa;
      }
    }
    energy = e1 + ej + exc;

    const double change = energy - previous;
    // Leaves before the orbitals are updated, so the returned ones are those that entered the last
    // density.
    if (std::fabs(change) < energy_tolerance) break;
    // At most 256 orbital updates are made; after that the change is printed and the last energy
    // is still returned.
    if (++pass > pass_limit) {
      std::printf("atom %d: iter %d, dE=%15.10lf\n", z, pass, change);
      break;
    }
    // Rises are counted in total, not in a row: the sixth turns the shift on, and it then stays
    // on.
    if (energy > previous && ++rises > rises_before_shift) shift = level_shift;

    // New orbitals: the coupled Fock matrix in the current orbitals.
    for (int l = 0; l < nl; ++l) {
      l_block& x = blk[l];
      atom_orbitals& o = orbitals[l];
      const atom_occupations& q = occupations[l];
      const int n = x.n;
      if (n == 0) continue;
      transform_packed(x.Fa.data(), o.coef.data(), x.W.data(), n);
      transform_packed(x.Fb.data(), o.coef.data(), x.W.data(), n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
          // Weighting by occupation differences picks the Fock matrix that governs each rotation.
          // For j with P = Q = 1 and i with P = 1, Q = 0, a = 0 and bq = 1 leave Fb alone; a
          // doubly occupied j and an empty i give the mean. Equal occupations, the diagonal
          // included, fall back to those of j.
          double a = q.P[j] - q.P[i], bq = q.Q[j] - q.Q[i];
          if (a == 0.0 && bq == 0.0) a = q.P[j], bq = q.Q[j];
          const double s = a + bq;
          const std::int64_t ij = packed_slot(i, j);
          // The mean also covers two empty orbitals and differences that cancel, where the
          // quotient would divide by zero.
          x.F[ij] = s == 0.0 ? 0.5 * (x.Fa[ij] + x.Fb[ij]) : (a * x.Fa[ij] + bq * x.Fb[ij]) / s;
        }
      // Raising the empty orbitals widens their gap to the occupied ones and so weakens the mixing
      // between them. The shift is taken off the eigenvalues again after the diagonalisation.
      for (int i = 0; i < n; ++i)
        if (q.P[i] + q.Q[i] == 0.0) x.F[packed_slot(i, i)] += shift;
      jacobi(x.F.data(), o.coef.data(), o.e.data(), n, n);
      for (int i = 0; i < n; ++i)
        if (q.P[i] + q.Q[i] == 0.0) o.e[i] -= shift;
    }
  }

  if (fit) {
    // Refits from the last damped density, since the four-index route never solves for c inside
    // the loop.
    fit_rhs(rhs);
    packed_solve(metric.data(), c.data(), rhs.data(), ns, 1);
    vec_copy(fit_coefficients, c.data(), ns);
  }
  return energy;
}

} // namespace molvane
