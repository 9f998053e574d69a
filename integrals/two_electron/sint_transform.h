// The AO-to-MO transformation of the stored two-electron integral record (eri_record.h) for the
// correlated methods, and the back-transformation of a half-transformed two-particle density into
// that record.
//
// Notation: n functions, P = n(n+1)/2, ns shells, the packed pair index mu(mu+1)/2 + nu for
// mu >= nu. The MO record holds one column of n doubles per MO, MO m at m n 8 bytes; the
// routines use the MOs first .. first + count - 1, j = 0 .. count - 1 counting them. MO j belongs
// to node j mod nodes at local slot j div nodes; a node has L = (count + nodes - node - 1) div
// nodes slots (none at all is allowed: it still takes part in every sum and broadcast).
//
// Records of every node's store:
//   first quarter (sint_transform_nnnj, P n L doubles): slot u holds n blocks of P doubles,
//     block lambda the packed (mu nu|lambda j), at (u n + lambda) P 8 bytes;
//   full (n^2 count L doubles): (mu o|lambda j) = sum_nu C[nu][o] (mu nu|lambda j), element
//     (mu, lambda, o) of slot u at u n^2 count + o n^2 + lambda n + mu;
//   pair (P count L doubles): (mu nu|o j) = sum_lambda C[lambda][o] (mu nu|lambda j), element
//     (mu nu, o) of slot u at u P count + o P + pair(mu nu);
//   the half-transformed density of sint_backtransform_density has the first quarter's layout.
//
// sint_transform_nnnj(first quarter, integrals, MOs, n, first, count), collective: the MOs are
// taken in batches of mb, as many as the smallest free pool over the nodes holds (at least one),
// one pass over this node's integral record per batch (ceil(count / mb) passes): every stored
// value v = (ij|kl) at functions (e, f, g, h) adds, for every MO slot t of the batch,
//   (ij; l)[e, f, h] += v C_k[g],  (ij; k)[e, f, g] += v C_l[h],
//   (kl; j)[g, h, f] += v C_i[e],  (kl; i)[g, h, e] += v C_j[f]
// to the half-transformed layout: per shell pair Y >= Z (outer) and shell X one block of
// s_Y s_Z s_X mb values, element (y, z, x, t) at ((y s_Z + z) s_X + x) mb + t from the block's
// start (sint_pair_index_offsets times mb); diagonal shell pairs keep the full square. Every
// packed vector (.|lambda t) is extracted (a diagonal shell pair's value from its position y >= z,
// doubled), summed onto the MO's owner and written there.
// sint_transform_second(full or empty, pair or empty, first quarter, MOs, n, first, count):
// node 0 reads the count MO columns and broadcasts them (the only collective step); every node
// turns each of its slots into the requested records with serial matrix products.
// sint_backtransform_density(half density, integrals, MOs, n, first, count), collective: per
// batch every block (j div nodes, lambda) of the half density is broadcast from the MO's owner,
// scaled by 2 and put into the layout (both positions of a diagonal shell pair), and every value
// of this node's record, in place, gains the adjoint of the forward kernel,
//   sum_t C_k[g] (ij; l)[e, f, h] + C_l[h] (ij; k)[e, f, g] + C_i[e] (kl; j)[g, h, f]
//         + C_j[f] (kl; i)[g, h, e],
// in one pass per batch with buffers of at least 262,144 words. So for record values x and a
// half density y, sum over the stored values of x T+(y) = <T(x), y>, the latter summed over
// every ordered function pair mu, nu of the packed vectors (off-diagonal pairs twice). A zero
// half density leaves the record unchanged byte for byte.
// sint_lagrangian_density(half density, integrals, lagrangian, n, first, count), collective: the
// derivative of sum_j <(mu nu|lambda j), y_j> (over every ordered pair mu, nu, as above) with
// respect to the coefficients of the MOs, W(sigma, j) += sum_{mu nu lambda} (mu nu|lambda sigma)
// y_j(mu nu, lambda), added to columns first .. first + count - 1 of node 0's n x n record
// `lagrangian` (column k at k n, function fastest). Per batch the half density enters the layout
// as for the back-transformation and one read-only pass over this node's record lets
// sint_kernel_lagr add, for each of a value's four functions, the value times the layout at the
// other three into an n x mb accumulator, summed onto node 0.
// A record whose first-function table does not end at n, or whose blocks do not fit its header,
// stops with a message naming it.
//
// Tests: tests/integrals/test_sint_transform.cpp (the full and pair records against the libint2
// tensor transformed with a random orthonormal C on water/cc-pVDZ, counts not a multiple of the
// node count, mb = 1 and mb = count, one shell; the back-transformation as the adjoint, a zero
// density; the Lagrangian against the contraction with the libint2 tensor, mb = 1 and
// mb = count), on 1, 2 and 3 processes.
#pragma once

#include <cstdint>
#include <string_view>

namespace molvane {

void sint_transform_nnnj(std::string_view first_quarter, std::string_view integrals,
                         std::string_view mos, int n, int first, int count);
void sint_transform_second(std::string_view full, std::string_view pair,
                           std::string_view first_quarter, std::string_view mos, int n, int first,
                           int count);
void sint_backtransform_density(std::string_view half_density, std::string_view integrals,
                                std::string_view mos, int n, int first, int count);
void sint_lagrangian_density(std::string_view half_density, std::string_view integrals,
                             std::string_view lagrangian, int n, int first, int count);

// Pool words a pass in batches of mb MOs takes: the layout (S mb, S = the layout's size per MO),
// the coefficients (n mb) and the work area (max(P mb, n count), counted as the sum), the
// record's read buffer (`buffer_words`) and a margin for the pool's granules. A pass takes the
// largest mb whose words fit the free pool of every node, at least 1 and at most count (exposed for
// the tests, which size the pool for a given batch).
std::int64_t sint_transform_pool_words(int n, int count, std::int64_t layout_per_mo,
                                       std::int64_t buffer_words, int mb);

// The sizes of the shells and the offset table of the half-transformed layout: entry
// (Y(Y+1)/2 + Z) ns + X, for Y >= Z and X, is the start of that block per MO, entry e + 1 =
// entry e + s_Y s_Z s_X; the last entry, the size per MO, is n sum_{Y >= Z} s_Y s_Z. `offsets`
// has ns^2 (ns + 1)/2 + 1 entries.
void sint_pair_index_offsets(std::int64_t* offsets, std::int32_t* sizes, const std::int32_t* first,
                             int ns);

// Direction 0 extracts the slice (.|lambda t) of the layout into a packed vector of P doubles,
// direction 1 puts a packed vector into it (both positions of a diagonal shell pair).
void sint_transform_block(double* packed, double* layout, const std::int32_t* first,
                          const std::int64_t* offsets, int lambda, int t, int ns, int mb,
                          int direction);

// The block kernels for one stored block (i j | k l) of values v (i slowest, l fastest): C_x the
// function-major coefficient rows of shell x (mb per function), L_ijl .. L_kli the layout blocks
// (ij; l), (ij; k), (kl; j), (kl; i). The forward kernel adds to the layout, the backward one
// adds to the values.
void sint_transform_quarter_block(const double* v, const double* C_l, const double* C_k,
                                  const double* C_j, const double* C_i, double* L_ijl,
                                  double* L_ijk, double* L_klj, double* L_kli, int s_l, int s_k,
                                  int s_j, int s_i, int mb);
void sint_backtransform_quarter_block(double* v, const double* C_l, const double* C_k,
                                      const double* C_j, const double* C_i, const double* L_ijl,
                                      const double* L_ijk, const double* L_klj, const double* L_kli,
                                      int s_l, int s_k, int s_j, int s_i, int mb);
// The derivative of the forward kernel's sum against the layout in the coefficients: W_x (the
// accumulator rows of shell x, mb per function) gains v times the layout at the other three.
void sint_kernel_lagr(const double* v, const double* L_ijl, const double* L_ijk,
                      const double* L_klj, const double* L_kli, double* W_l, double* W_k,
                      double* W_j, double* W_i, int s_l, int s_k, int s_j, int s_i, int mb);

} // namespace molvane
