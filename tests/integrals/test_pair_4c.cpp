// The four-component pair-density expansions and matrix elements: against the five-component real
// members through the spinor transforms of each shell pair, zero small components, adjointness of
// the two directions and the centre derivatives against finite differences.
#include "fit_test_support.h"
#include "integrals/kernels/kern_charges.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/pair_expand.h"
#include "integrals/kernels/pair_matrix.h"
#include "integrals/kernels/spinor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace molvane {
namespace {

using namespace fit_test;
using cvec = std::vector<std::complex<double>>;

// The test atoms have set 3 = set 1 and set 4 = set 2, so a four-component member equals the
// real five-component member on the spinor transforms of the shell-pair blocks.
struct atoms2 {
  atom_basis A, B;
};

atoms2 make_atoms(std::mt19937& rng) {
  return {random_atom(rng, {0, 1, 2}, 3, random_position(rng, 2.0)),
          random_atom(rng, {1, 0, 2}, 2, random_position(rng, 2.0))};
}

// Calls f(sA, sB, lA, lB, fA, fB) for every shell pair (fX the first spherical function).
template <class F> void for_shell_pairs(const atom_basis& A, const atom_basis& B, F&& f) {
  const basis_atom_block &a = A.block(), &b = B.block();
  for (int sB = 0; sB < b.nc; ++sB)
    for (int sA = 0; sA < a.nc; ++sA)
      f(a.shell_l[sA], b.shell_l[sB], a.shell_first[sA], b.shell_first[sB]);
}

// The four sub-blocks (j-, j-), (j+, j-), (j-, j+), (j+, j+) of shell pair (fA, fB) of a complex
// 2nA x 2nB matrix, copied out (get) or back (put).
struct sub_blocks {
  cvec s[4];
  int lA, lB;
  sub_blocks(int la, int lb) : lA(la), lB(lb) {
    for (int k = 0; k < 4; ++k) s[k].assign(rows(k) * cols(k), 0.0);
  }
  int rows(int k) const { return k % 2 ? 2 * lA + 2 : 2 * lA; }
  int cols(int k) const { return k / 2 ? 2 * lB + 2 : 2 * lB; }
  void get(const std::complex<double>* W, int nA2, int fA, int fB) {
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < cols(k); ++c)
        for (int r = 0; r < rows(k); ++r)
          s[k][r + rows(k) * c] = W[2 * fA + (k % 2 ? 2 * lA : 0) + r +
                                    std::size_t(nA2) * (2 * fB + (k / 2 ? 2 * lB : 0) + c)];
  }
  void put(std::complex<double>* W, int nA2, int fA, int fB) const {
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < cols(k); ++c)
        for (int r = 0; r < rows(k); ++r)
          W[2 * fA + (k % 2 ? 2 * lA : 0) + r +
            std::size_t(nA2) * (2 * fB + (k / 2 ? 2 * lB : 0) + c)] = s[k][r + rows(k) * c];
  }
};

cvec random_complex(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<double> u(-1, 1);
  cvec x(n);
  for (auto& z : x) z = {u(rng), u(rng)};
  return x;
}

// The five real components (nA x nB each) of a four-component density: the scalar part of the
// large matrix, then the scalar, z, x, y parts of the small one, per shell pair.
std::vector<double> real_components(const atom_basis& A, const atom_basis& B, const cvec& D) {
  const int nA = A.functions(), nB = B.functions();
  const std::size_t NN = std::size_t(nA) * nB;
  std::vector<double> out(5 * NN);
  for_shell_pairs(A, B, [&](int lA, int lB, int fA, int fB) {
    const int na = 2 * lA + 1, nb = 2 * lB + 1;
    std::vector<double> M(5 * na * nb);
    sub_blocks L(lA, lB), S(lA, lB);
    L.get(D.data(), 2 * nA, fA, fB);
    S.get(D.data() + 4 * NN, 2 * nA, fA, fB);
    spinor_pair_transform(L.s[0].data(), L.s[1].data(), L.s[2].data(), L.s[3].data(), M.data(), lA,
                          lB, -1);
    spinor_pair_transform(S.s[0].data(), S.s[1].data(), S.s[2].data(), S.s[3].data(),
                          M.data() + na * nb, lA, lB, -1);
    spinor_pair_transform_spin(S.s[0].data(), S.s[1].data(), S.s[2].data(), S.s[3].data(),
                               M.data() + 2 * na * nb, M.data() + 3 * na * nb,
                               M.data() + 4 * na * nb, lA, lB, -1);
    for (int c = 0; c < 5; ++c)
      for (int j = 0; j < nb; ++j)
        for (int i = 0; i < na; ++i)
          out[c * NN + fA + i + std::size_t(nA) * (fB + j)] = M[c * na * nb + i + na * j];
  });
  return out;
}

std::vector<double> record_vectors(const prim_pair_record* list, int count, int per) {
  std::vector<double> out;
  for (int r = 0; r < count; ++r)
    out.insert(out.end(), list[r].herm, list[r].herm + std::size_t(per) * packed_count(list[r].L));
  return out;
}

TEST(PairFourComponent, DensityAgainstFiveRealComponentsAndZeroSmallComponents) {
  std::mt19937 rng(301);
  atoms2 s = make_atoms(rng);
  const int nA = s.A.functions(), nB = s.B.functions();
  const std::size_t NN = std::size_t(nA) * nB;
  const double *A = s.A.position(), *B = s.B.position();
  const basis_atom_block &a = s.A.block(), &b = s.B.block();
  const int nvec = 2;
  const cvec D = random_complex(rng, 8 * NN * nvec);
  std::vector<double> real(5 * NN * nvec);
  for (int v = 0; v < nvec; ++v) {
    const cvec Dv(D.begin() + 8 * NN * v, D.begin() + 8 * NN * (v + 1));
    const auto r = real_components(s.A, s.B, Dv);
    std::copy(r.begin(), r.end(), real.begin() + 5 * NN * v);
  }
  pair_list p4(s.A, s.B, 2, nvec, false), p5(s.A, s.B, 2, nvec, false);
  pair_hermite_from_density_4c(p4.list, p4.count, A, B, a, b, D.data(), nvec);
  pair_hermite_from_density_comp(p5.list, p5.count, nullptr, A, B, a, b, real.data(), 5, nvec);
  const auto v4 = record_vectors(p4.list, p4.count, nvec),
             v5 = record_vectors(p5.list, p5.count, nvec);
  ASSERT_EQ(v4.size(), v5.size());
  EXPECT_GT(max_abs(v4), 0.0);
  double diff = 0;
  for (std::size_t i = 0; i < v4.size(); ++i) diff = std::max(diff, std::fabs(v4[i] - v5[i]));
  EXPECT_LT(diff, 1e-13 * max_abs(v5));

  // A real density as its spinor form with zero small components gives twice the real expansion.
  const auto Dr = random_vector(rng, NN);
  cvec W(8 * NN, 0.0);
  for_shell_pairs(s.A, s.B, [&](int lA, int lB, int fA, int fB) {
    const int na = 2 * lA + 1;
    std::vector<double> M(na * (2 * lB + 1));
    for (int j = 0; j < 2 * lB + 1; ++j)
      for (int i = 0; i < na; ++i) M[i + na * j] = Dr[fA + i + std::size_t(nA) * (fB + j)];
    sub_blocks L(lA, lB);
    spinor_pair_transform(L.s[0].data(), L.s[1].data(), L.s[2].data(), L.s[3].data(), M.data(), lA,
                          lB, 1);
    L.put(W.data(), 2 * nA, fA, fB);
  });
  pair_list q4(s.A, s.B, 2, 1, false), q1(s.A, s.B, 2, 1, false);
  pair_hermite_from_density_4c(q4.list, q4.count, A, B, a, b, W.data(), 1);
  pair_hermite_from_density(q1.list, q1.count, nullptr, A, B, a, b, Dr.data(), 1);
  const auto w4 = record_vectors(q4.list, q4.count, 1), w1 = record_vectors(q1.list, q1.count, 1);
  double d1 = 0;
  for (std::size_t i = 0; i < w4.size(); ++i) d1 = std::max(d1, std::fabs(w4[i] - 2 * w1[i]));
  EXPECT_GT(max_abs(w1), 0.0);
  EXPECT_LT(d1, 1e-13 * max_abs(w1));
}

// pair_hermite_to_matrix_4c equals the spinor forms of the five-component real matrices, and
// sum over records <from_4c(D), y> = Re sum conj(D) to_4c(y).
TEST(PairFourComponent, MatrixAgainstFiveComponentsAndAdjointness) {
  std::mt19937 rng(302);
  atoms2 s = make_atoms(rng);
  const int nA = s.A.functions(), nB = s.B.functions();
  const std::size_t NN = std::size_t(nA) * nB;
  const double *A = s.A.position(), *B = s.B.position();
  const basis_atom_block &a = s.A.block(), &b = s.B.block();
  pair_list pot(s.A, s.B, 2, 1, true);
  std::vector<double> y;
  for (int r = 0; r < pot.count; ++r) {
    const int n = packed_count(pot.list[r].L);
    const auto x = random_vector(rng, n);
    std::copy(x.begin(), x.end(), pot.list[r].herm2);
    y.insert(y.end(), x.begin(), x.end());
  }
  // The output is cleared at entry, the small-component matrix included.
  cvec M4(8 * NN, {7.0, -3.0});
  std::vector<double> M5(5 * NN);
  pair_hermite_to_matrix_4c(pot.list, pot.count, A, B, a, b, M4.data(), 1);
  pair_hermite_to_matrix_comp(pot.list, pot.count, nullptr, A, B, a, b, M5.data(), 5, 1);
  cvec expect(8 * NN, 0.0);
  for_shell_pairs(s.A, s.B, [&](int lA, int lB, int fA, int fB) {
    const int na = 2 * lA + 1, nb = 2 * lB + 1;
    std::vector<double> M(5 * na * nb);
    for (int c = 0; c < 5; ++c)
      for (int j = 0; j < nb; ++j)
        for (int i = 0; i < na; ++i)
          M[c * na * nb + i + na * j] = M5[c * NN + fA + i + std::size_t(nA) * (fB + j)];
    sub_blocks L(lA, lB), S(lA, lB);
    spinor_pair_transform(L.s[0].data(), L.s[1].data(), L.s[2].data(), L.s[3].data(), M.data(), lA,
                          lB, 1);
    spinor_pair_transform(S.s[0].data(), S.s[1].data(), S.s[2].data(), S.s[3].data(),
                          M.data() + na * nb, lA, lB, 1);
    spinor_pair_transform_spin(S.s[0].data(), S.s[1].data(), S.s[2].data(), S.s[3].data(),
                               M.data() + 2 * na * nb, M.data() + 3 * na * nb,
                               M.data() + 4 * na * nb, lA, lB, 1);
    L.put(expect.data(), 2 * nA, fA, fB);
    S.put(expect.data() + 4 * NN, 2 * nA, fA, fB);
  });
  double diff = 0, big = 0;
  for (std::size_t i = 0; i < M4.size(); ++i) {
    diff = std::max(diff, std::abs(M4[i] - expect[i]));
    big = std::max(big, std::abs(expect[i]));
  }
  EXPECT_GT(big, 0.0);
  EXPECT_LT(diff, 1e-13 * big);

  const cvec D = random_complex(rng, 8 * NN);
  pair_list dens(s.A, s.B, 2, 1, false);
  pair_hermite_from_density_4c(dens.list, dens.count, A, B, a, b, D.data(), 1);
  ASSERT_EQ(dens.count, pot.count);
  const auto x = record_vectors(dens.list, dens.count, 1);
  double lhs = 0, rhs = 0;
  for (std::size_t i = 0; i < x.size(); ++i) lhs += x[i] * y[i];
  for (std::size_t i = 0; i < D.size(); ++i) rhs += (std::conj(D[i]) * M4[i]).real();
  EXPECT_NEAR(lhs, rhs, 1e-12 * std::max(1.0, std::fabs(rhs)));
}

// pair_hermite_from_density_4c_grad against central differences of the four-component member,
// through the potentials of the record vectors at a point.
TEST(PairFourComponent, CentreDerivativesAgainstFiniteDifferences) {
  std::mt19937 rng(303);
  atoms2 s = make_atoms(rng);
  const std::size_t NN = std::size_t(s.A.functions()) * s.B.functions();
  const cvec D = random_complex(rng, 8 * NN);
  const double Q[3] = {0.9, -1.4, 0.6};
  auto run = [&](bool grad) {
    const int blocks = grad ? 6 : 1;
    pair_list pl(s.A, s.B, 3, blocks, false);
    const double *A = s.A.position(), *B = s.B.position();
    if (grad)
      pair_hermite_from_density_4c_grad(pl.list, pl.count, A, B, s.A.block(), s.B.block(), D.data(),
                                        1);
    else
      pair_hermite_from_density_4c(pl.list, pl.count, A, B, s.A.block(), s.B.block(), D.data(), 1);
    std::vector<double> out(blocks);
    kern_point_charge_potential(pl.list, pl.count, Q, 0.0, 1.0, blocks, out.data());
    return out;
  };
  const auto g = run(true);
  const double h = 1e-4;
  for (int coord = 0; coord < 6; ++coord) {
    double& x = (coord < 3 ? s.A : s.B).position()[coord % 3];
    const double keep = x;
    x = keep + h;
    const double up = run(false)[0];
    x = keep - h;
    const double dn = run(false)[0];
    x = keep;
    EXPECT_NEAR(g[coord], (up - dn) / (2 * h), 1e-7) << coord;
  }
}

} // namespace
} // namespace molvane
