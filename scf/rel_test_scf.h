// The four-component test SCF (Hamiltonian code `four` = 4): after the two-block relativistic
// Kohn-Sham SCF (rel_dirac_dft.h) has left its fitted potential `fa` and the factored fit metric
// `invA`, 24 iterations of a four-component Kohn-Sham problem with DIIS on the five-component
// potential, printing its diagnostics. It computes no energy and nothing else reads its records.
//
// Spinors: 4N complex coefficients (N = `Nbasis`) in four blocks of N: large alpha (0), small
// alpha (1), large beta (2), small beta (3), over the functions of `Basis`; the large blocks use
// the first contraction set, the small ones stand for (sigma.p / 2) of the second set, as in the
// two-block model. R_k and I_k are the real and imaginary parts of block k.
//
// Records (node 0; b = N(N+1)/2, packed storage of linalg/storage.h):
//   `test.V`  V0 (large), V1 (small, scalar), V2, V3, V4 (small, spin-orbit z, x, y; packed
//             antisymmetric, mode 2): nuclear attraction plus the Coulomb-type matrices of one
//             fit-coefficient vector (int1e_nuclear_attraction_comp, int3c_coulomb_matrix_comp,
//             five components); 5b doubles
//   `test.S`  S0 = S11 and S1 = 1/2 T22, the metrics of the large and small blocks (2b)
//   `test.T`  T = c <phi1| T |phi2>, the large-small coupling (dense N x N, column-major)
//   `test.C`  4N spinors, one per column (16 (4N)^2 bytes): the 2N electronic ones first
//   `test.D`  P0 = R0 R0' + I0 I0' + R2 R2' + I2 I2',  P1 = the same of blocks 1 and 3,
//             P2 = R1 I1' - I1 R1' - R3 I3' + I3 R3',  P3 = R1 I3' - I1 R3' - I3 R1' + R3 I1',
//             P4 = R1 R3' - R3 R1' + I1 I3' - I3 I1'  (the first Nel spinors; 5b)
//   `diis.F`, `diis.G`  eight potential and error-vector slots, only during rel_test_scf.
//
// The Fock operator, with c = rel_light_speed() and V1' = V1 - 2c^2 S1, is
//   (F psi)_0 = V0 psi_0 + T psi_1                (F psi)_2 = V0 psi_2 + T psi_3
//   (F psi)_1 = T' psi_0 + V1' psi_1 - i V2 psi_1 - i V3 psi_3 + V4 psi_3
//   (F psi)_3 = T' psi_2 + V1' psi_3 + i V2 psi_3 - i V3 psi_1 - V4 psi_1
// the complex conjugate of the small-small block V1 + i sigma.(V3, V4, V2) of (sigma.p) V
// (sigma.p) / 4 (V2, V3, V4 are a quarter of the z, x, y components of <grad mu x V grad nu>),
// and sum_occ psi^H F psi = sum_k sum_rc P_k(r,c) V_k(r,c): the densities are its derivatives.
// The diagonalisation and the error vector both use this operator, so the error vanishes at
// self-consistency (with the opposite sign of the V4 terms in one of them it cannot; with it in
// both, and in P4, the spin-orbit coupling would change sign: argon's 2p3/2 below 2p1/2).
//
// rel_test_potential(iterate) (collective): iterate = false: f = `fa`; iterate = true: the fit of
// the five-component `test.D` (c = M^-1 b with the factor `invA`), the exchange-correlation
// vector w of the fitted density c/2 per spin on the accurate grid (`Grid`, `grid_W`,
// grid_xc_fit_vector, closed shell) and f = c + M^-1 w. Writes `test.V` from f, and `test.S`,
// `test.T`.
//
// rel_test_diagonalize(n) (collective): canonical orthonormalisers X0, X1 of S0, S1; the
// spin-free 2N problem [[X0' V0 X0, X0' T X1], [., X1' V1' X1]] with its N highest (electronic)
// solutions first; its large and small parts B_L = X0 U_top, B_S = X1 U_bottom; the spin-orbit
// parts W_k = B_S' V_k B_S; the 4N Hermitian matrix of rel_test_spinor_matrix, diagonalised by
// eigen_hermitian, its 2N highest solutions first; the spinors [B Z_alpha; B Z_beta] into
// `test.C`. Prints "e:" and the 2N electronic energies (one per row) and returns them on node 0.
// The matrix holds the negative-energy solutions too (about -2c^2); the Householder solver's
// residuals are of 1e-16 of that size, where the Jacobi sweeps stop at off-diagonal elements
// of 1e-14 of it, which would leave r(diis) at 2.5e-9 for water instead of 1e-10.
//
// rel_test_spinor_matrix(H, eps, W2, W3, W4, n2): the packed Hermitian matrix of order 2 n2 over
// the spin-free solutions times alpha (first n2) and beta: H(p,p) = H(n2+p, n2+p) = eps_p,
// H(p,q) = -i W2(p,q), H(n2+p, n2+q) = +i W2(p,q), H(n2+p, q) = -W4(p,q) - i W3(p,q)
// (the matrix elements of the operator above; W packed antisymmetric of order n2).
//
// rel_test_error_vector(n, nel, slot) (collective): the commutator of F (from `test.V`) with the
// density of the first nel spinors of `test.C` in the Loewdin bases S0^(1/2), S1^(1/2): with X_a
// = S^(1/2) times real part a of the spinors and Y_a = S^(-1/2) times real part a of F psi (parts
// R0, I0, R1, I1, R2, I2, R3, I3), the 36 blocks X_a Y_b' - Y_a X_b' for a <= b (a = b packed
// antisymmetric). Writes it at slot `slot` of `diis.G` (rel_test_error_length(n) doubles per
// slot), prints "r(diis)=%15.10lf" with its norm and returns the norm on node 0.
//
// rel_test_scf() (collective): the set-up potential and spinors, then 24 iterations of: "I=%d"
// (the DIIS slot, 0 to 7 and round again), density, potential, error vector, "A:" and the
// packed overlap matrix of the k <= 8 stored error vectors (k rows), "w:" and the k weights of
// diis_solve (one row), `test.V` := sum_i w_i F_i, the new spinors ("e:"). A later call
// rewrites the five `test.*` records in place.
//
// Tests: tests/scf/test_rel_test_scf.cpp (the spinor matrix, spin-free limit, vanishing error
// for the spinors of the same potential, zero electrons, a second evaluation, 1 to 3 processes);
// tests/e2e/test_rel_test_scf.py (end to end).
#pragma once

#include "linalg/vec.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace molvane {

namespace rel_test_rec {
inline constexpr std::string_view potential{"test.V"};
inline constexpr std::string_view metrics{"test.S"};
inline constexpr std::string_view coupling{"test.T"};
inline constexpr std::string_view spinors{"test.C"};
inline constexpr std::string_view density{"test.D"};
inline constexpr std::string_view diis_potentials{"diis.F"};
inline constexpr std::string_view diis_errors{"diis.G"};
} // namespace rel_test_rec

inline constexpr int rel_test_iterations = 24;
inline constexpr int rel_test_diis_slots = 8;

// Doubles of one error vector: 8 packed antisymmetric and 28 dense N x N blocks.
std::int64_t rel_test_error_length(int n);

void rel_test_density(int nel, int n);
void rel_test_potential(bool iterate);
std::vector<double> rel_test_diagonalize(int n);
void rel_test_spinor_matrix(cdouble* H, const double* eps, const double* W2, const double* W3,
                            const double* W4, int n2);
double rel_test_error_vector(int n, int nel, int slot);
void rel_test_scf();

} // namespace molvane
