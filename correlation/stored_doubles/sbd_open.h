// The unrestricted mode of CCD_OLD and CID_OLD (sbd_open.cpp): spin-orbital doubles of the
// alpha-alpha, beta-beta and alpha-beta blocks, occupied spin orbitals I < O = Noa + Nob (alpha
// first), virtual A < V = Nva + Nvb (alpha first), amplitudes t[I][J][A][B] at at(I, J, A, B),
// antisymmetric in I, J and in A, B, held whole on every node.
//
// sbd_open_system(args), collective: from the half-transformed records Rnnnop (alpha occupied
//   rows) and Rnnnoq (beta) of sint_transform_nnnj, each node transforms its rows to the spatial
//   (oo|oo), (vo|vo) and (vv|oo) blocks of every spin pair, summed over the nodes; then every node
//   forms <IJ||AB> (oovv), <IJ||KL> (oooo), <MB||EJ> (ovvo) and the orbital energies.
// residual(T, G, cc, D, F), collective: G = <AB||IJ> + Delta t + 1/2 sum_MN t_MN^AB W_MNIJ
//   + 1/2 sum_EF <AB||EF> t_IJ^EF + P(IJ)P(AB) sum_ME t_IM^AE W_MBEJ, and for CCD (cc) the
//   Fock-like intermediates -P(IJ) t F_MJ + P(AB) t F_BE and tau t, tau = 1/4 <IJ||AB> t the CCD
//   energy expression (so that the iteration's subtraction of E t removes it at convergence);
//   W_MNIJ = <MN||IJ> + 1/2 <MN||EF> t_IJ^EF and W_MBEJ = <MB||EJ> - 1/2 t_JN^FB <MN||EF> for
//   CCD, the bare integrals for CID. The particle ladder goes through the stored integrals
//   (sbd_ao_ladder, D and F on node 0) block by block: pairs I < J alpha-alpha, beta-beta, then
//   alpha-beta, C_v(I) t_IJ C_v(J)^T.
// dot(X, Y, parts): 1/4 sum over the alpha-alpha elements, 1/4 over beta-beta, the sum over the
//   alpha-beta elements (I, A alpha; J, B beta): the spin-orbital 1/4 <X|Y> is their sum.
#pragma once

#include "correlation/stored_doubles/sbd.h"

#include <cstdint>
#include <vector>

namespace molvane {

struct sbd_open_args {
  sbd_name integrals, Ca, Cb, ea, eb;
  int Nc = 0, noa = 0, nob = 0, nva = 0, nvb = 0, n = 0;
};

struct sbd_open_system {
  explicit sbd_open_system(const sbd_open_args& a);
  sbd_open_args args;
  int O = 0, V = 0;
  std::vector<double> oovv, oooo, ovvo, eo, ev;

  std::int64_t at(int I, int J, int A, int B) const {
    return ((static_cast<std::int64_t>(I) * O + J) * V + A) * V + B;
  }
  double delta(int I, int J, int A, int B) const;
  void dot(const std::vector<double>& X, const std::vector<double>& Y, double parts[3]) const;
  void residual(const std::vector<double>& T, std::vector<double>& G, bool cc, sbd_name D,
                sbd_name F) const;
  void ladder(const std::vector<double>& T, std::vector<double>& G, sbd_name D, sbd_name F) const;
};

} // namespace molvane
