/*
 * Prepares the orbital records from which an SCF starts. Node 0 reads the settings and broadcasts
 * them, so that the nodes take the same branch. The atomic calculations run first, then node 0
 * makes the core orbitals and allocates the orbital records, which are finally filled from a save
 * file, by the projected guess or by the minimal-basis guess.
 */
#include "scf/guess.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/atom_calculations.h"
#include "scf/guess_file.h"
#include "scf/guess_minimal.h"
#include "scf/guess_spinors.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace molvane {

void guess_initial() {
  constexpr const char* timer_name = "Initial Guess";
  timer(timer_name, '0');
  timer(timer_name, '-');
  const bool master = mp_master();
  int settings[3] = {}; // four, Nbasis, read
  std::string save;
  if (master) {
    std::printf("\n Initial Guess\n");
    settings[0] = dic_get(rec::four);
    settings[1] = dic_get(rec::nbasis);
    settings[2] = dic_get(rec::guess_read);
    char name[129] = {};
    // The span leaves out the last of the 129 zeroed bytes, so the name stays terminated even when
    // it fills 128.
    dic_get_array(rec::scfsave, std::span<char>(name, 128));
    save = name;
  }
  mp_bcast(settings, 3);
  const int four = settings[0], n = settings[1], read = settings[2];
  // Tested before the atomic calculations, so that a refused combination costs no work.
  if (four >= 2 && read < 0)
    mp_fatal("\n the projected guess ($guess read=%d) has no four-component form\n", read);

  atom_calculations();
  // The core orbitals are node 0's alone: the other nodes need neither the molecule nor the basis
  // here (a broadcast of the whole basis image, which costs 8 processes milliseconds).
  if (master) {
    const pool_ptr<molecule> mol(mol_load(false, rec::molecule.name));
    const pool_ptr<basis_record> basis(basis_load(false, rec::basis.name, *mol));
    if (four >= 2)
      guess_core_spinors(*basis, rec::c_core.name);
    else
      guess_core_orbitals(*basis, rec::c_core.name);
  }
  const std::int64_t nn = static_cast<std::int64_t>(n) * n;
  // For n = 10 the vectors take 20 x 20 x 16 = 6400 bytes, which is 64 n^2.
  if (master && four >= 2) {
    // 2N x 2N complex spinors and their 2N energies (the energy record has room for 4N).
    dic_alloc(rec::orbitals_ca.name, 64 * nn);
    dic_alloc(rec::orbitals_ea.name, 32 * std::int64_t{n});
  } else if (master) {
    dic_alloc(rec::orbitals_ca, nn);
    dic_alloc(rec::orbitals_cb, nn);
    dic_alloc(rec::orbitals_ea, n);
    dic_alloc(rec::orbitals_eb, n);
  }
  if (read > 0) {
    int status = 0;
    if (master) {
      std::printf("\n vectors from '%s'\n", save.c_str());
      std::fflush(stdout);
      status = four >= 2 ? guess_read_spinors(save, rec::orbitals_ca.name, rec::orbitals_ea.name,
                                              rec::guess_na.name, 2 * n)
                         : guess_read_vectors(save, n);
      if (status != 0) std::printf(" error...\n");
    }
    // Only node 0 has tried the file. The others need its status to enter the collective stop with
    // it; otherwise they would carry on alone.
    mp_bcast(&status, 1);
    if (status != 0)
      mp_fatal_collective("\n the orbital file '%s' is missing or not for %d %s\n", save.c_str(),
                          four >= 2 ? 2 * n : n, four >= 2 ? "spinors" : "functions");
    if (master) {
      const double gmax[2] = {0.0, 0.0};
      dic_put_array(rec::scf_gmax, gmax);
    }
  } else if (read < 0) {
    guess_projected();
  } else if (four >= 2) {
    guess_minimal_basis_spinors();
  } else {
    guess_minimal_basis();
  }
  timer(timer_name, '+');
  timer(timer_name, 'r');
}

} // namespace molvane
