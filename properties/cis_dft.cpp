#include "properties/cis_dft.h"

#include "chem/basis.h"
#include "chem/molecule.h"
#include "dft/grid/grid_record.h"
#include "dft/xc_integration/xc_fit_services.h"
#include "integrals/one_electron/int3c_coulomb.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/resp_solvers.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/boys_localize.h"
#include "scf/diis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* main_timer = "CIS-DFT Energies";
// Eight slots: the near-degenerate states of benzene (PBE/def2-SVP, three states) take 38
// iterations with eight, 40 with ten and 128 with five; water's three take 12, 14 and 9.
constexpr int diis_slots = 8;
// States whose energies differ by less are taken as degenerate (Eh).
constexpr double degenerate_energies = 1e-5;
// Orbitals whose energies differ by less are taken as degenerate (Eh).
constexpr double degenerate_orbitals = 1e-6;
// A converged state is tested for a saddle by turning it toward each higher state (rad); a fall
// of the energy's second-order part beyond cis_saddle_drop (Eh) counts as one.
constexpr double cis_probe_angle = 0.05;
constexpr double cis_saddle_drop = 1e-8;
// Energies of turned states that differ by less are taken as equal (Eh).
constexpr double cis_turn_tie = 1e-10;

void read_at(std::string_view name, double* out, i64 count, i64 first = 0) {
  if (mp_master()) dic_read(name, 8 * first, out, 8 * count);
}
void write_at(std::string_view name, const double* in, i64 count, i64 first = 0) {
  if (mp_master()) dic_write(name, 8 * first, in, 8 * count);
}

// Node 0: "title" and the values as one row (the title's line goes on when `same_line`).
void print_row(const char* title, const double* x, int count, bool same_line) {
  std::printf(same_line ? "%s" : "%s\n", title);
  print_matrix(x, 1, count);
}

} // namespace

int cis_dft_state_count(int nstates, int na, int n) {
  const i64 pairs = i64{na} * (n - na);
  return static_cast<int>(std::min<i64>(nstates, pairs));
}

int cis_dft_closed_count(std::span<const double> gaps, int ns) {
  const i64 S = static_cast<i64>(gaps.size());
  if (ns < 1 || ns >= S) return ns;
  std::vector<double> sorted(gaps.begin(), gaps.end());
  std::sort(sorted.begin(), sorted.end());
  int count = ns;
  while (count < S && sorted[count] - sorted[count - 1] < degenerate_energies) ++count;
  return count;
}

void cis_dft_tables(double* p, double* q, int ns) {
  const int nd = 2 * ns + 1, nk = 2 * ns;
  vec_fill(p, 0.0, i64{nd} * 2 * nk);
  vec_fill(q, 0.0, i64{nk} * ns);
  auto mark = [&](int d, int column) { p[d + i64{nd} * column] = 1.0; };
  for (int i = 0; i < ns; ++i) {
    const int hole = 2 * i + 1, particle = 2 * i + 2;
    // Mixed determinant 2i (columns 4i, 4i + 1), triplet 2i + 1 (columns 4i + 2, 4i + 3).
    for (int column = 4 * i; column < 4 * i + 4; ++column) mark(0, column);
    mark(hole, 4 * i);
    mark(particle, 4 * i);
    mark(particle, 4 * i + 2);
    mark(hole, 4 * i + 3);
    q[2 * i + i64{nk} * i] = 2.0;
    q[2 * i + 1 + i64{nk} * i] = -1.0;
  }
}

void cis_dft_densities(const cis_dft_names& r, int n, int no, int ns) {
  const int nv = n - no;
  const i64 NN = packed_size(n), S = i64{no} * nv;
  mem_array<double> C(i64{n} * n), T(S), Y(i64{n} * std::max(no, nv)), D(NN);
  read_at(r.orbitals, C.data(), i64{n} * n);
  const double* Co = C.data();
  const double* Cv = C.data() + i64{no} * n;
  mat_mult(Co, Co, D.data(), n, no, n, mode_dense, mode_transposed, mode_packed, 1, 0);
  write_at(r.D, D.data(), NN);
  for (int i = 0; i < ns; ++i) {
    read_at(r.T, T.data(), S, i * S);
    // Hole: -(C_o T^T)(C_o T^T)^T; particle: (C_v T)(C_v T)^T.
    mat_mult(Co, T.data(), Y.data(), n, no, nv, mode_dense, mode_transposed, mode_dense, 1, 0);
    mat_mult(Y.data(), Y.data(), D.data(), n, nv, n, mode_dense, mode_transposed, mode_packed, -1,
             0);
    write_at(r.D, D.data(), NN, (2 * i + 1) * NN);
    mat_mult(Cv, T.data(), Y.data(), n, nv, no, mode_dense, mode_dense, mode_dense, 1, 0);
    mat_mult(Y.data(), Y.data(), D.data(), n, no, n, mode_dense, mode_transposed, mode_packed, 1,
             0);
    write_at(r.D, D.data(), NN, (2 * i + 2) * NN);
  }
}

void cis_dft_energy_terms(const cis_dft_names& r, const cis_dft_settings& s, const double* p,
                          const double* q, double* E, int ns, bool print) {
  const bool master = mp_master();
  const bool out = master && print;
  const pool_ptr<molecule> mol(mol_load(true, r.molecule));
  const pool_ptr<basis_record> basis(basis_load(true, r.basis, *mol));
  const pool_ptr<basis_record> fit(basis_load(true, r.fit, *mol));
  const pool_ptr<grid_record> grid(grid_read(true, r.grid));
  const int n = basis->nbasis, M = fit->nbasis, nd = 2 * ns + 1, nk = 2 * ns;
  const i64 NN = packed_size(n), MM = packed_size(M);
  auto pa = [&](int d, int k) { return p[d + i64{nd} * 2 * k]; };
  auto pb = [&](int d, int k) { return p[d + i64{nd} * (2 * k + 1)]; };
  auto qq = [&](int k, int i) { return q[k + i64{nk} * i]; };

  // Determinant weights w_k in the summed state energies and the weights W_d of the densities.
  mem_array<double> wk(nk), Wd(nd), e1(nd), e1k(nk), ej(nk), ex(nk), ec(nk);
  mem_array<double> D(nd * NN), H(NN);
  // Adds sum_k q[k][i] x_k to E_i.
  auto add_states = [&](const double* x) {
    for (int i = 0; i < ns; ++i)
      for (int k = 0; k < nk; ++k) E[i] += qq(k, i) * x[k];
  };
  if (master) {
    for (int k = 0; k < nk; ++k) {
      wk[k] = 0;
      for (int i = 0; i < ns; ++i) wk[k] += qq(k, i);
    }
    for (int d = 0; d < nd; ++d) {
      Wd[d] = 0;
      for (int k = 0; k < nk; ++k) Wd[d] += wk[k] * (pa(d, k) + pb(d, k));
    }
    read_at(r.D, D.data(), nd * NN);
    read_at(r.H0, H.data(), NN);
    for (int d = 0; d < nd; ++d) e1[d] = mat_trace_product(H.data(), D.data() + d * NN, n, 0, 0);
    for (int k = 0; k < nk; ++k) {
      e1k[k] = 0;
      for (int d = 0; d < nd; ++d) e1k[k] += e1[d] * (pa(d, k) + pb(d, k));
    }
    vec_fill(E, s.nuclear, ns);
    add_states(e1k.data());
    if (out) {
      std::printf("E(h):\n");
      print_matrix(E, 1, ns);
    }
  }

  // Fits of every density; per determinant the fitted spin densities and the total projection.
  mem_array<double> b(i64{nd} * M), c(i64{nd} * M), ca(i64{nk} * M), cb(i64{nk} * M),
      bt(i64{nk} * M), A(MM);
  int3c_coulomb_fit_rhs(*basis, *fit, D.data(), b.data(), nd, s.threshold);
  if (master) {
    read_at(r.invA, A.data(), MM);
    packed_solve(A.data(), c.data(), b.data(), M, nd);
    mem_array<double> column(nd);
    for (int k = 0; k < nk; ++k) {
      double* cak = ca.data() + i64{k} * M;
      double* cbk = cb.data() + i64{k} * M;
      double* btk = bt.data() + i64{k} * M;
      for (int d = 0; d < nd; ++d) column[d] = pa(d, k) + pb(d, k);
      mat_vec(c.data(), p + i64{nd} * 2 * k, cak, M, nd, mode_dense, 1.0, 0.0);
      mat_vec(c.data(), p + i64{nd} * (2 * k + 1), cbk, M, nd, mode_dense, 1.0, 0.0);
      mat_vec(b.data(), column.data(), btk, M, nd, mode_dense, 1.0, 0.0);
      ej[k] = 0.5 * vec_dot(cak, btk, M) + 0.5 * vec_dot(cbk, btk, M);
    }
    if (out) print_row("EJ:", ej.data(), nk, true);
    add_states(ej.data());
    if (out) {
      std::printf("E(h+J):\n");
      print_matrix(E, 1, ns);
    }
  }

  // Exchange-correlation of every determinant in one sweep over the accurate grid.
  mem_array<double> weights(i64{grid->points[0]} + 1), va(i64{nk} * M), vb(i64{nk} * M);
  read_at(r.weights, weights.data(), grid->points[0]);
  grid_xc_fit_vector(*mol, *fit, *grid, weights.data(), ca.data(), cb.data(), va.data(), vb.data(),
                     ex.data(), ec.data(), s.functional, nk, 0, 1);

  // Derivatives of the summed state energies with respect to each density.
  mem_array<double> V(i64{nd} * M), F(nd * NN);
  if (master) {
    if (out) {
      print_row("Ex:", ex.data(), nk, true);
      print_row("Ec:", ec.data(), nk, true);
    }
    for (int k = 0; k < nk; ++k) ex[k] += ec[k];
    add_states(ex.data());
    if (out) {
      std::printf("E(h+J+xc):\n");
      print_matrix(E, 1, ns);
      std::fflush(stdout);
    }
    vec_fill(V.data(), 0.0, i64{nd} * M);
    for (int k = 0; k < nk; ++k) {
      vec_axpy(va.data() + i64{k} * M, bt.data() + i64{k} * M, 1.0, M);
      vec_axpy(vb.data() + i64{k} * M, bt.data() + i64{k} * M, 1.0, M);
      for (int d = 0; d < nd; ++d) {
        if (pa(d, k) != 0)
          vec_axpy(V.data() + i64{d} * M, va.data() + i64{k} * M, wk[k] * pa(d, k), M);
        if (pb(d, k) != 0)
          vec_axpy(V.data() + i64{d} * M, vb.data() + i64{k} * M, wk[k] * pb(d, k), M);
      }
    }
    mem_array<double> X(i64{nd} * M);
    packed_solve(A.data(), X.data(), V.data(), M, nd);
    vec_copy(V.data(), X.data(), i64{nd} * M);
    for (int d = 0; d < nd; ++d) {
      vec_copy(F.data() + d * NN, H.data(), NN);
      vec_scale(F.data() + d * NN, Wd[d], NN);
    }
  }
  int3c_coulomb_matrix(*basis, *fit, F.data(), V.data(), nd, s.threshold);
  write_at(r.F, F.data(), nd * NN);
}

void cis_dft_gradient(const cis_dft_names& r, double* norms, int n, int no, int ns) {
  const bool master = mp_master();
  const int nv = n - no;
  const i64 NN = packed_size(n), S = i64{no} * nv;
  mem_array<double> C(i64{n} * n), F(NN), X(i64{n} * std::max(no, nv)), Fh(packed_size(no)),
      Fp(packed_size(nv)), T(ns * S), G(S);
  read_at(r.orbitals, C.data(), i64{n} * n);
  read_at(r.T, T.data(), ns * S);
  const double* Co = C.data();
  const double* Cv = C.data() + i64{no} * n;
  for (int i = 0; i < ns; ++i) {
    read_at(r.F, F.data(), NN, (2 * i + 1) * NN);
    mat_mult(F.data(), Co, X.data(), n, n, no, mode_packed, mode_dense, mode_dense, 1, 0);
    mat_mult(Co, X.data(), Fh.data(), no, n, no, mode_transposed, mode_dense, mode_packed, 1, 0);
    read_at(r.F, F.data(), NN, (2 * i + 2) * NN);
    mat_mult(F.data(), Cv, X.data(), n, n, nv, mode_packed, mode_dense, mode_dense, 1, 0);
    mat_mult(Cv, X.data(), Fp.data(), nv, n, nv, mode_transposed, mode_dense, mode_packed, 1, 0);
    if (!master) continue;
    const double* Ti = T.data() + i * S;
    mat_mult_serial(Fp.data(), Ti, G.data(), nv, nv, no, mode_packed, mode_dense, mode_dense, 1, 0);
    mat_mult_serial(Ti, Fh.data(), G.data(), nv, no, no, mode_dense, mode_packed, mode_dense, -1,
                    1);
    // Against the state itself, then the lower states in order.
    vec_axpy(G.data(), Ti, -vec_dot(Ti, G.data(), S), S);
    for (int j = 0; j < i; ++j) {
      const double* Tj = T.data() + j * S;
      vec_axpy(G.data(), Tj, -vec_dot(Tj, G.data(), S), S);
    }
    norms[i] = std::sqrt(vec_dot(G.data(), G.data(), S));
    write_at(r.G, G.data(), S, i * S);
  }
}

void cis_dft_diis(const cis_dft_names& r, int& slot, int& count, int slots, std::int64_t length,
                  int blocks) {
  if (!mp_master()) return;
  const int m = std::min(count + 1, slots);
  const i64 S = length / blocks;
  mem_array<double> x(length), y(length), B(i64{blocks} * packed_size(m)), c(i64{blocks} * m),
      sx(length), sy(length);
  read_at(r.T, x.data(), length);
  read_at(r.G, y.data(), length);
  write_at(r.TK, x.data(), length, slot * length);
  write_at(r.GK, y.data(), length, slot * length);
  for (int a = 0; a < m; ++a) {
    read_at(r.GK, x.data(), length, a * length);
    for (int b = 0; b <= a; ++b) {
      read_at(r.GK, y.data(), length, b * length);
      for (int i = 0; i < blocks; ++i)
        B[i * packed_size(m) + packed_slot(a, b)] = vec_dot(x.data() + i * S, y.data() + i * S, S);
    }
  }
  for (int i = 0; i < blocks; ++i) {
    double* ci = c.data() + i64{i} * m;
    diis_solve(std::span<const double>(B.data() + i * packed_size(m), packed_size(m)),
               std::span<double>(ci, m), m);
    print_row("diis:", ci, m, true);
  }
  vec_fill(sx.data(), 0.0, length);
  vec_fill(sy.data(), 0.0, length);
  for (int a = 0; a < m; ++a) {
    read_at(r.TK, x.data(), length, a * length);
    read_at(r.GK, y.data(), length, a * length);
    for (int i = 0; i < blocks; ++i) {
      vec_axpy(sx.data() + i * S, x.data() + i * S, c[i64{i} * m + a], S);
      vec_axpy(sy.data() + i * S, y.data() + i * S, c[i64{i} * m + a], S);
    }
  }
  write_at(r.T, sx.data(), length);
  write_at(r.G, sy.data(), length);
  slot = slot + 1 == slots ? 0 : slot + 1;
  count = m;
}

void cis_dft_order(const cis_dft_names& r, double* energies, int count, int ns, std::int64_t S) {
  if (!mp_master() || ns < 2) return;
  const i64 length = ns * S;
  mem_array<double> T(length), G(length), x(length), y(length);
  read_at(r.T, T.data(), length);
  read_at(r.G, G.data(), length);
  // Exchanges (x_p, x_q) := (x_q, -x_p) of the vectors, the gradients and the stored DIIS
  // vectors alike, which keep the DIIS combination.
  auto exchange = [&](double* z, int p) { vec_rotate(z + p * S, z + (p + 1) * S, 1.0, 0.0, S); };
  bool moved = false;
  for (int pass = 0; pass < ns; ++pass)
    for (int p = 0; p + 1 < ns; ++p) {
      // Degenerate partners (N2's pi pair agrees to 1e-8 Eh) keep their places: exchanging
      // them on rounding turned the pair over at every step, and it never converged.
      if (!(energies[p + 1] < energies[p] - degenerate_energies)) continue;
      moved = true;
      std::swap(energies[p], energies[p + 1]);
      exchange(T.data(), p);
      exchange(G.data(), p);
      for (int k = 0; k < count; ++k) {
        read_at(r.TK, x.data(), length, k * length);
        read_at(r.GK, y.data(), length, k * length);
        exchange(x.data(), p);
        exchange(y.data(), p);
        write_at(r.TK, x.data(), length, k * length);
        write_at(r.GK, y.data(), length, k * length);
      }
    }
  if (!moved) return;
  write_at(r.T, T.data(), length);
  write_at(r.G, G.data(), length);
}

void cis_dft_update(const cis_dft_names& r, int no, int nv, int ns) {
  if (!mp_master()) return;
  const i64 S = i64{no} * nv;
  mem_array<double> d(S), T(ns * S), G(ns * S), step(S);
  read_at(r.gap, d.data(), S);
  read_at(r.T, T.data(), ns * S);
  read_at(r.G, G.data(), ns * S);
  const double shift = std::max(0.0, 0.25 - d[vec_argmin(d.data(), S)]);
  for (int i = 0; i < ns; ++i) {
    double* Ti = T.data() + i * S;
    vec_div_shifted(step.data(), G.data() + i * S, d.data(), shift, S);
    vec_axpy(Ti, step.data(), -1.0, S);
    for (int j = 0; j < i; ++j) {
      const double* Tj = T.data() + j * S;
      vec_axpy(Ti, Tj, -vec_dot(Tj, Ti, S), S);
    }
    vec_scale(Ti, 1.0 / std::sqrt(vec_dot(Ti, Ti, S)), S);
  }
  write_at(r.T, T.data(), ns * S);
}

void cis_dft_trial_energies(const cis_dft_names& r, const cis_dft_settings& s, const double* p,
                            const double* q, int n, int no, int ns, const double* trial, int m,
                            double* energies) {
  const bool master = mp_master();
  const i64 S = i64{no} * (n - no);
  mem_array<double> T(ns * S), E(ns);
  for (int first = 0; first < m; first += ns) {
    const int k = std::min(ns, m - first);
    if (master) {
      vec_copy(T.data(), trial + first * S, k * S);
      // Unused slots repeat the first trial.
      for (int i = k; i < ns; ++i) vec_copy(T.data() + i * S, trial, S);
    }
    write_at(r.T, T.data(), ns * S);
    cis_dft_densities(r, n, no, ns);
    cis_dft_energy_terms(r, s, p, q, E.data(), ns, false);
    if (master) vec_copy(energies + first, E.data(), k);
  }
}

int cis_dft_saddle_report(const cis_dft_names& r, const cis_dft_settings& s, const double* p,
                          const double* q, int n, int no, int ns, const double* E) {
  if (ns < 2) return 0;
  const bool master = mp_master();
  const i64 S = i64{no} * (n - no), length = ns * S;
  const int m = ns * (ns - 1) / 2, angles = 8;
  mem_array<double> T(length), G(length), trial(i64{m} * S), Et(m);
  read_at(r.T, T.data(), length);
  read_at(r.G, G.data(), length);
  // Trial k: state i turned by a small angle toward state j > i.
  auto turned = [&](double* out, int i, int j, double theta) {
    vec_copy(out, T.data() + i * S, S);
    vec_scale(out, std::cos(theta), S);
    vec_axpy(out, T.data() + j * S, std::sin(theta), S);
  };
  if (master)
    for (int i = 0, k = 0; i < ns; ++i)
      for (int j = i + 1; j < ns; ++j, ++k) turned(trial.data() + k * S, i, j, cis_probe_angle);
  cis_dft_trial_energies(r, s, p, q, n, no, ns, trial.data(), m, Et.data());
  // Candidates (node 0): for each state whose energy falls along such a turn by more than its
  // first-order part (dE_i/dtheta = 2 G_i . T_j) can, its partner of the steepest fall.
  std::vector<int> pairs;
  if (master)
    for (int i = 0, k = 0; i < ns; ++i) {
      double steepest = -cis_saddle_drop;
      int partner = -1;
      for (int j = i + 1; j < ns; ++j, ++k) {
        const double second =
            Et[k] - E[i] - 2 * cis_probe_angle * vec_dot(G.data() + i * S, T.data() + j * S, S);
        if (second < steepest) steepest = second, partner = j;
      }
      if (partner >= 0) pairs.insert(pairs.end(), {i, partner});
    }
  int count = static_cast<int>(pairs.size() / 2);
  mp_bcast(&count, 1);
  if (count == 0) return 0;
  // The fall along each such turn: the lowest of the angles +-pi/16 .. +-pi/4.
  const double quarter = std::atan(1.0);
  auto angle = [&](int a) { return (a % 2 == 0 ? 1 : -1) * (a / 2 + 1) * quarter / 4; };
  mem_array<double> wide(i64{count} * angles * S), Ew(i64{count} * angles);
  if (master)
    for (int c = 0; c < count; ++c)
      for (int a = 0; a < angles; ++a)
        turned(wide.data() + (i64{c} * angles + a) * S, pairs[2 * c], pairs[2 * c + 1], angle(a));
  cis_dft_trial_energies(r, s, p, q, n, no, ns, wide.data(), count * angles, Ew.data());
  if (master) {
    for (int c = 0; c < count; ++c) {
      // The first angle (+ before -) within rounding of the lowest: at a symmetric point the
      // turns by +-theta are alike, and noise must not choose the printed sign.
      const double* e = Ew.data() + i64{c} * angles;
      const double lowest = e[vec_argmin(e, angles)];
      int first = 0;
      while (e[first] > lowest + cis_turn_tie) ++first;
      const i64 a = i64{c} * angles + first;
      std::printf(" saddle point: state %d falls by %.3e turned by %.4f rad toward state %d\n",
                  pairs[2 * c] + 1, E[pairs[2 * c]] - Ew[a], angle(static_cast<int>(a % angles)),
                  pairs[2 * c + 1] + 1);
    }
    std::fflush(stdout);
  }
  write_at(r.T, T.data(), length);
  return count;
}

void cis_dft_orient(const cis_dft_names& r, int n, int no) {
  if (!mp_master()) return;
  mem_array<double> C(i64{n} * n), e(n);
  read_at(r.orbitals, C.data(), i64{n} * n);
  read_at(r.energies, e.data(), n);
  localize_orient_degenerate(C.data(), e.data(), n, 0, no, degenerate_orbitals);
  localize_orient_degenerate(C.data(), e.data(), n, no, n - no, degenerate_orbitals);
  write_at(r.oriented, C.data(), i64{n} * n);
  write_at(r.oriented_energies, e.data(), n);
}

void cis_dft_run(const cis_dft_names& names, const cis_dft_settings& s,
                 std::span<double> energies) {
  const bool master = mp_master();
  timer(main_timer, '0');
  timer(main_timer, '-');
  const int n = s.n, no = s.na, nv = n - no;
  const int wanted = cis_dft_state_count(s.nstates, no, n);
  if (wanted < 1)
    mp_fatal_collective("\n CIS-DFT: %d states of %d occupied and %d virtual orbitals: nothing "
                        "to optimise\n",
                        s.nstates, no, nv);
  const i64 S = i64{no} * nv;
  // The run works on the orbitals with their degenerate groups oriented by the basis and the
  // geometry alone: the start vectors are pairs of orbitals, and the states they led to
  // followed the orientation the rounding of the SCF left. N2's pi -> pi* pair has a
  // stationary point at every turn about the axis but for the grid's anisotropy, 7e-5 Eh on
  // the default grid: one, two and three processes ended at 0.36971, 0.36974 (not converged)
  // and 0.36978.
  cis_dft_names r = names;
  r.orbitals = names.oriented;
  r.energies = names.oriented_energies;
  if (master) {
    dic_alloc(r.orbitals, 8 * i64{n} * n);
    dic_alloc(r.energies, 8 * i64{n});
  }
  cis_dft_orient(names, n, no);
  // The optimised states: the wanted ones and the rest of a group of degenerate pairs at the
  // edge of the smallest gaps.
  int ns = wanted;
  if (master) {
    mem_array<double> e(n), gaps(S);
    read_at(r.energies, e.data(), n);
    for (int i = 0; i < no; ++i)
      for (int a = 0; a < nv; ++a) gaps[i64{i} * nv + a] = e[no + a] - e[i];
    ns = cis_dft_closed_count(std::span<const double>(gaps.data(), S), wanted);
  }
  mp_bcast(&ns, 1);
  const int nd = 2 * ns + 1, nk = 2 * ns;
  const i64 NN = packed_size(n), length = ns * S;
  mem_array<double> p(i64{nd} * 2 * nk), q(i64{nk} * ns), g(ns), E(ns);
  cis_dft_tables(p.data(), q.data(), ns);
  if (master) {
    std::printf("\n\n CIS-DFT Model for Excited States\n");
    if (wanted < s.nstates) std::printf(" states: %d (the number of pairs)\n", wanted);
    if (ns > wanted) std::printf(" states optimised: %d (the degenerate pairs at the edge)\n", ns);
    dic_alloc(r.gap, 8 * S);
    dic_alloc(r.T, 8 * length);
    dic_alloc(r.G, 8 * length);
    dic_alloc(r.D, 8 * nd * NN);
    dic_alloc(r.F, 8 * nd * NN);
    dic_alloc(r.TK, 8 * diis_slots * length);
    dic_alloc(r.GK, 8 * diis_slots * length);
    std::printf("p:\n");
    print_matrix(p.data(), nd, 2 * nk);
    std::printf("q:\n");
    print_matrix(q.data(), nk, ns);
    std::fflush(stdout);
  }
  resp_initial_vectors(r.T, r.gap, r.energies, r.energies, 0, no, no, nv, nv, true, ns, true);
  int slot = 0, count = 0, done = 0;
  for (int it = 0; it < s.iterations; ++it) {
    cis_dft_densities(r, n, no, ns);
    cis_dft_energy_terms(r, s, p.data(), q.data(), E.data(), ns);
    cis_dft_gradient(r, g.data(), n, no, ns);
    const double t = timer(main_timer, 't');
    int converged = 0;
    if (master) {
      std::printf(" Iteration %2d: time = %7.1lf\n E =", it, t);
      for (int i = 0; i < ns; ++i) std::printf(" %15.8lf", E[i]);
      std::printf("\n g =");
      for (int i = 0; i < ns; ++i) std::printf(" %15.8lf", g[i]);
      std::printf("\n");
      std::fflush(stdout);
      // An unordered comparison (a NaN norm) does not converge.
      converged = std::all_of(g.begin(), g.end(), [&](double x) { return x <= s.convergence; });
    }
    mp_bcast(&converged, 1);
    // A converged set may hold a state on a saddle of its energy (a start on symmetric
    // vectors): it is reported, and the state stands.
    if (converged != 0) cis_dft_saddle_report(r, s, p.data(), q.data(), n, no, ns, E.data());
    done = converged;
    if (converged != 0 || it + 1 == s.iterations) break;
    cis_dft_order(r, E.data(), count, ns, S);
    cis_dft_diis(r, slot, count, diis_slots, length, ns);
    cis_dft_update(r, no, nv, ns);
  }
  if (master) {
    if (done == 0)
      std::printf(" no convergence: the largest gradient norm %.2e is above %.2e\n",
                  g[vec_argmax_abs(g.data(), ns)], s.convergence);
    for (int i = 0; i < wanted; ++i) {
      std::printf(" state %2d: E = %15.8lf, DE = %11.8lf\n", i + 1, E[i], E[i] - s.escf);
      if (i < static_cast<int>(energies.size())) energies[i] = E[i];
    }
    std::fflush(stdout);
    for (std::string_view name : {r.GK, r.TK, r.F, r.D, r.G, r.T, r.gap, r.energies, r.orbitals})
      dic_free(name);
  }
  timer(main_timer, '+');
  timer(main_timer, 'r');
}

} // namespace molvane
