// Two small distributed routines of the doubles methods on stored integrals: the oo and vv
// blocks of a one-particle density from two doubles records, and the closed-shell second-order
// pair energy split by an optimised virtual space.
//
// doubles_one_particle_density(X, Y, out, Nc, No, Nv): X, Y doubles records (No rows i of No
//   blocks j of Nv x Nv, X[i][j][a][b] with b fastest; alloc_dist_record(Nv, Nv, No, No)), X^ =
//   2 X[i][j][a][b] - X[i][j][b][a]. Over all rows i:
//     Doo[j][l] = -1/2 sum_iab (X^[i][j][a][b] Y[i][l][a][b] + Y[i][j][a][b] X^[i][l][a][b]),
//     Dvv[b][c] = 1/2 sum_ija (X^[i][j][a][b] Y[i][j][a][c] + Y[i][j][a][b] X^[i][j][a][c]);
//   node 0 writes the packed N x N matrix (N = Nc + No + Nv) with Doo at Nc.. and Dvv at Nc+No..,
//   zero elsewhere. Collective (each node its rows, '+' onto node 0).
// mp2_energy_by_virtual_space(R, C, e, &E_in, &E_mixed, &E_out, Nb, Nc, No, Nvt, Nv1): R the
//   half-transformed integrals (No rows i of No blocks j of Nb x Nb, (m, n) of block j at n Nb +
//   m: h^{ij}(m, n) = (m i|n j)), C orbitals (rows of Nb), e energies. K^{ij}_ab = U_a^T h^{ij}
//   U_b over the Nvt virtuals from orbital Nc+No, and sum_ij sum_ab K_ab (2 K_ab - K_ba) / (e_i +
//   e_j - e_a - e_b) split by a, b < Nv1 (E_in), exactly one below Nv1 (E_mixed), neither (E_out).
//   Collective; the energies are complete on node 0.
//
// Tests: tests/correlation/test_pair_density.cpp (the MP2 energy of water/cc-pVDZ against psi4
//   1.3.2 through the split, the limits Nv1 = 0 and Nvt; the one-particle blocks against a plain
//   loop, one occupied orbital, the core rows, the MP2 traces; 1, 2 and 3 processes).
#pragma once

#include <string_view>

namespace molvane {

void doubles_one_particle_density(std::string_view X, std::string_view Y, std::string_view out,
                                  int Nc, int No, int Nv);

void mp2_energy_by_virtual_space(std::string_view integrals, std::string_view orbitals,
                                 std::string_view energies, double* E_in, double* E_mixed,
                                 double* E_out, int Nb, int Nc, int No, int Nvt, int Nv1);

} // namespace molvane
