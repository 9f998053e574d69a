// The open-shell connected triples: every output of triples_energy_u and
// triples_energy_ccsd4t_u against central differences of the call's energy on random spin blocks
// with the same-spin antisymmetries (NoA = 3, NoB = 2), the accumulation into the outputs, the
// counts without same-spin or without any triples, and a closed shell through the two mirrored
// calls against the closed-shell entry points; on 1, 2 and 3 processes.
#include "correlation/triples/triples.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vec = std::vector<double>;

double largest(const vec& x) {
  double m = 0;
  for (const double v : x) m = std::max(m, std::fabs(v));
  return m;
}

void expect_close(const vec& got, const vec& want, double rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const double scale = std::max(1e-3, largest(want));
  for (std::size_t e = 0; e < want.size(); ++e)
    ASSERT_NEAR(got[e], want[e], rel * scale) << what << " element " << e;
}

vec central_differences(vec& x, double h, const std::function<double()>& f) {
  vec d(x.size());
  for (std::size_t e = 0; e < x.size(); ++e) {
    const double keep = x[e];
    x[e] = keep + h;
    const double up = f();
    x[e] = keep - h;
    const double down = f();
    x[e] = keep;
    d[e] = (up - down) / (2 * h);
  }
  return d;
}

// The inputs of one call, each a record of the first call's names, with its output.
struct spec {
  std::string in, out; // out empty: no output (the orbital energies have d vectors)
  int P, Q, B, R;
};

struct counts {
  int oA, oB, vA, vB;
};

std::vector<spec> specs(const counts& c) {
  const int oA = c.oA, oB = c.oB, vA = c.vA, vB = c.vB;
  return {{"ci.Tvvooaa", "ci.Yvvooaa", vA, vA, oA, oA},
          {"ci.Tvvooab", "ci.Yvvooab", vA, vB, oA, oB},
          {"ci.Tvvooba", "ci.Yvvooba", vB, vA, oB, oA},
          {"ci.Rvvvoaa", "ci.Pvvvoaa", vA, vA, vA, oA},
          {"ci.Rvvvoab", "ci.Pvvvoab", vA, vB, vA, oB},
          {"ci.Rvvvoba", "ci.Pvvvoba", vB, vA, vB, oA},
          {"ci.Rvoooaa", "ci.Pvoooaa", vA, oA, oA, oA},
          {"ci.Rvoooab", "ci.Pvoooab", vA, oB, oA, oB},
          {"ci.Rvoooba", "ci.Pvoooba", vB, oA, oB, oA},
          {"ci.Rvvooaa", "ci.Pvvooaa", vA, vA, oA, oA},
          {"ci.Rvvooab", "ci.Pvvooab", vA, vB, oA, oB},
          {"ci.Tvoa", "ci.Yvoa", vA, oA, 1, 0},
          {"ci.Tvob", "ci.Yvob", vB, oB, 1, 0},
          {"ci.eoa", "ci.doa", 1, oA, 1, 0},
          {"ci.eob", "ci.dob", 1, oB, 1, 0},
          {"ci.eva", "ci.dva", 1, vA, 1, 0},
          {"ci.evb", "ci.dvb", 1, vB, 1, 0}};
}

test_record record_of(const spec& s, bool output) {
  return {output ? s.out : s.in, s.P, s.Q, s.B, s.R};
}

using values = std::map<std::string, vec>; // by input name, or output name

// Antisymmetric in the row index i and block index j (n x n rows and blocks of m values each)
// and in the two fast indices of each block (p x p): the same-spin doubles.
vec antisymmetric_pairs(const vec& x, int n, int p) {
  vec y(x.size());
  auto at = [&](int i, int j, int a, int b) { return ((i * n + j) * p + a) * p + b; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b)
          y[at(i, j, a, b)] =
              x[at(i, j, a, b)] - x[at(j, i, a, b)] - x[at(i, j, b, a)] + x[at(j, i, b, a)];
  return y;
}

values random_inputs(const counts& c, unsigned seed) {
  values v;
  unsigned s = seed;
  for (const spec& x : specs(c)) {
    const test_record r = record_of(x, false);
    if (x.in.rfind("ci.e", 0) == 0)
      v[x.in] = x.in[4] == 'o' ? random_values(r.global_size(), ++s, -2.0, -1.0)
                               : random_values(r.global_size(), ++s, 1.0, 2.0);
    else
      v[x.in] = random_values(r.global_size(), ++s, 0.3);
  }
  v["ci.Tvvooaa"] = antisymmetric_pairs(v["ci.Tvvooaa"], c.oA, c.vA);
  v["ci.Rvvooaa"] = antisymmetric_pairs(v["ci.Rvvooaa"], c.oA, c.vA);
  // R3aa(i,a,b,c) = -R3aa(i,a,c,b); R1aa(i,j,l,a) = -R1aa(j,i,l,a).
  vec& r3 = v["ci.Rvvvoaa"];
  const int A = c.vA, O = c.oA;
  for (int i = 0; i < O; ++i)
    for (int a = 0; a < A; ++a)
      for (int b = 0; b < A; ++b)
        for (int cc = 0; cc <= b; ++cc) {
          const int x = ((i * A + a) * A + b) * A + cc, y = ((i * A + a) * A + cc) * A + b;
          const double d = cc == b ? 0.0 : r3[x] - r3[y];
          r3[x] = d, r3[y] = -d;
        }
  vec& r1 = v["ci.Rvoooaa"];
  for (int i = 0; i < O; ++i)
    for (int j = 0; j <= i; ++j)
      for (int l = 0; l < O; ++l)
        for (int a = 0; a < A; ++a) {
          const int x = ((i * O + j) * O + l) * A + a, y = ((j * O + i) * O + l) * A + a;
          const double d = i == j ? 0.0 : r1[x] - r1[y];
          r1[x] = d, r1[y] = -d;
        }
  return v;
}

// The mirrored call's name of a first-call record: aa -> bb, ab <-> ba, a <-> b.
std::string mirrored(const std::string& name) {
  const std::size_t k = name.find_last_not_of("ab") + 1;
  std::string suffix = name.substr(k);
  if (suffix == "ab" || suffix == "ba")
    std::swap(suffix[0], suffix[1]);
  else
    for (char& ch : suffix) ch = ch == 'a' ? 'b' : 'a';
  return name.substr(0, k) + suffix;
}

struct result {
  double e[4] = {0, 0, 0, 0}; // same, mixed, same singles part, mixed singles part
  values out;
  double total() const { return e[0] + e[1] + e[2] + e[3]; }
};

// Puts the inputs (and the outputs, from `start` or zero), runs the entry point, gathers.
void put_all(const counts& c, const values& in, const values* start, bool mirror) {
  for (const spec& x : specs(c)) {
    test_record r = record_of(x, false), o = record_of(x, true);
    if (mirror) r.name = mirrored(r.name), o.name = mirrored(o.name);
    if (in.count(x.in)) put_record(r, in.at(x.in));
    put_record(o, start ? start->at(x.out) : vec(o.global_size(), 0.0));
  }
}

result call(const counts& c, bool singles, bool mirror, bool outputs = true) {
  auto n = [&](const std::string& s) { return mirror ? mirrored(s) : s; };
  const int oA = mirror ? c.oB : c.oA, oB = mirror ? c.oA : c.oB;
  const int vA = mirror ? c.vB : c.vA, vB = mirror ? c.vA : c.vB;
  result r;
  if (singles)
    triples_energy_ccsd4t_u(
        n("ci.Rvvooaa"), n("ci.Rvvooab"), n("ci.Rvvvoaa"), n("ci.Rvvvoab"), n("ci.Rvvvoba"),
        n("ci.Rvoooaa"), n("ci.Rvoooab"), n("ci.Rvoooba"), n("ci.Tvoa"), n("ci.Tvob"),
        n("ci.Tvvooaa"), n("ci.Tvvooab"), n("ci.Tvvooba"), n("ci.eoa"), n("ci.eob"), n("ci.eva"),
        n("ci.evb"), n("ci.Pvvooaa"), n("ci.Pvvooab"), n("ci.Pvvvoaa"), n("ci.Pvvvoab"),
        n("ci.Pvvvoba"), n("ci.Pvoooaa"), n("ci.Pvoooab"), n("ci.Pvoooba"), n("ci.Yvoa"),
        n("ci.Yvob"), n("ci.Yvvooaa"), n("ci.Yvvooab"), n("ci.Yvvooba"), n("ci.doa"), n("ci.dob"),
        n("ci.dva"), n("ci.dvb"), &r.e[2], &r.e[3], &r.e[0], &r.e[1], oA, oB, vA, vB);
  else
    triples_energy_u(n("ci.Rvvvoaa"), n("ci.Rvvvoab"), n("ci.Rvvvoba"), n("ci.Rvoooaa"),
                     n("ci.Rvoooab"), n("ci.Rvoooba"), n("ci.Tvvooaa"), n("ci.Tvvooab"),
                     n("ci.Tvvooba"), n("ci.eoa"), n("ci.eob"), n("ci.eva"), n("ci.evb"),
                     n("ci.Pvvvoaa"), n("ci.Pvvvoab"), n("ci.Pvvvoba"), n("ci.Pvoooaa"),
                     n("ci.Pvoooab"), n("ci.Pvoooba"), n("ci.Yvvooaa"), n("ci.Yvvooab"),
                     n("ci.Yvvooba"), n("ci.doa"), n("ci.dob"), n("ci.dva"), n("ci.dvb"), &r.e[0],
                     &r.e[1], oA, oB, vA, vB);
  mp_bcast(r.e, 4, 0);
  if (outputs)
    for (const spec& x : specs(c)) r.out[x.out] = gather_record(record_of(x, true));
  return r;
}

const counts shape{3, 2, 3, 4};

class TriplesOpen : public store_test {};

TEST_F(TriplesOpen, EveryOutputIsTheDerivativeOfTheEnergy) {
  cross_run cross("triples_open");
  for (const bool singles : {false, true}) {
    const std::string what = singles ? "ccsd4t_u" : "plain_u";
    values in = random_inputs(shape, 700);
    put_all(shape, in, nullptr, false);
    const result r = call(shape, singles, false);
    EXPECT_LT(r.e[0], 0) << what;
    EXPECT_LT(r.e[1], 0) << what;
    for (const spec& x : specs(shape)) {
      const bool singles_input =
          x.in == "ci.Rvvooaa" || x.in == "ci.Rvvooab" || x.in == "ci.Tvoa" || x.in == "ci.Tvob";
      if (!singles && singles_input) {
        EXPECT_EQ(largest(r.out.at(x.out)), 0.0) << what << " " << x.out;
        continue;
      }
      // The differences on one process; on more, the outputs equal the one-process run's.
      if (!cross.comparing()) {
        const test_record rec = record_of(x, false);
        const bool energy = x.in.rfind("ci.e", 0) == 0;
        auto f = [&] { // the outputs gather sums meanwhile: only the energies are read
          put_record(rec, in.at(x.in));
          return call(shape, singles, false, false).total();
        };
        vec d = central_differences(in.at(x.in), energy ? 1e-4 : 1e-3, f);
        put_record(rec, in.at(x.in));
        const double scale = x.in == "ci.Tvvooaa" ? 4.0 : x.in == "ci.Rvvooab" ? 0.25 : 1.0;
        for (double& v : d) v *= scale;
        expect_close(r.out.at(x.out), d, energy ? 1e-8 : 1e-10, what + " " + x.out);
      }
      cross.check(what + "_" + x.out, r.out.at(x.out), 1e-10);
    }
    cross.check(what + "_E", {r.e[0], r.e[1], r.e[2], r.e[3]}, 1e-12);
  }
}

TEST_F(TriplesOpen, TheOutputsAccumulate) {
  for (const bool singles : {false, true}) {
    const values in = random_inputs(shape, 800);
    put_all(shape, in, nullptr, false);
    const result fresh = call(shape, singles, false);
    values start;
    unsigned s = 900;
    for (const spec& x : specs(shape))
      start[x.out] = random_values(record_of(x, true).global_size(), ++s, 1.0);
    put_all(shape, in, &start, false);
    const result added = call(shape, singles, false);
    EXPECT_NEAR(added.total(), fresh.total(), 1e-12 * std::fabs(fresh.total()));
    for (const spec& x : specs(shape)) {
      vec want = start[x.out];
      for (std::size_t e = 0; e < want.size(); ++e) want[e] += fresh.out.at(x.out)[e];
      expect_close(added.out.at(x.out), want, 1e-12, "accumulated " + x.out);
    }
  }
}

TEST_F(TriplesOpen, FewOccupiedOrbitals) {
  // Two orbitals of spin A: no same-spin triples, mixed ones all the same.
  const counts two{2, 2, 3, 2};
  put_all(two, random_inputs(two, 1000), nullptr, false);
  const result r = call(two, true, false);
  EXPECT_EQ(r.e[0], 0.0);
  EXPECT_EQ(r.e[2], 0.0);
  EXPECT_LT(r.e[1], 0.0);
  EXPECT_NE(r.e[3], 0.0);
  // One orbital of spin A: nothing, the outputs unchanged.
  reset_store();
  const counts one{1, 2, 3, 2};
  const values in = random_inputs(one, 1100);
  values start;
  unsigned s = 1200;
  for (const spec& x : specs(one))
    start[x.out] = random_values(record_of(x, true).global_size(), ++s, 1.0);
  put_all(one, in, &start, false);
  const result none = call(one, true, false);
  for (const double e : none.e) EXPECT_EQ(e, 0.0);
  for (const spec& x : specs(one)) EXPECT_EQ(none.out.at(x.out), start.at(x.out)) << x.out;
}

// A closed shell through the two mirrored calls: the spin blocks of the closed-shell records
// (same spin: antisymmetrised; mixed: the closed-shell records themselves) give
// aaa + bbb + aab + bba = the closed-shell energy, with the singles part for CCSD4T.
TEST_F(TriplesOpen, AClosedShellThroughTheMirroredCallsGivesTheClosedShellEnergy) {
  const int o = 3, v = 4;
  const counts cs{o, o, v, v};
  // Closed-shell records with the symmetries of real orbitals: T and R2 pair-symmetric,
  // R3(i,a,b,c) = R3(i,c,b,a), R1(i,j,l,a) = R1(l,j,i,a).
  auto pair_symmetric = [&](vec x) {
    vec y(x.size());
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int a = 0; a < v; ++a)
          for (int b = 0; b < v; ++b)
            y[((i * o + j) * v + a) * v + b] =
                x[((i * o + j) * v + a) * v + b] + x[((j * o + i) * v + b) * v + a];
    return y;
  };
  const vec T = pair_symmetric(random_values(o * o * v * v, 1301, 0.2));
  const vec R2 = pair_symmetric(random_values(o * o * v * v, 1302, 0.2));
  vec R3 = random_values(o * v * v * v, 1303, 0.3), R1 = random_values(o * o * o * v, 1304, 0.3);
  for (int i = 0; i < o; ++i)
    for (int a = 0; a < v; ++a)
      for (int b = 0; b < v; ++b)
        for (int c = 0; c < a; ++c)
          R3[((i * v + a) * v + b) * v + c] = R3[((i * v + c) * v + b) * v + a];
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int l = 0; l < i; ++l)
        for (int a = 0; a < v; ++a)
          R1[((i * o + j) * o + l) * v + a] = R1[((l * o + j) * o + i) * v + a];
  const vec t1 = random_values(o * v, 1305, 0.2), eo = random_values(o, 1306, -2.0, -1.0),
            ev = random_values(v, 1307, 1.0, 2.0);

  // The closed-shell energies.
  const test_record cT{"ci.Avvoo", v, v, o, o}, c3{"ci.Rvvvo", v, v, v, o},
      c1{"ci.Rvooo", v, o, o, o}, c2{"ci.Rvvoo", v, v, o, o}, ct{"ci.Tvo", v, o, 1, 0},
      ceo{"ci.eo", 1, o, 1, 0}, cev{"ci.ev", 1, v, 1, 0};
  for (const auto& [r, x] : {std::pair{&cT, &T},
                             {&c3, &R3},
                             {&c1, &R1},
                             {&c2, &R2},
                             {&ct, &t1},
                             {&ceo, &eo},
                             {&cev, &ev}})
    put_record(*r, *x);
  for (const test_record& r : {test_record{"ci.Yvvoo", v, v, o, o},
                               {"ci.Pvvvo", v, v, v, o},
                               {"ci.Pvooo", v, o, o, o},
                               {"ci.Pvvoo", v, v, o, o},
                               {"ci.Yvo", v, o, 1, 0},
                               {"ci.do", 1, o, 1, 0},
                               {"ci.dv", 1, v, 1, 0}})
    put_record(r, vec(r.global_size(), 0.0));
  double e_plain = 0, e_t = 0, e_s = 0;
  triples_energy_r("ci.Rvvvo", "ci.Rvooo", "ci.Avvoo", "ci.eo", "ci.ev", "ci.Pvvvo", "ci.Pvooo",
                   "ci.Yvvoo", "ci.do", "ci.dv", &e_plain, o, v);
  triples_energy_ccsd4t_r("ci.Rvvoo", "ci.Rvvvo", "ci.Rvooo", "ci.Tvo", "ci.Avvoo", "ci.eo",
                          "ci.ev", "ci.Pvvoo", "ci.Pvvvo", "ci.Pvooo", "ci.Yvo", "ci.Yvvoo",
                          "ci.do", "ci.dv", &e_t, &e_s, o, v);
  mp_bcast(&e_plain, 1, 0);
  mp_bcast(&e_t, 1, 0);
  mp_bcast(&e_s, 1, 0);

  // The spin blocks.
  auto antisymmetrised_fast = [&](const vec& x, int rows, int blocks) { // x - x^T per block
    vec y(x.size());
    for (int rb = 0; rb < rows * blocks; ++rb)
      for (int a = 0; a < v; ++a)
        for (int b = 0; b < v; ++b)
          y[(rb * v + a) * v + b] = x[(rb * v + a) * v + b] - x[(rb * v + b) * v + a];
    return y;
  };
  vec R1aa(R1.size());
  for (int i = 0; i < o; ++i)
    for (int j = 0; j < o; ++j)
      for (int la = 0; la < o * v; ++la)
        R1aa[(i * o + j) * o * v + la] =
            R1[(i * o + j) * o * v + la] - R1[(j * o + i) * o * v + la];
  values in;
  in["ci.Tvvooaa"] = antisymmetrised_fast(T, o, o);
  in["ci.Rvvooaa"] = antisymmetrised_fast(R2, o, o);
  in["ci.Rvvvoaa"] = antisymmetrised_fast(R3, o, v);
  in["ci.Rvoooaa"] = R1aa;
  in["ci.Tvvooab"] = in["ci.Tvvooba"] = T;
  in["ci.Rvvooab"] = R2;
  in["ci.Rvvvoab"] = in["ci.Rvvvoba"] = R3;
  in["ci.Rvoooab"] = in["ci.Rvoooba"] = R1;
  in["ci.Tvoa"] = in["ci.Tvob"] = t1;
  in["ci.eoa"] = in["ci.eob"] = eo;
  in["ci.eva"] = in["ci.evb"] = ev;
  for (const bool singles : {false, true}) {
    put_all(cs, in, nullptr, false);
    put_all(cs, in, nullptr, true);
    const result first = call(cs, singles, false);
    const result second = call(cs, singles, true);
    const double sum = first.e[0] + second.e[0] + first.e[1] + second.e[1];
    const double want = singles ? e_t : e_plain;
    EXPECT_NEAR(sum, want, 1e-12 * std::fabs(want)) << (singles ? "ccsd4t" : "plain");
    if (singles) {
      const double parts = first.e[2] + second.e[2] + first.e[3] + second.e[3];
      EXPECT_NEAR(parts, e_s, 1e-12 * std::fabs(e_s));
    }
    // The mirrored calls of a closed shell are alike, and each mixed output receives the parts
    // of both: ab from the first call's ab and the second call's ba role, and the reverse.
    EXPECT_NEAR(first.e[1], second.e[1], 1e-12 * std::fabs(first.e[1]));
    const vec &ab = first.out.at("ci.Yvvooab"), &ba = first.out.at("ci.Yvvooba");
    put_all(cs, in, nullptr, false);
    call(cs, singles, false, false);
    call(cs, singles, true, false);
    vec both(ab.size());
    for (std::size_t e = 0; e < ab.size(); ++e) both[e] = ab[e] + ba[e];
    expect_close(gather_record({"ci.Yvvooab", v, v, o, o}), both, 1e-12, "Yvvooab of both calls");
    expect_close(gather_record({"ci.Yvvooba", v, v, o, o}), both, 1e-12, "Yvvooba of both calls");
  }
}

} // namespace
} // namespace molvane
