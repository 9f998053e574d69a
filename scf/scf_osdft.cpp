#include "scf/scf_osdft.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "dft/xc_integration/xc_gradient.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "integrals/one_electron/int3c_coulomb_deriv.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_deriv.h"
#include "integrals/two_electron/gradient_steps.h"
#include "integrals/two_electron/int1e_step.h"
#include "linalg/eigen.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"
#include "scf/scf_blocks.h"
#include "scf/scf_dft_fit.h"
#include "scf/scf_orbital_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* main_timer = "SCF Equations";
// The rotation of the open pair that tests a converged point for a saddle (rad), and the
// least fall of the energy's second-order part along it (Eh) that counts as one.
constexpr double osdft_probe_angle = 0.05;
constexpr double osdft_saddle_drop = 1e-8;
constexpr const char* loop_timers[] = {"Coulomb-type Integrals", "Grid Construction",
                                       "Numerical Integration",  "Diagonalization",
                                       "Matrix Multiply",        "Plane Rotations"};

// Node 0: count doubles of a record from element `first` into `out`.
void read_at(std::string_view name, double* out, i64 count, i64 first = 0) {
  if (mp_master()) dic_read(name, 8 * first, out, 8 * count);
}
void write_at(std::string_view name, const double* in, i64 count, i64 first = 0) {
  if (mp_master()) dic_write(name, 8 * first, in, 8 * count);
}

// Node 0: the intermediates of the orbital gradient from the Kohn-Sham matrices F (F_ma, F_ta,
// F_mb, F_tb, packed one after another) and the first o + 2 orbitals C:
// Y = (W1 | W2a | W2b), W1 = (F_ma + F_mb) C_closed - (F_ta + F_tb) C_closed / 2 (collective
// multiplies), W2a = F_ma a - F_ta a / 2, W2b = F_mb b - F_ta b / 2.
void open_singlet_products(const double* F, const double* C, double* Y, int n, int o) {
  const i64 NN = packed_size(n);
  const double* Fma = F;
  const double* Fta = F + NN;
  const double* Fmb = F + 2 * NN;
  const double* Ftb = F + 3 * NN;
  const double weights[4] = {1.0, 1.0, -0.5, -0.5};
  const double* matrices[4] = {Fma, Fmb, Fta, Ftb};
  if (o > 0)
    for (int k = 0; k < 4; ++k)
      mat_mult(matrices[k], C, Y, n, n, o, mode_packed, mode_dense, mode_dense, weights[k],
               k == 0 ? 0.0 : 1.0);
  if (!mp_master()) return;
  const double* a = C + i64{o} * n;
  const double* b = a + n;
  double* w2a = Y + i64{o} * n;
  double* w2b = w2a + n;
  mat_vec(Fma, a, w2a, n, n, mode_packed, 1.0, 0.0);
  mat_vec(Fmb, b, w2b, n, n, mode_packed, 1.0, 0.0);
  mat_vec(Fta, a, w2a, n, n, mode_packed, -0.5, 1.0);
  mat_vec(Fta, b, w2b, n, n, mode_packed, -0.5, 1.0);
}

// Node 0: the semicanonical orbitals' blocks: the k orbitals from column `first` rotated to the
// eigenvectors of their block of Fs (FC = Fs C); energies ascending into e (collective).
void diagonal_block(const double* FC, double* C, double* e, int n, int first, int k) {
  if (k == 0) return;
  const bool master = mp_master();
  const i64 off = i64{first} * n;
  mem_array<double> A(packed_size(k)), U(i64{k} * k), T(i64{n} * k);
  mat_mult(C + off, FC + off, A.data(), k, n, k, mode_transposed, mode_dense, mode_packed, 1, 0);
  if (master) eigen_serial(A.data(), U.data(), e, k);
  mat_mult(C + off, U.data(), T.data(), n, k, k, mode_dense, mode_dense, mode_dense, 1, 0);
  if (master) vec_copy(C + off, T.data(), i64{n} * k);
}

} // namespace

osdft_layout osdft_rotation_layout(int n, int na) {
  osdft_layout L;
  L.n = n;
  L.o = na - 1;
  L.v = n - L.o - 2;
  L.cv = 0;
  L.co = i64{L.o} * L.v;
  L.ov = L.co + 2 * i64{L.o};
  L.oo = L.ov + 2 * i64{L.v};
  L.nrot = L.oo + 1;
  return L;
}

void osdft_preconditioner(const double* e, double* P, const osdft_layout& L) {
  const int o = L.o, v = L.v;
  mem_array<double> D(L.nrot);
  gap_mult(D.data() + L.cv, nullptr, e, e + o + 2, o, v);
  gap_mult(D.data() + L.co, nullptr, e, e + o, o, 2);
  gap_mult(D.data() + L.ov, nullptr, e + o, e + o + 2, 2, v);
  D[L.oo] = std::fabs(e[o + 1] - e[o]);
  const double shift = std::max(0.0, 0.125 - D[vec_argmin(D.data(), L.nrot)]);
  vec_fill(P, 1.0, L.nrot);
  vec_div_shifted(P, P, D.data(), shift, L.nrot);
}

std::string osdft_refusal(int na, int nb, int n, int iterations) {
  char text[320];
  if (na != nb)
    std::snprintf(text, sizeof text,
                  "\n theory OSDFT describes a singlet with two open shells and needs as many "
                  "alpha as beta electrons (Na = %d, Nb = %d)\n",
                  na, nb);
  else if (na < 1)
    std::snprintf(text, sizeof text,
                  "\n theory OSDFT needs at least two electrons for its two open shells (Na = "
                  "%d)\n",
                  na);
  else if (na + 1 > n)
    std::snprintf(text, sizeof text,
                  "\n theory OSDFT needs %d orbitals for its closed and two open shells, the "
                  "basis has %d functions\n",
                  na + 1, n);
  else if (iterations < 1)
    std::snprintf(text, sizeof text,
                  "\n theory OSDFT needs at least one iteration (iterations = %d in '$scf')\n",
                  iterations);
  else
    return {};
  return text;
}

void osdft_setup_integrals(const osdft_names& r, double* nuclear, double threshold) {
  int1e_step_records names;
  names.molecule = r.molecule;
  names.ecp = r.ecp;
  names.basis = r.basis;
  names.s = r.S;
  names.h = r.H0;
  names.t = "T";
  names.sxyz = "Sxyz";
  names.announce = false;
  const double field[3] = {0, 0, 0};
  double moments[9] = {};
  one_electron_integrals(names, nuclear, field, moments, 0, threshold);

  const pool_ptr<molecule> mol(mol_load(true, r.molecule));
  const pool_ptr<basis_record> fit(basis_load(true, r.fit, *mol));
  const int M = fit->nbasis;
  const char* name = "Inversion of V-Matrix";
  timer(name, '0');
  timer(name, '-');
  mem_array<double> A(packed_size(M));
  fit2c_metric(*fit, A.data());
  if (mp_master()) {
    scf_fit_factor(A.data(), *fit, "Coulomb");
    write_at(r.invA, A.data(), packed_size(M));
  }
  timer(name, '+');
  timer(name, 'r');
}

void osdft_energy_fock(const osdft_names& r, const functional_record& functional, int o, bool adapt,
                       bool first, double nuclear, osdft_energies& e, double threshold) {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, r.molecule));
  const pool_ptr<basis_record> basis(basis_load(true, r.basis, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, r.fit, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, r.grid));
  const int n = basis->nbasis, M = fit->nbasis;
  const i64 NN = packed_size(n), MM = packed_size(M);

  // Densities: mixed alpha, triplet alpha, mixed beta, triplet beta.
  mem_array<double> C(i64{o + 2} * n), P(4 * NN);
  read_at(r.orbitals, C.data(), i64{o + 2} * n);
  double* Dc = P.data() + 3 * NN;
  if (o > 0)
    mat_mult(C.data(), C.data(), Dc, n, o, n, mode_dense, mode_transposed, mode_packed, 1, 0);
  else
    vec_fill(Dc, 0.0, NN);
  if (master) {
    const double* a = C.data() + i64{o} * n;
    const double* b = a + n;
    for (int k = 0; k < 3; ++k) vec_copy(P.data() + k * NN, Dc, NN);
    sym_rank2_update(P.data(), a, a, n, n, mode_packed, 1.0, 1.0);
    sym_rank2_update(P.data() + NN, a, a, n, n, mode_packed, 1.0, 1.0);
    sym_rank2_update(P.data() + NN, b, b, n, n, mode_packed, 1.0, 1.0);
    sym_rank2_update(P.data() + 2 * NN, b, b, n, n, mode_packed, 1.0, 1.0);
    write_at(r.Da, P.data(), 2 * NN);
    write_at(r.Db, P.data() + 2 * NN, 2 * NN);
  }

  // Fits: b, c = V^-1 b (alpha pair, beta pair), the Coulomb energies.
  mem_array<double> b(4 * i64{M}), c(4 * i64{M}), V(MM);
  int3c_coulomb_fit_rhs(*basis, *fit, P.data(), b.data(), 4, threshold);
  if (master) {
    read_at(r.invA, V.data(), MM);
    packed_solve(V.data(), c.data(), b.data(), M, 4);
    write_at(r.da, c.data(), 2 * i64{M});
    write_at(r.db, c.data() + 2 * i64{M}, 2 * i64{M});
    for (int d = 0; d < 2; ++d) {
      const double* ba = b.data() + d * i64{M};
      const double* bb = ba + 2 * i64{M};
      const double* ca = c.data() + d * i64{M};
      const double* cb = ca + 2 * i64{M};
      e.EJ[d] = 0.5 * vec_dot(ba, ca, M) + 0.5 * vec_dot(ba, cb, M) + 0.5 * vec_dot(bb, ca, M) +
                0.5 * vec_dot(bb, cb, M);
    }
  }

  mem_array<double> atomic(M);
  read_at(r.atomic, atomic.data(), M);
  constexpr int unrestricted = 0, accurate = 1, coarse = 0;
  if (adapt) {
    grid_build_and_integrate_fit(*mol, *fit, *grid, c.data() + M, c.data() + 3 * i64{M},
                                 atomic.data(), functional, unrestricted, accurate);
    if (master) {
      std::printf(" Grid: %8d points\n", grid->points[0]);
      std::fflush(stdout);
      grid_write(r.grid, *grid);
    }
  }
  mem_array<double> weights(i64{grid->points[0]} + 1);
  if (first) {
    grid_point_weights_fit(*mol, *fit, *grid, weights.data(), nullptr, atomic.data(), accurate);
    write_at(r.weights, weights.data(), grid->points[0]);
    mem_array<double> w1(i64{grid->points[1]} + 1);
    grid_point_weights_fit(*mol, *fit, *grid, w1.data(), nullptr, atomic.data(), coarse);
    write_at(r.weights_coarse, w1.data(), grid->points[1]);
  } else {
    read_at(r.weights, weights.data(), grid->points[0]);
  }

  // Exchange-correlation of both determinants in one sweep; w = V^-1 x + c_a + c_b.
  mem_array<double> x(4 * i64{M}), w(4 * i64{M});
  grid_xc_fit_vector(*mol, *fit, *grid, weights.data(), c.data(), c.data() + 2 * i64{M}, x.data(),
                     x.data() + 2 * i64{M}, e.Ex, e.Ec, functional, 2, unrestricted, accurate);
  if (master) {
    packed_solve(V.data(), w.data(), x.data(), M, 4);
    for (int s = 0; s < 2; ++s)
      for (int t = 0; t < 2; ++t)
        vec_axpy(w.data() + 2 * i64{M} * s, c.data() + 2 * i64{M} * t, 1.0, 2 * i64{M});
    write_at(r.fa, w.data(), 2 * i64{M});
    write_at(r.fb, w.data() + 2 * i64{M}, 2 * i64{M});
  }
  mem_array<double> F(4 * NN);
  vec_fill(F.data(), 0.0, 4 * NN);
  int3c_coulomb_matrix(*basis, *fit, F.data(), w.data(), 4, threshold);

  if (master) {
    mem_array<double> H(NN);
    read_at(r.H0, H.data(), NN);
    for (int d = 0; d < 2; ++d) {
      e.E1[d] = mat_trace_product(H.data(), P.data() + d * NN, n, 0, 0) +
                mat_trace_product(H.data(), P.data() + (2 + d) * NN, n, 0, 0);
      vec_axpy(F.data() + d * NN, H.data(), 1.0, NN);
      vec_axpy(F.data() + (2 + d) * NN, H.data(), 1.0, NN);
      e.E[d] = e.E1[d] + nuclear + e.EJ[d] + e.Ex[d] + e.Ec[d];
    }
    write_at(r.Fa, F.data(), 2 * NN);
    write_at(r.Fb, F.data() + 2 * NN, 2 * NN);
  }
}

double osdft_orbital_gradient(const osdft_names& r, int n, int na, bool semicanonical) {
  const bool master = mp_master();
  const osdft_layout L = osdft_rotation_layout(n, na);
  const int o = L.o, v = L.v;
  const i64 NN = packed_size(n);
  mem_array<double> F(4 * NN), C(i64{n} * n), e(n);
  if (master) {
    read_at(r.Fa, F.data(), 2 * NN);
    read_at(r.Fb, F.data() + 2 * NN, 2 * NN);
    read_at(r.orbitals, C.data(), i64{n} * n);
  }
  if (semicanonical) {
    mem_array<double> Fs(NN), FC(i64{n} * n);
    if (master) {
      vec_fill(Fs.data(), 0.0, NN);
      const double weights[4] = {1.0, -0.5, 1.0, -0.5};
      for (int k = 0; k < 4; ++k) vec_axpy(Fs.data(), F.data() + k * NN, weights[k], NN);
    }
    mat_mult(Fs.data(), C.data(), FC.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1, 0);
    diagonal_block(FC.data(), C.data(), e.data(), n, 0, o);
    diagonal_block(FC.data(), C.data(), e.data() + o + 2, n, o + 2, v);
    if (master) {
      for (int t = 0; t < 2; ++t)
        e[o + t] = vec_dot(C.data() + i64{o + t} * n, FC.data() + i64{o + t} * n, n);
      write_at(r.orbitals, C.data(), i64{n} * n);
      write_at(r.energies, e.data(), n);
      mem_array<double> P(L.nrot);
      osdft_preconditioner(e.data(), P.data(), L);
      write_at(r.Z, P.data(), L.nrot);
    }
  }

  // The gradient with the orbitals as they now stand.
  mem_array<double> Y(i64{n} * (o + 2)), G(L.nrot);
  open_singlet_products(F.data(), C.data(), Y.data(), n, o);
  const double* Cv = C.data() + i64{o + 2} * n;
  if (o > 0 && v > 0)
    mat_mult(Cv, Y.data(), G.data() + L.cv, v, n, o, mode_transposed, mode_dense, mode_dense, 1, 0);
  double gmax = 0;
  if (master) {
    const double* a = C.data() + i64{o} * n;
    const double* W2 = Y.data() + i64{o} * n; // W2a, W2b
    for (int i = 0; i < o; ++i)
      for (int t = 0; t < 2; ++t)
        G[L.co + 2 * i + t] = vec_dot(a + i64{t} * n, Y.data() + i64{i} * n, n) -
                              vec_dot(W2 + i64{t} * n, C.data() + i64{i} * n, n);
    for (int t = 0; t < 2; ++t)
      for (int p = 0; p < v; ++p)
        G[L.ov + i64{t} * v + p] = vec_dot(Cv + i64{p} * n, W2 + i64{t} * n, n);
    G[L.oo] = vec_dot(a + n, W2, n) - vec_dot(W2 + n, a, n);
    gmax = vec_max_abs(G.data(), L.nrot);
    write_at(r.G, G.data(), L.nrot);
  }
  mp_bcast(&gmax, 1);
  return gmax;
}

void osdft_rotate_orbitals(const osdft_names& r, int n, int na) {
  const osdft_layout L = osdft_rotation_layout(n, na);
  const int o = L.o, v = L.v;
  mem_array<double> C(i64{n} * n), X(L.nrot);
  read_at(r.orbitals, C.data(), i64{n} * n);
  read_at(r.X, X.data(), L.nrot);
  double* Co = C.data() + i64{o} * n;
  double* Cv = Co + 2 * i64{n};
  if (v > 0 && o > 0) rotate_by_angles(Cv, C.data(), X.data() + L.cv, n, v, o);
  if (o > 0) rotate_by_angles(Co, C.data(), X.data() + L.co, n, 2, o);
  if (v > 0) rotate_by_angles(Cv, Co, X.data() + L.ov, n, v, 2);
  if (mp_master()) {
    const double theta = X[L.oo];
    vec_rotate(Co, Co + n, std::sin(theta), std::cos(theta), n);
    write_at(r.orbitals, C.data(), i64{n} * n);
  }
}

void osdft_energy_weighted_density(const osdft_names& r, int n, int na) {
  const int o = na - 1, k = o + 2;
  const i64 NN = packed_size(n);
  mem_array<double> F(4 * NN), C(i64{n} * k), Y(i64{n} * k), Q(i64{n} * k), M(packed_size(k)),
      W(NN);
  if (mp_master()) {
    read_at(r.Fa, F.data(), 2 * NN);
    read_at(r.Fb, F.data() + 2 * NN, 2 * NN);
    read_at(r.orbitals, C.data(), i64{n} * k);
  }
  open_singlet_products(F.data(), C.data(), Y.data(), n, o);
  mat_mult(C.data(), Y.data(), M.data(), k, n, k, mode_transposed, mode_dense, mode_packed, -1, 0);
  mat_mult(C.data(), M.data(), Q.data(), n, k, k, mode_dense, mode_packed, mode_dense, 1, 0);
  mat_mult(Q.data(), C.data(), W.data(), n, k, n, mode_dense, mode_transposed, mode_packed, 2, 0);
  write_at(r.W, W.data(), NN);
}

namespace {

// A converged point whose energy falls along the rotation of the open pair is a saddle: a
// symmetric start (the delocalised sigma pair of a stretched H2) has no gradient out of it.
// Turns the pair by a small angle and evaluates the energy there (`energy` that of the
// current orbitals, node 0): true, with a line, when it falls by more than its first-order
// part can, the orbitals left turned; otherwise they are turned back and the step record is
// restored.
bool osdft_leave_saddle(const osdft_names& r, const osdft_settings& s, const osdft_layout& L,
                        double nuclear, double energy) {
  const bool master = mp_master();
  mem_array<double> step(L.nrot), X(L.nrot);
  double g = 0;
  read_at(r.X, step.data(), L.nrot);
  read_at(r.G, &g, 1, L.oo);
  auto turn = [&](double theta) {
    if (master) {
      vec_fill(X.data(), 0.0, L.nrot);
      X[L.oo] = theta;
    }
    write_at(r.X, X.data(), L.nrot);
    osdft_rotate_orbitals(r, L.n, L.o + 1);
  };
  double at = 0; // the angle the pair stands at
  auto energy_at = [&](double theta) {
    turn(theta - at);
    at = theta;
    osdft_energies e;
    osdft_energy_fock(r, s.functional, L.o, false, false, nuclear, e, s.threshold);
    return 2 * e.E[0] - e.E[1]; // node 0
  };
  const double probe = energy_at(osdft_probe_angle);
  int leave = 0;
  if (master) {
    // The change less its first-order part (dE/dtheta = 4 G) is half the curvature times the
    // square of the angle.
    leave = probe - energy - 4 * g * osdft_probe_angle < -osdft_saddle_drop ? 1 : 0;
  }
  mp_bcast(&leave, 1);
  if (leave != 0) {
    // Down the rotation to the lowest of the angles pi/16 .. pi/4 (the pair exchanged at pi/2,
    // which leaves the model energy as it is): from a point of negative curvature the
    // quasi-Newton steps return to the saddle as often as they leave it.
    double best = osdft_probe_angle, lowest = probe;
    for (int k = 1; k <= 4; ++k) {
      const double theta = k * std::atan(1.0) / 4, E = energy_at(theta);
      if (master && E < lowest) best = theta, lowest = E;
    }
    mp_bcast(&best, 1);
    turn(best - at);
    if (master) {
      std::printf(" saddle point: the open pair turned by %.4f rad lowers the energy by %.3e\n",
                  best, energy - lowest);
      std::fflush(stdout);
    }
    return true;
  }
  turn(-at);
  write_at(r.X, step.data(), L.nrot);
  return false;
}

} // namespace

osdft_result osdft_scf(const osdft_names& r, const osdft_settings& s) {
  if (const std::string why = osdft_refusal(s.na, s.na, s.n, s.iterations); !why.empty())
    mp_fatal_collective(why);
  const bool master = mp_master();
  timer(main_timer, '0');
  timer(main_timer, '-');
  for (const char* name : loop_timers) timer(name, '0');
  const int n = s.n, o = s.na - 1, K = s.iterations;
  const osdft_layout L = osdft_rotation_layout(n, s.na);
  if (master) {
    std::printf("\n Open-Shell Singlet Density Functional Model:\n");
    std::fflush(stdout);
  }
  double nuclear = 0;
  osdft_setup_integrals(r, &nuclear, s.threshold);
  // The work records, after every record the iterations may create (they are freed last
  // first): the point weights sized for the largest grid (5810 points on every shell).
  if (master) {
    const pool_ptr<grid_record> grid(grid_read(false, r.grid));
    for (std::string_view name : {r.weights, r.weights_coarse})
      if (dic_exists(name) == 0) dic_alloc(name, 8 * grid_point_bound(*grid));
    dic_alloc(r.G, 8 * 3 * L.nrot);
    dic_alloc(r.X, 8 * L.nrot);
    dic_alloc(r.Z, 8 * (2 * i64{K} + 1) * L.nrot);
  }
  scf_orthonormalize(r.S, r.orbitals, n);
  if (master)
    std::printf(" it.       energy         change         gradient     change       time\n");

  osdft_result result;
  int done = 0, pairs = 0, left = 0;
  bool probed = false;
  double previous = 0, gmax = 0;
  for (int i = 0; i < K; ++i) {
    osdft_energies e;
    osdft_energy_fock(r, s.functional, o, i == 0 && s.grid_adapt != 0, i == 0, nuclear, e,
                      s.threshold);
    // A pass that raised the energy (by more than the rounding of its sums could) restarts the
    // quasi-Newton history from the semicanonical orbitals where it stands: the stored pairs no
    // longer describe the surface there.
    int restart = 0;
    if (master && i > 0 && 2 * e.E[0] - e.E[1] - previous > 1e-8) restart = 1;
    mp_bcast(&restart, 1);
    if (left != 0) restart = 1, left = 0;
    gmax = osdft_orbital_gradient(r, n, s.na, i == 0 || done != 0 || restart != 0);
    if (restart != 0) pairs = 0;
    double step = 0.25;
    if (master) scf_bfgs_step(r.X, r.G, r.Z, step, pairs, L.nrot, i > 0 && restart == 0);
    const double t = timer(main_timer, 't');
    if (master) {
      const double* parts[5] = {e.E, e.E1, e.EJ, e.Ex, e.Ec};
      for (int k = 0; k < 5; ++k) result.block[k] = 2 * parts[k][0] - parts[k][1];
      const double E = result.block[0];
      std::printf(" %3d%18.10lf%15.10lf%13.8lf%13.8lf%9.1lf\n", i, E, i == 0 ? 0.0 : E - previous,
                  gmax, step, t);
      std::fflush(stdout);
      previous = E;
    }
    if (done != 0) break;
    if (i + 1 == K) {
      // A single pass: its orbitals stay the ones evaluated, for W, the report and the save.
      if (master) result.converged = gmax <= s.convergence;
      break;
    }
    int probe = 0;
    if (master) probe = !probed && gmax <= s.convergence && i + 2 < K ? 1 : 0;
    mp_bcast(&probe, 1);
    if (probe != 0) {
      probed = true;
      left = osdft_leave_saddle(r, s, L, nuclear, previous) ? 1 : 0;
      if (left != 0) continue;
    }
    osdft_rotate_orbitals(r, n, s.na);
    if (master) {
      // An unordered comparison (a NaN gradient) does not converge.
      result.converged = gmax <= s.convergence;
      done = i + 2 == K || result.converged ? 1 : 0;
    }
    mp_bcast(&done, 1);
  }
  int converged = result.converged ? 1 : 0;
  mp_bcast(&converged, 1);
  result.converged = converged != 0;
  result.gmax = gmax;
  if (master) {
    std::printf(result.converged ? " converged!\n" : " no convergence!\n");
    std::fflush(stdout);
    dic_free(r.Z);
    dic_free(r.X);
    dic_free(r.G);
  }
  osdft_energy_weighted_density(r, n, s.na);

  // The total density and the energy terms of the properties.
  if (master) {
    const i64 NN = packed_size(n);
    mem_array<double> D(NN), Db(NN);
    read_at(r.Da, D.data(), NN);
    read_at(r.Db, Db.data(), NN);
    vec_axpy(D.data(), Db.data(), 1.0, NN);
    scf_density_properties(D.data(), n);
    write_at("D", D.data(), NN);
  }
  for (const char* name : loop_timers) timer(name, 'r');
  timer(main_timer, '+');
  timer(main_timer, 'r');
  return result;
}

void osdft_gradient(const osdft_names& r, const functional_record& functional, double threshold) {
  const bool master = mp_master();
  const pool_ptr<molecule> mol(mol_load(true, r.molecule));
  const pool_ptr<basis_record> basis(basis_load(true, r.basis, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, r.fit, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, r.grid));
  const int atoms = mol->atoms, n = basis->nbasis, M = fit->nbasis;
  const i64 n3 = 3 * i64{atoms}, NN = packed_size(n), M4 = 4 * i64{M};
  mem_array<double> G(n3);
  vec_fill(G.data(), 0.0, n3);

  // Nuclear repulsion and the one-electron terms with the total density (equal for both
  // determinants) and W.
  {
    mem_array<double> D(NN), Db(NN), W(NN);
    if (master) {
      nuc_repulsion(G.data(), nullptr, mol->xyz, mol->charge, atoms);
      read_at(r.Da, D.data(), NN);
      read_at(r.Db, Db.data(), NN);
      vec_axpy(D.data(), Db.data(), 1.0, NN);
      read_at(r.W, W.data(), NN);
    }
    const double field[3] = {0, 0, 0};
    one_electron_gradient_terms(*mol, *basis, r.ecp, W.data(), D.data(), field, G.data(),
                                threshold);
  }

  // Coulomb-type terms of the determinants with the weights 2 (mixed) and -1 (triplet).
  const char* coulomb_timer = "Coulomb-type Gradient";
  timer(coulomb_timer, '0');
  {
    mem_array<double> P(4 * NN), c(M4), w(M4);
    const double scale[4] = {2.0, -1.0, 2.0, -1.0};
    if (master) {
      read_at(r.Da, P.data(), 2 * NN);
      read_at(r.Db, P.data() + 2 * NN, 2 * NN);
      read_at(r.da, c.data(), 2 * i64{M});
      read_at(r.db, c.data() + 2 * i64{M}, 2 * i64{M});
      read_at(r.fa, w.data(), 2 * i64{M});
      read_at(r.fb, w.data() + 2 * i64{M}, 2 * i64{M});
      for (int k = 0; k < 4; ++k) vec_scale(P.data() + k * NN, scale[k], NN);
    }
    int3c_coulomb_fit_gradient_b(*basis, *fit, G.data(), P.data(), w.data(), 4, threshold);
    if (master) {
      for (int k = 0; k < 4; ++k) {
        const int d = k % 2;
        double* wk = w.data() + k * i64{M};
        vec_scale(wk, -1.0, M);
        vec_axpy(wk, c.data() + d * i64{M}, 0.5, M);
        vec_axpy(wk, c.data() + (2 + d) * i64{M}, 0.5, M);
      }
      for (int k = 0; k < 4; ++k) vec_scale(c.data() + k * i64{M}, scale[k], M);
    }
    fit2c_metric_gradient(*fit, c.data(), w.data(), G.data(), 4);
  }
  timer(coulomb_timer, 'r');

  // Exchange-correlation of the fitted spin densities of both determinants.
  const char* xc_timer = "Ex. - Corr.  Gradient";
  timer(xc_timer, '0');
  {
    mem_array<double> c(M4), atomic(M), Gx(2 * n3);
    read_at(r.da, c.data(), 2 * i64{M});
    read_at(r.db, c.data() + 2 * i64{M}, 2 * i64{M});
    read_at(r.atomic, atomic.data(), M);
    vec_fill(Gx.data(), 0.0, 2 * n3);
    grid_xc_gradient_fit_args(*mol, *fit, *grid, c.data(), c.data() + 2 * i64{M}, atomic.data(),
                              Gx.data(), functional, 2, 0);
    if (master) {
      vec_axpy(G.data(), Gx.data(), 2.0, n3);
      vec_axpy(G.data(), Gx.data() + n3, -1.0, n3);
    }
  }
  timer(xc_timer, 'r');
  write_at(r.gradient, G.data(), n3);
}

} // namespace molvane
