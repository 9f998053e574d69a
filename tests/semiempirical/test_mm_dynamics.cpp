// Dynamics on the force field: the harmonic oscillator against its analytic motion, energy
// conservation of plain velocity Verlet, the energy schedule, the report and the task.
#include "tests/semiempirical/mm_test_support.h"

#include "runtime/dic.h"
#include "runtime/mp.h"
#include "semiempirical/forcefield/dyn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

using namespace testing;
using dyn_test = store_test;

struct step_line {
  double t, e, u, k, s;
};

std::vector<step_line> step_lines(const std::string& out) {
  std::vector<step_line> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    step_line l;
    if (std::sscanf(line.c_str(), "t=%lf E=%lf U=%lf T=%lf s=%lf", &l.t, &l.e, &l.u, &l.k, &l.s) ==
        5)
      lines.push_back(l);
  }
  return lines;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A diatomic of one bond term (k = 0.5, r0 = 2), stretched by 0.3 bohr.
const std::string spring_field =
    "$mmdata type A atom A 0 0 0 0 0 1 0 bond A A 0 0 2.0 0.5 0 $end\n";
const std::string spring = "$molecule units=bohr\n cartesian\n  6 0 0 0 type=A k=2\n"
                           "  6 0.3 0.4 2.1 type=A\n$end\n";

std::string run(const mmdata_record& d, const molecule& m, const dyn_settings& s) {
  std::vector<double> x(m.xyz, m.xyz + 3 * m.atoms);
  return capture_stdout([&] {
    dyn_integrate(x.data(), m.z, m.type_name, m.connect, d, m.atoms, mol_connections, s);
  });
}

// Unit masses: the bond length moves as r0 + A cos(w t), w = sqrt(2 k); the deviations from
// it and the largest drift of U + T from its start fall by four when dt is halved.
TEST_F(dyn_test, OscillatorFollowsItsAnalyticMotion) {
  if (!mp_master()) return;
  const auto d = mm_parse(spring_field);
  const auto m = mm_molecule(spring);
  const double a = std::sqrt(0.09 + 0.16 + 2.1 * 2.1) - 2.0, w = 1.0;
  double deviation[2], drift[2];
  for (int h = 0; h < 2; ++h) {
    dyn_settings s;
    s.e[0] = s.e[1] = s.e[2] = 0;
    s.t[0] = 12.0;
    s.dt = h == 0 ? 0.04 : 0.02;
    s.nt = 1000000;
    const auto lines = step_lines(run(*d, *m, s));
    ASSERT_EQ(static_cast<std::int64_t>(lines.size()), dyn_pass_count(s) - 1);
    deviation[h] = drift[h] = 0;
    for (const step_line& l : lines) {
      const double x = a * std::cos(w * l.t);
      deviation[h] = std::max(deviation[h], std::fabs(l.u - 0.25 * x * x));
      drift[h] = std::max(drift[h], std::fabs(l.e - lines[0].e));
      EXPECT_EQ(l.s, 1.0);
    }
    EXPECT_NEAR(lines[0].e, 0.25 * a * a, 1e-10);
    EXPECT_EQ(lines[0].k, 0.0);
  }
  EXPECT_LT(deviation[0], 3e-3 * 0.25 * a * a);
  EXPECT_NEAR(deviation[0] / deviation[1], 4.0, 0.4);
  EXPECT_NEAR(drift[0] / drift[1], 4.0, 0.4);
}

// With e0 > 0 the first line carries T = e0 (the value per molecule); every rescaled line has
// the scheduled total energy over the lowest potential energy so far, in both phases.
TEST_F(dyn_test, TotalEnergyFollowsTheSchedule) {
  if (!mp_master()) return;
  const auto d = mm_parse(file_text(mm_data_file("forcefield.mm")));
  const auto m = mm_molecule(file_text(mm_data_file("water_dimer.mol")));
  dyn_settings s;
  s.e[0] = 6 * 0.003;
  s.e[1] = 6 * 0.004;
  s.e[2] = 6 * 0.002;
  s.t[0] = 2.0;
  s.t[1] = 1.0;
  s.dt = 0.05;
  s.nt = 20;
  const std::string out = run(*d, *m, s);
  const auto lines = step_lines(out);
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_NEAR(lines[0].k, s.e[0], 2e-10);
  double u_min = lines[0].u;
  int rescaled = 0;
  for (const step_line& l : lines) {
    u_min = std::min(u_min, l.u);
    const double target = l.t < 2.0 - 1e-9 ? u_min + s.e[0] + (s.e[1] - s.e[0]) * l.t / 2.0
                                           : u_min + s.e[1] + (s.e[2] - s.e[1]) * (l.t - 2.0);
    if (l.s != 1.0) {
      ++rescaled;
      EXPECT_NEAR(l.e, target, 3e-10) << l.t;
    }
  }
  EXPECT_GT(rescaled, 50);
  EXPECT_EQ(count_of(out, "Atomic Coordinates"), 3);
}

// The default schedule: 1001 passes, 1000 lines, a coordinate block after every 100th line.
TEST_F(dyn_test, DefaultsGiveAThousandLines) {
  if (!mp_master()) return;
  const auto d = mm_parse(spring_field);
  const auto m = mm_molecule(spring);
  dyn_settings s;
  s.e[0] = s.e[1] = s.e[2] = 0.006;
  s.r = 18.0;
  EXPECT_EQ(dyn_pass_count(s), 1001);
  const std::string out = run(*d, *m, s);
  EXPECT_EQ(out.rfind("\n\n Dynamics:\n e=0.00600000,0.00600000,0.00600000\n t=     100.0,       "
                      "0.0\n dt=0.100000 Nt=1001,100 r=18.000000\n",
                      0),
            0u)
      << out.substr(0, 200);
  const auto lines = step_lines(out);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.back().t, 99.9);
  EXPECT_EQ(count_of(out, "Atomic Coordinates"), 10);
  // The first block follows the 100th line, before the 101st.
  const std::size_t block = out.find("Atomic Coordinates");
  EXPECT_NE(out.rfind("t=    9.90000", block), std::string::npos);
  EXPECT_EQ(out.rfind("t=   10.00000", block), std::string::npos);
}

// A single atom has no force: it starts at rest, and the report says so.
TEST_F(dyn_test, ZeroGradientStartsAtRest) {
  if (!mp_master()) return;
  const auto d = mm_parse(spring_field);
  const auto m = mm_molecule("$molecule units=bohr\n cartesian\n  6 0 0 0 type=A\n$end\n");
  dyn_settings s;
  s.e[0] = s.e[1] = s.e[2] = 0.003;
  s.t[0] = 1.0;
  const std::string out = run(*d, *m, s);
  EXPECT_NE(out.find("\n The gradient at the start is zero: the atoms start at rest.\n"),
            std::string::npos);
  for (const step_line& l : step_lines(out)) {
    EXPECT_EQ(l.k, 0.0);
    EXPECT_EQ(l.s, 1.0);
    EXPECT_EQ(l.u, 0.0);
  }
}

// The task on every node: the record and the options from node 0, the report on node 0 alone,
// and the Molecule record as it was.
TEST_F(dyn_test, TaskLeavesTheMoleculeAsItWas) {
  const auto m = mm_molecule(file_text(mm_data_file("water_dimer.mol")));
  temp_file input("$dynamic t=0.5 e=0.001 dt=0.05 nt=5 $end\n");
  const std::string out = node0_output([&] {
    if (mp_master()) {
      mol_save("Molecule", *m);
      mm_read_data_file(mm_data_file("forcefield.mm").c_str(), "mmdata");
      ASSERT_NE(std::freopen(input.path().c_str(), "r", stdin), nullptr);
    }
    dyn_mm_run();
  });
  if (!mp_master()) return;
  EXPECT_NE(out.find(" e=0.00600000,0.00600000,0.00600000\n t=       0.5,       0.0\n dt=0.050000 "
                     "Nt=11,5 r="),
            std::string::npos)
      << out;
  EXPECT_EQ(step_lines(out).size(), 10u);
  EXPECT_EQ(count_of(out, "Atomic Coordinates"), 2);
  const pool_ptr<molecule> after(mol_load(false, "Molecule"));
  EXPECT_EQ(std::vector<double>(after->xyz, after->xyz + 18),
            std::vector<double>(m->xyz, m->xyz + 18));
}

} // namespace
} // namespace molvane
