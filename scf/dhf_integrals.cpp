#include "scf/dhf_integrals.h"

#include "integrals/one_electron/int1e_dirac.h"
#include "integrals/one_electron/nuclear.h"
#include "integrals/one_electron/nuclear_attraction.h"
#include "integrals/two_electron/eri_grad_stored.h"
#include "integrals/two_electron/eri_record.h"
#include "integrals/two_electron/eri_writers.h"
#include "linalg/storage.h"
#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <cstdio>
#include <span>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

constexpr const char* timer_one = "One-Electron Integrals";
constexpr const char* timer_estimates = "integral estimates";
constexpr const char* timer_two = "Two-Electron Integrals";
constexpr const char* timer_one_gradient = "One-Electron Gradient";
constexpr const char* timer_two_gradient = "Two-Electron Gradient";

} // namespace

double dhf_one_electron_integrals(const molecule& mol, const basis_record& basis, cdouble* S,
                                  cdouble* T, cdouble* H, double threshold) {
  const bool master = mp_master();
  timer(timer_one, '0');
  if (master) std::printf("\n S,T,V Integrals:\n");
  const double enuc = nuc_repulsion(nullptr, nullptr, mol.xyz, mol.charge, mol.atoms);
  const int n = 2 * basis.nbasis;
  const i64 p = packed_size(n);
  mem_array<cdouble> work(master ? p : 0);
  int1e_dirac_terms(basis, work.data(), threshold);
  if (master) vec_copy_complex(S, work.data(), p);
  int1e_dirac_terms_b(basis, work.data(), threshold);
  if (master) vec_copy_complex(T, work.data(), p);
  int1e_nuclear_attraction_4c(mol, basis, work.data(), threshold);
  if (master) vec_copy_complex(H, work.data(), p);
  timer(timer_one, 'r');
  return enuc;
}

void dhf_two_electron_integrals(const basis_record& basis, std::string_view estimate_record,
                                std::string_view integral_record, double threshold) {
  eri_record_check_shells(integral_record, basis.shells);
  const int nodes = mp_nodes();
  eri_counts counts(nodes);
  const std::vector<std::int32_t> groups = eri_shell_groups(basis);
  eri_plan plan(static_cast<int>(groups.size()) - 1);

  timer(timer_estimates, '0');
  timer(timer_estimates, '-');
  mem_array<double> Q(i64{basis.shells} * (basis.shells + 1) / 2);
  const std::span<double> q{Q.data(), static_cast<std::size_t>(Q.size())};
  eri_pair_estimates(basis, q, threshold);
  mp(Q.data(), Q.size(), mp_double, 0, 'b');
  const std::span<const std::int32_t> first{basis.shell_first_block,
                                            static_cast<std::size_t>(basis.shells) + 1};
  eri_quartet_plan(q, first, groups, 1, threshold, plan, counts);
  const double tau_p = eri_pair_threshold(threshold, eri_estimates_largest(q));
  if (mp_master() && !estimate_record.empty())
    dic_write(estimate_record, 0, Q.data(), 8 * Q.size());
  timer(timer_estimates, '+');
  timer(timer_estimates, 'r');

  dic_check_room(integral_record,
                 eri_record_bytes(eri_record_kind::four_component, basis.shells,
                                  counts.blocks[mp_node()], counts.values[mp_node()]),
                 "the stored four-component two-electron integrals", "a fitting basis (basis2)");
  timer(timer_two, '0');
  eri_store_4c(integral_record, basis, plan, counts, threshold, tau_p);
  eri_print_counts(counts);
  if (mp_master() && counts.values[nodes] > 0) {
    const double n = 2.0 * basis.nbasis, P = 0.5 * n * (n + 1);
    std::printf(" sparsity=%3.1lf\n",
                0.5 * P * (P + 1) / static_cast<double>(counts.values[nodes]));
  }
  timer(timer_two, 'r');
}

void dhf_one_electron_gradient(const molecule& mol, const basis_record& basis, const cdouble* D,
                               const cdouble* W, double* gradient, double threshold) {
  timer(timer_one_gradient, '0');
  nuc_repulsion(gradient, nullptr, mol.xyz, mol.charge, mol.atoms);
  int1e_dirac_gradient(basis, W, gradient, threshold);
  int1e_dirac_gradient_b(basis, D, gradient, threshold);
  int1e_nuclear_attraction_gradient_4c(mol, basis, D, gradient, threshold);
  timer(timer_one_gradient, 'r');
}

void dhf_two_electron_gradient(const basis_record& basis, std::string_view density_record,
                               double* gradient, double threshold) {
  timer(timer_two_gradient, '0');
  eri_grad_4c(density_record, basis, gradient, threshold);
  timer(timer_two_gradient, 'r');
}

} // namespace molvane
