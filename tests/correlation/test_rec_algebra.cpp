// The record algebra against plain loops of each routine's formula on random records, one table
// row per routine and factor case; the one-process results are the reference of the runs on 2
// and 3 processes (1e-12).
#include "correlation/records/dist_record.h"
#include "correlation/records/rec_algebra.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace molvane {
namespace {

using testing::gather_record;
using testing::put_record;
using testing::random_values;
using testing::store_test;
using testing::test_record;
using vec = std::vector<double>;

// Serves as poison: arithmetic with a NaN gives NaN, and a NaN fails both the near and the exact
// comparisons, so storing it where a routine must not read shows up in the result.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
// Relative for expected values above 1 in magnitude and absolute below that, through the max() in
// expect_near_all.
constexpr double tolerance = 1e-12;

// The size check comes first because got is indexed by want's length. A failed ASSERT returns from
// this helper only, so the calling test carries on with its next statement. An expected 50 allows
// a deviation of 5e-11, an expected 0.01 still allows 1e-12.
void expect_near_all(const vec& got, const vec& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < want.size(); ++k)
    ASSERT_NEAR(got[k], want[k], tolerance * std::max(1.0, std::fabs(want[k])))
        << what << " element " << k;
}

// Occupied energies below the virtual ones, so that no denominator is zero.
vec occupied_energies(int n, unsigned seed) {
  // With these limits and those of virtual_energies, a difference e_v - e_o is at least 0.2 + 0.5
  // = 0.7, and the o form, which uses -e_o alone, gets at least 0.5.
  return random_values(static_cast<std::size_t>(n), seed, -2.0, -0.5);
}
vec virtual_energies(int n, unsigned seed) {
  return random_values(static_cast<std::size_t>(n), seed, 0.2, 3.0);
}
// Stores v as a record of one column. R = 0 is also what the o and vo records of this file use,
// while records with occupied rows give a positive R.
void put_vector(const std::string& name, const vec& v) {
  put_record({name, static_cast<int>(v.size()), 1, 1, 0, 1}, v);
}

// ---- Denominators ------------------------------------------------------------------------------

struct denominator_case {
  const char* form; // o, vo, voo, vvoo, vvoo_u
  int no1, no2, nv1, nv2;
  // Factors of the update Z = a Z + b (X scaled by the denominator).
  double a, b;
  // Negative divides X by the orbital-energy difference; zero and positive both multiply by it,
  // which is why the table has rows with 0 and with 1.
  int s;
};

// Each row stores random Z and X, rebuilds the denominator of every element from its position,
// runs the routine of its form and compares the whole of Z.
TEST_F(store_test, DenominatorsAgainstTheirFormula) {
  const std::vector<denominator_case> cases = {
      {"o", 4, 0, 0, 0, 0.5, 2.0, -1},       {"o", 3, 0, 0, 0, 0.0, 1.0, 0},
      {"vo", 3, 0, 5, 0, 1.0, -1.0, -1},     {"vo", 2, 0, 4, 0, 0.0, 0.5, 1},
      {"voo", 3, 0, 4, 0, 0.75, 1.5, -1},    {"voo", 4, 0, 2, 0, 0.0, 1.0, 0},
      {"vvoo", 3, 0, 4, 0, 0.5, 2.0, -1},    {"vvoo", 2, 0, 5, 0, 0.0, -1.0, -1},
      {"vvoo", 4, 0, 3, 0, 1.0, 1.0, 1},     {"vvoo", 3, 0, 1, 0, 0.0, 1.0, 0},
      {"vvoo_u", 2, 3, 4, 2, 0.25, 1.0, -1}, {"vvoo_u", 3, 2, 1, 5, 0.0, 2.0, 1},
  };
  testing::cross_run run("records_denominators");
  int index = 0;
  for (const denominator_case& c : cases) {
    // The rows reuse record names with other extents, so the store is emptied before each one.
    testing::reset_store();
    const std::string form = c.form;
    SCOPED_TRACE(form + " case " + std::to_string(index));
    const bool u = form == "vvoo_u";
    // Only vvoo_u has a second spin. The other forms carry zeros for no2 and nv2 in the table and
    // take the first pair of extents instead, so the vvoo and vvoo_u reference can share one
    // formula.
    const int no1 = c.no1, no2 = u ? c.no2 : c.no1, nv1 = c.nv1, nv2 = u ? c.nv2 : c.nv1;
    const vec eo1 = occupied_energies(no1, 11), eo2 = u ? occupied_energies(no2, 12) : eo1;
    const vec ev1 = virtual_energies(nv1, 13), ev2 = u ? virtual_energies(nv2, 14) : ev1;
    put_vector("ci.eo", eo1);
    put_vector("ci.ev", ev1);
    put_vector("ci.eob", eo2);
    put_vector("ci.evb", ev2);
    test_record z, x;
    // The extents are listed with the fastest index first, and the index arithmetic below depends
    // on that order: a, then b for the doubles, then the occupied indices.
    if (form == "o") z = {"ci.Zo", no1, 1, 1, 0, 1};
    if (form == "vo") z = {"ci.Zvo", nv1, no1, 1, 0, 1};
    if (form == "voo") z = {"ci.Zvoo", nv1, 1, no1, no1, 1};
    if (form == "vvoo" || u) z = {"ci.Zvvoo", nv1, nv2, no1, no2, 1};
    x = z;
    x.name = "ci.Xrec";
    const auto size = static_cast<std::size_t>(z.global_size());
    const vec x0 = random_values(size, 21);
    // With a = 0 Z is never read: it starts as NaN.
    const vec z0 = c.a == 0 ? vec(size, nan_value) : random_values(size, 22);
    put_record(z, z0);
    put_record(x, x0);
    // The denominator of every element, from the element's indices.
    vec want(size);
    for (std::size_t k = 0; k < size; ++k) {
      double d = 0;
      if (form == "o") d = -eo1[k];
      // Element k is i * nv1 + a. With nv1 = 5, k = 7 gives a = 2 and i = 1.
      if (form == "vo") d = ev1[k % nv1] - eo1[k / nv1];
      if (form == "voo") {
        // Undoes k = (i * no1 + j) * nv1 + a. With nv1 = 4 and no1 = 3, k = 17 gives a = 1, j = 4
        // % 3 = 1 and i = 17 / 12 = 1.
        const std::size_t a = k % nv1, j = k / nv1 % no1, i = k / (nv1 * no1);
        d = ev1[a] - eo1[j] - eo1[i];
      }
      if (form == "vvoo" || u) {
        // Undoes k = ((j * no1 + i) * nv2 + b) * nv1 + a. With nv1 = 4, nv2 = 2 and no1 = 2, k =
        // 29 gives a = 1, b = 7 % 2 = 1, i = 3 % 2 = 1 and j = 29 / 16 = 1.
        const std::size_t a = k % nv1, b = k / nv1 % nv2, i = k / (nv1 * nv2) % no1,
                          j = k / (nv1 * nv2 * no1);
        d = ev1[a] + ev2[b] - eo1[i] - eo2[j];
      }
      const double term = c.s < 0 ? x0[k] / d : x0[k] * d;
      // The branch on a is needed because 0 * NaN is NaN: a plain product would carry the poisoned
      // Z into the expected values.
      want[k] = (c.a == 0 ? 0.0 : c.a * z0[k]) + c.b * term;
    }
    if (form == "o") apply_denominators_o(z.name, x.name, "ci.eo", c.a, c.b, no1, c.s);
    if (form == "vo")
      apply_denominators_vo(z.name, x.name, "ci.eo", "ci.ev", c.a, c.b, no1, nv1, c.s);
    if (form == "voo")
      apply_denominators_voo(z.name, x.name, "ci.eo", "ci.ev", c.a, c.b, no1, nv1, c.s);
    if (form == "vvoo")
      apply_denominators_vvoo(z.name, x.name, "ci.eo", "ci.ev", c.a, c.b, no1, nv1, c.s);
    if (u)
      apply_denominators_vvoo_u(z.name, x.name, "ci.eo", "ci.eob", "ci.ev", "ci.evb", c.a, c.b, no1,
                                no2, nv1, nv2, c.s);
    const vec got = gather_record(z);
    expect_near_all(got, want, form);
    EXPECT_EQ(gather_record(x), x0) << "X is read only";
    // The running index is part of the key, so two rows of the same form keep separate reference
    // results.
    run.check("denominators" + std::to_string(index++), got, tolerance);
  }
}

// A zero difference of a division, or a non-finite one, stops the run naming the orbitals.
TEST_F(store_test, DenominatorsStopOnZeroOrNonFiniteDifferences) {
  // Z doubles as X in the calls of this test, so they also run the routines in place.
  const int No = 3, Nv = 2;
  const test_record z{"ci.Zvvoo", Nv, Nv, No, No, 1};
  put_record(z, random_values(static_cast<std::size_t>(z.global_size()), 5));
  // e_v[0] = e_o[0]: the element (a, b, i, j) = (1, 1, 1, 1) of row 0 (node 0) divides by zero.
  vec eo = {0.25, -1.0, -2.0}, ev = {0.25, 1.0};
  put_vector("ci.eo", eo);
  put_vector("ci.ev", ev);
  // Only one element has a zero difference: 0.25 + 0.25 - 0.25 - 0.25. It lies on node 0, so the
  // master alone expects the stop, while the other nodes make the same call on their own rows and
  // must come through it.
  if (mp_master())
    EXPECT_FATAL(apply_denominators_vvoo(z.name, z.name, "ci.eo", "ci.ev", 0, 1, No, Nv, -1),
                 "orbital-energy denominator of occupied 1,1 -> virtual 1,1 is zero");
  else
    apply_denominators_vvoo(z.name, z.name, "ci.eo", "ci.ev", 0, 1, No, Nv, -1);
  // Multiplying by a zero difference is fine; an orbital energy that is not finite stops every
  // node.
  apply_denominators_vvoo(z.name, z.name, "ci.eo", "ci.ev", 0, 1, No, Nv, 1);
  // Multiplication accepts a zero difference but not an infinite energy, so the next call uses s =
  // 1 to show that the finiteness check does not depend on dividing. The message counts orbitals
  // from 1, hence ev[1] is virtual orbital 2.
  ev[1] = std::numeric_limits<double>::infinity();
  put_vector("ci.ev", ev);
  testing::expect_collective_stop(
      [&] { apply_denominators_vvoo(z.name, z.name, "ci.eo", "ci.ev", 1, 1, No, Nv, 1); },
      "orbital energy inf of virtual orbital 2 is not finite");
  // The master-only forms: the singles of occupied 2 -> virtual 1.
  const test_record t{"ci.Tvo", Nv, No, 1, 0, 1};
  put_record(t, random_values(static_cast<std::size_t>(t.global_size()), 6));
  // e_v[0] - e_o[1] = -1 - (-1) = 0 is the only zero among the six differences, so the message can
  // name just one pair.
  put_vector("ci.ev", {-1.0, 1.0});
  // Used as Z, X and energies at once in the o form; its second entry is the zero that the message
  // reports as occupied 2.
  put_vector("ci.d", {1.0, 0.0, 2.0});
  if (mp_master()) {
    EXPECT_FATAL(apply_denominators_vo(t.name, t.name, "ci.eo", "ci.ev", 0, 1, No, Nv, -1),
                 "of occupied 2 -> virtual 1 is zero");
    EXPECT_FATAL(apply_denominators_o("ci.d", "ci.d", "ci.d", 0, 1, No, -1),
                 "of occupied 2 is zero");
  }
}

// ---- Diagonal densities -------------------------------------------------------------------------

struct density_case {
  const char* form; // vo, vvoo, vvoo_u
  int no1, no2, nv1, nv2;
  // Factors of D = b D + a (sum of products of X and Y).
  double a, b;
  bool one_record; // X = Y (vvoo) or one record for both occupied and both virtual vectors (_u)
};

// The sums over products are formed first in plain loops, then combined with the stored diagonals.
// Occupied entries lose what the virtual ones gain.
TEST_F(store_test, DiagonalDensitiesAgainstTheirFormula) {
  const std::vector<density_case> cases = {
      {"vo", 3, 0, 4, 0, 0.5, 0.0, false},     {"vo", 2, 0, 5, 0, -1.0, 1.0, false},
      {"vvoo", 3, 0, 4, 0, 2.0, 0.0, false},   {"vvoo", 4, 0, 3, 0, 0.5, 1.0, false},
      {"vvoo", 2, 0, 5, 0, 1.0, 1.0, true},    {"vvoo_u", 2, 3, 4, 2, 1.0, 1.0, false},
      {"vvoo_u", 3, 2, 1, 3, 0.5, 0.0, false}, {"vvoo_u", 3, 3, 4, 4, -1.0, 1.0, true},
  };
  testing::cross_run run("records_densities");
  int index = 0;
  for (const density_case& c : cases) {
    testing::reset_store();
    const std::string form = c.form;
    SCOPED_TRACE(form + " case " + std::to_string(index));
    const bool u = form == "vvoo_u";
    const int no1 = c.no1, no2 = u ? c.no2 : c.no1, nv1 = c.nv1, nv2 = u ? c.nv2 : c.nv1;
    test_record x = form == "vo" ? test_record{"ci.Tvo", nv1, no1, 1, 0, 1}
                                 : test_record{"ci.Tvvoo", nv1, nv2, no1, no2, 1};
    test_record y = x;
    // Sharing means different things by form: in vvoo it makes Y the same record as X, whereas in
    // vvoo_u it merges the two spins' density vectors and Y stays a record of its own.
    y.name = form == "vvoo" && c.one_record ? x.name : "ci.Yrec";
    const auto size = static_cast<std::size_t>(x.global_size());
    const vec x0 = random_values(size, 31);
    // When Y is X, the reference has to use the values actually stored under that name, not a
    // second random set.
    const vec y0 = y.name == x.name ? x0 : random_values(size, 32);
    put_record(x, x0);
    if (y.name != x.name) put_record(y, y0);
    // Stored diagonals: NaN when b = 0 (they must not be read).
    const bool shared = u && c.one_record;
    // Sharing needs equal extents for both spins, since one vector then receives both
    // contributions; the shared row of the table has 3, 3 and 4, 4.
    const std::string o1 = "ci.do", o2 = shared ? o1 : "ci.dob", v1 = "ci.dv",
                      v2 = shared ? v1 : "ci.dvb";
    auto stored = [&](int n, unsigned seed) {
      return c.b == 0 ? vec(static_cast<std::size_t>(n), nan_value)
                      : random_values(static_cast<std::size_t>(n), seed);
    };
    const vec so1 = stored(no1, 41), so2 = shared ? so1 : stored(no2, 42);
    const vec sv1 = stored(nv1, 43), sv2 = shared ? sv1 : stored(nv2, 44);
    put_vector(o1, so1);
    put_vector(v1, sv1);
    if (u && !shared) {
      put_vector(o2, so2);
      put_vector(v2, sv2);
    }
    // Contributions are collected from zero, apart from the stored diagonals, so that those are
    // scaled by b exactly once even when two contributions land in one vector.
    vec do1(no1, 0.0), do2(no2, 0.0), dv1(nv1, 0.0), dv2(nv2, 0.0);
    if (form == "vo")
      for (int i = 0; i < no1; ++i)
        for (int a = 0; a < nv1; ++a) {
          const double f = c.a * x0[i * nv1 + a] * y0[i * nv1 + a];
          do1[i] -= f;
          dv1[a] += f;
        }
    else
      for (int j = 0; j < no2; ++j)
        for (int i = 0; i < no1; ++i)
          for (int b = 0; b < nv2; ++b)
            for (int a = 0; a < nv1; ++a) {
              const std::size_t block = (static_cast<std::size_t>(j) * no1 + i) * nv1 * nv2;
              // The closed-shell form takes Y(a,b) - 1/2 Y(b,a) within a pair block. Swapping a
              // and b stays inside the block only because nv2 equals nv1 there; vvoo_u uses Y as
              // it is.
              const double yv = u ? y0[block + b * nv1 + a]
                                  : y0[block + b * nv1 + a] - 0.5 * y0[block + a * nv1 + b];
              const double f = c.a * x0[block + b * nv1 + a] * yv;
              do1[i] -= f;
              do2[j] -= f;
              dv1[a] += f;
              dv2[b] += f;
            }
    auto updated = [&](const vec& s, const vec& part) {
      vec d(part);
      // A stored diagonal is left out entirely for b = 0, because it is NaN then and even a zero
      // factor would spread it.
      for (std::size_t k = 0; k < d.size(); ++k) d[k] += c.b == 0 ? 0.0 : c.b * s[k];
      return d;
    };
    // want_o2 and want_v2 stay empty unless the second spin has its own vectors, and the
    // comparison further down uses that as its condition.
    vec want_o1, want_o2, want_v1, want_v2;
    if (form == "vo") {
      rec_diag_density_vo(x.name, y.name, o1, v1, c.a, c.b, no1, nv1);
      want_o1 = updated(so1, do1);
      want_v1 = updated(sv1, dv1);
    } else if (form == "vvoo") {
      rec_diag_density_vvoo(x.name, y.name, o1, v1, c.a, c.b, no1, nv1);
      // One occupied and one virtual vector take the sums of both electrons, so the parts of j and
      // b are added to those of i and a before the stored values come in.
      for (int k = 0; k < no1; ++k) do1[k] += do2[k];
      for (int k = 0; k < nv1; ++k) dv1[k] += dv2[k];
      want_o1 = updated(so1, do1);
      want_v1 = updated(sv1, dv1);
    } else {
      rec_diag_density_vvoo_u(x.name, y.name, o1, o2, v1, v2, c.a, c.b, no1, no2, nv1, nv2);
      if (shared) {
        for (int k = 0; k < no1; ++k) do1[k] += do2[k];
        for (int k = 0; k < nv1; ++k) dv1[k] += dv2[k];
      } else {
        want_o2 = updated(so2, do2);
        want_v2 = updated(sv2, dv2);
      }
      want_o1 = updated(so1, do1);
      want_v1 = updated(sv1, dv1);
    }
    vec got = testing::shared_doubles(o1, want_o1.size());
    vec got_v = testing::shared_doubles(v1, want_v1.size());
    if (!want_o2.empty()) {
      const vec got_o2 = testing::shared_doubles(o2, want_o2.size());
      const vec got_v2 = testing::shared_doubles(v2, want_v2.size());
      expect_near_all(got_o2, want_o2, "D_o2");
      expect_near_all(got_v2, want_v2, "D_v2");
      got.insert(got.end(), got_o2.begin(), got_o2.end());
      got.insert(got.end(), got_v2.begin(), got_v2.end());
    }
    // Read afresh because got may already hold the second spin's vectors too, and its length would
    // no longer match want_o1.
    expect_near_all(testing::shared_doubles(o1, want_o1.size()), want_o1, "D_o");
    expect_near_all(got_v, want_v1, "D_v");
    got.insert(got.end(), got_v.begin(), got_v.end());
    run.check("density" + std::to_string(index++), got, tolerance);
  }
}

// ---- Slot combinations --------------------------------------------------------------------------

struct combine_case {
  const char* form; // vo, vvoo, vvoo_u, voo
  int B, R, P, Q;   // vo: P Q; vvoo and voo: No = B = R, Nv = P; vvoo_u: all four
  // Scales Z's slot t before the X slots are added.
  double x;
  // One coefficient per X slot, starting at slot u. An empty list leaves only the scaling by x,
  // which clears the slot when x = 0.
  vec c;
  // Nonzero replaces each X block by 2X - X^T; only vvoo rows set it.
  int spin;
  bool nan_z; // Z's slot t starts as NaN (x = 0 must not read it)
  int nan_x;  // X slot u + nan_x is NaN (its zero coefficient must skip it), -1: none
};

TEST_F(store_test, SlotCombinationsAgainstTheirFormula) {
  const std::vector<combine_case> cases = {
      {"vvoo", 3, 3, 4, 4, 0.0, {1.0}, 0, true, -1},            // copy
      {"vvoo", 3, 3, 4, 4, 0.0, {}, 0, true, -1},               // clear
      {"vvoo", 2, 2, 5, 5, 2.0, {}, 0, false, -1},              // scale
      {"vvoo", 3, 3, 4, 4, 0.5, {0.3, 0.0, -1.2}, 0, false, 1}, // zero coefficient skipped
      {"vvoo", 2, 2, 3, 3, 1.0, {0.7, -0.4}, 1, false, -1},     // spin-adapted
      {"vvoo", 4, 4, 2, 2, 0.0, {0.0, 2.0}, 1, true, 0},        // spin-adapted copy
      {"vo", 1, 0, 4, 3, 0.5, {1.5, 0.0, -0.5}, 0, false, 1},
      {"vo", 1, 0, 2, 2, 0.0, {1.0}, 0, true, -1},
      {"vvoo_u", 3, 2, 4, 1, -1.0, {0.25, 0.5}, 0, false, -1},
      {"vvoo_u", 2, 3, 2, 5, 0.0, {0.0, 0.0, 3.0}, 0, true, 0},
      {"voo", 3, 3, 4, 1, 0.5, {1.0, -1.0, 0.5}, 0, false, -1},
      {"voo", 2, 2, 5, 1, 0.0, {}, 0, true, -1},
  };
  testing::cross_run run("records_combinations");
  // Z has two slots and X four, so up to three coefficients reach X slots 1 to 3. Starting both at
  // 1 rather than 0 makes a routine that ignores a slot offset fail.
  const int t = 1, u = 1;
  int index = 0;
  for (const combine_case& c : cases) {
    testing::reset_store();
    const std::string form = c.form;
    SCOPED_TRACE(form + " case " + std::to_string(index));
    test_record z;
    if (form == "vo") z = {"ci.Zvo", c.P, c.Q, 1, 0, 2};
    if (form == "vvoo") z = {"ci.Z2K", c.P, c.P, c.B, c.R, 2};
    if (form == "vvoo_u") z = {"ci.Z2K", c.P, c.Q, c.B, c.R, 2};
    if (form == "voo") z = {"ci.Zvoo", c.P, 1, c.B, c.R, 2};
    test_record x = z;
    x.name = "ci.T2K";
    x.K = 4;
    const std::size_t slot = static_cast<std::size_t>(z.global_size() / 2);
    vec z0 = random_values(2 * slot, 51), x0 = random_values(4 * slot, 52);
    // Poisoned only in rows with x = 0, where the old content must have no influence.
    if (c.nan_z) std::fill(z0.begin() + t * slot, z0.begin() + (t + 1) * slot, nan_value);
    if (c.nan_x >= 0)
      std::fill(x0.begin() + (u + c.nan_x) * slot, x0.begin() + (u + c.nan_x + 1) * slot,
                nan_value);
    put_record(z, z0);
    put_record(x, x0);
    // The expected slot t: x Z[t] + sum_k c_k X[u+k], spin-adapted blocks 2X - X^T.
    vec want(z0);
    const int nv = c.P;
    for (std::size_t e = 0; e < slot; ++e) {
      double sum = c.x == 0 ? 0.0 : c.x * z0[t * slot + e];
      for (std::size_t k = 0; k < c.c.size(); ++k) {
        // A zero coefficient has to skip its slot, not multiply it: with {0.3, 0.0, -1.2} and
        // nan_x = 1, X slot 2 is all NaN.
        if (c.c[k] == 0) continue;
        const double* xs = x0.data() + (u + k) * slot;
        double value = xs[e];
        if (c.spin) {
          // Finds the transposed partner inside the same pair block. With nv = 4, e = 22 lies in
          // the block starting at 16 with p = 2 and q = 1, and its partner is 16 + 2 * 4 + 1 = 25.
          const std::size_t block = e / (nv * nv) * nv * nv, p = e % nv, q = e / nv % nv;
          value = 2 * xs[e] - xs[block + p * nv + q];
        }
        sum += c.c[k] * value;
      }
      want[t * slot + e] = sum;
    }
    const int m = static_cast<int>(c.c.size());
    // Node 0's coefficients steer every node: the others pass garbage.
    vec coefficients = mp_master() ? c.c : vec(c.c.size(), 1e300);
    const double xf = mp_master() ? c.x : 7.0;
    if (form == "vo")
      combine_vector_set_vo(z.name, x.name, coefficients.data(), c.x, t, u, m, c.P, c.Q);
    if (form == "vvoo")
      combine_vector_set_vvoo(z.name, x.name, coefficients.data(), xf, t, u, m, c.B, c.P, c.spin);
    if (form == "vvoo_u")
      combine_vector_set_vvoo_u(z.name, x.name, coefficients.data(), xf, t, u, m, c.B, c.R, c.P,
                                c.Q);
    if (form == "voo")
      combine_vector_set_voo(z.name, x.name, coefficients.data(), xf, t, u, m, c.B, c.P);
    const vec got = gather_record(z);
    // Running to the end of the data gives exactly slot t because t is the last of Z's two slots;
    // more slots or another t would need an explicit end.
    const vec got_t(got.begin() + t * slot, got.end());
    expect_near_all(got_t, vec(want.begin() + t * slot, want.end()), "slot t");
    // Compared exactly, since a slot outside the target must keep its bits and not merely come
    // close.
    for (std::size_t e = 0; e < slot; ++e) ASSERT_EQ(got[e], z0[e]) << "slot 0 unchanged";
    run.check("combination" + std::to_string(index++), got_t, tolerance);
  }
}

// ---- Dot products -------------------------------------------------------------------------------

struct dot_case {
  const char* form; // o, vo, voo, vvoo, vvoo_u
  int B, R, P, Q;   // o: n = P; vo: P Q; voo and vvoo: No = B = R, Nv = P; vvoo_u: all four
  // True where the sums are added to v, as for o and voo; the other forms overwrite it.
  bool accumulates;
};

TEST_F(store_test, DotProductsAgainstTheirFormula) {
  const std::vector<dot_case> cases = {
      {"o", 1, 0, 5, 1, true},       {"vo", 1, 0, 4, 3, false},   {"voo", 3, 3, 4, 1, true},
      {"voo", 4, 4, 2, 1, true},     {"vvoo", 3, 3, 4, 4, false}, {"vvoo", 2, 2, 5, 5, false},
      {"vvoo_u", 3, 2, 4, 2, false},
  };
  testing::cross_run run("records_dots");
  // X slots 1, 2 and 3 are each contracted with the single Y slot 1, giving three results.
  const int u = 1, w = 1, m = 3;
  int index = 0;
  for (const dot_case& c : cases) {
    testing::reset_store();
    const std::string form = c.form;
    SCOPED_TRACE(form + " case " + std::to_string(index));
    test_record x;
    if (form == "o") x = {"ci.Xo", c.P, 1, 1, 0, 4};
    if (form == "vo") x = {"ci.Xvo", c.P, c.Q, 1, 0, 4};
    if (form == "voo") x = {"ci.Xvoo", c.P, 1, c.B, c.R, 4};
    if (form == "vvoo") x = {"ci.X2K", c.P, c.P, c.B, c.R, 4};
    if (form == "vvoo_u") x = {"ci.X2K", c.P, c.Q, c.B, c.R, 4};
    test_record y = x;
    y.name = "ci.Y2K";
    y.K = 2;
    const std::size_t slot = static_cast<std::size_t>(x.global_size() / 4);
    const vec x0 = random_values(4 * slot, 61), y0 = random_values(2 * slot, 62);
    put_record(x, x0);
    put_record(y, y0);
    const double* ys = y0.data() + w * slot;
    // The weighted Y of each form.
    vec weighted(slot);
    const int nv = c.P, no = c.B;
    // The weights go on Y alone, so one plain sum over X then serves all forms: a factor 2 for vo,
    // 2Y - Y^T for vvoo and voo, and none for o and vvoo_u.
    for (std::size_t e = 0; e < slot; ++e) {
      weighted[e] = ys[e];
      if (form == "vo") weighted[e] = 2 * ys[e];
      if (form == "vvoo") {
        const std::size_t block = e / (nv * nv) * nv * nv, p = e % nv, q = e / nv % nv;
        weighted[e] = 2 * ys[e] - ys[block + p * nv + q];
      }
      if (form == "voo") { // W(a,j,i) = 2 Y(a,j,i) - Y(a,i,j), element a of block j of row i
        // For voo the exchange swaps the two occupied indices and keeps a. With nv = 4 and no = 3,
        // e = 22 is a = 2, j = 2, i = 1, and its partner is (2 * 3 + 1) * 4 + 2 = 30.
        const std::size_t a = e % nv, j = e / nv % no, i = e / (nv * no);
        weighted[e] = 2 * ys[e] - ys[(j * no + i) * nv + a];
      }
    }
    // Nonzero starting values tell adding from overwriting: a form that did the wrong one would be
    // off by exactly these.
    const vec start = {0.5, -0.25, 1.0};
    vec want(m);
    for (int k = 0; k < m; ++k) {
      double sum = 0;
      for (std::size_t e = 0; e < slot; ++e) sum += x0[(u + k) * slot + e] * weighted[e];
      want[k] = (c.accumulates ? start[k] : 0.0) + sum;
    }
    // The other nodes start from a huge value, so the master's result would be ruined if their v
    // entered the sum.
    vec v = mp_master() ? start : vec(m, 1e300);
    if (form == "o") dot_records_o(x.name, y.name, v.data(), u, w, m, c.P);
    if (form == "vo") dot_records_vo(x.name, y.name, v.data(), u, w, m, c.P, c.Q);
    if (form == "voo") dot_records_voo(x.name, y.name, v.data(), u, w, m, c.B, c.P);
    if (form == "vvoo") dot_records_vvoo(x.name, y.name, v.data(), u, w, m, c.B, c.P);
    if (form == "vvoo_u") dot_records_vvoo_u(x.name, y.name, v.data(), u, w, m, c.B, c.R, c.P, c.Q);
    if (mp_master()) {
      expect_near_all(v, want, form);
      run.check("dot" + std::to_string(index), v, tolerance);
    }
    // Advanced outside the master branch so that the case number in the trace is the same on every
    // node.
    ++index;
  }
}

// For X symmetric in its pair blocks, 2<X,X> - <X,X^T> = <X,X>.
TEST_F(store_test, SpinAdaptedDotOfPairSymmetricAmplitudes) {
  const int No = 3, Nv = 4;
  const test_record x{"ci.Tvvoo", Nv, Nv, No, No, 1};
  vec x0 = random_values(static_cast<std::size_t>(x.global_size()), 71);
  for (int block = 0; block < No * No; ++block)
    for (int q = 0; q < Nv; ++q)
      for (int p = 0; p < q; ++p)
        x0[block * Nv * Nv + p * Nv + q] = x0[block * Nv * Nv + q * Nv + p];
  put_record(x, x0);
  double v = 0;
  dot_records_vvoo(x.name, x.name, &v, 0, 0, 1, No, Nv);
  if (mp_master()) {
    // The value is a sum of squares and so positive, which lets it scale its own tolerance.
    EXPECT_NEAR(v, testing::dot_product(x0, x0), 1e-12 * v);
  }
}

// ---- Single routines ----------------------------------------------------------------------------

TEST_F(store_test, PairDomainMask) {
  const int No = 3, Nv = 5;
  const test_record x{"ci.Tvvoo", Nv, Nv, No, No, 1};
  const vec x0 = random_values(static_cast<std::size_t>(x.global_size()), 81);
  put_record(x, x0);
  // Pair (i, j): its count, then its list; entries beyond the count are ignored.
  std::vector<int> domains(No * No + No * No * Nv, -7);
  // Kept beside the flat array to build the expected mask. Pair 0 skips p = 0 and 3 and lists 2,
  // 4, 3: unsorted, so the routine cannot rely on order, but without repeats because doubling
  // modulo 5 maps distinct p to distinct values.
  std::vector<std::vector<int>> lists(No * No);
  for (int pair = 0; pair < No * No; ++pair) {
    for (int p = 0; p < Nv; ++p)
      if ((p + pair) % 3 != 0) lists[pair].push_back((p * 2 + pair) % Nv);
    domains[pair] = static_cast<int>(lists[pair].size());
    for (std::size_t k = 0; k < lists[pair].size(); ++k)
      domains[No * No + Nv * pair + static_cast<int>(k)] = lists[pair][k];
  }
  // The flat array holds No * No counts followed by Nv entries per pair, and the length is passed
  // in bytes, 4 for each int.
  if (mp_master())
    dic_write("ci.domains", 0, domains.data(), 4 * static_cast<std::int64_t>(domains.size()));
  rec_mask_pair_domains(x.name, "ci.domains", No, Nv);
  vec want(x0);
  for (int j = 0; j < No; ++j)
    for (int i = 0; i < No; ++i) {
      // Domains are numbered i * No + j while the amplitude blocks run as j * No + i. For i = 0, j
      // = 1 the list is number 1 but the block is number 3; mixing the two orders would mask the
      // transposed pair.
      const auto& list = lists[i * No + j];
      auto in = [&](int p) { return std::find(list.begin(), list.end(), p) != list.end(); };
      for (int q = 0; q < Nv; ++q)
        for (int p = 0; p < Nv; ++p)
          if (!(in(p) && in(q))) want[((j * No + i) * Nv + q) * Nv + p] = 0;
    }
  // Exact equality is right here, since an element is either kept as it was or set to zero.
  EXPECT_EQ(gather_record(x), want);
  // A virtual index outside the space stops every node.
  domains[No * No + Nv * 4] = Nv;
  if (mp_master())
    dic_write("ci.domains", 0, domains.data(), 4 * static_cast<std::int64_t>(domains.size()));
  // Pair 4 is i = 1, j = 1, reported from 1 as 2,2. Its first list entry was set to Nv, one past
  // the last valid index, and lies within the pair's count of 4, so it is not one of the ignored
  // entries.
  testing::expect_collective_stop([&] { rec_mask_pair_domains(x.name, "ci.domains", No, Nv); },
                                  "the domain of pair 2,2");
}

// X has larger blocks and more blocks per row than Y, so only the leading Q x Q corner of the
// first R blocks in each row corresponds to Y. The last argument picks the direction: 1 fills Y
// from X, 0 writes Y back into X.
TEST_F(store_test, PairSubblockCopyBothWays) {
  const int B = 4, P = 3, R = 3, Q = 2;
  const test_record x{"ci.Xpair", P, P, B, R, 1}, y{"ci.Ypair", Q, Q, R, R, 1};
  const vec x0 = random_values(static_cast<std::size_t>(x.global_size()), 91);
  const vec y0 = random_values(static_cast<std::size_t>(y.global_size()), 92);
  put_record(x, x0);
  // Starting Y as NaN makes the exact comparison fail for any element the copy leaves unwritten.
  put_record(y, vec(y0.size(), nan_value));
  rec_copy_pair_subblocks(x.name, y.name, B, P, R, Q, 1);
  vec want_y(y0.size());
  for (int r = 0; r < R; ++r)
    for (int b = 0; b < R; ++b)
      for (int q = 0; q < Q; ++q)
        for (int p = 0; p < Q; ++p)
          want_y[((r * R + b) * Q + q) * Q + p] = x0[((r * B + b) * P + q) * P + p];
  EXPECT_EQ(gather_record(y), want_y);
  EXPECT_EQ(gather_record(x), x0);
  put_record(y, y0);
  rec_copy_pair_subblocks(x.name, y.name, B, P, R, Q, 0);
  // Begins as a full copy of X because the elements outside the corner, such as those with p = 2
  // or in block b = 3, must survive the copy back.
  vec want_x(x0);
  for (int r = 0; r < R; ++r)
    for (int b = 0; b < R; ++b)
      for (int q = 0; q < Q; ++q)
        for (int p = 0; p < Q; ++p)
          want_x[((r * B + b) * P + q) * P + p] = y0[((r * R + b) * Q + q) * Q + p];
  EXPECT_EQ(gather_record(x), want_x);
}

TEST_F(store_test, TraceOnEveryNodeAndSymmetrisation) {
  const int n = 4;
  const vec x0 = random_values(n * n, 101);
  put_record({"ci.Qoo", n, n, 1, 0, 1}, x0);
  // Nodes other than the master start from a huge value, and the check runs on all of them, so the
  // trace has to replace their value and not add to it.
  double trace = mp_master() ? 0.0 : 1e300;
  rec_trace("ci.Qoo", &trace, n);
  // The diagonal of a 4 x 4 matrix stored as q * n + p sits at every fifth element.
  EXPECT_NEAR(trace, x0[0] + x0[5] + x0[10] + x0[15], 1e-15);
  // Works in place, so the expected averages are taken from x0, the values before the call.
  rec_symmetrize("ci.Qoo", n);
  if (mp_master()) {
    const vec got = testing::read_doubles("ci.Qoo");
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        EXPECT_NEAR(got[q * n + p], 0.5 * (x0[q * n + p] + x0[p * n + q]), 1e-15);
  }
}

} // namespace
} // namespace molvane
