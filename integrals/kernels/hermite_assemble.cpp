#include "integrals/kernels/hermite_assemble.h"

#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/packed_order.h"

#include <array>
#include <utility>

namespace molvane {
namespace {

// ---- Block formulas ------------------------------------------------------------------------
//
// Every block of the derivative members is a sum of terms +-X[t] Y[u] Z[v], each factor a
// derivative table (nA, nB) of one axis. The formulas are derived at compile time from the
// quantities (product, scalar and vector products of the gradients) by the product rule: the
// derivative with respect to a coordinate of A or B changes only that axis's factor, raising
// its nA or nB by one.

struct dorder {
  int a = 0, b = 0;
  constexpr bool operator==(const dorder&) const = default;
};

struct dterm {
  int sign = 1;
  dorder f[3] = {};
};

struct quantity {
  int count = 0;
  dterm term[3] = {};
};

constexpr quantity product() {
  return {1, {dterm{}}};
}

constexpr quantity scalar_product() {
  quantity q{3, {}};
  for (int axis = 0; axis < 3; ++axis) q.term[axis].f[axis] = {1, 1};
  return q;
}

// Component `axis` of grad_A x grad_B: dA_i dB_j - dB_i dA_j with (i, j) the two other axes
// in cyclic order.
constexpr quantity vector_product(int axis) {
  const int i = (axis + 1) % 3, j = (axis + 2) % 3;
  quantity q{2, {}};
  q.term[0].f[i] = {1, 0}, q.term[0].f[j] = {0, 1};
  q.term[1].sign = -1, q.term[1].f[i] = {0, 1}, q.term[1].f[j] = {1, 0};
  return q;
}

// d/dA_axis (centre 0) or d/dB_axis (centre 1).
constexpr quantity derive(quantity q, int centre, int axis) {
  for (int i = 0; i < q.count; ++i) ++(centre == 0 ? q.term[i].f[axis].a : q.term[i].f[axis].b);
  return q;
}

// The six first derivatives in the order Ax, Ay, Az, Bx, By, Bz.
constexpr quantity first_derivative(quantity q, int d) {
  return derive(q, d / 3, d % 3);
}

// The 21 second derivatives: A with A and B with B in the order xx, xy, yy, xz, yz, zz, then
// B row by A column.
constexpr quantity second_derivative(quantity q, int d) {
  constexpr int pair_i[6] = {0, 0, 1, 0, 1, 2}, pair_j[6] = {0, 1, 1, 2, 2, 2};
  if (d < 6) return derive(derive(q, 0, pair_i[d]), 0, pair_j[d]);
  if (d < 12) return derive(derive(q, 1, pair_i[d - 6]), 1, pair_j[d - 6]);
  const int r = (d - 12) / 3, c = (d - 12) % 3;
  return derive(derive(q, 1, r), 0, c);
}

// A member's blocks as terms over the member's list of table kinds.
template <int Blocks, int Terms> struct formula {
  static constexpr int blocks = Blocks, terms = Terms;
  int first[Blocks + 1] = {};
  double sign[Terms] = {};
  int kind[Terms][3] = {};
};

template <std::size_t B> constexpr int count_terms(const std::array<quantity, B>& q) {
  int n = 0;
  for (const quantity& x : q) n += x.count;
  return n;
}

template <int Blocks, int Terms, std::size_t K>
constexpr formula<Blocks, Terms> compile(const std::array<quantity, Blocks>& q,
                                         const std::array<dorder, K>& kinds) {
  formula<Blocks, Terms> f;
  int n = 0;
  for (int b = 0; b < Blocks; ++b) {
    f.first[b] = n;
    for (int i = 0; i < q[b].count; ++i, ++n) {
      f.sign[n] = q[b].term[i].sign;
      for (int axis = 0; axis < 3; ++axis) {
        int k = 0;
        while (!(kinds[k] == q[b].term[i].f[axis])) ++k; // a missing kind fails to compile
        f.kind[n][axis] = k;
      }
    }
  }
  f.first[Blocks] = n;
  return f;
}

constexpr dorder kE{0, 0}, kA{1, 0}, kB{0, 1}, kA2{2, 0}, kB2{0, 2}, kAB{1, 1}, kA2B{2, 1},
    kAB2{1, 2}, kA3B{3, 1}, kA2B2{2, 2}, kAB3{1, 3};

constexpr std::array<quantity, 5> comp_quantities() {
  return {product(), scalar_product(), vector_product(2), vector_product(0), vector_product(1)};
}

constexpr std::array<quantity, 1> plain_blocks() {
  return {product()};
}

constexpr std::array<quantity, 6> grad_blocks() {
  std::array<quantity, 6> q{};
  for (int d = 0; d < 6; ++d) q[d] = first_derivative(product(), d);
  return q;
}

constexpr std::array<quantity, 21> hess_blocks() {
  std::array<quantity, 21> q{};
  for (int d = 0; d < 21; ++d) q[d] = second_derivative(product(), d);
  return q;
}

template <int Quantities> constexpr std::array<quantity, 6 * Quantities> comp_grad_blocks() {
  std::array<quantity, 6 * Quantities> q{};
  for (int i = 0; i < Quantities; ++i)
    for (int d = 0; d < 6; ++d) q[6 * i + d] = first_derivative(comp_quantities()[i], d);
  return q;
}

constexpr std::array<quantity, 42> comp_hess_blocks() {
  std::array<quantity, 42> q{};
  for (int d = 0; d < 21; ++d) {
    q[d] = second_derivative(product(), d);
    q[21 + d] = second_derivative(scalar_product(), d);
  }
  return q;
}

constexpr std::array<quantity, 3> cross_blocks() {
  return {vector_product(0), vector_product(1), vector_product(2)};
}

// The formula of the blocks made by `blocks_fn` over the table kinds `kinds`.
template <auto blocks_fn, std::size_t K>
constexpr auto make_formula(const std::array<dorder, K>& kinds) {
  constexpr auto q = blocks_fn();
  return compile<int(q.size()), count_terms(q)>(q, kinds);
}

constexpr auto plain_formula = make_formula<plain_blocks>(std::to_array({kE}));
constexpr auto grad_formula = make_formula<grad_blocks>(std::to_array({kE, kA, kB}));
constexpr auto hess_formula = make_formula<hess_blocks>(std::to_array({kE, kA, kB, kA2, kB2, kAB}));
constexpr auto comp_formula = make_formula<comp_quantities>(std::to_array({kE, kA, kB, kAB}));
constexpr auto comp_grad_formula =
    make_formula<comp_grad_blocks<5>>(std::to_array({kE, kA, kB, kA2, kAB, kB2, kA2B, kAB2}));
// Without the second derivatives in one centre: the product and the scalar product only.
constexpr auto comp_grad2_formula =
    make_formula<comp_grad_blocks<2>>(std::to_array({kE, kA, kB, kAB, kA2B, kAB2}));
constexpr auto comp_hess_formula = make_formula<comp_hess_blocks>(
    std::to_array({kE, kA, kB, kA2, kAB, kB2, kA2B, kAB2, kA3B, kA2B2, kAB3}));
constexpr auto cross_formula = make_formula<cross_blocks>(std::to_array({kE, kA, kB}));

// ---- Evaluation ------------------------------------------------------------------------------

// The common loop: clears `Blocks` vectors of n doubles, then for every (t, u, v) of the simplex
// of order lx + ly + lz + k (each index at most its axis order + k) lets `body` fill the block
// values and adds them at the component's packed position.
template <int Blocks, class Body>
void assemble_loop(double* out, const std::int32_t* inverse, int lx, int ly, int lz, int n, int k,
                   Body&& body) {
  for (int i = 0; i < Blocks * n; ++i) out[i] = 0;
  const int top = lx + ly + lz + k;
  for (int t = 0; t <= lx + k && t <= top; ++t)
    for (int u = 0; u <= ly + k && t + u <= top; ++u)
      for (int v = 0; v <= lz + k && t + u + v <= top; ++v) {
        double val[Blocks];
        body(t, u, v, val);
        const int c = inverse[cart_inverse_index(t, u, v)];
        for (int b = 0; b < Blocks; ++b) out[b * n + c] += val[b];
      }
}

// Evaluates formula F over the table kinds `tables` (in the formula's kind order), with the
// loop of assemble_loop. The products X Y of every term are formed once per (t, u); the block
// values add the terms in formula order.
template <const auto& F, std::size_t K>
void assemble_formula(double* out, const std::array<e1d_axes, K>& tables,
                      const std::int32_t* inverse, int lx, int ly, int lz, int n, int k) {
  constexpr int B = F.blocks, T = F.terms;
  for (int i = 0; i < B * n; ++i) out[i] = 0;
  const int top = lx + ly + lz + k;
  for (int t = 0; t <= lx + k && t <= top; ++t)
    for (int u = 0; u <= ly + k && t + u <= top; ++u) {
      double xy[T];
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((xy[I] = tables[F.kind[I][0]].x[t] * tables[F.kind[I][1]].y[u]), ...);
      }
      (std::make_index_sequence<T>{});
      for (int v = 0; v <= lz + k && t + u + v <= top; ++v) {
        double z[K], val[B];
        for (std::size_t i = 0; i < K; ++i) z[i] = tables[i].z[v];
        [&]<std::size_t... b>(std::index_sequence<b...>) {
          ((val[b] =
                [&]<std::size_t... i>(std::index_sequence<i...>) {
                  constexpr int first = F.first[b];
                  double s = F.sign[first] * (xy[first] * z[F.kind[first][2]]);
                  ((s += F.sign[first + 1 + i] * (xy[first + 1 + i] * z[F.kind[first + 1 + i][2]])),
                   ...);
                  return s;
                }(std::make_index_sequence<F.first[b + 1] - F.first[b] - 1>{})),
           ...);
        }
        (std::make_index_sequence<B>{});
        const int c = inverse[cart_inverse_index(t, u, v)];
        for (int b = 0; b < B; ++b) out[b * n + c] += val[b];
      }
    }
}

// Per-axis table values combined into a derived table t = 0..top of one axis.
constexpr int axis_room = packed_max_order + 8;

} // namespace

void hermite_assemble(double* out, e1d_axes E, const std::int32_t* inverse, int lx, int ly, int lz,
                      int n) {
  assemble_formula<plain_formula>(out, std::array{E}, inverse, lx, ly, lz, n, 0);
}

void hermite_assemble_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB,
                           const std::int32_t* inverse, int lx, int ly, int lz, int n) {
  assemble_formula<grad_formula>(out, std::array{E, dA, dB}, inverse, lx, ly, lz, n, 1);
}

void hermite_assemble_hess(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dA2,
                           e1d_axes dB2, e1d_axes dAdB, const std::int32_t* inverse, int lx, int ly,
                           int lz, int n) {
  assemble_formula<hess_formula>(out, std::array{E, dA, dB, dA2, dB2, dAdB}, inverse, lx, ly, lz, n,
                                 2);
}

void hermite_assemble_comp(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dAdB,
                           const std::int32_t* inverse, int lx, int ly, int lz, int n) {
  assemble_formula<comp_formula>(out, std::array{E, dA, dB, dAdB}, inverse, lx, ly, lz, n, 2);
}

void hermite_assemble_comp_grad(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dA2,
                                e1d_axes dAdB, e1d_axes dB2, e1d_axes dA2dB, e1d_axes dAdB2,
                                const std::int32_t* inverse, int lx, int ly, int lz, int n) {
  if (dA2.x) {
    assemble_formula<comp_grad_formula>(out, std::array{E, dA, dB, dA2, dAdB, dB2, dA2dB, dAdB2},
                                        inverse, lx, ly, lz, n, 3);
    return;
  }
  assemble_formula<comp_grad2_formula>(out, std::array{E, dA, dB, dAdB, dA2dB, dAdB2}, inverse, lx,
                                       ly, lz, n, 3);
  for (int i = 12 * n; i < 30 * n; ++i) out[i] = 0;
}

void hermite_assemble_comp_hess(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes dA2,
                                e1d_axes dAdB, e1d_axes dB2, e1d_axes dA2dB, e1d_axes dAdB2,
                                e1d_axes dA3dB, e1d_axes dA2dB2, e1d_axes dAdB3,
                                const std::int32_t* inverse, int lx, int ly, int lz, int n) {
  assemble_formula<comp_hess_formula>(
      out, std::array{E, dA, dB, dA2, dAdB, dB2, dA2dB, dAdB2, dA3dB, dA2dB2, dAdB3}, inverse, lx,
      ly, lz, n, 4);
}

void hermite_assemble_cross(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB,
                            const std::int32_t* inverse, int lx, int ly, int lz, int n) {
  assemble_formula<cross_formula>(out, std::array{E, dA, dB}, inverse, lx, ly, lz, n, 2);
}

void hermite_assemble_field(double* out, e1d_axes E, e1d_axes Ei, const std::int32_t* inverse,
                            const pair_centres& centres, int lx, int ly, int lz, int n) {
  // R = A_axis E + Ei: the pair product times that coordinate of r.
  const int l[3] = {lx, ly, lz};
  const double* e[3] = {E.x, E.y, E.z};
  const double* ei[3] = {Ei.x, Ei.y, Ei.z};
  double R[3][axis_room];
  for (int axis = 0; axis < 3; ++axis)
    for (int t = 0; t <= l[axis] + 1; ++t) R[axis][t] = centres.A[axis] * e[axis][t] + ei[axis][t];
  const double dx = centres.B[0] - centres.A[0], dy = centres.B[1] - centres.A[1],
               dz = centres.B[2] - centres.A[2];
  assemble_loop<3>(out, inverse, lx, ly, lz, n, 1, [&](int t, int u, int v, double* val) {
    const double ex = E.x[t], ey = E.y[u], ez = E.z[v];
    const double rx = R[0][t], ry = R[1][u], rz = R[2][v];
    val[0] = dy * ex * ey * rz - dz * ex * ry * ez;
    val[1] = dz * rx * ey * ez - dx * ex * ey * rz;
    val[2] = dx * ex * ry * ez - dy * rx * ey * ez;
  });
}

void hermite_assemble_field2(double* out, e1d_axes E, e1d_axes dA, e1d_axes dB, e1d_axes Ei,
                             e1d_axes Ej, e1d_axes Pi, e1d_axes Pj, e1d_axes Qi, e1d_axes Qj,
                             const std::int32_t* inverse, const pair_centres& centres, int lx,
                             int ly, int lz, int n) {
  // Per-axis derived tables (P = dA, Q = dB): G = Pi + Pj + Qi + Qj, S = Ei + Ej, D = P + Q,
  // R = A E + Ei, RP = B P + Pj, RQ = A Q + Qi, M = P - Q.
  struct axis_tables {
    double e[axis_room], p[axis_room], q[axis_room], g[axis_room], s[axis_room], d[axis_room],
        r[axis_room], rp[axis_room], rq[axis_room], m[axis_room];
  };
  axis_tables ax[3];
  const int l[3] = {lx, ly, lz};
  const e1d_axes* src[9] = {&E, &dA, &dB, &Ei, &Ej, &Pi, &Pj, &Qi, &Qj};
  for (int a = 0; a < 3; ++a) {
    auto at = [&](int kind, int t) {
      const e1d_axes& s = *src[kind];
      return (a == 0 ? s.x : a == 1 ? s.y : s.z)[t];
    };
    for (int t = 0; t <= l[a] + 3; ++t) {
      axis_tables& x = ax[a];
      x.e[t] = at(0, t), x.p[t] = at(1, t), x.q[t] = at(2, t);
      x.g[t] = at(5, t) + at(6, t) + at(7, t) + at(8, t);
      x.s[t] = at(3, t) + at(4, t);
      x.d[t] = x.p[t] + x.q[t];
      x.r[t] = centres.A[a] * x.e[t] + at(3, t);
      x.rp[t] = centres.B[a] * x.p[t] + at(6, t);
      x.rq[t] = centres.A[a] * x.q[t] + at(7, t);
      x.m[t] = x.p[t] - x.q[t];
    }
  }
  const double Dx = centres.B[0] - centres.A[0], Dy = centres.B[1] - centres.A[1],
               Dz = centres.B[2] - centres.A[2];
  enum { xx, xy, xz, yx, yy, yz, zx, zy, zz };
  assemble_loop<9>(out, inverse, lx, ly, lz, n, 3, [&](int t, int u, int v, double* T) {
    const axis_tables &X = ax[0], &Y = ax[1], &Z = ax[2];
    for (int i = 0; i < 9; ++i) T[i] = 0;
    // Diagonal.
    T[xx] += X.e[t] * Y.g[u] * Z.e[v] + X.e[t] * Y.e[u] * Z.g[v];
    T[yy] += X.e[t] * Y.e[u] * Z.g[v] + X.g[t] * Y.e[u] * Z.e[v];
    T[zz] += X.g[t] * Y.e[u] * Z.e[v] + X.e[t] * Y.g[u] * Z.e[v];
    // Off-diagonal r != c: axis-c factor S, axis-r factor D, the third E.
    T[xy] -= X.d[t] * Y.s[u] * Z.e[v];
    T[xz] -= X.d[t] * Y.e[u] * Z.s[v];
    T[yx] -= X.s[t] * Y.d[u] * Z.e[v];
    T[yz] -= X.e[t] * Y.d[u] * Z.s[v];
    T[zx] -= X.s[t] * Y.e[u] * Z.d[v];
    T[zy] -= X.e[t] * Y.s[u] * Z.d[v];
    // The terms with the centre difference.
    const double q1 = X.rp[t] * Y.q[u] * Z.e[v] - X.rq[t] * Y.p[u] * Z.e[v];
    const double q2 = X.q[t] * Y.rp[u] * Z.e[v] - X.p[t] * Y.rq[u] * Z.e[v];
    const double q3 = X.e[t] * Y.rp[u] * Z.q[v] - X.e[t] * Y.rq[u] * Z.p[v];
    const double q4 = X.e[t] * Y.q[u] * Z.rp[v] - X.e[t] * Y.p[u] * Z.rq[v];
    const double q5 = X.rp[t] * Y.e[u] * Z.q[v] - X.rq[t] * Y.e[u] * Z.p[v];
    const double q6 = X.q[t] * Y.e[u] * Z.rp[v] - X.p[t] * Y.e[u] * Z.rq[v];
    const double q7 = X.r[t] * Y.p[u] * Z.q[v] - X.r[t] * Y.q[u] * Z.p[v];
    const double q8 = X.q[t] * Y.r[u] * Z.p[v] - X.p[t] * Y.r[u] * Z.q[v];
    const double q9 = X.p[t] * Y.q[u] * Z.r[v] - X.q[t] * Y.p[u] * Z.r[v];
    const double d_x = X.m[t] * Y.e[u] * Z.e[v], d_y = X.e[t] * Y.m[u] * Z.e[v],
                 d_z = X.e[t] * Y.e[u] * Z.m[v];
    const double w1 = 2 * q4 + d_y, w2 = 2 * q3 + d_z, w3 = 2 * q6 + d_x, w4 = 2 * q5 + d_z,
                 w5 = 2 * q1 + d_y, w6 = 2 * q2 + d_x;
    T[xx] -= Dy * w1 + Dz * w2;
    T[yy] -= Dz * w4 + Dx * w3;
    T[zz] -= Dx * w6 + Dy * w5;
    T[xy] -= 2 * Dz * q8 - Dy * w3;
    T[xz] -= -2 * Dy * q9 - Dz * w6;
    T[yx] -= -2 * Dz * q7 - Dx * w1;
    T[yz] -= 2 * Dx * q9 - Dz * w5;
    T[zx] -= 2 * Dy * q7 - Dx * w2;
    T[zy] -= -2 * Dx * q8 - Dy * w4;
  });
  for (int i = 0; i < 9 * n; ++i) out[i] *= 0.25;
}

} // namespace molvane
