#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/dhf_ri.h"
#include "scf/dhf_ri_run.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_coulomb = "Coulomb Matrix";
constexpr const char* timer_occupied = "Transformation (m|nn) -> (m|no)";
constexpr const char* timer_pairs = "Transformation (m|no) -> (m|oo)";
constexpr const char* timer_exchange = "Exchange Matrix";
constexpr const char* timer_scf = "SCF Equations";

// Starts or stops one step's timer without the sum of the nodes' times that timer() makes (a
// message per call): the steps run every iteration.
void start(std::string_view name) {
  timers_start({&name, 1});
}
void stop(std::string_view name) {
  timers_stop({&name, 1});
}

// J and -K of the density of the first nocc vectors: J into `J`, -K into `K` (node 0).
void fitted_fock(const cdouble* C, const double* v_inverse, int nocc, int nfit, cdouble* J,
                 cdouble* K, const cdouble* held) {
  // The fit projection of D comes with the occupied transformation (one pass over the record).
  start(timer_occupied);
  std::vector<double> v(nfit), d(mp_master() ? nfit : 0); // v given on every node
  dhf_transform_occupied("Imon", "Rmon", "Imnn", "Vmnn", C, 0, nocc, v.data(), held);
  stop(timer_occupied);
  start(timer_coulomb);
  if (mp_master()) mat_vec(v_inverse, v.data(), d.data(), nfit, nfit, mode_packed, 1.0, 0.0);
  dhf_fit_coulomb("Imnn", "Vmnn", d.data(), J, held);
  stop(timer_coulomb);
  start(timer_exchange);
  dhf_fit_exchange("Imon", "Rmon", v_inverse, nocc, K);
  stop(timer_exchange);
}

} // namespace

dhf_scf_result dhf_scf_ri(const dhf_scf_settings& s, const cdouble* S, const cdouble* H,
                          const double* v_inverse, int nfit, cdouble* C, double* e, cdouble* D,
                          cdouble* F) {
  for (const char* t : {timer_coulomb, timer_occupied, timer_pairs, timer_exchange, timer_scf})
    timer(t, '0');
  timer(timer_scf, '-');
  mem_array<cdouble> J(mp_master() ? packed_size(s.n) : 0);
  // Every iteration reads this node's three-index record twice: from memory when the pool holds
  // it with as much again left (for the exchange's batches).
  const i64 values = dhf_ri_read_units("Imnn", false).values();
  const bool hold = values > 0 && 32 * values <= mem_available();
  mem_array<cdouble> held(hold ? values : 0);
  if (hold) dic_read("Vmnn", 0, held.data(), 16 * values);
  const dhf_scf_result result =
      dhf_scf_iterate(s, S, H, C, e, D, F, [&](const cdouble* Cm, const cdouble*, cdouble* G) {
        fitted_fock(Cm, v_inverse, s.nocc, nfit, J.data(), G, hold ? held.data() : nullptr);
        if (mp_master())
          for (i64 k = 0; k < packed_size(s.n); ++k) G[k] += J[k];
      });
  if (dic_exists("Imon") != 0) { // made in the first pass
    dic_free("Rmon");
    dic_free("Imon");
  }
  timer(timer_scf, '+');
  for (const char* t : {timer_coulomb, timer_occupied, timer_pairs, timer_exchange, timer_scf})
    timer(t, 'r');
  return result;
}

} // namespace molvane
