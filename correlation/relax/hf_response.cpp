/*
 * Relaxes a correlated density through the Hartree-Fock response equations and builds the matching
 * energy-weighted density. relax_solve drives the work for one or two spins: relax_start forms the
 * fixed blocks and the right-hand side, conjugate gradients find the virtual-occupied block, and
 * relax_finish moves the results to the AO basis. Dense algebra runs on node 0, while the
 * two-electron builds are collective, so decisions that steer the loop are broadcast. The D, W and
 * D1 records are rewritten along the way and hold their final contents after relax_finish. The
 * gradient gate and the pair rotations stand apart from this path.
 */
#include "correlation/relax/hf_response.h"

#include "correlation/mp2/stored/mp2_dense.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;
using mp2_dense::gemm;

// Counts and offsets are in doubles; a zero count skips the dictionary and returns an empty
// vector.
vec read(std::string_view name, i64 count, i64 offset = 0) {
  vec v(count);
  if (count > 0) dic_read(name, 8 * offset, v.data(), 8 * count);
  return v;
}
void write(std::string_view name, const vec& v, i64 offset = 0) {
  if (!v.empty()) dic_write(name, 8 * offset, v.data(), 8 * static_cast<i64>(v.size()));
}
double dot(const vec& x, const vec& y) {
  return mp2_dense::dot(x.data(), y.data(), x.size());
}

// Node 0 state of the solve.
struct relax_state {
  int n = 0, nc = 0, nocc = 0, nv = 0;
  vec U, e; // coefficients (row p = orbital p), all orbital energies
  // The vo block of the MO matrix (U_v^T F U_o) of a packed AO matrix F.
  vec vo_block(const vec& F) const {
    // The full matrix is transformed, then the virtual rows are regrouped with a fastest: for nocc
    // = 2, nv = 3, n = 5, element i = 1, a = 2 moves from 21 to 5.
    const vec m = mp2_dense::ao_to_mo(U, F, n);
    vec out(i64{nocc} * nv);
    for (int i = 0; i < nocc; ++i)
      for (int a = 0; a < nv; ++a) out[i64{i} * nv + a] = m[i64{nocc + a} * n + i];
    return out;
  }
  // Packed AO density D(x) of a vo vector.
  vec trial_density(const vec& x) const {
    vec m(i64{n} * n, 0.0);
    for (int i = 0; i < nocc; ++i)
      for (int a = 0; a < nv; ++a)
        m[i64{nocc + a} * n + i] = m[i64{i} * n + nocc + a] = x[i64{i} * nv + a];
    return mp2_dense::mo_to_ao(U, m, n);
  }
};

// Collective: F1 := G[D1] from node 0's packed density d (written into D1 first); returns F1 on
// node 0.
vec fock(std::string_view F1, std::string_view D1, std::string_view integrals, const vec& d,
         int n) {
  // D1 has to be written before the collective build reads it, so its former contents are lost.
  if (mp_master()) write(D1, d);
  sint_fock_closed(F1, D1, integrals, n, 1);
  return mp_master() ? read(F1, packed_size(n)) : vec{};
}

vec pack_dense(const vec& m, int n) {
  vec p(packed_size(n));
  mp2_dense::pack(m.data(), p.data(), n);
  return p;
}

} // namespace

// Collective: node 0 stops unless the record holds at least `slots` vectors of `length` doubles.
void relax_check_slots(std::string_view name, i64 length, int slots) {
  // A missing record counts as 0 bytes. The sizes are broadcast so that the nodes take the same
  // branch; length 10 with 3 slots asks for 240 bytes.
  double sizes[2] = {0.0, 0.0};
  if (mp_master()) {
    sizes[0] = dic_exists(name) ? static_cast<double>(dic_size(name)) : 0.0;
    sizes[1] = static_cast<double>(8 * length * slots);
  }
  mp_bcast(sizes, 2);
  if (sizes[0] < sizes[1]) {
    const std::string n(name);
    mp_fatal_collective(" relaxation record %s holds %.0f bytes, at least %.0f needed (%d vectors "
                        "of %lld doubles)\n",
                        n.c_str(), sizes[0], sizes[1], slots, static_cast<long long>(length));
  }
}

void relax_gradient_gate(std::string_view method, int converged, double g) {
  if (converged != 0) return;
  // The negated test also stops on a g that is not a number, while an unconverged g up to 1e-3
  // passes with a warning. The nodes must hold the same g, since the stop is collective.
  if (!(g <= 1e-3)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "\n The %.*s Z-vector equations are far from convergence (g = %.2e): no "
                  "gradient\n",
                  static_cast<int>(method.size()), method.data(), g);
    mp_fatal_collective(std::string(text));
  }
  if (mp_master()) {
    std::printf("\n The gradient below belongs to a Z-vector relaxation that did not converge "
                "(g = %.2e)\n",
                g);
    std::fflush(stdout);
  }
}

void pair_rotation_term(std::string_view out, std::string_view lagrangian,
                        std::string_view coefficients, std::string_view diagonal,
                        std::string_view energies, double x, int N, int count, int first) {
  if (!mp_master() || count <= 0) return;
  const vec w = read(lagrangian, i64{count} * N, i64{first} * N);
  const vec u = read(coefficients, i64{count} * N, i64{first} * N);
  // The diagonal and the energies are read from their start, unlike the rows above, which begin at
  // orbital first.
  const vec d = read(diagonal, count), e = read(energies, count);
  vec A(i64{count} * count);
  gemm(false, true, count, count, N, 1.0, u.data(), w.data(), 0.0, A.data());
  vec R(i64{count} * count, 0.0);
  for (int r = 0; r < count; ++r) {
    R[i64{r} * count + r] = d[r];
    for (int s = 0; s < r; ++s) {
      // Swapping r and s flips the sign of both the numerator and the gap, so one value serves
      // both triangles. With x = 1, A(r,s) = 0.3, A(s,r) = 0.1 and gap = -1 it is -0.1; gaps up to
      // 1e-6 give 0 instead of a huge quotient.
      const double gap = e[s] - e[r];
      const double value = std::fabs(gap) > 1e-6
                               ? x * (A[i64{r} * count + s] - A[i64{s} * count + r]) / (2.0 * gap)
                               : 0.0;
      R[i64{r} * count + s] = R[i64{s} * count + r] = value;
    }
  }
  write(out, R);
}

namespace {

// The records and counts of one spin of the relaxation.
struct spin_records {
  // The names are views, so the caller's strings must outlive the solve. The fields are filled by
  // position at the call sites, where two swapped names would still compile.
  std::string_view D, W, oo, vv, energies, solution, gradient, lagrangian, coefficients, D0, D1, F1;
  int nocc = 0, nv = 0;
};

// The spin-independent choices: the closed shell (one spin, M as it is, b = r - 2 vo(G[D/2]),
// |g| = sqrt(<g, g>), occupation 2, D1 = D/2) and the open shell (two spins, M/2, b = r -
// vo(F^s), |g| = sqrt(2 sum <g, g>), occupation 1, D1 = D).
struct relax_kind {
  // rhs times d1 is 1 for both kinds: with a build linear in the density, halving the density and
  // doubling its matrix cancel.
  double lagrangian = 1.0, rhs = 2.0, norm = 1.0, occupation = 2.0, d1 = 0.5;
};

// One spin's state on node 0.
struct spin_state {
  relax_state s;
  vec P, Q, b, x;
  i64 length = 0;
};

// Collective: the two-electron matrices of node 0's packed densities d (one per spin): sint_fock_
// closed for one spin, sint_fock_open on the pair for two; returned on node 0.
std::vector<vec> fock_all(const std::vector<spin_records>& r, std::string_view integrals,
                          const std::vector<vec>& d, int n) {
  if (r.size() == 1) return {fock(r[0].F1, r[0].D1, integrals, d[0], n)};
  if (mp_master()) write(r[0].D1, d[0]), write(r[1].D1, d[1]);
  sint_fock_open(r[0].F1, r[1].F1, r[0].D1, r[1].D1, integrals, n, 1);
  if (!mp_master()) return {vec{}, vec{}};
  return {read(r[0].F1, packed_size(n)), read(r[1].F1, packed_size(n))};
}

// Node 0: P (the correlation blocks and the core-active rotations), Q, r of one spin from its
// Lagrangian scaled by `scale`.
void relax_start(spin_state& t, const spin_records& r, int N, int Nc, double scale) {
  relax_state& s = t.s;
  const int No = r.nocc - Nc, Nv = r.nv;
  const i64 nn = i64{N} * N;
  // The coefficients and energies loaded here serve vo_block, trial_density and relax_finish
  // later, so this step comes first.
  s.U = read(r.coefficients, nn);
  s.e = read(r.energies, N);
  const vec wno = read(r.lagrangian, nn), doo = read(r.oo, i64{No} * No),
            dvv = read(r.vv, i64{Nv} * Nv);
  vec M(nn);
  gemm(false, true, N, N, N, scale, s.U.data(), wno.data(), 0.0, M.data());
  const auto m = [&](int p, int q) { return M[i64{p} * N + q]; };
  vec& P = t.P;
  P.assign(nn, 0.0);
  // The correlation block covers the active orbitals, so it is shifted by Nc; the core diagonal
  // stays zero until the occupation is added.
  for (int i = 0; i < No; ++i)
    for (int j = 0; j < No; ++j) P[i64{Nc + i} * N + Nc + j] = doo[i64{i} * No + j];
  for (int a = 0; a < Nv; ++a)
    for (int b = 0; b < Nv; ++b) P[i64{s.nocc + a} * N + s.nocc + b] = dvv[i64{a} * Nv + b];
  vec& Q = t.Q;
  Q.assign(nn, 0.0);
  for (int p = 0; p < N; ++p)
    for (int q = 0; q < N; ++q) Q[i64{p} * N + q] = -0.25 * (m(p, q) + m(q, p));
  t.b.assign(t.length, 0.0);
  for (int i = 0; i < s.nocc; ++i)
    for (int a = 0; a < Nv; ++a) {
      const int A = s.nocc + a;
      // This replaces the averaged value set above: the mixed block takes half of m(i, A) alone,
      // while the antisymmetric part goes to the right-hand side.
      Q[i64{A} * N + i] = Q[i64{i} * N + A] = -0.5 * m(i, A);
      t.b[i64{i} * Nv + a] = 0.5 * (m(i, A) - m(A, i));
    }
  // Core-active elements follow directly from an energy gap, without iteration, so core and active
  // energies must differ. With a sum of 0.04 and a gap of 10 the element is 0.002.
  for (int i = Nc; i < s.nocc; ++i)
    for (int c = 0; c < Nc; ++c)
      P[i64{i} * N + c] = P[i64{c} * N + i] = 0.5 * (m(i, c) + m(c, i)) / (s.e[i] - s.e[c]);
  // At this stage D and W hold packed MO matrices; relax_finish overwrites them with AO ones.
  write(r.D, pack_dense(P, N));
  write(r.W, pack_dense(Q, N));
  write(r.gradient, t.b);
}

// Node 0: the final P (with the reference occupation) and Q of one spin; writes U P U^T into D
// and, scaled by d1, into D1, U Q U^T into W and the reference density into D0.
void relax_finish(spin_state& t, const spin_records& r, const vec& f, const relax_kind& kind,
                  int N) {
  relax_state& s = t.s;
  vec &P = t.P, &Q = t.Q;
  const vec fm = mp2_dense::ao_to_mo(s.U, f, N);
  for (int i = 0; i < s.nocc; ++i)
    for (int j = 0; j < s.nocc; ++j) Q[i64{i} * N + j] -= fm[i64{i} * N + j];
  // The occupation has to be added before the energy loop, so that the reference density
  // contributes its orbital energies to Q: P(i,i) = 1.98 with e = -0.5 raises Q(i,i) by 0.99.
  for (int i = 0; i < s.nocc; ++i) P[i64{i} * N + i] += kind.occupation;
  for (int p = 0; p < N; ++p)
    for (int q = 0; q < N; ++q) {
      const bool occ_p = p < s.nocc, occ_q = q < s.nocc;
      const i64 k = i64{p} * N + q;
      // Within one class the two energies are averaged; a mixed element takes the occupied
      // orbital's energy. For e(i) = -0.5, e(a) = 0.3 and P = 0.1 the weight is -0.5 and Q rises
      // by 0.05.
      Q[k] -= occ_p == occ_q ? 0.5 * (s.e[p] + s.e[q]) * P[k] : s.e[occ_p ? p : q] * P[k];
    }
  vec d_ao = mp2_dense::mo_to_ao(s.U, P, N);
  write(r.D, d_ao);
  write(r.W, mp2_dense::mo_to_ao(s.U, Q, N));
  // D is already written, so the buffer can be scaled in place. D1 served as input of the Fock
  // builds until now and gets its final contents here.
  for (double& v : d_ao) v *= kind.d1;
  write(r.D1, d_ao);
  vec ref(packed_size(N), 0.0);
  for (int mu = 0; mu < N; ++mu)
    for (int nu = 0; nu <= mu; ++nu) {
      double sum = 0.0;
      // The reference density sums the occupied orbitals with weight 1 for both kinds, not
      // kind.occupation.
      for (int i = 0; i < s.nocc; ++i) sum += s.U[i64{i} * N + mu] * s.U[i64{i} * N + nu];
      ref[packed_slot(mu, nu)] = sum;
    }
  write(r.D0, ref);
}

// Collective: the relaxation of one (closed) or two (open) spins.
hf_response_result relax_solve(const std::vector<spin_records>& r, const relax_kind& kind,
                               std::string_view integrals, int N, int Nc, int limit,
                               double threshold) {
  const std::size_t spins = r.size();
  std::vector<spin_state> t(spins);
  for (std::size_t k = 0; k < spins; ++k) {
    t[k].s.n = N, t[k].s.nc = Nc, t[k].s.nocc = r[k].nocc, t[k].s.nv = r[k].nv;
    t[k].length = i64{r[k].nocc} * r[k].nv;
    // The gradient record has three slots: right-hand side, residual and the matrix applied to the
    // direction. The solution record has two: solution and direction. They are written as the
    // solve goes on but not read back by it.
    relax_check_slots(r[k].gradient, t[k].length, 3);
    relax_check_slots(r[k].solution, t[k].length, 2);
  }
  const auto total = [&](const std::vector<vec>& x, const std::vector<vec>& y) {
    double sum = 0.0;
    for (std::size_t k = 0; k < spins; ++k) sum += dot(x[k], y[k]);
    return sum;
  };

  // Steps 1-6: P, Q, r and the core-active rotations on node 0, alpha before beta.
  std::vector<vec> d(spins);
  if (mp_master()) {
    std::printf("\n HF Response Contributions:\n");
    std::fflush(stdout);
    for (std::size_t k = 0; k < spins; ++k) {
      relax_start(t[k], r[k], N, Nc, kind.lagrangian);
      t[k].x.assign(t[k].length, 0.0);
      d[k] = mp2_dense::mo_to_ao(t[k].s.U, t[k].P, N);
      for (double& v : d[k]) v *= kind.d1;
    }
  }
  // Steps 7-8: b = r - c (U_v^T F U_o).
  {
    const std::vector<vec> f = fock_all(r, integrals, d, N);
    if (mp_master())
      for (std::size_t k = 0; k < spins; ++k) {
        // The fixed blocks of P act on the virtual-occupied equations through their two-electron
        // matrix, which moves to the right-hand side.
        const vec g = t[k].s.vo_block(f[k]);
        for (i64 e = 0; e < t[k].length; ++e) t[k].b[e] -= kind.rhs * g[e];
        write(r[k].gradient, t[k].b, 0);
        write(r[k].gradient, t[k].b, t[k].length);
        write(r[k].solution, t[k].x, 0);
      }
  }

  // Step 9: preconditioned conjugate gradients over all spins at once.
  hf_response_result result;
  // With limit <= 0 the solve is skipped, x stays 0 and the density gets no virtual-occupied part.
  if (limit > 0) {
    std::vector<vec> g(spins), p(spins), q(spins), h(spins), x(spins);
    double d_old = 0.0;
    int flag = 0; // 1 converged, 2 not a number
    if (mp_master()) {
      for (std::size_t k = 0; k < spins; ++k) g[k] = t[k].b, x[k] = t[k].x;
      const double norm = std::sqrt(kind.norm * total(g, g));
      result.g = norm;
      // Comparisons with a NaN are false, so it needs its own test, or the loop would run on.
      if (std::isnan(norm))
        flag = 2;
      else if (threshold >= norm) {
        // Nothing to solve: x = 0 is the solution (the step would form 0/0).
        std::printf(" iter. %2d: g = %10.8lf\n", 0, norm);
        std::fflush(stdout);
        flag = 1;
      }
    }
    // The nodes must agree on entering and leaving the loop, or some would wait in a collective
    // build.
    mp_bcast(&flag, 1);
    if (flag == 1) result.converged = 1, result.iterations = 1;
    for (int it = 0; flag == 0 && it < limit; ++it) {
      std::vector<vec> dp(spins);
      if (mp_master()) {
        for (std::size_t k = 0; k < spins; ++k) {
          const relax_state& s = t[k].s;
          h[k].resize(t[k].length);
          for (int i = 0; i < s.nocc; ++i)
            for (int a = 0; a < s.nv; ++a) {
              const i64 e = i64{i} * s.nv + a;
              h[k][e] = g[k][e] / (s.e[s.nocc + a] - s.e[i]);
            }
        }
        // q and d_old still belong to the previous direction. Subtracting <h, q> / <p, q> times p
        // makes the new direction conjugate to it: 0.1 and 0.4 give a ratio of 0.25. The first
        // pass has neither and starts from h.
        const double ratio = it == 0 ? 0.0 : total(h, q) / d_old;
        for (std::size_t k = 0; k < spins; ++k) {
          if (it == 0) {
            p[k] = h[k];
          } else {
            for (i64 e = 0; e < t[k].length; ++e) p[k][e] = h[k][e] - ratio * p[k][e];
          }
          write(r[k].solution, p[k], t[k].length);
          dp[k] = t[k].s.trial_density(p[k]);
        }
      }
      const std::vector<vec> f = fock_all(r, integrals, dp, N);
      if (mp_master()) {
        for (std::size_t k = 0; k < spins; ++k) {
          const relax_state& s = t[k].s;
          q[k] = s.vo_block(f[k]);
          for (int i = 0; i < s.nocc; ++i)
            for (int a = 0; a < s.nv; ++a) {
              const i64 e = i64{i} * s.nv + a;
              // The operator is the two-electron response plus the orbital energy gap on the
              // diagonal.
              q[k][e] += (s.e[s.nocc + a] - s.e[i]) * p[k][e];
            }
          write(r[k].gradient, q[k], 2 * t[k].length);
        }
        // This step length leaves the new residual orthogonal to p. Updating the residual from q
        // avoids a further two-electron build.
        const double dd = total(p, q), alpha = total(p, g) / dd;
        d_old = dd;
        for (std::size_t k = 0; k < spins; ++k) {
          for (i64 e = 0; e < t[k].length; ++e)
            g[k][e] -= alpha * q[k][e], x[k][e] += alpha * p[k][e];
          write(r[k].gradient, g[k], t[k].length);
          write(r[k].solution, x[k], 0);
          t[k].x = x[k];
        }
        const double norm = std::sqrt(kind.norm * total(g, g));
        result.g = norm;
        std::printf(" iter. %2d: g = %10.8lf\n", it, norm);
        std::fflush(stdout);
        flag = std::isnan(norm) ? 2 : threshold >= norm ? 1 : 0;
      }
      mp_bcast(&flag, 1);
      result.iterations = it + 1;
      if (flag == 1) result.converged = 1;
    }
    // The flag already gave each node the same counts; g is known to node 0 alone until now.
    mp_bcast(&result.g, 1);
    if (flag == 2)
      mp_fatal_collective(" The Z-vector equations diverge: the residual norm is not a number "
                          "after %d iterations\n",
                          result.iterations);
    if (!result.converged && mp_master()) {
      std::printf(" Z-vector equations not converged after %d iterations: g = %10.8lf\n",
                  result.iterations, result.g);
      std::fflush(stdout);
    }
  }

  // Steps 10-12: the relaxed density and the energy-weighted density, spin by spin.
  std::vector<vec> dfull(spins);
  if (mp_master())
    for (std::size_t k = 0; k < spins; ++k) {
      const relax_state& s = t[k].s;
      vec& P = t[k].P;
      for (int i = 0; i < s.nocc; ++i)
        for (int a = 0; a < s.nv; ++a)
          P[i64{s.nocc + a} * N + i] = P[i64{i} * N + s.nocc + a] = t[k].x[i64{i} * s.nv + a];
      write(r[k].D, pack_dense(P, N));
      // P still lacks the reference occupation, so this build covers the correlation and
      // relaxation part alone. relax_finish adds the occupation afterwards.
      dfull[k] = mp2_dense::mo_to_ao(s.U, P, N);
    }
  const std::vector<vec> f = fock_all(r, integrals, dfull, N);
  if (mp_master())
    for (std::size_t k = 0; k < spins; ++k) relax_finish(t[k], r[k], f[k], kind, N);
  return result;
}

} // namespace

hf_response_result hf_response(std::string_view D, std::string_view W, std::string_view oo,
                               std::string_view vv, std::string_view energies,
                               std::string_view solution, std::string_view gradient,
                               std::string_view lagrangian, std::string_view coefficients,
                               std::string_view D0, std::string_view D1, std::string_view F1,
                               std::string_view integrals, int N, int Nc, int No, int Nv, int limit,
                               double threshold) {
  // The core counts as occupied here, and the default relax_kind is the closed shell.
  const spin_records r{D,  W,  oo, vv,      energies, solution, gradient, lagrangian, coefficients,
                       D0, D1, F1, Nc + No, Nv};
  return relax_solve({r}, relax_kind{}, integrals, N, Nc, limit, threshold);
}

hf_response_result hf_response_u(std::string_view Da, std::string_view Db, std::string_view D,
                                 std::string_view Wa, std::string_view Wb, std::string_view W,
                                 std::string_view ooa, std::string_view oob, std::string_view vva,
                                 std::string_view vvb, std::string_view ea, std::string_view eb,
                                 std::string_view Xa, std::string_view Xb, std::string_view Ga,
                                 std::string_view Gb, std::string_view Wnoa, std::string_view Wnob,
                                 std::string_view Ca, std::string_view Cb, std::string_view D0a,
                                 std::string_view D0b, std::string_view D1a, std::string_view D1b,
                                 std::string_view F1a, std::string_view F1b,
                                 std::string_view integrals, int N, int Nc, int Noa, int Nob,
                                 int Nva, int Nvb, int limit, double threshold) {
  const std::vector<spin_records> r{
      {Da, Wa, ooa, vva, ea, Xa, Ga, Wnoa, Ca, D0a, D1a, F1a, Nc + Noa, Nva},
      {Db, Wb, oob, vvb, eb, Xb, Gb, Wnob, Cb, D0b, D1b, F1b, Nc + Nob, Nvb}};
  relax_kind kind;
  kind.lagrangian = 0.5, kind.rhs = 1.0, kind.norm = 2.0, kind.occupation = 1.0, kind.d1 = 1.0;
  const hf_response_result result = relax_solve(r, kind, integrals, N, Nc, limit, threshold);
  if (mp_master()) {
    const i64 np = packed_size(N);
    // relax_finish has left packed AO matrices of equal length for both spins, so the totals are
    // plain sums; the spin records stay as they are.
    vec d = read(Da, np), w = read(Wa, np);
    const vec db = read(Db, np), wb = read(Wb, np);
    for (i64 k = 0; k < np; ++k) d[k] += db[k], w[k] += wb[k];
    write(D, d);
    write(W, w);
  }
  return result;
}

} // namespace molvane
