/*
 * Carries a truncated determinant CI from the theory keyword to the stored energy and density. The
 * steps hand data on through named records, so the order of the calls is the data flow: the core
 * potential becomes a dressed one-electron operator, this and the integrals are transformed to the
 * active orbitals, the solver turns them into energies and densities, and the densities return to
 * basis functions. Node 0 does the elementwise arithmetic on records, while every process enters
 * the transformations and the solver.
 */
#include "correlation/ci/corr_front_ci.h"

#include "chem/records.h"
#include "correlation/amplitudes/record_stack.h"
#include "correlation/detci/detci_layout.h"
#include "correlation/detci/detci_solve.h"
#include "correlation/dispatch/corr_orbitals.h"
#include "correlation/dispatch/corr_settings.h"
#include "correlation/records/rec_print.h"
#include "correlation/transform/motrans_density.h"
#include "correlation/transform/motrans_kernels.h"
#include "integrals/two_electron/sint_fock.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/scf_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace molvane {

int corr_ci_level(std::string_view keyword) {
  // Parsing starts behind the three characters of the prefix; a shorter keyword yields 0. For "CI(
  // -2)" k passes the blank at 3, takes the sign at 4 and the digit at 5, which gives -2.
  std::size_t k = 3;
  while (k < keyword.size() && (keyword[k] == ' ' || keyword[k] == '\t')) ++k;
  int sign = 1;
  if (k < keyword.size() && (keyword[k] == '+' || keyword[k] == '-'))
    sign = keyword[k++] == '-' ? -1 : 1;
  long long n = 0;
  // The clamp at 2^30 follows each digit, so n * 10 + 9 stays far inside 64 bits however many
  // digits come, and the signed result fits an int.
  for (; k < keyword.size() && keyword[k] >= '0' && keyword[k] <= '9'; ++k)
    n = std::min<long long>(n * 10 + (keyword[k] - '0'), 1LL << 30);
  return static_cast<int>(sign * n);
}

void corr_front_ci(std::string_view keyword) {
  using i64 = std::int64_t;
  corr_settings s = corr_read_settings();
  corr_classify(s);
  const int n = corr_ci_level(keyword);
  // With N = 13, Nc = 1 and na = 5 there are No = 4 active occupied orbitals among M = 12. No
  // stands for both spins in the calls below, so the reference must be closed shell.
  const int N = s.nbasis, Nc = s.ncore, No = s.na - Nc, M = N - Nc, NE = s.ne, IE = s.ie;
  const std::string_view V = rec::vnnnn.name, H = rec::corr::h.name, C = "Ca";
  const detci_layout lay = count_strings_by_level(No, No, M, n);
  const int PN = static_cast<int>(packed_size(N)), PM = static_cast<int>(packed_size(M));
  const int PPM = static_cast<int>(packed_size(PM));

  // The vector record is sized in one count of doubles per state (detci_solve refuses the same).
  if (lay.nk >= (i64{1} << 31))
    mp_fatal_collective("\n theory " + std::string(keyword) + ": " + std::to_string(lay.nk) +
                        " determinants, more than the CI vectors can hold (2^31 - 1)\n");
  std::vector<double> weights(static_cast<std::size_t>(NE), 0.0), E(static_cast<std::size_t>(NE));
  weights[static_cast<std::size_t>(IE)] = 1.0;
  if (mp_master()) {
    std::printf("\n CI: Nc=%d No=%d Nv=%d K=%d NT=%lld MT=%lld NE=%d IE=%d\n", Nc, No, M - No, n,
                static_cast<long long>(lay.nk), static_cast<long long>(lay.mt), NE, IE);
    std::fflush(stdout);
  }
  // rec owns the work records and releases them on return; the density, "Energy" and "Ec" are
  // stored outside it and remain.
  record_stack rec;
  rec.add("ci_H", PM, 1, 0, 0);
  rec.add("ci_R", PPM, 1, 0, 0);
  for (const char* name : {"ci_Da", "ci_Db", "ci_D"}) rec.add(name, PM, 1, 0, 0);
  rec.add("ci_P", PPM, 1, 0, 0);
  for (const char* name : {"ci_DaI", "ci_DbI", "ci_DI"}) rec.add(name, PM, 1, 0, 0, NE);
  rec.add("ci_PI", PPM, 1, 0, 0, NE);
  // The narrowing to int is exact because counts from 2^31 on were stopped above.
  rec.add("ci_TI", static_cast<int>(lay.nk), 1, 0, 0, NE);
  rec.add("ci_Yno", N, N, 0, 0);
  rec.add("ci_D0nn", PN, 1, 0, 0);
  rec.add("ci_Fnn", PN, 1, 0, 0);
  rec.add("ci_Hno", N, M, 0, 0);
  rec.add("ci_Hoo", M, M, 0, 0);
  rec.add("ci_Rnnno", N, -1, N, M);
  rec.add("ci_Rnnoo", N, N, M, M);
  rec.add("ci_Rnooo", N, M, M, M);
  rec.add("ci_Roooo", M, M, M, M);

  // The frozen core: its density, the core-dressed operator and the core energy.
  scf_density("ci_D0nn", {}, C, N, Nc);
  sint_jk_separate("ci_Fnn", "ci_Fnn", "ci_D0nn", V, N);
  double eg = 0, eh = 0, e0 = 0;
  // Both traces are taken while ci_Fnn still holds the two-electron part alone; after H is added
  // below, eg would count one-electron energy as well.
  packed_expectation_values("ci_D0nn", "ci_Fnn", std::span<double>(&eg, 1), 0, 1, N);
  packed_expectation_values("ci_D0nn", H, std::span<double>(&eh, 1), 0, 1, N);
  if (mp_master()) {
    mem_array<double> f(i64{PN} + 1), h(i64{PN} + 1);
    dic_read("ci_Fnn", 0, f.data(), i64{PN} * 8);
    dic_read(H, 0, h.data(), i64{PN} * 8);
    for (i64 e = 0; e < PN; ++e) f[e] += h[e];
    dic_write("ci_Fnn", 0, f.data(), i64{PN} * 8);
    // The reference energy is the nuclear repulsion plus its electronic parts.
    const double nuclear = dic_get(rec::escf) - dic_get(rec::e_t) - dic_get(rec::e_v) -
                           dic_get(rec::e_j) - dic_get(rec::e_x);
    // D0 is the density of one spin, so eh enters twice. The other processes keep e0 = 0.
    e0 = eh + (eh + nuclear) + eg;
    std::printf(" E0=%15.10lf\n", e0);
    std::fflush(stdout);
  }

  // The active integrals.
  motrans_fock_half("ci_Hno", "ci_Fnn", C, N, Nc, M);
  motrans_mo_block("ci_Hoo", "ci_Hno", C, N, Nc, M, M);
  const motrans_active_names t{V, C};
  motrans_active(t, "ci_R", N, Nc, M);
  // The solver gets a packed copy because ci_Hoo is overwritten with the state's density after the
  // solve.
  motrans_pack_square("ci_H", "ci_Hoo", M);

  detci_records r;
  r.h = "ci_H", r.v = "ci_R", r.vectors = "ci_TI";
  r.da = "ci_DaI", r.db = "ci_DbI", r.d = "ci_DI", r.p = "ci_PI";
  r.weighted_da = "ci_Da", r.weighted_db = "ci_Db", r.weighted_d = "ci_D", r.weighted_p = "ci_P";
  detci_solve(r, e0, E, weights, detci_space{No, No, M, n}, NE, false, s.conv[1], true);

  // The density of state IE back to the AO basis, the core included, and the Lagrangian.
  motrans_unpack_square("ci_Hoo", "ci_D", M);
  if (mp_master()) {
    mem_array<double> y(i64{N} * N + 1);
    // Two later calls contribute to ci_Yno, so it has to start from zero.
    std::fill_n(y.data(), i64{N} * N, 0.0);
    dic_write("ci_Yno", 0, y.data(), i64{N} * N * 8);
  }
  motrans_fock_density_half("ci_Yno", "ci_Hno", "ci_Hoo", 2.0, N, Nc, M);
  const std::string_view Dao = rec::d.name;
  // The factor 0.0 discards the reference density held in this record, so the core part must be
  // added after this call, not before.
  motrans_density_to_ao(Dao, C, "ci_Hoo", 1.0, 0.0, N, Nc, M);
  if (mp_master() && Nc > 0) {
    mem_array<double> d(i64{PN} + 1), d0(i64{PN} + 1);
    dic_read(Dao, 0, d.data(), i64{PN} * 8);
    dic_read("ci_D0nn", 0, d0.data(), i64{PN} * 8);
    for (i64 e = 0; e < PN; ++e) d[e] += 2 * d0[e];
    dic_write(Dao, 0, d.data(), i64{PN} * 8);
  }
  motrans_density_active(t, "ci_P", "ci_Yno", N, Nc, M);
  rec_print_blocks("ci_Yno", N, 1, N, 1);

  if (mp_master()) {
    dic_put(rec::energy, E[static_cast<std::size_t>(IE)]);
    dic_put(rec::e_c, E[static_cast<std::size_t>(IE)] - dic_get(rec::escf));
  }
}

} // namespace molvane
