#include "properties/prop_groups.h"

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
  for (int i = 0; i < n; row += i + 1, ++i) {
    std::printf("%s", tag);
    for (int j = 0; j <= i; ++j) std::printf(" %+22.15e", row[j]);
    std::printf("\n");
  }
  std::printf("%s$end\n", tag);
}

void esp_write_block(std::string_view points, std::string_view values, int n) {
  if (!mp_master()) return;
  mem_array<double> data(5 * std::int64_t{n});
  double* r = data.data();
  double* w = r + 3 * std::int64_t{n};
  double* v = w + n;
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
