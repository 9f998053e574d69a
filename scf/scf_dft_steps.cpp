#include "scf/scf_dft_steps.h"

#include "chem/records.h"
#include "linalg/jacobi.h"
#include "linalg/mult.h"
#include "linalg/mult_strips.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/mp_host.h"
#include "runtime/timer.h"
#include "scf/orbital_gaps.h"
#include "scf/scf_blocks.h"
#include "scf/scf_dft_fock.h"
#include "scf/scf_orbital_steps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr double step_length = 0.5;    // largest step in the Newton subspace
constexpr double reflect_below = -4.0; // subspace eigenvalues below this change sign
constexpr double announce_below = -10.0;
constexpr double min_new_direction = 0.1; // nu below this ends the inner loop

// Update slots of `scf_H`: the record holds nrot (2h + 1) doubles.
int slot_count(i64 nrot) {
  if (nrot == 0) return 0;
  const i64 doubles = dic_size(rec::scf_h.name) / static_cast<i64>(sizeof(double));
  return static_cast<int>((doubles / nrot - 1) / 2);
}

void read_slot(i64 nrot, i64 index, std::span<double> v) {
  dic_read_at(rec::scf_h, index * nrot, v);
}
void write_slot(i64 nrot, i64 index, std::span<const double> v) {
  dic_write_at(rec::scf_h, index * nrot, v);
}

double sum_of_squares(const std::vector<double>& y) {
  double s = 0.0;
  for (double v : y) s += v * v;
  return s;
}

// One spin of a rotation vector: occupied count, virtual count, offset in the vector.
struct spin_block {
  int spin, nocc, nvirt;
  i64 offset;
  i64 size() const { return static_cast<i64>(nocc) * nvirt; }
};

std::vector<spin_block> spin_blocks(const scf_spin_sizes& s) {
  std::vector<spin_block> blocks{{0, s.na, s.n - s.na, 0}};
  if (s.closed == 0) blocks.push_back({1, s.nb, s.n - s.nb, blocks[0].size()});
  return blocks;
}

// Node 0's inputs of the Hessian products of one Newton step, read once: the orbitals and the
// zeroth-order Fock blocks stay as they are through the step. `orbitals`: per spin block, in the
// first-order build's layout (scf_dft_response_orbitals), C_occ, then room for C1.
struct product_inputs {
  std::vector<std::vector<double>> c;      // per block: C (n x n)
  std::vector<std::vector<double>> zeroth; // per block: Foo then Fvv (packed), or the energies
  std::vector<double> orbitals;
};

product_inputs read_product_inputs(const scf_spin_sizes& s, int diag_flag) {
  product_inputs in;
  const i64 nn = static_cast<i64>(s.n) * s.n;
  i64 size = 0;
  for (const spin_block& b : spin_blocks(s)) {
    const i64 size1 = static_cast<i64>(s.n) * b.nocc;
    std::vector<double>& c = in.c.emplace_back(nn);
    dic_get_array(b.spin == 0 ? rec::orbitals_ca : rec::orbitals_cb, std::span<double>(c));
    std::vector<double>& z = in.zeroth.emplace_back();
    if (diag_flag == 0) {
      z.resize(packed_size(b.nocc) + packed_size(b.nvirt));
      const std::span<double> fo(z.data(), packed_size(b.nocc));
      dic_get_array(b.spin == 0 ? rec::foa : rec::fob, fo);
      dic_get_array(b.spin == 0 ? rec::fva : rec::fvb,
                    std::span<double>(z.data() + fo.size(), packed_size(b.nvirt)));
    } else {
      z.resize(s.n);
      dic_get_array(b.spin == 0 ? rec::orbitals_ea : rec::orbitals_eb, std::span<double>(z));
    }
    in.orbitals.resize(size + 2 * size1);
    std::copy(c.begin(), c.begin() + size1, in.orbitals.begin() + size);
    size += 2 * size1;
  }
  return in;
}

// The Newton step's own regions beside its first-order builds' (scf_dft_response_step: in the
// host area on one host, else in node 0's memory), in doubles from their start: per spin block C
// (n x n), the zeroth-order blocks of product_inputs and F1 C_occ (n x nocc); then the trial
// vector v and its product w (nrot each). `orbitals`: each block's offset in the builds' orbital
// layout (C_occ, then C1).
struct product_space {
  std::vector<i64> c, zeroth, f1c, orbitals;
  i64 v = 0, w = 0, size = 0;
  product_space(const scf_spin_sizes& s, int diag_flag) {
    i64 at = 0;
    for (const spin_block& b : spin_blocks(s)) {
      c.push_back(size);
      size += i64{s.n} * s.n;
      zeroth.push_back(size);
      size += diag_flag == 0 ? packed_size(b.nocc) + packed_size(b.nvirt) : s.n;
      f1c.push_back(size);
      size += i64{s.n} * b.nocc;
      orbitals.push_back(at);
      at += 2 * i64{s.n} * b.nocc;
    }
    v = size;
    w = v + s.nrot();
    size = w + s.nrot();
  }
};

// This node's columns [first, last) of a block's `nocc` occupied columns: all of them when it
// forms the products alone, else an even share.
std::pair<int, int> own_columns(int nocc, bool shared) {
  if (!shared) return {0, nocc};
  const int nodes = mp_nodes(), me = mp_node();
  return {int(i64{nocc} * me / nodes), int(i64{nocc} * (me + 1) / nodes)};
}

// Columns [j0, j1) of the column-major C (n x m) := beta C + alpha op(A) op(B) (A n x k, B k x m),
// with the bits of mat_mult_serial: the rows j0..j1-1 of the row-major C^T = op(B)^T op(A)^T.
void product_columns(const double* A, const double* B, double* C, int n, int k, int m,
                     storage_mode modeA, storage_mode modeB, double alpha, double beta,
                     std::pair<int, int> columns) {
  mat_mult_rows(B, A, C, m, k, n, storage_mode(-modeB), storage_mode(-modeA), mode_transposed,
                alpha, beta, {columns.first, columns.second - columns.first});
}

// This node's columns of the first-order occupied orbitals C1 = C_virt V of the trial vector v per
// spin (V the block read nvirt x nocc, virtual fastest) into `orbitals`.
void trial_orbitals(const scf_spin_sizes& s, const product_space& at, const double* space,
                    double* orbitals, bool shared) {
  const std::vector<spin_block> blocks = spin_blocks(s);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const spin_block& b = blocks[k];
    const double* virt = space + at.c[k] + i64{b.nocc} * s.n;
    double* c1 = orbitals + at.orbitals[k] + i64{s.n} * b.nocc;
    const auto [j0, j1] = own_columns(b.nocc, shared);
    if (b.size() > 0)
      product_columns(virt, space + at.v + b.offset, c1, s.n, b.nvirt, b.nocc, mode_dense,
                      mode_dense, 1.0, 0.0, {j0, j1});
    else
      vec_fill(c1 + i64{j0} * s.n, 0.0, i64{j1 - j0} * s.n);
  }
}

// This node's columns of the product w = C_virt^T (F1 C_occ) plus the zeroth-order part: the block
// Fock matrices (Fvv V - V Foo) when `scf_diag`[1] = 0, else (e_a - e_i) v; F1 packed per spin.
// A column of w needs the same column of F1 C_occ alone, so the nodes need not wait for each
// other in between.
void product_of_trial(const scf_spin_sizes& s, int diag_flag, const product_space& at,
                      double* space, const double* F1, bool shared) {
  const std::vector<spin_block> blocks = spin_blocks(s);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const spin_block& b = blocks[k];
    if (b.size() == 0) continue;
    const std::pair<int, int> columns = own_columns(b.nocc, shared);
    const double* C = space + at.c[k];
    const double* virt = C + i64{b.nocc} * s.n;
    double* f1c = space + at.f1c[k];
    double* wb = space + at.w + b.offset;
    const double* vb = space + at.v + b.offset;
    const double* z = space + at.zeroth[k];
    product_columns(F1 + k * packed_size(s.n), C, f1c, s.n, s.n, b.nocc, mode_packed, mode_dense,
                    1.0, 0.0, columns);
    product_columns(virt, f1c, wb, b.nvirt, s.n, b.nocc, mode_transposed, mode_dense, 1.0, 0.0,
                    columns);
    if (diag_flag == 0) {
      product_columns(z + packed_size(b.nocc), vb, wb, b.nvirt, b.nvirt, b.nocc, mode_packed,
                      mode_dense, 1.0, 1.0, columns);
      product_columns(vb, z, wb, b.nvirt, b.nocc, b.nocc, mode_dense, mode_packed, -1.0, 1.0,
                      columns);
    } else {
      const auto [j0, j1] = columns;
      gap_mult(wb + i64{j0} * b.nvirt, vb + i64{j0} * b.nvirt, z + j0, z + b.nocc, j1 - j0,
               b.nvirt);
    }
  }
}

} // namespace

void scf_dft_bfgs_step() {
  if (!mp_master()) return;
  const scf_spin_sizes s = scf_read_spin_sizes();
  const i64 nrot = s.nrot();
  const int iter = dic_get(rec::scf_iter), grid_new = dic_get(rec::grid_new);
  int pairs = dic_get(rec::scf_nh);
  const int slots = slot_count(nrot);

  std::vector<double> g(nrot), r(nrot), a(nrot), b(nrot);
  dic_get_array(rec::scf_g, std::span<double>(g));
  scf_bfgs_apply(rec::scf_h.name, g.data(), pairs, nrot, r.data());

  // The pair of the last step, unless this is the first step or the grid (and with it the
  // energy surface) has just changed. A full set of slots keeps the pairs it has.
  if (iter != 0 && grid_new == 0 && pairs < slots) {
    std::vector<double>& step = a; // s, the previous step
    dic_get_array(rec::scf_x, std::span<double>(step));
    const double t = dic_get(rec::scf_xg0);
    std::vector<double>& u = b;
    for (i64 k = 0; k < nrot; ++k) u[k] = r[k] + step[k]; // H (g - g_previous)
    const double rho = 1.0 / (t - vec_dot(step.data(), g.data(), nrot));
    const double mu = rho * (rho * vec_dot(g.data(), u.data(), nrot) - 2.0);
    if (mu > 0.0 && std::isfinite(mu)) {
      const double sigma = std::sqrt(mu);
      vec_scale(step.data(), sigma, nrot);
      vec_scale(u.data(), rho / sigma, nrot);
      write_slot(nrot, 2 * pairs + 1, step);
      write_slot(nrot, 2 * pairs + 2, u);
      ++pairs;
      scf_bfgs_add_pair(r.data(), step.data(), u.data(), g.data(), nrot);
    }
  }

  vec_scale(r.data(), -1.0, nrot);
  dic_put_array(rec::scf_x, std::span<const double>(r));
  dic_put(rec::scf_xg0, vec_dot(r.data(), g.data(), nrot));
  dic_put(rec::scf_nh, pairs);
}

scf_newton_subspace_result scf_newton_subspace(std::span<const double> B, std::span<const double> b,
                                               int k1) {
  std::vector<double> A(B.begin(), B.begin() + packed_size(k1));
  std::vector<double> U(static_cast<std::size_t>(k1) * k1), lambda(k1);
  jacobi(A.data(), U.data(), lambda.data(), k1, 0);
  scf_newton_subspace_result out;
  out.lambda0 = lambda[0];
  for (double& l : lambda)
    if (l < reflect_below) l = -l;
  const double lowest = *std::min_element(lambda.begin(), lambda.end());

  std::vector<double> q(k1), y(k1);
  for (int i = 0; i < k1; ++i) q[i] = vec_dot(U.data() + static_cast<i64>(i) * k1, b.data(), k1);
  const auto solve = [&](double mu) {
    for (int i = 0; i < k1; ++i) y[i] = q[i] == 0.0 ? 0.0 : -q[i] / (mu + lambda[i]);
  };
  double mu = 0.0;
  bool newton = false;
  if (lowest > 0.0) {
    solve(0.0);
    newton = sum_of_squares(y) <= step_length * step_length;
  }
  if (!newton) {
    // Bisection for |y| = step_length between a shift that makes every denominator positive
    // and one at which |y| <= |q| / (|q| / step_length) already holds.
    double lo = lowest >= 0.0 ? 0.0 : -1.00000001 * lowest;
    double hi = std::sqrt(sum_of_squares(q)) / step_length + lo;
    mu = hi;
    solve(mu);
    while (hi - lo > 1e-10 * hi) {
      mu = 0.5 * (lo + hi);
      solve(mu);
      if (sum_of_squares(y) <= step_length * step_length)
        hi = mu;
      else
        lo = mu;
    }
  }
  out.mu = mu;
  out.c.assign(k1, 0.0);
  for (int i = 0; i < k1; ++i)
    vec_axpy(out.c.data(), U.data() + static_cast<i64>(i) * k1, y[i], k1);
  return out;
}

double scf_newton_next_trial(std::span<const double> p0, std::span<const double> r, int k1,
                             const std::function<void(int, std::span<double>)>& read,
                             std::span<double> t) {
  const i64 nrot = static_cast<i64>(t.size());
  vec_mul(t.data(), p0.data(), r.data(), nrot);
  const double norm = std::sqrt(vec_dot(t.data(), t.data(), nrot));
  if (norm == 0.0) return 0.0;
  vec_scale(t.data(), 1.0 / norm, nrot);
  std::vector<double> v(nrot);
  for (int j = 0; j < k1; ++j) {
    read(j, v);
    vec_axpy(t.data(), v.data(), -vec_dot(t.data(), v.data(), nrot), nrot);
  }
  const double nu = vec_dot(t.data(), t.data(), nrot);
  if (nu > 0.0) vec_scale(t.data(), 1.0 / std::sqrt(nu), nrot);
  return nu;
}

std::string scf_newton_line(int k1, double lambda0, double G1, double time) {
  char line[160];
  std::string text;
  if (lambda0 < announce_below) {
    std::snprintf(line, sizeof line, "\n lowest eigenvalue = %8.2lf!!!\n", lambda0);
    text += line;
  }
  if (lambda0 <= 0.0)
    std::snprintf(line, sizeof line, " %3d  warning:   eigenvalue %6.3lf   %13.8lf%9.1lf\n", k1,
                  lambda0, G1, time);
  else
    std::snprintf(line, sizeof line, " %3d                                 %13.8lf%9.1lf\n", k1, G1,
                  time);
  return text + line;
}

void scf_dft_newton_step() {
  scf_dft_newton_step_kept({});
}

void scf_dft_newton_step_kept(const scf_dft_kept& kept) {
  constexpr const char* timer_name = "scf equations";
  timer(timer_name, '0');
  timer(timer_name, '-');
  const bool master = mp_master();
  scf_spin_sizes s;
  double threshold = 0.0;
  int limit = 0, diag_flag = 0, slots = 0;
  if (master) {
    s = scf_read_spin_sizes();
    threshold = dic_get_first(rec::convergence);
    std::int32_t it[2], diag[2];
    dic_get_array(rec::iterations, it);
    dic_get_array(rec::scf_diag, diag);
    limit = it[1];
    diag_flag = diag[1];
    slots = s.open_shell() ? 0 : slot_count(s.nrot());
  }
  // g, p0 and the first trial vector v0 = p0 o g / |p0 o g| (node 0, when the step can be taken),
  // so that one message carries the settings and G0 to the other nodes.
  std::vector<double> g(master ? s.nrot() : 0), p0(master ? s.nrot() : 0), v(master ? s.nrot() : 0);
  double G0 = 0.0;
  if (master && !s.open_shell() && limit > 0 && (s.nrot() == 0 || slots >= 1)) {
    const i64 nrot = s.nrot();
    dic_get_array(rec::scf_g, std::span<double>(g));
    read_slot(nrot, 0, p0);
    G0 = nrot > 0 ? vec_max_abs(g.data(), nrot) : 0.0;
    vec_mul(v.data(), p0.data(), g.data(), nrot);
    if (G0 > 0.0) vec_scale(v.data(), 1.0 / std::sqrt(vec_dot(v.data(), v.data(), nrot)), nrot);
  }
  // Small integers and the two doubles travel exactly as doubles.
  double head[10] = {
      double(s.n),   double(s.na),      double(s.nb),  double(s.restrict), double(s.closed),
      double(limit), double(diag_flag), double(slots), threshold,          G0};
  mp_bcast(head, 10);
  s = {int(head[0]), int(head[1]), int(head[2]), int(head[3]), int(head[4])};
  limit = int(head[5]);
  diag_flag = int(head[6]);
  slots = int(head[7]);
  threshold = head[8];
  G0 = head[9];
  if (s.open_shell())
    mp_fatal_collective("\n the Newton step has no restricted open-shell form; use $scf "
                        "procedure=bfgs $end\n");
  if (limit <= 0)
    mp_fatal_collective("\n the Newton step needs at least one inner iteration (iterations = %d)\n",
                        limit);
  const i64 nrot = s.nrot();
  if (nrot > 0 && slots < 1)
    mp_fatal_collective("\n the Newton step found no update slots in the work record 'scf_H'\n");
  // The subspace needs one slot per trial vector.
  limit = std::min(limit, slots);

  std::vector<double> x(master ? nrot : 0), r(master ? nrot : 0), w(master ? nrot : 0);
  // Node 0 keeps the trial vectors and their products beside their slots of `scf_H`: the
  // subspace algebra of every inner iteration goes over all of them, and reading them back from
  // the record would sit on node 0 while the other nodes wait for the next build.
  std::vector<std::vector<double>> trials, products;
  if (master) trials.push_back(v);
  if (G0 == 0.0) {
    // A zero gradient: no step.
    if (master) {
      dic_put_array(rec::scf_x, std::span<const double>(std::vector<double>(nrot, 0.0)));
      dic_write_at(rec::scf_gmax, 0, std::span<const double>(&G0, 1));
    }
    timer(timer_name, '+');
    return;
  }
  double tol = std::min(G0 * G0, 0.01);
  if (0.5 * threshold > tol) tol = 0.5 * threshold;

  product_inputs inputs;
  if (master) inputs = read_product_inputs(s, diag_flag);
  // The step's first-order builds share their settings and the host area (scf_dft_response_step),
  // and the step keeps its own operands there too (product_space). On one host every node forms
  // its columns of C1 before each build and of F1 C_occ and w after it, from the area; else node
  // 0 forms them all in its own memory. The area's order, with no barrier of its own:
  // - node 0 writes C, the zeroth-order blocks, C_occ and the first trial before the settings go
  //   out (and zeros the F1 region, whose slots no held block hands back), and each later trial
  //   after the line's time has come in from every node (each node hands it in after its columns
  //   of w, its last reads of the trial), and before the status goes out; the nodes read a trial
  //   only after one of these two messages;
  // - the nodes write their columns of C1 after the message, and read them all only after a fence;
  //   the build reads the orbitals before its D1 fence, ahead of the next message;
  // - F1 C_occ and w are written column by column, each column of w from the same node's column
  //   of F1 C_occ; node 0 reads w only after the line's time, a sum onto node 0 of every node's.
  scf_dft_response_step step;
  const int occ[2] = {s.na, s.nb};
  const product_space at(s, diag_flag);
  scf_dft_response_step_area(step, s.n, occ, s.closed != 0, at.size);
  const bool shared = step.area != nullptr;
  std::vector<double> own_space(master && !shared ? at.size : 0);
  double* space = shared ? step.area + step.caller_at : own_space.data();
  double* orbitals =
      shared || master ? scf_dft_response_step_orbitals(step, inputs.orbitals.data()) : nullptr;
  if (master) {
    if (shared) {
      vec_copy(orbitals, inputs.orbitals.data(), i64(inputs.orbitals.size()));
      vec_fill(step.area, 0.0, step.d1_at);
    }
    for (std::size_t k = 0; k < inputs.c.size(); ++k) {
      vec_copy(space + at.c[k], inputs.c[k].data(), i64(inputs.c[k].size()));
      vec_copy(space + at.zeroth[k], inputs.zeroth[k].data(), i64(inputs.zeroth[k].size()));
    }
    vec_copy(space + at.v, trials[0].data(), nrot);
    trial_orbitals(s, at, space, orbitals, false);
  }
  scf_dft_response_step_settings(step, kept);

  std::vector<double> B(master ? packed_size(limit) : 0), b(master ? limit : 0);
  const auto read_trial = [&](int j, std::span<double> out) {
    std::copy(trials[j].begin(), trials[j].end(), out.begin());
  };
  double G1 = G0;
  for (int k = 0; k < limit; ++k) {
    // The Hessian product w = H v of the trial v: C1, one first-order build, then w.
    scf_dft_fock_response_kept(kept, {master ? orbitals : nullptr, &step});
    const bool shared_w = step.F1_area != nullptr;
    if (shared_w || master)
      product_of_trial(s, diag_flag, at, space, shared_w ? step.F1_area : step.F1.data(), shared_w);
    // The line's time (a sum over the nodes onto node 0): it reaches node 0 once every node has
    // formed its columns of w.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const double time = timer(timer_name, 't');
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (master) vec_copy(w.data(), space + at.w, nrot);
    double status[2] = {0.0, 0.0}; // G1, nu
    double lambda0 = 0.0;
    if (master) {
      products.push_back(w);
      b[k] = vec_dot(trials[k].data(), g.data(), nrot);
      B[packed_slot(k, k)] = vec_dot(trials[k].data(), w.data(), nrot);
      for (int j = 0; j < k; ++j) B[packed_slot(k, j)] = vec_dot(trials[j].data(), w.data(), nrot);
      const int k1 = k + 1;
      const scf_newton_subspace_result sub = scf_newton_subspace(B, b, k1);
      lambda0 = sub.lambda0;
      // x = sum c_j v_j; r = g + sum c_j w_j + mu x.
      vec_fill(x.data(), 0.0, nrot);
      vec_copy(r.data(), g.data(), nrot);
      for (int j = 0; j < k1; ++j) {
        vec_axpy(x.data(), trials[j].data(), sub.c[j], nrot);
        vec_axpy(r.data(), products[j].data(), sub.c[j], nrot);
      }
      vec_axpy(r.data(), x.data(), sub.mu, nrot);
      status[0] = vec_max_abs(r.data(), nrot);
      status[1] = scf_newton_next_trial(p0, r, k1, read_trial, v);
      if (status[1] > 0.0 && k1 < slots) trials.push_back(v);
      // The next trial, ahead of the status that lets the nodes read it.
      if (!(status[0] < tol || status[1] < min_new_direction) && k1 < limit) {
        vec_copy(space + at.v, trials[k1].data(), nrot);
        trial_orbitals(s, at, space, orbitals, false);
      }
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    mp_bcast(status, 2);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    G1 = status[0];
    if (master) {
      std::fputs(scf_newton_line(k + 1, lambda0, G1, time).c_str(), stdout);
      std::fflush(stdout);
    }
    if (G1 < tol || status[1] < min_new_direction) break;
  }

  // The step, and the trial vectors and their products in their slots of `scf_H` (slot 2j + 1
  // and 2j + 2), go to the records once at the end: nothing reads them during the step.
  if (master) {
    dic_put_array(rec::scf_x, std::span<const double>(x));
    for (std::size_t j = 0; j < trials.size(); ++j) write_slot(nrot, 2 * i64(j) + 1, trials[j]);
    for (std::size_t j = 0; j < products.size(); ++j) write_slot(nrot, 2 * i64(j) + 2, products[j]);
    dic_write_at(rec::scf_gmax, 0, std::span<const double>(&G1, 1));
  }
  timer(timer_name, '+');
}

} // namespace molvane
