// The relaxed density and the gradient densities of the pair-screened RI-MP2 (theory LEMP2_N3,
// rimp2_le.h): the closed-shell relaxation of rimp2_relax (correlation/mp2/ri/rimp2_relax.h) with
// the robust fit in place of the stored one.
//
// Notation: R_ip = (m|ip), S_ip the pair-fit coefficients of the product ip, V the metric,
// P_ia = dE2/dR_ia, Q_ia = dE2/dS_ia (the records Pmva, Qmva of rimp2_le_energy), D0 the
// reference density, D the relaxed one, A = D0, B = 2 D - D0 (totals), and per spin A/2 and
// B/2.
// rimp2_le_relax(setup), collective, after rimp2_le_energy left Pmva, Qmva, ri.pa and the MP2
// metric term in PMM, with Rmna, Smna (the (m|no) records of the Na occupied orbitals), Rmaa,
// Rmva, Smaa, Smva (their (m|oo), (m|vo) rows):
//   Y = dE2/dC: the virtual rows from the back-transformations of P (integrals) and Q (pair
//     fit), the occupied rows from their contractions ("Transformation (m|vo) -> (m|no)",
//     "Transformation (m|no) -> (m|nn)"); then Rmaa and Rmva := R - V S (ri_rows_subtract_metric);
//   the Fock responses of an MO density dm: J(2 Da) robust as in the reference ("Coulomb
//     Matrix"); -K(Da) U_o from Pmna = sum_p S_ip Dn_p (integral layout) contracted with the
//     integrals and Qmna = sum_p (R - V S)_ip Dn_p (pair layout) contracted with the pair fit
//     ("Exchange Matrix"); for the response iterations' vo densities the virtual part of Pmna
//     and Qmna as sum_j (sum_a x_aj S_ia) U_j and likewise with R - V S (occupied sums only, in
//     one back-transformation per layout with the occupied part), and their J in the orbital
//     basis from the (m|vo) rows alone: d = 4 sum x_ai S_ia, g = 4 sum x_ai (R - V S)_ia,
//     J_ai = (R - V S)_ia . d + S_ia . (V d + g) (work records ri.DnUa on node 0, ri.ZSmaa,
//     ri.ZRmaa);
//   the response under " HF response:" with lines " it=%2d: g=%12.8lf, time=%7.1lf" (timer "HF
//     response"), Da, D and W relaxed (rimp2_relax);
//   with `derivative`: the separable part 1/2 J(A, B) + K(A/2, B/2) of the robust two-electron
//     energy and the amplitude part: PMM -= 1/4 (d_A d_B^T + d_B d_A^T); VMNN := 1/2 (d_B A + d_A
//     B) (ri_gradient_coulomb_weights); Cmnn := 1/2 (r_B A + r_A B), r = gamma - V d
//     (le_pair_gradient_density); with dn = the MO form of B/2 scaled by -2: Pmna = sum_p S_ip
//     dn_p and Qmna = sum_p (R - V S)_ip dn_p, PMM += sum_o S_o (B/2)_mo S_o^T over all occupied
//     rows; P and Q added onto Pmna and Qmna; both back-transformed with the occupied orbitals
//     and added into VMNN and Cmnn.
// Returns the last response residual (every node). Work records: node 0's ri.Fnn, dm, vm (2 M
// each), ri.D0 (2 packed); every node's Pmna, Qmna; freed before return.
//
// Tests: tests/e2e/test_lehf.py (the LEMP2_N3 gradient of water against central differences of
// its energy, the same on 1, 2 and 3 processes).
#pragma once

namespace molvane {

struct rimp2_le_relax_setup {
  int n = 0, nc = 0, na = 0, nfit = 0;
  double convergence = 1e-6;
  int derivative = 0;
};

double rimp2_le_relax(const rimp2_le_relax_setup& setup);

} // namespace molvane
