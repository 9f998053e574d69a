// The closed-shell MP3, MP4 and pt4SDTQ drivers on the integrals of water/STO-3G (frozen O 1s,
// No = 4, Nv = 2, after the Hartree-Fock SCF): the drivers agree on their common energy parts
// (pt4SDTQ on canonical orbitals is MP4SDTQ), the stored and the AO particle ladders give the same
// energies, E(4)1 is 2 sum |G1|^2/(e_i - e_a), E(c) and E are the sums of the parts, MP4SDTQ
// prints E(4)4 before E(4)3; the density pieces are written even for the energy alone: the
// diagonals of the one-particle blocks (MP4SDTQ: do, dv; pt4SDTQ: their sum) are the derivatives
// of the correlation energy in the orbital energies (central differences, every driver and both
// ladders), MP4SDTQ leaves the Fock blocks alone, pt4SDTQ splits MP4SDTQ's density and its
// off-diagonal Fock elements' derivatives are its oo and vv blocks; the MP3 AO path leaves T in
// Z, and every two-particle piece has been written over its integrals. On 1, 2 and 3 processes;
// the differences on one, the blocks and diagonals on more against the one-process run's.
#include "correlation/perturbation/mp_closed.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/water_closed_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace molvane {
namespace {

using vec = std::vector<double>;
using testing::gather_record;
using testing::put_record;
using testing::store_test;
using testing::test_record;

constexpr int Nc = testing::water_Nc, No = testing::water_No, Nv = testing::water_Nv,
              N = testing::water_N;

// The records a driver reads and overwrites, with their shapes.
const std::vector<test_record> inputs = {
    {"ci.eo", No, 1, 1, 0, 1},       {"ci.ev", Nv, 1, 1, 0, 1},
    {"ci.Foo", No, No, 1, 0, 1},     {"ci.Fvv", Nv, Nv, 1, 0, 1},
    {"ci.Roooo", No, No, No, No, 1}, {"ci.Rvooo", Nv, No, No, No, 1},
    {"ci.Rvvoo", Nv, Nv, No, No, 1}, {"ci.Rvovo", Nv, Nv, No, No, 1},
    {"ci.Rvvvo", Nv, Nv, Nv, No, 1}, {"ci.Rvvvv", Nv, Nv, Nv, Nv, 1},
    {"ci.Tvo", Nv, No, 1, 0, 1},     {"ci.Tvvoo", Nv, Nv, No, No, 1},
    {"ci.Zvvoo", Nv, Nv, No, No, 1}, {"ci.Tnnoo", N, N, No, No, 1},
    {"ci.Gnnoo", N, N, No, No, 1},   {"ci.Znnoo", N, N, No, No, 1},
    {"ci.Ynnoo", N, N, No, No, 1},   {"ci.do", No, 1, 1, 0, 1},
    {"ci.dv", Nv, 1, 1, 0, 1},       {"ci.Pvooo", Nv, No, No, No, 1},
    {"ci.Pvvoo", Nv, Nv, No, No, 1}, {"ci.Pvvvo", Nv, Nv, Nv, No, 1}};
// The records the front end adds for the triples drivers (zero on entry).
constexpr std::size_t first_triples_record = 17;

const test_record& shape(const char* name) {
  for (const test_record& r : inputs)
    if (r.name == name) return r;
  throw std::runtime_error(name);
}

enum class driver { mp3, mp4d, mp4dq, mp4sdq, mp4sdtq, pt4sdtq };
const driver all_drivers[] = {driver::mp3,    driver::mp4d,    driver::mp4dq,
                              driver::mp4sdq, driver::mp4sdtq, driver::pt4sdtq};
constexpr int n_drivers = 6;
const char* label(driver d) {
  switch (d) {
  case driver::mp3:
    return "MP3";
  case driver::mp4d:
    return "MP4D";
  case driver::mp4dq:
    return "MP4DQ";
  case driver::mp4sdq:
    return "MP4SDQ";
  case driver::mp4sdtq:
    return "MP4SDTQ";
  case driver::pt4sdtq:
    return "pt4SDTQ";
  }
  return "";
}
bool triples(driver d) {
  return d == driver::mp4sdtq || d == driver::pt4sdtq;
}

// A change of the inputs before a run: the record's name and its values.
using change = std::function<void(const std::string&, vec&)>;

// Orbital energy k (occupied for k < No, else virtual) shifted by h; with `fock` also the
// matching diagonal element of the Fock block.
change shift_orbital(int k, double h, bool fock = false) {
  return [=](const std::string& name, vec& v) {
    if (k < No && name == "ci.eo") v[k] += h;
    if (k >= No && name == "ci.ev") v[k - No] += h;
    if (fock && k < No && name == "ci.Foo") v[k * No + k] += h;
    if (fock && k >= No && name == "ci.Fvv") v[(k - No) * Nv + (k - No)] += h;
  };
}

struct water_mp : store_test {
  std::vector<vec> saved; // the inputs as the transformation left them

  void SetUp() override {
    store_test::SetUp();
    testing::water_closed_records();
    for (std::size_t x = first_triples_record; x < inputs.size(); ++x)
      put_record(inputs[x], vec(inputs[x].global_size(), 0.0));
    for (const test_record& r : inputs) saved.push_back(gather_record(r));
    // Canonical orbitals exactly: the Fock blocks (read by pt4SDTQ alone) are diag(eo), diag(ev).
    vec& foo = saved[&shape("ci.Foo") - inputs.data()];
    vec& fvv = saved[&shape("ci.Fvv") - inputs.data()];
    std::fill(foo.begin(), foo.end(), 0.0);
    std::fill(fvv.begin(), fvv.end(), 0.0);
    for (int i = 0; i < No; ++i) foo[i * No + i] = saved[0][i];
    for (int a = 0; a < Nv; ++a) fvv[a * Nv + a] = saved[1][a];
  }

  // Restores the inputs (changed by `c`) and runs one driver, MP4SDTQ with the front end's P
  // records as targets; the energies are broadcast from node 0.
  mp_energies run(driver d, bool ao, const change& alter = {}, std::string* out = nullptr) {
    for (std::size_t x = 0; x < inputs.size(); ++x) {
      vec values = saved[x];
      if (alter) alter(inputs[x].name, values);
      put_record(inputs[x], values);
    }
    mp_closed_names r;
    if (ao) r.Rvvvv = r.Pvvvv = {};
    if (d == driver::mp4sdtq) r.Pvooo = "ci.Pvooo", r.Pvvoo = "ci.Pvvoo", r.Pvvvo = "ci.Pvvvo";
    const mp_closed_counts c{N, Nc, No, Nv};
    mp_energies e;
    double E = 0;
    const std::string text = testing::capture_stdout([&] {
      switch (d) {
      case driver::mp3:
        e = mp3_energy_r(r, c, -75.0, &E);
        break;
      case driver::mp4d:
        e = mp4d_energy_r(r, c, -75.0, &E);
        break;
      case driver::mp4dq:
        e = mp4dq_energy_r(r, c, -75.0, &E);
        break;
      case driver::mp4sdq:
        e = mp4sdq_energy_r(r, c, -75.0, &E);
        break;
      case driver::mp4sdtq:
        e = mp4sdtq_energy_r(r, c, -75.0, &E);
        break;
      case driver::pt4sdtq:
        e = pt4sdtq_energy_r(r, c, -75.0, &E);
        break;
      }
    });
    if (out) *out = text;
    double v[7] = {e.e2, e.e3, e.e41, e.e42, e.e43, e.e44, E};
    mp_bcast(v, 7);
    e = {v[0], v[1], v[2], v[3], v[4], v[5]};
    if (mp_master()) {
      EXPECT_NEAR(v[6], -75.0 + e.correlation(), 1e-12) << label(d);
    }
    return e;
  }
  vec get(const char* name) const { return gather_record(shape(name)); }
  const vec& before(const char* name) const { return saved[&shape(name) - inputs.data()]; }
};

// The printed value after `key` in the driver's report.
double printed(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\n" + key);
  if (at == std::string::npos) return NAN;
  return std::stod(text.substr(at + 1 + key.size()));
}

TEST_F(water_mp, DriversShareTheirPartsOnBothLadders) {
  mp_energies e[2][n_drivers];
  std::string text[n_drivers];
  for (int ao = 0; ao < 2; ++ao)
    for (int d = 0; d < n_drivers; ++d)
      e[ao][d] = run(all_drivers[d], ao == 1, {}, ao ? nullptr : &text[d]);
  const mp_energies& mp3 = e[0][0];
  EXPECT_LT(mp3.e2, -1e-2);
  EXPECT_LT(std::abs(mp3.e3), std::abs(mp3.e2));
  for (int d = 0; d < n_drivers; ++d) {
    SCOPED_TRACE(label(all_drivers[d]));
    for (int ao = 0; ao < 2; ++ao) {
      EXPECT_NEAR(e[ao][d].e2, mp3.e2, 1e-13);
      EXPECT_NEAR(e[ao][d].e3, mp3.e3, 1e-13);
      if (d > 0) {
        EXPECT_NEAR(e[ao][d].e42, e[0][1].e42, 1e-13);
      }
      if (d > 1) {
        EXPECT_NEAR(e[ao][d].e44, e[0][2].e44, 1e-13);
      }
      if (d > 2) {
        EXPECT_NEAR(e[ao][d].e41, e[0][3].e41, 1e-13);
      }
      if (d > 3) { // the triples, and pt4SDTQ on canonical orbitals is MP4SDTQ
        EXPECT_NEAR(e[ao][d].e43, e[0][4].e43, 1e-13);
      } else {
        EXPECT_EQ(e[ao][d].e43, 0.0);
      }
    }
    EXPECT_NEAR(e[1][d].e41, e[0][d].e41, 1e-13);
  }
  EXPECT_EQ(e[0][1].e44, 0.0);
  EXPECT_EQ(e[0][2].e41, 0.0);
  EXPECT_LT(e[0][3].e41, 0.0);
  EXPECT_LT(e[0][1].e42, 0.0);
  EXPECT_NE(e[0][2].e44, 0.0);
  EXPECT_LT(e[0][4].e43, -1e-7);
  if (mp_master()) {
    // The printed sums (to the printed digits).
    EXPECT_NEAR(printed(text[0], " E(c) = "), mp3.e2 + mp3.e3, 2e-10);
    EXPECT_NEAR(printed(text[0], " E    = "), -75.0 + mp3.e2 + mp3.e3, 2e-10);
    EXPECT_NEAR(printed(text[1], " E(c)  = "), mp3.e2 + mp3.e3 + e[0][1].e42, 2e-10);
    const mp_energies& sdq = e[0][3];
    EXPECT_NEAR(printed(text[3], " E(4)  = "), sdq.e41 + sdq.e42 + sdq.e44, 2e-10);
    EXPECT_NEAR(printed(text[3], " E(c)  = "), sdq.correlation(), 2e-10);
    EXPECT_NEAR(printed(text[3], " E     = "), -75.0 + sdq.correlation(), 2e-10);
    EXPECT_NE(text[0].find("\n\n MP3:\n No=4, Nv=2, Nvvoo=64\n E(2) = "), std::string::npos);
    EXPECT_NE(text[1].find("\n\n MP4D:\n No= 4, Nv=  2, Nvvoo=       64\n E(2)  = "),
              std::string::npos);
    EXPECT_NE(text[3].find("\n\n MP4SDQ:\n No= 4, Nv=  2, Nvo=    8, Nvvoo=       64\n"),
              std::string::npos);
    EXPECT_EQ(text[1].find("E(4) "), std::string::npos); // MP4D: no E(4) line
    for (int d : {4, 5}) {
      const mp_energies& t = e[0][d];
      SCOPED_TRACE(label(all_drivers[d]));
      EXPECT_NEAR(printed(text[d], " E(4)3 = "), t.e43, 1e-10);
      EXPECT_NEAR(printed(text[d], " E(4)  = "), t.e41 + t.e42 + t.e43 + t.e44, 2e-10);
      EXPECT_NEAR(printed(text[d], " E(c)  = "), t.correlation(), 2e-10);
      EXPECT_NEAR(printed(text[d], " E     = "), -75.0 + t.correlation(), 2e-10);
      // E(4)4 alone before the closing group, which starts with E(4)3.
      const std::size_t e44 = text[d].find("\n E(4)4 = "), e43 = text[d].find("\n E(4)3 = ");
      EXPECT_LT(e44, e43);
      EXPECT_EQ(text[d].find("\n E(4)  = "), text[d].find('\n', e43 + 1));
    }
    EXPECT_NE(text[4].find("\n\n MP4SDTQ:\n No= 4, Nv=  2, Nvo=    8, Nvvoo=       64, "
                           "Nvvvooo=              512\n E(2)  = "),
              std::string::npos);
    EXPECT_NE(text[5].find("\n\n pt4SDTQ:\n No= 4, Nv=  2, Nvo=    8, Nvvoo=       64, "
                           "Nvvvooo=              512\n E(2)  = "),
              std::string::npos);
  }
}

TEST_F(water_mp, SinglesEnergyIsTheSquareOverTheDenominators) {
  const mp_energies e = run(driver::mp4sdq, false);
  // On return Tvo = G1/(e_i - e_a), so 2 sum |G1|^2/(e_i - e_a) = 2 sum T1^2 (e_i - e_a).
  const vec t1 = gather_record(shape("ci.Tvo")), eo = saved[0], ev = saved[1];
  double sum = 0;
  for (int i = 0; i < No; ++i)
    for (int a = 0; a < Nv; ++a) sum += 2 * t1[i * Nv + a] * t1[i * Nv + a] * (eo[i] - ev[a]);
  EXPECT_NEAR(e.e41, sum, 1e-14);
  EXPECT_LT(sum, -1e-6);
}

TEST_F(water_mp, DensityDiagonalsAreEnergyDerivatives) {
  constexpr double h = 1e-4;
  testing::cross_run cross("mp_closed_diagonals");
  for (driver d : all_drivers)
    for (int ao = 0; ao < 2; ++ao) {
      SCOPED_TRACE(std::string(label(d)) + (ao ? " AO ladder" : " stored ladder"));
      run(d, ao == 1);
      const vec foo = get("ci.Foo"), fvv = get("ci.Fvv"), d_o = get("ci.do"), d_v = get("ci.dv");
      // Every piece was written over its integrals (MP4SDTQ: over the P records).
      for (const char* name : {"ci.Roooo", "ci.Rvvoo", "ci.Rvovo"}) {
        const char* piece =
            d == driver::mp4sdtq && std::string(name) == "ci.Rvvoo" ? "ci.Pvvoo" : name;
        EXPECT_GT(testing::max_difference(get(piece), before(piece)), 1e-6) << piece;
      }
      for (int p = 0; p < No; ++p)
        for (int q = 0; q < No; ++q) EXPECT_NEAR(foo[p * No + q], foo[q * No + p], 1e-14);
      if (d == driver::mp4sdtq) { // the Fock blocks stay, the diagonals go to do and dv
        EXPECT_EQ(testing::max_difference(foo, before("ci.Foo")), 0.0);
        EXPECT_EQ(testing::max_difference(fvv, before("ci.Fvv")), 0.0);
        EXPECT_EQ(testing::max_difference(get("ci.Rvvoo"), before("ci.Rvvoo")), 0.0);
      }
      // The differences on one process; on more, the blocks and diagonals against the
      // one-process run's.
      vec pieces = foo;
      for (const vec* x : {&fvv, &d_o, &d_v}) pieces.insert(pieces.end(), x->begin(), x->end());
      cross.check(std::string(label(d)) + (ao ? "_ao" : "_stored"), pieces, 1e-12);
      // pt4SDTQ: the Fock diagonals move with the orbital energies (canonical orbitals).
      const bool fock = d == driver::pt4sdtq;
      for (int k = 0; k < No + Nv && !cross.comparing(); ++k) {
        const double up = run(d, ao == 1, shift_orbital(k, h, fock)).correlation(),
                     down = run(d, ao == 1, shift_orbital(k, -h, fock)).correlation();
        double diagonal = k < No ? foo[k * No + k] : fvv[(k - No) * Nv + (k - No)];
        if (d == driver::mp4sdtq) diagonal = 0;
        if (triples(d)) diagonal += k < No ? d_o[k] : d_v[k - No];
        EXPECT_NEAR(diagonal, (up - down) / (2 * h), 1e-8) << "orbital " << k;
      }
    }
}

// pt4SDTQ on canonical orbitals leaves MP4SDTQ's density, split: diag Foo + do is MP4SDTQ's do
// (likewise vv), and its vvvo, vooo and vvoo pieces (singles plus triples) are MP4SDTQ's P
// records, written over the integrals.
TEST_F(water_mp, Pt4SplitsTheMp4sdtqDensity) {
  for (int ao = 0; ao < 2; ++ao) {
    SCOPED_TRACE(ao ? "AO ladder" : "stored ladder");
    run(driver::mp4sdtq, ao == 1);
    const vec d_o = get("ci.do"), d_v = get("ci.dv");
    std::vector<vec> pieces;
    for (const char* name : {"ci.Pvvvo", "ci.Pvooo", "ci.Pvvoo", "ci.Roooo", "ci.Rvovo", "ci.Rvvvv",
                             "ci.Zvvoo", "ci.Tvo"})
      pieces.push_back(get(name));
    run(driver::pt4sdtq, ao == 1);
    const vec foo = get("ci.Foo"), fvv = get("ci.Fvv"), p_o = get("ci.do"), p_v = get("ci.dv");
    for (int i = 0; i < No; ++i) EXPECT_NEAR(foo[i * No + i] + p_o[i], d_o[i], 1e-13);
    for (int a = 0; a < Nv; ++a) EXPECT_NEAR(fvv[a * Nv + a] + p_v[a], d_v[a], 1e-13);
    EXPECT_GT(testing::max_abs(foo), 1e-4); // the split is not trivial
    int x = 0;
    for (const char* name : {"ci.Rvvvo", "ci.Rvooo", "ci.Rvvoo", "ci.Roooo", "ci.Rvovo", "ci.Rvvvv",
                             "ci.Zvvoo", "ci.Tvo"}) {
      EXPECT_LT(testing::max_difference(get(name), pieces[x]), 1e-13) << name;
      EXPECT_GT(testing::max_abs(pieces[x++]), 1e-6) << name;
    }
  }
  // The singles alone do not make the vvvo and vooo pieces: the triples' are in them too.
  run(driver::mp4sdq, false);
  const vec singles_vvvo = get("ci.Rvvvo"), singles_vooo = get("ci.Rvooo");
  run(driver::pt4sdtq, false);
  EXPECT_GT(testing::max_difference(get("ci.Rvvvo"), singles_vvvo), 1e-6);
  EXPECT_GT(testing::max_difference(get("ci.Rvooo"), singles_vooo), 1e-6);
}

// pt4SDTQ on non-canonical orbitals (off-diagonal Fock blocks): the Fock coupling changes E(3)
// and E(4)2 but not E(2); the energy's derivative by a symmetric pair of off-diagonal Fock
// elements is twice the returned Foo (Fvv) element, and by an orbital energy moved with its
// Fock diagonal the sum of the diagonals of Foo and do.
TEST_F(water_mp, Pt4FockCouplingDerivatives) {
  const auto off_diagonal = [](const std::string& name, vec& v) {
    if (name == "ci.Foo")
      for (int p = 0; p < No; ++p)
        for (int q = 0; q < p; ++q) v[p * No + q] = v[q * No + p] = 0.01 * (1 + p + 2 * q);
    if (name == "ci.Fvv") v[1] = v[Nv] = -0.03;
  };
  const mp_energies canonical = run(driver::pt4sdtq, false);
  const mp_energies e = run(driver::pt4sdtq, false, off_diagonal);
  EXPECT_NEAR(e.e2, canonical.e2, 1e-14);
  EXPECT_GT(std::abs(e.e3 - canonical.e3), 1e-6);
  EXPECT_GT(std::abs(e.e42 - canonical.e42), 1e-7);
  EXPECT_NEAR(e.e43, canonical.e43, 1e-14);
  const vec foo = get("ci.Foo"), fvv = get("ci.Fvv"), d_o = get("ci.do"), d_v = get("ci.dv");
  constexpr double h = 1e-4;
  // The differences on one process; on more, the blocks and diagonals against the one-process
  // run's.
  testing::cross_run cross("mp_closed_coupling");
  vec pieces = foo;
  for (const vec* x : {&fvv, &d_o, &d_v}) pieces.insert(pieces.end(), x->begin(), x->end());
  cross.check("pt4sdtq_coupled", pieces, 1e-12);
  // (block, p, q): block 0 the oo block, 1 the vv block; p == q moves an orbital energy.
  const int cases[][3] = {{0, 1, 0}, {0, 3, 2}, {0, 3, 0}, {1, 1, 0}, {0, 2, 2}, {1, 1, 1}};
  for (const auto& c : cases) {
    if (cross.comparing()) break;
    const int n = c[0] ? Nv : No, p = c[1], q = c[2];
    const char* name = c[0] ? "ci.Fvv" : "ci.Foo";
    const auto moved = [&](double step) {
      return run(driver::pt4sdtq, false,
                 [&](const std::string& record, vec& v) {
                   off_diagonal(record, v);
                   if (record == name) {
                     v[p * n + q] += step;
                     if (p != q) v[q * n + p] += step;
                   }
                   if (p == q && record == (c[0] ? "ci.ev" : "ci.eo")) v[p] += step;
                 })
          .correlation();
    };
    const double derivative = (moved(h) - moved(-h)) / (2 * h);
    const vec& block = c[0] ? fvv : foo;
    const double want = p != q ? 2 * block[p * n + q] : block[p * n + p] + (c[0] ? d_v : d_o)[p];
    EXPECT_NEAR(derivative, want, 1e-8) << name << " " << p << " " << q;
  }
}

TEST_F(water_mp, Mp3AoPathLeavesTheFirstOrderDoublesInZ) {
  run(driver::mp3, true);
  EXPECT_EQ(
      testing::max_difference(gather_record(shape("ci.Zvvoo")), gather_record(shape("ci.Tvvoo"))),
      0.0);
  EXPECT_GT(testing::max_abs(gather_record(shape("ci.Gnnoo"))), 1e-6);
  // The AO path leaves the vvvv record alone; the stored path writes its piece there.
  EXPECT_EQ(testing::max_difference(get("ci.Rvvvv"), before("ci.Rvvvv")), 0.0);
  run(driver::mp3, false);
  EXPECT_GT(testing::max_difference(get("ci.Rvvvv"), before("ci.Rvvvv")), 1e-6);
}

} // namespace
} // namespace molvane
