// What the parameter fit takes from the models: the force-field selector, the tie of names in
// the force-field derivatives, and the NDDO cost and derivatives of a molecule that holds none
// of the fitted elements.
#include "semiempirical/forcefield/mm_fit.h"
#include "semiempirical/nddo/nddo_fit.h"
#include "tests/semiempirical/mm_test_support.h"
#include "tests/semiempirical/nddo_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::file_text;
using testing::mm_data_file;
using testing::mm_molecule;
using testing::mm_parse;

int type_of(const mmdata_record& d, const char* name) {
  for (int t = 0; t < d.ntypes; ++t)
    if (std::string(d.type_name[t]) == name) return t;
  return -1;
}

TEST(MmParamSelect, NamesAddressTheirEntries) {
  auto d = mm_parse(file_text(mm_data_file("forcefield.mm")));
  const int HW = type_of(*d, "HW"), C = type_of(*d, "C"), H = type_of(*d, "H");
  struct name_case {
    const char* name;
    const double* expected; // null: the name fails
  };
  double* ow_hw = nullptr;
  {
    const char* n = "A0(OW,HW)";
    ASSERT_EQ(mm_param_select(&ow_hw, *d, &n, 1), 1);
  }
  const name_case cases[] = {
      {"A1(HW)", &d->atom_entry[HW].values[1]},
      {"B3(HW)", &d->atom_entry[HW].values[3]},
      {"A0(HW,OW)", ow_hw},
      {"B0(C,H)", &d->pair_entry[mm_pair_index(C, H)].values[0]},
      {"B0(H,C)", &d->pair_entry[mm_pair_index(C, H)].values[0]},
      {"A5(HW)", nullptr},       // digit beyond 4
      {"a1(HW)", nullptr},       // lower case
      {"A1(XX)", nullptr},       // no such type
      {"A1()", nullptr},         // empty type name
      {"A1(HW", nullptr},        // no closing parenthesis
      {"A0(H,OW)", nullptr},     // no such bond
      {"A0(OW,HW,H)", nullptr},  // no such angle
      {"A0(H,C,CM,OW)", nullptr} // no such torsion
  };
  for (const name_case& c : cases) {
    // The failing name stands second: its position comes back negated.
    const char* names[2] = {"A1(HW)", c.name};
    double* refs[2] = {};
    const int got = mm_param_select(refs, *d, names, 2);
    if (c.expected) {
      EXPECT_EQ(got, 2) << c.name;
      EXPECT_EQ(refs[1], c.expected) << c.name;
    } else {
      EXPECT_EQ(got, -1) << c.name;
    }
  }
  // A failing first name gives 0, below 1 like every failure.
  const char* bad = "Q1(HW)";
  double* ref = nullptr;
  EXPECT_EQ(mm_param_select(&ref, *d, &bad, 1), 0);
}

TEST(MmParamSelect, PairIndexBeyondThePairTableFails) {
  std::string text = "$mmdata\ntype\n";
  for (int t = 0; t < 32; ++t) text += " T" + std::to_string(t);
  auto d = mm_parse(text + "\n$end\n");
  const char* names[2] = {"B0(T30,T30)", "B0(T31,T31)"};
  double* refs[2];
  EXPECT_EQ(mm_param_select(refs, *d, names, 1), 1);
  EXPECT_EQ(mm_param_select(refs, *d, names + 1, 1), 0);
}

TEST(MmFitDerivatives, TiedNamesMoveTogether) {
  auto d = mm_parse(file_text(mm_data_file("forcefield.mm")));
  const pool_ptr<molecule> mol = mm_molecule(file_text(mm_data_file("water_dimer.mol")));
  const char* names[2] = {"A1(HW)", "A1(OW)"};
  double* refs[2];
  ASSERT_EQ(mm_param_select(refs, *d, names, 2), 2);
  const double start[2] = {*refs[0], *refs[1]};
  const mm_fit_molecule m{mol->atoms, mol->xyz, mol->type_name, mol->connect, mol_connections};
  const int n3 = 3 * mol->atoms, nh = n3 * (n3 + 1) / 2;
  const double points[3] = {0, 0, 8};
  auto run = [&](const std::vector<int>& u, int D) {
    std::vector<double> out(1 + n3 + nh + 12 + 1), dev((1 + n3 + nh + 12 + 1) * D);
    mm_fit_outputs o;
    o.energy = &out[0];
    o.gradient = &out[1];
    o.hessian = &out[1 + n3];
    o.dipole = &out[1 + n3 + nh];
    o.values = &out[1 + n3 + nh + 12];
    o.dE = &dev[0];
    o.dG = &dev[D];
    o.dH = &dev[(1 + n3) * D];
    o.dD = &dev[(1 + n3 + nh) * D];
    o.dV = &dev[(1 + n3 + nh + 12) * D];
    mm_fit_derivatives(m, *d, std::span<double* const>(refs, 2), u, D, points, 1, false, o);
    return dev;
  };
  const std::vector<double> apart = run({0, 1}, 2), tied = run({0, 0}, 1);
  for (std::size_t c = 0; c < tied.size(); ++c)
    EXPECT_NEAR(tied[c], apart[2 * c] + apart[2 * c + 1], 1e-8) << "quantity " << c;
  // The charges move the dipole and the potential; a charge derivative of the dipole is a sum
  // of positions.
  EXPECT_NE(tied[1 + n3 + nh], 0.0);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(*refs[k], start[k]);
}

TEST(NddoFit, MoleculeWithoutFittedElementsCostsHalfAndHasNoDerivatives) {
  std::vector<nddo_element_record> data = testing::nddo_fixture_records();
  const char* names[2] = {"8h0", "1h0"};
  double* refs[2];
  ASSERT_EQ(nddo_param_select(refs, 1, data.data(), names, 1), 1);
  ASSERT_EQ(nddo_param_select(refs + 1, 1, data.data(), names + 1, 1), 1);
  const int z[2] = {1, 1};
  const double xyz[6] = {0, 0, 0, 0, 0, 1.4};
  const nddo_system h2{2, z, xyz, 0, 1};
  const int group[2] = {0, 1};
  // Only group 0 (oxygen): H2 holds none of its elements.
  nddo_fit_parameters p{data.data(), std::span<double* const>(refs, 1),
                        std::span<const int>(group, 1), 1};
  const nddo_atom_table_record table = nddo_atom_table(data.data(), z, 2);
  const int model = table.element[0]->model[1];
  const double nf = table.nf, nff = table.nff;
  const double c = model == 4 ? nf * nf * nf * nf / 8 : model == 3 ? nf * nf * nff / 2 : nff * nff;
  EXPECT_DOUBLE_EQ(nddo_fit_cost(h2, p), 0.5 * c);
  const int n3 = 6;
  std::vector<double> result(n3 + 12), dE(1, 0.0), dR(n3 + 12, 0.0);
  double energy = 0;
  nddo_fit_derivatives(h2, p, nddo_start{}, &energy, result.data(), dE.data(), dR.data(), false);
  EXPECT_EQ(dE[0], 0.0);
  for (double x : dR) EXPECT_EQ(x, 0.0);
  // A group with an address in hydrogen is active: derivatives appear, and the parameter gets
  // its value back exactly.
  const double h0 = *refs[1];
  nddo_fit_parameters q{data.data(), std::span<double* const>(refs, 2),
                        std::span<const int>(group, 2), 2};
  EXPECT_DOUBLE_EQ(nddo_fit_cost(h2, q), 1.5 * c);
  std::vector<double> dE2(2, 0.0), dR2(2 * (n3 + 12), 0.0);
  nddo_fit_derivatives(h2, q, nddo_start{}, &energy, result.data(), dE2.data(), dR2.data(), false);
  EXPECT_EQ(dE2[0], 0.0);
  EXPECT_NE(dE2[1], 0.0);
  EXPECT_EQ(*refs[1], h0);
}

// Model 1 starts its derivative evaluations from the first evaluation's orbitals: the
// derivatives equal the differences of evaluations that each start from the guess.
TEST(NddoFit, ResumedEvaluationsGiveTheDerivativesOfFreshOnes) {
  std::vector<nddo_element_record> data = testing::nddo_fixture_records();
  for (auto& e : data) e.model[1] = 1;
  const char* name = "8h1";
  double* ref[1];
  ASSERT_EQ(nddo_param_select(ref, 1, data.data(), &name, 1), 1);
  const int z[3] = {8, 1, 1};
  const double xyz[9] = {0, 0, 0.22, 0, 1.43, -0.9, 0, -1.43, -0.9};
  const nddo_system water{3, z, xyz, 0, 1};
  const int group[1] = {0};
  const nddo_fit_parameters p{data.data(), std::span<double* const>(ref, 1),
                              std::span<const int>(group, 1), 1};
  std::vector<double> result(9 + 12), dE(1, 0.0), dR(9 + 12, 0.0);
  double energy = 0;
  const nddo_status s = nddo_fit_derivatives(water, p, nddo_start{}, &energy, result.data(),
                                             dE.data(), dR.data(), false);
  ASSERT_EQ(s.model, 1);
  auto fresh = [&](double step, double* g) {
    const double h = *ref[0];
    *ref[0] = h + step;
    double e, m[9];
    const double field[3] = {0, 0, 0};
    nddo_calculate(water, data.data(), field, &e, m, g, nddo_start{}, false);
    *ref[0] = h;
    return e;
  };
  std::vector<double> gp(9), gm(9);
  EXPECT_NEAR(dE[0], (fresh(1e-4, gp.data()) - fresh(-1e-4, gm.data())) * 5000, 1e-7);
  // The gradients carry the SCF's convergence (about 1e-8), which the step 1e-4 magnifies.
  for (int c = 0; c < 9; ++c) EXPECT_NEAR(dR[c], (gp[c] - gm[c]) * 5000, 1e-3) << c;
  EXPECT_NE(dE[0], 0.0);
}

} // namespace
} // namespace molvane
