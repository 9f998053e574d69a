/*
 * Sets up the records that the open-shell residuals work on and evaluates a residual at chosen
 * amplitudes. The stack builders extend the shared record sets, while the shapes describe the
 * amplitude and residual records for writing and reading. A residual is a callback without
 * arguments or result, so data reach it and come back only through records. Amplitudes and
 * residuals share the block order a, b, aa, bb, ab, which the indices 0 to 4 rely on throughout.
 */
#include "tests/correlation/cc_open_test_support.h"

#include "correlation/amplitudes/cc_open.h"
#include "correlation/records/dist_record.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace molvane::testing::ucc {

std::unique_ptr<record_stack> response_records(const dims& d) {
  auto rec = testing::open_records(d);
  const int oa = d.oa, ob = d.ob, va = d.va, vb = d.vb, N = d.N;
  const cc_open_names r;
  rec->add(r.Rvvooba, vb, va, ob, oa);
  // Singles have two indices, so the last two dimensions are 1 and 0, as in the shapes of t1a and
  // t1b.
  rec->add(r.Z1a, va, oa, 1, 0);
  rec->add(r.Z1b, vb, ob, 1, 0);
  rec->add(r.Zba, vb, va, ob, oa);
  rec->add("ci.Yvvooaa", va, va, oa, oa);
  rec->add("ci.Yvvoobb", vb, vb, ob, ob);
  rec->add("ci.Yvvooab", va, vb, oa, ob);
  rec->add(r.Ynnaa, N, N, oa, oa);
  rec->add(r.Ynnbb, N, N, ob, ob);
  rec->add(r.Ynnab, N, N, oa, ob);
  return rec;
}

std::unique_ptr<record_stack> work_records(const dims& d) {
  auto rec = open_work_records(d);
  const cc_open_names r;
  rec->add(r.Uaa, d.va, d.va, d.oa, d.oa);
  rec->add(r.Ubb, d.vb, d.vb, d.ob, d.ob);
  rec->add(r.Uab, d.va, d.vb, d.oa, d.ob);
  return rec;
}

shapes::shapes(const dims& d)
    : t1a{"ci.Tvoa", d.va, d.oa, 1, 0, 1}, t1b{"ci.Tvob", d.vb, d.ob, 1, 0, 1},
      taa{"ci.Tvvooaa", d.va, d.va, d.oa, d.oa, 1}, tbb{"ci.Tvvoobb", d.vb, d.vb, d.ob, d.ob, 1},
      tab{"ci.Tvvooab", d.va, d.vb, d.oa, d.ob, 1}, tba{"ci.Tvvooba", d.vb, d.va, d.ob, d.oa, 1},
      g1a{"ci.Gvoa", d.va, d.oa, 1, 0, 1}, g1b{"ci.Gvob", d.vb, d.ob, 1, 0, 1},
      gaa{"ci.Gvvooaa", d.va, d.va, d.oa, d.oa, 1}, gbb{"ci.Gvvoobb", d.vb, d.vb, d.ob, d.ob, 1},
      gab{"ci.Gvvooab", d.va, d.vb, d.oa, d.ob, 1} {}

std::size_t size_of(const test_record& r) {
  // A fourth dimension of 0 counts as 1. With va = 2 and oa = 4, t1a has 2 * 4 * 1 * 1 = 8
  // elements and taa has 2 * 2 * 4 * 4 = 64.
  return std::size_t(r.P) * r.Q * r.B * std::max(r.R, 1);
}

// The doubles keep their seeds whether or not singles are requested, so both settings give
// identical doubles for one seed.
amps random_amps(const dims& d, const shapes& s, unsigned seed, double x, bool singles) {
  amps a;
  a.x[0] = singles ? testing::random_values(size_of(s.t1a), seed, x) : vec(size_of(s.t1a), 0.0);
  a.x[1] = singles ? testing::random_values(size_of(s.t1b), seed + 1, x) : vec(size_of(s.t1b), 0.0);
  a.x[2] = antisymmetric(d.oa, d.va, seed + 2, x);
  a.x[3] = antisymmetric(d.ob, d.vb, seed + 3, x);
  a.x[4] = testing::random_values(size_of(s.tab), seed + 4, x);
  return a;
}

amps scaled(const amps& a, double s) {
  amps b = a;
  for (vec& v : b.x)
    for (double& y : v) y *= s;
  return b;
}

// The residual of `residual` at the amplitudes t (Tba filled with NaN first: it must be rebuilt).
amps residual_at(const std::function<void()>& residual, const shapes& s, const amps& t) {
  // All amplitude blocks are rewritten before the callback runs, so nothing from an earlier
  // evaluation carries over in them.
  put_record(s.t1a, t.x[0]);
  put_record(s.t1b, t.x[1]);
  put_record(s.taa, t.x[2]);
  put_record(s.tbb, t.x[3]);
  put_record(s.tab, t.x[4]);
  put_record(s.tba, vec(size_of(s.tba), std::nan("")));
  residual();
  amps g;
  const test_record* out[5] = {&s.g1a, &s.g1b, &s.gaa, &s.gbb, &s.gab};
  for (int k = 0; k < 5; ++k) g.x[k] = gather_record(*out[k]);
  return g;
}

// Starting at first = 2 skips both singles blocks and compares the doubles alone.
double max_difference(const amps& a, const amps& b, int first) {
  double m = 0;
  for (int k = first; k < 5; ++k) m = std::max(m, testing::max_difference(a.x[k], b.x[k]));
  return m;
}

} // namespace molvane::testing::ucc
