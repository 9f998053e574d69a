// Writes the screening table of the model atom: for every element Z = 2..102
// the Gaussian charges (exponent, charge) that stand for the other Z - 1
// electrons in the screened-nucleus Hamiltonian of the spherical-atom solver.
//
// Each row comes from a numerical atom: the spherical, spin-restricted LDA
// atom (Slater exchange and PW92 correlation) with the electrons per l of the
// built-in shell table (each l filled shell by shell from its lowest shell),
// solved on a logarithmic radial grid by finite differences. Its density,
// scaled to Z - 1 electrons, is fitted by Gaussian charges in the Coulomb
// metric, min (rho - rho~ | rho - rho~), with the charges summing to Z - 1:
// 1 term for Z = 2-3, 2 for 4-11, 3 for 12-20, 4 for 21-48, 5 for 49-80 and
// 6 for 81-102. For given exponents the charges solve the constrained linear
// problem; the exponents are found by Nelder-Mead in ln(alpha) from several
// starts. Exponents are written with 7 significant digits in descending
// order, charges with 7 and the last charge as Z - 1 minus the others.
//
// The rows of Z = 2, 3, 4, 6, 10, 18 and 102 are the published ones and are
// written as published; the fit of those elements is written beside them as a
// comment with the Coulomb-metric residual of both.
//
// Usage: atom_screening_fit OUTPUT.cpp
#include "scf/atoms_group.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

using molvane::atom_default_row;
constexpr double pi = std::numbers::pi;
constexpr int max_terms = 6;

struct published_row {
  int z, terms;
  double exponent[max_terms], charge[max_terms];
};
constexpr published_row published[] = {
    {2, 1, {1.886535}, {1}},
    {3, 1, {1.985487}, {2}},
    {4, 2, {4.744616, 0.2792499}, {1.675735, 1.324265}},
    {6, 2, {8.368428, 0.3175815}, {2.349058, 2.650942}},
    {10, 2, {19.44780, 1.008119}, {3.048280, 5.951720}},
    {18, 3, {70.10571, 4.219950, 0.3520103}, {3.329621, 7.718981, 5.951398}},
    {102,
     6,
     {7486.561, 474.7649, 58.77154, 10.62613, 1.694789, 0.2440547},
     {2.427946, 8.582206, 20.86563, 30.98305, 29.31971, 8.821452}},
};

int term_count(int z) {
  if (z <= 1) return 0;
  if (z <= 3) return 1;
  if (z <= 11) return 2;
  if (z <= 20) return 3;
  if (z <= 48) return 4;
  if (z <= 80) return 5;
  return 6;
}

// ---- The numerical LDA atom ---------------------------------------------------------------------

// Logarithmic grid r = exp(x), x uniform with step h.
struct radial_grid {
  int n;
  double h;
  std::vector<double> r;
};

radial_grid make_grid(int z) {
  radial_grid g;
  g.n = 1600;
  const double x0 = std::log(1e-5 / z), x1 = std::log(45.0);
  g.h = (x1 - x0) / (g.n - 1);
  g.r.resize(g.n);
  for (int i = 0; i < g.n; ++i) g.r[i] = std::exp(x0 + i * g.h);
  return g;
}

// PW92 correlation of the unpolarised gas: energy per electron and potential.
void pw92(double rho, double& eps, double& v) {
  constexpr double A = 0.031091, a1 = 0.21370, b1 = 7.5957, b2 = 3.5876, b3 = 1.6382, b4 = 0.49294;
  const double rs = std::cbrt(3.0 / (4.0 * pi * rho)), s = std::sqrt(rs);
  const double Q = 2 * A * (b1 * s + b2 * rs + b3 * rs * s + b4 * rs * rs);
  const double dQ = 2 * A * (0.5 * b1 / s + b2 + 1.5 * b3 * s + 2 * b4 * rs);
  const double L = std::log(1.0 + 1.0 / Q);
  eps = -2 * A * (1 + a1 * rs) * L;
  const double deps = -2 * A * a1 * L + 2 * A * (1 + a1 * rs) * dQ / (Q * Q + Q);
  v = eps - rs / 3.0 * deps;
}

// Sturm count: eigenvalues of the symmetric tridiagonal (d, e) below x.
int sturm_count(const std::vector<double>& d, const std::vector<double>& e2, double x) {
  int count = 0;
  double q = 1.0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    q = d[i] - x - (i > 0 ? e2[i - 1] / q : 0.0);
    if (q == 0.0) q = 1e-300;
    if (q < 0.0) ++count;
  }
  return count;
}

// Eigenvector of eigenvalue x by inverse iteration (Thomas algorithm).
std::vector<double> eigenvector(const std::vector<double>& d, const std::vector<double>& e,
                                double x) {
  const std::size_t n = d.size();
  std::vector<double> y(n, 1.0), c(n), m(n);
  for (int it = 0; it < 3; ++it) {
    // Solve (T - x) z = y.
    m[0] = d[0] - x;
    if (m[0] == 0.0) m[0] = 1e-300;
    c[0] = y[0];
    for (std::size_t i = 1; i < n; ++i) {
      const double f = e[i - 1] / m[i - 1];
      m[i] = d[i] - x - f * e[i - 1];
      if (m[i] == 0.0) m[i] = 1e-300;
      c[i] = y[i] - f * c[i - 1];
    }
    y[n - 1] = c[n - 1] / m[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) y[i] = (c[i] - e[i] * y[i + 1]) / m[i];
    double norm = 0.0;
    for (double v : y) norm += v * v;
    norm = 1.0 / std::sqrt(norm);
    for (double& v : y) v *= norm;
  }
  return y;
}

// Electrons of each shell of l (lowest shell first).
std::vector<int> shell_electrons(int electrons, int l) {
  std::vector<int> shells;
  while (electrons > 0) {
    const int take = std::min(electrons, 4 * l + 2);
    shells.push_back(take);
    electrons -= take;
  }
  return shells;
}

// Solves the atom; returns the density on the grid.
std::vector<double> lda_atom(int z, const radial_grid& g) {
  const molvane::atom_default_shells row = atom_default_row(z);
  const int n = g.n;
  const double h = g.h;
  std::vector<double> V(n), rho(n, 0.0);
  // Thomas-Fermi start.
  for (int i = 0; i < n; ++i) {
    const double x = g.r[i] * std::cbrt(z) / 0.88534, s = std::sqrt(x);
    const double phi = 1.0 / (1 + 0.02747 * s + 1.243 * x - 0.1486 * x * s + 0.2302 * x * x +
                              0.007298 * x * x * s + 0.006944 * x * x * x);
    V[i] = -(1.0 + (z - 1) * phi) / g.r[i];
  }
  // Pulay mixing of the potential, residual r (V_out - V_in).
  constexpr int history = 8;
  std::vector<std::vector<double>> vin, res;
  std::vector<double> eig_guess;
  for (int iter = 0; iter < 400; ++iter) {
    std::fill(rho.begin(), rho.end(), 0.0);
    for (int l = 0; l < 4; ++l) {
      const std::vector<int> occ = shell_electrons(row.electrons[l], l);
      if (occ.empty()) continue;
      std::vector<double> d(n), e(n - 1), e2(n - 1);
      for (int i = 0; i < n; ++i) {
        const double r2 = g.r[i] * g.r[i];
        d[i] = 1.0 / (h * h * r2) + (l + 0.5) * (l + 0.5) / (2 * r2) + V[i];
      }
      for (int i = 0; i + 1 < n; ++i) {
        e[i] = -0.5 / (h * h * g.r[i] * g.r[i + 1]);
        e2[i] = e[i] * e[i];
      }
      for (std::size_t k = 0; k < occ.size(); ++k) {
        double lo = -1.0 * z * z, hi = 0.0;
        while (hi - lo > 1e-13 * std::max(1.0, std::fabs(lo))) {
          const double mid = 0.5 * (lo + hi);
          if (sturm_count(d, e2, mid) > static_cast<int>(k))
            hi = mid;
          else
            lo = mid;
        }
        const std::vector<double> y = eigenvector(d, e, 0.5 * (lo + hi));
        // y = u r^(1/2); normalised so that sum y^2 h = 1.
        for (int i = 0; i < n; ++i)
          rho[i] += occ[k] * y[i] * y[i] / h / (4 * pi * g.r[i] * g.r[i] * g.r[i]);
      }
    }
    // Hartree potential and exchange-correlation potential.
    std::vector<double> q(n), outer(n), Vout(n);
    double inside = 0.0;
    for (int i = 0; i < n; ++i) {
      const double f = 4 * pi * rho[i] * g.r[i] * g.r[i] * g.r[i];
      inside += (i == 0 ? 0.5 : (i == n - 1 ? 0.5 : 1.0)) * f * h;
      q[i] = inside;
    }
    double out = 0.0;
    for (int i = n - 1; i >= 0; --i) {
      outer[i] = out;
      out += 4 * pi * rho[i] * g.r[i] * g.r[i] * h;
    }
    double change = 0.0;
    std::vector<double> R(n);
    for (int i = 0; i < n; ++i) {
      double vx = 0.0, vc = 0.0, ec = 0.0;
      if (rho[i] > 1e-30) {
        vx = -std::cbrt(3.0 * rho[i] / pi);
        pw92(rho[i], ec, vc);
      }
      Vout[i] = -z / g.r[i] + q[i] / g.r[i] + outer[i] + vx + vc;
      R[i] = g.r[i] * (Vout[i] - V[i]);
      change = std::max(change, std::fabs(R[i]));
    }
    if (change < 1e-9) break;
    vin.push_back(V);
    res.push_back(R);
    if (static_cast<int>(vin.size()) > history) {
      vin.erase(vin.begin());
      res.erase(res.begin());
    }
    // Pulay: minimise |sum c_k R_k| with sum c_k = 1.
    const int m = static_cast<int>(vin.size());
    std::vector<double> A((m + 1) * (m + 1), 0.0), rhs(m + 1, 0.0);
    for (int a = 0; a < m; ++a) {
      for (int b = 0; b < m; ++b) {
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += res[a][i] * res[b][i];
        A[a * (m + 1) + b] = s;
      }
      A[a * (m + 1) + m] = A[m * (m + 1) + a] = 1.0;
    }
    rhs[m] = 1.0;
    // Gaussian elimination with partial pivoting.
    const int N = m + 1;
    std::vector<double> x = rhs;
    bool ok = true;
    for (int col = 0; col < N && ok; ++col) {
      int piv = col;
      for (int r = col + 1; r < N; ++r)
        if (std::fabs(A[r * N + col]) > std::fabs(A[piv * N + col])) piv = r;
      if (std::fabs(A[piv * N + col]) < 1e-300) ok = false;
      if (!ok) break;
      for (int c = 0; c < N; ++c) std::swap(A[col * N + c], A[piv * N + c]);
      std::swap(x[col], x[piv]);
      for (int r = col + 1; r < N; ++r) {
        const double f = A[r * N + col] / A[col * N + col];
        for (int c = col; c < N; ++c) A[r * N + c] -= f * A[col * N + c];
        x[r] -= f * x[col];
      }
    }
    if (ok)
      for (int col = N - 1; col >= 0; --col) {
        for (int c = col + 1; c < N; ++c) x[col] -= A[col * N + c] * x[c];
        x[col] /= A[col * N + col];
      }
    constexpr double beta = 0.3;
    std::vector<double> next(n, 0.0);
    if (!ok) {
      for (int i = 0; i < n; ++i) next[i] = V[i] + beta * R[i] / g.r[i];
    } else {
      for (int a = 0; a < m; ++a)
        for (int i = 0; i < n; ++i) next[i] += x[a] * (vin[a][i] + beta * res[a][i] / g.r[i]);
    }
    V = next;
  }
  return rho;
}

// ---- The Coulomb-metric fit ---------------------------------------------------------------------

// The scaled density on every fourth grid point with its Hartree potential.
struct fit_data {
  std::vector<double> r, w, potential; // w: 4 pi r^3 h (the x quadrature of d3r)
  double electrons = 0.0, self = 0.0;  // Z - 1 and (rho|rho)
};

fit_data fit_target(int z, const radial_grid& g, const std::vector<double>& rho_atom) {
  const int n = g.n;
  const double scale = (z - 1.0) / z;
  std::vector<double> rho(n), q(n), outer(n);
  for (int i = 0; i < n; ++i) rho[i] = scale * rho_atom[i];
  double inside = 0.0;
  for (int i = 0; i < n; ++i) {
    inside += (i == 0 ? 0.5 : 1.0) * 4 * pi * rho[i] * g.r[i] * g.r[i] * g.r[i] * g.h;
    q[i] = inside;
  }
  double out = 0.0;
  for (int i = n - 1; i >= 0; --i) {
    outer[i] = out;
    out += 4 * pi * rho[i] * g.r[i] * g.r[i] * g.h;
  }
  fit_data f;
  f.electrons = z - 1.0;
  for (int i = 0; i < n; ++i) {
    const double v = q[i] / g.r[i] + outer[i];
    f.self += v * rho[i] * 4 * pi * g.r[i] * g.r[i] * g.r[i] * g.h;
    if (i % 4 == 0) {
      f.r.push_back(g.r[i]);
      f.w.push_back(4 * pi * g.r[i] * g.r[i] * g.r[i] * g.h * 4);
      f.potential.push_back(v);
    }
  }
  return f;
}

// (g_a|g_b) of unit-charge Gaussians.
double gauss_pair(double a, double b) {
  return 2.0 / std::sqrt(pi) * std::sqrt(a * b / (a + b));
}

// Optimal charges for the exponents and the residual (rho - rho~|rho - rho~).
double charges_for(const fit_data& f, const std::vector<double>& alpha, std::vector<double>& q) {
  const int n = static_cast<int>(alpha.size());
  std::vector<double> M(n * n), b(n, 0.0);
  for (int k = 0; k < n; ++k) {
    for (int l = 0; l < n; ++l) M[k * n + l] = gauss_pair(alpha[k], alpha[l]);
    const double norm = std::pow(alpha[k] / pi, 1.5);
    for (std::size_t i = 0; i < f.r.size(); ++i)
      b[k] += f.w[i] * f.potential[i] * norm * std::exp(-alpha[k] * f.r[i] * f.r[i]);
  }
  // Cholesky of M; solve M y = b and M u = 1.
  std::vector<double> L = M;
  for (int j = 0; j < n; ++j) {
    double s = L[j * n + j];
    for (int k = 0; k < j; ++k) s -= L[j * n + k] * L[j * n + k];
    if (!(s > 1e-14 * M[j * n + j])) return 1e300;
    L[j * n + j] = std::sqrt(s);
    for (int i = j + 1; i < n; ++i) {
      double t = L[i * n + j];
      for (int k = 0; k < j; ++k) t -= L[i * n + k] * L[j * n + k];
      L[i * n + j] = t / L[j * n + j];
    }
  }
  auto solve = [&](std::vector<double> x) {
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < i; ++k) x[i] -= L[i * n + k] * x[k];
      x[i] /= L[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
      for (int k = i + 1; k < n; ++k) x[i] -= L[k * n + i] * x[k];
      x[i] /= L[i * n + i];
    }
    return x;
  };
  const std::vector<double> y = solve(b), u = solve(std::vector<double>(n, 1.0));
  double sy = 0.0, su = 0.0;
  for (int k = 0; k < n; ++k) sy += y[k], su += u[k];
  const double lambda = (f.electrons - sy) / su;
  q.resize(n);
  for (int k = 0; k < n; ++k) q[k] = y[k] + lambda * u[k];
  double value = f.self;
  for (int k = 0; k < n; ++k) {
    value -= 2 * q[k] * b[k];
    for (int l = 0; l < n; ++l) value += q[k] * q[l] * M[k * n + l];
  }
  return value;
}

// (rho - rho~|rho - rho~) of given charges.
double residual_of(const fit_data& f, const std::vector<double>& alpha,
                   const std::vector<double>& q) {
  const int n = static_cast<int>(alpha.size());
  double value = f.self;
  for (int k = 0; k < n; ++k) {
    double b = 0.0;
    const double norm = std::pow(alpha[k] / pi, 1.5);
    for (std::size_t i = 0; i < f.r.size(); ++i)
      b += f.w[i] * f.potential[i] * norm * std::exp(-alpha[k] * f.r[i] * f.r[i]);
    value -= 2 * q[k] * b;
    for (int l = 0; l < n; ++l) value += q[k] * q[l] * gauss_pair(alpha[k], alpha[l]);
  }
  return value;
}

double objective(const fit_data& f, const std::vector<double>& x) {
  std::vector<double> alpha(x.size()), q;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (x[k] < -8.0 || x[k] > 14.0) return 1e300;
    alpha[k] = std::exp(x[k]);
  }
  return charges_for(f, alpha, q);
}

// Nelder-Mead minimisation from x (restarted until it stops improving).
double nelder_mead(const fit_data& f, std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  double best = objective(f, x);
  for (int restart = 0; restart < 6; ++restart) {
    std::vector<std::vector<double>> p(n + 1, x);
    std::vector<double> v(n + 1);
    for (int k = 0; k < n; ++k) p[k + 1][k] += 0.3;
    for (int k = 0; k <= n; ++k) v[k] = objective(f, p[k]);
    for (int it = 0; it < 4000; ++it) {
      std::vector<int> order(n + 1);
      for (int k = 0; k <= n; ++k) order[k] = k;
      std::sort(order.begin(), order.end(), [&](int a, int b) { return v[a] < v[b]; });
      const int lo = order[0], hi = order[n], second = order[n - 1];
      double size = 0.0;
      for (int k = 0; k <= n; ++k)
        for (int d = 0; d < n; ++d) size = std::max(size, std::fabs(p[k][d] - p[lo][d]));
      if (size < 1e-9) break;
      std::vector<double> c(n, 0.0);
      for (int k = 0; k <= n; ++k)
        if (k != hi)
          for (int d = 0; d < n; ++d) c[d] += p[k][d] / n;
      auto along = [&](double t) {
        std::vector<double> y(n);
        for (int d = 0; d < n; ++d) y[d] = c[d] + t * (p[hi][d] - c[d]);
        return y;
      };
      std::vector<double> xr = along(-1.0);
      const double fr = objective(f, xr);
      if (fr < v[lo]) {
        std::vector<double> xe = along(-2.0);
        const double fe = objective(f, xe);
        if (fe < fr)
          p[hi] = xe, v[hi] = fe;
        else
          p[hi] = xr, v[hi] = fr;
      } else if (fr < v[second]) {
        p[hi] = xr, v[hi] = fr;
      } else {
        std::vector<double> xc = fr < v[hi] ? along(-0.5) : along(0.5);
        const double fc = objective(f, xc);
        if (fc < std::min(fr, v[hi])) {
          p[hi] = xc, v[hi] = fc;
        } else {
          for (int k = 0; k <= n; ++k)
            if (k != lo) {
              for (int d = 0; d < n; ++d) p[k][d] = p[lo][d] + 0.5 * (p[k][d] - p[lo][d]);
              v[k] = objective(f, p[k]);
            }
        }
      }
    }
    const int lo = static_cast<int>(std::min_element(v.begin(), v.end()) - v.begin());
    const bool improved = v[lo] < best * (1 - 1e-12) - 1e-300;
    if (v[lo] <= best) best = v[lo], x = p[lo];
    if (!improved && restart > 0) break;
  }
  return best;
}

struct fitted_row {
  std::vector<double> alpha, q;
  double residual;
};

fitted_row fit_row(const fit_data& f, int terms, const std::vector<double>& previous) {
  std::vector<std::vector<double>> starts;
  if (!previous.empty() && static_cast<int>(previous.size()) == terms) starts.push_back(previous);
  // Even-tempered starts between a core and a valence exponent.
  const double z = f.electrons + 1.0;
  for (double top : {0.3, 1.0, 3.0}) {
    const double hi = std::log(top * z * z), lo = std::log(0.3);
    std::vector<double> x(terms);
    for (int k = 0; k < terms; ++k)
      x[k] = terms == 1 ? 0.5 * (hi + lo) : hi + (lo - hi) * k / (terms - 1);
    starts.push_back(x);
  }
  fitted_row best{{}, {}, 1e300};
  for (std::vector<double> x : starts) {
    const double value = nelder_mead(f, x);
    if (value < best.residual) {
      best.residual = value;
      best.alpha.assign(terms, 0.0);
      for (int k = 0; k < terms; ++k) best.alpha[k] = std::exp(x[k]);
    }
  }
  std::sort(best.alpha.begin(), best.alpha.end(), std::greater<>());
  charges_for(f, best.alpha, best.q);
  return best;
}

std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.7g", v);
  return text;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: atom_screening_fit OUTPUT.cpp\n");
    return 2;
  }
  std::string text;
  text += "// Written by scf/tools/atom_screening_fit.cpp at build time: the Gaussian screening\n"
          "// charges of the model atom (exponent, charge), Z = 0..102.\n"
          "#include \"scf/atom_screening_data.h\"\n\nnamespace molvane {\n\n"
          "const atom_screening_entry atom_screening_data[103] = {\n"
          "    {0, {}, {}},\n    {0, {}, {}},\n";
  std::vector<double> previous;
  for (int z = 2; z <= 102; ++z) {
    const int terms = term_count(z);
    const radial_grid g = make_grid(z);
    const fit_data f = fit_target(z, g, lda_atom(z, g));
    const fitted_row fit = fit_row(f, terms, previous);
    previous.assign(terms, 0.0);
    for (int k = 0; k < terms; ++k) previous[k] = std::log(fit.alpha[k]);

    // Rounded row: 7 digits, the last charge completing Z - 1.
    std::vector<std::string> ea, qa;
    const published_row* given = nullptr;
    for (const published_row& p : published)
      if (p.z == z) given = &p;
    std::vector<double> alpha(terms), q(terms);
    for (int k = 0; k < terms; ++k) {
      alpha[k] = given ? given->exponent[k] : std::stod(number(fit.alpha[k]));
      q[k] = given ? given->charge[k] : std::stod(number(fit.q[k]));
    }
    std::string last;
    if (!given) {
      double others = 0.0;
      for (int k = 0; k + 1 < terms; ++k) others += q[k];
      char t[64];
      std::snprintf(t, sizeof t, "%.10g", (z - 1) - others);
      last = t;
    }
    text += "    {" + std::to_string(terms) + ", {";
    for (int k = 0; k < terms; ++k) text += (k ? ", " : "") + number(alpha[k]);
    text += "}, {";
    for (int k = 0; k < terms; ++k)
      text += (k ? ", " : "") + (k + 1 == terms && !given ? last : number(q[k]));
    text += "}}, // " + std::to_string(z);
    if (given) {
      const double published_residual = residual_of(f, alpha, q);
      char t[96];
      std::snprintf(t, sizeof t, " published; residual %.3e, fit %.3e:", published_residual,
                    fit.residual);
      text += t;
      for (int k = 0; k < terms; ++k)
        text += " (" + number(fit.alpha[k]) + ", " + number(fit.q[k]) + ")";
    }
    text += "\n";
    std::fprintf(stderr, "Z=%3d residual %.3e\n", z, fit.residual);
  }
  text += "};\n\n} // namespace molvane\n";
  // Rewrite only when the text changes.
  std::string old;
  if (std::FILE* in = std::fopen(argv[1], "rb")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) old.append(buffer, got);
    std::fclose(in);
  }
  if (old != text) {
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out)) {
      std::fprintf(stderr, "atom_screening_fit: cannot write %s\n", argv[1]);
      return 1;
    }
  }
  return 0;
}
