// CIS on the stored water/cc-pVDZ reference (tests/correlation/hf_stored_support.h), on 1, 2
// and 3 processes: the subspace limits of the Davidson iteration (a forced collapse that says the
// states are not converged, a first pass below the threshold, more states than pairs), the
// weighted relaxed density, zero Z-vector right-hand sides, the spin-flip line format, and the
// configuration listing (orbital numbers, a vector that is not a number).
#include "correlation/cis/cis.h"
#include "correlation/cis/cis_relax.h"

#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

int count_lines(const std::string& text, const std::string& start) {
  int k = 0;
  for (std::size_t at = 0; (at = text.find("\n" + start, at)) != std::string::npos; ++at) ++k;
  return k;
}

std::vector<double> read_doubles(std::string_view name, i64 count, i64 offset = 0) {
  std::vector<double> v(count);
  dic_read(name, 8 * offset, v.data(), 8 * count);
  return v;
}

class Cis : public testing::store_test {};

struct cis_case {
  std::string output;
  cis_result result;
  std::vector<double> energies;
};

// One CIS run on the water reference with the state records it needs.
cis_case run(int nstates, int iterations, double threshold, std::vector<double> weights = {}) {
  const testing::hf_stored_reference ref = testing::water_hf_stored();
  const int n = ref.n();
  const i64 npair = packed_size(n);
  if (mp_master()) {
    for (const char* name : {"DaT", "DbT"}) dic_alloc(name, 8 * i64{nstates} * n * n);
    for (const char* name : {"DaN", "DbN", "WaCIS", "WbCIS"})
      dic_alloc(name, 8 * i64{nstates} * npair);
  }
  cis_settings s;
  s.na = s.nb = 5, s.n = n, s.nstates = nstates, s.iterations = iterations;
  s.threshold = threshold;
  if (weights.empty()) weights.assign(nstates, 0.0), weights[0] = 1.0;
  cis_case c;
  c.energies.assign(nstates + 1, 0.0);
  c.energies[0] = ref.energy;
  c.output = testing::capture_stdout([&] { c.result = cis_run({}, s, c.energies, weights); });
  return c;
}

TEST_F(Cis, ForcedCollapseSaysTheStatesAreNotConverged) {
  // One iteration per state: U = 2 nstates, so the second pass collapses long before the
  // residuals are small; the records must hold what the solver appends.
  const cis_case c = run(3, 1, 1e-10);
  if (!mp_master()) return;
  EXPECT_FALSE(c.result.converged);
  EXPECT_EQ(count_lines(c.output, " E:"), 2);
  EXPECT_NE(c.output.find(" CIS states not converged"), std::string::npos) << c.output;
  // The Z-vector subspace has the same limit and says so too.
  EXPECT_FALSE(c.result.relaxed);
  EXPECT_NE(c.output.find(" Z-vector equations not converged"), std::string::npos) << c.output;
  // One pass over the start vectors: an upper bound of the converged excitation energy.
  EXPECT_GT(c.energies[1] - c.energies[0], 0.33869237631689036);
  EXPECT_LT(c.energies[1] - c.energies[0], 0.4);
}

TEST_F(Cis, FirstPassBelowTheThresholdGivesTwoPasses) {
  const cis_case c = run(2, 48, 10.0);
  if (!mp_master()) return;
  EXPECT_TRUE(c.result.converged);
  EXPECT_EQ(count_lines(c.output, " E:"), 2);
  EXPECT_EQ(c.output.find("not converged"), std::string::npos);
}

TEST_F(Cis, MoreStatesThanPairsSpanTheSpace) {
  // 95 pairs: the first pass spans the space, the final pass follows.
  const cis_case c = run(100, 48, 1e-6);
  if (!mp_master()) return;
  EXPECT_EQ(c.result.nstates, 95);
  EXPECT_EQ(count_lines(c.output, " E:"), 2);
  EXPECT_TRUE(c.result.converged);
  EXPECT_NEAR(c.energies[1] - c.energies[0], 0.33869237631689036, 1e-8); // psi4 1.3.2
  EXPECT_TRUE(std::is_sorted(c.energies.begin() + 1, c.energies.begin() + 96));
}

TEST_F(Cis, WeightedDensityIsTheReferencePlusTheRelaxedDifferences) {
  const std::vector<double> w{0.25, 0.0, 0.75};
  const cis_case c = run(3, 48, 1e-8, w);
  if (!mp_master()) return;
  EXPECT_TRUE(c.result.relaxed);
  const int n = 24, no = 5;
  const i64 npair = packed_size(n);
  const std::vector<double> ca = read_doubles("Ca", i64{n} * n), d = read_doubles("D", npair);
  double largest = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double want = 0.0;
      for (int k = 0; k < no; ++k) want += 2.0 * ca[i64{k} * n + i] * ca[i64{k} * n + j];
      for (int s = 0; s < 3; ++s)
        want += 2.0 * w[s] * read_doubles("DaN", 1, s * npair + packed_slot(i, j))[0];
      largest = std::max(largest, std::abs(d[packed_slot(i, j)] - want));
    }
  EXPECT_LT(largest, 1e-12);
  // Each relaxed difference density keeps the electron count: tr(DaN S) = 0.
  const std::vector<double> sm = read_doubles("S", npair);
  for (int s = 0; s < 3; ++s) {
    const std::vector<double> p = read_doubles("DaN", npair, s * npair);
    double t = 0.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        t += (i == j ? 1.0 : 2.0) * p[packed_slot(i, j)] * sm[packed_slot(i, j)];
    EXPECT_NEAR(t, 0.0, 1e-10);
  }
}

TEST_F(Cis, ZeroRightHandSidesLeaveTheUnrelaxedDensity) {
  // Zero CIS vectors and transition matrices: every Z-vector right-hand side is zero, no start
  // vector survives, z = 0 and D is the reference density.
  const testing::hf_stored_reference ref = testing::water_hf_stored();
  const int n = ref.n(), nst = 2;
  const i64 npair = packed_size(n), l = 95;
  cis_settings s;
  s.na = s.nb = 5, s.n = n, s.nstates = nst;
  const cis_run_layout c(s);
  if (mp_master()) {
    const std::vector<double> zero(nst * i64{n} * n, 0.0);
    for (const char* name : {"TCIS", "YCIS", "XCIS"}) dic_alloc(name, 8 * nst * l);
    dic_write("TCIS", 0, zero.data(), 8 * nst * l);
    dic_alloc("FaT", 8 * nst * i64{n} * n);
    dic_write("FaT", 0, zero.data(), 8 * nst * i64{n} * n);
    dic_alloc("DaX", 8 * nst * npair);
    for (const char* name : {"DaN", "DbN", "WaCIS", "WbCIS"}) dic_alloc(name, 8 * nst * npair);
  }
  const std::vector<cis_block> blocks = c.blocks({});
  const std::vector<double> w{1.0, 0.0};
  bool relaxed = false;
  const std::string out =
      testing::capture_stdout([&] { relaxed = cis_relax({}, c, blocks, w, 1e-8); });
  if (!mp_master()) return;
  EXPECT_TRUE(relaxed);
  EXPECT_EQ(out.find(" iteration"), std::string::npos) << out;
  const std::vector<double> p = read_doubles("DaN", nst * npair), d = read_doubles("D", npair),
                            da = read_doubles("Da", npair);
  for (double x : p) EXPECT_EQ(x, 0.0);
  for (i64 k = 0; k < npair; ++k) EXPECT_NEAR(d[k], 2.0 * da[k], 1e-12);
}

TEST_F(Cis, SpinFlipLineHasACommaAfterEveryEnergy) {
  const testing::hf_stored_reference ref = testing::water_hf_stored();
  const int n = ref.n();
  if (mp_master()) dic_alloc("DaT", 8 * 3 * i64{n} * n);
  cis_names names;
  names.cb = "Ca", names.eb = "ea";
  cis_settings s;
  s.na = s.nb = 5, s.n = n, s.nstates = 3, s.threshold = 1e-8;
  std::vector<double> e(4, 0.0);
  cis_result result;
  const std::string out = testing::capture_stdout([&] { result = cis_tcism_run(names, s, e); });
  if (!mp_master()) return;
  EXPECT_TRUE(result.converged);
  EXPECT_NE(out.find("\n CIS: N=  24, Na=  5, Nb=  5, Nvo=    95\n"), std::string::npos) << out;
  const std::size_t last = out.rfind(" K=");
  ASSERT_NE(last, std::string::npos);
  const std::string line = out.substr(last, out.find('\n', last) - last);
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3 + 2) << line;
  EXPECT_NE(line.find(", g="), std::string::npos) << line;
  // The water triplets of psi4 1.3.2 (tdscf_excitations, tda=True, triplet=True).
  EXPECT_NEAR(e[1], 0.3047529952647147, 1e-8);
  EXPECT_NEAR(e[3], 0.3837383440782467, 1e-8);
}

TEST_F(Cis, ConfigurationListing) {
  if (!mp_master()) return;
  // Na = 1, N = 4: every line has occupied number 1.
  cis_settings s;
  s.na = s.nb = 1, s.n = 4;
  const cis_run_layout closed(s);
  const std::vector<double> x{0.6, -0.8, 0.0};
  dic_alloc("v", 8 * 3);
  dic_write("v", 0, x.data(), 8 * 3);
  std::string out =
      testing::capture_stdout([&] { cis_print_configurations("v", closed, {{0.5}}); });
  EXPECT_NE(out.find("\n st.  1 : E =   0.5000000\n\n   1 ->    3 : -0.8000000\n"
                     "   1 ->    2 :  0.6000000\n\n"),
            std::string::npos)
      << out;
  // Unrestricted Na = 4, Nb = 3, N = 6: position Na nva + 2 nvb + 1 is beta occupied 3,
  // virtual Nb + 2.
  s.na = 4, s.nb = 3, s.n = 6, s.restrict = 0;
  const cis_run_layout open(s);
  std::vector<double> u(open.l, 0.0);
  u[open.la + 2 * open.nvb + 1] = 1.0;
  dic_alloc("u", 8 * open.l);
  dic_write("u", 0, u.data(), 8 * open.l);
  out = testing::capture_stdout([&] { cis_print_configurations("u", open, {{0.1}}); });
  EXPECT_NE(out.find("   3b ->    5b :  1.0000000\n"), std::string::npos) << out;
  // A vector that is not a number lists one line per element and stops.
  std::vector<double> bad(open.l, std::numeric_limits<double>::quiet_NaN());
  dic_write("u", 0, bad.data(), 8 * open.l);
  out = testing::capture_stdout([&] { cis_print_configurations("u", open, {{0.1}}); });
  int lines = 0;
  for (const char* start : {"   1a", "   2a", "   3a", "   4a", "   1b", "   2b", "   3b"})
    lines += count_lines(out, start);
  EXPECT_EQ(lines, open.l);
  dic_free("u");
  dic_free("v");
}

} // namespace
} // namespace molvane
