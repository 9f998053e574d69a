// The groups scf, integral and dft: counts, defaults, the functional table,
// the summary and the records the drivers read.
#include "control/basis_input.h"
#include "control/ecp_input.h"
#include "control/scf_options.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/atoms_group.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <array>
#include <cstring>
#include <string>

namespace molvane {
namespace {

using testing::basis_library_file;
using testing::capture_stdout;
using testing::read_molecule_text;
using testing::temp_file;

// Apart from one direct call of functional_from_keyword, the tests run the options reader on a
// short input and read back the records it leaves in the store. The molecule must be in the store
// and write_setup_records called before run_options, which gathers both into the reader's inputs.
// prepare_and_run does these steps on an emptied store; tests that need core potentials or basis
// records do them by hand. The store and current_setup are the shared state, so a result belongs
// to the latest run.
class ScfOptionsTest : public testing::store_test {};

const std::string& water = testing::water_group;

// The index counts elements of T, not bytes. T must have the size and layout of what was stored,
// since the bytes are copied straight into v.
template <class T> T value(const char* name, int index = 0) {
  T v;
  dic_read(name, index * static_cast<std::int64_t>(sizeof(T)), &v, sizeof(T));
  return v;
}

// Reads 8 bytes as two integers. For electron and orbital counts these are the whole molecule and
// fragment one; for iterations they are the two limits.
std::array<std::int32_t, 2> pair(const char* name) {
  std::array<std::int32_t, 2> v;
  dic_read(name, 0, v.data(), 8);
  return v;
}

// Two doubles of a record against their expected values (to rounding).
void expect_doubles(const char* name, double first, double second) {
  double v[2];
  dic_read(name, 0, v, 16);
  EXPECT_DOUBLE_EQ(v[0], first) << name;
  EXPECT_DOUBLE_EQ(v[1], second) << name;
}

// The records the set-up writes before the options are read, with a
// made-up basis size (no basis record is needed here).
struct setup_state {
  // Cases fill this struct by position, so the order of the fields matters: {"DFT", 'V', 2} sets
  // theory, fit and four. A new field belongs at the end.
  const char* theory = "DFT";
  // The fitting letter as a character code, or 0 for no fitting.
  int fit = 'V';
  // 0 gives the non-relativistic Hamiltonian and 2 the Dirac-Coulomb one. Values above 1 also
  // enlarge the density and overlap records.
  int four = 0;
  // The sizes 24 and 71 are those of water in def2-SVP and its fitting basis, which the summary
  // test reads from the library.
  int nbasis = 24;
  int nfit = 71;
  int dual = 0;
  int nbasis1 = 0;
};

// The state the next run of the reader starts from.
setup_state current_setup;

// Nothing goes into the store here: the state is kept in current_setup until run_options copies it
// into the reader's inputs. It survives a reset of the store, so a test that does not call this
// would inherit the state of an earlier one.
void write_setup_records(const setup_state& s) {
  current_setup = s;
}

// Runs the reader on `input` with what the earlier set-up steps give it:
// the record `Molecule`, the built-in table of atoms and, when the store
// holds them, the core potentials. Returns what it printed.
std::string run_options(const std::string& input) {
  temp_file file(input);
  const pool_ptr<molecule> mol = testing::load_molecule();
  // An input without a group of atoms makes the reader return its built-in table.
  temp_file no_atoms_group("$control\n$end\n");
  const std::vector<std::int32_t> table = atom_read_atoms_group(no_atoms_group.stream());
  scf_setup_inputs in;
  in.theory = current_setup.theory;
  in.four = current_setup.four;
  in.dual = current_setup.dual;
  in.fit = current_setup.fit;
  in.nbasis = current_setup.nbasis;
  in.nbasis1 = current_setup.nbasis1;
  // The state keeps its default of 71 even when fitting is off, so the size is cleared here to
  // agree with fit = 0.
  in.nfit = current_setup.fit ? current_setup.nfit : 0;
  // The pointer is borrowed: mol owns the molecule and lives until this function returns, after
  // the reader has run.
  in.mol = mol.get();
  in.atoms_table = table;
  std::vector<ecp_entry> ecp;
  if (dic_exists("Necp")) dic_read("Necp", 0, in.necp, sizeof in.necp);
  // The record has one entry per atom, so the vector takes its length from the molecule before the
  // read. Without the record, in.ecp stays as it was constructed.
  if (dic_exists("ECP")) {
    ecp.resize(static_cast<std::size_t>(mol->atoms));
    dic_read("ECP", 0, ecp.data(), static_cast<std::int64_t>(ecp.size() * sizeof(ecp_entry)));
    in.ecp = ecp;
  }
  return capture_stdout([&] { setup_read_scf_options(in, file.stream()); });
}

std::string prepare_and_run(const setup_state& s, const std::string& input,
                            const std::string& molecule = water) {
  // The reset comes first because records of an earlier case would otherwise remain, and checks
  // that a record is absent would mean nothing. It also removes core potentials, so tests with
  // potentials cannot use this function.
  testing::reset_store();
  read_molecule_text(molecule);
  write_setup_records(s);
  return run_options(input);
}

TEST_F(ScfOptionsTest, DefaultsDependOnTheTheory) {
  // The checks run on the master process; the others leave the test at once.
  if (!mp_master()) return;
  struct expectation {
    setup_state state;
    int iterations, procedure, fitxc, direct, grid, exchange, correlation;
    double cut1;
  };
  const expectation cases[] = {
      // DFT with the fitting basis: Newton steps, 16 iterations, direct.
      {{"DFT", 'V'}, 16, 2, 'V', 1, 1, 2, 3, 1e-6},
      // Hartree-Fock without fitting: BFGS, 48 iterations, the HF functional.
      {{"HF", 0}, 48, 1, 0, 0, 0, 0, 0, 1e-8},
      // RI-DFT: BFGS although fitxc is on, PBE1 by default.
      {{"RIDFT", 'V'}, 48, 1, 'V', 0, 1, 2, 3, 1e-6},
      // A fitting letter with a non-DFT theory: no fitted exchange-correlation.
      {{"RIMP2", 'V'}, 48, 1, 0, 0, 0, 0, 0, 1e-8},
  };
  for (const expectation& e : cases) {
    SCOPED_TRACE(e.state.theory);
    prepare_and_run(e.state, "$control\n$end\n");
    expect_doubles("convergence", 1e-6, 1e-3);
    expect_doubles("scf_Gmax", 1e-6, 1e-3);
    EXPECT_EQ(pair("iterations"), (std::array<std::int32_t, 2>{e.iterations, 16}));
    EXPECT_EQ(value<std::int32_t>("scf_procedure"), e.procedure);
    // Fitted exchange-correlation needs both a fitting letter and a DFT theory: RIMP2 with 'V'
    // records 0 here, although N3fit below still holds the letter.
    EXPECT_EQ(value<std::int32_t>("fitxc"), e.fitxc);
    EXPECT_EQ(value<std::int32_t>("direct"), e.direct);
    EXPECT_EQ(value<std::int32_t>("grid"), e.grid);
    EXPECT_EQ(value<std::int32_t>("grid_adapt"), e.grid);
    EXPECT_EQ(value<std::int32_t>("grid_new"), e.grid);
    const auto f = value<functional_record>("functional");
    EXPECT_EQ(f.exchange_code, e.exchange);
    EXPECT_EQ(f.correlation_code, e.correlation);
    // The first threshold is 1e-10 throughout; the second depends on the theory, 1e-6 for DFT and
    // RIDFT and 1e-8 for HF and RIMP2.
    expect_doubles("cutij", 1e-10, e.cut1);
    EXPECT_EQ(value<double>("ricut"), 1e-10);
    EXPECT_EQ(value<std::int32_t>("v_typ"), 1);
    EXPECT_EQ(value<std::int32_t>("v_alg"), e.state.fit ? 1 : 0);
    // These two records hold the letter itself, not a flag of 1, so 'V' is stored as its character
    // code.
    EXPECT_EQ(value<std::int32_t>("N3fit"), e.state.fit);
    EXPECT_EQ(value<std::int32_t>("form_d2Exc"), e.state.fit);
    EXPECT_EQ(value<std::int32_t>("d2svs"), 1);
    EXPECT_EQ(value<double>("scf.xmax"), 0.125);
    EXPECT_EQ(pair("scf_diag"), (std::array<std::int32_t, 2>{2, 2}));
    EXPECT_EQ(value<std::int32_t>("restrict"), 1);
    EXPECT_EQ(value<std::int32_t>("closed"), 1);
  }
  // The RI-DFT default functional is PBE1 with a quarter of exact exchange.
  prepare_and_run({"RIDFT", 'V'}, "$control\n$end\n");
  // The codes 2 and 3 do not tell how much exact exchange is mixed in, so the loop above cannot
  // check it.
  EXPECT_EQ(value<functional_record>("functional").exact_exchange, 0.25);
}

TEST_F(ScfOptionsTest, ConvergenceAndIterationRules) {
  if (!mp_master()) return;
  struct conv_case {
    const char* input;
    double c0, c1;
    int it0, it1;
  };
  // One value sets the first criterion and lets the second follow: 1e-5 gives 0.01, while 1e-13 is
  // raised to 1e-12 and the second stays at 0.001. A second value below the first is raised to it,
  // so 1e-7 1e-8 ends as 1e-7 twice. A negative iteration count means the default, which is 48
  // here because BFGS was chosen.
  const conv_case cases[] = {
      {"$scf\n convergence=1e-5\n$end\n", 1e-5, 0.01, 16, 16},
      {"$scf\n convergence=1e-13\n$end\n", 1e-12, 0.001, 16, 16},
      {"$scf\n conv=1e-7 1e-8\n$end\n", 1e-7, 1e-7, 16, 16},
      {"$scf\n convergence(2)=0.05 iter=30\n$end\n", 1e-6, 0.05, 30, 16},
      {"$scf\n iterations=-1 5\n procedure=bfgs\n$end\n", 1e-6, 0.001, 48, 5},
  };
  for (const conv_case& c : cases) {
    SCOPED_TRACE(c.input);
    // The empty braces mean the default state, DFT with the letter 'V', hence 16 iterations where
    // the input does not say otherwise.
    prepare_and_run({}, c.input);
    expect_doubles("convergence", c.c0, c.c1);
    EXPECT_EQ(pair("iterations"), (std::array<std::int32_t, 2>{c.it0, c.it1}));
  }
  const std::pair<const char*, int> procedures[] = {{"nr", 2}, {"BFGS", 1}, {"diis", -1}};
  for (const auto& [name, code] : procedures) {
    prepare_and_run({}, std::string("$scf\n procedure=") + name + "\n$end\n");
    EXPECT_EQ(value<std::int32_t>("scf_procedure"), code) << name;
  }
  // OSDFT starts with BFGS even with a fitting letter, whereas plain DFT with the same letter
  // starts with Newton steps.
  prepare_and_run({"OSDFT", 'V'}, "$control\n$end\n");
  EXPECT_EQ(value<std::int32_t>("scf_procedure"), 1);
  // Keywords are turned to upper case before the lookup, so the message shows NEWTON for newton.
  EXPECT_FATAL(prepare_and_run({}, "$scf\n procedure=newton\n$end\n"), "\n unknown 'NEWTON'\n");
}

TEST_F(ScfOptionsTest, IntegralThresholds) {
  if (!mp_master()) return;
  struct cut_case {
    const char* theory;
    const char* input;
    double c0, c1, ricut;
  };
  // A lone first threshold is held at 1e-15 or above, and the second follows at 1e4 times the
  // first for DFT and 100 times for HF: 1e-15 gives 1e-11, and 1e-12 gives 1e-10. If both are
  // given for DFT, the first is raised to 1e-4 of the second, so 1e-20 with 1e-6 becomes 1e-10,
  // while 1e-8 with 1e-5 stays. A negative ricut falls back to 1e-10.
  const cut_case cases[] = {
      {"DFT", "$integral\n cutij=1e-20\n$end\n", 1e-15, 1e-11, 1e-10},
      {"DFT", "$integral\n cutij=1e-20, 1e-6\n$end\n", 1e-10, 1e-6, 1e-10},
      {"HF", "$integral\n cutij=1e-12\n ricut=1e-8\n$end\n", 1e-12, 1e-10, 1e-8},
      {"HF", "$integral\n cutij(2)=1e-7 ricut=-1\n$end\n", 1e-10, 1e-7, 1e-10},
      {"DFT", "$integral\n cutij=1e-8 1e-5\n$end\n", 1e-8, 1e-5, 1e-10},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.input);
    prepare_and_run({c.theory, 0}, c.input);
    expect_doubles("cutij", c.c0, c.c1);
    EXPECT_EQ(value<double>("ricut"), c.ricut);
  }
  // The key storage ends up in v_typ and routine in v_alg.
  prepare_and_run({"DFT", 0}, "$integral\n direct=0 storage=2 routine=3\n$end\n");
  EXPECT_EQ(value<std::int32_t>("direct"), 0);
  EXPECT_EQ(value<std::int32_t>("v_typ"), 2);
  EXPECT_EQ(value<std::int32_t>("v_alg"), 3);
  // Thresholds of 1 and more leave no screening radius.
  EXPECT_FATAL(prepare_and_run({}, "$integral\n cutij=1\n$end\n"), "threshold 1 (must be below 1)");
  EXPECT_FATAL(prepare_and_run({}, "$integral\n ricut=2\n$end\n"), "threshold 2");
}

TEST_F(ScfOptionsTest, FunctionalKeywords) {
  if (!mp_master()) return;
  struct functional_case {
    const char* theory;
    const char* input;
    int exchange, correlation, kind;
    double a, b, p0, p2;
  };
  // The columns a and b are the shares of exact and functional exchange, which add up to 1. PBE1
  // takes p as its exact share: p=0.3 gives 0.3 and 0.7, and without p the share is 0.25 while
  // p[0] remains 0. B3LYP ignores p and brings its own parameters. Functional A copies its p from
  // the input.
  const functional_case cases[] = {
      {"DFT", "$dft\n functional=pbe1\n p=0.3\n$end\n", 2, 3, 1, 0.3, 0.7, 0.3, 0},
      {"DFT", "$dft\n functional=PBE1\n$end\n", 2, 3, 1, 0.25, 0.75, 0, 0},
      {"DFT", "$dft\n functional=b3lyp\n p=1 2 3 4\n$end\n", 3, 6, 1, 0.2, 0.8, 0.00378, 0.81},
      {"DFT", "$dft\n functional=B1LYP\n$end\n", 3, 6, 1, 0.2, 0.8, 0.0042, 1.0},
      {"DFT", "$dft\n functional=b3lyp_pw\n$end\n", 3, 7, 1, 0.2, 0.8, 0.00378, 0.81},
      {"DFT", "$dft\n functional=hfpbe\n$end\n", 0, 3, 1, 1, 0, 0, 0},
      {"DFT", "$dft\n functional=vwn5\n$end\n", 1, 8, 0, 0, 1, 0, 0},
      {"DFT", "$dft\n functional=olyp\n$end\n", 6, 4, 1, 0, 1, 0, 0},
      {"DFT", "$dft\n functional=A p=0.5 0.25\n$end\n", 7, 0, 1, 0, 1, 0.5, 0},
      // A functional given to a theory outside the DFT class is still
      // recorded.
      {"HF", "$dft\n functional=B3LYP\n$end\n", 3, 6, 1, 0.2, 0.8, 0.00378, 0.81},
  };
  for (const functional_case& c : cases) {
    SCOPED_TRACE(c.input);
    prepare_and_run({c.theory, 'V'}, c.input);
    const auto f = value<functional_record>("functional");
    EXPECT_EQ(f.exchange_code, c.exchange);
    EXPECT_EQ(f.correlation_code, c.correlation);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_DOUBLE_EQ(f.exact_exchange, c.a);
    EXPECT_DOUBLE_EQ(f.exchange_scale, c.b);
    EXPECT_DOUBLE_EQ(f.p[0], c.p0);
    EXPECT_DOUBLE_EQ(f.p[2], c.p2);
    EXPECT_EQ(f.fitted, 0);
  }
  // The HF theory with a fitting letter keeps no fitted exchange-correlation.
  EXPECT_EQ(value<std::int32_t>("fitxc"), 0);

  struct fitted_case {
    const char* keyword;
    int kind, form, count;
  };
  // The number of coefficients follows from n = 2 3 4: VGGA needs 2*3*4 + 2 = 26, vgga#1 adds
  // another n[2] = 4 for 30, and VT2 needs 2*3 = 6. The fifth number of the input, 9, is
  // overwritten by the code of the form.
  for (const fitted_case& c :
       {fitted_case{"VGGA", 1, 0, 2 * 3 * 4 + 2}, fitted_case{"vgga#1", 1, 1, 2 * 3 * 4 + 4 + 2},
        fitted_case{"VT2", 2, 2, 2 * 3}}) {
    prepare_and_run({}, std::string("$dft\n functional=") + c.keyword + "\n n=2 3 4 0 9\n$end\n");
    const auto f = value<functional_record>("functional");
    EXPECT_EQ(f.exchange_code, 16) << c.keyword;
    EXPECT_EQ(f.kind, c.kind) << c.keyword;
    EXPECT_EQ(f.fitted, 1) << c.keyword;
    EXPECT_EQ(f.n[4], c.form) << c.keyword;
    EXPECT_EQ(f.n[1], 3) << c.keyword;
    EXPECT_EQ(f.fitted_count, c.count) << c.keyword;
  }
  EXPECT_FATAL(prepare_and_run({}, "$dft\n functional=b3lyx\n$end\n"), "\n unknown 'B3LYX'\n");
  EXPECT_FATAL(prepare_and_run({}, "$dft\n functional=vgga n=-1 2 3\n$end\n"), "n = -1 2 3?");
  // The coefficients of the fitted forms are the 32 parameters: 2 + 2*3*5 fits, more is refused.
  prepare_and_run({}, "$dft\n functional=vgga n=2 3 5\n$end\n");
  EXPECT_EQ(value<functional_record>("functional").fitted_count, 32);
  struct too_many {
    const char* input;
    const char* message;
  };
  // Just past the limit: 1*31*1 + 2 = 33, 2*2*7 + 7 + 2 = 37 and 6*6 = 36. The message prints
  // three values of n, so the one left out for VT2 shows as 0.
  for (const too_many& c :
       {too_many{"functional=vgga n=1 31 1", "n = 1 31 1 needs 33 parameters p (at most 32)"},
        too_many{"functional=vgga#1 n=2 2 7", "n = 2 2 7 needs 37 parameters p (at most 32)"},
        too_many{"functional=vt2 n=6 6", "n = 6 6 0 needs 36 parameters p (at most 32)"}})
    EXPECT_FATAL(prepare_and_run({}, std::string("$dft\n ") + c.input + "\n$end\n"), c.message);

  functional_record f;
  // The lookup is case-sensitive, and after a failed one kind is -1, which sets it apart from the
  // valid kinds 0, 1 and 2.
  EXPECT_FALSE(functional_from_keyword("pbe", f)); // the caller upper-cases
  EXPECT_EQ(f.kind, -1);
}

TEST_F(ScfOptionsTest, OpenShellsAndRestriction) {
  if (!mp_master()) return;
  const std::string cation = "$molecule\n charge=1 mult=2\n cartesian\n 8 0 0 0.1173\n"
                             " 1 0 0.7572 -0.4692\n 1 0 -0.7572 -0.4692\n$end\n";
  prepare_and_run({}, "$control\n$end\n", cation);
  // Nine electrons with one unpaired make 5 alpha and 4 beta. Without fragments both entries of a
  // pair are the same.
  EXPECT_EQ(pair("Na"), (std::array<std::int32_t, 2>{5, 5}));
  EXPECT_EQ(pair("Nb"), (std::array<std::int32_t, 2>{4, 4}));
  EXPECT_EQ(value<std::int32_t>("restrict"), 0);
  EXPECT_EQ(value<std::int32_t>("closed"), 0);
  // The record closed needs restriction and equal alpha and beta counts together. The cation fails
  // the second condition even with restrict=1, and water with restrict=0 fails the first.
  prepare_and_run({}, "$scf\n restrict=1\n$end\n", cation);
  EXPECT_EQ(value<std::int32_t>("restrict"), 1);
  EXPECT_EQ(value<std::int32_t>("closed"), 0);
  prepare_and_run({}, "$scf\n restrict=0\n$end\n");
  EXPECT_EQ(value<std::int32_t>("restrict"), 0);
  EXPECT_EQ(value<std::int32_t>("closed"), 0);
}

TEST_F(ScfOptionsTest, CountsOfTheMoleculeAndOfFragmentOne) {
  if (!mp_master()) return;
  // Water, then a hydroxyl radical as a second fragment.
  const std::string pair_of_fragments = R"($molecule
 mult=2
 cartesian
 /
 charge=0 mult=1
  8   0.0  0.0  0.1173
  1   0.0  0.7572 -0.4692
  1   0.0 -0.7572 -0.4692
 /
 mult=2
  8   3.0  0.0  0.0
  1   3.0  0.0  0.97
$end
)";
  prepare_and_run({}, "$control\n$end\n", pair_of_fragments);
  // The whole has 10 + 9 = 19 electrons and multiplicity 2, so 10 alpha and 9 beta. Fragment one
  // is the neutral water with 5 of each.
  EXPECT_EQ(pair("Na"), (std::array<std::int32_t, 2>{10, 5}));
  EXPECT_EQ(pair("Nb"), (std::array<std::int32_t, 2>{9, 5}));
  // Oxygen: 2 s + 1 p active shells (5 orbitals), one core s shell.
  EXPECT_EQ(pair("Nactive"), (std::array<std::int32_t, 2>{5 + 1 + 1 + 5 + 1, 7}));
  EXPECT_EQ(pair("Ncore"), (std::array<std::int32_t, 2>{2, 1}));
  // The key core replaces the frozen-core counts.
  prepare_and_run({}, "$scf\n core=0 0\n$end\n", pair_of_fragments);
  EXPECT_EQ(pair("Ncore"), (std::array<std::int32_t, 2>{0, 0}));
}

TEST_F(ScfOptionsTest, CorePotentialsRemoveTheirOrbitals) {
  if (!mp_master()) return;
  // Potassium hydride with a ten-electron core potential on K.
  testing::reset_store();
  read_molecule_text("$molecule\n cartesian\n 19 0 0 0\n 1 0 0 2.2\n$end\n");
  temp_file ecp("$ecp\n 19 10 1\n 1\n -1.0 2 3.0\n 1\n 2.0 2 1.5\n$end\n");
  // The potential is read after the reset and after the molecule, because the reset would erase it
  // and its record has one entry per atom.
  testing::read_ecp_and_save(ecp.path());
  write_setup_records({});
  const std::string out = run_options("$control\n$end\n");
  // 20 electrons less the 10 of the core: Na and Nb drop by 5.
  EXPECT_EQ(pair("Na"), (std::array<std::int32_t, 2>{5, 5}));
  EXPECT_EQ(pair("Nb"), (std::array<std::int32_t, 2>{5, 5}));
  // K: 4 s and 3 p active shells (13 orbitals), of which 2 s and 1 p are
  // core (5 orbitals), all replaced by the potential: no frozen core left.
  EXPECT_EQ(pair("Ncore"), (std::array<std::int32_t, 2>{0, 0}));
  EXPECT_EQ(pair("Nactive"), (std::array<std::int32_t, 2>{13 + 1 - 5, 13 + 1 - 5}));
  EXPECT_NE(out.find(" | Number of alpha electrons            5\n"), std::string::npos) << out;
  // Despite its label this line shows the orbital count of Ncore, not twice that number: water
  // with Ncore = 1 prints 1 in the summary test.
  EXPECT_NE(out.find(" | Number of core  electrons            0\n"), std::string::npos);

  // Hydrogen iodide with the def2 potential of iodine (28 electrons): the
  // 4s, 4p and 4d shells of the element's 23 core orbitals remain frozen.
  testing::reset_store();
  read_molecule_text("$molecule\n cartesian\n 53 0 0 0\n 1 0 0 1.6\n$end\n");
  testing::read_ecp_and_save(basis_library_file("def2-svp.in"));
  write_setup_records({});
  run_options("$control\n$end\n");
  // HI has 54 electrons, 27 of each spin, and the potential takes 14 orbitals. What remains of the
  // core is 23 - 14 = 9 orbitals, namely 4s, 4p and 4d with 1 + 3 + 5.
  EXPECT_EQ(pair("Na"), (std::array<std::int32_t, 2>{27 - 14, 27 - 14}));
  EXPECT_EQ(pair("Ncore"), (std::array<std::int32_t, 2>{23 - 14, 23 - 14}));
  EXPECT_EQ(pair("Nactive"), (std::array<std::int32_t, 2>{27 + 1 - 14, 27 + 1 - 14}));

  // A core potential that leaves fewer electrons than it removes orbitals.
  testing::reset_store();
  // With charge 11, potassium keeps 8 electrons, 4 of each spin, fewer than the 5 orbitals that
  // the potential removes. The reader must stop instead of storing negative counts.
  read_molecule_text("$molecule\n charge=11\n cartesian\n 19 0 0 0\n$end\n");
  testing::read_ecp_and_save(ecp.path());
  write_setup_records({});
  EXPECT_FATAL(run_options("$control\n$end\n"), "core potentials remove 5 orbitals");
}

TEST_F(ScfOptionsTest, SummaryForWaterWithDef2SvpAndItsFittingBasis) {
  if (!mp_master()) return;
  read_molecule_text(water);
  const std::string library = basis_library_file("def2-svp.in");
  testing::read_ecp_and_save(library);
  testing::read_basis_and_save(library, "basis", basis_kind::orbital);
  testing::read_basis_and_save(library, "basis2", basis_kind::fit, 0, 0, 1);
  const int nfit = value<std::int32_t>("Nfit");
  setup_state s;
  // The sizes come from the basis records just read rather than from the defaults of setup_state,
  // so the summary is checked against the library.
  s.nbasis = value<std::int32_t>("Nbasis");
  s.nfit = nfit;
  write_setup_records(s);
  const std::string out = run_options("$dft\n functional=pbe\n$end\n");
  // Asserted before the comparison because the expected text contains this number.
  ASSERT_EQ(nfit, 71);
  EXPECT_EQ(out, "\n +---------------------------------------\n"
                 " | Number of atoms                      3\n"
                 " | Charge of molecule                   0\n"
                 " | Spin multiplicity                    1\n"
                 " | Number of alpha electrons            5\n"
                 " | Number of beta  electrons            5\n"
                 " | Number of core  electrons            1\n"
                 " | Theoretical Method                 DFT\n"
                 " | Approximation to E(xc)             PBE\n"
                 " | Dimension of wavefunction basis     24\n"
                 " | Dimension of   auxiliary  basis     71\n"
                 " | Hamiltonian: non-relativistic\n"
                 " +---------------------------------------\n"
                 "\n scf options: conv=1.0e-06, 1.0e-03; iter=16,16\n"
                 " cut-off for S,T,V integrals: 1.0e-10 (1.0e-06)\n");

  // Hartree-Fock with a dual basis and the Dirac-Coulomb Hamiltonian: no
  // functional line, the second basis line, no auxiliary line.
  setup_state hf;
  hf.theory = "CCD&MP2";
  // Clearing the letter is enough to drop the auxiliary line, since run_options then passes a
  // fitting size of 0 although nfit is still 71.
  hf.fit = 0;
  hf.four = 2;
  hf.dual = 1;
  hf.nbasis1 = 30;
  testing::reset_store();
  read_molecule_text(water);
  write_setup_records(hf);
  const std::string dual = run_options("$control\n$end\n");
  // The four lines are matched as one block, so a functional or auxiliary line between them would
  // break the match. The line in lower case is the second basis, with nbasis1 = 30.
  EXPECT_NE(dual.find(" | Theoretical Method             CCD&MP2\n"
                      " | Dimension of wavefunction basis     24\n"
                      " | dimension of wavefunction basis     30\n"
                      " | Hamiltonian: Dirac-Coulomb\n"),
            std::string::npos)
      << dual;
  EXPECT_EQ(dual.find("E(xc)"), std::string::npos);
  EXPECT_NE(dual.find("iter=48,16\n cut-off for S,T,V integrals: 1.0e-10 (1.0e-08)\n"),
            std::string::npos);
}

TEST_F(ScfOptionsTest, RecordsAndTheirSizes) {
  if (!mp_master()) return;
  struct size_case {
    setup_state state;
    const char* input;
    std::int64_t density, total_density, fit_density, fit_fock;
    bool inverse;
  };
  // p is the length of a packed triangle for 24 functions, 300, and m is the size of the fitting
  // basis. The table counts doubles; the checks multiply by 8 for bytes.
  const std::int64_t p = 24 * 25 / 2, m = 71;
  // DFT keeps one density per spin, OSDFT two and TDDFT three, and the fitted Fock record has room
  // for one vector of m more than the fitted density. With four = 2 the spin densities double and
  // the total density is four times as long, but the fitted ones do not grow. Setting n3fit=0
  // leaves out invA.
  const size_case cases[] = {
      {{"DFT", 'V'}, "$control\n$end\n", p, p, m, 2 * m, true},
      {{"OSDFT", 'V'}, "$control\n$end\n", 2 * p, p, 2 * m, 3 * m, true},
      {{"TDDFT", 'V'}, "$scf\n n3fit=0\n$end\n", 3 * p, p, 3 * m, 4 * m, false},
      {{"DFT", 'V', 2}, "$control\n$end\n", 2 * p, 4 * p, m, 2 * m, true},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.state.theory);
    prepare_and_run(c.state, c.input);
    for (const char* name : {"Da", "Db", "Fa", "Fb"}) EXPECT_EQ(dic_size(name), 8 * c.density);
    EXPECT_EQ(dic_size("D"), 8 * c.total_density);
    EXPECT_EQ(dic_size("H0"), 8 * c.total_density);
    EXPECT_EQ(dic_size("W"), 8 * p * (c.state.four > 1 ? 2 : 1));
    EXPECT_EQ(dic_size("S"), dic_size("W"));
    for (const char* name : {"da", "db", "d", "v"}) EXPECT_EQ(dic_size(name), 8 * c.fit_density);
    EXPECT_EQ(dic_size("fa"), 8 * c.fit_fock);
    EXPECT_EQ(dic_size("s"), 8 * 4 * m);
    EXPECT_EQ(dic_size("p"), 8 * m);
    EXPECT_EQ(dic_size("ua"), 8);
    EXPECT_EQ(dic_exists("invA") != 0, c.inverse);
    if (c.inverse) {
      // The record invA is a packed triangle as well: 71 * 72 / 2 = 2556 doubles.
      EXPECT_EQ(dic_size("invA"), 8 * m * (m + 1) / 2);
    }
  }
  // Without fitting no fitted-density records; zeroed result records.
  prepare_and_run({"HF", 0}, "$control\n$end\n");
  EXPECT_FALSE(dic_exists("da"));
  EXPECT_FALSE(dic_exists("invA"));
  for (const char* name : {"Enn", "ET", "Ev", "EJ", "Ex", "Ec", "ESCF", "Q1"})
    EXPECT_EQ(value<double>(name), 0.0) << name;
  for (const char* name :
       {"ID1", "ND1", "NCPSCF", "useD1", "Derivative", "use_d2Exc", "scf_iter", "d1small"})
    EXPECT_EQ(value<std::int32_t>(name), 0) << name;
  EXPECT_EQ(pair("NevalF"), (std::array<std::int32_t, 2>{0, 0}));
  // The record is stored as the raw struct, so a changed field or padding shows up here as a
  // different number of bytes.
  EXPECT_EQ(dic_size("functional"), 312);
}

TEST_F(ScfOptionsTest, MulticonfigurationTheoriesReadTheActiveSpace) {
  if (!mp_master()) return;
  // Water has 5 occupied orbitals. With occ=2 the top two become active and 3 stay doubly
  // occupied; virt=2 brings the active orbitals to 4.
  const std::string out = prepare_and_run({"CASSCF", 0}, "$scf\n restrict=0\n$end\n"
                                                         "$mcscf\n occ=2 virt=2\n$end\n");
  // The active space comes from the all-electron counts of the molecule.
  EXPECT_NE(out.find("\n MCSCF parameters:\n Nc =  0, Nd =   3, Na =  2, Nb =  2, No =  4\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(value<std::int32_t>("MCSCF.No"), 4);
  // The input asked for restrict=0, but the multiconfiguration theory forces restricted orbitals.
  EXPECT_EQ(value<std::int32_t>("restrict"), 1);
  EXPECT_EQ(value<std::int32_t>("closed"), 1);
  EXPECT_EQ(pair("Ncore"), (std::array<std::int32_t, 2>{1, 1}));
  // MP2 does not read the group even when it is present. The reset inside prepare_and_run has
  // removed the CASSCF records, so the missing record is a result of this run.
  prepare_and_run({"MP2", 0}, "$mcscf\n occ=2 virt=2\n$end\n");
  EXPECT_FALSE(dic_exists("MCSCF.No"));
}

} // namespace
} // namespace molvane
