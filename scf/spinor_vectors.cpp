/*
 * Reads the energies and complex coefficients into one contiguous buffer, then either prints them
 * as tagged text or gives scf_write_file_whole a callback that writes the raw numbers.
 */
#include "scf/spinor_vectors.h"

#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "scf/guess_file.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace molvane {

void dhf_write_spinor_vectors(std::string_view target, std::string_view vectors,
                              std::string_view energies, int n) {
  if (!mp_master() || target.empty()) return;
  using i64 = std::int64_t;
  // Widened before multiplying, since n = 50000 gives 2.5e9, beyond a 32-bit int.
  const i64 nn = static_cast<i64>(n) * n;
  mem_array<double> data(n + 2 * nn);
  double* e = data.data();
  double* c = e + n;
  dic_read(energies, 0, e, 8 * i64{n});
  dic_read(vectors, 0, c, 16 * nn);
  if (target == ".") {
    const char* tag = "ce>";
    std::printf("%s$vector\n", tag);
    for (int k = 0; k < n; ++k) {
      std::printf("%s e(%d)=%+22.15e C(%d)=", tag, k + 1, e[k],
                  static_cast<int>(static_cast<i64>(k) * n + 1));
      // Two doubles per coefficient: with n = 4, k = 2 starts at double 16.
      const double* v = c + 2 * static_cast<i64>(k) * n;
      for (int q = 0; q < n; ++q) {
        // Also true at q = 0, which ends the energy line; n = 7 gives rows of 5 and 2 pairs.
        if (q % 5 == 0) std::printf("\n%s", tag);
        std::printf(" %+22.15e %+22.15e", v[2 * q], v[2 * q + 1]);
      }
      std::printf("\n");
    }
    std::printf("%s$end\n", tag);
    std::fflush(stdout);
    return;
  }
  scf_write_file_whole(std::string(target), "spinor file", "$control save=", [&](std::FILE* f) {
    const std::int32_t count = n;
    // Energies and coefficients are adjacent in data, so one write after the count covers both; a
    // short write makes the callback return false.
    return std::fwrite(&count, 4, 1, f) == 1 &&
           std::fwrite(data.data(), 8, static_cast<std::size_t>(n + 2 * nn), f) ==
               static_cast<std::size_t>(n + 2 * nn);
  });
}

} // namespace molvane
