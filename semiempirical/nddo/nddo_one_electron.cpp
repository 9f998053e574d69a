/*
 * Fills, adds to and differentiates the one-electron matrices of a molecule, atom pair by atom
 * pair, on top of shell-level overlap and kinetic routines. Block builders make one column-major
 * block for a row atom A and a column atom B; the packed walks feed them pairs with the
 * lower-numbered atom as A and store the blocks in a packed matrix. Gradients take derivatives by
 * A and give the other atom the negative. Core terms go another way: a dense rectangular matrix of
 * core overlaps is built first, and the projector is its product with its own transpose.
 */
#include "semiempirical/nddo/nddo_one_electron.h"

#include "linalg/mult.h"
#include "linalg/storage.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

// Gives 1, 3, 5, 7 for l = 0 to 3. The widths of all shells below l add up to l * l, which is why
// la * la serves as the first row of shell la further down.
int shell_width(int l) {
  return 2 * l + 1;
}

// One valence-valence atom block, built shell pair by shell pair: `integral` fills the
// component blocks of (la, lb) and returns their scale (0 skips the pair, leaving zeros).
template <class F>
void valence_block(double* out, const nddo_element_record& ea, const nddo_element_record& eb,
                   int comps, F&& integral) {
  std::fill(out, out + comps * ea.nbf * eb.nbf, 0.0);
  // 49 = 7 x 7 holds the largest shell pair, l = 3 with l = 3, so both atoms need L <= 3. The
  // buffer is not cleared between pairs: `integral` must fill every component it returns a
  // non-zero scale for.
  std::vector<double> shell(comps * 49);
  for (int lb = 0; lb <= eb.L; ++lb)
    for (int la = 0; la <= ea.L; ++la) {
      const double scale = integral(shell.data(), la, lb);
      if (scale != 0.0)
        nddo_place_shell_block(out, ea.nbf, eb.nbf, shell.data(), la, lb, comps, scale);
    }
}

// Packed-matrix walk over blocks (j, i), j <= i (or j < i): get, modify, put.
template <class F> void packed_blocks(double* M, const nddo_molecule& mol, bool diagonal, F&& f) {
  // `diagonal` decides whether one-centre blocks are visited. The return value of f decides on the
  // write-back: false leaves M untouched, and the two callers that cast away the const of their
  // input matrix depend on that.
  const std::vector<int> first = nddo_first_functions(mol);
  const int N = first[mol.atoms];
  std::vector<double> block;
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j < (diagonal ? i + 1 : i); ++j) {
      const int rows = mol.el(j).nbf, cols = mol.el(i).nbf;
      block.resize(std::size_t(rows) * cols);
      block_get_put(M, block.data(), N, N, mode_packed, first[j], first[i], rows, cols, 1);
      if (f(block.data(), j, i))
        block_get_put(M, block.data(), N, N, mode_packed, first[j], first[i], rows, cols, 0);
    }
}

// Writes the blocks that `build` makes into the packed M (overwriting).
template <class F> void packed_write(double* M, const nddo_molecule& mol, F&& build) {
  // M is not read, so it may be uninitialised. The blocks with j <= i cover the whole packed
  // triangle, and `build` must set every element because the buffer still holds the block before.
  const std::vector<int> first = nddo_first_functions(mol);
  const int N = first[mol.atoms];
  std::vector<double> block;
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j <= i; ++j) {
      const int rows = mol.el(j).nbf, cols = mol.el(i).nbf;
      block.resize(std::size_t(rows) * cols);
      build(block.data(), j, i);
      block_get_put(M, block.data(), N, N, mode_packed, first[j], first[i], rows, cols, 0);
    }
}

// Adds the blocks that `build` makes to the packed M.
template <class F> void packed_add(double* M, const nddo_molecule& mol, bool diagonal, F&& build) {
  // `extra` carries over values of the previous block, so `build` has to overwrite it completely
  // or return false, in which case M keeps what it had.
  std::vector<double> extra;
  packed_blocks(M, mol, diagonal, [&](double* block, int j, int i) {
    const std::size_t size = std::size_t(mol.el(j).nbf) * mol.el(i).nbf;
    extra.resize(size);
    if (!build(extra.data(), j, i)) return false;
    for (std::size_t k = 0; k < size; ++k) block[k] += extra[k];
    return true;
  });
}

// 2 sum X dM/dR over blocks j < i: `build` gives the three derivative blocks by atom j.
template <class F>
void two_centre_grad(const double* X, double* gradient, const nddo_molecule& mol, F&& build) {
  // A packed block j < i also stands for its mirror image, hence the factor 2 below. One-centre
  // blocks are not visited, because moving an atom does not change them.
  std::vector<double> deriv;
  packed_blocks(const_cast<double*>(X), mol, false, [&](double* x, int j, int i) {
    const std::size_t size = std::size_t(mol.el(j).nbf) * mol.el(i).nbf;
    deriv.resize(3 * size);
    build(deriv.data(), j, i);
    // The integrals depend only on the separation of the two atoms, so their contributions cancel:
    // if x times deriv sums to 0.3 along one axis, atom j gains 0.6 and atom i loses 0.6.
    for (int c = 0; c < 3; ++c) {
      double g = 0.0;
      for (std::size_t k = 0; k < size; ++k) g += x[k] * deriv[c * size + k];
      gradient[3 * j + c] += 2 * g;
      gradient[3 * i + c] -= 2 * g;
    }
    return false;
  });
}

// Core shells of an element: (l, k, n) in column order.
struct core_shell {
  // k selects ac[l][k] and ec[l][k]; n is the quantum number handed to the Slater shell.
  int l, k, n;
};
// The cores take the n values just below the valence shell: nr[l] = 3 with nc[l] = 2 gives n = 1
// and 2. For l above L, nr[L] stands in: L = 1, nr[1] = 4 and nc[2] = 1 give n = 3. The element's
// ncf must equal the sum of 2l + 1 over this list, since columns are allotted by ncf but filled
// shell by shell.
std::vector<core_shell> core_shells(const nddo_element_record& e) {
  std::vector<core_shell> shells;
  for (int l = 0; l < 4; ++l)
    for (int k = 0; k < e.nc[l]; ++k)
      shells.push_back({l, k, (l <= e.L ? e.nr[l] : e.nr[e.L]) - e.nc[l] + k});
  return shells;
}

// The dense Nf x Ncf matrix Q of core overlaps, columns grouped by atom.
std::vector<double> core_overlap_matrix(const nddo_molecule& mol, const std::vector<int>& first,
                                        const std::vector<int>& core_first) {
  // Every ordered pair (j, i) is needed, because functions of j with cores of i are not the
  // transpose of functions of i with cores of j. The columns already carry sqrt(-ec), so Q Q^T
  // needs no further weights. One-centre blocks are included.
  const int N = first[mol.atoms], C = core_first[mol.atoms];
  std::vector<double> Q(std::size_t(N) * C, 0.0), block;
  for (int i = 0; i < mol.atoms; ++i) {
    const int ncf = mol.el(i).ncf;
    if (!ncf) continue;
    for (int j = 0; j < mol.atoms; ++j) {
      const int nbf = mol.el(j).nbf;
      block.resize(std::size_t(nbf) * ncf);
      nddo_block_core_overlap(block.data(), mol.at(j), mol.at(i), mol.el(j), mol.el(i), 0);
      // The rows of atom j are only part of a column of Q, so the block is copied column by
      // column, each piece starting at row first[j].
      for (int c = 0; c < ncf; ++c)
        std::copy(block.begin() + c * nbf, block.begin() + (c + 1) * nbf,
                  Q.begin() + std::size_t(core_first[i] + c) * N + first[j]);
    }
  }
  return Q;
}

std::vector<int> core_first_columns(const nddo_molecule& mol) {
  // Running sums with one extra entry: ncf values 1, 0, 5 give 0, 1, 1, 6. The last entry is the
  // total number of core columns, and an atom without cores takes none.
  std::vector<int> first(mol.atoms + 1, 0);
  for (int i = 0; i < mol.atoms; ++i) first[i + 1] = first[i] + mol.el(i).ncf;
  return first;
}

} // namespace

void nddo_block_diag(double* out, const nddo_element_record& e, int flag) {
  // Shell l covers the functions l * l to (l + 1) * (l + 1) - 1, so l = 1 fills the diagonal at 1,
  // 2 and 3 with one value.
  std::fill(out, out + e.nbf * e.nbf, 0.0);
  for (int l = 0; l <= e.L; ++l)
    for (int k = l * l; k < (l + 1) * (l + 1); ++k)
      out[k * e.nbf + k] = flag == 1 ? e.h[l] : e.f0[l];
}

void nddo_block_overlap(double* out, const double* A, const double* B,
                        const nddo_element_record& ea, const nddo_element_record& eb, int d) {
  // This compares pointers, not coordinates: the caller must pass the same pointer twice to get
  // one-atom moments with av. A plain overlap (d = 0) of an atom with itself still uses ah.
  const bool moments_of_one_atom = d < 0 && A == B;
  // ng comes from the row atom alone, so the order of the atoms can matter when their elements
  // differ.
  const int ng = nddo_na(ea, 0);
  valence_block(out, ea, eb, nddo_components(d), [&](double* shell, int la, int lb) {
    const double za = moments_of_one_atom ? ea.av[la] : ea.ah[la];
    const double zb = moments_of_one_atom ? eb.av[lb] : eb.ah[lb];
    nddo_sto_overlap(shell, nddo_valence_shell(A, ea, la, za), nddo_valence_shell(B, eb, lb, zb), d,
                     ng);
    return 1.0;
  });
}

void nddo_block_kinetic(double* out, const double* A, const double* B,
                        const nddo_element_record& ea, const nddo_element_record& eb, int d) {
  const int ng = nddo_na(ea, 0);
  valence_block(out, ea, eb, nddo_components(d), [&](double* shell, int la, int lb) {
    nddo_sto_kinetic(shell, nddo_valence_shell(A, ea, la, ea.at[la]),
                     nddo_valence_shell(B, eb, lb, eb.at[lb]), d, ng);
    // The ct factors do not depend on the positions, so the same scale serves values and
    // derivatives.
    return ea.ct[la] * eb.ct[lb];
  });
}

void nddo_block_resonance(double* out, const double* A, const double* B,
                          const nddo_element_record& ea, const nddo_element_record& eb, int flag,
                          int d) {
  const int ng = nddo_na(ea, 0);
  valence_block(out, ea, eb, nddo_components(d), [&](double* shell, int la, int lb) {
    // One flag switches parameters and exponents together, so the two sets never mix. The shell
    // parameters are averaged: -10 and -6 give beta = -8.
    const double beta = flag ? (ea.bh[la] + eb.bh[lb]) / 2 : (ea.f0[la] + eb.f0[lb]) / 2;
    if (beta == 0.0) return 0.0;
    const double za = flag ? ea.ah[la] : ea.a0[la], zb = flag ? eb.ah[lb] : eb.a0[lb];
    nddo_sto_overlap(shell, nddo_valence_shell(A, ea, la, za), nddo_valence_shell(B, eb, lb, zb), d,
                     ng);
    return beta;
  });
}

void nddo_block_core_overlap(double* out, const double* A, const double* B,
                             const nddo_element_record& ea, const nddo_element_record& eb, int d) {
  const int comps = nddo_components(d), rows = ea.nbf, cols = eb.ncf;
  std::fill(out, out + comps * rows * cols, 0.0);
  const int ng = nddo_na(ea, 0);
  std::vector<double> shell(comps * 49);
  int column = 0;
  for (const core_shell& c : core_shells(eb)) {
    const nddo_shell core{B, eb.ac[c.l][c.k], c.n, c.l};
    // Each overlap carries the root of -ec, so a product of two carries the full weight: ec = -4
    // gives 2 here and 2 * 2 = 4 in the projector. This needs ec <= 0; a positive value would give
    // NaN.
    const double weight = std::sqrt(-eb.ec[c.l][c.k]);
    const int wc = shell_width(c.l);
    for (int la = 0; la <= ea.L; ++la) {
      const int wa = shell_width(la);
      nddo_sto_overlap(shell.data(), nddo_valence_shell(A, ea, la, ea.ah[la]), core, d, ng);
      // Spreads the tight wa x wc shell block into the full one: for la = 1, component i = 2 lands
      // in row 3. Derivative components follow at strides of rows * cols.
      for (int k = 0; k < comps; ++k)
        for (int j = 0; j < wc; ++j)
          for (int i = 0; i < wa; ++i)
            out[k * rows * cols + (column + j) * rows + la * la + i] =
                weight * shell[(k * wc + j) * wa + i];
    }
    column += wc;
  }
}

void nddo_guess_hamiltonian(double* H, const nddo_molecule& mol) {
  // H is overwritten, so this has to run before anything that adds to the same matrix.
  packed_write(H, mol, [&](double* block, int j, int i) {
    if (i == j)
      nddo_block_diag(block, mol.el(i), 0);
    else
      nddo_block_resonance(block, mol.at(j), mol.at(i), mol.el(j), mol.el(i), 0, 0);
  });
}

void nddo_overlap(double* S, const nddo_molecule& mol) {
  packed_write(S, mol, [&](double* block, int j, int i) {
    nddo_block_overlap(block, mol.at(j), mol.at(i), mol.el(j), mol.el(i), 0);
  });
}

void nddo_overlap_grad(const double* X, double* gradient, const nddo_molecule& mol) {
  two_centre_grad(X, gradient, mol, [&](double* deriv, int j, int i) {
    nddo_block_overlap(deriv, mol.at(j), mol.at(i), mol.el(j), mol.el(i), 1);
  });
}

void nddo_kinetic(double* T, int flag, const nddo_molecule& mol) {
  packed_write(T, mol, [&](double* block, int j, int i) {
    // The block is zeroed rather than skipped, because packed_write stores whatever the shared
    // buffer holds.
    if (flag && i == j)
      std::fill(block, block + mol.el(i).nbf * mol.el(i).nbf, 0.0);
    else
      nddo_block_kinetic(block, mol.at(j), mol.at(i), mol.el(j), mol.el(i), 0);
  });
}

void nddo_kinetic_grad(const double* X, double* gradient, const nddo_molecule& mol) {
  two_centre_grad(X, gradient, mol, [&](double* deriv, int j, int i) {
    nddo_block_kinetic(deriv, mol.at(j), mol.at(i), mol.el(j), mol.el(i), 1);
  });
}

void nddo_resonance(double* H, int flag, const nddo_molecule& mol) {
  packed_add(H, mol, true, [&](double* block, int j, int i) {
    if (i != j)
      nddo_block_resonance(block, mol.at(j), mol.at(i), mol.el(j), mol.el(i), 1, 0);
    else if (flag)
      nddo_block_diag(block, mol.el(i), 1);
    else
      return false;
    return true;
  });
}

void nddo_resonance_grad(const double* X, double* gradient, const nddo_molecule& mol) {
  two_centre_grad(X, gradient, mol, [&](double* deriv, int j, int i) {
    nddo_block_resonance(deriv, mol.at(j), mol.at(i), mol.el(j), mol.el(i), 1, 1);
  });
}

void nddo_core_projector(double* P, int flag, const nddo_molecule& mol) {
  const std::vector<int> first = nddo_first_functions(mol), core_first = core_first_columns(mol);
  const int N = first[mol.atoms], C = core_first[mol.atoms];
  if (C == 0) return;
  const std::vector<double> Q = core_overlap_matrix(mol, first, core_first);
  // Adds Q Q^T to P; the last factor 1.0 keeps what P already contains.
  mat_mult_serial(Q.data(), Q.data(), P, N, C, N, mode_dense, mode_transposed, mode_packed, 1.0,
                  1.0);
  if (!flag) return;
  std::vector<double> R, block;
  for (int j = 0; j < mol.atoms; ++j) {
    const int nbf = mol.el(j).nbf, ncf = mol.el(j).ncf;
    if (!ncf) continue;
    R.resize(std::size_t(nbf) * ncf);
    block.resize(std::size_t(nbf) * nbf);
    // The same one-centre overlaps went into Q, so subtracting R R^T removes just the atom's own
    // cores from its diagonal block. Cores of other atoms stay there, and blocks between atoms
    // keep the cores of both.
    nddo_block_core_overlap(R.data(), mol.at(j), mol.at(j), mol.el(j), mol.el(j), 0);
    block_get_put(P, block.data(), N, N, mode_packed, first[j], first[j], nbf, nbf, 1);
    for (int b = 0; b < nbf; ++b)
      for (int a = 0; a < nbf; ++a)
        for (int c = 0; c < ncf; ++c) block[b * nbf + a] -= R[c * nbf + a] * R[c * nbf + b];
    block_get_put(P, block.data(), N, N, mode_packed, first[j], first[j], nbf, nbf, 0);
  }
}

void nddo_core_projector_grad(const double* X, double* gradient, const nddo_molecule& mol) {
  const std::vector<int> first = nddo_first_functions(mol), core_first = core_first_columns(mol);
  const int N = first[mol.atoms], C = core_first[mol.atoms];
  if (C == 0) return;
  const std::vector<double> Q = core_overlap_matrix(mol, first, core_first);
  std::vector<double> Y(std::size_t(N) * C), deriv;
  // For symmetric X the derivative of sum X Q Q^T is 2 sum (X Q) dQ, so Y = 2 X Q is formed once
  // and only dQ is left for each pair.
  mat_mult_serial(X, Q.data(), Y.data(), N, N, C, mode_packed, mode_dense, mode_dense, 2.0, 0.0);
  for (int k = 0; k < mol.atoms; ++k) {
    const int ncf = mol.el(k).ncf;
    if (!ncf) continue;
    // Atom l holds the functions and atom k the cores, so both orders of a pair are visited.
    // One-centre overlaps are constant, which makes this gradient valid for either flag of
    // nddo_core_projector.
    for (int l = 0; l < mol.atoms; ++l) {
      if (l == k) continue;
      const int nbf = mol.el(l).nbf;
      const std::size_t size = std::size_t(nbf) * ncf;
      deriv.resize(3 * size);
      nddo_block_core_overlap(deriv.data(), mol.at(l), mol.at(k), mol.el(l), mol.el(k), 1);
      for (int c = 0; c < 3; ++c) {
        double g = 0.0;
        for (int col = 0; col < ncf; ++col)
          for (int r = 0; r < nbf; ++r)
            g += Y[std::size_t(core_first[k] + col) * N + first[l] + r] *
                 deriv[c * size + col * nbf + r];
        gradient[3 * l + c] += g;
        gradient[3 * k + c] -= g;
      }
    }
  }
}

void nddo_dipole_integrals(double* dipole, const nddo_molecule& mol) {
  const std::vector<int> first = nddo_first_functions(mol);
  const int N = first[mol.atoms];
  const std::int64_t NH = packed_size(N);
  std::vector<double> m, block;
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j <= i; ++j) {
      const int rows = mol.el(j).nbf, cols = mol.el(i).nbf, size = rows * cols;
      m.resize(10 * std::size_t(size));
      block.resize(size);
      nddo_block_overlap(m.data(), mol.at(j), mol.at(i), mol.el(j), mol.el(i), -1);
      for (int x = 0; x < 3; ++x) {
        // Moves the moment from atom j to the origin: with a coordinate of 2, overlap 0.5 and
        // local moment 0.1 the result is 0.1 + 2 * 0.5 = 1.1.
        for (int k = 0; k < size; ++k) block[k] = m[(1 + x) * size + k] + mol.at(j)[x] * m[k];
        block_get_put(dipole + x * NH, block.data(), N, N, mode_packed, first[j], first[i], rows,
                      cols, 0);
      }
    }
}

void nddo_electronic_moments(const double* D, double* moments, int flag, const nddo_molecule& mol) {
  std::vector<double> m;
  packed_blocks(const_cast<double*>(D), mol, true, [&](double* d, int j, int i) {
    if (!flag && i != j) return false;
    const int size = mol.el(j).nbf * mol.el(i).nbf;
    m.resize(10 * std::size_t(size));
    nddo_block_overlap(m.data(), mol.at(j), mol.at(i), mol.el(j), mol.el(i), -1);
    double t[10] = {};
    // A block between two atoms counts twice, for itself and for its mirror image in the symmetric
    // density.
    const double factor = i == j ? 1.0 : 2.0;
    // t holds the density summed with 1, x, y, z, xx, yy, zz, xy, xz, yz, all taken about atom j.
    for (int c = 0; c < 10; ++c)
      for (int k = 0; k < size; ++k) t[c] += factor * d[k] * m[c * size + k];
    const double x = mol.at(j)[0], y = mol.at(j)[1], z = mol.at(j)[2];
    // Electrons are negative, hence the subtraction. Each line expands a product of shifted
    // coordinates: for xx with x = 2, t[4] = 0.3, t[1] = 0.5 and t[0] = 1, the amount is 0.3 + 2 +
    // 4 = 6.3.
    moments[0] -= t[0] * x + t[1];
    moments[1] -= t[0] * y + t[2];
    moments[2] -= t[0] * z + t[3];
    moments[3] -= t[4] + 2 * x * t[1] + x * x * t[0];
    moments[4] -= t[5] + 2 * y * t[2] + y * y * t[0];
    moments[5] -= t[6] + 2 * z * t[3] + z * z * t[0];
    moments[6] -= t[7] + x * t[2] + y * t[1] + x * y * t[0];
    moments[7] -= t[8] + x * t[3] + z * t[1] + x * z * t[0];
    moments[8] -= t[9] + y * t[3] + z * t[2] + y * z * t[0];
    return false;
  });
}

} // namespace molvane
