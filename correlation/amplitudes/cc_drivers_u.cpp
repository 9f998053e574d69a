// The open-shell drivers (cc_open.h): header, work records, the amplitude iteration on the
// spin blocks with the open-shell inner product and five DIIS slots, and the end lines.
#include "correlation/amplitudes/cc_closed.h"
#include "correlation/amplitudes/cc_open.h"
#include "correlation/amplitudes/cc_response_u.h"
#include "correlation/amplitudes/cc_steps.h"
#include "correlation/amplitudes/record_stack.h"

#include "correlation/records/rec_algebra.h"
#include "correlation/records/rec_print.h"
#include "correlation/transform/corr_ladder.h"
#include "runtime/fatal.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/diis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace molvane {
namespace {

constexpr int slots = 5;

// One amplitude block of the iteration: singles (o = o1, v = v1) or a doubles spin block, with
// its residual, first-order right-hand side, DIIS vector sets, orbital energies and the weight
// of the open-shell inner product.
struct amp_block {
  bool singles;
  rec_name T, G, R, TK, GK;
  rec_name eo1, eo2, ev1, ev2;
  int o1, o2, v1, v2;
  double w; // singles 1/2 (dot_records_vo returns twice the sum), same-spin 1/4, mixed 1

  // <X[u+k]|Y[q]> for k < m into v, weighted (node 0).
  void dot(rec_name X, rec_name Y, double* v, int u, int q, int m) const {
    if (singles)
      dot_records_vo(X, Y, v, u, q, m, v1, o1);
    else
      dot_records_vvoo_u(X, Y, v, u, q, m, o1, o2, v1, v2);
    for (int k = 0; k < m; ++k) v[k] *= w;
  }
  double dot(rec_name X, rec_name Y) const {
    double v = 0;
    dot(X, Y, &v, 0, 0, 1);
    return v;
  }
  // Z[t] := x Z[t] + sum_k c[k] X[u+k], k < m.
  void combine(rec_name Z, rec_name X, const double* c, double x, int t, int u, int m) const {
    if (singles)
      combine_vector_set_vo(Z, X, c, x, t, u, m, v1, o1);
    else
      combine_vector_set_vvoo_u(Z, X, c, x, t, u, m, o1, o2, v1, v2);
  }
  // Z := a Z + b X / D.
  void divide(rec_name Z, rec_name X, double a, double b) const {
    if (singles)
      apply_denominators_vo(Z, X, eo1, ev1, a, b, o1, v1, -1);
    else
      apply_denominators_vvoo_u(Z, X, eo1, eo2, ev1, ev2, a, b, o1, o2, v1, v2, -1);
  }
  void alloc_sets(record_stack& s, rec_name K) const {
    if (singles)
      s.add(K, v1, o1, 1, 0, slots);
    else
      s.add(K, v1, v2, o1, o2, slots);
  }
};

struct open_blocks {
  std::vector<amp_block> b; // singles a, b (CISD, CCSD), then doubles aa, bb, ab
  bool singles = false;
};

open_blocks blocks_of(const cc_open_names& r, const cc_open_counts& c, bool singles) {
  open_blocks x;
  x.singles = singles;
  const int oa = c.Noa, ob = c.Nob, va = c.Nva, vb = c.Nvb;
  if (singles) {
    x.b.push_back({true, r.T1a, r.G1a, r.Fa, "ci.T1a", "ci.G1a", r.eoa, r.eoa, r.eva, r.eva, oa, oa,
                   va, va, 0.5});
    x.b.push_back({true, r.T1b, r.G1b, r.Fb, "ci.T1b", "ci.G1b", r.eob, r.eob, r.evb, r.evb, ob, ob,
                   vb, vb, 0.5});
  }
  x.b.push_back({false, r.Taa, r.Gaa, r.Rvvooaa, "ci.T2aa", "ci.G2aa", r.eoa, r.eoa, r.eva, r.eva,
                 oa, oa, va, va, 0.25});
  x.b.push_back({false, r.Tbb, r.Gbb, r.Rvvoobb, "ci.T2bb", "ci.G2bb", r.eob, r.eob, r.evb, r.evb,
                 ob, ob, vb, vb, 0.25});
  x.b.push_back({false, r.Tab, r.Gab, r.Rvvooab, "ci.T2ab", "ci.G2ab", r.eoa, r.eob, r.eva, r.evb,
                 oa, ob, va, vb, 1.0});
  return x;
}

// The singles and doubles parts of <X|Y> over the blocks, X and Y chosen per block.
struct parts {
  double s = 0, d = 0;
  double sum() const { return s + d; }
};
template <class F> parts inner(const open_blocks& x, F pick) {
  parts p;
  for (const amp_block& b : x.b) (b.singles ? p.s : p.d) += pick(b);
  return p;
}

struct open_settings {
  const char* method;
  bool singles;
  bool wide_e2 = false;    // CCD: " E(2)aa    =" lines
  bool norm_lines = false; // CISD: "t1=", "t2=", "g1=", "g2=" every pass
  // The response form: T holds a given start, G := R (the right-hand side) before every
  // residual step, which adds to it, then G -= shift T; no energy, the " it.%3d: G =" line.
  bool fixed_shift = false;
  double shift = 0; // node 0's value is used
};

// The first-order start T := -R / D and its E(2) lines.
void first_order(const open_blocks& x, const open_settings& s) {
  const bool master = mp_master();
  // First-order amplitudes and the parts of E(2) = <T|V>.
  for (const amp_block& b : x.b) b.divide(b.T, b.R, 0.0, -1.0);
  std::vector<double> e2;
  for (const amp_block& b : x.b) e2.push_back(b.dot(b.T, b.R));
  if (master) {
    double total = 0;
    std::size_t k = 0;
    if (x.singles) {
      std::printf("     E(2)a =%14.10lf\n     E(2)b =%14.10lf\n", e2[0], e2[1]);
      total += e2[0] + e2[1];
      k = 2;
    }
    const char* f[] = {"     E(2)aa=%14.10lf\n", "     E(2)bb=%14.10lf\n", "     E(2)ab=%14.10lf\n",
                       "     E(2)  =%14.10lf\n"};
    const char* g[] = {" E(2)aa    =%14.10lf\n", " E(2)bb    =%14.10lf\n", " E(2)ab    =%14.10lf\n",
                       " E(2)      =%14.10lf\n"};
    const char** fmt = s.wide_e2 ? g : f;
    for (int j = 0; j < 3; ++j) {
      std::printf(fmt[j], e2[k + j]);
      total += e2[k + j];
    }
    std::printf(fmt[3], total);
    std::fflush(stdout);
  }
}

// The start (first order, or given in the response form) and the iteration; the vector sets live
// for the call.
cc_iteration_result open_iteration(const open_blocks& x, const open_settings& s,
                                   const cc_open_counts& c, const std::function<void()>& residual,
                                   double E_ref, double* E_out) {
  const std::string method(s.method);
  if (c.n < 1) mp_fatal_collective("\n %s: iteration limit %d below 1\n", method.c_str(), c.n);
  const bool master = mp_master();
  record_stack sets;
  for (const amp_block& b : x.b) b.alloc_sets(sets, b.TK);
  for (const amp_block& b : x.b) b.alloc_sets(sets, b.GK);

  if (!s.fixed_shift) first_order(x, s);

  cc_iteration_result out;
  std::array<double, slots*(slots + 1) / 2> B{};
  std::array<double, slots> row{}, part{}, coef{};
  int q = 0, m = 0;
  for (int pass = 0; pass < c.n; ++pass) {
    const parts tt =
        s.fixed_shift ? parts{} : inner(x, [](const amp_block& b) { return b.dot(b.T, b.T); });
    double E = 0;
    if (s.fixed_shift) {
      const double one = 1.0, minus = -s.shift;
      for (const amp_block& b : x.b) b.combine(b.G, b.R, &one, 0.0, 0, 0, 1);
      residual();
      for (const amp_block& b : x.b) b.combine(b.G, b.T, &minus, 1.0, 0, 0, 1);
    } else {
      const double tv = inner(x, [](const amp_block& b) { return b.dot(b.T, b.R); }).sum();
      residual();
      const double tg = inner(x, [](const amp_block& b) { return b.dot(b.T, b.G); }).sum();
      E = (tv + tg) / (1 + tt.sum()); // node 0's value is used
      const double minus = -E;
      for (const amp_block& b : x.b) b.combine(b.G, b.T, &minus, 1.0, 0, 0, 1);
    }
    const parts gg = inner(x, [](const amp_block& b) { return b.dot(b.G, b.G); });
    const double g = std::sqrt(gg.sum());
    const bool last = pass + 1 == c.n;
    cc_iteration_pass_end(
        method, pass, last, s.fixed_shift, {E, tt.s, tt.d, g}, c.tau, E_ref, E_out, out, [&] {
          if (s.norm_lines)
            std::printf("t1=%12.10lf\nt2=%12.10lf\ng1=%12.10lf\ng2=%12.10lf\n", std::sqrt(tt.s),
                        std::sqrt(tt.d), std::sqrt(gg.s), std::sqrt(gg.d));
        });
    if (out.converged || last) break;

    // DIIS over the five newest passes; B row q from the ab, aa, bb, a and b overlaps.
    const double one = 1.0;
    for (const amp_block& b : x.b) {
      b.combine(b.TK, b.T, &one, 0.0, q, 0, 1);
      b.combine(b.GK, b.G, &one, 0.0, q, 0, 1);
    }
    m = std::min(m + 1, slots);
    row.fill(0.0);
    const std::vector<int> order =
        x.singles ? std::vector<int>{4, 2, 3, 0, 1} : std::vector<int>{2, 0, 1}; // ab, aa, bb, a, b
    for (int k : order) {
      x.b[k].dot(x.b[k].GK, x.b[k].GK, part.data(), 0, q, m);
      for (int j = 0; j < m; ++j) row[j] += part[j];
    }
    if (master) {
      for (int j = 0; j < m; ++j) {
        const int P = std::max(q, j), Q = std::min(q, j);
        B[P * (P + 1) / 2 + Q] = row[j];
      }
      diis_solve(std::span<const double>(B.data(), m * (m + 1) / 2),
                 std::span<double>(coef.data(), m), m);
      diis_print(std::span<const double>(coef.data(), m), q, m);
    }
    for (const amp_block& b : x.b) {
      b.combine(b.T, b.TK, coef.data(), 0.0, 0, 0, m);
      b.combine(b.G, b.GK, coef.data(), 0.0, 0, 0, m);
    }
    q = q + 1 == slots ? 0 : q + 1;
    for (const amp_block& b : x.b) b.divide(b.T, b.G, 1.0, -1.0);
  }
  return out;
}

// A stored-ladder call needs the three vvvv blocks.
void check_vvvv(const char* method, const cc_open_names& r) {
  const std::pair<rec_name, const char*> v[] = {
      {r.Rvvvvaa, "aa"}, {r.Rvvvvbb, "bb"}, {r.Rvvvvab, "ab"}};
  for (const auto& [name, block] : v)
    if (name.empty())
      mp_fatal_collective("\n %s: the stored ladder needs the vvvv integral record of the %s "
                          "block (ci.Rvvvv%s), and none was named\n",
                          method, block, block);
}

cc_ladder_u_names ladder_names(const cc_open_names& r) {
  cc_ladder_u_names l;
  l.V = r.V, l.Ca = r.Ca, l.Cb = r.Cb;
  l.Tnn_aa = r.Tnnaa, l.Tnn_bb = r.Tnnbb, l.Tnn_ab = r.Tnnab;
  l.Gnn_aa = r.Gnnaa, l.Gnn_bb = r.Gnnbb, l.Gnn_ab = r.Gnnab;
  l.T_aa = r.Taa, l.T_bb = r.Tbb, l.T_ab = r.Tab, l.G_aa = r.Gaa, l.G_bb = r.Gbb, l.G_ab = r.Gab;
  return l;
}

void ladder_after(const cc_open_names& r, const cc_open_counts& c) {
  if (c.ladder) cc_ladder_ao_u(ladder_names(r), c.N, c.Nc, c.Noa, c.Nob, c.Nva, c.Nvb);
}

// The names of the response iteration: Z in the amplitude fields, the right-hand side y in
// those of (F, R), the AO ladder of Z through Znn and Ynn.
cc_open_names response_names(const cc_open_names& r, const cc_open_rhs& y) {
  cc_open_names z = r;
  z.T1a = r.Z1a, z.T1b = r.Z1b, z.Taa = r.Zaa, z.Tbb = r.Zbb, z.Tab = r.Zab, z.Tba = r.Zba;
  z.Fa = y.a, z.Fb = y.b, z.Rvvooaa = y.aa, z.Rvvoobb = y.bb, z.Rvvooab = y.ab;
  z.Tnnaa = r.Znnaa, z.Tnnbb = r.Znnbb, z.Tnnab = r.Znnab;
  z.Gnnaa = r.Ynnaa, z.Gnnbb = r.Ynnbb, z.Gnnab = r.Ynnab;
  return z;
}

// The cost-class timers of the CCSD kernels, reset, and the timer of the whole solve started;
// then reported in the same order.
constexpr auto& ccsd_timers = cc_steps::ccsd_cost_timers;
void start_timers(const char* total) {
  for (std::string_view t : ccsd_timers) timer(t, '0');
  timer(total, '0');
  timer(total, '-');
}
void report_timers(const char* total) {
  for (std::string_view t : ccsd_timers) timer(t, 'r');
  timer(total, '+');
  timer(total, 'r');
}

void header(const char* method, const cc_open_counts& c) {
  rec_printf_master("\n\n %s:\n No=%2d,%2d, Nv=%3d,%3d\n", method, c.Noa, c.Nob, c.Nva, c.Nvb);
}

void add_doubles(record_stack& w, rec_name aa, rec_name bb, rec_name ab, const cc_open_counts& c) {
  w.add(aa, c.Nva, c.Nva, c.Noa, c.Noa);
  w.add(bb, c.Nvb, c.Nvb, c.Nob, c.Nob);
  w.add(ab, c.Nva, c.Nvb, c.Noa, c.Nob);
}

// The work records of CCD and CCSD from Qoooo to Qvvb (CCSD: with Qvooo and Qvo).
void add_intermediates(record_stack& w, const cc_open_names& r, const cc_open_counts& c,
                       bool ccsd) {
  const int oa = c.Noa, ob = c.Nob, va = c.Nva, vb = c.Nvb;
  w.add(r.Qooooaa, oa, oa, oa, oa);
  w.add(r.Qoooobb, ob, ob, ob, ob);
  w.add(r.Qooooab, oa, ob, oa, ob);
  if (ccsd) {
    w.add(r.Qvoooaa, va, oa, oa, oa);
    w.add(r.Qvooobb, vb, ob, ob, ob);
    w.add(r.Qvoooab, va, ob, oa, ob);
    w.add(r.Qvoooba, vb, oa, ob, oa);
  }
  w.add(r.Qvovoaaaa, va, va, oa, oa);
  w.add(r.Qvovobbbb, vb, vb, ob, ob);
  w.add(r.Qvovoaabb, va, vb, oa, ob);
  w.add(r.Qvovobbaa, vb, va, ob, oa);
  w.add(r.Qvovoabab, va, va, ob, ob);
  w.add(r.Qvovobaba, vb, vb, oa, oa);
  w.add(r.Qooa, oa, oa, 1, 0);
  w.add(r.Qoob, ob, ob, 1, 0);
  w.add(r.Qvva, va, va, 1, 0);
  w.add(r.Qvvb, vb, vb, 1, 0);
  if (ccsd) {
    w.add(r.Qvoa, va, oa, 1, 0);
    w.add(r.Qvob, vb, ob, 1, 0);
  }
}

// The work records of CCSD and E1(CCSD): A (aa, bb, ab, ba), for the response U (aa, bb, ab),
// the intermediates, then the residuals G (a, b, aa, bb, ab).
void add_ccsd_work(record_stack& w, const cc_open_names& r, const cc_open_counts& c,
                   bool response) {
  add_doubles(w, r.Aaa, r.Abb, r.Aab, c);
  w.add(r.Aba, c.Nvb, c.Nva, c.Nob, c.Noa);
  if (response) add_doubles(w, r.Uaa, r.Ubb, r.Uab, c);
  add_intermediates(w, r, c, true);
  w.add(r.G1a, c.Nva, c.Noa, 1, 0);
  w.add(r.G1b, c.Nvb, c.Nob, 1, 0);
  add_doubles(w, r.Gaa, r.Gbb, r.Gab, c);
}

} // namespace

cc_iteration_result cid_solve_u(const cc_open_names& r, const cc_open_counts& c, double E_ref,
                                double* E_out) {
  if (!c.ladder) check_vvvv("CID", r);
  header("CID", c);
  const int oa = c.Noa, ob = c.Nob, va = c.Nva, vb = c.Nvb;
  record_stack w;
  add_doubles(w, r.Gaa, r.Gbb, r.Gab, c);
  const cc_iteration_result out = open_iteration(
      blocks_of(r, c, false), {"CID", false}, c,
      [&] {
        cid_residual_u(r, oa, ob, va, vb, c.ladder ? 0 : 1);
        ladder_after(r, c);
      },
      E_ref, E_out);
  if (c.ladder) {
    // Z = T / (1 + <T|T>) and its AO pair blocks.
    const double x = 1 / (1 + out.tt1 + out.tt2); // node 0's value is used
    combine_vector_set_vvoo_u(r.Zaa, r.Taa, &x, 0.0, 0, 0, 1, oa, oa, va, va);
    combine_vector_set_vvoo_u(r.Zbb, r.Tbb, &x, 0.0, 0, 0, 1, ob, ob, vb, vb);
    combine_vector_set_vvoo_u(r.Zab, r.Tab, &x, 0.0, 0, 0, 1, oa, ob, va, vb);
    rec_transform_pair_blocks_u(r.Zaa, r.Znnaa, r.Ca, r.Ca, c.N, c.Nc, oa, oa, va, va);
    rec_transform_pair_blocks_u(r.Zbb, r.Znnbb, r.Cb, r.Cb, c.N, c.Nc, ob, ob, vb, vb);
    rec_transform_pair_blocks_u(r.Zab, r.Znnab, r.Ca, r.Cb, c.N, c.Nc, oa, ob, va, vb);
  }
  return out;
}

cc_iteration_result ccd_solve_u(const cc_open_names& r, const cc_open_counts& c, double E_ref,
                                double* E_out) {
  if (!c.ladder) check_vvvv("CCD", r);
  header("CCD", c);
  record_stack w;
  add_intermediates(w, r, c, false);
  add_doubles(w, r.Gaa, r.Gbb, r.Gab, c);
  open_settings s{"CCD", false};
  s.wide_e2 = true;
  return open_iteration(
      blocks_of(r, c, false), s, c,
      [&] {
        ccd_residual_u(r, c.Noa, c.Nob, c.Nva, c.Nvb, c.ladder ? 0 : 1);
        ladder_after(r, c);
      },
      E_ref, E_out);
}

cc_iteration_result cisd_solve_u(const cc_open_names& r, const cc_open_counts& c, double E_ref,
                                 double* E_out) {
  check_vvvv("CISD", r);
  header("CISD", c);
  record_stack w;
  w.add(r.G1a, c.Nva, c.Noa, 1, 0);
  w.add(r.G1b, c.Nvb, c.Nob, 1, 0);
  add_doubles(w, r.Gaa, r.Gbb, r.Gab, c);
  open_settings s{"CISD", true};
  s.norm_lines = true;
  return open_iteration(
      blocks_of(r, c, true), s, c, [&] { cisd_residual_u(r, c.Noa, c.Nob, c.Nva, c.Nvb); }, E_ref,
      E_out);
}

cc_iteration_result ccsd_solve_u(const cc_open_names& r, const cc_open_counts& c, double E_ref,
                                 double* E_out) {
  if (!c.ladder) check_vvvv("CCSD", r);
  header("CCSD", c);
  start_timers("CCSD Energy");
  cc_iteration_result out;
  {
    record_stack w;
    add_ccsd_work(w, r, c, false);
    out = open_iteration(
        blocks_of(r, c, true), {"CCSD", true}, c,
        [&] {
          ccsd_residual_u(r, c.Noa, c.Nob, c.Nva, c.Nvb, c.ladder ? 0 : 1);
          ladder_after(r, c);
        },
        E_ref, E_out);
    rec_printf_master(" T1=%12.10lf, T2=%12.10lf\n", std::sqrt(out.tt1), std::sqrt(out.tt2));
    rec_printf_master(" E(CCSD) = %17.10lf, E(corr)=%13.10lf\n",
                      mp_master() && E_out ? *E_out : E_ref + out.E, out.E);
  }
  report_timers("CCSD Energy");
  return out;
}

cc_iteration_result ccd_response_solve_u(const cc_open_names& r, const cc_open_rhs& y,
                                         const cc_open_counts& c) {
  if (!c.ladder) check_vvvv("E1(CCD)", r);
  header("E1(CCD)", c);
  record_stack w;
  add_intermediates(w, r, c, false);
  add_doubles(w, r.Gaa, r.Gbb, r.Gab, c);
  open_settings s{"E1(CCD)", false};
  s.fixed_shift = true;
  s.shift = inner(blocks_of(r, c, false), [](const amp_block& b) { return b.dot(b.T, b.R); }).sum();
  const cc_open_names z = response_names(r, y);
  const open_blocks x = blocks_of(z, c, false);
  for (const amp_block& b : x.b) b.divide(b.T, b.R, 0.0, -1.0);
  return open_iteration(
      x, s, c,
      [&] {
        ccd_response_residual_u(r, c.Noa, c.Nob, c.Nva, c.Nvb, c.ladder ? 0 : 1);
        ladder_after(z, c);
      },
      0.0, nullptr);
}

cc_iteration_result ccsd_response_solve_u(const cc_open_names& r, const cc_open_rhs& y,
                                          const cc_open_counts& c, int start) {
  if (!c.ladder) check_vvvv("E1(CCSD)", r);
  header("E1(CCSD)", c);
  start_timers("CCSD Response");
  cc_iteration_result out;
  {
    record_stack w;
    add_ccsd_work(w, r, c, true);
    const open_blocks t = blocks_of(r, c, true);
    const cc_open_names z = response_names(r, y);
    const open_blocks x = blocks_of(z, c, true);
    if (start) {
      for (const amp_block& b : x.b) b.divide(b.T, b.R, 0.0, -1.0);
    } else {
      const double tt = inner(t, [](const amp_block& b) { return b.dot(b.T, b.T); }).sum();
      const double s = 1 / (1 + tt); // node 0's value is used
      for (std::size_t k = 0; k < x.b.size(); ++k)
        x.b[k].combine(x.b[k].T, t.b[k].T, &s, 0.0, 0, 0, 1);
    }
    open_settings s{"E1(CCSD)", true};
    s.fixed_shift = true;
    s.shift = inner(t, [](const amp_block& b) { return b.dot(b.T, b.R); }).sum();
    out = open_iteration(
        x, s, c,
        [&] {
          ccsd_response_residual_u(r, c.Noa, c.Nob, c.Nva, c.Nvb, c.ladder ? 0 : 1);
          ladder_after(z, c);
        },
        0.0, nullptr);
  }
  report_timers("CCSD Response");
  return out;
}

} // namespace molvane
