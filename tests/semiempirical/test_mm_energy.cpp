// The force-field energy: the fixtures against the extended-precision reference of
// tools/mm_reference.py, the analytic derivatives against differences, and the typing rules.
#include "tests/semiempirical/mm_test_support.h"

#include "coordinates/ic_primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace molvane {
namespace {

using namespace testing;
using mm_test = store_test;

// "NAME KEY values..." lines of the committed reference.
std::map<std::string, std::vector<double>> reference_values() {
  // The map key is the name and the key joined by a blank, as in "propane E". Values of lines with
  // the same key are appended in file order. A key without numbers gets no entry, so a lookup with
  // at() throws instead of comparing nothing.
  std::map<std::string, std::vector<double>> out;
  std::istringstream in(file_text(mm_data_file("mm_reference.txt")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string name, key;
    f >> name >> key;
    double v;
    while (f >> v) out[name + " " + key].push_back(v);
  }
  return out;
}

// Energy, dipole and gradient are compared here; the Hessian is checked through differences in the
// next test.
TEST_F(mm_test, FixturesEqualTheIndependentReference) {
  if (!mp_master()) return;
  const auto data = mm_parse(file_text(mm_data_file("forcefield.mm")));
  const auto ref = reference_values();
  for (const char* name : {"propane", "water_dimer"}) {
    SCOPED_TRACE(name);
    const auto mol = mm_molecule(file_text(mm_data_file(std::string(name) + ".mol")));
    const mm_result r = mm_run(*data, *mol);
    const std::string n = name;
    EXPECT_NEAR(r.energy, ref.at(n + " E")[0], 1e-10);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.dipole[a], ref.at(n + " D")[a], 1e-12);
    const auto& g = ref.at(n + " G");
    // The sizes must agree before the element-wise comparison, so a short reference line stops the
    // test here.
    ASSERT_EQ(g.size(), r.gradient.size());
    EXPECT_LT(max_difference(r.gradient, g), 1e-10);
  }
}

// Central differences (step 1e-4 bohr) of the program's own energy and gradient; energy and
// gradient the same with and without the Hessian; gradient sums and torques zero.
TEST_F(mm_test, DerivativesAgreeWithDifferences) {
  if (!mp_master()) return;
  const auto data = mm_parse(file_text(mm_data_file("forcefield.mm")));
  for (const char* name : {"propane", "water_dimer"}) {
    SCOPED_TRACE(name);
    const auto mol = mm_molecule(file_text(mm_data_file(std::string(name) + ".mol")));
    const mm_result r = mm_run(*data, *mol);
    const mm_result plain = mm_run(*data, *mol, false);
    // Leaving out the Hessian must not change a single bit of the energy or gradient, hence no
    // tolerance.
    EXPECT_EQ(plain.energy, r.energy);
    EXPECT_EQ(plain.gradient, r.gradient);
    const int n3 = 3 * mol->atoms;
    const double h = 1e-4;
    // The scales loosen the tolerances for large derivatives; the floor of 1 keeps them from
    // shrinking towards zero for small ones.
    const double gscale = std::max(1.0, max_abs(r.gradient));
    const double hscale = std::max(1.0, max_abs(r.hessian));
    // The displacements go into a copy handed to mm_run as its positions, so the molecule keeps
    // its geometry for the sums and torques below.
    std::vector<double> x(mol->xyz, mol->xyz + n3);
    for (int k = 0; k < n3; ++k) {
      x[k] += h;
      const mm_result p = mm_run(*data, *mol, false, x.data());
      x[k] -= 2 * h;
      const mm_result m = mm_run(*data, *mol, false, x.data());
      // After +h and -2h this brings the coordinate back to its start, up to rounding, before the
      // next one is moved.
      x[k] += h;
      EXPECT_NEAR((p.energy - m.energy) / (2 * h), r.gradient[k], 1e-7 * gscale) << k;
      // With j and k both over the full range, each off-diagonal packed element is checked twice,
      // as the change of gradient j with x[k] and of gradient k with x[j]. This also tests the
      // symmetry that packed storage assumes.
      for (int j = 0; j < n3; ++j)
        EXPECT_NEAR((p.gradient[j] - m.gradient[j]) / (2 * h), packed_element(r.hessian, j, k),
                    1e-7 * hscale)
            << j << "," << k;
    }
    // The energy does not change when the whole molecule is shifted or turned, so the gradients
    // must sum to zero and so must the cross products of position and gradient. Only rounding
    // enters, so the tolerances are far tighter than for the differences.
    double sum[3] = {}, torque[3] = {};
    for (int i = 0; i < mol->atoms; ++i) {
      const double* p = mol->xyz + 3 * i;
      const double* g = r.gradient.data() + 3 * i;
      for (int a = 0; a < 3; ++a) sum[a] += g[a];
      torque[0] += p[1] * g[2] - p[2] * g[1];
      torque[1] += p[2] * g[0] - p[0] * g[2];
      torque[2] += p[0] * g[1] - p[1] * g[0];
    }
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(sum[a], 0.0, 1e-12 * gscale);
      EXPECT_NEAR(torque[a], 0.0, 1e-11 * gscale);
    }
  }
}

// Force fields of the typing cases.
const std::string pq_field = R"($mmdata
type
 P Q X N H
atom
 P 0 0 -1.0  0.30 2.0 1.5 0
 Q 0 0 -2.0 -0.10 2.2 1.7 0
 X 0 0 -3.0  0.05 1.0 1.2 0
 N 0 0 -4.0 -0.30 1.5 1.4 0
 H 0 0 -0.5  0.10 0.8 1.9 0
bond
 P Q 0 0 2.5 0.4 0.05
 X X 0 0 2.8 0.3 0.2
 X H 0 0 2.0 0.35 0.01
 N H 0 0 1.9 0.5 0.02
angle
 H X H 0 0 1.9 0.1 0.02 0.03 0.07
torsion1
 H X X X 3 0 0.2 0.001 0
torsion2
 H N H H 2 0 0.3 0.002 0
$end
)";

std::string molecule_text(const std::string& atoms) {
  return "$molecule units=bohr\n cartesian\n" + atoms + "$end\n";
}

// Propane-like chain of three X carbons with eight H: the torsion fixture.
const std::string xpropane_atoms = R"(  6 -2.37 -0.45  0.07 type=X k=2,4,5,6
  6 -0.07  0.90  0.09 type=X k=3,7,8
  6  2.28 -0.47  0.07 type=X k=9,10,11
  1 -3.64 -2.25 -0.05 type=H
  1 -2.66  0.35  1.83 type=H
  1 -2.59  0.49 -1.76 type=H
  1  0.03  2.30  1.58 type=H
  1 -0.08  2.21 -1.76 type=H
  1  3.52 -2.19 -0.01 type=H
  1  2.70  0.40  1.84 type=H
  1  2.60  0.31 -1.95 type=H
)";
// xpropane_atoms must be defined above this line, because objects in one source file are
// initialised in the order of their definitions.
const std::string xpropane = molecule_text(xpropane_atoms);

// Atom indices count from 0, unlike the k= lists in the text. Only the returned angle, in radians,
// is used.
double torsion_of(const molecule& m, int i, int j, int k, int l) {
  const double* x = m.xyz;
  return ic_torsion(x + 3 * i, x + 3 * j, x + 3 * k, x + 3 * l, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr);
}

double distance_of(const molecule& m, int i, int j) {
  const double* a = m.xyz + 3 * i;
  const double* b = m.xyz + 3 * j;
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// Energy of `mol` under `field` with one parameter line changed.
double energy_with(const std::string& field, const std::string& from, const std::string& to,
                   const molecule& mol) {
  // The first occurrence is the one replaced, so `from` must be long enough to pick out its line;
  // if it is absent, replace throws. The callers set a torsion's 0.001 or 0.002 to 0, and the
  // difference of the two energies is then that torsion's contribution alone.
  std::string text = field;
  text.replace(text.find(from), from.size(), to);
  return mm_run(*mm_parse(text), mol, false).energy;
}

// The constants repeat the last two nonzero numbers of the P and Q atom lines in pq_field and must
// change with them; qq is the product of the two charges.
double pair_pq(double r, double qq) {
  return mm_pair_formula(r, 2.0, 1.5, 2.2, 1.7, qq);
}

// The check receives the result and the molecule, so it can build the expected energy from the
// actual distances and torsions.
struct typing_case {
  const char* name;
  std::string atoms;
  std::function<void(const mm_result&, const molecule&)> check;
};

TEST_F(mm_test, TypingRules) {
  if (!mp_master()) return;
  const auto data = mm_parse(pq_field);
  // Half the force constant times the squared stretch: the atoms stand 2.7 apart against 2.5 in
  // the bond line, giving 0.5 * 0.4 * 0.04 = 0.008.
  const double bond_pq = 0.5 * 0.4 * 0.2 * 0.2;
  const typing_case cases[] = {
      {"bonded P-Q: charges qP - delta, qQ + delta", "  6 0 0 0 type=P k=2\n  6 0 0 2.7 type=Q\n",
       [&](const mm_result& r, const molecule& m) {
         // P is at the origin and adds nothing, so this tests the charge of Q: -0.05 * 2.7 =
         // -0.135.
         EXPECT_NEAR(r.dipole[2], (-0.10 + 0.05) * 2.7, 1e-15);
         // The atom energies -1 and -2 plus the bond term leave no room for a pair term between
         // bonded atoms.
         EXPECT_NEAR(r.energy, -3.0 + bond_pq, 1e-14);
         std::string swapped = pq_field;
         // Naming the types in the other order reverses the sign of the charge shift, so both
         // lines describe the same bond. The 21 is the length of the text replaced.
         swapped.replace(swapped.find(" P Q 0 0 2.5 0.4 0.05"), 21, " Q P 0 0 2.5 0.4 -0.05");
         const auto other = mm_parse(swapped);
         // The stored entries must agree byte for byte, which is why the energy and dipole below
         // are compared exactly.
         EXPECT_EQ(std::memcmp(&other->bond_entry[0], &data->bond_entry[0], sizeof(mm_entry)), 0);
         const mm_result o = mm_run(*other, m);
         EXPECT_EQ(o.energy, r.energy);
         EXPECT_EQ(o.dipole[2], r.dipole[2]);
       }},
      {"P and Q unbonded: base charges and the pair term", "  6 0 0 0 type=P\n  6 0 0 2.7 type=Q\n",
       [&](const mm_result& r, const molecule&) {
         EXPECT_NEAR(r.dipole[2], -0.10 * 2.7, 1e-15);
         EXPECT_NEAR(r.energy, -3.0 + pair_pq(2.7, 0.30 * -0.10), 1e-13);
       }},
      {"a single atom: its atom energy, q R, no gradient or Hessian", "  6 1 2 3 type=P\n",
       [&](const mm_result& r, const molecule&) {
         EXPECT_EQ(r.energy, -1.0);
         // The atom is at (1, 2, 3), so the dipole is 0.3, 0.6 and 0.9.
         for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.dipole[a], 0.3 * (a + 1), 1e-15);
         EXPECT_EQ(max_abs(r.gradient), 0.0);
         EXPECT_EQ(max_abs(r.hessian), 0.0);
       }},
      {"a chain of three: no pair",
       "  6 0 0 0 type=X k=2\n  6 0 0 2.9 type=X k=3\n  6 0 2.7 3.5 type=X\n",
       [&](const mm_result& r, const molecule& m) {
         double e = -9.0;
         // 0.15 is half the X-X force constant 0.3. The field has no X X X angle line, so the atom
         // and bond terms are the whole energy, and a pair between the chain's ends would show.
         for (int i : {0, 1}) e += 0.15 * std::pow(distance_of(m, i, i + 1) - 2.8, 2);
         EXPECT_NEAR(r.energy, e, 1e-13);
       }},
      {"a chain of four: the one pair of its ends",
       "  6 0 0 0 type=X k=2\n  6 0 0 2.9 type=X k=3\n  6 0 2.7 3.5 type=X k=4\n  6 0.4 3.1 6.2 "
       "type=X\n",
       [&](const mm_result& r, const molecule& m) {
         double e = -12.0;
         for (int i : {0, 1, 2}) e += 0.15 * std::pow(distance_of(m, i, i + 1) - 2.8, 2);
         // The ends keep their base charge 0.05 although the X-X line carries a shift of 0.2:
         // between equal types the shift moves no charge.
         e += mm_pair_formula(distance_of(m, 0, 3), 1.0, 1.2, 1.0, 1.2, 0.05 * 0.05);
         EXPECT_NEAR(r.energy, e, 1e-13);
       }},
      {"two unconnected molecules: only pairs between them",
       "  6 0 0 0 type=P k=2\n  6 0 0 2.7 type=Q\n  6 4 0.5 0 type=P k=4\n  6 4 0.3 2.6 type=Q\n",
       [&](const mm_result& r, const molecule& m) {
         // The bond shift is already in these charges: 0.30 - 0.05 for P and -0.10 + 0.05 for Q.
         const double q[4] = {0.25, -0.05, 0.25, -0.05};
         double e = 2 * (-3.0) + 0.2 * std::pow(distance_of(m, 0, 1) - 2.5, 2) +
                    0.2 * std::pow(distance_of(m, 2, 3) - 2.5, 2);
         const double ab[4][2] = {{2.0, 1.5}, {2.2, 1.7}, {2.0, 1.5}, {2.2, 1.7}};
         // Two atoms on each side give four pairs; a pair inside either molecule would break the
         // sum.
         for (int i : {0, 1})
           for (int j : {2, 3})
             e += mm_pair_formula(distance_of(m, i, j), ab[i][0], ab[i][1], ab[j][0], ab[j][1],
                                  q[i] * q[j]);
         EXPECT_NEAR(r.energy, e, 1e-13);
       }},
      {"propane, torsion1 H X X X: exactly its six H-C-C-C chains", xpropane_atoms,
       [&](const mm_result& r, const molecule& m) {
         const double off = energy_with(pq_field, "3 0 0.2 0.001 0", "3 0 0.2 0 0", m);
         double e = 0;
         // Hydrogens 3 to 5 sit on the first carbon and 8 to 10 on the last, and each forms one
         // chain through all three carbons. The two on the middle carbon only start H-C-C-H
         // chains, which this line does not match.
         for (int h : {3, 4, 5}) e += 0.001 * (1 - std::cos(3 * (torsion_of(m, h, 0, 1, 2) - 0.2)));
         for (int h : {8, 9, 10})
           e += 0.001 * (1 - std::cos(3 * (torsion_of(m, h, 2, 1, 0) - 0.2)));
         EXPECT_NEAR(r.energy - off, e, 1e-13);
       }},
      {"improper H N H H: three terms, never the axis atom as an outer one",
       "  7 0 0 0 type=N k=2,3,4\n  1 1.8 0 0.6 type=H\n  1 -0.8 1.6 0.5 type=H\n  1 -0.9 -1.5 0.7 "
       "type=H\n",
       [&](const mm_result& r, const molecule& m) {
         const double off = energy_with(pq_field, "2 0 0.3 0.002 0", "2 0 0.3 0 0", m);
         double e = 0;
         // Each N-H bond serves once as the axis, and the other two hydrogens are the outer atoms.
         // Exchanging the outer atoms reverses the sign of the torsion, and with the phase 0.3
         // that changes the energy, so their order here is part of the rule.
         for (const auto& t :
              {std::array{2, 0, 1, 3}, std::array{1, 0, 2, 3}, std::array{1, 0, 3, 2}})
           e += 0.002 * (1 - std::cos(2 * (torsion_of(m, t[0], t[1], t[2], t[3]) - 0.3)));
         EXPECT_NEAR(r.energy - off, e, 1e-14);
       }},
      {"angle with equal end types: values[3] for the end first in the centre's list",
       "  6 0 0 0 type=X k=3,2\n  1 1.9 0.3 0 type=H\n  1 -0.7 1.8 0.2 type=H\n",
       [&](const mm_result& r, const molecule& m) {
         // The atom energies are -3.0 for X and twice -0.5 for H. The factor 0.175 below is half
         // the X-H force constant.
         double e = -3.0 - 1.0;
         e += 0.175 *
              (std::pow(distance_of(m, 0, 1) - 2.0, 2) + std::pow(distance_of(m, 0, 2) - 2.0, 2));
         // The angle line gives 1.9, 0.1, 0.02, 0.03 and 0.07; both lengths of 2.0 come from the
         // X-H bond line.
         const mm_angle_parameters p{1.9, 2.0, 2.0, 0.1, 0.02, 0.03, 0.07};
         double g[9];
         // The centre lists k=3,2, so atom 3 is the first end and takes 0.03. The two bonds are
         // about 1.94 and 1.92 long, so the ends are not equivalent.
         e += mm_angle_term(m.xyz + 6, m.xyz, m.xyz + 3, p, g, nullptr); // atom 3 listed first
         EXPECT_NEAR(r.energy, e, 1e-14);
       }},
  };
  for (const typing_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = mm_molecule(molecule_text(c.atoms));
    c.check(mm_run(*data, *m), *m);
  }
}

// A neighbour without bond parameters forms no torsion, and the energy does not depend on where
// it stands in the connection lists.
TEST_F(mm_test, UnparameterisedNeighbourKeepsTheOtherTorsions) {
  // In both molecules atom 4 becomes P, and the field has no X-P bond line. It stands first in one
  // connection list and last in the other, so a search that gave up at such a neighbour would lose
  // torsions in the first molecule only.
  if (!mp_master()) return;
  const auto data = mm_parse(pq_field);
  std::string first = xpropane, last = xpropane;
  // The first "type=H" in the text belongs to atom 4, the first hydrogen after the three carbons.
  first.replace(first.find("type=H\n"), 7, "type=P\n"); // atom 4, bonded to atom 1
  last.replace(last.find("type=H\n"), 7, "type=P\n");
  first.replace(first.find("k=2,4,5,6"), 9, "k=4,2,5,6");
  last.replace(last.find("k=2,4,5,6"), 9, "k=2,5,6,4");
  const auto a = mm_molecule(first);
  const auto b = mm_molecule(last);
  const double ea = mm_run(*data, *a, false).energy;
  // The order of the list changes the order of summation, so the energies may differ by rounding.
  EXPECT_NEAR(ea, mm_run(*data, *b, false).energy, 1e-13);
  const double off = energy_with(pq_field, "3 0 0.2 0.001 0", "3 0 0.2 0 0", *a);
  double e = 0;
  // Index 3 is the P atom and is left out, leaving two terms on this side and three on the other.
  for (int h : {4, 5}) e += 0.001 * (1 - std::cos(3 * (torsion_of(*a, h, 0, 1, 2) - 0.2)));
  for (int h : {8, 9, 10}) e += 0.001 * (1 - std::cos(3 * (torsion_of(*a, h, 2, 1, 0) - 0.2)));
  EXPECT_NEAR(ea - off, e, 1e-14);
}

TEST_F(mm_test, StopsNameTheCause) {
  if (!mp_master()) return;
  const auto data = mm_parse(pq_field);
  {
    const auto m = mm_molecule(molecule_text("  6 0 0 0 type=Z\n"));
    EXPECT_FATAL(mm_run(*data, *m), "'Z'");
  }
  {
    // W is added to the type section only. The parser accepts it, and the stop comes from the run,
    // which counts atoms from 1.
    std::string text = pq_field;
    text.replace(text.find(" P Q X N H"), 10, " P Q X N H W");
    const auto w = mm_parse(text);
    const auto m = mm_molecule(molecule_text("  6 0 0 0 type=P\n  6 0 0 3 type=W\n"));
    EXPECT_FATAL(mm_run(*w, *m), "type 'W' of atom 2 has no atom line");
  }
  {
    const auto m = mm_molecule(molecule_text("  6 0 0 0 type=P\n  6 0 0 3 type=Q\n"));
    // The molecule has its atoms 3 bohr apart; the positions passed here replace those and put
    // both at one point. P and Q are not bonded, so a pair term is due.
    const double x[6] = {0, 0, 1, 0, 0, 1};
    EXPECT_FATAL(mm_run(*data, *m, true, x),
                 "pair term of atoms 1, 2 is not defined: the atoms coincide");
  }
  {
    // All four atoms lie on the z axis, and their types match the torsion1 line H X X X. Three
    // atoms on a line span no plane, so the torsion angle has no value.
    const auto m = mm_molecule(molecule_text("  6 0 0 -2 type=H k=2\n  6 0 0 0 type=X k=3\n  6 0 0 "
                                             "2.8 type=X k=4\n  6 0 0 5.6 type=X\n"));
    EXPECT_FATAL(mm_run(*data, *m), "lie on a straight line");
  }
}

} // namespace
} // namespace molvane
