// The atomic calculations on water with def2-SVP: the totals of the minimal basis, the fitted
// atomic densities and their halves, the ATOMIC print, identical solutions of equal atoms, and
// no fitted densities without fitting. Every node passes the timer; node 0 does the work. Also
// the density fit of the elements of benzene and caffeine (H, C, N, O): the fitted charge and
// the fitted Coulomb energy against the exact one.
#include "chem/basis.h"
#include "chem/records.h"
#include "control/setup.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/atom_calculations.h"
#include "scf/atom_integrals.h"
#include "scf/atom_solve.h"
#include "scf/atoms_group.h"
#include "tests/control/control_test_support.h"
#include "tests/scf/atom_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace molvane {
namespace {

using namespace testing;

// The records the atomic calculations read, as the set-up writes them (node 0).
void water_setup(int fit, const char* print) {
  read_molecule_text(water_group);
  const std::string path = basis_library_file("def2-svp.in");
  read_basis_and_save(path, "basis", basis_kind::orbital);
  if (fit) read_basis_and_save(path, "basis2", basis_kind::fit, 0, 0, 1);
  dic_put(rec::four, 0);
  const std::int32_t necp[2] = {0, 0};
  dic_put_array(rec::necp, necp);
  dic_put(rec::fit, fit);
  dic_put(rec::fitxc, fit ? 1 : 0);
  dic_put(rec::functional, pbe());
  std::FILE* empty = std::tmpfile();
  const std::vector<std::int32_t> table = atom_read_atoms_group(empty);
  std::fclose(empty);
  dic_put_array(rec::atoms, table);
  char text[128] = {};
  std::strncpy(text, print, sizeof text - 1);
  dic_put_array(rec::print, std::span<const char>(text, 128));
}

class AtomCalculations : public store_test {};

TEST_F(AtomCalculations, WaterDef2Svp) {
  if (mp_master()) water_setup('V', "ATOMIC");
  std::string out;
  if (mp_master())
    out = capture_stdout([] { atom_calculations(); });
  else
    atom_calculations();
  if (!mp_master()) {
    EXPECT_EQ(dic_exists(rec::atomic_d), 0); // the other nodes write nothing
    return;
  }
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> basis(basis_load(false, rec::basis.name, *mol));
  EXPECT_EQ(basis->min_total, 7);
  EXPECT_EQ(basis->core_total, 1);
  EXPECT_EQ(basis->valence_total, 6);
  EXPECT_EQ(std::vector<std::int32_t>(basis->min_offset, basis->min_offset + 4),
            (std::vector<std::int32_t>{0, 5, 6, 7}));
  const basis_atom_block& h1 = *basis->atom_block[1];
  const basis_atom_block& h2 = *basis->atom_block[2];
  EXPECT_EQ(h1.min_count, 1);
  EXPECT_EQ(h1.core_count, 0);
  EXPECT_EQ(h1.valence_l, 0);
  EXPECT_EQ(std::memcmp(h1.vectors, h2.vectors, sizeof(double) * h1.nf * h1.nf), 0);
  EXPECT_EQ(std::memcmp(h1.energies, h2.energies, sizeof(double) * h1.nf), 0);

  const std::int32_t nfit = dic_get(rec::nfit);
  std::vector<double> d(nfit), da(nfit), db(nfit);
  dic_get_array(rec::atomic_d, std::span<double>(d));
  dic_get_array(rec::fit_da, std::span<double>(da));
  dic_get_array(rec::fit_db, std::span<double>(db));
  for (int k = 0; k < nfit; ++k) {
    EXPECT_EQ(da[k], 0.5 * d[k]);
    EXPECT_EQ(db[k], 0.5 * d[k]);
  }
  // Non-zero only at s-type fitting functions; the two hydrogens alike.
  const pool_ptr<basis_record> fit(basis_load(false, rec::basis2.name, *mol));
  for (int s = 0; s < fit->shells; ++s)
    for (int f = 0; fit->shell[s].l > 0 && f < 2 * fit->shell[s].l + 1; ++f) {
      EXPECT_EQ(d[fit->shell[s].first + f], 0.0);
    }
  const int n_h = fit->atom_first[2] - fit->atom_first[1];
  EXPECT_EQ(std::memcmp(&d[fit->atom_first[1]], &d[fit->atom_first[2]], sizeof(double) * n_h), 0);

  // The print: the title and one block per atom, the hydrogens' blocks identical.
  ASSERT_EQ(out.rfind(" atomic solutions:\n", 0), 0u) << out.substr(0, 200);
  const std::size_t o = out.find("    1  O\n"), a = out.find("    2  H\n"),
                    b = out.find("    3  H\n");
  ASSERT_NE(o, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  const std::size_t end = out.find(" time:", b);
  EXPECT_EQ(out.substr(a + 9, b - a - 9), out.substr(b + 9, end - b - 9)) << out;
}

TEST_F(AtomCalculations, NoFittedDensitiesWithoutFitting) {
  if (mp_master()) water_setup(0, "");
  std::string out;
  if (mp_master())
    out = capture_stdout([] { atom_calculations(); });
  else
    atom_calculations();
  if (!mp_master()) return;
  EXPECT_EQ(dic_exists(rec::atomic_d), 0);
  EXPECT_EQ(dic_exists(rec::fit_da), 0);
  EXPECT_EQ(dic_exists(rec::fit_db), 0);
  EXPECT_EQ(out.find("atomic solutions"), std::string::npos);
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> basis(basis_load(false, rec::basis.name, *mol));
  EXPECT_EQ(basis->min_total, 7);
}

// The fit of the atoms of benzene and caffeine: the fitted charge is within 1 % of Z, and the
// fitted Coulomb energy 1/2 b^T M^-1 b is at most the exact 1/2 (rho|rho) and within 1e-3 of it.
TEST_F(AtomCalculations, DensityFitOfTheElementsOfBenzeneAndCaffeine) {
  if (!mp_master()) return;
  for (int z : {1, 6, 7, 8}) {
    SCOPED_TRACE("Z=" + std::to_string(z));
    const single_atom x = make_single_atom(z, "def2-svp.in", 0, true);
    basis_atom_block& b = x.block();
    const basis_atom_block& fit = *x.fit_block();
    const atom_default_shells shells = atom_default_row(z);
    std::int32_t active[8] = {}, core[8] = {}, electrons[8] = {};
    for (int l = 0; l < 4; ++l)
      active[l] = shells.active[l], core[l] = shells.core[l], electrons[l] = shells.electrons[l];
    std::vector<std::int32_t> row(atoms_columns);
    atom_make_row(active, core, electrons, row.data());
    atom_solve_input in;
    in.atoms_row = row;
    in.z = z;
    in.functional = pbe();
    in.atom = 1;
    std::vector<double> slice(fit.nf, 0.0);
    atom_solve(b, &fit, in, slice.data());

    // Charges of the fitting functions.
    double charge = 0.0;
    for (int k = 0; k < fit.nc; ++k) {
      if (fit.shell_l[k] != 0) continue;
      double q = 0.0;
      for (int m = 0; m < fit.na; ++m)
        q += fit.coef[0][m * fit.nc + k] * std::pow(std::numbers::pi / fit.exponent[m], 1.5);
      charge += slice[fit.shell_first[k]] * q;
    }
    EXPECT_NEAR(charge, z, 0.01 * z);

    // The model density per l, its exact Coulomb self-energy and its fit.
    std::vector<atom_orbitals> orbitals(b.lmax + 1);
    atom_model_orbitals(orbitals, b, z, 0.0, 0, 1);
    std::vector<std::vector<double>> D(b.lmax + 1);
    for (int l = 0; l <= b.lmax; ++l) {
      atom_occupations occ;
      atom_occupy(occ, l < 4 ? shells.electrons[l] : 0, l, atom_shells(b, l), 1, z);
      const int n = orbitals[l].n;
      D[l].assign(atom_packed(n), 0.0);
      for (int i = 0; i < n; ++i)
        if (occ.O[i] > 0)
          sym_rank2_update(D[l].data(), &orbitals[l].coef[i * n], &orbitals[l].coef[i * n], n, n,
                           mode_packed, (2 * l + 1) * occ.O[i], 1.0);
      // Full-square sums over packed pairs: off-diagonal elements twice.
      for (int p = 0; p < n; ++p)
        for (int q = 0; q < p; ++q) D[l][p * (p + 1) / 2 + q] *= 2.0;
    }
    std::vector<std::vector<double>> four;
    std::vector<double*> fp;
    for (int l = 0; l <= b.lmax; ++l)
      for (int lp = 0; lp <= l; ++lp) four.emplace_back(atom_coulomb_4c_size(b, l, lp));
    for (auto& v : four) fp.push_back(v.data());
    atom_coulomb_4c(fp, b);
    double exact = 0.0;
    for (int l = 0, block = 0; l <= b.lmax; ++l)
      for (int lp = 0; lp <= l; ++lp, ++block) {
        const std::size_t cols = D[lp].size();
        for (std::size_t pq = 0; pq < D[l].size(); ++pq)
          for (std::size_t rs = 0; rs < cols; ++rs)
            exact += (l == lp ? 0.5 : 1.0) * D[l][pq] * four[block][pq * cols + rs] * D[lp][rs];
      }
    const int ns = atom_fit_s_count(fit);
    std::vector<std::vector<double>> three(b.lmax + 1);
    std::vector<double*> tp;
    for (int l = 0; l <= b.lmax; ++l) three[l].resize(ns * atom_packed(atom_shells(b, l)));
    for (auto& v : three) tp.push_back(v.data());
    atom_fit_3c(tp, b, fit);
    std::vector<double> rhs(ns, 0.0), metric(atom_packed(ns)), X(ns * ns), e(ns);
    for (int l = 0; l <= b.lmax; ++l)
      for (int k = 0; k < ns; ++k)
        for (std::size_t pq = 0; pq < D[l].size(); ++pq)
          rhs[k] += three[l][k * D[l].size() + pq] * D[l][pq];
    atom_fit_metric(fit, metric.data());
    jacobi(metric.data(), X.data(), e.data(), ns, 0);
    double fitted = 0.0;
    for (int k = 0; k < ns; ++k) {
      double proj = 0.0;
      for (int j = 0; j < ns; ++j) proj += X[k * ns + j] * rhs[j];
      fitted += 0.5 * proj * proj / e[k];
    }
    EXPECT_LE(fitted, exact * (1 + 1e-14));
    EXPECT_NEAR(fitted, exact, 1e-3 * exact);
  }
}

} // namespace
} // namespace molvane
