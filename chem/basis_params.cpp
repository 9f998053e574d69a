/*
 * Works on the contraction matrices held in a basis's atom blocks: it scales shells to unit norm,
 * counts and lists the adjustable parameters, and prints the shells. A zero in the set-1 matrix
 * coef[0] means that the primitive does not belong to the shell, so the loops here skip such
 * entries. Normalising changes a block in place, and printing normalises first. The listed
 * parameters point into the same blocks, so the basis must outlive them.
 */
#include "chem/basis_params.h"

#include "chem/gauss.h"
#include "runtime/fatal.h"

#include <cmath>
#include <cstdio>

namespace molvane {

// The shell's self-integral q is the double sum of c_i c_j g_ij, and scaling by 1/sqrt(q) makes it
// one: q = 4 gives f = 0.5. Set 1 alone fixes f, and the other sets take the same factor, which
// keeps their ratio to set 1. On failure the shells before k are already scaled; k and the later
// ones are untouched.
int basis_normalize_shells(basis_atom_block& b, int normalisation) {
  const int na = b.na, nc = b.nc;
  for (int k = 0; k < nc; ++k) {
    const int l = b.shell_l[k];
    double q = 0.0;
    for (int i = 0; i < na; ++i) {
      const double ci = b.coef[0][i * nc + k];
      if (ci == 0.0) continue;
      for (int j = 0; j < na; ++j) {
        const double cj = b.coef[0][j * nc + k];
        if (cj == 0.0) continue;
        const double g = normalisation == 1
                             ? gauss_coulomb_onecentre(l, b.exponent[j], b.exponent[i])
                             : gauss_radial_integral(2 * l + 2, b.exponent[i] + b.exponent[j]);
        q += ci * cj * g;
      }
    }
    const double f = 1.0 / std::sqrt(q);
    // An infinite q gives f = 0, which is finite, so q needs its own test; the negated comparison
    // also catches NaN.
    if (!(q > 0.0) || !std::isfinite(f) || !std::isfinite(q)) return k;
    for (double* set : b.coef)
      for (int i = 0; i < na; ++i) set[i * nc + k] *= f;
  }
  return -1;
}

// A call with null `parameters` only counts; its result gives the lengths needed for the lists and
// work arrays of a second call.
basis_parameter_counts basis_count_functions(basis_record& basis, double* exponent_work,
                                             double* coefficient_work, double** parameters,
                                             double** work) {
  basis_parameter_counts counts{0, 0, 0};
  int listed = 0, exponent_slot = 0;
  for (int a = 0; a < basis.atoms; ++a) {
    basis_atom_block& b = *basis.atom_block[a];
    if (b.na == 0)
      mp_fatal(" atom %d of the basis has no primitive functions: no contraction coefficients "
               "to count\n",
               a + 1);
    counts.primitives += b.na;
    counts.matrix_entries += b.na * b.nc;
    int nonzero = 0;
    for (int i = 0; i < b.na * b.nc; ++i)
      if (b.coef[0][i] != 0.0) ++nonzero;
    // One coefficient per shell stays fixed, since normalisation sets the overall scale: 3
    // exponents, 4 non-zero coefficients and 2 shells give 3 + 4 - 2 = 5.
    counts.parameters += b.na + nonzero - b.nc;
    for (int k = 0; k < b.nc; ++k) {
      bool any = false;
      for (int i = 0; i < b.na; ++i) any = any || b.coef[0][i * b.nc + k] != 0.0;
      if (!any)
        mp_fatal(" shell %d (L = %d) of atom %d of the basis has only zero contraction "
                 "coefficients\n",
                 k + 1, b.shell_l[k], a + 1);
    }
    if (parameters)
      for (int i = 0; i < b.na; ++i) {
        parameters[listed] = &b.exponent[i];
        work[listed++] = &exponent_work[exponent_slot++];
      }
  }
  if (parameters) {
    // Start of the current atom's matrix in `coefficient_work`; it advances by the full na * nc,
    // zeros included, so slots match matrix positions.
    int matrix_offset = 0;
    for (int a = 0; a < basis.atoms; ++a) {
      basis_atom_block& b = *basis.atom_block[a];
      for (int k = 0; k < b.nc; ++k) {
        bool first = true;
        for (int i = 0; i < b.na; ++i) {
          double& c = b.coef[0][i * b.nc + k];
          if (c == 0.0) continue;
          if (!first) {
            parameters[listed] = &c;
            work[listed++] = &coefficient_work[matrix_offset + i * b.nc + k];
          }
          first = false;
        }
      }
      matrix_offset += b.na * b.nc;
    }
  }
  return counts;
}

void basis_print(const molecule& mol, basis_record& basis, int normalisation) {
  std::printf("\n");
  for (int a = 0; a < basis.atoms; ++a) {
    bool seen = false;
    for (int e = 0; e < a; ++e) seen = seen || mol.z[e] == mol.z[a];
    if (seen) continue;
    basis_atom_block& b = *basis.atom_block[a];
    basis_normalize_shells(b, normalisation);
    std::printf("bas>\nbas>          %02d %3d\nbas>\n", mol.z[a], b.nc);
    for (int k = 0; k < b.nc; ++k) {
      const int l = b.shell_l[k];
      int n = 0, last = -1;
      for (int i = 0; i < b.na; ++i)
        if (b.coef[0][i * b.nc + k] != 0.0) ++n, last = i;
      // Converts a coefficient of the bare primitive to one of the unit-overlap primitive, using
      // the primitive's self-overlap at exponent 2a.
      auto coefficient = [&](int i) {
        return b.coef[0][i * b.nc + k] *
               std::sqrt(gauss_radial_integral(2 * l + 2, 2 * b.exponent[i]));
      };
      // Exponents ascend in the block, so starting at `last` prints the largest first, on the line
      // that also carries l and the count.
      std::printf("bas> %d %2d %16.8e %16.8e\n", l, n, b.exponent[last], coefficient(last));
      for (int i = last - 1; i >= 0; --i)
        if (b.coef[0][i * b.nc + k] != 0.0)
          std::printf("bas>      %16.8e %16.8e\n", b.exponent[i], coefficient(i));
    }
    std::printf("bas>\n");
  }
}

} // namespace molvane
