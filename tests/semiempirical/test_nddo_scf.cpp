// The NDDO calculation driver: the gradient of the standard model and of model 0 against central
// differences of the converged energy (closed shell, an open shell with all three rotation
// blocks, and a high-spin case with Nb = 0), the energy invariant under rotation and translation,
// the two-particle density against the energy, the populations and bond orders, and the
// refusals.
#include "semiempirical/nddo/nddo_calculate.h"
#include "semiempirical/nddo/nddo_eri.h"
#include "semiempirical/nddo/nddo_scf.h"
#include "tests/semiempirical/nddo_test_support.h"

#include <map>

namespace molvane {
namespace {

using namespace testing;
using nddo_scf_test = store_test;

struct nddo_case {
  const char* name;
  std::vector<int> z;
  std::vector<double> xyz;
  int charge, mult;
};

// H, C, O of hco_scf.nddo: closed shells, a doublet (ds, dv and sv
// rotations) and a triplet of two hydrogens (Nb = 0: only sv).
const std::vector<nddo_case>& cases() {
  static const std::vector<nddo_case> list = {
      {"formaldehyde",
       {6, 8, 1, 1},
       {0.0, 0.0, 0.0, 0.1, -0.2, 2.3, 1.8, 0.1, -1.0, -1.7, -0.2, -1.1},
       0,
       1},
      {"water", {8, 1, 1}, {0.0, 0.0, 0.2, 0.0, 1.45, -0.9, 0.1, -1.4, -0.95}, 0, 1},
      {"formyl", {6, 8, 1}, {0.0, 0.0, 0.0, 0.2, 0.1, 2.25, 1.7, -0.1, -1.1}, 0, 2},
      {"hydrogen triplet", {1, 1}, {0.0, 0.0, 0.0, 0.3, 0.2, 1.6}, 0, 3},
      {"hydroxyl cation", {8, 1}, {0.0, 0.0, 0.0, 0.2, -0.1, 1.9}, 1, 3},
  };
  return list;
}

// One evaluation of case c at xyz in a field (null: none): the energy, and the outputs that are
// asked for.
double evaluate(const std::vector<nddo_element_record>& data, const nddo_case& c,
                const std::vector<double>& xyz, const double* field, double* gradient = nullptr,
                nddo_status* status = nullptr, double* moments = nullptr,
                double* polarizability = nullptr, bool print = false) {
  nddo_system sys;
  sys.atoms = int(c.z.size());
  sys.z = c.z.data();
  sys.xyz = xyz.data();
  sys.charge = c.charge;
  sys.mult = c.mult;
  double E = 0, m[9];
  const nddo_status s = nddo_calculate(sys, data.data(), field, &E, moments ? moments : m, gradient,
                                       {}, print, polarizability);
  if (status) *status = s;
  return E;
}

double energy_of(const std::vector<nddo_element_record>& data, const nddo_case& c,
                 const std::vector<double>& xyz, double* gradient = nullptr,
                 nddo_status* status = nullptr, double* moments = nullptr) {
  return evaluate(data, c, xyz, nullptr, gradient, status, moments);
}

// The 55 element records of a parameter file of tests/semiempirical/data.
std::vector<nddo_element_record> records_of(const char* name) {
  std::vector<nddo_element_record> data(nddo_elements);
  std::ifstream in(std::string(MOLVANE_NDDO_DATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  temp_file file(text.str());
  capture_stdout([&] { nddo_read_group(file.stream(), data.data()); });
  return data;
}

// hco_scf.nddo (every term of the model switched on) with model word 1 replaced.
std::vector<nddo_element_record> with_model(int model) {
  auto data = records_of("hco_scf.nddo");
  for (auto& r : data)
    if (r.model[0] >= 0) r.model[1] = model;
  return data;
}

// Every case, both models built: the analytic gradient against central differences (1e-4 bohr)
// of the converged energy.
TEST_F(nddo_scf_test, GradientAgainstDifferences) {
  if (!mp_master()) return;
  for (int model : {5, 0, 1, 2, 3, 4}) {
    const auto data = with_model(model);
    for (const nddo_case& c : cases()) {
      nddo_status s;
      energy_of(data, c, c.xyz, nullptr, &s);
      EXPECT_TRUE(s.converged) << c.name;
      auto f = [&](const std::vector<double>& at) { return energy_of(data, c, at); };
      auto g = [&](const std::vector<double>& at, double* grad) {
        std::vector<double> local(at.size());
        energy_of(data, c, at, local.data());
        for (std::size_t k = 0; k < at.size(); ++k) grad[k] += local[k];
      };
      EXPECT_LT(gradient_error(c.xyz, f, g), 1e-6) << c.name << " model " << model;
    }
  }
}

// The energy does not depend on where the molecule is or how it is turned; the gradient sums to
// zero and turns with the molecule.
TEST_F(nddo_scf_test, RotationTranslationInvariance) {
  if (!mp_master()) return;
  const double a = 0.7, b = -1.1;
  const double R[9] = {std::cos(a),
                       std::sin(a),
                       0.0,
                       -std::sin(a) * std::cos(b),
                       std::cos(a) * std::cos(b),
                       std::sin(b),
                       std::sin(a) * std::sin(b),
                       -std::cos(a) * std::sin(b),
                       std::cos(b)};
  for (int model : {5, 0, 1, 2, 3, 4}) {
    const auto data = with_model(model);
    for (const nddo_case& c : cases()) {
      std::vector<double> moved(c.xyz.size());
      for (std::size_t i = 0; i < c.z.size(); ++i)
        for (int r = 0; r < 3; ++r) {
          double s = 0.4 * (r + 1);
          for (int k = 0; k < 3; ++k) s += R[3 * r + k] * c.xyz[3 * i + k];
          moved[3 * i + r] = s;
        }
      std::vector<double> g0(c.xyz.size()), g1(c.xyz.size());
      const double e0 = energy_of(data, c, c.xyz, g0.data());
      const double e1 = energy_of(data, c, moved, g1.data());
      EXPECT_NEAR(e1, e0, 1e-10) << c.name << " model " << model;
      for (int r = 0; r < 3; ++r) {
        double sum = 0;
        for (std::size_t i = 0; i < c.z.size(); ++i) {
          double turned = 0;
          for (int k = 0; k < 3; ++k) turned += R[3 * r + k] * g0[3 * i + k];
          EXPECT_NEAR(g1[3 * i + r], turned, 1e-7) << c.name << " model " << model;
          sum += g0[3 * i + r];
        }
        EXPECT_NEAR(sum, 0.0, 1e-8) << c.name << " model " << model;
      }
    }
  }
}

// The two-particle density of the pair form against a dense reference from the unpacked Gamma:
// E2 = 1/2 sum (ab|cd) D_ab D_cd - 1/2 sum_sigma (ab|cd) Ds_ac Ds_bd over the kept quadruples;
// and the Fock matrices of the contractions are its derivatives.
TEST_F(nddo_scf_test, PairContractions) {
  if (!mp_master()) return;
  const auto data = nddo_fixture_records();
  const nddo_test_molecule m(data, {6, 1, 8}, {0.0, 0.0, 0.0, 1.2, 1.5, -0.3, -1.1, 0.4, 2.1});
  const nddo_molecule v = m.view();
  const std::vector<int> first = nddo_first_functions(v);
  const int n = first.back(), nff = nddo_pair_count(v);
  std::vector<double> gamma(std::size_t(nff) * (nff + 1) / 2);
  nddo_pair_eri2c(gamma.data(), v);
  // Dense (ab|cd) for a, b on one atom and c, d on one atom, zero elsewhere.
  std::vector<int> atom(n);
  for (int A = 0; A + 1 < int(first.size()); ++A)
    for (int k = first[A]; k < first[A + 1]; ++k) atom[k] = A;
  std::vector<double> full(std::size_t(n) * n * n * n, 0.0);
  {
    std::size_t at = 0;
    const int N = v.atoms;
    for (int i = 0; i < N; ++i)
      for (int j = 0; j <= i; ++j) {
        const int ni = first[i + 1] - first[i], nj = first[j + 1] - first[j];
        auto put = [&](int mu, int nu, int la, int si, double g) {
          const int idx[8][4] = {{mu, nu, la, si}, {nu, mu, la, si}, {mu, nu, si, la},
                                 {nu, mu, si, la}, {la, si, mu, nu}, {si, la, mu, nu},
                                 {la, si, nu, mu}, {si, la, nu, mu}};
          for (auto& q : idx) full[((std::size_t(q[0]) * n + q[1]) * n + q[2]) * n + q[3]] = g;
        };
        if (j < i) {
          for (int mu = 0; mu < ni; ++mu)
            for (int nu = 0; nu <= mu; ++nu)
              for (int la = 0; la < nj; ++la)
                for (int si = 0; si <= la; ++si)
                  put(first[i] + mu, first[i] + nu, first[j] + la, first[j] + si, gamma[at++]);
        } else {
          for (int p = 0; p < ni * (ni + 1) / 2; ++p)
            for (int q = 0; q <= p; ++q) {
              int mu = 0;
              while ((mu + 1) * (mu + 2) / 2 <= p) ++mu;
              int la = 0;
              while ((la + 1) * (la + 2) / 2 <= q) ++la;
              put(first[i] + mu, first[i] + p - mu * (mu + 1) / 2, first[i] + la,
                  first[i] + q - la * (la + 1) / 2, gamma[at++]);
            }
        }
      }
    ASSERT_EQ(at, gamma.size());
  }
  const auto Da = random_packed(n, 11, 0.5), Db = random_packed(n, 12, 0.5);
  auto el = [&](const std::vector<double>& P, int a, int b) { return P[nddo_pair(a, b)]; };
  double e2 = 0;
  std::vector<double> J(std::size_t(n) * (n + 1) / 2, 0.0), Ka(J.size(), 0.0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int c = 0; c < n; ++c)
        for (int d = 0; d < n; ++d) {
          const double g = full[((std::size_t(a) * n + b) * n + c) * n + d];
          if (g == 0) continue;
          const double t = el(Da, a, b) + el(Db, a, b), u = el(Da, c, d) + el(Db, c, d);
          e2 += 0.5 * g * t * u -
                0.5 * g * (el(Da, a, c) * el(Da, b, d) + el(Db, a, c) * el(Db, b, d));
          if (a >= b) J[nddo_pair(a, b)] += g * u;
          if (a >= c) Ka[nddo_pair(a, c)] -= g * el(Da, b, d);
        }
  std::vector<double> P2(gamma.size());
  nddo_density2_pairs(P2.data(), Da.data(), Db.data(), first.data(), v.atoms);
  EXPECT_NEAR(dot_product(P2, gamma), e2, 1e-12 * std::abs(e2));
  std::vector<double> Jc(J.size(), 0.0), Kc(J.size(), 0.0), D(Da);
  for (std::size_t k = 0; k < D.size(); ++k) D[k] += Db[k];
  nddo_coulomb_pairs(Jc.data(), D.data(), gamma.data(), first.data(), v.atoms);
  nddo_exchange_pairs(Kc.data(), Da.data(), gamma.data(), first.data(), v.atoms);
  for (std::size_t k = 0; k < J.size(); ++k) {
    EXPECT_NEAR(Jc[k], J[k], 1e-12) << k;
    EXPECT_NEAR(Kc[k], Ka[k], 1e-12) << k;
  }
}

// The printed analysis: populations add to the electron count, the closed-shell bond order is
// sum D'^2 over the two atoms' functions; one atom prints a 1 x 1 zero bond matrix.
TEST_F(nddo_scf_test, PopulationsAndBondOrders) {
  if (!mp_master()) return;
  const std::vector<int> first = {0, 4, 5};
  const auto D = random_packed(5, 21, 0.4);
  const std::string out =
      capture_stdout([&] { nddo_print_populations(D.data(), D.data(), first.data(), 2); });
  double pops = 0, trace = 0;
  {
    std::istringstream in(
        out.substr(out.find(" pop:") + 6, out.find(" bond:") - out.find(" pop:") - 6));
    double p;
    while (in >> p) pops += p;
  }
  for (int k = 0; k < 5; ++k) trace += 2 * D[nddo_pair(k, k)];
  EXPECT_NEAR(pops, trace, 5e-5);
  double bond = 0;
  for (int mu = 0; mu < 4; ++mu) bond += 4 * D[nddo_pair(mu, 4)] * D[nddo_pair(mu, 4)];
  std::istringstream in(out.substr(out.find(" bond:") + 7));
  double b00, b10, b11;
  in >> b00 >> b10 >> b11;
  EXPECT_EQ(b00, 0.0);
  EXPECT_NEAR(b10, bond, 1e-9);
  const std::vector<int> one = {0, 4};
  const std::string single =
      capture_stdout([&] { nddo_print_populations(D.data(), D.data(), one.data(), 1); });
  EXPECT_NE(single.find(" bond:\n"), std::string::npos);
  std::istringstream s(single.substr(single.find(" bond:") + 7));
  double only;
  s >> only;
  EXPECT_EQ(only, 0.0);
}

// Closed-shell populations from a converged run add up to the valence electrons; the moments
// are nuclear minus electronic (a neutral molecule's dipole does not change with the origin).
TEST_F(nddo_scf_test, MomentsAndRefusals) {
  if (!mp_master()) return;
  const nddo_case& water = cases()[1];
  const double t[3] = {1.5, -0.5, -0.5};
  std::vector<double> moved = water.xyz;
  for (std::size_t k = 0; k < moved.size(); ++k) moved[k] += t[k % 3];
  // Moved by t, a neutral molecule keeps its dipole mu, and the second moments (electronic ones
  // included) shift by Q_ab += t_a mu_b + t_b mu_a. The standard model takes the one-centre
  // blocks of D' alone, whose charge is the electron count to the expansion only.
  const int pairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
  for (int model : {5, 0, 1, 2, 3, 4}) {
    const auto data = with_model(model);
    double m0[9], m1[9];
    energy_of(data, water, water.xyz, nullptr, nullptr, m0);
    energy_of(data, water, moved, nullptr, nullptr, m1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m1[k], m0[k], 1e-8) << k << " model " << model;
    if (model == 5) continue;
    for (int k = 0; k < 6; ++k) {
      const int a = pairs[k][0], b = pairs[k][1];
      EXPECT_NEAR(m1[3 + k], m0[3 + k] + t[a] * m0[b] + t[b] * m0[a], 1e-7)
          << k << " model " << model;
    }
  }
  const auto data = with_model(5);
  // Eight valence electrons cannot be a doublet; a cation whose alpha electrons outnumber the
  // functions stops too.
  nddo_case odd = water;
  odd.mult = 2;
  EXPECT_FATAL(energy_of(data, odd, odd.xyz), "cannot have multiplicity 2");
  nddo_case crowded = {"crowded", {1, 1}, {0.0, 0.0, 0.0, 0.0, 0.0, 1.4}, 0, 3};
  crowded.charge = -2;
  crowded.mult = 5;
  EXPECT_FATAL(energy_of(data, crowded, crowded.xyz), "do not fit");
}

// Models 0, 1 and 3 couple to a field (-F.mu in the one-electron matrix, +Z F.R in the core
// energy): the central difference of the energy in the field (1e-4 au) is the dipole of the
// moments, nuclear minus electronic; a zero field changes nothing.
TEST_F(nddo_scf_test, FieldDerivativeIsTheDipole) {
  if (!mp_master()) return;
  for (int model : {0, 1, 3})
    for (const nddo_case& c : {cases()[1], cases()[2]}) {
      const auto data = with_model(model);
      auto energy = [&](const double* field, double* moments) {
        return evaluate(data, c, c.xyz, field, nullptr, nullptr, moments);
      };
      double moments[9];
      const double zero[3] = {0, 0, 0};
      const double e0 = energy(nullptr, moments);
      EXPECT_EQ(energy(zero, nullptr), e0) << c.name << " model " << model;
      const double h = 1e-4;
      for (int k = 0; k < 3; ++k) {
        double plus[3] = {0, 0, 0}, minus[3] = {0, 0, 0};
        plus[k] = h;
        minus[k] = -h;
        const double numeric = (energy(plus, nullptr) - energy(minus, nullptr)) / (2 * h);
        EXPECT_NEAR(numeric, moments[k], 1e-6) << c.name << " model " << model << " " << k;
      }
    }
}

// Model 3's polarisability is the second derivative of the energy by the field: against central
// second differences of the energy (step 1e-3 au), symmetric with a negative diagonal; an open
// shell gives zeros and says so; the printed response lines and "a:".
TEST_F(nddo_scf_test, ModelThreePolarizability) {
  if (!mp_master()) return;
  const auto data = with_model(3);
  auto run = [&](const nddo_case& c, const double* field, double* alpha, bool print = false) {
    return evaluate(data, c, c.xyz, field, nullptr, nullptr, nullptr, alpha, print);
  };
  const nddo_case& water = cases()[1];
  double alpha[9];
  const double e0 = run(water, nullptr, alpha);
  const double h = 1e-3;
  auto at = [&](double fi, int i, double fj, int j) {
    double f[3] = {0, 0, 0};
    f[i] += fi;
    f[j] += fj;
    return run(water, f, nullptr);
  };
  double largest = 0;
  for (double a : alpha) largest = std::max(largest, std::abs(a));
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(alpha[4 * i], 0.0) << i;
    for (int j = 0; j < 3; ++j) {
      const double numeric =
          i == j ? (at(h, i, 0, j) - 2 * e0 + at(-h, i, 0, j)) / (h * h)
                 : (at(h, i, h, j) - at(h, i, -h, j) - at(-h, i, h, j) + at(-h, i, -h, j)) /
                       (4 * h * h);
      EXPECT_NEAR(alpha[i + 3 * j], numeric, 1e-5 * largest) << i << " " << j;
      EXPECT_NEAR(alpha[i + 3 * j], alpha[j + 3 * i], 1e-9 * largest);
    }
  }
  const std::string out = capture_stdout([&] { run(water, nullptr, alpha, true); });
  EXPECT_NE(out.find(" it= 0: g="), std::string::npos) << out;
  EXPECT_NE(out.find("a:\n"), std::string::npos);
  const std::string open = capture_stdout([&] { run(cases()[2], nullptr, alpha, true); });
  for (double a : alpha) EXPECT_EQ(a, 0.0);
  EXPECT_NE(open.find("no polarisability"), std::string::npos);
}

// The starting orbitals: the guess expansion (guess rows to each atom's first functions, the
// further functions as unit columns after them), its refusals, a non-permutation order list,
// an order list that changes the one-atom model 4 state (one pass, no rotation), and two
// evaluations that give the same energy (nothing persists).
TEST_F(nddo_scf_test, StartingOrbitals) {
  if (!mp_master()) return;
  const int z[2] = {8, 1};
  const int first[3] = {0, 4, 8}; // a hydrogen with four functions
  const int n = 5, nf = 8;
  const auto guess = random_values(n * n, 31);
  std::vector<double> V(nf * nf, -1.0);
  nddo_guess_expand(V.data(), guess.data(), n, first, z, 2);
  for (int j = 0; j < nf; ++j)
    for (int r = 0; r < nf; ++r) {
      double expected = 0;
      if (j < n && r < 4) expected = guess[j * n + r];
      if (j < n && r == 4) expected = guess[j * n + 4];
      if (j >= n && r == j) expected = 1.0;
      EXPECT_EQ(V[j * nf + r], expected) << j << " " << r;
    }
  EXPECT_FATAL(nddo_guess_expand(V.data(), guess.data(), 4, first, z, 2),
               "the guess orbitals have 4 rows, the atoms' guess bases 5");
  const int small[3] = {0, 1, 5}; // oxygen with one function
  EXPECT_FATAL(nddo_guess_expand(V.data(), guess.data(), n, small, z, 2),
               "atom 1 has 1 functions, fewer than the 4 of its guess basis");

  const auto data = with_model(4);
  const nddo_case oxygen = {"oxygen", {8}, {0.1, 0.2, 0.3}, 0, 3};
  nddo_system sys;
  sys.atoms = 1;
  sys.z = oxygen.z.data();
  sys.xyz = oxygen.xyz.data();
  sys.mult = 3;
  double E[3], m[9];
  const int identity[4] = {0, 1, 2, 3}, swapped[4] = {2, 1, 0, 3}, repeated[4] = {0, 0, 2, 3};
  const int* orders[2] = {identity, swapped};
  for (int k = 0; k < 2; ++k) {
    nddo_start start;
    start.order = orders[k];
    start.order_count = 4;
    const std::string out = capture_stdout(
        [&] { nddo_calculate(sys, data.data(), nullptr, &E[k], m, nullptr, start, true); });
    EXPECT_NE(out.find(" it=  0: E="), std::string::npos) << out;
    EXPECT_EQ(out.find(" it=  1: E="), std::string::npos) << "one atom: no rotation";
  }
  // The s orbital singly occupied and two p orbitals doubly occupied is a higher state.
  EXPECT_GT(E[1], E[0] + 0.1);
  nddo_start bad;
  bad.order = repeated;
  bad.order_count = 4;
  EXPECT_FATAL(nddo_calculate(sys, data.data(), nullptr, &E[2], m, nullptr, bad, false),
               "not a permutation of 1..4 (position 2 holds 1)");
  // One helium atom in model 4: one function, nothing to rotate, E = 2 h + (ss|ss); model 2
  // (no pairs) is the same one pass.
  const auto hf = records_of("hhe_hf.nddo");
  const nddo_case helium = {"helium", {2}, {0.0, 0.0, 0.0}, 0, 1};
  nddo_status one;
  const double eh = energy_of(hf, helium, helium.xyz, nullptr, &one);
  EXPECT_TRUE(one.converged);
  EXPECT_EQ(one.iterations, 1);
  // (ss|ss) of a Slater 1s function is 5/8 zeta, to the expansion.
  EXPECT_NEAR(eh, 2 * hf[2].h[0] + 0.625 * 1.69, 5e-3);
  auto hf2 = hf;
  for (auto& r : hf2)
    if (r.model[0] >= 0) r.model[1] = 2;
  nddo_status one2;
  EXPECT_NEAR(energy_of(hf2, helium, helium.xyz, nullptr, &one2), eh, 1e-12);
  EXPECT_EQ(one2.iterations, 1);
  // A given guess (here the unit matrix in the guess basis of water) ends at the energy of the
  // start Hamiltonian's orbitals, and a second evaluation repeats the first to the last bit.
  const nddo_case& water = cases()[1];
  std::vector<double> unit(36, 0.0);
  for (int k = 0; k < 6; ++k) unit[k * 6 + k] = 1.0;
  sys.atoms = 3;
  sys.z = water.z.data();
  sys.xyz = water.xyz.data();
  sys.mult = 1;
  nddo_start given;
  given.guess = unit.data();
  given.guess_n = 6;
  double Eg = 0;
  nddo_calculate(sys, data.data(), nullptr, &Eg, m, nullptr, given, false);
  const double e1 = energy_of(data, water, water.xyz), e2 = energy_of(data, water, water.xyz);
  EXPECT_NEAR(Eg, e1, 1e-9);
  EXPECT_EQ(e1, e2);
}

// Model 4 with one Slater 1s function per atom is minimal-basis Hartree-Fock: energies,
// gradients and moments against psi4 1.3.2 (tools/nddo_hf_reference.py), restricted closed
// shells and restricted open shells.
TEST_F(nddo_scf_test, ModelFourIsHartreeFock) {
  if (!mp_master()) return;
  const auto data = records_of("hhe_hf.nddo");
  std::map<std::string, std::map<char, std::vector<double>>> ref;
  {
    std::ifstream in(std::string(MOLVANE_NDDO_DATA) + "/nddo_hf_reference.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream row(line);
      std::string name;
      char key;
      row >> name >> key;
      double v;
      while (row >> v) ref[name][key].push_back(v);
    }
  }
  const std::vector<nddo_case> systems = {
      {"H2", {1, 1}, {0.0, 0.0, 0.0, 0.1, 0.2, 1.4}, 0, 1},
      {"HeH+", {2, 1}, {0.0, 0.0, 0.0, 0.3, -0.2, 1.45}, 1, 1},
      {"H3+", {1, 1, 1}, {0.0, 0.0, 0.0, 1.65, 0.0, 0.1, 0.8, 1.4, -0.2}, 1, 1},
      {"H3", {1, 1, 1}, {0.0, 0.0, 0.0, 1.5, 0.2, 0.0, 3.2, -0.1, 0.3}, 0, 2},
      {"H2+", {1, 1}, {0.0, 0.0, 0.0, 0.2, 0.1, 2.0}, 1, 2},
  };
  for (const nddo_case& c : systems) {
    ASSERT_EQ(ref[c.name]['G'].size(), c.xyz.size()) << c.name;
    std::vector<double> g(c.xyz.size());
    double moments[9];
    nddo_status status;
    const double E = energy_of(data, c, c.xyz, g.data(), &status, moments);
    EXPECT_EQ(status.model, 4);
    EXPECT_TRUE(status.converged) << c.name;
    EXPECT_NEAR(E, ref[c.name]['E'][0], 1e-9) << c.name;
    for (std::size_t k = 0; k < g.size(); ++k)
      EXPECT_NEAR(g[k], ref[c.name]['G'][k], 1e-8) << c.name << " gradient " << k;
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(moments[k], ref[c.name]['D'][k], 1e-8) << c.name << " moment " << k;
  }
}

} // namespace
} // namespace molvane
