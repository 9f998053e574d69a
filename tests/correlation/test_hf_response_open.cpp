// The orbital relaxation of unrestricted correlated densities: a closed shell through it gives
// the closed-shell relaxation (water/cc-pVDZ, half the blocks per spin: the same D, W, D1, D0
// and the same printed lines); on the water cation/STO-3G (Noa = 4, Nob = 3 with a frozen O 1s,
// and without a frozen core) a random correlation density and Lagrangian give what the
// unrestricted MP2 Z-vector solver gives for them; no correlation gives the UHF densities; the
// iteration edge cases and the stop on a residual that is not a number. On 1, 2 and 3 processes.
#include "correlation/mp2/stored/cphf_zvector_stored.h"
#include "correlation/relax/hf_response.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/hf_stored_support.h"
#include "tests/correlation/open_shell_support.h"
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

class HfResponseOpen : public store_test {};

int lines_of(const std::string& text, const std::string& what) {
  int k = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
  return k;
}

// A symmetric random m x m block.
vec symmetric_block(int m, unsigned seed, double scale) {
  const vec r = random_values(i64{m} * m, seed, scale);
  vec s(r.size());
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) s[i64{i} * m + j] = r[i64{i} * m + j] + r[i64{j} * m + i];
  return s;
}

// The inputs of one spin: the oo and vv blocks and the Lagrangian.
struct spin_inputs {
  vec oo, vv, wno;
};

// Node 0: the records of hf_response_u for the spins a and b (occupied Nc + No each).
void write_open_inputs(const spin_inputs& a, const spin_inputs& b, int n, int occ_a, int occ_b) {
  if (!mp_master()) return;
  const i64 pk = packed_size(n);
  const auto put = [](const char* name, const vec& v) {
    if (!dic_exists(name)) dic_alloc(name, 8 * i64(v.size()));
    write_doubles(name, v);
  };
  put("ci.Dooa", a.oo), put("ci.Doob", b.oo), put("ci.Dvva", a.vv), put("ci.Dvvb", b.vv);
  put("ci.Wnoa", a.wno), put("ci.Wnob", b.wno);
  for (const auto& [name, size] : {std::pair{"ci.Xvoa", 2 * i64{occ_a} * (n - occ_a)},
                                   {"ci.Xvob", 2 * i64{occ_b} * (n - occ_b)},
                                   {"ci.Wvoa", 3 * i64{occ_a} * (n - occ_a)},
                                   {"ci.Wvob", 3 * i64{occ_b} * (n - occ_b)}})
    if (!dic_exists(name)) dic_alloc(name, 8 * size);
  for (const char* name : {"ci.Wnna", "ci.Wnnb", "ci.D0nna", "ci.D0nnb", "ci.D1nna", "ci.D1nnb"})
    if (!dic_exists(name)) dic_alloc(name, 8 * pk);
}

hf_response_result relax_open(int n, int nc, int noa, int nob, int limit, double threshold,
                              std::string* out) {
  hf_response_result r;
  *out = capture_stdout([&] {
    r = hf_response_u("Da", "Db", "D", "ci.Wnna", "ci.Wnnb", "W", "ci.Dooa", "ci.Doob", "ci.Dvva",
                      "ci.Dvvb", "ea", "eb", "ci.Xvoa", "ci.Xvob", "ci.Wvoa", "ci.Wvob", "ci.Wnoa",
                      "ci.Wnob", "Ca", "Cb", "ci.D0nna", "ci.D0nnb", "ci.D1nna", "ci.D1nnb",
                      "ci.F1nna", "ci.F1nnb", "VNNNN", n, nc, noa, nob, n - nc - noa, n - nc - nob,
                      limit, threshold);
  });
  return r;
}

spin_inputs random_spin(int no, int nv, int n, unsigned seed, double scale) {
  return {symmetric_block(no, seed, scale), symmetric_block(nv, seed + 1, scale),
          random_values(i64{n} * n, seed + 2, scale)};
}

// Water/cc-pVDZ closed shell: the closed relaxation of (Doo, Dvv, Wno) and the open one of
// (Doo/2, Dvv/2, Wno) per spin with Cb = Ca, eb = ea give the same D, W, D1 (each spin), D0
// (each spin) and the same printed lines (the open norm of the half residual of each spin is the
// closed norm).
TEST_F(HfResponseOpen, ClosedShellThroughTheOpenRelaxation) {
  const hf_stored_reference ref = water_hf_stored();
  const int n = ref.n(), nc = 1, no = 4, nv = n - 5;
  const spin_inputs closed = random_spin(no, nv, n, 50, 0.05);
  const i64 pk = packed_size(n);
  if (mp_master()) {
    write_doubles("ci.Foo", closed.oo);
    write_doubles("ci.Fvv", closed.vv);
    write_doubles("ci.Wno", closed.wno);
    dic_alloc("ci.Xvo", 8 * 2 * 5 * i64{nv});
    dic_alloc("ci.Wvo", 8 * 3 * 5 * i64{nv});
    for (const char* r : {"ci.D0nn", "ci.D1nn", "ci.F1nn"}) dic_alloc(r, 8 * pk);
  }
  std::string closed_out;
  closed_out = capture_stdout([&] {
    hf_response("D", "W", "ci.Foo", "ci.Fvv", "ea", "ci.Xvo", "ci.Wvo", "ci.Wno", "Ca", "ci.D0nn",
                "ci.D1nn", "ci.F1nn", "VNNNN", n, nc, no, nv, 50, 1e-10);
  });
  vec D, W, D1, D0;
  if (mp_master()) {
    D = read_doubles("D"), W = read_doubles("W"), D1 = read_doubles("ci.D1nn");
    D0 = read_doubles("ci.D0nn");
    write_doubles("Cb", read_doubles("Ca"));
    write_doubles("eb", read_doubles("ea"));
  }
  spin_inputs half = closed;
  for (vec* v : {&half.oo, &half.vv})
    for (double& x : *v) x *= 0.5;
  write_open_inputs(half, half, n, 5, 5);
  std::string open_out;
  const hf_response_result r = relax_open(n, nc, no, no, 50, 1e-10, &open_out);
  EXPECT_EQ(r.converged, 1) << open_out;
  if (!mp_master()) return;
  EXPECT_GT(lines_of(open_out, " iter."), 3) << open_out;
  EXPECT_EQ(open_out, closed_out);
  EXPECT_LT(max_difference(read_doubles("D"), D), 1e-10);
  EXPECT_LT(max_difference(read_doubles("W"), W), 1e-10);
  for (const char* s : {"ci.D1nna", "ci.D1nnb"})
    EXPECT_LT(max_difference(read_doubles(s), D1), 1e-10) << s;
  for (const char* s : {"ci.D0nna", "ci.D0nnb"})
    EXPECT_LT(max_difference(read_doubles(s), D0), 1e-12) << s;
  EXPECT_LT(max_difference(read_doubles("Da"), read_doubles("Db")), 1e-10);
}

// The water cation/STO-3G UHF (Na = 5, Nb = 4), with and without a frozen O 1s: a random
// correlation density and Lagrangian per spin give the D, W, Da, Db of the unrestricted MP2
// Z-vector solver given the same spin densities and half the Lagrangians (its scaling).
TEST_F(HfResponseOpen, RandomLagrangianAgainstTheUnrestrictedMp2Solver) {
  for (const int nc : {1, 0}) {
    SCOPED_TRACE("Nc = " + std::to_string(nc));
    const int n = water_uhf(5, 4), noa = 5 - nc, nob = 4 - nc, nva = n - 5, nvb = n - 4;
    const spin_inputs a = random_spin(noa, nva, n, 60 + nc, 0.05),
                      b = random_spin(nob, nvb, n, 70 + nc, 0.05);
    const i64 pk = packed_size(n);
    vec d_mp2, w_mp2, da_mp2, db_mp2;
    if (mp_master()) {
      for (const char* r : {"m.Da0", "m.Db0", "m.Da", "m.Db", "m.Wa", "m.Wb"}) dic_alloc(r, 8 * pk);
      for (const char* r : {"m.Ya", "m.Yb"}) dic_alloc(r, 8 * i64{n} * n);
      for (const auto& [name, s, occ] : {std::tuple{"m.Da", &a, 5}, {"m.Db", &b, 4}}) {
        vec p(pk, 0.0);
        const int no = occ - nc, nv = n - occ;
        for (int i = 0; i < no; ++i)
          for (int j = 0; j <= i; ++j) p[packed_slot(nc + i, nc + j)] = s->oo[i64{i} * no + j];
        for (int x = 0; x < nv; ++x)
          for (int y = 0; y <= x; ++y) p[packed_slot(occ + x, occ + y)] = s->vv[i64{x} * nv + y];
        write_doubles(name, p);
      }
      vec ya = a.wno, yb = b.wno;
      for (double& y : ya) y *= 0.5;
      for (double& y : yb) y *= 0.5;
      write_doubles("m.Ya", ya);
      write_doubles("m.Yb", yb);
    }
    cphf_zvector_names names;
    names.Da0 = "m.Da0", names.Db0 = "m.Db0", names.Da = "m.Da", names.Db = "m.Db";
    names.D = "D", names.Wa = "m.Wa", names.Wb = "m.Wb", names.W = "W", names.Ya = "m.Ya";
    names.Yb = "m.Yb", names.Ca = "Ca", names.Cb = "Cb", names.ea = "ea", names.eb = "eb";
    names.integrals = "VNNNN";
    capture_stdout([&] { cphf_zvector_stored(names, nc, 5 - nc, 4 - nc, n, 0, 1e-12); });
    if (mp_master()) {
      d_mp2 = read_doubles("D"), w_mp2 = read_doubles("W");
      da_mp2 = read_doubles("m.Da"), db_mp2 = read_doubles("m.Db");
    }
    write_open_inputs(a, b, n, 5, 4);
    std::string out;
    const hf_response_result r = relax_open(n, nc, noa, nob, 50, 1e-11, &out);
    EXPECT_EQ(r.converged, 1) << out;
    if (mp_master()) {
      EXPECT_EQ(out.rfind("\n HF Response Contributions:\n", 0), 0u) << out;
      EXPECT_EQ(lines_of(out, " iter."), r.iterations) << out;
      EXPECT_GT(max_abs(read_doubles("ci.Xvob", i64{4} * nvb)), 1e-4);
      EXPECT_LT(max_difference(read_doubles("D"), d_mp2), 1e-9);
      EXPECT_LT(max_difference(read_doubles("W"), w_mp2), 1e-9);
      EXPECT_LT(max_difference(read_doubles("Da"), da_mp2), 1e-9);
      EXPECT_LT(max_difference(read_doubles("Db"), db_mp2), 1e-9);
      EXPECT_LT(max_difference(read_doubles("ci.D1nna"), da_mp2), 1e-9);
      EXPECT_LT(max_difference(read_doubles("ci.D0nnb"), read_doubles("m.Db0")), 1e-12);
    }
  }
}

// No correlation: the UHF spin densities and the energy-weighted density -sum_s sum_i e_i U_i
// U_i^T; an iteration limit of 0 prints the header only; a right-hand side within the threshold
// prints the line of iteration 0 and keeps x = 0; an unconverged limit says so; a Lagrangian
// that is not a number stops the run.
TEST_F(HfResponseOpen, EdgeCases) {
  const int n = water_uhf(5, 4), nc = 1, noa = 4, nob = 3;
  const spin_inputs za{vec(16, 0.0), vec(4, 0.0), vec(i64{n} * n, 0.0)},
      zb{vec(9, 0.0), vec(9, 0.0), vec(i64{n} * n, 0.0)};
  write_open_inputs(za, zb, n, 5, 4);
  std::string out;
  hf_response_result r = relax_open(n, nc, noa, nob, 20, 1e-10, &out);
  EXPECT_EQ(r.converged, 1);
  if (mp_master()) {
    EXPECT_EQ(out, "\n HF Response Contributions:\n iter.  0: g = 0.00000000\n");
    vec w(packed_size(n), 0.0);
    for (const auto& [C, e, occ, D] :
         {std::tuple{"Ca", "ea", 5, "Da"}, std::tuple{"Cb", "eb", 4, "Db"}}) {
      const vec U = read_doubles(C), E = read_doubles(e);
      vec d(packed_size(n), 0.0);
      for (int m = 0; m < n; ++m)
        for (int v = 0; v <= m; ++v)
          for (int i = 0; i < occ; ++i) {
            const double uu = U[i64{i} * n + m] * U[i64{i} * n + v];
            d[packed_slot(m, v)] += uu;
            w[packed_slot(m, v)] -= E[i] * uu;
          }
      EXPECT_LT(max_difference(read_doubles(D), d), 1e-12) << D;
    }
    EXPECT_LT(max_difference(read_doubles("W"), w), 1e-12);
  }
  const spin_inputs a = random_spin(noa, n - 5, n, 80, 0.05),
                    b = random_spin(nob, n - 4, n, 81, 0.05);
  write_open_inputs(a, b, n, 5, 4);
  r = relax_open(n, nc, noa, nob, 0, 1e-10, &out);
  EXPECT_EQ(r.iterations, 0);
  if (mp_master()) EXPECT_EQ(out, "\n HF Response Contributions:\n");
  r = relax_open(n, nc, noa, nob, 20, 1e3, &out);
  EXPECT_EQ(r.converged, 1);
  if (mp_master()) {
    EXPECT_EQ(lines_of(out, " iter."), 1) << out;
    EXPECT_EQ(max_abs(read_doubles("ci.Xvoa", i64{5} * (n - 5))), 0.0);
    EXPECT_EQ(max_abs(read_doubles("ci.Xvob", i64{4} * (n - 4))), 0.0);
  }
  r = relax_open(n, nc, noa, nob, 1, 0.0, &out);
  EXPECT_EQ(r.converged, 0);
  if (mp_master())
    EXPECT_NE(out.find(" Z-vector equations not converged after 1 iterations: g = "),
              std::string::npos)
        << out;
  if (mp_master()) {
    vec w = b.wno;
    w[3] = std::nan("");
    write_doubles("ci.Wnob", w);
  }
  expect_collective_stop([&] { relax_open(n, nc, noa, nob, 20, 1e-10, &out); },
                         "The Z-vector equations diverge: the residual norm is not a number");
}

} // namespace
} // namespace molvane
