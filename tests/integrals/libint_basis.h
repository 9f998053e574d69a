// libint2 copies of our basis records, for the tests and benchmarks that compare with libint2
// (Debian libint2-dev; header only: each program finds libint2 and Eigen for itself): the order
// of its real solid harmonics, one initialise/finalise per scope, the shells of a record, and the
// three-centre Coulomb integrals and the dense two-centre metric of whole basis sets.
#pragma once

#include "chem/basis.h"
#include "linalg/storage.h"

#include <Eigen/Dense>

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

// The full (pq|rs) tensor in our function order, element ((p n + q) n + r) n + s, at libint2's
// full precision (a libint_session must be open).
inline std::vector<double> libint_eri_tensor(const basis_record& basis) {
  const libint_basis lb = to_libint(basis);
  libint2::Engine engine(libint2::Operator::coulomb, lb.nprim, lb.lmax, 0);
  engine.set_precision(0.0);
  const std::size_t n = static_cast<std::size_t>(basis.nbasis);
  std::vector<double> t(n * n * n * n, 0.0);
  const int S = static_cast<int>(lb.shells.size());
  for (int i = 0; i < S; ++i)
    for (int j = 0; j < S; ++j)
      for (int k = 0; k < S; ++k)
        for (int l = 0; l < S; ++l) {
          engine.compute(lb.shells[i], lb.shells[j], lb.shells[k], lb.shells[l]);
          const double* r = engine.results()[0];
          if (!r) continue;
          const int L[4] = {basis.shell[i].l, basis.shell[j].l, basis.shell[k].l, basis.shell[l].l};
          const int w[4] = {2 * L[0] + 1, 2 * L[1] + 1, 2 * L[2] + 1, 2 * L[3] + 1};
          for (int a = 0; a < w[0]; ++a)
            for (int b = 0; b < w[1]; ++b)
              for (int c = 0; c < w[2]; ++c)
                for (int d = 0; d < w[3]; ++d) {
                  const int g[4] = {libint_index(a, L[0]), libint_index(b, L[1]),
                                    libint_index(c, L[2]), libint_index(d, L[3])};
                  const std::size_t p = lb.first[i] + a, q = lb.first[j] + b, x = lb.first[k] + c,
                                    y = lb.first[l] + d;
                  t[((p * n + q) * n + x) * n + y] =
                      r[((g[0] * w[1] + g[1]) * w[2] + g[2]) * w[3] + g[3]];
                }
        }
  return t;
}

// (mu nu | k) of all function pairs mu >= nu (packed slot) and fitting functions k:
// out[k P + slot(mu, nu)].
inline std::vector<double> coulomb_three_index(const libint_basis& orb, const libint_basis& fit,
                                               int n, int nfit) {
  const std::size_t p = packed_size(n);
  std::vector<double> out(p * nfit, 0.0);
  libint2::Engine engine(
      libint2::Operator::coulomb, std::max(orb.nprim, fit.nprim), std::max(orb.lmax, fit.lmax), 0,
      0.0, libint2::default_params(libint2::Operator::coulomb), libint2::BraKet::xs_xx);
  for (std::size_t f = 0; f < fit.shells.size(); ++f) {
    const int lc = fit.shells[f].contr[0].l;
    for (std::size_t a = 0; a < orb.shells.size(); ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        const int la = orb.shells[a].contr[0].l, lb = orb.shells[b].contr[0].l;
        engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xx, 0>(
            fit.shells[f], libint2::Shell::unit(), orb.shells[a], orb.shells[b]);
        const double* r = engine.results()[0];
        if (!r) continue;
        for (int k = 0; k < 2 * lc + 1; ++k)
          for (int i = 0; i < 2 * la + 1; ++i)
            for (int j = 0; j < 2 * lb + 1; ++j) {
              const int mu = orb.first[a] + i, nu = orb.first[b] + j;
              if (nu > mu) continue;
              out[(fit.first[f] + k) * p + packed_slot(mu, nu)] =
                  r[(libint_index(k, lc) * (2 * la + 1) + libint_index(i, la)) * (2 * lb + 1) +
                    libint_index(j, lb)];
            }
      }
  }
  return out;
}

// The two-centre Coulomb metric (k|l) of the fitting functions, dense.
inline Eigen::MatrixXd coulomb_metric(const libint_basis& fit, int nfit) {
  Eigen::MatrixXd V(nfit, nfit);
  libint2::Engine engine(libint2::Operator::coulomb, fit.nprim, fit.lmax, 0, 0.0,
                         libint2::default_params(libint2::Operator::coulomb),
                         libint2::BraKet::xs_xs);
  for (std::size_t f = 0; f < fit.shells.size(); ++f)
    for (std::size_t g = 0; g < fit.shells.size(); ++g) {
      const int lf = fit.shells[f].contr[0].l, lg = fit.shells[g].contr[0].l;
      engine.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 0>(
          fit.shells[f], libint2::Shell::unit(), fit.shells[g], libint2::Shell::unit());
      const double* r = engine.results()[0];
      for (int i = 0; i < 2 * lf + 1; ++i)
        for (int j = 0; j < 2 * lg + 1; ++j)
          V(fit.first[f] + i, fit.first[g] + j) =
              r[libint_index(i, lf) * (2 * lg + 1) + libint_index(j, lg)];
    }
  return V;
}

} // namespace molvane::libint_test
