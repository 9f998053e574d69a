/*
 * Differentiates the pair fit by atom positions and contracts the result with stored weights to
 * give a nuclear gradient. fit2c_pair_fit_gradient replays the index record of the fit, reads the
 * weights in the order the coefficients were written, and calls fit2c_pair_coefficients_grad for
 * every pair of different atoms. That routine collects values and three derivative planes of D, V,
 * s and q, then applies the product rule in fit2c_constrained_solve_grad. All planes mean motion
 * of atom j, and atom i receives the opposite sign. The check routines at the end compare the
 * analytic planes with central differences.
 */
#include "integrals/two_electron/fit2c_pair_fit_grad.h"

#include "integrals/kernels/kern_fit_blocks.h"
#include "integrals/kernels/kern_ri3c.h"
#include "integrals/kernels/pair_fill.h"
#include "integrals/kernels/pair_lists.h"
#include "integrals/one_electron/int1e_kernels.h"
#include "integrals/two_electron/fit2c_pair_fit.h"
#include "integrals/two_electron/fit_metric.h"
#include "integrals/two_electron/fit_metric_records.h"
#include "integrals/two_electron/ri3c_groups.h"
#include "linalg/mult.h"
#include "linalg/print.h"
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

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_name = "Two-Center Fit Gradient";
// The error of a central difference falls with the square of the step, while the rounding error
// grows as the step shrinks; this value balances the two.
constexpr double check_step = 1e-4;

void refuse_second_set(int four) {
  if (four != 0)
    mp_fatal("\n The gradient of the pair-atomic two-centre fit is not available for a basis with "
             "a second coefficient set (Hamiltonian code %d)\n",
             four);
}

// C (n x m) = alpha A B + beta C, all dense column-major.
void mult(const double* A, const double* B, double* C, int n, int k, int m, double alpha,
          double beta, storage_mode modeA = mode_dense) {
  // With mode_transposed A is stored k x n, so the u x r array D gives D^T g when called with n =
  // r and k = u.
  mat_mult_serial(A, B, C, n, k, m, modeA, mode_dense, mode_dense, alpha, beta);
}

} // namespace

void ri3c_block_put(double* target, const double* block, int u, int nbj, int cF, int cJ, int cI,
                    int dF, int dJ, int dI) {
  // The fitting index runs fastest in both layouts, so whole runs of dF elements can be copied. In
  // the target, neighbouring a are u apart and neighbouring b are u nb_j apart.
  for (int b = 0; b < dI; ++b)
    for (int a = 0; a < dJ; ++a)
      vec_copy(target + cF + i64{u} * ((cJ + a) + i64{nbj} * (cI + b)),
               block + (i64{b} * dJ + a) * dF, dF);
}

void ri3c_block_place_grad(double* value, double* by_first, double* by_second, const double* result,
                           int u, int nbj, int nbi, int cF, int cJ, int cI, int dF, int dJ, int dI,
                           int mF, int mJ, int mI, double x) {
  const i64 f3 = i64{dF} * dJ * dI, plane = i64{u} * nbj * nbi;
  const double* triple = result;
  // The pointer advances in the loop header, so a triple skipped by `continue` is still stepped
  // over.
  for (int si = 0; si < mI; ++si)
    for (int sj = 0; sj < mJ; ++sj)
      for (int sf = 0; sf < mF; ++sf, triple += 7 * f3) {
        // The test covers value and derivatives together: a triple with a tiny value but a
        // noticeable slope is kept, and the planes never disagree about which triples are present.
        // Skipped triples leave the target as it was, so the caller must have zeroed it.
        if (!(vec_max_abs(triple, 7 * f3) > x)) continue;
        const int f = cF + sf * dF, a = cJ + sj * dJ, b = cI + si * dI;
        ri3c_block_put(value, triple, u, nbj, f, a, b, dF, dJ, dI);
        for (int k = 0; k < 3; ++k) {
          if (by_first)
            ri3c_block_put(by_first + k * plane, triple + (1 + k) * f3, u, nbj, f, a, b, dF, dJ,
                           dI);
          if (by_second)
            ri3c_block_put(by_second + k * plane, triple + (4 + k) * f3, u, nbj, f, a, b, dF, dJ,
                           dI);
        }
      }
}

void ri3c_pair_fit_block_grad(double* out, const basis_atom_block& J, const basis_atom_block& I,
                              const basis_atom_block& Kj, const basis_atom_block& Ki,
                              const double* cj, const double* ci, int four, double tp) {
  refuse_second_set(four);
  // u counts both atoms without a `same` case, so this routine is meant for two different atoms.
  const int l = Kj.nf, u = l + Ki.nf;
  const i64 plane = i64{u} * J.nf * I.nf;
  // Four planes are cleared, the integrals and three derivatives, because screened triples are not
  // written.
  vec_fill(out, 0.0, 4 * plane);
  double* derivatives = out + plane;
  for (int li = 0; li <= I.lmax; ++li) {
    const int mI = ri3c_shells_of(I, li);
    if (mI == 0) continue;
    for (int lj = 0; lj <= J.lmax; ++lj) {
      const int mJ = ri3c_shells_of(J, lj);
      if (mJ == 0) continue;
      prim_pair_record* list = nullptr;
      int count = 0;
      pair_list_shell(&list, &count, J, I, cj, ci, lj, li, 1, 7, tp);
      if (!list) continue;
      pair_hermite_coefs_shell_grad(list, J, I, cj, ci, count, lj, li);
      const int oj = ri3c_group_offset(J, lj), oi = ri3c_group_offset(I, li);
      // Fitting functions of j (rows from 0), then of i (rows from l).
      for (int side = 0; side < 2; ++side) {
        const basis_atom_block& K = side == 0 ? Kj : Ki;
        const double* centre = side == 0 ? cj : ci;
        for (int lk = 0; lk <= K.lmax; ++lk) {
          const int mF = ri3c_shells_of(K, lk);
          if (mF == 0) continue;
          const ri3c_group_fit_records records(K, centre, lk);
          if (records.count() == 0) continue;
          const int dF = 2 * lk + 1;
          // Seven planes per triple: the integrals, three derivatives by the first orbital centre
          // and three by the second.
          mem_array<double> result(7 * i64{mI} * mJ * mF * (2 * li + 1) * (2 * lj + 1) * dF);
          kern_ri3c_triplet_b(result.data(), records.list(), list, K, J, I, records.count(), count,
                              lk, lj, li, tp);
          const int cF = (side == 0 ? 0 : l) + ri3c_group_offset(K, lk);
          // For fitting functions on i, just the orbital on j moves with atom j, so the derivative
          // by the first centre is the wanted one. For those on j, two of the three centres move;
          // the derivative by the second centre is stored instead, and the sign change after the
          // loops turns it into motion of j.
          ri3c_block_place_grad(out, side == 0 ? nullptr : derivatives,
                                side == 0 ? derivatives : nullptr, result.data(), u, J.nf, I.nf, cF,
                                oj, oi, dF, 2 * lj + 1, 2 * li + 1, mF, mJ, mI, tp);
        }
      }
      // Both fitting atoms have used the list by now.
      mem_free(list);
    }
  }
  // For the fitting functions of j, d/dR_j = -d/dR_i.
  for (i64 c = 0; c < 3 * i64{J.nf} * I.nf; ++c) vec_scale(derivatives + c * u, -1.0, l);
}

void fit2c_constrained_solve_grad(double* dZ, const double* D, const double* dD, const double* V,
                                  const double* dV, const double* s, const double* ds,
                                  const double* q, const double* dq, int u, int r, double eps) {
  const i64 uu = i64{u} * u, ur = i64{u} * r, P = packed_size(u);
  mem_array<double> Vp(uu + 1), dVk(uu + 1), T(uu + 1), dVp(uu + 1), g(u + 1), dg(u + 1), e(r + 1),
      f(r + 1), de(r + 1), df(r + 1);
  // eps must be that of the fit, so that the same eigenvalues are kept here as in the coefficients
  // being differentiated.
  fit2c_pseudo_inverse(Vp.data(), V, u, eps);
  vec_fill(g.data(), 0.0, u);
  mult(Vp.data(), q, g.data(), u, u, 1, 1.0, 0.0);
  const double M = vec_dot(q, g.data(), u);
  // With the condition dropped Minv is zero, which makes f, dMinv and df zero too; dZ then reduces
  // to V+ dD + dV+ D without a separate branch.
  const double Minv = M >= eps ? 1.0 / M : 0.0;
  // e = s - D^T g, f = e / M.
  vec_copy(e.data(), s, r);
  mult(D, g.data(), e.data(), r, u, 1, -1.0, 1.0, mode_transposed);
  // e is kept beside f because df below needs the undivided value.
  vec_copy(f.data(), e.data(), r);
  vec_scale(f.data(), Minv, r);
  for (int k = 0; k < 3; ++k) {
    double* z = dZ + k * ur;
    const double* dDk = dD + k * ur;
    // The last argument 1 reads from the packed matrix, where the calls that build V pass 0 to
    // write. The products below need the full square.
    block_get_put(const_cast<double*>(dV + k * P), dVk.data(), u, u, mode_packed, 0, 0, u, u, 1);
    // dV+ = -V+ dV V+.
    mult(Vp.data(), dVk.data(), T.data(), u, u, u, 1.0, 0.0);
    mult(T.data(), Vp.data(), dVp.data(), u, u, u, -1.0, 0.0);
    // The first product overwrites z (beta 0) and the second adds to it (beta 1), so their order
    // matters; dg below is built the same way.
    mult(Vp.data(), dDk, z, u, u, r, 1.0, 0.0);
    mult(dVp.data(), D, z, u, u, r, 1.0, 1.0);
    // dg = V+ dq + dV+ q; dM = dq.g + q.dg; d(1/M) = -dM / M^2 (zero with the condition dropped).
    mult(Vp.data(), dq + k * i64{u}, dg.data(), u, u, 1, 1.0, 0.0);
    mult(dVp.data(), q, dg.data(), u, u, 1, 1.0, 1.0);
    const double dM = vec_dot(dq + k * i64{u}, g.data(), u) + vec_dot(q, dg.data(), u);
    // For M = 4 and dM = 0.8 this gives -0.25 * (0.25 * 0.8) = -0.05, the change of 1/M to first
    // order.
    const double dMinv = -Minv * (Minv * dM);
    // de = ds - dD^T g - D^T dg; df = de / M + d(1/M) e.
    vec_copy(de.data(), ds + k * i64{r}, r);
    mult(dDk, g.data(), de.data(), r, u, 1, -1.0, 1.0, mode_transposed);
    mult(D, dg.data(), de.data(), r, u, 1, -1.0, 1.0, mode_transposed);
    for (int p = 0; p < r; ++p) df[p] = Minv * de[p] + dMinv * e[p];
    // dZ += dg f^T + g df^T.
    for (int p = 0; p < r; ++p) {
      // The product rule for g f^T, added to the V+ D part already in z.
      vec_axpy(z + i64{p} * u, dg.data(), f[p], u);
      vec_axpy(z + i64{p} * u, g.data(), df[p], u);
    }
  }
}

void fit2c_atom_pair_metric_grad(double* out, const basis_atom_block& X, const basis_atom_block& Y,
                                 const double* cx, const double* cy) {
  const fit_type_records rx(X, cx), ry(Y, cy);
  fit2c_atom_pair_block(out, X, Y, rx.lists(), ry.lists(), rx.counts(), ry.counts());
  const fit_prim_records px(X, cx), py(Y, cy);
  // The derivative planes follow the value block directly, so `out` needs room for 4 nX nY
  // doubles.
  kern_fit_metric_block_grad(out + i64{X.nf} * Y.nf, px.list(), py.list(), X, Y);
}

void fit2c_pair_coefficients_grad(double* neighbour_planes, double* own_planes,
                                  const basis_atom_block& J, const basis_atom_block& I,
                                  const basis_atom_block& Kj, const basis_atom_block& Ki,
                                  const double* cj, const double* ci, int four, double tp,
                                  double eps) {
  const int l = Kj.nf, m = Ki.nf, u = l + m, r = J.nf * I.nf;
  const i64 ur = i64{u} * r, P = packed_size(u);
  // D, V, s and q each hold the values first and then three derivative planes, which the solve
  // receives as two pointers into one array.
  mem_array<double> dZ(3 * ur + 1), D(4 * ur + 1), V(4 * P + 1), s(4 * i64{r} + 1),
      q(4 * i64{u} + 1), block(4 * i64{l} * m + 1);
  // This call also refuses a second coefficient set, before the charges are formed for the first
  // set.
  ri3c_pair_fit_block_grad(D.data(), J, I, Kj, Ki, cj, ci, four, tp);
  fit2c_pair_metric(V.data(), Kj, Ki, cj, ci, false);
  // The metric blocks within one atom depend on no distance between atoms, so their derivatives
  // are zero and stay so; the loop below fills in just the j-i block.
  vec_fill(V.data() + P, 0.0, 3 * P);
  fit2c_atom_pair_metric_grad(block.data(), Kj, Ki, cj, ci);
  for (int k = 0; k < 3; ++k)
    block_get_put(V.data() + (1 + k) * P, block.data() + (1 + k) * i64{l} * m, u, u, mode_packed, 0,
                  l, l, m, 0);
  fit2c_pair_charges(s.data(), q.data(), J, I, Kj, Ki, cj, ci, false, four, tp);
  // The derivative is by the centre of J, matching the planes of D.
  int1e_kern_overlap_grad(s.data() + r, J, I, cj, ci, tp);
  // An integral over all space does not change when its function is moved, so dq is zero.
  vec_fill(q.data() + u, 0.0, 3 * i64{u});
  fit2c_constrained_solve_grad(dZ.data(), D.data(), D.data() + ur, V.data(), V.data() + P, s.data(),
                               s.data() + r, q.data(), q.data() + u, u, r, eps);
  // The planes lie one after another, so a single index runs over all 3r columns: with r = 4,
  // column 1 of the y plane is c = 5. Each is cut at row l as in the fit.
  for (i64 c = 0; c < 3 * i64{r}; ++c) {
    vec_copy(neighbour_planes + c * l, dZ.data() + c * u, l);
    vec_copy(own_planes + c * m, dZ.data() + c * u + l, m);
  }
}

void fit2c_pair_fit_gradient(std::string_view weights, std::string_view index,
                             const basis_record& basis, const basis_record& fit, double* gradient,
                             int four, double threshold, double eps) {
  refuse_second_set(four);
  timer(timer_name, '-');
  const double tp = threshold * 0.001;
  const int n = basis.atoms;
  mem_array<double> local(3 * i64{n});
  vec_fill(local.data(), 0.0, 3 * i64{n});
  // Node 0 adds straight into the caller's array and the others into a zeroed one, so what
  // `gradient` held before enters the final sum once.
  double* g = mp_master() ? gradient : local.data();
  mem_array<std::int32_t> own(n + 1), table(i64{n} * n + 1);
  std::int32_t c = 0;
  // c is the second integer of the record. The read ends at byte 8, and the seek then passes the
  // two tables of n + 1 integers to reach the own atoms.
  dic_read(index, 4, &c, 4);
  dic_seek(index, -1, 2 * (4 * i64{n} + 4));
  dic_read(index, -1, own.data(), 4 * i64{n});
  dic_read(index, -1, table.data(), 4 * i64{n} * n);
  dic_seek(weights, 0, 0);
  const auto nb = [&](int a) { return basis.atom_first[a + 1] - basis.atom_first[a]; };
  const auto nf = [&](int a) { return fit.atom_first[a + 1] - fit.atom_first[a]; };
  int nbmax = 0, nfmax = 0;
  for (int a = 0; a < n; ++a) nbmax = std::max(nbmax, nb(a)), nfmax = std::max(nfmax, nf(a));
  const i64 area = i64{nbmax} * nbmax * nfmax;
  // One allocation is cut into 3 + 3 + 1 + 1 = 8 areas: the derivative planes of both blocks, then
  // their weights. The largest atoms set the area, so it fits any pair.
  mem_array<double> work(8 * area + 1);
  double *dneighbour = work.data(), *down = dneighbour + 3 * area;
  double *wneighbour = down + 3 * area, *wown = wneighbour + area;
  for (int k = 0; k < c; ++k) {
    const int i = own[k];
    for (int t = 0; t < n && table[i64{i} * n + t] >= 0; ++t) {
      const int j = table[i64{i} * n + t];
      const i64 rn = i64{nb(i)} * nb(j) * nf(j), ro = i64{nb(i)} * nb(j) * nf(i);
      // The weights of a one-atom pair are read although they are not used, because the reads are
      // sequential and skipping one would shift all later blocks. Such a pair has no own-fit
      // block, so the loop leaves before the second read.
      if (rn > 0) dic_read(weights, -1, wneighbour, 8 * rn);
      if (j == i) continue;
      if (ro > 0) dic_read(weights, -1, wown, 8 * ro);
      fit2c_pair_coefficients_grad(dneighbour, down, *basis.atom_block[j], *basis.atom_block[i],
                                   *fit.atom_block[j], *fit.atom_block[i], basis.positions + 3 * j,
                                   basis.positions + 3 * i, four, tp, eps);
      for (int x = 0; x < 3; ++x) {
        const double d =
            vec_dot(wneighbour, dneighbour + x * rn, rn) + vec_dot(wown, down + x * ro, ro);
        // Z depends on the difference of the positions alone, so the force on i is the exact
        // opposite and a pair adds nothing to the sum over atoms.
        g[3 * j + x] += d;
        g[3 * i + x] -= d;
      }
    }
  }
  // Every node must get here, also one without own atoms, because the sum is collective.
  mp(g, 3 * i64{n}, mp_double, 0, '+');
  timer(timer_name, '+');
}

namespace {

// Largest |central difference - analytic| over `count` values per coordinate of `centre`, each
// printed as "r=%7.1e"; with rows > 0 also "V%c:" with the analytic plane and "V%c:" with the
// deviations, as rows x count / rows matrices.
template <class Values>
double central_check(double* centre, const double* analytic, i64 count, Values&& values,
                     int rows = 0) {
  mem_array<double> plus(count + 1), minus(count + 1);
  double worst = 0.0;
  for (int x = 0; x < 3; ++x) {
    // The coordinate is put back from the saved value, as adding and subtracting the step could
    // leave a rounding error. `values` must read this same array, or the shifts would have no
    // effect.
    const double saved = centre[x];
    centre[x] = saved + check_step;
    values(plus.data());
    centre[x] = saved - check_step;
    values(minus.data());
    centre[x] = saved;
    double r = 0.0;
    for (i64 e = 0; e < count; ++e) {
      // The factor is 0.5 / 1e-4 = 5000. The deviation overwrites `plus`, which is then what the
      // second matrix prints.
      plus[e] = (plus[e] - minus[e]) * (0.5 / check_step) - analytic[x * count + e];
      r = std::max(r, std::abs(plus[e]));
    }
    std::printf("r=%7.1e\n", r);
    if (rows > 0) {
      const int cols = static_cast<int>(count / rows);
      std::printf("V%c:\n", "xyz"[x]);
      print_matrix(analytic + x * count, rows, cols);
      std::printf("V%c:\n", "xyz"[x]);
      print_matrix(plus.data(), rows, cols);
    }
    worst = std::max(worst, r);
  }
  return worst;
}

} // namespace

double fit2c_atom_pair_metric_check(const basis_atom_block& X, const basis_atom_block& Y,
                                    const double* cx, const double* cy) {
  const i64 count = i64{X.nf} * Y.nf;
  mem_array<double> analytic(4 * count + 1), scratch(4 * count + 1);
  // A private copy is shifted, so the caller's position is untouched and Y stays in place even if
  // both arguments point to one atom.
  double centre[3] = {cx[0], cx[1], cx[2]};
  fit2c_atom_pair_metric_grad(analytic.data(), X, Y, centre, cy);
  return central_check(
      centre, analytic.data() + count, count,
      [&](double* out) {
        // The full routine is run for its value block alone, hence the scratch array of four
        // blocks.
        fit2c_atom_pair_metric_grad(scratch.data(), X, Y, centre, cy);
        vec_copy(out, scratch.data(), count);
      },
      X.nf);
}

double ri3c_pair_fit_block_check(const basis_atom_block& J, const basis_atom_block& I,
                                 const basis_atom_block& Kj, const basis_atom_block& Ki,
                                 const double* cj, const double* ci, int four, double tp) {
  const i64 count = i64{Kj.nf + Ki.nf} * J.nf * I.nf;
  mem_array<double> analytic(4 * count + 1);
  double centre[3] = {cj[0], cj[1], cj[2]};
  ri3c_pair_fit_block_grad(analytic.data(), J, I, Kj, Ki, centre, ci, four, tp);
  return central_check(centre, analytic.data() + count, count, [&](double* out) {
    // The values come from the fit's own integral routine, so the check also ties the gradient
    // code to it. Screening can differ between the two shifted positions: an integral of 1e-10
    // kept at one and dropped at the other shows up as 1e-10 * 5000 = 5e-7, so tp should be small
    // here.
    ri3c_pair_fit_block(out, J, I, Kj, Ki, centre, ci, false, four, tp);
  });
}

} // namespace molvane
