// The four-component test SCF (scf/rel_test_scf.h).
#include "scf/rel_test_scf.h"

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/diis.h"
#include "scf/rel_dirac_dft.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr std::string_view main_timer = "Four-Component Test SCF";
constexpr std::string_view diagonalization_timer = "Diagonalization";
constexpr std::string_view reported_timers[] = {"One-Electron Integrals", "Coulomb-type Integrals",
                                                "Numerical Integration",  diagonalization_timer,
                                                "Matrix Multiply",        main_timer};

// Every integral of the test SCF is taken without screening.
constexpr double integral_threshold = 1e-20;

// The sign of the V4 (sigma_y) coupling: (F psi)_3 += sign V4 psi_1, (F psi)_1 -= sign V4 psi_3,
// H(beta p, alpha q) += sign W4(p, q), and the density P4 = sign (R3 R1' - R1 R3' + I3 I1' -
// I1 I3'), its derivative (2 Re psi_1^H (-sign V4) psi_3 = sum P4 V4). With V2, V3, V4 a quarter
// of the z, x, y components of <grad mu x V grad nu>, the small-small block of (sigma.p) V
// (sigma.p) / 4 is V1 + i sigma.(V3, V4, V2); the coefficients here are its complex conjugates
// (the alpha block V1 - i V2, shared by every step), whose beta-alpha block is -i V3 - V4: the
// sign is -1. With +1 the spin-orbit coupling has the opposite sign (argon's 2p3/2 below 2p1/2).
constexpr double v4_sign = -1.0;

// Node 0: count doubles of a record from element `first`.
void read_doubles(std::string_view name, i64 first, double* out, i64 count) {
  // Away from node 0 the buffer keeps its contents, which for the vectors of this file means
  // zeros.
  if (mp_master() && count > 0) dic_read(name, 8 * first, out, 8 * count);
}
void write_doubles(std::string_view name, i64 first, const double* in, i64 count) {
  if (mp_master() && count > 0) dic_write(name, 8 * first, in, 8 * count);
}

// C := alpha A B + beta C (collective).
void mm(const double* A, const double* B, double* C, int n, int k, int m, storage_mode ma,
        storage_mode mb, storage_mode mc, double alpha, double beta) {
  // C is n x m and k is the length summed over, both counted after any transposition. With beta =
  // 0 the product overwrites C, with beta = 1 it is added.
  mat_mult(A, B, C, n, k, m, ma, mb, mc, alpha, beta);
}

// Value (p, q) of a packed antisymmetric matrix (mode 2).
double antisymmetric_at(const double* W, int p, int q) {
  // A slot holds the element above the diagonal. A value w in slot (2, 0) is returned as w for (0,
  // 2) and as -w for (2, 0); the diagonal is zero without a look at the storage.
  if (p == q) return 0.0;
  return p < q ? W[packed_slot(q, p)] : -W[packed_slot(p, q)];
}

// Element (r, c) of a packed Hermitian matrix set to z.
void hermitian_set(cdouble* H, int r, int c, cdouble z) {
  // A slot holds the element above the diagonal here too, so a value given below it is conjugated:
  // 1 + 2i for (2, 0) is stored as 1 - 2i, the element (0, 2).
  if (r <= c)
    H[packed_slot(c, r)] = z;
  else
    H[packed_slot(r, c)] = std::conj(z);
}

// Node 0: the first `count` spinors of `test.C` split into the eight real N x count parts
// R0, I0, R1, I1, R2, I2, R3, I3 (part 2k + 1 the imaginary part of block k).
void read_spinor_parts(int n, int count, double* parts) {
  // A spinor is a column of 4N complex numbers of 16 bytes, block after block. With N = 3 and
  // count = 2, element 0 of block 2 in spinor 1 is C[18]; its real part goes to parts[27] and its
  // imaginary part to parts[33].
  if (!mp_master() || count == 0) return;
  const i64 len = 4 * i64{n}, block = i64{n} * count;
  std::vector<cdouble> C(len * count);
  dic_read(rel_test_rec::spinors, 0, C.data(), 16 * len * count);
  for (int j = 0; j < count; ++j)
    for (int k = 0; k < 4; ++k)
      for (int r = 0; r < n; ++r) {
        const cdouble z = C[j * len + i64{k} * n + r];
        parts[2 * k * block + i64{j} * n + r] = z.real();
        parts[(2 * k + 1) * block + i64{j} * n + r] = z.imag();
      }
}

// Canonical orthonormaliser of the packed metric S (consumed): U diag(|s|^(-1/2)) (collective).
void canonical_orthonormalizer(double* S, double* X, int n) {
  // Since U' S U = diag(s), dividing column k by sqrt(s_k) gives X' S X = 1: for s = 4 the factor
  // is 0.5 and 0.5 x 4 x 0.5 = 1. No column is dropped, and the fixed sizes 2N and 4N of the later
  // matrices count on that.
  std::vector<double> s(n);
  eigen(S, X, s.data(), n);
  if (mp_master())
    for (int k = 0; k < n; ++k) vec_scale(X + i64{k} * n, 1.0 / std::sqrt(std::fabs(s[k])), n);
}

// The settings the steps read on node 0 and share.
struct sizes {
  int n = 0, nel = 0, nf = 0;
};

} // namespace

std::int64_t rel_test_error_length(int n) {
  // Eight real parts give 8 antisymmetric diagonal blocks, kept packed, and 8 x 7 / 2 = 28 full
  // blocks for the pairs of different parts. For N = 3 this is 8 x 6 + 28 x 9 = 300. It has to
  // match the pair list in rel_test_error_vector.
  return 8 * packed_size(n) + 28 * i64{n} * n;
}

// Builds the matrix over (alpha, beta) copies of the n2 spin-free solutions. The beta block is the
// conjugate of the alpha block and the beta-alpha block is antisymmetric; this is the form that
// time reversal gives, so the eigenvalues come in equal pairs. Changing a sign in one block alone
// can split them.
void rel_test_spinor_matrix(cdouble* H, const double* eps, const double* W2, const double* W3,
                            const double* W4, int n2) {
  const cdouble i(0.0, 1.0);
  for (int p = 0; p < n2; ++p) {
    for (int q = 0; q < n2; ++q) {
      const double w2 = antisymmetric_at(W2, p, q);
      if (q <= p) {
        hermitian_set(H, p, q, p == q ? cdouble(eps[p]) : -i * w2);
        hermitian_set(H, n2 + p, n2 + q, p == q ? cdouble(eps[p]) : i * w2);
      }
      // Set for all p and q, unlike the blocks above: this block lies wholly below the diagonal,
      // so none of its elements follows from another through the Hermitian storage.
      hermitian_set(H, n2 + p, q,
                    v4_sign * antisymmetric_at(W4, p, q) - i * antisymmetric_at(W3, p, q));
    }
  }
}

// Sums the five real density matrices of the first `nel` spinors, which rel_test_diagonalize has
// put in order with the lowest electronic levels in front. P0 and P1 are the large and small
// charge densities, P2 to P4 the partners of the spin-orbit matrices V2 to V4. With no electrons,
// zeros are written.
void rel_test_density(int nel, int n) {
  const i64 nn = packed_size(n), block = i64{n} * nel;
  std::vector<double> parts(8 * block), P(5 * nn, 0.0);
  read_spinor_parts(n, nel, parts.data());
  if (nel > 0) {
    const double* R[4];
    const double* I[4];
    for (int k = 0; k < 4; ++k) R[k] = parts.data() + 2 * k * block, I[k] = R[k] + block;
    // One term sign * A B' into P_k (the first term of each sum overwrites).
    struct term {
      int k;
      const double* a;
      const double* b;
      double sign;
    };
    // Each spinor holds one electron, hence no factor 2. P2 to P4 are antisymmetric through pairs
    // of terms, such as R1 I1' - I1 R1'. Entries with the same k must stay adjacent: a change of k
    // restarts the sum, and a later stray entry would erase it.
    const term terms[] = {
        {0, R[0], R[0], 1},       {0, I[0], I[0], 1},       {0, R[2], R[2], 1},
        {0, I[2], I[2], 1},       {1, R[1], R[1], 1},       {1, I[1], I[1], 1},
        {1, R[3], R[3], 1},       {1, I[3], I[3], 1},       {2, R[1], I[1], 1},
        {2, I[1], R[1], -1},      {2, R[3], I[3], -1},      {2, I[3], R[3], 1},
        {3, R[1], I[3], 1},       {3, I[1], R[3], -1},      {3, I[3], R[1], -1},
        {3, R[3], I[1], 1},       {4, R[3], R[1], v4_sign}, {4, R[1], R[3], -v4_sign},
        {4, I[3], I[1], v4_sign}, {4, I[1], I[3], -v4_sign}};
    int previous = -1;
    for (const term& t : terms) {
      const storage_mode mode = t.k < 2 ? mode_packed : mode_antisymmetric;
      mm(t.a, t.b, P.data() + t.k * nn, n, nel, n, mode_dense, mode_transposed, mode, t.sign,
         t.k == previous ? 1.0 : 0.0);
      previous = t.k;
    }
  }
  write_doubles(rel_test_rec::density, 0, P.data(), 5 * nn);
}

// Writes the metrics, the coupling and the five potential matrices to the records. Without
// `iterate` the fit vector f is the stored `fit_fa`; with it, f is computed from the density
// record, which rel_test_density must have written, using the fit factor, grid and weights already
// in the records.
void rel_test_potential(bool iterate) {
  const bool master = mp_master();
  sizes s;
  if (master) s.n = dic_get(rec::nbasis), s.nf = dic_get(rec::nfit);
  mp_bcast(&s.n, 1);
  mp_bcast(&s.nf, 1);
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  const int n = s.n, nf = s.nf;
  const i64 nn = packed_size(n);

  // The fit coefficients f of the Coulomb and exchange-correlation potential.
  std::vector<double> f(nf);
  if (!iterate) {
    read_doubles(rec::fit_fa.name, 0, f.data(), nf);
  } else {
    std::vector<double> D(5 * nn), b(nf), c(nf), factor(master ? packed_size(nf) : 1), half(nf);
    read_doubles(rel_test_rec::density, 0, D.data(), 5 * nn);
    int3c_coulomb_fit_rhs_comp(*basis, *fit, D.data(), b.data(), 1, 5, integral_threshold);
    functional_record functional{};
    if (master) {
      read_doubles(rec::inv_a.name, 0, factor.data(), packed_size(nf));
      packed_solve(factor.data(), c.data(), b.data(), nf, 1);
      vec_copy(half.data(), c.data(), nf);
      // D is the density of all electrons, while the exchange-correlation routine takes one fit
      // vector per spin; each spin gets half.
      vec_scale(half.data(), 0.5, nf);
      functional = dic_get(rec::functional);
    }
    mp(&functional, sizeof functional, mp_byte, 0, 'b');
    const pool_ptr<grid_record> grid(grid_read(true, rec::grid_record.name));
    std::vector<double> weights(grid->points[0]), wa(nf), wb(nf);
    read_doubles(rec::grid_w.name, 0, weights.data(), grid->points[0]);
    double ex = 0, ec = 0;
    // Both spins are given the same vector, so the alpha result `wa` is enough; `wb` and the two
    // energies are not used further.
    grid_xc_fit_vector(*mol, *fit, *grid, weights.data(), half.data(), half.data(), wa.data(),
                       wb.data(), &ex, &ec, functional, 1, 1, 1);
    if (master) {
      // f = V^-1 w_xc + c, the same form as the spin potentials of the two-block model, so one
      // three-index call yields the Coulomb and the exchange-correlation matrices together.
      packed_solve(factor.data(), f.data(), wa.data(), nf, 1);
      vec_axpy(f.data(), c.data(), 1.0, nf);
    }
  }

  // Metrics, coupling, and the nuclear plus Coulomb-type matrices of f.
  std::vector<double> S(2 * nn), T(i64{n} * n);
  int1e_rel_terms(*basis, S.data(), 2, integral_threshold);
  int1e_rel_terms_b(*basis, T.data(), 2, integral_threshold);
  write_doubles(rel_test_rec::metrics, 0, S.data(), 2 * nn);
  write_doubles(rel_test_rec::coupling, 0, T.data(), i64{n} * n);
  std::vector<double> V(5 * nn), J(5 * nn);
  int1e_nuclear_attraction_comp(*mol, *basis, V.data(), 5, integral_threshold);
  int3c_coulomb_matrix_comp(*basis, *fit, J.data(), f.data(), 1, 5, integral_threshold);
  // The stored potential leaves out the -2c^2 S term of the small block. Readers that need the
  // full F, rel_test_diagonalize and rel_test_error_vector, add it themselves after reading.
  if (master) vec_axpy(V.data(), J.data(), 1.0, 5 * nn);
  write_doubles(rel_test_rec::potential, 0, V.data(), 5 * nn);
}

// Solves in two stages: a real 2N problem without V2 to V4, then a complex 4N problem with them in
// the basis of the first solutions. All solutions are kept, so the second stage loses nothing.
// Collective; the spinors go to their record, and the energies are returned on node 0, an empty
// vector elsewhere.
std::vector<double> rel_test_diagonalize(int n) {
  const bool master = mp_master();
  const int n2 = 2 * n, n4 = 4 * n;
  const i64 nn = packed_size(n), nsq = i64{n} * n, n2sq = i64{n2} * n2;
  const double c = rel_light_speed();

  // Orthonormalisers X0, X1 and the blocks of the spin-free matrix.
  std::vector<double> S(2 * nn), X(2 * nsq), V(5 * nn), T(nsq);
  read_doubles(rel_test_rec::metrics, 0, S.data(), 2 * nn);
  read_doubles(rel_test_rec::potential, 0, V.data(), 5 * nn);
  read_doubles(rel_test_rec::coupling, 0, T.data(), nsq);
  // Must come before the orthonormalisers, which consume S.
  if (master) vec_axpy(V.data() + nn, S.data() + nn, -2 * c * c, nn);
  canonical_orthonormalizer(S.data(), X.data(), n);
  canonical_orthonormalizer(S.data() + nn, X.data() + nsq, n);
  const double* X0 = X.data();
  const double* X1 = X0 + nsq;
  std::vector<double> W(nsq), A(nn), B(nsq), Cs(nn);
  mm(V.data(), X0, W.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mm(X0, W.data(), A.data(), n, n, n, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
  mm(V.data() + nn, X1, W.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mm(X1, W.data(), Cs.data(), n, n, n, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
  mm(T.data(), X1, W.data(), n, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mm(X0, W.data(), B.data(), n, n, n, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);

  // The spin-free solutions, the N highest first.
  std::vector<double> F(packed_size(n2)), U(n2sq), eps(n2);
  // Fills the lower triangle of [A B; B' C]. For a small row i and a large column j the element is
  // B(j, i - N), found at (i - N) N + j in column order.
  if (master)
    for (int i = 0; i < n2; ++i)
      for (int j = 0; j <= i; ++j)
        F[packed_slot(i, j)] = i < n   ? A[packed_slot(i, j)]
                               : j < n ? B[i64{i - n} * n + j]
                                       : Cs[packed_slot(i - n, j - n)];
  timer(diagonalization_timer, '-');
  eigen(F.data(), U.data(), eps.data(), n2);
  timer(diagonalization_timer, '+');
  if (master) {
    // The lower N solutions are the negative-energy ones. Exchanging the halves of the ascending
    // list puts the electronic ones in front and keeps the order within each half: for N = 2 the
    // solutions 0 1 2 3 become 2 3 0 1.
    std::swap_ranges(eps.begin(), eps.begin() + n, eps.begin() + n);
    std::swap_ranges(U.begin(), U.begin() + i64{n} * n2, U.begin() + i64{n} * n2);
  }

  // B = [B_L; B_S] (2N x 2N): the large and small parts of the spin-free solutions.
  std::vector<double> Ut(i64{n} * n2), Ub(i64{n} * n2), BL(i64{n} * n2), BS(i64{n} * n2);
  if (master)
    for (int j = 0; j < n2; ++j) {
      vec_copy(Ut.data() + i64{j} * n, U.data() + i64{j} * n2, n);
      vec_copy(Ub.data() + i64{j} * n, U.data() + i64{j} * n2 + n, n);
    }
  mm(X0, Ut.data(), BL.data(), n, n, n2, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mm(X1, Ub.data(), BS.data(), n, n, n2, mode_dense, mode_dense, mode_dense, 1.0, 0.0);

  // The spin-orbit parts in the spin-free basis and the 4N spinor matrix.
  std::vector<double> Wk(3 * packed_size(n2)), VB(i64{n} * n2);
  // V2 to V4 act between small components, so B_S alone enters: W = B_S' V B_S. The product keeps
  // the antisymmetry and is stored packed.
  for (int k = 0; k < 3; ++k) {
    mm(V.data() + (2 + k) * nn, BS.data(), VB.data(), n, n, n2, mode_antisymmetric, mode_dense,
       mode_dense, 1.0, 0.0);
    mm(BS.data(), VB.data(), Wk.data() + k * packed_size(n2), n2, n, n2, mode_transposed,
       mode_dense, mode_antisymmetric, 1.0, 0.0);
  }
  std::vector<double> energies;
  std::vector<double> ZR(i64{n4} * n4), ZI(i64{n4} * n4);
  timer(diagonalization_timer, '-');
  if (master) {
    std::vector<cdouble> H(packed_size(n4)), Z(i64{n4} * n4);
    std::vector<double> e(n4);
    const i64 p2 = packed_size(n2);
    rel_test_spinor_matrix(H.data(), eps.data(), Wk.data(), Wk.data() + p2, Wk.data() + 2 * p2, n2);
    eigen_hermitian(H.data(), Z.data(), e.data(), n4);
    // The same exchange for the 4N levels: the upper 2N, the electronic ones, come first.
    // rel_test_density and rel_test_error_vector take the leading columns as occupied and depend
    // on it.
    std::swap_ranges(e.begin(), e.begin() + n2, e.begin() + n2);
    std::swap_ranges(Z.begin(), Z.begin() + i64{n2} * n4, Z.begin() + i64{n2} * n4);
    std::printf("e:\n");
    print_matrix(e.data(), n2, 1);
    std::fflush(stdout);
    energies.assign(e.begin(), e.begin() + n2);
    for (i64 k = 0; k < i64{n4} * n4; ++k) ZR[k] = Z[k].real(), ZI[k] = Z[k].imag();
  }
  timer(diagonalization_timer, '+');

  // Spinor j = [B Z_alpha,j; B Z_beta,j], real and imaginary parts apart.
  std::vector<double> Bfull(n2sq), Zs(i64{n2} * n4), out(4 * i64{n2} * n4);
  if (master)
    for (int j = 0; j < n2; ++j) {
      vec_copy(Bfull.data() + i64{j} * n2, BL.data() + i64{j} * n, n);
      vec_copy(Bfull.data() + i64{j} * n2 + n, BS.data() + i64{j} * n, n);
    }
  // The real matrix product needs the four pieces apart. Part 0 is alpha real, 1 beta real, 2
  // alpha imaginary and 3 beta imaginary, so the loop below joins piece `half` with piece 2 +
  // `half`.
  for (int part = 0; part < 4; ++part) { // (alpha, beta) x (real, imaginary)
    const double* Zp = part < 2 ? ZR.data() : ZI.data();
    const int half = part % 2;
    if (master)
      for (int j = 0; j < n4; ++j)
        vec_copy(Zs.data() + i64{j} * n2, Zp + i64{j} * n4 + half * n2, n2);
    mm(Bfull.data(), Zs.data(), out.data() + part * i64{n2} * n4, n2, n2, n4, mode_dense,
       mode_dense, mode_dense, 1.0, 0.0);
  }
  if (master) {
    std::vector<cdouble> C(i64{n4} * n4);
    for (int j = 0; j < n4; ++j)
      for (int half = 0; half < 2; ++half)
        for (int r = 0; r < n2; ++r) {
          const i64 at = i64{j} * n2 + r;
          C[i64{j} * n4 + half * n2 + r] =
              cdouble(out[half * i64{n2} * n4 + at], out[(2 + half) * i64{n2} * n4 + at]);
        }
    dic_write(rel_test_rec::spinors, 0, C.data(), 16 * i64{n4} * n4);
  }
  return energies;
}

// Measures how far the stored spinors are from solving the stored potential. With X = S^(1/2) psi
// and Y = S^(-1/2) F psi, the blocks X_a Y_b' - Y_a X_b' vanish if the spinors are eigenvectors of
// this F, because then Y = X eps. The potential must therefore be newer than the spinors; for the
// pair that a diagonalisation has just made, the result is zero whatever the density.
double rel_test_error_vector(int n, int nel, int slot) {
  const bool master = mp_master();
  const i64 nn = packed_size(n), nsq = i64{n} * n, block = i64{n} * nel;
  const i64 length = rel_test_error_length(n);
  const double c = rel_light_speed();
  std::vector<double> G(length, 0.0);
  if (nel > 0) {
    std::vector<double> S(2 * nn), V(5 * nn), T(nsq), parts(8 * block), Fp(8 * block);
    read_doubles(rel_test_rec::metrics, 0, S.data(), 2 * nn);
    read_doubles(rel_test_rec::potential, 0, V.data(), 5 * nn);
    read_doubles(rel_test_rec::coupling, 0, T.data(), nsq);
    read_spinor_parts(n, nel, parts.data());
    if (master) vec_axpy(V.data() + nn, S.data() + nn, -2 * c * c, nn);

    // F psi part by part: (matrix, mode, source part, factor) terms added up.
    const double* Vk[5] = {V.data(), V.data() + nn, V.data() + 2 * nn, V.data() + 3 * nn,
                           V.data() + 4 * nn};
    struct term {
      const double* M;
      storage_mode mode;
      int source;
      double factor;
    };
    const double s4 = v4_sign;
    // Row a lists the terms of part a. A factor -i mixes the parts, -i V (R + i I) = V I - i V R,
    // so row R1 takes V2 from I1 with +1 and row I1 takes it from R1 with -1; in the beta rows V2
    // changes sign. The signs must agree with those in rel_test_spinor_matrix.
    const std::vector<term> terms[8] = {
        {{Vk[0], mode_packed, 0, 1}, {T.data(), mode_dense, 2, 1}}, // R0
        {{Vk[0], mode_packed, 1, 1}, {T.data(), mode_dense, 3, 1}}, // I0
        {{T.data(), mode_transposed, 0, 1},
         {Vk[1], mode_packed, 2, 1}, // R1
         {Vk[2], mode_antisymmetric, 3, 1},
         {Vk[3], mode_antisymmetric, 7, 1},
         {Vk[4], mode_antisymmetric, 6, -s4}},
        {{T.data(), mode_transposed, 1, 1},
         {Vk[1], mode_packed, 3, 1}, // I1
         {Vk[2], mode_antisymmetric, 2, -1},
         {Vk[3], mode_antisymmetric, 6, -1},
         {Vk[4], mode_antisymmetric, 7, -s4}},
        {{Vk[0], mode_packed, 4, 1}, {T.data(), mode_dense, 6, 1}}, // R2
        {{Vk[0], mode_packed, 5, 1}, {T.data(), mode_dense, 7, 1}}, // I2
        {{T.data(), mode_transposed, 4, 1},
         {Vk[1], mode_packed, 6, 1}, // R3
         {Vk[2], mode_antisymmetric, 7, -1},
         {Vk[3], mode_antisymmetric, 3, 1},
         {Vk[4], mode_antisymmetric, 2, s4}},
        {{T.data(), mode_transposed, 5, 1},
         {Vk[1], mode_packed, 7, 1}, // I3
         {Vk[2], mode_antisymmetric, 6, 1},
         {Vk[3], mode_antisymmetric, 2, -1},
         {Vk[4], mode_antisymmetric, 3, s4}}};
    for (int a = 0; a < 8; ++a)
      for (std::size_t t = 0; t < terms[a].size(); ++t) {
        const term& x = terms[a][t];
        mm(x.M, parts.data() + x.source * block, Fp.data() + a * block, n, n, nel, x.mode,
           mode_dense, mode_dense, x.factor, t == 0 ? 0.0 : 1.0);
      }

    // S^(-1/2) and S^(1/2) of both metrics; X_a and Y_a.
    std::vector<double> inv_root(2 * nn), root(2 * nn), Xp(8 * block), Yp(8 * block);
    // Done on a copy: rel_inverse_sqrt overwrites its argument, and S is needed once more for the
    // root.
    if (master) vec_copy(inv_root.data(), S.data(), 2 * nn);
    rel_inverse_sqrt(inv_root.data(), n, "large-component metric S11 (near-dependent functions)");
    rel_inverse_sqrt(inv_root.data() + nn, n,
                     "small-component metric T22/2 (near-dependent functions)");
    // S^(1/2) = S S^(-1/2); for an eigenvalue 4 this is 4 x 0.5 = 2. The factors commute, so the
    // product is symmetric and can be stored packed.
    for (int m = 0; m < 2; ++m)
      mm(S.data() + m * nn, inv_root.data() + m * nn, root.data() + m * nn, n, n, n, mode_packed,
         mode_packed, mode_packed, 1.0, 0.0);
    for (int a = 0; a < 8; ++a) {
      const int m = (a / 2) % 2; // blocks 1 and 3 are small
      mm(root.data() + m * nn, parts.data() + a * block, Xp.data() + a * block, n, n, nel,
         mode_packed, mode_dense, mode_dense, 1.0, 0.0);
      mm(inv_root.data() + m * nn, Fp.data() + a * block, Yp.data() + a * block, n, n, nel,
         mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    }

    // The 36 blocks X_a Y_b' - Y_a X_b': within blocks 0 and 1, within 2 and 3, then across.
    std::vector<std::pair<int, int>> pairs;
    // Pairs with a > b are left out because block (b, a) is minus the transpose of block (a, b).
    // The order of the list must be the same in every iteration, as the vectors are compared
    // element by element.
    for (int base : {0, 4})
      for (auto [a, b] : {std::pair{0, 0},
                          {0, 1},
                          {1, 1},
                          {0, 2},
                          {0, 3},
                          {1, 2},
                          {1, 3},
                          {2, 2},
                          {2, 3},
                          {3, 3}})
        pairs.emplace_back(base + a, base + b);
    for (int a : {0, 2})
      for (int b : {4, 6})
        for (auto [x, y] : {std::pair{0, 0}, {0, 1}, {1, 0}, {1, 1}})
          pairs.emplace_back(a + x, b + y);
    i64 at = 0;
    for (auto [a, b] : pairs) {
      const storage_mode mode = a == b ? mode_antisymmetric : mode_dense;
      double* E = G.data() + at;
      mm(Xp.data() + a * block, Yp.data() + b * block, E, n, nel, n, mode_dense, mode_transposed,
         mode, 1.0, 0.0);
      mm(Yp.data() + a * block, Xp.data() + b * block, E, n, nel, n, mode_dense, mode_transposed,
         mode, -1.0, 1.0);
      // The steps add up to rel_test_error_length, 8 packed blocks and 28 square ones.
      at += a == b ? nn : nsq;
    }
  }
  double norm = 0;
  if (master) {
    norm = std::sqrt(vec_dot(G.data(), G.data(), length));
    // Each slot has its own stretch of the record; writing to a slot used before replaces the
    // older vector.
    dic_write(rel_test_rec::diis_errors, 8 * length * slot, G.data(), 8 * length);
    std::printf("r(diis)=%15.10lf\n", norm);
    std::fflush(stdout);
  }
  return norm;
}

// Runs a fixed number of iterations with no convergence test, starting from the potential of the
// stored fit vector. Each one goes from spinors to density, potential and error vector, mixes the
// kept potentials by DIIS and diagonalises the mixture. At the end the spinors record is one
// diagonalisation ahead of the density record.
void rel_test_scf() {
  const bool master = mp_master();
  int v[2] = {0, 0}; // N, Nel
  if (master) v[0] = dic_get(rec::nbasis), v[1] = dic_get_first(rec::na) + dic_get_first(rec::nb);
  mp_bcast(v, 2);
  const int n = v[0], nel = v[1];
  const i64 nn = packed_size(n), length = rel_test_error_length(n);
  for (std::string_view name : reported_timers) timer(name, '0');
  timer(main_timer, '-');

  rel_test_potential(false);
  rel_test_diagonalize(n);
  if (master) {
    dic_alloc(rel_test_rec::density, 8 * 5 * nn);
    dic_alloc(rel_test_rec::diis_potentials, 8 * 5 * nn * rel_test_diis_slots);
    dic_alloc(rel_test_rec::diis_errors, 8 * length * rel_test_diis_slots);
  }

  std::vector<double> B(master ? packed_size(rel_test_diis_slots) : 1),
      w(master ? rel_test_diis_slots : 1), Vp(master ? 5 * nn : 1), Vsum(master ? 5 * nn : 1),
      Gi(master ? length : 1), Gj(master ? length : 1);
  int slot = 0, k = 0;
  for (int it = 0; it < rel_test_iterations; ++it) {
    if (master) {
      std::printf("I=%d\n", slot);
      std::fflush(stdout);
    }
    rel_test_density(nel, n);
    rel_test_potential(true);
    if (master) {
      // The new potential is saved in its slot now, because the mixture overwrites the record
      // further down.
      dic_read(rel_test_rec::potential, 0, Vp.data(), 8 * 5 * nn);
      dic_write(rel_test_rec::diis_potentials, 8 * 5 * nn * slot, Vp.data(), 8 * 5 * nn);
    }
    // Uses the spinors that made this density and the potential it gave, so it has to run before
    // mixing and diagonalising.
    rel_test_error_vector(n, nel, slot);
    k = std::min(k + 1, rel_test_diis_slots);
    if (master) {
      // The error vectors are long, so two at most are held in memory and the rest stay in the
      // record. The whole matrix is recomputed in each iteration, since a reused slot changes its
      // row and column.
      for (int i = 0; i < k; ++i) {
        dic_read(rel_test_rec::diis_errors, 8 * length * i, Gi.data(), 8 * length);
        for (int j = 0; j <= i; ++j) {
          if (j != i) dic_read(rel_test_rec::diis_errors, 8 * length * j, Gj.data(), 8 * length);
          B[packed_slot(i, j)] = vec_dot(j == i ? Gi.data() : Gj.data(), Gi.data(), length);
        }
      }
      diis_solve(std::span<const double>(B.data(), packed_size(k)), std::span<double>(w.data(), k),
                 k);
      std::printf("A:\n");
      print_matrix(B.data(), k, 0);
      std::printf("w:\n");
      print_matrix(w.data(), 1, -k);
      std::fflush(stdout);
      vec_fill(Vsum.data(), 0.0, 5 * nn);
      // Weights and potentials are matched by slot number, not by age, so the wrap-around of the
      // slots needs no reordering.
      for (int i = 0; i < k; ++i) {
        dic_read(rel_test_rec::diis_potentials, 8 * 5 * nn * i, Vp.data(), 8 * 5 * nn);
        vec_axpy(Vsum.data(), Vp.data(), w[i], 5 * nn);
      }
      // rel_test_diagonalize reads its potential from this record, so the mixture is passed on by
      // overwriting it.
      dic_write(rel_test_rec::potential, 0, Vsum.data(), 8 * 5 * nn);
    }
    rel_test_diagonalize(n);
    // The slots form a ring: with 3 of them the order is 0, 1, 2, 0, and once all are filled the
    // oldest entry is replaced.
    slot = (slot + 1) % rel_test_diis_slots;
  }
  if (master) {
    // The DIIS records are working space and are freed; the density record stays for later use.
    dic_free(rel_test_rec::diis_errors);
    dic_free(rel_test_rec::diis_potentials);
  }
  timer(main_timer, '+');
  for (std::string_view name : reported_timers) timer(name, 'r');
}

} // namespace molvane
