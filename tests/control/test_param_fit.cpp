// The parameter fit on reference data that the program itself made at a known parameter set
// P*: from a perturbed start the fit returns to P*; b = J^T W r is the central difference of F;
// the printed set reads back unchanged; reactions and the node assignment.
#include "control/molecule_input.h"
#include "control/param_fit.h"
#include "runtime/mp.h"
#include "semiempirical/forcefield/mm_data.h"
#include "semiempirical/forcefield/mm_energy.h"
#include "semiempirical/forcefield/mm_fit.h"
#include "semiempirical/nddo/nddo_calculate.h"
#include "semiempirical/nddo/nddo_data.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::capture_stdout;
using testing::node0_output;
using testing::temp_file;

// Fits force-field and NDDO parameters to reference data that the same models computed at known
// target values, so the right answer is known beforehand. A fixture sets the targets, evaluates a
// few molecules and writes each with its results to a temporary file; its input method then names
// these files, the weights and the parameters to fit. The tests run the fit or a single evaluation
// from the unchanged data file and compare parameters, gradient and printed set. The fits and
// evaluations run on every node, and only the master checks what they give. The last tests cover
// reaction input and the sharing of molecules among nodes.
class ParamFitTest : public testing::store_test {};

// A file that cannot be opened gives an empty string, not an error.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string mm_file() {
  return std::string(MOLVANE_SEMI_DATA) + "/forcefield.mm";
}
std::string nddo_file() {
  return std::string(MOLVANE_SEMI_DATA) + "/hco_scf.nddo";
}

// Seventeen significant digits bring a double back bit for bit, so the reference files add no
// rounding error to the fit.
std::string list(const double* x, std::size_t n) {
  std::string s;
  char b[40];
  for (std::size_t k = 0; k < n; ++k) {
    std::snprintf(b, sizeof b, "%s%.17g", k ? "," : "", x[k]);
    s += b;
  }
  return s;
}

// The text between the last line starting with `first` and the next "$end", both included.
std::string last_group(const std::string& out, const std::string& first) {
  // The search runs from the end, so of several printed sets the last one is taken. The line must
  // follow a newline; a text that starts with the group needs one put in front.
  const std::size_t at = out.rfind("\n" + first + "\n");
  if (at == std::string::npos) return {};
  const std::size_t end = out.find("$end", at);
  // The position found is that of the newline, so the group starts one further on, and the 4 takes
  // in the $end itself.
  return out.substr(at + 1, end + 4 - at - 1) + "\n";
}

// ---- force field ---------------------------------------------------------------------------

const char* water = R"($molecule units=bohr
 cartesian
  8  -0.030760   0.019203  -0.029939 type=OW k=2,3
  1   1.086954   1.350373   0.133005 type=HW
  1  -1.534554   0.976760  -0.161967 type=HW
$end
)";

// Two waters, where the single one has no neighbour: this adds forces between molecules to the
// data. The k lists count atoms from 1 within the whole group, hence 5,6 for the second oxygen.
const char* dimer = R"($molecule units=bohr
 cartesian
  8  -0.030760   0.019203  -0.029939 type=OW k=2,3
  1   1.086954   1.350373   0.133005 type=HW
  1  -1.534554   0.976760  -0.161967 type=HW
  8   5.500979   0.334715   0.213972 type=OW k=5,6
  1   6.424177  -0.040850   1.804114 type=HW
  1   6.200777   0.137134  -1.413874 type=HW
$end
)";

std::unique_ptr<mmdata_record> mm_read(const std::string& text) {
  auto d = std::make_unique<mmdata_record>();
  temp_file f(text);
  mm_read_group(f.stream(), "mmdata", *d);
  return d;
}

// The fitted names, the tie of the last two, and the changes that make P* from the file's set
// (the tied pair starts at the file's C value -0.18).
const std::vector<std::string> mm_names = {"A0(OW,HW)", "A1(OW,HW)", "A1(HW)", "A0(HW,OW,HW)",
                                           "A2(OW)",    "A1(C)",     "A1(CM)"};
const std::vector<double> mm_target = {1.85, 0.58, 0.43, 1.78, 3.1, -0.15, -0.15};

// The pointers lead into d, so writing through them changes the record, and they hold only as long
// as d lives. They come in the order of mm_names.
std::vector<double*> mm_refs(mmdata_record& d) {
  std::vector<const char*> c;
  for (const std::string& n : mm_names) c.push_back(n.c_str());
  std::vector<double*> refs(c.size());
  EXPECT_EQ(mm_param_select(refs.data(), d, c.data(), static_cast<int>(c.size())),
            static_cast<int>(c.size()));
  return refs;
}

// A molecule file with the force field's values at `d` as reference data.
std::string mm_reference(const mmdata_record& d, const std::string& group,
                         const std::vector<double>& points) {
  temp_file f(group);
  const pool_ptr<molecule> mol = mol_read_molecule(f.path(), "molecule", 1, false, true);
  // Points are stored as x, y, z triples; an empty list gives P = 0, and the $esp group is then
  // left out.
  const int n3 = 3 * mol->atoms, P = static_cast<int>(points.size() / 3);
  double E = 0, D[3];
  std::vector<double> g(n3), h(n3 * (n3 + 1) / 2), v(P);
  mm_evaluate(&E, D, g.data(), h.data(), v.data(), points.data(), mol->xyz, mol->type_name,
              mol->connect, d, mol->atoms, mol_connections, P);
  // The Hessian goes out as the packed triangle of n3(n3+1)/2 values, 45 for one water.
  std::string s = group + "$energy e=" + list(&E, 1) + " d=" + list(D, 3) +
                  "\n g=" + list(g.data(), n3) + "\n h=" + list(h.data(), h.size()) + "\n$end\n";
  if (P > 0) {
    const std::vector<double> w(P, 1.0);
    s += "$esp n=" + std::to_string(P) + "\n r=" + list(points.data(), points.size()) +
         "\n w=" + list(w.data(), P) + "\n v=" + list(v.data(), P) + "\n$end\n";
  }
  return s;
}

// The files are members because the input text holds only their paths: the fixture must outlive
// each fit that reads them.
struct mm_fixture {
  std::unique_ptr<temp_file> water_file, dimer_file, propane_file;
  mm_fixture() {
    auto target = mm_read(file_text(mm_file()));
    const std::vector<double*> refs = mm_refs(*target);
    // The targets are set before any reference is computed, so all three molecules describe the
    // same parameter set.
    for (std::size_t k = 0; k < refs.size(); ++k) *refs[k] = mm_target[k];
    // Four points of three coordinates, used for the single water only.
    const std::vector<double> points = {3, 0, 0, 0, 3.5, 0, 0, 0, -3, 2, 2, 2};
    water_file = std::make_unique<temp_file>(mm_reference(*target, water, points));
    dimer_file = std::make_unique<temp_file>(mm_reference(*target, dimer, {}));
    propane_file = std::make_unique<temp_file>(
        mm_reference(*target, file_text(std::string(MOLVANE_SEMI_DATA) + "/propane.mol"), {}));
  }
  // The w on the $file line holds for the molecules that give none; the dimer has its own six
  // weights.
  std::string input(const std::string& options, const std::string& names) const {
    return "$file w=1,1,1,1,1,1\n water " + water_file->path() + "\n dimer " + dimer_file->path() +
           " w=2,1,1,0,0.5,0\n propane " + propane_file->path() + "\n$end\n$optimize " + options +
           "\n " + names + "\n$end\n";
  }
};

// The equals sign ties A1(CM) to A1(C), so seven names make six independent parameters.
const char* mm_name_line = "A0(OW,HW) A1(OW,HW) A1(HW) A0(HW,OW,HW) A2(OW) A1(C) = A1(CM)";

TEST_F(ParamFitTest, ForceFieldFitReturnsToTheParametersOfItsData) {
  const mm_fixture fx;
  temp_file in(fx.input("tol=1e-9 iter=40", mm_name_line));
  // The fit starts from the data file, not from the targets. It runs on all nodes, so the return
  // for the others must come after it.
  const std::string out = node0_output([&] { param_fit(in.stream(), 0, mm_file()); });
  if (!mp_master()) return;
  EXPECT_NE(out.find("\n --- PARAMETRIZATION ---\n 3 molecules\n"), std::string::npos);
  EXPECT_NE(out.find("\n 6 parameters\n"), std::string::npos);
  EXPECT_NE(out.find("   6  A1(CM)                            p= -0.18000000\n"), std::string::npos)
      << "tied names start at the first one's value";
  const std::string group = last_group(out, "$mmdata");
  ASSERT_FALSE(group.empty()) << out;
  auto fitted = mm_read(group);
  const std::vector<double*> refs = mm_refs(*fitted);
  // The tied pair is checked under both names: each must have moved from -0.18 to -0.15.
  for (std::size_t k = 0; k < refs.size(); ++k)
    EXPECT_NEAR(*refs[k], mm_target[k], 1e-6) << mm_names[k];
}

// Started at P* with a tolerance no step meets, the steps are rounding noise that never lowers
// F: after 16 halvings the parameters go back to those of the full pass and the fit ends.
TEST_F(ParamFitTest, StepThatNeverDescendsEndsTheFitAtTheLastFullPass) {
  const mm_fixture fx;
  auto target = mm_read(file_text(mm_file()));
  const std::vector<double*> refs = mm_refs(*target);
  for (std::size_t k = 0; k < refs.size(); ++k) *refs[k] = mm_target[k];
  // The targets reach the fit through a written data file, so this start is the set as printed.
  const std::string start_group = capture_stdout([&] { mm_write_data_file(*target); });
  temp_file start(start_group);
  temp_file in(fx.input("tol=-1 iter=5", mm_name_line));
  const std::string out = node0_output([&] { param_fit(in.stream(), 0, start.path()); });
  if (!mp_master()) return;
  EXPECT_NE(out.find("no step along the Gauss-Newton direction lowers F"), std::string::npos)
      << out;
  // The group opens start_group, so a newline is put in front for last_group to find it. Equal
  // text means that none of the trial steps stayed in the parameters.
  EXPECT_EQ(last_group(out, "$mmdata"), last_group("\n" + start_group, "$mmdata"));
}

// F(p) by one evaluation at the parameters moved by `shift`.
param_fit_value mm_value(const mm_fixture& fx, const std::string& names,
                         const std::vector<double>& shift) {
  // The shift has one entry for each independent parameter, so a tied pair moves together.
  temp_file in(fx.input("", names));
  param_fit_value v;
  node0_output([&] { v = param_fit_evaluate(in.stream(), 0, mm_file(), shift); });
  return v;
}

TEST_F(ParamFitTest, ForceFieldGradientIsTheDifferenceOfTheObjective) {
  const mm_fixture fx;
  // A4(H) is carried by the record and enters no term.
  const std::string names = std::string(mm_name_line) + " A4(H)";
  // Six parameters of the name line and A4(H) make seven, and A4(H) has index 6.
  const param_fit_value v = mm_value(fx, names, std::vector<double>(7, 0.0));
  for (int p = 0; p < 7; ++p) {
    std::vector<double> shift(7, 0.0);
    shift[p] = 1e-4;
    const param_fit_value up = mm_value(fx, names, shift);
    shift[p] = -1e-4;
    const param_fit_value down = mm_value(fx, names, shift);
    // The other nodes go on with the loop: a return here would leave the master alone in the
    // evaluations of the next parameter.
    if (!mp_master()) continue;
    const double difference = (up.F - down.F) / 2e-4;
    // A parameter that enters no term must give exactly zero in both ways, so no tolerance is used
    // and the relative test below is skipped.
    if (p == 6) {
      EXPECT_EQ(v.b[p], 0.0);
      EXPECT_EQ(difference, 0.0);
      continue;
    }
    EXPECT_NEAR(v.b[p], difference, 1e-6 * std::abs(difference)) << "parameter " << p;
  }
  // The derivative pass leaves every parameter exactly as it found it: otherwise the nodes,
  // each differentiating its own molecules, would drift apart.
  auto start = mm_read(file_text(mm_file()));
  // The start values are compared name by name, and here index 6 is A1(CM). It takes the value of
  // A1(C), as the tie does at the start of a fit.
  std::vector<double*> refs = mm_refs(*start);
  *refs[6] = *refs[5];
  for (std::size_t k = 0; k < refs.size(); ++k) EXPECT_EQ(v.parameters[k], *refs[k]);
}

TEST_F(ParamFitTest, ForceFieldSetReadsBackUnchanged) {
  const mm_fixture fx;
  // With iter=0 the set is printed without a step, so this tests the writer and the reader alone.
  temp_file in(fx.input("iter=0", "A1(HW)"));
  const std::string out = node0_output([&] { param_fit(in.stream(), 0, mm_file()); });
  if (!mp_master()) return;
  const std::string group = last_group(out, "$mmdata");
  auto again = mm_read(group);
  EXPECT_EQ(capture_stdout([&] { mm_write_data_file(*again); }), group);
  EXPECT_EQ(out.find("iteration"), std::string::npos) << "iter=0 runs no iteration";
}

// ---- NDDO ----------------------------------------------------------------------------------

std::vector<nddo_element_record> nddo_read(const std::string& text) {
  std::vector<nddo_element_record> d(nddo_elements);
  temp_file f(text);
  // The capture only keeps what the reader prints out of the test's output.
  capture_stdout([&] { nddo_read_group(f.stream(), d.data()); });
  return d;
}

const std::vector<std::string> nddo_names = {"1h0", "8bh1", "6ah0", "6ah1"};
const std::vector<double> nddo_target = {-0.45, -1.18, 1.66, 1.66};

// Each name is looked up by itself and the value written through the pointer found, so d changes
// in place. A failed lookup ends this function, not the calling test.
void set_nddo_target(std::vector<nddo_element_record>& d) {
  for (std::size_t k = 0; k < nddo_names.size(); ++k) {
    const char* name = nddo_names[k].c_str();
    double* ref[1];
    ASSERT_EQ(nddo_param_select(ref, 1, d.data(), &name, 1), 1);
    *ref[0] = nddo_target[k];
  }
}

// A molecule file with the model's values at `d`; the Hessian from central differences of the
// gradient.
std::string nddo_reference(const std::vector<nddo_element_record>& d, const std::string& group) {
  temp_file f(group);
  const pool_ptr<molecule> mol = mol_read_molecule(f.path(), "molecule", 1, false, true);
  const int N = mol->atoms, n3 = 3 * N;
  std::vector<double> xyz(mol->xyz, mol->xyz + n3);
  // The system holds a pointer to xyz, so the shifts made below reach the next run without
  // building it again.
  nddo_system sys{N, mol->z, xyz.data(), mol->frag_charge[0], mol->frag_mult[0]};
  auto run = [&](double* E, double* m, double* g) {
    const double field[3] = {0, 0, 0};
    nddo_calculate(sys, d.data(), field, E, m, g, nddo_start{}, false);
  };
  double E, m[9];
  std::vector<double> g(n3), gp(n3), gm(n3), H(n3 * n3), h;
  run(&E, m, g.data());
  for (int c = 0; c < n3; ++c) {
    double e, mm[9];
    // The coordinate goes up by 1e-3, down by twice that and back up, which puts it at the start,
    // up to rounding, before the next one moves.
    xyz[c] += 1e-3;
    run(&e, mm, gp.data());
    xyz[c] -= 2e-3;
    run(&e, mm, gm.data());
    xyz[c] += 1e-3;
    for (int r = 0; r < n3; ++r) H[c * n3 + r] = (gp[r] - gm[r]) / 2e-3;
  }
  // The differences of (i,j) and (j,i) agree only up to noise; their mean is stored once, row by
  // row in the lower triangle.
  for (int i = 0; i < n3; ++i)
    for (int j = 0; j <= i; ++j) h.push_back(0.5 * (H[i * n3 + j] + H[j * n3 + i]));
  std::string s =
      group + "$energy e=" + list(&E, 1) + " d=" + list(m, 3) + "\n g=" + list(g.data(), n3);
  // A single atom gets no Hessian entry.
  if (N > 1) s += "\n h=" + list(h.data(), h.size());
  return s + "\n$end\n";
}

// Water, carbon monoxide and a hydrogen atom, which has one unpaired electron and so needs mult=2.
// Together they hold the elements 1, 6 and 8 of the fitted names.
struct nddo_fixture {
  std::vector<std::unique_ptr<temp_file>> files;
  nddo_fixture() {
    auto d = nddo_read(file_text(nddo_file()));
    set_nddo_target(d);
    for (const char* group : {"$molecule units=bohr\n cartesian\n 8 0 0 0.22\n 1 0 1.43 -0.9\n"
                              " 1 0 -1.43 -0.9\n$end\n",
                              "$molecule units=bohr\n cartesian\n 6 0 0 0\n 8 0 0 2.15\n$end\n",
                              "$molecule units=bohr mult=2\n cartesian\n 1 0 0 0\n$end\n"})
      files.push_back(std::make_unique<temp_file>(nddo_reference(d, group)));
  }
  // The hydrogen atom keeps only the first of its six weights. The tie of 6ah0 and 6ah1 leaves
  // three parameters.
  std::string input(const std::string& options) const {
    return "$file w=1,1,1,1,1,1\n water " + files[0]->path() + "\n co " + files[1]->path() +
           "\n h " + files[2]->path() + " w=1,0,0,0,0,0\n$end\n$optimize " + options +
           "\n 1h0 8bh1 6ah0 = 6ah1\n$end\n";
  }
};

TEST_F(ParamFitTest, NddoFitReturnsToTheParametersOfItsData) {
  const nddo_fixture fx;
  temp_file in(fx.input("tol=1e-9 iter=30"));
  // The second argument chooses the model: 1 is NDDO, and the force-field tests pass 0.
  const std::string out = node0_output([&] { param_fit(in.stream(), 1, nddo_file()); });
  if (!mp_master()) return;
  EXPECT_NE(out.find("*nddo\n"), std::string::npos);
  EXPECT_NE(out.find("\n 3 parameters\n"), std::string::npos);
  const std::string group = last_group(out, "$nddo");
  ASSERT_FALSE(group.empty()) << out;
  auto fitted = nddo_read(group);
  for (std::size_t k = 0; k < nddo_names.size(); ++k) {
    const char* name = nddo_names[k].c_str();
    double* ref[1];
    ASSERT_EQ(nddo_param_select(ref, 1, fitted.data(), &name, 1), 1);
    EXPECT_NEAR(*ref[0], nddo_target[k], 1e-6) << nddo_names[k];
  }
  // The set prints in the grammar the reader takes: read and written again, the same text.
  EXPECT_EQ(capture_stdout([&] { nddo_write_data_file(fitted.data(), "$nddo"); }), group);
}

TEST_F(ParamFitTest, NddoGradientIsTheDifferenceOfTheObjective) {
  const nddo_fixture fx;
  // Every call writes a new input and starts again from the data file, so no shift carries over to
  // the next.
  auto value = [&](const std::vector<double>& shift) {
    temp_file in(fx.input(""));
    param_fit_value v;
    node0_output([&] { v = param_fit_evaluate(in.stream(), 1, nddo_file(), shift); });
    return v;
  };
  const param_fit_value v = value({0, 0, 0});
  // The SCF converges the energies to about 1e-10: differences of F carry that noise over the
  // step, so the components are compared relative to |b|.
  const double scale =
      std::sqrt(v.b.empty() ? 0.0 : v.b[0] * v.b[0] + v.b[1] * v.b[1] + v.b[2] * v.b[2]);
  for (int p = 0; p < 3; ++p) {
    std::vector<double> shift(3, 0.0);
    shift[p] = 1e-4;
    // Both evaluations stand before the check for the master because all nodes take part in them.
    const double up = value(shift).F;
    shift[p] = -1e-4;
    const double down = value(shift).F;
    if (mp_master()) {
      EXPECT_NEAR(v.b[p], (up - down) / 2e-4, 1e-6 * scale)
          << "parameter " << p << " of b = " << v.b[0] << ", " << v.b[1] << ", " << v.b[2];
    }
  }
}

// ---- reactions and node assignment ---------------------------------------------------------

TEST_F(ParamFitTest, ReactionsGiveCoefficientColumns) {
  if (!mp_master()) return;
  // The labels fix the rows: each reaction gives one column of three coefficients in this order,
  // whatever order the text uses.
  const std::vector<std::string> labels = {"H2", "O2", "H2O"};
  struct reaction_case {
    const char* text;
    std::vector<double> c; // column 0, then column 1
  } cases[] = {
      {"( 2 H2 + O2 - 2 H2O ) * 627.5", {1255, 627.5, -1255}},
      {"( H2O - H2 )", {-1, 0, 1}},
      {"( H2 - 0.5 O2 + O2 )", {1, 1, 0}}, // a second mention overwrites the first
      {"( H2 ) ( O2 ) * 2", {1, 0, 0, 0, 2, 0}},
  };
  for (const reaction_case& rc : cases) {
    temp_file f(std::string("$reaction ") + rc.text + " $end\n");
    std::vector<double> c;
    int n = 0;
    const std::string out =
        capture_stdout([&] { n = param_read_reactions(f.stream(), c, labels); });
    EXPECT_EQ(n, static_cast<int>(rc.c.size() / 3)) << rc.text;
    for (std::size_t k = 0; k < rc.c.size(); ++k) EXPECT_DOUBLE_EQ(c[k], rc.c[k]) << rc.text;
    EXPECT_NE(out.find("\n reactions:"), std::string::npos);
  }
  // Input without a $reaction group is no error and counts as zero reactions.
  temp_file none("$file $end\n");
  std::vector<double> c;
  EXPECT_EQ(param_read_reactions(none.stream(), c, labels), 0);
}

TEST_F(ParamFitTest, BalanceGivesTheCostliestMoleculeToTheLeastLoadedNode) {
  // The costs are not sorted on entry, and the owners come back in the order of the molecules.
  // They add up to 18, so 6 for each of three nodes is an even split.
  const double cost[] = {1, 5, 5, 2, 4, 1};
  int owner[6];
  double totals[3];
  param_balance(totals, cost, owner, 6, 3);
  // 5 -> n0, 5 -> n1, 4 -> n2, 2 -> n2 (4 < 5), 1 -> n0 (ties: lowest), 1 -> n1.
  const int expected[] = {0, 0, 1, 2, 2, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(owner[i], expected[i]) << i;
  EXPECT_EQ(totals[0], 6);
  EXPECT_EQ(totals[1], 6);
  EXPECT_EQ(totals[2], 6);
}

} // namespace
} // namespace molvane
