/*
 * Builds small molecules with their bases for the driver tests and computes reference results
 * serially with the kernels. make_system sets the bases up on the master node and hands them to
 * every node through the record store. The three serial functions share one pattern: they loop
 * over atom pairs with ta <= sa, build a primitive pair list, let the kernels work on it, and
 * convert between its Hermite form and packed matrices through dense atom blocks. The other
 * functions supply whole-matrix sums, random input and basis file text.
 */
#include "tests/integrals/pair_driver_test_support.h"

#include "control/basis_input.h"
#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/kern_fit_pairs.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_list.h"
#include "integrals/kernels/pair_matrix.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"
#include "tests/integrals/one_electron_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace molvane::pair_test {

namespace {

pool_ptr<basis_record> setup_basis(const std::string& basis_text, const char* group,
                                   const molecule& mol, int four) {
  const bool library = basis_text.size() > 3 && basis_text.ends_with(".in");
  if (library) return basis_setup(testing::basis_library_file(basis_text), group, mol, 0, four, 0);
  // basis_setup takes a path, so the text goes through a temporary file that stays in scope until
  // the set-up has returned.
  testing::temp_file file(basis_text);
  return basis_setup(file.path(), group, mol, 0, four, 0);
}

// A fitting group for oxygen, fluorine and hydrogen to l = 4.
constexpr const char* fit_group = R"($basis2
 8 5
  0 1
   20.0 1.0
  0 1
   1.5 1.0
  1 1
   2.0 1.0
  2 1
   1.2 1.0
  4 1
   0.9 1.0
 9 3
  0 1
   25.0 1.0
  1 1
   2.4 1.0
  2 1
   1.3 1.0
 1 2
  0 1
   2.0 1.0
  1 1
   0.7 1.0
$end
)";

} // namespace

system make_system(const std::vector<int>& z, const std::vector<double>& xyz,
                   const std::string& basis_text, int four, bool fit) {
  const int atoms = static_cast<int>(z.size());
  system s;
  s.mol.reset(mol_alloc(atoms, 1));
  for (int a = 0; a < atoms; ++a) {
    s.mol->z[a] = z[a];
    s.mol->charge[a] = z[a];
    for (int c = 0; c < 3; ++c) s.mol->xyz[3 * a + c] = xyz[3 * a + c];
  }
  // Records of their own for every system (every node makes the same calls).
  static int systems = 0;
  // Names run Basis#1, Basis#1-fit, Basis#2 and so on. The counter advances outside the master
  // branch because all nodes must load the same record; a node that skipped a call would ask for
  // the wrong name from then on.
  const std::string orbital = "Basis#" + std::to_string(++systems), fitting = orbital + "-fit";
  if (mp_master()) {
    testing::capture_stdout([&] {
      {
        pool_ptr<basis_record> b = setup_basis(basis_text, "basis", *s.mol, four);
        basis_save(orbital, *b);
      }
      if (fit) {
        // Both bases come from the same source, so with fit set it must also hold a basis2 group,
        // as the text of mixed_basis_with_fit does. The fitting set is read with code 0 whatever
        // `four` is.
        pool_ptr<basis_record> b = setup_basis(basis_text, "basis2", *s.mol, 0);
        basis_save(fitting, *b);
      }
    });
  }
  s.basis.reset(basis_load(true, orbital, *s.mol));
  if (fit) s.fit.reset(basis_load(true, fitting, *s.mol));
  return s;
}

double full_trace(const double* D, const double* M, int n, int sign) {
  double t = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) {
      const double x = D[packed_slot(r, c)] * M[packed_slot(r, c)];
      // An off-diagonal element stands for (r, c) and (c, r). The two products are equal for
      // either sign, since two sign changes cancel, hence the factor 2. With D00 = 1, D10 = 2, D11
      // = 3 and M00 = 4, M10 = 5, M11 = 6 the sum is 4 + 20 + 18 = 42; with sign -1 the diagonal
      // is dropped and 20 remains.
      t += r == c ? (sign > 0 ? x : 0.0) : 2 * x;
    }
  return t;
}

double max_diff(const double* a, const double* b, std::size_t n) {
  double m = 0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

double max_abs(const double* a, std::size_t n) {
  double m = 0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i]));
  return m;
}

namespace {

struct atom_of {
  const basis_atom_block& block;
  const double* centre;
  int first, n;
};
atom_of view(const basis_record& b, int a) {
  return {*b.atom_block[a], b.positions + 3 * a, b.atom_first[a],
          b.atom_first[a + 1] - b.atom_first[a]};
}

// The dense n_t x n_s block (t fastest) of a packed symmetric matrix and back (added).
void get_block(const double* M, double* block, const atom_of& t, const atom_of& s) {
  for (int j = 0; j < s.n; ++j)
    for (int i = 0; i < t.n; ++i) {
      // Packed storage holds row >= column only. In a diagonal block that starts at function 3,
      // (i, j) = (2, 0) and (0, 2) both read element (5, 3), so the dense block comes out with
      // both triangles filled.
      const int r = std::max(t.first + i, s.first + j), c = std::min(t.first + i, s.first + j);
      block[i + t.n * j] = M[packed_slot(r, c)];
    }
}
void add_block(double* M, const double* block, const atom_of& t, const atom_of& s) {
  for (int j = 0; j < s.n; ++j)
    for (int i = 0; i < t.n; ++i) {
      const int r = t.first + i, c = s.first + j;
      // Elements (r, c) and (c, r) of a diagonal block share one packed slot; adding both would
      // double its off-diagonal elements.
      if (t.first == s.first && r > c) continue; // the diagonal block once
      M[packed_slot(std::max(r, c), std::min(r, c))] += block[i + t.n * j];
    }
}

} // namespace

// Each density block is turned into Hermite form on the pair list and contracted into the lists of
// every fitting atom. Those lists collect the sum over all pairs, so they are built before the
// pair loop and read out only after it.
std::vector<double> serial_fit_rhs(const system& s, const double* densities, int count,
                                   double threshold) {
  const basis_record &b = *s.basis, &f = *s.fit;
  const int n = b.nbasis, nfit = f.nbasis, mA = b.max_atom_functions;
  const std::int64_t p = packed_size(n);
  std::vector<double> out(static_cast<std::size_t>(count) * nfit, 0.0);
  std::vector<prim_pair_record*> l1(f.atoms), l2(f.atoms);
  std::vector<int> np(f.atoms);
  std::vector<double> blocks(static_cast<std::size_t>(count) * mA * mA), values(count * nfit);
  for (int k = 0; k < f.atoms; ++k)
    fit_prim_lists_build(&l1[k], &l2[k], &np[k], f.positions + 3 * k, *f.atom_block[k], nullptr,
                         count);
  for (int sa = 0; sa < b.atoms; ++sa)
    for (int ta = 0; ta <= sa; ++ta) {
      const atom_of t = view(b, ta), u = view(b, sa);
      prim_pair_record* list = nullptr;
      int nrec = 0;
      pair_list_build(&list, &nrec, t.centre, u.centre, t.block, u.block, 0, count, 0, threshold);
      if (nrec == 0) continue;
      for (int v = 0; v < count; ++v) {
        // The blocks of successive densities lie t.n * u.n apart, not mA * mA; the buffer is
        // merely sized for the largest pair.
        double* blk = blocks.data() + v * t.n * u.n;
        get_block(densities + v * p, blk, t, u);
        // Only ta <= sa is visited, so a pair of different atoms also stands for its mirror image.
        // A diagonal block already contains both triangles and keeps its weight.
        if (ta != sa)
          for (int e = 0; e < t.n * u.n; ++e) blk[e] *= 2;
      }
      pair_hermite_from_density(list, nrec, nullptr, t.centre, u.centre, t.block, u.block,
                                blocks.data(), count);
      for (int k = 0; k < f.atoms; ++k)
        kern_coulomb_fit(l1[k], l2[k], list, np[k], nrec, count, threshold);
      mem_free(list);
    }
  for (int k = f.atoms - 1; k >= 0; --k) {
    const int first = f.atom_first[k], nk = f.atom_first[k + 1] - first;
    fit_prim_lists_fill(l1[k], l2[k], *f.atom_block[k], values.data(), count);
    // values is packed by atom, out by the whole fitting basis. With nfit = 10, first = 6 and nk =
    // 4, element i = 2 of vector 1 moves from values[6] to out[18].
    for (int v = 0; v < count; ++v)
      for (int i = 0; i < nk; ++i) out[v * nfit + first + i] = values[v * nk + i];
    mem_free(l1[k]);
  }
  return out;
}

// The reverse direction of serial_fit_rhs: the coefficients enter when the fitting lists are
// built, the kernel gathers the contributions of all fitting atoms on the pair list, and a single
// back-transformation per atom pair gives the matrix blocks.
std::vector<double> serial_coulomb_matrix(const system& s, const double* coefficients, int count,
                                          double threshold) {
  const basis_record &b = *s.basis, &f = *s.fit;
  const int n = b.nbasis, nfit = f.nbasis, mA = b.max_atom_functions;
  const std::int64_t p = packed_size(n);
  std::vector<double> out(count * p, 0.0);
  std::vector<prim_pair_record*> l1(f.atoms), l2(f.atoms);
  std::vector<int> np(f.atoms);
  std::vector<double> blocks(static_cast<std::size_t>(count) * mA * mA), cut(count * nfit);
  for (int k = 0; k < f.atoms; ++k) {
    const int first = f.atom_first[k], nk = f.atom_first[k + 1] - first;
    for (int v = 0; v < count; ++v)
      for (int i = 0; i < nk; ++i) cut[v * nk + i] = coefficients[v * nfit + first + i];
    fit_prim_lists_build(&l1[k], &l2[k], &np[k], f.positions + 3 * k, *f.atom_block[k], cut.data(),
                         count);
  }
  for (int sa = 0; sa < b.atoms; ++sa)
    for (int ta = 0; ta <= sa; ++ta) {
      const atom_of t = view(b, ta), u = view(b, sa);
      prim_pair_record* list = nullptr;
      int nrec = 0;
      pair_list_build(&list, &nrec, t.centre, u.centre, t.block, u.block, 0, count, 0, threshold);
      if (nrec == 0) continue;
      for (int k = 0; k < f.atoms; ++k)
        kern_coulomb_fit_deriv(list, l1[k], l2[k], nrec, np[k], count, false, threshold);
      pair_hermite_to_matrix(list, nrec, nullptr, t.centre, u.centre, t.block, u.block,
                             blocks.data(), count);
      mem_free(list);
      // No factor 2 for different atoms here: the blocks hold matrix elements, each stored once,
      // whereas the fit vectors sum over both halves of the density.
      for (int v = 0; v < count; ++v)
        add_block(out.data() + v * p, blocks.data() + v * t.n * u.n, t, u);
    }
  mem_free(l1[0]);
  return out;
}

std::vector<double> serial_attraction(const system& s, double threshold) {
  const basis_record& b = *s.basis;
  const molecule& mol = *s.mol;
  const int mA = b.max_atom_functions;
  std::vector<double> out(packed_size(b.nbasis), 0.0), block(static_cast<std::size_t>(mA) * mA);
  for (int sa = 0; sa < b.atoms; ++sa)
    for (int ta = 0; ta <= sa; ++ta) {
      const atom_of t = view(b, ta), u = view(b, sa);
      prim_pair_record* list = nullptr;
      int nrec = 0;
      pair_list_build(&list, &nrec, t.centre, u.centre, t.block, u.block, 0, 1, 0, threshold);
      if (nrec == 0) continue;
      // All nuclei contribute to the same list before it is transformed, so the costlier step to
      // the matrix block is done once per atom pair.
      for (int i = 0; i < mol.atoms; ++i)
        kern_nuclear_attraction(list, mol.xyz + 3 * i, mol.nuc_a + i, mol.charge + i, nrec, 1,
                                false);
      pair_hermite_to_matrix(list, nrec, nullptr, t.centre, u.centre, t.block, u.block,
                             block.data(), 1);
      mem_free(list);
      add_block(out.data(), block.data(), t, u);
    }
  return out;
}

double dot(const double* a, const double* b, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

std::vector<cdouble> random_hermitian(int m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cdouble> M(packed_size(m));
  // The diagonal is real, as a Hermitian matrix requires, and lies between 0 and 2. Off-diagonal
  // elements shrink with distance from it: at i - k = 5 they are halved.
  for (int i = 0; i < m; ++i)
    for (int k = 0; k <= i; ++k)
      M[packed_slot(i, k)] =
          k == i ? cdouble(1 + u(rng), 0) : cdouble(u(rng), u(rng)) / (1.0 + 0.2 * (i - k));
  return M;
}

std::string mixed_basis_with_fit(int columns, bool own) {
  std::istringstream in(int1e_test::mixed_basis);
  std::ostringstream out;
  std::string line;
  int k = 0, l = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    double e, c;
    std::string rest;
    int a, b;
    if (columns > 1 && line.find('.') != std::string::npos && (f >> e >> c) && !(f >> rest)) {
      // k counts primitives through the whole text and is not reset per shell, so every shell gets
      // its own ratios. Oxygen's first p primitive (6.0 0.5) has k = 5: set 2 is 0.5 * 1.75 =
      // 0.875, and with `own` set 3 is 0.25 and set 4 is 0.875 * 1.25 = 1.09375.
      const double c2 = c * (1 + 0.15 * k);
      out << "   " << e << " " << c << " " << c2;
      if (columns == 4 && l > 0)
        out << " " << (own ? c * (1 - 0.1 * k) : c) << " " << (own ? c2 * (1 + 0.05 * k) : c2);
      out << "\n";
      ++k;
    } else {
      std::istringstream g(line);
      // Shell headers are indented by two blanks and atom headers by one, so only a shell header
      // updates l, which decides whether the following primitives get four columns.
      if (line.find('.') == std::string::npos && (g >> a >> b) && line.size() > 2 &&
          line[1] == ' ' && line[2] != ' ')
        l = a;
      out << line << "\n";
    }
  }
  // Fluorine takes oxygen's shells.
  std::string text = out.str();
  // The newline and single blank in the search strings matter: oxygen's p shell header also reads
  // "1 2" but has two blanks. The copy starts after " 8", so " 9" takes over the rest of the
  // header and all shells.
  const std::size_t o = text.find("\n 8 6\n") + 1, h = text.find("\n 1 2\n") + 1;
  text.insert(h, " 9" + text.substr(o + 2, h - o - 2));
  return text + fit_group;
}

} // namespace molvane::pair_test
