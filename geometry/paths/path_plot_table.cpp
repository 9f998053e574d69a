/*
 * Finds the indices of the lowest and highest energy in one pass; they scale the plot and decide
 * whether it is drawn at all. The table is printed first and the plot after it, through printf,
 * with a flush on either way out.
 */
#include "geometry/paths/path_plot_table.h"

#include <cstdio>
#include <string>

namespace molvane {

void path_plot_table(int count, const double* s, const double* e) {
  if (count <= 1) return;
  int lo = 0, hi = 0;
  for (int i = 1; i < count; ++i) {
    if (e[i] < e[lo]) lo = i;
    if (e[i] > e[hi]) hi = i;
  }
  const double emin = e[lo], emax = e[hi];
  std::printf("\n ===========================================\n"
              "       s     |       E(s)     | E(s) - E(0) \n"
              " -------------------------------------------\n");
  const bool forward = s[count - 1] > 0;
  for (int t = 0; t < count; ++t) {
    const int i = forward ? t : count - 1 - t;
    std::printf("  %10.6lf   %14.6lf     %9.6lf \n", s[i], e[i], e[i] - e[0]);
  }
  std::printf(" ===========================================\n");
  if (emax == emin) {
    std::fflush(stdout);
    return;
  }
  std::printf("\n PLOT\n");
  for (int i = 0; i < count; ++i) {
    // Truncation keeps j within 0 to 75, so the fill length 75 - j is never negative. Energies 1,
    // 0, 4 put the first star at 18 (18.75 truncated).
    const int j = static_cast<int>((e[i] - emin) * 75.0 / (emax - emin));
    std::string line;
    if (i == 0) {
      if (j > 0) line += '0';
      if (j > 1) line.append(j - 1, '-');
      line += '*';
      line.append(75 - j, '-');
    } else {
      if (j > 0) line += '|';
      if (j > 1) line.append(j - 1, ' ');
      line += '*';
    }
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

} // namespace molvane
