// The loop of the density-fitted Hartree-Fock SCF on water (def2-SVP, def2-svp-jk, from the
// minimal-basis guess): iterations = 0 runs one pass (DIIS: two); the convergence test is strict
// (g equal to the threshold goes on); the gradient flag leaves the gradient density in the data
// record (without it the integrals stay) and does not change the energies. On 1 and 3 processes.
#include "integrals/two_electron/int1e_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/guess.h"
#include "scf/scf_rihf.h"
#include "tests/scf/ri_kernels_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

class ScfRihf : public ri_records_test {
protected:
  void SetUp() override {
    ri_records_test::SetUp();
    node0_output([&] {
      guess_initial();
      int1e_step_records one;
      one.h = "H";
      one.t = "T";
      const double field[3] = {0, 0, 0};
      double moments[9];
      one_electron_integrals(one, &nuclear_, field, moments, 0, 1e-12);
    });
    mp_bcast(&nuclear_, 1);
    if (mp_master()) {
      const i64 p = packed_size(N_);
      for (const char* name : {"Da", "Db", "Fa", "Fb", "D", "W", "FJ"}) dic_alloc(name, 8 * p);
      dic_alloc("PMM", 8 * packed_size(M_));
      start_ = read_doubles("Ca");
    }
  }
  // One run from the guess orbitals; returns the report, sets the energies and g.
  std::string run(bool diis, int iterations, double convergence, int gradient) {
    if (mp_master()) write_doubles("Ca", start_);
    scf_rihf_settings set;
    set.na = set.nb = 5, set.n = N_, set.nfit = M_;
    set.iterations = iterations, set.convergence = convergence, set.gradient = gradient;
    energy_ = {};
    energy_.nuclear = nuclear_;
    return node0_output([&] {
      converged_ =
          diis ? scf_rihf_diis(names_, set, energy_, &g_) : scf_rihf(names_, set, energy_, &g_);
    });
  }
  static std::vector<int> counters(const std::string& out) {
    static const std::regex line(R"(^ +(\d+) +-?\d+\.\d{10} +-?\d+\.\d{10} +\d+\.\d{8} .*$)");
    std::vector<int> found;
    std::smatch m;
    std::string::size_type at = 0;
    while (at < out.size()) {
      const auto end = out.find('\n', at);
      const std::string l = out.substr(at, end == std::string::npos ? end : end - at);
      if (std::regex_match(l, m, line)) found.push_back(std::stoi(m[1]));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return found;
  }
  static bool has_line(const std::string& out, const char* text) {
    return out.find(std::string("\n") + text + "\n") != std::string::npos;
  }

  scf_rihf_names names_;
  scf_energy_terms energy_;
  double nuclear_ = 0, g_ = 0;
  int converged_ = 0;
  std::vector<double> start_;
};

TEST_F(ScfRihf, IterationLimitZeroRunsOnePassAndDiisTwo) {
  std::string out = run(false, 0, 1e-6, 0);
  if (mp_master()) {
    EXPECT_EQ(counters(out), std::vector<int>{0}) << out;
    EXPECT_TRUE(has_line(out, " no convergence!")) << out;
    EXPECT_FALSE(has_line(out, " converged!")) << out;
  }
  EXPECT_EQ(converged_, 0);
  out = run(true, 0, 1e-6, 0);
  if (mp_master()) EXPECT_EQ(counters(out), (std::vector<int>{0, 1})) << out;
}

TEST_F(ScfRihf, ConvergenceIsStrict) {
  // The single pass of iterations = 0 is the same in every run: g equal to the threshold has
  // not converged, the next larger threshold has.
  run(false, 0, 1e-6, 0);
  const double g0 = g_;
  ASSERT_GT(g0, 1e-3);
  std::string out = run(false, 0, g0, 0);
  EXPECT_EQ(g_, g0);
  EXPECT_EQ(converged_, 0);
  if (mp_master()) EXPECT_TRUE(has_line(out, " no convergence!")) << out;
  out = run(false, 0, std::nextafter(g0, 1.0), 0);
  EXPECT_EQ(converged_, 1);
  if (mp_master()) EXPECT_FALSE(has_line(out, " no convergence!")) << out;
}

TEST_F(ScfRihf, GradientFlagKeepsTheEnergiesAndReplacesTheIntegrals) {
  const auto data = [] {
    std::vector<double> v(std::size_t(dic_size("VMNN") / 8) + 1);
    if (v.size() > 1) dic_read("VMNN", 0, v.data(), 8 * i64(v.size() - 1));
    return v;
  };
  const std::vector<double> integrals = data();
  for (const bool diis : {false, true}) {
    SCOPED_TRACE(diis ? "DIIS" : "quasi-Newton");
    if (integrals.size() > 1) dic_write("VMNN", 0, integrals.data(), 8 * i64(integrals.size() - 1));
    run(diis, 30, 1e-8, 0);
    const scf_energy_terms plain = energy_;
    EXPECT_EQ(converged_, 1);
    EXPECT_EQ(data(), integrals);
    run(diis, 30, 1e-8, 1);
    EXPECT_EQ(converged_, 1);
    EXPECT_NE(data(), integrals);
    if (mp_master()) {
      EXPECT_NEAR(energy_.total, plain.total, 1e-11);
      EXPECT_NEAR(energy_.exchange, plain.exchange, 1e-11);
      EXPECT_NEAR(energy_.coulomb, plain.coulomb, 1e-11);
    }
  }
}

} // namespace
} // namespace molvane
