// The unrestricted density builders on the records of the water cation/STO-3G (frozen O 1s: Noa
// = 4, Nob = 3, Nva = 2, Nvb = 3): every block as the derivative of the Lagrangian of the
// open-shell residuals (the Rayleigh quotient for CID and CISD) with respect to the integral
// record or Fock block of its shape, with one constant per block shared by all builders; the
// cases of zero amplitudes and multipliers; the diagonal mode against the full one; accumulate;
// novvvv; the transposed ab records; the scratch freed; the shape stop; the blocks contracted
// with the records at converged amplitudes of the drivers give E(corr). On 1, 2 and 3
// processes, the blocks against the one-process run.
#include "correlation/amplitudes/cc_open.h"
#include "correlation/densities/cc_density_open.h"
#include "correlation/records/dist_record.h"
#include "correlation/transform/motrans.h"
#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/correlation/open_shell_support.h"
#include "tests/correlation/records_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace molvane {
namespace {

using namespace molvane::testing;
using vec = std::vector<double>;

// One block: the integral (or Fock, or orbital-energy) record it is the derivative of, the
// density record the builders write, its shape and the constant c of dL = c <D, dR>.
struct block {
  std::string integral, density;
  int P, Q, B, R;
  double c;
};

class OpenDensity : public store_test {
protected:
  void SetUp() override {
    store_test::SetUp();
    const int n = water_uhf(5, 4);
    d = {n, 1, 4, 3, n - 5, n - 4};
    capture_stdout([&] { rec = open_records(d); });
    const int oa = d.oa, ob = d.ob, va = d.va, vb = d.vb;
    // The constants: 4 for the mixed-spin oooo, vvoo and vvvv blocks (their densities carry a
    // quarter of the derivative), 1 for every other block.
    blocks = {{"ci.Rooooaa", "dn.oooo_aa", oa, oa, oa, oa, 1},
              {"ci.Roooobb", "dn.oooo_bb", ob, ob, ob, ob, 1},
              {"ci.Rooooab", "dn.oooo_ab", oa, ob, oa, ob, 4},
              {"ci.Rvoooaa", "dn.vooo_aa", va, oa, oa, oa, 1},
              {"ci.Rvooobb", "dn.vooo_bb", vb, ob, ob, ob, 1},
              {"ci.Rvoooba", "dn.vooo_ba", vb, oa, ob, oa, 1},
              {"ci.Rvoooab", "dn.vooo_ab", va, ob, oa, ob, 1},
              {"ci.Rvvooaa", "dn.vvoo_aa", va, va, oa, oa, 1},
              {"ci.Rvvoobb", "dn.vvoo_bb", vb, vb, ob, ob, 1},
              {"ci.Rvvooab", "dn.vvoo_ab", va, vb, oa, ob, 4},
              {"ci.Rvovoaa", "dn.vovo_aa", va, va, oa, oa, 1},
              {"ci.Rvovobb", "dn.vovo_bb", vb, vb, ob, ob, 1},
              {"ci.Rvovoba", "dn.vovo_ba", vb, vb, oa, oa, 1},
              {"ci.Rvovoab", "dn.vovo_ab", va, va, ob, ob, 1},
              {"ci.Rvvvoaa", "dn.vvvo_aa", va, va, va, oa, 1},
              {"ci.Rvvvobb", "dn.vvvo_bb", vb, vb, vb, ob, 1},
              {"ci.Rvvvoba", "dn.vvvo_ba", vb, va, vb, oa, 1},
              {"ci.Rvvvoab", "dn.vvvo_ab", va, vb, va, ob, 1},
              {"ci.Rvvvvaa", "dn.vvvv_aa", va, va, va, va, 1},
              {"ci.Rvvvvbb", "dn.vvvv_bb", vb, vb, vb, vb, 1},
              {"ci.Rvvvvab", "dn.vvvv_ab", va, vb, va, vb, 4},
              {"ci.Fvoa", "dn.vo_a", va, oa, 1, 0, 1},
              {"ci.Fvob", "dn.vo_b", vb, ob, 1, 0, 1},
              {"ci.eoa", "dn.oo_a", oa, oa, 1, 0, 1},
              {"ci.eob", "dn.oo_b", ob, ob, 1, 0, 1},
              {"ci.eva", "dn.vv_a", va, va, 1, 0, 1},
              {"ci.evb", "dn.vv_b", vb, vb, 1, 0, 1}};
    for (const block& b : blocks) density[b.integral] = {b.density, b.P, b.Q, b.B, b.R, 1};
    for (const char* x : {"dn.do_a", "dn.do_b", "dn.dv_a", "dn.dv_b"}) {
      const bool o = x[4] == 'o', a = x[6] == 'a';
      diagonal[x] = {x, o ? (a ? oa : ob) : (a ? va : vb), 1, 1, 0, 1};
    }
    dens = std::make_unique<record_stack>();
    for (const auto* m : {&density, &diagonal})
      for (const auto& [name, r] : *m) dens->add(r.name, r.P, r.Q, r.B, r.R);
  }
  void TearDown() override {
    dens.reset();
    rec.reset();
    store_test::TearDown();
  }

  test_record integral_record(const block& b) const {
    if (b.integral[3] == 'e') return {b.integral, b.P, 1, 1, 0, 1};
    return {b.integral, b.P, b.Q, b.B, b.R, 1};
  }
  test_record amp(const char* name, int P, int Q, int B, int R) const {
    return {name, P, Q, B, R, 1};
  }
  // The amplitude records: T1a, T1b, Taa, Tbb, Tab, Tba, Z1a, Z1b, Zaa, Zbb, Zab, Zba.
  std::vector<test_record> amplitudes() const {
    const int oa = d.oa, ob = d.ob, va = d.va, vb = d.vb;
    return {amp("ci.Tvoa", va, oa, 1, 0),      amp("ci.Tvob", vb, ob, 1, 0),
            amp("ci.Tvvooaa", va, va, oa, oa), amp("ci.Tvvoobb", vb, vb, ob, ob),
            amp("ci.Tvvooab", va, vb, oa, ob), amp("ci.Tvvooba", vb, va, ob, oa),
            amp("ci.Zvoa", va, oa, 1, 0),      amp("ci.Zvob", vb, ob, 1, 0),
            amp("ci.Zvvooaa", va, va, oa, oa), amp("ci.Zvvoobb", vb, vb, ob, ob),
            amp("ci.Zvvooab", va, vb, oa, ob), amp("ci.Zvvooba", vb, va, ob, oa)};
  }
  // Random T and Z (antisymmetric same-spin doubles), singles zero unless `singles`; the ba
  // records hold NaN (every builder must rebuild them).
  void put_amplitudes(unsigned seed, double x, bool singles) {
    const auto a = amplitudes();
    for (int k = 0; k < 12; ++k) {
      const test_record& r = a[k];
      const int kind = k % 6;
      vec v;
      if (kind < 2)
        v = singles ? random_values(std::size_t(r.global_size()), seed + k, x)
                    : vec(std::size_t(r.global_size()), 0.0);
      else if (kind < 4)
        v = antisymmetric_doubles(kind == 2 ? d.oa : d.ob, kind == 2 ? d.va : d.vb, seed + k, x);
      else if (kind == 4)
        v = random_values(std::size_t(r.global_size()), seed + k, x);
      else
        v = vec(std::size_t(r.global_size()), std::nan(""));
      put_record(r, v);
    }
  }

  // Collective: the Lagrangian of `method` at the stored records, the same on every node. CID
  // and CISD: the Rayleigh quotient (<T|FR> + <T|G>) / (1 + <T|T>); CCD and CCSD: (1 - <Z|T>)
  // <T|FR> + <Z|G>.
  double lagrangian(const std::string& method) const {
    const cc_open_names r;
    const int oa = d.oa, ob = d.ob, va = d.va, vb = d.vb;
    if (method == "CID") cid_residual_u(r, oa, ob, va, vb, 1);
    if (method == "CCD") ccd_residual_u(r, oa, ob, va, vb, 1);
    if (method == "CISD") cisd_residual_u(r, oa, ob, va, vb);
    if (method == "CCSD") ccsd_residual_u(r, oa, ob, va, vb, 1);
    const bool singles = method == "CISD" || method == "CCSD";
    std::vector<test_record> g{amp("ci.Gvoa", va, oa, 1, 0), amp("ci.Gvob", vb, ob, 1, 0),
                               amp("ci.Gvvooaa", va, va, oa, oa), amp("ci.Gvvoobb", vb, vb, ob, ob),
                               amp("ci.Gvvooab", va, vb, oa, ob)};
    std::vector<test_record> fr{amp("ci.Fvoa", va, oa, 1, 0), amp("ci.Fvob", vb, ob, 1, 0),
                                amp("ci.Rvvooaa", va, va, oa, oa),
                                amp("ci.Rvvoobb", vb, vb, ob, ob),
                                amp("ci.Rvvooab", va, vb, oa, ob)};
    const auto sum = [&](int x, const std::vector<test_record>& y) {
      const auto a = amplitudes();
      const double w[5] = {1, 1, 0.25, 0.25, 1};
      double s = 0;
      for (int k = singles ? 0 : 2; k < 5; ++k)
        s += w[k] * dot_product(gather_record(a[x + k]), gather_record(y[k]));
      return s;
    };
    const auto a = amplitudes();
    const std::vector<test_record> t(a.begin(), a.begin() + 5);
    const double e = sum(0, fr);
    if (method == "CID" || method == "CISD") return (e + sum(0, g)) / (1 + sum(0, t));
    return (1 - sum(6, t)) * e + sum(6, g);
  }

public:
  open_dims d{};
  std::unique_ptr<record_stack> rec, dens;
  std::vector<block> blocks;
  std::map<std::string, test_record> density, diagonal;
};

// Collective: the builder of `method` into the dn. records (the diagonals for full = 0); the
// vvvv names empty with novvvv.
void build(const OpenDensity& f, const std::string& method, int full = 1, int novvvv = 0,
           int accumulate = 0) {
  const int oa = f.d.oa, ob = f.d.ob, va = f.d.va, vb = f.d.vb;
  const char* oo_a = full ? "dn.oo_a" : "dn.do_a";
  const char* oo_b = full ? "dn.oo_b" : "dn.do_b";
  const char* vv_a = full ? "dn.vv_a" : "dn.dv_a";
  const char* vv_b = full ? "dn.vv_b" : "dn.dv_b";
  const char* v4aa = novvvv ? "" : "dn.vvvv_aa";
  const char* v4bb = novvvv ? "" : "dn.vvvv_bb";
  const char* v4ab = novvvv ? "" : "dn.vvvv_ab";
  const cc_open_names r;
  if (method == "CID")
    cid_density_u(oo_a, oo_b, vv_a, vv_b, "dn.oooo_aa", "dn.oooo_bb", "dn.oooo_ab", "dn.vvoo_aa",
                  "dn.vvoo_bb", "dn.vvoo_ab", "dn.vovo_aa", "dn.vovo_bb", "dn.vovo_ba",
                  "dn.vovo_ab", v4aa, v4bb, v4ab, r.Taa, r.Tbb, r.Tab, r.Tba, oa, ob, va, vb,
                  novvvv);
  if (method == "CISD")
    cisd_density_u(oo_a, oo_b, "dn.vo_a", "dn.vo_b", vv_a, vv_b, "dn.oooo_aa", "dn.oooo_bb",
                   "dn.oooo_ab", "dn.vooo_aa", "dn.vooo_bb", "dn.vooo_ba", "dn.vooo_ab",
                   "dn.vvoo_aa", "dn.vvoo_bb", "dn.vvoo_ab", "dn.vovo_aa", "dn.vovo_bb",
                   "dn.vovo_ba", "dn.vovo_ab", "dn.vvvo_aa", "dn.vvvo_bb", "dn.vvvo_ba",
                   "dn.vvvo_ab", "dn.vvvv_aa", "dn.vvvv_bb", "dn.vvvv_ab", r.T1a, r.T1b, r.Taa,
                   r.Tbb, r.Tab, r.Tba, oa, ob, va, vb);
  if (method == "CCD")
    ccd_density_u(oo_a, oo_b, vv_a, vv_b, "dn.oooo_aa", "dn.oooo_bb", "dn.oooo_ab", "dn.vvoo_aa",
                  "dn.vvoo_bb", "dn.vvoo_ab", "dn.vovo_aa", "dn.vovo_bb", "dn.vovo_ba",
                  "dn.vovo_ab", v4aa, v4bb, v4ab, r.Taa, r.Tbb, r.Tab, r.Tba, r.Zaa, r.Zbb, r.Zab,
                  "ci.Zvvooba", "ci.Avvooaa", "ci.Avvoobb", "ci.Avvooab", "ci.Qooooaa",
                  "ci.Qoooobb", "ci.Qooooab", "ci.Qvovoaaaa", "ci.Qvovobbbb", "ci.Qvovoaabb",
                  "ci.Qvovobbaa", "ci.Qvovoabab", "ci.Qvovobaba", "ci.Qooa", "ci.Qoob", "ci.Qvva",
                  "ci.Qvvb", oa, ob, va, vb, full, novvvv, accumulate);
  if (method == "CCSD")
    ccsd_density_u(
        oo_a, oo_b, vv_a, vv_b, "dn.vo_a", "dn.vo_b", "dn.oooo_aa", "dn.oooo_bb", "dn.oooo_ab",
        "dn.vooo_aa", "dn.vooo_bb", "dn.vooo_ba", "dn.vooo_ab", "dn.vvoo_aa", "dn.vvoo_bb",
        "dn.vvoo_ab", "dn.vovo_aa", "dn.vovo_bb", "dn.vovo_ba", "dn.vovo_ab", "dn.vvvo_aa",
        "dn.vvvo_bb", "dn.vvvo_ba", "dn.vvvo_ab", v4aa, v4bb, v4ab, r.T1a, r.T1b, r.Taa, r.Tbb,
        r.Tab, r.Tba, "ci.Zvoa", "ci.Zvob", r.Zaa, r.Zbb, r.Zab, "ci.Zvvooba", r.Aaa, r.Abb, r.Aab,
        r.Aba, r.Qooooaa, r.Qoooobb, r.Qooooab, "ci.Qooooba", r.Qvoooaa, r.Qvooobb, r.Qvoooab,
        r.Qvoooba, r.Qvovoaaaa, r.Qvovobbbb, r.Qvovoaabb, r.Qvovobbaa, r.Qvovoabab, r.Qvovobaba,
        r.Qooa, r.Qoob, r.Qvoa, r.Qvob, r.Qvva, r.Qvvb, oa, ob, va, vb, full, accumulate);
}

// The records the test's builder calls need beyond the fixture: Z1, Zba; the open-shell work
// records of the fixture go first (the builders' scratch shares their names).
std::unique_ptr<record_stack> multiplier_records(const open_dims& d) {
  auto r = std::make_unique<record_stack>();
  r->add("ci.Zvoa", d.va, d.oa, 1, 0);
  r->add("ci.Zvob", d.vb, d.ob, 1, 0);
  r->add("ci.Zvvooba", d.vb, d.va, d.ob, d.oa);
  return r;
}

const char* const methods_of_test[] = {"CID", "CISD", "CCD", "CCSD"};

bool formed_by(const std::string& method, const block& b) {
  const bool singles = method == "CISD" || method == "CCSD";
  if (singles) return true;
  return b.integral.find("vooo") == std::string::npos &&
         b.integral.find("vvvo") == std::string::npos &&
         b.integral.find("Fvo") == std::string::npos;
}

// Central differences of the Lagrangian at fixed T, Z along perturbations of every integral
// record with its permutational symmetry (the difference of the records of two orbital sets),
// of the Fock blocks and of the orbital energies, against the density block of that shape.
TEST_F(OpenDensity, BlocksAreTheDerivativesOfTheLagrangian) {
  cross_run run("cc_density_open");
  const auto z = multiplier_records(d);
  // The perturbations: the integrals of randomly distorted orbitals minus the stored ones.
  std::map<std::string, vec> stored, step;
  for (const block& b : blocks) stored[b.integral] = gather_record(integral_record(b));
  vec Ca, Cb;
  if (mp_master()) {
    Ca = read_doubles("Ca"), Cb = read_doubles("Cb");
    vec a = Ca, bb = Cb;
    const vec ra = random_values(a.size(), 91, 0.05), rb = random_values(bb.size(), 92, 0.05);
    for (std::size_t k = 0; k < a.size(); ++k) a[k] += ra[k], bb[k] += rb[k];
    write_doubles("Ca", a);
    write_doubles("Cb", bb);
  }
  capture_stdout([&] { motrans_open({}, d.N, d.Nc, d.oa, d.ob, d.va, d.vb, 4); });
  for (const block& b : blocks) {
    const vec moved = gather_record(integral_record(b));
    vec p(moved.size());
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = moved[k] - stored[b.integral][k];
    if (b.integral[3] == 'F' || b.integral[3] == 'e') p = random_values(p.size(), 93 + b.P, 0.3);
    step[b.integral] = p;
    put_record(integral_record(b), stored[b.integral]);
  }
  if (mp_master()) write_doubles("Ca", Ca), write_doubles("Cb", Cb);

  for (const std::string method : methods_of_test) {
    SCOPED_TRACE(method);
    const bool singles = method == "CISD" || method == "CCSD";
    put_amplitudes(40, 0.1, singles);
    std::map<std::string, double> change;
    {
      const auto w = open_work_records(d);
      for (const block& b : blocks) {
        if (!formed_by(method, b)) continue;
        const vec& x = stored[b.integral];
        vec v = x;
        double L[2];
        for (int s = 0; s < 2; ++s) {
          const double sign = s == 0 ? 1.0 : -1.0;
          for (std::size_t k = 0; k < v.size(); ++k) v[k] = x[k] + sign * step[b.integral][k];
          put_record(integral_record(b), v);
          L[s] = lagrangian(method);
        }
        put_record(integral_record(b), x);
        change[b.integral] = (L[0] - L[1]) / 2;
      }
    }
    capture_stdout([&] { build(*this, method); });
    for (const block& b : blocks) {
      if (!formed_by(method, b)) continue;
      vec D = gather_record(density.at(b.integral));
      run.check(method + "_" + b.density, D, 1e-12);
      if (b.integral[3] == 'e') { // the orbital energies: the diagonal of the oo or vv block
        vec diag(b.P);
        for (int k = 0; k < b.P; ++k) diag[k] = D[std::size_t(k) * b.P + k];
        D = diag;
      }
      const double dl = change.at(b.integral), contracted = dot_product(D, step.at(b.integral));
      EXPECT_GT(std::fabs(dl), 1e-6) << b.integral;
      EXPECT_NEAR(dl, b.c * contracted, 1e-8 * std::max(1.0, std::fabs(dl)))
          << b.integral << " ratio " << dl / contracted;
    }
  }
}

// Every density record filled with random junk (the builders must overwrite or add to it).
std::map<std::string, vec> fill_junk(const OpenDensity& f, unsigned seed) {
  std::map<std::string, vec> junk;
  for (const auto* m : {&f.density, &f.diagonal})
    for (const auto& [key, r] : *m) {
      junk[r.name] = random_values(std::size_t(r.global_size()), seed++, 1.0);
      put_record(r, junk[r.name]);
    }
  return junk;
}
std::map<std::string, vec> gather_all(const OpenDensity& f) {
  std::map<std::string, vec> x;
  for (const auto* m : {&f.density, &f.diagonal})
    for (const auto& [key, r] : *m) x[r.name] = gather_record(r);
  return x;
}
// The blocks of one spin-block record kind: the ab transpose of element (i, j, a, b).
double transposed(const vec& ab, int oa, int ob, int va, int vb, int i, int j, int a, int b) {
  // ba element [i][j][a][b] (i < oa, j < ob, a < va, b < vb) = ab [j][i][b][a].
  return ab[((std::size_t(j) * oa + i) * vb + b) * va + a];
  (void)ob;
}

// A diagonal block: the diagonal of the full block plus `added` times what it held.
void expect_diagonal(const vec& got, const vec& full, const vec& held, double added,
                     const std::string& name) {
  const int m = static_cast<int>(got.size());
  for (int i = 0; i < m; ++i)
    EXPECT_NEAR(got[i], full[std::size_t(i) * m + i] + added * held[i], 1e-13)
        << name << " added " << added;
}

// The blocks only CISD (and CCSD) form.
bool singles_block(const std::string& name) {
  return name.find("vooo") != std::string::npos || name.find("vvvo") != std::string::npos ||
         name == "dn.vo_a" || name == "dn.vo_b";
}

TEST_F(OpenDensity, CasesOfTheBuilders) {
  const auto z = multiplier_records(d);
  const int oa = d.oa, ob = d.ob, va = d.va, vb = d.vb;
  const auto a = amplitudes();
  const std::vector<std::string> one{"dn.oo_a", "dn.oo_b", "dn.vv_a", "dn.vv_b"};
  const std::vector<std::string> diag{"dn.do_a", "dn.do_b", "dn.dv_a", "dn.dv_b"};
  const std::vector<std::string> vvvv{"dn.vvvv_aa", "dn.vvvv_bb", "dn.vvvv_ab"};
  const auto is = [](const std::vector<std::string>& l, const std::string& n) {
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  // CID with zero amplitudes: every block zero (w = 1, w0 = 1/2).
  put_amplitudes(1, 0.0, false);
  fill_junk(*this, 100);
  build(*this, "CID");
  for (const auto& [name, x] : gather_all(*this)) {
    if (singles_block(name) || is(diag, name)) continue;
    EXPECT_EQ(max_abs(x), 0.0) << "CID " << name;
  }
  // CCD with Z = 0 and accumulate 0: Dvvoo^x = T^x / 4 (c = 1/4), every other block zero.
  put_amplitudes(2, 0.2, false);
  for (int k = 8; k < 11; ++k) put_record(a[k], vec(std::size_t(a[k].global_size()), 0.0));
  fill_junk(*this, 200);
  build(*this, "CCD");
  {
    const auto x = gather_all(*this);
    for (const auto& [name, v] : x) {
      if (name.find("vvoo") != std::string::npos) {
        const vec t = gather_record(a[2 + (name == "dn.vvoo_bb") + 2 * (name == "dn.vvoo_ab")]);
        for (std::size_t k = 0; k < t.size(); ++k) EXPECT_NEAR(v[k], 0.25 * t[k], 1e-15) << name;
      } else if (!is(diag, name) && !singles_block(name)) {
        EXPECT_EQ(max_abs(v), 0.0) << "CCD Z = 0 " << name;
      }
    }
  }

  // CCD with T, Z: the reference call (full, accumulate 0, vvvv), then the other modes.
  put_amplitudes(3, 0.2, false);
  fill_junk(*this, 300);
  build(*this, "CCD");
  const auto ref = gather_all(*this);
  // Tba and Zba hold the block transposes of Tab and Zab.
  for (const auto& [ba, ab] : {std::pair{5, 4}, std::pair{11, 10}}) {
    const vec t = gather_record(a[ab]), u = gather_record(a[ba]);
    double worst = 0;
    for (int i = 0; i < oa; ++i)
      for (int j = 0; j < ob; ++j)
        for (int x = 0; x < va; ++x)
          for (int y = 0; y < vb; ++y)
            worst = std::max(worst, std::fabs(u[((std::size_t(i) * ob + j) * va + x) * vb + y] -
                                              transposed(t, oa, ob, va, vb, i, j, x, y)));
    EXPECT_EQ(worst, 0.0) << a[ba].name;
  }
  // Same-spin vvoo pair blocks (i, i) and element pairs (a, a) are zero.
  for (const auto& [name, o, v] : {std::tuple{"dn.vvoo_aa", oa, va}, {"dn.vvoo_bb", ob, vb}}) {
    const vec& x = ref.at(name);
    double worst = 0;
    for (int i = 0; i < o; ++i)
      for (int j = 0; j < o; ++j)
        for (int p = 0; p < v; ++p)
          for (int q = 0; q < v; ++q)
            if (i == j || p == q)
              worst = std::max(worst, std::fabs(x[((std::size_t(i) * o + j) * v + p) * v + q]));
    EXPECT_EQ(worst, 0.0) << name;
  }
  // The scratch is gone; the records made before the call are still there.
  for (const char* n : {"ci.Avvooaa", "ci.Qvovoaaaa", "ci.Qooooab", "ci.Qooa", "ci.Qvvb"})
    EXPECT_FALSE(dic_exists(n)) << n;
  EXPECT_TRUE(dic_exists("ci.Zvvooba"));

  // accumulate 1: only the first write of the one-particle blocks changes (adds the junk).
  {
    const auto junk = fill_junk(*this, 400);
    build(*this, "CCD", 1, 0, 1);
    for (const auto& [name, v] : gather_all(*this)) {
      if (is(diag, name)) continue;
      vec want = ref.at(name);
      if (is(one, name))
        for (std::size_t k = 0; k < want.size(); ++k) want[k] += junk.at(name)[k];
      if (singles_block(name)) want = junk.at(name);
      for (std::size_t k = 0; k < want.size(); ++k)
        ASSERT_NEAR(v[k], want[k], 1e-13) << "accumulate " << name << " " << k;
    }
  }
  // full 0: the diagonals of the full blocks (with accumulate: added to the stored vectors);
  // the full matrices are neither read nor written (NaN stays); the two-particle blocks equal.
  for (const int accumulate : {0, 1}) {
    const auto junk = fill_junk(*this, 500 + accumulate);
    for (const std::string& n : one)
      put_record(density.at(n == "dn.oo_a"   ? "ci.eoa"
                            : n == "dn.oo_b" ? "ci.eob"
                            : n == "dn.vv_a" ? "ci.eva"
                                             : "ci.evb"),
                 vec(junk.at(n).size(), std::nan("")));
    build(*this, "CCD", 0, 0, accumulate);
    const auto x = gather_all(*this);
    for (std::size_t k = 0; k < one.size(); ++k) {
      expect_diagonal(x.at(diag[k]), ref.at(one[k]), junk.at(diag[k]), accumulate, diag[k]);
      for (double y : x.at(one[k])) EXPECT_TRUE(std::isnan(y)) << one[k];
    }
    for (const auto& [name, v] : x)
      if (!is(one, name) && !is(diag, name) && !singles_block(name)) {
        EXPECT_EQ(testing::max_difference(v, ref.at(name)), 0.0) << "full 0 " << name;
      }
  }
  // novvvv: the vvvv records keep what they held; every other block as before.
  {
    const auto junk = fill_junk(*this, 600);
    build(*this, "CCD", 1, 1, 0);
    for (const auto& [name, v] : gather_all(*this)) {
      if (is(vvvv, name)) {
        EXPECT_EQ(v, junk.at(name)) << name;
      } else if (!is(diag, name) && !singles_block(name)) {
        EXPECT_EQ(testing::max_difference(v, ref.at(name)), 0.0) << "novvvv " << name;
      }
    }
  }
}

// A record of another spin shape stops the run before anything is written, naming it.
TEST_F(OpenDensity, BuildersRefuseRecordsOfAnotherShape) {
  const auto z = multiplier_records(d);
  put_amplitudes(4, 0.2, true);
  const auto junk = fill_junk(*this, 700);
  const cc_open_names r;
  const int oa = d.oa, ob = d.ob, va = d.va, vb = d.vb;
  // CID with a pair of names swapped: alpha and beta doubles; the vovo ab and ba blocks (the
  // builders name ba before ab); the ab doubles for the ba ones, of the same total size, which
  // only a run on several processes can tell apart (another share on some node).
  struct swap_case {
    rec_name Taa, Tbb, Tab, Tba, vovo_ba, vovo_ab;
    const char* stop;
    bool any_nodes;
  };
  for (const swap_case& c : {swap_case{r.Tbb, r.Taa, r.Tab, r.Tba, "dn.vovo_ba", "dn.vovo_ab",
                                       "density record ci.Tvvoobb holds ", true},
                             swap_case{r.Taa, r.Tbb, r.Tab, r.Tba, "dn.vovo_ab", "dn.vovo_ba",
                                       "density record dn.vovo_", true},
                             swap_case{r.Taa, r.Tbb, r.Tba, r.Tab, "dn.vovo_ba", "dn.vovo_ab",
                                       "density record ci.Tvvooba holds ", false}}) {
    if (!c.any_nodes && mp_nodes() == 1) continue;
    expect_collective_stop(
        [&] {
          cid_density_u("dn.oo_a", "dn.oo_b", "dn.vv_a", "dn.vv_b", "dn.oooo_aa", "dn.oooo_bb",
                        "dn.oooo_ab", "dn.vvoo_aa", "dn.vvoo_bb", "dn.vvoo_ab", "dn.vovo_aa",
                        "dn.vovo_bb", c.vovo_ba, c.vovo_ab, "", "", "", c.Taa, c.Tbb, c.Tab, c.Tba,
                        oa, ob, va, vb, 1);
        },
        c.stop);
  }
  // The CISD vo blocks in the order of the other builders (oo, vv, vo).
  expect_collective_stop(
      [&] {
        cisd_density_u("dn.oo_a", "dn.oo_b", "dn.vv_a", "dn.vv_b", "dn.vo_a", "dn.vo_b",
                       "dn.oooo_aa", "dn.oooo_bb", "dn.oooo_ab", "dn.vooo_aa", "dn.vooo_bb",
                       "dn.vooo_ba", "dn.vooo_ab", "dn.vvoo_aa", "dn.vvoo_bb", "dn.vvoo_ab",
                       "dn.vovo_aa", "dn.vovo_bb", "dn.vovo_ba", "dn.vovo_ab", "dn.vvvo_aa",
                       "dn.vvvo_bb", "dn.vvvo_ba", "dn.vvvo_ab", "dn.vvvv_aa", "dn.vvvv_bb",
                       "dn.vvvv_ab", r.T1a, r.T1b, r.Taa, r.Tbb, r.Tab, r.Tba, oa, ob, va, vb);
      },
      "density record dn.vo_a holds ");
  for (const auto& [name, v] : gather_all(*this)) EXPECT_EQ(v, junk.at(name)) << name;
}

// CCSD: zero multipliers, accumulate (r = 0: the two terms without Z left out; Dvo and the mixed
// vovo blocks overwritten, the rest added, the same-spin vvoo blocks antisymmetrised with what
// they held), the diagonal mode, no vvvv; the report line of its timer.
TEST_F(OpenDensity, CasesOfTheCcsdBuilder) {
  const auto z = multiplier_records(d);
  const auto a = amplitudes();
  const std::vector<std::string> one{"dn.oo_a", "dn.oo_b", "dn.vv_a", "dn.vv_b"};
  const std::vector<std::string> diag{"dn.do_a", "dn.do_b", "dn.dv_a", "dn.dv_b"};
  const auto is = [](const std::vector<std::string>& l, const std::string& n) {
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  const auto run = [&](int full, int novvvv, int accumulate) {
    return node0_output([&] { build(*this, "CCSD", full, novvvv, accumulate); });
  };
  // Z1 = Z = 0: Dvo = T1, Dvvoo^x = T^x / 4, nothing else.
  put_amplitudes(5, 0.2, true);
  for (int k = 6; k < 11; ++k) put_record(a[k], vec(std::size_t(a[k].global_size()), 0.0));
  fill_junk(*this, 800);
  const std::string out = run(1, 0, 0);
  if (mp_master()) {
    EXPECT_NE(out.find("CCSD D.M."), std::string::npos) << out;
  }
  for (const auto& [name, v] : gather_all(*this)) {
    if (is(diag, name)) continue;
    const int k = name == "dn.vo_a"      ? 0
                  : name == "dn.vo_b"    ? 1
                  : name == "dn.vvoo_aa" ? 2
                  : name == "dn.vvoo_bb" ? 3
                  : name == "dn.vvoo_ab" ? 4
                                         : -1;
    if (k < 0) {
      EXPECT_EQ(max_abs(v), 0.0) << "CCSD Z = 0 " << name;
      continue;
    }
    const vec t = gather_record(a[k]);
    const double f = k < 2 ? 1.0 : 0.25;
    for (std::size_t e = 0; e < t.size(); ++e) EXPECT_NEAR(v[e], f * t[e], 1e-15) << name;
  }

  put_amplitudes(6, 0.2, true);
  fill_junk(*this, 900);
  run(1, 0, 0);
  const auto ref = gather_all(*this);
  // accumulate 1.
  {
    const auto junk = fill_junk(*this, 1000);
    run(1, 0, 1);
    const open_dims& n = d;
    for (const auto& [name, v] : gather_all(*this)) {
      if (is(diag, name)) continue;
      vec want = ref.at(name);
      const bool same_vvoo = name == "dn.vvoo_aa" || name == "dn.vvoo_bb";
      if (name == "dn.vo_a" || name == "dn.vo_b") { // r = 0: without T1
        const vec t = gather_record(a[name == "dn.vo_a" ? 0 : 1]);
        for (std::size_t e = 0; e < want.size(); ++e) want[e] -= t[e];
      } else if (name == "dn.vvoo_ab" || same_vvoo) { // r = 0: without T / 4
        const int k = name == "dn.vvoo_aa" ? 2 : name == "dn.vvoo_bb" ? 3 : 4;
        const vec t = gather_record(a[k]);
        vec j = junk.at(name);
        if (same_vvoo) { // the antisymmetrised junk
          const int o = k == 2 ? n.oa : n.ob, w = k == 2 ? n.va : n.vb;
          const auto at = [&](int i, int jj, int p, int q) {
            return ((std::size_t(i) * o + jj) * w + p) * w + q;
          };
          const vec x = j;
          for (int i = 0; i < o; ++i)
            for (int jj = 0; jj < o; ++jj)
              for (int p = 0; p < w; ++p)
                for (int q = 0; q < w; ++q)
                  j[at(i, jj, p, q)] = 0.25 * (x[at(i, jj, p, q)] - x[at(jj, i, p, q)] -
                                               x[at(i, jj, q, p)] + x[at(jj, i, q, p)]);
        }
        for (std::size_t e = 0; e < want.size(); ++e) want[e] += j[e] - 0.25 * t[e];
      } else if (is(one, name)) { // symmetrised
        const int m = static_cast<int>(std::lround(std::sqrt(double(want.size()))));
        const vec& j = junk.at(name);
        for (int p = 0; p < m; ++p)
          for (int q = 0; q < m; ++q)
            want[std::size_t(p) * m + q] +=
                0.5 * (j[std::size_t(p) * m + q] + j[std::size_t(q) * m + p]);
      } else if (name != "dn.vovo_ab" && name != "dn.vovo_ba") {
        for (std::size_t e = 0; e < want.size(); ++e) want[e] += junk.at(name)[e];
      }
      for (std::size_t e = 0; e < want.size(); ++e)
        ASSERT_NEAR(v[e], want[e], 1e-12) << "CCSD accumulate " << name << " " << e;
    }
  }
  // full 0: the diagonals of the full blocks; the two-particle blocks unchanged. No vvvv: the
  // vvvv records keep what they held.
  {
    const auto junk = fill_junk(*this, 1100);
    run(0, 1, 0);
    const auto x = gather_all(*this);
    for (std::size_t k = 0; k < one.size(); ++k) {
      expect_diagonal(x.at(diag[k]), ref.at(one[k]), junk.at(diag[k]), 0.0, diag[k]);
      EXPECT_EQ(x.at(one[k]), junk.at(one[k])) << one[k];
    }
    for (const auto& [name, v] : x) {
      if (is(one, name) || is(diag, name)) continue;
      if (name.find("vvvv") != std::string::npos)
        EXPECT_EQ(v, junk.at(name)) << name;
      else
        EXPECT_LT(testing::max_difference(v, ref.at(name)), 1e-14) << "CCSD full 0 " << name;
    }
  }
}

// At converged amplitudes of the open-shell drivers (random multipliers for CCD and CCSD) the
// Lagrangian is the correlation energy, and every block enters it linearly: the density blocks
// contracted with the integral records, the Fock blocks and the orbital energies (with the
// constants of the blocks) give the drivers' E(corr).
TEST_F(OpenDensity, DensityContractsToTheCorrelationEnergy) {
  const auto z = multiplier_records(d);
  const auto a = amplitudes();
  cc_open_counts c;
  c.N = d.N, c.Nc = d.Nc, c.Noa = d.oa, c.Nob = d.ob, c.Nva = d.va, c.Nvb = d.vb;
  c.n = 100, c.tau = 1e-12;
  std::map<std::string, vec> integral;
  for (const block& b : blocks) integral[b.integral] = gather_record(integral_record(b));
  for (const std::string method : methods_of_test) {
    SCOPED_TRACE(method);
    put_amplitudes(50, 0.1, true);
    cc_iteration_result out;
    double E = 0;
    const cc_open_names r;
    capture_stdout([&] {
      out = method == "CID"    ? cid_solve_u(r, c, 0.0, &E)
            : method == "CISD" ? cisd_solve_u(r, c, 0.0, &E)
            : method == "CCD"  ? ccd_solve_u(r, c, 0.0, &E)
                               : ccsd_solve_u(r, c, 0.0, &E);
    });
    ASSERT_TRUE(out.converged);
    capture_stdout([&] { build(*this, method); });
    double contracted = 0;
    for (const block& b : blocks) {
      if (!formed_by(method, b)) continue;
      vec D = gather_record(density.at(b.integral));
      if (b.integral[3] == 'e') {
        vec diag(b.P);
        for (int k = 0; k < b.P; ++k) diag[k] = D[std::size_t(k) * b.P + k];
        D = diag;
      }
      contracted += b.c * dot_product(D, integral.at(b.integral));
    }
    if (mp_master()) {
      EXPECT_LT(out.E, -1e-3);
      EXPECT_NEAR(contracted, out.E, 1e-10);
    }
  }
}

} // namespace
} // namespace molvane
