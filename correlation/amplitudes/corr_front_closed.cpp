#include "correlation/amplitudes/corr_front_closed.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/perturbation/mp_closed.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/transform/motrans.h"
#include "correlation/triples/triples.h"
#include "correlation/unbuilt.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdio>
#include <string>

namespace molvane {
bool corr_front_closed_built(std::string_view k) {
  return k == "CID" || k == "CISD" || k == "CCD" || k == "CCD4S" || k == "CCD4ST" || k == "CCSD" ||
         k == "CC2" || k == "CCSD4T" || k == "CCSD4T#1" || k == "CCSD4T#2" || k == "MP3" ||
         k == "MP4D" || k == "MP4DQ" || k == "MP4SDQ" || k == "MP4SDTQ";
}

namespace {

// The connected triples after CCSD (CCSD4T, CCSD4T#1, CCSD4T#2): the triples energy with its
// right-hand sides Yvo, Yvvoo of the response equations, added to E on node 0 with its lines.
// CCSD4T and CCSD4T#2 take the connected doubles A = tau - t1 t1 (the stored CCSD doubles are
// tau), CCSD4T#1 tau itself; CCSD4T adds the singles part.
void ccsd_triples_closed(const std::string& k, double* E, int No, int Nv) {
  const bool connected = k != "CCSD4T#1";
  const double one = 1.0;
  record_stack work;
  if (connected) {
    work.add("ci.Avvoo", Nv, Nv, No, No);
    combine_vector_set_vvoo("ci.Avvoo", "ci.Tvvoo", &one, 0.0, 0, 0, 1, No, Nv, 0);
    cc_term_vo_vo_to_vvoo("ci.Avvoo", "ci.Tvo", "ci.Tvo", -0.5, 1.0, No, Nv, 1);
  }
  timer("vvvvooo terms", '0');
  double e3 = 0, e3b = 0;
  if (k == "CCSD4T") {
    triples_energy_ccsd4t_r("ci.Rvvoo", "ci.Rvvvo", "ci.Rvooo", "ci.Tvo", "ci.Avvoo", "ci.eo",
                            "ci.ev", "ci.Pvvoo", "ci.Pvvvo", "ci.Pvooo", "ci.Yvo", "ci.Yvvoo",
                            "ci.do", "ci.dv", &e3, &e3b, No, Nv);
    cc_term_Xbaji("ci.Yvvoo", No, Nv, 0);
    cc_term_vvoo_vo_to_vo("ci.Yvvoo", "ci.Tvo", "ci.Yvo", -1.0, 1.0, No, Nv, -2);
  } else {
    triples_energy_r("ci.Rvvvo", "ci.Rvooo", connected ? "ci.Avvoo" : "ci.Tvvoo", "ci.eo", "ci.ev",
                     "ci.Pvvvo", "ci.Pvooo", "ci.Yvvoo", "ci.do", "ci.dv", &e3, No, Nv);
    cc_term_Xbaji("ci.Yvvoo", No, Nv, 0);
    if (connected) cc_term_vvoo_vo_to_vo("ci.Yvvoo", "ci.Tvo", "ci.Yvo", -1.0, 0.0, No, Nv, -2);
  }
  if (mp_master()) {
    *E += e3 + e3b;
    std::printf("\n E(4)3 = %15.10lf", e3);
    if (k == "CCSD4T") std::printf("\n       + %15.10lf", e3b);
    std::printf("\n E     = %15.10lf\n", *E);
    std::fflush(stdout);
  }
  timer("vvvvooo terms", 'r');
}

// CCD4S and CCD4ST after the CCD amplitudes: the fourth-order singles of the CCD doubles (their
// doubles term in Yvvoo) and, for CCD4ST, the connected triples of the CCD doubles (their doubles
// term added to Yvvoo), each added to E on node 0 with its lines; then the singles terms of the
// diagonal density (overwriting for CCD4S, added to the triples' for CCD4ST).
void ccd_perturbative_closed(const std::string& k, double* E, int No, int Nv) {
  // Node 0 adds a part to E and prints it with the new total.
  const auto add_part = [E](const char* label, double e) {
    if (!mp_master()) return;
    *E += e;
    std::printf("\n %s = %15.10lf\n E     = %15.10lf\n", label, e, *E);
    std::fflush(stdout);
  };
  const cc_closed_names r;
  const cc_response_names z;
  double e1 = 0;
  ccd4s_singles_term_r(r, z, No, Nv, e1);
  add_part("E(4)1", e1);
  cc_density_names d;
  if (k == "CCD4ST") {
    timer("vvvvooo terms", '0');
    double e3 = 0;
    {
      record_stack work;
      work.add("ci.Gvvoo", Nv, Nv, No, No);
      triples_energy_r("ci.Rvvvo", "ci.Rvooo", "ci.Tvvoo", "ci.eo", "ci.ev", "ci.Pvvvo", "ci.Pvooo",
                       "ci.Gvvoo", "ci.do", "ci.dv", &e3, No, Nv);
      cc_term_Xbaji("ci.Gvvoo", No, Nv, 0);
      const double one = 1.0;
      combine_vector_set_vvoo(z.Yvvoo, "ci.Gvvoo", &one, 1.0, 0, 0, 1, No, Nv, 0);
    }
    add_part("E(4)3", e3);
    timer("vvvvooo terms", 'r');
    d.Pvooo = "ci.Pvooo", d.Pvvvo = "ci.Pvvvo";
  } else {
    d.Pvooo = r.Rvooo, d.Pvvvo = r.Rvvvo;
  }
  cc_singles_density_terms_r(d, r, No, Nv, 0, k == "CCD4ST" ? 1 : 0);
}

// The perturbation drivers, with the records of the front end (MP4SDTQ writes its vooo, vvoo
// and vvvo pieces into the P records: its triples still read the integrals).
void mp_method(const std::string& k, int N, int Nc, int No, int Nv, bool ladder, double escf,
               double* E) {
  mp_closed_names r;
  if (ladder) r.Rvvvv = r.Pvvvv = {};
  if (k == "MP4SDTQ") r.Pvooo = "ci.Pvooo", r.Pvvoo = "ci.Pvvoo", r.Pvvvo = "ci.Pvvvo";
  const mp_closed_counts c{N, Nc, No, Nv};
  if (k == "MP3")
    mp3_energy_r(r, c, escf, E);
  else if (k == "MP4D")
    mp4d_energy_r(r, c, escf, E);
  else if (k == "MP4DQ")
    mp4dq_energy_r(r, c, escf, E);
  else if (k == "MP4SDQ")
    mp4sdq_energy_r(r, c, escf, E);
  else
    mp4sdtq_energy_r(r, c, escf, E);
}

} // namespace

void corr_front_closed(std::string_view keyword) {
  if (!corr_front_closed_built(keyword)) corr_front_closed_method(keyword);
  corr_settings s = corr_read_settings();
  corr_classify(s);
  if (s.derivative != 0) corr_front_closed_densities(keyword);
  const std::string k(keyword);
  const int N = s.nbasis, Nc = s.ncore, No = s.na - Nc, Nv = N - s.na;

  const bool mp = k.starts_with("MP");
  const int singles =
      (k == "CID" || k == "CCD" || k == "MP3" || k == "MP4D" || k == "MP4DQ") ? 0 : 1;
  const bool triples = k == "CCSD4T" || k == "CCSD4T#1" || k == "CCSD4T#2";
  const bool ccd4s = k == "CCD4S" || k == "CCD4ST";
  // The triples' density blocks (P records).
  const bool t3 = triples || k == "CCD4ST" || k == "MP4SDTQ";
  const bool ladder = k != "CC2" && s.ci_v4 == 0;
  const int level = (k == "CC2" || ladder) ? 3 : 4;

  record_stack rec;
  rec.add("ci.Fnc", N, Nc, 1, 0);
  rec.add("ci.Fno", N, No, 1, 0);
  rec.add("ci.Fnv", N, Nv, 1, 0);
  rec.add("ci.Fcc", Nc, Nc, 1, 0);
  rec.add("ci.Foc", No, Nc, 1, 0);
  rec.add("ci.Fvc", Nv, Nc, 1, 0);
  rec.add("ci.Foo", No, No, 1, 0);
  rec.add("ci.Fvo", Nv, No, 1, 0);
  rec.add("ci.Fvv", Nv, Nv, 1, 0);
  rec.add("ci.ec", 1, Nc, 1, 0);
  rec.add("ci.eo", 1, No, 1, 0);
  rec.add("ci.ev", 1, Nv, 1, 0);
  rec.add("ci.do", 1, No, 1, 0);
  rec.add("ci.dv", 1, Nv, 1, 0);
  rec.add("ci.Rnnno", N, -1, N, No);
  rec.add("ci.Rnnoo", N, N, No, No);
  rec.add("ci.Rnono", N, -1, No, No);
  if (singles) rec.add("ci.Rnvno", N, -1, Nv, No);
  rec.add("ci.Rnooo", N, No, No, No);
  rec.add("ci.Rnvoo", N, Nv, No, No);
  rec.add("ci.Rnovo", N, Nv, No, No);
  if (singles) rec.add("ci.Rnvvo", N, Nv, Nv, No);
  rec.add("ci.Roooo", No, No, No, No);
  if (singles) rec.add("ci.Rvooo", Nv, No, No, No);
  rec.add("ci.Rvvoo", Nv, Nv, No, No);
  rec.add("ci.Rvovo", Nv, Nv, No, No);
  if (singles) rec.add("ci.Rvvvo", Nv, Nv, Nv, No);
  if (level == 4) {
    rec.add("ci.Rnnnv", N, -1, N, Nv);
    rec.add("ci.Rnvnv", N, -1, Nv, Nv);
    rec.add("ci.Rnvvv", N, Nv, Nv, Nv);
    rec.add("ci.Rvvvv", Nv, Nv, Nv, Nv);
  }
  if (t3) {
    rec.add("ci.Pvvoo", Nv, Nv, No, No);
    rec.add("ci.Pvooo", Nv, No, No, No);
    rec.add("ci.Pvvvo", Nv, Nv, Nv, No);
  }
  if (ladder) // MP3 keeps only the first-order pair: its density needs no second AO ladder
    for (std::string_view name : {"ci.Tnnoo", "ci.Gnnoo", "ci.Znnoo", "ci.Ynnoo"})
      if (k != "MP3" || name == "ci.Tnnoo" || name == "ci.Gnnoo") rec.add(name, N, N, No, No);
  if (singles) rec.add("ci.Tvo", Nv, No, 1, 0);
  rec.add("ci.Tvvoo", Nv, Nv, No, No);
  if (singles) rec.add("ci.Zvo", Nv, No, 1, 0);
  rec.add("ci.Zvvoo", Nv, Nv, No, No);
  if (triples || ccd4s) {
    rec.add("ci.Yvo", Nv, No, 1, 0);
    rec.add("ci.Yvvoo", Nv, Nv, No, No);
  }

  motrans_closed_names t;
  if (level < 4) t.Rnnnv = t.Rnvnv = t.Rnvvv = t.Rvvvv = {};
  motrans_closed(t, N, Nc, No, Nv, singles, level, 1);

  double escf = 0, E = 0;
  if (mp_master()) escf = dic_get(rec::escf);
  cc_closed_names r;
  if (level < 4) r.Rvvvv = {};
  cc_closed_counts c;
  c.N = N, c.Nc = Nc, c.No = No, c.Nv = Nv;
  c.n = s.ci_niter, c.k = s.ci_ndiis[0], c.tau = s.conv[1];
  if (mp)
    mp_method(k, N, Nc, No, Nv, ladder, escf, &E);
  else if (k == "CID")
    s.ci_v4 != 0 ? cid_solve_r_v4(r, c, escf, &E) : cid_solve_r(r, c, escf, &E);
  else if (k == "CISD")
    cisd_solve_r(r, c, escf, &E);
  else if (k == "CCD" || ccd4s)
    ccd_solve_r(r, c, escf, &E);
  else if (k == "CCSD" || triples)
    ccsd_solve_r(r, c, escf, &E);
  else
    cc2_solve_r(r, c, escf, &E);
  if (triples) ccsd_triples_closed(k, &E, No, Nv);
  if (ccd4s) ccd_perturbative_closed(k, &E, No, Nv);
  if (mp_master()) {
    dic_put(rec::energy, E);
    dic_put(rec::e_c, E - escf);
  }
}

} // namespace molvane
