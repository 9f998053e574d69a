// The model surfaces of tests/e2e/opt_model.py, evaluated in this process:
// the same formulas in the same order of operations, so that a run gets the
// numbers the Python command would print. test_opt_model.py compares the
// two on every model.
#include "model_surfaces.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace molvane_test {
namespace {

using vec3 = std::array<double, 3>;
using rows = std::vector<vec3>;
// Gradient of one primitive: (atom, row) in the order the Python model
// lists them.
using terms = std::vector<std::pair<int, vec3>>;

// Bohr in one angstrom; a reference distance of 1.16 angstrom becomes about 2.192 bohr. A change
// in the digits shifts the reference geometries and so the energies.
constexpr double angstrom = 1.8897259885789233;
constexpr double pi = 3.141592653589793;

double radians(double deg) {
  // The quotient is formed first. Multiplying by pi before dividing could round differently in the
  // last bit.
  return deg * (pi / 180.0);
}

vec3 sub(const vec3& a, const vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
double dot(const vec3& a, const vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
vec3 cross(const vec3& a, const vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const vec3& a) {
  return std::sqrt(dot(a, a));
}

// sum of factor * vector, term by term from zero.
vec3 comb(double f1, const vec3& v1) {
  vec3 r{};
  // Starting from 0.0 turns a product of -0.0 into +0.0, as a running sum from zero does.
  for (int t = 0; t < 3; ++t) r[t] = 0.0 + f1 * v1[t];
  return r;
}
vec3 comb(double f1, const vec3& v1, double f2, const vec3& v2) {
  vec3 r{};
  // The parentheses fix the order of the additions, and with it the rounding.
  for (int t = 0; t < 3; ++t) r[t] = (0.0 + f1 * v1[t]) + f2 * v2[t];
  return r;
}

// Returns the distance and fills out with its derivatives: the unit vector from j to i for atom i,
// and its opposite for j. Atoms at (2,0,0) and the origin give r = 2 and the row (1,0,0) for i.
// The atoms must not coincide, since r is a divisor. The assignment replaces earlier contents of
// out, so callers can reuse one buffer.
double stretch(const rows& x, int i, int j, terms& out) {
  const vec3 d = sub(x[i], x[j]);
  const double r = norm(d);
  out = {{i, comb(1 / r, d)}, {j, comb(-1 / r, d)}};
  return r;
}

// Angle at the middle atom j, in radians. The derivative follows from that of the cosine divided
// by minus the sine, so the three atoms must not lie on a line.
double bend(const rows& x, int i, int j, int k, terms& out) {
  const vec3 u = sub(x[i], x[j]), v = sub(x[k], x[j]);
  const double ru = norm(u), rv = norm(v);
  // Rounding can push the quotient just past 1 in magnitude, where acos and the root below would
  // give NaN.
  const double c = std::min(1.0, std::max(-1.0, dot(u, v) / (ru * rv)));
  const double s = std::sqrt(1.0 - c * c);
  const vec3 gi = comb(c / (ru * ru * s), u, -1 / (ru * rv * s), v);
  const vec3 gk = comb(c / (rv * rv * s), v, -1 / (ru * rv * s), u);
  // Moving all atoms together leaves the angle unchanged, so the row for j is minus the sum of the
  // other two.
  out = {{i, gi}, {k, gk}, {j, comb(-1, gi, -1, gk)}};
  return std::acos(c);
}

// Signed dihedral about the bond j-k. The vectors a and b are normals of the planes i-j-k and
// j-k-l; both must be nonzero, so neither triple may be collinear. The four rows sum to zero, as a
// common shift requires.
double torsion(const rows& x, int i, int j, int k, int l, terms& out) {
  const vec3 f = sub(x[i], x[j]), g = sub(x[j], x[k]), h = sub(x[l], x[k]);
  const vec3 a = cross(f, g), b = cross(h, g);
  const double rg = norm(g);
  const double aa = dot(a, a), bb = dot(b, b);
  // The arguments are the sine and cosine times the same factor |a||b|, which cancels. atan2 keeps
  // the sign and stays accurate near 0 (cis) and pi (trans), where acos would lose digits.
  const double phi = std::atan2(dot(cross(b, a), g) / rg, dot(a, b));
  const double fg = dot(f, g), hg = dot(h, g);
  out = {{i, comb(-rg / aa, a)},
         {j, comb(rg / aa + fg / (aa * rg), a, -hg / (bb * rg), b)},
         {k, comb(-fg / (aa * rg), a, hg / (bb * rg) - rg / bb, b)},
         {l, comb(rg / bb, b)}};
  return phi;
}

// Chain rule: factor is the derivative of the energy by the internal coordinate, and t holds that
// coordinate's derivatives by position. Rows are added up because an atom takes part in several
// coordinates.
void add(rows& grad, const terms& t, double factor) {
  for (const auto& [atom, row] : t)
    for (int c = 0; c < 3; ++c) grad[atom][c] += factor * row[c];
}

std::pair<double, double> morse(double r, double d, double a, double re) {
  // e is 1 at r = re, which makes both energy and slope zero; for large r it vanishes and the
  // energy tends to d.
  const double e = std::exp(-a * (r - re));
  return {d * std::pow(1 - e, 2), 2 * d * a * e * (1 - e)};
}

// ---- Models with an analytic gradient -------------------------------------------

struct surface {
  double energy = 0.0;
  rows grad;
};

surface water_model(const rows& x) {
  const double d = 0.20, a = 1.2, re = 0.9572 * angstrom, theta = radians(104.5), k = 0.16;
  surface s{0.0, rows(x.size(), vec3{})};
  terms t;
  // Atom 0 is the shared centre of both stretches and the vertex of the bend below, so the
  // geometry must list it first.
  for (int h : {1, 2}) {
    const double r = stretch(x, 0, h, t);
    const auto [v, dv] = morse(r, d, a, re);
    s.energy += v;
    add(s.grad, t, dv);
  }
  const double th = bend(x, 1, 0, 2, t);
  s.energy += 0.5 * k * std::pow(th - theta, 2);
  add(s.grad, t, k * (th - theta));
  return s;
}

struct chain_parameters {
  // d, a and re go to the Morse stretches; theta (radians) and k describe the harmonic bends.
  double d, a, re, theta, k;
};

// Sums the energy of an unbranched chain whose bonds join neighbours in index order. Ten atoms
// give 9 stretches, 8 bends and 7 torsions. torsion_energy returns the energy and its derivative
// by the dihedral in radians.
surface chain_terms(const rows& x, const chain_parameters& p,
                    const std::function<std::pair<double, double>(double)>& torsion_energy) {
  // A signed count matters: for two atoms n - 3 is -1 and the torsion loop is skipped, where an
  // unsigned size would wrap round.
  const int n = static_cast<int>(x.size());
  surface s{0.0, rows(x.size(), vec3{})};
  terms t;
  for (int i = 0; i < n - 1; ++i) {
    const double r = stretch(x, i, i + 1, t);
    const auto [v, dv] = morse(r, p.d, p.a, p.re);
    s.energy += v;
    add(s.grad, t, dv);
  }
  for (int i = 0; i < n - 2; ++i) {
    const double th = bend(x, i, i + 1, i + 2, t);
    s.energy += 0.5 * p.k * std::pow(th - p.theta, 2);
    add(s.grad, t, p.k * (th - p.theta));
  }
  for (int i = 0; i < n - 3; ++i) {
    const double phi = torsion(x, i, i + 1, i + 2, i + 3, t);
    const auto [v, dv] = torsion_energy(phi);
    s.energy += v;
    add(s.grad, t, dv);
  }
  return s;
}

surface torsion_model(const rows& x) {
  const double v3 = 0.005;
  return chain_terms(x, {0.15, 1.0, 2.9, radians(110.0), 0.1}, [v3](double phi) {
    // Threefold barrier: 0.005 at 0 degrees and zero at 60 and 180. The second value is the
    // derivative by phi, with the 3 from the inner angle.
    return std::pair{0.5 * v3 * (1 + std::cos(3 * phi)), -1.5 * v3 * std::sin(3 * phi)};
  });
}

surface chain_model(const rows& x) {
  const double v3 = 0.003, v1 = 0.001;
  return chain_terms(x, {0.15, 1.0, 2.9, radians(112.0), 0.1}, [v3, v1](double phi) {
    // The onefold term separates the minima: at 180 degrees both terms vanish, while at 60 the
    // second leaves 0.0015.
    return std::pair{v3 * (1 + std::cos(3 * phi)) + v1 * (1 + std::cos(phi)),
                     -3 * v3 * std::sin(3 * phi) - v1 * std::sin(phi)};
  });
}

// Entry m of these six arrays describes one exponential term: amplitude, the xx, xy and yy
// coefficients of its exponent, and its centre. They are read in parallel, so they must keep equal
// length, matching the loop bound of 4 below.
constexpr double mb_A[] = {-200.0, -100.0, -170.0, 15.0};
constexpr double mb_a[] = {-1.0, -1.0, -6.5, 0.7};
constexpr double mb_b[] = {0.0, 0.0, 11.0, 0.6};
constexpr double mb_c[] = {-10.0, -10.0, -6.5, 0.7};
constexpr double mb_X[] = {1.0, 0.0, -0.5, -1.0};
constexpr double mb_Y[] = {0.0, 0.5, 1.5, 1.0};

// Lays a two-dimensional surface over a three-atom chain, with the two bond lengths as its
// coordinates, and adds a harmonic bend towards 120 degrees for the remaining internal coordinate.
surface mb_model(const rows& x) {
  const double r0 = 3.0, theta = radians(120.0), k = 0.5;
  surface s{0.0, rows(x.size(), vec3{})};
  // Both stretches keep their own rows, because their factors gx and gy are complete only after
  // the loop over the terms.
  terms t1, t2, t;
  const double r1 = stretch(x, 0, 1, t1);
  const double r2 = stretch(x, 1, 2, t2);
  double e = 0.0, gx = 0.0, gy = 0.0;
  // Shifts the origin so that lengths of 3.5 and 3.0 bohr stand for the point (0.5, 0).
  const double px = r1 - r0, py = r2 - r0;
  for (int m = 0; m < 4; ++m) {
    const double dx = px - mb_X[m], dy = py - mb_Y[m];
    const double term =
        mb_A[m] * std::exp(mb_a[m] * dx * dx + mb_b[m] * dx * dy + mb_c[m] * dy * dy);
    e += term;
    gx += term * (2 * mb_a[m] * dx + mb_b[m] * dy);
    gy += term * (mb_b[m] * dx + 2 * mb_c[m] * dy);
  }
  // The scale must be the same here and in the two gradient factors, or energy and gradient
  // disagree.
  s.energy = 1e-3 * e;
  add(s.grad, t1, 1e-3 * gx);
  add(s.grad, t2, 1e-3 * gy);
  const double th = bend(x, 0, 1, 2, t);
  s.energy += 0.5 * k * std::pow(th - theta, 2);
  add(s.grad, t, k * (th - theta));
  return s;
}

// ---- Pair models with an analytic Hessian ---------------------------------------

struct pair_terms {
  // Energy of one pair and its first and second derivatives by the distance.
  double v, dv, ddv;
};
using pair_function = std::function<pair_terms(int, int, double)>;

// Each row holds the atomic number and then x, y, z in angstrom. The row order fixes the atom
// indices that a pair model compares.
const std::map<std::string, std::vector<std::array<double, 4>>>& references() {
  static const std::map<std::string, std::vector<std::array<double, 4>>> table = {
      {"water", {{8, 0.0, 0.0, 0.1173}, {1, 0.0, 0.7572, -0.4692}, {1, 0.0, -0.7572, -0.4692}}},
      {"formaldehyde",
       {{6, 0.0, 0.0, -0.5296},
        {8, 0.0, 0.0, 0.6770},
        {1, 0.0, 0.9349, -1.1199},
        {1, 0.0, -0.9349, -1.1199}}},
      {"ethane",
       {{6, 0.0, 0.0, 0.7650},
        {6, 0.0, 0.0, -0.7650},
        {1, 1.0174, 0.0, 1.1588},
        {1, -0.5087, 0.8811, 1.1588},
        {1, -0.5087, -0.8811, 1.1588},
        {1, -1.0174, 0.0, -1.1588},
        {1, 0.5087, -0.8811, -1.1588},
        {1, 0.5087, 0.8811, -1.1588}}},
      {"co2", {{6, 0.0, 0.0, 0.0}, {8, 0.0, 0.0, 1.1600}, {8, 0.0, 0.0, -1.1600}}},
      {"acetylene",
       {{6, 0.0, 0.0, 0.6013},
        {6, 0.0, 0.0, -0.6013},
        {1, 0.0, 0.0, 1.6644},
        {1, 0.0, 0.0, -1.6644}}},
  };
  return table;
}

pair_function all_pairs(const std::string& name) {
  const auto found = references().find(name);
  if (found == references().end()) throw std::runtime_error("unknown reference " + name);
  rows ref;
  for (const auto& r : found->second)
    ref.push_back({r[1] * angstrom, r[2] * angstrom, r[3] * angstrom});
  // The geometry is captured by copy, since the returned function outlives the local ref. The
  // indices are not range-checked: the evaluated molecule must follow the reference in atom order
  // and not have more atoms.
  return [ref](int i, int j, double r) {
    const double k = 0.1;
    const double r0 = norm(sub(ref[i], ref[j]));
    // No factor one half here, so the curvature is 2k = 0.2. The energy is zero when the distances
    // equal those of the reference.
    return pair_terms{k * std::pow(r - r0, 2), 2 * k * (r - r0), 2 * k};
  };
}

pair_terms morse_pair(int, int, double r) {
  const double d = 0.17, a = 1.0, re = 1.4;
  const double e = std::exp(-a * (r - re));
  // At r = re the curvature is 2 d a a = 0.34; it turns negative once e falls below one half.
  return {d * std::pow(1 - e, 2), 2 * d * a * e * (1 - e), 2 * d * a * a * e * (2 * e - 1)};
}

pair_terms lj_pair(int, int, double r) {
  const double eps = 0.01, s = 6.43;
  // The minimum lies where s6 is one half, at r of about 7.217, with energy 4 * 0.01 * (0.25 -
  // 0.5) = -0.01.
  const double s6 = std::pow(s / r, 6);
  return {4 * eps * (s6 * s6 - s6), 4 * eps * (-12 * s6 * s6 + 6 * s6) / r,
          4 * eps * (156 * s6 * s6 - 42 * s6) / (r * r)};
}

pair_terms harmonic_pair(int, int, double r) {
  const double k = 0.37, r0 = 1.4;
  // With the factor one half the curvature is k itself: r = 1.5 gives energy 0.00185 and slope
  // 0.037.
  return {0.5 * k * std::pow(r - r0, 2), k * (r - r0), k};
}

pair_terms well_pair(int, int, double r) {
  const double d = 0.05, a = 1.0, r0 = 1.4;
  const double u = r - r0;
  const double e = std::exp(-a * u * u);
  // Harmonic near r0 with curvature 0.1, levelling off at d on both sides. The curvature changes
  // sign where u * u is one half, about 0.707 from r0.
  return {d * (1 - e), 2 * d * a * u * e, 2 * d * a * e * (1 - 2 * a * u * u)};
}

// Adds up f over each pair once, with i < j, and turns the radial derivatives into a Cartesian
// gradient and a full row-major Hessian. Distances must be nonzero.
model_result pair_model(const pair_function& f, const rows& x) {
  const int n = static_cast<int>(x.size()), n3 = 3 * n;
  model_result out;
  out.gradient.assign(n3, 0.0);
  // The cast comes before the product so that the size is not computed in int.
  out.hessian.assign(static_cast<std::size_t>(n3) * n3, 0.0);
  auto hess = [&](int r, int c) -> double& {
    return out.hessian[static_cast<std::size_t>(r) * n3 + c];
  };
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const vec3 d = sub(x[i], x[j]);
      const double r = norm(d);
      const vec3 u{d[0] / r, d[1] / r, d[2] / r};
      const pair_terms p = f(i, j, r);
      out.energy += p.v;
      for (int a = 0; a < 3; ++a) {
        out.gradient[3 * i + a] += p.dv * u[a];
        out.gradient[3 * j + a] -= p.dv * u[a];
        for (int b = 0; b < 3; ++b) {
          // The second derivative acts along the pair axis, and slope over distance acts across
          // it. At a minimum of the pair energy the slope is zero and only the axial part remains.
          const double e = p.ddv * u[a] * u[b] + p.dv / r * ((a == b ? 1.0 : 0.0) - u[a] * u[b]);
          // The pair energy depends on the difference of the positions, so blocks of one atom with
          // itself get plus and the mixed blocks minus. As e is symmetric in a and b, the whole
          // Hessian is too.
          hess(3 * i + a, 3 * i + b) += e;
          hess(3 * j + a, 3 * j + b) += e;
          hess(3 * i + a, 3 * j + b) -= e;
          hess(3 * j + a, 3 * i + b) -= e;
        }
      }
    }
  return out;
}

} // namespace

// Takes three coordinates per atom in bohr. Energy and gradient are filled whatever the order; the
// Hessian is filled from order 2 and left empty below. An unknown name throws.
model_result model_evaluate(const std::string& name, const std::vector<double>& xyz, int order) {
  rows x(xyz.size() / 3);
  for (std::size_t a = 0; a < x.size(); ++a) x[a] = {xyz[3 * a], xyz[3 * a + 1], xyz[3 * a + 2]};
  using gradient_model = surface (*)(const rows&);
  static const std::map<std::string, gradient_model> gradient_models = {{"water", water_model},
                                                                        {"torsion", torsion_model},
                                                                        {"chain10", chain_model},
                                                                        {"mb", mb_model}};
  if (const auto g = gradient_models.find(name); g != gradient_models.end()) {
    const surface s = g->second(x);
    model_result out;
    out.energy = s.energy;
    for (const vec3& row : s.grad) out.gradient.insert(out.gradient.end(), row.begin(), row.end());
    if (order < 2) return out;
    // Central differences of the analytic gradient, then the mean of the
    // two triangles.
    const double h = 1e-5;
    const int n3 = static_cast<int>(3 * x.size());
    std::vector<double>& hess = out.hessian;
    hess.assign(static_cast<std::size_t>(n3) * n3, 0.0);
    for (int c = 0; c < n3; ++c) {
      // Fresh copies for each column keep the displacements from piling up. Column 7 moves atom 2
      // along y; ten atoms need 60 gradient evaluations.
      rows plus = x, minus = x;
      plus[c / 3][c % 3] += h;
      minus[c / 3][c % 3] -= h;
      const rows gp = g->second(plus).grad, gm = g->second(minus).grad;
      for (int r = 0; r < n3; ++r)
        hess[static_cast<std::size_t>(r) * n3 + c] =
            (gp[r / 3][r % 3] - gm[r / 3][r % 3]) / (2 * h);
    }
    for (int r = 0; r < n3; ++r)
      for (int c = 0; c < r; ++c) {
        // Differencing leaves the two triangles slightly different. The loop visits each
        // off-diagonal pair once and writes the mean to both places, making the matrix exactly
        // symmetric.
        const double mean = 0.5 * (hess[static_cast<std::size_t>(r) * n3 + c] +
                                   hess[static_cast<std::size_t>(c) * n3 + r]);
        hess[static_cast<std::size_t>(r) * n3 + c] = hess[static_cast<std::size_t>(c) * n3 + r] =
            mean;
      }
    return out;
  }
  pair_function pair;
  if (name.rfind("pairs:", 0) == 0)
    pair = all_pairs(name.substr(6));
  else if (name == "morse")
    pair = morse_pair;
  else if (name == "lj")
    pair = lj_pair;
  else if (name == "harmonic")
    pair = harmonic_pair;
  else if (name == "well")
    pair = well_pair;
  else
    throw std::runtime_error("unknown model " + name);
  model_result out = pair_model(pair, x);
  // pair_model fills the Hessian in any case, so it is dropped here to match what the gradient
  // models return at lower orders.
  if (order < 2) out.hessian.clear();
  return out;
}

// Tells without throwing whether model_evaluate accepts the name. The list repeats the names
// handled there, so a new model has to be entered in both.
bool model_known(const std::string& name) {
  static const char* const names[] = {"water", "torsion", "chain10",  "mb",
                                      "morse", "lj",      "harmonic", "well"};
  for (const char* n : names)
    if (name == n) return true;
  // rfind from position 0 tests for the prefix alone; the rest must be a known reference, so
  // "pairs:co2" passes and "pairs:" by itself does not.
  return name.rfind("pairs:", 0) == 0 && references().count(name.substr(6)) > 0;
}

} // namespace molvane_test
