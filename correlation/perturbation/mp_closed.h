// Closed-shell Moller-Plesset energies of third and fourth order on the transformed MO integrals
// (no iteration), each followed by the pieces of its one- and two-particle density, which the
// drivers always write over the caller's Fock-block and integral records (also when only the
// energy is wanted): the back-transformation and the orbital relaxation read them from there.
//
// Records (names in mp_closed_names; N basis functions, Nc frozen core, No active occupied, Nv
// virtual orbitals; shapes and notation as in correlation/amplitudes/cc_closed.h): eo, ev on
// node 0; the MO integrals Roooo, Rvooo, Rvvoo ((ia|jb)), Rvovo, Rvvvo and Rvvvv, row-cyclic; an
// empty Rvvvv name means the particle ladder comes from the stored AO integrals V and the orbitals
// C (cc_ladder_ao_r) through the AO pair records, Tnnoo/Gnnoo for the first-order doubles and
// Znnoo/Ynnoo for the second-order ones. T (Tvvoo), Z (Zvvoo) and the singles Tvo exist before
// the call; the drivers create their work records (G, the Q intermediates, T22 ...) after them and
// free them newest first, so those names must not exist on entry.
//
// Building blocks (D = e_i + e_j - e_a - e_b, X/D divides every doubles element; <X|Y> the
// closed-shell inner product sum X_ij^ab (2 Y_ij^ab - Y_ij^ba); sym: G_ij := (G_ij + G_ji^T)/2):
//   FIRST(A)  A := R/D, E(2) := <A|R>;
//   W(A)      G := hole ladder + the three ring terms + particle ladder of A, then sym;
//   W1(A)     W(A) with the singles couplings 2 (Rvvvo . T1) - 2 (Rvooo . T1) added first;
//   S         Gvo := -(Rvooo . T)(ia) + (Rvvvo . T)(ia), T1 := Gvo/(e_i - e_a), E(4)1 := <T1|Gvo>;
//   Q(X,Y;A)  the quadruples block: the quadratic CCD terms with X Y in the intermediates and A
//             as the amplitude they act on (Qvvoo rings and their traces Qoo, Qvv, the oooo
//             intermediate Qoooo), added to G.
//
// mp3_energy_r: FIRST(T), W(T), E(3) := <T|G>; prints "\n\n MP3:\n No=%d, Nv=%d, Nvvoo=%lld\n",
//   " E(2) = ", " E(3) = ", " E(c) = " (E(2) + E(3)) and " E    = " (all %15.10lf); then
//   DENSITY3: Z := T(2) = G/D; Pvvoo := 2 op(T) + 2 op(T(2)) (op X = 2X - X^T per pair block)
//   plus the ring term 2 (T . T); Z := T(2) + T/2; Foo := -4 (Z . T)oo, Fvv := 4 (Z . T)vv,
//   symmetrised; Poooo := (T . T)oooo; Pvvvv := (T . T)vvvv, or with the AO ladder Z := T (the
//   front end finds T in Z and its AO ladder in Gnnoo); Pvovo := the two ring pieces of T with T.
// mp4d_energy_r, mp4dq_energy_r, mp4sdq_energy_r: FIRST(T); W(T) (E(3)); SDQ: S (E(4)1);
//   T(2) := G/D, E(4)2 := <T(2)|G>; DQ, SDQ: G := sym Q(T, R; T), E(4)4 := <T|G> - E(2) <T|T>;
//   E(4) := E(4)1 + E(4)2 + E(4)4, E := E_ref + E(2) + E(3) + E(4). Then the derivatives that the
//   density needs: T(3) := W(T(2))/D (W1 with the singles), the quadruples' dependence on T and
//   on R (X23, U23, G), the renormalisation Q23 := -E(2) T/D - <T|T> T; the vvoo piece from all
//   of them, the one-particle blocks Foo, Fvv from Z = T + 2 T(2) + 2 T(3) + ... with T and from
//   T(2) with T(2) (SDQ also T1 with T1), and the oooo, vovo, vvvv (or AO) pieces from
//   Z = T + 2 T(2) with T; SDQ also the vvvo and vooo pieces of T with T1.
//   Headers "\n\n MP4D:\n No=%2d, Nv=%3d, Nvvoo=%9lld\n", "\n\n MP4DQ:\n ..." (the same),
//   "\n\n MP4SDQ:\n No=%2d, Nv=%3d, Nvo=%5lld, Nvvoo=%9lld\n"; energy lines " E(2)  = ",
//   " E(3)  = ", " E(4)1 = ", " E(4)2 = ", " E(4)4 = ", " E(4)  = ", " E(c)  = ", " E     = "
//   (%15.10lf), in the order E(2); E(3); [E(4)1;] E(4)2; [E(4)4, E(4),] E(c), E (MP4D prints no
//   E(4) line: E(c) = E(2) + E(3) + E(4)2).
// mp4sdtq_energy_r: MP4SDQ with the connected triples (triples_energy_r of
//   correlation/triples/triples.h on T) after E(4)4: E(4)3, whose doubles derivative gives
//   Y23 := sym G_T/D beside X23 and U23 in the vvoo piece and in Z; its vvvo and vooo pieces go
//   straight into the targets Pvvvo, Pvooo (which must not be the integral records the triples
//   read: the front end passes ci.Pvvvo, ci.Pvooo), the singles pieces are added to them. The
//   one-particle density is formed as diagonals only, added to the triples' ones in do, dv;
//   Foo and Fvv stay untouched. Header "\n\n MP4SDTQ:\n No=%2d, Nv=%3d, Nvo=%5lld,
//   Nvvoo=%9lld, Nvvvooo=%17lld\n"; lines E(2); E(3); E(4)1; E(4)2; E(4)4; E(4)3, E(4), E(c),
//   E. The timer "vvvvooo terms" is reset and reported with the others.
// pt4sdtq_energy_r: MP4SDTQ for orbitals whose oo and vv Fock blocks (Foo, Fvv on entry) need
//   not be diagonal; eo, ev alone enter the denominators. Every doubles residual starts with
//   the Fock coupling WF(A): G := (e_i + e_j - e_a - e_b) A + 2 (A . Fvv) - 2 (Foo . A) before
//   the terms of W (W1), so that after sym it carries sum_c (F_ac A^cb + A^ac F_cb) -
//   sum_k (F_ik A_kj + A_ik F_kj) - (e_a + e_b - e_i - e_j) A, zero for diagonal blocks equal to
//   eo, ev: then every energy equals MP4SDTQ's. The triples' vvvo and vooo pieces go to the work
//   records Qvvvo, Qvooo and are added at the end to the targets, which may be the integral
//   records themselves (the default names). The one-particle density is split: Foo, Fvv := the
//   symmetric blocks of (T + 2 T(2)) with T; do, dv := the rest as diagonals (triples, T(3),
//   X23, Y23, U23, Q23, singles, T(2) with T(2)), so diag Foo + do is MP4SDTQ's do. Header
//   "\n\n pt4SDTQ:\n ..." with the MP4SDTQ counts and lines.
// Counts are printed from 64-bit products, so Nvvoo beyond 2^31 prints its value.
//
// Every driver is collective; the energies are valid on node 0 (returned and *E_out := E there).
// The cost-class timers "vvoooo terms", "vvvooo terms", "vvvvoo terms" are reset at the start
// and reported at the end. The one-particle density blocks are normalised so that their diagonal
// is the derivative of the printed correlation energy with respect to that orbital energy
// (through the denominators).
//
// Tests: tests/correlation/test_mp_closed.cpp (water/STO-3G: the drivers' common parts on the
// stored and AO ladders, E(4)1 against its closed form, the printed sums, the density diagonals
// against central differences in the orbital energies, the pieces written over the integrals; on
// 1, 2 and 3 processes) and tests/e2e/test_mp_energy.py (the front end against psi4 1.3.2 and the
// spin-orbital reference of tests/tools/cc_spin_orbital.py).
#pragma once

#include <string_view>

namespace molvane {

struct mp_closed_names {
  std::string_view eo{"ci.eo"}, ev{"ci.ev"};
  std::string_view Roooo{"ci.Roooo"}, Rvooo{"ci.Rvooo"}, Rvvoo{"ci.Rvvoo"}, Rvovo{"ci.Rvovo"},
      Rvvvo{"ci.Rvvvo"}, Rvvvv{"ci.Rvvvv"};
  std::string_view Tvo{"ci.Tvo"}, Tvvoo{"ci.Tvvoo"}, Zvvoo{"ci.Zvvoo"};
  // The one-particle density: written over the Fock blocks.
  std::string_view Foo{"ci.Foo"}, Fvv{"ci.Fvv"};
  // The diagonal one-particle density of the triples drivers.
  std::string_view d_o{"ci.do"}, d_v{"ci.dv"};
  // The two-particle density pieces (by default over the integrals).
  std::string_view Poooo{"ci.Roooo"}, Pvooo{"ci.Rvooo"}, Pvvoo{"ci.Rvvoo"}, Pvovo{"ci.Rvovo"},
      Pvvvo{"ci.Rvvvo"}, Pvvvv{"ci.Rvvvv"};
  // Work records of the drivers.
  std::string_view Gvo{"ci.Gvo"}, Gvvoo{"ci.Gvvoo"}, Qoo{"ci.Qoo"}, Qvv{"ci.Qvv"},
      Qoooo{"ci.Qoooo"}, Qvvoo{"ci.Qvvoo"}, Qvooo{"ci.Qvooo"}, Qvvvo{"ci.Qvvvo"}, T22{"ci.T22"},
      T23{"ci.T23"}, X23{"ci.X23"}, Y23{"ci.Y23"}, U23{"ci.U23"}, Q23{"ci.Q23"};
  // The AO ladder.
  std::string_view Tnnoo{"ci.Tnnoo"}, Gnnoo{"ci.Gnnoo"}, Znnoo{"ci.Znnoo"}, Ynnoo{"ci.Ynnoo"};
  std::string_view V{"VNNNN"}, C{"Ca"};
};

struct mp_closed_counts {
  int N = 0, Nc = 0, No = 0, Nv = 0;
};

// The energy parts (node 0); those a driver does not form stay 0.
struct mp_energies {
  double e2 = 0, e3 = 0, e41 = 0, e42 = 0, e43 = 0, e44 = 0;
  double correlation() const { return e2 + e3 + e41 + e42 + e43 + e44; }
};

mp_energies mp3_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                         double* E_out);
mp_energies mp4d_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                          double* E_out);
mp_energies mp4dq_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                           double* E_out);
mp_energies mp4sdq_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                            double* E_out);
mp_energies mp4sdtq_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                             double* E_out);
mp_energies pt4sdtq_energy_r(const mp_closed_names& r, const mp_closed_counts& c, double E_ref,
                             double* E_out);

} // namespace molvane
