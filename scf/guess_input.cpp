#include "scf/guess_input.h"

#include "chem/records.h"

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
  dic_put_array(rec::guess_ca, std::span<const double>(ca.data(), static_cast<std::size_t>(nn)));
  dic_put_array(rec::guess_ea, std::span<const double>(ea.data(), static_cast<std::size_t>(n)));
  dic_put_array(rec::guess_cb, std::span<const double>(cb.data(), static_cast<std::size_t>(nn)));
  dic_put_array(rec::guess_eb, std::span<const double>(eb.data(), static_cast<std::size_t>(n)));
}

} // namespace

void guess_read_input(std::int32_t nbasis, std::int32_t restrict, std::FILE* input) {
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

  // Orbital numbers count from 1 and stay within the 2 Nbasis orders.
  auto to_index = [&](std::vector<std::int32_t>& order, const char* key) {
    for (std::int32_t& k : order) {
      if (k < 1 || k > m)
        mp_fatal("*** error in '$guess' : %s: orbital %d outside 1..%lld\n", key, k,
                 static_cast<long long>(m));
      --k;
    }
  };
  to_index(na, "n/na");
  if (restrict != 0) {
    nb = na;
    mix = 0;
  } else {
    to_index(nb, "nb");
  }
  dic_put_array(rec::guess_na, na);
  dic_put_array(rec::guess_nb, nb);
  dic_put(rec::guess_mix, mix);
  dic_put(rec::guess_read, read);
  dic_put(rec::guess_loc, localize);
  dic_put(rec::guess_skip, skip);
  if (read < 0) read_vectors_group(input, m);
}

} // namespace molvane
