// Third stage of the analytic Hessian: the coupled-perturbed Kohn-Sham equations A x = -y for
// every perturbation, batch by batch in one subspace per batch (resp_hessian.h).
//
// A t = (e_a - e_i) t + C_virt^T F1(C_virt t) C_occ, F1 the first-order Kohn-Sham matrix of the
// density C_virt t C_occ^T + transpose (resp_fock_response). The subspace solution is
// Z = -G^+ R with G_jn = t_n . A t_j and R_n = t_n . y (eigenvalues of G below 1e-10 dropped);
// a residual of norm at least tau gives a new trial vector divided by the orbital-energy gaps.
#include "properties/resp_hessian.h"
#include "properties/resp_hessian_util.h"

#include "linalg/jacobi.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace molvane {

using namespace resp_hessian_detail;

namespace {

// Node 0: y := x / gaps (both spin blocks); y and x may be one array.
void divide_by_gaps(const spin_orbitals* orb, int spins, double* y, const double* x) {
  i64 at = 0;
  for (int sp = 0; sp < spins; ++sp) {
    const spin_orbitals& o = orb[sp];
    gap_divide(y + at, x + at, o.e.data(), o.e.data() + o.nocc, 0.0, o.nocc, o.nvirt());
    at += o.nvo();
  }
}

} // namespace

bool cphf_solve(const resp_hessian_settings& s) {
  const bool master = mp_master();
  const int spins = s.spins(), n = s.nbasis, np = s.np(), B = s.batch();
  const int M = s.iterations;
  const i64 nvo = s.nvo();
  spin_orbitals orb[2] = {resp_load_orbitals(0, n, s.na),
                          spins == 2 ? resp_load_orbitals(1, n, s.nb) : spin_orbitals{}};
  timer("Coulomb-type Integrals", '0');
  timer("Matrix Multiply", '0');
  bool unconverged = false;

  for (int r = 0; r < np;) {
    int K = std::min(B, np - r);
    if (K > 3 && r + K == np) K -= 3; // the field components form a batch of their own
    if (master) {
      std::printf(" Solving for responses %3d - %3d\n", r + 1, r + K);
      std::fflush(stdout);
    }
    const int Q = K * M;
    // Node 0: right-hand sides, trial vectors, their products, subspace matrix and solutions.
    std::vector<double> y(master ? K * nvo : 0), t(master ? (Q + K) * nvo : 0),
        at(master ? (Q + K) * nvo : 0), G(master ? packed_size(Q + K) : 0),
        R(master ? i64{Q + K} * K : 0), Z(master ? i64{Q + K} * K : 0, 0.0);
    int E = K, F = 0;
    if (master) {
      dic_read(rec_y, 8 * r * nvo, y.data(), 8 * K * nvo);
      for (int p = 0; p < K; ++p)
        divide_by_gaps(orb, spins, t.data() + p * nvo, y.data() + p * nvo);
    }
    if (K > 0 && 2 * K < Q) {
      for (int iter = 0;; ++iter) {
        // a. Orthonormalise the new vectors against the old ones and each other.
        if (master) {
          int accepted = 0;
          for (int e = 0; e < E; ++e) {
            double* v = t.data() + (F + e) * nvo;
            const double norm = std::sqrt(vec_dot(v, v, nvo));
            if (norm > 0) vec_scale(v, 1 / norm, nvo);
            for (int o = 0; o < F + accepted; ++o) {
              const double* u = t.data() + o * nvo;
              vec_axpy(v, u, -vec_dot(u, v, nvo), nvo);
            }
            const double n2 = vec_dot(v, v, nvo);
            if (n2 < 1e-12) continue;
            double* dst = t.data() + (F + accepted) * nvo;
            if (dst != v) vec_copy(dst, v, nvo);
            vec_scale(dst, 1 / std::sqrt(n2), nvo);
            ++accepted;
          }
          E = accepted;
        }
        mp_bcast(&E, 1);
        if (E == 0) break;
        // b. Products A t of the new vectors.
        std::vector<double> C1[2], F1[2];
        for (int sp = 0; sp < spins; ++sp) {
          const i64 size = master ? i64{E} * n * orb[sp].nocc : 0;
          C1[sp].resize(size);
          F1[sp].resize(size);
        }
        if (master)
          for (int e = 0; e < E; ++e) {
            i64 off = 0;
            for (int sp = 0; sp < spins; ++sp) {
              const spin_orbitals& o = orb[sp];
              resp_mult(o.virt(), mode_dense, t.data() + (F + e) * nvo + off, mode_dense,
                        C1[sp].data() + i64{e} * n * o.nocc, n, o.nvirt(), o.nocc, 1.0, 0.0);
              off += o.nvo();
            }
          }
        resp_fock_response(s, orb[0].c.data(), orb[spins - 1].c.data(), C1[0].data(),
                           C1[spins - 1].data(), F1[0].data(), F1[spins - 1].data(), E);
        int next = 0;
        if (master) {
          for (int e = 0; e < E; ++e) {
            double* a = at.data() + (F + e) * nvo;
            const double* v = t.data() + (F + e) * nvo;
            i64 off = 0;
            for (int sp = 0; sp < spins; ++sp) {
              const spin_orbitals& o = orb[sp];
              resp_mult(o.virt(), mode_transposed, F1[sp].data() + i64{e} * n * o.nocc, mode_dense,
                        a + off, o.nvirt(), n, o.nocc, 1.0, 0.0);
              gap_mult(a + off, v + off, o.e.data(), o.e.data() + o.nocc, o.nocc, o.nvirt());
              off += o.nvo();
            }
          }
          // c. Subspace projections.
          for (int j = F; j < F + E; ++j) {
            for (int i = 0; i < K; ++i)
              R[i64{i} * (Q + K) + j] = vec_dot(t.data() + j * nvo, y.data() + i * nvo, nvo);
            for (int m2 = 0; m2 <= j; ++m2)
              G[packed_slot(j, m2)] = vec_dot(t.data() + m2 * nvo, at.data() + j * nvo, nvo);
          }
          F += E;
          // d. Z_i = -G^+ R_i.
          std::vector<double> g(packed_size(F)), V(i64{F} * F), lambda(F);
          vec_copy(g.data(), G.data(), packed_size(F));
          jacobi(g.data(), V.data(), lambda.data(), F, 0);
          for (int i = 0; i < K; ++i) {
            double* z = Z.data() + i64{i} * (Q + K);
            const double* ri = R.data() + i64{i} * (Q + K);
            vec_fill(z, 0.0, F);
            for (int l = 0; l < F; ++l) {
              if (lambda[l] < 1e-10) continue;
              const double* u = V.data() + i64{l} * F;
              vec_axpy(z, u, -vec_dot(u, ri, F) / lambda[l], F);
            }
          }
          // e. Residuals and new trial vectors.
          double rmax = 0;
          std::vector<double> res(nvo);
          for (int i = 0; i < K; ++i) {
            vec_copy(res.data(), y.data() + i * nvo, nvo);
            const double* z = Z.data() + i64{i} * (Q + K);
            for (int l = 0; l < F; ++l) vec_axpy(res.data(), at.data() + l * nvo, z[l], nvo);
            const double rho = std::sqrt(vec_dot(res.data(), res.data(), nvo));
            rmax = std::max(rmax, rho);
            if (rho >= s.tau) {
              divide_by_gaps(orb, spins, t.data() + (F + next) * nvo, res.data());
              ++next;
            }
          }
          std::printf(" iter = %2d  N = %3d  rmax = %10.8lf\n", iter, F, rmax);
          if (next == 0) std::printf(" converged!\n");
          if (next > 0 && next + K + F >= Q) {
            std::printf(" no convergence...\n");
            unconverged = true;
          }
          std::fflush(stdout);
        }
        int fb[2] = {next, F};
        mp_bcast(fb, 2);
        E = fb[0];
        F = fb[1];
        if (E == 0 || E + K + F >= Q) break;
      }
    }
    // Solutions x_i = sum_n Z_i[n] t_n.
    if (master) {
      std::vector<double> x(nvo);
      for (int i = 0; i < K; ++i) {
        vec_fill(x.data(), 0.0, nvo);
        const double* z = Z.data() + i64{i} * (Q + K);
        for (int l = 0; l < F; ++l) vec_axpy(x.data(), t.data() + l * nvo, z[l], nvo);
        dic_write(rec_x, 8 * (r + i) * nvo, x.data(), 8 * nvo);
      }
    }
    r += K;
  }
  timer("Coulomb-type Integrals", 'r');
  timer("Matrix Multiply", 'r');
  int flag = unconverged ? 1 : 0;
  mp_bcast(&flag, 1);
  return flag == 0;
}

} // namespace molvane
