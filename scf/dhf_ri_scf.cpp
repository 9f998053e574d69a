#include "linalg/matvec.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/dhf_ri.h"
#include "scf/dhf_ri_run.h"

#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_coulomb = "Coulomb Matrix";
constexpr const char* timer_occupied = "Transformation (m|nn) -> (m|no)";
constexpr const char* timer_pairs = "Transformation (m|no) -> (m|oo)";
constexpr const char* timer_exchange = "Exchange Matrix";
constexpr const char* timer_scf = "SCF Equations";
constexpr double step_bound = 0.125;
constexpr double smallest_gap = 0.25;

// J and -K of the density of the first nocc vectors: J into `J`, -K into `K` (node 0).
void fitted_fock(const cdouble* C, const cdouble* D, const double* v_inverse, int nocc, int nfit,
                 cdouble* J, cdouble* K) {
  timer(timer_coulomb, '-');
  std::vector<double> v(mp_master() ? nfit : 0), d(mp_master() ? nfit : 0);
  dhf_fit_projection("Imnn", "Vmnn", D, v.data());
  if (mp_master()) mat_vec(v_inverse, v.data(), d.data(), nfit, nfit, mode_packed, 1.0, 0.0);
  dhf_fit_coulomb("Imnn", "Vmnn", d.data(), J);
  timer(timer_coulomb, '+');
  timer(timer_occupied, '-');
  dhf_transform_occupied("Imon", "Rmon", "Imnn", "Vmnn", C, 0, nocc);
  timer(timer_occupied, '+');
  timer(timer_exchange, '-');
  dhf_fit_exchange("Imon", "Rmon", v_inverse, nocc, K);
  timer(timer_exchange, '+');
}

} // namespace

dhf_scf_result dhf_scf_ri(const dhf_scf_settings& s, const cdouble* S, const cdouble* H,
                          const double* v_inverse, int nfit, cdouble* C, double* e, cdouble* D,
                          cdouble* F) {
  const bool master = mp_master();
  const int n = s.n, nocc = s.nocc, nv = n - nocc;
  for (const char* t : {timer_coulomb, timer_occupied, timer_pairs, timer_exchange, timer_scf})
    timer(t, '0');
  timer(timer_scf, '-');
  if (master) std::printf("\n HF: No=%d N=%d\n", nocc, n);
  dhf_qn_state q(master ? i64{nv} * nocc : 0, master ? s.limit : 0);
  mem_array<cdouble> J(master ? packed_size(n) : 0);
  if (master) orthonormalize_metric_complex(S, C, n);

  dhf_scf_result result;
  int last = s.limit <= 1 ? 1 : 0;
  bool every_pass = false;
  for (int it = 0; it < s.limit; ++it) {
    if (master) dhf_density(C, D, n, nocc);
    fitted_fock(C, D, v_inverse, nocc, nfit, J.data(), F);
    if (master) {
      const double e1 = mat_trace_product_complex(H, D, n);
      const double ej = mat_trace_product_complex(J.data(), D, n);
      const double ek = mat_trace_product_complex(F, D, n);
      result.energy = s.enuc + e1 + 0.5 * ej + 0.5 * ek;
      for (i64 k = 0; k < packed_size(n); ++k) F[k] += J[k] + H[k];
      if (it == 0 || last != 0 || every_pass) {
        dhf_subspace_canonicalise(F, C, e, n, 0, nocc);
        dhf_subspace_canonicalise(F, C, e, n, nocc, nv);
        every_pass = nv > 0 && e[nocc] < dhf_negative_energy_bound();
        dhf_scf_preconditioner(q.a.data(), e, smallest_gap, n, nocc);
        q.npairs = 0;
      }
      result.gradient = dhf_scf_gradient(F, C, q.g.data(), n, nocc);
      const double x = dhf_scf_step(q, it != 0 && q.count > 0 && !every_pass, step_bound);
      std::printf(" it=%2d: E=%20.12lf g=%10.8lf x=%10.8lf\n", it, result.energy, result.gradient,
                  x);
      std::fflush(stdout);
    }
    if (last != 0) break;
    if (master) {
      dhf_rotate_vectors(C, q.step.data(), n, nocc);
      if (it + 2 == s.limit) last = 1;
      if (result.gradient <= s.convergence) {
        last = 1;
        result.converged = true;
        std::printf(" converged!\n");
      }
    }
    mp(&last, 1, mp_int, 0, 'b');
  }
  if (master && !result.converged) std::printf(" no convergence!\n");
  dic_free("Rmon");
  dic_free("Imon");
  timer(timer_scf, '+');
  for (const char* t : {timer_coulomb, timer_occupied, timer_pairs, timer_exchange, timer_scf})
    timer(t, 'r');
  return result;
}

} // namespace molvane
