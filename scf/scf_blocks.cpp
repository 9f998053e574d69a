/*
 * Carries out the linear-algebra steps of an SCF iteration on named records: Fock assembly and
 * energies, densities, orthonormalization, canonical and DIIS orbitals, orbital-rotation gradients
 * and quasi-Newton steps. The usual path is that node 0 reads the records, the nodes share the
 * matrix products, and node 0 writes the result; other nodes pass empty buffers but must still
 * reach the same collective calls. Symmetric matrices are packed triangles, and orbital k occupies
 * n doubles from k n. Rotation vectors share one element order, set by scf_rotation_blocks, which
 * the denominators, gradient, BFGS history and rotation all rely on. scf_quasi_newton_pass chains
 * these steps but leaves applying the rotation to its caller.
 */
#include "scf/scf_blocks.h"

#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/ortho.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Offsets and counts are in doubles and become bytes here. A count of zero never reaches the
// store, so an empty block needs no record.
void read_doubles(std::string_view name, i64 first, double* out, i64 count) {
  if (count > 0) dic_read(name, 8 * first, out, 8 * count);
}
void write_doubles(std::string_view name, i64 first, const double* in, i64 count) {
  if (count > 0) dic_write(name, 8 * first, in, 8 * count);
}

// A node-0 buffer: `count` doubles on node 0, none elsewhere.
mem_array<double> master_buffer(i64 count) {
  // Node 0 gets at least one element even for a count of zero, so empty blocks still have storage
  // there.
  return mem_array<double>(mp_master() ? std::max<i64>(count, 1) : 0);
}

// Collective: G (nto x nfrom, to-index fastest) = C_to^T F C_from, scaled; node 0's arrays.
void gradient_block(const double* F, const double* C, const scf_pair_block& b, double* G, int n,
                    double scale) {
  // The block sizes are the same on all nodes, so they skip the two collective products together.
  // Otherwise t = F C_from (n x nfrom) comes first and C_to^T t gives G, whose to-index runs
  // fastest like the loops in scf_denominators.
  if (b.size() == 0) return;
  const bool master = mp_master();
  mem_array<double> t(master ? i64{n} * b.nfrom : 0);
  const double* from = master ? C + i64{b.from} * n : nullptr;
  const double* to = master ? C + i64{b.to} * n : nullptr;
  mat_mult(F, from, t.data(), n, n, b.nfrom, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(to, t.data(), G, b.nto, n, b.nfrom, mode_transposed, mode_dense, mode_dense, scale, 0.0);
}

// Collective: W += factor Q (Q^T F Q) Q^T over k columns Q (packed W; node 0's arrays).
void add_weighted(double* W, const double* F, const double* Q, int n, int k, double factor) {
  // Works right to left so that no n x n intermediate is needed: t = F Q, then the k x k matrix e
  // = Q^T t, then t is reused for Q e, and the last product adds factor t Q^T to the packed W.
  if (k <= 0) return;
  const bool master = mp_master();
  mem_array<double> t(master ? i64{n} * k : 0);
  mem_array<double> e(master ? i64{k} * k : 0);
  mat_mult(F, Q, t.data(), n, n, k, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(Q, t.data(), e.data(), k, n, k, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(Q, e.data(), t.data(), n, k, k, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(t.data(), Q, W, n, k, n, mode_dense, mode_transposed, mode_packed, factor, 1.0);
}

// An empty record name is how callers leave out an optional record.
bool named(std::string_view name) {
  return !name.empty();
}

} // namespace

// Equals the sum of the block sizes of scf_rotation_blocks at ncore = 0. For n = 10, na = 4, nb =
// 3 the restricted open-shell length is 4*6 + 3*1 = 27, which is 3*1 closed-open, 3*6
// closed-virtual and 1*6 open-virtual. With na = nb only the closed-virtual pairs remain.
std::int64_t scf_rotation_length(int n, int na, int nb, int restricted_open) {
  if (restricted_open != 0) return i64{na} * (n - na) + i64{nb} * (na - nb);
  return i64{na} * (n - na) + i64{nb} * (n - nb);
}

// The order of the blocks fixes the order of elements in every rotation vector, so a change here
// changes the meaning of stored gradients, steps and histories. The first ncore orbitals belong to
// no block and na and nb count from there.
scf_rotation_layout scf_rotation_blocks(int n, int ncore, int na, int nb, int restricted_open) {
  scf_rotation_layout r;
  const int c0 = ncore, o0 = ncore + nb, v0 = ncore + na;
  // All three blocks have spin 0 because both spins share one orbital set. The open-shell blocks
  // are empty when na = nb, but the count stays 3, so block 1 is closed-virtual in either case.
  if (restricted_open != 0) {
    r.block[0] = {c0, nb, o0, na - nb, 0};
    r.block[1] = {c0, nb, v0, n - v0, 0};
    r.block[2] = {o0, na - nb, v0, n - v0, 0};
    r.count = 3;
    return r;
  }
  r.block[r.count++] = {c0, na, v0, n - v0, 0};
  // With nb = 0 the beta block is dropped altogether, which scf_denominators uses to ask for alpha
  // pairs alone.
  if (nb > 0) r.block[r.count++] = {c0, nb, o0, n - o0, 1};
  return r;
}

// Collective: orthonormalizes the n vectors in the packed metric and overwrites their record.
void scf_orthonormalize(std::string_view metric, std::string_view vectors, int n) {
  const i64 nn = i64{n} * n;
  mem_array<double> s = master_buffer(packed_size(n));
  mem_array<double> c = master_buffer(nn);
  if (mp_master()) {
    read_doubles(metric, 0, s.data(), packed_size(n));
    read_doubles(vectors, 0, c.data(), nn);
  }
  orthogonalize(s.data(), c.data(), n, n);
  if (mp_master()) write_doubles(vectors, 0, c.data(), nn);
}

// Columns 0 to k - 1 come from the first record and the others from the same column positions of
// the second. For n = 100 and k = 10, columns 10 to 99 are read from double 1000 on. The complete
// set is written to the second record; the first is only read.
void scf_orthonormalize_split(std::string_view metric, std::string_view first,
                              std::string_view second, int n, int k) {
  const i64 nn = i64{n} * n, head = i64{n} * k;
  mem_array<double> s = master_buffer(packed_size(n));
  mem_array<double> c = master_buffer(nn);
  if (mp_master()) {
    read_doubles(metric, 0, s.data(), packed_size(n));
    read_doubles(first, 0, c.data(), head);
    read_doubles(second, head, c.data() + head, nn - head);
  }
  orthogonalize(s.data(), c.data(), n, n);
  if (mp_master()) write_doubles(second, 0, c.data(), nn);
}

// Writes 1 / (e_to - e_from + shift) for every rotation pair into section `slot` of m doubles. The
// shift lifts the smallest difference to at least `gap`, so with a positive gap no divisor reaches
// zero: differences down to 0.05 with a gap of 0.25 give a shift of 0.2 and a largest inverse of
// 4. A smallest difference already above the gap gives no shift.
void scf_denominators(std::string_view out, std::string_view ea, std::string_view eb, double gap,
                      int n, int na, int nb, int restricted_open, int slot) {
  if (!mp_master()) return;
  // Without beta energies in an unrestricted call, nb = 0 removes the beta block, so the vector
  // covers the alpha pairs only.
  const scf_rotation_layout r =
      scf_rotation_blocks(n, 0, na, restricted_open != 0 || named(eb) ? nb : 0, restricted_open);
  i64 m = 0;
  for (int b = 0; b < r.count; ++b) m += r.block[b].size();
  if (m == 0) return;
  mem_array<double> e(2 * i64{n});
  read_doubles(ea, 0, e.data(), n);
  // Beta energies sit n doubles after the alpha ones, where blk.spin * n finds them. Restricted
  // blocks all have spin 0 and never look there.
  if (r.count > 1 && r.block[1].spin == 1) read_doubles(eb, 0, e.data() + n, n);
  mem_array<double> d(m);
  i64 at = 0;
  for (int b = 0; b < r.count; ++b) {
    const scf_pair_block& blk = r.block[b];
    const double* energy = e.data() + i64{blk.spin} * n;
    for (int k = 0; k < blk.nfrom; ++k)
      for (int a = 0; a < blk.nto; ++a) d[at++] = energy[blk.to + a] - energy[blk.from + k];
  }
  const double shift = std::max(0.0, gap - *std::min_element(d.begin(), d.end()));
  for (double& x : d) x = 1.0 / (x + shift);
  write_doubles(out, i64{slot} * m, d.data(), m);
}

// Forms the packed D = C C^T over the first k orbitals, with one electron per orbital; k = 0
// leaves the zero fill as the result.
void scf_density(std::string_view D, std::string_view difference, std::string_view orbitals, int n,
                 int k) {
  const i64 p = packed_size(n);
  mem_array<double> c = master_buffer(i64{n} * k);
  mem_array<double> d = master_buffer(p);
  if (mp_master()) {
    read_doubles(orbitals, 0, c.data(), i64{n} * k);
    vec_fill(d.data(), 0.0, p);
  }
  if (k > 0)
    mat_mult(c.data(), c.data(), d.data(), n, k, n, mode_dense, mode_transposed, mode_packed, 1.0,
             0.0);
  if (!mp_master()) return;
  if (named(difference)) {
    // The old density has to be read before D is overwritten below. The difference record receives
    // new minus old.
    mem_array<double> old(p);
    read_doubles(D, 0, old.data(), p);
    vec_scale(old.data(), -1.0, p);
    vec_axpy(old.data(), d.data(), 1.0, p);
    write_doubles(difference, 0, old.data(), p);
  }
  write_doubles(D, 0, d.data(), p);
}

// Both inputs are read before z is written, so z may be the same record as x or y. A zero
// coefficient skips its read, so that record need not exist. There is no node test: each node that
// calls this does the whole work.
void record_lincomb(std::string_view z, std::string_view x, std::string_view y, double a, double b,
                    std::int64_t z_offset, std::int64_t x_offset, std::int64_t y_offset,
                    std::int64_t n) {
  if (n <= 0) return;
  mem_array<double> out(n);
  mem_array<double> t(n);
  vec_fill(out.data(), 0.0, n);
  if (a != 0.0) {
    read_doubles(x, x_offset, t.data(), n);
    vec_axpy(out.data(), t.data(), a, n);
  }
  if (b != 0.0) {
    read_doubles(y, y_offset, t.data(), n);
    vec_axpy(out.data(), t.data(), b, n);
  }
  write_doubles(z, z_offset, out.data(), n);
}

// Node 0 sets the energy terms and writes the Fock records; other nodes return with `energy`
// untouched, and energy.nuclear is an input. With an exchange scale, Fa and Fb must already hold
// contributions, to which H + J and the scaled exchange are added; energy.total does not count
// those earlier contributions. Without a scale their old contents are ignored.
void scf_fock_energy(const scf_fock_records& r, scf_energy_terms& energy,
                     std::optional<double> exchange_scale, int n, int closed) {
  if (!mp_master()) return;
  const i64 p = packed_size(n);
  const bool open = closed == 0;
  mem_array<double> h(p), j(p), da(p), ka(p), f(p);
  mem_array<double> db(open ? p : 0), kb(open ? p : 0), fb(open ? p : 0);
  read_doubles(r.H, 0, h.data(), p);
  read_doubles(r.J, 0, j.data(), p);
  read_doubles(r.Da, 0, da.data(), p);
  read_doubles(r.Ka, 0, ka.data(), p);
  if (open) {
    read_doubles(r.Db, 0, db.data(), p);
    read_doubles(r.Kb, 0, kb.data(), p);
  }
  if (exchange_scale) {
    vec_scale(ka.data(), *exchange_scale, p);
    if (open) vec_scale(kb.data(), *exchange_scale, p);
  }
  const auto tr = [n](const double* A, const double* B) {
    return mat_trace_product(A, B, n, 0, 0);
  };
  if (open) {
    energy.one_electron = tr(h.data(), da.data()) + tr(h.data(), db.data());
    energy.coulomb = 0.5 * (tr(j.data(), da.data()) + tr(j.data(), db.data()));
    energy.exchange = 0.5 * (tr(ka.data(), da.data()) + tr(kb.data(), db.data()));
  } else {
    // Da is the density of one spin, so the total is 2 Da. The factor 2 stays in the one-electron
    // term and cancels the 1/2 of the Coulomb and exchange terms.
    energy.one_electron = 2.0 * tr(h.data(), da.data());
    energy.coulomb = tr(j.data(), da.data());
    energy.exchange = tr(ka.data(), da.data());
  }
  // From here on j and the J record hold H + J, which assemble relies on. The Coulomb energy had
  // to be taken before this, and J must be formed anew before the next call or H would be added
  // twice.
  vec_axpy(j.data(), h.data(), 1.0, p);
  write_doubles(r.J, 0, j.data(), p);
  // Fa = H + J + Ka (and Fb), plus what the records held when a scale is given.
  const auto assemble = [&](double* out, const double* k, std::string_view name) {
    if (exchange_scale) {
      read_doubles(name, 0, out, p);
    } else {
      vec_fill(out, 0.0, p);
    }
    vec_axpy(out, k, 1.0, p);
    vec_axpy(out, j.data(), 1.0, p);
  };
  assemble(f.data(), ka.data(), r.Fa);
  if (open) assemble(fb.data(), kb.data(), r.Fb);
  // V acts with opposite sign on the two spins: half is added to Fa and half subtracted from Fb,
  // with the matching energy 0.5 tr V (Da - Db). A closed-shell call ignores it.
  if (open && named(r.V)) {
    mem_array<double> v(p);
    read_doubles(r.V, 0, v.data(), p);
    energy.one_electron += 0.5 * (tr(v.data(), da.data()) - tr(v.data(), db.data()));
    vec_axpy(f.data(), v.data(), 0.5, p);
    vec_axpy(fb.data(), v.data(), -0.5, p);
  }
  energy.total = energy.one_electron + energy.nuclear + energy.coulomb + energy.exchange;
  if (named(r.D)) {
    // The total density reuses h, which is no longer needed.
    vec_copy(h.data(), da.data(), p);
    vec_axpy(h.data(), open ? db.data() : da.data(), 1.0, p);
    write_doubles(r.D, 0, h.data(), p);
  }
  write_doubles(r.Fa, 0, f.data(), p);
  if (open) write_doubles(r.Fb, 0, fb.data(), p);
}

// Collective: writes the occupied-to-virtual (and open-shell) Fock elements to G and returns the
// largest magnitude. Only node 0 returns that value; the others return 0.0, so a caller that
// branches on it must broadcast it first.
double scf_rotation_gradient(std::string_view G, std::string_view Fa, std::string_view Fb,
                             std::string_view Ca, std::string_view Cb, int n, int na, int nb,
                             int restricted_open) {
  const bool master = mp_master();
  const i64 p = packed_size(n), nn = i64{n} * n;
  const i64 m = scf_rotation_length(n, na, nb, restricted_open);
  const scf_rotation_layout r = scf_rotation_blocks(n, 0, na, nb, restricted_open);
  mem_array<double> g = master_buffer(m);
  mem_array<double> fa = master_buffer(p);
  mem_array<double> fb = master_buffer(p);
  mem_array<double> c = master_buffer(nn);
  i64 at = 0;
  // Each call fills the next stretch of g, so the calls must follow the block order.
  const auto block = [&](const double* F, int b) {
    gradient_block(F, c.data(), r.block[b], master ? g.data() + at : nullptr, n, 1.0);
    at += r.block[b].size();
  };
  if (restricted_open != 0) {
    if (master) {
      read_doubles(Fa, 0, fa.data(), p);
      read_doubles(Ca, 0, c.data(), nn);
      // With na = nb the closed-open block is empty and Fa alone serves the closed-virtual block,
      // so Fb is not read and may be absent.
      if (na > nb) read_doubles(Fb, 0, fb.data(), p);
    }
    block(fb.data(), 0);
    // Closed -> virtual with (Fa + Fb) / 2, formed in fb once closed -> open has used Fb.
    if (master && na > nb) {
      vec_axpy(fb.data(), fa.data(), 1.0, p);
      vec_scale(fb.data(), 0.5, p);
    }
    block(na > nb ? fb.data() : fa.data(), 1);
    block(fa.data(), 2);
  } else {
    for (int b = 0; b < r.count; ++b) {
      const bool beta = r.block[b].spin == 1;
      if (master) {
        // f and c are reloaded for each spin, since c has room for one orbital set only.
        read_doubles(beta ? Fb : Fa, 0, (beta ? fb : fa).data(), p);
        read_doubles(beta ? Cb : Ca, 0, c.data(), nn);
      }
      block((beta ? fb : fa).data(), b);
    }
  }
  if (!master) return 0.0;
  write_doubles(G, 0, g.data(), m);
  return m > 0 ? vec_max_abs(g.data(), m) : 0.0;
}

// Stops derivative runs whose largest gradient exceeds 1e-5 for second derivatives or 1e-3
// otherwise; a gradient of 5e-4 passes for derivative 1 and stops derivative 2. An unconverged run
// within the limit only prints a warning.
void scf_check_for_derivatives(double gmax, bool converged, int derivative) {
  if (derivative < 1) return;
  // Written as a negated <= so that a NaN gradient also stops the run.
  if (!(gmax <= (derivative == 2 ? 1e-5 : 1e-3)))
    mp_fatal_collective("\n SCF is far from convergence\n");
  if (!converged && mp_master())
    std::printf("\n The gradient below belongs to an SCF that did not converge "
                "(largest orbital gradient %.2e)\n",
                gmax);
}

// Forms W = -sum over spins of C_occ (C_occ^T F C_occ) C_occ^T. The full occupied block is used
// rather than orbital energies, so the orbitals need not be canonical.
void scf_energy_weighted_density(std::string_view W, std::string_view Fa, std::string_view Fb,
                                 std::string_view Ca, std::string_view Cb, int n, int na, int nb,
                                 int same_orbitals) {
  const bool master = mp_master();
  const i64 p = packed_size(n), nn = i64{n} * n;
  mem_array<double> w = master_buffer(p);
  mem_array<double> f = master_buffer(p);
  mem_array<double> c = master_buffer(nn);
  if (master) {
    vec_fill(w.data(), 0.0, p);
    read_doubles(Fa, 0, f.data(), p);
    read_doubles(Ca, 0, c.data(), nn);
  }
  // With shared orbitals and equal occupations the alpha term is counted twice and Fb and Cb are
  // not read. With shared orbitals but na > nb, the beta term uses Fb and the first nb columns of
  // Ca, which are still in c.
  const bool doubled = same_orbitals != 0 && na == nb;
  add_weighted(w.data(), f.data(), c.data(), n, na, doubled ? -2.0 : -1.0);
  if (!doubled && nb > 0) {
    if (master) {
      read_doubles(Fb, 0, f.data(), p);
      if (same_orbitals == 0) read_doubles(Cb, 0, c.data(), nn);
    }
    add_weighted(w.data(), f.data(), c.data(), n, nb, -1.0);
  }
  if (master) write_doubles(W, 0, w.data(), p);
}

// Applies the angles in `step` to the orbital records in place. The blocks act one after another
// on the same columns, so in the restricted open-shell case a later block turns orbitals that
// earlier ones have already changed, and the result depends on the block order.
void scf_rotate_orbitals(std::string_view step, std::string_view Ca, std::string_view Cb, int n,
                         int ncore, int na, int nb, int restricted_open) {
  const timed_step timing("Plane Rotations");
  const bool master = mp_master();
  const i64 nn = i64{n} * n;
  const scf_rotation_layout r = scf_rotation_blocks(n, ncore, na, nb, restricted_open);
  // The length is summed from the blocks because scf_rotation_length knows nothing of ncore.
  i64 m = 0;
  for (int b = 0; b < r.count; ++b) m += r.block[b].size();
  mem_array<double> x = master_buffer(m);
  mem_array<double> c = master_buffer(nn);
  if (master) read_doubles(step, 0, x.data(), m);
  i64 at = 0;
  int loaded = -1; // spin of the orbitals in c
  for (int b = 0; b < r.count; ++b) {
    const scf_pair_block& blk = r.block[b];
    if (master && loaded != blk.spin) {
      // The finished spin must be stored before c is reused for the other one. The last spin is
      // stored after the loop.
      if (loaded >= 0) write_doubles(loaded == 0 ? Ca : Cb, 0, c.data(), nn);
      read_doubles(blk.spin == 0 ? Ca : Cb, 0, c.data(), nn);
    }
    // Updated on all nodes to keep the control flow alike, although only node 0 holds orbitals.
    loaded = blk.spin;
    if (blk.size() > 0)
      rotate_by_angles(master ? c.data() + i64{blk.to} * n : nullptr,
                       master ? c.data() + i64{blk.from} * n : nullptr,
                       master ? x.data() + at : nullptr, n, blk.nto, blk.nfrom);
    at += blk.size();
  }
  if (master && loaded >= 0) write_doubles(loaded == 0 ? Ca : Cb, 0, c.data(), nn);
}

// Adds (u u^T + u v^T + v u^T) g to h, a symmetric update of the inverse Hessian that needs only
// two dot products and no m x m matrix.
void scf_bfgs_add_pair(double* h, const double* u, const double* v, const double* g,
                       std::int64_t m) {
  const double ug = vec_dot(u, g, m), vg = vec_dot(v, g, m);
  vec_axpy(h, u, ug + vg, m);
  vec_axpy(h, v, ug, m);
}

// Forms h = H g from the history record: section 0 is the diagonal start, and pair k fills
// sections 2k + 1 and 2k + 2 of m doubles each. For m = 1000, pair 1 starts at doubles 3000 and
// 4000. Each pair is applied to g, not to the growing h, so the pairs simply add up.
void scf_bfgs_apply(std::string_view history, const double* g, int pairs, std::int64_t m,
                    double* h) {
  mem_array<double> u(m), v(m);
  read_doubles(history, 0, u.data(), m);
  vec_mul(h, u.data(), g, m);
  for (int k = 0; k < pairs; ++k) {
    read_doubles(history, (2 * i64{k} + 1) * m, u.data(), m);
    read_doubles(history, (2 * i64{k} + 2) * m, v.data(), m);
    scf_bfgs_add_pair(h, u.data(), v.data(), g, m);
  }
}

// Node 0 turns the gradient into the next step -H g, first extending H by a BFGS pair if `update`
// is set. The gradient record holds three sections: the current g, then the previous g and
// previous H g kept from the last call. An update therefore needs a preceding call with the same
// orbitals and history, whose step is still in `step`. max_element is the cap on entry and the
// largest element applied on return; like count, it changes on node 0 only.
void scf_bfgs_step(std::string_view step, std::string_view gradient, std::string_view history,
                   double& max_element, int& count, std::int64_t m, bool update) {
  if (!mp_master()) return;
  if (m <= 0) {
    max_element = 0.0;
    return;
  }
  mem_array<double> g(m), h(m), u(m), v(m), y(m), z(m);
  read_doubles(gradient, 0, g.data(), m);
  scf_bfgs_apply(history, g.data(), count, m, h.data());
  if (update) {
    read_doubles(gradient, m, y.data(), m);
    read_doubles(gradient, 2 * m, z.data(), m);
    read_doubles(step, 0, u.data(), m); // s, the previous step
    // y and z are old minus new, so s_y is negative for a step along positive curvature. z needs h
    // from the history without the new pair, because both of its terms must come from the same H.
    vec_axpy(y.data(), g.data(), -1.0, m);
    vec_axpy(z.data(), h.data(), -1.0, m);
    const double l = vec_dot(z.data(), y.data(), m), s_y = vec_dot(u.data(), y.data(), m);
    // Example with m = 1 and H = 1: old g = 2, step -2 and new g = 1 give y = z = 1, l = 1, s_y =
    // -2 and r = 3/4. Then u^2 = 3 and 2 u v = -2, so H becomes 1 + 3 - 2 = 2, which is the step 2
    // divided by the gradient change 1.
    const double r = s_y != 0.0 ? (l - s_y) / (s_y * s_y) : 0.0;
    // A pair needs the real root of r. Otherwise it is dropped, count stays as it was and the step
    // uses the old H.
    if (r > 0.0) {
      const double root = std::sqrt(r);
      vec_scale(u.data(), root, m);
      vec_copy(v.data(), z.data(), m);
      vec_scale(v.data(), -1.0 / (s_y * root), m);
      write_doubles(history, (2 * i64{count} + 1) * m, u.data(), m);
      write_doubles(history, (2 * i64{count} + 2) * m, v.data(), m);
      ++count;
      // h was formed before this pair existed, so the pair's contribution is added here.
      scf_bfgs_add_pair(h.data(), u.data(), v.data(), g.data(), m);
    }
  }
  // The next call compares against these, so h is saved with the new pair included, but before the
  // sign change and scaling turn it into a step.
  write_doubles(gradient, m, g.data(), m);
  write_doubles(gradient, 2 * m, h.data(), m);
  vec_scale(h.data(), -1.0, m);
  const double largest = vec_max_abs(h.data(), m);
  // The whole vector is scaled, which keeps its direction: a cap of 0.1 with a largest element of
  // 0.4 multiplies everything by 0.25.
  if (largest > max_element) {
    vec_scale(h.data(), max_element / largest, m);
  } else {
    max_element = largest;
  }
  write_doubles(step, 0, h.data(), m);
}

// Runs on node 0 alone with the serial product, so other nodes need not take part.
void scf_packed_times_block(std::string_view P, std::string_view Q, std::string_view out, int n,
                            int k) {
  if (!mp_master()) return;
  const i64 p = packed_size(n), nk = i64{n} * k;
  if (nk <= 0) return;
  mem_array<double> a(p), q(nk), r(nk);
  read_doubles(P, 0, a.data(), p);
  read_doubles(Q, 0, q.data(), nk);
  mat_mult_serial(a.data(), q.data(), r.data(), n, n, k, mode_packed, mode_dense, mode_dense, 1.0,
                  0.0);
  write_doubles(out, 0, r.data(), nk);
}

// Places x and y at doubles n to 3n - 1 of `out`, leaving its first n doubles alone. For n = 5, x
// goes to 5..9 and y to 10..14.
void scf_join_vectors(std::string_view x, std::string_view y, std::string_view out,
                      std::int64_t n) {
  if (!mp_master() || n <= 0) return;
  mem_array<double> t(2 * n);
  read_doubles(x, 0, t.data(), n);
  read_doubles(y, 0, t.data() + n, n);
  write_doubles(out, n, t.data(), 2 * n);
}

// With k = 2, v holds alpha followed by beta; otherwise its single vector serves both spins. The
// first n doubles of v are then replaced by the sum alpha + beta, which for a single vector is
// twice the input.
void scf_split_spin_vector(std::string_view alpha, std::string_view beta, std::string_view v,
                           std::int64_t n, int k) {
  if (!mp_master() || n <= 0) return;
  mem_array<double> t(2 * n);
  read_doubles(v, 0, t.data(), k == 2 ? 2 * n : n);
  if (k != 2) vec_copy(t.data() + n, t.data(), n);
  write_doubles(alpha, 0, t.data(), n);
  write_doubles(beta, 0, t.data() + n, n);
  vec_axpy(t.data(), t.data() + n, 1.0, n);
  write_doubles(v, 0, t.data(), n);
}

// Subtracts the symmetrized product (x y^T + y x^T) / 2 from P, or from zero if keep = 0. For x =
// (1, 2) and y = (3, 4), element (1, 0) changes by -0.5 (2*3 + 4*1) = -5. One vector stands for
// both factors and gives -x x^T.
void scf_outer_update(std::string_view P, std::string_view vectors, int n, int count, int keep) {
  if (count != 1 && count != 2)
    mp_fatal("\n scf_outer_update: %d vectors for the outer product of %.*s (1 or 2 allowed)\n",
             count, static_cast<int>(P.size()), P.data());
  if (!mp_master()) return;
  const i64 p = packed_size(n);
  mem_array<double> a(p), x(2 * i64{n});
  if (keep != 0) {
    read_doubles(P, 0, a.data(), p);
  } else {
    vec_fill(a.data(), 0.0, p);
  }
  read_doubles(vectors, 0, x.data(), i64{count} * n);
  const double* xv = x.data();
  const double* yv = count == 2 ? x.data() + n : x.data();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[packed_slot(i, j)] -= 0.5 * (xv[i] * yv[j] + yv[i] * xv[j]);
  write_doubles(P, 0, a.data(), p);
}

// With Y = A Q and Z = Q^T X, writes X Y^T + Y X^T - Y Z Y^T without a further product, by folding
// the last term into X first.
void scf_exchange_from_half(std::string_view out, std::string_view A, std::string_view X,
                            std::string_view Q, int n, int k) {
  const bool master = mp_master();
  const i64 p = packed_size(n), nk = i64{n} * k;
  mem_array<double> a = master_buffer(p);
  mem_array<double> x = master_buffer(nk);
  mem_array<double> q = master_buffer(nk);
  mem_array<double> y = master_buffer(nk);
  mem_array<double> z = master_buffer(i64{k} * k);
  mem_array<double> full = master_buffer(i64{n} * n);
  if (master) {
    read_doubles(A, 0, a.data(), p);
    read_doubles(X, 0, x.data(), nk);
    read_doubles(Q, 0, q.data(), nk);
  }
  if (k > 0) {
    mat_mult(a.data(), q.data(), y.data(), n, n, k, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    mat_mult(q.data(), x.data(), z.data(), k, n, k, mode_transposed, mode_dense, mode_dense, 1.0,
             0.0);
    if (master)
      for (int i = 0; i < k; ++i)
        for (int j = 0; j < i; ++j) z[i64{i} * k + j] = z[i64{j} * k + i]; // (i, j) for i > j
    // The factor is -1/2 because adding the transpose at the end counts this term twice. That
    // needs a symmetric Z, hence the copy of its lower triangle above.
    mat_mult(y.data(), z.data(), x.data(), n, k, k, mode_dense, mode_dense, mode_dense, -0.5, 1.0);
    mat_mult(x.data(), y.data(), full.data(), n, k, n, mode_dense, mode_transposed, mode_dense, 1.0,
             0.0);
  } else if (master) {
    vec_fill(full.data(), 0.0, i64{n} * n);
  }
  if (!master) return;
  mem_array<double> r(p);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) r[packed_slot(i, j)] = full[i64{j} * n + i] + full[i64{i} * n + j];
  write_doubles(out, 0, r.data(), p);
}

// Diagonalizes the Fock matrix separately within the orbital ranges [0, k), [k, k + l) and [k + l,
// n), so orbitals of different ranges never mix and each occupied space is kept. With a distinct
// Fb the mean of Fa and Fb is used.
void scf_canonicalize(std::string_view Fa, std::string_view Fb, std::string_view orbitals,
                      std::string_view energies, std::string_view spin_difference, int n, int k,
                      int l) {
  const timed_step timing("Diagonalization");
  const bool master = mp_master();
  const i64 p = packed_size(n), nn = i64{n} * n;
  const bool mean = named(Fb) && Fb != Fa;
  mem_array<double> f = master_buffer(p);
  mem_array<double> c = master_buffer(nn);
  mem_array<double> e = master_buffer(n);
  mem_array<double> fb = master_buffer(mean ? p : 0);
  if (master) {
    read_doubles(Fa, 0, f.data(), p);
    if (mean) {
      read_doubles(Fb, 0, fb.data(), p);
      vec_axpy(f.data(), fb.data(), 1.0, p);
      vec_scale(f.data(), 0.5, p);
    }
    read_doubles(orbitals, 0, c.data(), nn);
  }
  const int bounds[4] = {0, k, k + l, n};
  for (int b = 0; b < 3; ++b) {
    const int size = bounds[b + 1] - bounds[b];
    if (size <= 0) continue;
    subspace_eigen(f.data(), master ? c.data() + i64{bounds[b]} * n : nullptr,
                   master ? e.data() + bounds[b] : nullptr, n, size, 1);
  }
  if (master) {
    write_doubles(orbitals, 0, c.data(), nn);
    write_doubles(energies, 0, e.data(), n);
    if (named(spin_difference)) {
      // (Fa - Fb) / 2 = Fa - mean; without Fb the difference is zero.
      mem_array<double> d(p), t(n);
      read_doubles(Fa, 0, d.data(), p);
      vec_axpy(d.data(), f.data(), -1.0, p);
      for (int j = 0; j < n; ++j) {
        const double* q = c.data() + i64{j} * n;
        mat_mult_serial(d.data(), q, t.data(), n, n, 1, mode_packed, mode_dense, mode_dense, 1.0,
                        0.0);
        // e can be reused here because the orbital energies are already written. Each value is the
        // diagonal element q^T d q of one orbital.
        e[j] = vec_dot(q, t.data(), n);
      }
      write_doubles(spin_difference, 0, e.data(), n);
    }
  }
}

// Transforms one diagonal block of a packed orbital-basis matrix, orbitals first to first + size -
// 1, to Q B Q^T in the basis functions. Elements of P outside the block are ignored, and size = 0
// writes a zero matrix.
void scf_mo_block_to_ao(std::string_view out, std::string_view P, std::string_view orbitals, int n,
                        int first, int size) {
  const bool master = mp_master();
  const i64 p = packed_size(n);
  mem_array<double> mo = master_buffer(p);
  mem_array<double> block = master_buffer(i64{size} * size);
  mem_array<double> q = master_buffer(i64{n} * size);
  mem_array<double> t = master_buffer(i64{n} * size);
  mem_array<double> r = master_buffer(p);
  if (master) {
    read_doubles(P, 0, mo.data(), p);
    read_doubles(orbitals, i64{n} * first, q.data(), i64{n} * size);
    // P stores one triangle only, so the larger index goes first to expand the block to a full
    // square.
    for (int i = 0; i < size; ++i)
      for (int j = 0; j < size; ++j)
        block[i64{j} * size + i] = mo[packed_slot(first + std::max(i, j), first + std::min(i, j))];
    vec_fill(r.data(), 0.0, p);
  }
  if (size > 0) {
    mat_mult(q.data(), block.data(), t.data(), n, size, size, mode_dense, mode_dense, mode_dense,
             1.0, 0.0);
    mat_mult(t.data(), q.data(), r.data(), n, size, n, mode_dense, mode_transposed, mode_packed,
             1.0, 0.0);
  }
  if (master) write_doubles(out, 0, r.data(), p);
}

// Builds the weighted sum of the stored Fock matrices, diagonalizes it in the basis of the current
// orbitals and writes the new orbitals Q V with their energies. The current orbitals must be
// orthonormal in the overlap, which is what reduces this to an ordinary eigenproblem.
void scf_diis_diagonalize(std::string_view fock_history, std::string_view orbitals,
                          std::string_view energies, std::span<const double> weights, int k, int l,
                          int n, int count) {
  const bool master = mp_master();
  const i64 p = packed_size(n), nn = i64{n} * n;
  mem_array<double> f = master_buffer(p);
  mem_array<double> slot = master_buffer(p);
  mem_array<double> q = master_buffer(nn);
  mem_array<double> t = master_buffer(nn);
  mem_array<double> fmo = master_buffer(p);
  mem_array<double> v = master_buffer(nn);
  mem_array<double> e = master_buffer(n);
  if (master) {
    vec_fill(f.data(), 0.0, p);
    for (int i = 0; i < count; ++i) {
      // A slot with weight zero is not read, so it may be unused.
      if (weights[i] == 0.0) continue;
      read_doubles(fock_history, i * p, slot.data(), p);
      vec_axpy(f.data(), slot.data(), weights[i], p);
    }
    read_doubles(orbitals, 0, q.data(), nn);
  }
  mat_mult(f.data(), q.data(), t.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(q.data(), t.data(), fmo.data(), n, n, n, mode_transposed, mode_dense, mode_packed, 1.0,
           0.0);
  eigen(fmo.data(), v.data(), e.data(), n);
  if (master) {
    eigen_sort(v.data(), e.data(), n, n, 0);
    // Ascending within the blocks [0, k), [k, k + l), [k + l, n); vectors move with their values.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The limits are clipped to n so that the ranges stay valid when k + l exceeds it. For n = 5,
    // k = 2, l = 1 they are [0, 2), [2, 3) and [3, 5); sorting inside them cannot move a vector to
    // another range.
    const int bounds[4] = {0, std::min(k, n), std::min(k + l, n), n};
    for (int b = 0; b < 3; ++b)
      std::stable_sort(order.begin() + bounds[b], order.begin() + bounds[b + 1],
                       [&](int x, int y) { return e[x] < e[y]; });
    mem_array<double> sorted(n);
    for (int j = 0; j < n; ++j) {
      vec_copy(t.data() + i64{j} * n, v.data() + i64{order[j]} * n, n);
      sorted[j] = e[order[j]];
    }
    vec_copy(v.data(), t.data(), nn);
    vec_copy(e.data(), sorted.data(), n);
  }
  mat_mult(q.data(), v.data(), t.data(), n, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  if (master) {
    write_doubles(orbitals, 0, t.data(), nn);
    write_doubles(energies, 0, e.data(), n);
  }
}

// Forms the error Q^T (F D S - S D F) Q with D the density of the k occupied orbitals, stores it
// in history section `slot` and gives its dot products with the first `count` sections. It
// vanishes when F and D commute in the overlap metric. The products exist on node 0 only.
void scf_diis_error(std::string_view error_history, std::string_view S, std::string_view F,
                    std::string_view occupied, std::string_view orbitals,
                    std::span<double> overlaps, int k, int n, int slot, int count) {
  const bool master = mp_master();
  const i64 p = packed_size(n), nn = i64{n} * n, nk = i64{n} * k;
  mem_array<double> s = master_buffer(p);
  mem_array<double> f = master_buffer(p);
  mem_array<double> qo = master_buffer(nk);
  mem_array<double> q = master_buffer(nn);
  mem_array<double> t = master_buffer(nk);
  mem_array<double> pf = master_buffer(nk);
  mem_array<double> rs = master_buffer(nk);
  mem_array<double> e = master_buffer(nn);
  if (master) {
    read_doubles(S, 0, s.data(), p);
    read_doubles(F, 0, f.data(), p);
    read_doubles(occupied, 0, qo.data(), nk);
    read_doubles(orbitals, 0, q.data(), nn);
    vec_fill(e.data(), 0.0, nn);
  }
  if (k > 0) {
    mat_mult(f.data(), qo.data(), t.data(), n, n, k, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    mat_mult(q.data(), t.data(), pf.data(), n, n, k, mode_transposed, mode_dense, mode_dense, 1.0,
             0.0);
    mat_mult(s.data(), qo.data(), t.data(), n, n, k, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    mat_mult(q.data(), t.data(), rs.data(), n, n, k, mode_transposed, mode_dense, mode_dense, 1.0,
             0.0);
    mat_mult(pf.data(), rs.data(), e.data(), n, k, n, mode_dense, mode_transposed, mode_dense, 1.0,
             0.0);
    mat_mult(rs.data(), pf.data(), e.data(), n, k, n, mode_dense, mode_transposed, mode_dense, -1.0,
             1.0);
  }
  if (!master) return;
  // The error is antisymmetric with a zero diagonal, so one triangle holds all of it. Packed dot
  // products are half of the full ones, the same factor for all pairs.
  mem_array<double> packed(p), other(p);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) packed[packed_slot(i, j)] = e[i64{j} * n + i];
  write_doubles(error_history, i64{slot} * p, packed.data(), p);
  for (int i = 0; i < count; ++i) {
    // The new error is still in memory, so its own section is not read back.
    if (i == slot) {
      overlaps[i] = vec_dot(packed.data(), packed.data(), p);
      continue;
    }
    read_doubles(error_history, i * p, other.data(), p);
    overlaps[i] = vec_dot(packed.data(), other.data(), p);
  }
}

// Builds one effective Fock matrix for shared orbitals: the mean of Fa and Fb, except that the
// closed-open block comes from Fb and the open-virtual block from Fa. These are the choices
// scf_rotation_gradient makes for the same blocks, so its off-diagonal elements vanish where that
// gradient does. With l = 0 the mean is left as it is.
void scf_rohf_fock(std::string_view out, std::string_view Fa, std::string_view Fb,
                   std::string_view S, std::string_view orbitals, int k, int l, int n) {
  const bool master = mp_master();
  const i64 p = packed_size(n), nn = i64{n} * n;
  mem_array<double> fa = master_buffer(p);
  mem_array<double> fb = master_buffer(p);
  mem_array<double> mean = master_buffer(p);
  mem_array<double> q = master_buffer(nn);
  mem_array<double> t = master_buffer(nn);
  mem_array<double> m = master_buffer(nn);
  mem_array<double> ma = master_buffer(nn);
  mem_array<double> mb = master_buffer(nn);
  if (master) {
    read_doubles(Fa, 0, fa.data(), p);
    read_doubles(Fb, 0, fb.data(), p);
    read_doubles(orbitals, 0, q.data(), nn);
    vec_copy(mean.data(), fa.data(), p);
    vec_axpy(mean.data(), fb.data(), 1.0, p);
    vec_scale(mean.data(), 0.5, p);
  }
  // Dense Q^T X Q for the three matrices.
  const auto transform = [&](const double* x, double* result) {
    mat_mult(x, q.data(), t.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
    mat_mult(q.data(), t.data(), result, n, n, n, mode_transposed, mode_dense, mode_dense, 1.0,
             0.0);
  };
  transform(mean.data(), m.data());
  transform(fa.data(), ma.data());
  transform(fb.data(), mb.data());
  if (master) {
    // Writes each element and its mirror image, keeping m symmetric for the back transformation.
    const auto set = [&](const double* from, int r0, int nr, int c0, int nc) {
      for (int c = c0; c < c0 + nc; ++c)
        for (int r = r0; r < r0 + nr; ++r) {
          m[i64{c} * n + r] = from[i64{c} * n + r];
          m[i64{r} * n + c] = from[i64{c} * n + r];
        }
    };
    set(mb.data(), k, l, 0, k);             // open x closed from Fb
    set(ma.data(), k + l, n - k - l, k, l); // virtual x open from Fa
  }
  // out = (S Q) F_MO (S Q)^T; ma and mb are free for S Q and its product.
  mem_array<double> s = master_buffer(p);
  if (master) read_doubles(S, 0, s.data(), p);
  // For orbitals with Q^T S Q = 1 the inverse of Q is Q^T S, so S Q takes the matrix back to the
  // basis functions without an inversion.
  mat_mult(s.data(), q.data(), ma.data(), n, n, n, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(ma.data(), m.data(), mb.data(), n, n, n, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  mat_mult(mb.data(), ma.data(), fa.data(), n, n, n, mode_dense, mode_transposed, mode_packed, 1.0,
           0.0);
  if (master) write_doubles(out, 0, fa.data(), p);
}

// One quasi-Newton pass: optional canonicalization, gradient, then the next step in r.X, returning
// the largest gradient element on all nodes. The step is not applied here. `pairs` and `step` are
// brought up to date by scf_bfgs_step on node 0 only.
double scf_quasi_newton_pass(const scf_newton_records& r, int n, int na, int nb, int restrict,
                             bool canonical, bool update, int& pairs, double& step) {
  const int closed = restrict != 0 && na == nb ? 1 : 0;
  if (canonical) {
    if (restrict != 0) {
      // A closed shell passes no Fb, so Fa alone is diagonalized, in two ranges because na - nb =
      // 0.
      scf_canonicalize(r.Fa, closed != 0 ? std::string_view{} : r.Fb, r.Ca, r.ea, {}, n, nb,
                       na - nb);
    } else {
      scf_canonicalize(r.Fa, {}, r.Ca, r.ea, {}, n, na, 0);
      scf_canonicalize(r.Fb, {}, r.Cb, r.eb, {}, n, nb, 0);
    }
    // Uses the energies just written, with the smallest difference lifted to 0.25, and overwrites
    // section 0 of r.Z, the diagonal start of the BFGS history.
    scf_denominators(r.Z, r.ea, restrict != 0 ? std::string_view{} : r.eb, 0.25, n, na, nb,
                     restrict, 0);
    // The stored pairs refer to the orbitals and diagonal just replaced, so the history starts
    // again. The gradient is computed only afterwards, because it must belong to the new orbitals.
    pairs = 0;
  }
  double g = scf_rotation_gradient(r.G, r.Fa, r.Fb, r.Ca, r.Cb, n, na, nb, restrict);
  mp_bcast(&g, 1);
  scf_bfgs_step(r.X, r.G, r.Z, step, pairs, scf_rotation_length(n, na, nb, restrict), update);
  return g;
}

} // namespace molvane
