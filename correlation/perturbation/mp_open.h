// Unrestricted Moller-Plesset energy of third order on the spin-blocked MO integrals of
// motrans_open (correlation/transform/motrans.h), with the pieces of its one- and two-particle
// density, which the driver always writes over the caller's records (also for the energy alone).
//
// Records (names in mp_open_names; A alpha, B beta; NoA, NoB active occupied, NvA, NvB virtual
// orbitals): eoa, eob, eva, evb on node 0; the antisymmetrised same-spin integrals Rooooaa/bb,
// Rvvooaa/bb, Rvovoaa/bb, Rvvvvaa/bb and the mixed ones Rooooab, Rvvooab, Rvovoab, Rvovoba,
// Rvvvvab, row-cyclic, in motrans_open's layouts. The doubles: Taa (rows i of spin A, [j][a][b],
// every antisymmetric image stored), Tbb likewise, Tab (rows k of beta occupied, [j][b][a]: j alpha
// occupied, b beta and a alpha virtual), Tba (rows j of alpha occupied, [l][a][b]: the transposed
// images of Tab) and Zaa, Zbb, Zab of the shapes of Taa, Tbb, Tab exist before the call; the
// driver creates the residuals Gvvooaa, Gvvoobb, Gvvooab after them and frees them newest first.
//
// mp3_energy_u: Taa := Raa/D, Tbb := Rbb/D, Tab := Rab/D; E(2)aa := <Taa|Raa>/4, E(2)bb likewise,
//   E(2)ab := <Tab|Rab> (plain sums over the stored elements); G := the hole and particle ladders
//   and the ring terms of every spin block, the same-spin blocks antisymmetrised; E(3) the same
//   inner products of T with G. Prints "\n\n MP3:\n No=%2d,%2d, Nv=%3d,%3d\n", " E(2)aa = ",
//   " E(2)bb = ", " E(2)ab = ", " E(2)   = ", then " E(3)aa = ", " E(3)bb = ", " E(3)ab = ",
//   " E(3)   = ", " E(c)   = " (E(2) + E(3)) and " E      = " (all %15.10lf). Then the density:
//   Z := T(2) = G/D; Tba := the transposed images of Tab; the vvoo pieces (T + T(2))/2 over the
//   integrals Rvvoo (or the names Pvvoo*), the one-particle blocks Dooa, Doob, Dvva, Dvvb from
//   Z := T(2) + T/2 with T (symmetric, normalised so that the diagonal is the derivative of the
//   correlation energy by the orbital energy of that spin, through the denominators), the oooo,
//   vovo and vvvv pieces of T with T over their integrals, and the ring terms of the mixed vvoo
//   piece.
// Collective; the energies are valid on node 0 (returned, and *E_out := E_ref + E(2) + E(3)).
// The timers "vvoooo terms", "vvvooo terms" and "vvvvoo terms" are reset at the start and
// reported at the end.
//
// Tests: tests/correlation/test_mp_open.cpp (a closed shell through the driver against
// mp3_energy_r with its one-particle blocks halved, the methyl radical against psi4 1.3.2 and its
// one-particle diagonals against central differences in the orbital energies; 1, 2, 3 processes).
#pragma once

#include <string_view>

namespace molvane {

struct mp_open_names {
  std::string_view eoa{"ci.eoa"}, eob{"ci.eob"}, eva{"ci.eva"}, evb{"ci.evb"};
  std::string_view Rooooaa{"ci.Rooooaa"}, Roooobb{"ci.Roooobb"}, Rooooab{"ci.Rooooab"};
  std::string_view Rvvooaa{"ci.Rvvooaa"}, Rvvoobb{"ci.Rvvoobb"}, Rvvooab{"ci.Rvvooab"};
  std::string_view Rvovoaa{"ci.Rvovoaa"}, Rvovobb{"ci.Rvovobb"}, Rvovoba{"ci.Rvovoba"},
      Rvovoab{"ci.Rvovoab"};
  std::string_view Rvvvvaa{"ci.Rvvvvaa"}, Rvvvvbb{"ci.Rvvvvbb"}, Rvvvvab{"ci.Rvvvvab"};
  std::string_view Taa{"ci.Tvvooaa"}, Tbb{"ci.Tvvoobb"}, Tab{"ci.Tvvooab"}, Tba{"ci.Tvvooba"};
  std::string_view Zaa{"ci.Zvvooaa"}, Zbb{"ci.Zvvoobb"}, Zab{"ci.Zvvooab"};
  // The one-particle density blocks.
  std::string_view Dooa{"ci.Dooa"}, Doob{"ci.Doob"}, Dvva{"ci.Dvva"}, Dvvb{"ci.Dvvb"};
  // The two-particle density pieces (by default over the integrals).
  std::string_view Pooooaa{"ci.Rooooaa"}, Poooobb{"ci.Roooobb"}, Pooooab{"ci.Rooooab"};
  std::string_view Pvvooaa{"ci.Rvvooaa"}, Pvvoobb{"ci.Rvvoobb"}, Pvvooab{"ci.Rvvooab"};
  std::string_view Pvovoaa{"ci.Rvovoaa"}, Pvovobb{"ci.Rvovobb"}, Pvovoba{"ci.Rvovoba"},
      Pvovoab{"ci.Rvovoab"};
  std::string_view Pvvvvaa{"ci.Rvvvvaa"}, Pvvvvbb{"ci.Rvvvvbb"}, Pvvvvab{"ci.Rvvvvab"};
  // Work records of the driver.
  std::string_view Gaa{"ci.Gvvooaa"}, Gbb{"ci.Gvvoobb"}, Gab{"ci.Gvvooab"};
};

struct mp_open_counts {
  int NoA = 0, NoB = 0, NvA = 0, NvB = 0;
};

// The energy parts by spin block (node 0).
struct mp_open_energies {
  double e2[3] = {0, 0, 0}, e3[3] = {0, 0, 0}; // aa, bb, ab
  double e2_total() const { return e2[0] + e2[1] + e2[2]; }
  double e3_total() const { return e3[0] + e3[1] + e3[2]; }
};

mp_open_energies mp3_energy_u(const mp_open_names& r, const mp_open_counts& c, double E_ref,
                              double* E_out);

} // namespace molvane
