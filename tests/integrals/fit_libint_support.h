// libint2 copies of the test atoms of fit_test_support.h, for the tests that compare with
// libint2: the order of its real solid harmonics, one initialise/finalise per test, segmented
// shells and their largest primitive count and angular momentum.
#pragma once

#include "tests/integrals/fit_test_support.h"
#include "tests/integrals/libint_basis.h"

#include <libint2.hpp>

#include <algorithm>
#include <vector>

namespace molvane::fit_test {

using libint_test::libint_index;
using libint_test::libint_session;

// Segmented libint2 copies of an atom's shells (the exponents each shell uses), in shell order.
inline std::vector<libint2::Shell> libint_shells(const atom_basis& atom) {
  std::vector<libint2::Shell> out;
  const double* pos = atom.position();
  for (const shell_def& s : atom.shells()) {
    libint2::svector<double> e, c;
    for (std::size_t i = 0; i < s.coef.size(); ++i)
      if (s.coef[i] != 0) e.push_back(atom.exponents()[i]), c.push_back(s.coef[i]);
    out.push_back(libint2::Shell(e, {{s.l, true, c}}, {{pos[0], pos[1], pos[2]}}));
  }
  return out;
}

inline std::size_t max_nprim(const std::vector<libint2::Shell>& s) {
  std::size_t n = 0;
  for (const auto& x : s) n = std::max(n, x.nprim());
  return n;
}

inline int max_l(const std::vector<libint2::Shell>& s) {
  int l = 0;
  for (const auto& x : s) l = std::max(l, x.contr[0].l);
  return l;
}

} // namespace molvane::fit_test
