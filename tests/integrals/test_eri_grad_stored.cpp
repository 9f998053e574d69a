// The two-electron gradient from a two-particle density stored in the integral record, against
// independent paths:
//   - the Hartree-Fock density of psi4's converged RHF/cc-pVDZ densities of water and ethanol
//     (tests/integrals/data/hf_psi4_densities.txt) written by sint_fill_reference_density into
//     the record of every writer (segmented; general with routine 0 and 1) against the direct
//     gradient eri_grad_direct, and with the one-electron terms of hf_gradient_direct against
//     psi4's gradient; the open-shell density of the methyl radical against the unrestricted
//     direct gradient;
//   - the second-set and four-component readers, which have no direct twin, against central
//     differences of sum w P (ij|kl) with the records rewritten at displaced geometries and P
//     held fixed; the symmetry weights against differences of the stored values themselves;
//   - one_electron_gradient_add against differences of sum_e tr(F_e M_e) with the dipole
//     matrices M, one_electron_gradient_dual against differences of the weighted mixed overlap
//     of two bases and the overlap of the second;
// and the refusals (storage=2, orders beyond the kernels), an empty record. On 1, 2 and 3
// processes; the gradients of the one-process run are compared with the others to 1e-12. The
// differences are taken by the one-process run alone: on more processes a gradient that equals
// the one the differences checked shows the same faults, at none of the displaced evaluations.
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "integrals/kernels/spinor.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/two_electron/eri_grad_direct.h"
#include "integrals/two_electron/eri_grad_stored.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_step.h"
#include "integrals/two_electron/eri_writers.h"
#include "integrals/two_electron/hf_gradient_direct.h"
#include "integrals/two_electron/one_electron_gradient_add.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/matvec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace eri_store_test;
using testing::read_doubles;
using testing::write_doubles;

class EriGradStored : public testing::store_test {};

constexpr double tau = 1e-14;

// The gradient record set to `start` on node 0, `run`, and what it gained.
std::vector<double> gained(int atoms, const std::function<void()>& run, double start = 0.25) {
  const std::vector<double> s(3 * std::size_t(atoms), start);
  if (mp_master()) write_doubles("Gradient", s);
  run();
  std::vector<double> g(3 * std::size_t(atoms), 0.0);
  if (mp_master()) g = read_doubles("Gradient", g.size());
  for (double& x : g) x -= start;
  return g;
}

double largest_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0;
  for (std::size_t x = 0; x < a.size(); ++x) worst = std::max(worst, std::fabs(a[x] - b[x]));
  return worst;
}

// Node 0 saves the molecule of `s` with coordinate x moved by `step` as "MolX".
void save_displaced(const system& s, int x, double step) {
  eri_store_test::save_displaced(*s.mol, "MolX", x, step);
}

// Four-point central difference of energy(x, step) on node 0.
double difference(const std::function<double(int, double)>& energy, int x, double h) {
  return (8 * (energy(x, h) - energy(x, -h)) - (energy(x, 2 * h) - energy(x, -2 * h))) / (12 * h);
}

// ---- The Hartree-Fock density against the direct gradient --------------------------------------

struct psi4_hf {
  std::vector<int> z;
  std::vector<double> xyz, gradient, Da, W;
};

psi4_hf read_case(const std::string& name) {
  testing::reference_table t = testing::read_reference_table(
      std::string(MOLVANE_ONE_ELECTRON_DATA) + "/hf_psi4_densities.txt", name);
  return {t.z, t.xyz, t.arrays["gradient"], t.arrays["Da"], t.arrays["W"]};
}

// The record's writers and the readers two_electron_gradient pairs with them.
struct writer_case {
  const char* label;
  bool general;
  int routine;
};
constexpr writer_case writers[] = {{"segmented (eri_grad_prim)", false, 0},
                                   {"general, routine 0 (eri_grad_shells)", true, 0},
                                   {"general, routine 1 (eri_grad_shell_groups)", true, 1}};

TEST_F(EriGradStored, HartreeFockDensityAgainstDirectGradientAndPsi4) {
  testing::cross_run across("hf_density");
  for (const char* name : {"h2o", "ethanol"}) {
    SCOPED_TRACE(name);
    const psi4_hf ref = read_case(name);
    const int atoms = static_cast<int>(ref.z.size());
    std::vector<double> direct, one_electron;
    for (const writer_case& w : writers) {
      SCOPED_TRACE(w.label);
      testing::reset_store();
      system s = make_system(ref.z, ref.xyz, library_basis("cc-pvdz.in", w.general));
      const int n = s.n();
      if (mp_master()) {
        write_doubles("Da", ref.Da);
        write_doubles("W", ref.W);
      }
      testing::capture_stdout([&] {
        two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, w.routine, tau);
      });
      if (direct.empty()) {
        eri_counts counts(mp_nodes());
        direct = gained(atoms, [&] {
          eri_grad_direct("Molecule", "Basis", "Gradient", "Da", "Da", "QNN", counts, 1, tau);
        });
        testing::capture_stdout([&] {
          hf_gradient_direct("Molecule", "Basis", "", "Da", "Da", "W", "Gradient", nullptr, 1, tau);
        });
        one_electron = std::vector<double>(3 * std::size_t(atoms), 0.0);
        if (mp_master()) one_electron = read_doubles("Gradient", one_electron.size());
        for (int x = 0; x < 3 * atoms; ++x) one_electron[x] -= direct[x];
      }
      sint_fill_reference_density("VNNNN", "Da", "Da", n);
      const std::vector<double> stored = gained(atoms, [&] {
        testing::capture_stdout([&] {
          two_electron_gradient("Molecule", "Basis", "VNNNN", "Gradient", 0, 0, w.routine, tau);
        });
      });
      if (!mp_master()) continue;
      EXPECT_LT(largest_difference(stored, direct), 1e-10);
      std::vector<double> total(stored.size());
      for (std::size_t x = 0; x < total.size(); ++x) total[x] = one_electron[x] + stored[x];
      EXPECT_LT(largest_difference(total, ref.gradient), 1e-7);
      std::printf(" %s, %s: stored - direct %.2e, with the one-electron terms - psi4 %.2e\n", name,
                  w.label, largest_difference(stored, direct),
                  largest_difference(total, ref.gradient));
      across.check(std::string(name) + "_" + std::to_string(&w - writers), stored, 1e-12);
    }
  }
}

// The methyl radical (psi4's reference geometry) with unrestricted densities: the open-shell
// density of sint_fill_reference_density_open against the unrestricted direct gradient.
TEST_F(EriGradStored, OpenShellDensityAgainstDirectGradient) {
  testing::cross_run across("open_shell");
  const double bohr = 1 / 0.52917721067;
  const std::vector<double> xyz = {0,
                                   0,
                                   0,
                                   1.079 * bohr,
                                   0,
                                   0,
                                   -0.5395 * bohr,
                                   0.934441 * bohr,
                                   0,
                                   -0.5395 * bohr,
                                   -0.934441 * bohr,
                                   0};
  system s = make_system({6, 1, 1, 1}, xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n(), atoms = 4;
  std::vector<double> da = testing::random_packed(n, 11, 0.1),
                      db = testing::random_packed(n, 12, 0.1);
  for (int p = 0; p < n; ++p) da[std::size_t(p) * (p + 3) / 2] += 0.5; // a positive diagonal
  if (mp_master()) {
    write_doubles("Da", da);
    write_doubles("Db", db);
  }
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
  eri_counts counts(mp_nodes());
  const std::vector<double> direct = gained(atoms, [&] {
    eri_grad_direct("Molecule", "Basis", "Gradient", "Da", "Db", "QNN", counts, 0, tau);
  });
  sint_fill_reference_density_open("VNNNN", "Da", "Db", "Da", "Db", n);
  const std::vector<double> stored = gained(atoms, [&] {
    testing::capture_stdout(
        [] { two_electron_gradient("Molecule", "Basis", "VNNNN", "Gradient", 0, 0, 0, tau); });
  });
  if (!mp_master()) return;
  double big = 0;
  for (double x : direct) big = std::max(big, std::fabs(x));
  EXPECT_GT(big, 1e-2);
  EXPECT_LT(largest_difference(stored, direct), 1e-10 * std::max(1.0, big));
  across.check("stored", stored, 1e-12);
}

// ---- Readers without a direct twin, against differences -----------------------------------------

// Coefficient set `set` := factor (1 + 0.1 primitive) times set 0: synthetic further sets.
void synthetic_set(basis_record& basis, int set, double factor) {
  for (int a = 0; a < basis.atoms; ++a) {
    basis_atom_block& b = *basis.atom_block[a];
    for (int i = 0; i < b.na; ++i)
      for (int k = 0; k < b.nc; ++k)
        b.coef[set][i * b.nc + k] = factor * (1 + 0.1 * i) * b.coef[0][i * b.nc + k];
  }
}

// The coordinates checked by differences, and the translational sums of the whole gradient.
constexpr int checked[] = {0, 4, 8};

void expect_differences(const std::vector<double>& g, const std::function<double(int, double)>& e,
                        double tolerance, const testing::cross_run& across) {
  for (int x : checked) {
    if (across.comparing()) break;
    const double fd = difference(e, x, 2e-3);
    if (mp_master()) {
      EXPECT_NEAR(g[x], fd, tolerance) << "coordinate " << x;
    }
  }
  if (!mp_master()) return;
  double big = 0;
  for (int c = 0; c < 3; ++c) {
    double sum = 0;
    for (std::size_t a = 0; 3 * a < g.size(); ++a) sum += g[3 * a + c];
    EXPECT_NEAR(sum, 0.0, 1e-10) << "translation " << c;
  }
  for (double x : g) big = std::max(big, std::fabs(x));
  EXPECT_GT(big, 1e-3);
}

// Second coefficient set (four = 1): the Hartree-Fock density of D in the record of each
// second-set writer; E = tr D (2J - K)(D) over the second-set integrals, from the Fock build.
TEST_F(EriGradStored, SecondSetReadersAgainstDifferences) {
  testing::cross_run across("second_set");
  system s = make_system(water_z, water_xyz, water_spd_basis,
                         [](basis_record& b) { synthetic_set(b, 1, 0.6); });
  const int n = s.n(), atoms = 3;
  std::vector<double> d = testing::random_packed(n, 21, 0.2);
  for (int p = 0; p < n; ++p) d[std::size_t(p) * (p + 3) / 2] += 0.5;
  if (mp_master()) {
    write_doubles("D", d);
    write_doubles("Gradient", std::vector<double>(3 * atoms, 0.0)); // before the freed records
  }
  for (const int routine : {0, 1}) {
    SCOPED_TRACE(routine ? "eri_grad_shell_groups_ls" : "eri_grad_shells_ls");
    testing::capture_stdout(
        [&] { two_electron_integrals("Molecule", "Basis", "QNN", "VLS", {}, 1, 0, routine, tau); });
    sint_fill_reference_density("VLS", "D", "D", n);
    const std::vector<double> g = gained(atoms, [&] {
      testing::capture_stdout([&] {
        two_electron_gradient("Molecule", "Basis", "VLS", "Gradient", 1, 0, routine, tau);
      });
    });
    dic_free("VLS");
    auto energy = [&](int x, double step) {
      save_displaced(s, x, step);
      testing::capture_stdout(
          [&] { two_electron_integrals("MolX", "Basis", "QX", "VX", {}, 1, 0, routine, tau); });
      sint_fock_closed("GX", "D", "VX", n, 1);
      double e = 0;
      if (mp_master()) {
        const std::vector<double> G = read_doubles("GX", d.size());
        e = mat_trace_product(d.data(), G.data(), n, 0, 0);
      }
      if (mp_master()) dic_free("GX");
      dic_free("VX");
      return e;
    };
    expect_differences(g, energy, 1e-8, across);
    across.check("routine" + std::to_string(routine), g, 1e-12);
  }
}

// A fixed complex value per element of the four-component record, a function of the element's
// global spinor functions and its position f in the pair of numbers.
std::complex<double> fixed_density(int a, int b, int c, int d, int f) {
  return {std::sin(0.37 * a + 0.71 * b + 1.13 * c + 0.29 * d + 0.5 * f + 0.2),
          std::cos(0.53 * a - 0.41 * b + 0.23 * c + 0.61 * d + 0.3 * f)};
}

// Calls f(value, P) for every complex number of this node's four-component record.
void for_spinor_values(
    const char* record, const basis_record& basis,
    const std::function<void(std::complex<double>&, std::complex<double>, double)>& f) {
  const int* first = basis.shell_first_block;
  eri_record_rewrite(
      record, eri_record_kind::four_component, 0, [&](const eri_record_block& b, double* values) {
        auto* v = reinterpret_cast<std::complex<double>*>(values);
        const int Ni = 2 * (first[b.i + 1] - first[b.i]), Nj = 2 * (first[b.j + 1] - first[b.j]),
                  Nk = 2 * (first[b.k + 1] - first[b.k]), Nl = 2 * (first[b.l + 1] - first[b.l]);
        const double w = eri_weight_unique(b.i, b.j, b.k, b.l);
        std::int64_t x = 0;
        for (int si = 0; si < Ni; ++si)
          for (int sj = 0; sj < Nj; ++sj)
            for (int sk = 0; sk < Nk; ++sk)
              for (int sl = 0; sl < Nl; ++sl)
                for (int e = 0; e < 2; ++e, ++x)
                  f(v[x],
                    fixed_density(2 * first[b.i] + si, 2 * first[b.j] + sj, 2 * first[b.k] + sk,
                                  2 * first[b.l] + sl, e),
                    w);
      });
}

// The four-component record of the basis loaded at the molecule `mol_record`.
void write_4c(const char* mol_record, const char* record) {
  pool_ptr<molecule> mol(mol_load(true, mol_record));
  pool_ptr<basis_record> loaded(basis_load(true, "Basis", *mol));
  write_4c_record(*loaded, record, tau);
}

// Four-component record: P fixed per element, E = Re sum w P V over the records at displaced
// geometries (the reader takes w conj(P) as the density of the kernel).
TEST_F(EriGradStored, FourComponentReaderAgainstDifferences) {
  testing::cross_run across("four_component");
  system s = make_system(water_z, water_xyz, water_spd_basis, [](basis_record& b) {
    synthetic_set(b, 1, 0.6);
    synthetic_set(b, 2, 0.9);
    synthetic_set(b, 3, 0.5);
  });
  const int atoms = 3;
  write_4c("Molecule", "P4");
  for_spinor_values("P4", *s.basis,
                    [](std::complex<double>& v, std::complex<double> p, double) { v = p; });
  std::vector<double> g(3 * atoms, 0.0);
  eri_grad_4c("P4", *s.basis, g.data(), tau);
  auto energy = [&](int x, double step) {
    save_displaced(s, x, step);
    write_4c("MolX", "VX4");
    double e = 0;
    // The record holds w V.
    for_spinor_values(
        "VX4", *s.basis,
        [&](std::complex<double>& v, std::complex<double> p, double) { e += (p * v).real(); });
    dic_free("VX4");
    mp(&e, 1, mp_double, 0, '+');
    return e;
  };
  expect_differences(g, energy, 1e-8, across);
  if (mp_master()) across.check("gradient", g, 1e-12);
}

// ---- Weights, empty records, refusals --------------------------------------------------------

// Two atoms with s and p shells: every value of the record set to 1, so that the gradient is
// that of sum w (ij|kl) over the stored blocks, the sum of the stored values themselves.
TEST_F(EriGradStored, SymmetryWeightsAgainstStoredValues) {
  const std::string basis = R"($basis
 1 2
  0 2
   1.2 0.6
   0.3 0.5
  1 1
   0.7 1.0
$end
)";
  system s = make_system({1, 1}, {0.1, -0.2, 0.3, 0.5, 0.9, 1.4}, basis);
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 0, 0, tau); });
  eri_record_rewrite("VNNNN", eri_record_kind::ordinary, 0,
                     [](const eri_record_block& b, double* v) {
                       for (std::int64_t x = 0; x < b.n; ++x) v[x] = 1.0;
                     });
  const std::vector<double> g = gained(2, [] {
    testing::capture_stdout(
        [] { two_electron_gradient("Molecule", "Basis", "VNNNN", "Gradient", 0, 0, 0, tau); });
  });
  auto energy = [&](int x, double step) {
    save_displaced(s, x, step);
    testing::capture_stdout(
        [] { two_electron_integrals("MolX", "Basis", "QX", "VX", {}, 0, 0, 0, tau); });
    double e = 0;
    eri_record_scan("VX", eri_record_kind::ordinary, [&](const eri_record_block& b) {
      for (std::int64_t y = 0; y < b.n; ++y) e += b.values[y];
    });
    dic_free("VX");
    mp(&e, 1, mp_double, 0, '+');
    return e;
  };
  double big = 0;
  for (int x = 0; x < 6; ++x) {
    const double fd = difference(energy, x, 2e-3);
    big = std::max(big, std::fabs(fd));
    if (mp_master()) {
      EXPECT_NEAR(g[x], fd, 1e-9) << "coordinate " << x;
    }
  }
  if (mp_master()) {
    EXPECT_GT(big, 1e-2);
  }
}

// A record without blocks adds nothing; node 0's gradient keeps what it held.
TEST_F(EriGradStored, EmptyRecordAddsNothing) {
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  {
    const std::span<const std::int32_t> first(s.basis->shell_first_block,
                                              std::size_t(s.basis->shells) + 1);
    eri_record_writer w("Empty", eri_record_kind::ordinary, first, s.basis->lmax, 0, 0);
    w.finish();
  }
  const std::vector<double> g = gained(3, [] {
    testing::capture_stdout(
        [] { two_electron_gradient("Molecule", "Basis", "Empty", "Gradient", 0, 0, 0, tau); });
  });
  if (!mp_master()) return;
  for (double x : g) EXPECT_EQ(x, 0.0);
}

TEST_F(EriGradStored, Refusals) {
  system s = make_system(water_z, water_xyz, water_spd_basis,
                         [](basis_record& b) { synthetic_set(b, 1, 0.6); });
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VNNNN", {}, 0, 2, 0, tau); });
  if (mp_master()) write_doubles("Gradient", std::vector<double>(9, 0.0));
  testing::expect_collective_stop(
      [] { two_electron_gradient("Molecule", "Basis", "VNNNN", "Gradient", 0, 2, 0, tau); },
      "written with storage=2");
  // A record of another basis (one shell of one function).
  {
    const std::int32_t first[2] = {0, 1};
    eri_record_writer w("Other", eri_record_kind::ordinary, first, 0, 0, 0);
    w.finish();
  }
  std::vector<double> g(9, 0.0);
  EXPECT_FATAL(eri_grad_prim("Other", g.data(), *s.basis, tau),
               "record Other does not belong to this basis");
  // Shells of angular momentum 9 (beyond the basis input's 8, set here in the loaded basis)
  // would need a Hermite order above 40 with the second set: refused with the shells.
  if (mp_nodes() > 1) return; // the refusal stops only the nodes that hold such a block
  testing::capture_stdout(
      [] { two_electron_integrals("Molecule", "Basis", "QNN", "VLS", {}, 1, 0, 0, tau); });
  for (int x = 0; x < s.basis->shells; ++x) s.basis->shell[x].l = 9;
  EXPECT_FATAL(eri_grad_shells_ls("VLS", g.data(), *s.basis, tau),
               "cannot differentiate the quartet of shells");
}

// ---- one_electron_gradient_add -------------------------------------------------------------

TEST_F(EriGradStored, DipoleMatrixTermAgainstDifferences) {
  testing::cross_run across("dipole_term");
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n(), atoms = 3;
  const std::size_t P = std::size_t(n) * (n + 1) / 2;
  std::vector<double> F;
  for (unsigned k = 0; k < 3; ++k) {
    const std::vector<double> f = testing::random_packed(n, 31 + k);
    F.insert(F.end(), f.begin(), f.end());
  }
  if (mp_master()) write_doubles("Wxyz", F);
  const std::vector<double> g = gained(atoms, [] {
    testing::capture_stdout(
        [] { one_electron_gradient_add("Molecule", "Basis", "Wxyz", "Gradient", 1e-16); });
  });
  auto energy = [&](int x, double step) {
    save_displaced(s, x, step);
    pool_ptr<molecule> mol(mol_load(true, "MolX"));
    pool_ptr<basis_record> basis(basis_load(true, "Basis", *mol));
    std::vector<double> M(3 * P);
    testing::capture_stdout([&] { int1e_multipoles(*basis, M.data(), 1e-16); });
    double e = 0;
    for (int k = 0; k < 3; ++k) e += mat_trace_product(F.data() + k * P, M.data() + k * P, n, 0, 0);
    return e;
  };
  for (int x = 0; x < 3 * atoms && !across.comparing(); ++x) {
    const double fd = difference(energy, x, 1e-3);
    if (mp_master()) {
      EXPECT_NEAR(g[x], fd, 1e-8) << "coordinate " << x;
    }
  }
  if (mp_master()) across.check("gradient", g, 1e-12);
  // No matrices: nothing is loaded (the molecule named need not exist) and nothing added.
  const std::vector<double> none = gained(
      atoms, [] { one_electron_gradient_add("NoSuchMolecule", "Basis", "", "Gradient", 1e-16); });
  if (!mp_master()) return;
  for (double x : none) EXPECT_EQ(x, 0.0);
  double big = 0;
  for (double x : g) big = std::max(big, std::fabs(x));
  EXPECT_GT(big, 1e-2);
}

TEST_F(EriGradStored, SecondBasisOverlapTermsAgainstDifferences) {
  // cc-pVDZ as the orbital basis, STO-3G as the second; random weights of both overlaps.
  testing::cross_run across("second_basis");
  system s = make_system(water_z, water_xyz, library_basis("cc-pvdz.in", false));
  const int n = s.n(), atoms = 3;
  if (mp_master())
    testing::capture_stdout([&] {
      testing::temp_file file(library_basis("sto-3g.in", false));
      pool_ptr<basis_record> b = basis_setup(file.path(), "basis", *s.mol, 0, 0, 0);
      basis_save("Basis1", *b);
    });
  int m = 0;
  {
    pool_ptr<basis_record> second(basis_load(true, "Basis1", *s.mol));
    m = second->nbasis;
  }
  const std::vector<double> Wpp = testing::random_packed(m, 41);
  std::vector<double> Wfp(std::size_t(n) * m);
  for (std::size_t k = 0; k < Wfp.size(); ++k) Wfp[k] = std::sin(0.37 * double(k) + 0.2);
  if (mp_master()) {
    write_doubles("Wfp", Wfp);
    write_doubles("Wpp", Wpp);
  }
  const std::vector<double> g = gained(atoms, [] {
    one_electron_gradient_dual("Molecule", "Basis", "Basis1", "Wfp", "Wpp", "Gradient", 1e-16);
  });
  auto energy = [&](int x, double step) {
    save_displaced(s, x, step);
    pool_ptr<molecule> mol(mol_load(true, "MolX"));
    pool_ptr<basis_record> basis(basis_load(true, "Basis", *mol));
    pool_ptr<basis_record> second(basis_load(true, "Basis1", *mol));
    std::vector<double> Sfp(Wfp.size()), Spp(Wpp.size());
    testing::capture_stdout([&] {
      int1e_overlap_dual(*basis, *second, Sfp.data(), 1e-16);
      int1e_overlap(*second, Spp.data(), 1e-16);
    });
    double e = mat_trace_product(Wpp.data(), Spp.data(), m, 0, 0);
    for (std::size_t k = 0; k < Wfp.size(); ++k) e += Wfp[k] * Sfp[k];
    second.reset();
    basis.reset();
    return e;
  };
  for (int x = 0; x < 3 * atoms && !across.comparing(); ++x) {
    const double fd = difference(energy, x, 1e-3);
    if (mp_master()) {
      EXPECT_NEAR(g[x], fd, 1e-8) << "coordinate " << x;
    }
  }
  if (!mp_master()) return;
  across.check("gradient", g, 1e-12);
  double big = 0;
  for (double x : g) big = std::max(big, std::fabs(x));
  EXPECT_GT(big, 1e-2);
}

} // namespace
} // namespace molvane
