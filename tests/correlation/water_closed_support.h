// Water/STO-3G (frozen O 1s: Nc = 1, No = 4, Nv = 2, N = 7) for the tests of the closed-shell
// correlated drivers: the integrals, the Hartree-Fock SCF (orbitals in Ca and Cb) and every record
// of the closed-shell front end at level 4, created in its order: the Fock blocks and orbital
// energies, the half- and fully transformed integrals (motrans_closed), the AO pair records
// Tnnoo, Gnnoo, Znnoo, Ynnoo and the amplitudes Tvo, Tvvoo, Zvvoo. Collective; resets the store.
#pragma once

namespace molvane::testing {

inline constexpr int water_Nc = 1, water_No = 4, water_Nv = 2, water_N = 7;

// Water in the basis `basis` of the library (N functions, O 1s and four occupied orbitals):
// the integrals and the converged Hartree-Fock SCF (orbitals in Ca, Cb, energies in ea, Fock
// matrix in Fa, stored integrals VNNNN). Collective; resets the store.
void water_scf(const char* basis, int N);

void water_closed_records();
// The same for water in another basis of the library (N functions, Nv virtual orbitals; O 1s
// frozen, No = 4), e.g. "cc-pvdz.in" with N = 24, Nv = 19.
void water_closed_records(const char* basis, int N, int Nv);
// The same with Nc frozen core orbitals (0 or 1) and No = 5 - Nc.
void water_closed_records(const char* basis, int N, int Nv, int Nc);

} // namespace molvane::testing
