/*
 * Measures how much of each orbital sits on each atom by summing C times SC over that atom's
 * functions, prints the resulting tables, and mixes orbitals by 2 x 2 rotations. The routines take
 * C and SC as a matched pair, and the rotation loop turns both alike, so it never needs the
 * overlap matrix. Only the record-based print routine forms SC itself, in a matrix product that
 * each node has to enter.
 */
#include "scf/orbital_localize.h"

#include "chem/print.h"
#include "linalg/mult.h"
#include "linalg/print.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// sum_{mu in A} (x[mu] y'[mu] + y[mu] x'[mu]) over atom A's functions.
double cross_population(const double* ci, const double* sci, const double* cj, const double* scj,
                        int first, int end) {
  // Both orders are summed, so the value is symmetric in the two orbitals; for x = y it would be
  // twice the atomic population.
  double sum = 0.0;
  for (int mu = first; mu < end; ++mu) sum += ci[mu] * scj[mu] + sci[mu] * cj[mu];
  return sum;
}

} // namespace

void orbital_atom_populations(double* P, const double* C, const double* SC, const int* off, int n,
                              int count, int natom) {
  for (int i = 0; i < count; ++i) {
    const double* c = C + static_cast<i64>(i) * n;
    const double* sc = SC + static_cast<i64>(i) * n;
    for (int a = 0; a < natom; ++a) {
      double q = 0.0;
      for (int mu = off[a]; mu < off[a + 1]; ++mu) q += c[mu] * sc[mu];
      // One row of natom values per orbital: i = 2, a = 1 with natom = 3 goes to element 7. A
      // population can be negative, since c and S c may differ in sign.
      P[static_cast<i64>(i) * natom + a] = q;
    }
  }
}

void print_orbital_populations(std::string_view overlap, std::string_view orbitals,
                               std::string_view offsets, int natom, int n, int first, int count,
                               int flag) {
  const bool master = mp_master();
  const i64 nc = static_cast<i64>(n) * count;
  mem_array<double> S(master ? packed_size(n) : 0), C(master ? nc : 0), SC(master ? nc : 0);
  mem_array<int> off(master ? natom + 1 : 0);
  if (master) {
    dic_read(overlap, 0, S.data(), 8 * packed_size(n));
    dic_read(orbitals, 8 * static_cast<i64>(first) * n, C.data(), 8 * nc);
    dic_read(offsets, 0, off.data(), 4 * static_cast<i64>(natom + 1));
  }
  // Runs on every node, with empty arrays on all but node 0, so the early return has to stay below
  // it.
  mat_mult(S.data(), C.data(), SC.data(), n, n, count, mode_packed, mode_dense, mode_dense, 1.0,
           0.0);
  if (!master) return;
  mem_array<double> P(static_cast<i64>(count) * natom);
  // Passing SC for both factors turns the products into squares; these no longer add up to the
  // S-norm.
  orbital_atom_populations(P.data(), flag ? SC.data() : C.data(), SC.data(), off.data(), n, count,
                           natom);
  std::printf("pop:\n");
  print_matrix(P.data(), natom, count);
  std::fflush(stdout);
}

void print_localization_populations(const double* C, const double* SC, int n, int count, int natom,
                                    const int* off) {
  // One allocation holds the populations and, behind them, the sums: for count = 3, natom = 2 the
  // table takes elements 0..5 and the sums 6..8.
  mem_array<double> P(static_cast<i64>(count) * natom + count);
  double* sums = P.data() + static_cast<i64>(count) * natom;
  orbital_atom_populations(P.data(), C, SC, off, n, count, natom);
  double total = 0.0;
  for (int i = 0; i < count; ++i) {
    const double* p = P.data() + static_cast<i64>(i) * natom;
    // An orbital wholly on one atom gives 1, one shared equally by two atoms 0.25 + 0.25 = 0.5.
    sums[i] = vec_dot(p, p, natom);
    total += sums[i];
  }
  std::printf("  localization sum = %12.6lf\n", total);
  print_vectors(P.data(), sums, natom, count);
}

void localize_by_populations(double* C, double* SC, int n, int count, int natom, const int* off) {
  print_localization_populations(C, SC, n, count, natom, off);
  for (int sweep = 0; sweep < 64; ++sweep) {
    double tmax = 0.0;
    for (int j = 1; j < count; ++j) {
      double* cj = C + static_cast<i64>(j) * n;
      double* scj = SC + static_cast<i64>(j) * n;
      for (int i = 0; i < j; ++i) {
        double* ci = C + static_cast<i64>(i) * n;
        double* sci = SC + static_cast<i64>(i) * n;
        double a = 0.0, b = 0.0;
        for (int atom = 0; atom < natom; ++atom) {
          double qi = 0.0, qj = 0.0;
          for (int mu = off[atom]; mu < off[atom + 1]; ++mu) {
            qi += ci[mu] * sci[mu];
            qj += cj[mu] * scj[mu];
          }
          const double d = qi - qj;
          const double f = cross_population(ci, sci, cj, scj, off[atom], off[atom + 1]);
          a += d * d - f;
          b += d * f;
        }
        const double theta = std::fabs(a) + std::fabs(b) > 1e-15 ? 0.25 * std::atan2(b, a) : 0.0;
        // Recorded before the small-angle skip, so tmax covers skipped pairs too. With fewer than
        // two orbitals there are no pairs, tmax stays 0 and the first sweep ends the loop.
        tmax = std::fmax(tmax, std::fabs(theta));
        if (std::fabs(theta) < 1e-6) continue;
        const double s = std::sin(theta), c = std::cos(theta);
        vec_rotate(ci, cj, s, c, n); // i := c i + s j, j := c j - s i
        // S is linear, so the same rotation of SC gives S times the new vectors without another
        // product. Leaving it out would falsify the populations of the pairs that follow.
        vec_rotate(sci, scj, s, c, n);
      }
    }
    std::printf("  tmax = %10.8lf\n", tmax);
    std::fflush(stdout);
    if (tmax < 1e-6) break;
  }
  print_localization_populations(C, SC, n, count, natom, off);
}

} // namespace molvane
