// Transformations of the domain-sorted records (loc_records.h) once every orbital's complete
// chunk lies on its owner node.
//
// loc_transform_RmnoCnv(out, out_index, owner, owner_index, C, first, Nv, tau), collective, timer
//   "RmnoCnv": the orbital-pair record: for every owned orbital k, vlist[k] = the union of the
//   domains (threshold tau) of the Nv orbitals in columns first .. first + Nv - 1 of C over the
//   segments of nlist[k]; out_k(m, v) = sum over the functions nu of nlist[k] of R_k(m, nu)
//   C(nu, v), C taken as 0 outside the domain of nu's segment.
// loc_transform_RmnoYnv(P, P_index, R, R_index, target, first, add), collective, timer
//   "RmnoYnv": Y(nu, v) = sum over the owned orbitals k of sum_m R_k(m, nu) P_k(m, v), summed
//   onto node 0, which writes the N x Nv matrix at byte offset 8 N first of the target (N-row
//   columns): replacing the stored values (add = 0) or adding to them (add = 1).
// loc_transform_PmvoCnv(P, P_index, owner, owner_index, C, first), collective, timer "PmvoCnv":
//   every owned chunk of the owner record := sum_v P_k(m, v) C(nu, v) over the chunk's functions
//   (C restricted to the orbitals of vlist[k]).
// loc_transform_PmonCno(P, P_index, data, index, C, first), collective, timer "PmonCno": the
//   stored three-index data record, block by block and function by function, := sum_o P(m, o)
//   C(mu, o) over the listed partner functions mu and the block's orbitals o (the record keeps
//   its size and layout).
// loc_transform_RmnoCnn(third, third_index, owner, owner_index, X, tau), collective, timer
//   "RmnoCnn": every owned chunk of the owner record := In_k X over the kept blocks, where the
//   third-index record has the owner layout over a third set of segments (its nlist the third
//   segments of each owned orbital, the same owned orbitals and fitting lists) and X is N3 x N
//   by rows (X(r, nu) at r N + nu, node 0, broadcast); third segment j is kept for basis segment
//   i when the sum of X(r, nu)^2 over the block is not below tau^2 (tau = 0 keeps every block).
// loc_gradient_RmnnCno(P, P_index, data, index, out, first), collective, timer "RmnnCno":
//   G(mu, o) = sum over this node's blocks b, their functions nu and fitting functions m of
//   P_nu(m, o) (m|nu mu), summed onto node 0, which writes the N x No matrix at byte offset
//   8 N first of `out` and prints "%s:" (the record's name) and G. Every node prints "Kn:",
//   "Km:", "Kc:", "Ko:" with the maps of its blocks' basis lists, fitting lists, the orbitals
//   reaching each shell, and the blocks' orbital lists (loc_print_domains).
// loc_shell_orbital_estimate(out, estimates, C, index, No), collective: Qno = Qnn Cno (nbs x No,
//   shell index fastest) from the packed shell-pair estimates (QNN) and Cno(s, o) = sum over the
//   functions of shell s of |C(mu, o)| (nbs and the shell offsets from the integral index
//   record); node 0 writes Qno at offset 0 and prints "Qnn:", "Cno:" and "Qno:" with their maps
//   (threshold 1e-6).
// loc_cnv_step, loc_ynv_sum: RmnoCnv and RmnoYnv one owned chunk at a time, for a pass that
//   takes the chunks as the owner sort completes them (loc_owner_sink, loc_sort.h) instead of
//   reading them back from the owner record. loc_cnv_step(C, first, Nv, tau, N, M) is collective
//   (the columns are read) and takes its work room from the pool for any chunk of at most M
//   fitting and N basis functions; begin(w) makes the orbital-pair header of owner header w
//   (pair()), product(k, chunk) returns owned chunk k's M(k) x vcnt[k] product (until the next
//   call). loc_ynv_sum(N, Nv) adds R_k^T P_k of every owned chunk (add) and write(target, first,
//   add) is the collective end of RmnoYnv. The record forms above are made of the same pieces.
// Y is the same bits on any number of nodes: each orbital's term is formed alone and the terms
// are added exactly (fixed_sum_parts), whichever node owns which orbital.
// Orbital columns are read on node 0 and broadcast.
//
// Tests: tests/correlation/test_loc_chain.cpp (tau = 0 against dense contractions, the add flag
// keeping values outside the pattern, PmonCno keeping the record's size; 1 to 3 processes).
#pragma once

#include "correlation/local/loc_records.h"
#include "runtime/fixed_sum.h"
#include "runtime/mem.h"

#include <string_view>
#include <vector>

namespace molvane {

class loc_cnv_step {
public:
  loc_cnv_step(std::string_view C, int first, int Nv, double tau, int N, int M);
  void begin(const loc_orbital_header& w);
  const loc_pair_header& pair() const { return pair_; }
  const double* product(int k, const double* chunk);

private:
  int Nv_, N_;
  double tau_;
  std::vector<double> U_;
  mem_array<double> G_, X_;
  const loc_orbital_header* w_ = nullptr;
  loc_list_table domains_;
  loc_pair_header pair_;
};

class loc_ynv_sum {
public:
  loc_ynv_sum(int N, int Nv);
  void add(const loc_orbital_header& w, const loc_pair_header& p, int k, const double* R,
           const double* P);
  void write(std::string_view target, int first, int add);

private:
  int N_, Nv_;
  mem_array<double> T_;
  fixed_sum_parts Y_;
};

void loc_transform_RmnoCnv(std::string_view out, std::string_view out_index, std::string_view owner,
                           std::string_view owner_index, std::string_view C, int first, int Nv,
                           double tau);
void loc_transform_RmnoYnv(std::string_view P, std::string_view P_index, std::string_view R,
                           std::string_view R_index, std::string_view target, int first, int add);
void loc_transform_PmvoCnv(std::string_view P, std::string_view P_index, std::string_view owner,
                           std::string_view owner_index, std::string_view C, int first);
void loc_transform_PmonCno(std::string_view P, std::string_view P_index, std::string_view data,
                           std::string_view index, std::string_view C, int first);

void loc_transform_RmnoCnn(std::string_view third, std::string_view third_index,
                           std::string_view owner, std::string_view owner_index, std::string_view X,
                           double tau);
void loc_gradient_RmnnCno(std::string_view P, std::string_view P_index, std::string_view data,
                          std::string_view index, std::string_view out, int first);
void loc_shell_orbital_estimate(std::string_view out, std::string_view estimates,
                                std::string_view C, std::string_view index, int No);

} // namespace molvane
