#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/dhf_ri.h"
#include "scf/dhf_ri_run.h"

#include <cstdio>
#include <optional>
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

// G = J - K of the density of the first nocc vectors onto node 0: the nodes' shares of J and of
// -K summed once. The exchange's set-up (`exchange`) is made in the first pass, which creates
// the occupied records.
void fitted_fock(const cdouble* C, const double* v_inverse, int nocc, int nfit,
                 const dhf_ri_units& units, std::optional<dhf_ri_exchange>& exchange, cdouble* G,
                 const cdouble* held) {
  const i64 p = packed_size(units.n);
  // The fit projection of D comes with the occupied transformation (one pass over the record).
  start(timer_occupied);
  std::vector<double> v(nfit), d(nfit); // v given on every node
  dhf_transform_occupied("Imon", "Rmon", "Imnn", "Vmnn", C, 0, nocc, v.data(), held);
  stop(timer_occupied);
  start(timer_coulomb);
  if (mp_master()) mat_vec(v_inverse, v.data(), d.data(), nfit, nfit, mode_packed, 1.0, 0.0);
  mp_bcast(d.data(), nfit);
  std::vector<cdouble> g(static_cast<std::size_t>(p), 0.0);
  dhf_fit_coulomb_part(units, "Vmnn", d.data(), g.data(), held);
  stop(timer_coulomb);
  start(timer_exchange);
  if (!exchange) exchange = dhf_fit_exchange_setup("Imon", v_inverse, nocc);
  dhf_fit_exchange_part(*exchange, "Rmon", g.data());
  mp(g.data(), 2 * p, mp_double, 0, '+');
  if (mp_master()) vec_copy_complex(G, g.data(), p);
  stop(timer_exchange);
}

} // namespace

dhf_scf_result dhf_scf_ri(const dhf_scf_settings& s, const cdouble* S, const cdouble* H,
                          const double* v_inverse, int nfit, cdouble* C, double* e, cdouble* D,
                          cdouble* F) {
  for (const char* t : {timer_coulomb, timer_occupied, timer_pairs, timer_exchange, timer_scf})
    timer(t, '0');
  timer(timer_scf, '-');
  // Every iteration reads this node's three-index record twice: from memory when the pool holds
  // it with as much again left (for the exchange's batches).
  const dhf_ri_units units = dhf_ri_read_units("Imnn", false);
  const i64 values = units.values();
  const bool hold = values > 0 && 32 * values <= mem_available();
  mem_array<cdouble> held(hold ? values : 0);
  if (hold) dic_read("Vmnn", 0, held.data(), 16 * values);
  std::optional<dhf_ri_exchange> exchange;
  const dhf_scf_result result =
      dhf_scf_iterate(s, S, H, C, e, D, F, [&](const cdouble* Cm, const cdouble*, cdouble* G) {
        fitted_fock(Cm, v_inverse, s.nocc, nfit, units, exchange, G, hold ? held.data() : nullptr);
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
