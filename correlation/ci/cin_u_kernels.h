// Open-shell truncated CI, UCI(n): the product sigma = (H - E_ref) c over the determinants
// reached from one reference determinant by at most n excitations, alpha and beta orbitals
// different, applied block by block from the Fock matrices and the plain (not antisymmetrised)
// integrals of both spins, without storing H.
//
// Orbitals: Noa (Nob) alpha (beta) occupied and Nva (Nvb) virtual orbitals, frozen core removed
// and Noa + Nva = Nob + Nvb. Inside the operator arrays the occupied orbitals come first, a
// virtual a (A) stands at Noa + a (Nob + A). pk(p, q) = max(max + 1)/2 + min.
//   fock_alpha, fock_beta   packed symmetric Fock matrices of the reference determinant,
//       F(p,q) = h(p,q) + sum_j [(pq|jj) - (pj|jq)] + sum_J (pq|JJ) over the occupied orbitals
//   eri_aa, eri_bb          packed symmetric over pk pairs: (pk(p,q), pk(r,s)) = (pq|rs)
//   eri_ab                  [pk(R,S)][pk(p,q)] = (pq|RS), alpha pair fastest
//
// Determinants: holes Ha, Hb (occupied orbitals emptied) and particles Pa, Pb (virtual
// orbitals filled), each an ascending string ranked by the string address table
// (correlation/ci/detci_strings.h); the state is
//   (a+_{Pa[0]} a_{Ha[0]}) (a+_{Pa[1]} a_{Ha[1]}) ... (a+_{Pb[0]} a_{Hb[0]}) ... |ref>.
// Vector: the layout of the excitation-class CI vector (correlation/detci/detci_layout.h,
// count_strings_by_level(Noa, Nob, Noa + Nva, n)): blocks (ka, kb) by total level, then by kb;
// inside a block (rank(Hb) C(Noa,ka) + rank(Ha)) C(Nva,ka) C(Nvb,kb) + rank(Pb) C(Nva,ka) +
// rank(Pa), every offset and index 64-bit.
//
// Convention of every kernel: adds into its sigma block (never clears), reads its c block (the
// addresses of the blocks' first elements), prints nothing; the integer arguments are Noa, Nob,
// Nva, Nvb, ka, kb, where (ka, kb) are the levels of the higher block for the level-changing
// kernels (sigma's for up, c's for down), of the c block for the alpha-for-beta pair and the
// common levels otherwise. A kernel does nothing when ka > Noa, ka > Nva, kb > Nob or kb > Nvb,
// or when the lower block would have a negative level. Each call takes one block from the
// memory pool (the address table and the lists of string edits; the update kernel a block of
// orbital energies before it) and releases it before returning. No integral is screened,
// copied or antisymmetrised in advance; an integral is read once per combination of string
// edits and applied to the whole run of elements that differ only in the strings a term keeps.
//
//   one-body, sigma (ka-1,kb) <-> (ka,kb):  cin_u_alpha_one_body_term (down), cin_u_alpha_up1_fov
//       (up), element (-1)^(pos(i) + pos(a)) F^a(a,i); beta mirror cin_u_beta_one_body_term,
//       cin_u_beta_up1_fov
//   same block: cin_u_oo_term (-F(j,k) hole rotations, diagonal -sum F(j,j)), cin_u_vv_term
//       (+F(b,c) particle rotations), cin_u_oooo_term, cin_u_vvvv_term, cin_u_ring_term
//   one level, alpha (ka-1,kb) <-> (ka,kb): cin_u_alpha_{down,up}1_{ooov,ovvv} (eri_aa, eri_ab);
//       beta (ka,kb-1) <-> (ka,kb): cin_u_beta_{down,up}1_{ooov,ovvv} (eri_bb, eri_ab)
//   two levels: cin_u_alpha_alpha_{down,up}2 (ka-2,kb), cin_u_alpha_beta_{down,up}2 (ka-1,kb-1),
//       cin_u_beta_beta_{down,up}2 (ka,kb-2)
//   alpha for beta: cin_u_alpha_up_beta_down: c (ka,kb) -> sigma (ka+1,kb-1);
//       cin_u_alpha_down_beta_up: c (ka,kb) -> sigma (ka-1,kb+1); transposes of each other
//   Every down kernel is the transpose of its up partner.
// Taken over every coupled pair of blocks the kernels give exactly the matrix of H - E_ref.
//
// cin_u_level_denominators(x, y, fock_alpha, fock_beta, shift, ...): for block (ka, kb), x +=
//   y / (shift + sum of hole energies - sum of particle energies) (diagonal Fock elements); a
//   zero or non-finite difference stops the run naming the block and the state's strings.
//
// Exact in double precision (no screening). Tests: tests/correlation/test_cin_u_kernels.cpp
// (H - E_ref from the kernels against Slater-Condon rules over random integrals, the
// transposes, the explicit elements, full CI of OH and triplet CH2 and CI(2), CI(3) of water
// against psi4 detci, the pool).
#pragma once

namespace molvane {

void cin_u_alpha_one_body_term(double* sigma, const double* fock_alpha, const double* c, int Noa,
                               int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_alpha_up1_fov(double* sigma, const double* fock_alpha, const double* c, int Noa, int Nob,
                         int Nva, int Nvb, int ka, int kb);
void cin_u_beta_one_body_term(double* sigma, const double* fock_beta, const double* c, int Noa,
                              int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_beta_up1_fov(double* sigma, const double* fock_beta, const double* c, int Noa, int Nob,
                        int Nva, int Nvb, int ka, int kb);
void cin_u_oo_term(double* sigma, const double* fock_alpha, const double* fock_beta,
                   const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_vv_term(double* sigma, const double* fock_alpha, const double* fock_beta,
                   const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_level_denominators(double* x, const double* y, const double* fock_alpha,
                              const double* fock_beta, double shift, int Noa, int Nob, int Nva,
                              int Nvb, int ka, int kb);

void cin_u_alpha_down1_ooov(double* sigma, const double* eri_aa, const double* eri_ab,
                            const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_alpha_up1_ooov(double* sigma, const double* eri_aa, const double* eri_ab,
                          const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_alpha_down1_ovvv(double* sigma, const double* eri_aa, const double* eri_ab,
                            const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_alpha_up1_ovvv(double* sigma, const double* eri_aa, const double* eri_ab,
                          const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_beta_down1_ooov(double* sigma, const double* eri_bb, const double* eri_ab,
                           const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_beta_up1_ooov(double* sigma, const double* eri_bb, const double* eri_ab, const double* c,
                         int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_beta_down1_ovvv(double* sigma, const double* eri_bb, const double* eri_ab,
                           const double* c, int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_beta_up1_ovvv(double* sigma, const double* eri_bb, const double* eri_ab, const double* c,
                         int Noa, int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_alpha_alpha_down2(double* sigma, const double* eri_aa, const double* c, int Noa, int Nob,
                             int Nva, int Nvb, int ka, int kb);
void cin_u_alpha_alpha_up2(double* sigma, const double* eri_aa, const double* c, int Noa, int Nob,
                           int Nva, int Nvb, int ka, int kb);
void cin_u_alpha_beta_down2(double* sigma, const double* eri_ab, const double* c, int Noa, int Nob,
                            int Nva, int Nvb, int ka, int kb);
void cin_u_alpha_beta_up2(double* sigma, const double* eri_ab, const double* c, int Noa, int Nob,
                          int Nva, int Nvb, int ka, int kb);
void cin_u_beta_beta_down2(double* sigma, const double* eri_bb, const double* c, int Noa, int Nob,
                           int Nva, int Nvb, int ka, int kb);
void cin_u_beta_beta_up2(double* sigma, const double* eri_bb, const double* c, int Noa, int Nob,
                         int Nva, int Nvb, int ka, int kb);

void cin_u_oooo_term(double* sigma, const double* eri_aa, const double* eri_bb,
                     const double* eri_ab, const double* c, int Noa, int Nob, int Nva, int Nvb,
                     int ka, int kb);
void cin_u_vvvv_term(double* sigma, const double* eri_aa, const double* eri_bb,
                     const double* eri_ab, const double* c, int Noa, int Nob, int Nva, int Nvb,
                     int ka, int kb);
void cin_u_ring_term(double* sigma, const double* eri_aa, const double* eri_bb,
                     const double* eri_ab, const double* c, int Noa, int Nob, int Nva, int Nvb,
                     int ka, int kb);
void cin_u_alpha_up_beta_down(double* sigma, const double* eri_ab, const double* c, int Noa,
                              int Nob, int Nva, int Nvb, int ka, int kb);
void cin_u_alpha_down_beta_up(double* sigma, const double* eri_ab, const double* c, int Noa,
                              int Nob, int Nva, int Nvb, int ka, int kb);

} // namespace molvane
