// The in-core CI and coupled-cluster drivers of small molecules, on one process, everything in
// memory: CIS, CID, CCD, CISD and CISDT on spin-orbital blocks, and truncated CI of several
// states, CI(n) on spin-orbital blocks and UCI(n) on alpha and beta strings over spatial
// orbitals. The products with H - E_ref are sums of the excitation-level kernels
// (correlation/ci/cin_kernels.h, cin_u_kernels.h); the drivers pick the terms, update the
// vectors and decide when to stop. Every driver prints its progress and energies on standard
// output and returns the total energies of its states, the ground state first.
//
// Vectors: levels 0 (the reference coefficient), 1, 2, ... concatenated, level L holding
// C(O, L) C(V, L) values (spin orbitals, cin_kernels.h) or the blocks (ka, kb), ka + kb = L, kb
// ascending (alpha and beta strings, cin_u_kernels.h). D(holes, particles) = sum of the hole
// minus sum of the particle orbital energies (Fock diagonals).
//
// incore_cis: the O V roots of the singles matrix, " E = %15.8lf  dE = %11.8lf\n" each with
//   its coefficients above 0.01.
// incore_cid, incore_ccd: doubles amplitudes T from Wvvoo/D ("E2        = %12.8lf\n" with
//   T.Wvvoo), then at most 64 passes of G = Wvvoo + H T (CCD: plus the quadratic terms), E =
//   (T.Wvvoo + T.G)/(1 + T.T), G -= E T, " iter = %2d  E = %12.8lf  g = %10.7lf\n", T += G/D
//   until |G| < 1e-8; "\n E = %15.10lf\n\n" with E_ref + E. CID then lists the pair energies
//   (they add up to T.Wvvoo), CCD prints the same line with E_ref + T.Wvvoo, its energy.
// incore_cisd: min(16, 1 + O V) roots by a collapsing Davidson iteration from the reference
//   and the lowest min(15, O V) CIS vectors ("\nITERATION %3d:\n", one " g=%10.8lf\n" per
//   root); a root whose residual is below 1e-8 adds no vector; at most 256 passes.
// incore_cisdt: the ground state of levels 0..3 with the reference coefficient 1, as CID with
//   levels 1, 2 and 3 (at most 64 passes, |G| < 1e-8). The caller runs incore_cis before it.
// incore_ci, incore_ci_open: the reference-and-singles problem solved exactly for nstates
//   states (at least 1, at most the dimension of that space; block by block over the parts of
//   its matrix that never couple, so that a state of one M_s is exactly zero in the others), then
//   for each level L = 2..n every state extended by its first-order level-L part and refined by a
//   Davidson iteration over levels 0..L (4 nstates vectors at most, cut back to 3 nstates; a
//   residual of at most 1e-4 adds no vector; at most 64 passes, 32 for UCI(n)). The spin-orbital
//   driver clips n to O and V. A driver that reaches its pass limit says so with the last residual
//   norm.
// With print >= 2 the spin-orbital drivers also list their matrices and vectors: CIS the singles
//   matrix ("H:") and its diagonal ("h:", V rows, O columns); CID and CCD "R:" (Wvvoo, CID) and
//   per pass "T:" and "G:" (the elements above 0.01, CCD 0.025); CISD per new vector "T:" and
//   "G:" and per pass the subspace matrix ("H:") with its eigenvectors; CISDT "T:" and "G:".
//
// Tests: tests/incore/test_incore_ci.cpp (against psi4 1.3.2 detci and NWChem 7.0.2 TCE CCD,
// full CI invariance, CID pair energies, the state counts and limits).
#pragma once

#include <vector>

namespace molvane {

// The spin-orbital blocks of incore_transform (incore/reference/incore_transform.h, the layouts
// of cin_kernels.h: Woooo = oooo, Wvvoo = oovv, Wovov = K, Wvvvv = vvvv, Wooov = ooov, Wvvvo =
// ovvv).
struct incore_so_blocks {
  const double *Foo, *Fvv, *Fov, *Woooo, *Wvvoo, *Wovov, *Wvvvv, *Wooov, *Wvvvo;
  int O, V;
};

// The spatial blocks of incore_transform_open: Fock matrices and plain integrals over the
// active orbitals of each spin (the operator arrays of cin_u_kernels.h).
struct incore_ab_blocks {
  const double *fa, *fb, *Vaa, *Vbb, *Vab;
  int na, nb, nva, nvb; // na + nva = nb + nvb
};

std::vector<double> incore_cis(double e_ref, const incore_so_blocks& b, int print = 1);
std::vector<double> incore_cid(double e_ref, const incore_so_blocks& b, int print = 1);
std::vector<double> incore_ccd(double e_ref, const incore_so_blocks& b, int print = 1);
std::vector<double> incore_cisd(double e_ref, const incore_so_blocks& b, int print = 1);
std::vector<double> incore_cisdt(double e_ref, const incore_so_blocks& b, int print = 1);
std::vector<double> incore_ci(double e_ref, const incore_so_blocks& b, int n, int nstates);
std::vector<double> incore_ci_open(double e_ref, const incore_ab_blocks& b, int n, int nstates);

} // namespace molvane
