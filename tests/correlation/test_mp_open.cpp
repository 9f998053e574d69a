// The unrestricted MP3 driver on the spin blocks of motrans_open: water/STO-3G (frozen O 1s) run
// unrestricted gives the closed-shell driver's E(2) and E(3), with equal aa and bb parts, and
// one-particle blocks of each spin that are half the closed-shell ones; the doublet methyl
// radical/cc-pVDZ (UHF, frozen C 1s) against psi4 1.3.2 (reference/mp3_uhf_psi4.json: occ,
// mp_type conv) and its one-particle diagonals against central differences of the correlation
// energy in the orbital energies of each spin. On 1, 2 and 3 processes.
#include "correlation/perturbation/mp_closed.h"
#include "correlation/perturbation/mp_open.h"
#include "correlation/records/dist_record.h"
#include "correlation/transform/motrans.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using testing::gather_record;
using testing::put_record;
using testing::test_record;

struct counts {
  int n, nc, no[2], nv[2];
};

// Every record motrans_open writes at level 4 (rows of one flat block each), the Fock blocks and
// orbital energies (node 0), then the amplitudes and one-particle blocks of mp3_energy_u.
std::vector<test_record> open_records(const counts& x) {
  const int n = x.n, pairs = n * (n + 1) / 2;
  const char letter[] = "ab";
  std::vector<test_record> r;
  auto add = [&](std::string name, long long row, int rows) {
    r.push_back({std::move(name), static_cast<int>(row), 1, 1, rows, 1});
  };
  for (int s = 0; s < 2; ++s) {
    const std::string L(1, letter[s]);
    const int no = x.no[s], nv = x.nv[s];
    for (const char* f : {"ci.Fno", "ci.Fnv", "ci.Foo", "ci.Fvo", "ci.Fvv", "ci.eo", "ci.ev"})
      add(f + L, n * n, 0);
    add("ci.Rnnno" + L, 1LL * n * pairs, no);
    add("ci.Rnnnv" + L, 1LL * n * pairs, nv);
    add("ci.Rnono" + L, 1LL * no * pairs, no);
    add("ci.Rnvno" + L, 1LL * nv * pairs, no);
    add("ci.Rnvnv" + L, 1LL * nv * pairs, nv);
  }
  for (int X = 0; X < 2; ++X)
    for (int Y = 0; Y < 2; ++Y) {
      const std::string xy = std::string(1, letter[X]) + letter[Y];
      const long long ox = x.no[X], vx = x.nv[X], oy = x.no[Y], vy = x.nv[Y];
      add("ci.Rnooo" + xy, ox * oy * n, oy);
      add("ci.Rnovo" + xy, oy * vx * n, oy);
      add("ci.Rnvvo" + xy, vx * vy * n, oy);
      add("ci.Rvooo" + xy, ox * oy * vx, oy);
      add("ci.Rvovo" + xy, oy * vx * vx, oy);
      add("ci.Rvvvo" + xy, vx * vy * vx, oy);
      if (X == 1 && Y == 0) continue;
      add("ci.Rnvoo" + xy, ox * vy * n, oy);
      add("ci.Rnvvv" + xy, vx * vy * n, vy);
      add("ci.Roooo" + xy, ox * oy * ox, oy);
      add("ci.Rvvoo" + xy, ox * vy * vx, oy);
      add("ci.Rvvvv" + xy, vx * vy * vx, vy);
    }
  const int oa = x.no[0], ob = x.no[1], va = x.nv[0], vb = x.nv[1];
  for (const char* t : {"ci.Tvvoo", "ci.Zvvoo"}) {
    add(std::string(t) + "aa", oa * va * va, oa);
    add(std::string(t) + "bb", ob * vb * vb, ob);
    add(std::string(t) + "ab", oa * va * vb, ob);
    if (t[3] == 'T') add("ci.Tvvooba", ob * va * vb, oa);
  }
  add("ci.Dooa", oa * oa, 0);
  add("ci.Doob", ob * ob, 0);
  add("ci.Dvva", va * va, 0);
  add("ci.Dvvb", vb * vb, 0);
  return r;
}

const test_record& find(const std::vector<test_record>& list, const std::string& name) {
  for (const test_record& r : list)
    if (r.name == name) return r;
  throw std::runtime_error(name);
}

// Allocates the records and transforms (collective).
std::vector<test_record> transform_open(const counts& x) {
  std::vector<test_record> records = open_records(x);
  for (const test_record& r : records) put_record(r, vec(r.global_size(), 0.0));
  testing::node0_output(
      [&] { motrans_open({}, x.n, x.nc, x.no[0], x.no[1], x.nv[0], x.nv[1], 4); });
  return records;
}

// The driver with its energies broadcast from node 0, and node 0's report.
struct open_run {
  mp_open_energies e;
  double E = 0;
  std::string text;
};
open_run run_open(const counts& x, double E_ref) {
  open_run out;
  out.text = testing::node0_output([&] {
    out.e = mp3_energy_u({}, {x.no[0], x.no[1], x.nv[0], x.nv[1]}, E_ref, &out.E);
  });
  double v[7] = {out.e.e2[0], out.e.e2[1], out.e.e2[2], out.e.e3[0],
                 out.e.e3[1], out.e.e3[2], out.E};
  mp_bcast(v, 7);
  for (int k = 0; k < 3; ++k) out.e.e2[k] = v[k], out.e.e3[k] = v[3 + k];
  out.E = v[6];
  return out;
}

double printed(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\n" + key);
  if (at == std::string::npos) return NAN;
  return std::stod(text.substr(at + 1 + key.size()));
}

class MpOpen : public testing::store_test {};

TEST_F(MpOpen, ClosedShellThroughTheOpenDriver) {
  constexpr int Nc = testing::water_Nc, No = testing::water_No, Nv = testing::water_Nv,
                N = testing::water_N;
  testing::water_closed_records();
  if (mp_master()) testing::write_doubles("Fb", testing::read_doubles("Fa"));
  // The closed-shell driver first (it overwrites only its own records).
  mp_closed_names closed;
  double E_closed = 0;
  mp_energies ec;
  testing::node0_output([&] { ec = mp3_energy_r(closed, {N, Nc, No, Nv}, -75.0, &E_closed); });
  double v[2] = {ec.e2, ec.e3};
  mp_bcast(v, 2);
  const vec foo = gather_record({"ci.Foo", No, No, 1, 0, 1}),
            fvv = gather_record({"ci.Fvv", Nv, Nv, 1, 0, 1});

  const counts x{N, Nc, {No, No}, {Nv, Nv}};
  const std::vector<test_record> records = transform_open(x);
  const open_run o = run_open(x, -75.0);
  EXPECT_NEAR(o.e.e2_total(), v[0], 1e-12);
  EXPECT_NEAR(o.e.e3_total(), v[1], 1e-12);
  EXPECT_NEAR(o.e.e2[0], o.e.e2[1], 1e-14);
  EXPECT_NEAR(o.e.e3[0], o.e.e3[1], 1e-14);
  EXPECT_LT(o.e.e2[0], -1e-4);
  EXPECT_LT(std::abs(o.e.e3[0]), std::abs(o.e.e2[0]));
  EXPECT_NEAR(o.E, -75.0 + v[0] + v[1], 1e-12);
  // Each spin's one-particle blocks are half the closed-shell ones.
  for (const char* name : {"ci.Dooa", "ci.Doob"}) {
    const vec d = gather_record(find(records, name));
    for (int k = 0; k < No * No; ++k) EXPECT_NEAR(2 * d[k], foo[k], 1e-12) << name << " " << k;
  }
  for (const char* name : {"ci.Dvva", "ci.Dvvb"}) {
    const vec d = gather_record(find(records, name));
    for (int k = 0; k < Nv * Nv; ++k) EXPECT_NEAR(2 * d[k], fvv[k], 1e-12) << name << " " << k;
  }
  if (mp_master()) {
    const std::string& t = o.text;
    EXPECT_NE(t.find("\n\n MP3:\n No= 4, 4, Nv=  2,  2\n E(2)aa = "), std::string::npos) << t;
    const char* lines[] = {" E(2)aa = ", " E(2)bb = ", " E(2)ab = ", " E(2)   = ", " E(3)aa = ",
                           " E(3)bb = ", " E(3)ab = ", " E(3)   = ", " E(c)   = ", " E      = "};
    std::size_t at = 0;
    for (const char* line : lines) { // in this order
      const std::size_t next = t.find(std::string("\n") + line, at);
      EXPECT_NE(next, std::string::npos) << line;
      at = next;
    }
    EXPECT_NEAR(printed(t, " E(2)   = "), v[0], 1e-10);
    EXPECT_NEAR(printed(t, " E(c)   = "), v[0] + v[1], 1e-10);
    EXPECT_NEAR(printed(t, " E      = "), -75.0 + v[0] + v[1], 1e-10);
  }
}

// psi4 1.3.2, tests/correlation/reference/mp3_uhf_psi4.json.
constexpr double methyl_scf = -39.563806764954904, methyl_same = -0.024503791024812843,
                 methyl_opposite = -0.10209497158364009, methyl_mp3 = -0.14579546215318118;

TEST_F(MpOpen, MethylAgainstPsi4AndItsDensityDiagonals) {
  const int n = testing::converged_scf(
      {6, 1, 1, 1},
      {0.0, 0.0, 0.0, 1.079, 0.0, 0.0, -0.5395, 0.934441, 0.0, -0.5395, -0.934441, 0.0}, 5, 4, 0,
      methyl_scf);
  const counts x{n, 1, {4, 3}, {n - 5, n - 4}};
  const std::vector<test_record> records = transform_open(x);
  // The inputs the driver overwrites or the differences shift.
  std::vector<test_record> inputs;
  for (const char* name :
       {"ci.eoa", "ci.eob", "ci.eva", "ci.evb", "ci.Rooooaa", "ci.Roooobb", "ci.Rooooab",
        "ci.Rvvooaa", "ci.Rvvoobb", "ci.Rvvooab", "ci.Rvovoaa", "ci.Rvovobb", "ci.Rvovoba",
        "ci.Rvovoab", "ci.Rvvvvaa", "ci.Rvvvvbb", "ci.Rvvvvab"})
    inputs.push_back(find(records, name));
  std::vector<vec> saved;
  for (const test_record& r : inputs) saved.push_back(gather_record(r));
  // Orbital energy k of spin s moved by h.
  auto run = [&](int s, int k, double h) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      vec values = saved[i];
      const std::string& name = inputs[i].name;
      if (h != 0 && name == (k < x.no[s] ? "ci.eo" : "ci.ev") + std::string(1, "ab"[s]))
        values[k < x.no[s] ? k : k - x.no[s]] += h;
      put_record(inputs[i], values);
    }
    return run_open(x, methyl_scf);
  };

  const open_run o = run(0, 0, 0.0);
  EXPECT_NEAR(o.e.e2[0] + o.e.e2[1], methyl_same, 1e-9);
  EXPECT_NEAR(o.e.e2[2], methyl_opposite, 1e-9);
  EXPECT_NEAR(o.e.e2_total() + o.e.e3_total(), methyl_mp3, 1e-9);
  EXPECT_GT(std::abs(o.e.e2[0] - o.e.e2[1]), 1e-4); // the spins differ
  vec D[2][2];                                      // [spin][occupied, virtual]
  const char* names[2][2] = {{"ci.Dooa", "ci.Dvva"}, {"ci.Doob", "ci.Dvvb"}};
  for (int s = 0; s < 2; ++s)
    for (int v = 0; v < 2; ++v) D[s][v] = gather_record(find(records, names[s][v]));
  constexpr double h = 1e-4;
  // (spin, orbital): occupied below x.no[spin], then virtual.
  const int cases[][2] = {{0, 0}, {0, 3}, {1, 2}, {0, 4}, {1, 3}, {1, 20}};
  for (const auto& c : cases) {
    const int s = c[0], k = c[1];
    const open_run up = run(s, k, h), down = run(s, k, -h);
    const double derivative =
        (up.e.e2_total() + up.e.e3_total() - down.e.e2_total() - down.e.e3_total()) / (2 * h);
    const bool occupied = k < x.no[s];
    const int m = occupied ? x.no[s] : x.nv[s], p = occupied ? k : k - x.no[s];
    EXPECT_NEAR(D[s][occupied ? 0 : 1][p * m + p], derivative, 1e-8)
        << "spin " << s << " orbital " << k;
  }
}

} // namespace
} // namespace molvane
