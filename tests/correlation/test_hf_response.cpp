// The orbital relaxation of closed-shell correlated densities on water/cc-pVDZ (stored
// integrals): no correlation density gives the Hartree-Fock densities; a random correlation
// density and Lagrangian give what the MP2 Z-vector solver gives for them (the same equations in
// its per-spin scaling) and an x that solves A x = b, A assembled column by column from Fock
// builds of unit trial densities; the iteration edge cases and the stops; the pair term. On 1,
// 2 and 3 processes.
#include "correlation/mp2/stored/cphf_zvector_stored.h"
#include "correlation/relax/hf_response.h"
#include "integrals/two_electron/eri_grad_stored.h"
#include "integrals/two_electron/gradient_steps.h"
#include "integrals/two_electron/sint_density.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using i64 = std::int64_t;
using vec = std::vector<double>;

class HfResponse : public store_test {};

int count_of(const std::string& text, const std::string& what) {
  int k = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
  return k;
}

// Packed U P U^T of the dense MO matrix P (U row p = orbital p).
vec to_ao(const vec& U, const vec& P, int n) {
  vec d(packed_size(n), 0.0);
  for (int m = 0; m < n; ++m)
    for (int v = 0; v <= m; ++v) {
      double s = 0;
      for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) s += U[i64{p} * n + m] * P[i64{p} * n + q] * U[i64{q} * n + v];
      d[packed_slot(m, v)] = s;
    }
  return d;
}
// Dense U_p^T F U_q of a packed AO matrix.
vec to_mo(const vec& U, const vec& F, int n) {
  vec m(i64{n} * n, 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) {
      double s = 0;
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
          s += U[i64{p} * n + a] * F[packed_slot(std::max(a, b), std::min(a, b))] *
               U[i64{q} * n + b];
      m[i64{p} * n + q] = s;
    }
  return m;
}

// The records of one call: the correlation blocks, the Lagrangian and the work records.
struct relax_inputs {
  int n, nc, no, nv;
  vec doo, dvv, wno; // as written
};
relax_inputs write_inputs(int n, int nc, double scale, unsigned seed, int wvo_slots = 3,
                          int occ = 5) {
  relax_inputs in{n, nc, occ - nc, n - occ, {}, {}, {}};
  in.doo.assign(i64{in.no} * in.no, 0.0);
  in.dvv.assign(i64{in.nv} * in.nv, 0.0);
  in.wno.assign(i64{n} * n, 0.0);
  if (scale != 0.0) {
    const vec r1 = random_values(in.doo.size(), seed, scale),
              r2 = random_values(in.dvv.size(), seed + 1, scale);
    for (int i = 0; i < in.no; ++i)
      for (int j = 0; j < in.no; ++j)
        in.doo[i64{i} * in.no + j] = r1[i64{i} * in.no + j] + r1[i64{j} * in.no + i];
    for (int a = 0; a < in.nv; ++a)
      for (int b = 0; b < in.nv; ++b)
        in.dvv[i64{a} * in.nv + b] = r2[i64{a} * in.nv + b] + r2[i64{b} * in.nv + a];
    in.wno = random_values(in.wno.size(), seed + 2, scale);
  }
  if (mp_master()) {
    const i64 pk = packed_size(n), vo = i64{occ} * in.nv;
    dic_alloc("ci.Foo", 8 * i64(in.doo.size()));
    dic_alloc("ci.Fvv", 8 * i64(in.dvv.size()));
    dic_alloc("ci.Wno", 8 * i64(in.wno.size()));
    dic_alloc("ci.Xvo", 8 * 2 * vo);
    dic_alloc("ci.Wvo", 8 * wvo_slots * vo);
    for (const char* r : {"ci.D0nn", "ci.D1nn", "ci.F1nn"}) dic_alloc(r, 8 * pk);
    write_doubles("ci.Foo", in.doo);
    write_doubles("ci.Fvv", in.dvv);
    write_doubles("ci.Wno", in.wno);
  }
  return in;
}

hf_response_result relax(const relax_inputs& in, int limit, double threshold, std::string* out) {
  hf_response_result r;
  *out = capture_stdout([&] {
    r = hf_response("D", "W", "ci.Foo", "ci.Fvv", "ea", "ci.Xvo", "ci.Wvo", "ci.Wno", "Ca",
                    "ci.D0nn", "ci.D1nn", "ci.F1nn", "VNNNN", in.n, in.nc, in.no, in.nv, limit,
                    threshold);
  });
  return r;
}

// The MO correlation density before the solve: the blocks and the core-active rotations.
vec mo_density(const relax_inputs& in, const vec& U, const vec& e) {
  const int n = in.n, occ = in.nc + in.no;
  vec P(i64{n} * n, 0.0), M(i64{n} * n, 0.0);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q)
      for (int m = 0; m < n; ++m) M[i64{p} * n + q] += U[i64{p} * n + m] * in.wno[i64{q} * n + m];
  for (int i = 0; i < in.no; ++i)
    for (int j = 0; j < in.no; ++j) P[i64{in.nc + i} * n + in.nc + j] = in.doo[i64{i} * in.no + j];
  for (int a = 0; a < in.nv; ++a)
    for (int b = 0; b < in.nv; ++b) P[i64{occ + a} * n + occ + b] = in.dvv[i64{a} * in.nv + b];
  for (int i = in.nc; i < occ; ++i)
    for (int c = 0; c < in.nc; ++c)
      P[i64{i} * n + c] = P[i64{c} * n + i] =
          0.5 * (M[i64{i} * n + c] + M[i64{c} * n + i]) / (e[i] - e[c]);
  return P;
}

// psi4 1.3.2 Hartree-Fock gradients, cc-pVDZ, scf_type pk (../shared/reference/energies.json,
// Eh/bohr, atoms in file order; the geometries of tests/e2e/data/hf_reference.json).
const vec psi4_water_gradient = {-0.0,          -0.0, 0.0159413896,  0.0,          0.0100029071,
                                 -0.0079706948, 0.0,  -0.0100029071, -0.0079706948};
const vec psi4_ethanol_gradient = {
    0.0035369304,  0.0024843335,  0.0024324423,  -0.0006313409, -0.0041674098, -0.0159466879,
    0.0087614883,  -0.0181938665, -0.0026370791, 0.0015850378,  -0.000740619,  -0.0010167697,
    -5.40494e-05,  -0.0009929077, 0.002382848,   -0.0018264695, -0.0008088426, 0.0020985857,
    0.0008517793,  0.0013723557,  0.0045064619,  -0.0014955876, -0.002324052,  -0.0045568318,
    -0.0107277884, 0.0233710085,  0.0127370306};
const std::vector<int> ethanol_z = {6, 6, 8, 1, 1, 1, 1, 1, 1};
const vec ethanol_angstrom = {1.00001,  -0.09744, 0.01409,  2.5143,   -0.09366, 0.02026, 2.99598,
                              -0.12852, 1.3555,   0.61521,  -0.08096, -1.00937, 0.60801, 0.77205,
                              0.55189,  0.61453,  -0.98719, 0.52279,  2.90572,  0.80231, -0.47126,
                              2.90129,  -0.97186, -0.5047,  2.6564,   0.66084,  1.81059};

// No correlation density and no Lagrangian: one line " iter.  0", the SCF density, the
// Hartree-Fock energy-weighted density -2 sum_i e_i U_i U_i^T, D1 = D0 = D / 2; the gradient of
// D, W and the separable two-particle density of D0, D1 is the Hartree-Fock gradient (psi4's, water
// with the O 1s frozen, ethanol with the three 1s shells frozen).
TEST_F(HfResponse, NoCorrelationGivesTheHartreeFockDensities) {
  struct molecule_case {
    const char* name;
    int occ, nc;
    const vec* psi4;
  };
  for (const molecule_case& m : {molecule_case{"water", 5, 1, &psi4_water_gradient},
                                 molecule_case{"ethanol", 13, 3, &psi4_ethanol_gradient}}) {
    SCOPED_TRACE(m.name);
    reset_store();
    const int n = m.occ == 5
                      ? water_hf_stored().n()
                      : converged_scf(ethanol_z, ethanol_angstrom, 13, 13, 1, -154.09097933318);
    const vec d_scf = mp_master() ? read_doubles("D") : vec{};
    const relax_inputs in = write_inputs(n, m.nc, 0.0, 1, 3, m.occ);
    std::string out;
    const hf_response_result r = relax(in, 20, 1e-10, &out);
    EXPECT_EQ(r.converged, 1);
    // Group W of the correlated gradient on these records.
    const double field[3] = {0, 0, 0};
    const int atoms = static_cast<int>(m.psi4->size()) / 3;
    if (mp_master()) dic_alloc("Gradient", 8 * 3 * i64{atoms});
    capture_stdout([&] {
      one_electron_gradient({}, field, 1e-14);
      sint_fill_reference_density("VNNNN", "ci.D0nn", "ci.D1nn", n);
      two_electron_gradient("Molecule", "Basis", "VNNNN", "Gradient", 0, 0, 0, 1e-14);
    });
    if (!mp_master()) continue;
    EXPECT_LT(max_difference(read_doubles("Gradient"), *m.psi4), 1e-7);
    EXPECT_EQ(out.rfind("\n HF Response Contributions:\n", 0), 0u) << out;
    EXPECT_EQ(count_of(out, " iter."), 1) << out;
    EXPECT_NE(out.find(" iter.  0: g = 0.00000000\n"), std::string::npos) << out;
    const vec U = read_doubles("Ca"), e = read_doubles("ea");
    vec P(i64{n} * n, 0.0), Q(i64{n} * n, 0.0);
    for (int i = 0; i < m.occ; ++i) P[i64{i} * n + i] = 2.0, Q[i64{i} * n + i] = -2.0 * e[i];
    const vec d = to_ao(U, P, n);
    EXPECT_LT(max_difference(read_doubles("D"), d), 1e-12);
    EXPECT_LT(max_difference(d, d_scf), 1e-8); // the SCF's own density
    EXPECT_LT(max_difference(read_doubles("W"), to_ao(U, Q, n)), 1e-12);
    vec half = d;
    for (double& x : half) x *= 0.5;
    EXPECT_LT(max_difference(read_doubles("ci.D1nn"), half), 1e-12);
    EXPECT_LT(max_difference(read_doubles("ci.D0nn"), half), 1e-12);
    EXPECT_EQ(max_abs(read_doubles("ci.Xvo", i64{m.occ} * (n - m.occ))), 0.0);
  }
}

// A random correlation density and Lagrangian (frozen core and not): the relaxed D and W equal
// those of the MP2 Z-vector solver given half the density and half the Lagrangian (its per-spin
// form), and with a frozen core x solves the dense A x = b.
TEST_F(HfResponse, RandomLagrangianAgainstTheMp2SolverAndTheDenseSolve) {
  for (const int nc : {1, 0}) {
    SCOPED_TRACE("Nc = " + std::to_string(nc));
    reset_store();
    const hf_stored_reference ref = water_hf_stored();
    const int n = ref.n();
    const int no = 5 - nc, nv = n - 5;
    const i64 pk = packed_size(n), length = 5 * i64{nv};
    // The MP2 solver first: its records are freed before the relaxation's are made.
    vec doo, dvv, wno;
    {
      const vec r1 = random_values(i64{no} * no, 40 + nc, 0.05),
                r2 = random_values(i64{nv} * nv, 41 + nc, 0.05);
      doo.assign(r1.size(), 0.0), dvv.assign(r2.size(), 0.0);
      for (int i = 0; i < no; ++i)
        for (int j = 0; j < no; ++j)
          doo[i64{i} * no + j] = r1[i64{i} * no + j] + r1[i64{j} * no + i];
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b < nv; ++b)
          dvv[i64{a} * nv + b] = r2[i64{a} * nv + b] + r2[i64{b} * nv + a];
      wno = random_values(i64{n} * n, 42 + nc, 0.05);
    }
    vec d_mp2, w_mp2;
    if (mp_master()) {
      vec pa(pk, 0.0), ya(wno);
      for (int i = 0; i < no; ++i)
        for (int j = 0; j <= i; ++j) pa[packed_slot(nc + i, nc + j)] = 0.5 * doo[i64{i} * no + j];
      for (int a = 0; a < nv; ++a)
        for (int b = 0; b <= a; ++b) pa[packed_slot(5 + a, 5 + b)] = 0.5 * dvv[i64{a} * nv + b];
      for (double& y : ya) y *= 0.5;
      for (const char* r : {"Da0", "Wa", "Ya"}) dic_alloc(r, 8 * (r[0] == 'Y' ? i64{n} * n : pk));
      write_doubles("Da", pa);
      write_doubles("Ya", ya);
    }
    cphf_zvector_names names;
    names.Da0 = "Da0", names.Da = "Da", names.D = "D", names.Wa = "Wa", names.W = "W";
    names.Ya = "Ya", names.Ca = "Ca", names.ea = "ea", names.integrals = "VNNNN";
    capture_stdout([&] { cphf_zvector_stored(names, nc, no, no, n, 1, 1e-11); });
    if (mp_master()) d_mp2 = read_doubles("D"), w_mp2 = read_doubles("W");

    relax_inputs in = write_inputs(n, nc, 0.0, 1);
    in.doo = doo, in.dvv = dvv, in.wno = wno;
    if (mp_master()) {
      write_doubles("ci.Foo", doo);
      write_doubles("ci.Fvv", dvv);
      write_doubles("ci.Wno", wno);
    }
    std::string out;
    const hf_response_result r = relax(in, 50, 1e-10, &out);
    EXPECT_EQ(r.converged, 1) << out;
    vec x, U, e;
    if (mp_master()) {
      EXPECT_LT(max_difference(read_doubles("D"), d_mp2), 1e-8);
      EXPECT_LT(max_difference(read_doubles("W"), w_mp2), 1e-8);
      EXPECT_EQ(count_of(out, " iter."), r.iterations);
      EXPECT_EQ(out.find("not converged"), std::string::npos);
      x = read_doubles("ci.Xvo", length);
      U = read_doubles("Ca"), e = read_doubles("ea");
      // D = U (P + x + 2 on the occupied diagonal) U^T, D1 = D / 2.
      vec P = mo_density(in, U, e);
      for (int i = 0; i < 5; ++i) {
        P[i64{i} * n + i] += 2.0;
        for (int a = 0; a < nv; ++a)
          P[i64{5 + a} * n + i] = P[i64{i} * n + 5 + a] = x[i64{i} * nv + a];
      }
      const vec d = to_ao(U, P, n);
      EXPECT_LT(max_difference(read_doubles("D"), d), 1e-10);
      vec half = d;
      for (double& y : half) y *= 0.5;
      EXPECT_LT(max_difference(read_doubles("ci.D1nn"), half), 1e-10);
    }
    if (nc == 0) continue;
    // A column by column: (A e_ai) = Delta e_ai + U_v^T G[D(e_ai)] U_o; b = r - U_v^T G[U P U^T]
    // U_o.
    if (mp_master()) dic_alloc("t.D", 8 * pk);
    std::vector<vec> columns;
    for (i64 t = 0; t <= length; ++t) {
      vec d;
      if (mp_master()) {
        vec m(i64{n} * n, 0.0);
        if (t < length) {
          const int i = static_cast<int>(t / nv), a = 5 + static_cast<int>(t % nv);
          m[i64{a} * n + i] = m[i64{i} * n + a] = 1.0;
        } else {
          m = mo_density(in, U, e);
        }
        write_doubles("t.D", to_ao(U, m, n));
      }
      sint_fock_closed("t.F", "t.D", "VNNNN", n, 1);
      if (!mp_master()) continue;
      const vec g = to_mo(U, read_doubles("t.F"), n);
      vec col(length);
      for (int i = 0; i < 5; ++i)
        for (int a = 0; a < nv; ++a) col[i64{i} * nv + a] = g[i64{5 + a} * n + i];
      if (t < length) col[t] += e[5 + t % nv] - e[t / nv];
      columns.push_back(col);
    }
    if (!mp_master()) continue;
    vec M(i64{n} * n, 0.0);
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q)
        for (int m = 0; m < n; ++m) M[i64{p} * n + q] += U[i64{p} * n + m] * wno[i64{q} * n + m];
    // Gaussian elimination of [A | b] with partial pivoting.
    const int L = static_cast<int>(length);
    std::vector<vec> A(L, vec(L + 1));
    for (int row = 0; row < L; ++row) {
      for (int c = 0; c < L; ++c) A[row][c] = columns[c][row];
      const int i = row / nv, a = 5 + row % nv;
      A[row][L] = 0.5 * (M[i64{i} * n + a] - M[i64{a} * n + i]) - columns[L][row];
    }
    for (int c = 0; c < L; ++c) {
      int pivot = c;
      for (int row = c + 1; row < L; ++row)
        if (std::fabs(A[row][c]) > std::fabs(A[pivot][c])) pivot = row;
      std::swap(A[c], A[pivot]);
      for (int row = c + 1; row < L; ++row) {
        const double f = A[row][c] / A[c][c];
        for (int k = c; k <= L; ++k) A[row][k] -= f * A[c][k];
      }
    }
    vec solved(L);
    for (int c = L - 1; c >= 0; --c) {
      double s = A[c][L];
      for (int k = c + 1; k < L; ++k) s -= A[c][k] * solved[k];
      solved[c] = s / A[c][c];
    }
    EXPECT_LT(max_difference(x, solved), 1e-8 * std::max(1.0, max_abs(solved)));
    EXPECT_GT(max_abs(solved), 1e-3);
  }
}

// The iteration's edge cases: no solve at a limit of 0 (header only, the pair, core-active and
// reference terms present); convergence in iteration 0 (one line); a limit reached unconverged
// says so; too small solution or gradient records stop the run.
TEST_F(HfResponse, IterationLimitsAndRecordChecks) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n();
  const relax_inputs in = write_inputs(n, 1, 0.05, 7);
  std::string out;
  hf_response_result r = relax(in, 0, 1e-10, &out);
  EXPECT_EQ(r.iterations, 0);
  if (mp_master()) {
    EXPECT_EQ(out, "\n HF Response Contributions:\n");
    vec P = mo_density(in, read_doubles("Ca"), read_doubles("ea"));
    for (int i = 0; i < 5; ++i) P[i64{i} * n + i] += 2.0;
    EXPECT_LT(max_difference(read_doubles("D"), to_ao(read_doubles("Ca"), P, n)), 1e-10);
  }
  // Converged in iteration 0: one line, numbered 0, and a solution.
  r = relax(in, 1, 0.0, &out);
  const double g0 = r.g;
  r = relax(in, 20, 1.0001 * g0, &out);
  EXPECT_EQ(r.converged, 1);
  EXPECT_EQ(r.iterations, 1);
  if (mp_master()) {
    EXPECT_EQ(count_of(out, " iter."), 1) << out;
    EXPECT_NE(out.find(" iter.  0: g = "), std::string::npos) << out;
    EXPECT_GT(max_abs(read_doubles("ci.Xvo", 5 * (n - 5))), 1e-4);
  }
  // A right-hand side already within the threshold: the line of iteration 0, x = 0 (no 0/0).
  r = relax(in, 20, 1e3, &out);
  EXPECT_EQ(r.converged, 1);
  if (mp_master()) {
    EXPECT_EQ(count_of(out, " iter."), 1) << out;
    EXPECT_NE(out.find(" iter.  0: g = "), std::string::npos) << out;
    EXPECT_EQ(max_abs(read_doubles("ci.Xvo", 5 * (n - 5))), 0.0);
    EXPECT_FALSE(std::isnan(max_abs(read_doubles("D"))));
  }
  r = relax(in, 2, 0.0, &out);
  EXPECT_EQ(r.converged, 0);
  EXPECT_EQ(r.iterations, 2);
  if (mp_master()) {
    EXPECT_EQ(count_of(out, " iter."), 2) << out;
    EXPECT_NE(out.find(" Z-vector equations not converged after 2 iterations: g = "),
              std::string::npos)
        << out;
  }
}

TEST_F(HfResponse, SmallWorkRecordsStop) {
  const hf_stored_reference ref = water_hf_stored();
  const relax_inputs in = write_inputs(ref.n(), 1, 0.05, 7, 2);
  std::string out;
  expect_collective_stop([&] { relax(in, 20, 1e-10, &out); },
                         "relaxation record ci.Wvo holds 1520 bytes, at least 2280 needed");
}

// A Lagrangian that is not a number gives no NaN gradient: the run stops.
TEST_F(HfResponse, ResidualThatIsNotANumberStops) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n();
  const relax_inputs in = write_inputs(n, 1, 0.05, 7);
  if (mp_master()) {
    vec w = in.wno;
    w[5 * n + 3] = std::nan("");
    write_doubles("ci.Wno", w);
  }
  std::string out;
  expect_collective_stop([&] { relax(in, 20, 1e-10, &out); },
                         "The Z-vector equations diverge: the residual norm is not a number");
}

// The pair term: the diagonal, the quotient with its factor, and zero for pairs whose energies
// differ by at most 1e-6.
TEST_F(HfResponse, PairRotationTerm) {
  if (!mp_master()) {
    pair_rotation_term("out", "L", "U", "d", "e", 1.0, 4, 3, 1); // returns at once
    return;
  }
  const int n = 4, count = 3, first = 1;
  const vec L = random_values(16, 3), U = random_values(16, 4), d{0.3, -0.2, 0.7};
  write_doubles("L", L);
  write_doubles("U", U);
  write_doubles("d", d);
  dic_alloc("out", 8 * 9);
  dic_alloc("e", 8 * 3);
  struct pair_case {
    vec e;
    double x;
    bool degenerate01;
  };
  for (const pair_case& c :
       {pair_case{{0.0, 1e-6, 0.5}, 1.0, true}, pair_case{{0.0, 1.5e-6, 0.5}, 1.0, false},
        pair_case{{0.0, 1.5e-6, 0.5}, 0.5, false}}) {
    write_doubles("e", c.e);
    pair_rotation_term("out", "L", "U", "d", "e", c.x, n, count, first);
    const vec R = read_doubles("out");
    for (int r = 0; r < count; ++r)
      for (int s = 0; s < count; ++s) {
        double A_rs = 0, A_sr = 0;
        for (int m = 0; m < n; ++m) {
          A_rs += U[(first + r) * n + m] * L[(first + s) * n + m];
          A_sr += U[(first + s) * n + m] * L[(first + r) * n + m];
        }
        double want = r == s ? d[r] : c.x * (A_rs - A_sr) / (2.0 * (c.e[s] - c.e[r]));
        if (c.degenerate01 && r + s == 1) want = 0.0;
        EXPECT_NEAR(R[r * count + s], want, 1e-12 * std::max(1.0, std::fabs(want)))
            << r << " " << s << " x=" << c.x;
      }
    if (!c.degenerate01) EXPECT_GT(std::fabs(R[1]), 1.0); // the full quotient at 1.5e-6
  }
}

} // namespace
} // namespace molvane
