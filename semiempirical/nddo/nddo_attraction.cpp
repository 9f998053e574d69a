/*
 * Builds the attraction of the valence electrons to the atomic cores, and its gradient. Two block
 * builders compute the potential of a single core over one atom block, or its derivatives. The
 * entry points loop over atoms and cores, read a block out of a packed matrix, and either add the
 * potential and write the block back or contract a density block with the derivatives. Centres are
 * told apart by address, so callers must pass pointers into one coordinate array, as mol.at gives
 * them.
 */
#include "semiempirical/nddo/nddo_attraction.h"

#include "linalg/storage.h"
#include "semiempirical/nddo/nddo_one_electron.h"

#include <algorithm>
#include <vector>

namespace molvane {

void nddo_block_attraction2c(double* out, const double* A, const double* K,
                             const nddo_element_record& ea, const nddo_element_record& ek, int d) {
  const int comps = nddo_components(d), nbf = ea.nbf, size = nbf * nbf;
  std::fill(out, out + comps * size, 0.0);
  const int ng = nddo_na(ea, K == A ? 0 : 2);
  const double charge = -ek.nval;
  // Room for three components of a 7 x 7 shell block, which limits l to 3.
  double shell[3 * 49], full[3], sphere[3];
  auto s_value = [&](double* v, int l, double zeta) {
    const nddo_shell s{A, zeta, ea.nr[l], 0};
    nddo_sto_point_attraction(v, s, s, K, d, ng);
  };
  for (int l2 = 0; l2 <= ea.L; ++l2)
    for (int l1 = 0; l1 <= l2; ++l1) {
      const int w1 = 2 * l1 + 1, w2 = 2 * l2 + 1;
      if (ea.model[2] == 0) {
        // With model word 2 zero, blocks of unlike shells keep the zeros of the fill above.
        if (l1 != l2) continue;
        s_value(full, l2, ea.aq[l2]);
        // One s-s value serves all components of the shell: for l2 = 1 it goes to the diagonal
        // elements k = 1, 2, 3.
        for (int c = 0; c < comps; ++c)
          for (int k = l2 * l2; k < (l2 + 1) * (l2 + 1); ++k)
            out[c * size + k * nbf + k] = charge * full[c];
        continue;
      }
      nddo_sto_point_attraction(shell, nddo_valence_shell(A, ea, l1, ea.av[l1]),
                                nddo_valence_shell(A, ea, l2, ea.av[l2]), K, d, ng);
      if (l1 == l2 && ea.aq[l2] != ea.av[l2]) {
        s_value(full, l2, ea.av[l2]);
        s_value(sphere, l2, ea.aq[l2]);
        // Diagonal elements of a w1 x w1 block lie w1 + 1 apart: 0, 4, 8 for a p shell.
        for (int c = 0; c < comps; ++c)
          for (int k = 0; k < w1; ++k) shell[(c * w2 + k) * w1 + k] += sphere[c] - full[c];
      }
      for (int c = 0; c < comps; ++c)
        for (int j = 0; j < w2; ++j)
          for (int i = 0; i < w1; ++i) {
            const double v = charge * shell[(c * w2 + j) * w1 + i];
            // The loops cover l1 <= l2, so each value is also written to its mirror element; the
            // gradient sums run over the whole square.
            out[c * size + (l2 * l2 + j) * nbf + l1 * l1 + i] = v;
            out[c * size + (l1 * l1 + i) * nbf + l2 * l2 + j] = v;
          }
    }
}

void nddo_block_attraction3c(double* out, const double* A, const double* B, const double* K,
                             const nddo_element_record& ea, const nddo_element_record& eb,
                             const nddo_element_record& ek, int d) {
  const int rows = ea.nbf, cols = eb.nbf, size = rows * cols;
  const int comps = d ? 6 : 1;
  std::fill(out, out + comps * size, 0.0);
  const int ng = nddo_na(ea, 0);
  const bool one_centre = A == B, own_core = K == A || K == B;
  double shell[7 * 49], full[7], sphere[7];
  for (int lb = 0; lb <= eb.L; ++lb)
    for (int la = 0; la <= ea.L; ++la) {
      const int wa = 2 * la + 1, wb = 2 * lb + 1, block = wa * wb;
      // ah applies to two-centre blocks and to an atom's own core, av to a one-centre block in the
      // field of another atom.
      const bool valence_v = one_centre && !own_core;
      const nddo_shell a = nddo_valence_shell(A, ea, la, valence_v ? ea.av[la] : ea.ah[la]);
      const nddo_shell b = nddo_valence_shell(B, eb, lb, valence_v ? eb.av[lb] : eb.ah[lb]);
      double s = 1.0;
      if (!one_centre && K == A) s = 1 + ea.cq[la];
      if (!one_centre && K == B) s = 1 + eb.cq[lb];
      // The gradient routine returns the value first and six derivatives after it, hence seven
      // parts and the c + 1 offset in the copy below.
      const int parts = d ? 7 : 1;
      if (d)
        nddo_sto_attraction_grad(shell, a, b, K, ng);
      else
        nddo_sto_attraction(shell, a, b, K, ng);
      if (valence_v && la == lb && ea.aq[la] != ea.av[la]) {
        // Taking both shells from ea is enough, because A == B here.
        const nddo_shell sv{A, ea.av[la], ea.nr[la], 0}, sq{A, ea.aq[la], ea.nr[la], 0};
        if (d) {
          nddo_sto_attraction_grad(full, sv, sv, K, ng);
          nddo_sto_attraction_grad(sphere, sq, sq, K, ng);
        } else {
          nddo_sto_attraction(full, sv, sv, K, ng);
          nddo_sto_attraction(sphere, sq, sq, K, ng);
        }
        for (int c = 0; c < parts; ++c)
          for (int k = 0; k < wa; ++k) shell[c * block + k * wa + k] += sphere[c] - full[c];
      }
      const double scale = -ek.nval * s;
      for (int c = 0; c < comps; ++c) {
        const double* from = shell + (d ? c + 1 : 0) * block;
        for (int j = 0; j < wb; ++j)
          for (int i = 0; i < wa; ++i)
            out[c * size + (lb * lb + j) * rows + la * la + i] = scale * from[j * wa + i];
      }
    }
}

// Each diagonal atom block is read, added to and written back, so H must hold valid numbers on
// entry and keeps what it had.
void nddo_core_attraction2c(double* H, int mode, const nddo_molecule& mol) {
  const std::vector<int> first = nddo_first_functions(mol);
  const int N = first[mol.atoms];
  std::vector<double> block, v;
  for (int a = 0; a < mol.atoms; ++a) {
    const int nbf = mol.el(a).nbf, size = nbf * nbf;
    block.resize(size);
    v.resize(size);
    block_get_put(H, block.data(), N, N, mode_packed, first[a], first[a], nbf, nbf, 1);
    auto add = [&](double factor) {
      for (int k = 0; k < size; ++k) block[k] += factor * v[k];
    };
    if (mode != 0) {
      nddo_block_diag(v.data(), mol.el(a), 1);
      add(1.0);
    }
    if (mode < 0) {
      // V^A already carries the factor -Z, so adding it with -1 raises the diagonal: the own core
      // is taken out of diag(h).
      nddo_block_attraction2c(v.data(), mol.at(a), mol.at(a), mol.el(a), mol.el(a), 0);
      add(-1.0);
    } else {
      for (int k = 0; k < mol.atoms; ++k) {
        if (k == a && mode != 0) continue;
        nddo_block_attraction2c(v.data(), mol.at(a), mol.at(k), mol.el(a), mol.el(k), 0);
        add(1.0);
      }
    }
    block_get_put(H, block.data(), N, N, mode_packed, first[a], first[a], nbf, nbf, 0);
  }
}

void nddo_core_attraction2c_grad(const double* D, double* gradient, const nddo_molecule& mol) {
  const std::vector<int> first = nddo_first_functions(mol);
  const int N = first[mol.atoms];
  std::vector<double> block, deriv;
  for (int a = 0; a < mol.atoms; ++a) {
    const int nbf = mol.el(a).nbf, size = nbf * nbf;
    block.resize(size);
    deriv.resize(3 * size);
    // The final 1 selects reading, so D stays unchanged despite the cast.
    block_get_put(const_cast<double*>(D), block.data(), N, N, mode_packed, first[a], first[a], nbf,
                  nbf, 1);
    for (int k = 0; k < mol.atoms; ++k) {
      if (k == a) continue;
      nddo_block_attraction2c(deriv.data(), mol.at(a), mol.at(k), mol.el(a), mol.el(k), 1);
      for (int c = 0; c < 3; ++c) {
        double g = 0.0;
        for (int e = 0; e < size; ++e) g += block[e] * deriv[c * size + e];
        // Shifting atom and core together changes nothing, so the core takes the exact opposite of
        // the atom's share.
        gradient[3 * a + c] += g;
        gradient[3 * k + c] -= g;
      }
    }
  }
}

void nddo_core_attraction3c(double* H, int flag, const nddo_molecule& mol) {
  const std::vector<int> first = nddo_first_functions(mol);
  const int N = first[mol.atoms];
  std::vector<double> block, v;
  // Pairs j <= i, with j as the row atom, cover the packed triangle once; for j = i the full
  // square is formed.
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j <= i; ++j) {
      const int rows = mol.el(j).nbf, cols = mol.el(i).nbf, size = rows * cols;
      block.resize(size);
      v.resize(size);
      block_get_put(H, block.data(), N, N, mode_packed, first[j], first[i], rows, cols, 1);
      for (int k = 0; k < mol.atoms; ++k) {
        if (flag && k == j && k == i)
          nddo_block_diag(v.data(), mol.el(i), 1);
        else
          nddo_block_attraction3c(v.data(), mol.at(j), mol.at(i), mol.at(k), mol.el(j), mol.el(i),
                                  mol.el(k), 0);
        for (int e = 0; e < size; ++e) block[e] += v[e];
      }
      block_get_put(H, block.data(), N, N, mode_packed, first[j], first[i], rows, cols, 0);
    }
}

void nddo_core_attraction3c_grad(const double* D, double* gradient, const nddo_molecule& mol) {
  const std::vector<int> first = nddo_first_functions(mol);
  const int N = first[mol.atoms];
  std::vector<double> block, deriv;
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j <= i; ++j) {
      const int rows = mol.el(j).nbf, cols = mol.el(i).nbf, size = rows * cols;
      block.resize(size);
      deriv.resize(6 * std::size_t(size));
      block_get_put(const_cast<double*>(D), block.data(), N, N, mode_packed, first[j], first[i],
                    rows, cols, 1);
      // Block (j, i) also stands for (i, j), so its weight doubles; a diagonal block already holds
      // both triangles.
      if (j != i)
        for (double& x : block) x *= 2;
      for (int k = 0; k < mol.atoms; ++k) {
        // A core on the atom that carries both functions moves with them and gives no gradient.
        if (k == j && k == i) continue;
        nddo_block_attraction3c(deriv.data(), mol.at(j), mol.at(i), mol.at(k), mol.el(j), mol.el(i),
                                mol.el(k), 1);
        for (int c = 0; c < 3; ++c) {
          double ga = 0.0, gb = 0.0;
          for (int e = 0; e < size; ++e) {
            ga += block[e] * deriv[c * size + e];
            gb += block[e] * deriv[(3 + c) * size + e];
          }
          // When k = j, atom j ends with ga - (ga + gb) = -gb, opposite to atom i.
          gradient[3 * j + c] += ga;
          gradient[3 * i + c] += gb;
          gradient[3 * k + c] -= ga + gb;
        }
      }
    }
}

} // namespace molvane
