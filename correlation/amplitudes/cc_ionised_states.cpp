/*
 * Finds states of a closed shell with one electron removed as eigenvectors of a Hamiltonian that
 * is applied to vectors, not stored. The CCSDI product starts with the complete CISDI product and
 * adds the amplitude terms to it. One solver diagonalises in a growing subspace, the other
 * improves a single vector. Both copy the vector to be multiplied into the caller's work records
 * and leave the final state there, from where its density can be built. Dot products arrive on
 * node 0, so a scalar that steers a loop is broadcast before the nodes branch on it.
 */
#include "correlation/amplitudes/cc_ionised_states.h"

#include "correlation/amplitudes/record_stack.h"
#include "correlation/kernels/cc_cisdi.h"
#include "correlation/kernels/cc_ionised.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "linalg/jacobi.h"
#include "linalg/storage.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// A vector of the ionised space: its one-hole record and its two-hole-one-particle record.
struct ip_vector {
  std::string_view o, voo;
};

// v[k] = <a[u + k] | b[w]>, k < m, on node 0 (the metric of the header).
void ip_dots(ip_vector a, ip_vector b, double* v, int u, int w, int m, int No, int Nv) {
  // Both dot routines add to v, so it has to start at zero for the two parts to sum to the full
  // product.
  std::fill(v, v + m, 0.0);
  dot_records_o(a.o, b.o, v, u, w, m, No);
  dot_records_voo(a.voo, b.voo, v, u, w, m, No, Nv);
}

// The broadcast gives every node the same value. The solvers compare it with thresholds, and nodes
// that decided differently would enter different collective calls.
double ip_dot(ip_vector a, int u, ip_vector b, int w, int No, int Nv) {
  double v = 0;
  ip_dots(a, b, &v, u, w, 1, No, Nv);
  mp_bcast(&v, 1, 0);
  return v;
}

// z[t] := x z[t] + sum_k c[k] a[u + k] (c broadcast from node 0 first).
void ip_combine(ip_vector z, ip_vector a, std::vector<double> c, double x, int t, int u, int No,
                int Nv) {
  const int m = static_cast<int>(c.size());
  // An empty c skips the broadcast and leaves z[t] := x z[t], so x = 0 just clears the slot. The
  // length of c must already agree on all nodes; only its values come from node 0.
  if (m > 0) mp_bcast(c.data(), m, 0);
  combine_vector_set_vo(z.o, a.o, c.data(), x, t, u, m, No, 1);
  combine_vector_set_voo(z.voo, a.voo, c.data(), x, t, u, m, No, Nv);
}

// The residual step on the diagonal: z := x z + b g / D (one-hole D = -e_o(i), two-hole-one-
// particle D = e_a - e_i - e_j).
void ip_divide(ip_vector z, ip_vector g, const ip_state_names& r, double x, double b, int No,
               int Nv) {
  // The last argument -1 divides by D, where the products below pass +1 to multiply by it. x = 0,
  // b = 1 gives g / D and x = 1, b = -1 gives z - g / D. D is not shifted by the eigenvalue.
  apply_denominators_o(z.o, g.o, r.eo, x, b, No, -1);
  apply_denominators_voo(z.voo, g.voo, r.eo, r.ev, x, b, No, Nv, -1);
}

// Unit start vectors in slots 0 .. K - 1 of v (all zero before): holes in the highest occupied
// orbitals, then two-hole-one-particle vectors X(i;i,a) (unit norm in the metric) on the
// smallest e_a - 2 e_i.
void ip_start_vectors(ip_vector v, const ip_state_names& r, int K, int No, int Nv) {
  std::vector<double> one(No, 0.0);
  for (int k = 0; k < std::min(K, No); ++k) {
    one.assign(No, 0.0);
    // Orbitals are taken to run upwards in energy: with No = 5 and K = 2, slot 0 gets the hole 4
    // and slot 1 the hole 3.
    one[No - 1 - k] = 1.0;
    if (mp_master()) dist_write(v.o, i64{No} * k, one.data(), No);
  }
  if (K <= No) return;
  std::vector<double> eo(No), ev(Nv);
  if (mp_master()) {
    dist_read(r.eo, 0, eo.data(), No);
    dist_read(r.ev, 0, ev.data(), Nv);
  }
  mp_bcast(eo.data(), No, 0);
  mp_bcast(ev.data(), Nv, 0);
  // A pair is packed as i Nv + a, so with Nv = 10 the entry 23 is i = 2, a = 3. Broadcast energies
  // and a stable sort give the same order on every node, which matters because each node decides
  // by itself below whether it writes.
  std::vector<int> order(i64{No} * Nv);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int p, int q) {
    return ev[p % Nv] - 2 * eo[p / Nv] < ev[q % Nv] - 2 * eo[q / Nv];
  });
  const dist_shape s = dist_record_shape(1, Nv, No, No, K);
  const double unit = 1.0;
  for (int k = No; k < K; ++k) {
    // The entry exists because the solver refuses K > No + No Nv. The element sits at j = i, where
    // Xbar = 2 - 1 = 1, so a plain 1 already has unit norm.
    const int i = order[k - No] / Nv, a = order[k - No] % Nv;
    if (s.owner(i) == s.node) dist_write(v.voo, s.row_offset(i, k) + i64{i} * Nv + a, &unit, 1);
  }
}

void print_line(const char* text) {
  if (!mp_master()) return;
  std::printf("%s", text);
  std::fflush(stdout);
}

} // namespace

void cisdi_ip_sigma(const ip_state_names& r, std::string_view x, std::string_view X,
                    std::string_view go, std::string_view gvoo, int No, int Nv) {
  // The factor 0 discards what the previous product left in go, so this call has to precede the
  // terms that add to it.
  apply_denominators_o(go, x, r.eo, 0.0, 1.0, No, 1);
  cc_term_voo_vo_to_o(X, r.Fvo, go, 1.0, 1.0, No, Nv);
  cc_term_vooo_voo_to_o(X, r.Rvooo, go, -1.0, No, Nv);
  // This call likewise starts gvoo afresh with its factor 0.0. The diagonal further down keeps the
  // sum with 1.0 and must not move above it.
  cc_term_o_vo_to_voo(gvoo, r.Fvo, x, 1.0, 0.0, No, Nv);
  cc_term_vooo_o_to_voo(gvoo, r.Rvooo, x, -1.0, 1.0, No, Nv);
  apply_denominators_voo(gvoo, X, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
  cc_term_vvoo_voo_to_voo(gvoo, r.Roooo, X, No, Nv);
  cc_term_voo_vvoo_ip(gvoo, r.Rvvoo, X, No, Nv);
  cc_term_voo_vvoo_ip_t(gvoo, r.Rvovo, X, No, Nv);
  cc_term_voo_vvoo_ip_x(gvoo, r.Rvovo, X, No, Nv);
}

// x and X must name records other than Tvo and Tvvoo, although the default names coincide, because
// the amplitudes are read throughout. Qvv serves as scratch for several intermediates in turn, so
// each has to be consumed before the next is built.
void ccsdi_ip_sigma(const ip_state_names& r, std::string_view x, std::string_view X,
                    std::string_view go, std::string_view gvoo, int No, int Nv) {
  cisdi_ip_sigma(r, x, X, go, gvoo, No, Nv);
  // The one-hole part: singles of q_v (first Nv doubles of Qvv), of the Fock-like Qvo, the pair
  // energy of the connected doubles, the doubles against the hole-weighted integrals.
  cc_term_vvoo_voo_ip(X, r.Rvvoo, r.Qvv, -1.0, No, Nv);
  // Consumes q_v now, since the Fock-times-singles block overwrites Qvv further down.
  cc_term_vo_v_to_o(r.Tvo, r.Qvv, go, 1.0, No, Nv);
  cc_term_vvoo_vo_to_vo(r.Rvvoo, r.Tvo, r.Qvo, 1.0, 0.0, No, Nv, -2);
  cc_term_voo_vo_to_o(X, r.Qvo, go, 1.0, 1.0, No, Nv);
  const double one = 1.0;
  combine_vector_set_vvoo(r.Avvoo, r.Tvvoo, &one, 0.0, 0, 0, 1, No, Nv, 0);
  cc_term_vo_vo_to_vvoo(r.Avvoo, r.Tvo, r.Tvo, -1.0, 1.0, No, Nv, 1);
  // The dot adds to s, hence the zero start. Broadcast, the pair energy then shifts the one-hole
  // part: go += s x.
  double s = 0;
  dot_records_vvoo(r.Avvoo, r.Rvvoo, &s, 0, 0, 1, No, Nv);
  mp_bcast(&s, 1, 0);
  combine_vector_set_vo(go, x, &s, 1.0, 0, 0, 1, No, 1);
  cc_term_voo_o_ip(r.Qvvoo, r.Rvvoo, x, -1.0, No, Nv);
  cc_term_vvoo_vvoo_to_o_ip(r.Avvoo, r.Qvvoo, go, 1.0, No, Nv);
  // The two-hole-one-particle part: the Fock-times-singles intermediates.
  cc_term_voo_vo_to_o(X, r.Fvo, r.Qo, 1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_oo(r.Qoo, r.Fvo, r.Tvo, 1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_vv(r.Qvv, r.Fvo, r.Tvo, 1.0, 0.0, No, Nv);
  double trace = 0;
  rec_trace(r.Qoo, &trace, No);
  // Twice the trace is the closed-shell sum 2 sum F(i,a) t(i,a), a plain multiple of X: a trace of
  // 0.01 adds 0.02 X to gvoo.
  const double s2 = 2 * trace;
  combine_vector_set_voo(gvoo, X, &s2, 1.0, 0, 0, 1, No, Nv);
  cc_term_o_vo_to_voo(gvoo, r.Tvo, r.Qo, 1.0, 1.0, No, Nv);
  cc_term_voo_oo_ip(gvoo, X, r.Qoo, -1.0, 1.0, No, Nv);
  cc_term_oo_voo_ip(gvoo, X, r.Qoo, -1.0, 1.0, No, Nv);
  // The Fock part of Qvv enters with -1 and must be applied before the next call writes the Rvvvo
  // part there, which enters with +1.
  cc_term_vv_voo_ip(gvoo, X, r.Qvv, -1.0, 1.0, No, Nv);
  cc_term_vvvo_vo_to_vv_ip(r.Rvvvo, r.Tvo, r.Qvv, No, Nv);
  cc_term_vv_voo_ip(gvoo, X, r.Qvv, 1.0, 1.0, No, Nv);
}

ip_state_result cisdi_ip_states_solve(const ip_state_names& r, double E_ref, int No, int Nv,
                                      int state, int K, int N, double threshold) {
  const bool master = mp_master();
  // A pass needs room for K more vectors. With K = 3 and N = 4, L is 15: passes that each add
  // three start at 3, 6 and 9 vectors, and at 12 the loop stops. A pass that adds fewer leaves
  // room for more passes.
  const int L = (N + 1) * K;
  if (K < 1 || K > No + No * Nv || state < 0 || state >= K || 2 * K >= L)
    mp_fatal_collective("\n CISDI: " + std::to_string(K) + " states with the state " +
                        std::to_string(state + 1) + " and " + std::to_string(N) +
                        " iterations leave no room for a subspace iteration\n");
  record_stack rec;
  rec.add("ci.Xo", No, 1, 0, 0, L);
  rec.add("ci.Yo", No, 1, 0, 0, L);
  rec.add("ci.Go", No, 1, 0, 0, 1);
  rec.add("ci.Xvoo", 1, Nv, No, No, L);
  rec.add("ci.Yvoo", 1, Nv, No, No, L);
  rec.add("ci.Gvoo", 1, Nv, No, No, 1);
  const ip_vector basis{"ci.Xo", "ci.Xvoo"}, products{"ci.Yo", "ci.Yvoo"}, g{"ci.Go", "ci.Gvoo"},
      work{r.x, r.X};
  for (int k = 0; k < K; ++k) ip_combine(basis, basis, {}, 0.0, k, 0, No, Nv);
  ip_start_vectors(basis, r, K, No, Nv);

  // Node 0: the packed subspace matrix S(m, p) = <X_p|Y_m>, and the eigenvectors V (vector k at
  // k order) and eigenvalues of the last diagonalisation, of order `order`.
  std::vector<double> S(packed_size(L), 0.0), Sc, V, lambda(L), res(K), coef(L);
  // n counts the basis vectors, and those from first_new on have no product yet. order is the size
  // of the last diagonalised matrix and lags behind n once a pass has added vectors.
  int n = K, first_new = 0, pass = 0, order = 0;
  bool converged = false;
  while (n + K < L) {
    // Only new vectors are multiplied; earlier products stay valid because basis vectors never
    // change once stored. The product works on slot 0 of the work records, hence the copies in and
    // out.
    for (int m = first_new; m < n; ++m) {
      ip_combine(work, basis, {1.0}, 0.0, 0, m, No, Nv);
      cisdi_ip_sigma(r, work.o, work.voo, g.o, g.voo, No, Nv);
      ip_combine(products, g, {1.0}, 0.0, m, 0, No, Nv);
    }
    for (int m = first_new; m < n; ++m) {
      // Fills row m of S up to its diagonal. The product is self-adjoint in this metric, so the
      // lower triangle is enough.
      ip_dots(basis, products, coef.data(), 0, m, m + 1, No, Nv);
      if (master)
        for (int p = 0; p <= m; ++p) S[packed_slot(m, p)] = coef[p];
    }
    order = n;
    if (master) {
      // The leading rows of the packed triangle form the matrix of this order. A copy is
      // diagonalised so that S stays intact and later passes only append rows. The first K
      // eigenvalues are used as the wanted roots.
      Sc.assign(S.begin(), S.begin() + packed_size(order));
      V.assign(i64{order} * order, 0.0);
      jacobi(Sc.data(), V.data(), lambda.data(), order, 0);
    }
    mp_bcast(lambda.data(), order, 0);
    int added = 0;
    for (int k = 0; k < K; ++k) {
      // The Ritz vector in the work records, its residual in G.
      std::vector<double> c(order), cl(order);
      if (master)
        for (int p = 0; p < order; ++p) c[p] = V[i64{k} * order + p];
      mp_bcast(c.data(), order, 0);
      // With these weights the residual is sum c[p] (Y_p - lambda X_p), built from stored products
      // without another application of the Hamiltonian.
      for (int p = 0; p < order; ++p) cl[p] = -lambda[k] * c[p];
      ip_combine(work, basis, c, 0.0, 0, 0, No, Nv);
      ip_combine(g, products, c, 0.0, 0, 0, No, Nv);
      ip_combine(g, basis, cl, 1.0, 0, 0, No, Nv);
      // Rounding can make a tiny squared norm negative, so it is cut at zero before the root.
      res[k] = std::sqrt(std::max(0.0, ip_dot(g, 0, g, 0, No, Nv)));
      if (res[k] <= threshold) continue;
      ip_divide(work, g, r, 0.0, 1.0, No, Nv);
      // Orthogonalised once against every basis vector, those of this pass included.
      ip_dots(basis, work, coef.data(), 0, 0, n, No, Nv);
      std::vector<double> minus(n);
      for (int p = 0; p < n; ++p) minus[p] = -coef[p];
      ip_combine(work, basis, minus, 1.0, 0, 0, No, Nv);
      const double nu = ip_dot(work, 0, work, 0, No, Nv);
      // A correction that lies almost wholly in the present basis is dropped, since scaling it up
      // would mostly amplify rounding errors. Such a root adds nothing in this pass.
      if (!(nu > 1e-12)) continue;
      ip_combine(basis, work, {1.0 / std::sqrt(nu)}, 0.0, n, 0, No, Nv);
      ++n;
      ++added;
    }
    if (master) {
      std::printf(" Iteration %2d: K=%3d\n", pass, order);
      for (int k = 0; k < K; ++k)
        std::printf(" st. %2d: e=%12.10lf, g=%5.0e\n", k + 1, lambda[k], res[k]);
      std::fflush(stdout);
    }
    // Nothing was added, so another pass would repeat the same matrix. This also ends the loop
    // when the remaining corrections were all dropped above.
    if (added == 0) {
      converged = true;
      break;
    }
    first_new = n - added;
    ++pass;
  }
  if (!converged) print_line(" no convergence!\n");
  // The selected state from the last diagonalisation, of unit norm.
  std::vector<double> c(order);
  // Uses order, not n: after an unconverged end the newest vectors have no products and no
  // coefficients. The basis is orthonormal, so the state has unit norm.
  if (master)
    for (int p = 0; p < order; ++p) c[p] = V[i64{state} * order + p];
  ip_combine(work, basis, c, 0.0, 0, 0, No, Nv);
  ip_state_result result;
  result.converged = converged;
  double w[2] = {0, 0};
  dot_records_o(work.o, work.o, &w[0], 0, 0, 1, No);
  dot_records_voo(work.voo, work.voo, &w[1], 0, 0, 1, No, Nv);
  if (master) {
    result.E = E_ref + lambda[state];
    result.roots.assign(lambda.begin(), lambda.begin() + K);
    std::printf(" State %2d: Total Energy = %15.8lf\n", state + 1, result.E);
    std::printf(" T1 = %10.7lf, T2 = %10.7lf\n", std::sqrt(w[0]), std::sqrt(std::max(0.0, w[1])));
    std::fflush(stdout);
  }
  print_top_amplitudes_o(work.o, 0, No, 16, 0.1);
  return result;
}

ip_state_result ccsdi_ip_state_solve(const ip_state_names& r, double E_ref, int No, int Nv,
                                     int limit, double threshold) {
  const bool master = mp_master();
  record_stack rec;
  rec.add("ci.Xo", No, 1, 0, 0, 1);
  rec.add("ci.Yo", No, 1, 0, 0, 1);
  rec.add("ci.Go", No, 1, 0, 0, 1);
  rec.add("ci.Xvoo", 1, Nv, No, No, 1);
  rec.add("ci.Yvoo", 1, Nv, No, No, 1);
  rec.add("ci.Gvoo", 1, Nv, No, No, 1);
  rec.add(r.Qo, No, 1, 0, 0);
  rec.add("ci.Qv", Nv, 1, 0, 0);
  rec.add(r.Qoo, No, No, 0, 0);
  rec.add(r.Qvv, Nv, Nv, 0, 0);
  rec.add(r.Qvo, Nv, No, 0, 0);
  rec.add(r.Qvvoo, Nv, Nv, No, No);
  rec.add(r.Avvoo, Nv, Nv, No, No);
  const ip_vector vec{"ci.Xo", "ci.Xvoo"}, products{"ci.Yo", "ci.Yvoo"}, g{"ci.Go", "ci.Gvoo"},
      work{r.x, r.X};
  ip_combine(vec, vec, {}, 0.0, 0, 0, No, Nv);
  ip_start_vectors(vec, r, 1, No, Nv);
  ip_state_result result;
  double E = 0;
  for (int it = 0; it < limit; ++it) {
    ip_combine(work, vec, {1.0}, 0.0, 0, 0, No, Nv);
    ccsdi_ip_sigma(r, work.o, work.voo, g.o, g.voo, No, Nv);
    ip_combine(products, g, {1.0}, 0.0, 0, 0, No, Nv);
    // The vector is not normalised after a step, so the quotient divides by its norm; doubling the
    // vector multiplies h and norm by four and leaves E as it was.
    const double norm = ip_dot(vec, 0, vec, 0, No, Nv), h = ip_dot(vec, 0, products, 0, No, Nv);
    E = h / norm;
    ip_combine(g, work, {-E}, 1.0, 0, 0, No, Nv);
    const double gn = std::sqrt(std::max(0.0, ip_dot(g, 0, g, 0, No, Nv)));
    if (master) {
      std::printf(" iter=%2d: E=%12.9lf, g=%10.8lf\n", it, E, gn);
      std::fflush(stdout);
    }
    int done = gn <= threshold ? 1 : 0;
    mp_bcast(&done, 1, 0);
    if (done) {
      result.converged = true;
      break;
    }
    // Steps vec but not the work records, so when the limit is reached these still hold the vector
    // that E and the last residual belong to.
    ip_divide(vec, g, r, 1.0, -1.0, No, Nv);
  }
  if (!result.converged) print_line(" no convergence!\n");
  if (master) result.E = E_ref + E;
  print_top_amplitudes_o(work.o, 0, No, 16, 0.1);
  return result;
}

// With the default names of d the blocks replace the F and R records that the CISDI product reads,
// so no product can follow without restoring them. The factors 2 and -2 arise because F and R1
// each couple the two parts in both directions. For a pure hole i, lambda is -e_o(i) and oo(i,i)
// is -1.
void cisdi_density(const ip_density_names& d, std::string_view x, std::string_view X, int No,
                   int Nv) {
  cc_term_cisdi_rank2(d.oo, x, x, -1.0, No);
  cc_term_cisdi_o(d.vo, X, x, 2.0, No, Nv);
  cc_term_cisdi_vooo(d.vooo, X, x, -2.0, No, Nv);
  cc_term_cisdi_oo(d.oo, X, X, -1.0, No, Nv);
  cc_term_cisdi_vv(d.vv, X, X, 1.0, No, Nv);
  cc_term_cisdi_rows(d.oooo, X, X, 1.0, No, Nv);
  cc_term_cisdi_pairs(d.vovo, X, X, -1.0, No, Nv);
  cc_term_cisdi_pairs_2(d.vvoo, X, X, 1.0, No, Nv);
}

} // namespace molvane
