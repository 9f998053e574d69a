// TDDFT excitation energies on the converged Kohn-Sham SCF of water: the trial densities and
// products against plain loops; the Davidson energies against the eigenvalues of the dense
// squared-energy matrix built column by column from the kernel (every pair a start vector in
// the minimal basis, iterations in def2-SVP), with the transition moments of its eigenvectors;
// unrestricted excitations of the closed shell are the singlets and the triplets; the
// configuration lists and the report. On 1 and 3 processes.
#include "linalg/eigen.h"
#include "linalg/storage.h"
#include "properties/resp_kernel.h"
#include "properties/tddft.h"
#include "properties/tddft_report.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/properties/response_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class Tddft : public ConvergedKohnSham {
protected:
  // Node 0: orbitals and energies of the SCF (beta = alpha for a closed shell).
  void load_orbitals() {
    if (!mp_master()) return;
    ca_ = read_doubles("Ca", i64{n_} * n_);
    ea_ = read_doubles("ea", n_);
    cb_ = closed_ ? ca_ : read_doubles("Cb", i64{n_} * n_);
    eb_ = closed_ ? ea_ : read_doubles("eb", n_);
  }
  // A closed shell treated as unrestricted: the beta orbitals and fitted density are copies.
  void beta_from_alpha() {
    if (!mp_master()) return;
    write_doubles("Cb", read_doubles("Ca", i64{n_} * n_));
    write_doubles("eb", read_doubles("ea", n_));
    write_doubles("db", read_doubles("da", nf_));
  }
  i64 length(bool restricted) const {
    return i64{n_ - na_} * na_ + (restricted ? 0 : i64{n_ - nb_} * nb_);
  }
  // Node 0: the products of the `count` vectors of length l in `v` (the operator applied by
  // densities, kernel and products in batches of ten).
  vec apply(const vec& v, int count, bool restricted) {
    const i64 l = length(restricted);
    const int batch = 10;
    if (mp_master()) {
      write_doubles("t.V", v);
      dic_alloc("t.P", 8 * count * l);
      for (const char* name : {"t.Xa", "t.Xb", "t.Ya", "t.Yb"}) dic_alloc(name, 8 * batch * m_);
    }
    resp_kernel_records r;
    r.out_a = "t.Ya", r.out_b = "t.Yb", r.trial_a = "t.Xa", r.trial_b = "t.Xb";
    node0_output([&] {
      for (int f = 0; f < count; f += batch) {
        const int k = std::min(batch, count - f);
        tddft_trial_densities("t.Xa", "t.Xb", {}, "t.V", n_, na_, nb_, restricted, f, k);
        resp_kernel_fit(r, functional_, 1e-12, 0, restricted ? 1 : 0, k, 1);
        tddft_products("t.Ya", "t.Yb", {}, "t.P", "t.V", n_, na_, nb_, restricted, f, k);
      }
    });
    vec p;
    if (mp_master()) {
      p = read_doubles("t.P");
      for (const char* name : {"t.Yb", "t.Ya", "t.Xb", "t.Xa", "t.P", "t.V"}) dic_free(name);
    }
    return p;
  }
  // The TDDFT driver with n states; energies and moments on node 0; what node 0 printed.
  std::string run(int n, bool restricted, vec& omega, vec& moments, double convergence = 1e-8,
                  int followed = 1, int iterations = 16) {
    tddft_settings s;
    s.functional = functional_;
    s.escf = escf_;
    s.threshold = 1e-12;
    s.na = na_, s.nb = nb_, s.nbasis = n_, s.nfit = nf_;
    s.nstates = n, s.followed = followed, s.restrict = restricted ? 1 : 0;
    s.iterations = iterations, s.convergence = convergence;
    omega.assign(n, 0.0);
    moments.assign(3 * n, 0.0);
    s.energies = omega, s.moments = moments;
    double followed_energy = 0;
    const std::string out = node0_output([&] { followed_energy = tddft_run(s); });
    if (mp_master()) {
      EXPECT_EQ(followed_energy, omega[followed - 1]);
      EXPECT_EQ(dic_exists("td.XI") + dic_exists("td.X"), 0) << "no td. record is left";
    }
    return out;
  }
  vec ca_, cb_, ea_, eb_;
};

// Ascending eigenvalues (and vectors, column k at k l) of the symmetric part of the l x l
// matrix whose column q is p[q l ...].
vec symmetric_eigenvalues(const vec& p, i64 l, vec* vectors = nullptr,
                          double* asymmetry = nullptr) {
  vec packed(packed_size(l)), v(l * l), e(l);
  double largest = 0, worst = 0;
  for (i64 r = 0; r < l; ++r)
    for (i64 c = 0; c <= r; ++c) {
      packed[packed_slot(r, c)] = 0.5 * (p[c * l + r] + p[r * l + c]);
      worst = std::max(worst, std::abs(p[c * l + r] - p[r * l + c]));
      largest = std::max(largest, std::abs(p[c * l + r]));
    }
  eigen_serial(packed.data(), v.data(), e.data(), static_cast<int>(l));
  if (vectors != nullptr) *vectors = v;
  if (asymmetry != nullptr) *asymmetry = worst / largest;
  return e;
}

vec unit_vectors(i64 l) {
  vec v(l * l, 0.0);
  for (i64 q = 0; q < l; ++q) v[q * l + q] = 1.0;
  return v;
}

// Densities and products of vectors 1 and 2 of three against the formulas element by element
// (vector 0 and the other slots untouched), for the closed shell (one spin) and the cation.
TEST_F(Tddft, TrialDensitiesAndProductsAgainstPlainLoops) {
  for (const std::string* molecule : {&psi4_water_group, &psi4_water_cation_group}) {
    reset_store();
    converge(*molecule);
    load_orbitals();
    const bool restricted = closed_;
    const i64 l = length(restricted);
    vec x, y;
    if (mp_master()) {
      x = random_values(3 * l, 5, 1.0);
      write_doubles("t.V", x);
      y = random_values(4 * m_, 6, 1.0);
      write_doubles("t.Ya", vec(y.begin(), y.begin() + 2 * m_));
      write_doubles("t.Yb", vec(y.begin() + 2 * m_, y.end()));
      write_doubles("t.P", vec(3 * l, 7.0));
    }
    node0_output([&] {
      tddft_trial_densities("t.Xa", "t.Xb", {}, "t.V", n_, na_, nb_, restricted, 1, 2);
      tddft_products("t.Ya", "t.Yb", {}, "t.P", "t.V", n_, na_, nb_, restricted, 1, 2);
    });
    if (!mp_master()) continue;
    EXPECT_EQ(dic_exists("t.Xb"), restricted ? 0 : 1);
    const vec p = read_doubles("t.P");
    for (int s = 0; s < (restricted ? 1 : 2); ++s) {
      SCOPED_TRACE(s);
      const vec& c = s == 0 ? ca_ : cb_;
      const vec& e = s == 0 ? ea_ : eb_;
      const int no = s == 0 ? na_ : nb_, nv = n_ - no;
      const i64 offset = s == 0 ? 0 : i64{n_ - na_} * na_;
      const vec d = read_doubles(s == 0 ? "t.Xa" : "t.Xb");
      for (int j = 0; j < 2; ++j) {
        const double* xj = x.data() + (1 + j) * l + offset;
        const double* yj = y.data() + (2 * s + j) * m_;
        vec dd(m_, 0.0);
        for (int i = 0; i < no; ++i)
          for (int a = 0; a < nv; ++a) {
            const double w = std::sqrt(e[no + a] - e[i]) * xj[i * nv + a];
            for (int r = 0; r < n_; ++r)
              for (int q = 0; q <= r; ++q)
                dd[packed_slot(r, q)] += w * (c[(no + a) * n_ + r] * c[i * n_ + q] +
                                              c[i * n_ + r] * c[(no + a) * n_ + q]);
          }
        EXPECT_LT(max_difference(vec(d.begin() + j * m_, d.begin() + (j + 1) * m_), dd),
                  1e-12 * max_abs(dd));
        const vec yy(yj, yj + m_);
        for (int i = 0; i < no; ++i)
          for (int a = 0; a < nv; ++a) {
            const double gap = e[no + a] - e[i];
            const double b = packed_bilinear(yy, c.data() + (no + a) * n_, c.data() + i * n_, n_);
            const double expected = std::sqrt(gap) * b + gap * gap * xj[i * nv + a];
            EXPECT_NEAR(p[(1 + j) * l + offset + i * nv + a], expected, 1e-12 * (1 + gap * gap));
          }
      }
    }
    EXPECT_EQ(vec(p.begin(), p.begin() + l), vec(l, 7.0));
  }
}

// The Davidson energies against the dense matrix Delta^2 + 2 Delta^1/2 B Delta^1/2 built from
// the unit vectors: water in the minimal basis (10 pairs, every one a start vector: restricted
// and unrestricted) and in def2-SVP (95 pairs, six states after several iterations). The
// restricted transition moments are those of the dense eigenvectors, sqrt(2) sum (X+Y) mu.
TEST_F(Tddft, DavidsonEqualsTheDenseMatrix) {
  struct dense_case {
    const char* name;
    bool minimal;
    bool restricted;
    int states;
    double tolerance;
  };
  const dense_case cases[] = {{"minimal, restricted", true, true, 6, 1e-10},
                              {"minimal, unrestricted", true, false, 12, 1e-10},
                              {"def2-SVP, restricted", false, true, 6, 1e-8}};
  const temp_file minimal(minimal_basis_with_fit());
  for (const dense_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    if (c.minimal)
      converge(psi4_water_group, "", minimal.path());
    else
      converge(psi4_water_group);
    if (!c.restricted) beta_from_alpha();
    load_orbitals();
    const i64 l = length(c.restricted);
    if (c.minimal) EXPECT_LE(l, 2 * c.states);
    const vec p = apply(mp_master() ? unit_vectors(l) : vec{}, static_cast<int>(l), c.restricted);
    vec omega, moments;
    run(c.states, c.restricted, omega, moments, c.minimal ? 1e-6 : 1e-9);
    if (!mp_master()) continue;
    vec z;
    double asymmetry = 0;
    const vec squares = symmetric_eigenvalues(p, l, &z, &asymmetry);
    EXPECT_LT(asymmetry, 1e-9);
    for (int i = 0; i < c.states; ++i)
      EXPECT_NEAR(omega[i], std::sqrt(squares[i]), c.tolerance) << "state " << i + 1;
    if (!c.restricted) continue;
    // R_j = sqrt(2) sum_ia sqrt(gap/Omega) z_ia <i|r_j|a>, up to the sign of the vector.
    const vec dipoles = read_doubles("Sxyz", 3 * m_);
    const int no = na_, nv = n_ - na_;
    for (int s = 0; s < c.states; ++s) {
      double r[3] = {0, 0, 0};
      for (int j = 0; j < 3; ++j) {
        const vec mj(dipoles.begin() + j * m_, dipoles.begin() + (j + 1) * m_);
        for (int i = 0; i < no; ++i)
          for (int a = 0; a < nv; ++a) {
            const double w = std::sqrt((ea_[no + a] - ea_[i]) / omega[s]) * z[s * l + i * nv + a];
            r[j] += std::sqrt(2.0) * w *
                    packed_bilinear(mj, ca_.data() + i * n_, ca_.data() + (no + a) * n_, n_);
          }
      }
      const double sign =
          r[0] * moments[3 * s] + r[1] * moments[3 * s + 1] + r[2] * moments[3 * s + 2] < 0 ? -1.0
                                                                                            : 1.0;
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(moments[3 * s + j], sign * r[j], 1e-6) << "state " << s + 1 << " axis " << j;
    }
  }
}

// Unrestricted excitations of the closed shell are its restricted singlets together with the
// triplets, the eigenvalues of the kernel applied to (x, -x) (no Coulomb part); the singlets keep
// their transition moments and the triplets have none.
TEST_F(Tddft, UnrestrictedClosedShellGivesSingletsAndTriplets) {
  const temp_file minimal(minimal_basis_with_fit());
  converge(psi4_water_group, "", minimal.path());
  const i64 la = length(true);
  vec singlets, singlet_moments;
  run(static_cast<int>(la), true, singlets, singlet_moments);
  beta_from_alpha();
  vec antisymmetric;
  if (mp_master()) {
    antisymmetric.assign(la * 2 * la, 0.0);
    for (i64 q = 0; q < la; ++q) {
      antisymmetric[q * 2 * la + q] = 1.0;
      antisymmetric[q * 2 * la + la + q] = -1.0;
    }
  }
  const vec pt = apply(antisymmetric, static_cast<int>(la), false);
  vec all, all_moments;
  run(static_cast<int>(2 * la), false, all, all_moments);
  if (!mp_master()) return;
  vec alpha_block(la * la);
  for (i64 q = 0; q < la; ++q)
    for (i64 r = 0; r < la; ++r) alpha_block[q * la + r] = pt[q * 2 * la + r];
  const vec triplet_squares = symmetric_eigenvalues(alpha_block, la);
  struct state {
    double energy;
    bool singlet;
    int index;
  };
  std::vector<state> expected;
  for (i64 i = 0; i < la; ++i) {
    expected.push_back({singlets[i], true, static_cast<int>(i)});
    expected.push_back({std::sqrt(triplet_squares[i]), false, static_cast<int>(i)});
  }
  std::sort(expected.begin(), expected.end(),
            [](const state& a, const state& b) { return a.energy < b.energy; });
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(all[k], expected[k].energy, 1e-8);
    const double* r = all_moments.data() + 3 * k;
    const double size = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    if (expected[k].singlet) {
      const double* rs = singlet_moments.data() + 3 * expected[k].index;
      EXPECT_NEAR(size, std::sqrt(rs[0] * rs[0] + rs[1] * rs[1] + rs[2] * rs[2]), 1e-6);
    } else {
      EXPECT_LT(size, 1e-6);
    }
  }
}

// The printed report of the minimal-basis run: header, start vectors, the first iteration
// (counter 0, the full space), the configurations, one summary line per state and the table
// computed from them.
TEST_F(Tddft, Report) {
  const temp_file minimal(minimal_basis_with_fit());
  converge(psi4_water_group, "", minimal.path());
  vec omega, moments;
  const std::string out = run(6, true, omega, moments, 1e-6, 2);
  if (!mp_master()) return;
  EXPECT_NE(out.find("\n\n Time-Dependent Density Functional Theory for Excited States:\n Na =   "
                     "5, Nb =   5, La =      10, Lb =      10, L =      10, Kmax =  10\n"
                     " initial vectors:\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n iteration  0: K =  10\n E = "), std::string::npos) << out;
  EXPECT_EQ(out.find(" iteration  1:"), std::string::npos) << out;
  EXPECT_EQ(out.find("not converged"), std::string::npos) << out;
  char line[256];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(line, sizeof line, "\n state %3d: E = %11.8lf\n\n", i + 1, omega[i]);
    EXPECT_NE(out.find(line), std::string::npos) << line;
    const double* r = moments.data() + 3 * i;
    std::snprintf(line, sizeof line,
                  " state %4d: E = %15.8lf, DE = %9.6lf, R = %9.6lf,%9.6lf,%9.6lf\n", i + 1,
                  escf_ + omega[i], omega[i], r[0], r[1], r[2]);
    EXPECT_NE(out.find(line), std::string::npos) << line;
    const double size = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    std::snprintf(line, sizeof line, "\n | %5d | %8.5lf %8.4lf | %10.5lf |  %10.6lf | %10.6lf |",
                  i + 1, omega[i], 27.211652 * omega[i], 1e7 / (219474.6 * omega[i]), size,
                  2.0 / 3.0 * omega[i] * size * size);
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  const std::string rule = " +-------+-------------------+------------+-------------+------------+";
  EXPECT_NE(out.find("\n Electronic Spectrum:\n" + rule +
                     "\n | state | excitation energy | "
                     "wavelength | transition  | oscillator |\n | no.   |    (au)     (ev)  |    "
                     "(nm)    | moment (au) | strength   |\n" +
                     rule + "\n | "),
            std::string::npos);
  EXPECT_NE(out.find("|\n" + rule + "\n\n"), std::string::npos);
  for (const char* t : {"Coulomb-type Integrals", "Numerical Integration", "Excitation Energies"})
    EXPECT_NE(out.find(std::string(" time: ") + t), std::string::npos) << t;
}

// A subspace limit below what convergence needs (iterations 0: Kmax = K0 + n) ends the loop after
// the first iteration with one line naming the largest residual norm.
TEST_F(Tddft, UnconvergedLoopSaysSo) {
  converge(psi4_water_group);
  vec omega, moments;
  const std::string out = run(6, true, omega, moments, 1e-8, 1, 0);
  if (!mp_master()) return;
  EXPECT_NE(out.find("Kmax =  18\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" iteration  0: K =  12\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(" iteration  1:"), std::string::npos) << out;
  const std::size_t at = out.find(" TDDFT not converged: largest residual norm ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(" after 1 iterations (K = 12)\n", at), std::string::npos) << out;
  EXPECT_LT(out.find(" iteration  0:"), at);
  EXPECT_LT(at, out.find("\n state   1: E ="));
}

// The configuration lists of hand-made vectors: largest first, ties in position order, the
// threshold exclusive, beta pairs with their letter and numbering, an empty list.
TEST_F(Tddft, ConfigurationLists) {
  if (!mp_master()) return;
  // Na = 2, Nb = 1, nva = 2, nvb = 3: La = 4, L = 7.
  const vec vectors = {0.3,  -0.6, 0.05,  0.6, 0.0,  0.2, -0.7, // state 1
                       0.05, 0.01, -0.05, 0.0, 0.04, 0.0, 0.0}; // state 2
  write_doubles("t.Z", vectors);
  const vec omega = {0.25, 0.5};
  const std::string out =
      capture_stdout([&] { tddft_print_transitions("t.Z", omega, 2, 1, 2, 3, false, 0.05); });
  EXPECT_EQ(out, "\n state   1: E =  0.25000000\n\n"
                 "   1 b ->    4 b : -0.7000000\n"
                 "   1 a ->    4 a : -0.6000000\n"
                 "   2 a ->    4 a :  0.6000000\n"
                 "   1 a ->    3 a :  0.3000000\n"
                 "   1 b ->    3 b :  0.2000000\n"
                 "\n"
                 "\n state   2: E =  0.50000000\n\n\n");
}

} // namespace
} // namespace molvane
