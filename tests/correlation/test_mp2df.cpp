// MP2 on orbitals dressed by a fitted model potential, in process on a stored-integral
// Hartree-Fock reference (cc-pVDZ): the orbitals mp2df_run leaves are semicanonical, the
// correlated occupied block in F + V (V the model potential of the reference density, recomputed
// here on the stored grid) and the virtual block in F, to 1e-10, the occupied space itself
// unchanged; for the unrestricted methyl radical both spins with the one potential of the
// averaged density. On 1, 2 and 3 processes.
#include "chem/records.h"
#include "correlation/mp2/stored/mp2df_run.h"
#include "dft/xc_integration/xc_model_drivers.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/scf_blocks.h"
#include "tests/correlation/model_potential_support.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

class Mp2Df : public testing::store_test {};

// The largest |C_p^T M C_q - delta_pq e_p| over p, q in [first, first + count).
double off_semicanonical(const vec& M, const vec& C, const vec& e, int n, int first, int count) {
  double worst = 0;
  for (int p = first; p < first + count; ++p)
    for (int q = first; q < first + count; ++q) {
      const double x = testing::packed_bilinear(M, C.data() + i64{p} * n, C.data() + i64{q} * n, n);
      worst = std::max(worst, std::fabs(x - (p == q ? e[p] : 0.0)));
    }
  return worst;
}

struct case_ {
  const char* label;
  std::vector<int> z;
  std::vector<double> angstrom;
  int na, nb, restrict, nc;
  double scf;
};

TEST_F(Mp2Df, OrbitalsAreSemicanonicalInTheDressedAndThePlainFock) {
  const case_ cases[] = {
      {"water",
       {8, 1, 1},
       {0.0, 0.0, 0.117790, 0.0, 0.755453, -0.471161, 0.0, -0.755453, -0.471161},
       5,
       5,
       1,
       1,
       -76.02676799735472},
      {"methyl unrestricted",
       {6, 1, 1, 1},
       {0.0, 0.0, 0.0, 1.079, 0.0, 0.0, -0.5395, 0.934441, 0.0, -0.5395, -0.934441, 0.0},
       5,
       4,
       0,
       1,
       -39.56380676495491},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.label);
    testing::reset_store();
    const int n = testing::converged_scf(c.z, c.angstrom, c.na, c.nb, c.restrict, c.scf);
    const i64 np = packed_size(n);
    const bool open = c.restrict == 0;
    testing::fitted_model_records();
    // The reference densities before the rotation (their average for the open shell).
    if (mp_master())
      for (const char* name : {"D0a", "D0b", "Vt", "Vu"}) dic_alloc(name, 8 * np);
    scf_density("D0a", {}, "Ca", n, c.na);
    scf_density("D0b", {}, open ? "Cb" : "Ca", n, c.nb);
    const vec d0a = testing::shared_doubles("D0a", np), d0b = testing::shared_doubles("D0b", np);
    if (mp_master()) {
      vec average(np);
      for (i64 k = 0; k < np; ++k) average[k] = 0.5 * (d0a[k] + d0b[k]);
      testing::write_doubles("D0a", average);
    }
    mp2df_settings s;
    s.nc = c.nc, s.na = c.na - c.nc, s.nb = c.nb - c.nc, s.n = n, s.restrict = c.restrict;
    double energy = 0;
    testing::capture_stdout([&] { mp2df_run({}, s, &energy); });
    // V of the (averaged) reference density on the grid mp2df_run scanned.
    testing::capture_stdout([&] {
      xc_fock_on_grid(rec::molecule.name, rec::basis.name, rec::grid_record.name, rec::grid_w.name,
                      "D0a", "D0a", "Vt", "Vu", 1, 0);
    });
    const vec V = testing::shared_doubles("Vt", np);
    for (int spin = 0; spin < (open ? 2 : 1); ++spin) {
      const char* C_name = spin == 0 ? "Ca" : "Cb";
      const int occupied = spin == 0 ? c.na : c.nb;
      const vec C = testing::shared_doubles(C_name, i64{n} * n);
      const vec e = testing::shared_doubles(spin == 0 ? "ea" : "eb", n);
      const vec F = testing::shared_doubles(spin == 0 ? "Fa" : "Fb", np);
      vec FV(F);
      for (i64 k = 0; k < np; ++k) FV[k] += V[k];
      EXPECT_LT(off_semicanonical(FV, C, e, n, c.nc, occupied - c.nc), 1e-10) << spin;
      EXPECT_LT(off_semicanonical(F, C, e, n, occupied, n - occupied), 1e-10) << spin;
      // The occupied space (core included) is the reference's.
      scf_density("Vu", {}, C_name, n, occupied);
      const vec d = testing::shared_doubles("Vu", np);
      EXPECT_LT(testing::max_difference(d, spin == 0 ? d0a : d0b), 1e-10) << spin;
      // The potential is not small: the dressed block differs from the plain one.
      EXPECT_GT(off_semicanonical(F, C, e, n, c.nc, occupied - c.nc), 1e-3) << spin;
    }
  }
}

} // namespace
} // namespace molvane
