// CC0D and MP2S on water/cc-pVDZ (stored integrals, converged Hartree-Fock orbitals): the edge
// cases of the pass count (n = 1: one semicanonical pass that still rotates the orbitals and
// reports its own energy; n = 2: the second pass is the announced last one), the core blocks
// (Nc = 0 prints zero core residuals; Nc = 1 rotates the core), pass 0 on the Hartree-Fock
// determinant (E0 the SCF energy, E2 the MP2 energy), and MP2S's first pass the MP2 energy. On 1,
// 2 and 3 processes.
#include "chem/records.h"
#include "correlation/amplitudes/cc_rotated.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;

class RotatedDoubles : public store_test {};

// psi4 1.3.2, MP2 of water/cc-pVDZ: all electrons (tests/correlation/reference/cc0d_psi4.json)
// and with the O 1s frozen (mp2_psi4.json).
constexpr double psi4_scf = -76.02676799735477, psi4_mp2 = -76.23081640652309,
                 psi4_mp2_frozen = -76.22847916537154;

// The nuclear repulsion of the geometry of water_hf_stored (Angstrom through psi4's constant).
double water_nuclear_repulsion() {
  const double bohr = 0.52917721067;
  const double xyz[3][3] = {
      {0.0, 0.0, 0.117790}, {0.0, 0.755453, -0.471161}, {0.0, -0.755453, -0.471161}};
  const double z[3] = {8, 1, 1};
  double e = 0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < a; ++b) {
      double r2 = 0;
      for (int k = 0; k < 3; ++k) r2 += std::pow((xyz[a][k] - xyz[b][k]) / bohr, 2);
      e += z[a] * z[b] / std::sqrt(r2);
    }
  return e;
}

std::vector<double> values(const std::string& out, const std::string& pattern) {
  std::vector<double> v;
  const std::regex re(pattern);
  for (auto m = std::sregex_iterator(out.begin(), out.end(), re); m != std::sregex_iterator(); ++m)
    v.push_back(std::stod((*m)[1]));
  return v;
}

int count(const std::string& out, const std::string& what) {
  int k = 0;
  for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++k;
  return k;
}

TEST_F(RotatedDoubles, PassCountsCoreBlocksAndFirstPass) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n();
  if (mp_master()) dic_put(rec::enn, water_nuclear_repulsion());
  std::vector<double> C0(std::size_t(n) * n);
  if (mp_master()) dic_read("Ca", 0, C0.data(), 8 * std::int64_t(C0.size()));
  const auto restore = [&] {
    if (mp_master()) dic_write("Ca", 0, C0.data(), 8 * std::int64_t(C0.size()));
  };
  struct run_case {
    bool cc0d;
    int Nc, passes;
  };
  for (const run_case t : {run_case{true, 0, 1}, run_case{true, 1, 2}, run_case{false, 0, 1}}) {
    SCOPED_TRACE(std::string(t.cc0d ? "CC0D" : "MP2S") + " Nc=" + std::to_string(t.Nc) +
                 " n=" + std::to_string(t.passes));
    cc_closed_counts c;
    c.N = n, c.Nc = t.Nc, c.No = 5 - t.Nc, c.Nv = n - 5, c.n = t.passes, c.k = 5, c.tau = 1e-9;
    cc_rotated_result out;
    const std::string text = node0_output([&] { out = cc_rotated_run(t.cc0d, c); });
    std::vector<double> C(C0.size());
    if (mp_master()) dic_read("Ca", 0, C.data(), 8 * std::int64_t(C.size()));
    restore();
    if (!mp_master()) continue;
    const std::vector<double> e0 =
        values(text, t.cc0d ? R"( E0=\s*(-?\d+\.\d{10})\n E2=)" : R"( E0=\s*(-?\d+\.\d{12}))");
    ASSERT_FALSE(e0.empty()) << text;
    EXPECT_NEAR(e0[0], psi4_scf, 2e-9) << "pass 0 is the Hartree-Fock determinant";
    if (!t.cc0d) {
      const std::vector<double> e = values(text, R"( it\.\s+0: E =\s*(-?\d+\.\d{10}))");
      ASSERT_EQ(e.size(), 1u) << text;
      EXPECT_NEAR(e0[0] + e[0], psi4_mp2, 2e-9);
      EXPECT_NEAR(out.E, psi4_mp2, 2e-9); // one pass: its own energy
      continue;
    }
    // n passes, " E2=" in pass 0 only, the MP2 energy.
    EXPECT_EQ(count(text, " it."), t.passes);
    EXPECT_EQ(count(text, " E2="), 1);
    const std::vector<double> e2 = values(text, R"( E2=\s*(-?\d+\.\d{10}))");
    ASSERT_EQ(e2.size(), 1u);
    EXPECT_NEAR(e0[0] + e2[0], t.Nc == 0 ? psi4_mp2 : psi4_mp2_frozen, 2e-9);
    // The energy of the last pass is the result.
    const std::vector<double> E = values(text, R"( E =\s*(-?\d+\.\d{10}) G2=)");
    ASSERT_EQ(E.size(), std::size_t(t.passes));
    EXPECT_NEAR(out.E, E.back(), 6e-11);
    char total[64];
    std::snprintf(total, sizeof total, " Total Energy   = %15.8lf\n", out.E);
    EXPECT_NE(text.find(total), std::string::npos) << text;
    // The core residuals: zero without core orbitals; with one, zero in pass 0 (Hartree-Fock
    // orbitals) and non-zero after the first rotation.
    const std::vector<double> core = values(text, R"( G1=\d+\.\d{8},(\d+\.\d{8}),\d+\.\d{8}\n)");
    ASSERT_EQ(core.size(), std::size_t(t.passes));
    EXPECT_EQ(core[0], 0.0);
    if (t.Nc == 1) {
      EXPECT_GT(core[1], 1e-6);
    }
    // n = 1 still takes the step: the orbitals at the end differ from those at entry. n = 2: the
    // second pass is the last (no DIIS line after it).
    double moved = 0;
    for (std::size_t k = 0; k < C.size(); ++k) moved = std::max(moved, std::abs(C[k] - C0[k]));
    EXPECT_GT(moved, 1e-4);
    EXPECT_EQ(count(text, " diis:"), 1);
  }
}

} // namespace
} // namespace molvane
