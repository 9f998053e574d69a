// The report after an evaluation from prepared records: the energy and dipole lines, the rule
// of the orbital-energy list, the eigenvectors, and the words that need a fitted density.
#include "chem/records.h"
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
constexpr int n = 20, na = 10;

// Node 0: the records of a closed-shell evaluation; `print` is the PRINT option.
void prepare(const char* print, int restrict = 1) {
  if (!mp_master()) return;
  dic_put(rec::energy, -76.25);
  dic_put(rec::e_t, 75.5);
  dic_put(rec::e_v, -199.125);
  dic_put(rec::e_j, 46.0);
  dic_put(rec::e_x, -9.0);
  dic_put(rec::e_c, -0.375);
  dic_put(rec::q1, 0.0);
  const double dipole[9] = {3, 4, 0};
  dic_put_array(rec::dipole, dipole);
  dic_put(rec::four, 0);
  dic_put(rec::restrict, restrict);
  const std::int32_t a[2] = {na, 0}, atoms[2] = {3, 0};
  dic_put_array(rec::na, a);
  dic_put_array(rec::nb, a);
  dic_put_array(rec::natom, atoms);
  dic_put(rec::nbasis, n);
  dic_put(rec::fit, 0);
  std::vector<double> e(n), c(n * n, 0.0);
  for (int i = 0; i < n; ++i) e[i] = -5.0 + 0.5 * i, c[i * n + i] = 1.0;
  dic_write("ea", 0, e.data(), 8 * n);
  dic_write("eb", 0, e.data(), 8 * n);
  dic_write("Ca", 0, c.data(), 8 * n * n);
  dic_write("Cb", 0, c.data(), 8 * n * n);
  char text[128] = {};
  std::strncpy(text, print, sizeof text - 1);
  dic_put_array(rec::print, std::span<const char>(text, 128));
}

std::string report(std::string_view theory) {
  return testing::node0_output([&] { prop_print_results(theory); });
}

// Orbital numbers listed in the report.
int levels(const std::string& out) {
  const auto at = out.find("One-Electron Energies");
  if (at == std::string::npos) return 0;
  int count = 0;
  for (std::size_t p = out.find("occupied:", at); (p = out.find('.', p + 1)) != std::string::npos;)
    ++count;
  return count;
}

class PrintResults : public store_test {};

TEST_F(PrintResults, EnergyAndDipoleLines) {
  prepare("");
  const std::string out = report("DFT");
  if (!mp_master()) return;
  EXPECT_EQ(out.rfind("\n  E  =     -76.25000000\n  T  =      75.50000000  V  =    -199.12500000  "
                      "J  =      46.00000000\n  Ex =      -9.00000000  Ec =      -0.37500000\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\n  dipole =   5.000000 au ( 12.708830 D)\n"), std::string::npos) << out;
}

TEST_F(PrintResults, OrbitalEnergyRule) {
  struct row {
    const char* print;
    const char* theory;
    int shown;
  };
  for (const row& r : {row{"", "DFT", 16}, row{"ENERGIES", "DFT", n}, row{"", "SCRIPT", n},
                       row{"-ENERGIES", "DFT", 0}}) {
    reset_store();
    prepare(r.print);
    const std::string out = report(r.theory);
    if (mp_master()) EXPECT_EQ(levels(out), r.shown) << r.print << " " << r.theory << out;
  }
}

TEST_F(PrintResults, VectorsOfBothSpins) {
  prepare("VECTORS", 0);
  const std::string out = report("DFT");
  if (!mp_master()) return;
  EXPECT_NE(out.find("\n Eigenvectors (alpha)\n"), std::string::npos);
  EXPECT_NE(out.find("\n Eigenvectors (beta)\n"), std::string::npos);
}

// VDW integrates the fitted density; without one (Hartree-Fock) it says so instead of reading
// records that the route never wrote.
TEST_F(PrintResults, VdwWithoutFittedDensity) {
  prepare("VDW");
  const std::string out = report("HF");
  if (!mp_master()) return;
  EXPECT_NE(out.find("\n VDW needs a fitted density (theories DFT and RIDFT): no integral\n"),
            std::string::npos)
      << out;
}

// CHARGES partitions the fitted density; the Hartree-Fock routes leave none (HF no records,
// RIHF zeros), so they get one line instead of a store stop or charges equal to Z.
TEST_F(PrintResults, ChargesWithoutFittedDensity) {
  struct row {
    const char* theory;
    int fit;
  };
  for (const row& r : {row{"HF", 0}, row{"RIHF", 'V'}, row{"DFT", 0}}) {
    reset_store();
    prepare("CHARGES");
    if (mp_master()) dic_put(rec::fit, r.fit);
    const std::string out = report(r.theory);
    if (!mp_master()) continue;
    EXPECT_NE(out.find("\n CHARGES needs a fitted density (theories DFT and RIDFT): no "
                       "partitions\n"),
              std::string::npos)
        << r.theory << out;
    EXPECT_EQ(out.find("Atomic partitions"), std::string::npos) << r.theory;
  }
}

} // namespace
} // namespace molvane
