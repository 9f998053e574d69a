// Closed-shell response (multiplier) equations of CCD and CCSD, the perturbative singles of
// CCD4S, the singles terms of the densities and the CID density.
//
// With the amplitude residual G(T) of ccd_residual_r or ccsd_residual_r (before the energy
// shift) and V = (F, R) = (Fvo, Rvvoo), the amplitude equations are Omega(T) = G(T) - <T|V> T
// = 0. The multipliers Z solve
//   Y + J^+ Z - <T|V> Z = 0,
// J^+ the transpose, in the amplitude inner product <X|Y> = 2 sum X_ia Y_ia + sum X_ij^ab
// (2 Y_ij^ab - Y_ij^ba), of the Jacobian of G(T) - <T|V> T at the converged T, without the
// -<T|V> Z part, which the iteration adds as its fixed shift. For Y = V they make the Lagrangian
// <T|V> + <Z|Omega(T)> stationary in T. For CCSD the variables are those of ccsd_residual_r:
// the singles and tau (cc_closed.h), so Z2 is the multiplier of tau.
//
// Residuals (collective; they add to G, which holds Y on entry):
//   ccd_response_residual_r(r, z, No, Nv, noncanonical)   G2 += J^+ Z2 of CCD: the diagonal
//     step D2 Z2 (noncanonical 1: 2 Z Fvv - 2 Foo Z with the Fock blocks r.Foo, r.Fvv, as the
//     local CCD uses it), the CID couplings, the quadratic terms through Qoo, Qvv, Qoooo, Qvvoo,
//     and -<Z2|T2> Rvvoo; pair-symmetrised. With an empty r.Rvvvv the ladder is left out.
//   ccd_response_couplings_r(r, z, No, Nv)   G2 += the CID couplings and the quadratic terms of
//     the above alone (no Fock terms, no -<Z2|T2> Rvvoo, no symmetrisation): the part LCCD+MP2
//     adds in its small space.
//   ccsd_response_residual_r(r, z, No, Nv)                (G1, G2) += J^+ (Z1, Z2) of CCSD,
//     -<Z|T> (F, R) included, through Avvoo, Bvvoo and the Q work records; the integrals Rvvoo
//     and Rvovo may be given as gathered copies (cc_named.h), which the solver holds over its
//     passes, and the intermediates of T alone (cc_response_fixed), which the solver forms once
//     before its passes with ccsd_response_fixed_r (records of ccsd_response_fixed_records)
//     and holds whole on every node (cc_response_fixed_copies) instead of every pass: every
//     ring term on Z2 whose other operands are fixed (the rings of the integrals, both orders of
//     the quadratic rings of R and T2, the rings of the singles dressing B) summed into three
//     fixed matrices, so that a pass makes three ring products for them in place of fifteen;
//     the traces and the oooo intermediate of R and T2; the singles of B's rings, contracted
//     with T1 before Z2; the vooo and vo intermediates of the vvvo and vooo integrals with A.
//     The result equals the one without them up to rounding for pair-symmetric Z2 (Z_ij^ab =
//     Z_ji^ba, as every iterate of the solvers; the collection uses that symmetry).
//     The parts (cc_response_parts) leave out, when false, the terms of Z alone (the diagonal,
//     the couplings of the integrals, the ladder), the quadratic doubles terms or the cubic
//     singles terms (the two calls of ccsd_response_oooo_singles_r); what remains without them
//     is of degree one and two in T, which the CCSDSD source differentiates along U by a central
//     difference of two points (the parts without fixed intermediates).
// ccsd_response_oooo_singles_r(r, X, H, No, Nv): G1 += the singles terms of the multiplier
//   residual through the oooo intermediate of X with T1 T1 acting on H (the residual adds it for
//   (Z2, R) and (R, Z2); the CCSDSD left product for (V2, R) and (R, V2)).
// Solvers (collective): the header, the timers, the work records, the fixed-shift amplitude
// iteration (cc_iteration.h) with the AO ladder on Z when r.Rvvvv is empty (Znnoo, Ynnoo), the
// work records freed, the timers reported; the result in Zvvoo (and Zvo).
//   ccd_response_solve_r   "\n\n E1(CCD):\n No=%2d, Nv=%3d, Nvvoo=%9d\n"; shift <T2|R>; start
//     Z2 := Y2 / (e_i + e_j - e_a - e_b);
//   ccsd_response_solve_r  "\n\n E1(CCSD):\n No=%2d, Nv=%3d, Nvo=%5d, Nvvoo=%9d\n"; the timer
//     "CCSD Response"; shift <T1|F> + <T2|R> (the -<T|V> of Omega; <T2|R> alone for the
//     Hartree-Fock reference, whose F vanishes); start 0: Z := T / (1 + <T|T>); start 1: Z1 :=
//     Y1 / (e_i - e_a), Z2 := Y2 / (e_i + e_j - e_a - e_b).
// An unconverged solve prints " no convergence!" after its last iteration line (the iteration)
// and leaves the last Z; the result tells it.
//
// ccd4s_singles_term_r(r, z, No, Nv, E): the first-order singles of the converged CCD doubles:
//   G1 := -cc_term_XbijkYbajk(Rvooo, T2) + cc_term_XbcajYbcij(Rvvvo, T2) (in the work record
//   Gvo, created and freed here), Tvo := G1 / (e_i - e_a), E := <T1|G1> = E(4)1 (node 0), and
//   z.Yvvoo := sym(4 Rvvvo T1 - 4 Rvooo T1), the derivative of E(4)1 in T2 (<Y2|X> = dE X); the
//   caller adds Rvvoo to Y2 for the E1(CCD) right-hand side.
// cc_singles_density_terms_r(d, r, No, Nv, noncanonical, accumulate): with b = accumulate,
//   noncanonical: Doo := b Doo - 2 T1 T1^T, Dvv := b Dvv + 2 T1^T T1 (full blocks d.Doo, d.Dvv);
//   else the diagonals d.Doo, d.Dvv (vectors) by rec_diag_density_vo with factor 2; Pvvvo := b
//   Pvvvo + 4 (2 T2 - T2^T) T1; Pvooo := b Pvooo - 4 (2 T2 - T2^T) T1 (vooo form), into d.Pvvvo,
//   d.Pvooo.
// cid_density_r(d, T2, No, Nv, noncanonical): c = 2 / (1 + <T2|T2>); D2 := c (2 T2 - T2^T) +
//   the ring product; the one-particle blocks (full or diagonal); Doooo; Dvvvv when d.Dvvvv is
//   not empty; Dring. The blocks are the derivatives of the CID energy with respect to the
//   matching integral records and the orbital energies.
//
// Tests: tests/correlation/test_cc_response.cpp (water/STO-3G and cc-pVDZ integrals: each
// response residual against the transpose of the central-difference Jacobian of Omega at random
// T, F != 0, for CCD also the non-canonical flag, for CCSD also with the intermediates of T
// held; the solvers' Lagrangian stationarity; start 0
// and start 1 of E1(CCSD); the CCD4S singles, the singles density terms, the CID density against
// central differences of the CID energy; on 1, 2 and 3 processes).
#pragma once

#include "correlation/amplitudes/cc_closed.h"

#include <string_view>

namespace molvane {

struct cc_response_names {
  std::string_view Zvo{"ci.Zvo"}, Zvvoo{"ci.Zvvoo"};
  std::string_view Y1{"ci.Fvo"}, Y2{"ci.Rvvoo"}; // right-hand side
  std::string_view Bvvoo{"ci.Bvvoo"}, Znnoo{"ci.Znnoo"}, Ynnoo{"ci.Ynnoo"};
  std::string_view Yvvoo{"ci.Yvvoo"}; // the CCD4S doubles term
};

// The intermediates of the E1(CCSD) residual that depend on T alone (ccsd_response_fixed_r).
struct cc_response_fixed {
  std::string_view W1{"ci.Hvvoo1"}, W2{"ci.Hvvoo2"}, W3{"ci.Hvvoo3"}, W4{"ci.Hvvoo4"},
      W5{"ci.Hvvoo5"}, Woo{"ci.Hoo"}, Wvv{"ci.Hvv"}, Wvv2{"ci.Hvv2"}, Woooo{"ci.Hoooo"},
      Wvooo{"ci.Hvooo"}, Wvo{"ci.Hvo"};
};

// The ring intermediates of cc_response_fixed held whole on every node over the passes (each
// gathered once, as far as the pools hold them; cc_doubles_copy); gather = false names them
// only (the residual then reads them from the records, as without room in the pools).
struct cc_response_fixed_copies {
  cc_doubles_copy W1, W2, W3, W4, W5;
  cc_response_fixed_copies(const cc_response_fixed& f, int No, int Nv, bool gather = true)
      : W1(copy(f.W1, No, Nv, gather)), W2(copy(f.W2, No, Nv, gather)),
        W3(copy(f.W3, No, Nv, gather)), W4(copy(f.W4, No, Nv, gather)),
        W5(copy(f.W5, No, Nv, gather)) {}

private:
  static cc_doubles_copy copy(std::string_view X, int No, int Nv, bool gather) {
    return gather ? cc_doubles_copy(X, No, Nv) : cc_doubles_copy::named(X);
  }
};

// The density blocks written by cid_density_r and cc_singles_density_terms_r.
struct cc_density_names {
  std::string_view Doo{"ci.do"}, Dvv{"ci.dv"}; // or ci.Foo, ci.Fvv (non-canonical)
  std::string_view Doooo{"ci.Roooo"}, D2{"ci.Pvvoo"}, Dring{"ci.Rvovo"}, Dvvvv{"ci.Rvvvv"};
  std::string_view Pvooo{"ci.Pvooo"}, Pvvvo{"ci.Pvvvo"};
};

void ccd_response_residual_r(const cc_closed_names& r, const cc_response_names& z, int No, int Nv,
                             int noncanonical);
void ccd_response_couplings_r(const cc_closed_names& r, const cc_response_names& z, int No, int Nv);
void ccsd_response_residual_r(const cc_closed_names& r, const cc_response_names& z, int No, int Nv);
// The parts ccsd_response_residual_r forms (all by default): the terms of Z alone, the quadratic
// doubles terms (linear in tau) and the cubic singles terms of ccsd_response_oooo_singles_r;
// the rest, of degree one and two in T, always.
struct cc_response_parts {
  bool z_alone = true, quadratic_doubles = true, cubic_singles = true;
};
void ccsd_response_residual_r(const cc_closed_names& r, const cc_response_names& z,
                              const cc_doubles_copy& Rvvoo, const cc_doubles_copy& Rvovo, int No,
                              int Nv, const cc_response_fixed* fixed = nullptr,
                              const cc_response_fixed_copies* held = nullptr,
                              cc_response_parts parts = {});
void ccsd_response_fixed_r(const cc_closed_names& r, const cc_response_fixed& f,
                           const cc_doubles_copy& Rvvoo, int No, int Nv);
void ccsd_response_fixed_records(record_stack& w, const cc_response_fixed& f, int No, int Nv);
void ccsd_response_oooo_singles_r(const cc_closed_names& r, std::string_view X, std::string_view H,
                                  int No, int Nv);

cc_iteration_result ccd_response_solve_r(const cc_closed_names& r, const cc_response_names& z,
                                         const cc_closed_counts& c);
cc_iteration_result ccsd_response_solve_r(const cc_closed_names& r, const cc_response_names& z,
                                          const cc_closed_counts& c, int start);

void ccd4s_singles_term_r(const cc_closed_names& r, const cc_response_names& z, int No, int Nv,
                          double& E);
void cc_singles_density_terms_r(const cc_density_names& d, const cc_closed_names& r, int No, int Nv,
                                int noncanonical, int accumulate);
void cid_density_r(const cc_density_names& d, std::string_view T2, int No, int Nv,
                   int noncanonical);

} // namespace molvane
