// The Kohn-Sham SCF driver on water/def2-SVP, set up from an input as a run
// is: the coarse-grid start and the switch to the accurate grid, the strict
// convergence test, one iteration, the densities-only run, and the Newton
// steps of the water cation after the switch. Every node
// runs the driver; node 0 checks what it printed and wrote.
#include "chem/records.h"
#include "control/setup.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/guess.h"
#include "scf/scf_dft_run.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

// The iteration lines of a run, and the position of each line that starts
// with `prefix`.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}
bool is_iteration_line(const std::string& l) {
  int it = 0;
  double e = 0, de = 0, g = 0, t = 0;
  return l.size() == 59 && std::sscanf(l.c_str(), "%d%lf%lf%lf%lf", &it, &e, &de, &g, &t) == 5;
}
std::vector<std::size_t> positions(const std::vector<std::string>& ls, const std::string& prefix) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < ls.size(); ++i)
    if (ls[i].rfind(prefix, 0) == 0) out.push_back(i);
  return out;
}
std::vector<std::size_t> iteration_lines(const std::vector<std::string>& ls) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < ls.size(); ++i)
    if (is_iteration_line(ls[i])) out.push_back(i);
  return out;
}

class ScfDftRun : public store_test {
protected:
  // Set-up from `groups` (after the molecule) and the initial guess.
  void set_up(const std::string& groups, const std::string& molecule = water_group) {
    scf_input_setup("$control task=energy basis=" + basis_library_file("def2-svp.in") + " $end\n" +
                        molecule + groups,
                    guess_initial);
  }
};

// A first SCF from the minimal-basis guess (scf_Gmax = 1) starts on the
// coarse grid with the fitted density forced on, so the " r(xc) =" lines of
// fitxc = 0 appear only after the switch; a loose threshold that iteration 0
// meets does not end the loop before the accurate grid is in use.
TEST_F(ScfDftRun, CoarseStartForcesFittedXcUntilTheSwitch) {
  set_up("$scf fitxc=0 procedure=bfgs convergence=0.9 $end\n$grid accuracy(2)=0.95 $end\n");
  if (mp_master()) EXPECT_EQ(dic_get_first(rec::scf_gmax), 1.0);
  const std::string out = node0_output(scf_dft_run);
  if (!mp_master()) return;
  const auto ls = lines(out);
  const auto its = iteration_lines(ls);
  const auto grids = positions(ls, " Grid:");
  const auto rxc = positions(ls, " r(xc) =");
  ASSERT_GE(its.size(), 2u) << out;
  ASSERT_EQ(grids.size(), 2u) << out;
  EXPECT_LT(grids[0], its[0]);
  EXPECT_GT(grids[1], its[0]);
  EXPECT_LT(grids[1], its[1]);
  ASSERT_FALSE(rxc.empty()) << out;
  EXPECT_GT(rxc.front(), grids[1]) << out;
  EXPECT_EQ(positions(ls, " converged!").size(), 1u) << out;
  EXPECT_EQ(dic_get(rec::fitxc), 0);
  EXPECT_EQ(dic_get(rec::grid_fine), 1);
  EXPECT_TRUE(scf_dft_converged());
}

// A gradient that stays above grid_accuracy[1] switches at the latest when
// it + 3 >= iterations: with 5 iterations, iterations 3 and 4 run on the
// accurate grid, and the run ends without convergence.
TEST_F(ScfDftRun, SwitchThreeIterationsBeforeTheLimit) {
  set_up("$scf procedure=bfgs iterations=5 convergence=1e-12 $end\n"
         "$grid accuracy(2)=1e-7 $end\n");
  const std::string out = node0_output(scf_dft_run);
  if (!mp_master()) return;
  const auto ls = lines(out);
  const auto its = iteration_lines(ls);
  const auto grids = positions(ls, " Grid:");
  ASSERT_EQ(its.size(), 5u) << out;
  ASSERT_EQ(grids.size(), 2u) << out;
  EXPECT_GT(grids[1], its[2]) << out;
  EXPECT_LT(grids[1], its[3]) << out;
  EXPECT_EQ(positions(ls, " no convergence!").size(), 1u) << out;
  EXPECT_EQ(dic_get(rec::scf_iter), 4);
  EXPECT_FALSE(scf_dft_converged());
}

// Starting on the accurate grid (scf_Gmax < 0.1), one iteration: a threshold
// equal to the gradient does not converge, the next larger double does.
TEST_F(ScfDftRun, StrictConvergenceTestInOneIteration) {
  set_up("$scf procedure=bfgs iterations=1 $end\n");
  std::vector<double> ca, cb, ea, eb;
  if (mp_master()) {
    ca = read_doubles("Ca"), cb = read_doubles("Cb"), ea = read_doubles("ea"),
    eb = read_doubles("eb");
    const double g[2] = {0.05, 0};
    dic_put_array(rec::scf_gmax, g);
  }
  auto restart = [&](double convergence) {
    if (!mp_master()) return;
    write_doubles("Ca", ca), write_doubles("Cb", cb), write_doubles("ea", ea),
        write_doubles("eb", eb);
    const double g[2] = {0.05, 0}, c[2] = {convergence, 1e-3};
    dic_put_array(rec::scf_gmax, g);
    dic_put_array(rec::convergence, c);
  };
  restart(1e-6);
  const std::string first = node0_output(scf_dft_run);
  double g0 = 0;
  if (mp_master()) {
    const auto ls = lines(first);
    EXPECT_EQ(iteration_lines(ls).size(), 1u) << first;
    EXPECT_EQ(positions(ls, " Grid:").size(), 1u) << first;
    EXPECT_EQ(positions(ls, " no convergence!").size(), 1u) << first;
    g0 = dic_get_first(rec::scf_gmax);
    EXPECT_GT(g0, 0.0);
  }
  mp(&g0, 1, mp_double, 0, 'b');

  const struct {
    double convergence;
    const char* end;
  } cases[] = {{g0, " no convergence!"},
               {std::nextafter(g0, std::numeric_limits<double>::infinity()), " converged!"}};
  for (const auto& c : cases) {
    restart(c.convergence);
    const std::string out = node0_output(scf_dft_run);
    if (!mp_master()) continue;
    EXPECT_EQ(dic_get_first(rec::scf_gmax), g0) << "the same start gives the same gradient";
    EXPECT_EQ(positions(lines(out), c.end).size(), 1u) << out;
  }
}

// iterations[0] < 0: the densities of the stored orbitals only, no header,
// no energy.
TEST_F(ScfDftRun, NegativeIterationCountFormsTheDensitiesOnly) {
  set_up("$scf procedure=bfgs $end\n");
  std::vector<double> before;
  if (mp_master()) {
    const std::int32_t iterations[2] = {-1, 16};
    dic_put_array(rec::iterations, iterations);
    before = read_doubles("D");
  }
  const std::string out = node0_output(scf_dft_run);
  if (!mp_master()) return;
  EXPECT_NE(out.find("\n SCF Equations:\n"), std::string::npos);
  EXPECT_EQ(out.find(" it. "), std::string::npos) << out;
  EXPECT_EQ(iteration_lines(lines(out)).size(), 0u) << out;
  const std::vector<double> d = read_doubles("D");
  EXPECT_NE(d, before);
  EXPECT_GT(d[0], 0.0); // the oxygen 1s function is occupied
}

// Newton steps after the switch to the accurate grid whose prediction misses take the response
// of that grid: the doublet water cation, whose coarse-grid Hessian is far from the accurate
// one, converges in four iterations after the switch with the default settings (nine when the
// response stayed on the coarse grid), to the energy the slow road reached; `grid_spare` is
// restored after the run.
TEST_F(ScfDftRun, NewtonConvergesFastAfterTheSwitch) {
  set_up("", psi4_water_cation_group);
  const std::string out = node0_output(scf_dft_run);
  if (!mp_master()) return;
  const auto ls = lines(out);
  const auto its = iteration_lines(ls);
  const auto grids = positions(ls, " Grid:");
  ASSERT_EQ(grids.size(), 2u) << out;
  ASSERT_EQ(positions(ls, " converged!").size(), 1u) << out;
  std::size_t after = 0;
  for (std::size_t line : its) after += line > grids[1] ? 1 : 0;
  EXPECT_LE(after, 4u) << out;
  EXPECT_NEAR(dic_get(rec::escf), -75.8173802183, 2e-10);
  EXPECT_EQ(dic_get(rec::grid_spare), 1);
}

} // namespace
} // namespace molvane
