// Pair-density Hermite expansions and the matrix elements from pair potentials: the telling s-s
// record, the workspace of the multi-component members, adjointness of the two directions,
// centre derivatives against finite differences, and the magnetic members' closed forms.
#include "fit_test_support.h"
#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace fit_test;

constexpr double inv_two_pi = 0.15915494309189535;

std::vector<double> record_vectors(const prim_pair_record* list, int count, int vectors,
                                   bool second) {
  std::vector<double> out;
  for (int r = 0; r < count; ++r) {
    const double* v = second ? list[r].herm2 : list[r].herm;
    out.insert(out.end(), v, v + std::size_t(vectors) * packed_count(list[r].L));
  }
  return out;
}

void set_record_vectors(const prim_pair_record* list, int count, int vectors, bool second,
                        const std::vector<double>& x) {
  std::size_t k = 0;
  for (int r = 0; r < count; ++r) {
    double* v = second ? list[r].herm2 : list[r].herm;
    for (int i = 0; i < vectors * packed_count(list[r].L); ++i) v[i] = x[k++];
  }
}

struct atoms2 {
  atom_basis A, B;
};

atoms2 make_atoms(std::mt19937& rng) {
  return {random_atom(rng, {0, 1, 2, 1}, 3, random_position(rng, 2.0)),
          random_atom(rng, {0, 3, 2}, 3, random_position(rng, 2.0))};
}

TEST(PairTransforms, TellingSsRecord) {
  atom_basis A({0.9}, {{0, {1}}}, {0, 0, 0}), B({1.4}, {{0, {1}}}, {0.3, -0.2, 0.5});
  pair_list pl(A, B, 0, 1, false);
  ASSERT_EQ(pl.count, 1);
  const double D = 1.0;
  double values = 0.25;
  pair_hermite_from_density(pl.list, 1, &values, A.position(), B.position(), A.block(), B.block(),
                            &D, 1);
  const double c = A.block().coef[0][0] * B.block().coef[0][0];
  EXPECT_DOUBLE_EQ(pl.list[0].herm[0], c);
  EXPECT_DOUBLE_EQ(values, 0.25 + pl.list[0].K * inv_two_pi * c);
  // Back: the potential (w, 0, 0, 0) gives w cA cB.
  pair_list back(A, B, 0, 1, true);
  back.list[0].herm2[0] = 3.0;
  double m;
  pair_hermite_to_matrix(back.list, 1, nullptr, A.position(), B.position(), A.block(), B.block(),
                         &m, 1);
  EXPECT_DOUBLE_EQ(m, 3.0 * c);
}

// Two densities in a ratio give vectors in that ratio; the comp member with one component is
// the plain member; after a multi-component member the records' vectors follow one another.
TEST(PairTransforms, RatiosOneComponentAndWorkspace) {
  std::mt19937 rng(41);
  atoms2 s = make_atoms(rng);
  const std::size_t nAB = std::size_t(s.A.functions()) * s.B.functions();
  auto D = random_vector(rng, nAB);
  D.resize(2 * nAB);
  for (std::size_t i = 0; i < nAB; ++i) D[nAB + i] = -2.5 * D[i];
  pair_list plain(s.A, s.B, 2, 2, false), comp(s.A, s.B, 2, 2, true);
  pair_hermite_from_density(plain.list, plain.count, nullptr, s.A.position(), s.B.position(),
                            s.A.block(), s.B.block(), D.data(), 2);
  pair_hermite_from_density_comp(comp.list, comp.count, nullptr, s.A.position(), s.B.position(),
                                 s.A.block(), s.B.block(), D.data(), 1, 2);
  for (int r = 0; r < plain.count; ++r) {
    const int n = packed_count(plain.list[r].L);
    double big = 0;
    for (int k = 0; k < n; ++k) big = std::max(big, std::fabs(plain.list[r].herm[k]));
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(plain.list[r].herm[n + k], -2.5 * plain.list[r].herm[k], 1e-14 * big);
      EXPECT_EQ(comp.list[r].herm[k], plain.list[r].herm[k]);
    }
    EXPECT_EQ(comp.list[r].herm2, comp.list[r].herm);
    EXPECT_EQ(comp.list[r + 1].herm, comp.list[r].herm + 2 * n);
  }
  // The same for the matrices from potentials.
  const auto W = random_vector(rng, record_vectors(plain.list, plain.count, 2, false).size());
  pair_list wp(s.A, s.B, 2, 2, true);
  set_record_vectors(wp.list, wp.count, 2, true, W);
  std::vector<double> m1(2 * nAB), m2(2 * nAB);
  pair_hermite_to_matrix(wp.list, wp.count, nullptr, s.A.position(), s.B.position(), s.A.block(),
                         s.B.block(), m1.data(), 2);
  pair_hermite_to_matrix_comp(wp.list, wp.count, nullptr, s.A.position(), s.B.position(),
                              s.A.block(), s.B.block(), m2.data(), 1, 2);
  for (std::size_t i = 0; i < m1.size(); ++i)
    EXPECT_NEAR(m1[i], m2[i], 1e-14 * std::max(1.0, std::fabs(m1[i])));
}

// <expand(D), W> over the records = <D, to_matrix(W)> for every member pair.
TEST(PairTransforms, DensityAndMatrixMembersAreAdjoint) {
  std::mt19937 rng(42);
  atoms2 s = make_atoms(rng);
  const int nvec = 2;
  const std::size_t nAB = std::size_t(s.A.functions()) * s.B.functions();
  struct member {
    const char* name;
    int extra, blocks, ncomp, out_per_potential;
    std::function<void(prim_pair_record*, int, const double*)> expand;
    std::function<void(prim_pair_record*, int, double*)> matrix;
  };
  const double *A = s.A.position(), *B = s.B.position();
  const basis_atom_block &a = s.A.block(), &b = s.B.block();
  std::vector<member> members = {
      {"plain", 0, 1, 1, 1,
       [&](prim_pair_record* l, int c, const double* D) {
         pair_hermite_from_density(l, c, nullptr, A, B, a, b, D, nvec);
       },
       [&](prim_pair_record* l, int c, double* M) {
         pair_hermite_to_matrix(l, c, nullptr, A, B, a, b, M, nvec);
       }},
      {"grad", 1, 6, 1, 6,
       [&](prim_pair_record* l, int c, const double* D) {
         pair_hermite_from_density_grad(l, c, nullptr, A, B, a, b, D, nvec);
       },
       [&](prim_pair_record* l, int c, double* M) {
         pair_hermite_to_matrix_grad(l, c, A, B, a, b, M, nvec);
       }},
      {"comp_grad", 3, 6, 2, 12,
       [&](prim_pair_record* l, int c, const double* D) {
         pair_hermite_from_density_comp_grad(l, c, nullptr, A, B, a, b, D, nvec);
       },
       [&](prim_pair_record* l, int c, double* M) {
         pair_hermite_to_matrix_comp_grad(l, c, A, B, a, b, M, nvec);
       }}};
  for (int nc : {1, 2, 5})
    members.push_back({"comp", 2, 1, nc, nc,
                       [&, nc](prim_pair_record* l, int c, const double* D) {
                         pair_hermite_from_density_comp(l, c, nullptr, A, B, a, b, D, nc, nvec);
                       },
                       [&, nc](prim_pair_record* l, int c, double* M) {
                         pair_hermite_to_matrix_comp(l, c, nullptr, A, B, a, b, M, nc, nvec);
                       }});
  for (const member& m : members) {
    const auto D = random_vector(rng, nAB * nvec * m.ncomp);
    pair_list pl(s.A, s.B, m.extra, m.blocks * nvec, false);
    m.expand(pl.list, pl.count, D.data());
    const auto X = record_vectors(pl.list, pl.count, m.blocks * nvec, false);
    // Potentials: one per density; the expansion's block d of density v meets potential v.
    pair_list wp(s.A, s.B, m.extra, nvec, true);
    const auto W = random_vector(rng, record_vectors(wp.list, wp.count, nvec, true).size());
    set_record_vectors(wp.list, wp.count, nvec, true, W);
    std::vector<double> M(nAB * nvec * m.out_per_potential);
    m.matrix(wp.list, wp.count, M.data());
    double lhs = 0, rhs = 0;
    std::size_t x = 0, w = 0;
    for (int r = 0; r < pl.count; ++r) {
      const int n = packed_count(pl.list[r].L);
      for (int v = 0; v < nvec; ++v)
        for (int d = 0; d < m.blocks; ++d)
          for (int k = 0; k < n; ++k) lhs += X[x + (m.blocks * v + d) * n + k] * W[w + v * n + k];
      x += std::size_t(m.blocks) * nvec * n;
      w += std::size_t(nvec) * n;
    }
    // Matrix k of potential v: (12v + 2d + c) for comp_grad, (v ncomp + c) or (6v + d) else.
    for (int v = 0; v < nvec; ++v)
      for (int d = 0; d < m.blocks; ++d)
        for (int c = 0; c < m.ncomp; ++c) {
          const int k = m.blocks == 6 && m.ncomp == 2 ? 12 * v + 2 * d + c
                        : m.blocks == 6               ? 6 * v + d
                                                      : v * m.ncomp + c;
          const double* Dv = D.data() + (std::size_t(v) * m.ncomp + c) * nAB;
          for (std::size_t i = 0; i < nAB; ++i) rhs += Dv[i] * M[k * nAB + i];
        }
    EXPECT_NEAR(lhs, rhs, 1e-12 * std::fabs(lhs)) << m.name << " " << m.ncomp;
  }
}

// Potentials at a point Q of every vector of a list (Z = 1, point probe).
std::vector<double> potentials(const pair_list& pl, int vectors, const double* Q) {
  std::vector<double> v(vectors);
  kern_point_charge_potential(pl.list, pl.count, Q, 0.0, 1.0, vectors, v.data());
  return v;
}

// The derivative members against central differences of the lower members, through the
// potential of their vectors at a point: grad from plain, hess from grad, comp_grad from comp
// (two components), comp_hess from comp_grad; the values of the gradient members sum to zero
// over A and B for each axis.
TEST(PairTransforms, CentreDerivativesAgainstFiniteDifferences) {
  std::mt19937 rng(43);
  atoms2 s = make_atoms(rng);
  const double Q[3] = {0.6, 1.9, -0.8};
  const std::size_t nAB = std::size_t(s.A.functions()) * s.B.functions();
  // kind 0: plain -> grad -> hess; kind 1: comp (2) -> comp_grad -> comp_hess.
  for (int kind = 0; kind < 2; ++kind) {
    const auto D = random_vector(rng, nAB * (kind ? 2 : 1));
    // Expansion of order `order` (0 value, 1 first, 2 second derivatives) at the current
    // positions: potentials of its blocks.
    auto run = [&](int order, double* values) {
      const int blocks = order == 0 ? 1 : order == 1 ? 6 : 21;
      pair_list pl(s.A, s.B, 4, blocks, false);
      const double *A = s.A.position(), *B = s.B.position();
      const basis_atom_block &a = s.A.block(), &b = s.B.block();
      if (kind == 0) {
        if (order == 0)
          pair_hermite_from_density(pl.list, pl.count, values, A, B, a, b, D.data(), 1);
        if (order == 1)
          pair_hermite_from_density_grad(pl.list, pl.count, values, A, B, a, b, D.data(), 1);
        if (order == 2) pair_hermite_from_density_hess(pl.list, pl.count, A, B, a, b, D.data(), 1);
      } else {
        if (order == 0)
          pair_hermite_from_density_comp(pl.list, pl.count, values, A, B, a, b, D.data(), 2, 1);
        if (order == 1)
          pair_hermite_from_density_comp_grad(pl.list, pl.count, values, A, B, a, b, D.data(), 1);
        if (order == 2)
          pair_hermite_from_density_comp_hess(pl.list, pl.count, values, A, B, a, b, D.data(), 1);
      }
      return potentials(pl, blocks, Q);
    };
    double gvalues[6] = {};
    const auto g = run(1, gvalues);
    for (int axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(gvalues[axis] + gvalues[3 + axis], 0.0, 1e-13) << kind;
    const auto H = run(2, nullptr);
    const double h = 1e-4;
    // Coordinates 0..5: A x, y, z, B x, y, z; hess blocks in the order of hermite_assemble_hess.
    auto hess_block = [](int r, int c) { // r, c coordinates, derivative d2/dr dc
      if (r < 3 && c < 3) {
        const int i = std::max(r, c), j = std::min(r, c);
        const int pos[3][3] = {{0, -1, -1}, {1, 2, -1}, {3, 4, 5}};
        return pos[i][j];
      }
      if (r >= 3 && c >= 3) {
        const int i = std::max(r, c) - 3, j = std::min(r, c) - 3;
        const int pos[3][3] = {{0, -1, -1}, {1, 2, -1}, {3, 4, 5}};
        return 6 + pos[i][j];
      }
      const int bi = std::max(r, c) - 3, ai = std::min(r, c);
      return 12 + 3 * bi + ai;
    };
    for (int coord = 0; coord < 6; ++coord) {
      atom_basis& moved = coord < 3 ? s.A : s.B;
      double& x = moved.position()[coord % 3];
      const double keep = x;
      x = keep + h;
      const auto v_up = run(0, nullptr);
      const auto g_up = run(1, nullptr);
      x = keep - h;
      const auto v_down = run(0, nullptr);
      const auto g_down = run(1, nullptr);
      x = keep;
      EXPECT_NEAR(g[coord], (v_up[0] - v_down[0]) / (2 * h), 1e-7) << kind << " grad " << coord;
      for (int c = 0; c < 6; ++c)
        EXPECT_NEAR(H[hess_block(coord, c)], (g_up[c] - g_down[c]) / (2 * h), 2e-6)
            << kind << " hess " << coord << " " << c;
    }
  }
}

// Derivatives of the matrix elements of a fixed potential (point charges) with respect to the
// centres of the functions, against finite differences of the matrix.
TEST(PairTransforms, MatrixDerivativesAgainstFiniteDifferences) {
  std::mt19937 rng(44);
  atoms2 s = make_atoms(rng);
  const double C[6] = {0.5, -1.5, 0.2, -0.3, 0.8, 1.7}, g[2] = {0, 0}, Z[2] = {3, 1};
  const std::size_t nAB = std::size_t(s.A.functions()) * s.B.functions();
  auto matrix = [&]() {
    pair_list pl(s.A, s.B, 0, 1, true);
    kern_nuclear_attraction(pl.list, C, g, Z, pl.count, 1, true);
    kern_nuclear_attraction(pl.list, C + 3, g + 1, Z + 1, pl.count, 1, false);
    std::vector<double> M(nAB);
    pair_hermite_to_matrix(pl.list, pl.count, nullptr, s.A.position(), s.B.position(), s.A.block(),
                           s.B.block(), M.data(), 1);
    return M;
  };
  std::vector<double> G(6 * nAB);
  {
    pair_list pl(s.A, s.B, 1, 1, true);
    kern_nuclear_attraction(pl.list, C, g, Z, pl.count, 1, true);
    kern_nuclear_attraction(pl.list, C + 3, g + 1, Z + 1, pl.count, 1, false);
    pair_hermite_to_matrix_grad(pl.list, pl.count, s.A.position(), s.B.position(), s.A.block(),
                                s.B.block(), G.data(), 1);
  }
  const double h = 1e-5;
  for (int coord = 0; coord < 6; ++coord) {
    double& x = (coord < 3 ? s.A : s.B).position()[coord % 3];
    const double keep = x;
    x = keep + h;
    const auto up = matrix();
    x = keep - h;
    const auto down = matrix();
    x = keep;
    for (std::size_t i = 0; i < nAB; ++i)
      EXPECT_NEAR(G[coord * nAB + i], (up[i] - down[i]) / (2 * h), 1e-7) << coord << " " << i;
  }
}

// The magnetic members: _c with the overlap's potential is the difference of mixed second
// derivatives of the overlap, d2S/dA_y dB_z - d2S/dA_z dB_y (x) and so on; _b vanishes for one
// centre; only the records' shell pairs reach the output.
TEST(PairTransforms, MagneticMembersAndUntouchedShellPairs) {
  std::mt19937 rng(45);
  atoms2 s = make_atoms(rng);
  const std::size_t nAB = std::size_t(s.A.functions()) * s.B.functions();
  auto overlap = [&]() {
    pair_list pl(s.A, s.B, 0, 1, true);
    std::vector<double> S(nAB);
    const double one = 1.0;
    pair_hermite_to_matrix(pl.list, pl.count, &one, s.A.position(), s.B.position(), s.A.block(),
                           s.B.block(), S.data(), 1);
    return S;
  };
  std::vector<double> cross(3 * nAB);
  {
    pair_list pl(s.A, s.B, 2, 1, true);
    for (int r = 0; r < pl.count; ++r) pl.list[r].herm2[0] = pl.list[r].K * inv_two_pi;
    pair_hermite_to_matrix_c(pl.list, pl.count, s.A.position(), s.B.position(), s.A.block(),
                             s.B.block(), cross.data(), 1);
  }
  const double h = 1e-4;
  auto mixed = [&](int ia, int jb) { // d2S / dA_ia dB_jb
    double &x = s.A.position()[ia], &y = s.B.position()[jb];
    const double kx = x, ky = y;
    std::vector<double> out(nAB, 0.0);
    for (int sx : {1, -1})
      for (int sy : {1, -1}) {
        x = kx + sx * h, y = ky + sy * h;
        const auto S = overlap();
        for (std::size_t i = 0; i < nAB; ++i) out[i] += sx * sy * S[i] / (4 * h * h);
      }
    x = kx, y = ky;
    return out;
  };
  const int yz[3][2] = {{1, 2}, {2, 0}, {0, 1}};
  for (int c = 0; c < 3; ++c) {
    const auto p = mixed(yz[c][0], yz[c][1]), q = mixed(yz[c][1], yz[c][0]);
    for (std::size_t i = 0; i < nAB; ++i)
      EXPECT_NEAR(cross[c * nAB + i], p[i] - q[i], 2e-6) << c << " " << i;
  }
  // _b: (B - A) x r vanishes when the two atoms share a centre.
  atom_basis& B = s.B;
  for (int k = 0; k < 3; ++k) B.position()[k] = s.A.position()[k];
  pair_list same(s.A, B, 1, 1, true);
  for (int r = 0; r < same.count; ++r)
    for (int k = 0; k < packed_count(same.list[r].L); ++k) same.list[r].herm2[k] = 0.3 + 0.1 * k;
  std::vector<double> field(3 * nAB, 1.0);
  pair_hermite_to_matrix_b(same.list, same.count, s.A.position(), B.position(), s.A.block(),
                           B.block(), field.data(), 1);
  EXPECT_EQ(max_abs(field), 0.0);
  // A list of the first record only: shell pairs without its primitives stay exactly zero.
  std::vector<double> M(nAB, 1.0);
  pair_hermite_to_matrix(same.list, 1, nullptr, s.A.position(), B.position(), s.A.block(),
                         B.block(), M.data(), 1);
  const basis_atom_block &a = s.A.block(), &b = B.block();
  const int pa = same.list[0].prim_a, pb = same.list[0].prim_b;
  for (int sb = 0; sb < b.nc; ++sb)
    for (int sa = 0; sa < a.nc; ++sa) {
      const bool used = a.coef[0][pa * a.nc + sa] != 0 && b.coef[0][pb * b.nc + sb] != 0;
      if (used) continue;
      for (int j = b.shell_first[sb]; j < b.shell_first[sb + 1]; ++j)
        for (int i = a.shell_first[sa]; i < a.shell_first[sa + 1]; ++i)
          EXPECT_EQ(M[i + std::size_t(a.nf) * j], 0.0);
    }
}

} // namespace
} // namespace molvane
