/*
 * Builds molecules and bases as records, makes integral records from them and unpacks those into
 * dense tensors that a test can compare. Node 0 writes the molecule and basis and every node then
 * loads the basis. Each node later expands its own integral record, and the contributions are
 * summed onto node 0. The functions that reduce or broadcast through mp have to be entered by all
 * nodes together, while the remaining helpers edit a loaded basis or write small fixtures.
 */
#include "tests/integrals/eri_store_test_support.h"

#include "control/basis_input.h"
#include "integrals/two_electron/eri_plan.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_writers.h"
#include "linalg/eigen.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace molvane::eri_store_test {

system make_system(const std::vector<int>& z, const std::vector<double>& xyz,
                   const std::string& basis_text, const std::function<void(basis_record&)>& edit) {
  const int atoms = static_cast<int>(z.size());
  system s;
  s.mol.reset(mol_alloc(atoms, 1));
  for (int a = 0; a < atoms; ++a) {
    s.mol->z[a] = z[a];
    s.mol->charge[a] = z[a];
    for (int c = 0; c < 3; ++c) s.mol->xyz[3 * a + c] = xyz[3 * a + c];
  }
  // Only node 0 parses the text; the others receive the result through the record. `edit` runs
  // before basis_save, so its changes reach every node, and the capture keeps the output of the
  // setup out of the test log.
  if (mp_master()) {
    mol_save("Molecule", *s.mol);
    testing::capture_stdout([&] {
      testing::temp_file file(basis_text);
      pool_ptr<basis_record> b = basis_setup(file.path(), "basis", *s.mol, 0, 0, 0);
      if (edit) edit(*b);
      basis_save("Basis", *b);
    });
  }
  s.basis.reset(basis_load(true, "Basis", *s.mol));
  return s;
}

std::string library_basis(const std::string& file, bool general) {
  std::ifstream in(testing::basis_library_file(file));
  EXPECT_TRUE(in.good()) << file;
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  if (general) {
    // The marker "$basis\n" is seven characters long, so at + 7 is the start of the line after the
    // group header, where the new keyword line goes.
    const std::size_t at = s.find("$basis\n");
    EXPECT_NE(at, std::string::npos);
    s.insert(at + 7, " type = general\n");
  }
  return s;
}

void basis_set_zero(basis_record& basis, int set) {
  for (int a = 0; a < basis.atoms; ++a) {
    basis_atom_block& b = *basis.atom_block[a];
    for (int i = 0; i < b.na * b.nc; ++i) b.coef[set][i] = 0.0;
  }
}

void basis_set_copy(basis_record& basis, int set, int from) {
  for (int a = 0; a < basis.atoms; ++a) {
    basis_atom_block& b = *basis.atom_block[a];
    for (int i = 0; i < b.na * b.nc; ++i) b.coef[set][i] = b.coef[from][i];
  }
}

expanded expand_record(std::string_view record, int n, bool unfolded) {
  expanded e;
  e.value.n = e.cover.n = n;
  const std::size_t size = std::size_t(n) * n * n * n;
  e.value.v.assign(size, 0.0);
  e.cover.v.assign(size, 0.0);
  // The shell count is known only from the header, so the header is read twice: first for
  // h.shells, then again with an array of h.shells + 1 offsets to receive the first function of
  // each shell.
  std::vector<std::int32_t> first(static_cast<std::size_t>(n) + 1);
  const eri_record_header h = eri_record_read_header(record);
  first.resize(static_cast<std::size_t>(h.shells) + 1);
  eri_record_read_header(record, first.data(), h.shells + 1);
  eri_record_scan(record, eri_record_kind::ordinary, [&](const eri_record_block& b) {
    const double w =
        unfolded ? eri_weight_unfolded(b.i, b.j, b.k, b.l) : eri_weight_unique(b.i, b.j, b.k, b.l);
    const int ni = first[b.i + 1] - first[b.i], nj = first[b.j + 1] - first[b.j];
    const int nk = first[b.k + 1] - first[b.k], nl = first[b.l + 1] - first[b.l];
    // x follows the storage order of a block, d fastest and a slowest, so the value of (a, b, c,
    // d) is number ((a nj + b) nk + c) nl + d.
    std::int64_t x = 0;
    for (int a = 0; a < ni; ++a)
      for (int bb = 0; bb < nj; ++bb)
        for (int c = 0; c < nk; ++c)
          for (int d = 0; d < nl; ++d, ++x) {
            const int p = first[b.i] + a, q = first[b.j] + bb, r = first[b.k] + c,
                      s = first[b.l] + d;
            const int perm[8][4] = {{p, q, r, s}, {q, p, r, s}, {p, q, s, r}, {q, p, s, r},
                                    {r, s, p, q}, {s, r, p, q}, {r, s, q, p}, {s, r, q, p}};
            // All eight orders are added even when some coincide. With four equal shells every
            // element is reached eight times, so a cover of 1 takes w = 1/8 there; with four
            // different shells each element is reached once.
            for (const auto& o : perm) {
              e.value.at(o[0], o[1], o[2], o[3]) += b.values[x];
              e.cover.at(o[0], o[1], o[2], o[3]) += w;
            }
          }
  });
  e.blocks = h.blocks;
  e.values = h.values;
  // Until this point a node holds only the quartets of its own record; the full tensors and counts
  // exist on node 0 alone.
  mp(e.value.v.data(), static_cast<std::int64_t>(size), mp_double, 0, '+');
  mp(e.cover.v.data(), static_cast<std::int64_t>(size), mp_double, 0, '+');
  long long counts[2] = {e.blocks, e.values};
  mp(counts, 2, mp_int64, 0, '+');
  e.blocks = counts[0];
  e.values = counts[1];
  return e;
}

std::vector<int> shell_of_function(const basis_record& basis) {
  std::vector<int> s(static_cast<std::size_t>(basis.nbasis));
  for (int i = 0; i < basis.shells; ++i)
    for (int f = basis.shell_first_block[i]; f < basis.shell_first_block[i + 1]; ++f) s[f] = i;
  return s;
}

void save_displaced(const molecule& mol, std::string_view name, int x, double step) {
  if (!mp_master()) return;
  const int atoms = mol.atoms;
  pool_ptr<molecule> moved(mol_alloc(atoms, 1));
  for (int a = 0; a < atoms; ++a) {
    moved->z[a] = mol.z[a];
    moved->charge[a] = mol.charge[a];
    for (int c = 0; c < 3; ++c) moved->xyz[3 * a + c] = mol.xyz[3 * a + c];
  }
  // For example, x = 4 moves the y coordinate of atom 1. A negative x leaves an exact copy.
  if (x >= 0) moved->xyz[x] += step;
  mol_save(name, *moved);
}

void write_4c_record(const basis_record& basis, std::string_view record, double tau) {
  std::vector<double> Q(std::size_t(basis.shells) * (basis.shells + 1) / 2);
  eri_pair_estimates(basis, Q, tau);
  // Every node must plan from identical estimates, so those of node 0 replace the others before
  // groups, plan and threshold are derived. Q is a packed triangle over shells, 6 entries for 3
  // shells.
  mp(Q.data(), std::int64_t(Q.size()), mp_double, 0, 'b');
  const std::vector<std::int32_t> groups = eri_shell_groups(basis);
  eri_plan plan(static_cast<int>(groups.size()) - 1);
  eri_counts counts(mp_nodes());
  eri_quartet_plan(Q, {basis.shell_first_block, std::size_t(basis.shells) + 1}, groups, 1, tau,
                   plan, counts);
  eri_store_4c(record, basis, plan, counts, tau, eri_pair_threshold(tau, eri_estimates_largest(Q)));
}

void write_core_hamiltonian_orbitals(int n) {
  using testing::read_doubles;
  using vec = std::vector<double>;
  const std::int64_t pk = packed_size(n), nn = std::int64_t{n} * n;
  vec s = read_doubles("S"), h = read_doubles("H"), c0(nn, 0.0), hp(pk, 0.0), v(nn), e(n),
      c(nn, 0.0);
  for (int i = 0; i < n; ++i) c0[i * n + i] = 1.0;
  orthonormalize_metric(s.data(), c0.data(), n);
  // The matrix element of H between orthonormal vectors i and j; j <= i suffices because the
  // packed form keeps one triangle.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      hp[packed_slot(i, j)] = testing::packed_bilinear(h, &c0[i * n], &c0[j * n], n);
  eigen_serial(hp.data(), v.data(), e.data(), n);
  // Takes the eigenvectors back to the original functions: orbital k is the sum over j of v[k n +
  // j] times orthonormal vector j. Both spins receive the same orbitals.
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) c[k * n + i] += c0[j * n + i] * v[k * n + j];
  testing::write_doubles("Ca", c);
  testing::write_doubles("Cb", c);
}

} // namespace molvane::eri_store_test
