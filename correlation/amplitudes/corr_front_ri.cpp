/*
 * Runs a closed-shell correlation method on MO integrals assembled from three-index records, then
 * stores the energy on node 0 and leaves density blocks in the records. The settings give the
 * orbital ranges, a record stack creates the named records, motrans_ri_closed fills them, and the
 * keyword picks the driver. Transformation, drivers and density routines exchange their data
 * through record names rather than arguments holding arrays. The density blocks go over the Fock
 * and integral records, so that step has to follow the solver.
 */
#include "correlation/amplitudes/corr_front_ri.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/densities/cc_density_closed.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/perturbation/mp_closed.h"
#include "correlation/transform/motrans_ri.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <string>

namespace molvane {

namespace {

// The MO density blocks of the CI and coupled-cluster keywords after their amplitudes, over the
// Fock-block and integral records (full one-particle blocks Foo, Fvv); CCD and CCSD solve their
// response equations first (sources Rvvoo, and Fvo for CCSD).
void method_density(const std::string& k, const cc_closed_names& r, const cc_closed_counts& c) {
  const int No = c.No, Nv = c.Nv;
  const cc_response_names z;
  if (k == "CID") {
    cc_density_names d;
    d.Doo = r.Foo, d.Dvv = r.Fvv, d.Doooo = r.Roooo, d.D2 = r.Rvvoo, d.Dring = r.Rvovo;
    d.Dvvvv = r.Rvvvv;
    cid_density_r(d, r.Tvvoo, No, Nv, 1);
  } else if (k == "CISD") {
    cisd_density_r(r.Foo, r.Fvo, r.Fvv, r.Roooo, r.Rvooo, r.Rvvoo, r.Rvovo, r.Rvvvo, r.Rvvvv, r.Tvo,
                   r.Tvvoo, No, Nv);
  } else if (k == "CCD") {
    // The response equations still read the integrals, so they are solved before the density
    // routine writes its blocks over the same records.
    ccd_response_solve_r(r, z, c);
    ccd_density_r(r.Foo, r.Fvv, r.Roooo, r.Rvvoo, r.Rvovo, r.Rvvvv, r.Tvvoo, z.Zvvoo, r.Avvoo,
                  r.Qoooo, r.Qvvoo, r.Qoo, r.Qvv, No, Nv, 1, 0);
  } else {
    ccsd_response_solve_r(r, z, c, 0);
    ccsd_density_r(r.Foo, r.Fvv, r.Fvo, r.Roooo, r.Rvooo, r.Rvvoo, r.Rvovo, r.Rvvvo, r.Rvvvv, r.Tvo,
                   r.Tvvoo, z.Zvo, z.Zvvoo, r.Avvoo, r.Qoooo, r.Qvooo, r.Qvvoo, r.Qoo, r.Qvo, r.Qvv,
                   No, Nv, 1, 0);
  }
}

} // namespace

// Whole names are compared, not a prefix: in corr_front_ri_closed both keyword chains end in a
// plain else, so an unlisted MP keyword would run as MP4SDQ and another one as CCSD.
bool corr_front_ri_built(std::string_view k) {
  return k == "RIMP3" || k == "RIMP4D" || k == "RIMP4DQ" || k == "RIMP4SDQ" || k == "RICID" ||
         k == "RICISD" || k == "RICCD" || k == "RICCSD";
}

void corr_front_ri_closed(std::string_view keyword) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const std::string k(keyword.substr(2)); // the method without "RI"
  // `na` counts core and active occupied orbitals together: nbasis 24, na 5 and ncore 1 give No =
  // 4 and Nv = 19.
  const int N = s.nbasis, Nc = s.ncore, No = s.na - Nc, Nv = N - s.na, M = s.nfit;
  // Singles are the default: a method missing from this list gets the Fvo, Rvooo, Rvvvo, Tvo and
  // Zvo records and the singles transformation.
  const bool singles = !(k == "MP3" || k == "MP4D" || k == "MP4DQ" || k == "CID" || k == "CCD");

  record_stack rec;
  rec.add("ci.Fno", N, No, 0, 0);
  rec.add("ci.Fnv", N, Nv, 0, 0);
  rec.add("ci.Foo", No, No, 0, 0);
  if (singles) rec.add("ci.Fvo", Nv, No, 0, 0);
  rec.add("ci.Fvv", Nv, Nv, 0, 0);
  rec.add("ci.eo", 1, No, 0, 0);
  rec.add("ci.ev", 1, Nv, 0, 0);
  rec.add("ci.Roooo", No, No, No, No);
  if (singles) rec.add("ci.Rvooo", Nv, No, No, No);
  rec.add("ci.Rvvoo", Nv, Nv, No, No);
  rec.add("ci.Rvovo", Nv, Nv, No, No);
  if (singles) rec.add("ci.Rvvvo", Nv, Nv, Nv, No);
  // The largest record for more than a few virtuals: it grows as the fourth power of Nv, so
  // doubling Nv multiplies it by 16.
  rec.add("ci.Rvvvv", Nv, Nv, Nv, Nv);
  if (singles) rec.add("ci.Tvo", Nv, No, 0, 0);
  rec.add("ci.Tvvoo", Nv, Nv, No, No);
  if (singles) rec.add("ci.Zvo", Nv, No, 0, 0);
  rec.add("ci.Zvvoo", Nv, Nv, No, No);

  {
    // The three-index MO records live for the transformation only.
    const motrans_ri_names t;
    motrans_ri_closed(t, M, N, Nc, No, Nv, singles ? 1 : 0);
    for (const std::string_view name : {t.Rmvv, t.Rmvo, t.Rmoo, t.Rmnv, t.Rmno}) dic_free(name);
  }

  double escf = 0, E = 0;
  // Node 0 alone reads the reference energy; escf stays 0 elsewhere, so the difference below is
  // formed on node 0 too.
  if (mp_master()) escf = dic_get(rec::escf);
  const cc_closed_names r;
  cc_closed_counts c;
  c.N = N, c.Nc = Nc, c.No = No, c.Nv = Nv;
  c.n = 64, c.k = s.ci_ndiis[0], c.tau = s.conv[1];
  if (k.starts_with("MP")) {
    const mp_closed_names m;
    const mp_closed_counts mc{N, Nc, No, Nv};
    if (k == "MP3")
      mp3_energy_r(m, mc, escf, &E);
    else if (k == "MP4D")
      mp4d_energy_r(m, mc, escf, &E);
    else if (k == "MP4DQ")
      mp4dq_energy_r(m, mc, escf, &E);
    else
      mp4sdq_energy_r(m, mc, escf, &E);
  } else if (k == "CID") {
    cid_solve_r_v4(r, c, escf, &E);
  } else if (k == "CISD") {
    cisd_solve_r(r, c, escf, &E);
  } else if (k == "CCD") {
    ccd_solve_r(r, c, escf, &E);
  } else {
    ccsd_solve_r(r, c, escf, &E);
  }
  if (mp_master()) {
    dic_put(rec::energy, E);
    dic_put(rec::e_c, E - escf);
  }
  // The MPn drivers left their density blocks with the energy.
  if (!k.starts_with("MP")) method_density(k, r, c);
}

} // namespace molvane
