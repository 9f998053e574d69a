/*
 * Decides from the decade of the largest gradient when the grid is renewed, keeping its bar in the
 * records between steps, and ends the run on a non-finite structure or a saddle search without a
 * Hessian.
 */
#include "geometry/optimizer/opt_common.h"

#include "chem/records.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"

#include <cmath>

namespace molvane {

void opt_grid_rule(double gmax, int n) {
  int newgrid = 0;
  // The offset keeps the logarithm finite for a zero gradient, giving d = -10.
  const int d = static_cast<int>(std::log10(gmax + 1e-10));
  int loggmin = n == 0 ? d : dic_get(rec::opt_loggmin);
  if (d < loggmin) {
    loggmin = d;
    newgrid = dic_get(rec::grid);
  }
  // A rise of one decade leaves the bar alone: with it at -3, going to -2 and back requests no
  // second grid.
  if (d > loggmin + 1) loggmin = d;
  dic_put(rec::opt_loggmin, loggmin);
  // Written at zero too, which clears the last step's request.
  dic_put(rec::opt_newgrid, newgrid);
  dic_put(rec::grid_adapt, newgrid);
}

void opt_check_finite(const double* x, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i])) mp_fatal("\n step not finite: the structure is left unchanged\n");
}

void opt_saddle_needs_hessian() {
  mp_fatal(" H for saddle: a saddle-point search follows a mode of the Hessian of the start "
           "structure, and none was given. Give it as h= of the $energy group (the \"eng>\" "
           "block that task=hessian prints for this structure reads back as that group), or set "
           "exact=1 in $optimize to have it evaluated at the first step.\n");
}

} // namespace molvane
