#include "correlation/densities/cc_density_closed.h"

#include "correlation/amplitudes/record_stack.h"
#include "correlation/kernels/cc_density.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <string>
#include <vector>

namespace molvane {

density_shape density_shape_oo(int No) {
  return {No, No, 1, 0};
}
density_shape density_shape_vv(int Nv) {
  return {Nv, Nv, 1, 0};
}
density_shape density_shape_vo(int No, int Nv) {
  return {Nv, No, 1, 0};
}
density_shape density_shape_vvoo(int No, int Nv) {
  return {Nv, Nv, No, No};
}
density_shape density_shape_oooo(int No) {
  return {No, No, No, No};
}
density_shape density_shape_vooo(int No, int Nv) {
  return {Nv, No, No, No};
}
density_shape density_shape_vvvo(int No, int Nv) {
  return {Nv, Nv, Nv, No};
}
density_shape density_shape_vvvv(int Nv) {
  return {Nv, Nv, Nv, Nv};
}

void density_check_record(rec_name name, const density_shape& s, int slots, const char* what) {
  // Every node measures its share (a record of another shape with the same total, such as an ab
  // spin block named for its ba twin, differs on some node of a run on several processes);
  // every node learns every verdict: the stop is collective.
  const int nodes = mp_nodes(), node = mp_node();
  std::vector<double> sizes(2 * static_cast<std::size_t>(nodes), 0.0);
  sizes[2 * node] = dic_exists(name) ? static_cast<double>(dic_size(name)) : -1.0;
  sizes[2 * node + 1] = static_cast<double>(dist_record_shape(s.P, s.Q, s.B, s.R, slots).bytes());
  mp_sum(sizes.data(), 2 * nodes);
  mp_bcast(sizes.data(), 2 * nodes);
  const std::string n(name);
  if (sizes[0] < 0) mp_fatal_collective(" %s record %s does not exist\n", what, n.c_str());
  if (sizes[0] != sizes[1])
    mp_fatal_collective(" %s record %s holds %.0f bytes, %.0f expected\n", what, n.c_str(),
                        sizes[0], sizes[1]);
  for (int k = 1; k < nodes; ++k)
    if (sizes[2 * k] != sizes[2 * k + 1])
      mp_fatal_collective(" %s record %s holds %.0f bytes on node %d, %.0f expected\n", what,
                          n.c_str(), sizes[2 * k], k, sizes[2 * k + 1]);
}

namespace {

void alloc_shape(record_stack& stack, rec_name name, const density_shape& s) {
  stack.add(name, s.P, s.Q, s.B, s.R, 1);
}

// Z := beta Z + coefficient * (Y^ op X^) of the ring kernel in the builders' notation:
// sum_kc L[i][k][a][c] R[k][j][c][b] with the given forms of L (row i) and R (row k).
void ring(rec_name Z, rec_name R, rec_name L, double coefficient, double beta, int No, int Nv,
          int mZ, int mR, int mL) {
  cc_term_XacikYcbkj(Z, R, L, coefficient, beta, No, Nv, mZ, mR, mL);
}

// D := beta D + c [sum_kc L^[i][k][b][c] R[k][j][c][a] + sum_kc L^[i][k][c][b] R[k][j][a][c]].
void vovo_ring(rec_name D, rec_name L, rec_name R, double c, double beta, int No, int Nv) {
  ring(D, R, L, c, beta, No, Nv, -1, 1, 2);
  ring(D, R, L, c, 1.0, No, Nv, -1, -1, -2);
}

// Z := x Z + c X (spin != 0: c X^) over every row.
void combine_vvoo(rec_name Z, rec_name X, double c, double x, int No, int Nv, int spin) {
  combine_vector_set_vvoo(Z, X, &c, x, 0, 0, 1, No, Nv, spin);
}
void combine_vo(rec_name Z, rec_name X, double c, double x, int No, int Nv) {
  combine_vector_set_vo(Z, X, &c, x, 0, 0, 1, Nv, No);
}

double dot_vvoo(rec_name X, rec_name Y, int No, int Nv) {
  double s = 0.0;
  dot_records_vvoo(X, Y, &s, 0, 0, 1, No, Nv);
  return s;
}
double dot_vo(rec_name X, rec_name Y, int No, int Nv) {
  double s = 0.0;
  dot_records_vo(X, Y, &s, 0, 0, 1, Nv, No);
  return s;
}
double trace(rec_name X, int n) {
  double t = 0.0;
  rec_trace(X, &t, n);
  return t;
}

// The one-particle blocks of the doubles: Doo[k][j] := beta Doo - 2 sum Z2[i][j] . L^[i][k],
// Dvv[b][a] := beta Dvv + 2 sum Z2[i][j][c][a] L^[i][j][c][b], symmetrised; or the diagonals.
void doubles_one_particle(rec_name Doo, rec_name Dvv, rec_name Z2, rec_name T2, double beta,
                          int full, int No, int Nv) {
  if (full) {
    cc_term_XabikYabjk(Z2, T2, Doo, -2.0, beta, No, Nv);
    rec_symmetrize(Doo, No);
    cc_term_XacijYbcij(Z2, T2, Dvv, 2.0, beta, No, Nv);
    rec_symmetrize(Dvv, Nv);
  } else {
    rec_diag_density_vvoo(Z2, T2, Doo, Dvv, 2.0, beta, No, Nv);
  }
}

// The scratch of the CCSD builder: A, Qoo, Qvo, Qvv, Qoooo, Qvooo, Qvvoo, in this order.
void alloc_ccsd_scratch(record_stack& stack, rec_name A, const cc_density_scratch& q, int No,
                        int Nv) {
  alloc_shape(stack, A, density_shape_vvoo(No, Nv));
  alloc_shape(stack, q.Qoo, density_shape_oo(No));
  alloc_shape(stack, q.Qvo, density_shape_vo(No, Nv));
  alloc_shape(stack, q.Qvv, density_shape_vv(Nv));
  alloc_shape(stack, q.Qoooo, density_shape_oooo(No));
  alloc_shape(stack, q.Qvooo, density_shape_vooo(No, Nv));
  alloc_shape(stack, q.Qvvoo, density_shape_vvoo(No, Nv));
}

void check_one_particle(rec_name Doo, rec_name Dvv, int full, int No, int Nv) {
  density_check_record(Doo, full ? density_shape_oo(No) : density_shape{No, 1, 1, 0}, 1, "density");
  density_check_record(Dvv, full ? density_shape_vv(Nv) : density_shape{Nv, 1, 1, 0}, 1, "density");
}

} // namespace

void cc_quadratic_pair_term(rec_name X, rec_name Y, rec_name M, rec_name W, double beta,
                            rec_name Qvvoo, rec_name Qvv, rec_name Qoo, rec_name Qoooo, int No,
                            int Nv) {
  // 1. Q = 1/2 sum X^[i][k][a][c] Y[k][j][c][b] - 1/2 sum X[i][k][a][c] Y[k][j][b][c].
  ring(Qvvoo, Y, X, 0.5, 0.0, No, Nv, 1, 1, 2);
  ring(Qvvoo, Y, X, -0.5, 1.0, No, Nv, 1, -1, 1);
  // 2. W = beta W + 2 sum M^[i][k][a][c] Q[k][j][c][b].
  ring(W, Qvvoo, M, 2.0, beta, No, Nv, 1, 1, 2);
  // 3. Qvv[a][b] = sum_i Q[i][i][b][a]; Qoo[i][j] = sum_a Q[j][i][a][a].
  cc_term_vvoo_trace_to_vv(Qvvoo, Qvv, 1.0, 0.0, No, Nv, -1);
  cc_term_vvoo_trace_to_oo(Qvvoo, Qoo, 1.0, 0.0, No, Nv, -1);
  // 4. Q = 1/2 sum X[i][k][c][a] Y[k][j][b][c].
  ring(Qvvoo, Y, X, 0.5, 0.0, No, Nv, 1, -1, -1);
  // 5. W += 2 sum M[i][k][a][c] Q[k][j][c][b] + 2 sum M[i][k][c][b] Q[k][j][c][a].
  ring(W, Qvvoo, M, 2.0, 1.0, No, Nv, 1, 1, 1);
  ring(W, Qvvoo, M, 2.0, 1.0, No, Nv, -1, 1, -1);
  // 6. The traces of this Q, twice.
  cc_term_vvoo_trace_to_vv(Qvvoo, Qvv, 2.0, 1.0, No, Nv, -1);
  cc_term_vvoo_trace_to_oo(Qvvoo, Qoo, 2.0, 1.0, No, Nv, -1);
  // 7. W += tr(Qoo) M.
  combine_vvoo(W, M, trace(Qoo, No), 1.0, No, Nv, 0);
  // 8. W += -2 sum_c M[i][j][a][c] Qvv[b][c] - 2 sum_k M[i][k][a][b] Qoo[j][k].
  cc_term_vvoo_vv_b(W, M, Qvv, -2.0, 1.0, No, Nv, 1);
  cc_term_vvoo_oo_j(W, M, Qoo, -2.0, 1.0, No, Nv, 1);
  // 9. Qoooo[i][j][k][l] = sum Y[k][l] . X[i][j]; W += sum_kl Qoooo[k][l][i][j] M[k][l].
  cc_term_XabklYabij(Qoooo, Y, X, 1.0, 0.0, No, Nv, 1);
  cc_term_XijklYabkl(W, Qoooo, M, No, Nv);
}

void cc_singles_dressed_doubles_term(rec_name Dvvoo, rec_name Xd, rec_name Xs, rec_name Ys,
                                     const cc_density_scratch& q, int No, int Nv) {
  cc_term_vvoo_vo_to_vo(Xd, Xs, q.Qvo, 1.0, 0.0, No, Nv, -2);
  cc_term_vo_vo_to_vv(q.Qvv, Xs, Ys, 1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_oo(q.Qoo, Xs, Ys, 1.0, 0.0, No, Nv);
  combine_vvoo(q.Qvvoo, Xd, 2.0 * trace(q.Qoo, No), 0.0, No, Nv, 0);
  cc_term_vo_vo_to_vvoo(q.Qvvoo, Ys, q.Qvo, 1.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vv_b(q.Qvvoo, Xd, q.Qvv, -2.0, 1.0, No, Nv, 1);
  cc_term_vvoo_oo_j(q.Qvvoo, Xd, q.Qoo, -2.0, 1.0, No, Nv, 1);
  combine_vvoo(Dvvoo, q.Qvvoo, 1.0, 1.0, No, Nv, 1);
}

void cc_singles_term_from_doubles(rec_name Dvo, rec_name Dvooo, rec_name L, rec_name S, rec_name M,
                                  const cc_density_scratch& q, int No, int Nv) {
  cc_term_vvoo_vo_to_vo(L, S, q.Qvo, 1.0, 0.0, No, Nv, -2);
  cc_term_XacijYbcij(M, L, q.Qvv, 2.0, 0.0, No, Nv);
  cc_term_XabikYabjk(M, L, q.Qoo, 2.0, 0.0, No, Nv);
  combine_vo(Dvo, S, trace(q.Qoo, No), 1.0, No, Nv);
  cc_term_vv_vo_to_vo(Dvo, q.Qvv, S, -1.0, No, Nv, -1);
  cc_term_oo_vo_to_vo(Dvo, q.Qoo, S, -1.0, 1.0, No, Nv, -1);
  cc_term_vvoo_vo_to_vo(M, q.Qvo, Dvo, 2.0, 1.0, No, Nv, -2);
  cc_term_oo_vo_to_vooo(Dvooo, S, q.Qoo, -2.0, No, Nv, -1, 1);
  cc_term_oo_vo_to_vooo(Dvooo, S, q.Qoo, 1.0, No, Nv, -1, -1);
}

void cc_ring_term_vooo_vvvo(rec_name Dvooo, rec_name Dvvvo, rec_name L, rec_name S, rec_name M,
                            const cc_density_scratch& q, int No, int Nv) {
  // 1.
  cc_term_XabklYabij(q.Qoooo, L, M, 2.0, 0.0, No, Nv, 1);
  cc_term_vvoo_vo_to_vooo(q.Qvooo, L, S, 1.0, 0.0, No, Nv, 1);
  cc_term_vooo_trace_to_vo(q.Qvooo, q.Qvo, No, Nv);
  // 2.
  ring(q.Qvvoo, M, L, 1.0, 0.0, No, Nv, 1, 1, 2);
  ring(q.Qvvoo, M, L, -1.0, 1.0, No, Nv, 1, -1, 1);
  cc_term_vvoo_trace_to_vv(q.Qvvoo, q.Qvv, 1.0, 0.0, No, Nv, -1);
  // 3.
  cc_term_vvoo_vo_to_vooo_d1(Dvooo, q.Qvvoo, S, 2.0, No, Nv);
  cc_term_vvoo_vo_to_vooo_d2(Dvooo, q.Qvvoo, S, -4.0, No, Nv);
  cc_term_vvoo_vo_to_vvvo_r2(Dvvvo, q.Qvvoo, S, 4.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vo_to_vvvo_r2(Dvvvo, q.Qvvoo, S, -2.0, 1.0, No, Nv, -1);
  // 4.
  ring(q.Qvvoo, M, L, 1.0, 0.0, No, Nv, 1, -1, -1);
  cc_term_vvoo_trace_to_vv(q.Qvvoo, q.Qvv, 2.0, 1.0, No, Nv, -1);
  // 5.
  cc_term_vvoo_vo_to_vooo_d1(Dvooo, q.Qvvoo, S, 4.0, No, Nv);
  cc_term_vvoo_vo_to_vooo_d2(Dvooo, q.Qvvoo, S, -2.0, No, Nv);
  cc_term_vvoo_vo_to_vvvo_r2(Dvvvo, q.Qvvoo, S, 2.0, 1.0, No, Nv, 1);
  cc_term_vvoo_vo_to_vvvo_r2(Dvvvo, q.Qvvoo, S, -4.0, 1.0, No, Nv, -1);
  // 6.
  cc_term_vv_vo_to_vvvo(Dvvvo, q.Qvv, S, 2.0, No, Nv, -1, 1);
  cc_term_vv_vo_to_vvvo(Dvvvo, q.Qvv, S, -1.0, No, Nv, -1, -1);
  cc_term_vvoo_vo_to_vvvo(Dvvvo, M, q.Qvo, 2.0, 1.0, No, Nv);
  cc_term_XabjkYcijk(Dvvvo, M, q.Qvooo, -2.0, No, Nv);
  // 7.
  cc_term_vvoo_vo_to_vooo(Dvooo, M, q.Qvo, -2.0, 1.0, No, Nv, -2);
  cc_term_oooo_vo_to_vooo(Dvooo, q.Qoooo, S, 1.0, No, Nv);
}

void ccd_density_r(rec_name Doo, rec_name Dvv, rec_name Doooo, rec_name Dvvoo, rec_name Dvovo,
                   rec_name Dvvvv, rec_name T2, rec_name Z2, rec_name A, rec_name Qoooo,
                   rec_name Qvvoo, rec_name Qoo, rec_name Qvv, int No, int Nv, int full,
                   int accumulate) {
  check_one_particle(Doo, Dvv, full, No, Nv);
  for (rec_name r : {Dvvoo, Dvovo, T2, Z2})
    density_check_record(r, density_shape_vvoo(No, Nv), 1, "density");
  density_check_record(Doooo, density_shape_oooo(No), 1, "density");
  if (!Dvvvv.empty()) density_check_record(Dvvvv, density_shape_vvvv(Nv), 1, "density");
  const double beta = accumulate ? 1.0 : 0.0;

  const double s = dot_vvoo(Z2, T2, No, Nv);
  combine_vvoo(Dvvoo, Z2, 1.0, 0.0, No, Nv, 1);
  combine_vvoo(Dvvoo, T2, 1.0 - s, 1.0, No, Nv, 1);
  doubles_one_particle(Doo, Dvv, Z2, T2, beta, full, No, Nv);
  cc_term_XabklYabij(Doooo, Z2, T2, 1.0, 0.0, No, Nv, -2);
  if (!Dvvvv.empty()) cc_term_XabijYcdij(Dvvvv, Z2, T2, 1.0, 0.0, No, Nv);
  vovo_ring(Dvovo, T2, Z2, -2.0, 0.0, No, Nv);
  ring(Dvvoo, Z2, T2, 2.0, 1.0, No, Nv, 1, 2, 2);

  record_stack scratch;
  alloc_shape(scratch, A, density_shape_vvoo(No, Nv));
  alloc_shape(scratch, Qoo, density_shape_oo(No));
  alloc_shape(scratch, Qvv, density_shape_vv(Nv));
  alloc_shape(scratch, Qoooo, density_shape_oooo(No));
  alloc_shape(scratch, Qvvoo, density_shape_vvoo(No, Nv));
  cc_quadratic_pair_term(Z2, T2, T2, A, 0.0, Qvvoo, Qvv, Qoo, Qoooo, No, Nv);
  cc_term_Xbaji(A, No, Nv, 0);
  combine_vvoo(Dvvoo, A, 1.0, 1.0, No, Nv, 1);
}

void cisd_density_r(rec_name Doo, rec_name Dvo, rec_name Dvv, rec_name Doooo, rec_name Dvooo,
                    rec_name Dvvoo, rec_name Dvovo, rec_name Dvvvo, rec_name Dvvvv, rec_name T1,
                    rec_name T2, int No, int Nv) {
  density_check_record(Doo, density_shape_oo(No), 1, "density");
  density_check_record(Dvv, density_shape_vv(Nv), 1, "density");
  for (rec_name r : {Dvo, T1}) density_check_record(r, density_shape_vo(No, Nv), 1, "density");
  for (rec_name r : {Dvvoo, Dvovo, T2})
    density_check_record(r, density_shape_vvoo(No, Nv), 1, "density");
  density_check_record(Doooo, density_shape_oooo(No), 1, "density");
  density_check_record(Dvooo, density_shape_vooo(No, Nv), 1, "density");
  density_check_record(Dvvvo, density_shape_vvvo(No, Nv), 1, "density");
  if (!Dvvvv.empty()) density_check_record(Dvvvv, density_shape_vvvv(Nv), 1, "density");

  const double s1 = dot_vo(T1, T1, No, Nv), s2 = dot_vvoo(T2, T2, No, Nv);
  double w = 2.0 / (1.0 + s1 + s2);
  mp_bcast(&w, 1);

  combine_vo(Dvo, T1, 2.0 * w, 0.0, No, Nv);
  combine_vvoo(Dvvoo, T2, w, 0.0, No, Nv, 1);
  cc_term_vo_vo_to_oo(Doo, T1, T1, -w, 0.0, No, Nv);
  cc_term_vo_vo_to_vv(Dvv, T1, T1, w, 0.0, No, Nv);
  cc_term_vo_vo_to_vvoo(Dvvoo, T1, T1, w, 1.0, No, Nv, 1);
  cc_term_vo_vo_to_vvoo(Dvovo, T1, T1, -0.5 * w, 0.0, No, Nv, -1);
  cc_term_vvoo_vo_to_vo(T2, T1, Dvo, 2.0 * w, 1.0, No, Nv, -2);
  cc_term_vvoo_vo_to_vvvo(Dvvvo, T2, T1, 2.0 * w, 0.0, No, Nv);
  cc_term_vvoo_vo_to_vooo(Dvooo, T2, T1, -2.0 * w, 0.0, No, Nv, -2);
  cc_term_XabikYabjk(T2, T2, Doo, -w, 1.0, No, Nv);
  cc_term_XacijYbcij(T2, T2, Dvv, w, 1.0, No, Nv);
  cc_term_XabklYabij(Doooo, T2, T2, 0.5 * w, 0.0, No, Nv, -2);
  if (!Dvvvv.empty()) cc_term_XabijYcdij(Dvvvv, T2, T2, 0.5 * w, 0.0, No, Nv);
  vovo_ring(Dvovo, T2, T2, -w, 1.0, No, Nv);
  ring(Dvvoo, T2, T2, w, 1.0, No, Nv, 1, 2, 2);
}

void ccsd_density_r(rec_name Doo, rec_name Dvv, rec_name Dvo, rec_name Doooo, rec_name Dvooo,
                    rec_name Dvvoo, rec_name Dvovo, rec_name Dvvvo, rec_name Dvvvv, rec_name T1,
                    rec_name T2, rec_name Z1, rec_name Z2, rec_name A, rec_name Qoooo,
                    rec_name Qvooo, rec_name Qvvoo, rec_name Qoo, rec_name Qvo, rec_name Qvv,
                    int No, int Nv, int full, int accumulate) {
  check_one_particle(Doo, Dvv, full, No, Nv);
  for (rec_name r : {Dvo, T1, Z1}) density_check_record(r, density_shape_vo(No, Nv), 1, "density");
  for (rec_name r : {Dvvoo, Dvovo, T2, Z2})
    density_check_record(r, density_shape_vvoo(No, Nv), 1, "density");
  density_check_record(Doooo, density_shape_oooo(No), 1, "density");
  density_check_record(Dvooo, density_shape_vooo(No, Nv), 1, "density");
  density_check_record(Dvvvo, density_shape_vvvo(No, Nv), 1, "density");
  if (!Dvvvv.empty()) density_check_record(Dvvvv, density_shape_vvvv(Nv), 1, "density");
  const double beta = accumulate ? 1.0 : 0.0, r = accumulate ? 0.0 : 1.0;

  timer("CCSD D.M.", '0');
  timer("CCSD D.M.", '-');
  {
    record_stack scratch;
    const cc_density_scratch q{Qvo, Qvv, Qoo, Qoooo, Qvooo, Qvvoo};
    alloc_ccsd_scratch(scratch, A, q, No, Nv);

    // 2-4. S and the terms linear in the amplitudes.
    const double S = dot_vo(Z1, T1, No, Nv) + dot_vvoo(Z2, T2, No, Nv);
    combine_vo(Dvo, Z1, 2.0, beta, No, Nv);
    combine_vo(Dvo, T1, 2.0 * r - 2.0 * S, 1.0, No, Nv);
    combine_vvoo(Dvvoo, Z2, 1.0, beta, No, Nv, 1);
    combine_vvoo(Dvvoo, T2, r - S, 1.0, No, Nv, 1);
    // 5. One-particle blocks from the singles.
    if (full) {
      cc_term_vo_vo_to_oo(Doo, Z1, T1, -2.0, beta, No, Nv);
      rec_symmetrize(Doo, No);
      cc_term_vo_vo_to_vv(Dvv, Z1, T1, 2.0, beta, No, Nv);
      rec_symmetrize(Dvv, Nv);
    } else {
      rec_diag_density_vo(Z1, T1, Doo, Dvv, 2.0, beta, No, Nv);
    }
    // 6-10. Singles times singles and singles times doubles.
    cc_term_vo_vo_to_vvoo(Dvvoo, T1, Z1, 2.0, 1.0, No, Nv, 1);
    cc_term_vo_vo_to_vvoo(Dvovo, Z1, T1, -1.0, beta, No, Nv, -1);
    cc_term_vvoo_vo_to_vo(Z2, T1, Dvo, 2.0, 1.0, No, Nv, -2);
    cc_term_vvoo_vo_to_vo(T2, Z1, Dvo, 2.0, 1.0, No, Nv, -2);
    cc_term_vvoo_vo_to_vvvo(Dvvvo, Z2, T1, 2.0, beta, No, Nv);
    cc_term_vvoo_vo_to_vvvo(Dvvvo, T2, Z1, 2.0, 1.0, No, Nv);
    cc_term_vvoo_vo_to_vooo(Dvooo, Z2, T1, -2.0, beta, No, Nv, -2);
    cc_term_vvoo_vo_to_vooo(Dvooo, T2, Z1, -2.0, 1.0, No, Nv, -2);
    // 11. One-particle blocks from the doubles.
    doubles_one_particle(Doo, Dvv, Z2, T2, 1.0, full, No, Nv);
    // 12-15. Doubles times doubles.
    cc_term_XabklYabij(Doooo, Z2, T2, 0.5, beta, No, Nv, -2);
    cc_term_XabklYabij(Doooo, T2, Z2, 0.5, 1.0, No, Nv, -2);
    if (!Dvvvv.empty()) {
      cc_term_XabijYcdij(Dvvvv, Z2, T2, 0.5, beta, No, Nv);
      cc_term_XabijYcdij(Dvvvv, T2, Z2, 0.5, 1.0, No, Nv);
    }
    vovo_ring(Dvovo, T2, Z2, -1.0, 1.0, No, Nv);
    vovo_ring(Dvovo, Z2, T2, -1.0, 1.0, No, Nv);
    ring(Dvvoo, Z2, T2, 1.0, 1.0, No, Nv, 1, 2, 2);
    ring(Dvvoo, T2, Z2, 1.0, 1.0, No, Nv, 1, 2, 2);
    // 16. A = T2 - 2/3 T1[i][a] T1[j][b].
    combine_vvoo(A, T2, 1.0, 0.0, No, Nv, 0);
    cc_term_vo_vo_to_vvoo(A, T1, T1, -1.0 / 3.0, 1.0, No, Nv, 1);
    // 17-19. The composite terms.
    cc_singles_dressed_doubles_term(Dvvoo, A, Z1, T1, q, No, Nv);
    cc_singles_term_from_doubles(Dvo, Dvooo, Z2, T1, A, q, No, Nv);
    cc_ring_term_vooo_vvvo(Dvooo, Dvvvo, Z2, T1, A, q, No, Nv);
    // 20. The quadratic pair term into A.
    cc_quadratic_pair_term(Z2, T2, T2, A, 0.0, Qvvoo, Qvv, Qoo, Qoooo, No, Nv);
    // 21. The terms quadratic in the singles.
    cc_term_vvoo_vo_to_oooo(Qoooo, Z2, T1, T1, No, Nv, 0);
    cc_term_oooo_trace_to_oo(Qoooo, Qoo, No, 1);
    // A += -2t T1[i][a] T1[j][b], the transpose of the residual's quartic singles term (its
    // trace enters with -x): with it the vvoo block is the derivative of the Lagrangian of
    // ccsd_residual_r in its terms of fourth order in the singles
    // (tests/correlation/test_cc_density_closed.cpp, DensityIsTheDerivative...).
    const double t = trace(Qoo, No);
    cc_term_vo_vo_to_vvoo(A, T1, T1, -t, 1.0, No, Nv, 1);
    cc_term_oo_vo_to_vo(Qvo, Qoo, T1, 1.0, 0.0, No, Nv, -1);
    cc_term_vo_vo_to_vvoo(A, T1, Qvo, 2.0, 1.0, No, Nv, 1);
    cc_term_oooo_vo_vo(A, Qoooo, T1, T1, -2.0, No, Nv, 0);
    // 22.
    combine_vvoo(Dvvoo, A, 1.0, 1.0, No, Nv, 1);
    cc_term_Xbaji(Dvvoo, No, Nv, 0);
  }
  timer("CCSD D.M.", '+');
  timer("CCSD D.M.", 'r');
}

void ccsd_density_along_r(const ccsd_density_blocks& d, rec_name T1, rec_name T2, rec_name U1,
                          rec_name U2, rec_name Z1, rec_name Z2, int No, int Nv) {
  for (rec_name r : {d.Doo}) density_check_record(r, density_shape_oo(No), 1, "density");
  for (rec_name r : {d.Dvv}) density_check_record(r, density_shape_vv(Nv), 1, "density");
  for (rec_name r : {d.Dvo, T1, U1, Z1})
    density_check_record(r, density_shape_vo(No, Nv), 1, "density");
  for (rec_name r : {d.Dvvoo, d.Dvovo, T2, U2, Z2})
    density_check_record(r, density_shape_vvoo(No, Nv), 1, "density");
  density_check_record(d.Doooo, density_shape_oooo(No), 1, "density");
  density_check_record(d.Dvooo, density_shape_vooo(No, Nv), 1, "density");
  density_check_record(d.Dvvvo, density_shape_vvvo(No, Nv), 1, "density");
  if (!d.Dvvvv.empty()) density_check_record(d.Dvvvv, density_shape_vvvv(Nv), 1, "density");

  // The scratch of ccsd_density_r and the derivatives of A and of the quartic singles'
  // intermediates.
  constexpr rec_name A = "ci.Avvoo", dA = "ci.dAvvoo", Qoo = "ci.Qoo", Qvo = "ci.Qvo",
                     Qvv = "ci.Qvv", Qoooo = "ci.Qoooo", Qvooo = "ci.Qvooo", Qvvoo = "ci.Qvvoo",
                     dQoo = "ci.dQoo", dQvo = "ci.dQvo", dQoooo = "ci.dQoooo";
  record_stack scratch;
  const cc_density_scratch q{Qvo, Qvv, Qoo, Qoooo, Qvooo, Qvvoo};
  alloc_ccsd_scratch(scratch, A, q, No, Nv);
  alloc_shape(scratch, dA, density_shape_vvoo(No, Nv));
  alloc_shape(scratch, dQoo, density_shape_oo(No));
  alloc_shape(scratch, dQvo, density_shape_vo(No, Nv));
  alloc_shape(scratch, dQoooo, density_shape_oooo(No));

  // The steps of ccsd_density_r (accumulate 1, full blocks) with the product rule: every
  // kernel is multilinear in its records, so each factor of T in a term is replaced by U in
  // turn; the terms of Z alone have no derivative.
  // 2-4. S and its terms.
  const double S = dot_vo(Z1, T1, No, Nv) + dot_vvoo(Z2, T2, No, Nv),
               dS = dot_vo(Z1, U1, No, Nv) + dot_vvoo(Z2, U2, No, Nv);
  combine_vo(d.Dvo, T1, -2.0 * dS, 1.0, No, Nv);
  combine_vo(d.Dvo, U1, -2.0 * S, 1.0, No, Nv);
  combine_vvoo(d.Dvvoo, T2, -dS, 1.0, No, Nv, 1);
  combine_vvoo(d.Dvvoo, U2, -S, 1.0, No, Nv, 1);
  // 5-10.
  cc_term_vo_vo_to_oo(d.Doo, Z1, U1, -2.0, 1.0, No, Nv);
  cc_term_vo_vo_to_vv(d.Dvv, Z1, U1, 2.0, 1.0, No, Nv);
  cc_term_vo_vo_to_vvoo(d.Dvvoo, U1, Z1, 2.0, 1.0, No, Nv, 1);
  cc_term_vo_vo_to_vvoo(d.Dvovo, Z1, U1, -1.0, 1.0, No, Nv, -1);
  cc_term_vvoo_vo_to_vo(Z2, U1, d.Dvo, 2.0, 1.0, No, Nv, -2);
  cc_term_vvoo_vo_to_vo(U2, Z1, d.Dvo, 2.0, 1.0, No, Nv, -2);
  cc_term_vvoo_vo_to_vvvo(d.Dvvvo, Z2, U1, 2.0, 1.0, No, Nv);
  cc_term_vvoo_vo_to_vvvo(d.Dvvvo, U2, Z1, 2.0, 1.0, No, Nv);
  cc_term_vvoo_vo_to_vooo(d.Dvooo, Z2, U1, -2.0, 1.0, No, Nv, -2);
  cc_term_vvoo_vo_to_vooo(d.Dvooo, U2, Z1, -2.0, 1.0, No, Nv, -2);
  // 11-15 (the one-particle blocks symmetrised with these terms in).
  doubles_one_particle(d.Doo, d.Dvv, Z2, U2, 1.0, 1, No, Nv);
  cc_term_XabklYabij(d.Doooo, Z2, U2, 0.5, 1.0, No, Nv, -2);
  cc_term_XabklYabij(d.Doooo, U2, Z2, 0.5, 1.0, No, Nv, -2);
  if (!d.Dvvvv.empty()) {
    cc_term_XabijYcdij(d.Dvvvv, Z2, U2, 0.5, 1.0, No, Nv);
    cc_term_XabijYcdij(d.Dvvvv, U2, Z2, 0.5, 1.0, No, Nv);
  }
  vovo_ring(d.Dvovo, U2, Z2, -1.0, 1.0, No, Nv);
  vovo_ring(d.Dvovo, Z2, U2, -1.0, 1.0, No, Nv);
  ring(d.Dvvoo, Z2, U2, 1.0, 1.0, No, Nv, 1, 2, 2);
  ring(d.Dvvoo, U2, Z2, 1.0, 1.0, No, Nv, 1, 2, 2);
  // 16. A = T2 - 2/3 T1 T1 and dA = U2 - 2/3 (U1 T1 + T1 U1) (the kernel's product is
  // symmetric in its two singles).
  combine_vvoo(A, T2, 1.0, 0.0, No, Nv, 0);
  cc_term_vo_vo_to_vvoo(A, T1, T1, -1.0 / 3.0, 1.0, No, Nv, 1);
  combine_vvoo(dA, U2, 1.0, 0.0, No, Nv, 0);
  cc_term_vo_vo_to_vvoo(dA, U1, T1, -2.0 / 3.0, 1.0, No, Nv, 1);
  // 17-19: each composite term is linear in its doubles and in its singles but for Z.
  cc_singles_dressed_doubles_term(d.Dvvoo, dA, Z1, T1, q, No, Nv);
  cc_singles_dressed_doubles_term(d.Dvvoo, A, Z1, U1, q, No, Nv);
  cc_singles_term_from_doubles(d.Dvo, d.Dvooo, Z2, U1, A, q, No, Nv);
  cc_singles_term_from_doubles(d.Dvo, d.Dvooo, Z2, T1, dA, q, No, Nv);
  cc_ring_term_vooo_vvvo(d.Dvooo, d.Dvvvo, Z2, U1, A, q, No, Nv);
  cc_ring_term_vooo_vvvo(d.Dvooo, d.Dvvvo, Z2, T1, dA, q, No, Nv);
  // 20. The quadratic pair term, linear in Y and in M, into A (its derivative).
  cc_quadratic_pair_term(Z2, U2, T2, A, 0.0, Qvvoo, Qvv, Qoo, Qoooo, No, Nv);
  cc_quadratic_pair_term(Z2, T2, U2, A, 1.0, Qvvoo, Qvv, Qoo, Qoooo, No, Nv);
  // 21. The terms quadratic in the singles: Q = Z2 T1 T1 and its derivative (the kernel's flag
  // adds the product with the singles swapped).
  cc_term_vvoo_vo_to_oooo(Qoooo, Z2, T1, T1, No, Nv, 0);
  cc_term_vvoo_vo_to_oooo(dQoooo, Z2, U1, T1, No, Nv, 1);
  cc_term_oooo_trace_to_oo(Qoooo, Qoo, No, 1);
  cc_term_oooo_trace_to_oo(dQoooo, dQoo, No, 1);
  const double t = trace(Qoo, No), dt = trace(dQoo, No);
  cc_term_vo_vo_to_vvoo(A, T1, T1, -dt, 1.0, No, Nv, 1);
  cc_term_vo_vo_to_vvoo(A, U1, T1, -2.0 * t, 1.0, No, Nv, 1);
  cc_term_oo_vo_to_vo(Qvo, Qoo, T1, 1.0, 0.0, No, Nv, -1);
  cc_term_oo_vo_to_vo(dQvo, dQoo, T1, 1.0, 0.0, No, Nv, -1);
  cc_term_oo_vo_to_vo(dQvo, Qoo, U1, 1.0, 1.0, No, Nv, -1);
  cc_term_vo_vo_to_vvoo(A, U1, Qvo, 2.0, 1.0, No, Nv, 1);
  cc_term_vo_vo_to_vvoo(A, T1, dQvo, 2.0, 1.0, No, Nv, 1);
  cc_term_oooo_vo_vo(A, dQoooo, T1, T1, -2.0, No, Nv, 0);
  cc_term_oooo_vo_vo(A, Qoooo, U1, T1, -2.0, No, Nv, 1);
  // 22.
  combine_vvoo(d.Dvvoo, A, 1.0, 1.0, No, Nv, 1);
  cc_term_Xbaji(d.Dvvoo, No, Nv, 0);
}

} // namespace molvane
