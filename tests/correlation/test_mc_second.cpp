// The second steps on given operators: CISPT2 (cispt2_energies) and the MRCISD report
// (mrcisd_coupling_report) against the brute-force NumPy references of
// tests/tools/cispt2_reference.py (explicit determinants and Slater-Condon elements over the same
// closed-form integrals; tests/correlation/reference/cispt2_numpy.json), on 1, 2 and 3 processes.
#include "correlation/mcscf/mc_second.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Handed to both solvers along with the operators. The stored reference numbers go with this
// value, so the two change together.
constexpr double e_core = 0.75;

// Slot of a symmetric pair in a packed lower triangle, the larger index taken as the row: pair(2,
// 1) and pair(1, 2) both give 2 * 3 / 2 + 1 = 4. It serves orbital pairs and, a level up, pairs of
// pair indices. The i64 parameters widen int orbitals before the product is formed.
i64 pair(i64 p, i64 q) {
  return p >= q ? p * (p + 1) / 2 + q : q * (q + 1) / 2 + p;
}

// The closed-form operators of the reference tool over m orbitals, into "t.Hm" and "t.Rmm"
// (node 0; freed by release()).
void write_operators(int m) {
  // The records live on node 0 alone; the other processes skip the work but still take part in the
  // solver call that follows.
  if (!mp_master()) return;
  // m2 counts the orbital pairs p >= q, m4 the pairs of those pairs: for m = 7, m2 = 28 and m4 =
  // 28 * 29 / 2 = 406.
  const i64 m2 = i64{m} * (m + 1) / 2, m4 = m2 * (m2 + 1) / 2;
  std::vector<double> h(static_cast<std::size_t>(m2)), v(static_cast<std::size_t>(m4));
  // The diagonal rises in steps of 0.7 from -2.0 and the off-diagonal elements stay within 0.04,
  // so the one-electron part is dominated by its diagonal.
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q)
      h[pair(p, q)] = p == q ? -2.0 + 0.7 * p : 0.04 * std::sin(1.0 + p + q + 0.5 * p * q);
  for (int p = 0; p < m; ++p)
    for (int q = 0; q <= p; ++q)
      for (int r = 0; r < m; ++r)
        for (int s = 0; s <= r; ++s) {
          const i64 P = pair(p, q), R = pair(r, s);
          // Keeps R <= P, so every packed slot is written exactly once. The formula depends on P
          // and R only through their sum and product, so swapping the two pairs would give the
          // same value.
          if (R > P) continue;
          double value =
              0.02 * std::cos(0.7 * static_cast<double>(P + R) + 0.13 * static_cast<double>(P * R));
          // Extra weight for two diagonal pairs: p = q = 1, r = s = 0 adds 0.41 to the cosine
          // term.
          if (p == q && r == s) value += 0.4 + 0.01 * (p + r);
          // Extra weight when both pairs are the same. With all four orbitals 0 both additions
          // apply: 0.02 + 0.4 + 0.05 = 0.47.
          if (P == R) value += 0.05;
          v[pair(P, R)] = value;
        }
  // Record lengths are in bytes, hence 8 per double: for m = 7, 224 bytes here and 3248 for the
  // two-electron record.
  dic_alloc("t.Hm", 8 * m2);
  dic_write("t.Hm", 0, h.data(), 8 * m2);
  dic_alloc("t.Rmm", 8 * m4);
  dic_write("t.Rmm", 0, v.data(), 8 * m4);
}

// Called after each solver run, because the next case allocates the same two names again, often
// for another number of orbitals.
void release() {
  if (!mp_master()) return;
  dic_free("t.Rmm");
  dic_free("t.Hm");
}

// One state of one system: m, na, nb and states are the arguments of the call, q is the index of
// the state in its result. E2 is the sum of the seven class values before it, and E - eps - E2 is
// the same for the states of one system: about -0.92785 for the first.
struct cispt2_row {
  int m, na, nb, states, q;
  double values[10]; // eps, Eaa, Ebb, Eab, Eaaa, Ebbb, Eaab, Eabb, E2, E
};

// Equal na and nb give equal alpha and beta classes up to rounding. A triple class of one spin is
// 0 when that spin has only two electrons, as Ebbb is for nb = 2. Each system needs a row with q =
// 0, since that row starts its calculation.
const cispt2_row cispt2_rows[] = {
    {7,
     3,
     3,
     4,
     0,
     {0.6419382807051156, -0.0050065708859118778, -0.0050065708859118822, -0.013343764897774266,
      -4.405465464320316e-05, -4.4054654643203174e-05, -0.00267318477888168, -0.0026731847788816826,
      -0.028791385536647795, -0.31470405216602776}},
    {7,
     3,
     3,
     4,
     1,
     {0.76632588565012016, -0.0051488627611847608, -0.0051488627611847521, -0.017999472884894646,
      -4.0823078530179713e-05, -4.0823078530179503e-05, -0.0032049879011977482,
      -0.0032049879011977439, -0.034788820366720014, -0.19631388205109543}},
    {7,
     3,
     3,
     4,
     2,
     {1.3180994359949612, -0.0024168227352606136, -0.0024168227352606296, -0.013161174401146459,
      -2.7692299356322508e-05, -2.769229935632115e-05, -0.0030656390193392158,
      -0.0030656390193392101, -0.024181482509058772, 0.3660670061514068}},
    {7,
     3,
     3,
     4,
     3,
     {1.3561163862868517, -0.0026086470663911573, -0.0026086470663909899, -0.01542910443239286,
      -9.9286628351024137e-05, -9.9286628351015585e-05, -0.0027512805091958873,
      -0.0027512805091957438, -0.026347532840268677, 0.40191790611208744}},
    {7,
     3,
     2,
     4,
     0,
     {0.6778373362326171, -0.00054042268452466811, -0.0012118462494179272, -0.015792048456521813,
      -5.5079482439931131e-06, 0, -0.0011322834115335238, -0.0032999341133374631,
      -0.021982042863579385, -1.7351445320720784}},
    {7,
     3,
     2,
     4,
     1,
     {0.75795399956848508, -0.0088627238896272168, -7.9018951438595276e-05, -0.014566023810975794,
      -8.5777049882539467e-05, 0, -0.0045482007128199997, -0.00065693101304089825,
      -0.028798675427785043, -1.6618445013004164}},
    {7,
     3,
     2,
     4,
     2,
     {1.3679012155830457, -0.002496996158148876, -0.00093435315797600431, -0.020694093270577245,
      -0.00012342143866371125, 0, -0.0025008816930846773, -0.0013671322864839829,
      -0.028116878004934495, -1.0512154878630051}},
    {7,
     3,
     2,
     4,
     3,
     {1.4000720952914072, -0.0042049707036864066, -0.0011698471560568219, -0.015305518746005135,
      -4.4057966604632961e-06, 0, -0.0037915957968419484, -0.0012571527615655403,
      -0.025733490960816313, -1.0166612211105253}},
    {6,
     2,
     2,
     3,
     0,
     {0.60365821404869913, -0.00031513427561468527, -0.00031513427561469086, -0.0044007170785117754,
      0, 0, -0.0012632280090729699, -0.001263228009072991, -0.0075574416478871118,
      -2.7816158081564022}},
    {6,
     2,
     2,
     3,
     1,
     {0.70876213316086645, -0.00030766900208251054, -0.00030766900208250452, -0.013622940226587853,
      0, 0, -0.0014024152287353032, -0.0014024152287352818, -0.017043108688223452,
      -2.6859975560845712}},
    {6,
     2,
     2,
     3,
     2,
     {1.3376554495671016, -0.00089209846795358704, -0.00089209846795357717, -0.0079473013152365508,
      0, 0, -0.0011555481941441586, -0.0011555481941441478, -0.012042594639432021,
      -2.0521037256295447}},
    {8,
     4,
     3,
     2,
     0,
     {0.68655121198669078, -0.0098407553045075594, -0.00086340554877049761, -0.022372443692353017,
      -0.00022319566324215183, -6.2095084505579901e-06, -0.0066762662452920958,
      -0.0019294632884245097, -0.0419117392510404, 2.2589969067646734}},
    {8,
     4,
     3,
     2,
     1,
     {0.78046358536722793, -0.00064945079563474904, -0.012772040785553154, -0.023060437979822438,
      -1.5031628849019663e-05, -0.00011256653753387667, -0.0018780409493646595,
      -0.005935807850852356, -0.044423376527610255, 2.3503976428686402}},
};

using Cispt2Energies = testing::store_test;

TEST_F(Cispt2Energies, EveryClassSumAgainstBruteForce) {
  for (const cispt2_row& row : cispt2_rows) {
    // One call returns the states of a system together, so only its q = 0 row runs the solver; the
    // 13 rows make four calls.
    if (row.q != 0) continue;
    write_operators(row.m);
    const std::vector<cispt2_state> got =
        cispt2_energies("t.Hm", "t.Rmm", e_core, row.na, row.nb, row.m, row.states);
    release();
    // Values are compared on node 0 only. The other processes go on to the next row rather than
    // return, since they must join its solver call.
    if (!mp_master()) continue;
    ASSERT_EQ(static_cast<int>(got.size()), row.states);
    // Picks up the rows of the system just solved, including those skipped by the outer loop.
    for (const cispt2_row& want : cispt2_rows) {
      if (want.m != row.m || want.na != row.na || want.nb != row.nb) continue;
      const cispt2_state& s = got[static_cast<std::size_t>(want.q)];
      // Same order as the reference array, so index k means the same quantity on both sides.
      const double values[10] = {s.epsilon,    s.classes[0], s.classes[1], s.classes[2],
                                 s.classes[3], s.classes[4], s.classes[5], s.classes[6],
                                 s.e2,         s.energy};
      for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(values[k], want.values[k], 1e-10)
            << "m=" << row.m << " Na=" << row.na << " Nb=" << row.nb << " state " << want.q
            << " value " << k;
      // The singles vector is an eigenvector of the singles block.
      EXPECT_LT(s.ra, 1e-9);
      EXPECT_LT(s.rb, 1e-9);
    }
  }
}

// With fewer than three states the rest of energies is zero filler that is not compared. The last
// two fields are sums of squares, not norms.
struct mrcisd_row {
  int nd, no, na, nb, nv, states;
  double energies[3];
  double gvfa2, gvfb2;
};

// The cases cover unequal spins, equal spins (where both coupling sums agree) and nd = 0, where
// four classes are empty.
const mrcisd_row mrcisd_rows[] = {
    {1,
     3,
     2,
     1,
     2,
     3,
     {-2.3983188347183599, -1.7055795816853871, -1.6316513494614133},
     0.014812457122177733,
     0.0094965519331369954},
    {1,
     4,
     2,
     2,
     2,
     3,
     {-0.94503626249112904, -0.29187684086862498, -0.16718777948811048},
     0.031952712902456076,
     0.031952712902456076},
    {0,
     3,
     2,
     1,
     3,
     2,
     {-3.312467812247454, -2.6511265015080534, 0},
     0.012375255296581495,
     0.0048371986937031635},
};

using MrcisdReport = testing::store_test;

TEST_F(MrcisdReport, ClassSizesCasEnergiesAndCouplingNorms) {
  for (const mrcisd_row& row : mrcisd_rows) {
    // The operators span all three orbital groups: 1 + 3 + 2 = 6 for the first row.
    const int m = row.nd + row.no + row.nv;
    write_operators(m);
    const mrcisd_report got = mrcisd_coupling_report("t.Hm", "t.Rmm", e_core, row.nd, row.no,
                                                     row.na, row.nb, row.nv, row.states);
    release();
    // The sizes from the binomials, on every node.
    const auto c = [](int n, int k) -> i64 {
      // Zero outside the valid range empties a class that would need more electrons than orbitals,
      // or fewer than none.
      if (k < 0 || k > n) return 0;
      i64 r = 1;
      // The division is exact at each step, because r is itself a binomial after every pass: c(4,
      // 2) goes 4, then 4 * 3 / 2 = 6.
      for (int i = 0; i < k; ++i) r = r * (n - i) / (i + 1);
      return r;
    };
    const i64 nt = c(row.no, row.na) * c(row.no, row.nb);
    // The first row (nd 1, no 3, na 2, nb 1, nv 2) gives 9, 18, 6, 18, 18, 3, 9. A factor nv goes
    // with one electron in a virtual orbital, a factor nd with one taken from the nd group; na - 1
    // or na + 1 is the alpha count left in the no group.
    const i64 want[7] = {nt,
                         row.nv * c(row.no, row.na - 1) * c(row.no, row.nb),
                         row.nv * c(row.no, row.na) * c(row.no, row.nb - 1),
                         i64{row.nd} * row.nv * nt,
                         i64{row.nd} * row.nv * nt,
                         row.nd * c(row.no, row.na + 1) * c(row.no, row.nb),
                         row.nd * c(row.no, row.na) * c(row.no, row.nb + 1)};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(got.classes[k], want[k]) << k;
    if (row.na == row.nb) {
      EXPECT_EQ(got.classes[1], got.classes[2]);
      EXPECT_EQ(got.classes[5], got.classes[6]);
    }
    if (row.nd == 0)
      for (int k = 3; k < 7; ++k) EXPECT_EQ(got.classes[k], 0) << k;
    // The class sizes above are checked on every process, the energies and couplings below on node
    // 0 only.
    if (!mp_master()) continue;
    ASSERT_EQ(static_cast<int>(got.energies.size()), row.states);
    for (int s = 0; s < row.states; ++s)
      EXPECT_NEAR(got.energies[static_cast<std::size_t>(s)], row.energies[s], 1e-10) << s;
    // Sums of squares do not depend on the signs or the order of the elements, so a state vector
    // of opposite sign still matches the reference.
    double a = 0, b = 0;
    for (double x : got.gvfa) a += x * x;
    for (double x : got.gvfb) b += x * x;
    EXPECT_NEAR(a, row.gvfa2, 1e-11);
    EXPECT_NEAR(b, row.gvfb2, 1e-11);
  }
}

} // namespace
} // namespace molvane
