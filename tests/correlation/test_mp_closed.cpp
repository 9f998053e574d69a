// The closed-shell MP3 and MP4 drivers on the integrals of water/STO-3G (frozen O 1s, No = 4,
// Nv = 2, after the Hartree-Fock SCF): the drivers agree on their common energy parts, the stored
// and the AO particle ladders give the same energies, E(4)1 is 2 sum |G1|^2/(e_i - e_a), E(c) and E
// are the sums of the parts; the density pieces are written even for the energy alone: the
// diagonals of the one-particle blocks are the derivatives of the correlation energy in the
// orbital energies (central differences, every driver and both ladders), the MP3 AO path leaves
// T in Z, and every two-particle piece has been written over its integrals. On 1, 2 and 3
// processes.
#include "correlation/perturbation/mp_closed.h"
#include "runtime/mp.h"
#include "tests/correlation/records_test_support.h"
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
    {"ci.Ynnoo", N, N, No, No, 1}};

const test_record& shape(const char* name) {
  for (const test_record& r : inputs)
    if (r.name == name) return r;
  throw std::runtime_error(name);
}

enum class driver { mp3, mp4d, mp4dq, mp4sdq };
const driver all_drivers[] = {driver::mp3, driver::mp4d, driver::mp4dq, driver::mp4sdq};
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
  }
  return "";
}

struct water_mp : store_test {
  std::vector<vec> saved; // the inputs as the transformation left them

  void SetUp() override {
    store_test::SetUp();
    testing::water_closed_records();
    for (const test_record& r : inputs) saved.push_back(gather_record(r));
  }

  // Restores the inputs (orbital energies shifted by `shift` at element k of eo, or of ev for
  // k >= No) and runs one driver; the energies are broadcast from node 0.
  mp_energies run(driver d, bool ao, int k = -1, double shift = 0, std::string* out = nullptr) {
    for (std::size_t x = 0; x < inputs.size(); ++x) {
      vec values = saved[x];
      if (k >= 0 && k < No && inputs[x].name == "ci.eo") values[k] += shift;
      if (k >= No && inputs[x].name == "ci.ev") values[k - No] += shift;
      put_record(inputs[x], values);
    }
    mp_closed_names r;
    if (ao) r.Rvvvv = r.Pvvvv = {};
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
      }
    });
    if (out) *out = text;
    double v[6] = {e.e2, e.e3, e.e41, e.e42, e.e44, E};
    mp_bcast(v, 6);
    e = {v[0], v[1], v[2], v[3], v[4]};
    if (mp_master()) {
      EXPECT_NEAR(v[5], -75.0 + e.correlation(), 1e-12) << label(d);
    }
    return e;
  }
};

// The printed value after `key` in the driver's report.
double printed(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\n" + key);
  if (at == std::string::npos) return NAN;
  return std::stod(text.substr(at + 1 + key.size()));
}

TEST_F(water_mp, DriversShareTheirPartsOnBothLadders) {
  mp_energies e[2][4];
  std::string text[4];
  for (int ao = 0; ao < 2; ++ao)
    for (int d = 0; d < 4; ++d)
      e[ao][d] = run(all_drivers[d], ao == 1, -1, 0, ao ? nullptr : &text[d]);
  const mp_energies& mp3 = e[0][0];
  EXPECT_LT(mp3.e2, -1e-2);
  EXPECT_LT(std::abs(mp3.e3), std::abs(mp3.e2));
  for (int d = 0; d < 4; ++d) {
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
    }
    EXPECT_NEAR(e[1][d].e41, e[0][d].e41, 1e-13);
  }
  EXPECT_EQ(e[0][1].e44, 0.0);
  EXPECT_EQ(e[0][2].e41, 0.0);
  EXPECT_LT(e[0][3].e41, 0.0);
  EXPECT_LT(e[0][1].e42, 0.0);
  EXPECT_NE(e[0][2].e44, 0.0);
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
  for (driver d : all_drivers)
    for (int ao = 0; ao < 2; ++ao) {
      SCOPED_TRACE(std::string(label(d)) + (ao ? " AO ladder" : " stored ladder"));
      run(d, ao == 1);
      const vec foo = gather_record(shape("ci.Foo")), fvv = gather_record(shape("ci.Fvv"));
      // Every piece was written over its integrals.
      for (const char* name : {"ci.Roooo", "ci.Rvvoo", "ci.Rvovo"})
        EXPECT_GT(testing::max_difference(gather_record(shape(name)),
                                          saved[&shape(name) - inputs.data()]),
                  1e-6)
            << name;
      for (int p = 0; p < No; ++p)
        for (int q = 0; q < No; ++q) EXPECT_NEAR(foo[p * No + q], foo[q * No + p], 1e-14);
      for (int k = 0; k < No + Nv; ++k) {
        const double up = run(d, ao == 1, k, h).correlation(),
                     down = run(d, ao == 1, k, -h).correlation();
        const double diagonal = k < No ? foo[k * No + k] : fvv[(k - No) * Nv + (k - No)];
        EXPECT_NEAR(diagonal, (up - down) / (2 * h), 1e-8) << "orbital " << k;
      }
    }
}

TEST_F(water_mp, Mp3AoPathLeavesTheFirstOrderDoublesInZ) {
  run(driver::mp3, true);
  EXPECT_EQ(
      testing::max_difference(gather_record(shape("ci.Zvvoo")), gather_record(shape("ci.Tvvoo"))),
      0.0);
  EXPECT_GT(testing::max_abs(gather_record(shape("ci.Gnnoo"))), 1e-6);
  // The AO path leaves the vvvv record alone; the stored path writes its piece there.
  EXPECT_EQ(testing::max_difference(gather_record(shape("ci.Rvvvv")), saved[9]), 0.0);
  run(driver::mp3, false);
  EXPECT_GT(testing::max_difference(gather_record(shape("ci.Rvvvv")), saved[9]), 1e-6);
}

} // namespace
} // namespace molvane
