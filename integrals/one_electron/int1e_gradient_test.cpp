/*
 * Compares analytic nuclear gradients of Re tr(D M) with central differences of the same trace.
 * The checker knows the matrix and its gradient only through two callbacks, and the self-test
 * supplies them for the attraction and the Coulomb matrix. Every node moves its own copy of the
 * geometry and enters each callback, while traces, comparison and printing belong to node 0.
 */
#include "integrals/one_electron/int1e_gradient_test.h"

#include "chem/basis.h"
#include "chem/records.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

// The central difference has an error of order step squared, about 1e-8, which leaves room below
// the tolerance.
constexpr double step = 1e-4;
constexpr double threshold = 1e-30;
constexpr double tolerance = 1e-6;

} // namespace

double int1e_gradient_check(molecule& mol, int n2, const cdouble* D,
                            const int1e_check_energy& energy) {
  const bool master = mp_master();
  const int K = 3 * mol.atoms;
  std::vector<double> g(master ? K : 0, 0.0);
  std::vector<cdouble> M(master ? packed_size(n2) : 0);
  // The analytic gradient is taken before any coordinate moves. The callback adds, so g starts at
  // zero.
  energy.gradient(g.data());
  const auto value = [&] {
    // The matrix callback adds to M, so the previous geometry's result has to be cleared first.
    std::fill(M.begin(), M.end(), cdouble(0.0, 0.0));
    energy.matrix(M.data());
    return master ? mat_trace_product_complex(D, M.data(), n2) : 0.0;
  };
  double largest_g = 0, largest_diff = 0;
  for (int k = 0; k < K; ++k) {
    // A reference into the molecule, so the callbacks see each shift: +h, then -h, then back.
    double& x = mol.xyz[k];
    x += step;
    double num = value() / (2 * step);
    x -= 2 * step;
    num -= value() / (2 * step);
    x += step;
    if (master) {
      std::printf(" g(%2d)=%20.10lf (%13.10lf)\n", k, g[k], g[k] - num);
      std::fflush(stdout);
      largest_g = std::max(largest_g, std::abs(g[k]));
      largest_diff = std::max(largest_diff, std::abs(g[k] - num));
    }
  }
  // Dividing by at least 1 keeps small gradients on an absolute scale. A difference of 1e-5 with a
  // largest component of 20 gives 5e-7. Only node 0 has compared anything, hence the broadcast.
  double result = largest_diff / std::max(1.0, largest_g);
  mp_bcast(&result, 1);
  return result;
}

int int1e_numeric_gradient_test() {
  // Declared first and so released last, after the two basis records loaded against it. The
  // Coulomb callbacks get no molecule and see a moved atom only through those records.
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const bool master = mp_master();
  const int n2 = 2 * basis->nbasis, m = fit->nbasis;
  const std::int64_t p2 = packed_size(n2);
  std::vector<cdouble> D(master ? 2 * p2 : 0);
  std::vector<double> F(master ? 2 * m : 0);
  for (std::size_t k = 0; k < D.size(); ++k)
    D[k] = {std::cos(static_cast<double>(k)), std::sin(static_cast<double>(k))};
  for (std::size_t k = 0; k < F.size(); ++k) F[k] = 0.5 * std::sin(static_cast<double>(k)) + 1;
  const double attraction = int1e_gradient_check(
      *mol, n2, D.data(),
      {[&](cdouble* V) { int1e_nuclear_attraction_4c(*mol, *basis, V, threshold); },
       [&](double* g) {
         int1e_nuclear_attraction_gradient_4c(*mol, *basis, D.data(), g, threshold);
       }});
  const double coulomb = int1e_gradient_check(
      *mol, n2, D.data(),
      {[&](cdouble* J) { int3c_coulomb_matrix_4c(*basis, *fit, J, F.data(), 1, threshold); },
       [&](double* g) {
         int3c_coulomb_fit_gradient_4c(*basis, *fit, g, D.data(), F.data(), 1, threshold);
       }});
  const double largest = std::max(attraction, coulomb);
  if (master) {
    std::printf(" largest difference %.3e\n", largest);
    std::fflush(stdout);
  }
  // Both results were broadcast, so every node returns the same status.
  return largest <= tolerance ? 0 : 1;
}

} // namespace molvane
