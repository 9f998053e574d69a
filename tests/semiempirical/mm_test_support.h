// Shared pieces of the force-field tests: a parameter record from text, a molecule from text,
// one evaluation, and the fixture files of tests/semiempirical/data.
#pragma once

#include "chem/molecule.h"
#include "control/molecule_input.h"
#include "runtime/mp.h"
#include "semiempirical/forcefield/mm_data.h"
#include "semiempirical/forcefield/mm_energy.h"
#include "tests/test_support.h"

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace molvane::testing {

inline std::string mm_data_file(const std::string& name) {
  return std::string(MOLVANE_MM_DATA) + "/" + name;
}

inline std::unique_ptr<mmdata_record> mm_parse(const std::string& text) {
  auto data = std::make_unique<mmdata_record>();
  temp_file file(text);
  mm_read_group(file.stream(), "mmdata", *data);
  return data;
}

inline pool_ptr<molecule> mm_molecule(const std::string& text) {
  temp_file file(text);
  return mol_read_molecule(file.path(), "molecule", 1, false, true);
}

struct mm_result {
  double energy = 0;
  double dipole[3] = {};
  std::vector<double> gradient, hessian;
};

inline mm_result mm_run(const mmdata_record& data, const molecule& mol, bool hessian = true,
                        const double* xyz = nullptr) {
  mm_result r;
  const int n3 = 3 * mol.atoms;
  r.gradient.assign(n3, 0.0);
  if (hessian) r.hessian.assign(n3 * (n3 + 1) / 2, 0.0);
  mm_evaluate(&r.energy, r.dipole, r.gradient.data(), hessian ? r.hessian.data() : nullptr, nullptr,
              nullptr, xyz ? xyz : mol.xyz, mol.type_name, mol.connect, data, mol.atoms,
              mol_connections, 0);
  return r;
}

// The pair term written out: (exp(-X (r - a1 - a2)) + q1 q2) / r, X the harmonic mean of b1, b2.
inline double mm_pair_formula(double r, double a1, double b1, double a2, double b2, double qq) {
  const double x = 2 * b1 * b2 / (b1 + b2);
  return (std::exp(-x * (r - a1 - a2)) + qq) / r;
}

} // namespace molvane::testing
