// Densities and field gradients at the nuclei, the orbital-pair transition dipoles and the
// superposition of atomic densities: the nuclear potential against central differences, the
// density at each nucleus against the basis functions evaluated there, traceless tensors, a
// spherical atom, the spin density, the pair order and the moments against a dense product, the
// atomic blocks against a dense sum, on 1, 2 and 3 processes (node 0's lines).
#include "chem/basis.h"
#include "dft/grid/basis_values.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/storage.h"
#include "properties/prop_atomic_density.h"
#include "properties/prop_nuclei.h"
#include "properties/prop_transition_dipoles.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/integrals/random_orbitals.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using i64 = std::int64_t;

class PropNuclei : public testing::store_test {};

// Derivatives of order 1 and 2 against central differences of orders 0 and 1; a nucleus at the
// point is left out.
TEST(EspNuclearPotential, DerivativesAgainstCentralDifferences) {
  const double nuclei[9] = {0.1, -0.3, 0.2, 1.4, 0.5, -0.7, -0.9, 1.2, 0.4};
  const double charges[3] = {8, 1, 2.5};
  const double point[3] = {0.7, -1.1, 0.9};
  double block[10] = {};
  esp_nuclear_potential(block, point, nuclei, charges, 2, 1, 3);
  const double h = 1e-4;
  auto at = [&](const double* p, int order, double* out) {
    std::fill(out, out + 10, 0.0);
    esp_nuclear_potential(out, p, nuclei, charges, order, 1, 3);
  };
  // Second derivatives in the order xx, yy, zz, xy, xz, yz: d/dk of the first derivative j.
  const int second[3][3] = {{4, 7, 8}, {7, 5, 9}, {8, 9, 6}};
  for (int k = 0; k < 3; ++k) {
    double p[3] = {point[0], point[1], point[2]}, m[3] = {point[0], point[1], point[2]};
    p[k] += h;
    m[k] -= h;
    double bp[10], bm[10];
    at(p, 1, bp);
    at(m, 1, bm);
    EXPECT_NEAR(block[1 + k], (bp[0] - bm[0]) / (2 * h), 1e-7);
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(block[second[j][k]], (bp[1 + j] - bm[1 + j]) / (2 * h), 1e-6);
  }
  // At the second nucleus: only the other two count.
  double self[10] = {}, others[10] = {};
  esp_nuclear_potential(self, nuclei + 3, nuclei, charges, 2, 1, 3);
  const double two_nuclei[6] = {nuclei[0], nuclei[1], nuclei[2], nuclei[6], nuclei[7], nuclei[8]};
  const double two_charges[2] = {charges[0], charges[2]};
  esp_nuclear_potential(others, nuclei + 3, two_nuclei, two_charges, 2, 1, 2);
  for (int x = 0; x < 10; ++x) EXPECT_DOUBLE_EQ(self[x], others[x]);
}

// Sum over the functions of D_mu,nu phi_mu(R) phi_nu(R) at point R (D packed).
double density_at(const basis_record& basis, const double* D, const double* R) {
  const int n = basis.nbasis;
  std::vector<int> neighbours(basis.atoms + 1), functions(n), starts(basis.atoms + 1);
  for (int a = 0; a < basis.atoms; ++a) neighbours[a] = a;
  neighbours[basis.atoms] = -1;
  std::vector<double> values(n);
  const int m = grid_basis_values(basis, R, neighbours.data(), values, functions, starts);
  double rho = 0;
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q) {
      const int a = std::max(functions[p], functions[q]), b = std::min(functions[p], functions[q]);
      rho += D[i64{a} * (a + 1) / 2 + b] * values[p] * values[q];
    }
  return rho;
}

// A random symmetric density, the same on every node.
std::vector<double> random_density(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  std::vector<double> D(packed_size(n));
  for (double& x : D) x = u(gen);
  for (int i = 0; i < n; ++i) D[i64{i} * (i + 3) / 2] = 1.0 + u(gen);
  return D;
}

struct nucleus_lines {
  std::vector<double> rho;
  std::vector<std::vector<double>> eigenvalues, tensors;
};

nucleus_lines parse_nuclei(const std::string& out, int atoms) {
  nucleus_lines r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line) && line.find("Density at the Nuclei:") == std::string::npos) {
  }
  for (int a = 0; a < atoms && std::getline(in, line); ++a) {
    std::istringstream w(line);
    int number;
    std::string symbol;
    double rho;
    w >> number >> symbol >> rho;
    r.rho.push_back(rho);
  }
  while (std::getline(in, line))
    if (line.find("eigenvalues:") != std::string::npos) {
      std::istringstream w(line.substr(line.find("eigenvalues:") + 12));
      std::vector<double> e(3);
      w >> e[0] >> e[1] >> e[2];
      r.eigenvalues.push_back(e);
      std::vector<double> t;
      for (int row = 0; row < 3 && std::getline(in, line); ++row) {
        std::istringstream v(line.substr(0, line.find("axes")));
        double x;
        while (v >> x) t.push_back(x);
      }
      r.tensors.push_back(t);
    }
  return r;
}

// Water/cc-pVDZ with random alpha and beta densities: the total density at every nucleus
// against the functions evaluated there, traceless tensors; the spin density likewise, and with
// the densities exchanged its opposite.
TEST_F(PropNuclei, DensitiesAtTheNucleiAgainstTheFunctions) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const basis_record& basis = *s.basis;
  const int n = s.n();
  const std::vector<double> Da = random_density(n, 1), Db = random_density(n, 2);
  if (mp_master()) {
    testing::write_doubles("Da", Da);
    testing::write_doubles("Db", Db);
  }
  basis_shell_extents(*s.basis, 1e-300);
  for (int kind : {1, -1, -2}) {
    SCOPED_TRACE(kind);
    const std::string out = testing::node0_output([&] {
      prop_efg_esr("Molecule", "Basis", kind == -2 ? "Db" : "Da", kind == -2 ? "Da" : "Db",
                   kind == -2 ? -1 : kind, 0);
    });
    if (!mp_master()) continue;
    EXPECT_NE(out.find(kind > 0 ? "\n Total Density at the Nuclei:\n"
                                : "\n Spin Density at the Nuclei:\n"),
              std::string::npos);
    EXPECT_NE(out.find("\n Electric Field Gradient Tensors:\n atom   1   O:"), std::string::npos)
        << out;
    const nucleus_lines r = parse_nuclei(out, 3);
    ASSERT_EQ(r.rho.size(), 3u);
    ASSERT_EQ(r.tensors.size(), 3u);
    std::vector<double> D(Da.size());
    for (std::size_t x = 0; x < D.size(); ++x)
      D[x] = kind > 0 ? Da[x] + Db[x] : kind == -1 ? Da[x] - Db[x] : Db[x] - Da[x];
    for (int a = 0; a < 3; ++a) {
      const double want = density_at(basis, D.data(), s.mol->xyz + 3 * a);
      EXPECT_NEAR(r.rho[a], want, 1e-6 * std::max(1.0, std::abs(want))) << "atom " << a;
      const std::vector<double>& t = r.tensors[a];
      ASSERT_EQ(t.size(), 6u);
      EXPECT_NEAR(t[0] + t[2] + t[5], 0.0, 3e-6);
      EXPECT_NEAR(r.eigenvalues[a][0] + r.eigenvalues[a][1] + r.eigenvalues[a][2], 0.0, 3e-6);
    }
  }
}

// A helium atom with s functions only: a spherical density, a zero tensor and a positive
// density at the nucleus.
TEST_F(PropNuclei, SphericalAtomHasNoFieldGradient) {
  const std::string basis_text = "$basis\n 2 2\n  0 2\n   38.4 0.0238\n   5.77 0.1549\n"
                                 "  0 1\n   1.24 1.0\n$end\n";
  system s = make_system({2}, {0.3, -0.2, 0.1}, basis_text);
  const int n = s.n();
  std::vector<double> D(packed_size(n), 0.1);
  D[0] = 0.6;
  D[2] = 0.4;
  if (mp_master()) testing::write_doubles("Da", D);
  const std::string out =
      testing::node0_output([] { prop_efg_esr("Molecule", "Basis", "Da", "Da", 1, 0); });
  if (!mp_master()) return;
  const nucleus_lines r = parse_nuclei(out, 1);
  ASSERT_EQ(r.rho.size(), 1u);
  EXPECT_GT(r.rho[0], 0.1);
  ASSERT_EQ(r.tensors.size(), 1u);
  for (double t : r.tensors[0]) EXPECT_EQ(std::abs(t), 0.0) << out;
}

// The superposition of atomic densities: each atom's block is sum_j n_j q_j q_j^T of the orbitals
// stored with its basis (here set by the test, oxygen's occupations all zero in the second case),
// and every element between two atoms is exactly zero.
TEST_F(PropNuclei, AtomicDensityMatrixBlocks) {
  for (bool empty_oxygen : {false, true}) {
    SCOPED_TRACE(empty_oxygen);
    testing::reset_store();
    system s =
        make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false), [&](basis_record& b) {
          for (int a = 0; a < b.atoms; ++a) {
            basis_atom_block& block = *b.atom_block[a];
            const int c = block.nf;
            for (int x = 0; x < c * c; ++x) block.vectors[x] = std::sin(1.0 + 0.37 * x + a);
            for (int j = 0; j < c; ++j)
              block.occupations[j] = empty_oxygen && a == 0 ? 0.0 : 2.0 / (1 + j);
          }
        });
    prop_atomic_density_matrix("Molecule", "Basis", "P0");
    if (!mp_master()) continue;
    const basis_record& basis = *s.basis;
    const int n = s.n();
    const std::vector<double> P = testing::read_doubles("P0", packed_size(n));
    std::vector<int> atom(n);
    for (int a = 0; a < basis.atoms; ++a)
      for (int f = basis.atom_first[a]; f < basis.atom_first[a + 1]; ++f) atom[f] = a;
    for (int mu = 0; mu < n; ++mu)
      for (int nu = 0; nu <= mu; ++nu) {
        const double got = P[i64{mu} * (mu + 1) / 2 + nu];
        if (atom[mu] != atom[nu]) {
          EXPECT_EQ(got, 0.0);
          continue;
        }
        const int a = atom[mu], f0 = basis.atom_first[a];
        const basis_atom_block& block = *basis.atom_block[a];
        double want = 0;
        for (int j = 0; j < block.nf; ++j)
          want += block.occupations[j] * block.vectors[i64{j} * block.nf + mu - f0] *
                  block.vectors[i64{j} * block.nf + nu - f0];
        EXPECT_NEAR(got, want, 1e-13) << mu << " " << nu;
        if (empty_oxygen && a == 0) EXPECT_EQ(got, 0.0);
      }
  }
}

struct pair_line {
  int io, iv;
  double gap, mu[3];
};

std::vector<pair_line> parse_pairs(const std::string& out) {
  std::vector<pair_line> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line) && line.rfind("  io   iv", 0) != 0) {
  }
  while (std::getline(in, line)) {
    pair_line p;
    std::istringstream w(line);
    if (!(w >> p.io >> p.iv >> p.gap >> p.mu[0] >> p.mu[1] >> p.mu[2])) break;
    lines.push_back(p);
  }
  return lines;
}

// Water/STO-3G with random orthonormal orbitals and energies with a degenerate gap: every pair
// once, ascending gaps, the lower occupied orbital first on equal gaps, the moments against
// C_a^T M C_i; one occupied orbital lists the virtual orbitals in order; none virtual prints
// only the headings.
TEST_F(PropNuclei, TransitionDipolesAgainstADenseProduct) {
  system s = make_system(water_z, water_xyz, library_basis("sto-3g.in", false));
  const basis_record& basis = *s.basis;
  const int n = s.n();
  const std::vector<double> C = testing::random_orthonormal(n, 4);
  // With five occupied orbitals, orbitals 4 -> 6 and 5 -> 7 have the same gap 0.4.
  std::vector<double> e = {-1.0, -0.8, -0.5, -0.3, -0.2, 0.1, 0.2};
  ASSERT_EQ(n, 7);
  if (mp_master()) {
    testing::write_doubles("Ca", C);
    testing::write_doubles("ea", e);
  }
  std::vector<double> M(3 * packed_size(n));
  int1e_multipoles(basis, M.data(), 1e-12);
  mp_bcast(M.data(), i64(M.size()));
  struct row {
    int nocc;
    std::size_t lines;
  };
  for (const row r : {row{5, 10}, row{1, 6}, row{7, 0}}) {
    SCOPED_TRACE(r.nocc);
    const std::string out = testing::node0_output([&] {
      prop_orbital_transition_dipoles("Molecule", "Basis", "Ca", "ea", r.nocc, 0, 1e-12);
    });
    if (!mp_master()) continue;
    EXPECT_NE(out.find("\n one-electron approximation to excitation energies\n and transition "
                       "dipole moments:\n  io   iv      ev - eo    x            y            z  "
                       "      \n"),
              std::string::npos);
    const std::vector<pair_line> lines = parse_pairs(out);
    ASSERT_EQ(lines.size(), r.lines);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const pair_line& p = lines[k];
      const int i = p.io - 1, a = p.iv - 1;
      ASSERT_TRUE(i >= 0 && i < r.nocc && a >= r.nocc && a < n);
      EXPECT_NEAR(p.gap, e[a] - e[i], 1e-6);
      if (k > 0) {
        EXPECT_GE(p.gap, lines[k - 1].gap - 1e-12);
        if (std::abs(p.gap - lines[k - 1].gap) < 1e-9) {
          EXPECT_GE(p.io, lines[k - 1].io);
        }
      }
      for (int j = 0; j < 3; ++j) {
        double mu = 0;
        for (int x = 0; x < n; ++x)
          for (int y = 0; y < n; ++y)
            mu += C[i64{a} * n + x] *
                  M[j * packed_size(n) + i64{std::max(x, y)} * (std::max(x, y) + 1) / 2 +
                    std::min(x, y)] *
                  C[i64{i} * n + y];
        EXPECT_NEAR(p.mu[j], mu, 6e-8);
      }
    }
    if (r.nocc == 1)
      for (std::size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k].iv, int(k) + 2);
  }
}

} // namespace
} // namespace molvane
