// The small record operations from which the Hartree-Fock drivers assemble their iterations.
//
// Every operation takes record names and sizes. Matrices are records of doubles: packed
// symmetric (n(n+1)/2, lower triangle by rows) for Fock, density, overlap and energy-weighted
// matrices; dense column-major n x n for orbitals (orbital k at k n .. k n + n - 1), occupied
// first; orbital energies n doubles. Open shells have na >= nb; in the restricted open-shell
// form orbitals 0..nb-1 are doubly occupied, nb..na-1 singly, the rest virtual.
//
// Rotation vectors (gradients, denominators, steps) hold pairs (from-orbital k, to-orbital a),
// to-orbital fastest, block by block: separate spins the alpha block na x (n - na), then the
// beta block nb x (n - nb) (closed shell: the alpha block only); restricted open shell the
// blocks closed -> open nb x (na - nb), closed -> virtual nb x (n - na), open -> virtual
// (na - nb) x (n - na). Length m = scf_rotation_length(...).
//
// Quasi-Newton history (scf_bfgs_step), vectors of length m: gradient record of 3 slots (0 the
// current gradient, written by the caller; 1 the previous gradient; 2 the previous
// preconditioned direction), history record (slot 0 the diagonal preconditioner, then the
// pairs (u_k, v_k) in slots 2k + 1, 2k + 2), step record (the last step).
//
// Node-0 operations read their operands on node 0, compute there and write the result there;
// the other nodes return at once. Collective operations (every node calls them in the same
// order) contain a distributed multiply, eigen-solver or orthonormalisation; their record
// traffic is still node 0's. Results every node needs are broadcast by the caller.
//
// Exchange matrices carry their sign (-K), so every Fock matrix is H + J + (exchange record).
//
// Tests: tests/scf/test_scf_hf.cpp (Fock energy closed, open, scaled, with a spin potential;
// denominators and their shift; BFGS step clipping, skipped pairs and the secant condition;
// canonicalisation with an empty block; rotation gradient and weighted density of every spin
// case; outer update and its refused count; split orthonormalisation; MO block, DIIS error
// vector, open-shell Fock and DIIS diagonalisation), on 1 and 3 processes. The Hartree-Fock
// runs of the same file use the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace molvane {

// Length of the rotation vector: na (n - na) + nb (n - nb), or na (n - na) + nb (na - nb) for
// the restricted open shell (restricted_open != 0). A closed shell passes nb = 0.
std::int64_t scf_rotation_length(int n, int na, int nb, int restricted_open);

// One block of the rotation vector: the pairs (from k, to a) of the from-orbitals [from, from +
// nfrom) and the to-orbitals [to, to + nto), element k nto + a; spin 0 rotates Ca, spin 1 Cb.
struct scf_pair_block {
  int from = 0, nfrom = 0, to = 0, nto = 0, spin = 0;
  std::int64_t size() const { return std::int64_t{nfrom} * nto; }
};
// The blocks of the rotation vector in its order, the first ncore orbitals left out: restricted
// open shell closed -> open, closed -> virtual, open -> virtual (all spin 0); otherwise the alpha
// block, then the beta block when nb > 0.
struct scf_rotation_layout {
  scf_pair_block block[3];
  int count = 0;
};
scf_rotation_layout scf_rotation_blocks(int n, int ncore, int na, int nb, int restricted_open);

// Collective, timer "Orthogonalization": the n vectors of `vectors` orthonormalised in order in
// the packed metric (classical Gram-Schmidt of linalg/ortho.h), written back.
void scf_orthonormalize(std::string_view metric, std::string_view vectors, int n);
// Collective: vectors 0..k-1 from `first` and k..n-1 from `second` (element offset n k)
// orthonormalised in order; all n written to `second`.
void scf_orthonormalize_split(std::string_view metric, std::string_view first,
                              std::string_view second, int n, int k);

// Node 0: differences d = e_a - e_i over the rotation vector (restricted open shell from the
// alpha energies alone; otherwise alpha pairs then, when nb > 0 and eb is not empty, beta
// pairs); shift = max(0, gap - min d); writes 1 / (d + shift) at element offset slot m. No
// denominator exceeds 1 / gap.
void scf_denominators(std::string_view out, std::string_view ea, std::string_view eb, double gap,
                      int n, int na, int nb, int restricted_open, int slot);

// Collective: D = Q_k Q_k^T over the first k columns (packed); with a difference record also
// D - D_old (D_old the record's content before) written to it.
void scf_density(std::string_view D, std::string_view difference, std::string_view orbitals, int n,
                 int k);

// Calling node: z[zo..zo+n) = a x[xo..) + b y[yo..); a = 0 skips x, b = 0 skips y.
void record_lincomb(std::string_view z, std::string_view x, std::string_view y, double a, double b,
                    std::int64_t z_offset, std::int64_t x_offset, std::int64_t y_offset,
                    std::int64_t n);

// The records of scf_fock_energy. V (spin potential) and D (total density) may be empty.
struct scf_fock_records {
  std::string_view H, V, J, Ka, Kb, Fa, Fb, Da, Db, D;
};
// Energies: nuclear is input, the rest output (total = one + nuclear + coulomb + exchange).
struct scf_energy_terms {
  double total = 0, one_electron = 0, coulomb = 0, exchange = 0, nuclear = 0;
};

// Node 0. With Db = Da, Kb = Ka in the closed form (closed != 0):
//   (exchange scale s given) Ka, Kb *= s;
//   E_one = tr(H Da) + tr(H Db), E_J = (tr(J Da) + tr(J Db)) / 2, E_K = (tr(Ka Da) + tr(Kb Db))/2
//   (closed: 2 tr(H Da), tr(J Da), tr(Ka Da));
//   the J record is overwritten by H + J; Fa = H + J + Ka, Fb = H + J + Kb (open form only);
//   open form with V: E_one += (tr(V Da) - tr(V Db)) / 2, Fa += V / 2, Fb -= V / 2;
//   D (when named) = Da + Db (closed: 2 Da);
//   with s given the previous content of Fa (Fb) is added, so a potential written there
//   beforehand stays; without s the records are overwritten.
void scf_fock_energy(const scf_fock_records& records, scf_energy_terms& energy,
                     std::optional<double> exchange_scale, int n, int closed);

// The records of one quasi-Newton pass (scf_quasi_newton_pass).
struct scf_newton_records {
  std::string_view Fa, Fb, Ca, Cb, ea, eb, G, X, Z;
};
// Collective: the orbital part of one pass of the Hartree-Fock-type SCFs after the Fock build.
// With `canonical` (the first and the last pass) the orbitals are canonicalised within the
// occupied (closed, open) and virtual blocks, the denominators written with the smallest gap
// 0.25 and the BFGS history restarted (pairs := 0). Then the rotation gradient into G, whose
// largest element is returned on every node, and the BFGS step into X (a new pair when
// `update`), its largest element limited to `step`, which returns the largest element taken.
double scf_quasi_newton_pass(const scf_newton_records& r, int n, int na, int nb, int restrict,
                             bool canonical, bool update, int& pairs, double& step);

// Collective: the gate before derivatives of an SCF whose largest orbital gradient is gmax
// (the same on every node). A gradient (derivative 1) needs gmax <= 1e-3, a Hessian (2)
// gmax <= 1e-5, and a NaN never passes: otherwise " SCF is far from convergence" and every node
// stops. Derivatives of an SCF that did not converge get one line saying so.
void scf_check_for_derivatives(double gmax, bool converged, int derivative);

// Collective: G(k -> a) = c_a^T F c_k per block (restricted open shell from Ca: closed ->
// virtual (1/2) c_a^T (Fa + Fb) c_k, open -> virtual with Fa, closed -> open with Fb; na = nb
// gives twice that closed -> virtual block, i.e. the closed shell's c_a^T Fa c_i). Separate
// spins: restricted_open = 0 (nb = 0 skips the beta block).
// Returns the largest absolute element (node 0; 0 elsewhere).
double scf_rotation_gradient(std::string_view G, std::string_view Fa, std::string_view Fb,
                             std::string_view Ca, std::string_view Cb, int n, int na, int nb,
                             int restricted_open);

// Collective: W = -sum_spin Q_o (Q_o^T F Q_o) Q_o^T (packed); with same_orbitals and na = nb
// the alpha term counts twice; with same_orbitals and na > nb the beta term takes the first nb
// alpha orbitals and Fb.
void scf_energy_weighted_density(std::string_view W, std::string_view Fa, std::string_view Fb,
                                 std::string_view Ca, std::string_view Cb, int n, int na, int nb,
                                 int same_orbitals);

// Collective: plane rotations by the angles of `step` (x per pair (k, a): c_a := cos x c_a -
// sin x c_k, c_k := cos x c_k + sin x c_a), orbitals 0..ncore-1 untouched, occupied ncore ..
// ncore + na - 1. Separate spins: alpha block to Ca, beta block (nb > 0) to Cb; restricted
// open shell: closed <-> open, closed <-> virtual, open <-> virtual on Ca.
void scf_rotate_orbitals(std::string_view step, std::string_view Ca, std::string_view Cb, int n,
                         int ncore, int na, int nb, int restricted_open);

// h += (u.g + v.g) u + (u.g) v: one pair's term of H g (m elements).
void scf_bfgs_add_pair(double* h, const double* u, const double* v, const double* g,
                       std::int64_t m);

// Node 0: h = H g for the inverse Hessian in product form H = D + sum_k (u u^T + u v^T + v u^T),
// kept in `history` as slots of m doubles: D in slot 0, the pair k (u, v) in slots 2k + 1 and
// 2k + 2, `pairs` pairs.
void scf_bfgs_apply(std::string_view history, const double* g, int pairs, std::int64_t m,
                    double* h);

// Node 0, inverse-Hessian BFGS in product form: h = H g with H = D + sum_k (u u^T + u v^T +
// v u^T); with `update` a new pair from y = g - g_prev, z = h - h_prev, s = step: r = (z.y -
// s.y) / (s.y)^2; r > 0 stores u = sqrt(r) s, v = -z / (s.y sqrt(r)) and counts it, otherwise
// nothing is stored. Slots 1 and 2 of `gradient` := g, h; step = -h, scaled down so that its
// largest element is max_element when above it; otherwise max_element returns the largest
// element. count is caller-owned (reset it to restart the history).
void scf_bfgs_step(std::string_view step, std::string_view gradient, std::string_view history,
                   double& max_element, int& count, std::int64_t m, bool update);

// Node 0: out (n x k) = P (packed n) Q (n x k), serial multiply.
void scf_packed_times_block(std::string_view P, std::string_view Q, std::string_view out, int n,
                            int k);
// Node 0: out[n .. 3n) = x[0..n) followed by y[0..n).
void scf_join_vectors(std::string_view x, std::string_view y, std::string_view out, std::int64_t n);
// Node 0: alpha = v[0..n), beta = v[n..2n) (k = 2) or alpha (k = 1); then v[0..n) := alpha +
// beta.
void scf_split_spin_vector(std::string_view alpha, std::string_view beta, std::string_view v,
                           std::int64_t n, int k);
// Node 0: P = P0 - x x^T (count 1) or P0 - (x y^T + y x^T) / 2 (count 2), x, y the n-vectors
// of `vectors` (y at offset n); P0 the record's content with `keep`, else 0. Any other count
// stops the run with a message naming it.
void scf_outer_update(std::string_view P, std::string_view vectors, int n, int count, int keep);

// Collective: Y = A Q, Z = Q^T X (lower triangle taken as symmetric), X' = X - Y Z / 2;
// out = X' Y^T + Y X'^T (packed). A packed n, X and Q n x k.
void scf_exchange_from_half(std::string_view out, std::string_view A, std::string_view X,
                            std::string_view Q, int n, int k);

// Collective, timer "Diagonalization": F = Fa, or (Fa + Fb) / 2 when Fb is named and differs;
// the orbitals fall into blocks of k, l, n - k - l columns; each non-empty block is rotated to
// the eigenvectors of Q_b^T F Q_b (ascending). Writes the orbitals and the n energies; with a
// spin-difference record also diag(Q^T (Fa - Fb) Q) / 2.
void scf_canonicalize(std::string_view Fa, std::string_view Fb, std::string_view orbitals,
                      std::string_view energies, std::string_view spin_difference, int n, int k,
                      int l);

// Collective: out = Q_s P_ss Q_s^T (packed n) for the diagonal block s = [first, first + size)
// of the packed MO-basis matrix P (order n) and the matching columns of the orbitals.
void scf_mo_block_to_ao(std::string_view out, std::string_view P, std::string_view orbitals, int n,
                        int first, int size);

// Collective (weights used on node 0): F = sum_i c_i F_i over the `count` slots of the Fock
// history (slot i at element offset i n(n+1)/2) with c_i != 0; V, e the eigenpairs of Q^T F Q,
// V ordered so that eigenvector j stays with old orbital j (largest |component j|), then the
// first k, the next l and the rest each sorted by ascending energy; Q := Q V. Writes Q and e.
void scf_diis_diagonalize(std::string_view fock_history, std::string_view orbitals,
                          std::string_view energies, std::span<const double> weights, int k, int l,
                          int n, int count);

// Collective: with Q the n x n orbitals and Q_o the first k columns of `occupied`: P = Q^T F Q_o,
// R = Q^T S Q_o, E = P R^T - R P^T (the commutator F D S - S D F in the orbital basis), its
// lower triangle (packed) written to slot `slot` of the error history; overlaps[i] (node 0) =
// the dot product of slot i with E for i < count (slot `slot` included when below count).
void scf_diis_error(std::string_view error_history, std::string_view S, std::string_view F,
                    std::string_view occupied, std::string_view orbitals,
                    std::span<double> overlaps, int k, int n, int slot, int count);

// Collective: the effective restricted open-shell Fock matrix. Blocks of k closed, l open and
// n - k - l virtual orbitals; F_MO = Q^T (Fa + Fb) Q / 2 with its open x closed block replaced by
// Q_open^T Fb Q_closed and its virtual x open block by Q_virt^T Fa Q_open (and the transposed
// blocks with them); out = (S Q) F_MO (S Q)^T, packed, so that Q^T out Q = F_MO for S-orthonormal
// orbitals.
void scf_rohf_fock(std::string_view out, std::string_view Fa, std::string_view Fb,
                   std::string_view S, std::string_view orbitals, int k, int l, int n);

} // namespace molvane
