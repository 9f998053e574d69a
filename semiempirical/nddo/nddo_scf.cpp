/*
 * Optimises orbitals by quasi-Newton rotations between the doubly occupied, singly occupied and
 * empty spaces, and supplies the density, Fock and two-particle-density contractions that go with
 * it. nddo_qn_solve runs the loop: it rotates V by the last step, lets the caller's fock callback
 * fill the Fock matrices and return the energy, and turns these into a gradient and the next step.
 * The contractions walk a packed integral list in storage order and spread each stored element
 * over its index orderings. The list walkers count the elements themselves, so their loop order is
 * the storage format and must change together with whatever fills the lists.
 */
#include "semiempirical/nddo/nddo_scf.h"

#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// The three rotation blocks: pairs (higher space h, lower space l).
struct rotation_layout {
  // Requires nd + ns = na and na + nv = nf, since at() takes na as the first empty column and nd
  // as the first singly occupied one.
  int nd, ns, nv, na, nf;
  i64 size() const { return i64{nd} * ns + i64{nd} * nv + i64{ns} * nv; }
  // Block b (0 ds, 1 dv, 2 sv): its offset, first lower and higher orbitals, their counts.
  struct block {
    i64 offset;
    int lower0, nlower, higher0, nhigher;
  };
  // With nd = 3, ns = 1, nv = 2 the blocks hold 3, 6 and 2 angles at offsets 0, 3 and 9. A closed
  // shell has ns = 0, which empties blocks 0 and 2 and puts block 1 at offset 0.
  block at(int b) const {
    switch (b) {
    case 0:
      return {0, 0, nd, nd, ns};
    case 1:
      return {i64{nd} * ns, 0, nd, na, nv};
    default:
      return {i64{nd} * ns + i64{nd} * nv, nd, ns, na, nv};
    }
  }
};

// V rotated by the angles x: for every block in order, lower orbitals in groups of six, every
// higher orbital with each lower one of the group.
void rotate(double* V, const double* x, const rotation_layout& r) {
  const int nf = r.nf;
  for (int b = 0; b < 3; ++b) {
    const auto k = r.at(b);
    for (int l0 = 0; l0 < k.nlower; l0 += 6) {
      const int l1 = std::min(k.nlower, l0 + 6);
      for (int h = 0; h < k.nhigher; ++h)
        for (int l = l0; l < l1; ++l) {
          // Plane rotations that share an orbital do not commute, so for finite angles the result
          // depends on the loop order, including the grouping by six. Within a block the higher
          // orbital runs fastest in x.
          const double t = x[k.offset + i64{l} * k.nhigher + h];
          if (t == 0.0) continue;
          vec_rotate(V + i64{k.higher0 + h} * nf, V + i64{k.lower0 + l} * nf, -std::sin(t),
                     std::cos(t), nf);
        }
    }
  }
}

// Columns c0..c0+n-1 of V rotated to diagonalise their block of the packed F; e of the space.
void canonicalise(double* V, double* e, const double* F, int c0, int n, int nf) {
  // An empty space is legal, for example the singly occupied one of a closed shell. Mixing columns
  // within one space leaves its density unchanged, so the energy and Fock matrices already
  // computed stay valid.
  if (n <= 0) return;
  std::vector<double> T(i64{nf} * n), W(packed_size(n)), U(i64{n} * n), out(i64{nf} * n);
  double* Vs = V + i64{c0} * nf;
  mat_mult_serial(F, Vs, T.data(), nf, nf, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult_serial(Vs, T.data(), W.data(), n, nf, n, mode_transposed, mode_dense, mode_packed, 1.0,
                  0.0);
  eigen_serial(W.data(), U.data(), e + c0, n);
  // The product goes to a separate buffer because Vs is also an input; it is copied back
  // afterwards.
  mat_mult_serial(Vs, U.data(), out.data(), nf, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  vec_copy(Vs, out.data(), i64{nf} * n);
}

// g (nhigher x nlower, column-major at its block offset) = a V_h^T F V_l.
void gradient_block(double* g, const double* F, const double* V, const rotation_layout::block& k,
                    int nf, double a) {
  // An empty block has no elements in g, so nothing may be written at its offset.
  if (k.nlower == 0 || k.nhigher == 0) return;
  std::vector<double> T(i64{nf} * k.nlower);
  mat_mult_serial(F, V + i64{k.lower0} * nf, T.data(), nf, nf, k.nlower, mode_packed, mode_dense,
                  mode_dense, 1.0, 0.0);
  mat_mult_serial(V + i64{k.higher0} * nf, T.data(), g, k.nhigher, nf, k.nlower, mode_transposed,
                  mode_dense, mode_dense, a, 0.0);
}

// Calls f(index, mu, nu, la, si, same) for every stored element of Gamma: mu >= nu on atom i,
// la >= si on atom j <= i (global indices), `same` when the two pairs are one.
template <class F> void for_each_pair_element(const int* first, int atoms, F&& f) {
  // Running index into Gamma. For atoms with 1 and 4 functions the order is 1 element for the
  // first atom, 10 * 1 for the pair, then 10 * 11 / 2 = 55 for the second atom, 66 in all.
  i64 at = 0;
  for (int i = 0; i < atoms; ++i) {
    const int fi = first[i], ni = first[i + 1] - first[i];
    for (int j = 0; j <= i; ++j) {
      const int fj = first[j], nj = first[j + 1] - first[j];
      if (j < i) {
        for (int mu = 0; mu < ni; ++mu)
          for (int nu = 0; nu <= mu; ++nu)
            for (int la = 0; la < nj; ++la)
              for (int si = 0; si <= la; ++si) f(at++, fi + mu, fi + nu, fj + la, fj + si, false);
      } else {
        // The packed triangle of the pairs of atom i, y <= x.
        for (int mu = 0; mu < ni; ++mu)
          for (int nu = 0; nu <= mu; ++nu)
            for (int la = 0; la <= mu; ++la)
              for (int si = 0; si <= (la == mu ? nu : la); ++si)
                f(at++, fi + mu, fi + nu, fi + la, fi + si, la == mu && si == nu);
      }
    }
  }
}

// The distinct ordered quadruples (ab|cd) of a stored element (mu nu|la si): g(a, b, c, d).
template <class G> inline void for_each_ordering(int mu, int nu, int la, int si, bool same, G&& g) {
  // Four different indices with distinct pairs give 2 * 2 * 2 = 8 orderings. Equal indices in a
  // pair halve its swaps, and `same` drops the bra-ket exchange, which would repeat orderings
  // already visited: (mu nu|mu nu) gives 4, (mu mu|mu mu) gives 1.
  const int bra[2][2] = {{mu, nu}, {nu, mu}}, ket[2][2] = {{la, si}, {si, la}};
  const int nb = mu == nu ? 1 : 2, nk = la == si ? 1 : 2;
  for (int p = 0; p < nb; ++p)
    for (int q = 0; q < nk; ++q) {
      g(bra[p][0], bra[p][1], ket[q][0], ket[q][1]);
      if (!same) g(ket[q][0], ket[q][1], bra[p][0], bra[p][1]);
    }
}

// Full square of a packed matrix.
std::vector<double> unpack(const double* P, int n) {
  // The result is symmetric, so the contractions can index it in either order without sorting the
  // indices.
  std::vector<double> D(i64{n} * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) D[i64{i} * n + j] = D[i64{j} * n + i] = P[packed_slot(i, j)];
  return D;
}

// Calls f(index, mu, nu, la, si, same) for every element of a pair-packed list over nf
// functions: p = pair(mu, nu) >= q = pair(la, si), `same` when p = q.
template <class F> void for_each_packed_element(int nf, F&& f) {
  const i64 nh = packed_size(nf);
  // Tables that invert packed_slot, so the pair numbers p and q can be turned back into function
  // indices.
  std::vector<int> row(nh), col(nh);
  for (int a = 0; a < nf; ++a)
    for (int b = 0; b <= a; ++b) {
      row[packed_slot(a, b)] = a;
      col[packed_slot(a, b)] = b;
    }
  i64 at = 0;
  for (i64 p = 0; p < nh; ++p)
    for (i64 q = 0; q <= p; ++q) f(at++, row[p], col[p], row[q], col[q], p == q);
}

int last_function(const int* first, int atoms) {
  return first[atoms];
}

} // namespace

void nddo_density(double* D, const double* V, int count, int nf, double weight) {
  // The fill also serves a spin without electrons: count = 0 returns a zero density rather than
  // old contents.
  vec_fill(D, 0.0, packed_size(nf));
  if (count <= 0) return;
  mat_mult_serial(V, V, D, nf, count, nf, mode_dense, mode_transposed, mode_packed, weight, 0.0);
}

namespace {

// Coulomb (J_ab += sum (ab|cd) D_cd) or exchange (F_ac -= sum (ab|cd) D_bd) of Gamma.
void pair_contract(double* out, const double* D, const double* gamma, const int* first, int atoms,
                   bool exchange) {
  const int nf = last_function(first, atoms);
  const std::vector<double> d = unpack(D, nf);
  // Accumulated as a full square because the orderings reach both (a, b) and (b, a). Only one
  // triangle is folded into `out`, so off-diagonal elements are not counted twice.
  std::vector<double> m(i64{nf} * nf, 0.0);
  for_each_pair_element(first, atoms, [&](i64 k, int mu, int nu, int la, int si, bool same) {
    const double g = gamma[k];
    for_each_ordering(mu, nu, la, si, same, [&](int a, int b, int c, int e) {
      if (exchange)
        m[i64{a} * nf + c] += g * d[i64{b} * nf + e];
      else
        m[i64{a} * nf + b] += g * d[i64{c} * nf + e];
    });
  });
  // The result is added to `out`, so the caller must initialise it; exchange enters with its minus
  // sign already applied.
  const double sign = exchange ? -1.0 : 1.0;
  for (int a = 0; a < nf; ++a)
    for (int b = 0; b <= a; ++b) out[packed_slot(a, b)] += sign * m[i64{a} * nf + b];
}

} // namespace

void nddo_coulomb_pairs(double* J, const double* D, const double* gamma, const int* first,
                        int atoms) {
  pair_contract(J, D, gamma, first, atoms, false);
}

void nddo_exchange_pairs(double* F, const double* D, const double* gamma, const int* first,
                         int atoms) {
  pair_contract(F, D, gamma, first, atoms, true);
}

void nddo_density2_pairs(double* P2, const double* Da, const double* Db, const int* first,
                         int atoms) {
  const int nf = last_function(first, atoms);
  const std::vector<double> a = unpack(Da, nf);
  const std::vector<double> b = Db ? unpack(Db, nf) : a;
  std::vector<double> t(a.size());
  // The Coulomb part uses the total density t, the exchange part each spin's own. For one function
  // with Da = Db = 1, t = 2 and the stored value is 0.5 * 2 * 2 - 0.5 * (1 + 1) = 1: one repulsion
  // between two electrons.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = a[i] + b[i];
  for_each_pair_element(first, atoms, [&](i64 x, int mu, int nu, int la, int si, bool same) {
    double s = 0;
    for_each_ordering(mu, nu, la, si, same, [&](int p, int q, int r, int u) {
      s +=
          0.5 * t[i64{p} * nf + q] * t[i64{r} * nf + u] -
          0.5 * (a[i64{p} * nf + r] * a[i64{q} * nf + u] + b[i64{p} * nf + r] * b[i64{q} * nf + u]);
    });
    P2[x] = s;
  });
}

void nddo_fock_eri(double* Fa, double* Fb, const double* Da, const double* Db, const double* list,
                   int nf) {
  const std::vector<double> a = unpack(Da, nf);
  const std::vector<double> b = Db ? unpack(Db, nf) : a;
  const i64 nn = i64{nf} * nf;
  // The Coulomb matrix j is shared by both spins; kb is allocated just for an open shell. When Db
  // is given Fb must be a separate array, since both receive j minus their own exchange.
  std::vector<double> t(nn), j(nn, 0.0), ka(nn, 0.0), kb(Db ? nn : 0, 0.0);
  for (i64 k = 0; k < nn; ++k) t[k] = a[k] + b[k];
  for_each_packed_element(nf, [&](i64 x, int mu, int nu, int la, int si, bool same) {
    const double g = list[x];
    if (g == 0.0) return;
    for_each_ordering(mu, nu, la, si, same, [&](int p, int q, int r, int u) {
      j[i64{p} * nf + q] += g * t[i64{r} * nf + u];
      ka[i64{p} * nf + r] += g * a[i64{q} * nf + u];
      if (Db) kb[i64{p} * nf + r] += g * b[i64{q} * nf + u];
    });
  });
  for (int p = 0; p < nf; ++p)
    for (int q = 0; q <= p; ++q) {
      const i64 k = i64{p} * nf + q;
      Fa[packed_slot(p, q)] += j[k] - ka[k];
      if (Db) Fb[packed_slot(p, q)] += j[k] - kb[k];
    }
}

void nddo_density2_eri(double* list, const double* Da, const double* Db, int nf) {
  const std::vector<double> a = unpack(Da, nf);
  const std::vector<double> b = Db ? unpack(Db, nf) : a;
  auto at = [nf](int p, int q) { return i64{p} * nf + q; };
  for_each_packed_element(nf, [&](i64 x, int mu, int nu, int la, int si, bool) {
    // Unlike nddo_density2_pairs this stores the value of a single ordering, averaged over the
    // swap of la and si, so whoever contracts it must weight each element by its number of
    // orderings. For one function with Da = Db = 1 it is 0.25 * (8 - 4) = 1.
    const double d = a[at(mu, nu)] + b[at(mu, nu)], e = a[at(la, si)] + b[at(la, si)];
    list[x] = 0.25 * (2 * d * e - a[at(mu, la)] * a[at(nu, si)] - a[at(mu, si)] * a[at(nu, la)] -
                      b[at(mu, la)] * b[at(nu, si)] - b[at(mu, si)] * b[at(nu, la)]);
  });
}

void nddo_print_populations(const double* Da, const double* Db, const int* first, int atoms) {
  std::printf(" pop:\n");
  for (int A = 0; A < atoms; ++A) {
    const int f = first[A], m = first[A + 1] - first[A];
    // Relies on each atom's functions being ordered by shell, shell l occupying l^2 to (l + 1)^2 -
    // 1. Four functions give l = 0 at 0 and l = 1 at 1 to 3, so two numbers are printed.
    for (int l = 0; (l + 1) * (l + 1) <= m; ++l) {
      double p = 0;
      for (int k = f + l * l; k < f + (l + 1) * (l + 1); ++k)
        p += Da[packed_slot(k, k)] + Db[packed_slot(k, k)];
      std::printf(" %8.5lf", p);
    }
    std::printf("\n");
  }
  std::vector<double> bond(packed_size(atoms), 0.0);
  for (int A = 0; A < atoms; ++A)
    for (int B = 0; B < A; ++B) {
      double s = 0;
      for (int mu = first[A]; mu < first[A + 1]; ++mu)
        for (int nu = first[B]; nu < first[B + 1]; ++nu) {
          const double a = Da[packed_slot(mu, nu)], b = Db[packed_slot(mu, nu)];
          s += a * a + b * b;
        }
      // Two functions sharing one doubly occupied orbital with equal weights have Da = Db = 0.5
      // between them, which gives 2 * (0.25 + 0.25) = 1, a single bond.
      bond[packed_slot(A, B)] = 2 * s;
    }
  std::printf(" bond:\n");
  print_matrix(bond.data(), atoms, 0);
  std::fflush(stdout);
}

nddo_qn_result nddo_qn_solve(const nddo_qn_member& member, double* V, double* e, int na, int nb,
                             int nf, bool print, const nddo_fock_builder& fock) {
  const rotation_layout r{nb, na - nb, nf - na, na, nf};
  const i64 nrot = r.size(), nh = packed_size(nf);
  const bool closed = na == nb;
  std::vector<double> Fa(nh), Fb(closed ? 0 : nh), Fbar(closed ? 0 : nh);
  // In a closed shell both Fock pointers handed to the callback are the same array, so the
  // callback must not treat them as two accumulators.
  double* fb = closed ? Fa.data() : Fb.data();
  std::vector<double> g(nrot), x(nrot, 0.0), x0(nrot, 0.0), P(nrot), Vsave(i64{nf} * nf);
  const int m = member.history;
  // Slots below `count` hold finished BFGS pairs. Slot `count` holds the gradient and direction of
  // the previous iteration until the next one turns them into a pair.
  std::vector<double> S(i64{m} * nrot), Y(i64{m} * nrot);
  int count = 0;
  // With itmax at most 1 the first pass is also the last: one Fock build, canonical orbitals, a
  // gradient, and a result reported as converged whatever that gradient is.
  bool reset = true, final = member.itmax <= 1, converged = member.itmax <= 1;
  nddo_qn_result out;
  double energy = 0;

  auto canonical = [&] {
    const double* F = Fa.data();
    if (!closed) {
      for (i64 k = 0; k < nh; ++k) Fbar[k] = 0.5 * (Fa[k] + Fb[k]);
      F = Fbar.data();
    }
    canonicalise(V, e, F, 0, nb, nf);
    canonicalise(V, e, F, nb, na - nb, nf);
    canonicalise(V, e, F, na, nf - na, nf);
  };

  for (int it = 0;; ++it) {
    if (it == 0) {
      energy = fock(V, Fa.data(), fb);
    } else if (member.line_search == 0) {
      rotate(V, x0.data(), r);
      energy = fock(V, Fa.data(), fb);
    } else {
      const double previous = energy;
      vec_copy(Vsave.data(), V, i64{nf} * nf);
      // Halves the step until the energy falls, with at most 16 trials; the last one is kept even
      // if the energy is not lower. Each retry restarts from the saved orbitals because rotate
      // works in place.
      for (int trial = 0;; ++trial) {
        if (trial > 0) vec_copy(V, Vsave.data(), i64{nf} * nf);
        rotate(V, x0.data(), r);
        energy = fock(V, Fa.data(), fb);
        const double step = vec_max_abs(x0.data(), nrot);
        if (trial > 0 && print)
          std::printf("    %3d: dE=%20.15lf x=%12.10lf\n", trial, energy - previous, step);
        if (energy < previous || trial == 15) break;
        if (member.line_search == 1 && step < 0.01) break;
        if (member.line_search == 2 && step <= 0.1 * member.gconv) {
          final = converged = true;
          break;
        }
        // Scaling x0 itself keeps it equal to the step really taken, which the BFGS update below
        // depends on.
        vec_scale(x0.data(), 0.5, nrot);
      }
    }
    // Remembered because the flag is cleared below, while the update must still be skipped.
    // Canonicalising changes the orbitals the angles refer to, so earlier gradients and pairs no
    // longer match.
    const bool did_reset = reset;
    if (reset || final) canonical();
    if (reset) {
      // Preconditioner from the gaps of the pseudo-canonical orbital energies.
      double smallest = 1e300;
      for (int b = 0; b < 3; ++b) {
        const auto k = r.at(b);
        for (int l = 0; l < k.nlower; ++l)
          for (int h = 0; h < k.nhigher; ++h) {
            const double gap = e[k.higher0 + h] - e[k.lower0 + l];
            P[k.offset + i64{l} * k.nhigher + h] = gap;
            smallest = std::min(smallest, gap);
          }
      }
      // Keeps every denominator at 0.25 or more, so the preconditioner stays positive even for
      // negative gaps. A smallest gap of -0.05 gives a shift of 0.3 and a largest element of 1 /
      // 0.25 = 4.
      const double shift = std::max(0.0, 0.25 - smallest);
      for (i64 k = 0; k < nrot; ++k) P[k] = 1.0 / (shift + P[k]);
      count = 0;
      reset = false;
    }
    // Gradient.
    if (closed) {
      gradient_block(g.data() + r.at(1).offset, Fa.data(), V, r.at(1), nf, 1.0);
    } else {
      gradient_block(g.data() + r.at(0).offset, Fb.data(), V, r.at(0), nf, 1.0);
      for (i64 k = 0; k < nh; ++k) Fbar[k] = 0.5 * (Fa[k] + Fb[k]);
      gradient_block(g.data() + r.at(1).offset, Fbar.data(), V, r.at(1), nf, 1.0);
      gradient_block(g.data() + r.at(2).offset, Fa.data(), V, r.at(2), nf, 1.0);
    }
    const double gmax = vec_max_abs(g.data(), nrot);
    // Direction from the preconditioner and the stored pairs.
    vec_mul(x.data(), P.data(), g.data(), nrot);
    // Adds (s s^T + s y^T + y s^T) g to x, the effect of one stored pair on the inverse Hessian,
    // without forming a matrix.
    auto apply = [&](const double* s, const double* y) {
      const double a = vec_dot(s, g.data(), nrot), b = vec_dot(y, g.data(), nrot);
      vec_axpy(x.data(), s, a + b, nrot);
      vec_axpy(x.data(), y, a, nrot);
    };
    for (int k = 0; k < count; ++k) apply(&S[i64{k} * nrot], &Y[i64{k} * nrot]);
    // The slot becomes s = g_old - g and y = H g_old - H g, both with the same inverse Hessian H.
    // This holds because x contains just the stored pairs at this point.
    if (!did_reset && it >= member.first_update && nrot > 0) {
      double* s = &S[i64{count} * nrot];
      double* y = &Y[i64{count} * nrot];
      for (i64 k = 0; k < nrot; ++k) {
        s[k] -= g[k];
        y[k] -= x[k];
      }
      const double c1 = vec_dot(s, y, nrot), c2 = vec_dot(x0.data(), s, nrot);
      if (c2 != 0.0) {
        // BFGS in product form. With H = 1, g falling from 1 to 0.5 and x0 = -1: c1 = 0.25, c2 =
        // -0.5, rho = 2, w = 3, and the new H is 1 + 3 - 2 = 2, which is x0 divided by the
        // gradient change. A w that is not positive has no real root, so that pair is dropped.
        const double rho = -1.0 / c2, w = rho * (rho * c1 + 1.0);
        if (w > 0) {
          vec_copy(s, x0.data(), nrot);
          vec_scale(s, std::sqrt(w), nrot);
          vec_scale(y, rho / std::sqrt(w), nrot);
          apply(s, y);
          ++count;
        }
      }
    }
    // The step from the full history is still taken; the reset acts in the next iteration. Setting
    // count to 0 here also keeps the store below inside the buffers.
    if (count == m) {
      count = 0;
      reset = true;
    }
    if (nrot > 0) {
      vec_copy(&S[i64{count} * nrot], g.data(), nrot);
      vec_copy(&Y[i64{count} * nrot], x.data(), nrot);
    }
    // Step.
    vec_scale(x.data(), -1.0, nrot);
    const double xm = nrot > 0 ? vec_max_abs(x.data(), nrot) : 0.0;
    // Scales the whole vector, so the direction is kept: with xmax 0.25 and a largest element of
    // 1, every angle is quartered.
    if (xm > member.xmax) vec_scale(x.data(), member.xmax / xm, nrot);
    vec_copy(x0.data(), x.data(), nrot);
    if (print) {
      std::printf(member.line, it, energy, gmax, nrot > 0 ? vec_max_abs(x.data(), nrot) : 0.0);
      std::fflush(stdout);
    }
    out.gmax = gmax;
    out.iterations = it + 1;
    if (final) break;
    // Convergence does not stop at once: one more pass applies this step and canonicalises. The
    // limit test uses itmax - 2 for the same reason, so itmax = 256 ends after exactly 256 passes.
    if (gmax < member.gconv) {
      final = converged = true;
    } else if (it >= member.itmax - 2) {
      final = true;
    }
  }
  out.energy = energy;
  out.converged = converged || out.gmax < member.gconv;
  return out;
}

} // namespace molvane
