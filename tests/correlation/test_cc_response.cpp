// The closed-shell response equations on the integrals of water (STO-3G and cc-pVDZ, frozen O 1s):
// each response residual is the transpose of the Jacobian of Omega(T) = G(T) - <T|V> T in the
// amplitude inner product (central differences at random T with F != 0, for CCD also the
// non-canonical flag with full Fock blocks, both ladders, for E1(CCSD) also with the
// intermediates of T formed beforehand, held whole or read from their records); the solvers make
// the Lagrangian stationary, E1(CCSD) from start 0 and start 1 agree, the AO ladder agrees with
// the stored one;
// the CCD4S singles and their doubles term (the derivative of their energy in T2); the singles
// density terms overwrite or add; the CID density blocks are the derivatives of the CID energy
// with respect to the integral records and the orbital energies. On 1, 2 and 3 processes.
#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using testing::gather_record;
using testing::put_record;
using testing::store_test;
using testing::test_record;

constexpr int Nc = testing::water_Nc, No = testing::water_No;

struct basis_case {
  const char* basis;
  int N, Nv;
};
constexpr basis_case sto3g{"sto-3g.in", testing::water_N, testing::water_Nv};
constexpr basis_case ccpvdz{"cc-pvdz.in", 24, 19};

struct amplitudes {
  vec t1, t2;
};

// Records and inner products of one orbital space.
struct space {
  int Nv;
  test_record vo(const char* name) const { return {name, Nv, No, 1, 0, 1}; }
  test_record vvoo(const char* name) const { return {name, Nv, Nv, No, No, 1}; }
  std::size_t n2() const { return std::size_t(No) * No * Nv * Nv; }
  std::size_t at(int j, int i, int b, int a) const {
    return ((std::size_t(j) * No + i) * Nv + b) * Nv + a;
  }
  // The closed-shell amplitude inner product.
  double dot(const amplitudes& x, const amplitudes& y) const {
    double s = 0;
    for (std::size_t k = 0; k < x.t1.size(); ++k) s += 2 * x.t1[k] * y.t1[k];
    for (int j = 0; j < No; ++j)
      for (int i = 0; i < No; ++i)
        for (int b = 0; b < Nv; ++b)
          for (int a = 0; a < Nv; ++a)
            s += x.t2[at(j, i, b, a)] * (2 * y.t2[at(j, i, b, a)] - y.t2[at(j, i, a, b)]);
    return s;
  }
  // Random pair-symmetric doubles (t(a,b,i,j) = t(b,a,j,i)) and singles, scaled by x.
  amplitudes random(unsigned seed, double x, bool singles = true) const {
    amplitudes r{testing::random_values(No * Nv, seed, x),
                 testing::random_values(n2(), seed + 1, x)};
    if (!singles) r.t1.assign(r.t1.size(), 0.0);
    symmetrize_pairs(r.t2);
    return r;
  }
  void symmetrize_pairs(vec& t) const {
    for (int j = 0; j < No; ++j)
      for (int i = 0; i < No; ++i)
        for (int b = 0; b < Nv; ++b)
          for (int a = 0; a < Nv; ++a) t[at(i, j, a, b)] = t[at(j, i, b, a)];
  }
  amplitudes get(const char* t1, const char* t2) const {
    return {gather_record(vo(t1)), gather_record(vvoo(t2))};
  }
  void put(const char* t1, const char* t2, const amplitudes& x) const {
    put_record(vo(t1), x.t1);
    put_record(vvoo(t2), x.t2);
  }
};

amplitudes axpy(const amplitudes& x, double a, const amplitudes& y) {
  amplitudes z = x;
  for (std::size_t k = 0; k < z.t1.size(); ++k) z.t1[k] += a * y.t1[k];
  for (std::size_t k = 0; k < z.t2.size(); ++k) z.t2[k] += a * y.t2[k];
  return z;
}

// The derivative of f at x along d by central differences with one Richardson step (exact for
// polynomials up to degree 4, which covers every residual here).
template <class F> auto derivative(const F& f, double h) {
  const auto d = [&](double s) { return axpy(f(s), -1.0, f(-s)); };
  const amplitudes a = d(h / 2), b = d(h);
  amplitudes out = a;
  for (std::size_t k = 0; k < a.t1.size(); ++k) out.t1[k] = (8 * a.t1[k] - b.t1[k]) / (6 * h);
  for (std::size_t k = 0; k < a.t2.size(); ++k) out.t2[k] = (8 * a.t2[k] - b.t2[k]) / (6 * h);
  return out;
}

// The residual norms of the " it.%3d: G =%12.10lf" lines, in order.
vec iteration_norms(const std::string& text) {
  vec g;
  for (std::size_t k = text.find(" it."); k != std::string::npos; k = text.find(" it.", k + 1)) {
    const std::size_t e = text.find("G =", k);
    if (e != std::string::npos) g.push_back(std::stod(text.substr(e + 3)));
  }
  return g;
}

cc_closed_names ao_names() {
  cc_closed_names r;
  r.Rvvvv = {};
  return r;
}

// The work records the drivers create themselves, for calling the residuals directly.
void work_records(const space& s) {
  const int Nv = s.Nv;
  for (const char* name : {"ci.Gvo", "ci.Qvo", "ci.Zvo"}) alloc_dist_record(name, Nv, No, 1, 0, 1);
  for (const char* name : {"ci.Gvvoo", "ci.Avvoo", "ci.Qvvoo", "ci.Bvvoo", "ci.Yvvoo"})
    alloc_dist_record(name, Nv, Nv, No, No, 1);
  alloc_dist_record("ci.Qoo", No, No, 1, 0, 1);
  alloc_dist_record("ci.Qvv", Nv, Nv, 1, 0, 1);
  alloc_dist_record("ci.Qoooo", No, No, No, No, 1);
  alloc_dist_record("ci.Qvooo", Nv, No, No, No, 1);
}

enum class method { ccd, ccd_noncanonical, ccsd };

struct problem {
  const space& s;
  method m;
  cc_closed_names r;
  bool held = false;    // E1(CCSD) with the intermediates of T formed beforehand, as the solver
  bool gathered = true; // and held whole on every node (else read from their records)
  bool singles() const { return m == method::ccsd; }
  int flag() const { return m == method::ccd_noncanonical ? 1 : 0; }

  // V = (F, R) of the records.
  amplitudes V() const {
    amplitudes v = s.get("ci.Fvo", "ci.Rvvoo");
    if (!singles()) v.t1.assign(v.t1.size(), 0.0);
    return v;
  }
  // Omega(T) = G(T) - <T|V> T.
  amplitudes omega(const amplitudes& t) const {
    s.put("ci.Tvo", "ci.Tvvoo", t);
    if (singles())
      ccsd_residual_r(r, No, s.Nv);
    else
      ccd_residual_r(r, No, s.Nv, flag());
    if (r.Rvvvv.empty()) cc_ladder_ao_r(r, s.Nv + No + Nc, Nc, No, s.Nv);
    amplitudes g = s.get("ci.Gvo", "ci.Gvvoo");
    if (!singles()) g.t1.assign(g.t1.size(), 0.0);
    return axpy(g, -s.dot(t, V()), t);
  }
  // The response map Z -> G(Z) - Y at the amplitudes T, the fixed shift included.
  amplitudes response(const amplitudes& t, const amplitudes& z) const {
    s.put("ci.Tvo", "ci.Tvvoo", t);
    s.put("ci.Zvo", "ci.Zvvoo", z);
    s.put("ci.Gvo", "ci.Gvvoo", amplitudes{vec(No * s.Nv, 0.0), vec(s.n2(), 0.0)});
    const cc_response_names zn;
    if (singles() && held) {
      record_stack w;
      const cc_response_fixed f;
      ccsd_response_fixed_records(w, f, No, s.Nv);
      const cc_doubles_copy rvvoo(r.Rvvoo, No, s.Nv), rvovo(r.Rvovo, No, s.Nv);
      ccsd_response_fixed_r(r, f, rvvoo, No, s.Nv);
      const cc_response_fixed_copies copies(f, No, s.Nv, gathered);
      ccsd_response_residual_r(r, zn, rvvoo, rvovo, No, s.Nv, &f, &copies);
    } else if (singles()) {
      ccsd_response_residual_r(r, zn, No, s.Nv);
    } else {
      ccd_response_residual_r(r, zn, No, s.Nv, flag());
    }
    if (r.Rvvvv.empty()) {
      cc_closed_names l = r;
      l.Tvvoo = zn.Zvvoo, l.Tnnoo = zn.Znnoo, l.Gnnoo = zn.Ynnoo;
      cc_ladder_ao_r(l, s.Nv + No + Nc, Nc, No, s.Nv);
    }
    amplitudes g = s.get("ci.Gvo", "ci.Gvvoo");
    if (!singles()) g.t1.assign(g.t1.size(), 0.0);
    return axpy(g, -s.dot(t, V()), z);
  }
  // J_Omega X at T.
  amplitudes jacobian(const amplitudes& t, const amplitudes& x) const {
    return derivative([&](double h) { return omega(axpy(t, h, x)); }, 0.05);
  }
};

const char* label(method m) {
  return m == method::ccd ? "CCD" : m == method::ccd_noncanonical ? "CCD flag 1" : "CCSD";
}

TEST_F(store_test, ResponseResidualsAreTheTransposedJacobian) {
  for (const basis_case& bc : {sto3g, ccpvdz}) {
    SCOPED_TRACE(bc.basis);
    testing::water_closed_records(bc.basis, bc.N, bc.Nv);
    const space s{bc.Nv};
    work_records(s);
    // F != 0 and full, non-diagonal Fock blocks.
    put_record(s.vo("ci.Fvo"), testing::random_values(No * bc.Nv, 11, 0.05));
    vec foo = testing::random_values(No * No, 12, 0.05),
        fvv = testing::random_values(bc.Nv * bc.Nv, 13, 0.05);
    const vec eo = gather_record({"ci.eo", 1, No, 1, 0, 1}),
              ev = gather_record({"ci.ev", 1, bc.Nv, 1, 0, 1});
    for (int i = 0; i < No; ++i)
      for (int j = 0; j < i; ++j) foo[j * No + i] = foo[i * No + j];
    for (int a = 0; a < bc.Nv; ++a)
      for (int b = 0; b < a; ++b) fvv[b * bc.Nv + a] = fvv[a * bc.Nv + b];
    for (int i = 0; i < No; ++i) foo[i * No + i] += eo[i];
    for (int a = 0; a < bc.Nv; ++a) fvv[a * bc.Nv + a] += ev[a];
    put_record({"ci.Foo", No, No, 1, 0, 1}, foo);
    put_record({"ci.Fvv", bc.Nv, bc.Nv, 1, 0, 1}, fvv);

    struct row {
      method m;
      bool ao, held = false, gathered = true;
    } rows[] = {{method::ccd, false},
                {method::ccd, true},
                {method::ccd_noncanonical, false},
                {method::ccsd, false},
                {method::ccsd, true},
                {method::ccsd, false, true},
                {method::ccsd, true, true},
                {method::ccsd, false, true, false}};
    for (const row& w : rows) {
      SCOPED_TRACE(std::string(label(w.m)) + (w.ao ? ", AO ladder" : ", stored ladder") +
                   (w.held ? ", intermediates of T held" : "") +
                   (w.held && !w.gathered ? ", read from their records" : ""));
      const problem p{s, w.m, w.ao ? ao_names() : cc_closed_names{}, w.held, w.gathered};
      const amplitudes t = s.random(21, 0.1, p.singles()), x = s.random(31, 0.2, p.singles()),
                       z = s.random(41, 0.2, p.singles());
      const double lhs = s.dot(p.response(t, z), x), rhs = s.dot(z, p.jacobian(t, x));
      EXPECT_GT(std::abs(rhs), 1e-3);
      EXPECT_NEAR(lhs, rhs, 1e-9 * std::abs(rhs));
    }
  }
}

// Solves the amplitudes and the multipliers of CCD or CCSD on water/STO-3G; the Lagrangian
// <T|V> + <Z|Omega(T)> is stationary in T.
TEST_F(store_test, ResponseSolversMakeTheLagrangianStationary) {
  testing::cross_run cross("cc_response_solvers");
  const auto p_singles = [](method m) { return m == method::ccsd; };
  const space s{sto3g.Nv};
  cc_closed_counts c;
  c.N = sto3g.N, c.Nc = Nc, c.No = No, c.Nv = s.Nv, c.n = 80, c.k = 5, c.tau = 1e-11;
  for (const method m : {method::ccd, method::ccsd}) {
    SCOPED_TRACE(label(m));
    testing::water_closed_records();
    alloc_dist_record("ci.Zvo", s.Nv, No, 1, 0, 1);
    const cc_closed_names r;
    double E = 0;
    std::string text;
    cc_iteration_result out;
    const cc_response_names zn;
    if (m == method::ccd) {
      testing::capture_stdout([&] { ccd_solve_r(r, c, 0.0, &E); });
      text = testing::capture_stdout([&] { out = ccd_response_solve_r(r, zn, c); });
      if (mp_master()) {
        EXPECT_NE(text.find("\n\n E1(CCD):\n No= 4, Nv=  2, Nvvoo=       64\n it.  0: G ="),
                  std::string::npos)
            << text;
      }
    } else {
      testing::capture_stdout([&] { ccsd_solve_r(r, c, 0.0, &E); });
      text = testing::capture_stdout([&] { out = ccsd_response_solve_r(r, zn, c, 0); });
      if (mp_master()) {
        EXPECT_NE(
            text.find("\n\n E1(CCSD):\n No= 4, Nv=  2, Nvo=    8, Nvvoo=       64\n it.  0: G ="),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("CCSD Response"), std::string::npos) << text;
      }
    }
    EXPECT_TRUE(out.converged);
    EXPECT_EQ(text.find("no convergence"), std::string::npos);
    EXPECT_EQ(text.find("E(2)"), std::string::npos);
    // The same iteration lines and multipliers on every process count.
    if (mp_master()) cross.check(std::string(label(m)) + "_lines", iteration_norms(text), 1e-10);
    // Work records freed: the store's newest record is again the multipliers'.
    const amplitudes t = s.get("ci.Tvo", "ci.Tvvoo"), z = s.get("ci.Zvo", "ci.Zvvoo");
    EXPECT_GT(testing::max_abs(z.t2), 1e-3);
    if (mp_master()) {
      cross.check(std::string(label(m)) + "_Z2", z.t2, 1e-10);
      if (p_singles(m)) cross.check(std::string(label(m)) + "_Z1", z.t1, 1e-10);
    }
    // Work records for the Jacobian (after the solvers, which create and free their own).
    work_records(s);
    const problem p{s, m, r};
    const amplitudes x = s.random(51, 0.2, p.singles());
    const double vx = s.dot(p.V(), x), zjx = s.dot(z, p.jacobian(t, x));
    EXPECT_GT(std::abs(vx), 1e-3);
    EXPECT_NEAR(vx + zjx, 0.0, 1e-8 * std::abs(vx));
  }
}

// E1(CCSD) from start 0 and start 1 with Y = (F, R), and on the AO ladder, reach the same Z;
// the iteration limit 1 prints one line and " no convergence!".
TEST_F(store_test, CcsdResponseStartsAndLadders) {
  const space s{sto3g.Nv};
  cc_closed_counts c;
  c.N = sto3g.N, c.Nc = Nc, c.No = No, c.Nv = s.Nv, c.n = 80, c.k = 5, c.tau = 1e-11;
  testing::water_closed_records();
  alloc_dist_record("ci.Zvo", s.Nv, No, 1, 0, 1);
  double E = 0;
  testing::capture_stdout([&] { ccsd_solve_r({}, c, 0.0, &E); });
  const cc_response_names zn;
  cc_iteration_result o0, o1, oa;
  testing::capture_stdout([&] { o0 = ccsd_response_solve_r({}, zn, c, 0); });
  const amplitudes z0 = s.get("ci.Zvo", "ci.Zvvoo");
  testing::capture_stdout([&] { o1 = ccsd_response_solve_r({}, zn, c, 1); });
  const amplitudes z1 = s.get("ci.Zvo", "ci.Zvvoo");
  testing::capture_stdout([&] { oa = ccsd_response_solve_r(ao_names(), zn, c, 0); });
  const amplitudes za = s.get("ci.Zvo", "ci.Zvvoo");
  EXPECT_TRUE(o0.converged && o1.converged && oa.converged);
  EXPECT_LT(testing::max_difference(z0.t1, z1.t1), 1e-8);
  EXPECT_LT(testing::max_difference(z0.t2, z1.t2), 1e-8);
  EXPECT_LT(testing::max_difference(z0.t1, za.t1), 1e-10);
  EXPECT_LT(testing::max_difference(z0.t2, za.t2), 1e-10);

  // A threshold met in pass 0: one line, no DIIS, no " no convergence!", Z the start.
  c.tau = 1e3;
  const std::string text0 = testing::capture_stdout([&] { ccsd_response_solve_r({}, zn, c, 1); });
  if (mp_master()) {
    EXPECT_EQ(iteration_norms(text0).size(), 1u) << text0;
    EXPECT_EQ(text0.find(" diis:"), std::string::npos) << text0;
    EXPECT_EQ(text0.find(" no convergence!"), std::string::npos) << text0;
  }
  c.tau = 1e-11;
  // One pass: start 0 is T / (1 + <T|T>), one line, no DIIS, " no convergence!".
  const amplitudes t = s.get("ci.Tvo", "ci.Tvvoo");
  c.n = 1;
  const std::string text1 = testing::capture_stdout([&] { ccsd_response_solve_r({}, zn, c, 0); });
  const amplitudes zs = s.get("ci.Zvo", "ci.Zvvoo");
  const double x = 1 / (1 + s.dot(t, t));
  for (std::size_t k = 0; k < t.t2.size(); ++k) EXPECT_NEAR(zs.t2[k], x * t.t2[k], 1e-15);
  for (std::size_t k = 0; k < t.t1.size(); ++k) EXPECT_NEAR(zs.t1[k], x * t.t1[k], 1e-15);
  if (mp_master()) {
    EXPECT_NE(text1.find(" it.  0: G ="), std::string::npos) << text1;
    EXPECT_EQ(text1.find(" it.  1:"), std::string::npos) << text1;
    EXPECT_EQ(text1.find(" diis:"), std::string::npos) << text1;
    EXPECT_NE(text1.find(" no convergence!"), std::string::npos) << text1;
  }
}

// CCD4S: Tvo holds the first-order singles G1 / (e_i - e_a) of the converged CCD doubles, the
// energy is <T1|G1> = 2 sum G1^2 / (e_i - e_a), and the doubles term Y2 is its derivative in T2:
// <Y2|X> = dE/dT2 X (E is quadratic in T2, so the central difference is exact).
TEST_F(store_test, Ccd4sSinglesAndTheirDoublesTerm) {
  const space s{sto3g.Nv};
  const int Nv = s.Nv;
  cc_closed_counts c;
  c.N = sto3g.N, c.Nc = Nc, c.No = No, c.Nv = Nv, c.n = 80, c.k = 5, c.tau = 1e-11;
  testing::water_closed_records();
  alloc_dist_record("ci.Yvvoo", Nv, Nv, No, No, 1);
  double E = 0;
  testing::capture_stdout([&] { ccd_solve_r({}, c, 0.0, &E); });
  const cc_response_names zn;
  double e1 = 0;
  ccd4s_singles_term_r({}, zn, No, Nv, e1);
  const vec t1 = gather_record(s.vo("ci.Tvo")), y2 = gather_record(s.vvoo("ci.Yvvoo"));
  const vec eo = gather_record({"ci.eo", 1, No, 1, 0, 1}),
            ev = gather_record({"ci.ev", 1, Nv, 1, 0, 1});
  double e1_of_t1 = 0;
  for (int i = 0; i < No; ++i)
    for (int a = 0; a < Nv; ++a) e1_of_t1 += 2 * t1[i * Nv + a] * t1[i * Nv + a] * (eo[i] - ev[a]);
  EXPECT_GT(testing::max_abs(t1), 1e-4);
  if (mp_master()) {
    EXPECT_LT(e1, -1e-6);
    EXPECT_NEAR(e1, e1_of_t1, 1e-14);
  }
  // Y2 is the gradient of E(4)1 with respect to the doubles.
  const vec t2 = gather_record(s.vvoo("ci.Tvvoo"));
  const amplitudes x = s.random(61, 0.2, false);
  const auto e1_at = [&](double h) {
    vec t = t2;
    for (std::size_t k = 0; k < t.size(); ++k) t[k] += h * x.t2[k];
    put_record(s.vvoo("ci.Tvvoo"), t);
    double e = 0;
    ccd4s_singles_term_r({}, zn, No, Nv, e);
    mp_bcast(&e, 1);
    return e;
  };
  const double h = 1e-2, de = (e1_at(h) - e1_at(-h)) / (2 * h);
  const double yx = s.dot(amplitudes{vec(No * Nv, 0.0), y2}, x);
  EXPECT_GT(std::abs(yx), 1e-5);
  EXPECT_NEAR(yx, de, 1e-10 * std::abs(de) + 1e-14);
}

// cc_singles_density_terms_r: flag 0 overwrites the four blocks whatever they held, flag 1 adds;
// the full one-particle blocks have the diagonal ones on their diagonals.
TEST_F(store_test, SinglesDensityTermsOverwriteOrAdd) {
  const space s{sto3g.Nv};
  const int Nv = s.Nv;
  testing::water_closed_records();
  const amplitudes t = s.random(71, 0.2);
  s.put("ci.Tvo", "ci.Tvvoo", t);
  const test_record blocks[2][4] = {{{"D.o", 1, No, 1, 0, 1},
                                     {"D.v", 1, Nv, 1, 0, 1},
                                     {"P.vooo", Nv, No, No, No, 1},
                                     {"P.vvvo", Nv, Nv, Nv, No, 1}},
                                    {{"D.oo", No, No, 1, 0, 1},
                                     {"D.vv", Nv, Nv, 1, 0, 1},
                                     {"P.vooo", Nv, No, No, No, 1},
                                     {"P.vvvo", Nv, Nv, Nv, No, 1}}};
  for (int noncanonical : {0, 1}) {
    SCOPED_TRACE(noncanonical);
    const auto& b = blocks[noncanonical];
    cc_density_names d;
    d.Doo = b[0].name, d.Dvv = b[1].name, d.Pvooo = b[2].name, d.Pvvvo = b[3].name;
    const auto run = [&](unsigned seed, int accumulate) {
      std::vector<vec> before, after;
      for (const test_record& r : b) {
        before.push_back(testing::random_values(r.global_size(), seed++, 1.0));
        put_record(r, before.back());
      }
      cc_singles_density_terms_r(d, {}, No, Nv, noncanonical, accumulate);
      for (const test_record& r : b) after.push_back(gather_record(r));
      return std::pair{before, after};
    };
    const auto [q0, a0] = run(81, 0);
    const auto [q1, a1] = run(91, 0);
    const auto [q2, a2] = run(81, 1);
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(b[k].name);
      EXPECT_GT(testing::max_abs(a0[k]), 1e-3);
      EXPECT_EQ(testing::max_difference(a0[k], a1[k]), 0.0);
      vec sum = q2[k];
      for (std::size_t e = 0; e < sum.size(); ++e) sum[e] += a0[k][e];
      EXPECT_LT(testing::max_difference(a2[k], sum), 1e-14);
    }
    // D_i = -2 sum_a t_ia^2, D_a = 2 sum_i t_ia^2, on the diagonals of the full blocks.
    for (int i = 0; i < No; ++i) {
      double x = 0;
      for (int a = 0; a < Nv; ++a) x -= 2 * t.t1[i * Nv + a] * t.t1[i * Nv + a];
      EXPECT_NEAR(a0[0][noncanonical ? i * No + i : i], x, 1e-15);
    }
    for (int a = 0; a < Nv; ++a) {
      double x = 0;
      for (int i = 0; i < No; ++i) x += 2 * t.t1[i * Nv + a] * t.t1[i * Nv + a];
      EXPECT_NEAR(a0[1][noncanonical ? a * Nv + a : a], x, 1e-15);
    }
  }
}

// The CID density blocks are the derivatives of the CID energy (variational) with respect to the
// integral records they pair with and to the orbital energies: sum D P = dE/dh along a random P
// with the record's symmetry (central differences with a Richardson step). Without a vvvv record
// the all-virtual block is not written.
TEST_F(store_test, CidDensityIsTheEnergyDerivative) {
  const space s{sto3g.Nv};
  const int Nv = s.Nv;
  cc_closed_counts c;
  c.N = sto3g.N, c.Nc = Nc, c.No = No, c.Nv = Nv, c.n = 200, c.k = 8, c.tau = 1e-12;
  testing::water_closed_records();
  const auto energy = [&] {
    double E = 0;
    testing::capture_stdout([&] { cid_solve_r_v4({}, c, 0.0, &E); });
    mp_bcast(&E, 1);
    return E;
  };
  // Random perturbations with the symmetry of each record.
  const auto oooo = [&](int n, unsigned seed) { // record [s][q][r][p] = (p q|r s), 8-fold
    const vec g = testing::random_values(std::size_t(n) * n * n * n, seed, 1.0);
    const auto at = [n](int p, int q, int r, int t) {
      return ((std::size_t(t) * n + q) * n + r) * n + p;
    };
    vec out(g.size());
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        for (int r = 0; r < n; ++r)
          for (int t = 0; t < n; ++t) {
            double x = 0;
            for (auto [a, b, cc, dd] : {std::array{p, q, r, t},
                                        {q, p, r, t},
                                        {p, q, t, r},
                                        {q, p, t, r},
                                        {r, t, p, q},
                                        {t, r, p, q},
                                        {r, t, q, p},
                                        {t, r, q, p}})
              x += g[at(a, b, cc, dd)];
            out[at(p, q, r, t)] = x / 8;
          }
    return out;
  };
  const auto rvovo = [&](unsigned seed) { // [j][i][a][b] = (b a|i j)
    vec g = testing::random_values(s.n2(), seed, 1.0), out(g.size());
    for (int j = 0; j < No; ++j)
      for (int i = 0; i < No; ++i)
        for (int a = 0; a < Nv; ++a)
          for (int b = 0; b < Nv; ++b)
            out[s.at(j, i, a, b)] = (g[s.at(j, i, a, b)] + g[s.at(j, i, b, a)] +
                                     g[s.at(i, j, a, b)] + g[s.at(i, j, b, a)]) /
                                    4;
    return out;
  };
  const auto rvvoo = [&](unsigned seed) { // [j][i][a][b] = (b i|a j)
    vec g = testing::random_values(s.n2(), seed, 1.0);
    s.symmetrize_pairs(g);
    return g;
  };
  struct block {
    test_record integral;
    const char* density;
    vec P;
  };
  std::vector<block> list = {
      {{"ci.Roooo", No, No, No, No, 1}, "D.oooo", oooo(No, 101)},
      {s.vvoo("ci.Rvvoo"), "D.vvoo", rvvoo(102)},
      {s.vvoo("ci.Rvovo"), "D.ring", rvovo(103)},
      {{"ci.Rvvvv", Nv, Nv, Nv, Nv, 1}, "D.vvvv", oooo(Nv, 104)},
      {{"ci.eo", 1, No, 1, 0, 1}, "D.o", testing::random_values(No, 105, 1.0)},
      {{"ci.ev", 1, Nv, 1, 0, 1}, "D.v", testing::random_values(Nv, 106, 1.0)}};
  std::vector<double> derivatives;
  for (const block& b : list) {
    const vec base = gather_record(b.integral);
    const auto E_at = [&](double h) {
      vec x = base;
      for (std::size_t k = 0; k < x.size(); ++k) x[k] += h * b.P[k];
      put_record(b.integral, x);
      return energy();
    };
    const double h = 2e-3, d1 = (E_at(h) - E_at(-h)) / (2 * h),
                 d2 = (E_at(h / 2) - E_at(-h / 2)) / h;
    derivatives.push_back((4 * d2 - d1) / 3);
    put_record(b.integral, base);
  }
  energy();
  for (const block& b : list)
    alloc_dist_record(b.density, b.integral.P, b.integral.Q, b.integral.B, b.integral.R, 1);
  alloc_dist_record("D.oo", No, No, 1, 0, 1);
  alloc_dist_record("D.vv", Nv, Nv, 1, 0, 1);
  cc_density_names d;
  d.Doo = "D.o", d.Dvv = "D.v", d.Doooo = "D.oooo", d.D2 = "D.vvoo", d.Dring = "D.ring",
  d.Dvvvv = "D.vvvv";
  cid_density_r(d, "ci.Tvvoo", No, Nv, 0);
  for (std::size_t k = 0; k < list.size(); ++k) {
    SCOPED_TRACE(list[k].density);
    test_record r = list[k].integral;
    r.name = list[k].density;
    const vec D = gather_record(r);
    double x = 0;
    for (std::size_t e = 0; e < D.size(); ++e) x += D[e] * list[k].P[e];
    EXPECT_GT(std::abs(derivatives[k]), 1e-5);
    EXPECT_NEAR(x, derivatives[k], 1e-8 * std::abs(derivatives[k]));
  }
  // The full one-particle blocks have the diagonal ones on their diagonals; without a vvvv record
  // the all-virtual block keeps what it held.
  const vec o = gather_record({"D.o", 1, No, 1, 0, 1}), v = gather_record({"D.v", 1, Nv, 1, 0, 1});
  put_record({"D.vvvv", Nv, Nv, Nv, Nv, 1}, vec(Nv * Nv * Nv * Nv, 3.0));
  d.Doo = "D.oo", d.Dvv = "D.vv", d.Dvvvv = {};
  cid_density_r(d, "ci.Tvvoo", No, Nv, 1);
  const vec oo = gather_record({"D.oo", No, No, 1, 0, 1}),
            vv = gather_record({"D.vv", Nv, Nv, 1, 0, 1});
  for (int i = 0; i < No; ++i) EXPECT_NEAR(oo[i * No + i], o[i], 1e-15);
  for (int a = 0; a < Nv; ++a) EXPECT_NEAR(vv[a * Nv + a], v[a], 1e-15);
  EXPECT_EQ(testing::max_difference(gather_record({"D.vvvv", Nv, Nv, Nv, Nv, 1}),
                                    vec(Nv * Nv * Nv * Nv, 3.0)),
            0.0);
}

} // namespace
} // namespace molvane
