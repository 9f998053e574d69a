#include "scf/guess_input.h"

#include "runtime/dic.h"
#include "runtime/fatal.h"
#include "runtime/grp.h"
#include "runtime/mp.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace molvane {
namespace {

// The group `ce`: n x n starting vectors and their energies, alpha and beta.
// A group without beta coefficients gives beta the alpha values.
void read_vectors_group(std::FILE* input, std::int64_t m) {
  if (m * m > INT_MAX)
    mp_fatal("*** error in '$ce' : %lld orbitals are too many for the group\n",
             static_cast<long long>(m));
  std::vector<double> ca(m * m, 0.0), cb(m * m, 0.0), ea(m, 0.0), eb(m, 0.0);
  std::int32_t n = static_cast<std::int32_t>(m);
  const int mm = static_cast<int>(m * m), m1 = static_cast<int>(m);
  // The order decides abbreviations: "c" and "e" are the alpha values.
  const grp_key keys[] = {{"n", grp_int, 1, &n},
                          {"c", grp_double, mm, ca.data()},
                          {"e", grp_double, m1, ea.data()},
                          {"ca", grp_double, mm, ca.data()},
                          {"ea", grp_double, m1, ea.data()},
                          {"cb", grp_double, mm, cb.data()},
                          {"eb", grp_double, m1, eb.data()}};
  grp_read(input, "ce", keys);
  // n beyond the lists would write values that were never read.
  if (n < 1 || n > m)
    mp_fatal("*** error in '$ce' : n = %d outside 1..%lld\n", n, static_cast<long long>(m));
  const std::int64_t nn = std::int64_t{n} * n;
  double largest_beta = 0;
  for (std::int64_t k = 0; k < nn; ++k) largest_beta = std::max(largest_beta, std::fabs(cb[k]));
  if (largest_beta == 0) {
    std::copy(ca.begin(), ca.begin() + nn, cb.begin());
    std::copy(ea.begin(), ea.begin() + n, eb.begin());
  }
  dic_write("guess_Ca", 0, ca.data(), 8 * nn);
  dic_write("guess_ea", 0, ea.data(), 8 * std::int64_t{n});
  dic_write("guess_Cb", 0, cb.data(), 8 * nn);
  dic_write("guess_eb", 0, eb.data(), 8 * std::int64_t{n});
}

} // namespace

void guess_read_input(std::FILE* input) {
  if (!mp_master()) return;
  const std::int32_t nbasis = dic_get<std::int32_t>("Nbasis");
  const std::int32_t restrict = dic_get<std::int32_t>("restrict");
  // Room for the spinors of the four-component methods.
  const std::int64_t m = 2 * std::int64_t{nbasis};
  if (m > INT_MAX) mp_fatal("\n guess: %d basis functions are too many\n", nbasis);
  std::vector<std::int32_t> na(m), nb(m);
  for (std::int64_t i = 0; i < m; ++i) na[i] = nb[i] = static_cast<std::int32_t>(i + 1);
  std::int32_t skip = 0, read = 0, mix = 0, localize = 0;
  const int m1 = static_cast<int>(m);
  // "n" and "na" fill the same alpha order.
  const grp_key keys[] = {{"skip", grp_int, 1, &skip},        {"n", grp_int, m1, na.data()},
                          {"na", grp_int, m1, na.data()},     {"nb", grp_int, m1, nb.data()},
                          {"read", grp_int, 1, &read},        {"mix", grp_int, 1, &mix},
                          {"localize", grp_int, 1, &localize}};
  grp_read(input, "guess", keys);

  for (std::int32_t& k : na) --k;
  if (restrict != 0) {
    nb = na;
    mix = 0;
  } else {
    for (std::int32_t& k : nb) --k;
  }
  dic_write("guess_na", 0, na.data(), 4 * m);
  dic_write("guess_nb", 0, nb.data(), 4 * m);
  dic_write("guess.mix", 0, &mix, 4);
  dic_write("guess.read", 0, &read, 4);
  dic_write("guess.loc", 0, &localize, 4);
  dic_write("guess.skip", 0, &skip, 4);
  if (read < 0) read_vectors_group(input, m);
}

} // namespace molvane
