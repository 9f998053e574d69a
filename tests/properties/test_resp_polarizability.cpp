// Dynamic polarisabilities on the converged Kohn-Sham SCF of water: in the minimal basis, where
// TDDFT gives every excitation, the dipole-dipole tensor equals the sum over states at two
// frequencies (both blocks of `Polariz`), also on a density-matrix SCF (fitxc=0) where both take
// the kernel's spin floor, the magnetic tensor vanishes statically and not at a finite
// frequency; the response tensor against plain dot products; a frequency at the
// smallest gap is refused. The shielding printer's tables. On 1 and 3 processes.
#include "chem/records.h"
#include "properties/nmr_shielding.h"
#include "properties/resp_polarizability.h"
#include "properties/tddft.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/properties/response_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using vec = std::vector<double>;

// TDDFT's energies and moments of every state and the polarisabilities (`Polariz`, the report)
// at the frequencies of the run.
struct sum_over_states {
  vec omega, moments, polariz, frequencies;
  std::string out;
};

// The largest difference of the dipole-dipole tensors (both frequencies) from the sum over the
// states, sum_k 2 w_k R_ku R_kv / (w_k^2 - w^2) (node 0).
double sum_over_states_gap(const sum_over_states& r) {
  double gap = 0;
  const int l = int(r.omega.size());
  for (int f = 0; f < 2; ++f) {
    const double w = r.frequencies[f];
    for (int u = 0, at = 0; u < 3; ++u)
      for (int v = 0; v <= u; ++v, ++at) {
        double sos = 0;
        for (int k = 0; k < l; ++k)
          sos += 2 * r.omega[k] * r.moments[3 * k + u] * r.moments[3 * k + v] /
                 (r.omega[k] * r.omega[k] - w * w);
        // The record holds the energy's second derivative, minus the polarisability.
        gap = std::max(gap, std::abs(r.polariz[33 * f + at] + sos));
      }
  }
  return gap;
}

class Polarizability : public ConvergedKohnSham {
protected:
  pol_settings settings() const {
    pol_settings s;
    s.functional = functional_;
    s.threshold = 1e-12;
    s.convergence = 1e-9;
    s.no = na_, s.nbasis = n_, s.nfit = nf_;
    return s;
  }
  // In the minimal basis, where TDDFT gives every excitation, on the SCF converged by the
  // caller: TDDFT with the kernel floored when `tddft_floor`, the polarisabilities with it floored
  // when `pol_floor`.
  sum_over_states minimal_basis_run(bool tddft_floor, bool pol_floor) {
    sum_over_states r;
    const int l = (n_ - na_) * na_;
    tddft_settings t;
    t.functional = functional_;
    t.threshold = 1e-12;
    t.na = t.nb = na_, t.nbasis = n_, t.nfit = nf_;
    t.nstates = l, t.convergence = 1e-10;
    t.matrix_xc = tddft_floor;
    r.omega.resize(l), r.moments.resize(3 * l);
    t.energies = r.omega, t.moments = r.moments;
    node0_output([&] { tddft_run(t); });
    r.frequencies.resize(2);
    if (mp_master()) r.frequencies = read_doubles(rec::wave.name);
    mp_bcast(r.frequencies.data(), 2);
    pol_settings s = settings();
    s.matrix_xc = pol_floor;
    r.out = node0_output([&] { resp_dynamic_polarizabilities(pol_records{}, s, r.frequencies); });
    if (mp_master()) r.polariz = read_doubles(rec::polarizability.name);
    return r;
  }
};

TEST_F(Polarizability, MinimalBasisEqualsTheSumOverStates) {
  const temp_file minimal(minimal_basis_with_fit());
  // 911.2666 nm: 0.05 au.
  converge(psi4_water_group,
           "$control wavelength=0,911.2666 $end\n$scf convergence=1e-10,1e-8 $end\n",
           minimal.path());
  const sum_over_states r = minimal_basis_run(false, false);
  ASSERT_NEAR(r.frequencies[1], 0.05, 1e-7);
  if (!mp_master()) return;
  const vec& polariz = r.polariz;
  const std::string& out = r.out;
  ASSERT_EQ(polariz.size(), 66u);
  EXPECT_LT(sum_over_states_gap(r), 1e-6);
  double g0 = 0, g1 = 0;
  for (int k = 6; k < 15; ++k) {
    g0 = std::max(g0, std::abs(polariz[k]));
    g1 = std::max(g1, std::abs(polariz[33 + k]));
  }
  EXPECT_LT(g0, 1e-10) << "no magnetic response to a static field";
  EXPECT_GT(g1, 1e-4);
  EXPECT_NE(out.find("\n Analytic Evaluation of Dynamic Polarizabilities\n"), std::string::npos);
  EXPECT_NE(out.find("\n Polarizabilities for frequency=0.00000000 au:\n K= "), std::string::npos);
  EXPECT_NE(out.find("\n Polarizabilities for frequency=0.0500000"), std::string::npos);
  EXPECT_NE(out.find(" time: Dynamic Polarizabilities"), std::string::npos);
  EXPECT_EQ(dic_exists("pol.Yvo"), 0) << "the work records are freed";
}

// On an SCF with the exchange-correlation of the density matrix (fitxc=0) both responses take
// the kernel's spin floor, so that the polarisabilities stay the sum over TDDFT's states; on the
// dense grid the floor drops points that change the tensors (by 6.8e-5 here), so the
// polarisabilities without it leave the sum.
TEST_F(Polarizability, DensityMatrixModelTakesTheFloorAsTddftDoes) {
  const temp_file minimal(minimal_basis_with_fit());
  converge(psi4_water_group,
           "$control wavelength=0,911.2666 $end\n$scf convergence=1e-10,1e-8 fitxc=0 $end\n"
           "$grid accuracy=1e-10 $end\n",
           minimal.path());
  const sum_over_states floored = minimal_basis_run(true, true);
  const sum_over_states plain = minimal_basis_run(true, false);
  if (!mp_master()) return;
  ASSERT_EQ(floored.polariz.size(), 66u);
  ASSERT_EQ(plain.polariz.size(), 66u);
  EXPECT_LT(sum_over_states_gap(floored), 1e-6);
  EXPECT_GT(sum_over_states_gap(plain), 1e-5); // 6.8e-5
}

TEST_F(Polarizability, FrequencyAtTheGapIsRefused) {
  const temp_file minimal(minimal_basis_with_fit());
  converge(psi4_water_group, "", minimal.path());
  vec e;
  if (mp_master()) e = read_doubles("ea", n_);
  double gap = mp_master() ? e[na_] - e[na_ - 1] : 0.0;
  mp_bcast(&gap, 1);
  const vec frequencies = {0.0, gap};
  // Every node stops; node 0 carries the message.
  std::string message;
  try {
    resp_dynamic_polarizabilities(pol_records{}, settings(), frequencies);
  } catch (const fatal_stop& stop) {
    message = stop.message + " ";
  }
  EXPECT_FALSE(message.empty()) << "the run stops";
  if (mp_master())
    EXPECT_NE(message.find("is not below the smallest orbital-energy gap"), std::string::npos)
        << message;
}

// A subspace limit below what convergence needs: the loop stops before the records overflow
// (a pass may add three vectors) and says so.
TEST_F(Polarizability, SubspaceLimitEndsTheLoop) {
  converge(psi4_water_group);
  pol_settings s = settings();
  s.max_vectors = 10;
  const vec frequencies = {0.0};
  const std::string out =
      node0_output([&] { resp_dynamic_polarizabilities(pol_records{}, s, frequencies); });
  if (!mp_master()) return;
  const auto last = out.rfind(" K=");
  ASSERT_NE(last, std::string::npos) << out;
  // At K = 6 with three new vectors a further pass could reach 12 > 10.
  EXPECT_EQ(std::stoi(out.substr(last + 3, 3)), 6) << out;
  EXPECT_NE(out.find(" not converged: largest residual norm"), std::string::npos) << out;
}

class PolPieces : public store_test {};

TEST_F(PolPieces, ResponseTensorIsPlainDotProducts) {
  if (!mp_master()) return;
  const std::int64_t nvo = 4;
  vec x(2 * 2 * nvo), o(3 * 2 * nvo);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(1.0 + i);
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = std::cos(0.5 * i);
  write_doubles("x", x);
  write_doubles("o", o);
  double out[6];
  pol_response_tensor("x", "o", out, nvo, -1.0, 2, 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) {
      double want = 0;
      for (int k = 0; k < nvo; ++k)
        want += 2 * (x[j * 2 * nvo + k] * o[i * 2 * nvo + k] -
                     x[j * 2 * nvo + nvo + k] * o[i * 2 * nvo + nvo + k]);
      EXPECT_NEAR(out[i * 2 + j], want, 1e-14);
    }
}

// The printer: atoms then a further point, the principal values ascending with their axes, the
// shift lines of the atoms only, a reference for hydrogen alone, none for an atom past the table.
TEST_F(PolPieces, ShieldingTablesAndShifts) {
  if (!mp_master()) return;
  const double u = 1.0 / nmr_ppm; // one ppm
  vec t(27, 0.0);
  // Atom 1 (H): diag(30, 20, 10) ppm; atom 2 (Z = 100): 5 ppm isotropic; point: 7 ppm.
  t[0] = 30 * u, t[4] = 20 * u, t[8] = 10 * u;
  for (int k : {0, 4, 8}) t[9 + k] = 5 * u, t[18 + k] = 7 * u;
  vec iso(3);
  double reference[nmr_references] = {};
  reference[1] = 31.5;
  const std::vector<int> z = {1, 100};
  const std::string out = node0_output([&] { nmr_print_tensors(t, iso, reference, z, 2, 3); });
  EXPECT_NEAR(iso[0], 20, 1e-12);
  EXPECT_NE(out.find(" Atom   1  H: isotropic=   20.0000  principal=   10.0000   20.0000   "
                     "30.0000\n     30.0000     0.0000     0.0000          X=    0.0000    "
                     "0.0000    1.0000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" Point    1 : isotropic=    7.0000"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\n Atom   1  H: isotropic=   20.0000  shift=   11.5000\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("shift=    -5.0000"), std::string::npos) << "no shift past the table";
  EXPECT_EQ(out.find("shift=    -7.0000"), std::string::npos) << "no shift for a point";
}

} // namespace
} // namespace molvane
