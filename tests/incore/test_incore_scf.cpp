// The in-core Fock builders and SCF: the integral-list builders (closed and open) against dense J
// and K from the unpacked list, the fitted builders and the half transformation against dense
// ones from B Vinv B; the SCF of water against psi4 (scf_type pk and df with cc-pVDZ-RI), the
// unrestricted run of the closed shell equal to the restricted one, a converged start printing
// two passes, 48 passes without convergence; the stop on two processes.
#include "incore/reference/incore_run.h"
#include "incore/reference/incore_scf.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/incore/incore_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using incore_test::dense_J;
using incore_test::dense_K;
using incore_test::max_diff;
using incore_test::water_set;

class incore_scf_test : public testing::store_test {};

std::vector<double> random_symmetric(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> D(packed_size(n));
  for (double& x : D) x = u(rng);
  return D;
}

// Occupied-orbital density sum_k<nocc c_k c_k^T, packed.
std::vector<double> density(const std::vector<double>& C, int n, int nocc) {
  std::vector<double> D(packed_size(n), 0.0);
  for (int k = 0; k < nocc; ++k)
    for (int p = 0; p < n; ++p)
      for (int q = 0; q <= p; ++q) D[packed_slot(p, q)] += C[k * n + p] * C[k * n + q];
  return D;
}

std::vector<double> scaled(std::vector<double> A, double a) {
  for (double& x : A) x *= a;
  return A;
}

std::vector<double> sum(std::vector<double> A, const std::vector<double>& B) {
  for (std::size_t i = 0; i < A.size(); ++i) A[i] += B[i];
  return A;
}

TEST_F(incore_scf_test, ListBuildersAgainstDenseCoulombAndExchange) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const water_set w = water_set::exact();
  const int n = w.n;
  const std::vector<double> I = w.dense_exact();
  const auto Da = random_symmetric(n, 3), Db = random_symmetric(n, 4);
  std::vector<double> J(packed_size(n)), Ka(J.size()), Kb(J.size());
  incore_coulomb_exchange(J.data(), Ka.data(), Da.data(), w.list.data(), n);
  const double scale = 1e-12 * incore_test::max_abs(dense_J(I, Da, n));
  EXPECT_LT(max_diff(J, scaled(dense_J(I, Da, n), 2.0)), scale);
  EXPECT_LT(max_diff(Ka, scaled(dense_K(I, Da, n), -1.0)), scale);
  incore_coulomb_exchange_open(J.data(), Ka.data(), Kb.data(), Da.data(), Db.data(), w.list.data(),
                               n);
  EXPECT_LT(max_diff(J, dense_J(I, sum(Da, Db), n)), scale);
  EXPECT_LT(max_diff(Ka, scaled(dense_K(I, Da, n), -1.0)), scale);
  EXPECT_LT(max_diff(Kb, scaled(dense_K(I, Db, n), -1.0)), scale);
}

TEST_F(incore_scf_test, FittedBuildersAndHalfTransformAgainstDense) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  const water_set w = water_set::fitted();
  const int n = w.n, m = w.m, na = 5, nb = 3;
  const std::vector<double> I = w.dense_fitted();
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> Ca(n * n), Cb(n * n);
  for (double& x : Ca) x = u(rng);
  for (double& x : Cb) x = u(rng);
  // The half transformation.
  std::vector<double> T(std::size_t(na) * n * m);
  ri3c_half_transform(T.data(), w.B.data(), Ca.data(), n, na, m);
  double diff = 0, big = 0;
  for (int i = 0; i < na; ++i)
    for (int a = 0; a < n; ++a)
      for (int q = 0; q < m; ++q) {
        double x = 0;
        for (int k = 0; k < n; ++k)
          x += w.B[packed_slot(std::max(a, k), std::min(a, k)) * m + q] * Ca[i * n + k];
        diff = std::max(diff, std::fabs(T[(std::size_t(i) * n + a) * m + q] - x));
        big = std::max(big, std::fabs(x));
      }
  EXPECT_LT(diff, 1e-13 * big);

  const auto Da = density(Ca, n, na), Db = density(Cb, n, nb);
  std::vector<double> J(packed_size(n)), Ka(J.size()), Kb(J.size());
  const double scale = 1e-11 * incore_test::max_abs(dense_J(I, Da, n));
  incore_ri_coulomb_exchange(J.data(), Ka.data(), Ca.data(), w.B.data(), w.Vinv.data(), n, na, m);
  EXPECT_LT(max_diff(J, scaled(dense_J(I, Da, n), 2.0)), scale);
  EXPECT_LT(max_diff(Ka, scaled(dense_K(I, Da, n), -1.0)), scale);
  incore_ri_coulomb_exchange_open(J.data(), Ka.data(), Kb.data(), Ca.data(), Cb.data(), w.B.data(),
                                  w.Vinv.data(), n, na, nb, m);
  EXPECT_LT(max_diff(J, dense_J(I, sum(Da, Db), n)), scale);
  EXPECT_LT(max_diff(Ka, scaled(dense_K(I, Da, n), -1.0)), scale);
  EXPECT_LT(max_diff(Kb, scaled(dense_K(I, Db, n), -1.0)), scale);
}

struct scf_result {
  double energy; // with the nuclear repulsion
  std::vector<double> C, e;
  std::string out;
  int passes() const {
    static const std::regex line(R"(^ +\d+ +-?\d+\.\d{10} +-?\d+\.\d{10} +\d+\.\d{8} +\d+\.\d$)");
    std::istringstream in(out);
    int count = 0;
    for (std::string l; std::getline(in, l);) count += std::regex_match(l, line) ? 1 : 0;
    return count;
  }
};

// The SCF of water from the given start (the core Hamiltonian's orbitals when empty).
scf_result run_scf(const water_set& w, bool closed, std::vector<double> start = {}, int occ = 5) {
  const int n = w.n;
  if (start.empty()) start = incore_test::core_orbitals(w.H, n);
  scf_result r;
  std::vector<double> Ca = start, Cb = start, ea(n), eb(n);
  double E = 0;
  r.out = testing::capture_stdout([&] {
    double* cb = closed ? Ca.data() : Cb.data();
    double* e_b = closed ? ea.data() : eb.data();
    if (w.m > 0)
      incore_scf_ri(w.S.data(), w.H.data(), w.Vinv.data(), w.B.data(), Ca.data(), cb, ea.data(),
                    e_b, &E, n, occ, occ, closed ? 1 : 0, w.m);
    else
      incore_scf(w.S.data(), w.H.data(), w.list.data(), Ca.data(), cb, ea.data(), e_b, &E, n, occ,
                 occ, closed ? 1 : 0);
  });
  r.energy = E + w.enuc;
  r.C = Ca;
  r.e = ea;
  return r;
}

TEST_F(incore_scf_test, WaterAgainstPsi4AndTheUnrestrictedRun) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  struct scf_case {
    bool fitted;
    double psi4; // scf_type pk / df (cc-pVDZ-RI), tests/incore/data/incore_reference.json
  };
  for (const scf_case c : {scf_case{false, -76.026767997355}, scf_case{true, -76.02784578678481}}) {
    const water_set w = c.fitted ? water_set::fitted() : water_set::exact();
    const scf_result closed = run_scf(w, true);
    EXPECT_NEAR(closed.energy, c.psi4, 1e-8) << c.fitted;
    EXPECT_NE(closed.out.find(" it.       energy       energy change    gradient     time"),
              std::string::npos);
    EXPECT_EQ(closed.out.find("no convergence"), std::string::npos);
    EXPECT_EQ(closed.out.find("EJ=") != std::string::npos, c.fitted);
    const scf_result open = run_scf(w, false);
    EXPECT_NEAR(open.energy, closed.energy, 1e-9) << c.fitted;
    // A converged start: two passes, no further diagonalisation.
    const scf_result again = run_scf(w, true, closed.C);
    EXPECT_EQ(again.passes(), 2) << again.out;
    EXPECT_NEAR(again.energy, closed.energy, 1e-10);
  }
}

// Water with every electron repulsion ten times as strong: DIIS falls into a cycle of two
// states (error norms of several units) and the 48th pass ends the run with " no convergence!"
// right after its line, once; the restricted and the fitted drivers alike.
TEST_F(incore_scf_test, FortyEightPassesWithoutConvergence) {
  if (mp_nodes() > 1) GTEST_SKIP() << "one process";
  for (const bool fitted : {false, true}) {
    water_set w = fitted ? water_set::fitted() : water_set::exact();
    for (double& x : fitted ? w.B : w.list) x *= fitted ? std::sqrt(10.0) : 10.0;
    const scf_result r = run_scf(w, true);
    const std::regex pass(R"(^ +(\d+) +-?\d+\.\d{10} *-?\d+\.\d{10} +\d+\.\d{8} +\d+\.\d$)");
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    int last = -1, count = 0;
    std::smatch m;
    for (std::size_t k = 0; k < lines.size(); ++k)
      if (std::regex_match(lines[k], m, pass)) {
        EXPECT_EQ(std::stoi(m[1]), count) << r.out;
        ++count, last = static_cast<int>(k);
      }
    EXPECT_EQ(count, 48) << fitted << r.out;
    ASSERT_GE(last, 0);
    ASSERT_LT(last + 1, static_cast<int>(lines.size()));
    EXPECT_EQ(lines[last + 1], " no convergence!") << fitted;
    EXPECT_EQ(r.out.find("no convergence"), r.out.rfind("no convergence"));
    EXPECT_TRUE(std::isfinite(r.energy));
  }
}

TEST_F(incore_scf_test, MoreThanOneProcessStopsWithAMessage) {
  if (mp_nodes() == 1) GTEST_SKIP() << "more processes";
  std::vector<double> x(16, 0.0);
  double E = 0;
  // Node 0 prints the message; the others stop with it.
  const char* message = mp_master() ? "runs on one process only: start it with mpiexec -n 1" : "";
  EXPECT_FATAL(incore_scf(x.data(), x.data(), x.data(), x.data(), x.data(), x.data(), x.data(), &E,
                          2, 1, 1, 1),
               message);
}

} // namespace
} // namespace molvane
