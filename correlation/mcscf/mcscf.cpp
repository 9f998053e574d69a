#include "correlation/mcscf/mcscf.h"

#include "correlation/mcscf/mcscf_integrals.h"

#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_solve.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_fock.h"
#include "integrals/two_electron/sint_transform.h"
#include "linalg/eigen.h"
#include "linalg/print.h"
#include "linalg/solve.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/scf_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;
using vec = std::vector<double>;

constexpr std::string_view t_transform = "Integral Transformation";
constexpr std::string_view t_ci = "Configuration Interaction";
constexpr std::string_view t_mcscf = "MCSCF Calculation";
constexpr std::string_view r_first = "Rnnno";
constexpr std::string_view r_full = "Rnono";

i64 pair(i64 p, i64 q) {
  return p >= q ? packed_slot(p, q) : packed_slot(q, p);
}

vec read(std::string_view name, i64 offset, i64 count) {
  vec v(static_cast<std::size_t>(count));
  if (count > 0) dic_read(name, 8 * offset, v.data(), 8 * count);
  return v;
}

void write(std::string_view name, i64 offset, const vec& v) {
  if (!v.empty()) dic_write(name, 8 * offset, v.data(), 8 * static_cast<i64>(v.size()));
}

// Dense n x n from packed.
vec unpack(const vec& p, int n) {
  vec d(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) d[i * n + j] = d[j * n + i] = p[packed_slot(i, j)];
  return d;
}

// Packed lower triangle of a dense symmetric n x n.
vec pack(const vec& d, int n) {
  vec p(static_cast<std::size_t>(packed_size(n)));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p[packed_slot(i, j)] = d[i * n + j];
  return p;
}

// out (n x k, column-major) = A (n x n dense symmetric) B (n x k).
vec times(const vec& A, const double* B, int n, int k) {
  vec out(static_cast<std::size_t>(n) * k);
  for (int c = 0; c < k; ++c)
    for (int l = 0; l < n; ++l) {
      const double b = B[c * n + l];
      if (b == 0) continue;
      for (int m = 0; m < n; ++m) out[c * n + m] += A[l * n + m] * b;
    }
  return out;
}

// X^T Y for columns x of X and y of Y (n rows each): element (x, y) at y kx + x.
vec inner(const double* X, int kx, const double* Y, int ky, int n) {
  vec out(static_cast<std::size_t>(kx) * ky);
  for (int y = 0; y < ky; ++y)
    for (int x = 0; x < kx; ++x) {
      double s = 0;
      for (int m = 0; m < n; ++m) s += X[x * n + m] * Y[y * n + m];
      out[y * kx + x] = s;
    }
  return out;
}

// Packed n x n of C D C^T for the k columns of C and a packed k x k D, scaled.
vec sandwich(const double* C, const vec& D, int n, int k, double scale) {
  vec out(static_cast<std::size_t>(packed_size(n)));
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b) {
      const double d = scale * D[pair(a, b)];
      if (d == 0) continue;
      for (int m = 0; m < n; ++m)
        for (int l = 0; l <= m; ++l) out[packed_slot(m, l)] += C[a * n + m] * d * C[b * n + l];
    }
  return out;
}

double packed_trace_product(const vec& A, const vec& B, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      s += (i == j ? 1.0 : 2.0) * A[packed_slot(i, j)] * B[packed_slot(i, j)];
  return s;
}

struct dims {
  int n, nc, no, nv, na, nb;
  i64 nrot, m2, m4;
  bool complete; // the CI spans the whole active space
};

} // namespace

void mcscf_core_fock(std::string_view active, const mcscf_records& r, double* energy,
                     const mcscf_orbital_block& d) {
  const int n = d.n;
  const i64 nn = packed_size(n);
  vec C;
  if (mp_master()) {
    C = read(r.orbitals, 0, i64{n} * n);
    vec dc(static_cast<std::size_t>(packed_size(d.first)));
    for (int c = 0; c < d.first; ++c) dc[packed_slot(c, c)] = 1;
    write("mc.Dc", 0, sandwich(C.data(), dc, n, d.first, 1.0));
  }
  sint_jk_separate("mc.Fc", "mc.Fc", "mc.Dc", r.integrals, n);
  if (!mp_master()) return;
  const vec g = read("mc.Fc", 0, nn), h = read(r.one_electron, 0, nn), dc = read("mc.Dc", 0, nn);
  *energy += packed_trace_product(g, dc, n) + 2 * packed_trace_product(h, dc, n);
  vec fc(static_cast<std::size_t>(nn));
  for (i64 k = 0; k < nn; ++k) fc[k] = g[k] + h[k];
  write("mc.Fc", 0, fc);
  const vec fca = times(unpack(fc, n), C.data() + i64{n} * d.first, n, d.count);
  const vec act = inner(C.data() + i64{n} * d.first, d.count, fca.data(), d.count, n);
  write(active, 0, pack(act, d.count));
}

void mcscf_transform_third(mcscf_block_rows& rows, const mcscf_records& r,
                           const mcscf_orbital_block& d) {
  const int n = d.n, no = d.count;
  sint_transform_nnnj(r_first, r.integrals, r.orbitals, n, d.first, no);
  sint_transform_second(r_full, {}, r_first, r.orbitals, n, d.first, no);
  vec cact(static_cast<std::size_t>(n) * no);
  if (mp_master()) cact = read(r.orbitals, i64{n} * d.first, i64{n} * no);
  mp_bcast(cact.data(), static_cast<i64>(cact.size()));
  rows.index.clear();
  for (int j = mp_node(); j < no; j += mp_nodes()) rows.index.push_back(j);
  const i64 block = i64{n} * n * no, xs = i64{n} * no * no;
  rows.x.assign(static_cast<std::size_t>(xs * static_cast<i64>(rows.index.size())), 0.0);
  for (std::size_t u = 0; u < rows.index.size(); ++u) {
    const vec full = read(r_full, static_cast<i64>(u) * block, block);
    double* x = rows.x.data() + static_cast<i64>(u) * xs;
    for (int o = 0; o < no; ++o) {
      const double* b = full.data() + i64{o} * n * n;
      for (int w = 0; w < no; ++w) {
        double* xo = x + (i64{o} * no + w) * n;
        for (int l = 0; l < n; ++l) {
          const double c = cact[i64{w} * n + l];
          for (int m = 0; m < n; ++m) xo[m] += c * b[i64{l} * n + m];
        }
      }
    }
  }
}

void mcscf_pack_active_integrals(std::string_view out, const mcscf_block_rows& rows,
                                 const mcscf_records& r, const mcscf_orbital_block& d) {
  const int n = d.n, no = d.count;
  const i64 m4 = packed_size(packed_size(no));
  vec cact(static_cast<std::size_t>(n) * no);
  if (mp_master()) cact = read(r.orbitals, i64{n} * d.first, i64{n} * no);
  mp_bcast(cact.data(), static_cast<i64>(cact.size()));
  const i64 xs = i64{n} * no * no;
  vec packed(static_cast<std::size_t>(m4));
  for (std::size_t u = 0; u < rows.index.size(); ++u) {
    const int j = rows.index[u];
    const double* x = rows.x.data() + static_cast<i64>(u) * xs;
    for (int v = 0; v < no; ++v)
      for (int o = 0; o <= v; ++o)
        for (int w = 0; w <= j; ++w) {
          // (v o|w j): every packed element once, from the slot of its larger second index.
          const i64 left = pair(v, o), right = pair(w, j);
          if (right > left) continue;
          double s = 0;
          const double* xo = x + (i64{o} * no + w) * n;
          for (int m = 0; m < n; ++m) s += cact[i64{v} * n + m] * xo[m];
          packed[pair(left, right)] = s;
        }
  }
  mp_sum(packed.data(), m4);
  if (mp_master()) write(out, 0, packed);
}

void mcscf_release_transform() {
  if (dic_exists(r_full)) dic_free(r_full);
  if (dic_exists(r_first)) dic_free(r_first);
}

namespace {

// Collective: the two-electron part of the active generalised Fock columns,
// sum_{o, w, j} (mu o|w j) P(t o, w j), into node 0's `g2` (N x No).
vec mcscf_gfock_two_electron(const mcscf_block_rows& rows, const vec& pw, const dims& d) {
  const int n = d.n, no = d.no;
  const i64 xs = i64{n} * no * no;
  vec g2(static_cast<std::size_t>(n) * no);
  for (std::size_t u = 0; u < rows.index.size(); ++u) {
    const int j = rows.index[u];
    const double* x = rows.x.data() + static_cast<i64>(u) * xs;
    for (int t = 0; t < no; ++t)
      for (int o = 0; o < no; ++o)
        for (int w = 0; w < no; ++w) {
          const double p = pw[pair(pair(t, o), pair(w, j))];
          if (p == 0) continue;
          const double* xo = x + (i64{o} * no + w) * n;
          for (int m = 0; m < n; ++m) g2[i64{t} * n + m] += p * xo[m];
        }
  }
  mp_sum(g2.data(), static_cast<i64>(g2.size()));
  return g2;
}

// Eigenvectors of the block C_k^T F C_k (ascending) rotating the k columns at C, eigenvalues
// into e.
void canonicalize(double* C, const vec& F, int n, int k, double* e) {
  if (k == 0) return;
  const vec fc = times(F, C, n, k);
  const vec blk = inner(C, k, fc.data(), k, n);
  vec p = pack(blk, k), V(static_cast<std::size_t>(k) * k);
  eigen_serial(p.data(), V.data(), e, k);
  vec out(static_cast<std::size_t>(n) * k);
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b)
      for (int m = 0; m < n; ++m) out[i64{a} * n + m] += C[i64{b} * n + m] * V[i64{a} * k + b];
  std::copy(out.begin(), out.end(), C);
}

int active_group(int t, const dims& d) {
  return t < d.nb ? 0 : t < d.na ? 1 : 2;
}

// Node 0: the gradient from the total Fock operator F (packed AO) and the active columns G
// (N x No); in the first pass the core and virtual orbitals are made canonical, the orbital
// energies written and the preconditioner formed. Returns g = max |g_x| (node 0).
double mcscf_orbital_gradient(vec& gradient, vec& precondition, vec& C, vec& gcore,
                              const vec& fpacked, const vec& gact, const vec& occupation,
                              const mcscf_records& r, const dims& d, bool first) {
  const int n = d.n, nc = d.nc, no = d.no, nv = d.nv;
  const vec F = unpack(fpacked, n);
  double* cc = C.data();
  double* ca = C.data() + i64{n} * nc;
  double* cv = C.data() + i64{n} * (nc + no);
  vec e(static_cast<std::size_t>(n));
  if (first) {
    canonicalize(cc, F, n, nc, e.data());
    canonicalize(cv, F, n, nv, e.data() + nc + no);
    const vec at = inner(ca, no, gact.data(), no, n);
    for (int t = 0; t < no; ++t) e[nc + t] = at[i64{t} * no + t];
    write(r.orbitals, 0, C);
    write(r.orbital_energies, 0, e);
  }
  gcore = times(F, cc, n, nc);
  const vec a_fc = inner(ca, no, gcore.data(), nc, n); // C_t^T F C_c
  const vec c_ga = inner(cc, nc, gact.data(), no, n);  // C_c^T G_t at t nc + c
  const vec a_ga = inner(ca, no, gact.data(), no, n);  // C_u^T G_t at t no + u
  const vec v_fc = inner(cv, nv, gcore.data(), nc, n); // C_a^T F C_c at c nv + a
  const vec v_ga = inner(cv, nv, gact.data(), no, n);  // C_a^T G_t at t nv + a
  gradient.assign(static_cast<std::size_t>(d.nrot), 0.0);
  i64 x = 0;
  for (int c = 0; c < nc; ++c)
    for (int t = 0; t < no; ++t) gradient[x++] = a_fc[i64{c} * no + t] - c_ga[i64{t} * nc + c];
  // Within a complete active space the energy does not change under active-active rotations:
  // their gradient is only what the CI leaves unconverged, and steps along it would wander.
  for (int t = 0; t < no; ++t)
    for (int u = 0; u <= t; ++u, ++x)
      if (!d.complete && active_group(t, d) != active_group(u, d))
        gradient[x] = a_ga[i64{t} * no + u] - a_ga[i64{u} * no + t];
  for (int c = 0; c < nc; ++c)
    for (int a = 0; a < nv; ++a) gradient[x++] = v_fc[i64{c} * nv + a];
  for (int t = 0; t < no; ++t)
    for (int a = 0; a < nv; ++a) gradient[x++] = v_ga[i64{t} * nv + a];
  double g = 0;
  for (double v : gradient) g = std::max(g, std::fabs(v));
  if (first) {
    // The diagonal of the orbital Hessian without its two-electron part, in the units of the
    // gradient: with f the diagonal of F, n_t the active occupations (diagonal of Dw) and e_t
    // the diagonal of C_act^T G_act, f_t - f_c - e_t + n_t f_c / 2 (active-core),
    // n_t f_u / 2 + n_u f_t / 2 - e_t - e_u (active-active), f_a - f_c (virtual-core) and
    // n_t f_a / 2 - e_t (virtual-active). Plain orbital-energy gaps would damp the steps of
    // weakly occupied active orbitals towards the virtual space by their occupation (78 passes
    // in place of 22 for water CAS(8,6)/cc-pVDZ). Each denominator is kept at least 0.05, so
    // redundant and near-redundant pairs take bounded steps; the active-core ones at least
    // 0.25: for a nearly doubly occupied active orbital the one-electron part vanishes while
    // the two-electron part of the curvature does not, and a smaller denominator overshoots,
    // so that components the symmetry forbids, seeded by rounding, grew about fourfold per
    // pass (and the path depended on the order of the sums, that is on the process count).
    constexpr double least = 0.05, least_core = 0.25;
    const vec fa = times(F, ca, n, no);
    const vec faa = inner(ca, no, fa.data(), no, n);
    const auto fc = [&](int c) { return e[c]; };
    const auto ft = [&](int t) { return faa[i64{t} * no + t]; };
    const auto et = [&](int t) { return e[nc + t]; };
    const auto nt = [&](int t) { return 0.5 * occupation[pair(t, t)]; };
    const auto fv = [&](int a) { return e[nc + no + a]; };
    precondition.assign(static_cast<std::size_t>(d.nrot), 0.0);
    x = 0;
    const auto put = [&](double gap, double floor) {
      precondition[x++] = 1.0 / std::max(gap, floor);
    };
    for (int c = 0; c < nc; ++c)
      for (int t = 0; t < no; ++t) put(ft(t) - fc(c) - et(t) + nt(t) * fc(c), least_core);
    for (int t = 0; t < no; ++t)
      for (int u = 0; u <= t; ++u) put(nt(t) * ft(u) + nt(u) * ft(t) - et(t) - et(u), least);
    for (int c = 0; c < nc; ++c)
      for (int a = 0; a < nv; ++a) put(fv(a) - fc(c), least);
    for (int t = 0; t < no; ++t)
      for (int a = 0; a < nv; ++a) put(nt(t) * fv(a) - et(t), least);
  }
  return g;
}

// Node 0: the active orbitals turned into natural orbitals of Dw (per reference group when the
// CI is truncated), occupations printed after " o:".
void mcscf_natural_orbitals(const mcscf_records& r, const vec& dw, const dims& d) {
  const int n = d.n, no = d.no;
  vec C = read(r.orbitals, i64{n} * d.nc, i64{n} * no);
  std::vector<int> bounds = {0, no};
  if (!d.complete) bounds = {0, d.nb, d.na, no};
  vec occupation(static_cast<std::size_t>(no)), out(C.size());
  for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
    const int lo = bounds[g], k = bounds[g + 1] - lo;
    if (k == 0) continue;
    vec p(static_cast<std::size_t>(packed_size(k))), V(static_cast<std::size_t>(k) * k);
    for (int a = 0; a < k; ++a)
      for (int b = 0; b <= a; ++b) p[packed_slot(a, b)] = -dw[pair(lo + a, lo + b)];
    eigen_serial(p.data(), V.data(), occupation.data() + lo, k);
    for (int a = 0; a < k; ++a) {
      occupation[lo + a] = -occupation[lo + a];
      for (int b = 0; b < k; ++b)
        for (int m = 0; m < n; ++m)
          out[i64{lo + a} * n + m] += C[i64{lo + b} * n + m] * V[i64{a} * k + b];
    }
  }
  std::printf(" o:\n");
  print_matrix(occupation.data(), no, 1);
  std::fflush(stdout);
  write(r.orbitals, i64{n} * d.nc, out);
}

// Node 0: D = 2 Dc + C_act Dw C_act^T, Da, Db likewise with the spin densities, and
// W = 2 C_occ L C_occ^T with L = -C_occ^T G_occ (symmetrised).
void mcscf_ao_densities(const mcscf_records& r, const vec& gno, const dims& d) {
  const int n = d.n, no = d.no, nocc = d.nc + d.no;
  const i64 nn = packed_size(n);
  const vec C = read(r.orbitals, 0, i64{n} * n);
  const vec dc = read("mc.Dc", 0, nn);
  const double* ca = C.data() + i64{n} * d.nc;
  const vec da = sandwich(ca, read("ci.Daw", 0, d.m2), n, no, 1.0);
  const vec db = sandwich(ca, read("ci.Dbw", 0, d.m2), n, no, 1.0);
  vec D(static_cast<std::size_t>(nn)), Da(D), Db(D);
  for (i64 k = 0; k < nn; ++k) {
    Da[k] = dc[k] + da[k];
    Db[k] = dc[k] + db[k];
    D[k] = Da[k] + Db[k];
  }
  write(r.d, 0, D);
  vec half(D);
  for (double& x : half) x *= 0.5;
  write("mc.Do", 0, half);
  write(r.da, 0, Da);
  write(r.db, 0, Db);
  const vec L = inner(C.data(), nocc, gno.data(), nocc, n);
  vec l(static_cast<std::size_t>(packed_size(nocc)));
  for (int p = 0; p < nocc; ++p)
    for (int q = 0; q <= p; ++q)
      l[packed_slot(p, q)] = -0.5 * (L[i64{q} * nocc + p] + L[i64{p} * nocc + q]);
  write(r.w, 0, sandwich(C.data(), l, n, nocc, 2.0));
}

} // namespace

void mcscf_gradient_density(std::string_view integrals, std::string_view orbitals,
                            std::string_view core_density, std::string_view half_density,
                            std::string_view pair_density, int n, int nc, int no) {
  sint_fill_reference_density(integrals, core_density, half_density, n);
  // The active part in the first-quarter layout of this node's slots k,
  // y_k(mu nu, lambda) = sum_{v w j} C_mu v C_nu w C_lambda j P[(k j), (v w)], added into the
  // record by the back-transformation.
  const i64 np = packed_size(n), m4 = packed_size(packed_size(no));
  vec cact(static_cast<std::size_t>(n) * no), pw(static_cast<std::size_t>(m4));
  if (mp_master()) {
    cact = read(orbitals, i64{n} * nc, i64{n} * no);
    pw = read(pair_density, 0, m4);
  }
  mp_bcast(cact.data(), static_cast<i64>(cact.size()));
  mp_bcast(pw.data(), m4);
  std::vector<int> slots;
  for (int k = mp_node(); k < no; k += mp_nodes()) slots.push_back(k);
  vec y(static_cast<std::size_t>(np * n) * slots.size());
  for (std::size_t u = 0; u < slots.size(); ++u) {
    const int k = slots[u];
    // a(mu, w, j) = sum_v C_mu v P[(k j), (v w)], then b(mu nu, j) = sum_w a(mu, w, j) C_nu w.
    vec a(static_cast<std::size_t>(n) * no * no), b(static_cast<std::size_t>(np) * no);
    for (int j = 0; j < no; ++j)
      for (int w = 0; w < no; ++w)
        for (int v = 0; v < no; ++v) {
          const double p = pw[pair(pair(k, j), pair(v, w))];
          if (p == 0) continue;
          double* aj = a.data() + (i64{j} * no + w) * n;
          for (int m = 0; m < n; ++m) aj[m] += cact[i64{v} * n + m] * p;
        }
    for (int j = 0; j < no; ++j)
      for (int w = 0; w < no; ++w) {
        const double* aj = a.data() + (i64{j} * no + w) * n;
        double* bj = b.data() + i64{j} * np;
        for (int m = 0; m < n; ++m)
          for (int l = 0; l <= m; ++l) bj[packed_slot(m, l)] += aj[m] * cact[i64{w} * n + l];
      }
    double* yk = y.data() + static_cast<i64>(u) * np * n;
    for (int lam = 0; lam < n; ++lam)
      for (int j = 0; j < no; ++j) {
        const double c = cact[i64{j} * n + lam];
        const double* bj = b.data() + i64{j} * np;
        for (i64 q = 0; q < np; ++q) yk[i64{lam} * np + q] += c * bj[q];
      }
  }
  dic_write(r_first, 0, y.data(), 8 * static_cast<i64>(y.size()));
  sint_backtransform_density(r_first, integrals, orbitals, n, nc, no);
}

void mc_rotate_orbitals(std::string_view angles, std::string_view orbitals, int n, int nc, int no,
                        int flag) {
  const int nv = n - nc - no;
  const i64 m2 = flag == 0 ? packed_size(no) : 0;
  const i64 count = i64{no} * nc + m2 + i64{nv} * nc + i64{nv} * no;
  vec C(static_cast<std::size_t>(n) * n), x(static_cast<std::size_t>(count));
  if (mp_master()) {
    C = read(orbitals, 0, i64{n} * n);
    x = read(angles, 0, count);
  }
  double* cc = C.data();
  double* ca = C.data() + i64{n} * nc;
  double* cv = C.data() + i64{n} * (nc + no);
  double* a = x.data();
  // An empty block is skipped: its columns would start where the next block's do, and
  // rotate_by_angles would take the two sets for one (a rotation within the active space).
  if (no > 0 && nc > 0) rotate_by_angles(ca, cc, a, n, no, nc);
  a += i64{no} * nc;
  if (flag == 0) {
    if (no > 1) rotate_by_angles(ca, ca, a, n, no, no);
    a += m2;
  }
  if (nv > 0 && nc > 0) rotate_by_angles(cv, cc, a, n, nv, nc);
  a += i64{nv} * nc;
  if (nv > 0 && no > 0) rotate_by_angles(cv, ca, a, n, nv, no);
  if (mp_master()) write(orbitals, 0, C);
}

double mcscf_correlated_operators(std::string_view hm, std::string_view rmm, const mcscf_records& r,
                                  double nuclear, int n, int nc) {
  const int m = n - nc;
  const mcscf_orbital_block b{n, nc, m};
  const i64 m2 = packed_size(m), nn = packed_size(n);
  if (mp_master()) {
    dic_alloc(hm, 8 * m2);
    dic_alloc(rmm, 8 * packed_size(m2));
    dic_alloc("mc.Dc", 8 * nn);
    dic_alloc("mc.Fc", 8 * nn);
  }
  double e_core = nuclear;
  mcscf_core_fock(hm, r, &e_core, b);
  mcscf_block_rows rows;
  mcscf_transform_third(rows, r, b);
  mcscf_pack_active_integrals(rmm, rows, r, b);
  mcscf_release_transform();
  if (mp_master()) {
    dic_free("mc.Fc");
    dic_free("mc.Dc");
  }
  mp_bcast(&e_core, 1);
  return e_core;
}

mcscf_result mcscf_run(const mcscf_records& r, double nuclear, std::span<double> energies,
                       std::span<const double> weights, const mcscf_space& s, int states,
                       double convergence, int iterations, bool density) {
  dims d{s.n, s.nc, s.no, s.n - s.nc - s.no, s.na, s.nb, 0, 0, 0, false};
  d.complete = s.level >= std::min(d.na, d.no - d.na) + std::min(d.nb, d.no - d.nb);
  d.m2 = packed_size(d.no);
  d.m4 = packed_size(d.m2);
  d.nrot = i64{d.no + d.nv} * d.nc + i64{d.nv} * d.no + d.m2;
  const int n = d.n, nc = d.nc, no = d.no;
  const i64 nn = packed_size(n);
  const detci_layout layout = count_strings_by_level(d.na, d.nb, no, s.level);
  const char* work[] = {"ci.T",  "ci.Dw",  "ci.Pw",  "ci.D",  "ci.P",  "ci.H",
                        "ci.R",  "ci.Daw", "ci.Dbw", "ci.Da", "ci.Db", "mc.Fc",
                        "mc.Fo", "mc.Dc",  "mc.Do",  "mc.G",  "mc.Z",  "mc.X"};
  const i64 sizes[] = {states * layout.nk,
                       d.m2,
                       d.m4,
                       states * d.m2,
                       states * d.m4,
                       d.m2,
                       d.m4,
                       d.m2,
                       d.m2,
                       states * d.m2,
                       states * d.m2,
                       nn,
                       nn,
                       nn,
                       nn,
                       3 * d.nrot,
                       (2 * i64{iterations} + 1) * d.nrot,
                       d.nrot};
  if (mp_master()) {
    std::printf("\n MCSCF Calculation:\n Nc = %3d, No = %2d, Na = %2d, Nb = %2d, Nv = %3d, NT=%d\n",
                nc, no, d.na, d.nb, d.nv, static_cast<int>(layout.nk));
    std::fflush(stdout);
    for (int k = 0; k < 18; ++k) dic_alloc(work[k], 8 * sizes[k]);
  }
  for (std::string_view t : {t_transform, t_ci, t_mcscf}) timer(t, '0');
  timer(t_mcscf, '-');
  scf_orthonormalize(r.overlap, r.orbitals, n);

  const detci_records ci{"ci.H", "ci.R",   "ci.T",   "ci.Da", "ci.Db", "ci.D",
                         "ci.P", "ci.Daw", "ci.Dbw", "ci.Dw", "ci.Pw"};
  const detci_space space{d.na, d.nb, no, s.level};
  const mcscf_orbital_block block{n, nc, no};
  mcscf_block_rows rows;
  vec gno, gradient, precondition;
  int pairs = 0, i = 0;
  bool done = false, converged = false;
  double g = 0, e_previous = 0, e_mcscf = 0;
  while (i < iterations) {
    const bool final_pass = done;
    double e_core = nuclear;
    timer(t_transform, '-');
    mcscf_core_fock("ci.H", r, &e_core, block);
    mcscf_transform_third(rows, r, block);
    mcscf_pack_active_integrals("ci.R", rows, r, block);
    timer(t_transform, '+');

    timer(t_ci, '-');
    const double threshold = i == 0 ? 0.1 * convergence : std::max(0.1 * convergence, 0.01 * g);
    detci_solve(ci, e_core, energies, weights, space, states, i > 0 && !final_pass, threshold,
                i == 0 || final_pass);
    timer(t_ci, '+');

    timer(t_transform, '-');
    vec dw(static_cast<std::size_t>(d.m2)), pw(static_cast<std::size_t>(d.m4));
    if (mp_master()) {
      dw = read("ci.Dw", 0, d.m2);
      pw = read("ci.Pw", 0, d.m4);
    }
    mp_bcast(dw.data(), d.m2);
    mp_bcast(pw.data(), d.m4);
    const vec g2 = mcscf_gfock_two_electron(rows, pw, d);
    // The active Fock operator: G(Da/2) = J(Da) - K(Da)/2 for the active AO density Da.
    vec C;
    if (mp_master()) {
      C = read(r.orbitals, 0, i64{n} * n);
      write("mc.Do", 0, sandwich(C.data() + i64{n} * nc, dw, n, no, 0.5));
    }
    sint_jk_separate("mc.Fo", "mc.Fo", "mc.Do", r.integrals, n);
    timer(t_transform, '+');

    if (mp_master()) {
      const vec fc = read("mc.Fc", 0, nn);
      vec f = read("mc.Fo", 0, nn);
      for (i64 k = 0; k < nn; ++k) f[k] += fc[k];
      write("mc.Fo", 0, f);
      // Active columns: 1/2 Fc C_act Dw + the two-electron part.
      const vec fca = times(unpack(fc, n), C.data() + i64{n} * nc, n, no);
      vec gact = g2;
      for (int t = 0; t < no; ++t)
        for (int u = 0; u < no; ++u) {
          const double w = 0.5 * dw[pair(u, t)];
          for (int m = 0; m < n; ++m) gact[i64{t} * n + m] += w * fca[i64{u} * n + m];
        }
      vec gcore;
      g = mcscf_orbital_gradient(gradient, precondition, C, gcore, f, gact, dw, r, d, i == 0);
      gno.assign(static_cast<std::size_t>(n) * n, 0.0);
      std::copy(gcore.begin(), gcore.end(), gno.begin());
      std::copy(gact.begin(), gact.end(), gno.begin() + i64{n} * nc);
      write("mc.G", 0, gradient);
      if (i == 0) write("mc.Z", 0, precondition);
      e_mcscf = 0;
      for (int k = 0; k < states; ++k) e_mcscf += weights[k] * energies[k];
      const double time = timer(t_mcscf, 't');
      std::printf("\n ITERATION %2d: E = %18.10lf (%13.10lf), g = %10.8lf, time = %6.1lf\n", i,
                  e_mcscf, i == 0 ? 0.0 : e_mcscf - e_previous, g, time);
      std::fflush(stdout);
      e_previous = e_mcscf;
    } else {
      timer(t_mcscf, 't');
    }
    mp_bcast(&g, 1);
    if (final_pass) break;
    if (g < convergence || i == iterations - 2) {
      done = true;
      converged = g < convergence;
      ++i;
      if (i >= iterations) break;
      if (mp_master()) mcscf_natural_orbitals(r, dw, d);
      continue;
    }
    // The last permitted pass takes no step: the orbitals stay those of the densities.
    if (i == iterations - 1) break;
    if (mp_master()) {
      double largest = 0.25;
      scf_bfgs_step("mc.X", "mc.G", "mc.Z", largest, pairs, d.nrot, i > 0);
    }
    mc_rotate_orbitals("mc.X", r.orbitals, n, nc, no, 0);
    ++i;
  }
  if (!converged && mp_master()) {
    std::printf("\n MCSCF not converged in %d passes: g = %10.8lf\n", iterations, g);
    std::fflush(stdout);
  }

  timer(t_transform, '-');
  if (mp_master()) mcscf_ao_densities(r, gno, d);
  if (density)
    mcscf_gradient_density(r.integrals, r.orbitals, "mc.Dc", "mc.Do", "ci.Pw", n, nc, no);
  timer(t_transform, '+');
  timer(t_mcscf, '+');
  for (std::string_view t : {t_transform, t_ci, t_mcscf}) timer(t, 'r');
  mcscf_release_transform();
  if (mp_master())
    for (int k = 17; k >= 0; --k) dic_free(work[k]);
  return {e_mcscf, g, converged};
}

} // namespace molvane
