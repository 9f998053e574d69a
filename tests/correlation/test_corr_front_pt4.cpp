// The PT4 front end with a potential that does not vanish (the fitted VGGA model of
// model_potential_support.h) on water/STO-3G (frozen O 1s, No = 4, Nv = 2), in process after the
// Hartree-Fock SCF, against an independent construction: the orbitals made semicanonical here
// (occupied block in F + V, virtual block in F, dense eigenvectors), the integrals transformed
// densely, the Hamiltonian over every determinant of the six correlated orbitals (225) by second
// quantisation and Rayleigh-Schrodinger perturbation theory to fourth order with
// H0 = sum_p e_p n_p, the e_p the eigenvalues of those blocks. The printed E(2), E(3), E(4) and
// the correlation energy "Ec" are those orders, with the AO ladder and with the stored all-virtual
// integrals; the rotation is not trivial; "Ca" and "ea" stay the SCF's. On 1, 2 and 3 processes.
#include "chem/records.h"
#include "correlation/amplitudes/corr_front_pt4.h"
#include "dft/xc_integration/xc_model_drivers.h"
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_blocks.h"
#include "tests/correlation/corr_settings_support.h"
#include "tests/correlation/model_potential_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

constexpr int Nc = testing::water_Nc, No = testing::water_No, Nv = testing::water_Nv,
              N = testing::water_N;

class CorrFrontPt4 : public testing::store_test {};

// The records the dispatcher leaves for a closed-shell PT4SDTQ energy of water, and the
// results the front end writes (they exist before any method runs).
void settings_records(int v4) {
  corr_settings s;
  s.keyword = "PT4SDTQ", s.natom = 3, s.nbasis = N, s.na = s.nb = Nc + No, s.ncore = Nc;
  s.conv[0] = s.conv[1] = 1e-9, s.ci_niter = 50, s.ci_ndiis[0] = s.ci_ndiis[1] = 5;
  s.ci_v4 = v4;
  const std::int32_t first[1] = {0};
  testing::put_corr_settings(s, first);
  if (!mp_master()) return;
  dic_put(rec::escf, -75.0);
  dic_put(rec::energy, 0.0);
  dic_put(rec::e_c, 0.0);
}

// The value after `label` on the printed line that starts with it.
double printed(const std::string& out, const std::string& label) {
  const std::size_t at = out.find("\n" + label);
  if (at == std::string::npos) return NAN;
  return std::stod(out.substr(at + 1 + label.size()));
}

// Orbitals first .. first + count - 1 of C (row p = orbital p) rotated to diagonalise the packed
// AO matrix M; their eigenvalues into e.
void semicanonical(vec& C, vec& e, const vec& M, int first, int count) {
  vec f(packed_size(count)), U(std::size_t(count) * count), w(count);
  for (int r = 0; r < count; ++r)
    for (int s = 0; s <= r; ++s)
      f[packed_slot(r, s)] = testing::packed_bilinear(M, &C[std::size_t(first + r) * N],
                                                      &C[std::size_t(first + s) * N], N);
  eigen_serial(f.data(), U.data(), w.data(), count);
  vec rotated(std::size_t(count) * N, 0.0);
  for (int r = 0; r < count; ++r) {
    for (int s = 0; s < count; ++s)
      for (int mu = 0; mu < N; ++mu)
        rotated[std::size_t(r) * N + mu] += U[std::size_t(r) * count + s] * C[(first + s) * N + mu];
    e[first + r] = w[r];
  }
  std::copy(rotated.begin(), rotated.end(), C.begin() + std::size_t(first) * N);
}

// (pq|rs) over the orbitals C (row p = orbital p) from the dense AO tensor.
eri_store_test::tensor mo_integrals(const eri_store_test::tensor& ao, const vec& C) {
  eri_store_test::tensor a = ao, b;
  b.n = N;
  b.v.assign(a.v.size(), 0.0);
  // Four quarter steps, each transforming the first index and moving it last.
  for (int step = 0; step < 4; ++step) {
    std::fill(b.v.begin(), b.v.end(), 0.0);
    for (int p = 0; p < N; ++p)
      for (int mu = 0; mu < N; ++mu) {
        const double c = C[std::size_t(p) * N + mu];
        for (int q = 0; q < N; ++q)
          for (int r = 0; r < N; ++r)
            for (int s = 0; s < N; ++s) b.at(q, r, s, p) += c * a.at(mu, q, r, s);
      }
    std::swap(a, b);
  }
  return a;
}

// Rayleigh-Schrodinger E(2), E(3), E(4) of the closed-shell reference over every determinant of
// the M = N - Nc correlated orbitals (No doubly occupied in the reference), the core folded into
// the one-electron operator; H0 = sum over occupied spin orbitals of e.
std::array<double, 3> rayleigh_schrodinger(const vec& h_mo, const eri_store_test::tensor& g,
                                           const vec& e) {
  constexpr int M = N - Nc;
  // Spin orbital k: spatial k % M (shifted by Nc), alpha for k < M.
  std::vector<std::uint32_t> dets;
  std::map<std::uint32_t, int> index;
  for (std::uint32_t a = 0; a < (1u << M); ++a)
    for (std::uint32_t b = 0; b < (1u << M); ++b)
      if (std::popcount(a) == No && std::popcount(b) == No) {
        index[a | (b << M)] = int(dets.size());
        dets.push_back(a | (b << M));
      }
  const int D = int(dets.size());
  const auto h1 = [&](int p, int q) {
    double v = h_mo[std::size_t(p) * N + q];
    for (int c = 0; c < Nc; ++c) v += 2 * g.at(p, q, c, c) - g.at(p, c, c, q);
    return v;
  };
  // a_p on det (sign into s); false when p is empty.
  const auto annihilate = [](std::uint32_t& det, int p, double& s) {
    if (!(det >> p & 1u)) return false;
    if (std::popcount(det & ((1u << p) - 1u)) & 1) s = -s;
    det &= ~(1u << p);
    return true;
  };
  const auto create = [](std::uint32_t& det, int p, double& s) {
    if (det >> p & 1u) return false;
    if (std::popcount(det & ((1u << p) - 1u)) & 1) s = -s;
    det |= 1u << p;
    return true;
  };
  vec H(std::size_t(D) * D, 0.0);
  for (int J = 0; J < D; ++J) {
    for (int p = 0; p < 2 * M; ++p)
      for (int q = 0; q < 2 * M; ++q) {
        if ((p < M) != (q < M)) continue;
        std::uint32_t d = dets[J];
        double s = 1;
        if (!annihilate(d, q, s) || !create(d, p, s)) continue;
        H[std::size_t(index.at(d)) * D + J] += s * h1(Nc + p % M, Nc + q % M);
      }
    // 1/2 sum (pq|rs) a+_p a+_r a_s a_q over spin orbitals (p, q one spin; r, s one spin).
    for (int p = 0; p < 2 * M; ++p)
      for (int q = 0; q < 2 * M; ++q) {
        if ((p < M) != (q < M)) continue;
        for (int r = 0; r < 2 * M; ++r)
          for (int s = 0; s < 2 * M; ++s) {
            if ((r < M) != (s < M)) continue;
            std::uint32_t d = dets[J];
            double f = 0.5;
            if (!annihilate(d, q, f) || !annihilate(d, s, f) || !create(d, r, f) ||
                !create(d, p, f))
              continue;
            H[std::size_t(index.at(d)) * D + J] +=
                f * g.at(Nc + p % M, Nc + q % M, Nc + r % M, Nc + s % M);
          }
      }
  }
  vec E0(D, 0.0);
  for (int J = 0; J < D; ++J)
    for (int k = 0; k < 2 * M; ++k)
      if (dets[J] >> k & 1u) E0[J] += e[Nc + k % M];
  const int ref = index.at(((1u << No) - 1u) | (((1u << No) - 1u) << M));
  // psi(n) = R0 (V psi(n-1) - sum_k E(k) psi(n-k)), E(n+1) = <0|V|psi(n)>.
  std::vector<vec> psi(1, vec(D, 0.0));
  psi[0][ref] = 1.0;
  std::vector<double> En(1, E0[ref]);
  const auto apply_v = [&](const vec& x) {
    vec y(D, 0.0);
    for (int I = 0; I < D; ++I) {
      double v = -E0[I] * x[I];
      for (int J = 0; J < D; ++J) v += H[std::size_t(I) * D + J] * x[J];
      y[I] = v;
    }
    return y;
  };
  En.push_back(apply_v(psi[0])[ref]);
  for (int n = 1; n <= 3; ++n) {
    vec y = apply_v(psi[n - 1]);
    for (int k = 1; k <= n; ++k)
      for (int I = 0; I < D; ++I) y[I] -= En[k] * psi[n - k][I];
    for (int I = 0; I < D; ++I) y[I] = I == ref ? 0.0 : y[I] / (E0[ref] - E0[I]);
    psi.push_back(y);
    En.push_back(apply_v(y)[ref]);
  }
  return {En[2], En[3], En[4]};
}

TEST_F(CorrFrontPt4, FourthOrderOfDressedOrbitalsAgainstDeterminantPerturbationTheory) {
  testing::water_scf("sto-3g.in", N);
  testing::fitted_model_records();
  const i64 np = packed_size(N);
  const vec C0 = testing::shared_doubles(rec::orbitals_ca.name, std::size_t(N) * N);
  const vec e0 = testing::shared_doubles(rec::orbitals_ea.name, N);
  const vec F = testing::shared_doubles(rec::fa.name, np);
  const vec h = testing::shared_doubles(rec::corr::h.name, np);
  // The potential of the occupied density on the accurate grid (scanned here as the front end
  // does; it finds the weights and keeps them).
  if (mp_master())
    for (const char* name : {"D0", "V0"}) dic_alloc(name, 8 * np);
  scf_density("D0", {}, rec::orbitals_ca.name, N, Nc + No);
  testing::capture_stdout([&] {
    xc_fock_on_grid(rec::molecule.name, rec::basis.name, rec::grid_record.name, rec::grid_w.name,
                    "D0", "D0", "V0", "V0", 1, 1);
  });
  const vec V = testing::shared_doubles("V0", np);
  const eri_store_test::expanded ao = eri_store_test::expand_record("VNNNN", N, false);

  // The independent side, on every node (the tensor lives on node 0).
  std::array<double, 3> want{};
  vec C = C0, e = e0;
  if (mp_master()) {
    vec FV(F);
    for (i64 k = 0; k < np; ++k) FV[k] += V[k];
    semicanonical(C, e, FV, Nc, No);
    semicanonical(C, e, F, Nc + No, Nv);
    const eri_store_test::tensor g = mo_integrals(ao.value, C);
    vec h_mo(std::size_t(N) * N);
    for (int p = 0; p < N; ++p)
      for (int q = 0; q < N; ++q)
        h_mo[std::size_t(p) * N + q] =
            testing::packed_bilinear(h, &C[std::size_t(p) * N], &C[std::size_t(q) * N], N);
    want = rayleigh_schrodinger(h_mo, g, e);
  }
  mp_bcast(want.data(), 3);
  mp_bcast(e.data(), N);
  // The potential matters: the occupied energies move.
  double moved = 0;
  for (int p = Nc; p < Nc + No; ++p) moved = std::max(moved, std::fabs(e[p] - e0[p]));
  EXPECT_GT(moved, 1e-3);

  for (int v4 : {0, 1}) {
    SCOPED_TRACE("v4 = " + std::to_string(v4));
    settings_records(v4);
    const std::string out = testing::node0_output([] { corr_front_pt4("PT4SDTQ"); });
    if (mp_master()) {
      EXPECT_NE(out.find("\n\n pt4SDTQ:\n"), std::string::npos) << out;
      EXPECT_NEAR(printed(out, " E(2)  = "), want[0], 1e-10) << out;
      EXPECT_NEAR(printed(out, " E(3)  = "), want[1], 1e-10) << out;
      EXPECT_NEAR(printed(out, " E(4)  = "), want[2], 1e-10) << out;
      EXPECT_NEAR(dic_get(rec::e_c), want[0] + want[1] + want[2], 1e-10);
      EXPECT_NEAR(dic_get(rec::energy), -75.0 + want[0] + want[1] + want[2], 1e-10);
    }
    // The rotation worked on copies.
    EXPECT_EQ(testing::shared_doubles(rec::orbitals_ca.name, std::size_t(N) * N), C0);
    EXPECT_EQ(testing::shared_doubles(rec::orbitals_ea.name, N), e0);
  }
}

} // namespace
} // namespace molvane
