// Every exchange and correlation code against libxc 5.2.3, closed and open
// shell, over a table of points from rho = 1e-4 to 1e3, reduced gradients from
// 0 to large, and fully polarised points.
//
// libxc works in the invariants (rho_a, rho_b, s_aa, s_ab, s_bb); its
// derivatives are carried to the eight point variables by the chain rule,
// written out densely here. Energies and first and second derivatives are
// compared directly. Debian builds libxc without third derivatives, so the
// third-order reference is a sixth-order central difference of libxc's second
// derivatives.
//
// Where libxc's constants differ from the program's, the reference is made
// exact by combination: libxc's PW92 takes the program's A values as external
// parameters; its VWN (RPA) is linear in the A values, whose ratio is the same
// for both fits; mPBE differs only in c1, and the difference c1' - c1 times
// s^2/(1 + a s^2) is a PBE form with mu = c1' - c1 and kappa = mu/a. What
// remains inexact is PBE correlation (libxc's internal PW92 uses
// A = 0.0310907 and cannot be changed) and VWN set V (no external parameters):
// those are compared at 1e-6, about ten times the relative size of the
// constant's difference (3e-7).
#include <gtest/gtest.h>
#include <xc.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dft/xc/xc_correlation.h"
#include "dft/xc/xc_exchange.h"
#include "tests/dft/test_xc_support.h"

namespace molvane {
namespace {

using namespace xc_test;

constexpr double program_a_para = 0.031090690869654894;
constexpr double libxc_vwn_a_para = 0.0310907;

// ---------------------------------------------------------------------------
// libxc functionals as weighted sums of terms.

struct term {
  int id;
  double weight;
  std::map<std::string, double> params; // external parameters by name
};

struct libxc_func {
  xc_func_type f;
  libxc_func(const term& t) {
    if (xc_func_init(&f, t.id, XC_POLARIZED) != 0) throw std::runtime_error("libxc init");
    // Fully polarised points reach libxc with a beta density of 1e-16 (the
    // program's floor F(0) is smaller still; both are negligible beside the
    // alpha density); libxc would otherwise raise it to its own threshold.
    xc_func_set_dens_threshold(&f, 1e-30);
    if (!t.params.empty()) {
      const int n = xc_func_info_get_n_ext_params(f.info);
      std::vector<double> v(n);
      int used = 0;
      for (int i = 0; i < n; ++i) {
        const std::string name = xc_func_info_get_ext_params_name(f.info, i);
        const auto it = t.params.find(name);
        v[i] = it != t.params.end() ? (++used, it->second)
                                    : xc_func_info_get_ext_params_default_value(f.info, i);
      }
      if (used != static_cast<int>(t.params.size())) throw std::runtime_error("libxc parameter");
      xc_func_set_ext_params(&f, v.data());
    }
  }
  ~libxc_func() { xc_func_end(&f); }
  libxc_func(const libxc_func&) = delete;
  libxc_func& operator=(const libxc_func&) = delete;
};

struct reference {
  double e = 0.0;
  vec8 d1{};
  mat8 d2{};
};

// The invariants' Jacobian and Hessian with respect to the point variables.
struct invariant_map {
  double j[5][8]{};
  double h[5][8][8]{};
  explicit invariant_map(const point& p) {
    j[0][0] = 1.0;
    j[1][4] = 1.0;
    for (int k = 0; k < 3; ++k) {
      j[2][1 + k] = 2.0 * p.a[1 + k];
      j[3][1 + k] = p.b[1 + k];
      j[3][5 + k] = p.a[1 + k];
      j[4][5 + k] = 2.0 * p.b[1 + k];
      h[2][1 + k][1 + k] = 2.0;
      h[3][1 + k][5 + k] = h[3][5 + k][1 + k] = 1.0;
      h[4][5 + k][5 + k] = 2.0;
    }
  }
};

class libxc_model {
public:
  // `density_only`: the reference is taken at zero gradient and keeps only
  // the density derivatives (LYP without its gradient terms).
  libxc_model(const std::vector<term>& terms, bool density_only) : density_only_(density_only) {
    for (const term& t : terms) {
      funcs_.push_back(std::make_unique<libxc_func>(t));
      weights_.push_back(t.weight);
    }
  }

  reference at(const point& p0) const {
    point p = p0;
    if (density_only_)
      for (int k = 1; k <= 3; ++k) p.a[k] = p.b[k] = 0.0;
    const double rho[2] = {p.a[0], std::max(p.b[0], 1e-16)};
    double sigma[3] = {0.0, 0.0, 0.0};
    for (int k = 1; k <= 3; ++k) {
      sigma[0] += p.a[k] * p.a[k];
      sigma[1] += p.a[k] * p.b[k];
      sigma[2] += p.b[k] * p.b[k];
    }
    double w1[5] = {}, w2[5][5] = {}, e = 0.0;
    for (std::size_t n = 0; n < funcs_.size(); ++n) {
      const xc_func_type* f = &funcs_[n]->f;
      const double c = weights_[n];
      double zk = 0.0, vrho[2] = {}, vsigma[3] = {}, v2rho2[3] = {}, v2rhosigma[6] = {},
             v2sigma2[6] = {};
      if (f->info->family == XC_FAMILY_LDA)
        xc_lda(f, 1, rho, &zk, vrho, v2rho2, nullptr, nullptr);
      else
        xc_gga(f, 1, rho, sigma, &zk, vrho, vsigma, v2rho2, v2rhosigma, v2sigma2, nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      e += c * zk * (rho[0] + rho[1]);
      w1[0] += c * vrho[0];
      w1[1] += c * vrho[1];
      for (int s = 0; s < 3; ++s) w1[2 + s] += c * vsigma[s];
      w2[0][0] += c * v2rho2[0];
      w2[0][1] += c * v2rho2[1];
      w2[1][1] += c * v2rho2[2];
      for (int r = 0; r < 2; ++r)
        for (int s = 0; s < 3; ++s) w2[r][2 + s] += c * v2rhosigma[3 * r + s];
      static constexpr int sigma_pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
      for (int m = 0; m < 6; ++m)
        w2[2 + sigma_pairs[m][0]][2 + sigma_pairs[m][1]] += c * v2sigma2[m];
    }
    for (int a = 0; a < 5; ++a)
      for (int b = 0; b < a; ++b) w2[a][b] = w2[b][a];

    reference r;
    r.e = e;
    const invariant_map m(p);
    for (int i = 0; i < 8; ++i)
      for (int a = 0; a < 5; ++a) r.d1[i] += w1[a] * m.j[a][i];
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        double v = 0.0;
        for (int a = 0; a < 5; ++a) {
          v += w1[a] * m.h[a][i][j];
          for (int b = 0; b < 5; ++b) v += w2[a][b] * m.j[a][i] * m.j[b][j];
        }
        r.d2[i][j] = v;
      }
    if (density_only_) {
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
          if (i % 4 != 0 || j % 4 != 0) r.d2[i][j] = 0.0;
      for (int i = 0; i < 8; ++i)
        if (i % 4 != 0) r.d1[i] = 0.0;
    }
    return r;
  }

private:
  std::vector<std::unique_ptr<libxc_func>> funcs_;
  std::vector<double> weights_;
  bool density_only_;
};

// ---------------------------------------------------------------------------
// The codes and their references.

struct code_case {
  const char* name;
  int exchange, correlation;
  std::array<double, 3> p;
  std::vector<term> terms;
  double rtol; // energies, first and second derivatives
  bool density_only = false;
};

// PBE form with mu and kappa; B88 with beta and gamma.
term pbe_x(double weight, double kappa, double mu) {
  return {XC_GGA_X_PBE, weight, {{"_kappa", kappa}, {"_mu", mu}}};
}
term b88_x(double weight, double beta, double gamma) {
  return {XC_GGA_X_B88, weight, {{"_beta", beta}, {"_gamma", gamma}}};
}
term pw92_program(double weight) {
  return {
      XC_LDA_C_PW_MOD,
      weight,
      {{"_a[0]", program_a_para}, {"_a[1]", 0.015545345434827447}, {"_a[2]", 0.01688686394038963}}};
}
term vwn_rpa_program(double weight) {
  return {XC_LDA_C_VWN_RPA, weight * program_a_para / libxc_vwn_a_para, {}};
}

std::vector<code_case> code_cases() {
  constexpr double mu = 0.21951497276451706;
  constexpr double kappa = 0.804;
  // mPBE: the program's c1 = 0.157 * 1.3981845399013828, libxc's 0.21951.
  constexpr double dc1 = 0.21951497276451706 - 0.21951;
  // Code 5: PBE with mu, kappa scaled by (B - beta)/B, plus B88 with beta.
  constexpr double b_pbe = 0.003361232459613792, beta5 = 0.000741;
  constexpr double f5 = (b_pbe - beta5) / b_pbe;
  const term lda_x{XC_LDA_X, 1.0, {}};
  const term lyp{XC_GGA_C_LYP, 1.0, {}};
  const double a = 0.81;
  return {
      {"x1_slater", 1, 0, {}, {lda_x}, 1e-12},
      {"x2_pbe", 2, 0, {}, {pbe_x(1.0, kappa, mu)}, 1e-12},
      {"x3_b88",
       3,
       0,
       {0.00378, 0.0042, 0.0},
       {b88_x(1.0, 0.00378, 6.0 * 0.0042 / 0.00378)},
       1e-12},
      {"x4_mpbe",
       4,
       0,
       {},
       {{XC_GGA_X_MPBE, 1.0, {}}, pbe_x(1.0, dc1 / 0.157, dc1), {XC_LDA_X, -1.0, {}}},
       1e-12},
      {"x5_b88_extended",
       5,
       0,
       {},
       {pbe_x(1.0, kappa * f5, mu * f5), b88_x(1.0, beta5, 6.0), {XC_LDA_X, -1.0, {}}},
       1e-12},
      {"x6_optx",
       6,
       0,
       {},
       {{XC_GGA_X_OPTX, 1.0, {{"_a", 1.05151}, {"_b", 1.43169 / xc_cx}, {"_gamma", 0.006}}}},
       1e-12},
      {"x7_b88_param", 7, 0, {}, {b88_x(1.0, 0.0042, 3.0)}, 1e-12},
      {"c1_pw92", 0, 1, {}, {pw92_program(1.0)}, 1e-12},
      {"c2_vwn_rpa", 0, 2, {}, {vwn_rpa_program(1.0)}, 1e-12},
      {"c3_pbe", 0, 3, {}, {{XC_GGA_C_PBE, 1.0, {}}}, 1e-6},
      {"c4_lyp", 0, 4, {}, {lyp}, 1e-12},
      {"c5_pbe_mixed",
       0,
       5,
       {0.0, 0.0, a},
       {pw92_program(1.0), {XC_GGA_C_PBE, a, {}}, {XC_LDA_C_PW_MOD, -a, {}}},
       1e-6},
      {"c6_lyp_vwn", 0, 6, {0.0, 0.0, a}, {{XC_GGA_C_LYP, a, {}}, vwn_rpa_program(1.0 - a)}, 1e-12},
      {"c7_lyp_pw92", 0, 7, {0.0, 0.0, a}, {{XC_GGA_C_LYP, a, {}}, pw92_program(1.0 - a)}, 1e-12},
      {"c8_vwn5", 0, 8, {}, {{XC_LDA_C_VWN, 1.0, {}}}, 1e-6},
      {"c9_lyp_local", 0, 9, {}, {lyp}, 1e-12, true},
  };
}

// ---------------------------------------------------------------------------
// Points: (rho_a, rho_b, x_a, x_b) with x = |g|/rho^(4/3) the reduced
// gradient of each spin, along two fixed directions.

struct point_case {
  double ra, rb, xa, xb;
  bool closed; // beta is the alpha vector itself
};

point make_point(const point_case& s) {
  static constexpr double da[3] = {0.48, -0.6, 0.64};
  static constexpr double db[3] = {0.2, 0.9, -0.3872983346207417};
  point p{};
  p.a[0] = s.ra;
  p.b[0] = s.closed ? s.ra : s.rb;
  const double ga = s.xa * std::pow(s.ra, 4.0 / 3.0);
  const double gb = s.xb * std::pow(p.b[0], 4.0 / 3.0);
  for (int k = 0; k < 3; ++k) {
    p.a[1 + k] = ga * da[k];
    p.b[1 + k] = s.closed ? p.a[1 + k] : gb * db[k];
  }
  return p;
}

std::vector<point_case> point_table() {
  std::vector<point_case> pts;
  for (double rho : {1e-4, 1e-2, 0.3, 5.0, 1e3})
    for (double x : {0.0, 0.7, 3.0, 20.0, 200.0}) pts.push_back({rho, rho, x, x, true});
  // Open shell.
  pts.push_back({0.3, 0.1, 1.5, 4.0, false});
  pts.push_back({1e-4, 3e-3, 5.0, 0.2, false});
  pts.push_back({800.0, 2.0, 0.1, 30.0, false});
  pts.push_back({0.05, 0.05, 2.0, 2.0, false});
  pts.push_back({12.0, 0.7, 0.0, 1.0, false});
  pts.push_back({2e-3, 1e-4, 60.0, 0.0, false});
  // Fully polarised.
  for (double rho : {1e-3, 0.5, 100.0})
    for (double x : {0.0, 1.0, 10.0}) pts.push_back({rho, 0.0, x, 0.0, false});
  return pts;
}

// Energy scale of a code at a point: the local exchange (exchange codes) or
// local correlation (correlation codes) energy density.
double energy_scale(const code_case& c, const point& p) {
  if (c.exchange != 0) return xc_cx * (std::pow(p.a[0], 4.0 / 3.0) + std::pow(p.b[0], 4.0 / 3.0));
  const double ka[4] = {p.a[0], 0, 0, 0};
  const double kb[4] = {std::max(p.b[0], 1e-16), 0, 0, 0};
  return std::abs(xc_lda_correlation(ka, kb, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, 0, 1.0, 0));
}

void PrintTo(const code_case& c, std::ostream* os) {
  *os << c.name;
}

class XcLibxc : public ::testing::TestWithParam<code_case> {};

// Checks one element against its reference; the tolerance is relative to the
// larger of the reference and the element's natural size.
struct comparer {
  double rtol;
  double worst = 0.0;
  std::string where = {};
  // `label` names the element and is only called for a new worst case.
  template <class Label> bool check(double ours, double ref, double natural, const Label& label) {
    const double err = std::abs(ours - ref) / std::max(std::abs(ref), natural);
    if (!(err <= worst)) {
      worst = err;
      where = label();
    }
    return std::isfinite(ours) && err <= rtol;
  }
};

// Element name: "e", or "d" with the variable indices, and the point.
std::string element(const point_case& s, int i = -1, int j = -1, int k = -1) {
  char buf[160];
  char idx[8] = "e";
  int n = 1;
  for (int v : {i, j, k})
    if (v >= 0) {
      idx[0] = 'd';
      idx[n++] = static_cast<char>('0' + v);
    }
  idx[n] = '\0';
  std::snprintf(buf, sizeof buf, "%s (ra=%g rb=%g xa=%g xb=%g%s)", idx, s.ra, s.rb, s.xa, s.xb,
                s.closed ? " closed" : "");
  return buf;
}

std::string describe(const point_case& s) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "(ra=%g rb=%g xa=%g xb=%g%s)", s.ra, s.rb, s.xa, s.xb,
                s.closed ? " closed" : "");
  return buf;
}

TEST_P(XcLibxc, MatchesLibxcToThirdOrder) {
  const code_case& cc = GetParam();
  const libxc_model model(cc.terms, cc.density_only);
  const functional_record f = make_functional(cc.exchange, cc.correlation, 1.0, cc.p);
  // Third derivatives come from differences of libxc's second derivatives;
  // at the steps used these are good to about 3e-11 of the natural size
  // (smaller steps make them worse through rounding, larger through truncation).
  const double rtol3 = std::max(cc.rtol, 1e-10);
  comparer c0{cc.rtol}, c1{cc.rtol}, c2{cc.rtol}, c3{rtol3};
  int failures = 0;
  for (const point_case& pc : point_table()) {
    const point p = make_point(pc);
    const bool polarised = p.b[0] == 0.0;
    const result r = evaluate(f, p, 3);
    const reference ref = model.at(p);
    const vec8 size = variable_sizes(p);
    const double scale = std::max(energy_scale(cc, p), std::abs(r.ex + r.ec));
    // Fully polarised: the beta variables are at the floor, where all
    // derivatives by them vanish; compare the alpha derivatives only.
    const auto compared = [polarised](int i) { return !polarised || i < 4; };

    if (!c0.check(r.ex + r.ec, ref.e, scale, [&] { return element(pc); })) ++failures;
    const vec8 d1 = dense1(r);
    const mat8 d2 = dense2(r);
    const ten8 d3 = dense3(r);
    for (int i = 0; i < 8; ++i) {
      if (!compared(i)) {
        if (d1[i] != 0.0) ++failures;
        continue;
      }
      if (!c1.check(d1[i], ref.d1[i], scale / size[i], [&] { return element(pc, i); })) ++failures;
      for (int j = i; j < 8; ++j) {
        if (!compared(j)) continue;
        if (!c2.check(d2[i][j], ref.d2[i][j], scale / (size[i] * size[j]),
                      [&] { return element(pc, i, j); }))
          ++failures;
      }
    }
    // Third order: differences of libxc's second derivatives along each
    // variable, with steps 2e-3 of the variable's natural size.
    for (int k = 0; k < 8; ++k) {
      if (!compared(k)) continue;
      const auto second = [&model](const vec8& x) { return flat(model.at(point::from(x)).d2); };
      const auto d3k = central_difference(second, p.x(), k, 2e-3 * size[k]);
      for (int i = 0; i < 8; ++i)
        for (int j = i; j < 8; ++j) {
          if (!compared(i) || !compared(j)) continue;
          if (!c3.check(d3[i][j][k], d3k[8 * i + j], scale / (size[i] * size[j] * size[k]),
                        [&] { return element(pc, i, j, k); }))
            ++failures;
        }
    }
  }
  EXPECT_EQ(failures, 0) << "worst relative errors: energy " << c0.worst << " at " << c0.where
                         << "; first " << c1.worst << " at " << c1.where << "; second " << c2.worst
                         << " at " << c2.where << "; third " << c3.worst << " at " << c3.where;
  RecordProperty("worst_third", std::to_string(c3.worst));
  std::printf("  %-16s worst: e %.1e  d1 %.1e  d2 %.1e  d3 %.1e\n", cc.name, c0.worst, c1.worst,
              c2.worst, c3.worst);
}

INSTANTIATE_TEST_SUITE_P(Codes, XcLibxc, ::testing::ValuesIn(code_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The B3LYP record as a whole against libxc's B3LYP (its semi-local part):
// 0.8 Slater + 0.72 B88 gradient term, 0.81 LYP + 0.19 VWN (RPA). Exact up to
// libxc's VWN constant.
TEST(XcLibxcComposite, B3lypRecordMatchesLibxc) {
  const libxc_model model({{XC_HYB_GGA_XC_B3LYP, 1.0, {}}}, false);
  const functional_record f = make_functional(3, 6, 0.8, {0.00378, 0.0042, 0.81});
  comparer c{1e-6};
  for (const point_case& pc : point_table()) {
    const point p = make_point(pc);
    if (p.b[0] == 0.0) continue;
    const result r = evaluate(f, p, 2);
    const reference ref = model.at(p);
    const vec8 size = variable_sizes(p);
    const double scale = xc_cx * (std::pow(p.a[0], 4.0 / 3.0) + std::pow(p.b[0], 4.0 / 3.0));
    EXPECT_TRUE(c.check(r.ex + r.ec, ref.e, scale, [&] { return element(pc); }));
    const vec8 d1 = dense1(r);
    const mat8 d2 = dense2(r);
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(c.check(d1[i], ref.d1[i], scale / size[i], [&] { return element(pc, i); }))
          << describe(pc) << i;
      for (int j = 0; j < 8; ++j)
        EXPECT_TRUE(c.check(d2[i][j], ref.d2[i][j], scale / (size[i] * size[j]),
                            [&] { return element(pc, i, j); }))
            << describe(pc) << i << j;
    }
  }
}

} // namespace
} // namespace molvane
