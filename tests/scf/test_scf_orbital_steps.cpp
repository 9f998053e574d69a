// The Kohn-Sham orbital steps on water/def2-SVP orbitals from the minimal-basis guess, for a
// closed shell, an unrestricted and a restricted open shell, with model Fock matrices; and
// the gap operations. The collective steps run on every node; node 0 checks the records.
#include "chem/molecule.h"
#include "chem/records.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/atoms_group.h"
#include "scf/guess.h"
#include "scf/guess_input.h"
#include "scf/orbital_gaps.h"
#include "scf/scf_orbital_steps.h"
#include "tests/control/control_test_support.h"
#include "tests/scf/atom_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
// Oxygen brings 14 functions (3 s, 2 p and 1 d shell) and each hydrogen 5 (2 s and 1 p shell).
// With five occupied orbitals this leaves the 19 virtual ones used throughout.
constexpr int n = 24; // water, def2-SVP

// A packed symmetric model Fock matrix: S C diag(e) C^T S plus `noise` times a fixed pattern.
std::vector<double> model_fock(const std::vector<double>& s, const std::vector<double>& c,
                               double noise, double scale) {
  // Row k of sc is S c_k. For S-orthonormal orbitals and no noise, C^T F C is then exactly
  // diag(e), so c are the eigenvectors of the model.
  std::vector<double> sc(static_cast<std::size_t>(n) * n, 0.0);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) sc[k * n + i] += packed_element(s, i, j) * c[k * n + j];
  std::vector<double> f(packed_size(n), 0.0);
  for (int k = 0; k < n; ++k) {
    // The levels rise evenly with k: at scale 1 they are -2.0 for k = 0, -1.32 for k = 4 and -1.15
    // for k = 5, so the first orbitals are also the lowest.
    const double e = scale * (-2.0 + 0.17 * k);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) f[packed_slot(i, j)] += e * sc[k * n + i] * sc[k * n + j];
  }
  // The pattern is added per packed slot, which keeps the matrix symmetric while coupling all the
  // orbitals, also occupied with virtual ones.
  for (i64 p = 0; p < static_cast<i64>(f.size()); ++p) f[p] += noise * std::sin(0.7 * p + 0.3);
  return f;
}

// Each test calls prepare first, then sets up work records where the step needs them, and runs the
// step on every node. s_, t_ and r_ are filled on all nodes, but ca_ and cb_ only on node 0, where
// they keep the starting orbitals that the records are later compared with.
class OrbitalSteps : public store_test {
protected:
  // Water orbitals from the guess (collective); node 0 sets the spin case.
  void prepare(int na, int nb, int restrict, int diag_flag) {
    if (mp_master()) {
      read_molecule_text(water_group);
      read_basis_and_save(basis_library_file("def2-svp.in"), "basis", basis_kind::orbital);
      dic_put(rec::four, 0);
      const std::int32_t zero2[2] = {0, 0};
      dic_put_array(rec::necp, zero2);
      dic_put(rec::fit, 0);
      dic_put(rec::fitxc, 0);
      dic_put(rec::functional, pbe());
      // An empty stream stands for an input without entries for this group, so the record exists
      // but holds only what the reader makes of no text.
      std::FILE* empty = std::tmpfile();
      dic_put_array(rec::atoms, atom_read_atoms_group(empty));
      std::fclose(empty);
      char text[128] = {};
      dic_put_array(rec::print, std::span<const char>(text, 128));
      dic_put_array(rec::scfsave, std::span<const char>(text, 128));
      const std::int32_t a[2] = {na, 0}, b[2] = {nb, 0};
      dic_put_array(rec::na, a);
      dic_put_array(rec::nb, b);
      // Equal electron counts alone do not make a closed shell: with restrict 0 and na equal to nb
      // the case stays unrestricted.
      dic_put(rec::closed, restrict != 0 && na == nb ? 1 : 0);
      dic_put(rec::restrict, restrict);
      // The second entry selects between diagonalising the Fock blocks and only forming them,
      // which the tests with diag_flag 0 rely on.
      const std::int32_t diag[2] = {1, diag_flag};
      dic_put_array(rec::scf_diag, diag);
      temp_file input(restrict ? "" : "$guess mix=1 $end\n");
      guess_read_input(n, restrict, input.stream());
    }
    node0_output([] { guess_initial(); });
    const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
    const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
    // assign clears the arrays each time, because one test calls prepare several times on the same
    // fixture object.
    s_.assign(packed_size(n), 0.0);
    int1e_overlap(*basis, s_.data(), 1e-12);
    t_.assign(packed_size(n), 0.0);
    int1e_kinetic(*basis, t_.data(), 1e-12);
    // Nine packed matrices follow one another: three first moments and room for six second
    // moments.
    r_.assign(9 * packed_size(n), 0.0);
    int1e_multipoles(*basis, r_.data(), 1e-12);
    if (!mp_master()) return;
    ca_ = read_doubles("Ca");
    cb_ = read_doubles("Cb");
    // The beta matrix gets other noise and another scale, so a step that mixed up the two spins
    // would give different numbers.
    write_doubles("Fa", model_fock(s_, ca_, 0.01, 1.0));
    write_doubles("Fb", model_fock(s_, cb_, 0.02, 1.1));
  }
  // r_ in the layout of `Sxyz`: the dipole matrices x, y, z, the second moments left zero.
  std::vector<double> s_, t_, r_, ca_, cb_;
};

TEST_F(OrbitalSteps, ClosedShellDensityAndCanonicalisation) {
  prepare(5, 5, 1, 1);
  scf_dft_density();
  if (mp_master()) {
    // D is compared exactly with twice Da, which is possible because doubling a floating-point
    // number does not round.
    EXPECT_LT(max_difference(read_doubles("Da"), packed_density(ca_, n, 5)), 1e-14);
    EXPECT_EQ(read_doubles("Db"), read_doubles("Da"));
    std::vector<double> twice = read_doubles("Da");
    for (double& x : twice) x *= 2.0;
    EXPECT_EQ(read_doubles("D"), twice);
  }
  scf_dft_diagonalize();
  if (!mp_master()) return;
  const std::vector<double> ca = read_doubles("Ca"), ea = read_doubles("ea"),
                            fa = read_doubles("Fa");
  EXPECT_EQ(read_doubles("Cb"), ca);
  EXPECT_EQ(read_doubles("eb"), ea);
  // The occupied and virtual blocks are diagonalised separately, so the occupied orbitals mix only
  // among themselves and their density stays as it was, although the noise couples the two blocks.
  EXPECT_LT(max_difference(packed_density(ca, n, 5), packed_density(ca_, n, 5)), 1e-12);
  // Pass 0 covers orbitals 0 to 4 and pass 1 covers 5 to 23. Order and vanishing off-diagonal
  // elements are required within a block only; nothing is asserted between the blocks, where the
  // coupling remains.
  for (int a = 0; a < 2; ++a) {
    const int first = a == 0 ? 0 : 5, last = a == 0 ? 5 : n;
    for (int i = first; i < last; ++i) {
      EXPECT_NEAR(packed_bilinear(fa, &ca[i * n], &ca[i * n], n), ea[i], 1e-10);
      if (i + 1 < last) EXPECT_LE(ea[i], ea[i + 1]);
      for (int j = first; j < i; ++j)
        EXPECT_NEAR(packed_bilinear(fa, &ca[i * n], &ca[j * n], n), 0.0, 1e-10);
    }
  }
}

TEST_F(OrbitalSteps, BlockFockWithoutDiagonalising) {
  prepare(5, 5, 1, 0);
  scf_dft_work_records(2);
  scf_dft_diagonalize();
  if (!mp_master()) return;
  // With diag_flag 0 the orbitals have to stay bit for bit the same; only the Fock blocks and
  // their diagonals are written.
  EXPECT_EQ(read_doubles("Ca"), ca_);
  const std::vector<double> foa = read_doubles("Foa"), fva = read_doubles("Fva"),
                            ea = read_doubles("ea"), fa = read_doubles("Fa");
  EXPECT_NEAR(foa[packed_slot(3, 1)], packed_bilinear(fa, &ca_[3 * n], &ca_[1 * n], n), 1e-12);
  // Indices in a block count from its own first orbital: element (4, 2) of the virtual block
  // belongs to orbitals 5 + 4 = 9 and 5 + 2 = 7.
  EXPECT_NEAR(fva[packed_slot(4, 2)], packed_bilinear(fa, &ca_[9 * n], &ca_[7 * n], n), 1e-12);
  EXPECT_EQ(ea[2], foa[packed_slot(2, 2)]);
  // ea keeps the virtual energies behind the five occupied ones, so virtual orbital 6 is entry 11.
  EXPECT_EQ(ea[5 + 6], fva[packed_slot(6, 6)]);
  // The argument -1 discards the work records, which the next line checks on Foa.
  scf_dft_work_records(-1);
  EXPECT_EQ(dic_exists("Foa"), 0);
}

TEST_F(OrbitalSteps, RestrictedOpenShellNeedsDiagonalising) {
  if (mp_nodes() > 1) GTEST_SKIP(); // a stop on node 0 ends every node
  prepare(5, 4, 1, 0);
  EXPECT_FATAL(scf_dft_diagonalize(), "restricted open-shell");
}

// Preconditioner denominators, and a zero gradient for orbitals that diagonalise F.
TEST_F(OrbitalSteps, PreconditionerAndGradient) {
  for (const int restrict : {1, 0}) {
    for (const int nb : {5, 4}) {
      // The closed shell is left out, which leaves the restricted open shell and the unrestricted
      // case with equal and with unequal electron counts.
      if (restrict == 1 && nb == 5) continue;
      // The store is emptied so that prepare can write its records afresh for the next case.
      reset_store();
      prepare(5, nb, restrict, 1);
      if (mp_master()) {
        // Orbitals that diagonalise the Fock matrices exactly; energies below 0.25 apart.
        write_doubles("Fa", model_fock(s_, ca_, 0.0, 0.1));
        // A restricted case has one set of orbitals, so both matrices have to be diagonal in ca_
        // for the gradient to vanish.
        write_doubles("Fb", model_fock(s_, restrict ? ca_ : cb_, 0.0, 0.1));
        std::vector<double> e(n);
        for (int k = 0; k < n; ++k) e[k] = 0.1 * (-2.0 + 0.17 * k);
        write_doubles("ea", e);
        write_doubles("eb", e);
      }
      scf_dft_work_records(1);
      scf_dft_rotation_gradient();
      if (!mp_master()) continue;
      // For the restricted open shell the pairs are doubly with singly occupied, doubly occupied
      // with virtual and singly occupied with virtual: 4 + 76 + 19 = 99. The unrestricted counts
      // are 95 + 95 = 190 for nb = 5 and 95 + 80 = 175 for nb = 4.
      const long nrot = scf_spin_sizes{n, 5, nb, restrict, 0}.nrot();
      EXPECT_EQ(nrot, restrict ? 4 * 1 + 4 * 19 + 1 * 19 : 5 * 19 + nb * (n - nb));
      const std::vector<double> h = read_doubles("scf_H"), g = read_doubles("scf_G");
      ASSERT_EQ(static_cast<long>(h.size()), 3 * nrot);
      ASSERT_EQ(static_cast<long>(g.size()), nrot);
      double smallest = 1e300;
      // The first nrot entries of scf_H are inverse denominators. Levels 4 and 5 are only 0.1 *
      // 0.17 = 0.017 apart, yet the smallest denominator has to be 0.25, the lower bound that
      // keeps near-degenerate pairs from getting huge steps.
      for (long p = 0; p < nrot; ++p) smallest = std::min(smallest, 1.0 / h[p]);
      EXPECT_NEAR(smallest, 0.25, 1e-12) << restrict << nb;
      for (long p = 0; p < nrot; ++p) EXPECT_NEAR(g[p], 0.0, 1e-12) << p;
      EXPECT_NEAR(dic_get_first(rec::scf_gmax), 0.0, 1e-12);
      EXPECT_EQ(dic_get(rec::scf_nh), 0);
    }
  }
}

// The gradient of a closed shell against c_i^T F c_k, and the rotations: S-orthonormality
// kept and one pair by the closed form.
TEST_F(OrbitalSteps, GradientAndPlaneRotations) {
  prepare(5, 5, 1, 1);
  scf_dft_work_records(0);
  scf_dft_rotation_gradient();
  if (mp_master()) {
    const std::vector<double> g = read_doubles("scf_G"), fa = read_doubles("Fa");
    ASSERT_EQ(g.size(), 5u * 19u);
    // The virtual index runs fastest. Entry 2 * 19 + 7 = 45 pairs occupied orbital 2 with virtual
    // 7, which is orbital 12; the noise in Fa makes the element non-zero.
    EXPECT_NEAR(g[2 * 19 + 7], packed_bilinear(fa, &ca_[(5 + 7) * n], &ca_[2 * n], n), 1e-12);
    std::vector<double> x(5 * 19, 0.0);
    x[2 * 19 + 7] = 0.3;
    write_doubles("scf_X", x);
  }
  scf_dft_rotate();
  if (mp_master()) {
    const std::vector<double> ca = read_doubles("Ca");
    EXPECT_EQ(read_doubles("Cb"), ca);
    const double c = std::cos(0.3), s = std::sin(0.3);
    for (int i = 0; i < n; ++i) {
      // This fixes the sign convention: a positive angle takes sin times the occupied orbital from
      // the virtual one and adds sin times the virtual orbital to the occupied one.
      EXPECT_NEAR(ca[12 * n + i], c * ca_[12 * n + i] - s * ca_[2 * n + i], 1e-15);
      EXPECT_NEAR(ca[2 * n + i], c * ca_[2 * n + i] + s * ca_[12 * n + i], 1e-15);
    }
    // Many rotations keep S-orthonormality.
    std::vector<double> x(5 * 19);
    // All 95 pairs now turn, starting from the orbitals already rotated above. Each plane rotation
    // is orthogonal, so any sequence of them has to keep C^T S C at unity up to rounding.
    for (std::size_t p = 0; p < x.size(); ++p) x[p] = 0.2 * std::sin(1.3 * p);
    write_doubles("scf_X", x);
  }
  scf_dft_rotate();
  if (!mp_master()) return;
  const std::vector<double> ca = read_doubles("Ca");
  double worst = 0.0;
  for (int k = 0; k < n; ++k)
    for (int l = 0; l <= k; ++l) {
      double o = 0.0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) o += ca[k * n + i] * packed_element(s_, i, j) * ca[l * n + j];
      worst = std::max(worst, std::fabs(o - (k == l ? 1.0 : 0.0)));
    }
  EXPECT_LT(worst, 1e-13);
}

// The step's angles reach the orbitals as the rotation of the virtual block against the occupied
// one, with the angles in the step's order.
TEST_F(OrbitalSteps, StepRotatesTheVirtualBlockAgainstTheOccupied) {
  prepare(5, 5, 1, 1);
  scf_dft_work_records(0);
  std::vector<double> x(5 * 19), dealt = ca_;
  for (std::size_t p = 0; p < x.size(); ++p) x[p] = 0.7 * std::sin(2.1 * p + 0.4);
  if (mp_master()) write_doubles("scf_X", x);
  scf_dft_rotate();
  // ca_ is empty on the other nodes, so they pass a null pointer rather than an offset into an
  // empty vector. The virtual block comes first, matching the counts 19 and 5.
  rotate_by_angles(mp_master() ? dealt.data() + 5 * n : nullptr, dealt.data(), x.data(), n, 19, 5);
  if (!mp_master()) return;
  // Plane rotations that share an orbital do not commute, so exact equality also pins down the
  // order in which the angles are applied.
  EXPECT_EQ(read_doubles("Ca"), dealt);
}

TEST_F(OrbitalSteps, UnrestrictedDensitiesAndRotations) {
  prepare(5, 4, 0, 1);
  scf_dft_density();
  scf_dft_work_records(0);
  if (mp_master()) {
    EXPECT_LT(max_difference(read_doubles("Db"), packed_density(cb_, n, 4)), 1e-14);
    std::vector<double> x(5 * 19 + 4 * 20, 0.0);
    // The alpha pairs take the first 5 * 19 = 95 entries and the 4 * 20 = 80 beta pairs follow.
    // This entry is 95 + 20 + 3 = 118.
    x[5 * 19 + 1 * 20 + 3] = 0.2; // beta pair (1, 4 + 3)
    write_doubles("scf_X", x);
  }
  scf_dft_rotate();
  if (!mp_master()) return;
  // All alpha angles are zero, so Ca has to come back unchanged to the last bit.
  EXPECT_EQ(read_doubles("Ca"), ca_);
  const std::vector<double> cb = read_doubles("Cb");
  EXPECT_NEAR(cb[7 * n + 3], std::cos(0.2) * cb_[7 * n + 3] - std::sin(0.2) * cb_[1 * n + 3],
              1e-15);
}

// No virtual orbitals: the vector is empty and the steps do nothing.
TEST_F(OrbitalSteps, EmptyBlocks) {
  // With all 24 orbitals occupied there are 24 * 0 pairs. The largest gradient element still has
  // to be recorded, as zero, so that a reader finds a value.
  prepare(n, n, 1, 1);
  scf_dft_work_records(0);
  scf_dft_rotation_gradient();
  scf_dft_rotate();
  if (!mp_master()) return;
  EXPECT_EQ((scf_spin_sizes{n, n, n, 1, 1}.nrot()), 0);
  EXPECT_EQ(read_doubles("Ca"), ca_);
  EXPECT_EQ(dic_get_first(rec::scf_gmax), 0.0);
}

// The properties read the set-up's kinetic and moment records (nothing is recomputed).
TEST_F(OrbitalSteps, Properties) {
  prepare(5, 5, 1, 1);
  scf_dft_density();
  if (mp_master()) {
    // H0 is a model that has nothing to do with T. The potential part is therefore tested through
    // the sum e_t + e_v, which has to be the trace of D with H0.
    write_doubles("H0", model_fock(s_, ca_, 0.05, 1.0));
    write_doubles("T", t_);
    write_doubles("Sxyz", r_);
  }
  scf_dft_properties();
  if (!mp_master()) return;
  const std::vector<double> d = read_doubles("D"), h0 = read_doubles("H0");
  const i64 m = packed_size(n);
  // The z matrix is the third packed block of the moments.
  const std::vector<double> z(r_.begin() + 2 * m, r_.begin() + 3 * m);
  double trt = 0.0, trh = 0.0, trz = 0.0;
  // The loops cover the full square, so each off-diagonal packed element enters twice, as the
  // trace of two symmetric matrices needs.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      trt += packed_element(d, i, j) * packed_element(t_, i, j);
      trh += packed_element(d, i, j) * packed_element(h0, i, j);
      trz += packed_element(d, i, j) * packed_element(z, i, j);
    }
  EXPECT_NEAR(dic_get(rec::e_t), trt, 1e-10);
  EXPECT_NEAR(dic_get(rec::e_t) + dic_get(rec::e_v), trh, 1e-10);
  EXPECT_GT(dic_get(rec::e_t), 50.0); // water's kinetic energy is about 76 hartree
  double dip[3];
  dic_read("Dipole", 0, dip, sizeof dip);
  EXPECT_NEAR(dip[0], 0.0, 1e-10); // the molecule lies in the yz plane
  EXPECT_NEAR(dip[1], 0.0, 1e-10);
  // The nuclear z moment less the electrons'.
  const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
  double nuclear_z = 0.0;
  for (int a = 0; a < mol->atoms; ++a) nuclear_z += mol->charge[a] * mol->xyz[3 * a + 2];
  EXPECT_NEAR(dip[2], nuclear_z - trz, 1e-10);
}

TEST(GapOperations, Table) {
  const double e1[2] = {-1, -0.5}, e2[3] = {0.25, 0.5, 1};
  std::vector<double> y(6, 7.0);
  // A null input acts as a matrix of ones, so the result is the gaps themselves, e2[a] - e1[i],
  // with a running fastest: 0.25 + 1 = 1.25 comes first and 0.25 + 0.5 = 0.75 opens the second
  // row. The old value 7 has to be overwritten.
  gap_mult(y.data(), nullptr, e1, e2, 2, 3);
  EXPECT_EQ(y, (std::vector<double>{1.25, 1.5, 2, 0.75, 1, 1.5}));
  std::vector<double> x = {1, 2, 3, 4, 5, 6}, z = x;
  // Source and target are the same array, so the division has to work in place; multiplying with
  // the same shift then restores x.
  gap_divide(z.data(), z.data(), e1, e2, 0.5, 2, 3);
  std::vector<double> back(6, 0.0);
  gap_mult_shifted(back.data(), z.data(), e1, e2, 0.5, 2, 3);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], x[i], 1e-15);
  // A zero count on either side is allowed and leaves the target as it is.
  gap_mult(back.data(), x.data(), e1, e2, 2, 0);
  gap_divide(back.data(), x.data(), e1, e2, 0.0, 0, 3);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], x[i], 1e-15); // untouched
  const double e[3] = {-1, 0.5, 0.25};
  std::vector<double> p(6, 9.0);
  // Packed gaps are row energy minus column energy: slot (1, 0) is 0.5 + 1 = 1.5, slot (2, 1) is
  // 0.25 - 0.5 = -0.25, and the diagonal is zero.
  gap_mult_packed(p.data(), nullptr, e, 3);
  EXPECT_EQ(p, (std::vector<double>{0, 1.5, 0, 1.25, -0.25, 0}));
  std::vector<double> q(6, 0.0), ones(6, 1.0);
  // The factor is minus the mean of the two energies: slot (0, 0) gives 1 and slot (2, 0) gives
  // -(0.25 - 1) / 2 = 0.375. These values are exact in binary, so they can be compared without a
  // tolerance.
  energy_mean_mult_packed(q.data(), e, ones.data(), 3);
  EXPECT_EQ(q, (std::vector<double>{1, 0.25, -0.5, 0.375, -0.375, -0.25}));
}

} // namespace
} // namespace molvane
