/*
 * Computes the energy terms that need no electrons, with their gradient and the nuclear moments.
 * The energy and gradient functions walk the same pairs j < i, take the distance from one helper
 * that stops on coincident atoms, and get the screening from one integral routine, so a new pair
 * term must go into both. No state is kept between calls.
 */
#include "semiempirical/nddo/nddo_core.h"

#include "runtime/fatal.h"

#include <algorithm>
#include <cmath>

namespace molvane {
namespace {

// Atom 0 decides for the whole molecule; the count is tested first so that an empty molecule does
// not reach el(0).
bool screening_on(const nddo_molecule& mol) {
  return mol.atoms > 0 && mol.el(0).model[1] == 0;
}

// |R_j - R_i| with d = R_j - R_i; stops at 0.
double distance(const nddo_molecule& mol, int i, int j, double d[3]) {
  for (int x = 0; x < 3; ++x) d[x] = mol.at(j)[x] - mol.at(i)[x];
  const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (r == 0.0)
    mp_fatal("\n NDDO: atoms %d and %d are at the same position; their cores repel infinitely\n",
             j + 1, i + 1);
  return r;
}

} // namespace

void nddo_core_pair_ss(double* out, const double* A, const double* B, const nddo_element_record& ea,
                       const nddo_element_record& eb, int d) {
  // Both callers pass atom j first, so energy and gradient take the Gaussian count from the same
  // atom.
  const nddo_shell sa{A, ea.av[0], ea.nr[0], 0}, sb{B, eb.av[0], eb.nr[0], 0};
  double v[3];
  nddo_sto_eri2(v, sa, sa, sb, sb, d, nddo_na(ea, 2));
  const double factor = -double(ea.nval) * eb.nval;
  for (int c = 0; c < nddo_components(d); ++c) out[c] = factor * v[c];
}

double nddo_core_energy(const double* field, const nddo_molecule& mol) {
  double e = 0.0;
  for (int i = 0; i < mol.atoms; ++i) e += mol.el(i).E0;
  const bool screened = screening_on(mol);
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j < i; ++j) {
      double d[3];
      e += double(mol.el(i).nval) * mol.el(j).nval / distance(mol, i, j, d);
      if (screened) {
        double ss;
        nddo_core_pair_ss(&ss, mol.at(j), mol.at(i), mol.el(j), mol.el(i), 0);
        e += ss;
      }
    }
  if (field)
    for (int i = 0; i < mol.atoms; ++i)
      e += mol.el(i).nval *
           (field[0] * mol.at(i)[0] + field[1] * mol.at(i)[1] + field[2] * mol.at(i)[2]);
  return e;
}

void nddo_core_gradient_moments(double* gradient, double* moments, const double* field,
                                const nddo_molecule& mol) {
  std::fill(gradient, gradient + 3 * mol.atoms, 0.0);
  std::fill(moments, moments + 9, 0.0);
  for (int i = 0; i < mol.atoms; ++i) {
    const double z = mol.el(i).nval, x = mol.at(i)[0], y = mol.at(i)[1], w = mol.at(i)[2];
    // The order is x, y, z, xx, yy, zz, xy, xz, yz; w is the z coordinate because z holds the
    // charge.
    const double m[9] = {z * x,     z * y,     z * w,     z * x * x, z * y * y,
                         z * w * w, z * x * y, z * x * w, z * y * w};
    for (int k = 0; k < 9; ++k) moments[k] += m[k];
    if (field)
      for (int c = 0; c < 3; ++c) gradient[3 * i + c] += z * field[c];
  }
  const bool screened = screening_on(mol);
  for (int i = 0; i < mol.atoms; ++i)
    for (int j = 0; j < i; ++j) {
      double d[3];
      const double r = distance(mol, i, j, d);
      const double f = double(mol.el(i).nval) * mol.el(j).nval / (r * r * r);
      for (int c = 0; c < 3; ++c) {
        // d points from i to j, so moving j along d lengthens r and lowers the repulsion: j gets
        // -f d and i the opposite.
        gradient[3 * j + c] -= f * d[c];
        gradient[3 * i + c] += f * d[c];
      }
      if (screened) {
        double g[3];
        nddo_core_pair_ss(g, mol.at(j), mol.at(i), mol.el(j), mol.el(i), 1);
        for (int c = 0; c < 3; ++c) {
          // g is the derivative by atom j, passed as A; the term depends on the separation alone,
          // so atom i gets -g.
          gradient[3 * j + c] += g[c];
          gradient[3 * i + c] -= g[c];
        }
      }
    }
}

} // namespace molvane
