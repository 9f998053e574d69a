#include "correlation/amplitudes/cc_response.h"
#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/record_stack.h"

#include "correlation/kernels/cc_density.h"
#include "correlation/kernels/cc_kernel_support.h"
#include "correlation/kernels/cc_named.h"
#include "correlation/kernels/cc_pair_exchange.h"
#include "correlation/kernels/cc_terms.h"
#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <array>
#include <optional>
#include <span>

namespace molvane {
namespace {

using cc_steps::add_vo;
using cc_steps::add_vvoo;
using cc_steps::ccd_timers;
using cc_steps::dot_vo;
using cc_steps::dot_vvoo;
using cc_steps::report_timers;
using cc_steps::reset_timers;
using cc_steps::trace;

// The names of the AO ladder acting on the multipliers: Z2 in Znnoo, the result via Ynnoo.
cc_closed_names ladder_on_multipliers(const cc_closed_names& r, const cc_response_names& z) {
  cc_closed_names l = r;
  l.Tvvoo = z.Zvvoo;
  l.Tnnoo = z.Znnoo;
  l.Gnnoo = z.Ynnoo;
  return l;
}

cc_iteration_records response_records(const cc_closed_names& r, const cc_response_names& z) {
  cc_iteration_records it;
  it.eo = r.eo, it.ev = r.ev, it.F1 = z.Y1, it.R2 = z.Y2;
  it.T1 = z.Zvo, it.T2 = z.Zvvoo, it.G1 = r.Gvo, it.G2 = r.Gvvoo;
  it.Y1 = z.Y1, it.Y2 = z.Y2;
  return it;
}

cc_iteration_settings response_settings(std::string_view method, const cc_closed_counts& c,
                                        bool singles, double shift) {
  cc_iteration_settings s;
  s.method = method;
  s.singles = singles;
  s.form = cc_energy_form::fixed_shift;
  s.first_order = false;
  s.No = c.No, s.Nv = c.Nv, s.k = c.k, s.n = c.n, s.tau = c.tau;
  s.shift = shift;
  return s;
}

constexpr auto& ccsd_timers = cc_steps::ccsd_cost_timers;

// A := tau - t1 t1 / 3, the effective doubles of the E1(CCSD) residual.
void form_a(const cc_closed_names& r, int No, int Nv) {
  add_vvoo(r.Avvoo, r.Tvvoo, 1.0, 0.0, No, Nv);
  cc_term_vo_vo_to_vvoo(r.Avvoo, r.Tvo, r.Tvo, -1.0 / 3.0, 1, No, Nv, 1);
}

// Wvooo := 2 Rvvvo A and Wvo := its trace - 2 Rvooo A (A formed): the intermediates through
// which Z2 enters the singles, then G1 += Z2 Wvo / 2 - Wvooo Z2 / 2.
void singles_vooo_build(const cc_closed_names& r, std::string_view Wvooo, std::string_view Wvo,
                        int No, int Nv) {
  cc_term_XbcakYcbij(Wvooo, r.Rvvvo, r.Avvoo, 2, No, Nv);
  cc_term_vooo_trace_to_vo(Wvooo, Wvo, No, Nv);
  cc_term_XbijkYbajk(r.Rvooo, r.Avvoo, Wvo, -2, 1, No, Nv);
}
void singles_vooo_apply(const cc_closed_names& r, std::string_view Z2, std::string_view Wvooo,
                        std::string_view Wvo, int No, int Nv) {
  cc_term_vvoo_vo_to_vo(Z2, Wvo, r.Gvo, 0.5, 1, No, Nv, -2);
  cc_term_XbijkYbajk(Wvooo, Z2, r.Gvo, -0.5, 1, No, Nv);
}

// The ring terms on Z2 whose other operands are fixed over the passes: the linear rings of the
// integrals (R, Rvovo), both orders of the quadratic ring terms (R T2 acting on Z2, and Z2 T2
// acting on R) and the rings of the singles dressing B. With ring(X, Y) the product of X and Y
// as matrices over the pairs (i a), (k c) (cc_term_XacikYcbkj with every mode 1), s X the
// transpose within each v x v block, ad X = 2 X - s X, p X the pair transpose (X_ki := X_ik^T),
// every such term is the product of a fixed matrix with Z2 or s Z2; the pair transpose of a term
// may take its place, since the residual symmetrises G2 over the pairs at the end, and that
// moves Z2 to the right of the products of R and T2. With Q+ = p W+ and Q- = s p W- (W+, W- the
// vvvo integrals with T1 of B), collected:
//   P1 = 4 R - 2 s Rvovo + 2 ring(R, ad T) - 2 ring(s R, T) + ring(s R, s T) + ring(ad R, ad T)
//        + 4 Q+ - 2 Q-
//   P2 = -2 R - ring(R, ad T) + ring(s R, T) - ring(ad R, T) + ring(R, s T) - 2 Q+
//   P3 = -2 s Rvovo + 2 ring(s R, s T) - 2 Q-
// and G2 += ring(P1, Z2) + ring(P2, s Z2) + s ring(P3, s Z2): three products a pass in place of
// fifteen (P1, P2, P3 are held as s P1, s P2, s P3, which the kernel reads without preparing).
// The oo and vv traces of the rings of R and T2 act on Z2 as before (Woo, Wvv), the oooo
// intermediate of R and T2 joins Roooo (Woooo), those of the rings of Z2 and T2 acting on R are
// contractions of Z2 with T2 (quadratic_on_r), and the singles of B's rings are contracted with
// T1 before Z2 (ring_singles_b, with Pb = -2 Q+ + Q- and Pc = Q+ - 2 Q- in W4, W5).
void fixed_rings_build(const cc_closed_names& r, const cc_response_fixed& f,
                       const cc_doubles_copy& R, int No, int Nv) {
  const std::string_view T2 = r.Tvvoo, Rvovo = r.Rvovo, P1 = f.W1, P2 = f.W2, P3 = f.W3, Pb = f.W4,
                         Pc = f.W5;
  const double two = 2, minus_one = -1;
  // The four rings of R and T2, A = ring(R, T), B = ring(s R, T), C = ring(R, s T), D =
  // ring(s R, s T), one at a time in the work record Q, into P1 = 8 A - 4 B - 4 C + 2 D, P2 =
  // -4 A + 2 B + 2 C, P3 = 2 D and the traces of W1 = A - (B + C) / 2 and W2 = D / 2 (the
  // quadratic rings of R and T2 that act on Z2) into Wvv and Woo with the weights 1 and 2.
  const std::string_view Q = r.Qvvoo;
  struct ring_part {
    int mR, mT;
    double p1, p2, p3, w;
  };
  constexpr ring_part parts[] = {
      {1, 1, 8, -4, 0, 1}, {-1, 1, -4, 2, 0, -0.5}, {1, -1, -4, 2, 0, -0.5}, {-1, -1, 2, 0, 2, 1}};
  bool first = true;
  for (const ring_part& q : parts) {
    cc_term_XacikYcbkj(Q, R, T2, 1, 0, No, Nv, 1, q.mR, q.mT);
    const double b = first ? 0.0 : 1.0;
    add_vvoo(P1, Q, q.p1, b, No, Nv);
    add_vvoo(P2, Q, q.p2, b, No, Nv);
    if (q.p3 != 0) add_vvoo(P3, Q, q.p3, 0.0, No, Nv);
    cc_term_vvoo_trace_to_vv(Q, f.Wvv, q.w, b, No, Nv, -1);
    cc_term_vvoo_trace_to_oo(Q, f.Woo, q.w, b, No, Nv, -1);
    first = false;
  }
  add_vvoo(f.Woooo, r.Roooo, 1.0, 0.0, No, No);
  cc_term_XabklYabij(f.Woooo, R, T2, 1, 1, No, Nv, 1);
  // The integrals: P1 += 4 R - 2 s Rvovo, P2 += -2 R, P3 += -2 s Rvovo (s X = 2 X - ad X).
  add_vvoo(P1, R.name(), 4.0, 1.0, No, Nv);
  add_vvoo(P2, R.name(), -2.0, 1.0, No, Nv);
  for (const std::string_view P : {P1, P3}) {
    add_vvoo(P, Rvovo, -4.0, 1.0, No, Nv);
    combine_vector_set_vvoo(P, Rvovo, &two, 1.0, 0, 0, 1, No, Nv, 1);
  }
  // B: W+ and W- with their vv traces (Wvv2), then Q+ = p W+ and Q- = s p W- into P1, P2, P3.
  cc_term_vvvo_vo_t(Pb, r.Rvvvo, r.Tvo, No, Nv, 1);
  cc_term_vvoo_trace_to_vv(Pb, f.Wvv2, -1, 0, No, Nv, -1);
  cc_term_vvvo_vo_t(Pc, r.Rvvvo, r.Tvo, No, Nv, -1);
  cc_term_vvoo_trace_to_vv(Pc, f.Wvv2, 2, 1, No, Nv, 1);
  cc_term_Xbaji(Pb, No, Nv, 1);
  cc_term_Xbaji(Pc, No, Nv, 1);
  combine_vector_set_vvoo(Pc, Pc, &minus_one, 2.0, 0, 0, 1, No, Nv, 1);
  add_vvoo(P1, Pb, 4.0, 1.0, No, Nv);
  add_vvoo(P1, Pc, -2.0, 1.0, No, Nv);
  add_vvoo(P2, Pb, -2.0, 1.0, No, Nv);
  add_vvoo(P3, Pc, -2.0, 1.0, No, Nv);
  add_vvoo(Pb, Pc, 1.0, -2.0, No, Nv);  // Pb = -2 Q+ + Q-
  add_vvoo(Pc, Pb, -0.5, -1.5, No, Nv); // Pc = Q+ - 2 Q-
  // P := s P = 2 P - ad P.
  for (const std::string_view P : {P1, P2, P3})
    combine_vector_set_vvoo(P, P, &minus_one, 2.0, 0, 0, 1, No, Nv, 1);
}
void fixed_rings_apply(const cc_closed_names& r, const cc_response_fixed& f,
                       const cc_response_fixed_copies& h, const cc_doubles_copy& Z2, int No,
                       int Nv) {
  const std::string_view G = r.Gvvoo, Z = Z2.name();
  cc_term_XijklYabkl(G, f.Woooo, Z2, No, Nv);
  cc_term_XacikYcbkj(G, h.W1, Z, 1, 1, No, Nv, 1, -1, 1);
  cc_term_XacikYcbkj(G, h.W2, Z, 1, 1, No, Nv, 1, -1, -1);
  cc_term_XacikYcbkj(G, h.W3, Z, 1, 1, No, Nv, -1, -1, -1);
}
// The quadratic terms of Z2 and T2 acting on R beyond the rings: the oo and vv traces of those
// rings, Woo = sum T2 (2 Z2 - Z2^T) over k and the pair's virtuals and Wvv over the occupied
// pair and one virtual, and the oooo intermediate of Z2 and T2.
void quadratic_on_r(const cc_closed_names& r, const cc_doubles_copy& Z2, const cc_doubles_copy& R,
                    int No, int Nv) {
  const std::string_view G = r.Gvvoo, T2 = r.Tvvoo, Woo = r.Qoo, Wvv = r.Qvv;
  cc_term_XacijYbcij(T2, Z2.name(), Wvv, 1, 0, No, Nv);
  cc_term_XabikYabjk(T2, Z2.name(), Woo, 1, 0, No, Nv);
  add_vvoo(G, R.name(), trace(Woo, No), 1.0, No, Nv);
  cc_term_vvoo_vv_b(G, R.name(), Wvv, -2, 1, No, Nv, 1);
  cc_term_vvoo_oo_j(G, R.name(), Woo, -2, 1, No, Nv, 1);
  cc_term_XabklYabij(r.Qoooo, Z2, T2, 1, 0, No, Nv, 1);
  cc_term_XijklYabkl(G, r.Qoooo, R, No, Nv);
}
// The oo, vv traces of the rings of R and T2 acting on Z2.
void quadratic_fixed_traces(const cc_closed_names& r, const cc_response_fixed& f,
                            const cc_doubles_copy& Z2, int No, int Nv) {
  const std::string_view G = r.Gvvoo, Z = Z2.name();
  add_vvoo(G, Z, trace(f.Woo, No), 1.0, No, Nv);
  cc_term_vvoo_vv_b(G, Z, f.Wvv, -2, 1, No, Nv, 1);
  cc_term_vvoo_oo_j(G, Z, f.Woo, -2, 1, No, Nv, 1);
}

// One ring Y = ring(P, X) of a fixed P with X = Z2 (or s Z2) contracted with the singles t
// into the singles residual without forming Y: G1_i += c1 q1 + c2 q2 + c3 q3 + c4 q4 with
// q1_i = sum_k Y_ki t_k, q2_i = sum_k Y_ki^T t_k, q3_i = sum_k Y_ik t_k, q4_i = sum_k Y_ik^T t_k
// (v-vectors of the vo record; Y_ki the v x v block i of row k, element (a, c) at
// Y[k][i][c][a]). o^3 v^2 work a term in place of the o^3 v^3 of forming Y; P held whole on
// every node.
struct ring_t_term {
  const cc_doubles_copy* P;
  bool transposed; // X = s Z2
  double c[4];
};
void ring_t_to_vo(std::string_view G1, std::string_view Z2, std::string_view T1,
                  std::span<const ring_t_term> terms, int o, int v) {
  using namespace cc;
  timer("vvvooo terms", '-');
  const dist_shape s = doubles_shape(o, v);
  const i64 vv = static_cast<i64>(v) * v, ov = static_cast<i64>(o) * v;
  work_block w({ov, ov, s.row, ov, ov, o * ov});
  double *g = w[0], *t = w[1], *zr = w[2], *u = w[3], *wt = w[4], *tp = w[5];
  read_master_shared(T1, t, ov);
  master_result_start(G1, g, ov, zform::added);
  for (const ring_t_term& term : terms) {
    const double* P = term.P->data();
    const storage_mode mx = term.transposed ? mode_transposed : mode_dense;
    const storage_mode mxt = term.transposed ? mode_dense : mode_transposed;
    const auto block = [&](const double* x, int k, int l) { return x + (k * o + l) * vv; };
    // w'_l = sum_m P_lm^T t_m.
    vec_fill(wt, 0.0, ov);
    for (int l = 0; l < o; ++l)
      for (int m = 0; m < o; ++m)
        mat_vec(block(P, l, m), t + m * v, wt + l * v, v, v, mode_transposed, 1.0, 1.0);
    vec_fill(u, 0.0, ov);
    for (i64 n = 0; n < s.local_rows; ++n) {
      const int k = s.global_row(n);
      read_row(Z2, s, k, zr);
      for (int l = 0; l < o; ++l) {
        // u_l += X_kl t_k (q1 after the sum over the nodes).
        mat_vec(zr + l * vv, t + k * v, u + l * v, v, v, mx, 1.0, 1.0);
        // q3_k += sum_m P_lm (X_kl t_m): the X_kl t_m by one product, then row l of P.
        if (term.c[2] != 0) {
          mat_mult_serial(zr + l * vv, t, tp, v, v, o, mx, mode_dense, mode_dense, 1.0, 0.0);
          mat_vec(P + l * o * vv, tp, g + k * v, v, static_cast<int>(ov), mode_dense, term.c[2],
                  1.0);
        }
        // q4_k += X_kl^T w'_l.
        mat_vec(zr + l * vv, wt + l * v, g + k * v, v, v, mxt, term.c[3], 1.0);
      }
      if (term.c[1] != 0) {
        // q2_i += sum_l X_kl^T (P_li^T t_k): all P_li^T t_k by one product, then per l.
        mat_vec(P, t + k * v, tp, static_cast<int>(o * ov), v, mode_transposed, 1.0, 0.0);
        for (int l = 0; l < o; ++l)
          mat_mult_serial(zr + l * vv, tp + l * ov, g, v, v, o, mxt, mode_dense, mode_dense,
                          term.c[1], 1.0);
      }
    }
    // q1_i = sum_l P_li u_l on node 0, u summed over the nodes.
    mp(u, ov, mp_double, 0, '+');
    if (mp_master())
      for (int l = 0; l < o; ++l)
        for (int i = 0; i < o; ++i)
          mat_vec(block(P, l, i), u + l * v, g + i * v, v, v, mode_dense, term.c[0], 1.0);
  }
  master_result_finish(G1, g, ov);
  timer("vvvooo terms", '+');
}

// The singles terms of B's rings: -2/3 of the T1 contraction of the pair-symmetrised rings,
// with Y = ring(P, X) as in ring_t_to_vo: -2/3 [(-2 q1 + q2 + q3 - 2 q4)(Pb, Z2) + (q1 +
// q4)(Pb, s Z2) + (q2 + q3)(Pc, s Z2)]. Without Pb and Pc held, each Y is formed in the work
// record W and contracted.
void ring_singles_b(const cc_closed_names& r, const cc_response_fixed& f,
                    const cc_response_fixed_copies& h, std::string_view Z2, int No, int Nv) {
  constexpr double c = -2.0 / 3.0;
  const std::array<ring_t_term, 3> terms{{{&h.W4, false, {-2 * c, c, c, -2 * c}},
                                          {&h.W4, true, {c, 0, 0, c}},
                                          {&h.W5, true, {0, c, c, 0}}}};
  // (Whether a copy is held is the same on every node.)
  if (h.W4.data() != nullptr && h.W5.data() != nullptr) {
    ring_t_to_vo(r.Gvo, Z2, r.Tvo, terms, No, Nv);
    return;
  }
  const std::string_view W = r.Qvvoo;
  for (const ring_t_term& term : terms) {
    const std::string_view P = term.P == &h.W4 ? f.W4 : f.W5;
    const int m = term.transposed ? -1 : 1;
    cc_term_XacikYcbkj(W, P, Z2, 1, 0, No, Nv, 1, 1, m);
    // q1, q2 from the rows of Y; q3, q4 from those of its pair transpose.
    cc_term_vvoo_vo_to_vo(W, r.Tvo, r.Gvo, term.c[0], 1, No, Nv, 1);
    cc_term_vvoo_vo_to_vo(W, r.Tvo, r.Gvo, term.c[1], 1, No, Nv, -1);
    cc_term_Xbaji(W, No, Nv, 1);
    cc_term_vvoo_vo_to_vo(W, r.Tvo, r.Gvo, term.c[2], 1, No, Nv, -1);
    cc_term_vvoo_vo_to_vo(W, r.Tvo, r.Gvo, term.c[3], 1, No, Nv, 1);
  }
}

} // namespace

void ccsd_response_fixed_r(const cc_closed_names& r, const cc_response_fixed& f,
                           const cc_doubles_copy& Rvvoo, int No, int Nv) {
  form_a(r, No, Nv);
  singles_vooo_build(r, f.Wvooo, f.Wvo, No, Nv);
  fixed_rings_build(r, f, Rvvoo, No, Nv);
}

void ccsd_response_fixed_records(record_stack& w, const cc_response_fixed& f, int No, int Nv) {
  w.add(f.W1, Nv, Nv, No, No);
  w.add(f.W2, Nv, Nv, No, No);
  w.add(f.W3, Nv, Nv, No, No);
  w.add(f.W4, Nv, Nv, No, No);
  w.add(f.W5, Nv, Nv, No, No);
  w.add(f.Woo, No, No, 1, 0);
  w.add(f.Wvv, Nv, Nv, 1, 0);
  w.add(f.Wvv2, Nv, Nv, 1, 0);
  w.add(f.Woooo, No, No, No, No);
  w.add(f.Wvooo, Nv, No, No, No);
  w.add(f.Wvo, Nv, No, 1, 0);
}

void ccd_response_residual_r(const cc_closed_names& r, const cc_response_names& z, int No, int Nv,
                             int noncanonical) {
  const std::string_view T2 = r.Tvvoo, Z2 = z.Zvvoo, G2 = r.Gvvoo, R = r.Rvvoo;
  add_vvoo(G2, R, -dot_vvoo(Z2, T2, No, Nv), 1.0, No, Nv);
  if (noncanonical == 0) {
    apply_denominators_vvoo(G2, Z2, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
  } else {
    cc_term_vvoo_vv_b(G2, Z2, r.Fvv, 2, 1, No, Nv, 1);
    cc_term_vvoo_oo_j(G2, Z2, r.Foo, -2, 1, No, Nv, 1);
  }
  ccd_response_couplings_r(r, z, No, Nv);
  cc_term_Xbaji(G2, No, Nv, 0);
}

void ccd_response_couplings_r(const cc_closed_names& r, const cc_response_names& z, int No,
                              int Nv) {
  const std::string_view T2 = r.Tvvoo, Z2 = z.Zvvoo, R = r.Rvvoo;
  cc_linear_doubles_r(r, Z2, No, Nv);
  // The quadratic terms: the intermediates of Z2 and T2 acting on the integrals, then those of
  // the integrals and T2 acting on Z2.
  cc_quadratic_doubles_r(r, Z2, T2, R, No, Nv);
  cc_quadratic_doubles_r(r, R, T2, Z2, No, Nv);
}

cc_iteration_result ccd_response_solve_r(const cc_closed_names& r, const cc_response_names& z,
                                         const cc_closed_counts& c) {
  const int No = c.No, Nv = c.Nv;
  rec_printf_master("\n\n E1(CCD):\n No=%2d, Nv=%3d, Nvvoo=%9d\n", No, Nv, Nv * Nv * No * No);
  reset_timers(ccd_timers);
  cc_iteration_result out;
  {
    record_stack w;
    ccd_work_records(w, r, No, Nv);
    const double shift = dot_vvoo(r.Rvvoo, r.Tvvoo, No, Nv);
    apply_denominators_vvoo(z.Zvvoo, z.Y2, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
    const cc_closed_names ladder = ladder_on_multipliers(r, z);
    out = cc_amplitude_iteration(
        response_records(r, z), response_settings("E1(CCD)", c, false, shift),
        [&](double&) {
          ccd_response_residual_r(r, z, No, Nv, 0);
          if (r.Rvvvv.empty()) cc_ladder_ao_r(ladder, c.N, c.Nc, No, Nv);
        },
        0.0, nullptr);
  }
  report_timers(ccd_timers);
  return out;
}

void ccsd_response_oooo_singles_r(const cc_closed_names& r, std::string_view X, std::string_view H,
                                  int No, int Nv) {
  const std::string_view T1 = r.Tvo, G1 = r.Gvo, Woo = r.Qoo, Wvo = r.Qvo, Woooo = r.Qoooo,
                         Wvooo = r.Qvooo;
  cc_term_vvoo_vo_to_oooo(Woooo, X, T1, T1, No, Nv, 0);
  cc_term_oooo_trace_to_oo(Woooo, Woo, No, 1);
  cc_term_oo_vo_to_vo(Wvo, Woo, T1, -2, 0, No, Nv, -1);
  add_vo(Wvo, T1, 2 * trace(Woo, No), 1.0, No, Nv);
  cc_term_vvoo_vo_to_vo(H, Wvo, G1, -1, 1, No, Nv, -2);
  cc_term_vvoo_vo_to_vo(H, T1, Wvo, -2, 0, No, Nv, -2);
  cc_term_oo_vo_to_vo(G1, Woo, Wvo, -1, 1, No, Nv, 1);
  cc_term_vvoo_vo_to_vooo(Wvooo, H, T1, 1, 0, No, Nv, -2);
  cc_term_XajklYklij(Wvooo, Woooo, G1, -2, No, Nv);
}

void ccsd_response_residual_r(const cc_closed_names& r, const cc_response_names& z, int No,
                              int Nv) {
  ccsd_response_residual_r(r, z, cc_doubles_copy::named(r.Rvvoo), cc_doubles_copy::named(r.Rvovo),
                           No, Nv);
}

void ccsd_response_residual_r(const cc_closed_names& r, const cc_response_names& z,
                              const cc_doubles_copy& Rvvoo, const cc_doubles_copy& Rvovo, int No,
                              int Nv, const cc_response_fixed* fixed,
                              const cc_response_fixed_copies* held, cc_response_parts parts) {
  const std::string_view T1 = r.Tvo, T2 = r.Tvvoo, Z1 = z.Zvo, Z2 = z.Zvvoo, G1 = r.Gvo,
                         G2 = r.Gvvoo, F = r.Fvo, R = r.Rvvoo, A = r.Avvoo, B = z.Bvvoo;
  const std::string_view Woo = r.Qoo, Wvv = r.Qvv, Wvo = r.Qvo, Woooo = r.Qoooo, Wvooo = r.Qvooo,
                         Wvvoo = r.Qvvoo;
  // The ring intermediates of T whole on every node, unless the caller holds them.
  std::optional<cc_response_fixed_copies> own_held;
  if (fixed && !held) held = &own_held.emplace(*fixed, No, Nv);
  // -<Z|T> V and the linear CISD-like part.
  const double zt = dot_vo(Z1, T1, No, Nv) + dot_vvoo(Z2, T2, No, Nv);
  add_vo(G1, F, -zt, 1.0, No, Nv);
  add_vvoo(G2, R, -zt, 1.0, No, Nv);
  if (parts.z_alone) {
    apply_denominators_vo(G1, Z1, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
    cc_term_vvoo_vo_to_vo(R, Z1, G1, 2, 1, No, Nv, 1);
    cc_term_vvoo_vo_to_vo(r.Rvovo, Z1, G1, -1, 1, No, Nv, -1);
    cc_term_vvoo_vo_to_vo(Z2, F, G1, 1, 1, No, Nv, -2);
    cc_term_XbijkYbajk(r.Rvooo, Z2, G1, -1, 1, No, Nv);
    cc_term_XbcajYbcij(r.Rvvvo, Z2, G1, No, Nv);
    cc_term_vo_vo_to_vvoo(G2, F, Z1, 1, 1, No, Nv, 1);
    cc_term_vvvo_vo(G2, r.Rvvvo, Z1, 2, No, Nv);
    cc_term_vooo_vo(G2, r.Rvooo, Z1, -2, No, Nv);
    apply_denominators_vvoo(G2, Z2, r.eo, r.ev, 1.0, 1.0, No, Nv, 1);
  }
  // Z2 and the integrals R whole on every node once (unless the caller holds R), for the
  // kernels below that read all of either (neither changes in the residual).
  const cc_doubles_copy z2(Z2, No, Nv);
  std::optional<cc_doubles_copy> own_r;
  if (Rvvoo.data() == nullptr) own_r.emplace(R, No, Nv);
  const cc_doubles_copy& rr = own_r ? *own_r : Rvvoo;
  if (fixed) {
    // The rings of the integrals with those of the quadratic terms (quadratic_fixed_build).
    fixed_rings_apply(r, *fixed, *held, z2, No, Nv);
  } else if (parts.z_alone) {
    cc_term_XijklYabkl(G2, r.Roooo, z2, No, Nv);
    cc_term_XacikYcbkj(G2, rr, Z2, 2, 1, No, Nv, 1, 1, 2);
    cc_term_XacikYcbkj_2(G2, Rvovo, Z2, -2, 1, No, Nv, -1);
  }
  if (parts.z_alone && !r.Rvvvv.empty()) cc_term_XabcdYcdij(G2, r.Rvvvv, Z2, No, Nv);
  // A = tau - t1 t1 / 3; the oo, vv and vo intermediates acting on Z1.
  form_a(r, No, Nv);
  cc_term_vvoo_vo_to_vo(A, Z1, Wvo, 1, 0, No, Nv, -2);
  cc_term_XabikYabjk(R, A, Woo, 1, 0, No, Nv);
  cc_term_XacijYbcij(R, A, Wvv, 1, 0, No, Nv);
  add_vo(G1, Z1, trace(Woo, No), 1.0, No, Nv);
  cc_term_vv_vo_to_vo(G1, Wvv, Z1, -1, No, Nv, -1);
  cc_term_oo_vo_to_vo(G1, Woo, Z1, -1, 1, No, Nv, -1);
  cc_term_vvoo_vo_to_vo(R, Wvo, G1, 1, 1, No, Nv, -2);
  // B: the doubles intermediate of the singles dressing.
  cc_term_vvoo_vo_to_vo(R, T1, Wvo, 1, 0, No, Nv, -2);
  cc_term_vo_vo_to_oo(Woo, T1, Z1, 1, 0, No, Nv);
  cc_term_vo_vo_to_vv(Wvv, T1, Z1, 1, 0, No, Nv);
  add_vvoo(B, R, 2 * trace(Woo, No), 0.0, No, Nv);
  cc_term_vo_vo_to_vvoo(B, Z1, Wvo, 1, 1, No, Nv, 1);
  cc_term_vvoo_vv_b(B, R, Wvv, -2, 1, No, Nv, 1);
  cc_term_vvoo_oo_j(B, R, Woo, -2, 1, No, Nv, 1);
  // Z2 with A into the singles equations.
  cc_term_XabklYabij(Woooo, z2, A, 2, 0, No, Nv, 1);
  cc_term_XacikYcbkj_2(Wvvoo, z2, A, 1, 0, No, Nv, 2);
  cc_term_vvoo_trace_to_oo(Wvvoo, Woo, 1, 0, No, Nv, 1);
  cc_term_vvoo_trace_to_vv(Wvvoo, Wvv, 1, 0, No, Nv, 1);
  cc_term_vvoo_vo_to_vo(Wvvoo, F, G1, 2, 1, No, Nv, 1);
  cc_term_XabcjYcbij(r.Rvvvo, Wvvoo, G1, 1, No, Nv, 2);
  cc_term_XbjikYabjk(r.Rvooo, Wvvoo, G1, 1, No, Nv);
  cc_term_XbjkiYabjk(r.Rvooo, Wvvoo, G1, -2, No, Nv);
  cc_term_XacikYcbkj(Wvvoo, z2, A, 1, 0, No, Nv, 1, -1, -1);
  cc_term_vvoo_trace_to_oo(Wvvoo, Woo, 2, 1, No, Nv, 1);
  cc_term_vvoo_trace_to_vv(Wvvoo, Wvv, 2, 1, No, Nv, 1);
  add_vo(G1, F, trace(Woo, No) / 2, 1.0, No, Nv);
  cc_term_vv_vo_to_vo(G1, Wvv, F, -0.5, No, Nv, -1);
  cc_term_oo_vo_to_vo(G1, Woo, F, -0.5, 1, No, Nv, -1);
  cc_term_vvoo_vo_to_vo(Wvvoo, F, G1, 1, 1, No, Nv, 1);
  cc_term_XabcjYcbij(r.Rvvvo, Wvvoo, G1, -1, No, Nv, -2);
  cc_term_XbjikYabjk(r.Rvooo, Wvvoo, G1, 2, No, Nv);
  cc_term_XbjkiYabjk(r.Rvooo, Wvvoo, G1, -1, No, Nv);
  cc_term_vvvo_vv_to_vo(r.Rvvvo, Wvv, G1, 0.5, No, Nv);
  cc_term_vooo_oo_to_vo(r.Rvooo, Woo, G1, -0.5, No, Nv);
  cc_term_XajklYijkl(r.Rvooo, Woooo, G1, 0.5, No, Nv);
  if (fixed) {
    singles_vooo_apply(r, Z2, fixed->Wvooo, fixed->Wvo, No, Nv);
  } else {
    singles_vooo_build(r, Wvooo, Wvo, No, Nv);
    singles_vooo_apply(r, Z2, Wvooo, Wvo, No, Nv);
  }
  // Z2 with T1 into B.
  cc_term_vvoo_vo_to_vooo(Wvooo, Z2, T1, 1, 0, No, Nv, 1);
  cc_term_vooo_trace_to_vo(Wvooo, Wvo, No, Nv);
  cc_term_vo_vo_to_oo(Woo, T1, F, 1, 0, No, Nv);
  cc_term_vo_vo_to_vv(Wvv, T1, F, 1, 0, No, Nv);
  add_vvoo(B, Z2, 2 * trace(Woo, No), 1.0, No, Nv);
  cc_term_vo_vo_to_vvoo(B, F, Wvo, 1, 1, No, Nv, 1);
  cc_term_vvoo_vv_b(B, Z2, Wvv, -2, 1, No, Nv, 1);
  cc_term_vvoo_oo_j(B, Z2, Woo, -2, 1, No, Nv, 1);
  cc_term_vooo_vo(B, r.Rvooo, Wvo, -2, No, Nv);
  cc_term_vvvo_vo(B, r.Rvvvo, Wvo, 2, No, Nv);
  cc_term_XalikYbkjl(B, r.Rvooo, Wvooo, -4, No, Nv, 1, 1, 1);
  cc_term_XalikYbkjl(B, r.Rvooo, Wvooo, 2, No, Nv, -1, 1, 1);
  cc_term_XalikYbkjl(B, r.Rvooo, Wvooo, 2, No, Nv, 1, -1, 1);
  cc_term_XalikYbkjl(B, r.Rvooo, Wvooo, 2, No, Nv, -1, -1, -1);
  cc_term_XabckYckij(B, r.Rvvvo, Wvooo, -2, No, Nv);
  cc_term_vooo_vo_to_oooo(Woooo, r.Rvooo, T1, 1, No, Nv);
  cc_term_oooo_trace_to_oo(Woooo, Woo, No, -1);
  cc_term_XklijYabkl(B, Woooo, Z2, 2, No, Nv);
  cc_term_vvoo_oo_j(B, Z2, Woo, -2, 1, No, Nv, 1);
  if (fixed) {
    // B's rings are in the fixed rings on Z2 (G2) and in ring_singles_b (G1).
    cc_term_vvoo_vv_b(B, Z2, fixed->Wvv2, 2, 1, No, Nv, -1);
    ring_singles_b(r, *fixed, *held, Z2, No, Nv);
  } else {
    cc_term_vvvo_vo_t(Wvvoo, r.Rvvvo, T1, No, Nv, 1);
    cc_term_vvoo_trace_to_vv(Wvvoo, Wvv, -1, 0, No, Nv, -1);
    cc_term_XcakiYcbkj(B, Wvvoo, Z2, 2, 1, No, Nv, 1, 1, 2);
    cc_term_vvvo_vo_t(Wvvoo, r.Rvvvo, T1, No, Nv, -1);
    cc_term_vvoo_trace_to_vv(Wvvoo, Wvv, 2, 1, No, Nv, 1);
    cc_term_vvoo_vv_b(B, Z2, Wvv, 2, 1, No, Nv, -1);
    cc_term_XcakiYcbkj(B, Wvvoo, Z2, -2, 1, No, Nv, 1, -1, 1);
    cc_term_XcakiYcbkj(B, Wvvoo, Z2, -2, 1, No, Nv, -1, -1, -1);
  }
  add_vvoo(G2, B, 1.0, 1.0, No, Nv);
  cc_term_Xbaji(B, No, Nv, 0);
  cc_term_vvoo_vo_to_vo(B, T1, G1, -2.0 / 3.0, 1, No, Nv, -2);
  // The quadratic doubles terms: Z2 T2 on the integrals, then the integrals and T2 on Z2.
  if (fixed) {
    quadratic_on_r(r, z2, rr, No, Nv);
    quadratic_fixed_traces(r, *fixed, z2, No, Nv);
  } else if (parts.quadratic_doubles) {
    cc_quadratic_doubles_tau_r(r, z2, T2, rr, No, Nv);
    cc_quadratic_doubles_tau_r(r, rr, T2, z2, No, Nv);
  }
  // The singles products through the oooo integrals, with R and with Z2.
  if (parts.cubic_singles) {
    ccsd_response_oooo_singles_r(r, Z2, R, No, Nv);
    ccsd_response_oooo_singles_r(r, R, Z2, No, Nv);
  }
  cc_term_Xbaji(G2, No, Nv, 0);
}

cc_iteration_result ccsd_response_solve_r(const cc_closed_names& r, const cc_response_names& z,
                                          const cc_closed_counts& c, int start) {
  const int No = c.No, Nv = c.Nv;
  rec_printf_master("\n\n E1(CCSD):\n No=%2d, Nv=%3d, Nvo=%5d, Nvvoo=%9d\n", No, Nv, No * Nv,
                    Nv * Nv * No * No);
  reset_timers(ccsd_timers);
  timer("CCSD Response", '0');
  timer("CCSD Response", '-');
  cc_iteration_result out;
  {
    record_stack w;
    cc_closed_work_records(w, r, z.Bvvoo, true, No, Nv);
    const double shift = dot_vo(r.Tvo, r.Fvo, No, Nv) + dot_vvoo(r.Tvvoo, r.Rvvoo, No, Nv);
    if (start == 0) {
      const double tt = dot_vo(r.Tvo, r.Tvo, No, Nv) + dot_vvoo(r.Tvvoo, r.Tvvoo, No, Nv);
      const double s = 1 / (1 + tt); // node 0's value is used
      add_vo(z.Zvo, r.Tvo, s, 0.0, No, Nv);
      add_vvoo(z.Zvvoo, r.Tvvoo, s, 0.0, No, Nv);
    } else {
      apply_denominators_vo(z.Zvo, z.Y1, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
      apply_denominators_vvoo(z.Zvvoo, z.Y2, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
    }
    const cc_closed_names ladder = ladder_on_multipliers(r, z);
    // The integrals that every pass reads whole, gathered once for all passes.
    const cc_doubles_copy rvvoo(r.Rvvoo, No, Nv), rvovo(r.Rvovo, No, Nv);
    // The intermediates of T alone, formed once for all passes.
    const cc_response_fixed fixed;
    ccsd_response_fixed_records(w, fixed, No, Nv);
    ccsd_response_fixed_r(r, fixed, rvvoo, No, Nv);
    const cc_response_fixed_copies held(fixed, No, Nv);
    out = cc_amplitude_iteration(
        response_records(r, z), response_settings("E1(CCSD)", c, true, shift),
        [&](double&) {
          ccsd_response_residual_r(r, z, rvvoo, rvovo, No, Nv, &fixed, &held);
          if (r.Rvvvv.empty()) cc_ladder_ao_r(ladder, c.N, c.Nc, No, Nv);
        },
        0.0, nullptr);
  }
  report_timers(ccsd_timers);
  timer("CCSD Response", '+');
  timer("CCSD Response", 'r');
  return out;
}

void ccd4s_singles_term_r(const cc_closed_names& r, const cc_response_names& z, int No, int Nv,
                          double& E) {
  const std::string_view G1 = r.Gvo, T1 = r.Tvo, Y2 = z.Yvvoo;
  record_stack w;
  w.add(G1, Nv, No, 1, 0);
  cc_term_XbijkYbajk(r.Rvooo, r.Tvvoo, G1, -1, 0, No, Nv);
  cc_term_XbcajYbcij(r.Rvvvo, r.Tvvoo, G1, No, Nv);
  apply_denominators_vo(T1, G1, r.eo, r.ev, 0.0, -1.0, No, Nv, -1);
  E = dot_vo(T1, G1, No, Nv);
  combine_vector_set_vvoo(Y2, Y2, nullptr, 0.0, 0, 0, 0, No, Nv, 0);
  cc_term_vvvo_vo(Y2, r.Rvvvo, T1, 4, No, Nv);
  cc_term_vooo_vo(Y2, r.Rvooo, T1, -4, No, Nv);
  cc_term_Xbaji(Y2, No, Nv, 0);
}

void cc_singles_density_terms_r(const cc_density_names& d, const cc_closed_names& r, int No, int Nv,
                                int noncanonical, int accumulate) {
  const double b = accumulate ? 1.0 : 0.0;
  if (noncanonical) {
    cc_term_vo_vo_to_oo(d.Doo, r.Tvo, r.Tvo, -2, b, No, Nv);
    cc_term_vo_vo_to_vv(d.Dvv, r.Tvo, r.Tvo, 2, b, No, Nv);
  } else {
    rec_diag_density_vo(r.Tvo, r.Tvo, d.Doo, d.Dvv, 2, b, No, Nv);
  }
  cc_term_vvoo_vo_to_vvvo(d.Pvvvo, r.Tvvoo, r.Tvo, 4, b, No, Nv);
  cc_term_vvoo_vo_to_vooo(d.Pvooo, r.Tvvoo, r.Tvo, -4, b, No, Nv, -2);
}

void cid_density_r(const cc_density_names& d, std::string_view T2, int No, int Nv,
                   int noncanonical) {
  double c = 2 / (1 + dot_vvoo(T2, T2, No, Nv));
  mp_bcast(&c, 1);
  combine_vector_set_vvoo(d.D2, T2, &c, 0.0, 0, 0, 1, No, Nv, 1);
  if (noncanonical) {
    cc_term_XabikYabjk(T2, T2, d.Doo, -c, 0, No, Nv);
    cc_term_XacijYbcij(T2, T2, d.Dvv, c, 0, No, Nv);
  } else {
    rec_diag_density_vvoo(T2, T2, d.Doo, d.Dvv, c, 0, No, Nv);
  }
  cc_term_XabklYabij(d.Doooo, T2, T2, c / 2, 0, No, Nv, -2);
  if (!d.Dvvvv.empty()) cc_term_XabijYcdij(d.Dvvvv, T2, T2, c / 2, 0, No, Nv);
  cc_term_XacikYcbkj(d.Dring, T2, T2, -c, 0, No, Nv, -1, 1, 2);
  cc_term_XacikYcbkj(d.Dring, T2, T2, -c, 1, No, Nv, -1, -1, -2);
  cc_term_XacikYcbkj(d.D2, T2, T2, c, 1, No, Nv, 1, 2, 2);
}

} // namespace molvane
