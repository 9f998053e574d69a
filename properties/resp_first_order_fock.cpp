// Second stage of the analytic Hessian: the first-order Kohn-Sham matrices at fixed orbitals,
// the right-hand sides `Y` and the S1-W1 term of `Hessian`; and the response kernel
// resp_fock_response (resp_hessian.h).
#include "properties/resp_hessian.h"
#include "properties/resp_hessian_util.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "chem/records.h"
#include "integrals/one_electron/ecp_local.h"
#include "integrals/one_electron/ecp_semilocal.h"
#include "integrals/one_electron/int1e_drivers.h"
#include "integrals/one_electron/int1e_rel.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <span>
#include <vector>

namespace molvane {

using namespace resp_hessian_detail;

namespace {

// Node 0: the packed symmetric part A + A^T of a dense n x n matrix.
void packed_symmetric_sum(const double* A, double* P, int n) {
  // A diagonal element comes out as 2 A_ii. The sum is symmetric, so it does not matter whether A
  // is stored by rows or by columns.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) P[packed_slot(i, j)] = A[i * i64{n} + j] + A[j * i64{n} + i];
}

// Node 0: the packed form of a dense symmetric n x n matrix (its lower triangle).
void pack(const double* A, double* P, int n) {
  // Reads one triangle only, the lower one of a column-major A; any rounding difference in the
  // other triangle is ignored.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) P[packed_slot(i, j)] = A[j * i64{n} + i];
}

// Inverse of pack: fills both triangles, since the dense product that follows reads the whole
// square.
void unpack(const double* P, double* A, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) A[j * i64{n} + i] = A[i * i64{n} + j] = P[packed_slot(i, j)];
}

// sum_ij A_ij B_ij of two packed symmetric matrices of order n.
double packed_trace_product(const double* A, const double* B, int n) {
  // Off-diagonal elements are stored once but occur twice in the full sum. For packed A = (1, 2,
  // 3) and B = (4, 5, 6) the result is 4 + 2*2*5 + 3*6 = 42.
  double t = 0;
  for (int i = 0; i < n; ++i) {
    const double* a = A + packed_slot(i, 0);
    const double* b = B + packed_slot(i, 0);
    for (int j = 0; j < i; ++j) t += 2 * a[j] * b[j];
    t += a[i] * b[i];
  }
  return t;
}

} // namespace

// Goes from densities to fit vectors, then to potentials and back to matrices, handling all k
// perturbations and all spins together. Inside each array the spin is the outer index and the
// perturbation the inner one. Every node must call it, because the fit and Coulomb integrals are
// collective; only node 0 reads the inputs and writes the outputs.
void resp_fock_response(const resp_hessian_settings& s, const double* ca, const double* cb,
                        const double* ca1, const double* cb1, double* f1ca, double* f1cb, int k) {
  const bool master = mp_master();
  const bool closed = s.closed != 0;
  const int spins = s.spins(), n = s.nbasis, nf = s.nfit;
  const i64 m = packed_size(n), kf = i64{k} * nf;
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  // d has room for two spin blocks even for closed shells, so that the sum d_a + d_b further down
  // needs no special case.
  std::vector<double> D1(master ? spins * k * m : 0), d(master ? 2 * kf : 0);
  if (master) {
    std::vector<double> T(i64{n} * n);
    for (int sp = 0; sp < spins; ++sp) {
      const int no = sp == 0 ? s.na : s.nb;
      const double* c = sp == 0 ? ca : cb;
      const double* c1 = sp == 0 ? ca1 : cb1;
      for (int j = 0; j < k; ++j) {
        // T = C C1^T is not symmetric by itself; adding its transpose in the next step gives the
        // first-order density.
        resp_mult(c, mode_dense, c1 + i64{j} * n * no, mode_transposed, T.data(), n, no, n, 1.0,
                  0.0);
        packed_symmetric_sum(T.data(), D1.data() + (i64{sp} * k + j) * m, n);
      }
    }
  }
  resp_fit_rhs(s, *basis, *fit, D1.data(), d.data(), spins * k);
  // Swapping with an empty vector really releases the densities, which clear() would not do,
  // before the kernel matrices are read.
  std::vector<double>().swap(D1);
  std::vector<double> f(master ? 2 * kf : 0);
  if (master) {
    resp_fit_solve(d.data(), nf, spins * k);
    // The beta fit vectors equal the alpha ones, and only the alpha block was solved for.
    if (closed) vec_copy(d.data() + kf, d.data(), kf);
    const i64 tri = packed_size(nf);
    std::vector<double> K(tri);
    dic_read(rec_faa, 0, K.data(), 8 * tri);
    resp_mult(K.data(), mode_packed, d.data(), mode_dense, f.data(), nf, nf, k, 1.0, 0.0);
    if (!closed) {
      dic_read(rec_fbb, 0, K.data(), 8 * tri);
      resp_mult(K.data(), mode_packed, d.data() + kf, mode_dense, f.data() + kf, nf, nf, k, 1.0,
                0.0);
      // The same buffer grows from the packed triangle to the full square, because the alpha-beta
      // kernel is not symmetric in general.
      K.resize(i64{nf} * nf);
      dic_read(rec_fab, 0, K.data(), 8 * i64{nf} * nf);
      // The last factor 1.0 adds to the same-spin part already in f; the beta block uses the
      // transpose of the same matrix.
      resp_mult(K.data(), mode_dense, d.data() + kf, mode_dense, f.data(), nf, nf, k, 1.0, 1.0);
      resp_mult(K.data(), mode_transposed, d.data(), mode_dense, f.data() + kf, nf, nf, k, 1.0,
                1.0);
    }
    // Only the kernel part still needs V^-1. d has been through the solve already, so the Coulomb
    // part is added afterwards; adding it earlier would apply V^-1 twice.
    resp_fit_solve(f.data(), nf, spins * k);
    for (int sp = 0; sp < spins; ++sp) {
      vec_axpy(f.data() + sp * kf, d.data(), 1.0, kf);
      vec_axpy(f.data() + sp * kf, d.data() + kf, 1.0, kf);
    }
  }
  std::vector<double> J(master ? spins * k * m : 0, 0.0);
  resp_coulomb_matrix(s, *basis, *fit, J.data(), f.data(), spins * k);
  if (!master) return;
  // Multiplies each packed matrix into the occupied orbitals of its spin. Closed shells stop after
  // sp = 0, so f1cb is left untouched.
  for (int sp = 0; sp < spins; ++sp) {
    const int no = sp == 0 ? s.na : s.nb;
    const double* c = sp == 0 ? ca : cb;
    double* out = sp == 0 ? f1ca : f1cb;
    for (int j = 0; j < k; ++j)
      resp_mult(J.data() + (i64{sp} * k + j) * m, mode_packed, c, mode_dense, out + i64{j} * n * no,
                n, n, no, 1.0, 0.0);
  }
}

// Builds `Y` and W1 in three passes whose order matters: the first overwrites its blocks, while
// the second and third add to them. The third also needs the S1 blocks of the second. Other nodes
// hold empty arrays but must follow the same loops to share the integral work.
void resp_first_order_fock(const resp_hessian_settings& s) {
  const bool master = mp_master();
  const int spins = s.spins(), n = s.nbasis, nf = s.nfit, np = s.np(), n3 = 3 * s.natom;
  const i64 m = packed_size(n), nvo = s.nvo();
  const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
  const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol));
  std::vector<ecp_entry> entries;
  if (s.necp != 0) entries = ecp_load_entries(rec::ecp.name, s.natom);
  spin_orbitals orb[2] = {resp_load_orbitals(0, n, s.na),
                          spins == 2 ? resp_load_orbitals(1, n, s.nb) : spin_orbitals{}};
  // Per spin offsets of the Y and packed occupied blocks.
  const i64 vo_off[2] = {0, orb[0].nvo()}, oo_off[2] = {0, packed_size(s.na)};
  // Length of one perturbation's packed occupied blocks, alpha followed by beta; S1 and W1 share
  // this layout.
  const i64 no_all = packed_size(s.na) + (spins == 2 ? packed_size(s.nb) : 0);
  std::vector<double> Y(master ? np * nvo : 0), S1(master ? np * no_all : 0, 0.0),
      W1(master ? np * no_all : 0);
  std::vector<double> fa(master ? 2 * nf : 0);
  if (master) {
    dic_read_at(rec::fit_fa, 0, std::span<double>(fa.data(), nf));
    if (spins == 2) dic_read_at(rec::fit_fb, 0, std::span<double>(fa.data() + nf, nf));
  }
  for (const char* t : {"One-Electron 1st Derivatives", "Coulomb-type 1st Derivatives",
                        "Coulomb-type Integrals", "Matrix Multiply"})
    timer(t, '0');
  if (s.necp != 0) timer("ECP 1st Derivatives", '0');

  // Node 0: F1C = L C_occ, then the Y and W1 blocks of perturbation p from it.
  std::vector<double> F1C(master ? i64{n} * n : 0), T(master ? i64{n} * n : 0);
  // Given F1 = L C_occ, one more product with the virtual orbitals gives the `Y` block and one
  // with the occupied orbitals gives the W1 block. scale_w acts on W1 only; `Y` takes F1 in full.
  // With add false, earlier contents are replaced.
  const auto project = [&](int sp, int p, const double* F1, double scale_w, bool add) {
    const spin_orbitals& o = orb[sp];
    double* y = Y.data() + p * nvo + vo_off[sp];
    resp_mult(o.virt(), mode_transposed, F1, mode_dense, y, o.nvirt(), n, o.nocc, 1.0,
              add ? 1.0 : 0.0);
    resp_mult(o.occ(), mode_transposed, F1, mode_dense, T.data(), o.nocc, n, o.nocc, 1.0, 0.0);
    double* w = W1.data() + p * no_all + oo_off[sp];
    for (int i = 0; i < o.nocc; ++i)
      for (int j = 0; j <= i; ++j) {
        // Averages the two triangles of T, because only one is kept.
        const double v = 0.5 * scale_w * (T[j * i64{o.nocc} + i] + T[i * i64{o.nocc} + j]);
        w[packed_slot(i, j)] = add ? w[packed_slot(i, j)] + v : v;
      }
  };

  // First pass: the one-electron and fixed-density Coulomb-type first-order matrices.
  for (int v = 0; v < np;) {
    // np - v - 3 is the number of nuclear coordinates left; once it reaches zero the three field
    // components form their own batch. Five atoms, closed shell: sizes 12, 3 and 3. Batch limits
    // are multiples of 3, so a batch never splits an atom.
    int size = std::min(s.batch(), np - v - 3);
    if (size <= 0) size = 3;
    std::vector<double> L(master ? spins * size * m : 0, 0.0);
    if (v < n3) {
      const int a0 = v / 3, na = size / 3;
      if (s.four == 0) {
        int1e_kinetic_deriv_matrices(*basis, a0, na, L.data(), s.threshold);
        int1e_nuclear_attraction_1st_derivatives(*mol, *basis, L.data(), a0, na, s.threshold);
      } else {
        int1e_rel_1st_derivatives_b(*basis, a0, na, L.data(), s.threshold);
        int1e_nuclear_attraction_1st_derivatives_b(*mol, *basis, L.data(), a0, na, s.threshold);
      }
      if (s.necp != 0) {
        ecp_1st_derivatives(entries, *basis, a0, na, L.data());
        ecp_local_1st_derivatives(entries, *basis, a0, na, L.data());
      }
      std::vector<double> f1(master ? spins * i64{size} * nf : 0);
      if (master) {
        // The one-electron part is the same for both spins, so it is copied before the
        // spin-dependent Coulomb terms are added. A copy made after them would give beta the alpha
        // potential.
        if (spins == 2) vec_copy(L.data() + size * m, L.data(), size * m);
        dic_read(rec_fa1, 8 * i64{v} * nf, f1.data(), 8 * i64{size} * nf);
        if (spins == 2)
          dic_read(rec_fb1, 8 * i64{v} * nf, f1.data() + size * nf, 8 * i64{size} * nf);
      }
      // Adds the response of the fitted potential; the derivative integrals that follow use the
      // unperturbed potentials fa instead.
      resp_coulomb_matrix(s, *basis, *fit, L.data(), f1.data(), spins * size);
      if (s.four == 0)
        int3c_coulomb_matrix_1st_derivatives(*basis, *fit, L.data(), fa.data(), a0, na, spins,
                                             s.threshold);
      else
        int3c_coulomb_matrix_1st_derivatives_b(*basis, *fit, L.data(), fa.data(), a0, na, spins,
                                               s.threshold);
    } else if (s.four == 0) {
      int1e_multipoles(*basis, L.data(), s.threshold);
    } else {
      int1e_rel_terms_c(*basis, L.data(), 1, s.threshold);
    }
    if (v >= n3 && master) {
      // The field batch needs no Coulomb term: the basis functions do not move, and the
      // first-order fit vectors at fixed density are zero for the field.
      vec_scale(L.data(), -1.0, 3 * m);
      if (spins == 2) vec_copy(L.data() + 3 * m, L.data(), 3 * m);
    }
    if (master)
      for (int sp = 0; sp < spins; ++sp)
        for (int j = 0; j < size; ++j) {
          resp_mult(L.data() + (i64{sp} * size + j) * m, mode_packed, orb[sp].occ(), mode_dense,
                    F1C.data(), n, n, orb[sp].nocc, 1.0, 0.0);
          project(sp, v + j, F1C.data(), 1.0, false);
        }
    v += size;
  }

  // Second pass: the overlap derivatives of each atom.
  for (int a = 0; a < s.natom; ++a) {
    std::vector<double> Sx(master ? 3 * m : 0);
    if (s.four == 0)
      int1e_overlap_deriv_matrices(*basis, a, 1, Sx.data(), s.threshold);
    else
      int1e_rel_1st_derivatives(*basis, a, 1, Sx.data(), s.threshold);
    // The other nodes are needed only for the integrals above.
    if (!master) continue;
    for (int d = 0; d < 3; ++d) {
      const int p = 3 * a + d;
      for (int sp = 0; sp < spins; ++sp) {
        const spin_orbitals& o = orb[sp];
        const int no = o.nocc;
        resp_mult(Sx.data() + d * m, mode_packed, o.occ(), mode_dense, F1C.data(), n, n, no, 1.0,
                  0.0);
        resp_mult(o.occ(), mode_transposed, F1C.data(), mode_dense, T.data(), no, n, no, 1.0, 0.0);
        double* s1 = S1.data() + p * no_all + oo_off[sp];
        double* w = W1.data() + p * no_all + oo_off[sp];
        pack(T.data(), s1, no);
        // Subtracts the energy-weighted overlap from W1, which the first pass has already filled.
        for (int i = 0; i < no; ++i)
          for (int j = 0; j <= i; ++j)
            w[packed_slot(i, j)] -= 0.5 * (o.e[i] + o.e[j]) * s1[packed_slot(i, j)];
        // Scales column i by its orbital energy for the `Y` term. This must come after T is
        // formed, since S1 needs the unscaled product.
        for (int i = 0; i < no; ++i) vec_scale(F1C.data() + i64{i} * n, o.e[i], n);
        resp_mult(o.virt(), mode_transposed, F1C.data(), mode_dense,
                  Y.data() + p * nvo + vo_off[sp], o.nvirt(), n, no, -1.0, 1.0);
      }
    }
  }
  timer("One-Electron 1st Derivatives", 'r');
  if (s.necp != 0) timer("ECP 1st Derivatives", 'r');
  timer("Coulomb-type 1st Derivatives", 'r');

  // Third pass: the response to the density -C S1 C^T of the nuclear perturbations.
  for (int v = 0; v < n3; v += s.batch()) {
    // The last batch may be shorter, and the field is left out because its S1 is zero.
    const int k = std::min(s.batch(), n3 - v);
    std::vector<double> C1[2], F1[2];
    for (int sp = 0; sp < spins; ++sp) {
      const i64 size = master ? i64{k} * n * orb[sp].nocc : 0;
      C1[sp].resize(size);
      F1[sp].resize(size);
    }
    if (master)
      for (int sp = 0; sp < spins; ++sp) {
        const int no = orb[sp].nocc;
        std::vector<double> s1(i64{no} * no);
        for (int j = 0; j < k; ++j) {
          unpack(S1.data() + (v + j) * no_all + oo_off[sp], s1.data(), no);
          // With C1 = -1/2 C S1 and S1 symmetric, C C1^T + C1 C^T equals -C S1 C^T, the density
          // change that keeps the orbitals orthonormal.
          resp_mult(orb[sp].occ(), mode_dense, s1.data(), mode_dense,
                    C1[sp].data() + i64{j} * n * no, n, no, no, -0.5, 0.0);
        }
      }
    // Index spins - 1 passes the alpha arrays a second time for closed shells, where the beta
    // arguments are not used.
    resp_fock_response(s, orb[0].c.data(), orb[spins - 1].c.data(), C1[0].data(),
                       C1[spins - 1].data(), F1[0].data(), F1[spins - 1].data(), k);
    // The response enters `Y` in full but W1 at half weight, because the trace sum below takes
    // both orders of each nuclear pair.
    if (master)
      for (int sp = 0; sp < spins; ++sp)
        for (int j = 0; j < k; ++j)
          project(sp, v + j, F1[sp].data() + i64{j} * n * orb[sp].nocc, 0.5, true);
  }
  timer("Coulomb-type Integrals", 'r');
  timer("Matrix Multiply", 'r');

  if (!master) return;
  // Hessian(j, k) -= tr(W1_j S1_k) + tr(W1_k S1_j); S1 vanishes for the field.
  std::vector<double> H(packed_size(np));
  dic_read_at(rec::hessian, 0, std::span<double>(H));
  const double scale = spins == 1 ? 2.0 : 1.0;
  // A nuclear pair is met in both orders: (4, 1) gives tr(W1_4 S1_1) and (1, 4) gives tr(W1_1
  // S1_4), both for the same element. A diagonal element is met once, hence its factor -2. A field
  // row j is also met once, with its single nonzero trace.
  for (int j = 0; j < np; ++j)
    for (int k = 0; k < n3; ++k) {
      double t = 0;
      for (int sp = 0; sp < spins; ++sp)
        t += packed_trace_product(W1.data() + j * no_all + oo_off[sp],
                                  S1.data() + k * no_all + oo_off[sp], orb[sp].nocc);
      resp_packed_add(H.data(), j, k, (j == k ? -2 : -1) * scale * t);
    }
  dic_write_at(rec::hessian, 0, std::span<const double>(H));
  resp_zero_record(rec_y, np * nvo);
  dic_write(rec_y, 0, Y.data(), 8 * np * nvo);
  // Leaves `X` at zero until cphf_solve fills it.
  resp_zero_record(rec_x, np * nvo);
  dic_put(rec::ncpscf, np);
}

} // namespace molvane
