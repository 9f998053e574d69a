// The matrix-multiply benchmark task.
#include "control/multiply_task.h"

#include "linalg/mult.h"
#include "runtime/grp.h"
#include "runtime/mem.h"
#include "runtime/mp.h"
#include "runtime/timer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace molvane {
namespace {

using i64 = std::int64_t;

// Products and sums of non-negative counts, saturated at the 64-bit limit.
i64 checked_product(i64 x, i64 y) {
  i64 r;
  return __builtin_mul_overflow(x, y, &r) ? INT64_MAX : r;
}
i64 checked_sum(i64 x, i64 y) {
  i64 r;
  return __builtin_add_overflow(x, y, &r) ? INT64_MAX : r;
}

} // namespace

void mult_test(std::FILE* input) {
  int nabc[96] = {1024, 1024, 1024};
  int nnn = 500;
  if (mp_master()) {
    const grp_key keys[] = {{"nabc", grp_int, 96, nabc}, {"nnn", grp_int, 1, &nnn}};
    grp_read(input, "test", keys);
    // The work per shape, in millions of multiply-adds: nnn x 10^6 stays a
    // 32-bit count, a few seconds of one core (a task size taken at face
    // value would run for days).
    grp_check_int("test", "nnn", 0, nnn, 0, 2147, "(millions of multiply-adds per shape)");
  }
  mp(nabc, 96, mp_int, 0, 'b');
  mp(&nnn, 1, mp_int, 0, 'b');
  // Formed in 64 bits: a large nnn cannot overflow.
  const i64 work = static_cast<i64>(nnn) * 1000000;

  for (int s = 0; s < 32; ++s) {
    const int na = nabc[3 * s], nb = nabc[3 * s + 1], nc = nabc[3 * s + 2];
    if (na <= 0 || nb <= 0 || nc <= 0) break;
    // Every size is a 64-bit count; one that does not fit even there is
    // saturated, so the pool refuses it with its message.
    const i64 p = checked_product(checked_product(na, nb), nc);
    const i64 repeats = std::max<i64>(1, work / p);
    double* block = nullptr;
    double *a = nullptr, *b = nullptr, *c = nullptr;
    if (mp_master()) {
      std::printf("NA=%4d, NB=%4d, NC=%4d, M=%5lld: ", na, nb, nc, static_cast<long long>(repeats));
      std::fflush(stdout);
      const i64 elements =
          checked_sum(checked_product(nb, checked_sum(nc, na)), checked_product(nc, na));
      block = static_cast<double*>(mem_alloc(mem_bytes(elements, sizeof(double))));
      a = block;
      b = a + static_cast<i64>(na) * nb;
      c = b + static_cast<i64>(nb) * nc;
      for (i64 t = 0; t < nb; ++t)
        for (i64 j = 0; j < na; ++j) a[t * na + j] = 1.0 / (1.0 + j + double(t) * t);
      for (i64 j = 0; j < nc; ++j)
        for (i64 t = 0; t < nb; ++t) b[j * nb + t] = 1.0 / (1.0 + double(t) * t + j);
    }
    timer("matrix multiply", '0');
    timer("matrix multiply", '-');
    for (i64 r = 0; r < repeats; ++r) {
      if (mp_nodes() == 1)
        mat_mult_serial(a, b, c, na, nb, nc, 1, 1, 1, 1.0, 0.0);
      else
        mat_mult(a, b, c, na, nb, nc, 1, 1, 1, 1.0, 0.0);
    }
    timer("matrix multiply", '+');
    const double t = timer("matrix multiply", 't');
    if (mp_master()) {
      // A run too short for the CPU clock reports no rate rather than a
      // division by zero.
      const double f = t > 0.0 ? double(p) * 1e-6 * double(repeats) / t : 0.0;
      std::printf(" t=%5.1lf, f=%5.1lf\n", t, f);
      std::fflush(stdout);
      mem_free(block);
    }
  }
}

} // namespace molvane
