// The sigma kernels of the excitation-class CI (detci_layout.h): sigma = (H - E_ref) c block by
// block, one kernel per pair of coupled blocks.
//
// Operator. H - E_ref, with E_ref the energy of the reference determinant (alpha orbitals
// 0 .. Na-1, beta 0 .. Nb-1), is written with the reference Fock matrices and the two-electron
// integrals only:
//   Fa(p,q) = h(p,q) + sum_{j<Na} [(pq|jj) - (pj|qj)] + sum_{j<Nb} (pq|jj),  Fb likewise,
//   E_ref   = 1/2 sum_{j<Na} (h(j,j) + Fa(j,j)) + 1/2 sum_{j<Nb} (h(j,j) + Fb(j,j)),
// which the caller forms. With the excitation set D of a determinant (its particles with +1,
// its holes with -1, each with its spin):
//   diagonal   sum_{x in D} s_x F(x,x) + 1/2 sum_{x,y in D} s_x s_y [(xx|yy) - d(sx,sy) (xy|yx)]
//   single i -> a of spin t:  F_t(a,i) + sum_{x in D} s_x [(ai|xx) - d(t,sx) (ax|xi)]
//   double i < j -> a < b of one spin: (ai|bj) - (aj|bi);   alpha i -> a, beta j -> b: (ai|bj)
// each times the phase of the operators on the ascending determinants and the sort parities of
// the two elements (detci_layout.h: an element's lists have holes replaced in place).
//
// Operands. fa, fb packed symmetric over the m orbitals ((p, q) at max (max + 1)/2 + min), v the
// pair-packed integrals (pq|rs) at pair(pair(p, q), pair(r, s)), M (M + 1)/2 doubles with
// M = m (m + 1)/2; sigma the target block and c the source block in element order. Levels passed
// are those of the higher block, for the diagonal kernel the block's own and for the two mixed
// kernels the source block's:
//   detci_sigma_diag         (ka, kb)   -> (ka, kb)       Fa, Fb
//   detci_sigma_down_a / _b  (ka, kb)   -> (ka-1, kb) / (ka, kb-1)   Fa / Fb
//   detci_sigma_up_a / _b    (ka-1, kb) / (ka, kb-1) -> (ka, kb)     Fa / Fb
//   detci_sigma_down_aa/_ab/_bb  (ka, kb) -> (ka-2, kb) / (ka-1, kb-1) / (ka, kb-2)
//   detci_sigma_up_aa/_ab/_bb    (ka-2, kb) / (ka-1, kb-1) / (ka, kb-2) -> (ka, kb)
//   detci_sigma_up_a_down_b  (ka, kb)   -> (ka+1, kb-1)
//   detci_sigma_down_a_up_b  (ka, kb)   -> (ka-1, kb+1)
// A down kernel and the up kernel of the same pair apply the same values (transposed matrices).
//
// Protocol: collective; every node passes the same integers, the arrays are read on node 0
// only and node 0's sigma gains the couplings (never cleared). Node 0 broadcasts c, the Fock
// matrices a kernel uses and v; the elements of the walked block (the lower block of the
// up and down kernels, the source block of the others), in pieces of 64, go to node piece mod
// nodes; the partial targets are summed onto node 0. The walked block must belong to the space
// (each level at most min(N, m - N)); when the other block is empty the kernel adds nothing and
// sends nothing. Offsets, sizes and byte counts are 64-bit throughout. Tests:
// tests/correlation/test_detci_sigma.cpp (the full CI Hamiltonian assembled from the kernels
// against casci_hamiltonian and psi4 1.3.2 full CI and CISD; 1, 2 and 3 processes).
#pragma once

#include "correlation/detci/casci_walk.h"

#include <cstdint>
#include <vector>

namespace molvane {

void detci_sigma_diag(double* sigma, const double* c, const double* fa, const double* fb,
                      const double* v, int na, int nb, int m, int ka, int kb);

void detci_sigma_down_a(double* sigma, const double* c, const double* fa, const double* v, int na,
                        int nb, int m, int ka, int kb);
void detci_sigma_down_b(double* sigma, const double* c, const double* fb, const double* v, int na,
                        int nb, int m, int ka, int kb);
void detci_sigma_up_a(double* sigma, const double* c, const double* fa, const double* v, int na,
                      int nb, int m, int ka, int kb);
void detci_sigma_up_b(double* sigma, const double* c, const double* fb, const double* v, int na,
                      int nb, int m, int ka, int kb);

void detci_sigma_down_aa(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb);
void detci_sigma_down_ab(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb);
void detci_sigma_down_bb(double* sigma, const double* c, const double* v, int na, int nb, int m,
                         int ka, int kb);
void detci_sigma_up_aa(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb);
void detci_sigma_up_ab(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb);
void detci_sigma_up_bb(double* sigma, const double* c, const double* v, int na, int nb, int m,
                       int ka, int kb);
void detci_sigma_up_a_down_b(double* sigma, const double* c, const double* v, int na, int nb, int m,
                             int ka, int kb);
void detci_sigma_down_a_up_b(double* sigma, const double* c, const double* v, int na, int nb, int m,
                             int ka, int kb);

// The operands as the inner loops read them: the Fock matrices dense m x m, the integrals
// unpacked to the symmetric M x M matrix over orbital pairs (M = m (m + 1)/2; (pq|rs) at
// pair(p, q) M + pair(r, s), the same values as the packed array) and a table of pair indices.
class detci_sigma_operands {
public:
  detci_sigma_operands(const double* fa, const double* fb, const double* v, int m)
      : m_(m), pairs_(std::int64_t{m} * (m + 1) / 2), pair_(static_cast<std::size_t>(m) * m),
        fock_(2 * static_cast<std::size_t>(m) * m, 0.0),
        square_(static_cast<std::size_t>(pairs_ * pairs_)) {
    for (int p = 0; p < m; ++p)
      for (int q = 0; q < m; ++q) {
        const std::int64_t pq = casci_pair(p, q);
        pair_[static_cast<std::size_t>(p * m + q)] = pq;
        if (fa) fock_[static_cast<std::size_t>(p * m + q)] = fa[pq];
        if (fb) fock_[static_cast<std::size_t>((m + p) * m + q)] = fb[pq];
      }
    for (std::int64_t pq = 0; pq < pairs_; ++pq)
      for (std::int64_t rs = 0; rs <= pq; ++rs) {
        const double x = v[pq * (pq + 1) / 2 + rs];
        square_[static_cast<std::size_t>(pq * pairs_ + rs)] = x;
        square_[static_cast<std::size_t>(rs * pairs_ + pq)] = x;
      }
  }
  double fock(int spin, int p, int q) const {
    return fock_[static_cast<std::size_t>((spin * m_ + p) * m_ + q)];
  }
  // The index of the orbital pair (p, q) and the integral of two pair indices.
  std::int64_t pair(int p, int q) const { return pair_[static_cast<std::size_t>(p * m_ + q)]; }
  double eri_pairs(std::int64_t pq, std::int64_t rs) const {
    return square_[static_cast<std::size_t>(pq * pairs_ + rs)];
  }
  double eri(int p, int q, int r, int s) const { return eri_pairs(pair(p, q), pair(r, s)); }

private:
  int m_;
  std::int64_t pairs_;
  std::vector<std::int64_t> pair_;
  std::vector<double> fock_;
  std::vector<double> square_;
};

// The kernels by name, for the local form below.
enum class detci_kernel {
  diag,
  down_a,
  down_b,
  up_a,
  up_b,
  down_aa,
  down_ab,
  down_bb,
  up_aa,
  up_ab,
  up_bb,
  up_a_down_b,
  down_a_up_b
};

// The local form of the thirteen kernels for a product assembled over whole vectors held on
// every node (the reference of the string-driven product of detci_sigma_strings.h): no messages;
// the kernel named at the levels the collective kernel takes adds into this node's sigma (the
// target block) from c (the source block) the couplings of its share of the walked block: the
// elements in pieces of 64, the pieces numbered on from `counter`, those whose number mod nodes is
// node. Returns the counter after the block's pieces, to be passed to the next call so that every
// node's share is even.
std::int64_t detci_sigma_local(double* sigma, const double* c, const detci_sigma_operands& g,
                               detci_kernel kernel, int na, int nb, int m, int ka, int kb,
                               std::int64_t counter, int nodes, int node);

} // namespace molvane
