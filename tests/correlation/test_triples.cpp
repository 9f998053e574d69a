// The closed-shell connected triples: the energy kernels' weights and diagonals against central
// differences of their energies, every output record of the two drivers against central
// differences of the driver's energy with respect to the entries it names (random records,
// No = Nv = 3 and a shape with No != Nv), the identities of the entry points, and the refusal of
// a reference whose virtual orbitals do not lie above the occupied ones; on 1, 2 and 3 processes,
// the runs on more processes checked against the one-process results.
#include "correlation/triples/triples.h"
#include "correlation/triples/triples_kernels.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vec = std::vector<double>;

double largest(const vec& x) {
  double m = 0;
  for (const double v : x) m = std::max(m, std::fabs(v));
  return m;
}

// Central difference of f with respect to every element of x (restored afterwards).
vec central_differences(vec& x, double h, const std::function<double()>& f) {
  vec d(x.size());
  for (std::size_t e = 0; e < x.size(); ++e) {
    const double keep = x[e];
    x[e] = keep + h;
    const double up = f();
    x[e] = keep - h;
    const double down = f();
    x[e] = keep;
    d[e] = (up - down) / (2 * h);
  }
  return d;
}

void expect_close(const vec& got, const vec& want, double rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const double scale = std::max(1e-3, largest(want));
  for (std::size_t e = 0; e < want.size(); ++e)
    ASSERT_NEAR(got[e], want[e], rel * scale) << what << " element " << e;
}

// ---- the leaf energy kernels ----------------------------------------------------------------

struct kernel_case {
  int i, j, k;
};

TEST(TriplesKernels, WeightsAndDiagonalsAreTheDerivativesOfTheEnergy) {
  const int No = 3, Nv = 3, n3 = Nv * Nv * Nv;
  vec eo = random_values(No, 11, -2.0, -1.0), ev = random_values(Nv, 12, 1.0, 2.0);
  vec W = random_values(n3, 13), Wp = random_values(n3, 14);
  // k = i and k = j repeat an occupied index: its diagonal counts twice.
  for (const kernel_case c : {kernel_case{2, 0, 1}, {2, 0, 2}, {1, 0, 0}})
    for (const bool singles : {false, true}) {
      const std::string what = std::string(singles ? "singles" : "plain") +
                               " i=" + std::to_string(c.i) + " j=" + std::to_string(c.j) +
                               " k=" + std::to_string(c.k);
      vec V(n3), Vp(n3), d_o(No), d_v(Nv);
      auto energy = [&](vec* V_out, vec* Vp_out, vec* do_out, vec* dv_out) {
        vec v(n3), vp(n3), dd_o(No), dd_v(Nv);
        double e[4] = {0, 0, 0, 0};
        if (singles)
          triples_energy_singles_kernel_r(W.data(), Wp.data(), eo.data(), ev.data(), c.i, c.j, c.k,
                                          Nv, v.data(), vp.data(), e, dd_o.data(), dd_v.data());
        else
          triples_energy_kernel_r(W.data(), eo.data(), ev.data(), c.i, c.j, c.k, Nv, v.data(), e,
                                  dd_o.data(), dd_v.data());
        if (V_out) *V_out = v, *Vp_out = vp, *do_out = dd_o, *dv_out = dd_v;
        return e[0] + e[1] + e[2] + e[3];
      };
      energy(&V, &Vp, &d_o, &d_v);
      auto f = [&] { return energy(nullptr, nullptr, nullptr, nullptr); };
      expect_close(V, central_differences(W, 1e-4, f), 1e-8, what + " V");
      if (singles) expect_close(Vp, central_differences(Wp, 1e-4, f), 1e-8, what + " V'");
      expect_close(d_v, central_differences(ev, 1e-4, f), 1e-8, what + " dv");
      expect_close(d_o, central_differences(eo, 1e-4, f), 1e-8, what + " do");
    }
}

// ---- the drivers ------------------------------------------------------------------------------

struct problem {
  int No, Nv;
  vec T, R3, R1, R2, t1, eo, ev;
};

problem random_problem(int No, int Nv, unsigned seed) {
  problem p;
  p.No = No, p.Nv = Nv;
  const std::size_t oovv = static_cast<std::size_t>(No) * No * Nv * Nv;
  p.T = random_values(oovv, seed + 1, 0.3);
  p.R3 = random_values(static_cast<std::size_t>(No) * Nv * Nv * Nv, seed + 2, 0.3);
  p.R1 = random_values(static_cast<std::size_t>(No) * No * No * Nv, seed + 3, 0.3);
  p.R2 = random_values(oovv, seed + 4, 0.3);
  p.t1 = random_values(static_cast<std::size_t>(No) * Nv, seed + 5, 0.3);
  p.eo = random_values(No, seed + 6, -2.0, -1.0);
  p.ev = random_values(Nv, seed + 7, 1.0, 2.0);
  return p;
}

struct records {
  test_record T, R3, R1, R2, t1, eo, ev, G, P3, P1, P2, Y1, d_o, d_v;
  explicit records(int o, int v)
      : T{"ci.Avvoo", v, v, o, o}, R3{"ci.Rvvvo", v, v, v, o}, R1{"ci.Rvooo", v, o, o, o},
        R2{"ci.Rvvoo", v, v, o, o}, t1{"ci.Tvo", v, o, 1, 0}, eo{"ci.eo", 1, o, 1, 0},
        ev{"ci.ev", 1, v, 1, 0}, G{"ci.Yvvoo", v, v, o, o}, P3{"ci.Pvvvo", v, v, v, o},
        P1{"ci.Pvooo", v, o, o, o}, P2{"ci.Pvvoo", v, v, o, o}, Y1{"ci.Yvo", v, o, 1, 0},
        d_o{"ci.do", 1, o, 1, 0}, d_v{"ci.dv", 1, v, 1, 0} {}
};

struct result {
  double E = 0, Es = 0;
  vec G, P3, P1, P2, Y1, d_o, d_v;
};

// Runs triples_energy_r (singles false) or triples_energy_ccsd4t_r on the problem; every output
// holds NaN before the call. `outputs` false returns the energies alone.
result run(const problem& p, bool singles, bool outputs = true) {
  const records r(p.No, p.Nv);
  for (const auto& [x, v] : {std::pair{&r.T, &p.T},
                             {&r.R3, &p.R3},
                             {&r.R1, &p.R1},
                             {&r.R2, &p.R2},
                             {&r.t1, &p.t1},
                             {&r.eo, &p.eo},
                             {&r.ev, &p.ev}})
    put_record(*x, *v);
  for (const test_record* x : {&r.G, &r.P3, &r.P1, &r.P2, &r.Y1, &r.d_o, &r.d_v})
    put_record(*x, vec(x->global_size(), std::numeric_limits<double>::quiet_NaN()));
  result out;
  double e[2] = {0, 0};
  if (singles)
    triples_energy_ccsd4t_r("ci.Rvvoo", "ci.Rvvvo", "ci.Rvooo", "ci.Tvo", "ci.Avvoo", "ci.eo",
                            "ci.ev", "ci.Pvvoo", "ci.Pvvvo", "ci.Pvooo", "ci.Yvo", "ci.Yvvoo",
                            "ci.do", "ci.dv", &e[0], &e[1], p.No, p.Nv);
  else
    triples_energy_r("ci.Rvvvo", "ci.Rvooo", "ci.Avvoo", "ci.eo", "ci.ev", "ci.Pvvvo", "ci.Pvooo",
                     "ci.Yvvoo", "ci.do", "ci.dv", &e[0], p.No, p.Nv);
  mp_bcast(e, 2, 0);
  out.E = e[0], out.Es = e[1];
  if (!outputs) return out;
  out.G = gather_record(r.G), out.P3 = gather_record(r.P3), out.P1 = gather_record(r.P1);
  out.d_o = gather_record(r.d_o), out.d_v = gather_record(r.d_v);
  if (singles) out.P2 = gather_record(r.P2), out.Y1 = gather_record(r.Y1);
  return out;
}

// (2 g(x,y,a,b) + g(x,y,b,a)) / 3 of the derivative g with respect to the doubles.
vec doubles_output_of(const vec& g, int No, int Nv) {
  vec G(g.size());
  for (int xy = 0; xy < No * No; ++xy)
    for (int a = 0; a < Nv; ++a)
      for (int b = 0; b < Nv; ++b) {
        const std::size_t at = (static_cast<std::size_t>(xy) * Nv + a) * Nv;
        G[at + b] = (2 * g[at + b] + g[(static_cast<std::size_t>(xy) * Nv + b) * Nv + a]) / 3;
      }
  return G;
}

struct shape {
  int No, Nv;
};
const std::vector<shape> shapes = {{3, 3}, {4, 2}};

class Triples : public store_test {};

TEST_F(Triples, EveryOutputIsTheDerivativeOfTheEnergy) {
  cross_run cross("triples_closed");
  for (const shape s : shapes)
    for (const bool singles : {false, true}) {
      const std::string what = std::string(singles ? "ccsd4t" : "plain") +
                               " No=" + std::to_string(s.No) + " Nv=" + std::to_string(s.Nv);
      reset_store(); // the records change size with the shape
      problem p = random_problem(s.No, s.Nv, 100 + 10 * s.No);
      const result r = run(p, singles);
      auto f = [&] {
        const result x = run(p, singles, false);
        return x.E + x.Es;
      };
      // The energy is quadratic in every single entry of the amplitudes and integrals, so the
      // difference is exact up to rounding for any step. The differences run on one process: on
      // more, every output and the energy equal the one-process run's below (the thousands of
      // small collective energies took 12 of the 13 s of three processes on two cores).
      if (!cross.comparing()) {
        expect_close(r.P3, central_differences(p.R3, 1e-3, f), 1e-10, what + " vvvo output");
        expect_close(r.P1, central_differences(p.R1, 1e-3, f), 1e-10, what + " vooo output");
        expect_close(r.G, doubles_output_of(central_differences(p.T, 1e-3, f), s.No, s.Nv), 1e-10,
                     what + " doubles output");
        expect_close(r.d_o, central_differences(p.eo, 1e-4, f), 1e-8, what + " occupied diagonal");
        expect_close(r.d_v, central_differences(p.ev, 1e-4, f), 1e-8, what + " virtual diagonal");
        if (singles) {
          expect_close(r.P2, central_differences(p.R2, 1e-3, f), 1e-10, what + " vvoo output");
          vec half = central_differences(p.t1, 1e-3, f);
          for (double& x : half) x *= 0.5;
          expect_close(r.Y1, half, 1e-10, what + " singles output");
        }
      }
      EXPECT_LT(r.E, 0) << what;
      // Cross-run keys are single words.
      const std::string key = std::string(singles ? "ccsd4t" : "plain") + "_" +
                              std::to_string(s.No) + "_" + std::to_string(s.Nv) + "_";
      cross.check(key + "E", {r.E, r.Es}, 1e-12);
      for (const auto& [name, x] : {std::pair{"G", &r.G},
                                    {"P3", &r.P3},
                                    {"P1", &r.P1},
                                    {"P2", &r.P2},
                                    {"Y1", &r.Y1},
                                    {"do", &r.d_o},
                                    {"dv", &r.d_v}})
        cross.check(key + name, *x, 1e-10);
    }
}

TEST_F(Triples, ZeroSinglesGiveThePlainTriplesAndNoSinglesPart) {
  for (const shape s : shapes) {
    reset_store();
    problem p = random_problem(s.No, s.Nv, 300);
    std::fill(p.t1.begin(), p.t1.end(), 0.0);
    const result plain = run(p, false), with = run(p, true);
    EXPECT_NEAR(with.E, plain.E, 1e-12 * std::fabs(plain.E));
    EXPECT_EQ(with.Es, 0.0);
    expect_close(with.G, plain.G, 1e-12, "doubles output");
    expect_close(with.P3, plain.P3, 1e-12, "vvvo output");
    expect_close(with.P1, plain.P1, 1e-12, "vooo output");
    expect_close(with.d_o, plain.d_o, 1e-12, "occupied diagonal");
    expect_close(with.d_v, plain.d_v, 1e-12, "virtual diagonal");
    EXPECT_EQ(largest(with.P2), 0.0);
  }
}

TEST_F(Triples, OneOccupiedOrbitalGivesZeroAndZeroOutputs) {
  for (const bool singles : {false, true}) {
    const problem p = random_problem(1, 3, 400);
    const result r = run(p, singles);
    EXPECT_EQ(r.E, 0.0);
    EXPECT_EQ(r.Es, 0.0);
    vec all;
    for (const vec* x : {&r.G, &r.P3, &r.P1, &r.P2, &r.Y1, &r.d_o, &r.d_v})
      all.insert(all.end(), x->begin(), x->end());
    // NaN before the call: every element is written.
    for (const double x : all) EXPECT_EQ(x, 0.0);
  }
}

TEST_F(Triples, TheDoublesOutputIsNotPairSymmetricBeforeTheCallerSymmetrises) {
  const problem p = random_problem(3, 3, 500);
  const result r = run(p, false);
  const int No = 3, Nv = 3;
  double asym = 0;
  for (int x = 0; x < No; ++x)
    for (int y = 0; y < No; ++y)
      for (int a = 0; a < Nv; ++a)
        for (int b = 0; b < Nv; ++b)
          asym = std::max(asym, std::fabs(r.G[((x * No + y) * Nv + a) * Nv + b] -
                                          r.G[((y * No + x) * Nv + b) * Nv + a]));
  EXPECT_GT(asym, 1e-4 * largest(r.G));
}

TEST_F(Triples, AVirtualOrbitalAtOrBelowAnOccupiedOneIsRefused) {
  for (const bool singles : {false, true}) {
    problem p = random_problem(3, 3, 600);
    p.ev[1] = *std::max_element(p.eo.begin(), p.eo.end());
    expect_collective_stop([&] { run(p, singles, false); },
                           "connected triples: the active virtual orbital energy");
  }
}

} // namespace
} // namespace molvane
