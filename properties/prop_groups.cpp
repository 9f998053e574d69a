/*
 * Reads stored matrices, orbitals and potential values on node 0 and prints them as tagged groups.
 * The records must have been written before the call, and they are left unchanged, since any
 * rounding to zero touches only local copies or the printed number.
 */
#include "properties/prop_groups.h"

#include "chem/print.h"

#include "runtime/dic.h"
#include "runtime/mem.h"
#include "runtime/mp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace molvane {

void prop_write_dm_block(std::string_view record, std::string_view group, std::string_view key,
                         int n) {
  if (!mp_master()) return;
  const std::int64_t size = static_cast<std::int64_t>(n) * (n + 1) / 2;
  mem_array<double> a(size);
  dic_read(record, 0, a.data(), 8 * size);
  for (double& x : a)
    if (std::abs(x) < 1e-20) x = 0.0;
  const char* tag = "dm>";
  const std::string g(group), k(key);
  std::printf("%s$%s\n%s %s=\n", tag, g.c_str(), tag, k.c_str());
  const double* row = a.data();
  // The comma expression adds the length of the current row before i grows, so `row` stays at i (i
  // + 1) / 2: rows 0, 1 and 2 start at elements 0, 1 and 3.
  for (int i = 0; i < n; row += i + 1, ++i) {
    std::printf("%s", tag);
    for (int j = 0; j <= i; ++j) std::printf(" %+22.15e", row[j]);
    std::printf("\n");
  }
  std::printf("%s$end\n", tag);
}

void prop_write_ce_block(std::string_view vectors, std::string_view energies,
                         std::string_view prefix, std::string_view spin, int n) {
  if (!mp_master()) return;
  const std::int64_t nn = static_cast<std::int64_t>(n) * n;
  // Vectors and energies share one buffer, with the energies starting at nn.
  mem_array<double> c(nn + n + 1);
  double* e = c.data() + nn;
  dic_read(vectors, 0, c.data(), 8 * nn);
  dic_read(energies, 0, e, 8 * std::int64_t{n});
  const std::string p(prefix), s(spin);
  std::printf("%s$ce\n%s N=%d\n", p.c_str(), p.c_str(), n);
  for (int k = 0; k < n; ++k) {
    // The printed indices count from 1: for n = 5 the third vector is announced as e(3) and C(11).
    std::printf("%s e%s(%d)=%+13.10lf C%s(%d)=", p.c_str(), s.c_str(), k + 1, e[k], s.c_str(),
                static_cast<int>(std::int64_t{k} * n + 1));
    const double* v = c.data() + std::int64_t{k} * n;
    for (int i = 0; i < n; ++i) {
      // The break comes before coefficients 0, 5, 10 and so on, so the energy line carries no
      // coefficients and 7 of them fill lines of 5 and 2.
      if (i % 5 == 0) std::printf("\n%s", p.c_str());
      // What rounds to zero prints as +0.0000000000, whatever the sign of the rounding noise.
      std::printf(" %+12.10lf", print_zero_unsigned(v[i], 10));
    }
    std::printf("\n");
  }
  std::printf("%s$end\n", p.c_str());
}

void esp_write_block(std::string_view points, std::string_view values, int n) {
  if (!mp_master()) return;
  mem_array<double> data(5 * std::int64_t{n});
  double* r = data.data();
  double* w = r + 3 * std::int64_t{n};
  double* v = w + n;
  // 32 bytes per point cover three coordinates and one weight. This single read fills both r and
  // w, which works only because w directly follows r in the buffer.
  dic_read(points, 0, r, 32 * std::int64_t{n});
  dic_read(values, 0, v, 8 * std::int64_t{n});
  std::printf("esp>$esp\nesp> N=%d\nesp> r=\n", n);
  for (int p = 0; p < n; ++p)
    std::printf("esp> %15.10lf %15.10lf %15.10lf\n", r[3 * p], r[3 * p + 1], r[3 * p + 2]);
  std::printf("esp> w=\n");
  for (int p = 0; p < n; ++p) std::printf("esp> %15.10lf\n", w[p]);
  std::printf("esp> v=\n");
  for (int p = 0; p < n; ++p) std::printf("esp> %15.10lf\n", v[p]);
  std::printf("esp>$end\n");
  std::fflush(stdout);
}

} // namespace molvane
