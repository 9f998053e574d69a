// The Kohn-Sham set-up and Fock builds on water/def2-SVP and its cation, set up from input text
// as a run sets them up, with the minimal-basis guess orbitals. The Kohn-Sham matrices are
// checked as derivatives of the SCF energy (central differences on a fixed grid) in every fit
// mode, the first-order build against central differences of the Fock build, and the set-up's
// field, weighted density and error stops. Every step runs on every node; node 0 checks.
#include "chem/records.h"
#include "control/setup.h"
#include "integrals/two_electron/eri_coulomb_direct.h"
#include "integrals/two_electron/fit_metric.h"
#include "linalg/matvec.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "scf/guess.h"
#include "scf/scf_dft_fit.h"
#include "scf/scf_dft_fock.h"
#include "scf/scf_dft_setup.h"
#include "scf/scf_orbital_steps.h"
#include "tests/control/control_test_support.h"
#include "tests/dft/xc_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using i64 = std::int64_t;
// Orbital functions of the molecule set up last (24 for water) and the packed size.
int n = 0;
i64 m = 0;

// A molecule with a core potential (28 core electrons of iodine).
const std::string hydrogen_iodide = R"($molecule
 cartesian
  53  0.0  0.0  0.0
   1  0.0  0.0  1.609
$end
)";
// The nuclear repulsion of psi4's water; the Bohr radius of psi4 1.3.2 differs from ours in the
// eighth digit.
constexpr double water_enn = 9.189193224968;

// tr(A B) of two packed symmetric matrices over the full square.
double trace(const std::vector<double>& a, const std::vector<double>& b, i64 offset = 0) {
  return mat_trace_product(a.data() + offset, b.data(), n, 0, 0);
}
// A fixed packed symmetric pattern.
std::vector<double> pattern(double scale, double phase) {
  std::vector<double> x(m);
  for (i64 p = 0; p < m; ++p) x[p] = scale * std::sin(0.61 * p + phase);
  return x;
}

// A name without blanks for the results of the one-process run.
std::string key(std::string name) {
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

// The number after `key` in `text` (NaN when absent).
double printed_value(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + key.size()));
}

class KohnShamFock : public store_test {
protected:
  // The set-up of a run for `control` keys, further groups and the molecule; the guess
  // orbitals, the SCF set-up, orthonormalisation and densities. Returns node 0's output of
  // the SCF set-up. Collective.
  std::string prepare(const std::string& control, const std::string& groups, const std::string& mol,
                      const std::string& basis_file = "") {
    if (mp_master()) {
      const std::string path = basis_file.empty() ? basis_library_file("def2-svp.in") : basis_file;
      setup_from_input("$control task=energy basis=" + path + " " + control + " $end\n" + groups +
                       mol);
    }
    node0_output([] { guess_initial(); });
    const std::string out = node0_output([] { scf_dft_setup(); });
    node0_output([] {
      scf_dft_orthonormalize();
      scf_dft_density();
    });
    if (mp_master()) {
      n = dic_get(rec::nbasis);
      m = packed_size(n);
      na_ = dic_get_first(rec::na);
      nb_ = dic_get_first(rec::nb);
      closed_ = dic_get(rec::closed) != 0;
    }
    return out;
  }
  // The Fock build on the grid of the first build (it adapts the grid and builds the
  // weights; every later build reuses them).
  std::string fock() {
    const std::string out = node0_output([] { scf_dft_fock(); });
    if (mp_master()) {
      dic_put(rec::grid_new, 0);
      dic_put(rec::scf_iter, 1);
    }
    return out;
  }
  // ESCF with Da (and Db) displaced by t X (t Y); the records are restored.
  double energy_at(double t, const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> da, db;
    if (mp_master()) {
      da = read_doubles("Da");
      db = read_doubles("Db");
      std::vector<double> a = da, b = db;
      for (i64 p = 0; p < m; ++p) {
        a[p] += t * x[p];
        b[p] += t * y[p];
      }
      write_doubles("Da", a);
      write_doubles("Db", b);
    }
    fock();
    double e = 0.0;
    if (mp_master()) {
      e = read_double("ESCF");
      write_doubles("Da", da);
      write_doubles("Db", db);
    }
    return e;
  }
  int na_ = 0, nb_ = 0;
  bool closed_ = true;
};

// The energy terms and the Kohn-Sham matrices as the derivative of the energy: dE/dt along
// Da + t X, Db + t Y is tr(Fa X) + tr(Fb Y) (closed shell: Db follows Da, 2 tr(Fa X)), in every
// fit mode, closed and open shell.
TEST_F(KohnShamFock, MatricesAreTheEnergyDerivative) {
  struct mode_case {
    const char* name;
    const char* control;
    const char* groups;
    const std::string* molecule;
  };
  const mode_case cases[] = {
      {"V, closed", "", "", &psi4_water_group},
      {"S, closed", "fit=s", "", &psi4_water_group},
      {"V, cation", "", "", &psi4_water_cation_group},
      {"S, cation", "fit=s", "", &psi4_water_cation_group},
      {"V exact Coulomb, density-matrix xc", "", "$scf fitxc=0 $end\n", &psi4_water_group},
      {"J, density-matrix xc, cation", "fit=j", "$scf fitxc=0 $end\n", &psi4_water_cation_group},
      {"V, core potential of iodine", "", "", &hydrogen_iodide},
  };
  cross_run across("scf_dft_fock_modes");
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    prepare(c.control, c.groups, *c.molecule);
    fock();
    std::vector<double> fa, fb;
    double escf = 0.0;
    if (mp_master()) {
      if (c.molecule == &hydrogen_iodide) {
        // 14 core orbitals removed; the nuclei repel with iodine's remaining charge 25.
        EXPECT_EQ(dic_get_first(rec::necp), 14);
        EXPECT_NEAR(read_double("Enn"), 25.0 * 0.52917721 / 1.609, 1e-6);
      } else {
        EXPECT_NEAR(read_double("Enn"), water_enn, 1e-6);
      }
      std::vector<double> d = read_doubles("Da");
      const std::vector<double> db = read_doubles("Db");
      for (i64 p = 0; p < m; ++p) d[p] += db[p];
      escf = read_double("ESCF");
      const double e1 = trace(d, read_doubles("H0"));
      EXPECT_NEAR(
          escf, e1 + read_double("Enn") + read_double("EJ") + read_double("Ex") + read_double("Ec"),
          1e-10);
      EXPECT_EQ(read_double("Energy"), escf);
      fa = read_doubles("Fa");
      fb = read_doubles("Fb");
      across.check(key(c.name) + ":ESCF", escf, 1e-12);
      across.check(key(c.name) + ":Fa", fa, 1e-11);
      across.check(key(c.name) + ":Fb", fb, 1e-11);
      across.check(key(c.name) + ":fa", read_doubles("fa"), 1e-10);
      if (closed_) {
        EXPECT_EQ(fa, fb);
        EXPECT_EQ(read_doubles("da"), read_doubles("db"));
        EXPECT_EQ(read_doubles("fa"), read_doubles("fb"));
      }
    }
    const std::vector<double> x = pattern(2e-3, 0.3), y = pattern(1.5e-3, 1.1);
    const double h = 1e-3;
    const double ep = energy_at(h, x, y), em = energy_at(-h, x, y);
    if (!mp_master()) continue;
    const double slope = (ep - em) / (2 * h);
    const double expected = closed_ ? 2 * trace(fa, x) : trace(fa, x) + trace(fb, y);
    EXPECT_NEAR(slope, expected, 1e-6 * std::fabs(expected)) << "energy " << escf;
  }
}

// The fitted Coulomb energy is 1/2 c^T V c with the metric V; in the 'S' mode the fit keeps
// the electron count of each spin.
TEST_F(KohnShamFock, FitCoefficients) {
  for (const char* mode : {"fit=v", "fit=s"}) {
    SCOPED_TRACE(mode);
    for (const std::string* mol : {&psi4_water_group, &psi4_water_cation_group}) {
      reset_store();
      prepare(mode, "", *mol);
      fock();
      const bool overlap = mode[4] == 's';
      std::vector<double> V;
      int nf = 0;
      if (mp_master()) {
        nf = dic_get(rec::nfit);
        V.resize(packed_size(nf));
      }
      mp_bcast(&nf, 1);
      {
        const pool_ptr<molecule> mol_record(mol_load(true, rec::molecule.name));
        const pool_ptr<basis_record> fit(basis_load(true, rec::basis2.name, *mol_record));
        fit2c_metric(*fit, V.data());
      }
      if (!mp_master()) continue;
      const std::vector<double> s = read_doubles("s"), da = read_doubles("da"),
                                db = read_doubles("db"), d = read_doubles("d");
      std::vector<double> vd(nf, 0.0);
      for (int i = 0; i < nf; ++i)
        for (int j = 0; j < nf; ++j) vd[i] += V[packed_slot(std::max(i, j), std::min(i, j))] * d[j];
      if (overlap) {
        EXPECT_NEAR(dot_product(std::vector<double>(s.begin(), s.begin() + nf), da), na_, 1e-10);
        EXPECT_NEAR(dot_product(std::vector<double>(s.begin(), s.begin() + nf), db), nb_, 1e-10);
      } else {
        EXPECT_NEAR(read_double("EJ"), 0.5 * dot_product(vd, d), 1e-10 * read_double("EJ"));
      }
    }
  }
}

// fitxc=0 with 'V': the exact Coulomb energy, above the fitted one, and both residual lines;
// 'J' prints only the exchange-correlation residual; the default prints neither.
TEST_F(KohnShamFock, DensityMatrixExchangeCorrelation) {
  reset_store();
  prepare("", "$scf fitxc=0 $end\n", psi4_water_group);
  const std::string out = fock();
  std::vector<double> J, D;
  if (mp_master()) {
    D = read_doubles("D");
    J.assign(m, 0.0);
  }
  {
    const pool_ptr<molecule> mol(mol_load(true, rec::molecule.name));
    const pool_ptr<basis_record> basis(basis_load(true, rec::basis.name, *mol));
    eri_coulomb_matrix_compare(*basis, J.data(), D.data(), 1, 1e-14);
  }
  if (mp_master()) {
    EXPECT_NE(out.find(" r(J)  ="), std::string::npos) << out;
    EXPECT_NE(out.find(" r(xc) ="), std::string::npos) << out;
    const double exact = 0.5 * trace(J, D);
    EXPECT_NEAR(read_double("EJ"), exact, 1e-9);
    const double residual = printed_value(out, " r(J)  =");
    EXPECT_LT(residual, 0.0); // the Coulomb-metric fit lies below the exact energy
    EXPECT_GT(residual, -1e-3);
  }
  reset_store();
  prepare("fit=j", "$scf fitxc=0 $end\n", psi4_water_group);
  const std::string j_out = fock();
  reset_store();
  prepare("", "", psi4_water_group);
  const std::string default_out = fock();
  if (!mp_master()) return;
  EXPECT_EQ(j_out.find(" r(J)"), std::string::npos) << j_out;
  EXPECT_NE(j_out.find(" r(xc) ="), std::string::npos) << j_out;
  EXPECT_EQ(default_out.find(" r("), std::string::npos) << default_out;
}

// A field adds f . Dipole to the energy at fixed orbitals and prints its line; no field prints
// nothing.
TEST_F(KohnShamFock, AppliedField) {
  reset_store();
  const std::string plain = prepare("", "", psi4_water_group);
  fock();
  double e0 = 0.0, dipole[9] = {};
  node0_output([] { scf_dft_properties(); });
  if (mp_master()) {
    e0 = read_double("ESCF");
    dic_read("Dipole", 0, dipole, sizeof dipole);
    EXPECT_EQ(plain.find("Applied"), std::string::npos) << plain;
  }
  reset_store();
  const std::string with_field = prepare("field=0.01,-0.02,0.03", "", psi4_water_group);
  fock();
  if (!mp_master()) return;
  EXPECT_NE(with_field.find(" Applied electric field = ( 0.01000000, -0.02000000,  0.03000000)"),
            std::string::npos)
      << with_field;
  const double expected = 0.01 * dipole[0] - 0.02 * dipole[1] + 0.03 * dipole[2];
  EXPECT_NEAR(read_double("ESCF") - e0, expected, 1e-9);
  EXPECT_GT(std::fabs(expected), 1e-3);
}

// The start orbitals become orthonormal in the overlap metric with the first orbital's
// direction kept; restricted runs replace Cb by the new Ca whatever it held.
TEST_F(KohnShamFock, StartOrthonormalisation) {
  for (const char* groups : {"", "$scf restrict=0 $end\n"}) {
    SCOPED_TRACE(groups);
    reset_store();
    prepare("", groups, psi4_water_group);
    std::vector<double> ca;
    if (mp_master()) {
      // Mix the orbitals a little and scale them, as a guess for another geometry would be.
      ca = read_doubles("Ca");
      for (int j = 0; j + 1 < n; ++j)
        for (int r = 0; r < n; ++r) ca[j * n + r] = 1.3 * ca[j * n + r] + 0.1 * ca[(j + 1) * n + r];
      for (int r = 0; r < n; ++r) ca[r] *= 0.7;
      write_doubles("Ca", ca);
      std::vector<double> cb = read_doubles("Cb");
      for (double& x : cb) x *= 1.1;
      write_doubles("Cb", cb);
    }
    node0_output([] { scf_dft_orthonormalize(); });
    if (!mp_master()) continue;
    const std::vector<double> S = read_doubles("S"), a = read_doubles("Ca"), b = read_doubles("Cb");
    const bool restricted = dic_get(rec::restrict) != 0;
    for (const std::vector<double>* c : {&a, &b}) {
      double worst = 0.0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
          double x = 0.0;
          for (int r = 0; r < n; ++r)
            for (int q = 0; q < n; ++q)
              x += (*c)[i * n + r] * packed_element(S, r, q) * (*c)[j * n + q];
          worst = std::max(worst, std::fabs(x - (i == j ? 1.0 : 0.0)));
        }
      EXPECT_LT(worst, 1e-12);
    }
    double parallel = 0.0; // first orbital: a ~ ca
    for (int r = 0; r < n; ++r)
      for (int q = 0; q < n; ++q)
        parallel = std::max(parallel, std::fabs(a[r] * ca[q] - a[q] * ca[r]));
    EXPECT_LT(parallel, 1e-12);
    if (restricted)
      EXPECT_EQ(b, a);
    else
      EXPECT_GT(max_difference(a, b), 1e-3);
  }
}

// W = -sum_spin P (P^T F P) P^T over the occupied orbitals: twice the alpha term for a closed
// shell, alpha plus beta for the cation.
TEST_F(KohnShamFock, WeightedDensity) {
  struct spin_case {
    const std::string* molecule;
    const char* groups;
  };
  // Closed shell, unrestricted and restricted open shell (beta from the doubly occupied
  // orbitals of Ca).
  const spin_case cases[] = {{&psi4_water_group, ""},
                             {&psi4_water_cation_group, ""},
                             {&psi4_water_cation_group, "$scf restrict=1 $end\n"}};
  for (const spin_case& c : cases) {
    reset_store();
    prepare("", c.groups, *c.molecule);
    fock();
    node0_output([] { scf_dft_weighted_density(); });
    if (!mp_master()) continue;
    const auto term = [](const std::vector<double>& c, const std::vector<double>& f, int k) {
      std::vector<double> fc(static_cast<std::size_t>(n) * k, 0.0), w(m, 0.0);
      for (int j = 0; j < k; ++j)
        for (int r = 0; r < n; ++r)
          for (int s = 0; s < n; ++s) fc[j * n + r] += packed_element(f, r, s) * c[j * n + s];
      for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) {
          double x = 0.0;
          for (int r = 0; r < n; ++r) x += c[i * n + r] * fc[j * n + r];
          for (int r = 0; r < n; ++r)
            for (int s = 0; s <= r; ++s) w[packed_slot(r, s)] -= c[i * n + r] * x * c[j * n + s];
        }
      return w;
    };
    const bool restricted = dic_get(rec::restrict) != 0;
    SCOPED_TRACE(closed_ ? "closed" : restricted ? "restricted open" : "unrestricted");
    std::vector<double> expected = term(read_doubles("Ca"), read_doubles("Fa"), na_);
    const std::vector<double> beta =
        closed_ ? expected : term(read_doubles(restricted ? "Ca" : "Cb"), read_doubles("Fb"), nb_);
    for (i64 p = 0; p < m; ++p) expected[p] += beta[p];
    EXPECT_LT(max_difference(read_doubles("W"), expected), 1e-12 * max_abs(expected));
  }
}

// The first-order build: fa1 (fb1) is the derivative of the potential vectors fa (fb) along the
// first-order densities D1 = C_occ C1^T + C1 C_occ^T of C1 = C_virt X, and F1Ca the derivative
// of Fa times C_occ; several sets in one call; fb1 = fa1 for a closed shell.
TEST_F(KohnShamFock, FirstOrderBuildIsTheDerivative) {
  struct response_case {
    const char* name;
    const char* control;
    const std::string* molecule;
    int sets;
    int d2svs;
    // The overlap metric is far worse conditioned than the Coulomb metric: the rounding of
    // each build's A^-1 solve leaves a few 1e-6 of noise in the difference of fa along the
    // near-null directions of A, which F1 C_occ does not see.
    double fa1_tolerance;
  };
  const response_case cases[] = {
      {"V, closed, two sets", "", &psi4_water_group, 2, 1, 1e-6},
      {"V, cation", "", &psi4_water_cation_group, 1, 1, 1e-6},
      {"S, closed, exact Coulomb response", "fit=s", &psi4_water_group, 1, 0, 2e-5},
  };
  cross_run across("scf_dft_fock_response");
  for (const response_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store();
    prepare(c.control, "$integral cutij=1e-12,1e-12 $end\n", *c.molecule);
    fock();
    const int k = c.sets;
    int nf = 0;
    std::vector<double> ca, cb, d1a, d1b;
    if (mp_master()) {
      nf = dic_get(rec::nfit);
      dic_put(rec::nd1, k);
      dic_put(rec::use_d1, 0);
      dic_put(rec::use_d2exc, 0);
      dic_put(rec::d2svs, c.d2svs);
      dic_put(rec::grid_fine, 1);
      dic_put(rec::grid_spare, 0);
      ca = read_doubles("Ca");
      cb = read_doubles("Cb");
      // C1 = C_virt X per set and spin, X a fixed pattern; D1 as the build forms it.
      const auto first_order = [&](const std::vector<double>& C, int occ, double phase,
                                   std::vector<double>& c1, std::vector<double>& d1) {
        c1.assign(static_cast<std::size_t>(k) * n * occ, 0.0);
        d1.assign(k * m, 0.0);
        for (int s = 0; s < k; ++s)
          for (int i = 0; i < occ; ++i)
            for (int a = occ; a < n; ++a) {
              const double x = 0.05 * std::sin(1.3 * (a * occ + i) + phase + 2.1 * s);
              for (int r = 0; r < n; ++r) c1[(s * occ + i) * n + r] += x * C[a * n + r];
            }
        for (int s = 0; s < k; ++s)
          for (int i = 0; i < occ; ++i)
            for (int r = 0; r < n; ++r)
              for (int q = 0; q <= r; ++q)
                d1[s * m + packed_slot(r, q)] += C[i * n + r] * c1[(s * occ + i) * n + q] +
                                                 c1[(s * occ + i) * n + r] * C[i * n + q];
      };
      std::vector<double> c1a, c1b;
      first_order(ca, na_, 0.2, c1a, d1a);
      first_order(cb, nb_, 0.9, c1b, d1b);
      write_doubles("Ca1", c1a);
      write_doubles("Cb1", c1b);
      dic_alloc("F1Ca", 8 * i64{k} * n * na_);
      dic_alloc("F1Cb", 8 * i64{k} * n * nb_);
      for (const char* name : {"da1", "db1", "fa1", "fb1", "v1"}) dic_alloc(name, 8 * i64{k} * nf);
    }
    node0_output([] { scf_dft_fock_response(); });
    std::vector<double> fa1, fb1, f1ca, f1cb;
    if (mp_master()) {
      fa1 = read_doubles("fa1");
      fb1 = read_doubles("fb1");
      f1ca = read_doubles("F1Ca");
      f1cb = read_doubles("F1Cb");
      if (closed_) EXPECT_EQ(fa1, fb1);
      across.check(key(c.name) + ":fa1", fa1, 1e-10);
      across.check(key(c.name) + ":F1Ca", f1ca, 1e-10);
      for (const char* name : {"v1", "fb1", "fa1", "db1", "da1"}) dic_free(name);
    }
    // Without the caller's fit-space records the build makes its own and frees them.
    node0_output([] { scf_dft_fock_response(); });
    if (mp_master()) {
      EXPECT_EQ(dic_exists("da1"), 0);
      EXPECT_EQ(read_doubles("F1Ca"), f1ca);
    }
    // With the fit records kept for the run (read by its first build), every build gives the
    // plain build's results bit for bit: the first-order builds, then the Fock builds.
    {
      scf_fit_metric metric;
      scf_dft_kept kept;
      kept.metric = &metric;
      for (int pass = 0; pass < 2; ++pass) {
        node0_output([&] { scf_dft_fock_response_kept(kept); });
        if (mp_master()) EXPECT_EQ(read_doubles("F1Ca"), f1ca);
      }
      fock();
      std::vector<double> fa_plain;
      double e_plain = 0.0;
      if (mp_master()) {
        fa_plain = read_doubles("Fa");
        e_plain = read_double("ESCF");
      }
      for (int pass = 0; pass < 2; ++pass) {
        node0_output([&] { scf_dft_fock_kept(kept); });
        if (!mp_master()) continue;
        EXPECT_EQ(read_doubles("Fa"), fa_plain);
        EXPECT_EQ(read_double("ESCF"), e_plain);
      }
      // Fit records read ahead by node 0 alone (as the driver does while the other nodes still
      // build their integrals) serve the first builds as those the first build reads.
      scf_fit_metric ahead;
      scf_dft_kept early;
      early.metric = &ahead;
      scf_dft_fock_preload(early);
      if (mp_master()) {
        EXPECT_EQ(ahead.factor, metric.factor);
        EXPECT_EQ(ahead.sigma, metric.sigma);
      }
      node0_output([&] { scf_dft_fock_response_kept(early); });
      if (mp_master()) EXPECT_EQ(read_doubles("F1Ca"), f1ca);
      node0_output([&] { scf_dft_fock_kept(early); });
      if (mp_master()) {
        EXPECT_EQ(read_doubles("Fa"), fa_plain);
        EXPECT_EQ(read_double("ESCF"), e_plain);
      }
    }
    if (mp_master()) {
      // The same densities given as matrices: Fa1 C_occ = F1Ca.
      dic_put(rec::use_d1, 1);
      write_doubles("Da1", d1a);
      write_doubles("Db1", d1b);
      dic_alloc("Fa1", 8 * k * m);
      dic_alloc("Fb1", 8 * k * m);
    }
    node0_output([] { scf_dft_fock_response(); });
    if (mp_master()) {
      const std::vector<double> fa1m = read_doubles("Fa1");
      std::vector<double> fc(f1ca.size(), 0.0);
      for (int s = 0; s < k; ++s)
        for (int i = 0; i < na_; ++i)
          for (int r = 0; r < n; ++r)
            for (int q = 0; q < n; ++q)
              fc[(s * na_ + i) * n + r] +=
                  fa1m[s * m + packed_slot(std::max(r, q), std::min(r, q))] * ca[i * n + q];
      EXPECT_LT(max_difference(fc, f1ca), 1e-12 * max_abs(f1ca));
      if (closed_) EXPECT_EQ(read_doubles("Fb1"), fa1m);
      // Precomputed second derivatives in place of the grid: zero ones leave the Coulomb
      // response alone, fa1 = fb1 = da1 + db1 in the Coulomb metric.
      if (c.d2svs != 0) {
        dic_put(rec::use_d2exc, 1);
        const std::vector<double> zero_pp(packed_size(nf), 0.0), zero_sq(i64{nf} * nf, 0.0);
        write_doubles("faa", zero_pp);
        write_doubles("fbb", zero_pp);
        write_doubles("fab", zero_sq);
        for (const char* name : {"da1", "db1", "fa1", "fb1", "v1"})
          dic_alloc(name, 8 * i64{k} * nf);
      }
    }
    if (c.d2svs != 0) {
      node0_output([] { scf_dft_fock_response(); });
      if (mp_master()) {
        std::vector<double> sum = read_doubles("da1");
        const std::vector<double> db1 = read_doubles("db1");
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += db1[i];
        EXPECT_LT(max_difference(read_doubles("fa1"), sum), 1e-12 * max_abs(sum));
        EXPECT_LT(max_difference(read_doubles("fb1"), sum), 1e-12 * max_abs(sum));
        for (const char* name : {"v1", "fb1", "fa1", "db1", "da1"}) dic_free(name);
      }
    }
    if (mp_master()) {
      dic_put(rec::use_d1, 0);
      dic_put(rec::use_d2exc, 0);
    }
    const std::vector<double> zero(m, 0.0);
    for (int s = 0; s < k; ++s) {
      SCOPED_TRACE(s);
      std::vector<double> x, y;
      if (mp_master()) {
        x.assign(d1a.begin() + s * m, d1a.begin() + (s + 1) * m);
        y = closed_ ? zero : std::vector<double>(d1b.begin() + s * m, d1b.begin() + (s + 1) * m);
      }
      const double h = 1e-4;
      std::vector<double> fp[4], fm[4]; // fa, fb, Fa, Fb
      for (const double t : {h, -h}) {
        energy_at(t, x, y);
        if (!mp_master()) continue;
        std::vector<double>* out = t > 0 ? fp : fm;
        out[0] = read_doubles("fa");
        out[1] = read_doubles("fb");
        out[2] = read_doubles("Fa");
        out[3] = read_doubles("Fb");
      }
      if (!mp_master()) continue;
      for (int spin = 0; spin < (closed_ ? 1 : 2); ++spin) {
        SCOPED_TRACE(spin == 0 ? "alpha" : "beta");
        const std::vector<double>& analytic = spin == 0 ? fa1 : fb1;
        std::vector<double> numeric(nf),
            response(analytic.begin() + s * nf, analytic.begin() + (s + 1) * nf);
        for (int i = 0; i < nf; ++i) numeric[i] = (fp[spin][i] - fm[spin][i]) / (2 * h);
        EXPECT_LT(max_difference(numeric, response), c.fa1_tolerance * max_abs(numeric));
        // F1 C_occ against the difference of F times C_occ.
        const int occ = spin == 0 ? na_ : nb_;
        const std::vector<double>& C = spin == 0 ? ca : cb;
        const std::vector<double>& f1c = spin == 0 ? f1ca : f1cb;
        std::vector<double> num_fc(static_cast<std::size_t>(n) * occ, 0.0),
            ana_fc(f1c.begin() + static_cast<i64>(s) * n * occ,
                   f1c.begin() + static_cast<i64>(s + 1) * n * occ);
        for (int i = 0; i < occ; ++i)
          for (int r = 0; r < n; ++r)
            for (int q = 0; q < n; ++q)
              num_fc[i * n + r] +=
                  (packed_element(fp[2 + spin], r, q) - packed_element(fm[2 + spin], r, q)) /
                  (2 * h) * C[i * n + q];
        EXPECT_LT(max_difference(num_fc, ana_fc), 1e-6 * max_abs(num_fc));
      }
    }
  }
}

// The stops: no fitting basis; 'S' without the three-index overlap terms; a fitting basis
// whose metric is singular.
// The exchange-correlation response is integrated on the coarse grid when grid_spare is set and
// on the accurate grid without it, whatever grid_fine says; grid_fine is left as it was.
TEST_F(KohnShamFock, ResponseGrid) {
  reset_store();
  prepare("", "", psi4_water_group);
  fock();
  const auto response = [&](int spare, int fine) {
    std::vector<double> fa1;
    if (mp_master()) {
      const int nf = dic_get(rec::nfit);
      dic_put(rec::nd1, 1);
      dic_put(rec::use_d1, 1);
      dic_put(rec::use_d2exc, 0);
      dic_put(rec::grid_spare, spare);
      dic_put(rec::grid_fine, fine);
      write_doubles("Da1", pattern(1e-2, 0.4));
      write_doubles("Db1", pattern(1e-2, 0.4));
      dic_alloc("Fa1", 8 * m);
      dic_alloc("Fb1", 8 * m);
      for (const char* name : {"da1", "db1", "fa1", "fb1", "v1"}) dic_alloc(name, 8 * i64{nf});
    }
    node0_output([] { scf_dft_fock_response(); });
    if (mp_master()) {
      EXPECT_EQ(dic_get(rec::grid_fine), fine);
      fa1 = read_doubles("fa1");
    }
    return fa1;
  };
  const std::vector<double> accurate = response(0, 0), accurate_too = response(0, 1);
  const std::vector<double> coarse = response(1, 1), coarse_too = response(1, 0);
  if (!mp_master()) return;
  EXPECT_EQ(accurate, accurate_too);
  EXPECT_EQ(coarse, coarse_too);
  EXPECT_GT(max_difference(accurate, coarse), 1e-3 * max_abs(accurate));
}

TEST_F(KohnShamFock, ErrorStops) {
  reset_store();
  prepare("", "", psi4_water_group);
  if (mp_master()) dic_put(rec::fit, 0);
  EXPECT_FATAL(scf_dft_fock(), "fit=0");
  EXPECT_FATAL(scf_dft_fock_response(), "fit=0");

  reset_store();
  EXPECT_FATAL(prepare("fit=s", "$scf n3fit=0 $end\n", psi4_water_group), "n3fit");

  if (mp_nodes() > 1) return; // a stop on node 0 alone ends every node
  // A second copy of one s function of hydrogen in the fitting basis: the original, the fourth
  // s function of the first hydrogen (oxygen has 49 functions), is then function 53.
  std::ifstream in(basis_library_file("def2-svp.in"));
  std::stringstream text;
  text << in.rdbuf();
  std::string basis = text.str();
  const std::string head = "$basis2\n 1 5\n";
  const std::size_t at = basis.find(head);
  ASSERT_NE(at, std::string::npos);
  basis.replace(at, head.size(), "$basis2\n 1 6\n  0 1\n   2.0181000000e-01  1.0000000000e+00\n");
  temp_file dependent(basis);
  reset_store();
  EXPECT_FATAL(
      prepare("", "", psi4_water_group, dependent.path()),
      "the fitting basis is near-dependent in the Coulomb metric: its function 53 (atom 2)");
}

} // namespace
} // namespace molvane
