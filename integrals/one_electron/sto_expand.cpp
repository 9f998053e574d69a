/*
 * Picks the tabulated unit-zeta fit for a Slater function and rescales its terms to the requested
 * zeta.
 */
#include "integrals/one_electron/sto_tables.h"

#include "runtime/fatal.h"

#include <cmath>

namespace molvane {

void basis_sto_expand(double* exponents, double* coefficients, double zeta, int n, int l, int ng) {
  if (n < 1 || n > sto_max_n || l < 0 || l >= n || ng < 2 || ng > 4)
    mp_fatal("\n STO n=%d, l=%d with %d Gaussians: no expansion (n 1..7, l < n, 2..4 Gaussians)\n",
             n, l, ng);
  // Each n follows the n(n-1)/2 rows of smaller n: n=3, l=1 gives 1+3=4.
  const int entry = l + n * (n - 1) / 2;
  const double* terms = ng == 2   ? &sto_table_2g[entry].term[0][0]
                        : ng == 3 ? &sto_table_3g[entry].term[0][0]
                                  : &sto_table_4g[entry].term[0][0];
  // Replacing r by zeta r takes zeta^l out of r^l; normalisation adds zeta^1.5.
  const double scale = std::pow(zeta, l + 1.5);
  for (int i = 0; i < ng; ++i) {
    exponents[i] = zeta * zeta * terms[2 * i];
    coefficients[i] = scale * terms[2 * i + 1];
  }
}

} // namespace molvane
