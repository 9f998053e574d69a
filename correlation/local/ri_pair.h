// Pair-screened three-index records and their kernels (the LE models): every product of two
// basis functions on atoms A and B is fitted with the fitting functions of A and B only.
//
// Pair index record (int32, written by fit2c_pair_fit, integrals/two_electron/fit2c_pair_fit.h):
// q atoms, nb atoms held by this node, boff[q+1] (first basis function per atom), foff[q+1]
// (first fitting function per atom), own[q] (the node's atoms ascending, nb used), the partner
// table q x q (row a: partners of a ascending, ended by -1 when shorter than q; every atom its
// own partner). N = boff[q], M = foff[q].
// Pair data record: per own atom A in order, per partner B in row order: chunk 1, nbf(A) nbf(B)
// nfit(B) doubles, Cf[nu][mu][m] the coefficient of the product nu (on A) mu (on B) on the m-th
// fitting function of B (m fastest); for B != A chunk 2, nbf(A) nbf(B) nfit(A) doubles, the same
// products on the fitting functions of A. A pair of different atoms is stored in both atoms'
// blocks; the kernels that sum over products use both copies, the symmetric-matrix kernel only
// the copy with B <= A.
//
// Pair-transformed record (the (m|no) analogue, ri_pair_transform_mno): ints q, q, boff[q+1],
// foff[q+1], nb, own[q]; per block (atom A): the partner count, the partner row (q ints), then
// per basis function nu of A an M'(A) x No matrix (fitting index fastest), M'(A) the fitting
// functions of A's partners in row order (A's own at the offset of A in that order). Created
// with 8 (S + 3q + nb + nb q) + 40 bytes, S = sum over blocks of nbf(A) M'(A) No.
//
// Kernels (every node calls each one; node 0 reads the shared inputs and broadcasts them; global
// results are summed onto node 0, which writes them; each node walks its own records):
//   ri_pair_density_to_fit(index, data, densities, fit, k): d_j[m] = sum over all stored
//     products Cf^{nu mu}_m D_j(mu, nu) of k packed densities; M x k doubles at offset 0.
//   ri_pair_fit_to_matrix(index, data, matrices, fit, k): F_j(mu, nu) = sum_m Cf^{nu mu}_m v_j[m],
//     k packed matrices from k fit vectors (blocks with B <= A, every element put once).
//   ri_fit_residual(metric, coefficients, rhs, M, k): node 0 only, g_j := g_j - V c_j with V the
//     third packed block of the metric record (byte offset 16 M(M+1)/2).
//   ri_pair_transform_mno(out, index, data, orbitals, first, No): W_nu(m, o) = sum_mu
//     Cf^{nu mu}_m C(mu, first + o) into the pair-transformed record.
//   ri_pair_back_transform(mno, index, data, orbitals, first, No, add): Cf^{nu mu}_m :=
//     (add ? Cf : 0) + sum_o W_nu(m, o) C(mu, first + o), in place in the data record.
//   ri_pair_contract_mno(mno, index, data, target, first, No): Y(mu, o) = sum over blocks and
//     partners of sum_(nu, m) W_nu(m, o) Cf^{nu mu}_m, added by node 0 into columns first ..
//     first + No - 1 of the N-row target record.
//   le_pair_gradient_density(index, data, densities, fit, k): overwrites every chunk with
//     v_1[m] D_1(mu, nu) (k = 1) or (v_2[m] D_1 + v_1[m] D_2) / 2 (k = 2); any other k stops
//     with a message naming the routine and k.
// Orbital records hold N doubles per column. Memory per call: the largest atom's chunks, the
// orbital columns, one block's transformed matrices and the packed inputs.
//
// Tests: tests/correlation/test_ri_pair.cpp (against the stored full-fit kernels of
// scf/scf_ri_kernels.h on one atom, against dense contractions of the pair data of water with
// all pairs kept, on 1, 2 and 3 processes).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace molvane {

struct ri_pair_header {
  int q = 0, nb = 0;
  std::vector<std::int32_t> boff, foff, own, partners; // partners: q x q
  int nbasis() const { return boff[q]; }
  int nfit() const { return foff[q]; }
  int nbf(int a) const { return boff[a + 1] - boff[a]; }
  int nfit(int a) const { return foff[a + 1] - foff[a]; }
  const std::int32_t* row(int a) const { return partners.data() + std::int64_t{a} * q; }
  // Entries of row a before the first -1 (at most q).
  int row_count(int a) const;
  // Fitting functions of A's partners (M'(A)).
  int partner_fits(int a) const;
  // The largest basis-function and fitting-function counts of one atom.
  int nbf_max() const;
  int nfit_max() const;
};

// This node's pair index record.
ri_pair_header ri_pair_read_header(std::string_view index);
// The same header from a pair-transformed record of no orbitals (ri_pair_transform_mno).
ri_pair_header ri_pair_read_header_mno(std::string_view mno, int no);

// The pair-transformed record expanded for orbitals o0 .. o0 + bb - 1 of its no: B[o][j][m]
// (bb x (functions of the node's atoms) x M), zero outside each block's partner fits; `functions`
// receives the global index of every own function in record order.
void ri_pair_fill_batch(std::string_view mno, const ri_pair_header& h, int no, int o0, int bb,
                        double* B, std::vector<int>& functions);

void ri_pair_density_to_fit(std::string_view index, std::string_view data,
                            std::string_view densities, std::string_view fit, int k);
void ri_pair_fit_to_matrix(std::string_view index, std::string_view data, std::string_view matrices,
                           std::string_view fit, int k);
void ri_fit_residual(std::string_view metric, std::string_view coefficients, std::string_view rhs,
                     int M, int k);
void ri_pair_transform_mno(std::string_view out, std::string_view index, std::string_view data,
                           std::string_view orbitals, int first, int no);
void ri_pair_back_transform(std::string_view mno, std::string_view index, std::string_view data,
                            std::string_view orbitals, int first, int no, int add);
void ri_pair_contract_mno(std::string_view mno, std::string_view index, std::string_view data,
                          std::string_view target, int first, int no);
void le_pair_gradient_density(std::string_view index, std::string_view data,
                              std::string_view densities, std::string_view fit, int k);

} // namespace molvane
