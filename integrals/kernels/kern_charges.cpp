/*
 * Evaluates potentials of primitive-pair records at points or Gaussian charges. Each kernel walks
 * the records and lets charge_cube turn one record and one centre into seeds and a Hermite cube,
 * which generated contract, gather or dot routines then combine with the Hermite vectors. The
 * seeds and cube share one work block and are overwritten by the next charge_cube call, so each
 * cube must be used up before that.
 */
#include "integrals/kernels/kern_charges.h"

#include "integrals/generated/hermite_kernels.h"
#include "integrals/kernels/boys.h"
#include "integrals/kernels/hermite_cube.h"
#include "integrals/kernels/kern_limits.h"
#include "integrals/kernels/packed_order.h"
#include "linalg/vec.h"
#include "runtime/mem.h"

#include <cmath>
#include <cstdint>

namespace molvane {
namespace {

constexpr double inv_pi_3_2 = 0.17958712212516656; // 1 / pi^(3/2)
constexpr int work_boys = boys_max_order + 1;
constexpr std::int64_t work_fixed = work_boys + cube_size; // Boys values, then the cube

// Boys values and cube of order `order` of record r against the point C with exponent g
// (0: a point) and the sign of the factor; returns nothing, fills work.
void charge_cube(double* work, const prim_pair_record& r, const double* C, double g, double sign,
                 int order) {
  // The point case needs its own branch because g = 0 in the quotient would give h = 0. For p = 2
  // and g = 2 the quotient gives h = 1.
  const double h = g == 0.0 ? r.p : r.p * g / (r.p + g);
  const double pc[3] = {r.P[0] - C[0], r.P[1] - C[1], r.P[2] - C[2]};
  const double x = h * (pc[0] * pc[0] + pc[1] * pc[1] + pc[2] * pc[2]);
  boys_values(work, x, -2 * h, sign * r.K * std::sqrt(h) * inv_pi_3_2, order);
  hermite_r_cube(order, pc, work, work + work_boys);
}

// The semi-empirical wrappers: acc = R of the record at C, then dot products with `blocks`
// blocks of each vector.
void nddo_potential(double* out, const double C[3], const prim_pair_record* list, int count,
                    int nvec, int blocks, const char* who) {
  // Clearing comes before the empty-list return, so an empty list still yields zeros.
  vec_fill(out, 0.0, std::int64_t{blocks} * nvec);
  if (count == 0) return;
  kern_check_list_l(who, list, count);
  // The accumulator is sized for the largest permitted record order, so one block serves every
  // record.
  mem_array<double> work(work_fixed + packed_count(kern_max_record_l));
  double* cube = work.data() + work_boys;
  double* acc = cube + cube_size;
  const double one = 1.0;
  for (int r = 0; r < count; ++r) {
    const prim_pair_record& rec = list[r];
    const int L = rec.L, n = packed_count(L);
    vec_fill(acc, 0.0, n);
    charge_cube(work.data(), rec, C, 0.0, 1.0, L);
    // The single input component 1.0 makes the contraction add the bare cube entries to acc in
    // packed order. This is done once per record, leaving one dot product per vector block.
    hermite_contract_table[L](acc, cube, &one, hermite_gather_table[0]);
    // The output groups by block, the input by vector: with nvec = 4 and blocks = 7, i = 2 and c =
    // 3 read the vector at 17 n and add to out[14].
    for (int i = 0; i < nvec; ++i)
      for (int c = 0; c < blocks; ++c)
        out[std::int64_t{c} * nvec + i] +=
            hermite_dot_table[L](acc, rec.herm + (std::int64_t{i} * blocks + c) * n);
  }
}

} // namespace

void kern_nuclear_attraction(const prim_pair_record* list, const double* C, const double* g,
                             const double* Z, int count, int charges, bool zero) {
  if (count == 0) return;
  kern_check_list_l("kern_nuclear_attraction", list, count);
  mem_array<double> work(work_fixed);
  double* cube = work.data() + work_boys;
  for (int r = 0; r < count; ++r) {
    const prim_pair_record& rec = list[r];
    const int L = rec.L, n = packed_count(L);
    if (zero) vec_fill(rec.herm2, 0.0, std::int64_t{charges} * n);
    for (int i = 0; i < charges; ++i) {
      // Both the centre vector and h depend on the charge, so the cube is rebuilt for each one. Z
      // stays out of the seeds and enters below as a one-component input vector.
      charge_cube(work.data(), rec, C + 3 * i, g[i], -1.0, L);
      hermite_contract_table[L](rec.herm2 + std::int64_t{i} * n, cube, Z + i,
                                hermite_gather_table[0]);
    }
  }
}

void kern_potential_points(double* out, const double* points, const double* exponents,
                           const prim_pair_record* list, int count, int npoints, int order) {
  if (count == 0) return;
  const int top = kern_check_list_l("kern_potential_points", list, count);
  kern_check_side_l("kern_potential_points", order);
  // Cube entries are addressed by the sum of an input and an output component, so the limit
  // applies to the combined order.
  kern_check_order("kern_potential_points", top + order);
  mem_array<double> work(work_fixed);
  double* cube = work.data() + work_boys;
  const int m = packed_count(order);
  const hermite_contract_fn contract = hermite_contract_table[order];
  for (int r = 0; r < count; ++r) {
    const prim_pair_record& rec = list[r];
    const hermite_gather_fn gather = hermite_gather_table[rec.L];
    for (int i = 0; i < npoints; ++i) {
      const double g = exponents ? exponents[i] : 0.0;
      charge_cube(work.data(), rec, points + 3 * i, g, 1.0, rec.L + order);
      double* o = out + std::int64_t{i} * m;
      // The contraction adds to whatever o holds, so o is flipped before and after: old values
      // regain their sign and only the new terms keep (-1)^|k|. An odd component holding 5 that
      // receives 2 goes -5, -3, 3, which is 5 - 2.
      hermite_flip_odd(o, order);
      contract(o, cube, rec.herm, gather);
      hermite_flip_odd(o, order);
    }
  }
}

void kern_point_charge_potential(const prim_pair_record* list, int count, const double C[3],
                                 double g, double Z, int nvec, double* out) {
  vec_fill(out, 0.0, nvec);
  if (count == 0) return;
  kern_check_list_l("kern_point_charge_potential", list, count);
  mem_array<double> work(work_fixed);
  double* cube = work.data() + work_boys;
  for (int r = 0; r < count; ++r) {
    const prim_pair_record& rec = list[r];
    const int L = rec.L, n = packed_count(L);
    // The cube depends only on the record and the charge, so all nvec vectors share it. Z
    // multiplies each gathered sum afterwards.
    charge_cube(work.data(), rec, C, g, 1.0, L);
    for (int i = 0; i < nvec; ++i)
      out[i] += Z * hermite_gather_table[L](cube, rec.herm + std::int64_t{i} * n);
  }
}

void kern_point_potential_nddo(double* out, const double C[3], const prim_pair_record* list,
                               int count, int nvec) {
  nddo_potential(out, C, list, count, nvec, 1, "kern_point_potential_nddo");
}

void kern_point_potential_nddo_grad(double* out, const double C[3], const prim_pair_record* list,
                                    int count, int nvec) {
  // Seven blocks per vector make out 7 nvec doubles long, with the values of block 0 in the first
  // nvec.
  nddo_potential(out, C, list, count, nvec, 7, "kern_point_potential_nddo_grad");
}

} // namespace molvane
