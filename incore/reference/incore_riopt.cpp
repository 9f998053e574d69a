/*
 * Maximises the fitted orbital-pair self-repulsions over the logarithms of the fitting exponents.
 * The evaluator keeps pointers to the exponents inside the fitting basis record, so changing one
 * through exponent(k) changes the integrals of the next evaluate(). The driver takes orbitals from
 * a Hartree-Fock run, computes the exact values once, then builds a Hessian from shifted gradients
 * in each iteration and steps along its eigenvectors. The final report reads arrays left by the
 * latest evaluate(), so the order of evaluations and exponent changes matters.
 */
#include "incore/reference/incore_riopt.h"

#include "chem/basis_params.h"
#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "incore/reference/incore_rimp2.h"
#include "incore/reference/incore_run.h"
#include "incore/reference/incore_scf.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/two_electron/eri_incore.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/ri3c_direct.h"
#include "integrals/two_electron/ri3c_incore.h"
#include "linalg/jacobi.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "scf/guess.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double threshold = 1e-16;
// Negative because F is maximised: two equal exponents cost the full 1e-4, a ratio of 10 only
// about 5e-7.
constexpr double penalty_weight = -1e-4;
constexpr double difference_step = 1e-4; // in ln(alpha)
// Also in ln(alpha): an exponent moved by 0.25 is multiplied by exp(0.25), about 1.28.
constexpr double trust_radius = 0.25;
constexpr double converged_step = 1e-7;
constexpr int max_iterations = 32;

// The frozen core of the products: entry (0, 0) gathers the core orbitals' (k, k) entries (the
// core density as one object), the other entries of a core orbital and the core partners of the
// other orbitals are cleared. X has M values per entry (i mo + j).
void core_treatment(double* X, int no, int mo, int nc, int m) {
  if (nc == 0) return;
  // The core entries must be gathered before the loop below clears them. With nc = 2 and no = mo =
  // 3, only (0, 0), now the sum of (0, 0) and (1, 1), and (2, 2) survive.
  for (int k = 1; k < nc; ++k) vec_axpy(X, X + (i64{k} * mo + k) * m, 1.0, m);
  for (int i = 0; i < no; ++i)
    for (int j = 0; j < mo; ++j)
      if ((i < nc && (i != 0 || j != 0)) || (i >= nc && j < nc))
        vec_fill(X + (i64{i} * mo + j) * m, 0.0, m);
}

} // namespace

void rihf_fit_density_weights(const double* d, double* P, const double* Cocc, const double* Call,
                              int n, int no, int mo, int m) {
  mem_array<double> D(i64{mo} * no), X(i64{n} * no), G(i64{n} * n);
  for (int q = 0; q < m; ++q) {
    for (int i = 0; i < no; ++i)
      for (int j = 0; j < mo; ++j) D[i64{i} * mo + j] = d[(i64{i} * mo + j) * m + q];
    mat_mult_serial(Call, D.data(), X.data(), n, mo, no, mode_dense, mode_dense, mode_dense, 1.0,
                    0.0);
    mat_mult_serial(X.data(), Cocc, G.data(), n, no, n, mode_dense, mode_transposed, mode_dense,
                    1.0, 0.0);
    // Folds the unsymmetric G into packed form: an off-diagonal slot stands for both (a, b) and
    // (b, a) and takes the sum of the two, a diagonal slot stands for one element.
    for (int a = 0; a < n; ++a)
      for (int b = 0; b <= a; ++b)
        P[packed_slot(a, b) * m + q] =
            a == b ? G[i64{a} * n + a] : G[i64{b} * n + a] + G[i64{a} * n + b];
  }
}

double rihf_fit_exponent_penalty(const basis_record& fit, double* gradient, double w) {
  double total = 0;
  i64 slot = 0;
  for (int a = 0; a < fit.atoms; ++a) {
    const basis_atom_block& b = *fit.atom_block[a];
    for (int i = 0; i < b.na; ++i)
      for (int j = 0; j < i; ++j) {
        // The derivative of w exp(-r^2) is -f/alpha_j for one exponent and +f/alpha_i for the
        // other. For alpha_j = 2, alpha_i = 1 and w = 1, r = 0.693 and f = 0.857, so the slots
        // receive -0.429 and +0.857. Scaling both exponents alike leaves the penalty unchanged.
        const double r = std::log(b.exponent[j] / b.exponent[i]), e = std::exp(-r * r);
        const double f = 2 * w * r * e;
        total += w * e;
        gradient[slot + j] -= f / b.exponent[j];
        gradient[slot + i] += f / b.exponent[i];
      }
    // Slots advance by the exponents of the whole atom, which keeps this index in step with the
    // accumulator; pairs are formed within one atom block only.
    slot += b.na;
  }
  return total;
}

// The arrays are sized in the initialiser list from n_, m_ and T_, so the class must go on
// declaring those members before the arrays that use them.
rihf_fit_evaluator::rihf_fit_evaluator(const basis_record& basis, basis_record& fit,
                                       const double* C, int no, int mo, int nc)
    : basis_(basis), fit_(fit), C_(C), n_(basis.nbasis), no_(no), mo_(mo), nc_(nc), m_(fit.nbasis),
      V_(packed_size(m_)), U_(i64{m_} * m_), w_(m_), B_(packed_size(n_) * m_),
      T_(i64{no} * mo * m_), d_(T_.size()), dw_(T_.size()), W2_(packed_size(m_)),
      P_(packed_size(n_) * m_), dexp_(ri3c_incore_exponent_count(fit)),
      dcoef_(ri3c_incore_coefficient_count(fit)) {
  // The first call, with null pointers, only supplies the counts that size the two vectors; the
  // second fills them with pointers to the parameters and to their accumulator entries.
  const basis_parameter_counts counts =
      basis_count_functions(fit, nullptr, nullptr, nullptr, nullptr);
  std::vector<double*> parameters(counts.parameters), work(counts.parameters);
  basis_count_functions(fit, dexp_.data(), dcoef_.data(), parameters.data(), work.data());
  // Only the leading entries, the exponents, become variables. Subtracting the start of dexp_
  // turns each accumulator pointer into a slot number.
  for (int k = 0; k < counts.primitives; ++k) {
    exponent_.push_back(parameters[k]);
    slot_.push_back(static_cast<int>(work[k] - dexp_.data()));
  }
}

double rihf_fit_evaluator::evaluate(double* g) {
  const int m = m_;
  const i64 entries = i64{no_} * mo_;
  fit2c_metric(fit_, V_.data());
  ri3c_direct_rihf(basis_, fit_, B_.data(), threshold);
  // d = V^-1 T by the LDL^T factor of V (smoother in the exponents than an explicit inverse:
  // the differences of F stay clean); the metric's eigenvalues for the report.
  vec_copy(U_.data(), V_.data(), packed_size(m));
  // U_ serves twice: as the factor of V until packed_solve has run, then as the eigenvector array
  // of jacobi. The solve must therefore come before the diagonalisation.
  packed_factor(U_.data(), m);
  // C_ is passed for both orbital sets with mo_ as the second count, so the second index runs over
  // the first mo_ orbitals, occupied ones included.
  incore_ri3c_mo_transform(T_.data(), B_.data(), C_, C_, n_, no_, mo_, m);
  core_treatment(T_.data(), no_, mo_, nc_, m);
  packed_solve(U_.data(), d_.data(), T_.data(), m, static_cast<int>(entries));
  jacobi(V_.data(), U_.data(), w_.data(), m, 0);
  vmin_ = *std::min_element(w_.begin(), w_.end());
  vmax_ = *std::max_element(w_.begin(), w_.end());
  // Written as a negated comparison so that a NaN in vmin_ stops the run as well.
  if (!(vmin_ > 0))
    mp_fatal("\n the fit metric is not positive definite (smallest eigenvalue %.3e): the fitting "
             "basis has become linearly dependent\n",
             vmin_);
  fitted_ = 0.5 * vec_dot(T_.data(), d_.data(), entries * m);
  // dF = sum d^T dT - 1/2 sum d^T dV d. The core entry (0, 0) is the sum of the core (k, k)
  // products: each of them takes its weight.
  vec_copy(dw_.data(), d_.data(), entries * m);
  // core_treatment left these (k, k) entries zero. The weights go into the copy dw_ because the
  // metric term below needs d_ with the core counted once; spread in d_, it would enter nc_ times.
  for (int k = 1; k < nc_; ++k) vec_copy(dw_.data() + (i64{k} * mo_ + k) * m, d_.data(), m);
  mat_mult_serial(d_.data(), d_.data(), W2_.data(), m, static_cast<int>(entries), m, mode_dense,
                  mode_transposed, mode_packed, -0.5, 0.0);
  rihf_fit_density_weights(dw_.data(), P_.data(), C_, C_, n_, no_, mo_, m);
  // The metric term, the three-index term and the penalty all accumulate into the same exponent
  // array, so it has to start from zero in each evaluation.
  vec_fill(dexp_.data(), 0.0, dexp_.size());
  vec_fill(dcoef_.data(), 0.0, dcoef_.size());
  ri3c_incore_rihf_metric(fit_, W2_.data(), dexp_.data(), dcoef_.data());
  ri3c_incore_rihf(basis_, fit_, P_.data(), dexp_.data(), dcoef_.data(), threshold);
  penalty_ = rihf_fit_exponent_penalty(fit_, dexp_.data(), penalty_weight);
  // Chain rule for x = ln(alpha): dF/dx = alpha dF/dalpha, so alpha = 2 with derivative 0.3 gives
  // 0.6.
  for (int k = 0; k < variables(); ++k) g[k] = *exponent_[k] * dexp_[slot_[k]];
  return fitted_ + penalty_;
}

void rihf_fit_basis_optimize() {
  incore_single_process("The task RIOPT");
  if (!dic_exists(rec::basis2))
    mp_fatal("\n task RIOPT needs a fitting basis: give the basis file a basis2 group\n");
  // The Hartree-Fock orbitals of the in-core path.
  char saved[64] = {};
  // The theory record is switched to HF just for the orbital run and put back afterwards, since
  // the choice of mo and nc below depends on the caller's theory.
  dic_get_array(rec::theory, std::span<char>(saved, 64));
  char hf[64] = {'H', 'F'};
  dic_put_array(rec::theory, std::span<const char>(hf, 64));
  guess_initial();
  incore_run();
  dic_put_array(rec::theory, std::span<const char>(saved, 64));
  // The record is a fixed field of 64 characters that may lack a terminator, hence the bounded
  // length.
  const std::string theory(saved, strnlen(saved, 64));

  pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const int n = basis->nbasis, m = fit->nbasis, no = dic_get_first(rec::na);
  const int mo = theory == "RIHF" ? no : n;
  const int nc = theory == "DFT" ? std::min(int{dic_get_first(rec::ncore)}, no) : 0;
  mem_array<double> C(i64{n} * n), t(i64{no} * mo);
  dic_read_at(rec::orbitals_ca, 0, std::span<double>(C.data(), C.size()));

  // The exact (ij|ij) from the in-core list.
  vec_fill(t.data(), 0.0, t.size());
  {
    const i64 pairs = packed_size(n);
    mem_array<double> list(packed_size(pairs)), half(i64{n} * pairs), v(i64{n} * n);
    eri_incore_all(*basis, std::span<double>(list.data(), list.size()), threshold);
    // Starting i and j at nc leaves the core rows and columns of t at zero, the same entries that
    // core_treatment clears in the fitted products.
    for (int i = nc; i < no; ++i) {
      const double* ci = C.data() + i64{i} * n;
      eri_list_half_transform(half.data(), ci, list.data(), n, 1);
      // v[x n + y] = sum_z (yz|xi) c_i(z) = (yi|xi).
      for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y) {
          double s = 0;
          for (int z = 0; z < n; ++z)
            s += half[i64{x} * pairs + packed_slot(std::max(y, z), std::min(y, z))] * ci[z];
          v[i64{x} * n + y] = s;
        }
      for (int j = nc; j < mo; ++j) {
        const double* cj = C.data() + i64{j} * n;
        double s = 0;
        for (int x = 0; x < n; ++x) s += cj[x] * vec_dot(v.data() + i64{x} * n, cj, n);
        t[i64{i} * mo + j] = s;
      }
    }
    if (nc > 0) {
      // (Dc|Dc) of the core density: 1/2 tr(J Dc) with J the Coulomb matrix of 2 Dc.
      mem_array<double> Dc(pairs), J(pairs), K(pairs);
      mat_mult_serial(C.data(), C.data(), Dc.data(), n, nc, n, mode_dense, mode_transposed,
                      mode_packed, 1.0, 0.0);
      incore_coulomb_exchange(J.data(), K.data(), Dc.data(), list.data(), n);
      double s = 0;
      // The packed sum counts an off-diagonal element twice to give the full trace. For a single
      // core orbital t[0] becomes its ordinary (00|00).
      for (int a = 0; a < n; ++a)
        for (int b = 0; b <= a; ++b)
          s += (a == b ? 1.0 : 2.0) * J[packed_slot(a, b)] * Dc[packed_slot(a, b)];
      t[0] = 0.5 * s;
    }
  }
  // Carries the same factor 1/2 as fitted_sum(), so the two can be subtracted directly.
  const double exact = 0.5 * vec_sum(t.data(), t.size());
  std::printf("(ij|ij):\n");
  print_matrix(t.data(), mo, no);

  // The evaluator keeps references to both basis records and the bare pointer to C, which must
  // outlive it.
  rihf_fit_evaluator f(*basis, *fit, C.data(), no, mo, nc);
  const int nx = f.variables();
  for (int k = 0; k < nx; ++k) std::printf("x=%12.6lf\n", f.exponent(k));
  mem_array<double> g(nx), G(i64{nx} * nx), H(packed_size(nx)), Q(i64{nx} * nx), lambda(nx), gq(nx),
      y(nx), x(nx);
  bool converged = false;
  for (int iter = 0; iter < max_iterations && !converged; ++iter) {
    for (int k = 0; k < nx; ++k) {
      // Each exponent is shifted alone and scaled back before the next one; row k of G receives
      // the gradient at that shifted point.
      f.exponent(k) *= std::exp(difference_step);
      f.evaluate(G.data() + i64{k} * nx);
      f.exponent(k) *= std::exp(-difference_step);
    }
    // The unshifted evaluation comes last, so that T, d, the penalty and the metric eigenvalues
    // held by f belong to the current exponents and not to a shifted set.
    const double F = f.evaluate(g.data());
    double gmax = 0;
    for (int k = 0; k < nx; ++k) gmax = std::max(gmax, std::fabs(g[k]));
    // Maximise F: the step of the model of -F with the Hessian -H.
    for (int k = 0; k < nx; ++k)
      for (int l = 0; l <= k; ++l)
        H[packed_slot(k, l)] = -(G[i64{k} * nx + l] - g[l]) / difference_step;
    // With the sign reversed, a maximum of F shows positive eigenvalues here; the gradient
    // projected on the eigenvectors below is negated to match.
    jacobi(H.data(), Q.data(), lambda.data(), nx, 0);
    for (int k = 0; k < nx; ++k) gq[k] = -vec_dot(Q.data() + i64{k} * nx, g.data(), nx);
    double shift = 0, predicted = 0;
    level_shift_step(y.data(), gq.data(), lambda.data(), &shift, &predicted, trust_radius, nx);
    vec_fill(x.data(), 0.0, nx);
    // y holds the step along the eigenvectors; this sum turns it back into changes of the separate
    // ln(alpha).
    for (int k = 0; k < nx; ++k) vec_axpy(x.data(), Q.data() + i64{k} * nx, y[k], nx);
    double dmax = 0;
    for (int k = 0; k < nx; ++k) dmax = std::max(dmax, std::fabs(x[k]));
    std::printf("iter=%3d E=%15.12lf dE=%15.12lf g=%15.12lf d=%15.12lf e=%11.8lf\n", iter,
                F - exact - f.penalty(), predicted, gmax, dmax, f.penalty());
    std::fflush(stdout);
    // On convergence the small last step is not applied, so the exponents still match the arrays
    // of the last evaluation.
    if (dmax < converged_step) {
      std::printf("\n CONVERGED!\n");
      converged = true;
    } else {
      // Multiplying by exp(x) keeps an exponent positive whatever the sign of the step: x = -0.1
      // scales it by 0.905.
      for (int k = 0; k < nx; ++k) f.exponent(k) *= std::exp(x[k]);
    }
  }
  if (!converged) {
    // The arrays of the last evaluation belong to the exponents before the last step.
    for (int k = 0; k < nx; ++k) f.exponent(k) *= std::exp(-x[k]);
    std::printf("\n no convergence in %d iterations: the fitting basis of the last evaluation "
                "follows\n",
                max_iterations);
  }
  std::printf(" vmin=%8.1e, vmax=%8.1e, vmin/vmax=%8.1e\n", f.vmin(), f.vmax(),
              f.vmin() / f.vmax());
  // Turns the exact values into exact minus fitted, the opposite sign to the E of the iteration
  // lines.
  for (i64 e = 0; e < i64{no} * mo; ++e) t[e] -= vec_dot(f.T() + e * m, f.d() + e * m, m);
  std::printf("(ij|ij):\n");
  print_matrix(t.data(), mo, no);
  {
    mem_array<double> S2(packed_size(m)), norm(m), block(i64{m} * mo);
    int1e_overlap(*fit, S2.data(), threshold);
    // Scales the coefficients to normalised fitting functions: a self-overlap of 4 gives the
    // factor 2, and a coefficient of 0.5 is printed as 1.0.
    for (int q = 0; q < m; ++q) norm[q] = std::sqrt(S2[packed_slot(q, q)]);
    std::printf("D:\n");
    for (int i = 0; i < no; ++i) {
      for (int j = 0; j < mo; ++j)
        vec_mul(block.data() + i64{j} * m, f.d() + (i64{i} * mo + j) * m, norm.data(), m);
      // The number printed is the occupied orbital i; the columns of the block run over its mo
      // partners.
      std::printf("j=%2d\n", i);
      print_matrix(block.data(), m, mo);
    }
  }
  std::printf("\n");
  // These belong to the negated Hessian of the last iteration, in the variables ln(alpha).
  print_vectors(Q.data(), lambda.data(), nx, nx);
  basis_print(*mol, *fit, 0);
}

} // namespace molvane
