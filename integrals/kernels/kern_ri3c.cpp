#include "integrals/kernels/kern_ri3c.h"

#include "chem/basis.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/eri_core.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "integrals/kernels/spinor.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

int pad4(int n) {
  return (n + 3) & ~3;
}

// The fitting side of one call: its records, the nonzero entries of their vectors and, per
// record, the weights
// of the fitting shells of type lK (one shell of weight 1 for the primitive kernels): `single`
// is the one shell of nonzero weight, -1 for none, -2 for several.
struct fit_side {
  const prim_pair_record* list;
  int count;
  int nc;                       // vectors per record (2lK+1)
  int shells;                   // nK
  const double* coef = nullptr; // set-1 coefficients of shell 0 of type lK at row 0, or null
  int coef_stride = 0;          // shells of the atom (the row length)
  const eri_entry* entries;     // nonzero entries of the records' vectors, record q's from
  const int* start;             // start[q] to start[q + 1]
  const int* single;
  double weight(int q, int k) const {
    return coef ? coef[i64{list[q].prim_a} * coef_stride + k] : 1.0;
  }
};

// The single shell of nonzero weight of every fitting record (-1 none, -2 several).
void singles_of(int* single, const fit_side& f) {
  for (int q = 0; q < f.count; ++q) {
    int s = -1;
    for (int k = 0; k < f.shells; ++k)
      if (f.weight(q, k) != 0.0) s = s == -1 ? k : -2;
    single[q] = s;
  }
}

// Room per fitting record in the batch of one pair record: Boys values, PQ, the record's index.
constexpr int batch_room = eri_boys_room + 4;

// Work of one call: Boys values (a batch of batch_room per fitting record), cube, then
// the accumulators ACC (shells x nc rows of ld doubles), one record's accumulator, the pair
// vectors transposed and the product T.
struct triplet_work {
  double *batch, *cube, *acc, *tmp, *pt, *T;
  double *x, *b, *c; // Boys arguments, factors and scales of the kept fitting records
  int ld = 0;        // row length of the accumulators for the current pair record
};

i64 triplet_work_size(const fit_side& f, int n_pair_max, int npv_max) {
  const i64 ld = pad4(n_pair_max);
  const i64 rows = i64{f.shells} * f.nc;
  return i64{batch_room} * f.count + eri_cube_room + (rows + f.nc) * ld +
         i64{n_pair_max} * npv_max + rows * npv_max + 3 * i64{f.count};
}

triplet_work triplet_work_layout(double* base, const fit_side& f, int n_pair_max, int npv_max) {
  triplet_work w;
  const i64 ld = pad4(n_pair_max);
  const i64 rows = i64{f.shells} * f.nc;
  w.batch = base;
  w.cube = w.batch + i64{batch_room} * f.count;
  w.acc = w.cube + eri_cube_room;
  w.tmp = w.acc + rows * ld;
  w.pt = w.tmp + i64{f.nc} * ld;
  w.T = w.pt + i64{n_pair_max} * npv_max;
  w.x = w.T + rows * npv_max;
  w.b = w.x + f.count;
  w.c = w.b + f.count;
  return w;
}

// ACC_k (k < shells) = sum over the fitting records q that the threshold keeps of
// cK(k, q) acc_q, acc_q[m][t] = sum_tau (-1)^|tau| f_m[tau] R_q[key(t) + key(tau)] for the pair
// record's components t. The prefactors and Boys values of all fitting records come first (they
// are independent and overlap), then the cubes and contractions. False when no triplet survives.
bool accumulate(triplet_work& w, const fit_side& f, const prim_pair_record& pr, double threshold) {
  const int nP = packed_count(pr.L);
  w.ld = pad4(nP);
  const i64 block = i64{f.nc} * w.ld;
  int kept = 0;
  // The arguments are gathered first and the Boys values formed side by side, in one batch when
  // the kept records share their order (records of one fitting l), else one by one.
  int order = -1;
  bool uniform = true;
  for (int q = 0; q < f.count; ++q) {
    const int single = f.single[q];
    if (single == -1) continue;
    const prim_pair_record& fr = f.list[q];
    double rho;
    const double pref = eri_pref(pr, fr, &rho);
    if (threshold >= std::fabs(pref)) continue;
    double* pq = w.batch + i64{kept} * batch_room + eri_boys_room;
    pq[0] = pr.P[0] - fr.P[0], pq[1] = pr.P[1] - fr.P[1], pq[2] = pr.P[2] - fr.P[2];
    pq[3] = q;
    w.x[kept] = rho * (pq[0] * pq[0] + pq[1] * pq[1] + pq[2] * pq[2]);
    w.b[kept] = -2 * rho;
    // A record of one fitting shell is weighted through the cube's seed.
    w.c[kept] = single >= 0 ? pref * f.weight(q, single) : pref;
    ++kept;
    uniform = uniform && (order < 0 || order == pr.L + fr.L);
    order = pr.L + fr.L;
  }
  if (kept == 0) return false;
  if (uniform)
    boys_values_many(w.batch, batch_room, w.x, w.b, w.c, kept, order);
  else
    for (int k = 0; k < kept; ++k) {
      double* e = w.batch + i64{k} * batch_room;
      const int q = static_cast<int>(e[eri_boys_room + 3]);
      boys_values(e, w.x[k], w.b[k], w.c[k], pr.L + f.list[q].L);
    }
  vec_fill(w.acc, 0.0, f.shells * block);
  for (int b = 0; b < kept; ++b) {
    const double* e = w.batch + i64{b} * batch_room;
    const double* pq = e + eri_boys_room;
    const int q = static_cast<int>(pq[3]);
    const int single = f.single[q];
    hermite_r_cube(pr.L + f.list[q].L, pq, e, w.cube);
    double* dst = single >= 0 ? w.acc + single * block : w.tmp;
    if (single < 0) vec_fill(w.tmp, 0.0, block);
    eri_contract_entries(dst, w.ld, f.entries + f.start[q], f.start[q + 1] - f.start[q], w.cube, 0,
                         nP, true);
    if (single < 0)
      for (int k = 0; k < f.shells; ++k)
        if (f.weight(q, k) != 0.0) vec_axpy(w.acc + k * block, w.tmp, f.weight(q, k), block);
  }
  return true;
}

// T[(k nc + m) (nc_pair nsel) + i nsel + j] = dot(ACC_k,m, vector sel[j] of component pair i)
// for pair records of S vectors per component pair.
void product(triplet_work& w, const fit_side& f, const prim_pair_record& pr, int nc_pair, int S,
             const int* sel, int nsel) {
  const int nP = packed_count(pr.L);
  const int npv = nc_pair * nsel;
  for (int i = 0; i < nc_pair; ++i)
    for (int j = 0; j < nsel; ++j) {
      const double* v = pr.herm + (i64{i} * S + sel[j]) * nP;
      double* col = w.pt + i * nsel + j;
      for (int t = 0; t < nP; ++t) col[i64{t} * npv] = v[t];
    }
  const int rows = f.shells * f.nc;
  vec_fill(w.T, 0.0, i64{rows} * npv);
  eri_gemm(w.T, npv, w.acc, w.ld, w.pt, npv, rows, npv, nP);
}

// Value j of T for fitting shell k as a primitive block: blk[i nc + m].
void block_of(double* blk, const triplet_work& w, const fit_side& f, int k, int nc_pair, int nsel,
              int j) {
  const int npv = nc_pair * nsel;
  for (int m = 0; m < f.nc; ++m) {
    const double* row = w.T + (i64{k} * f.nc + m) * npv + j;
    for (int i = 0; i < nc_pair; ++i) blk[i64{i} * f.nc + m] = row[i64{i} * nsel];
  }
}

// gradient[kd] += sum_{k, i, m} G_s[k f3 + i nc + m] T(k, m; i, first_s + kd) over the density
// sets s (G_s at dens[s], the selected vectors of set s at first[s] .. + 5 in T's columns).
void gradient_add(double* gradient, const triplet_work& w, const fit_side& f, int nc_pair, int nsel,
                  const double* const* dens, const int* first, int nsets) {
  const int npv = nc_pair * nsel;
  const i64 f3 = i64{f.nc} * nc_pair;
  for (int s = 0; s < nsets; ++s)
    for (int kd = 0; kd < 6; ++kd) {
      double g = 0;
      for (int k = 0; k < f.shells; ++k)
        for (int i = 0; i < nc_pair; ++i)
          for (int m = 0; m < f.nc; ++m)
            g += dens[s][k * f3 + i64{i} * f.nc + m] *
                 w.T[(i64{k} * f.nc + m) * npv + i64{i} * nsel + first[s] + kd];
      gradient[kd] += g;
    }
}

// ---- Primitive triplets ---------------------------------------------------------------------

// One fitting record against one pair record (weight 1): T with the selected pair vectors, then
// consume(w, f). False when screened out (nothing is taken or written).
bool prim_run(const char* who, const prim_pair_record& fit, const prim_pair_record& pair,
              int nc_fit, int nc_pair, int S, const int* sel, int nsel, double threshold,
              const auto& consume) {
  double rho;
  if (threshold >= std::fabs(eri_pref(pair, fit, &rho))) return false;
  kern_check_side_l(who, fit.L);
  kern_check_side_l(who, pair.L);
  kern_check_order(who, fit.L + pair.L);
  mem_array<eri_entry> entries(std::max<i64>(i64{nc_fit} * packed_count(fit.L), 1));
  const int start[2] = {0, eri_entries(entries.data(), fit.herm, nc_fit, fit.L)};
  const int single = 0;
  fit_side f{&fit, 1, nc_fit, 1, nullptr, 0, entries.data(), start, &single};
  const int nP = packed_count(pair.L);
  mem_array<double> mem(triplet_work_size(f, nP, nc_pair * nsel));
  triplet_work w = triplet_work_layout(mem.data(), f, nP, nc_pair * nsel);
  accumulate(w, f, pair, -1.0);
  product(w, f, pair, nc_pair, S, sel, nsel);
  consume(w, f);
  return true;
}

// ---- Contracted triplets --------------------------------------------------------------------

struct shells_of_type {
  int count = 0, first = 0;
};

shells_of_type shells_of(const basis_atom_block& b, int l) {
  if (l > b.lmax) return {};
  return {b.shells_per_l[l], b.shells_cum[l]};
}

// Walks the pair records of a contracted call: for each record whose shells (b, c) have some
// nonzero weight and for which some triplet survives, builds T with the selected pair vectors
// and calls consume(w, f, pair record, weights of set 1 [c nB + b], weights of set 2).
template <class Consume>
void contracted_run(const char* who, const prim_pair_record* fit, const prim_pair_record* pairs,
                    const basis_atom_block& K, const basis_atom_block& B, const basis_atom_block& C,
                    int nfit, int npairs, int lK, int lB, int lC, int S, const int* sel, int nsel,
                    bool second_set, double threshold, Consume&& consume) {
  kern_check_shell_l(who, K);
  kern_check_shell_l(who, B);
  kern_check_shell_l(who, C);
  const shells_of_type sk = shells_of(K, lK), sb = shells_of(B, lB), sc = shells_of(C, lC);
  if (nfit == 0 || npairs == 0 || sk.count == 0 || sb.count == 0 || sc.count == 0) return;
  const int top_fit = kern_check_list_l(who, fit, nfit);
  const int top_pair = kern_check_list_l(who, pairs, npairs);
  kern_check_order(who, top_fit + top_pair);
  const int nc_fit = 2 * lK + 1, nc_pair = (2 * lB + 1) * (2 * lC + 1);
  mem_array<eri_entry> entries(std::max<i64>(i64{nfit} * nc_fit * packed_count(top_fit), 1));
  mem_array<int> info(2 * i64{nfit} + 1);
  int* start = info.data();
  start[0] = 0;
  for (int q = 0; q < nfit; ++q)
    start[q + 1] = start[q] + eri_entries(entries.data() + start[q], fit[q].herm, nc_fit, fit[q].L);
  fit_side f{fit,  nfit,           nc_fit, sk.count,        K.coef[0] + sk.first,
             K.nc, entries.data(), start,  start + nfit + 1};
  singles_of(start + nfit + 1, f);
  const int nP = packed_count(top_pair);
  const int nw = sb.count * sc.count;
  mem_array<double> mem(triplet_work_size(f, nP, nc_pair * nsel) + 2 * i64{nw});
  triplet_work w = triplet_work_layout(mem.data(), f, nP, nc_pair * nsel);
  double* w1 = mem.data() + triplet_work_size(f, nP, nc_pair * nsel);
  double* w2 = w1 + nw;
  for (int r = 0; r < npairs; ++r) {
    const prim_pair_record& pr = pairs[r];
    bool any = false;
    for (int c = 0; c < sc.count; ++c)
      for (int b = 0; b < sb.count; ++b) {
        const double cb1 = B.coef[0][i64{pr.prim_a} * B.nc + sb.first + b];
        const double cc1 = C.coef[0][i64{pr.prim_b} * C.nc + sc.first + c];
        w1[c * sb.count + b] = cb1 * cc1;
        double x = 0;
        if (second_set)
          x = 0.25 * B.coef[1][i64{pr.prim_a} * B.nc + sb.first + b] *
              C.coef[1][i64{pr.prim_b} * C.nc + sc.first + c];
        w2[c * sb.count + b] = x;
        any = any || w1[c * sb.count + b] != 0.0 || x != 0.0;
      }
    if (!any) continue;
    if (!accumulate(w, f, pr, threshold)) continue;
    product(w, f, pr, nc_pair, S, sel, nsel);
    consume(w, f, pr, w1, w2);
  }
}

// Adds the primitive-block form of T's value j, times weight, into the sub-blocks of every
// fitting shell of the pair shells' out position (dst = the shells' first sub-block, sub-blocks
// `stride` doubles apart, the value at offset `at` inside each).
void scatter_values(double* dst, const triplet_work& w, const fit_side& f, int nc_pair, int nsel,
                    int j, double weight, i64 stride, i64 at) {
  const int npv = nc_pair * nsel;
  for (int k = 0; k < f.shells; ++k) {
    double* o = dst + k * stride + at;
    for (int m = 0; m < f.nc; ++m) {
      const double* row = w.T + (i64{k} * f.nc + m) * npv + j;
      for (int i = 0; i < nc_pair; ++i) o[i64{i} * f.nc + m] += weight * row[i64{i} * nsel];
    }
  }
}

// Spinor patterns of one pair of shells (large: sets 1 and 3; small: sets 2 and 4 times 0.5).
struct spinor_pattern {
  double x1, x2, y1, y2; // B's j- and j+ factors, C's
  bool zero() const { return (x1 == 0 && x2 == 0) || (y1 == 0 && y2 == 0); }
};

spinor_pattern pattern_of(const basis_atom_block& B, const basis_atom_block& C, int pb, int pc,
                          int colb, int colc, bool small) {
  const int a = small ? 1 : 0, b = small ? 3 : 2;
  const double f = small ? 0.5 : 1.0;
  return {f * B.coef[a][i64{pb} * B.nc + colb], f * B.coef[b][i64{pb} * B.nc + colb],
          f * C.coef[a][i64{pc} * C.nc + colc], f * C.coef[b][i64{pc} * C.nc + colc]};
}

} // namespace

// ---- Primitive entry points -------------------------------------------------------------------

int kern_ri3c_prim_triplet(double* out, const prim_pair_record& fit, const prim_pair_record& pair,
                           int nc_fit, int nc_pair, double threshold) {
  const int sel[1] = {0};
  return prim_run("kern_ri3c_prim_triplet", fit, pair, nc_fit, nc_pair, 1, sel, 1, threshold,
                  [&](const triplet_work& w, const fit_side& f) {
                    block_of(out, w, f, 0, nc_pair, 1, 0);
                  })
             ? 0
             : 1;
}

int kern_ri3c_prim_triplet_ls(double* out0, double* out1, const prim_pair_record& fit,
                              const prim_pair_record& pair, int nc_fit, int nc_pair,
                              double threshold) {
  const int sel[2] = {0, 1};
  return prim_run("kern_ri3c_prim_triplet_ls", fit, pair, nc_fit, nc_pair, 2, sel, 2, threshold,
                  [&](const triplet_work& w, const fit_side& f) {
                    block_of(out0, w, f, 0, nc_pair, 2, 0);
                    block_of(out1, w, f, 0, nc_pair, 2, 1);
                  })
             ? 0
             : 1;
}

int kern_ri3c_prim_triplet_5(double* out0, double* out1, double* out2, double* out3, double* out4,
                             const prim_pair_record& fit, const prim_pair_record& pair, int nc_fit,
                             int nc_pair, double threshold) {
  const int sel[5] = {0, 1, 2, 3, 4};
  double* outs[5] = {out0, out1, out2, out3, out4};
  return prim_run("kern_ri3c_prim_triplet_5", fit, pair, nc_fit, nc_pair, 5, sel, 5, threshold,
                  [&](const triplet_work& w, const fit_side& f) {
                    for (int s = 0; s < 5; ++s) block_of(outs[s], w, f, 0, nc_pair, 5, s);
                  })
             ? 0
             : 1;
}

int kern_ri3c_prim_triplet_b(double* out, const prim_pair_record& fit, const prim_pair_record& pair,
                             int nc_fit, int nc_pair, double threshold) {
  const int sel[7] = {0, 1, 2, 3, 4, 5, 6};
  const i64 F = i64{nc_fit} * nc_pair;
  return prim_run("kern_ri3c_prim_triplet_b", fit, pair, nc_fit, nc_pair, 7, sel, 7, threshold,
                  [&](const triplet_work& w, const fit_side& f) {
                    for (int s = 0; s < 7; ++s) block_of(out + s * F, w, f, 0, nc_pair, 7, s);
                  })
             ? 0
             : 1;
}

void kern_ri3c_prim_triplet_grad(const double* density, double* gradient,
                                 const prim_pair_record& fit, const prim_pair_record& pair,
                                 int nc_fit, int nc_pair, double threshold) {
  const int sel[6] = {1, 2, 3, 4, 5, 6};
  prim_run("kern_ri3c_prim_triplet_grad", fit, pair, nc_fit, nc_pair, 7, sel, 6, threshold,
           [&](const triplet_work& w, const fit_side& f) {
             const double* dens[1] = {density};
             const int first[1] = {0};
             gradient_add(gradient, w, f, nc_pair, 6, dens, first, 1);
           });
}

void kern_ri3c_prim_triplet_ls_grad(const double* density0, const double* density1,
                                    double* gradient, const prim_pair_record& fit,
                                    const prim_pair_record& pair, int nc_fit, int nc_pair,
                                    double threshold) {
  const int sel[12] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  prim_run("kern_ri3c_prim_triplet_ls_grad", fit, pair, nc_fit, nc_pair, 14, sel, 12, threshold,
           [&](const triplet_work& w, const fit_side& f) {
             const double* dens[2] = {density0, density1};
             const int first[2] = {0, 6};
             gradient_add(gradient, w, f, nc_pair, 12, dens, first, 2);
           });
}

int kern_ri3c_prim_triplet_4c(std::complex<double>* LL, std::complex<double>* SS,
                              const prim_pair_record& fit, const prim_pair_record& pair, int lK,
                              int lB, int lC, double threshold) {
  const int nc_fit = 2 * lK + 1, nc_pair = (2 * lB + 1) * (2 * lC + 1);
  const i64 F = i64{nc_fit} * nc_pair;
  mem_array<double> real(5 * F);
  double* b = real.data();
  if (kern_ri3c_prim_triplet_5(b, b + F, b + 2 * F, b + 3 * F, b + 4 * F, fit, pair, nc_fit,
                               nc_pair, threshold))
    return 1;
  spinor_triplet_transform(LL, b, nullptr, nullptr, nullptr, lB, lC, nc_fit);
  spinor_triplet_transform(SS, b + F, b + 2 * F, b + 3 * F, b + 4 * F, lB, lC, nc_fit);
  return 0;
}

// ---- Contracted entry points ------------------------------------------------------------------

void kern_ri3c_triplet(double* out, const prim_pair_record* fit, const prim_pair_record* pairs,
                       const basis_atom_block& K, const basis_atom_block& B,
                       const basis_atom_block& C, int nfit, int npairs, int lK, int lB, int lC,
                       double threshold) {
  const shells_of_type sk = shells_of(K, lK), sb = shells_of(B, lB), sc = shells_of(C, lC);
  const int nc_pair = (2 * lB + 1) * (2 * lC + 1);
  const i64 f3 = i64{2 * lK + 1} * nc_pair;
  vec_fill(out, 0.0, i64{sk.count} * sb.count * sc.count * f3);
  const int sel[1] = {0};
  const int nbc = sb.count * sc.count;
  if (nbc > 1 && npairs > 0) {
    // Several contracted shell pairs (general contractions): each kept pair record's values, in
    // the layout of one shell pair's block (width values), and its shell-pair weights are
    // gathered; the blocks are then the product of the weights and the values (one product when
    // most weights are nonzero), or the weighted sums of the values record by record. Either
    // way the same products, added in record order, as the scatter below.
    const int nc = 2 * lK + 1;
    const i64 width = sk.count * f3;
    mem_array<double> V(width * npairs + 1), W(i64{nbc} * npairs + 1);
    int kept = 0;
    i64 nonzero = 0;
    contracted_run("kern_ri3c_triplet", fit, pairs, K, B, C, nfit, npairs, lK, lB, lC, 1, sel, 1,
                   false, threshold,
                   [&](const triplet_work& w, const fit_side&, const prim_pair_record&,
                       const double* w1, const double*) {
                     double* v = V.data() + kept * width;
                     for (int k = 0; k < sk.count; ++k)
                       for (int m = 0; m < nc; ++m) {
                         const double* row = w.T + (i64{k} * nc + m) * nc_pair;
                         for (int i = 0; i < nc_pair; ++i) v[k * f3 + i64{i} * nc + m] = row[i];
                       }
                     for (int y = 0; y < nbc; ++y) {
                       W[i64{y} * npairs + kept] = w1[y];
                       nonzero += w1[y] != 0.0;
                     }
                     ++kept;
                   });
    if (kept == 0) return;
    if (2 * nonzero >= i64{nbc} * kept) {
      eri_gemm(out, width, W.data(), npairs, V.data(), width, nbc, int(width), kept);
      return;
    }
    for (int r = 0; r < kept; ++r)
      for (int y = 0; y < nbc; ++y) {
        const double x = W[i64{y} * npairs + r];
        if (x != 0.0) vec_axpy(out + y * width, V.data() + r * width, x, width);
      }
    return;
  }
  contracted_run("kern_ri3c_triplet", fit, pairs, K, B, C, nfit, npairs, lK, lB, lC, 1, sel, 1,
                 false, threshold,
                 [&](const triplet_work& w, const fit_side& f, const prim_pair_record&,
                     const double* w1, const double*) {
                   const double x = w1[0];
                   if (x != 0.0) scatter_values(out, w, f, nc_pair, 1, 0, x, f3, 0);
                 });
}

void kern_ri3c_triplet_ls(double* out, const prim_pair_record* fit, const prim_pair_record* pairs,
                          const basis_atom_block& K, const basis_atom_block& B,
                          const basis_atom_block& C, int nfit, int npairs, int lK, int lB, int lC,
                          double threshold) {
  const shells_of_type sk = shells_of(K, lK), sb = shells_of(B, lB), sc = shells_of(C, lC);
  const i64 f3 = i64{2 * lK + 1} * (2 * lB + 1) * (2 * lC + 1);
  vec_fill(out, 0.0, i64{sk.count} * sb.count * sc.count * f3);
  const int sel[2] = {0, 1};
  contracted_run("kern_ri3c_triplet_ls", fit, pairs, K, B, C, nfit, npairs, lK, lB, lC, 2, sel, 2,
                 true, threshold,
                 [&](const triplet_work& w, const fit_side& f, const prim_pair_record&,
                     const double* w1, const double* w2) {
                   const int nc_pair = (2 * lB + 1) * (2 * lC + 1);
                   for (int c = 0; c < sc.count; ++c)
                     for (int b = 0; b < sb.count; ++b) {
                       const double x = w1[c * sb.count + b], y = w2[c * sb.count + b];
                       double* dst = out + (i64{c} * sb.count + b) * sk.count * f3;
                       if (x != 0.0) scatter_values(dst, w, f, nc_pair, 2, 0, x, f3, 0);
                       if (y != 0.0) scatter_values(dst, w, f, nc_pair, 2, 1, y, f3, 0);
                     }
                 });
}

void kern_ri3c_triplet_b(double* out, const prim_pair_record* fit, const prim_pair_record* pairs,
                         const basis_atom_block& K, const basis_atom_block& B,
                         const basis_atom_block& C, int nfit, int npairs, int lK, int lB, int lC,
                         double threshold) {
  const shells_of_type sk = shells_of(K, lK), sb = shells_of(B, lB), sc = shells_of(C, lC);
  const i64 f3 = i64{2 * lK + 1} * (2 * lB + 1) * (2 * lC + 1);
  vec_fill(out, 0.0, i64{sk.count} * sb.count * sc.count * 7 * f3);
  const int sel[7] = {0, 1, 2, 3, 4, 5, 6};
  contracted_run("kern_ri3c_triplet_b", fit, pairs, K, B, C, nfit, npairs, lK, lB, lC, 7, sel, 7,
                 false, threshold,
                 [&](const triplet_work& w, const fit_side& f, const prim_pair_record&,
                     const double* w1, const double*) {
                   const int nc_pair = (2 * lB + 1) * (2 * lC + 1);
                   for (int c = 0; c < sc.count; ++c)
                     for (int b = 0; b < sb.count; ++b) {
                       const double x = w1[c * sb.count + b];
                       if (x == 0.0) continue;
                       double* dst = out + (i64{c} * sb.count + b) * sk.count * 7 * f3;
                       for (int s = 0; s < 7; ++s)
                         scatter_values(dst, w, f, nc_pair, 7, s, x, 7 * f3, s * f3);
                     }
                 });
}

void kern_ri3c_triplet_4c(std::complex<double>* out, const prim_pair_record* fit,
                          const prim_pair_record* pairs, const basis_atom_block& K,
                          const basis_atom_block& B, const basis_atom_block& C, int nfit,
                          int npairs, int lK, int lB, int lC, double threshold) {
  const shells_of_type sk = shells_of(K, lK), sb = shells_of(B, lB), sc = shells_of(C, lC);
  const int nc_fit = 2 * lK + 1, nc_pair = (2 * lB + 1) * (2 * lC + 1);
  const i64 G = i64{nc_fit} * (4 * lB + 2) * (4 * lC + 2);
  const i64 F = i64{nc_fit} * nc_pair;
  std::fill(out, out + i64{sk.count} * sb.count * sc.count * G, cdouble{});
  if (sk.count == 0 || sb.count == 0 || sc.count == 0 || nfit == 0 || npairs == 0) return;
  // The transform is linear and the contraction factors depend only on the j blocks of B and C,
  // so the real blocks are contracted per (j_B, j_C) block and each is transformed once at the
  // end, into that spinor sub-block only: T(L, 0, 0, 0) + T(S, Z, X, Y) = T(L + S, Z, X, Y), so
  // L (block 0) is added to the scalar part of S (blocks 1..4).
  const i64 per_triple = 4 * 4 * F; // (j_B, j_C) blocks of S + L, Z, X, Y
  const i64 triples = i64{sc.count} * sb.count * sk.count;
  mem_array<double> real(5 * F * sk.count);
  mem_array<double> acc(triples * per_triple);
  std::fill(acc.data(), acc.data() + triples * per_triple, 0.0);
  std::vector<unsigned char> used(std::size_t(triples) * 8, 0); // (j_B, j_C): any, Z X Y
  const int sel[5] = {0, 1, 2, 3, 4};
  contracted_run(
      "kern_ri3c_triplet_4c", fit, pairs, K, B, C, nfit, npairs, lK, lB, lC, 5, sel, 5, false,
      threshold,
      [&](const triplet_work& w, const fit_side& f, const prim_pair_record& pr, const double*,
          const double*) {
        bool formed = false; // the real blocks of every fitting shell, at 5 F k
        for (int c = 0; c < sc.count; ++c)
          for (int bb = 0; bb < sb.count; ++bb) {
            const spinor_pattern P[2] = {
                pattern_of(B, C, pr.prim_a, pr.prim_b, sb.first + bb, sc.first + c, false),
                pattern_of(B, C, pr.prim_a, pr.prim_b, sb.first + bb, sc.first + c, true)};
            if (P[0].zero() && P[1].zero()) continue;
            if (!formed)
              for (int k = 0; k < sk.count; ++k)
                for (int s = 0; s < 5; ++s)
                  block_of(real.data() + (5 * k + s) * F, w, f, k, nc_pair, 5, s);
            formed = true;
            const i64 triple0 = (i64{c} * sb.count + bb) * sk.count;
            for (int k = 0; k < sk.count; ++k) {
              const double* b = real.data() + 5 * F * k;
              double* dst = acc.data() + (triple0 + k) * per_triple;
              for (int jb = 0; jb < 2; ++jb)
                for (int jc = 0; jc < 2; ++jc) {
                  if ((jb == 0 && lB == 0) || (jc == 0 && lC == 0)) continue;
                  const int block = 2 * jc + jb;
                  for (int ls = 0; ls < 2; ++ls) {
                    const spinor_pattern& p = P[ls];
                    const double x = (jb ? p.x2 : p.x1) * (jc ? p.y2 : p.y1);
                    if (x == 0.0) continue;
                    if (ls) used[std::size_t(triple0 + k) * 8 + 2 * block + 1] = 1;
                    used[std::size_t(triple0 + k) * 8 + 2 * block] = 1;
                    vec_axpy(dst + 4 * F * block, b + (ls ? F : 0), x, ls ? 4 * F : F);
                  }
                }
            }
          }
      });
  for (i64 y = 0; y < triples; ++y) {
    const double* a = acc.data() + y * per_triple;
    cdouble* dst = out + y * G;
    for (int block = 0; block < 4; ++block) {
      const double* r = a + 4 * F * block;
      const int jb = block & 1, jc = block >> 1;
      if (!used[std::size_t(y) * 8 + 2 * block]) continue;
      const bool spin = used[std::size_t(y) * 8 + 2 * block + 1];
      spinor_triplet_transform_add(dst, r, spin ? r + F : nullptr, r + 2 * F, r + 3 * F, lB, lC,
                                   nc_fit, jb, jc);
    }
  }
}

void kern_ri3c_triplet_grad(const double* density, double* gradient, const prim_pair_record* fit,
                            const prim_pair_record* pairs, const basis_atom_block& K,
                            const basis_atom_block& B, const basis_atom_block& C, int nfit,
                            int npairs, int lK, int lB, int lC, double threshold) {
  const shells_of_type sk = shells_of(K, lK), sb = shells_of(B, lB);
  const i64 f3 = i64{2 * lK + 1} * (2 * lB + 1) * (2 * lC + 1);
  const int nc_pair = (2 * lB + 1) * (2 * lC + 1);
  const int sel[6] = {1, 2, 3, 4, 5, 6};
  mem_array<double> half(std::max<i64>(sk.count * f3, 1));
  contracted_run("kern_ri3c_triplet_grad", fit, pairs, K, B, C, nfit, npairs, lK, lB, lC, 7, sel, 6,
                 false, threshold,
                 [&](const triplet_work& w, const fit_side& f, const prim_pair_record&,
                     const double* w1, const double*) {
                   const int nbc = sb.count * (C.lmax >= lC ? C.shells_per_l[lC] : 0);
                   vec_fill(half.data(), 0.0, sk.count * f3);
                   for (int y = 0; y < nbc; ++y)
                     if (w1[y] != 0.0)
                       vec_axpy(half.data(), density + y * sk.count * f3, w1[y], sk.count * f3);
                   const double* dens[1] = {half.data()};
                   const int first[1] = {0};
                   gradient_add(gradient, w, f, nc_pair, 6, dens, first, 1);
                 });
}

void kern_ri3c_triplet_ls_grad(const double* density, double* gradient, const prim_pair_record* fit,
                               const prim_pair_record* pairs, const basis_atom_block& K,
                               const basis_atom_block& B, const basis_atom_block& C, int nfit,
                               int npairs, int lK, int lB, int lC, double threshold) {
  const shells_of_type sk = shells_of(K, lK), sb = shells_of(B, lB);
  const i64 f3 = i64{2 * lK + 1} * (2 * lB + 1) * (2 * lC + 1);
  const int nc_pair = (2 * lB + 1) * (2 * lC + 1);
  const int sel[12] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  mem_array<double> half(std::max<i64>(2 * sk.count * f3, 1));
  contracted_run("kern_ri3c_triplet_ls_grad", fit, pairs, K, B, C, nfit, npairs, lK, lB, lC, 14,
                 sel, 12, true, threshold,
                 [&](const triplet_work& w, const fit_side& f, const prim_pair_record&,
                     const double* w1, const double* w2) {
                   const int nbc = sb.count * (C.lmax >= lC ? C.shells_per_l[lC] : 0);
                   double* G0 = half.data();
                   double* G1 = G0 + sk.count * f3;
                   vec_fill(G0, 0.0, 2 * sk.count * f3);
                   for (int y = 0; y < nbc; ++y) {
                     const double* D = density + y * sk.count * f3;
                     if (w1[y] != 0.0) vec_axpy(G0, D, w1[y], sk.count * f3);
                     if (w2[y] != 0.0) vec_axpy(G1, D, w2[y], sk.count * f3);
                   }
                   const double* dens[2] = {G0, G1};
                   const int first[2] = {0, 6};
                   gradient_add(gradient, w, f, nc_pair, 12, dens, first, 2);
                 });
}

} // namespace molvane
