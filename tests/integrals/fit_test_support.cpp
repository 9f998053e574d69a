/*
 * Builds the inputs of the fitting-kernel tests and computes the Coulomb integrals they can be
 * compared with. Atoms come from random exponents and coefficients or from a library basis text,
 * and the list wrappers pass their positions and blocks to the kernels' builders. The two
 * references loop over shell pairs or triples and then primitives, form Hermite Coulomb integrals
 * with r_make, and sum them into contracted spherical functions in long double. The three-index
 * one also expands the orbital product with e_make. Random draws go through the caller's
 * generator, so the order of calls decides the data.
 */
#include "fit_test_support.h"

#include "chem/gauss.h"
#include "integrals/kernels/fit_atom_lists.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/sph_transform.h"
#include "runtime/mem.h"
#include "tests/integrals/integral_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

namespace molvane::fit_test {
namespace {

using int_ref::boys_ref;
using int_ref::cart_powers;
using int_ref::ncart;
using int_ref::real;
using int_ref::sph_matrix;

// A flat cube of (L + 1)^3 values with t as the slowest index, for example pos(1, 0, 1) = 10 at L
// = 2. Entries with t + u + v > L are allocated but stay zero, so a caller must choose L to cover
// the highest total order it reads.
struct cube_ref {
  int L;
  std::vector<real> R;
  int pos(int t, int u, int v) const { return (t * (L + 1) + u) * (L + 1) + v; }
};

// R_tuv (t + u + v <= L) at PQ with seeds (-2 rho)^n F_n(rho PQ^2).
cube_ref r_make(int L, const real* PQ, real rho) {
  // At coincident centres x is 0 and boys_ref returns F_n = 1 / (2n + 1), so no special case is
  // needed here.
  const real x = rho * (PQ[0] * PQ[0] + PQ[1] * PQ[1] + PQ[2] * PQ[2]);
  const std::vector<real> F = boys_ref(L, x);
  cube_ref c{L, {}};
  const int size = (L + 1) * (L + 1) * (L + 1);
  std::vector<std::vector<real>> R(L + 1, std::vector<real>(size, 0));
  real f = 1;
  for (int n = 0; n <= L; ++n) {
    R[n][0] = f * F[n];
    f *= -2 * rho;
  }
  // Level n at total order s needs level n + 1 at orders s - 1 and s - 2, so n runs downwards and
  // level n is filled up to order L - n. For L = 2, R[0] at (2, 0, 0) becomes PQ[0] * R[1](1, 0,
  // 0) + R[1](0, 0, 0), which is 4 rho^2 PQ[0]^2 F_2 - 2 rho F_1.
  for (int n = L - 1; n >= 0; --n)
    for (int s = 1; s <= L - n; ++s)
      for (int t = 0; t <= s; ++t)
        for (int u = 0; t + u <= s; ++u) {
          const int v = s - t - u;
          real val;
          // One nonzero index is lowered, t before u before v. The second term exists from index 2
          // on, and the guard keeps pos from receiving a negative index.
          if (t > 0) {
            val = PQ[0] * R[n + 1][c.pos(t - 1, u, v)];
            if (t > 1) val += (t - 1) * R[n + 1][c.pos(t - 2, u, v)];
          } else if (u > 0) {
            val = PQ[1] * R[n + 1][c.pos(t, u - 1, v)];
            if (u > 1) val += (u - 1) * R[n + 1][c.pos(t, u - 2, v)];
          } else {
            val = PQ[2] * R[n + 1][c.pos(t, u, v - 1)];
            if (v > 1) val += (v - 1) * R[n + 1][c.pos(t, u, v - 2)];
          }
          R[n][c.pos(t, u, v)] = val;
        }
  // Level 0 holds the wanted integrals; the higher levels are intermediates and are dropped.
  c.R = std::move(R[0]);
  return c;
}

// E(i, j, t) of one axis.
struct e_ref {
  int la, lb;
  std::vector<real> e;
  real at(int i, int j, int t) const { return e[(i * (lb + 1) + j) * (la + lb + 2) + t]; }
  real& at(int i, int j, int t) { return e[(i * (lb + 1) + j) * (la + lb + 2) + t]; }
};

// Expands a product of Cartesian powers i and j about A and B in Hermite Gaussians at P, without
// the exp(-ab/p AB^2) factor, which reference_3c puts in its prefactor. xpa and xpb are P - A and
// P - B. For i = j = 1 the recursion gives E(1, 1, 0) = xpa * xpb + 1 / (2p).
e_ref e_make(int la, int lb, real xpa, real xpb, real p) {
  e_ref T{la, lb, std::vector<real>((la + 1) * (lb + 1) * (la + lb + 2), 0)};
  const real h = 1 / (2 * p);
  T.at(0, 0, 0) = 1;
  for (int i = 0; i <= la; ++i)
    for (int j = 0; j <= lb; ++j) {
      if (i == 0 && j == 0) continue;
      // Raising i from (i - 1, j) is preferred, and j is raised only in the row i = 0. The loop
      // order guarantees that the source entry is already complete.
      const bool from_a = i > 0;
      const int i0 = from_a ? i - 1 : i, j0 = from_a ? j : j - 1;
      const real X = from_a ? xpa : xpb;
      for (int t = 0; t <= i + j; ++t) {
        // At t = i + j this reads an entry above the source's top order i0 + j0, which is still
        // zero from the initialisation.
        real v = X * T.at(i0, j0, t);
        if (t > 0) v += h * T.at(i0, j0, t - 1);
        if (t + 1 <= i0 + j0) v += (t + 1) * T.at(i0, j0, t + 1);
        T.at(i, j, t) = v;
      }
    }
  return T;
}

} // namespace

// The point lies in a cube of edge size centred on the origin. The braces fix the draw order as x,
// y, z.
std::array<double, 3> random_position(std::mt19937& rng, double size) {
  std::uniform_real_distribution<double> u(-0.5 * size, 0.5 * size);
  return {u(rng), u(rng), u(rng)};
}

atom_basis random_atom(std::mt19937& rng, const std::vector<int>& ls, int primitives,
                       const std::array<double, 3>& pos, double lo, double hi) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> exps(primitives);
  // The exponent is uniform in its logarithm: a draw of 0 gives lo and a draw of 0.5 gives sqrt(lo
  // * hi). Both bounds must therefore be positive.
  for (double& e : exps) e = lo * std::pow(hi / lo, u(rng));
  std::vector<shell_def> shells;
  for (std::size_t s = 0; s < ls.size(); ++s) {
    shell_def d{ls[s], std::vector<double>(primitives)};
    // With several primitives, shell s gets a zero at index s % primitives, so shell 4 of 3
    // primitives leaves out exponent 1. A single primitive is kept, as the shell would otherwise
    // vanish. Other coefficients lie between -0.7 and 1.3, so both signs occur.
    for (int i = 0; i < primitives; ++i)
      d.coef[i] = primitives > 1 && i == static_cast<int>(s) % primitives
                      ? 0.0
                      : 0.3 + u(rng) * (u(rng) < 0.3 ? -1 : 1);
    shells.push_back(d);
  }
  return atom_basis(exps, shells, pos);
}

atom_basis library_atom(const std::string& file, const std::string& group, int z,
                        const std::array<double, 3>& pos) {
  const std::string path = std::string(MOLVANE_FIT_BASIS) + "/" + file;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line;
  // The group line must equal "$" + group exactly. If it is not found, the stream is exhausted,
  // raw stays empty and the expectation below reports it.
  while (std::getline(in, line) && line != "$" + group) {
  }
  std::vector<double> exps;
  std::vector<std::pair<int, std::vector<std::pair<double, double>>>> raw;
  while (std::getline(in, line) && line.rfind("$end", 0) != 0) {
    std::istringstream head(line);
    int element = 0, shells = 0;
    if (!(head >> element >> shells)) continue;
    // Shells of other elements are parsed too, because that is what moves the stream on to the
    // next element header.
    for (int s = 0; s < shells; ++s) {
      std::getline(in, line);
      std::istringstream sh(line);
      int l = 0, n = 0;
      sh >> l >> n;
      std::vector<std::pair<double, double>> prims;
      for (int i = 0; i < n; ++i) {
        std::getline(in, line);
        std::istringstream pr(line);
        double e, c;
        pr >> e >> c;
        prims.push_back({e, c});
      }
      if (element == z) raw.push_back({l, prims});
    }
    if (element == z) break;
  }
  EXPECT_FALSE(raw.empty()) << "element " << z << " in " << group;
  // The block has one exponent list for the whole atom, so the shells' exponents are merged in
  // order of first appearance and missing ones get coefficient 0. Shells over {5, 1} and {1, 0.3}
  // give the list {5, 1, 0.3}, with zeros in the last and first place respectively. Exact
  // comparison merges exponents that parse to the same double.
  for (const auto& [l, prims] : raw)
    for (const auto& [e, c] : prims)
      if (std::find(exps.begin(), exps.end(), e) == exps.end()) exps.push_back(e);
  std::vector<shell_def> shells;
  for (const auto& [l, prims] : raw) {
    shell_def d{l, std::vector<double>(exps.size(), 0.0)};
    for (const auto& [e, c] : prims)
      d.coef[std::find(exps.begin(), exps.end(), e) - exps.begin()] = c;
    shells.push_back(d);
  }
  return atom_basis(exps, shells, pos);
}

pair_list::pair_list(const atom_basis& A, const atom_basis& B, int extra_l, int vectors,
                     bool second_set, double threshold) {
  pair_list_build(&list, &count, A.position(), B.position(), A.block(), B.block(), extra_l, vectors,
                  second_set ? 1 : 0, threshold);
}

pair_list::~pair_list() {
  if (list) mem_free(list);
}

fit_lists::fit_lists(const atom_basis& C, const double* coefficients, int nvec) {
  fit_prim_lists_build(&list1, &list2, &count, C.position(), C.block(), coefficients, nvec);
}

fit_lists::~fit_lists() {
  mem_free(list1);
}

std::vector<long double> reference_3c(const atom_basis& A, const atom_basis& B,
                                      const atom_basis& C) {
  const basis_atom_block &a = A.block(), &b = B.block(), &c = C.block();
  const int nA = a.nf, nB = b.nf, nC = c.nf;
  std::vector<real> out(std::size_t(nA) * nB * nC, 0);
  const real pi = std::numbers::pi_v<real>;
  for (int sa = 0; sa < a.nc; ++sa)
    for (int sb = 0; sb < b.nc; ++sb)
      for (int sc = 0; sc < c.nc; ++sc) {
        const int la = a.shell_l[sa], lb = b.shell_l[sb], lc = c.shell_l[sc];
        const auto Ca = sph_matrix(la), Cb = sph_matrix(lb), Cc = sph_matrix(lc);
        const auto pa = cart_powers(la), pb = cart_powers(lb), pc = cart_powers(lc);
        for (int i = 0; i < a.na; ++i)
          for (int j = 0; j < b.na; ++j)
            for (int q = 0; q < c.na; ++q) {
              const real ca = a.coef[0][i * a.nc + sa], cb = b.coef[0][j * b.nc + sb],
                         cc = c.coef[0][q * c.nc + sc];
              // The shared exponent list leaves many zero coefficients, and skipping them avoids
              // the costly R and E tables without changing the sum.
              if (ca == 0 || cb == 0 || cc == 0) continue;
              const real ea = a.exponent[i], eb = b.exponent[j], g = c.exponent[q];
              const real p = ea + eb;
              real P[3], ab2 = 0, PC[3];
              for (int x = 0; x < 3; ++x) {
                P[x] = (ea * A.position()[x] + eb * B.position()[x]) / p;
                // The cast makes the subtraction run in long double; two plain doubles would be
                // rounded to double first.
                const real d = static_cast<real>(A.position()[x]) - B.position()[x];
                ab2 += d * d;
                PC[x] = P[x] - C.position()[x];
              }
              const real alpha = p * g / (p + g);
              // Product of the contraction coefficients, the Gaussian product factor of A and B,
              // the Coulomb factor 2 pi^(5/2) / (p g sqrt(p + g)), and (2g)^-lc. The last arises
              // because a solid harmonic times a Gaussian equals the same harmonic in derivatives
              // with respect to C, divided by (2g)^lc, so C needs no E table.
              const real pref = ca * cb * cc * std::exp(-ea * eb / p * ab2) * 2 *
                                std::pow(pi, 2.5L) / (p * g * std::sqrt(p + g)) *
                                std::pow(2 * g, -lc);
              // The pair contributes Hermite orders up to la + lb and the fitting function exactly
              // lc, so the reads below stay within this total.
              const cube_ref R = r_make(la + lb + lc, PC, alpha);
              e_ref E[3];
              for (int x = 0; x < 3; ++x)
                E[x] = e_make(la, lb, P[x] - A.position()[x], P[x] - B.position()[x], p);
              // Fitting side: sum_kc Cc[mc][kc] (-1)^lc R[t + kc] per (t, u, v), then the pair.
              for (int mc = 0; mc < 2 * lc + 1; ++mc) {
                // W has the layout of cube_ref but with the smaller edge la + lb + 1. Contracting
                // the fitting side first means the sum over kc is done once per mc, not again for
                // each ka and kb.
                const int L = la + lb;
                std::vector<real> W((L + 1) * (L + 1) * (L + 1), 0);
                for (int t = 0; t <= L; ++t)
                  for (int u = 0; t + u <= L; ++u)
                    for (int v = 0; t + u + v <= L; ++v) {
                      real s = 0;
                      for (std::size_t kc = 0; kc < pc.size(); ++kc)
                        s += Cc[mc][kc] * R.R[R.pos(t + pc[kc][0], u + pc[kc][1], v + pc[kc][2])];
                      W[(t * (L + 1) + u) * (L + 1) + v] = (lc % 2 ? -s : s);
                    }
                for (std::size_t ka = 0; ka < pa.size(); ++ka)
                  for (std::size_t kb = 0; kb < pb.size(); ++kb) {
                    real s = 0;
                    const auto &ia = pa[ka], &jb = pb[kb];
                    for (int t = 0; t <= ia[0] + jb[0]; ++t)
                      for (int u = 0; u <= ia[1] + jb[1]; ++u)
                        for (int v = 0; v <= ia[2] + jb[2]; ++v)
                          s += E[0].at(ia[0], jb[0], t) * E[1].at(ia[1], jb[1], u) *
                               E[2].at(ia[2], jb[2], v) * W[(t * (L + 1) + u) * (L + 1) + v];
                    for (int ma = 0; ma < 2 * la + 1; ++ma)
                      for (int mb = 0; mb < 2 * lb + 1; ++mb) {
                        const real w = Ca[ma][ka] * Cb[mb][kb];
                        if (w == 0) continue;
                        const std::size_t mu = a.shell_first[sa] + ma, nu = b.shell_first[sb] + mb,
                                          k = c.shell_first[sc] + mc;
                        // Contributions accumulate over primitives and Cartesian components, with
                        // mu running fastest.
                        out[mu + nA * (nu + std::size_t(nB) * k)] += pref * w * s;
                      }
                  }
              }
            }
      }
  return out;
}

std::vector<long double> reference_2c(const atom_basis& A, const atom_basis& B) {
  const basis_atom_block &a = A.block(), &b = B.block();
  const int nA = a.nf;
  std::vector<real> out(std::size_t(nA) * b.nf, 0);
  const real two_pi_5_2 = 2 * std::pow(std::numbers::pi_v<real>, 2.5L);
  real PQ[3];
  for (int x = 0; x < 3; ++x) PQ[x] = static_cast<real>(A.position()[x]) - B.position()[x];
  for (int sa = 0; sa < a.nc; ++sa)
    for (int sb = 0; sb < b.nc; ++sb) {
      const int la = a.shell_l[sa], lb = b.shell_l[sb];
      const auto Ca = sph_matrix(la), Cb = sph_matrix(lb);
      const auto pa = cart_powers(la), pb = cart_powers(lb);
      for (int i = 0; i < a.na; ++i)
        for (int j = 0; j < b.na; ++j) {
          const real ca = a.coef[0][i * a.nc + sa], cb = b.coef[0][j * b.nc + sb];
          if (ca == 0 || cb == 0) continue;
          const real ea = a.exponent[i], eb = b.exponent[j];
          const real rho = ea * eb / (ea + eb);
          // Both sides are solid harmonics here, so each is a pure Hermite derivative with its own
          // (2 exponent)^-l and no E table appears. Derivatives with respect to B change the sign
          // of PQ, hence the factor (-1)^lb.
          const real pref = ca * cb * two_pi_5_2 / (ea * eb * std::sqrt(ea + eb)) *
                            std::pow(2 * ea, -la) * std::pow(2 * eb, -lb) * (lb % 2 ? -1 : 1);
          const cube_ref R = r_make(la + lb, PQ, rho);
          for (int ma = 0; ma < 2 * la + 1; ++ma)
            for (int mb = 0; mb < 2 * lb + 1; ++mb) {
              real s = 0;
              for (std::size_t ka = 0; ka < pa.size(); ++ka)
                for (std::size_t kb = 0; kb < pb.size(); ++kb)
                  s += Ca[ma][ka] * Cb[mb][kb] *
                       R.R[R.pos(pa[ka][0] + pb[kb][0], pa[ka][1] + pb[kb][1],
                                 pa[ka][2] + pb[kb][2])];
              out[a.shell_first[sa] + ma + std::size_t(nA) * (b.shell_first[sb] + mb)] += pref * s;
            }
        }
    }
  return out;
}

std::vector<double> random_vector(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> x(n);
  for (double& v : x) v = u(rng);
  return x;
}

double max_abs(const std::vector<double>& x) {
  // An empty vector gives 0.
  double m = 0;
  for (double v : x) m = std::max(m, std::fabs(v));
  return m;
}

double dot(const std::vector<double>& x, const std::vector<double>& y) {
  // Summing in long double keeps rounding of the accumulation below that of the double result
  // where the type is wider. y must have at least as many elements as x.
  long double s = 0;
  for (std::size_t i = 0; i < x.size(); ++i) s += static_cast<long double>(x[i]) * y[i];
  return static_cast<double>(s);
}

} // namespace molvane::fit_test
