/*
 * Runs the unrestricted configuration interaction, coupled-cluster and MP3 methods from the
 * integral transformation to the relaxed density and, on request, the two-particle density of a
 * gradient. The steps exchange their data through records found by name, so the spelling of a
 * stem, its spin suffix and its counts must agree between creator and reader. The order is fixed:
 * transformed integrals, amplitudes, perturbative energies, multipliers, density blocks, orbital
 * Lagrangians, relaxation. The density blocks are largely written over the integral records, so a
 * step that needs integrals has to run before them. The running energy E is complete on node 0
 * only.
 */
#include "correlation/amplitudes/corr_front_open.h"

#include "chem/records.h"
#include "correlation/amplitudes/cc_open.h"
#include "correlation/amplitudes/cc_response_u.h"
#include "correlation/densities/cc_density_open.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms_u.h"
#include "correlation/perturbation/mp_open.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/relax/hf_response.h"
#include "correlation/transform/motrans.h"
#include "correlation/transform/motrans_density.h"
#include "correlation/triples/triples.h"
#include "correlation/unbuilt.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdio>

#include <string>

namespace molvane {

// Gate of corr_front_open, which stops on a refused keyword. A keyword added here also needs its
// own branch in the amplitude chain there, because the last else of that chain runs CCSD.
bool corr_front_open_built(std::string_view k) {
  return k == "CID" || k == "CISD" || k == "CCD" || k == "CCD4S" || k == "CCD4ST" || k == "CCSD" ||
         k == "MP3" || corr_open_ccsd_triples(k);
}

// Exact match of the three keywords. The overload with three arguments further down has the same
// name but does the work.
bool corr_open_ccsd_triples(std::string_view k) {
  return k == "CCSD4T" || k == "CCSD4T#1" || k == "CCSD4T#2";
}

// Creates the records for one keyword on the caller's stack. `ladder` leaves out the classes with
// all-virtual integrals and adds the AO pair records instead; `multipliers` adds what the
// response, the density and the relaxation need. The conditions here must match those of the
// solvers' callers, since a record that is not added cannot be found by its name later.
void corr_open_records(record_stack& rec, const corr_open_counts& c, std::string_view k,
                       bool ladder, bool multipliers) {
  const int N = c.N;
  // Index 0 is spin a and index 1 spin b, in step with the suffixes in L.
  const int no[2] = {c.Noa, c.Nob}, nv[2] = {c.Nva, c.Nvb};
  // Without the ladder the classes Rnnnv, Rnvnv, Rnvvv and Rvvvv are stored as well; Rvvvo, with
  // three virtual indices, exists in both cases.
  const bool level4 = !ladder;
  // The singles amplitudes: CISD and CCSD, and the perturbative singles of CCD4S and CCD4ST.
  const bool triples = corr_open_ccsd_triples(k);
  const bool singles = k == "CISD" || k == "CCSD" || k == "CCD4S" || k == "CCD4ST" || triples;
  const std::string L[2] = {"a", "b"};
  for (int s = 0; s < 2; ++s) rec.add("ci.Fno" + L[s], N, no[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Fnv" + L[s], N, nv[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Foo" + L[s], no[s], no[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Fvo" + L[s], nv[s], no[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Fvv" + L[s], nv[s], nv[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.eo" + L[s], 1, no[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.ev" + L[s], 1, nv[s], 1, 0);
  // One-index quantities are stored as 1 x n blocks, so the two-index operations work on them:
  // corr_open_ccsd_triples zeroes these vectors with clear_vo(name, 1, n).
  for (int s = 0; s < 2; ++s) rec.add("ci.do" + L[s], 1, no[s], 1, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.dv" + L[s], 1, nv[s], 1, 0);
  for (int s = 0; s < 2; ++s) {
    rec.add("ci.Rnnno" + L[s], N, -1, N, no[s]);
    if (level4) rec.add("ci.Rnnnv" + L[s], N, -1, N, nv[s]);
    rec.add("ci.Rnono" + L[s], N, -1, no[s], no[s]);
    rec.add("ci.Rnvno" + L[s], N, -1, nv[s], no[s]);
    if (level4) rec.add("ci.Rnvnv" + L[s], N, -1, nv[s], nv[s]);
  }
  // "ci.R" pqrs xy: p and r of spin x, q and s of spin y; the ba image only where it is read.
  const int pairs[4][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}};
  // Calls `add` for aa, bb, ab and, if asked, ba, with the suffix and the counts of the first and
  // then the second spin. For ba the counts arrive as Nob, Nvb, Noa, Nva, so ci.Rvoooba becomes
  // Nvb x Noa x Nob x Noa.
  const auto each = [&](bool with_ba, auto add) {
    for (const auto& p : pairs) {
      const int x = p[0], y = p[1];
      if (!with_ba && x == 1 && y == 0) continue;
      add(L[x] + L[y], no[x], nv[x], no[y], nv[y]);
    }
  };
  each(true, [&](const std::string& xy, int nox, int, int noy, int) {
    rec.add("ci.Rnooo" + xy, N, noy, nox, noy);
  });
  each(true, [&](const std::string& xy, int, int nvx, int noy, int) {
    rec.add("ci.Rnovo" + xy, N, nvx, noy, noy);
  });
  each(false, [&](const std::string& xy, int nox, int, int noy, int nvy) {
    rec.add("ci.Rnvoo" + xy, N, nvy, nox, noy);
  });
  each(true, [&](const std::string& xy, int, int nvx, int noy, int nvy) {
    rec.add("ci.Rnvvo" + xy, N, nvy, nvx, noy);
  });
  if (level4)
    each(false, [&](const std::string& xy, int, int nvx, int, int nvy) {
      rec.add("ci.Rnvvv" + xy, N, nvy, nvx, nvy);
    });
  // No ba record for this class: exchanging both index pairs of the ab record gives the same
  // numbers.
  each(false, [&](const std::string& xy, int nox, int, int noy, int) {
    rec.add("ci.Roooo" + xy, nox, noy, nox, noy);
  });
  each(true, [&](const std::string& xy, int nox, int nvx, int noy, int) {
    rec.add("ci.Rvooo" + xy, nvx, noy, nox, noy);
  });
  // The ba image exists only with multipliers. For CCSD4T it is filled again from ab in
  // corr_open_ccsd_triples, where the second spin case reads it.
  each(multipliers, [&](const std::string& xy, int nox, int nvx, int noy, int nvy) {
    rec.add("ci.Rvvoo" + xy, nvx, nvy, nox, noy);
  });
  each(true, [&](const std::string& xy, int, int nvx, int noy, int) {
    rec.add("ci.Rvovo" + xy, nvx, nvx, noy, noy);
  });
  each(true, [&](const std::string& xy, int, int nvx, int noy, int nvy) {
    rec.add("ci.Rvvvo" + xy, nvx, nvy, nvx, noy);
  });
  if (level4)
    each(false, [&](const std::string& xy, int, int nvx, int, int nvy) {
      rec.add("ci.Rvvvv" + xy, nvx, nvy, nvx, nvy);
    });
  // The triples add their density pieces here while the integrals of the same shapes are still
  // being read, so the two cannot share a record. Pvvoo has no ba partner on this stack; CCSD4T
  // makes a temporary one.
  if (k == "CCD4ST" || triples) { // the triples' derivative blocks
    each(true, [&](const std::string& xy, int nox, int nvx, int noy, int) {
      rec.add("ci.Pvooo" + xy, nvx, noy, nox, noy);
    });
    each(false, [&](const std::string& xy, int nox, int nvx, int noy, int nvy) {
      rec.add("ci.Pvvoo" + xy, nvx, nvy, nox, noy);
    });
    each(true, [&](const std::string& xy, int, int nvx, int noy, int nvy) {
      rec.add("ci.Pvvvo" + xy, nvx, nvy, nvx, noy);
    });
  }
  // Of the stems passed in, only Tvvoo can get a ba record; the Zvvoo of CID, which also comes
  // through here, gets aa, bb and ab.
  const auto doubles = [&](const std::string& stem) {
    each(stem == "ci.Tvvoo" && (k != "CID" || multipliers),
         [&](const std::string& xy, int nox, int nvx, int noy, int nvy) {
           rec.add(stem + xy, nvx, nvy, nox, noy);
         });
  };
  // The multipliers of the coupled-cluster keywords: Z (with ba) and, with the AO ladder, the
  // pair records of their ladder Znnoo, Ynnoo.
  const bool response = multipliers && k != "CID" && k != "CISD";
  if (ladder) {
    for (const char* stem : {"ci.Tnnoo", "ci.Gnnoo", "ci.Znnoo", "ci.Ynnoo"}) {
      const std::string name(stem);
      // Together with the next test this gives CID the three stems Tnnoo, Gnnoo and Znnoo, a
      // coupled-cluster keyword with multipliers all four, and one without multipliers only Tnnoo
      // and Gnnoo.
      if (k != "CID" && !response && name == "ci.Znnoo") continue;
      if (!response && name == "ci.Ynnoo") continue;
      each(false, [&](const std::string& xy, int nox, int, int noy, int) {
        rec.add(stem + xy, N, N, nox, noy);
      });
    }
  }
  if (singles) {
    rec.add("ci.Tvoa", c.Nva, c.Noa, 1, 0);
    rec.add("ci.Tvob", c.Nvb, c.Nob, 1, 0);
  }
  doubles("ci.Tvvoo");
  if (k == "CID") doubles("ci.Zvvoo");
  if (response) {
    // CCD, CCD4S and CCD4ST solve for doubles multipliers only, so they get no Zvo although the
    // latter two do have a Tvo.
    if (k == "CCSD" || triples) {
      rec.add("ci.Zvoa", c.Nva, c.Noa, 1, 0);
      rec.add("ci.Zvob", c.Nvb, c.Nob, 1, 0);
    }
    each(true, [&](const std::string& xy, int nox, int nvx, int noy, int nvy) {
      rec.add("ci.Zvvoo" + xy, nvx, nvy, nox, noy);
    });
  }
  // What follows is needed only once a density is formed; an energy-only record set ends here.
  if (!multipliers) return;
  // The one-particle density blocks, the orbital Lagrangian and the records of the relaxation.
  for (int s = 0; s < 2; ++s) rec.add("ci.Doo" + L[s], no[s], no[s], 0, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Dvo" + L[s], nv[s], no[s], 0, 0);
  for (int s = 0; s < 2; ++s) rec.add("ci.Dvv" + L[s], nv[s], nv[s], 0, 0);
  // N x N in spite of the "no" in the name: the Lagrangian covers core, active and virtual
  // orbitals.
  for (int s = 0; s < 2; ++s) rec.add("ci.Wno" + L[s], N, N, 0, 0, 1);
  // The occupied side counts the core too, because the relaxation also mixes core orbitals with
  // virtual ones. With Nc = 1 and Noa = 4 the a record has 5 occupied columns. The last argument
  // is the number of slots.
  for (int s = 0; s < 2; ++s) rec.add("ci.Wvo" + L[s], nv[s], c.Nc + no[s], 0, 0, 3);
  for (int s = 0; s < 2; ++s) rec.add("ci.Xvo" + L[s], nv[s], c.Nc + no[s], 0, 0, 2);
  for (const char* stem : {"ci.Wnn", "ci.D0nn", "ci.D1nn", "ci.F1nn"})
    for (int s = 0; s < 2; ++s) rec.add(stem + L[s], N, -1, 0, 0, 1);
}

namespace {

// The doubles source of CCD4S and CCD4ST (Yvvooaa, Yvvoobb, Yvvooab and for CCD4ST Yvvooba).
void perturbative_sources(record_stack& y, const std::string& k, const corr_open_counts& n) {
  // Only the triples on CCSD amplitudes have a singles source; the CCD multiplier equations take
  // empty names in its place.
  const bool triples = corr_open_ccsd_triples(k);
  if (triples) {
    y.add("ci.Yvoa", n.Nva, n.Noa, 1, 0);
    y.add("ci.Yvob", n.Nvb, n.Nob, 1, 0);
  }
  y.add("ci.Yvvooaa", n.Nva, n.Nva, n.Noa, n.Noa);
  y.add("ci.Yvvoobb", n.Nvb, n.Nvb, n.Nob, n.Nob);
  y.add("ci.Yvvooab", n.Nva, n.Nvb, n.Noa, n.Nob);
  // The triples call led by spin b delivers its mixed-spin doubles in ba order. They collect here
  // and are folded into the ab record before the multipliers are solved.
  if (k == "CCD4ST" || triples) y.add("ci.Yvvooba", n.Nvb, n.Nva, n.Nob, n.Noa);
}

} // namespace

// CCD4S and CCD4ST after the CCD amplitudes: the fourth-order singles of the CCD doubles (their
// doubles term in the caller's records Yvvoo) and, for CCD4ST, the singles terms of the diagonal
// densities and the connected triples of the CCD doubles (their terms added to the d vectors, the P
// records and Yvvoo), each energy added to E on node 0 with its lines.
void corr_open_perturbative(std::string_view k, double* E, const corr_open_counts& n) {
  // Needs converged CCD doubles and the records of perturbative_sources. The doubles terms left in
  // Yvvoo are the source that corr_open_multipliers later completes with the integrals.
  const int oa = n.Noa, ob = n.Nob, va = n.Nva, vb = n.Nvb;
  const bool st = k == "CCD4ST";
  const cc_open_names r;
  const cc_open_rhs y{{}, {}, "ci.Yvvooaa", "ci.Yvvoobb", "ci.Yvvooab"};
  const std::string_view yba = "ci.Yvvooba";
  double e1 = 0;
  ccd4s_singles_term_u(r, y, oa, ob, va, vb, e1);
  const cc_open_density_names d;
  // Has to come before the triples, which add to the same d vectors and P records. For CCD4S the
  // corresponding call waits until the multipliers are solved, in corr_open_multipliers.
  if (st) cc_singles_density_terms_u(d, r, oa, ob, va, vb, 0, 0);
  if (mp_master()) {
    *E += e1;
    std::printf(st ? "\n E(4)1   = %15.10lf\n E       = %15.10lf\n"
                   : "\n E(4)1 = %15.10lf\n E     = %15.10lf\n",
                e1, *E);
    std::fflush(stdout);
  }
  if (!st) return;
  // The singles term above was given only aa, bb and ab, so the ba record has no defined content
  // yet and must be zeroed before the triples add to it.
  combine_vector_set_vvoo_u(yba, yba, nullptr, 0.0, 0, 0, 0, ob, oa, vb, va);
  timer("vvvvooo terms", '0');
  // First index: the leading spin. Second index: 0 for three equal spins, 1 for two of the leading
  // spin and one of the other.
  double o[2][2] = {};
  // Spin a leads: yields the aaa and aab energies.
  triples_energy_u(r.Rvvvoaa, r.Rvvvoab, r.Rvvvoba, r.Rvoooaa, r.Rvoooab, r.Rvoooba, r.Taa, r.Tab,
                   r.Tba, r.eoa, r.eob, r.eva, r.evb, d.Pvvvoaa, d.Pvvvoab, d.Pvvvoba, d.Pvoooaa,
                   d.Pvoooab, d.Pvoooba, y.aa, y.ab, yba, d.Doa, d.Dob, d.Dva, d.Dvb, &o[0][0],
                   &o[0][1], oa, ob, va, vb);
  // The same routine with a and b exchanged in each argument, including the ab and ba records and
  // the counts, yields bbb and bba. A change to one call must be mirrored in the other.
  triples_energy_u(r.Rvvvobb, r.Rvvvoba, r.Rvvvoab, r.Rvooobb, r.Rvoooba, r.Rvoooab, r.Tbb, r.Tba,
                   r.Tab, r.eob, r.eoa, r.evb, r.eva, d.Pvvvobb, d.Pvvvoba, d.Pvvvoab, d.Pvooobb,
                   d.Pvoooba, d.Pvoooab, y.bb, yba, y.ab, d.Dob, d.Doa, d.Dvb, d.Dva, &o[1][0],
                   &o[1][1], ob, oa, vb, va);
  if (mp_master()) {
    // The four spin cases are disjoint, so the correction is their plain sum. It is added on node
    // 0 only; E on the other processes stays without it.
    const double e3 = o[0][0] + o[0][1] + o[1][0] + o[1][1];
    *E += e3;
    std::printf(" E(4)aaa = %15.10lf\n E(4)bbb = %15.10lf\n E(4)aab = %15.10lf\n"
                " E(4)bba = %15.10lf\n E(4)3   = %15.10lf\n E       = %15.10lf\n",
                o[0][0], o[1][0], o[0][1], o[1][1], e3, *E);
    std::fflush(stdout);
  }
  timer("vvvvooo terms", 'r');
}

namespace {

// The records of one shape: cleared, copied, or the transposed image of an ab record (counts of
// the shape (P, Q, B, R) of the record passed as (B, R, P, Q), as the record operations take them).
void clear_vvoo(std::string_view Z, int B, int R, int P, int Q) {
  // Zero source terms and a factor 0.0 on the old content leave zeros. Z stands in as its own
  // source because the argument has to name a record.
  combine_vector_set_vvoo_u(Z, Z, nullptr, 0.0, 0, 0, 0, B, R, P, Q);
}
void copy_vvoo(std::string_view Z, std::string_view X, double x, int B, int R, int P, int Q) {
  // The factor 0.0 discards the old content of Z; add_vvoo differs only in passing 1.0, which
  // keeps it.
  combine_vector_set_vvoo_u(Z, X, &x, 0.0, 0, 0, 1, B, R, P, Q);
}
void add_vvoo(std::string_view Z, std::string_view X, double x, int B, int R, int P, int Q) {
  combine_vector_set_vvoo_u(Z, X, &x, 1.0, 0, 0, 1, B, R, P, Q);
}
// Takes the counts in the record's own order (P, Q), unlike clear_vvoo, which wants the last index
// pair first.
void clear_vo(std::string_view Z, int P, int Q) {
  combine_vector_set_vo(Z, Z, nullptr, 0.0, 0, 0, 0, P, Q);
}

} // namespace

// Evaluates the connected triples on CCSD amplitudes and leaves three things behind: the energy in
// E on node 0, the sources Yvo and Yvvoo for corr_open_multipliers, and the d vectors and P
// records to which method_density_open adds. It must run before either of those, while the
// integral records still hold integrals.
void corr_open_ccsd_triples(std::string_view k, double* E, const corr_open_counts& n) {
  const int oa = n.Noa, ob = n.Nob, va = n.Nva, vb = n.Nvb;
  // CCSD4T is full and connected, CCSD4T#2 connected only, CCSD4T#1 neither.
  const bool full = k == "CCSD4T", connected = k != "CCSD4T#1";
  const cc_open_names r;
  const cc_open_density_names d;
  const std::string_view Y1a = "ci.Yvoa", Y1b = "ci.Yvob", Yaa = "ci.Yvvooaa", Ybb = "ci.Yvvoobb",
                         Yab = "ci.Yvvooab", Yba = "ci.Yvvooba";
  const std::string_view Pvvooaa = "ci.Pvvooaa", Pvvoobb = "ci.Pvvoobb", Pvvooab = "ci.Pvvooab",
                         Pvvooba = "ci.Pvvooba";
  record_stack pba; // the ba image of the triples' vvoo piece, merged below
  // Declared outside the block below because its content is merged into Pvvooab only after the
  // triples are done.
  if (full) pba.add(Pvvooba, vb, va, ob, oa);
  {
    // The doubles of the triples: the connected doubles A = tau - t1 t1, or tau itself.
    record_stack a;
    // The triples calls read the doubles through these four names, so switching between tau and A
    // needs no second set of calls.
    std::string_view Taa = r.Taa, Tbb = r.Tbb, Tab = r.Tab, Tba = r.Tba;
    if (connected) {
      a.add(r.Aaa, va, va, oa, oa);
      a.add(r.Abb, vb, vb, ob, ob);
      a.add(r.Aab, va, vb, oa, ob);
      a.add(r.Aba, vb, va, ob, oa);
      // A copy is needed because the stored tau must survive: the multipliers and the density read
      // it again.
      copy_vvoo(r.Aaa, r.Taa, 1.0, oa, oa, va, va);
      copy_vvoo(r.Abb, r.Tbb, 1.0, ob, ob, vb, vb);
      copy_vvoo(r.Aab, r.Tab, 1.0, oa, ob, va, vb);
      cc_term_vo_vo_to_vvoo_u(r.Aaa, r.T1a, r.T1a, -1.0, 1.0, oa, oa, va, va, 0);
      cc_term_vo_vo_to_vvoo_u(r.Abb, r.T1b, r.T1b, -1.0, 1.0, ob, ob, vb, vb, 0);
      cc_term_vo_vo_to_vvoo_u(r.Aab, r.T1a, r.T1b, -1.0, 1.0, oa, ob, va, vb, 1);
      // Formed last, as the image of the finished ab block, so that it contains the t1 t1 term as
      // well. The counts passed are those of the source record.
      cc_term_Xbaji_ab_u(r.Aba, r.Aab, 0.0, 1.0, oa, ob, va, vb);
      Taa = r.Aaa, Tbb = r.Abb, Tab = r.Aab, Tba = r.Aba;
    } else {
      // The call led by spin b reads Tba as its mixed-spin doubles, so the image must agree with
      // the final Tab.
      cc_term_Xbaji_ab_u(r.Tba, r.Tab, 0.0, 1.0, oa, ob, va, vb);
    }
    // The triples add to their outputs: every one starts from zero.
    clear_vo(Y1a, va, oa);
    clear_vo(Y1b, vb, ob);
    clear_vvoo(Yaa, oa, oa, va, va);
    clear_vvoo(Ybb, ob, ob, vb, vb);
    clear_vvoo(Yab, oa, ob, va, vb);
    clear_vvoo(Yba, ob, oa, vb, va);
    clear_vo(d.Doa, 1, oa);
    clear_vo(d.Dob, 1, ob);
    clear_vo(d.Dva, 1, va);
    clear_vo(d.Dvb, 1, vb);
    clear_vvoo(Pvvooaa, oa, oa, va, va);
    clear_vvoo(Pvvoobb, ob, ob, vb, vb);
    clear_vvoo(Pvvooab, oa, ob, va, vb);
    if (full) clear_vvoo(Pvvooba, ob, oa, vb, va);
    // Counts go in with the last pair first: ci.Pvoooab is Nva x Nob x Noa x Nob and is therefore
    // passed as oa, ob, va, ob, and ci.Pvvvoaa as va, oa, va, va.
    clear_vvoo(d.Pvoooaa, oa, oa, va, oa);
    clear_vvoo(d.Pvooobb, ob, ob, vb, ob);
    clear_vvoo(d.Pvoooab, oa, ob, va, ob);
    clear_vvoo(d.Pvoooba, ob, oa, vb, oa);
    clear_vvoo(d.Pvvvoaa, va, oa, va, va);
    clear_vvoo(d.Pvvvobb, vb, ob, vb, vb);
    clear_vvoo(d.Pvvvoab, va, ob, va, vb);
    clear_vvoo(d.Pvvvoba, vb, oa, vb, va);
    // Only the singles part of CCSD4T reads the vvoo integrals, and its second call needs them in
    // ba order.
    if (full) cc_term_Xbaji_ab_u(r.Rvvooba, r.Rvvooab, 0.0, 1.0, oa, ob, va, vb);
    timer("vvvvooo terms", '0');
    // Second index: 0 and 1 are the singles parts for equal and mixed spins, 2 and 3 the doubles
    // parts. The zero start matters, because the branch without singles parts never writes 0 and 1
    // and the sums below still read them.
    double o[2][4] = {};
    if (full) {
      triples_energy_ccsd4t_u(
          r.Rvvooaa, r.Rvvooab, r.Rvvvoaa, r.Rvvvoab, r.Rvvvoba, r.Rvoooaa, r.Rvoooab, r.Rvoooba,
          r.T1a, r.T1b, Taa, Tab, Tba, r.eoa, r.eob, r.eva, r.evb, Pvvooaa, Pvvooab, d.Pvvvoaa,
          d.Pvvvoab, d.Pvvvoba, d.Pvoooaa, d.Pvoooab, d.Pvoooba, Y1a, Y1b, Yaa, Yab, Yba, d.Doa,
          d.Dob, d.Dva, d.Dvb, &o[0][0], &o[0][1], &o[0][2], &o[0][3], oa, ob, va, vb);
      // Spins exchanged throughout. Pvvooba takes the place that Pvvooab has in the first call,
      // which is why the temporary ba record exists.
      triples_energy_ccsd4t_u(
          r.Rvvoobb, r.Rvvooba, r.Rvvvobb, r.Rvvvoba, r.Rvvvoab, r.Rvooobb, r.Rvoooba, r.Rvoooab,
          r.T1b, r.T1a, Tbb, Tba, Tab, r.eob, r.eoa, r.evb, r.eva, Pvvoobb, Pvvooba, d.Pvvvobb,
          d.Pvvvoba, d.Pvvvoab, d.Pvooobb, d.Pvoooba, d.Pvoooab, Y1b, Y1a, Ybb, Yba, Yab, d.Dob,
          d.Doa, d.Dvb, d.Dva, &o[1][0], &o[1][1], &o[1][2], &o[1][3], ob, oa, vb, va);
    } else {
      // Without singles parts: the same- and mixed-spin doubles parts in o[.][2], o[.][3].
      triples_energy_u(r.Rvvvoaa, r.Rvvvoab, r.Rvvvoba, r.Rvoooaa, r.Rvoooab, r.Rvoooba, Taa, Tab,
                       Tba, r.eoa, r.eob, r.eva, r.evb, d.Pvvvoaa, d.Pvvvoab, d.Pvvvoba, d.Pvoooaa,
                       d.Pvoooab, d.Pvoooba, Yaa, Yab, Yba, d.Doa, d.Dob, d.Dva, d.Dvb, &o[0][2],
                       &o[0][3], oa, ob, va, vb);
      triples_energy_u(r.Rvvvobb, r.Rvvvoba, r.Rvvvoab, r.Rvooobb, r.Rvoooba, r.Rvoooab, Tbb, Tba,
                       Tab, r.eob, r.eoa, r.evb, r.eva, d.Pvvvobb, d.Pvvvoba, d.Pvvvoab, d.Pvooobb,
                       d.Pvoooba, d.Pvoooab, Ybb, Yba, Yab, d.Dob, d.Doa, d.Dvb, d.Dva, &o[1][2],
                       &o[1][3], ob, oa, vb, va);
    }
    if (mp_master()) {
      // e31 gathers the singles parts and e32 the doubles parts. The printed spin cases cut the
      // same eight numbers the other way: aab, for example, is o[0][1] + o[0][3].
      const double e31 = o[0][0] + o[0][1] + o[1][0] + o[1][1];
      const double e32 = o[0][2] + o[0][3] + o[1][2] + o[1][3];
      *E += e31 + e32;
      std::printf(" E(4)aaa = %15.10lf\n E(4)bbb = %15.10lf\n E(4)aab = %15.10lf\n"
                  " E(4)bba = %15.10lf\n",
                  o[0][0] + o[0][2], o[1][0] + o[1][2], o[0][1] + o[0][3], o[1][1] + o[1][3]);
      if (full) std::printf(" E(4)31  = %15.10lf\n E(4)32  = %15.10lf\n", e31, e32);
      std::printf(" E(4)3   = %15.10lf\n E       = %15.10lf\n", e31 + e32, *E);
      std::fflush(stdout);
    }
    timer("vvvvooo terms", 'r');
  }
  if (full) {
    // Adds the image of the ba piece to ab (factor 1.0 on both), with the counts of the ba source.
    // After this the temporary record is no longer needed.
    cc_term_Xbaji_ab_u(Pvvooab, Pvvooba, 1.0, 1.0, ob, oa, vb, va);
    cc_term_Xbaji_u(Pvvooaa, oa, va);
    cc_term_Xbaji_u(Pvvoobb, ob, vb);
  }
  // The merge has to precede the singles source below, which contracts the complete Yab with t1 of
  // either spin.
  cc_term_Xbaji_ab_u(Yab, Yba, 1.0, 1.0, ob, oa, vb, va);
  cc_term_Xbaji_u(Yaa, oa, va);
  cc_term_Xbaji_u(Ybb, ob, vb);
  if (connected) {
    // The singles source through A = tau - t1 t1 (CCSD4T#2 overwrites with the same-spin terms).
    const double b = full ? 1.0 : 0.0;
    // Chain rule: the triples energy depends on t1 also through A = tau - t1 t1, and the minus
    // sign of that product gives the factor -1.0. CCSD4T#1 works on tau itself, so it skips this
    // and its Yvo stays zero.
    cc_term_vvoo_vo_to_vo_u(Yaa, r.T1a, Y1a, -1.0, b, oa, oa, va, va, 1);
    cc_term_vvoo_vo_to_vo_u(Ybb, r.T1b, Y1b, -1.0, b, ob, ob, vb, vb, 1);
    // Factor 1.0 on the target for both connected keywords, since the same-spin term is already in
    // Yvo. The one record Yab serves both spins: with the b singles it feeds Y1a, with the a
    // singles Y1b.
    cc_term_vvoo_vo_to_vo_u(Yab, r.T1b, Y1a, -1.0, 1.0, oa, ob, va, vb, 1);
    cc_term_vvoo_vo_to_vo_u2(Yab, r.T1a, Y1b, -1.0, 1.0, oa, ob, va, vb, 1);
  }
}

// Picks the response equations of the keyword and completes their right-hand side. Call it once
// per run: it adds the integrals to the Y records in place, and a second call would add them
// again. It needs the integral records untouched, so it comes before method_density_open.
cc_iteration_result corr_open_multipliers(std::string_view k, const cc_open_names& r,
                                          const cc_open_counts& c) {
  const int oa = c.Noa, ob = c.Nob, va = c.Nva, vb = c.Nvb;
  if (k == "CCSD") return ccsd_response_solve_u(r, cc_open_rhs{}, c, 0);
  if (corr_open_ccsd_triples(k)) {
    // Y := the triples' terms (corr_open_ccsd_triples) + R, the singles source from the triples.
    const cc_open_rhs y{"ci.Yvoa", "ci.Yvob", "ci.Yvvooaa", "ci.Yvvoobb", "ci.Yvvooab"};
    add_vvoo(y.aa, r.Rvvooaa, 1.0, oa, oa, va, va);
    add_vvoo(y.bb, r.Rvvoobb, 1.0, ob, ob, vb, vb);
    add_vvoo(y.ab, r.Rvvooab, 1.0, oa, ob, va, vb);
    return ccsd_response_solve_u(r, y, c, 1);
  }
  if (k == "CCD") return ccd_response_solve_u(r, cc_open_rhs{}, c);
  // CID, CISD and any other keyword have no multiplier equations to solve, so they report
  // convergence and the caller's gradient check passes them.
  if (k != "CCD4S" && k != "CCD4ST") return {0, 0, 0, 0, 0, true};
  // Y := the perturbative terms (merged and antisymmetrised after the triples) + R.
  const cc_open_rhs y{{}, {}, "ci.Yvvooaa", "ci.Yvvoobb", "ci.Yvvooab"};
  // For the CCSD triples this merge was already done in corr_open_ccsd_triples; for CCD4ST the Y
  // records arrive here unmerged.
  if (k == "CCD4ST") {
    cc_term_Xbaji_ab_u(y.ab, "ci.Yvvooba", 1.0, 1.0, ob, oa, vb, va);
    cc_term_Xbaji_u(y.aa, oa, va);
    cc_term_Xbaji_u(y.bb, ob, vb);
  }
  const double one = 1.0;
  combine_vector_set_vvoo_u(y.aa, r.Rvvooaa, &one, 1.0, 0, 0, 1, oa, oa, va, va);
  combine_vector_set_vvoo_u(y.bb, r.Rvvoobb, &one, 1.0, 0, 0, 1, ob, ob, vb, vb);
  combine_vector_set_vvoo_u(y.ab, r.Rvvooab, &one, 1.0, 0, 0, 1, oa, ob, va, vb);
  const cc_iteration_result out = ccd_response_solve_u(r, y, c);
  if (k == "CCD4S") {
    // Without triples the singles terms go to the integral records of their shapes.
    cc_open_density_names d;
    // From here on the vooo and vvvo integral records of CCD4S hold density, so nothing may read
    // them as integrals any more.
    d.Pvoooaa = r.Rvoooaa, d.Pvooobb = r.Rvooobb, d.Pvoooba = r.Rvoooba, d.Pvoooab = r.Rvoooab;
    d.Pvvvoaa = r.Rvvvoaa, d.Pvvvobb = r.Rvvvobb, d.Pvvvoba = r.Rvvvoba, d.Pvvvoab = r.Rvvvoab;
    cc_singles_density_terms_u(d, r, oa, ob, va, vb, 0, 0);
  }
  return out;
}

namespace {

// The density blocks of the method after its amplitudes and multipliers, written over the
// Fock-block and integral records of their shapes (and, with triples, the P records): full
// one-particle blocks Doo, Dvv (and Dvo with singles) or, for CCD4S and CCD4ST, their diagonals
// added to the singles' and triples' parts.
void method_density_open(const std::string& k, const cc_open_names& r, const cc_open_counts& c) {
  // Call after corr_open_multipliers: the blocks replace the integrals the response equations
  // read. The target names are chosen first, then one density routine runs for the keyword.
  const int oa = c.Noa, ob = c.Nob, va = c.Nva, vb = c.Nvb, A = c.ladder;
  const bool triples = corr_open_ccsd_triples(k);
  const bool perturbative = k == "CCD4S" || k == "CCD4ST" || triples;
  // The perturbative keywords use the diagonal vectors do and dv, which already hold singles or
  // triples terms. Their full Doo and Dvv blocks follow later from pair_rotation_term.
  const rec_name ooa = perturbative ? "ci.doa" : "ci.Dooa",
                 oob = perturbative ? "ci.dob" : "ci.Doob",
                 vva = perturbative ? "ci.dva" : "ci.Dvva",
                 vvb = perturbative ? "ci.dvb" : "ci.Dvvb";
  const bool t3 = k == "CCD4ST" || triples;
  const double quarter = 0.25;
  // With triples the vvoo piece goes to the P record, where the other density pieces of the
  // triples are; CCD4S has no P records and uses the integral record.
  const rec_name vvooaa = t3 ? "ci.Pvvooaa" : r.Rvvooaa, vvoobb = t3 ? "ci.Pvvoobb" : r.Rvvoobb,
                 vvooab = t3 ? "ci.Pvvooab" : r.Rvvooab;
  if (k == "CID") {
    cid_density_u(ooa, oob, vva, vvb, r.Rooooaa, r.Roooobb, r.Rooooab, vvooaa, vvoobb, vvooab,
                  r.Rvovoaa, r.Rvovobb, r.Rvovoba, r.Rvovoab, r.Rvvvvaa, r.Rvvvvbb, r.Rvvvvab,
                  r.Taa, r.Tbb, r.Tab, r.Tba, oa, ob, va, vb, A);
  } else if (k == "CISD") {
    cisd_density_u(ooa, oob, "ci.Dvoa", "ci.Dvob", vva, vvb, r.Rooooaa, r.Roooobb, r.Rooooab,
                   r.Rvoooaa, r.Rvooobb, r.Rvoooba, r.Rvoooab, r.Rvvooaa, r.Rvvoobb, r.Rvvooab,
                   r.Rvovoaa, r.Rvovobb, r.Rvovoba, r.Rvovoab, r.Rvvvoaa, r.Rvvvobb, r.Rvvvoba,
                   r.Rvvvoab, r.Rvvvvaa, r.Rvvvvbb, r.Rvvvvab, r.T1a, r.T1b, r.Taa, r.Tbb, r.Tab,
                   r.Tba, oa, ob, va, vb);
  } else if (k == "CCSD" || triples) {
    cc_open_density_names P;
    if (triples) {
      // The density adds to the triples' pieces: the oooo, vovo (and vvvv) integrals make way,
      // and the energy's own doubles term 1/4 T goes into the vvoo piece.
      clear_vvoo(r.Rooooaa, oa, oa, oa, oa);
      clear_vvoo(r.Roooobb, ob, ob, ob, ob);
      clear_vvoo(r.Rooooab, oa, ob, oa, ob);
      clear_vvoo(r.Rvovoaa, oa, oa, va, va);
      clear_vvoo(r.Rvovobb, ob, ob, vb, vb);
      clear_vvoo(r.Rvovoab, ob, ob, va, va);
      clear_vvoo(r.Rvovoba, oa, oa, vb, vb);
      // With the AO ladder these three records were never created.
      if (!A) {
        clear_vvoo(r.Rvvvvaa, va, va, va, va);
        clear_vvoo(r.Rvvvvbb, vb, vb, vb, vb);
        clear_vvoo(r.Rvvvvab, va, vb, va, vb);
      }
      // CCSD4T has its own triples terms in Pvvoo and must keep them. For the other two keywords
      // the record holds only the zeros set before the triples, so overwriting loses nothing.
      const double keep = k == "CCSD4T" ? 1.0 : 0.0;
      combine_vector_set_vvoo_u("ci.Pvvooaa", r.Taa, &quarter, keep, 0, 0, 1, oa, oa, va, va);
      combine_vector_set_vvoo_u("ci.Pvvoobb", r.Tbb, &quarter, keep, 0, 0, 1, ob, ob, vb, vb);
      combine_vector_set_vvoo_u("ci.Pvvooab", r.Tab, &quarter, keep, 0, 0, 1, oa, ob, va, vb);
    } else {
      // Plain CCSD has no P records, so the vooo and vvvo pieces are directed to the integral
      // records of the same shapes.
      P.Pvoooaa = r.Rvoooaa, P.Pvooobb = r.Rvooobb, P.Pvoooba = r.Rvoooba, P.Pvoooab = r.Rvoooab;
      P.Pvvvoaa = r.Rvvvoaa, P.Pvvvobb = r.Rvvvobb, P.Pvvvoba = r.Rvvvoba, P.Pvvvoab = r.Rvvvoab;
    }
    // The two closing flags change together: 1, 0 for plain CCSD, which writes full blocks over
    // the integrals, and 0, 1 with triples, where diagonal blocks are added to what is already
    // there. The CCD call below follows the same pattern.
    ccsd_density_u(ooa, oob, vva, vvb, "ci.Dvoa", "ci.Dvob", r.Rooooaa, r.Roooobb, r.Rooooab,
                   P.Pvoooaa, P.Pvooobb, P.Pvoooba, P.Pvoooab, vvooaa, vvoobb, vvooab, r.Rvovoaa,
                   r.Rvovobb, r.Rvovoba, r.Rvovoab, P.Pvvvoaa, P.Pvvvobb, P.Pvvvoba, P.Pvvvoab,
                   r.Rvvvvaa, r.Rvvvvbb, r.Rvvvvab, r.T1a, r.T1b, r.Taa, r.Tbb, r.Tab, r.Tba, r.Z1a,
                   r.Z1b, r.Zaa, r.Zbb, r.Zab, r.Zba, r.Aaa, r.Abb, r.Aab, r.Aba, r.Qooooaa,
                   r.Qoooobb, r.Qooooab, "ci.Qooooba", r.Qvoooaa, r.Qvooobb, r.Qvoooab, r.Qvoooba,
                   r.Qvovoaaaa, r.Qvovobbbb, r.Qvovoaabb, r.Qvovobbaa, r.Qvovoabab, r.Qvovobaba,
                   r.Qooa, r.Qoob, r.Qvoa, r.Qvob, r.Qvva, r.Qvvb, oa, ob, va, vb, triples ? 0 : 1,
                   triples ? 1 : 0);
  } else { // CCD, CCD4S, CCD4ST
    ccd_density_u(ooa, oob, vva, vvb, r.Rooooaa, r.Roooobb, r.Rooooab, vvooaa, vvoobb, vvooab,
                  r.Rvovoaa, r.Rvovobb, r.Rvovoba, r.Rvovoab, r.Rvvvvaa, r.Rvvvvbb, r.Rvvvvab,
                  r.Taa, r.Tbb, r.Tab, r.Tba, r.Zaa, r.Zbb, r.Zab, r.Zba, r.Aaa, r.Abb, r.Aab,
                  r.Qooooaa, r.Qoooobb, r.Qooooab, r.Qvovoaaaa, r.Qvovobbbb, r.Qvovoaabb,
                  r.Qvovobbaa, r.Qvovoabab, r.Qvovobaba, r.Qooa, r.Qoob, r.Qvva, r.Qvvb, oa, ob, va,
                  vb, perturbative ? 0 : 1, A, perturbative ? 1 : 0);
  }
}

// The relaxed density of the method: the back-transformation into the orbital Lagrangians, the
// AO-ladder terms, the off-diagonal pair terms of diagonal one-particle blocks, the orbital
// relaxation into "Da", "Db", "D" and "W" and, for a gradient, the two-particle density in the
// stored integral record.
void relaxed_density_open(const std::string& k, const motrans_open_names& t, const corr_settings& s,
                          const corr_open_counts& n, bool ladder) {
  const int N = n.N, Nc = n.Nc, oa = n.Noa, ob = n.Nob, va = n.Nva, vb = n.Nvb;
  // Tells the back-transformation whether there are vooo and vvvo density pieces. CCD4S and CCD4ST
  // count as having them through their perturbative singles.
  const bool singles = !(k == "CID" || k == "CCD" || k == "MP3");
  const bool perturbative = k == "CCD4S" || k == "CCD4ST" || corr_open_ccsd_triples(k);
  motrans_open_density_blocks d;
  // Empty names stand for the missing all-virtual density; its share of the Lagrangian comes from
  // the ladder terms below.
  if (ladder) d.vvvvaa = d.vvvvbb = d.vvvvab = {};
  // These names must be the ones method_density_open wrote to. CCD4S keeps the defaults, as its
  // pieces lie in the integral records.
  if (k == "CCD4ST" || corr_open_ccsd_triples(k)) {
    d.voooaa = "ci.Pvoooaa", d.vooobb = "ci.Pvooobb", d.voooab = "ci.Pvoooab",
    d.voooba = "ci.Pvoooba";
    d.vvooaa = "ci.Pvvooaa", d.vvoobb = "ci.Pvvoobb", d.vvooab = "ci.Pvvooab";
    d.vvvoaa = "ci.Pvvvoaa", d.vvvobb = "ci.Pvvvobb", d.vvvoab = "ci.Pvvvoab",
    d.vvvoba = "ci.Pvvvoba";
  }
  // The level has to equal the one used for motrans_open, since it decides which half-transformed
  // records exist.
  motrans_density_open(t, d, "ci.Wnoa", "ci.Wnob", N, Nc, oa, ob, va, vb, singles ? 1 : 0,
                       ladder ? 3 : 4);
  const std::string_view Ca = t.mos_a, Cb = t.mos_b, Wa = "ci.Wnoa", Wb = "ci.Wnob";
  if (ladder) {
    // `same` weights the aa and bb terms, `mixed` the ab term. The ratio is 1 to 4 in both uses:
    // an unrestricted sum over equal-spin pairs i, j and a, b counts each distinct combination
    // four times, a mixed-spin sum only once.
    const auto terms = [&](std::string_view Z, std::string_view G, double same, double mixed) {
      const std::string z(Z), g(G);
      corr_ao_ladder_lagrangian_u(z + "aa", g + "aa", Ca, Ca, Wa, Wa, same, N, Nc, oa, oa, va, va,
                                  0);
      corr_ao_ladder_lagrangian_u(z + "bb", g + "bb", Cb, Cb, Wb, Wb, same, N, Nc, ob, ob, vb, vb,
                                  0);
      corr_ao_ladder_lagrangian_u(z + "ab", g + "ab", Ca, Cb, Wa, Wb, mixed, N, Nc, oa, ob, va, vb,
                                  1);
    };
    // CID has one pair of records, the others two. The weights agree in total: 0.5 + 0.5 = 1.0 for
    // equal spins and 2.0 + 2.0 = 4.0 for mixed spins. MP3 and CISD do not get here, as they never
    // use the ladder.
    if (k == "CID") {
      terms("ci.Zvvoo", "ci.Gnnoo", 1.0, 4.0);
    } else {
      terms("ci.Zvvoo", "ci.Gnnoo", 0.5, 2.0);
      terms("ci.Tvvoo", "ci.Ynnoo", 0.5, 2.0);
    }
  }
  if (perturbative) {
    // Needs the finished Lagrangian, so it follows the ladder terms. The last argument is the
    // position of the block's first orbital: Nc for the occupied block, Nc + oa for the virtual
    // one, so with Nc = 1 and oa = 4 the a virtuals start at 5. The relaxation reads the Doo and
    // Dvv that come out of this.
    pair_rotation_term("ci.Dooa", Wa, Ca, "ci.doa", "ci.eoa", 0.5, N, oa, Nc);
    pair_rotation_term("ci.Doob", Wb, Cb, "ci.dob", "ci.eob", 0.5, N, ob, Nc);
    pair_rotation_term("ci.Dvva", Wa, Ca, "ci.dva", "ci.eva", 0.5, N, va, Nc + oa);
    pair_rotation_term("ci.Dvvb", Wb, Cb, "ci.dvb", "ci.evb", 0.5, N, vb, Nc + ob);
  }
  // Runs for energies too, so the relaxed density is available without a gradient. It stops on
  // s.conv[0], whereas the amplitude equations use s.conv[1].
  const hf_response_result z =
      hf_response_u(rec::da.name, rec::db.name, rec::d.name, "ci.Wnna", "ci.Wnnb", rec::w.name,
                    "ci.Dooa", "ci.Doob", "ci.Dvva", "ci.Dvvb", rec::orbitals_ea.name,
                    rec::orbitals_eb.name, "ci.Xvoa", "ci.Xvob", "ci.Wvoa", "ci.Wvob", Wa, Wb, Ca,
                    Cb, "ci.D0nna", "ci.D0nnb", "ci.D1nna", "ci.D1nnb", "ci.F1nna", "ci.F1nnb",
                    t.integrals, N, Nc, oa, ob, va, vb, s.ci_niter, s.conv[0]);
  // The convergence gate and the two-particle density concern gradients only.
  if (s.derivative == 0) return;
  relax_gradient_gate(k, z.converged, z.g);
  // Follows the relaxation because it takes the D0nn and D1nn records that were handed to it.
  motrans_density_gradient_u(t, "ci.D0nna", "ci.D0nnb", "ci.D1nna", "ci.D1nnb",
                             motrans_open_pairs{}, N, Nc, oa, ob, va, vb, ladder ? 1 : 0);
}

} // namespace

// Entry point for one keyword, from the settings to the relaxed density. The records on `rec` and
// `y` must outlive the last step, so both stacks belong to this function.
void corr_front_open(std::string_view keyword) {
  // Checked before any record is created or integral transformed.
  if (!corr_front_open_built(keyword))
    mp_fatal_collective("\n theory " + std::string(keyword) +
                        " has no unrestricted method (the open-shell front end runs CID, CISD, "
                        "CCD, CCD4S, CCD4ST, CCSD, CCSD4T, CCSD4T#1, CCSD4T#2 and MP3)\n");
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const std::string k(keyword);
  const int N = s.nbasis, Nc = s.ncore;
  // Active counts per spin. With N = 10, Nc = 1, na = 5 and nb = 4 this gives Noa = 4, Nob = 3,
  // Nva = 5 and Nvb = 6; core, active and virtual orbitals add up to N for either spin.
  const corr_open_counts n{N, Nc, s.na - Nc, s.nb - Nc, N - s.na, N - s.nb};
  // MP3 and CISD always read the stored all-virtual integrals.
  const bool ladder = k != "CISD" && k != "MP3" && s.ci_v4 == 0;

  record_stack rec;
  corr_open_records(rec, n, k, ladder, true);
  motrans_open_names t;
  // The names emptied here are exactly the classes corr_open_records leaves out with the ladder;
  // the two lists have to change together.
  if (ladder)
    t.Rnnnva = t.Rnnnvb = t.Rnvnva = t.Rnvnvb = t.Rnvvvaa = t.Rnvvvbb = t.Rnvvvab = t.Rvvvvaa =
        t.Rvvvvbb = t.Rvvvvab = {};
  motrans_open(t, N, Nc, n.Noa, n.Nob, n.Nva, n.Nvb, ladder ? 3 : 4);

  double escf = 0, E = 0;
  // The other processes keep 0, so E - escf has a meaning on node 0 only, where it is stored.
  if (mp_master()) escf = dic_get(rec::escf);
  cc_open_names r;
  if (ladder) r.Rvvvvaa = r.Rvvvvbb = r.Rvvvvab = {};
  cc_open_counts c;
  c.N = N, c.Nc = Nc, c.Noa = n.Noa, c.Nob = n.Nob, c.Nva = n.Nva, c.Nvb = n.Nvb;
  c.ladder = ladder ? 1 : 0, c.n = s.ci_niter, c.tau = s.conv[1];
  cc_iteration_result amplitudes;
  // MP3 does not iterate and never assigns this result; the preset lets it pass the gradient check
  // below.
  amplitudes.converged = true;
  if (k == "CID")
    amplitudes = cid_solve_u(r, c, escf, &E);
  else if (k == "CISD")
    amplitudes = cisd_solve_u(r, c, escf, &E);
  else if (k == "CCD" || k == "CCD4S" || k == "CCD4ST")
    amplitudes = ccd_solve_u(r, c, escf, &E);
  else if (k == "MP3")
    mp3_energy_u(mp_open_names{}, mp_open_counts{n.Noa, n.Nob, n.Nva, n.Nvb}, escf, &E);
  else
    amplitudes = ccsd_solve_u(r, c, escf, &E);
  // Separate from `rec` because only the perturbative keywords need it, and only once their
  // amplitudes are known. It stays alive for the multipliers, which read Y as their source.
  record_stack y;
  if (k == "CCD4S" || k == "CCD4ST") {
    perturbative_sources(y, k, n);
    corr_open_perturbative(k, &E, n);
  } else if (corr_open_ccsd_triples(k)) {
    perturbative_sources(y, k, n);
    corr_open_ccsd_triples(k, &E, n);
  }
  // E has its perturbative terms by now, so the stored correlation energy includes them.
  if (mp_master()) {
    dic_put(rec::energy, E);
    dic_put(rec::e_c, E - escf);
  }
  // mp3_energy_u has written its density pieces already: no multipliers, no CC density.
  cc_iteration_result response;
  response.converged = true;
  if (k != "MP3") {
    // The response has to be solved first: the density written by the next call replaces integrals
    // that it reads.
    response = corr_open_multipliers(k, r, c);
    method_density_open(k, r, c);
  }
  // A gradient of amplitudes or multipliers that are not solutions is no derivative of anything.
  if (s.derivative != 0 && !(amplitudes.converged && response.converged))
    mp_fatal_collective("\n The " + k + (amplitudes.converged ? " response" : " amplitude") +
                        " equations did not converge: no gradient (raise $ci iterations=)\n");
  // Last, because it needs the complete density blocks. For MP3 these are the ones mp3_energy_u
  // left behind.
  relaxed_density_open(k, t, s, n, ladder);
}

} // namespace molvane
