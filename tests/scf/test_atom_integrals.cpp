// One-centre atomic integrals: the moment and Coulomb tables against their closed forms, every
// matrix, fitting and value kernel of a made-up atom block against extended-precision radial
// quadrature of its defining integrals (tests/scf/data/atom_integrals_reference.txt, written by
// scf/tools/atom_integrals_reference.py), unit overlap of normalised shells, and the screening
// table.
#include "chem/basis.h"
#include "chem/gauss.h"
#include "control/basis_input.h"
#include "scf/atom_integrals.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

constexpr double pi = std::numbers::pi;

// ---- The reference file ------------------------------------------------------------------------

struct reference {
  std::vector<double> exponents, fit_exponents;
  std::vector<shell_record> shells, fit_shells;
  double nuclear_charge = 0, nucleus_exponent = 0;
  std::vector<double> screening_alpha, screening_q;
  ecp_entry ecp{};
  std::vector<double> radii;
  std::vector<std::vector<double>> moments, coulombs; // {n, t, value}, {a, b, p, q, value}
  // kernel name -> component -> values
  std::map<std::string, std::map<int, std::vector<double>>> kernels;
};

// The file is parsed once, on the first call, into a function-local static that every test then
// reads through a const reference. Tests that need a variant copy the part they change.
const reference& data() {
  static const reference ref = [] {
    reference r;
    std::ifstream in(MOLVANE_ATOM_INTEGRALS_REFERENCE);
    // EXPECT rather than ASSERT, because ASSERT returns from the enclosing function without a
    // value and this lambda has to return a reference. A file that cannot be opened is reported
    // here and parsing then yields no kernels, so later lookups by name fail too.
    EXPECT_TRUE(in.good()) << MOLVANE_ATOM_INTEGRALS_REFERENCE;
    std::string line;
    // The core count is set here and not read from the file. It must be nonzero, since a core
    // potential with ncore = 0 adds nothing and the "ecp" matrices would stay zero.
    r.ecp.ncore = 10;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream f(line);
      std::string key;
      f >> key;
      if (key == "exponent") {
        r.exponents.push_back(0), f >> r.exponents.back();
      } else if (key == "fit_exponent") {
        r.fit_exponents.push_back(0), f >> r.fit_exponents.back();
      } else if (key == "shell" || key == "fit_shell") {
        const bool fit = key == "fit_shell";
        shell_record s{};
        f >> s.l;
        int i;
        // After l, a shell line holds groups of one exponent index and its coefficients: one
        // coefficient for a fitting shell, four for an orbital shell. The loop ends when no
        // further index can be read, and s.n then equals the number of groups.
        while (f >> i) {
          // The index points into the exponents read so far, so the exponent lines have to precede
          // the shell lines that use them.
          s.exponent[s.n] = (fit ? r.fit_exponents : r.exponents)[i];
          for (int set = 0; set < (fit ? 1 : 4); ++set) f >> s.coef[set][s.n];
          ++s.n;
        }
        (fit ? r.fit_shells : r.shells).push_back(s);
      } else if (key == "nucleus") {
        f >> r.nuclear_charge >> r.nucleus_exponent;
      } else if (key == "screening_charge") {
        r.screening_alpha.push_back(0), r.screening_q.push_back(0);
        f >> r.screening_alpha.back() >> r.screening_q.back();
      } else if (key == "ecp_local") {
        const int k = r.ecp.nlocal++;
        f >> r.ecp.local_n[k] >> r.ecp.local_c[k] >> r.ecp.local_a[k];
      } else if (key == "ecp_channel") {
        int l;
        f >> l;
        // lmax is one past the highest channel, so a channel line with l = 1 raises it to at least
        // 2. It starts at zero because the entry is value-initialised.
        r.ecp.lmax = std::max(r.ecp.lmax, l + 1);
        // Repeated lines with the same l append further terms to that channel, whatever order the
        // channels come in.
        const int k = r.ecp.nterms[l]++;
        f >> r.ecp.n[l][k] >> r.ecp.c[l][k] >> r.ecp.a[l][k];
      } else if (key == "radius") {
        r.radii.push_back(0), f >> r.radii.back();
      } else if (key == "moment") {
        std::vector<double> v(3);
        f >> v[0] >> v[1] >> v[2];
        r.moments.push_back(v);
      } else if (key == "coulomb") {
        std::vector<double> v(5);
        for (double& x : v) f >> x;
        r.coulombs.push_back(v);
      } else {
        // Any other key is taken as a kernel name, followed by component, element index and value.
        // A misspelt keyword is therefore not rejected here but ends up as a kernel that no test
        // looks up.
        int c, k;
        std::string value;
        f >> c >> k >> value;
        auto& list = r.kernels[key][c];
        // The list grows to the highest index seen, so elements may come in any order. Index 5 on
        // an empty list makes six entries, and those never given a value stay zero.
        if (static_cast<int>(list.size()) <= k) list.resize(k + 1);
        list[k] = std::strtod(value.c_str(), nullptr);
      }
    }
    return r;
  }();
  return ref;
}

// The made-up atom block and its fitting block (four = 2: all four coefficient sets).
struct blocks {
  // These buffers own the storage behind the references that b() and f() return, so the blocks
  // object has to outlive every use of them.
  std::vector<double> orbital, fit;
  basis_atom_block& b() { return atom_block_of(orbital); }
  basis_atom_block& f() { return atom_block_of(fit); }
};

blocks make_blocks() {
  blocks x;
  x.orbital = basis_make_atom_block(data().shells, 2);
  // Fitting shells carry only coefficient set 0, the one set the parser fills for them, hence the
  // 0 here.
  x.fit = basis_make_atom_block(data().fit_shells, 0);
  return x;
}

// Per-l (components = false) or per-component arrays sized for the block.
struct matrices {
  // data owns the arrays and ptr is the pointer table the kernels take. A copy of this object
  // would keep pointers into the arrays of the original.
  std::vector<std::vector<double>> data;
  std::vector<double*> ptr;
  matrices(const basis_atom_block& b, bool components, std::int64_t per = 1) {
    // With lmax = 2 this gives three arrays per l, or five per component. The per factor
    // multiplies the length of each packed triangle, which the three-centre integrals use for one
    // value per fitting function.
    const int count = components ? 2 * b.lmax + 1 : b.lmax + 1;
    for (int c = 0; c < count; ++c) {
      const int l = components ? atom_component_l(c) : c;
      // The fill value marks elements a kernel never wrote: they fail the comparison with the
      // reference, and a kernel that should do nothing can be checked for leaving them alone.
      data.emplace_back(per * atom_packed(atom_shells(b, l)), -999.0);
    }
    for (auto& d : data) ptr.push_back(d.data());
  }
};

// Every element within 1e-12 of the reference, relative to the largest of its matrix.
void expect_matches(const std::string& name, const std::vector<std::vector<double>>& got) {
  const auto found = data().kernels.find(name);
  ASSERT_NE(found, data().kernels.end()) << name;
  // A failed ASSERT leaves only this function, so the calling test goes on with its next kernel.
  ASSERT_EQ(found->second.size(), got.size()) << name;
  for (const auto& [c, ref] : found->second) {
    ASSERT_EQ(ref.size(), got[c].size()) << name << " component " << c;
    // With a largest element of 50 the tolerance is 5e-11 throughout the matrix, so tiny elements
    // are checked only loosely in relative terms. A reference that is zero throughout gives a
    // tolerance of zero and demands exact zeros.
    double scale = 0.0;
    for (double v : ref) scale = std::max(scale, std::fabs(v));
    for (std::size_t k = 0; k < ref.size(); ++k)
      EXPECT_NEAR(got[c][k], ref[k], 1e-12 * scale)
          << name << " component " << c << " element " << k;
  }
}

// ---- Elementary integrals ----------------------------------------------------------------------

TEST(AtomIntegrals, MomentTable) {
  for (const auto& m : data().moments) {
    const double v = gauss_radial_integral(static_cast<int>(m[0]), m[1]);
    EXPECT_NEAR(v, m[2], 1e-14 * std::fabs(m[2])) << "n=" << m[0];
  }
  // The integral is 4 pi times that of r^n exp(-t r^2) over r from zero to infinity. For n = 2
  // this is (pi/t)^(3/2), and for n = 0 it is 2 pi^(3/2)/sqrt(t).
  EXPECT_NEAR(gauss_radial_integral(2, 0.7), std::pow(pi / 0.7, 1.5),
              1e-15 * std::pow(pi / 0.7, 1.5));
  EXPECT_NEAR(gauss_radial_integral(0, 0.7), 2 * std::pow(pi, 1.5) / std::sqrt(0.7),
              1e-15 * 2 * std::pow(pi, 1.5) / std::sqrt(0.7));
  // Negative n is a defined case that returns exactly zero, not an error.
  EXPECT_EQ(gauss_radial_integral(-1, 0.7), 0.0);
}

TEST(AtomIntegrals, CoulombTable) {
  for (const auto& c : data().coulombs) {
    const double v =
        gauss_coulomb_radial(static_cast<int>(c[0]), static_cast<int>(c[1]), c[2], c[3]);
    EXPECT_NEAR(v, c[4], 1e-13 * std::fabs(c[4])) << "a=" << c[0] << " b=" << c[1];
  }
  // Closed forms.
  const double k0 = 2 * std::pow(pi, 2.5);
  // The (1,0) form is minus the p derivative of the (0,0) form, because raising the first index
  // brings down a factor r^2. The (0,1) form swaps p and q. The pairs cover p above q, p below q
  // and p = q, where both forms coincide.
  for (auto [p, q] : {std::pair{1.3, 0.7}, std::pair{0.2, 9.0}, std::pair{5.0, 5.0}}) {
    EXPECT_NEAR(gauss_coulomb_radial(0, 0, p, q), k0 / (p * q * std::sqrt(p + q)),
                1e-15 * k0 / (p * q * std::sqrt(p + q)));
    const double g10 = k0 * (q / p + 1.5) / (p * q * std::pow(p + q, 1.5));
    const double g01 = k0 * (p / q + 1.5) / (p * q * std::pow(p + q, 1.5));
    EXPECT_NEAR(gauss_coulomb_radial(1, 0, p, q), g10, 1e-15 * g10);
    EXPECT_NEAR(gauss_coulomb_radial(0, 1, p, q), g01, 1e-15 * g01);
  }
  EXPECT_EQ(gauss_coulomb_radial(-1, 0, 1.0, 2.0), 0.0);
  EXPECT_EQ(gauss_coulomb_radial(0, -1, 1.0, 2.0), 0.0);
  // An index beyond the table is refused, unlike a negative one, which gives zero.
  EXPECT_FATAL(gauss_coulomb_radial(11, 0, 1.0, 1.0), "not tabulated");
}

// ---- Kernels against quadrature ----------------------------------------------------------------

TEST(AtomIntegrals, MatrixKernels) {
  blocks x = make_blocks();
  const basis_atom_block& b = x.b();
  const reference& r = data();
  using kernel = std::function<void(atom_matrices)>;
  const double z = r.nuclear_charge, xi = r.nucleus_exponent;
  const double* sa = r.screening_alpha.data();
  const double* sq = r.screening_q.data();
  const int terms = static_cast<int>(r.screening_alpha.size());
  struct form {
    std::string name;
    // Selects the array layout: the _2c kernels write one matrix per component, the others one per
    // l.
    bool components;
    bool zeroed; // the kernel adds to its matrices
    kernel k;
  };
  // Each name must equal a key of the reference file. A nucleus exponent of 0.0 goes with the
  // plain nuclear references, and xi with the nuclear_gauss ones. The lambdas capture locals by
  // reference and so must not outlive this test.
  const std::vector<form> forms = {
      {"overlap", false, false, [&](atom_matrices m) { atom_overlap(m, b); }},
      {"overlap_sr", false, false, [&](atom_matrices m) { atom_overlap_sr(m, b); }},
      {"overlap_2c", true, false, [&](atom_matrices m) { atom_overlap_2c(m, b); }},
      {"kinetic", false, false, [&](atom_matrices m) { atom_kinetic(m, b); }},
      {"kinetic_sr", false, false, [&](atom_matrices m) { atom_kinetic_sr(m, b); }},
      {"kinetic_2c", true, false, [&](atom_matrices m) { atom_kinetic_2c(m, b); }},
      {"nuclear", false, false, [&](atom_matrices m) { atom_nuclear(m, b, z, 0.0); }},
      {"nuclear_sr", false, false, [&](atom_matrices m) { atom_nuclear_sr(m, b, z, 0.0); }},
      {"nuclear_2c", true, false, [&](atom_matrices m) { atom_nuclear_2c(m, b, z, 0.0); }},
      {"nuclear_gauss", false, false, [&](atom_matrices m) { atom_nuclear(m, b, z, xi); }},
      {"nuclear_gauss_sr", false, false, [&](atom_matrices m) { atom_nuclear_sr(m, b, z, xi); }},
      {"nuclear_gauss_2c", true, false, [&](atom_matrices m) { atom_nuclear_2c(m, b, z, xi); }},
      {"screening", false, true, [&](atom_matrices m) { atom_screening(m, b, sa, sq, terms); }},
      {"screening_sr", false, true,
       [&](atom_matrices m) { atom_screening_sr(m, b, sa, sq, terms); }},
      {"screening_2c", true, true,
       [&](atom_matrices m) { atom_screening_2c(m, b, sa, sq, terms); }},
      {"ecp", false, true, [&](atom_matrices m) { atom_ecp_matrix(m, b, r.ecp); }},
  };
  for (const form& f : forms) {
    SCOPED_TRACE(f.name);
    matrices m(b, f.components);
    // Only the adding kernels start from zero. The others start from the fill value, which shows
    // that they overwrite their matrices.
    if (f.zeroed)
      for (auto& d : m.data) std::fill(d.begin(), d.end(), 0.0);
    f.k(m.ptr);
    expect_matches(f.name, m.data);
  }
  // The additive kernels add: twice called, twice the matrix.
  matrices once(b, false), twice(b, false);
  // Starting from 1 instead of 0 also shows that existing contents are kept: for a contribution S
  // the results are 1 + S and 1 + 2S. A kernel that overwrote would leave S in both.
  for (auto* m : {&once, &twice})
    for (auto& d : m->data) std::fill(d.begin(), d.end(), 1.0);
  atom_screening(once.ptr, b, sa, sq, terms);
  atom_screening(twice.ptr, b, sa, sq, terms);
  atom_screening(twice.ptr, b, sa, sq, terms);
  for (std::size_t l = 0; l < once.data.size(); ++l)
    for (std::size_t k = 0; k < once.data[l].size(); ++k)
      EXPECT_NEAR(twice.data[l][k] - 1.0, 2 * (once.data[l][k] - 1.0), 1e-12);
  // A core potential without core electrons adds nothing.
  ecp_entry none = r.ecp;
  // All terms of the potential stay in place, so it is the zero core count alone that makes the
  // kernel skip.
  none.ncore = 0;
  matrices untouched(b, false);
  atom_ecp_matrix(untouched.ptr, b, none);
  for (auto& d : untouched.data)
    for (double v : d) EXPECT_EQ(v, -999.0);
}

TEST(AtomIntegrals, FittingKernels) {
  blocks x = make_blocks();
  const basis_atom_block& b = x.b();
  const basis_atom_block& fit = x.f();
  const int ns = atom_fit_s_count(fit);
  ASSERT_EQ(ns, 2); // the p shell of the fitting block is skipped
  // Two s functions give a packed triangle of three elements. The outer vector of length one
  // presents the metric to expect_matches as component 0.
  std::vector<std::vector<double>> metric(1, std::vector<double>(atom_packed(ns)));
  atom_fit_metric(fit, metric[0].data());
  expect_matches("fit_metric", metric);

  // Each packed shell pair gets ns values, so three shells of one l, with six pairs, need twelve.
  matrices plain(b, false, ns), sr(b, false, ns), two(b, true, ns);
  atom_fit_3c(plain.ptr, b, fit);
  atom_fit_3c_sr(sr.ptr, b, fit);
  atom_fit_3c_2c(two.ptr, b, fit);
  expect_matches("fit_3c", plain.data);
  expect_matches("fit_3c_sr", sr.data);
  expect_matches("fit_3c_2c", two.data);

  std::vector<std::vector<double>> four;
  std::vector<double*> ptr;
  // One block per pair lp <= l, in the order (0,0), (1,0), (1,1), (2,0) and so on, so the pair
  // sits at l(l+1)/2 + lp. The kernel's pointer table and the reference components share this
  // numbering.
  for (int l = 0; l <= b.lmax; ++l)
    for (int lp = 0; lp <= l; ++lp) four.emplace_back(atom_coulomb_4c_size(b, l, lp), -1.0);
  for (auto& v : four) ptr.push_back(v.data());
  atom_coulomb_4c(ptr, b);
  expect_matches("coulomb_4c", four);
}

TEST(AtomIntegrals, ValueKernels) {
  blocks x = make_blocks();
  const basis_atom_block& b = x.b();
  const basis_atom_block& fit = x.f();
  for (std::size_t index = 0; index < data().radii.size(); ++index) {
    const double r = data().radii[index];
    SCOPED_TRACE("r = " + std::to_string(r));
    std::vector<std::vector<double>> v(b.lmax + 1), d(b.lmax + 1), plain(b.lmax + 1);
    std::vector<double*> vp, dp, pp;
    for (int l = 0; l <= b.lmax; ++l) {
      // As with the matrices, the nonzero fill exposes values that are never written.
      v[l].assign(atom_shells(b, l), 7.0);
      d[l].assign(atom_shells(b, l), 7.0);
      plain[l].assign(atom_shells(b, l), 7.0);
      vp.push_back(v[l].data()), dp.push_back(d[l].data()), pp.push_back(plain[l].data());
    }
    atom_basis_values(b, vp, dp, r);
    // This kernel takes its output pointers first, unlike atom_basis_values. Its results are
    // compared exactly below, so both routes must produce identical bits.
    atom_basis_radial_values(pp, b, r);
    const int ns = atom_fit_s_count(fit);
    std::vector<double> g(ns), gp(ns);
    atom_fit_values(fit, g.data(), gp.data(), r);
    // Components 0 and 1 hold the two orbital outputs, joined over shells in ascending l; 2 and 3
    // hold the two fitting outputs. The reference follows the same order, and its name carries the
    // position of the radius in the file.
    std::vector<std::vector<double>> got(4);
    for (int l = 0; l <= b.lmax; ++l) {
      got[0].insert(got[0].end(), v[l].begin(), v[l].end());
      got[1].insert(got[1].end(), d[l].begin(), d[l].end());
      EXPECT_EQ(plain[l], v[l]);
    }
    got[2] = g;
    got[3] = gp;
    expect_matches("values_" + std::to_string(index), got);
  }
}

// Shells normalised by the basis reader have unit overlap in the overlap kernel.
TEST(AtomIntegrals, NormalisedShellsHaveUnitOverlap) {
  std::vector<shell_record> shells = data().shells;
  // Sets 1 to 3 are cleared so that only set 0, the one being normalised, describes the shells.
  for (shell_record& s : shells)
    for (int set = 1; set < 4; ++set)
      for (int i = 0; i < s.n; ++i) s.coef[set][i] = 0.0;
  std::vector<double> buffer = basis_make_atom_block(shells, 0);
  basis_atom_block& b = atom_block_of(buffer);
  // The normalisation changes the block in place and must come before the overlap is computed. Any
  // result other than -1 ends the test.
  ASSERT_EQ(basis_normalize_shells(b, 0), -1);
  matrices s(b, false);
  atom_overlap(s.ptr, b);
  for (int l = 0; l <= b.lmax; ++l)
    for (int p = 0; p < atom_shells(b, l); ++p)
      EXPECT_NEAR(s.data[l][p * (p + 1) / 2 + p], 1.0, 1e-14) << "l=" << l << " shell " << p;
}

// ---- Screening table ---------------------------------------------------------------------------

TEST(AtomScreeningTable, PublishedRowsVerbatim) {
  struct row {
    int z;
    std::vector<double> alpha, q;
  };
  const std::vector<row> rows = {
      {2, {1.886535}, {1}},
      {3, {1.985487}, {2}},
      {4, {4.744616, 0.2792499}, {1.675735, 1.324265}},
      {6, {8.368428, 0.3175815}, {2.349058, 2.650942}},
      {10, {19.44780, 1.008119}, {3.048280, 5.951720}},
      {18, {70.10571, 4.219950, 0.3520103}, {3.329621, 7.718981, 5.951398}},
      {102,
       {7486.561, 474.7649, 58.77154, 10.62613, 1.694789, 0.2440547},
       {2.427946, 8.582206, 20.86563, 30.98305, 29.31971, 8.821452}},
  };
  for (const row& r : rows) {
    double alpha[6], q[6];
    // The count is asserted first because entries past the returned number of terms are not
    // initialised.
    ASSERT_EQ(atom_screening_row(alpha, q, r.z), static_cast<int>(r.alpha.size())) << r.z;
    for (std::size_t k = 0; k < r.alpha.size(); ++k) {
      // Exact equality requires the table to hold the same decimal digits as these literals.
      EXPECT_EQ(alpha[k], r.alpha[k]) << "Z=" << r.z << " term " << k;
      EXPECT_EQ(q[k], r.q[k]) << "Z=" << r.z << " term " << k;
    }
  }
}

TEST(AtomScreeningTable, EveryRow) {
  double alpha[6], q[6];
  // Hydrogen has no other electrons to screen the nucleus, so zero terms is a valid answer,
  // distinct from the -1 for an element beyond the table.
  EXPECT_EQ(atom_screening_table(alpha, q, 1), 0);
  EXPECT_EQ(atom_screening_table(alpha, q, 0), 0);
  EXPECT_EQ(atom_screening_table(alpha, q, 103), -1);
  EXPECT_EQ(atom_screening_row(alpha, q, 103), -1);
  // Each limit belongs to the smaller count: Z = 11 has two terms and Z = 12 has three.
  auto expected_terms = [](int z) {
    return z <= 3 ? 1 : z <= 11 ? 2 : z <= 20 ? 3 : z <= 48 ? 4 : z <= 80 ? 5 : 6;
  };
  for (int z = 2; z <= 102; ++z) {
    SCOPED_TRACE("Z=" + std::to_string(z));
    const int n = atom_screening_table(alpha, q, z);
    ASSERT_EQ(n, expected_terms(z));
    double electrons = 0.0;
    for (int k = 0; k < n; ++k) {
      EXPECT_GT(alpha[k], 0.0);
      if (k > 0) {
        EXPECT_LT(alpha[k], alpha[k - 1]);
      }
      // The returned charges are densities: q'_k (pi/alpha_k)^(3/2) electrons.
      electrons += q[k] * std::pow(pi / alpha[k], 1.5);
    }
    // This bound also holds for Z = 102, whose stored charges add up to only 100.999994, so the
    // table call must return charges that make up the missing 6e-6.
    EXPECT_NEAR(electrons, z - 1, 1e-10);
    // The stored charges sum to Z - 1 to the rounding of the published digits.
    double stored[6], sa[6], sum = 0.0;
    atom_screening_row(sa, stored, z);
    for (int k = 0; k < n; ++k) sum += stored[k];
    // The wider tolerance for Z = 102 admits that 6e-6 shortfall from 101.
    EXPECT_NEAR(sum, z - 1, z == 102 ? 1e-5 : 1e-10);
  }
}

} // namespace
} // namespace molvane
