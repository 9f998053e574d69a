/*
 * Evaluates one molecule at given parameters and differentiates its energy, gradient, dipole and
 * polarisability by groups of parameters with central differences. The shifts are made in the
 * caller's own element records, so nothing else may read those while derivatives run. The first
 * evaluation stores its orbitals for the shifted ones to resume from where the model allows it,
 * and the saved values go back before the next group moves.
 */
#include "semiempirical/nddo/nddo_fit.h"

#include "semiempirical/nddo/nddo_atoms.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Energy, nine moments, nine polarisability values, then the gradient.
constexpr int block_head = 19;

void evaluate_block(const nddo_system& sys, const nddo_element_record* data,
                    const nddo_start& start, double* block) {
  const double field[3] = {0, 0, 0};
  nddo_calculate(sys, data, field, block, block + 1, block + block_head, start, false, block + 10);
}

void move_group(const nddo_fit_parameters& p, int group, double step) {
  for (std::size_t k = 0; k < p.refs.size(); ++k)
    if (p.group[k] == group) *p.refs[k] += step;
}

// Puts the values back exactly: the nodes that evaluate different molecules must keep equal
// parameters, which x + h - 2h + h does not guarantee.
void restore(const nddo_fit_parameters& p, const std::vector<double>& saved) {
  for (std::size_t k = 0; k < p.refs.size(); ++k) *p.refs[k] = saved[k];
}

} // namespace

std::vector<char> nddo_fit_active_groups(const nddo_system& sys, const nddo_fit_parameters& p) {
  std::vector<char> active(p.groups, 0);
  const char* base = reinterpret_cast<const char*>(p.data);
  for (std::size_t k = 0; k < p.refs.size(); ++k) {
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(p.refs[k]) - base);
    // Integer division turns the byte offset into the record index, which is Z: with 1064-byte
    // records, offset 6400 gives 6. The addresses must lie inside the records of p.data; nothing
    // here checks it.
    const int z = static_cast<int>(offset / sizeof(nddo_element_record));
    if (std::find(sys.z, sys.z + sys.atoms, z) != sys.z + sys.atoms) active[p.group[k]] = 1;
  }
  return active;
}

double nddo_fit_cost(const nddo_system& sys, const nddo_fit_parameters& p) {
  const nddo_atom_table_record table = nddo_atom_table(p.data, sys.z, sys.atoms);
  const double nf = table.nf, nff = table.nff;
  const int model = table.element[0]->model[1];
  const double c = model == 4   ? 0.125 * nf * nf * nf * nf
                   : model == 3 ? 0.5 * nf * nf * nff
                                : nff * nff;
  const std::vector<char> active = nddo_fit_active_groups(sys, p);
  // A derivative pass makes 2a + 1 evaluations, in proportion to a + 1/2. For model 4 with nf = 10
  // and two active groups, c = 1250 and the cost is 3125.
  return c * (static_cast<double>(std::count(active.begin(), active.end(), 1)) + 0.5);
}

nddo_status nddo_fit_derivatives(const nddo_system& sys, const nddo_fit_parameters& p,
                                 const nddo_start& start, double* energy, double* result,
                                 double* dE, double* dR, bool print) {
  const int N = sys.atoms, n3 = 3 * N, G = p.groups;
  const int nf = nddo_atom_table(p.data, sys.z, sys.atoms).nf;
  std::vector<double> orbitals(i64{nf} * nf), moments(9);
  nddo_start first = start;
  first.keep = orbitals.data();
  const double field[3] = {0, 0, 0};
  const nddo_status status = nddo_calculate(sys, p.data, field, energy, moments.data(), result,
                                            first, print, result + n3 + 3);
  std::copy(moments.begin(), moments.begin() + 3, result + n3);
  if (!dE) return status;

  // Copied from start rather than first, so the keep pointer set above is not carried over into
  // the shifted runs.
  nddo_start again = start;
  // The models that keep no orbitals start from their own guess every time.
  if (status.model >= 1 && status.model <= 4) again.resume = orbitals.data();
  const std::vector<char> active = nddo_fit_active_groups(sys, p);
  std::vector<double> plus(block_head + n3), minus(block_head + n3), values(p.refs.size());
  for (std::size_t k = 0; k < p.refs.size(); ++k) values[k] = *p.refs[k];
  for (int i = 0; i < G; ++i) {
    if (!active[i]) continue;
    move_group(p, i, 1e-4);
    evaluate_block(sys, p.data, again, plus.data());
    move_group(p, i, -2e-4);
    evaluate_block(sys, p.data, again, minus.data());
    restore(p, values);
    // 5000 is 1 / (2 * 1e-4), the inverse distance between the two shifted points.
    auto d = [&](int k) { return (plus[k] - minus[k]) * 5000; };
    dE[i] = d(0);
    for (int c = 0; c < n3; ++c) dR[i64{c} * G + i] = d(block_head + c);
    // With N = 2 and G = 5, the dipole's x component is result element 6, so its derivative by
    // group 3 lands at 6 * 5 + 3 = 33.
    for (int c = 0; c < 3; ++c) dR[i64{n3 + c} * G + i] = d(1 + c);
    for (int c = 0; c < 9; ++c) dR[i64{n3 + 3 + c} * G + i] = d(10 + c);
  }
  return status;
}

} // namespace molvane
