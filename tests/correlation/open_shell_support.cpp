/*
 * Prepares the store for open-shell tests in stages. water_uhf resets it and leaves the converged
 * orbitals and integrals; open_records then creates the method's records and runs the integral
 * transformation, and open_work_records adds the records that the drivers would otherwise make
 * themselves. Both return a stack that owns its records, so the caller must keep it alive while
 * they are in use.
 */
#include "tests/correlation/open_shell_support.h"

#include "correlation/amplitudes/cc_open.h"
#include "correlation/amplitudes/corr_front_open.h"
#include "correlation/transform/motrans.h"
#include "scf/scf_hf.h"
#include "tests/correlation/records_test_support.h"
#include "tests/correlation/scf_test_support.h"
#include "tests/integrals/eri_store_test_support.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace molvane::testing {

int water_uhf(int na, int nb) {
  reset_store();
  const eri_store_test::system sys =
      eri_store_test::make_system(eri_store_test::water_z, eri_store_test::water_xyz,
                                  eri_store_test::library_basis("sto-3g.in", false));
  const int n = sys.n();
  scf_energy_terms energy;
  hf_start_records(n, energy);
  scf_hf_settings set;
  // restrict = 0 lets the alpha and beta orbitals differ, so na and nb need not be equal.
  set.n = n, set.na = na, set.nb = nb, set.restrict = 0;
  set.iterations = 100, set.convergence = 1e-10, set.threshold = 1e-14;
  int converged = 0;
  capture_stdout([&] { converged = scf_hf_stored({}, set, energy); });
  EXPECT_EQ(converged, 1);
  return n;
}

std::unique_ptr<record_stack> open_records(const open_dims& d) {
  auto rec = std::make_unique<record_stack>();
  const corr_open_counts c{d.N, d.Nc, d.oa, d.ob, d.va, d.vb};
  corr_open_records(*rec, c, "CCSD", false);
  motrans_open({}, d.N, d.Nc, d.oa, d.ob, d.va, d.vb, 4);
  const int oa = d.oa, ob = d.ob, va = d.va, vb = d.vb, N = d.N;
  const cc_open_names r;
  rec->add(r.Zaa, va, va, oa, oa);
  rec->add(r.Zbb, vb, vb, ob, ob);
  rec->add(r.Zab, va, vb, oa, ob);
  // Each triple names the aa, bb and ab blocks of one quantity; all N functions stand in place of
  // the virtual extents because these are the AO ladder records.
  for (auto [aa, bb, ab] : {std::array<std::string_view, 3>{r.Tnnaa, r.Tnnbb, r.Tnnab},
                            std::array<std::string_view, 3>{r.Gnnaa, r.Gnnbb, r.Gnnab},
                            std::array<std::string_view, 3>{r.Znnaa, r.Znnbb, r.Znnab}}) {
    rec->add(aa, N, N, oa, oa);
    rec->add(bb, N, N, ob, ob);
    rec->add(ab, N, N, oa, ob);
  }
  return rec;
}

std::unique_ptr<record_stack> open_work_records(const open_dims& d) {
  auto rec = std::make_unique<record_stack>();
  const int oa = d.oa, ob = d.ob, va = d.va, vb = d.vb;
  const cc_open_names r;
  for (auto [aa, bb, ab] : {std::array<std::string_view, 3>{r.Gaa, r.Gbb, r.Gab},
                            std::array<std::string_view, 3>{r.Aaa, r.Abb, r.Aab}}) {
    rec->add(aa, va, va, oa, oa);
    rec->add(bb, vb, vb, ob, ob);
    rec->add(ab, va, vb, oa, ob);
  }
  // A is kept in ba order as well, while G has only the ab block.
  rec->add(r.Aba, vb, va, ob, oa);
  rec->add(r.G1a, va, oa, 1, 0);
  rec->add(r.G1b, vb, ob, 1, 0);
  rec->add(r.Qooooaa, oa, oa, oa, oa);
  rec->add(r.Qoooobb, ob, ob, ob, ob);
  rec->add(r.Qooooab, oa, ob, oa, ob);
  rec->add(r.Qvoooaa, va, oa, oa, oa);
  rec->add(r.Qvooobb, vb, ob, ob, ob);
  rec->add(r.Qvoooab, va, ob, oa, ob);
  rec->add(r.Qvoooba, vb, oa, ob, oa);
  // Of the four spin letters the first and third belong to the virtual indices, the second and
  // fourth to the occupied ones: abab therefore has the extents va, va, ob, ob.
  rec->add(r.Qvovoaaaa, va, va, oa, oa);
  rec->add(r.Qvovobbbb, vb, vb, ob, ob);
  rec->add(r.Qvovoaabb, va, vb, oa, ob);
  rec->add(r.Qvovobbaa, vb, va, ob, oa);
  rec->add(r.Qvovoabab, va, va, ob, ob);
  rec->add(r.Qvovobaba, vb, vb, oa, oa);
  rec->add(r.Qooa, oa, oa, 1, 0);
  rec->add(r.Qoob, ob, ob, 1, 0);
  rec->add(r.Qvva, va, va, 1, 0);
  rec->add(r.Qvvb, vb, vb, 1, 0);
  rec->add(r.Qvoa, va, oa, 1, 0);
  rec->add(r.Qvob, vb, ob, 1, 0);
  return rec;
}

// Draws a full random block but uses only its elements with a < b and i < j; each also sets its
// three sign partners, and elements with a = b or i = j stay zero.
std::vector<double> antisymmetric_doubles(int o, int v, unsigned seed, double x) {
  const std::vector<double> r = random_values(std::size_t(o) * o * v * v, seed, x);
  std::vector<double> t(r.size(), 0.0);
  // With o = 2 and v = 3, element a = 0, b = 1, i = 0, j = 1 lies at ((1 * 2 + 0) * 3 + 1) * 3 + 0
  // = 21.
  const auto at = [&](int a, int b, int i, int j) {
    return ((std::size_t(j) * o + i) * v + b) * v + a;
  };
  for (int j = 0; j < o; ++j)
    for (int i = 0; i < j; ++i)
      for (int b = 0; b < v; ++b)
        for (int a = 0; a < b; ++a) {
          const double y = r[at(a, b, i, j)];
          t[at(a, b, i, j)] = y, t[at(b, a, i, j)] = -y;
          t[at(a, b, j, i)] = -y, t[at(b, a, j, i)] = y;
        }
  return t;
}

} // namespace molvane::testing
