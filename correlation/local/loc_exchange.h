// Exchange energies and matrices of the localised-orbital Hartree-Fock references on the
// domain-sorted records (loc_records.h): orbital-pair records (m|j a) of the owned localised
// orbitals a over their list orbitals j, and owner records (m|nu a).
//
// Fit metric record (VMM): V^-1, V^-1/2 and V, packed M(M+1)/2 each; node 0 reads it. Each step
// unpacks the block it uses once into a dense M x M matrix that the nodes of a host share (the
// host area; across hosts every node its own copy from a broadcast), and restricts it to a
// block's fitting functions by copying runs of consecutive functions (none when a block lists
// all of them). K is the No x No pair matrix, element (j, a) at a No + j, zero for pairs in no
// list.
//
// loc_exchange_EKoo(R, P, R_index, metric, pairs, energy), collective, timer "EKoo": per owned
//   block a, B = (m|j a) over the block's fitting functions, V_a = V^-1 restricted to them,
//   P_a = -V_a B (written to the created record P, R's size), K(j, a) = B(:, j) . P_a(:, j) =
//   -(aj|ja) fitted. K is summed onto node 0, which writes it to `pairs` (unless empty); every
//   node receives *energy = sum K (<= 0).
// loc_ekoo_step: EKoo one owned block at a time, for a pass that takes the blocks as they are
//   made (the record form above is made of it: the same sums in the same order). The
//   constructor is collective; with `shared` false every node unpacks V^-1 into its own copy, so
//   the host area stays free for the owner sort that runs meanwhile. It takes from the pool P_a's
//   room for M fitting functions by Nv orbitals and `restriction` doubles for V^-1 over a block's
//   fitting functions (M^2 covers any block). pair(h, k, B) returns P_a of owned block k of the
//   orbital-pair header h (until the next call) and sets its K entries; finish(pairs, energy) is
//   the collective end (K summed, written, the energy on every node).
// loc_exchange_EKvo(R, R_index, metric, result), collective, timer "EKvo": from an orbital-pair
//   record (m|v i) of the owned occupied orbitals i over their virtual orbitals v, Kvo(v, i) =
//   B(:, v)^T V_i B(:, v) = (vi|iv) fitted (V_i = V^-1 over the block's fitting functions), the Nv
//   x No matrix (element (v, i) at i Nv + v, zero outside the lists) summed onto node 0, which
//   writes it to `result` and prints "Kvo:" and the matrix.
// loc_exchange_Kvo_close(K, Nv, No, result), collective: that last step for a K (Nv x No, each
//   element set on one node only) formed by another route (loc_pair_factored_chunks).
// loc_exchange_robust_Koo(R, P, R_index, Q, Vout, Q_index, metric, energy), collective: with
//   R the integrals (m|j a) and Q the pair-fit coefficients of the same blocks on their own
//   fitting lists, per block T = R projected onto Q's shape (common orbitals and fitting
//   functions), W = T - V_Q Q (V the metric itself over Q's fitting functions), K(j, a) =
//   (W(:, j) + T(:, j)) . Q(:, j) = 2 (R|Q) - Q V Q, the robust pair exchange; -W is written to
//   Vout (Q's shape), -(Q projected onto R's shape) to P (R's shape). Node 0 prints
//   "EK=%22.15e" with E = -sum K and "Koo:" with K; every node receives *energy = E.
// loc_exchange_PKoo(P, P_index, PMM, d, a, b), collective, timer "PKoo": the gradient densities
//   of the exchange and Coulomb fit from the P record of loc_exchange_EKoo and the Coulomb fit
//   vector d (M doubles, node 0): PMM := (a != 0 ? -(a/2) d d^T : PMM) + (b/2) sum_a P_a P_a^T
//   (over each block's fitting functions), and in place P_a := b (P_a + d delta_ja) (d over the
//   block's fitting functions, added in the column of the block's own orbital).
// loc_fock_ri_FKnn(R, R_index, metric, F), collective, timer "ri_FKnn": from an owner record,
//   F = -sum_a B_a^T V_a B_a (B_a = (m|nu a) over the chunk's functions), the exchange matrix
//   -K of the localised orbitals, packed N; node 0 writes it (replacing F). Each orbital's term
//   is added exactly (fixed_sum_parts): F has the same bits on any number of nodes.
//
// Tests: tests/correlation/test_loc_chain.cpp (with every orbital in every domain against the
// dense fitted exchange and the pair-fit robust formula; the signs; 1 to 3 processes).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace molvane {

struct loc_pair_header;

class loc_ekoo_step {
public:
  loc_ekoo_step(std::string_view metric, int M, int No, int Nv, std::int64_t restriction,
                bool shared);
  ~loc_ekoo_step();
  const double* pair(const loc_pair_header& h, int k, const double* B);
  void finish(std::string_view pairs, double* energy);

private:
  struct state;
  std::unique_ptr<state> s_;
};

void loc_exchange_EKoo(std::string_view R, std::string_view P, std::string_view R_index,
                       std::string_view metric, std::string_view pairs, double* energy);
void loc_exchange_EKvo(std::string_view R, std::string_view R_index, std::string_view metric,
                       std::string_view result);
void loc_exchange_Kvo_close(std::vector<double>& K, int Nv, int No, std::string_view result);
void loc_exchange_robust_Koo(std::string_view R, std::string_view P, std::string_view R_index,
                             std::string_view Q, std::string_view Vout, std::string_view Q_index,
                             std::string_view metric, double* energy);
void loc_exchange_PKoo(std::string_view P, std::string_view P_index, std::string_view PMM,
                       std::string_view d, double a, double b);
void loc_fock_ri_FKnn(std::string_view R, std::string_view R_index, std::string_view metric,
                      std::string_view F);

} // namespace molvane
