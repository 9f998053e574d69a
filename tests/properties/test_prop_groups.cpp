// The tagged groups of the report: the density-matrix group (the zero rule, one row per line)
// and the electrostatic-potential group (the layout, the empty group), and the MATRIX word of
// the report, which prints the beta matrix unless the run is closed-shell.
#include "chem/records.h"
#include "properties/prop_groups.h"
#include "properties/prop_print_results.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

class PropGroups : public store_test {};

TEST_F(PropGroups, DensityMatrixGroup) {
  // Rows 0..2 of a packed 3 x 3 matrix: 5e-21 is below the cut, -1e-20 is not.
  master_write("m", {1.5, 5e-21, -1e-20, 0.25, -5e-21, 123456.789});
  const std::string out = node0_output([] { prop_write_dm_block("m", "matrix", "Da", 3); });
  if (!mp_master()) return;
  EXPECT_EQ(out, "dm>$matrix\n"
                 "dm> Da=\n"
                 "dm> +1.500000000000000e+00\n"
                 "dm> +0.000000000000000e+00 -9.999999999999999e-21\n" // the double of -1e-20
                 "dm> +2.500000000000000e-01 +0.000000000000000e+00 +1.234567890000000e+05\n"
                 "dm>$end\n");
}

TEST_F(PropGroups, VectorGroup) {
  // One vector (n = 1): five lines. Two vectors of two: the start index k n + 1 and the spin
  // letter; what rounds to zero prints without a sign of its own.
  master_write("c1", {-0.5});
  master_write("e1", {1.25});
  master_write("c2", {0.6, -3e-12, 1e-11, -0.8});
  master_write("e2", {-20.5, 0.125});
  const std::string one = node0_output([] { prop_write_ce_block("c1", "e1", "ce>", "", 1); });
  const std::string two = node0_output([] { prop_write_ce_block("c2", "e2", "ce>", "b", 2); });
  if (!mp_master()) return;
  EXPECT_EQ(one, "ce>$ce\nce> N=1\nce> e(1)=+1.2500000000 C(1)=\nce> -0.5000000000\nce>$end\n");
  EXPECT_EQ(two, "ce>$ce\nce> N=2\n"
                 "ce> eb(1)=-20.5000000000 Cb(1)=\nce> +0.6000000000 +0.0000000000\n"
                 "ce> eb(2)=+0.1250000000 Cb(3)=\nce> +0.0000000000 -0.8000000000\nce>$end\n");
  // Seven coefficients: five on the first line, two on the next.
  master_write("c7", std::vector<double>(49, 0.5));
  master_write("e7", std::vector<double>(7, 0.0));
  const std::string seven = node0_output([] { prop_write_ce_block("c7", "e7", "ce>", "a", 7); });
  if (!mp_master()) return;
  const std::string line5 =
      "ce> +0.5000000000 +0.5000000000 +0.5000000000 +0.5000000000 +0.5000000000\n";
  EXPECT_NE(seven.find("ce> ea(1)=+0.0000000000 Ca(1)=\n" + line5 +
                       "ce> +0.5000000000 +0.5000000000\nce> ea(2)=+0.0000000000 Ca(8)=\n"),
            std::string::npos)
      << seven;
}

TEST_F(PropGroups, PotentialGroup) {
  struct row {
    int n;
    std::vector<double> points, values;
    std::string expected;
  };
  const std::vector<row> rows = {
      {0, {0.0}, {0.0}, "esp>$esp\nesp> N=0\nesp> r=\nesp> w=\nesp> v=\nesp>$end\n"},
      {2,
       {1, 2, 3, -0.5, 0.25, 1e-3, 0.75, 1.25},
       {-0.125, 2.5},
       "esp>$esp\nesp> N=2\nesp> r=\n"
       "esp>    1.0000000000    2.0000000000    3.0000000000\n"
       "esp>   -0.5000000000    0.2500000000    0.0010000000\n"
       "esp> w=\nesp>    0.7500000000\nesp>    1.2500000000\n"
       "esp> v=\nesp>   -0.1250000000\nesp>    2.5000000000\n"
       "esp>$end\n"},
  };
  for (const row& r : rows) {
    reset_store();
    master_write("p", r.points);
    master_write("v", r.values);
    const std::string out = node0_output([&] { esp_write_block("p", "v", r.n); });
    if (mp_master()) EXPECT_EQ(out, r.expected) << r.n << " points";
  }
}

// The MATRIX word prints Da, and Db unless restricted with Na = Nb.
TEST_F(PropGroups, MatrixWord) {
  struct row {
    int restrict, na, nb, groups;
  };
  for (const row& r : {row{1, 2, 2, 1}, row{1, 2, 1, 2}, row{0, 2, 2, 2}}) {
    reset_store();
    if (mp_master()) {
      for (const auto& key :
           {rec::energy, rec::e_t, rec::e_v, rec::e_j, rec::e_x, rec::e_c, rec::q1})
        dic_put(key, 0.0);
      const double dipole[9] = {};
      dic_put_array(rec::dipole, dipole);
      dic_put(rec::four, 0);
      dic_put(rec::restrict, r.restrict);
      const std::int32_t a[2] = {r.na, 0}, b[2] = {r.nb, 0}, atoms[2] = {1, 0};
      dic_put_array(rec::na, a);
      dic_put_array(rec::nb, b);
      dic_put_array(rec::natom, atoms);
      dic_put(rec::nbasis, 2);
      dic_put(rec::fit, 0);
      char text[128] = "-ENERGIES+MATRIX";
      dic_put_array(rec::print, std::span<const char>(text, 128));
    }
    master_write("Da", {1, 0.5, 2});
    master_write("Db", {-1, 0, 3});
    const std::string out = node0_output([] { prop_print_results("DFT"); });
    if (!mp_master()) continue;
    std::string expected = "dm>$matrix\ndm> Da=\ndm> +1.000000000000000e+00\n"
                           "dm> +5.000000000000000e-01 +2.000000000000000e+00\ndm>$end\n";
    if (r.groups == 2)
      expected += "dm>$matrix\ndm> Db=\ndm> -1.000000000000000e+00\n"
                  "dm> +0.000000000000000e+00 +3.000000000000000e+00\ndm>$end\n";
    const auto at = out.find("dm>$matrix");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), expected) << r.restrict << " " << r.na << " " << r.nb;
  }
}

} // namespace
} // namespace molvane
