// The local channel of effective core potentials over screened primitive-pair lists: matrix,
// gradient contribution of a density, second derivatives and derivative matrices for a range
// of atoms.
//
// Potential: every atom q whose entry has ncore != 0 carries the local radial potential
//   U_q(r) = sum_j c_j r^(n_j - 2) exp(-a_j r^2),   r = |r - R_q|,
// j over the entry's nlocal terms; n_j is the power of r^2 U (1: c exp(-a r^2) / r, 2:
// c exp(-a r^2)). Other powers are refused by ecp_check_local_powers, which every driver
// calls first (a message naming the atom and the power, on all nodes, before any integral work).
// The semi-local channels of an entry are not touched here.
//
// Kernel: a pair record (exponent sum p, centre P, prefactor K, Hermite vectors) meets term j of
// centre Q with mu = a p / (a + p), R = P - Q and the factor f = c exp(-(ab/p)|AB|^2)
// (= c sqrt(p) p K / (2 pi^(5/2))). The Hermite derivatives R_tuv of the term's potential at P,
// d^t/dPx^t d^u/dPy^u d^v/dPz^v phi(|R|^2), come from hermite_r_cube with the seeds
// (2 d/d|R|^2)^m phi:
//   n = 2: phi = (pi / (a + p))^(3/2) exp(-mu R^2),        G_m = (-2 mu)^m phi;
//   n = 1: phi = 2 pi / (a + p) exp(-mu R^2) F_0(h R^2), h = p^2 / (a + p),
//          G_m = sum_k C(m, k) E_k B_(m-k), E_k = (-2 mu)^k 2 pi / (a + p) exp(-mu R^2),
//          B_j = (-2 h)^j F_j(h R^2).
// A term with mu R^2 >= 40 contributes exactly zero (no exponential is evaluated).
//
// Arrays (node 0 only) as for the nuclear attraction (nuclear_attraction.h): packed symmetric
// N x N matrices, gradient 3 doubles per atom, packed Hessian of order 3 atoms; the range form
// 3 count packed matrices (atom k, axis c at 3 (k - first) + c). The entries (one per atom of
// the basis, or none at all: no potential anywhere) must be the same on every node
// (ecp_broadcast_entries); a non-empty set of another length stops all nodes with a message.
//
// Collective: every node calls each driver with the same arguments; the atom-pair frame of
// pair_frame.h deals the atoms to the nodes. Fixed pair-list thresholds: 1e-12 (matrix), 1e-16
// (derivatives).
//
// Checked (tests/integrals/test_ecp_local.cpp) against a quadrature over spheres about each
// centre (1e-10), one-centre closed forms for n = 1 and n = 2, central differences (h = 1e-4)
// of the matrix for the gradient, the second derivatives and the range derivative matrices,
// translational invariance, the mu R^2 = 40 edge, and on 1, 2 and 3 processes.
#pragma once

#include "chem/basis.h"
#include "chem/ecp.h"
#include "integrals/kernels/pair_list.h"

#include <span>
#include <string_view>
#include <vector>

namespace molvane {

// Stops all nodes with a message naming the first atom (1-based) whose potential has a local
// term of power other than 1 or 2. Entries with ncore = 0 are not looked at.
void ecp_check_local_powers(std::span<const ecp_entry> entries);

// Node 0's entries on every node (the vector is resized on the others), then the power check.
void ecp_broadcast_entries(std::vector<ecp_entry>& entries);

// Collective: the first `atoms` entries of the core-potential record, read on node 0 and
// broadcast (ecp_broadcast_entries).
std::vector<ecp_entry> ecp_load_entries(std::string_view record, int atoms);

// Per record of the list, the local terms of `entry` at centre Q:
// nvals = 0: each record's potential vector (herm2, n(L) doubles) receives f R_tuv for every
//   component (cleared first when `clear` is set); `values` is not touched.
// nvals > 0: values[0..nvals-1] are cleared and then receive, summed over records and terms,
//   f sum_k vector_i[k] R[k] for the first nvals Hermite vectors i of each record.
// Returns after the clearing when the list is empty or entry.ncore = 0. A power other than 1 or
// 2 stops all nodes with a message.
void ecp_local_kernel(prim_pair_record* list, int count, const double Q[3], const ecp_entry& entry,
                      int nvals, double* values, bool clear);

// matrix += the local-channel matrix ("One-Electron Integrals").
void ecp_local_integrals(std::span<const ecp_entry> entries, const basis_record& basis,
                         double* matrix);

// gradient += d/dR sum D_mu,nu U_mu,nu (functions and centres moving together; "ECP Gradient").
void ecp_local_gradient(std::span<const ecp_entry> entries, const basis_record& basis,
                        const double* D, double* gradient);

// hessian += the second derivatives of sum D U ("ECP 2nd Derivatives").
void ecp_local_2nd_derivatives(std::span<const ecp_entry> entries, const basis_record& basis,
                               const double* D, double* hessian);

// out[3 (k - first) + c] += dU/dX_k,c for first <= k < first + count ("ECP 1st Derivatives").
// The range must lie within the atoms.
void ecp_local_1st_derivatives(std::span<const ecp_entry> entries, const basis_record& basis,
                               int first, int count, double* out);

} // namespace molvane
