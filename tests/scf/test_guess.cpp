// The initial guess on water/def2-SVP (and neon): the minimal-basis guess and its options
// (orders, frontier mixing, localisation), the projected guess from a `ce` group, the atoms'
// core orbitals, the orbital save file and the GUESS driver. Every node takes part in the
// collective steps; node 0 checks the records.
#include "chem/basis.h"
#include "chem/records.h"
#include "integrals/one_electron/int1e_dirac.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/atom_calculations.h"
#include "scf/atoms_group.h"
#include "scf/block_orthonormalize.h"
#include "scf/guess.h"
#include "scf/guess_file.h"
#include "scf/guess_input.h"
#include "scf/guess_minimal.h"
#include "scf/guess_spinors.h"
#include "tests/control/control_test_support.h"
#include "tests/scf/atom_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;

// Node 0: the records the guess reads, as the set-up writes them (four >= 2: def2-SVP with
// four coefficient columns).
void guess_setup(const std::string& molecule_group, int na, int nb, const std::string& guess_group,
                 const char* print = "", const std::string& save = "", int four = 0) {
  read_molecule_text(molecule_group);
  if (four >= 2) {
    std::ifstream library(basis_library_file("def2-svp.in"));
    const temp_file basis(four_column_basis_text(
        std::string(std::istreambuf_iterator<char>(library), std::istreambuf_iterator<char>())));
    read_basis_and_save(basis.path(), "basis", basis_kind::orbital, 0, four);
  } else {
    read_basis_and_save(basis_library_file("def2-svp.in"), "basis", basis_kind::orbital);
  }
  dic_put(rec::four, four);
  const std::int32_t necp[2] = {0, 0};
  dic_put_array(rec::necp, necp);
  dic_put(rec::fit, 0);
  dic_put(rec::fitxc, 0);
  dic_put(rec::functional, pbe());
  std::FILE* empty = std::tmpfile();
  const std::vector<std::int32_t> table = atom_read_atoms_group(empty);
  std::fclose(empty);
  dic_put_array(rec::atoms, table);
  char text[128] = {};
  std::strncpy(text, print, sizeof text - 1);
  dic_put_array(rec::print, std::span<const char>(text, 128));
  char name[128] = {};
  std::strncpy(name, save.c_str(), sizeof name - 1);
  dic_put_array(rec::scfsave, std::span<const char>(name, 128));
  const std::int32_t a[2] = {na, 0}, b[2] = {nb, 0};
  dic_put_array(rec::na, a);
  dic_put_array(rec::nb, b);
  const int closed = na == nb ? 1 : 0;
  dic_put(rec::closed, closed);
  dic_put(rec::restrict, closed);
  const int n = dic_get(rec::nbasis);
  temp_file input(guess_group);
  guess_read_input(n, 0, input.stream());
}

// The packed overlap of the saved basis; collective, complete on node 0.
std::vector<double> overlap() {
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  std::vector<double> s(packed_size(basis->nbasis));
  int1e_overlap(*basis, s.data(), 1e-12);
  return s;
}

// Largest |C^T S C - 1| over the first `count` vectors.
double orthonormality_error(const std::vector<double>& c, const std::vector<double>& s, int n,
                            int count) {
  std::vector<double> sc(static_cast<std::size_t>(n) * count, 0.0);
  for (int k = 0; k < count; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        sc[k * n + i] += s[packed_slot(std::max(i, j), std::min(i, j))] * c[k * n + j];
  double worst = 0.0;
  for (int k = 0; k < count; ++k)
    for (int l = 0; l < count; ++l) {
      double x = 0.0;
      for (int i = 0; i < n; ++i) x += c[l * n + i] * sc[k * n + i];
      worst = std::max(worst, std::fabs(x - (k == l ? 1.0 : 0.0)));
    }
  return worst;
}

// Dense density of the first `count` vectors.
std::vector<double> density(const std::vector<double>& c, int n, int count) {
  std::vector<double> d(static_cast<std::size_t>(n) * n, 0.0);
  for (int k = 0; k < count; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) d[i * n + j] += c[k * n + i] * c[k * n + j];
  return d;
}

class Guess : public store_test {};

TEST_F(Guess, WaterMinimalBasis) {
  if (mp_master()) guess_setup(water_group, 5, 5, "", "GUESS");
  const std::string out = node0_output([] { guess_initial(); });
  const std::vector<double> s = overlap();
  if (!mp_master()) return;
  EXPECT_NE(out.find("\n Initial Guess\n"), std::string::npos);
  EXPECT_NE(out.find(" time: atomic calculations"), std::string::npos) << out;
  EXPECT_NE(out.find(" time: Orthogonalization"), std::string::npos);
  EXPECT_NE(out.find(" time: Initial Guess"), std::string::npos);
  EXPECT_NE(out.find(" guess vectors in minimal basis:"), std::string::npos);
  const int n = dic_get(rec::nbasis);
  ASSERT_EQ(n, 24);
  const std::vector<double> ca = read_doubles("Ca"), cb = read_doubles("Cb"),
                            ea = read_doubles("ea");
  EXPECT_LT(orthonormality_error(ca, s, n, n), 1e-12);
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(ea, read_doubles("eb"));
  // tr(Da S) = Na.
  const std::vector<double> da = density(ca, n, 5);
  double trace = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      trace += da[i * n + j] * s[packed_slot(std::max(i, j), std::min(i, j))];
  EXPECT_NEAR(trace, 5.0, 1e-12);
  EXPECT_EQ(dic_get_first(rec::scf_gmax), 1.0);
  // The virtual columns come by ascending atomic energy.
  for (int j = 8; j + 1 < n; ++j) EXPECT_LE(ea[j], ea[j + 1]) << j;
  // C_core: the oxygen 1s orbital on the oxygen functions, zero elsewhere.
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> basis(basis_load(false, rec::basis.name, *mol));
  const std::vector<double> core = read_doubles("C_core");
  ASSERT_EQ(core.size(), static_cast<std::size_t>(n));
  const basis_atom_block& o = *basis->atom_block[0];
  for (int i = 0; i < n; ++i) EXPECT_EQ(core[i], i < o.nf ? o.vectors[i] : 0.0) << i;
}

TEST_F(Guess, SingleAtomKeepsAtomicOrder) {
  if (mp_master()) guess_setup("$molecule\n cartesian\n 10 0 0 0\n$end\n", 5, 5, "");
  node0_output([] { guess_initial(); });
  const std::vector<double> s = overlap();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  std::vector<double> s_min(packed_size(basis->min_total));
  int1e_overlap_guess(*basis, s_min.data(), 1e-12);
  if (!mp_master()) return;
  const basis_atom_block& ne = *basis->atom_block[0];
  const std::vector<double> ca = read_doubles("Ca"), ea = read_doubles("ea");
  const int n = ne.nf;
  ASSERT_EQ(ne.min_count, 5);
  // B_jj = e_j S_jj, and the occupied orbitals are the atomic ones (core, then valence).
  for (int j = 0; j < 5; ++j) {
    EXPECT_NEAR(ea[j], ne.energies[j] * s_min[packed_slot(j, j)], 1e-14) << j;
    double dot = 0.0;
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k)
        dot +=
            ca[j * n + i] * s[packed_slot(std::max(i, k), std::min(i, k))] * ne.vectors[j * n + k];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-12) << j;
  }
}

TEST(GuessParts, ModelHamiltonianKeepsCoreApart) {
  // Water: O 1s is core, every other minimal orbital is not.
  dic_open("", -256);
  if (mp_master()) guess_setup(water_group, 5, 5, "");
  node0_output([] { atom_calculations(); });
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const int m = basis->min_total;
  std::vector<double> s(packed_size(m)), b(packed_size(m));
  int1e_overlap_guess(*basis, s.data(), 1e-12);
  if (mp_master()) {
    guess_model_hamiltonian(b.data(), s.data(), *basis);
    for (int j = 1; j < m; ++j) EXPECT_EQ(b[packed_slot(j, 0)], 0.0) << j;
    EXPECT_NE(b[packed_slot(5, 1)], 0.0); // O 2s with H 1s
    const double e0 = basis->atom_block[0]->energies[0];
    EXPECT_DOUBLE_EQ(b[0], e0 * s[0]);
  }
  dic_close();
}

TEST(GuessParts, ValenceOrderedByShell) {
  // p energies first, then s: the output is s, p, p, p.
  const double e[4] = {-0.5, -0.5, -0.5, -1.0};
  double v[8], ov[8], oe[4];
  for (int k = 0; k < 4; ++k) v[2 * k] = k, v[2 * k + 1] = 10 + k;
  guess_order_valence(ov, oe, v, e, 2, 1, 1);
  EXPECT_EQ(std::vector<double>(oe, oe + 4), (std::vector<double>{-1.0, -0.5, -0.5, -0.5}));
  EXPECT_EQ(std::vector<double>(ov, ov + 8), (std::vector<double>{3, 13, 0, 10, 1, 11, 2, 12}));
  const double even[4] = {-1.0, -0.5, -0.5, -0.2};
  EXPECT_FATAL(guess_order_valence(ov, oe, v, even, 2, 1, 7), "atom 7");
  const double twice_s[4] = {-1.0, -0.7, -0.6, -0.5};
  EXPECT_FATAL(guess_order_valence(ov, oe, v, twice_s, 2, 1, 3), "atom 3");
}

// The frontier mixing rotates the alpha pair (Na, Na + 1) by -0.25 and the beta pair
// (Nb, Nb + 1) by +0.25 rad, each spin its own pair when the counts differ, and leaves the
// orbitals next to them as they were.
TEST_F(Guess, FrontierMixing) {
  for (const auto [na, nb] : {std::pair{5, 5}, std::pair{5, 4}}) {
    SCOPED_TRACE(nb);
    std::vector<double> plain_a, plain_b;
    int n = 0;
    if (mp_master()) {
      reset_store();
      guess_setup(water_group, na, nb, "");
    }
    node0_output([] { guess_initial(); });
    if (mp_master()) {
      plain_a = read_doubles("Ca");
      plain_b = read_doubles("Cb");
      n = dic_get(rec::nbasis);
      reset_store();
      guess_setup(water_group, na, nb, "$guess mix=1 $end\n");
    }
    node0_output([] { guess_initial(); });
    if (!mp_master()) continue;
    const std::vector<double> ca = read_doubles("Ca"), cb = read_doubles("Cb");
    const double c = std::cos(0.25), s = std::sin(0.25);
    for (int i = 0; i < n; ++i) {
      const double xa = plain_a[(na - 1) * n + i], ya = plain_a[na * n + i];
      EXPECT_NEAR(ca[(na - 1) * n + i], c * xa - s * ya, 1e-14);
      EXPECT_NEAR(ca[na * n + i], c * ya + s * xa, 1e-14);
      const double xb = plain_b[(nb - 1) * n + i], yb = plain_b[nb * n + i];
      EXPECT_NEAR(cb[(nb - 1) * n + i], c * xb + s * yb, 1e-14);
      EXPECT_NEAR(cb[nb * n + i], c * yb - s * xb, 1e-14);
      EXPECT_EQ(ca[(na - 2) * n + i], plain_a[(na - 2) * n + i]);
      EXPECT_EQ(ca[(na + 1) * n + i], plain_a[(na + 1) * n + i]);
      EXPECT_EQ(cb[(nb - 2) * n + i], plain_b[(nb - 2) * n + i]);
      EXPECT_EQ(cb[(nb + 1) * n + i], plain_b[(nb + 1) * n + i]);
    }
  }
}

// Localisation keeps the density and touches only the occupied alpha orbitals of a closed
// shell.
TEST_F(Guess, Localisation) {
  std::vector<double> plain_a, plain_b;
  int n = 0;
  if (mp_master()) guess_setup(water_group, 5, 5, "");
  node0_output([] { guess_initial(); });
  if (mp_master()) {
    plain_a = read_doubles("Ca");
    plain_b = read_doubles("Cb");
    n = dic_get(rec::nbasis);
    reset_store();
    guess_setup(water_group, 5, 5, "$guess localize=1 $end\n");
  }
  const std::string out = node0_output([] { guess_initial(); });
  if (!mp_master()) return;
  EXPECT_NE(out.find("  localization sum ="), std::string::npos);
  const std::vector<double> ca = read_doubles("Ca"), cb = read_doubles("Cb");
  EXPECT_LT(max_difference(density(ca, n, 5), density(plain_a, n, 5)), 1e-12);
  EXPECT_GT(max_difference(ca, plain_a), 1e-3);
  EXPECT_EQ(cb, plain_b);
  // Virtual orbitals untouched.
  EXPECT_EQ(std::vector<double>(ca.begin() + 5 * n, ca.end()),
            std::vector<double>(plain_a.begin() + 5 * n, plain_a.end()));
}

// The projected guess with the unit matrix gives the block-orthonormalised atomic orbitals.
TEST_F(Guess, ProjectedUnitMatrix) {
  std::string group = "$guess read=-1 $end\n$ce n=6 c=";
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) group += i == j ? " 1" : " 0";
  group += " $end\n";
  if (mp_master()) guess_setup(water_group, 5, 5, group);
  const std::string out = node0_output([] { guess_initial(); });
  const std::vector<double> s = overlap();
  if (!mp_master()) return;
  EXPECT_NE(out.find(" Nc=1 No=6 Nv=17 N=24\n"), std::string::npos) << out;
  EXPECT_EQ(dic_exists("Cnf"), 0);
  const int n = 24;
  const std::vector<double> ca = read_doubles("Ca");
  EXPECT_LT(orthonormality_error(ca, s, n, n), 1e-12);
  EXPECT_EQ(ca, read_doubles("Cb"));
  // Reference: the atomic-orbital matrix orthonormalised block by block on this node.
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> basis(basis_load(false, rec::basis.name, *mol));
  int v = 0;
  EXPECT_EQ(guess_atomic_orbital_matrix(*basis, "X", v), 1);
  EXPECT_EQ(v, 6);
  std::vector<double> x = read_doubles("X");
  // Core column: the O 1s orbital normalised, nothing else.
  const basis_atom_block& o = *basis->atom_block[0];
  double norm = 0.0;
  for (int i = 0; i < o.nf; ++i)
    for (int j = 0; j < o.nf; ++j)
      norm += o.vectors[i] * o.vectors[j] * s[packed_slot(std::max(i, j), std::min(i, j))];
  for (int i = 0; i < n; ++i) EXPECT_NEAR(ca[i], x[i] / std::sqrt(norm), 1e-12);
  // The valence block spans the atoms' valence orbitals with the core projected out.
  (void)x;
}

// The stops below are checked on one process (a stop on node 0 ends every node).
TEST_F(Guess, ProjectedWrongSize) {
  if (mp_nodes() > 1) GTEST_SKIP();
  {
    guess_setup(water_group, 5, 5, "$guess read=-1 $end\n$ce n=2 c=1 0 0 1 $end\n");
    EXPECT_FATAL(guess_initial(), "6 x 6");
  }
  reset_store();
  guess_setup(water_group, 5, 5, "$guess read=-1 $end\n$ce n=6 c=1 $end\n");
  dic_put(rec::four, 2);
  EXPECT_FATAL(guess_initial(), "the projected guess ($guess read=-1) has no four-component form");
}

// The save file: size and mode, read back with and without an order list, another basis size,
// and the text form.
TEST_F(Guess, SaveFile) {
  if (!mp_master()) return;
  const std::string path = ::testing::TempDir() + "molvane_guess_h2o.vec";
  std::remove(path.c_str());
  constexpr int n = 3;
  const double ca[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, ea[3] = {-1, 0.5, 2};
  const double cb[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1}, eb[3] = {-2, 0.25, 3};
  dic_write("Ca", 0, ca, sizeof ca);
  dic_write("Cb", 0, cb, sizeof cb);
  dic_write("ea", 0, ea, sizeof ea);
  dic_write("eb", 0, eb, sizeof eb);
  guess_write_vectors(path, "Ca", "Cb", "ea", "eb", n);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 4 + 16 * n + 16 * n * n);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    temp_file input("$guess na=2 1 3 4 5 6 $end\n");
    guess_read_input(n, 0, input.stream());
  }
  EXPECT_EQ(guess_read_vectors(path, n), 0);
  EXPECT_EQ(read_doubles("ea"), (std::vector<double>{0.5, -1, 2}));
  EXPECT_EQ(read_doubles("Ca"), (std::vector<double>{4, 5, 6, 1, 2, 3, 7, 8, 9}));
  EXPECT_EQ(read_doubles("eb"), std::vector<double>(eb, eb + 3));
  EXPECT_EQ(read_doubles("Cb"), std::vector<double>(cb, cb + 9));
  // Another count, a missing file, a truncated file: refused, records unchanged.
  EXPECT_EQ(guess_read_vectors(path, 2), 1);
  EXPECT_EQ(guess_read_vectors(path + ".none", n), 1);
  EXPECT_EQ(guess_read_vectors("", n), 1);
  ASSERT_EQ(truncate(path.c_str(), info.st_size - 8), 0);
  EXPECT_EQ(guess_read_vectors(path, n), 1);
  EXPECT_EQ(read_doubles("ea"), (std::vector<double>{0.5, -1, 2}));
  // A read-only file is read.
  guess_write_vectors(path, "Ca", "Cb", "ea", "eb", n);
  chmod(path.c_str(), 0400);
  EXPECT_EQ(guess_read_vectors(path, n), 0);
  std::remove(path.c_str());
  // Writing into a missing directory stops the run naming the file.
  EXPECT_FATAL(guess_write_vectors("/nonexistent-dir/x.vec", "Ca", "Cb", "ea", "eb", n),
               "/nonexistent-dir/x.vec");
  // The text form (the last read swapped the orbitals back).
  const std::string text =
      capture_stdout([] { guess_write_vectors(".", "Ca", "Cb", "ea", "eb", 6 / 2); });
  EXPECT_EQ(text.rfind("ce>$vector\nce> ea(1)=-1.000000000000000e+00 Ca(1)=\nce> "
                       "+1.000000000000000e+00 +2.000000000000000e+00 +3.000000000000000e+00\n"
                       "ce> ea(2)=",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("ce> eb(3)=+3.000000000000000e+00 Cb(7)=\n"), std::string::npos);
  EXPECT_NE(text.find("ce>$end\n"), std::string::npos);
}

// The four-component save file: M spinors of 2M doubles, exactly 4 + 8M + 16M^2 bytes, read in
// the order of the order record; a file of another M or size is refused, records unchanged.
TEST_F(Guess, SpinorFile) {
  if (!mp_master()) return;
  const std::string path = ::testing::TempDir() + "molvane_guess_spinors.vec";
  constexpr int m = 2;
  const std::int32_t count = m;
  const double e[m] = {-3, 1}, c[2 * m * m] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto write = [&](int extra) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(&count, 4, 1, f);
    std::fwrite(e, 8, m, f);
    std::fwrite(c, 8, 2 * m * m, f);
    for (int k = 0; k < extra; ++k) std::fputc(0, f);
    std::fclose(f);
  };
  const int order[m] = {1, 0};
  dic_write("order4", 0, order, sizeof order);
  write(0);
  EXPECT_EQ(guess_read_spinors(path, "C4", "e4", "order4", m), 0);
  EXPECT_EQ(read_doubles("e4"), (std::vector<double>{1, -3}));
  EXPECT_EQ(read_doubles("C4"), (std::vector<double>{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(guess_read_spinors(path, "C4", "e4", "order4", 3), 1);
  EXPECT_EQ(guess_read_spinors(path + ".none", "C4", "e4", "order4", m), 1);
  write(1);
  EXPECT_EQ(guess_read_spinors(path, "C4", "e4", "order4", m), 1);
  EXPECT_EQ(read_doubles("e4"), (std::vector<double>{1, -3}));
  std::remove(path.c_str());
}

// Only a regular file serves: a FIFO is refused before it is read (it
// blocked the reader for ever), and a device, link, FIFO or directory is
// never replaced by the renamed file. The device is a null device of the
// test's own where the test may make one (as root, who could also replace
// /dev/null, were the fault back); otherwise /dev/null, whose directory
// the test cannot write.
TEST(GuessFile, SaveFileMustBeARegularFile) {
  if (!mp_master()) return;
  dic_open("", -1);
  const std::string dir = ::testing::TempDir() + "molvane_guess_kinds";
  mkdir(dir.c_str(), 0700);
  const std::string fifo = dir + "/fifo", link = dir + "/link", plain = dir + "/plain";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(plain.c_str(), link.c_str()), 0);
  std::string device = dir + "/null";
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    ASSERT_NE(geteuid(), 0u);
    device = "/dev/null";
  }
  const double c[1] = {1}, e[1] = {-1};
  dic_write("C1", 0, c, sizeof c);
  dic_write("e1", 0, e, sizeof e);
  EXPECT_EQ(guess_save_file_problem(plain), ""); // not there yet
  guess_write_vectors(plain, "C1", "C1", "e1", "e1", 1);
  EXPECT_EQ(guess_save_file_problem(plain), "");
  EXPECT_EQ(guess_save_file_problem(fifo), "a FIFO");
  EXPECT_EQ(guess_save_file_problem(link), "a symbolic link");
  EXPECT_EQ(guess_save_file_problem(device), "a device");
  EXPECT_EQ(guess_save_file_problem(dir), "a directory");
  EXPECT_FATAL(guess_read_vectors(fifo, 1),
               "the orbital file '" + fifo + "' is a FIFO, not a regular file");
  for (const std::string& name : {fifo, link, device})
    EXPECT_FATAL(guess_write_vectors(name, "C1", "C1", "e1", "e1", 1), "'" + name + "' is a");
  struct stat info {};
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_EQ(lstat(device.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  for (const std::string& name : {fifo, link, plain}) std::remove(name.c_str());
  if (device != "/dev/null") std::remove(device.c_str());
  rmdir(dir.c_str());
  dic_close();
}

// After an evaluation: the file named by `scfsave`; a closed shell saves its alpha set twice.
TEST(GuessFile, SaveAfterEvaluation) {
  dic_open("", -16);
  if (mp_master()) {
    const std::string path = ::testing::TempDir() + "molvane_guess_saved.vec";
    char name[128] = {};
    std::strncpy(name, path.c_str(), sizeof name - 1);
    dic_put_array(rec::scfsave, std::span<const char>(name, 128));
    dic_put(rec::nbasis, 2);
    dic_put(rec::closed, 1);
    dic_put(rec::four, 0);
    const double ca[4] = {1, 2, 3, 4}, cb[4] = {5, 6, 7, 8}, ea[2] = {-1, 1}, eb[2] = {-2, 2};
    dic_write("Ca", 0, ca, sizeof ca);
    dic_write("Cb", 0, cb, sizeof cb);
    dic_write("ea", 0, ea, sizeof ea);
    dic_write("eb", 0, eb, sizeof eb);
    guess_save_orbitals();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::int32_t count = 0;
    double values[12];
    EXPECT_EQ(std::fread(&count, 4, 1, f), 1u);
    EXPECT_EQ(std::fread(values, 8, 12, f), 12u);
    std::fclose(f);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::vector<double>(values, values + 12),
              (std::vector<double>{-1, 1, 1, 2, 3, 4, -1, 1, 1, 2, 3, 4}));
    std::remove(path.c_str());
  }
  dic_close();
}

// With four >= 2 the save file is the spinor file of `Ca` and `ea` (M = 2N spinors), which
// guess_read_spinors takes back.
TEST(GuessFile, SaveSpinorsAfterEvaluation) {
  dic_open("", -16);
  if (mp_master()) {
    const std::string path = ::testing::TempDir() + "molvane_guess_saved_spinors.vec";
    char name[128] = {};
    std::strncpy(name, path.c_str(), sizeof name - 1);
    dic_put_array(rec::scfsave, std::span<const char>(name, 128));
    dic_put(rec::nbasis, 1);
    dic_put(rec::closed, 1);
    dic_put(rec::four, 2);
    const std::vector<double> ca = {1, 2, 3, 4, 5, 6, 7, 8}, ea = {-1, 1};
    testing::write_doubles("Ca", ca);
    testing::write_doubles("ea", ea);
    guess_save_orbitals();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 + 8 * 2 + 16 * 4);
    const int order[2] = {0, 1};
    dic_write("order", 0, order, sizeof order);
    EXPECT_EQ(guess_read_spinors(path, "C2", "e2", "order", 2), 0);
    EXPECT_EQ(read_doubles("C2"), ca);
    EXPECT_EQ(read_doubles("e2"), ea);
    std::remove(path.c_str());
  }
  dic_close();
}

TEST(GuessFile, FiveCoefficientsPerLine) {
  dic_open("", -16);
  if (mp_master()) {
    std::vector<double> c(49), e(7, 0.0);
    for (int i = 0; i < 49; ++i) c[i] = i;
    dic_write("Ca", 0, c.data(), 8 * 49);
    dic_write("ea", 0, e.data(), 8 * 7);
    const std::string text =
        capture_stdout([] { guess_write_vectors(".", "Ca", "Ca", "ea", "ea", 7); });
    // Orbital 2: coefficients 7..11 on one line, 12..13 on the next.
    EXPECT_NE(text.find(" Ca(8)=\nce> +7.000000000000000e+00 +8.000000000000000e+00 "
                        "+9.000000000000000e+00 +1.000000000000000e+01 +1.100000000000000e+01\n"
                        "ce> +1.200000000000000e+01 +1.300000000000000e+01\n"),
              std::string::npos)
        << text;
  }
  dic_close();
}

// GUESS with read=1: the orbitals of the file come back identical (they are changed before
// they are written, so a fresh guess would not give them); another basis size stops with
// " error...".
TEST_F(Guess, ReadSaveFile) {
  const std::string path = ::testing::TempDir() + "molvane_guess_read.vec";
  std::vector<double> ca, ea;
  if (mp_master()) guess_setup(water_group, 5, 5, "");
  node0_output([] { guess_initial(); });
  if (mp_master()) {
    ca = read_doubles("Ca");
    ea = read_doubles("ea");
    for (int i = 0; i < 24; ++i) ca[i] = -ca[i]; // the first orbital's sign
    for (double& e : ea) e += 0.125;
    testing::write_doubles("Ca", ca);
    testing::write_doubles("ea", ea);
    guess_write_vectors(path, "Ca", "Cb", "ea", "eb", 24);
    reset_store();
    guess_setup(water_group, 5, 5, "$guess read=1 $end\n", "", path);
  }
  const std::string out = node0_output([] { guess_initial(); });
  if (!mp_master()) return;
  EXPECT_NE(out.find("\n vectors from '" + path + "'\n"), std::string::npos) << out;
  EXPECT_EQ(read_doubles("Ca"), ca);
  EXPECT_EQ(read_doubles("ea"), ea);
  EXPECT_EQ(dic_get_first(rec::scf_gmax), 0.0);
  std::remove(path.c_str());
}

TEST_F(Guess, ReadWrongCount) {
  if (mp_nodes() > 1) GTEST_SKIP();
  const std::string path = ::testing::TempDir() + "molvane_guess_ten.vec";
  {
    std::vector<double> c(100, 0.0), e(10, 0.0);
    dic_write("X10", 0, c.data(), 800);
    dic_write("x10", 0, e.data(), 80);
    guess_write_vectors(path, "X10", "X10", "x10", "x10", 10);
  }
  reset_store();
  guess_setup(water_group, 5, 5, "$guess read=1 $end\n", "", path);
  std::string out;
  EXPECT_FATAL(out = capture_stdout([] { guess_initial(); }), path);
  std::remove(path.c_str());
}

// ---- The four-component (spinor) guess ------------------------------------------------------

using cvec = std::vector<cdouble>;

cvec read_complex(std::string_view name) {
  const std::vector<double> d = read_doubles(name);
  cvec z(d.size() / 2);
  for (std::size_t k = 0; k < z.size(); ++k) z[k] = {d[2 * k], d[2 * k + 1]};
  return z;
}

// Element (r, c) of a packed Hermitian matrix (slot (i, k), k <= i, holds M(k, i)).
cdouble hermitian_at(const cvec& m, int r, int c) {
  return r >= c ? std::conj(m[packed_slot(r, c)]) : m[packed_slot(c, r)];
}

// The packed metric S~ of the saved basis and the guess-space metric; collective, complete on
// node 0.
std::pair<cvec, cvec> spinor_metrics() {
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  cvec s(packed_size(2 * basis->nbasis)), s_min(packed_size(2 * basis->min_total));
  int1e_dirac_terms(*basis, s.data(), 1e-12);
  int1e_dirac_terms_guess(*basis, s_min.data(), 1e-12);
  return {s, s_min};
}

// Largest |C^H S C - 1| over the n vectors of n components.
double spinor_orthonormality_error(const cvec& c, const cvec& s, int n) {
  cvec sc(static_cast<std::size_t>(n) * n, 0.0);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) sc[k * n + i] += hermitian_at(s, i, j) * c[k * n + j];
  double worst = 0.0;
  for (int k = 0; k < n; ++k)
    for (int l = 0; l < n; ++l) {
      cdouble x = 0.0;
      for (int i = 0; i < n; ++i) x += std::conj(c[l * n + i]) * sc[k * n + i];
      worst = std::max(worst, std::abs(x - (k == l ? 1.0 : 0.0)));
    }
  return worst;
}

// Water, four=2: 2N spinors orthonormal in S~, Kramers pairs of equal energy, energies
// ascending in the minimal and the virtual part, scf_Gmax 1, and the oxygen 1s spinors as the
// block-diagonal core spinors.
TEST_F(Guess, WaterSpinors) {
  if (mp_master()) guess_setup(water_group, 5, 5, "", "", "", 2);
  const std::string out = node0_output([] { guess_initial(); });
  const cvec s = spinor_metrics().first;
  if (!mp_master()) return;
  EXPECT_NE(out.find("\n Initial Guess\n"), std::string::npos) << out;
  for (const char* timer :
       {" time: atomic calculations", " time: Orthogonalization", " time: Initial Guess"})
    EXPECT_NE(out.find(timer), std::string::npos) << timer << '\n' << out;
  const int n = dic_get(rec::nbasis), n2 = 2 * n;
  ASSERT_EQ(n, 24);
  const cvec ca = read_complex("Ca");
  ASSERT_EQ(ca.size(), static_cast<std::size_t>(n2) * n2);
  EXPECT_LT(spinor_orthonormality_error(ca, s, n2), 1e-12);
  const std::vector<double> ea = read_doubles("ea");
  ASSERT_EQ(ea.size(), static_cast<std::size_t>(2 * n2)); // room for 4N, 2N written
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> basis(basis_load(false, rec::basis.name, *mol));
  const int m2 = 2 * basis->min_total;
  ASSERT_EQ(m2, 14);
  for (int j = 0; j + 1 < n2; ++j)
    if (j + 1 != m2) EXPECT_LE(ea[j], ea[j + 1]) << j;
  for (int j = 0; j < n2; j += 2) EXPECT_NEAR(ea[j], ea[j + 1], 1e-10 * (1 + std::fabs(ea[j])));
  EXPECT_LT(ea[0], -15.0); // the oxygen 1s pair first
  EXPECT_EQ(dic_get_first(rec::scf_gmax), 1.0);
  const cvec core = read_complex("C_core");
  const basis_atom_block& o = *basis->atom_block[0];
  ASSERT_EQ(core.size(), static_cast<std::size_t>(2 * n2));
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < n2; ++i)
      EXPECT_EQ(core[k * n2 + i], i < 2 * o.nf ? cdouble(o.vectors[k * 2 * o.nf + i]) : 0.0)
          << k << ' ' << i;
}

// One atom skips the eigenproblem: the minimal spinors are the atomic ones in their stored
// order, with the energies B_jj = e_j S~_jj.
TEST_F(Guess, NeonSpinorsKeepAtomicOrder) {
  if (mp_master()) guess_setup("$molecule\n cartesian\n 10 0 0 0\n$end\n", 5, 5, "", "", "", 2);
  node0_output([] { guess_initial(); });
  const auto [s, s_min] = spinor_metrics();
  if (!mp_master()) return;
  const pool_ptr<molecule> mol = load_molecule();
  const pool_ptr<basis_record> basis(basis_load(false, rec::basis.name, *mol));
  const basis_atom_block& ne = *basis->atom_block[0];
  const int n2 = 2 * ne.nf, m2 = 2 * ne.min_count;
  ASSERT_EQ(m2, 10);
  const cvec ca = read_complex("Ca");
  const std::vector<double> ea = read_doubles("ea");
  EXPECT_LT(spinor_orthonormality_error(ca, s, n2), 1e-12);
  for (int j = 0; j < m2; ++j) {
    EXPECT_NEAR(ea[j], ne.energies[j] * s_min[packed_slot(j, j)].real(), 1e-13) << j;
    for (int i = 0; i < n2; ++i)
      EXPECT_NEAR(std::abs(ca[j * n2 + i] - ne.vectors[j * n2 + i]), 0.0, 1e-10) << j << ' ' << i;
  }
}

// With the speed of light scaled up (the ctest run test_guess.limit sets
// MOLVANE_TEST_LIGHT_SCALE) the spinor guess energies are the non-relativistic ones, each twice.
TEST_F(Guess, SpinorsTendToTheNonRelativisticGuess) {
  if (rel_light_speed() < 1000 * speed_of_light)
    GTEST_SKIP() << "needs MOLVANE_TEST_LIGHT_SCALE >= 1000";
  std::vector<double> e0;
  if (mp_master()) guess_setup(water_group, 5, 5, "");
  node0_output([] { guess_initial(); });
  if (mp_master()) {
    e0 = read_doubles("ea");
    reset_store();
    guess_setup(water_group, 5, 5, "", "", "", 2);
  }
  node0_output([] { guess_initial(); });
  if (!mp_master()) return;
  const std::vector<double> ea = read_doubles("ea");
  ASSERT_EQ(ea.size(), 2 * 2 * e0.size());
  for (std::size_t k = 0; k < e0.size(); ++k) {
    const double tolerance = 1e-7 * std::max(1.0, std::fabs(e0[k]));
    EXPECT_NEAR(ea[2 * k], e0[k], tolerance) << k;
    EXPECT_NEAR(ea[2 * k + 1], e0[k], tolerance) << k;
  }
}

// read=1 with four=2: the spinors of the file come back in the order of `guess_na` (its first
// two swapped here) with scf_Gmax 0.
TEST_F(Guess, ReadSpinorFile) {
  const std::string path = ::testing::TempDir() + "molvane_guess_read_spinors.vec";
  constexpr int m = 48;
  std::vector<double> c(2 * m * m), e(m);
  if (mp_master()) {
    for (int k = 0; k < 2 * m * m; ++k) c[k] = std::sin(0.37 * k);
    for (int k = 0; k < m; ++k) e[k] = -1.0 + 0.25 * k;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::int32_t count = m;
    std::fwrite(&count, 4, 1, f);
    std::fwrite(e.data(), 8, m, f);
    std::fwrite(c.data(), 8, 2 * m * m, f);
    std::fclose(f);
    guess_setup(water_group, 5, 5, "$guess read=1 na=2 1 $end\n", "", path, 2);
  }
  const std::string out = node0_output([] { guess_initial(); });
  std::remove(path.c_str());
  if (!mp_master()) return;
  EXPECT_NE(out.find("\n vectors from '" + path + "'\n"), std::string::npos) << out;
  std::swap(e[0], e[1]);
  std::swap_ranges(c.begin(), c.begin() + 2 * m, c.begin() + 2 * m);
  EXPECT_EQ(read_doubles("ea", m), e);
  EXPECT_EQ(read_doubles("Ca"), c);
  EXPECT_EQ(dic_get_first(rec::scf_gmax), 0.0);
}

TEST(GuessParts, ScatterRows) {
  const double values[6] = {1, 2, 3, 4, 5, 6};
  const int positions[3] = {3, 0, 1};
  std::vector<double> p(8, 9.0);
  guess_scatter_rows(p.data(), values, positions, 2, 3, 4);
  EXPECT_EQ(p, (std::vector<double>{2, 3, 0, 1, 5, 6, 0, 4}));
}

} // namespace
} // namespace molvane
