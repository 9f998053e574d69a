// The le-DFT SCF on neon (PBE, def2-SVP, the def2-svp-jk fitting set, set up as a run is): with
// the pair data holding the full Coulomb-metric fit V^-1 (m|mu nu) of the one atom, its energy is
// the RIDFT energy of the same functional, fitting set and grid to the SCF convergence; the fit
// metric product of ledft_fit_coulomb_vector against V. On 1, 2 and 3 processes.
#include "chem/records.h"
#include "correlation/local/ledft_scf.h"
#include "correlation/local/ri_pair.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/guess.h"
#include "scf/scf_ridft.h"
#include "tests/scf/ri_kernels_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

// Fixture that prepares the store as a le-DFT run on one neon atom would, then hands each test the
// functional, electron counts and nuclear energy on every node. The order in SetUp matters: the
// basis sets fix N_ and M_, which size the metric records, and the integral steps then fill the
// records by name.
class LedftScf : public ri_records_test {
protected:
  void SetUp() override {
    // Calls the base above ri_records_test directly, skipping that class's own SetUp, because the
    // molecule, basis and integral records are made here from the run input.
    store_test::SetUp();
    scf_input_setup(
        "$control task=energy theory=ledft basis=" + basis_library_file("def2-svp-jk.in") +
            " $end\n$dft functional=pbe $end\n$molecule\n cartesian\n 10 0 0 0\n$end\n",
        [&] {
          guess_initial();
          mol_.reset(mol_load(true, "Molecule"));
          basis_.reset(basis_load(true, "Basis", *mol_));
          fit_.reset(basis_load(true, "Basis2", *mol_));
          N_ = basis_->nbasis;
          M_ = fit_->nbasis;
          if (mp_master()) {
            // Room for three packed matrices of doubles, 3 * 8 bytes per element; the tests take V
            // from the third.
            dic_alloc("VMM", 24 * packed_size(M_));
            dic_alloc("PMM", 8 * packed_size(M_));
          }
          int1e_step_records one;
          one.h = "H";
          one.t = "T";
          const double field[3] = {0, 0, 0};
          double moments[9] = {};
          one_electron_integrals(one, &nuclear_, field, moments, 0, 1e-10);
          invert_v_matrix("Molecule", "Basis2", "mm_b", "VMM", "s", 1e-10);
          ri3c_step_names names;
          names.index = "IMNN";
          names.data = "VMNN";
          names.pair_fit_index = "IC";
          names.pair_fit_coefficients = "Cmnn";
          coulomb_type_integrals(names, 0, 1, 1e-10, 1e-10);
        });
    // Only the master reads these records, so the values must be broadcast before settings() is
    // used on other nodes. The functional record travels as raw bytes.
    if (mp_master()) {
      functional_ = dic_get(rec::functional);
      na_ = dic_get_first(rec::na);
      nb_ = dic_get_first(rec::nb);
    }
    mp(&functional_, sizeof functional_, mp_byte, 0, 'b');
    mp_bcast(&na_, 1);
    mp_bcast(&nb_, 1);
    mp_bcast(&nuclear_, 1);
  }

  scf_ridft_settings settings() const {
    scf_ridft_settings s;
    s.restrict = 1, s.na = na_, s.nb = nb_, s.n = N_, s.nfit = M_;
    s.convergence = 1e-7;
    return s;
  }

  functional_record functional_{};
  double nuclear_ = 0;
  int na_ = 0, nb_ = 0;
};

TEST_F(LedftScf, FullFitInThePairDataGivesTheRidftEnergy) {
  // Keeps the starting orbitals, so that after the first SCF the second one can begin from the
  // same guess.
  if (mp_master()) dic_copy("C0", "Ca", 0, 0, 8 * i64{N_} * N_);
  double full[5] = {}, pair[5] = {};
  capture_stdout([&] { scf_ridft_hybrid(scf_ridft_names{}, settings(), functional_, 0.0, full); });
  // The unconstrained fit of the one atom: C(m, nu mu) = sum_m' V^-1(m, m') (m'|nu mu).
  const std::vector<double> ints = dense_mnn("VMNN"), Vi = inverse_metric();
  const ri_pair_header h = ri_pair_read_header("IC");
  ASSERT_EQ(h.q, 1);
  if (h.nb == 1) {
    std::vector<double> chunk(std::size_t(N_) * N_ * M_, 0.0);
    for (std::size_t p = 0; p < std::size_t(N_) * N_; ++p)
      for (int m = 0; m < M_; ++m) {
        double s = 0;
        // Only one triangle is stored, so the larger index goes first: m = 1, k = 3 reads slot (3,
        // 1).
        for (int k = 0; k < M_; ++k)
          s += Vi[packed_slot(std::max(m, k), std::min(m, k))] * ints[p * M_ + k];
        chunk[p * M_ + m] = s;
      }
    // Replaces the coefficients in place, with the fitting index running fastest, as in the
    // integrals; this must precede ledft_scf, which is to use them.
    dic_write("Cmnn", 0, chunk.data(), 8 * i64(chunk.size()));
  }
  if (mp_master()) dic_copy("Ca", "C0", 0, 0, 8 * i64{N_} * N_);
  int converged = 0;
  const std::string out = capture_stdout(
      [&] { converged = ledft_scf(ledft_names(), settings(), functional_, 0.0, pair); });
  EXPECT_EQ(converged, 1);
  if (mp_master()) {
    // The total energy is stationary in the density, so leftover convergence errors enter it at
    // second order; its Coulomb and exchange parts change at first order and get a looser bound.
    EXPECT_NEAR(pair[0], full[0], 1e-8);
    EXPECT_NEAR(pair[2], full[2], 1e-6); // Coulomb
    EXPECT_NEAR(pair[3], full[3], 1e-6); // exchange (functional)
    EXPECT_NE(out.find("\n le-DFT:\n it.       energy       energy change    g            x"),
              std::string::npos);
    EXPECT_EQ(out.find(" no convergence!"), std::string::npos);
  }
}

TEST_F(LedftScf, FitCoulombVectorIsTheMetricProduct) {
  std::vector<double> x(static_cast<std::size_t>(M_));
  for (int m = 0; m < M_; ++m) x[m] = std::sin(0.7 * m + 0.1);
  if (mp_master()) write_doubles("x", x);
  // The record is overwritten by the product, so the reference below uses the x still held in
  // memory.
  ledft_fit_coulomb_vector("Molecule", "Basis2", "x", "x"); // in place
  std::vector<double> y(static_cast<std::size_t>(M_)),
      V(static_cast<std::size_t>(3 * packed_size(M_)));
  if (mp_master()) {
    dic_read("x", 0, y.data(), 8 * i64{M_});
    dic_read("VMM", 0, V.data(), 8 * i64(V.size()));
    // Skips two packed matrices: with M_ = 3 each has 6 elements, so V starts at element 12 of 18.
    const double* Vm = V.data() + 2 * packed_size(M_);
    for (int r = 0; r < M_; ++r) {
      double ref = 0;
      for (int s = 0; s < M_; ++s) ref += Vm[packed_slot(std::max(r, s), std::min(r, s))] * x[s];
      // The bound is relative for references above 1 in magnitude and absolute below, so small
      // elements don't demand unreachable accuracy.
      EXPECT_NEAR(y[r], ref, 1e-12 * std::max(1.0, std::fabs(ref)));
    }
  }
}

} // namespace
} // namespace molvane
