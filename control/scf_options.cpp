/*
 * Turns a molecule, its basis sizes and the input groups scf, integral and dft into one consistent
 * set of SCF settings, then stores them as records and allocates the matrices. Electrons are
 * counted first, since the limit on core orbitals and the default for restrict depend on them.
 * Each group starts from defaults, is overwritten by what the input gives, and has its "not given"
 * marks resolved afterwards. The functional keyword is looked up once its parameters are read.
 * Records are written last, after the active-space reader has used the earlier electron counts.
 */
#include "control/scf_options.h"

#include "chem/ecp.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "chem/theory.h"
#include "control/grid_options.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"
#include "scf/atoms_group.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

// One keyword of the functional table. `special` marks the keywords whose
// a, b or fitted-form fields depend on the parameters.
enum class functional_special { none, pbe1, vgga, vgga1, vt2 };

// The fields a and b become the exact-exchange fraction and the scale of the functional's
// exchange. The three values p are copied only when preset is true; otherwise the parameters from
// the input stand.
struct functional_keyword {
  const char* name;
  std::int32_t exchange, correlation, kind;
  double a, b;
  bool preset;
  double p[3];
  functional_special special;
};

// Names are matched exactly, so a keyword must be in upper case before the lookup. In each row
// except HF, a and b add up to 1; HF has no exchange functional to scale. The row PBE1 holds
// placeholders for a and b that the lookup replaces.
constexpr functional_keyword functional_keyword_table[] = {
    {"HF", 0, 0, 0, 1, 1, false, {}, functional_special::none},
    {"S", 1, 0, 0, 0, 1, false, {}, functional_special::none},
    {"LSD", 1, 1, 0, 0, 1, false, {}, functional_special::none},
    {"VWN", 1, 2, 0, 0, 1, false, {}, functional_special::none},
    {"VWN5", 1, 8, 0, 0, 1, false, {}, functional_special::none},
    {"SLYP0", 1, 9, 0, 0, 1, false, {}, functional_special::none},
    {"B", 3, 0, 1, 0, 1, false, {}, functional_special::none},
    {"A", 7, 0, 1, 0, 1, false, {}, functional_special::none},
    {"BLYP", 3, 4, 1, 0, 1, false, {}, functional_special::none},
    {"OLYP", 6, 4, 1, 0, 1, false, {}, functional_special::none},
    {"PBE", 2, 3, 1, 0, 1, false, {}, functional_special::none},
    {"MPBE", 4, 3, 1, 0, 1, false, {}, functional_special::none},
    {"BPBE", 5, 3, 1, 0, 1, false, {}, functional_special::none},
    {"PBE1", 2, 3, 1, 0, 1, false, {}, functional_special::pbe1},
    {"HFLSD", 0, 1, 0, 1, 0, false, {}, functional_special::none},
    {"HFPBE", 0, 3, 1, 1, 0, false, {}, functional_special::none},
    {"HFLYP", 0, 4, 1, 1, 0, false, {}, functional_special::none},
    {"B2PBE", 3, 5, 1, 0.2, 0.8, true, {0.00378, 0.0042, 1.0}, functional_special::none},
    {"B3PBE", 3, 5, 1, 0.2, 0.8, true, {0.00378, 0.0042, 0.81}, functional_special::none},
    {"B1LYP", 3, 6, 1, 0.2, 0.8, true, {0.0042, 0.0042, 1.0}, functional_special::none},
    {"B2LYP", 3, 6, 1, 0.2, 0.8, true, {0.00378, 0.0042, 1.0}, functional_special::none},
    {"B3LYP", 3, 6, 1, 0.2, 0.8, true, {0.00378, 0.0042, 0.81}, functional_special::none},
    {"B3LYP_PW", 3, 7, 1, 0.2, 0.8, true, {0.00378, 0.0042, 0.81}, functional_special::none},
    {"VGGA", 16, 0, 1, 0, 1, false, {}, functional_special::vgga},
    {"VGGA#1", 16, 0, 1, 0, 1, false, {}, functional_special::vgga1},
    {"VT2", 16, 0, 2, 0, 1, false, {}, functional_special::vt2},
};

// Values of the group `scf`; -1 marks "not given" where the default depends
// on other settings.
struct scf_group {
  // Resolved after reading: 1 if the molecule has as many alpha as beta electrons, else 0. The
  // multiconfiguration theories later force it to 1.
  std::int32_t restrict = -1;
  // These zeros are replaced by the counted core orbitals before the group is read, so an input
  // without this key freezes the full counted core.
  std::int32_t core[2] = {0, 0};
  double convergence[2] = {-1, -1};
  std::int32_t fitxc = 0;
  char procedure[64] = "";
  std::int32_t iterations[2] = {-1, -1};
  double xmax = 0.125;
  std::int32_t diagm = 2, d1small = 0, n3fit = 0, d2local = 0, d2svs = 1, d2exc = 0;
};

struct integral_group {
  double cutij[2] = {-1, -1};
  double ricut = 0;
  // The mark cannot be -1 as elsewhere, because -1 is a valid choice for this key.
  std::int32_t direct = -8; // not given
  std::int32_t storage = 1, routine = 0;
};

// Alpha and beta electrons from the electron count and the multiplicity.
void electron_counts(int electrons, int multiplicity, std::int32_t& na, std::int32_t& nb) {
  // The multiplicity is na - nb + 1, which with na + nb = electrons gives both counts. Nine
  // electrons with multiplicity 2 give nb = (9 - 2 + 1) / 2 = 4 and na = 4 + 2 - 1 = 5.
  nb = (electrons - multiplicity + 1) / 2;
  na = nb + multiplicity - 1;
}

// The split between 1 and 2 matters beyond the printed name: values above 1 also enlarge the
// matrix records and leave out the kinetic and moment matrices.
const char* hamiltonian_name(int four) {
  if (four == 1) return "scalar-relativistic";
  if (four >= 2) return "Dirac-Coulomb";
  return "non-relativistic";
}

// The theories whose options include the active space of group `mcscf`.
bool multiconfiguration(const std::string& theory) {
  for (const char* t : {"MCSCF", "CASSCF", "CASPT2", "CASMP2", "GCI", "MRCISD"})
    if (theory == t) return true;
  return false;
}

} // namespace

// Fills f from the matching row and returns false, with f untouched, if no name matches. The
// parameters p and sizes n must already be in f, because PBE1 and the fitted forms compute from
// them.
bool functional_from_keyword(std::string_view keyword, functional_record& f) {
  for (const functional_keyword& k : functional_keyword_table) {
    if (keyword != k.name) continue;
    f.exchange_code = k.exchange;
    f.correlation_code = k.correlation;
    f.kind = k.kind;
    f.exact_exchange = k.a;
    f.exchange_scale = k.b;
    // Overwrites the first three parameters even if the input gave them: B3LYP ends with p[2] =
    // 0.81 whatever was read.
    if (k.preset) std::copy(k.p, k.p + 3, f.p);
    switch (k.special) {
    case functional_special::pbe1:
      // A zero first parameter counts as not given, so the default is a fraction of 0.25 and a
      // scale of 0.75. An input of p = 0.4 gives 0.4 and 0.6.
      f.exact_exchange = f.p[0] != 0 ? f.p[0] : 0.25;
      f.exchange_scale = 1 - f.exact_exchange;
      break;
    case functional_special::vgga:
      f.fitted = 1;
      f.n[4] = 0;
      // Sizes n = 2 3 4 give 2 * 3 * 4 + 2 = 26 parameters here, 24 + 4 + 2 = 30 for VGGA#1, and 2
      // * 3 = 6 for VT2, which ignores the third size.
      f.fitted_count = f.n[0] * f.n[1] * f.n[2] + 2;
      break;
    case functional_special::vgga1:
      f.fitted = 1;
      f.n[4] = 1;
      f.fitted_count = f.n[0] * f.n[1] * f.n[2] + f.n[2] + 2;
      break;
    case functional_special::vt2:
      f.fitted = 1;
      f.n[4] = 2;
      f.fitted_count = f.n[0] * f.n[1];
      break;
    case functional_special::none:
      break;
    }
    return true;
  }
  return false;
}

// Stops the run on inconsistent input, and otherwise returns the final restrict flag and iteration
// limits, which are the same values that go into the records.
scf_setup_result setup_read_scf_options(const scf_setup_inputs& setup, std::FILE* input) {
  const std::string theory(setup.theory);
  const bool dft_class = theory_in_class(theory, "DFT") != 0;
  const bool grid_class = theory_in_class(theory, "GRID") != 0;
  const std::int32_t four = setup.four;
  const std::int32_t dual = setup.dual;
  const std::int32_t nbasis = setup.nbasis;
  const std::int32_t nbasis1 = dual ? setup.nbasis1 : 0;
  const std::int32_t fit = setup.fit;
  const std::int32_t nfit = fit ? setup.nfit : 0;
  const std::int32_t* necp = setup.necp;

  // 1. Electron and orbital counts {molecule, fragment 1}.
  const molecule* mol = setup.mol;
  const int atoms = mol->atoms;
  const int frag1 = mol->frag1_atoms;
  // The rows are addressed below by atomic number without further checks on the table, so its size
  // must be exact.
  if (setup.atoms_table.size() != std::size_t{atoms_elements} * atoms_columns)
    mp_fatal("\n the table of atoms has %zu entries\n", setup.atoms_table.size());
  const std::span<const std::int32_t> table = setup.atoms_table;
  // Core orbitals each atom's core potential removes.
  std::vector<std::int32_t> removed(atoms, 0);
  if (necp[0] > 0 && setup.ecp.size() == static_cast<std::size_t>(atoms))
    for (int i = 0; i < atoms; ++i) removed[i] = setup.ecp[i].ncore / 2;
  // Starting from minus the charge, the sum of nuclear charges gives the electron count: a water
  // cation gets -1 + 10 = 9. Index 0 is the whole molecule, index 1 its first fragment.
  int electrons[2] = {-mol->frag_charge[0], -mol->frag_charge[1]};
  std::int32_t na[2], nb[2], ncore[2] = {0, 0}, nactive[2] = {0, 0};
  for (int i = 0; i < atoms; ++i) {
    const int z = mol->z[i];
    if (z < 0 || z >= atoms_elements) mp_fatal("\n atomic number %d outside 0..105\n", z);
    const std::int32_t* row = table.data() + atoms_columns * z;
    // The frozen core: the element's core orbitals that the core potential
    // has not already taken out of the orbital space.
    const std::int32_t core = std::max(0, row[atoms_core_orbitals] - removed[i]);
    const std::int32_t active = row[atoms_min_orbitals] - removed[i];
    // Atoms of the first fragment come first in the list and count towards both entries; later
    // atoms count towards the molecule only.
    for (int part = 0; part < (i < frag1 ? 2 : 1); ++part) {
      electrons[part] += z;
      ncore[part] += core;
      nactive[part] += active;
    }
  }
  electron_counts(electrons[0], mol->frag_mult[0], na[0], nb[0]);
  electron_counts(electrons[1], mol->frag_mult[1], na[1], nb[1]);
  for (int part = 0; part < 2; ++part) {
    // Each orbital removed by a core potential held one alpha and one beta electron, so both
    // counts drop equally and the spin stays as it was: 14 and 13 with 5 orbitals removed become 9
    // and 8.
    na[part] -= necp[part];
    nb[part] -= necp[part];
    if (nb[part] < 0)
      mp_fatal("\n core potentials remove %d orbitals, more than the %d beta electrons\n",
               necp[part], nb[part] + necp[part]);
  }

  // 2. and 3. The group `scf`.
  scf_group scf;
  // Values that depend on the molecule or the auxiliary basis must be set before the read, so that
  // keys present in the input replace them and absent keys keep them.
  scf.core[0] = ncore[0];
  scf.core[1] = ncore[1];
  scf.fitxc = scf.n3fit = scf.d2exc = fit;
  {
    const grp_key keys[] = {{"restrict", grp_int, 1, &scf.restrict},
                            {"core", grp_int, 2, scf.core},
                            {"convergence", grp_double, 2, scf.convergence},
                            {"fitxc", grp_int, 1, &scf.fitxc},
                            {"procedure", grp_string, sizeof scf.procedure, scf.procedure},
                            {"iterations", grp_int, 2, scf.iterations},
                            {"xmax", grp_double, 1, &scf.xmax},
                            {"diagm", grp_int, 1, &scf.diagm},
                            {"d1small", grp_int, 1, &scf.d1small},
                            {"n3fit", grp_int, 1, &scf.n3fit},
                            {"d2local", grp_int, 1, &scf.d2local},
                            {"d2svs", grp_int, 1, &scf.d2svs},
                            {"d2exc", grp_int, 1, &scf.d2exc}};
    grp_read(input, "scf", keys);
  }
  // Frozen-core orbitals are doubly occupied orbitals.
  for (int part = 0; part < 2; ++part)
    if (scf.core[part] < 0 || scf.core[part] > std::min(na[part], nb[part]))
      mp_fatal("*** error in '$scf' : core=%d (from 0 to the %d doubly occupied orbitals%s)\n",
               scf.core[part], std::min(na[part], nb[part]), part ? " of fragment 1" : "");
  // Negative thresholds and counts mean "not given" (their defaults follow).
  if (scf.restrict != -1) grp_check_flag("scf", "restrict", 0, scf.restrict);
  for (int k = 0; k < 2; ++k) {
    if (scf.convergence[k] >= 0)
      grp_check_real("scf", "convergence", k + 1, scf.convergence[k], {0, 1});
    if (scf.iterations[k] >= 0)
      grp_check_int("scf", "iterations", k + 1, scf.iterations[k], 0, 1000);
  }
  grp_check_real("scf", "xmax", 0, scf.xmax, {0, 10, grp_bound::open});
  double* convergence = scf.convergence;
  // A second threshold given alone is kept; without the first it is derived.
  convergence[0] = convergence[0] < 0 ? 1e-6 : std::max(convergence[0], 1e-12);
  // The derived value is 1000 times the first but at least 0.001: a first threshold of 1e-5 gives
  // 0.01, and 1e-8 gives 0.001. A given second threshold is raised to the first if it is smaller.
  convergence[1] = convergence[1] < 0 ? std::max(1000 * convergence[0], 0.001)
                                      : std::max(convergence[1], convergence[0]);
  // Must follow the subtraction of core-potential orbitals and the flag check, which skips the
  // mark -1.
  if (scf.restrict == -1) scf.restrict = na[0] == nb[0] ? 1 : 0;

  // 4. The group `integral`.
  integral_group integral;
  integral.routine = fit ? 1 : 0;
  {
    const grp_key keys[] = {{"cutij", grp_double, 2, integral.cutij},
                            {"ricut", grp_double, 1, &integral.ricut},
                            {"direct", grp_int, 1, &integral.direct},
                            {"storage", grp_int, 1, &integral.storage},
                            {"routine", grp_int, 1, &integral.routine}};
    grp_read(input, "integral", keys);
  }
  // -1: every integral in memory on one process (the in-core path of small molecules).
  if (integral.direct != -8 && integral.direct != -1 && integral.direct != 0 &&
      integral.direct != 1)
    grp_refuse("integral", "direct", 0, std::to_string(integral.direct), "-1, 0 or 1");
  double* cutij = integral.cutij;
  const bool second_given = cutij[1] >= 0;
  // A first threshold given alone may go down to 1e-15, and the second follows it: 1e-10 gives
  // 1e-6 for the DFT class and 1e-8 otherwise. If the second is given as well, it is kept and the
  // first is held at 1e-10 or above.
  cutij[0] = cutij[0] < 0 ? 1e-10 : std::max(cutij[0], 1e-15);
  if (!second_given)
    cutij[1] = cutij[0] * (dft_class ? 1e4 : 100);
  else
    cutij[0] = std::max(cutij[0], 1e-10);
  if (integral.ricut <= 0) integral.ricut = 1e-10;
  // Screening thresholds of 1 or more leave no cut-off radius and break the
  // integrals on one centre.
  for (const double threshold : {cutij[0], cutij[1], integral.ricut})
    if (threshold >= 1)
      mp_fatal("*** error in '$integral' : threshold %g (must be below 1)\n", threshold);

  // 5. The group `dft` and the functional record.
  char functional_name[64] = "";
  functional_record functional;
  {
    const grp_key keys[] = {{"functional", grp_string, sizeof functional_name, functional_name},
                            {"p", grp_double, 32, functional.p},
                            {"n", grp_int, 5, functional.n}};
    grp_read(input, "dft", keys);
  }
  grp_upper_case(functional_name);
  // An empty name selects the default by theory. RIDFT is tested first, so it gets PBE1 whether or
  // not it belongs to the DFT class.
  if (functional_name[0] == 0)
    std::strcpy(functional_name, theory == "RIDFT" ? "PBE1" : (dft_class ? "PBE" : "HF"));
  // Overrides an input value too. It has to come before the SCF method is chosen, since that
  // default depends on fitxc.
  if (theory != "RIDFT" && !dft_class) scf.fitxc = 0;
  const std::string keyword = functional_name;
  if (keyword == "VGGA" || keyword == "VGGA#1" || keyword == "VT2") {
    // The parameter count of the fitted forms is a product of the sizes n.
    const double n0 = functional.n[0], n1 = functional.n[1],
                 n2 = keyword == "VT2" ? 1 : functional.n[2];
    // Computed in double because the lookup multiplies these sizes as integers: 2000 2000 2000
    // gives 8e9, beyond the integer range. The test must therefore precede the lookup. The sum n2
    // + 2 covers VGGA#1, the form with the most parameters.
    if (n0 < 0 || n1 < 0 || n2 < 0 || n0 * n1 * n2 + n2 + 2 > INT_MAX)
      mp_fatal("*** error in '$dft' : n = %d %d %d?\n", functional.n[0], functional.n[1],
               functional.n[2]);
  }
  if (!functional_from_keyword(keyword, functional)) mp_fatal("\n unknown '%s'\n", functional_name);
  // The coefficients of a fitted form are the 32 parameters p.
  if (functional.fitted != 0 && functional.fitted_count > 32)
    mp_fatal("*** error in '$dft' : n = %d %d %d needs %d parameters p (at most 32)\n",
             functional.n[0], functional.n[1], functional.n[2], functional.fitted_count);

  // 6. The SCF method and the iteration limits.
  grp_upper_case(scf.procedure);
  // A fitted exchange-correlation term makes 2 the default, except for RIDFT and OSDFT. A
  // procedure named in the input overrides either default, and an unknown name stops the run.
  std::int32_t procedure = scf.fitxc ? 2 : 1;
  if (theory == "RIDFT" || theory == "OSDFT") procedure = 1;
  const std::string procedure_name = scf.procedure;
  if (procedure_name == "NR")
    procedure = 2;
  else if (procedure_name == "BFGS")
    procedure = 1;
  else if (procedure_name == "DIIS")
    procedure = -1;
  else if (!procedure_name.empty())
    mp_fatal("\n unknown '%s'\n", scf.procedure);
  // Multiplies the length of the alpha and beta matrix and fit records allocated at the end.
  const int sets = theory == "OSDFT" ? 2 : (theory == "TDDFT" ? 3 : 1);
  // Waits until the procedure is final, because its default limit is 16 iterations for NR and 48
  // for the others.
  if (scf.iterations[0] < 0) scf.iterations[0] = procedure == 2 ? 16 : 48;
  if (scf.iterations[1] < 0) scf.iterations[1] = 16;

  // 7. The summary.
  std::printf("\n +---------------------------------------\n"
              " | Number of atoms                  %5d\n"
              " | Charge of molecule               %5d\n"
              " | Spin multiplicity                %5d\n"
              " | Number of alpha electrons        %5d\n"
              " | Number of beta  electrons        %5d\n"
              " | Number of core  electrons        %5d\n"
              " | Theoretical Method        %12s\n",
              atoms, mol->frag_charge[0], mol->frag_mult[0], na[0], nb[0], scf.core[0],
              theory.c_str());
  if (dft_class) std::printf(" | Approximation to E(xc)          %6s\n", functional_name);
  std::printf(" | Dimension of wavefunction basis  %5d\n", nbasis);
  if (dual) std::printf(" | dimension of wavefunction basis  %5d\n", nbasis1);
  if (fit) std::printf(" | Dimension of   auxiliary  basis  %5d\n", nfit);
  std::printf(" | Hamiltonian: %s\n", hamiltonian_name(four));
  std::printf(" +---------------------------------------\n");
  std::printf("\n scf options: conv=%7.1e, %7.1e; iter=%d,%d\n", convergence[0], convergence[1],
              scf.iterations[0], scf.iterations[1]);
  std::printf(" cut-off for S,T,V integrals: %7.1e (%7.1e)\n", cutij[0], cutij[1]);
  std::fflush(stdout);

  // 8. The active space of the multiconfiguration theories, read while the
  // count records still hold the molecule reader's all-electron values.
  if (multiconfiguration(theory)) {
    // Overrides the input and the default, and must come before the closed flag is derived. The
    // reader gets the counts held by the molecule, not the local ones reduced by core potentials.
    scf.restrict = 1;
    setup_read_mcscf_options(mol->na, mol->nb, nbasis, input);
  }
  // Equal counts are not enough: with na = nb = 5 and restrict = 0 the calculation is still
  // treated as open.
  const std::int32_t closed = scf.restrict != 0 && na[0] == nb[0] ? 1 : 0;

  // 9. Integral-direct by default for the plain DFT route only.
  if (integral.direct == -8) integral.direct = theory == "DFT" ? 1 : 0;

  // 10. The records.
  dic_put_array(rec::na, na);
  dic_put_array(rec::nb, nb);
  // Stores the core after input and range check, which may be smaller than the counted one.
  dic_put_array(rec::ncore, scf.core);
  dic_put_array(rec::nactive, nactive);
  dic_put(rec::functional, functional);
  dic_put_array(rec::functional_name, std::span<const char>(functional_name, 64));
  dic_put(rec::restrict, scf.restrict);
  dic_put(rec::closed, closed);
  dic_put(rec::direct, integral.direct);
  dic_put(rec::v_typ, integral.storage);
  dic_put(rec::v_alg, integral.routine);
  dic_put(rec::fitxc, scf.fitxc);
  dic_put(rec::d1small, scf.d1small);
  dic_put(rec::d2loc, scf.d2local);
  dic_put(rec::d2svs, scf.d2svs);
  dic_put(rec::n3fit, scf.n3fit);
  dic_put(rec::form_d2exc, scf.d2exc);
  dic_put(rec::scf_procedure, procedure);
  dic_put(rec::use_d2exc, 0);
  dic_put(rec::scf_iter, 0);
  dic_put_array(rec::convergence, scf.convergence);
  // The gradient record starts from the same two thresholds as the convergence record.
  dic_put_array(rec::scf_gmax, scf.convergence);
  dic_put_array(rec::iterations, scf.iterations);
  dic_put_array(rec::cutij, integral.cutij);
  dic_put(rec::ricut, integral.ricut);
  dic_put(rec::scf_xmax, scf.xmax);
  const std::int32_t diag[2] = {scf.diagm, scf.diagm};
  dic_put_array(rec::scf_diag, diag);
  // Energy parts and, below, the counters and derivative flags are reset, so each record exists
  // with a zero before the first SCF step.
  for (const auto& key :
       {rec::enn, rec::e_t, rec::e_v, rec::e_j, rec::e_x, rec::e_c, rec::escf, rec::q1})
    dic_put(key, 0.0);
  const std::int32_t no_evaluations[2] = {0, 0};
  dic_put_array(rec::neval_f, no_evaluations);
  for (const auto& key : {rec::id1, rec::nd1, rec::ncpscf, rec::use_d1, rec::derivative})
    dic_put(key, 0);

  // Matrix records in doubles; the Dirac-Coulomb codes need complex spinor
  // matrices twice (D and H0 four times) as large.
  const std::int64_t packed = std::int64_t{nbasis} * (nbasis + 1) / 2;
  // A symmetric matrix of dimension 10 packs into 10 * 11 / 2 = 55 doubles. With three sets and
  // Dirac-Coulomb, each alpha or beta record takes 55 * 3 * 2 = 330 and D takes 55 * 4 = 220. The
  // 64-bit arithmetic matters: for 50000 functions the product before halving exceeds 32 bits.
  const std::int64_t spinor = four > 1 ? 2 : 1, spinor_total = four > 1 ? 4 : 1;
  for (const auto& key : {rec::da, rec::db, rec::fa, rec::fb})
    dic_alloc(key, packed * sets * spinor);
  // D and H0 exist once, so they do not scale with the number of sets.
  for (const auto& key : {rec::d, rec::h0}) dic_alloc(key, packed * spinor_total);
  for (const auto& key : {rec::w, rec::s}) dic_alloc(key, packed * spinor);
  // The one-electron step's kinetic and moment matrices of the non-relativistic routes.
  if (four <= 1) {
    dic_alloc(rec::t, packed);
    dic_alloc(rec::sxyz, 9 * packed);
  }
  if (fit) {
    // Widened to 64 bits so that the triangle m * (m + 1) / 2 below cannot overflow for a large
    // auxiliary basis.
    const std::int64_t m = nfit;
    for (const auto& key : {rec::fit_da, rec::fit_db, rec::fit_d, rec::fit_v})
      dic_alloc(key, m * sets);
    // One vector more than the density side has: three sets take four vectors of length m here.
    for (const auto& key : {rec::fit_fa, rec::fit_fb}) dic_alloc(key, m * (sets + 1));
    dic_alloc(rec::fit_s, m * 4);
    dic_alloc(rec::fit_p, m);
    dic_alloc(rec::fit_ua, 1);
    dic_alloc(rec::fit_ub, 1);
    // The only fit record that grows with the square of the auxiliary basis, 5050 doubles for m =
    // 100, so it is allocated only on request.
    if (scf.n3fit) dic_alloc(rec::inv_a, m * (m + 1) / 2);
  }
  const std::int32_t on_grid = grid_class ? 1 : 0;
  // All three grid records start from the same flag, set by whether the theory belongs to the GRID
  // class.
  for (const auto& key : {rec::grid, rec::grid_adapt, rec::grid_new}) dic_put(key, on_grid);
  return {scf.restrict, {scf.iterations[0], scf.iterations[1]}};
}

} // namespace molvane
