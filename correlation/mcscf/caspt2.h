// Multistate second-order perturbation theory on the MCSCF reference (theory CASPT2), in an
// uncontracted, determinant-diagonal form.
//
// Orbital spaces (MO order of the orbital record): Nc frozen core orbitals (never correlated),
// Nd inactive orbitals (k), No active orbitals (t, u, s, j), Nv = n - Nc - Nd - No virtual
// orbitals (a, b). Na and Nb count the alpha and beta electrons of the active orbitals; the CI
// space is the full CI of the active space (detci_solve at its largest excitation level), with
// ns states Psi_m = sum_I c_I(m) |I>.
//
// Zeroth order: the orbitals are made pseudo-canonical per space for the spin-averaged Fock
// matrix (Fa + Fb)/2 of the MCSCF densities (eigenvalues eps_p); delta_t = diag(Fa - Fb)/2 on the
// active orbitals. A determinant's zeroth-order energy is the sum of the diagonal Fock elements
// of its spin orbitals: eps_t + delta_t for an active alpha, eps_t - delta_t for an active beta,
// eps for inactive and virtual orbitals. With the inactive constant left out, an active
// occupation L has e(L), an external determinant D (active part L, inactive holes h, virtual
// particles p) has E_D = e(L) - sum_h eps + sum_p eps, and E0(m) = sum_I c_I(m)^2 e(I).
//
// First-order space: every determinant of the frozen-core space outside the CI space, taken one
// by one (no contraction). x_D(m) = <D|H|Psi_m>. For m >= l
//   H2(m, l) = (E_CI(m) + E2(vvoo)) delta_ml + sum_D x_D(m) x_D(l) / Delta_D(l)
// with Delta_D(l) = E0(l) - E_D, except: one inactive hole and one virtual particle of the same
// spin over a CI-space occupation (class o -> v) take eps_k - eps_a; two inactive holes with two
// virtual particles are left to the pair energy
//   E2(vvoo) = sum_{ij ab} (ai|bj) [2 (ai|bj) - (aj|bi)] / (eps_i + eps_j - eps_a - eps_b).
// The determinants fall into eight classes by where their holes and particles lie, each summed
// into a packed ns x ns matrix: "  o ->  v :", "  f ->  v :", "  o ->  f :", " ff -> vv :",
// " of -> vv :", " oo -> fv :", " of -> fv :", " oo -> ff :". The state energies are the
// eigenvalues of H2 (lower triangle taken as symmetric), ascending.
//
// Report (node 0): " Second Order Correlation Energy with MCSCF Reference:", "e,ea,eb:" with
// eps_p, eps_p + delta_p, eps_p - delta_p per orbital, the CI listing of detci_solve,
// "E2(vvoo) = %12.8lf", "E0:", the sub-case titles of the classes once, the intermediate class
// labels with their matrices, the eight class matrices, "H2:" with H2 and one
// " CASPT2 State %2d: Energy = %18.10lf" line per eigenvalue. With the print word PAIRS node 0
// also lists, in the order of one process, every occupation (" %4d: |alpha|beta|", 1-based,
// markers as No + 1, No + 2) and the CI determinants each class keeps against it ("       |...|"
// and the class's indices and phase). A zero or non-finite denominator
// (an intruder determinant) stops the run naming the class and the external orbitals.
//
// Tests: tests/correlation/test_caspt2.cpp (H2, the class matrices, E2(vvoo) and E0 against a
// determinant-by-determinant reference over the whole external space of water/STO-3G and
// LiH/6-31G, one and two states; the table counts; 1, 2 and 3 processes),
// tests/e2e/test_caspt2.py (the report on 1, 2 and 3 processes; the MP2 limit against psi4).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace molvane {

struct caspt2_space {
  int n = 0, nc = 0, nd = 0, no = 0, na = 0, nb = 0;
  int nv() const { return n - nc - nd - no; }
};

struct caspt2_records {
  std::string_view one_electron, integrals, orbitals, orbital_energies;
  std::string_view da, db, d, fa, fb;
};

// One occupation table: `count` rows of the full (untruncated) CI space of (na, nb) electrons in
// no orbitals, in the order of the excitation-class CI vector; each row the na alpha orbitals,
// then the nb beta orbitals (active indices, unsorted as the vector's convention writes them).
struct ci_occupation_rows {
  int na = 0, nb = 0;
  std::int64_t count = 0;
  std::vector<int> lists; // count (na + nb) integers
};

// Collective (node 0 builds the table, every node receives it): the table of (na, nb) electrons
// in `no` orbitals at excitation level `level` (below 0: the largest). A space with na or nb
// below 0 or above no is empty (count 0).
ci_occupation_rows ci_occupation_table(int na, int nb, int no, int level);

// The integrals of the second-order terms over the correlated orbitals (inactive, active,
// virtual; index q = 0 .. n - Nc - 1 counting from the first inactive orbital). The second index
// of every integral the classes read is inactive or active, so only q < mq = Nd + No is held.
struct caspt2_blocks {
  int m = 0;              // n - Nc
  int mq = 0;             // Nd + No
  std::vector<int> rows;  // the active j of each row: 0 .. No - 1 (every node holds all)
  std::vector<double> g;  // row u: (p q|r j) at (u m + r) mq m + q m + p
  std::vector<double> fc; // the inactive Fock matrix c_p^T Fc c_q, m x m (every node)
  double v(int u, int p, int q, int r) const {
    return g[((static_cast<std::size_t>(u) * m + r) * mq + q) * m + p];
  }
};

// Collective: the blocks from the first-quarter record of the active orbitals (its rows dealt
// by active index), the orbital record and the packed inactive Fock record (node 0's). Each
// node transforms its rows and every row is broadcast from its owner (No m^2 mq doubles a
// node).
caspt2_blocks caspt2_integral_blocks(std::string_view active_rows, std::string_view fock,
                                     std::string_view orbitals, const caspt2_space& s);

// Collective: E2(vvoo) from the first-quarter record of the inactive orbitals, the orbital
// record and the orbital energies (of the record's orbitals 0 .. n - 1); the value on every
// node.
double caspt2_pair_energy(std::string_view inactive_rows, std::string_view orbitals,
                          std::span<const double> eps, const caspt2_space& s);

struct caspt2_second_order_result {
  std::vector<double> e0;                   // E0(m)
  std::vector<std::vector<double>> classes; // eight packed matrices, in the printed order
  std::vector<double> h2;                   // packed ns x ns
};

// Collective: the effective Hamiltonian from the blocks, eps (n - Nc values, from the first
// inactive orbital), delta (No values), the CI vectors (ns x NT, state m at m NT) and rows of the
// full CI space (`ci`), and e2arr(m) = E_CI(m) + E2(vvoo); prints "E0:", the classes and "H2:".
// The inputs matter on every node; the result on every node.
caspt2_second_order_result
caspt2_second_order(const caspt2_blocks& blocks, std::span<const double> eps,
                    std::span<const double> delta, std::span<const double> vectors,
                    const ci_occupation_rows& ci, std::span<const double> e2arr,
                    const caspt2_space& s, int ns);

struct caspt2_result {
  std::vector<double> e_ci;      // E_CI(m)
  double e2_vvoo = 0;            //
  caspt2_second_order_result pt; //
  std::vector<double> energies;  // eigenvalues of H2, ascending
};

// Collective. Runs after the MCSCF reference, which left its orbitals in `orbitals` and its
// densities in da, db; leaves the pseudo-canonical orbitals there, eps in the orbital-energy
// record, the Fock matrices of the reference densities in fa, fb and da + db in d. The CI
// solver converges to `threshold`; weights (ns doubles, node 0) weigh its densities.
caspt2_result caspt2_run(const caspt2_records& r, double nuclear, std::span<const double> weights,
                         const caspt2_space& s, int ns, double threshold);

} // namespace molvane
