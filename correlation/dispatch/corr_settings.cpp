/*
 * Gathers the run settings that the correlation code works from and sorts the theory keyword into
 * numeric classes. Node 0 alone touches the records; it packs scalars into flat arrays, and three
 * broadcasts of data plus a small fourth one carry them to the other nodes, which unpack them into
 * the same struct. The classification then works on that struct alone, so each node reaches the
 * same result without messages. It relies on the keyword, electron counts and thresholds being
 * filled first, and it changes some of them in place.
 */
#include "correlation/dispatch/corr_settings.h"

#include "chem/records.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>

namespace molvane {
namespace {

// Compares whole words, case included: "RIMP2" does not match an entry "MP2".
bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Conventional correlated methods: level 4 and an SCF threshold a hundred times tighter.
constexpr std::string_view scaled_keywords[] = {
    "CID_OLD", "CCD_OLD",  "MP3",      "MP4D", "MP4DQ", "MP4SDQ", "MP4SDTQ", "PT4SDQ",
    "PT4SDTQ", "CCD&MP2",  "LCCD+MP2", "CID",  "CC2",   "CCD",    "CCD4S",   "CCD4ST",
    "CCSD4T",  "CCSD4T#1", "CCSD4T#2", "CISD", "CISDI", "CCSDI",  "CCSD",    "CCSDSD",
    "CC0D",    "MP2S",     "OCID",     "GCI",  "MRCISD"};
// Their density-fitted forms: level 4, threshold unchanged.
constexpr std::string_view fitted_keywords[] = {"RIMP3",  "RIMP4D",  "RIMP4DQ", "RIMP4SDQ",
                                                "RIMP4",  "RICID",   "RICCD",   "RICISD",
                                                "RICCSD", "RICCSDSD"};

} // namespace

// Every node has to enter this together, since the broadcasts below pair up by order and length.
corr_settings corr_read_settings() {
  corr_settings s;
  char theory[64] = {};
  int ints[25] = {};
  double reals[7] = {};
  if (mp_master()) {
    s.derivative = dic_get(rec::derivative);
    dic_get_array(rec::theory, std::span<char>(theory, 64));
    s.four = dic_get(rec::four);
    std::int32_t pair[2];
    dic_get_array(rec::state, pair);
    s.ie = pair[0], s.ne = pair[1];
    s.necp = dic_get_first(rec::necp);
    dic_get_array(rec::natom, pair);
    s.natom = pair[0], s.natom1 = pair[1];
    s.dual = dic_get(rec::dual);
    s.nbasis = dic_get(rec::nbasis);
    s.nbasis1 = dic_get(rec::nbasis1);
    dic_get_array(rec::na, pair);
    s.na = pair[0], s.na1 = pair[1];
    dic_get_array(rec::nb, pair);
    s.nb = pair[0], s.nb1 = pair[1];
    dic_get_array(rec::ncore, pair);
    s.ncore = pair[0], s.ncore1 = pair[1];
    s.nactive = dic_get_first(rec::nactive);
    s.restrict = dic_get(rec::restrict);
    s.nfit = dic_get(rec::nfit);
    dic_get_array(rec::field, s.field);
    s.conv[0] = dic_get_first(rec::convergence);
    s.conv[1] = s.conv[0];
    s.iterations = dic_get_first(rec::iterations);
    s.scf_procedure = dic_get(rec::scf_procedure);
    s.v_typ = dic_get(rec::v_typ);
    s.v_alg = dic_get(rec::v_alg);
    s.direct = dic_get(rec::direct);
    dic_get_array(rec::cutij, s.cutij);
    s.ricut = dic_get(rec::ricut);
    s.magnetic = dic_get(rec::magnetic);
    s.ci_niter = dic_get(rec::ci_niter);
    dic_get_array(rec::ci_ndiis, pair);
    s.ci_ndiis[0] = pair[0], s.ci_ndiis[1] = pair[1];
    s.ci_v4 = dic_get(rec::ci_v4);
    s.ci_ecut = dic_get(rec::ci_ecut);
    std::int32_t first = 0;
    // The offset is `s.natom1`, so the atom counts must have been read before this point.
    dic_read_at(rec::n_basis, s.natom1, std::span<std::int32_t>(&first, 1));
    s.nbasf = first;
    if (dic_exists(rec::task.name)) {
      char task[64] = {};
      dic_get_array(rec::task, std::span<char>(task, 64));
      // The length is capped at 64 because a name filling the buffer has no terminating zero.
      s.energy_task = std::string_view(task, strnlen(task, 64)) == "ENERGY" ? 1 : 0;
    }

    // The order here must match `targets` below entry by entry; a field added to or moved in only
    // one list would land in the wrong member on the other nodes.
    const int values[25] = {s.derivative, s.four,     s.ie,     s.ne,         s.necp,
                            s.natom,      s.dual,     s.nbasis, s.nbasis1,    s.na,
                            s.nb,         s.ncore,    s.na1,    s.nb1,        s.ncore1,
                            s.nactive,    s.restrict, s.nfit,   s.iterations, s.scf_procedure,
                            s.v_typ,      s.v_alg,    s.direct, s.magnetic,   s.ci_niter};
    std::copy(values, values + 25, ints);
    // The seventh slot is padding and is not unpacked.
    const double r[7] = {s.conv[0], s.conv[1], s.cutij[0], s.cutij[1], s.ricut, s.ci_ecut, 0};
    std::copy(r, r + 7, reals);
  }
  mp_bcast(theory, 64);
  mp_bcast(ints, 25);
  mp_bcast(reals, 7);
  // Built on every node, but outside node 0 it holds only defaults until the broadcast overwrites
  // it.
  int more[5] = {s.ci_ndiis[0], s.ci_ndiis[1], s.ci_v4, s.nbasf, s.energy_task};
  mp_bcast(more, 5);
  if (!mp_master()) {
    int* const targets[25] = {
        &s.derivative, &s.four,     &s.ie,     &s.ne,         &s.necp,
        &s.natom,      &s.dual,     &s.nbasis, &s.nbasis1,    &s.na,
        &s.nb,         &s.ncore,    &s.na1,    &s.nb1,        &s.ncore1,
        &s.nactive,    &s.restrict, &s.nfit,   &s.iterations, &s.scf_procedure,
        &s.v_typ,      &s.v_alg,    &s.direct, &s.magnetic,   &s.ci_niter};
    for (int k = 0; k < 25; ++k) *targets[k] = ints[k];
    s.conv[0] = reals[0], s.conv[1] = reals[1], s.cutij[0] = reals[2], s.cutij[1] = reals[3];
    s.ricut = reals[4], s.ci_ecut = reals[5];
    s.ci_ndiis[0] = more[0], s.ci_ndiis[1] = more[1], s.ci_v4 = more[2], s.nbasf = more[3];
    s.energy_task = more[4];
    s.natom1 = 0;
  }
  s.keyword.assign(theory, strnlen(theory, 64));
  return s;
}

// Call it once per reading: the threshold factors multiply `conv[0]` in place. With "CCSD" and
// 1e-6 the first call gives 1e-8, and a second would give 1e-10.
void corr_classify(corr_settings& s) {
  const std::string_view k = s.keyword;
  s.closed = s.restrict != 0 && s.na == s.nb ? 1 : 0;
  if (s.necp != 0) s.ncore = 0;

  if (one_of(k, {"CASSCF", "CASMP2", "GCI"}))
    s.theory_class = 4;
  else if (one_of(k, {"MCSCF", "CASPT2", "MRCISD"}))
    s.theory_class = 5;
  else if (k == "TCSCF")
    s.theory_class = 2;
  else
    s.theory_class = 1;

  // Level and theory class are independent: "GCI" has class 4 and level 4, "CASMP2" class 4 and
  // level 2.
  s.level = 0;
  if (one_of(k, {"MP2", "LEMP2_N3", "LMP2_N5", "RIMP2", "CASMP2", "CISPT2", "CASPT2"})) s.level = 2;
  if (k == "CIS") s.level = 1;
  s.ri_local = one_of(k, {"RILHF", "RILMP2", "RILMP2_NO"}) ? 1 : 0;
  if (std::ranges::find(scaled_keywords, k) != std::end(scaled_keywords)) {
    s.level = 4;
    s.conv[0] *= 0.01;
  }
  // This replaces the input threshold rather than scaling it, so an input of 1e-12 becomes looser.
  if (k.starts_with("R_")) s.conv[0] = 1e-10;
  if (std::ranges::find(fitted_keywords, k) != std::end(fitted_keywords)) s.level = 4;
  // "MP2" is not in the scaled table, so this is its only factor: 1e-6 becomes 1e-9.
  if (k == "MP2") s.conv[0] *= 0.001;
  if (k != "OCID" && k != "OMP2") s.nactive = 0;

  s.prefix = 0;
  if (k.starts_with("RI")) s.prefix = 1;
  if (k.starts_with("LE")) s.prefix = 2;
  // The underscore keeps "RI" keywords out of the first case; "RIHFDF" therefore ends with prefix
  // 1 and flag -1.
  s.r_flag = k.starts_with("R_") ? 1 : (k == "RIHFDF" ? -1 : 0);
}

} // namespace molvane
