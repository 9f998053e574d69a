// Central differences of a theory's energies on the grid of the first evaluation, held fixed
// (`grid_adapt` 0, as in the numerical Hessian): the same shells, orders and frames in every
// displaced evaluation, the points moving with their atoms, so that the differences see the
// smooth energy whose gradient the analytic code takes.
//
// The differences are taken by the one-process run. A run on more processes (cross_run, the
// one-process run a fixture before it) takes the analytic gradient and one displaced energy and
// compares them with those of the one-process run, whose gradient the differences have checked:
// the same faults show at a fraction of the evaluations (measured on 3 processes: gradients
// within 3e-12 Eh/bohr, energies within 1e-11 Eh, of the one-process run).
#pragma once

#include "chem/molecule.h"
#include "chem/records.h"
#include "engine/engine.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/scf/scf_setup_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace molvane::testing {

// The energy at the structure of `Molecule` with coordinate x moved by `shift`, on the grid of
// the first evaluation.
inline double displaced_energy(const std::vector<double>& reference, int x, double shift) {
  if (mp_master()) {
    const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
    std::copy(reference.begin(), reference.end(), mol->xyz);
    mol->xyz[x] += shift;
    mol_save(rec::molecule.name, *mol);
    dic_put(rec::grid_adapt, 0);
  }
  engine_evaluate(0);
  double e = 0;
  if (mp_master()) e = dic_get(rec::energy);
  mp_bcast(&e, 1);
  return e;
}

struct fd_case {
  const char* name;
  std::string input;
  std::vector<int> coordinates; // 3 atom + direction
  double tolerance;
  double step = 1e-3; // bohr
};

// The analytic gradient of the first evaluation, then the central differences of the listed
// coordinates on its grid; on more processes against the one-process run of `results` (the
// gradient to 1e-9 and the energy at the first coordinate's forward step to 1e-11, relative to
// the largest magnitude, at least 1). With `energy_convergence`, the displaced SCF runs stop
// once the largest orbital gradient is below it (at most the input's convergence): an energy
// that is stationary in the orbitals errs by the square of that, far below what the differences
// resolve (an excited state's is not stationary: leave it 0 there).
inline void check_against_differences(const fd_case& c, cross_run& results,
                                      double energy_convergence = 0) {
  SCOPED_TRACE(c.name);
  reset_store();
  const bool comparing = results.comparing();
  std::vector<double> gradient, reference, differences;
  double forward = 0;
  scf_input_setup(c.input, [&] {
    engine_evaluate(1);
    int n = 0;
    if (mp_master()) {
      const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
      n = 3 * mol->atoms;
      reference.assign(mol->xyz, mol->xyz + n);
      gradient.resize(n);
      dic_read_at(rec::gradient, 0, std::span<double>(gradient.data(), n));
      if (energy_convergence > 0) {
        double conv[2];
        dic_get_array(rec::convergence, std::span<double>(conv, 2));
        conv[0] = std::max(conv[0], energy_convergence);
        dic_put_array(rec::convergence, std::span<const double>(conv, 2));
      }
    }
    for (const int x : c.coordinates) {
      const double plus = displaced_energy(reference, x, c.step);
      if (x == c.coordinates.front()) forward = plus;
      if (comparing) break;
      const double minus = displaced_energy(reference, x, -c.step);
      differences.push_back((plus - minus) / (2 * c.step));
    }
  });
  if (!mp_master()) return;
  double sum[3] = {0, 0, 0};
  for (std::size_t i = 0; i < gradient.size(); ++i) sum[i % 3] += gradient[i];
  for (double s : sum) EXPECT_NEAR(s, 0.0, 1e-9);
  std::string key = c.name; // one word in the results file
  std::replace(key.begin(), key.end(), ' ', '_');
  results.check(key + ".gradient", gradient, 1e-9);
  results.check(key + ".forward", forward, 1e-11);
  for (std::size_t i = 0; i < differences.size(); ++i) {
    const int x = c.coordinates[i];
    EXPECT_NEAR(gradient[x], differences[i], c.tolerance)
        << "atom " << x / 3 + 1 << " direction " << x % 3;
    std::printf("  %-28s atom %d direction %d: analytic %14.10f differences %14.10f (%+.1e)\n",
                c.name, x / 3 + 1, x % 3, gradient[x], differences[i],
                gradient[x] - differences[i]);
  }
}

// The energy of water (psi4_water_group, PBE, tight SCF) in the non-relativistic model (four = 0,
// def2-SVP with the def2-svp-jk fit, finite nuclei), then that of `control` (a `$control` group
// and its SCF groups, water appended) on the grid the first run adapted, held fixed: the
// non-relativistic limit of a relativistic model on one grid. Node 0's energies.
inline std::pair<double, double> water_energies_on_one_grid(const std::string& control) {
  using i64 = std::int64_t;
  const std::string groups = "$dft functional=pbe $end\n$scf convergence=1e-9 iterations=60 $end\n";
  double e0 = 0, e1 = 0;
  std::vector<char> grid;
  std::int32_t ngrid[2] = {};
  scf_input_setup("$control task=energy four=0 nucleus=finite basis=" +
                      basis_library_file("def2-svp-jk.in") + " $end\n" + groups + psi4_water_group,
                  [&] {
                    engine_evaluate(0);
                    if (!mp_master()) return;
                    e0 = dic_get(rec::energy);
                    grid.resize(dic_size(rec::grid_record.name));
                    dic_read(rec::grid_record.name, 0, grid.data(), static_cast<i64>(grid.size()));
                    dic_get_array(rec::ngrid, std::span<std::int32_t>(ngrid, 2));
                  });
  reset_store();
  scf_input_setup(control + psi4_water_group, [&] {
    if (mp_master()) {
      ASSERT_EQ(dic_size(rec::grid_record.name), static_cast<i64>(grid.size()));
      dic_write(rec::grid_record.name, 0, grid.data(), static_cast<i64>(grid.size()));
      dic_put_array(rec::ngrid, std::span<const std::int32_t>(ngrid, 2));
      dic_put(rec::grid_adapt, 0);
    }
    engine_evaluate(0);
    if (mp_master()) e1 = dic_get(rec::energy);
  });
  return {e0, e1};
}

// The def2-SVP orbital sets of H, C and O of the library file with a second coefficient column:
// the k-th primitive's set-1 coefficient times 1 + 0.15 k (set 2 of the scalar-relativistic
// Hamiltonian); the fitting group as it is.
inline std::string relativistic_basis_text() {
  std::ifstream in(basis_library_file("def2-svp-jk.in"));
  std::string line, group, out;
  int k = 0;
  bool keep = true;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (!w.empty() && w[0][0] == '$') group = w[0];
    if (group == "$basis" && w.size() == 2 && w[0].find('e') == std::string::npos) {
      // An element header "Z shells" (H, C and O only) or a shell header "L primitives".
      if (line.size() > 1 && line[1] != ' ') keep = w[0] == "1" || w[0] == "6" || w[0] == "8";
      k = 0;
    }
    if (group == "$basis" && !keep) continue;
    if (group == "$basis" && w.size() == 2 && w[0].find('e') != std::string::npos) {
      char extra[32];
      std::snprintf(extra, sizeof extra, "  %.10e", std::stod(w[1]) * (1 + 0.15 * k++));
      line += extra;
    }
    out += line + "\n";
  }
  return out;
}

} // namespace molvane::testing
