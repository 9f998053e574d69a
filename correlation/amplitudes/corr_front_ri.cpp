#include "correlation/amplitudes/corr_front_ri.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/perturbation/mp_closed.h"
#include "correlation/transform/motrans_ri.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <string>

namespace molvane {

bool corr_front_ri_built(std::string_view k) {
  return k == "RIMP3" || k == "RIMP4D" || k == "RIMP4DQ" || k == "RIMP4SDQ" || k == "RICID" ||
         k == "RICISD" || k == "RICCD" || k == "RICCSD";
}

void corr_front_ri_closed(std::string_view keyword) {
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const std::string k(keyword.substr(2)); // the method without "RI"
  const int N = s.nbasis, Nc = s.ncore, No = s.na - Nc, Nv = N - s.na, M = s.nfit;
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
  if (mp_master()) escf = dic_get(rec::escf);
  if (k.starts_with("MP")) {
    const mp_closed_names r;
    const mp_closed_counts c{N, Nc, No, Nv};
    if (k == "MP3")
      mp3_energy_r(r, c, escf, &E);
    else if (k == "MP4D")
      mp4d_energy_r(r, c, escf, &E);
    else if (k == "MP4DQ")
      mp4dq_energy_r(r, c, escf, &E);
    else
      mp4sdq_energy_r(r, c, escf, &E);
  } else {
    const cc_closed_names r;
    cc_closed_counts c;
    c.N = N, c.Nc = Nc, c.No = No, c.Nv = Nv;
    c.n = 64, c.k = s.ci_ndiis[0], c.tau = s.conv[1];
    if (k == "CID")
      cid_solve_r_v4(r, c, escf, &E);
    else if (k == "CISD")
      cisd_solve_r(r, c, escf, &E);
    else if (k == "CCD")
      ccd_solve_r(r, c, escf, &E);
    else
      ccsd_solve_r(r, c, escf, &E);
  }
  if (mp_master()) {
    dic_put(rec::energy, E);
    dic_put(rec::e_c, E - escf);
  }
}

} // namespace molvane
