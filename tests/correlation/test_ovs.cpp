// MP2 and CID in an optimised virtual space on water/cc-pVDZ (frozen O 1s, Nact = 7: two active
// virtual orbitals, 17 others): the gradient against central differences of the active-space energy
// along random u-v rotations, the Hessian product against differences of the gradient at fixed
// amplitudes, the energy of the converged orbitals stationary along random rotations, and the
// preconditioner's floor. On 1, 2 and 3 processes.
#include "correlation/stored_doubles/ovs.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class OptimisedVirtualSpace : public store_test {};

constexpr int Nc = 1, No = 4, Nact = 7;

ovs_args water_args(int n) {
  ovs_args a;
  a.n = n, a.Nc = Nc, a.No = No, a.Nact = Nact, a.threshold = 1e-9;
  return a;
}

void put(const char* name, const vec& v) {
  if (mp_master()) dic_write(name, 0, v.data(), 8 * i64(v.size()));
}
vec get(const char* name, std::size_t count) {
  vec v(count, 0.0);
  if (mp_master()) dic_read(name, 0, v.data(), 8 * i64(count));
  return v;
}

// The Hessian product HX against the central difference (G+ - G-) / 2d, to 1e-6 of its largest
// element (which must not vanish).
void expect_difference(const vec& HX, const vec& Gp, const vec& Gm, double d) {
  double worst = 0, norm = 0;
  for (std::size_t k = 0; k < HX.size(); ++k) {
    worst = std::max(worst, std::abs((Gp[k] - Gm[k]) / (2 * d) - HX[k]));
    norm = std::max(norm, std::abs(HX[k]));
  }
  EXPECT_GT(norm, 1e-3);
  EXPECT_LT(worst, 1e-6 * norm);
}

// E2 of the orbitals C0 rotated by t X (re-semicanonicalised); C0 restored afterwards.
double energy_along(const ovs_args& a, const vec& C0, const vec& X, double t) {
  vec x = X;
  for (double& e : x) e *= t;
  put("Xuv", x);
  ovs_rotate("Xuv", a.C, a.n, Nc + No, Nact - Nc - No);
  const double e = ovs_mp2_energy(a);
  put("Ca", C0);
  return e;
}

TEST_F(OptimisedVirtualSpace, GradientHessianAndStationaryEnergy) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n(), Nva = Nact - Nc - No, Nu = n - Nact;
  const i64 NR = i64{Nu} * Nva, nn = i64{n} * n;
  const ovs_args a = water_args(n);
  if (mp_master()) {
    dic_alloc("ovs.test.D", 8 * packed_size(Nact));
    dic_alloc("Xuv", 8 * NR);
    dic_alloc("Guv", 8 * NR);
    dic_alloc("X1uv", 8 * NR);
    dic_alloc("Y1uv", 8 * NR);
  }
  ovs_prepare(a, false);
  ovs_mp2_energy(a); // semicanonical blocks
  const vec C0 = get("Ca", std::size_t(nn));
  const double E0 = ovs_mp2_energy(a);
  ovs_cycle_densities(a, "ovs.test.D");
  ovs_cycle_gradient(a, "ovs.test.D", "Guv");
  const vec G = get("Guv", std::size_t(NR));
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  vec X(static_cast<std::size_t>(NR));
  for (double& x : X) x = u(gen);
  put("X1uv", X);
  ovs_cycle_hessian_product(a, "ovs.test.D", 0);
  const vec HX = get("Y1uv", std::size_t(NR));

  // dE/dt = 2 <G|X>, against the central difference of the re-optimised energy.
  const double d = 1e-4;
  const double slope = (energy_along(a, C0, X, d) - energy_along(a, C0, X, -d)) / (2 * d);
  double gx = 0;
  for (i64 k = 0; k < NR; ++k) gx += G[std::size_t(k)] * X[std::size_t(k)];
  if (mp_master()) {
    EXPECT_LT(E0, 0.0);
    EXPECT_GT(std::abs(gx), 1e-4); // HF orbitals are far from stationary
    EXPECT_NEAR(2 * gx, slope, 1e-6 * std::abs(slope));
  }

  // The Hessian product: the derivative of G with T, P and D kept (no re-semicanonicalisation,
  // no new amplitudes) along X.
  vec Gp, Gm;
  for (const double t : {d, -d}) {
    vec x = X;
    for (double& e : x) e *= t;
    put("Xuv", x);
    ovs_rotate("Xuv", a.C, n, Nc + No, Nva);
    ovs_cycle_gradient(a, "ovs.test.D", "Guv");
    (t > 0 ? Gp : Gm) = get("Guv", std::size_t(NR));
    put("Ca", C0);
  }
  if (mp_master()) expect_difference(HX, Gp, Gm, d);
  ovs_release();
  if (mp_master())
    for (const char* name : {"Y1uv", "X1uv", "Guv", "Xuv", "ovs.test.D"}) dic_free(name);

  // The driver's converged orbitals: the energy is stationary along random rotations (below
  // the threshold on |G|).
  double energy = ref.energy;
  const std::string out = node0_output([&] { omp2_run(a, &energy); });
  if (mp_master()) {
    EXPECT_NE(out.find(" converged!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\n Second-Order Correlation Energy with Optimized Virtual Space:\n"
                       " Nc=  1, Noa=  4, Nob=  4, Nva=   2, Nvb=   2, NT= 64\n"),
              std::string::npos);
  }
  if (mp_master()) dic_alloc("Xuv", 8 * NR);
  ovs_prepare(a, false);
  const vec C1 = get("Ca", std::size_t(nn));
  const double Emin = ovs_mp2_energy(a);
  if (mp_master()) {
    EXPECT_NEAR(energy - ref.energy, Emin, 1e-10);
  }
  for (int trial = 0; trial < 2; ++trial) {
    for (double& x : X) x = u(gen);
    // Steps of 1e-3 and 2e-3 with the O(step^2) error of the central difference removed.
    const double dd = 1e-3;
    const double s = (8 * (energy_along(a, C1, X, dd) - energy_along(a, C1, X, -dd)) -
                      (energy_along(a, C1, X, 2 * dd) - energy_along(a, C1, X, -2 * dd))) /
                     (12 * dd);
    if (mp_master()) {
      EXPECT_LT(std::abs(s), a.threshold) << "trial " << trial;
    }
  }
  ovs_release();
  if (mp_master()) dic_free("Xuv");
}

// The preconditioner: 0.25 / (d_v (s + e_u - e_v)) with the density floored at 1e-4.
TEST_F(OptimisedVirtualSpace, PreconditionerFloorsTheDensity) {
  const int n = 5, Nf = 2, Nva = 2, Nu = 1;
  const vec e = {-1.0, -0.5, 0.1, 0.2, 1.2};
  vec D(static_cast<std::size_t>(packed_size(Nf + Nva)), 0.0);
  D[std::size_t(packed_slot(2, 2))] = 0.02; // first active virtual
  D[std::size_t(packed_slot(3, 3))] = 0.0;  // second: no amplitude reaches it
  if (mp_master()) {
    dic_alloc("pc.e", 8 * n);
    dic_alloc("pc.D", 8 * i64(D.size()));
    dic_alloc("pc.A", 8 * Nu * Nva);
  }
  put("pc.e", e);
  put("pc.D", D);
  ovs_preconditioner("pc.A", "pc.e", "pc.D", n, Nf, Nva);
  if (mp_master()) {
    const vec A = get("pc.A", Nu * Nva);
    // The gap e_u - e_v,last = 1.0 needs no shift.
    EXPECT_NEAR(A[0], 0.25 / (0.02 * (1.2 - 0.1)), 1e-12);
    EXPECT_NEAR(A[1], 0.25 / (1e-4 * (1.2 - 0.2)), 1e-9);
    EXPECT_TRUE(std::isfinite(A[1]));
    for (const char* name : {"pc.A", "pc.D", "pc.e"}) dic_free(name);
  }
}

// OCID: the gradient of the CID energy of the v space against central differences of that energy
// (the CI converged anew at every point), the Hessian product against differences of the
// gradient at the fixed amplitudes.
TEST_F(OptimisedVirtualSpace, CidGradientAndHessian) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n(), Nva = Nact - Nc - No, Nu = n - Nact;
  const i64 NR = i64{Nu} * Nva, nn = i64{n} * n;
  ovs_args a = water_args(n);
  a.threshold = 1e-11;
  if (mp_master()) {
    dic_alloc("Xuv", 8 * NR);
    dic_alloc("Guv", 8 * NR);
    dic_alloc("X1uv", 8 * NR);
    dic_alloc("Y1uv", 8 * NR);
  }
  std::string out;
  out += node0_output([&] { ocid_prepare(a); });
  double tt = 0;
  const vec C0 = get("Ca", std::size_t(nn));
  const auto energy = [&](const vec& X, double t) {
    vec x = X;
    for (double& e : x) e *= t;
    put("Xuv", x);
    ovs_rotate("Xuv", a.C, n, Nc + No, Nva);
    double E = 0;
    out += node0_output([&] { E = ocid_solve(a, 60, true).E; });
    put("Ca", C0);
    mp_bcast(&E, 1);
    return E;
  };
  out += node0_output([&] { tt = ocid_solve(a, 60, true).tt; });
  const vec Cs = get("Ca", std::size_t(nn)); // semicanonical
  ocid_cycle_gradient(a, tt, "Guv");
  const vec G = get("Guv", std::size_t(NR));
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> u(-1, 1);
  vec X(static_cast<std::size_t>(NR));
  for (double& x : X) x = u(gen);
  put("X1uv", X);
  ocid_cycle_hessian_product(a, tt, 0);
  const vec HX = get("Y1uv", std::size_t(NR));
  // Differences of the gradient at the fixed amplitudes.
  vec Gp, Gm;
  const double d = 1e-4;
  for (const double t : {d, -d}) {
    vec x = X;
    for (double& e : x) e *= t;
    put("Xuv", x);
    ovs_rotate("Xuv", a.C, n, Nc + No, Nva);
    ocid_cycle_gradient(a, tt, "Guv");
    (t > 0 ? Gp : Gm) = get("Guv", std::size_t(NR));
    put("Ca", Cs);
  }
  const double slope = (energy(X, d) - energy(X, -d)) / (2 * d);
  if (mp_master()) {
    double gx = 0;
    for (i64 k = 0; k < NR; ++k) gx += G[std::size_t(k)] * X[std::size_t(k)];
    EXPECT_GT(std::abs(gx), 1e-4);
    EXPECT_NEAR(2 * gx, slope, 1e-6 * std::abs(slope)) << out.substr(0, 3000);
    expect_difference(HX, Gp, Gm, d);
  }
  ocid_release();
  if (mp_master())
    for (const char* name : {"Y1uv", "X1uv", "Guv", "Xuv"}) dic_free(name);

  // The driver's final orbitals: the CID energy is stationary along a random rotation (the
  // cycles converge linearly; after the 16 of the driver |G| is some 1e-8, and the slope at the
  // Hartree-Fock orbitals above was some 4e-3).
  a.threshold = 1e-9;
  double total = ref.energy;
  const std::string run = node0_output([&] { ocid_run(a, 60, &total); });
  if (mp_master()) {
    EXPECT_NE(run.find(" Cycle    15: g = "), std::string::npos) << run;
    dic_alloc("Xuv", 8 * NR);
  }
  out.clear();
  ocid_prepare(a);
  const vec C1 = get("Ca", std::size_t(nn));
  for (double& x : X) x = u(gen);
  const double dd = 1e-3;
  const auto e_at = [&](double t) {
    vec x = X;
    for (double& e : x) e *= t;
    put("Xuv", x);
    ovs_rotate("Xuv", a.C, n, Nc + No, Nva);
    double E = 0;
    out += node0_output([&] { E = ocid_solve(a, 60, true).E; });
    put("Ca", C1);
    return E;
  };
  const double s = (8 * (e_at(dd) - e_at(-dd)) - (e_at(2 * dd) - e_at(-2 * dd))) / (12 * dd);
  if (mp_master()) {
    EXPECT_LT(std::abs(s), 1e-7);
  }
  ocid_release();
  if (mp_master()) dic_free("Xuv");
}

} // namespace
} // namespace molvane
