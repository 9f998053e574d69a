// The open-shell singlet model (OSDFT) and the CIS-DFT model on water/def2-SVP with PBE, set up
// from input text as a run sets them up, on the minimal-basis guess orbitals: the rotation
// layout and preconditioner, the energy symmetries of the two determinants, the orbital
// gradient against central differences of the model energy on a fixed grid, a repeated nuclear
// gradient, the CIS-DFT tables, step, DIIS ring and vector gradient against central differences,
// and the CIS-DFT energy of the HOMO -> LUMO vector against the OSDFT energy of the same
// orbitals and grid. The guess orbitals are mixed by small rotations, so that no gradient element
// vanishes by symmetry. Every collective step runs on every node; node 0 checks.
#include "chem/records.h"
#include "control/setup.h"
#include "linalg/storage.h"
#include "linalg/vec.h"
#include "properties/cis_dft.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/guess.h"
#include "scf/scf_blocks.h"
#include "scf/scf_osdft.h"
#include "tests/control/control_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

TEST(OsdftLayout, BlocksAtTheBorders) {
  struct layout_case {
    int n, na;
    i64 co, ov, oo, nrot;
  };
  // o = 3, v = 5; v = 0 (closed-open and open-open only); o = 0 (open-virtual and open-open).
  const layout_case cases[] = {{10, 4, 15, 21, 31, 32}, {5, 4, 0, 6, 6, 7}, {6, 1, 0, 0, 8, 9}};
  for (const layout_case& c : cases) {
    const osdft_layout L = osdft_rotation_layout(c.n, c.na);
    EXPECT_EQ(L.co, c.co) << c.n << " " << c.na;
    EXPECT_EQ(L.ov, c.ov) << c.n << " " << c.na;
    EXPECT_EQ(L.oo, c.oo) << c.n << " " << c.na;
    EXPECT_EQ(L.nrot, c.nrot) << c.n << " " << c.na;
    EXPECT_EQ(L.nrot, i64{L.o + 2} * (c.n - L.o) - 3);
  }
}

TEST(OsdftLayout, Refusals) {
  EXPECT_EQ(osdft_refusal(4, 4, 10, 1), "");
  EXPECT_NE(osdft_refusal(5, 3, 10, 10).find("Na = 5, Nb = 3"), std::string::npos);
  EXPECT_NE(osdft_refusal(0, 0, 10, 10).find("at least two electrons"), std::string::npos);
  EXPECT_NE(osdft_refusal(5, 5, 5, 10).find("6 orbitals"), std::string::npos);
  EXPECT_NE(osdft_refusal(4, 4, 10, 0).find("iterations = 0"), std::string::npos);
}

TEST(OsdftLayout, PreconditionerShift) {
  // n = 5, Na = 2: o = 1, v = 2; energies closed, a, b, two virtual.
  const osdft_layout L = osdft_rotation_layout(5, 2);
  vec P(L.nrot);
  const vec wide = {-1.0, -0.5, -0.3, 0.2, 0.4};
  osdft_preconditioner(wide.data(), P.data(), L);
  // Every gap is at least 0.125: 1 / D.
  EXPECT_DOUBLE_EQ(P[L.cv], 1 / 1.2);
  EXPECT_DOUBLE_EQ(P[L.co + 1], 1 / 0.7);
  EXPECT_DOUBLE_EQ(P[L.ov + 3], 1 / 0.7);
  EXPECT_DOUBLE_EQ(P[L.oo], 1 / 0.2);
  // b below the first virtual by 0.3: that gap is -0.3, the shift 0.425.
  const vec crossed = {-1.0, -0.5, 0.5, 0.2, 0.4};
  osdft_preconditioner(crossed.data(), P.data(), L);
  EXPECT_DOUBLE_EQ(P[L.ov + 2], 1 / 0.125);
  EXPECT_DOUBLE_EQ(P[L.cv], 1 / (1.2 + 0.425));
  EXPECT_DOUBLE_EQ(P[L.oo], 1 / (1.0 + 0.425));
}

TEST(CisDftTables, OneAndTwoStates) {
  vec p(3 * 4), q(2);
  cis_dft_tables(p.data(), q.data(), 1);
  // Columns: D0 + hole + particle; D0; D0 + particle; D0 + hole.
  EXPECT_EQ(p, (vec{1, 1, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0}));
  EXPECT_EQ(q, (vec{2, -1}));
  vec p2(5 * 8), q2(4 * 2);
  cis_dft_tables(p2.data(), q2.data(), 2);
  // The second state's hole (row 3) and particle (row 4) in its columns 4..7 only.
  for (int col = 0; col < 8; ++col) {
    EXPECT_EQ(p2[col * 5], 1.0);
    EXPECT_EQ(p2[col * 5 + 3], col == 4 || col == 7 ? 1.0 : 0.0) << col;
    EXPECT_EQ(p2[col * 5 + 4], col == 4 || col == 6 ? 1.0 : 0.0) << col;
  }
  EXPECT_EQ(q2, (vec{2, -1, 0, 0, 0, 0, 2, -1}));
}

TEST(CisDftTables, DegenerateGroupAtTheEdgeIsClosed) {
  // N2-like gaps (in pair order, not sorted): a pair at 0.30, a group of four at 0.36 (one
  // member 1e-7 off), then 0.40 and 0.41.
  const vec gaps{0.36, 0.30, 0.36 + 1e-7, 0.40, 0.36, 0.30, 0.41, 0.36};
  const struct {
    int wanted, optimised;
  } cases[] = {{1, 2}, {2, 2}, {3, 6}, {5, 6}, {6, 6}, {7, 7}, {8, 8}, {0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(cis_dft_closed_count(gaps, c.wanted), c.optimised) << c.wanted;
  // Gaps 2e-5 apart are distinct states.
  EXPECT_EQ(cis_dft_closed_count(vec{0.5, 0.5 + 2e-5, 0.7}, 1), 1);
}

class OpenSingletModels : public store_test {
protected:
  // Water PBE/def2-SVP (theory OSDFT): the guess, the set-up of the model and the orthonormal
  // guess orbitals; the first Fock build adapts the grid and makes its weights.
  void SetUp() override {
    store_test::SetUp();
    if (mp_master())
      setup_from_input(
          "$control task=energy theory=osdft basis=" + basis_library_file("def2-svp.in") +
          " $end\n$dft functional=pbe $end\n" + psi4_water_group);
    node0_output([] { guess_initial(); });
    int v[2] = {};
    if (mp_master()) {
      v[0] = dic_get(rec::nbasis);
      v[1] = dic_get_first(rec::na);
      functional_ = dic_get(rec::functional);
      threshold_ = dic_get_first(rec::cutij);
    }
    mp_bcast(v, 2);
    mp(&functional_, sizeof functional_, mp_byte, 0, 'b');
    mp_bcast(&threshold_, 1);
    n_ = v[0], na_ = v[1], o_ = na_ - 1;
    node0_output([&] {
      osdft_setup_integrals(names_, &nuclear_, threshold_);
      scf_orthonormalize(names_.S, names_.orbitals, n_);
    });
    mp_bcast(&nuclear_, 1);
    // Orbitals of no symmetry: the guess rotated by small angles between all blocks.
    if (mp_master())
      write_doubles(names_.X, random_values(osdft_rotation_layout(n_, na_).nrot, 5, 0.05));
    osdft_rotate_orbitals(names_, n_, na_);
    model_ = model_energy(true);
  }

  // The model energy 2 E(mixed) - E(triplet) of the stored orbitals (every node); `first`
  // adapts the grid and makes the weights, later builds reuse them.
  double model_energy(bool first = false) {
    node0_output([&] {
      osdft_energy_fock(names_, functional_, o_, first, first, nuclear_, e_, threshold_);
    });
    double E = 2 * e_.E[0] - e_.E[1];
    mp_bcast(&E, 1);
    return E;
  }
  // The model energy after the rotation x of the stored orbitals, which are restored.
  double rotated_energy(const vec& x) {
    vec C;
    if (mp_master()) {
      C = read_doubles("Ca", i64{n_} * n_);
      write_doubles(names_.X, x);
    }
    osdft_rotate_orbitals(names_, n_, na_);
    const double E = model_energy();
    if (mp_master()) write_doubles("Ca", C);
    return E;
  }

  osdft_names names_;
  functional_record functional_;
  osdft_energies e_;
  double threshold_ = 1e-10, nuclear_ = 0;
  double model_ = 0; // the model energy of the first build, on every node
  int n_ = 0, na_ = 0, o_ = 0;
};

TEST_F(OpenSingletModels, DeterminantSymmetries) {
  const i64 NN = packed_size(n_);
  vec Da, Db;
  if (mp_master()) {
    // The same total density: equal one-electron and Coulomb energies.
    EXPECT_NEAR(e_.E1[0], e_.E1[1], 1e-10 * std::fabs(e_.E1[0]));
    EXPECT_NEAR(e_.EJ[0], e_.EJ[1], 1e-10 * e_.EJ[0]);
    EXPECT_GT(std::fabs(e_.Ex[0] - e_.Ex[1]), 1e-4);
    Da = read_doubles("Da", 2 * NN);
    Db = read_doubles("Db", 2 * NN);
    // Swap the open orbitals.
    vec C = read_doubles("Ca", i64{n_} * n_);
    for (int k = 0; k < n_; ++k) std::swap(C[i64{o_} * n_ + k], C[i64{o_ + 1} * n_ + k]);
    write_doubles("Ca", C);
  }
  EXPECT_NEAR(model_energy(), model_, 1e-10);
  if (!mp_master()) return;
  const vec Da2 = read_doubles("Da", 2 * NN), Db2 = read_doubles("Db", 2 * NN);
  for (i64 p = 0; p < NN; ++p) {
    // Mixed alpha and beta exchanged; the triplet densities the same up to rounding.
    EXPECT_EQ(Da2[p], Db[p]);
    EXPECT_EQ(Db2[p], Da[p]);
    EXPECT_NEAR(Da2[NN + p], Da[NN + p], 1e-14);
    EXPECT_EQ(Db2[NN + p], Db[NN + p]);
  }
}

TEST_F(OpenSingletModels, OpenPairRotation) {
  const osdft_layout L = osdft_rotation_layout(n_, na_);
  vec C, x(L.nrot, 0.0);
  x[L.oo] = std::numbers::pi / 2;
  if (mp_master()) {
    C = read_doubles("Ca", i64{n_} * n_);
    write_doubles(names_.X, x);
  }
  osdft_rotate_orbitals(names_, n_, na_);
  if (!mp_master()) return;
  const vec R = read_doubles("Ca", i64{n_} * n_);
  const i64 a = i64{o_} * n_, b = a + n_;
  for (int k = 0; k < n_; ++k) {
    EXPECT_NEAR(R[a + k], C[b + k], 1e-15);
    EXPECT_NEAR(R[b + k], -C[a + k], 1e-15);
    EXPECT_EQ(R[k], C[k]); // a closed orbital is not touched
  }
}

TEST_F(OpenSingletModels, OrbitalGradientIsAQuarterOfTheEnergyDerivative) {
  const osdft_layout L = osdft_rotation_layout(n_, na_);
  const double gmax = osdft_orbital_gradient(names_, n_, na_, false);
  const vec G = shared_doubles(names_.G, L.nrot);
  EXPECT_EQ(gmax, max_abs(G));
  // Pairs of every block: closed-virtual, closed-open (a and b), open-virtual (a and b),
  // open-open.
  const i64 picks[] = {L.cv,     L.cv + 3 * L.v + 3, L.co, L.co + 5, L.co + 2 * L.o - 1,
                       L.ov + 1, L.ov + L.v + 2,     L.oo};
  const double h = 1e-4;
  for (const i64 k : picks) {
    vec x(L.nrot, 0.0);
    x[k] = h;
    const double plus = rotated_energy(x);
    x[k] = -h;
    const double minus = rotated_energy(x);
    const double d = (plus - minus) / (2 * h) / 4;
    EXPECT_NEAR(G[k], d, 1e-6 * std::fabs(G[k]) + 2e-9) << "element " << k;
    EXPECT_GT(std::fabs(G[k]), 1e-4) << "element " << k;
  }
}

TEST_F(OpenSingletModels, RepeatedNuclearGradient) {
  osdft_energy_weighted_density(names_, n_, na_);
  node0_output([&] { osdft_gradient(names_, functional_, threshold_); });
  const vec first = shared_doubles("Gradient", 9);
  node0_output([&] { osdft_gradient(names_, functional_, threshold_); });
  const vec second = shared_doubles("Gradient", 9);
  EXPECT_EQ(first, second);
  // Zero sums over the atoms.
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(first[d] + first[3 + d] + first[6 + d], 0, 1e-9);
}

// The CIS-DFT records of `ns` states on the orbitals of the fixture (nothing else is created
// after them).
class CisDftOnOrbitals : public OpenSingletModels {
protected:
  void make_records(int ns) {
    ns_ = ns;
    no_ = na_, nv_ = n_ - na_;
    S_ = i64{no_} * nv_;
    settings_.functional = functional_;
    settings_.threshold = threshold_;
    settings_.nuclear = nuclear_;
    settings_.na = na_, settings_.n = n_, settings_.nstates = ns;
    p_.assign(i64{2 * ns + 1} * 4 * ns, 0.0);
    q_.assign(i64{2 * ns} * ns, 0.0);
    cis_dft_tables(p_.data(), q_.data(), ns);
    if (!mp_master()) return;
    const i64 NN = packed_size(n_);
    dic_alloc(cis_.gap, 8 * S_);
    dic_alloc(cis_.T, 8 * ns * S_);
    dic_alloc(cis_.G, 8 * ns * S_);
    dic_alloc(cis_.D, 8 * (2 * ns + 1) * NN);
    dic_alloc(cis_.F, 8 * (2 * ns + 1) * NN);
    dic_alloc(cis_.TK, 8 * 5 * ns * S_);
    dic_alloc(cis_.GK, 8 * 5 * ns * S_);
  }
  // The state energies of the vectors `T` (every node).
  vec energies(const vec& T) {
    if (mp_master()) write_doubles(cis_.T, T);
    vec E(ns_);
    node0_output([&] {
      cis_dft_densities(cis_, n_, no_, ns_);
      cis_dft_energy_terms(cis_, settings_, p_.data(), q_.data(), E.data(), ns_);
    });
    mp_bcast(E.data(), ns_);
    return E;
  }

  cis_dft_names cis_;
  cis_dft_settings settings_;
  vec p_, q_;
  int ns_ = 0, no_ = 0, nv_ = 0;
  i64 S_ = 0;
};

TEST_F(CisDftOnOrbitals, HomoLumoVectorIsTheOpenSingletModel) {
  make_records(1);
  vec T(S_, 0.0);
  T[i64{no_ - 1} * nv_] = 1.0; // HOMO -> LUMO
  EXPECT_NEAR(energies(T)[0], model_, 1e-10);
}

TEST_F(CisDftOnOrbitals, TrialEnergiesInBatchesOfTheStateSlots) {
  make_records(2);
  // Three trials in slots of two states: a full batch and one with an unused slot; each energy
  // is that of its vector alone, without a line of output.
  vec trial = random_values(3 * S_, 17, 1.0);
  for (int t = 0; t < 3; ++t) {
    double* x = trial.data() + t * S_;
    const double s = std::sqrt(vec_dot(x, x, S_));
    for (i64 k = 0; k < S_; ++k) x[k] /= s;
  }
  vec E(3);
  const std::string out = capture_stdout([&] {
    cis_dft_trial_energies(cis_, settings_, p_.data(), q_.data(), n_, no_, 2, trial.data(), 3,
                           E.data());
  });
  mp_bcast(E.data(), 3);
  EXPECT_EQ(out, "");
  const vec first = energies(vec(trial.begin(), trial.begin() + 2 * S_));
  vec last(2 * S_);
  std::copy(trial.begin() + 2 * S_, trial.end(), last.begin());
  std::copy(trial.begin() + 2 * S_, trial.end(), last.begin() + S_);
  EXPECT_NEAR(E[0], first[0], 1e-10);
  EXPECT_NEAR(E[1], first[1], 1e-10);
  EXPECT_NEAR(E[2], energies(last)[0], 1e-10);
}

TEST_F(CisDftOnOrbitals, VectorGradientIsHalfTheEnergyDerivative) {
  make_records(2);
  // Two orthonormal vectors.
  vec T = random_values(2 * S_, 7, 1.0);
  auto normalise = [&](double* x) {
    const double s = std::sqrt(vec_dot(x, x, S_));
    for (i64 k = 0; k < S_; ++k) x[k] /= s;
  };
  normalise(T.data());
  const double overlap = vec_dot(T.data(), T.data() + S_, S_);
  for (i64 k = 0; k < S_; ++k) T[S_ + k] -= overlap * T[k];
  normalise(T.data() + S_);
  energies(T);
  vec norms(2);
  cis_dft_gradient(cis_, norms.data(), n_, no_, 2);
  mp_bcast(norms.data(), 2);
  const vec G = shared_doubles(cis_.G, 2 * S_);
  // The second state's gradient is orthogonal to both vectors, the first's to the first only.
  EXPECT_NEAR(vec_dot(G.data() + S_, T.data(), S_), 0, 1e-12);
  EXPECT_NEAR(vec_dot(G.data() + S_, T.data() + S_, S_), 0, 1e-12);
  EXPECT_NEAR(vec_dot(G.data(), T.data(), S_), 0, 1e-12);
  EXPECT_GT(std::fabs(vec_dot(G.data(), T.data() + S_, S_)), 1e-6);
  EXPECT_NEAR(norms[1], std::sqrt(vec_dot(G.data() + S_, G.data() + S_, S_)), 1e-12);
  const double h = 1e-4;
  for (int i = 0; i < 2; ++i) {
    // A direction orthogonal to the state and the lower ones.
    vec d = random_values(S_, 11 + i, 1.0);
    for (int j = 0; j <= i; ++j) {
      const double* Tj = T.data() + j * S_;
      const double s = vec_dot(Tj, d.data(), S_);
      for (i64 k = 0; k < S_; ++k) d[k] -= s * Tj[k];
    }
    auto summed = [&](double t) {
      vec moved = T;
      for (i64 k = 0; k < S_; ++k) moved[i * S_ + k] += t * d[k];
      const vec E = energies(moved);
      return E[0] + E[1];
    };
    const double fd = (summed(h) - summed(-h)) / (2 * h);
    const double analytic = 2 * vec_dot(G.data() + i * S_, d.data(), S_);
    EXPECT_NEAR(analytic, fd, 1e-6 * std::fabs(fd) + 1e-9) << "state " << i;
  }
}

TEST_F(CisDftOnOrbitals, StepShiftAndOrthogonality) {
  make_records(2);
  if (!mp_master()) return;
  // Gaps with the smallest 0.1: the shift 0.15.
  vec gap(S_), T(2 * S_, 0.0), G = random_values(2 * S_, 3, 0.01);
  for (i64 k = 0; k < S_; ++k) gap[k] = 0.5 + 0.01 * k;
  gap[4] = 0.1;
  T[0] = 1.0;
  T[S_ + 1] = 1.0;
  write_doubles(cis_.gap, gap);
  write_doubles(cis_.T, T);
  write_doubles(cis_.G, G);
  cis_dft_update(cis_, no_, nv_, 2);
  const vec U = read_doubles(cis_.T, 2 * S_);
  vec first(S_);
  for (i64 k = 0; k < S_; ++k) first[k] = T[k] - G[k] / (gap[k] + 0.15);
  const double s = std::sqrt(dot_product(first, first));
  for (i64 k = 0; k < S_; ++k) EXPECT_NEAR(U[k], first[k] / s, 1e-15);
  EXPECT_NEAR(vec_dot(U.data(), U.data() + S_, S_), 0, 1e-15);
  EXPECT_NEAR(vec_dot(U.data() + S_, U.data() + S_, S_), 1, 1e-15);
}

TEST_F(CisDftOnOrbitals, DiisRing) {
  make_records(1);
  if (!mp_master()) return;
  int slot = 0, count = 0;
  const int expected_slot[] = {1, 2, 3, 4, 0, 1, 2};
  for (int step = 0; step < 7; ++step) {
    const vec T = random_values(S_, 20 + step, 1.0), G = random_values(S_, 40 + step, 0.1);
    write_doubles(cis_.T, T);
    write_doubles(cis_.G, G);
    const int used = slot;
    capture_stdout([&] { cis_dft_diis(cis_, slot, count, 5, S_); });
    EXPECT_EQ(slot, expected_slot[step]);
    EXPECT_EQ(count, std::min(step + 1, 5));
    // The slot just written holds the vectors before the extrapolation.
    const vec stored = read_doubles(cis_.TK, (used + 1) * S_);
    EXPECT_EQ(vec(stored.begin() + used * S_, stored.end()), T);
  }
}

TEST_F(CisDftOnOrbitals, DiisPerStateAndOrdering) {
  make_records(2);
  if (!mp_master()) return;
  // Per-state DIIS: the first state's combination does not see the second state's gradients.
  auto first_after = [&](int seed) {
    int slot = 0, count = 0;
    for (int step = 0; step < 3; ++step) {
      vec T = random_values(2 * S_, 20 + step, 1.0), G = random_values(2 * S_, 40 + step, 0.1);
      const vec other = random_values(S_, seed + step, 1.0);
      std::copy(other.begin(), other.end(), G.begin() + S_);
      write_doubles(cis_.T, T);
      write_doubles(cis_.G, G);
      capture_stdout([&] { cis_dft_diis(cis_, slot, count, 5, 2 * S_, 2); });
    }
    const vec T = read_doubles(cis_.T, 2 * S_);
    return vec(T.begin(), T.begin() + S_);
  };
  EXPECT_EQ(first_after(60), first_after(80));
  // A second state below the first exchanges places with it, in the stored slot too.
  const vec T = random_values(2 * S_, 5, 1.0), G = random_values(2 * S_, 6, 0.1);
  write_doubles(cis_.T, T);
  write_doubles(cis_.G, G);
  write_doubles(cis_.TK, T);
  // Degenerate partners (closer than 1e-5 Eh) keep their places.
  double D[2] = {-1.0, -1.0 - 1e-8};
  cis_dft_order(cis_, D, 1, 2, S_);
  EXPECT_EQ(read_doubles(cis_.T, 2 * S_), T);
  double E[2] = {-1.0, -2.0};
  cis_dft_order(cis_, E, 1, 2, S_);
  EXPECT_EQ(E[0], -2.0);
  EXPECT_EQ(E[1], -1.0);
  const vec U = read_doubles(cis_.T, 2 * S_), K = read_doubles(cis_.TK, 2 * S_);
  for (i64 k = 0; k < S_; ++k) {
    EXPECT_EQ(U[k], T[S_ + k]);
    EXPECT_EQ(U[S_ + k], -T[k]);
    EXPECT_EQ(K[k], T[S_ + k]);
  }
}

} // namespace
} // namespace molvane
