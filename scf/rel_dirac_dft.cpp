#include "scf/rel_dirac_dft.h"

#include "chem/basis.h"
#include "chem/functional.h"
#include "chem/records.h"
#include "linalg/eigen.h"
#include "linalg/mult.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/diis.h"
#include "scf/scf_dft_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr std::string_view main_timer = "SCF Equations";
constexpr std::string_view reset_timers[] = {"Coulomb-type Integrals", "Grid Construction",
                                             "Numerical Integration",  "Diagonalization",
                                             "Matrix Multiply",        main_timer};
constexpr int diis_slots = 4;

struct diis_settings {
  int n = 0, na = 0, nb = 0, closed = 1, restrict = 0, iterations = 16, fit = 0, nfit = 0;
  int necp = 0, field = 0;
  double convergence = 1e-6;
  functional_record functional;
  // Node 0 only: the grid settings and the previous SCF's largest gradient.
  int grid = 0, grid_adapt = 0;
  double grid_accuracy[2] = {0, 0}, gmax = 1.0;

  void read_on_master() {
    n = dic_get(rec::nbasis);
    na = dic_get_first(rec::na);
    nb = dic_get_first(rec::nb);
    closed = dic_get(rec::closed);
    restrict = dic_get(rec::restrict);
    iterations = dic_get_first(rec::iterations);
    fit = dic_get(rec::fit);
    nfit = fit != 0 ? dic_get(rec::nfit) : 0;
    necp = dic_get_first(rec::necp);
    double f[3] = {};
    dic_get_array(rec::field, std::span<double>(f, 3));
    field = f[0] != 0 || f[1] != 0 || f[2] != 0 ? 1 : 0;
    convergence = dic_get_first(rec::convergence);
    functional = dic_get(rec::functional);
    gmax = dic_get_first(rec::scf_gmax);
    grid = dic_get(rec::grid);
    if (grid != 0) {
      grid_adapt = dic_get(rec::grid_adapt);
      dic_get_array(rec::grid_accuracy, grid_accuracy);
    }
  }

  void broadcast() {
    int v[10] = {n, na, nb, closed, restrict, iterations, fit, nfit, necp, field};
    mp_bcast(v, 10);
    n = v[0], na = v[1], nb = v[2], closed = v[3], restrict = v[4], iterations = v[5];
    fit = v[6], nfit = v[7], necp = v[8], field = v[9];
    mp_bcast(&convergence, 1);
    mp(&functional, sizeof functional, mp_byte, 0, 'b');
  }
};

// What the model cannot run with, before any SCF work.
void check_settings(const diis_settings& s) {
  rel_dft_check_model("two-block relativistic", 2, s.functional, s.necp, s.fit, s.restrict,
                      s.closed);
  if (s.nfit <= 0)
    mp_fatal_collective("\n the two-block relativistic Kohn-Sham SCF (four=2) fits the density: "
                        "give a fitting basis\n");
  if (s.field != 0)
    mp_fatal_collective("\n the two-block relativistic Kohn-Sham SCF (four=2) has no applied "
                        "field term: leave the field out\n");
}

// C := alpha A B + beta C (mat_mult, collective).
void mm(const double* A, const double* B, double* C, int n, int k, int m, storage_mode ma,
        storage_mode mb, storage_mode mc, double alpha, double beta) {
  mat_mult(A, B, C, n, k, m, ma, mb, mc, alpha, beta);
}

// The lower triangle of the dense n x n R into packed storage.
void pack_lower(const double* R, double* out, int n) {
  for (int r = 0; r < n; ++r)
    for (int c = 0; c <= r; ++c) out[packed_slot(r, c)] = R[i64{c} * n + r];
}

// One spin's orbitals, the Fock blocks applied to its occupied ones, and its DIIS history.
struct spin_state {
  int no = 0;
  std::vector<double> C;      // C_L, C_S: 2 N^2
  std::vector<double> phi;    // Phi_L, Phi_S: 2 N no
  std::vector<double> F;      // the current (then extrapolated) two-electron F_LL, F_SS: 2 NN
  std::vector<double> fslots; // diis_slots x 2 NN
  std::vector<double> rslots; // diis_slots x P
  std::vector<double> e;      // N orbital energies
};

// The blocks shared by both spins (node 0's data; the other nodes hold room of the same size).
struct model_blocks {
  int n = 0;
  i64 nn = 0, p = 0;
  std::vector<double> S, H, X; // S_LL, S_SS; H_LL, H_SS, H_LS; X_L, X_S
  double two_c2 = 0;
  // Weight of the SS and LS blocks of the error vectors: (c0 / c)^2, c0 the physical speed of
  // light. Along the rotations between electronic and negative-energy solutions the energy
  // curves as 2c^2, so rounding of the orbitals at the machine precision shows in these blocks
  // as 2c^2 times it: 1 for the physical c, and scaled back to that size when c is scaled up
  // (the non-relativistic limit), where the blocks would otherwise hold 1e-3 of noise.
  double small_weight = 1;

  const double* h_ls() const { return H.data() + 2 * nn; }
};

// Occupied orbitals made orthonormal in the two-block metric by M^(-1/2).
void orthonormalize_occupied(const model_blocks& b, spin_state& sp) {
  const int n = b.n, no = sp.no;
  if (no == 0) return;
  const i64 nsq = i64{n} * n;
  std::vector<double> T(i64{n} * no), M(packed_size(no));
  for (int part = 0; part < 2; ++part) {
    const double* C = sp.C.data() + part * nsq;
    mm(b.S.data() + part * b.nn, C, T.data(), n, n, no, mode_packed, mode_dense, mode_dense, 1.0,
       0.0);
    mm(C, T.data(), M.data(), no, n, no, mode_transposed, mode_dense, mode_packed, 1.0,
       part == 0 ? 0.0 : 1.0);
  }
  rel_inverse_sqrt(M.data(), no, "overlap of the starting occupied orbitals (linearly dependent)");
  for (int part = 0; part < 2; ++part) {
    double* C = sp.C.data() + part * nsq;
    mm(C, M.data(), T.data(), n, no, no, mode_dense, mode_packed, mode_dense, 1.0, 0.0);
    if (mp_master()) vec_copy(C, T.data(), i64{n} * no);
  }
}

// Energy sums of one spin's occupied orbitals.
struct energy_sums {
  double q1 = 0, ed = 0, e1 = 0;
};

// Phi = (H + F) C_occ per block, the sums and the error vector into slot w.
void apply_fock(const model_blocks& b, spin_state& sp, int w, energy_sums& sums) {
  const int n = b.n, no = sp.no;
  const i64 nn = b.nn, nsq = i64{n} * n, block = i64{n} * no;
  const bool master = mp_master();
  double* r = sp.rslots.data() + w * b.p;
  if (master) vec_copy(sp.fslots.data() + w * 2 * nn, sp.F.data(), 2 * nn);
  if (no == 0) {
    if (master) vec_fill(r, 0.0, b.p);
    return;
  }
  const double* CL = sp.C.data();
  const double* CS = CL + nsq;
  double* PL = sp.phi.data();
  double* PS = PL + block;
  mm(b.H.data(), CL, PL, n, n, no, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mm(b.H.data() + nn, CS, PS, n, n, no, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  if (master) sums.ed += vec_dot(CL, PL, block) + vec_dot(CS, PS, block);
  mm(b.h_ls(), CS, PL, n, n, no, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
  mm(b.h_ls(), CL, PS, n, n, no, mode_transposed, mode_dense, mode_dense, 1.0, 1.0);
  if (master) sums.e1 += vec_dot(CL, PL, block) + vec_dot(CS, PS, block);
  mm(sp.F.data(), CL, PL, n, n, no, mode_packed, mode_dense, mode_dense, 1.0, 1.0);
  mm(sp.F.data() + nn, CS, PS, n, n, no, mode_packed, mode_dense, mode_dense, 1.0, 1.0);

  // Y = X S C_occ and Z = X Phi per block; R = Y Z^T - Z Y^T.
  std::vector<double> T(block), Y(2 * block), Z(2 * block), R(nsq);
  for (int part = 0; part < 2; ++part) {
    const double* X = b.X.data() + part * nn;
    mm(b.S.data() + part * nn, CL + part * nsq, T.data(), n, n, no, mode_packed, mode_dense,
       mode_dense, 1.0, 0.0);
    if (part == 1 && master) sums.q1 += vec_dot(CS, T.data(), block);
    mm(X, T.data(), Y.data() + part * block, n, n, no, mode_packed, mode_dense, mode_dense, 1.0,
       0.0);
    mm(X, PL + part * block, Z.data() + part * block, n, n, no, mode_packed, mode_dense, mode_dense,
       1.0, 0.0);
  }
  // (LL, SS, LS) = (Y_L Z_L, Y_S Z_S, Y_L Z_S) minus the transposed pairs.
  const int left[3] = {0, 1, 0}, right[3] = {0, 1, 1};
  for (int k = 0; k < 3; ++k) {
    const double* Ya = Y.data() + left[k] * block;
    const double* Za = Z.data() + left[k] * block;
    const double* Yb = Y.data() + right[k] * block;
    const double* Zb = Z.data() + right[k] * block;
    mm(Ya, Zb, R.data(), n, no, n, mode_dense, mode_transposed, mode_dense, 1.0, 0.0);
    mm(Za, Yb, R.data(), n, no, n, mode_dense, mode_transposed, mode_dense, -1.0, 1.0);
    if (!master) continue;
    if (k < 2)
      pack_lower(R.data(), r + k * nn, n);
    else
      vec_copy(r + 2 * nn, R.data(), nsq);
  }
  if (master) vec_scale(r + nn, b.small_weight, nn + nsq);
}

// Rayleigh-Ritz in the span of the N electronic solutions, with the Fock and metric blocks of
// the two-block basis itself (full: H + F, LL and SS). The Loewdin form has the norm 2c^2 of its
// small-component block, and an eigensolver's rounding, of that size times the machine
// precision, mixes the electronic solutions among themselves (1e-3 Eh with c scaled by 1e4). The
// span itself is accurate to the precision (the gap to the negative-energy solutions is 2c^2),
// and in the two-block basis every block is of the size of the energies; so the orbitals and
// energies come out as accurate as the Fock matrix for any c.
void refine(const model_blocks& b, const double* full, spin_state& sp) {
  const int n = b.n;
  const i64 nn = b.nn, nsq = i64{n} * n;
  const bool master = mp_master();
  const double* CL = sp.C.data();
  const double* CS = CL + nsq;
  std::vector<double> P(2 * nsq), R(nsq), M(nn), Mh(nn), Y(nsq), T(nsq), e(n);
  // P = (H + F) C per block; R = C^T P; M = C^T S C.
  mm(full, CL, P.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mm(b.h_ls(), CS, P.data(), n, n, n, mode_dense, mode_dense, mode_dense, 1.0, 1.0);
  mm(full + nn, CS, P.data() + nsq, n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mm(b.h_ls(), CL, P.data() + nsq, n, n, n, mode_transposed, mode_dense, mode_dense, 1.0, 1.0);
  mm(CL, P.data(), R.data(), n, n, n, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  mm(CS, P.data() + nsq, R.data(), n, n, n, mode_transposed, mode_dense, mode_dense, 1.0, 1.0);
  for (int part = 0; part < 2; ++part) {
    const double* C = sp.C.data() + part * nsq;
    mm(b.S.data() + part * nn, C, T.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    mm(C, T.data(), M.data(), n, n, n, mode_transposed, mode_dense, mode_packed, 1.0,
       part == 0 ? 0.0 : 1.0);
  }
  if (master) vec_copy(Mh.data(), M.data(), nn);
  rel_inverse_sqrt(Mh.data(), n, "overlap of the electronic solutions");
  // R' = Mh R Mh (R symmetrised), its eigenvectors Y; C := C Mh Y.
  if (master)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        M[packed_slot(i, j)] = 0.5 * (R[i64{j} * n + i] + R[i64{i} * n + j]);
  mm(M.data(), Mh.data(), T.data(), n, n, n, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
  mm(Mh.data(), T.data(), M.data(), n, n, n, mode_packed, mode_dense, mode_packed, 1.0, 0.0);
  if (master) eigen_serial(M.data(), Y.data(), e.data(), n);
  mm(Mh.data(), Y.data(), T.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  for (int part = 0; part < 2; ++part) {
    mm(sp.C.data() + part * nsq, T.data(), P.data() + part * nsq, n, n, n, mode_dense, mode_dense,
       mode_dense, 1.0, 0.0);
  }
  if (master) {
    vec_copy(sp.C.data(), P.data(), 2 * nsq);
    vec_copy(sp.e.data(), e.data(), n);
  }
}

// New orbitals of one spin from the 2N x 2N Fock matrix in the Loewdin basis: the upper N.
void diagonalize(const model_blocks& b, spin_state& sp) {
  const int n = b.n, n2 = 2 * n;
  const i64 nn = b.nn, nsq = i64{n} * n;
  const bool master = mp_master();
  std::vector<double> full(2 * nn), T(nsq), A(nsq), B(nsq), Cm(nsq);
  if (master)
    for (i64 k = 0; k < 2 * nn; ++k) full[k] = b.H[k] + sp.F[k];
  const double* XL = b.X.data();
  const double* XS = XL + nn;
  mm(full.data(), XL, T.data(), n, n, n, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
  mm(XL, T.data(), A.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mm(b.h_ls(), XS, T.data(), n, n, n, mode_dense, mode_packed, mode_dense, 1.0, 0.0);
  mm(XL, T.data(), B.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mm(full.data() + nn, XS, T.data(), n, n, n, mode_packed, mode_packed, mode_dense, 1.0, 0.0);
  mm(XS, T.data(), Cm.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);

  std::vector<double> VL(nsq), VS(nsq);
  timer("Diagonalization", '-');
  if (master) {
    std::vector<double> Fp(packed_size(n2)), V(i64{n2} * n2), e(n2);
    for (int i = 0; i < n2; ++i)
      for (int j = 0; j <= i; ++j) {
        double v;
        if (i < n)
          v = A[i64{j} * n + i];
        else if (j < n)
          v = B[i64{i - n} * n + j]; // (B^T)(i - n, j)
        else
          v = Cm[i64{j - n} * n + (i - n)];
        Fp[packed_slot(i, j)] = v;
      }
    eigen_serial(Fp.data(), V.data(), e.data(), n2);
    for (int j = 0; j < n; ++j) {
      const double* v = V.data() + i64{n + j} * n2;
      vec_copy(VL.data() + i64{j} * n, v, n);
      vec_copy(VS.data() + i64{j} * n, v + n, n);
      sp.e[j] = e[n + j];
    }
  }
  timer("Diagonalization", '+');
  mm(XL, VL.data(), sp.C.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mm(XS, VS.data(), sp.C.data() + nsq, n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  refine(b, full.data(), sp);
}

// Node 0: the spin density blocks D_LL, D_SS of the occupied orbitals (collective products).
void spin_density(const model_blocks& b, const spin_state& sp, double* D, double factor,
                  double beta) {
  const i64 nsq = i64{b.n} * b.n;
  for (int part = 0; part < 2; ++part) {
    const double* C = sp.C.data() + part * nsq;
    if (sp.no > 0)
      mm(C, C, D + part * b.nn, b.n, sp.no, b.n, mode_dense, mode_transposed, mode_packed, factor,
         beta);
    else if (mp_master() && beta == 0.0)
      vec_fill(D + part * b.nn, 0.0, b.nn);
  }
}

} // namespace

void rel_dft_check_model(const char* model, int four, const functional_record& functional, int necp,
                         int fit, int restrict, int closed) {
  if (std::string why = scf_dft_functional_refusal(functional); !why.empty())
    mp_fatal_collective(why);
  if (necp != 0)
    mp_fatal_collective("\n the %s Hamiltonian (four=%d) has no form with core potentials: give "
                        "an all-electron basis\n",
                        model, four);
  if (fit != 'V')
    mp_fatal_collective("\n the %s Kohn-Sham SCF (four=%d) fits the density in the Coulomb "
                        "metric: give fit=v in '$scf'\n",
                        model, four);
  if (restrict != 0 && closed == 0)
    mp_fatal_collective("\n the %s Kohn-Sham SCF (four=%d) has no restricted open-shell form: "
                        "give $scf restrict=0 $end\n",
                        model, four);
}

void rel_dft_scf_diis() {
  const bool master = mp_master();
  for (std::string_view name : reset_timers) timer(name, '0');
  timer(main_timer, '-');

  diis_settings s;
  int fine = 0;
  if (master) {
    s.read_on_master();
    fine = s.grid == 0 || s.gmax < 0.1 ? 1 : 0;
  }
  s.broadcast();
  check_settings(s);
  const bool closed = s.closed != 0;
  const int spins = closed ? 1 : 2;

  // Set-up call: Enn, S, H0, invA.
  if (master) {
    dic_put(rec::grid_new, s.grid_adapt);
    dic_put(rec::scf_iter, -1);
  }
  rel_dft_fock();

  model_blocks b;
  b.n = s.n;
  b.nn = packed_size(s.n);
  b.p = 2 * b.nn + i64{s.n} * s.n;
  b.two_c2 = 2 * rel_light_speed() * rel_light_speed();
  b.small_weight = std::pow(speed_of_light / rel_light_speed(), 2);
  const int n = s.n;
  const i64 nn = b.nn, nsq = i64{n} * n;
  b.S.resize(2 * nn);
  b.H.resize(2 * nn + nsq);
  b.X.resize(2 * nn);
  if (master) {
    dic_read(rec::s.name, 0, b.S.data(), 8 * 2 * nn);
    dic_read(rec::h0.name, 0, b.H.data(), 8 * (2 * nn + nsq));
    vec_copy(b.X.data(), b.S.data(), 2 * nn);
  }
  rel_inverse_sqrt(b.X.data(), n, "large-component metric S_LL (near-dependent basis functions)");
  rel_inverse_sqrt(b.X.data() + nn, n,
                   "small-component metric S_SS (near-dependent basis functions)");

  // Starting orbitals. The first evaluation starts from the electronic solutions of the bare
  // Hamiltonian: the guess holds complex spinors, whose doubles are no two-block orbitals (read as
  // such, the occupied columns of HBr are linearly dependent). Later ones continue from the
  // first 2 N^2 doubles of `Ca` (`Cb`; an open shell without `Cb` of that size starts both spins
  // from `Ca`), made orthonormal in the two-block metric.
  int neval = 0;
  if (master) neval = dic_get(rec::neval);
  mp_bcast(&neval, 1);
  spin_state sp[2];
  const std::string_view c_names[2] = {rec::orbitals_ca.name, rec::orbitals_cb.name};
  const std::string_view e_names[2] = {rec::orbitals_ea.name, rec::orbitals_eb.name};
  const std::string_view f_names[2] = {rec::fa.name, rec::fb.name};
  for (int k = 0; k < spins; ++k) {
    spin_state& x = sp[k];
    x.no = k == 0 ? s.na : s.nb;
    x.C.resize(2 * nsq);
    x.phi.resize(2 * i64{n} * x.no);
    x.F.resize(2 * nn);
    x.fslots.resize(diis_slots * 2 * nn);
    x.rslots.resize(diis_slots * b.p);
    x.e.resize(n);
    if (neval == 0) {
      diagonalize(b, x); // x.F is zero
    } else {
      if (master) {
        const bool own = k == 0 || (dic_exists(c_names[1]) && dic_size(c_names[1]) >= 16 * nsq);
        dic_read(own ? c_names[k] : c_names[0], 0, x.C.data(), 8 * 2 * nsq);
      }
      orthonormalize_occupied(b, x);
    }
    if (master) dic_write(c_names[k], 0, x.C.data(), 8 * 2 * nsq);
  }

  if (master) {
    std::printf("\n it.       energy       energy change    gradient     time\n");
    std::fflush(stdout);
  }

  std::vector<double> D(2 * nn), RR(packed_size(diis_slots), 0.0), coef(diis_slots);
  int count = 0, w = -1;
  double previous = 0, gmax = 0;
  bool converged = false;
  for (int it = 0;; ++it) {
    if (master) {
      dic_put(rec::scf_iter, it);
      dic_put(rec::grid_fine, fine);
    }
    mp_bcast(&fine, 1);

    for (int k = 0; k < spins; ++k) {
      spin_density(b, sp[k], D.data(), 1.0, 0.0);
      if (master) dic_write(k == 0 ? rec::da.name : rec::db.name, 0, D.data(), 8 * 2 * nn);
    }
    rel_dft_fock();
    double terms[5] = {}; // Enn, EJ, Ex, Ec, grid_new
    if (master) {
      terms[0] = dic_get(rec::enn);
      terms[1] = dic_get(rec::e_j);
      terms[2] = dic_get(rec::e_x);
      terms[3] = dic_get(rec::e_c);
      terms[4] = dic_get(rec::grid_new);
      for (int k = 0; k < spins; ++k) dic_read(f_names[k], 0, sp[k].F.data(), 8 * 2 * nn);
    }
    mp_bcast(terms, 5);

    // DIIS slots; a rebuilt grid restarts the history.
    count = std::min(count + 1, diis_slots);
    w = (w + 1) % diis_slots;
    if (terms[4] != 0) count = 1, w = 0;

    energy_sums sums;
    for (int k = 0; k < spins; ++k) apply_fock(b, sp[k], w, sums);
    double energy = 0;
    if (master) {
      if (closed) sums.q1 *= 2, sums.ed *= 2, sums.e1 *= 2;
      const double ev = sums.ed + b.two_c2 * sums.q1;
      energy = sums.e1 + terms[1] + terms[2] + terms[3] + terms[0];
      dic_put(rec::q1, sums.q1);
      dic_put(rec::e_t, sums.e1 - ev);
      dic_put(rec::e_v, ev);
      dic_put(rec::escf, energy);
      dic_put(rec::energy, energy);

      gmax = 0;
      for (int k = 0; k < spins; ++k)
        gmax = std::max(gmax, vec_max_abs(sp[k].rslots.data() + w * b.p, b.p));
      for (int j = 0; j < count; ++j) {
        double v = 0;
        for (int k = 0; k < spins; ++k)
          v += vec_dot(sp[k].rslots.data() + j * b.p, sp[k].rslots.data() + w * b.p, b.p);
        RR[packed_slot(std::max(j, w), std::min(j, w))] = v;
      }
      double g[2];
      dic_get_array(rec::scf_gmax, g);
      g[0] = gmax;
      dic_put_array(rec::scf_gmax, g);
      diis_solve(std::span<const double>(RR.data(), packed_size(count)),
                 std::span<double>(coef.data(), count), count);
    }
    mp_bcast(&gmax, 1);
    mp_bcast(&energy, 1);

    const double time = timer(main_timer, 't');
    if (master) {
      std::printf(" %3d%18.10lf%15.10lf%13.8lf%9.1lf\n", it, energy,
                  it == 0 ? 0.0 : energy - previous, gmax, time);
      std::fflush(stdout);
    }
    previous = energy;
    // An unordered comparison (a NaN error) does not converge.
    if (s.convergence > gmax && fine != 0) {
      converged = true;
      break;
    }
    if (it + 1 >= s.iterations) break;

    for (int k = 0; k < spins; ++k) {
      spin_state& x = sp[k];
      if (master) {
        vec_fill(x.F.data(), 0.0, 2 * nn);
        for (int j = 0; j < count; ++j)
          vec_axpy(x.F.data(), x.fslots.data() + j * 2 * nn, coef[j], 2 * nn);
        dic_write(f_names[k], 0, x.F.data(), 8 * 2 * nn);
      }
      diagonalize(b, x);
      if (master) {
        dic_write(c_names[k], 0, x.C.data(), 8 * 2 * nsq);
        dic_write(e_names[k], 0, x.e.data(), 8 * i64{n});
      }
    }

    // The accurate grid once the error is small, at the latest for the last iteration.
    if (master) {
      int grid_new = 0;
      if (fine == 0 && (s.grid_accuracy[1] > gmax || it + 2 >= s.iterations)) {
        fine = 1;
        grid_new = s.grid_adapt;
      }
      dic_put(rec::grid_new, grid_new);
    }
  }

  if (master) {
    std::printf(converged ? " converged!\n" : " no convergence!\n");
    std::fflush(stdout);
    dic_put(rec::grid_new, 0);
  }

  // D = (D_LL, D_SS, D_LS) and W = (W_LL, W_SS) of the last Fock build.
  const double weight = closed ? 2.0 : 1.0;
  std::vector<double> Dt(2 * nn + nsq), W(2 * nn);
  for (int k = 0; k < spins; ++k) spin_density(b, sp[k], Dt.data(), weight, k == 0 ? 0.0 : 1.0);
  for (int k = 0; k < spins; ++k) {
    const spin_state& x = sp[k];
    const int no = x.no;
    const double beta = k == 0 ? 0.0 : 1.0;
    if (no == 0) {
      if (master && k == 0) vec_fill(Dt.data() + 2 * nn, 0.0, nsq), vec_fill(W.data(), 0.0, 2 * nn);
      continue;
    }
    const i64 block = i64{n} * no;
    const double* CL = x.C.data();
    const double* CS = CL + nsq;
    mm(CL, CS, Dt.data() + 2 * nn, n, no, n, mode_dense, mode_transposed, mode_dense, weight, beta);
    // e = C_L^T Phi_L + C_S^T Phi_S, symmetrised.
    std::vector<double> eps(i64{no} * no), T(block);
    mm(CL, x.phi.data(), eps.data(), no, n, no, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
    mm(CS, x.phi.data() + block, eps.data(), no, n, no, mode_transposed, mode_dense, mode_dense,
       1.0, 1.0);
    if (master)
      for (int i = 0; i < no; ++i)
        for (int j = 0; j < i; ++j) {
          const double v = 0.5 * (eps[i64{j} * no + i] + eps[i64{i} * no + j]);
          eps[i64{j} * no + i] = eps[i64{i} * no + j] = v;
        }
    for (int part = 0; part < 2; ++part) {
      const double* C = x.C.data() + part * nsq;
      mm(C, eps.data(), T.data(), n, no, no, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
      mm(T.data(), C, W.data() + part * nn, n, no, n, mode_dense, mode_transposed, mode_packed,
         -weight, beta);
    }
  }
  if (master) {
    vec_axpy(W.data() + nn, Dt.data() + nn, -b.two_c2, nn);
    dic_write(rec::d.name, 0, Dt.data(), 8 * (2 * nn + nsq));
    dic_write(rec::w.name, 0, W.data(), 8 * 2 * nn);
  }

  timer(main_timer, '+');
  for (std::string_view name : reset_timers) timer(name, 'r');
}

} // namespace molvane
