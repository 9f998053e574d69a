#include "scf/dhf_scf.h"

#include "chem/basis.h"
#include "linalg/eigen.h"
#include "linalg/jacobi.h"
#include "linalg/matvec.h"
#include "linalg/mult.h"
#include "linalg/ortho.h"
#include "linalg/storage.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"
#include "scf/dhf_fock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_scf = "SCF Equations";
constexpr const char* timer_fock = "Fock Matrix";
constexpr double step_bound = 0.125;
constexpr double smallest_gap = 0.25;
// Energy rises below this are the rounding of the Fock build near convergence.
constexpr double rise_tolerance = 1e-8;

// Re sum conj(x_k) y_k.
double real_dot(const std::vector<cdouble>& x, const cdouble* y, i64 n) {
  return vec_dot_complex_real(x.data(), y, n);
}
double real_dot(const cdouble* x, const cdouble* y, i64 n) {
  return vec_dot_complex_real(x, y, n);
}

// C := beta C + alpha op(A) op(B) with the operands and modes of mat_mult_complex (A dense,
// conjugate-transposed or packed Hermitian; B dense or conjugate-transposed; C dense or packed
// Hermitian), real alpha and beta, on the blocked real multiply, which is several times faster
// than the complex one: the real view of a complex matrix (real and imaginary part of an element
// in two consecutive rows) of op(A) B is the real 2n x 2k matrix [[Re, -Im], [Im, Re]] of op(A),
// interleaved the same way, times the view of op(B).
void product(const cdouble* A, const cdouble* B, cdouble* C, int n, int k, int m,
             storage_mode modeA, storage_mode modeB, storage_mode modeC, double alpha,
             double beta) {
  if (n < 1 || m < 1) return;
  if (k < 1 || alpha == 0.0) {
    vec_scale_complex(C, beta, 0.0, modeC == mode_packed ? packed_size(n) : i64{n} * m);
    return;
  }
  const i64 rows = 2 * i64{n};
  mem_array<double> a(rows * 2 * k);
  for (i64 j = 0; j < k; ++j) {
    double* re = a.data() + 2 * j * rows; // column 2j: Re, Im; column 2j + 1: -Im, Re
    double* im = re + rows;
    for (i64 p = 0; p < n; ++p) {
      const cdouble x = modeA == mode_dense        ? A[j * n + p]
                        : modeA == mode_transposed ? std::conj(A[p * k + j])
                        : p <= j                   ? A[packed_slot(j, p)]
                                                   : std::conj(A[packed_slot(p, j)]);
      re[2 * p] = x.real(), re[2 * p + 1] = x.imag();
      im[2 * p] = -x.imag(), im[2 * p + 1] = x.real();
    }
  }
  mem_array<cdouble> b(modeB == mode_dense ? 0 : i64{k} * m);
  if (modeB != mode_dense)
    for (i64 q = 0; q < m; ++q)
      for (i64 j = 0; j < k; ++j) b[q * k + j] = std::conj(B[j * m + q]);
  const auto* bv = reinterpret_cast<const double*>(modeB == mode_dense ? B : b.data());
  if (modeC != mode_packed) {
    mat_mult_serial(a.data(), bv, reinterpret_cast<double*>(C), 2 * n, 2 * k, m, mode_dense,
                    mode_dense, mode_dense, alpha, beta);
    return;
  }
  mem_array<cdouble> c(i64{n} * m);
  mat_mult_serial(a.data(), bv, reinterpret_cast<double*>(c.data()), 2 * n, 2 * k, m, mode_dense,
                  mode_dense, mode_dense, alpha, 0.0);
  for (i64 q = 0; q < n; ++q) {
    for (i64 p = 0; p <= q; ++p) {
      cdouble& x = C[packed_slot(q, p)];
      x = (beta == 0.0 ? cdouble(0.0) : beta * x) + c[q * n + p];
    }
    C[packed_slot(q, q)].imag(0.0); // a Hermitian result: the rounding of the diagonal's parts
  }
}

// z += (u.g + v.g) u + (u.g) v.
void add_pair(cdouble* z, const cdouble* u, const cdouble* v, const cdouble* g, i64 n) {
  const double ug = real_dot(u, g, n), vg = real_dot(v, g, n);
  vec_axpy_real_complex(z, u, ug + vg, n);
  vec_axpy_real_complex(z, v, ug, n);
}

} // namespace

void dhf_density(const cdouble* C, cdouble* D, int n, int nocc) {
  if (nocc == 0) return vec_fill_complex(D, 0.0, 0.0, packed_size(n));
  product(C, C, D, n, nocc, n, mode_dense, mode_transposed, mode_packed, 1.0, 0.0);
}

void dhf_subspace_canonicalise(const cdouble* F, cdouble* C, double* e, int n, int first, int count,
                               cdouble* rotation) {
  if (count <= 0) return;
  cdouble* sub = C + i64{first} * n;
  mem_array<cdouble> fc(i64{n} * count), fs(packed_size(count)), u(i64{count} * count);
  product(F, sub, fc.data(), n, n, count, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  product(sub, fc.data(), fs.data(), count, n, count, mode_transposed, mode_dense, mode_packed, 1.0,
          0.0);
  eigen_hermitian(fs.data(), u.data(), e + first, count);
  eigen_sort_complex(u.data(), e + first, count, count, 1);
  if (rotation != nullptr) vec_copy_complex(rotation, u.data(), i64{count} * count);
  product(sub, u.data(), fc.data(), n, count, count, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  vec_copy_complex(sub, fc.data(), i64{n} * count);
}

double dhf_negative_energy_bound() {
  const double c = rel_light_speed();
  return -c * c;
}

void dhf_scf_preconditioner(double* A, const double* e, double shift, int n, int nocc) {
  const int nv = n - nocc;
  if (nv <= 0 || nocc <= 0) return;
  const double bound = dhf_negative_energy_bound();
  double m = std::numeric_limits<double>::infinity();
  for (int i = 0; i < nocc; ++i)
    for (int a = 0; a < nv; ++a)
      if (e[nocc + a] >= bound) m = std::min(m, e[nocc + a] - e[i]);
  const double lift = std::max(0.0, shift - m);
  for (int i = 0; i < nocc; ++i)
    for (int a = 0; a < nv; ++a) {
      const double d = e[nocc + a] - e[i];
      A[i64{i} * nv + a] = 1.0 / (e[nocc + a] < bound ? d : d + lift);
    }
}

double dhf_scf_gradient(const cdouble* F, const cdouble* C, cdouble* g, int n, int nocc) {
  const int nv = n - nocc;
  if (nv <= 0 || nocc <= 0) return 0.0;
  mem_array<cdouble> fc(i64{n} * nocc);
  product(F, C, fc.data(), n, n, nocc, mode_packed, mode_dense, mode_dense, 1.0, 0.0);
  product(C + i64{nocc} * n, fc.data(), g, nv, n, nocc, mode_transposed, mode_dense, mode_dense,
          1.0, 0.0);
  return std::sqrt(real_dot(g, g, i64{nv} * nocc));
}

dhf_qn_state::dhf_qn_state(std::int64_t count, int limit)
    : count(count), g(count), g_old(count), z_old(count), step(count), a(count),
      pairs(2 * count * std::max(limit, 1)), room(std::max(limit, 1)) {}

void dhf_qn_state::mask(cdouble* x) const {
  if (skip <= 0 || rows <= 0) return;
  for (i64 k = 0; k < count; k += rows) std::fill_n(x + k, std::min<i64>(skip, rows), 0.0);
}

void dhf_qn_transform(dhf_qn_state& q, const cdouble* Uo, const cdouble* Uv, int nv, int nocc) {
  if (q.count == 0) return;
  mem_array<cdouble> t(q.count);
  auto transform = [&](cdouble* x) {
    product(Uv, x, t.data(), nv, nv, nocc, mode_transposed, mode_dense, mode_dense, 1.0, 0.0);
    product(t.data(), Uo, x, nv, nocc, nocc, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  };
  transform(q.g_old.data());
  transform(q.z_old.data());
  transform(q.step.data());
  for (int k = 0; k < 2 * q.npairs; ++k) {
    transform(&q.pairs[k * q.count]);
    q.mask(&q.pairs[k * q.count]);
  }
}

double dhf_scf_step(dhf_qn_state& q, bool update, double bound) {
  const i64 n = q.count;
  const cdouble* g = q.g.data();
  std::vector<cdouble> z(n);
  for (i64 k = 0; k < n; ++k) z[k] = q.a[k] * g[k];
  for (int k = 0; k < q.npairs; ++k)
    add_pair(z.data(), &q.pairs[2 * k * n], &q.pairs[(2 * k + 1) * n], g, n);
  if (update) {
    for (i64 k = 0; k < n; ++k) {
      q.g_old[k] -= g[k];
      q.z_old[k] -= z[k];
    }
    // The pair is made of the rows the model may update (the left-out rows are zero in y, w and
    // s alike).
    q.mask(q.g_old.data());
    q.mask(q.z_old.data());
    std::vector<cdouble> s(q.step);
    q.mask(s.data());
    const double h = real_dot(s, q.g_old.data(), n);
    const double w = real_dot(q.z_old, q.g_old.data(), n);
    const double l = -1.0 / h, m = l * (1.0 - w / h);
    if (m > 0 && q.npairs < q.room) {
      cdouble* u = &q.pairs[2 * q.npairs * n];
      cdouble* v = &q.pairs[(2 * q.npairs + 1) * n];
      const double r = std::sqrt(m);
      for (i64 k = 0; k < n; ++k) {
        u[k] = r * s[k];
        v[k] = (l / r) * q.z_old[k];
      }
      ++q.npairs;
      add_pair(z.data(), u, v, g, n);
    }
  }
  vec_copy_complex(q.g_old.data(), g, n);
  vec_copy_complex(q.z_old.data(), z.data(), n);
  for (i64 k = 0; k < n; ++k) q.step[k] = -z[k];
  const double length = std::sqrt(real_dot(q.step, q.step.data(), n));
  if (bound < length) {
    vec_scale_complex(q.step.data(), bound / length, 0.0, n);
    return bound;
  }
  return length;
}

void dhf_rotate_vectors(cdouble* C, const cdouble* X, int n, int nocc) {
  const int nv = n - nocc;
  if (nv <= 0 || nocc <= 0) return;
  const i64 no = nocc, vo = i64{nv} * nocc;
  // X^H X = V diag(t^2) V^H; f(X^H X) = V diag(f(t)) V^H for cos t, sin t / t and
  // (cos t - 1) / t^2 = -2 sin^2(t/2) / t^2.
  mem_array<cdouble> m(packed_size(nocc)), v(no * no), cos_o(no * no), sinc_o(no * no),
      g_o(no * no), work(no * no);
  mem_array<double> t2(nocc);
  product(X, X, m.data(), nocc, nv, nocc, mode_transposed, mode_dense, mode_packed, 1.0, 0.0);
  eigen_hermitian(m.data(), v.data(), t2.data(), nocc);
  auto function_of = [&](cdouble* out, auto f) {
    for (int k = 0; k < nocc; ++k) {
      const double t = std::sqrt(std::max(t2[k], 0.0));
      const double fk = f(t);
      for (int r = 0; r < nocc; ++r) work[r + no * k] = v[r + no * k] * fk;
    }
    product(work.data(), v.data(), out, nocc, nocc, nocc, mode_dense, mode_transposed, mode_dense,
            1.0, 0.0);
  };
  function_of(cos_o.data(), [](double t) { return std::cos(t); });
  function_of(sinc_o.data(), [](double t) { return t == 0.0 ? 1.0 : std::sin(t) / t; });
  function_of(g_o.data(), [](double t) {
    if (t == 0.0) return -0.5;
    const double h = std::sin(0.5 * t) / t;
    return -2.0 * h * h;
  });
  cdouble* occ = C;
  cdouble* virt = C + no * n;
  mem_array<cdouble> xs(vo), xg(vo), new_occ(i64{n} * nocc), vz(i64{n} * nocc),
      new_virt(i64{n} * nv);
  product(X, sinc_o.data(), xs.data(), nv, nocc, nocc, mode_dense, mode_dense, mode_dense, 1.0,
          0.0);
  product(X, g_o.data(), xg.data(), nv, nocc, nocc, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  // occupied: C_o cos + C_v X sinc; virtual: C_v + C_v X g X^H - C_o sinc X^H.
  product(occ, cos_o.data(), new_occ.data(), n, nocc, nocc, mode_dense, mode_dense, mode_dense, 1.0,
          0.0);
  product(virt, xs.data(), new_occ.data(), n, nv, nocc, mode_dense, mode_dense, mode_dense, 1.0,
          1.0);
  vec_copy_complex(new_virt.data(), virt, i64{n} * nv);
  product(virt, xg.data(), vz.data(), n, nv, nocc, mode_dense, mode_dense, mode_dense, 1.0, 0.0);
  product(vz.data(), X, new_virt.data(), n, nocc, nv, mode_dense, mode_transposed, mode_dense, 1.0,
          1.0);
  product(occ, sinc_o.data(), vz.data(), n, nocc, nocc, mode_dense, mode_dense, mode_dense, 1.0,
          0.0);
  product(vz.data(), X, new_virt.data(), n, nocc, nv, mode_dense, mode_transposed, mode_dense, -1.0,
          1.0);
  vec_copy_complex(occ, new_occ.data(), i64{n} * nocc);
  vec_copy_complex(virt, new_virt.data(), i64{n} * nv);
}

dhf_scf_result dhf_scf_iterate(const dhf_scf_settings& s, const cdouble* S, const cdouble* H,
                               cdouble* C, double* e, cdouble* D, cdouble* F,
                               const dhf_fock_build& two_electron) {
  const bool master = mp_master();
  const int n = s.n, nocc = s.nocc, nv = n - nocc;
  if (master) std::printf("\n HF: No=%d N=%d\n", nocc, n);
  dhf_qn_state q(master ? i64{nv} * nocc : 0, master ? s.limit : 0);
  mem_array<cdouble> g(master ? packed_size(n) : 0);
  if (master) orthonormalize_metric_complex(S, C, n);

  dhf_scf_result result;
  int last = s.limit <= 1 ? 1 : 0;
  // Negative-energy spinors among the virtual ones: every pass canonicalises, the pairs leave
  // their rows out (the energy is a maximum along those rotations).
  bool every_pass = false;
  mem_array<cdouble> uo(master ? i64{nocc} * nocc : 0), uv(master ? i64{nv} * nv : 0);
  double bound = std::numeric_limits<double>::infinity(), previous = 0.0, taken = 0.0;
  for (int it = 0; it < s.limit; ++it) {
    if (master) dhf_density(C, D, n, nocc);
    two_electron(C, D, g.data());
    if (master) {
      const double e1 = mat_trace_product_complex(H, D, n);
      const double e2 = mat_trace_product_complex(g.data(), D, n);
      result.energy = s.enuc + e1 + 0.5 * e2;
      for (i64 k = 0; k < packed_size(n); ++k) F[k] = g[k] + H[k];
      if (it == 0 || last != 0 || every_pass) {
        dhf_subspace_canonicalise(F, C, e, n, 0, nocc, uo.data());
        dhf_subspace_canonicalise(F, C, e, n, nocc, nv, uv.data());
        dhf_scf_preconditioner(q.a.data(), e, smallest_gap, n, nocc);
        if (every_pass && last == 0) {
          // The pairs follow the spinors into the new canonical frame.
          dhf_qn_transform(q, uo.data(), uv.data(), nv, nocc);
        } else {
          q.npairs = 0;
        }
        every_pass = nv > 0 && e[nocc] < dhf_negative_energy_bound();
        q.rows = nv, q.skip = 0;
        while (every_pass && q.skip < nv && e[nocc + q.skip] < dhf_negative_energy_bound())
          ++q.skip;
      }
      // With negative-energy spinors the step is not bounded while the energy falls (every pass
      // starts from canonical spinors, so that the diagonal model holds across the large steps
      // of the bare-nucleus start); a rise halves the last step and drops the pairs.
      if (every_pass && it > 0) {
        if (result.energy > previous + rise_tolerance) {
          bound = 0.5 * taken;
          q.npairs = 0;
        } else {
          bound = 2.0 * bound;
        }
      }
      previous = result.energy;
      result.gradient = dhf_scf_gradient(F, C, q.g.data(), n, nocc);
      const double x = dhf_scf_step(q, it != 0 && q.count > 0, every_pass ? bound : step_bound);
      taken = x;
      std::printf(" it=%2d: E=%20.12lf g=%10.8lf x=%10.8lf\n", it, result.energy, result.gradient,
                  x);
      std::fflush(stdout);
    }
    if (last != 0) break;
    if (master) {
      dhf_rotate_vectors(C, q.step.data(), n, nocc);
      if (it + 2 == s.limit) last = 1;
      if (result.gradient <= s.convergence) {
        last = 1;
        result.converged = true;
        std::printf(" converged!\n");
      }
    }
    mp(&last, 1, mp_int, 0, 'b');
  }
  if (master && !result.converged) std::printf(" no convergence!\n");
  return result;
}

dhf_scf_result dhf_scf(const dhf_scf_settings& s, std::string_view integrals, const cdouble* S,
                       const cdouble* H, cdouble* C, double* e, cdouble* D, cdouble* F) {
  timer(timer_scf, '0');
  timer(timer_scf, '-');
  timer(timer_fock, '0');
  const dhf_scf_result result =
      dhf_scf_iterate(s, S, H, C, e, D, F, [&](const cdouble*, const cdouble* Dm, cdouble* G) {
        timer(timer_fock, '-');
        dhf_two_electron_matrix(integrals, Dm, G, s.n);
        timer(timer_fock, '+');
      });
  timer(timer_scf, '+');
  timer(timer_fock, 'r');
  timer(timer_scf, 'r');
  return result;
}

} // namespace molvane
