#include "scf/boys_localize.h"

#include "linalg/jacobi.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

i64 packed(i64 n) {
  return n * (n + 1) / 2;
}

double diagonal_squares(const double* xyz, i64 np, int k) {
  const i64 d = packed(k + 1) - 1;
  double s = 0.0;
  for (int c = 0; c < 3; ++c) s += xyz[c * np + d] * xyz[c * np + d];
  return s;
}

struct sweep_result {
  double F, F0;
  long rotations;
  double cut;
};

// The sweeps work on the three matrices held densely and interleaved, element (i, j) of X, Y, Z
// at E[3 (i n + j)] .. E[3 (i n + j) + 2], both triangles kept equal: the rows of the pair turn
// as two contiguous runs and the columns are their mirror images, by the formulas of
// packed_rotate on each matrix (on the packed matrices most of a sweep went into finding the
// elements of the pair's rows and columns).
void dense_rotate(double* E, int m, int l, double s, double c, int n) {
  double* rm = E + 3 * i64{m} * n;
  double* rl = E + 3 * i64{l} * n;
  double mm[3], ll[3], lm[3];
  for (int k = 0; k < 3; ++k) {
    mm[k] = rm[3 * m + k];
    ll[k] = rl[3 * l + k];
    lm[k] = rl[3 * m + k];
  }
  for (i64 j = 0; j < 3 * i64{n}; ++j) {
    const double x = rm[j], y = rl[j];
    rm[j] = c * x + s * y;
    rl[j] = c * y - s * x;
  }
  for (int k = 0; k < 3; ++k) {
    rm[3 * m + k] = c * c * mm[k] + 2.0 * c * s * lm[k] + s * s * ll[k];
    rl[3 * l + k] = c * c * ll[k] - 2.0 * c * s * lm[k] + s * s * mm[k];
    rl[3 * m + k] = rm[3 * l + k] = (c * c - s * s) * lm[k] + c * s * (ll[k] - mm[k]);
  }
  for (i64 j = 0; j < n; ++j) {
    if (j == m || j == l) continue;
    double* e = E + 3 * (j * n);
    for (int k = 0; k < 3; ++k) {
      e[3 * m + k] = rm[3 * j + k];
      e[3 * l + k] = rl[3 * j + k];
    }
  }
}

double dense_diagonal_squares(const double* E, int k, int n) {
  const double* d = E + 3 * (i64{k} * n + k);
  double s = 0.0;
  for (int c = 0; c < 3; ++c) s += d[c] * d[c];
  return s;
}

sweep_result localize_sweeps(double* xyz, double* U, double threshold, int n) {
  const i64 np = packed(n);
  vec_fill(U, 0.0, i64{n} * n);
  for (int k = 0; k < n; ++k) U[i64{k} * n + k] = 1.0;
  mem_array<double> dense(3 * i64{n} * n + 1);
  double* E = dense.data();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      for (int c = 0; c < 3; ++c)
        E[3 * (i64{i} * n + j) + c] = E[3 * (i64{j} * n + i) + c] = xyz[c * np + packed(i) + j];
  double F = 0.0;
  for (int k = 0; k < n; ++k) F += dense_diagonal_squares(E, k, n);
  const double F0 = F;
  double cut = threshold;
  long rotations = 0;
  for (int sweep = 0; sweep < 1024; ++sweep) {
    double largest = 0.0;
    long rotated = 0;
    for (int l = 1; l < n; ++l) {
      const double* rl = E + 3 * i64{l} * n;
      for (int m = 0; m < l; ++m) {
        const double* dm = E + 3 * (i64{m} * n + m);
        double A = 0.0, B = 0.0;
        for (int c = 0; c < 3; ++c) {
          const double d = rl[3 * l + c] - dm[c];
          const double o = rl[3 * m + c];
          B += d * o;
          A += 0.25 * d * d - o * o;
        }
        if (std::fabs(A) + std::fabs(B) <= 1e-15) continue;
        // Where B vanishes but for noise (a symmetric pair at A < 0, whose two rotations by
        // +-pi/4 give the same two orbitals in swapped order), take B = 0: the same rotation
        // whatever the noise, so the orbital order and the later sweeps do not follow the last
        // digits of the input. That noise is the orbitals' own (about 1e-12 of |A| between
        // process counts for converged SCF orbitals), hence 1e-8 of |A| at A < 0; at A > 0 the
        // angle left out, below 1e-12 / 4, is under any threshold used.
        if (std::fabs(B) <= (A < 0.0 ? 1e-8 : 1e-12) * std::fabs(A)) B = 0.0;
        // At A > 0, |theta| <= |B| / (4 A) (atan x <= x; the margin covers the rounding of
        // atan2): a pair that neither reaches the cut nor raises the sweep's largest angle needs
        // no atan2, which took over a third of the time of the sweeps near convergence.
        if (A > 0.0) {
          const double bound = 0.25 * std::fabs(B) / A * (1.0 + 1e-10);
          if (bound < cut && bound <= largest) continue;
        }
        const double theta = -0.25 * std::atan2(B, A);
        largest = std::max(largest, std::fabs(theta));
        if (std::fabs(theta) < cut) continue;
        const double s = std::sin(theta), cs = std::cos(theta);
        F -= dense_diagonal_squares(E, m, n) + dense_diagonal_squares(E, l, n);
        vec_rotate(U + i64{m} * n, U + i64{l} * n, s, cs, n);
        dense_rotate(E, m, l, s, cs, n);
        F += dense_diagonal_squares(E, m, n) + dense_diagonal_squares(E, l, n);
        ++rotated;
      }
    }
    rotations += rotated;
    if (rotated == 0 && threshold >= cut) break;
    cut = std::max(threshold / 4, largest / 16);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      for (int c = 0; c < 3; ++c) xyz[c * np + packed(i) + j] = E[3 * (i64{i} * n + j) + c];
  return {F, F0, rotations, cut};
}

void print_sweeps(const sweep_result& r) {
  std::printf(" localize: xx=%12.10lf,%12.10lf nij=%ld t=%7.1e\n", r.F, r.F0, r.rotations, r.cut);
}

} // namespace

double localize_rotations(double* xyz, double* U, double* centroids, double threshold, int n) {
  const sweep_result r = localize_sweeps(xyz, U, threshold, n);
  print_sweeps(r);
  if (centroids)
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < 3; ++c) centroids[3 * k + c] = xyz[c * packed(n) + packed(k + 1) - 1];
  return r.F;
}

void localize_start(double* W, const double* C, int N, int n) {
  if (n < 1) return;
  // R: the rows of C, function after function (n components each), reduced step by step by
  // the starts found so far; d: their squared norms (-1 once a row has been the pivot).
  mem_array<double> R(i64{N} * n), d(N);
  for (int mu = 0; mu < N; ++mu)
    for (int j = 0; j < n; ++j) R[i64{mu} * n + j] = C[i64{j} * N + mu];
  for (int mu = 0; mu < N; ++mu) d[mu] = vec_dot(&R[i64{mu} * n], &R[i64{mu} * n], n);
  for (int k = 0; k < n; ++k) {
    const double largest = *std::max_element(d.data(), d.data() + N);
    int p = 0;
    while (p < N - 1 && d[p] < (1.0 - 1e-6) * largest) ++p;
    double* w = W + i64{k} * n;
    vec_copy(w, &R[i64{p} * n], n);
    // Twice against the earlier starts: W stays orthogonal to rounding however small the row.
    for (int pass = 0; pass < 2; ++pass)
      for (int l = 0; l < k; ++l) vec_axpy(w, W + i64{l} * n, -vec_dot(w, W + i64{l} * n, n), n);
    vec_scale(w, 1.0 / std::sqrt(vec_dot(w, w, n)), n);
    for (int mu = 0; mu < N; ++mu) {
      if (d[mu] < 0.0) continue;
      double* r = &R[i64{mu} * n];
      vec_axpy(r, w, -vec_dot(r, w, n), n);
      d[mu] = vec_dot(r, r, n);
    }
    d[p] = -1.0;
  }
}

void localize_mix(double* W, int n, double amplitude) {
  for (int l = 1; l < n; ++l)
    for (int m = 0; m < l; ++m) {
      const double x = (i64{l} * n + m + 1) * 0.6180339887498949;
      const double theta = amplitude * (2.0 * (x - std::floor(x)) - 1.0);
      vec_rotate(W + i64{m} * n, W + i64{l} * n, std::sin(theta), std::cos(theta), n);
    }
}

bool localize_prefers_mixed(double F_cholesky, double F_mixed, double F_nudged, double offset) {
  const double spread = F_cholesky - offset;
  return F_mixed - F_cholesky > 2e-6 * spread && std::fabs(F_mixed - F_nudged) <= 1e-9 * spread;
}

int localize_orient_degenerate(double* C, double* e, int N, int first, int count,
                               double tolerance) {
  int groups = 0;
  for (int begin = first, end = first; begin < first + count; begin = end) {
    end = begin + 1;
    while (end < first + count && e[end] - e[end - 1] <= tolerance) ++end;
    const int m = end - begin;
    if (m < 2) continue;
    ++groups;
    double* G = C + i64{begin} * N;
    mem_array<double> W(i64{m} * m), old(i64{m} * N);
    localize_start(W.data(), G, N, m);
    vec_copy(old.data(), G, i64{m} * N);
    // Column k of W (column-major) holds the coefficients of start k.
    mat_mult_serial(old.data(), W.data(), G, N, m, m, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
    double mean = 0.0;
    for (int k = begin; k < end; ++k) mean += e[k];
    vec_fill(e + begin, mean / m, m);
  }
  return groups;
}

void localize_orbitals(std::string_view output, std::string_view rotation, std::string_view input,
                       std::string_view dipoles, int first, int n, int nbasis) {
  const timed_step timing("Localization");
  const bool master = mp_master();
  // With several nodes node 1 runs the sweeps from the mixed start and node 2 those from the
  // nudged one beside node 0's from the Cholesky start (the same sweeps on the same numbers as
  // one node running them in turn).
  const int role = mp_node() < std::min(mp_nodes(), 3) ? mp_node() : -1;
  const i64 N = nbasis, Nn = N * n, nn = i64{n} * n, np = packed(n);
  // Node 0: C the input vectors, then L the localised ones; T the rotation from C to L.
  mem_array<double> vectors(master ? 2 * Nn + 1 : 1), small(role >= 0 ? 3 * np + 3 * nn + 1 : 1);
  double* C = vectors.data();
  double* L = C + Nn;
  double* xyz = small.data();
  double* W = xyz + 3 * np;
  double* U = W + nn;
  double* T = U + nn;
  if (master) {
    dic_read(input, 8 * i64{first} * N, C, 8 * Nn);
    {
      mem_array<double> work(packed(N) + Nn);
      double* S = work.data();
      double* SC = S + packed(N);
      for (int c = 0; c < 3; ++c) {
        dic_read(dipoles, 8 * c * packed(N), S, 8 * packed(N));
        mat_mult_serial(S, C, SC, nbasis, nbasis, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
        mat_mult_serial(C, SC, xyz + c * np, n, nbasis, n, mode_transposed, mode_dense, mode_packed,
                        1.0, 0.0);
      }
    }
    localize_start(W, C, nbasis, n);
  }
  // xyz and W follow one another: nodes 1 and 2 receive both.
  if (3 * np + nn > 0) {
    if (master)
      for (int to = 1; to < std::min(mp_nodes(), 3); ++to) mp(xyz, 3 * np + nn, mp_double, to, 's');
    else if (role > 0)
      mp(xyz, 3 * np + nn, mp_double, 0, 'r');
  }
  if (role >= 0) {
    mem_array<double> work(3 * np + 3 * nn);
    double* M = work.data();
    double* V = M + 3 * np;
    double* MW = V + nn;
    double* X = MW + nn;
    // The sweeps from the Cholesky start (W) or from its mixed form with the angles' amplitude
    // `amplitude` (formed in `start`), on the dipole matrices W^T X W of that start, to the
    // rotation `rotated`. The sweeps from the Cholesky start take a short path to the maximum
    // nearest it, the same for inputs that differ in their last digits; those from the mixed
    // start, far from any maximum, take a long one that such differences can steer to one or
    // another of many maxima alike in F (alanine3's 247 virtual orbitals: five maxima 0.9 to
    // 5.5e-6 of the spread above the Cholesky start's as the start is turned by 1e-9; decane's,
    // 1e-7 of the spread apart; and so as the number of processes changes the SCF's last
    // digits). The mixed start's maximum is kept only where it climbs clearly higher (2e-6 of
    // the spread; benzene's bent bonds gain 2.3e-5) and the nudged start, its angles larger by a
    // factor 1 + 1e-6, far above the differences between process counts, reaches the same F:
    // a path that so large a nudge does not divert is not diverted by the last digits.
    const auto sweeps = [&](double amplitude, double* start, double* rotated) {
      if (amplitude > 0.0) {
        vec_copy(start, W, nn);
        localize_mix(start, n, amplitude);
      }
      for (int c = 0; c < 3; ++c) {
        mat_mult_serial(xyz + c * np, start, MW, n, n, n, mode_packed, mode_dense, mode_dense, 1.0,
                        0.0);
        mat_mult_serial(start, MW, M + c * np, n, n, n, mode_transposed, mode_dense, mode_packed,
                        1.0, 0.0);
      }
      return localize_sweeps(M, rotated, 1e-12, n);
    };
    constexpr double mixed = 0.3, nudged = 0.3 * (1.0 + 1e-6);
    if (role > 0) {
      // F, F0, rotations and cut (and from node 1 the mixed start's rotation) back to node 0.
      const sweep_result r = role == 1 ? sweeps(mixed, T, V) : sweeps(nudged, X, U);
      double head[4] = {r.F, r.F0, static_cast<double>(r.rotations), r.cut};
      mp(head, 4, mp_double, 0, 's');
      if (role == 1 && nn > 0) mp(V, nn, mp_double, 0, 's');
    } else {
      double F0 = 0.0;
      for (int k = 0; k < n; ++k) F0 += diagonal_squares(xyz, np, k);
      double trace[3] = {0.0, 0.0, 0.0};
      for (int k = 0; k < n; ++k)
        for (int c = 0; c < 3; ++c) trace[c] += xyz[c * np + packed(k + 1) - 1];
      const double offset =
          n > 0 ? (trace[0] * trace[0] + trace[1] * trace[1] + trace[2] * trace[2]) / n : 0.0;
      const auto received = [&](int from) {
        double head[4];
        mp(head, 4, mp_double, from, 'r');
        return sweep_result{head[0], head[1], static_cast<long>(head[2]), head[3]};
      };
      sweep_result best = sweeps(0.0, W, U);
      sweep_result mix{};
      if (mp_nodes() > 1) {
        mix = received(1);
        if (nn > 0) mp(V, nn, mp_double, 1, 'r');
        vec_copy(T, W, nn);
        localize_mix(T, n, mixed);
      } else {
        mix = sweeps(mixed, T, V);
      }
      // Node 2 runs the nudged start whatever the others find; alone or with node 1 only,
      // node 0 runs it when the mixed start's maximum is the higher (its rotation is not kept).
      double F_nudged = mix.F;
      if (mp_nodes() > 2)
        F_nudged = received(2).F;
      else if (localize_prefers_mixed(best.F, mix.F, mix.F, offset)) {
        mem_array<double> rotated(nn + 1);
        F_nudged = sweeps(nudged, X, rotated.data()).F;
      }
      if (localize_prefers_mixed(best.F, mix.F, F_nudged, offset)) {
        best = mix;
        vec_copy(W, T, nn);
        vec_copy(U, V, nn);
      }
      best.F0 = F0;
      print_sweeps(best);
      // T = W U: localised k = sum_i U[k n + i] start i = sum_j T[k n + j] C_j.
      mat_mult_serial(W, U, T, n, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      if (!rotation.empty()) dic_write(rotation, 0, T, 8 * nn);
    }
  }
  // L = C T (columns: one vector each).
  mat_mult(C, T, L, nbasis, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  if (master) {
    dic_write(output, 8 * i64{first} * N, L, 8 * Nn);
    std::fflush(stdout);
  }
}

} // namespace molvane
