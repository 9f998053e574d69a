/*
 * Obtains the dipole moment, polarizability and first hyperpolarizability, with the nuclear
 * derivatives of the first two, by finite differences in an electric field. The nodes run the same
 * 19 evaluations together: one without field, six along the axes and twelve in pairs of
 * directions. The field reaches the engine through its record, which node 0 rewrites before each
 * evaluation. Node 0 adds each result, with its difference weight, to the accumulators, then
 * averages components that should be equal, prints the tensors and stores them.
 */
#include "control/task_dipole.h"

#include "chem/records.h"
#include "engine/energy_block.h"
#include "engine/engine.h"
#include "properties/resp_hessian.h"
#include "runtime/dic.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Node 0: a record of at least n doubles (zeros when it is created here).
void ensure_record(const record_key<double, 0>& key, i64 n) {
  // An existing record is left as it is, and its size is not compared with n.
  if (dic_exists(key)) return;
  dic_alloc(key, n);
  const std::vector<double> zero(n, 0.0);
  dic_write_at(key, 0, std::span<const double>(zero));
}

// Node 0's accumulators of one evaluation's energy, dipole and gradient (1 + 3 + 3N values):
// first differences d1[e], second differences d2[e][f] (e >= f).
struct accumulators {
  int values = 0;
  std::vector<double> d1, d2;
  explicit accumulators(int n) : values(n), d1(3 * n, 0.0), d2(9 * n, 0.0) {}
  double* first(int e) { return d1.data() + e * values; }
  // The layout has room for nine blocks, but only those with e >= f are filled. For three atoms a
  // block holds 13 values, so second(2, 1) starts at 7 * 13 = 91.
  double* second(int e, int f) { return d2.data() + (3 * e + f) * values; }
};

} // namespace

void prop_dipole_hyperpolarizability() {
  const bool master = mp_master();
  // Step of the field in atomic units. A nonzero x component of the input field replaces it by its
  // absolute value; y and z are ignored. The input field thus sets the step and is not applied as
  // a background field.
  double h = 1e-4;
  int atoms = 0;
  if (master) {
    std::printf("\n Numeric Evaluation of Dipole Hyperpolarizabilities\n");
    std::fflush(stdout);
    double field[3] = {};
    dic_get_array(rec::field, std::span<double>(field, 3));
    if (field[0] != 0) h = std::fabs(field[0]);
    atoms = dic_get_first(rec::natom);
  }
  mp(&atoms, 1, mp_int, 0, 'b');
  const int n3 = 3 * atoms, nv = 1 + 3 + n3;
  // The other nodes get empty buffers, so access to them below has to stay behind the test for
  // node 0.
  accumulators acc(master ? nv : 0);
  std::vector<double> v(master ? nv : 0), v0(master ? nv : 0);
  double field[3] = {0, 0, 0};
  // One evaluation at `field`; node 0 reads E, mu and g into v.
  const auto evaluate = [&] {
    // Only node 0 writes the field, but all nodes must enter engine_evaluate, so the loops below
    // run alike everywhere.
    if (master) dic_put_array(rec::field, std::span<const double>(field, 3));
    engine_evaluate(1);
    if (!master) return;
    v[0] = dic_get(rec::energy);
    dic_read_at(rec::dipole, 0, std::span<double>(v.data() + 1, 3));
    dic_read_at(rec::gradient, 0, std::span<double>(v.data() + 4, n3));
  };
  // Adds the current v, so it must be called after its own evaluation and before the next one
  // overwrites v.
  const auto add = [&](double* to, double scale) {
    for (int k = 0; k < nv; ++k) to[k] += scale * v[k];
  };

  // The grid may adapt in the first evaluation alone. A grid change between fields would enter the
  // differences as noise: for h = 1e-4 the factor 1 / h^2 is 1e8, so 1e-10 in a value becomes 0.01
  // in a second derivative.
  if (master) dic_put(rec::grid_adapt, 1);
  evaluate();
  if (master) {
    dic_put(rec::grid_adapt, 0); // the other fields keep the grid of the first
    v0 = v;
    // The field-free value is the centre point of the three diagonal second differences, hence the
    // weight -2 / h^2 in each.
    for (int e = 0; e < 3; ++e) add(acc.second(e, e), -2 / (h * h));
  }
  for (int e = 0; e < 3; ++e)
    for (const double sign : {1.0, -1.0}) {
      field[e] = sign * h;
      evaluate();
      if (master) {
        // Gives (v+ - v-) / 2h and, with the centre above, (v+ - 2 v0 + v-) / h^2. With h = 0.001
        // and dipoles 0.5010, 0.5000 and 0.4991, the first difference is 0.95 and the second 100.
        add(acc.first(e), sign * 0.5 / h);
        add(acc.second(e, e), 1 / (h * h));
      }
      field[e] = 0;
    }
  for (const auto& [e, f] : {std::pair{1, 0}, std::pair{2, 0}, std::pair{2, 1}}) {
    for (const auto& [sf, se] :
         {std::pair{1, 1}, std::pair{-1, 1}, std::pair{1, -1}, std::pair{-1, -1}}) {
      field[f] = sf * h;
      field[e] = se * h;
      evaluate();
      // Mixed difference (v++ - v+- - v-+ + v--) / 4h^2: the product of the signs is the sign of
      // the term.
      if (master) add(acc.second(e, f), sf * se * 0.25 / (h * h));
    }
    field[e] = field[f] = 0;
  }
  // All components are back at zero here, so the store is left with a zero field and not with the
  // input value.
  if (master) dic_put_array(rec::field, std::span<const double>(field, 3));
  if (!master) return;

  // Node 0: the results.
  const double* mu0 = v0.data() + 1;
  // Derivatives by the field, without a change of sign. The slopes of the dipole give amu, its
  // second differences give beta, and dE and aE come from the energy as an independent check.
  double dE[3], amu[3][3], aE[3][3], beta[3][3][3];
  for (int e = 0; e < 3; ++e) {
    dE[e] = acc.first(e)[0];
    for (int u = 0; u < 3; ++u) amu[e][u] = acc.first(e)[1 + u];
    for (int f = 0; f <= e; ++f) {
      aE[e][f] = aE[f][e] = acc.second(e, f)[0];
      for (int u = 0; u < 3; ++u) beta[e][f][u] = beta[f][e][u] = acc.second(e, f)[1 + u];
    }
  }
  const double norm_mu = std::sqrt(mu0[0] * mu0[0] + mu0[1] * mu0[1] + mu0[2] * mu0[2]);
  const double norm_dE = std::sqrt(dE[0] * dE[0] + dE[1] * dE[1] + dE[2] * dE[2]);
  double asym2 = 0;
  for (int e = 0; e < 3; ++e)
    for (int f = 0; f < e; ++f) {
      // The two halves of amu come from different evaluations, so their largest mismatch measures
      // the numerical error. It has to be taken before the averaging removes it.
      asym2 = std::max(asym2, std::fabs(amu[e][f] - amu[f][e]));
      amu[e][f] = amu[f][e] = 0.5 * (amu[e][f] + amu[f][e]);
    }
  const double iso_mu = (amu[0][0] + amu[1][1] + amu[2][2]) / 3;
  const double iso_E = (aE[0][0] + aE[1][1] + aE[2][2]) / 3;
  // The groups of beta with two equal indices: {a, a, b}.
  double asym3 = 0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      if (a == b) continue;
      // For a = x and b = y these are xxy, xyx and yxx. The first is a diagonal difference of the
      // y dipole; the other two are copies of one mixed difference of the x dipole. Values 3.0,
      // 3.3 and 3.3 give a spread of 0.3 and a mean of 3.2.
      double* p[3] = {&beta[a][a][b], &beta[a][b][a], &beta[b][a][a]};
      const double spread =
          std::max({std::fabs(*p[0] - *p[1]), std::fabs(*p[0] - *p[2]), std::fabs(*p[1] - *p[2])});
      asym3 = std::max(asym3, spread);
      const double mean = (*p[0] + *p[1] + *p[2]) / 3;
      for (double* q : p) *q = mean;
    }
  {
    // The six orders of xyz are averaged as well, but their spread does not enter asym3.
    double* p[6] = {&beta[0][1][2], &beta[0][2][1], &beta[1][0][2],
                    &beta[1][2][0], &beta[2][0][1], &beta[2][1][0]};
    double mean = 0;
    for (double* q : p) mean += *q / 6;
    for (double* q : p) *q = mean;
  }
  // Projection of the averaged tensor on the dipole direction. For a dipole along +z with xxz = 1,
  // yyz = 2 and zzz = 6 it is 9 / 3 = 3. Below 1e-8 the dipole has no usable direction and the
  // value stays 0.
  double beta_iso = 0;
  if (norm_mu >= 1e-8)
    for (int u = 0; u < 3; ++u)
      beta_iso += mu0[u] / norm_mu * (beta[0][0][u] + beta[1][1][u] + beta[2][2][u]) / 3;

  std::printf(" asym(2) = %8.6lf\n", asym2);
  std::printf(" asym(3) = %8.6lf\n", asym3);
  // The numbers in parentheses come from the energy differences and should be compared in
  // magnitude with those from the dipole.
  std::printf("\n  Dipole Moment:\n    x : %10.6lf  (%10.6lf)\n    y : %10.6lf  (%10.6lf)\n"
              "    z : %10.6lf  (%10.6lf)\n norm : %10.6lf  (%10.6lf)\n",
              mu0[0], dE[0], mu0[1], dE[1], mu0[2], dE[2], norm_mu, norm_dE);
  std::printf("\n  Polarizability:\n   xx : %10.6lf  (%10.6lf)\n   xy : %10.6lf  (%10.6lf)\n"
              "   yy : %10.6lf  (%10.6lf)\n   xz : %10.6lf  (%10.6lf)\n   yz : %10.6lf  "
              "(%10.6lf)\n   zz : %10.6lf  (%10.6lf)\n iso. : %10.6lf  (%10.6lf)\n",
              amu[0][0], aE[0][0], amu[1][0], aE[1][0], amu[1][1], aE[1][1], amu[2][0], aE[2][0],
              amu[2][1], aE[2][1], amu[2][2], aE[2][2], iso_mu, iso_E);
  std::printf("\n  Hyperpolarizability:\n  xxx : %10.6lf\n  xxy : %10.6lf\n  xyy : %10.6lf\n"
              "  yyy : %10.6lf\n  xxz : %10.6lf\n  xyz : %10.6lf\n  yyz : %10.6lf\n  xzz : "
              "%10.6lf\n  yzz : %10.6lf\n  zzz : %10.6lf\n iso. : %10.6lf\n",
              beta[0][0][0], beta[0][0][1], beta[0][1][1], beta[1][1][1], beta[0][0][2],
              beta[0][1][2], beta[1][1][2], beta[0][2][2], beta[1][2][2], beta[2][2][2], beta_iso);

  // The field derivatives of the gradient replace displacements of the atoms, as the order of
  // differentiation does not matter. Offset 4 skips the energy and the dipole. The triangle is
  // packed as xx, xy, yy, xz, yz, zz, so (2, 1) goes to 3 + 1 = 4.
  std::vector<double> dipole_x(3 * n3), polariz_x(6 * n3);
  for (int c = 0; c < n3; ++c)
    for (int e = 0; e < 3; ++e) {
      dipole_x[3 * c + e] = acc.first(e)[4 + c];
      for (int f = 0; f <= e; ++f) polariz_x[6 * c + e * (e + 1) / 2 + f] = acc.second(e, f)[4 + c];
    }
  resp_print_polar_tensors(dipole_x.data(), atoms);
  const double polariz[6] = {amu[0][0], amu[1][0], amu[1][1], amu[2][0], amu[2][1], amu[2][2]};
  // The records are created larger than what is written: the six components fill the start, and
  // the remainder keeps its zeros or earlier contents.
  ensure_record(rec::polarizability, 33);
  ensure_record(rec::dipole_x, 3 * i64{n3});
  ensure_record(rec::polarizability_x, 33 * i64{n3});
  dic_write_at(rec::polarizability, 0, std::span<const double>(polariz, 6));
  dic_write_at(rec::dipole_x, 0, std::span<const double>(dipole_x));
  dic_write_at(rec::polarizability_x, 0, std::span<const double>(polariz_x));
  const std::string_view none;
  print_energy_block(none, none, none, none, rec::polarizability.name, rec::dipole_x.name,
                     rec::polarizability_x.name, atoms, "num>", -1);
}

} // namespace molvane
