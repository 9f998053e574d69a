/*
 * Reads input structures from the run's records, settles the list of internal coordinates and
 * forms differences of their values over it. The list ends in a zeroed record, and ic_count gets
 * only a pointer, so a list passed to the table or difference function must keep that terminator.
 */
#include "geometry/paths/two_structures.h"

#include "chem/records.h"
#include "coordinates/ic_generate.h"
#include "coordinates/ic_list.h"
#include "runtime/dic.h"
#include "runtime/fatal.h"

#include <cstdint>
#include <span>

namespace molvane {

void path_input_structure(double* x, int index, int nx, const char* task) {
  const int count = dic_get(rec::path_nguess);
  if (index >= count)
    mp_fatal(" %s needs %d input structures ($molecule groups), %d given\n", task, index + 1,
             count);
  // The offset counts doubles: with 3 atoms nx is 9, and structure 1 starts at element 9.
  dic_read_at(rec::path_xguess, static_cast<std::int64_t>(index) * nx, std::span<double>(x, nx));
}

std::vector<ic_record> path_pair_coordinates(const double* x1, const double* x2, const int* z,
                                             int atoms, int max_k) {
  const int nk = dic_get(rec::opt_nk);
  std::vector<ic_record> list;
  if (nk > 0) {
    list.resize(static_cast<std::size_t>(nk) + 1);
    // Only nk records are read; the terminator is appended separately.
    dic_read_at(rec::opt_k, 0, std::span<ic_record>(list.data(), nk));
    list[nk] = ic_record{};
    return list;
  }
  list.assign(static_cast<std::size_t>(max_k) + 1, ic_record{});
  const int count = ic_build_coordinates_pair(list.data(), x1, x2, z, atoms, max_k);
  list.resize(static_cast<std::size_t>(count) + 1);
  list[count] = ic_record{};
  dic_put_array(rec::opt_k, std::span<const ic_record>(list));
  return list;
}

void path_print_coordinates(const std::vector<ic_record>& list,
                            std::initializer_list<ic_column> columns) {
  print_internal_coordinates(ic_count(list.data()),
                             reinterpret_cast<const std::int32_t*>(list.data()),
                             std::span<const ic_column>(columns.begin(), columns.size()));
}

void path_difference(const std::vector<ic_record>& list, const double* b, const double* a,
                     double* d) {
  const int nq = ic_count(list.data());
  // A small turn across pi gives a large raw difference: 3.1 - (-3.1) = 6.2, which wrapping turns
  // into about -0.083.
  for (int k = 0; k < nq; ++k) d[k] = b[k] - a[k];
  ic_wrap_torsions(list.data(), d);
}

} // namespace molvane
