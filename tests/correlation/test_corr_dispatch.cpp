// The dispatcher without an SCF: the settings read on node 0 and broadcast, the classification
// of theory keywords, the checks before any work (methods and references this build does not
// have, reference conditions that fail, gradients that do not exist, the DIIS reference with
// direct integrals), and the order in which the integral records are freed. On 1 and 3
// processes.
#include "chem/records.h"
#include "correlation/amplitudes/corr_front_closed.h"
#include "correlation/dispatch/corr_dispatch.h"
#include "correlation/dispatch/corr_routing.h"
#include "correlation/dispatch/corr_settings.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/corr_settings_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <string>

namespace molvane {
namespace {

class CorrDispatch : public testing::store_test {};

// Water-like counts: 5 + 5 electrons, 24 functions, one frozen core orbital.
corr_settings settings(const std::string& keyword) {
  corr_settings s;
  s.keyword = keyword;
  s.na = 5, s.nb = 5, s.nbasis = 24, s.ncore = 1, s.nactive = 3, s.natom = 3;
  s.conv[0] = s.conv[1] = 1e-6;
  return s;
}

TEST_F(CorrDispatch, SettingsReachEveryNode) {
  corr_settings w;
  w.derivative = 1, w.keyword = "CCSD(T)", w.four = 0, w.ie = 2, w.ne = 3, w.necp = 4;
  w.natom = 5, w.natom1 = 2, w.dual = 1, w.nbasis = 40, w.nbasis1 = 41;
  w.na = 9, w.na1 = 6, w.nb = 8, w.nb1 = 5, w.ncore = 2, w.ncore1 = 1, w.nactive = 6;
  w.restrict = 0, w.nfit = 77;
  w.field[0] = 0.1, w.field[1] = 0.2, w.field[2] = 0.3;
  w.conv[0] = 1e-7, w.conv[1] = 1e-4, w.iterations = 33, w.scf_procedure = -1;
  w.v_typ = 2, w.v_alg = 1, w.direct = 1, w.cutij[0] = 1e-11, w.cutij[1] = 1e-5, w.ricut = 1e-9;
  w.magnetic = 1, w.ci_niter = 25, w.ci_ndiis[0] = 6, w.ci_ndiis[1] = 8, w.ci_v4 = 1;
  w.ci_ecut = 0.25;
  const std::int32_t first[6] = {0, 10, 18, 26, 34, 40};
  testing::put_corr_settings(w, first);
  const corr_settings s = corr_read_settings();
  EXPECT_EQ(s.keyword, "CCSD(T)");
  const int got[] = {s.derivative,  s.four,        s.ie,     s.ne,         s.necp,
                     s.natom,       s.dual,        s.nbasis, s.nbasis1,    s.na,
                     s.nb,          s.ncore,       s.na1,    s.nb1,        s.ncore1,
                     s.nactive,     s.restrict,    s.nfit,   s.iterations, s.scf_procedure,
                     s.v_typ,       s.v_alg,       s.direct, s.magnetic,   s.ci_niter,
                     s.ci_ndiis[0], s.ci_ndiis[1], s.ci_v4,  s.nbasf};
  const int want[] = {1, 0, 2,  3,  4,  5, 1, 40, 41, 9,  8, 2, 6, 5, 1,
                      6, 0, 77, 33, -1, 2, 1, 1,  1,  25, 6, 8, 1, 18};
  for (std::size_t k = 0; k < std::size(want); ++k) EXPECT_EQ(got[k], want[k]) << "value " << k;
  EXPECT_EQ(s.conv[0], 1e-7);
  EXPECT_EQ(s.conv[1], 1e-7); // the input threshold, before any tightening
  EXPECT_EQ(s.cutij[0], 1e-11);
  EXPECT_EQ(s.cutij[1], 1e-5);
  EXPECT_EQ(s.ricut, 1e-9);
  EXPECT_EQ(s.ci_ecut, 0.25);
  // The field and the atoms of fragment 1 stay on node 0.
  EXPECT_EQ(s.field[2], mp_master() ? 0.3 : 0.0);
  EXPECT_EQ(s.natom1, mp_master() ? 2 : 0);
}

TEST(CorrClassify, TableOfKeywords) {
  struct keyword_case {
    const char* keyword;
    int theory_class, level, prefix, r_flag;
    double conv; // from 1e-6
    int nactive; // from 3
  };
  const keyword_case cases[] = {
      {"HF", 1, 0, 0, 0, 1e-6, 0},        {"CCSD", 1, 4, 0, 0, 1e-8, 0},
      {"MP2", 1, 2, 0, 0, 1e-9, 0},       {"CIS", 1, 1, 0, 0, 1e-6, 0},
      {"PT4DQ", 1, 0, 0, 0, 1e-6, 0}, // not among the scaled keywords
      {"RIMP4SDTQ", 1, 0, 1, 0, 1e-6, 0}, {"RIMP4", 1, 4, 1, 0, 1e-6, 0},
      {"RICCSDSD", 1, 4, 1, 0, 1e-6, 0},  {"CASSCF", 4, 0, 0, 0, 1e-6, 0},
      {"GCI", 4, 4, 0, 0, 1e-8, 0},       {"MRCISD", 5, 4, 0, 0, 1e-8, 0},
      {"TCSCF", 2, 0, 0, 0, 1e-6, 0},     {"R_CCSD", 1, 0, 0, 1, 1e-10, 0},
      {"RI_R_MP2", 1, 0, 1, 0, 1e-6, 0},  {"RIHFDF", 1, 0, 1, -1, 1e-6, 0},
      {"LEMP2_N3", 1, 2, 2, 0, 1e-6, 0},  {"OCID", 1, 4, 0, 0, 1e-8, 3},
      {"OMP2", 1, 0, 0, 0, 1e-6, 3},
  };
  for (const keyword_case& c : cases) {
    SCOPED_TRACE(c.keyword);
    corr_settings s = settings(c.keyword);
    corr_classify(s);
    EXPECT_EQ(s.theory_class, c.theory_class);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.prefix, c.prefix);
    EXPECT_EQ(s.r_flag, c.r_flag);
    EXPECT_NEAR(s.conv[0], c.conv, 1e-6 * c.conv);
    EXPECT_EQ(s.conv[1], 1e-6); // the input threshold is kept
    EXPECT_EQ(s.nactive, c.nactive);
    EXPECT_EQ(s.closed, 1);
    EXPECT_EQ(s.ncore, 1);
  }
  corr_settings s = settings("HF");
  s.necp = 2, s.restrict = 0;
  corr_classify(s);
  EXPECT_EQ(s.ncore, 0); // the core potential has removed the core
  EXPECT_EQ(s.closed, 0);
}

enum reference { closed_shell, restricted_open, unrestricted };

struct stop_case {
  const char* keyword;
  reference ref;
  int direct, derivative, four;
  const char* text; // empty: no stop
  int nfit = 0, magnetic = 0, procedure = 1;
  int nactive = 7; // the molecule's minimal-basis orbitals (water: 7)
};

corr_settings case_settings(const stop_case& c) {
  corr_settings s = settings(c.keyword);
  if (c.ref != closed_shell) s.na = 6, s.nb = 4;
  s.restrict = c.ref == unrestricted ? 0 : 1;
  s.direct = c.direct, s.derivative = c.derivative, s.four = c.four;
  s.nfit = c.nfit, s.magnetic = c.magnetic, s.scf_procedure = c.procedure;
  s.nactive = c.nactive;
  // The state methods with a state they can compute (the state checks have their own test).
  if (corr_front_closed_state_keyword(c.keyword)) s.ie = 1, s.ne = 2, s.ci_niter = 16;
  corr_classify(s);
  return s;
}

// corr_check_before_reference stops with a message holding `text`, or passes when it is empty.
void expect_check(const corr_settings& s, const char* text) {
  bool stopped = false;
  std::string message;
  testing::capture_stdout([&] {
    try {
      corr_check_before_reference(s);
    } catch (const testing::fatal_stop& stop) {
      stopped = true;
      message = stop.message;
    }
  });
  EXPECT_EQ(stopped, *text != 0) << message;
  if (stopped && mp_master()) {
    EXPECT_NE(message.find(text), std::string::npos) << message;
  }
}

TEST(CorrRouting, ChecksBeforeTheReference) {
  const stop_case cases[] = {
      // The orbital-rotated doubles: closed shell, stored integrals, energies only.
      {"CC0D", closed_shell, 0, 0, 0, ""},
      {"MP2S", closed_shell, 1, 0, 0, "theory MP2S needs the stored two-electron integrals"},
      {"CC0D", unrestricted, 0, 0, 0, "theory CC0D needs a closed-shell reference"},
      {"MP2S", closed_shell, 0, 1, 0, "theory MP2S has no analytic gradient"},
      // The optimised virtual space: closed shell (an open shell is refused before the SCF,
      // not ended after the header), stored integrals, energies only.
      {"OMP2", closed_shell, 0, 0, 0, ""},
      {"OMP2", unrestricted, 0, 0, 0, "theory OMP2 needs a closed-shell reference"},
      {"OCID", restricted_open, 0, 0, 0, "theory OCID needs a closed-shell reference"},
      // OCID returns to the dispatcher with its energy (it no longer ends the program), so the
      // geometry tasks need only its gradient, which it has not.
      {"OCID", closed_shell, 0, 0, 0, ""},
      {"OCID", closed_shell, 0, 1, 0, "theory OCID has no analytic gradient"},
      {"OCID", closed_shell, 1, 0, 0, "theory OCID needs the stored two-electron integrals"},
      {"OMP2", closed_shell, 1, 0, 0, "theory OMP2 needs the stored two-electron integrals"},
      {"OMP2", closed_shell, 0, 1, 0, "theory OMP2 has no analytic gradient"},
      {"OMP2", closed_shell, 0, 0, 0, "theory OMP2 needs an active virtual orbital", 0, 0, 1, 5},
      {"CC2", closed_shell, 0, 1, 0, "theory CC2 has no relaxed density and no analytic gradient"},
      // LMP2_N5 and LCCD have gradients (stored integrals, no relativistic Hamiltonian: the
      // localisation's dipole-matrix term has no relativistic form).
      {"LMP2_N5", closed_shell, 0, 1, 0, ""},
      {"LMP2_N5", closed_shell, 0, 1, 1,
       "theory LMP2_N5 has no analytic gradient with the relativistic Hamiltonian (four=1)"},
      {"LCCD", closed_shell, 0, 1, 0, ""},
      {"LCCD", closed_shell, 0, 1, 1,
       "theory LCCD has no analytic gradient with the relativistic Hamiltonian (four=1)"},
      {"CCSDSD", closed_shell, 0, 1, 0, ""},
      // The closed-shell amplitude methods run on stored integrals.
      {"CCSD", closed_shell, 1, 0, 0, "theory CCSD needs the stored two-electron integrals"},
      {"MP3", closed_shell, 1, 0, 0, "theory MP3 needs the stored two-electron integrals"},
      {"MP3", unrestricted, 1, 0, 0, "theory MP3 needs the stored two-electron integrals"},
      {"CCSD4T#1", unrestricted, 1, 1, 0, "theory CCSD4T#1 needs the stored two-electron"},
      // PT4SDQ has no method of its own, PT4 no density.
      {"PT4SDQ", closed_shell, 0, 0, 0, "theory PT4SDQ has no fourth-order method of its own"},
      {"PT4SDTQ", closed_shell, 0, 1, 0, "theory PT4SDTQ has no relaxed density"},
      {"PT4SDTQ", closed_shell, 1, 0, 0, "theory PT4SDTQ needs the stored two-electron integrals"},
      {"PT4SDTQ", unrestricted, 0, 0, 0, "theory PT4SDTQ needs a closed-shell reference"},
      {"CCSD", unrestricted, 1, 0, 0, "theory CCSD needs the stored two-electron integrals"},
      {"MP4SDQ", unrestricted, 0, 0, 0, "theory MP4SDQ has no unrestricted form"},
      {"MP4D", unrestricted, 0, 1, 0, "theory MP4D has no unrestricted form"},
      {"CCSD", restricted_open, 0, 0, 0,
       "theory CCSD needs a closed-shell reference or an unrestricted reference; this reference "
       "is restricted open-shell"},
      {"CCSDI", unrestricted, 0, 0, 0, "theory CCSDI needs a closed-shell reference"},
      // The spin-blocked doubles: closed shell or unrestricted, stored integrals, the gradient
      // of the closed-shell CID_OLD alone (an unrestricted CID_OLD has no densities at all).
      {"CCD_OLD", closed_shell, 0, 0, 0, ""},
      {"CID_OLD", unrestricted, 0, 0, 0, ""},
      {"CCD_OLD", restricted_open, 0, 0, 0,
       "theory CCD_OLD needs a closed-shell or an unrestricted reference"},
      {"CID_OLD", closed_shell, 1, 0, 0, "theory CID_OLD needs the stored two-electron integrals"},
      {"CID_OLD", closed_shell, 0, 1, 0, ""},
      {"CCD_OLD", closed_shell, 0, 1, 0, "theory CCD_OLD has no analytic gradient"},
      {"CID_OLD", unrestricted, 0, 1, 0, "no analytic gradient for an unrestricted reference"},
      // The pair-sorted MP2 gives an energy only; LMP2 passes on to its own stop after the sort.
      {"MP2", closed_shell, 1, 0, 0, ""},
      {"MP2", closed_shell, 1, 1, 0,
       "theory MP2 with direct integrals ($integral direct=1) has "
       "no density and no gradient: it runs with task=energy only"},
      {"MP2", unrestricted, 1, 0, 0, "needs a closed-shell reference with direct integrals"},
      {"LMP2", closed_shell, 0, 0, 0, "theory LMP2 needs direct integrals"},
      // The MP2 on model-potential orbitals: stored integrals, a fitted functional (none in
      // this store), energies only.
      {"MP2DF", closed_shell, 1, 0, 0, "theory MP2DF needs the stored two-electron integrals"},
      {"MP2DF", unrestricted, 0, 0, 0, "theory MP2DF needs a fitted model potential"},
      {"RIMP2DF_PARAM", closed_shell, 0, 0, 0, "needs a fitted model potential: give $dft"},
      {"MP2DF_PARAM", closed_shell, 0, 1, 0, "theory MP2DF_PARAM has no analytic gradient"},
      {"RIMP2DF", restricted_open, 0, 0, 0,
       "theory RIMP2DF needs a closed-shell or an unrestricted reference"},
      {"LMP2", closed_shell, 1, 0, 0, ""},
      {"LEMP2_N3", restricted_open, 0, 0, 0, "theory LEMP2_N3 needs a closed-shell reference"},
      {"LEMP2_N3", unrestricted, 0, 0, 0, "theory LEMP2_N3 needs a closed-shell reference"},
      {"LEMP2_N3", closed_shell, 0, 0, 0, ""},
      {"LEMP2_N3", closed_shell, 0, 1, 0, ""},
      {"RIMP3", closed_shell, 0, 0, 0, ""},
      {"RIMP4SDTQ", closed_shell, 0, 0, 0, "theory RIMP4SDTQ has no density-fitted method"},
      {"RICCSD", closed_shell, 1, 0, 0, "theory RICCSD needs the stored three-index integrals"},
      {"RICCSD", unrestricted, 0, 0, 0, "theory RICCSD needs a closed-shell reference"},
      {"RIMP2", restricted_open, 0, 0, 0,
       "theory RIMP2 needs a closed-shell or an unrestricted reference ($scf restrict=0); this "
       "reference is restricted open-shell"},
      {"S_CCSD", closed_shell, 0, 0, 0, "The small-molecule method S_CCSD"},
      {"RI_R_MP2", closed_shell, 0, 0, 0, "The small-molecule method RI_R_MP2"},
      {"CI(3)", closed_shell, 0, 0, 0, ""},
      {"CI(3)", closed_shell, 1, 0, 0, "theory CI(3) needs the stored two-electron integrals"},
      {"CI(-1)", closed_shell, 0, 0, 0, "the excitation level must not be negative"},
      {"MP4", closed_shell, 0, 0, 0, "theory MP4 names no correlated method of its own"},
      {"PT3", closed_shell, 0, 1, 0, "theory PT3 names no correlated method of its own"},
      {"CIS", closed_shell, 0, 1, 1, "no analytic gradient with the relativistic Hamiltonian"},
      {"CIS", unrestricted, 1, 1, 0, "theory CIS needs the stored two-electron integrals"},
      {"CIS", unrestricted, 1, 0, 0, "theory CIS needs the stored two-electron integrals"},
      {"CISM", closed_shell, 1, 0, 0, "theory CISM needs the stored two-electron integrals"},
      // References.
      {"RILHF", closed_shell, 0, 0, 0, ""},
      {"RILHF", unrestricted, 0, 0, 0, ""},
      {"RILHF", restricted_open, 0, 0, 0, "theory RILHF runs on a closed-shell or an unrestricted"},
      {"RILHF", unrestricted, 0, 1, 0, "theory RILHF has no analytic gradient for an open shell"},
      {"RILHF", closed_shell, 1, 0, 0, "theory RILHF needs the stored three-index integrals"},
      {"RIHF", closed_shell, 1, 0, 0, "cannot run with direct integrals", 0, 0, -1},
      // LEHF_N3 runs its pair-screened reference in place of the SCF; the other LE keywords
      // and RILHF the localised-orbital references (closed shells, stored integrals).
      {"LEHF_N3", closed_shell, 0, 0, 0, ""},
      {"LEHF_N3", closed_shell, 0, 1, 0, ""},
      {"LEHF_N3", unrestricted, 0, 0, 0, "theory LEHF_N3 runs on a closed-shell reference only"},
      {"LEHF_N3", closed_shell, 1, 0, 0, "theory LEHF_N3 needs the stored three-index integrals"},
      {"LEHF", closed_shell, 0, 0, 0, ""},
      {"LEHF", restricted_open, 0, 0, 0, "theory LEHF runs on a closed-shell reference only"},
      {"CASSCF", closed_shell, 1, 0, 0, "theory CASSCF needs the stored two-electron integrals"},
      {"TCSCF", closed_shell, 1, 0, 0, "theory TCSCF needs the stored two-electron integrals"},
      {"TCSCF", restricted_open, 0, 0, 0, "it needs as many alpha as beta electrons"},
      {"HF", closed_shell, 1, 0, 0, "the magnetic two-electron terms need stored integrals", 0, 1},
      // Gradients.
      {"RIMP3", closed_shell, 0, 1, 0, "theory RIMP3 has no analytic gradient"},
      {"FOO", closed_shell, 0, 1, 0, "theory FOO has no analytic gradient"},
      {"HF", closed_shell, 0, 1, 1, "no analytic gradient with the relativistic Hamiltonian"},
      // What passes runs the Hartree-Fock reference.
      {"HF", closed_shell, 0, 1, 0, ""},
      {"CIS", closed_shell, 0, 1, 0, ""},
      {"CIS", unrestricted, 0, 1, 0, ""},
      {"CCSD", closed_shell, 0, 0, 0, ""},
      {"CCSD", unrestricted, 0, 0, 0, ""},
      {"CID", unrestricted, 0, 0, 0, ""},
      {"CISD", unrestricted, 0, 1, 0, ""},
      {"CCD4ST", unrestricted, 0, 1, 0, ""},
      {"MP3", unrestricted, 0, 0, 0, ""},
      {"MP3", unrestricted, 0, 1, 0, ""},
      {"CCSD4T", unrestricted, 0, 0, 0, ""},
      {"CCSD4T#2", unrestricted, 0, 0, 0, ""},
      {"CCSD4T", unrestricted, 0, 1, 0, ""},
      {"PT4SDTQ", closed_shell, 0, 0, 0, ""},
      {"CC2", closed_shell, 0, 0, 0, ""},
      {"CCSD4T", closed_shell, 0, 1, 0, ""},
      {"MP4SDTQ", closed_shell, 0, 1, 0, ""},
      {"CID", closed_shell, 0, 1, 0, ""},
      {"MP4SDQ", closed_shell, 0, 1, 0, ""},
      {"MP2", closed_shell, 0, 1, 0, ""},
      {"RIMP2", closed_shell, 0, 0, 0, ""},
      {"RIMP2", closed_shell, 0, 1, 0, ""},
      {"RIMP2", unrestricted, 0, 1, 0, ""},
      {"RIMP2", unrestricted, 0, 0, 0, ""},
      {"RIMP2", unrestricted, 1, 0, 0, ""},
      {"RIMP2", closed_shell, 1, 1, 0, ""}, // integral-direct, with its gradient
      {"RIMP2", unrestricted, 1, 1, 0, ""},
      {"MP2", restricted_open, 0, 1, 0, ""},
      {"MP3", closed_shell, 0, 0, 0, ""},
      {"MP4D", closed_shell, 0, 0, 0, ""},
      {"HF", unrestricted, 1, 0, 0, ""},
      {"HF", restricted_open, 0, 0, 1, ""},
      {"HF", unrestricted, 0, 0, 0, "", 0, 1}, // no magnetic response of an open shell
      {"HF", closed_shell, 0, 0, 0, "", 0, 1},
      {"FOO", closed_shell, 0, 0, 0, "theory FOO names no method of this program"},
      {"CCSD(T)", unrestricted, 0, 0, 0, "theory CCSD(T) names no method of this program"},
      {"RIMP4", closed_shell, 0, 0, 0, "theory RIMP4 names no method of this program"},
      {"RICCSDSD", closed_shell, 0, 0, 0, "theory RICCSDSD names no method of this program"},
      {"RIHFDF", closed_shell, 0, 0, 0, ""},
      {"DFT_CNO", unrestricted, 0, 0, 0, ""},
      {"CIS", closed_shell, 0, 0, 0, ""},
      {"CIS", restricted_open, 0, 0, 0, ""}, // refused by the method, after its header
      {"CISM", unrestricted, 0, 0, 0, ""},
      {"HF", closed_shell, 0, 0, 0, "", 30}, // three-index integrals beside the four-index ones
      // and the density-fitted reference, quasi-Newton or DIIS, with its gradient.
      {"RIHF", closed_shell, 0, 1, 0, ""},
      {"RIHF", unrestricted, 0, 1, 1, ""},
      {"RIHF", restricted_open, 0, 0, 0, "", 0, 0, -1},
      {"RIHF", closed_shell, 1, 1, 0, ""}, // integral-direct, with its gradient
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + ": " + c.text);
    expect_check(case_settings(c), c.text);
  }
}

TEST(CorrRouting, CcdMp2SecondBasisChecks) {
  // Water (24 functions, 5 occupied): the second basis must hold a virtual orbital and lie in
  // the orbital basis; the gradient of a smaller one runs without the relativistic Hamiltonian.
  struct second_case {
    int nbasis1, derivative, four;
    const char* text;
  };
  const second_case cases[] = {
      {13, 1, 0, ""},
      {24, 1, 0, ""},
      {13, 0, 1, ""},
      {13, 1, 1,
       "theory CCD&MP2 has no analytic gradient with a second basis other than the orbital basis "
       "and the relativistic Hamiltonian (four=1)"},
      {5, 0, 0, "the second basis has 5 functions, no more than the 1 core and 4 active"},
      {30, 1, 0, "the second basis has 30 functions, more than the 24 of the orbital basis"},
  };
  for (const second_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nbasis1) + ": " + c.text);
    corr_settings s = settings("CCD&MP2");
    s.restrict = 1, s.dual = 1, s.nbasis1 = c.nbasis1, s.derivative = c.derivative, s.four = c.four;
    corr_classify(s);
    expect_check(s, c.text);
  }
}

// The state methods compute state IE of NE - 1 excited or ionised states: the ground state
// (IE = 0, the default) and IE >= NE are refused before the reference, as are a CISDI subspace
// without room for one pass, more CISDI states than start vectors and a CCSDI gradient.
TEST(CorrRouting, StateMethodsCheckTheStateBeforeTheReference) {
  struct state_case {
    const char* keyword;
    int ie, ne, iterations, derivative;
    const char* text;
  };
  const state_case cases[] = {
      {"CISDI", 0, 1, 16, 0, "give state=IE,NE with 1 <= IE < NE"},
      {"CCSDI", 0, 1, 16, 0, "give state=IE,NE with 1 <= IE < NE"},
      {"CCSDSD", 0, 1, 16, 0, "give state=IE,NE with 1 <= IE < NE"},
      {"CISDI", 2, 2, 16, 0, "give state=IE,NE with 1 <= IE < NE"},
      {"CCSDSD", 3, 2, 16, 0, "give state=IE,NE with 1 <= IE < NE"},
      {"CISDI", 1, 2, 1, 0, "theory CISDI needs $ci iterations >= 2"},
      {"CISDI", 1, 200, 16, 0, "asks for more states than CISDI has start vectors"},
      {"CCSDI", 1, 2, 16, 1, "theory CCSDI has no relaxed density and no analytic gradient"},
      {"CISDI", 2, 3, 2, 0, ""},
      {"CISDI", 1, 2, 16, 1, ""},
      {"CCSDI", 1, 2, 1, 0, ""},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " state=" + std::to_string(c.ie) + "," +
                 std::to_string(c.ne));
    corr_settings s = settings(c.keyword);
    s.ie = c.ie, s.ne = c.ne, s.ci_niter = c.iterations, s.derivative = c.derivative;
    corr_classify(s);
    expect_check(s, c.text);
  }
}

// GCI checks its space from the $mcscf records before the reference: the states need as many
// reference configurations (NT0), the selected state must be one of them, the integrals must be
// stored; a space that passes goes on to the CAS-SCF reference GCI needs.
TEST_F(CorrDispatch, GciChecksItsSpaceBeforeTheReference) {
  if (mp_master()) {
    dic_put(rec::mcscf_nc, 1);
    dic_put(rec::mcscf_nd, 3);
    dic_put(rec::mcscf_no, 2);
    // The CASSCF reference's own checks read the active electrons, its options and the weights.
    dic_put(rec::mcscf_na, 1);
    dic_put(rec::mcscf_nb, 1);
    dic_put(rec::mcscf_niter, 30);
    dic_put(rec::mcscf_diag, 0);
    dic_put(rec::mcscf_conv, 1e-8);
    const double weights[5] = {1, 0, 0, 0, 0};
    dic_put_array(rec::weight, std::span<const double>(weights, 5));
  }
  struct gci_case {
    int ie, ne, direct;
    const char* text;
  };
  const gci_case cases[] = {
      {0, 1, 0, ""},
      {3, 4, 0, ""},
      {0, 5, 0,
       "GCI: 5 states asked for ($control state), but the reference space holds NT0=4 "
       "configurations (Na=1 Nb=1 in Nf=2 orbitals)"},
      {2, 2, 0, "GCI: the selected state 2 is not one of the 2 states computed"},
      {0, 1, 1, "theory GCI needs the stored two-electron integrals"}};
  for (const gci_case& c : cases) {
    corr_settings s = settings("GCI");
    s.ie = c.ie, s.ne = c.ne, s.direct = c.direct;
    corr_classify(s);
    expect_check(s, c.text);
  }
}

// The methods that end the program with exit 0 after one energy, and those that give an energy
// and no density, are refused for every other task (an optimisation would end after one step
// with no result); for ENERGY they pass on to their method (a stub of this build, or for the
// pair-sorted MP2, LMP2, RILMP2 and RILMP2_NO their own route).
TEST(CorrRouting, MethodsThatEndTheProgramRunForTheEnergyOnly) {
  struct case_ {
    const char* keyword;
    int direct;
    bool ends;
  };
  for (const case_ c :
       {case_{"LMP2", 1, true}, case_{"RILMP2_NO", 0, true}, case_{"MP2", 1, true},
        case_{"S_CCSD", 0, true}, case_{"U_CCSD", 0, true}, case_{"R_MP2", 0, true},
        case_{"RN_RLOCAL", 0, true}, case_{"RN_CCSD", 0, false}, case_{"RILMP2", 0, true}}) {
    for (const int energy : {0, 1}) {
      SCOPED_TRACE(std::string(c.keyword) + (energy ? " energy" : " optimize"));
      corr_settings s = settings(c.keyword);
      s.direct = c.direct, s.energy_task = energy;
      corr_classify(s);
      std::string message;
      testing::capture_stdout([&] {
        try {
          corr_check_before_reference(s);
        } catch (const testing::fatal_stop& stop) {
          message = stop.message;
        }
      });
      if (!mp_master()) continue;
      const bool refused = message.find("it runs with task=energy only") != std::string::npos;
      EXPECT_EQ(refused, c.ends && energy == 0) << message;
      const bool built = (std::string_view(c.keyword).ends_with("MP2") && c.direct == 1) ||
                         std::string_view(c.keyword) == "RILMP2" ||
                         std::string_view(c.keyword) == "RILMP2_NO";
      if (!refused && built) EXPECT_EQ(message, "");
      if (!refused && !built)
        EXPECT_NE(message.find("is not available in this build"), std::string::npos);
    }
  }
}

TEST(CorrRouting, GradientGroups) {
  EXPECT_EQ(corr_gradient_group("HF"), 1);
  EXPECT_EQ(corr_gradient_group("CIS"), 2);
  EXPECT_EQ(corr_gradient_group("CCSD4T"), 3);
  EXPECT_EQ(corr_gradient_group("RIMP2"), 4);
  EXPECT_EQ(corr_gradient_group("RIMP3"), 0);
  EXPECT_EQ(corr_gradient_group("UHF"), 0);
}

TEST_F(CorrDispatch, IntegralRecordsAreFreedNewestFirst) {
  struct free_case {
    const char* label;
    corr_integral_names names; // created in the reverse of the freeing order
  };
  const free_case cases[] = {
      {"stored four-index", {.vnnnn = "VNNNN"}},
      {"with magnetic", {.vnnnn = "VNNNN", .vhnnnn = "VhNNNN"}},
      {"three-index",
       {.imnn = "IMNN",
        .vmnn = "VMNN",
        .ihmnn = "IhMNN",
        .vhmnn = "VhMNN",
        .icmnn = "ICmnn",
        .cmnn = "Cmnn"}},
      {"direct", {}},
  };
  for (const free_case& c : cases) {
    SCOPED_TRACE(c.label);
    const double x = 1;
    dic_write("kept", 0, &x, 8);
    const corr_integral_names& r = c.names;
    for (std::string_view name :
         {r.icmnn, r.cmnn, r.imnn, r.vmnn, r.ihmnn, r.vhmnn, r.vnnnn, r.vhnnnn})
      if (!name.empty()) dic_write(name, 0, &x, 8);
    // The store frees only its latest record: another order stops the run.
    corr_free_integral_records(r);
    for (std::string_view name :
         {"VNNNN", "VhNNNN", "IMNN", "VMNN", "IhMNN", "VhMNN", "ICmnn", "Cmnn"})
      EXPECT_FALSE(dic_exists(name)) << name;
    EXPECT_TRUE(dic_exists("kept"));
    dic_free("kept");
  }
}

} // namespace
} // namespace molvane
