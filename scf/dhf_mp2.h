// Dirac-Coulomb MP2 on the stored four-component integrals (theory=mp2 four=2): the frozen-core
// second-order energy of the converged spinors, the orbital response, the relaxed and
// energy-weighted densities and the two-particle density of the gradient.
//
// Spinor basis of order n (dhf_fock.h conventions: (ab|cd) = int conj(a) b conj(c) d / r12,
// packed Hermitian matrices, vector k of C at k n); nc core, no active occupied, nv = n - nocc
// virtual spinors (nocc = nc + no), each spinor one electron. For active occupied i, j and
// virtual a, b:  <ij||ab> = (ia|jb) - (ib|ja),  T = <ij||ab> / (e_i + e_j - e_a - e_b),
//   E2 = 1/4 sum_ijab |<ij||ab>|^2 / (e_i + e_j - e_a - e_b).
//
// dhf_mp2 (collective): prints "\n MP2: Nc=%d No=%d Nv=%d N=%d", then under the timers
//   "Rnnno"        dhf_mp2_half_transform: the record `Rnnno` of every node, rows cyclic over
//                  the active occupied spinors (i on node i mod nodes, local row i div nodes),
//                  a row n slices of n x n: slice x holds M_x(y, z) = (x k|y z) =
//                  sum_l (x l|y z) c_k(l), k = nc + i, at (x n + z) n + y;
//   "E2"           dhf_mp2_energy: per row the amplitudes (dhf_mp2_energy_kernel), the pair
//                  energies, the Lagrangian intermediate Y (n x n, spinor basis x orbital) and
//                  the diagonal po of the unrelaxed density; the row is replaced by the
//                  back-transformed amplitudes P_x(y, z) = sum_l c_l(z) conj(sum_ab c_a(y)
//                  tau_kl(a, b) c_b(x)); prints " E0 = %15.8lf\n E2 = %15.8lf\n E  = %15.8lf";
//   "HF response"  the orbital response (dhf_mp2_response.h), " it=%2d: g=%12.10lf" per step;
//   "Pnnno"        the two-particle density written over the integral record;
//   "MP2".
//   On return (node 0) the energy is E0 + E2, D the relaxed MP2 density, W the energy-weighted
//   density (negative convention of dhf_run.h), whatever the derivative order.
//
// The batches of the two passes over the integral record take as many occupied spinors as the
// pool holds (at least one), node 0's count on every node; `batch` > 0 caps it (tests). Their
// work arrays keep the batch index fastest, so that every index image of a stored integral
// updates one contiguous run; a row is gathered from it for the sum onto its owner.
//
// Tests: tests/scf/test_dhf_mp2.cpp (the rows against the dense integrals, E2 against the dense
// formula, batches of one against one batch, the non-separable density against 2 E2, 1 to 3
// processes) and tests/e2e/test_dhf_mp2.py (psi4 MP2 at c x 1e4, the gradient against central
// differences, 1 to 3 processes).
#pragma once

#include "linalg/vec.h"

#include <string_view>

namespace molvane {

struct dhf_mp2_settings {
  int n = 0, nc = 0, no = 0;
  double convergence = 1e-6;
  int limit = 30;
  int batch = 0; // cap of the occupied batches, 0: the pool's
};

// integrals: this node's record; D in (SCF density) and out, W out, C (n x n), e (n) on node 0;
// returns E2 on node 0 (0 elsewhere).
double dhf_mp2(const dhf_mp2_settings& s, std::string_view integrals, cdouble* D, cdouble* W,
               const cdouble* C, const double* e, double e0);

// Occupied spinors per batch: (pool / 16 - reserve) / n^3, between 1 and no (and `cap` when
// positive), node 0's value.
int dhf_mp2_batch(int n, int no, std::int64_t reserve, int cap);

// Rows of `Rnnno` this node owns.
int dhf_mp2_local_rows(int no);

// Creates `rows` (every node) from the integral record; C on node 0.
void dhf_mp2_half_transform(std::string_view rows, std::string_view integrals, const cdouble* C,
                            int n, int nc, int no, int batch);

// Collective; C and e on node 0 (broadcast); Y (n x n) and po (n) written on node 0; returns E2
// on node 0.
double dhf_mp2_energy(std::string_view rows, const cdouble* C, const double* e, cdouble* Y,
                      double* po, int n, int nc, int no);

// One row (M in, P out) of active occupied i: adds to Y (n x n) and po (n), returns the pair
// energies. C all n vectors, e all energies.
double dhf_mp2_energy_kernel(cdouble* row, const cdouble* C, const double* e, cdouble* Y,
                             double* po, int n, int nc, int no, int i);

// Adds the non-separable two-particle density of the back-transformed amplitudes in `rows` to
// every value of the integral record (collective; C on node 0):
//   G1 += conj(P_k(s; q, p) c_k(r)) + conj(c_k(p) P_k(q; s, r)) + P_k(r; p, q) c_k(s)
//         + c_k(q) P_k(p; r, s),
//   G2 += conj(P_k(s; p, q) c_k(r)) + conj(c_k(q) P_k(p; s, r)) + P_k(r; q, p) c_k(s)
//         + c_k(p) P_k(q; r, s),
// (p, q, r, s) as in dhf_fock.h, P_k(x; y, z) element (y, z) of slice x of the row of k, summed
// over the active occupied k. Over all nodes sum Re(G1 X1 + G2 X2) of this part alone with the
// stored integrals X is 2 E2.
void dhf_mp2_pair_density_into_integrals(std::string_view rows, std::string_view integrals,
                                         const cdouble* C, int n, int nc, int no, int batch);

} // namespace molvane
