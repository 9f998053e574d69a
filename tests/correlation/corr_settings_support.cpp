/*
 * Writes one corr_settings record into the store field by field under the rec keys, so that code
 * reading its settings from there can run without the set-up. Only node 0 stores anything, through
 * dic_put for single values and dic_put_array for pairs and longer arrays.
 */
#include "tests/correlation/corr_settings_support.h"

#include "chem/records.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <array>
#include <cstring>

namespace molvane::testing {

void put_corr_settings(const corr_settings& s, std::span<const std::int32_t> first_functions) {
  if (!mp_master()) return;
  using i32 = std::int32_t;
  const auto pair = [](i32 a, i32 b) { return std::array<i32, 2>{a, b}; };
  char theory[64] = {};
  // At most 63 characters are copied into the zeroed buffer, so the text stays zero-terminated;
  // all 64 are stored whatever the keyword's length.
  std::strncpy(theory, s.keyword.c_str(), sizeof theory - 1);
  dic_put(rec::derivative, s.derivative);
  dic_put_array(rec::theory, std::span<const char>(theory, 64));
  dic_put(rec::four, s.four);
  dic_put_array(rec::state, pair(s.ie, s.ne));
  dic_put_array(rec::necp, pair(s.necp, 0));
  dic_put_array(rec::natom, pair(s.natom, s.natom1));
  dic_put(rec::dual, s.dual);
  dic_put(rec::nbasis, s.nbasis);
  dic_put(rec::nbasis1, s.nbasis1);
  dic_put_array(rec::na, pair(s.na, s.na1));
  dic_put_array(rec::nb, pair(s.nb, s.nb1));
  dic_put_array(rec::ncore, pair(s.ncore, s.ncore1));
  dic_put_array(rec::nactive, pair(s.nactive, 0));
  dic_put(rec::restrict, s.restrict);
  dic_put(rec::nfit, s.nfit);
  dic_put_array(rec::field, s.field);
  dic_put_array(rec::convergence, s.conv);
  dic_put_array(rec::iterations, pair(s.iterations, 0));
  dic_put(rec::scf_procedure, s.scf_procedure);
  dic_put(rec::v_typ, s.v_typ);
  dic_put(rec::v_alg, s.v_alg);
  dic_put(rec::direct, s.direct);
  dic_put_array(rec::cutij, s.cutij);
  dic_put(rec::ricut, s.ricut);
  dic_put(rec::magnetic, s.magnetic);
  dic_put(rec::ci_niter, s.ci_niter);
  dic_put_array(rec::ci_ndiis, pair(s.ci_ndiis[0], s.ci_ndiis[1]));
  dic_put(rec::ci_v4, s.ci_v4);
  dic_put(rec::ci_ecut, s.ci_ecut);
  dic_put_array(rec::n_basis, first_functions);
}

} // namespace molvane::testing
