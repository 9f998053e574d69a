/*
 * Supplies random atoms and filled pair lists for the four-index kernels, and computes the same
 * contracted integrals independently in extended precision. On the reference side, e_make expands
 * a product of two Gaussians along one axis in Hermite functions, pair_make combines three axes
 * into spherical pair vectors, and r_make gives the Hermite Coulomb integrals between two pair
 * centres. reference_eri joins these for each primitive quartet and contracts last. The pair lists
 * of shell_list come from the program's own routines, so the reference shares the pair cut-off
 * with them but none of their intermediate values.
 */
#include "eri_test_support.h"

#include "chem/gauss.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/kernels/sph_transform.h"
#include "runtime/mem.h"
#include "tests/integrals/integral_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace molvane::eri_test {
namespace {

using int_ref::boys_ref;
using int_ref::cart_powers;
using int_ref::ncart;
using int_ref::real;
using int_ref::sph_matrix;

// Hermite index (t, u, v), t + u + v <= L, at a dense position.
struct herm_index {
  // The cube has (L+1)^3 positions, though only those with t + u + v <= L carry values; the rest
  // stay zero. For L = 2, (1, 0, 1) is at (1*3 + 0)*3 + 1 = 10 of 27.
  int L;
  int pos(int t, int u, int v) const { return (t * (L + 1) + u) * (L + 1) + v; }
  int size() const { return (L + 1) * (L + 1) * (L + 1); }
};

// E(i, j, t) of one axis, i <= la, j <= lb.
struct e_table {
  // The t dimension is la + lb + 2, one more than the largest t needs, and starts at zero, so
  // reading just past the last term of a lower entry yields zero.
  int la, lb;
  std::vector<real> e;
  real& at(int i, int j, int t) { return e[(i * (lb + 1) + j) * (la + lb + 2) + t]; }
};

// Starts from E(0,0,0) = 1, leaving the Gaussian factor of the centre distance to prim_pair::K.
// Each entry is raised from one with i or j lower by one, which the loop order has already
// finished. For i = 1, j = 0 and p = 2 this gives E(1,0,0) = xpa and E(1,0,1) = 1/(2p) = 0.25.
e_table e_make(int la, int lb, real xpa, real xpb, real p) {
  e_table T{la, lb, std::vector<real>((la + 1) * (lb + 1) * (la + lb + 2), 0)};
  const real h = 1 / (2 * p);
  T.at(0, 0, 0) = 1;
  for (int i = 0; i <= la; ++i)
    for (int j = 0; j <= lb; ++j) {
      if (i == 0 && j == 0) continue;
      const bool from_a = i > 0;
      const int i0 = from_a ? i - 1 : i, j0 = from_a ? j : j - 1;
      const real X = from_a ? xpa : xpb;
      for (int t = 0; t <= i + j; ++t) {
        // At t = i + j the lower entry has no such term and contributes its initial zero, so only
        // the h term remains.
        real v = X * T.at(i0, j0, t);
        if (t > 0) v += h * T.at(i0, j0, t - 1);
        if (t + 1 <= i0 + j0) v += (t + 1) * T.at(i0, j0, t + 1);
        T.at(i, j, t) = v;
      }
    }
  return T;
}

struct prim_pair {
  real p, P[3], K; // K = exp(-mu AB^2) times the coefficient product
  int L;
  std::vector<std::vector<real>> vec; // per spherical pair (mB outer, mA inner), herm_index(L)
};

// Works for one primitive pair. The Hermite vectors leave out K, so the caller has to multiply it
// in once per pair.
prim_pair pair_make(real a, const double* A, real b, const double* B, int la, int lb, real c) {
  prim_pair r;
  r.p = a + b;
  real ab2 = 0;
  for (int x = 0; x < 3; ++x) {
    r.P[x] = (a * A[x] + b * B[x]) / r.p;
    // The cast comes before the subtraction so that the difference is formed in `real` and not
    // rounded to double first.
    ab2 += (static_cast<real>(A[x]) - B[x]) * (static_cast<real>(A[x]) - B[x]);
  }
  r.K = c * std::exp(-a * b / r.p * ab2);
  r.L = la + lb;
  e_table E[3] = {e_make(la, lb, r.P[0] - A[0], r.P[0] - B[0], r.p),
                  e_make(la, lb, r.P[1] - A[1], r.P[1] - B[1], r.p),
                  e_make(la, lb, r.P[2] - A[2], r.P[2] - B[2], r.p)};
  const auto pa = cart_powers(la), pb = cart_powers(lb);
  const auto Ca = sph_matrix(la), Cb = sph_matrix(lb);
  const herm_index H{r.L};
  const int na = 2 * la + 1, nb = 2 * lb + 1;
  r.vec.assign(na * nb, std::vector<real>(H.size(), 0));
  for (int kb = 0; kb < ncart(lb); ++kb)
    for (int ka = 0; ka < ncart(la); ++ka) {
      std::vector<real> cart(H.size(), 0);
      const auto &ia = pa[ka], &jb = pb[kb];
      for (int t = 0; t <= ia[0] + jb[0]; ++t)
        for (int u = 0; u <= ia[1] + jb[1]; ++u)
          for (int v = 0; v <= ia[2] + jb[2]; ++v)
            cart[H.pos(t, u, v)] =
                E[0].at(ia[0], jb[0], t) * E[1].at(ia[1], jb[1], u) * E[2].at(ia[2], jb[2], v);
      // Each Cartesian product is spread over all spherical pairs it enters, so vec ends up as the
      // transformed sum with mA running fastest.
      for (int mb = 0; mb < nb; ++mb)
        for (int ma = 0; ma < na; ++ma) {
          const real w = Ca[ma][ka] * Cb[mb][kb];
          if (w == 0) continue;
          auto& dst = r.vec[mb * na + ma];
          for (int i = 0; i < H.size(); ++i) dst[i] += w * cart[i];
        }
    }
  return r;
}

// R_{tuv} of order L at PQ with seeds pref (-2 rho)^n F_n.
std::vector<real> r_make(int L, const real* PQ, real rho, real pref) {
  // The downward recurrence in n needs every F_n up to L at this one argument.
  const real x = rho * (PQ[0] * PQ[0] + PQ[1] * PQ[1] + PQ[2] * PQ[2]);
  const std::vector<real> F = boys_ref(L, x);
  const herm_index H{L};
  // R^(n) for n = L down to 0, each over t + u + v <= L - n.
  std::vector<std::vector<real>> R(L + 1, std::vector<real>(H.size(), 0));
  real f = pref;
  for (int n = 0; n <= L; ++n) {
    R[n][0] = f * F[n];
    f *= -2 * rho;
  }
  // Level n takes totals s-1 and s-2 from level n+1, so n must run downwards. Level L holds only
  // its seed, and each step down gains one order. For example, R(2,0,0) at n = 0 is PQ[0] times
  // R(1,0,0) plus R(0,0,0), both at n = 1.
  for (int n = L - 1; n >= 0; --n)
    for (int s = 1; s <= L - n; ++s)
      for (int t = 0; t <= s; ++t)
        for (int u = 0; t + u <= s; ++u) {
          const int v = s - t - u;
          real val;
          if (t > 0) {
            val = PQ[0] * R[n + 1][H.pos(t - 1, u, v)];
            if (t > 1) val += (t - 1) * R[n + 1][H.pos(t - 2, u, v)];
          } else if (u > 0) {
            val = PQ[1] * R[n + 1][H.pos(t, u - 1, v)];
            if (u > 1) val += (u - 1) * R[n + 1][H.pos(t, u - 2, v)];
          } else {
            val = PQ[2] * R[n + 1][H.pos(t, u, v - 1)];
            if (v > 1) val += (v - 1) * R[n + 1][H.pos(t, u, v - 2)];
          }
          R[n][H.pos(t, u, v)] = val;
        }
  return R[0];
}

} // namespace

atom_basis random_atom(std::mt19937& rng, int l, int primitives, int shells, const double pos[3],
                       bool zeros) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> exps(primitives);
  // The draw u maps to 0.08 at 0, about 1.55 at 0.5 and 30 at 1, so small and large exponents are
  // equally likely on a log scale.
  for (int i = 0; i < primitives; ++i) exps[i] = 0.08 * std::pow(30 / 0.08, u(rng));
  std::sort(exps.begin(), exps.end());
  std::vector<shell_def> defs;
  for (int s = 0; s < shells; ++s) {
    shell_def d{l, std::vector<double>(primitives)};
    for (int i = 0; i < primitives; ++i) d.coef[i] = 0.2 + u(rng) * (u(rng) < 0.2 ? -1 : 1);
    // The zero moves with the shell: with three primitives, shells 0, 1, 2 lose primitives 1, 2,
    // 0. A single primitive is spared, since its shell would otherwise vanish.
    if (zeros && primitives > 1) d.coef[(s + 1) % primitives] = 0.0;
    defs.push_back(d);
  }
  return atom_basis(exps, defs, pos);
}

void random_position(std::mt19937& rng, double size, double out[3]) {
  std::uniform_real_distribution<double> u(-size / 2, size / 2);
  for (int i = 0; i < 3; ++i) out[i] = u(rng);
}

shell_list::shell_list(const atom_basis& A, const atom_basis& B, int la, int lb, int variant,
                       double threshold) {
  // Both tables are indexed by `variant`, which must lie in 0..6; variant 4, for instance, passes
  // 3 and 14. They must agree with the filler chosen in the switch below, which writes into the
  // records allocated here.
  static const int extra[7] = {0, 1, 1, 2, 3, 2, 3}, vectors[7] = {1, 7, 4, 2, 14, 5, 35};
  pair_list_shell(&list, &count, A.block(), B.block(), A.position(), B.position(), la, lb,
                  extra[variant], vectors[variant], threshold);
  // With every pair screened out there is nothing to fill.
  if (count == 0) return;
  const basis_atom_block &a = A.block(), &b = B.block();
  const double *pa = A.position(), *pb = B.position();
  switch (variant) {
  case 0:
    pair_hermite_coefs_shell(list, a, b, pa, pb, count, la, lb);
    break;
  case 1:
    pair_hermite_coefs_shell_grad(list, a, b, pa, pb, count, la, lb);
    break;
  case 2: {
    // The magnetic variant has no one-shell filler: fill through the all-shells walk with only
    // this (la, lb) list present.
    prim_pair_record* lists[100] = {};
    int counts[100] = {};
    // The slot is lb*10 + la, so la = 2, lb = 1 goes to 12. All other slots stay null with count
    // 0.
    lists[lb * 10 + la] = list;
    counts[lb * 10 + la] = count;
    pair_hermite_coefs_lists_magnetic(lists, counts, a, b, pa, pb);
    break;
  }
  case 3:
    pair_hermite_coefs_shell_ls(list, a, b, pa, pb, count, la, lb);
    break;
  case 4:
    pair_hermite_coefs_shell_ls_grad(list, a, b, pa, pb, count, la, lb);
    break;
  case 5:
    pair_hermite_coefs_shell_4c(list, a, b, pa, pb, count, la, lb);
    break;
  default:
    pair_hermite_coefs_shell_4c_grad(list, a, b, pa, pb, count, la, lb);
    break;
  }
}

shell_list::~shell_list() {
  if (list) mem_free(list);
}

std::vector<long double> reference_eri(const atom_basis& A, const atom_basis& B,
                                       const atom_basis& C, const atom_basis& D, int lA, int lB,
                                       int lC, int lD) {
  const atom_basis* at[4] = {&A, &B, &C, &D};
  const int l[4] = {lA, lB, lC, lD};
  std::vector<int> sh[4];
  // Shell numbers of the requested type on each atom; if an atom has none, the result is an empty
  // vector.
  for (int k = 0; k < 4; ++k) sh[k] = at[k]->shells_of(l[k]);
  const int nb = (2 * lA + 1) * (2 * lB + 1), nk = (2 * lC + 1) * (2 * lD + 1);
  const int F = nb * nk;
  const int nA = sh[0].size(), nB = sh[1].size(), nC = sh[2].size(), nD = sh[3].size();
  std::vector<long double> out(static_cast<std::size_t>(nA) * nB * nC * nD * F, 0);
  const real pi = std::numbers::pi_v<long double>;
  // Primitive pairs of each side (uncontracted), then the contraction over shells.
  auto pairs_of = [&](int x, int y) {
    const basis_atom_block &bx = at[x]->block(), &by = at[y]->block();
    std::vector<prim_pair> v;
    for (int j = 0; j < by.na; ++j)
      for (int i = 0; i < bx.na; ++i) {
        // The lists leave out pairs with (ab/p)|AB|^2 > 50 (the cut-off of a zero threshold).
        double ab2 = 0;
        for (int c = 0; c < 3; ++c) {
          const double d = at[x]->position()[c] - at[y]->position()[c];
          ab2 += d * d;
        }
        if (bx.exponent[i] * by.exponent[j] * ab2 / (bx.exponent[i] + by.exponent[j]) > 50) {
          // A dropped pair keeps its place, marked by p = -1, because the primitive numbers are
          // later recovered from the position in the vector.
          v.push_back(prim_pair{});
          v.back().p = -1;
          continue;
        }
        // The coefficient is 1 here because contraction is applied per shell quadruple at the end,
        // which lets one primitive block serve all shells.
        prim_pair p = pair_make(bx.exponent[i], at[x]->position(), by.exponent[j],
                                at[y]->position(), l[x], l[y], 1);
        v.push_back(std::move(p));
      }
    return v;
  };
  const auto bra = pairs_of(0, 1), ket = pairs_of(2, 3);
  const basis_atom_block &bA = A.block(), &bB = B.block(), &bC = C.block(), &bD = D.block();
  const int Lb = lA + lB, Lk = lC + lD, L = Lb + Lk;
  const herm_index Hb{Lb}, Hk{Lk}, H{L};
  std::vector<long double> prim(F);
  for (std::size_t ib = 0; ib < bra.size(); ++ib)
    for (std::size_t ik = 0; ik < ket.size(); ++ik) {
      const prim_pair &P = bra[ib], &Q = ket[ik];
      if (P.p < 0 || Q.p < 0) continue;
      // Undoes the order of pairs_of, first atom fastest: with bA.na = 3, ib = 7 means ia = 1 and
      // jb = 2.
      const int ia = ib % bA.na, jb = ib / bA.na, ic = ik % bC.na, jd = ik / bC.na;
      const real rho = P.p * Q.p / (P.p + Q.p);
      // The standard factor 2 pi^(5/2) / (p q sqrt(p+q)) times both Gaussian factors; for p = q =
      // 1 and K = 1 it is about 24.74. Passing it as the seed scales all of R at once.
      const real pref = 2 * std::pow(pi, 2.5L) / (P.p * Q.p * std::sqrt(P.p + Q.p)) * P.K * Q.K;
      const real PQ[3] = {P.P[0] - Q.P[0], P.P[1] - Q.P[1], P.P[2] - Q.P[2]};
      const std::vector<real> R = r_make(L, PQ, rho, pref);
      // X_j[tau] = sum_t u_j[t] R[t + tau], then the ket vectors with the sign.
      for (int j = 0; j < nb; ++j) {
        // Summing the bra first leaves an intermediate over ket indices only, which all nk ket
        // vectors then reuse.
        std::vector<real> X(Hk.size(), 0);
        const auto& u = P.vec[j];
        for (int t = 0; t <= Lb; ++t)
          for (int uu = 0; t + uu <= Lb; ++uu)
            for (int v = 0; t + uu + v <= Lb; ++v) {
              const real c = u[Hb.pos(t, uu, v)];
              if (c == 0) continue;
              for (int a = 0; a <= Lk; ++a)
                for (int b = 0; a + b <= Lk; ++b)
                  for (int d = 0; a + b + d <= Lk; ++d)
                    X[Hk.pos(a, b, d)] += c * R[H.pos(t + a, uu + b, v + d)];
            }
        for (int i = 0; i < nk; ++i) {
          const auto& w = Q.vec[i];
          // R depends on P - Q, so each Hermite derivative on the ket centre brings a factor -1,
          // giving a minus sign for odd a + b + d.
          real s = 0;
          for (int a = 0; a <= Lk; ++a)
            for (int b = 0; a + b <= Lk; ++b)
              for (int d = 0; a + b + d <= Lk; ++d)
                s += ((a + b + d) % 2 ? -1 : 1) * w[Hk.pos(a, b, d)] * X[Hk.pos(a, b, d)];
          prim[i * nb + j] = s;
        }
      }
      for (int d = 0; d < nD; ++d)
        for (int c = 0; c < nC; ++c)
          for (int b = 0; b < nB; ++b)
            for (int a = 0; a < nA; ++a) {
              // Coefficients are stored by primitive row and shell column, from set 0. The cast
              // makes the whole product run in `real`.
              const real w = static_cast<real>(bA.coef[0][ia * bA.nc + sh[0][a]]) *
                             bB.coef[0][jb * bB.nc + sh[1][b]] * bC.coef[0][ic * bC.nc + sh[2][c]] *
                             bD.coef[0][jd * bD.nc + sh[3][d]];
              if (w == 0) continue;
              // Whole blocks of F values are ordered with a fastest and d slowest: for nA = nB =
              // nC = 2, shells a = 1, b = 0, c = 1, d = 0 give block 5.
              long double* dst =
                  out.data() + ((((static_cast<std::size_t>(d) * nC + c) * nB + b) * nA + a) * F);
              for (int e = 0; e < F; ++e) dst[e] += w * prim[e];
            }
    }
  return out;
}

double block_max(const std::vector<double>& x) {
  // Starting from 0 makes an empty block return 0.
  double m = 0;
  for (double v : x) m = std::max(m, std::fabs(v));
  return m;
}

} // namespace molvane::eri_test
