/*
 * Sets up molecules with their bases, reads stored reference matrices and supplies two independent
 * numerical checks of one-electron integrals. A basis is set up and saved by the master process
 * and then loaded back from its record, so the tests work on the loaded copy. Reference files are
 * parsed line by line into geometry, scalars and named matrices. Derivatives are checked by moving
 * one molecular coordinate, and integrals by Gauss-Hermite quadrature over primitive pairs, with
 * the operator passed in as a function of both orbitals' values and gradients.
 */
#include "tests/integrals/one_electron_test_support.h"

#include "control/basis_input.h"
#include "integrals/kernels/cart_tables.h"
#include "integrals/kernels/sph_transform.h"
#include "runtime/mp.h"
#include "tests/control/control_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace molvane::int1e_test {

// basis_text is either a library file name, recognised by the ending ".in", or the basis text
// itself, which goes through a temporary file. The nuclear charge is set equal to z, and xyz must
// hold three numbers per atom.
system make_system(const std::vector<int>& z, const std::vector<double>& xyz,
                   const std::string& basis_text, const char* record, int normalisation, int four) {
  const int atoms = static_cast<int>(z.size());
  system s;
  s.mol.reset(mol_alloc(atoms, 1));
  for (int a = 0; a < atoms; ++a) {
    s.mol->z[a] = z[a];
    s.mol->charge[a] = z[a];
    for (int c = 0; c < 3; ++c) s.mol->xyz[3 * a + c] = xyz[3 * a + c];
  }
  // The record has to be saved before the load below, which runs in every process and not just in
  // the master.
  if (mp_master()) {
    const bool library = basis_text.size() > 3 && basis_text.ends_with(".in");
    testing::capture_stdout([&] {
      if (library) {
        pool_ptr<basis_record> b = basis_setup(testing::basis_library_file(basis_text), "basis",
                                               *s.mol, 0, four, normalisation);
        basis_save(record, *b);
      } else {
        // The temporary file object must live until basis_setup has returned, since that call is
        // given its path.
        testing::temp_file file(basis_text);
        pool_ptr<basis_record> b =
            basis_setup(file.path(), "basis", *s.mol, 0, four, normalisation);
        basis_save(record, *b);
      }
    });
  }
  s.basis.reset(basis_load(true, record, *s.mol));
  EXPECT_EQ(s.basis->positions, s.mol->xyz);
  return s;
}

// Works like make_system but reads group "basis2" and uses the molecule already in s, so that
// molecule must be complete before the call.
pool_ptr<basis_record> make_fit_basis(const system& s, const std::string& fit, const char* record) {
  if (mp_master()) {
    const bool library = fit.size() > 3 && fit.ends_with(".in");
    testing::capture_stdout([&] {
      const testing::temp_file text(library ? std::string() : fit);
      pool_ptr<basis_record> b = basis_setup(
          library ? testing::basis_library_file(fit) : text.path(), "basis2", *s.mol, 0, 0, 1);
      basis_save(record, *b);
    });
  }
  return pool_ptr<basis_record>(basis_load(true, record, *s.mol));
}

reference read_reference(const std::string& name) {
  std::ifstream in(std::string(MOLVANE_ONE_ELECTRON_DATA) + "/one_electron_" + name + ".txt");
  EXPECT_TRUE(in.good()) << name;
  reference r;
  std::string line, word;
  // Points to the matrix named last. Number lines are appended to it, so one matrix may span
  // several lines, and numbers before the first "matrix" line are ignored.
  std::vector<double>* current = nullptr;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    if (line.starts_with("atoms")) {
      int atoms = 0;
      f >> word >> atoms;
      for (int a = 0; a < atoms; ++a) {
        std::getline(in, line);
        std::istringstream g(line);
        int z;
        double x, y, w;
        g >> z >> x >> y >> w;
        r.z.push_back(z);
        r.xyz.insert(r.xyz.end(), {x, y, w});
      }
    } else if (line.starts_with("basis")) {
      f >> word >> r.basis;
    } else if (line.starts_with("nbf")) {
      f >> word >> r.n;
    } else if (line.starts_with("enuc")) {
      f >> word >> r.enuc;
    } else if (line.starts_with("matrix")) {
      // The second read overwrites the keyword, leaving the matrix name in word.
      f >> word >> word;
      current = &r.matrix[word];
    } else if (current) {
      double v;
      while (f >> v) current->push_back(v);
    }
  }
  return r;
}

double max_diff(const double* a, const double* b, std::size_t n) {
  double m = 0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Reads element (r, c) of a matrix stored as a packed triangle; (1, 2) and (2, 1) share slot 4.
// The stored value is the one with r <= c, and a negative sign flips it for r > c, as an
// antisymmetric matrix needs. The diagonal is returned as stored.
double packed_at(const double* m, int r, int c, int sign) {
  if (r < c) return m[c * (c + 1) / 2 + r];
  const double v = m[r * (r + 1) / 2 + c];
  return sign < 0 && r > c ? -v : v;
}

// f must recompute from s.mol at each call and return vectors of equal length, because only the
// molecule's coordinate is moved here. The truncation error falls as h^2.
std::vector<double> central_difference(system& s, int coord,
                                       const std::function<std::vector<double>()>& f) {
  constexpr double h = 1e-4;
  double& x = s.mol->xyz[coord];
  const double x0 = x;
  x = x0 + h;
  std::vector<double> plus = f();
  x = x0 - h;
  const std::vector<double> minus = f();
  // Restoring the saved value avoids the rounding left by adding h back.
  x = x0;
  for (std::size_t i = 0; i < plus.size(); ++i) plus[i] = (plus[i] - minus[i]) / (2 * h);
  return plus;
}

namespace {

// Gauss-Hermite nodes and weights (weight exp(-t^2)) of n points, by Newton's method.
void gauss_hermite(int n, std::vector<double>& t, std::vector<double>& w) {
  t.assign(n, 0);
  w.assign(n, 0);
  const long double pim4 = 0.7511255444649425L; // pi^(-1/4)
  long double z = 0;
  // The roots are symmetric about zero, so just the non-negative half is searched, from the
  // largest down. Each starting guess after the first builds on roots already found, so the order
  // matters. For odd n the middle root writes the same slot twice.
  for (int i = 0; i < (n + 1) / 2; ++i) {
    if (i == 0)
      z = std::sqrt(static_cast<long double>(2 * n + 1)) -
          1.85575L * std::pow(static_cast<long double>(2 * n + 1), -0.16667L);
    else if (i == 1)
      z -= 1.14L * std::pow(static_cast<long double>(n), 0.426L) / z;
    else if (i == 2)
      z = 1.86L * z - 0.86L * t[0];
    else if (i == 3)
      z = 1.91L * z - 0.91L * t[1];
    else
      z = 2.0L * z - t[i - 2];
    long double pp = 0;
    for (int it = 0; it < 100; ++it) {
      // The orthonormal recurrence leaves the polynomial of degree n in p1 and that of degree n -
      // 1 in p2. The derivative is then sqrt(2n) * p2, which serves both the Newton step and the
      // weight 2 / pp^2.
      long double p1 = pim4, p2 = 0;
      for (int j = 0; j < n; ++j) {
        const long double p3 = p2;
        p2 = p1;
        p1 = z * std::sqrt(2.0L / (j + 1)) * p2 -
             std::sqrt(static_cast<long double>(j) / (j + 1)) * p3;
      }
      pp = std::sqrt(2.0L * n) * p2;
      const long double z1 = z;
      z = z1 - p1 / pp;
      if (std::abs(z - z1) < 1e-18L) break;
    }
    t[i] = static_cast<double>(z);
    t[n - 1 - i] = -static_cast<double>(z);
    w[i] = w[n - 1 - i] = static_cast<double>(2.0L / (pp * pp));
  }
}

// Polynomial part of a primitive of shell l at r_A (exponent a): spherical values and
// gradients without the factor exp(-a r_A^2).
void primitive_values(int l, double a, const double* ra, double* v, double (*g)[19]) {
  const cart_component_tables& ct = cart_tables();
  const int nc = (l + 1) * (l + 2) / 2;
  // The sizes hold shells up to l = 9, which has 55 Cartesian and 19 spherical components.
  double cart[55], dc[3][55];
  const std::int32_t* pw[3] = {ct.x_of_order[l], ct.y_of_order[l], ct.z_of_order[l]};
  for (int k = 0; k < nc; ++k) {
    const int e[3] = {pw[0][k], pw[1][k], pw[2][k]};
    double m = 1;
    for (int c = 0; c < 3; ++c) m *= std::pow(ra[c], e[c]);
    cart[k] = m;
    for (int d = 0; d < 3; ++d) {
      double dm = e[d] == 0 ? 0 : e[d];
      // Clamping the lowered power at 0 matters when ra[c] is 0: pow(0, -1) is infinite, and
      // multiplying it by the zero in dm would give NaN.
      for (int c = 0; c < 3; ++c) dm *= std::pow(ra[c], c == d ? std::max(e[c] - 1, 0) : e[c]);
      // The second term comes from differentiating the exponential with respect to the electron
      // position. For m = x the x derivative is 1 - 2 a x^2.
      dc[d][k] = dm - 2 * a * ra[d] * m;
    }
  }
  sph_transform(cart, v, l, 0);
  for (int d = 0; d < 3; ++d) sph_transform(dc[d], g[d], l, 0);
}

} // namespace

std::vector<double> quadrature(const basis_record& basis, int ncomp, const operator_fn& op) {
  const int n = basis.nbasis;
  std::vector<double> out(static_cast<std::size_t>(ncomp) * n * n, 0.0);
  std::vector<double> t, w, vals(ncomp);
  for (int s1 = 0; s1 < basis.shells; ++s1) {
    const shell_record& A = basis.shell[s1];
    for (int s2 = 0; s2 < basis.shells; ++s2) {
      const shell_record& B = basis.shell[s2];
      const int na = 2 * A.l + 1, nb = 2 * B.l + 1;
      // An n-point rule is exact up to degree 2n - 1. Two p shells get 5 points, exact to degree 9
      // per axis, while the orbitals and both gradients reach 4, leaving room for polynomial
      // operators. Other operators are integrated approximately.
      const int npts = (A.l + B.l + 6) / 2 + 1;
      gauss_hermite(npts, t, w);
      for (int i = 0; i < A.n; ++i)
        for (int k = 0; k < B.n; ++k) {
          const double a = A.exponent[i], b = B.exponent[k], p = a + b;
          double P[3], ab2 = 0;
          for (int c = 0; c < 3; ++c) {
            P[c] = (a * A.position[c] + b * B.position[c]) / p;
            ab2 += (A.position[c] - B.position[c]) * (A.position[c] - B.position[c]);
          }
          // Substituting r = P + t / sqrt(p) turns the two exponentials into this constant times
          // exp(-t^2), which the weights already contain. The volume element supplies p^(-3/2).
          const double pref =
              A.coef[0][i] * B.coef[0][k] * std::exp(-a * b / p * ab2) / (p * std::sqrt(p));
          for (int ix = 0; ix < npts; ++ix)
            for (int iy = 0; iy < npts; ++iy)
              for (int iz = 0; iz < npts; ++iz) {
                const std::array<double, 3> r = {P[0] + t[ix] / std::sqrt(p),
                                                 P[1] + t[iy] / std::sqrt(p),
                                                 P[2] + t[iz] / std::sqrt(p)};
                const double weight = pref * w[ix] * w[iy] * w[iz];
                double ra[3], rb[3], va[19], vb[19], ga[3][19], gb[3][19];
                for (int c = 0; c < 3; ++c) {
                  ra[c] = r[c] - A.position[c];
                  rb[c] = r[c] - B.position[c];
                }
                primitive_values(A.l, a, ra, va, ga);
                primitive_values(B.l, b, rb, vb, gb);
                for (int u = 0; u < na; ++u)
                  for (int v = 0; v < nb; ++v) {
                    // op has to write all ncomp values, as vals is not cleared between calls.
                    op({va[u], {ga[0][u], ga[1][u], ga[2][u]}},
                       {vb[v], {gb[0][v], gb[1][v], gb[2][v]}}, r, vals.data());
                    // The function of A runs fastest and components are stored n * n apart. With n
                    // = 7, functions 2 of A and 3 of B give at = 23, and 72 for component 1. Both
                    // shell orders are computed, so the operator need not be symmetric.
                    const std::size_t at = static_cast<std::size_t>(B.first + v) * n + A.first + u;
                    for (int c = 0; c < ncomp; ++c)
                      out[c * static_cast<std::size_t>(n) * n + at] += weight * vals[c];
                  }
              }
        }
    }
  }
  return out;
}

} // namespace molvane::int1e_test
