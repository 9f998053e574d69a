// The integrals of the in-core CI and coupled-cluster drivers from the canonical integral list
// and the SCF orbitals, on one process: spin orbitals with antisymmetrised blocks split into
// occupied and virtual spaces (incore_transform), or spatial orbitals of each spin with plain
// Coulomb-form integrals over all active orbitals (incore_transform_open). Both freeze the
// first nc orbitals of each spin.
//
// Common arguments: N basis functions; H the packed core Hamiltonian; list the canonical
// integral list (incore/reference/incore_scf.h); Ca, Cb the orbitals advanced to the first
// active one (orbital k at k N), the nc core orbitals just before them; *E holds the nuclear
// repulsion on entry and the energy of the reference determinant on return: Enuc + the
// frozen-core energy + 1/2 sum over the active occupied i of both spins (h_ii + f_ii), h the
// frozen-core operator h + G(core) and f the Fock matrix of the reference.
//
// incore_transform(E, Foo, Fvv, Fov, Woooo, Wvvoo, Wovov, Wvvvv, Wooov, Wvvvo, Ca, Cb, H, list,
//   nc, na, nb, N): na, nb active occupied and va = N - nc - na, vb = N - nc - nb virtual
//   orbitals; O = na + nb occupied spin orbitals (alpha 0 .. na-1, beta na .. O-1), V = va + vb
//   virtual ones (alpha first). The blocks are those of correlation/ci/cin_kernels.h with
//   <pq||rs> = (pr|qs) - (ps|qr) over spin orbitals: Foo, Fvv packed, Fov [i][a]; Woooo packed
//   over occupied pairs; Wvvoo [pair(i,j)][pair(a,b)]; Wovov packed over (i,a), element ((i,a),
//   (j,b)) = (ia|jb) - (ij|ab); Wvvvv packed over virtual pairs; Wooov [(i,a)][pair(k,l)] =
//   <kl||ia>; Wvvvo [(i,a)][pair(b,c)] = <bc||ia>. Elements that vanish by spin are 0.
// incore_transform_open(E, fa, fb, Vaa, Vbb, Vab, Ca, Cb, H, list, nc, n, na, nb, N): n = N - nc
//   active orbitals of each spin, D = n(n+1)/2: fa, fb the packed Fock matrices over them;
//   Vaa, Vbb packed over pairs, element (P(p,q), P(r,s)) = (pq|rs) within one spin; Vab
//   [P(r,s) D + P(p,q)] = (pq|rs) with p, q alpha and r, s beta (the operator arrays of
//   correlation/ci/cin_u_kernels.h).
//
// Both print "E[0] = %16.10lf\n" with the reference energy and run under the timer "Integral
// Transformation". Exact in double precision (every integral of the list is used).
// Tests: tests/incore/test_incore_ci.cpp (the blocks against a dense transformation of the
// unpacked list, E[0] against the SCF energy, closed shells run unrestricted).
#pragma once

namespace molvane {

void incore_transform(double* E, double* Foo, double* Fvv, double* Fov, double* Woooo,
                      double* Wvvoo, double* Wovov, double* Wvvvv, double* Wooov, double* Wvvvo,
                      const double* Ca, const double* Cb, const double* H, const double* list,
                      int nc, int na, int nb, int N);

void incore_transform_open(double* E, double* fa, double* fb, double* Vaa, double* Vbb, double* Vab,
                           const double* Ca, const double* Cb, const double* H, const double* list,
                           int nc, int n, int na, int nb, int N);

} // namespace molvane
