// The NDDO matrix elements: every gradient entry point against central differences of its
// contracted scalar, the scale factor, the exponent rule, and the edge cases of the model.
#include "semiempirical/nddo/nddo_attraction.h"
#include "semiempirical/nddo/nddo_core.h"
#include "semiempirical/nddo/nddo_eri.h"
#include "semiempirical/nddo/nddo_one_electron.h"
#include "tests/semiempirical/nddo_test_support.h"

namespace molvane {
namespace {

using namespace testing;
using nddo_matrices_test = store_test;

// C, H, O, Ti, C (bohr): every element of the fixture, two carbons so that the scale factor of
// carbon's cw meets itself across atoms.
nddo_test_molecule five_atoms(const std::vector<nddo_element_record>& data) {
  return nddo_test_molecule(
      data, {6, 1, 8, 22, 6},
      {0.0, 0.0, 0.0, 1.2, 1.5, -0.3, -1.1, 0.4, 2.1, 0.9, -2.3, 0.8, -2.0, -1.0, -1.3});
}

using packed_builder = std::function<void(double*, const nddo_molecule&)>;
using grad_entry = std::function<void(const double*, double*, const nddo_molecule&)>;

// One-electron and core-attraction entries: the scalar sum over the square of X M(R).
TEST_F(nddo_matrices_test, OneElectronGradients) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  nddo_test_molecule mol = five_atoms(data);
  nddo_test_molecule monopole = mol;
  for (auto& r : monopole.records) r.model[2] = 0;
  nddo_test_molecule bare_ti = mol; // titanium without its core shells
  std::fill(bare_ti.records[3].nc, bare_ti.records[3].nc + 4, 0);
  bare_ti.records[3].ncf = 0;
  const int n = mol.nf();
  const std::vector<double> X = random_packed(n, 7);
  struct entry {
    const char* name;
    packed_builder build;
    grad_entry grad;
    const nddo_test_molecule* m;
  } entries[] = {
      {"overlap", [](double* M, const nddo_molecule& v) { nddo_overlap(M, v); }, nddo_overlap_grad,
       &mol},
      {"kinetic", [](double* M, const nddo_molecule& v) { nddo_kinetic(M, 0, v); },
       nddo_kinetic_grad, &mol},
      {"resonance", [](double* M, const nddo_molecule& v) { nddo_resonance(M, 1, v); },
       nddo_resonance_grad, &mol},
      {"projector", [](double* M, const nddo_molecule& v) { nddo_core_projector(M, 0, v); },
       nddo_core_projector_grad, &mol},
      {"projector, titanium without cores",
       [](double* M, const nddo_molecule& v) { nddo_core_projector(M, 0, v); },
       nddo_core_projector_grad, &bare_ti},
      {"projector own cores out",
       [](double* M, const nddo_molecule& v) { nddo_core_projector(M, 1, v); },
       nddo_core_projector_grad, &mol},
      {"attraction 2c", [](double* M, const nddo_molecule& v) { nddo_core_attraction2c(M, 1, v); },
       nddo_core_attraction2c_grad, &mol},
      {"attraction 2c monopole",
       [](double* M, const nddo_molecule& v) { nddo_core_attraction2c(M, 1, v); },
       nddo_core_attraction2c_grad, &monopole},
      {"attraction 3c", [](double* M, const nddo_molecule& v) { nddo_core_attraction3c(M, 1, v); },
       nddo_core_attraction3c_grad, &mol},
  };
  for (const entry& e : entries) {
    auto f = [&](const std::vector<double>& at) {
      std::vector<double> M(n * (n + 1) / 2, 0.0);
      e.build(M.data(), e.m->view(at));
      return full_dot(X, M, n);
    };
    auto g = [&](const std::vector<double>& at, double* grad) {
      e.grad(X.data(), grad, e.m->view(at));
    };
    EXPECT_LT(gradient_error(e.m->xyz, f, g), 1e-8) << e.name;
  }
}

// The three extents of two-electron integrals: the scalar of each layout's contraction.
TEST_F(nddo_matrices_test, TwoElectronGradients) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  const nddo_test_molecule mol = five_atoms(data);
  nddo_test_molecule monopole = mol;
  for (auto& r : monopole.records) r.model[2] = 0;
  const int nff = nddo_pair_count(mol.view());
  // (AA|BB): the plain dot product of the stored values.
  for (const nddo_test_molecule* m : std::array<const nddo_test_molecule*, 2>{&mol, &monopole}) {
    const auto gamma = random_values(std::size_t(nff) * (nff + 1) / 2, 3);
    auto f = [&](const std::vector<double>& at) {
      std::vector<double> V(gamma.size());
      nddo_pair_eri2c(V.data(), m->view(at));
      return dot_product(gamma, V);
    };
    auto g = [&](const std::vector<double>& at, double* grad) {
      nddo_pair_eri2c_grad(gamma.data(), grad, m->view(at));
    };
    EXPECT_LT(gradient_error(m->xyz, f, g), 1e-8) << "pair eri " << (m == &monopole);
  }
  // Full and ket-one-centre: four light atoms, and titanium with carbon for the d shells (the
  // full array of all five atoms takes seconds).
  const nddo_test_molecule light(data, {6, 1, 8, 6},
                                 {0.0, 0.0, 0.0, 1.2, 1.5, -0.3, -1.1, 0.4, 2.1, -2.0, -1.0, -1.3});
  const nddo_test_molecule heavy(data, {22, 6}, {0.9, -2.3, 0.8, -0.4, 0.3, 0.5});
  for (const nddo_test_molecule* pm : std::array<const nddo_test_molecule*, 2>{&light, &heavy}) {
    const nddo_test_molecule& m = *pm;
    const int n = m.nf();
    const std::int64_t nh = n * (n + 1) / 2;
    const int nff = nddo_pair_count(m.view());
    // Full: every ordered quadruple of functions.
    {
      const auto gamma = random_values(std::size_t(nh) * (nh + 1) / 2, 4);
      auto f = [&](const std::vector<double>& at) {
        std::vector<double> V(gamma.size());
        nddo_eri_full(V.data(), m.view(at));
        double s = 0;
        for (int p = 0; p < n; ++p)
          for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
              for (int t = 0; t < n; ++t) {
                const auto k = nddo_pair(nddo_pair(p, q), nddo_pair(r, t));
                s += gamma[k] * V[k];
              }
        return s;
      };
      auto g = [&](const std::vector<double>& at, double* grad) {
        nddo_eri_full_grad(gamma.data(), grad, m.view(at));
      };
      EXPECT_LT(gradient_error(m.xyz, f, g), 1e-8) << "full";
    }
    // Ket on one centre: ordered bra pairs, ordered ket pairs of every atom.
    {
      const auto gamma = random_values(std::size_t(nh) * nff, 5);
      const std::vector<int> first = nddo_first_functions(m.view());
      auto f = [&](const std::vector<double>& at) {
        std::vector<double> V(gamma.size());
        nddo_eri_ket_onecentre(V.data(), m.view(at));
        double s = 0;
        int offset = 0;
        for (int K = 0; K < m.view().atoms; ++K) {
          const int nk = first[K + 1] - first[K];
          for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q)
              for (int r = 0; r < nk; ++r)
                for (int t = 0; t < nk; ++t) {
                  const auto k = nddo_pair(p, q) + nh * (offset + nddo_pair(r, t));
                  s += gamma[k] * V[k];
                }
          offset += nk * (nk + 1) / 2;
        }
        return s;
      };
      auto g = [&](const std::vector<double>& at, double* grad) {
        nddo_eri_ket_onecentre_grad(gamma.data(), grad, m.view(at));
      };
      EXPECT_LT(gradient_error(m.xyz, f, g), 1e-8) << "ket one-centre";
    }
  }
}

// Core-core energy with and without the screening term and a field, and its gradient.
TEST_F(nddo_matrices_test, CoreGradient) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  nddo_test_molecule plain = five_atoms(data);
  nddo_test_molecule screened = plain;
  screened.records[0].model[1] = 0;
  const double field[3] = {0.01, -0.02, 0.03};
  for (const nddo_test_molecule* m : std::array<const nddo_test_molecule*, 2>{&plain, &screened})
    for (const double* F : {static_cast<const double*>(nullptr), field}) {
      auto f = [&](const std::vector<double>& at) { return nddo_core_energy(F, m->view(at)); };
      auto g = [&](const std::vector<double>& at, double* grad) {
        double moments[9];
        nddo_core_gradient_moments(grad, moments, F, m->view(at));
      };
      EXPECT_LT(gradient_error(m->xyz, f, g), 1e-8) << (m == &screened) << " " << (F != nullptr);
    }
}

// S and its gradient for four atoms, against differences; S = 1 and a zero gradient with cw = 0.
TEST_F(nddo_matrices_test, ScaleFactor) {
  if (!mp_master()) return;
  const double cw[4] = {0.4, 0.3, 0.5, 0.2}, bw[4] = {1.5, 1.1, 0.9, 1.3};
  std::vector<double> xyz = {0.0, 0.0, 0.0, 1.2, 0.4, -0.3, -0.8, 1.1, 0.6, 0.5, -1.4, 0.9};
  auto scale = [&](const std::vector<double>& at, double* grad) {
    const double* p[4] = {&at[0], &at[3], &at[6], &at[9]};
    double g[12];
    const double S = nddo_eri_scale(grad ? grad : g, p, cw, bw);
    return S;
  };
  auto f = [&](const std::vector<double>& at) { return scale(at, nullptr); };
  auto g = [&](const std::vector<double>& at, double* grad) {
    double local[12];
    scale(at, local);
    for (int c = 0; c < 12; ++c) grad[c] += local[c];
  };
  EXPECT_LT(gradient_error(xyz, f, g, 1e-5), 1e-8);
  // Every atom apart: a reference from the formula; all four at one atom: 1 - sum / (bw+bw)^5.
  double expected = 1;
  for (int x = 0; x < 2; ++x)
    for (int y = 2; y < 4; ++y) {
      double r2 = 0;
      for (int k = 0; k < 3; ++k) r2 += std::pow(xyz[3 * x + k] - xyz[3 * y + k], 2);
      expected -= cw[x] * cw[y] / std::sqrt(std::pow(bw[x] + bw[y], 10) + std::pow(r2, 5));
    }
  EXPECT_NEAR(f(xyz), expected, 1e-15);
  const double* one[4] = {&xyz[0], &xyz[0], &xyz[0], &xyz[0]};
  double grad[12];
  double same = 1;
  for (int x = 0; x < 2; ++x)
    for (int y = 2; y < 4; ++y) same -= cw[x] * cw[y] / std::pow(bw[x] + bw[y], 5);
  EXPECT_NEAR(nddo_eri_scale(grad, one, cw, bw), same, 1e-15);
  const double none[4] = {0, 0, 0, 0};
  const double* p[4] = {&xyz[0], &xyz[3], &xyz[6], &xyz[9]};
  EXPECT_EQ(nddo_eri_scale(grad, p, none, bw), 1.0);
  for (double x : grad) EXPECT_EQ(x, 0.0);
}

} // namespace
} // namespace molvane
