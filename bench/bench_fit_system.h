// The molecule of a kernel benchmark in the test support's atom blocks (def2-SVP and its
// universal J-fit set), and libint2's shells of the same atoms.
#pragma once

#include "bench/bench_support.h"
#include "tests/integrals/fit_test_support.h"

#include <libint2.hpp>

#include <memory>
#include <vector>

namespace molvane::bench {

struct fit_system {
  std::vector<std::unique_ptr<fit_test::atom_basis>> orb, fit;
  std::vector<int> first, fit_first; // first function of each atom
  int n = 0, nfit = 0;
};

inline fit_system fit_system_build(const xyz_molecule& m) {
  fit_system s;
  for (std::size_t a = 0; a < m.atoms(); ++a) {
    s.orb.push_back(std::make_unique<fit_test::atom_basis>(
        fit_test::library_atom("def2-svp.in", "basis", m.z[a], m.position(a))));
    s.fit.push_back(std::make_unique<fit_test::atom_basis>(
        fit_test::library_atom("def2-svp.in", "basis2", m.z[a], m.position(a))));
    s.first.push_back(s.n);
    s.fit_first.push_back(s.nfit);
    s.n += s.orb.back()->functions();
    s.nfit += s.fit.back()->functions();
  }
  return s;
}

// Segmented libint2 shells of the atom's (general) shells: the primitives with non-zero
// coefficients, spherical.
inline std::vector<libint2::Shell> libint_shells(const fit_test::atom_basis& atom) {
  std::vector<libint2::Shell> out;
  const double* pos = atom.position();
  for (const auto& s : atom.shells()) {
    libint2::svector<double> e, c;
    for (std::size_t i = 0; i < s.coef.size(); ++i)
      if (s.coef[i] != 0) e.push_back(atom.exponents()[i]), c.push_back(s.coef[i]);
    out.push_back(libint2::Shell(e, {{s.l, true, c}}, {{pos[0], pos[1], pos[2]}}));
  }
  return out;
}

// Our component (order m = 0, +1, -1, ...) of libint2's component a (order m = -l .. l).
inline int ours_of_libint(int a, int l) {
  const int m = a - l;
  return m == 0 ? 0 : m > 0 ? 2 * m - 1 : -2 * m;
}

} // namespace molvane::bench
