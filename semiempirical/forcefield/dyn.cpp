#include "semiempirical/forcefield/dyn.h"

#include "chem/molecule.h"
#include "chem/print.h"
#include "chem/records.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "semiempirical/forcefield/mm_energy.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace molvane {
namespace {

constexpr double four_pi_over_3 = 4.1887902047863905;
constexpr double four_pi = 12.566370614359172;

// Node 0: the group, its defaults and derived values, checked.
dyn_settings read_settings(int atoms) {
  dyn_settings s;
  double v = -1;
  const grp_key keys[] = {{"t", grp_double, 2, s.t},    {"e", grp_double, 3, s.e},
                          {"dt", grp_double, 1, &s.dt}, {"v", grp_double, 1, &v},
                          {"r", grp_double, 1, &s.r},   {"nt", grp_int, 1, &s.nt}};
  grp_read(stdin, "dynamic", keys);
  const char* g = "dynamic";
  grp_check_real(g, "dt", 0, s.dt, {0, HUGE_VAL, grp_bound::open, grp_bound::open});
  grp_check_int(g, "nt", 0, s.nt, 1, INT_MAX);
  const double passes = std::trunc((s.t[0] + s.t[1] + 1.25 * s.dt) / s.dt);
  if (!(passes < INT_MAX))
    grp_refuse(g, "dt", 0, std::to_string(s.dt), "(t(1) + t(2)) / dt below 2147483647 steps");
  // The second phase divides by t1: refused where the trajectory reaches it.
  double tau = 0;
  bool second_phase = false;
  for (std::int64_t i = 1; i < static_cast<std::int64_t>(passes); ++i, tau += s.dt)
    if (!(tau < s.t[0])) second_phase = true;
  if (second_phase && !(s.t[1] > 0))
    grp_refuse(g, "t", 2, std::to_string(s.t[1]), "t(2) > 0 when the steps reach t(1)");

  if (s.r > 0)
    v = four_pi_over_3 * s.r * s.r * s.r;
  else if (v > 0)
    s.r = std::cbrt(3 * v / four_pi);
  else
    s.r = std::cbrt(300.0 * atoms) + 10;
  if (s.e[0] < 0) s.e[0] = 0.003;
  if (s.e[1] < 0) s.e[1] = s.e[0];
  if (s.e[2] < 0) s.e[2] = s.e[0];
  for (double& e : s.e) e *= atoms;
  return s;
}

double half_square(const double* v, std::int64_t n) {
  double sum = 0;
  for (std::int64_t k = 0; k < n; ++k) sum += v[k] * v[k];
  return 0.5 * sum;
}

} // namespace

std::int64_t dyn_pass_count(const dyn_settings& s) {
  return static_cast<std::int64_t>((s.t[0] + s.t[1] + 1.25 * s.dt) / s.dt);
}

void dyn_integrate(double* x, const std::int32_t* z, const char (*type_names)[32],
                   const std::int32_t* connections, const mmdata_record& data, int atoms,
                   int stride, const dyn_settings& s) {
  if (!mp_master()) return;
  const std::int64_t count = dyn_pass_count(s);
  const double dt = s.dt, t0 = s.t[0], t1 = s.t[1];
  const double e0 = s.e[0], e1 = s.e[1], e2 = s.e[2];
  std::printf("\n\n Dynamics:\n e=%10.8lf,%10.8lf,%10.8lf\n t=%10.1lf,%10.1lf\n dt=%8.6lf "
              "Nt=%d,%d r=%8.6lf\n",
              e0, e1, e2, t0, t1, dt, static_cast<int>(count), s.nt, s.r);
  std::fflush(stdout);
  const std::int64_t n = 3 * std::int64_t{atoms};
  mem_array<double> g(n);
  mem_array<double> v(n);
  double u = 0, u_min = 0, tau = 0, dipole[3];
  for (std::int64_t i = 0; i < count; ++i) {
    mm_evaluate(&u, dipole, g.data(), nullptr, nullptr, nullptr, x, type_names, connections, data,
                atoms, stride, 0);
    if (i == 0) {
      u_min = u;
      const double g2 = half_square(g.data(), n);
      if (g2 > 0) {
        const double scale = std::sqrt(e0 / g2);
        for (std::int64_t k = 0; k < n; ++k) v[k] = -g[k] * scale;
      } else {
        for (double& w : v) w = 0;
        std::printf(" The gradient at the start is zero: the atoms start at rest.\n");
      }
      continue;
    }
    // The second half-kick of the previous step: none before the first step, so that the
    // first line shows the starting velocities.
    if (i > 1)
      for (std::int64_t k = 0; k < n; ++k) v[k] -= 0.5 * dt * g[k];
    u_min = std::min(u_min, u);
    const double target =
        tau < t0 ? u_min + e0 + (e1 - e0) * tau / t0 : u_min + e1 + (e2 - e1) * (tau - t0) / t1;
    double kinetic = half_square(v.data(), n), scale = 1;
    if (kinetic > 0) {
      scale = (target - u) / kinetic;
      if (scale <= 0) scale = 1;
    }
    const double root = std::sqrt(scale);
    for (double& w : v) w *= root;
    kinetic *= scale;
    std::printf("t=%11.5lf E=%13.10lf U=%13.10lf T=%13.10lf s=%10.8lf\n", tau, u + kinetic, u,
                kinetic, scale);
    if (i % s.nt == 0) mol_print_coordinates(z, x, atoms, false);
    for (std::int64_t k = 0; k < n; ++k) {
      x[k] += dt * v[k] - 0.5 * dt * dt * g[k];
      v[k] -= 0.5 * dt * g[k];
    }
    tau += dt;
  }
  std::fflush(stdout);
}

void dyn_mm_run() {
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  mem_array<mmdata_record> data(1);
  if (mp_master()) {
    if (!dic_exists(mm_record_name))
      mp_fatal("\n the task DYNAMIC runs on the force field: it needs theory=mm\n");
    dic_read(mm_record_name, 0, data.data(), sizeof(mmdata_record));
  }
  mp(data.data(), sizeof(mmdata_record), mp_byte, 0, 'b');
  dyn_settings s;
  if (mp_master()) s = read_settings(mol->atoms);
  mp(&s.dt, 1, mp_double, 0, 'b');
  mp(s.t, 2, mp_double, 0, 'b');
  mp(s.e, 3, mp_double, 0, 'b');
  mp(&s.r, 1, mp_double, 0, 'b');
  mp(&s.nt, 1, mp_int, 0, 'b');
  dyn_integrate(mol->xyz, mol->z, mol->type_name, mol->connect, data[0], mol->atoms,
                mol_connections, s);
}

} // namespace molvane
