// The unrestricted mode of CCD_OLD and CID_OLD (sbd_open.cpp): spin-orbital doubles of the
// alpha-alpha, beta-beta and alpha-beta blocks, occupied spin orbitals I < O = Noa + Nob (alpha
// first), virtual A < V = Nva + Nvb (alpha first), amplitudes t[I][J][A][B] antisymmetric in I, J
// and in A, B, distributed by rows I over the nodes.
//
// Rows: spin orbital I lives on node I mod nodes (the nodes' counts differ by one at most),
// the node that holds its half-transformed integrals: sbd_open_first_quarter transforms the
// occupied columns of both spins, alpha first, as the MOs 0 .. O - 1 of one record
// (sbd_open_columns, on node 0) to the first quarter sbd_open_quarter (sint_transform_nnnj,
// MO I at slot I div nodes of node I mod nodes), which sbd_open_free_first_quarter frees.
// `rows` lists a node's rows ascending, a row's slot is its place there.
// Row records (amplitudes, residuals, <IJ||AB>) hold only the spin blocks that can be nonzero:
// row I of spin s holds, for every J, the block [a][b] (b fastest) of the virtuals a of spin s
// and b of the spin of J, Nv(s) Nv(s_J) values at sbd_open_block(args, s, J) in the row
// (sbd_open_row(args, s) values in all); for J of the other spin the block (s_J, s) is minus
// its transpose and is not stored (the alpha-beta amplitudes are held twice, in the rows of I
// and of J, as G_JI^ba = G_IJ^ab). A node's rows follow one another, slot l from start[l]
// (start[rows] the node's size); place(slot, J, A, B) is the place of the element of global
// virtuals A (of the row's spin) and B (of J's spin). The driver's T and G have that layout.
// The system holds, from the pool, the rows of <IJ||AB> (oovv, row records), of <MN||IJ>
// (oooo, M the row) and of <MB||EJ> (ovvo, M the row, in the W layout of sbd_open_ring, slot l
// from wstart[l]); `held` is their count of doubles.
//
// sbd_open_system(args), collective, after sbd_open_first_quarter: each node transforms its
//   slots of the first quarter to the spatial blocks it needs (no sums over nodes; n^3 words of
//   scratch from the pool) and forms its integral rows and the orbital energies (eo, ev, every
//   node).
// residual(T, G, cc, D, F), collective: G = <AB||IJ> + Delta t + 1/2 sum_MN t_MN^AB W_MNIJ
//   + 1/2 sum_EF <AB||EF> t_IJ^EF + P(IJ)P(AB) sum_ME t_IM^AE W_MBEJ, and for CCD (cc) the
//   Fock-like intermediates -P(IJ) t F_MJ + P(AB) t F_BE and tau t, tau = 1/4 <IJ||AB> t the CCD
//   energy expression (so that the iteration's subtraction of E t removes it at convergence);
//   W_MNIJ = <MN||IJ> + 1/2 <MN||EF> t_IJ^EF and W_MBEJ = <MB||EJ> - 1/2 t_JN^FB <MN||EF> for
//   CCD, the bare integrals for CID. The intermediates are kept by rows M. Per pass each node
//   broadcasts all its amplitude rows at once (CCD) and all its ring-intermediate rows at once,
//   the parts of the rows of G formed on other nodes are summed onto their owner all at once
//   (3 nodes collectives of up to ceil(O / nodes) rows, a buffer of that many rows), and F_MJ,
//   F_BE and tau are summed and broadcast together. The products visit only the spin blocks
//   that can be nonzero: a pair block of occupied I, J has the virtual blocks (s_I, s_J) and
//   (s_J, s_I) (one stored), W_MNIJ the occupied blocks with {s_M, s_N} = {s_I, s_J}, and
//   W_MBEJ of row M (sbd_open_ring) for s_E = s_M the blocks s_B = s_J, else only s_B = s_E,
//   s_J = s_M.
//   The particle ladder goes through the stored integrals (sbd_ao_ladder, D and F on node 0)
//   pair by pair: I < J alpha-alpha, beta-beta, then alpha-beta, C_v(I) t_IJ C_v(J)^T sent by
//   the owner of row I to node 0, the result sent back to the owners of rows I and J. The
//   same-spin matrices are antisymmetric and take half the contraction's work.
// dot(X, Y, parts), collective: 1/4 sum over the alpha-alpha elements, 1/4 over beta-beta, the
//   sum over the alpha-beta elements of the alpha rows (I, A alpha; J, B beta): the
//   spin-orbital 1/4 <X|Y> is their sum. Summed onto node 0 (the other nodes' parts are their
//   own rows' only).
#pragma once

#include "correlation/stored_doubles/sbd.h"
#include "runtime/mem.h"

#include <cstdint>
#include <vector>

namespace molvane {

struct sbd_open_args {
  sbd_name integrals, Ca, Cb, ea, eb;
  int Nc = 0, noa = 0, nob = 0, nva = 0, nvb = 0, n = 0;
};

inline constexpr sbd_name sbd_open_columns = "Cnos", sbd_open_quarter = "Rnnnos";

// The spin orbitals I < count of the rows of `node` among `nodes` (ascending).
std::vector<int> sbd_open_rows(int count, int node, int nodes);
// Collective: the first quarter of both spins' occupied orbitals (see above).
void sbd_open_first_quarter(const sbd_open_args& a);
void sbd_open_free_first_quarter();

// The doubles of one row of spin s (0 alpha, 1 beta) of a row record, and the place of its
// pair block J.
inline std::int64_t sbd_open_row(const sbd_open_args& a, int s) {
  return std::int64_t{s ? a.nvb : a.nva} *
         (std::int64_t{a.noa} * a.nva + std::int64_t{a.nob} * a.nvb);
}
inline std::int64_t sbd_open_block(const sbd_open_args& a, int s, int J) {
  const std::int64_t column = J < a.noa
                                  ? std::int64_t{J} * a.nva
                                  : std::int64_t{a.noa} * a.nva + std::int64_t{J - a.noa} * a.nvb;
  return (s ? a.nvb : a.nva) * column;
}

// The rows of the ring quantities (W_MBEJ of row M: the integrals <MB||EJ> and the residual's
// intermediate; X of the residual and the amplitude image of its ring products) hold their
// columns (B, J) by spin block c = 2 s_B + s_J (width[c] = Nv(c / 2) No(c % 2) columns, (B, J)
// at column (B - B_c) No(s_J) + J - J_c of its block) and per block only the rows E that can be
// nonzero: in a row of spin s, blocks 0 and 3 the E of spin s, the block c = 2 s' + s (W, s' the
// other spin) or c = 2 s + s' (X) the E of spin s', the fourth block none. Block c of a row of
// spin s begins at off[s][c] with its row E = from[s][c]; size[s] is the row's doubles, at(s, E,
// B, J) the place of an element that can be nonzero.
struct sbd_open_ring {
  sbd_open_ring(const sbd_open_args& a, bool x);
  int O = 0;
  std::int64_t width[4] = {}, off[2][4] = {}, size[2] = {};
  int from[2][4] = {};
  std::vector<std::int64_t> column; // [B O + J]: the column of (B, J) in its block
  std::vector<int> block;           // [B O + J]: its block c
  std::int64_t at(int s, int E, int B, int J) const {
    const std::int64_t k = std::int64_t{B} * O + J;
    const int c = block[k];
    return off[s][c] + (E - from[s][c]) * width[c] + column[k];
  }
};

struct sbd_open_system {
  explicit sbd_open_system(const sbd_open_args& a);
  sbd_open_args args;
  int O = 0, V = 0;
  std::vector<int> rows, slot_of; // slot_of[I]: the slot of row I here, -1 elsewhere
  std::vector<std::int64_t> start;
  sbd_open_ring ring;
  std::vector<std::int64_t> wstart;
  mem_array<double> oovv, oooo, ovvo;
  std::vector<double> eo, ev;

  int owner(int I) const;
  int spin(int I) const { return I >= args.noa ? 1 : 0; }
  std::int64_t row(int I) const { return sbd_open_row(args, spin(I)); }
  std::int64_t block(int I, int J) const { return sbd_open_block(args, spin(I), J); }
  std::int64_t local() const { return start.back(); }
  std::int64_t held() const { return oovv.size() + oooo.size() + ovvo.size(); }
  std::int64_t place(int slot, int J, int A, int B) const;
  // f(k, I, J, A, B) for every stored element of this node's rows, k its place.
  template <class F> void each(F&& f) const {
    const int from[2] = {0, args.nva}, nv[2] = {args.nva, args.nvb};
    for (std::size_t l = 0; l < rows.size(); ++l) {
      const int I = rows[l], s = spin(I);
      std::int64_t k = start[l];
      for (int J = 0; J < O; ++J)
        for (int A = from[s]; A < from[s] + nv[s]; ++A)
          for (int B = from[spin(J)]; B < from[spin(J)] + nv[spin(J)]; ++B) f(k++, I, J, A, B);
    }
  }
  double delta(int I, int J, int A, int B) const;
  void dot(const double* X, const double* Y, double parts[3]) const;
  void residual(const double* T, double* G, bool cc, sbd_name D, sbd_name F) const;
  void ladder(const double* T, double* G, sbd_name D, sbd_name F) const;
};

} // namespace molvane
