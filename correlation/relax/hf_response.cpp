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

// Collective: node 0 stops unless the record holds at least `slots` vectors of `length` doubles.
void check_slots(std::string_view name, i64 length, int slots) {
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

// Node 0 state of the solve.
struct relax_state {
  int n = 0, nc = 0, nocc = 0, nv = 0;
  vec U, e; // coefficients (row p = orbital p), all orbital energies
  // The vo block of the MO matrix (U_v^T F U_o) of a packed AO matrix F.
  vec vo_block(const vec& F) const {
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

void pair_rotation_term(std::string_view out, std::string_view lagrangian,
                        std::string_view coefficients, std::string_view diagonal,
                        std::string_view energies, double x, int N, int count, int first) {
  if (!mp_master() || count <= 0) return;
  const vec w = read(lagrangian, i64{count} * N, i64{first} * N);
  const vec u = read(coefficients, i64{count} * N, i64{first} * N);
  const vec d = read(diagonal, count), e = read(energies, count);
  vec A(i64{count} * count);
  gemm(false, true, count, count, N, 1.0, u.data(), w.data(), 0.0, A.data());
  vec R(i64{count} * count, 0.0);
  for (int r = 0; r < count; ++r) {
    R[i64{r} * count + r] = d[r];
    for (int s = 0; s < r; ++s) {
      const double gap = e[s] - e[r];
      const double value = std::fabs(gap) > 1e-6
                               ? x * (A[i64{r} * count + s] - A[i64{s} * count + r]) / (2.0 * gap)
                               : 0.0;
      R[i64{r} * count + s] = R[i64{s} * count + r] = value;
    }
  }
  write(out, R);
}

hf_response_result hf_response(std::string_view D, std::string_view W, std::string_view oo,
                               std::string_view vv, std::string_view energies,
                               std::string_view solution, std::string_view gradient,
                               std::string_view lagrangian, std::string_view coefficients,
                               std::string_view D0, std::string_view D1, std::string_view F1,
                               std::string_view integrals, int N, int Nc, int No, int Nv, int limit,
                               double threshold) {
  relax_state s;
  s.n = N, s.nc = Nc, s.nocc = Nc + No, s.nv = Nv;
  const i64 nn = i64{N} * N, np = packed_size(N), length = i64{s.nocc} * Nv;
  check_slots(gradient, length, 3);
  check_slots(solution, length, 2);

  // Steps 1-6: P, Q, r and the core-active rotations on node 0.
  vec P, Q, b, x(mp_master() ? length : 0, 0.0), d_half;
  if (mp_master()) {
    std::printf("\n HF Response Contributions:\n");
    std::fflush(stdout);
    s.U = read(coefficients, nn);
    s.e = read(energies, N);
    const vec wno = read(lagrangian, nn), doo = read(oo, i64{No} * No),
              dvv = read(vv, i64{Nv} * Nv);
    vec M(nn);
    gemm(false, true, N, N, N, 1.0, s.U.data(), wno.data(), 0.0, M.data());
    const auto m = [&](int p, int q) { return M[i64{p} * N + q]; };
    P.assign(nn, 0.0);
    for (int r = 0; r < No; ++r)
      for (int c = 0; c < No; ++c) P[i64{Nc + r} * N + Nc + c] = doo[i64{r} * No + c];
    for (int r = 0; r < Nv; ++r)
      for (int c = 0; c < Nv; ++c) P[i64{s.nocc + r} * N + s.nocc + c] = dvv[i64{r} * Nv + c];
    Q.assign(nn, 0.0);
    for (int p = 0; p < N; ++p)
      for (int q = 0; q < N; ++q) Q[i64{p} * N + q] = -0.25 * (m(p, q) + m(q, p));
    b.assign(length, 0.0);
    for (int i = 0; i < s.nocc; ++i)
      for (int a = 0; a < Nv; ++a) {
        const int A = s.nocc + a;
        Q[i64{A} * N + i] = Q[i64{i} * N + A] = -0.5 * m(i, A);
        b[i64{i} * Nv + a] = 0.5 * (m(i, A) - m(A, i));
      }
    for (int i = Nc; i < s.nocc; ++i)
      for (int c = 0; c < Nc; ++c)
        P[i64{i} * N + c] = P[i64{c} * N + i] = 0.5 * (m(i, c) + m(c, i)) / (s.e[i] - s.e[c]);
    write(D, pack_dense(P, N));
    write(W, pack_dense(Q, N));
    write(gradient, b);
    d_half = mp2_dense::mo_to_ao(s.U, P, N);
    for (double& v : d_half) v *= 0.5;
  }
  // Steps 7-8: b = r - 2 (U_v^T G[U P U^T / 2] U_o).
  {
    const vec f = fock(F1, D1, integrals, d_half, N);
    if (mp_master()) {
      const vec g = s.vo_block(f);
      for (i64 t = 0; t < length; ++t) b[t] -= 2.0 * g[t];
      write(gradient, b, 0);
      write(gradient, b, length);
      write(solution, x, 0);
    }
  }

  // Step 9: preconditioned conjugate gradients.
  hf_response_result result;
  if (limit > 0) {
    vec g = b, p, q, h;
    double d_old = 0.0;
    int flag = 0; // 1 converged, 2 not a number
    if (mp_master()) {
      const double norm = std::sqrt(dot(b, b));
      result.g = norm;
      if (std::isnan(norm))
        flag = 2;
      else if (threshold >= norm) {
        // Nothing to solve: x = 0 is the solution (the step would form 0/0).
        std::printf(" iter. %2d: g = %10.8lf\n", 0, norm);
        std::fflush(stdout);
        flag = 1;
      }
    }
    mp_bcast(&flag, 1);
    if (flag == 1) result.converged = 1, result.iterations = 1;
    for (int k = 0; flag == 0 && k < limit; ++k) {
      vec dp;
      if (mp_master()) {
        h.resize(length);
        for (int i = 0; i < s.nocc; ++i)
          for (int a = 0; a < Nv; ++a) {
            const i64 t = i64{i} * Nv + a;
            h[t] = g[t] / (s.e[s.nocc + a] - s.e[i]);
          }
        if (k == 0) {
          p = h;
        } else {
          const double ratio = dot(h, q) / d_old;
          for (i64 t = 0; t < length; ++t) p[t] = h[t] - ratio * p[t];
        }
        write(solution, p, length);
        dp = s.trial_density(p);
      }
      const vec f = fock(F1, D1, integrals, dp, N);
      if (mp_master()) {
        q = s.vo_block(f);
        for (int i = 0; i < s.nocc; ++i)
          for (int a = 0; a < Nv; ++a) {
            const i64 t = i64{i} * Nv + a;
            q[t] += (s.e[s.nocc + a] - s.e[i]) * p[t];
          }
        write(gradient, q, 2 * length);
        const double d = dot(p, q), alpha = dot(p, g) / d;
        d_old = d;
        for (i64 t = 0; t < length; ++t) g[t] -= alpha * q[t], x[t] += alpha * p[t];
        write(gradient, g, length);
        write(solution, x, 0);
        const double norm = std::sqrt(dot(g, g));
        result.g = norm;
        std::printf(" iter. %2d: g = %10.8lf\n", k, norm);
        std::fflush(stdout);
        flag = std::isnan(norm) ? 2 : threshold >= norm ? 1 : 0;
      }
      mp_bcast(&flag, 1);
      result.iterations = k + 1;
      if (flag == 1) result.converged = 1;
    }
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

  // Steps 10-12: the relaxed density and the energy-weighted density.
  vec d_full;
  if (mp_master()) {
    for (int i = 0; i < s.nocc; ++i)
      for (int a = 0; a < Nv; ++a)
        P[i64{s.nocc + a} * N + i] = P[i64{i} * N + s.nocc + a] = x[i64{i} * Nv + a];
    write(D, pack_dense(P, N));
    d_full = mp2_dense::mo_to_ao(s.U, P, N);
  }
  const vec f = fock(F1, D1, integrals, d_full, N);
  if (mp_master()) {
    const vec fm = mp2_dense::ao_to_mo(s.U, f, N);
    for (int i = 0; i < s.nocc; ++i)
      for (int j = 0; j < s.nocc; ++j) Q[i64{i} * N + j] -= fm[i64{i} * N + j];
    for (int i = 0; i < s.nocc; ++i) P[i64{i} * N + i] += 2.0;
    for (int p = 0; p < N; ++p)
      for (int q = 0; q < N; ++q) {
        const bool occ_p = p < s.nocc, occ_q = q < s.nocc;
        const i64 t = i64{p} * N + q;
        Q[t] -= occ_p == occ_q ? 0.5 * (s.e[p] + s.e[q]) * P[t] : s.e[occ_p ? p : q] * P[t];
      }
    vec d_ao = mp2_dense::mo_to_ao(s.U, P, N);
    write(D, d_ao);
    write(W, mp2_dense::mo_to_ao(s.U, Q, N));
    for (double& v : d_ao) v *= 0.5;
    write(D1, d_ao);
    vec ref(np, 0.0);
    for (int mu = 0; mu < N; ++mu)
      for (int nu = 0; nu <= mu; ++nu) {
        double sum = 0.0;
        for (int i = 0; i < s.nocc; ++i) sum += s.U[i64{i} * N + mu] * s.U[i64{i} * N + nu];
        ref[packed_slot(mu, nu)] = sum;
      }
    write(D0, ref);
  }
  return result;
}

} // namespace molvane
