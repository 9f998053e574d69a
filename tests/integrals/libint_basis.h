// libint2 copies of our basis records, for the tests and benchmarks that compare with libint2
// (Debian libint2-dev; header only: each program finds libint2 and Eigen for itself): the order
// of its real solid harmonics, one initialise/finalise per scope, and the shells of a record.
#pragma once

#include "chem/basis.h"

#include <libint2.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace molvane::libint_test {

// The shells in our order, with each shell's first function and atom, and the largest
// primitive count and angular momentum (for libint2::Engine).
struct libint_basis {
  std::vector<libint2::Shell> shells;
  std::vector<int> first, atom;
  std::size_t nprim = 0;
  int lmax = 0;
};

// Our stored coefficients carry the primitive normalisation; libint2 takes those of
// normalised primitives and renormalises the contraction as we do.
inline libint_basis to_libint(const basis_record& basis) {
  libint_basis out;
  for (int s = 0; s < basis.shells; ++s) {
    const shell_record& sh = basis.shell[s];
    libint2::svector<double> e, c;
    for (int i = 0; i < sh.n; ++i) {
      e.push_back(sh.exponent[i]);
      c.push_back(sh.coef[0][i] / std::pow(2 * sh.exponent[i], (2 * sh.l + 3) / 4.0));
    }
    out.shells.emplace_back(e, libint2::svector<libint2::Shell::Contraction>{{sh.l, true, c}},
                            std::array<double, 3>{sh.position[0], sh.position[1], sh.position[2]});
    out.first.push_back(sh.first);
    out.atom.push_back(sh.atom);
    out.nprim = std::max(out.nprim, static_cast<std::size_t>(sh.n));
    out.lmax = std::max(out.lmax, sh.l);
  }
  return out;
}

// libint2's index (m + l) of our spherical component i of a shell of momentum l; ours run
// m = 0, +1, -1, +2, -2, ... The normalised functions then agree without sign changes.
inline int libint_index(int i, int l) {
  const int m = i == 0 ? 0 : (i % 2 ? (i + 1) / 2 : -(i / 2));
  return m + l;
}

struct libint_session {
  libint_session() { libint2::initialize(); }
  ~libint_session() { libint2::finalize(); }
  libint_session(const libint_session&) = delete;
  libint_session& operator=(const libint_session&) = delete;
};

} // namespace molvane::libint_test
