// The amplitude iteration on a model residual, every printed line against a dense reference of
// the same iteration (plain vectors, the closed-shell inner product, the DIIS weights, the
// coefficients listed newest slot first): the DIIS depths 1, 3 and 5, one pass, a threshold
// never met, convergence in pass 0 with a zero residual, the fixed-shift form, and the stops.
#include "correlation/amplitudes/cc_iteration.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/mp.h"
#include "scf/diis.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::node0_output;
using testing::put_record;
using testing::store_test;
using testing::test_record;
using vec = std::vector<double>;

// No and Nv differ, so mixed-up occupied and virtual extents change the numbers instead of
// cancelling. Singles vectors hold 6 elements, doubles vectors 2 * 2 * 3 * 3 = 36.
constexpr int No = 2, Nv = 3;
constexpr int R2size() {
  return No * No * Nv * Nv;
}
// The couplings keep the start T = -F / D from being the solution: with both at 0 and no shift, G
// = F + D T would vanish in pass 0 and no DIIS step would run.
constexpr double singles_coupling = 0.2, doubles_coupling = 0.15;

// The model: eo, ev, F1, R2 and the residual G1 = F1 + D1 T1 + s T1, G2 = R2 + D2 T2 + d (2 T2 -
// T2^T) (the kernel-energy form returns <T1|F1> + <T2|R2>, the fixed-shift form starts from Y).
struct model {
  // Every occupied energy lies below every virtual one, so no denominator vanishes: the smallest
  // are 0.4 + 0.6 = 1.0 for singles and 2.0 for doubles.
  vec eo{-1.3, -0.6}, ev{0.4, 0.9, 1.7};
  vec F1 = testing::random_values(No * Nv, 11, 0.05);
  vec R2 = testing::random_values(No * No * Nv * Nv, 12, 0.1);
  // Element (a, i) sits at i Nv + a, the virtual index running fastest. For k = 4, a = 1 and i =
  // 1, giving 0.9 + 0.6 = 1.5.
  double D1(int k) const { return ev[k % Nv] - eo[k / Nv]; }
  // Doubles element (a, b, i, j) at ((j No + i) Nv + b) Nv + a.
  double D2(int k) const {
    // For k = 32 this unpacks to a = 2, b = 1, i = 1, j = 1, and the denominator is 1.7 + 0.9 +
    // 0.6 + 0.6 = 3.8.
    const int a = k % Nv, b = (k / Nv) % Nv, i = (k / (Nv * Nv)) % No, j = k / (Nv * Nv * No);
    return ev[a] + ev[b] - eo[i] - eo[j];
  }
  // Swaps a and b while i and j stay in place, e.g. k = 5 (a = 2, b = 1) goes to 7. Applying it
  // twice returns k.
  static int transposed(int k) {
    const int a = k % Nv, b = (k / Nv) % Nv, block = k / (Nv * Nv);
    return (block * Nv + a) * Nv + b;
  }
};

double dot1(const vec& x, const vec& y) {
  double s = 0;
  for (std::size_t k = 0; k < x.size(); ++k) s += 2 * x[k] * y[k];
  return s;
}
// The closed-shell doubles product <x | 2y - y^T>. It is symmetric in x and y because the
// transposition is its own inverse, which lets the DIIS matrix be kept as one triangle.
double dot2(const vec& x, const vec& y) {
  double s = 0;
  for (std::size_t k = 0; k < x.size(); ++k)
    s += x[k] * (2 * y[k] - y[model::transposed(static_cast<int>(k))]);
  return s;
}

// k is the number of DIIS slots, n the limit on passes and tau the threshold on the residual norm.
// A pass converges when tau >= norm, so tau = 0 is met only by a norm of exactly zero.
struct loop_case {
  const char* label;
  cc_energy_form form;
  int k, n;
  double tau;
  bool zero_residual = false; // the residual step writes zeros
};

// The dense reference of the iteration: the lines node 0 prints.
std::string reference_lines(const model& md, const loop_case& c) {
  const bool fixed = c.form == cc_energy_form::fixed_shift;
  const double ds = c.zero_residual ? 0 : singles_coupling,
               dd = c.zero_residual ? 0 : doubles_coupling, shift = 0.05;
  // Seeds, scales and the shift 0.05 must stay equal to those in distributed_lines, or the two
  // sides iterate on different problems.
  const vec Y1 = testing::random_values(No * Nv, 13, 0.05),
            Y2 = testing::random_values(No * No * Nv * Nv, 14, 0.1);
  vec T1(No * Nv), T2(R2size()), G1(T1.size()), G2(T2.size());
  std::string out;
  char line[128];
  for (std::size_t k = 0; k < T1.size(); ++k) T1[k] = -md.F1[k] / md.D1(k);
  for (std::size_t k = 0; k < T2.size(); ++k) T2[k] = -md.R2[k] / md.D2(k);
  std::snprintf(line, sizeof line, "     E(2)  =%14.10lf\n", dot1(T1, md.F1) + dot2(T2, md.R2));
  out += line;
  std::vector<vec> T1K(c.k), G1K(c.k), T2K(c.k), G2K(c.k);
  // Packed lower triangle for up to 8 slots, 8 * 9 / 2 = 36, the upper end of the slot range the
  // iteration accepts. The match with R2size() is a coincidence.
  vec B(36);
  int q = 0, m = 0;
  for (int pass = 0; pass < c.n; ++pass) {
    const double tt = dot1(T1, T1) + dot2(T2, T2), tv = dot1(T1, md.F1) + dot2(T2, md.R2);
    const vec &S1 = fixed ? Y1 : md.F1, &S2 = fixed ? Y2 : md.R2;
    for (std::size_t k = 0; k < T1.size(); ++k) G1[k] = S1[k] + md.D1(k) * T1[k] + ds * T1[k];
    for (std::size_t k = 0; k < T2.size(); ++k)
      G2[k] =
          S2[k] + md.D2(k) * T2[k] + dd * (2 * T2[k] - T2[model::transposed(static_cast<int>(k))]);
    if (c.zero_residual) {
      std::fill(G1.begin(), G1.end(), 0.0);
      std::fill(G2.begin(), G2.end(), 0.0);
    }
    double E = 0;
    if (c.form == cc_energy_form::ci_quotient) {
      // The quotient needs G before the shift is taken off, so the energy comes first and x T is
      // subtracted afterwards. The fixed-shift form leaves E at 0 and does not print it.
      E = (tv + dot1(T1, G1) + dot2(T2, G2)) / (1 + tt);
    } else if (c.form == cc_energy_form::kernel) {
      E = tv;
    }
    const double x = c.form == cc_energy_form::ci_quotient ? E : fixed ? shift : 0;
    for (std::size_t k = 0; k < T1.size(); ++k) G1[k] -= x * T1[k];
    for (std::size_t k = 0; k < T2.size(); ++k) G2[k] -= x * T2[k];
    const double g = std::sqrt(dot1(G1, G1) + dot2(G2, G2));
    if (fixed)
      std::snprintf(line, sizeof line, " it.%3d: G =%12.10lf\n", pass, g);
    else
      std::snprintf(line, sizeof line, " it.%3d: E =%14.10lf, T =%12.8lf, G =%12.10lf\n", pass, E,
                    std::sqrt(tt), g);
    out += line;
    // Tested before the pass limit, so converging in the last allowed pass prints no failure
    // message. Both exits come before the DIIS part, hence the last pass has no weights line.
    if (c.tau >= g) break;
    if (pass + 1 == c.n) {
      out += " no convergence!\n";
      break;
    }
    // The slot takes T together with its shifted residual, before extrapolation overwrites both.
    // Once the ring is full this replaces the oldest pair.
    T1K[q] = T1, G1K[q] = G1, T2K[q] = T2, G2K[q] = G2;
    m = std::min(m + 1, c.k);
    for (int j = 0; j < m; ++j) {
      // Only the products with the new slot q change; the other entries stay valid. The larger
      // index is the row: q = 1, j = 4 goes to 4 * 5 / 2 + 1 = 11.
      const int P = std::max(q, j), Q = std::min(q, j);
      B[P * (P + 1) / 2 + Q] = dot1(G1K[j], G1K[q]) + dot2(G2K[j], G2K[q]);
    }
    vec coef(m);
    diis_solve(std::span<const double>(B.data(), m * (m + 1) / 2), coef, m);
    out += " diis:";
    // Walks back from q to slot 0, then from the top slot down to q + 1. With k = 5, pass 6 has q
    // = 1 and lists 1, 0, 4, 3, 2. Until the ring is full, q = m - 1 and the second loop is empty.
    for (int j = q; j >= 0; --j)
      out += (std::snprintf(line, sizeof line, " %9.5lf", coef[j]), line);
    for (int j = m - 1; j > q; --j)
      out += (std::snprintf(line, sizeof line, " %9.5lf", coef[j]), line);
    out += "\n";
    std::fill(T1.begin(), T1.end(), 0.0), std::fill(G1.begin(), G1.end(), 0.0);
    std::fill(T2.begin(), T2.end(), 0.0), std::fill(G2.begin(), G2.end(), 0.0);
    for (int j = 0; j < m; ++j) {
      for (std::size_t k = 0; k < T1.size(); ++k)
        T1[k] += coef[j] * T1K[j][k], G1[k] += coef[j] * G1K[j][k];
      for (std::size_t k = 0; k < T2.size(); ++k)
        T2[k] += coef[j] * T2K[j][k], G2[k] += coef[j] * G2K[j][k];
    }
    q = q + 1 == c.k ? 0 : q + 1;
    // The denominator step starts from the extrapolated T and uses the extrapolated G. With one
    // slot the weight is 1, which leaves the plain step T - G / D.
    for (std::size_t k = 0; k < T1.size(); ++k) T1[k] -= G1[k] / md.D1(k);
    for (std::size_t k = 0; k < T2.size(); ++k) T2[k] -= G2[k] / md.D2(k);
  }
  return out;
}

// The same iteration on the distributed records.
std::string distributed_lines(const model& md, const loop_case& c, int nan_at = -1) {
  testing::reset_store(); // a stopped iteration leaves its vector sets behind
  put_record({"ci.eo", No, 1, 1, 0, 1}, md.eo);
  put_record({"ci.ev", Nv, 1, 1, 0, 1}, md.ev);
  put_record({"ci.Fvo", Nv, No, 1, 0, 1}, md.F1);
  put_record({"ci.Rvvoo", Nv, Nv, No, No, 1}, md.R2);
  put_record({"ci.Yvo", Nv, No, 1, 0, 1}, testing::random_values(No * Nv, 13, 0.05));
  put_record({"ci.Yvvoo", Nv, Nv, No, No, 1}, testing::random_values(No * No * Nv * Nv, 14, 0.1));
  const vec zeros1(No * Nv, 0.0), zeros2(R2size(), 0.0);
  put_record({"ci.Tvo", Nv, No, 1, 0, 1}, zeros1);
  put_record({"ci.Tvvoo", Nv, Nv, No, No, 1}, zeros2);
  put_record({"ci.Gvo", Nv, No, 1, 0, 1}, zeros1);
  put_record({"ci.Gvvoo", Nv, Nv, No, No, 1}, zeros2);
  // Only the two Y names are set here. The other record names keep their defaults, which the
  // records put above have to match.
  cc_iteration_records r;
  r.Y1 = "ci.Yvo", r.Y2 = "ci.Yvvoo";
  cc_iteration_settings s;
  s.method = "MODEL";
  s.singles = true;
  s.form = c.form;
  s.No = No, s.Nv = Nv, s.k = c.k, s.n = c.n, s.tau = c.tau, s.shift = 0.05;
  const double ds = c.zero_residual ? 0 : singles_coupling,
               dd = c.zero_residual ? 0 : doubles_coupling;
  int calls = 0;
  // Builds the same G as the reference, on records: source term, then D T, then the coupling. A
  // factor 0.0 before the offsets overwrites the target and 1.0 adds to it, so the copy of F1 and
  // R2 must come first.
  const cc_residual_step step = [&](double& E) {
    const bool fixed = c.form == cc_energy_form::fixed_shift;
    double one = 1.0;
    // In the fixed-shift form G already holds Y on entry; copying F1 and R2 here would wipe it
    // out.
    if (!fixed) {
      combine_vector_set_vo(r.G1, r.F1, &one, 0.0, 0, 0, 1, Nv, No);
      combine_vector_set_vvoo(r.G2, r.R2, &one, 0.0, 0, 0, 1, No, Nv, 0);
    }
    apply_denominators_vo(r.G1, r.T1, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
    apply_denominators_vvoo(r.G2, r.T2, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
    combine_vector_set_vo(r.G1, r.T1, &ds, 1.0, 0, 0, 1, Nv, No);
    combine_vector_set_vvoo(r.G2, r.T2, &dd, 1.0, 0, 0, 1, No, Nv, 1);
    // Only the kernel form reports its energy through E; the other forms leave the argument
    // untouched.
    if (c.form == cc_energy_form::kernel) {
      double x1 = 0, x2 = 0;
      dot_records_vo(r.T1, r.F1, &x1, 0, 0, 1, Nv, No);
      dot_records_vvoo(r.T2, r.R2, &x2, 0, 0, 1, No, Nv);
      E = x1 + x2;
    }
    if (c.zero_residual) {
      // Zero vectors combined with factor 0.0 clear the record, so no coefficients are needed. The
      // kernel energy above is already taken and stays nonzero.
      combine_vector_set_vo(r.G1, r.G1, nullptr, 0.0, 0, 0, 0, Nv, No);
      combine_vector_set_vvoo(r.G2, r.G2, nullptr, 0.0, 0, 0, 0, No, Nv, 0);
    }
    // Counts residual calls from 0, one per pass, so nan_at = 2 spoils pass 2. The default -1
    // matches no call.
    if (calls++ == nan_at) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      combine_vector_set_vo(r.G1, r.T1, &nan, 1.0, 0, 0, 1, Nv, No);
    }
  };
  double E_out = 0;
  // The reference has no trace of -76.0, so a report that mixed this energy into a printed line
  // would fail the comparison.
  return node0_output([&] { cc_amplitude_iteration(r, s, step, -76.0, &E_out); });
}

// Lines equal, numbers to 1e-9 (the dense and distributed sums differ in their last bits).
void expect_same_report(const std::string& got, const std::string& want) {
  // Matches only numbers with a decimal point. Pass numbers and the 2 of E(2) therefore stay in
  // the text and must agree exactly, as must the padding blanks.
  const std::regex number(R"(-?\d+\.\d+)");
  const auto numbers = [&](const std::string& s) {
    vec v;
    for (std::sregex_iterator it(s.begin(), s.end(), number), end; it != end; ++it)
      v.push_back(std::stod(it->str()));
    return v;
  };
  EXPECT_EQ(std::regex_replace(got, number, "#"), std::regex_replace(want, number, "#")) << got;
  const vec a = numbers(got), b = numbers(want);
  ASSERT_EQ(a.size(), b.size());
  // Ten-decimal fields may differ by several last digits. For the T norm with 8 decimals and the
  // weights with 5, one last digit already exceeds the tolerance, so these must print alike.
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1.5e-9) << got;
}

TEST_F(store_test, AmplitudeIterationAgainstADenseReference) {
  const model md;
  const loop_case cases[] = {
      {"k = 1: plain denominator steps", cc_energy_form::ci_quotient, 1, 6, 1e-14},
      {"k = 3 to convergence", cc_energy_form::ci_quotient, 3, 30, 1e-8},
      {"k = 5, the ring wraps", cc_energy_form::ci_quotient, 5, 9, 0.0},
      {"one pass", cc_energy_form::ci_quotient, 5, 1, 0.0},
      {"kernel energy", cc_energy_form::kernel, 4, 12, 1e-9},
      {"zero residual in pass 0", cc_energy_form::kernel, 5, 10, 0.0, true},
      {"fixed shift", cc_energy_form::fixed_shift, 5, 20, 1e-9},
  };
  for (const loop_case& c : cases) {
    SCOPED_TRACE(c.label);
    // Runs on every process, since the records are distributed; skipping it off node 0 would leave
    // the others waiting. Only the comparison is limited to node 0.
    const std::string got = distributed_lines(md, c);
    if (!mp_master()) continue;
    expect_same_report(got, reference_lines(md, c));
  }
}

TEST_F(store_test, AmplitudeIterationLineCounts) {
  // What the reference shows, counted: a threshold never met gives n iteration lines, n - 1
  // DIIS lines and " no convergence!"; k = 1 weighs its one slot 1; with k = 5 the line of pass
  // 7 lists the slots 2, 1, 0, 4, 3; a zero residual ends pass 0.
  const model md;
  const auto lines = [&](const loop_case& c) {
    std::vector<std::string> out;
    const std::string text = distributed_lines(md, c);
    // Takes complete lines only; text after the last newline is dropped. Entry 0 is the E(2) line,
    // so v[1] below is pass 0.
    for (std::size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1)
      out.push_back(text.substr(p, e - p));
    return out;
  };
  const auto count = [](const std::vector<std::string>& v, const char* head) {
    return std::count_if(v.begin(), v.end(),
                         [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  };
  auto v = lines({"k = 1", cc_energy_form::ci_quotient, 1, 6, 1e-14});
  if (mp_master()) {
    EXPECT_EQ(count(v, " it."), 6);
    EXPECT_EQ(count(v, " diis:   1.00000"), 5);
    EXPECT_EQ(v.back(), " no convergence!");
  }
  v = lines({"k = 5", cc_energy_form::ci_quotient, 5, 9, 0.0});
  if (mp_master()) {
    EXPECT_EQ(count(v, " it."), 9);
    EXPECT_EQ(count(v, " diis:"), 8);
    const auto it7 =
        std::find_if(v.begin(), v.end(), [](auto& l) { return l.rfind(" it.  7", 0) == 0; });
    ASSERT_NE(it7, v.end());
    ASSERT_NE(it7 + 1, v.end());
    std::string diis = *(it7 + 1);
    int fields = 0;
    // Each weight prints exactly one decimal point and the head has none, so the dots count the
    // slots. Their order is covered by the comparison with the reference.
    for (char ch : diis) fields += ch == '.';
    EXPECT_EQ(fields, 5) << diis;
  }
  v = lines({"zero", cc_energy_form::kernel, 5, 10, 0.0, true});
  if (mp_master()) {
    ASSERT_EQ(count(v, " it."), 1);
    EXPECT_NE(v[1].find("G =0.0000000000"), std::string::npos) << v[1];
    EXPECT_EQ(count(v, " diis:"), 0);
  }
}

TEST_F(store_test, AmplitudeIterationStops) {
  const model md;
  testing::expect_collective_stop(
      [&] {
        // Passes 0 and 1 finish normally before the NaN enters G1, so the message must name pass 2
        // and not the first pass.
        distributed_lines(md, {"nan", cc_energy_form::ci_quotient, 5, 10, 1e-9}, 2);
      },
      "MODEL: the energy or the residual norm of pass 2 is not finite");
  testing::expect_collective_stop(
      [&] {
        distributed_lines(md, {"k = 0", cc_energy_form::ci_quotient, 0, 10, 1e-9});
      },
      "MODEL: 0 DIIS slots, out of range 1..8");
  testing::expect_collective_stop(
      [&] {
        distributed_lines(md, {"k = 9", cc_energy_form::ci_quotient, 9, 10, 1e-9});
      },
      "MODEL: 9 DIIS slots, out of range 1..8");
  testing::expect_collective_stop(
      [&] {
        distributed_lines(md, {"n = 0", cc_energy_form::ci_quotient, 5, 0, 1e-9});
      },
      "MODEL: iteration limit 0 below 1");
}

} // namespace
} // namespace molvane
