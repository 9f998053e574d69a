// The system of the core-potential benchmarks: 1,3,5-triiodobenzene in def2-SVP with the def2
// potentials of iodine (the `basis` and `$ecp` groups of data/basis/def2-svp.in), and the fixed
// density that their gradients contract with. The including target defines MOLVANE_BASIS, the
// folder of the basis files.
#pragma once

#include "bench/bench_setup.h"
#include "chem/basis.h"
#include "chem/ecp.h"
#include "chem/molecule.h"
#include "control/basis_input.h"
#include "control/ecp_input.h"
#include "integrals/one_electron/ecp_local.h"
#include "linalg/storage.h"
#include "runtime/mp.h"

#include <cmath>
#include <string>
#include <vector>

namespace molvane::bench {

// 1,3,5-triiodobenzene (bohr): ring C-C 1.397 A, C-H 1.08 A, C-I 2.10 A.
inline xyz_molecule triiodobenzene() {
  xyz_molecule m;
  m.name = "triiodobenzene";
  const double rc = 2.6399, rh = rc + 2.0409, ri = rc + 3.9684;
  for (int k = 0; k < 6; ++k) {
    const double phi = k * M_PI / 3;
    m.z.push_back(6);
    m.xyz.insert(m.xyz.end(), {rc * std::cos(phi), rc * std::sin(phi), 0.0});
  }
  for (int k = 0; k < 6; ++k) {
    const double phi = k * M_PI / 3, r = k % 2 ? rh : ri;
    m.z.push_back(k % 2 ? 1 : 53);
    m.xyz.insert(m.xyz.end(), {r * std::cos(phi), r * std::sin(phi), 0.0});
  }
  return m;
}

struct ecp_system {
  xyz_molecule m;
  pool_ptr<molecule> mol;         // nuclear charges lowered by the core electrons
  std::vector<ecp_entry> entries; // one per atom, on every node
  pool_ptr<basis_record> basis;
  std::vector<double> D; // packed symmetric, fixed values (the same on every node)
};

// The system above. Node 0 reads the potentials and the basis (summaries muted) and stores the
// basis as record "Basis"; every node loads it. Collective; needs an open record store.
inline ecp_system ecp_system_build() {
  const std::string basis_file = std::string(MOLVANE_BASIS) + "/def2-svp.in";
  ecp_system s;
  s.m = triiodobenzene();
  s.mol = molecule_record(s.m);
  if (mp_master())
    quietly([&] {
      s.entries = setup_read_ecp(basis_file, *s.mol).entries;
      pool_ptr<basis_record> b = basis_setup(basis_file, "basis", *s.mol, 0, 0, 0);
      basis_save("Basis", *b);
    });
  mp_bcast(s.mol->charge, s.mol->atoms);
  ecp_broadcast_entries(s.entries);
  s.basis.reset(basis_load(true, "Basis", *s.mol));
  s.D.resize(packed_size(s.basis->nbasis));
  for (std::size_t k = 0; k < s.D.size(); ++k) s.D[k] = std::cos(0.37 * k) / (1 + k % 17);
  return s;
}

} // namespace molvane::bench
