#include "correlation/amplitudes/corr_front_closed.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_excited.h"
#include "correlation/amplitudes/cc_ionised_states.h"
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/cc_rotated.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/cis/cis_mo.h"
#include "correlation/densities/cc_density_closed.h"
#include "correlation/densities/cc_density_excited.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/perturbation/mp_closed.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/relax/hf_response.h"
#include "correlation/transform/corr_ladder.h"
#include "correlation/transform/motrans.h"
#include "correlation/transform/motrans_density.h"
#include "correlation/triples/triples.h"
#include "correlation/unbuilt.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
bool corr_front_closed_built(std::string_view k) {
  return k == "CID" || k == "CISD" || k == "CCD" || k == "CCD4S" || k == "CCD4ST" || k == "CCSD" ||
         k == "CC2" || k == "CCSD4T" || k == "CCSD4T#1" || k == "CCSD4T#2" || k == "MP3" ||
         k == "MP4D" || k == "MP4DQ" || k == "MP4SDQ" || k == "MP4SDTQ" || k == "CC0D" ||
         k == "MP2S" || k == "CISDI" || k == "CCSDI" || k == "CCSDSD";
}

bool corr_front_closed_density_built(std::string_view k) {
  return corr_front_closed_built(k) && k != "CC2" && k != "CC0D" && k != "MP2S" && k != "CCSDI";
}

bool corr_front_closed_state_keyword(std::string_view k) {
  return k == "CISDI" || k == "CCSDI" || k == "CCSDSD";
}

void corr_closed_relaxation_records(record_stack& rec, int N) {
  rec.add("ci.Wno", N, N, 0, 0);
  rec.add("ci.Wvo", N, N, 0, 0, 3);
  rec.add("ci.Xvo", N, N, 0, 0, 2);
  rec.add("ci.D0nn", N, N, 0, 0);
  rec.add("ci.D1nn", N, N, 0, 0);
  rec.add("ci.F1nn", N, N, 0, 0);
}

void corr_closed_records(record_stack& rec, const corr_closed_shape& c) {
  const int N = c.N, Nc = c.Nc, No = c.No, Nv = c.Nv, level = c.level;
  const bool singles = c.singles, t3 = c.t3;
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
  const std::string_view pairs[] = {"ci.Tnnoo", "ci.Gnnoo", "ci.Znnoo", "ci.Ynnoo"};
  for (int p = 0; p < c.ladder_pairs; ++p) rec.add(pairs[p], N, N, No, No);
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

// The flags of a keyword.
struct closed_flags {
  bool mp = false, singles = false, triples = false, ccd4s = false;
  bool t3 = false;          // the triples' density blocks (P records)
  bool ladder = false;      // the all-virtual term from AO integrals (A)
  int level = 4;            // transformation level
  bool full_one = true;     // full oo and vv density blocks (P1), else their diagonals
  bool ladder_twice = true; // two AO-ladder Lagrangian terms (B), else one of weight 2
  bool density = false;     // the relaxed density is formed
  bool rotated = false;     // CC0D, MP2S: orbitals rotated in place of singles
  bool state = false;       // a state method (CISDI, CCSDI, CCSDSD): its energy is E[IE]
};

closed_flags flags_of(const std::string& k, int store4) {
  closed_flags f;
  f.rotated = k == "CC0D" || k == "MP2S";
  f.mp = k.starts_with("MP") && !f.rotated;
  f.singles = !(k == "CID" || k == "CCD" || k == "MP3" || k == "MP4D" || k == "MP4DQ");
  f.triples = k == "CCSD4T" || k == "CCSD4T#1" || k == "CCSD4T#2";
  f.ccd4s = k == "CCD4S" || k == "CCD4ST";
  f.t3 = f.triples || k == "CCD4ST" || k == "MP4SDTQ";
  f.state = corr_front_closed_state_keyword(k);
  // The state methods keep their integrals whatever `ci_v4` says; CC2 reads no all-virtual
  // integrals at all (its doubles are the (vo|vo) integrals of the T1-dressed orbitals).
  const bool no_vvvv = k == "CC2";
  f.ladder = !f.state && !no_vvvv && store4 == 0;
  f.level = k == "CISDI" ? 2 : f.ladder || no_vvvv ? 3 : 4;
  f.full_one = !(k == "CID" || k == "MP4SDTQ" || f.ccd4s || f.triples);
  f.ladder_twice = !(k == "MP3" || k == "CID" || k == "CISD");
  f.density = corr_front_closed_density_built(k);
  return f;
}

// The response equations and the density blocks of the method after its amplitudes (and, for
// the perturbative keywords, after their energy parts), written over the Fock-block and
// integral records of their shapes.
// Returns whether the response equations converged (true for the methods without them).
bool method_density(const std::string& k, const closed_flags& f, const cc_closed_names& r,
                    const cc_closed_counts& c) {
  const int No = c.No, Nv = c.Nv;
  const std::string_view vvvv = r.Rvvvv;
  const std::string_view oo = f.full_one ? r.Foo : "ci.do", vv = f.full_one ? r.Fvv : "ci.dv";
  cc_response_names z;
  const double one = 1.0;
  cc_iteration_result response;
  response.converged = true;
  const auto ccsd_density = [&](std::string_view vooo, std::string_view vvoo, std::string_view vvvo,
                                int full, int accumulate) {
    ccsd_density_r(oo, vv, r.Fvo, r.Roooo, vooo, vvoo, r.Rvovo, vvvo, vvvv, r.Tvo, r.Tvvoo, z.Zvo,
                   z.Zvvoo, r.Avvoo, r.Qoooo, r.Qvooo, r.Qvvoo, r.Qoo, r.Qvo, r.Qvv, No, Nv, full,
                   accumulate);
  };
  const auto ccd_density = [&](std::string_view vvoo, int full, int accumulate) {
    ccd_density_r(oo, vv, r.Roooo, vvoo, r.Rvovo, vvvv, r.Tvvoo, z.Zvvoo, r.Avvoo, r.Qoooo, r.Qvvoo,
                  r.Qoo, r.Qvv, No, Nv, full, accumulate);
  };
  if (k == "CISDI") {
    cisdi_density({}, r.Tvo, r.Tvvoo, No, Nv);
  } else if (k == "CID") {
    cc_density_names d;
    d.Doooo = r.Roooo, d.D2 = r.Rvvoo, d.Dring = r.Rvovo, d.Dvvvv = vvvv;
    cid_density_r(d, r.Tvvoo, No, Nv, 0);
  } else if (k == "CISD") {
    cisd_density_r(r.Foo, r.Fvo, r.Fvv, r.Roooo, r.Rvooo, r.Rvvoo, r.Rvovo, r.Rvvvo, vvvv, r.Tvo,
                   r.Tvvoo, No, Nv);
  } else if (k == "CCD") {
    response = ccd_response_solve_r(r, z, c);
    ccd_density(r.Rvvoo, 1, 0);
  } else if (f.ccd4s) {
    combine_vector_set_vvoo(z.Yvvoo, r.Rvvoo, &one, 1.0, 0, 0, 1, No, Nv, 0);
    z.Y2 = z.Yvvoo;
    response = ccd_response_solve_r(r, z, c);
    ccd_density(k == "CCD4ST" ? "ci.Pvvoo" : r.Rvvoo, 0, 1);
  } else if (k == "CCSD") {
    response = ccsd_response_solve_r(r, z, c, 0);
    ccsd_density(r.Rvooo, r.Rvvoo, r.Rvvvo, 1, 0);
  } else if (k == "CCSDSD") {
    // The state's multipliers from its source, then the CCSD density of (T, Z) with the energy
    // terms and the state's own part along U.
    z.Y1 = "ci.Yvo", z.Y2 = "ci.Yvvoo";
    ccsdsd_source_r(r, {}, z, No, Nv);
    response = ccsd_response_solve_r(r, z, c, 1);
    ccsd_density(r.Rvooo, r.Rvvoo, r.Rvvvo, 1, 0);
    ccsdsd_density_r({}, r, {}, No, Nv);
  } else if (f.triples) {
    combine_vector_set_vvoo(z.Yvvoo, r.Rvvoo, &one, 1.0, 0, 0, 1, No, Nv, 0);
    // The triples of tau have no singles term of their own.
    if (k == "CCSD4T#1") combine_vector_set_vo("ci.Yvo", {}, nullptr, 0.0, 0, 0, 0, Nv, No);
    z.Y1 = "ci.Yvo", z.Y2 = z.Yvvoo;
    response = ccsd_response_solve_r(r, z, c, 1);
    // The tail adds every block to the triples' pieces; the energy's own doubles term
    // (2 T2 - T2^T) goes in by hand.
    combine_vector_set_vo(r.Fvo, {}, nullptr, 0.0, 0, 0, 0, Nv, No);
    combine_vector_set_vvoo_u(r.Roooo, {}, nullptr, 0.0, 0, 0, 0, No, No, No, No);
    combine_vector_set_vvoo(r.Rvovo, {}, nullptr, 0.0, 0, 0, 0, No, Nv, 0);
    if (!vvvv.empty()) combine_vector_set_vvoo_u(vvvv, {}, nullptr, 0.0, 0, 0, 0, Nv, Nv, Nv, Nv);
    combine_vector_set_vvoo("ci.Pvvoo", r.Tvvoo, &one, k == "CCSD4T" ? 1.0 : 0.0, 0, 0, 1, No, Nv,
                            1);
    ccsd_density("ci.Pvooo", "ci.Pvvoo", "ci.Pvvvo", 0, 1);
  }
  // The perturbation drivers left their blocks with the energy.
  return response.converged;
}

// The relaxed density of the method: the back-transformation into the orbital Lagrangian, the
// AO-ladder terms, the off-diagonal pair terms of diagonal one-particle blocks, the orbital
// relaxation into "D" and "W" and, for a gradient, the two-particle density in the stored
// integral record.
void relaxed_density(const std::string& k, const closed_flags& f, const motrans_closed_names& t,
                     const corr_settings& s) {
  const int N = s.nbasis, Nc = s.ncore, No = s.na - Nc, Nv = N - s.na;
  motrans_density_blocks d;
  d.oooo = t.Roooo, d.vooo = t.Rvooo, d.vvoo = t.Rvvoo, d.vovo = t.Rvovo, d.vvvo = t.Rvvvo;
  d.vvvv = t.Rvvvv;
  if (f.level < 4) d.vvvv = {};
  if (f.t3) d.vooo = "ci.Pvooo", d.vvoo = "ci.Pvvoo", d.vvvo = "ci.Pvvvo";
  motrans_density_closed(t, d, "ci.Wno", N, Nc, No, Nv, f.singles ? 1 : 0, f.level);
  const std::string_view L1 = k == "MP3" ? "ci.Tnnoo" : "ci.Znnoo",
                         L2 = k == "MP3" ? "ci.Gnnoo" : "ci.Ynnoo";
  if (f.ladder) {
    if (f.ladder_twice) {
      corr_ao_ladder_lagrangian("ci.Zvvoo", "ci.Gnnoo", t.mos, "ci.Wno", 1.0, N, Nc, No, Nv);
      corr_ao_ladder_lagrangian("ci.Tvvoo", L2, t.mos, "ci.Wno", 1.0, N, Nc, No, Nv);
    } else {
      corr_ao_ladder_lagrangian("ci.Zvvoo", "ci.Gnnoo", t.mos, "ci.Wno", 2.0, N, Nc, No, Nv);
    }
  }
  if (!f.full_one) {
    pair_rotation_term("ci.Foo", "ci.Wno", t.mos, "ci.do", "ci.eo", 1.0, N, No, Nc);
    pair_rotation_term("ci.Fvv", "ci.Wno", t.mos, "ci.dv", "ci.ev", 1.0, N, Nv, Nc + No);
  }
  const hf_response_result z =
      hf_response(rec::d.name, rec::w.name, "ci.Foo", "ci.Fvv", rec::orbitals_ea.name, "ci.Xvo",
                  "ci.Wvo", "ci.Wno", t.mos, "ci.D0nn", "ci.D1nn", "ci.F1nn", t.integrals, N, Nc,
                  No, Nv, s.ci_niter, s.conv[0]);
  if (s.derivative == 0) return;
  relax_gradient_gate(k, z.converged, z.g);
  motrans_density_gradient(t.integrals, t.mos, "ci.D0nn", "ci.D1nn", t.Rnnno,
                           f.level == 4 ? t.Rnnnv : std::string_view{}, "ci.Tnnoo", L1, N, Nc, No,
                           Nv, f.level, f.ladder ? 1 : 0);
}

// CC0D and MP2S on the records of the front end: they transform the integrals themselves in
// every pass, with at least 16 passes. "Energy" is their total energy, "Ec" its difference from
// the Hartree-Fock energy "ESCF".
void rotated_method(const std::string& k, const corr_settings& s) {
  cc_closed_counts c;
  c.N = s.nbasis, c.Nc = s.ncore, c.No = s.na - s.ncore, c.Nv = s.nbasis - s.na;
  c.n = std::max(s.ci_niter, 16), c.k = s.ci_ndiis[0], c.tau = s.conv[1];
  const cc_rotated_result out = cc_rotated_run(k == "CC0D", c);
  if (mp_master()) {
    dic_put(rec::energy, out.E);
    dic_put(rec::e_c, out.E - dic_get(rec::escf));
  }
}

} // namespace

void corr_front_closed(std::string_view keyword) {
  if (!corr_front_closed_built(keyword)) corr_front_closed_method(keyword);
  corr_settings s = corr_read_settings();
  corr_classify(s);
  if (s.derivative != 0 && !corr_front_closed_density_built(keyword))
    corr_front_closed_densities(keyword);
  const std::string k(keyword);
  const int N = s.nbasis, Nc = s.ncore, No = s.na - Nc, Nv = N - s.na;
  const closed_flags f = flags_of(k, s.ci_v4);
  const int singles = f.singles ? 1 : 0, level = f.level;
  const bool ladder = f.ladder, t3 = f.t3, triples = f.triples, ccd4s = f.ccd4s;

  if (f.rotated) return rotated_method(k, s);

  record_stack rec;
  // MP3 keeps only the first-order pair: its density needs no second AO ladder.
  corr_closed_records(rec, corr_closed_shape{N, Nc, No, Nv, f.singles, level, t3,
                                             ladder ? (k == "MP3" ? 2 : 4) : 0});
  if (singles) rec.add("ci.Tvo", Nv, No, 1, 0);
  rec.add("ci.Tvvoo", Nv, Nv, No, No);
  if (singles) rec.add("ci.Zvo", Nv, No, 1, 0);
  rec.add("ci.Zvvoo", Nv, Nv, No, No);
  if (triples || ccd4s || k == "CCSDSD") {
    rec.add("ci.Yvo", Nv, No, 1, 0);
    rec.add("ci.Yvvoo", Nv, Nv, No, No);
  }
  if (k == "CCSDSD") rec.add("ci.U1", Nv, No, 0, 0, s.ne); // the CIS vectors
  if (k == "CCSDI" || k == "CCSDSD") { // the state vector (CCSDI: the copy its products read)
    rec.add("ci.Uvo", Nv, No, 1, 0);
    rec.add("ci.Uvvoo", Nv, Nv, No, No);
  }
  if (k == "CCSDSD") { // the left-hand vector of the state
    rec.add("ci.Vvo", Nv, No, 1, 0);
    rec.add("ci.Vvvoo", Nv, Nv, No, No);
  }
  // The orbital Lagrangian and the work and result records of the relaxation.
  if (f.density) corr_closed_relaxation_records(rec, N);

  motrans_closed_names t;
  if (level < 4) t.Rnnnv = t.Rnvnv = t.Rnvvv = t.Rvvvv = {};
  motrans_closed(t, N, Nc, No, Nv, singles, level, 1);

  double escf = 0, E = 0;
  if (mp_master()) escf = dic_get(rec::escf);
  cc_closed_names r;
  if (level < 4) r.Rvvvv = {};
  cc_closed_counts c;
  c.N = N, c.Nc = Nc, c.No = No, c.Nv = Nv;
  c.n = k == "CCSDI" ? 128 : s.ci_niter, c.k = s.ci_ndiis[f.state ? 1 : 0], c.tau = s.conv[1];
  double E_state = 0; // the energy of state IE (state methods)
  cc_iteration_result amplitudes;
  amplitudes.converged = true;
  if (f.mp)
    mp_method(k, N, Nc, No, Nv, ladder, escf, &E);
  else if (k == "CID")
    amplitudes = s.ci_v4 != 0 ? cid_solve_r_v4(r, c, escf, &E) : cid_solve_r(r, c, escf, &E);
  else if (k == "CISD")
    amplitudes = cisd_solve_r(r, c, escf, &E);
  else if (k == "CCD" || ccd4s)
    amplitudes = ccd_solve_r(r, c, escf, &E);
  else if (k == "CCSD" || triples)
    amplitudes = ccsd_solve_r(r, c, escf, &E);
  else if (k == "CISDI") {
    const ip_state_result st =
        cisdi_ip_states_solve({}, escf, No, Nv, s.ie - 1, s.ne, s.ci_niter, s.conv[1]);
    amplitudes.converged = st.converged, E_state = st.E;
  } else if (k == "CCSDI") {
    amplitudes = ccsd_solve_r(r, c, escf, &E);
    ip_state_names ip;
    ip.x = "ci.Uvo", ip.X = "ci.Uvvoo";
    E_state = ccsdi_ip_state_solve(ip, escf, No, Nv, 128, s.conv[1]).E;
  } else if (k == "CCSDSD") {
    amplitudes = ccsd_solve_r(r, c, escf, &E);
    // The start: CIS root IE of the transformed integrals.
    const corr_cis_result cis =
        corr_cis("ci.eo", "ci.ev", "ci.Rvvoo", "ci.Rvovo", "ci.U1", No, Nv, s.ne, s.conv[0]);
    if (s.ie > cis.nroots)
      mp_fatal_collective("\n CCSDSD: state " + std::to_string(s.ie) + " asked for, but CIS has " +
                          std::to_string(cis.nroots) + " roots\n");
    if (mp_master()) {
      std::printf(" state=%d\n", s.ie);
      std::fflush(stdout);
      std::vector<double> u(static_cast<std::size_t>(No) * Nv);
      dist_read("ci.U1", static_cast<std::int64_t>(s.ie - 1) * No * Nv, u.data(), u.size());
      dist_write("ci.Uvo", 0, u.data(), u.size());
    }
    const ccsdsd_state_result st =
        ccsdsd_state_solve_r(r, {}, escf, No, Nv, s.ci_niter, s.ci_ndiis[1], s.conv[1]);
    amplitudes.converged = amplitudes.converged && st.right.converged && st.left.converged;
    if (mp_master()) E_state = escf + st.right.E;
  } else
    amplitudes = cc2_solve_r(r, c, escf, &E);
  if (triples) ccsd_triples_closed(k, &E, No, Nv);
  if (ccd4s) ccd_perturbative_closed(k, &E, No, Nv);
  if (mp_master()) {
    if (f.state) {
      dic_put(rec::energy, E_state); // no correlation energy of a state
    } else {
      dic_put(rec::energy, E);
      dic_put(rec::e_c, E - escf);
    }
  }
  if (!f.density) return;
  const bool response = method_density(k, f, r, c);
  // A gradient of amplitudes or multipliers that are not solutions is no derivative of anything.
  if (s.derivative != 0 && !(amplitudes.converged && response))
    mp_fatal_collective("\n The " + k + (amplitudes.converged ? " response" : " amplitude") +
                        " equations did not converge: no gradient (raise $ci "
                        "iterations=)\n");
  relaxed_density(k, f, t, s);
}

} // namespace molvane
